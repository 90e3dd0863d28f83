// Distinct-value counting over the columns of a 2-D NumPy array.
//
// Numeric columns are counted by the Python-free kernels with the GIL
// released, several columns at once.  Columns of generic objects holding
// only text, None, integers and floats are counted under the GIL: each cell
// gets a tag and a hash (text its own hash, a number the key of its value,
// so that 1, 1.0 and True are one value and every float NaN is one value),
// and the cells of equal hash are compared by tag and text content.  Cells
// of any other kind leave the column to the module's `unique`.
#include "fennic_internal.hpp"

#include "tessaryn/fennic.hpp"
#include "tessaryn/parallel.hpp"

#include <cstring>

namespace tessaryn::fennic_module {
namespace {

namespace fk = tessaryn::fennic;

enum Tag : std::uint8_t { kNone = 0, kNumber = 1, kText = 2 };

// The first cell of each column and the step between rows, of a 2-D array.
struct Layout {
    const char *base = nullptr;
    py::ssize_t rows = 0, cols = 0, row_step = 0, col_step = 0;
    char kind = 0;
    py::ssize_t itemsize = 0;
    const char *column(py::ssize_t c) const { return base + c * col_step; }
};

std::optional<Layout> layout_of(const py::handle &data) {
    if (!py::isinstance<py::array>(data)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(data);
    if (a.ndim() != 2) return std::nullopt;
    py::dtype dt = a.dtype();
    if (!py::cast<bool>(dt.attr("isnative"))) return std::nullopt;
    Layout l;
    l.base = static_cast<const char *>(a.data());
    l.rows = a.shape(0);
    l.cols = a.shape(1);
    l.row_step = a.strides(0);
    l.col_step = a.strides(1);
    l.kind = dt.kind();
    l.itemsize = dt.itemsize();
    const bool numeric = ((l.kind == 'i' || l.kind == 'u') &&
                          (l.itemsize == 1 || l.itemsize == 2 || l.itemsize == 4 || l.itemsize == 8)) ||
                         (l.kind == 'f' && (l.itemsize == 4 || l.itemsize == 8)) ||
                         (l.kind == 'b' && l.itemsize == 1);
    if (!numeric && l.kind != 'O') return std::nullopt;
    return l;
}

// f(T{}) for the C++ type of a numeric layout.
template <typename F> auto with_type(const Layout &l, F &&f) {
    switch (l.kind) {
        case 'f': return l.itemsize == 8 ? f(double{}) : f(float{});
        case 'b': return f(bool{});
        case 'i':
            switch (l.itemsize) {
                case 1: return f(std::int8_t{});
                case 2: return f(std::int16_t{});
                case 4: return f(std::int32_t{});
                default: return f(std::int64_t{});
            }
        default:
            switch (l.itemsize) {
                case 1: return f(std::uint8_t{});
                case 2: return f(std::uint16_t{});
                case 4: return f(std::uint32_t{});
                default: return f(std::uint64_t{});
            }
    }
}

// Tags and hashes of an object column; false when a cell is of another kind.
// Holds the GIL (hashing text may compute its hash).
class ObjectColumn {
  public:
    ObjectColumn(const Layout &l, py::ssize_t c) : base_(l.column(c)), step_(l.row_step), n_(std::size_t(l.rows)) {}

    bool read() {
        tags_.resize(n_);
        hashes_.resize(n_);
        for (std::size_t r = 0; r < n_; ++r) {
            PyObject *o = cell(r);
            if (o == nullptr || o == Py_None) {
                tags_[r] = kNone;
                hashes_[r] = 0;
            } else if (PyFloat_CheckExact(o)) {
                tags_[r] = kNumber;
                hashes_[r] = fk::float_key(PyFloat_AS_DOUBLE(o));
            } else if (PyLong_CheckExact(o) || PyBool_Check(o)) {
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (v == -1 && PyErr_Occurred()) rethrow();
                // beyond 2**53 an integer and a float may differ while their
                // doubles agree: such columns go to `unique`
                constexpr long long kExact = 1LL << 53;
                if (overflow || v > kExact || v < -kExact) return false;
                tags_[r] = kNumber;
                hashes_[r] = fk::float_key(double(v));
            } else if (PyUnicode_CheckExact(o)) {
                const Py_hash_t h = PyObject_Hash(o);
                if (h == -1) rethrow();
                tags_[r] = kText;
                hashes_[r] = std::uint64_t(h);
            } else {
                return false;
            }
        }
        return true;
    }

    template <typename Table> Table table(std::size_t expected) const {
        return Table(hashes_.data(), Equal{this}, expected);
    }

    std::size_t size() const { return n_; }

    struct Equal {
        const ObjectColumn *col;
        bool operator()(std::size_t a, std::size_t b) const {
            const std::uint8_t t = col->tags_[a];
            if (t != col->tags_[b]) return false;
            if (t != kText) return true;  // equal keys: equal numbers, or both None
            PyObject *x = col->cell(a), *y = col->cell(b);
            if (x == y) return true;
            const Py_ssize_t len = PyUnicode_GET_LENGTH(x);
            if (len != PyUnicode_GET_LENGTH(y)) return false;
            const int kind = PyUnicode_KIND(x);
            if (kind != int(PyUnicode_KIND(y))) return false;
            return std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), std::size_t(len) * std::size_t(kind)) == 0;
        }
    };
    using Counts = fk::RowCounts<Equal>;

