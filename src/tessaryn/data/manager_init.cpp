// DataManagerBase: what a build fixes from its first data.
//
//   - init_and_preprocess: from the first element of a stream of frames (or
//     of features / target frame pairs) and from its first preprocessed
//     chunk, the feature list, target and index fields, the raw column list,
//     the dtypes of every field, the number of classes and the missing-value
//     replacements; returns the lazy stream of preprocessed records, the
//     first one already computed;
//   - init_from_dataset: the same from the arrays of a first dataset, with
//     generated field names.
//
// Only the first element is read and only its first chunk preprocessed
// before init_and_preprocess returns; the user's data-level transform runs
// once per element.  An initialisation that fails leaves the data
// parameters, the internal data parameters and the schemas as they were
// before the call, so that a second attempt starts from the same state.
#include "manager_internal.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// ============================================================ undo on failure

// The contents of one plain container (a list or a dictionary), to be put
// back into the same object.
struct ContainerState {
    py::object obj, contents;

    void restore() const {
        if (PyList_CheckExact(obj.ptr())) {
            if (PyList_SetSlice(obj.ptr(), 0, PyList_GET_SIZE(obj.ptr()), contents.ptr()) < 0)
                throw py::error_already_set();
        } else {
            PyDict_Clear(obj.ptr());
            if (PyDict_Update(obj.ptr(), contents.ptr()) < 0) throw py::error_already_set();
        }
    }
};

// Note the contents of `v` and of the containers it holds, down to `depth`
// levels (enough for the map of used categories, a dictionary of
// dictionaries); each container once, so one that holds itself is noted
// once too.
void note_containers(const py::handle &v, int depth, std::vector<ContainerState> &out,
                     std::vector<PyObject *> &seen) {
    if (depth <= 0) return;
    const bool list = PyList_CheckExact(v.ptr()), dict = PyDict_CheckExact(v.ptr());
    if (!list && !dict) return;
    if (std::find(seen.begin(), seen.end(), v.ptr()) != seen.end()) return;
    seen.push_back(v.ptr());
    py::object obj = py::reinterpret_borrow<py::object>(v);
    if (list) {
        py::list items = new_list(obj);
        out.push_back({obj, items});
        for (py::handle x : items) note_containers(x, depth - 1, out, seen);
    } else {
        py::object items = py::reinterpret_steal<py::object>(PyDict_Copy(v.ptr()));
        if (!items) throw py::error_already_set();
        out.push_back({obj, items});
        for (auto kv : py::reinterpret_borrow<py::dict>(items))
            note_containers(kv.second, depth - 1, out, seen);
    }
}

// The attributes of one object, put back by restore(): the same value
// objects, lists and dictionaries among them holding their old contents.
struct ObjectState {
    py::object obj;
    py::object dict;  // null: the object has no __dict__
    py::dict values;
    std::vector<ContainerState> containers;

    explicit ObjectState(py::object o) : obj(std::move(o)) {
        dict = py::getattr(obj, "__dict__", py::none());
        if (!PyDict_Check(dict.ptr())) {
            dict = py::object();
            return;
        }
        PyObject *copy = PyDict_Copy(dict.ptr());
        if (!copy) throw py::error_already_set();
        values = py::reinterpret_steal<py::dict>(copy);
        std::vector<PyObject *> seen;
        for (auto kv : values) note_containers(kv.second, 2, containers, seen);
    }

    void restore() const {
        if (!dict) return;
        py::list now(py::reinterpret_borrow<py::dict>(dict).attr("keys")());
        for (py::handle k : now)
            if (!values.contains(k) && PyObject_DelAttr(obj.ptr(), k.ptr()) < 0)
                throw py::error_already_set();
        for (auto kv : values) py::setattr(obj, kv.first, kv.second);
        for (const auto &c : containers) c.restore();
    }
};

// What an initialisation may change on the manager: the data parameters
// (with the dtypes of their fields), the internal data parameters, the raw
// column list and the dataset schema.
struct InitState {
    py::object self;
    py::object dp, dpi;
    std::vector<ObjectState> objects;
    std::vector<std::pair<py::object, py::object>> dtypes;  // field, its dtype

