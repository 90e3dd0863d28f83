// DataManagerSqlite's tables: creating a table from a frame, testing for
// one, the append itself (insert-or-ignore) and the transaction that holds
// a build's writes, so that a failed or killed build leaves none of them.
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

void lite_add_rows(py::object self, py::object table_name, py::object data, py::object index) {
    const bool with_index = truthy(index);
    with_connection(self, [&](const py::object &conn) {
        in_transaction(conn, [&] { append_rows(conn, table_name, data, with_index); });
    });
}

// ------------------------------------------------------------ a build's transaction
//
// A build holds every write it makes to the store in one transaction, on
// one connection kept for the build (the in-memory database's own
// connection), through which every operation of the store goes while it is
// open: the build's reads see its own rows, and no other connection of the
// store waits for its lock.  The build's end commits the transaction; a
// failed build rolls it back, which SQLite does from its journal without
// needing free space; and when the process is killed or ends before either,
// SQLite takes the transaction back when the file is next opened.  So no row
// of a failed or killed build stays.
//
// _begin_write_log opens the transaction and returns its token; a token
// taken while one is open marks a savepoint inside it.  _end_write_log
// commits (or releases the savepoint), _undo_write_log rolls back; a token
// ended or undone, or left behind by an outer one, is unknown and ignored.
// Both wait for the background writer first, so that every write queued
// before them is inside.

struct BuildState {
    py::object conn;    // the build's connection, or None
    py::list tokens;    // the open tokens, outermost first
    bool owns = false;  // whether the connection is the build's own (a file's)
};

BuildState build_state(const py::object &self) {
    py::dict d = self.attr("__dict__");
    BuildState st;
    st.conn = d.attr("get")("_build_conn");
    py::object tokens = d.attr("get")("_build_tokens");
    st.tokens = PyList_Check(tokens.ptr()) ? py::reinterpret_borrow<py::list>(tokens) : py::list();
    st.owns = !st.conn.is_none() && !st.conn.is(py::getattr(self, "_connector", py::none()));
    return st;
}

std::string savepoint(const py::handle &token) {
    return "tessaryn_build_" + py::str(token).cast<std::string>();
}

Py_ssize_t token_position(const BuildState &st, const py::handle &token) {
    for (std::size_t i = 0; i < st.tokens.size(); ++i)
        if (rich_compare(st.tokens[i], token, Py_EQ)) return static_cast<Py_ssize_t>(i);
    return -1;
}

// Run `body` under the manager's connection lock.
void under_conn_lock(const py::object &self, const std::function<void()> &body) {
    py::object lock = py::getattr(self, "_conn_lock", py::none());
    if (lock.is_none())
        body();
    else
        holding(lock, body);
}

// The transaction is over: the build's connection is let go (closed when it
// is the build's own; closing a connection takes back what it did not
// commit).
void forget_build(const py::object &self, const BuildState &st) {
    self.attr("_build_conn") = py::none();
    self.attr("_build_tokens") = py::list();
    if (!st.owns) return;
    try {
        method_parked(st.conn, "close");
    } catch (py::error_already_set &) {
    }
}

py::object lite_begin_write_log(py::object self) {
    // Writes queued before the build are not the build's.
    drain_writer(self);
    py::dict d = self.attr("__dict__");
    py::object last = d.attr("get")("_write_log_last", py::int_(0));
    py::int_ token(last.cast<long long>() + 1);
    BuildState st = build_state(self);
    if (!st.conn.is_none()) {
        under_conn_lock(self, [&] { execute(st.conn, "SAVEPOINT " + savepoint(token) + ";"); });
        st.tokens.append(token);
        self.attr("_write_log_last") = token;
        return token;
    }
    py::object conn = truthy(self.attr("in_memory")) ? py::object(self.attr("_connector"))
                                                     : py::object(self.attr("_connect")());
    const bool owns = !conn.is(py::getattr(self, "_connector", py::none()));
    try {
        under_conn_lock(self, [&] { execute(conn, "BEGIN IMMEDIATE;"); });
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        if (owns) {
            try {
                method_parked(conn, "close");
            } catch (py::error_already_set &) {
            }
        }
        throw;
    }
    py::list tokens;
    tokens.append(token);
    self.attr("_build_tokens") = tokens;
    self.attr("_build_conn") = conn;
    self.attr("_build_ended_by") = py::none();
    self.attr("_write_log_last") = token;
    return token;
}

