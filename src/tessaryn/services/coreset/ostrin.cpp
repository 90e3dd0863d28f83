// tessaryn.services.coreset.ostrin: the single-coreset service classes.
//
// Each class binds one model family to a coreset class, a parameter class
// and a default model class on the single-coreset service base.  Three
// operations have code of their own: the classification service's
// get_coreset divides the weights by the class weights, the decision-tree
// classification service picks its model class from the installed boosting
// libraries, and the k-means service seeds its model with weighted
// k-means++ centres.
//
// Every name imported from another module is a module attribute, read when
// a call needs it, so that a test can replace it.
#include "../default_model.hpp"
#include "tessaryn/common.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// ------------------------------------------------------------ classification

py::object classification_get_coreset(py::object self, py::object inverse_class_weight) {
    // The base class builds the pair, and this method changes at most the weights. The indices go
    // back to the caller exactly as the base returned them on each path below.
    py::list pair = unpack(super_of("CoresetServiceClassification", self).attr("get_coreset")(), 2);
    py::object indices = pair[0], weights = pair[1];
    py::object cp = self.attr("coreset_params").attr("to_dict")();
    // The pair is returned as it came when the caller asks for no division, when the parameters
    // have no class_weight key, or when that key holds None. The coreset's targets are not read on
    // these paths.
    if (!truthy(inverse_class_weight) || !cp.contains(py::str("class_weight")))
        return py::make_tuple(indices, weights);
    py::object cw = cp[py::str("class_weight")];
    if (cw.is_none()) return py::make_tuple(indices, weights);
    // class_weight is used through its `get` method alone, so it has to be a mapping from original
    // labels, not encoded ones, to numbers.
    py::object get = cw.attr("get");
    py::object np = mattr("np");
    py::object coreset = self.attr("coreset");
    // The encoded targets of the returned rows: by their positions in the
    // coreset's rows when the coreset gives them for these rows, so that
    // row indices that are not positions still find their own targets.
    py::object rows = indices;
    // The positions replace the indices only when there are as many of them as returned rows. With
    // row indices [105, 230] and positions [0, 1], the lookup in y_encoded below must use [0, 1],
    // since 105 would point past the end of a two-row coreset.
    if (py::hasattr(coreset, "get_index_weights")) {
        py::list own = unpack(coreset.attr("get_index_weights")(), 2);
        if (!own[0].is_none() && py::len(own[0]) == py::len(indices)) rows = own[0];
    }
    py::object y_encoded = np.attr("asarray")(coreset.attr("y_encoded"))[np.attr("asarray")(rows)];
    py::object labels = np.attr("asarray")(coreset.attr("_decode_classes")(y_encoded));
    // Labels decoded once; one weight per class, one division for all rows.
    py::list found = unpack(np.attr("unique")(labels, py::arg("return_inverse") = true), 2);
    // `tolist` gives plain Python values, which serve as keys for the class weight lookup and
    // print plainly in the error text. The order of `classes` is that of np.unique, and per_class
    // must keep it because the inverse positions index into it.
    py::list classes = found[0].attr("tolist")();
    py::list per_class;
    for (py::handle label : classes) {
        // A class without an entry counts as 1.0, so its rows keep their weights. Just the classes
        // that occur in the returned rows are looked up and checked.
        py::object v = get(label, py::float_(1.0));
        py::object f = py::float_(v);
        double d = f.cast<double>();
        // Written as a negated comparison so that NaN is refused together with zero and negative
        // numbers: NaN > 0.0 is false. A zero let through would turn the division below into
        // infinite weights.
        if (!(d > 0.0))
            raise_obj(PyExc_ValueError,
                      py::str("The class weight of class {!r} must be above 0, got {!r}")
                          .attr("format")(label, v));
        per_class.append(f);
    }
    // The inverse positions spread the per-class numbers over the rows. Labels [a, b, a] with
    // class weights {b: 4} give classes [a, b], per_class [1, 4], inverse [0, 1, 0] and divisors
    // [1, 4, 1]; weights [2, 8, 2] then become [2, 2, 2]. The reshape keeps the index
    // one-dimensional.
    py::object divisors = np.attr("asarray")(
        per_class, py::arg("dtype") = np.attr("float64"))[found[1].attr("reshape")(-1)];
    // np.divide writes to a new float64 array, so the weights array handed over by the base class
    // stays unchanged.
    py::object divided = np.attr("divide")(
        np.attr("asarray")(weights, py::arg("dtype") = np.attr("float64")), divisors);
    return py::make_tuple(indices, divided);
}

