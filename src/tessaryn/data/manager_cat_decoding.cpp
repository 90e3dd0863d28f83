// DataManagerBase: the decoding of category codes (and of boolean columns)
// back into the user's values.
//
// Decoding works as encoding does (manager_categorical.cpp), from the
// codes: a column is scanned once, and each distinct code is looked up once
// in the category dictionary, in order of first appearance.
//
// The module's files register their member blocks last file first, and the
// build lists the files by name: this file's name sorts just before
// manager_categorical.cpp, so its members follow the encoding ones in the
// class, as they did when both were one file.
#include "manager_internal.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::manager;
using namespace tessaryn::manager::categorical;

namespace {

// Whether pandas counts the object as missing (None, NaN, NA, NaT, ...).
bool is_missing(const Env &env, PyObject *o) {
    if (!o || o == Py_None || o == env.na.ptr() || o == env.nat.ptr()) return true;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o) || PyLong_Check(o)) return false;
    return env.isna_scalar(o);
}

// Code -> text of one category dictionary, built once per call.
struct Reverse {
    py::dict generic;  // {code: text}, last text of a code wins
    hs::OpenMap fast;  // int64 code -> index into texts
    std::vector<py::object> texts;
    py::object nan_text, pinf_text, ninf_text;
};

Reverse build_reverse(const py::object &d) {
    Reverse r;
    for (auto item : d.attr("items")()) r.generic[item[py::int_(1)]] = item[py::int_(0)];
    for (auto kv : r.generic) {
        PyObject *code = kv.first.ptr();
        py::object text = borrow(kv.second.ptr());
        if (PyFloat_Check(code)) {
            const double v = PyFloat_AS_DOUBLE(code);
            if (std::isnan(v)) {
                r.nan_text = text;
                continue;
            }
            if (std::isinf(v)) {
                (v > 0 ? r.pinf_text : r.ninf_text) = text;
                continue;
            }
            if (v != std::floor(v) || std::fabs(v) >= 9.0e18) continue;
            r.fast.assign((std::uint64_t)(std::int64_t)v, (std::int64_t)r.texts.size());
            r.texts.push_back(text);
        } else if (PyLong_Check(code)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(code, &overflow);
            if (v == -1 && PyErr_Occurred()) rethrow();
            if (overflow) continue;
            r.fast.assign((std::uint64_t)v, (std::int64_t)r.texts.size());
            r.texts.push_back(text);
        }
    }
    return r;
}

// The text of an integer code, or null.
PyObject *find_code(const Reverse &r, long long code) {
    const std::int64_t k = r.fast.find((std::uint64_t)code);
    return k < 0 ? nullptr : r.texts[(std::size_t)k].ptr();
}

// The text of a double code: integral values by their integer; the
// infinities and NaN by their fixed entries.  Null when absent (`key`
// then holds what to name in the error).
PyObject *find_double(const Reverse &r, double v, bool truncate, py::object &key) {
    if (std::isnan(v)) return r.nan_text ? r.nan_text.ptr() : (key = py::float_(v), nullptr);
    if (std::isinf(v)) {
        const py::object &t = v > 0 ? r.pinf_text : r.ninf_text;
        if (!t) key = py::float_(v);
        return t ? t.ptr() : nullptr;
    }
    double c = truncate ? std::trunc(v) : v;
    if (c != std::floor(c)) {
        key = py::float_(v);
        return nullptr;
    }
    if (std::fabs(c) < 9.0e18) {
        PyObject *t = find_code(r, (long long)c);
        if (!t) key = owned(PyLong_FromDouble(c));
        return t;
    }
    key = owned(PyLong_FromDouble(c));
    py::object t = dict_get(r.generic, key);
    return t ? t.ptr() : nullptr;  // the dictionary keeps it alive
}

py::array new_object_array(const Env &env, Py_ssize_t n) {
    return env.np.attr("empty")(n,
                                py::arg("dtype") = py::module_::import("builtins").attr("object"));
}

inline void put(PyObject **cells, Py_ssize_t i, PyObject *v) {
    Py_INCREF(v);
    Py_XSETREF(cells[i], v);
}

