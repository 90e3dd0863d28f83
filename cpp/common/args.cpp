/*
 * Turns a Python-style declaration such as "f(a, b=1)" into a parameter table, then uses that
 * table to bind calls from Python to C++ bodies. The constructor sends the text through an
 * embedded Python parser and stores what it reports about each parameter; bind() later yields one
 * object per parameter, in declaration order, or throws a TypeError worded like the interpreter's.
 * Positional parameters come first in the table, and binding relies on this to use an argument's
 * position as its index. The last part builds builtin function objects that carry a name and
 * docstring of their own and forward calls to an inner callable.
 */
#include "tessaryn/args.hpp"
#include "tessaryn/module.hpp"

namespace tessaryn {

// Compares type pointers, so subclasses are refused: True fails where int is expected, although
// bool derives from int. None passes only when none_ok is set. A mismatch throws, so code after
// the call can rely on the exact type.
void check_exact(const py::handle &value, PyTypeObject *expected, const char *argname,
                 bool none_ok) {
    if (Py_TYPE(value.ptr()) == expected) return;
    if (none_ok && value.is_none()) return;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
                 expected->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

namespace {

// Parses "name(params)" with Python's own parser, once per declaration.
const char *const PARSER = R"PY(
import ast

def _default(node):
    # Literals only: inspect reads nothing else from a builtin's text
    # signature.  NaN, which has no literal, is written "1e309 - 1e309"
    # (inspect folds that difference of two constants).
    if (isinstance(node, ast.BinOp) and isinstance(node.op, ast.Sub)
            and all(isinstance(v, ast.Constant) and v.value == 1e309 for v in (node.left, node.right))):
        return float("nan"), "1e309 - 1e309"
    value = ast.literal_eval(node)
    return value, repr(value)

def parse(decl):
    i = decl.index("(")
    name = decl[:i].strip()
    if not name.isidentifier():
        raise ValueError(f"bad function name in {decl!r}")
    f = ast.parse("def _f" + decl[i:] + ": pass").body[0]
    a, a_returns = f.args, f.returns
    out = []
    def ann(p):
        return None if p.annotation is None else ast.unparse(p.annotation)
    pos = a.posonlyargs + a.args
    dflts = [None] * (len(pos) - len(a.defaults)) + list(a.defaults)
    for k, (p, d) in enumerate(zip(pos, dflts)):
        out.append((p.arg, 0 if k < len(a.posonlyargs) else 1, d is not None,
                    None if d is None else _default(d), ann(p)))
    if a.vararg:
        out.append((a.vararg.arg, 2, False, None, None))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((p.arg, 3, d is not None, None if d is None else _default(d), ann(p)))
    if a.kwarg:
        out.append((a.kwarg.arg, 4, False, None, None))
    parts = []
    for n, kind, has_d, d, _ in out:
        if kind == 3 and not any(o[1] == 2 for o in out) and "*" not in parts:
            parts.append("*")
        text = {2: "*" + n, 4: "**" + n}.get(kind, n)
        if has_d:
            text += "=" + d[1]
        parts.append(text)
    n_posonly = len(a.posonlyargs)
    if n_posonly:
        parts.insert(n_posonly, "/")
    returns = None if a_returns is None else ast.unparse(a_returns)
    return name, out, "(" + ", ".join(parts) + ")", returns
)PY";

// Runs the Python source only while the object behind kept() is still empty, then stores the parse
// function there for later calls. That function keeps the fresh namespace alive as its globals,
// which is how it still finds ast and _default afterwards.
py::object parser() {
    py::object &p = kept("tessaryn.signature_parser");
    if (!p) {
        py::dict ns;
        ns["__builtins__"] = py::module_::import("builtins");
        py::exec(PARSER, ns);
        p = ns["parse"];
    }
    return p;
}

// Maps annotation text to the type object that check_exact compares against. The text comes from
// ast.unparse, so "int|None" arrives here as "int | None"; the 7-character suffix is cut off,
// leaving "int" with none_ok set. An annotation outside this short list raises ValueError when the
// signature is built, not when it is called.
PyTypeObject *exact_type(const std::string &ann, bool &none_ok) {
    std::string t = ann;
    none_ok = false;
    const std::string suffix = " | None";
    if (t.size() > suffix.size() &&
        t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0) {
        none_ok = true;
        t = t.substr(0, t.size() - suffix.size());
    }
    if (t == "int") return &PyLong_Type;
    if (t == "float") return &PyFloat_Type;
    if (t == "str") return &PyUnicode_Type;
    if (t == "list") return &PyList_Type;
    if (t == "dict") return &PyDict_Type;
    if (t == "tuple") return &PyTuple_Type;
    if (t == "bool") return &PyBool_Type;
    raise(PyExc_ValueError, "unsupported exact-type annotation: " + ann);
}

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists names.
py::str name_list(const std::vector<py::object> &names) {
    py::list parts;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const char *sep = "";
        // With three names the separators are "", ", " and ", and "; with two, the second is " and
        // " without a comma.
        if (i) sep = (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        parts.append(
            py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%s'%U'", sep, names[i].ptr())));
    }
    return py::str("").attr("join")(parts);
}

}  // namespace

Signature::Signature(const char *decl, const std::string &qual_prefix) {
    // The parser returns (name, parameters, text, return annotation). For "f(a, /, b=1, *, c)" the
    // parameters are a with kind 0, b with kind 1 and default (1, "1"), and c with kind 3, and the
    // text is rebuilt as "(a, /, b=1, *, c)".
    py::tuple parsed = parser()(decl);
    name_ = parsed[0].cast<std::string>();
    qualname_ = qual_prefix + name_;
    text_ = parsed[2].cast<std::string>();
    for (py::handle item : py::list(parsed[1])) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        Parameter p;
        p.name_utf8 = t[0].cast<std::string>();
        // Interning lets bind() match most keywords by pointer, since keyword names written in
        // Python source are interned too.
        p.name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p.name_utf8.c_str()));
        // The cast depends on the enumerators having the same values as the kind numbers in the
        // Python source.
        p.kind = static_cast<ParamKind>(t[1].cast<int>());
        // Element 0 is the default's value; element 1 is its text, already used in the signature.
        // A default of None is stored as the None object, so an empty dflt means that the
        // parameter is required. Calls that omit the argument all receive this same object.
        if (t[2].cast<bool>()) p.dflt = py::tuple(t[3])[0];
        if (!t[4].is_none()) {
            p.annotation = t[4].cast<std::string>();
            p.exact = exact_type(p.annotation, p.none_ok);
        }
        if (p.kind == ParamKind::PositionalOnly || p.kind == ParamKind::PositionalOrKeyword)
            ++n_positional_;
        // The size before push_back is the index this parameter is about to get. Both indexes are
        // tested against 0 later, a negative value meaning that the declaration has no such
        // parameter.
        if (p.kind == ParamKind::VarPositional) varargs_ = (std::ptrdiff_t)params_.size();
        if (p.kind == ParamKind::VarKeyword) varkw_ = (std::ptrdiff_t)params_.size();
        params_.push_back(std::move(p));
    }
    if (!parsed[3].is_none()) returns_ = parsed[3].cast<std::string>();
}

