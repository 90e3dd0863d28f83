// DataManagerHDF5: writing the rows of one node.
//
// A node write stores the node's arrays first and registers the node last:
//   1. everything that can be refused is checked and converted in memory
//      (table name, row counts, targets, array-valued features);
//   2. a node that is already registered loses its index rows (the buffer
//      its buffer index table), so that from here on no index row points at
//      arrays that are being replaced; its table number stays;
//   3. PyTables: the idx, X and y arrays (each removed first, then written
//      whole); h5py: one variable-length int32 dataset per array-valued
//      feature (removed first as well); pandas: the property rows and the
//      original rows;
//   4. pandas: the table mapping row (new names only) and the index rows.
// A write that fails part-way therefore leaves no index row pointing at
// missing or stale arrays.  The file is opened once per library block and
// closed before the next one.
//
// Nothing is stored as a pickled object: frames go to pandas' table format,
// where text columns are fixed-width strings; a column that the format
// cannot hold is refused with ValueError.
#include "hdf5_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::hdf5;

namespace {

// The values of `arr` (a text or object array) as an array of UTF-8 bytes
// when every value is text, else None.  `role` names the values when one is
// not valid text; without a role Python's own encoding error is raised.
py::object utf8_bytes_of_texts(const py::object &np, const py::object &arr, const char *role) {
    py::list values = arr.attr("ravel")().attr("tolist")();
    if (length_of(values) == 0) return py::none();
    for (py::handle v : values)
        if (!PyUnicode_Check(v.ptr())) return py::none();
    py::list encoded;
    for (py::handle v : values) {
        if (role)
            encoded.append(py::bytes(text_of(v, role)));
        else
            encoded.append(v.attr("encode")("utf-8"));
    }
    return np.attr("array")(encoded, py::arg("dtype") = py::str("S"));
}

// Run `body` inside `with conn:`.
// ------------------------------------------------------------ array-valued features

// One cell of an array-valued feature as int32 codes: None and NaN elements
// are dropped; every other element must be a whole number within the
// 32-bit signed range.
class CellCodes {
  public:
    CellCodes(const std::string &feature) : feature_(feature) {}

    std::vector<std::int32_t> codes;

    void add_double(double d, const py::handle &original) {
        if (std::isnan(d)) return;
        if (!std::isfinite(d) || std::floor(d) != d) refuse(original, "not a whole number");
        if (d < (double)std::numeric_limits<std::int32_t>::min() ||
            d > (double)std::numeric_limits<std::int32_t>::max())
            refuse(original, "outside the 32-bit integer range");
        codes.push_back((std::int32_t)d);
    }

    template <typename T>
    void add_integer(T v, const py::handle &original) {
        if constexpr (std::is_signed_v<T>) {
            if (v < (T)std::numeric_limits<std::int32_t>::min())
                refuse(original, "outside the 32-bit integer range");
        }
        if constexpr (sizeof(T) >= sizeof(std::int32_t)) {
            if (v > (T)std::numeric_limits<std::int32_t>::max())
                refuse(original, "outside the 32-bit integer range");
        }
        codes.push_back((std::int32_t)v);
    }

