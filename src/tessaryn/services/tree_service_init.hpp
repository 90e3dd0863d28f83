// The hand-on of a tree service's constructor to its base, shared by the
// tree services whose constructors take the base's parameters and set
// their own around the call.  `model_cls` always goes on as None: those
// services set theirs themselves.
#pragma once

#include "tessaryn/common.hpp"

#include <initializer_list>
#include <string>
#include <vector>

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
// tree service base, as the constructors declare them, in this order.  A
// constructor's declaration is built from it (`tree_service_init_decl`) and
// its values go on by these names (`init_tree_service_base`), so the list
// stands here once.
inline constexpr const char *TREE_SERVICE_KEYWORDS =
    "data_manager=None, data_params=None, data_tuning_params=None, "
    "n_instances: int | None = None, max_memory_gb: int | None = None, "
    "n_classes: int | None = None, optimized_for='training', chunk_size: int | None = None, "
    "chunk_by=None, coreset_params=None, working_directory=None, cache_dir=None, "
    "node_train_function=None, node_train_function_params: dict | None = None, "
    "node_metadata_func=None, chunk_sample_ratio: float | None = None";

// "__init__(self, *, <the shared keywords>, <extra>)".
inline std::string tree_service_init_decl(const char *extra) {
    return std::string("__init__(self, *, ") + TREE_SERVICE_KEYWORDS + ", " + extra + ")";
}

// The names of TREE_SERVICE_KEYWORDS, in order.
inline std::vector<std::string> tree_service_keyword_names() {
    std::vector<std::string> names;
    const std::string all = TREE_SERVICE_KEYWORDS;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t comma = all.find(", ", pos);
        if (comma == std::string::npos) comma = all.size();
        const std::string part = all.substr(pos, comma - pos);
        names.push_back(part.substr(0, part.find_first_of(":=")));
        pos = comma + 2;
    }
    return names;
}

// super(cls, self).__init__ with the shared keywords' `values`, given in the
// order of TREE_SERVICE_KEYWORDS; `model_cls` always goes on as None.
inline void init_tree_service_base(const char *cls, const pybind11::object &self,
                                   std::initializer_list<pybind11::object> values) {
    namespace py = pybind11;
    static const std::vector<std::string> names = tree_service_keyword_names();
    if (values.size() != names.size())
        raise(PyExc_RuntimeError, "a tree service handed on the wrong number of keywords");
    py::dict kw;
    auto value = values.begin();
    for (const std::string &name : names) kw[py::str(name)] = *value++;
    kw["model_cls"] = py::none();
    super_of(cls, self).attr("__init__")(**kw);
}

}  // namespace tessaryn::services
