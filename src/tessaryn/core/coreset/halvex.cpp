// tessaryn.core.coreset.halvex: the PCA coreset.
//
// `sensitivity_pca` widens the data by one constant column (1 + the largest
// row norm) and hands it to one of the SVD sensitivity routines of
// tessaryn.core.coreset.coreset_svd.  `CoresetPCA` is a real Python class
// deriving from the Python CoresetBase; sampling and state live there.
//
// Every name imported from another module is a module attribute, read when
// a call needs it, so that it can be replaced at run time.
#include "tessaryn/common.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// Dispatches PCA sensitivities to an SVD routine on a widened matrix, and wraps that in a coreset
// class. The constructor checks the algorithm name and stores it on the Python object with the
// component count and the extra keyword arguments. The `sensitivity` method reads them back,
// merges them into one set of arguments and calls `sensitivity_pca` through the module, so the
// constructor has to run first. The name table below serves both the dispatch loop and the class's
// list of accepted algorithms.
const char *const kSvdNames[] = {"svd", "super", "group", "woodruff"};
// Paired with kSvdNames by position: "group" at index 2 selects "sensitivity_svd_groups". A new
// algorithm needs an entry at the same index in both tables and a larger bound in the loop of
// `sensitivity_pca`.
const char *const kSvdRoutines[] = {"sensitivity_svd", "sensitivity_svd_super",
                                    "sensitivity_svd_groups", "sensitivity_woodruff"};

py::object sensitivity_pca(py::object X, py::object w, py::object svd_function,
                           py::object n_components, py::object dtype) {
    py::object routine;
    for (int i = 0; i < 4; ++i) {
        if (rich_compare(svd_function, py::str(kSvdNames[i]), Py_EQ)) {
            routine = mattr(kSvdRoutines[i]);
            break;
        }
    }
    // No match leaves `routine` a null object. Testing it here rejects a bad name before X is cast
    // or measured.
    if (!routine) raise(PyExc_ValueError, "Unknown svd_function");

    py::object np = mattr("np");
    // Cast, copying only when the dtype actually changes.
    bool copy = rich_compare(X.attr("dtype").attr("name"), dtype, Py_NE);
    // Without a copy X may still be the caller's own array. Nothing below writes into it; the
    // stacking builds a new matrix.
    X = X.attr("astype")(dtype, py::arg("copy") = copy);

    // The constant column sits just beyond the longest row.
    py::object r = py::int_(1) + np.attr("max")(mattr("safe_norm")(X, py::arg("axis") = 1));

    py::list shape = unpack(X.attr("shape"), 2);
    py::object n_samples = shape[0], n_dim = shape[1];
    n_dim = n_dim + py::int_(1);

    py::object column = r * np.attr("ones")(py::make_tuple(n_samples, 1), py::arg("dtype") = dtype);
    // NumPy's hstack does not handle SciPy sparse matrices, so they go through SciPy's, which
    // accepts the dense column and keeps the result sparse.
    if (truthy(mattr("issparse")(X))) {
        X = mattr("sparse").attr("hstack")(py::list(py::make_tuple(X, column)),
                                           py::arg("dtype") = dtype);
    } else {
        X = np.attr("hstack")(py::list(py::make_tuple(X, column)));
    }

    // The added column brings one more component. With 3 features, None becomes 4, the full
    // widened width, and a request for 2 becomes 3.
    py::object nc = n_components.is_none() ? n_dim : n_components + py::int_(1);
    return routine(X, py::arg("w") = w, py::arg("n_components") = nc);
}
TESSARYN_FUNCTIONS {
    m.def(
        "sensitivity_pca(X, w=None, *, svd_function='svd', n_components: int | None = None, "
        "dtype: str = 'float32')",
        "Per-row PCA sensitivities of X, computed by the SVD routine `svd_function`\n"
        "on X widened by one constant column.",
        sensitivity_pca);
}

