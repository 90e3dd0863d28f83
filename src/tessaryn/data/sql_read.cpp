// DataManagerSql's reads: rows by index value in chunks of bound
// parameters, original rows, the whole data table as a lazy sequence of
// preprocessed records, and the generic close.
//
// Index values travel as bound parameters, at most
// MAX_QUERY_VARIABLES_NUMBER (read on type(self)) in one statement; every
// table and column name is a quoted identifier.  Rows recorded as removed
// (the store's table of removed index values) are left out unless asked
// for.  Reads by index that give a Dataset fill its NumPy arrays straight
// from the fetched rows, typed as pandas types a read column: whole numbers
// int64, numbers with a missing value or a fraction float64, anything else
// objects.
#include "sql_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

using namespace tessaryn;
using namespace tessaryn::sql;

namespace tessaryn::sql {

py::object removed_table(const py::object &self) {
    py::object exists = py::getattr(self, "exists", py::none());
    if (exists.is_none()) return py::none();
    py::str name(py::str(self.attr("table_name")).cast<std::string>() + "_removed");
    if (!truthy(exists(name))) return py::none();
    return name;
}

py::list plain_values(const py::handle &chunk) {
    py::object values = mattr("np").attr("asarray")(chunk).attr("tolist")();
    if (PyList_Check(values.ptr())) return py::reinterpret_steal<py::list>(values.release());
    py::list one;
    one.append(values);
    return one;
}

}  // namespace tessaryn::sql

namespace {

// ------------------------------------------------------------ statements

struct Statement {
    std::string sql;
    py::object params;  // a list of values, or None
};

// SELECT * FROM `table` [WHERE `column` IN (?, ...)] [AND/WHERE `extra`], one
// statement per chunk of `indices` (one without a filter when None).
std::vector<Statement> select_statements(const py::object &self, const py::handle &table,
                                         const py::handle &column, const py::object &indices,
                                         const std::string &extra) {
    const std::string base = "SELECT * FROM " + quote_ident(table);
    std::vector<Statement> out;
    if (indices.is_none()) {
        out.push_back({base + (extra.empty() ? "" : " WHERE " + extra) + ";", py::none()});
        return out;
    }
    const std::string col = quote_ident(column);
    for (py::handle chunk : self.attr("_query_params_to_chunks")(indices)) {
        py::list values = plain_values(chunk);
        std::string marks;
        for (std::size_t i = 0; i < values.size(); ++i) marks += i ? ", ?" : "?";
        out.push_back({base + " WHERE " + col + " IN (" + marks + ")" +
                           (extra.empty() ? "" : " AND " + extra) + ";",
                       values});
    }
    return out;
}

// The condition that leaves out removed rows, or "" when none are recorded.
// A NULL in the list would make NOT IN false for every row: left out.
std::string not_removed(const py::object &self) {
    py::object removed = removed_table(self);
    if (removed.is_none()) return "";
    const std::string idx = quote_ident(self.attr("index_col"));
    return idx + " NOT IN (SELECT " + idx + " FROM " + quote_ident(removed) + " WHERE " + idx +
           " IS NOT NULL)";
}

py::object read_frames(const py::object &self, const std::vector<Statement> &stmts,
                       const py::object &index_col) {
    py::object read_sql = mattr("pd").attr("read_sql");
    py::list frames;
    for (const auto &s : stmts) {
        with_connection(self, [&](const py::object &conn) {
            py::dict kw;
            if (!index_col.is_none()) kw["index_col"] = index_col;
            kw["params"] = s.params;
            py::str text(s.sql);
            frames.append(call_parked(read_sql.ptr(), {text.ptr(), conn.ptr()}, kw.ptr()));
        });
    }
    if (frames.size() == 1) return frames[0];
    return mattr("pd").attr("concat")(frames);
}

// ------------------------------------------------------------ rows -> arrays

enum class ColKind { Int, Float, Object };

struct Fetched {
    py::list names;                // column names, from the first statement
    std::vector<py::object> rows;  // tuples
};

PyObject *cell(const py::object &row, Py_ssize_t j) { return PyTuple_GET_ITEM(row.ptr(), j); }

ColKind kind_of(const Fetched &f, Py_ssize_t j) {
    bool any_int = false, any_float = false, any_none = false;
    for (const auto &row : f.rows) {
        PyObject *v = cell(row, j);
        if (v == Py_None)
            any_none = true;
        else if (PyLong_CheckExact(v))
            any_int = true;
        else if (PyFloat_CheckExact(v))
            any_float = true;
        else
            return ColKind::Object;
    }
    if (any_float || (any_int && any_none)) return ColKind::Float;
    if (any_int) {
        // Whole numbers beyond int64 stay Python numbers.
        for (const auto &row : f.rows) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(cell(row, j), &overflow);
            if (overflow) return ColKind::Object;
        }
        return ColKind::Int;
    }
    return ColKind::Object;  // no rows, or only missing values
}

