// DataManagerBase: construction, the schema accessors and the properties
// derived from them, the default index field, the working directory, the
// memory-only DataManagerMem, the module functions and the generation of
// data parameters.
//
// No property caches anything: each one reads through to the schema at
// every access, so every holder of a shared manager sees one state.  The
// derived properties go through the object's own properties (index_col
// through dataset_schema, n_features through features_cols, ...), so a
// subclass that overrides one property changes the ones built on it.
#include "manager_internal.hpp"

#include <algorithm>

using namespace tessaryn;
using namespace tessaryn::manager;

namespace {

// ------------------------------------------------------------ module functions

py::object get_min_data_cells_for_parallel_build() {
    // Read at call time: a value assigned to the module constant later wins.
    return mattr("MIN_DATA_CELLS_FOR_PARALLEL_BUILD");
}

// Whether one column holds dates or times: its dtype says so, or its values
// refuse a float conversion with a TypeError (date and time objects in an
// object column; text that is not a number raises ValueError instead).
py::object is_datetime(py::object data) {
    py::str dtype_text(data.attr("dtype"));
    const int has = PySequence_Contains(dtype_text.ptr(), py::str("datetime").ptr());
    if (has < 0) throw py::error_already_set();
    if (has) return py::bool_(true);
    py::object np = mattr("np");
    try {
        data.attr("astype")(np.attr("float64"));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) return py::bool_(false);
        if (!e.matches(PyExc_TypeError)) throw;
        // pandas' missing-value marker pd.NA refuses the conversion too: it
        // is a missing number, as None and NaN are, not a date.  The column
        // is judged again with every missing cell as NaN.
        py::object values = np.attr("array")(data, py::arg("dtype") = py::str("O"));
        py::object missing = mattr("pd").attr("isna")(values);
        if (!truthy(missing.attr("any")())) return py::bool_(true);
        values[missing] = np.attr("nan");
        try {
            values.attr("astype")(np.attr("float64"));
        } catch (py::error_already_set &again) {
            if (again.matches(PyExc_TypeError)) return py::bool_(true);
            if (again.matches(PyExc_ValueError)) return py::bool_(false);
            throw;
        }
    }
    return py::bool_(false);
}

TESSARYN_FUNCTIONS {
    m.def("get_min_data_cells_for_parallel_build()",
          "The current value of MIN_DATA_CELLS_FOR_PARALLEL_BUILD.",
          get_min_data_cells_for_parallel_build);
    m.def("_is_datetime(data)",
          "True when the column `data` holds date or time values: its dtype is a\n"
          "datetime type, or its values cannot be converted to float64 at all\n"
          "(a TypeError; text that is not a number is not a datetime, and missing\n"
          "values, pd.NA among them, count as NaN).",
          is_datetime);
}

// ------------------------------------------------------------ construction

// A store whose schema names no file keeps it in the working directory,
// under the schema's default file name ("data.h5", "data.db"); the file is
// fixed once, by the first working directory the manager is given.
void default_store_file(const py::object &self, const py::object &working_directory) {
    if (!truthy(working_directory)) return;
    py::object schema = self.attr("schema");
    py::object name = py::getattr(schema, "_default_file", py::none());
    if (!truthy(name) || truthy(py::getattr(schema, "db_file", py::none()))) return;
    py::object os = py::module_::import("os");
    schema.attr("db_file") =
        os.attr("path").attr("join")(py::str(os.attr("fspath")(working_directory)), name);
}

void dm_init(py::object self, py::object schema, py::object working_directory) {
    if (PyDict_Check(schema.ptr())) {
        // The to_dict() form: the schema is made from it, so that every
        // property reads a schema.
        py::object schema_cls = type_of(self).attr("schema_cls");
        try {
            schema = schema_cls(**py::reinterpret_borrow<py::dict>(schema));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            py::raise_from(e, PyExc_TypeError,
                           ("A schema given as a dictionary is the to_dict() form of " +
                            py::str(schema_cls.attr("__name__")).cast<std::string>() +
                            ", whose keyword arguments are its keys: " +
                            py::str(e.value()).cast<std::string>())
                               .c_str());
            throw py::error_already_set();
        }
    }
    if (truthy(schema)) {
        self.attr("schema") = schema;
    } else {
        py::object schema_cls = type_of(self).attr("schema_cls");
        self.attr("schema") = schema_cls(py::arg("working_directory") = working_directory);
    }
    // Kept as given: no conversion to text here (set_working_directory
    // converts); a given schema learns of it only when it names no store
    // file.
    self.attr("working_directory") = working_directory;
    default_store_file(self, working_directory);
    // Resolved now, while the name still reaches the class attribute.
    self.attr("default_index_column_cls") = self.attr("get_default_index_column")();
    self.attr("n_jobs") = py::none();
    self.attr("verbose") = py::int_(1);
}

