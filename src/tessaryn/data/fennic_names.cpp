// DataAutoProcessor of tessaryn.data.fennic: the names of the encoded
// columns and the export of the fitted encoding state.
//
// Both read a processor after its run and change nothing.  The names follow
// the column transformer's output order: one-hot columns, target-encoded
// columns, array-encoder columns, then the columns passed through.  One-hot
// names carry the integer code of a category after the last "_"; they are
// given back the category's label from the caller's code-to-label mapping.
#include "fennic_processor.hpp"

#include <limits>
#include <string>

namespace {

using namespace tessaryn;
namespace fm = tessaryn::fennic_module;

bool method_is(const py::handle &method, const char *name) {
    return rich_compare(method, mattr("CategoricalEncoding").attr(name), Py_EQ);
}

py::list texts(const py::handle &seq) {
    py::list out;
    for (py::handle v : seq) out.append(py::str(v));
    return out;
}

// (text before the last "_", text after it) of a generated name; a name
// without "_" is its own feature part and its own code.
std::pair<py::str, py::str> split_name(const py::str &name) {
    py::tuple parts = name.attr("rpartition")("_");
    if (py::len(parts[1]) == 0) return {name, name};
    return {py::str(parts[0]), py::str(parts[2])};
}

bool ends_with(const py::str &name, const char *suffix) {
    return truthy(name.attr("endswith")(suffix));
}

py::object copy_of(const py::object &o) { return o.attr("copy")(); }

py::object dap_generated_array_names(py::object self) {
    if (!fm::has_items(self.attr("array_features"))) return py::list();
    return self.attr("_transformer_array")().attr("get_feature_names_out")();
}

// One-hot names with the infrequent column renamed and codes relabelled.
py::list one_hot_names(const py::object &self, const py::object &encoder, const py::list &current,
                       bool has_categories, const py::object &non_existing_encoded_value,
                       const py::object &used_categories_names, const py::list &given) {
    py::list inputs;
    for (py::handle p : self.attr("cat_features_idxs_ohe")) inputs.append(current[p]);
    py::list names = texts(encoder.attr("get_feature_names_out")(inputs));

    // The column of the infrequent categories ends in "_infrequent"; only the
    // code after the last "_" is looked at, never the feature's own name.
    const std::string sklearn_suffix = "_infrequent_sklearn";
    py::str preset_code;
    if (has_categories) preset_code = py::str(py::float_(non_existing_encoded_value));
    for (py::ssize_t i = 0; i < py::ssize_t(py::len(names)); ++i) {
        py::str name = names[py::int_(i)];
        if (!has_categories) {
            if (ends_with(name, sklearn_suffix.c_str())) {
                const std::string s = name;
                names[py::int_(i)] =
                    py::str(s.substr(0, s.size() - sklearn_suffix.size()) + "_infrequent");
            }
        } else {
            auto [feature, code] = split_name(name);
            if (py::len(code) != py::len(name) && identical_or_equal(code, preset_code))
                names[py::int_(i)] = py::str(feature) + py::str("_infrequent");
        }
    }

    // Codes back to labels, one feature at a time; names are always taken as
    // they stood before relabelling, so a label holding "_" is never split.
    const py::list before = py::reinterpret_steal<py::list>(PySequence_List(names.ptr()));
    const py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
    py::set handled;
    const py::ssize_t n = py::len(before);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::str name = before[py::int_(i)];
        if (ends_with(name, "_infrequent")) continue;
        py::str feature = split_name(name).first;
        if (handled.contains(feature)) continue;
        py::str key = py::str(given.attr("index")(feature));
        py::dict mapping = py::reinterpret_borrow<py::object>((PyObject *)&PyDict_Type)(
            used_categories_names[key]);
        mapping[py::int_(0)] = nan;
        for (py::ssize_t j = 0; j < n; ++j) {
            py::str other = before[py::int_(j)];
            if (ends_with(other, "_infrequent")) continue;
            auto [part, code_text] = split_name(other);
            if (!identical_or_equal(part, feature)) continue;
            py::int_ code = py::int_(py::float_(code_text));
            // A code the mapping does not know keeps its number in an explicit label.
            py::str label = mapping.contains(code)
                                ? py::str(mapping[code])
                                : py::str("unknown_" + std::string(py::str(code)));
            names[py::int_(j)] = py::str(part) + py::str("_") + label;
        }
        handled.add(feature);
    }
    return names;
}

