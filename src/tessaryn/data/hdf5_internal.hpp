// What the source files of tessaryn.data.hdf5 share.
//
// The module is one class, DataManagerHDF5, a Python subclass of
// tessaryn.data.manager.DataManagerBase.  Each file keeps its bodies in an
// anonymous namespace and registers them with a TESSARYN_MEMBERS block
// right after them; hdf5.cpp holds the module's only init.
//
//   hdf5_layout.cpp  class attributes, constructor and caches, table names,
//                    the path properties, the three connection openers
//   hdf5_attrs.cpp   the check of every attribute value before a file is
//                    opened
//   hdf5_write.cpp   writing the rows of one node: arrays, array-valued
//                    features, properties, original rows, index rows
//   hdf5_session.cpp the write sessions of a build's nodes, and the disk
//                    space every node write takes before it starts
//   hdf5_index.cpp   the index cache and index resolution, the exclusion of
//                    the removed rows
//   hdf5_removed.cpp the removed rows' list: read, appended, written
//   hdf5_replace.cpp overwriting stored rows, removing nodes and their
//                    index entries
//   hdf5_read.cpp    reading rows back: by node, by index value, original
//                    rows
//   hdf5_persist.cpp the whole store in blocks, clearing the buffer node,
//                    parameters, saving and loading the store file
//   hdf5_compact.cpp giving back the space of removed objects
//
// Everything the class reads about itself goes through attribute lookup on
// the instance (class attributes on type(self)), so a Python subclass is the
// one that answers.  Every file operation opens its own connection with one
// of the openers and closes it when its block ends.
#pragma once

#include "tessaryn/common.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessaryn::hdf5 {

namespace py = pybind11;

// Refuse a node table name that could not be used as one HDF5 name below
// the store's groups: it must be a non-empty text of ASCII letters, digits
// and "_", and must not be the name of one of the store's own objects.
// `what` names the source in the message ("table name", "node id").
void check_table_name(const std::string &name, const char *what);

// The text of `value` (str(value)) as UTF-8.
std::string text_of(const py::handle &value);
// The same; text that is not valid UTF-8 (lone surrogates) is refused with
// a ValueError naming the value's `role` ("table name", "node id").
std::string text_of(const py::handle &value, const char *role);

// Every stored copy of some index values in one node table: the rows hold
// them (ascending, each once), `inputs` the position of the asking value
// (the last one when a value was asked more than once).
struct StoredCopies {
    std::int64_t table_number;
    py::object table_name;
    std::vector<std::int64_t> rows;
    std::vector<std::int64_t> inputs;
};
// Every stored copy of the values `indices` (first and later copies, index
// table and buffer), by node table in ascending number (hdf5_index.cpp).
std::vector<StoredCopies> resolve_all_copies(const py::object &self, const py::object &indices);

// A one-dimensional NumPy array of the values (hdf5_index.cpp).
py::array as_values(const py::object &values);

// The index values the store holds, removed ones included, are kept as one
// set (`_held_values`, tessaryn/heldvalues.hpp) built from the index rows
// when first asked.  Any clear of the caches drops it; a write that only
// adds rows takes it first and gives it back with the new values
// (hdf5_index.cpp).
py::object take_held_values(const py::object &self);
void keep_held_values(const py::object &self, const py::object &held, const py::object &indices);

// The largest table number ever given out in the store open as `store`
// (pandas), removed tables included; 0 when none was (hdf5_replace.cpp).
long long last_table_number(const py::object &self, const py::object &store);

// Small helpers every concern file uses.
inline py::object np_mod() { return mattr("np"); }

