// Taking whole nodes out of a built tree and bringing it back into shape:
// emptying the addressed nodes and marking their fathers, repairing the
// dirty fathers from what is left of their children, finding the nodes that
// became redundant (empty sub-trees, heads over a single full child),
// pruning them and the levels left without nodes, and regrowing the fathers
// of complete groups.
//
// Addresses are (level, index) with the level counted from the leaves; a
// negative index names the buffer node.  The rows of removed leaves and of
// a removed buffer node leave the store; those of other emptied and pruned
// nodes stay (their rows are their children's).
#include "tree_reading.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::item;
using tessaryn::tree::length;

namespace {

bool exact_int(const py::handle &o) { return PyLong_CheckExact(o.ptr()); }

// The items of `o` as a new tuple, so that code run while they are handled
// cannot change what is walked.
py::tuple snapshot(const py::handle &o) {
    return py::reinterpret_steal<py::tuple>(owned(PySequence_Tuple(o.ptr())).release());
}

// An exact int as an index, clipped at the ends of the index range (a
// position beyond every level names no node either way).
Py_ssize_t clipped(const py::handle &o) {
    const Py_ssize_t v = PyNumber_AsSsize_t(o.ptr(), nullptr);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The levels of the tree as a list, or None when the tree has none set.
py::object levels_of(const py::object &self) { return self.attr("tree"); }

std::size_t level_count(const py::object &levels) { return levels.is_none() ? 0 : length(levels); }

// ------------------------------------------------------------ children analysis

py::object analyze_full_children(py::object self, py::object level_idx, py::object node_idx,
                                 py::object root_zero) {
    py::object children =
        self.attr("get_children")(level_idx, node_idx, py::arg("root_zero") = root_zero);
    // A snapshot: nothing a node runs can change what is walked here.
    py::tuple nodes = snapshot(children);
    if (nodes.size() == 0) return py::make_tuple(py::none(), py::none(), py::none(), py::none());
    py::object np = mattr("np");
    // Filled one by one: np.array(nodes) would look inside a node that
    // happens to be a sequence.
    py::object arr = np.attr("empty")(
        nodes.size(), py::arg("dtype") = py::module_::import("builtins").attr("object"));
    py::list flags;
    std::size_t n_full = 0;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        py::object node = nodes[k];
        if (PySequence_SetItem(arr.ptr(), static_cast<Py_ssize_t>(k), node.ptr()) < 0)
            throw py::error_already_set();
        const bool full = !truthy(node.attr("is_empty")());
        flags.append(py::bool_(full));
        if (full) ++n_full;
    }
    py::object mask = np.attr("array")(flags, py::arg("dtype") = np.attr("bool_"));
    py::object full_children = item(arr, mask);
    return py::make_tuple(arr, flags, full_children, py::int_(n_full));
}

// ------------------------------------------------------------ father repair

void recompute_parents_after_node_removal(py::object self) {
    py::object deepcopy = mattr("copy").attr("deepcopy");
    // Levels and their lengths are read anew at every step: a father is
    // examined after its children, as they were repaired.
    for (std::size_t L = 0;; ++L) {
        py::object levels = levels_of(self);
        if (L >= level_count(levels)) break;
        for (std::size_t j = 0;; ++j) {
            py::object level = item(levels_of(self), py::int_(L));
            if (j >= length(level)) break;
            py::object node = item(level, py::int_(j));
            if (node.is_none() || !truthy(node.attr("dirty"))) continue;
            py::list analysis = unpack(self.attr("_analyze_full_children")(
                                           py::int_(L), py::int_(j), py::arg("root_zero") = false),
                                       4);
            py::object nr = analysis[3];
            // A node without children (a leaf whose re-sampling a sample
            // operation deferred) has nothing to be repaired from: it stays
            // as it is, dirty, for the re-sampling to take up.
            if (nr.is_none()) continue;
            if (rich_compare(nr, py::int_(0), Py_EQ)) {
                node.attr("clear")();
            } else if (rich_compare(nr, py::int_(1), Py_EQ)) {
                py::object child = item(analysis[2], py::int_(0));
                py::object copy = deepcopy(child);
                copy.attr("node_id") = node.attr("node_id");
                if (PyObject_SetItem(level.ptr(), py::int_(j).ptr(), copy.ptr()) < 0)
                    throw py::error_already_set();
            } else {
                py::object first = item(analysis[0], py::int_(0));
                py::object where = self.attr("_where_is_node")(first.attr("node_id"));
                py::object p = item(where, py::int_(1));
                py::object father = self.attr("_create_father_node")(py::int_(L), p);
                if (PyObject_SetItem(level.ptr(), py::int_(j).ptr(), father.ptr()) < 0)
                    throw py::error_already_set();
            }
        }
    }
}

// ------------------------------------------------------------ removal and marking

void mark_parents_dirty_recursive(py::object self, py::object node_idx) {
    py::list address = unpack(node_idx, 2);
    py::object level = address[0], index = address[1];
    // The buffer node has no father.
    if (rich_compare(index, py::int_(0), Py_LT)) return;
    py::object get_parent = self.attr("_get_parent");
    py::object get_node = self.attr("_get_node");
    // Up the chain of existing fathers, to the head of the node's tree or
    // to the first father already marked (those above it were marked then).
    for (;;) {
        py::object parent = get_parent(level, index, py::arg("as_idx") = true);
        if (parent.is_none()) return;
        py::list p = unpack(parent, 2);
        py::object father = get_node(p[0], p[1], false);
        if (truthy(father.attr("dirty"))) return;
        father.attr("dirty") = py::bool_(true);
        level = p[0];
        index = p[1];
    }
}

// Every address of `node_idxs` is checked before any node changes: a pair
// (tuple) of exact ints naming a node of the levels, or the buffer node by
// a negative index when the tree has one.  Returns the nodes, in order.
py::list checked_nodes(const py::object &self, const py::list &node_idxs) {
    py::object levels = levels_of(self);
    const std::size_t n = level_count(levels);
    py::object get_node = self.attr("_get_node");
    py::list nodes;
    for (py::handle a : node_idxs) {
        if (!PyTuple_Check(a.ptr()) || PyTuple_GET_SIZE(a.ptr()) != 2 ||
            !exact_int(PyTuple_GET_ITEM(a.ptr(), 0)) || !exact_int(PyTuple_GET_ITEM(a.ptr(), 1)))
            raise_fmt(PyExc_TypeError,
                      "A node address must be a tuple (level, index) of two ints, got %R", a.ptr());
        py::handle level(PyTuple_GET_ITEM(a.ptr(), 0)), index(PyTuple_GET_ITEM(a.ptr(), 1));
        if (!rich_compare(index, py::int_(0), Py_LT)) {
            if (rich_compare(level, py::int_(0), Py_LT) ||
                rich_compare(level, py::int_(static_cast<Py_ssize_t>(n)), Py_GE))
                raise_fmt(PyExc_IndexError, "Node address %R names no level of the tree", a.ptr());
            if (rich_compare(index, py::int_(static_cast<Py_ssize_t>(length(item(levels, level)))),
                             Py_GE))
                raise_fmt(PyExc_IndexError, "Node address %R names no node of its level", a.ptr());
        }
        py::object node = get_node(level, index, false);
        // A negative index names the buffer node; a slot still reserved for
        // a node being built holds None.
        if (node.is_none())
            raise_fmt(PyExc_IndexError, "Node address %R names no node of the tree", a.ptr());
        nodes.append(node);
    }
    return nodes;
}

// The stored rows of removed leaves and of a removed buffer node leave the
// store, so that a build from the store does not bring them back: a store
// that keeps node tables drops them (and its buffer); one that keys rows by
// index value only (SQL) records their index values as removed.  A store
// that keeps no rows has nothing to drop.
void forget_stored_rows(const py::object &self, const py::list &ids, const py::list &rows,
                        bool buffer) {
    if (truthy(self.attr("is_multitree"))) return;
    py::object dm = self.attr("data_manager");
    if (dm.is_none()) return;
    try {
        dm.attr("remove_nodes")(ids);
        if (buffer) {
            try {
                dm.attr("clear_buffer")();
            } catch (py::error_already_set &e) {
                // no store file or no buffer stored: nothing to drop
                if (!e.matches(PyExc_LookupError)) throw;
            }
        }
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    py::list parts;
    for (py::handle r : rows)
        if (!r.is_none() && length(r) > 0) parts.append(r);
    if (parts.size() == 0) return;
    try {
        dm.attr("remove")(mattr("np").attr("concatenate")(parts));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
}

void remove_nodes(py::object self, py::object node_idxs_in) {
    // A snapshot: the list the caller holds is read once.
    py::list node_idxs =
        py::reinterpret_steal<py::list>(owned(PySequence_List(node_idxs_in.ptr())).release());
    py::list nodes = checked_nodes(self, node_idxs);
    // What the removed leaves and buffer node stored, read before they are
    // emptied.
    py::list ids, rows;
    bool buffer = false;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        py::tuple a = py::reinterpret_borrow<py::tuple>(node_idxs[k]);
        const bool is_buffer = rich_compare(a[1], py::int_(0), Py_LT);
        if (!is_buffer && !rich_compare(a[0], py::int_(0), Py_EQ)) continue;
        py::object node = nodes[k];
        rows.append(node.attr("build_indexes"));
        if (is_buffer) {
            buffer = true;
            continue;
        }
        py::object id = node.attr("chunk_node_id");
        if (!id.is_none() && truthy(id)) ids.append(id);
    }
    py::object mark = self.attr("_mark_parents_dirty_recursive");
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        nodes[k].attr("clear")();
        mark(node_idxs[k]);
    }
    self.attr("resolve_tree")();
    forget_stored_rows(self, ids, rows, buffer);
}

// ------------------------------------------------------------ resolution

// The prune list without the nodes whose removal would leave a father over
// nodes that are not its children.  A father covers the `leaf_factor` nodes
// at its own position times `leaf_factor` on the level below, so a node may
// leave its level only where every node that stays to its right keeps its
// children under it: a node that leaves before a node that stays takes all
// its child positions with it, or it stays in place with its whole sub-tree
// (as the analysis keeps a head over a single full child when a node to its
// right stays).  Without this, the nodes to its right would slide over
// other nodes' children, and rows would be counted twice or not at all.
py::object keep_fathers_over_their_children(const py::object &self, const py::object &prune) {
    // Anything but a list goes to _prune_nodes as it came, to be refused there.
    if (!PyList_Check(prune.ptr())) return prune;
    py::list listed =
        py::reinterpret_steal<py::list>(owned(PySequence_List(prune.ptr())).release());
    py::object levels = levels_of(self);
    const std::size_t n = level_count(levels);
    if (n < 2) return prune;
    const Py_ssize_t lf = PyNumber_AsSsize_t(self.attr("leaf_factor").ptr(), nullptr);
    if (lf == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (lf < 1) return prune;
    std::vector<Py_ssize_t> size(n);
    for (std::size_t L = 0; L < n; ++L)
        size[L] = static_cast<Py_ssize_t>(length(item(levels, py::int_(L))));
    // The positions each level loses; an address naming no node counts nowhere.
    std::vector<std::vector<char>> gone(n);
    for (std::size_t L = 0; L < n; ++L) gone[L].assign(static_cast<std::size_t>(size[L]), 0);
    // Read as _prune_nodes reads them: anything with an integer index.
    auto position = [](const py::handle &v, Py_ssize_t &out) {
        PyObject *ix = PyNumber_Index(v.ptr());
        if (!ix) {
            PyErr_Clear();
            return false;
        }
        const Py_ssize_t x = PyNumber_AsSsize_t(ix, nullptr);
        Py_DECREF(ix);
        if (x == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        out = x;
        return true;
    };
    auto address_of = [&](const py::handle &a, Py_ssize_t &l, Py_ssize_t &i) {
        if (!PyTuple_Check(a.ptr()) && !PyList_Check(a.ptr())) return false;
        if (PySequence_Size(a.ptr()) != 2) {
            PyErr_Clear();
            return false;
        }
        py::object first = item(a, py::int_(0)), second = item(a, py::int_(1));
        if (!position(first, l) || !position(second, i)) return false;
        return l >= 0 && static_cast<std::size_t>(l) < n && i >= 0 &&
               i < size[static_cast<std::size_t>(l)];
    };
    for (py::handle a : listed) {
        Py_ssize_t l, i;
        if (address_of(a, l, i)) gone[static_cast<std::size_t>(l)][static_cast<std::size_t>(i)] = 1;
    }
    // Keep a node and everything below it in place.
    std::vector<std::vector<char>> kept(n);
    for (std::size_t L = 0; L < n; ++L) kept[L].assign(static_cast<std::size_t>(size[L]), 0);
    bool any_kept = false;
    // The first child position of `p` on the level below, when it holds a node.
    auto first_child = [&](std::size_t L, Py_ssize_t p, Py_ssize_t &c) {
        if (p > (size[L - 1] - 1) / lf) return false;
        c = p * lf;
        return c < size[L - 1];
    };
    auto keep_subtree = [&](std::size_t L, Py_ssize_t p) {
        Py_ssize_t lo = p, hi = p + 1;
        for (std::size_t l = L;; --l) {
            hi = std::min(hi, size[l]);
            for (Py_ssize_t k = lo; k < hi; ++k)
                if (gone[l][static_cast<std::size_t>(k)]) {
                    gone[l][static_cast<std::size_t>(k)] = 0;
                    kept[l][static_cast<std::size_t>(k)] = 1;
                    any_kept = true;
                }
            if (l == 0 || lo >= hi || !first_child(l, lo, lo)) break;
            hi = (hi - 1 > (size[l - 1] - 1) / lf) ? size[l - 1] : hi * lf;
        }
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t L = 1; L < n; ++L) {
            bool stays_right = false;
            for (Py_ssize_t p = size[L] - 1; p >= 0; --p) {
                if (!gone[L][static_cast<std::size_t>(p)]) {
                    stays_right = true;
                    continue;
                }
                Py_ssize_t c;
                if (!stays_right || !first_child(L, p, c)) continue;
                bool child_stays = false;
                for (Py_ssize_t k = 0; k < lf && c + k < size[L - 1]; ++k)
                    if (!gone[L - 1][static_cast<std::size_t>(c + k)]) child_stays = true;
                if (!child_stays) continue;
                keep_subtree(L, p);
                stays_right = true;
                changed = true;
            }
        }
    }
    if (!any_kept) return prune;
    py::list out;
    for (py::handle a : listed) {
        Py_ssize_t l, i;
        if (address_of(a, l, i) && kept[static_cast<std::size_t>(l)][static_cast<std::size_t>(i)])
            continue;
        out.append(a);
    }
    return out;
}

void resolve_steps(py::object self);

// The rows a build keeps for a node until its father is made describe the
// node as it was then; after the node was emptied, re-sampled or replaced by
// a copy under its id, a father made from them would stand on rows its
// children no longer hold.  A resolution therefore starts and ends without
// them: the fathers it makes read their children's rows from the store.
void resolve_tree(py::object self) {
    self.attr("_clear_node_data_cache")();
    try {
        resolve_steps(self);
    } catch (py::error_already_set &) {
        try {
            self.attr("_clear_node_data_cache")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    self.attr("_clear_node_data_cache")();
}

void resolve_steps(py::object self) {
    self.attr("_recompute_parents_after_node_removal")();
    py::object heads =
        self.attr("_get_tree_heads")(py::arg("with_buffer") = true, py::arg("get_empty") = true);
    const Py_ssize_t n = static_cast<Py_ssize_t>(level_count(levels_of(self)));
    py::list addresses;
    for (py::handle key : heads) {
        py::list k = unpack(key, 2);
        py::object r = owned(PyNumber_Subtract(py::int_(n - 1).ptr(), k[0].ptr()));
        addresses.append(py::make_tuple(r, k[1]));
    }
    py::object prune = self.attr("_get_nodes_to_prune_after_removal")(addresses, py::int_(n - 1));
    self.attr("_prune_nodes")(keep_fathers_over_their_children(self, prune));
    self.attr("_remove_empty_levels")();
    if (!levels_of(self).is_none()) self.attr("_update_tree")();
}

// ------------------------------------------------------------ prune analysis

// The level of an address (its first item).
py::object level_of(const py::handle &a) { return item(a, py::int_(0)); }

// The highest level below `L` that an address of `pending` stands on, or
// L - 1 when some level is not an exact int (it is then compared level by
// level, as the analysis does); -1 when none.  Levels in between hold no
// address, so the analysis carries everything through them unchanged.
Py_ssize_t next_level(const py::tuple &pending, Py_ssize_t L) {
    Py_ssize_t best = -1;
    for (py::handle a : pending) {
        py::object lv = level_of(a);
        if (!exact_int(lv)) return L - 1;
        const Py_ssize_t v = clipped(lv);
        if (v < L && v > best) best = v;
    }
    return best;
}

py::object nodes_to_prune(py::object self, py::object heads_idxs, py::object level_idx) {
    if (rich_compare(level_idx, py::int_(0), Py_LT)) return heads_idxs;
    // The tree's own analysis walks down the levels itself; an override of
    // it is called for every level below, as the recursion does.
    const bool inner = own_member(self, "CoresetTree", "_get_nodes_to_prune_after_removal");
    py::object analyze = self.attr("_analyze_full_children");
    py::object get_children = self.attr("get_children");
    py::object get_node = self.attr("_get_node");

    py::tuple pending = snapshot(heads_idxs);
    py::object L_obj = level_idx;
    for (;;) {
        py::list R, D;
        for (py::handle a : pending) {
            py::list address = unpack(a, 2);
            if (!rich_compare(address[0], L_obj, Py_EQ)) {
                R.append(a);
                continue;
            }
            py::list analysis =
                unpack(analyze(address[0], address[1], py::arg("root_zero") = false), 4);
            py::object nr = analysis[3];
            if (nr.is_none()) {
                if (truthy(get_node(address[0], address[1], false).attr("is_empty")())) R.append(a);
            } else if (rich_compare(nr, py::int_(1), Py_EQ)) {
                D.append(a);
            } else if (rich_compare(nr, py::int_(0), Py_EQ)) {
                R.append(a);
                for (py::handle c :
                     get_children(address[0], address[1], py::arg("root_zero") = false,
                                                          py::arg("as_idx") = true))
                    R.append(c);
            }
        }
        if (D.size() > 0) {
            // Positions on this level that leave it or are debated: a
            // debated head leaves only when every node to its right does.
            std::unordered_set<Py_ssize_t> going;
            for (py::list *lst : {&R, &D})
                for (py::handle a : *lst) {
                    py::list address = unpack(a, 2);
                    if (rich_compare(address[0], L_obj, Py_EQ) && exact_int(address[1]))
                        going.insert(clipped(address[1]));
                }
            // A level above the tree holds no node.
            py::object levels = levels_of(self);
            Py_ssize_t size = 0;
            if (rich_compare(L_obj, py::int_(static_cast<Py_ssize_t>(level_count(levels))), Py_LT))
                size = static_cast<Py_ssize_t>(length(item(levels, L_obj)));
            // The first position from which every node to the end goes.
            Py_ssize_t tail = size;
            while (tail > 0 && going.count(tail - 1)) --tail;
            for (py::handle d : D) {
                py::list address = unpack(d, 2);
                const Py_ssize_t i = clipped(address[1]);
                if (i < tail - 1) continue;  // a node to its right stays
                R.append(d);
                for (py::handle c :
                     get_children(address[0], address[1], py::arg("root_zero") = false,
                                                          py::arg("as_idx") = true))
                    R.append(c);
            }
        }
        py::object below = owned(PyNumber_Subtract(L_obj.ptr(), py::int_(1).ptr()));
        if (!inner) return self.attr("_get_nodes_to_prune_after_removal")(R, below);
        if (rich_compare(below, py::int_(0), Py_LT)) return R;
        pending = snapshot(R);
        // Skip the levels on which no address stands.
        const Py_ssize_t L = clipped(L_obj);
        const Py_ssize_t next = next_level(pending, L);
        if (next < 0) return R;
        L_obj = py::int_(next);
    }
}

// ------------------------------------------------------------ pruning

void prune_nodes(py::object self, py::object node_idxs) {
    py::object levels = levels_of(self);
    const std::size_t n = level_count(levels);
    // Every address is read before any level changes.
    std::unordered_map<std::size_t, std::unordered_set<Py_ssize_t>> gone;
    for (py::handle a : snapshot(node_idxs)) {
        py::list address = unpack(a, 2);
        PyObject *lv = PyNumber_Index(address[0].ptr());
        if (!lv) throw py::error_already_set();
        py::object level = py::reinterpret_steal<py::object>(lv);
        PyObject *ix = PyNumber_Index(address[1].ptr());
        if (!ix) throw py::error_already_set();
        py::object index = py::reinterpret_steal<py::object>(ix);
        const Py_ssize_t l = clipped(level), i = clipped(index);
        if (l < 0 || static_cast<std::size_t>(l) >= n || i < 0) continue;
        gone[static_cast<std::size_t>(l)].insert(i);
    }
    for (std::size_t L = 0; L < n; ++L) {
        py::object old = item(levels, py::int_(L));
        const std::unordered_set<Py_ssize_t> *drop = nullptr;
        auto found = gone.find(L);
        if (found != gone.end()) drop = &found->second;
        py::list kept;
        Py_ssize_t pos = 0;
        for (py::handle node : old) {
            if (!drop || !drop->count(pos)) kept.append(node);
            ++pos;
        }
        if (PyObject_SetItem(levels.ptr(), py::int_(L).ptr(), kept.ptr()) < 0)
            throw py::error_already_set();
    }
}

void remove_empty_levels(py::object self) {
    py::object levels = levels_of(self);
    if (levels.is_none()) return;
    py::list kept;
    for (py::handle level : levels)
        if (length(level) > 0) kept.append(level);
    self.attr("tree") = kept;
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("remove_nodes(self, node_idxs: list)",
             "Empty nodes, mark their fathers dirty and resolve the tree.\n"
             "\n"
             "Every address is checked first; a refused call changes nothing.  The stored\n"
             "rows of removed leaves and of a removed buffer node leave the data manager,\n"
             "so that a build from it does not bring them back.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "node_idxs : list of tuple\n"
             "    The (level, index) addresses of the nodes, levels counted from the\n"
             "    leaves; a negative index names the buffer node.",
             remove_nodes);
    c.method("_mark_parents_dirty_recursive(self, node_idx)",
             "Mark dirty the fathers above the node at `node_idx`, up to the first father\n"
             "already dirty.",
             mark_parents_dirty_recursive);
    c.method("resolve_tree(self)",
             "Repair the dirty fathers, prune the nodes and levels that became redundant and\n"
             "regrow the fathers of complete groups.  The buffer node stays as it is.",
             resolve_tree);
    c.method("_recompute_parents_after_node_removal(self)",
             "Recompute every dirty father from its children, from the leaves up: emptied when\n"
             "they are all empty, a copy of the only full one, or rebuilt over two or more.",
             recompute_parents_after_node_removal);
    c.method("_get_nodes_to_prune_after_removal(self, heads_idxs: list, level_idx: int)",
             "The addresses of the nodes that have become redundant, examined from the heads\n"
             "`heads_idxs` on level `level_idx` down to the leaves.",
             nodes_to_prune);
    c.method("_prune_nodes(self, node_idxs: list)",
             "Take the nodes at the addresses `node_idxs` out of their levels (a new list for\n"
             "every level).",
             prune_nodes);
    c.method("_analyze_full_children(self, level_idx: int, node_idx: int, root_zero=False)",
             "(children, children_are_full, full_children, nr_full_children) of a node; four\n"
             "None for a node without children.",
             analyze_full_children);
    c.method("_remove_empty_levels(self)", "Drop the levels that hold no node.",
             remove_empty_levels);
}

}  // namespace
