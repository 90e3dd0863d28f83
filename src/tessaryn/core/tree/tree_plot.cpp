// The tree plot: the walk fills a networkx DiGraph with the tree's nodes,
// edges and drawing attributes (tree_graph.cpp), Graphviz's "dot" lays it
// out from the top down, matplotlib draws it on a figure sized from the
// tree's shape and saves it as a PNG file.
//
// The file goes into the directory the caller names, or the current
// directory when none is named.  A caller's name is a file name only; the
// default name carries the time in milliseconds and the tree description,
// and a name already taken on disk moves on to the next millisecond, so a
// default-named plot never overwrites another.
#include "tree_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace py = pybind11;
using namespace tessaryn;

namespace {

bool has_part(const py::handle &text, const char *part) {
    const int r = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Raise an OSError subclass the way the interpreter does for a file:
// "[Errno N] message: 'filename'".
[[noreturn]] void raise_os(PyObject *kind, int code, const char *message,
                           const py::handle &filename) {
    py::object err = py::reinterpret_borrow<py::object>(kind)(code, message, filename);
    PyErr_SetObject(kind, err.ptr());
    throw py::error_already_set();
}

// Figure sizes in inches.  The cap keeps a side below 65536 pixels at 300
// dots per inch.
constexpr double kDpi = 300.0;
constexpr double kHeightPerLevel = 2.4;
constexpr double kWidthPerLeaf = 2.0;
constexpr double kMinHeight = 8.0;
constexpr double kMinWidth = 16.0;
constexpr double kFontSize = 9.0;

double max_size_inches() { return static_cast<double>(static_cast<long>(65536.0 / kDpi)) - 1.0; }

// Where the plot goes: the directory (None for the current one) and the
// file name the caller chose (None: the default name, made when saving).
struct Target {
    py::object directory = py::none();
    py::object file_name = py::none();
};

// The directory must exist and be a directory; the name must be a bare
// file name.  Checked before any drawing, so a bad request costs nothing.
Target resolve_target(const py::object &path, const py::object &name) {
    Target t;
    py::object Path = mattr("pathlib").attr("Path");
    if (!path.is_none()) {
        py::object dir = Path(path);
        if (!truthy(dir.attr("is_dir")())) {
            py::str shown(dir);
            if (truthy(dir.attr("exists")()))
                raise_os(PyExc_NotADirectoryError, ENOTDIR, "Not a directory", shown);
            raise_os(PyExc_FileNotFoundError, ENOENT, "No such file or directory", shown);
        }
        t.directory = dir;
    }
    if (!name.is_none() && truthy(name)) {
        if (has_part(name, "/") || has_part(name, "\\"))
            raise_fmt(PyExc_ValueError, "name must be a file name without path separators, got %R",
                      name.ptr());
        py::object f_name = name;
        if (!truthy(name.attr("endswith")(".png"))) f_name = concat(name, py::str(".png"));
        // Whatever the platform makes of the name (a drive, say), it must
        // stay a file inside the directory.
        py::object base = t.directory.is_none() ? Path(".") : t.directory;
        py::object joined = owned(PyNumber_TrueDivide(base.ptr(), f_name.ptr()));
        if (!rich_compare(joined.attr("name"), f_name, Py_EQ) ||
            !rich_compare(joined.attr("parent"), base, Py_EQ))
            raise_fmt(PyExc_ValueError,
                      "name must be a file name inside the plot directory, got %R", name.ptr());
        t.file_name = f_name;
    }
    return t;
}

py::object full_path(const Target &t, const py::object &f_name) {
    if (t.directory.is_none()) return mattr("pathlib").attr("Path")(f_name);
    return owned(PyNumber_TrueDivide(t.directory.ptr(), f_name.ptr()));
}

// The default file: "tree_plot_<ms>_<description>.png", created empty here
// so that no other plot takes the name before the figure is saved into it.
// A name already on disk moves on to the next millisecond.
py::object reserve_default(const Target &t, const py::object &desc) {
    py::object os = mattr("os");
    py::object ms =
        builtin("round")(owned(PyNumber_Multiply(mattr("time")().ptr(), py::int_(1000).ptr())));
    const py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    for (;;) {
        py::object f_name = concat(py::str("tree_plot_"), py::str(ms));
        f_name = concat(f_name, py::str("_"));
        f_name = concat(f_name, desc);
        f_name = concat(f_name, py::str(".png"));
        py::object full = full_path(t, f_name);
        try {
            os.attr("close")(os.attr("open")(full, flags, 0666));
            return full;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
        ms = owned(PyNumber_Add(ms.ptr(), py::int_(1).ptr()));
    }
}

void remove_quietly(const py::object &full) {
    try {
        mattr("os").attr("remove")(full);
    } catch (py::error_already_set &) {
    }
}

void close_quietly(const py::object &fig) {
    try {
        mattr("plt").attr("close")(fig);
    } catch (py::error_already_set &) {
    }
}

// One attribute of every graph element, in the graph's order.
py::list element_attrs(const py::object &view, const char *key) {
    py::list out;
    py::str k(key);
    py::int_ last(-1);
    for (py::handle entry : view(py::arg("data") = true)) {
        py::object data = owned(PyObject_GetItem(entry.ptr(), last.ptr()));
        out.append(owned(PyObject_GetItem(data.ptr(), k.ptr())));
    }
    return out;
}

// Node positions from "dot" for the plot graph.  dot is handed the graph's
// shape alone: node i of the graph's order as the number i, a box of the
// side the node is drawn with (in inches), the edges between them, and no
// edge routing (the plot draws its own straight edges).  The label texts
// stay out: dot would size its boxes by them at its own font, and its
// output, which is parsed back, would carry every text again for each node
// and each edge end, with every edge's route.
py::object layout_positions(const py::object &graph, const py::list &names,
                            const py::list &node_sizes) {
    py::object shape = mattr("nx").attr("DiGraph")();
    py::dict node_defaults;
    node_defaults["shape"] = "box";
    node_defaults["fixedsize"] = "true";
    node_defaults["label"] = "";
    py::dict graph_defaults;
    graph_defaults["splines"] = "none";
    shape.attr("graph")["node"] = node_defaults;
    shape.attr("graph")["graph"] = graph_defaults;
    py::dict number;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A square marker's size is its side squared, in points.
        const double side = std::sqrt(py::cast<double>(node_sizes[i])) / 72.0;
        char inches[32];
        std::snprintf(inches, sizeof inches, "%.4f", side);
        shape.attr("add_node")(py::int_(i), py::arg("width") = inches, py::arg("height") = inches);
        number[names[i]] = py::int_(i);
    }
    for (py::handle edge : graph.attr("edges")) {
        py::tuple ends = py::reinterpret_borrow<py::tuple>(edge);
        shape.attr("add_edge")(number[ends[0]], number[ends[1]]);
    }
    py::object at = mattr("graphviz_layout")(shape, py::arg("prog") = "dot");
    py::dict pos;
    for (std::size_t i = 0; i < names.size(); ++i) pos[names[i]] = at[py::int_(i)];
    return pos;
}

py::object plot(py::object self, py::object path, py::object name) {
    const Target target = resolve_target(path, name);
    py::object nx = mattr("nx");
    py::object plt = mattr("plt");

    py::object graph = nx.attr("DiGraph")();
    py::list walked = unpack(self.attr("_traverse_tree")(py::arg("graph") = graph), 2);
    py::object heads = walked[1];
    self.attr("_traverse_orphans")(py::arg("graph") = graph, py::arg("heads") = heads);
    self.attr("_traverse_buffer")(py::arg("graph") = graph, py::arg("heads") = heads);

    py::object edges = graph.attr("edges");
    py::object nodes = graph.attr("nodes");
    py::list edge_colors = element_attrs(edges, "color");
    py::list edge_widths = element_attrs(edges, "width");
    py::list node_colors = element_attrs(nodes, "node_color");
    py::list node_sizes = element_attrs(nodes, "node_size");
    // Every label sits inside its box: a box is widened to its text (the
    // widest line and the lines' height at the font size, in points; a
    // square marker's size is its side squared).  Hidden nodes only place
    // their chain in its row: they carry no label.
    py::dict labels;
    py::list names = py::list(nodes);
    {
        for (std::size_t i = 0; i < names.size(); ++i) {
            py::object label = names[i];
            if (rich_compare(node_colors[i], py::str("gainsboro"), Py_EQ)) continue;
            labels[label] = label;
            py::list lines = py::str(label).attr("split")("\n");
            std::size_t widest = 0;
            for (py::handle line : lines) widest = std::max(widest, py::len(line));
            const double side = std::max(static_cast<double>(widest) * kFontSize * 0.62,
                                         static_cast<double>(lines.size()) * kFontSize * 1.3) +
                                kFontSize;
            const double wanted = side * side;
            if (py::cast<double>(node_sizes[i]) < wanted) node_sizes[i] = py::float_(wanted);
        }
    }

    py::object levels = self.attr("tree");
    const double cap = max_size_inches();
    const double n_levels = static_cast<double>(tree::length(levels)) + 1.0;
    py::object leaves = levels[py::int_(0)];
    const double n_leaves = static_cast<double>(tree::length(leaves)) + 1.0;
    const double height = std::min(std::max(kHeightPerLevel * n_levels, kMinHeight), cap);
    const double width = std::min(std::max(kWidthPerLeaf * n_leaves, kMinWidth), cap);

    py::object pos = layout_positions(graph, names, node_sizes);

    py::object fig = plt.attr("figure")(py::arg("figsize") = py::make_tuple(width, height));
    py::object full;
    try {
        py::object desc = self.attr("_tree_desc_header")();
        plt.attr("title")(desc);
        nx.attr("draw")(graph, py::arg("pos") = pos, py::arg("font_size") = kFontSize,
                        py::arg("font_color") = "midnightblue", py::arg("node_color") = node_colors,
                        py::arg("edge_color") = edge_colors, py::arg("width") = edge_widths,
                        py::arg("node_size") = node_sizes, py::arg("node_shape") = "s",
                        py::arg("with_labels") = true, py::arg("labels") = labels,
                        py::arg("style") = "solid", py::arg("arrows") = true);
        const bool reserved = target.file_name.is_none();
        full = reserved ? reserve_default(target, desc) : full_path(target, target.file_name);
        try {
            plt.attr("savefig")(full, py::arg("bbox_inches") = "tight");
        } catch (...) {
            if (reserved) remove_quietly(full);
            throw;
        }
    } catch (...) {
        close_quietly(fig);
        throw;
    }
    plt.attr("close")(fig);
    return full;
}

py::object safe_plot(py::object self, py::object path, py::object name) {
    try {
        return self.attr("plot")(path, name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError) && !e.matches(PyExc_NotADirectoryError)) throw;
        py::object msg = concat(py::str("Plotting failed: "), py::str(e.value()));
        if (has_part(msg, "'dot'") || has_part(msg, "\"dot\""))
            msg =
                concat(msg, py::str(" [HINT: Graphviz 'dot' executable not found in the OS path]"));
        builtin("print")(msg, py::arg("file") = mattr("sys").attr("stderr"));
        return py::none();
    }
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("plot(self, path=None, name: str = None)",
             "Draw the tree and save it as a PNG file; returns the file's path.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "path : str, default None\n"
             "    An existing directory; None: the current one.\n"
             "name : str, default None\n"
             "    A file name without directories, \".png\" added when missing; None:\n"
             "    \"tree_plot_\", the time in milliseconds, \"_\" and the tree description.\n"
             "\n"
             "Needs Graphviz's `dot` program (`safe_plot` reports its absence instead).\n"
             "\n"
             "Examples\n"
             "--------\n"
             ">>> os.path.basename(tree.plot(tempfile.mkdtemp(), name=\"tree\"))\n"
             "'tree.png'",
             plot);
    c.method("safe_plot(self, path=None, name: str = None)",
             "`plot`, but a missing file or directory (Graphviz's `dot` program among\n"
             "them) is reported on the error stream and gives None.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "path : str, default None\n"
             "    An existing directory; None: the current one.\n"
             "name : str, default None\n"
             "    A file name without directories, \".png\" added when missing; None: a\n"
             "    name made of the time and the tree description.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "pathlib.Path or None\n"
             "    The image file, or None when it could not be drawn.",
             safe_plot);
}

}  // namespace
