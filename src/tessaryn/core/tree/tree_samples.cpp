// Changing the samples of a built tree: removing rows, new targets or
// features, rows filtered out by a caller's function; the marking of the
// nodes whose build rows meet the changed values; the leaves and the dirty
// leaves; the removal report; the random samples of the leaves.
//
// Every change runs in three phases: the store and the chunk layer's buffer,
// then the marking, then the re-sampling (tree_resample.cpp) unless it is
// deferred.  Everything a call can refuse (argument types, the levels, the
// number of new values) is checked before the first phase, so a refused
// call changes nothing and reports nothing.  The marking strips and flags
// every affected node before it recomputes any metadata, so that after a
// failure there `update_dirty` still brings the tree in line with the store.
#include "tree_reading.hpp"
#include "tree_values.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

// The force levels of the maintenance operations and their refusal,
// documented once for every operation that takes them.
#define FORCE_LEVELS_DOC                                                             \
    "force_resample_all : int, optional\n"                                           \
    "    Re-sample every node from this level (counted from the head, 0 the head\n"  \
    "    level; -1 the leaf level) down, even where few rows changed; None leaves\n" \
    "    that to the amount of change.\n"                                            \
    "force_sensitivity_recalc : int, optional\n"                                     \
    "    Compute the sensitivities again from this level (counted from the head;\n"  \
    "    -1 the leaf level) down; None: the leaves, or the level above them when\n"  \
    "    the tree does not keep all its rows.\n"
#define FORCE_DO_NOTHING_DOC                                                   \
    "force_do_nothing : bool, optional\n"                                      \
    "    Only record the change and mark the affected nodes for re-sampling\n" \
    "    (`update_dirty` does it later).\n"
#define FORCE_LEVEL_RAISES_DOC                                                     \
    "Raises\n"                                                                     \
    "------\n"                                                                     \
    "RuntimeError\n"                                                               \
    "    When a force level is below the leaf level (\"No resampling below leaf\n" \
    "    level\")."

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::levels_of;
using tessaryn::tree::telemetry;
using tessaryn::tree::ValueSet;

