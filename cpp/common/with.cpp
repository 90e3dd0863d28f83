#include "tessaryn/with.hpp"
#include "tessaryn/pyops.hpp"

#include <cxxabi.h>

namespace tessaryn {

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
    } catch (abi::__forced_unwind &) {
        // The thread is being ended (interpreter shutdown): Python must not
        // be called on the way out.
        throw;
    } catch (...) {
        // A C++ exception: let pybind11 translate it after a plain exit.
        exit(cm, py::none(), py::none(), py::none());
        throw;
    }
    exit(cm, py::none(), py::none(), py::none());
}

}  // namespace tessaryn
