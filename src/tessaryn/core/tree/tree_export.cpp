// Tree data: the whole tree as one dictionary (levels, buffer node, node
// models, rows already handed out for cleaning) and a tree rebuilt from it.
// The rows themselves stay in the data manager's store.
#include "tree_internal.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// The node whose arrays give the dtypes of the export: the first node that
// holds samples (levels from the leaves up, then the buffer node); without
// one, the first leaf, else the buffer node.
py::object representative(const py::list &levels, const py::object &buffer) {
    for (py::handle level : levels)
        for (py::handle node : level)
            if (!node.is_none() && tree::length(node.attr("indexes")) > 0)
                return py::reinterpret_borrow<py::object>(node);
    if (!buffer.is_none() && tree::length(buffer.attr("indexes")) > 0) return buffer;
    if (levels.size() > 0 && tree::length(levels[0]) > 0) return levels[0][py::int_(0)];
    return buffer;
}

py::object get_tree_data(py::object self, py::object level, py::object allow_pickle) {
    if (!level.is_none())
        raise(PyExc_NotImplementedError,
              "Tree data covers the whole tree; exporting one level is not supported");
    py::object np = mattr("np");
    py::list levels = self.attr("tree");
    py::object buffer = self.attr("buffer_node");
    const bool no_leaf = levels.size() == 0 || tree::length(levels[0]) == 0;
    if (no_leaf && buffer.is_none()) return py::none();

    py::list models;
    auto node_dict = [&](const py::object &node) -> py::object {
        py::dict d = node.attr("to_dict_lists")(py::arg("allow_pickle") = allow_pickle);
        py::object model = node.attr("model");
        if (!model.is_none()) {
            py::object id = node.attr("model_id");
            if (id.is_none() || !truthy(id)) id = tree::new_hex_id();
            models.append(py::make_tuple(id, model));
            d["model_id"] = id;
        }
        return d;
    };

    py::object rep = representative(levels, buffer);
    py::dict meta;
    meta["indexes_dtype"] = np.attr("asarray")(rep.attr("indexes")).attr("dtype").attr("str");
    meta["weights_dtype"] = np.attr("asarray")(rep.attr("weights")).attr("dtype").attr("str");

    py::dict data;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        py::list nodes;
        for (py::handle node : levels[l])
            nodes.append(node_dict(py::reinterpret_borrow<py::object>(node)));
        data[py::int_(l)] = nodes;
    }
    py::object buffer_dict = buffer.is_none() ? py::object(py::none()) : node_dict(buffer);

    py::dict out;
    out["data"] = data;
    out["meta"] = meta;
    out["buffer_node"] = buffer_dict;
    out["models"] = models;
    out["seen_cleaning_samples"] =
        np.attr("asarray")(self.attr("seen_cleaning_samples")).attr("tolist")();
    return out;
}

// A level key as the integer it stands for: an int, or a text of one (JSON
// turns keys into texts).
long long level_number(const py::handle &key) {
    if (PyLong_Check(key.ptr()) && !PyBool_Check(key.ptr())) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
        if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow)
            raise_fmt(PyExc_ValueError, "Tree data level key %R is out of range (at most 64 bits)",
                      key.ptr());
        return number;
    }
    if (PyUnicode_Check(key.ptr())) {
        std::string text = key.cast<std::string>();
        std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        bool digits = i < text.size();
        for (std::size_t j = i; j < text.size(); ++j)
            digits = digits && text[j] >= '0' && text[j] <= '9';
        if (digits && text.size() - i <= 18) return std::stoll(text);
    }
    raise_fmt(PyExc_ValueError, "Tree data level keys must be integers, got %R", key.ptr());
}

// Node ids become names in the store: only the ids a tree makes are taken.
bool tree_made_id(const py::handle &id) {
    if (!PyUnicode_Check(id.ptr())) return false;
    if (rich_compare(id, mattr("BUFFER_NODE_ID"), Py_EQ)) return true;
    std::string text = id.cast<std::string>();
    if (text.size() != 32) return false;
    return std::all_of(text.begin(), text.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    });
}