namespace {

// ------------------------------------------------------------ helpers

// The text of {'count': c, '<label>': percentage}: the percentage rounded to
// two decimals as Python's round does, the integer 0 for an empty total.
py::str count_report(const char *label, std::size_t count, std::size_t total) {
    py::dict d;
    d["count"] = py::int_(count);
    if (total == 0)
        d[label] = py::int_(0);
    else
        d[label] =
            py::module_::import("builtins")
                .attr("round")(
                    py::float_(100.0 * static_cast<double>(count) / static_cast<double>(total)), 2);
    return py::repr(d);
}

// Index values handed in by the caller: lists and arrays pass unchanged; any
// other iterable (a generator, a set) is read once into a list, so every
// phase sees the same values.
py::object settle_indices(const py::object &indices) {
    if (py::isinstance<py::array>(indices) || PyList_Check(indices.ptr()) ||
        PyTuple_Check(indices.ptr()))
        return indices;
    return py::list(indices);
}

std::size_t rows_of(const py::object &a) {
    if (a.is_none()) return 0;
    py::object arr = mattr("np").attr("asarray")(a);
    py::tuple shape = arr.attr("shape");
    if (shape.size() == 0) return static_cast<std::size_t>(-1);  // a scalar: no rows
    return shape[0].cast<std::size_t>();
}

// The first three fields (ind, X, y) of a row record.
py::list first_three(const py::object &ds) {
    py::tuple t = py::tuple(ds);
    py::list out;
    for (int i = 0; i < 3; ++i)
        out.append(i < static_cast<int>(t.size()) ? py::object(t[i]) : py::object(py::none()));
    return out;
}

// ------------------------------------------------------------ leaves

py::list leaves(const py::object &self, bool with_buffer, bool include_empty) {
    py::list found;
    if (!truthy(self.attr("is_empty")()))
        for (py::handle node : py::list(self.attr("tree"))[0]) found.append(node);
    py::object buffer = self.attr("buffer_node");
    if (with_buffer && !buffer.is_none()) found.append(buffer);
    if (include_empty) return found;
    py::list kept;
    for (py::handle node : found)
        if (!truthy(node.attr("is_empty")())) kept.append(node);
    return kept;
}

py::object get_leaves(py::object self, py::object with_buffer, py::object include_empty) {
    return leaves(self, truthy(with_buffer), truthy(include_empty));
}

py::object get_dirty_leaves(py::object self, py::object with_buffer, py::object include_empty) {
    py::list out;
    for (py::handle node : py::list(self.attr("get_leaves")(with_buffer, include_empty)))
        if (truthy(node.attr("dirty"))) out.append(node);
    return out;
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("get_leaves(self, with_buffer=False, include_empty=False)",
             "The leaves in order, then the buffer node.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "with_buffer : bool, default False\n"
             "    Include the buffer node.\n"
             "include_empty : bool, default False\n"
             "    Include nodes without samples.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "list\n"
             "    The nodes, in leaf order.",
             get_leaves);
    c.method("get_dirty_leaves(self, with_buffer=False, include_empty=False)",
             "The leaves (and the buffer node) that await re-sampling.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "with_buffer : bool, default False\n"
             "    Include the buffer node.\n"
             "include_empty : bool, default False\n"
             "    Include nodes without samples.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "list\n"
             "    The nodes, in leaf order.",
             get_dirty_leaves);
}

// ------------------------------------------------------------ marking

// Step 1 and 2 of marking one node: false when no build row meets the set;
// otherwise the removed values leave its samples (on removal) and the node
// is flagged dirty.
bool strip_and_flag(const py::object &node, ValueSet &changed, bool removing) {
    py::object build = node.attr("build_indexes");
    if (build.is_none() || !changed.any(build)) return false;
    if (removing) {
        py::object indexes = node.attr("indexes");
        if (!indexes.is_none()) {
            std::vector<char> hit = changed.mask(indexes);
            bool any = false;
            for (char h : hit) any = any || h;
            if (any) {
                py::object np = mattr("np");
                py::array_t<bool> keep(static_cast<py::ssize_t>(hit.size()));
                bool *k = keep.mutable_data();
                for (std::size_t i = 0; i < hit.size(); ++i) k[i] = hit[i] == 0;
                py::object new_indexes = np.attr("asarray")(indexes)[keep];
                py::object weights = node.attr("weights");
                py::object new_weights =
                    weights.is_none() ? weights : py::object(np.attr("asarray")(weights)[keep]);
                node.attr("indexes") = new_indexes;
                node.attr("weights") = new_weights;
            }
        }
    }
    node.attr("dirty") = py::bool_(true);
    return true;
}

// Step 3 of marking one node: its metadata from its rows as they are now.
void recompute_metadata(const py::object &self, const py::object &node,
                        const py::object &level_index, const py::object &node_index,
                        bool is_buffer) {
    py::object md = node.attr("metadata");
    if (md.is_none() || !truthy(md)) return;
    py::object dm = self.attr("data_manager");
    const bool leaf = rich_compare(level_index, py::int_(0), Py_EQ);
    py::object rows;
    if (is_buffer) {
        rows = self.attr("plimset").attr("get_buffer")();
    } else if (leaf) {
        py::list ids;
        ids.append(node.attr("chunk_node_id"));
        rows = dm.attr("get_by_nodes")(ids);
    } else {
        rows = dm.attr("get_by_index")(node.attr("build_indexes"));
    }
    py::object data = rows.is_none()
                          ? py::object(py::make_tuple(py::none(), py::none(), py::none()))
                          : py::object(py::tuple(first_three(rows)));
    if (!is_buffer && !leaf) {
        py::list children_metadata;
        for (py::handle child : py::list(self.attr("get_children")(level_index, node_index))) {
            py::object cm = child.attr("metadata");
            if (!cm.is_none() && truthy(cm)) children_metadata.append(cm);
        }
        node.attr("metadata") =
            dm.attr("get_node_metadata")(data, node.attr("indexes"), children_metadata);
    } else {
        node.attr("metadata") = dm.attr("get_node_metadata")(data, node.attr("indexes"));
    }
}

void mark_samples_on_node(py::object self, py::object node, py::object level_index,
                          py::object node_index, py::object indices, py::object is_removing,
                          py::object is_buffer) {
    ValueSet changed(indices);
    if (!strip_and_flag(node, changed, truthy(is_removing))) return;
    recompute_metadata(self, node, level_index, node_index, truthy(is_buffer));
}

void mark_samples_on_tree(py::object self, py::object indices, py::object is_removing,
                          py::object force_resample_all, py::object force_sensitivity_recalc) {
    py::list pair = unpack(self.attr("_get_actual_levels_for_update")(
                               py::arg("force_resample_all") = force_resample_all,
                               py::arg("force_sensitivity_recalc") = force_sensitivity_recalc),
                           2);
    py::object min_lvl =
        rich_compare(pair[0], pair[1], Py_LE) ? py::object(pair[0]) : py::object(pair[1]);
    py::list levels = levels_of(self);
    py::object buffer = self.attr("buffer_node");

    if (!own_member(self, "CoresetTree", "_mark_samples_on_node")) {
        // A replaced node step is called for every node, as it asks.
        for (std::size_t l = 0; l < levels.size(); ++l) {
            if (rich_compare(py::int_(l), min_lvl, Py_LT)) continue;
            py::list level = py::list(levels[l]);
            for (std::size_t i = 0; i < level.size(); ++i)
                self.attr("_mark_samples_on_node")(
                    py::arg("node") = level[i], py::arg("level_index") = py::int_(l),
                    py::arg("node_index") = py::int_(i), py::arg("indices") = indices,
                    py::arg("is_removing") = is_removing, py::arg("is_buffer") = false);
        }
        if (!buffer.is_none())
            self.attr("_mark_samples_on_node")(
                py::arg("node") = buffer, py::arg("level_index") = 0, py::arg("node_index") = 0,
                py::arg("indices") = indices, py::arg("is_removing") = is_removing,
                py::arg("is_buffer") = true);
        return;
    }

    // One set of the changed values for the whole walk; every affected node
    // stripped and flagged first, the metadata recomputed after, leaves first.
    ValueSet changed(indices);
    const bool removing = truthy(is_removing);
    struct Marked {
        py::object node;
        std::size_t level, index;
        bool buffer;
    };
    std::vector<Marked> marked;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        if (rich_compare(py::int_(l), min_lvl, Py_LT)) continue;
        py::list level = py::list(levels[l]);
        for (std::size_t i = 0; i < level.size(); ++i) {
            py::object node = level[i];
            if (node.is_none()) continue;
            if (strip_and_flag(node, changed, removing)) marked.push_back({node, l, i, false});
        }
    }
    if (!buffer.is_none() && strip_and_flag(buffer, changed, removing))
        marked.push_back({buffer, 0, 0, true});
    for (const Marked &m : marked)
        recompute_metadata(self, m.node, py::int_(m.level), py::int_(m.index), m.buffer);
}

