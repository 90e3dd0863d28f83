// DataManagerHDF5: reading the whole store in blocks, clearing the buffer
// node's rows, and the store's parameters, saving and loading.
//
// The parameters are written as plain values.  A callable sequence
// granularity is saved as a reference only, {"module": ..., "qualname":
// ...}, and only for a function defined at the top level of a module that is
// imported; no code is ever stored.  Loading takes the store file by its
// base name from the load directory, whatever path the parameters name.
#include "hdf5_internal.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

using namespace tessaryn;
using namespace tessaryn::hdf5;

namespace {

// ------------------------------------------------------------ whole-store read

// The block size as a Python int of at least 1.
long long checked_chunk_size(const py::object &chunk_size) {
    if (PyBool_Check(chunk_size.ptr()) || !PyIndex_Check(chunk_size.ptr()))
        raise_fmt(PyExc_TypeError, "chunk_size must be an integer, got %s",
                  Py_TYPE(chunk_size.ptr())->tp_name);
    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(chunk_size.ptr()));
    if (!as_int) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) v = std::numeric_limits<long long>::max();
    if (overflow < 0 || v < 1)
        raise_fmt(PyExc_ValueError, "chunk_size must be at least 1, got %R", chunk_size.ptr());
    return v;
}

struct ReadState {
    py::object self;
    long long chunk = 0;
    long long start = 0;
    long long total = -1;  // counted at the first pull
};

py::object hdf_read_data(py::object self, py::object chunk_size, py::object /*condition*/) {
    auto state = std::make_shared<ReadState>();
    state->self = self;
    state->chunk = checked_chunk_size(chunk_size);
    return make_lazy_iterator([state]() -> py::object {
        py::object self = state->self;
        py::object key = self.attr("indices_table_path");
        if (state->total < 0) {
            with_store(self, "_get_connection_pd", "r", [&](py::object store) {
                if (!contains(store, key))
                    raise_fmt(PyExc_KeyError,
                              "No object named %S in the store file %R: it holds no index "
                              "table (no rows were ever stored there, or the file is damaged)",
                              key.ptr(), self.attr("db_file").ptr());
                state->total = store.attr("get_storer")(key).attr("nrows").cast<long long>();
            });
        }
        if (state->start >= state->total) return py::object();
        const long long start = state->start;
        const long long end = start + std::min(state->chunk, state->total - start);
        py::object indices;
        with_store(self, "_get_connection_pd", "r", [&](py::object store) {
            py::list columns;
            columns.append(self.attr("index_col"));
            py::object part = store.attr("select")(
                key, py::arg("start") = start, py::arg("stop") = end, py::arg("columns") = columns);
            indices = part[self.attr("index_col")].attr("to_numpy")();
        });
        state->start = end;
        return self.attr("_get_by_index")(indices);
    });
}

// ------------------------------------------------------------ buffer

