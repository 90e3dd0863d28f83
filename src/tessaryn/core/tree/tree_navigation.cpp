// Moving between node addresses: the father and the children of a node, the
// address of a node id, whether anything awaits re-sampling, the lowest
// levels a maintenance run re-samples, and the nodes of a level.
//
// Levels count from the leaves (level 0 the leaves) unless `root_zero` is
// set, then from the head (level 0 the head level).  The buffer node stands
// in no level; its address is (-1, 0).
#include "tree_reading.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::item;
using tessaryn::tree::length;

namespace {

py::object slice(const py::handle &start, const py::handle &stop) {
    return owned(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

// ------------------------------------------------------------ dirty state

bool is_dirty(py::object self) {
    py::object levels = self.attr("tree");
    if (!levels.is_none()) {
        for (py::handle level : levels)
            for (py::handle node : level)
                // A slot reserved for a node still being built holds None.
                if (!node.is_none() && truthy(node.attr("dirty"))) return true;
    }
    // A tree that has not been built in this object's life (restored from
    // tree data) has no chunk layer, and so no buffered rows.
    py::object layer = self.attr("plimset");
    if (layer.is_none() || !truthy(layer.attr("has_buffer")())) return false;
    py::object buffer = self.attr("buffer_node");
    return !buffer.is_none() && truthy(buffer.attr("dirty"));
}

// ------------------------------------------------------------ father and children

py::object get_parent(py::object self, py::object level_idx, py::object node_idx,
                      py::object as_idx) {
    py::object levels = self.attr("tree");
    py::object p_level = owned(PyNumber_Add(level_idx.ptr(), py::int_(1).ptr()));
    if (rich_compare(p_level, py::int_(length(levels)), Py_GE)) return py::none();
    py::object fs_idx = owned(PyNumber_FloorDivide(node_idx.ptr(), self.attr("leaf_factor").ptr()));
    py::object father_level = item(levels, p_level);
    // The father of an incomplete group has not been made.
    if (rich_compare(fs_idx, py::int_(length(father_level)), Py_GE)) return py::none();
    if (truthy(as_idx)) return py::make_tuple(p_level, fs_idx);
    return item(father_level, fs_idx);
}

py::object get_children(py::object self, py::object level, py::object node_idx,
                        py::object root_zero, py::object as_idx) {
    const bool from_head = truthy(root_zero);
    py::object levels = from_head ? tree::head_first_levels(self) : self.attr("tree");
    const std::size_t n = length(levels);
    py::object children_level;
    if (from_head) {
        if (rich_compare(level, py::int_(static_cast<Py_ssize_t>(n) - 1), Py_EQ)) return py::list();
        children_level = owned(PyNumber_Add(level.ptr(), py::int_(1).ptr()));
    } else {
        if (rich_compare(level, py::int_(0), Py_EQ)) return py::list();
        children_level = owned(PyNumber_Subtract(level.ptr(), py::int_(1).ptr()));
    }
    if (rich_compare(children_level, py::int_(0), Py_LT)) raise(PyExc_IndexError, "Negative index");
    py::object leaf_factor = self.attr("leaf_factor");
    py::object first = owned(PyNumber_Multiply(node_idx.ptr(), leaf_factor.ptr()));
    py::object end = owned(PyNumber_Add(first.ptr(), leaf_factor.ptr()));
    if (truthy(as_idx)) {
        // Every position of the group, whether a node stands there or not.
        py::list out;
        for (py::handle i : py::module_::import("builtins").attr("range")(first, end))
            out.append(py::make_tuple(children_level, i));
        return out;
    }
    return item(item(levels, children_level), slice(first, end));
}

// ------------------------------------------------------------ node ids

// Finding a node by its id is a lookup: an index from id to address is kept
// beside each tree (never on it, so the tree's attributes, copies and
// pickles are untouched) and dropped with the tree.  Every hit is checked
// against the levels as they are now; a miss or a stale hit rebuilds the
// index once, so changes to the levels are always seen.
//
// An index entry is (level, position) of the first node bearing the id when
// the levels are scanned from the leaves, then the same when they are
// scanned from the head; both in stored level numbers.
py::dict &locators() {
    py::object &held = kept("tree.node_locators");
    if (!held) held = py::dict();
    return reinterpret_cast<py::dict &>(held);
}

py::dict build_locator(const py::handle &levels) {
    py::dict index;
    Py_ssize_t level_no = 0;
    for (py::handle level_obj : levels) {
        // A snapshot, in case reading an id runs code that changes the level.
        py::tuple level =
            py::reinterpret_borrow<py::tuple>(owned(PySequence_Tuple(level_obj.ptr())));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(level.ptr()); ++i) {
            py::handle node(PyTuple_GET_ITEM(level.ptr(), i));
            if (node.is_none()) continue;
            py::object id = node.attr("node_id");
            PyObject *seen = PyDict_GetItemWithError(index.ptr(), id.ptr());
            if (!seen) {
                if (PyErr_Occurred()) {
                    // An id that cannot be hashed is found by a scan.
                    PyErr_Clear();
                    continue;
                }
                index[id] = py::make_tuple(level_no, i, level_no, i);
            } else {
                py::tuple t = py::reinterpret_borrow<py::tuple>(seen);
                // Seen from the head, the higher level comes first.
                if (t[2].cast<Py_ssize_t>() < level_no)
                    index[id] = py::make_tuple(t[0], t[1], level_no, i);
            }
        }
        ++level_no;
    }
    return index;
}

// The node at stored address (level, index) when it is there and bears `id`.
bool bears(const py::handle &levels, Py_ssize_t level, Py_ssize_t index, const py::handle &id) {
    if (level < 0 || index < 0 || static_cast<std::size_t>(level) >= length(levels)) return false;
    py::object lv = item(levels, py::int_(level));
    if (static_cast<std::size_t>(index) >= length(lv)) return false;
    py::object node = item(lv, py::int_(index));
    return !node.is_none() && identical_or_equal(node.attr("node_id"), id);
}

// The entry of `self` in the index table, made when missing; null when the
// tree cannot be referenced weakly (the caller then scans).
py::list locator_entry(const py::handle &self) {
    py::dict &table = locators();
    py::object key = owned(PyLong_FromVoidPtr(self.ptr()));
    PyObject *found = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (found) return py::reinterpret_borrow<py::list>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::cpp_function forget([key](py::handle) {
        py::dict &t = locators();
        if (PyDict_DelItem(t.ptr(), key.ptr()) < 0) PyErr_Clear();
    });
    PyObject *ref = PyWeakref_NewRef(self.ptr(), forget.ptr());
    if (!ref) {
        PyErr_Clear();
        return py::list();
    }
    py::list entry;
    entry.append(py::reinterpret_steal<py::object>(ref));
    entry.append(py::none());
    table[key] = entry;
    return entry;
}

// Stored (level, index) of the node bearing `id`, first from the leaves or
// from the head; false when no node bears it.
bool locate(const py::handle &self, const py::handle &levels, const py::handle &id, bool from_head,
            Py_ssize_t &level, Py_ssize_t &index) {
    py::list entry = locator_entry(self);
    bool hashable = PyObject_Hash(id.ptr()) != -1;
    if (!hashable) PyErr_Clear();
    if (entry.size() == 2 && hashable) {
        bool fresh = false;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (entry[1].is_none() || (attempt == 1 && !fresh)) {
                entry[1] = build_locator(levels);
                fresh = true;
            } else if (attempt == 1) {
                break;  // just built: a miss is final
            }
            PyObject *hit = PyDict_GetItemWithError(entry[1].ptr(), id.ptr());
            if (!hit) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            py::tuple t = py::reinterpret_borrow<py::tuple>(hit);
            level = t[from_head ? 2 : 0].cast<Py_ssize_t>();
            index = t[from_head ? 3 : 1].cast<Py_ssize_t>();
            if (bears(levels, level, index, id)) return true;
        }
        return false;
    }
    // No index for this tree or this id: scan in the order asked for.
    const Py_ssize_t n = static_cast<Py_ssize_t>(length(levels));
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_ssize_t l = from_head ? n - 1 - k : k;
        py::tuple lv = py::reinterpret_borrow<py::tuple>(
            owned(PySequence_Tuple(item(levels, py::int_(l)).ptr())));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(lv.ptr()); ++i) {
            py::handle node(PyTuple_GET_ITEM(lv.ptr(), i));
            if (!node.is_none() && identical_or_equal(node.attr("node_id"), id)) {
                level = l;
                index = i;
                return true;
            }
        }
    }
    return false;
}

