// A tree build's recovery: what the store holds before a build, how the
// store is settled once a build succeeded, and how the tree and the store
// are made to agree again after a build failed.
#include "tree_build.hpp"

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::leaf_factor_of;

namespace tessaryn::tree::build {

// The ids of the node tables the store holds (its buffer table left out),
// for a store that keeps a table mapping (the HDF5 store); empty for other
// stores and for a store file that does not exist yet.
py::list stored_node_ids(const py::object &dm) {
    py::list ids;
    if (!py::hasattr(dm, "_read_index_cache") || !py::hasattr(dm, "mapping_cache")) return ids;
    py::object db_file = py::getattr(dm, "db_file", py::none());
    if (db_file.is_none() || !truthy(mattr("os").attr("path").attr("isfile")(db_file))) return ids;
    dm.attr("_clear_cache")();
    dm.attr("_read_index_cache")();
    py::object mapping = dm.attr("mapping_cache");
    if (!PyDict_Check(mapping.ptr())) return ids;
    const std::string buffer = "table_" + py::str(mattr("BUFFER_NODE_ID")).cast<std::string>();
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
        if (!PyUnicode_Check(item.first.ptr())) continue;
        const std::string name = py::str(item.first).cast<std::string>();
        if (name == buffer || name.rfind("table_", 0) != 0) continue;
        ids.append(py::str(name.substr(6)));
    }
    return ids;
}

// The chunk ids of the leaves at positions `from` and later.
py::list leaf_chunk_ids(const py::object &self, std::size_t from) {
    py::list ids;
    py::list levels = self.attr("tree");
    if (levels.size() == 0) return ids;
    py::object leaves = levels[0];
    const std::size_t n = tree::length(leaves);
    for (std::size_t i = from; i < n; ++i) {
        py::object leaf = leaves[py::int_(i)];
        if (leaf.is_none()) continue;
        py::object id = leaf.attr("chunk_node_id");
        if (!id.is_none() && truthy(id)) ids.append(id);
    }
    return ids;
}

std::size_t leaf_count(const py::object &self) {
    py::list levels = self.attr("tree");
    return levels.size() == 0 ? 0 : tree::length(levels[0]);
}

// After a failed parallel build: the slots reserved for nodes that were
// never built go.  The built leaves are kept, in their order; on every
// upper level the fathers are kept up to the first one that is missing or
// that covers a child slot that was never filled; the fathers of the
// complete groups of leaves that follow are then made as the sequential
// road makes them.
void drop_unfilled_slots(const py::object &self) {
    py::list levels = self.attr("tree");
    if (levels.size() == 0) return;
    const std::size_t lf = leaf_factor_of(self);
    py::object leaves = levels[0];
    const std::size_t n = tree::length(leaves);
    std::size_t whole = n;  // nodes of the level below before its first gap
    py::list kept;
    for (std::size_t i = 0; i < n; ++i) {
        py::object leaf = leaves[py::int_(i)];
        if (leaf.is_none()) {
            if (whole == n) whole = i;
        } else {
            kept.append(leaf);
        }
    }
    const bool had_gap = whole != n;
    if (!had_gap) {
        // no leaf missing: only fathers can be
        bool any = false;
        for (std::size_t l = 1; l < levels.size() && !any; ++l)
            for (py::handle f : levels[l]) any = any || f.is_none();
        if (!any) return;
    }
    levels[0] = kept;
    for (std::size_t l = 1; l < levels.size(); ++l) {
        py::list level = levels[l];
        const std::size_t limit = whole / lf;
        std::size_t k = 0;
        while (k < level.size() && k < limit && !level[k].is_none()) ++k;
        py::list prefix;
        for (std::size_t i = 0; i < k; ++i) prefix.append(level[i]);
        levels[l] = prefix;
        whole = k;
    }
    while (levels.size() > 1 && tree::length(levels[levels.size() - 1]) == 0)
        PySequence_DelItem(levels.ptr(), (Py_ssize_t)levels.size() - 1);
    self.attr("_update_tree")();
}

