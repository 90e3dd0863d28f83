// What the source files of tessaryn.data.sql share.
//
// The module holds two classes, DataManagerSql (a Python subclass of
// tessaryn.data.manager.DataManagerBase) and DataManagerSqlite (a subclass
// of DataManagerSql), and the function sqlite_version.  Each file keeps its
// bodies in an anonymous namespace and registers them with a
// TESSARYN_MEMBERS / TESSARYN_FUNCTIONS block right after them; sql.cpp
// holds the module's only init and the member order of both classes.
//
//   sql_generic.cpp     DataManagerSql: constructor, accessors, the data
//                       table from the dataset schema, the table primitives'
//                       placeholders
//   sql_connection.cpp  sqlite_version, the SQLite connections, the storage
//                       properties and parameters
//   sql_tables.cpp      SQLite tables from frames, exists, the append itself,
//                       the transaction of a build
//   sql_writer.cpp      SQLite construction, the background writer, commit,
//                       close and the kept failure
//   sql_write.cpp       node rows, replacing rows, removals
//   sql_read.cpp        reads by index in chunks, original rows, the lazy
//                       whole-table read, the generic close
//   sql_update.cpp      SQLite update through a temporary table
//   sql_persist.cpp     SQLite save and load
//
// Class attributes are read on type(self) at call time and hooks through
// attribute lookup on the instance, so a Python subclass is obeyed.  Every
// statement the store writes quotes table and column names as SQL
// identifiers and passes every value as a bound parameter.
#pragma once

#include "tessaryn/common.hpp"

#include <string>
#include <vector>

namespace tessaryn::sql {

namespace py = pybind11;

// type(self).<name>, read now.
inline py::object cls_attr(const py::handle &self, const char *name) {
    return type_of(self).attr(name);
}

// `name` (its str()) as an SQL identifier: in double quotes, every double
// quote inside doubled.
std::string quote_ident(const py::handle &name);

// conn.execute(sql, params) with the cursor closed again.
void execute(const py::object &conn, const std::string &sql, const py::object &params = py::none());

// Whether the database of `conn` holds a table named exactly `name` (views
// and indexes do not count).
bool table_exists(const py::object &conn, const py::handle &name);

// Run `body` as one transaction on `conn`: all of its statements take
// effect, or (when it raises) none.  Opens an immediate transaction (the
// write lock is taken at once, waiting up to the busy time-out), or a
// savepoint when a transaction is open already.
void in_transaction(const py::object &conn, const std::function<void()> &body);

// Run body(conn) with a connection of the manager for one operation: while
// a build's transaction is open, its connection (see build_connection);
// else taken from self._get_connection().  The manager's kept connections
// (the build's, the in-memory database) are used under the manager's own
// connection lock, so one thread's transaction never takes in another
// thread's statements; any other connection is closed when the operation
// ends.  An operation on a build's connection whose transaction ended
// early (rolled back by SQLite or by a caller) is refused: it would
// otherwise be committed on its own, outside the build.
void with_connection(const py::object &self, const std::function<void(const py::object &)> &body);

// The connection of the transaction a build holds open on the store (see
// sql_tables.cpp), or None.
py::object build_connection(const py::object &self);
// ": <the failure>" that ended the running build's transaction, or "".
std::string build_ended_by(const py::object &self);

// Wait until every queued write of the background writer has finished and
// start a new writer, leaving a failure of those writes kept (nothing when
// the store has no writer).
void drain_writer(const py::object &self);

// pandas' description of table `name` for the columns (and, with `index`,
// the index) of `frame`: the pandas table object (pandas' SQLiteTable), the
// column names in order (index columns first) and the statements that
// create the table, typed as pandas types columns for SQLite (but for the
// columns the frame marks as of unknown kind, see kUntyped), with a
// primary key over `keys` (None, a name or a list of names) and, for index
// columns, an index over them as pandas makes one.
// The key of a frame's `attrs` entry listing the columns whose kind is
// not known yet: they are declared without a type.
extern const char *const kUntyped;

struct TableDescription {
    py::object table;
    std::vector<py::object> names;
    std::vector<std::string> create;
};
TableDescription describe_table(const py::object &conn, const py::handle &name,
                                const py::object &frame, bool index, const py::object &keys);

// Append the rows of `data` (with its index as columns when `index`) to
// table `table_name` on `conn`, skipping rows whose key is stored already;
// a missing table is created from the frame, without a key.  Runs inside
// the caller's transaction.  When `firsts` is a list, the first value of
// every row, as bound, is appended to it.
void append_rows(const py::object &conn, const py::handle &table_name, const py::object &data,
                 bool index, const py::object &firsts = py::none());

// The name of the store's table of removed index values (beside the data
// table), or None when the manager cannot tell whether it exists.
py::object removed_table(const py::object &self);

// The name of the table of original rows: the data schema's table name,
// or, when SQLite would take it for the data table or its table of removed
// index values (names compare without regard to ASCII case), that name
// with "_orig" added until it is neither.
py::str orig_table(const py::object &self);

// The names under which the columns `names` (their str()) are stored: the
// names themselves while no two are equal without regard to ASCII case (as
// SQLite compares column names) and none is empty; otherwise a clashing or
// empty name takes the first suffix "_1", "_2", ... that names no other
// column.  The same list of names always gives the same stored names.
std::vector<std::string> stored_names(const py::list &names);

// Index values as the plain Python values bound to a statement.
py::list plain_values(const py::handle &chunk);

// callable(*args), holding plain references only.  When the interpreter
// ends this thread inside the call (a daemon thread at exit, whose stack is
// then unwound without the GIL), the thread is parked there for good
// instead: unwinding through C++ frames would free Python objects without
// the GIL and crash the process.  For the calls that may wait long.
py::object call_parked(PyObject *callable, std::initializer_list<PyObject *> args,
                       PyObject *kwargs = nullptr);

// obj.name(*args, **kwargs) as call_parked calls it.
py::object method_parked(const py::handle &obj, const char *name,
                         std::initializer_list<PyObject *> args = {}, PyObject *kwargs = nullptr);

// next(iterator) as call_parked calls it; a null object at the end.
py::object next_parked(const py::handle &iterator);

// Run `body` holding the threading lock `lock`; the wait for it parks as
// call_parked does.
void holding(const py::object &lock, const std::function<void()> &body);

}  // namespace tessaryn::sql