py::object where_is_node(py::object self, py::object node_id, py::object root_zero) {
    const bool from_head = truthy(root_zero);
    py::object levels = self.attr("tree");
    if (levels.is_none()) levels = py::list();
    if (rich_compare(node_id, mattr("BUFFER_NODE_ID"), Py_EQ)) return py::make_tuple(-1, 0);
    Py_ssize_t level = 0, index = 0;
    if (!locate(self, levels, node_id, from_head, level, index))
        raise_fmt(PyExc_ValueError, "No node with id %R in the tree", node_id.ptr());
    if (from_head) level = static_cast<Py_ssize_t>(length(levels)) - 1 - level;
    return py::make_tuple(level, index);
}

// ------------------------------------------------------------ update levels

py::object actual_levels_for_update(py::object self, py::object force_sensitivity_recalc,
                                    py::object force_resample_all) {
    py::object levels = self.attr("tree");
    const std::size_t n = levels.is_none() ? 0 : length(levels);
    py::int_ level_count(n > 0 ? static_cast<Py_ssize_t>(n)
                               : (self.attr("buffer_node").is_none() ? 0 : 1));
    py::int_ minus_one(-1);
    auto below = [&](const py::object &force) {
        // level_count - force - 1
        py::object d = owned(PyNumber_Subtract(level_count.ptr(), force.ptr()));
        return owned(PyNumber_Subtract(d.ptr(), py::int_(1).ptr()));
    };

    py::object replacement;
    if (truthy(self.attr("is_empty")()) || rich_compare(force_sensitivity_recalc, minus_one, Py_EQ))
        replacement = py::int_(0);
    else if (force_sensitivity_recalc.is_none())
        replacement = py::int_(truthy(self.attr("save_all")) ? 0 : 1);
    else
        replacement = below(force_sensitivity_recalc);

    py::object full;
    if (rich_compare(force_resample_all, minus_one, Py_EQ))
        full = py::int_(truthy(self.attr("save_all")) ? 0 : 1);
    else if (force_resample_all.is_none())
        full = owned(
            PyNumber_Power(py::int_(2).ptr(), py::int_(100).ptr(), Py_None));  // no tree reaches it
    else
        full = below(force_resample_all);

    py::int_ zero(0);
    if (rich_compare(replacement, zero, Py_LT) || rich_compare(full, zero, Py_LT))
        raise(PyExc_RuntimeError, "No resampling below leaf level");
    return py::make_tuple(replacement, full);
}

