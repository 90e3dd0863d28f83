/*
 * Sets a Python exception through the C API and throws py::error_already_set, which picks up the
 * pending error, so each function here leaves only by throwing.
 */
#include "tessaryn/errors.hpp"

#include <cstdarg>

namespace tessaryn {

void raise(PyObject *exc, const std::string &msg) {
    PyErr_SetString(exc, msg.c_str());
    throw py::error_already_set();
}

void raise_none(PyObject *exc) {
    PyErr_SetNone(exc);
    throw py::error_already_set();
}

void raise_obj(PyObject *exc, const py::handle &arg) {
    PyErr_SetObject(exc, arg.ptr());
    throw py::error_already_set();
}

void raise_fmt(PyObject *exc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject *msg = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    // A null result means formatting itself failed; its error is already set and is the one
    // thrown.
    if (msg) {
        PyErr_SetObject(exc, msg);
        Py_DECREF(msg);
    }
    throw py::error_already_set();
}

}  // namespace tessaryn
