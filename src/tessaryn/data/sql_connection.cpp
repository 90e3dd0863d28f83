// sqlite_version and the SQLite connections: how every operation of
// DataManagerSqlite gets its database connection, the storage properties
// and the parameters a saved manager reports.
//
// Every connection waits up to connection_timeout seconds for a locked
// database, commits each statement as it completes (no implicit
// transaction: the store opens its own where it needs one), may be used
// from any thread and runs the database in write-ahead-log mode.  A file
// database is opened anew for every operation, except while a build holds
// its transaction open: every operation then goes through the build's one
// connection.  An in-memory database is the one connection the constructor
// opened.
#include "sql_internal.hpp"

#include <cxxabi.h>
#include <unistd.h>

using namespace tessaryn;
using namespace tessaryn::sql;

namespace tessaryn::sql {

// Identifiers cannot be bound as query parameters, so a name that goes into SQL text is wrapped in
// double quotes and each quote inside it is doubled. The name a"b becomes "a""b", and an empty
// name becomes "".
std::string quote_ident(const py::handle &name) {
    std::string text = py::str(name).cast<std::string>();
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        if (ch == '"') out.push_back('"');
        out.push_back(ch);
    }
    out.push_back('"');
    return out;
}

// For statements whose result nobody reads: the cursor is closed at once, so rows a statement
// returns are dropped. With None for `params` the call carries the SQL text alone.
void execute(const py::object &conn, const std::string &sql, const py::object &params) {
    py::str text(sql);
    py::object cur = params.is_none() ? method_parked(conn, "execute", {text.ptr()})
                                      : method_parked(conn, "execute", {text.ptr(), params.ptr()});
    method_parked(cur, "close");
}

// The name is bound as a value here, so it must be the plain name, not the output of quote_ident.
// The type filter means a view of that name does not count as a table.
bool table_exists(const py::object &conn, const py::handle &name) {
    py::str text("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?;");
    py::tuple params = py::make_tuple(name);
    py::object cur = method_parked(conn, "execute", {text.ptr(), params.ptr()});
    py::object row = method_parked(cur, "fetchone");
    method_parked(cur, "close");
    return !row.is_none();
}

