// What the source files of tessaryn.services._vostrel share.
//
// Adding members: CoresetServiceBase is one class whose members come from
// several files.  Put a concern in its own file named _vostrel_<concern>.cpp
// next to this one (the CMake glob picks it up; delete your build folder or
// touch CMakeLists.txt once so cmake sees the new file).  Keep the bodies in
// an anonymous namespace and register them, right after them, in a
// TESSARYN_MEMBERS(CoresetServiceBase) { c.method(...); c.class_method(...);
// c.static_method(...); } block, declaring each member by its parameter list
// as Python writes it.  The class's member order is the table in
// _vostrel.cpp: your members are already listed there, marked `true` (still
// to come); remove the mark when you register the member (the import
// refuses a member that is both marked and registered, and one that is
// registered but not listed).  Names from other modules are module attributes
// (mattr("name")), imported once in _vostrel.cpp; hooks and class
// attributes are read through the instance or type(self) at call time.  A
// loader makes the new service's cache directory with
// self/cls._make_cache_dir(...) and passes it as `cache_dir`: the service
// then owns it and removes it at clean-up (a directory made any other way is
// never removed).
// Anything two of the files need goes into this header.
//
//   _vostrel.cpp        the module's only init: imports, type variables, the
//                       three message constants, the member table and the
//                       assembly of CoresetServiceBase
//   _vostrel_core.cpp   properties, constructor, default data-manager choice,
//                       save name, cache directory, clean-up and finaliser,
//                       the two abstract hooks
//   _vostrel_intake.cpp the caller's arrays and frames as lazy checked streams
//   _vostrel_build.cpp  the build roads (arrays, frames, files, tensors),
//                       chunking rule, copies, preprocessing, column types
#pragma once

#include "tessaryn/common.hpp"

#include <string>

namespace tessaryn::vostrel {

namespace py = pybind11;

// A new TessarynConfiguration()'s get_param_str(key): read anew every time.
inline py::object config_value(const char *key) {
    return mattr("TessarynConfiguration")().attr("get_param_str")(key);
}

// A single-pass lazy stream: Python's own map of `fn` over `iterable`, with
// the leading arguments of `fn` bound by functools.partial (whose references
// the garbage collector follows, so a service that keeps a stream of its own
// is still collected).  `fn` runs once per drawn item.  A StopIteration
// escaping `fn` would end the map silently, dropping the rest of the data:
// it is raised as a RuntimeError instead, as a generator does.
template <typename... A>
py::cpp_function per_item(py::object (*fn)(A...)) {
    return py::cpp_function([fn](A... a) -> py::object {
        try {
            return fn(std::move(a)...);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_StopIteration)) throw;
            py::raise_from(e, PyExc_RuntimeError,
                           "StopIteration raised while a data item was processed");
            throw py::error_already_set();
        }
    });
}

template <typename... A, typename... B>
py::object stream_map(py::object (*fn)(A...), const py::object &iterable, const B &...bound) {
    py::object f = per_item(fn);
    if constexpr (sizeof...(B) > 0) f = mattr("functools").attr("partial")(f, bound...);
    return py::module_::import("builtins").attr("map")(f, iterable);
}

// Sample weights the caller gave: a negative, missing (NaN) or infinite
// weight would carry into every coreset weight drawn from its row, so it
// is refused with a ValueError naming the first such row.
inline void check_sample_weight(const py::object &w) {
    if (w.is_none()) return;
    py::object np = mattr("np");
    py::object values = np.attr("asarray")(w);
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    if (kind == "b") return;
    if (kind != "f") values = values.attr("astype")(np.attr("float64"));
    values = values.attr("ravel")();
    // NaN fails both tests of "finite and not below 0".
    py::object good =
        np.attr("logical_and")(np.attr("isfinite")(values), np.attr("greater_equal")(values, 0));
    py::object bad = np.attr("flatnonzero")(np.attr("logical_not")(good));
    if (py::len(bad) == 0) return;
    raise_fmt(PyExc_ValueError,
              "sample_weight must hold finite weights of 0 or more: %S of them are negative, "
              "missing (NaN) or infinite (the first at row %S, %S)",
              py::int_(py::len(bad)).ptr(), py::object(bad[py::int_(0)]).ptr(),
              py::object(values[bad[py::int_(0)]]).ptr());
}

// The target of a supervised service: a row whose target is missing (NaN,
// None, pandas' markers) or infinite cannot be learned from, and a coreset
// class would otherwise drop it unseen, take NaN for a class of its own or
// fail in its linear algebra.  Such rows are refused with a ValueError that
// names the first of them by index value and counts them, before the record
// reaches the store.
inline void check_target_values(const py::object &self, const py::object &record) {
    if (!truthy(self.attr("is_supervised"))) return;
    py::object y = record.attr("y");
    if (y.is_none()) return;
    py::list bad = mattr("data_helpers").attr("_get_inf_nan_indexes")(y);
    const std::size_t n = bad.size();
    if (n == 0) return;
    constexpr std::size_t shown = 5;
    py::list first;
    for (std::size_t i = 0; i < n && i < shown; ++i) first.append(bad[i]);
    py::object ind = record.attr("ind");
    py::list labels =
        ind.is_none() ? first : py::list(mattr("np").attr("asarray")(ind)[first].attr("tolist")());
    std::string text;
    for (py::handle label : labels)
        text += (text.empty() ? "" : ", ") + py::repr(label).cast<std::string>();
    if (n > shown) text += ", ...";
    raise(PyExc_ValueError,
          "The target is missing (NaN) or infinite in " + std::to_string(n) + " row" +
              (n == 1 ? "" : "s") + " (index values " + text +
              "): a row without a target cannot be learned from. Drop those rows or fill their "
              "target, then build again.");
}

}  // namespace tessaryn::vostrel
