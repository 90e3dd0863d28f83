// Older binding helpers, kept only while modules move onto the vocabulary
// of args.hpp / classes.hpp / module.hpp.  Nothing new uses them.
#pragma once

#include "tessaryn/args.hpp"
#include "tessaryn/pyops.hpp"

#include <string>
#include <vector>

namespace tessaryn {

// The op argument is one of Python's comparison codes, such as Py_GT.
inline bool compare(const py::handle &a, const py::handle &b, int op) {
    return rich_compare(a, b, op);
}

struct Param {
    const char *name;
    py::object dflt;  // null: required
};

std::vector<py::object> bind_args(const std::string &qualname, const std::vector<Param> &params,
                                  std::size_t n_pos, const py::args &args,
                                  const py::kwargs &kwargs, py::dict *rest = nullptr,
                                  std::size_t n_self = 0);

py::object late(const char *module, const char *name);

py::object make_class(const py::module_ &m, const char *name, const py::tuple &bases,
                      py::dict ns);

namespace detail {
// Every part starts with its own separator, so parts can be appended blindly after "self"; the
// default shows as its Python repr.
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
// Extras that are not parameters, such as a return value policy, add nothing to the text.
template <typename T> inline void sig_part(std::string &, const T &) {}
}  // namespace detail

// For a method f, the extras a, kw_only and b=1 give "f(self, a, *, b=1)".
template <typename... Extra>
std::string text_signature(const char *fname, bool is_method, const char *doc,
                           const Extra &...extra) {
    std::string s = fname;
    s += "(";
    if (is_method) s += "self";
    std::string rest;
    (detail::sig_part(rest, extra), ...);
    // Without "self" in front, the first separator must go: ", a, b=1" becomes "a, b=1".
    if (!is_method && rest.size() >= 2) rest = rest.substr(2);
    s += rest;
    // CPython splits __text_signature__ from __doc__ at this marker, provided the text starts with
    // the function's name.
    s += ")\n--\n\n";
    if (doc) s += doc;
    return s;
}

template <typename Func, typename... Extra>
py::cpp_function method(const py::module_ &m, const char *fname, Func &&f, const char *doc,
                        const Extra &...extra) {
    py::options opts;
    // A signature line from pybind11 would come before ours and hide it from CPython; the setting
    // lasts until opts is destroyed.
    opts.disable_function_signatures();
    std::string d = text_signature(fname, true, doc, extra...);
    // With is_method, pybind11 adds the self argument itself, so the extras must not name it.
    return py::cpp_function(std::forward<Func>(f), py::name(fname), py::is_method(m),
                            py::doc(d.c_str()), extra...);
}

template <typename Func, typename... Extra>
void def(py::module_ &m, const char *fname, Func &&f, const char *doc, const Extra &...extra) {
    py::options opts;
    opts.disable_function_signatures();
    std::string d = text_signature(fname, false, doc, extra...);
    // A name already bound to a pybind11 function in m gains an overload here and is not replaced.
    m.def(fname, std::forward<Func>(f), py::doc(d.c_str()), extra...);
}

}  // namespace tessaryn
