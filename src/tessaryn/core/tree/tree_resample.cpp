// Re-sampling the dirty nodes of a tree: the pass from the leaves upward,
// the work on one node, the update of a node with its new samples, and the
// rebuild of a leaf from a rebuilt chunk.
//
// A node is re-sampled from the rows it covers now: a leaf from its chunk's
// stored rows, the buffer node from the buffered rows, a father from its
// children's samples with their weights; rows recorded as removed are read
// by none of them.  The coreset is computed on a copy of the node's coreset
// and the node takes its new coreset, counts, samples, weights, build rows,
// model and metadata only when all of them were computed: a node whose
// re-sampling fails keeps its previous state and stays dirty.
#include "tree_reading.hpp"
#include "tree_values.hpp"

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::empty_array;
using tessaryn::tree::levels_of;
using tessaryn::tree::telemetry;
using tessaryn::tree::ValueSet;

namespace {

void check_levels(const py::object &r, const py::object &f) {
    check_int(r, "actual_min_level_to_do_replacement");
    check_int(f, "actual_min_level_to_do_full_replacement");
}

// The represented count of rows with targets `y`, as a build counts them:
// the number of rows, or for classification the rows of each class.
py::object count_rows(const py::object &self, const py::object &y, std::size_t rows) {
    if (!truthy(self.attr("is_classification"))) return py::int_(rows);
    py::dict counts;
    if (y.is_none() || rows == 0) return counts;
    py::object np = mattr("np");
    py::list vc =
        unpack(np.attr("unique")(np.attr("asarray")(y), py::arg("return_counts") = true), 2);
    py::list values = vc[0].attr("tolist")(), c = vc[1].attr("tolist")();
    for (std::size_t i = 0; i < values.size(); ++i) counts[values[i]] = c[i];
    return counts;
}

py::object copy_count(const py::object &count) {
    if (PyDict_Check(count.ptr())) return tree::dict_copy(count);
    return count;
}

// ------------------------------------------------------------ node update

void process_node_resampling(py::object self, py::object node, py::object new_indexes,
                             py::object new_weights, py::object, py::object build_indexes,
                             py::object X, py::object y, py::object children, py::object is_root) {
    py::object np = mattr("np");
    if (truthy(is_root)) {
        py::object old = node.attr("indexes");
        const std::size_t before = old.is_none() ? 0 : tree::length(old);
        std::size_t replaced = 0;
        if (!new_indexes.is_none()) {
            ValueSet previous(old.is_none() ? py::object(py::list()) : old);
            replaced = tree::length(new_indexes) - previous.count(new_indexes);
        }
        py::dict d;
        d["count"] = py::int_(replaced);
        if (before == 0)
            d["% on the root node"] = py::int_(0);
        else
            d["% on the root node"] =
                py::module_::import("builtins")
                    .attr("round")(py::float_(100.0 * static_cast<double>(replaced) /
                                              static_cast<double>(before)),
                                   2);
        telemetry("Root samples replaced", py::repr(d));
    }
    // Everything is computed first; the node changes only once all is known.
    py::object weights = truthy(self.attr("is_optimized_for_cleaning"))
                             ? py::object(np.attr("ones_like")(new_weights))
                             : new_weights;
    py::list trained =
        unpack(self.attr("_train_node_model")(X, y, weights, node.attr("coreset").attr("idxs")), 2);
    py::object children_metadata = py::none();
    if (!children.is_none() && truthy(children)) {
        py::list mds;
        for (py::handle child : children) {
            py::object md = child.attr("metadata");
            if (!md.is_none() && truthy(md)) mds.append(md);
        }
        children_metadata = mds;
    }
    py::object metadata = self.attr("data_manager")
                              .attr("get_node_metadata")(py::make_tuple(build_indexes, X, y),
                                                         new_indexes, children_metadata);
    node.attr("indexes") = new_indexes;
    node.attr("weights") = weights;
    node.attr("build_indexes") = build_indexes;
    node.attr("model") = trained[0];
    node.attr("model_err") = trained[1];
    node.attr("metadata") = metadata;
    node.attr("dirty") = py::bool_(false);
}

// ------------------------------------------------------------ one node

// The rows a node is re-sampled from, with what the node's counts start from.
struct NodeRows {
    py::object children = py::none(), children_weights = py::none();
    py::object ind, X, y;
    py::object n_represents, sum_orig_weights;
    bool count_given = true;  // false: the coreset computation counts the rows
};

// A father's rows: its children's samples with their weights.  False when
// the father has no children to stand on.
bool read_father_rows(const py::object &self, const py::object &level_index,
                      const py::object &node_index, const py::object &np, NodeRows &r) {
    py::list kids = py::list(self.attr("get_children")(level_index, node_index));
    // A father without children has no rows to stand on: it waits.
    if (kids.size() == 0) return false;
    py::list idx_parts, w_parts;
    idx_parts.append(empty_array("int64"));
    w_parts.append(empty_array("float64"));
    r.n_represents = self.attr("_init_n_represents")();
    r.sum_orig_weights = self.attr("_init_n_represents")();
    py::object add = self.attr("_add_n_represents");
    for (py::handle child : kids) {
        idx_parts.append(child.attr("indexes"));
        w_parts.append(child.attr("weights"));
        r.n_represents = add(r.n_represents, child.attr("n_represents"));
        r.sum_orig_weights = add(r.sum_orig_weights, child.attr("sum_orig_weights"));
    }
    py::object all_idx = np.attr("concatenate")(idx_parts);
    py::object all_w = np.attr("concatenate")(w_parts);
    // Rows recorded as removed are gone: they are not read back.
    py::list read =
        unpack(self.attr("_get_by_index")(all_idx, all_w, py::arg("with_removed") = false), 2);
    py::list f = py::list(py::tuple(read[0]));
    r.ind = f[0];
    r.X = f[1];
    r.y = f[2];
    r.children_weights = read[1];
    r.children = kids;
    return true;
}

// A leaf's rows: the given chunk, the buffered rows or its stored rows.
// Holds the answer of the node's processing when there is nothing to
// re-sample (a weighted leaf, or a buffer node without buffered rows).
std::optional<bool> read_leaf_rows(const py::object &self, const py::object &node,
                                   const py::object &dset, bool buffer, NodeRows &r) {
    if (truthy(node.attr("weighted_leaf"))) {
        node.attr("dirty") = py::bool_(false);
        return true;
    }
    py::object rows;
    if (!dset.is_none()) {
        rows = dset;
    } else if (buffer) {
        py::object layer = self.attr("plimset");
        // Without buffered rows (a tree restored from its data) the
        // buffer node waits.
        if (layer.is_none()) return false;
        rows = layer.attr("get_buffer")();
        if (rows.is_none()) return false;
    } else {
        py::list one;
        one.append(node);
        rows = self.attr("_get_by_nodes")(one);
    }
    py::list f = py::list(py::tuple(rows));
    r.ind = f[0];
    r.X = f[1];
    r.y = f.size() > 2 ? py::object(f[2]) : py::object(py::none());
    const bool whole_chunk = !dset.is_none() || buffer || truthy(self.attr("save_all"));
    if (whole_chunk) {
        r.n_represents = count_rows(self, r.y, n_rows(r.X));
        r.count_given = false;
    } else {
        // Only the leaf's samples are stored: the rows it stands for are
        // not known here and its count stays.
        r.n_represents = copy_count(node.attr("n_represents"));
    }
    return std::nullopt;
}

// Removal positions among the rows of the last build that survived its
// preprocessing.
py::object removal_positions(const py::object &node, const py::object &ind) {
    py::object B = node.attr("build_indexes");
    if (B.is_none()) B = empty_array("int64");
    py::object P = node.attr("preprocessed_indexes");
    if (P.is_none()) P = empty_array("int64");
    ValueSet now(ind);
    py::object idxs_removed = tree::positions(now.mask(B), false);
    // Rows the last build's preprocessing dropped: the build rows not in P.
    ValueSet survived(P);
    py::object removed_rows_orig = tree::positions(survived.mask(B), false);
    return mattr("delete_and_shift")(idxs_removed, removed_rows_orig);
}

// Computes the node's new coreset on `coreset` (a copy of the node's) from
// its rows; gives the positions of the kept samples among the rows and
// leaves the new count in r.n_represents.
py::object resample_coreset(const py::object &self, const py::object &node, py::object &coreset,
                            NodeRows &r, std::size_t rows, bool full, bool is_father, bool buffer,
                            const py::object &chunk_node, const py::object &idxs_removed) {
    if (rows == 0) {
        // Every row is gone: the node keeps no sample.
        coreset.attr("idxs") = empty_array("intp");
        coreset.attr("weights") = empty_array("float64");
        py::object positions = empty_array("intp");
        r.n_represents = self.attr("_init_n_represents")();
        return positions;
    }
    if (full) {
        py::list built = unpack(
            self.attr("_build_coreset")(
                py::arg("X") = r.X, py::arg("y") = r.y, py::arg("w") = r.children_weights,
                py::arg("coreset") = coreset, py::arg("coreset_size") = node.attr("coreset_size"),
                py::arg("new_state") = chunk_node,
                py::arg("n_represents") = r.count_given ? r.n_represents : py::object(py::none())),
            5);
        coreset = built[0];
        r.n_represents = built[1];
        return built[4];
    }
    py::list rebuilt = unpack(
        self.attr("_rebuild_coreset")(
            py::arg("coreset") = coreset, py::arg("coreset_size") = node.attr("coreset_size"),
            py::arg("n_represents") = r.n_represents, py::arg("X") = r.X, py::arg("y") = r.y,
            py::arg("w") = r.children_weights, py::arg("new_state") = chunk_node,
            py::arg("idxs_removed") = idxs_removed, py::arg("is_buffer") = buffer,
            py::arg("is_leaf") = !is_father),
        2);
    r.n_represents = rebuilt[0];
    return rebuilt[1];
}

// The node takes its new coreset and counts, then its samples, weights,
// model and metadata; should the latter fail it gets its previous coreset
// and counts back and stays dirty.
void apply_resampling(const py::object &self, const py::object &level_index, const py::object &node,
                      const py::object &old_coreset, const py::object &coreset, const NodeRows &r,
                      const py::object &new_indexes, const py::object &weights, bool full) {
    py::object old_n = node.attr("n_represents"), old_sum = node.attr("sum_orig_weights");
    node.attr("coreset") = coreset;
    node.attr("n_represents") = r.n_represents;
    node.attr("sum_orig_weights") = r.sum_orig_weights;
    try {
        const std::size_t n_levels = levels_of(self).size();
        const bool is_root =
            rich_compare(level_index, py::int_(static_cast<Py_ssize_t>(n_levels) - 1), Py_EQ);
        self.attr("_process_node_resampling")(
            py::arg("node") = node, py::arg("new_indexes") = new_indexes,
            py::arg("new_weights") = weights, py::arg("build_indexes") = r.ind, py::arg("X") = r.X,
            py::arg("y") = r.y, py::arg("children") = r.children,
            py::arg("force_resample_all") = full, py::arg("is_root") = is_root);
    } catch (...) {
        node.attr("coreset") = old_coreset;
        node.attr("n_represents") = old_n;
        node.attr("sum_orig_weights") = old_sum;
        node.attr("dirty") = py::bool_(true);
        throw;
    }
}

py::object process_samples_on_node(py::object self, py::object level_index, py::object node_index,
                                   py::object node, py::object R, py::object F,
                                   py::object force_do_nothing, py::object is_buffer_node,
                                   py::object chunk_node, py::object dset) {
    check_levels(R, F);
    if (truthy(force_do_nothing)) return py::bool_(false);
    if (rich_compare(level_index, R, Py_LT) && rich_compare(level_index, F, Py_LT))
        return py::bool_(false);
    const bool full = rich_compare(level_index, F, Py_GE);
    const bool is_father = rich_compare(level_index, py::int_(0), Py_GT);
    const bool buffer = truthy(is_buffer_node);
    py::object np = mattr("np");

    NodeRows r;
    if (is_father) {
        if (!read_father_rows(self, level_index, node_index, np, r)) return py::bool_(false);
    } else if (std::optional<bool> done = read_leaf_rows(self, node, dset, buffer, r)) {
        return py::bool_(*done);
    }
    if (r.ind.is_none()) r.ind = empty_array("int64");
    r.ind = np.attr("asarray")(r.ind);
    py::object idxs_removed = removal_positions(node, r.ind);

    // The coreset is computed on a copy; the node keeps its own until the end.
    py::object old_coreset = node.attr("coreset");
    py::object coreset = old_coreset.is_none()
                             ? py::object(self.attr("_init_coreset")())
                             : py::object(mattr("copy").attr("deepcopy")(old_coreset));
    const std::size_t rows = n_rows(r.X);
    py::object positions = resample_coreset(self, node, coreset, r, rows, full, is_father, buffer,
                                            chunk_node, idxs_removed);
    if (!is_father) r.sum_orig_weights = copy_count(r.n_represents);
    py::object weights = rows == 0 ? empty_array("float64")
                                   : py::object(unpack(coreset.attr("get_index_weights")(), 2)[1]);
    py::object new_indexes =
        r.ind[np.attr("asarray")(positions, py::arg("dtype") = np.attr("intp"))];
    apply_resampling(self, level_index, node, old_coreset, coreset, r, new_indexes, weights, full);
    return py::bool_(true);
}

// ------------------------------------------------------------ the pass

void process_samples_on_tree(py::object self, py::object R, py::object F,
                             py::object force_do_nothing) {
    check_levels(R, F);
    py::list levels = levels_of(self);
    for (std::size_t l = 0; l < levels.size(); ++l) {
        py::list level = py::list(levels[l]);
        for (std::size_t i = 0; i < level.size(); ++i) {
            py::object node = level[i];
            if (node.is_none() || !truthy(node.attr("dirty"))) continue;
            py::object modified = self.attr("_process_samples_on_node")(
                py::arg("level_index") = py::int_(l), py::arg("node_index") = py::int_(i),
                py::arg("node") = node, py::arg("actual_min_level_to_do_replacement") = R,
                py::arg("actual_min_level_to_do_full_replacement") = F,
                py::arg("force_do_nothing") = force_do_nothing);
            if (!truthy(modified)) continue;
            py::object parent = self.attr("_get_parent")(py::int_(l), py::int_(i));
            if (!parent.is_none()) parent.attr("dirty") = py::bool_(true);
        }
    }
    py::object buffer = self.attr("buffer_node");
    if (!buffer.is_none() && truthy(buffer.attr("dirty")))
        self.attr("_process_samples_on_node")(
            py::arg("level_index") = 0, py::arg("node_index") = 0, py::arg("node") = buffer,
            py::arg("actual_min_level_to_do_replacement") = R,
            py::arg("actual_min_level_to_do_full_replacement") = F,
            py::arg("force_do_nothing") = force_do_nothing, py::arg("is_buffer_node") = true);
}

// ------------------------------------------------------------ leaf rebuild

void rebuild_leaf(py::object self, py::object chunk_node, py::object coreset, py::object R,
                  py::object F) {
    check_levels(R, F);
    py::object node = py::none(), position = py::int_(-1), rows = py::none();
    const bool buffer = truthy(chunk_node.attr("is_buffer")());
    if (buffer) {
        node = self.attr("buffer_node");
        if (node.is_none()) {
            // Below both levels nothing would be done anyway.
            if (rich_compare(py::int_(0), R, Py_LT) && rich_compare(py::int_(0), F, Py_LT)) return;
            raise(PyExc_ValueError, "The tree has no buffer node to rebuild");
        }
    } else {
        py::list levels = levels_of(self);
        if (levels.size() == 0) raise(PyExc_ValueError, "The tree has no leaves to rebuild");
        py::object id = chunk_node.attr("node_id");
        py::list level = py::list(levels[0]);
        for (std::size_t i = 0; i < level.size(); ++i) {
            py::object leaf = level[i];
            if (!leaf.is_none() && rich_compare(leaf.attr("chunk_node_id"), id, Py_EQ)) {
                node = leaf;
                position = py::int_(i);
            }
        }
        if (node.is_none())
            raise_fmt(PyExc_ValueError, "No leaf of the tree was built from the chunk %R",
                      id.ptr());
        rows = chunk_node.attr("dset");
    }
    py::object result = self.attr("_process_samples_on_node")(
        0, position, node, py::arg("actual_min_level_to_do_replacement") = R,
        py::arg("actual_min_level_to_do_full_replacement") = F, py::arg("force_do_nothing") = false,
        py::arg("is_buffer_node") = buffer, py::arg("chunk_node") = coreset,
        py::arg("dset") = rows);
    if (truthy(chunk_node.attr("is_buffer")()) && truthy(result)) {
        // The chunk's selection is the node's new samples, not added to the old.
        chunk_node.attr("indices") = py::none();
        chunk_node.attr("add_indices")(node.attr("indexes"));
        if (!truthy(self.attr("is_multitree")))
            chunk_node.attr("save")(self.attr("data_manager"), self.attr("save_all"));
    }
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method(
        "_process_node_resampling(self, node, new_indexes, new_weights, force_resample_all=False, "
        "build_indexes=None, X=None, y=None, children=None, is_root=False)",
        "Give a re-sampled node its new samples, weights, build rows, model and metadata\n"
        "and make it clean; a head-level node reports its replaced samples first.",
        process_node_resampling);
    c.method(
        "_process_samples_on_node(self, level_index, node_index, node, "
        "actual_min_level_to_do_replacement, "
        "actual_min_level_to_do_full_replacement, force_do_nothing, is_buffer_node=False, "
        "chunk_node=None, "
        "dset=None)",
        "Re-sample one node from the rows it covers now, partly or in full by its level;\n"
        "True when the node was handled.",
        process_samples_on_node);
    c.method(
        "_process_samples_on_tree(self, actual_min_level_to_do_replacement, "
        "actual_min_level_to_do_full_replacement, force_do_nothing)",
        "Re-sample the dirty nodes from the leaves upward, each handled node marking its\n"
        "father; the buffer node last.",
        process_samples_on_tree);
    c.method(
        "rebuild_leaf(self, chunk_node, coreset, actual_min_level_to_do_replacement, "
        "actual_min_level_to_do_full_replacement)",
        "Re-sample the leaf of a chunk node after its rows changed.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "chunk_node : ChunkNode\n"
        "    The leaf's rows as they are now.\n"
        "coreset : CoresetBase\n"
        "    The coreset to sample them with.\n"
        "actual_min_level_to_do_replacement : int\n"
        "    The lowest level, counted from the leaves, whose sensitivities are\n"
        "    computed again.\n"
        "actual_min_level_to_do_full_replacement : int\n"
        "    The lowest level, counted from the leaves, whose nodes are re-sampled\n"
        "    in full.",
        rebuild_leaf);
}

}  // namespace
