// The walk over the tree: depth-first from the main head, then from every
// orphan head (a node the main head does not cover and no other head
// reaches), then the buffer node.  In one pass it gathers the addresses
// visited, the heads with their represented counts, the lines of the text
// print-out and the elements of the plot graph, whichever the caller asks
// for.
//
// Levels count from the head (level 0 the head level, the leaf level last);
// the buffer node stands on the leaf level with the index -1.
#include "tree_reading.hpp"

#include <cstddef>
#include <limits>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::item;
using tessaryn::tree::length;

namespace {

// One walk over a sub-tree.  The members it calls are looked up once on the
// tree, so overrides are honoured; when `_traverse_tree` itself is the
// tree's own, children are walked on the inner road with shared results
// (one set and one dictionary for the whole walk instead of one per node,
// which keeps the walk linear in the number of nodes).
struct Walk {
    py::object self;
    py::object levels;  // head level first
    py::object print_lines;
    py::object graph;
    py::object leaf_factor;
    bool inner = false;        // children on the inner road
    bool own_id_text = false;  // _node_id_str is the tree's own
    bool own_print_line = false;
    py::object node_id_str, generate_print_line, get_children;

    Walk(py::object s, py::object lines, py::object g)
        : self(std::move(s)), print_lines(std::move(lines)), graph(std::move(g)) {
        levels = tree::head_first_levels(self);
        inner = own_member(self, "CoresetTree", "_traverse_tree");
        own_id_text = own_member(self, "CoresetTree", "_node_id_str");
        own_print_line =
            !print_lines.is_none() && own_member(self, "CoresetTree", "_generate_print_line");
        node_id_str = self.attr("_node_id_str");
        if (!print_lines.is_none()) generate_print_line = self.attr("_generate_print_line");
        get_children = self.attr("get_children");
    }

