// What the source files of tessaryn.services._vostrel share.
//
// Adding members: CoresetServiceBase is one class whose members come from
// several files.  Put a concern in its own file named _vostrel_<concern>.cpp
// next to this one (the CMake glob picks it up; delete your build folder or
// touch CMakeLists.txt once so cmake sees the new file).  Keep the bodies in
// an anonymous namespace and register them, right after them, in a
// TESSARYN_MEMBERS(CoresetServiceBase) { c.method(...); c.class_method(...);
// c.static_method(...); } block, declaring each member by its parameter list
// as Python writes it.  The class's member order is the table in
// _vostrel.cpp: your members are already listed there, marked `true` (still
// to come); remove the mark when you register the member (the import
// refuses a member that is both marked and registered, and one that is
// registered but not listed).  Names from other modules are module attributes
// (mattr("name")), imported once in _vostrel.cpp; hooks and class
// attributes are read through the instance or type(self) at call time.  A
// loader makes the new service's cache directory with
// self/cls._make_cache_dir(...) and passes it as `cache_dir`: the service
// then owns it and removes it at clean-up (a directory made any other way is
// never removed).
// Anything two of the files need goes into this header.
//
//   _vostrel.cpp        the module's only init: imports, type variables, the
//                       three message constants, the member table and the
//                       assembly of CoresetServiceBase
//   _vostrel_core.cpp   properties, constructor, default data-manager choice,
//                       save name, cache directory, clean-up and finaliser,
//                       the two abstract hooks
#pragma once

#include "tessaryn/common.hpp"

#include <string>

namespace tessaryn::vostrel {

namespace py = pybind11;

// type(self)
inline py::object type_of(const py::handle &self) {
    return py::reinterpret_borrow<py::object>((PyObject *)Py_TYPE(self.ptr()));
}

// A new TessarynConfiguration()'s get_param_str(key): read anew every time.
inline py::object config_value(const char *key) {
    return mattr("TessarynConfiguration")().attr("get_param_str")(key);
}

}  // namespace tessaryn::vostrel