py::object dap_generated_names(py::object self, py::object non_existing_encoded_value,
                               py::object used_categories_names) {
    const py::list current = texts(self.attr("feature_names"));
    // Without names given at construction (NumPy input) the current names stand in.
    py::object original = self.attr("feature_names_original");
    const py::list given =
        texts(original.is_none() ? py::object(self.attr("feature_names")) : original);

    const py::object categorical = self.attr("categorical_features");
    const py::object array_features = self.attr("array_features");
    py::list numerical;
    for (py::ssize_t i = 0; i < py::ssize_t(py::len(current)); ++i) {
        py::int_ pos(i);
        if (fm::in_optional(categorical, pos) || fm::in_optional(array_features, pos)) continue;
        numerical.append(current[pos]);
    }
    const py::list array_names(self.attr("get_generated_array_feature_names")());

    py::list result;
    if (!fm::has_items(categorical)) {
        for (py::handle n : array_names) result.append(n);
        for (py::handle n : numerical) result.append(n);
        return result;
    }

    py::list configs = unpack(self.attr("_cat_encoding_configs")(), 5);
    const py::object method = configs[0];
    const bool has_categories = truthy(configs[4]);

    if (method_is(method, "OHE") || method_is(method, "MIXED")) {
        py::object encoder = self.attr("_transformer_ohe")();
        if (!encoder.is_none())
            for (py::handle n :
                 one_hot_names(self, encoder, current, has_categories, non_existing_encoded_value,
                               used_categories_names, given))
                result.append(n);
    }
    if (method_is(method, "TE") || method_is(method, "MIXED")) {
        py::object encoder = self.attr("_transformer_te")();
        if (!encoder.is_none()) {
            py::list inputs;
            for (py::handle p : self.attr("cat_features_idxs_te")) inputs.append(current[p]);
            py::object names = encoder.attr("get_feature_names_out")(inputs);
            if (!truthy(mattr("np").attr("array_equal")(names, inputs)))
                raise(PyExc_NotImplementedError,
                      "Unsupported Target Encoding for non-binary classification");
            for (py::handle n : names) result.append(py::str(n));
        }
    }
    for (py::handle n : array_names) result.append(n);
    for (py::handle n : numerical) result.append(n);
    return result;
}

// Used categories of each one-hot feature as learned: the learned array, or,
// when some were grouped as infrequent, the others sorted and followed by the
// infrequent label.
py::list learned_ohe_categories(const py::object &encoder) {
    py::object np = mattr("np");
    py::list out;
    py::object categories = encoder.attr("categories_");
    py::object infrequent = encoder.attr("infrequent_categories_");
    py::ssize_t i = 0;
    for (py::handle cats_h : categories) {
        py::object cats = py::reinterpret_borrow<py::object>(cats_h);
        py::object inf = infrequent[py::int_(i++)];
        if (inf.is_none()) {
            out.append(cats);
            continue;
        }
        py::object kept = cats[np.attr("isin")(cats, inf, py::arg("invert") = true)];
        kept = np.attr("sort")(kept).attr("astype")(
            py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type));
        out.append(np.attr("append")(kept, mattr("CATEGORICAL_INFREQUENT")));
    }
    return out;
}

py::object dap_preprocessing_params(py::object self) {
    py::object record = mattr("PreprocessingParams")(py::arg("missing_values_params") =
                                                         self.attr("missing_values_params"));
    if (fm::has_items(self.attr("categorical_features"))) {
        py::list configs = unpack(self.attr("_cat_encoding_configs")(), 5);
        const py::object method = configs[0], ohe = configs[1], te = configs[2];
        const bool has_categories = truthy(configs[4]);

        if (method_is(method, "OHE") || method_is(method, "MIXED")) {
            py::object encoder = self.attr("_transformer_ohe")();
            if (!encoder.is_none()) {
                record.attr("ohe_cat_features_idxs") = copy_of(self.attr("cat_features_idxs_ohe"));
                record.attr("ohe_used_categories") =
                    has_categories ? copy_of(ohe[py::str("categories")])
                                   : py::object(learned_ohe_categories(encoder));
            }
        }
        if (method_is(method, "TE") || method_is(method, "MIXED")) {
            py::object encoder = self.attr("_transformer_te")();
            if (!encoder.is_none()) {
                record.attr("te_cat_features_idxs") = copy_of(self.attr("cat_features_idxs_te"));
                if (has_categories) {
                    record.attr("te_used_categories") = te[py::str("categories")];
                    record.attr("te_target_type") = te[py::str("target_type")];
                    record.attr("te_classes") = te[py::str("classes")];
                    record.attr("te_target_mean") = te[py::str("target_mean")];
                    record.attr("te_encodings") = te[py::str("encodings")];
                } else {
                    record.attr("te_used_categories") = encoder.attr("categories_");
                    record.attr("te_target_type") = encoder.attr("target_type_");
                    record.attr("te_classes") = encoder.attr("classes_");
                    record.attr("te_target_mean") = encoder.attr("target_mean_");
                    record.attr("te_encodings") = encoder.attr("encodings_");
                }
            }
        }
    }
    if (fm::has_items(self.attr("array_features")))
        record.attr("ae_feature_classes") =
            self.attr("_transformer_array")().attr("feature_classes_");
    return record;
}

TESSARYN_MEMBERS(DataAutoProcessor) {
    c.method("get_generated_array_feature_names(self)",
             "Names of the array encoder's output columns; [] without array features.",
             dap_generated_array_names);
    c.method("get_generated_feature_names(self, non_existing_encoded_value, used_categories_names)",
             "Names of the encoded matrix's columns in order: one-hot (codes turned back into\n"
             "labels through `used_categories_names`), target-encoded, array, then the\n"
             "columns passed through.",
             dap_generated_names);
    c.method("get_auto_preprocessing_params_values(self)",
             "The fitted encoding state and the missing-value parameters as a\n"
             "PreprocessingParams record.",
             dap_preprocessing_params);
}

}  // namespace