// ------------------------------------------------------------ decision-tree classification

using tessaryn::services::default_model_cls;

void rivex_init(py::object self, py::object data_manager, py::object data_params,
                py::object coreset_size, py::object coreset_params, py::object sample_all,
                py::object working_directory, py::object cache_dir) {
    // Set on the instance before the base initialiser runs, so that the model class is already in
    // place during it. The choice is made anew for each service built, not once when the module
    // loads.
    self.attr("model_cls") = default_model_cls();
    super_of("CoresetServiceRIVEX", self)
        .attr("__init__")(
            py::arg("data_manager") = data_manager, py::arg("data_params") = data_params,
            py::arg("coreset_size") = coreset_size, py::arg("coreset_params") = coreset_params,
            py::arg("sample_all") = sample_all, py::arg("working_directory") = working_directory,
            py::arg("cache_dir") = cache_dir);
}

// ------------------------------------------------------------ k-means

py::object kmeans_fit_internal(py::object self, py::object X, py::object y, py::object weights,
                               py::object model, py::object, py::object, py::object,
                               py::object n_clusters, py::dict model_params) {
    // Without a cluster count the seeding takes the given model's, else the
    // model class's default.
    if (n_clusters.is_none()) {
        if (!model.is_none()) {
            // A model without an `n_clusters` attribute leaves the count at None, which is then
            // passed on to the seeding as it is.
            n_clusters = py::getattr(model, "n_clusters", py::none());
        } else {
            // The default is read from the constructor's signature, so the seeding and a model
            // built without a count agree on the number of clusters. For scikit-learn's KMeans
            // that is 8. The signature's `empty` marker means a parameter without a default and
            // must not be taken for a count.
            py::object sig =
                py::module_::import("inspect").attr("signature")(self.attr("model_cls"));
            py::object p = sig.attr("parameters").attr("get")("n_clusters");
            if (!p.is_none() && !p.attr("default").is(sig.attr("empty")))
                n_clusters = p.attr("default");
        }
    }
    // The coreset weights take part in choosing the centres as well as in the fit below. The
    // random state comes from the keyword arguments; without one the seeding gets None.
    py::list seeded =
        unpack(mattr("kmeans_plusplus_w")(
                   py::arg("X") = X, py::arg("n_clusters") = n_clusters, py::arg("w") = weights,
                   py::arg("random_state") = model_params.attr("get")("random_state")),
               2);
    py::object centers = seeded[0];
    if (model.is_none()) {
        py::object cls = self.attr("model_cls");
        py::dict kw;
        kw["n_clusters"] = n_clusters;
        // With fixed starting centres a second initialisation would start from the same place, so
        // one is enough.
        kw["n_init"] = py::int_(1);
        merge_star_star(cls, kw, model_params);
        model = cls(**kw);
    }
    // Must come before the fit, for a given model as well as a new one. A model passed in by the
    // caller is changed in place and keeps these centres as its `init` afterwards.
    model.attr("set_params")(py::arg("init") = centers);
    model.attr("fit")(X, y, py::arg("sample_weight") = weights);
    return model;
}

