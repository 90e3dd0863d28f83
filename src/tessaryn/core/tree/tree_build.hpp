// What the files of a tree build share: the build driver (tree_build.cpp),
// its recovery from a failure (tree_build_recovery.cpp) and the build's
// settings and sizes (tree_settings.cpp).
#pragma once

#include "tree_internal.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace tessaryn::tree::build {

namespace py = pybind11;

// Where the tree stood when a build started.
struct BuildStart {
    // set when a record is refused for its index values: the build is
    // undone whole, so that the rows can be given again once mended
    std::shared_ptr<bool> rows_refused = std::make_shared<bool>(false);
    bool rebuild = false;               // build from the store into an empty tree
    py::list old_ids;                   // the store's node tables before a rebuild
    std::size_t offset = 0;             // leaves before the build
    std::vector<std::size_t> sizes;     // the length of every level before the build
    py::object prev_buffer;             // the buffer node a partial build continues from
    py::object prev_rows = py::none();  // the stored buffer rows before the build
    py::object write_log = py::none();  // the store's log of the rows the build adds
};

// Wait until every task queued on the manager has run; a task's error is
// raised here.  A stand-in manager without `wait` has nothing to drain.
inline void drain(const py::object &manager) {
    if (py::hasattr(manager, "wait")) manager.attr("wait")();
}

// ---- tree_build_recovery.cpp

// The ids of the node tables the store holds (its buffer table left out).
py::list stored_node_ids(const py::object &dm);
// The number of leaves (0 for a tree without levels).
std::size_t leaf_count(const py::object &self);
// Make the store agree with the tree once a build has succeeded.
void settle_store(const py::object &self, const BuildStart &start);
// Make the tree and the store agree after a failed build.
void recover_from_failure(const py::object &self, const BuildStart &start,
                          py::error_already_set &failure, bool parallel, const py::object &manager,
                          bool buffer_written, bool rows_committed_failed);

// ---- tree_settings.cpp

// Make the tree's settings record of the build that starts now.
py::object start_settings(const py::object &self);
// Drop the record of the build that ended.
void end_settings(const py::object &self);
// The running build's record, else a record of the tree's settings as they
// stand now (not kept).
py::object settings_of(const py::object &self);

}  // namespace tessaryn::tree::build
