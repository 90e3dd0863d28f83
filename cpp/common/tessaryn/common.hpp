// Binding helpers shared by every tessaryn extension module.
//
//  - raising standard Python errors with a given text (or none at all);
//  - the exact-type argument check with its standard message;
//  - building real Python classes whose methods are C++ functions carrying
//    CPython text signatures (so inspect.signature, get_params, repr work);
//  - a `with`-block helper that honours __exit__'s result;
//  - a lazy iterator driven by a C++ callable;
//  - call-time lookup of module attributes (late binding);
//  - dtype dispatch for numeric kernels.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaryn {
namespace py = pybind11;

// ---------------------------------------------------------------- errors

// Raise `exc` (e.g. PyExc_ValueError) with `msg`.
[[noreturn]] void raise(PyObject *exc, const std::string &msg);
// Raise `exc` with no arguments at all (`ValueError()`).
[[noreturn]] void raise_none(PyObject *exc);
// Raise `exc` with an arbitrary Python object as its single argument.
[[noreturn]] void raise_obj(PyObject *exc, const py::handle &arg);

// --------------------------------------------------- exact argument types

// Refuse `value` unless its type is exactly `expected` (subclasses refused),
// with "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
// None passes only when `none_ok`.
void check_exact(const py::handle &value, PyTypeObject *expected, const char *argname,
                 bool none_ok = false);

inline void check_int(const py::handle &v, const char *n, bool none_ok = false) {
    check_exact(v, &PyLong_Type, n, none_ok);
}
inline void check_float(const py::handle &v, const char *n, bool none_ok = false) {
    check_exact(v, &PyFloat_Type, n, none_ok);
}
inline void check_str(const py::handle &v, const char *n, bool none_ok = false) {
    check_exact(v, &PyUnicode_Type, n, none_ok);
}
inline void check_list(const py::handle &v, const char *n, bool none_ok = false) {
    check_exact(v, &PyList_Type, n, none_ok);
}
inline void check_dict(const py::handle &v, const char *n, bool none_ok = false) {
    check_exact(v, &PyDict_Type, n, none_ok);
}
inline void check_tuple(const py::handle &v, const char *n, bool none_ok = false) {
    check_exact(v, &PyTuple_Type, n, none_ok);
}

// Python truth (PyObject_IsTrue), raising on error.
bool truthy(const py::handle &o);

// Python's rich comparison `a <op> b` (Py_EQ, Py_NE, ...), truth-tested.
bool compare(const py::handle &a, const py::handle &b, int op);

// "module.name()" of a callable, as the interpreter prints it in call errors.
std::string callable_name(const py::handle &f);

// Merge `mapping` into the keyword arguments `kw` of a call of `f` the way
// `f(..., **mapping)` does, with the interpreter's errors: a non-mapping,
// non-string keys, and keys already present.
void merge_star_star(const py::handle &f, py::dict &kw, const py::handle &mapping);

// ------------------------------------------------------- argument binding

// One parameter of a function bound by `bind_args`.
struct Param {
    const char *name;
    py::object dflt;  // null: required
};

// Bind `args` / `kwargs` the way a Python function binds them, with the
// interpreter's messages for a wrong call (pybind11's generic "incompatible
// function arguments" text would print whole data matrices).  The first
// `n_pos` parameters may be given by position, the rest only by keyword.
// Keywords that name no parameter go to `rest` when it is given (**kwargs),
// else they are refused.  `n_self` (1 for a method) counts in the messages
// as the interpreter counts it.  `qualname` names the function in messages.
std::vector<py::object> bind_args(const std::string &qualname, const std::vector<Param> &params,
                                  std::size_t n_pos, const py::args &args,
                                  const py::kwargs &kwargs, py::dict *rest = nullptr,
                                  std::size_t n_self = 0);

// `a, b, ... = o` with exactly `want` items and the interpreter's errors
// ("cannot unpack non-iterable ...", "not enough values to unpack ...",
// "too many values to unpack ..."); reads at most want + 1 items.
py::list unpack(const py::handle &o, std::size_t want);

// ------------------------------------------------------- late binding

// `module.name`, looked up now (so tests can monkeypatch module attributes).
py::object late(const char *module, const char *name);

// ------------------------------------------------------- class building

// type(name, bases, ns) with __module__/__qualname__ set from `m`.
py::object make_class(const py::module_ &m, const char *name, const py::tuple &bases,
                      py::dict ns);