void coreset_pca_init(py::object self, py::object n_components, py::object algorithm,
                      py::object random_state, py::dict sensitivity_kwargs) {
    super_of("CoresetPCA", self).attr("__init__")(py::arg("random_state") = random_state);

    py::object possible = self.attr("_possible_sensitivities");
    // The list is read from the object, so a subclass may replace it, but `sensitivity_pca` still
    // accepts only the names in kSvdNames.
    int has = PySequence_Contains(possible.ptr(), algorithm.ptr());
    // -1 means the comparison itself raised. It must be caught before the `!has` test, which would
    // take -1 for a match.
    if (has < 0) throw py::error_already_set();
    if (!has)
        raise(PyExc_ValueError, "Sensitivity must be in " + py::str(possible).cast<std::string>());

    // Stored only after the check, so a rejected name sets none of these three attributes.
    self.attr("_algorithm") = algorithm;
    self.attr("sensitivity_kwargs") = sensitivity_kwargs;
    // Kept so that it reaches the sensitivity routine (see `sensitivity`).
    self.attr("n_components") = n_components;
}

py::object coreset_pca_sensitivity(py::object self, py::object X, py::object, py::object w) {
    py::object f = mattr("sensitivity_pca");
    py::dict kw;
    kw["svd_function"] = self.attr("algorithm");
    merge_star_star(f, kw, self.attr("sensitivity_kwargs"));
    // The constructor's component count applies unless the keyword
    // arguments name one of their own.
    py::object nc = py::getattr(self, "n_components", py::none());
    // Runs after the merge so that a count in the keyword arguments is seen; even an explicit None
    // there wins over the constructor's value.
    if (!nc.is_none() && !kw.contains("n_components")) kw["n_components"] = nc;
    return f(X, w, **kw);
}

TESSARYN_MEMBERS(CoresetPCA) {
    c.doc(
        "Coreset for principal-component analysis.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "n_components : int, default None\n"
        "    Number of components for PCA (None: all of them).\n"
        "algorithm : str, default 'svd'\n"
        "    The sensitivity algorithm, one of 'svd', 'super', 'group', 'woodruff'.\n"
        "random_state : int or numpy Generator, default None\n"
        "    Seed of the sampling.\n"
        "**sensitivity_kwargs\n"
        "    Passed to `sensitivity_pca`.\n"
        "\n"
        "Examples\n"
        "--------\n"
        ">>> import numpy as np\n"
        ">>> from tessaryn import CoresetPCA\n"
        ">>> X = np.random.default_rng(0).normal(size=(5000, 3))\n"
        ">>> coreset = CoresetPCA(random_state=0).build(X, coreset_size=200)\n"
        ">>> bool(0 < len(coreset.idxs) <= 200)\n"
        "True");
    c.attr("_coreset_type", py::str("unsupervised"));
    py::list possible;
    for (const char *name : kSvdNames) possible.append(name);
    c.attr("_possible_sensitivities", possible);
    // Unknown keywords are collected without complaint here and reach `sensitivity_pca` only when
    // sensitivities are computed.
    c.method(
        "__init__(self, n_components: int | None = None, *, algorithm: str = 'svd', "
        "random_state=None, **sensitivity_kwargs)",
        nullptr, coreset_pca_init);
    c.method("sensitivity(self, X, y=None, w=None)",
             "Per-row sensitivities of X under the coreset's algorithm: leverage scores.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "X : array-like or sparse matrix of shape (n_samples, n_features)\n"
             "    The rows.\n"
             "y : array-like of shape (n_samples,), optional\n"
             "    The targets; not used by these sensitivities.\n"
             "w : array-like of shape (n_samples,), optional\n"
             "    A weight per row (default: 1 each).\n"
             "\n"
             "Returns\n"
             "-------\n"
             "numpy.ndarray of shape (n_samples,)\n"
             "    The sensitivities.",
             coreset_pca_sensitivity);
}

}  // namespace

TESSARYN_MODULE(halvex, m) {
    m.doc("The PCA coreset (`CoresetPCA`) and its sensitivity function.");
    // These statements supply the names that `mattr` looks up, so renaming an import means
    // changing the matching string above.
    m.imports(
        "import numpy as np\n"
        "from tessaryn.core.coreset._base import CoresetBase\n"
        "from tessaryn.core.coreset.coreset_svd import (sensitivity_svd, sensitivity_svd_super,\n"
        "    sensitivity_svd_groups, sensitivity_woodruff)\n"
        "from tessaryn.core.coreset.common import safe_norm\n"
        "from scipy import sparse\n"
        "from scipy.sparse import issparse\n"
        "from typing import Union, Optional\n"
        "from numpy.random import Generator\n");
    m.functions();
    // The base class is read from the module, so the imports must already have run.
    m.cls("CoresetPCA", {m.attr("CoresetBase")}).build();
}
