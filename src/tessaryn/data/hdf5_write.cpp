// DataManagerHDF5: writing the rows of one node.
//
// A node write stores the node's arrays first and registers the node last:
//   1. everything that can be refused is checked and converted in memory
//      (table name, row counts, targets, array-valued features);
//   2. a node that is already registered loses its index rows (the buffer
//      its buffer index table), so that from here on no index row points at
//      arrays that are being replaced; its table number stays;
//   3. PyTables: the idx, X and y arrays (each removed first, then written
//      whole); h5py: one variable-length int32 dataset per array-valued
//      feature (removed first as well); pandas: the property rows and the
//      original rows;
//   4. pandas: the table mapping row (new names only) and the index rows.
// A write that fails part-way therefore leaves no index row pointing at
// missing or stale arrays.  The file is opened once per library block and
// closed before the next one.
//
// Nothing is stored as a pickled object: frames go to pandas' table format,
// where text columns are fixed-width strings; a column that the format
// cannot hold is refused with ValueError.
#include "hdf5_internal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::hdf5;

namespace {

// The values of `arr` (a text or object array) as an array of UTF-8 bytes
// when every value is text, else None.  `role` names the values when one is
// not valid text; without a role Python's own encoding error is raised.
py::object utf8_bytes_of_texts(const py::object &np, const py::object &arr, const char *role) {
    py::list values = arr.attr("ravel")().attr("tolist")();
    if (length_of(values) == 0) return py::none();
    for (py::handle v : values)
        if (!PyUnicode_Check(v.ptr())) return py::none();
    py::list encoded;
    for (py::handle v : values) {
        if (role)
            encoded.append(py::bytes(text_of(v, role)));
        else
            encoded.append(v.attr("encode")("utf-8"));
    }
    return np.attr("array")(encoded, py::arg("dtype") = py::str("S"));
}

const char *const kCreationFailed =
    "An exception was raised during HDF5 Array's creation, indicating either a problem in the "
    "low-level HDF5 library or an error at the Input/Output level, such as running out of disk "
    "space.";

// Width of the table-name column of a new table mapping.
constexpr Py_ssize_t kMappingNameWidth = 100;

// Run `body` inside `with conn:`.
// ------------------------------------------------------------ array-valued features

// One cell of an array-valued feature as int32 codes: None and NaN elements
// are dropped; every other element must be a whole number within the
// 32-bit signed range.
class CellCodes {
  public:
    CellCodes(const std::string &feature) : feature_(feature) {}

    std::vector<std::int32_t> codes;

    void add_double(double d, const py::handle &original) {
        if (std::isnan(d)) return;
        if (!std::isfinite(d) || std::floor(d) != d) refuse(original, "not a whole number");
        if (d < (double)std::numeric_limits<std::int32_t>::min() ||
            d > (double)std::numeric_limits<std::int32_t>::max())
            refuse(original, "outside the 32-bit integer range");
        codes.push_back((std::int32_t)d);
    }

    template <typename T>
    void add_integer(T v, const py::handle &original) {
        if constexpr (std::is_signed_v<T>) {
            if (v < (T)std::numeric_limits<std::int32_t>::min())
                refuse(original, "outside the 32-bit integer range");
        }
        if constexpr (sizeof(T) >= sizeof(std::int32_t)) {
            if (v > (T)std::numeric_limits<std::int32_t>::max())
                refuse(original, "outside the 32-bit integer range");
        }
        codes.push_back((std::int32_t)v);
    }