// The columns `cols` of the fetched rows as one array: 1-D for a single
// column when `flat`, else (rows, columns); their common type.
py::object column_block(const Fetched &f, const std::vector<Py_ssize_t> &cols, bool flat) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(f.rows.size());
    const Py_ssize_t k = static_cast<Py_ssize_t>(cols.size());
    std::vector<ColKind> kinds;
    ColKind common = k ? ColKind::Int : ColKind::Float;
    for (Py_ssize_t c : cols) {
        kinds.push_back(kind_of(f, c));
        if (kinds.back() == ColKind::Object)
            common = ColKind::Object;
        else if (kinds.back() == ColKind::Float && common == ColKind::Int)
            common = ColKind::Float;
    }
    py::object np = mattr("np");
    py::object shape = flat ? py::object(py::make_tuple(n)) : py::object(py::make_tuple(n, k));
    if (common == ColKind::Int) {
        py::array_t<std::int64_t> out(flat ? std::vector<py::ssize_t>{n}
                                           : std::vector<py::ssize_t>{n, k});
        std::int64_t *p = out.mutable_data();
        for (Py_ssize_t i = 0; i < n; ++i)
            for (Py_ssize_t j = 0; j < k; ++j) {
                const long long v = PyLong_AsLongLong(
                    cell(f.rows[static_cast<std::size_t>(i)], cols[static_cast<std::size_t>(j)]));
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                p[i * k + j] = v;
            }
        return out;
    }
    if (common == ColKind::Float) {
        py::array_t<double> out(flat ? std::vector<py::ssize_t>{n}
                                     : std::vector<py::ssize_t>{n, k});
        double *p = out.mutable_data();
        for (Py_ssize_t i = 0; i < n; ++i)
            for (Py_ssize_t j = 0; j < k; ++j) {
                PyObject *v =
                    cell(f.rows[static_cast<std::size_t>(i)], cols[static_cast<std::size_t>(j)]);
                double d;
                if (v == Py_None)
                    d = std::numeric_limits<double>::quiet_NaN();
                else if (PyFloat_CheckExact(v))
                    d = PyFloat_AS_DOUBLE(v);
                else {
                    d = PyLong_AsDouble(v);
                    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                }
                p[i * k + j] = d;
            }
        return out;
    }
    py::array out = np.attr("empty")(shape, py::arg("dtype") = py::str("object"));
    PyObject **p = static_cast<PyObject **>(out.mutable_data());
    for (Py_ssize_t i = 0; i < n; ++i)
        for (Py_ssize_t j = 0; j < k; ++j) {
            PyObject *v =
                cell(f.rows[static_cast<std::size_t>(i)], cols[static_cast<std::size_t>(j)]);
            // A missing value of a numeric column reads as NaN, as pandas reads it.
            if (v == Py_None && kinds[static_cast<std::size_t>(j)] != ColKind::Object)
                v = PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN());
            else
                Py_INCREF(v);
            Py_XSETREF(p[i * k + j], v);
        }
    return out;
}

Py_ssize_t position(const py::list &names, const py::handle &name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (identical_or_equal(names[i], name)) return static_cast<Py_ssize_t>(i);
    raise_obj(PyExc_KeyError, name);
}

