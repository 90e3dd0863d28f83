// Raising Python's standard errors from C++.
//
// Every helper sets the Python error and throws py::error_already_set, so a
// C++ caller unwinds to the binding layer, which hands the error to Python.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <string>

namespace tessaryn {
namespace py = pybind11;

// Raise `exc` (e.g. PyExc_ValueError) with `msg`.
[[noreturn]] void raise(PyObject *exc, const std::string &msg);
// Raise `exc` with no arguments at all (`ValueError()`).
[[noreturn]] void raise_none(PyObject *exc);
// Raise `exc` with an arbitrary Python object as its single argument.
[[noreturn]] void raise_obj(PyObject *exc, const py::handle &arg);
// Raise `exc` with a PyUnicode_FromFormat message (%U, %R, %S take Python
// objects, so names that are not valid UTF-8 are carried through unchanged).
[[noreturn]] void raise_fmt(PyObject *exc, const char *fmt, ...);
// Throw the Python error that is already set (after a failed C API call).
[[noreturn]] inline void rethrow() { throw py::error_already_set(); }
// The new reference a C API call returned, or the error it set raised.
inline py::object owned(PyObject *r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace tessaryn