// Add a note to the exception `failure` (best effort).
void note_on(py::error_already_set &failure, const std::string &text) {
    try {
        failure.value().attr("add_note")(text);
    } catch (py::error_already_set &) {
    }
}

// Make the store agree with the tree once a build has succeeded and its
// rows are committed:
//  - a rebuild from the store: the node tables it read go (each row is
//    then stored once, in the new leaves), and so do the buffered rows when
//    they all became leaves;
//  - a buffer node whose rows went into a new leaf: its stored rows go.
void settle_store(const py::object &self, const BuildStart &start) {
    if (truthy(self.attr("is_multitree"))) return;
    py::object dm = self.attr("data_manager");
    if (start.rebuild) {
        py::list fresh = leaf_chunk_ids(self, 0);
        py::list gone;
        for (py::handle id : start.old_ids)
            if (PySequence_Contains(fresh.ptr(), id.ptr()) == 0) gone.append(id);
        if (gone.size()) dm.attr("remove_nodes")(gone);
        if (self.attr("buffer_node").is_none()) {
            try {
                dm.attr("clear_buffer")();
            } catch (py::error_already_set &e) {
                // nothing stored (no file, no buffer) or a store without buffer clearing
                if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_NotImplementedError)) throw;
            }
        }
        return;
    }
    if (!start.prev_buffer.is_none() && self.attr("buffer_node").is_none())
        dm.attr("clear_buffer")();
}

// The levels as they were before the build: nodes and levels added since go.
void restore_levels(const py::object &self, const std::vector<std::size_t> &sizes) {
    py::list levels = self.attr("tree");
    while (levels.size() > sizes.size())
        if (PySequence_DelItem(levels.ptr(), (Py_ssize_t)levels.size() - 1) < 0)
            throw py::error_already_set();
    for (std::size_t l = 0; l < sizes.size(); ++l) {
        py::object level = levels[l];
        const std::size_t n = tree::length(level);
        if (n > sizes[l] &&
            PySequence_DelSlice(level.ptr(), (Py_ssize_t)sizes[l], (Py_ssize_t)n) < 0)
            throw py::error_already_set();
    }
}

// Run `step`; a failure of it is noted on `failure` after `what`.
template <class Step>
void noted_step(py::error_already_set &failure, const std::string &what, Step &&step) {
    try {
        step();
    } catch (py::error_already_set &late) {
        note_on(failure, what + py::repr(late.value()).cast<std::string>());
    }
}

// Whether the store's buffer holds exactly the index values of `rows`.
bool holds_buffer_rows(const py::object &dm, const py::object &rows) {
    py::object stored;
    py::list ids;
    ids.append(mattr("BUFFER_NODE_ID"));
    try {
        py::object clear = py::getattr(dm, "_clear_cache", py::none());
        if (!clear.is_none()) clear();
        stored = dm.attr("get_by_nodes")(ids).attr("ind");
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_LookupError) || e.matches(PyExc_NotImplementedError)) return false;
        throw;
    }
    py::object np = mattr("np");
    return truthy(
        np.attr("array_equal")(np.attr("sort")(stored), np.attr("sort")(rows.attr("ind"))));
}

