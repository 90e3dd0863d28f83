/*
 * Wraps Python operations for C++ callers: an error return from the C API, -1 or null, becomes a
 * thrown py::error_already_set, and new references are put into owning py:: objects. Several
 * helpers word their errors as the interpreter does. RecursionGuard, at the end, limits nested
 * conversions both by the interpreter's depth count and by the stack this thread really has left.
 */
#include "tessaryn/pyops.hpp"

namespace tessaryn {

bool contains(const py::handle &container, const py::handle &item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(const py::handle &container, const char *item) {
    return contains(container, py::str(item));
}

py::object type_of(const py::handle &o) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())));
}

py::str text(const py::handle &o) {
    return py::reinterpret_steal<py::str>(owned(PyObject_Str(o.ptr())).release());
}

std::string utf8(const py::handle &o) { return text(o).cast<std::string>(); }

py::str concat(const py::handle &a, const py::handle &b) {
    return py::reinterpret_steal<py::str>(owned(PyUnicode_Concat(a.ptr(), b.ptr())).release());
}

py::str concat(const py::handle &a, const char *b) { return concat(a, py::str(b)); }

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

py::object number_op(binaryfunc op, const py::handle &a, const py::handle &b) {
    return owned(op(a.ptr(), b.ptr()));
}

bool truthy(const py::handle &o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The result may be any object and is then tested for truth, so comparing numpy arrays with
// several elements raises here.
bool rich_compare(const py::handle &a, const py::handle &b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

// An object counts as equal to itself without its __eq__ being called, so a NaN matches the same
// NaN object.
bool identical_or_equal(const py::handle &a, const py::handle &b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Returns a null object at exhaustion, which differs from an item that is None. The check comes
// first because PyIter_Next calls the type's next slot directly.
py::object next_or_null(const py::handle &it) {
    if (!PyIter_Check(it.ptr()))
        raise_fmt(PyExc_TypeError, "'%s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
    PyObject *o = PyIter_Next(it.ptr());
    if (!o) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(o);
}

// Gives "len()" for that builtin, "pkg.Cls.run()" for a Python method of a class in pkg, and "Foo
// object" for a Foo instance with no such name.
std::string callable_name(const py::handle &f) {
    const char *name_attr = PyCFunction_Check(f.ptr()) ? "__name__" : "__qualname__";
    if (!py::hasattr(f, name_attr))
        return py::str(py::type::of(f).attr("__name__")).cast<std::string>() + " object";
    std::string s = py::str(f.attr(name_attr)).cast<std::string>() + "()";
    py::object mod = py::getattr(f, "__module__", py::none());
    if (PyUnicode_Check(mod.ptr()) && mod.cast<std::string>() != "builtins")
        s = mod.cast<std::string>() + "." + s;
    return s;
}

// Adds to kw in place; a key already there, from the call or an earlier mapping, is refused. Keys
// merged before an error stay in kw.
void merge_star_star(const py::handle &f, py::dict &kw, const py::handle &mapping) {
    py::object keys;
    if (PyDict_Check(mapping.ptr())) {
        // A list of the keys is taken first, since lookups may run Python code that changes the
        // dict being walked.
        keys = py::list(py::reinterpret_borrow<py::dict>(mapping).attr("keys")());
    } else if (py::hasattr(mapping, "keys")) {
        keys = mapping.attr("keys")();
    } else {
        raise(PyExc_TypeError, callable_name(f) + " argument after ** must be a mapping, not " +
                                   Py_TYPE(mapping.ptr())->tp_name);
    }
    for (py::handle key : keys) {
        if (!PyUnicode_Check(key.ptr()))
            raise(PyExc_TypeError, callable_name(f) + " keywords must be strings");
        if (kw.contains(key)) {
            py::str fname(callable_name(f));
            raise_fmt(PyExc_TypeError, "%U got multiple values for keyword argument '%U'",
                      fname.ptr(), key.ptr());
        }
        kw[key] = mapping[key];
    }
}

// Makes a new list even when o is a list, so adding or removing items leaves o alone.
py::list fresh_list(const py::handle &o) {
    PyObject *l = PySequence_List(o.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

py::list unpack(const py::handle &o, std::size_t want) {
    PyObject *it = PyObject_GetIter(o.ptr());
    if (!it) {
        // Only a type that cannot be iterated gets this wording; a TypeError raised inside its own
        // __iter__ passes through.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(o.ptr())->tp_iter == nullptr &&
            !PySequence_Check(o.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                       Py_TYPE(o.ptr())->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::list out;
    // Pulls one item more than wanted: with want 2, the call at i = 2 must find the end. An
    // endless iterator is therefore refused after want + 1 items.
    for (std::size_t i = 0; i <= want; ++i) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (i < want)
                raise(PyExc_ValueError, "not enough values to unpack (expected " +
                                            std::to_string(want) + ", got " + std::to_string(i) +
                                            ")");
            break;
        }
        if (i == want) {
            Py_DECREF(item);
            raise(PyExc_ValueError,
                  "too many values to unpack (expected " + std::to_string(want) + ")");
        }
        out.append(py::reinterpret_steal<py::object>(item));
    }
    return out;
}

}  // namespace tessaryn

#include <pthread.h>

#include <algorithm>

namespace tessaryn {

namespace {
// The lowest stack address this thread may reach before a nested
// conversion gives up, found once per thread; null when unknown.
const char *stack_floor() {
    thread_local bool known = false;
    thread_local const char *floor = nullptr;
    if (!known) {
        // Set before the query, so a thread where it fails does not ask again.
        known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *addr = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
                // Keep a quarter of the stack (at most 256 KiB) for what runs
                // below the last level: Python callbacks, copies, allocations.
                const std::size_t reserve = std::min<std::size_t>(size / 4, 256 * 1024);
                // addr is the low end of a stack that grows down. An 8 MiB stack keeps 256 KiB in
                // reserve, a 512 KiB one 128 KiB.
                floor = static_cast<const char *>(addr) + reserve;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return floor;
}
}  // namespace

RecursionGuard::RecursionGuard(const char *where) {
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    const char *floor = stack_floor();
    if (floor && static_cast<const char *>(__builtin_frame_address(0)) < floor) {
        // A constructor that throws gets no destructor call, so the level entered above is given
        // back here.
        Py_LeaveRecursiveCall();
        raise_fmt(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    }
}

}  // namespace tessaryn
