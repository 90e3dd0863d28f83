// DataManagerBase: categorical codes and the used-category map, and the
// compact form of that map for fitted encoders.  The decoding of codes back
// into the user's values is in manager_cat_decoding.cpp.
//
// The used-category map (`used_categories_` of the internal data
// parameters) is a Python dictionary: per categorical feature, keyed by the
// text of its column position, or "y" for a target of mixed types, a
// dictionary from a category's text to its code.  It stays the authority
// and keeps its insertion order; every chunk of a build adds to it.
//
// A category's text is its `str`, after two canonical steps so that one
// value always gets one code across chunks: a NumPy scalar counts as the
// Python value it stands for, and a float with an integral value counts as
// that integer (pandas turns an integer column into floats in any chunk with
// a missing value, and 3 and 3.0 are one category).
//
// The loops over cells run here in C++.  A column is scanned once: every
// row gets the slot of its value among the column's distinct values (by
// number, with the GIL released, for numeric columns; by object identity
// for object columns), then each distinct value is registered and looked up
// once in the Python dictionary, and the codes are written from the slots.
// Decoding works the same way from the codes.  The caller's arrays and
// frames are never written to: encoding returns a new frame or array.
#include "manager_internal.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::manager;
using namespace tessaryn::manager::categorical;

// ------------------------------------------------------------ shared with decoding

// Declared, with what they do, in manager_internal.hpp.
namespace tessaryn::manager::categorical {

py::array as_column(const Env &env, const py::object &values) {
    py::object a = env.np.attr("asarray")(values);
    if (py::cast<int>(a.attr("ndim")) != 1) a = a.attr("ravel")();
    py::object dt = a.attr("dtype");
    const std::string kind = py::cast<std::string>(dt.attr("kind"));
    const auto size = py::cast<Py_ssize_t>(dt.attr("itemsize"));
    const bool numeric = kind == "i" || kind == "u" || (kind == "f" && (size == 4 || size == 8));
    if (kind == "O") return py::reinterpret_borrow<py::array>(a);
    if (numeric) {
        if (!truthy(dt.attr("isnative"))) a = a.attr("astype")(dt.attr("newbyteorder")("="));
        return py::reinterpret_borrow<py::array>(a);
    }
    return py::reinterpret_borrow<py::array>(
        a.attr("astype")(py::module_::import("builtins").attr("object")));
}

py::object dict_get(const py::object &d, const py::handle &key) {
    if (PyDict_Check(d.ptr())) {
        PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) rethrow();
        return v ? borrow(v) : py::object();
    }
    PyObject *v = PyObject_GetItem(d.ptr(), key.ptr());
    if (v) return owned(v);
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return py::object();
    }
    rethrow();
}

}  // namespace tessaryn::manager::categorical

namespace {

// ------------------------------------------------------------ category texts

// The text of an integer value held in a double (|v| may exceed int64).
py::object integral_text(double v) {
    if (std::fabs(v) < 9.0e18) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld", (long long)v);
        return py::str(buf);
    }
    return owned(PyObject_Str(owned(PyLong_FromDouble(v)).ptr()));
}

// The text of a finite double: an integral value as the integer's text,
// any other as Python's float text.
py::object double_text(double v) {
    if (v == std::floor(v)) return integral_text(v);
    return owned(PyObject_Str(py::float_(v).ptr()));
}

template <typename T>
py::object number_text(T v) {
    char buf[32];
    if constexpr (std::is_floating_point_v<T>) {
        return double_text((double)v);
    } else if constexpr (std::is_signed_v<T>) {
        std::snprintf(buf, sizeof buf, "%lld", (long long)v);
    } else {
        std::snprintf(buf, sizeof buf, "%llu", (unsigned long long)v);
    }
    return py::str(buf);
}

enum class Kind { Missing, PosInf, NegInf, Key };
struct Cell {
    Kind kind;
    py::object key;  // the category text, for Kind::Key
};

Cell classify_double(double v) {
    if (std::isnan(v)) return {Kind::Missing, {}};
    if (std::isinf(v)) return {v > 0 ? Kind::PosInf : Kind::NegInf, {}};
    return {Kind::Key, double_text(v)};
}

