// What the source files of tessaryn.data.manager share.
//
// The module is one class, DataManagerBase, whose members come from several
// files: each file keeps its bodies in an anonymous namespace and registers
// them with a TESSARYN_MEMBERS(DataManagerBase) block right after them.
// manager.cpp holds the module's only init and assembles the classes.
//
//   manager_core.cpp     constructor, schema accessors and derived
//                        properties, default index field, working
//                        directory, DataManagerMem, module functions,
//                        data-parameter generation
//   manager_storage.cpp  public storage operations, the hooks behind them,
//                        persistence, close/commit and the finaliser
//   manager_convert.cpp  records <-> data frames, original rows, column
//                        stacking (C++ copies over NumPy buffers)
//   manager_sequence.cpp sequence column, node metadata and statistics
//   manager_split.cpp    splitting frames into groups
//   manager_files.cpp    reading files
//   manager_schema.cpp   dataset schema, input hooks, column checks,
//                        validation, feature detection
//   manager_encoding.cpp boolean features, encoding method and settings
//   manager_categorical.cpp  category codes, expand/compress, decoding
//   manager_init.cpp     first-data initialisation
//   manager_pipeline.cpp preprocessing pipelines for frames and arrays
//
// Everything the class reads about itself goes through attribute lookup on
// the instance (or on type(self) for class attributes), so that a subclass
// in Python or in another extension module is the one that answers.
#pragma once

#include "tessaryn/common.hpp"

namespace tessaryn::manager {

namespace py = pybind11;

// self.schema
inline py::object schema_of(const py::handle &self) { return self.attr("schema"); }

// [c.name for c in columns]
inline py::list column_names(const py::handle &columns) {
    py::list out;
    for (py::handle c : columns) out.append(c.attr("name"));
    return out;
}

// A hashed view of `items` for repeated membership tests when every item
// can be hashed; otherwise the items as a list (same answers, slower).
inline py::object membership(const py::handle &items) {
    py::list as_list(py::reinterpret_borrow<py::object>(items));
    PyObject *s = PySet_New(as_list.ptr());
    if (s) return py::reinterpret_steal<py::object>(s);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return as_list;
}

}  // namespace tessaryn::manager
