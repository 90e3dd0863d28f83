// DataManagerHDF5: class attributes, construction and caches, node table
// names, the paths of the store's objects and the three connection openers.
//
// The file's layout, with T the data set's table name, O the original-data
// table name, N a node table name, F an array-valued feature's column name
// and I the index column's name:
//
//   /T/table_mapping   pandas table: node table name -> table number
//   /T/indices         pandas table: (I, table_idx, idx) per stored row
//   /T/indices_buffer  pandas table: the same for the buffer node's rows
//   /T/removed         pandas: the removed index values
//   /T/idx/N /T/X/N /T/y/N   PyTables arrays: index values, features
//                      (without array-valued columns), targets
//   /T/Array/F/N       h5py: variable-length int32 codes per row
//   /props/N           pandas table: the node's row properties
//   /O/N               pandas table: the node's original rows plus I
//
// Every operation opens one of the three connections for one block and
// closes it when the block ends; only a build's write session (see
// hdf5_session.cpp) keeps the file open between node writes, and every opener
// ends it first.
#include "hdf5_internal.hpp"

#include <cstddef>
#include <map>
#include <string>

using namespace tessaryn;
using namespace tessaryn::hdf5;

namespace tessaryn::hdf5 {

// Objects of the store whose names a node table must not take: below /T,
// at the root next to /props, and below /O when O equals T.
static const char *const kFixedNames[] = {
    "props", "table_mapping", "indices", "indices_buffer", "removed", "idx", "X", "y", "Array"};

void check_table_name(const std::string &name, const char *what) {
    if (name.empty())
        raise(PyExc_ValueError, std::string("An empty ") + what + " names no table of the store");
    for (char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '_';
        if (!ok)
            raise_fmt(PyExc_ValueError,
                      "Invalid %s %R: only letters, digits and '_' may name a table of the store",
                      what, py::str(name).ptr());
    }
    for (const char *fixed : kFixedNames) {
        if (name == fixed)
            raise_fmt(PyExc_ValueError,
                      "Invalid %s %R: the store uses this name for its own objects", what,
                      py::str(name).ptr());
    }
}

std::string text_of(const py::handle &value, const char *role) {
    py::str text(value);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_fmt(PyExc_ValueError, "The %s %R is not valid UTF-8 text", role, value.ptr());
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string text_of(const py::handle &value) { return text_of(value, "text"); }

}  // namespace tessaryn::hdf5

namespace {

// ------------------------------------------------------------ table names

// "table_" + the node id as text; None (and an empty text, which is no id)
// come back unchanged.  Every other value, 0 included, names a table.
py::object get_table_name_by_node_id(py::object node_id) {
    if (node_id.is_none()) return node_id;
    if (PyUnicode_Check(node_id.ptr()) && PyUnicode_GET_LENGTH(node_id.ptr()) == 0) return node_id;
    const std::string id = text_of(node_id, "node id");
    check_table_name(id, "node id");
    return py::str("table_" + id);
}
TESSARYN_FUNCTIONS {
    m.def("_get_table_name_by_node_id(node_id)",
          "The node table name of `node_id`: \"table_\" followed by the id as text.\n"
          "None and an empty text are returned unchanged.  An id that holds other\n"
          "characters than letters, digits and '_' is refused with ValueError.",
          get_table_name_by_node_id);
}

// ------------------------------------------------------------ construction and caches

void hdf_init(py::object self, py::object schema, py::dict kwargs) {
    super_of("DataManagerHDF5", self).attr("__init__")(schema, **kwargs);
    self.attr("index_cache") = py::none();
    self.attr("mapping_cache") = py::none();
    self.attr("removed_cache") = py::none();
    // File name of the store's latest saved copy (None until saved).
    self.attr("_db_file_bk") = py::none();
}

// Drop the instance attribute `name` when it is set.
void drop_attr(const py::object &self, const char *name) {
    py::dict d = self.attr("__dict__");
    if (d.contains(name) && PyDict_DelItemString(d.ptr(), name) < 0) throw py::error_already_set();
}

// The lookups built over the caches (hdf5_index.cpp) go with them.
void hdf_clear_cache(py::object self) {
    self.attr("index_cache") = py::none();
    self.attr("mapping_cache") = py::none();
    self.attr("removed_cache") = py::none();
    drop_attr(self, "_index_lookup");
    drop_attr(self, "_removed_lookup");
    drop_attr(self, "_held_values");
}

void hdf_clear_removed_cache(py::object self) {
    self.attr("removed_cache") = py::none();
    drop_attr(self, "_removed_lookup");
}

void hdf_prepare_schema(py::object) {}

// ------------------------------------------------------------ paths

py::object hdf_table_name(py::object self) {
    return self.attr("dataset_schema").attr("table_name");
}

py::object hdf_db_file(py::object self) { return self.attr("schema").attr("db_file"); }

void hdf_set_db_file(py::object self, py::object value) {
    self.attr("schema").attr("db_file") = truthy(value) ? py::object(py::str(value)) : py::none();
}

// The two schema table names become groups at the file's root: they follow
// the node-id rule, so that neither leaves its group nor takes the place of
// the store's own objects (an original-data table named "props" would share
// its keys with the node properties).  Checked on every path, so before the
// first write.
std::string root_of(const py::object &self) {
    const std::string name = text_of(self.attr("table_name"), "data set table name");
    check_table_name(name, "data set table name");
    return "/" + name;
}

py::object hdf_table_root_path(py::object self) { return py::str(root_of(self)); }
py::object hdf_indices_table_path(py::object self) { return py::str(root_of(self) + "/indices"); }
py::object hdf_table_mapping_path(py::object self) {
    return py::str(root_of(self) + "/table_mapping");
}
py::object hdf_removed_path(py::object self) { return py::str(root_of(self) + "/removed"); }
py::object hdf_indices_buffer_table_path(py::object self) {
    return py::str(root_of(self) + "/indices_buffer");
}
py::object hdf_orig_table_root_path(py::object self) {
    const std::string name = text_of(self.attr("schema").attr("data_schema").attr("table_name"),
                                     "original-data table name");
    check_table_name(name, "original-data table name");
    return py::str("/" + name);
}

// ------------------------------------------------------------ connections

// ------------------------------------------------------------ damaged object headers
//
// Every HDF5 object's header lists its attributes, and PyTables reads them
// (the node's class and version, pandas' kind names) as it opens a node.  The
// HDF5 library PyTables ships, given an attribute message that does not
// decode (a flipped bit in one of its lengths), frees a half-built table of
// attributes and takes the process down.  So before the store file is
// opened every object of it is visited and each attribute message decoded on
// its own, through h5py, whose library reports such a message as an error
// (and every attribute name must be UTF-8 text, which PyTables assumes), and
// every attribute value is read (hdf5_attrs.cpp): a damaged header is
// refused with an HDF5ExtError naming the file and the object, and so is an
// attribute whose value the store never writes (a pickle PyTables would run
// on the open); nothing is opened.  A file is checked again only once it has
// changed (another inode, size, modification or change time than at its
// last check), so a store read over and over pays for it once.

// The change time is part of it: every write moves it, and unlike the
// modification time no one can set it back (os.utime).
struct FileState {
    long long ino, size, mtime_ns, ctime_ns;
    bool operator==(const FileState &o) const {
        return ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
    }
};

// The state of each file at its last passed check, by file key.  Used under
// the HDF5 lock only.
std::map<std::string, FileState> &checked_files() {
    static auto *files = new std::map<std::string, FileState>();
    return *files;
}

[[noreturn]] void refuse_damaged(const py::object &path, const py::object &object,
                                 py::error_already_set &e) {
    py::object cause = e.value();
    raise_fmt(mattr("pt").attr("HDF5ExtError").ptr(),
              "The store file %S is damaged: the header of its HDF5 object %S cannot be read "
              "(%S); it is not opened",
              path.ptr(), object.ptr(), cause.ptr());
}

// The state of the file `path` now; false when it cannot be read.
bool file_state(const py::object &path, FileState &out) {
    py::object st;
    try {
        st = mattr("os").attr("stat")(path);
    } catch (py::error_already_set &) {
        return false;
    }
    out = {st.attr("st_ino").cast<long long>(), st.attr("st_size").cast<long long>(),
           st.attr("st_mtime_ns").cast<long long>(), st.attr("st_ctime_ns").cast<long long>()};
    return true;
}

// Under the HDF5 lock: refuse the existing store file `path` when the
// header of one of its objects does not decode.  A file that is missing or
// that h5py cannot open at all is left to the opener, which names the fault.
void check_object_headers(const py::object &path) {
    if (!truthy(mattr("_HEADER_CHECK"))) return;
    FileState now{};
    if (!file_state(path, now)) return;
    const std::string key = file_key(path);
    auto known = checked_files().find(key);
    if (known != checked_files().end() && known->second == now) return;

    py::object h5py = mattr("h5py");
    py::object f;
    try {
        f = h5py.attr("File")(path, py::arg("mode") = "r");
    } catch (py::error_already_set &) {
        return;
    }
    with_conn(f, [&]() {
        py::object fid = f.attr("id");
        // paths relative to the root, which is "."
        py::list names;
        names.append(py::bytes("."));
        try {
            h5py.attr("h5o").attr("visit")(fid, names.attr("append"));
        } catch (py::error_already_set &e) {
            refuse_damaged(path, py::str("/"), e);
        }
        // No attribute has this name, so every attribute message of the
        // object is decoded in the search.
        py::bytes probe("\x01");
        py::object exists = h5py.attr("h5a").attr("exists");
        py::object open_object = h5py.attr("h5o").attr("open");
        py::object iterate = h5py.attr("h5a").attr("iterate");
        for (py::handle name : names) {
            auto shown = [&]() {
                const std::string rel = name.cast<std::string>();
                const std::string text = rel == "." ? "/" : "/" + rel;
                return owned(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "replace"));
            };
            AttributeFault fault;
            try {
                exists(fid, probe, py::arg("obj_name") = name);
                // PyTables takes every attribute name as UTF-8 text, and
                // fails hard on one that is not
                py::object object_id = open_object(fid, name);
                py::list attr_names;
                iterate(object_id, attr_names.attr("append"));
                for (py::handle n : attr_names) n.attr("decode")("utf-8");
                // and reads every value (hdf5_attrs.cpp)
                fault = check_attribute_values(object_id);
            } catch (py::error_already_set &e) {
                refuse_damaged(path, shown(), e);
            }
            if (!fault.what.empty())
                raise_fmt(mattr("pt").attr("HDF5ExtError").ptr(),
                          "The store file %S holds in the attribute %R of its HDF5 object %S %s, "
                          "which is no value the store writes; it is not opened",
                          path.ptr(), fault.name.attr("decode")("utf-8").ptr(), shown().ptr(),
                          fault.what.c_str());
        }
    });
    checked_files()[key] = now;
}

// Whether the file, when a connection was last opened on it, held its
// check (checked, or made or emptied by the opener), by file key; taken
// by the caller of the opener (take_open_check).  Used under the HDF5 lock.
std::map<std::string, bool> &open_checks() {
    static auto *opens = new std::map<std::string, bool>();
    return *opens;
}

}  // namespace

