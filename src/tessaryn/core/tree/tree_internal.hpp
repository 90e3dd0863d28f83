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
//
// tree.cpp keeps the full member table of CoresetTree in declaration order.
// A file that adds members only registers them: build_in_table_order puts
// every registered member in its table place.  The member blocks of a class
// built that way run twice at import (see there), so they only register.
#pragma once

#include "tessaryn/common.hpp"

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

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

// One row of a member table: the member's name, and whether a later part of
// the module is still to register it.
struct TableMember {
    const char *name;
    bool to_come = false;
};

// Build class `name` with its members in the order of `table`.  A member
// that is not to come must be registered, one that is to come may be; a
// registered member that the table does not list refuses the import (the
// builder's own order check, with the table cut down to what is
// registered).  The member blocks run once on a throwaway class first, to
// learn what they register.
inline py::object build_in_table_order(ModuleBuilder &m, const char *name,
                                       const std::vector<TableMember> &table) {
    py::object probe = m.cls(name).build();
    static const char *const not_members[] = {"__module__", "__qualname__", "__doc__", "__dict__",
                                              "__weakref__"};
    std::unordered_set<std::string> registered;
    for (py::handle key : probe.attr("__dict__")) {
        std::string k = key.cast<std::string>();
        bool member = true;
        for (const char *n : not_members) member = member && k != n;
        if (member) registered.insert(std::move(k));
    }
    std::vector<std::string> order;
    for (const TableMember &t : table)
        if (!t.to_come || registered.count(t.name)) order.emplace_back(t.name);
    return m.cls(name).order(std::move(order)).build();
}

// A new dictionary with the items of dictionary `d` (py::dict(d) would
// share `d` itself).
inline py::dict dict_copy(const py::handle &d) {
    PyObject *r = PyDict_Copy(d.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(r);
}

}  // namespace tessaryn::tree
