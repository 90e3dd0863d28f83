// ChunkLayer: its fields, the buffer of rows not yet cut into chunks, the
// creation of chunk nodes with their timing, and the progress line.
//
// The buffer is one Dataset record.  The first addition keeps the caller's
// arrays as they are; every later addition joins old and new rows into new
// arrays that the layer allocates itself.  Those arrays carry a mark on
// their memory root (a capsule of this module), which is how a later write
// into the buffer tells the layer's own memory from a caller's.
#include "plimset_internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;
using namespace tessaryn::plimset;

namespace tessaryn::plimset {

namespace {

// Holds the rows that are not yet cut into chunks and turns record fields into arrays, joined
// buffers and built nodes. Rows enter through layer_add_to_buffer, which joins each field with
// join_rows and swaps in a new Dataset; the cutting code then takes chunks off the front and calls
// _create_node for each. State lives in attributes of the Python object, chiefly buffer,
// chunk_index and build_params, so the functions here share nothing through C++ globals. During
// processing a record is buffered first, then build_params is renewed, and only then are chunks
// cut, which is why the progress line can read its total from there.
const char *const kOwnedName = "tessaryn.core.tree.plimset.rows";

// The memory of one layer-owned array: the bytes and, for object arrays,
// the number of object references they hold.
struct OwnedBlock {
    void *data;
    std::size_t n_objects;
};

// Runs when the last array or view that keeps the capsule alive is gone. For plain dtypes
// n_objects is 0, so no byte of the data is taken for a reference.
void owned_free(PyObject *capsule) {
    auto *block = static_cast<OwnedBlock *>(PyCapsule_GetPointer(capsule, kOwnedName));
    if (!block) {
        PyErr_Clear();
        return;
    }
    auto **refs = static_cast<PyObject **>(block->data);
    // A slot that was never filled is still a null pointer from calloc, which Py_XDECREF skips.
    for (std::size_t i = 0; i < block->n_objects; ++i) Py_XDECREF(refs[i]);
    std::free(block->data);
    delete block;
}

// NumPy sets hasobject for structured dtypes with an object field as well. Such a dtype is neither
// plain nor of kind 'O', and the callers leave it to NumPy because owned_free could not find its
// references.
bool plain_dtype(const py::dtype &dt) { return !truthy(dt.attr("hasobject")); }
bool object_dtype(const py::dtype &dt) { return dt.kind() == 'O'; }

// A zero-filled C-contiguous array of `dt` whose memory is marked as the
// layer's.  Object arrays start with empty slots (read as None) and hold
// their references in the block; structured dtypes with objects are not
// made this way.
py::array owned_empty(const py::dtype &dt, const std::vector<py::ssize_t> &shape) {
    // Starting at 1 gives a 0-d array, whose shape is empty, room for its single element; any zero
    // dimension makes the count 0.
    std::size_t n = 1;
    for (py::ssize_t s : shape)
        if (__builtin_mul_overflow(n, static_cast<std::size_t>(s), &n)) throw std::bad_alloc();
    std::size_t bytes;
    const std::size_t item = static_cast<std::size_t>(dt.itemsize());
    if (__builtin_mul_overflow(n, item, &bytes)) throw std::bad_alloc();
    // calloc(0) may return null, which would look like a failed allocation, so an empty array
    // still gets one byte. The zero fill also makes the empty object slots null pointers.
    void *data = std::calloc(bytes ? bytes : 1, 1);
    if (!data) throw std::bad_alloc();
    // The non-throwing new returns null on failure, so data can be freed before the exception
    // leaves.
    auto *block = new (std::nothrow) OwnedBlock{data, object_dtype(dt) ? n : 0};
    if (!block) {
        std::free(data);
        throw std::bad_alloc();
    }
    // A capsule stores the name pointer without copying the text, so the name needs static
    // storage. Once this succeeds the capsule owns both block and data, and a later exception
    // releases them through owned_free.
    PyObject *cap = PyCapsule_New(block, kOwnedName, owned_free);
    if (!cap) {
        std::free(data);
        delete block;
        throw py::error_already_set();
    }
    py::object base = py::reinterpret_steal<py::object>(cap);
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t stride = static_cast<py::ssize_t>(item);
    // Strides are built from the last axis to the first. For shape (3, 4) and 8-byte items the
    // last axis gets 8 and the first gets 32.
    for (std::size_t d = shape.size(); d-- > 0;) {
        strides[d] = stride;
        stride *= shape[d];
    }
    // Passing a base makes pybind11 wrap the memory in place; without one it would copy the data
    // and the mark would be lost.
    return py::array(dt, shape, strides, data, base);
}

bool c_contiguous(const py::array &a) { return (a.flags() & py::array::c_style) != 0; }

// Goes through the generic item protocol, so lists work as well as arrays. Python clamps the
// bounds: rows 0 to 100 of a 60-row array are its 60 rows, with no error.
py::object slice_item(const py::handle &o, const py::object &start, const py::object &stop) {
    PyObject *s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    py::object sl = py::reinterpret_steal<py::object>(s);
    PyObject *r = PyObject_GetItem(o.ptr(), sl.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Assigns through NumPy, which converts dtypes, follows strides and takes a reference to each
// object it stores, matching the release in owned_free. It also broadcasts, so callers have to
// compare shapes beforehand.
void set_rows(const py::array &target, std::size_t start, std::size_t stop,
              const py::handle &values) {
    PyObject *s = PySlice_New(py::int_(start).ptr(), py::int_(stop).ptr(), nullptr);
    if (!s) throw py::error_already_set();
    py::object sl = py::reinterpret_steal<py::object>(s);
    if (PyObject_SetItem(target.ptr(), sl.ptr(), values.ptr()) < 0) throw py::error_already_set();
}

// Booleans, signed and unsigned integers, floats and complex numbers. Strings, dates and objects
// of differing dtypes are left to NumPy's concatenate.
bool numeric_kind(char k) { return k == 'b' || k == 'i' || k == 'u' || k == 'f' || k == 'c'; }

}  // namespace

py::object row_slice(const py::handle &o, std::size_t start, std::size_t stop) {
    return slice_item(o, py::int_(start), py::int_(stop));
}

py::object row_slice_from(const py::handle &o, std::size_t start) {
    return slice_item(o, py::int_(start), py::none());
}

// Follows the base links until a capsule with this module's name turns up. An array without a base
// owns its memory through NumPy and is not the layer's; neither is one backed by another library's
// capsule or by a non-array object.
bool is_layer_owned(const py::handle &arr) {
    py::object o = py::reinterpret_borrow<py::object>(arr);
    // NumPy collapses chains of views onto the array that owns the memory,
    // so the walk is short.
    for (int depth = 0; depth < 32; ++depth) {
        if (!py::isinstance<py::array>(o)) return false;
        py::object base = o.attr("base");
        if (base.is_none()) return false;
        if (PyCapsule_CheckExact(base.ptr())) return PyCapsule_IsValid(base.ptr(), kOwnedName) != 0;
        o = base;
    }
    return false;
}

// The copy keeps the dtype, but a structured dtype with object fields comes back as an ordinary
// NumPy copy, for which is_layer_owned answers false.
py::array owned_copy(const py::array &arr) {
    const py::dtype dt = arr.dtype();
    std::vector<py::ssize_t> shape(arr.shape(), arr.shape() + arr.ndim());
    if (!plain_dtype(dt) && !object_dtype(dt))
        return mattr("np").attr("array")(arr, py::arg("copy") = true);
    py::array out = owned_empty(dt, shape);
    // Raw bytes may be copied only without object references, since memcpy would duplicate
    // pointers without counting them, and only when the source has no gaps between elements.
    if (plain_dtype(dt) && c_contiguous(arr)) {
        const void *src = arr.data();
        void *dst = out.mutable_data();
        const std::size_t bytes = static_cast<std::size_t>(arr.nbytes());
        // The pointers and the size are fetched beforehand because nothing below may touch Python
        // while the GIL is released.
        py::gil_scoped_release nogil;
        if (bytes) std::memcpy(dst, src, bytes);
    } else if (arr.ndim() == 0) {
        // A 0-d array has no first axis, so set_rows could not slice it.
        mattr("np").attr("copyto")(out, arr);
    } else {
        set_rows(out, 0, static_cast<std::size_t>(arr.shape(0)), arr);
    }
    return out;
}

// Rows of a come first, then those of b. Inputs that are not arrays, have mismatched shapes or
// have dtypes the layer does not combine itself go to concatenate, whose result does not carry the
// layer's mark.
py::object join_rows(const py::object &a, const py::object &b) {
    py::object np = mattr("np");
    auto numpy_join = [&]() { return np.attr("concatenate")(py::make_tuple(a, b)); };
    if (!py::isinstance<py::array>(a) || !py::isinstance<py::array>(b)) return numpy_join();
    py::array A = py::reinterpret_borrow<py::array>(a), B = py::reinterpret_borrow<py::array>(b);
    if (A.ndim() == 0 || A.ndim() != B.ndim()) return numpy_join();
    // This has to precede the assignments below: set_rows would broadcast a (5, 1) block into (5,
    // 3) rows silently, where concatenate raises an error.
    for (py::ssize_t d = 1; d < A.ndim(); ++d)
        if (A.shape(d) != B.shape(d)) return numpy_join();
    const py::dtype da = A.dtype(), db = B.dtype();
    const bool same = rich_compare(da, db, Py_EQ);
    py::dtype dt = da;
    if (!same) {
        if (!numeric_kind(da.kind()) || !numeric_kind(db.kind())) return numpy_join();
        // The common dtype follows NumPy's promotion, so int32 rows joined with float32 rows give
        // float64.
        dt = py::reinterpret_borrow<py::dtype>(np.attr("result_type")(da, db));
    }
    if (!plain_dtype(dt) && !object_dtype(dt)) return numpy_join();

    const std::size_t n1 = static_cast<std::size_t>(A.shape(0)),
                      n2 = static_cast<std::size_t>(B.shape(0));
    std::vector<py::ssize_t> shape(A.shape(), A.shape() + A.ndim());
    // Only the first axis grows: 3 rows and 2 rows give 5, with the old ones at 0 to 3 and the new
    // ones at 3 to 5.
    shape[0] = static_cast<py::ssize_t>(n1 + n2);
    py::array out = owned_empty(dt, shape);
    // In C order whole rows lie one after another, so two block copies are enough. With 3 old rows
    // of 4 float64 values, ba is 96 and the new rows start at byte 96.
    if (same && plain_dtype(dt) && c_contiguous(A) && c_contiguous(B)) {
        const char *pa = static_cast<const char *>(A.data());
        const char *pb = static_cast<const char *>(B.data());
        char *po = static_cast<char *>(out.mutable_data());
        const std::size_t ba = static_cast<std::size_t>(A.nbytes()),
                          bb = static_cast<std::size_t>(B.nbytes());
        py::gil_scoped_release nogil;
        if (ba) std::memcpy(po, pa, ba);
        if (bb) std::memcpy(po + ba, pb, bb);
    } else {
        // Strided, byte-swapped, promoted or object rows: NumPy's own copy.
        set_rows(out, 0, n1, A);
        set_rows(out, n1, n1 + n2, B);
    }
    return out;
}

}  // namespace tessaryn::plimset

namespace {

py::object buffer_of(const py::handle &self) { return self.attr("buffer"); }

void layer_init(py::object self, py::object data_manager, py::object chunk_coreset_params,
                py::object chunk_size, py::object parent, py::object chunk_index) {
    // Stays None until process has taken its first record; layer_print_progress relies on this to
    // leave out the total.
    self.attr("build_params") = py::none();
    self.attr("chunk_coreset_params") = chunk_coreset_params;
    self.attr("buffer") = py::none();
    self.attr("chunk_size") = chunk_size;  // the layer's own value (see layer_chunk_size)
    self.attr("data_manager") = data_manager;
    self.attr("parent") = parent;
    self.attr("chunk_index") = chunk_index.is_none() ? py::object(py::int_(0)) : chunk_index;
}

// Rows per chunk.  The chunk layer of a running build cuts with its tree's
// chunk size, read through the build's settings record, so the tree and its
// layer never hold two values; any other layer (made by hand, of a tree that
// shares a store with others, or of a build that ended) has a value of its
// own, kept in its instance dictionary.
py::object layer_chunk_size(py::object self) {
    py::object settings = running_build(self);
    if (!settings.is_none() && truthy(settings.attr("layer_follows_tree")))
        return settings.attr("chunk_size");
    py::dict d = self.attr("__dict__");
    // An AttributeError is what Python expects for an unset attribute, so hasattr and getattr with
    // a default keep working before a value is stored.
    if (!d.contains("chunk_size")) raise(PyExc_AttributeError, "chunk_size");
    return d["chunk_size"];
}

// Changes only the layer's own value. While a running build makes the layer follow its tree, reads
// still return the chunk size from the build's settings.
void layer_set_chunk_size(py::object self, py::object value) {
    py::dict d = self.attr("__dict__");
    d["chunk_size"] = value;
}

// A buffer whose X has no rows counts as no buffer. This happens when cuts come out even: 100 rows
// cut twice by 50 leave a Dataset of empty arrays, and the next addition replaces it instead of
// joining to it.
bool layer_has_buffer(py::object self) {
    py::object buffer = buffer_of(self);
    if (buffer.is_none()) return false;
    py::object features = field_at(buffer, X);
    if (features.is_none()) return false;
    return length(features) > 0;
}

// Filters on the way out only: the stored buffer keeps the removed rows, so its size and the
// chunks cut from it still include them. Item 1 of the exclude_removed result is the filtered
// record.
py::object layer_get_buffer(py::object self) {
    if (!truthy(self.attr("has_buffer")())) return py::none();
    py::object buffer = buffer_of(self);
    py::object removed = self.attr("data_manager").attr("get_removed")();
    py::object result = mattr("exclude_removed")(removed, field_at(buffer, IND), buffer);
    return result[py::int_(1)];
}

void layer_set_buffer(py::object self, py::object buffer) {
    self.attr("buffer") =
        buffer.is_none() ? py::object(py::none()) : make_dataset(fields_of(buffer));
}

[[noreturn]] void field_mismatch(std::size_t k, bool buffer_has) {
    const std::string name =
        k < kNumFields ? std::string("'") + kFieldNames[k] + "'" : "number " + std::to_string(k);
    if (buffer_has)
        raise(PyExc_ValueError, "The dataset has no field " + name +
                                    ", which the buffered rows have: every dataset of a build must "
                                    "carry the same fields");
    raise(PyExc_ValueError,
          "The dataset has the field " + name +
              ", which the buffered rows lack: every dataset of a build must carry "
              "the same fields");
}

// Builds the joined record completely before storing it, so an error in any join also leaves the
// old buffer in place. With no rows held, the incoming fields are taken over without a copy.
void layer_add_to_buffer(py::object self, py::object dataset) {
    py::list incoming = fields_of(dataset);
    py::list joined;
    if (truthy(self.attr("has_buffer")())) {
        py::list held = fields_of(buffer_of(self));
        const std::size_t n = std::min(held.size(), incoming.size());
        // Every pair is checked before anything is joined: a refused dataset
        // leaves the buffer as it was.
        for (std::size_t k = 0; k < n; ++k) {
            const bool has_old = !held[k].is_none(), has_new = !incoming[k].is_none();
            if (has_old != has_new) field_mismatch(k, has_old);
        }
        for (std::size_t k = 0; k < n; ++k) {
            py::object old = held[k], add = incoming[k];
            // After the check above, an absent old field means the new one is absent too, so None
            // simply stays None.
            joined.append(old.is_none() ? py::object(py::none()) : join_rows(old, add));
        }
    } else {
        joined = incoming;
    }
    self.attr("buffer") = make_dataset(joined);
    // Called after the new buffer is stored, so the owner sees the added rows when it reads the
    // layer.
    self.attr("parent").attr("update_build_params")();
}

// Uses the same filter as layer_get_buffer, but with the caller's indices and with the result
// stored back. Without buffered rows it does nothing.
void layer_remove_from_buffer(py::object self, py::object indices) {
    if (!truthy(self.attr("has_buffer")())) return;
    py::object buffer = buffer_of(self);
    py::object result = mattr("exclude_removed")(indices, field_at(buffer, IND), buffer);
    self.attr("set_buffer")(result[py::int_(1)]);
}

py::object layer_get_buffer_size(py::object self) {
    if (!truthy(self.attr("has_buffer")())) return py::int_(0);
    return py::int_(length(field_at(buffer_of(self), X)));
}

// A data manager without the attribute, or with None in it, counts as quiet. True compares as 1
// and so turns the progress line on.
bool verbose(const py::object &data_manager) {
    py::object v = py::getattr(data_manager, "verbose", py::none());
    return !v.is_none() && rich_compare(v, py::int_(0), Py_GT);
}

// Construction and build are both timed. A failing build raises before anything is returned, and
// the sequential cutting code takes the chunk out of the buffer only after this call. The buffer
// node passes no leaf index and therefore prints no progress line.
py::object layer_create_node(py::object self, py::object dset, py::object node_id,
                             py::object leaf_node_index) {
    py::object clock = mattr("time");
    py::object start = clock();
    py::object node = mattr("ChunkNode")(dset, self.attr("chunk_coreset_params"), node_id,
                                         py::arg("data_manager") = self.attr("data_manager"));
    node.attr("build")();
    py::object elapsed = clock() - start;
    if (!leaf_node_index.is_none() && verbose(self.attr("data_manager")))
        self.attr("_print_progress")(elapsed, leaf_node_index);
    return node;
}

py::object layer_rebuild_node(py::object self, py::object dset, py::object node_id) {
    py::object node = mattr("ChunkNode")(dset, self.attr("chunk_coreset_params"), node_id,
                                         py::arg("data_manager") = self.attr("data_manager"));
    node.attr("build")();
    return node;
}

// Terminal colours, for when the package offers no colouring function.
py::object ansi_colored(const py::object &text, const char *colour) {
    static const std::pair<const char *, const char *> codes[] = {
        {"grey", "30"}, {"red", "31"},     {"green", "32"}, {"yellow", "33"},
        {"blue", "34"}, {"magenta", "35"}, {"cyan", "36"},  {"white", "37"}};
    // For yellow the text is wrapped in the escape sequences for 33 and 0; the closing reset keeps
    // later terminal output uncoloured. An unknown colour name returns the text unchanged.
    for (const auto &[name, code] : codes)
        if (std::strcmp(name, colour) == 0)
            return py::str(std::string("\033[") + code + "m") + text + py::str("\033[0m");
    return text;
}

void layer_print_progress(py::object self, py::object chunk_build_time,
                          py::object leaf_node_index) {
    // Leaf indices count from 0 while the printed chunk numbers count from 1.
    py::object number = number_op(PyNumber_Add, leaf_node_index, py::int_(1));
    std::string chunks;
    py::object n_instances = self.attr("data_manager").attr("n_instances");
    py::object params = self.attr("build_params");
    // Before the first record there are no build statistics: no total.
    py::object chunk_size =
        params.is_none() ? py::object(py::int_(0)) : params.attr("get")("chunk_size", 0);
    // Requiring a chunk size above 0 also protects the floor division below from dividing by zero.
    if (!n_instances.is_none() && rich_compare(chunk_size, py::int_(0), Py_GT)) {
        py::object total = number_op(PyNumber_FloorDivide, n_instances, chunk_size);
        // The total counts full chunks only. With 1050 instances and a chunk size of 100 it is 10,
        // so leaf index 9 prints "#10 out of 10 chunks", while index 10 would be number 11 and
        // prints no total.
        if (rich_compare(number, total, Py_LE))
            chunks = " out of " + py::str(total).cast<std::string>() + " chunks";
    }
    py::object now = mattr("datetime").attr("now")().attr("strftime")("%Y-%m-%d %H:%M:%S");
    py::object text = py::str("(chunk was built in ") +
                      py::str("{:.3f}").attr("format")(chunk_build_time) + py::str(" seconds)");
    py::object colored = mattr("colored");
    // A colored of None means the package has no colouring function, and the escape codes above
    // take its place.
    py::object shown = colored.is_none() ? ansi_colored(text, "yellow") : colored(text, "yellow");
    py::object line = now + py::str(" Completed chunk #") + py::str(number) + py::str(chunks) +
                      py::str(", ") + shown;
    py::print(line);
}

// The class gets its members from two blocks: process, _get_from_buffer and create_buffer_node are
// registered in plimset_process.cpp. The C++ parameters follow the order of the signature text, so
// both have to change together.
TESSARYN_MEMBERS(ChunkLayer) {
    c.doc(
        "Buffers incoming datasets, cuts them into chunks of `chunk_size` rows and turns\n"
        "each chunk into a built ChunkNode; the rows left at the end become the buffer node.\n\n"
        "data_manager: the data manager shared with the tree and every chunk node.\n"
        "chunk_coreset_params: the ChunkSensitivitiesParams handed to every chunk node.\n"
        "chunk_size: rows per chunk (0: each addition becomes one chunk).\n"
        "parent: the owner, called back through update_build_params() after every addition.\n"
        "chunk_index: the leaf number of the next chunk (0 when None).");
    c.method(
        "__init__(self, data_manager, chunk_coreset_params=None, chunk_size: int | None = None, "
        "parent=None, chunk_index: int | None = None)",
        nullptr, layer_init);
    c.property("chunk_size",
               "Rows per chunk (0: each addition becomes one chunk).  While the tree's build\n"
               "runs, the tree's chunk size; otherwise the layer's own value.",
               layer_chunk_size, layer_set_chunk_size);
    c.method("has_buffer(self)", "True when the buffer holds at least one row.", layer_has_buffer);
    c.method("get_buffer(self)",
             "The buffered rows without those the data manager reports as removed (the buffer\n"
             "record itself when none is removed); None without buffered rows.",
             layer_get_buffer);
    c.method("set_buffer(self, buffer=None)",
             "Replace the buffer by a Dataset of the fields of `buffer` (None clears it).",
             layer_set_buffer);
    c.method("_add_to_buffer(self, dataset)",
             "Append the rows of `dataset` to the buffer, then let the owner update the build\n"
             "parameters.  A dataset that lacks a field the buffer holds, or holds one the\n"
             "buffer lacks, is refused with ValueError.",
             layer_add_to_buffer);
    c.method("remove_from_buffer(self, indices)",
             "Drop the buffered rows whose index is in `indices`.", layer_remove_from_buffer);
    c.method("get_buffer_size(self)",
             "Number of buffered rows, removed ones included; 0 without a buffer.",
             layer_get_buffer_size);
    c.method("_create_node(self, dset, node_id=None, leaf_node_index=None)",
             "A new ChunkNode of `dset`, built at once; its progress line is printed for a\n"
             "leaf chunk when the data manager is verbose.",
             layer_create_node);
    c.method("_rebuild_node(self, dset, node_id)",
             "A new ChunkNode of `dset` with the id `node_id`, built at once, untimed.",
             layer_rebuild_node);
    c.method("_print_progress(self, chunk_build_time, leaf_node_index)",
             "Print the progress line of leaf chunk `leaf_node_index` (counted from 0).",
             layer_print_progress);
}

}  // namespace
