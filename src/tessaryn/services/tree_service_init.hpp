// The hand-on of a tree service's constructor to its base, shared by the
// tree services whose constructors take the base's parameters and set
// their own around the call.  `model_cls` always goes on as None: those
// services set theirs themselves.
#pragma once

#include "tessaryn/common.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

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

// The keywords every tree service's constructor takes and hands on to the
// tree service base, so that the list stands here once: each with its
// declaration (in the order the constructors declare them) and its place in
// the hand-on, which follows the base's own order (`model_cls`, always
// handed on as None, takes place 15).
struct TreeServiceKeyword {
    const char *decl;
    std::size_t handed_on_at;
};
inline constexpr TreeServiceKeyword TREE_SERVICE_KEYWORDS[] = {
    {"data_manager=None", 0},
    {"data_params=None", 1},
    {"data_tuning_params=None", 7},
    {"n_instances: int | None = None", 2},
    {"max_memory_gb: int | None = None", 3},
    {"n_classes: int | None = None", 4},
    {"optimized_for='training'", 5},
    {"chunk_size: int | None = None", 6},
    {"chunk_by=None", 16},
    {"coreset_params=None", 8},
    {"working_directory=None", 9},
    {"cache_dir=None", 10},
    {"node_train_function=None", 11},
    {"node_train_function_params: dict | None = None", 12},
    {"node_metadata_func=None", 13},
    {"chunk_sample_ratio: float | None = None", 14},
};
inline constexpr std::size_t kTreeServiceKeywords = std::size(TREE_SERVICE_KEYWORDS);
inline constexpr std::size_t kModelClsHandedOnAt = 15;

// "__init__(self, *, <the shared keywords>, <extra>)".
inline std::string tree_service_init_decl(const char *extra) {
    std::string decl = "__init__(self, *, ";
    for (const TreeServiceKeyword &k : TREE_SERVICE_KEYWORDS) decl += std::string(k.decl) + ", ";
    return decl + extra + ")";
}

// super(cls, self).__init__ with the shared keywords' `values`, given in the
// constructors' declaration order, handed on in the base's order.
inline void init_tree_service_base(const char *cls, const pybind11::object &self,
                                   std::initializer_list<pybind11::object> values) {
    namespace py = pybind11;
    if (values.size() != kTreeServiceKeywords)
        raise(PyExc_RuntimeError, "a tree service handed on the wrong number of keywords");
    std::array<std::pair<std::string, py::object>, kTreeServiceKeywords + 1> slots;
    slots[kModelClsHandedOnAt] = {"model_cls", py::none()};
    auto value = values.begin();
    for (const TreeServiceKeyword &k : TREE_SERVICE_KEYWORDS) {
        const std::string decl = k.decl;
        slots[k.handed_on_at] = {decl.substr(0, decl.find_first_of(":=")), *value++};
    }
    py::dict kw;
    for (const auto &slot : slots) kw[py::str(slot.first)] = slot.second;
    super_of(cls, self).attr("__init__")(**kw);
}

}  // namespace tessaryn::services
