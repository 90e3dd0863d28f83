// Growth of the tree: levels and fathers over complete groups of siblings,
// a father's coreset from its children's samples, and the reading of node
// rows back from the data manager in the caller's order.
#include "tree_internal.hpp"

#include <string>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::empty_array;
using tessaryn::tree::leaf_factor_of;

namespace {

// ------------------------------------------------------------ reading rows

py::object get_by_index_impl(py::object self, py::object ind, py::tuple arrays,
                             py::object with_props, py::object with_removed) {
    py::object ds = self.attr("data_manager")
                        .attr("get_by_index")(ind, py::arg("with_props") = with_props,
                                              py::arg("with_removed") = with_removed);
    // The Dataset is taken apart by position: field 0 holds the index values of the rows that came
    // back, which may be fewer than were asked for.
    py::tuple fields = py::tuple(ds);
    py::object returned = fields[0];
    py::object extra = py::none();
    // Extra arrays are cut down to the returned rows first, and `ind` is replaced with them, so
    // that rows and arrays still line up when some indices were dropped.
    if (arrays.size() > 0) {
        py::list picked = unpack(
            mattr("isin_select")(*arrays, py::arg("idxs") = ind, py::arg("test_idxs") = returned,
                                 py::arg("return_index") = true),
            2);
        extra = picked[0];
        ind = picked[1];
    }
    py::object out = tree::rows_in_request_order(fields, ind, returned);
    if (arrays.size() == 0) return out;
    py::list result;
    result.append(out);
    for (py::handle a : extra) result.append(a);
    return py::tuple(result);
}

// Goes through the attribute `_get_by_index` rather than calling the C++ body, so a subclass that
// overrides it also changes the public read.
py::object get_by_index(py::object self, py::object ind, py::tuple arrays, py::object with_props,
                        py::object with_removed) {
    return self.attr("_get_by_index")(ind, *arrays, py::arg("with_props") = with_props,
                                      py::arg("with_removed") = with_removed);
}

// Gives zero rows but keeps the feature width where it is known: with `n_features` 12, X has shape
// (0, 12). A missing, failing or unconvertible count falls back to (0, 0).
py::object empty_dataset(const py::object &self) {
    py::object np = mattr("np");
    std::size_t cols = 0;
    try {
        py::object n = self.attr("data_manager").attr("n_features");
        if (!n.is_none()) cols = n.cast<std::size_t>();
    } catch (py::error_already_set &e) {
        // Ordinary errors are swallowed, while KeyboardInterrupt and SystemExit, which do not
        // derive from Exception, still get through.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (py::cast_error &) {
    }
    return mattr("Dataset")(
        empty_array("int64"),
        np.attr("empty")(py::make_tuple(0, cols), py::arg("dtype") = np.attr("float64")));
}

// Reads the nodes' rows in one request, their build indexes joined in the order of `nodes`. Nodes
// without build indexes add nothing.
py::object by_build_indexes(const py::object &self, const py::list &nodes,
                            const py::object &with_props) {
    py::list parts;
    for (py::handle node : nodes) {
        py::object b = node.attr("build_indexes");
        if (!b.is_none()) parts.append(b);
    }
    // `np.concatenate` refuses an empty list, so this case has to leave before the join.
    if (parts.size() == 0) return empty_dataset(self);
    py::object ind = mattr("np").attr("concatenate")(parts);
    if (tree::length(ind) == 0) return empty_dataset(self);
    return self.attr("_get_by_index")(ind, py::arg("with_props") = with_props);
}

// A node's rows as the store keeps them hold the targets of mixed-type
// labels as their category codes; the tree reads them as their labels, as
// reads by index give them and as the build saw them.
py::object decoded_targets(const py::object &dm, const py::object &rows) {
    py::object y = py::getattr(rows, "y", py::none());
    // Rows without targets, or of a type that has no namedtuple-style `_replace`, are handed back
    // unchanged.
    if (y.is_none() || tree::length(y) == 0 || !py::hasattr(rows, "_replace")) return rows;
    return rows.attr("_replace")(py::arg("y") = dm.attr("decode_categorical_y")(y));
}

py::object get_by_nodes(py::object self, py::object nodes_in, py::object with_props) {
    // The nodes may be walked twice, here and again in by_build_indexes; a list keeps a one-shot
    // iterator from being used up by the first pass.
    py::list nodes = py::list(nodes_in);
    if (nodes.size() == 0) return empty_dataset(self);
    py::list ids;
    bool all_stored = true;
    for (py::handle node : nodes) {
        // One node without a chunk id sends the whole request to the read by index, so the result
        // comes from a single source even for a mix of leaves and fathers.
        py::object id = node.attr("chunk_node_id");
        // A father is no stored chunk: its rows are read by index.
        if (id.is_none() || !truthy(id)) all_stored = false;
        ids.append(id);
    }
    if (!all_stored) return by_build_indexes(self, nodes, with_props);
    try {
        py::object dm = self.attr("data_manager");
        return decoded_targets(dm,
                               dm.attr("get_by_nodes")(ids, py::arg("with_props") = with_props));
    } catch (py::error_already_set &e) {
        // NotImplementedError means the store cannot read by node, and the read by index takes
        // over. Any other error is passed on, so a real read failure is not hidden by the
        // fallback.
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    return by_build_indexes(self, nodes, with_props);
}

// ------------------------------------------------------------ growth

void update_tree(py::object self, py::object add_empty) {
    // When `tree` is a list, `levels` is that same list and not a copy. The growth below relies on
    // this: new levels and fathers must be visible to `_all_my_sons`, which reads `self.tree`
    // again.
    py::list levels = self.attr("tree");
    if (levels.size() == 0) return;
    const std::size_t lf = leaf_factor_of(self);
    const bool placeholders = truthy(add_empty);
    auto level_len = [&](std::size_t l) { return tree::length(levels[l]); };
    // Adds levels until the leaf count is below leaf_factor ** levels. With a factor of 2 and 5
    // leaves: 5 >= 2 adds a level, 5 >= 4 adds another, 5 < 8 stops, giving three levels with room
    // for 5, 2 and 1 nodes.
    for (;;) {
        // lf ** number of levels, without overflow.
        std::size_t span = 1;
        bool huge = false;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            // The test comes before the multiplication because an unsigned product would wrap
            // around silently. A span too large for the type exceeds any possible leaf count, so
            // growth ends there.
            if (span > static_cast<std::size_t>(-1) / lf) {
                huge = true;
                break;
            }
            span *= lf;
        }
        if (huge || level_len(0) < span) break;
        levels.append(py::list());
    }
    const std::size_t n_levels = levels.size();
    // Works upwards from the leaves, since the fathers added to one level are the children counted
    // in the next pass.
    for (std::size_t l = 0; l + 1 < n_levels; ++l) {
        // Whole division ignores an incomplete last group. With a factor of 3, 7 nodes and 1
        // father present, 2 are expected, so one father is made from the children 3, 4 and 5.
        const std::size_t expected = level_len(l) / lf;
        const std::size_t actual = level_len(l + 1);
        if (expected < actual) raise_none(PyExc_AssertionError);
        for (std::size_t first = actual * lf; first < expected * lf; first += lf) {
            // Placeholders count towards a level's length like real nodes, so levels above get
            // theirs too, and a later call without `add_empty` does not replace them.
            py::object father = placeholders ? py::object(py::none())
                                             : py::object(self.attr("_create_father_node")(
                                                   py::int_(l + 1), py::int_(first)));
            levels[l + 1].attr("append")(father);
        }
    }
}

py::object all_my_sons(py::object self, py::object level, py::object fs_idx) {
    if (!rich_compare(level, py::int_(0), Py_GT))
        raise(PyExc_AssertionError, "Leaf level has no sons");
    py::object np = mattr("np");
    py::object below = self.attr("tree")[number_op(PyNumber_Subtract, level, py::int_(1))];
    // A slice is clipped at the end of the level, so a group cut short yields fewer children
    // instead of an error.
    PyObject *sl = PySlice_New(
        fs_idx.ptr(), number_op(PyNumber_Add, fs_idx, self.attr("leaf_factor")).ptr(), nullptr);
    if (!sl) throw py::error_already_set();
    py::list children = py::list(below[py::reinterpret_steal<py::object>(sl)]);
    py::list idx_parts, w_parts;
    // The typed empty arrays let the joins work for a group without children, which then yields
    // empty int64 and float64 arrays.
    idx_parts.append(empty_array("int64"));
    w_parts.append(empty_array("float64"));
    py::object sum_w = self.attr("_init_n_represents")();
    py::object n_rep = self.attr("_init_n_represents")();
    py::object add = self.attr("_add_n_represents");
    for (py::handle child : children) {
        idx_parts.append(child.attr("indexes"));
        w_parts.append(child.attr("weights"));
        n_rep = add(n_rep, child.attr("n_represents"));
        sum_w = add(sum_w, child.attr("sum_orig_weights"));
    }
    return py::make_tuple(np.attr("concatenate")(idx_parts), np.attr("concatenate")(w_parts), sum_w,
                          n_rep, children);
}

// The children of a new father follow each other in sequence order.
void check_sequential(const py::object &self, const py::list &children) {
    self.attr("_check_data_is_sequential")(children);
}

// Merges the children's samples, from the node cache where present and from the store otherwise,
// and samples the father's coreset from that union. The caller places the node in the tree.
py::object create_father_node(py::object self, py::object father_level, py::object fs_idx) {
    py::object np = mattr("np");
    py::list sons = unpack(self.attr("_all_my_sons")(father_level, fs_idx), 5);
    py::object sum_w = sons[2], n_rep = sons[3];
    py::list children = sons[4];
    py::object dm = self.attr("data_manager");
    // The order check runs before any cache entry is taken out, so a failed check leaves the
    // cached data in place.
    if (!dm.attr("data_params").attr("seq_column").is_none()) check_sequential(self, children);

    py::list gathered, missing_idx, missing_w;
    for (py::handle child : children) {
        // A cached entry is read as (indexes, X, y, weights, props). Cached children come first
        // and all others follow as one block, so rows need not be in child order: with the first
        // child uncached and the second cached, the second's rows lead.
        py::object entry =
            self.attr("_get_node_data_from_cache")(child.attr("node_id"), py::arg("remove") = true);
        if (!entry.is_none()) {
            gathered.append(entry);
        } else {
            missing_idx.append(child.attr("indexes"));
            missing_w.append(child.attr("weights"));
        }
    }
    if (missing_idx.size() > 0) {
        py::object ind = np.attr("concatenate")(missing_idx);
        py::object w = np.attr("concatenate")(missing_w);
        // Children without samples need no read and add no entry.
        if (tree::length(ind) > 0) {
            py::object result;
            // The lock covers just the store read. The weights travel as an extra array, so they
            // come back restricted and ordered like the rows.
            with_block(mattr("ThreadPoolManager")().attr("dm_lock"), [&] {
                result = self.attr("_get_by_index")(ind, w, py::arg("with_props") = true);
            });
            py::list rw = unpack(result, 2);
            py::object ds = rw[0];
            const std::size_t asked = tree::length(ind), got = tree::length(ds.attr("ind"));
            // The represented counts and weight totals are summed from the children themselves, so
            // missing rows do not lower them.
            if (got < asked)
                mattr("user_warning")(
                    "The data manager returned " + std::to_string(got) + " of the " +
                    std::to_string(asked) +
                    " sample rows asked for a father node; the missing rows and their "
                    "weights are left out of its coreset");
            // Same field order as a cached entry, because the loop below joins both kinds by
            // position.
            gathered.append(py::make_tuple(ds.attr("ind"), ds.attr("X"), ds.attr("y"), rw[1],
                                           ds.attr("props")));
        }
    }

    py::object fields[5];
    for (int f = 0; f < 5; ++f) {
        // The first entry decides whether a field exists, so all entries must agree on which
        // fields are None. With nothing gathered, all five fields are None.
        if (gathered.size() == 0 || gathered[0][py::int_(f)].is_none()) {
            fields[f] = py::none();
            continue;
        }
        py::list parts;
        for (py::handle entry : gathered) parts.append(entry[py::int_(f)]);
        fields[f] = np.attr("concatenate")(parts);
    }

    // The father's size is the children's total divided by the leaf factor, rounded down: sizes
    // 100 and 151 with a factor of 2 give 251 // 2 = 125. One child with no size, or size 0,
    // leaves it None.
    py::object size = py::none();
    bool all_sized = children.size() > 0;
    py::object total = py::int_(0);
    for (py::handle child : children) {
        py::object s = child.attr("coreset_size");
        if (s.is_none() || !truthy(s)) {
            all_sized = false;
            break;
        }
        total = number_op(PyNumber_Add, total, s);
    }
    if (all_sized) {
        PyObject *r =
            PyNumber_Long(number_op(PyNumber_FloorDivide, total, self.attr("leaf_factor")).ptr());
        if (!r) throw py::error_already_set();
        size = py::reinterpret_steal<py::object>(r);
    }

    py::object father = self.attr("_coreset_it")(
        fields[0], fields[1], fields[2], py::arg("w") = fields[3], py::arg("props") = fields[4],
        py::arg("n_represents") = n_rep, py::arg("coreset_size") = size,
        py::arg("children_nodes") = children);
    father.attr("sum_orig_weights") = sum_w;
    py::list children_metadata;
    for (py::handle child : children) {
        py::object md = child.attr("metadata");
        if (!md.is_none() && truthy(md)) children_metadata.append(md);
    }
    // Has to follow the sampling, as it needs the indexes chosen for the father as well as the
    // full union.
    father.attr("metadata") = dm.attr("get_node_metadata")(
        py::make_tuple(fields[0], fields[1], fields[2]), father.attr("indexes"), children_metadata);
    return father;
}

// The bodies above reach each other through these registered names, as `_update_tree` does with
// `_create_father_node` and that with `_all_my_sons`; renaming one here breaks those calls at run
// time, not at compile time.
TESSARYN_MEMBERS(CoresetTree) {
    c.method("get_by_index(self, ind, *arrays, with_props=False, with_removed=False)",
             "The stored rows of the indices `ind`, in that order; an index the store\n"
             "does not return is dropped.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "ind : array-like\n"
             "    The index values of the rows.\n"
             "*arrays : array-like\n"
             "    Further arrays aligned to `ind`, restricted to the rows returned.\n"
             "with_props : bool, default False\n"
             "    Include the rows' properties.\n"
             "with_removed : bool, default False\n"
             "    Include rows that were removed.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "Dataset or tuple\n"
             "    The rows as a Dataset; with `arrays`, a tuple of the Dataset and those\n"
             "    arrays.",
             get_by_index);
    c.method("_get_by_index(self, ind, *arrays, with_props=False, with_removed=False)",
             "The stored rows of `ind` as a Dataset in the order of `ind` (an index the store\n"
             "does not return is dropped); with extra arrays aligned to `ind`, the tuple of the\n"
             "Dataset and those arrays restricted to the rows returned.",
             get_by_index_impl);
    c.method("_get_by_nodes(self, nodes, with_props=False)",
             "The stored rows of `nodes`: by their stored chunks, or by their build indexes where\n"
             "the store cannot read by node or a node is no stored chunk.",
             get_by_nodes);
    c.method("_create_father_node(self, father_level, fs_idx)",
             "The father on `father_level` of the children starting at `fs_idx` of the level\n"
             "below, sampled from the union of their samples (not placed in the tree).",
             create_father_node);
    c.method("_update_tree(self, add_empty=False)",
             "Add levels as needed and every missing father of a complete group of siblings\n"
             "(None placeholders with `add_empty`).",
             update_tree);
    c.method("_all_my_sons(self, level: int, fs_idx: int)",
             "(indexes, weights, summed sum_orig_weights, summed n_represents, children) of the\n"
             "father on `level` whose first child is `fs_idx`.",
             all_my_sons);
}

}  // namespace