void check_ids(const py::dict &d) {
    for (const char *key : {"node_id", "chunk_node_id"}) {
        if (!d.contains(key)) continue;
        py::object id = d[key];
        if (id.is_none() && std::string(key) == "chunk_node_id") continue;
        if (!tree_made_id(id))
            raise_fmt(PyExc_ValueError,
                      "Tree data holds a %s that no tree makes: %R (expected 32 hexadecimal digits "
                      "or %R)",
                      key, id.ptr(), mattr("BUFFER_NODE_ID").ptr());
    }
}

// A statistics table as exported: pickled bytes, or plain columns.  Bytes
// are unpickled only with the caller's consent: unpickling tree data read
// from elsewhere could run any code.
py::object restore_statistics(const py::object &value, bool allow_pickle) {
    if (value.is_none() || !truthy(value)) return py::none();
    if (!PyDict_Check(value.ptr())) {
        if (!allow_pickle)
            raise(PyExc_ValueError,
                  "Tree data holds pickled node statistics, and unpickling can run code: import "
                  "them with _load_tree_data(data, allow_pickle=True) only for tree data from a "
                  "trusted source, or export the tree data with get_tree_data(allow_pickle=False)");
        return mattr("pickle").attr("loads")(value);
    }
    py::object pd = mattr("pd");
    py::list names = value["columns"], dtypes = value["dtypes"], data = value["data"];
    py::dict columns;
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::object col = pd.attr("Series")(data[i]);
        try {
            col = col.attr("astype")(dtypes[i]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        columns[names[i]] = col;
    }
    return pd.attr("DataFrame")(columns);
}

// The dtypes of the export's index and weight arrays, checked: indexes need
// an integer or a text type (the kinds a store keeps), weights a floating one (anything else would
// wrap index values or lose them silently).
py::object checked_dtype(const py::object &given, const char *key, const char *kinds,
                         const char *what) {
    py::object np = mattr("np");
    py::object dtype;
    try {
        dtype = np.attr("dtype")(given);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        raise_fmt(PyExc_ValueError, "Tree data meta %s %R is not a data type", key, given.ptr());
    }
    const std::string kind = dtype.attr("kind").cast<std::string>();
    if (kind.size() != 1 || !std::strchr(kinds, kind[0]))
        raise_fmt(PyExc_ValueError, "Tree data meta %s %R is not %s", key, given.ptr(), what);
    return dtype;
}

// Text index values as the tree keeps them: an array of objects, each a
// text (a fixed-width text array would cut longer values of later nodes).
py::object text_index_array(const py::object &value, const char *field) {
    py::object np = mattr("np");
    py::array raw = np.attr("ravel")(np.attr("array")(value, py::arg("dtype") = py::str("object")));
    PyObject *const *p = static_cast<PyObject *const *>(raw.data());
    for (py::ssize_t i = 0; i < raw.size(); ++i)
        if (!PyUnicode_Check(p[i]))
            raise_fmt(PyExc_ValueError, "Tree data node %s must hold text index values, got %R",
                      field, p[i]);
    return raw;
}

// Index values as an array of `dtype`: every value an integer that the
// type holds, or every value a text for a text (or object) type.
py::object index_array(const py::object &value, const py::object &dtype, const char *field) {
    if (value.is_none()) return value;
    py::object np = mattr("np");
    py::object raw = np.attr("asarray")(value);
    if (tree::length(raw.attr("shape")) != 1)
        raise_fmt(PyExc_ValueError, "Tree data node %s must be one-dimensional", field);
    const std::string index_kind = dtype.attr("kind").cast<std::string>();
    if (index_kind == "U" || index_kind == "O") return text_index_array(value, field);
    if (tree::length(raw) == 0) return np.attr("array")(raw, py::arg("dtype") = dtype);
    const char kind = raw.attr("dtype").attr("kind").cast<std::string>()[0];
    // Whole floating values are taken (an array of seen rows may have grown
    // from an empty floating one).
    const bool whole_floats = kind == 'f' && truthy(np.attr("isfinite")(raw).attr("all")()) &&
                              truthy(np.attr("equal")(raw, np.attr("floor")(raw)).attr("all")());
    if (kind != 'i' && kind != 'u' && !whole_floats)
        raise_fmt(PyExc_ValueError,
                  "Tree data node %s must hold integers of at most 64 bits, got %S values", field,
                  raw.attr("dtype").ptr());
    py::object info = np.attr("iinfo")(dtype);
    if (rich_compare(raw.attr("min")(), info.attr("min"), Py_LT) ||
        rich_compare(raw.attr("max")(), info.attr("max"), Py_GT))
        raise_fmt(PyExc_ValueError,
                  "Tree data node %s hold values beyond the range of the index dtype %S", field,
                  dtype.ptr());
    return raw.attr("astype")(dtype);
}

py::object weight_array(const py::object &value, const py::object &dtype) {
    if (value.is_none()) return value;
    py::object np = mattr("np");
    py::object raw = np.attr("asarray")(value);
    const char kind = raw.attr("dtype").attr("kind").cast<std::string>()[0];
    if (tree::length(raw) > 0 && kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
        raise_fmt(PyExc_ValueError, "Tree data node weights must be numbers, got %S values",
                  raw.attr("dtype").ptr());
    py::object w = raw.attr("astype")(dtype);
    // A negative, missing or infinite weight would give every coreset drawn
    // from the node such weights.
    py::object good =
        np.attr("logical_and")(np.attr("isfinite")(w), np.attr("greater_equal")(w, 0));
    if (!truthy(good.attr("all")()))
        raise_fmt(PyExc_ValueError, "Tree data node weights must be finite and 0 or more, got %S",
                  py::object(w[np.attr("logical_not")(good)]).attr("__getitem__")(0).ptr());
    return w;
}

py::object node_from_dict(const py::object &self, const py::object &entry,
                          const py::object &idx_dtype, const py::object &w_dtype,
                          const py::dict &models, bool allow_pickle) {
    if (!PyDict_Check(entry.ptr()))
        raise_fmt(PyExc_TypeError, "A node of tree data must be a dictionary, got %s",
                  Py_TYPE(entry.ptr())->tp_name);
    py::dict d = py::reinterpret_borrow<py::dict>(entry);
    check_ids(d);
    py::object node = mattr("Node")(**d);
    node.attr("weights") = weight_array(node.attr("weights"), w_dtype);
    node.attr("indexes") = index_array(node.attr("indexes"), idx_dtype, "indexes");
    node.attr("build_indexes") =
        index_array(node.attr("build_indexes"), idx_dtype, "build_indexes");
    {
        py::object ind = node.attr("indexes"), w = node.attr("weights");
        if (!ind.is_none() && !w.is_none() && tree::length(ind) != tree::length(w))
            raise_fmt(PyExc_ValueError, "A node of tree data has %zd indexes but %zd weights",
                      (Py_ssize_t)tree::length(ind), (Py_ssize_t)tree::length(w));
    }
    py::object nr = node.attr("n_represents");
    if (PyList_Check(nr.ptr()) || PyTuple_Check(nr.ptr()))
        node.attr("n_represents") = mattr("np").attr("array")(nr);
    py::object model = py::none();
    if (d.contains("model_id")) {
        py::object id = d["model_id"];
        if (!id.is_none() && models.contains(id)) model = models[id];
    }
    node.attr("model") = model;
    // A node of an empty chunk was exported without a coreset.
    if (d.contains("coreset") && d["coreset"].is_none()) {
        node.attr("coreset") = py::none();
    } else {
        py::object state =
            d.contains("coreset") ? py::object(d["coreset"]) : py::object(py::dict());
        py::dict kw;
        py::object params = self.attr("coreset_params");
        py::object from_dict = self.attr("coreset_cls").attr("from_dict");
        if (!params.is_none() && truthy(params)) merge_star_star(from_dict, kw, params);
        node.attr("coreset") = from_dict(state, **kw);
    }
    node.attr("statistics") = restore_statistics(
        d.contains("statistics") ? py::object(d["statistics"]) : py::object(py::none()),
        allow_pickle);
    return node;
}

// Tree data naming rows its store does not hold would give coresets short of
// those rows (empty ones when none is held): the store is asked once for all
// the nodes' sample indexes.  A tree without a store has none to ask.
void check_indexes_are_stored(const py::object &self, const py::list &levels,
                              const py::object &buffer_node) {
    py::object dm = self.attr("data_manager");
    if (dm.is_none()) return;
    py::list parts;
    auto add = [&](const py::handle &node) {
        py::object ind = node.attr("indexes");
        if (!ind.is_none() && tree::length(ind) > 0) parts.append(ind);
    };
    for (py::handle level : levels)
        for (py::handle node : level) add(node);
    if (!buffer_node.is_none()) add(buffer_node);
    if (parts.size() == 0) return;
    py::object unknown = dm.attr("_unknown_indices")(mattr("np").attr("concatenate")(parts));
    const Py_ssize_t n = tree::length(unknown);
    if (n == 0) return;
    py::object shown = unknown[py::slice(0, 10, 1)].attr("tolist")();
    raise_fmt(PyExc_ValueError,
              "Tree data nodes name %zd index values that the data store does not hold: %S%s", n,
              shown.ptr(), n > 10 ? " ..." : "");
}

void load_tree_data(py::object self, py::object data, py::object allow_pickle_arg) {
    const bool allow_pickle = truthy(allow_pickle_arg);
    py::dict d = py::reinterpret_borrow<py::dict>(data);
    py::object meta = data[py::str("meta")];
    py::object levels_data = data[py::str("data")];
    py::object idx_dtype = checked_dtype(meta[py::str("indexes_dtype")], "indexes_dtype", "iuUO",
                                         "an integer or text type");
    py::object w_dtype = checked_dtype(meta[py::str("weights_dtype")], "weights_dtype", "f",
                                       "a floating-point type");
    py::object buffer =
        d.contains("buffer_node") ? py::object(d["buffer_node"]) : py::object(py::none());
    py::object models_in = d.contains("models") ? py::object(d["models"]) : py::object(py::list());
    py::object seen = d.contains("seen_cleaning_samples") ? py::object(d["seen_cleaning_samples"])
                                                          : py::object(py::none());

    py::dict models;
    if (!models_in.is_none())
        for (py::handle pair : models_in) {
            py::list kv = unpack(pair, 2);
            models[kv[0]] = kv[1];
        }

    std::vector<std::pair<long long, py::object>> keys;
    for (py::handle key : levels_data)
        keys.emplace_back(level_number(key), py::reinterpret_borrow<py::object>(key));
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (std::size_t i = 1; i < keys.size(); ++i)
        if (keys[i].first == keys[i - 1].first)
            raise_fmt(PyExc_ValueError, "Tree data names level %R twice", keys[i].second.ptr());

    py::list levels;
    for (const auto &key : keys) {
        py::list nodes;
        for (py::handle entry : levels_data[key.second])
            nodes.append(node_from_dict(self, py::reinterpret_borrow<py::object>(entry), idx_dtype,
                                        w_dtype, models, allow_pickle));
        levels.append(nodes);
    }
    py::object buffer_node = py::none();
    if (!buffer.is_none() && PyDict_Check(buffer.ptr()) && truthy(buffer))
        buffer_node = node_from_dict(self, buffer, idx_dtype, w_dtype, models, allow_pickle);
    // Tree data without the record of seen rows: none seen.
    py::object seen_arr = index_array(seen.is_none() ? py::object(py::list()) : seen, idx_dtype,
                                      "seen_cleaning_samples");
    check_indexes_are_stored(self, levels, buffer_node);
    // Everything is checked: only now is the tree replaced.
    self.attr("tree") = levels;
    self.attr("buffer_node") = buffer_node;
    self.attr("seen_cleaning_samples") = seen_arr;
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("get_tree_data(self, level=None, allow_pickle=True)",
             "The whole tree as a dictionary, which a tree can be restored from.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "level : None\n"
             "    Must be None: the data covers the whole tree.\n"
             "allow_pickle : bool, default True\n"
             "    Allow values that only pickling can store (node models).\n"
             "\n"
             "Returns\n"
             "-------\n"
             "dict or None\n"
             "    \"data\", \"meta\", \"buffer_node\", \"models\" and \"seen_cleaning_samples\";\n"
             "    None for a tree without leaves and buffer node.\n"
             "\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    When a level is given.",
             get_tree_data);
    c.method("_load_tree_data(self, data: dict, *, allow_pickle=False)",
             "Replace the levels, buffer node and seen rows by tree data.  Node statistics\n"
             "exported as pickled bytes are refused unless `allow_pickle` is true: pass it\n"
             "only for tree data from a trusted source.",
             load_tree_data);
}

}  // namespace