std::vector<Py_ssize_t> positions(const py::list &names, const py::object &wanted) {
    std::vector<Py_ssize_t> out;
    for (py::handle w : wanted) out.push_back(position(names, w));
    return out;
}

py::object fetched_dataset(const py::object &self, const Fetched &f) {
    py::object ds = self.attr("dataset_schema");
    py::object ind = column_block(f, {position(f.names, self.attr("index_col"))}, true);
    py::object X = column_block(f, positions(f.names, self.attr("features_cols")), false);
    py::object y = py::none(), props = py::none();
    if (truthy(ds.attr("target_col")))
        y = column_block(f, {position(f.names, self.attr("target_col"))}, true);
    if (truthy(ds.attr("properties_cols")))
        props = column_block(f, positions(f.names, self.attr("properties_cols")), false);
    return mattr("Dataset")(py::arg("ind") = ind, py::arg("X") = X, py::arg("y") = y,
                            py::arg("props") = props);
}

// ------------------------------------------------------------ members

py::object sql_query_params_to_chunks(py::object self, py::object indices) {
    py::object np = mattr("np");
    py::object arr = np.attr("asarray")(indices);
    py::object m = cls_attr(self, "MAX_QUERY_VARIABLES_NUMBER");
    py::list out;
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(arr));
    if (!m.is_none() && truthy(m)) {
        const Py_ssize_t bound = py::cast<Py_ssize_t>(m);
        if (bound > 0 && n > bound) return np.attr("array_split")(arr, n / bound + 1);
    }
    out.append(arr);
    return out;
}

py::object sql_get_by_index(py::object self, py::object indices, py::object as_df,
                            py::object /*with_props*/, py::object with_removed) {
    const std::string extra = truthy(with_removed) ? "" : not_removed(self);
    py::object index_col = self.attr("index_col");
    auto stmts = select_statements(self, self.attr("table_name"), index_col, indices, extra);
    if (truthy(as_df)) return read_frames(self, stmts, index_col);

    Fetched f;
    for (const auto &s : stmts) {
        with_connection(self, [&](const py::object &conn) {
            py::str text(s.sql);
            py::object cur = s.params.is_none()
                                 ? method_parked(conn, "execute", {text.ptr()})
                                 : method_parked(conn, "execute", {text.ptr(), s.params.ptr()});
            if (f.names.size() == 0) {
                for (py::handle d : cur.attr("description")) f.names.append(d[py::int_(0)]);
            }
            py::list rows = method_parked(cur, "fetchall");
            method_parked(cur, "close");
            const Py_ssize_t width = static_cast<Py_ssize_t>(f.names.size());
            for (py::handle r : rows) {
                py::object row = py::reinterpret_borrow<py::object>(r);
                if (!PyTuple_CheckExact(row.ptr()))
                    row = py::reinterpret_steal<py::object>(PySequence_Tuple(row.ptr()));
                if (!row) throw py::error_already_set();
                if (PyTuple_GET_SIZE(row.ptr()) != width)
                    raise(PyExc_ValueError, "A fetched row does not match the statement's columns");
                f.rows.push_back(std::move(row));
            }
        });
    }
    return fetched_dataset(self, f);
}

// The stored index values among `indices`, each once, removed ones included:
// only the index column is read.  None when there is no data table yet.
py::object sql_held_indices(py::object self, py::object indices) {
    py::object table = self.attr("table_name");
    py::list held;
    py::object exists = py::getattr(self, "exists", py::none());
    if (!exists.is_none() && !truthy(exists(table))) return py::none();
    const std::string col = quote_ident(self.attr("index_col"));
    const std::string base =
        "SELECT DISTINCT " + col + " FROM " + quote_ident(table) + " WHERE " + col + " IN (";
    for (py::handle chunk : self.attr("_query_params_to_chunks")(indices)) {
        py::list values = plain_values(chunk);
        if (values.size() == 0) continue;
        std::string marks;
        for (std::size_t i = 0; i < values.size(); ++i) marks += i ? ", ?" : "?";
        py::str text(base + marks + ");");
        with_connection(self, [&](const py::object &conn) {
            py::object cur = method_parked(conn, "execute", {text.ptr(), values.ptr()});
            py::list rows = method_parked(cur, "fetchall");
            method_parked(cur, "close");
            for (py::handle r : rows) held.append(r[py::int_(0)]);
        });
    }
    py::object out = mattr("np").attr("empty")(py::len(held), py::arg("dtype") = py::str("O"));
    for (std::size_t i = 0; i < held.size(); ++i) out[py::int_(i)] = held[i];
    return out;
}

