// tessaryn.core.sklearn_extra.zorvic: ZORVIC, a weighted truncated-SVD
// estimator.  `fit` keeps the leading right singular vectors of the weighted
// data, `predict` projects rows onto them, `cost` is the Frobenius norm of
// the reconstruction residual and `score` its negation.
//
// The class is a plain Python class built at module load; each method is
// declared by its Python parameter list and registered right after its
// body.  `np` and `w_dot_X` are module attributes read at call time, so a
// test may replace them.
#include "tessaryn/common.hpp"

namespace py = pybind11;
using namespace tessaryn;

namespace {

const char *const kDoc =
    "Weighted truncated SVD: keeps the first `k` right singular vectors of the "
    "weighted data.\n\n`predict` projects rows onto them, `cost` is the Frobenius "
    "norm of the reconstruction residual and `score` its negation.";

void zorvic_init(py::object self, py::object k) { self.attr("k") = k; }
TESSARYN_MEMBERS(ZORVIC) {
    c.doc(kDoc);
    c.method("__init__(self, k=2)", nullptr, zorvic_init);
}

py::object zorvic_fit(py::object self, py::object X, py::object /*y*/, py::object sample_weight) {
    py::object A = mattr("w_dot_X")(X, py::arg("w") = sample_weight);
    py::object res = mattr("np").attr("linalg").attr("svd")(A, py::arg("full_matrices") = false);
    py::object vt = res[py::int_(2)];
    py::object k = self.attr("k");
    // model = V_T[:k, :]  (NumPy raises for a k that is not a slice end)
    py::object rows = py::reinterpret_steal<py::object>(PySlice_New(Py_None, k.ptr(), Py_None));
    if (!rows) throw py::error_already_set();
    self.attr("model") = vt[py::make_tuple(rows, py::slice(py::none(), py::none(), py::none()))];
    return self;
}
TESSARYN_MEMBERS(ZORVIC) {
    c.method("fit(self, X, y=None, sample_weight=None)",
             "Fit the leading right singular vectors; returns self.", zorvic_fit);
}

py::object zorvic_predict(py::object self, py::object X) {
    // X.dot(self.model.T): the method of X is looked up before the model.
    py::object dot = X.attr("dot");
    return dot(self.attr("model").attr("T"));
}
TESSARYN_MEMBERS(ZORVIC) {
    c.method("predict(self, X)", "Project the rows of X on the components.", zorvic_predict);
}

py::object zorvic_cost(py::object self, py::object X, py::object /*y*/) {
    if (PyDict_Check(X.ptr())) X = X[py::str("X")];
    // self.predict(X).dot(self.model): predict runs before the model is read.
    py::object dot = self.attr("predict")(X).attr("dot");
    py::object P = dot(self.attr("model"));
    py::object residual = X - P;
    return mattr("np").attr("linalg").attr("norm")(residual);
}
TESSARYN_MEMBERS(ZORVIC) {
    c.method("cost(self, X, y=None)",
             "Frobenius norm of X minus its reconstruction (X may be a dict with 'X').",
             zorvic_cost);
}

py::object zorvic_score(py::object self, py::object X, py::object y) {
    py::object c = self.attr("cost")(X, y);
    PyObject *neg = PyNumber_Negative(c.ptr());
    if (!neg) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(neg);
}
TESSARYN_MEMBERS(ZORVIC) { c.method("score(self, X, y=None)", "Negated cost.", zorvic_score); }

}  // namespace

TESSARYN_MODULE(zorvic, m) {
    m.doc("`ZORVIC`: a weighted truncated-SVD estimator.");
    m.imports(
        "import numpy as np\n"
        "from tessaryn.core.coreset.common import w_dot_X\n");
    m.cls("ZORVIC").order({"__init__", "fit", "predict", "cost", "score"}).build();
}