// A failed build.  The tree and the store are made to agree, so that every
// row the tree represents is stored and a retry of the same rows counts
// each of them once:
//  - a build into an empty tree keeps the leaves it built, with their rows,
//    when the store takes them (its commit succeeds), unless a record was
//    refused for its index values;
//  - otherwise (a partial build of a tree that holds rows, a rebuild from
//    the store, or a store that did not take the rows) the tree goes back to
//    what it was before the build: the new leaves and fathers go, the
//    previous buffer node comes back, and the store drops the new leaves'
//    tables (a store keyed by index value rolls back its transaction of the
//    build) and gets the buffer rows back that the build replaced.
// Returns when the caller is to raise `failure`; a later failure of the
// store is raised from here, with `failure` as its context.
void recover_from_failure(const py::object &self, const BuildStart &start,
                          py::error_already_set &failure, bool parallel, const py::object &manager,
                          bool buffer_written, bool rows_committed_failed) {
    py::object dm = self.attr("data_manager");
    const bool store_rows = !truthy(self.attr("is_multitree"));
    // Tasks still queued or running finish (or are dropped) first; their
    // errors are noted on the build's failure.
    if (parallel) {
        try {
            drain(manager);
        } catch (py::error_already_set &late) {
            note_on(failure,
                    "A queued task failed as well: " + py::repr(late.value()).cast<std::string>());
        }
    }
    std::unique_ptr<py::error_already_set> store_error;
    auto store_step = [&](auto &&step) {
        try {
            step();
            return true;
        } catch (py::error_already_set &second) {
            if (!store_error) {
                PyObject *value = second.value().ptr();
                PyObject *first = failure.value().ptr();
                if (value && first && value != first) {
                    Py_INCREF(first);
                    PyException_SetContext(value, first);
                }
                store_error = std::make_unique<py::error_already_set>(std::move(second));
            }
            return false;
        }
    };
    auto commit = [&] {
        return store_step([&] {
            self.attr("_clear_node_data_cache")();
            dm.attr("commit")();
        });
    };
    // The store keeps the rows written so far (its transaction of the build
    // commits).
    auto keep_rows = [&] {
        return start.write_log.is_none() ||
               store_step([&] { dm.attr("_end_write_log")(start.write_log); });
    };
    const bool continued = start.rebuild || start.offset > 0 || !start.prev_buffer.is_none() ||
                           rows_committed_failed || *start.rows_refused;
    if (!continued) {
        // Slots reserved for nodes that were never built go.
        if (parallel) {
            try {
                drop_unfilled_slots(self);
            } catch (py::error_already_set &late) {
                note_on(failure, "Making the fathers of the built leaves failed as well: " +
                                     py::repr(late.value()).cast<std::string>());
            }
        }
        if (commit() && keep_rows()) return;
        note_on(failure, "The store did not take the rows of the built leaves: they are dropped.");
    }
    py::list fresh = leaf_chunk_ids(self, start.offset);
    restore_levels(self, start.sizes);
    self.attr("buffer_node") = start.prev_buffer;
    // The leaves that took the stored buffer's rows go below: their index
    // rows, written now, must not drop the buffer on the way (writing it
    // back may find no space on a full disk).
    if (store_rows && !start.prev_rows.is_none()) {
        py::object unmark = py::getattr(dm, "_continue_from_buffer", py::none());
        if (!unmark.is_none())
            noted_step(failure, "Keeping the stored buffer failed: ", [&] {
                unmark(py::arg("on") = false);
            });
    }
    // The store ends the writes of the build (written or dropped) before
    // anything is removed: a file still open for them is not to be changed
    // through another handle.
    if (continued) commit();
    if (store_rows) {
        auto noted = [&](const char *what, auto &&step) {
            try {
                step();
            } catch (py::error_already_set &late) {
                note_on(failure, std::string(what) + py::repr(late.value()).cast<std::string>());
            }
        };
        noted("Removing the rows of the leaves it built failed as well: ", [&] {
            if (fresh.size()) {
                try {
                    dm.attr("remove_nodes")(fresh);
                } catch (py::error_already_set &e) {
                    // A store that keeps no node tables (SQL) keys its rows
                    // by index value: its transaction of the build takes them back.
                    if (!e.matches(PyExc_NotImplementedError)) throw;
                }
            }
            // Every row the build added goes, also those of nodes that never
            // became leaves, so that a retry stores the retried values.
            if (!start.write_log.is_none()) dm.attr("_undo_write_log")(start.write_log);
        });
        if (buffer_written)
            noted("Restoring the buffered rows failed as well: ", [&] {
                if (!start.prev_rows.is_none()) {
                    if (holds_buffer_rows(dm, start.prev_rows)) return;
                    dm.attr("save_selected_samples_async")(start.prev_rows, py::none(),
                                                           mattr("BUFFER_NODE_ID"),
                                                           py::arg("is_buffer") = true);
                    return;
                }
                try {
                    dm.attr("clear_buffer")();
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_NotImplementedError))
                        throw;
                }
            });
    }
    commit();
    if (store_error) throw std::move(*store_error);
}

}  // namespace tessaryn::tree::build
