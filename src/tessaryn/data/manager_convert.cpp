// DataManagerBase: conversions between Dataset records, data frames laid out
// by the dataset schema and original rows, and the column stacking of
// arrays.
//
// The frames are built with the pandas calls a reader expects (DataFrame,
// concat along the columns, astype).  Copies between NumPy buffers, where
// no Python object is involved, are done here in C++ with the GIL released:
// the column stack of numeric arrays, and the gathering of a frame's
// numeric columns of one dtype into one C-contiguous matrix.  Anything else
// (object columns, mixed dtypes, arrays NumPy must first reconcile) takes
// the plain NumPy / pandas route, which also gives their own errors.
#include "manager_internal.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::manager;

namespace {

// ------------------------------------------------------------ copy kernels (no Python)

// One source of a row-major copy: row i, column j sits at
// data + i * s0 + j * s1 (strides in bytes, possibly negative or zero).
struct Source {
    const char *data;
    Py_ssize_t s0, s1, ncols;
};

template <std::size_t N> inline void copy_item(char *dst, const char *src) {
    std::memcpy(dst, src, N);
}

using ItemCopy = void (*)(char *, const char *);

inline ItemCopy item_copy_for(Py_ssize_t itemsize) {
    switch (itemsize) {
        case 1: return &copy_item<1>;
        case 2: return &copy_item<2>;
        case 4: return &copy_item<4>;
        case 8: return &copy_item<8>;
        case 16: return &copy_item<16>;
        default: return nullptr;
    }
}

// Lay the sources side by side into the C-contiguous (n, total) matrix
// `out`.  Rows go in blocks so that the written lines stay in cache while
// column-major sources are read down their columns.
void interleave(char *out, Py_ssize_t n, Py_ssize_t total, Py_ssize_t itemsize,
                const std::vector<Source> &sources) {
    constexpr Py_ssize_t kBlock = 256;
    const Py_ssize_t row_bytes = total * itemsize;
    const ItemCopy fixed = item_copy_for(itemsize);
    for (Py_ssize_t r0 = 0; r0 < n; r0 += kBlock) {
        const Py_ssize_t r1 = r0 + kBlock < n ? r0 + kBlock : n;
        Py_ssize_t offset = 0;
        for (const Source &s : sources) {
            char *base = out + offset * itemsize;
            if (s.ncols == 1 && fixed) {
                for (Py_ssize_t i = r0; i < r1; ++i) fixed(base + i * row_bytes, s.data + i * s.s0);
            } else if (s.s1 == itemsize || s.ncols == 1) {
                // Each row of the source is one run of bytes.
                const Py_ssize_t run = s.ncols * itemsize;
                for (Py_ssize_t i = r0; i < r1; ++i)
                    std::memcpy(base + i * row_bytes, s.data + i * s.s0, (std::size_t)run);
            } else {
                for (Py_ssize_t j = 0; j < s.ncols; ++j) {
                    char *dcol = base + j * itemsize;
                    const char *scol = s.data + j * s.s1;
                    if (fixed) {
                        for (Py_ssize_t i = r0; i < r1; ++i)
                            fixed(dcol + i * row_bytes, scol + i * s.s0);
                    } else {
                        for (Py_ssize_t i = r0; i < r1; ++i)
                            std::memcpy(dcol + i * row_bytes, scol + i * s.s0, (std::size_t)itemsize);
                    }
                }
            }
            offset += s.ncols;
        }
    }
}

// Below this many bytes the copy is over before releasing the GIL pays.
constexpr Py_ssize_t kReleaseBytes = 1 << 16;

void interleave_released(char *out, Py_ssize_t n, Py_ssize_t total, Py_ssize_t itemsize,
                         const std::vector<Source> &sources) {
    std::optional<py::gil_scoped_release> nogil;
    if (n * total * itemsize >= kReleaseBytes) nogil.emplace();
    interleave(out, n, total, itemsize, sources);
}

// ------------------------------------------------------------ NumPy checks

// Kinds whose items are plain bytes, copied as they are: booleans, numbers,
// dates and time spans (no object references, no text).
bool plain_kind(const py::dtype &dt) {
    const char k = dt.kind();
    return (k == 'b' || k == 'i' || k == 'u' || k == 'f' || k == 'c' || k == 'm' || k == 'M') &&
           dt.itemsize() > 0;
}

bool exact_ndarray(const py::handle &o) {
    return Py_TYPE(o.ptr()) == (PyTypeObject *)mattr("np").attr("ndarray").ptr();
}

py::object new_matrix(Py_ssize_t n, Py_ssize_t k, const py::object &dtype) {
    return mattr("np").attr("empty")(py::make_tuple(n, k), py::arg("dtype") = dtype);
}

// ------------------------------------------------------------ _np_column_stack

// The fast stack: every part an exact ndarray of one or two dimensions with
// plain items, the same number of rows, and a common dtype NumPy agrees on.
// A null result sends the caller to np.hstack (also for NumPy's errors).
py::object stack_plain(const py::list &parts) {
    std::vector<py::array> arrays;
    Py_ssize_t n = -1, total = 0;
    for (py::handle p : parts) {
        if (!exact_ndarray(p)) return py::object();
        py::array a = py::reinterpret_borrow<py::array>(p);
        if (a.ndim() != 2 || !plain_kind(a.dtype())) return py::object();
        if (n < 0) n = a.shape(0);
        if (a.shape(0) != n) return py::object();
        total += a.shape(1);
        arrays.push_back(a);
    }
    py::object rt;
    try {
        rt = mattr("np").attr("result_type")(*parts);
    } catch (py::error_already_set &) {
        return py::object();
    }
    py::dtype dt = py::reinterpret_borrow<py::dtype>(rt);
    if (!plain_kind(dt)) return py::object();
    for (auto &a : arrays)
        if (!rich_compare(a.dtype(), rt, Py_EQ))
            a = py::reinterpret_borrow<py::array>(a.attr("astype")(rt));
    py::array out = py::reinterpret_borrow<py::array>(new_matrix(n, total, rt));
    std::vector<Source> sources;
    for (auto &a : arrays)
        sources.push_back({static_cast<const char *>(a.data()), a.strides(0), a.strides(1), a.shape(1)});
    interleave_released(static_cast<char *>(out.mutable_data()), n, total, dt.itemsize(), sources);
    return out;
}

py::object dm_np_column_stack(py::tuple arr) {
    py::list kept;
    for (py::handle a : arr)
        if (!a.is_none()) kept.append(a);
    if (py::len(kept) == 1) return kept[0];
    // One-dimensional arrays become single columns.
    py::list parts;
    for (py::handle a : kept) {
        py::object ndim = a.attr("ndim");
        if (rich_compare(ndim, py::int_(1), Py_EQ))
            parts.append(a.attr("reshape")(-1, 1));
        else
            parts.append(a);
    }
    if (py::len(parts) >= 2) {
        py::object fast = stack_plain(parts);
        if (fast) return fast;
    }
    return mattr("np").attr("hstack")(parts);
}

// ------------------------------------------------------------ frames -> arrays

// The columns `names` of `df` as one C-contiguous matrix, when they are
// distinct numpy columns of one plain dtype; otherwise null (the caller
// then selects through pandas, which also raises pandas' own errors).
py::object gather_columns(const py::object &df, const py::object &names) {
    const Py_ssize_t k = (Py_ssize_t)py::len(names);
    if (k == 0) return py::object();
    std::vector<py::array> columns;
    py::object dtype;
    try {
        py::object labels = df.attr("columns");
        if (!truthy(labels.attr("is_unique"))) return py::object();
        py::list positions = labels.attr("get_indexer")(names).attr("tolist")();
        py::object dtypes = df.attr("dtypes");
        py::object np_dtype = mattr("np").attr("dtype");
        py::object iat = dtypes.attr("iat");
        columns.reserve(k);
        for (Py_ssize_t j = 0; j < k; ++j) {
            py::object pos = positions[j];
            if (pos.cast<Py_ssize_t>() < 0) return py::object();
            py::object dt = iat[pos];
            if (!py::isinstance(dt, np_dtype)) return py::object();
            if (!dtype) {
                if (!plain_kind(py::reinterpret_borrow<py::dtype>(dt))) return py::object();
                dtype = dt;
            } else if (!rich_compare(dt, dtype, Py_EQ)) {
                return py::object();
            }
        }
        Py_ssize_t n = -1;
        for (Py_ssize_t j = 0; j < k; ++j) {
            py::object values = df[names[py::int_(j)]].attr("to_numpy")();
            if (!exact_ndarray(values)) return py::object();
            py::array a = py::reinterpret_borrow<py::array>(values);
            if (a.ndim() != 1 || !rich_compare(a.dtype(), dtype, Py_EQ)) return py::object();
            if (n < 0) n = a.shape(0);
            if (a.shape(0) != n) return py::object();
            columns.push_back(a);
        }
    } catch (py::error_already_set &) {
        return py::object();
    }
    const Py_ssize_t n = columns.front().shape(0);
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
    py::array out = py::reinterpret_borrow<py::array>(new_matrix(n, k, dtype));
    std::vector<Source> sources;
    sources.reserve(k);
    for (auto &a : columns)
        sources.push_back({static_cast<const char *>(a.data()), a.strides(0), 0, 1});
    interleave_released(static_cast<char *>(out.mutable_data()), n, k, dt.itemsize(), sources);
    return out;
}

// df[names] as an array.
py::object select_values(const py::object &df, const py::object &names) {
    py::object fast = gather_columns(df, names);
    if (fast) return fast;
    return df[names].attr("values");
}

py::object dm_df_to_dataset(py::object self, py::object df) {
    py::object ds = self.attr("dataset_schema");
    py::object X = select_values(df, self.attr("features_cols"));
    py::object y = py::none();
    if (truthy(ds.attr("target_col"))) y = df[self.attr("target_col")].attr("values");
    py::object props = py::none();
    if (truthy(ds.attr("properties_cols"))) props = select_values(df, self.attr("properties_cols"));
    py::object ind = df.attr("index").attr("values");
    return mattr("Dataset")(py::arg("ind") = ind, py::arg("X") = X, py::arg("y") = y,
                            py::arg("props") = props);
}

// ------------------------------------------------------------ arrays -> frames

py::object dm__dataset_to_df(py::object self, py::object indices, py::object X, py::object y,
                             py::object props) {
    py::object pd = mattr("pd");
    py::object frame = pd.attr("DataFrame");
    py::object concat = pd.attr("concat");
    py::object df = frame(X, py::arg("columns") = self.attr("features_cols"));
    if (!indices.is_none()) {
        py::list index_name;
        index_name.append(self.attr("index_col"));
        py::object index_df = frame(indices, py::arg("columns") = index_name);
        df = concat(py::make_tuple(index_df, df), py::arg("axis") = 1);
    }
    if (!props.is_none()) {
        py::object names = self.attr("properties_cols");
        if (!names.is_none()) {
            py::object props_df = frame(props, py::arg("columns") = names);
            df = concat(py::make_tuple(df, props_df), py::arg("axis") = 1);
        }
    }
    if (!y.is_none()) {
        // Named by the schema's target column itself: a schema without one
        // has no name to give.
        py::object name = self.attr("dataset_schema").attr("target_col").attr("name");
        df[name] = y;
    }
    return df;
}

py::object dm_dataset_to_df(py::object self, py::object indices, py::object X, py::object y,
                            py::object props) {
    return self.attr("_dataset_to_df")(indices, X, y, props);
}

py::object dm_orig_to_df(py::object self, py::object data) {
    py::object columns = schema_of(self).attr("data_schema").attr("columns");
    py::list names;
    py::dict dtypes;
    for (py::handle c : columns) {
        py::object name = c.attr("name");
        names.append(name);
        dtypes[name] = c.attr("dtype");
    }
    py::object df = mattr("pd").attr("DataFrame")(data, py::arg("columns") = names);
    return df.attr("astype")(dtypes, py::arg("copy") = false);
}

TESSARYN_MEMBERS(DataManagerBase) {
    c.method("dataset_to_df(self, indices, X, y, props=None)",
             "A data frame of the rows: index column (when `indices` is given),\n"
             "features, properties (when given and the schema has them), target.",
             dm_dataset_to_df);
    c.method("df_to_dataset(self, df)",
             "A Dataset from the frame `df`: its row index as `ind`, and its feature,\n"
             "target and property columns selected by name.",
             dm_df_to_dataset);
    c.method("orig_to_df(self, data)",
             "The original rows `data` as a data frame with the names and dtypes of\n"
             "the schema's original-data columns.",
             dm_orig_to_df);
    c.static_method("_np_column_stack(*arr)",
                    "The arrays that are not None side by side; one-dimensional arrays\n"
                    "become single columns, and a single array is returned as it is.",
                    dm_np_column_stack);
    c.method("_dataset_to_df(self, indices, X, y, props=None)", nullptr, dm__dataset_to_df);
}

}  // namespace