// ------------------------------------------------------------ removal report

void samples_removed_telemetry_send(py::object self, py::object indices) {
    py::list levels = levels_of(self);
    if (levels.size() == 0) return;
    ValueSet removed(indices);
    std::size_t total = 0, hit = 0;
    for (py::handle node : py::list(levels[0])) {
        if (node.is_none()) continue;
        py::object idx = node.attr("indexes");
        if (idx.is_none()) continue;
        total += tree::length(idx);
        hit += removed.count(idx);
    }
    py::object layer = self.attr("plimset");
    py::object buffer = self.attr("buffer_node");
    if (!layer.is_none() && truthy(layer.attr("has_buffer")()) && !buffer.is_none()) {
        py::object idx = buffer.attr("indexes");
        if (!idx.is_none()) {
            total += tree::length(idx);
            hit += removed.count(idx);
        }
    }
    telemetry("Samples removed", count_report("% on the tree", hit, total));
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method(
        "_mark_samples_on_node(self, node, level_index, node_index, indices, is_removing, "
        "is_buffer)",
        "Mark `node` dirty when its build rows meet `indices`: removed values leave its\n"
        "samples, its metadata is computed again from its rows.",
        mark_samples_on_node);
    c.method(
        "_mark_samples_on_tree(self, indices, is_removing=False, force_resample_all: int | None = "
        "None, "
        "force_sensitivity_recalc: int | None = None)",
        "Mark every node whose build rows meet `indices`, from the lowest level the\n"
        "re-sampling reaches upwards, the buffer node last.",
        mark_samples_on_tree);
    c.method("_samples_removed_telemetry_send(self, indices)",
             "Report how many of the tree's samples (leaves and buffered rows) `indices` removes.",
             samples_removed_telemetry_send);
}

