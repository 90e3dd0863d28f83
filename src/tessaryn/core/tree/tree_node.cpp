// Node, the record of one tree node, and TreeOptimizedFor, the goals a
// tree is built for.
#include "tree_internal.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::length;

namespace {

// ------------------------------------------------------------ TreeOptimizedFor

py::object goals_check(py::object optimized_for) {
    // The goals are read from the class attribute on each call, so the membership test and the
    // error text below work from the same tuple.
    py::object cls = built_class("TreeOptimizedFor");
    py::object valid = cls.attr("valid_values");
    auto message = [&](const py::handle &got) {
        return "optimized_for must be one of " + py::repr(valid).cast<std::string>() + ", got " +
               got.cast<std::string>();
    };
    py::list goals;
    // A str is itself iterable, so it has to be caught before the set is built: "training" would
    // otherwise be split into its letters.
    if (PyUnicode_Check(optimized_for.ptr())) {
        goals.append(optimized_for);
    } else {
        // Going through a set drops duplicates, so ["training", "training"] counts as one goal,
        // while an empty collection or one naming both goals fails the size test below. The
        // elements must be hashable.
        PyObject *s = PySet_New(optimized_for.ptr());
        if (!s) throw py::error_already_set();
        goals = py::list(py::reinterpret_steal<py::object>(s));
        if (goals.size() != 1) raise(PyExc_ValueError, message(py::repr(goals)));
    }
    for (py::handle g : goals) {
        // The result has three values: 1 found, 0 not found, -1 failed. The failure has to be
        // tested first, because -1 is true in C++ and would pass for a match.
        int has = PySequence_Contains(valid.ptr(), g.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) raise(PyExc_ValueError, message(py::str(g)));
    }
    return goals;
}

TESSARYN_MEMBERS(TreeOptimizedFor) {
    c.doc("What the coresets of a tree serve: model training or the search for suspicious rows.");
    c.attr("training", py::str("training"));
    c.attr("cleaning", py::str("cleaning"));
    // `goals_check` accepts exactly what this tuple holds, so a new goal must be added here as
    // well as in an attribute of its own.
    c.attr("valid_values", py::make_tuple("training", "cleaning"));
    c.static_method("check(optimized_for)",
                    "The goal a tree is optimised for, as a one-element list.\n"
                    "\n"
                    "Parameters\n"
                    "----------\n"
                    "optimized_for : str or collection of str\n"
                    "    \"training\" or \"cleaning\", or a collection holding one of them.\n"
                    "\n"
                    "Returns\n"
                    "-------\n"
                    "list of str\n"
                    "    The goal.\n"
                    "\n"
                    "Raises\n"
                    "------\n"
                    "ValueError\n"
                    "    For anything else.",
                    goals_check);
}

// ------------------------------------------------------------ Node

bool is_none_or_empty(const py::handle &o) {
    if (o.is_none()) return true;
    // A length of -1 means that Python has an error pending. It must be cleared before returning,
    // or it would surface in some later, unrelated call. So a node_id of 7 counts as set, 0
    // included among such numbers, while "" or an empty list counts as empty.
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) {
        PyErr_Clear();  // no length: a number or another plain value
        return false;
    }
    return n == 0;
}

// Normalises the fields once they are assigned. Per-class counts may arrive as the list of pairs
// that `node_to_dict_lists` writes, and the other methods here recognise per-class counts by their
// being a dict: [[0, 5], [1, 3]] becomes {0: 5, 1: 3}. Plain numbers are left alone.
void node_post_init(py::object self) {
    if (is_none_or_empty(self.attr("node_id"))) self.attr("node_id") = tree::new_hex_id();
    py::object nr = self.attr("n_represents");
    if (PyList_Check(nr.ptr())) self.attr("n_represents") = py::dict(nr);
    py::object so = self.attr("sum_orig_weights");
    if (PyList_Check(so.ptr())) self.attr("sum_orig_weights") = py::dict(so);
    // This has to follow the conversion of n_represents above; otherwise the fallback would take
    // over the list of pairs instead of a dict.
    if (self.attr("sum_orig_weights").is_none()) {
        // A copy: a count changed later (re-sampling) must not change the other.
        nr = self.attr("n_represents");
        self.attr("sum_orig_weights") =
            PyDict_Check(nr.ptr()) ? py::object(tree::dict_copy(nr)) : nr;
    }
}

// Sums the per-class counts with Python addition, so {0: 5, 1: 3} gives 8 and an empty dict gives
// 0. A value that is not a dict is taken as the total already and returned as it is.
py::object node_n_represents_total(py::object self) {
    py::object nr = self.attr("n_represents");
    if (!PyDict_Check(nr.ptr())) return nr;
    py::object total = py::int_(0);
    for (auto item : py::reinterpret_borrow<py::dict>(nr)) {
        PyObject *s = PyNumber_Add(total.ptr(), item.second.ptr());
        if (!s) throw py::error_already_set();
        total = py::reinterpret_steal<py::object>(s);
    }
    return total;
}

