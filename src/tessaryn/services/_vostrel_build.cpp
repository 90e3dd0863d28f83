// CoresetServiceBase: the build pipeline.  Every road works out the build's
// chunking rule, normalises the input (_vostrel_intake.cpp), copies it when
// asked, lets the data manager learn the data from the first item and
// preprocess the rest, and hands the lazy stream of processed records with
// all build keywords to the subclass hook _build_internal.  Only the first
// item is drawn ahead; every later item is read, checked, copied and
// preprocessed when the build draws it.
//
//   _build                  array road: NumPy input tuples
//   _build_from_df          frame road: frames, targets apart or as a column
//   _build_from_file        file road: frames read by the data manager
//   _build_from_tensor...   tensor roads: one frame, then the frame road
//   _make_chunk_by_params   the chunking rule and the every-build numbering
//   _copy_datasets          copies, one item at a time
//   _prepare_datasets_from_df, _get_feature_type, _set_df_dtypes
//                           helpers of the service classes built on the base
#include "_vostrel_internal.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;
using namespace tessaryn::vostrel;

namespace {

py::object one_item_list(const py::object &item) {
    py::list l;
    l.append(item);
    return l;
}

// ------------------------------------------------------------ chunking rule

bool is_every_build(const py::object &v) {
    return PyUnicode_Check(v.ptr()) && rich_compare(v, py::str("every_build"), Py_EQ);
}

// A whole number the every-build numbering can count on: an int or a NumPy
// integer, not a boolean.
bool is_integer(const py::object &v) {
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr())) return true;
    return py::isinstance(v, mattr("np").attr("integer"));
}

[[noreturn]] void not_an_integer() {
    raise(PyExc_TypeError,
          "Invalid 'sequence' passed for 'every_build' chunking. Expected integer.");
}

py::object make_chunk_by_params(py::object self, py::object new_sequence) {
    py::object dm = self.attr("data_manager");
    py::object dp = dm.attr("data_params");
    py::object seq_column = dp.is_none() ? py::none() : py::object(dp.attr("seq_column"));
    py::object chunk_by = self.attr("chunk_by");
    const bool has_seq = truthy(seq_column);
    py::object seq_chunk_by = has_seq ? seq_column.attr("get")("chunk_by") : py::none();

    if (has_seq && truthy(seq_chunk_by) && truthy(chunk_by))
        raise(PyExc_ValueError,
              "Both `chunk_by` and `seq_column.chunk_by` are defined. Please remove one of them.");

    if ((has_seq && is_every_build(seq_chunk_by)) || is_every_build(chunk_by)) {
        // Without sequence-column settings (every-build chunking chosen by
        // the service's chunk_by) there is no datetime format.
        py::object fmt = has_seq ? seq_column.attr("get")("datetime_format") : py::none();
        py::object dpi = dm.attr("data_params_internal");
        py::object current = dpi.attr("seq_every_build");
        py::object seq = new_sequence;
        if (truthy(fmt)) {
            if (!truthy(seq))
                raise(PyExc_ValueError,
                      "When using 'every_build' chunking together with a 'datetime_format', a "
                      "'seq' must be passed for every build call.");
            py::object pd = mattr("pd");
            py::object parsed =
                pd.attr("to_datetime")(seq, py::arg("format") = fmt, py::arg("errors") = "coerce");
            if (parsed.is(pd.attr("NaT")))
                raise_fmt(PyExc_ValueError,
                          "Invalid 'seq' passed for 'every_build' chunking with 'granularity' "
                          "defined. Expected format: %S, value passed: %S",
                          fmt.ptr(), seq.ptr());
        } else {
            if (!truthy(seq)) {
                if (!truthy(current)) {
                    seq = py::int_(1);
                    mattr("user_warning")(
                        py::str("No 'sequence' defined for 'every_build' chunking. Defaulting to "
                                "'sequence' = 1."));
                } else {
                    PyObject *next = PyNumber_Add(current.ptr(), py::int_(1).ptr());
                    if (!next) {
                        if (!PyErr_ExceptionMatches(PyExc_TypeError)) rethrow();
                        PyErr_Clear();
                        not_an_integer();
                    }
                    seq = py::reinterpret_steal<py::object>(next);
                }
            }
            // Builds are numbered: a value that is not a whole number would
            // be recorded and make every later build fail.
            if (!is_integer(seq)) not_an_integer();
        }
        dpi.attr("seq_every_build") = seq;
        return py::str("every_build");
    }
    if (has_seq && seq_chunk_by.ptr() == Py_True) return py::str("seq_column");
    return chunk_by;
}

