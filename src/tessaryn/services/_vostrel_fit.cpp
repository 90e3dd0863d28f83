// CoresetServiceBase: fitting a model on the coreset and predicting with it.
//
//   _fit                   asks the coreset hook for a coreset, lets the
//                          encoding hook prepare it, fits through
//                          _fit_internal and keeps the result by _fit_after
//   _prepare_encoded_data  the base encoding: the coreset as it is
//   _fit_internal          builds (or reuses) the model and fits it weighted
//   _fit_after             keeps the model and its preprocessing information
//   _predict, _predict_proba
//
// Every hook is called through attribute lookup, so a subclass's (or an
// instance's) override is the one that runs.  Only _fit_after writes `model`
// and `preprocessing_info`, and only at the end of a fit that got that far:
// a fit failing at any earlier step leaves both as they were.
#include "_vostrel_internal.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;
using namespace tessaryn::vostrel;

namespace {

// The base's own encoding hook, as the class built it.
py::object base_prepare() {
    return built_class("CoresetServiceBase").attr("__dict__")[py::str("_prepare_encoded_data")];
}

// Whether the encoding hook `hook` (as the instance gives it) takes the
// extended keywords: it declares a parameter named `calc_replacements`.  The
// base's own function is known by identity; a hook whose signature cannot be
// read takes the base form.
bool extended_encoding(const py::object &hook) {
    py::object func = hook;
    if (py::hasattr(hook, "__func__")) func = hook.attr("__func__");
    if (func.is(base_prepare())) return false;
    py::object sig;
    try {
        sig = mattr("inspect").attr("signature")(hook);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
        throw;
    }
    return sig.attr("parameters").contains(py::str("calc_replacements"));
}

// calc_replacements of the extended form: the service's fit_params "refine"
// when that is true, else its "resample"; false without fit_params.
py::object calc_replacements_flag(const py::object &self) {
    if (!py::hasattr(self, "fit_params")) return py::bool_(false);
    py::object fp = self.attr("fit_params");
    py::object refine = fp.attr("get")("refine", false);
    if (truthy(refine)) return refine;
    return fp.attr("get")("resample", false);
}

// The class-weight rules of a classification fit: `params` gains
// "inverse_class_weight" when it has none (or the text "empty"), loses it
// when it holds None.
void apply_class_weight_rule(const py::object &self, py::dict &params, const py::object &model,
                             const py::object &model_params, const py::object &coreset_params) {
    py::str key("inverse_class_weight");
    if (params.contains(key)) {
        py::object v = params[key];
        if (v.is_none()) {
            PyDict_DelItem(params.ptr(), key.ptr());
            return;
        }
        if (!(PyUnicode_Check(v.ptr()) && rich_compare(v, py::str("empty"), Py_EQ))) return;
    }
    if (!model.is_none() && py::hasattr(model, "class_weight") &&
        !model.attr("class_weight").is_none()) {
        params[key] = py::bool_(true);
        return;
    }
    if (!model_params.is_none() && model_params.contains(py::str("class_weight")) &&
        !model_params[py::str("class_weight")].is_none()) {
        params[key] = py::bool_(true);
        return;
    }
    py::object cp = coreset_params.attr("to_dict")();
    if (cp.contains(py::str("class_weight")) && !cp[py::str("class_weight")].is_none()) {
        params[key] = py::bool_(false);
        return;
    }
    (void)self;
}

// coreset.get(key) for a mapping, None when missing.
py::object entry_or_none(const py::object &coreset, const char *key) {
    py::str k(key);
    if (coreset.contains(k)) return coreset[k];
    return py::none();
}

py::object fit(py::object self, py::object tree_idx, py::object model, py::object model_params,
               py::object coreset_params, py::object sparse_threshold, py::dict params) {
    // No coreset parameters given: the service's own.
    if (!truthy(coreset_params)) coreset_params = self.attr("coreset_params");
    // Class weights go to the model or to the coreset, never to both.
    if (truthy(self.attr("is_classification")))
        apply_class_weight_rule(self, params, model, model_params, coreset_params);
    // The coreset to train on; "purpose" or "tree_idx" among params is a
    // keyword given twice.
    py::object get_coreset = self.attr("_get_coreset_internal");
    py::dict kw;
    kw["purpose"] = py::str("fit");
    kw["tree_idx"] = tree_idx;
    merge_star_star(get_coreset, kw, params);
    py::object coreset = get_coreset(**kw);
    py::object X = coreset[py::str("X")];
    py::object y = entry_or_none(coreset, "y");
    py::object w = coreset[py::str("w")];
    // The coreset encoded as the model takes it (a hook a subclass may
    // replace with the shorter signature).
    py::object prepare = self.attr("_prepare_encoded_data");
    py::object encoded;
    if (extended_encoding(prepare)) {
        encoded = prepare(
            py::arg("X") = X, py::arg("y") = y, py::arg("weights") = w, py::arg("model") = model,
            py::arg("params") = params, py::arg("calc_replacements") = calc_replacements_flag(self),
            py::arg("model_params") = model_params, py::arg("sparse_threshold") = sparse_threshold);
        model_params = encoded[py::str("model_params")];
    } else {
        encoded = prepare(py::arg("X") = X, py::arg("y") = y, py::arg("weights") = w,
                          py::arg("params") = params);
    }
    // The encoded rows: positions, features, target and weights.
    py::list data = unpack(encoded[py::str("data")], 4);
    py::object preprocessing_info = encoded[py::str("preprocessing_info")];
    // The training itself, through the hook, with the model parameters as keywords.
    py::object fit_internal = self.attr("_fit_internal");
    py::dict fkw;
    fkw["model"] = model;
    fkw["params"] = params;
    fkw["preprocessing_info"] = preprocessing_info;
    fkw["sparse_threshold"] = sparse_threshold;
    merge_star_star(fit_internal, fkw, model_params);
    py::object fitted = fit_internal(data[1], data[2], data[3], **fkw);
    // The trained model is recorded on the service.
    self.attr("_fit_after")(fitted, params, py::arg("preprocessing_info") = preprocessing_info);
    return self.attr("model");
}

py::object prepare_encoded_data(py::object, py::object X, py::object y, py::object weights,
                                py::object, py::dict) {
    py::object n = py::hasattr(X, "shape") ? py::object(X.attr("shape")[py::int_(0)])
                                           : py::object(py::int_(py::len(X)));
    py::dict result;
    result["data"] = py::make_tuple(mattr("np").attr("arange")(n), X, y, weights);
    result["preprocessing_info"] = py::dict(mattr("PreprocessingParams")().attr("to_dict")());
    return result;
}

py::object fit_internal(py::object self, py::object X, py::object y, py::object weights,
                        py::object model, py::object, py::object, py::object,
                        py::dict model_params) {
    py::object size = X.attr("size");
    if (rich_compare(size, py::int_(0), Py_EQ)) {
        py::object text =
            py::str("Can't fit on empty data! Check that the coreset contains data. Given X: ") +
            py::str(X) + py::str(" with shape: ") + py::str(X.attr("shape"));
        raise_obj(PyExc_ValueError, text);
    }
    if (model.is_none()) {
        model = self.attr("model_cls")(**model_params);
    } else {
        model.attr("set_params")(**model_params);
    }
    model.attr("fit")(X, y, py::arg("sample_weight") = weights);
    return model;
}

void fit_after(py::object self, py::object model, py::object, py::object preprocessing_info) {
    self.attr("model") = model;
    self.attr("preprocessing_info") = preprocessing_info;
}

// The kept model; before any fit, scikit-learn's NotFittedError.
py::object kept_model(const py::object &self) {
    py::object model = self.attr("model");
    if (model.is_none()) {
        py::object err = py::module_::import("sklearn.exceptions").attr("NotFittedError");
        PyErr_SetString(err.ptr(), "This service has no fitted model yet: call fit first.");
        throw py::error_already_set();
    }
    return model;
}

py::object predict(py::object self, py::object X) { return kept_model(self).attr("predict")(X); }

py::object predict_proba(py::object self, py::object X) {
    return kept_model(self).attr("predict_proba")(X);
}

}  // namespace

