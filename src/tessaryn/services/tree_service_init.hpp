// The hand-on of a tree service's constructor to its base, shared by the
// tree services whose constructors take the base's parameters and set
// their own around the call.  `model_cls` always goes on as None: those
// services set theirs themselves.
#pragma once

#include "tessaryn/common.hpp"

namespace tessaryn::services {

// The constructor parameters the tree services share, as their class
// docstrings list them (numpydoc), after a "Parameters" heading.
inline constexpr const char *TREE_SERVICE_PARAMETERS = R"(
Parameters
----------
data_manager : data manager, optional
    The store that keeps the rows (`DataManagerHDF5`, `DataManagerSqlite`,
    ...); by default a new HDF5 store in the service's cache folder.
data_params : DataParams or dict, optional
    What the columns are (features, target, index, properties) and how
    categories, dates and missing values are treated.
data_tuning_params : dict or DataTuningParamsClassification, optional
    The sampling parameters to try, each a list of values, such as
    ``{"coreset_size": [500]}``; one tree is built per combination.
n_instances : int, optional
    The number of rows expected in all; with `max_memory_gb` it sizes the
    chunks when `chunk_size` is not given.
max_memory_gb : int, optional
    The memory, in gigabytes, that the build may plan for.
n_classes : int, optional
    The number of classes expected in the target.
optimized_for : str or list of str, default "training"
    What the coresets serve: "training", "cleaning", or both.
chunk_size : int, optional
    The number of rows per chunk; each chunk becomes a leaf of the tree.
chunk_by : callable, column label or list of labels, optional
    Chunk by value instead of by count: rows with the same value of the
    column(s), or of the function, form one chunk.
coreset_params : dict or CoresetParams, optional
    Parameters of the coreset class, such as ``class_weight``.  The
    sampling parameters, such as the coreset size, go in
    `data_tuning_params`.
working_directory : str or path, optional
    The folder for the service's files; by default the current folder.
cache_dir : str or path, optional
    The folder for the service's cache (the store's file); by default a
    folder of its own, removed when the service goes.
node_train_function : callable, optional
    A function (X, y, w) that trains a model on each node's coreset.
node_train_function_params : dict, optional
    Keyword arguments for `node_train_function`.
node_metadata_func : callable, optional
    A function (dataset, indices, children_metadata) whose result is kept
    with each node.
chunk_sample_ratio : float, optional
    The share of each chunk's rows kept aside as a validation sample.
model_cls : class, optional
    The model class that `fit` trains.)";

inline void init_tree_service_base(
    const char *cls, const pybind11::object &self, const pybind11::object &data_manager,
    const pybind11::object &data_params, const pybind11::object &data_tuning_params,
    const pybind11::object &n_instances, const pybind11::object &max_memory_gb,
    const pybind11::object &n_classes, const pybind11::object &optimized_for,
    const pybind11::object &chunk_size, const pybind11::object &chunk_by,
    const pybind11::object &coreset_params, const pybind11::object &working_directory,
    const pybind11::object &cache_dir, const pybind11::object &node_train_function,
    const pybind11::object &node_train_function_params, const pybind11::object &node_metadata_func,
    const pybind11::object &chunk_sample_ratio) {
    namespace py = pybind11;
    super_of(cls, self).attr("__init__")(
        py::arg("data_manager") = data_manager, py::arg("data_params") = data_params,
        py::arg("n_instances") = n_instances, py::arg("max_memory_gb") = max_memory_gb,
        py::arg("n_classes") = n_classes, py::arg("optimized_for") = optimized_for,
        py::arg("chunk_size") = chunk_size, py::arg("data_tuning_params") = data_tuning_params,
        py::arg("coreset_params") = coreset_params,
        py::arg("working_directory") = working_directory, py::arg("cache_dir") = cache_dir,
        py::arg("node_train_function") = node_train_function,
        py::arg("node_train_function_params") = node_train_function_params,
        py::arg("node_metadata_func") = node_metadata_func,
        py::arg("chunk_sample_ratio") = chunk_sample_ratio, py::arg("model_cls") = py::none(),
        py::arg("chunk_by") = chunk_by);
}

}  // namespace tessaryn::services
