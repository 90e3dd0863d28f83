// DataManagerHDF5: reading stored rows back, by node, by index value and as
// original rows.
//
// Reading by node takes every row of the named node tables, whole, in the
// order of the nodes.  Reading by index value drops the removed values,
// resolves the rest to (node table, row positions, index values) groups and
// reads those rows table by table; the result comes table by table, never
// in request order, and callers that need their own order realign by `ind`.
//
// Within one table the "X" and "y" arrays and the property frame are read
// whole and the rows taken out in memory.  The array-valued features follow
// the threshold rule: when more than SLICE_THRESHOLD of a table's rows are
// asked for, the feature's dataset is read whole; otherwise only the asked
// rows are read from the file, in pieces of at most SLICE_SIZE positions.
// h5py reads a point selection only in strictly increasing order, so each
// piece is read sorted and put back into the asked order.
//
// The handles live for one call; the records hold arrays in memory only.
#include "hdf5_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::hdf5;

namespace {

// The positions of the array-valued feature columns, or an empty list.
std::vector<Py_ssize_t> array_feature_positions(const py::object &self) {
    std::vector<Py_ssize_t> out;
    py::object afs = self.attr("data_params_internal").attr("array_features_");
    if (afs.is_none() || length_of(afs) == 0) return out;
    const Py_ssize_t n = length_of(self.attr("features_cols"));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (contains(afs, py::int_(i))) out.push_back(i);
    return out;
}

// `values` converted to the target field's dtype (as a new array); no
// conversion when the data parameters name no target dtype.
py::object cast_targets(const py::object &self, const py::object &values) {
    py::object target = self.attr("data_params").attr("target");
    if (target.is_none()) return np_mod().attr("array")(values);
    py::object dtype = target.attr("dtype");
    if (dtype.is_none()) return np_mod().attr("array")(values);
    return values.attr("astype")(dtype);
}

// The array `arr` with `columns` inserted as new columns: each (position,
// one-dimensional object array) is inserted before that position, in the
// given (increasing) order.  `arr` is two-dimensional of object dtype.
py::object insert_columns(const py::object &arr,
                          const std::vector<std::pair<Py_ssize_t, py::object>> &columns) {
    py::object np = np_mod();
    py::tuple shape = arr.attr("shape");
    const Py_ssize_t n = shape[0].cast<Py_ssize_t>();
    const Py_ssize_t stored = shape[1].cast<Py_ssize_t>();
    // Final place of every column: -1 - k for the k-th inserted one, else
    // its stored position.
    std::vector<Py_ssize_t> order;
    for (Py_ssize_t j = 0; j < stored; ++j) order.push_back(j);
    for (std::size_t k = 0; k < columns.size(); ++k) {
        Py_ssize_t at = std::min<Py_ssize_t>(columns[k].first, (Py_ssize_t)order.size());
        order.insert(order.begin() + at, -1 - (Py_ssize_t)k);
    }
    py::object out = np.attr("empty")(py::make_tuple(n, (Py_ssize_t)order.size()),
                                      py::arg("dtype") = py::str("O"));
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (Py_ssize_t c = 0; c < (Py_ssize_t)order.size(); ++c) {
        py::object key = py::make_tuple(all, py::int_(c));
        if (order[c] >= 0)
            out[key] = arr[py::make_tuple(all, py::int_(order[c]))];
        else
            out[key] = columns[(std::size_t)(-1 - order[c])].second;
    }
    return out;
}

// `values` (what h5py gives for a variable-length dataset) as a
// one-dimensional object array of one int32 array per row.
py::object as_objects(const py::object &values) {
    py::object np = np_mod();
    if (rich_compare(values.attr("dtype"), np.attr("dtype")("O"), Py_EQ)) return values;
    const Py_ssize_t n = length_of(values);
    py::object out = np.attr("empty")(n, py::arg("dtype") = py::str("O"));
    for (Py_ssize_t k = 0; k < n; ++k) out[py::int_(k)] = values[py::int_(k)];
    return out;
}

// The values of the h5py dataset `dset` at the positions `idx` (in that
// order) as a one-dimensional object array, by the threshold rule.
py::object read_array_feature(const py::object &dset, const py::object &idx) {
    py::object np = np_mod();
    const Py_ssize_t n = length_of(idx);
    const Py_ssize_t rows = length_of(dset);
    const double threshold = mattr("SLICE_THRESHOLD").cast<double>();
    if ((double)n > threshold * (double)rows)
        return as_objects(dset[py::tuple()]).attr("take")(idx);
    py::object pieces = mattr("helpers").attr("arr_to_chunks")(idx, mattr("SLICE_SIZE"));
    py::list parts;
    for (py::handle piece : pieces) {
        // The piece's distinct positions in increasing order, read from the
        // file, then every asked position put back in its place.
        py::object arr = np.attr("asarray")(piece, py::arg("dtype") = np.attr("int64"));
        py::tuple uniq = np.attr("unique")(arr, py::arg("return_inverse") = true);
        py::object got = as_objects(dset[py::list(uniq[0].attr("tolist")())]);
        parts.append(got.attr("take")(uniq[1].attr("reshape")(-1)));
    }
    if (length_of(parts) == 0) return np.attr("empty")(0, py::arg("dtype") = py::str("O"));
    return np.attr("concatenate")(parts);
}

// The rows `idx` of the in-memory array `table`, by the threshold rule:
// one selection above it, pieces of at most SLICE_SIZE positions at or
// below it.  Both give the same rows in the same order.
py::object take_rows(const py::object &table, const py::object &idx) {
    py::object np = np_mod();
    const Py_ssize_t n = length_of(idx);
    const Py_ssize_t rows = length_of(table);
    const double threshold = mattr("SLICE_THRESHOLD").cast<double>();
    if ((double)n > threshold * (double)rows) return table.attr("take")(idx, py::arg("axis") = 0);
    py::object pieces = mattr("helpers").attr("arr_to_chunks")(idx, mattr("SLICE_SIZE"));
    py::list blocks;
    for (py::handle piece : pieces) blocks.append(table.attr("take")(piece, py::arg("axis") = 0));
    if (length_of(blocks) == 0) return table.attr("take")(idx, py::arg("axis") = 0);
    return np.attr("concatenate")(blocks, py::arg("axis") = 0);
}

}  // namespace

