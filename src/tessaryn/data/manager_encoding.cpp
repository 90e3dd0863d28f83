// DataManagerBase: boolean features, the choice of the categorical encoding
// method, the encoder settings handed to automatic preprocessing, and the
// estimate of the width of the encoded feature matrix.
//
// Boolean feature columns are stored as numbers (True 1.0, False 0.0); their
// positions are kept once each in `bool_features_` so that decoding can show
// them as booleans again.  The conversion never writes into the caller's
// array or frame: a converted dataset or frame is a new object.
#include "manager_internal.hpp"

#include <string>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::manager;

namespace {

// Takes a reference of its own, so the result stays valid after the container or iterator that
// lent the pointer lets go of it.
py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

// ------------------------------------------------------------ boolean features

// Record position `pos` in bool_features_ (created when None), once.
void note_bool_feature(const py::object &dpi, const py::object &pos) {
    // None and an empty list are told apart here: None gets a new list stored on the object before
    // the append, while an empty list is used as it is.
    py::object listed = dpi.attr("bool_features_");
    if (listed.is_none()) {
        listed = py::list();
        dpi.attr("bool_features_") = listed;
    }
    // Membership goes by Python equality, so noting a column again changes nothing: with [0, 3]
    // listed, position 3 leaves [0, 3]. A negative result means the comparison raised, and that
    // Python error is passed on.
    const int has = PySequence_Contains(listed.ptr(), pos.ptr());
    if (has < 0) rethrow();
    if (!has) listed.attr("append")(pos);
}

// Whether a table of this shape has rows and columns to look at.
bool has_cells(const py::object &shape) {
    // A missing or empty shape, a one-dimensional one, and a table with no rows or no columns all
    // give false. A shape of (0, 5) fails too, because the callers would have no first row to
    // judge. Both callers then hand back their input untouched.
    if (!truthy(shape)) return false;
    py::tuple s(shape);
    if (s.size() < 2) return false;
    return rich_compare(s[1], py::int_(0), Py_GT) && rich_compare(s[0], py::int_(0), Py_GT);
}

// Works in two passes: the first collects the positions of boolean columns, the second copies X
// and converts those columns. A first row of [True, 3, False] gives positions 0 and 2; column 1 is
// carried over by the copy. Positions are added to bool_features_ and never removed here, so the
// list grows over several calls.
py::object dm_preprocess_bool(py::object self, py::object dataset) {
    py::object X = dataset.attr("X");
    py::object shape = X.attr("shape");
    if (!has_cells(shape)) return dataset;
    const Py_ssize_t n_cols = py::cast<Py_ssize_t>(py::tuple(shape)[1]);
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    py::object dpi = self.attr("data_params_internal");

    // The first row decides: a column whose first value is exactly a Python
    // bool is boolean (NumPy's own booleans do not count).
    std::vector<Py_ssize_t> found;
    // The direct pointer reads below rest on these three tests: object kind means each slot is a
    // PyObject pointer, and two dimensions mean that strides(1) exists. An ndarray that fails them
    // takes neither branch, so a numeric array, or one of NumPy's bool dtype, comes back
    // unchanged.
    const bool object_array =
        PyObject_TypeCheck(X.ptr(), (PyTypeObject *)mattr("np").attr("ndarray").ptr()) &&
        py::cast<std::string>(X.attr("dtype").attr("kind")) == "O" &&
        py::cast<int>(X.attr("ndim")) == 2;
    if (object_array) {
        py::array a = py::reinterpret_borrow<py::array>(X);
        const char *row0 = static_cast<const char *>(a.data());
        // Strides count bytes and can differ from the item size, so the column step is taken from
        // the array itself; this also holds for slices and Fortran-ordered arrays. The pointers
        // are borrowed and used just for the type test. A slot in an object array may be null,
        // hence the check before Py_TYPE.
        for (Py_ssize_t c = 0; c < n_cols; ++c) {
            PyObject *v = *(PyObject *const *)(row0 + c * a.strides(1));
            if (v && Py_TYPE(v) == &PyBool_Type) found.push_back(c);
        }
    } else if (!PyObject_TypeCheck(X.ptr(), (PyTypeObject *)mattr("np").attr("ndarray").ptr())) {
        // Tables that are not NumPy arrays are read through their own [0, c] indexing, with the
        // same exact type test. This costs one Python call per column but assumes nothing about
        // their memory layout.
        for (Py_ssize_t c = 0; c < n_cols; ++c) {
            py::object v = X[py::make_tuple(py::int_(0), py::int_(c))];
            if (Py_TYPE(v.ptr()) == &PyBool_Type) found.push_back(c);
        }
    }
    // Leaving before the copy means that data without boolean columns costs no extra memory and
    // keeps its identity.
    if (found.empty()) return dataset;

    // The copy of an object array is still an object array, so the converted columns hold floats
    // as objects and the other columns keep their values.
    py::object out = X.attr("copy")();
    py::object float_type = builtin("float");
    // The first row picked the column, but all of its rows go through the float conversion, so a
    // later cell that float refuses raises here.
    for (Py_ssize_t c : found) {
        py::object pos = py::int_(c);
        note_bool_feature(dpi, pos);
        py::object key = py::make_tuple(all, pos);
        out[key] = X[key].attr("astype")(float_type);
    }
    return dataset.attr("_replace")(py::arg("X") = out);
}

// The counterpart for frames judges a column by its dtype, as normalised by to_dtype, and doesn't
// look at cell values. An empty frame is returned before any dtype is read.
py::object dm_preprocess_bool_df(py::object self, py::object df) {
    if (!has_cells(df.attr("shape"))) return df;
    py::object to_dtype = mattr("helpers").attr("to_dtype");
    py::object bool_dtype = mattr("np").attr("dtype")(builtin("bool"));
    py::object float_type = builtin("float");
    py::object dpi = self.attr("data_params_internal");
    // Stays a null handle until the first boolean column turns up, and so doubles as the "anything
    // converted" flag. The tests on it check for null, not Python truth, which a pandas frame
    // refuses to give.
    py::object out;
    Py_ssize_t i = 0;
    for (py::handle dtype : df.attr("dtypes")) {
        if (rich_compare(to_dtype(dtype), bool_dtype, Py_EQ)) {
            py::object pos = py::int_(i);
            note_bool_feature(dpi, pos);
            // Columns are replaced in a shallow copy: the caller's frame keeps
            // its own columns.
            if (!out) out = df.attr("copy")(py::arg("deep") = false);
            // isetitem addresses the column by position, so repeated or integer column labels
            // can't misdirect it. It also installs a new column instead of writing into the old
            // one, which matters because a shallow copy shares its data with the caller's frame.
            out.attr("isetitem")(
                pos, df.attr("iloc")[py::make_tuple(py::reinterpret_steal<py::object>(
                                                        PySlice_New(nullptr, nullptr, nullptr)),
                                                    pos)]
                         .attr("astype")(float_type));
        }
        // Advances for non-boolean columns as well, so the noted number is a position in the whole
        // frame, the same numbering that _preprocess_bool uses.
        ++i;
    }
    return out ? out : df;
}

// ------------------------------------------------------------ encoding method

// Text of a value as a format string shows it.
std::string shown(const py::handle &v) {
    // The call returns a new reference, which the steal below takes over; null means that the
    // value's own formatting raised.
    PyObject *text = PyObject_Format(v.ptr(), py::str("").ptr());
    if (!text) rethrow();
    return py::cast<std::string>(py::reinterpret_steal<py::object>(text));
}

// Settles the method in stages: an unknown request is cleared to None, NOTHING is kept, a task
// without classes gets OHE, and then n_classes decides. With 2 classes an unset method becomes
// MIXED; with 3 it becomes OHE, and a request for TE is replaced by OHE with a warning.
void dm_set_cat_encoding_method(py::object self, py::object is_supervised) {
    py::object ce = mattr("CategoricalEncoding");
    py::object OHE = ce.attr("OHE"), TE = ce.attr("TE"), MIXED = ce.attr("MIXED"),
               NOTHING = ce.attr("NOTHING");
    py::object warn = mattr("user_warning");
    // Reads the attribute afresh at each call, since the setter beside it may have changed the
    // value since the last look.
    auto method = [&]() { return self.attr("data_params").attr("cat_encoding_method"); };
    auto set = [&](const py::object &v) {
        self.attr("data_params").attr("cat_encoding_method") = v;
    };
    auto eq = [](const py::object &a, const py::object &b) { return rich_compare(a, b, Py_EQ); };
    const std::string ohe_text = shown(OHE);
    // The text quotes the method currently set, so this has to run before OHE is stored;
    // afterwards the warning would name OHE as the rejected method.
    auto binary_only = [&]() {
        warn("Categorical encoding method '" + shown(method()) +
             "' supported only for binary classification - defaulting to '" + ohe_text + "'");
    };

    py::object m = method();
    if (!m.is_none() && !eq(m, OHE) && !eq(m, TE) && !eq(m, MIXED)) {
        // NOTHING returns at once, before the task or the number of classes is looked at, so it
        // holds for supervised and unsupervised use alike.
        if (eq(m, NOTHING)) return;
        warn("Categorical encoding method '" + shown(m) +
             "' unsupported - resorting to the default resolution method.");
        set(py::none());
    }

    // is_classification is read only when the task is supervised. Both ways into this branch end
    // in OHE, and the warning is given just for an explicit TE or MIXED; an unset method changes
    // silently.
    if (!truthy(is_supervised) || !truthy(self.attr("data_params").attr("is_classification"))) {
        m = method();
        if (!m.is_none() && (eq(m, TE) || eq(m, MIXED))) binary_only();
        set(OHE);
        return;
    }

    py::object n_classes = self.attr("data_params").attr("n_classes");
    // None has to be handled before the comparison with 0 below, because Python raises TypeError
    // when ordering None against an integer.
    if (n_classes.is_none()) {
        warn("n_classes is None while expected to have a value, defaulting to the '" + ohe_text +
             "' encoding.");
        set(OHE);
        return;
    }
    if (rich_compare(n_classes, py::int_(0), Py_LE)) {
        warn("Unexpected value n_classes=" + shown(n_classes) + ", defaulting to the '" + ohe_text +
             "' encoding.");
        set(OHE);
        return;
    }
    // Only exactly 2 counts as binary. A single class passes the checks above and is then treated
    // like 3 or more.
    const bool binary = rich_compare(n_classes, py::int_(2), Py_EQ);
    m = method();
    // Two cases pass through without any change: an explicit OHE, and TE or MIXED with two
    // classes.
    if (m.is_none()) {
        set(binary ? MIXED : OHE);
    } else if (!binary && (eq(m, TE) || eq(m, MIXED))) {
        binary_only();
        set(OHE);
    }
}

// ------------------------------------------------------------ encoder settings

bool non_empty(const py::object &positions) {
    // None and an empty list mean the same to the callers: no such features.
    return !positions.is_none() && py::len(positions) > 0;
}

py::object dm_has_categorical_features(py::object self) {
    return py::bool_(non_empty(self.attr("data_params_internal").attr("categorical_features_")));
}

py::object dm_has_array_features(py::object self) {
    return py::bool_(non_empty(self.attr("data_params_internal").attr("array_features_")));
}

py::object dm_array_encoding_config(py::object self, py::object preprocessing_params) {
    py::object dp = self.attr("data_params");
    py::dict config;
    config["max_categories"] = dp.attr("array_max_categories");
    config["min_frequency"] = dp.attr("array_min_frequency");
    // Without earlier preprocessing the key is left out altogether, not set to None.
    if (!preprocessing_params.is_none())
        config["feature_classes"] = preprocessing_params.attr("ae_feature_classes");
    return config;
}

// Shared by both settings builders so that they pass the same two thresholds; the column estimate
// gives these same parameters to the encoding split.
py::dict mixed_settings(const py::object &dp) {
    py::dict mixed;
    mixed["favor_ohe_num_cats_thresh"] = dp.attr("favor_ohe_num_cats_thresh");
    mixed["favor_ohe_vol_pct_thresh"] = dp.attr("favor_ohe_vol_pct_thresh");
    return mixed;
}

// Describes encoders that have yet to see data: limits and target-encoding options come from the
// data parameters, with no feature positions, categories or statistics. The outer keys are the
// CategoricalEncoding constants, not literal text.
py::object dm_cat_encoding_config_clear(py::object self) {
    py::object dp = self.attr("data_params");
    py::object ce = mattr("CategoricalEncoding");
    py::dict ohe, te, config;
    ohe["max_categories"] = dp.attr("ohe_max_categories");
    ohe["min_frequency"] = dp.attr("ohe_min_frequency");
    te["cv"] = dp.attr("te_cv");
    te["random_state"] = dp.attr("te_random_state");
    config[ce.attr("ENCODING_METHOD_KEY")] = dp.attr("cat_encoding_method");
    config[ce.attr("OHE")] = ohe;
    config[ce.attr("TE")] = te;
    config[ce.attr("MIXED")] = mixed_settings(dp);
    return config;
}

// Combines three sources: learned positions and target statistics from preprocessing_params, the
// category lists from the caller, and the remaining options from the data parameters.
py::object dm_cat_encoding_config_with_categories(py::object self, py::object preprocessing_params,
                                                  py::object ohe_categories,
                                                  py::object te_categories) {
    py::object dp = self.attr("data_params");
    py::object ce = mattr("CategoricalEncoding");
    py::object pp = preprocessing_params;
    py::dict ohe, te, config;
    ohe["cat_features_idxs"] = pp.attr("ohe_cat_features_idxs");
    ohe["categories"] = ohe_categories;
    // The categories are already settled, so ohe_max_categories and ohe_min_frequency are not
    // consulted here and the frequency floor is a fixed 0.
    ohe["min_frequency"] = py::int_(0);
    ohe["handle_unknown"] = py::str("ignore");
    te["cv"] = dp.attr("te_cv");
    te["random_state"] = dp.attr("te_random_state");
    te["cat_features_idxs"] = pp.attr("te_cat_features_idxs");
    te["categories"] = te_categories;
    te["target_type"] = pp.attr("te_target_type");
    te["classes"] = pp.attr("te_classes");
    te["target_mean"] = pp.attr("te_target_mean");
    te["encodings"] = pp.attr("te_encodings");
    // The method comes from the current data parameters, not from preprocessing_params, so a
    // change to cat_encoding_method after the earlier fit shows up in these settings.
    config[ce.attr("ENCODING_METHOD_KEY")] = dp.attr("cat_encoding_method");
    config[ce.attr("OHE")] = ohe;
    config[ce.attr("TE")] = te;
    config[ce.attr("MIXED")] = mixed_settings(dp);
    return config;
}

// ------------------------------------------------------------ expected feature count

// min(count, cap) as Python's min() gives it.
py::object capped(const py::object &count, const py::object &cap) {
    // With a cap of 5, a count of 8 gives 5 and a count of 3 gives 3; on a tie the count itself is
    // returned. A cap of None can't be ordered against an integer and raises TypeError.
    return rich_compare(cap, count, Py_LT) ? cap : count;
}

// Columns whose first row holds a bool (Python's or NumPy's).
py::object count_boolean_columns(const py::object &dataset) {
    // NumPy booleans count here although _preprocess_bool passes over them, so this number can
    // exceed the number of columns which that method converts. The table needs at least one row,
    // because the first cell of each column is read.
    py::object slice_of = mattr("get_feature_slice");
    py::object np_bool = mattr("np").attr("bool_");
    const Py_ssize_t n_cols = py::cast<Py_ssize_t>(py::tuple(dataset.attr("shape"))[1]);
    Py_ssize_t count = 0;
    for (Py_ssize_t f = 0; f < n_cols; ++f) {
        py::object column = slice_of(dataset, f);
        // The first row by position, whatever labels a series carries.
        py::object first =
            py::hasattr(column, "iloc") ? column.attr("iloc")[py::int_(0)] : column[py::int_(0)];
        PyTypeObject *t = Py_TYPE(first.ptr());
        if (t == &PyBool_Type || t == (PyTypeObject *)np_bool.ptr()) ++count;
    }
    return py::int_(count);
}

// Each cell of an array feature holds a sequence of values, and the feature yields one column per
// distinct value, up to the cap. Cells [a, b], None and [b, c] hold three distinct values; with
// array_max_categories at 2 they add 2. No positions give 0.
py::object dm_get_expected_num_array_features(py::object self, py::object dataset,
                                              py::object array_features_idxs) {
    py::object slice_of = mattr("get_feature_slice");
    py::object np = mattr("np"), unique = mattr("pd").attr("unique");
    py::object cap = self.attr("data_params").attr("array_max_categories");
    py::object total = py::int_(0);
    for (py::handle pos : array_features_idxs) {
        py::object column =
            np.attr("asarray")(slice_of(dataset, pos), py::arg("dtype") = builtin("object"));
        py::list cells;
        for (py::handle cell : column)
            if (!cell.is_none()) cells.append(cell);
        // Joining the cells end to end makes a value that repeats within a cell or across rows
        // count once.
        py::object flat = np.attr("concatenate")(cells);
        total = total + capped(py::int_(py::len(unique(flat))), cap);
    }
    // The cap is a user's parameter and can enter the sum as it is: with a cap of 4.0, a count of
    // 8 adds 4.0 and the float total is refused here, while a count of 3 leaves an integer total.
    if (!PyIndex_Check(total.ptr()))  // Python and NumPy integers
        raise_fmt(PyExc_TypeError, "the number of array-encoded columns must be an integer, got %s",
                  Py_TYPE(total.ptr())->tp_name);
    return total;
}

// The split decides which features are one-hot and which are target encoded, and supplies the
// distinct counts of the one-hot ones. Counts of 3 and 12 with a cap of 10, plus two
// target-encoded features, give 3 + 10 + 2 = 15.
py::object dm_get_expected_num_cat_features(py::object self, py::object dataset,
                                            py::object cat_features, py::object return_counts) {
    py::object dp = self.attr("data_params");
    py::object split = mattr("_categorical_features_encoding_split")(
        py::arg("cat_encoding_method") = dp.attr("cat_encoding_method"),
        py::arg("categorical_feature_idxs") = cat_features,
        py::arg("favor_ohe_num_cats_thresh") = dp.attr("favor_ohe_num_cats_thresh"),
        py::arg("favor_ohe_vol_pct_thresh") = dp.attr("favor_ohe_vol_pct_thresh"),
        py::arg("dataset") = dataset, py::arg("return_unique_ohe_counts") = true);
    py::list parts = unpack(split, 3);
    py::object cap = dp.attr("ohe_max_categories");
    py::object ohe = py::int_(0);
    // The cap applies to each feature separately, not to the sum.
    for (py::handle count : parts[2]) ohe = ohe + capped(borrow(count.ptr()), cap);
    // A target-encoded feature adds one column however many categories it has, so the length of
    // its position list is enough.
    py::object te = py::int_(py::len(parts[1]));
    py::object sum = ohe + te;
    if (!truthy(return_counts)) return sum;
    py::dict counts;
    counts["OHE"] = ohe;
    counts["TE"] = te;
    return py::make_tuple(sum, counts);
}

// Starts from n_features, takes out the categorical and array columns, and adds back what their
// encoding yields. With 10 features, 3 of them categorical giving 15 columns and 1 array feature
// giving 5, the result is 6 + 15 + 5 = 26.
py::object dm_estimate_expected_n_features(py::object self, py::object dataset,
                                           py::object return_counts) {
    const bool with_counts = truthy(return_counts);
    py::object n_features = self.attr("n_features");
    // With neither kind present, encoding leaves the column count as it is, and the sample table
    // is looked at only if a breakdown is wanted.
    if (!truthy(self.attr("has_categorical_features")()) &&
        !truthy(self.attr("has_array_features")())) {
        if (!with_counts) return n_features;
        py::object b = count_boolean_columns(dataset);
        // A breakdown that answers 0 for a kind it does not hold.
        py::object counts = mattr("defaultdict")(builtin("int"));
        counts[py::str("numeric")] = n_features - b;
        counts[py::str("boolean")] = b;
        return py::make_tuple(n_features, counts);
    }
    py::object dpi = self.attr("data_params_internal");
    // Returns a new list in either case, so the helpers never receive the stored position lists
    // themselves.
    auto positions = [&](const char *name) {
        py::object p = dpi.attr(name);
        return p.is_none() ? py::list() : py::list(p);
    };
    py::list cats = positions("categorical_features_"), arrays = positions("array_features_");
    // Counts by list length, which relies on each position being listed once and in one list only;
    // a repeated one would be subtracted twice.
    py::object numeric = n_features - py::int_(py::len(cats)) - py::int_(py::len(arrays));
    py::object array_cols = self.attr("_get_expected_num_array_features")(dataset, arrays);
    if (!with_counts) {
        py::object cat_cols = self.attr("_get_expected_num_cat_features")(dataset, cats);
        return numeric + cat_cols + array_cols;
    }
    // With counts requested the helper returns a pair, and its dictionary, already holding OHE and
    // TE, is extended below and becomes the result's breakdown.
    py::list pair = unpack(
        self.attr("_get_expected_num_cat_features")(dataset, cats, py::arg("return_counts") = true),
        2);
    py::object cat_cols = pair[0], counts = pair[1];
    py::object b = count_boolean_columns(dataset);
    // Booleans are split off from the numeric share and are not added to the total. In the example
    // of 6 numeric columns, 2 booleans give numeric 4 and boolean 2, and the total stays 26.
    counts[py::str("numeric")] = numeric - b;
    counts[py::str("array")] = array_cols;
    counts[py::str("boolean")] = b;
    return py::make_tuple(numeric + cat_cols + array_cols, counts);
}

// Default arguments live in these signature strings; the C++ functions receive a Python object for
// each parameter. The estimate looks up its helpers by the names registered here, so a subclass
// override takes effect there, and a rename has to be made in both places.
TESSARYN_MEMBERS(DataManagerBase) {
    c.method("_preprocess_bool(self, dataset)",
             "The dataset with the boolean columns of its object array X (a Python bool\n"
             "in the first row) as floats, in a new Dataset with a new X; each such\n"
             "position is noted once in bool_features_.  Unchanged otherwise.",
             dm_preprocess_bool);
    c.method("_preprocess_bool_df(self, df)",
             "The frame with its boolean columns (bool or nullable boolean dtype) as\n"
             "floats, in a new frame; each such position is noted once in\n"
             "bool_features_.  The same frame when it has none.",
             dm_preprocess_bool_df);
    c.method("set_cat_encoding_method(self, is_supervised)",
             "Settle how categorical features are encoded for the learning task.\n"
             "\n"
             "Sets the data parameters' `cat_encoding_method` to OHE, TE, MIXED or\n"
             "NOTHING and warns about every request it overrides.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "is_supervised : bool\n"
             "    Whether the task learns a target (target encoding needs one).",
             dm_set_cat_encoding_method);
    c.method("has_categorical_features(self)", "Whether categorical features are listed.",
             dm_has_categorical_features);
    c.method("has_array_features(self)", "Whether array-valued features are listed.",
             dm_has_array_features);
    c.method("array_encoding_config(self, preprocessing_params=None)",
             "Settings of the encoder of array-valued features.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "preprocessing_params : PreprocessingParams, default None\n"
             "    Preprocessing fitted earlier; when given, its learned feature classes are\n"
             "    added to the settings.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "dict\n"
             "    ``{\"max_categories\": ..., \"min_frequency\": ...}`` from the data\n"
             "    parameters, with ``\"feature_classes\"`` when learned classes are given.",
             dm_array_encoding_config);
    c.method("cat_encoding_config_clear(self)",
             "Categorical-encoding settings for encoders fitted afresh.",
             dm_cat_encoding_config_clear);
    c.method(
        "cat_encoding_config_with_categories(self, preprocessing_params, ohe_categories, "
        "te_categories)",
        "Categorical-encoding settings that reproduce encoders fitted earlier.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "preprocessing_params : PreprocessingParams\n"
        "    The preprocessing fitted earlier (the encoding method and the positions\n"
        "    of the encoded features).\n"
        "ohe_categories : list\n"
        "    The categories of the fitted one-hot encoder, one array per feature.\n"
        "te_categories : list\n"
        "    The categories and statistics of the fitted target encoder.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "dict\n"
        "    New encoding settings, to hand to the automatic preprocessing.",
        dm_cat_encoding_config_with_categories);
    c.method("_estimate_expected_n_features(self, dataset, return_counts=False)",
             "Upper estimate of the number of feature columns after encoding, from a\n"
             "sample table; with return_counts also the breakdown by kind.",
             dm_estimate_expected_n_features);
    c.method("_get_expected_num_array_features(self, dataset, array_features_idxs)",
             "Columns that array encoding makes of the given array features.",
             dm_get_expected_num_array_features);
    c.method("_get_expected_num_cat_features(self, dataset, cat_features, return_counts=False)",
             "Columns that categorical encoding makes of the given features; with\n"
             "return_counts also {'OHE': ..., 'TE': ...}.",
             dm_get_expected_num_cat_features);
}

}  // namespace
