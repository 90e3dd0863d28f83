// Cleaning samples and seen marks: the rows of a built tree most worth a
// human look, found by walking the tree from the head level down.
//
// The walk gathers the sample indices (and, for classification, targets) of
// one level at a time from the node records alone, filters them by class,
// the caller's index lists, the seen marks and an optional selection
// function, and fills per-class quotas and a size from the upper levels
// first; rows are read from the store for the final pool only.  A coreset
// built over the pool chooses and orders the rows; their sensitivities,
// scaled per class, become the importance values.
//
// Index-set work (visited, seen, ignore and select lists, class masks, the
// lookup of a node's targets by index value, the per-class maxima) goes
// through the exact matching of tree_cleaning_keys.cpp.
#include "tree_reading.hpp"
#include "tree_values.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::empty_array;
using tessaryn::tree::flat;
using tessaryn::tree::length;
using tessaryn::tree::member_mask;
using tessaryn::tree::normalize_importance;
using tessaryn::tree::positions_of;

namespace {

std::size_t size_of(const py::handle &a) {
    if (a.is_none()) return 0;
    return py::cast<std::size_t>(np_().attr("size")(a));
}

bool is_empty(const py::handle &a) { return size_of(a) == 0; }

py::array_t<std::int64_t> as_index_array(const std::vector<std::int64_t> &v) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// a[mask] (a NumPy boolean selection of the first axis).
py::object take(const py::handle &a, const py::handle &mask) {
    return np_().attr("asarray")(a)[mask];
}

// ------------------------------------------------------------ the pool

py::object concat_or_replace(const py::object &pool, const py::object &add) {
    if (pool.is_none() || is_empty(pool)) return add;
    if (add.is_none()) return pool;
    return np_().attr("concatenate")(py::make_tuple(pool, add));
}

struct Pool {
    py::object ind, y, x, props;
};

// The pool with the new rows appended; an empty pool array takes the new
// one as it is.
Pool add_to_pool(const Pool &p, const py::object &ind, const py::object &y, const py::object &x,
                 const py::object &props) {
    return Pool{concat_or_replace(p.ind, ind), concat_or_replace(p.y, y), concat_or_replace(p.x, x),
                concat_or_replace(p.props, props)};
}

// ------------------------------------------------------------ one call

struct Cleaning {
    py::object self;
    py::object classes, ignore_indices, select_from_indices, select_from_function;
    bool ignore_seen = true;
    bool buffer_tree = false;
    bool classification = false;
    py::dict heads;
    py::object buffer_cache;
    bool buffer_read = false;

    // The buffered rows, read once per call (None without a buffer).
    py::object buffer() {
        if (!buffer_read) {
            buffer_cache = self.attr("buffer");
            buffer_read = true;
        }
        return buffer_cache;
    }

    // The index values of the samples `coreset` selected, from the node's
    // build record: the rows the coreset was built on are the node's
    // `build_indexes` (those that survived preprocessing when some did not),
    // or, for a leaf that keeps its selected rows only, the selected ones.
    // None when the record does not tell.
    py::object selected_values(const py::object &node, const py::object &coreset,
                               std::size_t n_targets) {
        py::object np = np_();
        py::object b = node.attr("build_indexes");
        py::object idxs = coreset.attr("idxs");
        py::object kept_y = py::getattr(coreset, "y", py::none());
        if (b.is_none() || idxs.is_none() || kept_y.is_none()) return py::none();
        b = np.attr("asarray")(b);
        const std::size_t n_rows = length(kept_y), n_b = length(b), n_sel = length(idxs);
        if (n_sel != n_targets) return py::none();
        // A coreset that keeps the targets of its selected rows only belongs
        // to a leaf whose build record is its selection.
        if (!py::getattr(coreset, "target_rows", py::none()).is_none())
            return n_b == n_sel ? b : py::object(py::none());
        py::object pos = np.attr("asarray")(idxs, py::arg("dtype") = np.attr("intp"));
        if (n_b == n_rows) return b[pos];
        if (n_b == n_sel) return b;
        py::object pre = node.attr("preprocessed_indexes");
        if (pre.is_none()) return py::none();
        py::object rows = b[member_mask(b, pre)];
        if (length(rows) == n_rows) return rows[pos];
        return py::none();
    }

