// DataManagerSql: the generic SQL manager over a caller's connection.
//
// The manager keeps the connection it was given and never checks it; the
// table primitives are placeholders a back end overrides: create_table_from_df
// (marked abstract) does nothing, add and update_data raise
// NotImplementedError without a message.
//
// The data table: one column per entry of the dataset schema's column list
// (index column first, then the features, then the target), with the
// schema's property columns placed after the features and before the
// target, the order of the frames the store writes; the index column is the
// primary key.  Set up again with the same columns, the data table and the
// table of removed index values are kept as they are (a partial build adds
// rows to them); a data table of other columns is replaced, and the table of
// removed index values emptied with it.
#include "sql_internal.hpp"

#include <utility>

using namespace tessaryn;
using namespace tessaryn::sql;

namespace {

void sql_init(py::object self, py::object schema, py::object connector, py::dict kwargs) {
    super_of("DataManagerSql", self).attr("__init__")(schema, **kwargs);
    self.attr("_connector") = connector;
}

py::object sql_connector(py::object self) { return self.attr("_connector"); }

py::object sql_table_name(py::object self) {
    return self.attr("dataset_schema").attr("table_name");
}

void sql_create_table_from_df(py::object, py::object, py::object, py::object) {}

void sql_add(py::object, py::object, py::object, py::object, py::object) {
    raise_none(PyExc_NotImplementedError);
}

void sql_update_data(py::object, py::object, py::object) { raise_none(PyExc_NotImplementedError); }

py::object sql_get_connection(py::object self) { return self.attr("connector"); }

// The data table's columns: the schema's list with the property columns
// after the features, before the target (a property column whose name the
// list holds already is not added twice).
py::list table_columns(const py::object &ds) {
    py::list columns;
    for (py::handle c : ds.attr("columns")) columns.append(c);
    py::object props = ds.attr("properties_cols");
    if (props.is_none() || !truthy(props)) return columns;

    py::set names;
    for (py::handle c : columns) names.add(c.attr("name"));
    py::object target = ds.attr("target_col");
    Py_ssize_t at = static_cast<Py_ssize_t>(columns.size());
    if (!target.is_none()) {
        py::object target_name = target.attr("name");
        for (Py_ssize_t i = at - 1; i >= 0; --i) {
            if (identical_or_equal(columns[static_cast<std::size_t>(i)].attr("name"),
                                   target_name)) {
                at = i;
                break;
            }
        }
    }
    for (py::handle p : props) {
        py::object name = p.attr("name");
        if (PySequence_Contains(names.ptr(), name.ptr()) == 1) continue;
        if (PyErr_Occurred()) throw py::error_already_set();
        if (PyList_Insert(columns.ptr(), at++, p.ptr()) < 0) throw py::error_already_set();
        names.add(name);
    }
    return columns;
}

// The database file as a normalised absolute path, or None for a store
// in memory (which holds only what this manager wrote) or without a file.
py::object own_file_key(const py::object &self) {
    if (truthy(py::getattr(self, "in_memory", py::bool_(false)))) return py::none();
    py::object db_file = py::getattr(self, "db_file", py::none());
    if (db_file.is_none()) return py::none();
    py::object path = mattr("os").attr("path");
    return path.attr("normpath")(path.attr("abspath")(mattr("os").attr("fspath")(db_file)));
}

bool has_rows(const py::object &self, const py::handle &table) {
    bool found = false;
    with_connection(self, [&](const py::object &conn) {
        py::str text("SELECT 1 FROM " + quote_ident(table) + " LIMIT 1;");
        py::object cur = method_parked(conn, "execute", {text.ptr()});
        found = !method_parked(cur, "fetchone").is_none();
        method_parked(cur, "close");
    });
    return found;
}

// Setting up the tables replaces them: refused, before anything changes,
// when the database file holds rows in them that this manager did not
// write there (another store's, or a file the user named), unless the
// manager set them up there itself or was loaded onto that file.
void refuse_foreign_tables(const py::object &self) {
    py::object key = own_file_key(self);
    py::object exists = py::getattr(self, "exists", py::none());
    if (key.is_none() || exists.is_none()) return;
    py::object own = py::getattr(self, "_own_db", py::none());
    if (!own.is_none() && rich_compare(own, key, Py_EQ)) return;
    std::vector<py::object> tables{
        self.attr("table_name"),
        py::str(py::str(self.attr("table_name")).cast<std::string>() + "_removed")};
    if (truthy(self.attr("schema").attr("save_orig"))) tables.push_back(orig_table(self));
    for (const auto &t : tables)
        if (truthy(exists(t)) && has_rows(self, t))
            raise_fmt(PyExc_ValueError,
                      "The database file %R already holds rows in table %R that this store did "
                      "not write: they are kept and the store is not set up there (give it "
                      "another db_file, or load the store that was saved there)",
                      self.attr("db_file").ptr(), t.ptr());
}

// The columns of table `name` as (name, part of the primary key) pairs, in
// table order; empty when the table does not exist or the connection is not
// an SQLite one (whose layout this manager can read).
std::vector<std::pair<std::string, bool>> sqlite_layout(const py::object &self,
                                                        const py::handle &name) {
    std::vector<std::pair<std::string, bool>> layout;
    with_connection(self, [&](const py::object &conn) {
        if (!py::isinstance(conn, mattr("sqlite3").attr("Connection"))) return;
        py::str text("PRAGMA table_info(" + quote_ident(name) + ");");
        py::object cur = method_parked(conn, "execute", {text.ptr()});
        for (py::handle row : method_parked(cur, "fetchall"))
            layout.emplace_back(py::str(row[py::int_(1)]).cast<std::string>(),
                                truthy(row[py::int_(5)]));
        method_parked(cur, "close");
    });
    return layout;
}

// Whether the data table the manager set up before is there with the
// columns of `names` (in that order) and its key on the index column only:
// set up again for the same layout, the store keeps it, with the rows of
// every earlier build and the index values removed from them.
bool same_data_table(const py::object &self, const py::list &names, const py::object &index_col) {
    if (!py::hasattr(self, "exists") || !truthy(self.attr("exists")(self.attr("table_name"))))
        return false;
    auto layout = sqlite_layout(self, self.attr("table_name"));
    if (layout.size() != names.size()) return false;
    const std::string key = py::str(index_col).cast<std::string>();
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const std::string name = py::str(names[i]).cast<std::string>();
        if (layout[i].first != name || layout[i].second != (name == key)) return false;
    }
    return true;
}

