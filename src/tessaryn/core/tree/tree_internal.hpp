// What the source files of tessaryn.core.tree.tree share.
//
// The module is one extension module over several files: tree.cpp holds
// its only init (imports, constants, the assembly of TreeOptimizedFor,
// Node and CoresetTree); every other file keeps its bodies in an anonymous
// namespace and registers its members next to them (TESSARYN_MEMBERS).
//   tree_node.cpp         Node and TreeOptimizedFor
//   tree_construct.cpp    CoresetTree.__init__
//   tree_params.cpp       settings, properties and the parameter dictionary
//   tree_addressing.cpp   node addressing and represented counts
//   tree_sizing.cpp       coreset size rule and index mapping
#pragma once

#include "tessaryn/common.hpp"

#include <cstddef>

namespace tessaryn::tree {

namespace py = pybind11;

// A new random identifier: 32 lower-case hexadecimal digits of a UUID4.
inline py::object new_hex_id() { return mattr("uuid4")().attr("hex"); }

// len(o), raising as len() does.
inline std::size_t length(const py::handle &o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

// o == "text", truth-tested.
inline bool equals_text(const py::handle &o, const char *text) {
    return rich_compare(o, py::str(text), Py_EQ);
}

}  // namespace tessaryn::tree

namespace tessaryn::tree {

// A new dictionary with the items of dictionary `d` (py::dict(d) would
// share `d` itself).
inline py::dict dict_copy(const py::handle &d) {
    PyObject *r = PyDict_Copy(d.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(r);
}

}  // namespace tessaryn::tree
