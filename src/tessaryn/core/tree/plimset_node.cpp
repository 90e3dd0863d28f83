// ChunkNode: one chunk of rows on its way into the coreset tree.
//
// Building runs the automatic preprocessing on the chunk and, for every
// coreset the tree asked for, computes the sensitivities of the chunk's
// rows and keeps the coreset object's state.  The tree then records the
// rows its coreset selected (add_indices) and has the node store its rows
// through the data manager (save).
#include "plimset_internal.hpp"

namespace py = pybind11;
using namespace tessaryn;
using namespace tessaryn::plimset;

namespace {

// Carries one chunk from raw rows to stored selection. The constructor only records its arguments
// and empty results; build then runs build_one for each entry of params, which replaces dset with
// the processed rows and appends one result to coresets. Entries therefore run in sequence, each
// starting from the record the one before it left. Afterwards add_indices collects the selected
// rows and save hands dset and those indices to a data manager. The buffer node's id, tested here,
// switches the coreset to safe mode and is reported when saving.
bool is_buffer_id(const py::handle &node_id) {
    return rich_compare(node_id, mattr("BUFFER_NODE_ID"), Py_EQ);
}

void node_init(py::object self, py::object dset, py::object params, py::object node_id,
               py::object tree_build_params, py::object data_manager) {
    py::object np = mattr("np");
    self.attr("params") = fresh_list(params);
    self.attr("dset") = dset;
    // Any falsy id, such as None or an empty string, is replaced by the 32 hexadecimal digits of a
    // random UUID.
    self.attr("node_id") = truthy(node_id) ? node_id : mattr("uuid4")().attr("hex");
    self.attr("tree_build_params") = tree_build_params;
    // The dtype is given because NumPy makes an empty list a float64 array, and joining integer
    // indices to that would turn them into floats.
    self.attr("indices") = np.attr("array")(py::list(), py::arg("dtype") = np.attr("int64"));
    self.attr("sensitivities") = py::list();
    self.attr("coresets") = py::list();
    self.attr("data_manager") = data_manager;
}

// The record must have X: asking None for its length raises TypeError.
bool node_is_empty(py::object self) { return length(field_at(self.attr("dset"), X)) == 0; }

bool node_is_buffer(py::object self) { return is_buffer_id(self.attr("node_id")); }

// The names of the data manager's features, in order; None when the data
// parameters describe no features.
py::object feature_names(const py::object &data_params) {
    py::object features = data_params.attr("features");
    // None, meaning no features are described, is kept apart from an empty list of names.
    if (features.is_none()) return py::none();
    py::list names;
    for (py::handle f : features) names.append(f.attr("name"));
    return names;
}

// One coreset of the chunk: preprocessing, then sensitivities.
void build_one(const py::object &self, const py::object &p, bool buffer_node) {
    py::object coreset_params = p.attr("coreset_params");
    // None and an empty dictionary are treated alike: the coreset class is then called without
    // arguments and no class weights are used.
    const bool has_params = truthy(coreset_params);
    py::object cls = p.attr("coreset_cls");
    py::dict kw;
    if (has_params) merge_star_star(cls, kw, coreset_params);
    py::object coreset = cls(**kw);
    // Set before compute_sensitivities runs, so it is in force for the whole computation.
    if (buffer_node) coreset.attr("safe_mode") = py::bool_(true);

    // The constructor allows None here, but building with at least one entry in params needs a
    // real data manager, because its settings are read straight away.
    py::object dm = self.attr("data_manager");
    py::object cat_config = dm.attr("cat_encoding_config_clear")();
    py::object class_weights = has_params ? py::object(coreset_params.attr("get")("class_weight"))
                                          : py::object(py::none());
    py::object internal = dm.attr("data_params_internal");
    py::object data_params = dm.attr("data_params");
    py::object dset = self.attr("dset");

    py::object processor = mattr("DataAutoProcessor")(
        py::arg("X") = field_at(dset, X), py::arg("y") = field_at(dset, Y),
        py::arg("weight") = field_at(dset, SAMPLE_WEIGHT), py::arg("ind") = field_at(dset, IND),
        py::arg("props") = field_at(dset, PROPS),
        py::arg("categorical_features") = internal.attr("categorical_features_"),
        py::arg("array_features") = internal.attr("array_features_"),
        py::arg("feature_names") = feature_names(data_params),
        py::arg("cat_encoding_config") = cat_config,
        py::arg("array_encoding_config") = dm.attr("array_encoding_config")(),
        py::arg("missing_replacement") = internal.attr("aggregated_missing_replacements"),
        py::arg("drop_rows_below") = data_params.attr("drop_rows_below"),
        py::arg("drop_cols_above") = data_params.attr("drop_cols_above"),
        py::arg("class_weights") = class_weights);

    // Called before the processor's fields are read back below. The encoded matrix it returns goes
    // to the coreset only; dset receives the processor's own X.
    py::object X_processed =
        processor.attr("handle_missing_and_feature_encoding")(py::arg("sparse_threshold") = 0.01);

    // make_dataset fills the record by position, so the order has to match the Field enum. ORIG
    // and ORIG_TARGET do not pass through the processor and are carried over from the incoming
    // record.
    py::list fields;
    fields.append(processor.attr("ind"));
    fields.append(processor.attr("X"));
    fields.append(processor.attr("y"));
    fields.append(processor.attr("weight"));
    fields.append(processor.attr("props"));
    fields.append(field_at(dset, ORIG));
    fields.append(field_at(dset, ORIG_TARGET));
    self.attr("dset") = make_dataset(fields);

    // Of the three arrays only the first two are used, as targets and weights.
    py::list arrays = unpack(processor.attr("get_processed_arrays")(), 3);
    coreset.attr("compute_sensitivities")(py::arg("X") = X_processed, py::arg("y") = arrays[0],
                                          py::arg("w") = arrays[1]);

    py::object state = coreset.attr("to_dict")(py::arg("with_important") = true,
                                               py::arg("use_keep_selected_only") = false);
    py::object result = mattr("ChunkSensitivities")(
        py::arg("coreset") = state, py::arg("params") = p,
        py::arg("removed_rows") = processor.attr("removed_rows"),
        py::arg("n_features") = py::int_(length(processor.attr("feature_names"))));
    // Results are appended in the order of params, so after one build coresets[i] belongs to
    // params[i]. Building the same node again would add further entries.
    self.attr("coresets").attr("append")(result);
}

// With no entries the rows stay unprocessed and coresets stays empty. An exception from one entry
// ends the build, and results already appended remain.
py::object node_build(py::object self) {
    const bool buffer_node = is_buffer_id(self.attr("node_id"));
    // A snapshot of the entries: build_one never changes `params`.
    py::list params = fresh_list(self.attr("params"));
    for (py::handle p : params) build_one(self, py::reinterpret_borrow<py::object>(p), buffer_node);
    return self;
}

// Uses the data manager passed in, not the one held by the node. Indices of None stand for all
// rows, whereas a node that has had no add_indices call passes an empty array.
void node_save(py::object self, py::object data_manager, py::object save_all) {
    py::object indices =
        truthy(save_all) ? py::object(py::none()) : py::object(self.attr("indices"));
    py::object node_id = self.attr("node_id");
    data_manager.attr("save_selected_samples_async")(self.attr("dset"), indices, node_id,
                                                     py::arg("is_buffer") = is_buffer_id(node_id));
}

void node_add_indices(py::object self, py::object indices) {
    py::object current = self.attr("indices");
    if (current.is_none()) {
        self.attr("indices") = indices;
        return;
    }
    // Order and duplicates are kept: [3, 7] followed by [7, 9] gives [3, 7, 7, 9].
    self.attr("indices") = mattr("np").attr("concatenate")(py::make_tuple(current, indices));
}

TESSARYN_MEMBERS(ChunkNode) {
    c.doc(
        "One chunk of rows: its preprocessing and the sensitivities of every coreset the\n"
        "tree asked for, the indices its leaf selected, and the storing of its rows.\n\n"
        "dset: the chunk's rows (a Dataset).\n"
        "params: the ChunkSensitivitiesParams of the coresets to compute.\n"
        "node_id: the node id (a new random id when None or empty).\n"
        "tree_build_params: a dictionary kept as it is, or None.\n"
        "data_manager: the shared data manager whose settings drive the preprocessing.");
    c.method(
        "__init__(self, dset, params, node_id=None, tree_build_params: dict | None = None, "
        "data_manager=None)",
        nullptr, node_init);
    c.method("is_empty(self)", "True when the chunk has no rows.", node_is_empty);
    c.method("is_buffer(self)", "True for the buffer node.", node_is_buffer);
    c.method("build(self)",
             "Preprocess the chunk and compute the sensitivities of every entry of `params`\n"
             "into `coresets`; returns the node.",
             node_build);
    c.method("save(self, data_manager, save_all=False)",
             "Store the selected rows (all rows with `save_all`) through `data_manager`.",
             node_save);
    c.method("add_indices(self, indices)", "Append `indices` to the selected indices.",
             node_add_indices);
}

}  // namespace