    // The targets of the node's current samples, one per entry of its
    // `indexes`, matched by index value: a removal may have taken samples
    // out of the node since its coreset was computed.
    py::object node_targets(const py::object &node) {
        py::object np = np_();
        py::object indexes = node.attr("indexes");
        const std::size_t n = indexes.is_none() ? 0 : length(indexes);
        if (n == 0) return empty_array();
        py::object coreset = node.attr("coreset");
        py::object targets =
            coreset.is_none() ? py::object(py::none()) : coreset.attr("get_y_decoded_selected")();
        if (!targets.is_none()) {
            targets = np.attr("asarray")(targets);
            py::object values = selected_values(node, coreset, length(targets));
            if (!values.is_none()) {
                std::vector<std::int64_t> pos = positions_of(values, indexes);
                bool all = true;
                for (std::int64_t p : pos) all = all && p >= 0;
                if (all) return targets[as_index_array(pos)];
            } else if (length(targets) == n) {
                // No build record to match by: the coreset's order is the node's.
                return targets;
            }
        }
        // The store's targets of the node's samples, read by index value.
        py::object ds = self.attr("get_by_index")(indexes, py::arg("with_removed") = true);
        py::object ds_y = ds.attr("y");
        if (ds_y.is_none()) return empty_array();
        std::vector<std::int64_t> pos = positions_of(ds.attr("ind"), indexes);
        for (std::size_t i = 0; i < pos.size(); ++i)
            if (pos[i] < 0)
                raise(PyExc_ValueError,
                      "No stored row holds the sample index " +
                          py::repr(py::object(flat(indexes)[py::int_(i)])).cast<std::string>() +
                          " of node " + py::repr(node.attr("node_id")).cast<std::string>());
        return np.attr("asarray")(ds_y)[as_index_array(pos)];
    }

    // ---------------------------------------------------- gather_level_samples
    std::pair<py::object, py::object> gather_level_samples(const py::object &level_no,
                                                           const py::object &level) {
        py::object np = np_();
        if (buffer_tree) {
            py::object buf = buffer();
            if (buf.is_none()) return {empty_array(), empty_array()};
            py::object y = buf.attr("y");
            return {buf.attr("ind"), y.is_none() ? empty_array() : y};
        }
        py::dict due;
        for (auto it : heads) {
            py::object address = py::reinterpret_borrow<py::object>(it.first);
            if (rich_compare(address[py::int_(0)], level_no, Py_GE)) due[it.first] = it.second;
        }
        Py_ssize_t i = 0;
        for (py::handle node : level) due[py::make_tuple(level_no, i++)] = node;
        py::list ind_parts, y_parts;
        for (auto it : due) {
            py::object node = py::reinterpret_borrow<py::object>(it.second);
            py::object indexes = node.attr("indexes");
            if (indexes.is_none() || length(indexes) == 0) continue;
            ind_parts.append(indexes);
            if (classification) y_parts.append(node_targets(node));
        }
        py::object ind = ind_parts.size() ? np.attr("concatenate")(ind_parts) : empty_array();
        py::object y = y_parts.size() ? np.attr("concatenate")(y_parts) : empty_array();
        return {ind, y};
    }

