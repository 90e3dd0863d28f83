// DataManagerBase: the preprocessing of incoming chunks into Dataset
// records.
//
//   - preprocess: a lazy stream of records from a stream of raw frames
//     (or pairs of features and target frames), one record per element or,
//     with a chunking rule, one per group of rows of every element;
//   - preprocess_df: one frame (with an optional target frame and indices)
//     into one validated record: the features block with its transforms,
//     categorical codes, booleans as numbers and a numeric check; the
//     properties block; target, sample weights and indices;
//   - preprocess_dataset: the same for a dataset of NumPy arrays, with the
//     feature columns that became properties moved over to the properties.
//
// Every step the manager offers as a member is reached through attribute
// lookup on the instance, so a store's or a Python subclass's override is
// the one that runs.  The caller's frames and arrays are never written to:
// every change is made in a new frame or array.
#include "manager_internal.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

using namespace tessaryn;
using namespace tessaryn::manager;

namespace {

py::object helper(const char *name) { return mattr("helpers").attr(name); }
// list(o): always a new list (py::list of a list is that same list).
py::list new_list(const py::handle &o) {
    PyObject *l = PySequence_List(o.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

bool has_items(const py::handle &o) { return !o.is_none() && py::len(o) > 0; }

const char *const kMixedMissing =
    "The target holds values of mixed types and some are missing: a target of mixed types is "
    "stored as category codes and a missing value has none. Drop or fill the missing target "
    "values.";

// The missing-value flag of a target, as the validation takes it; a target
// of mixed types with a missing value is refused here already, before the
// record can reach a store.
py::object target_missing(const py::object &self, const py::object &y) {
    if (y.is_none()) return py::bool_(false);
    py::object missing = mattr("_get_inf_nan_indexes")(y);
    if (truthy(missing) && truthy(self.attr("data_params_internal").attr("y_mixed_types")) &&
        truthy(mattr("pd").attr("isna")(y).attr("any")()))
        raise(PyExc_ValueError, kMixedMissing);
    return missing;
}

py::object validated(const py::object &self, const py::object &dataset, const py::object &y) {
    py::object y_missing = target_missing(self, y);
    return self.attr("_check_dataset")(dataset, self.attr("data_params").attr("detect_missing"),
                                       y_missing, self.attr("has_array_features")());
}

// ============================================================ one frame

// What one call of preprocess_df shares with its column blocks.
struct FrameCall {
    py::object self, dp, dpi, df, context;
};

struct BlockPlan {
    py::object fields;
    py::object transform_default;
    py::object transform_after;
    bool calc_typed_features;
    bool cat_encoding;
    bool do_feature_check;
    bool do_seq_col_check;
};

// frame[name] = values on a frame of our own, written as the positional
// calls that pandas does not take for a chained assignment: an existing
// column is replaced where it stands, a new one appended at the right.
void set_column(const py::object &frame, const py::object &name, const py::object &values) {
    py::object columns = frame.attr("columns");
    if (!contains(columns, name)) {
        frame.attr("insert")(py::len(columns), name, values);
        return;
    }
    py::object loc = columns.attr("get_loc")(name);
    if (PyLong_Check(loc.ptr()))
        frame.attr("isetitem")(loc, values);
    else
        frame[name] = values;  // a repeated name: every column of that name
}

// The block of columns named by `fields`, in field order, with the fields'
// transforms applied.
py::object select_block(const FrameCall &call, const py::object &frame, const BlockPlan &plan,
                        py::list &keep) {
    for (py::handle f : plan.fields) keep.append(f.attr("name"));
    py::object wanted = membership(keep);

    py::list columns(frame.attr("columns"));
    py::list positions;
    const Py_ssize_t n_cols = static_cast<Py_ssize_t>(columns.size());
    for (Py_ssize_t i = 0; i < n_cols; ++i)
        if (contains(wanted, columns[i])) positions.append(py::int_(i));
    py::list ranges(helper("to_ranges")(positions));

    py::object block;
    bool shared = true;  // `block` may share its column objects with `frame`
    if (ranges.size() == 1) {
        // One run of columns: one positional slice.
        py::tuple run = ranges[0];
        const Py_ssize_t first = run[0].cast<Py_ssize_t>(), last = run[1].cast<Py_ssize_t>();
        block = frame.attr("iloc")[py::make_tuple(all_rows(), py::slice(first, last + 1, 1))];
    } else {
        py::list drop;
        for (Py_ssize_t i = 0; i < n_cols; ++i)
            if (!contains(wanted, columns[i])) drop.append(columns[i]);
        block = frame.attr("drop")(py::arg("columns") = drop);
    }

    for (py::handle f : plan.fields) {
        py::object transform = f.attr("transform");
        if (!truthy(transform)) transform = plan.transform_default;
        if (transform.is_none()) continue;
        py::object name = f.attr("name");
        call.context[py::str("feature_name")] = name;
        py::object values = transform.attr("run_transform")(frame, call.context);
        // Columns are set on a frame of our own: the caller's frame keeps
        // its columns.
        if (shared) {
            block = block.attr("copy")(py::arg("deep") = false);
            shared = false;
        }
        set_column(block, name, values);
    }

    if (rich_compare(py::list(block.attr("columns")), keep, Py_NE)) block = block[keep];
    return block;
}

// Every column numeric (float, or the default integer) or made numeric
// when no array features are kept, then the block as a NumPy array.
py::object numeric_block(const py::object &self, py::object block) {
    py::object float_t = builtin("float"), int_t = builtin("int");
    bool numeric = true;
    for (py::handle dt : block.attr("dtypes")) {
        if (!rich_compare(dt, float_t, Py_EQ) && !rich_compare(dt, int_t, Py_EQ)) {
            numeric = false;
            break;
        }
    }
    if (!numeric && !truthy(self.attr("has_array_features")())) {
        py::object is_numeric = mattr("is_numeric_dtype");
        py::object to_numeric = mattr("pd").attr("to_numeric");
        py::list dtypes(block.attr("dtypes").attr("tolist")());
        py::object out;
        py::object np = mattr("np");
        py::object np_dtype = np.attr("dtype");
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(dtypes.size()); ++i) {
            py::object column;
            if (truthy(is_numeric(dtypes[i]))) {
                // pandas.to_numeric gives a numeric column back as it is;
                // a nullable one (Int64, Float64, ...) holds pd.NA for a
                // missing value, which becomes NaN, as None and NaN do.
                if (py::isinstance(dtypes[i], np_dtype)) continue;
                column = block.attr("iloc")[py::make_tuple(all_rows(), py::int_(i))];
                column = column.attr("to_numpy")(py::arg("dtype") = np.attr("float64"),
                                                 py::arg("na_value") = np.attr("nan"));
            } else {
                column = block.attr("iloc")[py::make_tuple(all_rows(), py::int_(i))];
                column = to_numeric(column);
            }
            if (!out) out = block.attr("copy")(py::arg("deep") = false);
            out.attr("isetitem")(py::int_(i), column);
        }
        if (out) block = out;
    }
    return block.attr("to_numpy")();
}

py::object sub_dataset(const FrameCall &call, const py::object &frame, const BlockPlan &plan) {
    py::list keep;
    py::object block = select_block(call, frame, plan, keep);

    if (truthy(plan.transform_after))
        block = plan.transform_after.attr("run_transform")(block, call.context);

    const py::object &self = call.self;
    if (plan.calc_typed_features) {
        call.dpi.attr("array_features_") = self.attr("_calc_array_features")(call.dp);
        call.dpi.attr("categorical_features_") =
            self.attr("_calc_categorical_features")(block, call.dp);
        self.attr("data_params") = call.dp;
    }
    if (plan.do_seq_col_check) {
        self.attr("_calc_seq_column_index")();
        if (!truthy(self.attr("data_params_internal").attr("seq_every_build")))
            self.attr("_check_missing_values_seq_col")(call.df, py::arg("target_type") = "df");
    }
    // The frame itself: its column dtypes are what the stored categorical
    // positions were found from.
    if (plan.do_feature_check) self.attr("_check_feature_types")(block);

    if (!plan.cat_encoding) return block.attr("to_numpy")();

    block = self.attr("_encode_categorical_data")(block);
    block = self.attr("_preprocess_bool_df")(block);
    try {
        return numeric_block(self, block);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        const std::string msg =
            "All features must be numeric: " + py::str(e.value()).cast<std::string>();
        py::raise_from(e, PyExc_ValueError, msg.c_str());
        throw py::error_already_set();
    }
}

py::object dm_preprocess_df(py::object self, py::object df, py::object target_df,
                            py::object indices, py::object run_before, py::object init_run) {
    FrameCall call;
    call.self = self;
    call.dp = self.attr("data_params");
    call.dpi = self.attr("data_params_internal");

    py::object context = py::getattr(call.dp, "transform_context", py::none());
    if (!truthy(context)) {
        context = py::dict();
        call.dp.attr("transform_context") = context;
    }
    call.context = context;

    if (truthy(run_before)) df = self.attr("_run_transform_before")(df);
    call.df = df;

    self.attr("_check_columns_exists_df")(py::arg("data_params") = call.dp, py::arg("df") = df,
                                          py::arg("target_df") = target_df,
                                          py::arg("indices") = indices);

    BlockPlan features{
        call.dp.attr("features"),
        truthy(call.dp) ? call.dp.attr("feature_transform_default") : py::object(py::none()),
        call.dp.attr("data_transform_after"),
        truthy(init_run),
        true,
        true,
        true};
    py::object X = sub_dataset(call, df, features);

    py::object props = py::none();
    py::object properties = call.dp.attr("properties");
    if (truthy(properties)) {
        BlockPlan plan{properties, py::none(), py::none(), false, false, false, false};
        props = sub_dataset(call, df, plan);
    }

    py::object target_frame = target_df.is_none() ? df : target_df;
    py::object target = call.dp.attr("target");
    py::object y = py::none();
    if (truthy(target)) {
        py::object transform = target.attr("transform");
        if (truthy(transform)) {
            context[py::str("feature_name")] = target.attr("name");
            y = transform.attr("run_transform")(target_frame, context).attr("to_numpy")();
        } else {
            y = target_frame[target.attr("name")].attr("to_numpy")();
        }
    }

    py::object sample_weight = py::none();
    py::object sw = call.dp.attr("sample_weight");
    if (truthy(sw)) sample_weight = df[sw.attr("name")].attr("to_numpy")();

    if (!y.is_none() && truthy(helper("is_unsupported_hdf5_array")(y)))
        call.dpi.attr("y_mixed_types") = py::bool_(true);

    if (indices.is_none())
        indices = self.attr("_extract_indices")(df, py::arg("data_params") = call.dp);

    context.attr("pop")("feature_name", py::none());

    py::object dataset =
        mattr("Dataset")(py::arg("ind") = indices, py::arg("X") = X, py::arg("y") = y,
                         py::arg("sample_weight") = sample_weight, py::arg("props") = props);
    return validated(self, dataset, y);
}

// ============================================================ the stream of frames

struct Stream {
    py::object self, datasets, chunk_by;
    py::object items;  // iterator over elements or groups, once started
    bool run_before = true;
    bool init_run = false;
    bool chunked = false;
    bool handed_out = false;
};

// An element's frames followed by its indices (a one-column frame) or None.
py::object append_ind(const py::object &self, const py::object &element) {
    py::list frames = new_list(helper("df_to_iterable")(element));
    py::object ind = self.attr("_extract_indices")(frames, py::arg("only_if_not_defined") = true);
    if (!ind.is_none()) ind = mattr("pd").attr("DataFrame")(ind);
    frames.append(ind);
    return frames;
}

py::object process(Stream &st, const py::object &item) {
    py::object indices = py::none();
    py::object frames = item;
    if (st.chunked) {
        frames = item[py::slice(py::none(), py::int_(-1), py::none())];
        indices = item[py::int_(-1)];
        if (!indices.is_none()) indices = indices.attr("to_numpy")().attr("flatten")();
    }
    py::list pair = unpack(helper("to_df_target")(frames), 2);
    py::object df = pair[0], target_df = pair[1];

    py::object record =
        st.self.attr("preprocess_df")(df, target_df, indices, py::arg("run_before") = false,
                                      py::arg("init_run") = py::bool_(st.init_run));
    py::object orig = py::none(), orig_target = py::none();
    if (truthy(st.self.attr("save_orig"))) {
        orig = df.attr("to_numpy")();
        if (!target_df.is_none()) orig_target = target_df.attr("to_numpy")();
    }
    return record.attr("_replace")(py::arg("orig") = orig, py::arg("orig_target") = orig_target);
}

py::object stream_next(Stream &st) {
    if (!st.items) {
        py::object source = st.datasets;
        st.datasets = py::object();
        if (st.run_before) {
            py::object before = st.self.attr("_run_transform_before");
            source = lazy_map(source, [before](py::object e) { return before(e); });
        }
        if (st.chunked) {
            py::object self = st.self;
            py::object indexed =
                lazy_map(source, [self](py::object e) { return append_ind(self, e); });
            source = st.self.attr("split_datasets")(indexed, st.chunk_by);
        }
        st.items = py::iter(source);
    } else if (st.handed_out) {
        st.init_run = false;
    }
    py::object item = next_or_null(st.items);
    if (!item) return item;
    py::object record = process(st, item);
    st.handed_out = true;
    return record;
}

py::object dm_preprocess(py::object self, py::object datasets, py::object chunk_by,
                         py::object run_before, py::object init_run) {
    auto st = std::make_shared<Stream>();
    st->self = self;
    st->datasets = datasets;
    st->chunk_by = chunk_by;
    st->run_before = truthy(run_before);
    st->init_run = truthy(init_run);
    st->chunked = truthy(chunk_by) && !(PyUnicode_Check(chunk_by.ptr()) &&
                                        rich_compare(chunk_by, py::str("every_build"), Py_EQ));
    return make_lazy_iterator([st]() { return stream_next(*st); });
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.method("preprocess(self, datasets, *, chunk_by=None, run_before=True, init_run=False)",
             "Preprocess a stream of frames into `Dataset` records, lazily.\n"
             "\n"
             "With `save_orig` in the data parameters the records also carry the\n"
             "unprocessed rows.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "datasets : iterable\n"
             "    Data frames, or (features, target) pairs of frames.\n"
             "chunk_by : callable or str or list, default None\n"
             "    How to cut each frame into groups of rows, one record per group (see\n"
             "    `split_datasets`); None or ``\"every_build\"`` gives one record per frame.\n"
             "run_before : bool, default True\n"
             "    Apply the data-level transform to every frame first.\n"
             "init_run : bool, default False\n"
             "    Detect the array and categorical features on the first frame.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "iterator of Dataset\n"
             "    The preprocessed records.",
             dm_preprocess);
    c.method(
        "preprocess_df(self, df, target_df=None, indices=None, *, run_before=True, "
        "init_run=False)",
        "Preprocess one data frame into a validated `Dataset`.\n"
        "\n"
        "Features are taken in the schema's order with their transforms, categories\n"
        "and booleans become numbers; properties are selected and transformed;\n"
        "target, sample weights and index values are taken or generated.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "df : pandas.DataFrame\n"
        "    The rows.\n"
        "target_df : pandas.DataFrame or pandas.Series, default None\n"
        "    The targets, when they are not a column of `df`.\n"
        "indices : array-like, default None\n"
        "    Index values of the rows; None takes or generates them.\n"
        "run_before : bool, default True\n"
        "    Apply the data-level transform to `df` first.\n"
        "init_run : bool, default False\n"
        "    Detect the array and categorical features on this frame first.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "Dataset\n"
        "    The preprocessed rows.\n"
        "\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    When a feature is not numeric after preprocessing, or is a date\n"
        "    (set ``datetime_to_properties=True`` in the data parameters, or turn it\n"
        "    into text or numbers).",
        dm_preprocess_df);
}

// ============================================================ one dataset of arrays

py::object dm_preprocess_dataset(py::object self, py::object dataset) {
    py::object Dataset = mattr("Dataset");
    py::object np = mattr("np");
    py::object ds = Dataset(*py::tuple(dataset));
    py::object dp = self.attr("data_params");
    py::object dpi = self.attr("data_params_internal");

    py::object X = ds.attr("X"), props = ds.attr("props");
    py::object calculated = dpi.attr("calculated_props_");
    if (has_items(calculated)) {
        py::list at(calculated);
        py::object moved = np.attr("take")(X, at, py::arg("axis") = 1);
        X = np.attr("delete")(X, at, py::arg("axis") = 1);
        // Without properties of their own the moved columns alone are the
        // properties.
        props = props.is_none()
                    ? moved
                    : np.attr("concatenate")(py::make_tuple(props, moved), py::arg("axis") = 1);
    }

    self.attr("_check_feature_types")(X);
    self.attr("_calc_seq_column_index")();
    py::object y = ds.attr("y");
    if (!y.is_none() && truthy(helper("is_unsupported_hdf5_array")(y)))
        dpi.attr("y_mixed_types") = py::bool_(true);
    // The sequence position counts in the arrays after the move.
    self.attr("_check_missing_values_seq_col")(
        Dataset(py::arg("ind") = ds.attr("ind"), py::arg("X") = X, py::arg("y") = y,
                py::arg("sample_weight") = ds.attr("sample_weight"), py::arg("props") = props),
        py::arg("target_type") = "ds");

    if (has_items(dpi.attr("categorical_features_"))) {
        py::object df = self.attr("_encode_categorical_data")(mattr("pd").attr("DataFrame")(X));
        if (!truthy(dp.attr("datetime_to_properties"))) {
            py::list dtypes(df.attr("dtypes").attr("tolist")());
            py::list features(dp.attr("features"));
            const std::size_t n = std::min(dtypes.size(), features.size());
            for (std::size_t i = 0; i < n; ++i) {
                if (py::str(dtypes[i]).cast<std::string>().find("datetime") == std::string::npos)
                    continue;
                raise_fmt(PyExc_ValueError,
                          "Feature '%S' is datetime and can't be processed. Please set "
                          "`data_params.datetime_to_properties = True` to automatically turn it "
                          "into a property or preprocess the feature to a String or a numeric "
                          "feature.",
                          features[i].attr("name").ptr());
            }
        }
        df = self.attr("_preprocess_bool_df")(df);
        py::object float_t = builtin("float");
        py::object array_features = dpi.attr("array_features_");
        if (has_items(array_features)) {
            py::dict convert;
            for (py::handle col : df.attr("columns"))
                if (!contains(array_features, col)) convert[col] = float_t;
            df = df.attr("astype")(convert);
        } else {
            df = df.attr("astype")(float_t);
        }
        X = df.attr("to_numpy")();
        ds = Dataset(py::arg("ind") = ds.attr("ind"), py::arg("X") = X, py::arg("y") = y,
                     py::arg("sample_weight") = ds.attr("sample_weight"), py::arg("props") = props);
    } else {
        X = self.attr("_encode_categorical_data")(X);
        ds = Dataset(py::arg("ind") = ds.attr("ind"), py::arg("X") = X, py::arg("y") = y,
                     py::arg("sample_weight") = ds.attr("sample_weight"), py::arg("props") = props);
        ds = self.attr("_preprocess_bool")(ds);
    }

    if (ds.attr("ind").is_none())
        ds = ds.attr("_replace")(py::arg("ind") = self.attr("gen_indices")(X));
    return validated(self, ds, ds.attr("y"));
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.method("preprocess_dataset(self, dataset)",
             "Preprocess one dataset of arrays into a validated `Dataset`.\n"
             "\n"
             "Features that became properties are moved to the properties, categories\n"
             "and booleans become numbers, and index values are generated when absent.\n"
             "The given arrays are not changed.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "dataset : Dataset or tuple\n"
             "    The rows, as a `Dataset` or its fields in order.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "Dataset\n"
             "    The preprocessed rows.\n"
             "\n"
             "Raises\n"
             "------\n"
             "ValueError\n"
             "    When the number of feature columns differs from the data parameters'.",
             dm_preprocess_dataset);
}

}  // namespace