  private:
    PyObject *cell(std::size_t r) const {
        PyObject *o;
        std::memcpy(&o, base_ + py::ssize_t(r) * step_, sizeof o);
        return o;
    }

    const char *base_;
    py::ssize_t step_;
    std::size_t n_;
    std::vector<std::uint8_t> tags_;
    std::vector<std::uint64_t> hashes_;
};

std::optional<std::size_t> count_objects(const Layout &l, const CountTask &t) {
    ObjectColumn col(l, t.column);
    if (!col.read()) return std::nullopt;
    if (col.size() == 0 || t.cap == 0) return std::size_t(0);
    auto table = col.table<ObjectColumn::Counts>(fk::table_hint(col.size(), t.cap));
    for (std::size_t r = 0; r < col.size(); ++r)
        if (table.add(r) && table.size() >= t.cap) return t.cap;
    return table.size();
}

}  // namespace

std::optional<py::ssize_t> column_position(const py::handle &o, py::ssize_t ncols) {
    // a boolean selects rows by mask in NumPy indexing, not a column position
    if (PyBool_Check(o.ptr()) || !PyIndex_Check(o.ptr())) return std::nullopt;
    PyObject *idx = PyNumber_Index(o.ptr());
    if (!idx) {
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (overflow) return std::nullopt;
    if (v < 0) v += ncols;
    if (v < 0 || v >= ncols) return std::nullopt;
    return py::ssize_t(v);
}

std::vector<std::optional<std::size_t>> distinct_counts(const py::handle &data,
                                                         const std::vector<CountTask> &tasks) {
    std::vector<std::optional<std::size_t>> out(tasks.size());
    const auto l = layout_of(data);
    if (!l) return out;
    for (const CountTask &t : tasks)
        if (t.column < 0 || t.column >= l->cols) return out;
    if (l->kind == 'O') {
        for (std::size_t i = 0; i < tasks.size(); ++i) out[i] = count_objects(*l, tasks[i]);
        return out;
    }
    std::vector<std::size_t> counts(tasks.size());
    {
        py::gil_scoped_release release;
        parallel_blocks(tasks.size(), [&](std::size_t i) {
            counts[i] = with_type(*l, [&](auto tag) {
                using T = decltype(tag);
                return fk::count_distinct<T>(l->column(tasks[i].column), l->row_step, std::size_t(l->rows),
                                             tasks[i].cap);
            });
        });
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) out[i] = counts[i];
    return out;
}

std::vector<std::optional<std::vector<std::int64_t>>> value_counts(const py::handle &data,
                                                                   const std::vector<py::ssize_t> &columns) {
    std::vector<std::optional<std::vector<std::int64_t>>> out(columns.size());
    const auto l = layout_of(data);
    if (!l) return out;
    for (py::ssize_t c : columns)
        if (c < 0 || c >= l->cols) return out;
    if (l->kind == 'O') {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            ObjectColumn col(*l, columns[i]);
            if (!col.read()) continue;
            auto table = col.table<ObjectColumn::Counts>(fk::table_hint(col.size(), col.size()));
            for (std::size_t r = 0; r < col.size(); ++r) table.add(r);
            out[i] = std::move(table.counts());
        }
        return out;
    }
    std::vector<std::vector<std::int64_t>> counts(columns.size());
    {
        py::gil_scoped_release release;
        parallel_blocks(columns.size(), [&](std::size_t i) {
            counts[i] = with_type(*l, [&](auto tag) {
                using T = decltype(tag);
                return fk::value_counts<T>(l->column(columns[i]), l->row_step, std::size_t(l->rows));
            });
        });
    }
    for (std::size_t i = 0; i < columns.size(); ++i) out[i] = std::move(counts[i]);
    return out;
}

}  // namespace tessaryn::fennic_module