// ------------------------------------------------------------ level queries

py::object non_empty_nodes_indexes(py::object, py::object nodes) {
    py::list positions;
    Py_ssize_t i = 0;
    for (py::handle node : nodes) {
        if (!truthy(node.attr("is_empty")())) positions.append(i);
        ++i;
    }
    py::object np = mattr("np");
    return np.attr("array")(positions, py::arg("dtype") = np.attr("intp"));
}

py::object get_level_nodes(py::object self, py::object level, py::object include_orphans_heads,
                           py::object exclude_empty, py::object return_buffer) {
    py::object levels = tree::head_first_levels(self);
    py::list levels_out, indexes_out, nodes_out;
    if (truthy(include_orphans_heads)) {
        py::list walked = unpack(self.attr("_traverse_tree")(), 2);
        py::object heads = walked[1];
        self.attr("_traverse_orphans")(py::arg("heads") = heads);
        for (py::handle key : heads) {
            py::list address = unpack(key, 2);
            // Only heads that stand below the requested level.
            if (!rich_compare(address[0], level, Py_GT)) continue;
            levels_out.append(address[0]);
            indexes_out.append(address[1]);
            nodes_out.append(item(item(levels, address[0]), address[1]));
        }
    }
    const std::size_t n = length(levels);
    if (rich_compare(level, py::int_(n), Py_GE))
        raise(
            PyExc_ValueError,
            "The provided level value is too big. Please select for the `level` parameter a value "
            "value between 0 and " +
                std::to_string(static_cast<long long>(n) - 1) + ".");
    Py_ssize_t i = 0;
    for (py::handle node : item(levels, level)) {
        levels_out.append(level);
        indexes_out.append(i++);
        nodes_out.append(node);
    }
    if (truthy(exclude_empty)) {
        py::object keep = self.attr("_non_empty_nodes_indexes")(nodes_out);
        py::list l2, i2, n2;
        for (py::handle pos : keep) {
            l2.append(item(levels_out, pos));
            i2.append(item(indexes_out, pos));
            n2.append(item(nodes_out, pos));
        }
        levels_out = l2;
        indexes_out = i2;
        nodes_out = n2;
    }
    if (truthy(return_buffer))
        return py::make_tuple(levels_out, indexes_out, nodes_out, self.attr("buffer_node"));
    return py::make_tuple(levels_out, indexes_out, nodes_out);
}