// ------------------------------------------------------------ copies

py::object copy_item(py::object item) {
    if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) {
        py::list fields;
        for (py::handle f : item) {
            if (f.is_none())
                fields.append(py::none());
            else
                fields.append(f.attr("copy")());
        }
        return py::tuple(fields);
    }
    return item.attr("copy")();
}

py::object copy_datasets(py::object datasets) { return stream_map(copy_item, datasets); }

// ------------------------------------------------------------ preprocessing

py::object preprocess_df(py::object self, py::object datasets, py::dict kwargs) {
    try {
        return self.attr("data_manager").attr("init_and_preprocess")(datasets, **kwargs);
    } catch (py::error_already_set &e) {
        // No first frame: as on the array road, StopIteration must not end
        // a caller's loop or generator as if the build had finished.
        if (!e.matches(PyExc_StopIteration)) throw;
        py::raise_from(e, PyExc_ValueError, "No data to build from: the input has no frames.");
        throw py::error_already_set();
    }
}

py::object call_preprocess(py::object preprocess, py::object record) { return preprocess(record); }

py::object preprocess_datasets(py::object self, py::object datasets, py::dict /*kwargs*/) {
    py::object it = py::iter(datasets);
    py::object first = next_or_null(it);
    // An empty stream must not let StopIteration out: it would end a
    // caller's loop or generator as if the build had finished.
    if (!first) raise(PyExc_ValueError, "No data to build from: the input has no chunks.");
    py::object stream = mattr("itertools").attr("chain")(one_item_list(first), it);
    py::object dm = self.attr("data_manager");
    dm.attr("init_from_dataset")(first[py::int_(0)], first[py::int_(1)], first[py::int_(2)]);
    return stream_map(call_preprocess, stream, dm.attr("preprocess_dataset"));
}

// ------------------------------------------------------------ frame road

// A processed record of the frame road, checked as the build draws it.
py::object check_processed_dataset(py::object self, py::object record) {
    py::object X = record.attr("X"), y = record.attr("y"), w = record.attr("sample_weight");
    if (truthy(self.attr("is_supervised")) && y.is_none())
        raise_obj(PyExc_ValueError,
                  mattr("MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE"));
    if (!y.is_none() && n_rows(X) != n_rows(y))
        raise_obj(PyExc_ValueError,
                  mattr("DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE"));
    if (!w.is_none() && n_rows(X) != n_rows(w))
        raise_obj(PyExc_ValueError,
                  mattr("DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE"));
    check_sample_weight(w);
    check_target_values(self, record);
    return record;
}

// A processed record of the array road, checked as the build draws it.
py::object check_processed_arrays(py::object self, py::object record) {
    check_target_values(self, record);
    return record;
}

py::object build_from_df(py::object self, py::object datasets, py::object target_datasets,
                         py::object copy, py::dict params) {
    params["chunk_by"] = self.attr("_make_chunk_by_params")(params.attr("get")("seq"));
    py::object frames = self.attr("_norm_dfs")(datasets);
    py::object dp = self.attr("data_manager").attr("data_params");
    const bool target_needed =
        truthy(self.attr("is_supervised")) && !dp.is_none() && dp.attr("target").is_none();
    py::object targets = self.attr("_norm_dfs")(target_datasets, py::bool_(target_needed));
    if (truthy(copy)) {
        frames = self.attr("_copy_datasets")(frames);
        if (!targets.is_none()) targets = self.attr("_copy_datasets")(targets);
    }
    py::object stream = targets.is_none() ? frames : builtin("zip")(frames, targets);
    py::object processed = self.attr("_preprocess_df")(stream, **params);
    py::object checked = stream_map(check_processed_dataset, processed, self);
    self.attr("_build_internal")(checked, **params);
    return self;
}