// The (key, value) pairs of a per-class count, keys and values each passed
// through one NumPy array (NumPy scalars become plain numbers).
py::list pair_list(const py::object &np, const py::dict &d) {
    // Keys and values are gathered in one loop, so position i of both lists belongs to the same
    // class. Pairs are used rather than a dict because JSON turns object keys into text, which
    // would lose numeric class labels.
    py::list keys, values;
    for (auto item : d) {
        keys.append(item.first);
        values.append(item.second);
    }
    // One array has one dtype, so mixed entries are brought to a common type: the keys 0 and "a"
    // both come out as text, and the counts 1 and 2.5 come out as 1.0 and 2.5.
    py::list k = np.attr("array")(keys).attr("tolist")();
    py::list v = np.attr("array")(values).attr("tolist")();
    py::list out;
    for (std::size_t i = 0; i < k.size(); ++i) out.append(py::make_tuple(k[i], v[i]));
    return out;
}

// A statistics frame as plain columns: names, dtype texts and one list of
// plain values per column (numbers as numbers, anything else as text).
py::dict statistics_columns(const py::object &np, const py::object &frame) {
    py::list names = frame.attr("columns").attr("tolist")();
    py::list dtypes, data;
    for (py::handle name : names) {
        py::object col = frame[name];
        py::object dtype = col.attr("dtype");
        // The dtype text is kept beside the data because a column exported as text no longer shows
        // what type it had.
        dtypes.append(py::str(dtype));
        bool plain = false;
        // pandas extension types, such as categories, are not NumPy dtypes. They leave `plain`
        // false and are exported as text.
        if (py::isinstance(dtype, np.attr("dtype"))) {
            const std::string kind = dtype.attr("kind").cast<std::string>();
            // Booleans, signed and unsigned integers and floats have direct JSON counterparts.
            // Other kinds, such as dates and objects, go through str.
            plain = kind == "b" || kind == "i" || kind == "u" || kind == "f";
        }
        data.append(plain ? col.attr("tolist")() : col.attr("astype")("str").attr("tolist")());
    }
    py::dict out;
    out["columns"] = names;
    out["dtypes"] = dtypes;
    out["data"] = data;
    return out;
}

// The flag decides three things: whether arrays stay arrays, whether the coreset exports itself as
// lists, and whether statistics are pickled bytes or columns. Per-class counts become pairs in
// both modes. The model fields are not exported.
py::object node_to_dict_lists(py::object self, py::object allow_pickle) {
    const bool allow = truthy(allow_pickle);
    py::object np = mattr("np");
    auto array = [&](const char *field) -> py::object {
        py::object v = self.attr(field);
        // These cases hand out the node's own object, not a copy, so changing an array in the
        // returned dictionary changes the node too.
        if (v.is_none() || allow || PyList_Check(v.ptr())) return v;
        return np.attr("asarray")(v).attr("tolist")();
    };
    auto count = [&](const char *field) -> py::object {
        py::object v = self.attr(field);
        if (PyDict_Check(v.ptr())) return pair_list(np, py::reinterpret_borrow<py::dict>(v));
        return v;
    };
    py::dict d;
    d["indexes"] = array("indexes");
    d["weights"] = array("weights");
    d["metadata"] = self.attr("metadata");
    // A node of an empty chunk has no coreset.
    py::object coreset = self.attr("coreset");
    // `to_list` is the opposite of `allow`: plain lists are asked for exactly when pickling is
    // ruled out.
    d["coreset"] = coreset.is_none() ? py::object(py::none())
                                     : coreset.attr("to_dict")(py::arg("to_list") = !allow);
    d["dirty"] = self.attr("dirty");
    d["weighted_leaf"] = self.attr("weighted_leaf");
    d["build_indexes"] = array("build_indexes");
    d["preprocessed_indexes"] = array("preprocessed_indexes");
    d["random_sample_indexes"] = array("random_sample_indexes");
    d["node_id"] = self.attr("node_id");
    d["chunk_node_id"] = self.attr("chunk_node_id");
    d["coreset_size"] = self.attr("coreset_size");
    d["n_represents"] = count("n_represents");
    d["sum_orig_weights"] = count("sum_orig_weights");
    // Without pickling the export stays plain data: statistics as columns.
    py::object stats = self.attr("statistics");
    if (stats.is_none())
        d["statistics"] = py::none();
    else if (allow)
        d["statistics"] = mattr("pickle").attr("dumps")(stats);
    else
        d["statistics"] = statistics_columns(np, stats);
    return d;
}

