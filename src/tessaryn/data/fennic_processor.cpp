// DataAutoProcessor of tessaryn.data.fennic: set-up, row bookkeeping and the
// preprocessing run.
//
// A processor prepares the arrays of one chunk (or one tree node) for a
// coreset: it completes the feature names and types, marks categorical
// columns, repairs missing values and infinities (fennic_missing.cpp) and
// encodes categorical and array columns.  Rows dropped for missing feature
// values stay in `y`, `weight` and `ind` until `get_processed_arrays` cuts
// them by `removed_rows`; `n_represents_diff` counts every row that left.
//
// Members call each other through the instance, so a subclass's override is
// the one that runs; names taken from other modules are module attributes
// read at call time.
#include "fennic_processor.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace tessaryn::fennic_module {

// Asks for the length instead of the truth value, because a NumPy array with several elements
// refuses to be used as a condition. None counts as empty; an object without a length raises.
bool has_items(const py::handle &o) { return !o.is_none() && py::len(o) > 0; }

// None stands for "nothing listed", so it contains no value.
bool in_optional(const py::handle &seq, const py::handle &value) {
    return !seq.is_none() && tessaryn::contains(seq, value);
}

// The copy is shallow: the values are shared with the original. A null result means a Python
// exception is set, for instance when the argument is not a dictionary.
py::dict dict_copy(const py::handle &d) {
    PyObject *c = PyDict_Copy(d.ptr());
    if (!c) rethrow();
    return py::reinterpret_steal<py::dict>(c);
}

// Holds one function pointer for the whole process and returns it by reference, so that an encoder
// can be installed by assignment. It is null until then, which dap_handle_feature_encoding checks
// before calling it.
EncoderFit &encoder_fit() {
    static EncoderFit f = nullptr;
    return f;
}

}  // namespace tessaryn::fennic_module

