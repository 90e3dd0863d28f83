/*
 * Builds Python classes from C++ by collecting members in a namespace dict and turning that dict
 * into a type at the end. The registration calls return the builder for chaining, and members go
 * through put(), which also records their names so that duplicates, omissions and strays can be
 * caught at import. build() comes last: it checks and orders the names, derives a class signature
 * from __init__, creates the type and places it in the module.
 */
#include "tessaryn/classes.hpp"
#include "tessaryn/module.hpp"

#include <algorithm>

namespace tessaryn {

// module.cpp
void detail_run_members(const std::string &cls, ClassBuilder &c);
void detail_record_class(const std::string &name, const py::object &cls);

namespace {

// Abstract methods: a builtin function cannot carry __isabstractmethod__,
// so it is called through a thin Python function that can.
const char *const ABSTRACT = R"PY(
import inspect

def abstract(impl, name, qualname, module):
    def method(*args, **kwargs):
        return impl(*args, **kwargs)
    method.__name__ = name
    method.__qualname__ = qualname
    method.__module__ = module
    method.__doc__ = impl.__doc__
    method.__signature__ = inspect.signature(impl)
    method.__isabstractmethod__ = True
    return method
)PY";

}  // namespace

ClassBuilder::ClassBuilder(py::module_ m, const char *name, py::tuple bases)
    : m_(std::move(m)), name_(name), bases_(std::move(bases)) {}

// Writes to the namespace without going through put(), so the docstring is not counted as a member
// and need not appear in order().
ClassBuilder &ClassBuilder::doc(const char *text) {
    ns_["__doc__"] = text;
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, const py::handle &value) {
    put(name, py::reinterpret_borrow<py::object>(value));
    return *this;
}

// Every member name passes through here once. A second registration raises ImportError instead of
// silently replacing the first.
void ClassBuilder::put(const std::string &name, py::object value) {
    if (std::find(members_.begin(), members_.end(), name) != members_.end())
        raise(PyExc_ImportError, name_ + "." + name + " is registered twice");
    members_.push_back(name);
    ns_[py::str(name)] = std::move(value);
}

py::object ClassBuilder::wrap(const char *builtin, py::object f) {
    return py::module_::import("builtins").attr(builtin)(f);
}

py::object ClassBuilder::abstract(py::object f, const std::string &name) {
    py::object &make = kept("tessaryn.abstract_method");
    if (!make) {
        py::dict ns;
        ns["__builtins__"] = py::module_::import("builtins");
        py::exec(ABSTRACT, ns);
        make = ns["abstract"];
    }
    // the builtin behind the instancemethod wrapper
    py::object impl = py::getattr(f, "__func__", f);
    return make(impl, name, name_ + "." + name, m_.attr("__name__"));
}

// No deleter is passed, so deleting the attribute raises AttributeError. With a null doc, property
// takes over the getter's docstring.
ClassBuilder &ClassBuilder::property_impl(const char *name, const char *doc, py::object fget,
                                          py::object fset) {
    py::object prop =
        py::module_::import("builtins")
            .attr("property")(fget, fset, py::none(),
                              doc ? py::object(py::str(doc)) : py::object(py::none()));
    put(name, prop);
    return *this;
}

ClassBuilder &ClassBuilder::metaclass(const py::handle &meta) {
    meta_ = py::reinterpret_borrow<py::object>(meta);
    return *this;
}

ClassBuilder &ClassBuilder::keywords(const py::dict &kw) {
    kw_ = kw;
    return *this;
}

// The separate flag makes an empty list count as an order too: any registered member is then an
// error.
ClassBuilder &ClassBuilder::order(std::vector<std::string> names) {
    order_ = std::move(names);
    has_order_ = true;
    return *this;
}

// Names listed here may appear in order() without being registered yet.
ClassBuilder &ClassBuilder::to_come(std::vector<std::string> names) {
    to_come_ = std::move(names);
    return *this;
}

