/*
 * Builds an extension module and keeps the state its C++ code later looks up. Registrars store
 * callbacks during static initialization; module_exec then runs the module body through a
 * ModuleBuilder, and the callbacks run as functions and classes are made. Once the body ends,
 * module_init refuses registrations that were not used, sets __all__ and copies the module dict.
 * Later calls use that state: is_original and own_member detect names that Python code has
 * replaced, while built_class and mattr find classes and attributes.
 */
#include "tessaryn/module.hpp"

#include "tessaryn/parallel.hpp"

#include <map>
#include <set>
#include <utility>

namespace tessaryn {

namespace {

struct Registry {
    std::vector<detail::FunctionsReg> functions;
    std::vector<std::pair<std::string, detail::MembersReg>> members;
};

// Filled by static registrars before the module's init runs.  The helper
// library is linked into every extension module, so each has its own.
Registry &registry() {
    // A function-local static is built on first use, so registrars in other source files can run
    // before this file's own statics.
    static Registry r;
    return r;
}

// Python state of this extension module, kept for the whole process: it is
// deliberately never released, so nothing runs at exit after the
// interpreter is gone.
struct State {
    PyObject *module = nullptr;
    PyObject *originals = nullptr;  // dict: attribute name -> object at import end
    PyObject *classes = nullptr;    // dict: class name -> class
    std::vector<std::string> built;
    std::set<std::string> imported;  // names bound by import statements only
    bool functions_done = false;
};
State &state() {
    static State *s = new State();
    return *s;
}

// __all__: the names the module itself made (functions, classes, records
// and attributes it set), not what its import statements brought in, and
// no private name.  A module that sets __all__ itself keeps its own.
void set_public_names(py::module_ &m) {
    if (py::hasattr(m, "__all__")) return;
    const State &s = state();
    py::list names;
    for (auto item : py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()))) {
        const std::string name = py::str(item.first);
        if (name.empty() || name[0] == '_' || s.imported.count(name)) continue;
        if (PyModule_Check(item.second.ptr())) continue;
        names.append(item.first);
    }
    names.attr("sort")();
    m.attr("__all__") = names;
}

}  // namespace

// A name the module sets itself goes back into __all__ even if an import statement bound it first.
void detail_own_name(const std::string &name) { state().imported.erase(name); }