namespace {

using namespace tessaryn;
namespace fm = tessaryn::fennic_module;

const char *const kReshape = "Please reshape the input data into 2-dimensional matrix.";

// A new list of the items of `o`.
py::list list_of(const py::handle &o) {
    // Accepts any iterable, such as a pandas Index or a tuple, and always builds a new list, so
    // later changes to either side do not reach the other.
    PyObject *l = PySequence_List(o.ptr());
    if (!l) rethrow();
    return py::reinterpret_steal<py::list>(l);
}

// Follows Python's float(): the integer 0 becomes 0.0, while None raises a TypeError.
py::object as_float(const py::handle &o) {
    PyObject *f = PyNumber_Float(o.ptr());
    if (!f) rethrow();
    return py::reinterpret_steal<py::object>(f);
}

// The caller's missing-value parameters, copied down to the "features"
// dictionary and the "removed_features" list, so that the processor never
// changes a dictionary that several processors may share.
py::object own_missing_values_params(const py::object &given) {
    // Without parameters the result still has a "features" dictionary, so code that looks it up
    // needs no special case.
    if (given.is_none()) {
        py::dict params;
        params["features"] = py::dict();
        return params;
    }
    py::dict params = fm::dict_copy(given);
    const py::str features("features"), removed("removed_features");
    // The outer copy alone would still share this inner dictionary. Entries of another type are
    // left as given, and the values inside "features" remain shared.
    if (params.contains(features) && PyDict_Check(params[features].ptr()))
        params[features] = fm::dict_copy(params[features]);
    if (params.contains(removed) && PyList_Check(params[removed].ptr()))
        params[removed] = list_of(params[removed]);
    return params;
}

// ------------------------------------------------------- construction

void dap_init(py::object self, py::object X, py::object y, py::object weight, py::object ind,
              py::object props, py::object feature_names, py::object feature_types,
              py::object categorical_features, py::object array_features,
              py::object categorical_threshold, py::object cat_encoding_config,
              py::object array_encoding_config, py::object drop_rows_below,
              py::object drop_cols_above, py::object missing_replacement,
              py::object is_classification, py::object missing_values_params,
              py::object calc_replacements, py::object lazy, py::object class_weights) {
    // The raw arguments are stored first, because _post_init falls back on them for whatever it is
    // not given and a lazy processor has nothing else until then.
    self.attr("X") = X;
    self.attr("y") = y;
    self.attr("X_processed") = X;
    self.attr("weight") = weight;
    self.attr("ind") = ind;
    self.attr("props") = props;
    self.attr("feature_types") = feature_types;
    self.attr("feature_names") = feature_names;
    // A copy is kept, so the original names survive if the list in `feature_names` is changed
    // later. It is None when no names were given, even if _post_init fills them in.
    self.attr("feature_names_original") =
        PyList_Check(feature_names.ptr()) && py::len(feature_names) > 0
            ? py::object(list_of(feature_names))
            : py::object(py::none());

    self.attr("categorical_features") = categorical_features;
    // None is replaced by a fresh list here, and by fresh dictionaries below, so no two processors
    // share a default container.
    self.attr("array_features") =
        array_features.is_none() ? py::object(py::list()) : array_features;
    self.attr("categorical_threshold") = categorical_threshold;
    self.attr("cat_encoding_config") =
        cat_encoding_config.is_none() ? py::object(py::dict()) : cat_encoding_config;
    self.attr("array_encoding_config") =
        array_encoding_config.is_none() ? py::object(py::dict()) : array_encoding_config;

    // These two stay None until handle_feature_encoding decides which columns are one-hot and
    // which are target encoded.
    self.attr("cat_features_idxs_ohe") = py::none();
    self.attr("cat_features_idxs_te") = py::none();
    self.attr("preprocessor") = py::none();

    self.attr("drop_rows_below") = as_float(drop_rows_below);
    self.attr("drop_cols_above") = as_float(drop_cols_above);
    self.attr("missing_replacement") = missing_replacement;

    // The integer type is given explicitly because NumPy makes an empty list a float array, which
    // cannot serve as row positions.
    self.attr("removed_rows") =
        np_().attr("array")(py::list(), py::arg("dtype") = np_().attr("int64"));
    self.attr("removed_features") = py::list();

    self.attr("is_classification") = is_classification;
    // `missing_values_params` is filled in even when the caller gave none, so this flag is what
    // remembers the difference; __getitem__ needs it to build a faithful sub-object.
    self.attr("has_missing_values_params") = py::bool_(!missing_values_params.is_none());
    self.attr("missing_values_params") = own_missing_values_params(missing_values_params);
    self.attr("calc_replacements") = calc_replacements;

    // Classification counts departed rows per class in a dictionary, other tasks in a single
    // integer. _update_n_represents_diff branches on the same setting, so the two must agree.
    self.attr("n_represents_diff") =
        truthy(is_classification) ? py::object(py::dict()) : py::object(py::int_(0));
    self.attr("class_weights") = class_weights;

    // A lazy processor has no `n_samples`, `n_features` or `feature_types_original` yet;
    // _post_init has to run before anything reads them.
    if (truthy(lazy)) return;
    self.attr("_post_init")(X, y, weight, ind, py::arg("props") = props,
                            py::arg("feature_names") = feature_names,
                            py::arg("feature_types") = feature_types,
                            py::arg("categorical_features") = categorical_features,
                            py::arg("categorical_threshold") = categorical_threshold,
                            py::arg("cat_encoding_config") = cat_encoding_config);
}

// Works in a fixed order: categorical positions, then types derived from them, then the array,
// then detection of further categorical columns, then the shape. Each step uses the result of the
// one before it.
void dap_post_init(py::object self, py::object X, py::object y, py::object weight, py::object ind,
                   py::object props, py::object feature_names, py::object feature_types,
                   py::object categorical_features, py::object categorical_threshold,
                   py::object cat_encoding_config) {
    // Encoding method NOTHING: every column is a declared categorical column.
    const py::object config = self.attr("cat_encoding_config");
    // An empty configuration is skipped, since looking up the method in it would raise a KeyError.
    if (truthy(config)) {
        const py::object encoding = mattr("CategoricalEncoding");
        const py::object method = config[encoding.attr("ENCODING_METHOD_KEY")];
        // Input without a shape gives None here and is left for _init_data to reject.
        py::object shape = py::getattr(X, "shape", py::none());
        if (rich_compare(method, encoding.attr("NOTHING"), Py_EQ) && !shape.is_none() &&
            py::len(shape) == 2) {
            // For a matrix of three columns this yields 0, 1, 2 and replaces whatever positions
            // the caller declared.
            py::list all;
            const py::ssize_t d = py::cast<py::ssize_t>(shape[py::int_(1)]);
            for (py::ssize_t i = 0; i < d; ++i) all.append(py::int_(i));
            categorical_features = all;
        }
    }

    // Types from the declared categorical positions when names are given.
    if (PyList_Check(feature_names.ptr()) && py::len(feature_names) > 0 &&
        PyList_Check(categorical_features.ptr()) && py::len(categorical_features) > 0 &&
        feature_types.is_none()) {
        // Names a, b, c with categorical position 1 give float, CAT_T, float. Explicit feature
        // types take precedence, because this branch requires them to be None.
        py::list types;
        const py::object cat = mattr("CAT_T");
        const py::object float_type = py::reinterpret_borrow<py::object>((PyObject *)&PyFloat_Type);
        for (py::ssize_t i = 0; i < py::ssize_t(py::len(feature_names)); ++i)
            types.append(fm::in_optional(categorical_features, py::int_(i)) ? cat : float_type);
        feature_types = types;
    }

    // Called through the instance, so an override must also return exactly three items: array,
    // names and types.
    py::list data = unpack(self.attr("_init_data")(X, feature_names, feature_types), 3);
    self.attr("X") = data[0];
    self.attr("feature_names") = data[1];
    self.attr("feature_types") = data[2];
    // From here on X_processed refers to the converted array; the constructor had set it to the
    // raw input.
    self.attr("X_processed") = self.attr("X");
    // Copied before categorical marking, so these are the types as declared or detected from the
    // data.
    self.attr("feature_types_original") = list_of(self.attr("feature_types"));

    self.attr("feature_types") = mattr("_find_categorical_types")(
        self.attr("X"), self.attr("feature_names"), self.attr("feature_types"),
        categorical_features, categorical_threshold);
    self.attr("categorical_features") = categorical_features;
    self.attr("categorical_threshold") = categorical_threshold;

    // The shape is taken from the converted array, so a data frame and a matrix are measured the
    // same way.
    py::list shape = unpack(mattr("_check_data_shape")(self.attr("X")), 2);
    self.attr("n_samples") = shape[0];
    self.attr("n_features") = shape[1];

    // A target or weight of None does not erase what the constructor stored; the two helpers
    // return the current attribute in that case.
    self.attr("y") = self.attr("_init_labels")(y);
    self.attr("weight") = self.attr("_init_weight")(weight);
    // The same rule for the remaining arguments: None means "keep the stored value".
    if (!ind.is_none()) self.attr("ind") = ind;
    if (!props.is_none()) self.attr("props") = props;
    if (!cat_encoding_config.is_none()) self.attr("cat_encoding_config") = cat_encoding_config;
}

py::object dap_init_data(py::object X, py::object feature_names, py::object feature_types) {
    py::object np = np_();
    py::object array;
    if (py::isinstance<py::array>(X)) {
        auto a = py::reinterpret_borrow<py::array>(X);
        // A one-dimensional array is refused instead of being guessed to be a single row or a
        // single column.
        if (a.ndim() != 2) raise(PyExc_ValueError, kReshape);
        array = X;
        // Columns without names are called by their positions, as Python integers 0, 1, 2 and so
        // on.
        if (feature_names.is_none()) {
            py::list names;
            for (py::ssize_t i = 0; i < a.shape(1); ++i) names.append(py::int_(i));
            feature_names = names;
        }
        if (feature_types.is_none()) feature_types = mattr("_detect_types_numpy")(X);
    } else if (py::isinstance(X, mattr("pd").attr("DataFrame"))) {
        // Columns of different types are merged into one array type, often object. The types are
        // therefore read from the frame's own dtypes below, not from this array.
        array = X.attr("values");
        if (feature_names.is_none()) feature_names = list_of(X.attr("columns"));
        if (feature_types.is_none()) feature_types = list_of(X.attr("dtypes"));
    } else {
        raise_fmt(PyExc_TypeError, "X must be a 2-D NumPy array or a pandas DataFrame, got %s",
                  Py_TYPE(X.ptr())->tp_name);
    }
    return py::make_tuple(array, feature_names, feature_types);
}

py::object dap_init_labels(py::object self, py::object y) {
    return y.is_none() ? self.attr("y") : y;
}

py::object dap_init_weight(py::object self, py::object weight) {
    return weight.is_none() ? self.attr("weight") : weight;
}

py::object dap_clone(py::object) { raise_none(PyExc_NotImplementedError); }

// A row selection that keeps every array's dimensions: one position becomes
// a one-element list, so the sub-object's targets, weights and indices stay
// arrays aligned with its one-row matrix.
py::object row_selection(const py::object &index) {
    // An integer position is recognised by its support for __index__. Python bools and NumPy
    // arrays offer that too, so they are ruled out first; slices, lists and masks are returned as
    // they came.
    PyObject *o = index.ptr();
    if (PyBool_Check(o) || py::isinstance<py::array>(index) || !PyIndex_Check(o) ||
        py::isinstance(index, np_().attr("bool_")))
        return index;
    // Indexing targets with 3 would give a bare scalar, while [3] gives an array of length one.
    py::list one;
    one.append(index);
    return one;
}

py::object dap_getitem(py::object self, py::object index) {
    py::object np = np_();
    const py::object rows = row_selection(index);
    // Optional arrays stay None in the sub-object; the others are cut with the same selection,
    // which keeps them aligned with X.
    auto cut = [&](const char *name) -> py::object {
        py::object a = self.attr(name);
        return a.is_none() ? py::object(py::none()) : py::object(a[rows]);
    };
    py::dict kw;
    // The rows come from X, not X_processed, so the new processor does its own preprocessing from
    // the start.
    kw["X"] = np.attr("atleast_2d")(self.attr("X")[rows]);
    kw["y"] = cut("y");
    kw["weight"] = cut("weight");
    kw["ind"] = cut("ind");
    kw["props"] = cut("props");
    // The feature lists and settings are passed by reference, not copied, so changing one of them
    // in place can be seen from both processors.
    kw["feature_names"] = self.attr("feature_names");
    kw["feature_types"] = self.attr("feature_types");
    kw["categorical_features"] = self.attr("categorical_features");
    kw["array_features"] = self.attr("array_features");
    kw["categorical_threshold"] = self.attr("categorical_threshold");
    kw["cat_encoding_config"] = self.attr("cat_encoding_config");
    kw["array_encoding_config"] = self.attr("array_encoding_config");
    kw["drop_rows_below"] = self.attr("drop_rows_below");
    kw["drop_cols_above"] = self.attr("drop_cols_above");
    kw["missing_replacement"] = self.attr("missing_replacement");
    kw["is_classification"] = self.attr("is_classification");
    // Passing the filled-in default would make the sub-object believe that the caller had supplied
    // parameters.
    if (truthy(self.attr("has_missing_values_params")))
        kw["missing_values_params"] = self.attr("missing_values_params");
    kw["calc_replacements"] = self.attr("calc_replacements");
    kw["class_weights"] = self.attr("class_weights");
    // The object's own type is used, so a subclass yields its own kind; its constructor has to
    // accept these keywords. `lazy` is not passed, so with this class's constructor the set-up
    // runs at once.
    py::object sub = py::type::of(self)(**kw);
    // Set-up of the sub-object took the already marked types for the original ones, so the real
    // originals are put back. A lazy parent may not have them yet, hence the default of None.
    sub.attr("feature_types_original") = py::getattr(self, "feature_types_original", py::none());
    return sub;
}

TESSARYN_MEMBERS(DataAutoProcessor) {
    c.doc(
        "Prepares the arrays of one chunk of rows for a coreset: completes feature names\n"
        "and types, marks categorical columns, removes or repairs missing values and\n"
        "infinities, encodes categorical and array-valued columns, and keeps the targets,\n"
        "weights, indices and represented counts aligned with the rows that remain.");
    // dap_init takes its parameters in the order of this signature; a new argument has to be
    // placed at the same position in both.
    c.method(
        "__init__(self, X, y=None, weight=None, ind=None, props=None, feature_names: list | None = "
        "None, "
        "feature_types: list | None = None, categorical_features: list | None = None, "
        "array_features: list | None = None, categorical_threshold=None, "
        "cat_encoding_config: dict | None = None, array_encoding_config: dict | None = None, "
        "drop_rows_below=0.0, drop_cols_above=1.0, missing_replacement: list | None = None, "
        "is_classification=True, missing_values_params: dict | None = None, "
        "calc_replacements=False, "
        "lazy=False, class_weights: dict | None = None)",
        nullptr, dap_init);
    c.method(
        "_post_init(self, X, y=None, weight=None, ind=None, *, props=None, feature_names: list | "
        "None = None, "
        "feature_types: list | None = None, categorical_features: list | None = None, "
        "categorical_threshold=None, cat_encoding_config: dict | None = None)",
        "Complete the object: the 2-D array, feature names and types, categorical\n"
        "marks, the shape, targets and weights.",
        dap_post_init);
    // Static because it needs nothing from the object, yet _post_init still calls it through
    // `self`, so that an override takes effect.
    c.static_method("_init_data(X, feature_names: list | None, feature_types: list | None)",
                    "(array, names, types) of a 2-D NumPy array or a data frame; names and\n"
                    "types default to the positions and detected types, or the frame's columns\n"
                    "and dtypes.",
                    dap_init_data);
    c.method("_init_labels(self, y=None)", "`y` when given, else the object's targets.",
             dap_init_labels);
    c.method("_init_weight(self, weight=None)", "`weight` when given, else the object's weights.",
             dap_init_weight);
    c.method("clone(self)", "Not supported: raises NotImplementedError.", dap_clone);
    c.method("__getitem__(self, index)",
             "A new processor for the rows selected by `index`, with this object's feature\n"
             "lists and settings.",
             dap_getitem);
}

// ------------------------------------------------------- preprocessing run

py::object dap_handle_missing_and_feature_encoding(py::object self, py::object sparse_threshold) {
    py::object X = self.attr("X");
    // With no cells both steps are skipped, and X_processed and the row bookkeeping stay as they
    // are.
    if (rich_compare(X.attr("size"), py::int_(0), Py_EQ)) return X;
    // Must come before encoding, which works on the repaired X_processed. The return value is
    // ignored, as the result is kept on the object.
    self.attr("handle_missing_values")();
    return self.attr("handle_feature_encoding")(sparse_threshold);
}

py::object dap_cat_encoding_configs(py::object self) {
    const py::object encoding = mattr("CategoricalEncoding");
    // Validation runs before the settings are read.
    const py::object method =
        mattr("_validated_cat_encoding_method")(self.attr("cat_encoding_config"));
    const py::object config = self.attr("cat_encoding_config");
    py::object ohe = config[encoding.attr("OHE")];
    py::object te = config[encoding.attr("TE")];
    py::object mixed = config[encoding.attr("MIXED")];
    // Stored categories mean that the encoding was settled earlier and is now to be reapplied, not
    // learned again.
    auto preset = [](const py::object &settings) {
        return fm::has_items(settings.attr("get")("categories"));
    };
    // Just the settings of the active method count: under OHE, categories stored for TE are
    // ignored, while MIXED accepts either. With NOTHING the flag stays false.
    bool has_categories = false;
    if (rich_compare(method, encoding.attr("OHE"), Py_EQ))
        has_categories = preset(ohe);
    else if (rich_compare(method, encoding.attr("TE"), Py_EQ))
        has_categories = preset(te);
    else if (rich_compare(method, encoding.attr("MIXED"), Py_EQ))
        has_categories = preset(ohe) || preset(te);
    return py::make_tuple(method, ohe, te, mixed, py::bool_(has_categories));
}

py::object dap_handle_feature_encoding(py::object self, py::object sparse_threshold,
                                       py::object predict_context) {
    const py::object encoding = mattr("CategoricalEncoding");
    py::list configs = unpack(self.attr("_cat_encoding_configs")(), 5);
    // Gathers the resolved settings and columns into one value, so that the installed encoder does
    // not have to work them out again.
    fm::EncodingPlan plan;
    plan.method = configs[0];
    plan.ohe = configs[1];
    plan.te = configs[2];
    plan.mixed = configs[3];
    plan.has_categories = truthy(configs[4]);

    // Leaves before the index attributes are touched, so they keep their previous values.
    if (rich_compare(plan.method, encoding.attr("NOTHING"), Py_EQ)) return self.attr("X_processed");
    // Stored categories indicate that the data is not being used to fit, and sample weights have
    // no place there. An empty weight array is accepted, as is None.
    if (plan.has_categories && fm::has_items(self.attr("weight")))
        raise(PyExc_ValueError, "Unexpected weight in prediction/refine/resample context(s).");

    const py::object array_features = self.attr("array_features");
    if (plan.has_categories) {
        // With stored categories the declared positions are used as they stand. Detecting them
        // from the types of new data could give a different set of columns from the one the
        // categories were made for.
        plan.categorical = self.attr("categorical_features");
    } else {
        py::list positions;
        const py::object types = self.attr("feature_types");
        const py::object is_cat = mattr("_is_categorical_dtype");
        // Array columns are encoded separately, so one that also carries a categorical type must
        // not be listed twice: types CAT, float, CAT with array feature 2 leave position 0.
        const bool exclude = fm::has_items(array_features);
        for (py::ssize_t i = 0; i < py::ssize_t(py::len(types)); ++i) {
            py::int_ pos(i);
            if (!truthy(is_cat(types[pos]))) continue;
            if (exclude && fm::in_optional(array_features, pos)) continue;
            positions.append(pos);
        }
        plan.categorical = positions;
    }

    if (plan.has_categories) {
        // The stored split is reused, so each column gets the same kind of encoding as when its
        // categories were made.
        self.attr("cat_features_idxs_ohe") = plan.ohe[py::str("cat_features_idxs")];
        self.attr("cat_features_idxs_te") = plan.te[py::str("cat_features_idxs")];
    } else {
        // The split looks at X_processed, so it sees the data after missing values were handled.
        // The thresholds are read from the mixed settings under every method that gets here.
        py::list split = unpack(
            mattr("_categorical_features_encoding_split")(
                plan.method, plan.categorical, plan.mixed[py::str("favor_ohe_num_cats_thresh")],
                plan.mixed[py::str("favor_ohe_vol_pct_thresh")], self.attr("X_processed")),
            2);
        self.attr("cat_features_idxs_ohe") = split[0];
        self.attr("cat_features_idxs_te") = split[1];
    }

    // Tested after the split, so the two index attributes are already set even when there is
    // nothing to encode.
    if (!fm::has_items(plan.categorical) && !fm::has_items(array_features))
        return self.attr("X_processed");

    fm::EncoderFit fit = fm::encoder_fit();
    // The check comes this late so that a processor without categorical or array columns works
    // even when no encoder is installed.
    if (!fit)
        raise(PyExc_NotImplementedError,
              "Encoding categorical and array features is not available.");
    return fit(self, sparse_threshold, predict_context, plan);
}

py::object dap_get_processed_arrays(py::object self) {
    py::object y = self.attr("y"), weight = self.attr("weight"), ind = self.attr("ind");
    const py::object removed = self.attr("removed_rows");
    // Nothing was removed, so the stored arrays themselves are returned, not copies; changing them
    // changes the processor.
    if (py::len(removed) == 0) return py::make_tuple(y, weight, ind);
    const py::object del = np_().attr("delete");
    // With removed row 1 the targets a, b, c, d come back as a, c, d. The attributes are not
    // modified, so a second call gives the same result instead of cutting twice.
    auto cut = [&](const py::object &a) {
        return a.is_none() ? py::object(py::none()) : del(a, removed);
    };
    return py::make_tuple(cut(y), cut(weight), cut(ind));
}

TESSARYN_MEMBERS(DataAutoProcessor) {
    c.method("handle_missing_and_feature_encoding(self, sparse_threshold=0.01)",
             "Run the whole preprocessing once: missing values and infinities, then the\n"
             "feature encoding; returns the encoded matrix (X itself when X is empty).",
             dap_handle_missing_and_feature_encoding);
    c.method("handle_feature_encoding(self, sparse_threshold=0.01, predict_context: bool = False)",
             "Encode the categorical and array columns of X_processed; X_processed itself\n"
             "when there is nothing to encode.",
             dap_handle_feature_encoding);
    c.method("get_processed_arrays(self)",
             "(y, weight, ind) without the rows dropped for missing feature values.",
             dap_get_processed_arrays);
    c.method("_cat_encoding_configs(self)",
             "(method, one-hot settings, target settings, mixed settings, has_categories)\n"
             "of the encoding settings; the settings are the processor's own dictionaries.",
             dap_cat_encoding_configs);
}

// ------------------------------------------------------- row bookkeeping

py::object dap_is_y_provided(py::object self) {
    py::object y = self.attr("y");
    // The length is tested because the truth value of an array with several targets is ambiguous.
    return py::bool_(!y.is_none() && py::len(y) > 0);
}

void dap_drop_indices(py::object self, py::object indices) {
    if (indices.is_none()) return;
    // np.delete returns a new array, so X keeps its rows even when X_processed was the same
    // object. `removed_rows` is not updated here; the caller has to record the rows there for
    // get_processed_arrays to cut them.
    self.attr("X_processed") =
        np_().attr("delete")(self.attr("X_processed"), indices, py::arg("axis") = 0);
    // The indices are looked up in the uncut `y`, so they must be positions in the full set of
    // rows. Without targets nothing is counted.
    if (fm::has_items(self.attr("y"))) self.attr("_update_n_represents_diff")(indices);
}

// Cuts the stored arrays for good, unlike get_processed_arrays. `y` is left alone, and rows
// already cut here must not be listed in `removed_rows` as well, or other rows would be lost.
void dap_update_w_ind_props(py::object self, py::object dropped_indices) {
    const py::object del = np_().attr("delete");
    for (const char *name : {"weight", "ind"}) {
        py::object a = self.attr(name);
        if (!a.is_none()) self.attr(name) = del(a, dropped_indices);
    }
    py::object props = self.attr("props");
    // Without an axis np.delete would flatten a two-dimensional `props` before deleting.
    if (!props.is_none()) self.attr("props") = del(props, dropped_indices, py::arg("axis") = 0);
}

// Occurrences of each distinct target: NumPy's sorted distinct values where
// they can be sorted, else in order of first appearance.
py::list target_counts(const py::object &targets) {
    py::object np = np_();
    py::list out;
    try {
        py::object uc = np.attr("unique")(targets, py::arg("return_counts") = true);
        // tolist turns NumPy scalars into plain Python values, so the classes become ordinary
        // dictionary keys.
        py::object values = uc[py::int_(0)].attr("tolist")(),
                   counts = uc[py::int_(1)].attr("tolist")();
        for (py::ssize_t i = 0; i < py::ssize_t(py::len(values)); ++i)
            out.append(py::make_tuple(values[py::int_(i)], counts[py::int_(i)]));
        return out;
    } catch (py::error_already_set &e) {
        // Sorting a mix such as 1 and "a" raises a TypeError, which leads to the counting below;
        // any other error is passed on.
        if (!e.matches(PyExc_TypeError)) throw;
    }
    py::dict counts;
    // NaN differs from itself, so separate NaN objects would each become a key. The first one met
    // stands in for the rest, and the dictionary finds it by identity: nan, "a", nan gives nan: 2
    // and "a": 1.
    py::object nan_key;
    for (py::handle v : targets) {
        py::object key = py::reinterpret_borrow<py::object>(v);
        if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AsDouble(v.ptr()))) {
            if (!nan_key) nan_key = key;
            key = nan_key;
        }
        counts[key] = counts.contains(key) ? py::object(py::object(counts[key]) + py::int_(1))
                                           : py::object(py::int_(1));
    }
    for (auto item : counts) out.append(py::make_tuple(item.first, item.second));
    return out;
}

