// CoresetServiceBase: saving a service to a save directory and loading it
// back as a new service with a cache directory of its own.
//
//   _save               the data manager's store copy, "service_params.json"
//                       and, with a fitted model, "model.pickle"
//   _resolve_load_dir   the save directory a load reads
//   _load_params        the saved parameters, a new cache directory and the
//                       data manager on a copy of the saved store
//   _load               the service constructed again, its model and the
//                       _post_load hook
//
// A save is written into a temporary sibling directory (".<name>.tmp-<hex>",
// a name no load considers) and moved into place only when it is complete;
// with `override` the earlier directory is replaced only then.  A failed
// save removes the temporary directory, so no half-written save is ever
// found by a load and no earlier save is lost.  A failed load removes the
// cache directory it made (with the store copy in it).  Two saves of one
// name within one second each get their own directory: the second and later
// ones add "_2", "_3", ... to the time stamp, and a load orders them by that
// number after the time stamp.
//
// Replacing an earlier save survives a process killed at any point: where
// the system can (Linux renameat2 with RENAME_EXCHANGE) the new directory
// and the earlier one swap names in one step, and the earlier one is then
// removed under the temporary name.  Elsewhere the earlier directory is
// first renamed to ".<name>.old-<hex>" (the hex of the save's temporary
// directory) and the new one moved into place; a process killed between
// the two renames leaves the earlier save complete under that name beside
// the unfinished ".<name>.tmp-<hex>", and a load that finds no save of the
// name loads it.  Once the new save is in place its temporary directory is
// gone, and the ".old-" one is never loaded again.
//
// A save holds an advisory lock (flock) on its temporary directory, and on
// the earlier save it moves aside, until it ends.  A save that completes
// removes the leftovers of its name that no live save holds: directories of
// saves killed while writing or between their renames.
//
// "model.pickle" is a pickle: loading it runs code.  Load a save directory
// only from a trusted source.  Nothing is read that resolves outside the load
// directory (a link pointing elsewhere is refused, the store copy included),
// the save name must be a single path component, and a callable granularity
// comes back only as a function that the caller registered before the load
// (deserialize_function), never as one the saved file merely names.
#include "_vostrel_internal.hpp"

#include <cerrno>
#include <string>

#if defined(__linux__)
#include <sys/syscall.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#define TESSARYN_DIR_LOCKS 1
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace py = pybind11;
using namespace tessaryn;
using namespace tessaryn::vostrel;