void hdf_clear_buffer(py::object self) {
    py::object os = mattr("os");
    py::object pt = mattr("pt");
    py::object root_path = self.attr("table_root_path");
    const std::string root = text_of(root_path);
    py::object name = type_of(self).attr("TABLE_BUFFER");
    const std::string buffer = text_of(name);
    py::object db_file = self.attr("db_file");
    // Checked before anything is removed, and without creating a file.
    if (db_file.is_none() || !truthy(os.attr("path").attr("isfile")(db_file)))
        raise_fmt(pt.attr("NoSuchNodeError").ptr(),
                  "group ``%U`` does not exist: the store file %R holds no rows", root_path.ptr(),
                  db_file.ptr());

    // A build's commit that dropped the buffer left nothing to remove.
    bool gone = false;
    with_hdf5_lock([&]() { gone = buffer_known_gone(file_key(db_file)); });
    if (gone) {
        // its space may be given back now, as after a removal here
        give_back_space(self, true);
        return;
    }

    bool index_removed = false, has_arrays = false;
    with_store(self, "_get_connection", "a", [&](py::object h) {
        if (!contains(h, root_path))
            raise_fmt(pt.attr("NoSuchNodeError").ptr(),
                      "group ``%U`` does not exist in the store file %R", root_path.ptr(),
                      db_file.ptr());
        auto remove = [&](const std::string &path) {
            py::str where(path);
            if (!contains(h, where)) return false;
            h.attr("remove_node")(where, py::arg("recursive") = true);
            return true;
        };
        // The index rows go first, so no index row points at removed arrays.
        index_removed = remove(text_of(self.attr("indices_buffer_table_path")));
        for (const char *field : {"X", "y", "idx"}) remove(root + "/" + field + "/" + buffer);
        remove("/props/" + buffer);
        remove(text_of(self.attr("orig_table_root_path")) + "/" + buffer);
        has_arrays = contains(h, py::str(root + "/Array"));
    });
    if (index_removed) {
        self.attr("index_cache") = py::none();
        take_held_values(self);  // built again from the rows left
    }
    // The array-valued features are h5py's own datasets (PyTables does not
    // know their type): removed through h5py, from every feature's group.
    if (has_arrays) {
        with_store(self, "_get_connection_h5", "a", [&](py::object f) {
            py::object arrays = f[py::str(root + "/Array")];
            for (py::handle feature : py::list(arrays.attr("values")())) {
                if (!py::isinstance(feature, mattr("h5py").attr("Group"))) continue;
                if (contains(feature, name)) feature.attr("__delitem__")(name);
            }
        });
    }
    give_back_space(self, true);
}

void hdf_close(py::object) {}

// ------------------------------------------------------------ parameters

// The reference {"module", "qualname"} of a function defined at the top
// level of an imported module, which resolves by that name to the very same
// function; ValueError for any other callable.
py::dict function_reference(const py::object &func) {
    py::object types = py::module_::import("types");
    py::object sys = py::module_::import("sys");
    auto refuse = [&]() {
        raise_fmt(PyExc_ValueError,
                  "The sequence granularity %R cannot be saved: only a function defined at the "
                  "top level of an importable module is saved, by its module and name; use such "
                  "a function, or a text granularity",
                  func.ptr());
    };
    if (!py::isinstance(func, types.attr("FunctionType"))) refuse();
    py::object module = py::getattr(func, "__module__", py::none());
    py::object qualname = py::getattr(func, "__qualname__", py::none());
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(qualname.ptr())) refuse();
    const std::string q = text_of(qualname);
    if (q.find('.') != std::string::npos || q.find('<') != std::string::npos) refuse();
    py::object mod = sys.attr("modules").attr("get")(module);
    if (mod.is_none()) refuse();
    py::object found = py::getattr(mod, qualname, py::none());
    if (!found.is(func)) refuse();
    py::dict ref;
    ref["module"] = module;
    ref["qualname"] = qualname;
    return ref;
}

// Whether `value` is a reference of the form above (two texts, nothing else).
bool is_reference(const py::object &value) {
    if (!PyDict_CheckExact(value.ptr()) || length_of(value) != 2) return false;
    py::dict d = py::reinterpret_borrow<py::dict>(value);
    return d.contains("module") && d.contains("qualname") &&
           PyUnicode_Check(py::object(d["module"]).ptr()) &&
           PyUnicode_Check(py::object(d["qualname"]).ptr());
}

void hdf_get_params(py::object self, py::object results) {
    py::object bk = self.attr("_db_file_bk");
    if (truthy(bk)) results["db_file"] = bk;

    py::object seq = self.attr("data_params").attr("seq_column");
    if (!truthy(seq)) return;
    py::object granularity = seq.attr("get")("granularity");
    if (!PyCallable_Check(granularity.ptr())) return;
    py::object kept =
        py::getattr(self.attr("data_params_internal"), "seq_granularity_serialized_", py::none());
    py::object ref =
        truthy(kept) && is_reference(kept) ? py::dict(kept) : function_reference(granularity);
    results["data_params"]["seq_column"]["granularity"] = ref;
    results["data_params_internal"]["seq_granularity_"] = py::dict(ref);
    results["data_params_internal"]["seq_granularity_serialized_"] = py::dict(ref);
}

