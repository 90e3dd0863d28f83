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

bool compare(const py::handle &a, const py::handle &b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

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

void merge_star_star(const py::handle &f, py::dict &kw, const py::handle &mapping) {
    py::object keys;
    if (PyDict_Check(mapping.ptr())) {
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
        if (kw.contains(key))
            raise(PyExc_TypeError, callable_name(f) + " got multiple values for keyword argument '" +
                                       key.cast<std::string>() + "'");
        kw[key] = mapping[key];
    }
}

py::object late(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

py::object make_class(const py::module_ &m, const char *name, const py::tuple &bases,
                      py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    // inspect.signature(cls) ignores a built-in __init__, but reads the text
    // signature the class docstring starts with: give the class one built
    // from its __init__'s, then put the readable docstring back.
    py::object doc = ns.contains("__doc__") ? py::object(ns["__doc__"]) : py::none();
    std::string prefix = std::string(name) + "(";
    bool has_sig = py::isinstance<py::str>(doc) && doc.cast<std::string>().rfind(prefix, 0) == 0;
    bool patched = false;
    if (!has_sig && ns.contains("__init__")) {
        py::object init = ns["__init__"];
        py::object f = py::getattr(init, "__func__", init);
        py::object ts = py::getattr(f, "__text_signature__", py::none());
        if (py::isinstance<py::str>(ts)) {
            std::string sig = ts.cast<std::string>();  // "(self, a=1, ...)"
            std::size_t start = sig.find_first_not_of(" ", 1);
            if (sig.compare(start, 5, "$self") == 0) start += 5;
            else if (sig.compare(start, 4, "self") == 0) start += 4;
            else start = std::string::npos;
            if (start != std::string::npos) {
                std::string rest = sig.substr(start);
                std::size_t k = rest.find_first_not_of(" ,");
                rest = k == std::string::npos ? ")" : rest.substr(k);
                ns["__doc__"] = std::string(name) + "(" + rest + "\n--\n\n";
                patched = true;
            }
        }
    }
    auto type = py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type);
    py::object cls = type(name, bases, ns);
    if (patched) cls.attr("__doc__") = doc;
    return cls;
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
