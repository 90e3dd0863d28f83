// tessaryn.core.coreset.trevoni: the uniform coreset family.
//
// `sensitivity_uniform` gives every row the same sensitivity;
// `sensitivity_kmeans` clusters the rows with scikit-learn's KMeans and gives
// every row k times the size of its cluster.  `CoresetUniform` and its
// classification / regression variants are real Python classes deriving
// from the Python CoresetBase, which samples and keeps the state.
//
// Every function and method is declared by its Python parameter list and
// registered right after its body.  Names imported from other modules are
// module attributes, read when a call needs them, so that they can be
// replaced at run time.
#include "tessaryn/common.hpp"
#include "tessaryn/hash.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;

namespace {

py::ssize_t length(const py::handle &X) {
    py::ssize_t n = PyObject_Length(X.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::array_t<double> sensitivity_uniform(py::object X, py::object /*y*/, py::object /*w*/,
                                        py::object /*dtype*/) {
    const py::ssize_t n = length(X);
    py::array_t<double> out(n);
    double *p = out.mutable_data();
    const double v = 1.0 / static_cast<double>(n);
    for (py::ssize_t i = 0; i < n; ++i) p[i] = v;
    return out;
}
TESSARYN_FUNCTIONS {
    m.def("sensitivity_uniform(X=None, y=None, w=None, dtype: str | None = None)",
          "The same sensitivity, 1 / len(X), for every row of X.", sensitivity_uniform);
}

py::array_t<double> sensitivity_kmeans(py::object X, py::object /*y*/, py::object /*w*/,
                                       py::object k, py::object dtype, py::object random_state) {
    if (!dtype.is_none()) {
        bool copy = rich_compare(X.attr("dtype").attr("name"), dtype, Py_NE);
        X = X.attr("astype")(dtype, py::arg("copy") = copy);
    }

    py::object KMeans = mattr("KMeans");
    py::object km =
        random_state.is_none() ? KMeans(k) : KMeans(k, py::arg("random_state") = random_state);
    py::array labels = mattr("np").attr("asarray")(km.attr("fit_predict")(X));

    const py::ssize_t n = length(X);
    if (labels.ndim() != 1 || labels.shape(0) != n)
        raise(PyExc_ValueError, "KMeans returned a label array that does not match the rows of X");
    // k as a bound on the labels; beyond 64 bits every label is below it.
    int overflow = 0;
    long long nk = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
    if (nk == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow)
        nk = overflow > 0 ? std::numeric_limits<long long>::max()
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

    // Each row gets k times the number of rows in its cluster: clusters are
    // numbered densely in order of appearance, then counted.
    hash::OpenMap dense;
    std::vector<double> counts;
    for (long long &c : cluster) {
        if (c < 0) continue;
        bool inserted;
        c = dense.get_or_insert(static_cast<std::uint64_t>(c),
                                static_cast<std::int64_t>(counts.size()), inserted);
        if (inserted) counts.push_back(0.0);
        counts[static_cast<size_t>(c)] += 1.0;
    }
    py::array_t<double> out(n);
    double *p = out.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i)
        p[i] = cluster[i] >= 0 ? kd * counts[static_cast<size_t>(cluster[i])] : kd;
    return out;
}
TESSARYN_FUNCTIONS {
    m.def(
        "sensitivity_kmeans(X, y=None, w=None, *, k: int = 2, dtype: str | None = None, "
        "random_state=None)",
        "Cluster X into k groups with KMeans; every row gets k times the size of its "
        "cluster.\nrandom_state seeds the clustering (None: the library default).",
        sensitivity_kmeans);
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

// Argument types are checked by the parameter list before anything runs.
void coreset_uniform_init(py::object self, py::object algorithm, py::object random_state,
                          py::object det_weights_behaviour, py::object deterministic_size,
                          py::object is_classification, py::dict sensitivity_kwargs) {
    super_of("CoresetUniform", self).attr("__init__")(py::arg("random_state") = random_state);

    if (rich_compare(self.attr("_coreset_type"), py::str("classification"), Py_EQ))
        self.attr("is_classification") = true;
    else
        self.attr("is_classification") = is_classification;

    py::object possible = self.attr("_possible_sensitivities");
    int has = PySequence_Contains(possible.ptr(), algorithm.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) raise_fmt(PyExc_ValueError, "Sensitivity must be in %S", possible.ptr());

    self.attr("_algorithm") = algorithm;
    self.attr("sensitivity_kwargs") = sensitivity_kwargs;
    // Sampling defaults of this coreset: recorded with the base's sampling
    // arguments, so a build that does not name its own uses them, and used
    // by `sample` when a caller leaves them at None.
    self.attr("det_weights_behaviour") = det_weights_behaviour;
    self.attr("deterministic_size") = deterministic_size;
    py::object sample_kwargs = self.attr("sample_kwargs");
    sample_kwargs["deterministic_size"] = deterministic_size;
    sample_kwargs["det_weights_behaviour"] = det_weights_behaviour;
}
// The constructor's parameters, shared by the docstrings of the uniform classes.
#define UNIFORM_PARAMETERS                                                                \
    "Parameters\n"                                                                        \
    "----------\n"                                                                        \
    "algorithm : str, default 'uniform'\n"                                                \
    "    'uniform' (the same sensitivity for every row) or 'kmeans' (sensitivity\n"       \
    "    grows with the size of the row's k-means cluster).\n"                            \
    "random_state : int or numpy Generator, default None\n"                               \
    "    Seed of the sampling.\n"                                                         \
    "det_weights_behaviour : str, default 'auto'\n"                                       \
    "    Sampling default, used when a build or a `sample` call does not give its own.\n" \
    "deterministic_size : float, default None\n"                                          \
    "    Sampling default, as `det_weights_behaviour`.\n"                                 \
    "is_classification : bool, default False\n"                                           \
    "    Whether the rows carry class targets (always true for a classification\n"        \
    "    coreset).\n"                                                                     \
    "**sensitivity_kwargs\n"                                                              \
    "    Passed to the sensitivity function.\n"

TESSARYN_MEMBERS(CoresetUniform) {
    c.doc(
        "Uniform coreset.\n"
        "\n" UNIFORM_PARAMETERS
        "\n"
        "Examples\n"
        "--------\n"
        ">>> import numpy as np\n"
        ">>> from tessaryn import CoresetUniform\n"
        ">>> coreset = CoresetUniform(random_state=0).build(np.zeros((1000, 2)), "
        "coreset_size=100)\n"
        ">>> bool(len(coreset.idxs) <= 100), bool(abs(coreset.weights.sum() - 1000) < 100)\n"
        "(True, True)");
    c.attr("_coreset_type", py::str("unsupervised"));
    py::list possible;
    possible.append("uniform");
    possible.append("kmeans");
    c.attr("_possible_sensitivities", possible);
    c.method(
        "__init__(self, *, algorithm: str = 'uniform', random_state=None, "
        "det_weights_behaviour: str = 'auto', deterministic_size: float | None = None, "
        "is_classification=False, **sensitivity_kwargs)",
        nullptr, coreset_uniform_init);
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
    if (rich_compare(det_weights_behaviour, py::str("auto"), Py_EQ))
        det_weights_behaviour = py::str("keep");
    return super_of("CoresetUniform", self)
        .attr("sample")(py::arg("coreset_size") = coreset_size,
                        py::arg("deterministic_size") = deterministic_size,
                        py::arg("keep_duplicates") = keep_duplicates,
                        py::arg("sum_to_previous") = sum_to_previous,
                        py::arg("det_weights_behaviour") = det_weights_behaviour,
                        py::arg("order") = order);
}
TESSARYN_MEMBERS(CoresetUniform) {
    c.method(
        "sample(self, *, coreset_size=None, deterministic_size=None, keep_duplicates=False, "
        "sum_to_previous=False, det_weights_behaviour=None, order='sort')",
        "Draw `coreset_size` rows with probability proportional to sensitivity.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "coreset_size : int or float, optional\n"
        "    The number of draws; a row drawn more than once is one row with the summed\n"
        "    weight, so fewer rows come back. By default the size given to `build`.\n"
        "deterministic_size : int or float, optional\n"
        "    Rows taken by highest sensitivity before drawing (a float: a share of\n"
        "    coreset_size); None takes the value the coreset was created with.\n"
        "keep_duplicates : bool, default False\n"
        "    One entry per draw instead of one per row.\n"
        "sum_to_previous : bool, default False\n"
        "    Rescale the weights to the total data weight.\n"
        "det_weights_behaviour : str, optional\n"
        "    The weights of the rows taken by sensitivity: 'keep' or 'auto' their own\n"
        "    weight; None takes the value the coreset was created with.\n"
        "order : {'sort', None}, default 'sort'\n"
        "    Sort by row index, or keep the drawing order.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "(numpy.ndarray, numpy.ndarray)\n"
        "    The positions of the selected rows and their weights.",
        coreset_uniform_sample);
}

py::object coreset_uniform_sensitivity(py::object self, py::object X, py::object /*y*/,
                                       py::object w) {
    py::object algorithm = self.attr("algorithm");
    py::object f;
    bool kmeans = false;
    if (rich_compare(algorithm, py::str("uniform"), Py_EQ)) {
        f = mattr("sensitivity_uniform");
    } else if (rich_compare(algorithm, py::str("kmeans"), Py_EQ)) {
        f = mattr("sensitivity_kmeans");
        kmeans = true;
    } else {
        raise_fmt(PyExc_ValueError, "Sensitivity must be in %S",
                  py::object(self.attr("_possible_sensitivities")).ptr());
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
TESSARYN_MEMBERS(CoresetUniform) {
    c.method("sensitivity(self, X, y=None, w=None)",
             "Per-row sensitivities of X under the coreset's algorithm.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "X : array-like of shape (n_samples, n_features)\n"
             "    The rows.\n"
             "y : array-like of shape (n_samples,), optional\n"
             "    The targets; not used by these sensitivities.\n"
             "w : array-like of shape (n_samples,), optional\n"
             "    A weight per row (default: 1 each).\n"
             "\n"
             "Returns\n"
             "-------\n"
             "numpy.ndarray of shape (n_samples,)\n"
             "    The sensitivities.\n"
             "\n"
             "Raises\n"
             "------\n"
             "ValueError\n"
             "    When the coreset's algorithm is not 'uniform' or 'kmeans'.",
             coreset_uniform_sensitivity);
}

TESSARYN_MEMBERS(CoresetUniformClassification) {
    c.doc("Uniform coreset for classification data.\n\n" UNIFORM_PARAMETERS);
    c.attr("_coreset_type", py::str("classification"));
}

TESSARYN_MEMBERS(CoresetUniformRegression) {
    c.doc("Uniform coreset for regression data.\n\n" UNIFORM_PARAMETERS);
    c.attr("_coreset_type", py::str("regression"));
}

}  // namespace

TESSARYN_MODULE(trevoni, m) {
    m.doc(
        "Uniform coresets (`CoresetUniform`, "
        "`CoresetUniformClassification`,\n`CoresetUniformRegression`) and their sensitivity "
        "functions.");
    m.imports(
        "import numpy as np\n"
        "from tessaryn.core.coreset._base import CoresetBase\n"
        "from sklearn.cluster import KMeans\n"
        "from typing import Optional, Union\n"
        "from numpy.random import Generator\n");
    m.functions();
    py::object uniform = m.cls("CoresetUniform", {m.attr("CoresetBase")}).build();
    m.cls("CoresetUniformClassification", {uniform}).build();
    m.cls("CoresetUniformRegression", {uniform}).build();
}
