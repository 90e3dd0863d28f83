// DataManagerSqlite's save and load: the database copied into a save
// folder, and a manager built on a copy loaded from one.
//
// A save waits for the queued writes first.  The copy is made with SQLite's
// backup (always for an in-memory store), or as a file copy after a
// checkpoint that moves every committed page of the write-ahead log into
// the file.  It is written under a temporary name in the save folder and
// then moved into place, so a failed save leaves no half-written file; a
// file of that name that is not this manager's own earlier save (another
// store's) is never replaced.
//
// A load takes only the saved file's base name inside the load folder and
// refuses a file that resolves outside it.  It copies the saved file's own
// bytes, never a log file beside it: a "-wal" or "-journal" file there was
// not written by the save (the save leaves a complete file), and SQLite
// would apply it to the copy.  The copy is checked before it is used (its
// size against the pages its header names, then SQLite's quick_check), under
// a temporary name, so a failed load leaves no file in the working folder.
#include "sql_internal.hpp"

#include <cstdint>
#include <fstream>

using namespace tessaryn;
using namespace tessaryn::sql;

namespace {

py::object os_path() { return mattr("os").attr("path"); }

py::object normalised(const py::object &p) {
    py::object path = os_path();
    return path.attr("normpath")(path.attr("abspath")(mattr("os").attr("fspath")(p)));
}

bool same_file(const py::object &a, const py::object &b) {
    return rich_compare(a.attr("resolve")(), b.attr("resolve")(), Py_EQ);
}

py::str sibling(const py::object &file, const char *suffix) {
    return py::str(py::str(mattr("os").attr("fspath")(file)).cast<std::string>() + suffix);
}

// A hidden name in the folder of `file`, unique to this call.
py::object temporary_beside(const py::object &file) {
    py::object path = os_path();
    py::object text = mattr("os").attr("fspath")(file);
    const std::string base = py::str(path.attr("basename")(text)).cast<std::string>();
    const std::string hex = py::str(mattr("uuid").attr("uuid4")().attr("hex")).cast<std::string>();
    return path.attr("join")(path.attr("dirname")(text), py::str("." + base + "." + hex + ".tmp"));
}

// Remove `file` and the log files SQLite may have made beside it; errors
// are swallowed (a clean-up after another error).
void remove_quietly(const py::object &file) {
    py::object path = os_path();
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        try {
            py::object name = sibling(file, suffix);
            if (truthy(path.attr("lexists")(name))) mattr("os").attr("unlink")(name);
        } catch (py::error_already_set &) {
        }
    }
}

// The files this manager saved its store to (or loaded it from), as
// normalised absolute paths: the only files a save may replace.
py::list own_saves(const py::object &self) {
    py::object kept = py::getattr(self, "_own_saves", py::none());
    if (PyList_CheckExact(kept.ptr())) return py::reinterpret_borrow<py::list>(kept);
    py::list fresh;
    self.attr("_own_saves") = fresh;
    return fresh;
}

[[noreturn]] void refuse_replace(const py::object &dest) {
    py::object err = py::reinterpret_borrow<py::object>(PyExc_FileExistsError)(
        py::int_(17),
        py::str("The save would replace a file that is not an earlier save of this store"),
        mattr("os").attr("fspath")(dest));
    PyErr_SetObject(PyExc_FileExistsError, err.ptr());
    throw py::error_already_set();
}

// backup of `source` into a new connection to `dest` (default options).
void backup_into(const py::object &source, const py::object &dest) {
    py::object target = mattr("sqlite3").attr("connect")(dest);
    with_block(mattr("closing")(target), [&] { method_parked(source, "backup", {target.ptr()}); });
}

// Move the finished copy `tmp` to `dest`: replacing it only when it is
// this manager's own earlier save (`own`), else never replacing a file that
// appeared meanwhile.
void move_into_place(const py::object &tmp, const py::object &dest, bool own) {
    py::object os = mattr("os");
    if (own) {
        os.attr("replace")(tmp, dest);
        return;
    }
    bool linked = false;
    try {
        os.attr("link")(tmp, dest);
        linked = true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_FileExistsError)) refuse_replace(dest);
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (linked) {
        os.attr("unlink")(tmp);
    } else {
        // No hard links here (some file systems): the check just before.
        if (truthy(os_path().attr("lexists")(dest))) refuse_replace(dest);
        os.attr("replace")(tmp, dest);
    }
}