    void add_object(const py::handle &e) {
        PyObject *o = e.ptr();
        if (o == Py_None) return;
        if (PyFloat_Check(o)) return add_double(PyFloat_AS_DOUBLE(o), e);
        if (PyLong_Check(o) || PyIndex_Check(o)) {
            py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(o));
            if (!as_int) throw py::error_already_set();
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow) refuse(e, "outside the 32-bit integer range");
            return add_integer<long long>(v, e);
        }
        const double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            refuse(e, "not a number");
        }
        add_double(d, e);
    }

    // A NumPy array of any shape; numeric buffers are read directly.
    void add_array(py::array arr) {
        py::object np = np_mod();
        py::dtype dt = arr.dtype();
        const char kind = dt.kind();
        if (kind == 'O') {
            for (py::handle e : arr.attr("ravel")().attr("tolist")()) add_object(e);
            return;
        }
        const bool native = (kind == 'f' && (dt.itemsize() == 8 || dt.itemsize() == 4)) ||
                            kind == 'i' || kind == 'u' || kind == 'b';
        if (!native) {
            // Other element kinds (text of digits, half floats, ...) go through
            // NumPy's own conversion, which refuses what is not a number.
            try {
                arr = py::array(arr.attr("astype")(np.attr("float64")));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                const std::string msg = "Array feature '" + feature_ + "' holds the values " +
                                        py::repr(arr).cast<std::string>() +
                                        ", which are not a number; array-valued features are "
                                        "stored as 32-bit integer codes";
                py::raise_from(e, PyExc_ValueError, msg.c_str());
                throw py::error_already_set();
            }
        }
        if (!truthy(arr.dtype().attr("isnative")))
            arr = py::array(arr.attr("astype")(arr.dtype().attr("newbyteorder")("=")));
        py::array flat = py::array::ensure(arr.attr("ravel")(), py::array::c_style);
        if (!flat) throw py::error_already_set();
        const Py_ssize_t n = flat.size();
        dispatch_dtype(flat.dtype(), DT_ALL, [&](auto tag) {
            using T = decltype(tag);
            const T *p = static_cast<const T *>(flat.data());
            for (Py_ssize_t i = 0; i < n; ++i) {
                if constexpr (std::is_floating_point_v<T>) {
                    if (std::isnan(p[i])) continue;
                    if (!std::isfinite(p[i]) || std::floor(p[i]) != p[i] ||
                        p[i] < (T)std::numeric_limits<std::int32_t>::min() ||
                        p[i] > (T)std::numeric_limits<std::int32_t>::max())
                        add_double((double)p[i], py::float_((double)p[i]));
                    else
                        codes.push_back((std::int32_t)p[i]);
                } else if constexpr (std::is_same_v<T, bool>) {
                    codes.push_back(p[i] ? 1 : 0);
                } else {
                    if constexpr (std::is_signed_v<T>) {
                        if (p[i] < (T)std::numeric_limits<std::int32_t>::min()) {
                            refuse(py::int_((long long)p[i]), "outside the 32-bit integer range");
                        }
                        if (sizeof(T) > 4 && p[i] > (T)std::numeric_limits<std::int32_t>::max())
                            refuse(py::int_((long long)p[i]), "outside the 32-bit integer range");
                    } else {
                        if (sizeof(T) >= 4 && p[i] > (T)std::numeric_limits<std::int32_t>::max())
                            refuse(py::int_((unsigned long long)p[i]),
                                   "outside the 32-bit integer range");
                    }
                    codes.push_back((std::int32_t)p[i]);
                }
            }
        });
    }

  private:
    [[noreturn]] void refuse(const py::handle &value, const char *why) {
        raise_fmt(PyExc_ValueError,
                  "Array feature %R holds the value %R, which is %s; array-valued features "
                  "are stored as 32-bit integer codes",
                  py::str(feature_).ptr(), value.ptr(), why);
    }

    std::string feature_;
};

