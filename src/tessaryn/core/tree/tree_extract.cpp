// Coreset extraction: the weighted sample of a level of the tree, or of a
// range of the sequence column, read back from the store.
//
// The nodes are chosen from the node records alone (the heads at or below
// the level and every node of the level; for a range, the nodes inside it);
// their sample indices and weights are pooled into new arrays, so nothing the
// caller does to the result reaches the tree, and the rows of the whole pool
// are read in one request.  Rows the store no longer holds (removed rows)
// drop out of every field alike.
#include "tree_reading.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;

namespace {

std::string repr_of(const py::handle &o) { return py::repr(o).cast<std::string>(); }

std::string formatted(const py::handle &value, const char *format_text) {
    return py::reinterpret_borrow<py::str>(
               owned(PyObject_Format(value.ptr(), py::str(format_text).ptr())))
        .cast<std::string>();
}

py::object add_counts(const py::object &self, const py::object &a, const py::object &b) {
    return self.attr("_add_n_represents")(a, b);
}

// ------------------------------------------------------------ pooling

// The arrays of `parts` one after the other, always in a new array.  Flat
// numeric arrays of one dtype are copied block by block without the GIL;
// anything else is joined by NumPy's own rules.
py::object pool_arrays(const py::list &parts) {
    py::object np = mattr("np");
    if (parts.size() == 0) return np.attr("array")(py::list());
    bool simple = true;
    py::dtype dt;
    for (std::size_t i = 0; i < parts.size() && simple; ++i) {
        py::handle p = parts[i];
        if (!py::isinstance<py::array>(p)) {
            simple = false;
            break;
        }
        py::array a = py::reinterpret_borrow<py::array>(p);
        const char k = a.dtype().kind();
        simple = a.ndim() == 1 && (k == 'i' || k == 'u' || k == 'f' || k == 'b') &&
                 (a.flags() & py::array::c_style) &&
                 (i == 0 ? true : a.dtype().is(dt) || a.dtype().equal(dt));
        if (i == 0) dt = a.dtype();
    }
    if (!simple) {
        py::object joined = np.attr("concatenate")(parts);
        // One part is joined into a copy already; make sure of it.
        return parts.size() == 1 ? joined.attr("copy")() : joined;
    }
    std::vector<std::pair<const char *, std::size_t>> blocks;
    std::size_t total = 0;
    const std::size_t item = static_cast<std::size_t>(dt.itemsize());
    for (py::handle p : parts) {
        py::array a = py::reinterpret_borrow<py::array>(p);
        const std::size_t bytes = static_cast<std::size_t>(a.size()) * item;
        blocks.emplace_back(static_cast<const char *>(a.data()), bytes);
        total += static_cast<std::size_t>(a.size());
    }
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(total)};
    py::array out(dt, shape);
    if (out.ndim() != 1 || static_cast<std::size_t>(out.size()) != total)
        raise(PyExc_RuntimeError, "pooled array of the wrong size");
    char *dst = static_cast<char *>(out.mutable_data());
    {
        py::gil_scoped_release nogil;
        for (const auto &b : blocks) {
            if (b.second) std::memcpy(dst, b.first, b.second);
            dst += b.second;
        }
    }
    return out;
}

// ------------------------------------------------------------ reading the pool

// A flat integer array as int64 values, or false when `o` is not one.
bool as_int64(const py::object &o, py::array_t<std::int64_t> &out) {
    if (!py::isinstance<py::array>(o)) return false;
    py::array a = py::reinterpret_borrow<py::array>(o);
    const char k = a.dtype().kind();
    if (a.ndim() != 1 || !(k == 'i' || (k == 'u' && a.dtype().itemsize() < 8))) return false;
    out = as_carray<std::int64_t>(a);
    return true;
}

