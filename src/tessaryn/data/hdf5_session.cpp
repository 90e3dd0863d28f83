// DataManagerHDF5: the write sessions of a build's nodes, and the disk
// space every node write takes before it touches the file.
#include "hdf5_internal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::hdf5;

// ------------------------------------------------------------ disk space
//
// Why every node write takes its space first: see hdf5_internal.hpp.

namespace tessaryn::hdf5 {

long long approx_bytes(const py::object &data) {
    if (!data || data.is_none()) return 0;
    py::object pd = mattr("pd");
    py::object frame = data;
    if (!py::isinstance(data, pd.attr("DataFrame"))) {
        py::object arr = np_mod().attr("asarray")(data);
        if (arr.attr("dtype").attr("kind").cast<std::string>() != "O")
            return arr.attr("nbytes").cast<long long>();
        frame = pd.attr("DataFrame")(arr.attr("reshape")(length_of(arr), -1));
    }
    return frame.attr("memory_usage")(py::arg("index") = true, py::arg("deep") = true)
        .attr("sum")()
        .cast<long long>();
}

SpaceReservation::SpaceReservation(const std::string &path, long long bytes,
                                   const py::object &table)
    : SpaceReservation(path, bytes, "node table " + py::repr(table).cast<std::string>()) {}

SpaceReservation::SpaceReservation(const std::string &path, long long bytes,
                                   const std::string &what) {
#ifdef __linux__
    int err = 0;
    struct stat st, ahead;
    bool allocated = false;
    {
        py::gil_scoped_release nogil;
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
            if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, (off_t)st.st_size + (off_t)bytes) != 0)
                err = errno;
            else
                allocated = ::fstat(fd_, &ahead) == 0;
        }
    }
    // the bytes are the same: a header check that held still does
    if (allocated) header_check_carry(st, ahead);
    if (fd_ < 0 || err == 0) return;
    if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == EBADF) return;
    with_hdf5_lock([&]() { release(); });
    py::object cause = owned(PyObject_CallFunction(PyExc_OSError, "is", err, std::strerror(err)));
    PyErr_SetObject(PyExc_OSError, cause.ptr());
    py::error_already_set os_error;
    const std::string msg = "Cannot write " + what + " to " + path + ": " + std::strerror(err) +
                            " (about " + std::to_string(bytes) +
                            " bytes of disk space are needed); the store is unchanged";
    py::raise_from(os_error, mattr("pt").attr("HDF5ExtError").ptr(), msg.c_str());
    throw py::error_already_set();
#else
    (void)path;
    (void)bytes;
    (void)what;
#endif
}

SpaceReservation::~SpaceReservation() {
    if (fd_ < 0) return;
    // under the HDF5 lock: the file lock taken here must not meet
    // another thread's opening of the file
    try {
        with_hdf5_lock([&]() { release(); });
    } catch (...) {
        release();
    }
}

void SpaceReservation::give_back(const std::string &path) {
#ifdef __linux__
    SpaceReservation left;
    left.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    left.release();
#else
    (void)path;
#endif
}

void SpaceReservation::release() {
    if (fd_ < 0) return;
#ifdef __linux__
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        struct stat st, cut;
        if (::fstat(fd_, &st) == 0) {
            (void)!::ftruncate(fd_, st.st_size);
            // the bytes are the same: a header check that held still does
            if (::fstat(fd_, &cut) == 0) header_check_carry(st, cut);
        }
        ::flock(fd_, LOCK_UN);
    }
#endif
    ::close(fd_);
    fd_ = -1;
}

}  // namespace tessaryn::hdf5