    explicit InitState(py::object s) : self(std::move(s)) {
        dp = self.attr("data_params");
        dpi = self.attr("data_params_internal");
        objects.emplace_back(dp);
        objects.emplace_back(dpi);
        objects.emplace_back(schema_of(self).attr("data_schema"));
        objects.emplace_back(self.attr("dataset_schema"));
        auto note = [this](const py::handle &field) {
            if (!field.is_none() && py::hasattr(field, "dtype"))
                dtypes.push_back({py::reinterpret_borrow<py::object>(field), field.attr("dtype")});
        };
        for (const char *one : {"index", "target", "sample_weight"})
            note(py::getattr(dp, one, py::none()));
        for (const char *many : {"features", "properties"}) {
            py::object fields = py::getattr(dp, many, py::none());
            if (PyList_Check(fields.ptr()) || PyTuple_Check(fields.ptr()))
                for (py::handle f : fields) note(f);
        }
    }

    void restore() const {
        // A generated index never hands out a value twice: its mark only
        // moves forward.
        py::object mark = py::getattr(dpi, "generated_index_next_", py::none());
        for (const auto &o : objects) o.restore();
        for (const auto &fd : dtypes) fd.first.attr("dtype") = fd.second;
        if (!mark.is_none()) dpi.attr("generated_index_next_") = mark;
        self.attr("data_params") = dp;
        self.attr("data_params_internal") = dpi;
    }
};

// Run `body`; when it fails, put the manager's state back and let the error
// go on unchanged.
template <typename F>
py::object undone_on_failure(const py::object &self, F body) {
    InitState state(self);
    try {
        return body();
    } catch (...) {
        try {
            state.restore();
        } catch (...) {
            // The original error is the one to report.
            PyErr_Clear();
        }
        throw;
    }
}

// ============================================================ classes

// Number of distinct values of y that are neither missing nor infinite.
// Dates and durations are no labels and no values a model learns: a target
// of such values is refused when the first data fixes the target's type,
// instead of failing half-way through the first build.
void refuse_unlearnable_target(const py::object &name, const py::object &dtype) {
    if (dtype.is_none()) return;
    py::object dt;
    try {
        dt = mattr("np").attr("dtype")(dtype);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return;
    }
    const py::str kind(dt.attr("kind"));
    if (!kind.equal(py::str("M")) && !kind.equal(py::str("m"))) return;
    raise_fmt(PyExc_TypeError,
              "The target %R holds values of type %S, which cannot be learned: give the target "
              "as numbers, booleans or text",
              name.ptr(), py::str(dt).ptr());
}

py::object distinct_classes(const py::object &y) {
    return mattr("pd").attr("unique")(mattr("filter_missing_and_inf")(y));
}

// The records of a build, the first one already computed: later chunks
// whose targets bring more distinct classes than the first chunk counted
// are reported (once), since the count steers the encoding.
struct ClassWatch {
    py::object self, records;
    py::object seen;         // set of the classes seen so far, or null when they cannot be kept
    Py_ssize_t counted = 0;  // classes of the first chunk
    bool first = true;
};

py::object watch_next(ClassWatch &w) {
    py::object record = next_or_null(w.records);
    if (!record || w.first) {
        w.first = false;
        return record;
    }
    py::object y = record.attr("y");
    if (!w.seen || y.is_none()) return record;
    try {
        for (py::handle v : distinct_classes(y)) w.seen.attr("add")(v);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        w.seen = py::object();  // unhashable class values: no count to keep
        return record;
    }
    const Py_ssize_t n_seen = static_cast<Py_ssize_t>(py::len(w.seen));
    py::object n_classes = w.self.attr("data_params").attr("n_classes");
    Py_ssize_t recorded = w.counted;
    if (PyLong_Check(n_classes.ptr())) {
        Py_ssize_t given = PyLong_AsSsize_t(n_classes.ptr());
        if (given == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // beyond any count
            given = PY_SSIZE_T_MAX;
        }
        recorded = std::max(recorded, given);
    }
    if (n_seen > recorded) {
        // Said once per build; the set is let go, so a target with a great
        // many values costs no more memory than the count it exceeded.
        w.seen = py::object();
        mattr("user_warning")(
            py::str(
                "The targets seen so far hold {} distinct classes, more than the {} counted on the "
                "first chunk (data_params.n_classes); set data_params.n_classes to the number of "
                "classes of the whole data.")
                .format(n_seen, n_classes));
    }
    return record;
}

// ============================================================ from frames