// What one value is for the used-category map: missing, an infinity (both
// kept as they are by encoding, never registered), or a category text.
Cell classify(const Env &env, PyObject *o, bool scalar_done = false) {
    if (o && PyUnicode_CheckExact(o)) return {Kind::Key, borrow(o)};
    if (!o || o == Py_None || o == env.na.ptr() || o == env.nat.ptr()) return {Kind::Missing, {}};
    if (PyFloat_Check(o)) return classify_double(PyFloat_AS_DOUBLE(o));
    if (PyLong_Check(o)) return {Kind::Key, owned(PyObject_Str(o))};  // bool gives "True"/"False"
    if (!scalar_done && (env.is_a(o, env.number) || env.is_a(o, env.np_bool))) {
        // A NumPy number counts as the Python value it stands for.
        py::object item = borrow(o).attr("item")();
        return classify(env, item.ptr(), true);
    }
    if (env.isna_scalar(o)) return {Kind::Missing, {}};
    return {Kind::Key, owned(PyObject_Str(o))};
}

// ------------------------------------------------------------ column scan

// A column seen once: what each distinct value is (in order of first
// appearance) and, on request, the slot of every row's value.  Distinct
// means the same object for object columns (the column holds its objects,
// so their addresses are stable for the scan), the same number otherwise.
struct Scan {
    std::vector<Cell> cells;
    // Each row's slot, in an int64 array that becomes the codes array when
    // the codes are whole numbers (so no second buffer is touched).
    py::array_t<std::int64_t> slots;
    std::size_t n = 0;
    bool any_missing() const {
        for (const Cell &c : cells)
            if (c.kind == Kind::Missing) return true;
        return false;
    }
};

Scan scan_column(const Env &env, const py::array &col, bool with_slots) {
    Scan scan;
    std::int64_t *slots = nullptr;
    if (with_slots) {
        scan.n = (std::size_t)col.shape(0);
        scan.slots = py::array_t<std::int64_t>((Py_ssize_t)scan.n);
        slots = scan.slots.mutable_data();
    }
    if (is_object(col)) {
        object_slots(col, slots, [&](PyObject *o) { scan.cells.push_back(classify(env, o)); });
        return scan;
    }
    with_number_type(col, [&](auto tag) {
        using T = decltype(tag);
        const std::vector<T> distinct = number_slots<T>(col, slots);
        scan.cells.reserve(distinct.size());
        for (const T v : distinct) {
            if constexpr (std::is_floating_point_v<T>)
                scan.cells.push_back(classify_double((double)v));
            else
                scan.cells.push_back({Kind::Key, number_text(v)});
        }
    });
    return scan;
}

// ------------------------------------------------------------ dictionaries

