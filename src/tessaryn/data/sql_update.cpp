// DataManagerSqlite.update_data: stored rows replaced by new versions
// through a temporary table.
//
// One transaction: the new rows go into a temporary table, the stored rows
// with the same index values are deleted, the new rows are copied in by
// column name and the temporary table is dropped.  When any step fails the
// whole update is rolled back, the stored rows and no temporary table left.
// A frame whose columns are not the table's, or a table without the
// manager's index column, is refused before anything is written.
#include "sql_internal.hpp"

#include <algorithm>

using namespace tessaryn;
using namespace tessaryn::sql;

namespace {

void lite_update_data(py::object self, py::object table_name, py::object data) {
    const std::string temp =
        "table_" + py::str(mattr("uuid").attr("uuid4")().attr("hex")).cast<std::string>();
    py::object index_col = self.attr("index_col");
    with_connection(self, [&](const py::object &conn) {
        in_transaction(conn, [&] {
            std::vector<std::string> table_cols, frame_cols;
            py::str text("PRAGMA table_info(" + quote_ident(table_name) + ");");
            py::object cur = method_parked(conn, "execute", {text.ptr()});
            for (py::handle row : method_parked(cur, "fetchall"))
                table_cols.push_back(py::str(row[py::int_(1)]).cast<std::string>());
            cur.attr("close")();
            for (py::handle c : data.attr("columns"))
                frame_cols.push_back(py::str(c).cast<std::string>());
            std::vector<std::string> a = table_cols, b = frame_cols;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            if (table_cols.empty() || a != b || std::adjacent_find(b.begin(), b.end()) != b.end())
                raise_fmt(PyExc_ValueError,
                          "The frame's columns %R are not the columns of table %R",
                          py::list(data.attr("columns")).ptr(), table_name.ptr());
            // Rows are matched by the index column: a table without it would
            // have the DELETE compare a text literal (SQLite reads a double-quoted
            // name it cannot resolve as text) and take out every other row.
            const std::string idx_name = py::str(index_col).cast<std::string>();
            if (std::find(table_cols.begin(), table_cols.end(), idx_name) == table_cols.end())
                raise_fmt(PyExc_ValueError,
                          "Table %R has no column %R (the index column): its rows cannot be "
                          "matched to the frame's",
                          table_name.ptr(), py::str(index_col).ptr());

            py::str temp_name(temp);
            append_rows(conn, temp_name, data, false);
            const std::string target = quote_ident(table_name), tmp = quote_ident(temp_name),
                              idx = quote_ident(index_col);
            std::string cols;
            for (std::size_t i = 0; i < frame_cols.size(); ++i)
                cols += (i ? ", " : "") + quote_ident(py::str(frame_cols[i]));
            execute(conn, "DELETE FROM " + target + " WHERE " + idx + " IN (SELECT " + idx +
                              " FROM " + tmp + ");");
            execute(conn, "INSERT INTO " + target + " (" + cols + ") SELECT " + cols + " FROM " +
                              tmp + ";");
            execute(conn, "DROP TABLE " + tmp + ";");
        });
    });
}

TESSARYN_MEMBERS(DataManagerSqlite) {
    c.method("update_data(self, table_name, data)",
             "Replace stored rows by the rows of a data frame with the same index values.\n"
             "\n"
             "Rows of `data` whose index value is not stored are added.  All rows are\n"
             "written or none.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "table_name : str\n"
             "    Name of the table.\n"
             "data : pandas.DataFrame\n"
             "    The new rows, with the table's columns and the index as an ordinary\n"
             "    column.",
             lite_update_data);
}

}  // namespace