py::object dm_get_default_index_column(py::object self) {
    py::object config = mattr("TessarynConfiguration")();
    py::object value = config.attr("get_param_str")("default_index_column");
    if (!truthy(value)) return self.attr("default_index_column_cls");
    if (rich_compare(value, py::str("uuid"), Py_EQ)) return mattr("UUIDIndexField");
    if (rich_compare(value, py::str("sequence"), Py_EQ)) return mattr("SeqIndexField");
    raise_fmt(PyExc_RuntimeError, "Unable to resolve default_index_column: %S", value.ptr());
}

void dm_set_working_directory(py::object self, py::object working_directory) {
    if (truthy(working_directory))
        self.attr("working_directory") = py::str(working_directory);
    else
        self.attr("working_directory") = working_directory;
    default_store_file(self, working_directory);
}

// ------------------------------------------------------------ schema parts

py::object dm_data_params(py::object self) { return schema_of(self).attr("data_params"); }
void dm_set_data_params(py::object self, py::object value) {
    schema_of(self).attr("data_params") = value;
}

py::object dm_data_params_internal(py::object self) {
    return schema_of(self).attr("data_params_internal");
}
void dm_set_data_params_internal(py::object self, py::object value) {
    // The schema exposes the internal parameters read-only; the stored
    // object sits under the private name.
    schema_of(self).attr("_data_params_internal") = value;
}

py::object dm_dataset_schema(py::object self) { return schema_of(self).attr("dataset_schema"); }
void dm_set_dataset_schema(py::object self, py::object value) {
    schema_of(self).attr("dataset_schema") = value;
}

// ------------------------------------------------------------ derived properties

py::object dm_index_col(py::object self) {
    return self.attr("dataset_schema").attr("index_col").attr("name");
}
void dm_set_index_col(py::object self, py::object value) {
    // The column record itself is stored, not a name.
    self.attr("dataset_schema").attr("index_col") = value;
}

py::object dm_features_cols(py::object self) {
    return column_names(self.attr("dataset_schema").attr("features_cols"));
}

py::object dm_properties_cols(py::object self) {
    py::object cols = self.attr("dataset_schema").attr("properties_cols");
    if (cols.is_none()) return py::none();
    return column_names(cols);
}

py::object dm_n_features(py::object self) { return py::int_(py::len(self.attr("features_cols"))); }

py::object dm_n_classes(py::object self) { return self.attr("data_params").attr("n_classes"); }
py::object dm_n_instances(py::object self) { return self.attr("data_params").attr("n_instances"); }
py::object dm_save_orig(py::object self) { return self.attr("data_params").attr("save_orig"); }

py::object dm_target_col(py::object self) {
    py::object col = self.attr("dataset_schema").attr("target_col");
    if (!truthy(col)) return py::none();
    return col.attr("name");
}

// The code of infrequent categories: twice the size of the largest
// category mapping, so that it never collides with a real code (codes run
// from 1).  When every mapping is empty it is 2, as with one category:
// never 0, the code of a missing value, and unchanged when the first
// category arrives.
py::object dm_infrequent_encoding(py::object self) {
    py::object used = self.attr("data_params_internal").attr("used_categories_");
    if (used.is_none() || py::len(used) == 0) return py::none();
    std::size_t most = 1;
    for (py::handle mapping : used.attr("values")()) most = std::max(most, py::len(mapping));
    return py::int_(2 * most);
}

// ------------------------------------------------------------ data parameters