// ------------------------------------------------------------ save and load

// The files this manager saved its store to (or loaded it from), as
// normalised absolute paths: the only files a save may replace.
py::list own_saves(const py::object &self) {
    py::object kept = py::getattr(self, "_own_saves", py::none());
    if (PyList_CheckExact(kept.ptr())) return py::reinterpret_borrow<py::list>(kept);
    py::list fresh;
    self.attr("_own_saves") = fresh;
    return fresh;
}

py::object normalised(const py::object &p) {
    py::object path = mattr("os").attr("path");
    return path.attr("normpath")(path.attr("abspath")(p));
}

// Copy the store into `save_dir` under its base name.  A file of that name
// that is not this manager's own earlier save is never replaced
// (FileExistsError).  The copy is written under a temporary name in the
// same folder, while no thread uses the HDF5 stack, and then renamed into
// place, so a failed save leaves no half-written file.
void hdf_save(py::object self, py::object save_dir) {
    py::object os = mattr("os");
    py::object path = os.attr("path");
    py::object db_file = os.attr("fspath")(self.attr("db_file"));
    py::object dest =
        path.attr("join")(os.attr("fspath")(save_dir), path.attr("basename")(db_file));
    py::object a = normalised(dest);
    py::object b = normalised(db_file);
    if (!rich_compare(a, b, Py_EQ)) {
        py::list owned = own_saves(self);
        const bool own = contains(owned, a);
        auto refuse = [&]() {
            py::object err = py::reinterpret_borrow<py::object>(PyExc_FileExistsError)(
                py::int_(17),
                py::str("The save would replace a file that is not an earlier save of this store"),
                dest);
            PyErr_SetObject(PyExc_FileExistsError, err.ptr());
            throw py::error_already_set();
        };
        if (!own && truthy(path.attr("lexists")(dest))) refuse();
        py::object tmp =
            path.attr("join")(path.attr("dirname")(a),
                              py::str("." + text_of(path.attr("basename")(a)) + "." +
                                      text_of(mattr("uuid").attr("uuid4")().attr("hex")) + ".tmp"));
        try {
            with_hdf5_lock([&]() {
                end_write_session(file_key(db_file));
                give_back_space(self, true);
                mattr("shutil").attr("copyfile")(db_file, tmp);
            });
            if (own) {
                os.attr("replace")(tmp, dest);
            } else {
                // Linking never replaces a file that appeared meanwhile.
                bool linked = false;
                try {
                    os.attr("link")(tmp, dest);
                    linked = true;
                } catch (py::error_already_set &e) {
                    if (e.matches(PyExc_FileExistsError)) refuse();
                    if (!e.matches(PyExc_OSError)) throw;
                }
                if (linked) {
                    os.attr("unlink")(tmp);
                } else {
                    if (truthy(path.attr("lexists")(dest))) refuse();
                    os.attr("replace")(tmp, dest);
                }
            }
        } catch (...) {
            try {
                if (truthy(path.attr("lexists")(tmp))) os.attr("unlink")(tmp);
            } catch (py::error_already_set &) {
            }
            throw;
        }
        if (!own) owned.append(a);
    }
    self.attr("_db_file_bk") = path.attr("basename")(dest);
}

const char *const kNoSpace =
    "Loading of a saved coreset requires existance of sufficient free disk space for copying "
    "the saved content in the `working_directory` folder.";

// The last component of a saved file name, "/" and "\" both separating;
// ValueError when nothing usable is left.
py::object saved_file_name(const py::object &db_file) {
    if (db_file.is_none()) raise(PyExc_ValueError, "The saved parameters name no store file");
    const std::string text = text_of(mattr("os").attr("fspath")(db_file));
    const std::size_t cut = text.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
    if (name.empty() || name == "." || name == "..")
        raise_fmt(PyExc_ValueError, "The saved store file name %R names no file", db_file.ptr());
    return py::str(name);
}