// Writes the signature in front of the "\n--\n\n" marker, the layout from which the interpreter
// splits a builtin's docstring into __text_signature__ and __doc__. A null doc leaves the
// signature alone.
std::string Signature::docstring(const char *doc, const char *shown_name) const {
    std::string s = shown_name ? shown_name : name_;
    s += text_;
    s += "\n--\n\n";
    if (doc) s += doc;
    return s;
}

// Builds the message for surplus positional arguments. For "f(a, b=1, *, c)" called with three
// positional values and c, it reads "f() takes from 1 to 2 positional arguments but 3 positional
// arguments (and 1 keyword-only argument) were given". Counting the leading parameters without a
// default is enough to find the required ones, because Python's grammar allows no required
// positional parameter after an optional one.
void Signature::too_many_positional(std::size_t given, const py::kwargs &kwargs) const {
    const std::size_t most = n_positional_;
    std::size_t n_req = 0;
    while (n_req < most && !params_[n_req].dflt) ++n_req;
    std::size_t kw_given = 0;
    for (const Parameter &p : params_)
        if (p.kind == ParamKind::KeywordOnly && kwargs &&
            PyDict_Contains(kwargs.ptr(), p.name.ptr()) == 1)
            ++kw_given;
    const std::string takes = n_req < most
                                  ? "from " + std::to_string(n_req) + " to " + std::to_string(most)
                                  : std::to_string(most);
    std::string kw_part;
    if (kw_given)
        kw_part = " positional argument" + plural(given) + " (and " + std::to_string(kw_given) +
                  " keyword-only argument" + plural(kw_given) + ")";
    // A range always reads "arguments", as the interpreter writes it.
    raise(PyExc_TypeError, qualname_ + "() takes " + takes + " positional argument" +
                               plural(n_req < most ? 2 : most) + " but " + std::to_string(given) +
                               kw_part + " " + (given == 1 && !kw_given ? "was" : "were") +
                               " given");
}