    // ---------------------------------------------------- apply_filters
    // None when no candidate is left, else (ind, x, y, props).
    py::object apply_filters(py::object ind, py::object y) {
        py::object np = np_();
        const bool with_y = !is_empty(y);
        auto keep = [&](const py::array_t<bool> &mask) {
            ind = take(ind, mask);
            if (with_y) y = take(y, mask);
        };
        if (!classes.is_none() && PyList_Check(classes.ptr()) && length(classes) > 0) {
            // Without targets no candidate can be shown to be of a class.
            if (!with_y) return py::none();
            keep(member_mask(y, classes));
        }
        if (!select_from_indices.is_none()) keep(member_mask(ind, select_from_indices));
        if (!ignore_indices.is_none()) keep(member_mask(ind, ignore_indices, true));
        if (length(ind) == 0) return py::none();
        if (ignore_seen) keep(member_mask(ind, self.attr("seen_cleaning_samples"), true));
        if (length(ind) == 0) return py::none();
        if (select_from_function.is_none() || !truthy(select_from_function))
            return py::make_tuple(ind, empty_array(), y, empty_array());

        py::object x, props;
        if (buffer_tree) {
            py::object buf = buffer();
            if (buf.is_none()) return py::none();
            py::array_t<bool> mask = member_mask(buf.attr("ind"), ind);
            ind = take(buf.attr("ind"), mask);
            x = take(buf.attr("X"), mask);
            py::object by = buf.attr("y");
            y = by.is_none() ? py::object(py::none()) : take(by, mask);
            py::object bp = buf.attr("props");
            props = bp.is_none() ? py::object(py::none()) : take(bp, mask);
        } else {
            py::object ds = self.attr("get_by_index")(ind, py::arg("with_props") = true);
            ind = ds.attr("ind");
            x = ds.attr("X");
            y = ds.attr("y");
            props = ds.attr("props");
        }
        py::object chosen = select_from_function(ind, x, y, props);
        if (chosen.is_none()) return py::none();
        chosen = mattr("check_array")(chosen, py::arg("ensure_2d") = false,
                                      py::arg("ensure_min_samples") = 0);
        if (is_empty(chosen)) return py::none();
        py::array_t<bool> mask = member_mask(ind, chosen);
        ind = take(ind, mask);
        x = take(x, mask);
        // Rows without targets carry an empty target array on.
        y = (y.is_none() || is_empty(y)) ? empty_array() : take(y, mask);
        if (!props.is_none() && !is_empty(props)) props = take(props, mask);
        return py::make_tuple(ind, x, y, props);
    }
};

py::dict empty_result() {
    py::dict res;
    for (const char *k : {"idx", "X", "y", "props", "importance"}) res[k] = empty_array();
    return res;
}

// A number of samples as a Python int.
py::object sum_values(const py::dict &d) {
    py::object total = py::int_(0);
    for (auto it : d) total = owned(PyNumber_Add(total.ptr(), it.second.ptr()));
    return total;
}

// Positions into the rows `_build_coreset` was given, from positions into
// the rows its preprocessing kept (it dropped `removed_rows`).
py::object to_given_rows(const py::object &positions, const py::object &removed_rows,
                         std::size_t n_given) {
    py::object np = np_();
    py::object pos = np.attr("asarray")(positions, py::arg("dtype") = np.attr("intp"));
    if (removed_rows.is_none() || is_empty(removed_rows)) return pos;
    py::object kept =
        np.attr("delete")(np.attr("arange")(n_given),
                          np.attr("asarray")(removed_rows, py::arg("dtype") = np.attr("intp")));
    return kept[pos];
}

// ------------------------------------------------------------ get_cleaning_samples

// The index values to skip or to select from as an array; None stays None.
py::object index_values_array(const py::object &o) {
    py::object np = np_();
    if (o.is_none()) return o;
    if (py::isinstance<py::array>(o) || PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()))
        return np.attr("asarray")(o);
    // Any other iterable (a set, a generator, a pandas series): its items.
    return np.attr("asarray")(py::list(owned(PySequence_List(o.ptr()))));
}

// The call's filters, the kind of the tree, and the node of every head the
// walk reaches (the heads of the tree, of the orphans and of the buffer).
// Returns the tree's levels, head level first.
py::list prepare_cleaning(Cleaning &c, const py::object &ignore_indices,
                          const py::object &select_from_indices) {
    py::object self = c.self;
    c.ignore_indices = index_values_array(ignore_indices);
    c.select_from_indices = index_values_array(select_from_indices);
    // Values of another kind than the tree's would select or skip nothing.
    // A list is checked as given: NumPy turns [3, "a"] into text.
    auto check_kind = [&](const py::object &given, const py::object &values) {
        if (values.is_none()) return;
        const bool listed = PyList_Check(given.ptr()) || PyTuple_Check(given.ptr());
        tree::check_index_values(self, listed ? given : values, "get_cleaning_samples");
    };
    check_kind(ignore_indices, c.ignore_indices);
    check_kind(select_from_indices, c.select_from_indices);
    c.classification = truthy(self.attr("is_classification"));

    py::list levels = tree::head_first_levels(self);
    c.buffer_tree = levels.size() == 0 || length(levels[levels.size() - 1]) == 0;
    py::object walked = self.attr("_traverse_tree")();
    py::dict found = unpack(walked, 2)[1];
    self.attr("_traverse_orphans")(py::arg("heads") = found);
    self.attr("_traverse_buffer")(py::arg("heads") = found);
    for (auto it : found) {
        py::object address = py::reinterpret_borrow<py::object>(it.first);
        c.heads[it.first] = self.attr("_get_node")(address[py::int_(0)], address[py::int_(1)],
                                                   py::arg("root_zero") = true);
    }
    return levels;
}