void dap_update_n_represents_diff(py::object self, py::object dropped_indices) {
    if (truthy(self.attr("is_classification"))) {
        py::object y = np_().attr("asarray")(self.attr("y"));
        // The explicit index type matters for an empty list, which would otherwise become a float
        // array and be refused as an index.
        py::object targets =
            y[np_().attr("asarray")(dropped_indices, py::arg("dtype") = np_().attr("intp"))];
        // This is the object's own dictionary, so the updates below need no assignment back.
        py::object diff = self.attr("n_represents_diff");
        for (py::handle item : target_counts(targets)) {
            py::object cls = item[py::int_(0)], count = item[py::int_(1)];
            // A negative answer is an error, for example from an unhashable class value, and must
            // not be read as "present".
            const int has = PyDict_Contains(diff.ptr(), cls.ptr());
            if (has < 0) rethrow();
            // Counts add up over successive calls: a class at 2 that loses three more rows ends at
            // 5.
            diff[cls] = has ? py::object(py::object(diff[cls]) + count) : count;
        }
    } else {
        // The number of indices is taken as the number of rows, so each row must be listed once.
        self.attr("n_represents_diff") =
            py::object(self.attr("n_represents_diff")) + py::int_(py::len(dropped_indices));
    }
}

// For each row of column p of X: whether the cell is None.
py::object none_cells(const py::object &X, const py::object &p) {
    py::object np = np_();
    py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), p)];
    if (py::isinstance<py::array>(column)) {
        auto a = py::reinterpret_borrow<py::array>(column);
        // An array of a non-object type cannot hold None, so the answer is False throughout
        // without looking at the cells.
        if (a.dtype().kind() != 'O')
            return np.attr("zeros")(a.shape(0), py::arg("dtype") = np_().attr("dtype")("bool"));
        py::array_t<bool> out(a.shape(0));
        auto *o = out.mutable_data();
        const char *base = static_cast<const char *>(a.data());
        for (py::ssize_t r = 0; r < a.shape(0); ++r) {
            PyObject *cell;
            // A column of a row-ordered matrix is not contiguous, so cells are reached by the
            // stride. The pointer is borrowed and merely compared.
            std::memcpy(&cell, base + r * a.strides(0), sizeof cell);
            // An identity test: NaN and empty lists do not count as missing here.
            o[r] = cell == Py_None;
        }
        return out;
    }
    py::list cells;
    // Columns that are not NumPy arrays are walked item by item with the same test.
    for (py::handle v : column) cells.append(py::bool_(v.is_none()));
    return np.attr("array")(cells, py::arg("dtype") = np_().attr("dtype")("bool"));
}

