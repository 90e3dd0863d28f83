// Text forms of the tree: node ids, represented counts, the line of one
// node, the one-line description of the tree, and the whole print-out.
//
// Every text is put together from the values' own str() forms, so numbers
// read as Python shows them (NumPy scalars included).
#include "tree_reading.hpp"

#include <cstdint>
#include <string>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::item;
using tessaryn::tree::length;

namespace {

// The pieces joined into one text.
py::str join(const py::list &pieces) {
    // Each piece must already be a str; str.join raises a TypeError for anything else, which is
    // why callers wrap values in text() first.
    return py::reinterpret_borrow<py::str>(owned(PyUnicode_Join(py::str("").ptr(), pieces.ptr())));
}

// s * count, with the interpreter's errors for a count too large.
py::object repeat(const char *s, const py::handle &count) {
    // A count of zero or less gives the empty string, so a node on level 0 gets no indent.
    return owned(PyNumber_Multiply(py::str(s).ptr(), count.ptr()));
}

py::object node_idx_str(py::object node_idx) {
    // Zero is an ordinary index. The comparison is Python's, so NumPy integers work as well.
    if (rich_compare(node_idx, py::int_(0), Py_GE)) return text(node_idx);
    return py::str("buffer");
}

py::object node_id_str(py::object is_head, py::object level, py::object node_idx) {
    return tree::node_id_text(is_head, level, node_idx);
}

// For classification, n_represents maps each class to its count. {1: 30, 0: 70} becomes
// "100=(0=70,1=30)" on one line; with multiline, a line break follows "100=" and another follows
// "0=70,". An empty mapping gives "0=()".
py::object to_n_represents_str(py::object self, py::object n_represents, py::object multiline) {
    if (!truthy(self.attr("is_classification"))) return text(n_represents);
    const bool ml = truthy(multiline);
    // Summed with Python's own addition, so large counts do not overflow and NumPy scalars keep
    // their kind.
    py::object total = py::int_(0);
    for (py::handle v : n_represents.attr("values")())
        total = owned(PyNumber_Add(total.ptr(), v.ptr()));
    py::list pieces;
    pieces.append(text(total));
    pieces.append(py::str(ml ? "=\n(" : "=("));
    // Listing a mapping yields its keys, and sorting this new list leaves the caller's dictionary
    // in its order. Keys that cannot be compared, such as a mix of int and str, end in Python's
    // TypeError.
    py::list keys = py::reinterpret_borrow<py::list>(owned(PySequence_List(n_represents.ptr())));
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    const std::size_t n = keys.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) pieces.append(py::str(ml ? "\n" : ","));
        py::handle k = keys[i];
        pieces.append(text(k));
        pieces.append(py::str("="));
        pieces.append(text(item(n_represents, k)));
        // In the multiline form the comma closes the entry and the line break opens the next one;
        // the one-line form has its comma in the separator above. The last entry gets neither.
        if (ml && i + 1 < n) pieces.append(py::str(","));
    }
    pieces.append(py::str(")"));
    return join(pieces);
}

// Builds a new dictionary, leaving `due` unchanged. Converted counts are strings by then, so the
// final text shows them in quotes: for classification, {"a": {0: 70, 1: 30}} reads {'a':
// '100=(0=70,1=30)'}.
py::object verbose_due(py::object self, py::dict due) {
    py::dict pretty;
    py::object to_text = self.attr("_to_n_represents_str");
    for (auto kv : due) {
        if (PyDict_Check(kv.second.ptr()))
            pretty[kv.first] = to_text(kv.second, false);
        else
            pretty[kv.first] = kv.second;
    }
    return text(pretty);
}

py::object tree_desc_header(py::object self) {
    py::object sp = py::getattr(self, "sample_params", py::none());
    py::object size;
    // Per-class sizes take precedence over coreset_size and are shown as their sum: {0: 100, 1:
    // 50} prints coreset_size=150.
    if (py::isinstance(sp, mattr("CoresetSampleParamsClassification")) &&
        !sp.attr("class_size").is_none()) {
        size = py::int_(0);
        for (py::handle v : sp.attr("class_size").attr("values")())
            size = owned(PyNumber_Add(size.ptr(), v.ptr()));
    } else if (sp.is_none()) {
        // Without sampling settings the size is not known; the rest is.
        size = py::none();
    } else {
        // May be None while no size has been set, and is then printed as "None".
        size = self.attr("coreset_size");
    }
    py::list pieces;
    pieces.append(text(self.attr("optimized_for")));
    pieces.append(py::str(" tree, "));
    pieces.append(text(self.attr("coreset_cls").attr("__name__")));
    pieces.append(py::str(", coreset_size="));
    pieces.append(text(size));
    pieces.append(py::str(", chunk_size="));
    pieces.append(text(self.attr("chunk_size")));
    return join(pieces);
}

