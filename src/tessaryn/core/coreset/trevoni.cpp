// tessaryn.core.coreset.trevoni: the uniform coreset family.
//
// `sensitivity_uniform` gives every row the same sensitivity;
// `sensitivity_kmeans` clusters the rows with scikit-learn's KMeans and gives
// every row k times the size of its cluster.  `CoresetUniform` and its
// classification / regression variants are real Python classes deriving
// from the Python CoresetBase, which samples and keeps the state.
//
// Names imported from other modules are module attributes, read when a call
// needs them, so that they can be replaced at run time.
#include "tessaryn/common.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;

namespace {

PyObject *g_module = nullptr;
PyObject *g_coreset_uniform = nullptr;

py::object mod_attr(const char *name) {
    return py::reinterpret_borrow<py::object>(g_module).attr(name);
}

// The functions of this module bind their arguments with `bind_args`, so a
// wrong call gets the interpreter's own messages.

py::ssize_t length(const py::handle &X) {
    py::ssize_t n = PyObject_Length(X.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::array_t<double> sensitivity_uniform(py::args args, py::kwargs kwargs) {
    auto a = bind_args("sensitivity_uniform",
                       {{"X", py::none()}, {"y", py::none()}, {"w", py::none()}, {"dtype", py::none()}},
                       4, args, kwargs);
    py::object X = a[0], dtype = a[3];
    check_str(dtype, "dtype", true);
    const py::ssize_t n = length(X);
    py::array_t<double> out(n);
    double *p = out.mutable_data();
    const double v = 1.0 / static_cast<double>(n);
    for (py::ssize_t i = 0; i < n; ++i) p[i] = v;
    return out;
}

py::array_t<double> sensitivity_kmeans(py::args args, py::kwargs kwargs) {
    auto a = bind_args("sensitivity_kmeans",
                       {{"X", py::object()},
                        {"y", py::none()},
                        {"w", py::none()},
                        {"k", py::int_(2)},
                        {"dtype", py::none()},
                        {"random_state", py::none()}},
                       3, args, kwargs);
    py::object X = a[0], k = a[3], dtype = a[4], random_state = a[5];
    check_int(k, "k");
    check_str(dtype, "dtype", true);

    if (!dtype.is_none()) {
        bool copy = compare(X.attr("dtype").attr("name"), dtype, Py_NE);
        X = X.attr("astype")(dtype, py::arg("copy") = copy);
    }

    py::object KMeans = mod_attr("KMeans");
    py::object km = random_state.is_none() ? KMeans(k) : KMeans(k, py::arg("random_state") = random_state);
    py::array labels = mod_attr("np").attr("asarray")(km.attr("fit_predict")(X));

    const py::ssize_t n = length(X);
    if (labels.ndim() != 1 || labels.shape(0) != n)
        raise(PyExc_ValueError, "KMeans returned a label array that does not match the rows of X");
    // k as a bound on the labels; beyond 64 bits every label is below it.
    int overflow = 0;
    long long nk = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
    if (nk == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) nk = overflow > 0 ? std::numeric_limits<long long>::max()
                                    : std::numeric_limits<long long>::min();
    const double kd = PyLong_AsDouble(k.ptr());
    if (kd == -1.0 && PyErr_Occurred()) throw py::error_already_set();

    // The cluster of every row, or -1 for a label that is no cluster 0 .. k-1
    // (such a row keeps the sensitivity k).
    std::vector<long long> cluster(static_cast<size_t>(n), -1);
    const char kind = labels.dtype().kind();
    if (kind == 'i' || kind == 'u' || kind == 'b') {
        auto lab = as_carray<long long>(labels);
        if (!lab) throw py::error_already_set();
        const long long *l = lab.data();
        for (py::ssize_t i = 0; i < n; ++i)
            if (l[i] >= 0 && l[i] < nk) cluster[i] = l[i];
    } else if (kind == 'f') {
        auto lab = as_carray<double>(labels);
        if (!lab) throw py::error_already_set();
        const double *l = lab.data();
        for (py::ssize_t i = 0; i < n; ++i)
            if (l[i] >= 0 && l[i] == std::floor(l[i]) && l[i] < kd && l[i] < 9.2e18)
                cluster[i] = static_cast<long long>(l[i]);
    } else {
        raise(PyExc_TypeError, "KMeans returned cluster labels that are not numbers");
    }

    // Each row gets k times the number of rows in its cluster.
    std::unordered_map<long long, double> counts;
    for (long long c : cluster)
        if (c >= 0) counts[c] += 1.0;
    py::array_t<double> out(n);
    double *p = out.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) p[i] = cluster[i] >= 0 ? kd * counts[cluster[i]] : kd;
    return out;
}

// A KMeans seed drawn from the coreset's random state: None stays None (the
// library default), an int seed is used as it is, a NumPy Generator (or
// RandomState) yields a fresh seed, so a seeded coreset clusters the same way
// on every run.
py::object kmeans_seed(const py::object &self) {
    py::object rs = py::getattr(self, "random_state", py::none());
    if (rs.is_none()) return py::none();
    if (PyLong_Check(rs.ptr()) && !PyBool_Check(rs.ptr())) return rs;
    if (py::hasattr(rs, "integers")) return py::int_(rs.attr("integers")(0, 2147483647LL));
    if (py::hasattr(rs, "randint")) return py::int_(rs.attr("randint")(0, 2147483647LL));
    return rs;
}

void coreset_uniform_init(py::object self, py::args args, py::kwargs kwargs) {
    // Named by its qualified name, the defining class's for the subclasses too.
    py::dict extra;
    auto a = bind_args("CoresetUniform.__init__",
                       {{"algorithm", py::str("uniform")},
                        {"random_state", py::none()},
                        {"det_weights_behaviour", py::str("auto")},
                        {"deterministic_size", py::none()},
                        {"is_classification", py::bool_(false)}},
                       0, args, kwargs, &extra, 1);
    py::object algorithm = a[0], random_state = a[1], det_weights_behaviour = a[2],
               deterministic_size = a[3], is_classification = a[4];
    check_str(algorithm, "algorithm");
    check_str(det_weights_behaviour, "det_weights_behaviour");
    check_float(deterministic_size, "deterministic_size", true);

    py::object super_ = py::module_::import("builtins").attr("super");
    super_(py::handle(g_coreset_uniform), self).attr("__init__")(py::arg("random_state") = random_state);

    if (compare(self.attr("_coreset_type"), py::str("classification"), Py_EQ))
        self.attr("is_classification") = true;
    else
        self.attr("is_classification") = is_classification;

    py::object possible = self.attr("_possible_sensitivities");
    int has = PySequence_Contains(possible.ptr(), algorithm.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) raise(PyExc_ValueError, "Sensitivity must be in " + py::str(possible).cast<std::string>());

    self.attr("_algorithm") = algorithm;
    self.attr("sensitivity_kwargs") = extra;
    // Sampling defaults of this coreset: recorded with the base's sampling
    // arguments, so a build that does not name its own uses them, and used
    // by `sample` when a caller leaves them at None.
    self.attr("det_weights_behaviour") = det_weights_behaviour;
    self.attr("deterministic_size") = deterministic_size;
    py::object sample_kwargs = self.attr("sample_kwargs");
    sample_kwargs["deterministic_size"] = deterministic_size;
    sample_kwargs["det_weights_behaviour"] = det_weights_behaviour;
}

py::object coreset_uniform_sample(py::object self, py::object coreset_size,
                                  py::object deterministic_size, py::object keep_duplicates,
                                  py::object sum_to_previous, py::object det_weights_behaviour,
                                  py::object order) {
    if (deterministic_size.is_none())
        deterministic_size = py::getattr(self, "deterministic_size", py::none());
    if (det_weights_behaviour.is_none())
        det_weights_behaviour = py::getattr(self, "det_weights_behaviour", py::str("keep"));
    if (det_weights_behaviour.is_none()) det_weights_behaviour = py::str("keep");
    // "auto": the deterministic rows are taken for certain, so each stands
    // for itself and keeps its own weight, while the drawn rows estimate the
    // weight of the rest; together they estimate the total weight.
    if (compare(det_weights_behaviour, py::str("auto"), Py_EQ)) det_weights_behaviour = py::str("keep");
    py::object super_ = py::module_::import("builtins").attr("super");
    return super_(py::handle(g_coreset_uniform), self)
        .attr("sample")(py::arg("coreset_size") = coreset_size,
                        py::arg("deterministic_size") = deterministic_size,
                        py::arg("keep_duplicates") = keep_duplicates,
                        py::arg("sum_to_previous") = sum_to_previous,
                        py::arg("det_weights_behaviour") = det_weights_behaviour,
                        py::arg("order") = order);
}

py::object coreset_uniform_sensitivity(py::object self, py::object X, py::object y, py::object w) {
    (void)y;
    py::object algorithm = self.attr("algorithm");
    py::object f;
    bool kmeans = false;
    if (compare(algorithm, py::str("uniform"), Py_EQ)) {
        f = mod_attr("sensitivity_uniform");
    } else if (compare(algorithm, py::str("kmeans"), Py_EQ)) {
        f = mod_attr("sensitivity_kmeans");
        kmeans = true;
    } else {
        raise(PyExc_ValueError, "Sensitivity must be in " +
                                    py::str(self.attr("_possible_sensitivities")).cast<std::string>());
    }
    py::dict kw;
    kw["w"] = w;
    merge_star_star(f, kw, self.attr("sensitivity_kwargs"));
    if (kmeans && !kw.contains("random_state")) {
        py::object seed = kmeans_seed(self);
        if (!seed.is_none()) kw["random_state"] = seed;
    }
    return f(X, **kw);
}

}  // namespace

PYBIND11_MODULE(trevoni, m) {
    g_module = m.ptr();
    Py_INCREF(g_module);

    m.attr("np") = py::module_::import("numpy");
    m.attr("CoresetBase") = py::module_::import("tessaryn.core.coreset._base").attr("CoresetBase");
    m.attr("KMeans") = py::module_::import("sklearn.cluster").attr("KMeans");
    py::module_ typing = py::module_::import("typing");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Union") = typing.attr("Union");
    m.attr("Generator") = py::module_::import("numpy.random").attr("Generator");

    py::options opts;
    opts.disable_function_signatures();
    m.def("sensitivity_uniform", &sensitivity_uniform,
          py::doc("sensitivity_uniform(X=None, y=None, w=None, dtype=None)\n--\n\n"
                  "The same sensitivity, 1 / len(X), for every row of X."));
    m.def("sensitivity_kmeans", &sensitivity_kmeans,
          py::doc("sensitivity_kmeans(X, y=None, w=None, *, k=2, dtype=None, random_state=None)"
                  "\n--\n\n"
                  "Cluster X into k groups with KMeans; every row gets k times the size of its "
                  "cluster.\nrandom_state seeds the clustering (None: the library default)."));

    py::dict ns;
    ns["__doc__"] =
        "Uniform coreset.\n\n"
        "algorithm: 'uniform' (the same sensitivity for every row) or 'kmeans'\n"
        "(sensitivity grows with the size of the row's k-means cluster).\n"
        "det_weights_behaviour, deterministic_size: sampling defaults, used when a build\n"
        "or a `sample` call does not give its own.\n"
        "Further keyword arguments are passed to the sensitivity function.";
    ns["_coreset_type"] = "unsupervised";
    py::list possible;
    possible.append("uniform");
    possible.append("kmeans");
    ns["_possible_sensitivities"] = possible;
    ns["__init__"] = py::cpp_function(
        &coreset_uniform_init, py::name("CoresetUniform"), py::is_method(m),
        py::doc("CoresetUniform(self, *, algorithm='uniform', random_state=None, "
                "det_weights_behaviour='auto', deterministic_size=None, is_classification=False, "
                "**sensitivity_kwargs)\n--\n\n"));
    ns["sample"] = method(
        m, "sample", &coreset_uniform_sample,
        "Sample the coreset through the base; deterministic_size and det_weights_behaviour\n"
        "left at None take the values the object was built with.",
        py::kw_only(), py::arg("coreset_size") = py::none(), py::arg("deterministic_size") = py::none(),
        py::arg("keep_duplicates") = false, py::arg("sum_to_previous") = false,
        py::arg("det_weights_behaviour") = py::none(), py::arg("order") = "sort");
    ns["sensitivity"] = method(m, "sensitivity", &coreset_uniform_sensitivity,
                               "Per-row sensitivities of X under the object's algorithm.",
                               py::arg("X"), py::arg("y") = py::none(), py::arg("w") = py::none());

    py::object base = m.attr("CoresetBase");
    py::object uniform = make_class(m, "CoresetUniform", py::make_tuple(base), ns);
    g_coreset_uniform = uniform.ptr();
    Py_INCREF(g_coreset_uniform);
    m.attr("CoresetUniform") = uniform;

    py::dict ns_c;
    ns_c["__doc__"] = "Uniform coreset for classification data.";
    ns_c["_coreset_type"] = "classification";
    m.attr("CoresetUniformClassification") =
        make_class(m, "CoresetUniformClassification", py::make_tuple(uniform), ns_c);

    py::dict ns_r;
    ns_r["__doc__"] = "Uniform coreset for regression data.";
    ns_r["_coreset_type"] = "regression";
    m.attr("CoresetUniformRegression") =
        make_class(m, "CoresetUniformRegression", py::make_tuple(uniform), ns_r);
}