py::object sql_get_orig_by_index(py::object self, py::object indices, py::object with_index) {
    py::object ds = self.attr("schema").attr("data_schema");
    py::object column = ds.attr("index_col");
    // The original rows keep their index under the data schema's index
    // column, every column under the name it was stored with.
    py::list names;
    py::object columns = ds.attr("columns");
    if (!columns.is_none())
        for (py::handle c : columns) names.append(c.attr("name"));
    names.append(column);
    const std::vector<std::string> stored = stored_names(names);
    py::dict given;
    for (std::size_t i = 0; i < stored.size(); ++i) given[py::str(stored[i])] = names[i];
    auto stmts = select_statements(self, orig_table(self), py::str(stored.back()), indices, "");
    py::object frame = read_frames(self, stmts, py::none());
    py::list back;
    for (py::handle c : frame.attr("columns")) back.append(given.attr("get")(c, c));
    frame.attr("columns") = back;
    if (!truthy(with_index)) {
        py::list drop;
        drop.append(column);
        frame = frame.attr("drop")(py::arg("columns") = drop);
    }
    return frame;
}

// The name under which the rows of `table` show their rowid, or "" when the
// table's own columns take every such name.
std::string rowid_alias(const py::object &conn, const py::handle &table) {
    std::vector<std::string> taken;
    py::str text("PRAGMA table_info(" + quote_ident(table) + ");");
    py::object cur = method_parked(conn, "execute", {text.ptr()});
    for (py::handle row : method_parked(cur, "fetchall"))
        taken.push_back(py::str(row[py::int_(1)].attr("lower")()).cast<std::string>());
    cur.attr("close")();
    for (const char *alias : {"rowid", "_rowid_", "oid"})
        if (std::find(taken.begin(), taken.end(), alias) == taken.end()) return alias;
    return "";
}

// State of one lazy whole-table read.
struct TableRead {
    bool started = false, paged = false, done = false;
    py::object frames;             // pandas' chunk iterator (streamed read)
    std::string alias;             // rowid name (paged read)
    py::object last = py::none();  // rowid of the last row read (paged read)
};