namespace detail {
inline void sig_part(std::string &out, const py::arg_v &a) {
    out += ", ";
    out += a.name;
    out += "=";
    out += py::repr(a.value).cast<std::string>();
}
inline void sig_part(std::string &out, const py::arg &a) {
    out += ", ";
    out += a.name;
}
inline void sig_part(std::string &out, const py::kw_only &) { out += ", *"; }
inline void sig_part(std::string &out, const py::pos_only &) { out += ", /"; }
template <typename T> inline void sig_part(std::string &, const T &) {}
}  // namespace detail

// The CPython text signature "fname(self, a, b=1, *, c=None)\n--\n\n" + doc,
// built from the same py::arg / py::arg_v list the function is bound with.
template <typename... Extra>
std::string text_signature(const char *fname, bool is_method, const char *doc,
                           const Extra &...extra) {
    std::string s = fname;
    s += "(";
    if (is_method) s += "self";
    std::string rest;
    (detail::sig_part(rest, extra), ...);
    if (!is_method && rest.size() >= 2) rest = rest.substr(2);
    s += rest;
    s += ")\n--\n\n";
    if (doc) s += doc;
    return s;
}

// A method for a class namespace: a C++ function named `fname`, bound as a
// method (first C++ parameter receives self), with a text signature.
// For __init__ pass the class name as `fname` and store it under "__init__".
template <typename Func, typename... Extra>
py::cpp_function method(const py::module_ &m, const char *fname, Func &&f, const char *doc,
                        const Extra &...extra) {
    py::options opts;
    opts.disable_function_signatures();
    std::string d = text_signature(fname, true, doc, extra...);
    return py::cpp_function(std::forward<Func>(f), py::name(fname), py::is_method(m),
                            py::doc(d.c_str()), extra...);
}

// A module-level function with a text signature, added to `m` as `fname`.
template <typename Func, typename... Extra>
void def(py::module_ &m, const char *fname, Func &&f, const char *doc, const Extra &...extra) {
    py::options opts;
    opts.disable_function_signatures();
    std::string d = text_signature(fname, false, doc, extra...);
    m.def(fname, std::forward<Func>(f), py::doc(d.c_str()), extra...);
}

// ------------------------------------------------------- `with` blocks

// Run `body` inside `with cm:`.  __exit__ gets the exception details when
// `body` raises a Python error; a true result from __exit__ swallows it.
void with_block(const py::object &cm, const std::function<void()> &body);

// ------------------------------------------------------- lazy iterators

// A Python iterator that calls `next_fn` once per `next()`.  `next_fn`
// returns a null object to end the sequence.  Nothing runs before the first
// pull; once an error escapes, later pulls end the sequence.
py::object make_lazy_iterator(std::function<py::object()> next_fn);

// ------------------------------------------------------- dtype dispatch

// Call f(T{}) with T the C++ type of `dt` among the numeric types named by
// the flags; otherwise raise TypeError mentioning `what`.
enum DTypeSet : unsigned {
    DT_BOOL = 1u,
    DT_SINT = 2u,
    DT_UINT = 4u,
    DT_FLOAT = 8u,
    DT_INT = DT_SINT | DT_UINT,
    DT_NUMERIC = DT_INT | DT_FLOAT,
    DT_ALL = DT_NUMERIC | DT_BOOL,
};

template <typename F>
auto dispatch_dtype(const py::dtype &dt, unsigned allowed, F &&f, const char *what = "array")
    -> decltype(f(double{})) {
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if ((allowed & DT_FLOAT) && kind == 'f') {
        if (size == 8) return f(double{});
        if (size == 4) return f(float{});
    }
    if ((allowed & DT_SINT) && kind == 'i') {
        switch (size) {
            case 8: return f(std::int64_t{});
            case 4: return f(std::int32_t{});
            case 2: return f(std::int16_t{});
            case 1: return f(std::int8_t{});
        }
    }
    if ((allowed & DT_UINT) && kind == 'u') {
        switch (size) {
            case 8: return f(std::uint64_t{});
            case 4: return f(std::uint32_t{});
            case 2: return f(std::uint16_t{});
            case 1: return f(std::uint8_t{});
        }
    }
    if ((allowed & DT_BOOL) && kind == 'b') return f(bool{});
    raise(PyExc_TypeError, std::string("unsupported dtype for ") + what + ": " +
                               py::str(dt).cast<std::string>());
}

// A C-contiguous array of T viewing (or converting) `o`.
template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> as_carray(const py::handle &o) {
    return py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(o);
}

}  // namespace tessaryn
