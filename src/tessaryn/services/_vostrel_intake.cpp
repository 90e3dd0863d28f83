// CoresetServiceBase: data intake.  The caller's data comes in as NumPy
// input tuples (array road) or as pandas frames (frame road) and leaves as
// single-pass lazy streams that the build pipeline draws from: the checks of
// an item run, and raise, only when that item is drawn.  Nothing is copied
// or converted ahead; arrays and frames are handed on by reference.
//
//   _convert_build_params   separate arguments -> one input tuple, or a
//                           longest-zip of input tuples over chunk iterables
//   _norm_datasets          input tuples -> lazy stream of checked Dataset records
//   _norm_dfs               frames or series -> lazy stream of checked frames
//   _check_dataset          one array: a NumPy array or None
//   _check_df               one frame: a data frame (a series becomes one) or None
#include "_vostrel_internal.hpp"

namespace py = pybind11;
using namespace tessaryn;
using namespace tessaryn::vostrel;

namespace {

py::object helpers() { return mattr("data_helpers"); }

// type(value).__name__
py::object class_name(const py::handle &value) { return type_of(value).attr("__name__"); }

// ------------------------------------------------------------ one value

py::object check_dataset(py::object dataset) {
    if (dataset.is_none()) return dataset;
    if (!truthy(helpers().attr("is_ndarray")(dataset)))
        raise_fmt(PyExc_ValueError, "All arrays must be numpy arrays. Found array of type %U",
                  class_name(dataset).ptr());
    return helpers().attr("to_ndarray")(dataset);
}

py::object check_df(py::object dataset) {
    if (dataset.is_none()) return dataset;
    if (!truthy(helpers().attr("is_pd_array")(dataset)))
        raise_fmt(PyExc_ValueError,
                  "All arrays must be pandas DataFrame or pandas Series. Found array of type %U",
                  class_name(dataset).ptr());
    return helpers().attr("to_df")(dataset);
}

// ------------------------------------------------------------ input tuples

py::object convert_build_params(py::object X, py::object y, py::object indices,
                                py::object sample_weight, py::object props) {
    if (truthy(helpers().attr("is_dataset")(X)))
        return py::make_tuple(indices, X, y, sample_weight, props);
    // X is an iterable of feature chunks; the others run beside it, None
    // where they run out (or were not given).
    auto or_empty = [](const py::object &v) -> py::object { return v.is_none() ? py::list() : v; };
    return mattr("itertools")
        .attr("zip_longest")(or_empty(indices), X, or_empty(y), or_empty(sample_weight),
                             or_empty(props));
}

// One input item as a checked Dataset record, when the stream draws it.
py::object norm_dataset_item(py::object self, py::object item) {
    py::object check = self.attr("_check_dataset");
    py::list values;
    for (py::handle v : py::iter(item)) values.append(check(v));
    py::object record = mattr("Dataset")(*values);

    py::object X = record.attr("X");
    py::object y = record.attr("y");
    if (X.is_none())
        raise(PyExc_ValueError,
              "Missing feature data (X): every chunk of indices, targets, weights or properties "
              "needs its chunk of features, and there are fewer feature chunks than those.");
    if (truthy(self.attr("is_supervised")) && y.is_none())
        raise(PyExc_ValueError, "Missing target (y). Please provide target data.");
    if (!y.is_none() && rich_compare(y.attr("ndim"), py::int_(2), Py_EQ)) {
        y = helpers().attr("y_to1d")(y);
        record = record.attr("_replace")(py::arg("y") = y);
    }
    if (py::len(X.attr("shape")) != 2)
        raise(PyExc_ValueError, "Feature data must have shape of (`n_samples`,`n_features`).");
    if (!y.is_none() && n_rows(X) != n_rows(y))
        raise_obj(PyExc_ValueError,
                  mattr("DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE"));
    py::object w = record.attr("sample_weight");
    if (!w.is_none() && n_rows(X) != n_rows(w))
        raise_obj(PyExc_ValueError,
                  mattr("DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE"));
    check_sample_weight(w);
    return record;
}

py::object norm_datasets(py::object self, py::object datasets) {
    if (PyTuple_Check(datasets.ptr())) {
        py::list one;
        one.append(datasets);
        datasets = one;
    }
    return stream_map(norm_dataset_item, datasets, self);
}

// ------------------------------------------------------------ frames

py::object norm_df_item(py::object self, py::object must_be_valid, py::object item) {
    if (item.is_none() && truthy(must_be_valid))
        raise_obj(PyExc_ValueError,
                  mattr("MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE"));
    return self.attr("_check_df")(item);
}

py::object norm_dfs(py::object self, py::object datasets, py::object target_df_must_be_valid) {
    if (truthy(helpers().attr("is_dataset")(datasets))) {
        py::list one;
        one.append(datasets);
        datasets = one;
    }
    if (!datasets.is_none()) {
        py::object flag = py::bool_(truthy(target_df_must_be_valid));
        return stream_map(norm_df_item, datasets, self, flag);
    }
    if (truthy(target_df_must_be_valid))
        raise_obj(PyExc_ValueError,
                  mattr("MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE"));
    return py::none();
}

}  // namespace

TESSARYN_MEMBERS(CoresetServiceBase) {
    c.method("_norm_datasets(self, datasets)",
             "A lazy stream of checked Dataset records from one input tuple or an\n"
             "iterable of them (indices, features, target, sample weights, properties).",
             norm_datasets);
    c.method("_norm_dfs(self, datasets, target_df_must_be_valid=False)",
             "A lazy stream of data frames from a frame, a series or an iterable of\n"
             "them; None for None (a missing-target error instead when the flag is set).",
             norm_dfs);
    c.static_method("_check_df(dataset)",
                    "`dataset` as a data frame (a series becomes one), or None.", check_df);
    c.static_method("_check_dataset(dataset)", "`dataset` when it is a NumPy array, or None.",
                    check_dataset);
    c.static_method("_convert_build_params(X, y, indices, sample_weight=None, props=None)",
                    "The input tuple (indices, X, y, sample_weight, props) when X is an array,\n"
                    "else a lazy longest-zip of such tuples over the chunk iterables.",
                    convert_build_params);
}