// One categorical column decoded: missing values stay as they are, codes
// become their category texts; code 0 without a category of its own (no
// missing-value replacement) is a missing value.  Codes are read as int()
// reads them (floats truncated); the infinities decode to "inf" / "-inf".
py::object decode_feature(const Env &env, const py::array &col, const Reverse &r) {
    const Py_ssize_t n = col.shape(0);
    py::array out = new_object_array(env, n);
    PyObject **dst = (PyObject **)out.mutable_data();
    py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
    PyObject *zero_text = find_code(r, 0);
    if (!zero_text) zero_text = nan.ptr();
    auto by_double = [&](double v) -> PyObject * {
        if (std::isnan(v)) return nan.ptr();
        if (std::isfinite(v) && std::trunc(v) == 0) return zero_text;
        py::object key;
        PyObject *t = find_double(r, v, true, key);
        if (!t) raise_obj(PyExc_KeyError, key);
        return t;
    };
    auto by_int = [&](const py::object &code) -> PyObject * {  // a Python int
        int overflow = 0;
        const long long c = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
        if (c == -1 && PyErr_Occurred()) rethrow();
        PyObject *t = nullptr;
        if (!overflow) {
            t = c == 0 ? zero_text : find_code(r, c);
        } else {
            py::object found = dict_get(r.generic, code);
            t = found ? found.ptr() : nullptr;  // r.generic keeps it alive
        }
        if (!t) raise_obj(PyExc_KeyError, code);
        return t;
    };
    // Each distinct value is resolved once, in order of first appearance (so
    // an unknown code is reported at its first row), then the rows are filled.
    std::vector<std::int64_t> slots;
    std::vector<py::object> texts;
    if (is_object(col)) {
        slots.resize((std::size_t)col.shape(0));
        object_slots(col, slots.data(), [&](PyObject *o) {
            if (is_missing(env, o))
                texts.push_back(borrow(o));
            else if (PyFloat_Check(o))
                texts.push_back(borrow(by_double(PyFloat_AS_DOUBLE(o))));
            else
                texts.push_back(borrow(by_int(owned(PyNumber_Long(o)))));
        });
    } else {
        with_number_type(col, [&](auto tag) {
            using T = decltype(tag);
            slots.resize((std::size_t)col.shape(0));
            for (const T v : number_slots<T>(col, slots.data())) {
                PyObject *t;
                if constexpr (std::is_floating_point_v<T>) {
                    t = by_double((double)v);
                } else if constexpr (std::is_unsigned_v<T>) {
                    t = by_int(owned(PyLong_FromUnsignedLongLong((unsigned long long)v)));
                } else {
                    const long long c = (long long)v;
                    t = c == 0 ? zero_text : find_code(r, c);
                    if (!t) raise_obj(PyExc_KeyError, py::int_(c));
                }
                texts.push_back(borrow(t));
            }
        });
    }
    for (Py_ssize_t i = 0; i < n; ++i) put(dst, i, texts[(std::size_t)slots[(std::size_t)i]].ptr());
    return out;
}

py::object dm_decode_categorical_y(py::object self, py::object y) {
    py::object dpi = self.attr("data_params_internal");
    if (!truthy(dpi.attr("y_mixed_types"))) return y;
    const Reverse r = build_reverse(dpi.attr("used_categories_")[py::str("y")]);
    const Env env;
    py::array col = as_column(env, y);
    // Each distinct code is looked up once, in order of first appearance.
    std::vector<std::int64_t> slots;
    std::vector<py::object> found;
    auto keep = [&](PyObject *t, const py::object &key) {
        if (!t) raise_obj(PyExc_KeyError, key);
        found.push_back(borrow(t));
    };
    if (is_object(col)) {
        slots.resize((std::size_t)col.shape(0));
        object_slots(col, slots.data(), [&](PyObject *o) {
            py::object key = borrow(o);
            if (PyFloat_Check(o)) {
                PyObject *t = find_double(r, PyFloat_AS_DOUBLE(o), false, key);
                keep(t, key);
            } else {
                py::object t = dict_get(r.generic, key);
                keep(t ? t.ptr() : nullptr, key);
            }
        });
    } else {
        with_number_type(col, [&](auto tag) {
            using T = decltype(tag);
            slots.resize((std::size_t)col.shape(0));
            for (const T v : number_slots<T>(col, slots.data())) {
                py::object key;
                PyObject *t;
                if constexpr (std::is_floating_point_v<T>) {
                    t = find_double(r, (double)v, false, key);
                } else if constexpr (std::is_unsigned_v<T>) {
                    t = v > (T)std::numeric_limits<long long>::max() ? nullptr
                                                                     : find_code(r, (long long)v);
                    if (!t) key = owned(PyLong_FromUnsignedLongLong((unsigned long long)v));
                } else {
                    t = find_code(r, (long long)v);
                    if (!t) key = py::int_((long long)v);
                }
                keep(t, key);
            }
        });
    }
    const Py_ssize_t n = (Py_ssize_t)slots.size();
    py::list texts(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *t = found[(std::size_t)slots[(std::size_t)i]].ptr();
        Py_INCREF(t);
        PyList_SET_ITEM(texts.ptr(), i, t);  // a new list's items are NULL: nothing to release
    }
    py::object out = env.np.attr("array")(texts);
    py::object shape = env.np.attr("shape")(y);
    if (py::len(shape) != 1) out = out.attr("reshape")(shape);
    return out;
}

// Replace the column labelled `label` of `df`.  By position where the label
// is unique: pandas' chained-assignment check counts the references of the
// frame, and a frame held only here would look like a temporary to it.
void set_column(const py::object &df, const py::object &label, const py::object &values) {
    py::object loc = df.attr("columns").attr("get_loc")(label);
    if (PyLong_Check(loc.ptr()))
        df.attr("isetitem")(loc, values);
    else
        df[label] = values;
}