// " [min_idx=.., max_idx=..]" of an index array of 64-bit integers or
// floats that holds an element, else the empty text.
py::object index_range(const py::object &indexes) {
    py::object np = mattr("np");
    py::object dtype = indexes.attr("dtype");
    const bool wide_int = rich_compare(dtype, np.attr("int64"), Py_EQ);
    // Indexes of another dtype, strings for example, get no range and the print-out line simply
    // goes without it.
    if (!rich_compare(dtype, np.attr("float64"), Py_EQ) && !wide_int) return py::str("");
    // Must come before the loop below, which reads the first element unconditionally.
    if (rich_compare(indexes.attr("size"), py::int_(0), Py_EQ)) return py::str("");
    py::object lo, hi;
    // The exact type is asked for, so that a subclass of ndarray keeps its own min and max. Float
    // arrays also take the other branch, where NumPy answers nan if one is present.
    if (wide_int &&
        Py_IS_TYPE(indexes.ptr(), reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr()))) {
        // Plain arrays of 64-bit integers: one pass in C++.
        auto a = as_carray<std::int64_t>(indexes);
        const std::int64_t *p = a.data();
        const py::ssize_t n = a.size();
        std::int64_t mn = p[0], mx = p[0];
        for (py::ssize_t i = 1; i < n; ++i) {
            mn = p[i] < mn ? p[i] : mn;
            mx = p[i] > mx ? p[i] : mx;
        }
        lo = py::int_(mn);
        hi = py::int_(mx);
    } else {
        lo = indexes.attr("min")();
        hi = indexes.attr("max")();
    }
    py::list pieces;
    pieces.append(py::str(" [min_idx="));
    pieces.append(text(lo));
    pieces.append(py::str(", max_idx="));
    pieces.append(text(hi));
    pieces.append(py::str("]"));
    return join(pieces);
}

// The id text comes from the caller and is printed as given, not rebuilt from level and node.
py::object generate_print_line(py::object self, py::object is_head, py::object level,
                               py::object node, py::object node_id_str) {
    return tree::print_line_text(self, is_head, level, node, node_id_str);
}

// ------------------------------------------------------------ the print-out

py::object to_string(py::object self) {
    py::object desc = self.attr("_tree_desc_header")();
    py::object header = owned(PyNumber_Add(py::str("==================== ").ptr(), desc.ptr()));
    header = owned(PyNumber_Add(header.ptr(), py::str(" ====================").ptr()));
    // The header's length in characters sets the width of both banners and of the footer, so a
    // longer description widens the whole picture.
    const Py_ssize_t width = static_cast<Py_ssize_t>(length(header));
    const std::string orphans_prefix = "-------------------- Orphans: ";
    const std::string buffer_prefix = "-------------------- Buffer: ";
    // Pads a section title with dashes to the header's width: a 100-character header and a
    // 30-character prefix leave 70 dashes. The fill stops at zero, since a negative count would
    // turn into a huge string size; a title wider than the header is not cut.
    auto banner = [&](const std::string &prefix) {
        const Py_ssize_t fill = width - static_cast<Py_ssize_t>(prefix.size());
        return py::str(prefix + std::string(fill > 0 ? fill : 0, '-'));
    };

    py::list lines;
    lines.append(header);
    // The tree walk has to come first: it returns the heads that the orphan and buffer walks need.
    // All three receive the same list for their lines, so the order of the calls is the order of
    // the sections.
    py::list walked = unpack(self.attr("_traverse_tree")(py::arg("print_lines") = lines), 2);
    py::object heads = walked[1];
    lines.append(banner(orphans_prefix));
    self.attr("_traverse_orphans")(py::arg("heads") = heads, py::arg("print_lines") = lines);
    lines.append(banner(buffer_prefix));
    self.attr("_traverse_buffer")(py::arg("heads") = heads, py::arg("print_lines") = lines);
    lines.append(py::str(std::string(static_cast<std::size_t>(width), '=')));
    // No line break follows the footer; print() supplies it.
    return py::reinterpret_borrow<py::str>(owned(PyUnicode_Join(py::str("\n").ptr(), lines.ptr())));
}