void lite_save(py::object self, py::object save_dir) {
    self.attr("commit")();
    py::object Path = mattr("pathlib").attr("Path");
    py::object db_file = Path(self.attr("db_file"));
    py::object dest = Path(save_dir).attr("__truediv__")(db_file.attr("name"));
    const bool in_memory = truthy(self.attr("in_memory"));
    if (in_memory || !same_file(db_file, dest)) {
        py::object a = normalised(dest);
        py::list owned = own_saves(self);
        const bool own = contains(owned, a);
        // Another store's file (a live store, or another manager's save) stays.
        if (!own && truthy(os_path().attr("lexists")(dest))) refuse_replace(dest);
        py::object tmp = temporary_beside(dest);
        try {
            if (in_memory || truthy(cls_attr(self, "copy_using_sqlite_backup"))) {
                with_connection(self, [&](const py::object &conn) { backup_into(conn, tmp); });
            } else {
                // Every committed page into the file, then the file alone is complete.
                with_connection(self, [&](const py::object &conn) {
                    py::object cur = conn.attr("execute")(py::str("PRAGMA wal_checkpoint(FULL);"));
                    py::object row = cur.attr("fetchone")();
                    cur.attr("close")();
                    if (!row.is_none() && truthy(row[py::int_(0)]))
                        raise(PyExc_RuntimeError,
                              "The database is busy: its write-ahead log could not be moved "
                              "into the file before copying");
                });
                mattr("shutil").attr("copyfile")(db_file, tmp);
            }
            move_into_place(tmp, dest, own);
        } catch (...) {
            remove_quietly(tmp);
            throw;
        }
        if (!own) owned.append(a);
    }
    self.attr("_db_file_bk") = py::str(dest.attr("name"));
}

// ------------------------------------------------------------ load

[[noreturn]] void damaged(const py::object &source, const std::string &why) {
    raise_fmt(mattr("sqlite3").attr("DatabaseError").ptr(),
              "The saved database file %R is damaged: %U", py::str(source).ptr(),
              py::str(why).ptr());
}