// When the store's answer is the pool with some entries left out (removed
// rows), in pool order, the mask of the pool entries it holds; otherwise an
// empty mask.  A left-out entry whose value the answer does hold (a value
// pooled twice but answered once) needs the general realignment.
std::vector<char> kept_in_pool_order(const py::object &pool_ind, const py::object &returned) {
    py::array_t<std::int64_t> pool, got;
    if (!as_int64(pool_ind, pool) || !as_int64(returned, got)) return {};
    const std::int64_t *p = pool.data(), *r = got.data();
    const std::size_t np_ = static_cast<std::size_t>(pool.size()),
                      nr = static_cast<std::size_t>(got.size());
    std::vector<char> keep(np_, 0);
    bool ok = true;
    {
        py::gil_scoped_release nogil;
        std::size_t i = 0;
        std::vector<std::int64_t> skipped;
        for (std::size_t j = 0; j < np_; ++j) {
            if (i < nr && p[j] == r[i]) {
                keep[j] = 1;
                ++i;
            } else {
                skipped.push_back(p[j]);
            }
        }
        ok = i == nr;
        if (ok && !skipped.empty()) {
            std::sort(skipped.begin(), skipped.end());
            for (std::size_t k = 0; k < nr && ok; ++k)
                ok = !std::binary_search(skipped.begin(), skipped.end(), r[k]);
        }
    }
    if (!ok) keep.clear();
    return keep;
}

}  // namespace

// ------------------------------------------------------------ reading rows

namespace tessaryn::tree {

py::object rows_in_request_order(const py::tuple &fields, const py::object &sel_idxs,
                                 const py::object &orig_idxs) {
    py::object np = mattr("np");
    py::object X = fields[1];
    py::object shape = X.is_none() ? py::object(py::none()) : py::object(np.attr("shape")(X));
    py::list aligned = mattr("expand_and_select")(*fields, py::arg("sel_idxs") = sel_idxs,
                                                  py::arg("orig_idxs") = orig_idxs);
    py::object X_new = aligned[1];
    if (!X.is_none() && !X_new.is_none()) {
        py::tuple new_shape = np.attr("shape")(X_new);
        if (!rich_compare(new_shape, shape, Py_EQ) && new_shape.size() > 0 &&
            new_shape[0].cast<std::size_t>() == 0) {
            py::tuple old = shape;
            const std::size_t cols = old.size() > 1 ? old[1].cast<std::size_t>() : 0;
            aligned[1] =
                np.attr("empty")(py::make_tuple(0, cols), py::arg("dtype") = np.attr("float64"));
        }
    }
    return mattr("Dataset")(*aligned);
}

}  // namespace tessaryn::tree