// The arguments are borrowed from the caller. PyTuple_SET_ITEM steals a reference, hence the new
// one taken for each. A Python failure comes back as error_already_set. The caller must hold the
// GIL.
py::object call_parked(PyObject *callable, std::initializer_list<PyObject *> args,
                       PyObject *kwargs) {
    PyObject *given = PyTuple_New(static_cast<Py_ssize_t>(args.size()));
    if (!given) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (PyObject *a : args) PyTuple_SET_ITEM(given, i++, Py_NewRef(a));
    PyObject *r = nullptr;
    try {
        // The call may release the GIL, as sqlite3 does while a statement runs. Taking it back
        // during interpreter shutdown can end the thread by a forced unwind. Letting that unwind
        // pass through this code would run destructors that drop Python references without the
        // GIL, so the thread is parked instead.
        r = PyObject_Call(callable, given, kwargs);
    } catch (abi::__forced_unwind &) {
        // The interpreter is ending this thread: stay here until the process ends.
        for (;;) pause();
    }
    Py_DECREF(given);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object method_parked(const py::handle &obj, const char *name,
                         std::initializer_list<PyObject *> args, PyObject *kwargs) {
    py::object method = obj.attr(name);
    return call_parked(method.ptr(), args, kwargs);
}

// An empty object, not None, marks the end of the iteration, so callers must test for it before
// use. PyIter_Next returns null both at the end and on failure; only the error indicator tells
// them apart.
py::object next_parked(const py::handle &iterator) {
    PyObject *r = nullptr;
    try {
        r = PyIter_Next(iterator.ptr());
    } catch (abi::__forced_unwind &) {
        for (;;) pause();
    }
    if (!r && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Runs `body` between acquire and release of a Python lock object. The lock is given back on
// success and on an ordinary exception. If acquire fails, `body` never runs and nothing is
// released.
void holding(const py::object &lock, const std::function<void()> &body) {
    {
        PyObject *acquire = PyObject_GetAttrString(lock.ptr(), "acquire");
        if (!acquire) throw py::error_already_set();
        PyObject *got = nullptr;
        try {
            // Waiting for the lock gives up the GIL, so the thread can be ended here just as in
            // call_parked.
            got = PyObject_CallNoArgs(acquire);
        } catch (abi::__forced_unwind &) {
            for (;;) pause();
        }
        Py_DECREF(acquire);
        if (!got) throw py::error_already_set();
        Py_DECREF(got);
    }
    auto release = [&] {
        PyObject *r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    };
    try {
        body();
    } catch (abi::__forced_unwind &) {
        // This handler must stand before the catch-all: a thread being ended may not call into
        // Python, so the lock is not released. The unwind has to be rethrown, since swallowing it
        // aborts the process.
        throw;
    } catch (...) {
        // The body's error is the one reported.
        PyObject *r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
        // A failed release is cleared so that its error does not stay pending underneath the
        // rethrown one.
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
        throw;
    }
    // On the success path a failing release is reported to the caller.
    release();
}

// ": <the failure>" that ended the build's transaction, when one is known.
std::string build_ended_by(const py::object &self) {
    // An empty result also tells with_connection that no cause has been recorded yet. A recorded
    // "disk full" gives ": disk full", ready to be put into the middle of a message.
    py::object cause = py::getattr(self, "_build_ended_by", py::none());
    if (cause.is_none()) return std::string();
    return ": " + py::str(cause).cast<std::string>();
}

// Reads the instance dictionary directly, so neither a class attribute nor a __getattr__ can
// answer. A missing entry, or an object without a dictionary, gives None, meaning that no build is
// running.
py::object build_connection(const py::object &self) {
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return py::none();
    }
    PyObject *conn = PyDict_GetItemString(d, "_build_conn");  // borrowed
    // The entry is borrowed from the dictionary, so `out` takes its own reference before `d` is
    // given back.
    py::object out = conn ? py::reinterpret_borrow<py::object>(conn) : py::object(py::none());
    Py_DECREF(d);
    return out;
}

// Chooses one of three connections for `body`: the running build's, the kept one, or a fresh one
// that is closed afterwards. `body` must not keep the connection, as it may be closed on return.
void with_connection(const py::object &self, const std::function<void(const py::object &)> &body) {
    if (!build_connection(self).is_none()) {
        // Looked up again under the lock: the build's transaction may have
        // ended meanwhile.
        bool done = false;
        auto in_build = [&] {
            py::object shared = build_connection(self);
            if (shared.is_none()) return;
            // Connections commit each statement by themselves outside a transaction. Going on
            // after a rollback would therefore store later rows permanently while the earlier ones
            // are gone, so the operation is refused before `body` runs.
            if (!truthy(shared.attr("in_transaction")))
                raise(PyExc_RuntimeError,
                      "The SQLite store's transaction for the running build was ended early "
                      "(rolled back after a failed statement" +
                          build_ended_by(self) +
                          "), so the build's rows are gone: let the build fail and run it again");
            try {
                body(shared);
            } catch (py::error_already_set &e) {
                // The failure that took the transaction back is the one to
                // name when later writes of the build are refused.
                if (!truthy(shared.attr("in_transaction")) && build_ended_by(self).empty())
                    self.attr("_build_ended_by") = py::str(e.value());
                throw;
            }
            done = true;
        };
        py::object lock = py::getattr(self, "_conn_lock", py::none());
        if (lock.is_none())
            in_build();
        else
            holding(lock, in_build);
        // Still false when the build ended before the lock was obtained; `body` has not run then,
        // and the ordinary route below serves it.
        if (done) return;
    }
    py::object conn = self.attr("_get_connection")();
    py::object kept_conn = py::getattr(self, "_connector", py::none());
    // Identity decides ownership: the kept connection is shared between threads, so it is used
    // under the lock and never closed here. Closing an in-memory database would discard its
    // contents.
    if (!kept_conn.is_none() && conn.is(kept_conn)) {
        py::object lock = py::getattr(self, "_conn_lock", py::none());
        if (lock.is_none()) {
            body(conn);
        } else {
            holding(lock, [&] { body(conn); });
        }
        return;
    }
    try {
        body(conn);
    } catch (abi::__forced_unwind &) {
        // No close on this path, because it would need Python from a thread that is being ended.
        throw;
    } catch (...) {
        // The body's error is the one reported.
        try {
            method_parked(conn, "close");
        } catch (py::error_already_set &) {
        }
        throw;
    }
    // After a successful body, a failing close is raised, unlike the one above.
    method_parked(conn, "close");
}

}  // namespace tessaryn::sql

namespace {

// Asks the library through a throwaway in-memory database, so no manager or schema is needed.
// `closing` is used because a sqlite3 connection's own with block ends a transaction but does not
// close the connection.
py::object ask_version() {
    py::object conn = mattr("sqlite3").attr("connect")(py::str(":memory:"));
    py::object version;
    with_block(mattr("closing")(conn), [&] {
        py::object cur = conn.attr("execute")(py::str("select sqlite_version();"));
        version = cur.attr("fetchone")()[py::int_(0)];
        cur.attr("close")();
    });
    return version;
}

py::object sqlite_version() { return ask_version(); }

TESSARYN_FUNCTIONS {
    m.def("sqlite_version()", "The version of the SQLite library, as text (such as '3.40.1').",
          sqlite_version);
}

// ------------------------------------------------------------ connections

py::object lite_connect(py::object self) {
    py::object schema = self.attr("schema");
    py::object target;
    if (truthy(schema.attr("in_memory"))) {
        // Each connection to this name opens a separate, empty database, which is why operations
        // must reuse the kept connection rather than call _connect again.
        target = py::str(":memory:");
    } else {
        py::object db_file = schema.attr("db_file");
        if (!truthy(db_file))
            raise(PyExc_RuntimeError,
                  "Cannot connect to database. Either in_memory or db_file are required");
        // The file's folder, with every missing parent.
        py::module_ os = py::module_::import("os");
        py::object folder = method_parked(os.attr("path"), "dirname", {db_file.ptr()});
        // A bare file name such as "store.db" has an empty folder part, and makedirs would fail on
        // that.
        if (truthy(folder)) {
            py::dict kw;
            kw["exist_ok"] = py::bool_(true);
            method_parked(os, "makedirs", {folder.ptr()}, kw.ptr());
        }
        target = db_file;
    }
    py::object timeout = cls_attr(self, "connection_timeout");
    py::dict settings;
    settings["timeout"] = timeout;
    settings["isolation_level"] = py::none();
    // By default sqlite3 refuses a connection outside the thread that created it.
    settings["check_same_thread"] = py::bool_(false);
    py::object conn = method_parked(mattr("sqlite3"), "connect", {target.ptr()}, settings.ptr());
    try {
        // SQLite opens files lazily, so a file that is not a database may fail only here. An
        // in-memory database keeps its own journal mode without raising an error.
        execute(conn, "PRAGMA journal_mode=WAL;");
    } catch (py::error_already_set &) {
        try {
            conn.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    return conn;
}

// A file connection belongs to the caller, who closes it; the in-memory one must stay open.
py::object lite_get_connection(py::object self) {
    if (truthy(self.attr("in_memory"))) return self.attr("_connector");
    return self.attr("_connect")();
}

py::object lite_connector(py::object self) {
    py::object kept_conn = self.attr("_connector");
    if (truthy(kept_conn)) return kept_conn;
    return self.attr("_connect")();
}

void lite_set_connector(py::object self, py::object value) { self.attr("_connector") = value; }

py::object lite_db_file(py::object self) { return self.attr("schema").attr("db_file"); }

// Path objects are stored as text. None and an empty text both become None, which _connect refuses
// unless the database is in memory.
void lite_set_db_file(py::object self, py::object value) {
    self.attr("schema").attr("db_file") = truthy(value) ? py::object(py::str(value)) : py::none();
}

py::object lite_in_memory(py::object self) { return self.attr("schema").attr("in_memory"); }

// Runs as the hook of get_params, after the schema's own entries are in `results`, so it overrides
// them. An in-memory store that was saved thus reports in_memory False and the saved file, and a
// load reads that file. Before a save the entries stay as they are.
void lite_get_params(py::object self, py::object results) {
    py::object saved = self.attr("_db_file_bk");
    if (saved.is_none()) return;
    results[py::str("db_file")] = saved;
    results[py::str("in_memory")] = py::bool_(false);
}

// MAX_QUERY_VARIABLES_NUMBER is set where the class is assembled, since it depends on the SQLite
// version found then.
TESSARYN_MEMBERS(DataManagerSqlite) {
    c.attr("schema_cls", mattr("DMSchemaSqlite"));
    c.attr("MAX_COLUMNS", py::int_(1000));
    c.attr("copy_using_sqlite_backup", py::bool_(true));
    c.attr("async_save", py::bool_(true));
    c.attr("async_save_queue_maxsize", py::int_(10));
    // Passed to sqlite3 in seconds, so an operation waits up to half an hour for a locked database
    // before it fails.
    c.attr("connection_timeout", py::int_(1800));

    c.static_method("sql_version()", "The version of the SQLite library, as text.", sqlite_version);
    c.property("connector",
               "The kept connection when there is one, else a new connection (not kept).\n"
               "Setting it keeps the value unchecked.",
               lite_connector, lite_set_connector);
    c.property("db_file", "Path of the database file as text (None when not set).", lite_db_file,
               lite_set_db_file);
    c.property("in_memory", "Whether the database lives in memory (the schema's in_memory).",
               lite_in_memory);
    c.method("_get_params(self, results)",
             "After a save, report the saved file's name as 'db_file' and 'in_memory'\n"
             "as False in `results`.",
             lite_get_params);
    c.method("_connect(self)",
             "Open a new connection: the in-memory database, or the file db_file\n"
             "(its folder created when missing), in write-ahead-log mode.",
             lite_connect);
    c.method("_get_connection(self)",
             "The connection of one operation: the kept in-memory connection, or a\n"
             "new connection to the file.",
             lite_get_connection);
}

}  // namespace