py::object dap_adjust_array_features_mask(py::object x_mask, py::object array_features,
                                          py::object X) {
    py::object np = np_();
    // Each insertion shifts the columns after it, so positions refer to the final layout and must
    // be ascending. For a two-column mask, positions 1 and 3 work: the first insertion makes three
    // columns, the second appends a fourth. In reverse order position 3 would be out of bounds.
    for (py::handle p : array_features) {
        const py::ssize_t n_rows = py::cast<py::ssize_t>(x_mask.attr("shape")[py::int_(0)]);
        py::object column =
            X.is_none() ? np.attr("zeros")(n_rows, py::arg("dtype") = np_().attr("dtype")("bool"))
                        : none_cells(X, py::reinterpret_borrow<py::object>(p));
        // np.insert returns a new array, so the caller's mask is not changed.
        x_mask = np.attr("insert")(x_mask, p, column, py::arg("axis") = 1);
    }
    return x_mask;
}

py::object dap_calc_replacement_weights(py::object self) {
    py::object np = np_();
    py::object weight = self.attr("weight");
    // Without sample weights there is a one for each row still in X_processed, which may be fewer
    // rows than `y` has.
    py::object w = weight.is_none()
                       ? np.attr("ones")(self.attr("X_processed").attr("shape")[py::int_(0)])
                       : weight;
    // np.array copies, which protects the stored weights from the in-place multiplication below.
    w = np.attr("array")(w, py::arg("dtype") = np.attr("float32"));
    py::object class_weights = self.attr("class_weights");
    py::object y = self.attr("y");
    // Class weights need targets to select rows by, so without them the plain weights are
    // returned.
    if (PyDict_Check(class_weights.ptr()) && py::len(class_weights) > 0 && !y.is_none()) {
        py::object targets = y;
        py::object removed = self.attr("removed_rows");
        // The default ones already lack the dropped rows, so the targets are cut to the same
        // length. Given sample weights still include those rows, just as `y` does, and must be
        // paired with the uncut targets.
        if (weight.is_none() && fm::has_items(removed)) targets = np.attr("delete")(y, removed);
        targets = np.attr("asarray")(targets);
        for (auto item : py::reinterpret_borrow<py::dict>(class_weights)) {
            py::object rows = np.attr("equal")(targets, item.first);
            // Just the rows of this class are multiplied, and classes not listed keep their
            // weight: ones with targets 0, 1, 1 and {1: 2.0} become 1, 2, 2. Unsafe casting lets a
            // product of a wider type be stored in the float32 array.
            np.attr("multiply")(w, item.second, py::arg("out") = w, py::arg("where") = rows,
                                py::arg("casting") = "unsafe");
        }
    }
    return w;
}