bool fullmatch_any(const py::object &fullmatch, const py::list &patterns, const py::handle &name) {
    for (py::handle p : patterns)
        if (!fullmatch(p, name).is_none()) return true;
    return false;
}

// The features derived from the first frame's columns, appended to the
// feature list.
void derive_features(const py::object &dp, const py::object &df, const py::object &index_column,
                     const py::object &y_column, const py::object &sample_w_column) {
    py::object features = dp.attr("features");
    py::list ignore;
    for (py::handle f : features) ignore.append(f.attr("name"));
    ignore.append(index_column);
    ignore.append(y_column);
    ignore.append(sample_w_column);
    py::object properties = dp.attr("properties");
    if (truthy(properties))
        for (py::handle p : properties) ignore.append(p.attr("name"));
    py::list names;
    for (py::handle n : ignore)
        if (!n.is_none()) names.append(n);

    py::list columns(df.attr("columns"));
    py::list candidates = columns;
    py::object rule = dp.attr("columns_to_features");
    if (PyDict_Check(rule.ptr())) {
        py::object fullmatch = mattr("re").attr("fullmatch");
        py::object exclude = rule.attr("get")("exclude");
        py::object include = rule.attr("get")("include");
        if (truthy(exclude)) {
            py::list patterns(exclude);
            for (py::handle col : columns)
                if (fullmatch_any(fullmatch, patterns, col)) names.append(col);
        }
        if (truthy(include)) {
            py::list patterns(include);
            py::list kept;
            for (py::handle col : candidates)
                if (fullmatch_any(fullmatch, patterns, col)) kept.append(col);
            candidates = kept;
        }
    }

    py::object taken = membership(names);
    py::object field = mattr("FeatureField");
    for (py::handle col : candidates)
        if (!contains(taken, col)) features.attr("append")(field(py::arg("name") = col));
}

py::object name_if_set(const py::object &field) {
    return truthy(field) ? field.attr("name") : py::object(py::none());
}