// len(o), raising as len() does.
inline Py_ssize_t length_of(const py::handle &o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// `item in container`.
// `with conn: body()`.
template <typename F>
void with_conn(const py::object &conn, F &&body) {
    with_block(conn, std::function<void()>(std::forward<F>(body)));
}

// Checksums: node arrays and tables are written with HDF5's Fletcher32
// filter (no compression), so damaged data is reported on read instead of
// coming back as wrong rows.  Objects written without it keep reading.
// Keyword arguments of pandas' put/append that give a new table the filter
// (the pandas connection is opened with fletcher32=True).  The module's
// private `_CHECKSUMS` (true) lets a benchmark measure the store without them.
inline bool checksums() { return truthy(mattr("_CHECKSUMS")); }
inline py::dict checksum_kwargs() {
    py::dict kw;
    if (!checksums()) return kw;
    kw["complib"] = py::str("zlib");
    kw["complevel"] = py::int_(0);
    return kw;
}

// The process-wide lock around every use of the HDF5 stack.
inline py::object hdf5_lock() { return mattr("hdf5_lock")(); }

// `with hdf5_lock(): body()`.
template <typename F>
void with_hdf5_lock(F &&body) {
    with_block(hdf5_lock(), std::function<void()>(std::forward<F>(body)));
}

// The header check of a store file (hdf5_layout.cpp).  A file that the
// store itself changed through a connection opened while the file's check
// held needs no new check (the store writes no value the check refuses):
// the caller of an opener takes, right after the open, whether the check
// held then (take_open_check), and once it has closed the connection takes
// the file as it is now as checked (header_check_renew).
bool take_open_check(const py::object &db_file);
void header_check_renew(const py::object &db_file);
// The file was cut at its own size (or given room past it), which moved its
// times from those of `before` to those of `after`: a check that held
// before holds after.
void header_check_carry(const struct stat &before, const struct stat &after);

// ------------------------------------------------------------ the buffer node's rows
//
// A build's buffer node goes through the file's write session
// (hdf5_session.cpp).  Rows that only grow the stored buffer are appended
// to its arrays, which are extendable, and then to its index rows; any
// other new buffer is written whole under staged names, and a mark on the
// table root records how many index rows the file holds before and after
// the session's waiting rows.  Once those are written, the staged buffer
// takes the buffer's place and the mark goes.  The first use of a store
// file in a process finishes or undoes what a killed process left half
// done, so the store names either the rows before a killed build or those
// after it.

struct BufferNames {
    std::string root;          // the table root group
    std::string name;          // the buffer's node table name
    std::string index;         // key of its index rows
    std::string staged;        // node table name of a new buffer being written
    std::string staged_index;  // key of its index rows
    std::string indices;       // key of the index table
};
BufferNames buffer_names(const py::object &self);

// Write the buffer node's rows (plain numeric arrays; `y` may be None)
// through the write session of `self`'s file.  False when they are not
// written there (the caller then writes them the usual way).
bool write_buffer_in_session(const py::object &self, const py::object &name,
                             const py::object &indices, const py::object &X, const py::object &y);

// Finish or undo what a process killed while it wrote the store file left
// half done, once per file (and per copy of it) in this process; a file
// that can no longer be read is reported as damaged.  Called under the HDF5
// lock before the file is opened.
void repair_after_kill(const py::object &self);

// The file `key` is looked at again at its next open (a write of it failed
// half-way).
void forget_repair(const std::string &key);

// The file `key` (inode `from`) was replaced by a copy of it (inode `to`):
// the copy needs no repair when the file needed none.
void repair_carry(const std::string &key, long long from, long long to);

// The file `key` is opened by a connection that may write it: what the last
// write session knew of it is read again by the next one.
void forget_session_mapping(const std::string &key);

// A write session dropped the buffer of the file `key` (buffer_gone); the
// file is as it left it since (buffer_known_gone).  Call under the HDF5 lock.
void buffer_gone(const std::string &key);
bool buffer_known_gone(const std::string &key);

// Raise HDF5ExtError saying that the store file is damaged (`what`) and what
// the user can do, from the error being handled when there is one.
[[noreturn]] void raise_damaged(const py::object &db_file, const std::string &what);

// Under the HDF5 lock: open the store with the opener method `opener`
// ("_get_connection", "_get_connection_pd" or "_get_connection_h5") in
// `mode`, hand the connection to `body` inside `with conn:`, close it.
template <typename F>
void with_store(const py::object &self, const char *opener, const char *mode, F &&body) {
    with_hdf5_lock([&]() {
        repair_after_kill(self);
        py::object conn = self.attr(opener)(py::arg("mode") = mode);
        const bool checked = take_open_check(self.attr("db_file")) && std::string(mode) != "r";
        with_conn(conn, [&]() { body(conn); });
        if (checked) header_check_renew(self.attr("db_file"));
    });
}

// ------------------------------------------------------------ attribute values
//
// Before a store file is opened (hdf5_layout.cpp) every attribute of every
// object is read with h5py, and only the plain values the store writes may
// stand (hdf5_attrs.cpp).

// An attribute whose value the store never writes: its name (bytes) and
// what it holds instead ("a pickle that names os.system"); `what` is empty
// when there is none.
struct AttributeFault {
    py::object name;
    std::string what;
};
// Check every attribute of the object open in h5py as `object_id`.  Raises
// when an attribute's message or value does not decode (or would not in
// PyTables' HDF5 library); returns the first attribute whose value is not
// one the store writes.
AttributeFault check_attribute_values(const py::object &object_id);

// ------------------------------------------------------------ reading stored objects
//
// The store writes numbers and bytes only: node arrays as PyTables arrays,
// frames in pandas' table format.  A file from elsewhere may hold, under the
// same names, arrays of pickled objects (PyTables' object atom, or the
// object blocks of pandas' fixed format), whose read would run the code they
// name; such an object is refused with a ValueError before it is read
// (hdf5_read.cpp).

// The node array at `path` of the open PyTables file `h`.
py::object stored_array(const py::object &h, const py::object &path);
// The frame under `key` of the open pandas store `store`, read whole.
py::object stored_frame(const py::object &store, const py::object &key);

// ------------------------------------------------------------ write sessions
//
// During a build (writes made with async_mode) the store stays open in one
// write session per file: node arrays go in at once and are flushed node by
// node, the table-mapping rows and index rows wait in memory and are written
// in one append each when the session ends.  Every opener (and a save) ends
// the session of its file first, so any read sees the waiting rows, and the
// file is never open twice.  All of it runs under the HDF5 lock
// (hdf5_session.cpp).

// The key of a store file: its absolute, normalised path.
std::string file_key(const py::object &db_file);
// The store opened in mode "a" for a write session (hdf5_layout.cpp).
py::object open_session_store(const py::object &self);
// End the write session of the file `key`, writing its waiting rows.
void end_write_session(const std::string &key);
// End every write session that `owner` opened (and any whose manager is
// gone); None ends them all.
void end_write_sessions_of(const py::object &owner);

// ------------------------------------------------------------ node writes
//
// What the direct node write (hdf5_write.cpp) and the write sessions
// (hdf5_session.cpp) share.

inline constexpr const char *kCreationFailed =
    "An exception was raised during HDF5 Array's creation, indicating either a problem in the "
    "low-level HDF5 library or an error at the Input/Output level, such as running out of disk "
    "space.";

// Width of the table-name column of a new table mapping.
inline constexpr Py_ssize_t kMappingNameWidth = 100;

// Write `frame` in pandas' table format under `key`: replacing the object
// there (store.put, without a query index, for frames that are read whole)
// or appending to it (store.append).  Object columns that hold only numbers,
// booleans or dates become columns of that type first (a 2-D object array of
// mixed properties gives object columns throughout); text stays text.  A
// column that the format cannot hold without pickling is refused with a
// ValueError naming it.
void write_table(const py::object &store, const py::object &key, py::object frame, const char *what,
                 py::object data_columns = py::none(), bool append = false, bool index = true);

// The table mapping as an ordered dict name -> number (empty when absent).
py::dict read_mapping(const py::object &self, const py::object &store);

// Width in bytes of the text column `col` of the pandas table `key`; -1 when
// the column does not hold text.
Py_ssize_t text_width(const py::object &store, const py::object &key, const py::object &col);

// Write one new node through the session of `self`'s file.  False when the
// node table is already registered (stored or waiting): the caller then
// writes it the usual way, which replaces its index rows.
bool write_in_session(const py::object &self, const py::object &name, const py::object &indices,
                      const py::object &X_store, const py::object &y,
                      const py::object &props_frame);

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
inline constexpr long long kWriteOverheadBytes = 1LL << 20;
inline constexpr long long kWriteBytesFactor = 4;
// Bytes of an index row (index value, table number, position, row number).
inline constexpr long long kIndexRowBytes = 32;
// A session's waiting rows add about 40 bytes per index row to the file,
// column indexes included.
inline constexpr long long kWaitingRowsFactor = 2;

// Bytes that `data` (an array, a frame, None) takes in memory; text and
// object values count by their contents.
long long approx_bytes(const py::object &data);

class SpaceReservation {
  public:
    // Allocate `bytes` beyond the end of the file at `path` (nothing when
    // the file does not exist yet, or its file system cannot allocate ahead);
    // raise HDF5ExtError, touching nothing, when the space is not there.
    SpaceReservation(const std::string &path, long long bytes, const py::object &table);
    // The same; `what` names what is written ("node table 'n3'").
    SpaceReservation(const std::string &path, long long bytes, const std::string &what);
    SpaceReservation(const SpaceReservation &) = delete;
    SpaceReservation &operator=(const SpaceReservation &) = delete;
    ~SpaceReservation();

    // Give back what reservations left beyond the end of the file at `path`
    // (a write session's, once it has closed the file).  Call under the HDF5
    // lock.
    static void give_back(const std::string &path);

  private:
    SpaceReservation() = default;

    // Give back the blocks beyond the file's end: cut the file at its own
    // size, only while no one holds it open for writing (HDF5 locks the
    // files it writes).
    void release();

    int fd_ = -1;
};

// ------------------------------------------------------------ removed objects' space
//
// The file is copied, object by object, into a fresh one that takes its
// place once it has grown well past what its datasets hold (the space of a
// removed object is not reused once the file is closed).  Looked at after a
// commit, after the buffer's rows were removed (`removed`: the datasets are
// counted again) and before a save; never raises for a copy that cannot be
// made, the store file being then as it was (hdf5_compact.cpp).
void give_back_space(const py::object &self, bool removed);

}  // namespace tessaryn::hdf5