void sql_prepare_schema(py::object self) {
    refuse_foreign_tables(self);
    py::list columns = table_columns(self.attr("dataset_schema"));
    py::list names, untyped;
    py::dict dtypes;
    for (py::handle c : columns) {
        py::object name = c.attr("name");
        names.append(name);
        py::object dtype = c.attr("dtype");
        // A column whose dtype is not known yet stays a column of objects,
        // declared without a type.
        if (!dtype.is_none())
            dtypes[name] = dtype;
        else
            untyped.append(name);
    }
    py::object pd = mattr("pd");
    py::object df = pd.attr("DataFrame")(py::arg("columns") = names).attr("astype")(dtypes);
    df.attr("attrs")[py::str(kUntyped)] = untyped;
    py::object index_col = self.attr("index_col");
    py::list key_cols;
    key_cols.append(index_col);
    if (same_data_table(self, names, index_col)) {
        // Every build and partial build sets the tables up: the rows stored
        // so far stay, and so does the record of the removed ones (made
        // when missing, as a new store has it).
        py::str removed(py::str(self.attr("table_name")).cast<std::string>() + "_removed");
        if (!truthy(self.attr("exists")(removed)))
            self.attr("create_table_from_df")(removed, df.attr("__getitem__")(key_cols),
                                              py::arg("keys") = index_col);
    } else {
        self.attr("create_table_from_df")(self.attr("table_name"), df, py::arg("keys") = index_col);
        // A new data table starts with nothing removed: index values removed
        // from an earlier table of that name must not hide the new rows.
        py::object removed = removed_table(self);
        if (!removed.is_none())
            self.attr("create_table_from_df")(removed, df.attr("__getitem__")(key_cols),
                                              py::arg("keys") = index_col);
    }
    py::object key = own_file_key(self);
    if (!key.is_none()) self.attr("_own_db") = key;
}

TESSARYN_MEMBERS(DataManagerSql) {
    c.doc(
        "Data manager that keeps the processed rows (and on request the original\n"
        "rows) in tables of an SQL database reached through the connection given\n"
        "as `connector`.  Creating, appending to and replacing tables is left to a\n"
        "subclass for a particular database.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "schema : DMSchemaSql or dict, default None\n"
        "    The store's schema.\n"
        "connector : object, default None\n"
        "    The database connection the store works through.\n"
        "**kwargs\n"
        "    Passed to the data manager (`working_directory`, ...).");
    c.attr("schema_cls", mattr("DMSchemaSql"));
    c.attr("MAX_QUERY_VARIABLES_NUMBER", py::none());

    c.method("__init__(self, schema=None, connector=None, **kwargs)", nullptr, sql_init);
    c.property("connector", "The connection object given to the constructor (unchecked).",
               sql_connector);
    c.property("table_name", "Name of the data table: the dataset schema's table_name.",
               sql_table_name);
    c.abstract_method("create_table_from_df(self, table_name, df, keys=None)",
                      "Create a table with the columns of a data frame.\n"
                      "\n"
                      "A database back end provides it; here it does nothing.\n"
                      "\n"
                      "Parameters\n"
                      "----------\n"
                      "table_name : str\n"
                      "    Name of the new table.\n"
                      "df : pandas.DataFrame\n"
                      "    A frame whose columns and dtypes give the table's columns and types.\n"
                      "keys : str or list of str, default None\n"
                      "    The columns of the primary key.",
                      sql_create_table_from_df);
    c.method("add(self, table_name, data, index=True, async_mode=False)",
             "Append the rows of a data frame to a table.\n"
             "\n"
             "A database back end provides it.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "table_name : str\n"
             "    Name of the table.\n"
             "data : pandas.DataFrame\n"
             "    The rows to append.\n"
             "index : bool, default True\n"
             "    Also write the frame's row index as columns.\n"
             "async_mode : bool, default False\n"
             "    Return before the rows are written.\n"
             "\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    Always: use a manager for a particular database, such as\n"
             "    `DataManagerSqlite`.",
             sql_add);
    c.method("update_data(self, table_name, data)",
             "Replace stored rows by the rows of a data frame with the same index values.\n"
             "\n"
             "A database back end provides it.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "table_name : str\n"
             "    Name of the table.\n"
             "data : pandas.DataFrame\n"
             "    The new rows, with their index column.\n"
             "\n"
             "Raises\n"
             "------\n"
             "NotImplementedError\n"
             "    Always: use a manager for a particular database, such as\n"
             "    `DataManagerSqlite`.",
             sql_update_data);
    c.method("_get_connection(self)", "The connection of one operation: the connector.",
             sql_get_connection);
    c.method("_prepare_schema(self)",
             "Create the data table from the dataset schema: index column, features,\n"
             "property columns, target, with the index column as primary key.  A data\n"
             "table of the same columns is kept, with its rows and removed index values.",
             sql_prepare_schema);
}

}  // namespace