// ------------------------------------------------------------ leaf counts

// The represented counts of the leaves that keep only their samples.
//
// Without `save_all` a leaf's store holds only its sampled rows: the rows it
// stands for beyond them are read by no later operation, and the leaf is
// re-sampled only at a forced level.  Its count follows what its samples
// show instead: each live sample of class c stands for count_c * w / W_c
// rows (w its weight, W_c the weight of the leaf's live samples of class
// c).  A removed sample takes its share out of its class; a sample that
// changes class carries its share to the new class.  A class whose samples
// are all gone drops to 0, a leaf none of whose samples is touched keeps its
// count.  The buffer node keeps all its rows: there each row is a sample of
// weight 1 and its count follows its rows exactly, though the node itself
// waits for a forced re-sampling.  With `save_all` every leaf keeps all its
// rows and is counted from them when it is re-sampled.
//
// Called before the store changes, so that the samples still show their
// former classes.  `new_y` is None for a removal, else the new targets,
// one per index value.

// A whole count from a share: rounded half away from zero, never below 0
// (nor a NaN, which weights of no use would give).
py::object whole(double v) {
    if (!(v > 0.0)) return py::int_(0);
    return py::int_(v < 9.0e18 ? std::llround(v) : 9000000000000000000LL);
}

double as_double(const py::handle &v) { return py::float_(py::reinterpret_borrow<py::object>(v)); }

void add_to(py::dict &d, const py::handle &key, double v) {
    py::object k = py::reinterpret_borrow<py::object>(key);
    d[k] = (d.contains(k) ? as_double(d[k]) : 0.0) + v;
}

bool is_number(const py::handle &v) {
    return PyNumber_Check(v.ptr()) && !py::isinstance<py::array>(v) && !PyBool_Check(v.ptr());
}

// Whether two counts are equal: two dictionaries or two numbers.
bool same_count(const py::handle &a, const py::handle &b) {
    const bool dicts = PyDict_Check(a.ptr()) && PyDict_Check(b.ptr());
    if (!dicts && !(is_number(a) && is_number(b))) return false;
    return rich_compare(a, b, Py_EQ);
}