// The public k-means fit.  The fitting hook seeds every model with weighted
// k-means++ centres, which take the place of the model's own
// initialisation, so the model's `n_init` could only repeat one seeding.
// Here `n_init` runs that many seeded fits, each with its own random state
// drawn from the given one, and keeps the one of the lowest inertia.
py::object kmeans_fit(py::object self, py::object model, py::tuple args, py::object n_init,
                      py::dict model_params) {
    // The call is checked before anything else, so stray positional arguments are dealt with
    // before `n_init` is looked at or a model is fitted.
    self.attr("_check_fit_call")(model, args);
    py::object base_fit = super_of("CoresetServiceKMeans", self).attr("fit");
    if (n_init.is_none()) return base_fit(py::arg("model") = model, **model_params);
    // The comparison is with the exact int type, so True and NumPy integers are refused too,
    // although Python would accept a bool as an int.
    if (Py_TYPE(n_init.ptr()) != &PyLong_Type)
        raise_fmt(PyExc_TypeError,
                  "Argument 'n_init' has incorrect type (expected int, got %.200s)",
                  Py_TYPE(n_init.ptr())->tp_name);
    const long runs = n_init.cast<long>();
    if (runs < 1) raise_fmt(PyExc_ValueError, "n_init must be 1 or more, got %ld", runs);
    py::object np = mattr("np");
    // check_random_state turns an int into a fresh generator, which makes the drawn seeds
    // repeatable. A generator passed in is used itself and moves on with the draw; None takes
    // NumPy's global one.
    py::object rng = py::module_::import("sklearn.utils")
                         .attr("check_random_state")(model_params.attr("get")("random_state"));
    // All seeds are drawn at once, before the first fit, and kept in an array so that the best run
    // can be repeated later by its position. They lie from 0 up to, but not including, the int32
    // maximum.
    py::object seeds =
        rng.attr("randint")(np.attr("iinfo")(np.attr("int32")).attr("max"), py::arg("size") = runs);
    // One complete fit through the base class with the given seed as random state. `item` turns
    // the NumPy integer into a plain Python int.
    auto fit_with = [&](const py::handle &seed) {
        py::dict kw(model_params);
        kw["random_state"] = seed.attr("item")();
        return base_fit(py::arg("model") = model, **kw);
    };
    long best = -1, last = -1;
    double best_inertia = 0.0;
    for (long k = 0; k < runs; ++k) {
        py::object fitted = fit_with(seeds[py::int_(k)]);
        double inertia = py::float_(fitted.attr("inertia_")).cast<double>();
        last = k;
        // The first run is taken because `best` starts at -1; later ones must be strictly lower,
        // so a tie keeps the earlier run. Inertias 12, 9, 9 end with best = 1 and last = 2, and
        // run 1 is fitted once more below.
        if (best < 0 || inertia < best_inertia) {
            best = k;
            best_inertia = inertia;
        }
    }
    // The service keeps the model of its last fit: the best run is fitted
    // again (the same seed gives the same centres) when it was not the last.
    if (best != last) return fit_with(seeds[py::int_(best)]);
    // Reached when the best run was also the last, as with `n_init` = 1: the service already holds
    // that model and no extra fit is needed.
    return self.attr("model");
}

// The class consists of bindings alone; its operations come from the service base, which finds the
// coreset, parameter and model classes through these attributes.
TESSARYN_MEMBERS(CoresetServiceSVD) {
    c.doc("Subclass of CoresetService for truncated SVD");
    c.attr("coreset_cls", mattr("CoresetSVD"));
    c.attr("coreset_params_cls", mattr("CoresetParamsSVD"));
    c.attr("model_cls", mattr("ZORVIC"));
    c.attr("_is_supervised", py::bool_(false));
}

