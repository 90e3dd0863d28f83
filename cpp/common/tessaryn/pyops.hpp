// Python operations with the interpreter's own semantics and messages.
#pragma once

#include "tessaryn/errors.hpp"

#include <cstddef>
#include <string>

namespace tessaryn {

// Python truth (PyObject_IsTrue), raising on error.
bool truthy(const py::handle &o);

// `item in container` (PySequence_Contains), raising on error.
bool contains(const py::handle &container, const py::handle &item);
// `"item" in container`, for a text item.
bool contains(const py::handle &container, const char *item);

// type(o)
py::object type_of(const py::handle &o);

// str(o), with the errors of the object's own __str__.
py::str text(const py::handle &o);
// str(o) as UTF-8 bytes, for messages built in C++.
std::string utf8(const py::handle &o);
// a + b of two texts (PyUnicode_Concat): a TypeError unless both are str.
py::str concat(const py::handle &a, const py::handle &b);
py::str concat(const py::handle &a, const char *b);

// The interpreter's builtin `name` (builtins.<name>).
py::object builtin(const char *name);

// A binary number operation such as PyNumber_Add or PyNumber_FloorDivide,
// with the interpreter's semantics and errors.
py::object number_op(binaryfunc op, const py::handle &a, const py::handle &b);

// `a <op> b` (Py_EQ, Py_NE, Py_LT, ...), truth-tested; no identity shortcut,
// so a NaN never equals itself here.
bool rich_compare(const py::handle &a, const py::handle &b, int op);

// `a is b or a == b`: the equality that `in`, `list.index` and `dict` keys
// use, so a NaN object equals itself here.
bool identical_or_equal(const py::handle &a, const py::handle &b);

// next(it), or a null object at the end of the sequence.
py::object next_or_null(const py::handle &it);

// "module.name()" of a callable, as the interpreter prints it in call errors.
std::string callable_name(const py::handle &f);

// Merge `mapping` into the keyword arguments `kw` of a call of `f` the way
// `f(..., **mapping)` does, with the interpreter's errors: a non-mapping,
// non-string keys, and keys already present.
void merge_star_star(const py::handle &f, py::dict &kw, const py::handle &mapping);

// list(o): always a new list.  (py::list(o) of a list is that very list.)
py::list fresh_list(const py::handle &o);

// `a, b, ... = o` with exactly `want` items and the interpreter's errors
// ("cannot unpack non-iterable ...", "not enough values to unpack ...",
// "too many values to unpack ..."); reads at most want + 1 items.
py::list unpack(const py::handle &o, std::size_t want);

}  // namespace tessaryn

namespace tessaryn {

// One level of a nested conversion written in C++: counted against the
// interpreter's recursion limit, and refused with RecursionError when the
// thread's C stack runs low (a C++ level costs far more stack than a Python
// frame, so a small thread stack would otherwise overflow before the limit
// is reached).  `where` is the interpreter's suffix, e.g. " in to_dict".
class RecursionGuard {
  public:
    explicit RecursionGuard(const char *where);
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace tessaryn