namespace tessaryn::hdf5 {

py::object stored_array(const py::object &h, const py::object &path) {
    py::object node = h.attr("get_node")(path);
    py::object pt = mattr("pt");
    if (!py::isinstance(node, pt.attr("Array")) ||
        node.attr("dtype").attr("kind").cast<std::string>() == "O")
        raise_fmt(PyExc_ValueError,
                  "The store object %S is a %s, which this store never writes (it holds numbers "
                  "or bytes only); it is not read",
                  path.ptr(), Py_TYPE(node.ptr())->tp_name);
    return node;
}

// Refuse the VLArrays of pickled objects below `group`; only such leaves
// are loaded (a table is loaded with its column indexes, which costs).
void refuse_pickled_leaves(const py::object &group, const py::object &pt) {
    py::object vlarray = pt.attr("VLArray");
    for (py::handle name : py::list(group.attr("_v_leaves").attr("keys")())) {
        py::object cls = group.attr("_g_get_child_leaf_class")(name, py::arg("warn") = false);
        if (!PyObject_IsSubclass(cls.ptr(), vlarray.ptr())) continue;
        py::object leaf = group.attr("_f_get_child")(name);
        if (py::isinstance(leaf, vlarray) &&
            py::isinstance(leaf.attr("atom"), pt.attr("ObjectAtom")))
            raise_fmt(PyExc_ValueError,
                      "The store object %S holds pickled Python objects, which this store never "
                      "writes; it is not read",
                      leaf.attr("_v_pathname").ptr());
    }
    for (py::handle name : py::list(group.attr("_v_groups").attr("keys")()))
        refuse_pickled_leaves(group.attr("_f_get_child")(name), pt);
}

py::object stored_frame(const py::object &store, const py::object &key) {
    py::object node = store.attr("get_node")(key);
    py::object pt = mattr("pt");
    if (py::isinstance(node, pt.attr("Group"))) {
        refuse_pickled_leaves(node, pt);
        // A table that a killed writer left torn is no longer one PyTables
        // can load.
        if (contains(node, py::str("table")) &&
            py::isinstance(node.attr("_f_get_child")("table"), pt.attr("UnImplemented")))
            raise_damaged(store.attr("filename"), "its table " + text_of(node.attr("_v_pathname")) +
                                                      "/table is no longer a readable table");
    } else if (!node.is_none()) {
        if (py::isinstance(node, pt.attr("VLArray")) &&
            py::isinstance(node.attr("atom"), pt.attr("ObjectAtom")))
            raise_fmt(PyExc_ValueError,
                      "The store object %S holds pickled Python objects, which this store never "
                      "writes; it is not read",
                      node.attr("_v_pathname").ptr());
    }
    try {
        return store.attr("get")(key);
    } catch (py::error_already_set &e) {
        if (!e.matches(pt.attr("HDF5ExtError")) ||
            text_of(e.value()).find("Fletcher32 checksum") == std::string::npos)
            throw;
        raise_damaged(store.attr("filename"),
                      "the checksum of the rows of its table " + text_of(key) + " does not match");
    }
}

}  // namespace tessaryn::hdf5