void print_tree(py::object self) {
    // Python's print is used rather than C++ output so that a redirected sys.stdout, as in
    // notebooks, receives the text.
    py::module_::import("builtins").attr("print")(self.attr("to_string")());
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("print(self)", "Write the text picture of the tree to the standard output.",
             print_tree);
    c.method("to_string(self)",
             "The text picture of the tree: a header, the main tree, the orphan sub-trees and\n"
             "the buffer node, under banners, closed by a footer line.",
             to_string);
    c.method("_verbose_due(self, due: dict) -> str",
             "The text of a dictionary whose per-class counts are shown in their one-line form.",
             verbose_due);
    c.method("_tree_desc_header(self)",
             "One line describing the tree: goal, coreset class, coreset size and chunk size.",
             tree_desc_header);
    // Both _verbose_due and the node lines call this through the instance, so an override in a
    // subclass changes their text too.
    c.method("_to_n_represents_str(self, n_represents, multiline)",
             "Text of a represented count: the number, or for classification the total and the\n"
             "per-class counts in class order, on one line or one class per line.",
             to_n_represents_str);
    c.static_method("_node_idx_str(node_idx: int)",
                    "Text of a node index: \"buffer\" when negative.", node_idx_str);
    c.static_method("_node_id_str(is_head, level: int, node_idx: int) -> str",
                    "Id text of a node: level, \".\", index text, and \".head\" for a head.",
                    node_id_str);
    c.method("_generate_print_line(self, is_head, level: int, node, node_id_str: str)",
             "The print-out line of one node, indented 10 blanks per level.", generate_print_line);
}

}  // namespace

namespace tessaryn::tree {

// Level 2 with index 5 reads "2.5", or "2.5.head" for a head; a negative index on level 0 reads
// "0.buffer".
py::object node_id_text(const py::handle &is_head, const py::handle &level,
                        const py::handle &node_idx) {
    py::list pieces;
    pieces.append(text(level));
    pieces.append(py::str("."));
    pieces.append(node_idx_str(py::reinterpret_borrow<py::object>(node_idx)));
    if (truthy(is_head)) pieces.append(py::str(".head"));
    return join(pieces);
}

py::object print_line_text(const py::handle &self, const py::handle &is_head,
                           const py::handle &level, const py::handle &node,
                           const py::handle &node_id_str) {
    // Ten blanks per level, so a node on level 2 starts at column 20.
    py::object indent = repeat(" ", owned(PyNumber_Multiply(py::int_(10).ptr(), level.ptr())));
    py::list pieces;
    // A head gets a line "(head)" of its own above the node, at the same indent. Both are in one
    // returned string, so one node can take up two lines of the print-out.
    if (truthy(is_head)) {
        pieces.append(indent);
        pieces.append(py::str("(head)\n"));
    }
    pieces.append(indent);
    pieces.append(node_id_str);
    py::object indexes = node.attr("indexes");
    py::object range = index_range(indexes);
    pieces.append(py::str(" --- c_size="));
    // The size is read from the shape, so `indexes` has to be an array; a plain list has neither
    // this nor the dtype that index_range reads.
    pieces.append(text(item(indexes.attr("shape"), py::int_(0))));
    pieces.append(range);
    pieces.append(py::str(", n_represents="));
    // The one-line form is requested because a line break here would split the node's line.
    pieces.append(self.attr("_to_n_represents_str")(node.attr("n_represents"), false));
    // The model part appears only when the tree has a training function. A missing model is then
    // shown with the node's model_err, which is not read when the model exists.
    if (truthy(self.attr("model_train_function"))) {
        pieces.append(py::str(", model="));
        py::object model = node.attr("model");
        if (!model.is_none()) {
            pieces.append(py::str("OK"));
        } else {
            pieces.append(py::str("ABSENT ("));
            pieces.append(text(node.attr("model_err")));
            pieces.append(py::str(")"));
        }
    }
    return join(pieces);
}

}  // namespace tessaryn::tree
