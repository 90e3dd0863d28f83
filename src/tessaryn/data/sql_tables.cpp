// DataManagerSqlite's tables: creating a table from a frame, testing for
// one, the append itself (insert-or-ignore) and the logs of the rows a
// build appends, so that a failed build can take them out again.
//
// Columns are typed as pandas types them for SQLite; the statements are
// written here, with every table, column, key and index name quoted as an
// SQL identifier, so any name (blanks, quotes, SQL words) names exactly
// that table or column.  An append is one transaction: every row of the
// frame is stored, or (when it fails) none.  Its rows are fed to one
// prepared statement straight from the frame's columns; columns of a kind
// pandas converts specially (dates, times, extension types, objects) take
// pandas' own conversion.
#include "sql_internal.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <memory>

using namespace tessaryn;
using namespace tessaryn::sql;

namespace tessaryn::sql {

void in_transaction(const py::object &conn, const std::function<void()> &body) {
    const bool nested = truthy(conn.attr("in_transaction"));
    execute(conn, nested ? "SAVEPOINT tessaryn_write;" : "BEGIN IMMEDIATE;");
    try {
        body();
        execute(conn, nested ? "RELEASE tessaryn_write;" : "COMMIT;");
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // Undo what the body did; the body's own error is the one reported.
        try {
            if (nested) {
                execute(conn, "ROLLBACK TO tessaryn_write;");
                execute(conn, "RELEASE tessaryn_write;");
            } else if (truthy(conn.attr("in_transaction"))) {
                execute(conn, "ROLLBACK;");
            }
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

const char *const kUntyped = "_tessaryn_untyped_columns";

TableDescription describe_table(const py::object &conn, const py::handle &name,
                                const py::object &frame, bool index, const py::object &keys) {
    TableDescription d;
    py::object engine = mattr("pandasSQL_builder")(conn, py::arg("schema") = py::none());
    d.table = mattr("SQLiteTable")(name, engine, py::arg("frame") = frame, py::arg("index") = index,
                                   py::arg("keys") = py::none());
    py::object cols = d.table.attr("_get_column_names_and_types")(d.table.attr("_sql_type_name"));

    const std::string table = quote_ident(name);
    std::string create = "CREATE TABLE " + table + " (\n";
    std::vector<std::string> index_cols;
    py::object untyped = frame.attr("attrs").attr("get")(kUntyped, py::tuple());
    if (!PyList_Check(untyped.ptr()) && !PyTuple_Check(untyped.ptr())) untyped = py::tuple();
    bool first = true;
    for (py::handle col : cols) {
        py::list parts = unpack(col, 3);
        d.names.push_back(parts[0]);
        if (!first) create += ",\n";
        first = false;
        std::string type = py::str(parts[1]).cast<std::string>();
        // Every column takes pandas' type (an object column of an empty frame
        // too: TEXT, as pandas declares it), but for a column its frame marks
        // as of unknown kind (the data table set up before its values are
        // seen): without a type, so values keep the kind they are written
        // with (numbers in a TEXT column would turn into texts).
        if (truthy(parts[2])) {
            index_cols.push_back(py::str(parts[0]).cast<std::string>());
        } else if (PySequence_Contains(untyped.ptr(), parts[0].ptr()) == 1) {
            type.clear();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        create += quote_ident(parts[0]) + (type.empty() ? "" : " " + type);
    }
    if (!keys.is_none()) {
        std::vector<py::object> key_list;
        if (PyUnicode_Check(keys.ptr())) {
            key_list.push_back(keys);
        } else {
            for (py::handle k : keys) key_list.push_back(py::reinterpret_borrow<py::object>(k));
        }
        if (!key_list.empty()) {
            create += ",\nCONSTRAINT " +
                      quote_ident(py::str(py::str(name).cast<std::string>() + "_pk")) +
                      " PRIMARY KEY (";
            for (std::size_t i = 0; i < key_list.size(); ++i)
                create += (i ? ", " : "") + quote_ident(key_list[i]);
            create += ")";
        }
    }
    create += "\n);";
    d.create.push_back(create);
    if (!index_cols.empty()) {
        std::string joined, listed;
        for (std::size_t i = 0; i < index_cols.size(); ++i) {
            joined += (i ? "_" : "") + index_cols[i];
            listed += (i ? ", " : "") + quote_ident(py::str(index_cols[i]));
        }
        const std::string ix = py::str(name).cast<std::string>() + "_" + joined;
        d.create.push_back("CREATE INDEX " + quote_ident(py::str("ix_" + ix)) + " ON " + table +
                           " (" + listed + ");");
    }
    return d;
}

}  // namespace tessaryn::sql

namespace {

// ------------------------------------------------------------ rows of a frame

// One column of the rows fed to the insert statement: a native NumPy
// buffer read value by value, or the Python values pandas converted.
struct Source {
    enum Kind { F64, F32, I64, I32, I16, I8, U64, U32, U16, U8, B, OBJ } kind = OBJ;
    py::object keep;  // the array (or list) read from
    const char *data = nullptr;
};

struct Rows {
    std::vector<Source> cols;
    Py_ssize_t n = 0, next = 0;
};

PyObject *item_of(const Source &s, Py_ssize_t i) {
    switch (s.kind) {
        case Source::F64:
            return PyFloat_FromDouble(reinterpret_cast<const double *>(s.data)[i]);
        case Source::F32:
            return PyFloat_FromDouble(reinterpret_cast<const float *>(s.data)[i]);
        case Source::I64:
            return PyLong_FromLongLong(reinterpret_cast<const std::int64_t *>(s.data)[i]);
        case Source::I32:
            return PyLong_FromLong(reinterpret_cast<const std::int32_t *>(s.data)[i]);
        case Source::I16:
            return PyLong_FromLong(reinterpret_cast<const std::int16_t *>(s.data)[i]);
        case Source::I8:
            return PyLong_FromLong(reinterpret_cast<const std::int8_t *>(s.data)[i]);
        case Source::U64:
            return PyLong_FromUnsignedLongLong(reinterpret_cast<const std::uint64_t *>(s.data)[i]);
        case Source::U32:
            return PyLong_FromUnsignedLong(reinterpret_cast<const std::uint32_t *>(s.data)[i]);
        case Source::U16:
            return PyLong_FromLong(reinterpret_cast<const std::uint16_t *>(s.data)[i]);
        case Source::U8:
            return PyLong_FromLong(reinterpret_cast<const std::uint8_t *>(s.data)[i]);
        case Source::B:
            return Py_NewRef(reinterpret_cast<const bool *>(s.data)[i] ? Py_True : Py_False);
        case Source::OBJ:
            return Py_NewRef(PyList_GET_ITEM(s.keep.ptr(), i));
    }
    return nullptr;
}

// The kind of a native NumPy column read directly, or OBJ when pandas
// converts it.
Source::Kind native_kind(const py::object &dtype) {
    if (!py::isinstance(dtype, mattr("np").attr("dtype"))) return Source::OBJ;
    const py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    if (!truthy(dtype.attr("isnative"))) return Source::OBJ;
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (kind == 'f' && size == 8) return Source::F64;
    if (kind == 'f' && size == 4) return Source::F32;
    if (kind == 'i') {
        switch (size) {
            case 8:
                return Source::I64;
            case 4:
                return Source::I32;
            case 2:
                return Source::I16;
            case 1:
                return Source::I8;
        }
    }
    if (kind == 'u') {
        switch (size) {
            case 8:
                return Source::U64;
            case 4:
                return Source::U32;
            case 2:
                return Source::U16;
            case 1:
                return Source::U8;
        }
    }
    if (kind == 'b' && size == 1) return Source::B;
    return Source::OBJ;
}

// A lazy sequence of one tuple per row of `frame` (index levels first when
// `index`), holding its own references to the column buffers: the frame
// may change or go while the rows are written without harm.
// When `firsts` is a list, the first value of every row (the index value of
// a data-table frame) is appended to it as the row is made.
py::object frame_rows(const py::object &frame, const TableDescription &d, bool index,
                      py::object firsts = py::none()) {
    auto rows = std::make_shared<Rows>();
    rows->n = static_cast<Py_ssize_t>(py::len(frame));
    py::object np = mattr("np");
    py::object idx = frame.attr("index");
    const Py_ssize_t levels = index ? py::cast<Py_ssize_t>(idx.attr("nlevels")) : 0;
    const Py_ssize_t ncols = static_cast<Py_ssize_t>(py::len(frame.attr("columns")));
    if (static_cast<std::size_t>(levels + ncols) != d.names.size())
        raise(PyExc_ValueError, "The frame's columns do not match its table description");

    py::object converted;  // pandas' conversion of every column, made when needed
    for (Py_ssize_t j = 0; j < levels + ncols; ++j) {
        py::object values = j < levels
                                ? idx.attr("get_level_values")(j)
                                : frame.attr("iloc").attr("__getitem__")(py::make_tuple(
                                      py::slice(py::none(), py::none(), py::none()), j - levels));
        Source s;
        s.kind = native_kind(values.attr("dtype"));
        if (s.kind != Source::OBJ) {
            py::array arr = np.attr("ascontiguousarray")(values.attr("to_numpy")());
            if (arr.ndim() != 1 || arr.shape(0) != rows->n) {
                s.kind = Source::OBJ;
            } else {
                s.data = static_cast<const char *>(arr.data());
                s.keep = arr;
            }
        }
        if (s.kind == Source::OBJ) {
            if (!converted) converted = d.table.attr("insert_data")()[py::int_(1)];
            py::list l = converted[py::int_(j)].attr("tolist")();
            if (static_cast<Py_ssize_t>(l.size()) != rows->n)
                raise(PyExc_ValueError, "A column's length differs from the frame's");
            s.keep = l;
        }
        rows->cols.push_back(std::move(s));
    }
    return make_lazy_iterator([rows, firsts]() -> py::object {
        if (rows->next >= rows->n) return py::object();
        const Py_ssize_t i = rows->next++;
        const Py_ssize_t k = static_cast<Py_ssize_t>(rows->cols.size());
        py::object row = py::reinterpret_steal<py::object>(PyTuple_New(k));
        if (!row) throw py::error_already_set();
        for (Py_ssize_t j = 0; j < k; ++j) {
            PyObject *v = item_of(rows->cols[static_cast<std::size_t>(j)], i);
            if (!v) throw py::error_already_set();
            PyTuple_SET_ITEM(row.ptr(), j, v);
        }
        if (k > 0 && !firsts.is_none() &&
            PyList_Append(firsts.ptr(), PyTuple_GET_ITEM(row.ptr(), 0)) < 0)
            throw py::error_already_set();
        return row;
    });
}

}  // namespace

namespace tessaryn::sql {

void append_rows(const py::object &conn, const py::handle &table_name, const py::object &data,
                 bool index, const py::object &firsts) {
    TableDescription d = describe_table(conn, table_name, data, index, py::none());
    // A missing table comes from the frame, without a key.
    if (!table_exists(conn, table_name))
        for (const auto &stmt : d.create) execute(conn, stmt);
    std::string cols, marks;
    for (std::size_t i = 0; i < d.names.size(); ++i) {
        cols += (i ? ", " : "") + quote_ident(d.names[i]);
        marks += i ? ", ?" : "?";
    }
    const std::string insert = "INSERT OR IGNORE INTO " + quote_ident(table_name) + " (" + cols +
                               ") VALUES (" + marks + ");";
    py::object rows = frame_rows(data, d, index, firsts);
    py::str text(insert);
    method_parked(method_parked(conn, "executemany", {text.ptr(), rows.ptr()}), "close");
}

}  // namespace tessaryn::sql

namespace {

// ------------------------------------------------------------ members

void lite_create_table_from_df(py::object self, py::object table_name, py::object df,
                               py::object keys) {
    with_connection(self, [&](const py::object &conn) {
        in_transaction(conn, [&] {
            TableDescription d = describe_table(conn, table_name, df, false, keys);
            // A table of that name is replaced, never extended.
            if (table_exists(conn, table_name))
                execute(conn, "DROP TABLE " + quote_ident(table_name) + ";");
            for (const auto &stmt : d.create) execute(conn, stmt);
        });
    });
}

py::object lite_exists(py::object self, py::object table_name) {
    bool found = false;
    with_connection(self, [&](const py::object &conn) { found = table_exists(conn, table_name); });
    return py::bool_(found);
}

// ------------------------------------------------------------ write logs
//
// While a build runs, the tree keeps a log of the rows it adds to the store
// (_begin_write_log), so that a failed build can take them out again
// (_undo_write_log) and a retry stores the retried values: an append skips
// rows whose index value is stored already.  A log holds, per append to the
// data table, the index values of the rows it added (rows skipped as stored
// before are not its own), and per append to the table of original rows
// (which has no key) the range of row ids it took.  Logs live in
// `_write_logs` (token -> list of entries); the entries of an undo that
// failed wait in `_write_log_pending` and are taken out before the next log
// begins.

py::dict write_logs(const py::object &self) {
    py::dict d = self.attr("__dict__");
    py::object logs = d.attr("get")("_write_logs");
    if (!PyDict_Check(logs.ptr())) {
        logs = py::dict();
        self.attr("_write_logs") = logs;
    }
    return py::reinterpret_borrow<py::dict>(logs);
}

py::object scalar(const py::object &conn, const std::string &sql) {
    py::str text(sql);
    py::object cur = method_parked(conn, "execute", {text.ptr()});
    py::object row = method_parked(cur, "fetchone");
    method_parked(cur, "close");
    return row.is_none() ? py::object(py::none()) : py::object(row[py::int_(0)]);
}

long long max_rowid(const py::object &conn, const py::handle &table) {
    if (!table_exists(conn, table)) return 0;
    py::object top = scalar(conn, "SELECT max(rowid) FROM " + quote_ident(table) + ";");
    return top.is_none() ? 0 : top.cast<long long>();
}

long query_chunk(const py::object &self) {
    py::object bound = cls_attr(self, "MAX_QUERY_VARIABLES_NUMBER");
    const long n = bound.is_none() ? 999 : bound.cast<long>();
    return n > 0 ? n : 999;
}

// The values of `keys` (bound as an append binds them) that table `table`
// holds in its index column.
py::set stored_keys(const py::object &self, const py::object &conn, const py::handle &table,
                    const py::list &keys) {
    py::set found;
    const long step = query_chunk(self);
    const std::string head = "SELECT " + quote_ident(self.attr("index_col")) + " FROM " +
                             quote_ident(table) + " WHERE " + quote_ident(self.attr("index_col")) +
                             " IN (";
    const Py_ssize_t n = static_cast<Py_ssize_t>(keys.size());
    for (Py_ssize_t at = 0; at < n; at += step) {
        const Py_ssize_t end = std::min<Py_ssize_t>(n, at + step);
        std::string marks;
        for (Py_ssize_t i = at; i < end; ++i) marks += i > at ? ", ?" : "?";
        py::str text(head + marks + ");");
        py::object params = keys[py::slice(at, end, 1)];
        py::object cur = method_parked(conn, "execute", {text.ptr(), params.ptr()});
        for (py::handle row : method_parked(cur, "fetchall")) found.add(row[py::int_(0)]);
        method_parked(cur, "close");
    }
    return found;
}

// The append of `data` to the data table, its added index values noted in
// every open log.  Most appends add every row: the count of changes tells.
// Otherwise the append is taken back and made again after the stored index
// values are read.
void logged_data_append(const py::object &self, const py::object &conn, const py::object &table,
                        const py::object &data, bool index, const py::dict &logs) {
    execute(conn, "SAVEPOINT tessaryn_log;");
    const long long before = conn.attr("total_changes").cast<long long>();
    py::list keys;
    append_rows(conn, table, data, index, keys);
    py::list added = keys;
    if (conn.attr("total_changes").cast<long long>() - before !=
        static_cast<long long>(keys.size())) {
        execute(conn, "ROLLBACK TO tessaryn_log;");
        py::set stored = stored_keys(self, conn, table, keys);
        append_rows(conn, table, data, index);
        added = py::list();
        for (py::handle k : keys)
            if (!stored.contains(k)) added.append(k);
    }
    execute(conn, "RELEASE tessaryn_log;");
    if (added.size() == 0) return;
    py::object np = mattr("np");
    // Index values of a native kind are kept as an array (a long build logs
    // many); others as the values bound.
    py::object kept = np.attr("asarray")(added);
    if (kept.attr("dtype").attr("kind").cast<std::string>() == "O") kept = added;
    py::tuple entry = py::make_tuple(table, py::str("keys"), kept);
    for (auto item : logs) item.second.attr("append")(entry);
}

void logged_orig_append(const py::object &conn, const py::object &table, const py::object &data,
                        bool index, const py::dict &logs) {
    const long long before = max_rowid(conn, table);
    append_rows(conn, table, data, index);
    const long long after = max_rowid(conn, table);
    if (after <= before) return;
    py::tuple entry = py::make_tuple(table, py::str("rowids"), py::make_tuple(before, after));
    for (auto item : logs) item.second.attr("append")(entry);
}

void lite_add_rows(py::object self, py::object table_name, py::object data, py::object index) {
    const bool with_index = truthy(index);
    py::dict logs = write_logs(self);
    int kind = 0;  // 1: the data table, 2: the table of original rows, logged
    if (logs.size() && PyUnicode_Check(table_name.ptr())) {
        if (rich_compare(table_name, self.attr("table_name"), Py_EQ))
            kind = 1;
        else if (truthy(self.attr("schema").attr("save_orig")) &&
                 rich_compare(table_name, orig_table(self), Py_EQ))
            kind = 2;
    }
    with_connection(self, [&](const py::object &conn) {
        in_transaction(conn, [&] {
            if (kind == 1)
                logged_data_append(self, conn, table_name, data, with_index, logs);
            else if (kind == 2)
                logged_orig_append(conn, table_name, data, with_index, logs);
            else
                append_rows(conn, table_name, data, with_index);
        });
    });
}

// Take the rows of `entries` out of the store, in one transaction.
void drop_logged(const py::object &self, const py::list &entries) {
    if (!entries.size()) return;
    const long step = query_chunk(self);
    const std::string idx = quote_ident(self.attr("index_col"));
    auto drop = [&] {
        with_connection(self, [&](const py::object &conn) {
            in_transaction(conn, [&] {
                for (py::handle e : entries) {
                    py::object table = e[py::int_(0)];
                    if (!table_exists(conn, table)) continue;
                    const std::string t = quote_ident(table);
                    if (py::str(e[py::int_(1)]).cast<std::string>() == "rowids") {
                        execute(conn, "DELETE FROM " + t + " WHERE rowid > ? AND rowid <= ?;",
                                py::list(e[py::int_(2)]));
                        continue;
                    }
                    py::list keys = py::list(e[py::int_(2)].attr("tolist")());
                    const Py_ssize_t n = static_cast<Py_ssize_t>(keys.size());
                    for (Py_ssize_t at = 0; at < n; at += step) {
                        const Py_ssize_t end = std::min<Py_ssize_t>(n, at + step);
                        std::string marks;
                        for (Py_ssize_t i = at; i < end; ++i) marks += i > at ? ", ?" : "?";
                        execute(conn, "DELETE FROM " + t + " WHERE " + idx + " IN (" + marks + ");",
                                keys[py::slice(at, end, 1)]);
                    }
                }
            });
        });
    };
    py::object lock = py::getattr(self, "tran_lock", py::none());
    if (lock.is_none())
        drop();
    else
        holding(lock, drop);
}

// Entries of an earlier undo that failed are taken out first; when that
// fails again they stay waiting and the error is raised.
void drop_pending(const py::object &self) {
    py::dict d = self.attr("__dict__");
    py::object pending = d.attr("get")("_write_log_pending");
    if (!PyList_Check(pending.ptr()) || py::len(pending) == 0) return;
    drop_logged(self, py::reinterpret_borrow<py::list>(pending));
    self.attr("_write_log_pending") = py::list();
}

py::object lite_begin_write_log(py::object self) {
    drop_pending(self);
    py::dict logs = write_logs(self);
    py::dict d = self.attr("__dict__");
    py::object last = d.attr("get")("_write_log_last", py::int_(0));
    py::int_ token(last.cast<long long>() + 1);
    self.attr("_write_log_last") = token;
    logs[token] = py::list();
    return token;
}

void lite_undo_write_log(py::object self, py::object token) {
    py::dict logs = write_logs(self);
    if (!logs.contains(token)) return;
    py::list entries = logs[token];
    PyDict_DelItem(logs.ptr(), token.ptr());
    try {
        drop_logged(self, entries);
    } catch (py::error_already_set &) {
        py::dict d = self.attr("__dict__");
        py::object pending = d.attr("get")("_write_log_pending");
        if (!PyList_Check(pending.ptr())) {
            pending = py::list();
            self.attr("_write_log_pending") = pending;
        }
        for (py::handle e : entries) pending.attr("append")(e);
        throw;
    }
}

void lite_end_write_log(py::object self, py::object token) {
    py::dict logs = write_logs(self);
    if (logs.contains(token)) PyDict_DelItem(logs.ptr(), token.ptr());
}

TESSARYN_MEMBERS(DataManagerSqlite) {
    c.method("create_table_from_df(self, table_name, df, keys=None)",
             "Create a table with the columns of a data frame.\n"
             "\n"
             "A table of that name is dropped first.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "table_name : str\n"
             "    Name of the new table.\n"
             "df : pandas.DataFrame\n"
             "    A frame whose columns and dtypes give the table's columns and types\n"
             "    (typed as pandas types them for SQLite).\n"
             "keys : str or list of str, default None\n"
             "    The columns of the primary key.",
             lite_create_table_from_df);
    c.method("exists(self, table_name)",
             "Tell whether the database holds a table.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "table_name : str\n"
             "    The table's exact name.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "bool\n"
             "    Whether a table of that name exists.",
             lite_exists);
    c.method("_add(self, table_name, data, index=True)",
             "Append the rows of the frame `data` (with its index as columns when\n"
             "`index`), skipping rows whose key is stored already; one transaction:\n"
             "all rows or none.  A missing table is created from the frame.  Rows\n"
             "added to the data table or the table of original rows are noted in\n"
             "every open write log.",
             lite_add_rows);
    c.method("_begin_write_log(self)",
             "Open a log of the rows appended to the data table and the table of\n"
             "original rows from now on, and return its token.  The rows of an earlier\n"
             "undo that failed are taken out first (its error is raised again when\n"
             "that fails again).",
             lite_begin_write_log);
    c.method("_undo_write_log(self, token)",
             "Take the rows noted in the log `token` out of the store (write them\n"
             "first: commit) and close the log.  When that fails they are taken out\n"
             "before the next log opens.",
             lite_undo_write_log);
    c.method("_end_write_log(self, token)", "Close the log `token`, keeping its rows.",
             lite_end_write_log);
}

}  // namespace
