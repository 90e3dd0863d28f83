/*
 * Gives C++ code the behaviour that Python statements and calls have in the interpreter, down to
 * the wording of the errors. Failures travel in one way: a Python error is set and then thrown as
 * py::error_already_set, so callers see a C++ exception and no return codes. The helpers for truth
 * tests, naming and raising serve the larger ones, which bind arguments, unpack iterables, create
 * classes, run context managers and wrap a C++ function as a Python iterator.
 */
#include "tessaryn/common.hpp"

#include <cxxabi.h>

namespace tessaryn {

// The error_already_set constructor takes the error just set out of the interpreter, so the two
// steps belong together. Neither this function nor its two siblings ever returns.
void raise(PyObject *exc, const std::string &msg) {
    PyErr_SetString(exc, msg.c_str());
    throw py::error_already_set();
}

void raise_none(PyObject *exc) {
    PyErr_SetNone(exc);
    throw py::error_already_set();
}

// The interpreter treats the argument specially when it creates the exception: a tuple is spread
// over the constructor's arguments, and an instance of exc is used as the exception itself.
void raise_obj(PyObject *exc, const py::handle &arg) {
    PyErr_SetObject(exc, arg.ptr());
    throw py::error_already_set();
}

// Accepts the expected type itself but none of its subclasses, plus None where none_ok allows it.
void check_exact(const py::handle &value, PyTypeObject *expected, const char *argname,
                 bool none_ok) {
    if (Py_TYPE(value.ptr()) == expected) return;
    if (none_ok && value.is_none()) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argname, expected->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

// The test can run an object's own __bool__ or __len__, so it can fail. A NumPy array with several
// elements, for example, raises ValueError here.
bool truthy(const py::handle &o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The comparison may return an object that is not a bool, so its truth is tested separately. There
// is no identity shortcut as in PyObject_RichCompareBool: a NaN compared with itself for equality
// gives false.
bool compare(const py::handle &a, const py::handle &b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

// Names a callable for error messages: json.dumps gives "json.dumps()", len gives "len()" because
// the builtins prefix is dropped, and an object without a name, such as a functools.partial, gives
// "partial object".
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

// Adds the items of a ** argument to kw in place; f is used only for the messages. A key already
// in kw is an error, whether it came from an explicit keyword or an earlier mapping. Keys merged
// before a failure stay in kw.
void merge_star_star(const py::handle &f, py::dict &kw, const py::handle &mapping) {
    py::object keys;
    if (PyDict_Check(mapping.ptr())) {
        // Copying the keys to a list keeps the loop valid if looking up a value changes the dict's
        // size.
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
        // The value is fetched through normal indexing, so a mapping's own __getitem__ is
        // respected.
        kw[key] = mapping[key];
    }
}

namespace {
std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }
}  // namespace

// Binds against a table whose first n_pos entries are positional and whose others are
// keyword-only. Unknown keywords go into rest, or raise an error if rest is null. n_self is the
// number of leading arguments, such as self, that the caller has already removed; it affects only
// the counts in the message.
std::vector<py::object> bind_args(const std::string &qualname, const std::vector<Param> &params,
                                  std::size_t n_pos, const py::args &args,
                                  const py::kwargs &kwargs, py::dict *rest, std::size_t n_self) {
    const std::string f = qualname + "()";
    std::vector<py::object> out(params.size());
    const std::size_t n_args = args.size();
    // Surplus positional values are left out here and reported after the keyword loop, so a wrong
    // keyword is the first error seen.
    for (std::size_t i = 0; i < n_args && i < n_pos; ++i) out[i] = args[i];
    for (auto item : kwargs) {
        const std::string key = py::str(item.first).cast<std::string>();
        std::size_t j = 0;
        while (j < params.size() && key != params[j].name) ++j;
        if (j == params.size()) {
            if (rest) {
                (*rest)[item.first] = item.second;
                continue;
            }
            raise(PyExc_TypeError, f + " got an unexpected keyword argument '" + key + "'");
        }
        if (out[j]) raise(PyExc_TypeError, f + " got multiple values for argument '" + key + "'");
        out[j] = py::reinterpret_borrow<py::object>(item.second);
    }
    if (n_args > n_pos) {
        // With two required parameters, n_self 1 and three arguments, the message says that the
        // function takes 3 positional arguments but 4 were given, as the interpreter counts self.
        const std::size_t given = n_args + n_self, most = n_pos + n_self;
        std::size_t n_req = 0;
        while (n_req < n_pos && !params[n_req].dflt) ++n_req;
        std::size_t kw_given = 0;
        for (std::size_t i = n_pos; i < params.size(); ++i)
            if (kwargs.contains(params[i].name)) ++kw_given;
        n_req += n_self;
        const std::string takes = n_req < most
                                      ? "from " + std::to_string(n_req) + " to " + std::to_string(most)
                                      : std::to_string(most);
        std::string kw_part;
        if (kw_given)
            kw_part = " positional argument" + plural(given) + " (and " + std::to_string(kw_given) +
                      " keyword-only argument" + plural(kw_given) + ")";
        raise(PyExc_TypeError, f + " takes " + takes + " positional argument" + plural(most) +
                                   " but " + std::to_string(given) + kw_part + " " +
                                   (given == 1 && !kw_given ? "was" : "were") + " given");
    }
    // Only the positional entries are checked. A keyword-only parameter with neither a value nor a
    // default comes back as whatever its empty dflt holds, which lets the caller tell that it was
    // omitted.
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < n_pos; ++i)
        if (!out[i] && !params[i].dflt) missing.push_back(std::string("'") + params[i].name + "'");
    if (!missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i) names += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            names += missing[i];
        }
        raise(PyExc_TypeError, f + " missing " + std::to_string(missing.size()) +
                                   " required positional argument" + plural(missing.size()) + ": " +
                                   names);
    }
    for (std::size_t i = 0; i < params.size(); ++i)
        if (!out[i]) out[i] = params[i].dflt;
    return out;
}