py::object hdf_load(py::object cls, py::object schema, py::object working_directory,
                    py::object load_dir) {
    if (working_directory.is_none())
        raise(PyExc_TypeError, "Loading a saved store needs a working_directory to copy it into");
    if (load_dir.is_none())
        raise(PyExc_TypeError, "Loading a saved store needs the load_dir it was saved in");
    py::object os = mattr("os");
    py::object path = os.attr("path");
    // Only the base name is used, inside the load directory: a saved name
    // cannot point the copy at any other file.
    py::object name = saved_file_name(schema.attr("db_file"));
    py::object src = path.attr("join")(os.attr("fspath")(load_dir), name);
    py::object dest = path.attr("join")(os.attr("fspath")(working_directory), name);
    // The saved store must be a regular file of its own: a symbolic link
    // (or a device, a pipe) could make the copy read any file the process
    // can read, so it is refused before anything is copied.
    if (!truthy(path.attr("lexists")(src))) {
        py::object err = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
            py::int_(2), py::str("The saved store file does not exist"), src);
        PyErr_SetObject(PyExc_FileNotFoundError, err.ptr());
        throw py::error_already_set();
    }
    if (truthy(path.attr("islink")(src)))
        raise_fmt(PyExc_ValueError,
                  "The saved store file %R is a symbolic link; only a regular file is loaded",
                  src.ptr());
    if (!truthy(py::module_::import("stat").attr("S_ISREG")(os.attr("lstat")(src).attr("st_mode"))))
        raise_fmt(PyExc_ValueError, "The saved store file %R is not a regular file", src.ptr());
    py::object a = path.attr("normpath")(path.attr("abspath")(dest));
    py::object b = path.attr("normpath")(path.attr("abspath")(src));
    if (!rich_compare(a, b, Py_EQ)) {
        try {
            os.attr("makedirs")(os.attr("fspath")(working_directory), py::arg("exist_ok") = true);
            // a build writing either file in this process writes its
            // waiting rows and closes it first
            with_hdf5_lock([&]() {
                end_write_session(file_key(src));
                end_write_session(file_key(dest));
                mattr("shutil").attr("copy")(src, dest);
            });
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            py::raise_from(e, PyExc_ValueError, kNoSpace);
            throw py::error_already_set();
        }
    }
    schema.attr("db_file") = py::str(dest);
    py::object dm = cls(schema, py::arg("working_directory") = working_directory);
    // The file it was loaded from is its own earlier save.
    if (!rich_compare(a, b, Py_EQ)) own_saves(dm).append(b);
    return dm;
}

TESSARYN_MEMBERS(DataManagerHDF5) {
    c.method("_read_data(self, chunk_size, condition=None)",
             "Every row of the index table, lazily, in blocks of at most `chunk_size`\n"
             "index rows (removed rows left out); the buffer node's rows are not read.\n"
             "`condition` is not used.",
             hdf_read_data);
    c.method("_clear_buffer(self)",
             "Remove the buffer node's stored rows: its index table, arrays,\n"
             "array-valued features, properties and original rows.",
             hdf_clear_buffer);
    c.method("_close(self)", "Nothing to release: no handle is kept between operations.",
             hdf_close);
    c.method("_get_params(self, results)",
             "Complete the parameters `results` in place: the saved copy's file name,\n"
             "and a callable sequence granularity as a reference to its function.",
             hdf_get_params);
    c.method("_save(self, save_dir)", "Copy the store file into `save_dir`.", hdf_save);
    c.class_method("_load(cls, schema, working_directory, load_dir)",
                   "Copy the saved store file (by its base name) from `load_dir` into\n"
                   "`working_directory` and return a manager of this class on the copy.",
                   hdf_load);
}

}  // namespace