// ------------------------------------------------------------ file road

py::object build_from_file(py::object self, py::object file_path, py::object target_file_path,
                           py::object reader_f, py::object reader_kwargs, py::dict params) {
    if (reader_f.is_none()) reader_f = mattr("pd").attr("read_csv");
    // Data and target files are paired in order: both are listed by name.
    py::bool_ sort_by_name(!target_file_path.is_none());
    py::object dm = self.attr("data_manager");
    auto read = [&](const py::object &path) {
        return dm.attr("read_file")(path, py::arg("reader_f") = reader_f,
                                    py::arg("reader_kwargs") = reader_kwargs,
                                    py::arg("sort_by_name") = sort_by_name);
    };
    py::object frames = read(file_path);
    py::object targets = target_file_path.is_none() ? py::none() : read(target_file_path);
    py::object build = self.attr("_build_from_df");
    py::dict kw;
    kw["target_datasets"] = targets;
    merge_star_star(build, kw, params);
    build(frames, **kw);
    return self;
}

// ------------------------------------------------------------ array road

py::object build(py::object self, py::object datasets, py::object copy, py::dict params) {
    if (datasets.is_none()) raise(PyExc_ValueError, "No data to build from: `datasets` is None.");
    py::object stream = self.attr("_norm_datasets")(datasets);
    params["chunk_by"] = self.attr("_make_chunk_by_params")(params.attr("get")("sequence"));
    if (truthy(copy)) stream = self.attr("_copy_datasets")(stream);
    py::object processed = self.attr("_preprocess_datasets")(stream, **params);
    self.attr("_build_internal")(stream_map(check_processed_arrays, processed, self), **params);
    return self;
}

// ------------------------------------------------------------ tensor roads

// _build_from_df([frame], partial=..., **params), a `partial` among the
// params being the interpreter's keyword-given-twice error.
py::object frame_road(py::object self, py::object frame, py::object partial, py::dict params) {
    py::object build = self.attr("_build_from_df");
    py::dict kw;
    if (partial) kw["partial"] = partial;
    merge_star_star(build, kw, params);
    return build(one_item_list(frame), **kw);
}

py::object tfds_frame(py::object dataset) {
    py::object tfds = py::module_::import("tensorflow_datasets");
    py::list pair = unpack(dataset, 2);
    return mattr("pd").attr("DataFrame")(tfds.attr("as_dataframe")(pair[0], pair[1]));
}

py::object build_from_tfds(py::object self, py::object dataset, py::dict params) {
    return frame_road(self, tfds_frame(dataset), py::bool_(false), params);
}

py::object partial_build_from_tfds(py::object self, py::object dataset, py::dict params) {
    return frame_road(self, tfds_frame(dataset), py::bool_(true), params);
}

py::object build_from_tensor(py::object self, py::object dataset, py::dict params) {
    return frame_road(self, mattr("pd").attr("DataFrame")(dataset), py::object(), params);
}

py::object partial_build_from_tensor(py::object self, py::object dataset, py::dict params) {
    return frame_road(self, mattr("pd").attr("DataFrame")(dataset), py::bool_(true), params);
}

// ------------------------------------------------------------ targets into frames

// frame[key] = value.  pandas takes a frame that only one reference holds
// for the temporary of a chained assignment and warns; a caller in Python
// holds it by a name as well, and so does this one.
void set_column(const py::object &frame, const py::handle &key, const py::object &value) {
    py::object named = frame;
    named[key] = value;
}