// `key in d` (any container).
bool dict_has(const py::object &d, const py::handle &key) {
    const int r = PySequence_Contains(d.ptr(), key.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// A code as a double; `is_float` is set when it came as a float (the codes
// then make a float column, as NumPy makes one of mixed numbers).
double code_value(const py::object &code, bool &is_float) {
    if (!code) {  // no entry: a missing value
        is_float = true;
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (PyLong_Check(code.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) rethrow();
        if (!overflow) return (double)v;
    }
    if (PyFloat_Check(code.ptr())) is_float = true;
    const double v = PyFloat_AsDouble(code.ptr());
    if (v == -1.0 && PyErr_Occurred()) rethrow();
    return v;
}

py::dict fixed_entries() {
    py::dict d;
    d["nan"] = py::float_(std::numeric_limits<double>::quiet_NaN());
    d["inf"] = py::float_(std::numeric_limits<double>::infinity());
    d["-inf"] = py::float_(-std::numeric_limits<double>::infinity());
    return d;
}

// ------------------------------------------------------------ registration

// Add to `d` every category of `cells` it lacks, with codes next, next+1,
// ... in order of first appearance.  Missing values and infinities are not
// categories.
void register_cells(const std::vector<Cell> &cells, const py::object &d, long long next) {
    for (const Cell &c : cells) {
        if (c.kind != Kind::Key || dict_has(d, c.key)) continue;
        d[c.key] = py::int_(next++);
    }
}

// Register the categories of one column under str(cat_feature_idx).
void register_in_map(const Env &env, const py::object &self, const py::object &cat_feature_idx,
                     const std::vector<Cell> &cells, const py::object &missing_replacements) {
    py::object dpi = self.attr("data_params_internal");
    py::object used = dpi.attr("used_categories_");
    if (used.is_none() || py::len(used) == 0) {
        used = py::dict();
        dpi.attr("used_categories_") = used;
    }
    py::str key(cat_feature_idx);
    if (dict_has(used, key)) {
        py::object d = used[key];
        register_cells(cells, d, (long long)py::len(d) + 1);
        return;
    }
    py::dict d = fixed_entries();
    if (!missing_replacements.is_none()) {
        py::object replacement = missing_replacements[cat_feature_idx];
        if (!replacement.is_none()) {
            Cell c = classify(env, replacement.ptr());
            // The replacement's category holds code 0; its values are that
            // category, so they get no code of their own.
            if (c.kind == Kind::Key) d[c.key] = py::int_(0);
        }
    }
    register_cells(cells, d, 1);
    used[key] = d;
}

py::object dm_update_used_categories(py::object self, py::object cat_feature_idx, py::object values,
                                     py::object missing_replacements) {
    const Env env;
    if (!is_original("filter_missing_and_inf"))
        values = env.pd.attr("unique")(mattr("filter_missing_and_inf")(values));
    const Scan scan = scan_column(env, as_column(env, values), false);
    register_in_map(env, self, cat_feature_idx, scan.cells, missing_replacements);
    return py::none();
}

// Whether registration may run inside the encoder's own scan: the instance
// reaches the class's own _update_used_categories (no override on its class
// or on itself) and the missing-value filter is the imported one.
bool own_registration(const py::object &self) {
    return is_original("filter_missing_and_inf") &&
           own_member(self, "DataManagerBase", "_update_used_categories");
}

// ------------------------------------------------------------ mapping

// The codes of a scanned column under the category dictionary `d`: an int64
// array, or float64 when a missing value, an infinity or a value without a
// category occurs.  With `strict`, a value without a category raises
// KeyError naming its text.
py::object codes_of(Scan &scan, const py::object &d, bool strict) {
    const std::size_t k = scan.cells.size(), n = scan.n;
    std::vector<double> codes(k);
    bool any_float = n == 0;  // np.array([]) is a float array
    for (std::size_t j = 0; j < k; ++j) {
        const Cell &c = scan.cells[j];
        if (c.kind == Kind::Missing) {
            codes[j] = std::numeric_limits<double>::quiet_NaN();
            any_float = true;
            continue;
        }
        py::object key =
            c.kind == Kind::Key ? c.key : py::str(c.kind == Kind::PosInf ? "inf" : "-inf");
        py::object code = dict_get(d, key);
        if (!code && strict) raise_obj(PyExc_KeyError, key);
        codes[j] = code_value(code, any_float);
    }
    std::int64_t *slot = scan.slots.mutable_data();
    if (any_float) {
        py::array_t<double> out((Py_ssize_t)n);
        double *dst = out.mutable_data();
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i) dst[i] = codes[(std::size_t)slot[i]];
        return out;
    }
    std::vector<std::int64_t> whole(codes.begin(), codes.end());
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i) slot[i] = whole[(std::size_t)slot[i]];
    }
    return scan.slots;
}

// ------------------------------------------------------------ encoders

py::object used_dict(const py::object &self, const py::handle &key) {
    return self.attr("data_params_internal").attr("used_categories_")[key];
}

py::object dm_encode_categorical_data(py::object self, py::object X) {
    py::object dpi = self.attr("data_params_internal");
    py::object replacements = dpi.attr("aggregated_missing_replacements");
    if (X.is_none()) return py::none();
    py::object cats = dpi.attr("categorical_features_");
    if (cats.is_none() || py::len(cats) == 0) return X;

    const Env env;
    const bool is_df = Py_TYPE(X.ptr()) == (PyTypeObject *)env.pd.attr("DataFrame").ptr();
    // The caller's frame or array stays as it was: the codes go into a
    // shallow copy of the frame (columns replaced, never written into) or a
    // copy of the array.
    py::object out = is_df ? X.attr("copy")(py::arg("deep") = false) : X.attr("copy")();
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    const bool fused = own_registration(self);
    py::object update = fused ? py::object() : self.attr("_update_used_categories");
    for (py::handle i : cats) {
        py::object pos = borrow(i.ptr());
        py::object column =
            is_df ? X.attr("iloc")[py::make_tuple(all, pos)] : X[py::make_tuple(all, pos)];
        Scan scan =
            scan_column(env, as_column(env, is_df ? column.attr("to_numpy")() : column), true);
        if (fused)
            register_in_map(env, self, pos, scan.cells, replacements);
        else
            update(pos, column, replacements);
        py::object codes = codes_of(scan, used_dict(self, py::str(pos)), false);
        if (is_df)
            out.attr("isetitem")(pos, codes);
        else
            out[py::make_tuple(all, pos)] = codes;
    }
    return out;
}

