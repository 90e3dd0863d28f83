// The build driver: a stream of datasets through a new chunk layer into
// leaves, the buffer node and fathers; the sizes that follow the data while
// it arrives; and the end of a build (cache emptied, store committed, build
// statistics reported).
#include "tree_build.hpp"

#include "tessaryn/heldvalues.hpp"

#include <cxxabi.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::leaf_factor_of;
using tessaryn::tree::telemetry;
using namespace tessaryn::tree::build;

namespace {

// ------------------------------------------------------------ chunk layer and input

py::object init_chunks_layer(py::object self) {
    py::object params =
        mattr("ChunkSensitivitiesParams")(py::arg("coreset_params") = self.attr("coreset_params"),
                                          py::arg("coreset_cls") = self.attr("coreset_cls"),
                                          py::arg("coreset_size") = self.attr("coreset_size"));
    py::list entries;
    entries.append(params);
    return mattr("ChunkLayer")(py::arg("chunk_coreset_params") = entries, py::arg("parent") = self,
                               py::arg("chunk_size") = self.attr("chunk_size"),
                               py::arg("data_manager") = self.attr("data_manager"));
}

void reset_tree(py::object self) {
    py::list levels;
    levels.append(py::list());
    self.attr("tree") = levels;
}

// The rows of the buffer node, read by its id (its build indexes when the
// store cannot read by node); None when the store returns none of them.
// Without a buffer node of the tree's own (`buffer` None, as in a new tree
// on a loaded store) the rows stored under the buffer's id are read, and a
// store that holds no such rows gives None.
py::object read_buffer_rows(const py::object &dm, const py::object &buffer) {
    py::object id =
        buffer.is_none() ? py::object(py::none()) : py::object(buffer.attr("chunk_node_id"));
    if (id.is_none() || !truthy(id)) id = mattr("BUFFER_NODE_ID");
    py::object ds;
    try {
        py::list ids;
        ids.append(id);
        ds = dm.attr("get_by_nodes")(ids, py::arg("with_props") = true);
    } catch (py::error_already_set &e) {
        if (buffer.is_none()) {
            // no stored buffer (no file, no buffer table) or no node reads
            if (e.matches(PyExc_LookupError) || e.matches(PyExc_FileNotFoundError) ||
                e.matches(PyExc_NotImplementedError))
                return py::none();
            throw;
        }
        if (!e.matches(PyExc_NotImplementedError)) throw;
        py::object b = buffer.attr("build_indexes");
        if (b.is_none() || tree::length(b) == 0) return py::none();
        ds = dm.attr("get_by_index")(b, py::arg("with_props") = true);
    }
    if (ds.is_none()) return ds;
    py::object ind = py::tuple(ds)[0];
    if (ind.is_none() || tree::length(ind) == 0) return py::none();
    return ds;
}

py::object read_data(py::object self) {
    py::object dm = self.attr("data_manager");
    py::object stored = dm.attr("read_data")(self.attr("chunk_size"));
    py::object buffer = self.attr("buffer_node");
    // The store's whole read covers the node tables; the buffer node's rows
    // follow them, read by the buffer's id whenever the store holds them
    // (also when this tree has no buffer node of its own).
    struct State {
        py::object it, dm, buffer;
        bool stored_done = false, buffer_done = false;
    };
    auto st = std::make_shared<State>();
    st->it = py::iter(stored);
    st->dm = dm;
    st->buffer = buffer;
    return make_lazy_iterator([st]() -> py::object {
        if (!st->stored_done) {
            PyObject *item = PyIter_Next(st->it.ptr());
            if (item) return py::reinterpret_steal<py::object>(item);
            if (PyErr_Occurred()) throw py::error_already_set();
            st->stored_done = true;
            st->it = py::object();
        }
        if (!st->buffer_done) {
            st->buffer_done = true;
            py::object ds = read_buffer_rows(st->dm, st->buffer);
            st->buffer = py::object();
            if (!ds.is_none()) return ds;
        }
        return py::object();
    });
}

// ------------------------------------------------------------ leaves and the buffer node

py::object chosen_coreset(const py::object &chunk_node, const py::object &coreset) {
    if (!coreset.is_none() && truthy(coreset)) return coreset;
    return chunk_node.attr("coresets")[py::int_(0)];
}

void add_buffer_node(py::object self, py::object chunk_node, py::object coreset,
                     py::object random_sample_indexes) {
    self.attr("update_build_params")();
    if (chunk_node.is_none()) {
        self.attr("buffer_node") = py::none();
        return;
    }
    py::object node = self.attr("_create_leaf_node")(
        chunk_node.attr("dset"), py::arg("coreset") = chosen_coreset(chunk_node, coreset),
        py::arg("node_id") = mattr("BUFFER_NODE_ID"),
        py::arg("chunk_node_id") = chunk_node.attr("node_id"),
        py::arg("random_sample_indexes") = random_sample_indexes);
    chunk_node.attr("add_indices")(node.attr("indexes"));
    // Every row of the buffer node is stored: they are the rows a later
    // build continues from, whatever `save_all` says.
    if (!truthy(self.attr("is_multitree")))
        chunk_node.attr("save")(self.attr("data_manager"), py::arg("save_all") = true);
    self.attr("buffer_node") = node;
}

py::object add_leaf(py::object self, py::object chunk_node, py::object coreset,
                    py::object random_sample_indexes, py::object leaf_index) {
    py::object dm = self.attr("data_manager");
    const py::object settings = settings_of(self);
    const bool parallel = truthy(settings.attr("parallel"));
    // Placed by index when chunks are built in parallel: the index is checked
    // before the leaf is made and its rows stored, so a refused call leaves
    // no rows without a node.
    if (parallel) {
        if (leaf_index.is_none())
            raise(PyExc_TypeError, "add_leaf needs a leaf_index when n_jobs is above 1");
        check_int(leaf_index, "leaf_index");
        if (rich_compare(leaf_index, py::int_(0), Py_LT) ||
            rich_compare(leaf_index, py::int_(1LL << 40), Py_GT))
            raise_fmt(PyExc_ValueError, "leaf_index must be a position in the leaf level, got %R",
                      leaf_index.ptr());
    }
    const std::size_t lf = leaf_factor_of(self);
    self.attr("update_build_params")();
    py::object node = self.attr("_create_leaf_node")(
        chunk_node.attr("dset"), py::arg("coreset") = chosen_coreset(chunk_node, coreset),
        py::arg("chunk_node_id") = chunk_node.attr("node_id"),
        py::arg("random_sample_indexes") = random_sample_indexes);
    chunk_node.attr("add_indices")(node.attr("indexes"));
    if (!truthy(self.attr("is_multitree"))) {
        if (parallel) {
            // The store is not safe for concurrent use: every access from the
            // worker threads, reads by fathers and writes by leaves, goes
            // through the manager's store lock.
            with_block(mattr("ThreadPoolManager")().attr("dm_lock"), [&] {
                chunk_node.attr("save")(dm, py::arg("save_all") = self.attr("save_all"));
            });
        } else {
            chunk_node.attr("save")(dm, py::arg("save_all") = self.attr("save_all"));
        }
    }

    py::object leaves = self.attr("tree")[py::int_(0)];
    if (!parallel) {
        leaves.attr("append")(node);
        if (tree::length(leaves) % lf == 0) self.attr("_update_tree")();
        return node;
    }

    // Parallel road: reserve the slots under the manager's lock, place the
    // leaf, queue the fathers it completes.
    py::object manager = mattr("ThreadPoolManager")();
    const std::size_t slot = leaf_index.cast<std::size_t>();
    with_block(manager.attr("lock"), [&] {
        while (tree::length(leaves) < slot + 1) {
            leaves.attr("append")(py::none());
            if (tree::length(leaves) % lf == 0)
                self.attr("_update_tree")(py::arg("add_empty") = true);
        }
    });
    leaves[py::int_(slot)] = node;
    py::object dtype = settings.attr("dtype");
    py::object tree_ref = self;
    py::cpp_function create_parent(
        [tree_ref](py::object father_level, py::object father_idx) {
            py::object fs_idx =
                number_op(PyNumber_Multiply, tree_ref.attr("leaf_factor"), father_idx);
            py::object father = tree_ref.attr("_create_father_node")(father_level, fs_idx);
            tree_ref.attr("tree")[father_level][father_idx] = father;
        },
        py::name("_create_parent_node"));
    py::cpp_function children_exist(
        [tree_ref, dtype](py::object node_level, py::object node_idx) -> bool {
            if (!rich_compare(node_level, py::int_(0), Py_GT)) raise_none(PyExc_AssertionError);
            const std::size_t lf = leaf_factor_of(tree_ref);
            py::object level =
                tree_ref.attr("tree")[number_op(PyNumber_Subtract, node_level, py::int_(1))];
            const std::size_t first = lf * node_idx.cast<std::size_t>();
            if (first + lf > tree::length(level)) return false;
            for (std::size_t i = first; i < first + lf; ++i)
                if (level[py::int_(i)].is_none()) return false;
            // The free memory is read only when the answer depends on it:
            // the children are there and other tasks run.
            if (!truthy(mattr("ThreadPoolManager")().attr("has_running_tasks")())) return true;
            py::object max_batch = mattr("evaluate_max_batch_size")(
                py::arg("n_features") = tree_ref.attr("n_features"), py::arg("available") = true,
                py::arg("dtype") = dtype);
            return !rich_compare(max_batch, tree_ref.attr("chunk_size"), Py_LT);
        },
        py::name("_check_if_children_exist"));
    py::object fathers = mattr("utils").attr("get_parent_nodes_for_leaf")(
        py::arg("leaf_factor") = self.attr("leaf_factor"), py::arg("leaf_index") = leaf_index);
    for (py::handle pair : fathers) {
        py::list lv = unpack(pair, 2);
        manager.attr("add_to_queue")(create_parent, children_exist,
                                     number_op(PyNumber_Add, lv[0], py::int_(1)), lv[0], lv[1]);
    }
    return node;
}

// ------------------------------------------------------------ the build

// Warn once when node models could not be trained during the build.
void report_model_failures(const py::object &self) {
    py::dict d = self.attr("__dict__");
    if (!d.contains("_node_model_failures")) return;
    py::object count = d["_node_model_failures"];
    py::object text = d.contains("_node_model_error") ? py::object(d["_node_model_error"])
                                                      : py::object(py::none());
    PyDict_DelItemString(d.ptr(), "_node_model_failures");
    if (d.contains("_node_model_error")) PyDict_DelItemString(d.ptr(), "_node_model_error");
    if (!truthy(count)) return;
    mattr("user_warning")("Node model training failed for " + py::str(count).cast<std::string>() +
                          " node(s); they are kept without a model. First error: " +
                          py::str(text).cast<std::string>());
}

// After a parallel build every reserved slot holds its node: an empty one
// means a leaf or father task never ran, which is a failed build.
void check_no_empty_slot(const py::object &self) {
    py::list levels = self.attr("tree");
    std::size_t empty = 0;
    std::string first;
    for (std::size_t l = 0; l < levels.size(); ++l) {
        py::object level = levels[l];
        const std::size_t n = tree::length(level);
        for (std::size_t i = 0; i < n; ++i)
            if (level[py::int_(i)].is_none()) {
                if (empty++ == 0) first = "(" + std::to_string(l) + ", " + std::to_string(i) + ")";
            }
    }
    if (empty)
        raise(PyExc_RuntimeError,
              ("The parallel build left " + std::to_string(empty) +
               " node slot(s) of the tree empty, the first at (level, index) " + first)
                  .c_str());
}

// The records of `source`, each pulled under the manager's store lock: the
// store is read in the driving thread while workers write leaves into it.
py::object locked_records(const py::object &source) {
    struct State {
        py::object it;
    };
    auto st = std::make_shared<State>();
    st->it = py::iter(source);
    return make_lazy_iterator([st]() -> py::object {
        py::object out;
        with_block(mattr("ThreadPoolManager")().attr("dm_lock"), [&] {
            PyObject *item = PyIter_Next(st->it.ptr());
            if (!item && PyErr_Occurred()) throw py::error_already_set();
            if (item) out = py::reinterpret_steal<py::object>(item);
        });
        return out;
    });
}

// The records of a build as the chunk layer takes them.  A target of mixed
// types (numbers and text) has labels that do not compare; the store keeps
// them as category codes and gives them back as their texts, so the
// sensitivities, the coresets and the nodes see them in that same form.  The
// data manager marks such a target as its records pass, so each record is
// looked at when it is drawn.
py::object mixed_targets_as_text(const py::object &dm, const py::object &datasets) {
    py::cpp_function as_text(
        [dm](py::object rec) -> py::object {
            if (!truthy(dm.attr("data_params_internal").attr("y_mixed_types"))) return rec;
            py::object y = py::getattr(rec, "y", py::none());
            if (y.is_none() || !py::hasattr(rec, "_replace")) return rec;
            return rec.attr("_replace")(py::arg("y") = dm.attr("decode_categorical_y")(
                                            dm.attr("_encode_categorical_y")(y)));
        },
        py::name("_mixed_target_as_text"));
    // iter(datasets) is left to the first pull, as the chunk layer does.
    py::object builtins = py::module_::import("builtins");
    py::cpp_function given([datasets](py::object) { return datasets; }, py::name("_records"));
    py::object lazy =
        py::module_::import("itertools")
            .attr("chain")
            .attr("from_iterable")(builtins.attr("map")(given, py::make_tuple(py::none())));
    return builtins.attr("map")(as_text, lazy);
}

// ------------------------------------------------------------ new rows only

// The first few of `values` (a NumPy array) as text, with how many there are.
std::string some_values(const py::object &values) {
    constexpr std::size_t shown = 5;
    const std::size_t n = tree::length(values);
    py::list first = values[py::slice(0, (Py_ssize_t)shown, 1)].attr("tolist")();
    std::string text;
    for (py::handle v : first) text += (text.empty() ? "" : ", ") + py::repr(v).cast<std::string>();
    if (n > shown) text += " and " + std::to_string(n - shown) + " more";
    return std::to_string(n) + " index value" + (n == 1 ? "" : "s") + " (" + text + ")";
}

// A build adds rows; it never replaces stored ones.  Reads take a row from
// the store by its index value, and the store answers with the row it held
// first, so a row given again under a stored index value would be counted
// by the tree with its new values and shown by every coreset with the old
// ones; two rows given under one index value shadow each other the same
// way.  The index values of new rows are checked before the rows reach the
// chunk layer, in the thread that draws them, whatever road the build
// takes: each must differ from every other value given to the build so far
// (`seen`, every row of the build, committed to the store or not), and the
// values of rows the store does not hold already must not be held by the
// store.  Removed rows count as held: a read skips a removed index value,
// so a row given again under it would never be seen.

// Refuse `values` (a NumPy array) when one of them repeats another or one
// of `seen`; their keys for adding them to `seen` afterwards.
held::Keys check_repeats(const py::object &values, const py::tuple &seen) {
    py::array arr = py::reinterpret_borrow<py::array>(values);
    held::Keys keys = held::keys_of(arr);
    const std::vector<char> repeat = held::repeat_mask(seen, keys);
    std::size_t count = 0;
    for (char r : repeat) count += r;
    if (count) {
        py::array_t<bool> mask((py::ssize_t)repeat.size());
        std::memcpy(mask.mutable_data(), repeat.data(), repeat.size());
        py::object named = mattr("pd").attr("unique")(values[mask]);
        raise(PyExc_ValueError,
              "The rows given to the build repeat index values: " + some_values(named) +
                  " name more than one row. Each row needs an index value of its own; the "
                  "store would keep one row for each value and the others would not be seen");
    }
    return keys;
}

// Refuse `values` (distinct) when the store holds one of them.
void check_not_held(const py::object &dm, const py::object &values) {
    py::object np = mattr("np"), pd = mattr("pd");
    if (tree::length(values) == 0) return;
    py::object held = dm.attr("_held_indices")(values);
    if (held.is_none() || tree::length(held) == 0) return;
    held = np.attr("asarray")(held);
    std::string removed;
    py::object gone = dm.attr("get_removed")();
    if (!gone.is_none() && tree::length(gone)) {
        py::object was_removed = pd.attr("Index")(held).attr("isin")(np.attr("asarray")(gone));
        const std::size_t n = np.attr("count_nonzero")(was_removed).cast<std::size_t>();
        if (n)
            removed = " (" + std::to_string(n) +
                      " of them removed with remove_samples: a removed index value stays taken)";
    }
    raise(PyExc_ValueError,
          "The rows given to the build reuse " + some_values(held) +
              " that the store already holds" + removed +
              ". A build adds new rows and never replaces stored ones; change stored rows with "
              "update_features or update_targets, or give the new rows index values of their "
              "own");
}

// The index values of a record as a one-dimensional array; None for a
// record without them.
py::object record_index_values(const py::object &rec) {
    py::object ind = py::none();
    if (py::hasattr(rec, "ind"))
        ind = rec.attr("ind");
    else if ((PyTuple_Check(rec.ptr()) || PyList_Check(rec.ptr())) && py::len(rec) > 0)
        ind = rec[py::int_(0)];
    if (ind.is_none()) return ind;
    py::object values = mattr("np").attr("asarray")(ind);
    if (values.attr("ndim").cast<int>() != 1) values = values.attr("ravel")();
    return values;
}

// One array of the index values of several records; values of different
// kinds are joined as objects, so that 1 and "1" stay apart.
py::object joined_values(const py::list &parts) {
    py::object np = mattr("np");
    if (parts.size() == 0) return np.attr("empty")(0);
    if (parts.size() == 1) return parts[0];
    bool same = true;
    py::object dtype = parts[0].attr("dtype");
    for (py::handle p : parts) same = same && rich_compare(p.attr("dtype"), dtype, Py_EQ);
    if (same) return np.attr("concatenate")(parts);
    py::list objects;
    for (py::handle p : parts) objects.append(p.attr("astype")(py::str("O")));
    return np.attr("concatenate")(objects);
}

// What a service tells a build about the records it hands it, as instance
// attributes of the tree that the build reads and takes away (they tell one
// build only): `_stored_lead_records`, how many of the first records are
// the store's own rows (the buffered rows a service puts before the new
// ones), and `_shares_stored_rows`, true for a tree whose rows a sibling
// tree built first on the same store has stored already (the trees of one
// service, built from one stream).  Such rows are checked for repeats only.
// `_records_checked` says the records were checked whole before the build
// started.
py::object take_attr(const py::object &self, const char *name, py::object fallback) {
    py::dict d = self.attr("__dict__");
    if (!d.contains(name)) return fallback;
    py::object v = d[name];
    if (PyDict_DelItemString(d.ptr(), name) < 0) throw py::error_already_set();
    return v;
}

py::object peek_attr(const py::object &self, const char *name, py::object fallback) {
    py::dict d = self.attr("__dict__");
    return d.contains(name) ? py::object(d[name]) : fallback;
}

std::size_t stored_lead_records(const py::object &lead) {
    if (PyLong_Check(lead.ptr()) && rich_compare(lead, py::int_(0), Py_GT))
        return lead.cast<std::size_t>();
    return 0;
}

// The records of a list or tuple, all at hand: their index values are
// checked together, repeats across records included, before the build
// changes anything.
void check_listed_records(const py::object &self, const py::sequence &records) {
    const bool against_store = !truthy(peek_attr(self, "_shares_stored_rows", py::bool_(false)));
    const std::size_t lead =
        stored_lead_records(peek_attr(self, "_stored_lead_records", py::int_(0)));
    py::list all, fresh;
    for (std::size_t i = 0; i < records.size(); ++i) {
        py::object values = record_index_values(records[i]);
        if (values.is_none()) continue;
        all.append(values);
        if (against_store && i >= lead) fresh.append(values);
    }
    check_repeats(joined_values(all), held::empty_set());
    if (fresh.size()) check_not_held(self.attr("data_manager"), joined_values(fresh));
    py::dict d = self.attr("__dict__");
    d["_records_checked"] = py::bool_(true);
}

// The records `datasets`, each checked when the build draws it, against the
// values of the records drawn before it and the store (see take_attr for
// what a service tells it).  The values drawn are kept for this build only.
py::object new_rows_only(const py::object &self, const py::object &datasets,
                         const std::shared_ptr<bool> &refused) {
    struct State {
        py::object dm, source, it;
        bool against_store = true;
        std::size_t stored_lead = 0, drawn = 0;
        std::shared_ptr<bool> refused;
        py::tuple seen = held::empty_set();
    };
    auto st = std::make_shared<State>();
    st->refused = refused;
    st->dm = self.attr("data_manager");
    st->source = datasets;
    st->against_store = !truthy(take_attr(self, "_shares_stored_rows", py::bool_(false)));
    st->stored_lead = stored_lead_records(take_attr(self, "_stored_lead_records", py::int_(0)));
    if (truthy(take_attr(self, "_records_checked", py::bool_(false)))) return datasets;
    return make_lazy_iterator([st]() -> py::object {
        if (!st->it) st->it = py::iter(st->source);  // as the chunk layer: at the first pull
        PyObject *item = PyIter_Next(st->it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        py::object rec = py::reinterpret_steal<py::object>(item);
        const bool stored = st->drawn++ < st->stored_lead;
        py::object values = record_index_values(rec);
        if (!values.is_none()) {
            try {
                held::Keys keys = check_repeats(values, st->seen);
                if (st->against_store && !stored) check_not_held(st->dm, values);
                st->seen = held::with_added(st->seen, keys);
            } catch (py::error_already_set &) {
                *st->refused = true;
                throw;
            }
        }
        return rec;
    });
}

// Where the tree stands before a build: its level sizes, its leaf count and
// the buffer node it had.
BuildStart record_start(const py::object &self) {
    BuildStart start;
    {
        // A tree whose every node was removed has no level left: the leaves
        // go to a new one.
        py::list levels = self.attr("tree");
        if (levels.size() == 0) levels.append(py::list());
        for (py::handle level : levels) start.sizes.push_back(tree::length(level));
    }
    start.offset = leaf_count(self);
    start.prev_buffer = self.attr("buffer_node");
    return start;
}

// The records the build takes: the given ones, after the rows a previous
// build left in the buffer, or, given none, every row of the store.  The
// tree's buffer node is let go: the build makes its own.
py::object records_to_build(const py::object &self, py::object datasets, BuildStart &start,
                            bool store_rows, bool parallel) {
    // A buffer node emptied by a removal has no rows to continue from.
    if (!start.prev_buffer.is_none() && truthy(start.prev_buffer.attr("is_empty")()))
        start.prev_buffer = py::none();
    // The given rows are new rows (the buffered rows put before them below
    // are stored already); nothing is drawn here.
    py::object checked = new_rows_only(self, datasets, start.rows_refused);
    if (datasets.is_none() || !truthy(datasets)) {
        // Rebuilding an empty tree from its store: the node tables read now
        // are replaced by the new leaves' tables once the build succeeds.
        if (store_rows && start.offset == 0) {
            start.rebuild = true;
            start.old_ids = stored_node_ids(self.attr("data_manager"));
            // kept to be written back should the build fail after it
            // replaced them
            start.prev_rows = read_buffer_rows(self.attr("data_manager"), py::none());
        }
        datasets = self.attr("_read_data")();
        if (parallel) datasets = locked_records(datasets);
        // The stored buffer rows are read with the rest: they make the new
        // tree's last chunks, and its buffer node if rows are left over.
        self.attr("buffer_node") = py::none();
        start.prev_buffer = py::none();
        return datasets;
    }
    if (store_rows) datasets = checked;
    if (!start.prev_buffer.is_none() && store_rows) {
        // A partial build continues from the rows the previous build left
        // in the buffer: they come first, then the new rows.
        py::object rows = read_buffer_rows(self.attr("data_manager"), start.prev_buffer);
        start.prev_rows = rows;
        if (!rows.is_none())
            datasets =
                py::module_::import("itertools").attr("chain")(py::make_tuple(rows), datasets);
        else
            start.prev_buffer = py::none();
        self.attr("buffer_node") = py::none();
    } else {
        self.attr("buffer_node") = py::none();
        start.prev_buffer = py::none();
    }
    return datasets;
}

// A fresh chunk layer for the build, with the node model failures of an
// earlier build forgotten.
py::object open_chunk_layer(const py::object &self) {
    py::object layer = self.attr("_init_chunks_layer")();
    self.attr("plimset") = layer;
    py::dict d = self.attr("__dict__");
    if (d.contains("_node_model_failures")) PyDict_DelItemString(d.ptr(), "_node_model_failures");
    if (d.contains("_node_model_error")) PyDict_DelItemString(d.ptr(), "_node_model_error");
    return layer;
}

// With n_jobs above 1 the chunk layer queues every chunk on the task
// manager and yields None in its place; each built chunk node is then
// placed as a leaf at its index (after the leaves already in the tree)
// from the worker thread that built it.  The buffer node is added once
// the manager has drained.
py::object leaf_placer(const py::object &self) {
    py::list levels = self.attr("tree");
    py::object offset = py::int_(tree::length(levels[0]));
    py::object tree_ref = self;
    return py::cpp_function(
        [tree_ref, offset](py::object chunk_node, py::object leaf_node_index) {
            if (leaf_node_index.is_none()) return;  // the buffer node: placed by the driver
            tree_ref.attr("add_leaf")(chunk_node, py::arg("leaf_index") = number_op(
                                                      PyNumber_Add, offset, leaf_node_index));
        },
        py::name("_place_leaf"));
}

// Runs the chunk layer over the records, places the nodes it yields and
// commits their rows.  buffer_written and committing tell the caller's
// recovery how far it got.
void place_built_nodes(const py::object &self, const py::object &layer, const py::object &datasets,
                       bool parallel, const py::object &callback, const py::object &manager,
                       bool &buffer_written, bool &committing) {
    py::object items = parallel
                           ? layer.attr("process")(datasets, py::arg("create_buffer") = true,
                                                   py::arg("after_create_leaf_node") = callback)
                           : layer.attr("process")(datasets, py::arg("create_buffer") = true);
    py::object buffer_item = py::none();
    for (py::handle item : items) {
        if (item.is_none()) {
            if (parallel) continue;  // a chunk queued on the task manager
            raise(PyExc_RuntimeError,
                  "The chunk layer queued a chunk on the task manager, but the data manager's "
                  "n_jobs "
                  "does not ask for a parallel build");
        }
        if (truthy(item.attr("is_buffer")())) {
            if (parallel) {
                buffer_item = py::reinterpret_borrow<py::object>(item);
            } else {
                buffer_written = true;
                self.attr("add_buffer_node")(item);
            }
        } else {
            self.attr("add_leaf")(item);
        }
    }
    if (parallel) {
        drain(manager);
        check_no_empty_slot(self);
        if (!buffer_item.is_none()) {
            buffer_written = true;
            self.attr("add_buffer_node")(buffer_item);
        }
    }
    // The rows are committed before the store is settled: a rebuild's
    // old tables and a consumed buffer go only once the new leaves' rows
    // are written.
    committing = true;
    self.attr("_clear_node_data_cache")();
    self.attr("data_manager").attr("commit")();
}

// Once every node is in place and committed: the store is settled, the node
// model failures are reported and the tree takes its build statistics.
void close_build(const py::object &self, const BuildStart &start, const py::object &layer) {
    settle_store(self, start);
    report_model_failures(self);
    py::object params = layer.attr("build_params");
    if (params.is_none()) {
        // No row came in: an empty tree, with empty build statistics.
        params = py::dict();
        layer.attr("build_params") = params;
    }
    self.attr("finish_build")(params);
}

// A store that keys its rows by index value (SQL) holds the writes of a
// build in one transaction, so that a failed or killed build leaves none of
// its rows: opened before the build changes anything, kept once every node
// is in place (None for a store without one).
py::object open_write_log(const py::object &self) {
    if (truthy(self.attr("is_multitree"))) return py::none();
    py::object begin = py::getattr(self.attr("data_manager"), "_begin_write_log", py::none());
    return begin.is_none() ? begin : begin();
}

void close_write_log(const py::object &self, const py::object &log) {
    if (!log.is_none()) self.attr("data_manager").attr("_end_write_log")(log);
}

void build_logged(py::object self, py::object datasets, const py::object &settings,
                  const py::object &log) {
    BuildStart start = record_start(self);
    start.write_log = log;
    const py::object tree_buffer = start.prev_buffer;
    const bool store_rows = !truthy(self.attr("is_multitree"));
    const bool parallel = truthy(settings.attr("parallel"));
    datasets = records_to_build(self, datasets, start, store_rows, parallel);
    bool buffer_written = false;  // the build stored a buffer node of its own
    // The first leaves hold the stored buffer's rows: a store that can drops
    // the stored buffer in the same step as it writes their index rows, so a
    // kill in between never finds those rows twice (a failed build then
    // writes the buffer's rows back).
    if (store_rows && !start.prev_buffer.is_none()) {
        py::object mark =
            py::getattr(self.attr("data_manager"), "_continue_from_buffer", py::none());
        if (!mark.is_none()) {
            buffer_written = true;
            mark();
        }
    }
    py::object layer = open_chunk_layer(self);
    py::object manager = parallel ? mattr("ThreadPoolManager")() : py::none();
    py::object callback = parallel ? leaf_placer(self) : py::none();
    datasets = mixed_targets_as_text(self.attr("data_manager"), datasets);
    bool committing = false;  // every node is made: the store takes the rows
    try {
        place_built_nodes(self, layer, datasets, parallel, callback, manager, buffer_written,
                          committing);
        // The store keeps the build's rows (its transaction commits); when it
        // cannot, the build failed.
        close_write_log(self, log);
    } catch (py::error_already_set &failure) {
        BuildStart before = start;
        before.prev_buffer = tree_buffer;
        recover_from_failure(self, before, failure, parallel, manager, buffer_written, committing);
        throw;
    } catch (abi::__forced_unwind &) {
        // The thread is being ended (interpreter shutdown): Python must not
        // be called on the way out.
        throw;
    } catch (...) {
        if (parallel) {
            try {
                drain(manager);
            } catch (py::error_already_set &) {
            }
        }
        self.attr("_clear_node_data_cache")();
        self.attr("data_manager").attr("commit")();
        throw;
    }
    close_build(self, start, layer);
}

void build_with(py::object self, py::object datasets, const py::object &settings) {
    py::object log = open_write_log(self);
    try {
        build_logged(self, datasets, settings, log);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        try {
            close_write_log(self, log);
        } catch (py::error_already_set &) {
        }
        throw;
    }
    close_write_log(self, log);
}

// A build from start to end, with the record of its settings kept by the
// tree while it runs.
void run_build(py::object self, py::object datasets) {
    py::object settings = start_settings(self);
    try {
        build_with(self, datasets, settings);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        end_settings(self);
        throw;
    }
    end_settings(self);
}

}  // namespace

void tree::explain_rows_kept_nowhere(const py::object &self, py::error_already_set &e) {
    py::object dm = py::getattr(self, "data_manager", py::none());
    if (!e.matches(PyExc_NotImplementedError) || dm.is_none() ||
        truthy(py::getattr(dm, "support_save", py::bool_(true))) ||
        py::len(e.value().attr("args")) != 0)
        return;
    py::raise_from(e, PyExc_NotImplementedError,
                   (std::string(Py_TYPE(dm.ptr())->tp_name) +
                    " keeps no rows, so the tree cannot read them back: build it on a store "
                    "that keeps them (DataManagerHDF5, DataManagerSqlite)")
                       .c_str());
    throw py::error_already_set();
}

namespace {

// What a build needs before it starts, refused with a message that names
// it: a data manager, and records rather than a frame, an array or a path.
// A list or tuple is checked item by item (it costs one test per record);
// a lazy stream is not drawn from here.
std::string type_name(const py::handle &o) { return Py_TYPE(o.ptr())->tp_name; }

void check_build_start(const py::object &self, const py::object &datasets) {
    if (self.attr("data_manager").is_none())
        raise(PyExc_ValueError,
              "The tree has no data manager: make it with data_manager= a DataManagerHDF5, "
              "DataManagerSqlite, DataManagerSql or DataManagerMem (which keeps no rows)");
    if (datasets.is_none()) return;
    const char *const expected =
        "datasets must be an iterable of Dataset records (tessaryn.data.common.Dataset)";
    py::object record = mattr("Dataset");
    py::object module = py::getattr(py::type::of(datasets), "__module__", py::str(""));
    const std::string home = py::isinstance<py::str>(module) ? module.cast<std::string>() : "";
    const bool refused = PyUnicode_Check(datasets.ptr()) || PyBytes_Check(datasets.ptr()) ||
                         py::hasattr(py::type::of(datasets), "__fspath__") ||
                         py::isinstance(datasets, record) || home.rfind("pandas", 0) == 0 ||
                         home == "numpy" || PyDict_Check(datasets.ptr());
    if (refused || (!PyIter_Check(datasets.ptr()) && !py::hasattr(datasets, "__iter__")))
        raise(
            PyExc_TypeError,
            std::string(expected) + ", got " + type_name(datasets) +
                (py::isinstance(datasets, record) ? " (a single record: pass it in a list)" : ""));
    if (PyList_Check(datasets.ptr()) || PyTuple_Check(datasets.ptr())) {
        py::sequence items = py::reinterpret_borrow<py::sequence>(datasets);
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!py::isinstance(items[i], record))
                raise(PyExc_TypeError, std::string(expected) + "; item " + std::to_string(i) +
                                           " is " + type_name(items[i]));
    }
}

// Records given as a list or tuple are checked for their index values
// before anything changes (a stream is checked as it is drawn).
void check_records_at_hand(const py::object &self, const py::object &datasets) {
    py::dict d = self.attr("__dict__");
    if (d.contains("_records_checked")) PyDict_DelItemString(d.ptr(), "_records_checked");
    if (datasets.is_none() || !(PyList_Check(datasets.ptr()) || PyTuple_Check(datasets.ptr())) ||
        py::len(datasets) == 0 || truthy(self.attr("is_multitree")))
        return;
    check_listed_records(self, py::reinterpret_borrow<py::sequence>(datasets));
}

// One build at a time per tree: a second build or partial build waits
// until the running one has ended.
void build(py::object self, py::object datasets) {
    check_build_start(self, datasets);
    tree::with_rows_explained(self, [&] {
        tree::with_tree_lock(self, [&] {
            check_records_at_hand(self, datasets);
            self.attr("_reset_tree")();
            // from scratch: no buffer node to continue from
            self.attr("buffer_node") = py::none();
            self.attr("_build")(datasets);
        });
    });
}

// The rows the previous build left in the buffer node come first (see
// run_build).  Without rows, a tree that holds none is built from its
// store; a tree that holds rows is refused, since the store's rows are the
// ones it represents already and reading them again would count them twice.
void partial_build(py::object self, py::object datasets) {
    check_build_start(self, datasets);
    tree::with_rows_explained(self, [&] {
        tree::with_tree_lock(self, [&] {
            if ((datasets.is_none() || !truthy(datasets)) &&
                (leaf_count(self) > 0 || !self.attr("buffer_node").is_none()))
                raise(PyExc_ValueError,
                      "partial_build was given no rows: the tree already represents the rows "
                      "its store holds, and reading them again would count them twice. Pass "
                      "the new rows as datasets, or call build() to rebuild the tree from the "
                      "store");
            check_records_at_hand(self, datasets);
            self.attr("_build")(datasets);
        });
    });
}

// ------------------------------------------------------------ build statistics

// The head lines of the walk: the main tree is walked for its heads only,
// the orphan sub-trees and the buffer node with their lines.
// The lines stay Python text: a node's line shows its class labels, which
// may be any text.
py::object head_lines(const py::object &self) {
    py::object heads = unpack(self.attr("_traverse_tree")(), 2)[1];
    py::list lines;
    self.attr("_traverse_orphans")(py::arg("heads") = heads, py::arg("print_lines") = lines);
    self.attr("_traverse_buffer")(py::arg("heads") = heads, py::arg("print_lines") = lines);
    py::list kept;
    const py::str head("head");
    for (py::handle line : lines) {
        py::str text(line);
        const int found = PySequence_Contains(text.ptr(), head.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) kept.append(text);
    }
    return py::str("\n").attr("join")(kept);
}

void run_build_telemetry(py::object self) {
    py::object levels = self.attr("tree");
    const std::size_t leaves = tree::length(levels) == 0 ? 0 : tree::length(levels[py::int_(0)]);
    telemetry("tree._build.number_of_leaf_nodes", py::int_(leaves));
    telemetry("tree._build.heads_representation", head_lines(self));
}

void print_removed_features(py::object self) {
    py::object removed = self.attr("_removed_features");
    if (removed.is_none()) return;
    const std::size_t n_nodes = tree::length(removed);
    py::dict counts;
    for (py::handle features : removed.attr("values")()) {
        if (features.is_none()) continue;
        for (py::handle name : features) {
            py::object c =
                counts.contains(name) ? py::object(counts[name]) : py::object(py::int_(0));
            counts[name] = number_op(PyNumber_Add, c, py::int_(1));
        }
    }
    std::string report = "Feature removal stats:\n";
    for (auto item : counts) {
        const double pct = item.second.cast<double>() / static_cast<double>(n_nodes) * 100.0;
        report += "Feature '" + py::str(item.first).cast<std::string>() + "' has been dropped in " +
                  py::str("{:.2f}").attr("format")(pct).cast<std::string>() + "% of nodes\n";
    }
    telemetry("tree._build.missing_removed_features_prints", py::str(report));
}

py::dict add_counts(const py::object &self, const py::dict &counts, const py::object &n_rep) {
    if (!PyDict_Check(n_rep.ptr())) return counts;
    return self.attr("_add_n_represents")(counts, n_rep);
}

void finish_build(py::object self, py::object tree_build_params, py::object missing_removed_stats,
                  py::object missing_cols_stats) {
    self.attr("_run_build_telemetry")();
    self.attr("_print_removed_features")();
    py::object dm = self.attr("data_manager");
    if (!dm.attr("data_params").attr("seq_column").is_none())
        self.attr("_check_tree_is_sequential")();
    if (PyObject_SetItem(tree_build_params.ptr(), py::str("coreset_size").ptr(),
                         self.attr("coreset_size").ptr()) < 0)
        throw py::error_already_set();
    telemetry("tree._build.tree_build_params", py::str(tree_build_params));
    telemetry("tree._build.data_params", py::str(dm.attr("data_params")));
    telemetry("tree._build.missing_removed_rows", missing_removed_stats);
    telemetry("tree._build.missing_cols_stats", missing_cols_stats);
    if (!truthy(self.attr("is_classification"))) return;

    py::dict counts;
    py::object levels = self.attr("tree");
    if (tree::length(levels) > 0)
        for (py::handle leaf : levels[py::int_(0)])
            if (!leaf.is_none()) counts = add_counts(self, counts, leaf.attr("n_represents"));
    py::object buffer = self.attr("buffer_node");
    if (!buffer.is_none()) counts = add_counts(self, counts, buffer.attr("n_represents"));
    py::object total = py::int_(0);
    for (auto item : counts) total = number_op(PyNumber_Add, total, item.second);
    // Classes in sorted order when they compare (a mixed target's do not);
    // the text is built of Python strings, so any label text is kept.
    py::list classes;
    try {
        classes = py::module_::import("builtins").attr("sorted")(counts);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        classes = py::list(counts);
    }
    py::list parts;
    for (py::handle cls : classes) {
        // Counts that are all 0 give shares of 0.
        py::object share = truthy(total) ? number_op(PyNumber_TrueDivide, counts[cls], total)
                                         : py::object(py::float_(0.0));
        parts.append(py::str("'{}': {:.4f}").attr("format")(cls, share));
    }
    py::object text = py::str("{{{}}}").attr("format")(py::str(", ").attr("join")(parts));
    telemetry("tree._build.n_represents_percent", text);
}

TESSARYN_MEMBERS(CoresetTree) {
    c.method("_init_chunks_layer(self)", "A new chunk layer for this tree's settings (not stored).",
             init_chunks_layer);
    c.method("_reset_tree(self)", "Start over with one empty level.", reset_tree);
    c.method("_read_data(self)",
             "Every stored row, in chunks of the chunk size, then the buffer node's rows.",
             read_data);
    c.method("add_buffer_node(self, chunk_node, coreset=None, random_sample_indexes=None)",
             "Make the buffer node of a chunk node's rows and store all its rows.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "chunk_node : ChunkNode\n"
             "    The rows of the incomplete chunk; None clears the buffer node.\n"
             "coreset : CoresetBase, optional\n"
             "    The coreset computed for those rows, if any.\n"
             "random_sample_indexes : array-like, optional\n"
             "    The indices of a random share of the rows, kept for validation.",
             add_buffer_node);
    c.method(
        "add_leaf(self, chunk_node, coreset=None, random_sample_indexes=None, leaf_index=None)",
        "Make a leaf of a chunk node, store its rows and place it in the tree,\n"
        "creating the fathers it completes.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "chunk_node : ChunkNode\n"
        "    The rows of a full chunk.\n"
        "coreset : CoresetBase, optional\n"
        "    The coreset computed for those rows, if any.\n"
        "random_sample_indexes : array-like, optional\n"
        "    The indices of a random share of the rows, kept for validation.\n"
        "leaf_index : int, optional\n"
        "    The leaf's position among the leaves, when chunks are built in\n"
        "    parallel; by default the next position.",
        add_leaf);
    c.method("_build(self, datasets=None)",
             "Run `datasets` (every stored row when none) through a new chunk layer into the tree.",
             run_build);
    c.method("_run_build_telemetry(self)", "Report the number of leaves and the tree's heads.",
             run_build_telemetry);
    c.method("_print_removed_features(self)",
             "Report how often preprocessing dropped each feature.", print_removed_features);
    c.method(
        "finish_build(self, tree_build_params: dict | None = None, missing_removed_stats: str = "
        "'0%', "
        "missing_cols_stats: str = '')",
        "Check the sequence order of the chunks and report the build statistics.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "tree_build_params : dict, optional\n"
        "    The build settings to report.\n"
        "missing_removed_stats : str, default '0%'\n"
        "    The share of rows dropped for missing values, as text.\n"
        "missing_cols_stats : str, default ''\n"
        "    The columns dropped for missing values, as text.",
        finish_build);
    c.method("build(self, datasets=None)",
             "Build the tree from scratch: the levels and the buffer node are dropped first.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "datasets : iterable of Dataset, default None\n"
             "    The rows, as `Dataset(ind, X, y, ...)` records (a list, a generator, ...),\n"
             "    cut into chunks of `chunk_size` rows; None or empty: rebuild from the rows\n"
             "    the data manager holds.  A data frame, an array or a path is refused with a\n"
             "    TypeError.  The rows must be new to the store: rows under index values it\n"
             "    holds (removed ones included), or two rows under one index value, are\n"
             "    refused with a ValueError that names them; stored rows change with\n"
             "    `update_features` and `update_targets`.\n"
             "\n"
             "Examples\n"
             "--------\n"
             "With `tree` and `X` of the class example:\n"
             "\n"
             ">>> tree.build([Dataset(np.arange(5000, 7000), X[:2000])])\n"
             ">>> [len(level) for level in tree.tree]\n"
             "[2, 1]",
             build);
    c.method("partial_build(self, datasets=None)",
             "Extend the tree with more rows: the levels are kept, and the rows the previous\n"
             "build left in the buffer node come first.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "datasets : iterable of Dataset, default None\n"
             "    The new rows, as `Dataset` records (see `build`).  None or empty: a tree\n"
             "    without rows is built from the rows the data manager holds; a tree that\n"
             "    holds rows refuses it with a ValueError (use `build` to rebuild it).  The\n"
             "    rows must be new to the store, as for `build`.\n"
             "\n"
             "Examples\n"
             "--------\n"
             "With `tree` and `X` of the class example:\n"
             "\n"
             ">>> tree.partial_build([Dataset(np.arange(7000, 8000), X[2000:])])\n"
             ">>> [len(level) for level in tree.tree]\n"
             "[3, 1]",
             partial_build);
}

}  // namespace
