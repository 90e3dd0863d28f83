// DataManagerBase: what the manager settles about the layout and the kinds
// of its data, and the checks that raw and processed data pass on the way
// into storage.
//
//   - dtypes of a first dataset (_resolve_dataset_types) and the positional
//     dataset schema built from the data parameters (_init_dataset_schema);
//   - the input hooks used before any column is split: the user's
//     data-level transform, taking the first item off a stream, and the row
//     indices of one raw item (_run_transform_before, _iter_first,
//     _extract_indices);
//   - the column-existence check of a frame and generated indices
//     (_check_columns_exists_df, gen_indices);
//   - the per-chunk checks: the same categorical positions and feature
//     count as the first data (_check_feature_types), numeric features and
//     a concrete one-dimensional target without NaN / infinity
//     (_check_dataset);
//   - which feature positions are categorical or hold arrays
//     (calc_features_indexes, _calc_array_features,
//     _calc_categorical_features).
//
// Everything a member asks of the manager goes through attribute lookup on
// the instance, so a store's or a Python subclass's override answers.  The
// NaN / infinity scans run in C++ over the NumPy buffers with the GIL
// released.
#include "manager_internal.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::manager;

namespace {

// Looks the name up afresh on each call, so a helper replaced at run time is picked up; a
// misspelled name shows only as an attribute error when the calling member runs.
py::object helper(const char *name) { return mattr("helpers").attr(name); }

// A borrowed handle with no reference counted; none is needed, because the built-in type objects
// live as long as the interpreter.
py::handle builtin_float() { return py::handle((PyObject *)&PyFloat_Type); }
py::handle builtin_bool() { return py::handle((PyObject *)&PyBool_Type); }

// Compares the type pointers themselves, so an instance of a subclass does not match. In
// dm_calc_categorical_features this sends a DataFrame subclass down the array path.
bool exact_type(const py::handle &o, const py::handle &type) {
    return (PyObject *)Py_TYPE(o.ptr()) == type.ptr();
}

// `item in container` with Python's containment (identity, then ==).
// sorted(set(a) | set(b)) for lists of positions.
py::list sorted_union(const py::handle &a, const py::handle &b) {
    // The set drops a position that occurs in both lists, and the sort is needed because set order
    // is not guaranteed to ascend. For example [0, 3] and [0, 2] give [0, 2, 3].
    // dm_check_feature_types compares such lists with !=, where a repeat or another order would
    // count as a difference.
    py::set s;
    for (py::handle x : a) s.add(x);
    for (py::handle x : b) s.add(x);
    py::list out(s);
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

// ============================================================ NaN / infinity scans

struct NanInf {
    // Scans only ever turn these flags on. Once `nan` is set the scan may have stopped early, so
    // `inf` being false then proves nothing; readers must test `nan` first.
    bool nan = false;
    bool inf = false;
};

// Scan a (rows x cols) strided block of T; stops at the first NaN, which
// outranks an infinity in the messages.
template <typename T>
void scan_block(const char *data, Py_ssize_t rows, Py_ssize_t cols, Py_ssize_t s0, Py_ssize_t s1,
                NanInf &found) {
    const T inf = std::numeric_limits<T>::infinity();
    for (Py_ssize_t i = 0; i < rows; ++i) {
        // The strides are in bytes, as NumPy gives them, hence the arithmetic on a char pointer.
        // They may be negative or wider than an item, so reversed and sliced views are scanned in
        // place without a copy.
        const char *row = data + i * s0;
        // The flags gather over a whole row with plain ORs and no exit from the inner loop; NaN is
        // looked at once the row is done. The rest of a row is therefore still read after a NaN,
        // but no further row is.
        bool nan = false, any_inf = false;
        for (Py_ssize_t j = 0; j < cols; ++j) {
            T v;
            std::memcpy(&v, row + j * s1, sizeof(T));  // any alignment
            // NaN is the one value unequal to itself. The test depends on IEEE comparison, so
            // building with options that assume there are no NaNs, such as -ffast-math, would let
            // the compiler drop it.
            nan |= (v != v);
            any_inf |= (v == inf) | (v == -inf);
        }
        // Recorded before the NaN exit, so an infinity in an earlier row or in the same row as the
        // NaN is kept in the result.
        found.inf |= any_inf;
        if (nan) {
            found.nan = true;
            return;
        }
    }
}

// Below this many bytes the scan is over before releasing the GIL pays.
constexpr Py_ssize_t kReleaseBytes = 1 << 16;

// Whether the floating array `a` holds NaN and whether it holds +-inf: in
// C++ for float32 / float64 arrays of one or two dimensions, through NumPy
// (isnan / isinf, then any) for any other floating layout.
NanInf scan_nan_inf(const py::object &a) {
    NanInf found;
    // Objects that are not NumPy arrays, such as a DataFrame, skip the raw-buffer path and are
    // scanned by the NumPy calls at the end.
    if (py::isinstance<py::array>(a)) {
        py::array arr = py::reinterpret_borrow<py::array>(a);
        const py::dtype dt = arr.dtype();
        const bool f64 = dt.kind() == 'f' && dt.itemsize() == 8;
        const bool f32 = dt.kind() == 'f' && dt.itemsize() == 4;
        // The scan reads raw bytes as native numbers, so a byte-swapped array would be misread; it
        // goes to NumPy instead, as do float16, long double and arrays of other dimensions.
        if ((f64 || f32) && arr.dtype().attr("isnative").cast<bool>() &&
            (arr.ndim() == 1 || arr.ndim() == 2)) {
            const Py_ssize_t rows = arr.shape(0);
            const Py_ssize_t cols = arr.ndim() == 2 ? arr.shape(1) : 1;
            const Py_ssize_t s0 = arr.strides(0);
            // A one-dimensional array is treated as many rows of one column. The column index is
            // then always 0, so the stride of 0 is never multiplied by anything else, and the scan
            // can stop right at the element that is NaN.
            const Py_ssize_t s1 = arr.ndim() == 2 ? arr.strides(1) : 0;
            const char *data = static_cast<const char *>(arr.data());
            // Declared after `arr` and `dt` on purpose of order: locals are destroyed in reverse,
            // so the GIL is held again before those two drop their Python references. Between
            // emplace and return only plain pointers and numbers may be touched.
            std::optional<py::gil_scoped_release> nogil;
            // With float64 the limit is reached at 8192 elements, since 8192 * 8 = 65536 bytes;
            // 8191 elements are scanned with the GIL held.
            if (rows * cols * dt.itemsize() >= kReleaseBytes) nogil.emplace();
            if (f64)
                scan_block<double>(data, rows, cols, s0, s1, found);
            else
                scan_block<float>(data, rows, cols, s0, s1, found);
            return found;
        }
    }
    py::object np = np_();
    // The outer any() has to collapse every dimension to one truth value, which it does for an
    // array of any shape. Infinity is looked for only when no NaN turned up, since callers report
    // NaN first.
    found.nan = truthy(np.attr("isnan")(a).attr("any")());
    if (!found.nan) found.inf = truthy(np.attr("isinf")(a).attr("any")());
    return found;
}

// ============================================================ type resolution

// The NumPy dtype of a one-dimensional array; for an object array, the
// dtype pandas infers for its values.
py::object resolve_1d_dtype(const py::object &a) {
    py::object to_dtype = helper("to_dtype");
    py::object d = to_dtype(a.attr("dtype"));
    // Only an object dtype pays for the pandas inference, which has to look at the values.
    // Inference can itself end in object, for instance for mixed values, so callers must still
    // expect an object dtype here.
    if (truthy(helper("is_object_dtype")(d))) {
        py::object inferred = mattr("pd").attr("Series")(a).attr("convert_dtypes")().attr("dtype");
        d = to_dtype(inferred);
    }
    return d;
}

// The dtype under which the dataset schema records a feature column of
// dtype `c`: integers widen to int64 (uint64 stays uint64, whose values
// from 2**63 on do not fit int64), objects stay object, the rest as is.
py::object schema_dtype(const py::object &c) {
    py::object dtype = np_().attr("dtype");
    const std::string text = py::str(c).cast<std::string>();
    // This test must come before the search for "int", because "uint64" contains that text and
    // would otherwise be widened to int64. With the order kept, int8 and uint32 become int64,
    // while float32 and bool reach the last line unchanged.
    if (text == "uint64") return dtype("uint64");
    if (text.find("int") != std::string::npos) return dtype("int64");
    if (truthy(helper("is_object_dtype")(c))) return dtype("object");
    return c;
}

py::object dm_resolve_dataset_types(py::object indices, py::object X, py::object y,
                                    py::object sample_weight, py::object props) {
    py::object np = np_();
    py::object dtype = np.attr("dtype");
    py::object is_object_dtype = helper("is_object_dtype");

    // None is passed through rather than replaced by a default dtype, so the caller can tell an
    // absent array from one of a known type.
    py::object ind_dtype = indices.is_none() ? py::none() : resolve_1d_dtype(indices);

    // X must have two dimensions, since the column count is read from shape[1]. With zero columns
    // X's dtype is not looked at, and both feature lists come back empty.
    const Py_ssize_t n_cols = py::cast<Py_ssize_t>(X.attr("shape")[py::int_(1)]);
    py::list x_schema_dtypes;
    if (n_cols > 0) {
        py::object x_dtype = X.attr("dtype");
        if (truthy(is_object_dtype(x_dtype))) {
            // Object columns: each column's type as pandas infers it.
            py::object series = mattr("pd").attr("Series");
            py::object to_dtype = helper("to_dtype");
            for (Py_ssize_t i = 0; i < n_cols; ++i) {
                // Each column is taken as X[:, i] and inferred alone, so one text column does not
                // force its numeric neighbours to be recorded as object.
                py::object col =
                    X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
                py::object c = dtype(col.attr("dtype"));
                if (truthy(is_object_dtype(c)))
                    c = to_dtype(series(col).attr("convert_dtypes")().attr("dtype"));
                x_schema_dtypes.append(schema_dtype(c));
            }
        } else {
            // Every column of an ndarray has the array's dtype.
            py::object s = schema_dtype(dtype(x_dtype));
            for (Py_ssize_t i = 0; i < n_cols; ++i) x_schema_dtypes.append(s);
        }
    }

    // Processed features are declared float64 whatever X holds. The source types survive only in
    // `x_schema_dtypes`, so the two lists have the same length but usually different contents, and
    // must not be swapped.
    py::object f64 = dtype("float64");
    py::list x_dtypes;
    for (Py_ssize_t i = 0; i < n_cols; ++i) x_dtypes.append(f64);

    py::object y_dtype = y.is_none() ? py::none() : resolve_1d_dtype(y);
    // Unlike the index and the target, sample weights get no inference from their values: an
    // object dtype goes through the conversion helper only.
    py::object sw_dtype =
        sample_weight.is_none() ? py::none() : helper("to_dtype")(sample_weight.attr("dtype"));

    py::object props_dtypes = py::none();
    if (!props.is_none()) {
        // All property columns share the dtype of the one array they come from, taken as it is,
        // without the integer widening that feature columns get.
        py::object p = dtype(props.attr("dtype"));
        const Py_ssize_t n_props = py::cast<Py_ssize_t>(props.attr("shape")[py::int_(1)]);
        py::list l;
        for (Py_ssize_t i = 0; i < n_props; ++i) l.append(p);
        props_dtypes = std::move(l);
    }
    return py::make_tuple(ind_dtype, x_dtypes, y_dtype, sw_dtype, props_dtypes, x_schema_dtypes);
}

void dm_init_dataset_schema(py::object self, py::object x_schema_dtypes) {
    // The schema object is filled in place, not replaced, so anyone already holding a reference to
    // it sees the new columns.
    py::object dp = self.attr("data_params");
    py::object ds = self.attr("dataset_schema");
    py::object column = mattr("Column");

    py::object index_col =
        column("index_column", py::arg("dtype") = dp.attr("index").attr("dtype"));

    // Column names are made from positions, not from the users' field names: three features give
    // f0, f1 and f2. The order of the features therefore decides which stored column belongs to
    // which feature.
    py::list features_cols;
    Py_ssize_t i = 0;
    // Only None falls back to the feature fields. An empty list counts as given and yields a
    // schema without feature columns.
    if (!x_schema_dtypes.is_none()) {
        for (py::handle d : x_schema_dtypes)
            features_cols.append(column("f" + std::to_string(i++), py::arg("dtype") = d));
    } else {
        for (py::handle f : dp.attr("features"))
            features_cols.append(
                column("f" + std::to_string(i++), py::arg("dtype") = f.attr("dtype")));
    }

    py::object target = dp.attr("target");
    py::object target_col =
        truthy(target) ? column("y", target.attr("dtype")) : py::object(py::none());

    py::object properties = dp.attr("properties");
    py::object properties_cols = py::none();
    if (truthy(properties)) {
        py::list l;
        // The counter is shared with the features above, so it has to start again for the
        // properties to be numbered from p0.
        i = 0;
        for (py::handle p : properties)
            l.append(column("p" + std::to_string(i++), py::arg("dtype") = p.attr("dtype")));
        properties_cols = std::move(l);
    }

    // A combined list in the fixed order index, features, target. Properties are reachable only
    // through `properties_cols`; code that walks `columns` does not meet them.
    py::list columns;
    columns.append(index_col);
    for (py::handle c : features_cols) columns.append(c);
    if (truthy(target_col)) columns.append(target_col);

    // Nothing is assigned until every column has been built, so an error while reading a field's
    // dtype leaves the previous schema whole instead of half replaced.
    ds.attr("index_col") = index_col;
    ds.attr("features_cols") = features_cols;
    ds.attr("target_col") = target_col;
    ds.attr("properties_cols") = properties_cols;
    ds.attr("columns") = columns;
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.static_method("_resolve_dataset_types(indices, X, y=None, sample_weight=None, props=None)",
                    "The dtypes of one processed dataset: (index dtype, one float64 per feature,\n"
                    "target dtype, sample-weight dtype, one properties dtype per property\n"
                    "column, the schema dtype of each feature column).  Absent arrays give None;\n"
                    "object arrays take the dtype pandas infers for their values; feature\n"
                    "columns of integers are recorded as int64 (uint64 as uint64).",
                    dm_resolve_dataset_types);
    c.method("_init_dataset_schema(self, x_schema_dtypes=None)",
             "Rebuild the dataset schema from the data parameters: 'index_column',\n"
             "'f0', 'f1', ... (typed by `x_schema_dtypes`, else by the feature\n"
             "fields), 'y' when there is a target, 'p0', 'p1', ... for properties\n"
             "(None without).  `columns` holds index, features and target.",
             dm_init_dataset_schema);
}

// ============================================================ input hooks

py::object dm_run_transform_before(py::object self, py::object data) {
    py::object transform = self.attr("data_params").attr("data_transform_before");
    // The transform gets the data alone, without the transform context that dm_gen_indices hands
    // to an index transform.
    if (truthy(transform)) data = transform.attr("run_transform")(data);
    return data;
}

// Taking the first item uses it up when `it` is a one-shot iterator, so a caller must go on with
// the returned iterator and not with `it`.
py::object dm_iter_first(py::object it) { return helper("iter_first")(it); }

py::object dm_extract_indices(py::object self, py::object dataset, py::object data_params,
                              py::object only_if_not_defined) {
    // The chosen parameters are also handed on to gen_indices below, so the check for a transform
    // and the generation look at the same index field.
    py::object dp = truthy(data_params) ? data_params : self.attr("data_params");
    // Turning the input into a list gives one way to handle a single frame and several, and an
    // input with no frame at all ends in an IndexError here rather than further on.
    py::list frames(helper("df_to_iterable")(dataset));
    if (py::len(frames) == 0) raise(PyExc_IndexError, "list index out of range");
    py::object df = frames[0];
    py::object index = dp.attr("index");
    // The transform is tested before `only_if_not_defined`, so a generated index is returned even
    // with that flag set. With a running index this call advances the counter: extracting twice
    // for the same item hands out two different sets of numbers.
    if (truthy(index.attr("transform")))
        return self.attr("gen_indices")(df, py::arg("data_params") = dp);
    if (truthy(only_if_not_defined)) return py::none();
    return np_().attr("asarray")(df[index.attr("name")]);
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.method("_run_transform_before(self, data)",
             "`data` after the data parameters' data_transform_before, when one is set;\n"
             "otherwise `data` itself.",
             dm_run_transform_before);
    c.static_method("_iter_first(it)",
                    "(first item, iterator yielding that item again and then the rest).",
                    dm_iter_first);
    c.method("_extract_indices(self, dataset, data_params=None, only_if_not_defined=False)",
             "Row indices of one raw input item (a frame or a sequence of frames, the\n"
             "first holding the features): generated by the index field's transform\n"
             "when it has one; else None with `only_if_not_defined`, or the values of\n"
             "the frame's index column.",
             dm_extract_indices);
}

// ============================================================ column checks, indices

void dm_check_columns_exists_df(py::object data_params, py::object df, py::object target_df,
                                py::object indices) {
    py::list missing;
    // Each call adds to the one `missing` list, which is why the error at the end can name all
    // gaps together. Names are not made unique, so a column that two fields need and the frame
    // lacks is listed twice.
    auto check = [&missing](const py::object &frame, const py::object &fields) {
        py::object present = membership(frame.attr("columns"));
        for (py::handle f : fields) {
            if (truthy(f.attr("transform"))) continue;
            py::object name = f.attr("name");
            if (!contains(present, name)) missing.append(name);
        }
    };
    // Wraps a single field in a list, so that index, target and sample weight pass through the
    // same loop as the feature and property lists.
    auto one = [](const py::object &field) { return py::list(py::make_tuple(field)); };

    py::object features = data_params.attr("features");
    if (truthy(features)) check(df, features);
    py::object index = data_params.attr("index");
    if (indices.is_none() && truthy(index)) check(df, one(index));
    py::object target = data_params.attr("target");
    // Only the target may live in a frame of its own. The other fields are looked up in `df` even
    // when `target_df` is given.
    if (truthy(target)) check(target_df.is_none() ? df : target_df, one(target));
    py::object properties = data_params.attr("properties");
    if (truthy(properties)) check(df, properties);
    py::object sample_weight = data_params.attr("sample_weight");
    if (truthy(sample_weight)) check(df, one(sample_weight));

    if (py::len(missing) > 0) raise_fmt(PyExc_ValueError, "Cannot find columns %S", missing.ptr());
}

// Generated indices never repeat within one manager.  The running index
// kinds keep their counter in the transform (`next_value`), and a build
// that puts a fresh index field in place would start it again at 0; the
// manager therefore keeps the first free value in its internal parameters
// and moves a counter that lags behind up to it before numbering.
py::object dm_gen_indices(py::object self, py::object arr, py::object data_params) {
    py::object dp = truthy(data_params) ? data_params : self.attr("data_params");
    py::object index = dp.attr("index");
    py::object context = dp.attr("transform_context");
    // The context hangs on the data parameters and is written to, so the name stays there after
    // the call. It must be set before run_transform, which receives this same context.
    context[py::str("feature_name")] = index.attr("name");
    py::object transform = index.attr("transform");

    // A transform without a `next_value` has no counter to guard, so it runs without touching the
    // manager's internal parameters.
    const bool running = py::hasattr(transform, "next_value");
    py::object internal;
    py::object mark = py::none();
    if (running) {
        internal = self.attr("data_params_internal");
        mark = py::getattr(internal, "generated_index_next_", py::none());
        // With a stored mark of 100, a fresh transform standing at 0 is moved to 100, while one
        // already at 120 is left alone. On the first run there is no mark yet, and the transform
        // starts wherever it stands.
        if (!mark.is_none() && rich_compare(transform.attr("next_value"), mark, Py_LT))
            transform.attr("next_value") = mark;
    }
    py::object result = transform.attr("run_transform")(arr, context);
    if (running) {
        // The counter must be read after the run, when the new rows have been numbered. The mark
        // takes it only if it is larger, so it never moves back; if the transform throws, this is
        // not reached and the old mark stays.
        py::object next = transform.attr("next_value");
        if (mark.is_none() || rich_compare(next, mark, Py_GT)) mark = next;
        internal.attr("generated_index_next_") = mark;
    }
    return result;
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.static_method("_check_columns_exists_df(*, data_params, df, target_df, indices)",
                    "Raise one ValueError 'Cannot find columns [...]' naming, in check\n"
                    "order (features, index unless `indices` are given, target in\n"
                    "`target_df` or `df`, properties, sample weight), every field without\n"
                    "a transform whose column the frame lacks.",
                    dm_check_columns_exists_df);
    c.method("gen_indices(self, arr, data_params=None)",
             "Index values for new rows, from the index field's transform.\n"
             "\n"
             "Generated running numbers never repeat within the manager, even when the\n"
             "index field is replaced between builds.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "arr : array-like or pandas.DataFrame\n"
             "    The rows that need index values.\n"
             "data_params : DataParams, default None\n"
             "    The data parameters whose index field is used; None uses the manager's.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "numpy.ndarray\n"
             "    One index value per row.",
             dm_gen_indices);
}

// ============================================================ feature detection

// An entry of a user's feature list that stands for a position: any
// integer (int, NumPy integers) except a boolean.
bool is_position(const py::handle &e) {
    // The boolean test has to come first: Python's bool is a subclass of int, so PyLong_Check
    // would accept True and it would be taken for position 1.
    if (PyBool_Check(e.ptr())) return false;
    if (PyLong_Check(e.ptr())) return true;
    return py::isinstance(e, np_().attr("integer"));
}

py::object dm_calc_features_indexes(py::object self, py::object data_params,
                                    py::object typed_features, py::object feature_type_filter) {
    py::object features_obj = data_params.attr("features");
    py::list features = features_obj.is_none() ? py::list() : py::list(features_obj);
    const Py_ssize_t n = (Py_ssize_t)py::len(features);

    // The user's list, read once (any iterable will do, a NumPy array of
    // positions included).
    py::object typed =
        typed_features.is_none() ? typed_features : py::object(py::list(typed_features));
    // Positions of feature columns that were moved to the properties: the
    // user's list then counts over the features before the move.
    py::object calculated = self.attr("data_params_internal").attr("calculated_props_");
    if (truthy(calculated) && truthy(typed)) {
        // Names and positions are first brought to one form, positions counted before the move,
        // and then renumbered in a single call. With features a, b, c, d and the user's list ["d",
        // 0], `positions` is [0, 3] when it goes to `_update_col_indexes`.
        py::object entries = membership(typed);
        std::vector<char> listed_position((size_t)n, 0);
        for (py::handle e : typed) {
            if (!is_position(e)) continue;
            py::int_ p(py::reinterpret_borrow<py::object>(e));
            const long long v = PyLong_AsLongLong(p.ptr());
            // -1 is both a valid result and the sign of failure, so the error indicator decides.
            // It has to be cleared at once, because a pending error would disturb the Python calls
            // that follow.
            if (v == -1 && PyErr_Occurred())
                PyErr_Clear();
            else if (v >= 0 && v < n)
                listed_position[(size_t)v] = 1;
        }
        py::list positions;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (contains(entries, features[i].attr("name")) || listed_position[(size_t)i])
                positions.append(py::int_(i));
        typed = mattr("_update_col_indexes")(positions, calculated);
    }

    // One flag per feature position joins what the filter accepts with what the list names. A
    // feature chosen in several ways still appears once, and reading the flags in order gives the
    // ascending result without a sort.
    std::vector<char> selected((size_t)n, 0);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (truthy(feature_type_filter(features[i]))) selected[(size_t)i] = 1;

    if (truthy(typed) && py::len(typed) >= 1) {
        py::list entries(typed);  // a new list: `typed` may be the renumbered one
        // The lookup is built once from the whole list, and each feature name is then tested
        // against it. Names need not be unique: if two features carry a listed name, both are
        // selected.
        py::object lookup = membership(entries);
        // Names: every feature whose name the list holds.
        py::list names;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object name = features[i].attr("name");
            names.append(name);
            if (contains(lookup, name)) selected[(size_t)i] = 1;
        }
        // Positions: every integer entry, which must fall on a feature
        // unless it is itself the name of one.
        for (py::handle e : entries) {
            if (!is_position(e)) continue;
            py::int_ p(py::reinterpret_borrow<py::object>(e));
            const long long v = PyLong_AsLongLong(p.ptr());
            // An integer too large for long long cannot be a position, but it may still be the
            // name of a feature, so it is only marked here and judged by the name test below.
            const bool overflow = v == -1 && PyErr_Occurred();
            if (overflow) PyErr_Clear();
            if (!overflow && v >= 0 && v < n) {
                // With three features named 10, 11 and 12 and the list [11], the name loop has
                // already selected position 1, and 11 lying beyond the last position is no error.
                // With [7] the ValueError is raised. Negative values are not counted from the end:
                // -1 is refused too unless a feature has that name.
                selected[(size_t)v] = 1;
            } else if (!contains(names, e)) {
                raise_fmt(PyExc_ValueError,
                          "Feature position %S is out of range: there are %zd features", p.ptr(),
                          n);
            }
        }
    }

    py::list out;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (selected[(size_t)i]) out.append(py::int_(i));
    return out;
}

py::object dm_calc_array_features(py::object self, py::object data_params) {
    // The flag is read by a Python callable, not in C++, because the lookup goes through `self`:
    // an override written in Python must be able to call the filter it is given.
    py::object flag = mattr("operator").attr("attrgetter")("array");
    return self.attr("calc_features_indexes")(data_params, data_params.attr("array_features"),
                                              flag);
}

py::object dm_calc_categorical_features(py::object self, py::object X, py::object data_params,
                                        py::object init_run) {
    py::object flag = mattr("operator").attr("attrgetter")("categorical");
    py::object declared = self.attr("calc_features_indexes")(
        data_params, data_params.attr("categorical_features"), flag);
    // Detection needs values to look at, so with no rows, or with detection switched off, the
    // declared positions are the whole answer.
    if (!truthy(data_params.attr("detect_categorical")) || py::len(X) < 1) return declared;

    py::object internal = self.attr("data_params_internal");
    // Read from the internal parameters, not worked out here, so the array features have to be
    // settled before this runs for them to be kept out of detection.
    py::object array_features = internal.attr("array_features_");
    const bool exclude = truthy(array_features);
    // Applies to detected columns only. A feature the user declared categorical stays in the
    // result even if it is also listed as an array feature.
    auto excluded = [&](Py_ssize_t i) { return exclude && contains(array_features, py::int_(i)); };

    py::list detected;
    if (exact_type(X, mattr("pd").attr("DataFrame"))) {
        // Frame: the columns' own dtypes decide.
        py::object is_numeric = mattr("is_numeric_dtype");
        // Index i in this list is the column's place in the frame, which is what gets reported;
        // column labels play no part.
        py::list dtypes(X.attr("dtypes").attr("tolist")());
        const Py_ssize_t n = (Py_ssize_t)py::len(dtypes);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object dt = dtypes[i];
            if (truthy(is_numeric(dt))) continue;
            if (rich_compare(dt, builtin_bool(), Py_EQ)) continue;
            if (excluded(i)) continue;
            detected.append(py::int_(i));
        }
    } else {
        // Array: the type automatic preprocessing detects from the values.
        py::object data = X;
        py::object calculated = internal.attr("calculated_props_");
        // On the initial run X can still hold the columns that move to the properties. Deleting
        // them first makes the loop below count the columns that remain: with columns 0 to 3 and
        // column 1 moved, old column 2 is reported as position 1.
        if (truthy(calculated) && truthy(init_run))
            data = np_().attr("delete")(data, calculated, py::arg("axis") = 1);
        py::object types = mattr("_detect_types_numpy")(data);
        types = mattr("_find_categorical_types")(data, py::none(), types, py::none(), py::none());
        py::object cat = mattr("CAT_T");
        Py_ssize_t i = 0;
        for (py::handle t : types) {
            // The counter advances for every type, categorical or not, so that it stays equal to
            // the column position.
            if (rich_compare(t, cat, Py_EQ) && !excluded(i)) detected.append(py::int_(i));
            ++i;
        }
    }
    return sorted_union(declared, detected);
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.method("calc_features_indexes(self, data_params, typed_features, feature_type_filter)",
             "The positions of the features of one kind, in ascending order.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "data_params : DataParams\n"
             "    The data parameters whose features are searched.\n"
             "typed_features : list\n"
             "    Features of the kind, by position or by name.\n"
             "feature_type_filter : callable\n"
             "    Takes a feature field and tells whether the field is of the kind.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "list of int\n"
             "    The positions of the features of the kind.\n"
             "\n"
             "Raises\n"
             "------\n"
             "ValueError\n"
             "    When a position in `typed_features` is outside the features.",
             dm_calc_features_indexes);
    c.method("_calc_array_features(self, data_params)",
             "Positions of the array features: declared by name or position, or\n"
             "flagged on the feature fields.",
             dm_calc_array_features);
    c.method("_calc_categorical_features(self, X, data_params, init_run=False)",
             "Positions of the categorical features: the declared ones and, with\n"
             "detect_categorical, the columns of X found categorical (a DataFrame by\n"
             "its non-numeric, non-boolean dtypes; an array by the detected column\n"
             "types), array features excluded from detection.",
             dm_calc_categorical_features);
}