void shift_leaf_counts(const py::object &self, const py::object &indices, const py::object &new_y) {
    if (truthy(self.attr("save_all"))) return;
    const bool classification = truthy(self.attr("is_classification"));
    // New targets move rows between classes: nothing to do without classes.
    if (!new_y.is_none() && !classification) return;
    py::object np = mattr("np");
    ValueSet changed(indices);
    py::dict target_of;
    if (!new_y.is_none()) {
        py::list keys = tree::values_array(indices).attr("tolist")();
        py::list values = np.attr("ravel")(np.attr("asarray")(new_y)).attr("tolist")();
        for (std::size_t i = 0; i < keys.size(); ++i) target_of[keys[i]] = values[i];
    }
    // A list of its own: the tree's level list stays as it is.
    py::list levels = levels_of(self), nodes;
    if (levels.size() > 0)
        for (py::handle leaf : levels[0]) nodes.append(leaf);
    py::object buffer = self.attr("buffer_node");
    if (!buffer.is_none()) nodes.append(buffer);
    for (py::handle leaf : nodes) {
        if (leaf.is_none()) continue;
        // The buffer node keeps all its rows: each stands for one row.
        const bool all_rows = leaf.is(buffer);
        py::object idx = leaf.attr(all_rows ? "build_indexes" : "indexes");
        if (idx.is_none() || tree::length(idx) == 0 || !changed.any(idx)) continue;
        py::object w = all_rows ? py::object(np.attr("ones")(tree::length(idx)))
                                : py::object(leaf.attr("weights"));
        if (w.is_none()) continue;
        // The leaf's live samples, with their weights and (former) classes.
        py::list read =
            unpack(self.attr("_get_by_index")(idx, w, py::arg("with_removed") = false), 2);
        py::tuple rows = py::tuple(read[0]);
        std::vector<char> hit = changed.mask(rows[0]);
        py::list weights = np.attr("ravel")(np.attr("asarray")(read[1])).attr("tolist")();
        if (weights.size() != hit.size()) continue;
        py::object count = leaf.attr("n_represents");
        const bool same_sum = same_count(leaf.attr("sum_orig_weights"), count);
        if (!classification) {
            if (!is_number(count)) continue;
            double all = 0.0, gone = 0.0;
            for (std::size_t i = 0; i < weights.size(); ++i) {
                all += as_double(weights[i]);
                if (hit[i]) gone += as_double(weights[i]);
            }
            if (gone <= 0.0 || all <= 0.0) continue;
            count = whole(as_double(count) * (all - gone) / all);
        } else {
            if (rows[2].is_none() || !PyDict_Check(count.ptr())) continue;
            py::list labels = np.attr("ravel")(np.attr("asarray")(rows[2])).attr("tolist")();
            py::list inds = np.attr("ravel")(np.attr("asarray")(rows[0])).attr("tolist")();
            if (labels.size() != hit.size() || inds.size() != hit.size()) continue;
            // Per class: the weight of all live samples, of those removed, and
            // of those that move, by their new class.
            py::dict all, gone, moves;
            bool touched = false;
            for (std::size_t i = 0; i < labels.size(); ++i) {
                const double wi = as_double(weights[i]);
                add_to(all, labels[i], wi);
                if (!hit[i]) continue;
                if (new_y.is_none()) {
                    add_to(gone, labels[i], wi);
                    touched = true;
                    continue;
                }
                py::object at = inds[i];
                if (!target_of.contains(at)) continue;
                py::object to = target_of[at];
                if (rich_compare(to, labels[i], Py_EQ)) continue;
                add_to(moves, py::make_tuple(labels[i], to), wi);
                touched = true;
            }
            if (!touched) continue;
            py::dict counts = tree::dict_copy(count);
            auto share = [&](const py::handle &cls, double weight) {
                py::object c = py::reinterpret_borrow<py::object>(cls);
                if (!counts.contains(c)) return 0.0;
                const double total = as_double(all[c]);
                return total > 0.0 ? as_double(counts[c]) * weight / total : 0.0;
            };
            for (auto item : gone) {
                py::object c = py::reinterpret_borrow<py::object>(item.first);
                if (counts.contains(c))
                    counts[c] = whole(as_double(counts[c]) - share(c, as_double(item.second)));
            }
            for (auto item : moves) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item.first);
                py::object from = pair[0], to = pair[1];
                if (!counts.contains(from)) continue;
                const long long have = py::int_(counts[from]).cast<long long>();
                const long long moved = std::min(
                    py::int_(whole(share(from, as_double(item.second)))).cast<long long>(), have);
                counts[from] = py::int_(have - moved);
                counts[to] = py::int_(
                    (counts.contains(to) ? py::int_(counts[to]).cast<long long>() : 0LL) + moved);
            }
            // Classes without a row left are no longer named, as when a
            // leaf is counted from its rows.
            py::dict kept;
            for (auto item : counts)
                if (as_double(item.second) != 0.0) kept[item.first] = item.second;
            count = kept;
        }
        leaf.attr("n_represents") = count;
        if (same_sum)
            leaf.attr("sum_orig_weights") =
                PyDict_Check(count.ptr()) ? py::object(tree::dict_copy(count)) : count;
    }
}

// ------------------------------------------------------------ the operations

// The levels of a later re-sampling, checked now (unless it is deferred) so
// that a call refused for them changes nothing.
void check_levels(const py::object &self, const py::object &force_resample_all,
                  const py::object &force_sensitivity_recalc, const py::object &force_do_nothing) {
    if (truthy(force_do_nothing)) return;
    self.attr("_get_actual_levels_for_update")(
        py::arg("force_resample_all") = force_resample_all,
        py::arg("force_sensitivity_recalc") = force_sensitivity_recalc);
}

void call_update(const py::object &self, const py::object &fra, const py::object &fsr,
                 const py::object &fdn) {
    self.attr("_update")(fra, fsr, fdn);
}

void remove_samples(py::object self, py::object indices, py::object force_resample_all,
                    py::object force_sensitivity_recalc, py::object force_do_nothing) {
    indices = settle_indices(indices);
    tree::check_index_values(self, indices, "remove_samples");
    check_levels(self, force_resample_all, force_sensitivity_recalc, force_do_nothing);
    self.attr("_samples_removed_telemetry_send")(indices);
    shift_leaf_counts(self, indices, py::none());
    self.attr("_remove")(indices);
    self.attr("_mark_samples_on_tree")(py::arg("indices") = indices, py::arg("is_removing") = true);
    call_update(self, force_resample_all, force_sensitivity_recalc, force_do_nothing);
}