py::object all_nodes_at_generalised_level(py::object self, py::object level) {
    py::list r =
        unpack(self.attr("_get_level_nodes")(level, py::arg("include_orphans_heads") = true,
                                             py::arg("return_buffer") = true),
               4);
    return py::make_tuple(r[2], r[0], r[1], r[3]);
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("is_dirty(self)",
             "True when a node awaits re-sampling: a node of the levels, or the buffer node\n"
             "while the chunk layer holds buffered rows.",
             is_dirty);
    c.method("_get_parent(self, level_idx, node_idx, as_idx=False)",
             "The father of node `node_idx` of level `level_idx` (counted from the leaves), or\n"
             "its address with `as_idx`; None at the head level or beside an incomplete group.",
             get_parent);
    c.method("get_children(self, level, node_idx, root_zero=False, as_idx=False)",
             "The children of a node.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "level : int\n"
             "    The node's level, counted from the leaves (from the head with\n"
             "    `root_zero`).\n"
             "node_idx : int\n"
             "    The node's position in its level.\n"
             "root_zero : bool, default False\n"
             "    Count levels from the head.\n"
             "as_idx : bool, default False\n"
             "    Give the (level, index) addresses of all `leaf_factor` child positions\n"
             "    instead of the nodes.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "list\n"
             "    The children, or their addresses.",
             get_children);
    c.method("_where_is_node(self, node_id, root_zero=False)",
             "The (level, index) of the node bearing `node_id`; (-1, 0) for the buffer node.\n"
             "ValueError when no node bears it.",
             where_is_node);
    c.method("_get_actual_levels_for_update(self, force_sensitivity_recalc, force_resample_all)",
             "The lowest levels (counted from the leaves) whose nodes get new sensitivities and\n"
             "are re-sampled in full, from the two force levels (counted from the head).",
             actual_levels_for_update);
    c.method("get_all_nodes_at_some_generalised_level(self, level)",
             "The orphan heads below a level, then the nodes of that level; empty\n"
             "nodes left out.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "level : int\n"
             "    The level, counted from the head (0 the head level).\n"
             "\n"
             "Returns\n"
             "-------\n"
             "tuple\n"
             "    (nodes, levels, indexes, buffer_node).",
             all_nodes_at_generalised_level);
    c.method(
        "_get_level_nodes(self, level, include_orphans_heads, exclude_empty=True, "
        "return_buffer=False)",
        "(levels, indexes, nodes) of a level counted from the head, optionally after the\n"
        "orphan heads below it, and with the buffer node when asked.",
        get_level_nodes);
    c.method("_non_empty_nodes_indexes(self, nodes: list)",
             "Positions of the nodes of `nodes` that hold samples, as an integer array.",
             non_empty_nodes_indexes);
}

}  // namespace
