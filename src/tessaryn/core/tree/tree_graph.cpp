// The elements of the tree's plot graph.
//
// The plot draws a networkx DiGraph whose nodes are their own label texts.
// The walk hands every node it visits to `_graph_strs` for its labels and to
// the static adders below, which put in the nodes and edges together with
// the drawing attributes the plot reads back: "node_color" and "node_size"
// on nodes, "color" and "width" on edges.  Edges point downwards (father to
// child, node to its leaf marker, hidden node to the next one), which the
// top-down layout turns into rows.
#include "tree_internal.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// a + b for texts, with the interpreter's error when either is not one.
// Line width of an edge.  Releases of networkx older than 2.8.6 (compared
// as version texts, as they were written) took the width as text.
py::object edge_width(const char *value) {
    py::object version = mattr("nx").attr("__version__");
    if (rich_compare(version, py::str("2.8.6"), Py_LT)) return py::str(value);
    return py::float_(std::stod(value));
}

void add_node(const py::handle &graph, const py::handle &label, const char *color, int size) {
    graph.attr("add_node")(label, py::arg("node_color") = color, py::arg("node_size") = size);
}

void add_edge(const py::handle &graph, const py::handle &from, const py::handle &to,
              const char *color, const char *width) {
    graph.attr("add_edge")(from, to, py::arg("color") = color,
                           py::arg("width") = edge_width(width));
}

// Label and id texts of a node, for the walk: (multi-line represented
// count, node label).  The label is the id text, the model mark when the
// tree trains node models, the coreset size and the represented count, one
// per line.
py::object graph_strs(py::object self, py::object node, py::object node_id_str) {
    py::object n_rep_str = self.attr("_to_n_represents_str")(node.attr("n_represents"), true);
    py::object label = node_id_str;
    if (truthy(self.attr("model_train_function")))
        label = concat(label, py::str(node.attr("model").is_none() ? " [N/A]" : " [M]"));
    py::object rows = node.attr("indexes").attr("shape")[py::int_(0)];
    label = concat(label, py::str("\nc_size="));
    label = concat(label, text(rows));
    label = concat(label, py::str("\nn_rep="));
    label = concat(label, n_rep_str);
    return py::make_tuple(n_rep_str, label);
}

void add_plot_standard_node(py::object graph, py::object node, py::object is_head) {
    add_node(graph, node, truthy(is_head) ? "lightslategrey" : "lightsteelblue", 5000);
}

void add_plot_standard_edge(py::object graph, py::object node_from, py::object node_to) {
    add_edge(graph, node_from, node_to, "black", "1.5");
}

void add_plot_leaf(py::object graph, py::object node_from, py::object leaf_to) {
    add_node(graph, leaf_to, "pink", 2500);
    add_edge(graph, node_from, leaf_to, "red", "0.5");
}

void add_plot_buffer_node(py::object graph, py::object node_buffer) {
    add_node(graph, node_buffer, "mediumturquoise", 5000);
}

// "k.hidden.\n" + id text of the node the chain leads to.
py::object hidden_label(Py_ssize_t k, const py::handle &node_id) {
    return concat(py::str(std::to_string(k) + ".hidden.\n"), node_id);
}

// A chain of `level` hidden nodes ending in `node_to`, so that a node with
// no father edge (an orphan head, the buffer node) is laid out in the row
// of its level: the chain starts in the head row and every edge goes one
// row down.
void add_plot_hidden_nodes(py::object graph, py::object node_to, py::object node_id,
                           py::object level) {
    // No chain at the head row or above it, however far above.
    if (rich_compare(level, py::int_(1), Py_LT)) return;
    const Py_ssize_t n = PyLong_AsSsize_t(level.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::object from = hidden_label(k, node_id);
        add_node(graph, from, "gainsboro", 500);
        py::object to = node_to;
        if (k != n - 1) {
            to = hidden_label(k + 1, node_id);
            add_node(graph, to, "gainsboro", 500);
        }
        add_edge(graph, from, to, "gainsboro", "0.5");
    }
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("_graph_strs(self, node, node_id_str: str)",
             "The plot texts of a node: (its represented count on several lines, its graph label).",
             graph_strs);
    c.static_method("_add_plot_standard_node(graph, node: str, is_head=False)",
                    "Add a tree node to the plot graph; heads are drawn darker.",
                    add_plot_standard_node);
    c.static_method("_add_plot_standard_edge(graph, node_from: str, node_to: str)",
                    "Add the edge from a father to its child to the plot graph.",
                    add_plot_standard_edge);
    c.static_method("_add_plot_leaf(graph, node_from: str, leaf_to: str)",
                    "Add the leaf marker below a node without children, and the edge to it.",
                    add_plot_leaf);
    c.static_method("_add_plot_buffer_node(graph, node_buffer: str)",
                    "Add the buffer node to the plot graph (its row comes from a hidden chain).",
                    add_plot_buffer_node);
    c.static_method(
        "_add_plot_hidden_nodes(graph, node_to: str, node_id: str, level: int)",
        "Add `level` hidden nodes in a chain above `node_to`, so it is drawn in the row of\n"
        "its level.",
        add_plot_hidden_nodes);
}

}  // namespace