namespace {

// The open handles of one read.
struct Handles {
    py::object h;  // PyTables file
    // pandas store, opened by the first read of a stored property frame
    // (only when properties are read)
    mutable py::object store;
    py::object f5;  // h5py file (only when there are array-valued features)
    py::object self;
};

py::object node_path(const py::object &self, const char *group, const py::object &table_name) {
    return py::str(text_of(self.attr("table_root_path")) + "/" + group + "/" + text_of(table_name));
}

// The property frame of a node table, or None when none was stored.
py::object props_frame(const Handles &hs, const py::object &table_name) {
    const std::string key = "props/" + text_of(table_name);
    if (!contains(hs.h, py::str("/" + key))) return py::none();
    if (!hs.store) hs.store = hs.self.attr("_get_connection_pd")();
    return stored_frame(hs.store, py::str(key));
}

// The rows of one node table: all of them (`idx` None) or those at the
// positions `idx`, with `ind` their index values (None: the table's own).
py::object read_table(const py::object &self, const Handles &hs, const py::object &table_name,
                      const py::object &idx, py::object ind, bool with_props) {
    py::object np = np_mod();
    py::object root = hs.h.attr("get_node")(self.attr("table_root_path"));
    const bool has_y = contains(root, py::str("y"));
    const bool whole = idx.is_none();

    py::object props_df = with_props ? props_frame(hs, table_name) : py::object(py::none());

    py::object X_table = stored_array(hs.h, node_path(self, "X", table_name)).attr("read")();
    py::object X = whole ? X_table : take_rows(X_table, idx);

    const std::vector<Py_ssize_t> afs = array_feature_positions(self);
    if (!afs.empty()) {
        X = X.attr("astype")(py::str("O"));
        py::list names = self.attr("features_cols");
        std::vector<std::pair<Py_ssize_t, py::object>> columns;
        for (Py_ssize_t i : afs) {
            std::string path = text_of(self.attr("table_root_path")) + "/Array/" +
                               text_of(names[i]) + "/" + text_of(table_name);
            py::object dset = hs.f5[py::str(path)];
            py::object values =
                whole ? as_objects(dset[py::tuple()]) : read_array_feature(dset, idx);
            columns.emplace_back(i, values);
        }
        X = insert_columns(X, columns);
    }

    if (whole) {
        // Text index values are stored as UTF-8 bytes in an array marked so.
        py::object node = stored_array(hs.h, node_path(self, "idx", table_name));
        ind = np.attr("array")(node.attr("read")());
        if (contains(node.attr("_v_attrs"), py::str("utf8_text"))) {
            py::list text;
            for (py::handle b : ind.attr("tolist")()) text.append(b.attr("decode")("utf-8"));
            py::object out = np.attr("empty")(length_of(text), py::arg("dtype") = py::str("O"));
            for (Py_ssize_t k = 0; k < length_of(text); ++k) out[py::int_(k)] = text[k];
            ind = out;
        }
    }

    py::object y = py::none();
    if (has_y) {
        py::object y_node = stored_array(hs.h, node_path(self, "y", table_name));
        py::object y_table = y_node.attr("read")();
        // Text targets are stored as UTF-8 bytes in an array marked so.
        if (contains(y_node.attr("_v_attrs"), py::str("utf8_text"))) {
            py::list text;
            for (py::handle b : y_table.attr("tolist")()) text.append(b.attr("decode")("utf-8"));
            py::object out = np.attr("empty")(length_of(text), py::arg("dtype") = py::str("O"));
            for (Py_ssize_t k = 0; k < length_of(text); ++k) out[py::int_(k)] = text[k];
            y_table = out;
        }
        y = cast_targets(self, whole ? y_table : y_table.attr("take")(idx));
    }

    py::object props = py::none();
    if (!props_df.is_none()) {
        py::object values = props_df.attr("to_numpy")();
        props = whole ? np.attr("array")(values) : values.attr("take")(idx, py::arg("axis") = 0);
    }

    return mattr("Dataset")(py::arg("ind") = ind, py::arg("X") = X, py::arg("y") = y,
                            py::arg("props") = props);
}

// Open the handles a read needs, run `body`, close them (last opened first),
// all under the HDF5 lock.
void with_handles(const py::object &self, bool with_props, bool with_arrays,
                  const std::function<void(Handles &)> &body) {
    Handles hs;
    with_store(self, "_get_connection", "r", [&](py::object h) {
        hs.h = h;
        auto inner = [&]() {
            if (with_arrays) {
                hs.f5 = self.attr("_get_connection_h5")();
                with_conn(hs.f5, [&]() { body(hs); });
            } else {
                body(hs);
            }
        };
        if (!with_props) {
            inner();
            return;
        }
        hs.self = self;
        try {
            inner();
        } catch (...) {
            if (hs.store) {
                try {
                    hs.store.attr("close")();
                } catch (py::error_already_set &) {
                }
            }
            throw;
        }
        if (hs.store) hs.store.attr("close")();
    });
}

// ------------------------------------------------------------ gathering

// Field-wise concatenation of records, rows in list order.  A field that is
// None in every record stays None; where only some records lack it, their
// rows are filled with None so that the rows stay aligned with `ind`.
py::object concat_records(const py::list &given) {
    py::object np = np_mod();
    py::object Dataset = mattr("Dataset");
    const Py_ssize_t nf = length_of(Dataset.attr("_fields"));
    py::list records;
    for (py::handle r : given) records.append(py::tuple(py::reinterpret_borrow<py::object>(r)));
    py::list fields;
    for (Py_ssize_t f = 0; f < nf; ++f) {
        py::list values;
        py::object first_present;
        for (py::handle r : records) {
            py::object v = py::reinterpret_borrow<py::tuple>(r)[f];
            if (!v.is_none() && !first_present) first_present = v;
            values.append(v);
        }
        if (!first_present) {
            fields.append(py::none());
            continue;
        }
        py::tuple tail = py::tuple(
            np.attr("shape")(first_present))[py::slice(py::int_(1), py::none(), py::none())];
        py::list parts;
        for (Py_ssize_t k = 0; k < length_of(values); ++k) {
            py::object v = values[k];
            if (v.is_none()) {
                const Py_ssize_t rows = length_of(py::reinterpret_borrow<py::tuple>(records[k])[0]);
                py::object shape = py::tuple(py::make_tuple(rows)) + tail;
                v = np.attr("full")(shape, py::none(), py::arg("dtype") = py::str("O"));
            }
            parts.append(v);
        }
        fields.append(np.attr("concatenate")(parts));
    }
    return Dataset(*fields);
}

// The data frame of a record: dataset_to_df indexed by the index column.
py::object record_to_frame(const py::object &self, const py::object &rec) {
    py::object y = rec.attr("y");
    py::object props = rec.attr("props");
    // The empty record carries one-dimensional placeholders; a frame needs
    // their two-dimensional, named form (and a target only where the schema
    // names its column).
    if (!y.is_none() && length_of(y) == 0 && self.attr("target_col").is_none()) y = py::none();
    if (!props.is_none() && np_mod().attr("ndim")(props).cast<int>() == 1 &&
        length_of(props) == 0) {
        py::object names = self.attr("properties_cols");
        props = names.is_none() ? py::object(py::none())
                                : np_mod().attr("empty")(py::make_tuple(0, length_of(names)),
                                                         py::arg("dtype") = py::str("O"));
    }
    py::object df = self.attr("dataset_to_df")(rec.attr("ind"), rec.attr("X"), y, props);
    return df.attr("set_index")(self.attr("index_col"));
}

py::object hdf_gather_data(py::object self, py::object data, py::object as_df) {
    py::object np = np_mod();
    py::list records = py::list(data);
    py::object rec;
    const Py_ssize_t n = length_of(records);
    if (n == 0) {
        const Py_ssize_t nf = length_of(self.attr("features_cols"));
        rec = mattr("Dataset")(
            py::arg("ind") = np.attr("array")(py::list(), py::arg("dtype") = np.attr("int32")),
            py::arg("X") = np.attr("ones")(py::make_tuple(0, nf)),
            py::arg("y") = np.attr("array")(py::list()),
            py::arg("props") = np.attr("array")(py::list()));
    } else if (n == 1) {
        rec = records[0];
    } else {
        rec = concat_records(records);
    }
    if (truthy(as_df)) return record_to_frame(self, rec);
    return rec;
}

// ------------------------------------------------------------ by node

py::object hdf_get_by_nodes(py::object self, py::object nodes, py::object as_df,
                            py::object with_props, py::object with_removed) {
    const bool props = truthy(with_props);
    const bool arrays = !array_feature_positions(self).empty();
    py::object result;
    with_handles(self, props, arrays, [&](Handles &hs) {
        py::list records;
        for (py::handle node_id : nodes) {
            py::object table_name = mattr("_get_table_name_by_node_id")(node_id);
            records.append(read_table(self, hs, table_name, py::none(), py::none(), props));
        }
        if (truthy(with_removed)) {
            result = self.attr("_gather_data")(records, as_df);
            return;
        }
        py::object rec = self.attr("_gather_data")(records, false);
        py::tuple kept = self.attr("_exclude_removed")(rec.attr("ind"), rec);
        result = kept[1];
    });
    if (!truthy(with_removed) && truthy(as_df)) return record_to_frame(self, result);
    return result;
}

// ------------------------------------------------------------ by index

// The record `rec` with its targets decoded when they were stored as codes
// of mixed-type labels.
py::object decode_targets(const py::object &self, const py::object &rec) {
    if (!truthy(self.attr("data_params_internal").attr("y_mixed_types"))) return rec;
    py::object y = rec.attr("y");
    if (y.is_none() || length_of(y) == 0) return rec;
    return rec.attr("_replace")(py::arg("y") = self.attr("decode_categorical_y")(y));
}

// Index values given as an iterable that NumPy does not take as a sequence
// (a set, a generator, a dictionary view, ...): drawn once into a list, as
// the public get_by_index takes them.  NumPy would make a set or a generator
// one object, and the read would find no row for it.
py::object index_values(const py::object &indices) {
    PyObject *o = indices.ptr();
    if (indices.is_none() || PyList_Check(o) || PyTuple_Check(o) || PyUnicode_Check(o) ||
        PyBytes_Check(o) || PyByteArray_Check(o) || py::hasattr(indices, "__array__"))
        return indices;
    PyObject *it = PyObject_GetIter(o);
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return indices;  // a single value
    }
    return py::list(py::reinterpret_steal<py::object>(it));
}