// End the transaction's part from token `token` on: commit (keep) or roll
// back (undo).
void finish_build_part(const py::object &self, const py::object &token, bool keep) {
    BuildState st = build_state(self);
    const Py_ssize_t at = st.conn.is_none() ? -1 : token_position(st, token);
    if (at < 0) return;
    drain_writer(self);
    st = build_state(self);
    if (st.conn.is_none() || token_position(st, token) != at) return;
    const std::string ended =
        "The SQLite store's transaction for the build was ended early (rolled back after a "
        "failed statement" +
        build_ended_by(self) + "): the build's rows are not stored; run the build again";
    if (!truthy(st.conn.attr("in_transaction"))) {
        // SQLite took the whole transaction back already (a full disk, an I/O error).
        forget_build(self, st);
        if (keep) raise(PyExc_RuntimeError, ended);
        return;
    }
    if (at > 0) {
        const std::string sp = savepoint(token);
        under_conn_lock(self, [&] {
            if (!keep) execute(st.conn, "ROLLBACK TO " + sp + ";");
            execute(st.conn, "RELEASE " + sp + ";");
        });
        if (PySequence_DelSlice(st.tokens.ptr(), at, PY_SSIZE_T_MAX) < 0)
            throw py::error_already_set();
        return;
    }
    if (keep) {
        try {
            under_conn_lock(self, [&] {
                if (!truthy(st.conn.attr("in_transaction"))) raise(PyExc_RuntimeError, ended);
                execute(st.conn, "COMMIT;");
            });
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            // Nothing of the build is kept: its rows go with the transaction.
            try {
                under_conn_lock(self, [&] {
                    if (truthy(st.conn.attr("in_transaction"))) execute(st.conn, "ROLLBACK;");
                });
            } catch (py::error_already_set &) {
            }
            forget_build(self, st);
            throw;
        }
        forget_build(self, st);
        return;
    }
    try {
        under_conn_lock(self, [&] {
            if (truthy(st.conn.attr("in_transaction"))) execute(st.conn, "ROLLBACK;");
        });
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (py::error_already_set &) {
        // Closing the build's own connection takes the transaction back as
        // well; the in-memory database's connection stays, so its failure is
        // raised.
        if (!st.owns) {
            forget_build(self, st);
            throw;
        }
    }
    forget_build(self, st);
}

void lite_undo_write_log(py::object self, py::object token) {
    finish_build_part(self, token, false);
}

void lite_end_write_log(py::object self, py::object token) { finish_build_part(self, token, true); }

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
             "`index`), skipping rows whose key is stored already; one transaction\n"
             "(a savepoint inside a build's transaction): all rows or none.  A missing\n"
             "table is created from the frame.",
             lite_add_rows);
    c.method("_begin_write_log(self)",
             "Open the transaction of a build, through which every operation of the\n"
             "store goes until it ends, and return its token (a token taken while one\n"
             "is open marks a savepoint inside it).  Writes queued before are made\n"
             "first, outside it.",
             lite_begin_write_log);
    c.method("_undo_write_log(self, token)",
             "Wait for the queued writes, then roll back everything written since\n"
             "`token` was taken (no free space needed).  An unknown token is ignored.",
             lite_undo_write_log);
    c.method("_end_write_log(self, token)",
             "Wait for the queued writes, then keep everything written since `token`\n"
             "was taken: the outermost token commits the transaction.  When the commit\n"
             "fails, nothing of the transaction is kept and the error is raised.  An\n"
             "unknown token is ignored.",
             lite_end_write_log);
}

}  // namespace
