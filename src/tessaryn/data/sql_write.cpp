// DataManagerSql's writes: the rows of a tree node (and their original
// rows), new features or targets of stored rows, and removals.
//
// The hooks go through the table primitives by attribute lookup
// (create_table_from_df, add, update_data), which a back end provides.
// Removed index values are kept in a table of the store's own beside the
// data table ("<table>_removed", keyed by the index column), so the
// database keeps them; reads leave those rows out.
#include "sql_internal.hpp"

#include <algorithm>

using namespace tessaryn;
using namespace tessaryn::sql;

namespace tessaryn::sql {

namespace {

std::string ascii_lower(std::string text) {
    for (char &ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

}  // namespace

py::str orig_table(const py::object &self) {
    const std::string data = py::str(self.attr("table_name")).cast<std::string>();
    const std::string taken[] = {ascii_lower(data), ascii_lower(data + "_removed")};
    std::string name =
        py::str(self.attr("schema").attr("data_schema").attr("table_name")).cast<std::string>();
    while (ascii_lower(name) == taken[0] || ascii_lower(name) == taken[1]) name += "_orig";
    return py::str(name);
}

std::vector<std::string> stored_names(const py::list &names) {
    std::vector<std::string> texts, lower;
    for (py::handle n : names) {
        texts.push_back(py::str(n).cast<std::string>());
        lower.push_back(ascii_lower(texts.back()));
    }
    std::vector<std::string> out, used;
    auto taken = [&](const std::string &l) {
        return std::find(used.begin(), used.end(), l) != used.end();
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string name = texts[i];
        if (name.empty() || taken(lower[i])) {
            for (int k = 1;; ++k) {
                name = texts[i] + "_" + std::to_string(k);
                const std::string l = ascii_lower(name);
                if (!taken(l) && std::find(lower.begin(), lower.end(), l) == lower.end()) break;
            }
        }
        used.push_back(ascii_lower(name));
        out.push_back(name);
    }
    return out;
}

}  // namespace tessaryn::sql

namespace {

void sql_save_selected_samples(py::object self, py::object dataset, py::object indices,
                               py::object async_mode, py::object /*node_id*/,
                               py::object /*is_buffer*/) {
    py::object Dataset = mattr("Dataset");
    py::object np = mattr("np");
    py::object ds = Dataset(*py::tuple(py::iter(dataset)));
    if (!indices.is_none()) {
        py::object mask = np.attr("isin")(ds.attr("ind"), indices);
        py::list fields;
        for (py::handle f : ds)
            fields.append(f.is_none() ? py::object(py::none())
                                      : py::object(np.attr("asarray")(f)[mask]));
        ds = Dataset(*fields);
    }
    py::object df =
        self.attr("_dataset_to_df")(ds.attr("ind"), ds.attr("X"), ds.attr("y"), ds.attr("props"));
    df = df.attr("set_index")(self.attr("index_col"));
    self.attr("add")(self.attr("table_name"), df, py::arg("async_mode") = async_mode);

    py::object schema = self.attr("schema");
    if (!truthy(schema.attr("save_orig"))) return;
    py::object data_schema = schema.attr("data_schema");
    py::object orig = self.attr("_np_column_stack")(ds.attr("orig"), ds.attr("orig_target"));
    py::object frame = mattr("pd").attr("DataFrame")(orig);
    py::object columns = data_schema.attr("columns");
    if (!columns.is_none()) {
        py::list names;
        for (py::handle c : columns) names.append(c.attr("name"));
        frame.attr("columns") = names;
    }
    frame[data_schema.attr("index_col")] = ds.attr("ind");
    // Stored under names SQLite tells apart ("A" and "a", an index column
    // None beside a column "None", ""); reads give the frame's names back.
    py::list stored;
    for (const auto &n : stored_names(py::list(frame.attr("columns")))) stored.append(py::str(n));
    frame.attr("columns") = stored;
    self.attr("add")(orig_table(self), frame, py::arg("index") = false);
}

void sql_replace(py::object self, py::object indices, py::object X, py::object y) {
    // Rows still queued are written first, so they are read and updated.
    self.attr("commit")();
    py::object np = mattr("np");
    py::object wanted = np.attr("asarray")(indices);
    // Each stored row once, whatever the request repeats.
    py::object stored =
        self.attr("_get_by_index")(mattr("pd").attr("unique")(wanted.attr("ravel")()));
    // The caller's rows follow the stored rows by index value; values that
    // are not stored are skipped; the stored properties stay as read.
    py::object aligned =
        mattr("align_arrays_by_key")(py::make_tuple(stored.attr("ind"), stored.attr("X"),
                                                    stored.attr("y"), stored.attr("props")),
                                     py::make_tuple(wanted, X, y));
    py::list pair = unpack(aligned, 2);
    py::list key = unpack(pair[0], 4);
    py::list group = unpack(pair[1], 3);
    py::object new_X = X.is_none() ? py::object(key[1]) : py::object(group[1]);
    py::object new_y = y.is_none() ? py::object(key[2]) : py::object(group[2]);
    py::object frame = self.attr("dataset_to_df")(key[0], new_X, new_y, key[3]);
    self.attr("update_data")(self.attr("table_name"), frame);
}

py::str removed_name(const py::object &self) {
    return py::str(py::str(self.attr("table_name")).cast<std::string>() + "_removed");
}

void sql_remove(py::object self, py::object s) {
    py::object values = mattr("np").attr("asarray")(s).attr("ravel")();
    // A missing value names no stored row.
    values = values[mattr("pd").attr("notna")(values)];
    if (py::len(values) == 0) return;
    py::dict columns;
    columns[self.attr("index_col")] = values;
    py::object frame = mattr("pd").attr("DataFrame")(columns);
    py::str name = removed_name(self);
    auto record = [&] {
        py::object exists = py::getattr(self, "exists", py::none());
        if (exists.is_none() || !truthy(exists(name))) {
            py::object empty = frame.attr("iloc")[py::slice(0, 0, 1)].attr("copy")();
            // Index values given as objects keep their own kinds (texts, numbers).
            if (rich_compare(values.attr("dtype"), mattr("np").attr("dtype")("O"), Py_EQ)) {
                py::list untyped;
                untyped.append(self.attr("index_col"));
                empty.attr("attrs")[py::str(kUntyped)] = untyped;
            }
            self.attr("create_table_from_df")(name, empty,
                                              py::arg("keys") = self.attr("index_col"));
        }
        // Waited for: a removal is recorded when the call returns.
        self.attr("add")(name, frame, py::arg("index") = false);
    };
    py::object lock = py::getattr(self, "tran_lock", py::none());
    if (lock.is_none())
        record();
    else
        holding(lock, record);
}

void sql_remove_nodes(py::object, py::object) { raise_none(PyExc_NotImplementedError); }

py::object sql_get_removed(py::object self) {
    py::object np = mattr("np");
    py::object name = removed_table(self);
    if (name.is_none()) return np.attr("array")(py::list());
    py::list values;
    const std::string idx = quote_ident(self.attr("index_col"));
    with_connection(self, [&](const py::object &conn) {
        py::str text("SELECT " + idx + " FROM " + quote_ident(name) + ";");
        py::object cur = method_parked(conn, "execute", {text.ptr()});
        for (py::handle row : method_parked(cur, "fetchall")) values.append(row[py::int_(0)]);
        cur.attr("close")();
    });
    return np.attr("array")(values);
}

TESSARYN_MEMBERS(DataManagerSql) {
    c.method("_replace(self, indices, X=None, y=None)",
             "Give the stored rows of `indices` the new features `X` and/or targets `y`\n"
             "(one row per index value, matched by index value); values that are not\n"
             "stored are skipped.",
             sql_replace);
    c.method("_remove(self, s)",
             "Record the index values `s` as removed: reads leave their rows out.", sql_remove);
    c.method("_remove_nodes(self, node_ids)", nullptr, sql_remove_nodes);
    c.method("_get_removed(self)", "The index values recorded as removed.", sql_get_removed);
    c.method(
        "_save_selected_samples(self, dataset, indices, async_mode=False, node_id=None, "
        "is_buffer=False)",
        "Store the rows of `dataset` whose index values are in `indices` (all when\n"
        "None) in the data table, and their original rows when the schema keeps\n"
        "them.",
        sql_save_selected_samples);
}

}  // namespace