namespace detail {

Registrar::Registrar(FunctionsReg f) { registry().functions.push_back(f); }
Registrar::Registrar(const char *cls, MembersReg f) { registry().members.emplace_back(cls, f); }

// The order matters: classes must exist before the body runs, since detail_record_class writes to
// it, and originals is copied last, because a null originals tells is_original that the import is
// still under way.
void module_init(py::module_ m, void (*body)(ModuleBuilder &)) {
    State &s = state();
    s.module = m.inc_ref().ptr();
    s.classes = PyDict_New();
    if (!s.classes) throw py::error_already_set();
    ModuleBuilder mb(m);
    body(mb);
    if (!registry().functions.empty() && !s.functions_done)
        raise(PyExc_ImportError, std::string(PyModule_GetName(m.ptr())) +
                                     ": module functions were registered but never defined");
    for (const auto &entry : registry().members) {
        bool found = false;
        for (const auto &b : s.built) found = found || b == entry.first;
        if (!found)
            raise(PyExc_ImportError, std::string(PyModule_GetName(m.ptr())) +
                                         ": members registered for class " + entry.first +
                                         ", which the module never builds");
    }
    set_public_names(m);
    s.originals = PyDict_Copy(PyModule_GetDict(m.ptr()));
    if (!s.originals) throw py::error_already_set();
}

// The kernels of every module run on one pool for the process: the first
// module loaded publishes its pool in the interpreter's data shared between
// extension modules, and the modules loaded later use that one.
static void share_kernel_pool() {
    const char *key = "tessaryn_kernel_pool";
    const auto *published = static_cast<const PoolApi *>(py::get_shared_data(key));
    if (!published)
        py::set_shared_data(key, const_cast<PoolApi *>(own_pool_api()));
    else
        attach_pool(published);
}

// Returns 0, or -1 with a Python error set, and lets no std::exception escape into the
// interpreter. An ImportError passes through as it is, another Python error becomes the cause of a
// new ImportError, and a C++ one gives its text.
int module_exec(PyObject *pm, void (*body)(ModuleBuilder &)) {
    try {
        py::detail::ensure_internals();
        share_kernel_pool();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        // A cached module has already run its body and is not initialized twice. The entry is
        // written only after module_init returns, so a failed import is not taken for a finished
        // one.
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            module_init(m, body);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) {
            e.restore();
            return -1;
        }
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception &e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace detail

// Runs the callbacks registered for cls in registration order, then notes the class as built even
// if it had none, for the check in module_init.
void detail_run_members(const std::string &cls, ClassBuilder &c) {
    for (const auto &entry : registry().members)
        if (entry.first == cls) entry.second(c);
    state().built.push_back(cls);
}

void detail_record_class(const std::string &name, const py::object &cls) {
    detail_own_name(name);
    if (PyDict_SetItemString(state().classes, name.c_str(), cls.ptr()) < 0)
        throw py::error_already_set();
}

ModuleBuilder::ModuleBuilder(py::module_ m) : m_(std::move(m)) {}

ModuleBuilder &ModuleBuilder::imports(const char *statements) {
    py::dict ns = m_.attr("__dict__");
    // The copy keeps the old values alive, so the identity test below cannot be fooled by a reused
    // address. After "from math import sqrt", sqrt is new in ns and is marked as imported; a name
    // rebound to the same object is not.
    py::dict before = ns.attr("copy")();
    py::exec(statements, ns);
    for (auto item : ns) {
        PyObject *was = PyDict_GetItem(before.ptr(), item.first.ptr());
        if (was != item.second.ptr()) state().imported.insert(py::str(item.first));
    }
    return *this;
}

ModuleBuilder &ModuleBuilder::doc(const char *text) {
    m_.doc() = text;
    return *this;
}

ModuleBuilder &ModuleBuilder::attr(const char *name, const py::handle &value) {
    detail_own_name(name);
    m_.attr(name) = value;
    return *this;
}

py::object ModuleBuilder::attr(const char *name) const { return m_.attr(name); }

ModuleBuilder &ModuleBuilder::functions() {
    for (auto f : registry().functions) f(*this);
    state().functions_done = true;
    return *this;
}

ClassBuilder ModuleBuilder::cls(const char *name, std::initializer_list<py::object> bases) {
    py::tuple t(bases.size());
    std::size_t i = 0;
    for (const auto &b : bases) t[i++] = b;
    return ClassBuilder(m_, name, t);
}

ClassBuilder ModuleBuilder::cls(const char *name, const py::tuple &bases) {
    return ClassBuilder(m_, name, bases);
}

py::object ModuleBuilder::record(const char *name, const py::list &fields, const py::dict &kw) {
    py::object make = py::module_::import("dataclasses").attr("make_dataclass");
    py::object cls = make(name, fields, **kw);
    cls.attr("__module__") = m_.attr("__name__");
    cls.attr("__qualname__") = name;
    m_.attr(name) = cls;
    detail_record_class(name, cls);
    return cls;
}

py::module_ this_module() { return py::reinterpret_borrow<py::module_>(state().module); }

py::object mattr(const char *name) {
    PyObject *r = PyObject_GetAttrString(state().module, name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Compares by identity with the copy made at import end. A name deleted or rebound since, or one
// added later, gives false.
bool is_original(const char *name) {
    State &s = state();
    if (!s.originals) return true;  // still importing
    PyObject *orig = PyDict_GetItemString(s.originals, name);
    if (!orig) return false;
    PyObject *now = PyDict_GetItemString(PyModule_GetDict(s.module), name);
    return now == orig;
}

// Reads the separate class dict, so rebinding the class name in the module does not change the
// result.
py::object built_class(const char *cls_name) {
    PyObject *c = state().classes ? PyDict_GetItemString(state().classes, cls_name) : nullptr;
    if (!c) raise(PyExc_RuntimeError, std::string("class not built: ") + cls_name);
    return py::reinterpret_borrow<py::object>(c);
}

// True only if looking up name on self reaches the builtin that this module put in cls_name
// itself. A method cls_name merely inherits, one replaced by a Python function, an override in a
// subclass or an entry in the instance dict gives false.
bool own_member(const py::handle &self, const char *cls_name, const char *name) {
    auto *cls = reinterpret_cast<PyTypeObject *>(built_class(cls_name).ptr());
    py::str key(name);
    PyObject *mine = PyDict_GetItemWithError(cls->tp_dict, key.ptr());
    if (!mine) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // A method may be stored wrapped in an instancemethod; the builtin inside must have this
    // module as its __self__, which tells it from other modules' functions.
    PyObject *fn = PyInstanceMethod_Check(mine) ? PyInstanceMethod_GET_FUNCTION(mine) : mine;
    if (!PyCFunction_Check(fn) || PyCFunction_GET_SELF(fn) != state().module) return false;
    if (_PyType_Lookup(Py_TYPE(self.ptr()), key.ptr()) != mine) return false;
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        const int has = PyDict_Contains(*dict, key.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) return false;
    }
    return true;
}

py::object super_of(const char *cls_name, const py::handle &self) {
    PyObject *r = PyObject_CallFunctionObjArgs((PyObject *)&PySuper_Type,
                                               built_class(cls_name).ptr(), self.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A new key starts as a null object for the caller to fill. The reference stays valid as keys are
// added, since the map holds pointers.
py::object &kept(const char *key) {
    // Slots are py::objects that are never destroyed (leaked on purpose).
    static auto *slots = new std::map<std::string, py::object *>();
    auto it = slots->find(key);
    if (it == slots->end()) it = slots->emplace(key, new py::object()).first;
    return *it->second;
}

}  // namespace tessaryn