void check_one_per_index(const py::object &indices, const py::object &values, const char *what) {
    const std::size_t n = tree::length(indices);
    const std::size_t m = rows_of(values);
    if (m == static_cast<std::size_t>(-1) || m != n)
        raise(
            PyExc_ValueError,
            std::string(what) + " must hold one " + (std::string(what) == "y" ? "value" : "row") +
                " per index value: " + std::to_string(n) + " index values, " +
                (m == static_cast<std::size_t>(-1) ? std::string("a scalar") : std::to_string(m)) +
                " given");
}

void update_targets(py::object self, py::object indices, py::object y,
                    py::object force_resample_all, py::object force_sensitivity_recalc,
                    py::object force_do_nothing) {
    indices = settle_indices(indices);
    tree::check_index_values(self, indices, "update_targets");
    if (y.is_none()) raise(PyExc_ValueError, "y must hold one value per index value, got None");
    check_one_per_index(indices, y, "y");
    check_levels(self, force_resample_all, force_sensitivity_recalc, force_do_nothing);
    shift_leaf_counts(self, indices, y);
    self.attr("_replace")(indices, py::arg("y") = y);
    self.attr("_mark_samples_on_tree")(py::arg("indices") = indices);
    call_update(self, force_resample_all, force_sensitivity_recalc, force_do_nothing);
}

void update_features(py::object self, py::object indices, py::object X, py::object feature_names,
                     py::object force_resample_all, py::object force_sensitivity_recalc,
                     py::object force_do_nothing) {
    indices = settle_indices(indices);
    tree::check_index_values(self, indices, "update_features");
    // Features left out keep their current values: the stored ones, or
    // those of the rows the chunk layer still buffers.
    py::object layer = self.attr("plimset");
    py::object buffered = py::none();
    if (!layer.is_none() && truthy(layer.attr("has_buffer")()))
        buffered = layer.attr("get_buffer")();
    py::object rows =
        mattr("process_features")(X, self.attr("data_manager"), feature_names,
                                  py::arg("indices") = indices, py::arg("buffer") = buffered);
    check_one_per_index(indices, rows, "X");
    check_levels(self, force_resample_all, force_sensitivity_recalc, force_do_nothing);
    self.attr("_replace")(indices, py::arg("X") = rows);
    self.attr("_mark_samples_on_tree")(py::arg("indices") = indices);
    call_update(self, force_resample_all, force_sensitivity_recalc, force_do_nothing);
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method(
        "remove_samples(self, indices, force_resample_all: int | None, "
        "force_sensitivity_recalc: int | None, force_do_nothing)",
        "Remove rows from the store and from the tree's samples, then re-sample the\n"
        "affected nodes.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "indices : iterable\n"
        "    The index values of the rows.\n" FORCE_LEVELS_DOC FORCE_DO_NOTHING_DOC
        "\n" FORCE_LEVEL_RAISES_DOC,
        remove_samples);
    c.method(
        "update_targets(self, indices, y, force_resample_all: int | None, "
        "force_sensitivity_recalc: int | None, force_do_nothing)",
        "Store new targets of some rows, then re-sample the affected nodes.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "indices : iterable\n"
        "    The index values of the rows.\n"
        "y : array-like of shape (len(indices),)\n"
        "    Their new targets.\n" FORCE_LEVELS_DOC FORCE_DO_NOTHING_DOC
        "\n" FORCE_LEVEL_RAISES_DOC,
        update_targets);
    c.method(
        "update_features(self, indices, X, feature_names, force_resample_all: int | None, "
        "force_sensitivity_recalc: int | None, force_do_nothing)",
        "Store new values of some features of some rows (the other features keep\n"
        "their values), then re-sample the affected nodes.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "indices : iterable\n"
        "    The index values of the rows.\n"
        "X : array-like of shape (len(indices), len(feature_names))\n"
        "    The new values.\n"
        "feature_names : iterable of str\n"
        "    The features the columns of `X` hold.\n" FORCE_LEVELS_DOC FORCE_DO_NOTHING_DOC
        "\n" FORCE_LEVEL_RAISES_DOC,
        update_features);
}