// A new frame: the feature frame with the target as its target column.  The
// caller's frame is left as it was (a shallow copy shares its columns).
py::object join_target(py::object self, py::object pair) {
    py::list fe_ta = unpack(pair, 2);
    py::object name = self.attr("data_manager").attr("data_params").attr("target").attr("name");
    py::object frame = fe_ta[0].attr("copy")(py::arg("deep") = false);
    set_column(frame, name, fe_ta[1]);
    return frame;
}

py::object prepare_datasets_from_df(py::object self, py::object datasets,
                                    py::object target_datasets) {
    py::object frames = self.attr("_norm_dfs")(datasets);
    py::object targets = self.attr("_norm_dfs")(target_datasets);
    if (!truthy(targets)) return frames;
    py::object dp = self.attr("data_manager").attr("data_params");
    if (!truthy(dp.attr("target"))) dp.attr("target") = mattr("TargetField")("y");
    return stream_map(join_target, builtin("zip")(frames, targets), self);
}

// ------------------------------------------------------------ column types

py::object column_type(const py::object &columns, const py::object &feature_name) {
    for (py::handle column : columns) {
        if (rich_compare(column.attr("name"), feature_name, Py_EQ))
            return py::str(column.attr("dtype"));
    }
    return py::object();
}

py::object get_feature_type(py::object self, py::object feature_name) {
    py::object schema = self.attr("data_manager").attr("schema");
    py::object data_columns = schema.attr("data_schema").attr("columns");
    if (!data_columns.is_none()) {
        py::object found = column_type(data_columns, feature_name);
        if (found) return found;
    }
    py::object dataset_columns = schema.attr("dataset_schema").attr("columns");
    if (dataset_columns.is_none()) return py::none();
    py::object found = column_type(dataset_columns, feature_name);
    return found ? found : py::none();
}

// A conversion that cannot hold the column's values.
bool failed_conversion(const py::error_already_set &e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
           e.matches(PyExc_OverflowError);
}

// The column as integers when every value is a whole number that stays as
// it is (texts of whole numbers included), else null.
py::object as_integers(const py::object &column) {
    py::object np = mattr("np");
    py::object as_float = column.attr("astype")(np.attr("float64"));
    py::object values = as_float.attr("to_numpy")();
    if (!truthy(np.attr("isfinite")(values).attr("all")())) return py::object();
    if (!truthy(np.attr("array_equal")(values, np.attr("trunc")(values)))) return py::object();
    py::object as_int = column.attr("astype")(np.attr("int_"));
    py::object back = as_int.attr("to_numpy")().attr("astype")(np.attr("float64"));
    if (!truthy(np.attr("array_equal")(back, values))) return py::object();
    return as_int;
}

py::object set_df_dtypes(py::object self, py::object X, py::object cat_columns,
                         py::object features_out) {
    py::object dm = self.attr("data_manager");
    py::object dp = dm.attr("data_params");
    py::object features = dp.attr("features");
    if (features_out.is_none()) {
        py::list names;
        for (py::handle f : features) names.append(f.attr("name"));
        features_out = names;
    }
    py::object pd = mattr("pd"), np = mattr("np");
    py::object df = pd.attr("DataFrame")(X, py::arg("columns") = features_out);

    py::list bool_names;
    py::object bool_positions = dm.attr("data_params_internal").attr("bool_features_");
    if (!bool_positions.is_none()) {
        for (py::handle pos : bool_positions) bool_names.append(features[pos].attr("name"));
    }

    // The object columns to type, fixed before any of them changes.
    py::object object_type = np.attr("dtype")("O");
    py::list labels(df.attr("columns"));
    py::object dtypes = df.attr("dtypes");
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        py::object dtype = dtypes.attr("iloc")[py::int_(i)];
        if (!rich_compare(dtype, object_type, Py_EQ)) continue;
        if (bool_names.contains(labels[i])) continue;
        todo.push_back(i);
    }

    py::object get_type = self.attr("_get_feature_type");
    for (std::size_t i : todo) {
        py::object type_text = get_type(labels[i]);
        py::object column = df.attr(
            "iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
        py::object converted;
        try {
            if (type_text.is_none())
                converted = column.attr("astype")(np.attr("float64"));
            else if (type_text.contains(py::str("int")))
                converted = as_integers(column);
            else if (type_text.contains(py::str("float")))
                converted = column.attr("astype")(np.attr("float64"));
        } catch (py::error_already_set &e) {
            if (!failed_conversion(e)) throw;
            converted = py::object();
        }
        if (converted) df.attr("isetitem")(py::int_(i), converted);
    }

    if (truthy(cat_columns)) {
        for (py::handle label : cat_columns)
            set_column(df, label, df[label].attr("astype")("category"));
    }
    return df;
}

}  // namespace