// `size` less the samples the class quotas already ask for: None when the
// quotas take all of it, else what is wanted beyond them.
py::object size_beyond_quotas(const py::object &size, const py::object &class_size) {
    if (!truthy(class_size) || !truthy(size)) return size;
    py::object rest = owned(PyNumber_Subtract(size.ptr(), sum_values(class_size).ptr()));
    if (rich_compare(rest, py::int_(0), Py_LE)) return py::none();
    if (!PyLong_Check(rest.ptr()))
        raise_fmt(PyExc_TypeError, "size beyond the class quotas must be an integer, got %R",
                  rest.ptr());
    return rest;
}

// Every row of the `sample_all` classes that the leaves and the buffer node
// hold, through the call's filters.
Pool sample_all_pool(Cleaning &c, const py::object &sample_all) {
    py::object np = np_();
    py::object self = c.self;
    Pool all{empty_array(), empty_array(), empty_array(), empty_array()};
    py::list nodes;
    py::object stored = self.attr("tree");
    if (!stored.is_none() && length(stored) > 0)
        for (py::handle n : py::object(stored[py::int_(0)])) nodes.append(n);
    if (!self.attr("buffer_node").is_none()) nodes.append(self.attr("buffer_node"));
    py::list ind_parts, y_parts;
    for (py::handle h : nodes) {
        py::object node = py::reinterpret_borrow<py::object>(h);
        py::object ind, y;
        if (c.buffer_tree) {
            py::object buf = c.buffer();
            if (buf.is_none()) continue;
            ind = buf.attr("ind");
            y = buf.attr("y");
            if (y.is_none()) continue;
        } else {
            ind = node.attr("indexes");
            if (ind.is_none() || length(ind) == 0) continue;
            y = c.node_targets(node);
        }
        if (is_empty(y)) continue;
        py::array_t<bool> mask = member_mask(y, sample_all);
        ind_parts.append(take(ind, mask));
        y_parts.append(take(y, mask));
    }
    if (ind_parts.size()) {
        all.ind = np.attr("concatenate")(ind_parts);
        all.y = np.attr("concatenate")(y_parts);
    }
    py::object filtered = c.apply_filters(all.ind, all.y);
    if (filtered.is_none()) return Pool{empty_array(), empty_array(), empty_array(), empty_array()};
    py::tuple f = filtered;
    return Pool{f[0], f[2], f[1], f[3]};
}

// What the level walk still wants: the quota of every class of
// `class_size`, and `size` samples beyond the quotas.
struct Wanted {
    py::object size, class_size;
    bool has_class_size = false;
    bool satisfied_size = false;
    py::dict satisfied;
    py::object extra;

    Wanted(const py::object &size_, const py::object &class_size_)
        : size(size_), class_size(class_size_), has_class_size(truthy(class_size_)) {
        satisfied_size = !truthy(size);
        if (has_class_size) {
            for (auto it : py::reinterpret_borrow<py::dict>(class_size))
                satisfied[it.first] = py::bool_(false);
        } else {
            satisfied["ok"] = py::bool_(true);
        }
        extra = has_class_size ? sum_values(class_size) : py::object(py::int_(0));
    }

    bool all_satisfied() const {
        if (!satisfied_size) return false;
        for (auto it : satisfied)
            if (!truthy(it.second)) return false;
        return true;
    }
};

// A level's filtered rows (index values, features, targets, properties).
struct LevelRows {
    py::object ind, x, y, props;
};

// `a` at the rows of `mask`; an empty array stays empty, None stays None.
py::object rows_at(const py::object &a, const py::handle &mask) {
    if (a.is_none()) return a;
    return is_empty(a) ? empty_array() : take(a, mask);
}

