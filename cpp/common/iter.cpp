#include "tessaryn/iter.hpp"
#include "tessaryn/module.hpp"
#include "tessaryn/pyops.hpp"

namespace tessaryn {

namespace {
struct LazyIterator {
    std::function<py::object()> next_fn;
    bool done = false;
    bool running = false;
};

py::object pull(LazyIterator &it) {
    if (it.running) raise(PyExc_ValueError, "generator already executing");
    if (it.done) throw py::stop_iteration();
    py::object r;
    it.running = true;
    try {
        r = it.next_fn();
    } catch (...) {
        it.running = false;
        it.done = true;
        it.next_fn = nullptr;
        throw;
    }
    it.running = false;
    if (!r) {
        it.done = true;
        it.next_fn = nullptr;
        throw py::stop_iteration();
    }
    return r;
}
}  // namespace

py::object make_lazy_iterator(std::function<py::object()> next_fn) {
    // One module-local class per extension module (the helper library is
    // linked statically into each one).
    py::object &cls = kept("tessaryn.lazy_iterator");
    if (!cls) {
        py::object scope = py::module_::import("types").attr("ModuleType")("tessaryn._lazy");
        auto c = py::class_<LazyIterator>(scope, "lazy_iterator", py::module_local());
        c.def("__iter__", [](py::object self) { return self; });
        c.def("__next__", &pull);
        // Made only from C++: an instance created from Python would have no
        // state to pull from.
        c.def_static("__new__", [](py::args) -> py::object {
            raise(PyExc_TypeError, "cannot create 'lazy_iterator' instances");
        });
        // Like a generator, a lazy sequence cannot be pickled or copied.
        c.def("__reduce_ex__", [](py::object, py::object) -> py::object {
            raise(PyExc_TypeError, "cannot pickle 'lazy_iterator' object");
        });
        c.def("__reduce__", [](py::object) -> py::object {
            raise(PyExc_TypeError, "cannot pickle 'lazy_iterator' object");
        });
        cls = c;
    }
    return py::cast(LazyIterator{std::move(next_fn), false, false}, py::return_value_policy::move);
}

py::object lazy_map(const py::object &iterable, std::function<py::object(py::object)> f) {
    py::object source = py::iter(iterable);
    return make_lazy_iterator([source, f]() -> py::object {
        py::object item = next_or_null(source);
        if (!item) return item;
        return f(std::move(item));
    });
}

}  // namespace tessaryn