    void add_object(const py::handle &e) {
        PyObject *o = e.ptr();
        if (o == Py_None) return;
        if (PyFloat_Check(o)) return add_double(PyFloat_AS_DOUBLE(o), e);
        if (PyLong_Check(o) || PyIndex_Check(o)) {
            py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(o));
            if (!as_int) throw py::error_already_set();
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow) refuse(e, "outside the 32-bit integer range");
            return add_integer<long long>(v, e);
        }
        const double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            refuse(e, "not a number");
        }
        add_double(d, e);
    }

    // A NumPy array of any shape; numeric buffers are read directly.
    void add_array(py::array arr) {
        py::object np = np_mod();
        py::dtype dt = arr.dtype();
        const char kind = dt.kind();
        if (kind == 'O') {
            for (py::handle e : arr.attr("ravel")().attr("tolist")()) add_object(e);
            return;
        }
        const bool native = (kind == 'f' && (dt.itemsize() == 8 || dt.itemsize() == 4)) ||
                            kind == 'i' || kind == 'u' || kind == 'b';
        if (!native) {
            // Other element kinds (text of digits, half floats, ...) go through
            // NumPy's own conversion, which refuses what is not a number.
            try {
                arr = py::array(arr.attr("astype")(np.attr("float64")));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                const std::string msg = "Array feature '" + feature_ + "' holds the values " +
                                        py::repr(arr).cast<std::string>() +
                                        ", which are not a number; array-valued features are "
                                        "stored as 32-bit integer codes";
                py::raise_from(e, PyExc_ValueError, msg.c_str());
                throw py::error_already_set();
            }
        }
        if (!truthy(arr.dtype().attr("isnative")))
            arr = py::array(arr.attr("astype")(arr.dtype().attr("newbyteorder")("=")));
        py::array flat = py::array::ensure(arr.attr("ravel")(), py::array::c_style);
        if (!flat) throw py::error_already_set();
        const Py_ssize_t n = flat.size();
        dispatch_dtype(flat.dtype(), DT_ALL, [&](auto tag) {
            using T = decltype(tag);
            const T *p = static_cast<const T *>(flat.data());
            for (Py_ssize_t i = 0; i < n; ++i) {
                if constexpr (std::is_floating_point_v<T>) {
                    if (std::isnan(p[i])) continue;
                    if (!std::isfinite(p[i]) || std::floor(p[i]) != p[i] ||
                        p[i] < (T)std::numeric_limits<std::int32_t>::min() ||
                        p[i] > (T)std::numeric_limits<std::int32_t>::max())
                        add_double((double)p[i], py::float_((double)p[i]));
                    else
                        codes.push_back((std::int32_t)p[i]);
                } else if constexpr (std::is_same_v<T, bool>) {
                    codes.push_back(p[i] ? 1 : 0);
                } else {
                    if constexpr (std::is_signed_v<T>) {
                        if (p[i] < (T)std::numeric_limits<std::int32_t>::min()) {
                            refuse(py::int_((long long)p[i]), "outside the 32-bit integer range");
                        }
                        if (sizeof(T) > 4 && p[i] > (T)std::numeric_limits<std::int32_t>::max())
                            refuse(py::int_((long long)p[i]), "outside the 32-bit integer range");
                    } else {
                        if (sizeof(T) >= 4 && p[i] > (T)std::numeric_limits<std::int32_t>::max())
                            refuse(py::int_((unsigned long long)p[i]),
                                   "outside the 32-bit integer range");
                    }
                    codes.push_back((std::int32_t)p[i]);
                }
            }
        });
    }

  private:
    [[noreturn]] void refuse(const py::handle &value, const char *why) {
        raise_fmt(PyExc_ValueError,
                  "Array feature %R holds the value %R, which is %s; array-valued features "
                  "are stored as 32-bit integer codes",
                  py::str(feature_).ptr(), value.ptr(), why);
    }

    std::string feature_;
};