std::uint32_t be32(const unsigned char *p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// Check the database file `file` (a copy of `source`) before any manager
// uses it: an SQLite file whose size is the pages its header names (a cut
// file is not always noticed by SQLite, which reads missing bytes as
// zeros), and which passes SQLite's quick_check (the structure of every
// table and index, the records, the free pages).
void check_store_file(const py::object &file, const py::object &source) {
    const std::string name = py::bytes(mattr("os").attr("fsencode")(file)).cast<std::string>();
    unsigned char head[100] = {};
    long long size = -1;
    {
        std::ifstream in(name, std::ios::binary);
        if (!in) damaged(source, "it cannot be read");
        in.read(reinterpret_cast<char *>(head), sizeof head);
        const auto got = in.gcount();
        in.clear();
        in.seekg(0, std::ios::end);
        size = static_cast<long long>(in.tellg());
        if (got < static_cast<std::streamsize>(sizeof head) ||
            std::string(reinterpret_cast<char *>(head), 16) != std::string("SQLite format 3\0", 16))
            damaged(source, "it is not an SQLite database file");
    }
    long long page = (static_cast<long long>(head[16]) << 8) | head[17];
    if (page == 1) page = 65536;
    if (page < 512 || page > 65536 || (page & (page - 1)) != 0)
        damaged(source, "its header names no valid page size");
    if (size <= 0 || size % page != 0)
        damaged(source, "its size is not a whole number of pages (the file was cut)");
    // The header's page count is valid while its two change counters agree.
    if (be32(head + 24) == be32(head + 92) &&
        static_cast<long long>(be32(head + 28)) != size / page)
        damaged(source, "it holds " + std::to_string(size / page) + " pages, its header names " +
                            std::to_string(be32(head + 28)));

    py::object sqlite3 = mattr("sqlite3");
    py::list rows;
    try {
        py::object conn = sqlite3.attr("connect")(file);
        with_block(mattr("closing")(conn), [&] {
            py::object cur = method_parked(conn, "execute", {py::str("PRAGMA quick_check;").ptr()});
            rows = method_parked(cur, "fetchall");
            cur.attr("close")();
        });
    } catch (py::error_already_set &e) {
        if (!e.matches(sqlite3.attr("DatabaseError"))) throw;
        py::object cause = e.value();
        try {
            damaged(source, py::str(cause).cast<std::string>());
        } catch (py::error_already_set &outer) {
            PyException_SetCause(outer.value().ptr(), cause.release().ptr());
            throw;
        }
    }
    if (rows.size() != 1 || !rich_compare(rows[0][py::int_(0)], py::str("ok"), Py_EQ)) {
        std::string why;
        for (std::size_t i = 0; i < rows.size() && i < 3; ++i)
            why += (i ? "; " : "") + py::str(rows[i][py::int_(0)]).cast<std::string>();
        damaged(source, why.empty() ? std::string("its check gave no answer") : why);
    }
}

// Whether a log file of `file` holds anything: SQLite would apply it.
bool log_beside(const py::object &file) {
    py::object path = os_path();
    for (const char *suffix : {"-wal", "-journal"}) {
        py::str name = sibling(file, suffix);
        if (truthy(path.attr("lexists")(name)) &&
            (truthy(path.attr("islink")(name)) ||
             rich_compare(path.attr("getsize")(name), py::int_(0), Py_GT)))
            return true;
    }
    return false;
}

py::object lite_load(py::object cls, py::object schema, py::object working_directory,
                     py::object load_dir) {
    py::object os = mattr("os");
    py::object path = os_path();
    py::object Path = mattr("pathlib").attr("Path");
    py::object name = Path(schema.attr("db_file")).attr("name");
    // Only the file's own name, inside the load folder.
    py::object source = Path(load_dir).attr("__truediv__")(name);
    py::object dest = Path(working_directory).attr("__truediv__")(name);
    if (!truthy(source.attr("is_file")()))
        raise_fmt(PyExc_FileNotFoundError, "No saved database file %R", py::str(source).ptr());
    py::object real_dir = path.attr("realpath")(os.attr("fspath")(load_dir));
    if (!rich_compare(path.attr("dirname")(path.attr("realpath")(os.attr("fspath")(source))),
                      real_dir, Py_EQ))
        raise_fmt(PyExc_ValueError,
                  "%U of the save directory %R resolves outside it and is not read",
                  py::str(name).ptr(), py::str(load_dir).ptr());
    const bool in_place = same_file(source, dest);
    // A log file beside the copy (in place: beside the saved file itself)
    // would be applied to it on the first open.
    py::object target = in_place ? source : dest;
    if (log_beside(target))
        raise_fmt(PyExc_FileExistsError,
                  "A log file of another database lies beside %R; it would be applied to the "
                  "loaded copy: remove it first",
                  py::str(target).ptr());
    if (in_place) {
        check_store_file(source, source);
    } else {
        py::object folder = dest.attr("parent");
        // The folders this load makes, removed again when it fails.
        std::vector<py::object> made;
        for (py::object p = folder; !truthy(p.attr("exists")());) {
            made.push_back(p);
            py::object up = p.attr("parent");
            if (rich_compare(up, p, Py_EQ)) break;
            p = up;
        }
        folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        py::object tmp = temporary_beside(dest);
        try {
            mattr("shutil").attr("copyfile")(source, tmp);
            check_store_file(tmp, source);
            os.attr("replace")(tmp, dest);
        } catch (...) {
            remove_quietly(tmp);
            for (const auto &p : made) {
                try {
                    p.attr("rmdir")();
                } catch (py::error_already_set &) {
                    break;
                }
            }
            throw;
        }
    }
    schema.attr("db_file") = py::str(dest);
    py::object dm = cls(schema, py::arg("working_directory") = working_directory);
    // The file it was loaded from is its own earlier save.
    if (!in_place) own_saves(dm).append(normalised(source));
    // Its tables are its own: setting them up again may replace them.
    dm.attr("_own_db") = normalised(dest);
    return dm;
}

TESSARYN_MEMBERS(DataManagerSqlite) {
    c.method("_save(self, save_dir)",
             "Copy the database (after the queued writes) into `save_dir` under its file\n"
             "name; the parameters then name that file.  A file of that name that is\n"
             "not this manager's own earlier save is not replaced (FileExistsError).",
             lite_save);
    c.class_method("_load(cls, schema, working_directory, load_dir)",
                   "A manager on a copy, inside `working_directory`, of the database file\n"
                   "saved in `load_dir` under the name of the schema's db_file; a damaged\n"
                   "file is refused (sqlite3.DatabaseError).",
                   lite_load);
}

}  // namespace
