// The saved chunk data under a node: the rows its leaves keep
// (`random_sample_indexes`, all rows of a chunk or a random sample of them),
// read back whole, or as a random share of every leaf when the memory
// available now holds fewer rows than are saved.
//
// A node address here counts levels from the head (0 the head level, the
// leaf level last); a node of level L stands over `leaf_factor` to the power
// (number of levels - L - 1) consecutive leaves.  In get_chunk_data_for_nodes
// the level -1 addresses the buffer node.
//
// A leaf that keeps no saved rows (None) counts 0 rows and is skipped by
// every read; a read that finds nothing to read gives the store's empty
// record, never an error from the store.
#include "tree_reading.hpp"

#include <cstddef>
#include <string>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::item;
using tessaryn::tree::length;

namespace {

// Python's own arithmetic keeps level and index sums free of any C++ integer width, so a large
// group size times a large index cannot wrap around before it is compared with the leaf count.
py::object add(const py::handle &a, const py::handle &b) {
    return owned(PyNumber_Add(a.ptr(), b.ptr()));
}
py::object mul(const py::handle &a, const py::handle &b) {
    return owned(PyNumber_Multiply(a.ptr(), b.ptr()));
}

// The store's own empty record, read for no index at all.
py::object empty_read(const py::object &self) {
    py::object np = mattr("np");
    return self.attr("_get_by_index")(
        np.attr("array")(py::list(), py::arg("dtype") = np.attr("int64")));
}

void check_dataset(const py::object &result) {
    const int is = PyObject_IsInstance(result.ptr(), mattr("Dataset").ptr());
    // A negative answer means the instance check itself raised. It has to be tested before the
    // next condition, because -1 is also non-zero and would otherwise pass for a Dataset.
    if (is < 0) throw py::error_already_set();
    if (!is)
        raise(PyExc_AssertionError,
              std::string("expected a Dataset, got ") + Py_TYPE(result.ptr())->tp_name);
}

// ------------------------------------------------------------ leaves

py::object node_corresponding_leaves(py::object self, py::object level, py::object index) {
    // The tree is stored leaf level first, the reverse of the address count, so the leaves are
    // entry 0 while their address level is the number of levels less 1.
    py::object levels = self.attr("tree");
    const std::size_t n = length(levels);
    py::object leaf_level = py::int_(static_cast<Py_ssize_t>(n) - 1);
    // A level below the leaves would give a negative exponent and so a fractional group size,
    // which cannot bound a slice.
    if (rich_compare(level, leaf_level, Py_GT))
        raise(PyExc_ValueError, "Level " + utf8(level) + " is below the leaf level of the tree (" +
                                    utf8(leaf_level) + ")");
    py::object leaves = item(levels, py::int_(0));
    py::object exponent = owned(PyNumber_Subtract(leaf_level.ptr(), level.ptr()));
    // With 3 levels and a leaf factor of 4, node (1, 2) has exponent 2 - 1 = 1 and group size 4,
    // so it covers leaves 8 up to but not including 12. At the leaf level the exponent is 0 and
    // each node covers one leaf.
    py::object group =
        owned(PyNumber_Power(self.attr("leaf_factor").ptr(), exponent.ptr(), Py_None));
    py::object start = mul(group, index);
    py::object stop = mul(group, add(index, py::int_(1)));
    // Level -1 (the buffer node's address) stands over the whole leaf level,
    // which may hold no leaf at all.
    if (!rich_compare(level, py::int_(-1), Py_EQ)) {
        // Python slices count negative bounds from the end, so without this test index -2 with a
        // group of 4 would ask for leaves -8 to -4 and could quietly return those of another node.
        if (rich_compare(index, py::int_(0), Py_LT))
            raise(PyExc_ValueError, "Node index " + utf8(index) + " is negative");
        // Only the start is tested, since the last node of a level may be partly filled. With 10
        // leaves and a group of 4, index 2 is accepted and the slice is clipped to leaves 8 and 9,
        // while index 3 starts at 12 and is refused.
        if (!rich_compare(start, py::int_(static_cast<Py_ssize_t>(length(leaves))), Py_LT))
            raise(PyExc_ValueError,
                  "Node (" + utf8(level) + ", " + utf8(index) +
                      ") is past the end of the tree: it stands over no leaf (the leaf level "
                      "holds " +
                      std::to_string(length(leaves)) + ")");
    }
    py::object cut = owned(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return item(leaves, cut);
}

// Sums lengths without comparing index values, so a row saved in two leaves, or a leaf listed
// twice, counts twice. No leaves give 0, which the fraction below relies on to avoid a division by
// zero.
py::object total_chunk_data_size(py::object leaves) {
    py::object total = py::int_(0);
    for (py::handle leaf : leaves) {
        py::object saved = leaf.attr("random_sample_indexes");
        if (!saved.is_none()) total = add(total, py::int_(static_cast<Py_ssize_t>(length(saved))));
    }
    return total;
}

// ------------------------------------------------------------ the fraction

py::object random_sample_percentage(py::object self, py::object n_features_out, py::object levels,
                                    py::object indexes) {
    // Both None and 0 fall back to the tree's own feature count.
    if (!truthy(n_features_out)) n_features_out = self.attr("n_features");
    py::object dtype = py::str("float32");
    py::object params = self.attr("coreset_params");
    if (truthy(params)) dtype = params.attr("get")("dtype", "float32");
    py::object rows = mattr("evaluate_max_batch_size")(n_features_out, py::arg("available") = true,
                                                       py::arg("dtype") = dtype);

    py::object leaves_of = self.attr("get_node_corresponding_leaves");
    py::list leaves;
    // zip stops at the shorter of the two lists, so a level without a matching index, or the
    // reverse, is ignored without an error.
    py::object pairs = py::module_::import("builtins").attr("zip")(levels, indexes);
    for (py::handle pair : pairs) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
        py::object found = leaves_of(p[0], p[1]);
        // Leaves are not deduplicated: listing a node together with one of its ancestors counts
        // the shared leaves twice and lowers the resulting share.
        for (py::handle leaf : found) leaves.append(leaf);
    }
    py::object count = self.attr("_total_chunk_data_size")(leaves);
    // Besides avoiding a division by zero, 1.0 sends get_chunk_data_for_nodes down its whole-read
    // path, where the lack of indices turns into an empty read.
    if (rich_compare(count, py::int_(0), Py_EQ)) return py::float_(1.0);
    // If 500 rows fit and 2000 are saved the share is 0.25; if 3000 fit it is 1.5, which the
    // caller treats as a whole read.
    return owned(PyNumber_TrueDivide(rows.ptr(), owned(PyNumber_Float(count.ptr())).ptr()));
}

// ------------------------------------------------------------ reading

py::object random_sample(py::object self, py::object leaves, py::object p) {
    // Both comparisons must hold, so NaN is refused as well as the two end points.
    if (!rich_compare(py::int_(0), p, Py_LT) || !rich_compare(p, py::int_(1), Py_LT))
        raise(PyExc_ValueError,
              "leaf_sample_percentage must be a float between 0 and 1 (0 and 1 are excluded). "
              "The provided value was " +
                  utf8(p) + ".");
    py::object np = mattr("np");
    // The generator is new and unseeded on each call, so repeated calls draw different rows, and
    // seeding NumPy's global random state has no effect here.
    py::object rng = np.attr("random").attr("default_rng")();
    py::object choice = rng.attr("choice");
    py::list pool;
    for (py::handle leaf : leaves) {
        py::object saved = leaf.attr("random_sample_indexes");
        if (saved.is_none()) continue;
        py::object share = mul(p, py::int_(static_cast<Py_ssize_t>(length(saved))));
        // Rounding down keeps the draw within the share that was asked for. With p = 0.3 a leaf of
        // 7 rows gives 2, while a leaf of 3 gives 0 and is left out altogether.
        py::object size = owned(PyNumber_Long(share.ptr()));  // truncation
        if (!rich_compare(size, py::int_(0), Py_GT)) continue;
        pool.append(choice(saved, py::arg("size") = size, py::arg("replace") = false,
                           py::arg("shuffle") = false));
    }
    // NumPy refuses to concatenate an empty list. This case arises when no leaf has saved rows,
    // and also when every leaf's share was truncated to 0.
    if (pool.size() == 0) return empty_read(self);
    return self.attr("_get_by_index")(np.attr("concatenate")(pool));
}

// The saved indices of `leaves`, leaf after leaf, as one array; None when
// they hold none.
py::object gathered_indexes(const py::object &leaves) {
    py::object np = mattr("np");
    py::list parts;
    // Stays true only while every part is a NumPy array of one and the same integer dtype; once
    // cleared it is not set again.
    bool same_ints = true;
    py::object dtype;
    std::size_t total = 0;
    for (py::handle leaf : leaves) {
        py::object saved = leaf.attr("random_sample_indexes");
        if (saved.is_none()) continue;
        total += length(saved);
        parts.append(saved);
        if (!py::isinstance<py::array>(saved)) {
            same_ints = false;
            continue;
        }
        py::dtype dt = py::reinterpret_borrow<py::array>(saved).dtype();
        // The dtype is still null at the first array, which therefore only needs an integer kind;
        // later arrays must also match the one before them.
        if ((dt.kind() != 'i' && dt.kind() != 'u') || (dtype && !rich_compare(dtype, dt, Py_EQ)))
            same_ints = false;
        dtype = dt;
    }
    // The test is on rows, not parts, so leaves that hold only empty arrays also give None.
    if (total == 0) return py::none();
    if (same_ints) return np.attr("concatenate")(parts);
    // Index values of other kinds (texts, mixed kinds) become one array the
    // way NumPy makes one from the values listed one by one.
    py::list values;
    // This path creates a Python object for each index value, so it costs far more than joining
    // the arrays directly.
    for (py::handle part : parts)
        for (py::handle v : part) values.append(v);
    return np.attr("array")(values);
}

py::object chunk_data_for_nodes(py::object self, py::object init_level, py::object init_index,
                                py::object n_features_out, py::object percentage) {
    if (!truthy(n_features_out)) {
        n_features_out = self.attr("n_features");
        check_int(n_features_out, "n_features_out");
    }
    // The lookup comes first so that a bad address is reported before any memory estimate or read.
    // It also runs for level -1, though the buffer branch does not use its result.
    py::object leaves = self.attr("get_node_corresponding_leaves")(init_level, init_index);

    // The buffer node's rows are read whole: neither the index nor a given percentage has any
    // effect in this branch.
    if (rich_compare(init_level, py::int_(-1), Py_EQ)) {
        py::object buffer = self.attr("buffer_node");
        if (buffer.is_none())
            raise(PyExc_ValueError, "The tree has no buffer node to read chunk data from");
        py::object saved = buffer.attr("random_sample_indexes");
        py::object dm = self.attr("data_manager");
        py::object result;
        if (saved.is_none()) {
            py::object np = mattr("np");
            result = dm.attr("get_by_index")(
                np.attr("array")(py::list(), py::arg("dtype") = np.attr("int64")));
        } else {
            result = dm.attr("get_by_index")(saved);
        }
        check_dataset(result);
        return result;
    }

    // Only None asks for the estimate. An explicit 0 or negative share skips it and is refused
    // later by _get_random_sample.
    if (percentage.is_none()) {
        py::list levels, indexes;
        levels.append(init_level);
        indexes.append(init_index);
        percentage = self.attr("get_random_sample_percentage")(n_features_out, levels, indexes);
        check_float(percentage, "random_sample_percentage");
        // Stopping here reports the shortage of memory; the sampler would also refuse a share of
        // 0, but with a message about a parameter the caller never passed.
        if (!rich_compare(percentage, py::int_(0), Py_GT))
            raise(PyExc_ValueError, "The memory available now holds no row of " +
                                        utf8(n_features_out) +
                                        " features: the chunk data of node (" + utf8(init_level) +
                                        ", " + utf8(init_index) + ") cannot be read");
    }

    py::object result;
    // A share of exactly 1 must take the whole-read branch, because the sampler excludes it.
    if (rich_compare(percentage, py::int_(1), Py_LT)) {
        result = self.attr("_get_random_sample")(leaves, percentage);
    } else {
        py::object ind = gathered_indexes(leaves);
        result = ind.is_none() ? empty_read(self) : self.attr("_get_by_index")(ind);
    }
    check_dataset(result);
    return result;
}

// The functions above reach each other through attributes of self, under the names registered
// here, so renaming a method also means changing the strings in those calls.
TESSARYN_MEMBERS(CoresetTree) {
    c.method(
        "get_chunk_data_for_nodes(self, init_level: int, init_index: int, n_features_out: int | "
        "None = None, "
        "random_sample_percentage: float | None = None)",
        "The saved chunk data of the leaves under a node: all of it, or a random\n"
        "share of every leaf.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "init_level : int\n"
        "    The node's level, counted from the head; -1 for the buffer node.\n"
        "init_index : int\n"
        "    The node's position in its level.\n"
        "n_features_out : int, optional\n"
        "    The number of features after preprocessing, for the memory estimate.\n"
        "random_sample_percentage : float, optional\n"
        "    The share of each leaf's rows to take (below 1: a random share);\n"
        "    None computes it from the memory available now.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "Dataset\n"
        "    The rows.",
        chunk_data_for_nodes);
    c.method(
        "get_random_sample_percentage(self, n_features_out, validation_nodes_levels, "
        "validation_nodes_indexes)",
        "The share of the saved chunk data under the listed nodes that fits into\n"
        "the memory available now (1.0 when nothing is saved; not capped at 1).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "n_features_out : int\n"
        "    The number of features after preprocessing.\n"
        "validation_nodes_levels : list of int\n"
        "    The levels of the nodes, counted from the head.\n"
        "validation_nodes_indexes : list of int\n"
        "    Their positions in their levels.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "float\n"
        "    The share.",
        random_sample_percentage);
    c.method("get_node_corresponding_leaves(self, level, index)",
             "The leaves under a node, in leaf order.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "level : int\n"
             "    The node's level, counted from the head.\n"
             "index : int\n"
             "    The node's position in its level.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "list\n"
             "    The leaves.",
             node_corresponding_leaves);
    // Being static, it receives only the leaves, even though get_random_sample_percentage calls it
    // through self.
    c.static_method("_total_chunk_data_size(leaves)", "Number of saved row indices of `leaves`.",
                    total_chunk_data_size);
    c.method("_get_random_sample(self, leaves, leaf_sample_percentage)",
             "Rows of a random share of every leaf's saved rows (distinct entries per leaf), read\n"
             "in one read.",
             random_sample);
}

}  // namespace