    void visit(const py::object &level, const py::object &node_idx,
               const py::object &is_orphan_head, const py::object &father_graph_node_str,
               bool get_empty, const py::set &visited, const py::dict &heads) {
        RecursionGuard guard(" in _traverse_tree");
        if (length(levels) == 0) return;
        py::object level_nodes = item(levels, level);
        if (length(level_nodes) == 0) return;
        py::object node = item(level_nodes, node_idx);

        const bool top =
            rich_compare(level, py::int_(0), Py_EQ) && rich_compare(node_idx, py::int_(0), Py_EQ);
        py::object is_head = top ? py::object(py::bool_(true)) : is_orphan_head;
        py::object id_str = own_id_text ? tree::node_id_text(is_head, level, node_idx)
                                        : node_id_str(is_head, level, node_idx);
        if (!print_lines.is_none()) {
            py::object line = own_print_line
                                  ? tree::print_line_text(self, is_head, level, node, id_str)
                                  : generate_print_line(is_head, level, node, id_str);
            if (PyList_Append(print_lines.ptr(), line.ptr()) < 0) throw py::error_already_set();
        }
        py::tuple address = py::make_tuple(level, node_idx);
        if (PySet_Add(visited.ptr(), address.ptr()) < 0) throw py::error_already_set();
        if (truthy(is_head) && (!truthy(node.attr("is_empty")()) || get_empty))
            heads[address] = node.attr("n_represents");

        py::object graph_n_rep_str = py::none(), graph_node_str = py::none();
        if (!graph.is_none()) {
            py::list strs = unpack(self.attr("_graph_strs")(node, id_str), 2);
            graph_n_rep_str = strs[0];
            graph_node_str = strs[1];
            self.attr("_add_plot_standard_node")(py::arg("graph") = graph,
                                                 py::arg("node") = graph_node_str,
                                                 py::arg("is_head") = is_head);
            if (truthy(is_orphan_head))
                self.attr("_add_plot_hidden_nodes")(
                    py::arg("graph") = graph, py::arg("node_to") = graph_node_str,
                    py::arg("node_id") = id_str, py::arg("level") = level);
            if (!father_graph_node_str.is_none())
                self.attr("_add_plot_standard_edge")(py::arg("graph") = graph,
                                                     py::arg("node_from") = father_graph_node_str,
                                                     py::arg("node_to") = graph_node_str);
        }

        py::object children = get_children(level, node_idx, py::arg("root_zero") = true);
        const std::size_t n_children = length(children);
        if (n_children == 0 && !graph.is_none()) {
            py::object leaf_str =
                owned(PyUnicode_Concat(id_str.ptr(), py::str(".leaf\n#samples=").ptr()));
            leaf_str = owned(PyUnicode_Concat(leaf_str.ptr(), graph_n_rep_str.ptr()));
            self.attr("_add_plot_leaf")(py::arg("graph") = graph,
                                        py::arg("node_from") = graph_node_str,
                                        py::arg("leaf_to") = leaf_str);
        }
        if (n_children == 0) return;
        py::object child_level = owned(PyNumber_Add(level.ptr(), py::int_(1).ptr()));
        py::object first = owned(PyNumber_Multiply(node_idx.ptr(), leaf_factor.ptr()));
        for (std::size_t k = 0; k < n_children; ++k) {
            py::object child_idx = owned(PyNumber_Add(first.ptr(), py::int_(k).ptr()));
            if (inner) {
                // as a child walk: no head mark, empty heads left out
                visit(child_level, child_idx, py::bool_(false), graph_node_str, false, visited,
                      heads);
                continue;
            }
            py::list r =
                unpack(self.attr("_traverse_tree")(
                           py::arg("print_lines") = print_lines, py::arg("level") = child_level,
                           py::arg("node_idx") = child_idx, py::arg("graph") = graph,
                           py::arg("father_graph_node_str") = graph_node_str),
                       2);
            if (_PySet_Update(visited.ptr(), r[0].ptr()) < 0) throw py::error_already_set();
            if (PyDict_Update(heads.ptr(), r[1].ptr()) < 0) throw py::error_already_set();
        }
    }
};

py::object traverse_tree(py::object self, py::object level, py::object node_idx,
                         py::object is_orphan_head, py::object print_lines, py::object graph,
                         py::object father_graph_node_str, py::object get_empty) {
    Walk walk(self, print_lines, graph);
    py::set visited;
    py::dict heads;
    if (length(walk.levels) > 0) {
        walk.leaf_factor = self.attr("leaf_factor");
        walk.visit(level, node_idx, is_orphan_head, father_graph_node_str, truthy(get_empty),
                   visited, heads);
    }
    return py::make_tuple(visited, heads);
}

// leaf_factor ** level, saturated at the ends of the index range.
Py_ssize_t first_uncovered(Py_ssize_t leaf_factor, Py_ssize_t level) {
    using U = unsigned long long;
    const U most = static_cast<U>(std::numeric_limits<Py_ssize_t>::max());
    const U mag =
        leaf_factor < 0 ? U(0) - static_cast<U>(leaf_factor) : static_cast<U>(leaf_factor);
    const bool negative = leaf_factor < 0 && level % 2 == 1;
    U v = 1;
    if (mag == 0) {
        v = level == 0 ? 1 : 0;
    } else if (mag > 1) {
        for (Py_ssize_t k = 0; k < level; ++k) {
            if (v > most / mag)
                return negative ? std::numeric_limits<Py_ssize_t>::min()
                                : std::numeric_limits<Py_ssize_t>::max();
            v *= mag;
        }
    }
    return negative ? -static_cast<Py_ssize_t>(v) : static_cast<Py_ssize_t>(v);
}

void traverse_orphans(py::object self, py::dict heads, py::object print_lines, py::object graph,
                      py::object get_empty) {
    py::object levels = tree::head_first_levels(self);
    const Py_ssize_t n = static_cast<Py_ssize_t>(length(levels));
    if (n == 0) return;
    // A leaf factor too large for an index is clamped: its powers lie beyond every level anyway.
    const Py_ssize_t leaf_factor = PyNumber_AsSsize_t(self.attr("leaf_factor").ptr(), nullptr);
    if (leaf_factor == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object walk = self.attr("_traverse_tree");
    py::set visited;  // this call's own: the main walk's addresses are not in it
    for (Py_ssize_t level = 0; level < n; ++level) {
        const Py_ssize_t size = static_cast<Py_ssize_t>(length(item(levels, py::int_(level))));
        for (Py_ssize_t i = first_uncovered(leaf_factor, level); i < size; ++i) {
            py::tuple address = py::make_tuple(level, i);
            const int seen = PySet_Contains(visited.ptr(), address.ptr());
            if (seen < 0) throw py::error_already_set();
            if (seen) continue;
            py::list r = unpack(walk(py::arg("print_lines") = print_lines, py::arg("level") = level,
                                     py::arg("node_idx") = i, py::arg("is_orphan_head") = true,
                                     py::arg("graph") = graph, py::arg("get_empty") = get_empty),
                                2);
            if (_PySet_Update(visited.ptr(), r[0].ptr()) < 0) throw py::error_already_set();
            if (PyDict_Update(heads.ptr(), r[1].ptr()) < 0) throw py::error_already_set();
        }
    }
}

void traverse_buffer(py::object self, py::dict heads, py::object print_lines, py::object graph) {
    py::object levels = tree::head_first_levels(self);
    py::object buffer = self.attr("buffer_node");
    if (buffer.is_none() || truthy(buffer.attr("is_empty")())) return;
    py::int_ level(static_cast<Py_ssize_t>(length(levels)) - 1);
    py::object id_str = self.attr("_node_id_str")(true, level, -1);
    heads[py::make_tuple(level, -1)] = buffer.attr("n_represents");
    if (!print_lines.is_none()) {
        py::list lines = py::reinterpret_borrow<py::list>(print_lines);
        lines.append(self.attr("_generate_print_line")(true, level, buffer, id_str));
        // No chunk layer (a tree restored from tree data, not built since)
        // holds no buffered rows.
        py::object layer = self.attr("plimset");
        py::object idxs_buffer = py::str("only buffer node available");
        if (!layer.is_none() && truthy(layer.attr("has_buffer")()))
            idxs_buffer = item(layer.attr("get_buffer")(), py::int_(0));
        lines.append(py::str("idxs_buffer=") + py::repr(idxs_buffer));
    }
    if (!graph.is_none()) {
        py::list strs = unpack(self.attr("_graph_strs")(buffer, id_str), 2);
        self.attr("_add_plot_buffer_node")(py::arg("graph") = graph,
                                           py::arg("node_buffer") = strs[1]);
        self.attr("_add_plot_hidden_nodes")(py::arg("graph") = graph, py::arg("node_to") = strs[1],
                                            py::arg("node_id") = id_str, py::arg("level") = level);
    }
}

py::object get_tree_heads(py::object self, py::object with_buffer, py::object get_empty) {
    py::list r = unpack(self.attr("_traverse_tree")(py::arg("get_empty") = get_empty), 2);
    py::object heads = r[1];
    self.attr("_traverse_orphans")(py::arg("heads") = heads, py::arg("get_empty") = get_empty);
    if (truthy(with_buffer)) self.attr("_traverse_buffer")(py::arg("heads") = heads);
    return heads;
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method(
        "_get_tree_heads(self, with_buffer=True, get_empty=False)",
        "The heads dictionary: (level, index) counted from the head -> represented count, for\n"
        "the main head, the orphan heads and the buffer node, in that order; heads without\n"
        "samples only with `get_empty` (the buffer node never).",
        get_tree_heads);
    c.method(
        "_traverse_tree(self, level: int = 0, node_idx: int = 0, is_orphan_head=False, "
        "print_lines: list | None = None, graph=None, father_graph_node_str: str | None = None, "
        "get_empty=False)",
        "Walk the sub-tree below (level, node_idx), depth-first, appending print lines and\n"
        "graph elements when given; returns (visited addresses, heads found).",
        traverse_tree);
    c.method(
        "_traverse_orphans(self, heads: dict, print_lines: list | None = None, graph=None, "
        "get_empty=False)",
        "Walk every orphan sub-tree, from the top level down, adding its head to `heads`.",
        traverse_orphans);
    c.method(
        "_traverse_buffer(self, heads: dict, print_lines: list | None = None, graph=None)",
        "Add the buffer node, when it holds samples, to `heads`, the print lines and the graph.",
        traverse_buffer);
}

}  // namespace