py::object init_and_preprocess(py::object self, py::object datasets, py::object chunk_by) {
    py::object dp = self.attr("data_params");
    dp.attr("transform_context") = py::dict();
    py::object features = dp.attr("features");
    dp.attr("features") = features.is_none() ? py::list() : new_list(features);

    // Every element passes through the data-level transform once, here.
    py::object before = self.attr("_run_transform_before");
    py::object source = py::iter(datasets);
    py::object mapped = make_lazy_iterator([source, before]() -> py::object {
        py::object item = next_or_null(source);
        if (!item) return item;
        return before(item);
    });
    py::list first_split = unpack(self.attr("_iter_first")(mapped), 2);
    py::object first = first_split[0];
    py::object elements = first_split[1];

    py::list frames = unpack(helper("to_df_target")(first), 2);
    py::object df = frames[0], target_df = frames[1];

    // The raw columns, as the frames bring them.
    py::object column = mattr("Column");
    py::list columns;
    {
        py::list names(df.attr("columns")), dtypes(df.attr("dtypes"));
        for (std::size_t i = 0; i < std::min(names.size(), dtypes.size()); ++i)
            columns.append(column(names[i], py::arg("dtype") = dtypes[i]));
    }
    if (!target_df.is_none()) {
        py::list names(target_df.attr("columns")), dtypes(target_df.attr("dtypes"));
        for (std::size_t i = 0; i < std::min(names.size(), dtypes.size()); ++i)
            columns.append(
                column(py::str("target_") + py::str(names[i]), py::arg("dtype") = dtypes[i]));
    }
    schema_of(self).attr("data_schema").attr("columns") = columns;

    py::object index_column = name_if_set(dp.attr("index"));
    py::object sample_w_column = name_if_set(dp.attr("sample_weight"));
    py::object y_column = name_if_set(dp.attr("target"));

    if (!target_df.is_none()) {
        if (y_column.is_none())
            dp.attr("target") = mattr("TargetField")(py::list(target_df.attr("columns"))[0]);
        // The target has a frame of its own: no features-frame column is
        // reserved for it.
        y_column = py::none();
    }

    if (py::len(dp.attr("features")) == 0 || truthy(dp.attr("columns_to_features")))
        derive_features(dp, df, index_column, y_column, sample_w_column);

    if (!truthy(index_column)) dp.attr("index") = self.attr("default_index_column_cls")();

    dp = self.attr("_handle_datetime_columns")(dp, py::arg("df") = df);

    py::object gen =
        self.attr("preprocess")(elements, py::arg("chunk_by") = chunk_by,
                                py::arg("run_before") = false, py::arg("init_run") = true);
    py::list record_split = unpack(self.attr("_iter_first")(gen), 2);
    py::object record = record_split[0];
    // _iter_first may be overridden: pull from an iterator of what it returns.
    py::object records = py::iter(record_split[1]);

    py::object y = record.attr("y");
    py::tuple types =
        self.attr("_resolve_dataset_types")(record.attr("ind"), record.attr("X"), y,
                                            record.attr("sample_weight"), record.attr("props"));

    py::object index = dp.attr("index");
    if (index.attr("dtype").is_none()) index.attr("set_dtype")(types[0]);
    py::object target = dp.attr("target");
    if (truthy(target) && target.attr("dtype").is_none()) target.attr("set_dtype")(types[2]);
    if (truthy(target)) refuse_unlearnable_target(target.attr("name"), target.attr("dtype"));
    {
        py::list fields(dp.attr("features")), dtypes(types[1]);
        for (std::size_t i = 0; i < std::min(fields.size(), dtypes.size()); ++i)
            if (fields[i].attr("dtype").is_none()) fields[i].attr("set_dtype")(dtypes[i]);
    }
    py::object sw = dp.attr("sample_weight");
    if (truthy(sw) && sw.attr("dtype").is_none()) sw.attr("set_dtype")(types[3]);
    py::object properties = dp.attr("properties");
    if (truthy(properties) && !types[4].is_none()) {
        py::list fields(properties), dtypes(types[4]);
        for (std::size_t i = 0; i < std::min(fields.size(), dtypes.size()); ++i)
            if (fields[i].attr("dtype").is_none()) fields[i].attr("set_dtype")(dtypes[i]);
    }

    py::object seen;
    if (dp.attr("n_classes").is_none() && !y.is_none() && truthy(dp.attr("is_classification"))) {
        py::object classes = distinct_classes(y);
        dp.attr("n_classes") = py::int_(py::len(classes));
        PyObject *s = PySet_New(classes.ptr());
        if (s)
            seen = py::reinterpret_steal<py::object>(s);
        else if (PyErr_ExceptionMatches(PyExc_TypeError))
            PyErr_Clear();
        else
            throw py::error_already_set();
    }

    self.attr("data_params") = dp;
    self.attr("_init_dataset_schema")();
    self.attr("_prepare_schema")();
    py::object dpi = self.attr("data_params_internal");
    dpi.attr("aggregated_missing_replacements") = mattr("_compose_missing_params")(dp, dpi);

    if (!seen) return records;
    auto watch = std::make_shared<ClassWatch>();
    watch->self = self;
    watch->records = records;
    watch->seen = seen;
    watch->counted = static_cast<Py_ssize_t>(py::len(seen));
    return make_lazy_iterator([watch]() { return watch_next(*watch); });
}

py::object dm_init_and_preprocess(py::object self, py::object datasets, py::object chunk_by,
                                  py::dict /*kwargs*/) {
    return undone_on_failure(self, [&] { return init_and_preprocess(self, datasets, chunk_by); });
}

// ============================================================ from arrays

