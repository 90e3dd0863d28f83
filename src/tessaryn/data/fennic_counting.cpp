// Distinct-value counting over the columns of a 2-D NumPy array.
//
// Numeric columns are counted by the Python-free kernels with the GIL
// released, several columns at once.  Columns of generic objects holding
// only text, None, integers and floats are counted too: each cell gets a tag
// and a hash (text its own hash, a number the key of its value, so that 1,
// 1.0 and True are one value and every float NaN is one value), and the
// cells of equal hash are compared by tag and text content.  Cells of any
// other kind leave the column to the module's `unique`.
#include "fennic_internal.hpp"

#include "tessaryn/fennic.hpp"
#include "tessaryn/parallel.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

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
    const bool numeric =
        ((l.kind == 'i' || l.kind == 'u') &&
         (l.itemsize == 1 || l.itemsize == 2 || l.itemsize == 4 || l.itemsize == 8)) ||
        (l.kind == 'f' && (l.itemsize == 4 || l.itemsize == 8)) ||
        (l.kind == 'b' && l.itemsize == 1);
    if (!numeric && l.kind != 'O') return std::nullopt;
    return l;
}

// f(T{}) for the C++ type of a numeric layout.
template <typename F>
auto with_type(const Layout &l, F &&f) {
    switch (l.kind) {
        case 'f':
            return l.itemsize == 8 ? f(double{}) : f(float{});
        case 'b':
            return f(bool{});
        case 'i':
            switch (l.itemsize) {
                case 1:
                    return f(std::int8_t{});
                case 2:
                    return f(std::int16_t{});
                case 4:
                    return f(std::int32_t{});
                default:
                    return f(std::int64_t{});
            }
        default:
            switch (l.itemsize) {
                case 1:
                    return f(std::uint8_t{});
                case 2:
                    return f(std::uint16_t{});
                case 4:
                    return f(std::uint32_t{});
                default:
                    return f(std::uint64_t{});
            }
    }
}

// The key of a None cell: a NaN pattern that no float key takes.
constexpr std::uint64_t kNoneKey = 0x7ff8dead00000001ULL;

// Tags and hashes of an object column.  `scan` reads only object memory and
// may run on any thread while the calling thread holds the GIL; the cells it
// cannot settle that way (integers, text whose hash is not computed yet) are
// settled by `resolve`, on the thread that holds the GIL.
class ObjectColumn {
  public:
    ObjectColumn(const Layout &l, py::ssize_t c)
        : base_(l.column(c)), step_(l.row_step), n_(std::size_t(l.rows)) {}

    // False when a cell is of a kind the kernels do not compare.
    bool scan() {
        tags_.resize(n_);
        hashes_.resize(n_);
        for (std::size_t r = 0; r < n_; ++r) {
            if (r + 16 < n_) {
                PyObject *ahead = cell(r + 16);
                if (ahead) __builtin_prefetch(ahead);
            }
            PyObject *o = cell(r);
            if (o == nullptr || o == Py_None) {
                tags_[r] = kNone;
                hashes_[r] = kNoneKey;
            } else if (PyFloat_CheckExact(o)) {
                tags_[r] = kNumber;
                hashes_[r] = fk::float_key(PyFloat_AS_DOUBLE(o));
            } else if (PyUnicode_CheckExact(o)) {
                tags_[r] = kText;
                has_text_ = true;
                const Py_hash_t h = reinterpret_cast<PyASCIIObject *>(o)->hash;
                if (h == -1 || !PyUnicode_IS_READY(o))
                    deferred_.push_back(r);
                else
                    hashes_[r] = std::uint64_t(h);
            } else if (PyLong_CheckExact(o) || PyBool_Check(o)) {
                tags_[r] = kNumber;
                long long v;
                if (!small_int(o, v)) {
                    deferred_.push_back(r);
                } else {
                    if (v > kExact || v < -kExact) return false;
                    hashes_[r] = fk::float_key(double(v));
                }
            } else {
                return false;
            }
        }
        return true;
    }

    // False when an integer is too large for the kernels.
    bool resolve() {
        for (std::size_t r : deferred_) {
            PyObject *o = cell(r);
            if (tags_[r] == kText) {
                if (PyUnicode_READY(o) < 0) rethrow();
                const Py_hash_t h = PyObject_Hash(o);
                if (h == -1) rethrow();
                hashes_[r] = std::uint64_t(h);
                continue;
            }
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (v == -1 && PyErr_Occurred()) rethrow();
            if (overflow || v > kExact || v < -kExact) return false;
            hashes_[r] = fk::float_key(double(v));
        }
        deferred_.clear();
        return true;
    }

