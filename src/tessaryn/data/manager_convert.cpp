// DataManagerBase: conversions between Dataset records, data frames laid out
// by the dataset schema and original rows, and the column stacking of
// arrays.
//
// The frames are built with the pandas calls a reader expects (DataFrame,
// concat along the columns, astype).  Copies between NumPy buffers, where
// no Python object is involved, are done here in C++ with the GIL released
// (on several threads for large copies): the column stack of numeric arrays
// (laid out as NumPy lays out a concatenation), and the gathering of a
// frame's numeric columns of one dtype into one row-major matrix, the
// layout the numeric kernels read.  Anything else
// (object columns, mixed dtypes, arrays NumPy must first reconcile) takes
// the plain NumPy / pandas route, which also gives their own errors.
#include "manager_internal.hpp"

#include "tessaryn/parallel.hpp"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::manager;

namespace {

// ------------------------------------------------------------ copy kernels (no Python)

// One source of a copy: its row i, column j sits at
// data + i * s0 + j * s1 (strides in bytes, possibly negative or zero).
struct Source {
    const char *data;
    Py_ssize_t s0, s1, ncols;
};

// Items of N bytes, moved as one unit (loads and stores through memcpy, so
// unaligned data is fine and the compiler emits plain moves).
template <std::size_t N>
struct Item {
    unsigned char bytes[N];
};

// Rows [r0, r1) of the sources into the C-contiguous matrix `out` of
// `total` columns, in tiles of rows.  A source whose rows are runs of bytes
// is copied run by run; any other (column-major, strided, one column) is
// read a few columns at a time across the tile's rows, so that the output
// is written in order and only a few source streams are open at once.
template <std::size_t N>
void interleave_rows(char *out, Py_ssize_t total, Py_ssize_t r0, Py_ssize_t r1,
                     const std::vector<Source> &sources) {
    constexpr Py_ssize_t isz = (Py_ssize_t)N;
    constexpr Py_ssize_t kTileRows = 256, kColumnBlock = 8;
    const Py_ssize_t row_bytes = total * isz;
    for (Py_ssize_t t0 = r0; t0 < r1; t0 += kTileRows) {
        const Py_ssize_t t1 = t0 + kTileRows < r1 ? t0 + kTileRows : r1;
        Py_ssize_t offset = 0;
        for (const Source &s : sources) {
            char *base = out + offset * isz;
            const Py_ssize_t s0 = s.s0, s1 = s.s1;
            if (s.ncols > 1 && s1 == isz) {
                const std::size_t run = (std::size_t)(s.ncols * isz);
                for (Py_ssize_t i = t0; i < t1; ++i)
                    std::memcpy(base + i * row_bytes, s.data + i * s0, run);
            } else {
                for (Py_ssize_t j0 = 0; j0 < s.ncols; j0 += kColumnBlock) {
                    const Py_ssize_t j1 = j0 + kColumnBlock < s.ncols ? j0 + kColumnBlock : s.ncols;
                    for (Py_ssize_t i = t0; i < t1; ++i) {
                        char *dst = base + i * row_bytes + j0 * isz;
                        const char *src = s.data + i * s0 + j0 * s1;
                        for (Py_ssize_t j = j0; j < j1; ++j, dst += isz, src += s1) {
                            Item<N> v;
                            std::memcpy(&v, src, N);
                            std::memcpy(dst, &v, N);
                        }
                    }
                }
            }
            offset += s.ncols;
        }
    }
}

// Items of any other size (long double, wide datetimes): byte runs.
void interleave_rows_any(char *out, Py_ssize_t total, Py_ssize_t itemsize, Py_ssize_t r0,
                         Py_ssize_t r1, const std::vector<Source> &sources) {
    const Py_ssize_t row_bytes = total * itemsize;
    Py_ssize_t offset = 0;
    for (const Source &s : sources) {
        for (Py_ssize_t i = r0; i < r1; ++i)
            for (Py_ssize_t j = 0; j < s.ncols; ++j)
                std::memcpy(out + i * row_bytes + (offset + j) * itemsize,
                            s.data + i * s.s0 + j * s.s1, (std::size_t)itemsize);
        offset += s.ncols;
    }
}

// Output column `col` of the column-major (n, total) matrix `out`, filled
// down column j of source `s`: one run of bytes when the source column is
// contiguous (a long copy that the C library streams past the cache).
void fill_column(char *out, Py_ssize_t n, Py_ssize_t itemsize, Py_ssize_t col, const Source &s,
                 Py_ssize_t j) {
    char *dst = out + col * n * itemsize;
    const char *src = s.data + j * s.s1;
    if (s.s0 == itemsize) {
        std::memcpy(dst, src, (std::size_t)(n * itemsize));
        return;
    }
    for (Py_ssize_t i = 0; i < n; ++i, dst += itemsize, src += s.s0)
        std::memcpy(dst, src, (std::size_t)itemsize);
}

void interleave_range(char *out, Py_ssize_t total, Py_ssize_t itemsize, Py_ssize_t r0,
                      Py_ssize_t r1, const std::vector<Source> &sources) {
    switch (itemsize) {
        case 1:
            return interleave_rows<1>(out, total, r0, r1, sources);
        case 2:
            return interleave_rows<2>(out, total, r0, r1, sources);
        case 4:
            return interleave_rows<4>(out, total, r0, r1, sources);
        case 8:
            return interleave_rows<8>(out, total, r0, r1, sources);
        case 16:
            return interleave_rows<16>(out, total, r0, r1, sources);
        default:
            return interleave_rows_any(out, total, itemsize, r0, r1, sources);
    }
}

// Below this many bytes the copy is over before releasing the GIL pays;
// from kThreadBytes on, row ranges of about kChunkBytes are copied on
// several threads (a copy this size is bound by memory bandwidth, which
// one core does not fill).
constexpr Py_ssize_t kReleaseBytes = Py_ssize_t(1) << 16;
constexpr Py_ssize_t kThreadBytes = Py_ssize_t(1) << 23;
constexpr Py_ssize_t kChunkBytes = Py_ssize_t(1) << 21;

// Lay the sources side by side into the (n, total) matrix `out`, row-major
// or (`fortran`) column-major, with the GIL released for anything but
// small copies.  Row-major output is cut into row ranges, column-major
// output into whole columns, one per block of work.
void interleave_released(char *out, Py_ssize_t n, Py_ssize_t total, Py_ssize_t itemsize,
                         const std::vector<Source> &sources, bool fortran = false) {
    const Py_ssize_t bytes = n * total * itemsize;
    const bool threads = bytes >= kThreadBytes && n > 1;
    std::vector<std::pair<const Source *, Py_ssize_t>> columns;
    if (fortran)
        for (const Source &s : sources)
            for (Py_ssize_t j = 0; j < s.ncols; ++j) columns.emplace_back(&s, j);
    std::optional<py::gil_scoped_release> nogil;
    if (bytes >= kReleaseBytes) nogil.emplace();
    if (fortran) {
        auto fill = [&](std::size_t c) {
            fill_column(out, n, itemsize, (Py_ssize_t)c, *columns[c].first, columns[c].second);
        };
        if (threads) {
            parallel_blocks(columns.size(), fill);
        } else {
            for (std::size_t c = 0; c < columns.size(); ++c) fill(c);
        }
        return;
    }
    if (!threads) return interleave_range(out, total, itemsize, 0, n, sources);
    const Py_ssize_t row_bytes = total * itemsize;
    Py_ssize_t rows = kChunkBytes / row_bytes;
    if (rows < 64) rows = 64;
    const std::size_t nblocks = (std::size_t)((n + rows - 1) / rows);
    parallel_blocks(nblocks, [&](std::size_t b) {
        const Py_ssize_t r0 = (Py_ssize_t)b * rows;
        interleave_range(out, total, itemsize, r0, r0 + rows < n ? r0 + rows : n, sources);
    });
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

py::object new_matrix(Py_ssize_t n, Py_ssize_t k, const py::object &dtype, bool fortran = false) {
    return mattr("np").attr("empty")(py::make_tuple(n, k), py::arg("dtype") = dtype,
                                     py::arg("order") = fortran ? "F" : "C");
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
    // The layout NumPy's concatenation gives: column-major when every part
    // is (and not every part is also row-major), else row-major.
    bool all_f = true, all_c = true;
    for (auto &a : arrays) {
        all_f = all_f && (a.flags() & py::array::f_style);
        all_c = all_c && (a.flags() & py::array::c_style);
    }
    const bool fortran = all_f && !all_c;
    for (auto &a : arrays)
        if (!rich_compare(a.dtype(), rt, Py_EQ))
            a = py::reinterpret_borrow<py::array>(a.attr("astype")(rt));
    py::array out = py::reinterpret_borrow<py::array>(new_matrix(n, total, rt, fortran));
    std::vector<Source> sources;
    for (auto &a : arrays)
        sources.push_back(
            {static_cast<const char *>(a.data()), a.strides(0), a.strides(1), a.shape(1)});
    interleave_released(static_cast<char *>(out.mutable_data()), n, total, dt.itemsize(), sources,
                        fortran);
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

// From this many cells on, a frame's columns are gathered here.
constexpr Py_ssize_t kGatherCells = Py_ssize_t(1) << 16;

// The columns `names` of `df` as one C-contiguous matrix, when they are
// distinct numpy columns of one plain dtype; otherwise null (the caller
// then selects through pandas, which also raises pandas' own errors).
py::object gather_columns(const py::object &df, const py::object &names) {
    const Py_ssize_t k = (Py_ssize_t)py::len(names);
    if (k == 0) return py::object();
    std::vector<py::array> columns;
    py::object dtype;
    try {
        // Small frames: looking at every column costs more than pandas' copy.
        if ((Py_ssize_t)py::len(df.attr("index")) * k < kGatherCells) return py::object();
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
    // Columns that are evenly spaced views of one block become one source:
    // row runs when they sit side by side in memory, one transposing pass
    // when the block holds them column after column.
    std::vector<Source> sources;
    for (auto &a : columns) {
        const char *data = static_cast<const char *>(a.data());
        const Py_ssize_t s0 = a.strides(0);
        if (!sources.empty()) {
            Source &last = sources.back();
            const Py_ssize_t step = data - last.data;
            if (last.s0 == s0 && step != 0 &&
                (last.ncols == 1 ? true : step == last.ncols * last.s1)) {
                if (last.ncols == 1) last.s1 = step;
                ++last.ncols;
                continue;
            }
        }
        sources.push_back({data, s0, 0, 1});
    }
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
             "Put the arrays of a dataset into a data frame.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "indices : array-like or None\n"
             "    Index values of the rows; None leaves out the index column.\n"
             "X : array-like\n"
             "    Feature rows.\n"
             "y : array-like or None\n"
             "    Targets; None leaves out the target column.\n"
             "props : array-like, default None\n"
             "    Property columns, added when given and the schema has properties.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "pandas.DataFrame\n"
             "    Index column, features, properties and target, named as in the schema.",
             dm_dataset_to_df);
    c.method("df_to_dataset(self, df)",
             "Make a `Dataset` from a data frame.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "df : pandas.DataFrame\n"
             "    Rows with the feature, target and property columns named as in the\n"
             "    schema; its row index gives the index values.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "Dataset\n"
             "    The index values, features, target and properties of the rows.",
             dm_df_to_dataset);
    c.method("orig_to_df(self, data)",
             "Put original (unprocessed) rows into a data frame.\n"
             "\n"
             "Parameters\n"
             "----------\n"
             "data : array-like\n"
             "    Original rows as stored.\n"
             "\n"
             "Returns\n"
             "-------\n"
             "pandas.DataFrame\n"
             "    The rows with the column names and dtypes of the original data.",
             dm_orig_to_df);
    c.static_method("_np_column_stack(*arr)",
                    "The arrays that are not None side by side; one-dimensional arrays\n"
                    "become single columns, and a single array is returned as it is.",
                    dm_np_column_stack);
    c.method("_dataset_to_df(self, indices, X, y, props=None)", nullptr, dm__dataset_to_df);
}

}  // namespace
