// One module scope per extension module, and the registration of its
// functions and class members next to their bodies.
//
//   py::object unique(py::object arr, py::object return_counts) { ... }
//   TESSARYN_FUNCTIONS { m.def("unique(arr, return_counts=False)", "Doc.", unique); }
//
//   py::object km_sample(py::object self, ...) { ... }
//   TESSARYN_MEMBERS(CoresetKMeans) { c.method("sample(self, ...)", "Doc.", km_sample); }
//
//   TESSARYN_MODULE(brandor, m) {
//       m.imports("import numpy as np\n"
//                 "from tessaryn.core.coreset._base import CoresetBase");
//       m.functions();                                   // every TESSARYN_FUNCTIONS block
//       m.cls("CoresetKMeans", {m.attr("CoresetBase")}).build();  // + its TESSARYN_MEMBERS
//   }
//
// The module's __all__ lists the public names it made itself (functions,
// classes, records and attributes set through the builder), never what its
// imports brought in.
//
// At call time a module reads its own attributes with mattr("name") (so a
// test that replaces one is honoured), asks is_original("name") before
// taking a fast path that bypasses a replaceable helper, and reaches a base
// class with super_of("Cls", self).  The module's init refuses to finish
// when a registered member block names a class it never built.
#pragma once

#include "tessaryn/args.hpp"
#include "tessaryn/classes.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tessaryn {

// A name the module makes itself (it goes into __all__ even where an import
// bound it first).
void detail_own_name(const std::string &name);

class ModuleBuilder {
  public:
    explicit ModuleBuilder(py::module_ m);

    py::module_ &module() { return m_; }
    // The module's docstring.
    ModuleBuilder &doc(const char *text);
    // Run Python import statements in the module's namespace, exactly as
    // Python would ("import numpy as np", "from x import a, b as c").
    ModuleBuilder &imports(const char *statements);
    // Set a module attribute (constants, type variables, ...).
    ModuleBuilder &attr(const char *name, const py::handle &value);
    py::object attr(const char *name) const;
    // A module function declared by its parameter list.
    template <typename F>
    ModuleBuilder &def(const char *decl, const char *doc, F body) {
        auto sig = std::make_shared<const Signature>(decl);
        py::object f = bound_function(sig, std::move(body), doc, false, m_);
        detail_own_name(sig->name());
        m_.attr(sig->name().c_str()) = f;
        return *this;
    }
    // Run every TESSARYN_FUNCTIONS block of this module.
    ModuleBuilder &functions();
    // A class of this module; build() runs its TESSARYN_MEMBERS blocks.
    ClassBuilder cls(const char *name, std::initializer_list<py::object> bases = {});
    ClassBuilder cls(const char *name, const py::tuple &bases);
    // A dataclass record: dataclasses.make_dataclass(name, fields, **kw),
    // with this module as its home (so it pickles).
    py::object record(const char *name, const py::list &fields, const py::dict &kw = py::dict());

  private:
    py::module_ m_;
};

// ------------------------------------------------------- call time

// This extension module (valid once its init has started).
py::module_ this_module();
// The module attribute `name`, read now.
py::object mattr(const char *name);
// The module's `np` (NumPy as the module imported it), read now.
inline py::object np_() { return mattr("np"); }
// True while the module attribute `name` is the very object it was when the
// module finished importing (a test may replace it).
bool is_original(const char *name);
// super(Cls, self), Cls being the class this module built under `cls_name`
// (the class itself, not whatever the module attribute holds now).
py::object super_of(const char *cls_name, const py::handle &self);
// The class this module built under `cls_name`.
py::object built_class(const char *cls_name);
// True while `self` reaches member `name` as the class this module built
// under `cls_name` defines it: the class's entry is still this module's
// function, and neither a subclass nor the instance replaces it.  Lets a
// member take an inner road to the module's own code while an override is
// always honoured.
bool own_member(const py::handle &self, const char *cls_name, const char *name);
// Objects kept for the whole process (never released at exit), by key:
// `kept("name")` is null until set.
py::object &kept(const char *key);

// ------------------------------------------------------- registration

namespace detail {
using FunctionsReg = void (*)(ModuleBuilder &);
using MembersReg = void (*)(ClassBuilder &);
struct Registrar {
    explicit Registrar(FunctionsReg f);
    Registrar(const char *cls, MembersReg f);
};
void module_init(py::module_ m, void (*body)(ModuleBuilder &));
}  // namespace detail

}  // namespace tessaryn

#define TESSARYN_CAT_(a, b) a##b
#define TESSARYN_CAT(a, b) TESSARYN_CAT_(a, b)

#define TESSARYN_FUNCTIONS_(id)                                                \
    static void TESSARYN_CAT(tsy_functions_, id)(::tessaryn::ModuleBuilder &); \
    static const ::tessaryn::detail::Registrar TESSARYN_CAT(                   \
        tsy_registrar_, id)(&TESSARYN_CAT(tsy_functions_, id));                \
    static void TESSARYN_CAT(tsy_functions_, id)([[maybe_unused]] ::tessaryn::ModuleBuilder & m)
// Module functions registered next to their bodies (the block gets `m`).
#define TESSARYN_FUNCTIONS TESSARYN_FUNCTIONS_(__COUNTER__)

#define TESSARYN_MEMBERS_(cls, id)                                               \
    static void TESSARYN_CAT(tsy_members_, id)(::tessaryn::ClassBuilder &);      \
    static const ::tessaryn::detail::Registrar TESSARYN_CAT(tsy_registrar_, id)( \
        #cls, &TESSARYN_CAT(tsy_members_, id));                                  \
    static void TESSARYN_CAT(tsy_members_, id)([[maybe_unused]] ::tessaryn::ClassBuilder & c)
// Members of class `cls` registered next to their bodies (the block gets `c`).
#define TESSARYN_MEMBERS(cls) TESSARYN_MEMBERS_(cls, __COUNTER__)

namespace tessaryn::detail {
// The module's exec step.  Unlike pybind11's own, it lets an ImportError
// raised by the init (a missing dependency) through as it is, so that it
// names the missing module as a plain Python import would; other failures
// become ImportError("initialization failed") from the original, as before.
int module_exec(PyObject *pm, void (*body)(ModuleBuilder &));
}  // namespace tessaryn::detail

// The module's only init: TESSARYN_MODULE(leaf_name, m) { ... }
#define TESSARYN_MODULE(name, m)                                      \
    static void tsy_module_body(::tessaryn::ModuleBuilder &);         \
    PYBIND11_MODULE_PYINIT(name)                                      \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {        \
        return ::tessaryn::detail::module_exec(pm, &tsy_module_body); \
    }                                                                 \
    static void tsy_module_body(::tessaryn::ModuleBuilder &m)