// The cells of one array-valued feature column as a new one-dimensional
// object array of int32 arrays, one per row.  The caller's cells are not
// changed.
py::object normalise_array_column(const py::object &column, const std::string &feature) {
    py::object np = np_mod();
    py::list cells = column.attr("tolist")();
    const Py_ssize_t n = length_of(cells);
    py::object out = np.attr("empty")(n, py::arg("dtype") = py::str("O"));
    py::object asarray = np.attr("asarray");
    for (Py_ssize_t r = 0; r < n; ++r) {
        py::handle cell = PyList_GET_ITEM(cells.ptr(), r);
        CellCodes codes(feature);
        if (py::isinstance<py::array>(cell)) {
            codes.add_array(py::reinterpret_borrow<py::array>(cell));
        } else if (cell.is_none() || PyFloat_Check(cell.ptr()) || PyLong_Check(cell.ptr())) {
            codes.add_object(cell);
        } else {
            codes.add_array(py::array(asarray(cell)));
        }
        py::array_t<std::int32_t> arr((py::ssize_t)codes.codes.size());
        if (!codes.codes.empty())
            std::memcpy(arr.mutable_data(), codes.codes.data(),
                        codes.codes.size() * sizeof(std::int32_t));
        if (PySequence_SetItem(out.ptr(), r, arr.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

struct ArrayFeature {
    std::string name;  // the feature's column name
    py::object codes;  // object array of int32 arrays
};

// ------------------------------------------------------------ pandas helpers

// Write `frame` in pandas' table format under `key`: replacing the object
// there (store.put, without a query index, for frames that are read whole)
// or appending to it (store.append).  Object columns that hold only numbers,
// booleans or dates become columns of that type first (a 2-D object array of
// mixed properties gives object columns throughout); text stays text.  A
// column that the format cannot hold without pickling is refused with a
// ValueError naming it.
void write_table(const py::object &store, const py::object &key, py::object frame, const char *what,
                 py::object data_columns = py::none(), bool append = false, bool index = true) {
    frame = frame.attr("infer_objects")();
    try {
        if (append)
            store.attr("append")(key, frame, py::arg("data_columns") = data_columns,
                                 py::arg("index") = index, **checksum_kwargs());
        else
            store.attr("put")(key, frame, py::arg("format") = "table",
                              py::arg("data_columns") = data_columns, py::arg("index") = false,
                              **checksum_kwargs());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        const std::string msg =
            std::string("The ") + what + " under " + text_of(key) +
            " hold values that cannot be stored as numbers, dates or text: " + text_of(e.value());
        py::raise_from(e, PyExc_ValueError, msg.c_str());
        throw py::error_already_set();
    }
}

// The table mapping as an ordered dict name -> number (empty when absent).
py::dict read_mapping(const py::object &self, const py::object &store) {
    py::dict mapping;
    py::object path = self.attr("table_mapping_path");
    if (!contains(store, path)) return mapping;
    py::object df = stored_frame(store, path);
    py::list names = df["table_name"].attr("tolist")();
    py::list nums = df["table_idx"].attr("tolist")();
    for (Py_ssize_t i = 0; i < length_of(names); ++i) mapping[names[i]] = nums[i];
    return mapping;
}

// Width in bytes of the text column `col` of the pandas table `key`; -1 when
// the column does not hold text.
Py_ssize_t text_width(const py::object &store, const py::object &key, const py::object &col) {
    py::object table = store.attr("get_storer")(key).attr("table");
    py::object descr = table.attr("coldescrs");
    if (!contains(descr, col)) return -1;
    py::object c = descr[col];
    if (!rich_compare(c.attr("kind"), py::str("string"), Py_EQ)) return -1;
    return c.attr("itemsize").cast<Py_ssize_t>();
}

// Longest UTF-8 text among the values (0 when none is text).
Py_ssize_t longest_text(const py::object &values) {
    Py_ssize_t best = 0;
    for (py::handle v : values) {
        if (!PyUnicode_Check(v.ptr())) continue;
        Py_ssize_t size = 0;
        if (!PyUnicode_AsUTF8AndSize(v.ptr(), &size)) throw py::error_already_set();
        if (size > best) best = size;
    }
    return best;
}

// Remove every index row of the node table `table_name`: its rows of the
// index table and, when they are its rows, the buffer index table.  The
// mapping row and the table number stay.  A buffer write replaces the
// buffer index table in any case.
void detach_index_rows(const py::object &self, const py::object &store, const py::dict &mapping,
                       const py::object &table_name, bool is_buffer) {
    py::object buffer_key = self.attr("indices_buffer_table_path");
    const bool has_buffer_rows = contains(store, buffer_key);
    if (is_buffer && has_buffer_rows) store.attr("remove")(buffer_key);
    if (!mapping.contains(table_name)) return;
    const std::string where = "table_idx == " + text_of(mapping[table_name]);
    py::object key = self.attr("indices_table_path");
    if (contains(store, key)) store.attr("remove")(key, py::arg("where") = where);
    if (!is_buffer && has_buffer_rows &&
        length_of(store.attr("select")(buffer_key, py::arg("where") = where)) > 0)
        store.attr("remove")(buffer_key);
}

// ------------------------------------------------------------ mapping and index rows

void hdf_update_indices_mapping(py::object self, py::object table_name, py::object indices,
                                py::object is_buffer) {
    check_table_name(text_of(table_name, "table name"), "table name");
    py::object(self.attr("table_mapping_path"));  // checks the data set table name
    py::object np = np_mod();
    py::object pd = mattr("pd");
    const bool buffer = truthy(is_buffer);
    with_store(self, "_get_connection_pd", "a", [&](py::object store) {
        py::dict mapping = read_mapping(self, store);
        py::object path = self.attr("table_mapping_path");
        py::object number;
        if (mapping.contains(table_name)) {
            number = mapping[table_name];
            // A rewrite replaces the node's index rows instead of adding a
            // second set of them.
            detach_index_rows(self, store, mapping, table_name, buffer);
        } else {
            // Numbers of removed tables stay taken.
            long long top = last_table_number(self, store);
            for (auto item : mapping) top = std::max(top, item.second.cast<long long>());
            number = py::int_(top + 1);
            py::dict row;
            row["table_name"] = py::make_tuple(table_name);
            row["table_idx"] =
                np.attr("array")(py::make_tuple(number), py::arg("dtype") = np.attr("int64"));
            py::list dc;
            dc.append("table_name");
            dc.append("table_idx");
            py::dict min_itemsize;
            min_itemsize["table_name"] = py::int_(kMappingNameWidth);
            store.attr("append")(path, pd.attr("DataFrame")(row), py::arg("data_columns") = dc,
                                 py::arg("min_itemsize") = min_itemsize, **checksum_kwargs());
        }

        const Py_ssize_t n = length_of(indices);
        py::object index_col = self.attr("index_col");
        py::dict columns;
        columns[index_col] = indices;
        columns["table_idx"] = np.attr("full")(n, number, py::arg("dtype") = np.attr("int64"));
        columns["idx"] = np.attr("arange")(n, py::arg("dtype") = np.attr("int64"));
        py::object frame = pd.attr("DataFrame")(columns);
        py::list dc;
        dc.append(index_col);
        dc.append("table_idx");
        dc.append("idx");

        if (buffer) {
            py::object key = self.attr("indices_buffer_table_path");
            if (contains(store, key)) store.attr("remove")(key);
            write_table(store, key, frame, "buffer index rows", dc);
        } else {
            py::object key = self.attr("indices_table_path");
            if (contains(store, key)) {
                // A text index column is as wide as the longest value written
                // so far; a longer value rewrites the table wider.
                const Py_ssize_t width = text_width(store, key, index_col);
                if (width >= 0 &&
                    rich_compare(frame[index_col].attr("dtype"), np.attr("dtype")("O"), Py_EQ)) {
                    const Py_ssize_t need = longest_text(frame[index_col].attr("tolist")());
                    if (need > width) {
                        py::object old = store.attr("select")(key);
                        store.attr("remove")(key);
                        frame = pd.attr("concat")(py::make_tuple(old, frame));
                    }
                }
            }
            write_table(store, key, frame, "index rows", dc, /*append=*/true);
        }
        self.attr("_clear_cache")();
    });
}

// ------------------------------------------------------------ disk space
//
// HDF5 keeps no journal: when the disk fills in the middle of a write, the
// library (and PyTables, whose flush and close drop the library's errors)
// may have written some of the changed metadata in place and not the new
// blocks they point at, which loses nodes that earlier writes stored, and
// leaves the open file in a state that crashes later reads and the close at
// exit.  A node write therefore takes the disk space it may need before
// it touches the file: the blocks are allocated beyond the file's end (the
// file's size stays), the libraries write into them, and what is left is
// given back once the file is closed.  When the space is not there, the
// write is refused before the file is touched, so every stored node stays
// readable and the next write succeeds once space is freed.  A direct write
// takes its space before it opens the file; a write session takes it before
// each node's arrays and before the waiting rows go in, and keeps what is
// left while the file stays open (the next node's space is counted from
// the file's end, so it is taken once).

// Bytes a direct node write may add to the file: the libraries write each
// table in whole chunks with its column indexes, and a node of a few rows
// adds about 200 KiB; a large node adds about twice its rows' bytes.
constexpr long long kWriteOverheadBytes = 1LL << 20;
constexpr long long kWriteBytesFactor = 4;
// Bytes of an index row (index value, table number, position, row number).
constexpr long long kIndexRowBytes = 32;
// A session's waiting rows add about 40 bytes per index row to the file,
// column indexes included.
constexpr long long kWaitingRowsFactor = 2;

// Bytes that `data` (an array, a frame, None) takes in memory; text and
// object values count by their contents.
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

class SpaceReservation {
  public:
    // Allocate `bytes` beyond the end of the file at `path` (nothing when
    // the file does not exist yet, or its file system cannot allocate ahead);
    // raise HDF5ExtError, touching nothing, when the space is not there.
    SpaceReservation(const std::string &path, long long bytes, const py::object &table)
        : SpaceReservation(path, bytes, "node table " + py::repr(table).cast<std::string>()) {}
    // The same; `what` names what is written ("node table 'n3'").
    SpaceReservation(const std::string &path, long long bytes, const std::string &what) {
#ifdef __linux__
        int err = 0;
        {
            py::gil_scoped_release nogil;
            fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd_ >= 0) {
                struct stat st;
                if (::fstat(fd_, &st) == 0 &&
                    ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, (off_t)st.st_size + (off_t)bytes) != 0)
                    err = errno;
            }
        }
        if (fd_ < 0 || err == 0) return;
        if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL || err == EBADF) return;
        with_hdf5_lock([&]() { release(); });
        py::object cause =
            owned(PyObject_CallFunction(PyExc_OSError, "is", err, std::strerror(err)));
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
    SpaceReservation(const SpaceReservation &) = delete;
    SpaceReservation &operator=(const SpaceReservation &) = delete;
    ~SpaceReservation() {
        if (fd_ < 0) return;
        // under the HDF5 lock: the file lock taken here must not meet
        // another thread's opening of the file
        try {
            with_hdf5_lock([&]() { release(); });
        } catch (...) {
            release();
        }
    }

    // Give back what reservations left beyond the end of the file at `path`
    // (a write session's, once it has closed the file).  Call under the HDF5
    // lock.
    static void give_back(const std::string &path) {
#ifdef __linux__
        SpaceReservation left;
        left.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        left.release();
#else
        (void)path;
#endif
    }

  private:
    SpaceReservation() = default;

    // Give back the blocks beyond the file's end: cut the file at its own
    // size, only while no one holds it open for writing (HDF5 locks the
    // files it writes).
    void release() {
        if (fd_ < 0) return;
#ifdef __linux__
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            struct stat st;
            if (::fstat(fd_, &st) == 0) (void)!::ftruncate(fd_, st.st_size);
            ::flock(fd_, LOCK_UN);
        }
#endif
        ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
};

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
    // Rows of each waiting node; its index values are read back from its
    // "idx" array when the rows are written, so a build does not hold them.
    std::vector<Py_ssize_t> lengths;
    bool plain_values = true;  // every waiting node's values fit int64
    Py_ssize_t waiting_rows = 0;
    py::dict groups;  // "idx", "X", "y" -> the group of those arrays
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

long current_pid() { return mattr("os").attr("getpid")().cast<long>(); }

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
py::object plain_index_table(WriteSession &s) {
    if (!contains(s.store, s.indices_path)) return py::none();
    py::object table = s.store.attr("get_storer")(s.indices_path).attr("table");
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
    Py_ssize_t at = 0;
    for (std::size_t i = first; i < last; ++i) {
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> values(
            waiting_values(s, i));
        const Py_ssize_t n = values.size();
        if (values.ndim() != 1 || at + n > rows)
            throw std::logic_error("waiting index values changed while they were written");
        const std::int64_t *v = values.data();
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

// Write the waiting mapping and index rows (the session stays open).
void write_waiting_rows(WriteSession &s) {
    if (s.numbers.empty()) return;
    // The disk space the rows and their column indexes may take is taken
    // before the first append.
    const long long n_tables = (long long)s.numbers.size();
    SpaceReservation space(
        file_key(s.handle.attr("filename")),
        kWriteOverheadBytes + kWaitingRowsFactor * ((long long)s.waiting_rows * kIndexRowBytes +
                                                    n_tables * (long long)s.width),
        "the index rows of " + std::to_string(n_tables) + " node tables");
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
    py::object table = plain ? plain_index_table(s) : py::none();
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
            if (plain) table = plain_index_table(s);
        }
        first = i;
    }
    if (length_of(index_unindexed)) index_columns(s.store, s.indices_path, index_unindexed);
    s.names = py::list();
    s.numbers.clear();
    s.lengths.clear();
    s.plain_values = true;
    s.waiting_rows = 0;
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
    try {
        write_waiting_rows(*s);
        s->handle.attr("flush")();
    } catch (...) {
        try {
            s->store.attr("close")();
        } catch (py::error_already_set &) {
        }
        SpaceReservation::give_back(path);
        if (!owner.is_none()) owner.attr("_clear_cache")();
        throw;
    }
    s->store.attr("close")();
    // the space the session's writes took and did not fill
    SpaceReservation::give_back(path);
    if (had_rows && !owner.is_none()) owner.attr("_clear_cache")();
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
    py::object store = open_session_store(self);
    WriteSession s;
    try {
        s.pid = current_pid();
        s.store = store;
        s.handle = store.attr("_handle");
        s.owner = mattr("weakref").attr("ref")(self);
        s.root = text_of(self.attr("table_root_path"));
        s.mapping_path = self.attr("table_mapping_path");
        s.indices_path = self.attr("indices_table_path");
        s.index_col = self.attr("index_col");
        s.mapping = read_mapping(self, store);
        s.top = last_table_number(self, store);
        for (auto item : s.mapping) s.top = std::max(s.top, item.second.cast<long long>());
        if (contains(store, s.mapping_path)) {
            const Py_ssize_t w = text_width(store, s.mapping_path, py::str("table_name"));
            if (w >= 0) s.width = w;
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

// Write one new node through the session of `self`'s file.  False when the
// node table is already registered (stored or waiting): the caller then
// writes it the usual way, which replaces its index rows.
bool write_in_session(const py::object &self, const py::object &name, const py::object &indices,
                      const py::object &X_store, const py::object &y,
                      const py::object &props_frame) {
    bool written = false;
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
        py::object filters = mattr("pt").attr("Filters")(py::arg("fletcher32") = true);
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
                node = h.attr("create_carray")(group, name, py::arg("obj") = arr,
                                               py::arg("filters") = filters,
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
            s.lengths.push_back(length_of(values));
            s.plain_values = s.plain_values && values.attr("ndim").cast<int>() == 1 &&
                             truthy(np.attr("can_cast")(values.attr("dtype"), np.attr("int64")));
        }
        s.waiting_rows += length_of(indices);
        self.attr("_clear_cache")();
        if (s.waiting_rows > kMaxWaitingRows) {
            write_waiting_rows(s);
            s.handle.attr("flush")();
        }
        written = true;
    });
    return written;
}

// ------------------------------------------------------------ one node table

struct NodeRows {
    py::object indices, X, y, props;
};

py::object fresh_table_name() {
    return py::str("table_" + text_of(mattr("uuid").attr("uuid4")().attr("hex")));
}

bool is_empty_text(const py::handle &o) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_GET_LENGTH(o.ptr()) == 0;
}

// The node table name: the node id's when one is given, else `table_name`,
// else a fresh one.  Every name is checked before anything is written.
py::object resolve_table_name(const py::object &table_name, const py::object &node_id) {
    py::object from_id = mattr("_get_table_name_by_node_id")(node_id);
    py::object name;
    if (!from_id.is_none() && !is_empty_text(from_id))
        name = py::str(from_id);
    else if (!table_name.is_none() && !is_empty_text(table_name))
        name = py::str(table_name);
    else
        name = fresh_table_name();
    check_table_name(text_of(name, "table name"), "table name");
    return name;
}

py::object add_node(const py::object &self, NodeRows rows, const py::object &table_name_arg,
                    const py::object &node_id, bool is_buffer, const py::object *orig,
                    bool deferred = false) {
    py::object np = np_mod();
    py::object pd = mattr("pd");
    py::object name = resolve_table_name(table_name_arg, node_id);
    // The schema table names are checked by their paths, before the file is
    // opened.
    py::object(self.attr("table_root_path"));
    if (orig) py::object(self.attr("orig_table_root_path"));

    // -- 1. checks and conversions, before the file is touched
    const Py_ssize_t n = length_of(rows.indices);
    auto check_rows = [&](const py::object &field, const char *what) {
        if (field.is_none()) return;
        const Py_ssize_t m = length_of(field);
        if (m != n)
            raise_fmt(PyExc_ValueError, "%s has %zd rows but there are %zd index values", what, m,
                      n);
    };
    if (np.attr("ndim")(rows.X).cast<int>() != 2)
        raise(PyExc_ValueError, "X must be a two-dimensional array of feature rows");
    check_rows(rows.X, "X");
    check_rows(rows.y, "y");
    check_rows(rows.props, "props");

    py::object dp = self.attr("data_params");
    py::object dpi = self.attr("data_params_internal");
    py::object afs = dpi.attr("array_features_");
    const bool has_arrays = !afs.is_none() && length_of(afs) > 0;

    // Text index values (object or unicode arrays, which PyTables cannot
    // store) go to /T/idx as UTF-8 bytes; the array is marked so that reads
    // give text back.
    py::object idx_store = rows.indices;
    bool idx_text = false;
    {
        py::object arr = np.attr("asarray")(rows.indices);
        const char kind = arr.attr("dtype").attr("kind").cast<std::string>()[0];
        if (kind == 'U' || kind == 'O') {
            py::object bytes = utf8_bytes_of_texts(np, arr, nullptr);
            if (!bytes.is_none()) {
                idx_store = bytes;
                idx_text = true;
            }
        }
    }

    py::object X_store = rows.X;
    std::vector<ArrayFeature> array_features;
    if (has_arrays) {
        py::object X = np.attr("asarray")(rows.X);
        const Py_ssize_t ncols = py::cast<py::tuple>(X.attr("shape"))[1].cast<Py_ssize_t>();
        py::list keep;
        py::list names = self.attr("features_cols");
        py::object all = py::slice(py::none(), py::none(), py::none());
        for (Py_ssize_t p = 0; p < ncols; ++p) {
            if (contains(afs, py::int_(p))) {
                const std::string feature = text_of(names[p]);
                py::object column = X[py::make_tuple(all, py::int_(p))];
                array_features.push_back({feature, normalise_array_column(column, feature)});
            } else {
                keep.append(py::int_(p));
            }
        }
        X_store = X[py::make_tuple(all, keep)].attr("astype")(np.attr("float64"));
    }

    py::object y = rows.y;
    bool y_text = false;
    if (!y.is_none()) {
        py::object target = dp.attr("target");
        py::object dtype = target.is_none() ? py::none() : py::object(target.attr("dtype"));
        y = np.attr("asarray")(y);
        if (!dtype.is_none()) {
            py::object to = np.attr("dtype")(dtype);
            const char kind = to.attr("kind").cast<std::string>()[0];
            const char from = y.attr("dtype").attr("kind").cast<std::string>()[0];
            if ((kind == 'i' || kind == 'u' || kind == 'b') && (from == 'f' || from == 'c') &&
                !truthy(np.attr("isfinite")(y).attr("all")()))
                raise_fmt(PyExc_ValueError,
                          "y holds missing or infinite values, which cannot be stored as %S",
                          to.ptr());
            y = y.attr("astype")(dtype);
        }
        // Text targets (which PyTables stores only as ASCII) go to /T/y as
        // UTF-8 bytes, the array marked as the index array is.
        const char kind = y.attr("dtype").attr("kind").cast<std::string>()[0];
        if (kind == 'U' || kind == 'O') {
            py::object bytes = utf8_bytes_of_texts(np, y, "target value");
            if (!bytes.is_none()) {
                y = bytes;
                y_text = true;
            }
        }
    }

    py::object props_frame;
    if (!rows.props.is_none()) {
        py::object fields = dp.attr("properties");
        py::object columns = py::none();
        if (!fields.is_none()) {
            py::list names;
            for (py::handle f : fields) names.append(f.attr("name"));
            columns = names;
        }
        props_frame = pd.attr("DataFrame")(rows.props, py::arg("columns") = columns);
    }

    // A build's plain new node goes through the file's write session.
    if (deferred && !is_buffer && !orig && !has_arrays && !idx_text && !y_text) {
        const char kind =
            np.attr("asarray")(rows.indices).attr("dtype").attr("kind").cast<std::string>()[0];
        if ((kind == 'i' || kind == 'u') &&
            write_in_session(self, name, rows.indices, X_store, y,
                             props_frame ? props_frame : py::object()))
            return name;
    }

    // The disk space the write may take is taken before the file is opened.
    long long bytes = approx_bytes(idx_store) + approx_bytes(X_store) + approx_bytes(y) +
                      (props_frame ? approx_bytes(props_frame) : 0) + n * kIndexRowBytes;
    for (const ArrayFeature &af : array_features) bytes += approx_bytes(af.codes);
    if (orig) {
        py::tuple pair(*orig);
        for (py::handle part : pair)
            bytes += approx_bytes(py::reinterpret_borrow<py::object>(part));
    }
    SpaceReservation space(file_key(self.attr("db_file")),
                           kWriteOverheadBytes + kWriteBytesFactor * bytes, name);

    // -- 2. a registered node loses its index rows first
    {
        with_store(self, "_get_connection_pd", "a", [&](py::object store) {
            py::dict mapping = read_mapping(self, store);
            Py_ssize_t width = kMappingNameWidth;
            py::object path = self.attr("table_mapping_path");
            if (contains(store, path)) {
                const Py_ssize_t w = text_width(store, path, py::str("table_name"));
                if (w >= 0) width = w;
            }
            if (!mapping.contains(name) && length_of(name) > width)
                raise_fmt(PyExc_ValueError,
                          "Table name %R is longer than the %zd characters the table mapping holds",
                          name.ptr(), width);
            detach_index_rows(self, store, mapping, name, is_buffer);
            self.attr("_clear_cache")();
        });
    }

    // -- 3. arrays
    {
        with_store(self, "_get_connection", "a", [&](py::object h) {
            py::object root_path = self.attr("table_root_path");
            py::object root;
            if (contains(h, root_path)) {
                root = h.attr("get_node")(root_path);
            } else {
                root = h.attr("create_group")("/", self.attr("table_name"),
                                              py::arg("createparents") = true);
            }
            auto child = [&](const char *group) {
                if (contains(root, py::str(group)))
                    return py::object(h.attr("get_node")(root, group));
                return py::object(h.attr("create_group")(root, group));
            };
            // Arrays with rows carry the Fletcher32 checksum (a chunked
            // array); an empty one has nothing to check and stays plain.
            py::object filters = mattr("pt").attr("Filters")(py::arg("fletcher32") = true);
            auto replace = [&](const py::object &group, const py::object &data) {
                if (contains(group, name)) h.attr("remove_node")(group, name);
                py::object arr = np.attr("asarray")(data);
                if (truthy(arr.attr("size")) && checksums())
                    h.attr("create_carray")(group, name, py::arg("obj") = arr,
                                            py::arg("filters") = filters);
                else
                    h.attr("create_array")(group, name, py::arg("obj") = arr);
            };
            replace(child("idx"), idx_store);
            if (idx_text)
                py::setattr(h.attr("get_node")(child("idx"), name).attr("_v_attrs"), "utf8_text",
                            py::bool_(true));
            try {
                replace(child("X"), X_store);
            } catch (py::error_already_set &e) {
                if (!e.matches(mattr("pt").attr("HDF5ExtError"))) throw;
                py::raise_from(e, PyExc_ValueError, kCreationFailed);
                throw py::error_already_set();
            }
            if (!y.is_none()) replace(child("y"), y);
            if (y_text)
                py::setattr(h.attr("get_node")(child("y"), name).attr("_v_attrs"), "utf8_text",
                            py::bool_(true));
        });
    }

    if (has_arrays) {
        with_store(self, "_get_connection_h5", "a", [&](py::object f) {
            py::object h5py = mattr("h5py");
            py::object vlen = h5py.attr("vlen_dtype")(np.attr("dtype")("int32"));
            py::object root = f.attr("require_group")(self.attr("table_root_path"));
            py::object arrays = root.attr("require_group")("Array");
            for (const ArrayFeature &af : array_features) {
                py::object group = arrays.attr("require_group")(af.name);
                if (contains(group, name)) group.attr("__delitem__")(name);
                group.attr("create_dataset")(name, py::arg("shape") = py::make_tuple(n),
                                             py::arg("dtype") = vlen, py::arg("data") = af.codes);
            }
        });
    }

    if (props_frame) {
        with_store(self, "_get_connection_pd", "a", [&](py::object store) {
            write_table(store, py::str("props/" + text_of(name)), props_frame, "properties");
        });
    }

    if (orig) self.attr("_add_orig")(*orig, rows.indices, name);

    // -- 4. the node becomes visible
    self.attr("_update_indices_mapping")(name, rows.indices, py::bool_(is_buffer));
    return name;
}

// ------------------------------------------------------------ members

py::object hdf_add(py::object self, py::object indices, py::object X, py::object y,
                   py::object props, py::object table_name, py::object node_id,
                   py::object is_buffer) {
    return add_node(self, {indices, X, y, props}, table_name, node_id, truthy(is_buffer), nullptr);
}

void hdf_add_orig(py::object self, py::object datasets, py::object indices, py::object table_name) {
    check_table_name(text_of(table_name, "table name"), "table name");
    py::object key =
        py::str(text_of(self.attr("orig_table_root_path")) + "/" + text_of(table_name));
    py::list pair = unpack(datasets, 2);
    py::object data = self.attr("_np_column_stack")(pair[0], pair[1]);
    with_store(self, "_get_connection_pd", "a", [&](py::object store) {
        py::object frame = self.attr("orig_to_df")(data);
        frame[self.attr("schema").attr("data_schema").attr("index_col")] = indices;
        write_table(store, key, frame, "original rows");
    });
}

void hdf_add_frame(py::object self, py::object table_name, py::object data) {
    py::object ds = self.attr("df_to_dataset")(data);
    self.attr("_add")(py::arg("indices") = ds.attr("ind"), py::arg("X") = ds.attr("X"),
                      py::arg("y") = ds.attr("y"), py::arg("props") = ds.attr("props"),
                      py::arg("table_name") = table_name);
}

// The positions of the rows of `ind` whose value is among `indices`, in row
// order: flatnonzero(isin(ind, indices)) for a chunk's strictly ascending
// int64 index values and int64 indices, found by binary search without the
// GIL.  None for anything else (other dtypes or shapes, values out of
// order), which the caller hands to NumPy's isin.
py::object kept_positions(const py::object &ind, const py::object &indices) {
    py::object ndarray = np_mod().attr("ndarray");
    auto flat_int64 = [&](const py::object &o) {
        if (!o.get_type().is(ndarray)) return false;
        auto a = py::reinterpret_borrow<py::array>(o);
        return a.ndim() == 1 && a.dtype().kind() == 'i' && a.dtype().itemsize() == 8;
    };
    if (!flat_int64(ind) || !flat_int64(indices)) return py::none();
    auto a = py::array_t<std::int64_t, py::array::c_style>::ensure(ind);
    auto b = py::array_t<std::int64_t, py::array::c_style>::ensure(indices);
    if (!a || !b) {
        PyErr_Clear();
        return py::none();
    }
    const auto n = (std::size_t)a.size(), m = (std::size_t)b.size();
    const std::int64_t *ap = a.data(), *bp = b.data();
    std::vector<std::int64_t> found;
    bool ascending = true;
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 1; i < n && ascending; ++i) ascending = ap[i - 1] < ap[i];
        if (ascending) {
            std::vector<std::int64_t> wanted(bp, bp + m);
            std::sort(wanted.begin(), wanted.end());
            wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
            found.reserve(wanted.size());
            const std::int64_t *lo = ap;
            for (std::int64_t v : wanted) {
                lo = std::lower_bound(lo, ap + n, v);
                if (lo == ap + n) break;
                if (*lo == v) found.push_back((std::int64_t)(lo - ap));
            }
        }
    }
    if (!ascending) return py::none();
    py::array_t<std::int64_t> out((py::ssize_t)found.size());
    std::copy(found.begin(), found.end(), out.mutable_data());
    return out;
}