py::object dm_decode_categorical_df(py::object self, py::object df) {
    py::object used = self.attr("data_params_internal").attr("used_categories_");
    if (used.is_none() || py::len(used) == 0) return df;
    const Env env;
    py::str target("y");
    for (auto item : used.attr("items")()) {
        py::object key = item[py::int_(0)];
        if (rich_compare(key, target, Py_EQ)) continue;
        const Reverse r = build_reverse(item[py::int_(1)]);
        py::object label = py::int_(key);
        py::object column = df[label];
        set_column(df, label, decode_feature(env, as_column(env, column.attr("to_numpy")()), r));
    }
    return df;
}

// A boolean column for the user: 0 is False, any other number True, and a
// missing value stays missing (the column is then of objects).
py::object to_user_bool(const Env &env, const py::array &col) {
    const Py_ssize_t n = col.shape(0);
    if (is_object(col)) {
        py::array out = new_object_array(env, n);
        PyObject **dst = (PyObject **)out.mutable_data();
        Py_ssize_t m, stride;
        PyObject **base = object_cells(col, m, stride);
        py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
        bool any_missing = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object o = borrow(cell_at(base, i, stride));
            if (is_missing(env, o.ptr())) {
                any_missing = true;
                put(dst, i, nan.ptr());
            } else {
                put(dst, i, truthy(o) ? Py_True : Py_False);
            }
        }
        if (any_missing) return out;
        return out.attr("astype")(py::module_::import("builtins").attr("bool"));
    }
    py::array_t<bool> flags(n);
    bool *fl = flags.mutable_data();
    std::vector<unsigned char> missing;
    bool any_missing = false;
    with_number_type(col, [&](auto tag) {
        using T = decltype(tag);
        const char *src = static_cast<const char *>(col.data());
        const Py_ssize_t stride = col.strides(0);
        py::gil_scoped_release nogil;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const T v = load<T>(src + i * stride);
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(v)) {
                    if (!any_missing) missing.assign((std::size_t)n, 0);
                    any_missing = true;
                    missing[(std::size_t)i] = 1;
                    fl[i] = false;
                    continue;
                }
            }
            fl[i] = v != 0;
        }
    });
    if (!any_missing) return flags;
    py::array out = new_object_array(env, n);
    PyObject **dst = (PyObject **)out.mutable_data();
    py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
    for (Py_ssize_t i = 0; i < n; ++i)
        put(dst, i, missing[(std::size_t)i] ? nan.ptr() : (fl[i] ? Py_True : Py_False));
    return out;
}

py::object dm_convert_encoded_data_to_user(py::object self, py::object X) {
    py::object dpi = self.attr("data_params_internal");
    py::object cats = dpi.attr("categorical_features_"), bools = dpi.attr("bool_features_");
    const bool has_cats = !cats.is_none() && py::len(cats) > 0;
    const bool has_bools = !bools.is_none() && py::len(bools) > 0;
    if (!has_cats && !has_bools) return X;
    const Env env;
    py::object df = self.attr("_decode_categorical_df")(env.pd.attr("DataFrame")(X));
    if (has_bools) {
        py::set done;
        for (py::handle p : bools) {
            if (done.contains(p)) continue;  // older schemas may list a position twice
            done.add(p);
            py::object label = borrow(p.ptr());
            set_column(df, label, to_user_bool(env, as_column(env, df[label].attr("to_numpy")())));
        }
    }
    return df.attr("to_numpy")();
}

py::object dm_decode_categorical_dataset(py::object self, py::object dataset) {
    py::object df =
        self.attr("_decode_categorical_df")(mattr("pd").attr("DataFrame")(dataset.attr("X")));
    return mattr("Dataset")(py::arg("ind") = dataset.attr("ind"),
                            py::arg("X") = df.attr("to_numpy")(), py::arg("y") = dataset.attr("y"),
                            py::arg("props") = dataset.attr("props"));
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.method("decode_categorical_y(self, y)",
             "Turn the codes of a target of mixed types back into the user's values.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "y : array-like\n"
             "    Target values as stored.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "numpy.ndarray\n"
             "    The category values of the codes; `y` itself when the target is not of\n"
             "    mixed types.",
             dm_decode_categorical_y);
    c.method("_decode_categorical_dataset(self, dataset)",
             "A new Dataset whose X has its categorical columns decoded.",
             dm_decode_categorical_dataset);
    c.method("_decode_categorical_df(self, df)",
             "Decode the categorical columns of `df` (labelled by position) in place and\n"
             "return it.",
             dm_decode_categorical_df);
    c.method("convert_encoded_data_to_user(self, X)",
             "Turn encoded feature rows back into the user's values.\n"
             "\n"
             "Categorical codes become their category values, boolean columns booleans.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "X : numpy.ndarray\n"
             "    Feature rows as stored.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "numpy.ndarray\n"
             "    The rows in the user's values; `X` itself when there is nothing to\n"
             "    convert.",
             dm_convert_encoded_data_to_user);
}

}  // namespace
