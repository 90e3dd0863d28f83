// DataManagerBase: the sequence (time) column and the summaries kept per
// tree node.
//
//   - locating the sequence column among the features or the properties and
//     recording it in the internal data parameters (_calc_seq_column_index);
//   - refusing data whose sequence column holds a missing or infinite value
//     (_check_missing_values_seq_col);
//   - datetime features turned into properties, or refused
//     (_handle_datetime_columns);
//   - node metadata from the schema's user function (get_node_metadata);
//   - the sequence values of a node's rows, categorical codes decoded
//     (_fetch_seq_column), and their counts per value or time period
//     (get_node_statistics).
//
// The sequence settings are the data parameters' `seq_column` dictionary,
// every key optional.  What this file records lives in the internal data
// parameters: seq_column_ (None, "every_build" or a position), its location
// ("features" / "properties") and copies of the granularity, the datetime
// format and the chunking rule.
#include "manager_internal.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/hash.hpp"

using namespace tessaryn;
using namespace tessaryn::manager;

namespace {

py::object dp_of(const py::handle &self) { return self.attr("data_params"); }
py::object dpi_of(const py::handle &self) { return self.attr("data_params_internal"); }

// seq_column.get(key): a missing key reads as None.
py::object setting(const py::handle &seq, const char *key) { return seq.attr("get")(key); }

bool is_every_build(const py::handle &v) {
    return PyUnicode_Check(v.ptr()) && rich_compare(v, py::str("every_build"), Py_EQ);
}

[[noreturn]] void seq_not_found(const py::handle &seq) {
    raise_fmt(PyExc_ValueError, "`seq_column` %S not found in dataset", seq.ptr());
}

void write_copies(const py::handle &dpi, const py::handle &seq) {
    dpi.attr("seq_granularity_") = setting(seq, "granularity");
    dpi.attr("seq_datetime_format") = setting(seq, "datetime_format");
    dpi.attr("seq_chunk_by") = setting(seq, "chunk_by");
}

// Position of the first field of `fields` named `name`, if any.
std::optional<Py_ssize_t> field_position(const py::handle &fields, const py::handle &name) {
    Py_ssize_t i = 0;
    for (py::handle f : fields) {
        if (rich_compare(f.attr("name"), name, Py_EQ)) return i;
        ++i;
    }
    return std::nullopt;
}

// ============================================================ locating the column

void dm_calc_seq_column_index(py::object self) {
    py::object dp = dp_of(self);
    py::object dpi = dpi_of(self);
    py::object seq = dp.attr("seq_column");
    if (seq.is_none()) {
        dpi.attr("seq_column_") = py::none();
        return;
    }
    if (rich_compare(setting(seq, "chunk_by"), py::str("every_build"), Py_EQ)) {
        // One sequence value per build: there is no column to locate.
        dpi.attr("seq_column_") = py::str("every_build");
        write_copies(dpi, seq);
        return;
    }

    py::object index = py::none();
    const char *location = nullptr;
    py::object name = setting(seq, "name");
    if (truthy(name)) {
        const char *names[] = {"features", "properties"};
        for (const char *where : names) {
            py::object fields = dp.attr(where);
            if (fields.is_none()) continue;
            if (auto pos = field_position(fields, name)) {
                index = py::int_(*pos);
                location = where;
                break;
            }
        }
    } else {
        // Located by whichever of "id" (a feature position in the user's
        // numbering) and "prop_id" (a property position) is set.
        py::object id = setting(seq, "id");
        py::object prop_id = setting(seq, "prop_id");
        if (!id.is_none()) {
            py::list one;
            one.append(id);
            py::object renumbered =
                mattr("_update_col_indexes")(one, dpi.attr("calculated_props_"));
            // A feature that itself became a property has no feature
            // position any more.
            if (py::len(renumbered) > 0) {
                index = renumbered[py::int_(0)];
                location = "features";
            }
        } else if (!prop_id.is_none()) {
            index = prop_id;
            location = "properties";
        }
    }
    if (index.is_none() || !location) seq_not_found(seq);

    dpi.attr("seq_column_") = index;
    dpi.attr("seq_column_location_") = py::str(location);
    write_copies(dpi, seq);
}

// ============================================================ missing values

void dm_check_missing_values_seq_col(py::object self, py::object target, py::object target_type) {
    py::object seq = dp_of(self).attr("seq_column");
    if (seq.is_none()) return;
    py::object dpi = dpi_of(self);
    py::object pos = dpi.attr("seq_column_");
    if (is_every_build(pos)) return;

    const bool features =
        rich_compare(dpi.attr("seq_column_location_"), py::str("features"), Py_EQ);
    py::object values;
    if (rich_compare(target_type, py::str("df"), Py_EQ)) {
        py::object name = setting(seq, "name");
        if (name.is_none()) {
            // The recorded position counts within the features or the
            // properties; the frame's columns are named by their fields.
            py::object fields = dp_of(self).attr(features ? "features" : "properties");
            if (fields.is_none() || pos.is_none()) seq_not_found(seq);
            py::list as_list(fields);
            const Py_ssize_t n = static_cast<Py_ssize_t>(as_list.size());
            const Py_ssize_t p = pos.cast<Py_ssize_t>();
            if (p < 0 || p >= n) seq_not_found(seq);
            name = as_list[p].attr("name");
            // A column made by a field's transform is not in the raw frame
            // yet; the dataset built from it is checked instead.
            if (!contains(target.attr("columns"), name)) return;
        }
        values = target[name];
    } else {
        py::object arr = target.attr(features ? "X" : "props");
        values = mattr("get_feature_slice")(arr, pos);
    }
    py::object missing = mattr("_get_inf_nan_indexes")(values);
    if (py::len(missing) > 0) raise(PyExc_ValueError, "`seq_column` contains missing values");
}

// ============================================================ datetime features

py::object dm_handle_datetime_columns(py::object self, py::object data_params, py::object df,
                                      py::object X) {
    const bool with_df = !df.is_none();
    py::object is_datetime = mattr("_is_datetime");
    py::list moved;
    py::list features(data_params.attr("features"));
    py::object columns = with_df ? df.attr("columns") : py::object();
    const Py_ssize_t n_x_cols = with_df ? 0 : py::list(X.attr("shape"))[1].cast<Py_ssize_t>();

    Py_ssize_t i = -1;
    for (py::handle feature : features) {
        ++i;
        py::object name = feature.attr("name");
        py::object column;
        if (with_df) {
            if (!contains(columns, name)) continue;
            // Read by name: the position of a field need not be the frame's.
            column = df[name];
            if (py::len(column.attr("shape")) == 2)  // a repeated column name
                column = column.attr(
                    "iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        } else {
            if (i >= n_x_cols) continue;
            column = mattr("get_feature_slice")(X, py::int_(i));
        }
        if (!truthy(is_datetime(column))) continue;

        if (!truthy(data_params.attr("datetime_to_properties")))
            raise_fmt(PyExc_ValueError,
                      "Feature '%S' is datetime and can't be processed. Please set "
                      "data_params.datetime_to_properties = True to automatically turn it into a "
                      "property or preprocess the feature to a String or a numeric feature.",
                      name.ptr());
        if (with_df) {
            if (data_params.attr("properties").is_none())
                data_params.attr("properties") = py::list();
            py::object prop = mattr("PropertyField")(
                py::arg("name") = name, py::arg("transform") = feature.attr("transform"),
                py::arg("dtype") = feature.attr("dtype"));
            data_params.attr("properties").attr("append")(prop);
        }
        moved.append(py::int_(i));
        py::object msg =
            py::str("Feature \"") + py::str(name) +
            py::str(
                "\" is datetime and was automatically turned into a property. Properties "
                "won\u2019t be used to build the Coreset or train the model. If this is not "
                "the desired behavior set data_params.datetime_to_properties = False and "
                "preprocess the feature to a String or a numeric feature.");
        mattr("user_warning")(msg);
    }

    if (moved.size() > 0) {
        dpi_of(self).attr("calculated_props_") = moved;
        py::object props = data_params.attr("properties");
        if (truthy(props)) {
            py::list prop_names;
            for (py::handle p : props) prop_names.append(p.attr("name"));
            py::list kept;
            for (py::handle f : data_params.attr("features"))
                if (!contains(prop_names, f.attr("name"))) kept.append(f);
            data_params.attr("features") = kept;
        }
    }
    return data_params;
}

// ============================================================ node metadata

py::object dm_get_node_metadata(py::object self, py::object dataset, py::object indices,
                                py::object children_metadata) {
    py::object func = schema_of(self).attr("node_metadata_func");
    if (!truthy(func)) return py::none();
    return func(dataset, indices, children_metadata);
}

// ============================================================ sequence values

// A code as a whole number: Python's int() of a finite number, truncated.
std::optional<std::int64_t> integral_code(const py::handle &v) {
    PyObject *o = v.ptr();
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long c = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return std::nullopt;
        return static_cast<std::int64_t>(c);
    }
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // not a number: no code
        return std::nullopt;
    }
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// Index into the category list of every value's code, or -1 for a value
// that stands for no category (missing, infinite, the infrequent code or a
// code the mapping does not hold).
template <typename T>
void lookup_codes(const T *v, std::size_t n, const hash::OpenMap &rev,
                  std::optional<std::int64_t> infrequent, std::int64_t *out) {
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t code;
        if constexpr (std::is_floating_point_v<T>) {
            const double d = static_cast<double>(v[i]);
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
                out[i] = -1;
                continue;
            }
            code = static_cast<std::int64_t>(d);
        } else {
            code = static_cast<std::int64_t>(v[i]);
        }
        if (infrequent && code == *infrequent) {
            out[i] = -1;
            continue;
        }
        out[i] = rev.find(static_cast<std::uint64_t>(code));
    }
}

