// tessaryn.core.sklearn_extra.zorvic: ZORVIC, a weighted truncated-SVD
// estimator.  `fit` keeps the leading right singular vectors of the weighted
// data, `predict` projects rows onto them, `cost` is the Frobenius norm of
// the reconstruction residual and `score` its negation.
//
// The class is a plain Python class built at module load; its methods are
// C++ functions.  `np` and `w_dot_X` are module attributes looked up at call
// time, so a test may replace them.
#include "tessaryn/common.hpp"

namespace py = pybind11;
using namespace tessaryn;

namespace {

py::handle g_module;  // borrowed: the module lives until interpreter exit

py::object mod_attr(const char *name) { return g_module.attr(name); }

// The weighting routine: the module attribute when present, else the
// coreset helpers' own (the module may load before them).
py::object weighting() {
    if (py::hasattr(g_module, "w_dot_X")) return mod_attr("w_dot_X");
    return late("tessaryn.core.coreset.common", "w_dot_X");
}

void zorvic_init(py::object self, py::object k) { self.attr("k") = k; }

py::object zorvic_fit(py::object self, py::object X, py::object /*y*/, py::object sample_weight) {
    py::dict kw;
    kw["w"] = sample_weight;
    py::object A = weighting()(X, **kw);
    py::dict svd_kw;
    svd_kw["full_matrices"] = false;
    py::object res = mod_attr("np").attr("linalg").attr("svd")(A, **svd_kw);
    py::object vt = res[py::int_(2)];
    py::object k = self.attr("k");
    // model = V_T[:k, :]  (NumPy raises for a k that is not a slice end)
    py::object rows = py::reinterpret_steal<py::object>(PySlice_New(Py_None, k.ptr(), Py_None));
    if (!rows) throw py::error_already_set();
    self.attr("model") = vt[py::make_tuple(rows, py::slice(py::none(), py::none(), py::none()))];
    return self;
}

py::object zorvic_predict(py::object self, py::object X) {
    // X.dot(self.model.T): the method of X is looked up before the model.
    py::object dot = X.attr("dot");
    return dot(self.attr("model").attr("T"));
}

py::object zorvic_cost(py::object self, py::object X, py::object /*y*/) {
    if (PyDict_Check(X.ptr())) X = X[py::str("X")];
    // self.predict(X).dot(self.model): predict runs before the model is read.
    py::object dot = self.attr("predict")(X).attr("dot");
    py::object P = dot(self.attr("model"));
    py::object residual = X - P;
    return mod_attr("np").attr("linalg").attr("norm")(residual);
}

py::object zorvic_score(py::object self, py::object X, py::object y) {
    py::object c = self.attr("cost")(X, y);
    PyObject *neg = PyNumber_Negative(c.ptr());
    if (!neg) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(neg);
}


}  // namespace

PYBIND11_MODULE(zorvic, m) {
    g_module = m;
    m.attr("np") = py::module_::import("numpy");
    try {
        m.attr("w_dot_X") = py::module_::import("tessaryn.core.coreset.common").attr("w_dot_X");
    } catch (py::error_already_set &e) {
        // The coreset helpers are resolved again at fit time.
        if (!e.matches(PyExc_ImportError)) throw;
    }

    py::dict ns;
    ns["__doc__"] = py::str(
        "Weighted truncated SVD: keeps the first `k` right singular vectors of the "
        "weighted data.\n\n`predict` projects rows onto them, `cost` is the Frobenius "
        "norm of the reconstruction residual and `score` its negation.");
    ns["__init__"] = method(m, "ZORVIC", &zorvic_init, nullptr, py::arg_v("k", 2));
    ns["fit"] = method(m, "fit", &zorvic_fit, "Fit the leading right singular vectors; returns self.",
                       py::arg("X"), py::arg_v("y", py::none()),
                       py::arg_v("sample_weight", py::none()));
    ns["predict"] = method(m, "predict", &zorvic_predict, "Project the rows of X on the components.",
                           py::arg("X"));
    ns["cost"] = method(m, "cost", &zorvic_cost,
                        "Frobenius norm of X minus its reconstruction (X may be a dict with 'X').",
                        py::arg("X"), py::arg_v("y", py::none()));
    ns["score"] = method(m, "score", &zorvic_score, "Negated cost.", py::arg("X"),
                         py::arg_v("y", py::none()));
    py::object cls = make_class(m, "ZORVIC", py::tuple(), ns);
    m.attr("ZORVIC") = cls;
}