// The level's rows of every class whose quota is not met yet join the pool.
void pool_class_quotas(Pool &pool, Wanted &w, const LevelRows &lv) {
    py::object np = np_();
    for (auto it : py::reinterpret_borrow<py::dict>(w.class_size)) {
        py::object cls = py::reinterpret_borrow<py::object>(it.first);
        if (truthy(w.satisfied[cls])) continue;
        py::list one;
        one.append(cls);
        py::object mask =
            is_empty(lv.y) ? py::object(np.attr("zeros")(length(lv.ind), py::arg("dtype") = "bool"))
                           : py::object(member_mask(lv.y, one));
        pool = add_to_pool(pool, take(lv.ind, mask), rows_at(lv.y, mask), rows_at(lv.x, mask),
                           rows_at(lv.props, mask));
        std::size_t have = 0;
        if (!is_empty(pool.y)) {
            py::array_t<bool> m = member_mask(pool.y, one);
            const bool *mp = m.data();
            for (py::ssize_t k = 0; k < m.size(); ++k) have += mp[k];
        }
        w.satisfied[cls] = py::bool_(rich_compare(py::int_(have), it.second, Py_GE));
    }
}

// While the pool holds fewer than `size` samples beyond the quotas, the
// level's rows join it: with quotas, only the rows not pooled yet, each
// index value once, in ascending order.
void pool_toward_size(Pool &pool, Wanted &w, const LevelRows &lv) {
    py::object np = np_();
    py::object wanted = owned(PyNumber_Add(w.size.ptr(), w.extra.ptr()));
    auto enough = [&]() { return rich_compare(py::int_(length(pool.ind)), wanted, Py_GE); };
    w.satisfied_size = enough();
    if (w.satisfied_size) return;
    if (w.has_class_size) {
        py::array_t<bool> out_of_pool = member_mask(lv.ind, pool.ind, true);
        py::object rest = take(lv.ind, out_of_pool);
        py::object first = unpack(np.attr("unique")(rest, py::arg("return_index") = true), 2)[1];
        py::object rows = np.attr("flatnonzero")(out_of_pool)[first];
        auto pick = [&](const py::object &a) -> py::object {
            if (a.is_none()) return a;
            return is_empty(a) ? empty_array() : py::object(np.attr("asarray")(a)[rows]);
        };
        pool = add_to_pool(pool, pick(lv.ind), pick(lv.y), pick(lv.x), pick(lv.props));
    } else {
        pool = add_to_pool(pool, lv.ind, lv.y, lv.x, lv.props);
    }
    w.satisfied_size = enough();
}

// The candidate pool from the walk over the levels, head level first and
// down to `max_tree_level` levels below it: each level adds the samples not
// seen on a level above, until the quotas and the size are met.  A tree
// whose rows are all in the buffer takes the buffer's rows as they are.
Pool walk_levels(Cleaning &c, const py::list &levels, const py::object &max_tree_level, Wanted &w,
                 py::object visited) {
    py::object np = np_();
    Pool pool{empty_array("int64"), empty_array(), empty_array(), empty_array()};
    py::object slice = owned(PySlice_New(
        nullptr, owned(PyNumber_Add(max_tree_level.ptr(), py::int_(1).ptr())).ptr(), nullptr));
    py::list walk = py::list(levels[slice]);
    for (std::size_t level_no = 0; level_no < walk.size(); ++level_no) {
        auto gathered = c.gather_level_samples(py::int_(level_no), walk[level_no]);
        py::object level_ind = gathered.first, level_y = gathered.second;
        py::array_t<bool> fresh = member_mask(level_ind, visited, true);
        level_ind = take(level_ind, fresh);
        if (!is_empty(level_y)) level_y = take(level_y, fresh);
        visited = is_empty(visited) ? level_ind
                                    : np.attr("concatenate")(py::make_tuple(visited, level_ind));

        py::object filtered = c.apply_filters(level_ind, level_y);
        if (!filtered.is_none()) {
            py::tuple f = filtered;
            const LevelRows lv{f[0], f[1], f[2], f[3]};
            if (c.buffer_tree) return Pool{lv.ind, lv.y, lv.x, lv.props};
            if (w.has_class_size) pool_class_quotas(pool, w, lv);
            if (truthy(w.size)) pool_toward_size(pool, w, lv);
        }
        if (w.all_satisfied()) break;
    }
    return pool;
}

