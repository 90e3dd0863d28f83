// Real Python classes whose members are C++ functions.
//
// A class is made by `type(name, bases, namespace)` (or `types.new_class`
// when a metaclass or class keywords are given), with every member in the
// namespace before the class exists, so base-class hooks such as
// scikit-learn's __init_subclass__ see them.  Instance state lives in the
// instance __dict__; subclassing, pickling, copying and garbage collection
// are Python's own.
#pragma once

#include "tessaryn/args.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tessaryn {

class ClassBuilder {
  public:
    ClassBuilder(py::module_ m, const char *name, py::tuple bases);

    const std::string &name() const { return name_; }
    ClassBuilder &doc(const char *text);
    // A plain class attribute.
    ClassBuilder &attr(const char *name, const py::handle &value);
    // A method: "name(self, ...)".  "__init__(self, ...)" is the initialiser.
    template <typename F>
    ClassBuilder &method(const char *decl, const char *doc, F body) {
        auto sig = std::make_shared<const Signature>(decl, name_ + ".");
        const bool init = sig->name() == "__init__";
        put(sig->name(),
            bound_function(sig, std::move(body), doc, true, m_, init ? name_.c_str() : nullptr));
        return *this;
    }
    // staticmethod: "name(a, b)".
    template <typename F>
    ClassBuilder &static_method(const char *decl, const char *doc, F body) {
        auto sig = std::make_shared<const Signature>(decl, name_ + ".");
        put(sig->name(),
            wrap("staticmethod", bound_function(sig, std::move(body), doc, false, m_)));
        return *this;
    }
    // classmethod: "name(cls, ...)".
    template <typename F>
    ClassBuilder &class_method(const char *decl, const char *doc, F body) {
        auto sig = std::make_shared<const Signature>(decl, name_ + ".");
        put(sig->name(), wrap("classmethod", bound_function(sig, std::move(body), doc, false, m_)));
        return *this;
    }
    // An abstract method: marked so that abc.ABCMeta counts it (the class
    // needs an ABCMeta metaclass or an abc.ABC base for that to matter).
    template <typename F>
    ClassBuilder &abstract_method(const char *decl, const char *doc, F body) {
        auto sig = std::make_shared<const Signature>(decl, name_ + ".");
        put(sig->name(),
            abstract(bound_function(sig, std::move(body), doc, true, m_), sig->name()));
        return *this;
    }
    // A property; the getter takes self, the setter self and the value.
    template <typename G>
    ClassBuilder &property(const char *name, const char *doc, G getter) {
        return property_impl(name, doc, accessor(name, "(self)", std::move(getter)), py::none());
    }
    template <typename G, typename S>
    ClassBuilder &property(const char *name, const char *doc, G getter, S setter) {
        return property_impl(name, doc, accessor(name, "(self)", std::move(getter)),
                             accessor(name, "(self, value)", std::move(setter)));
    }
    // A metaclass and class keywords: the class is then made by types.new_class.
    ClassBuilder &metaclass(const py::handle &meta);
    ClassBuilder &keywords(const py::dict &kw);
    // Where the order of the members is observable: the full list of
    // member names in order.  build() refuses a listed member that was not
    // registered and a registered one that is not listed.
    ClassBuilder &order(std::vector<std::string> names);
    // Listed members that a later part of the module will register: while
    // missing they are skipped instead of refused.  build() refuses a
    // member that is both marked and registered, so a mark cannot go stale.
    ClassBuilder &to_come(std::vector<std::string> names);

    // Run the class's TESSARYN_MEMBERS blocks, make the class, set it as a
    // module attribute and remember it for super_of().
    py::object build();

  private:
    template <typename F>
    py::object accessor(const char *name, const char *params, F body) {
        auto sig =
            std::make_shared<const Signature>((std::string(name) + params).c_str(), name_ + ".");
        return bound_function(sig, std::move(body), nullptr, true, m_);
    }
    ClassBuilder &property_impl(const char *name, const char *doc, py::object fget,
                                py::object fset);
    void put(const std::string &name, py::object value);
    py::object wrap(const char *builtin, py::object f);
    py::object abstract(py::object f, const std::string &name);

    py::module_ m_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
    std::vector<std::string> members_;
    py::object meta_;
    py::dict kw_;
    std::vector<std::string> order_, to_come_;
    bool has_order_ = false;
};

}  // namespace tessaryn