namespace {

// ------------------------------------------------------------ write sessions
//
// A build writes its nodes with async_mode.  Such a node, when it is new to
// the store and plain (integer index values, no array-valued features, no
// original rows, not the buffer), goes through the file's write session: the
// file stays open between nodes, the node's arrays (and properties) are
// written and flushed at once, and its table-mapping row and index rows wait
// in memory.  Ending the session (commit, any opener of the file, a save)
// writes the waiting rows in one append each, creating the column indexes
// once, flushes and closes the file.  Arrays are always on disk before any
// index row names them, so a failure or a kill at any point leaves no index
// row pointing at missing arrays; a cut session leaves only arrays that no
// index row names.

// Waiting index rows beyond this many are written without ending the
// session, so a build that stores every row keeps its memory bounded.
constexpr Py_ssize_t kMaxWaitingRows = Py_ssize_t(1) << 20;
// Waiting index rows are appended about this many at a time.
constexpr Py_ssize_t kIndexRowsPerAppend = Py_ssize_t(1) << 16;
// Node arrays up to this size are written as one checksummed chunk.
constexpr Py_ssize_t kOneChunkBytes = Py_ssize_t(1) << 20;
// The index values of the first waiting nodes, up to this many in all, are
// kept in memory (8 bytes each) to write their index rows from; the values
// of later nodes are read back from their "idx" arrays.
constexpr Py_ssize_t kKeptValueRows = Py_ssize_t(1) << 17;

// What takes the buffer's place when the session's waiting rows are written.
enum class SwitchKind { none, staged_rows, no_rows };

struct WriteSession {
    long pid = 0;
    py::object store;   // pandas HDFStore, mode "a"
    py::object handle;  // its PyTables file
    py::object owner;   // weak reference to the manager that opened it
    py::dict mapping;   // table name -> number, stored and waiting
    long long top = 0;  // the largest table number given out
    Py_ssize_t width = kMappingNameWidth;
    std::string root;
    py::object mapping_path, indices_path, index_col;
    py::list names;  // the waiting mapping rows
    std::vector<long long> numbers;
    // Rows of each waiting node.  The index values of the first `kept`
    // nodes wait in `kept_values`, one node after the other; those of the
    // others are read back from their "idx" arrays when the rows are
    // written, so a build holds at most kKeptValueRows of them.
    std::vector<Py_ssize_t> lengths;
    std::vector<std::int64_t> kept_values;
    std::size_t kept = 0;
    bool plain_values = true;  // every waiting node's values fit int64
    Py_ssize_t waiting_rows = 0;
    py::dict groups;              // "idx", "X", "y" -> the group of those arrays
    py::object filters;           // the checksummed arrays' filters
    py::dict atoms;               // dtype -> the PyTables atom of its arrays
    bool header_checked = false;  // the file's header check held at the open
    // A new buffer (or none) waits under the staged names: it takes the
    // buffer's place once the waiting rows are written.
    SwitchKind buffer_switch = SwitchKind::none;
    bool buffer_left = true;  // a buffer stays after the last switch
    BufferNames buffer;
};

// The group below the store's root that holds the node arrays `kind`,
// made when missing.
py::object session_group(WriteSession &s, const char *kind) {
    py::str key(kind);
    if (s.groups.contains(key)) return s.groups[key];
    py::object where = py::str(s.root + "/" + kind);
    py::object group =
        contains(s.handle, where)
            ? s.handle.attr("get_node")(where)
            : s.handle.attr("create_group")(py::str(s.root), key, py::arg("createparents") = true);
    s.groups[key] = group;
    return group;
}

// Every written array of the file on disk: PyTables' leaves are closed
// (flushed) by their writer, the file's own buffers are flushed here
// without walking every open node.
void flush_file(WriteSession &s) {
    py::object flush = py::getattr(s.handle, "_flush_file", py::none());
    if (flush.is_none())
        s.handle.attr("flush")();
    else
        flush(0);
}

using Sessions = std::map<std::string, WriteSession>;

Sessions &sessions() {
    // Never destroyed: it may hold Python objects when the interpreter ends.
    static auto *all = new Sessions();
    return *all;
}

// (the system call itself: no Python code runs while a loop over the
// sessions looks at them)
long current_pid() { return (long)::getpid(); }

// Rows of the I/O buffer through which a new table is indexed.
constexpr Py_ssize_t kIndexBufferRows = 16384;

// Index the data columns `columns` of the new table `key` (the lightest
// kind: the store selects by them, never in their order).
void index_columns(const py::object &store, const py::object &key, const py::list &columns) {
    // PyTables indexes a table through its I/O buffer, by default 16 MiB
    // whatever the table's size, and keeps it while the file is open; the
    // index is built slice by slice, so a smaller buffer does as well.
    py::object table = store.attr("get_storer")(key).attr("table");
    if (rich_compare(table.attr("nrowsinbuf"), py::int_(kIndexBufferRows), Py_GT))
        table.attr("nrowsinbuf") = py::int_(kIndexBufferRows);
    store.attr("create_table_index")(key, py::arg("columns") = columns, py::arg("optlevel") = 0,
                                     py::arg("kind") = "ultralight");
}

// The PyTables table under the index rows' key when it holds exactly the
// int64 columns such a table gets from pandas ("index", the index column,
// "table_idx", "idx"); none otherwise (absent, or of another layout).
py::object plain_index_table(WriteSession &s, const py::object &key) {
    if (!contains(s.store, key)) return py::none();
    py::object table = s.store.attr("get_storer")(key).attr("table");
    py::object dtype = table.attr("description").attr("_v_dtype");
    py::object names = dtype.attr("names");
    if (names.is_none() || length_of(names) != 4) return py::none();
    py::object int64 = np_mod().attr("dtype")("<i8");
    const py::object expected[4] = {py::str("index"), s.index_col, py::str("table_idx"),
                                    py::str("idx")};
    py::object fields = dtype.attr("fields");
    for (int k = 0; k < 4; ++k) {
        if (!rich_compare(names[py::int_(k)], expected[k], Py_EQ)) return py::none();
        if (!rich_compare(fields[expected[k]][py::int_(0)], int64, Py_EQ)) return py::none();
    }
    if (dtype.attr("itemsize").cast<Py_ssize_t>() != 32) return py::none();
    return table;
}

// The index values of waiting node `i`, read back from its "idx" array.
py::object waiting_values(WriteSession &s, std::size_t i) {
    py::object name = s.names[py::int_(i)];
    py::object values = session_group(s, "idx").attr("_f_get_child")(name).attr("read")();
    if (length_of(values) != s.lengths[i])
        raise_fmt(PyExc_ValueError,
                  "The stored index values of node table %S changed before its index rows "
                  "were written",
                  name.ptr());
    return values;
}

// Append the waiting index rows of nodes [first, last) straight to the
// index table `table` (a plain one, see above) as the table's own records:
// the rows pandas' append would write, without its frame and conversions.
void append_index_records(WriteSession &s, const py::object &table, std::size_t first,
                          std::size_t last, Py_ssize_t rows) {
    py::object np = np_mod();
    py::array records = np.attr("empty")(rows, table.attr("description").attr("_v_dtype"));
    auto *out = static_cast<std::int64_t *>(records.mutable_data());
    // where the kept values of node `first` begin
    std::size_t from = 0;
    for (std::size_t i = 0; i < first && i < s.kept; ++i) from += (std::size_t)s.lengths[i];
    Py_ssize_t at = 0;
    for (std::size_t i = first; i < last; ++i) {
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> values;
        const std::int64_t *v = nullptr;
        Py_ssize_t n = s.lengths[i];
        if (i < s.kept) {
            v = s.kept_values.data() + from;
            from += (std::size_t)n;
        } else {
            values = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(
                waiting_values(s, i));
            if (values.ndim() != 1)
                throw std::logic_error("waiting index values changed while they were written");
            n = values.size();
            v = values.data();
        }
        if (at + n > rows)
            throw std::logic_error("waiting index values changed while they were written");
        const std::int64_t number = s.numbers[i];
        for (Py_ssize_t j = 0; j < n; ++j, ++at) {
            std::int64_t *r = out + 4 * at;
            r[0] = at;  // the batch frame's own index
            r[1] = v[j];
            r[2] = number;
            r[3] = j;
        }
    }
    table.attr("append")(records);
    table.attr("flush")();
}

// The columns of `columns` to index after an append to the pandas table
// `key`: all of them when the table is missing, else those it holds without
// an index (a failed first append, or a failure while its indexes were
// made, leaves a table without some of them).
py::list columns_to_index(const py::object &store, const py::object &key, const py::list &columns) {
    if (!contains(store, key)) return columns;
    py::object indexed = store.attr("get_storer")(key).attr("table").attr("colindexed");
    py::list out;
    for (py::handle column : columns)
        if (contains(indexed, column) && !truthy(indexed[column])) out.append(column);
    return out;
}

// ------------------------------------------------------------ the buffer node
//
// See hdf5_internal.hpp.  The buffer's arrays are extendable, chunked by
// about kBufferChunkBytes, so that new rows are appended.

constexpr Py_ssize_t kBufferChunkBytes = Py_ssize_t(1) << 20;
// The mark on the table root: index rows before and after the session's
// waiting rows, and whether staged rows (1) or no rows (0) take the
// buffer's place.
constexpr const char *kSwitchAttr = "buffer_switch";
const char *const kBufferFields[] = {"idx", "X", "y"};

// Rows of the pandas table under `key` in the open PyTables file `h` (0
// when absent).
long long table_rows(const py::object &h, const std::string &key) {
    py::str path(key + "/table");
    if (!contains(h, path)) return 0;
    return h.attr("get_node")(path).attr("nrows").cast<long long>();
}

void remove_if_there(const py::object &h, const std::string &path) {
    py::str where(path);
    if (contains(h, where)) h.attr("remove_node")(where, py::arg("recursive") = true);
}

std::string leaf_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Put the staged buffer in the buffer's place (`rows`), or leave none, and
// drop the mark.  Each step can be done again after a kill: a staged object
// replaces the buffer's only while it is there.
void switch_buffer(const py::object &h, const BufferNames &b, bool rows) {
    auto take_place = [&](const std::string &current, const std::string &staged) {
        py::str from(staged);
        if (rows && contains(h, from)) {
            remove_if_there(h, current);
            h.attr("rename_node")(from, py::str(leaf_name(current)));
        } else if (!rows) {
            remove_if_there(h, current);
        }
    };
    take_place(b.index, b.staged_index);
    for (const char *field : kBufferFields) {
        const std::string group = b.root + "/" + field + "/";
        take_place(group + b.name, group + b.staged);
    }
    // the staged buffer has no property or original rows
    remove_if_there(h, "/props/" + b.name);
    py::object root = h.attr("get_node")(py::str(b.root));
    if (contains(root.attr("_v_attrs").attr("_v_attrnames"), py::str(kSwitchAttr)))
        h.attr("del_node_attr")(root, py::str(kSwitchAttr));
}

// Drop a staged buffer and the mark: the buffer stays as it was.
void drop_staged_buffer(const py::object &h, const BufferNames &b) {
    remove_if_there(h, b.staged_index);
    for (const char *field : kBufferFields)
        remove_if_there(h, b.root + "/" + field + "/" + b.staged);
    py::str root_path(b.root);
    if (!contains(h, root_path)) return;
    py::object root = h.attr("get_node")(root_path);
    if (contains(root.attr("_v_attrs").attr("_v_attrnames"), py::str(kSwitchAttr)))
        h.attr("del_node_attr")(root, py::str(kSwitchAttr));
}

// Set the mark: the index table holds `before` rows, and `after` once the
// waiting rows are written.
void mark_switch(WriteSession &s, SwitchKind kind) {
    const long long before = table_rows(s.handle, text_of(s.indices_path));
    const std::string mark = std::to_string(before) + " " +
                             std::to_string(before + (long long)s.waiting_rows) + " " +
                             (kind == SwitchKind::staged_rows ? "1" : "0");
    py::object root = s.handle.attr("get_node")(py::str(s.buffer.root));
    py::setattr(root.attr("_v_attrs"), kSwitchAttr, py::str(mark));
    flush_file(s);
    s.buffer_switch = kind;
}

// A new extendable array `name` in `group` holding `data`.
void new_buffer_array(const py::object &h, const py::object &group, const std::string &name,
                      const py::array &data) {
    py::object pt = mattr("pt");
    py::tuple shape = data.attr("shape");
    py::list empty_shape;
    empty_shape.append(0);
    Py_ssize_t row_bytes = data.itemsize();
    for (Py_ssize_t d = 1; d < length_of(shape); ++d) {
        empty_shape.append(shape[d]);
        row_bytes *= shape[d].cast<Py_ssize_t>();
    }
    // Chunks of as many rows as the array starts with (a later append of
    // as many rows fills one), up to kBufferChunkBytes: HDF5 stores whole
    // chunks, so a small buffer stays small.
    const Py_ssize_t most =
        std::max<Py_ssize_t>(1, kBufferChunkBytes / std::max<Py_ssize_t>(1, row_bytes));
    py::list chunk;
    chunk.append(std::max<Py_ssize_t>(1, std::min<Py_ssize_t>(most, data.shape(0))));
    for (Py_ssize_t d = 1; d < length_of(shape); ++d) chunk.append(shape[d]);
    py::object filters =
        checksums() ? pt.attr("Filters")(py::arg("fletcher32") = true) : pt.attr("Filters")();
    py::object node = h.attr("create_earray")(
        group, py::str(name), py::arg("atom") = pt.attr("Atom").attr("from_dtype")(data.dtype()),
        py::arg("shape") = py::tuple(empty_shape), py::arg("filters") = filters,
        py::arg("chunkshape") = py::tuple(chunk));
    if (data.shape(0) > 0) node.attr("append")(data);
}

// The buffer's index rows for the positions [from, to) of its rows.
py::object buffer_index_frame(WriteSession &s, const py::array &ind, const py::object &number,
                              Py_ssize_t from, Py_ssize_t to) {
    py::object np = np_mod();
    py::dict columns;
    columns[s.index_col] = ind[py::slice(from, to, 1)];
    columns["table_idx"] = np.attr("full")(to - from, number, py::arg("dtype") = np.attr("int64"));
    columns["idx"] = np.attr("arange")(from, to, py::arg("dtype") = np.attr("int64"));
    return mattr("pd").attr("DataFrame")(columns);
}

// Append the buffer's index rows for the positions [from, to) of its rows
// (index values `ind`), as buffer_index_frame gives them to pandas: straight
// to its table when that is of the plain int64 layout and the values fit
// int64, else through pandas.
void append_buffer_index_rows(WriteSession &s, const py::array &ind, const py::object &number,
                              Py_ssize_t from, Py_ssize_t to, const py::list &data_columns) {
    py::object np = np_mod();
    const char kind = ind.dtype().kind();
    py::object table = py::none();
    if (ind.ndim() == 1 && (kind == 'i' || kind == 'u') &&
        truthy(np.attr("can_cast")(ind.dtype(), np.attr("int64"))))
        table = plain_index_table(s, py::str(s.buffer.index));
    if (table.is_none()) {
        write_table(s.store, py::str(s.buffer.index), buffer_index_frame(s, ind, number, from, to),
                    "buffer index rows", data_columns, /*append=*/true, /*index=*/false);
        return;
    }
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> values(
        ind[py::slice(from, to, 1)]);
    const std::int64_t *v = values.data();
    const std::int64_t table_number = number.cast<std::int64_t>();
    py::array records = np.attr("empty")(to - from, table.attr("description").attr("_v_dtype"));
    auto *out = static_cast<std::int64_t *>(records.mutable_data());
    for (Py_ssize_t j = 0; j < to - from; ++j) {
        std::int64_t *r = out + 4 * j;
        r[0] = j;  // the batch frame's own index
        r[1] = v[j];
        r[2] = table_number;
        r[3] = from + j;
    }
    table.attr("append")(records);
    table.attr("flush")();
}

py::list index_data_columns(WriteSession &s) {
    py::list dc;
    dc.append(s.index_col);
    dc.append("table_idx");
    dc.append("idx");
    return dc;
}

// The stored buffer array of `field` when it is extendable and holds at
// least `rows` rows whose first `rows` equal those of `data`; else None.
py::object matching_prefix(WriteSession &s, const char *field, const py::array &data,
                           long long rows) {
    py::str path(s.buffer.root + "/" + field + "/" + s.buffer.name);
    if (!contains(s.handle, path)) return py::none();
    py::object node = s.handle.attr("get_node")(path);
    if (!py::isinstance(node, mattr("pt").attr("EArray"))) return py::none();
    if (node.attr("nrows").cast<long long>() < rows) return py::none();
    py::tuple stored_shape = node.attr("shape"), shape = data.attr("shape");
    if (length_of(stored_shape) != length_of(shape)) return py::none();
    for (Py_ssize_t d = 1; d < length_of(shape); ++d)
        if (!rich_compare(stored_shape[d], shape[d], Py_EQ)) return py::none();
    if (!rich_compare(node.attr("dtype"), data.dtype(), Py_EQ)) return py::none();
    if (rows == 0) return node;
    py::object np = np_mod();
    py::object head = node.attr("read")(0, rows);
    const bool with_nan = data.dtype().kind() == 'f';
    if (!truthy(np.attr("array_equal")(head, data[py::slice(0, (Py_ssize_t)rows, 1)],
                                       py::arg("equal_nan") = with_nan)))
        return py::none();
    return node;
}

// The store files whose running build continues from the stored buffer:
// the first leaves it writes hold the buffer's rows.
std::set<std::string> &continued_buffers() {
    static auto *files = new std::set<std::string>();
    return *files;
}

void write_index_rows(WriteSession &s);

// Whether the waiting nodes hold the stored buffer's rows: its first and
// last index values.
bool waiting_hold_buffer(WriteSession &s) {
    py::str path(s.buffer.root + "/idx/" + s.buffer.name);
    const long long named = table_rows(s.handle, s.buffer.index);
    if (!contains(s.handle, path) || named == 0) return true;
    py::object np = np_mod();
    py::object node = s.handle.attr("get_node")(path);
    if (py::tuple(node.attr("shape"))[0].cast<long long>() < named) return true;
    py::object ends = np.attr("concatenate")(
        py::make_tuple(node.attr("read")(0, 1), node.attr("read")(named - 1, named)));
    if (np.attr("asarray")(ends).attr("dtype").attr("kind").cast<std::string>().find_first_of(
            "iu") == std::string::npos)
        return true;
    bool first = false, last = false;
    for (std::size_t i = 0; i < s.numbers.size() && !(first && last); ++i) {
        py::object found = np.attr("isin")(ends, waiting_values(s, i));
        first = first || truthy(found[py::int_(0)]);
        last = last || truthy(found[py::int_(1)]);
    }
    return first && last;
}

// Write the waiting mapping and index rows (the session stays open).  In a
// build that continues from the stored buffer, the first leaves' index rows
// drop the buffer in the same step; a staged buffer takes its place once
// the rows are written.
void write_waiting_rows(WriteSession &s) {
    if (!s.numbers.empty()) {
        // The disk space the rows and their column indexes may take is taken
        // before the first write.
        const long long n_tables = (long long)s.numbers.size();
        SpaceReservation space(
            file_key(s.handle.attr("filename")),
            kWriteOverheadBytes + kWaitingRowsFactor * ((long long)s.waiting_rows * kIndexRowBytes +
                                                        n_tables * (long long)s.width),
            "the index rows of " + std::to_string(n_tables) + " node tables");
        const std::string key = file_key(s.handle.attr("filename"));
        if (continued_buffers().count(key) && s.buffer_switch == SwitchKind::none) {
            bool any = contains(s.handle, py::str(s.buffer.index));
            for (const char *field : kBufferFields)
                any = any || contains(s.handle,
                                      py::str(s.buffer.root + "/" + field + "/" + s.buffer.name));
            // (leaves built side by side may be written before the one that
            // holds the buffer's rows)
            if (!any || waiting_hold_buffer(s)) {
                continued_buffers().erase(key);
                if (any) mark_switch(s, SwitchKind::no_rows);
            }
        }
        write_index_rows(s);
    }
    if (s.buffer_switch != SwitchKind::none) {
        flush_file(s);
        switch_buffer(s.handle, s.buffer, s.buffer_switch == SwitchKind::staged_rows);
        s.buffer_left = s.buffer_switch == SwitchKind::staged_rows;
        s.buffer_switch = SwitchKind::none;
        flush_file(s);
    }
}

// The waiting rows themselves.
void write_index_rows(WriteSession &s) {
    py::object np = np_mod();
    py::object pd = mattr("pd");
    py::object int64 = np.attr("int64");
    py::array_t<std::int64_t> numbers((py::ssize_t)s.numbers.size());
    std::copy(s.numbers.begin(), s.numbers.end(), numbers.mutable_data());

    py::dict row;
    row["table_name"] = s.names;
    row["table_idx"] = numbers;
    py::list mdc;
    mdc.append("table_name");
    mdc.append("table_idx");
    py::dict min_itemsize;
    min_itemsize["table_name"] = py::int_(kMappingNameWidth);
    // Appends to a table with indexed columns update its indexes; a table
    // made here gets light ones, made once over all its rows.
    const py::list mapping_unindexed = columns_to_index(s.store, s.mapping_path, mdc);
    s.store.attr("append")(s.mapping_path, pd.attr("DataFrame")(row), py::arg("data_columns") = mdc,
                           py::arg("min_itemsize") = min_itemsize, py::arg("index") = false,
                           **checksum_kwargs());
    if (length_of(mapping_unindexed)) index_columns(s.store, s.mapping_path, mapping_unindexed);

    py::list dc;
    dc.append(s.index_col);
    dc.append("table_idx");
    dc.append("idx");
    const py::list index_unindexed = columns_to_index(s.store, s.indices_path, dc);
    // The index rows go in appends of whole nodes, about kIndexRowsPerAppend
    // rows each, so that a large build's peak memory does not grow with its
    // samples.  An index table of the plain int64 layout takes them as its
    // own records; otherwise (or to make the table) pandas appends a frame,
    // which copies the rows several times over.
    const std::size_t n_nodes = s.numbers.size();
    const bool plain = s.plain_values;
    py::object table = plain ? plain_index_table(s, s.indices_path) : py::none();
    std::size_t first = 0;
    while (first < n_nodes) {
        Py_ssize_t rows = 0;
        std::size_t i = first;
        for (; i < n_nodes; ++i) {
            const Py_ssize_t n = s.lengths[i];
            if (i > first && rows + n > kIndexRowsPerAppend) break;
            // pandas makes a missing table from the first node's rows
            if (i > first && table.is_none() && plain) break;
            rows += n;
        }
        if (!table.is_none()) {
            append_index_records(s, table, first, i, rows);
        } else {
            py::list values, table_idx, positions;
            for (std::size_t k = first; k < i; ++k) {
                const Py_ssize_t n = s.lengths[k];
                values.append(waiting_values(s, k));
                table_idx.append(np.attr("full")(n, s.numbers[k], py::arg("dtype") = int64));
                positions.append(np.attr("arange")(n, py::arg("dtype") = int64));
            }
            py::dict columns;
            columns[s.index_col] = np.attr("concatenate")(values);
            columns["table_idx"] = np.attr("concatenate")(table_idx);
            columns["idx"] = np.attr("concatenate")(positions);
            write_table(s.store, s.indices_path, pd.attr("DataFrame")(columns), "index rows", dc,
                        /*append=*/true,
                        /*index=*/false);
            // the table a first append made takes the rest straight
            if (plain) table = plain_index_table(s, s.indices_path);
        }
        first = i;
    }
    if (length_of(index_unindexed)) index_columns(s.store, s.indices_path, index_unindexed);
    s.names = py::list();
    s.numbers.clear();
    s.lengths.clear();
    s.kept_values.clear();
    s.kept_values.shrink_to_fit();
    s.kept = 0;
    s.plain_values = true;
    s.waiting_rows = 0;
}

// What a write session reads of the file when it opens (the table mapping,
// the largest table number, the width of the mapping's names), kept by file
// key as the session left the file when it ended, with the file's state
// then (inode, size, modification and change times).  The next session of
// the file takes it while the file is still in that state, instead of
// loading the mapping table again.  An opener that may write the file drops
// it (open_store), and a change by another process changes the state.
// A file's state: inode, size, modification and change times.
using FileStamp = std::array<long long, 4>;

bool file_stamp(const std::string &key, FileStamp &stamp) {
    struct stat st;
    if (::stat(key.c_str(), &st) != 0) return false;
    stamp = {(long long)st.st_ino, (long long)st.st_size,
             (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
             (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    return true;
}

struct KnownMapping {
    FileStamp state{};
    std::string root, mapping_path;
    py::dict mapping;
    long long top = 0;
    Py_ssize_t width = kMappingNameWidth;
};

std::map<std::string, KnownMapping> &known_mappings() {
    // Never destroyed: it may hold Python objects when the interpreter ends.
    static auto *known = new std::map<std::string, KnownMapping>();
    return *known;
}

// Keep what an ended session knew of the file `key`, with the file's state.
void keep_mapping(const std::string &key, KnownMapping known) {
    if (!file_stamp(key, known.state)) return;
    known_mappings()[key] = std::move(known);
}

// End the session at `it`: write its waiting rows, flush, close.  The
// session is gone afterwards even when writing fails (the error is raised).
void end_session(Sessions::iterator it) {
    auto *s = new WriteSession(std::move(it->second));
    sessions().erase(it);
    if (s->pid != current_pid()) return;  // a forked child leaves its parent's file alone
    std::unique_ptr<WriteSession> own(s);
    const bool had_rows = !s->numbers.empty();
    py::object owner = s->owner();
    const std::string path = file_key(s->handle.attr("filename"));
    const bool switched =
        s->buffer_switch != SwitchKind::none || (had_rows && continued_buffers().count(path));
    try {
        write_waiting_rows(*s);
        s->handle.attr("flush")();
    } catch (...) {
        // A staged buffer and its mark stay as they are (the file is not
        // written again after a failed write): the next open of the file
        // puts the buffer back as the written index rows say.
        if (s->buffer_switch != SwitchKind::none) forget_repair(path);
        try {
            s->store.attr("close")();
        } catch (py::error_already_set &) {
        }
        SpaceReservation::give_back(path);
        if (!owner.is_none()) owner.attr("_clear_cache")();
        throw;
    }
    s->store.attr("close")();
    const bool renew = s->header_checked;
    const bool no_buffer = switched && !s->buffer_left;
    KnownMapping ended{{},     s->root, text_of(s->mapping_path), py::dict(s->mapping),
                       s->top, s->width};
    own.reset();
    // the space the session's writes took and did not fill
    SpaceReservation::give_back(path);
    if (no_buffer) buffer_gone(path);
    if (renew) header_check_renew(py::str(path));
    keep_mapping(path, std::move(ended));
    if ((had_rows || switched) && !owner.is_none()) {
        // the index rows written now were added to the held set with their node
        py::object held = take_held_values(owner);
        owner.attr("_clear_cache")();
        keep_held_values(owner, held, np_mod().attr("empty")(0));
    }
}

// The manager that opened a session was collected: the session ends now,
// its waiting rows written and the file closed, so that the file is not
// left open (and locked) until another store of the process opens it.  Its
// failures are nobody's to hear of: they are reported as unraisable.  A
// collection may run on any thread: while another thread is in the HDF5
// stack, the session is left to the next open of the file or commit (no
// wait for that thread, which may be waiting for this one).
void owner_gone(py::handle ref) {
    try {
        py::object lock = hdf5_lock();
        if (!truthy(lock.attr("acquire")(py::arg("blocking") = false))) return;
        struct Release {
            py::object &lock;
            ~Release() {
                try {
                    lock.attr("release")();
                } catch (py::error_already_set &e) {
                    e.discard_as_unraisable("releasing the HDF5 lock");
                }
            }
        } release{lock};
        Sessions &all = sessions();
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (!it->second.owner.is(ref)) continue;
            end_session(it);
            return;
        }
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("writing the index rows a dropped HDF5 store manager left");
    } catch (std::exception &) {
    }
}

// The open session of `self`'s file, opened when there is none (another
// manager's session on the file is ended first).
WriteSession &open_session(const py::object &self, const std::string &key) {
    Sessions &all = sessions();
    auto it = all.find(key);
    if (it != all.end()) {
        if (it->second.pid == current_pid() && it->second.owner().is(self)) return it->second;
        end_session(it);
    }
    static bool at_exit = false;
    if (!at_exit) {
        // Rows still waiting when the interpreter ends are written then,
        // before the HDF5 libraries close their files.
        mattr("atexit").attr("register")(py::cpp_function([]() {
            try {
                with_hdf5_lock([]() { end_write_sessions_of(py::none()); });
            } catch (py::error_already_set &e) {
                e.discard_as_unraisable("writing the index rows waiting in an HDF5 store");
            }
        }));
        at_exit = true;
    }
    repair_after_kill(self);
    // (taken before the open, which drops it)
    std::unique_ptr<KnownMapping> known;
    {
        auto it = known_mappings().find(key);
        if (it != known_mappings().end()) {
            FileStamp now{};
            if (file_stamp(key, now) && now == it->second.state)
                known = std::make_unique<KnownMapping>(std::move(it->second));
            known_mappings().erase(it);
        }
    }
    py::object store = open_session_store(self);
    WriteSession s;
    try {
        s.pid = current_pid();
        s.store = store;
        s.handle = store.attr("_handle");
        s.header_checked = take_open_check(self.attr("db_file"));
        static auto *on_owner_gone = new py::object(py::cpp_function(owner_gone));
        s.owner = mattr("weakref").attr("ref")(self, *on_owner_gone);
        s.root = text_of(self.attr("table_root_path"));
        s.mapping_path = self.attr("table_mapping_path");
        s.indices_path = self.attr("indices_table_path");
        s.index_col = self.attr("index_col");
        s.buffer = buffer_names(self);
        if (known && known->root == s.root && known->mapping_path == text_of(s.mapping_path)) {
            s.mapping = known->mapping;
            s.top = known->top;
            s.width = known->width;
        } else {
            s.mapping = read_mapping(self, store);
            s.top = last_table_number(self, store);
            for (auto item : s.mapping) s.top = std::max(s.top, item.second.cast<long long>());
            if (contains(store, s.mapping_path)) {
                const Py_ssize_t w = text_width(store, s.mapping_path, py::str("table_name"));
                if (w >= 0) s.width = w;
            }
        }
    } catch (...) {
        try {
            store.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    return all.emplace(key, std::move(s)).first->second;
}

// A build that continues from the stored buffer's rows: the index rows of
// the first leaves it writes drop the stored buffer in the same step (a
// buffer the build writes takes its place then).
// With `on` false the build no longer continues from it (it failed, and
// the leaves that hold the buffer's rows are to go): the stored buffer
// stays as it is.
void hdf_continue_from_buffer(py::object self, py::object on) {
    with_hdf5_lock([&]() {
        py::object db_file = self.attr("db_file");
        if (db_file.is_none()) return;
        if (truthy(on))
            continued_buffers().insert(file_key(db_file));
        else
            continued_buffers().erase(file_key(db_file));
    });
}

// The rows waiting in the write sessions this manager opened are written.
void hdf_commit(py::object self) {
    with_hdf5_lock([&]() {
        py::object db_file = self.attr("db_file");
        try {
            end_write_sessions_of(self);
        } catch (...) {
            if (!db_file.is_none()) continued_buffers().erase(file_key(db_file));
            throw;
        }
        if (!db_file.is_none()) continued_buffers().erase(file_key(db_file));
    });
    give_back_space(self, false);
}

TESSARYN_MEMBERS(DataManagerHDF5) {
    c.method("_continue_from_buffer(self, on=True)",
             "Say that the build starting now continues from the stored buffer's rows:\n"
             "the index rows of the first leaves it writes drop the stored buffer in the\n"
             "same step, until the commit.  With `on` false, a failed build says that it\n"
             "no longer does: the stored buffer stays.",
             hdf_continue_from_buffer);
    c.method("_commit(self)",
             "Write the index rows that the nodes written with async_mode wait with,\n"
             "and close the file they were written through.  A file grown well past\n"
             "what its objects hold is then compacted.",
             hdf_commit);
}

}  // namespace

namespace tessaryn::hdf5 {

bool write_in_session(const py::object &self, const py::object &name, const py::object &indices,
                      const py::object &X_store, const py::object &y,
                      const py::object &props_frame) {
    bool written = false;
    // a new node table only adds index values: the held set is kept
    py::object held = take_held_values(self);
    with_hdf5_lock([&]() {
        const std::string key = file_key(self.attr("db_file"));
        WriteSession &s = open_session(self, key);
        if (s.mapping.contains(name)) {
            end_session(sessions().find(key));
            return;
        }
        if (length_of(name) > s.width)
            raise_fmt(PyExc_ValueError,
                      "Table name %R is longer than the %zd characters the table mapping holds",
                      name.ptr(), s.width);
        // The disk space the node may take is taken before its arrays go in.
        const long long bytes = approx_bytes(indices) + approx_bytes(X_store) + approx_bytes(y) +
                                approx_bytes(props_frame);
        SpaceReservation space(key, kWriteOverheadBytes + kWriteBytesFactor * bytes, name);
        py::object np = np_mod();
        py::object h = s.handle;
        const std::string table = text_of(name);
        if (!s.filters) s.filters = mattr("pt").attr("Filters")(py::arg("fletcher32") = true);
        auto put = [&](const char *kind, const py::object &data) {
            py::object group = session_group(s, kind);
            // arrays that a cut write left behind (no index row names them)
            if (contains(group, name)) h.attr("remove_node")(group, name);
            py::object arr = np.attr("asarray")(data);
            py::object node;
            if (truthy(arr.attr("size")) && checksums()) {
                // a node array of up to a few MiB is one checksummed chunk
                py::object chunkshape = py::none();
                if (arr.attr("nbytes").cast<Py_ssize_t>() <= kOneChunkBytes)
                    chunkshape = arr.attr("shape");
                // the atom PyTables would make of the dtype, made once: kept
                // only where it has the array's very dtype
                py::object dtype = arr.attr("dtype");
                py::object atom = py::none();
                if (s.atoms.contains(dtype)) {
                    atom = s.atoms[dtype];
                } else {
                    py::object made = mattr("pt").attr("Atom").attr("from_dtype")(dtype);
                    if (rich_compare(made.attr("dtype"), dtype, Py_EQ)) {
                        s.atoms[dtype] = made;
                        atom = made;
                    }
                }
                node = h.attr("create_carray")(group, name, py::arg("atom") = atom,
                                               py::arg("obj") = arr, py::arg("filters") = s.filters,
                                               py::arg("chunkshape") = chunkshape);
            } else {
                node = h.attr("create_array")(group, name, py::arg("obj") = arr);
            }
            node.attr("close")();
        };
        put("idx", indices);
        try {
            put("X", X_store);
        } catch (py::error_already_set &e) {
            if (!e.matches(mattr("pt").attr("HDF5ExtError"))) throw;
            py::raise_from(e, PyExc_ValueError, kCreationFailed);
            throw py::error_already_set();
        }
        if (!y.is_none()) put("y", y);
        if (props_frame) write_table(s.store, py::str("props/" + table), props_frame, "properties");
        // on disk before any index row may name them
        flush_file(s);
        s.top += 1;
        s.mapping[name] = py::int_(s.top);
        s.names.append(name);
        s.numbers.push_back(s.top);
        {
            py::object values = np.attr("asarray")(indices);
            const Py_ssize_t n = length_of(values);
            s.lengths.push_back(n);
            s.plain_values = s.plain_values && values.attr("ndim").cast<int>() == 1 &&
                             truthy(np.attr("can_cast")(values.attr("dtype"), np.attr("int64")));
            // the values as the index rows take them, while there is room
            if (s.plain_values && s.kept + 1 == s.lengths.size() &&
                (Py_ssize_t)s.kept_values.size() + n <= kKeptValueRows) {
                py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> v(values);
                if (v.ndim() == 1 && v.size() == n) {
                    s.kept_values.insert(s.kept_values.end(), v.data(), v.data() + n);
                    s.kept += 1;
                }
            }
        }
        s.waiting_rows += length_of(indices);
        self.attr("_clear_cache")();
        keep_held_values(self, held, indices);
        if (s.waiting_rows > kMaxWaitingRows) {
            write_waiting_rows(s);
            s.handle.attr("flush")();
        }
        written = true;
    });
    return written;
}

BufferNames buffer_names(const py::object &self) {
    BufferNames b;
    b.root = text_of(self.attr("table_root_path"));
    b.name = text_of(type_of(self).attr("TABLE_BUFFER"));
    b.index = text_of(self.attr("indices_buffer_table_path"));
    b.staged = b.name + "_staged";
    b.staged_index = b.index + "_staged";
    b.indices = text_of(self.attr("indices_table_path"));
    return b;
}

bool write_buffer_in_session(const py::object &self, const py::object &name,
                             const py::object &indices, const py::object &X, const py::object &y) {
    bool written = false;
    with_hdf5_lock([&]() {
        const std::string key = file_key(self.attr("db_file"));
        WriteSession &s = open_session(self, key);
        if (text_of(name) != s.buffer.name || s.buffer_switch != SwitchKind::none) return;
        py::object np = np_mod();
        py::array ind = np.attr("ascontiguousarray")(indices);
        py::array Xa = np.attr("ascontiguousarray")(X);
        py::array ya = y.is_none() ? py::array() : py::array(np.attr("ascontiguousarray")(y));
        const Py_ssize_t n = ind.shape(0);
        const long long bytes = approx_bytes(ind) + approx_bytes(Xa) +
                                (y.is_none() ? 0 : approx_bytes(ya)) + n * kIndexRowBytes;
        SpaceReservation space(key, kWriteOverheadBytes + kWriteBytesFactor * bytes, name);

        // Its table mapping row, before any index row names it.
        if (!s.mapping.contains(name)) {
            if (length_of(name) > s.width)
                raise_fmt(PyExc_ValueError,
                          "Table name %R is longer than the %zd characters the table mapping holds",
                          name.ptr(), s.width);
            py::dict row;
            py::list names;
            names.append(name);
            row["table_name"] = names;
            row["table_idx"] =
                np.attr("array")(py::make_tuple(s.top + 1), py::arg("dtype") = np.attr("int64"));
            py::list mdc;
            mdc.append("table_name");
            mdc.append("table_idx");
            py::dict min_itemsize;
            min_itemsize["table_name"] = py::int_(kMappingNameWidth);
            s.store.attr("append")(s.mapping_path, mattr("pd").attr("DataFrame")(row),
                                   py::arg("data_columns") = mdc,
                                   py::arg("min_itemsize") = min_itemsize, **checksum_kwargs());
            s.top += 1;
            s.mapping[name] = py::int_(s.top);
        }
        py::object number = s.mapping[name];
        py::object h = s.handle;

        // Rows that only grow the stored buffer are appended.
        const long long named = table_rows(h, s.buffer.index);
        std::vector<std::pair<py::object, py::array>> grown;
        bool append = named <= (long long)n;
        if (append) {
            const char *fields[] = {"idx", "X", "y"};
            const py::array *data[] = {&ind, &Xa, &ya};
            for (int k = 0; k < 3 && append; ++k) {
                const bool stored =
                    contains(h, py::str(s.buffer.root + "/" + fields[k] + "/" + s.buffer.name));
                if (k == 2 && y.is_none()) {
                    append = !stored;
                    continue;
                }
                py::object node = matching_prefix(s, fields[k], *data[k], named);
                append = !node.is_none();
                if (append) grown.emplace_back(node, *data[k]);
            }
        }
        if (append) {
            if (named == (long long)n) {
                written = true;
                return;
            }
            // rows that grow the buffer only add index values: the held set
            // is kept over the write
            py::object held = take_held_values(self);
            try {
                for (auto &item : grown) {
                    py::object node = item.first;
                    if (node.attr("nrows").cast<long long>() > named) node.attr("truncate")(named);
                    node.attr("append")(item.second[py::slice((Py_ssize_t)named, n, 1)]);
                    node.attr("flush")();
                }
                flush_file(s);
                // the index rows name the new rows once these are on disk
                append_buffer_index_rows(s, ind, number, (Py_ssize_t)named, n,
                                         index_data_columns(s));
                flush_file(s);
            } catch (py::error_already_set &) {
                // rows that no index row names are not the buffer's
                try {
                    for (auto &item : grown)
                        if (item.first.attr("nrows").cast<long long>() > named)
                            item.first.attr("truncate")(named);
                } catch (py::error_already_set &) {
                }
                self.attr("_clear_cache")();
                throw;
            }
            self.attr("_clear_cache")();
            keep_held_values(self, held, ind[py::slice((Py_ssize_t)named, n, 1)]);
            written = true;
            return;
        }

        // Any other buffer is written whole under the staged names; it takes
        // the buffer's place once the waiting rows are written.  The held set
        // is kept, with the new buffer's values, when no value leaves the
        // store then: no buffer is stored, or the build continues from it
        // (its first leaves hold the stored buffer's rows).  Otherwise the
        // values of the buffer it replaces may be free again: it is dropped.
        const bool keeps_values = named == 0 || continued_buffers().count(key) > 0;
        py::object held = take_held_values(self);
        drop_staged_buffer(h, s.buffer);
        new_buffer_array(h, session_group(s, "idx"), s.buffer.staged, ind);
        try {
            new_buffer_array(h, session_group(s, "X"), s.buffer.staged, Xa);
        } catch (py::error_already_set &e) {
            if (!e.matches(mattr("pt").attr("HDF5ExtError"))) throw;
            py::raise_from(e, PyExc_ValueError, kCreationFailed);
            throw py::error_already_set();
        }
        if (!y.is_none()) new_buffer_array(h, session_group(s, "y"), s.buffer.staged, ya);
        flush_file(s);
        write_table(s.store, py::str(s.buffer.staged_index),
                    buffer_index_frame(s, ind, number, 0, n), "buffer index rows",
                    index_data_columns(s));
        flush_file(s);
        mark_switch(s, SwitchKind::staged_rows);
        self.attr("_clear_cache")();
        if (keeps_values) keep_held_values(self, held, ind);
        written = true;
    });
    return written;
}

[[noreturn]] void raise_damaged(const py::object &db_file, const std::string &what) {
    const std::string path = text_of(mattr("os").attr("fspath")(db_file));
    const std::string msg =
        "The store file '" + path + "' is damaged (" + what +
        ") and cannot be read. A process killed while it wrote the file can leave it so: HDF5 "
        "keeps no journal. Load the last save of the tree or service (load(folder, name)) and "
        "build the rows added since then again; keep rows that must survive a killed process "
        "in DataManagerSqlite.";
    raise(mattr("pt").attr("HDF5ExtError").ptr(), msg);
}

namespace {

// The inode of each store file as this process last repaired it.
std::map<std::string, long long> &repaired_files() {
    static auto *files = new std::map<std::string, long long>();
    return *files;
}

// What needs mending in the file open as `h`: true when anything does.
// Raises when a table the store reads is no longer one PyTables knows.
bool needs_repair(const py::object &self, const py::object &h, const BufferNames &b) {
    py::object pt = mattr("pt");
    for (const std::string &key : {b.indices, b.index, text_of(self.attr("table_mapping_path"))}) {
        py::str path(key);
        if (!contains(h, path)) continue;
        py::object node = h.attr("get_node")(path);
        py::list leaves;
        if (py::isinstance(node, pt.attr("Group")))
            leaves = py::list(node.attr("_f_walknodes")("Leaf"));
        else
            leaves.append(node);
        for (py::handle leaf : leaves)
            if (py::isinstance(leaf, pt.attr("UnImplemented")))
                raise_damaged(self.attr("db_file"), "its table " +
                                                        text_of(leaf.attr("_v_pathname")) +
                                                        " is no longer a readable table");
    }
    py::str root_path(b.root);
    if (!contains(h, root_path)) return false;
    py::object root = h.attr("get_node")(root_path);
    if (contains(root.attr("_v_attrs").attr("_v_attrnames"), py::str(kSwitchAttr))) return true;
    if (contains(h, py::str(b.staged_index))) return true;
    const long long named = table_rows(h, b.index);
    for (const char *field : kBufferFields) {
        py::str path(b.root + "/" + field + "/" + b.name);
        if (contains(h, py::str(b.root + "/" + field + "/" + b.staged))) return true;
        if (!contains(h, path)) continue;
        py::object node = h.attr("get_node")(path);
        const long long rows = py::tuple(node.attr("shape"))[0].cast<long long>();
        if (rows > named &&
            (py::isinstance(node, pt.attr("EArray")) || !contains(h, py::str(b.index))))
            return true;
    }
    return false;
}

void repair(const py::object &h, const BufferNames &b) {
    py::object root = h.attr("get_node")(py::str(b.root));
    py::object attrs = root.attr("_v_attrs");
    if (contains(attrs.attr("_v_attrnames"), py::str(kSwitchAttr))) {
        long long before = 0, after = -1, staged = 0;
        const bool read = std::sscanf(text_of(attrs.attr(kSwitchAttr)).c_str(), "%lld %lld %lld",
                                      &before, &after, &staged) == 3;
        const long long rows = table_rows(h, b.indices);
        if (read && rows >= after) {
            // every index row of the killed build was written: its buffer too
            switch_buffer(h, b, staged == 1);
        } else {
            // the killed build's index rows were cut short: none of them stay
            if (rows > before)
                h.attr("get_node")(py::str(b.indices + "/table"))
                    .attr("remove_rows")(py::arg("start") = before);
            drop_staged_buffer(h, b);
        }
    } else {
        drop_staged_buffer(h, b);
    }
    // Buffer rows that no index row names are not the buffer's.
    const bool indexed = contains(h, py::str(b.index));
    const long long named = table_rows(h, b.index);
    py::object pt = mattr("pt");
    for (const char *field : kBufferFields) {
        py::str path(b.root + "/" + field + "/" + b.name);
        if (!contains(h, path)) continue;
        py::object node = h.attr("get_node")(path);
        const long long rows = py::tuple(node.attr("shape"))[0].cast<long long>();
        if (!indexed)
            h.attr("remove_node")(path);
        else if (rows > named && py::isinstance(node, pt.attr("EArray")))
            node.attr("truncate")(named);
    }
    if (!indexed) remove_if_there(h, "/props/" + b.name);
}

}  // namespace

void forget_repair(const std::string &key) { repaired_files().erase(key); }

void repair_carry(const std::string &key, long long from, long long to) {
    auto it = repaired_files().find(key);
    if (it != repaired_files().end() && it->second == from) it->second = to;
}

void forget_session_mapping(const std::string &key) { known_mappings().erase(key); }

namespace {

// The store files whose buffer a session dropped, as they were then.
std::map<std::string, FileStamp> &gone_buffers() {
    static auto *files = new std::map<std::string, FileStamp>();
    return *files;
}

}  // namespace

void buffer_gone(const std::string &key) {
    FileStamp stamp;
    if (file_stamp(key, stamp)) gone_buffers()[key] = stamp;
}

bool buffer_known_gone(const std::string &key) {
    auto it = gone_buffers().find(key);
    if (it == gone_buffers().end()) return false;
    FileStamp stamp;
    const bool same = file_stamp(key, stamp) && stamp == it->second;
    if (!same) gone_buffers().erase(it);
    return same;
}

void repair_after_kill(const py::object &self) {
    static bool busy = false;
    if (busy) return;
    py::object db_file = self.attr("db_file");
    if (db_file.is_none()) return;
    const std::string key = file_key(db_file);
    struct stat st;
    if (::stat(key.c_str(), &st) != 0 || st.st_size == 0) return;
    auto known = repaired_files().find(key);
    if (known != repaired_files().end() && known->second == (long long)st.st_ino) return;
    busy = true;
    struct Done {
        bool &flag;
        ~Done() { flag = false; }
    } done{busy};
    const BufferNames b = buffer_names(self);
    auto open = [&](const char *mode) {
        try {
            return py::object(self.attr("_get_connection")(py::arg("mode") = mode));
        } catch (py::error_already_set &e) {
            // what HDF5 says of a file whose metadata a kill cut short
            const std::string text = text_of(e.value());
            if (e.matches(PyExc_OSError) || e.matches(mattr("pt").attr("HDF5ExtError"))) {
                for (const char *sign : {"truncated file", "unable to read superblock",
                                         "bad object header", "checksum"}) {
                    const std::size_t at = text.find(sign);
                    if (at == std::string::npos) continue;
                    const std::size_t end = text.find_first_of("\n)", at);
                    raise_damaged(db_file, "HDF5 cannot open it: " + text.substr(at, end - at));
                }
            }
            throw;
        }
    };
    bool fix = false;
    {
        py::object h = open("r");
        take_open_check(db_file);
        with_conn(h, [&]() { fix = needs_repair(self, h, b); });
    }
    if (fix) {
        py::object h = open("a");
        const bool checked = take_open_check(db_file);
        with_conn(h, [&]() { repair(h, b); });
        if (checked) header_check_renew(db_file);
        self.attr("_clear_cache")();
    }
    repaired_files()[key] = (long long)st.st_ino;
}

std::string file_key(const py::object &db_file) {
    py::object path = mattr("os").attr("path");
    return text_of(
        path.attr("normpath")(path.attr("abspath")(mattr("os").attr("fspath")(db_file))));
}

void end_write_session(const std::string &key) {
    Sessions &all = sessions();
    if (all.empty()) return;
    auto it = all.find(key);
    if (it != all.end()) end_session(it);
}

void end_write_sessions_of(const py::object &owner) {
    Sessions &all = sessions();
    // The owner's own sessions first, and their failures are its own; then
    // those no manager owns any more (or another process's), whose failures
    // nobody is left to hear of: they are reported as unraisable and the
    // rest are still ended.
    std::vector<std::string> own, orphans;
    for (auto &item : all) {
        py::object o = item.second.owner();
        if (owner.is_none() || item.second.pid != current_pid() || o.is_none())
            orphans.push_back(item.first);
        else if (o.is(owner))
            own.push_back(item.first);
    }
    for (const std::string &key : own) {
        auto it = all.find(key);
        if (it != all.end()) end_session(it);
    }
    std::unique_ptr<py::error_already_set> first;
    for (const std::string &key : orphans) {
        auto it = all.find(key);
        if (it == all.end()) continue;
        try {
            end_session(it);
        } catch (py::error_already_set &e) {
            if (owner.is_none() && !first) {
                first = std::make_unique<py::error_already_set>(std::move(e));
                continue;
            }
            e.discard_as_unraisable("writing the index rows a dropped HDF5 store manager left");
        }
    }
    if (first) throw std::move(*first);
}

}  // namespace tessaryn::hdf5
