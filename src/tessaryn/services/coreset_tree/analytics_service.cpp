// CoresetTreeServiceAnalytics of tessaryn.services.coreset_tree.analytics:
// the constructor with its forced settings, coresets in the user's terms and
// the switched-off operations.
//
// The constructor puts "no categorical encoding" into the data parameters
// under their field `cat_encoding_method` (a method the caller set in a
// dictionary is kept), calls the tree service's constructor and then keeps
// no validation sample and only the sampled rows.  A coreset comes from the
// tree with the purpose "analytics"; automatic preprocessing fills it, equal
// rows are merged with their weights summed (`aggregate_children`), missing
// cells are put back and categories decoded.
#include "../tree_service_init.hpp"
#include "analytics_internal.hpp"

namespace {

using namespace tessaryn;

// The work falls on both sides of the base constructor: the encoding method must be in
// `data_params` before the call that consumes them, while the last two attributes are set after it
// so that they hold whatever the base stored. The parameters stand in the order of the declared
// keywords, with `model_cls` last; its value is taken and dropped.
void service_init(py::object self, py::object data_manager, py::object data_params,
                  py::object data_tuning_params, py::object n_instances, py::object max_memory_gb,
                  py::object n_classes, py::object optimized_for, py::object chunk_size,
                  py::object chunk_by, py::object coreset_params, py::object working_directory,
                  py::object cache_dir, py::object node_train_function,
                  py::object node_train_function_params, py::object node_metadata_func,
                  py::object chunk_sample_ratio, py::object /*model_cls*/) {
    self.attr("model_cls") = py::none();
    py::object nothing = mattr("CategoricalEncoding").attr("NOTHING");
    // The data parameters are made as DataParams(**d): the method goes under
    // their field, not under the key of the encoder settings.
    const py::str field("cat_encoding_method");
    // Only an exact dict enters this branch. A value that fits none of the three branches goes on
    // to the base as given.
    if (Py_IS_TYPE(data_params.ptr(), &PyDict_Type)) {
        // The default goes in first and the caller's entries are copied over it, so a method given
        // by the caller wins. Working on a new dict leaves the caller's own unchanged.
        py::dict d;
        d[field] = nothing;
        for (auto item : py::reinterpret_borrow<py::dict>(data_params)) d[item.first] = item.second;
        data_params = d;
    } else if (py::isinstance(data_params, mattr("DataParams"))) {
        // The record is changed in place, not copied: the caller's object carries the new method
        // afterwards, and a method already set on it is replaced.
        data_params.attr("cat_encoding_method") = nothing;
    } else if (data_params.is_none()) {
        py::dict d;
        d[field] = nothing;
        data_params = d;
    }
    // The values are matched to keywords by position alone, so this list must keep the order of
    // TREE_SERVICE_KEYWORDS. A wrong count raises RuntimeError, but two swapped values would pass
    // unnoticed under each other's names.
    services::init_tree_service_base(
        "CoresetTreeServiceAnalytics", self,
        {data_manager, data_params, data_tuning_params, n_instances, max_memory_gb, n_classes,
         optimized_for, chunk_size, chunk_by, coreset_params, working_directory, cache_dir,
         node_train_function, node_train_function_params, node_metadata_func, chunk_sample_ratio});
    self.attr("chunk_sample_ratio") = py::float_(0.0);
    self.attr("save_all") = py::bool_(false);
}

py::object get_coreset(py::object self, py::object tree_idx, py::object level, py::object seq_from,
                       py::object seq_to) {
    // The result is dropped, so this check can stop the request only by raising. It runs before
    // the tree is asked for anything.
    self.attr("_requires_tree")();
    return self.attr("_get_tree_coreset")(
        py::arg("tree_idx") = tree_idx, py::arg("level") = level, py::arg("seq_from") = seq_from,
        py::arg("seq_to") = seq_to, py::arg("purpose") = py::str("analytics"));
}

// The steps depend on their order: note the missing cells, process, put removed columns back,
// merge equal rows, blank the missing cells again, decode. The mask, the matrix and the row
// positions must describe the same rows and columns throughout. Extra keywords land in the last
// parameter and are ignored.
py::object get_tree_coreset(py::object self, py::object tree_idx, py::object level,
                            py::object seq_from, py::object seq_to, py::object purpose, py::dict) {
    py::object np = mattr("np");
    py::object result = self.attr("_get_coreset_internal")(
        py::arg("tree_idx") = tree_idx, py::arg("level") = level, py::arg("seq_from") = seq_from,
        py::arg("seq_to") = seq_to, py::arg("purpose") = purpose,
        py::arg("inverse_class_weight") = true);
    py::object X = result[py::str("X")];
    // The mask has to be taken from the matrix as it came from the tree, because filled cells
    // can't be told from real values after processing. The dtype kind picks the test, since
    // `np.isnan` raises on an object array.
    py::object Xa = np.attr("asarray")(X);
    // Missing cells: NaN in a numeric matrix; None, NaN and NaT in a general one.
    py::object missing_mask =
        py::str(Xa.attr("dtype").attr("kind")).cast<std::string>().find_first_of("biufc") == 0
            ? np.attr("isnan")(Xa)
            : mattr("pd").attr("isna")(Xa);
    // Dropping rows is not allowed here, since the mask, the weights and the properties still
    // follow the rows of the tree's coreset.
    py::object processed = self.attr("_apply_auto_processing")(
        py::arg("ind") = result[py::str("ind")], py::arg("X") = X,
        py::arg("w") = result[py::str("w")], py::arg("sparse_threshold") = 0,
        py::arg("calc_replacements") = false, py::arg("allow_drop_rows") = false);
    py::list parts = unpack(processed, 3);
    py::object first = parts[0];
    // Columns the processing removed (too many missing values, as an
    // all-missing column is) come back as missing cells in their place, so
    // the rows keep the user's columns and the mask fits them.
    py::object removed = py::getattr(parts[1], "removed_features", py::none());
    if (truthy(removed)) {
        py::object rows = np.attr("asarray")(first[py::str("X_processed")]);
        // Boolean and integer arrays cannot hold NaN, so they become float64 before the
        // insertions.
        if (py::str(rows.attr("dtype").attr("kind")).cast<std::string>().find_first_of("biu") == 0)
            rows = rows.attr("astype")(np.attr("float64"));
        // Ascending order makes each original position right at the moment it is used. With
        // columns 1 and 3 of five removed, the matrix holds 0, 2, 4; inserting at 1 gives 0, _, 2,
        // 4, and inserting at 3 gives 0, _, 2, _, 4. Starting with 3 would leave the second gap at
        // the end.
        py::list sorted = py::module_::import("builtins").attr("sorted")(removed);
        for (py::handle position : sorted)
            rows = np.attr("insert")(rows, position, np.attr("nan"), py::arg("axis") = 1);
        // Stored back because both the merge and the row selection below read the matrix from this
        // dictionary.
        first[py::str("X_processed")] = rows;
    }
    py::object props = py::none();
    // The key may be absent, in which case the properties stay None and are not indexed later.
    if (truthy(result.attr("__contains__")(py::str("props")))) props = result[py::str("props")];
    py::object w = np.attr("asarray")(result[py::str("w")]);
    // Rows A, B, A with weights 2, 3, 4 leave one A with weight 6 and one B with weight 3. Rows
    // are compared before the noted missing cells are blanked, so filled-in values count in the
    // comparison.
    py::list kept = unpack(mattr("aggregate_children")(first[py::str("X_processed")], w), 2);
    py::object positions = kept[0];
    w = kept[1];
    // The weights already come back in merged order; the matrix, index values, properties and mask
    // must all be cut with the same positions to stay aligned with them.
    py::object X_processed = first[py::str("X_processed")][positions];
    py::object ind_processed = first[py::str("ind_processed")][positions];
    if (!props.is_none()) props = props[positions];
    missing_mask = missing_mask[positions];
    // The write is skipped when no kept row has a missing cell.
    if (truthy(missing_mask.attr("any")()))
        X_processed.attr("__setitem__")(missing_mask, np.attr("nan"));
    // Conversion comes last, because the positions and the mask address the encoded matrix.
    py::object user_X = self.attr("data_manager").attr("convert_encoded_data_to_user")(X_processed);
    py::dict out;
    out["ind"] = ind_processed;
    out["X"] = user_X;
    out["w"] = w;
    // This is the tree's own figure, passed on as it is and not recounted after the merge.
    out["n_represents"] = result[py::str("n_represents")];
    out["props"] = props;
    return out;
}

// Takes any arguments and returns None without raising, so a caller gets no error from a
// switched-off operation.
py::object switched_off(py::object, py::tuple, py::dict) { return py::none(); }

TESSARYN_MEMBERS(CoresetTreeServiceAnalytics) {
    // The joined text is a temporary that lives until the end of this statement, so the pointer is
    // valid only during the call.
    c.doc(
        (std::string("A coreset-tree service for data analytics: coresets in the user's terms and\n"
                     "the estimator export; it trains no model and keeps no validation sample\n"
                     "(`model_cls` and `chunk_sample_ratio` are accepted and have no effect).\n") +
         services::TREE_SERVICE_PARAMETERS + "\n")
            .c_str());
    c.attr("_coreset_cls", mattr("CoresetAnalytics"));
    c.attr("_coreset_params_cls", mattr("CoresetParams"));
    c.attr("_data_tuning_params_cls", mattr("DataTuningParamsClassification"));
    // The declaration puts `model_cls` after the shared keywords, which is why `service_init`
    // takes it last.
    c.method(services::tree_service_init_decl("model_cls=None").c_str(), nullptr, service_init);
    c.method("get_coreset(self, tree_idx: int = 0, level: int = 0, seq_from=None, seq_to=None)",
             "The coreset of one tree at one level, in the user's terms: rows and weights\n"
             "aggregated, missing values put back and categories decoded.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "tree_idx : int, default 0\n"
             "    Which tree: 0 is the tree of the first data tuning combination.\n"
             "level : int, default 0\n"
             "    0 is the head of the tree, about `coreset_size` rows; each further\n"
             "    level holds about twice as many.\n"
             "seq_from, seq_to : str or datetime, optional\n"
             "    Only the rows of this sequence range (for a service built with a\n"
             "    sequence column).\n"
             "\n"
             "Returns\n"
             "-------\n"
             "dict\n"
             "    \"ind\" (index values), \"X\", \"w\" (weights), \"n_represents\" (rows\n"
             "    represented) and \"props\" (properties, or None).",
             get_coreset);
    // `purpose` defaults to None here, while `get_coreset` passes "analytics". The `**kwargs` of
    // the declaration fill the trailing dictionary.
    c.method(
        "_get_tree_coreset(self, tree_idx: int, level: int, seq_from, seq_to, "
        "purpose: str | None = None, **kwargs)",
        "The tree's coreset, preprocessed, aggregated, with missing cells restored and\n"
        "categories decoded.",
        get_tree_coreset);
    // One function serves all these names, so each declaration must keep the `*args, **kwargs`
    // form that its signature expects. Defining them on this class hides inherited methods of the
    // same names.
    for (const char *decl :
         {"fit(self, *args, **kwargs)", "predict(self, *args, **kwargs)",
          "predict_proba(self, *args, **kwargs)", "get_cleaning_samples(self, *args, **kwargs)",
          "auto_preprocessing(self, *args, **kwargs)",
          "get_important_samples(self, *args, **kwargs)", "update_targets(self, *args, **kwargs)",
          "update_features(self, *args, **kwargs)", "set_seen_indication(self, *args, **kwargs)",
          "explain(self, *args, **kwargs)", "grid_search(self, *args, **kwargs)",
          "get_hyperparameter_tuning_data(self, *args, **kwargs)",
          "holdout_validate(self, *args, **kwargs)",
          "seq_dependent_validate(self, *args, **kwargs)", "cross_validate(self, *args, **kwargs)"})
        c.method(decl, "Not offered by the analytics service.", switched_off);
}

}  // namespace