void hdf_save_selected_samples(py::object self, py::object dataset, py::object indices,
                               py::object async_mode, py::object node_id, py::object is_buffer) {
    py::object np = np_mod();
    py::object Dataset = mattr("Dataset");
    py::object ds = Dataset(*py::tuple(dataset));
    if (!indices.is_none()) {
        // The kept rows' positions, found once: each field of the chunk's
        // length takes them (the same rows as the mask of NumPy's isin,
        // without a pass over the mask per field); any other field goes
        // through the mask, which refuses a length that does not match.
        py::object ind = ds.attr("ind");
        py::object positions = kept_positions(ind, indices);
        py::object mask = py::none();
        py::ssize_t n = -1;
        if (positions.is_none()) {
            mask = np.attr("isin")(ind, indices);
            py::array mask_arr = np.attr("asarray")(mask);
            if (mask_arr.ndim() == 1) n = mask_arr.shape(0);
            positions = np.attr("flatnonzero")(mask_arr);
        } else {
            n = py::reinterpret_borrow<py::array>(ind).shape(0);
        }
        py::list fields;
        for (py::handle f : ds) {
            if (f.is_none()) {
                fields.append(py::none());
                continue;
            }
            py::array a = np.attr("asarray")(f);
            const bool rows = n >= 0 && a.ndim() >= 1 && a.shape(0) == n;
            if (!rows && mask.is_none()) mask = np.attr("isin")(ind, indices);
            fields.append(rows ? a[positions] : a[mask]);
        }
        ds = Dataset(*fields);
    }
    if (truthy(self.attr("data_params_internal").attr("y_mixed_types")) && !ds.attr("y").is_none())
        ds = ds.attr("_replace")(py::arg("y") = self.attr("_encode_categorical_y")(ds.attr("y")));
    if (length_of(ds.attr("ind")) == 0) return;

    NodeRows rows{ds.attr("ind"), ds.attr("X"), ds.attr("y"), ds.attr("props")};
    if (truthy(self.attr("schema").attr("save_orig"))) {
        py::object orig = py::make_tuple(ds.attr("orig"), ds.attr("orig_target"));
        add_node(self, rows, py::none(), node_id, truthy(is_buffer), &orig, truthy(async_mode));
    } else {
        add_node(self, rows, py::none(), node_id, truthy(is_buffer), nullptr, truthy(async_mode));
    }
}

