// What the reading side of CoresetTree shares: navigation, the walk, the
// text forms and the checks of sequence order.
//   tree_navigation.cpp   parents, children, node ids, update levels, level queries
//   tree_walk.cpp         the walk from the heads and the heads dictionary
//   tree_text.cpp         text forms of ids, counts, nodes and the whole tree
//   tree_sequential.cpp   sequence order of sibling nodes and of the heads
#pragma once

#include "tree_internal.hpp"

namespace tessaryn::tree {

// The levels of `self.tree`, head level first, as a new list (`tree[::-1]`);
// an unset tree (None) has no level.
inline py::object head_first_levels(const py::handle &self) {
    py::object levels = self.attr("tree");
    if (levels.is_none()) return py::list();
    py::object rev =
        py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, py::int_(-1).ptr()));
    if (!rev) throw py::error_already_set();
    return levels[rev];
}

// obj[key] with the interpreter's own errors.
inline py::object item(const py::handle &obj, const py::handle &key) {
    PyObject *r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Shared text forms (tree_text.cpp), for the walk's inner road.
py::object node_id_text(const py::handle &is_head, const py::handle &level,
                        const py::handle &node_idx);
py::object print_line_text(const py::handle &self, const py::handle &is_head,
                           const py::handle &level, const py::handle &node,
                           const py::handle &node_id_str);

}  // namespace tessaryn::tree
