// Node addressing and represented counts.
//
// Levels are kept in stored order (level 0 the leaves, the last level the
// heads); with `root_zero` they are counted from the head instead.  A
// negative node index stands for the buffer node.  A represented count is a
// number, or for classification a dictionary from class to count.
#include "tree_internal.hpp"

namespace py = pybind11;
using namespace tessaryn;

namespace {

// Gives `level` and `index` to Python's own indexing, so a position out of range surfaces as the
// exception the container raises.
py::object get_node(py::object self, py::object level, py::object index, py::object root_zero) {
    // Tested before the levels are read, so for a negative index neither `level` nor `root_zero`
    // has an effect.
    if (rich_compare(index, py::int_(0), Py_LT)) return self.attr("buffer_node");
    py::object levels = self.attr("tree");
    if (truthy(root_zero)) {
        // The null bounds stand for None, making the slice [::-1]: with three stored levels, level
        // 0 then reads stored level 2, the heads.
        PyObject *slice = PySlice_New(nullptr, nullptr, py::int_(-1).ptr());
        if (!slice) throw py::error_already_set();
        levels = levels[py::reinterpret_steal<py::object>(slice)];
    }
    return levels[level][index];
}

py::object get_max_level(py::object self) {
    if (truthy(self.attr("is_empty")())) return py::int_(0);
    const std::size_t n = tree::length(self.attr("tree"));
    // The count is unsigned, so without the guard a tree holding no levels would wrap to a huge
    // number; three levels give 2.
    return py::int_(n > 0 ? n - 1 : 0);
}

// Hands back the comparison's own result without reducing it to a bool, so the operands' types
// decide what the caller receives.
py::object is_buffer_node(py::object node_id) {
    PyObject *r = PyObject_RichCompare(node_id.ptr(), mattr("BUFFER_NODE_ID").ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The start value has to match the form of the counts added to it: `add_n_represents` raises a
// TypeError for 0 plus a dictionary.
py::object init_n_represents(py::object self) {
    if (truthy(self.attr("is_classification"))) return py::dict();
    return py::int_(0);
}

// Builds a new dictionary and leaves both inputs unchanged: {a: 2, b: 1} and {b: 3, c: 4} give {a:
// 2, b: 4, c: 4}.
py::object add_n_represents(py::object a, py::object b) {
    // The form is the first count's; a number with a dictionary fails as
    // Python's own + does.
    if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr())) return number_op(PyNumber_Add, a, b);
    py::dict d1 = py::reinterpret_borrow<py::dict>(a), d2 = py::reinterpret_borrow<py::dict>(b);
    py::dict out;
    py::int_ zero(0);
    for (auto item : d1) {
        PyObject *other = PyDict_GetItemWithError(d2.ptr(), item.first.ptr());
        // A null result means either a missing class or a failed hash or comparison; only the
        // pending error tells them apart, and a missing class counts as zero.
        if (!other && PyErr_Occurred()) throw py::error_already_set();
        out[item.first] = number_op(PyNumber_Add, item.second, other ? other : zero.ptr());
    }
    for (auto item : d2) {
        int has = PyDict_Contains(d1.ptr(), item.first.ptr());
        if (has < 0) throw py::error_already_set();
        // Classes found in both were summed by the first loop; writing them again here would
        // replace the sum with the second count alone.
        if (!has) out[item.first] = number_op(PyNumber_Add, zero, item.second);
    }
    return out;
}

// True division turns integer counts into floats, 3 by 2 giving 1.5, and a Python zero denominator
// raises. An empty dictionary comes back empty, with nothing divided.
py::object divide_n_represents(py::object n_rep, py::object denominator) {
    if (!PyDict_Check(n_rep.ptr())) return number_op(PyNumber_TrueDivide, n_rep, denominator);
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(n_rep))
        out[item.first] = number_op(PyNumber_TrueDivide, item.second, denominator);
    return out;
}

// Adds up lengths without comparing the indexes, so a row listed by two nodes counts twice. Nodes
// of 100 and 100 rows with a buffer of 40 give 240.
py::object tree_sum_build_indexes(py::object self, py::object level) {
    py::list found = unpack(self.attr("get_all_nodes_at_some_generalised_level")(level), 4);
    std::size_t total = 0;
    for (py::handle node : found[0]) total += tree::length(node.attr("build_indexes"));
    py::object buffer = found[3];
    if (!buffer.is_none()) total += tree::length(buffer.attr("build_indexes"));
    return py::int_(total);
}

// These names also stand in the `addressing_members` table of tree.cpp, so a rename has to be made
// in both places.
TESSARYN_MEMBERS(CoresetTree) {
    c.method("get_max_level(self)", "The deepest level, counted from the head level (0).",
             get_max_level);
    c.method("_get_node(self, level: int, index: int, root_zero)",
             "The node at `index` of `level` (counted from the head level when `root_zero`);\n"
             "the buffer node (or None) for a negative index.",
             get_node);
    c.static_method("_is_buffer_node(node_id)", "Whether `node_id` is the buffer node's id.",
                    is_buffer_node);
    c.method("_init_n_represents(self)", "A new empty represented count of this tree's form.",
             init_n_represents);
    c.static_method("_add_n_represents(n_rep1, n_rep2)",
                    "The sum of two represented counts (per class for dictionaries).",
                    add_n_represents);
    c.static_method("_divide_n_represents(n_rep, denominator)",
                    "A represented count divided by `denominator` (per class for a dictionary).",
                    divide_n_represents);
    c.method("get_tree_sum_build_indexes(self, level=0)",
             "The number of rows that the nodes of a level, the orphan heads below it\n"
             "and the buffer node were built from.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "level : int, default 0\n"
             "    The level, counted from the head.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "int\n"
             "    The number of rows.",
             tree_sum_build_indexes);
}

}  // namespace