namespace tessaryn::hdf5 {

bool take_open_check(const py::object &db_file) {
    auto it = open_checks().find(file_key(db_file));
    if (it == open_checks().end()) return false;
    const bool held = it->second;
    open_checks().erase(it);
    return held;
}

void header_check_carry(const struct stat &before, const struct stat &after) {
    auto state_of = [](const struct stat &st) {
        return FileState{
            static_cast<long long>(st.st_ino), static_cast<long long>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
    };
    const FileState was = state_of(before), now = state_of(after);
    for (auto &entry : checked_files())
        if (entry.second == was) entry.second = now;
}

void header_check_renew(const py::object &db_file) {
    FileState now{};
    py::object path = mattr("os").attr("fspath")(db_file);
    if (file_state(path, now)) checked_files()[file_key(path)] = now;
}

}  // namespace tessaryn::hdf5

namespace {

// Open the store file with `opener` in `mode` (passed by keyword), under the
// HDF5 lock (the caller holds it as long as it uses the connection).  A mode
// that may create the file first creates every missing directory above it;
// the reading modes ("r", "r+") create nothing.  `extra` holds further
// keyword arguments of the opener.
py::object open_store(const py::object &self, const py::object &opener, const py::object &mode,
                      const py::dict &extra = py::dict()) {
    py::object os = mattr("os");
    py::object path = os.attr("fspath")(self.attr("db_file"));
    const bool reading =
        rich_compare(mode, py::str("r"), Py_EQ) || rich_compare(mode, py::str("r+"), Py_EQ);
    if (!reading) {
        py::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
        os.attr("makedirs")(folder, py::arg("exist_ok") = true);
    }
    py::object conn;
    with_hdf5_lock([&]() {
        // the build's write session on this file writes its waiting rows
        // and closes first
        const std::string key = file_key(path);
        end_write_session(key);
        if (!rich_compare(mode, py::str("r"), Py_EQ)) forget_session_mapping(key);
        const bool empties = rich_compare(mode, py::str("w"), Py_EQ);
        FileState before{};
        const bool existed = file_state(path, before);
        if (!empties) check_object_headers(path);
        auto known = checked_files().find(key);
        open_checks()[key] =
            truthy(mattr("_HEADER_CHECK")) &&
            (empties || !existed || (known != checked_files().end() && known->second == before));
        conn = opener(path, py::arg("mode") = mode, **extra);
    });
    return conn;
}

py::object hdf_get_connection(py::object self, py::object mode) {
    return open_store(self, mattr("pt").attr("File"), mode);
}
// Tables the store writes carry HDF5's Fletcher32 checksum (see
// hdf5_write.cpp), so a damaged table gives an error instead of wrong rows.
py::object hdf_get_connection_pd(py::object self, py::object mode) {
    py::dict extra;
    extra["fletcher32"] = py::bool_(checksums());
    return open_store(self, mattr("pd").attr("HDFStore"), mode, extra);
}
py::object hdf_get_connection_h5(py::object self, py::object mode) {
    return open_store(self, mattr("h5py").attr("File"), mode);
}

// The store as a build's write session opens it (mode "a").  HDF5 gives
// every open dataset a chunk cache (16 MiB by default) and PyTables keeps
// recently used nodes open; the commit's appends and index building spread
// over many of them, which left the process holding more the larger the
// build.  The session writes every chunk once, so it goes without the cache.
py::object session_store_of(const py::object &self) {
    py::dict extra;
    extra["fletcher32"] = py::bool_(checksums());
    extra["chunk_cache_size"] = py::int_(0);
    return open_store(self, mattr("pd").attr("HDFStore"), py::str("a"), extra);
}

TESSARYN_MEMBERS(DataManagerHDF5) {
    c.doc(
        "Data manager that keeps every node's rows, the index tables, the removed\n"
        "rows and the original rows in one HDF5 file (the schema's db_file).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "schema : DMSchemaHDF5 or dict, default None\n"
        "    The store's schema; its `db_file` names the HDF5 file (None: a file in\n"
        "    the working directory).\n"
        "**kwargs\n"
        "    Passed to the data manager (`working_directory`, ...).\n"
        "\n"
        "Before the first build the store learns the data's shape from a sample with\n"
        "`init_from_dataset`, and its categorical encoding with\n"
        "`set_cat_encoding_method`.  `verbose` (default 1) prints a progress line per\n"
        "chunk while above 0; `n_jobs` above 1 switches the parallel build on.\n"
        "\n"
        "Examples\n"
        "--------\n"
        ">>> import os, tempfile\n"
        ">>> import numpy as np\n"
        ">>> from tessaryn import DataManagerHDF5, DMSchemaHDF5\n"
        ">>> path = os.path.join(tempfile.mkdtemp(), \"store.h5\")\n"
        ">>> dm = DataManagerHDF5(DMSchemaHDF5(db_file=path))\n"
        ">>> dm = dm.init_from_dataset(np.arange(4), np.zeros((4, 2)))\n"
        ">>> dm.set_cat_encoding_method(False)\n"
        ">>> dm.verbose = 0\n"
        ">>> dm.schema.db_file == path\n"
        "True");
    c.attr("schema_cls", mattr("DMSchemaHDF5"));
    c.attr("default_index_column_cls", mattr("SeqIndexField"));
    c.attr("TABLE_BUFFER", py::str("table_buffer"));

    c.method("__init__(self, schema=None, **kwargs)", nullptr, hdf_init);
    c.method("_clear_cache(self)",
             "Forget the loaded index rows, table mapping and removed values.", hdf_clear_cache);
    c.method("_clear_removed_cache(self)", "Forget the loaded removed values.",
             hdf_clear_removed_cache);
    c.method("_prepare_schema(self)",
             "Nothing to prepare: the file and its objects come with the first write.",
             hdf_prepare_schema);

    c.property("table_name", "The data set's table name (the dataset schema's).", hdf_table_name);
    c.property("db_file", "Path of the store file, as text (None when not set).", hdf_db_file,
               hdf_set_db_file);
    c.property("table_root_path", "\"/\" + table name: the group of the node arrays.",
               hdf_table_root_path);
    c.property("indices_table_path", "Key of the index table of the stored rows.",
               hdf_indices_table_path);
    c.property("table_mapping_path", "Key of the table of node table numbers.",
               hdf_table_mapping_path);
    c.property("removed_path", "Key of the removed index values.", hdf_removed_path);
    c.property("indices_buffer_table_path", "Key of the index table of the buffer node's rows.",
               hdf_indices_buffer_table_path);
    c.property("orig_table_root_path", "\"/\" + the original-data table name.",
               hdf_orig_table_root_path);

    c.method("_get_connection(self, mode='r')",
             "The store file opened with PyTables.  Every use of the HDF5 stack runs\n"
             "under tessaryn.common.hdf5_lock(); a caller holds it while it uses the file.",
             hdf_get_connection);
    c.method("_get_connection_pd(self, mode='r')", "The store file opened as a pandas HDFStore.",
             hdf_get_connection_pd);
    c.method("_get_connection_h5(self, mode='r')", "The store file opened with h5py.",
             hdf_get_connection_h5);
}

}  // namespace

py::object tessaryn::hdf5::open_session_store(const py::object &self) {
    py::object opener = self.attr("_get_connection_pd");
    // a subclass's (or an instance's) own opener is used as it is
    if (!py::getattr(opener, "__func__", py::none())
             .is(mattr("DataManagerHDF5").attr("_get_connection_pd")))
        return opener(py::arg("mode") = "a");
    return session_store_of(self);
}