py::object init_from_dataset(py::object self, py::object indices, py::object X, py::object y,
                             py::object props) {
    py::tuple types = self.attr("_resolve_dataset_types")(indices, X, y, py::none(), props);
    py::object ind_dtype = types[0], y_dtype = types[2];
    if (!y.is_none()) refuse_unlearnable_target(py::str("y"), y_dtype);
    py::list x_dtypes(types[1]);
    py::list x_schema_dtypes(types[5]);

    py::object feature = mattr("FeatureField");
    py::list defaults;
    for (std::size_t i = 0; i < x_dtypes.size(); ++i)
        defaults.append(
            feature(py::arg("name") = "f" + std::to_string(i), py::arg("dtype") = x_dtypes[i]));

    py::object dp = self.attr("data_params");
    py::object given = dp.attr("features");
    dp.attr("features") = truthy(given) ? given : py::object(defaults);
    dp.attr("target") =
        y.is_none() ? py::object(py::none())
                    : mattr("TargetField")(py::arg("name") = "y", py::arg("dtype") = y_dtype);
    dp.attr("index") = indices.is_none() ? self.attr("default_index_column_cls")("index_column")
                                         : mattr("IndexField")(py::arg("name") = "index_column",
                                                               py::arg("dtype") = ind_dtype);
    if (dp.attr("n_classes").is_none() && !y.is_none() && truthy(dp.attr("is_classification")))
        dp.attr("n_classes") = py::int_(py::len(distinct_classes(y)));

    // The features in the column order of X, to follow the columns that
    // become properties.
    py::list before = new_list(dp.attr("features"));
    dp = self.attr("_handle_datetime_columns")(dp, py::arg("X") = X);
    py::object moved = self.attr("data_params_internal").attr("calculated_props_");
    if (truthy(moved)) {
        // The moved columns leave the features and the feature columns of
        // the dataset schema, as every dataset is cut (a list that a
        // previous call already cut no longer lines up with X and stays).
        std::vector<PyObject *> moved_fields;
        std::vector<char> gone(x_schema_dtypes.size(), 0);
        const bool aligned = before.size() == x_schema_dtypes.size();
        for (py::handle p : moved) {
            const Py_ssize_t i = p.cast<Py_ssize_t>();
            if (i < 0 || i >= static_cast<Py_ssize_t>(gone.size())) continue;
            gone[(std::size_t)i] = 1;
            if (aligned) moved_fields.push_back(before[i].ptr());
        }
        if (!moved_fields.empty()) {
            py::list kept;
            for (py::handle f : dp.attr("features"))
                if (std::find(moved_fields.begin(), moved_fields.end(), f.ptr()) ==
                    moved_fields.end())
                    kept.append(f);
            dp.attr("features") = kept;
        }
        py::list schema_dtypes;
        for (std::size_t i = 0; i < x_schema_dtypes.size(); ++i)
            if (!gone[i]) schema_dtypes.append(x_schema_dtypes[i]);
        x_schema_dtypes = schema_dtypes;
    }

    dp.attr("transform_context") = py::dict();
    self.attr("_init_dataset_schema")(x_schema_dtypes);
    self.attr("_prepare_schema")();
    py::object dpi = self.attr("data_params_internal");
    dpi.attr("array_features_") = self.attr("_calc_array_features")(dp);
    dpi.attr("categorical_features_") =
        self.attr("_calc_categorical_features")(X, dp, py::arg("init_run") = true);
    dpi.attr("aggregated_missing_replacements") = mattr("_compose_missing_params")(dp, dpi);
    return self;
}

py::object dm_init_from_dataset(py::object self, py::object indices, py::object X, py::object y,
                                py::object props) {
    return undone_on_failure(self, [&] { return init_from_dataset(self, indices, X, y, props); });
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.method("init_and_preprocess(self, datasets, chunk_by=None, **kwargs)",
             "Learn the data's layout from the first data, then preprocess the data.\n"
             "\n"
             "The first element of `datasets` fixes the data parameters and the dataset\n"
             "schema: columns, derived features, target and index fields, dtypes, number\n"
             "of classes, missing-value replacements.  On failure the manager's\n"
             "parameters stay as they were.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "datasets : iterable\n"
             "    Data frames, or (features, target) pairs of frames; only the first is\n"
             "    read before the call returns.\n"
             "chunk_by : callable or str or list, default None\n"
             "    How to cut each frame into groups of rows (see `split_datasets`); None\n"
             "    keeps each frame whole.\n"
             "**kwargs\n"
             "    Ignored.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "iterator of Dataset\n"
             "    The preprocessed records, the first already computed.",
             dm_init_and_preprocess);
    c.method("init_from_dataset(self, indices, X, y=None, props=None)",
             "Learn the data's layout from the arrays of a first dataset.\n"
             "\n"
             "Fixes the data parameters and the dataset schema: features ``f0, f1, ...``\n"
             "unless named, target ``\"y\"``, index ``\"index_column\"``, number of classes,\n"
             "datetime features moved to the properties, array and categorical features,\n"
             "missing-value replacements.  On failure the manager's parameters stay as\n"
             "they were.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "indices : array-like or None\n"
             "    Index values of the rows.\n"
             "X : array-like\n"
             "    Feature rows.\n"
             "y : array-like, default None\n"
             "    Targets.\n"
             "props : array-like, default None\n"
             "    Property columns.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "DataManagerBase\n"
             "    The manager itself.",
             dm_init_from_dataset);
}

}  // namespace