// Reports every unfilled required parameter of one group in a single error, or returns quietly if
// there is none. It must run before defaults are filled in, while an empty slot still means that
// the caller gave nothing.
void Signature::missing(const std::vector<py::object> &out, bool kwonly) const {
    std::vector<py::object> names;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const Parameter &p = params_[i];
        const bool positional =
            p.kind == ParamKind::PositionalOnly || p.kind == ParamKind::PositionalOrKeyword;
        if ((kwonly ? p.kind == ParamKind::KeywordOnly : positional) && !out[i] && !p.dflt)
            names.push_back(p.name);
    }
    if (names.empty()) return;
    py::str list = name_list(names);
    // The named locals keep the string objects alive while the raw pointers are being formatted.
    py::str q(qualname_);
    raise_fmt(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", q.ptr(),
              (Py_ssize_t)names.size(), kwonly ? "keyword-only" : "positional",
              names.size() == 1 ? "" : "s", list.ptr());
}

// Binds in a fixed order: positional values, keywords, missing checks, then defaults and type
// checks. The result has one entry per parameter, with a tuple in the *args slot and a dict in the
// **kwargs slot even when nothing was collected.
std::vector<py::object> Signature::bind(const py::args &args, const py::kwargs &kwargs) const {
    std::vector<py::object> out(params_.size());
    const std::size_t n_args = args.size();
    if (n_args > n_positional_ && varargs_ < 0) too_many_positional(n_args, kwargs);
    for (std::size_t i = 0; i < n_args && i < n_positional_; ++i)
        out[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), i));
    // With two positional parameters and five arguments this takes items 2 to 4; with one argument
    // the bounds are 1 and 1, which gives an empty tuple.
    if (varargs_ >= 0)
        out[varargs_] = py::reinterpret_steal<py::object>(PyTuple_GetSlice(
            args.ptr(), (Py_ssize_t)std::min(n_args, n_positional_), (Py_ssize_t)n_args));
    py::dict rest;
    std::vector<py::object> posonly_as_kw;
    if (kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                raise(PyExc_TypeError, qualname_ + "() keywords must be strings");
            }
            std::ptrdiff_t j = -1;
            // Pointer comparison settles the usual case cheaply. It can miss a key built at run
            // time, which need not be interned, so a comparison by value follows before the name
            // counts as unknown.
            for (std::size_t k = 0; k < params_.size(); ++k) {
                if (params_[k].name.ptr() == key) {
                    j = (std::ptrdiff_t)k;
                    break;
                }
            }
            if (j < 0) {
                for (std::size_t k = 0; k < params_.size(); ++k) {
                    const int eq = PyObject_RichCompareBool(params_[k].name.ptr(), key, Py_EQ);
                    // The comparison can run Python code when the key is an instance of a str
                    // subclass, so it may fail with an exception.
                    if (eq < 0) throw py::error_already_set();
                    if (eq) {
                        j = (std::ptrdiff_t)k;
                        break;
                    }
                }
            }
            const ParamKind kind = j < 0 ? ParamKind::VarKeyword : params_[j].kind;
            // A keyword spelled like the *args or **kwargs parameter does not fill that slot. For
            // "f(*args, **kw)", the call f(args=1) puts "args" into kw.
            if (j >= 0 && (kind == ParamKind::VarPositional || kind == ParamKind::VarKeyword))
                j = -1;
            // A positional-only name is free for use as a keyword when there is a ** parameter:
            // with "f(a, /, **kw)", f(1, a=2) gives a=1 and kw={'a': 2}. Without one, the names
            // are collected so that a single error can list them all after the loop.
            if (j >= 0 && kind == ParamKind::PositionalOnly) {
                if (varkw_ >= 0) {
                    rest[key] = value;
                    continue;
                }
                posonly_as_kw.push_back(params_[j].name);
                continue;
            }
            if (j < 0) {
                if (varkw_ >= 0) {
                    rest[key] = value;
                    continue;
                }
                py::str q(qualname_);
                raise_fmt(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", q.ptr(),
                          key);
            }
            // The slot was already filled by position, as in f(1, a=2) for "f(a)".
            if (out[j]) {
                py::str q(qualname_);
                raise_fmt(PyExc_TypeError, "%U() got multiple values for argument '%U'", q.ptr(),
                          key);
            }
            out[j] = py::reinterpret_borrow<py::object>(value);
        }
    }
    if (!posonly_as_kw.empty()) {
        py::list names;
        for (auto &n : posonly_as_kw) names.append(n);
        py::str joined = py::str(", ").attr("join")(names);
        py::str q(qualname_);
        raise_fmt(PyExc_TypeError,
                  "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                  q.ptr(), joined.ptr());
    }
    // Positional parameters are checked first, so missing keyword-only ones are reported only when
    // no positional one is missing.
    missing(out, false);
    missing(out, true);
    if (varkw_ >= 0) out[varkw_] = rest;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const Parameter &p = params_[i];
        if (!out[i]) {
            out[i] = p.dflt;
            continue;
        }
        // The default object is exempt from the type check, even when passed explicitly. For "n:
        // int = None", None is therefore accepted although none_ok is false.
        if (p.exact && !(p.dflt && out[i].is(p.dflt)))
            check_exact(out[i], p.exact, p.name_utf8.c_str(), p.none_ok);
    }
    return out;
}

