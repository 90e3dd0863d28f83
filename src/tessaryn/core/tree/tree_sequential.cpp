// Sequence order of the nodes, for data with a sequence (time) column: each
// node must cover a stretch of the sequence that does not begin before the
// stretch of the node before it ends.  Read from the nodes' statistics
// (column "seq"); equal boundary values are in order.
#include "tree_reading.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::item;
using tessaryn::tree::length;

namespace {

py::object seq_column(const py::handle &node) {
    return item(node.attr("statistics"), py::str("seq"));
}

// Smallest and largest value of a "seq" column read once.  A plain numeric
// column with at least one value is read in one C++ pass (missing values
// skipped, as pandas does), the bounds taken from the column itself so they
// keep its NumPy scalar type; any other column asks pandas, the largest
// value only when it is needed.
struct Bounds {
    py::object column, lo, hi;

    explicit Bounds(const py::handle &node) : column(seq_column(node)) {
        py::object np = mattr("np");
        py::object dtype = py::getattr(column, "dtype", py::none());
        if (!py::isinstance(dtype, np.attr("dtype"))) return;
        const std::string kind = dtype.attr("kind").cast<std::string>();
        if (kind != "i" && kind != "u" && kind != "f") return;
        py::object values = column.attr("to_numpy")();
        if (!py::isinstance<py::array>(values)) return;
        py::array arr = py::reinterpret_borrow<py::array>(values);
        if (arr.ndim() != 1 || arr.size() == 0) return;
        Py_ssize_t at_lo = -1, at_hi = -1;
        dispatch_dtype(arr.dtype(), DT_NUMERIC, [&](auto zero) {
            using T = decltype(zero);
            auto a = as_carray<T>(arr);
            const T *p = a.data();
            const Py_ssize_t n = static_cast<Py_ssize_t>(a.size());
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (p[i] != p[i]) continue;  // NaN
                if (at_lo < 0 || p[i] < p[at_lo]) at_lo = i;
                if (at_hi < 0 || p[i] > p[at_hi]) at_hi = i;
            }
            return 0;
        });
        if (at_lo < 0) return;  // only missing values: pandas decides
        lo = item(arr, py::int_(at_lo));
        hi = item(arr, py::int_(at_hi));
    }
    py::object min() {
        if (!lo) lo = column.attr("min")();
        return lo;
    }
    py::object max() {
        if (!hi) hi = column.attr("max")();
        return hi;
    }
};

py::object check_data_is_sequential(py::object self, py::object nodes, py::object root_zero) {
    const std::size_t n = length(nodes);
    if (n < 2) return py::bool_(true);
    py::object left = item(nodes, py::int_(0));
    Bounds left_bounds(left);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        py::object right = item(nodes, py::int_(i + 1));
        py::object left_max = left_bounds.max();
        Bounds right_bounds(right);
        py::object right_min = right_bounds.min();
        if (rich_compare(left_max, right_min, Py_GT)) {
            py::object where = self.attr("_where_is_node");
            py::list l = unpack(where(left.attr("node_id"), py::arg("root_zero") = root_zero), 2);
            py::list r = unpack(where(right.attr("node_id"), py::arg("root_zero") = root_zero), 2);
            py::str msg =
                truthy(root_zero)
                    ? py::str(
                          "Provided data is not sequential between head node {} on level {} and "
                          "head node {} on level {}")
                          .format(py::str(l[1]), py::str(l[0]), py::str(r[1]), py::str(r[0]))
                    : py::str(
                          "Provided data is not sequential for father node {} on {} level(s) above "
                          "the leaf level Coresets.")
                          .format(py::str(l[1]), py::str(l[0]));
            raise_obj(PyExc_ValueError, msg);
        }
        left = right;
        left_bounds = std::move(right_bounds);
    }
    return py::bool_(true);
}

void check_tree_is_sequential(py::object self) {
    py::object heads = self.attr("_get_tree_heads")();
    py::object get_node = self.attr("_get_node");
    py::list nodes;
    for (py::handle key : heads) {
        py::list address = unpack(key, 2);
        nodes.append(get_node(address[0], address[1], true));
    }
    self.attr("_check_data_is_sequential")(nodes, py::arg("root_zero") = true);
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("_check_tree_is_sequential(self)",
             "ValueError unless the heads, from the main head to the buffer node, follow each\n"
             "other in sequence order.",
             check_tree_is_sequential);
    c.method("_check_data_is_sequential(self, nodes, root_zero=False)",
             "True when `nodes`, in list order, follow each other in sequence order; else a\n"
             "ValueError naming the first pair out of order (as heads with `root_zero`, else as\n"
             "the children of a new father).",
             check_data_is_sequential);
}

}  // namespace