// The rows waiting in the write sessions this manager opened are written.
void hdf_commit(py::object self) {
    with_hdf5_lock([&]() { end_write_sessions_of(self); });
}

TESSARYN_MEMBERS(DataManagerHDF5) {
    c.method(
        "_save_selected_samples(self, dataset, indices, async_mode=False, node_id=None, "
        "is_buffer=False)",
        "Store the rows of `dataset` whose index values are in `indices` (all rows\n"
        "when None) as the node table of `node_id`; the buffer node's index rows\n"
        "go to the buffer index table.  Written before the call returns.",
        hdf_save_selected_samples);
    c.method("_commit(self)",
             "Write the index rows that the nodes written with async_mode wait with,\n"
             "and close the file they were written through.",
             hdf_commit);
    c.method(
        "_add(self, indices, X, y, props=None, table_name=None, node_id=None, "
        "is_buffer=False)",
        "Write one node table and return its name: the node id's table name,\n"
        "else `table_name`, else a fresh one.",
        hdf_add);
    c.method("_update_indices_mapping(self, table_name, indices, is_buffer)",
             "Register `table_name` in the table mapping (a new name gets the next\n"
             "number) and write its index rows in place of any earlier ones.",
             hdf_update_indices_mapping);
    c.method("_add_orig(self, datasets, indices, table_name)",
             "Write the original rows (rows, targets) of a node table with their\n"
             "index values.",
             hdf_add_orig);
    c.method("add(self, table_name, data)",
             "Write a data frame as a node table of the HDF5 file.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "table_name : str\n"
             "    Name of the node table.\n"
             "data : pandas.DataFrame\n"
             "    The rows to write.",
             hdf_add_frame);
}

}  // namespace

namespace tessaryn::hdf5 {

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