namespace {

const char *const PARAMS_FILE = "service_params.json";
const char *const MODEL_FILE = "model.pickle";
// The entry of the parameters file naming the class that saved the service.
const char *const SAVED_BY = "service_cls";

bool assertions_on() { return !truthy(py::module_::import("sys").attr("flags").attr("optimize")); }

[[noreturn]] void assertion(const py::object &text) { raise_obj(PyExc_AssertionError, text); }

// The save name: `name` when set, else the class's.  A given name is one path
// component: no separator, not "." or "..", no NUL (it becomes a directory
// name, and with `override` a deletion).
py::object save_name(const py::object &cls, const py::object &name) {
    if (!truthy(name)) return cls.attr("_get_save_name")();
    std::string text = py::str(name);
    py::object os = mattr("os");
    bool bad = text == "." || text == ".." || text.find('/') != std::string::npos ||
               text.find('\0') != std::string::npos;
    py::object sep = os.attr("sep"), altsep = os.attr("altsep");
    if (name.contains(sep)) bad = true;
    if (!altsep.is_none() && name.contains(altsep)) bad = true;
    if (bad)
        raise_fmt(
            PyExc_ValueError,
            "`name` must be a single directory name (no path separator, not '.' or '..'), got %R",
            name.ptr());
    return name;
}

py::object random_hex() {
    py::object hex = py::str(mattr("uuid").attr("uuid4")().attr("hex"));
    return hex[py::slice(py::none(), py::int_(8), py::none())];
}

// Remove `path` whatever it is (a link is removed itself, never followed);
// errors are ignored.
void remove_path(const py::object &path) {
    try {
        if (truthy(path.attr("is_symlink")()) || truthy(path.attr("is_file")()))
            path.attr("unlink")();
        else if (truthy(path.attr("is_dir")()))
            mattr("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// A path as the bytes the system calls take; an embedded NUL is refused as
// Python refuses it.
std::string fs_bytes(const py::object &path) {
    std::string out = py::bytes(mattr("os").attr("fsencode")(path));
    if (out.find('\0') != std::string::npos)
        raise_fmt(PyExc_ValueError, "embedded null byte in %R", path.ptr());
    return out;
}

// Swap the names of two existing directory entries in one step, so that no
// moment sees either name missing.  True once swapped; False where the
// system or the file system cannot swap (nothing was changed); other
// failures raise OSError.
py::object exchange_dirs(py::object a, py::object b) {
#if defined(__linux__) && defined(SYS_renameat2)
    const std::string pa = fs_bytes(a), pb = fs_bytes(b);
    constexpr unsigned exchange = 1u << 1;  // RENAME_EXCHANGE
    long rc;
    int err;
    {
        py::gil_scoped_release nogil;
        rc = syscall(SYS_renameat2, AT_FDCWD, pa.c_str(), AT_FDCWD, pb.c_str(), exchange);
        err = errno;
    }
    if (rc == 0) return py::bool_(true);
    // Not offered by this kernel, file system or sandbox.
    if (err == ENOSYS || err == EINVAL || err == EPERM || err == EOPNOTSUPP || err == ENOTSUP)
        return py::bool_(false);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, a.ptr(), b.ptr());
    throw py::error_already_set();
#else
    (void)a;
    (void)b;
    return py::bool_(false);
#endif
}

// An exclusive advisory lock on a directory, held while the object lives
// (the system drops it when the process dies).  A save holds one on the
// directory it writes and on the earlier save it moves aside; a directory
// whose lock can be taken belongs to no live save.
class DirLock {
  public:
    enum Result { locked, busy, unsupported };

    DirLock() = default;
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;
    ~DirLock() { release(); }

    // Take the lock on the directory `path` without waiting: `busy` when
    // another holds it or `path` no longer names the directory opened (it
    // was renamed or removed meanwhile); `unsupported` where the system or
    // file system has no such locks.
    Result take(const py::object &path) {
        release();
#if defined(TESSARYN_DIR_LOCKS)
        const std::string p = fs_bytes(path);
        int result = busy;
        {
            py::gil_scoped_release nogil;
            int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                result = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? busy : unsupported;
            } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                result = errno == EWOULDBLOCK ? busy : unsupported;
                ::close(fd);
            } else {
                struct stat held {
                }, now{};
                if (::fstat(fd, &held) == 0 && ::lstat(p.c_str(), &now) == 0 &&
                    held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
                    fd_ = fd;
                    result = locked;
                } else {
                    ::close(fd);
                }
            }
        }
        return static_cast<Result>(result);
#else
        (void)path;
        return unsupported;
#endif
    }

    void release() {
#if defined(TESSARYN_DIR_LOCKS)
        if (fd_ >= 0) ::close(fd_);
#endif
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// The leftovers of the save name `sname` in `root`: directories of saves of
// the name (time-stamped or not) killed while writing or between their two
// renames, and directories a removal did not finish.
py::object leftover_pattern(const py::object &sname) {
    py::object re = mattr("re");
    return re.attr("compile")(
        py::str("\\.") + re.attr("escape")(sname) +
        py::str("(?:_\\d{8}_\\d{6}(?:_\\d+)?)?\\.(old|tmp|trash)-[0-9a-f]{8}"));
}

// Remove the leftovers of `sname` in `root` that no live save holds.  A
// directory is first renamed to a ".trash-" name, so that no load finds it
// half removed.  Nothing here raises: a leftover that cannot be removed now
// is left to a later save.
void retire_leftovers(const py::object &root, const py::object &sname) {
    try {
        py::object pattern = leftover_pattern(sname);
        py::list entries(root.attr("iterdir")());
        for (py::handle h : entries) {
            py::object entry = py::reinterpret_borrow<py::object>(h);
            py::object m = pattern.attr("fullmatch")(entry.attr("name"));
            if (m.is_none() || truthy(entry.attr("is_symlink")()) ||
                !truthy(entry.attr("is_dir")()))
                continue;
            if (rich_compare(m.attr("group")(1), py::str("trash"), Py_EQ)) {
                remove_path(entry);
                continue;
            }
            DirLock lock;
            if (lock.take(entry) != DirLock::locked) continue;
            py::object trash =
                root / (py::str(".") + py::str(sname) + py::str(".trash-") + random_hex());
            try {
                entry.attr("rename")(trash);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                continue;
            }
            remove_path(trash);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::object serialized_coreset_params(const py::object &value, const py::object &is_tree) {
    if (!truthy(value)) return py::none();
    if (!truthy(is_tree)) return value.attr("to_json")();
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value))
        out[item.first] = item.second.attr("to_json")();
    return out;
}

// Write the content of the save into `dir` (the temporary directory).
void write_save(py::object self, const py::object &dir, const py::object &service_params,
                const py::object &is_tree) {
    py::object model_path = dir / py::str(MODEL_FILE);
    py::object params_path = dir / py::str(PARAMS_FILE);
    // class parameters
    py::dict class_params(self.attr("params"));
    class_params = py::dict(class_params.attr("copy")());
    class_params["coreset_params"] =
        serialized_coreset_params(class_params[py::str("coreset_params")], is_tree);
    // content: the service's own dictionary, updated in place
    py::object own = self.attr("service_params");
    py::object content = truthy(own) ? own : py::object(py::dict());
    py::object dm = self.attr("data_manager");
    py::dict update;
    update["data_manager_schema"] = dm.attr("save")(dir);
    update["data_manager_cls"] = type_of(dm).attr("__name__");
    update["class_params"] = class_params;
    // A reserved key among the extra entries is a keyword given twice; the
    // dictionary is left as it was.
    if (truthy(service_params)) merge_star_star(content.attr("update"), update, service_params);
    content.attr("update")(update);
    // The file also names the class that made it, which alone loads it; the
    // service's own dictionary does not carry the entry.
    py::dict written;
    written.attr("update")(content);
    written[SAVED_BY] = type_of(self).attr("__qualname__");
    // the standard JSON writer, on one line
    py::object text =
        mattr("json").attr("dumps")(written, py::arg("cls") = mattr("JSONEncoderExtra"));
    params_path.attr("write_text")(text);
    py::object model = self.attr("model");
    if (!model.is_none()) mattr("joblib").attr("dump")(model, model_path);
    // Files a subclass keeps beside these (a single-coreset service's
    // coreset) are written into the same temporary directory, so that they
    // are in place exactly when the save is.
    py::object more = py::getattr(self, "_save_files", py::none());
    if (!more.is_none()) more(dir);
}

// Move the complete save `tmp` to the time-stamped name `base` in `root`;
// when a save of the same name and second is there already, to `base`
// followed by "_2", "_3", ... (the first name that is free when moved).
py::object place_stamped(const py::object &tmp, const py::object &root, const py::object &base) {
    py::object lexists = mattr("os").attr("path").attr("lexists");
    for (long n = 1;; ++n) {
        py::object name =
            n == 1 ? base : py::object(py::str(base) + py::str("_") + py::str(py::int_(n)));
        py::object dest = root / name;
        if (truthy(lexists(dest))) continue;
        try {
            tmp.attr("rename")(dest);
            return dest;
        } catch (py::error_already_set &e) {
            // Taken meanwhile by another save: the next number.
            if (!e.matches(PyExc_OSError)) throw;
            py::object code = py::getattr(e.value(), "errno", py::none());
            if (!(rich_compare(code, py::int_(EEXIST), Py_EQ) ||
                  rich_compare(code, py::int_(ENOTEMPTY), Py_EQ)))
                throw;
        }
    }
}

py::object save(py::object self, py::object dir_path, py::object name, py::object override,
                py::object service_params, py::object is_tree) {
    py::object cls = type_of(self);
    // The save's folder name: the one given, else one made from the class.
    py::object sname = save_name(cls, name);
    // Where to save: the folder given, else the working directory, else the
    // configured one; none of them is an assertion error.
    py::object parent = dir_path;
    if (!truthy(parent)) parent = self.attr("working_directory");
    if (!truthy(parent)) parent = config_value("dir_path");
    const bool check = assertions_on();
    if (!truthy(parent) && check)
        assertion(py::str(
            "Cannot resolve `dir_path`. Neither `dir_path` nor `working_directory` are defined"));
    // The parent folder is made when missing; a file in its place is an
    // assertion error.
    py::object path_cls = mattr("Path");
    py::object root = path_cls(parent);
    if (check && truthy(root.attr("exists")()) && !truthy(root.attr("is_dir")()))
        assertion(py::str("`dir_path` is not a directory (") + py::str(root) + py::str(")"));
    root.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    // The final name; everything is written into a temporary sibling first,
    // so that a failed save never leaves a half-written folder under it.
    py::object final_name = sname;
    if (!truthy(override)) {
        py::object stamp = mattr("datetime")
                               .attr("now")(mattr("timezone").attr("utc"))
                               .attr("strftime")("%Y%m%d_%H%M%S");
        final_name = py::str(sname) + py::str("_") + py::str(stamp);
    }
    // The temporary directory, locked while this save lives.  A name whose
    // lock another process took first (one removing leftovers) is left to it.
    DirLock tmp_lock;
    py::object hex, tmp;
    for (int attempt = 0;; ++attempt) {
        hex = random_hex();
        tmp = root / (py::str(".") + py::str(final_name) + py::str(".tmp-") + hex);
        tmp.attr("mkdir")();
        if (tmp_lock.take(tmp) != DirLock::busy) break;
        if (attempt == 15)
            raise_fmt(PyExc_RuntimeError,
                      "The save's temporary directory in %R was taken away 16 times: another "
                      "process keeps removing it",
                      py::str(root).ptr());
    }
    py::object trash, final_dir;
    DirLock old_lock;
    try {
        write_save(self, tmp, service_params, is_tree);
        // Complete: move it into place, replacing an earlier one only now.
        if (!truthy(override)) {
            final_dir = place_stamped(tmp, root, final_name);
        } else {
            final_dir = root / final_name;
            const bool replace =
                truthy(final_dir.attr("is_symlink")()) || truthy(final_dir.attr("exists")());
            if (replace && truthy(mattr("_exchange_dirs")(tmp, final_dir))) {
                trash = tmp;  // the earlier save, now under the temporary name
            } else {
                if (replace) {
                    // Held until the end, so that no other save takes the
                    // earlier one for a leftover while it is moved aside.
                    if (!truthy(final_dir.attr("is_symlink")())) old_lock.take(final_dir);
                    trash = root / (py::str(".") + py::str(final_name) + py::str(".old-") + hex);
                    final_dir.attr("rename")(trash);
                }
                try {
                    tmp.attr("rename")(final_dir);
                } catch (py::error_already_set &) {
                    if (trash) trash.attr("rename")(final_dir);  // put the earlier save back
                    trash = py::object();
                    throw;
                }
            }
        }
    } catch (py::error_already_set &) {
        remove_path(tmp);
        throw;
    }
    if (trash) remove_path(trash);
    retire_leftovers(root, sname);
    return final_dir;
}

// ------------------------------------------------------------ loading

py::object resolve_load_dir(py::object cls, py::object dir_path, py::object name) {
    py::object path = mattr("Path")(dir_path);
    py::object sname = save_name(cls, name);
    // A save's parameters file stands for its directory; another file is
    // no place to look for saves.
    if (truthy(path.attr("is_file")())) {
        if (rich_compare(path.attr("name"), py::str(PARAMS_FILE), Py_EQ))
            return path.attr("parent");
        raise_fmt(PyExc_NotADirectoryError,
                  "%R is a file, not a save: give the directory that save() returned (or its "
                  "\"%s\"), or the folder the service was saved into",
                  py::str(path).ptr(), PARAMS_FILE);
    }
    // The save name itself, or the save name and exactly the time stamp a
    // save makes, with the number a later save of the same second adds; the
    // name is escaped in both patterns.
    py::object re = mattr("re");
    py::object stamped =
        re.attr("compile")(re.attr("escape")(sname) + py::str("_(\\d{8}_\\d{6})(?:_(\\d+))?"));
    py::object pattern = py::module_::import("glob").attr("escape")(sname) + py::str("*");
    // Ordered by (time stamp, number); the name alone comes last.
    py::list found;
    for (py::handle entry : path.attr("glob")(pattern)) {
        py::object e = py::reinterpret_borrow<py::object>(entry);
        py::object entry_name = e.attr("name");
        py::object key;
        if (rich_compare(entry_name, sname, Py_EQ)) {
            key = py::make_tuple(py::str(""), py::int_(0));
        } else {
            py::object m = stamped.attr("fullmatch")(entry_name);
            if (m.is_none()) continue;
            py::object n = m.attr("group")(2);
            key = py::make_tuple(m.attr("group")(1), n.is_none() ? py::int_(1) : py::int_(n));
        }
        if (truthy(e.attr("is_dir")())) found.append(py::make_tuple(key, py::str(entry_name), e));
    }
    if (py::len(found) > 0) {
        py::object ordered =
            py::module_::import("builtins").attr("sorted")(found, py::arg("reverse") = true);
        return ordered[py::int_(0)][py::int_(2)];
    }
    py::object plain = path / sname;
    if (truthy(plain.attr("is_dir")())) return plain;
    // No save of the name: a save replaced by one whose process was killed
    // between its two renames is still complete under ".<name>.old-<hex>",
    // beside the unfinished new save ".<name>.tmp-<hex>" of the same hex.
    // Without that one the new save got into place, and the earlier one is
    // not brought back.
    py::object old_name = re.attr("compile")(py::str("\\.") + re.attr("escape")(sname) +
                                             py::str("\\.old-([0-9a-f]{8})"));
    py::object best = py::none();
    double best_time = 0.0;
    for (py::handle entry : path.attr("glob")(py::str(".") + py::str(pattern))) {
        py::object e = py::reinterpret_borrow<py::object>(entry);
        py::object m = old_name.attr("fullmatch")(e.attr("name"));
        if (m.is_none() || !truthy(e.attr("is_dir")()) ||
            !truthy((e / py::str(PARAMS_FILE)).attr("is_file")()))
            continue;
        py::object unfinished =
            path / (py::str(".") + py::str(sname) + py::str(".tmp-") + m.attr("group")(1));
        if (!truthy(unfinished.attr("is_dir")())) continue;
        double when = e.attr("stat")().attr("st_mtime").cast<double>();
        if (best.is_none() || when > best_time) {
            best = e;
            best_time = when;
        }
    }
    return best.is_none() ? plain : best;
}

// `load_dir / file_name`, refused when it resolves outside the load directory
// (a link pointing elsewhere).
py::object inside(const py::object &load_dir, const py::object &file_name) {
    py::object path = load_dir / file_name;
    py::object os_path = mattr("os").attr("path");
    py::object real_dir = os_path.attr("realpath")(load_dir);
    py::object real = os_path.attr("realpath")(path);
    if (!rich_compare(os_path.attr("dirname")(real), real_dir, Py_EQ))
        raise_fmt(PyExc_ValueError,
                  "%U of the save directory %R resolves outside it and is not read",
                  py::str(file_name).ptr(), py::str(load_dir).ptr());
    return path;
}

py::object inside(const py::object &load_dir, const char *file_name) {
    return inside(load_dir, py::str(file_name));
}

// The store copy a data manager is about to read from the load directory (by
// the base name of the saved "db_file"): refused when it resolves outside
// the load directory, whichever store reads it.
void check_saved_store(const py::object &schema, const py::object &load_dir) {
    if (!PyDict_Check(schema.ptr())) return;
    PyObject *db_file = PyDict_GetItemString(schema.ptr(), "db_file");  // borrowed
    if (!db_file || !PyUnicode_Check(db_file)) return;
    py::object name =
        mattr("os").attr("path").attr("basename")(py::reinterpret_borrow<py::object>(db_file));
    if (!truthy(name) || rich_compare(name, py::str("."), Py_EQ) ||
        rich_compare(name, py::str(".."), Py_EQ))
        return;
    inside(load_dir, name);
}

py::object call_with_entries(const py::object &f, const py::handle &mapping) {
    py::dict kw;
    merge_star_star(f, kw, mapping);
    return f(**kw);
}

py::object load_params_body(const py::object &cls, const py::dict &sp, const py::object &load_dir,
                            const py::object &data_manager, const py::object &cache_dir) {
    py::object schema = sp[py::str("data_manager_schema")];
    py::object class_params = sp[py::str("class_params")];
    py::object dm_name = sp[py::str("data_manager_cls")];
    py::object dm = data_manager;
    if (!truthy(dm)) {
        // The saved data manager class by its registered name, else the
        // service's own.
        py::object dm_cls = py::none();
        if (truthy(dm_name)) dm_cls = mattr("resolve_manager_cls")(dm_name);
        if (!truthy(dm_cls)) dm_cls = cls.attr("data_manager_cls");
        // A callable granularity is saved as a function reference and comes
        // back from it only (no pickled code is loaded).
        py::object seq_column = schema[py::str("data_params")][py::str("seq_column")];
        if (!seq_column.is_none()) {
            py::object granularity = seq_column.attr("get")("granularity");
            if (PyDict_Check(granularity.ptr())) {
                py::object fn = mattr("deserialize_function")(granularity);
                seq_column[py::str("granularity")] = fn;
                schema[py::str("data_params_internal")][py::str("seq_granularity_")] = fn;
            }
        }
        // The saved store is checked before the manager loads its schema and
        // rows from the save.
        check_saved_store(schema, load_dir);
        py::object schema_obj = call_with_entries(dm_cls.attr("schema_cls"), schema);
        dm = dm_cls.attr("load")(schema_obj, py::arg("working_directory") = cache_dir,
                                 py::arg("load_dir") = load_dir);
    }
    // The constructor arguments: the loaded manager, the new cache folder and
    // the data tuning parameters as their record.
    class_params[py::str("data_manager")] = dm;
    class_params[py::str("cache_dir")] = cache_dir;
    py::object dtp = class_params[py::str("data_tuning_params")];
    if (dtp.is_none()) {
        // A service without data tuning parameters (a single-coreset
        // service) is constructed without the keyword.
        PyDict_DelItemString(class_params.ptr(), "data_tuning_params");
    } else {
        class_params[py::str("data_tuning_params")] =
            call_with_entries(cls.attr("_data_tuning_params_cls"), dtp);
    }
    // Each tree's sampling parameters as their record.
    py::object sample_cls = cls.attr("_data_tuning_params_cls").attr("_sample_params_cls");
    py::list trees;
    for (py::handle entry : sp[py::str("tree_params")])
        trees.append(call_with_entries(sample_cls, entry[py::str("sample_params")]));
    sp[py::str("tree_params")] = trees;
    return dm;
}

py::object load_params(py::object cls, py::object dir_path, py::object name,
                       py::object data_manager, py::object working_directory) {
    // The save folder: the one given, or the named one under it.
    py::object load_dir = cls.attr("_resolve_load_dir")(dir_path, name);
    // The saved parameters, which must be one JSON object.  The schema and
    // manager entries are read here so that a save without them fails
    // before anything is made.
    py::object text = inside(load_dir, PARAMS_FILE).attr("read_text")();
    py::object sp_obj = mattr("json").attr("loads")(text);
    if (!PyDict_Check(sp_obj.ptr()))
        raise_fmt(PyExc_ValueError, "%s does not hold a JSON object", PARAMS_FILE);
    py::dict sp = py::reinterpret_borrow<py::dict>(sp_obj);
    py::object schema = sp[py::str("data_manager_schema")];
    py::object class_params = sp[py::str("class_params")];
    py::object dm_name = sp[py::str("data_manager_cls")];
    (void)schema;
    (void)dm_name;
    // A save names the class that made it (saves made before do not): only
    // that class loads it.
    PyObject *made_by = PyDict_GetItemString(sp.ptr(), SAVED_BY);  // borrowed
    if (made_by) {
        py::object maker = py::reinterpret_borrow<py::object>(made_by);
        py::object own = cls.attr("__qualname__");
        if (!rich_compare(maker, own, Py_EQ))
            raise_fmt(PyExc_ValueError,
                      "The save in %R was made by %S, not by %S: load it with %S.load",
                      py::str(load_dir).ptr(), maker.ptr(), own.ptr(), maker.ptr());
        if (PyDict_DelItemString(sp.ptr(), SAVED_BY) < 0) throw py::error_already_set();
    }
    // The saved working directory counts only while it still exists.
    py::object saved_wd = py::none();
    py::object path_cls = mattr("Path");
    if (truthy(path_cls(class_params.attr("get")("working_directory")).attr("exists")()))
        saved_wd = class_params[py::str("working_directory")];
    // The working directory: the one given, the saved one, else the default.
    py::object wd = working_directory;
    if (!truthy(wd)) wd = saved_wd;
    if (!truthy(wd)) wd = mattr("get_working_directory")();
    // A fresh cache folder in it for the loaded service.
    py::object cache_dir = py::none();
    if (truthy(wd)) cache_dir = cls.attr("_make_cache_dir")(wd);
    try {
        load_params_body(cls, sp, load_dir, data_manager, cache_dir);
    } catch (py::error_already_set &) {
        if (!cache_dir.is_none()) remove_path(path_cls(cache_dir));
        throw;
    }
    return py::make_tuple(sp, load_dir);
}

py::object load(py::object cls, py::object dir_path, py::object name, py::object data_manager,
                py::object working_directory) {
    py::object pair =
        cls.attr("_load_params")(dir_path, name, py::arg("data_manager") = data_manager,
                                 py::arg("working_directory") = working_directory);
    py::list items = unpack(pair, 2);
    py::object sp = items[0], load_dir = items[1];
    py::object class_params = sp.attr("pop")("class_params");
    py::object cache_dir = class_params.attr("get")("cache_dir");
    try {
        py::object obj = call_with_entries(cls, class_params);
        py::object model_path = inside(load_dir, MODEL_FILE);
        py::object model = py::none();
        if (truthy(model_path.attr("exists")())) model = mattr("joblib").attr("load")(model_path);
        obj.attr("model") = model;
        obj.attr("service_params") = sp;
        obj.attr("_post_load")(load_dir);
        return obj;
    } catch (py::error_already_set &) {
        if (truthy(cache_dir)) remove_path(mattr("Path")(cache_dir));
        throw;
    }
}

void post_load(py::object, py::object) {}

TESSARYN_FUNCTIONS {
    m.def("_exchange_dirs(a, b)",
          "Swap the names of the two existing paths a and b in one step: True once\n"
          "swapped, False where the system cannot (nothing changed).",
          exchange_dirs);
}

}  // namespace

TESSARYN_MEMBERS(CoresetServiceBase) {
    c.class_method(
        "_load(cls, dir_path, name: str | None = None, *, data_manager=None, "
        "working_directory=None)",
        "Restore a service object from a local directory.\n\n"
        "The save directory's \"model.pickle\" is a pickle and loading it runs code:\n"
        "load only save directories from a trusted source.",
        load);
    c.method("_post_load(self, load_dir)",
             "Hook called last by _load with the load directory; does nothing here.", post_load);
    c.method(
        "_save(self, dir_path=None, name: str | None = None, override=False, service_params=None, "
        "is_tree=False)",
        "Save service configuration and relevant data to a local directory.\n\n"
        "name: the save name, a single directory name (default: the class's).\n"
        "override:\n"
        "    False: add a timestamp suffix so each save won\xe2\x80\x99t override previous ones.\n"
        "    True: existing sub-directory with that name is overridden.\n"
        "The save is written into a temporary directory and moved into place when\n"
        "complete; a later save of the same name and second adds \"_2\", \"_3\", ...\n"
        "to the time stamp.  \"service_params.json\" names the saving class, which\n"
        "alone loads the save.  Returns the save directory.",
        save);
    c.class_method(
        "_load_params(cls, dir_path, name: str | None = None, *, data_manager=None, "
        "working_directory=None)",
        "Restore a service object parameters from a local directory.\n\n"
        "name: The name prefix of the sub-directory to load.",
        load_params);
    c.class_method("_resolve_load_dir(cls, dir_path, name: str | None = None)",
                   "The save directory to load in dir_path: the newest time-stamped save of the\n"
                   "name, else the directory named by the name alone.  A save's\n"
                   "\"service_params.json\" given as dir_path stands for its directory.",
                   resolve_load_dir);
}
