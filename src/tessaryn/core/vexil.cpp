// tessaryn.core.vexil: array utilities (Parts 1.101 to 1.105).
//
// NumPy and pandas are module attributes (`np`, `pd`, `Generator`), looked up
// at call time, so the calls the Parts name (pandas' factorize, NumPy's set
// operations, ...) stay calls that a test can replace. The hot loops run in
// the kernels of tessaryn/vexil.hpp with the GIL released.
#include <string>
#include <vector>

#include "tessaryn/common.hpp"
#include "tessaryn/vexil.hpp"

namespace py = pybind11;
using namespace tessaryn;
namespace k = tessaryn::vexil;

namespace {

PyObject *g_module = nullptr;  // strong reference, kept until shutdown

// ------------------------------------------------------------- basics

py::object G(const char *name) {
    return py::reinterpret_borrow<py::object>(g_module).attr(name);
}
py::object np_() { return G("np"); }
py::object pd_() { return G("pd"); }

bool rich(const py::handle &a, const py::handle &b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// `version_text < other` (or another comparison) as plain string comparison.
bool version_cmp(const py::object &module, const char *other, int op) {
    return rich(module.attr("__version__"), py::str(other), op);
}

py::object asarray(const py::handle &o) { return np_().attr("asarray")(o); }

bool is_ndarray(const py::handle &o) { return py::isinstance<py::array>(o); }

// A NumPy array of int64 from `n` values.
py::array_t<std::int64_t> i64_array(std::int64_t n) { return py::array_t<std::int64_t>(n); }

py::tuple to_tuple(const std::vector<py::object> &items) {
    py::tuple t(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) t[i] = items[i];
    return t;
}

[[noreturn]] void unexpected_kw(const char *fname, const py::handle &key) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key.ptr());
    throw py::error_already_set();
}
[[noreturn]] void missing_kwonly(const char *fname, const char *names) {
    PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument%s", fname, names);
    throw py::error_already_set();
}

// ------------------------------------------------------------- Part 1.105: lengths

void check_same_length_impl(const std::vector<py::handle> &arrays, const py::handle &allow_none) {
    if (arrays.empty()) raise(PyExc_ValueError, "At least one array required as input");
    if (arrays.size() == 1) return;
    bool have = false;
    Py_ssize_t first = 0;
    for (const auto &a : arrays) {
        if (a.is_none()) {
            if (!truthy(allow_none)) raise(PyExc_ValueError, "Found array that is None");
            continue;
        }
        const Py_ssize_t len = py::len(a);
        if (!have) {
            first = len;
            have = true;
        } else if (len != first) {
            raise(PyExc_ValueError, "Arrays must have the same length. " + std::to_string(len) +
                                        " != " + std::to_string(first));
        }
    }
}

py::object check_same_length(py::args arrays, py::kwargs kwargs) {
    py::object allow_none = py::bool_(true);
    for (auto item : kwargs) {
        if (py::str(item.first).cast<std::string>() == "allow_None")
            allow_none = py::reinterpret_borrow<py::object>(item.second);
        else
            unexpected_kw("check_same_length", item.first);
    }
    std::vector<py::handle> v(arrays.begin(), arrays.end());
    check_same_length_impl(v, allow_none);
    return py::none();
}

// ------------------------------------------------------------- Part 1.101

py::object check_random_state(const py::object &random_state) {
    py::object np = np_();
    if (random_state.is_none()) return np.attr("random").attr("default_rng")();
    if (py::isinstance(random_state, G("Generator"))) return random_state;
    if (PyLong_Check(random_state.ptr())) return np.attr("random").attr("default_rng")(random_state);
    raise(PyExc_ValueError, "Random state must be np.random.Generator or int ");
}

py::object np_hstack(const py::object &tup, const py::object &dtype) {
    py::object np = np_();
    if (version_cmp(np, "1.24.0", Py_LT)) return np.attr("hstack")(tup).attr("astype")(dtype);
    return np.attr("hstack")(tup, py::arg("dtype") = dtype);
}

py::object pd_factorize(const py::object &a) {
    py::object pd = pd_();
    if (version_cmp(pd, "2", Py_GE))
        return pd.attr("factorize")(a, true, py::arg("use_na_sentinel") = py::none());
    return pd.attr("factorize")(a, true, py::arg("na_sentinel") = py::none());
}