TESSARYN_MEMBERS(DataAutoProcessor) {
    c.method("_is_y_provided(self)", "True when targets are given and not empty.",
             dap_is_y_provided);
    c.method("drop_indices(self, indices=None)",
             "Delete the rows at `indices` from X_processed and count them in\n"
             "n_represents_diff (targets, weights and indices keep them until\n"
             "get_processed_arrays cuts them).",
             dap_drop_indices);
    c.method("_update_w_ind_props(self, dropped_indices)",
             "Delete the rows at `dropped_indices` from weight, ind and props.",
             dap_update_w_ind_props);
    c.method("_update_n_represents_diff(self, dropped_indices)",
             "Count the rows at `dropped_indices` in n_represents_diff: per class for\n"
             "classification, in total otherwise.",
             dap_update_n_represents_diff);
    c.static_method("adjust_array_features_mask(x_mask, array_features, X=None)",
                    "`x_mask` widened by one column per array feature, inserted at its position:\n"
                    "the cells of X that are None, or False throughout without X.",
                    dap_adjust_array_features_mask);
    c.method("_calc_replacement_weights(self)",
             "Row weights for replacements and encoders: the sample weights (or ones) as\n"
             "float32, multiplied per class by class_weights.",
             dap_calc_replacement_weights);
}

}  // namespace