// The cells of one array-valued feature column as a new one-dimensional
// object array of int32 arrays, one per row.  The caller's cells are not
// changed.
py::object normalise_array_column(const py::object &column, const std::string &feature) {
    py::object np = np_mod();
    py::list cells = column.attr("tolist")();
    const Py_ssize_t n = length_of(cells);
    py::object out = np.attr("empty")(n, py::arg("dtype") = py::str("O"));
    py::object asarray = np.attr("asarray");
    for (Py_ssize_t r = 0; r < n; ++r) {
        py::handle cell = PyList_GET_ITEM(cells.ptr(), r);
        CellCodes codes(feature);
        if (py::isinstance<py::array>(cell)) {
            codes.add_array(py::reinterpret_borrow<py::array>(cell));
        } else if (cell.is_none() || PyFloat_Check(cell.ptr()) || PyLong_Check(cell.ptr())) {
            codes.add_object(cell);
        } else {
            codes.add_array(py::array(asarray(cell)));
        }
        py::array_t<std::int32_t> arr((py::ssize_t)codes.codes.size());
        if (!codes.codes.empty())
            std::memcpy(arr.mutable_data(), codes.codes.data(),
                        codes.codes.size() * sizeof(std::int32_t));
        if (PySequence_SetItem(out.ptr(), r, arr.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

struct ArrayFeature {
    std::string name;  // the feature's column name
    py::object codes;  // object array of int32 arrays
};

}  // namespace

// ------------------------------------------------------------ pandas helpers
//
// The first three are shared with the write sessions (hdf5_internal.hpp).

namespace tessaryn::hdf5 {

void write_table(const py::object &store, const py::object &key, py::object frame, const char *what,
                 py::object data_columns, bool append, bool index) {
    frame = frame.attr("infer_objects")();
    try {
        if (append)
            store.attr("append")(key, frame, py::arg("data_columns") = data_columns,
                                 py::arg("index") = index, **checksum_kwargs());
        else
            store.attr("put")(key, frame, py::arg("format") = "table",
                              py::arg("data_columns") = data_columns, py::arg("index") = false,
                              **checksum_kwargs());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        const std::string msg =
            std::string("The ") + what + " under " + text_of(key) +
            " hold values that cannot be stored as numbers, dates or text: " + text_of(e.value());
        py::raise_from(e, PyExc_ValueError, msg.c_str());
        throw py::error_already_set();
    }
}

py::dict read_mapping(const py::object &self, const py::object &store) {
    py::dict mapping;
    py::object path = self.attr("table_mapping_path");
    if (!contains(store, path)) return mapping;
    py::object df = stored_frame(store, path);
    py::list names = df["table_name"].attr("tolist")();
    py::list nums = df["table_idx"].attr("tolist")();
    for (Py_ssize_t i = 0; i < length_of(names); ++i) mapping[names[i]] = nums[i];
    return mapping;
}

Py_ssize_t text_width(const py::object &store, const py::object &key, const py::object &col) {
    py::object table = store.attr("get_storer")(key).attr("table");
    py::object descr = table.attr("coldescrs");
    if (!contains(descr, col)) return -1;
    py::object c = descr[col];
    if (!rich_compare(c.attr("kind"), py::str("string"), Py_EQ)) return -1;
    return c.attr("itemsize").cast<Py_ssize_t>();
}

}  // namespace tessaryn::hdf5

namespace {

// Longest UTF-8 text among the values (0 when none is text).
Py_ssize_t longest_text(const py::object &values) {
    Py_ssize_t best = 0;
    for (py::handle v : values) {
        if (!PyUnicode_Check(v.ptr())) continue;
        Py_ssize_t size = 0;
        if (!PyUnicode_AsUTF8AndSize(v.ptr(), &size)) throw py::error_already_set();
        if (size > best) best = size;
    }
    return best;
}

// Remove every index row of the node table `table_name`: its rows of the
// index table and, when they are its rows, the buffer index table.  The
// mapping row and the table number stay.  A buffer write replaces the
// buffer index table in any case.
void detach_index_rows(const py::object &self, const py::object &store, const py::dict &mapping,
                       const py::object &table_name, bool is_buffer) {
    py::object buffer_key = self.attr("indices_buffer_table_path");
    const bool has_buffer_rows = contains(store, buffer_key);
    if (is_buffer && has_buffer_rows) store.attr("remove")(buffer_key);
    if (!mapping.contains(table_name)) return;
    const std::string where = "table_idx == " + text_of(mapping[table_name]);
    py::object key = self.attr("indices_table_path");
    if (contains(store, key)) store.attr("remove")(key, py::arg("where") = where);
    if (!is_buffer && has_buffer_rows &&
        length_of(store.attr("select")(buffer_key, py::arg("where") = where)) > 0)
        store.attr("remove")(buffer_key);
}

// ------------------------------------------------------------ mapping and index rows

void hdf_update_indices_mapping(py::object self, py::object table_name, py::object indices,
                                py::object is_buffer) {
    check_table_name(text_of(table_name, "table name"), "table name");
    py::object(self.attr("table_mapping_path"));  // checks the data set table name
    py::object np = np_mod();
    py::object pd = mattr("pd");
    const bool buffer = truthy(is_buffer);
    // rows of a new leaf table only add index values: the held set is kept
    py::object held = take_held_values(self);
    bool adds_only = false;
    with_store(self, "_get_connection_pd", "a", [&](py::object store) {
        py::dict mapping = read_mapping(self, store);
        py::object path = self.attr("table_mapping_path");
        py::object number;
        adds_only = !buffer && !mapping.contains(table_name);
        if (mapping.contains(table_name)) {
            number = mapping[table_name];
            // A rewrite replaces the node's index rows instead of adding a
            // second set of them.
            detach_index_rows(self, store, mapping, table_name, buffer);
        } else {
            // Numbers of removed tables stay taken.
            long long top = last_table_number(self, store);
            for (auto item : mapping) top = std::max(top, item.second.cast<long long>());
            number = py::int_(top + 1);
            py::dict row;
            row["table_name"] = py::make_tuple(table_name);
            row["table_idx"] =
                np.attr("array")(py::make_tuple(number), py::arg("dtype") = np.attr("int64"));
            py::list dc;
            dc.append("table_name");
            dc.append("table_idx");
            py::dict min_itemsize;
            min_itemsize["table_name"] = py::int_(kMappingNameWidth);
            store.attr("append")(path, pd.attr("DataFrame")(row), py::arg("data_columns") = dc,
                                 py::arg("min_itemsize") = min_itemsize, **checksum_kwargs());
        }

        const Py_ssize_t n = length_of(indices);
        py::object index_col = self.attr("index_col");
        py::dict columns;
        columns[index_col] = indices;
        columns["table_idx"] = np.attr("full")(n, number, py::arg("dtype") = np.attr("int64"));
        columns["idx"] = np.attr("arange")(n, py::arg("dtype") = np.attr("int64"));
        py::object frame = pd.attr("DataFrame")(columns);
        py::list dc;
        dc.append(index_col);
        dc.append("table_idx");
        dc.append("idx");

        if (buffer) {
            py::object key = self.attr("indices_buffer_table_path");
            if (contains(store, key)) store.attr("remove")(key);
            write_table(store, key, frame, "buffer index rows", dc);
        } else {
            py::object key = self.attr("indices_table_path");
            if (contains(store, key)) {
                // A text index column is as wide as the longest value written
                // so far; a longer value rewrites the table wider.
                const Py_ssize_t width = text_width(store, key, index_col);
                if (width >= 0 &&
                    rich_compare(frame[index_col].attr("dtype"), np.attr("dtype")("O"), Py_EQ)) {
                    const Py_ssize_t need = longest_text(frame[index_col].attr("tolist")());
                    if (need > width) {
                        py::object old = store.attr("select")(key);
                        store.attr("remove")(key);
                        frame = pd.attr("concat")(py::make_tuple(old, frame));
                    }
                }
            }
            write_table(store, key, frame, "index rows", dc, /*append=*/true);
        }
        self.attr("_clear_cache")();
    });
    if (adds_only) keep_held_values(self, held, indices);
}

// ------------------------------------------------------------ one node table

struct NodeRows {
    py::object indices, X, y, props;
};

py::object fresh_table_name() {
    return py::str("table_" + text_of(mattr("uuid").attr("uuid4")().attr("hex")));
}

bool is_empty_text(const py::handle &o) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_GET_LENGTH(o.ptr()) == 0;
}

// The node table name: the node id's when one is given, else `table_name`,
// else a fresh one.  Every name is checked before anything is written.
py::object resolve_table_name(const py::object &table_name, const py::object &node_id) {
    py::object from_id = mattr("_get_table_name_by_node_id")(node_id);
    py::object name;
    if (!from_id.is_none() && !is_empty_text(from_id))
        name = py::str(from_id);
    else if (!table_name.is_none() && !is_empty_text(table_name))
        name = py::str(table_name);
    else
        name = fresh_table_name();
    check_table_name(text_of(name, "table name"), "table name");
    return name;
}

// A node's rows as they are stored, checked and converted in memory before
// the file is touched.
struct StoredNode {
    py::object name;
    Py_ssize_t n = 0;         // rows (index values)
    bool has_arrays = false;  // the data set has array-valued features
    py::object idx;           // the index values as stored
    bool idx_text = false;    // ... as UTF-8 bytes of text values
    py::object X;             // the features without the array-valued ones
    std::vector<ArrayFeature> array_features;
    py::object y;         // the targets as stored (None when absent)
    bool y_text = false;  // ... as UTF-8 bytes of text values
    py::object props;     // the property rows as a frame (unset when absent)
};

// The rows of the node: X is two-dimensional and every field has a row
// per index value.  Returns the number of rows.
Py_ssize_t check_node_rows(const py::object &np, const NodeRows &rows) {
    const Py_ssize_t n = length_of(rows.indices);
    auto check_rows = [&](const py::object &field, const char *what) {
        if (field.is_none()) return;
        const Py_ssize_t m = length_of(field);
        if (m != n)
            raise_fmt(PyExc_ValueError, "%s has %zd rows but there are %zd index values", what, m,
                      n);
    };
    if (np.attr("ndim")(rows.X).cast<int>() != 2)
        raise(PyExc_ValueError, "X must be a two-dimensional array of feature rows");
    check_rows(rows.X, "X");
    check_rows(rows.y, "y");
    check_rows(rows.props, "props");
    return n;
}

// Text index values that end with a NUL character are refused: the file
// keeps texts as fixed-width strings, which drop trailing NULs, so such a
// value would come back as another value and its rows could no longer be
// found.  (NumPy's own text arrays already drop them; only object arrays
// can hold such values.)
void refuse_trailing_nul(const py::object &arr) {
    if (arr.attr("dtype").attr("kind").cast<std::string>() != "O") return;
    py::list values = arr.attr("ravel")().attr("tolist")();
    Py_ssize_t count = 0;
    py::object first;
    for (py::handle v : values) {
        if (!PyUnicode_Check(v.ptr())) continue;
        const Py_ssize_t len = PyUnicode_GetLength(v.ptr());
        if (len > 0 && PyUnicode_ReadChar(v.ptr(), len - 1) == 0) {
            if (count++ == 0) first = py::reinterpret_borrow<py::object>(v);
        }
    }
    if (count == 0) return;
    const std::string others =
        count > 1 ? " (and " + std::to_string(count - 1) + " more index values of these rows)" : "";
    raise_fmt(PyExc_ValueError,
              "Index value %R%s ends with a NUL character, which the HDF5 store cannot keep "
              "(its texts drop trailing NULs); remove the trailing NUL from the index values, "
              "or keep the rows in DataManagerSqlite",
              first.ptr(), others.c_str());
}

// Text index values (object or unicode arrays, which PyTables cannot
// store) go to /T/idx as UTF-8 bytes; the array is marked so that reads
// give text back.
void prepare_index_values(const py::object &np, const py::object &indices, StoredNode &node) {
    node.idx = indices;
    py::object arr = np.attr("asarray")(indices);
    const char kind = arr.attr("dtype").attr("kind").cast<std::string>()[0];
    refuse_trailing_nul(arr);
    if (kind == 'U' || kind == 'O') {
        py::object bytes = utf8_bytes_of_texts(np, arr, nullptr);
        if (!bytes.is_none()) {
            node.idx = bytes;
            node.idx_text = true;
        }
    }
}

// The array-valued features (the columns `afs` of X) become int32 codes of
// their own; the other columns are stored as float64.
void split_array_features(const py::object &self, const py::object &np, const py::object &afs,
                          const py::object &X_rows, StoredNode &node) {
    py::object X = np.attr("asarray")(X_rows);
    const Py_ssize_t ncols = py::cast<py::tuple>(X.attr("shape"))[1].cast<Py_ssize_t>();
    py::list keep;
    py::list names = self.attr("features_cols");
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (Py_ssize_t p = 0; p < ncols; ++p) {
        if (contains(afs, py::int_(p))) {
            const std::string feature = text_of(names[p]);
            py::object column = X[py::make_tuple(all, py::int_(p))];
            node.array_features.push_back({feature, normalise_array_column(column, feature)});
        } else {
            keep.append(py::int_(p));
        }
    }
    node.X = X[py::make_tuple(all, keep)].attr("astype")(np.attr("float64"));
}

// The targets in the data set's target dtype; integer and boolean targets
// refuse missing and infinite values.  Text targets (which PyTables stores
// only as ASCII) go to /T/y as UTF-8 bytes, the array marked as the index
// array is.
void prepare_targets(const py::object &np, const py::object &dp, const py::object &y_rows,
                     StoredNode &node) {
    node.y = y_rows;
    if (y_rows.is_none()) return;
    py::object target = dp.attr("target");
    py::object dtype = target.is_none() ? py::none() : py::object(target.attr("dtype"));
    py::object y = np.attr("asarray")(y_rows);
    if (!dtype.is_none()) {
        py::object to = np.attr("dtype")(dtype);
        const char kind = to.attr("kind").cast<std::string>()[0];
        const char from = y.attr("dtype").attr("kind").cast<std::string>()[0];
        if ((kind == 'i' || kind == 'u' || kind == 'b') && (from == 'f' || from == 'c') &&
            !truthy(np.attr("isfinite")(y).attr("all")()))
            raise_fmt(PyExc_ValueError,
                      "y holds missing or infinite values, which cannot be stored as %S", to.ptr());
        y = y.attr("astype")(dtype);
    }
    node.y = y;
    const char kind = y.attr("dtype").attr("kind").cast<std::string>()[0];
    if (kind == 'U' || kind == 'O') {
        py::object bytes = utf8_bytes_of_texts(np, y, "target value");
        if (!bytes.is_none()) {
            node.y = bytes;
            node.y_text = true;
        }
    }
}

// The property rows as a frame with the data set's property names.
py::object properties_frame(const py::object &dp, const py::object &props) {
    py::object fields = dp.attr("properties");
    py::object columns = py::none();
    if (!fields.is_none()) {
        py::list names;
        for (py::handle f : fields) names.append(f.attr("name"));
        columns = names;
    }
    return mattr("pd").attr("DataFrame")(props, py::arg("columns") = columns);
}

// Everything that can be refused, checked and converted in memory: the
// table name, row counts, targets, array-valued features.
StoredNode prepare_node(const py::object &self, const NodeRows &rows,
                        const py::object &table_name_arg, const py::object &node_id,
                        const py::object *orig) {
    py::object np = np_mod();
    StoredNode node;
    node.name = resolve_table_name(table_name_arg, node_id);
    // The schema table names are checked by their paths, before the file is
    // opened.
    py::object(self.attr("table_root_path"));
    if (orig) py::object(self.attr("orig_table_root_path"));

    node.n = check_node_rows(np, rows);
    py::object dp = self.attr("data_params");
    py::object dpi = self.attr("data_params_internal");
    py::object afs = dpi.attr("array_features_");
    node.has_arrays = !afs.is_none() && length_of(afs) > 0;
    prepare_index_values(np, rows.indices, node);
    node.X = rows.X;
    if (node.has_arrays) split_array_features(self, np, afs, rows.X, node);
    prepare_targets(np, dp, rows.y, node);
    if (!rows.props.is_none()) node.props = properties_frame(dp, rows.props);
    return node;
}

// Bytes the direct write of `node` (and its original rows) may add to the
// file.
long long node_write_bytes(const StoredNode &node, const py::object *orig) {
    long long bytes = approx_bytes(node.idx) + approx_bytes(node.X) + approx_bytes(node.y) +
                      (node.props ? approx_bytes(node.props) : 0) + node.n * kIndexRowBytes;
    for (const ArrayFeature &af : node.array_features) bytes += approx_bytes(af.codes);
    if (orig) {
        py::tuple pair(*orig);
        for (py::handle part : pair)
            bytes += approx_bytes(py::reinterpret_borrow<py::object>(part));
    }
    return bytes;
}

// A registered node loses its index rows first, so that from here on no
// index row points at arrays that are being replaced; its table number
// stays.  A new name longer than the table mapping holds is refused.
bool detach_registered_node(const py::object &self, const py::object &name, bool is_buffer) {
    bool registered = false;
    with_store(self, "_get_connection_pd", "a", [&](py::object store) {
        py::dict mapping = read_mapping(self, store);
        registered = mapping.contains(name);
        Py_ssize_t width = kMappingNameWidth;
        py::object path = self.attr("table_mapping_path");
        if (contains(store, path)) {
            const Py_ssize_t w = text_width(store, path, py::str("table_name"));
            if (w >= 0) width = w;
        }
        if (!mapping.contains(name) && length_of(name) > width)
            raise_fmt(PyExc_ValueError,
                      "Table name %R is longer than the %zd characters the table mapping holds",
                      name.ptr(), width);
        detach_index_rows(self, store, mapping, name, is_buffer);
        self.attr("_clear_cache")();
    });
    return registered;
}

// PyTables: the idx, X and y arrays, each removed first, then written whole.
void write_node_arrays(const py::object &self, const StoredNode &node) {
    py::object np = np_mod();
    const py::object &name = node.name;
    with_store(self, "_get_connection", "a", [&](py::object h) {
        py::object root_path = self.attr("table_root_path");
        py::object root;
        if (contains(h, root_path)) {
            root = h.attr("get_node")(root_path);
        } else {
            root = h.attr("create_group")("/", self.attr("table_name"),
                                          py::arg("createparents") = true);
        }
        auto child = [&](const char *group) {
            if (contains(root, py::str(group))) return py::object(h.attr("get_node")(root, group));
            return py::object(h.attr("create_group")(root, group));
        };
        // Arrays with rows carry the Fletcher32 checksum (a chunked
        // array); an empty one has nothing to check and stays plain.
        py::object filters = mattr("pt").attr("Filters")(py::arg("fletcher32") = true);
        auto replace = [&](const py::object &group, const py::object &data) {
            if (contains(group, name)) h.attr("remove_node")(group, name);
            py::object arr = np.attr("asarray")(data);
            if (truthy(arr.attr("size")) && checksums())
                h.attr("create_carray")(group, name, py::arg("obj") = arr,
                                        py::arg("filters") = filters);
            else
                h.attr("create_array")(group, name, py::arg("obj") = arr);
        };
        replace(child("idx"), node.idx);
        if (node.idx_text)
            py::setattr(h.attr("get_node")(child("idx"), name).attr("_v_attrs"), "utf8_text",
                        py::bool_(true));
        try {
            replace(child("X"), node.X);
        } catch (py::error_already_set &e) {
            if (!e.matches(mattr("pt").attr("HDF5ExtError"))) throw;
            py::raise_from(e, PyExc_ValueError, kCreationFailed);
            throw py::error_already_set();
        }
        if (!node.y.is_none()) replace(child("y"), node.y);
        if (node.y_text)
            py::setattr(h.attr("get_node")(child("y"), name).attr("_v_attrs"), "utf8_text",
                        py::bool_(true));
    });
}

// h5py: one variable-length int32 dataset per array-valued feature
// (removed first as well).
void write_array_features(const py::object &self, const StoredNode &node) {
    py::object np = np_mod();
    with_store(self, "_get_connection_h5", "a", [&](py::object f) {
        py::object h5py = mattr("h5py");
        py::object vlen = h5py.attr("vlen_dtype")(np.attr("dtype")("int32"));
        py::object root = f.attr("require_group")(self.attr("table_root_path"));
        py::object arrays = root.attr("require_group")("Array");
        for (const ArrayFeature &af : node.array_features) {
            py::object group = arrays.attr("require_group")(af.name);
            if (contains(group, node.name)) group.attr("__delitem__")(node.name);
            group.attr("create_dataset")(node.name, py::arg("shape") = py::make_tuple(node.n),
                                         py::arg("dtype") = vlen, py::arg("data") = af.codes);
        }
    });
}

// A build's plain new node (integer index values, no array-valued features,
// no original rows, not the buffer) goes through the file's write session.
// False when it was not written there.
bool write_through_session(const py::object &self, const NodeRows &rows, const StoredNode &node,
                           bool is_buffer, const py::object *orig, bool deferred) {
    if (!deferred || is_buffer || orig || node.has_arrays || node.idx_text || node.y_text)
        return false;
    const char kind =
        np_mod().attr("asarray")(rows.indices).attr("dtype").attr("kind").cast<std::string>()[0];
    return (kind == 'i' || kind == 'u') &&
           write_in_session(self, node.name, rows.indices, node.X, node.y,
                            node.props ? node.props : py::object());
}

// A build's buffer node of plain numbers (no array-valued features,
// properties or original rows) goes through the file's write session, which
// appends rows that only grow the stored buffer and puts any other buffer
// in place together with the build's index rows.  False when it was not
// written there.
bool write_buffer_through_session(const py::object &self, const StoredNode &node, bool is_buffer,
                                  const py::object *orig, bool deferred) {
    if (!deferred || !is_buffer || orig || node.has_arrays || node.idx_text || node.y_text ||
        node.props)
        return false;
    py::object np = np_mod();
    auto kind_of = [&](const py::object &data) {
        return np.attr("asarray")(data).attr("dtype").attr("kind").cast<std::string>()[0];
    };
    const char ik = kind_of(node.idx), xk = kind_of(node.X);
    if (!(ik == 'i' || ik == 'u') || !(xk == 'f' || xk == 'i' || xk == 'u' || xk == 'b'))
        return false;
    if (!node.y.is_none()) {
        const char yk = kind_of(node.y);
        if (!(yk == 'f' || yk == 'i' || yk == 'u' || yk == 'b')) return false;
    }
    if (np.attr("ndim")(node.idx).cast<int>() != 1) return false;
    return write_buffer_in_session(self, node.name, node.idx, node.X, node.y);
}

// Write one node table (see the top of this file for the order of the
// steps) and return its name.
py::object add_node(const py::object &self, NodeRows rows, const py::object &table_name_arg,
                    const py::object &node_id, bool is_buffer, const py::object *orig,
                    bool deferred = false) {
    const StoredNode node = prepare_node(self, rows, table_name_arg, node_id, orig);
    const py::object &name = node.name;
    if (write_through_session(self, rows, node, is_buffer, orig, deferred)) return name;
    if (write_buffer_through_session(self, node, is_buffer, orig, deferred)) return name;

    // The disk space the write may take is taken before the file is opened.
    SpaceReservation space(file_key(self.attr("db_file")),
                           kWriteOverheadBytes + kWriteBytesFactor * node_write_bytes(node, orig),
                           name);
    // a leaf table new to the store only adds index values: the held set is
    // kept over the write
    py::object held = take_held_values(self);
    const bool registered = detach_registered_node(self, name, is_buffer);
    write_node_arrays(self, node);
    if (node.has_arrays) write_array_features(self, node);
    if (node.props) {
        with_store(self, "_get_connection_pd", "a", [&](py::object store) {
            write_table(store, py::str("props/" + text_of(name)), node.props, "properties");
        });
    }
    if (orig) self.attr("_add_orig")(*orig, rows.indices, name);

    // The node becomes visible: its table mapping row and index rows.
    self.attr("_update_indices_mapping")(name, rows.indices, py::bool_(is_buffer));
    if (!registered && !is_buffer) keep_held_values(self, held, rows.indices);
    return name;
}

// ------------------------------------------------------------ members

py::object hdf_add(py::object self, py::object indices, py::object X, py::object y,
                   py::object props, py::object table_name, py::object node_id,
                   py::object is_buffer) {
    return add_node(self, {indices, X, y, props}, table_name, node_id, truthy(is_buffer), nullptr);
}

void hdf_add_orig(py::object self, py::object datasets, py::object indices, py::object table_name) {
    check_table_name(text_of(table_name, "table name"), "table name");
    py::object key =
        py::str(text_of(self.attr("orig_table_root_path")) + "/" + text_of(table_name));
    py::list pair = unpack(datasets, 2);
    py::object data = self.attr("_np_column_stack")(pair[0], pair[1]);
    with_store(self, "_get_connection_pd", "a", [&](py::object store) {
        py::object frame = self.attr("orig_to_df")(data);
        frame[self.attr("schema").attr("data_schema").attr("index_col")] = indices;
        write_table(store, key, frame, "original rows");
    });
}

void hdf_add_frame(py::object self, py::object table_name, py::object data) {
    py::object ds = self.attr("df_to_dataset")(data);
    self.attr("_add")(py::arg("indices") = ds.attr("ind"), py::arg("X") = ds.attr("X"),
                      py::arg("y") = ds.attr("y"), py::arg("props") = ds.attr("props"),
                      py::arg("table_name") = table_name);
}

// The positions of the rows of `ind` whose value is among `indices`, in row
// order: flatnonzero(isin(ind, indices)) for a chunk's strictly ascending
// int64 index values and int64 indices, found by binary search without the
// GIL.  None for anything else (other dtypes or shapes, values out of
// order), which the caller hands to NumPy's isin.
py::object kept_positions(const py::object &ind, const py::object &indices) {
    py::object ndarray = np_mod().attr("ndarray");
    auto flat_int64 = [&](const py::object &o) {
        if (!o.get_type().is(ndarray)) return false;
        auto a = py::reinterpret_borrow<py::array>(o);
        return a.ndim() == 1 && a.dtype().kind() == 'i' && a.dtype().itemsize() == 8;
    };
    if (!flat_int64(ind) || !flat_int64(indices)) return py::none();
    auto a = py::array_t<std::int64_t, py::array::c_style>::ensure(ind);
    auto b = py::array_t<std::int64_t, py::array::c_style>::ensure(indices);
    if (!a || !b) {
        PyErr_Clear();
        return py::none();
    }
    const auto n = (std::size_t)a.size(), m = (std::size_t)b.size();
    const std::int64_t *ap = a.data(), *bp = b.data();
    std::vector<std::int64_t> found;
    bool ascending = true;
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 1; i < n && ascending; ++i) ascending = ap[i - 1] < ap[i];
        if (ascending) {
            std::vector<std::int64_t> wanted(bp, bp + m);
            std::sort(wanted.begin(), wanted.end());
            wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
            found.reserve(wanted.size());
            const std::int64_t *lo = ap;
            for (std::int64_t v : wanted) {
                lo = std::lower_bound(lo, ap + n, v);
                if (lo == ap + n) break;
                if (*lo == v) found.push_back((std::int64_t)(lo - ap));
            }
        }
    }
    if (!ascending) return py::none();
    py::array_t<std::int64_t> out((py::ssize_t)found.size());
    std::copy(found.begin(), found.end(), out.mutable_data());
    return out;
}

void hdf_save_selected_samples(py::object self, py::object dataset, py::object indices,
                               py::object async_mode, py::object node_id, py::object is_buffer) {
    py::object np = np_mod();
    py::object Dataset = mattr("Dataset");
    py::object ds = Dataset(*py::tuple(dataset));
    // Every row of the chunk is looked at, not only the kept ones, so that
    // whether a build is refused does not depend on which rows were drawn.
    refuse_trailing_nul(np.attr("asarray")(ds.attr("ind")));
    if (!indices.is_none()) {
        // The kept rows' positions, found once: each field of the chunk's
        // length takes them (the same rows as the mask of NumPy's isin,
        // without a pass over the mask per field); any other field goes
        // through the mask, which refuses a length that does not match.
        py::object ind = ds.attr("ind");
        py::object positions = kept_positions(ind, indices);
        py::object mask = py::none();
        py::ssize_t n = -1;
        if (positions.is_none()) {
            mask = np.attr("isin")(ind, indices);
            py::array mask_arr = np.attr("asarray")(mask);
            if (mask_arr.ndim() == 1) n = mask_arr.shape(0);
            positions = np.attr("flatnonzero")(mask_arr);
        } else {
            n = py::reinterpret_borrow<py::array>(ind).shape(0);
        }
        py::list fields;
        for (py::handle f : ds) {
            if (f.is_none()) {
                fields.append(py::none());
                continue;
            }
            py::array a = np.attr("asarray")(f);
            const bool rows = n >= 0 && a.ndim() >= 1 && a.shape(0) == n;
            if (!rows && mask.is_none()) mask = np.attr("isin")(ind, indices);
            fields.append(rows ? a[positions] : a[mask]);
        }
        ds = Dataset(*fields);
    }
    if (truthy(self.attr("data_params_internal").attr("y_mixed_types")) && !ds.attr("y").is_none())
        ds = ds.attr("_replace")(py::arg("y") = self.attr("_encode_categorical_y")(ds.attr("y")));
    if (length_of(ds.attr("ind")) == 0) return;

    NodeRows rows{ds.attr("ind"), ds.attr("X"), ds.attr("y"), ds.attr("props")};
    if (truthy(self.attr("schema").attr("save_orig"))) {
        py::object orig = py::make_tuple(ds.attr("orig"), ds.attr("orig_target"));
        add_node(self, rows, py::none(), node_id, truthy(is_buffer), &orig, truthy(async_mode));
    } else {
        add_node(self, rows, py::none(), node_id, truthy(is_buffer), nullptr, truthy(async_mode));
    }
}

// The data manager's check of every record that comes in (the rows of a
// frame or of arrays, before the tree samples or stores any of them), with
// the index values this store cannot keep refused as well.
py::object hdf_check_dataset(py::object dset, py::object detect_missing,
                             py::object has_missing_values, py::object has_array_features) {
    py::object checked =
        mattr("DataManagerBase")
            .attr("_check_dataset")(dset, detect_missing, has_missing_values, has_array_features);
    py::object ind = checked.attr("ind");
    if (!ind.is_none()) refuse_trailing_nul(np_mod().attr("asarray")(ind));
    return checked;
}

TESSARYN_MEMBERS(DataManagerHDF5) {
    c.static_method(
        "_check_dataset(dset, detect_missing=False, has_missing_values=False, "
        "has_array_features=False)",
        "The dataset as storage expects it, as the data manager's check gives it;\n"
        "text index values that end with a NUL character, which the file cannot\n"
        "keep, are refused with ValueError.",
        hdf_check_dataset);
    c.method(
        "_save_selected_samples(self, dataset, indices, async_mode=False, node_id=None, "
        "is_buffer=False)",
        "Store the rows of `dataset` whose index values are in `indices` (all rows\n"
        "when None) as the node table of `node_id`; the buffer node's index rows\n"
        "go to the buffer index table.  Written before the call returns.",
        hdf_save_selected_samples);
    c.method(
        "_add(self, indices, X, y, props=None, table_name=None, node_id=None, "
        "is_buffer=False)",
        "Write one node table and return its name: the node id's table name,\n"
        "else `table_name`, else a fresh one.",
        hdf_add);
    c.method("_update_indices_mapping(self, table_name, indices, is_buffer)",
             "Register `table_name` in the table mapping (a new name gets the next\n"
             "number) and write its index rows in place of any earlier ones.",
             hdf_update_indices_mapping);
    c.method("_add_orig(self, datasets, indices, table_name)",
             "Write the original rows (rows, targets) of a node table with their\n"
             "index values.",
             hdf_add_orig);
    c.method("add(self, table_name, data)",
             "Write a data frame as a node table of the HDF5 file.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "table_name : str\n"
             "    Name of the node table.\n"
             "data : pandas.DataFrame\n"
             "    The rows to write.",
             hdf_add_frame);
}

}  // namespace
