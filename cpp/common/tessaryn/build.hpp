// How a tree build runs, decided in one place for the chunk layer and the
// tree, which are separate extension modules.
#pragma once

#include "tessaryn/pyops.hpp"

namespace tessaryn {

// The parallel road: taken when the data manager's `n_jobs` is above 1.
// `n_jobs` is only this switch; how many threads work is the task manager's
// `max_workers`.  A data manager without `n_jobs` (or with None) builds
// sequentially.  While a build runs, its settings record holds the answer
// given when it started (see running_build).
inline bool parallel_road(const py::handle &data_manager) {
    py::object n_jobs = py::getattr(data_manager, "n_jobs", py::none());
    return !n_jobs.is_none() && rich_compare(n_jobs, py::int_(1), Py_GT);
}

// The settings record (`BuildSettings`) of the build a chunk layer serves:
// the record its tree made when the build started, while that build runs
// and the layer is the tree's chunk layer; None otherwise (no owner, no
// build running, a layer of an earlier build or one made by hand).
inline py::object running_build(const py::handle &layer) {
    py::object parent = py::getattr(layer, "parent", py::none());
    if (parent.is_none()) return py::none();
    py::object settings = py::getattr(parent, "_build_settings", py::none());
    if (settings.is_none()) return settings;
    py::object current = py::getattr(parent, "plimset", py::none());
    if (!current.is(layer)) return py::none();
    return settings;
}

// Whether a chunk layer cuts with its tree's chunk size, read through the
// running build's record, instead of with a value of its own.
inline bool layer_follows_tree(const py::handle &layer) {
    py::object settings = running_build(layer);
    return !settings.is_none() && truthy(settings.attr("layer_follows_tree"));
}

// Whether the chunk layer `layer` (with data manager `data_manager`) builds
// on the parallel road: its running build's answer, else the data
// manager's.
inline bool layer_parallel(const py::handle &layer, const py::handle &data_manager) {
    py::object settings = running_build(layer);
    if (!settings.is_none()) return truthy(settings.attr("parallel"));
    return parallel_road(data_manager);
}

}  // namespace tessaryn