namespace detail {
// Stores the annotations as text in a dict on the scope, keyed by qualified name. A function
// without annotations adds no entry, and the table is created when the first annotated one
// arrives.
void record_types(const Signature &sig, const py::handle &scope) {
    py::dict types;
    for (const Parameter &p : sig.params())
        if (!p.annotation.empty()) types[p.name] = py::str(p.annotation);
    // "return" cannot collide with a parameter, because it is a reserved word in Python.
    if (!sig.returns().empty()) types["return"] = py::str(sig.returns());
    if (!types.size()) return;
    py::object table = py::getattr(scope, "__declared_types__", py::none());
    if (table.is_none()) {
        table = py::dict();
        py::setattr(scope, "__declared_types__", table);
    }
    table[py::str(sig.qualname())] = types;
}

// Compares the C++ body's argument count with the declaration at import, before a call could read
// a slot that does not exist. *args and **kwargs count as one argument each.
void check_arity(const Signature &sig, std::size_t arity) {
    if (arity != sig.size())
        raise(PyExc_ImportError, "binding of " + sig.qualname() + sig.text() +
                                     ": the C++ body takes " + std::to_string(arity) +
                                     " arguments, the parameter list has " +
                                     std::to_string(sig.size()));
}
}  // namespace detail

}  // namespace tessaryn

namespace tessaryn::detail {

namespace {

// A public function's method record, with what it forwards to.  Records are
// made at import and live for the whole process, as the functions do.
struct PublicFunction {
    PyMethodDef def;  // first: the function object points at it
    // These own the characters that def.ml_name and def.ml_doc point at, so they must not change
    // once the function exists.
    std::string name, doc;
    // An owned reference, taken over from the caller of public_function.
    PyObject *inner;
};

// Finds the record from the function object: m_ml points at def, and def is the first member, so
// the same address is the PublicFunction. The arguments go on as they came, including the offset
// flag in nargsf, so no tuple or dict is built on the way.
PyObject *forward_call(PyObject *callable, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) {
    const PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(callable)->m_ml;
    const auto *f = reinterpret_cast<const PublicFunction *>(def);
    return PyObject_Vectorcall(f->inner, args, nargsf, kwnames);
}

// Reached only through the type's own __call__ slot, which does not pass the
// function itself.
PyObject *unbound_call(PyObject *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "call the function itself, not its type's __call__");
    return nullptr;
}

}  // namespace

py::object public_function(py::object inner, const std::string &name, const std::string &doc,
                           const py::handle &scope, bool method) {
    auto *f = new PublicFunction();
    f->name = name;
    f->doc = doc;
    f->inner = inner.release().ptr();
    // The pointers must come from the record's own copies, since the name and doc parameters may
    // be gone after the call.
    f->def.ml_name = f->name.c_str();
    f->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unbound_call));
    f->def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    f->def.ml_doc = f->doc.c_str();
    py::object module_name = py::getattr(scope, "__name__");
    PyObject *fn = PyCMethod_New(&f->def, scope.ptr(), module_name.ptr(), nullptr);
    if (!fn) throw py::error_already_set();
    // Ordinary calls use this vectorcall entry instead of ml_meth, so it must be set before the
    // function is handed out.
    reinterpret_cast<PyCFunctionObject *>(fn)->vectorcall = &forward_call;
    auto out = py::reinterpret_steal<py::object>(fn);
    if (!method) return out;
    // A builtin function does not bind self when looked up on an instance. The instancemethod
    // wrapper does, so methods need it.
    PyObject *m = PyInstanceMethod_New(out.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

}  // namespace tessaryn::detail