namespace {

// The rows of the pool and the weights of exactly those rows, as the tree's
// own `_get_by_index(pool_ind, pool_w, with_props=True)` gives them: rows the
// store no longer holds drop out, the rest come in pool order.  When the tree
// reads rows its own way, the store is asked once here; an answer that holds
// the pool's rows in pool order (removed rows left out) is taken as it is,
// with the weights of the rows held; any other answer is realigned as
// `_get_by_index` does.  An override of `_get_by_index` is always the one
// that runs.
py::list read_pool(const py::object &self, const py::object &pool_ind, const py::object &pool_w) {
    if (!own_member(self, "CoresetTree", "_get_by_index"))
        return unpack(self.attr("_get_by_index")(pool_ind, pool_w, py::arg("with_props") = true),
                      2);
    py::object np = mattr("np");
    py::object ds = self.attr("data_manager")
                        .attr("get_by_index")(pool_ind, py::arg("with_props") = true,
                                              py::arg("with_removed") = false);
    py::tuple fields = py::tuple(ds);
    py::object returned = fields[0];
    py::list out;
    // Weights not parallel to the indices take the general road, which refuses them.
    const std::vector<char> keep = tree::length(pool_w) == tree::length(pool_ind)
                                       ? kept_in_pool_order(pool_ind, returned)
                                       : std::vector<char>();
    if (!keep.empty()) {
        out.append(mattr("Dataset")(*fields));
        if (std::find(keep.begin(), keep.end(), 0) == keep.end()) {
            out.append(pool_w);
        } else {
            py::array_t<bool> mask(static_cast<py::ssize_t>(keep.size()));
            std::copy(keep.begin(), keep.end(), mask.mutable_data());
            out.append(np.attr("asarray")(pool_w)[mask]);
        }
        return out;
    }
    py::list picked = unpack(
        mattr("isin_select")(pool_w, py::arg("idxs") = pool_ind, py::arg("test_idxs") = returned,
                             py::arg("return_index") = true),
        2);
    py::object w = py::object(picked[0])[py::int_(0)];
    py::object ind = picked[1];
    out.append(tree::rows_in_request_order(fields, ind, returned));
    out.append(w);
    return out;
}

// ------------------------------------------------------------ settings

// The data-mix threshold of range requests: the configured text when it
// reads as a number from 0 to 1, else the default with a warning.
py::object data_mix_threshold() {
    py::object dflt = py::float_(owned(PyNumber_Float(mattr("DATA_MIX_THRESHOLD_DEFAULT").ptr())));
    py::object raw = mattr("TessarynConfiguration")().attr("get_param_str")("data_mix_threshold");
    if (!truthy(raw)) return dflt;
    PyObject *v = PyNumber_Float(raw.ptr());
    if (v) {
        const double d = PyFloat_AsDouble(v);
        Py_DECREF(v);
        if (std::isfinite(d) && d >= 0.0 && d <= 1.0) return py::float_(d);
    } else {
        PyErr_Clear();
    }
    mattr("user_warning")("The configured data_mix_threshold " + repr_of(raw) +
                          " is not a number between 0 and 1; " + utf8(dflt) + " is used instead.");
    return dflt;
}

py::object class_weight_of(const py::object &self) {
    py::object params = self.attr("coreset_params");
    // A tree made without coreset parameters has none to give.
    if (params.is_none()) return py::none();
    return params.attr("get")("class_weight");
}

// ------------------------------------------------------------ results

py::dict empty_result(const py::object &self) {
    py::object np = mattr("np");
    const std::size_t n_features = tree::length(self.attr("data_manager").attr("features_cols"));
    py::dict res;
    res["ind"] = np.attr("array")(py::list(), py::arg("dtype") = np.attr("int32"));
    res["X"] = np.attr("zeros")(py::make_tuple(0, n_features));
    res["y"] = np.attr("array")(py::list(), py::arg("dtype") = np.attr("float64"));
    res["w"] = np.attr("array")(py::list(), py::arg("dtype") = np.attr("float64"));
    res["n_represents"] = self.attr("_init_n_represents")();
    res["props"] = np.attr("array")(py::list(), py::arg("dtype") = np.attr("float64"));
    return res;
}

py::object as_index_set(const py::object &values) {
    py::object np = mattr("np");
    return py::set(np.attr("asarray")(values).attr("ravel")().attr("tolist")());
}

py::object sum_values(const py::object &d) {
    py::object total = py::int_(0);
    for (py::handle v : d.attr("values")()) total = owned(PyNumber_Add(total.ptr(), v.ptr()));
    return total;
}

// a / b, or NaN when b is zero.
py::object ratio(const py::object &a, const py::object &b) {
    if (!truthy(b)) return py::float_(NAN);
    return owned(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

void print_statistics(const py::object &self, const py::object &level, const py::dict &due,
                      const py::dict &res) {
    const bool classification = truthy(self.attr("is_classification"));
    py::print("------> final coreset size: " + std::to_string(tree::length(res["ind"])));
    py::object c_final = as_index_set(res["ind"]);
    py::object n_rep_sum = classification ? py::object(py::dict()) : py::object(py::int_(0));
    for (auto item : due)
        n_rep_sum = add_counts(self, n_rep_sum, py::reinterpret_borrow<py::object>(item.second));
    py::object builtins = py::module_::import("builtins");
    for (auto item : due) {
        py::object address = py::reinterpret_borrow<py::object>(item.first);
        py::object access_level = address[py::int_(0)], access_node_idx = address[py::int_(1)];
        py::object n_rep = py::reinterpret_borrow<py::object>(item.second);
        py::object node_pct;
        if (classification) {
            n_rep = py::dict(builtins.attr("sorted")(n_rep.attr("items")()));
            node_pct = ratio(sum_values(n_rep), sum_values(n_rep_sum));
        } else {
            node_pct = ratio(n_rep, n_rep_sum);
        }
        py::object c_node = py::set();
        if (rich_compare(access_node_idx, py::int_(0), Py_GE)) {
            c_node = as_index_set(
                self.attr("_get_node")(access_level, access_node_idx, py::arg("root_zero") = true)
                    .attr("indexes"));
        } else {
            py::object layer = self.attr("plimset");
            py::object buffer = self.attr("buffer_node");
            // A tree restored from tree data has no chunk layer until it is built.
            if (!layer.is_none() && truthy(layer.attr("has_buffer")()))
                c_node = as_index_set(layer.attr("get_buffer")()[py::int_(0)]);
            else if (!buffer.is_none())
                c_node = as_index_set(buffer.attr("indexes"));
        }
        py::object c_intersect = owned(PyNumber_And(c_final.ptr(), c_node.ptr()));
        py::object n_intersect = py::int_(tree::length(c_intersect));
        py::object node_pct_actual = ratio(n_intersect, py::int_(tree::length(c_final)));
        py::print("------> level=" + repr_of(level) + " ---node[" + utf8(access_level) + "," +
                  utf8(access_node_idx) + "]: n_rep=" + repr_of(n_rep) +
                  " node_pct=" + formatted(node_pct, ".5f") + " node_pct_actual=" +
                  formatted(node_pct_actual, ".5f") + " (len(c_intersect)=" + utf8(n_intersect) +
                  " len(c_node)=" + std::to_string(tree::length(c_node)) +
                  " len(c_final)=" + std::to_string(tree::length(c_final)) + ")");
    }
}

// ------------------------------------------------------------ get_coreset

// The nodes a coreset of `level` is made of, by address: every head at
// `level` or above (a head below it is covered by the level's nodes), then
// every node of the level itself.
py::dict due_nodes(const py::object &self, const py::object &level, const py::list &levels,
                   bool talk) {
    py::object heads = self.attr("_get_tree_heads")();
    py::dict due;
    for (auto item : py::reinterpret_borrow<py::dict>(heads)) {
        py::object address = py::reinterpret_borrow<py::object>(item.first);
        if (rich_compare(address[py::int_(0)], level, Py_GE)) due[item.first] = item.second;
    }
    const bool perfectly_balanced = due.size() == 1;
    const std::string balanced = perfectly_balanced ? "True" : "False";
    if (talk)
        py::print("level=" + repr_of(level) + " [heads only] due=" +
                  utf8(self.attr("_verbose_due")(due)) + " (perfectly_balanced=" + balanced + ")");

    const Py_ssize_t lvl = level.cast<Py_ssize_t>();
    if (lvl < static_cast<Py_ssize_t>(levels.size())) {
        Py_ssize_t i = 0;
        for (py::handle node : levels[static_cast<std::size_t>(lvl)]) {
            due[py::make_tuple(level, i)] = node.attr("n_represents");
            ++i;
        }
    }
    if (talk)
        py::print("level=" + repr_of(level) + " [heads + level nodes] due=" +
                  utf8(self.attr("_verbose_due")(due)) + " (perfectly_balanced=" + balanced + ")");
    return due;
}

// The due nodes whose data lies in the sequence range (both ends open).
py::list nodes_in_range(const py::object &self, const py::dict &due, const py::object &seq_from,
                        const py::object &seq_to, const py::object &threshold,
                        const py::object &purpose) {
    py::list seq_params, seq_operators;
    seq_params.append(seq_from);
    seq_params.append(seq_to);
    seq_operators.append(py::bool_(false));
    seq_operators.append(py::bool_(false));
    return py::list(
        self.attr("compute_seq_nodes")(due, seq_params, seq_operators, threshold, purpose));
}

// The due nodes themselves, in address order of `due`.
py::list nodes_due(const py::object &self, const py::dict &due) {
    py::list selected;
    for (auto item : due) {
        py::object address = py::reinterpret_borrow<py::object>(item.first);
        selected.append(self.attr("_get_node")(address[py::int_(0)], address[py::int_(1)],
                                               py::arg("root_zero") = true));
    }
    return selected;
}

// The samples of the selected nodes, with the rows they represent and the
// sum of their original weights.
struct NodePool {
    py::list ind_parts, w_parts;
    py::object n_rep, orig_weights;
};

NodePool pool_of(const py::object &self, const py::list &selected) {
    NodePool pool;
    pool.n_rep = self.attr("_init_n_represents")();
    pool.orig_weights = self.attr("_init_n_represents")();
    for (py::handle h : selected) {
        py::object node = py::reinterpret_borrow<py::object>(h);
        py::object indexes = node.attr("indexes");
        // The first node with samples starts the pools.
        if (pool.ind_parts.size() > 0 || tree::length(indexes) > 0) {
            pool.ind_parts.append(indexes);
            pool.w_parts.append(node.attr("weights"));
        }
        pool.n_rep = add_counts(self, pool.n_rep, node.attr("n_represents"));
        // Nodes restored from tree data, or added with a given coreset, may
        // carry no sum of original weights: it counts as nothing.
        py::object orig = node.attr("sum_orig_weights");
        if (!orig.is_none()) pool.orig_weights = add_counts(self, pool.orig_weights, orig);
    }
    return pool;
}

// The debug print-out of the selected nodes and their sample counts.
void print_selected_nodes(const py::object &self, const py::list &selected) {
    py::list positions;
    std::size_t sum = 0;
    for (py::handle node : selected) {
        py::dict entry;
        const std::size_t n = tree::length(node.attr("indexes"));
        entry[self.attr("_where_is_node")(node.attr("node_id"), py::arg("root_zero") = true)] =
            py::int_(n);
        positions.append(entry);
        sum += n;
    }
    py::print("Selected nodes are: " + repr_of(positions) +
              ", Total index sum: " + std::to_string(sum));
}

py::object get_coreset(py::object self, py::object level, py::object verbose,
                       py::object inverse_class_weight, py::object seq_from, py::object seq_to,
                       py::object purpose) {
    // Below level 0 the main head and the leaves beneath it would both be
    // pooled, counting the same data twice.
    if (rich_compare(level, py::int_(0), Py_LT))
        raise(PyExc_ValueError,
              "The requested level must be 0 or greater, got " + utf8(level) + ".");

    py::list bounds = unpack(self.attr("_transform_seq_params")(seq_from, seq_to), 2);
    seq_from = bounds[0];
    seq_to = bounds[1];
    const bool by_range = !seq_from.is_none() || !seq_to.is_none();
    py::object threshold = py::none();
    if (by_range) {
        py::object params = self.attr("data_manager").attr("data_params");
        if (params.attr("seq_column").is_none())
            raise(PyExc_ValueError,
                  "A sequence range (`seq_from`, `seq_to`) needs data with a sequence column "
                  "(`seq_column`).");
        threshold = data_mix_threshold();
    }

    py::object max_level = self.attr("get_max_level")();
    if (rich_compare(level, max_level, Py_GT)) {
        mattr("user_warning")(
            "The requested level does not exist. get_coreset returned samples for the maximal "
            "available level " +
            utf8(max_level));
        level = max_level;
    }

    py::object stored = self.attr("tree");
    // A new list: the tree's own level list is never reordered.
    py::list levels = stored.is_none()
                          ? py::list()
                          : py::reinterpret_borrow<py::list>(owned(PySequence_List(stored.ptr())));
    if (PyList_Reverse(levels.ptr()) < 0) throw py::error_already_set();

    const bool talk = truthy(verbose);
    py::dict due = due_nodes(self, level, levels, talk);
    py::list selected = by_range ? nodes_in_range(self, due, seq_from, seq_to, threshold, purpose)
                                 : nodes_due(self, due);
    NodePool pool = pool_of(self, selected);
    if (pool.ind_parts.size() == 0) {
        py::print("Returning empty coreset");
        return empty_result(self);
    }
    py::object pool_ind = pool_arrays(pool.ind_parts);
    py::object pool_w = pool_arrays(pool.w_parts);
    if (truthy(self.attr("_TS_DEBUG_MODE"))) print_selected_nodes(self, selected);

    py::list read = read_pool(self, pool_ind, pool_w);
    py::object dataset = read[0];
    py::dict res;
    res["ind"] = dataset.attr("ind");
    res["X"] = dataset.attr("X");
    res["y"] = dataset.attr("y");
    res["w"] = read[1];
    res["n_represents"] = pool.n_rep;
    res["props"] = dataset.attr("props");

    if (talk) print_statistics(self, level, due, res);

    if (!(PyUnicode_Check(purpose.ptr()) && tree::equals_text(purpose, "analytics"))) {
        res["w"] = mattr("weight_processing")(
            py::arg("w") = res["w"], py::arg("sum_orig_weights") = pool.orig_weights,
            py::arg("y") = res["y"], py::arg("class_weight") = class_weight_of(self),
            py::arg("is_classification") = self.attr("is_classification"),
            py::arg("inverse_class_weight") = inverse_class_weight);
    }
    return res;
}

// A build of the tree that is running ends first.
py::object get_coreset_locked(py::object self, py::object level, py::object verbose,
                              py::object inverse_class_weight, py::object seq_from,
                              py::object seq_to, py::object purpose) {
    py::object out;
    tree::with_rows_explained(self, [&] {
        tree::with_tree_lock(self, [&] {
            out =
                get_coreset(self, level, verbose, inverse_class_weight, seq_from, seq_to, purpose);
        });
    });
    return out;
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method(
        "get_coreset(self, level: int = 0, verbose=False, inverse_class_weight=True, "
        "seq_from=None, "
        "seq_to=None, purpose: str | None = None)",
        "The coreset of `level` (counted from the head): the samples of the heads at or below\n"
        "it and of every node of the level, or, with `seq_from` / `seq_to`, of the nodes\n"
        "inside that sequence range.  Returns a dictionary with \"ind\", \"X\", \"y\", \"w\",\n"
        "\"n_represents\" and \"props\"; the weights are the final coreset weights unless\n"
        "`purpose` is \"analytics\".  A build of the tree that is running ends first.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "level : int, default 0\n"
        "    0: the head coreset (the smallest); larger levels give more samples.\n"
        "verbose : bool, default False\n"
        "    Print the nodes the coreset is taken from.\n"
        "inverse_class_weight : bool, default True\n"
        "    For classification: weigh classes by the inverse of their sampling.\n"
        "seq_from, seq_to : default None\n"
        "    Bounds of a sequence (time) range; None: an open side.\n"
        "purpose : str, default None\n"
        "    What the coreset is for (\"fit\", \"analytics\", ...).\n"
        "\n"
        "Examples\n"
        "--------\n"
        "With `tree` of the class example, a model is trained on the weighted samples:\n"
        "\n"
        ">>> from sklearn.cluster import KMeans\n"
        ">>> coreset = tree.get_coreset()\n"
        ">>> sorted(coreset)\n"
        "['X', 'ind', 'n_represents', 'props', 'w', 'y']\n"
        ">>> model = KMeans(3, n_init=3, random_state=0).fit(coreset[\"X\"], "
        "sample_weight=coreset[\"w\"])\n"
        ">>> bool(abs(coreset[\"w\"].sum() - 3000) < 300)  # the weights stand for every row\n"
        "True",
        get_coreset_locked);
}

}  // namespace