py::object unique_1d_pd(const py::object &a_in, const py::object &return_inverse,
                        const py::object &return_index, const py::object &return_counts) {
    py::object np = np_(), pd = pd_();
    py::object a = np.attr("asarray")(a_in);
    if (rich(a.attr("dtype"), py::module_::import("builtins").attr("bool"), Py_EQ))
        return np.attr("unique")(a, py::arg("return_index") = return_index,
                                 py::arg("return_inverse") = return_inverse,
                                 py::arg("return_counts") = return_counts);
    py::object ser = pd.attr("Series")(a).attr("astype")("category");
    py::object cats = ser.attr("cat").attr("categories");
    const bool old = version_cmp(pd, "2.0", Py_LT);
    auto lookup = [&](const py::object &s) -> py::object {
        if (old) return s.attr("loc")[cats];
        return s[cats];
    };
    std::vector<py::object> out{np.attr("asarray")(cats)};
    if (truthy(return_index)) {
        py::object kept = ser[ser.attr("duplicated")().attr("__invert__")()];
        py::object second =
            pd.attr("Series")(kept.attr("index"), py::arg("index") = kept.attr("values"));
        out.push_back(np.attr("asarray")(lookup(second).attr("values")));
    }
    if (truthy(return_inverse)) out.push_back(ser.attr("cat").attr("codes").attr("values"));
    if (truthy(return_counts))
        out.push_back(np.attr("asarray")(lookup(ser.attr("value_counts")())));
    if (out.size() == 1) return out[0];
    return to_tuple(out);
}

// First positions and counts of the codes in [0, k), with the GIL released.
void codes_first_counts(const py::object &codes_obj, std::int64_t k,
                        py::array_t<std::int64_t> &first, py::array_t<std::int64_t> &counts) {
    auto codes = as_carray<std::int64_t>(codes_obj);
    first = i64_array(k);
    counts = i64_array(k);
    const std::int64_t *c = codes.data();
    const std::int64_t n = codes.size();
    std::int64_t *f = first.mutable_data(), *cnt = counts.mutable_data();
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = k::first_and_counts(c, n, k, f, cnt);
    }
    if (!ok) raise(PyExc_ValueError, "factorization codes out of range");
}

py::object unique_impl(const py::object &X, const py::object &return_counts,
                       const py::object &return_index, const py::object &return_inverse) {
    const bool inv = truthy(return_inverse);
    const bool idx = truthy(return_index);
    const bool cnt = truthy(return_counts);
    py::object pd = pd_();
    if (!inv && !idx && !cnt) return pd.attr("unique")(X);
    if (version_cmp(pd, "1.1.2", Py_LT)) return unique_1d_pd(X, return_inverse, return_index, return_counts);
    py::object fr = pd_factorize(X);
    py::object codes = fr[py::int_(0)], uniques = fr[py::int_(1)];
    std::vector<py::object> out{uniques};
    if (idx || cnt) {
        py::array_t<std::int64_t> first, counts;
        codes_first_counts(codes, static_cast<std::int64_t>(py::len(uniques)), first, counts);
        if (idx) out.push_back(first);
        if (inv) out.push_back(codes);
        if (cnt) out.push_back(counts);
    } else {
        out.push_back(codes);
    }
    return to_tuple(out);
}

}  // namespace

PYBIND11_MODULE(vexil, m) {
    g_module = m.ptr();
    Py_INCREF(g_module);

    // Module make-up (Part 1.105).
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Any", "Dict", "Iterable", "Literal", "Tuple", "Union", "overload"})
        m.attr(name) = typing.attr(name);
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("Generator") = py::module_::import("numpy.random").attr("Generator");

    py::options opts;
    opts.disable_function_signatures();

    // ---- Part 1.101
    tessaryn::def(m, "check_random_state", &check_random_state,
                  "Turn None, an int seed or a Generator into a NumPy Generator.",
                  py::arg("random_state") = py::none());
    tessaryn::def(m, "np_hstack", &np_hstack,
                  "NumPy's hstack with an optional result dtype on every NumPy release.",
                  py::arg("tup"), py::kw_only(), py::arg("dtype") = py::none());
    tessaryn::def(m, "pd_factorize", &pd_factorize,
                  "pandas' factorize, sorted, with missing values as a value of their own.",
                  py::arg("a"));
    tessaryn::def(m, "unique", &unique_impl,
                  "Distinct values (order of appearance without flags, sorted with any flag),\n"
                  "then first positions, inverse and counts as asked.",
                  py::arg("X"), py::arg("return_counts") = false, py::arg("return_index") = false,
                  py::arg("return_inverse") = false);
    tessaryn::def(m, "unique_1d_pd", &unique_1d_pd,
                  "unique() for pandas releases before 1.1.2, built on the categorical type.",
                  py::arg("a"), py::arg("return_inverse") = false, py::arg("return_index") = false,
                  py::arg("return_counts") = false);

    // ---- Part 1.105
    m.def("check_same_length", &check_same_length,
          py::doc("check_same_length(*arrays, allow_None=True)\n--\n\n"
                  "Raise ValueError unless all arrays (None skipped when allowed) share one length."));
}
