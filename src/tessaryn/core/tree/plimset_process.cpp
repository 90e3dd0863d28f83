// ChunkLayer: chunk production.
//
// `process` turns a stream of Dataset records into chunk nodes, lazily: a
// record is read only when the consumer asks for an item that the buffer
// cannot give yet, and one chunk is cut per item.  Chunks are row views of
// the buffer's arrays.  A chunk leaves the buffer only once its node is
// built (or its task is queued), so a failure keeps its rows buffered.
//
// Two roads: sequentially every chunk node is built in the consumer's
// thread and yielded; when the data manager's n_jobs is above 1 each chunk
// is queued on the task manager with a memory admission test and None is
// yielded in its place.  Once the input ends, the layer waits for the
// queued work to drain, so that a failed chunk task reaches the consumer.
#include "plimset_internal.hpp"

#include <memory>
#include <string>

namespace py = pybind11;
using namespace tessaryn;
using namespace tessaryn::plimset;

namespace {

py::object shape_at(const py::handle &arr, std::size_t dim) {
    return arr.attr("shape")[py::int_(dim)];
}

// Bytes held by one field of a record: elements times element size.
std::size_t field_bytes(const py::handle &field) {
    if (py::isinstance<py::array>(field))
        return static_cast<std::size_t>(py::reinterpret_borrow<py::array>(field).nbytes());
    py::array arr = mattr("np").attr("asarray")(field);
    return static_cast<std::size_t>(arr.nbytes());
}

// The distinct target values of one record, in the labels' own type:
// NumPy's unique where the values order, every value otherwise.
py::object distinct_targets(const py::object &y) {
    py::object values = mattr("filter_missing_and_inf")(y);
    try {
        return mattr("np").attr("unique")(values).attr("tolist")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    return mattr("np").attr("asarray")(values).attr("ravel")().attr("tolist")();
}

// Python's repr of the quotient: the shortest text that reads back as the
// same double, exponent form below 1e-4.
py::object size_mb_text(std::size_t bytes) {
    return py::repr(py::float_(static_cast<double>(bytes) / 1048576.0));
}

// "dtype" of the first entry's coreset parameters; "float32" when anything
// on the way is missing.
py::object memory_dtype(const py::object &self) {
    try {
        py::object params = self.attr("chunk_coreset_params");
        py::object first = params[py::int_(0)];
        py::object dtype = first.attr("coreset_params").attr("get")("dtype", "float32");
        return dtype;
    } catch (py::error_already_set &) {
        return py::str("float32");
    }
}

// --------------------------------------------------------------- tasks

py::object make_create_leaf_node(const py::object &self, const py::object &callback) {
    auto sig = std::make_shared<const Signature>("_create_leaf_node(buff, leaf_node_index)");
    return bound_function(
        sig,
        [self, callback](py::object buff, py::object leaf_node_index) {
            py::object node =
                self.attr("_create_node")(buff, py::arg("leaf_node_index") = leaf_node_index);
            if (!callback.is_none()) callback(node, leaf_node_index);
        },
        "Build the chunk node of `buff` as leaf `leaf_node_index` and hand it on.", false,
        this_module());
}

py::object make_check_memory_available(const py::object &dtype) {
    auto sig = std::make_shared<const Signature>("_check_memory_available(buff, leaf_node_index)");
    return bound_function(
        sig,
        [dtype](py::object buff, py::object) {
            // While nothing else runs the chunk starts whatever its size, and
            // the free memory is not read.
            if (!truthy(mattr("ThreadPoolManager")().attr("has_running_tasks")())) return true;
            py::object X = field_at(buff, plimset::X);
            py::object n_features = shape_at(X, 1);
            py::object max_batch_size = mattr("evaluate_max_batch_size")(
                py::arg("n_features") = n_features, py::arg("available") = true,
                py::arg("dtype") = dtype);
            // Too large for the memory available now: only once nothing else runs.
            return rich_compare(shape_at(X, 0), max_batch_size, Py_LE);
        },
        "Whether the chunk `buff` may start now.", false, this_module());
}

// --------------------------------------------------------------- cutting

struct CutState {
    py::object self, callback;
    bool started = false, ignore_chunk_size = false;
    py::object dtype;
};

py::object next_chunk(CutState &st) {
    py::object self = st.self;
    if (!st.started) {
        st.started = true;
        py::object chunk_size = self.attr("chunk_size");
        const bool zero = rich_compare(chunk_size, py::int_(0), Py_EQ);
        if (!zero && !truthy(mattr("is_simple_chunk_size")(chunk_size))) return py::object();
        st.ignore_chunk_size = zero;
        st.dtype = memory_dtype(self);
    }
    if (!truthy(self.attr("has_buffer")())) return py::object();
    py::object buffer = self.attr("buffer");
    py::object chunk, rest;
    if (st.ignore_chunk_size) {
        chunk = buffer;
        rest = py::none();
    } else {
        // Read afresh: the size may have changed since the last cut.
        const py::int_ chunk_size(self.attr("chunk_size"));
        const std::size_t n_rows = length(field_at(buffer, X));
        if (rich_compare(chunk_size, py::int_(0), Py_LE) ||
            rich_compare(py::int_(n_rows), chunk_size, Py_LT))
            return py::object();
        const std::size_t n = chunk_size.cast<std::size_t>();
        py::list head, tail;
        for (py::handle f : buffer) {
            if (f.is_none()) {
                head.append(py::none());
                tail.append(py::none());
            } else {
                head.append(row_slice(f, 0, n));
                tail.append(row_slice_from(f, n));
            }
        }
        chunk = make_dataset(head);
        rest = make_dataset(tail);
    }

    py::object index = self.attr("chunk_index");
    py::object next_index = index + py::int_(1);
    if (layer_parallel(self, self.attr("data_manager"))) {
        mattr("ThreadPoolManager")().attr("add_to_queue")(make_create_leaf_node(self, st.callback),
                                                          make_check_memory_available(st.dtype),
                                                          py::int_(0), chunk, index);
        self.attr("buffer") = rest;
        self.attr("chunk_index") = next_index;
        return py::none();
    }
    py::object node = self.attr("_create_node")(chunk, py::arg("leaf_node_index") = index);
    // Built: now the chunk leaves the buffer.
    self.attr("buffer") = rest;
    self.attr("chunk_index") = next_index;
    if (!st.callback.is_none()) st.callback(node, py::none());
    return node;
}

py::object layer_get_from_buffer(py::object self, py::object after_create_leaf_node) {
    auto st = std::make_shared<CutState>();
    st->self = self;
    st->callback = after_create_leaf_node;
    return make_lazy_iterator([st]() { return next_chunk(*st); });
}

py::object layer_create_buffer_node(py::object self, py::object after_create_leaf_node) {
    if (!truthy(self.attr("has_buffer")())) return py::none();
    py::object dset = make_dataset(fields_of(self.attr("buffer")));
    py::object node = self.attr("_create_node")(dset, mattr("BUFFER_NODE_ID"));
    if (truthy(after_create_leaf_node)) after_create_leaf_node(node, py::none());
    return node;
}

// --------------------------------------------------------------- process

struct ProcessState {
    py::object self, dsets, callback;
    bool is_classification = false;
    py::object records;  // iterator over dsets, made at the first pull
    py::object chunks;   // the cutting sequence of the latest record
    bool input_done = false, finished = false, queued = false;
    std::size_t size_bytes = 0, n_samples = 0;
    py::object n_features_orig = py::int_(0);
    py::object targets;  // set of distinct labels
};

void take_record(ProcessState &st, const py::object &item) {
    py::object self = st.self;
    py::object dset = mattr("Dataset")(*item);
    py::object y = field_at(dset, Y);
    if (!y.is_none() && st.is_classification) {
        py::object values = distinct_targets(y);
        st.targets.attr("update")(values);
    }
    for (py::handle f : dset)
        if (!f.is_none()) st.size_bytes += field_bytes(f);
    py::object n_features = shape_at(field_at(dset, X), 1);
    py::object orig = field_at(dset, ORIG);
    if (!orig.is_none()) st.n_features_orig = shape_at(orig, 1);
    st.n_samples += length(field_at(dset, IND));

    self.attr("_add_to_buffer")(dset);

    py::dict params;
    params["number_of_features"] = n_features;
    params["number_of_features_orig"] = st.n_features_orig;
    params["number_of_samples"] = py::int_(st.n_samples);
    params["chunk_size"] = self.attr("chunk_size");
    params["targets_unique_count"] = py::int_(st.is_classification ? length(st.targets) : 0);
    params["size_bytes"] = py::int_(st.size_bytes);
    params["size_MB"] = size_mb_text(st.size_bytes);
    self.attr("build_params") = params;
}

py::object next_item(ProcessState &st) {
    if (st.finished) return py::object();
    if (!st.records) {
        PyObject *it = PyObject_GetIter(st.dsets.ptr());
        if (!it) throw py::error_already_set();
        st.records = py::reinterpret_steal<py::object>(it);
    }
    while (!st.input_done) {
        if (st.chunks) {
            PyObject *item = PyIter_Next(st.chunks.ptr());
            if (item) {
                py::object out = py::reinterpret_steal<py::object>(item);
                if (out.is_none()) st.queued = true;
                return out;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            st.chunks = py::object();
        }
        PyObject *record = PyIter_Next(st.records.ptr());
        if (!record) {
            if (PyErr_Occurred()) throw py::error_already_set();
            st.input_done = true;
            break;
        }
        take_record(st, py::reinterpret_steal<py::object>(record));
        st.chunks = st.self.attr("_get_from_buffer")(st.callback);
    }
    st.finished = true;
    if (st.queued) {
        // Queued chunk tasks report their failures once the queue drains.
        py::object manager = mattr("ThreadPoolManager")();
        if (py::hasattr(manager, "wait")) manager.attr("wait")();
    }
    return py::object();
}

py::object layer_process(py::object self, py::object dsets, py::object create_buffer,
                         py::object is_classification, py::object after_create_leaf_node) {
    auto st = std::make_shared<ProcessState>();
    st->self = self;
    st->dsets = dsets;
    st->callback = after_create_leaf_node;
    if (is_classification.is_none()) {
        // Not stated: the owner knows whether its targets are class labels.
        py::object parent = self.attr("parent");
        is_classification = parent.is_none()
                                ? py::object(py::bool_(false))
                                : py::getattr(parent, "is_classification", py::bool_(false));
    }
    st->is_classification = truthy(is_classification);
    st->targets = py::set();
    const bool with_buffer_node = truthy(create_buffer);
    auto buffer_node_done = std::make_shared<bool>(false);
    return make_lazy_iterator([st, with_buffer_node, buffer_node_done]() -> py::object {
        if (!st->finished) {
            py::object item = next_item(*st);
            if (item) return item;
        }
        if (with_buffer_node && !*buffer_node_done) {
            *buffer_node_done = true;
            if (truthy(st->self.attr("has_buffer")()))
                return st->self.attr("create_buffer_node")(st->callback);
        }
        return py::object();
    });
}

TESSARYN_MEMBERS(ChunkLayer) {
    c.method(
        "process(self, dsets=None, create_buffer=True, is_classification=None, "
        "after_create_leaf_node=None)",
        "A lazy sequence over the records `dsets`: each record is buffered, the build\n"
        "statistics `build_params` are renewed and the full chunks are cut, each as a\n"
        "built chunk node (None for a chunk queued on the task manager when the data\n"
        "manager's n_jobs is above 1); then, with `create_buffer`, the buffer node of the\n"
        "rows left over.  `is_classification` None takes the owner's.",
        layer_process);
    c.method("_get_from_buffer(self, after_create_leaf_node=None)",
             "A lazy sequence with one item per full chunk of the buffer.", layer_get_from_buffer);
    c.method("create_buffer_node(self, after_create_leaf_node=None)",
             "The built buffer node of all buffered rows (they stay buffered); None without\n"
             "rows.",
             layer_create_buffer_node);
}

}  // namespace
