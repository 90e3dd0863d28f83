// The per-node coreset step: a node's coreset (size rules, preprocessing,
// sampling), its optional model, its statistics and the node-data cache
// that lets a father take its children's samples without reading the store.
#include "tree_internal.hpp"

#include <cstdint>

#include <string>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::empty_array;

namespace {

// A one-dimensional integer array whose values strictly increase.
bool ascending_unique(const py::object &a) {
    // Whatever fails one of these tests is merely reported as not ascending. The caller then takes
    // the general set operation, so a false answer costs time but does not change the result.
    if (!py::isinstance<py::array>(a)) return false;
    py::array arr = py::reinterpret_borrow<py::array>(a);
    // Only signed 64-bit integers qualify. An int32 or unsigned array gets false even when its
    // values ascend.
    if (arr.ndim() != 1 || arr.dtype().kind() != 'i' || arr.dtype().itemsize() != 8) return false;
    // `ensure` gives a null object instead of throwing when the conversion fails, and that too
    // counts as not ascending.
    py::array_t<std::int64_t> v = py::array_t<std::int64_t>::ensure(arr);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    const py::ssize_t n = v.size();
    auto r = v.unchecked<1>();
    // Starting at 1 makes arrays with no or one element pass. Equal neighbours fail: for [3, 5, 5]
    // the step at i = 2 compares 5 with 5 and returns false.
    for (py::ssize_t i = 1; i < n; ++i)
        if (r(i) <= r(i - 1)) return false;
    return true;
}

// Gives nodes without samples a weights array of the usual kind with length zero, so code that
// reads weights needs no None case.
py::object empty_float_array() {
    py::object np = mattr("np");
    return np.attr("array")(py::list(), py::arg("dtype") = np.attr("float64"));
}

// Called first by both build_coreset and coreset_it, so an unsuitable argument is reported before
// any coreset is created or sampled.
void check_children(const py::handle &children_nodes) {
    check_list(children_nodes, "children_nodes", true);
}

// ------------------------------------------------------------ coreset object

py::object init_coreset(py::object self) {
    // Each call makes a new object, so nodes do not share sampling state. With parameters of None
    // or an empty dictionary, the class is called without arguments.
    py::object cls = self.attr("coreset_cls");
    py::dict kw;
    py::object params = self.attr("coreset_params");
    if (!params.is_none() && truthy(params)) merge_star_star(cls, kw, params);
    return cls(**kw);
}

// Names come in the order of the data manager's feature list. None is passed on when no features
// are described, which differs from an empty list of names.
py::object feature_names(const py::object &dm) {
    py::object features = dm.attr("data_params").attr("features");
    if (features.is_none()) return py::none();
    py::list names;
    for (py::handle f : features) names.append(f.attr("name"));
    return names;
}

// The preprocessing object of a node's rows, configured from the data manager.
py::object make_processor(const py::object &self, const py::object &X, const py::object &y,
                          const py::object &w) {
    // build_coreset and rebuild_coreset both come through here, so a node sampled again has its
    // rows prepared by the same rules as at its first build.
    py::object dm = self.attr("data_manager");
    py::object internal = dm.attr("data_params_internal");
    py::object data_params = dm.attr("data_params");
    py::object cat_config = dm.attr("cat_encoding_config_clear")();
    const bool cleaning = truthy(self.attr("is_optimized_for_cleaning"));
    return mattr("DataAutoProcessor")(
        py::arg("X") = X, py::arg("y") = y,
        py::arg("weight") = cleaning ? py::object(py::none()) : w,
        py::arg("categorical_features") = internal.attr("categorical_features_"),
        py::arg("array_features") = internal.attr("array_features_"),
        py::arg("feature_names") = feature_names(dm), py::arg("cat_encoding_config") = cat_config,
        py::arg("array_encoding_config") = dm.attr("array_encoding_config")(),
        py::arg("missing_replacement") = internal.attr("aggregated_missing_replacements"),
        py::arg("drop_rows_below") = data_params.attr("drop_rows_below"),
        py::arg("drop_cols_above") = data_params.attr("drop_cols_above"),
        py::arg("is_classification") = self.attr("is_classification"));
}

// A deep copy of the sampling settings as keyword arguments of build/rebuild.
py::dict sample_arguments(const py::object &self, const py::object &size, bool is_leaf,
                          bool is_buffer) {
    // The copy is taken before the conversion to a dictionary, so the edits below, and whatever a
    // build does to the values, cannot reach the settings shared by all nodes.
    py::dict args = mattr("copy").attr("deepcopy")(self.attr("sample_params")).attr("to_dict")();
    // Only leaves and the buffer node, which are built from data rows, receive `class_weight`. A
    // father is built from its children's samples, and the setting is not handed over again at
    // each level. The key is tested first because deleting an absent one would raise KeyError.
    if (!is_leaf && !is_buffer && args.contains("class_weight"))
        PyDict_DelItemString(args.ptr(), "class_weight");
    // The size computed for this node replaces the one in the settings, also when it is None.
    args["coreset_size"] = size;
    // Without an explicit `fair` value, the tree's goal text, such as 'training', is passed in its
    // place.
    py::object fair = self.attr("fair");
    args["fair"] = fair.is_none() ? py::object(self.attr("optimized_for")) : fair;
    return args;
}

// Corrects a given count by what preprocessing changed. When the difference is empty, zero or
// None, the same object is returned, not a copy.
py::object updated_n_represents(const py::object &self, py::object n_represents,
                                const py::object &proc) {
    py::object diff = proc.attr("n_represents_diff");
    if (truthy(diff))
        return mattr("_update_n_represents")(n_represents, diff, self.attr("is_classification"));
    return n_represents;
}

// The weight each row of the processed rows carries in total.
py::object total_weight(const py::object &w, std::size_t rows) {
    // Without weights each row counts as one, so 500 rows give 500.0. With weights [0.5, 2.0] the
    // result is 2.5.
    if (w.is_none()) return py::float_(static_cast<double>(rows));
    return py::float_(mattr("np").attr("sum")(w).cast<double>());
}

// Settles the node's size, preprocesses the rows, counts what they represent and samples them. The
// order matters: the label counts and the final size depend on the preprocessed labels, and the
// sampled positions refer to preprocessed rows, so they are translated back to positions in `X` at
// the end.
py::object build_coreset(py::object self, py::object X, py::object y, py::object w,
                         py::object new_state, py::object coreset_size, py::object coreset,
                         py::object keep_selected_only, py::object is_buffer, py::object is_leaf,
                         py::object n_represents, py::object children_nodes) {
    check_children(children_nodes);
    py::object np = mattr("np");
    // A caller may hand in a coreset object to be filled. Otherwise a new one is made through the
    // Python method, so an override in a subclass is respected.
    if (coreset.is_none() || !truthy(coreset)) coreset = self.attr("_init_coreset")();
    // Set before the build, because the flag tells the coreset what it may keep from that build.
    // When the argument is false, the object's own setting is left alone.
    if (truthy(keep_selected_only)) coreset.attr("keep_selected_only") = py::bool_(true);
    const bool buffer = truthy(is_buffer), leaf = truthy(is_leaf);
    if (buffer) coreset.attr("safe_mode") = py::bool_(true);

    py::object size = coreset_size.is_none() ? py::object(self.attr("coreset_size")) : coreset_size;
    const std::size_t rows = n_rows(X);
    const bool classification = truthy(self.attr("is_classification"));
    py::object sample_params = self.attr("sample_params");

    // A buffer node is smaller than a chunk: its share of the size.
    if (!size.is_none() && truthy(size) && truthy(self.attr("is_simple_chunk_size")())) {
        // The share applies only when three things hold: the node is the buffer, it has fewer rows
        // than a chunk, and the tree already has content. In an empty tree the buffer node keeps
        // the full size.
        py::object chunk_size = self.attr("chunk_size");
        if (rich_compare(py::int_(rows), chunk_size, Py_LT) && buffer &&
            !truthy(self.attr("is_empty")())) {
            // Multiplied before dividing, then rounded up. With a size of 100, a chunk size of
            // 1000 and 500 rows, this is 50000 / 1000 = 50. A single row gives 0.1, which becomes
            // 1, so a buffer with rows is not scaled down to zero samples.
            py::object share =
                number_op(PyNumber_TrueDivide, number_op(PyNumber_Multiply, size, py::int_(rows)),
                          chunk_size);
            size = mattr("ceil")(share);
            py::object sample_all = py::getattr(sample_params, "sample_all", py::none());
            // Classes listed in `sample_all` are to be kept whole, so the reduced size must have
            // room for their rows.
            if (classification && !sample_all.is_none()) {
                // Missing and infinite labels are filtered out before counting, so they do not
                // appear among the classes compared with `sample_all`.
                py::object kept = mattr("filter_missing_and_inf")(y);
                py::list vc = unpack(mattr("unique")(kept, py::arg("return_counts") = true), 2);
                py::list values = vc[0].attr("tolist")(), counts = vc[1].attr("tolist")();
                py::object sum = py::int_(0);
                for (py::handle wanted : sample_all)
                    for (std::size_t i = 0; i < values.size(); ++i)
                        if (identical_or_equal(values[i], wanted))
                            sum = number_op(PyNumber_Add, sum, counts[i]);
                // The larger number wins. With a share of 50, listed classes holding 80 rows raise
                // the size to 80, while 30 rows leave it at 50.
                if (rich_compare(sum, size, Py_GT)) size = sum;
            }
        }
    }

    // `new_state` is a node, not a coreset: the build receives the coreset stored in it, or None
    // when there is no such node.
    py::object state = (!new_state.is_none() && truthy(new_state))
                           ? py::object(new_state.attr("coreset"))
                           : py::object(py::none());
    py::object proc = make_processor(self, X, y, w);
    // Must run before the other reads from `proc`: the changed counts, the labels and the removed
    // rows and features are results of this step. `X_processed` can have fewer rows than `X`.
    py::object X_processed = proc.attr("handle_missing_and_feature_encoding")();

    // A count given by the caller already describes the rows behind this node and is only
    // corrected for what preprocessing dropped. An absent or empty one is counted afresh below.
    if (!n_represents.is_none() && truthy(n_represents)) {
        n_represents = updated_n_represents(self, n_represents, proc);
    } else if (classification) {
        // For classification the count is kept per label and taken after preprocessing: labels [0,
        // 0, 1] give {0: 2, 1: 1}. Without labels the dictionary stays empty.
        py::dict counts;
        py::object py_y = proc.attr("y");
        if (!py_y.is_none()) {
            py::list vc = unpack(np.attr("unique")(py_y, py::arg("return_counts") = true), 2);
            py::list values = vc[0].attr("tolist")(), c = vc[1].attr("tolist")();
            for (std::size_t i = 0; i < values.size(); ++i) counts[values[i]] = c[i];
        }
        n_represents = counts;
    } else {
        n_represents = py::int_(n_rows(X_processed));
    }

    // The children's coresets are passed on, in the order of the children, only when the tree has
    // `build_w_estimation` switched on. In other cases the build gets None.
    py::object from_coresets = py::none();
    if (!children_nodes.is_none() && tree::length(children_nodes) > 0 &&
        truthy(self.attr("build_w_estimation"))) {
        py::list children_coresets;
        for (py::handle child : children_nodes) children_coresets.append(child.attr("coreset"));
        from_coresets = children_coresets;
    }

    // The labels and weights that match the rows of `X_processed`. The original `y` and `w` may be
    // longer and must not be paired with them.
    py::list processed = unpack(proc.attr("get_processed_arrays")(), 3);
    py::object y_processed = processed[0], w_processed = processed[1];

    // Applies when this node's size differs from the tree's own. If there are as many distinct
    // labels as entries in `sample_all`, the size is dropped. For example, `sample_all` of [0, 1]
    // and labels with both 0 and 1 lead to None, so no number limits classes that are to be kept
    // whole.
    if (!rich_compare(size, self.attr("coreset_size"), Py_EQ) &&
        py::isinstance(sample_params, mattr("CoresetSampleParamsClassification"))) {
        py::object sample_all = py::getattr(sample_params, "sample_all", py::none());
        if (!sample_all.is_none() && !y_processed.is_none() &&
            tree::length(mattr("unique")(y_processed)) == tree::length(sample_all))
            size = py::none();
    }
    // Collected only now, because the size can still change in the steps above.
    py::dict args = sample_arguments(self, size, leaf, buffer);

    const std::size_t processed_rows = n_rows(X_processed);
    // The row count after preprocessing decides, not the length of `X`. The coreset's own build is
    // not called without rows. Empty arrays are set in its place, so the mapping of positions
    // below works the same way.
    if (processed_rows == 0) {
        // Preprocessing left no row: nothing to sample.
        coreset.attr("idxs") = np.attr("array")(py::list(), py::arg("dtype") = np.attr("intp"));
        coreset.attr("weights") = empty_float_array();
        coreset.attr("w") = empty_float_array();
    } else {
        py::dict kw;
        kw["X"] = X_processed;
        kw["y"] = y_processed;
        kw["w"] = w_processed;
        kw["new_state"] = state;
        kw["from_coresets"] = from_coresets;
        // The bound method is fetched once, so the arguments are merged for the same callable that
        // is then called.
        py::object build = coreset.attr("build");
        merge_star_star(build, kw, args);
        build(**kw);
        // Every node with rows keeps at least one sample; it stands for all
        // the node's weight.
        py::object idxs = coreset.attr("idxs");
        // Sampling can end with None or an empty selection. The substitute is position 0, the
        // first row left by preprocessing.
        if (idxs.is_none() || tree::length(idxs) == 0) {
            py::list one;
            // With 40 preprocessed rows and no weights, the one sample gets the weight 40.0, so
            // the node's total is preserved.
            one.append(total_weight(w_processed, processed_rows));
            coreset.attr("idxs") =
                np.attr("array")(py::make_tuple(0), py::arg("dtype") = np.attr("intp"));
            coreset.attr("w") = np.attr("array")(one, py::arg("dtype") = np.attr("float64"));
            coreset.attr("weights") = np.attr("array")(one, py::arg("dtype") = np.attr("float64"));
        }
    }
    // `idxs` counts within the preprocessed rows. After row 0 was dropped, for instance, position
    // 0 there is position 1 in `X`. The mapping therefore needs the processing object and the
    // original rows.
    py::object new_indexes = self.attr("_map_to_original_indexes")(coreset, proc, X);
    return py::make_tuple(coreset, n_represents, proc.attr("removed_features"),
                          proc.attr("removed_rows"), new_indexes);
}

// Samples an existing coreset object again and changes it in place, which is why the object is not
// part of the result. Unlike build_coreset, it neither scales the size for a buffer node nor puts
// in a substitute sample, so the caller supplies the final size.
py::object rebuild_coreset(py::object self, py::object coreset, py::object X, py::object y,
                           py::object w, py::object new_state, py::object coreset_size,
                           py::object idxs_removed, py::object is_buffer, py::object is_leaf,
                           py::object n_represents, py::dict) {
    py::object size = coreset_size.is_none() ? py::object(self.attr("coreset_size")) : coreset_size;
    py::object state = (!new_state.is_none() && truthy(new_state))
                           ? py::object(new_state.attr("coreset"))
                           : py::object(py::none());
    const bool buffer = truthy(is_buffer);
    if (buffer) coreset.attr("safe_mode") = py::bool_(true);
    py::object proc = make_processor(self, X, y, w);
    py::object X_processed = proc.attr("handle_missing_and_feature_encoding")();
    // The count is not taken afresh from the rows here: the caller's value is used and corrected
    // for what preprocessing dropped.
    n_represents = updated_n_represents(self, n_represents, proc);
    py::list processed = unpack(proc.attr("get_processed_arrays")(), 3);
    py::dict args = sample_arguments(self, size, truthy(is_leaf), buffer);
    py::dict kw;
    kw["X"] = X_processed;
    kw["y"] = processed[0];
    kw["w"] = processed[1];
    kw["new_state"] = state;
    kw["idxs_removed"] = idxs_removed;
    // The random state comes from the coreset itself, so sampling again continues with the setting
    // it already carries instead of a new one.
    kw["random_state"] = coreset.attr("random_state");
    py::object rebuild = coreset.attr("rebuild");
    merge_star_star(rebuild, kw, args);
    rebuild(**kw);
    py::object new_indexes = self.attr("_map_to_original_indexes")(coreset, proc, X);
    return py::make_tuple(n_represents, new_indexes);
}

// ------------------------------------------------------------ node model

py::object train_node_model(py::object self, py::object X_full, py::object y_full,
                            py::object w_coreset, py::object mask) {
    // Having no training function is not a failure: both results are None, and the failure counter
    // is untouched.
    py::object fn = self.attr("model_train_function");
    if (fn.is_none() || !truthy(fn)) return py::make_tuple(py::none(), py::none());
    // `mask` holds the positions of the samples within the full block. The model is therefore
    // trained on the rows as they were before preprocessing, in the same order as the weights in
    // `w_coreset`.
    py::object X = X_full[mask];
    py::object y = y_full.is_none() ? py::object(py::none()) : py::object(y_full[mask]);
    // A model that fails to train must not stop the build of the tree. The error is turned into a
    // result, and the node keeps its coreset. Preparing the keyword arguments is inside the block
    // too, so a fault there is treated the same way.
    try {
        py::object params = self.attr("model_train_function_params");
        py::dict kw;
        if (!params.is_none() && truthy(params)) {
            // Parameters that are not a dictionary are converted into one first, which also
            // accepts a sequence of key and value pairs.
            py::object mapping = PyDict_Check(params.ptr()) ? params : py::object(py::dict(params));
            merge_star_star(fn, kw, mapping);
        }
        py::object model = fn(X, y, w_coreset, **kw);
        return py::make_tuple(model, py::none());
    } catch (py::error_already_set &e) {
        // Ordinary errors only: an interrupt or a system exit goes through.
        if (!e.matches(PyExc_Exception)) throw;
        py::str text = py::str(e.value());
        // The instance dictionary is used directly because the two failure entries may not exist
        // yet. They are created at the first failure.
        py::dict d = self.attr("__dict__");
        py::object count = d.contains("_node_model_failures")
                               ? py::object(d["_node_model_failures"])
                               : py::int_(0);
        d["_node_model_failures"] = number_op(PyNumber_Add, count, py::int_(1));
        // Only the first error text is kept on the tree, while the counter goes on. Three failures
        // with texts a, b and c leave a count of 3 and the text a. Each node still receives its
        // own text through the return value.
        if (!d.contains("_node_model_error") || d["_node_model_error"].is_none())
            d["_node_model_error"] = text;
        return py::make_tuple(py::none(), text);
    }
}

// ------------------------------------------------------------ statistics and cache

py::object compute_node_statistics(py::object self, py::object node, py::object X, py::object props,
                                   py::object children_nodes, py::object is_leaf) {
    // Only a leaf is counted from rows. A father's `X` holds just samples, so counting them would
    // understate its sequences; its numbers are the sums of its children's tables.
    if (truthy(is_leaf)) {
        node.attr("statistics") = self.attr("data_manager").attr("get_node_statistics")(X, props);
        return node;
    }
    // Children without statistics are skipped, so one of them does not prevent the sum over the
    // others.
    py::list tables;
    if (!children_nodes.is_none())
        for (py::handle child : children_nodes) {
            py::object s = child.attr("statistics");
            if (!s.is_none()) tables.append(s);
        }
    // Also reached when there are no children at all. The node then has None, not an empty table,
    // and its own father skips it in turn.
    if (tables.size() == 0) {
        node.attr("statistics") = py::none();
        return node;
    }
    py::object pd = mattr("pd");
    py::object stacked = pd.attr("concat")(tables, py::arg("ignore_index") = true);
    // Equal `seq` values are added up: counts {1: 3, 2: 1} and {1: 2} become {1: 5, 2: 1}.
    // Resetting the index turns `seq` back into a column, so this table can be stacked again one
    // level higher.
    node.attr("statistics") =
        stacked.attr("groupby")("seq", py::arg("sort") = true)[py::str("count")].attr("sum")().attr(
            "reset_index")();
    return node;
}

// `ind` holds positions and `indices` the index values of the whole block: positions [0, 2] in
// [10, 11, 12] store [10, 12]. The weights are not selected by position, because they already have
// one entry per sample.
void add_node_data_to_cache(py::object self, py::object node_id, py::object ind, py::object X,
                            py::object y, py::object w, py::object indices, py::object props) {
    py::object np = mattr("np");
    py::object pos = np.attr("asarray")(ind);
    py::object idx = np.attr("asarray")(indices)[pos];
    // Selecting by an integer array copies the rows of a NumPy block, so the cache entry does not
    // keep the whole block in memory.
    py::object rows = X[pos];
    py::object targets = y.is_none() ? py::object(py::none()) : py::object(y[pos]);
    py::object properties = props.is_none() ? py::object(py::none()) : py::object(props[pos]);
    // The order of this tuple is a contract with the readers of the cache: index values, rows,
    // targets, weights, properties. An earlier entry for the same node is replaced.
    self.attr("_nodes_cache")[node_id] = py::make_tuple(idx, rows, targets, w, properties);
}

// The default makes this harmless for a node that has no entry, so callers need not check first.
void remove_node_data_from_cache(py::object self, py::object node_id) {
    self.attr("_nodes_cache").attr("pop")(node_id, py::none());
}

// Taking the entry out releases the samples once the caller is done with them. A node without an
// entry gives None in both modes, which tells the caller to get the rows elsewhere.
py::object get_node_data_from_cache(py::object self, py::object node_id, py::object remove) {
    py::object cache = self.attr("_nodes_cache");
    // One call each: pop and get are single steps on the dictionary.
    if (truthy(remove)) return cache.attr("pop")(node_id, py::none());
    return cache.attr("get")(node_id);
}

// Puts a new dictionary in place instead of emptying the old one, so code still holding the old
// dictionary keeps its contents.
void clear_node_data_cache(py::object self) { self.attr("_nodes_cache") = py::dict(); }

// ------------------------------------------------------------ the per-node step

py::object zero_count(const py::object &self) { return self.attr("_init_n_represents")(); }

// The dictionary keys become keyword arguments of Node, so they must match its parameter names.
// empty_node relies on defaults for those it leaves out.
py::object make_node(py::dict fields) { return mattr("Node")(**fields); }

// A node without samples still has its ids, its size and counts in the tree's own form, so it can
// stand at its place like the others. The zero count is requested separately for each field, as
// the two are independent values. No coreset or model is passed.
py::object empty_node(const py::object &self, const py::object &node_id,
                      const py::object &chunk_node_id, const py::object &coreset_size) {
    py::dict f;
    f["indexes"] = empty_array("int64");
    f["weights"] = empty_float_array();
    f["n_represents"] = zero_count(self);
    f["sum_orig_weights"] = zero_count(self);
    f["node_id"] = node_id;
    f["chunk_node_id"] = chunk_node_id;
    f["coreset_size"] = coreset_size;
    return make_node(f);
}

py::object coreset_it(py::object self, py::object ind, py::object X, py::object y, py::object w,
                      py::object props, py::object chunk_node, py::object node_id,
                      py::object chunk_node_id, py::object is_leaf, py::object is_buffer,
                      py::object n_represents, py::object coreset_size, py::object children_nodes) {
    check_children(children_nodes);
    py::object np = mattr("np");
    const bool leaf = truthy(is_leaf);
    // A leaf may forget its unsampled rows unless `save_all` is set. The buffer node is excepted:
    // its rows are leftovers of an incomplete chunk, and all of them stay listed in its
    // `build_indexes`.
    const bool keep_selected_only = leaf && !truthy(self.attr("save_all")) &&
                                    !rich_compare(chunk_node_id, mattr("BUFFER_NODE_ID"), Py_EQ);
    // A father is sampled again only by a new build of its coreset (which
    // computes the values of every row afresh): once sampled, its coreset
    // keeps its selection only, like such a leaf's.  The father itself
    // keeps every row it was built on (`build_indexes`).
    const bool selection_only = keep_selected_only || !leaf;

    // Handled before `_build_coreset`, which needs rows to work on. Statistics are still set, so
    // the node is complete when returned.
    if (X.is_none() || n_rows(X) == 0) {
        py::object node = empty_node(self, node_id, chunk_node_id, coreset_size);
        return self.attr("_compute_node_statistics")(node, X, props, children_nodes, is_leaf);
    }

    py::list built = unpack(
        self.attr("_build_coreset")(
            X, y, w, py::arg("new_state") = chunk_node, py::arg("coreset_size") = coreset_size,
            py::arg("keep_selected_only") = selection_only, py::arg("is_buffer") = is_buffer,
            py::arg("is_leaf") = is_leaf, py::arg("n_represents") = n_represents,
            py::arg("children_nodes") = children_nodes),
        5);
    py::object coreset = built[0], removed_features = built[2], removed_rows = built[3],
               new_indexes = built[4];
    n_represents = built[1];
    // `new_indexes` and `removed_rows` are positions in the block, whereas a node stores index
    // values. An array is needed here to translate several positions at once.
    py::object ind_arr = np.attr("asarray")(ind);

    if (tree::length(new_indexes) == 0) {
        // Preprocessing dropped every row: a node without samples.
        py::object node = empty_node(self, node_id, chunk_node_id, coreset_size);
        // The node still records which rows it was given, except where a leaf keeps only its
        // selection: with no samples, that selection is empty. The early return also means no
        // cache entry and no removed features for this node.
        node.attr("build_indexes") = keep_selected_only ? empty_array("int64") : ind;
        node.attr("preprocessed_indexes") = empty_array("int64");
        return self.attr("_compute_node_statistics")(node, X, props, children_nodes, is_leaf);
    }

    py::object weights = unpack(coreset.attr("get_index_weights")(), 2)[1];
    // Done before the model is trained and the node is filled, so training, node and cache all see
    // the same weights of one.
    if (truthy(self.attr("is_optimized_for_cleaning"))) weights = np.attr("ones_like")(weights);

    py::list trained = unpack(self.attr("_train_node_model")(X, y, weights, new_indexes), 2);

    // Sums the weights of the whole block, not just of the samples. In classification there is one
    // sum per label: labels [a, a, b] with weights [1, 2, 5] give {a: 3, b: 5}.
    py::object sum_orig_weights;
    if (!w.is_none()) {
        if (truthy(self.attr("is_classification")) && !y.is_none()) {
            py::object y_arr = np.attr("asarray")(y), w_arr = np.attr("asarray")(w);
            py::dict sums;
            // The labels as Python values (tolist), whatever the array holds:
            // text labels of an object array have no item().
            py::list values = np.attr("unique")(y_arr).attr("tolist")();
            for (py::handle v : values) {
                // Compares the array with one label element by element. The result is a new
                // reference, which the next steps take over without raising its count, so it is
                // released exactly once.
                PyObject *m = PyObject_RichCompare(y_arr.ptr(), v.ptr(), Py_EQ);
                if (!m) throw py::error_already_set();
                py::object mask = py::reinterpret_steal<py::object>(m);
                sums[v] = np.attr("sum")(w_arr[mask]).attr("item")();
            }
            sum_orig_weights = sums;
        } else {
            sum_orig_weights = np.attr("sum")(w).attr("item")();
        }
    } else {
        // Without weights each row weighs one, so the sum equals the count. A dictionary is copied
        // so that a later change to one of the node's two fields does not alter the other.
        sum_orig_weights = PyDict_Check(n_represents.ptr())
                               ? py::object(tree::dict_copy(n_represents))
                               : n_represents;
    }

    // With `ind` [10, 11, 12, 13] and sampled positions [1, 3], the node stores [11, 13].
    py::object indexes = ind_arr[new_indexes];
    // A leaf that keeps its selection only was built on exactly its samples:
    // one array serves as both (the tree replaces these arrays, it never
    // writes into them).
    py::object build_indexes = keep_selected_only ? indexes : ind;
    py::object removed_idx =
        removed_rows.is_none()
            ? empty_array("int64")
            : py::object(
                  ind_arr[np.attr("asarray")(removed_rows, py::arg("dtype") = np.attr("intp"))]);
    // Chunk rows come with ascending index values: without removed rows
    // they are their own sorted set, and the node keeps that one array
    // under both names (neither is changed in place).
    py::object preprocessed;
    // `setdiff1d` returns sorted, unique values: [4, 2, 7] without [2] gives [4, 7]. When nothing
    // was removed and the values already ascend strictly, it would return the same values, so the
    // work and the second array are saved.
    if (tree::length(removed_idx) == 0 && ascending_unique(build_indexes))
        preprocessed = build_indexes;
    else
        preprocessed = np.attr("setdiff1d")(build_indexes, removed_idx);

    py::dict f;
    f["indexes"] = indexes;
    f["weights"] = weights;
    f["sum_orig_weights"] = sum_orig_weights;
    f["n_represents"] = n_represents;
    f["model"] = trained[0];
    f["model_err"] = trained[1];
    f["coreset"] = coreset;
    f["build_indexes"] = build_indexes;
    f["preprocessed_indexes"] = preprocessed;
    f["node_id"] = node_id;
    f["chunk_node_id"] = chunk_node_id;
    f["coreset_size"] = coreset_size;
    // True only for a leaf that was given weights. A father also gets weights, those of its
    // children's samples, but they do not say that the data was weighted.
    f["weighted_leaf"] = py::bool_(!w.is_none() && leaf);
    py::object node = make_node(f);

    // The id is read back from the finished node, because the `node_id` argument may be None. The
    // record is skipped when the tree holds None in place of the dictionary.
    py::object removed = self.attr("_removed_features");
    if (!removed.is_none()) removed[node.attr("node_id")] = removed_features;
    // Here the sampled positions go in as `ind` and the block's index values as `indices`.
    // Swapping the two would select the wrong rows.
    self.attr("_add_node_data_to_cache")(node.attr("node_id"), new_indexes, X, y, weights, ind,
                                         props);
    return self.attr("_compute_node_statistics")(node, X, props, children_nodes, is_leaf);
}

py::object create_leaf_node(py::object self, py::object dataset, py::object coreset,
                            py::object node_id, py::object chunk_node_id,
                            py::object random_sample_indexes) {
    // Unpacking into a Dataset accepts a plain tuple as well, as long as its items follow the
    // order of the Dataset fields.
    py::object ds = mattr("Dataset")(*py::tuple(dataset));
    py::object X = ds.attr("X");
    const std::size_t rows = n_rows(X);
    // The id alone marks the buffer node. It is built as a leaf like the others, with `is_buffer`
    // set in addition.
    const bool buffer = rich_compare(node_id, mattr("BUFFER_NODE_ID"), Py_EQ);
    py::object size = tree::node_coreset_size(self, rows, buffer);
    // Only a size of exactly 0 with rows present is handled here. None means that no number is
    // set, and an empty block is left to coreset_it, which returns an empty node.
    if (rows > 0 && !size.is_none() && rich_compare(size, py::int_(0), Py_EQ)) {
        // The cap leaves no sample.  The buffer node holds whatever rows are
        // left over (one row, say) and keeps one; a full chunk that small
        // means the chunk size cannot carry a coreset.
        if (buffer) {
            size = py::int_(1);
        } else {
            // `%S` takes Python objects and formats their text. The temporary strings live until
            // the end of the call expression, so the raw pointers stay valid while the message is
            // built.
            raise_fmt(PyExc_ValueError,
                      "A chunk of %zu rows is too small for a coreset of size %S: at most %S of a "
                      "chunk's rows are sampled, which leaves none; use a larger chunk_size",
                      rows, py::str(self.attr("coreset_size")).ptr(),
                      py::str(mattr("MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE")).ptr());
        }
    }
    // `n_represents` and `children_nodes` are left out, so the counts come from the rows
    // themselves and no child coresets are involved. `coreset` is passed as `chunk_node`, whose
    // coreset serves as the starting state of the build.
    py::object node = self.attr("_coreset_it")(
        ds.attr("ind"), X, ds.attr("y"), py::arg("w") = ds.attr("sample_weight"),
        py::arg("props") = ds.attr("props"), py::arg("chunk_node") = coreset,
        py::arg("node_id") = node_id, py::arg("chunk_node_id") = chunk_node_id,
        py::arg("is_leaf") = true, py::arg("is_buffer") = buffer, py::arg("coreset_size") = size);
    node.attr("random_sample_indexes") = random_sample_indexes;
    // Needs the finished node, since the metadata is asked for with the index values of its
    // samples.
    node.attr("metadata") =
        self.attr("data_manager").attr("get_node_metadata")(ds, node.attr("indexes"));
    return node;
}

// The steps above call one another through these Python names on `self`, not as C++ functions. An
// override in a subclass therefore takes effect, and renaming an entry here breaks the calls that
// use the old name.
TESSARYN_MEMBERS(CoresetTree) {
    c.method("_init_coreset(self)", "A new coreset object of the tree's class and parameters.",
             init_coreset);
    c.method(
        "_build_coreset(self, X, y, w=None, new_state=None, coreset_size=None, coreset=None, "
        "keep_selected_only=False, is_buffer=False, is_leaf=False, n_represents=None, "
        "children_nodes=None)",
        "Preprocess a node's rows and sample its coreset: (coreset, n_represents,\n"
        "removed_features, removed_rows, new_indexes), the last being positions within `X`.",
        build_coreset);
    // `idxs_removed` is keyword-only and has no default, so a caller cannot leave it out by
    // accident. The size is optional and falls back to the tree's.
    c.method(
        "_rebuild_coreset(self, coreset, X, y, w=None, new_state=None, *, coreset_size=None, "
        "idxs_removed, is_buffer=False, is_leaf=False, n_represents=None, **sample_kwargs)",
        "Sample `coreset` again after the rows `idxs_removed` were taken out:\n"
        "(n_represents, new_indexes).",
        rebuild_coreset);
    c.method("_train_node_model(self, X_full, y_full, w_coreset, coreset_indices_mask)",
             "Train the node model on the coreset rows: (model, None), (None, error text) when\n"
             "training raised, (None, None) without a training function.",
             train_node_model);
    c.method(
        "_create_leaf_node(self, dataset, coreset=None, node_id=None, chunk_node_id=None, "
        "random_sample_indexes=None)",
        "The leaf of one chunk's rows (the buffer node when `node_id` is the buffer's id).",
        create_leaf_node);
    c.method(
        "_coreset_it(self, ind, X, y, w=None, props=None, chunk_node=None, node_id=None, "
        "chunk_node_id=None, is_leaf=False, is_buffer=False, n_represents=None, coreset_size=None, "
        "children_nodes=None)",
        "A new node from a block of rows: its coreset, model, counts and statistics; its\n"
        "samples are left in the node-data cache.",
        coreset_it);
    c.method("_compute_node_statistics(self, node, X, props, children_nodes, is_leaf)",
             "Set the node's sequence statistics (a leaf's from its rows, a father's from its\n"
             "children's) and return the node.",
             compute_node_statistics);
    c.method("_add_node_data_to_cache(self, node_id, ind, X, y, w, indices, props)",
             "Keep the samples at positions `ind` of a freshly built node.",
             add_node_data_to_cache);
    c.method("_remove_node_data_from_cache(self, node_id)", "Drop a node's cached samples.",
             remove_node_data_from_cache);
    // Removal is the default: a second read of the same node gives None unless the first one
    // passed `remove=False`.
    c.method("_get_node_data_from_cache(self, node_id, remove=True)",
             "A node's cached samples (None without), taken out of the cache with `remove`.",
             get_node_data_from_cache);
    c.method("_clear_node_data_cache(self)", "Empty the node-data cache.", clear_node_data_cache);
}

}  // namespace
