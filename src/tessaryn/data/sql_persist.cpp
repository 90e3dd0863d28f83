// DataManagerSqlite's save and load: the database copied into a save
// folder, and a manager built on a copy loaded from one.
//
// A save waits for the queued writes first.  The copy is made with SQLite's
// backup (always for an in-memory store), or as a file copy after a
// checkpoint that moves every committed page of the write-ahead log into
// the file.  Paths are compared resolved.  A load takes only the saved
// file's base name inside the load folder, opens the source read-only and
// refuses a missing file without creating anything.
#include "sql_internal.hpp"

using namespace tessaryn;
using namespace tessaryn::sql;

namespace {

bool same_file(const py::object &a, const py::object &b) {
    return rich_compare(a.attr("resolve")(), b.attr("resolve")(), Py_EQ);
}

// backup of `source` into a new connection to `dest` (default options).
void backup_into(const py::object &source, const py::object &dest) {
    py::object target = mattr("sqlite3").attr("connect")(dest);
    with_block(mattr("closing")(target), [&] { method_parked(source, "backup", {target.ptr()}); });
}

void lite_save(py::object self, py::object save_dir) {
    self.attr("commit")();
    py::object Path = mattr("pathlib").attr("Path");
    py::object db_file = Path(self.attr("db_file"));
    py::object dest = Path(save_dir).attr("__truediv__")(db_file.attr("name"));
    if (truthy(self.attr("in_memory"))) {
        with_connection(self, [&](const py::object &conn) { backup_into(conn, dest); });
    } else if (!same_file(db_file, dest)) {
        if (truthy(cls_attr(self, "copy_using_sqlite_backup"))) {
            with_connection(self, [&](const py::object &conn) { backup_into(conn, dest); });
        } else {
            // Every committed page into the file, then the file alone is complete.
            with_connection(self, [&](const py::object &conn) {
                py::object cur = conn.attr("execute")(py::str("PRAGMA wal_checkpoint(FULL);"));
                py::object row = cur.attr("fetchone")();
                cur.attr("close")();
                if (!row.is_none() && truthy(row[py::int_(0)]))
                    raise(PyExc_RuntimeError,
                          "The database is busy: its write-ahead log could not be moved into "
                          "the file before copying");
            });
            mattr("shutil").attr("copy")(db_file, dest);
        }
    }
    self.attr("_db_file_bk") = py::str(dest.attr("name"));
}

py::object lite_load(py::object cls, py::object schema, py::object working_directory,
                     py::object load_dir) {
    py::object Path = mattr("pathlib").attr("Path");
    py::object name = Path(schema.attr("db_file")).attr("name");
    // Only the file's own name, inside the load folder.
    py::object source = Path(load_dir).attr("__truediv__")(name);
    py::object dest = Path(working_directory).attr("__truediv__")(name);
    if (!truthy(source.attr("is_file")()))
        raise_fmt(PyExc_FileNotFoundError, "No saved database file %R", py::str(source).ptr());
    if (!same_file(source, dest)) {
        dest.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        if (truthy(cls.attr("copy_using_sqlite_backup"))) {
            py::object uri =
                py::str(source.attr("absolute")().attr("as_uri")()) + py::str("?mode=ro");
            py::object src = mattr("sqlite3").attr("connect")(uri, py::arg("uri") = true);
            with_block(mattr("closing")(src), [&] { backup_into(src, dest); });
        } else {
            mattr("shutil").attr("copy")(source, dest);
        }
    }
    schema.attr("db_file") = py::str(dest);
    return cls(schema, py::arg("working_directory") = working_directory);
}

TESSARYN_MEMBERS(DataManagerSqlite) {
    c.method("_save(self, save_dir)",
             "Copy the database (after the queued writes) into `save_dir` under its file\n"
             "name; the parameters then name that file.",
             lite_save);
    c.class_method("_load(cls, schema, working_directory, load_dir)",
                   "A manager on a copy, inside `working_directory`, of the database file\n"
                   "saved in `load_dir` under the name of the schema's db_file.",
                   lite_load);
}

}  // namespace