void filter_out_samples(py::object self, py::object filter_function, py::object force_resample_all,
                        py::object force_sensitivity_recalc, py::object force_do_nothing) {
    py::list chunk_ids;
    for (py::handle node : py::list(self.attr("get_leaves")(py::arg("with_buffer") = true)))
        chunk_ids.append(node.attr("chunk_node_id"));
    py::object selected =
        self.attr("plimset").attr("filter_out_samples")(filter_function, chunk_ids);
    self.attr("remove_samples")(py::arg("indices") = selected,
                                py::arg("force_resample_all") = force_resample_all,
                                py::arg("force_sensitivity_recalc") = force_sensitivity_recalc,
                                py::arg("force_do_nothing") = force_do_nothing);
}

void update_dirty(py::object self, py::object force_resample_all,
                  py::object force_sensitivity_recalc) {
    self.attr("_update")(force_resample_all, force_sensitivity_recalc);
}

void replace(py::object self, py::object indices, py::object X, py::object y) {
    self.attr("data_manager").attr("replace")(indices, py::arg("X") = X, py::arg("y") = y);
    // A tree restored from its data has no chunk layer, and so no buffered rows.
    py::object layer = self.attr("plimset");
    if (!layer.is_none()) layer.attr("update_buffer")(indices, py::arg("X") = X, py::arg("y") = y);
}

void update(py::object self, py::object force_resample_all, py::object force_sensitivity_recalc,
            py::object force_do_nothing, py::object) {
    if (truthy(force_do_nothing)) return;
    py::list pair = unpack(self.attr("_get_actual_levels_for_update")(
                               py::arg("force_resample_all") = force_resample_all,
                               py::arg("force_sensitivity_recalc") = force_sensitivity_recalc),
                           2);
    self.attr("_process_samples_on_tree")(
        py::arg("actual_min_level_to_do_replacement") = pair[0],
        py::arg("actual_min_level_to_do_full_replacement") = pair[1],
        py::arg("force_do_nothing") = force_do_nothing);
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method(
        "filter_out_samples(self, filter_function, force_resample_all, force_sensitivity_recalc, "
        "force_do_nothing)",
        "Remove the rows that `filter_function` selects, chunk by chunk, then\n"
        "re-sample the affected nodes.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "filter_function : callable\n"
        "    `filter_function(ind, X, y, props)`, called with the arrays of one\n"
        "    chunk's rows (`y` and `props` may be None), returns the indices of the\n"
        "    rows to remove.\n" FORCE_LEVELS_DOC FORCE_DO_NOTHING_DOC "\n" FORCE_LEVEL_RAISES_DOC,
        filter_out_samples);
    c.method(
        "update_dirty(self, force_resample_all: int | None, force_sensitivity_recalc: int | None)",
        "Re-sample every node that awaits it.\n"
        "\n"
        "Parameters\n"
        "----------\n" FORCE_LEVELS_DOC "\n" FORCE_LEVEL_RAISES_DOC,
        update_dirty);
    c.method("_replace(self, indices, X=None, y=None)",
             "Write new features and/or targets into the store and the chunk layer's buffer.",
             replace);
    c.method(
        "_update(self, force_resample_all, force_sensitivity_recalc, force_do_nothing=False, "
        "update_leaves=True)",
        "Re-sample the dirty nodes with the levels the force arguments give.", update);
}

// ------------------------------------------------------------ random samples

void remove_random_sample_indices(py::object self, py::object indices) {
    py::object np = mattr("np");
    py::list nodes = self.attr("get_leaves")(py::arg("with_buffer") = true);
    ValueSet gone(indices);
    for (py::handle node : nodes) {
        py::object sample = node.attr("random_sample_indexes");
        if (sample.is_none()) continue;
        std::vector<char> hit = gone.mask(sample);
        py::object left = tree::select_flags(tree::values_array(sample), hit, false);
        // Sorted, each value once.
        py::list values = py::list(py::set(left.attr("tolist")()));
        values.attr("sort")();
        node.attr("random_sample_indexes") = np.attr("array")(values);
    }
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("_remove_random_sample_indices(self, indices)",
             "Removes indices from the random samples.\n\n"
             "Parameters\n----------\nindices\n    A list of indices.",
             remove_random_sample_indices);
}

}  // namespace
