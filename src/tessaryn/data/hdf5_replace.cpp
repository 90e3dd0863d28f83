// DataManagerHDF5: overwriting stored rows, removing nodes and their index
// entries.
//
// Overwriting (`_replace`) reaches every stored copy of each index value
// (the first stored row, later copies in other nodes or the same node, and
// the buffer's), takes the last given row for a value given more than once,
// and checks and converts every node table's rows before the first write:
// a call that fails writes nothing.
//
// Removing a node drops its index entries first (its index rows, its
// buffer index rows and its table mapping row), so that no index row ever
// points at removed arrays, and then its arrays: idx, X, y and the property
// rows (PyTables), and each array-valued feature's dataset (h5py).  A table number is never
// given out again: the largest number ever used stays with the store (an
// attribute of the table root group) and new tables count on from it.
#include "hdf5_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::hdf5;

namespace {

const char *const kLastTableAttr = "last_table_idx";

}  // namespace

namespace tessaryn::hdf5 {

long long last_table_number(const py::object &self, const py::object &store) {
    py::object node = store.attr("get_node")(self.attr("table_root_path"));
    if (node.is_none()) return 0;
    py::object attrs = node.attr("_v_attrs");
    if (!contains(attrs.attr("_v_attrnames"), py::str(kLastTableAttr))) return 0;
    py::object value = attrs.attr(kLastTableAttr);
    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!as_int) {
        PyErr_Clear();
        return 0;
    }
    return as_int.cast<long long>();
}

}  // namespace tessaryn::hdf5