py::object ClassBuilder::build() {
    // This gets the builder by reference and can still add members, so it has to run before the
    // checks below.
    detail_run_members(name_, *this);
    // A mark that outlives its member's registration would let the order
    // check pass over that member if it ever went missing again.
    for (const auto &n : to_come_)
        if (std::find(members_.begin(), members_.end(), n) != members_.end())
            raise(PyExc_ImportError,
                  name_ + "." + n + " is registered but still marked as to come");
    // Checks both directions: each listed name must be registered or marked as to come, and each
    // registered name must be listed. With order a, b, c, b still to come, and c registered before
    // a, the namespace starts with a, c.
    if (has_order_) {
        std::vector<std::string> present;
        for (const auto &n : order_) {
            if (std::find(members_.begin(), members_.end(), n) != members_.end())
                present.push_back(n);
            else if (std::find(to_come_.begin(), to_come_.end(), n) == to_come_.end())
                raise(PyExc_ImportError, name_ + "." + n + " is listed but was never registered");
        }
        for (const auto &n : members_)
            if (std::find(order_.begin(), order_.end(), n) == order_.end())
                raise(PyExc_ImportError, name_ + "." + n + " was registered but is not listed");
        // The members in the listed order, then what is not a member (the
        // docstring).
        py::dict ordered;
        for (const auto &n : present) ordered[py::str(n)] = ns_[py::str(n)];
        for (auto item : ns_)
            if (!ordered.contains(item.first)) ordered[item.first] = item.second;
        ns_ = ordered;
    }
    py::dict ns = ns_;
    ns["__module__"] = m_.attr("__name__");
    ns["__qualname__"] = name_;
    // inspect.signature(cls) ignores a builtin __init__ but reads the text
    // signature a class docstring starts with: give the class one built
    // from its __init__'s, then put the readable docstring back.
    py::object doc = ns.contains("__doc__") ? py::object(ns["__doc__"]) : py::none();
    bool patched = false;
    if (ns.contains("__init__")) {
        py::object init = ns["__init__"];
        py::object f = py::getattr(init, "__func__", init);
        py::object ts = py::getattr(f, "__text_signature__", py::none());
        if (py::isinstance<py::str>(ts)) {
            std::string sig = ts.cast<std::string>();  // "(self, a=1, ...)"
            // For "(self, a=1)" the search starts after the bracket and finds "self" at 1, which
            // leaves ", a=1)". Skipping blanks and commas gives "a=1)", and the docstring becomes
            // "Name(a=1)" plus the marker. "(self)" gives "Name()".
            std::size_t start = sig.find_first_not_of(" ", 1);
            if (sig.compare(start, 5, "$self") == 0)
                start += 5;
            else if (sig.compare(start, 4, "self") == 0)
                start += 4;
            else
                start = std::string::npos;
            if (start != std::string::npos) {
                std::string rest = sig.substr(start);
                std::size_t k = rest.find_first_not_of(" ,");
                rest = k == std::string::npos ? ")" : rest.substr(k);
                ns["__doc__"] = name_ + "(" + rest + "\n--\n\n";
                patched = true;
            }
        }
    }
    py::object cls;
    // A metaclass or class keywords need types.new_class, which lets the metaclass prepare the
    // namespace before exec_body fills it. The plain type() call below still picks up a metaclass
    // inherited from the bases.
    if (meta_ || kw_.size()) {
        py::dict kw = kw_;
        if (meta_) kw["metaclass"] = meta_;
        py::dict body = ns;
        py::cpp_function exec_body([body](py::dict target) { target.attr("update")(body); });
        cls = py::module_::import("types").attr("new_class")(name_, bases_, kw, exec_body);
    } else {
        auto type = py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type);
        cls = type(name_, bases_, ns);
    }
    // The type keeps its own C copy of the docstring it was created with, and its text signature
    // is read from there, so assigning __doc__ now does not lose the signature.
    if (patched) cls.attr("__doc__") = doc;
    // A base's __init_subclass__ may have wrapped members in Python
    // functions (scikit-learn's output wrappers do) that copied the
    // builtin's internal qualified name: give them the class's.
    py::dict final_ns = cls.attr("__dict__");
    for (const auto &n : members_) {
        py::object member = final_ns.attr("get")(n);
        if (PyFunction_Check(member.ptr())) member.attr("__qualname__") = name_ + "." + n;
    }
    m_.attr(name_.c_str()) = cls;
    detail_record_class(name_, cls);
    return cls;
}

}  // namespace tessaryn
