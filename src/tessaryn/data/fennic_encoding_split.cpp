// Choice of the categorical encoding in tessaryn.data.fennic.
//
// `_validated_cat_encoding_method` reads and checks the method of an encoding
// settings dictionary.  `_categorical_features_encoding_split` sends each
// categorical column to one-hot or to target encoding: all to one side for the
// methods OHE and TE; for MIXED a column goes one-hot when its few most
// frequent categories cover most rows.  Columns are read with the module's
// `get_feature_slice` and counted with its `unique`, or, while both are the
// array utilities' own functions and the data is a NumPy array, by the
// counting kernels.
#include "fennic_internal.hpp"

#include "tessaryn/fennic.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace {

using namespace tessaryn;
namespace fm = tessaryn::fennic_module;

// ------------------------------------------------------- _validated_cat_encoding_method

py::object validated_cat_encoding_method(py::object cat_encoding_config) {
    if (cat_encoding_config.is_none())
        raise(PyExc_ValueError, "Categorical encoding config cannot be None.");
    const py::object encoding = mattr("CategoricalEncoding");
    const py::object key = encoding.attr("ENCODING_METHOD_KEY");
    py::object method = cat_encoding_config.attr("get")(key);
    if (method.is_none())
        raise_fmt(PyExc_ValueError,
                  "Value under categorical encoding method key '%S' cannot be None.", key.ptr());
    for (const char *name : {"OHE", "TE", "MIXED", "NOTHING"})
        if (identical_or_equal(method, encoding.attr(name))) return method;
    raise_fmt(PyExc_ValueError, "Unsupported categorical encoding method '%S'", method.ptr());
}
TESSARYN_FUNCTIONS {
    m.def("_validated_cat_encoding_method(cat_encoding_config)",
          "The encoding method of a settings dictionary (under\n"
          "CategoricalEncoding.ENCODING_METHOD_KEY), one of OHE, TE, MIXED and NOTHING;\n"
          "ValueError for no settings, no method or another method.",
          validated_cat_encoding_method);
}

// ------------------------------------------------------- _categorical_features_encoding_split

long long clamp_long_long(const py::handle &whole) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) rethrow();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    if (overflow < 0) return std::numeric_limits<long long>::min();
    return v;
}

// The count threshold as a whole number; a TypeError for anything else.
long long count_threshold(const py::handle &o) {
    if (PyFloat_Check(o.ptr()) || !PyIndex_Check(o.ptr()))
        raise_fmt(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)",
                  "favor_ohe_num_cats_thresh", "int", Py_TYPE(o.ptr())->tp_name);
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr()));
    if (!idx) rethrow();
    return clamp_long_long(idx);
}

// The fast path applies to this column of the data set.
std::optional<py::ssize_t> kernel_column(const py::handle &dataset, const py::handle &pos,
                                         bool fast) {
    if (!fast) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(dataset);
    return fm::column_position(pos, a.shape(1));
}

// A new list of the items of `o` (py::list would keep a list itself).
py::list list_copy(const py::handle &o) {
    PyObject *l = PySequence_List(o.ptr());
    if (!l) rethrow();
    return py::reinterpret_steal<py::list>(l);
}

py::object column_of(const py::object &dataset, const py::handle &pos) {
    return mattr("get_feature_slice")(dataset, pos);
}