namespace {

void remember_table_number(const py::object &self, const py::object &store, long long number) {
    if (number <= last_table_number(self, store)) return;
    py::object node = store.attr("get_node")(self.attr("table_root_path"));
    if (node.is_none()) return;
    py::setattr(node.attr("_v_attrs"), kLastTableAttr, np_mod().attr("int64")(number));
}

// ------------------------------------------------------------ replacing rows

struct Prepared {
    py::object node;  // the PyTables array
    py::object rows;  // int64 positions, ascending
    py::object values;
    bool matrix;
};

// Refuse non-finite values headed for an integer array (the cast would
// store garbage).
void check_cast(const py::object &values, const py::object &dtype, const char *what) {
    py::object np = np_mod();
    const char to = np.attr("dtype")(dtype).attr("kind").cast<std::string>()[0];
    const char from = values.attr("dtype").attr("kind").cast<std::string>()[0];
    if ((to == 'i' || to == 'u' || to == 'b') && (from == 'f' || from == 'c') &&
        !truthy(np.attr("isfinite")(values).attr("all")()))
        raise_fmt(PyExc_ValueError,
                  "%s holds missing or infinite values, which cannot be stored as %S", what,
                  np.attr("dtype")(dtype).ptr());
}

void hdf_replace(py::object self, py::object indices, py::object X, py::object y) {
    py::object np = np_mod();
    py::object asked = np.attr("asarray")(indices);
    if (np.attr("ndim")(asked).cast<int>() != 1) asked = np.attr("ravel")(asked);
    const Py_ssize_t n = length_of(asked);
    std::vector<StoredCopies> groups = resolve_all_copies(self, asked);
    if (X.is_none() && y.is_none()) return;

    py::object Xa, ya;
    if (!X.is_none()) {
        Xa = np.attr("asarray")(X);
        if (np.attr("ndim")(Xa).cast<int>() != 2)
            raise(PyExc_ValueError, "X must be a two-dimensional array of feature rows");
        py::tuple shape = Xa.attr("shape");
        if (shape[0].cast<Py_ssize_t>() != n)
            raise_fmt(PyExc_ValueError, "X has %zd rows but there are %zd index values",
                      shape[0].cast<Py_ssize_t>(), n);
        // Array-valued features are stored apart, not in X: full rows lose
        // those columns, as when they were written.
        py::object afs = self.attr("data_params_internal").attr("array_features_");
        const Py_ssize_t ncols = shape[1].cast<Py_ssize_t>();
        if (!afs.is_none() && length_of(afs) > 0 &&
            ncols == length_of(self.attr("features_cols"))) {
            py::list keep;
            for (Py_ssize_t p = 0; p < ncols; ++p)
                if (!contains(afs, py::int_(p))) keep.append(py::int_(p));
            py::object all = py::slice(py::none(), py::none(), py::none());
            Xa = Xa[py::make_tuple(all, keep)].attr("astype")(np.attr("float64"));
        }
    }
    if (!y.is_none()) {
        ya = np.attr("asarray")(y);
        if (np.attr("ndim")(ya).cast<int>() != 1) ya = np.attr("ravel")(ya);
        if (length_of(ya) != n)
            raise_fmt(PyExc_ValueError, "y has %zd values but there are %zd index values",
                      length_of(ya), n);
    }
    if (groups.empty()) return;

    with_store(self, "_get_connection", "a", [&](py::object h) {
        const std::string root = text_of(self.attr("table_root_path"));
        std::vector<Prepared> writes;
        // Every table is checked and its rows converted before any write.
        for (const StoredCopies &g : groups) {
            const std::string name = text_of(g.table_name);
            py::array_t<std::int64_t> rows((py::ssize_t)g.rows.size());
            py::array_t<std::int64_t> inputs((py::ssize_t)g.inputs.size());
            std::copy(g.rows.begin(), g.rows.end(), rows.mutable_data());
            std::copy(g.inputs.begin(), g.inputs.end(), inputs.mutable_data());
            const std::int64_t last_row = g.rows.back();
            auto node_of = [&](const char *field, const char *missing) {
                py::str path(root + "/" + field + "/" + name);
                if (!contains(h, path)) raise_fmt(PyExc_ValueError, missing, py::str(name).ptr());
                py::object node = stored_array(h, path);
                py::tuple shape = node.attr("shape");
                if (shape.size() == 0 || shape[0].cast<std::int64_t>() <= last_row)
                    raise_fmt(PyExc_ValueError,
                              "The index rows of node table %R point past its stored rows",
                              py::str(name).ptr());
                return node;
            };
            if (Xa) {
                py::object node = node_of("X", "Node table %R has no stored feature rows");
                py::tuple shape = node.attr("shape");
                const Py_ssize_t width = py::tuple(Xa.attr("shape"))[1].cast<Py_ssize_t>();
                if (shape.size() != 2 || shape[1].cast<Py_ssize_t>() != width)
                    raise_fmt(PyExc_ValueError,
                              "The new feature rows have %zd columns but node table %R stores %S",
                              width, py::str(name).ptr(),
                              (shape.size() == 2 ? py::object(shape[1]) : py::object(shape)).ptr());
                py::object values = Xa.attr("take")(inputs, py::arg("axis") = 0);
                check_cast(values, node.attr("dtype"), "X");
                values = values.attr("astype")(node.attr("dtype"));
                writes.push_back({node, rows, values, true});
            }
            if (ya) {
                py::object node = node_of("y", "Node table %R was stored without targets");
                py::object values = ya.attr("take")(inputs);
                if (contains(node.attr("_v_attrs"), py::str("utf8_text"))) {
                    // Text targets are stored as UTF-8 bytes of a fixed width.
                    const Py_ssize_t width = node.attr("dtype").attr("itemsize").cast<Py_ssize_t>();
                    py::list encoded;
                    for (py::handle v : values.attr("tolist")()) {
                        const std::string bytes = text_of(v, "target value");
                        if ((Py_ssize_t)bytes.size() > width)
                            raise_fmt(
                                PyExc_ValueError,
                                "The target value %R is longer than the %zd bytes node table %R "
                                "stores",
                                v.ptr(), width, py::str(name).ptr());
                        encoded.append(py::bytes(bytes));
                    }
                    values = np.attr("array")(encoded, py::arg("dtype") = node.attr("dtype"));
                } else {
                    check_cast(values, node.attr("dtype"), "y");
                    values = values.attr("astype")(node.attr("dtype"));
                }
                writes.push_back({node, rows, values, false});
            }
        }
        // PyTables takes a coordinate list only ascending and without
        // repeats: the rows are both.
        py::object all = py::slice(py::none(), py::none(), py::none());
        for (Prepared &w : writes) {
            if (w.matrix)
                w.node.attr("__setitem__")(py::make_tuple(w.rows.attr("tolist")(), all), w.values);
            else
                w.node.attr("__setitem__")(w.rows, w.values);
        }
    });
}

// ------------------------------------------------------------ index entries

// Drop the rows of table number `number` from the index table `key`; the
// table goes when nothing is left (pandas writes no empty table).
void drop_index_rows(const py::object &self, const py::object &store, const py::object &key,
                     long long number) {
    if (!contains(store, key)) return;
    py::object storer = store.attr("get_storer")(key);
    if (truthy(storer.attr("is_table"))) {
        store.attr("remove")(key, py::arg("where") = "table_idx == " + std::to_string(number));
        if (store.attr("get_storer")(key).attr("nrows").cast<long long>() == 0)
            store.attr("remove")(key);
        return;
    }
    py::object frame = stored_frame(store, key);
    py::object kept = frame[frame[py::str("table_idx")].attr("__ne__")(number)];
    if (length_of(kept) == length_of(frame)) return;
    store.attr("remove")(key);
    if (length_of(kept) == 0) return;
    py::list dc;
    dc.append(self.attr("index_col"));
    dc.append("table_idx");
    dc.append("idx");
    store.attr("put")(key, kept, py::arg("format") = "table", py::arg("data_columns") = dc,
                      py::arg("index") = false, **checksum_kwargs());
}

void hdf_remove_index(py::object self, py::object table_name) {
    with_store(self, "_get_connection_pd", "a", [&](py::object store) {
        py::object path = self.attr("table_mapping_path");
        // No mapping: no table is registered, so there is nothing to drop.
        if (!contains(store, path)) return;
        py::object mapping = stored_frame(store, path);
        py::object selected = mapping[py::str("table_name")].attr("__eq__")(table_name);
        const long long count = selected.attr("sum")().cast<long long>();
        if (count == 0) return;
        if (count > 1)
            raise(PyExc_AssertionError,
                  "Multiple nodes found with table name " + text_of(table_name));
        py::object numbers = mapping[py::str("table_idx")];
        const long long number = numbers[selected].attr("iloc")[py::int_(0)].cast<long long>();

        // The number stays taken, also once its row is gone.
        remember_table_number(self, store, numbers.attr("max")().cast<long long>());
        drop_index_rows(self, store, self.attr("indices_table_path"), number);
        drop_index_rows(self, store, self.attr("indices_buffer_table_path"), number);

        py::object rest = mapping[selected.attr("__invert__")()];
        store.attr("remove")(path);
        if (length_of(rest) > 0) {
            py::list dc;
            dc.append("table_name");
            dc.append("table_idx");
            py::dict min_itemsize;
            min_itemsize["table_name"] = py::int_(100);
            store.attr("put")(path, rest, py::arg("format") = "table", py::arg("data_columns") = dc,
                              py::arg("min_itemsize") = min_itemsize, py::arg("index") = false,
                              **checksum_kwargs());
        }
        self.attr("_clear_cache")();
    });
}

// ------------------------------------------------------------ removing nodes

void hdf_remove_nodes(py::object self, py::object node_ids) {
    check_list(node_ids, "node_ids");
    // Every name is derived (and checked) before anything is removed.
    std::vector<py::object> names;
    py::object name_of = mattr("_get_table_name_by_node_id");
    for (py::handle id : py::list(node_ids)) {
        py::object name = name_of(id);
        if (name.is_none() || !truthy(name)) continue;
        names.push_back(name);
    }
    if (names.empty()) return;
    py::object os = mattr("os");
    py::object db_file = self.attr("db_file");
    if (db_file.is_none() || !truthy(os.attr("path").attr("exists")(db_file))) return;

    std::vector<std::string> array_columns;
    py::object afs = self.attr("data_params_internal").attr("array_features_");
    if (!afs.is_none()) {
        py::list cols = self.attr("features_cols");
        const Py_ssize_t ncols = length_of(cols);
        for (py::handle p : afs) {
            const Py_ssize_t pos = p.cast<Py_ssize_t>();
            if (pos >= 0 && pos < ncols) array_columns.push_back(text_of(cols[pos]));
        }
    }
    py::object no_such = mattr("pt").attr("NoSuchNodeError");
    const std::string root = text_of(self.attr("table_root_path"));

    for (const py::object &name : names) {
        const std::string table = text_of(name);
        self.attr("_remove_index")(name);
        with_store(self, "_get_connection", "a", [&](py::object h) {
            // Each object on its own: a missing one leaves the others to go.
            auto remove = [&](const std::string &where) {
                py::str path(where);
                try {
                    if (contains(h, path)) h.attr("remove_node")(path, py::arg("recursive") = true);
                } catch (py::error_already_set &e) {
                    if (!e.matches(no_such)) throw;
                }
            };
            for (const char *field : {"idx", "X", "y"}) remove(root + "/" + field + "/" + table);
            remove("/props/" + table);
        });
        if (array_columns.empty()) continue;
        // The array-valued features are h5py's variable-length datasets
        // (a type PyTables does not know): removed through h5py.
        with_store(self, "_get_connection_h5", "a", [&](py::object f) {
            for (const std::string &column : array_columns) {
                py::str path(root + "/Array/" + column + "/" + table);
                if (contains(f, path)) f.attr("__delitem__")(path);
            }
        });
    }
}

TESSARYN_MEMBERS(DataManagerHDF5) {
    c.method("_replace(self, indices, X, y=None)",
             "Overwrite, in every stored copy, the feature rows (`X`) and the targets\n"
             "(`y`) of the index values `indices`; row i of `X` and element i of `y`\n"
             "belong to the i-th value, the last one winning for a value given twice.\n"
             "Values that are not stored are skipped.  Every node table is checked\n"
             "before the first write, so a refused call changes nothing.",
             hdf_replace);
    c.method("_remove_index(self, table_name)",
             "Drop the node table `table_name` from the table mapping and its rows\n"
             "from both index tables; its number is not given out again.  Nothing\n"
             "happens when the name is not registered.",
             hdf_remove_index);
    c.method("_remove_nodes(self, node_ids)",
             "Remove the stored rows of the nodes of the list `node_ids`: their index\n"
             "entries, then their index, feature and target arrays, property rows and\n"
             "array-valued features.  Unknown nodes are skipped.",
             hdf_remove_nodes);
}

}  // namespace