py::object hdf_get_by_index(py::object self, py::object indices, py::object as_df,
                            py::object with_props, py::object with_removed) {
    indices = index_values(indices);
    if (!truthy(with_removed)) indices = self.attr("_exclude_removed")(indices);
    py::object groups = self.attr("_resolve_idx")(indices);
    const bool props = truthy(with_props);
    const bool arrays = !array_feature_positions(self).empty();
    py::list records;
    if (length_of(groups) > 0) {
        with_handles(self, props, arrays, [&](Handles &hs) {
            for (py::handle g : groups) {
                py::list parts = unpack(g, 3);
                py::object idx =
                    np_mod().attr("asarray")(parts[1], py::arg("dtype") = np_mod().attr("int64"));
                records.append(
                    read_table(self, hs, parts[0], idx, np_mod().attr("asarray")(parts[2]), props));
            }
        });
    }
    // Gathered as a record and decoded before any frame is made, so the
    // frame's target column (whatever its name) holds the labels.
    py::object rec = decode_targets(self, self.attr("_gather_data")(records, false));
    if (truthy(as_df)) return record_to_frame(self, rec);
    return rec;
}

// ------------------------------------------------------------ original rows

// The frame with the original-data columns and no rows (plus the index
// column when asked for).
py::object empty_orig_frame(const py::object &self, bool with_index, const py::object &indices) {
    py::object pd = mattr("pd");
    py::object np = np_mod();
    py::object data_schema = self.attr("schema").attr("data_schema");
    py::dict columns;
    for (py::handle c : data_schema.attr("columns")) {
        py::object dtype = c.attr("dtype");
        columns[c.attr("name")] = pd.attr("Series")(
            py::list(), py::arg("dtype") = dtype.is_none() ? py::object(py::str("O")) : dtype);
    }
    if (with_index) {
        py::object arr = np.attr("asarray")(indices);
        columns[data_schema.attr("index_col")] = pd.attr("Series")(
            py::list(), py::arg("dtype") = length_of(arr) > 0 ? py::object(arr.attr("dtype"))
                                                              : py::object(py::str("O")));
    }
    return pd.attr("DataFrame")(columns);
}