// Category values of the codes `values`, by the category mapping
// `mapping` (category text -> code): a new object array in row order.
py::object decode_codes(py::object values, py::object mapping, py::object infrequent_obj) {
    py::list categories;
    hash::OpenMap rev(py::len(mapping));
    for (py::handle item : mapping.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        auto code = integral_code(kv[1]);
        if (!code) continue;  // the fixed "nan" / "inf" / "-inf" entries
        rev.assign(static_cast<std::uint64_t>(*code), static_cast<std::int64_t>(categories.size()));
        categories.append(kv[0]);
    }
    std::optional<std::int64_t> infrequent;
    if (!infrequent_obj.is_none()) infrequent = integral_code(infrequent_obj);

    py::object np = mattr("np");
    py::array arr = np.attr("asarray")(values);
    const std::size_t n = static_cast<std::size_t>(arr.size());
    std::vector<std::int64_t> idx(n);

    const char kind = arr.dtype().kind();
    if (kind == 'i' || kind == 'u' || kind == 'b') {
        auto c = as_carray<std::int64_t>(arr);
        py::gil_scoped_release nogil;
        lookup_codes(c.data(), n, rev, infrequent, idx.data());
    } else if (kind == 'f') {
        auto c = as_carray<double>(arr);
        py::gil_scoped_release nogil;
        lookup_codes(c.data(), n, rev, infrequent, idx.data());
    } else {
        // Codes held as Python objects.
        py::object flat = arr.attr("ravel")();
        std::size_t i = 0;
        for (py::handle v : flat) {
            auto code = integral_code(v);
            if (code && infrequent && *code == *infrequent) code.reset();
            idx[i++] = code ? rev.find(static_cast<std::uint64_t>(*code)) : -1;
        }
    }

    py::array out(py::dtype("O"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
    auto **cells = static_cast<PyObject **>(out.mutable_data());
    py::float_ missing(std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *v = idx[i] >= 0 ? PyList_GET_ITEM(categories.ptr(), idx[i]) : missing.ptr();
        Py_INCREF(v);
        Py_XSETREF(cells[i], v);
    }
    return out;
}

py::object dm_fetch_seq_column(py::object self, py::object X, py::object props) {
    py::object dpi = dpi_of(self);
    py::object p = dpi.attr("seq_column_");
    py::object slice = mattr("get_feature_slice");
    if (!rich_compare(dpi.attr("seq_column_location_"), py::str("features"), Py_EQ))
        return slice(props, p);
    py::object values = slice(X, p);
    py::object cat = dpi.attr("categorical_features_");
    if (cat.is_none() || !contains(cat, p)) return values;
    // The feature array holds integer codes of the categories.
    py::object mapping = dpi.attr("used_categories_")[py::str(p)];
    return decode_codes(values, mapping, self.attr("infrequent_encoding"));
}

// ============================================================ node statistics

py::object two_columns(py::object seq, py::object count) {
    py::dict cols;
    cols["seq"] = seq;
    cols["count"] = count;
    return mattr("pd").attr("DataFrame")(cols);
}

py::object dm_get_node_statistics(py::object self, py::object X, py::object props) {
    py::object dpi = dpi_of(self);
    py::object pos = dpi.attr("seq_column_");
    if (pos.is_none()) return py::none();
    py::object granularity = dpi.attr("seq_granularity_");
    py::object fmt = dpi.attr("seq_datetime_format");
    py::object pd = mattr("pd");
    py::object np = mattr("np");
    py::object to_datetime = pd.attr("to_datetime");

    if (is_every_build(pos)) {
        py::object value = dpi.attr("seq_every_build");
        if (truthy(fmt)) value = to_datetime(value, py::arg("format") = fmt);
        py::list seq, count;
        seq.append(value);
        count.append(py::int_(py::len(X)));
        return two_columns(seq, count);
    }

    py::object values = self.attr("_fetch_seq_column")(X, props);
    if (PyUnicode_Check(granularity.ptr())) {
        if (truthy(fmt)) values = to_datetime(values, py::arg("format") = fmt);
        // One column "seq" of times, made the index of the rows.
        py::dict col;
        col["seq"] = to_datetime(pd.attr("Series")(values));
        py::object frame = pd.attr("DataFrame")(col).attr("set_index")("seq");
        py::object sizes =
            frame.attr("groupby")(pd.attr("Grouper")(py::arg("freq") = granularity)).attr("size")();
        py::object stats = sizes.attr("reset_index")(py::arg("name") = "count");
        // Periods without rows are left out; the other rows keep their labels.
        return stats[stats["count"].attr("__ne__")(0)];
    }

    py::object vectorized = np.attr("vectorize")(granularity);
    py::object seq;
    try {
        seq = vectorized(values);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) || !truthy(fmt)) throw;
        // The callable may want dates where the column holds date texts.
        values = to_datetime(values, py::arg("format") = fmt);
        seq = vectorized(values);
    }
    py::tuple uc = np.attr("unique")(seq, py::arg("return_counts") = true);
    return two_columns(uc[0], uc[1]);
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.method("_calc_seq_column_index(self)",
             "Locate the sequence column among the features or the properties and\n"
             "record its position, location, granularity, datetime format and\n"
             "chunking rule in the internal data parameters.",
             dm_calc_seq_column_index);
    c.method("_check_missing_values_seq_col(self, target, target_type)",
             "Refuse a frame (target_type 'df') or a dataset whose sequence column\n"
             "holds a missing or infinite value.",
             dm_check_missing_values_seq_col);
    c.method("_handle_datetime_columns(self, data_params, df=None, X=None)",
             "Turn datetime features of `df` (or `X`) into properties, or refuse them\n"
             "when data_params.datetime_to_properties is false; returns data_params.",
             dm_handle_datetime_columns);
    c.method("get_node_metadata(self, dataset, indices, children_metadata=None)",
             "The metadata of a tree node, from the schema's `node_metadata_func`.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "dataset : Dataset\n"
             "    The node's rows.\n"
             "indices : numpy.ndarray\n"
             "    Positions of the node's selected rows.\n"
             "children_metadata : list, default None\n"
             "    The metadata of the node's children.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "object or None\n"
             "    What `node_metadata_func` returns; None when the schema has none.",
             dm_get_node_metadata);
    c.method("_fetch_seq_column(self, X, props)",
             "The sequence values of the rows; categorical codes are decoded to their\n"
             "categories, a code without a category gives NaN.",
             dm_fetch_seq_column);
    c.method("get_node_statistics(self, X, props)",
             "Count rows per sequence value or time period.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "X : numpy.ndarray\n"
             "    Feature rows.\n"
             "props : numpy.ndarray or None\n"
             "    Property columns of the same rows.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "pandas.DataFrame or None\n"
             "    Columns ``\"seq\"`` and ``\"count\"``; None without a sequence column.\n"
             "\n"
             "Raises\n"
             "------\n"
             "ValueError\n"
             "    When the sequence column is not found in the rows.",
             dm_get_node_statistics);
}

}  // namespace