// The features and properties of the pooled rows of a tree whose rows are
// all in the buffer, taken from the buffer by index value; index values and
// targets stay row for row.  False when there is no buffer to read.
bool read_pool_from_buffer(Cleaning &c, Pool &pool) {
    py::object np = np_();
    py::object buf = c.buffer();
    if (buf.is_none()) return false;
    const bool with_y = !is_empty(pool.y);
    py::object aligned = mattr("align_arrays_by_key")(
        py::make_tuple(buf.attr("ind")),
        py::make_tuple(pool.ind, with_y ? pool.y : py::object(py::none())));
    py::list second = unpack(unpack(aligned, 2)[1], 2);
    pool.ind = second[0];
    pool.y = with_y ? py::object(second[1]) : empty_array();
    std::vector<std::int64_t> pos = positions_of(buf.attr("ind"), pool.ind);
    std::vector<std::int64_t> rows;
    py::array_t<bool> found(static_cast<py::ssize_t>(pos.size()));
    bool *fp = found.mutable_data();
    for (std::size_t i = 0; i < pos.size(); ++i) {
        fp[i] = pos[i] >= 0;
        if (fp[i]) rows.push_back(pos[i]);
    }
    if (rows.size() != pos.size()) {
        pool.ind = take(pool.ind, found);
        if (with_y) pool.y = take(pool.y, found);
    }
    py::array_t<std::int64_t> r = as_index_array(rows);
    pool.x = np.attr("asarray")(buf.attr("X"))[r];
    py::object bp = buf.attr("props");
    pool.props = (!bp.is_none() && !is_empty(bp)) ? py::object(np.attr("asarray")(bp)[r])
                                                  : py::object(py::none());
    return true;
}

// The pooled rows' features, read once when the walk did not bring them:
// from the buffer, or from the store through `get_by_index`.  False when
// no row is left to choose from.
bool read_pool_rows(Cleaning &c, Pool &pool) {
    if (!pool.x.is_none() && !is_empty(pool.x)) return true;
    if (c.buffer_tree) {
        if (!read_pool_from_buffer(c, pool)) return false;
    } else {
        py::object ds = c.self.attr("get_by_index")(pool.ind, py::arg("with_props") = true);
        pool.ind = ds.attr("ind");
        pool.x = ds.attr("X");
        py::object y = ds.attr("y");
        pool.y = y.is_none() ? empty_array() : y;
        pool.props = ds.attr("props");
    }
    return !is_empty(pool.ind);
}

// The class quotas with `size` shared out over the classes of the pool
// (after the sample-all classes and what the given quotas already take),
// for a classification tree.
py::object quotas_with_size_shared(const Pool &pool, const py::object &size,
                                   const py::object &class_size, const py::object &sample_all,
                                   bool has_sample_all) {
    py::object np = np_();
    const bool has_class_size = truthy(class_size);
    py::object usable = mattr("filter_missing_and_inf")(pool.y);
    py::list vc = unpack(np.attr("unique")(usable, py::arg("return_counts") = true), 2);
    py::list values = vc[0].attr("tolist")(), counts = vc[1].attr("tolist")();
    py::dict available;
    for (std::size_t i = 0; i < values.size(); ++i) available[values[i]] = counts[i];
    if (has_sample_all)
        for (py::handle cls : sample_all)
            if (available.contains(cls)) PyDict_DelItem(available.ptr(), cls.ptr());
    if (has_class_size) {
        for (auto it : py::reinterpret_borrow<py::dict>(class_size)) {
            if (!available.contains(it.first)) continue;
            py::object left = owned(PyNumber_Subtract(available[it.first].ptr(), it.second.ptr()));
            if (rich_compare(left, py::int_(0), Py_GT))
                available[it.first] = left;
            else
                PyDict_DelItem(available.ptr(), it.first.ptr());
        }
    }
    py::dict from_size = mattr("fairness_policy_adaptor_cleaning")(
        py::arg("size") = size, py::arg("available_samples") = available);
    if (!has_class_size) return from_size;
    py::dict merged;
    py::dict given = py::reinterpret_borrow<py::dict>(class_size);
    for (auto it : given) {
        py::object add = from_size.attr("get")(it.first, py::int_(0));
        merged[it.first] = owned(PyNumber_Add(it.second.ptr(), add.ptr()));
    }
    for (auto it : from_size)
        if (!merged.contains(it.first)) merged[it.first] = it.second;
    return merged;
}

