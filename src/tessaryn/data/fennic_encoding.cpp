// DataAutoProcessor of tessaryn.data.fennic: building and fitting the
// encoders of the categorical and array columns, and reading them back.
//
// handle_feature_encoding (fennic_processor.cpp) settles the method, the
// settings and the categorical positions; when there is something to encode
// it hands over to fit_encoders below, which gathers one-hot ("cat_ohe"),
// target ("cat_te") and array ("array_enc") entries in one column transformer,
// fits it on X_processed and keeps it as `preprocessor`.  The accessors
// _transformer_ohe / _te / _array give the fitted encoders back.
#include "fennic_processor.hpp"

#include <string>

namespace {

using namespace tessaryn;
namespace fm = tessaryn::fennic_module;

bool method_is(const py::handle &method, const char *name) {
    return rich_compare(method, mattr("CategoricalEncoding").attr(name), Py_EQ);
}

// The targets of the rows the encoders are fitted on: `y` without the rows
// that missing-value handling dropped from X_processed.
py::object fitted_targets(const py::object &self) {
    py::object y = self.attr("y");
    py::object removed = self.attr("removed_rows");
    if (removed.is_none()) return y;
    return np_().attr("delete")(y, removed);
}

// The number of cross-fitting folds of the target encoder: the configured
// folds, bounded by the rows fitted and by the smallest class among them, and
// never below 2.  A fit that has to learn its encodings needs a split into 2
// folds to exist; when it cannot, the error says so here instead of inside
// the encoder's splitter.
py::object target_folds(const py::object &self, const py::object &te_settings, bool learns) {
    const py::object encoding = mattr("CategoricalEncoding");
    py::object cv = te_settings[py::str("cv")];
    if (cv.is_none()) cv = encoding.attr("TE_DEFAULT_CV");
    const py::object n_rows = self.attr("X_processed").attr("shape")[py::int_(0)];

    py::list candidates;
    candidates.append(cv);
    candidates.append(n_rows);
    py::object y_fit, counts;
    const bool labels = truthy(self.attr("_is_y_provided")());
    if (labels) {
        y_fit = fitted_targets(self);
        counts = mattr("unique")(y_fit, py::arg("return_counts") = true)[py::int_(1)];
        for (py::handle c : counts) candidates.append(c);
    }
    py::object smallest = builtin("min")(candidates);
    py::object folds = builtin("max")(smallest, py::int_(2));

    if (learns) {
        const py::ssize_t n = py::cast<py::ssize_t>(py::int_(n_rows));
        if (n < 2)
            raise(PyExc_ValueError,
                  "Target encoding needs at least 2 rows to cross-fit its encodings, got " +
                      std::to_string(n) + ".");
        if (labels && py::len(counts) > 0) {
            const std::string kind = py::str(mattr("type_of_target")(y_fit));
            const py::ssize_t largest = py::cast<py::ssize_t>(py::int_(builtin("max")(counts)));
            if ((kind == "binary" || kind == "multiclass") && largest < 2)
                raise(PyExc_ValueError,
                      "Target encoding cannot cross-fit its encodings: every class of the target "
                      "has a "
                      "single row among the " +
                          std::to_string(n) + " rows fitted.");
        }
    }
    return py::int_(folds);
}

py::object fit_encoders(const py::object &self, const py::object &sparse_threshold,
                        const py::object &predict_context, const fm::EncodingPlan &plan) {
    py::object np = np_();
    const py::object array_features = self.attr("array_features");
    py::list entries;

    if (fm::has_items(plan.categorical)) {
        const bool ohe = method_is(plan.method, "OHE"), te = method_is(plan.method, "TE"),
                   mixed = method_is(plan.method, "MIXED");
        if ((ohe || mixed) && !truthy(predict_context)) {
            const py::object cls = mattr("WeightedOHE");
            py::dict kw;
            const py::str idxs("cat_features_idxs");
            for (py::handle item : plan.ohe.attr("items")()) {
                py::object key = item[py::int_(0)];
                if (!identical_or_equal(key, idxs)) kw[key] = item[py::int_(1)];
            }
            entries.append(
                py::make_tuple("cat_ohe", cls(**kw), self.attr("cat_features_idxs_ohe")));
        }
        if (te || mixed) {
            const py::object positions = self.attr("cat_features_idxs_te");
            const bool learns = !plan.has_categories && fm::has_items(positions);
            py::dict kw;
            kw["cv"] = target_folds(self, plan.te, learns);
            kw["random_state"] = plan.te.attr("get")("random_state");
            if (plan.has_categories) {
                kw["categories"] = plan.te[py::str("categories")];
                kw["target_type"] = plan.te[py::str("target_type")];
                kw["pre_fit_classes"] = plan.te[py::str("classes")];
                kw["pre_fit_target_mean"] = plan.te[py::str("target_mean")];
                kw["pre_fit_encodings"] = plan.te[py::str("encodings")];
            }
            entries.append(py::make_tuple("cat_te", mattr("TargetEncoder")(**kw), positions));
        }
    }

    if (fm::has_items(array_features)) {
        const py::object names = self.attr("feature_names");
        py::list columns;
        for (py::handle p : array_features) columns.append(names[p]);
        const py::object cls = mattr("WeightedArrayEncoder");
        py::dict kw;
        kw["array_columns"] = columns;
        merge_star_star(cls, kw, self.attr("array_encoding_config"));
        entries.append(py::make_tuple("array_enc", cls(**kw), array_features));
    }

    py::object apply = py::none();
    if (!plan.has_categories) {
        py::list names;
        for (py::handle e : entries) names.append(e[py::int_(0)]);
        apply = names;
    }
    py::object transformer = mattr("WeightedColumnTransformer")(
        py::arg("transformers") = entries, py::arg("apply_sample_weight") = apply,
        py::arg("remainder") = "passthrough", py::arg("sparse_threshold") = sparse_threshold);

    py::object weights = self.attr("_calc_replacement_weights")();
    const py::object removed = self.attr("removed_rows");
    if (!removed.is_none() && !self.attr("weight").is_none())
        weights = np.attr("delete")(weights, removed);

    const py::object X = self.attr("X_processed");
    py::object result;
    if (truthy(self.attr("_is_y_provided")()))
        result = transformer.attr("fit_transform")(X, fitted_targets(self),
                                                   py::arg("sample_weight") = weights);
    else
        result = transformer.attr("fit_transform")(X, py::arg("sample_weight") = weights);
    self.attr("preprocessor") = transformer;
    return result;
}

const fm::EncoderFitRegistrar kRegisterFit(&fit_encoders);

// The fitted encoder of entry `name` when the positions in `attr` are set
// and the column transformer was built with that entry; else None.
py::object fitted_entry(const py::object &self, const char *attr, const char *name) {
    if (!fm::has_items(self.attr(attr))) return py::none();
    const py::object pre = self.attr("preprocessor");
    if (pre.is_none()) return py::none();
    const py::str entry(name);
    for (py::handle e : pre.attr("transformers"))
        if (identical_or_equal(e[py::int_(0)], entry))
            return pre.attr("named_transformers_").attr(name);
    return py::none();
}

py::object dap_transformer_ohe(py::object self) {
    return fitted_entry(self, "cat_features_idxs_ohe", "cat_ohe");
}
py::object dap_transformer_te(py::object self) {
    return fitted_entry(self, "cat_features_idxs_te", "cat_te");
}
py::object dap_transformer_array(py::object self) {
    return fitted_entry(self, "array_features", "array_enc");
}

TESSARYN_MEMBERS(DataAutoProcessor) {
    c.method("_transformer_ohe(self)", "The fitted one-hot encoder, or None when none was built.",
             dap_transformer_ohe);
    c.method("_transformer_te(self)", "The fitted target encoder, or None when none was built.",
             dap_transformer_te);
    c.method("_transformer_array(self)", "The fitted array encoder, or None when none was built.",
             dap_transformer_array);
}

}  // namespace