TESSARYN_MEMBERS(CoresetServiceBase) {
    c.method("_predict(self, X)",
             "The predictions of the fitted model for X (NotFittedError before any fit).", predict);
    c.method("_predict_proba(self, X)",
             "The class probabilities of the fitted model for X (NotFittedError before any\n"
             "fit).",
             predict_proba);
    c.method(
        "_fit(self, tree_idx: int, model=None, model_params=None, coreset_params=None, "
        "sparse_threshold=None, **params)",
        "Fit a model on a coreset of the service (purpose \"fit\") and keep it with its\n"
        "preprocessing information; returns the kept model.  `model` is fitted in place\n"
        "when given, else a new model_cls is built with `model_params`; the other\n"
        "keywords go to the coreset hook and the other hooks.",
        fit);
    c.method("_fit_after(self, model, params: dict, preprocessing_info: dict | None = None)",
             "Keep the fitted model and its preprocessing information.", fit_after);
    c.method("_prepare_encoded_data(self, X, y, weights, params, **kwargs)",
             "The coreset as model input: {\"data\": (row positions, X, y, weights),\n"
             "\"preprocessing_info\": the default preprocessing parameters}.",
             prepare_encoded_data);
    c.method(
        "_fit_internal(self, X, y, weights, model=None, params=None, "
        "preprocessing_info: dict | None = None, sparse_threshold: float | None = None, "
        "**model_params)",
        "Fit `model` (after set_params with the model keywords), or a new model_cls\n"
        "built with them, on X, y with the weights as sample_weight; returns it.",
        fit_internal);
}