py::object encoding_split(py::object cat_encoding_method, py::object categorical_feature_idxs,
                          py::object favor_ohe_num_cats_thresh, py::object favor_ohe_vol_pct_thresh,
                          py::object dataset, py::object return_unique_ohe_counts) {
    const long long num_thresh = count_threshold(favor_ohe_num_cats_thresh);
    const double vol_pct = PyFloat_AsDouble(favor_ohe_vol_pct_thresh.ptr());
    if (vol_pct == -1.0 && PyErr_Occurred()) rethrow();

    py::list ohe, te, counts;
    const bool with_counts = truthy(return_unique_ohe_counts);
    auto result = [&]() -> py::object {
        if (with_counts) return py::make_tuple(ohe, te, counts);
        return py::make_tuple(ohe, te);
    };
    if (categorical_feature_idxs.is_none() || py::len(categorical_feature_idxs) == 0)
        return result();

    const py::object encoding = mattr("CategoricalEncoding");
    const bool fast = is_original("unique") && is_original("get_feature_slice") &&
                      py::isinstance<py::array>(dataset) &&
                      py::reinterpret_borrow<py::array>(dataset).ndim() == 2;
    const py::list positions = list_copy(categorical_feature_idxs);

    if (rich_compare(cat_encoding_method, encoding.attr("OHE"), Py_EQ)) {
        ohe = list_copy(categorical_feature_idxs);
        if (!with_counts) return result();
        // distinct values of every one-hot column, the kernels' columns at once
        std::vector<fm::CountTask> tasks;
        std::vector<std::optional<std::size_t>> slot(py::len(ohe));
        std::vector<std::optional<py::ssize_t>> cols(py::len(ohe));
        for (std::size_t i = 0; i < cols.size(); ++i) {
            cols[i] = kernel_column(dataset, ohe[i], fast);
            if (cols[i]) tasks.push_back({*cols[i], std::numeric_limits<std::size_t>::max()});
        }
        const auto found = fm::distinct_counts(dataset, tasks);
        for (std::size_t i = 0, t = 0; i < cols.size(); ++i)
            if (cols[i]) slot[i] = found[t++];
        for (std::size_t i = 0; i < cols.size(); ++i) {
            if (slot[i])
                counts.append(py::int_(*slot[i]));
            else
                counts.append(py::int_(py::len(mattr("unique")(column_of(dataset, ohe[i])))));
        }
    } else if (rich_compare(cat_encoding_method, encoding.attr("TE"), Py_EQ)) {
        te = list_copy(categorical_feature_idxs);
    } else if (rich_compare(cat_encoding_method, encoding.attr("MIXED"), Py_EQ)) {
        const py::object n_rows = dataset.attr("shape")[py::int_(0)];
        py::object volume_obj = py::reinterpret_steal<py::object>(
            PyNumber_Long(py::float_(py::cast<double>(n_rows) * vol_pct).ptr()));
        if (!volume_obj) rethrow();
        const long long volume = clamp_long_long(volume_obj);

        // The most frequent categories can cover the volume only when the
        // others, one row at least each, fit in the rows left over: a
        // column with more than num_thresh + (rows - volume) values goes to
        // target encoding, and the kernels stop counting it there.
        const long long rows = py::cast<long long>(n_rows);
        const auto spare = static_cast<long double>(rows) - static_cast<long double>(volume);
        const long double bound =
            std::max<long double>(0, num_thresh) + std::max<long double>(0, spare) + 1;
        const std::size_t cap = bound >= static_cast<long double>(SIZE_MAX)
                                    ? SIZE_MAX
                                    : static_cast<std::size_t>(bound);

        std::vector<std::optional<py::ssize_t>> cols(positions.size());
        std::vector<py::ssize_t> kernel_cols;
        for (std::size_t i = 0; i < cols.size(); ++i) {
            cols[i] = kernel_column(dataset, positions[i], fast);
            if (cols[i]) kernel_cols.push_back(*cols[i]);
        }
        auto found = fm::value_counts(dataset, kernel_cols,
                                      std::vector<std::size_t>(kernel_cols.size(), cap));
        for (std::size_t i = 0, t = 0; i < cols.size(); ++i) {
            std::optional<std::vector<std::int64_t>> value_counts;
            if (cols[i]) value_counts = std::move(found[t++]);
            if (value_counts && value_counts->size() >= cap) {
                te.append(positions[i]);
                continue;
            }
            if (!value_counts) {
                py::object uc = mattr("unique")(column_of(dataset, positions[i]),
                                                py::arg("return_counts") = true);
                auto arr = as_carray<std::int64_t>(uc[py::int_(1)]);
                value_counts.emplace(arr.data(), arr.data() + arr.size());
            }
            const std::size_t n_distinct = value_counts->size();
            if (fennic::favours_one_hot(*value_counts, num_thresh, volume)) {
                ohe.append(positions[i]);
                counts.append(py::int_(n_distinct));
            } else {
                te.append(positions[i]);
            }
        }
    }
    return result();
}
TESSARYN_FUNCTIONS {
    m.def(
        "_categorical_features_encoding_split(cat_encoding_method: str | None, "
        "categorical_feature_idxs, "
        "favor_ohe_num_cats_thresh, favor_ohe_vol_pct_thresh, dataset, "
        "return_unique_ohe_counts=False)",
        "Split the categorical column positions between one-hot and target encoding:\n"
        "(one-hot positions, target positions), and with `return_unique_ohe_counts`\n"
        "also the number of distinct values of each one-hot column.  OHE and TE put\n"
        "every column on their side; MIXED puts a column on the one-hot side when its\n"
        "`favor_ohe_num_cats_thresh` most frequent categories cover at least\n"
        "`favor_ohe_vol_pct_thresh` of the rows; any other method assigns nothing.",
        encoding_split);
}

}  // namespace