// The chosen positions into the pool and their sensitivities, from a
// coreset built over the pool: by its own sampling when only `size` is
// asked on a classification tree, else by its cleaning choice.
std::pair<py::object, py::object> choose_from_pool(const Cleaning &c, const Pool &pool,
                                                   const py::object &size,
                                                   const py::object &class_size,
                                                   const py::object &sample_all,
                                                   bool has_sample_all) {
    py::object np = np_();
    const bool only_size = truthy(size) && !truthy(class_size) && !has_sample_all;
    const std::size_t n_pool = length(pool.ind);
    py::object y_arg = is_empty(pool.y) ? py::object(py::none()) : pool.y;
    py::object positions, sensitivities;
    if (only_size && c.classification) {
        py::list built =
            unpack(c.self.attr("_build_coreset")(pool.x, y_arg, py::arg("coreset_size") = size), 5);
        positions = np.attr("asarray")(built[4], py::arg("dtype") = np.attr("intp"));
        sensitivities = built[0].attr("get_sensitivities_selected")();
    } else {
        py::list built = unpack(c.self.attr("_build_coreset")(pool.x, y_arg), 5);
        py::object coreset = built[0];
        py::object picked =
            only_size ? coreset.attr("get_cleaning_samples")(py::arg("size") = size)
                      : coreset.attr("get_cleaning_samples")(py::arg("class_size") = class_size,
                                                             py::arg("sample_all") = sample_all);
        py::list pair = unpack(picked, 2);
        positions = to_given_rows(pair[0], built[3], n_pool);
        sensitivities = pair[1];
    }
    return {positions, np.attr("asarray")(sensitivities, py::arg("dtype") = np.attr("float64"))};
}

// The chosen rows in the coreset's order with their importance (per class
// on a classification tree, otherwise one group); with `ignore_seen`, the
// returned rows are marked seen.
py::dict chosen_rows(const Cleaning &c, const Pool &pool, const py::object &positions,
                     const py::object &sensitivities) {
    py::object np = np_();
    py::object final_ind = np.attr("asarray")(pool.ind)[positions];
    py::object final_x = np.attr("asarray")(pool.x)[positions];
    py::object final_y =
        is_empty(pool.y) ? empty_array("int64") : py::object(np.attr("asarray")(pool.y)[positions]);
    py::object final_props = py::none();
    if (!pool.props.is_none() && length(pool.props) > 0)
        final_props = np.attr("asarray")(pool.props)[positions];

    if (c.ignore_seen)
        c.self.attr("seen_cleaning_samples") =
            np.attr("concatenate")(py::make_tuple(c.self.attr("seen_cleaning_samples"), final_ind));

    py::object importance =
        c.classification && !is_empty(final_y)
            ? normalize_importance(final_y, sensitivities)
            : normalize_importance(np.attr("zeros_like")(sensitivities), sensitivities);

    py::dict res;
    res["idx"] = final_ind;
    res["X"] = final_x;
    res["y"] = final_y;
    res["props"] = final_props;
    res["importance"] = importance;
    return res;
}

py::object get_cleaning_samples(py::object self, py::object size, py::object class_size,
                                py::object classes, py::object sample_all,
                                py::object ignore_indices, py::object select_from_indices,
                                py::object select_from_function, py::object ignore_seen_samples,
                                py::object max_tree_level) {
    Cleaning c;
    c.self = self;
    c.classes = classes;
    c.ignore_seen = truthy(ignore_seen_samples);
    c.select_from_function = select_from_function;
    py::list levels = prepare_cleaning(c, ignore_indices, select_from_indices);

    // From here on `size` counts the samples wanted beyond the class quotas.
    size = size_beyond_quotas(size, class_size);
    const bool has_sample_all = !sample_all.is_none() && length(sample_all) > 0;
    Pool all{empty_array(), empty_array(), empty_array(), empty_array()};
    if (has_sample_all) all = sample_all_pool(c, sample_all);
    // The sample-all rows are not taken again by the level walk.
    py::object visited = has_sample_all ? all.ind : empty_array();

    Wanted wanted(size, class_size);
    Pool pool = walk_levels(c, levels, max_tree_level, wanted, visited);
    if (!is_empty(all.ind)) pool = add_to_pool(pool, all.ind, all.y, all.x, all.props);
    if (is_empty(pool.ind) || !read_pool_rows(c, pool)) return empty_result();

    if (truthy(size) && c.classification)
        class_size = quotas_with_size_shared(pool, size, class_size, sample_all, has_sample_all);
    auto chosen = choose_from_pool(c, pool, size, class_size, sample_all, has_sample_all);
    return chosen_rows(c, pool, chosen.first, chosen.second);
}