py::object sql_read_data(py::object self, py::object chunk_size, py::object condition) {
    check_int(chunk_size, "chunk_size");
    check_str(condition, "condition", true);
    if (rich_compare(chunk_size, py::int_(1), Py_LT))
        raise_fmt(PyExc_ValueError, "chunk_size must be at least 1, got %R", chunk_size.ptr());
    std::string where;
    if (!condition.is_none() && truthy(condition))
        where = "(" + condition.cast<std::string>() + ")";
    const std::string extra = not_removed(self);
    if (!extra.empty()) where += (where.empty() ? "" : " AND ") + extra;
    py::object table = self.attr("table_name");
    const std::string from = "SELECT * FROM " + quote_ident(table);
    const std::string sql = from + (where.empty() ? "" : " WHERE " + where) + ";";
    // At most this many rows per paged statement (LIMIT takes a 64-bit number).
    py::object limit = chunk_size;
    if (rich_compare(chunk_size, py::int_(INT64_MAX), Py_GT)) limit = py::int_(INT64_MAX);
    // Nothing runs before the first record is asked for.
    auto st = std::make_shared<TableRead>();
    py::object me = self;
    py::object lazy =
        make_lazy_iterator([me, sql, where, table, chunk_size, limit, st]() -> py::object {
            if (st->done) return py::object();
            py::object read_sql = mattr("pd").attr("read_sql");
            if (!st->started) {
                st->started = true;
                // A build's connection is shared like the kept one (and shows
                // the build's own rows).
                const bool in_build = !build_connection(me).is_none();
                py::object conn = in_build ? py::object(py::none()) : me.attr("_get_connection")();
                py::object kept_conn = py::getattr(me, "_connector", py::none());
                // The connection the store shares with its writer and other threads
                // is read a chunk at a time, each chunk one whole statement under
                // the connection's lock: a statement left open between chunks would
                // block and be aborted by the other threads' writes on it.
                if (in_build || (!kept_conn.is_none() && conn.is(kept_conn))) {
                    with_connection(
                        me, [&](const py::object &c) { st->alias = rowid_alias(c, table); });
                    st->paged = !st->alias.empty();
                }
                if (!st->paged && conn.is_none()) conn = me.attr("_get_connection")();
                if (!st->paged) {
                    py::dict kw;
                    kw["chunksize"] = chunk_size;
                    py::str text(sql);
                    st->frames =
                        py::iter(call_parked(read_sql.ptr(), {text.ptr(), conn.ptr()}, kw.ptr()));
                }
            }
            if (!st->paged) return next_parked(st->frames);

            std::string cond = where;
            py::list params;
            if (!st->last.is_none()) {
                cond = (cond.empty() ? "" : cond + " AND ") + st->alias + " > ?";
                params.append(st->last);
            }
            params.append(limit);
            const std::string page = "SELECT " + st->alias + ", * FROM " + quote_ident(table) +
                                     (cond.empty() ? "" : " WHERE " + cond) + " ORDER BY " +
                                     st->alias + " LIMIT ?;";
            py::object frame;
            with_connection(me, [&](const py::object &c) {
                py::dict kw;
                kw["params"] = params;
                py::str text(page);
                frame = call_parked(read_sql.ptr(), {text.ptr(), c.ptr()}, kw.ptr());
            });
            const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(frame));
            if (n == 0) {
                st->done = true;
                return py::object();
            }
            py::object iloc = frame.attr("iloc");
            st->last = iloc.attr("__getitem__")(py::make_tuple(n - 1, 0)).attr("item")();
            if (rich_compare(py::int_(n), limit, Py_LT)) st->done = true;
            return iloc.attr("__getitem__")(
                py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                               py::slice(py::int_(1), py::none(), py::none())));
        });
    return self.attr("preprocess")(lazy);
}

void sql_close(py::object self) {
    py::object conn = self.attr("_connector");
    if (!truthy(conn)) return;
    try {
        conn.attr("close")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        mattr("user_warning")(py::str("Error closing sql connection: ") + py::str(e.value()));
    }
}

TESSARYN_MEMBERS(DataManagerSql) {
    c.method("_read_data(self, chunk_size, condition=None)",
             "The whole data table as a lazy sequence of preprocessed Dataset records of\n"
             "at most `chunk_size` rows (removed rows left out).  `condition` is SQL text\n"
             "added to the statement as it is: a trusted input of the caller's own, never\n"
             "a value taken from outside (values are to be bound, not written into it).",
             sql_read_data);
    c.method("_query_params_to_chunks(self, indices)",
             "`indices` cut into consecutive chunks of at most MAX_QUERY_VARIABLES_NUMBER\n"
             "values (one chunk when there is no bound).",
             sql_query_params_to_chunks);
    c.method("_get_by_index(self, indices, as_df=False, with_props=False, with_removed=False)",
             "The stored rows with the index values `indices` (every row when None), in\n"
             "the database's order: a Dataset, or a data frame indexed by the index\n"
             "column when `as_df`.  Rows recorded as removed are left out unless\n"
             "`with_removed`.",
             sql_get_by_index);
    c.method("_get_orig_by_index(self, indices, with_index=False)",
             "The original rows with the index values `indices` (every row when None),\n"
             "with the index column only when `with_index`.",
             sql_get_orig_by_index);
    c.method("_held_indices(self, indices)",
             "The stored index values among `indices`, each once (removed ones\n"
             "included); only the index column is read.  None when there is no data\n"
             "table yet.",
             sql_held_indices);
    c.method("_close(self)", "Close the connection; a failure becomes a warning.", sql_close);
}

}  // namespace
