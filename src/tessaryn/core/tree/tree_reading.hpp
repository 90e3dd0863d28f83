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

// True while `self` reaches member `name` as CoresetTree itself defines it:
// no subclass and no instance attribute replaces it.  Lets a member take an
// inner road to its own code while an override is always honoured.
inline bool own_member(const py::handle &self, const char *name) {
    py::object cls = built_class("CoresetTree");
    PyObject *mine =
        PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, name);
    if (!mine) return false;
    py::object func = py::reinterpret_borrow<py::object>(mine).attr("__func__");
    py::object got = self.attr(name);
    if (PyMethod_Check(got.ptr()))
        return PyMethod_GET_FUNCTION(got.ptr()) == func.ptr() &&
               PyMethod_GET_SELF(got.ptr()) == self.ptr();
    return got.ptr() == func.ptr();
}

// Shared text forms (tree_text.cpp), for the walk's inner road.
py::object node_id_text(const py::handle &is_head, const py::handle &level,
                        const py::handle &node_idx);
py::object print_line_text(const py::handle &self, const py::handle &is_head,
                           const py::handle &level, const py::handle &node,
                           const py::handle &node_id_str);

}  // namespace tessaryn::tree