// ============================================================ validation

void dm_check_feature_types(py::object self, py::object X) {
    py::object dp = self.attr("data_params");
    // Called with `init_run` left at its default, so no column is taken out of X before detection.
    // The count check further down looks at this same X.
    py::object found = self.attr("_calc_categorical_features")(X, dp);
    py::object internal = self.attr("data_params_internal");
    // An unset value is turned into an empty list and stored back. The list conversion below would
    // fail on None, and "no categorical features" has to compare equal to an empty detection
    // result.
    if (!truthy(internal.attr("categorical_features_")))
        internal.attr("categorical_features_") = py::list();
    py::list stored(internal.attr("categorical_features_"));
    // The lists are compared by value and order: stored [0, 2] against found [0, 2, 3] is refused.
    // When the encoding method is NOTHING the difference is let through, but the column count is
    // still checked.
    if (rich_compare(found, stored, Py_NE) &&
        rich_compare(dp.attr("cat_encoding_method"), mattr("CategoricalEncoding").attr("NOTHING"),
                     Py_NE))
        raise(PyExc_ValueError, "Categorical features are not the same in the datasets");

    py::object n_cols = X.attr("shape")[py::int_(1)];
    const Py_ssize_t m = (Py_ssize_t)py::len(dp.attr("features"));
    if (rich_compare(n_cols, py::int_(m), Py_NE))
        raise_fmt(PyExc_ValueError,
                  "Number of features in the dataset (%S) is not the same as in the provided "
                  "`data_params` (%zd)",
                  n_cols.ptr(), m);
}

