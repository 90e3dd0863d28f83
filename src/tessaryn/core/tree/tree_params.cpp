// CoresetTree settings: the build settings kept in `tree_params`, the
// sampling settings kept in `sample_params`, the two sizes a build may
// change, derived answers and the parameter dictionary a service saves.
#include "tree_internal.hpp"

namespace py = pybind11;
using namespace tessaryn;

namespace {

// The settings object is looked up on each call and not cached, so replacing `self.tree_params`
// takes effect at once.
py::object tree_params(const py::handle &self) { return self.attr("tree_params"); }

// int(value) as Python converts it (7.9 -> 7, "50" -> 50); None stays None.
py::object as_int_or_none(const py::object &value) {
    // None has to be let through first, because int(None) is a TypeError in Python.
    if (value.is_none()) return value;
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool is_mutable_get(py::object self) {
    // This is an identity test, not a truth test: None, 0 and NumPy's own false value all read as
    // mutable, and just the Python object False turns it off.
    return tree_params(self).attr("is_mutable_coreset_size").ptr() != Py_False;
}
void is_mutable_set(py::object self, py::object value) {
    // The value is stored unconverted, so the getter's identity test sees exactly what the caller
    // passed.
    tree_params(self).attr("is_mutable_coreset_size") = value;
}

void chunk_size_set(py::object self, py::object value) {
    // Conversion comes before the assignment, so a value such as "x" raises and leaves the old
    // chunk size in place. No range is checked here.
    tree_params(self).attr("chunk_size") = as_int_or_none(value);
}

py::object coreset_size_get(py::object self) {
    // Reads the sampling side of the pair of values that `coreset_size_set` writes.
    return self.attr("sample_params").attr("coreset_size");
}

// The size lives in two places, tree_params and sample_params, and this setter keeps them equal.
// Code that writes just one of them would make `coreset_size` and the build settings disagree.
void coreset_size_set(py::object self, py::object value) {
    py::object v = as_int_or_none(value);
    py::object sp = self.attr("sample_params");
    // A total size never falls below the per-class sizes; None sets no total.
    if (!v.is_none() && py::isinstance(sp, mattr("CoresetSampleParamsClassification"))) {
        py::object class_size = sp.attr("class_size");
        if (!class_size.is_none()) {
            // With class sizes {0: 100, 1: 50} the total is 150, so a request for 120 is raised to
            // 150 and one for 200 is kept. The sum is formed with Python integers, so it cannot
            // overflow.
            py::object total = py::int_(0);
            for (py::handle size : class_size.attr("values")())
                total = total + py::reinterpret_borrow<py::object>(size);
            if (rich_compare(v, total, Py_LT)) v = total;
        }
    }
    // Both places get the final value, after any raise. The floor is applied only at this
    // assignment: class sizes enlarged later do not lift a total already stored.
    tree_params(self).attr("coreset_size") = v;
    sp.attr("coreset_size") = v;
}

py::object sample_field(const py::object &self, const char *name) {
    py::object sp = self.attr("sample_params");
    // Not every kind of sampling settings needs to have the field; a missing one reads as None
    // instead of raising an AttributeError.
    return py::getattr(sp, name, py::none());
}

py::object tree_get_params(py::object self) {
    py::dict d;
    d["sample_params"] = self.attr("sample_params").attr("to_dict")();
    py::dict tp = tree_params(self).attr("to_dict")();
    // Build settings are laid out at the top level while sampling settings stay nested, so names
    // used by both do not collide. This copy runs second, so a build setting called
    // "sample_params" would replace the nested dictionary.
    for (auto item : tp) d[item.first] = item.second;
    return d;
}

bool tree_is_empty(py::object self) {
    py::object levels = self.attr("tree");
    // The number of levels is tested before level 0 is read, since indexing an empty tree would
    // raise. A tree of None, one without levels and one whose first level has no nodes all count
    // as empty.
    if (levels.is_none() || tree::length(levels) == 0) return true;
    return tree::length(levels[py::int_(0)]) == 0;
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("_remove(self, indexes)", "Remove rows `indexes` through the data manager.",
             [](py::object self, py::object indexes) {
                 self.attr("data_manager").attr("remove")(indexes);
             });
    c.method("get_params(self)",
             "The sampling settings (under \"sample_params\") and the build settings as one\n"
             "dictionary.",
             tree_get_params);
    c.property("is_mutable_coreset_size",
               "Whether a build may still change the coreset size (false only when set to\n"
               "False itself).",
               is_mutable_get, is_mutable_set);

    // The returned getter keeps only the pointer `name`, not a copy of the text. That works
    // because the callers pass string literals, which live as long as the program; a pointer into
    // a temporary string would dangle.
    auto from_data_manager = [](const char *name) {
        return [name](py::object self) { return self.attr("data_manager").attr(name); };
    };
    auto from_tree_params = [](const char *name) {
        return [name](py::object self) { return tree_params(self).attr(name); };
    };
    c.property("n_features", "Feature count of the data manager.", from_data_manager("n_features"));
    c.property("n_instances", "Row count announced to the data manager.",
               from_data_manager("n_instances"));
    c.property("n_classes", "Class count of the data manager.", from_data_manager("n_classes"));
    c.property("optimized_for", "The tree's goal.", from_tree_params("optimized_for"));
    c.property("save_all", "Whether every row of a chunk is stored.", from_tree_params("save_all"));
    c.property("max_memory_gb", "Memory limit of a build, in gigabytes.",
               from_tree_params("max_memory_gb"));
    // The getter is the generic one, but writing goes through `chunk_size_set` so that the stored
    // value is an integer or None.
    c.property("chunk_size", "Rows per chunk; set as an integer (or None).",
               from_tree_params("chunk_size"), chunk_size_set);
    c.method("is_simple_chunk_size(self)", "Whether the chunk size is a plain number of rows.",
             [](py::object self) {
                 return mattr("utils").attr("is_simple_chunk_size")(self.attr("chunk_size"));
             });
    c.property("model_train_function", "Trainer of the node models.",
               from_tree_params("model_train_function"));
    c.property("model_train_function_params", "Keyword arguments of the node-model trainer.",
               from_tree_params("model_train_function_params"));
    c.property("num_cores", "Number of cores to use.", from_tree_params("num_cores"));
    c.property("leaf_factor", "Number of children per father.", from_tree_params("leaf_factor"));
    c.property("coreset_size",
               "Coreset size of the nodes; set as an integer (or None), never below the sum of\n"
               "the per-class sizes.",
               coreset_size_get, coreset_size_set);
    c.property("class_size", "Per-class coreset sizes, or None.",
               [](py::object self) { return sample_field(self, "class_size"); });
    c.property("is_optimized_for_cleaning", "Whether the goal is cleaning.", [](py::object self) {
        return tree::equals_text(tree_params(self).attr("optimized_for"), "cleaning");
    });
    // Negates the cleaning test instead of comparing with "training", so exactly one of the two
    // properties is true for a given goal.
    c.property("is_optimized_for_training", "Whether the goal is anything but cleaning.",
               [](py::object self) {
                   return !tree::equals_text(tree_params(self).attr("optimized_for"), "cleaning");
               });
    c.property("fair", "The fairness setting of the sampling, or None.",
               [](py::object self) { return sample_field(self, "fair"); });
    c.property("buffer", "The rows waiting in the chunk layer's buffer.",
               [](py::object self) { return self.attr("plimset").attr("get_buffer")(); });
    // The type is read from the coreset class, so the answer needs no built node or coreset
    // object.
    c.property("is_classification", "Whether the coreset class is a classification one.",
               [](py::object self) {
                   return tree::equals_text(self.attr("coreset_cls").attr("_coreset_type"),
                                            "classification");
               });
    c.method("get_buffer_size(self)", "Number of rows in the chunk layer's buffer.",
             [](py::object self) { return self.attr("plimset").attr("get_buffer_size")(); });
    c.method("is_empty(self)",
             "True when the leaf level holds no node (the buffer node does not count).",
             tree_is_empty);
}

}  // namespace