TESSARYN_MEMBERS(CoresetServiceBase) {
    c.method("_build_from_tensorflow_dataset(self, dataset, **params)",
             "Build from a tensorflow-datasets pair (dataset, dataset information), made\n"
             "into one data frame; returns the service.",
             build_from_tfds);
    c.method("_partial_build_from_tensorflow_dataset(self, dataset, **params)",
             "Extend the build from a tensorflow-datasets pair (dataset, dataset\n"
             "information), made into one data frame; returns the service.",
             partial_build_from_tfds);
    c.method("_build_from_tensor(self, dataset, **params)",
             "Build from a tensor, made into one data frame; returns the service.",
             build_from_tensor);
    c.method("_partial_build_from_tensor(self, dataset, **params)",
             "Extend the build from a tensor, made into one data frame; returns the service.",
             partial_build_from_tensor);
    c.method(
        "_build_from_file(self, file_path, target_file_path=None, *, reader_f=None, "
        "reader_kwargs: dict | None = None, **params)",
        "Build from the frames read from `file_path` (and the targets from\n"
        "`target_file_path`, paired with them in file-name order) by `reader_f`\n"
        "(pandas.read_csv when None) with `reader_kwargs`; returns the service.",
        build_from_file);
    c.method("_prepare_datasets_from_df(self, datasets, target_datasets=None)",
             "The feature frames, each with its target frame as the target column (new\n"
             "frames; the caller's are not changed), lazily; the feature frames alone\n"
             "without targets.",
             prepare_datasets_from_df);
    c.method("_preprocess_df(self, datasets, **kwargs)",
             "The data manager's stream of processed records from a stream of frames or\n"
             "(features, target) pairs; the first record is made now.",
             preprocess_df);
    c.method("_preprocess_datasets(self, datasets, **kwargs)",
             "The lazy stream of processed records from a stream of records; the first\n"
             "record is drawn now and the data manager learns the data from it.",
             preprocess_datasets);
    c.method("_make_chunk_by_params(self, new_sequence)",
             "The chunking rule of a build: \"every_build\" (recording the build's\n"
             "sequence value), \"seq_column\", or the service's chunk_by.",
             make_chunk_by_params);
    c.method("_build_from_df(self, datasets, target_datasets=None, copy=False, **params)",
             "Build from data frames, the targets given apart or as the column the data\n"
             "parameters name; returns the service.",
             build_from_df);
    c.method(
        "_set_df_dtypes(self, X, cat_columns: list | None = None, "
        "features_out: list | None = None)",
        "A new data frame of X whose object columns get the types of the data\n"
        "manager's schema, and whose `cat_columns` become categorical.",
        set_df_dtypes);
    c.method("_get_feature_type(self, feature_name)",
             "The type of a feature in the data manager's schema, as text, or None.",
             get_feature_type);
    c.static_method("_copy_datasets(datasets)",
                    "A lazy stream of copies: records as tuples of copied fields, frames copied.",
                    copy_datasets);
    c.method("_build(self, datasets=None, copy=False, **params)",
             "Build from NumPy input tuples; returns the service.", build);
}
