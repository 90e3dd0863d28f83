#include "tessaryn/common.hpp"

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

void check_exact(const py::handle &value, PyTypeObject *expected, const char *argname,
                 bool none_ok) {
    if (Py_TYPE(value.ptr()) == expected) return;
    if (none_ok && value.is_none()) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argname, expected->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

bool truthy(const py::handle &o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object late(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

py::object make_class(const py::module_ &m, const char *name, const py::tuple &bases,
                      py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    auto type = py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type);
    return type(name, bases, ns);
}

void with_block(const py::object &cm, const std::function<void()> &body) {
    py::object cls = py::type::of(cm);
    py::object exit = cls.attr("__exit__");
    cls.attr("__enter__")(cm);
    try {
        body();
    } catch (py::error_already_set &e) {
        py::object t = e.type(), v = e.value(), tb = e.trace();
        if (tb.ptr() == nullptr) tb = py::none();
        bool swallow = truthy(exit(cm, t, v, tb));
        if (!swallow) throw;
        return;
    } catch (...) {
        // A C++ exception: let pybind11 translate it after a plain exit.
        exit(cm, py::none(), py::none(), py::none());
        throw;
    }
    exit(cm, py::none(), py::none(), py::none());
}

namespace {
struct LazyIterator {
    std::function<py::object()> next_fn;
    bool done = false;
};
}  // namespace

py::object make_lazy_iterator(std::function<py::object()> next_fn) {
    // One module-local class per extension module (the helper library is
    // linked statically into each one).
    static py::object cls;
    if (!cls) {
        py::object scope = py::module_::import("types").attr("ModuleType")("tessaryn._lazy");
        auto c = py::class_<LazyIterator>(scope, "lazy_iterator", py::module_local());
        c.def("__iter__", [](py::object self) { return self; });
        c.def("__next__", [](LazyIterator &it) -> py::object {
            if (it.done) throw py::stop_iteration();
            py::object r;
            try {
                r = it.next_fn();
            } catch (...) {
                it.done = true;
                it.next_fn = nullptr;
                throw;
            }
            if (!r) {
                it.done = true;
                it.next_fn = nullptr;
                throw py::stop_iteration();
            }
            return r;
        });
        cls = c;
        // Keep the class alive until interpreter shutdown.
        cls.inc_ref();
    }
    return py::cast(LazyIterator{std::move(next_fn), false}, py::return_value_policy::move);
}

}  // namespace tessaryn