py::object dm_generate_data_params(py::object data_params, py::object features, py::object target,
                                   py::object index, py::object dflt) {
    py::object dp = truthy(data_params) ? data_params : mattr("DataParams")();
    const bool has_default = truthy(dflt);
    // A field that came without a dtype gets the default one.
    auto set_type = [&](py::object field) {
        if (!truthy(field.attr("dtype")) && has_default) field.attr("set_dtype")(dflt);
        return field;
    };
    if (truthy(features)) {
        py::object from_any = mattr("FeatureField").attr("from_any");
        py::list fields;
        for (py::handle description : features) fields.append(set_type(from_any(description)));
        dp.attr("features") = fields;
    }
    if (truthy(target)) dp.attr("target") = set_type(mattr("TargetField").attr("from_any")(target));
    if (truthy(index)) dp.attr("index") = set_type(mattr("IndexField").attr("from_any")(index));
    return dp;
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.doc(
        "The data of one service: its schema (data parameters, internal data\n"
        "parameters, dataset schema), the storage of the rows kept for each tree\n"
        "node, and the preprocessing of incoming data.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "schema : DMSchema or dict, default None\n"
        "    The manager's schema, or its `to_dict()` form; None starts an empty\n"
        "    one.\n"
        "working_directory : str or path-like, default None\n"
        "    The folder the manager keeps its files in.");
    c.attr("schema_cls", mattr("DMSchema"));
    c.attr("data_params_cls", mattr("DataParams"));
    c.attr("default_index_column_cls", mattr("DefaultIndexField"));
    c.attr("support_save", py::bool_(true));

    c.method("__init__(self, schema=None, working_directory=None)", nullptr, dm_init);

    c.property("data_params", "The user's data parameters (the schema's).", dm_data_params,
               dm_set_data_params);
    c.property("data_params_internal", "The internal data parameters (the schema's).",
               dm_data_params_internal, dm_set_data_params_internal);
    c.property("dataset_schema", "Column layout of the stored datasets (the schema's).",
               dm_dataset_schema, dm_set_dataset_schema);
    c.property("index_col", "Name of the index column; assign a Column record.", dm_index_col,
               dm_set_index_col);
    c.property("features_cols", "Names of the feature columns, in order (a new list).",
               dm_features_cols);
    c.property("properties_cols", "Names of the property columns (a new list), or None.",
               dm_properties_cols);
    c.property("n_features", "Number of feature columns.", dm_n_features);
    c.property("n_classes", "The data parameters' n_classes.", dm_n_classes);
    c.property("n_instances", "The data parameters' n_instances.", dm_n_instances);
    c.property("target_col", "Name of the target column, or None without one.", dm_target_col);
    c.property("save_orig", "Whether the original rows are kept.", dm_save_orig);
    c.property("infrequent_encoding",
               "Code of infrequent categories: twice the largest number of categories of\n"
               "any used-category mapping (2 when every mapping is empty, never the\n"
               "missing-value code 0), or None without used categories.",
               dm_infrequent_encoding);

    c.method("set_working_directory(self, working_directory)",
             "Point the manager at another working folder.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "working_directory : str or path-like or None\n"
             "    The new working folder; stored as text when given.",
             dm_set_working_directory);
    c.method("get_default_index_column(self)",
             "The index-field class chosen by the configuration key\n"
             "'default_index_column' ('uuid' or 'sequence'); the manager's own\n"
             "default_index_column_cls when the key is empty.",
             dm_get_default_index_column);

    c.static_method(
        "generate_data_params(*, data_params=None, features=None, target=None, "
        "index=None, default=None)",
        "Complete data parameters from descriptions of the features, target and index.\n"
        "\n"
        "A given `data_params` record is changed in place and returned; fields\n"
        "without a dtype get `default`.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "data_params : DataParams, default None\n"
        "    The record to complete; None starts a new `DataParams`.\n"
        "features : list, default None\n"
        "    The feature columns: names, dictionaries such as\n"
        "    ``{\"name\": \"age\", \"categorical\": True}`` or fields.\n"
        "target : str or dict or TargetField, default None\n"
        "    The target column.\n"
        "index : str or dict or IndexField, default None\n"
        "    The index column.\n"
        "default : dtype, default None\n"
        "    The dtype given to fields that have none.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "DataParams\n"
        "    The completed record.",
        dm_generate_data_params);
}

TESSARYN_MEMBERS(DataManagerMem) {
    c.doc(
        "Data manager that keeps the data parameters and the schema in memory and\n"
        "stores no rows: saving rows does nothing, and reading rows back raises\n"
        "NotImplementedError.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "schema : DMSchema or dict, default None\n"
        "    The manager's schema, or its `to_dict()` form; None starts an empty\n"
        "    one.\n"
        "working_directory : str or path-like, default None\n"
        "    The folder the manager works in.");
    c.attr("support_save", py::bool_(false));
}

}  // namespace