py::object dm_encode_categorical_y(py::object self, py::object y) {
    if (!truthy(self.attr("data_params_internal").attr("y_mixed_types"))) return y;
    const Env env;
    Scan scan = scan_column(env, as_column(env, y), true);
    // A missing value has no code: refuse it now, before anything is
    // registered, rather than when the rows are stored.
    if (scan.any_missing())
        raise(PyExc_ValueError,
              "The target holds values of mixed types and some are missing: a target of mixed "
              "types is stored as category codes and a missing value has none. Drop or fill the "
              "missing target values.");
    py::str key("y");
    if (own_registration(self))
        register_in_map(env, self, key, scan.cells, py::none());
    else
        self.attr("_update_used_categories")(key, y, py::none());
    py::object codes = codes_of(scan, used_dict(self, key), true);
    py::object shape = env.np.attr("shape")(y);
    if (py::len(shape) != 1) codes = codes.attr("reshape")(shape);
    self.attr("data_params")
        .attr("target")
        .attr("set_dtype")(py::module_::import("builtins").attr("int"));
    return codes;
}

// Features go in as a save stores them: categorical columns as codes,
// boolean columns as numbers; a target of mixed types as codes.
void dm_replace(py::object self, py::object indices, py::object X, py::object y) {
    X = self.attr("_encode_categorical_data")(X);
    if (!X.is_none()) {
        if (Py_TYPE(X.ptr()) == (PyTypeObject *)mattr("pd").attr("DataFrame").ptr())
            X = self.attr("_preprocess_bool_df")(X);
        else
            X = self.attr("_preprocess_bool")(mattr("Dataset")(py::arg("X") = X)).attr("X");
    }
    if (!y.is_none()) y = self.attr("_encode_categorical_y")(y);
    self.attr("_replace")(indices, X, py::arg("y") = y);
}

// ------------------------------------------------------------ compact mapping

py::object dm_expand_encoded_used_categories(py::object self, py::object categories,
                                             py::object cat_features_idxs,
                                             py::object include_mapping, py::object keep_encoded) {
    py::object dpi = self.attr("data_params_internal");
    py::object internal = dpi.attr("categorical_features_");
    py::list selected;
    if (!internal.is_none())
        for (py::handle f : internal)
            if (dict_has(cat_features_idxs, f)) selected.append(f);
    const Py_ssize_t n_internal = (Py_ssize_t)py::len(selected),
                     n_provided = (Py_ssize_t)py::len(categories);
    if (n_internal != n_provided)
        raise_fmt(PyExc_ValueError,
                  "Found different lengths between internal categorical features and provided "
                  "ones: internal: %zd, provided: %zd",
                  n_internal, n_provided);

    const bool with_mapping = truthy(include_mapping), keep = truthy(keep_encoded);
    py::object infrequent = mattr("CATEGORICAL_INFREQUENT");
    py::dict order, mapping, result;
    result["order"] = order;
    if (with_mapping) result["mapping"] = mapping;
    py::object zero = py::int_(0);
    py::object used = dpi.attr("used_categories_");

    for (Py_ssize_t j = 0; j < n_internal; ++j) {
        py::object f = selected[j];
        py::object values = categories[py::int_(j)];
        py::list labels;
        py::dict codes;
        // Code -> first label carrying it, built on the first lookup.
        py::object reverse;
        auto label_of = [&](const py::object &code) -> py::object {
            if (!reverse) {
                py::str fkey(f);
                py::object d = used.is_none() ? py::object() : dict_get(used, fkey);
                if (!d) raise_obj(PyExc_KeyError, fkey);
                py::dict r;
                for (auto item : d.attr("items")()) {
                    py::object k = item[py::int_(0)], v = item[py::int_(1)];
                    if (!dict_has(r, v)) r[v] = k;
                }
                reverse = r;
            }
            py::object label = dict_get(reverse, code);
            return label ? label : py::none();
        };
        auto record = [&](const py::object &label, const py::object &code) {
            labels.append(label);
            codes[label] = code;
        };
        for (py::handle h : values) {
            py::object v = borrow(h.ptr());
            if (rich_compare(v, zero, Py_EQ)) {
                py::object label = label_of(zero);
                if (label.is_none())
                    record(py::str("nan"), zero);
                else
                    record(keep ? v : label, v);
            } else if (rich_compare(v, infrequent, Py_EQ)) {
                record(infrequent, self.attr("infrequent_encoding"));
            } else {
                record(keep ? v : label_of(v), v);
            }
        }
        order[f] = labels;
        if (with_mapping) mapping[f] = codes;
    }
    return result;
}