py::object dm_check_dataset(py::object dset, py::object detect_missing,
                            py::object has_missing_values, py::object has_array_features) {
    const bool check_missing = !truthy(detect_missing);

    py::object X = dset.attr("X");
    // Array features keep X as it is, because a cell that holds a whole array cannot be turned
    // into one float.
    if (!truthy(helper("is_dtype_numeric")(X.attr("dtype"))) && !truthy(has_array_features)) {
        py::object converted;
        try {
            try {
                converted = X.attr("astype")(builtin_float());
            } catch (py::error_already_set &e) {
                // pandas' missing-value marker pd.NA refuses float(): it is
                // a missing number, converted as None is, to NaN.
                if (!e.matches(PyExc_TypeError)) throw;
                py::object np = mattr("np");
                // np.array makes a copy by default, and the NaN values are written into that copy,
                // so the caller's X keeps its missing-value markers.
                py::object values = np.attr("array")(X, py::arg("dtype") = py::str("O"));
                py::object missing = mattr("pd").attr("isna")(values);
                // Without any missing value the TypeError has another cause and is thrown on. The
                // outer handler deals with ValueError only, so it reaches the caller unchanged.
                if (!truthy(missing.attr("any")())) throw;
                values[missing] = np.attr("nan");
                // This runs inside the inner handler, but the outer try still covers it: if text
                // such as "abc" remains beside the missing values, its ValueError gets the same
                // "All features must be numeric" message.
                converted = values.attr("astype")(builtin_float());
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            const std::string msg =
                "All features must be numeric: " + py::str(e.value()).cast<std::string>();
            // raise_from sets a new Python error with the original as its cause, and the throw
            // after it carries that error through C++. Without the throw, execution would go on
            // with no converted data and an error pending.
            py::raise_from(e, PyExc_ValueError, msg.c_str());
            throw py::error_already_set();
        }
        dset = dset.attr("_replace")(py::arg("X") = converted);
        if (check_missing && truthy(helper("is_dtype_floating")(converted.attr("dtype")))) {
            // Missing markers have become NaN by now, so this one scan also catches None and
            // pd.NA, which is why the message mentions both.
            const NanInf found = scan_nan_inf(converted);
            if (found.nan) raise(PyExc_ValueError, "Feature data contains NaN or None values.");
            if (found.inf) raise(PyExc_ValueError, "Feature data contains Infinity values.");
        }
    }

    py::object y = dset.attr("y");
    if (!y.is_none()) {
        // Kept for the identity test at the end, which tells whether any step put another object
        // in place of the target.
        py::object original = y;
        if (rich_compare(y.attr("ndim"), py::int_(2), Py_EQ)) y = helper("y_to1d")(y);
        py::object is_object_dtype = helper("is_object_dtype");
        // Inference is left out when the target is known to have missing values, and the object
        // target then also passes by the floating-point scan below.
        if (truthy(is_object_dtype(y.attr("dtype"))) && !truthy(has_missing_values)) {
            py::object inferred =
                mattr("pd").attr("Series")(y).attr("convert_dtypes")().attr("dtype");
            py::object dtype = helper("to_dtype")(inferred);
            // If pandas finds no narrower type, for example for mixed values, the target stays as
            // it is and no conversion is tried.
            if (!truthy(is_object_dtype(dtype))) y = y.attr("astype")(dtype);
        }
        // Tests the dtype after the narrowing, so an object target that has just become floating
        // is scanned as well. Integer and text targets are passed over, as isnan has nothing to
        // find in them.
        if (check_missing && truthy(helper("is_dtype_floating")(y.attr("dtype")))) {
            const NanInf found = scan_nan_inf(y);
            if (found.nan) raise(PyExc_ValueError, "Target data contains NaN or None values.");
            if (found.inf) raise(PyExc_ValueError, "Target data contains Infinity values.");
        }
        // The dataset is rebuilt only if the target was replaced. When neither features nor target
        // changed, the caller gets back the very object it passed in.
        if (!y.is(original)) dset = dset.attr("_replace")(py::arg("y") = y);
    }
    return dset;
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.method("_check_feature_types(self, X)",
             "Refuse a chunk whose categorical positions differ from the stored ones\n"
             "(unless categorical encoding is NOTHING) or whose column count differs\n"
             "from the declared features.  Pass a DataFrame when the stored positions\n"
             "were found on a DataFrame, so that the same rule compares them.",
             dm_check_feature_types);
    c.static_method(
        "_check_dataset(dset, detect_missing=False, has_missing_values=False, "
        "has_array_features=False)",
        "The dataset as storage expects it (a copy when anything changes): features\n"
        "that are not numeric converted to float and, unless `detect_missing`,\n"
        "refused with NaN or infinity; the target one-dimensional, an object target\n"
        "narrowed to the dtype pandas infers (unless it has missing values), a\n"
        "floating target refused with NaN or infinity unless `detect_missing`.",
        dm_check_dataset);
}

}  // namespace