// The subclasses supply coreset_cls and coreset_params_cls. Both flags and both methods below
// reach them by inheritance, so a change here affects logistic regression and decision trees
// alike.
TESSARYN_MEMBERS(CoresetServiceClassification) {
    c.doc(
        "The base of the classification services CoresetServiceLG and\n"
        "CoresetServiceRIVEX: what they share (the class weights of get_coreset,\n"
        "predict_proba).  It has no coreset class of its own and is not built\n"
        "itself: build one of its subclasses.");
    c.attr("_is_supervised", py::bool_(true));
    c.attr("is_classification", py::bool_(true));
    c.method("get_coreset(self, inverse_class_weight=True)",
             "The coreset as the pair (indices, weights).\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "inverse_class_weight : bool, default True\n"
             "    When the coreset parameters give class weights: return the weights\n"
             "    divided by the class weights, so that the class weights can be passed\n"
             "    again to the model's fit; False returns the weights as they are.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "(numpy.ndarray, numpy.ndarray)\n"
             "    The indices of the coreset's rows and their weights.",
             classification_get_coreset);
    c.method("predict_proba(self, X)",
             "Class probabilities of the trained model.\n\n"
             "Parameters\n----------\n"
             "X : numpy.ndarray or pandas.DataFrame\n"
             "    Rows in the form the service was built with (a frame's feature columns\n"
             "    are taken by name).\n\n"
             "Returns\n-------\n"
             "numpy.ndarray\n    One row of class probabilities per row of X.",
             [](py::object self, py::object X) {
                 // The input is first brought into the form the model takes, and only that result
                 // goes to the prediction hook. Both steps are looked up on self, so a subclass
                 // can replace either.
                 return self.attr("_predict_proba")(self.attr("_model_input")(X));
             });
}

TESSARYN_MEMBERS(CoresetServiceLG) {
    c.doc("Subclass of CoresetServiceClassification for logistic regression");
    c.attr("coreset_cls", mattr("CoresetLG"));
    c.attr("coreset_params_cls", mattr("CoresetParamsLG"));
    c.attr("model_cls", mattr("LogisticRegression"));
}

// No model_cls is bound here, unlike in the sibling services: rivex_init puts one on each
// instance, since the choice depends on the installed libraries.
TESSARYN_MEMBERS(CoresetServiceRIVEX) {
    c.doc("Subclass of CoresetServiceClassification for decision-tree classification");
    c.attr("coreset_cls", mattr("CoresetRIVEX"));
    c.attr("coreset_params_cls", mattr("CoresetParamsRIVEX"));
    c.method(
        "__init__(self, *, data_manager=None, data_params=None, coreset_size=0.05, "
        "coreset_params=None, "
        "sample_all=None, working_directory=None, cache_dir=None)",
        nullptr, rivex_init);
}

TESSARYN_MEMBERS(CoresetServicePCA) {
    c.doc("Subclass of CoresetService for PCA");
    c.attr("coreset_cls", mattr("CoresetPCA"));
    c.attr("coreset_params_cls", mattr("CoresetParamsPCA"));
    c.attr("model_cls", mattr("WPCA"));
    c.attr("_is_supervised", py::bool_(false));
}

TESSARYN_MEMBERS(CoresetServiceKMeans) {
    c.doc("Subclass of CoresetService for KMeans");
    c.attr("coreset_cls", mattr("CoresetKMeans"));
    c.attr("coreset_params_cls", mattr("CoresetParamsKMeans"));
    c.attr("model_cls", mattr("KMeans"));
    c.attr("_is_supervised", py::bool_(false));
    // Replaces the base's fitting hook. The signature keeps `params`, `preprocessing_info` and
    // `sparse_threshold` so that callers of the hook need not treat k-means differently; the
    // function takes them unnamed and ignores them.
    c.method(
        "_fit_internal(self, X, y, weights, model=None, params=None, preprocessing_info: dict | "
        "None = None, "
        "sparse_threshold: float | None = None, n_clusters=None, **model_params)",
        nullptr, kmeans_fit_internal);
    c.method("fit(self, model=None, *args, n_init=None, **model_params)",
             "Train a k-means model on the coreset, seeded with weighted k-means++\n"
             "centres and the coreset weights as sample weights.\n\n"
             "Parameters\n----------\n"
             "model : KMeans, optional\n"
             "    A model to train; a new KMeans when not given.\n"
             "n_init : int, optional\n"
             "    Number of seeded runs, each with its own random state drawn from\n"
             "    `random_state`; the run of the lowest inertia is kept.\n"
             "**model_params\n"
             "    Keyword arguments of the model (`n_clusters`, `random_state`, ...).\n\n"
             "Returns\n-------\n"
             "KMeans\n    The trained model, kept by the service for `predict`.",
             kmeans_fit);
}

