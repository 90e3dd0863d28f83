// What the source files of tessaryn.core.tree.plimset share.
//
// The module is one extension module over several files: plimset.cpp holds
// its only init (imports, the buffer node's id, the two chunk records and
// the assembly of ChunkNode and ChunkLayer); every other file keeps its
// bodies in an anonymous namespace and registers its members next to them.
//   plimset_removed.cpp   exclude_removed: dropping removed rows
//   plimset_node.cpp      ChunkNode: one chunk, its preprocessing and sensitivities
//   plimset_layer.cpp     ChunkLayer: fields, the buffer, node creation, progress line
//   plimset_process.cpp   ChunkLayer: chunk production and build statistics
//   plimset_buffer.cpp    ChunkLayer: updating, rebuilding and filtering buffered rows
#pragma once

#include "tessaryn/build.hpp"
#include "tessaryn/common.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaryn::plimset {

namespace py = pybind11;

// Position of each field in a Dataset record.
enum Field : std::size_t {
    IND = 0,
    X = 1,
    Y = 2,
    SAMPLE_WEIGHT = 3,
    PROPS = 4,
    ORIG = 5,
    ORIG_TARGET = 6
};
inline constexpr std::size_t kNumFields = 7;
inline const char *const kFieldNames[kNumFields] = {"ind",   "X",    "y",          "sample_weight",
                                                    "props", "orig", "orig_target"};

// len(o), raising as len() does.
inline std::size_t length(const py::handle &o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

// Field `k` of a record given by position (a Dataset or a plain sequence);
// None when the sequence is shorter.
inline py::object field_at(const py::handle &record, std::size_t k) {
    if (length(record) <= k) return py::none();
    return record[py::int_(k)];
}

// The fields of a record as a list, in order.
inline py::list fields_of(const py::handle &record) {
    return py::list(py::reinterpret_borrow<py::object>(record));
}

// A new Dataset record built by position from `fields`.
inline py::object make_dataset(const py::list &fields) {
    return mattr("Dataset")(*py::reinterpret_borrow<py::tuple>(py::tuple(fields)));
}

// `o[start:stop]`: a view of the rows for arrays.
py::object row_slice(const py::handle &o, std::size_t start, std::size_t stop);
py::object row_slice_from(const py::handle &o, std::size_t start);

// Arrays allocated by the chunk layer itself.  Their memory root is marked,
// so a write into the buffer can tell the layer's own arrays (and row views
// of them) from arrays the caller handed in.
bool is_layer_owned(const py::handle &arr);
// A new, C-contiguous, layer-owned array holding a copy of `arr`.
py::array owned_copy(const py::array &arr);
// `a` and `b` joined along the first axis into a new array (layer-owned
// where the dtypes allow it); NumPy's own errors for what does not join.
py::object join_rows(const py::object &a, const py::object &b);

}  // namespace tessaryn::plimset
