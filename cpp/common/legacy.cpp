// Older binding helpers, kept only while modules move onto the vocabulary.
#include "tessaryn/legacy.hpp"

namespace tessaryn {

namespace {
std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }
}  // namespace

// Works in passes over one slot per parameter: positionals, keywords, the count check, missing
// arguments, then defaults. A null slot means not given, so an explicit None counts as a value.
// params must list the n_pos positional parameters first, and rest, when not null, collects
// unknown keywords instead of refusing them. n_self only shifts the counts in the too-many
// message, for a self that is not in args.
std::vector<py::object> bind_args(const std::string &qualname, const std::vector<Param> &params,
                                  std::size_t n_pos, const py::args &args,
                                  const py::kwargs &kwargs, py::dict *rest, std::size_t n_self) {
    const std::string f = qualname + "()";
    std::vector<py::object> out(params.size());
    const std::size_t n_args = args.size();
    // Surplus positionals are left for the count check below, so a bad keyword is reported first.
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
    // With n_pos 3, one of them required, n_self 1 and four positionals in args, this reads "takes
    // from 2 to 4 positional arguments but 5 were given".
    if (n_args > n_pos) {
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
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < n_pos; ++i)
        if (!out[i] && !params[i].dflt) missing.push_back(std::string("'") + params[i].name + "'");
    if (!missing.empty()) {
        // One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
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

py::object late(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

// ns is a handle to the caller's dict, so the entries written here show up there too.
py::object make_class(const py::module_ &m, const char *name, const py::tuple &bases,
                      py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    if (!ns.contains("__qualname__")) ns["__qualname__"] = name;
    // inspect.signature(cls) ignores a built-in __init__, but reads the text
    // signature the class docstring starts with: give the class one built
    // from its __init__'s, then put the readable docstring back.
    py::object doc = ns.contains("__doc__") ? py::object(ns["__doc__"]) : py::none();
    std::string prefix = std::string(name) + "(";
    // A docstring that already opens with the class name and a parenthesis is taken to carry its
    // own signature and is left alone.
    bool has_sig = py::isinstance<py::str>(doc) && doc.cast<std::string>().rfind(prefix, 0) == 0;
    bool patched = false;
    if (!has_sig && ns.contains("__init__")) {
        py::object init = ns["__init__"];
        py::object f = py::getattr(init, "__func__", init);
        py::object ts = py::getattr(f, "__text_signature__", py::none());
        if (py::isinstance<py::str>(ts)) {
            std::string sig = ts.cast<std::string>();  // "(self, a=1, ...)"
            // For "(self, a=1)" start moves from 1 to 5, the rest ", a=1)" is cut to "a=1)", and
            // the docstring becomes "Name(a=1)" plus the "--" marker line. For "(self)" only ")"
            // is left. A first parameter that does not begin with self leaves the class unpatched.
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
    // type() copied the patched docstring into the C-level tp_doc, where __text_signature__ is
    // read from; this assignment changes only the __doc__ entry in the class dict, so the
    // signature survives.
    if (patched) cls.attr("__doc__") = doc;
    return cls;
}

}  // namespace tessaryn