py::object dm_compress_encoded_used_categories(py::object categories,
                                               py::object encode_infrequent) {
    const bool keep_code = truthy(encode_infrequent);
    py::object np = mattr("np");
    py::object object_type = py::module_::import("builtins").attr("object");
    py::str marker("infrequent");
    py::list result;
    for (auto inner : categories.attr("values")()) {
        py::list keys(inner.attr("keys")()), values(inner.attr("values")());
        const Py_ssize_t n = (Py_ssize_t)py::len(values);
        py::array out = np.attr("empty")(n, py::arg("dtype") = object_type);
        PyObject **cells = (PyObject **)out.mutable_data();
        for (Py_ssize_t k = 0; k < n; ++k) {
            // The infrequent category's own element is the one relabelled,
            // whichever other label shares its code.
            const bool relabel = !keep_code && rich_compare(keys[k], marker, Py_EQ);
            PyObject *v = relabel ? marker.ptr() : values[k].ptr();
            Py_INCREF(v);
            Py_XSETREF(cells[k], v);
        }
        result.append(out);
    }
    return result;
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.method("_encode_categorical_data(self, X)",
             "X (a data frame or a two-dimensional array) with every categorical column\n"
             "replaced by its category codes, registering new categories first.  A new\n"
             "frame or array is returned; X itself is left as it was.  None gives None,\n"
             "and X without categorical features is returned as it is.",
             dm_encode_categorical_data);
    c.method("_encode_categorical_y(self, y)",
             "For a target of mixed types: register its categories under 'y' and return\n"
             "their codes (the target field's dtype becomes int).  A missing value is\n"
             "refused with ValueError.  Otherwise y itself.",
             dm_encode_categorical_y);
    c.method("_update_used_categories(self, cat_feature_idx, values, missing_replacements)",
             "Register the categories of one column under str(cat_feature_idx): the\n"
             "first time with the entries 'nan', 'inf', '-inf', the column's\n"
             "missing-value replacement as code 0, then codes 1, 2, ... in order of\n"
             "first appearance; later, new categories from len(dictionary) + 1 on.",
             dm_update_used_categories);
    c.method("replace(self, indices, X=None, y=None)",
             "Overwrite the features and/or targets of stored rows.\n"
             "\n"
             "The new values are encoded as a save encodes them.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "indices : array-like\n"
             "    Index values of the rows to overwrite.\n"
             "X : array-like, default None\n"
             "    New feature rows, one per index value; None keeps the features.\n"
             "y : array-like, default None\n"
             "    New targets, one per index value; None keeps the targets.\n"
             "\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    On a manager that keeps no rows (`DataManagerMem`).",
             dm_replace);
    c.method(
        "expand_encoded_used_categories(self, categories: list, cat_features_idxs: list, "
        "include_mapping=False, keep_encoded=False)",
        "The labels of the categories a fitted encoder knows by code.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "categories : list of numpy.ndarray\n"
        "    One array per categorical feature the encoder handles, holding the\n"
        "    category codes (or the infrequent marker) in the encoder's order.\n"
        "cat_features_idxs : list of int\n"
        "    Column positions of the features the encoder handles.\n"
        "include_mapping : bool, default False\n"
        "    Also return the label -> code mapping of every feature.\n"
        "keep_encoded : bool, default False\n"
        "    Use the codes themselves as labels instead of looking the labels up.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "dict\n"
        "    ``{\"order\": {feature: [label, ...]}}`` and, with `include_mapping`,\n"
        "    ``\"mapping\": {feature: {label: code}}``; features follow the order of\n"
        "    the categorical features.\n"
        "\n"
        "Raises\n"
        "------\n"
        "TypeError\n"
        "    When `categories` or `cat_features_idxs` is not a list.\n"
        "ValueError\n"
        "    When `categories` does not hold one array per categorical feature\n"
        "    selected by `cat_features_idxs`.",
        dm_expand_encoded_used_categories);
    c.static_method(
        "compress_encoded_used_categories(categories: dict, encode_infrequent=False)",
        "The codes of label -> code mappings, one array per feature.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "categories : dict\n"
        "    Feature -> {label: code}, as the ``\"mapping\"`` part of\n"
        "    `expand_encoded_used_categories` gives it.\n"
        "encode_infrequent : bool, default False\n"
        "    Keep the infrequent category's code instead of writing ``\"infrequent\"``.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "list of numpy.ndarray\n"
        "    One object array of codes per entry of `categories`, in its order.\n"
        "\n"
        "Raises\n"
        "------\n"
        "TypeError\n"
        "    When `categories` is not a dictionary.",
        dm_compress_encoded_used_categories);
}

}  // namespace