py::object hdf_get_orig_by_index(py::object self, py::object indices, py::object with_index) {
    indices = self.attr("_exclude_removed")(indices);
    py::object groups = self.attr("_resolve_idx")(indices);
    const bool keep_index = truthy(with_index);
    if (length_of(groups) == 0) return empty_orig_frame(self, keep_index, indices);

    py::object pd = mattr("pd");
    py::list frames;
    with_store(self, "_get_connection_pd", "r", [&](py::object store) {
        const std::string root = text_of(self.attr("orig_table_root_path"));
        for (py::handle g : groups) {
            py::list parts = unpack(g, 3);
            py::object frame = stored_frame(store, py::str(root + "/" + text_of(parts[0])));
            py::object idx =
                np_mod().attr("asarray")(parts[1], py::arg("dtype") = np_mod().attr("int64"));
            frames.append(frame.attr("iloc")[idx]);
        }
    });
    py::object df = length_of(frames) == 1 ? py::object(frames[0]) : pd.attr("concat")(frames);
    if (!keep_index) {
        py::list drop;
        drop.append(self.attr("schema").attr("data_schema").attr("index_col"));
        df = df.attr("drop")(py::arg("columns") = drop);
        df = df.attr("reset_index")(py::arg("drop") = true);
    }
    return df;
}

TESSARYN_MEMBERS(DataManagerHDF5) {
    c.method("_gather_data(self, data, as_df)",
             "One record of the records `data` (a data frame indexed by the index\n"
             "column when `as_df`): the empty record for none, the record itself for\n"
             "one, their field-wise concatenation in order for more.",
             hdf_gather_data);
    c.method("_get_by_nodes(self, nodes, as_df=False, with_props=False, with_removed=False)",
             "Every stored row of the node ids `nodes`, node after node in the given\n"
             "order; the rows of removed index values are left out unless\n"
             "`with_removed`.",
             hdf_get_by_nodes);
    c.method("_get_by_index(self, indices, as_df=False, with_props=False, with_removed=False)",
             "The stored rows of the index values `indices`, table by table (not in\n"
             "request order), each stored row once; removed values are left out\n"
             "unless `with_removed`.  Targets stored as codes come back decoded.",
             hdf_get_by_index);
    c.method("_get_orig_by_index(self, indices, with_index=False)",
             "The original rows of the index values `indices` as a data frame, table\n"
             "by table; removed values are left out.  With `with_index` the index\n"
             "column and each row's position in its node table are kept.",
             hdf_get_orig_by_index);
}

}  // namespace