// ------------------------------------------------------------ set_seen_indication

void set_seen_indication(py::object self, py::object seen_flag, py::object indices) {
    py::object np = np_();
    const bool flag = truthy(seen_flag);
    py::object values;
    if (indices.is_none()) {
        if (!flag) {
            self.attr("seen_cleaning_samples") = np.attr("array")(
                py::list(), py::arg("dtype") = py::module_::import("builtins").attr("int"));
            return;
        }
        py::list parts;
        py::object stored = self.attr("tree");
        if (!stored.is_none() && length(stored) > 0)
            for (py::handle leaf : py::object(stored[py::int_(0)])) {
                py::object b = leaf.attr("build_indexes");
                if (!b.is_none()) parts.append(b);
            }
        if (parts.size()) {
            py::object buffer_node = self.attr("buffer_node");
            if (!buffer_node.is_none() && !buffer_node.attr("build_indexes").is_none())
                parts.append(buffer_node.attr("build_indexes"));
            values = np.attr("concatenate")(parts);
        } else {
            py::object layer = self.attr("plimset");
            py::object buf = layer.is_none() ? py::object(py::none()) : layer.attr("get_buffer")();
            // No leaf and no buffered row: there is nothing to mark.
            if (buf.is_none()) return;
            values = np.attr("asarray")(buf.attr("ind"));
        }
    } else {
        tree::check_index_values(self, indices, "set_seen_indication");
        values = np.attr("asarray")(indices);
        // Text index values (checked above to be the tree's kind) have no sign.
        if (tree::tree_index_kind(self) != tree::IndexKind::Text) {
            PyObject *ge = PyObject_RichCompare(values.ptr(), py::int_(0).ptr(), Py_GE);
            if (!ge) throw py::error_already_set();
            if (!truthy(np.attr("all")(py::reinterpret_steal<py::object>(ge))))
                raise(PyExc_ValueError, "Passed indices must be greater or equal to zero");
        }
    }
    if (is_empty(values)) return;
    py::object seen = self.attr("seen_cleaning_samples");
    if (flag)
        self.attr("seen_cleaning_samples") =
            np.attr("unique")(np.attr("concatenate")(py::make_tuple(seen, values)));
    else
        self.attr("seen_cleaning_samples") = take(seen, member_mask(seen, values, true));
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method(
        "get_cleaning_samples(self, size: int | None = None, class_size: dict | None = None, "
        "classes: list | None = None, sample_all: list | None = None, ignore_indices=None, "
        "select_from_indices=None, select_from_function=None, ignore_seen_samples=True, "
        "max_tree_level: int = 4)",
        "The rows most worth a look for cleaning.\n"
        "\n"
        "The tree is walked from the head level down until `size` and the per-class\n"
        "quotas are met; a coreset over the candidates chooses and orders them.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "size : int, optional\n"
        "    How many rows to give.\n"
        "class_size : dict, optional\n"
        "    {class: count}: per class, that many rows.\n"
        "classes : list, optional\n"
        "    Take rows of these classes only.\n"
        "sample_all : list, optional\n"
        "    Classes whose rows all join.\n"
        "ignore_indices : array-like, optional\n"
        "    Index values never to give.\n"
        "select_from_indices : array-like, optional\n"
        "    Give only rows among these index values.\n"
        "select_from_function : callable, optional\n"
        "    `select_from_function(ind, X, y, props)` returns the indices of the\n"
        "    rows that may be given.\n"
        "ignore_seen_samples : bool, default True\n"
        "    Skip rows marked seen, and mark the rows returned.\n"
        "max_tree_level : int, default 4\n"
        "    How many levels below the head the walk goes at most.\n"
        "\n"
        "Returns\n"
        "-------\n"
        "dict\n"
        "    \"idx\", \"X\", \"y\", \"props\" and \"importance\" (each row's sensitivity over\n"
        "    the largest of its class), highest first.",
        get_cleaning_samples);
    c.method("set_seen_indication(self, seen_flag=True, indices=None)",
             "Mark samples as seen, or clear their marks; rows marked seen are skipped\n"
             "by `get_cleaning_samples`.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "seen_flag : bool, default True\n"
             "    Mark (True) or clear the marks (False).\n"
             "indices : iterable, optional\n"
             "    The index values of the rows; by default every sample of the tree.",
             set_seen_indication);
}

}  // namespace
