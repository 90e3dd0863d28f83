// Parameter lists written as Python writes them, and argument binding.
//
// A function is declared by one text such as
//     "sample(self, coreset_size=None, *, order='sort', **kwargs)"
// parsed once when the module is imported.  From it come
//   - the CPython text signature (inspect.signature, scikit-learn's
//     get_params / clone / repr read it);
//   - the binding of a call's positional and keyword arguments, with the
//     interpreter's messages for every wrong call (never a printed data
//     matrix, and no crash on keyword names that are not valid UTF-8);
//   - optional exact-type checks, written as annotations: "k: int = 8",
//     "name: str | None = None" (int, float, str, list, dict, tuple, bool;
//     "| None" also lets None through).  A value identical to the default is
//     not checked.  The message is the standard
//     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
//   - a return annotation, "name(self) -> str", which is never checked.
// The annotations, as written, are kept in the module's __declared_types__
// ({"Cls.name": {"k": "int", "return": "str"}}, as a function's
// __annotations__), for the type stubs.
// Defaults must be literals (inspect reads nothing else).  `/`, `*`, `*args` and `**kwargs` work as
// in Python; *args arrives as a tuple and **kwargs as a new dict.
//
// The C++ body takes one py::object (or py::handle / py::tuple / py::dict)
// per parameter, self included; the number is checked against the list when
// the module is imported.
#pragma once

#include "tessaryn/errors.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaryn {

// ------------------------------------------------------- exact types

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

// ------------------------------------------------------- signatures

enum class ParamKind {
    PositionalOnly,
    PositionalOrKeyword,
    VarPositional,
    KeywordOnly,
    VarKeyword
};

struct Parameter {
    py::object name;  // interned str
    std::string name_utf8;
    ParamKind kind;
    py::object dflt;         // null: required
    std::string annotation;  // as written; empty: none
    PyTypeObject *exact = nullptr;
    bool none_ok = false;
};

class Signature {
  public:
    // `decl` is "name(params)"; `qual_prefix` ("Cls.") goes before the name
    // in messages.
    Signature(const char *decl, const std::string &qual_prefix = "");

    const std::string &name() const { return name_; }
    const std::string &qualname() const { return qualname_; }
    // "(self, a, b=1, *, c=None)", without annotations.
    const std::string &text() const { return text_; }
    std::size_t size() const { return params_.size(); }
    const std::vector<Parameter> &params() const { return params_; }
    // The return annotation as written; empty: none.
    const std::string &returns() const { return returns_; }
    // "name(self, a)\n--\n\n" + doc: the docstring CPython reads the
    // signature from; `shown_name` replaces the name (for __init__).
    std::string docstring(const char *doc, const char *shown_name = nullptr) const;

    // Bind a call: one object per parameter, in order.
    std::vector<py::object> bind(const py::args &args, const py::kwargs &kwargs) const;

  private:
    [[noreturn]] void too_many_positional(std::size_t given, const py::kwargs &kw) const;
    void missing(const std::vector<py::object> &out, bool kwonly) const;

    std::string name_, qualname_, text_, returns_;
    std::vector<Parameter> params_;
    std::size_t n_positional_ = 0;  // positional-only + positional-or-keyword
    std::ptrdiff_t varargs_ = -1, varkw_ = -1;
};

namespace detail {

template <typename T>
struct fn_traits : fn_traits<decltype(&std::decay_t<T>::operator())> {};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <typename R, typename... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};

template <typename T>
decltype(auto) as_param(py::object &o) {
    using D = std::decay_t<T>;
    static_assert(
        std::is_base_of_v<py::handle, D>,
        "a bound body takes Python objects (py::object, py::handle, py::tuple, py::dict)");
    if constexpr (std::is_same_v<D, py::object> || std::is_same_v<D, py::handle>) {
        return (o);
    } else {
        return py::reinterpret_borrow<D>(o);
    }
}

template <typename F, std::size_t... I>
py::object invoke(F &f, std::vector<py::object> &v, std::index_sequence<I...>) {
    using traits = fn_traits<F>;
    using R = typename traits::result;
    if constexpr (std::is_void_v<R>) {
        f(as_param<std::tuple_element_t<I, typename traits::args>>(v[I])...);
        return py::none();
    } else {
        return py::reinterpret_steal<py::object>(py::detail::make_caster<R>::cast(
            f(as_param<std::tuple_element_t<I, typename traits::args>>(v[I])...),
            py::return_value_policy::move, py::handle()));
    }
}

// Import-time check: the body takes one object per parameter.
void check_arity(const Signature &sig, std::size_t arity);
// Keep the declaration's annotations in `scope`'s __declared_types__.
void record_types(const Signature &sig, const py::handle &scope);

}  // namespace detail

namespace detail {
// The builtin function that users see: it belongs to the module (its
// __self__, so help() and pickle treat it as the module's own function)
// and forwards every call to `inner`.  `method` wraps it so that it binds
// `self` when read from a class.
py::object public_function(py::object inner, const std::string &name, const std::string &doc,
                           const py::handle &scope, bool method);
}  // namespace detail

// The Python callable for `body` bound by `sig`: a builtin function that
// binds like a Python function.  `method` makes it bind `self` when read
// from a class (the first parameter receives the instance).
template <typename F>
py::object bound_function(std::shared_ptr<const Signature> sig, F body, const char *doc,
                          bool method, const py::handle &scope, const char *shown_name = nullptr) {
    using traits = detail::fn_traits<F>;
    detail::check_arity(*sig, traits::arity);
    detail::record_types(*sig, scope);
    py::options opts;
    opts.disable_function_signatures();
    const std::string d = sig->docstring(doc, shown_name);
    const std::string fname = shown_name ? shown_name : sig->name();
    auto call = [sig, body](py::args args, py::kwargs kwargs) mutable -> py::object {
        std::vector<py::object> v = sig->bind(args, kwargs);
        return detail::invoke(body, v, std::make_index_sequence<traits::arity>{});
    };
    py::cpp_function inner(std::move(call), py::name(fname.c_str()), py::scope(scope));
    return detail::public_function(std::move(inner), fname, d, scope, method);
}

}  // namespace tessaryn