    // Counts per distinct value (see fk::key_counts for `cap`).  Reads no
    // Python state but the cells' text, so it may run on another thread
    // while the calling thread holds the GIL.
    std::vector<std::int64_t> counts(std::size_t cap) const {
        // without text, a cell's key is its value (None and numbers)
        if (!has_text_) return fk::key_counts([&](std::size_t r) { return hashes_[r]; }, n_, cap);
        return fk::row_counts(hashes_.data(), Equal{this}, n_, cap);
    }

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
            return std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y),
                               std::size_t(len) * std::size_t(kind)) == 0;
        }
    };

    bool has_deferred() const { return !deferred_.empty(); }

  private:
    // Beyond 2**53 an integer and a float may differ while their doubles
    // agree: columns holding such integers go to `unique`.
    static constexpr long long kExact = 1LL << 53;

    // The value of an integer of at most two digits, read from its digits
    // without the C API (so on any thread); false for a longer one.
    static bool small_int(PyObject *o, long long &v) {
#if PY_VERSION_HEX < 0x030C0000
        const Py_ssize_t size = Py_SIZE(o);
        const Py_ssize_t ndigits = size < 0 ? -size : size;
        if (ndigits > 2) return false;
        const auto *digits = reinterpret_cast<PyLongObject *>(o)->ob_digit;
        unsigned long long m = ndigits > 0 ? digits[0] : 0;
        if (ndigits == 2) m |= static_cast<unsigned long long>(digits[1]) << PyLong_SHIFT;
        v = size < 0 ? -static_cast<long long>(m) : static_cast<long long>(m);
        return true;
#else
        (void)o;
        (void)v;
        return false;
#endif
    }

    PyObject *cell(std::size_t r) const {
        PyObject *o;
        std::memcpy(&o, base_ + py::ssize_t(r) * step_, sizeof o);
        return o;
    }

    const char *base_;
    py::ssize_t step_;
    std::size_t n_;
    bool has_text_ = false;
    std::vector<std::uint8_t> tags_;
    std::vector<std::uint64_t> hashes_;
    std::vector<std::size_t> deferred_;
};

// What is kept of a column's counts: the number of distinct values (capped),
// and the counts themselves when asked for.
struct ColumnCounts {
    std::size_t distinct = 0;
    std::vector<std::int64_t> counts;
};

ColumnCounts keep(std::vector<std::int64_t> &&counts, std::size_t cap, bool want_counts) {
    ColumnCounts c;
    c.distinct = std::min(counts.size(), cap);
    if (want_counts) c.counts = std::move(counts);
    return c;
}

// Counts of the given columns (caps as in fk::key_counts); empty where the
// kernels cannot read a column.  Numeric columns are counted with the GIL
// released.  Object columns are read and counted on several threads while
// this thread keeps the GIL, so that no cell can change or go away
// meanwhile; the workers only read object memory, and the cells that need
// the C API are settled here, between the two rounds.
std::vector<std::optional<ColumnCounts>> column_counts(const Layout &l,
                                                       const std::vector<py::ssize_t> &cols,
                                                       const std::vector<std::size_t> &caps,
                                                       bool want_counts) {
    std::vector<std::optional<ColumnCounts>> out(cols.size());
    if (l.kind != 'O') {
        std::vector<ColumnCounts> found(cols.size());
        {
            py::gil_scoped_release release;
            parallel_blocks(cols.size(), cols.size() * std::size_t(l.rows), [&](std::size_t i) {
                const char *base = l.column(cols[i]);
                const auto n = std::size_t(l.rows);
                if (!want_counts) {
                    found[i].distinct = with_type(l, [&](auto tag) {
                        return fk::count_distinct<decltype(tag)>(base, l.row_step, n, caps[i]);
                    });
                    return;
                }
                found[i] =
                    keep(with_type(l,
                                   [&](auto tag) {
                                       using T = decltype(tag);
                                       return fk::value_counts<T>(base, l.row_step, n, caps[i]);
                                   }),
                         caps[i], true);
            });
        }
        for (std::size_t i = 0; i < cols.size(); ++i) out[i] = std::move(found[i]);
        return out;
    }
    // Each column is read and counted on one thread; a column with cells
    // that need the C API waits for this thread to settle them.
    std::vector<std::unique_ptr<ObjectColumn>> waiting(cols.size());
    std::vector<ColumnCounts> found(cols.size());
    std::vector<char> done(cols.size());
    parallel_blocks(cols.size(), [&](std::size_t i) {
        auto col = std::make_unique<ObjectColumn>(l, cols[i]);
        if (!col->scan()) return;
        if (col->has_deferred()) {
            waiting[i] = std::move(col);
            return;
        }
        found[i] = keep(col->counts(caps[i]), caps[i], want_counts);
        done[i] = 1;
    });
    std::vector<std::size_t> settled;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (!waiting[i]) continue;
        if (waiting[i]->resolve())
            settled.push_back(i);
        else
            waiting[i].reset();
    }
    parallel_blocks(settled.size(), [&](std::size_t b) {
        const std::size_t i = settled[b];
        found[i] = keep(waiting[i]->counts(caps[i]), caps[i], want_counts);
        waiting[i].reset();
        done[i] = 1;
    });
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (done[i]) out[i] = std::move(found[i]);
    return out;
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
    std::vector<py::ssize_t> cols;
    std::vector<std::size_t> caps;
    for (const CountTask &t : tasks) {
        if (t.column < 0 || t.column >= l->cols) return out;
        cols.push_back(t.column);
        caps.push_back(t.cap);
    }
    auto found = column_counts(*l, cols, caps, false);
    for (std::size_t i = 0; i < tasks.size(); ++i)
        if (found[i]) out[i] = tasks[i].cap == 0 || l->rows == 0 ? 0 : found[i]->distinct;
    return out;
}

std::vector<std::optional<std::vector<std::int64_t>>> value_counts(
    const py::handle &data, const std::vector<py::ssize_t> &columns,
    const std::vector<std::size_t> &caps) {
    std::vector<std::optional<std::vector<std::int64_t>>> out(columns.size());
    const auto l = layout_of(data);
    if (!l) return out;
    for (py::ssize_t c : columns)
        if (c < 0 || c >= l->cols) return out;
    auto found = column_counts(*l, columns, caps, true);
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (found[i]) out[i] = std::move(found[i]->counts);
    return out;
}

}  // namespace tessaryn::fennic_module