// Zeroes a per-class dict in place and keeps its keys, so {0: 5, 1: 3} becomes {0: 0, 1: 0}.
// Whoever shares that dict sees the zeros too. Any other value, None included, is replaced by a
// plain 0.
void zero_counts(py::object self, const char *field) {
    py::object v = self.attr(field);
    if (PyDict_Check(v.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(v);
        // The keys are copied to a list first, so the loop does not iterate over the dict while
        // writing to it.
        py::list keys = py::list(d);
        for (py::handle k : keys) d[k] = py::int_(0);
    } else {
        self.attr(field) = py::int_(0);
    }
}

// Empties the samples, counts and coreset but leaves node_id, metadata and the model fields as
// they were. The arrays are replaced by new ones, so references taken earlier keep the old
// contents, whereas the count dicts, statistics and coreset are changed in place.
void node_clear(py::object self) {
    py::object np = mattr("np");
    // The dtype must be given: NumPy makes an empty list a float64 array, and floats cannot serve
    // as row indices.
    for (const char *f :
         {"build_indexes", "indexes", "preprocessed_indexes", "random_sample_indexes"})
        self.attr(f) = np.attr("array")(py::list(), py::arg("dtype") = np.attr("int64"));
    self.attr("weights") = np.attr("array")(py::list(), py::arg("dtype") = np.attr("float64"));
    zero_counts(self, "n_represents");
    zero_counts(self, "sum_orig_weights");
    py::object stats = self.attr("statistics");
    // Only the "count" entry is reset; the other statistics keep their last values.
    if (!stats.is_none()) stats["count"] = py::int_(0);
    py::object coreset = self.attr("coreset");
    if (!coreset.is_none()) coreset.attr("clear")();
    self.attr("dirty") = py::bool_(false);
}

// Looks at `indexes` alone, so a node may be empty here while build_indexes still holds rows.
bool node_is_empty(py::object self) { return length(self.attr("indexes")) == 0; }

py::str node_str(py::object self) {
    // Optional index fields default to None, which has no length, so None is printed as 0.
    auto len_or_0 = [&](const char *f) {
        py::object v = self.attr(f);
        return v.is_none() ? std::size_t(0) : length(v);
    };
    return py::str("Node(len(indexes)={}, len(build_indexes)={}) self.n_represents={}")
        .format(len_or_0("indexes"), len_or_0("build_indexes"), self.attr("n_represents"));
}

TESSARYN_MEMBERS(Node) {
    c.doc(
        "One node of a coreset tree: the indices and weights of its coreset samples, how\n"
        "many rows it stands for (per class for classification), its coreset object, an\n"
        "optional model, metadata, statistics and flags.");
    py::dict ann;
    // The order matters: the loop below gives defaults by position, and the first three rows get
    // none.
    const char *types[][2] = {{"indexes", "np.ndarray"},
                              {"weights", "np.ndarray"},
                              {"n_represents", "Union[dict, int, list]"},
                              {"sum_orig_weights", "Union[dict, float, list]"},
                              {"build_indexes", "np.ndarray"},
                              {"random_sample_indexes", "np.ndarray"},
                              {"preprocessed_indexes", "np.ndarray"},
                              {"model", "Any"},
                              {"model_err", "str"},
                              {"model_id", "str"},
                              {"metadata", "Union[list, dict]"},
                              {"coreset", "CoresetBase"},
                              {"dirty", "bool"},
                              {"weighted_leaf", "bool"},
                              {"node_id", "Any"},
                              {"chunk_node_id", "Any"},
                              {"coreset_size", "int"},
                              {"statistics", "pd.DataFrame"}};
    for (const auto &t : types) ann[t[0]] = t[1];
    c.attr("__annotations__", ann);
    // Starting at 3 leaves indexes, weights and n_represents without a class-level default, which
    // under the dataclass convention makes them required. The None defaults have a role in
    // `node_post_init`: there a None node_id gets a new id and a None sum_orig_weights is filled
    // from n_represents.
    for (std::size_t i = 3; i < std::size(types); ++i) {
        const std::string name = types[i][0];
        const bool flag = name == "dirty" || name == "weighted_leaf";
        c.attr(types[i][0], flag ? py::object(py::bool_(false)) : py::object(py::none()));
    }
    c.method("to_dict_lists(self, allow_pickle=True)",
             "The node as a dictionary of its fields; with allow_pickle false only plain\n"
             "values (lists, numbers, texts), so that it can be written as JSON.",
             node_to_dict_lists);
    c.method("__post_init__(self)", nullptr, node_post_init);
    c.property("n_represents_total", "Total number of rows the node stands for.",
               node_n_represents_total);
    c.method("clear(self)", "Empty the node in place, keeping its identity and class keys.",
             node_clear);
    c.method("is_empty(self)", "True when the node holds no samples.", node_is_empty);
    c.method("__str__(self)", nullptr, node_str);
}

}  // namespace
