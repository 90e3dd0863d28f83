// The hand-on of a tree service's constructor to its base, shared by the
// tree services whose constructors take the base's parameters and set
// their own around the call.  `model_cls` always goes on as None: those
// services set theirs themselves.
#pragma once

#include "tessaryn/common.hpp"

namespace tessaryn::services {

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
