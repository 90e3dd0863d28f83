// How a tree build runs, decided in one place for the chunk layer and the
// tree, which are separate extension modules.
#pragma once

#include "tessaryn/pyops.hpp"

namespace tessaryn {

// The parallel road: taken when the data manager's `n_jobs` is above 1.
// `n_jobs` is only this switch; how many threads work is the task manager's
// `max_workers`.  A data manager without `n_jobs` (or with None) builds
// sequentially.
inline bool parallel_road(const py::handle &data_manager) {
    py::object n_jobs = py::getattr(data_manager, "n_jobs", py::none());
    return !n_jobs.is_none() && rich_compare(n_jobs, py::int_(1), Py_GT);
}

}  // namespace tessaryn