TESSARYN_MEMBERS(CoresetServiceLR) {
    c.doc("Subclass of CoresetService for linear regression");
    c.attr("coreset_cls", mattr("CoresetReg"));
    c.attr("coreset_params_cls", mattr("CoresetParamsLR"));
    c.attr("model_cls", mattr("LinearRegression"));
    c.attr("_is_supervised", py::bool_(true));
}

}  // namespace

TESSARYN_MODULE(ostrin, m) {
    m.doc(
        "The single-coreset services: SVD, classification, logistic regression,\n"
        "decision-tree classification, PCA, k-means and linear regression.");
    // The imports must run before the classes are made: the next statement already reads
    // CoresetService from the module.
    m.imports(
        "import numpy as np\n"
        "from tessaryn.services._vostrel import DataManagerT\n"
        "from tessaryn.core.coreset import CoresetLG, CoresetRIVEX, CoresetSVD, CoresetPCA, "
        "CoresetKMeans, CoresetReg\n"
        "from tessaryn.core.sklearn_extra import ZORVIC, WPCA, kmeans_plusplus_w\n"
        "from tessaryn.services.coreset._base import CoresetService\n"
        "from tessaryn.services.common import CoresetParamsSVD, CoresetParamsPCA, "
        "CoresetParamsKMeans, "
        "CoresetParamsLR, CoresetParamsLG, CoresetParamsRIVEX, CoresetParams\n"
        "from tessaryn.data import DataParams\n"
        "from tessaryn.utils import telemetry\n"
        "from tessaryn.services import helpers\n"
        "from sklearn.ensemble import GradientBoostingClassifier\n"
        "from sklearn.linear_model import LogisticRegression, LinearRegression\n"
        "from sklearn.cluster import KMeans\n");
    py::object base = m.attr("CoresetService");
    m.cls("CoresetServiceSVD", {base}).build();
    // The classification class is kept in a variable because the two classes after it derive from
    // it and must be built later than it.
    py::object clf = m.cls("CoresetServiceClassification", {base}).build();
    m.cls("CoresetServiceLG", {clf}).build();
    py::object rivex = m.cls("CoresetServiceRIVEX", {clf}).build();
    m.cls("CoresetServicePCA", {base}).build();
    m.cls("CoresetServiceKMeans", {base}).build();
    m.cls("CoresetServiceLR", {base}).build();
    py::object telemetry = m.attr("telemetry");
    // Wrapping happens once the classes exist. Replacing the attribute on the parent also serves
    // the subclasses built earlier, because they find the method by lookup. The function is read
    // from the class's own __dict__, so what gets wrapped is the definition made here and not an
    // inherited one.
    py::setattr(clf, "get_coreset", telemetry(clf.attr("__dict__")[py::str("get_coreset")]));
    py::setattr(rivex, "__init__", telemetry(rivex.attr("__dict__")[py::str("__init__")]));
    for (const char *name : {"predict_proba"})
        py::setattr(clf, name, telemetry(clf.attr("__dict__")[py::str(name)]));
    py::object kmeans = m.attr("CoresetServiceKMeans");
    py::setattr(kmeans, "fit", telemetry(kmeans.attr("__dict__")[py::str("fit")]));
}