// Does the work of "a, b = o" for want targets and returns exactly that many items.
py::list unpack(const py::handle &o, std::size_t want) {
    PyObject *it = PyObject_GetIter(o.ptr());
    if (!it) {
        // The message is replaced only when the type has no way to iterate at all. A TypeError
        // raised inside the object's own __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(o.ptr())->tp_iter == nullptr &&
            !PySequence_Check(o.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError,
                  std::string("cannot unpack non-iterable ") + Py_TYPE(o.ptr())->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::list out;
    // One step more than wanted, to detect a surplus item. With want 2, at most three items are
    // fetched, so an endless iterator still ends in an error.
    for (std::size_t i = 0; i <= want; ++i) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item) {
            // PyIter_Next returns null both at the end and on failure; only the error indicator
            // tells them apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            if (i < want)
                raise(PyExc_ValueError, "not enough values to unpack (expected " +
                                            std::to_string(want) + ", got " + std::to_string(i) + ")");
            break;
        }
        if (i == want) {
            // The surplus item is a new reference that no wrapper owns yet, so it has to be
            // released before throwing.
            Py_DECREF(item);
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(want) + ")");
        }
        out.append(py::reinterpret_steal<py::object>(item));
    }
    return out;
}

// Imports and looks up the attribute on each call, so nothing is needed from the other module at
// load time and a replaced attribute is noticed.
py::object late(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

// Creates a class from a finished namespace. The ns handle shares the caller's dict, so the keys
// set here appear there too.
py::object make_class(const py::module_ &m, const char *name, const py::tuple &bases,
                      py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    // inspect.signature(cls) ignores a built-in __init__, but reads the text
    // signature the class docstring starts with: give the class one built
    // from its __init__'s, then put the readable docstring back.
    py::object doc = ns.contains("__doc__") ? py::object(ns["__doc__"]) : py::none();
    std::string prefix = std::string(name) + "(";
    // Searching backwards from position 0 tests only the start of the string. A docstring that
    // already opens with "Name(" is taken to carry its own signature and is left alone.
    bool has_sig = py::isinstance<py::str>(doc) && doc.cast<std::string>().rfind(prefix, 0) == 0;
    bool patched = false;
    if (!has_sig && ns.contains("__init__")) {
        py::object init = ns["__init__"];
        py::object f = py::getattr(init, "__func__", init);
        py::object ts = py::getattr(f, "__text_signature__", py::none());
        if (py::isinstance<py::str>(ts)) {
            std::string sig = ts.cast<std::string>();  // "(self, a=1, ...)"
            // For "($self, x)" the match ends at index 6, leaving ", x)", which is trimmed to "x)"
            // and gives "Name(x)" as the signature line.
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

// Runs body as a with statement would, except that the result of __enter__ is dropped. If __exit__
// returns a true value for a Python error, the error is swallowed and this function returns
// normally, so the caller cannot assume that body finished.
void with_block(const py::object &cm, const std::function<void()> &body) {
    py::object cls = py::type::of(cm);
    // Both methods are looked up on the type, as the interpreter does. Fetching __exit__ first
    // means that an object without it fails before it has been entered.
    py::object exit = cls.attr("__exit__");
    cls.attr("__enter__")(cm);
    try {
        body();
    } catch (py::error_already_set &e) {
        py::object t = e.type(), v = e.value(), tb = e.trace();
        // An error that never passed through a Python frame can have no traceback, and a null
        // object cannot be passed as an argument.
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
    // This call stands outside the try block, so an error raised by __exit__ itself is not passed
    // to __exit__ a second time.
    exit(cm, py::none(), py::none(), py::none());
}

namespace {
// The state behind one iterator. Once done is set it is never cleared, and next_fn is empty from
// then on.
struct LazyIterator {
    std::function<py::object()> next_fn;
    bool done = false;
};
}  // namespace

// Wraps next_fn as a Python iterator. The function returns the next item, or an empty object to
// signal the end; None is an ordinary item.
py::object make_lazy_iterator(std::function<py::object()> next_fn) {
    // One module-local class per extension module (the helper library is
    // linked statically into each one).
    static py::object cls;
    if (!cls) {
        // The module object exists only to give the class a scope and a module name; it is not
        // entered in sys.modules.
        py::object scope = py::module_::import("types").attr("ModuleType")("tessaryn._lazy");
        auto c = py::class_<LazyIterator>(scope, "lazy_iterator", py::module_local());
        c.def("__iter__", [](py::object self) { return self; });
        c.def("__next__", [](LazyIterator &it) -> py::object {
            // Checked first, because next_fn has been emptied by the time done is true, and
            // calling an empty std::function would throw.
            if (it.done) throw py::stop_iteration();
            py::object r;
            try {
                r = it.next_fn();
            } catch (...) {
                // An error ends the iteration for good, like an exception leaving a generator.
                // Dropping the function releases whatever it captured without waiting for the
                // iterator to be collected.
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
    // The cast needs the class registered above, so it must come after that block.
    return py::cast(LazyIterator{std::move(next_fn), false}, py::return_value_policy::move);
}

}  // namespace tessaryn
