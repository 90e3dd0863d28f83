// tessaryn.core.sklearn_extra.lumora: WeightedArrayEncoder, a 0/1 encoder
// for array-valued columns whose labels are chosen from weighted counts.
//
// Every cell of an encoded column is a sequence of labels (a 1-D NumPy
// array, a list, a tuple) or None, which is an empty label set.  Labels are
// compared with Python's own equality: each column keeps a Python dict from
// label to slot, and a C++ cache from integer / float values to slots sits
// in front of it, so integer and float cells are counted and looked up
// without making a Python object per element.  Floating NaN elements are
// never labels.
//
// The class is a real Python class (bases TransformerMixin, BaseEstimator)
// built at module load; each method is declared by its Python parameter
// list and registered right after its body.  Names imported from other
// modules are module attributes read at call time; transform binarises in
// C++ only while MultiLabelBinarizer is the one the module imported.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tessaryn/common.hpp"
#include "tessaryn/lumora.hpp"

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::hash::bits_key;
using tessaryn::lumora::Block;
using tessaryn::lumora::SlotCache;

namespace {

// numpy.floating, kept from the module's load for the whole process.
PyTypeObject *np_floating() {
    return reinterpret_cast<PyTypeObject *>(kept("lumora.np_floating").ptr());
}

// A float (Python's or NumPy's) that is NaN; `floating` is np_floating().
bool is_float_nan(PyObject *o, PyTypeObject *floating) {
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyObject_TypeCheck(o, floating)) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return std::isnan(d);
    }
    return false;
}

// ------------------------------------------------------------ cell walking

// Visits the labels of one cell.  A visitor offers
//   arr_int(int64 v, cell, j), arr_uhi(uint64 v, cell, j),
//   arr_float(double v, cell, j)   elements of 1-D numeric arrays (NaN never
//                                  reaches arr_float; it is no label);
//   obj(PyObject *o)               every other element.
template <typename V>
void walk_int_array(const py::array &a, V &v) {
    const char *data = static_cast<const char *>(a.data());
    const Py_ssize_t n = a.shape(0), stride = a.strides(0);
    PyObject *cell = a.ptr();
    dispatch_dtype(a.dtype(), DT_INT, [&](auto tag) {
        using T = decltype(tag);
        for (Py_ssize_t j = 0; j < n; ++j) {
            T x;
            std::memcpy(&x, data + j * stride, sizeof(T));
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    v.arr_uhi(x, cell, j);
                    continue;
                }
            }
            v.arr_int(static_cast<std::int64_t>(x), cell, j);
        }
        return 0;
    });
}

template <typename T, typename V>
void walk_float_array(const py::array &a, V &v) {
    const char *data = static_cast<const char *>(a.data());
    const Py_ssize_t n = a.shape(0), stride = a.strides(0);
    for (Py_ssize_t j = 0; j < n; ++j) {
        T x;
        std::memcpy(&x, data + j * stride, sizeof(T));
        if (std::isnan(x)) continue;
        v.arr_float(static_cast<double>(x), a.ptr(), j);
    }
}

// NumPy reports the host's byte order as '=' (or '|' for single bytes).
bool native_order(const py::dtype &dt) {
    const char bo = dt.byteorder();
    return bo == '=' || bo == '|';
}

template <typename V>
void walk_cell(PyObject *cell, V &v) {
    if (cell == nullptr || cell == Py_None) return;
    if (py::isinstance<py::array>(cell)) {
        auto a = py::reinterpret_borrow<py::array>(cell);
        if (a.ndim() == 1) {
            py::dtype dt = a.dtype();
            const char kind = dt.kind();
            const auto size = dt.itemsize();
            if ((kind == 'i' || kind == 'u') && native_order(dt)) {
                walk_int_array(a, v);
                return;
            }
            if (kind == 'f' && (size == 4 || size == 8) && native_order(dt)) {
                if (size == 8)
                    walk_float_array<double>(a, v);
                else
                    walk_float_array<float>(a, v);
                return;
            }
            if (kind == 'O') {
                // A label's __hash__ / __eq__ may rewrite the cell: hold each
                // label while it is visited and read the cell afresh for the next.
                auto *arr = py::detail::array_proxy(a.ptr());
                for (Py_ssize_t j = 0; j < arr->dimensions[0]; ++j) {
                    PyObject *o;
                    std::memcpy(&o, arr->data + j * arr->strides[0], sizeof o);
                    py::object keep = py::reinterpret_borrow<py::object>(o ? o : Py_None);
                    v.obj(keep.ptr());
                }
                return;
            }
        }
    }
    if (PyList_Check(cell) || PyTuple_Check(cell)) {
        // Hold a reference: a visitor may run Python code.
        py::object keep = py::reinterpret_borrow<py::object>(cell);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(cell);
        for (Py_ssize_t j = 0; j < n && j < PySequence_Fast_GET_SIZE(cell); ++j) {
            py::object o = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(cell, j));
            v.obj(o.ptr());
        }
        return;
    }
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(cell));
    if (!it) throw py::error_already_set();
    while (true) {
        py::object o = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
        if (!o) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        v.obj(o.ptr());
    }
}

// The cells of one column, by row.  A 1-D object array is read in place;
// anything else is materialised as a list first.  Labels run Python code
// that may rewrite the column, so every access reads the column afresh and
// hands out a reference of its own.
struct Cells {
    py::object keep;
    bool direct = false;

    explicit Cells(const py::object &col) {
        if (py::isinstance<py::array>(col)) {
            auto a = py::reinterpret_borrow<py::array>(col);
            if (a.ndim() == 1 && a.dtype().kind() == 'O') {
                keep = col;
                direct = true;
                return;
            }
        }
        PyObject *seq = PySequence_Fast(col.ptr(), "column cells must be iterable");
        if (!seq) throw py::error_already_set();
        keep = py::reinterpret_steal<py::object>(seq);
    }
    Py_ssize_t size() const {
        if (direct) return py::detail::array_proxy(keep.ptr())->dimensions[0];
        return PySequence_Fast_GET_SIZE(keep.ptr());
    }
    // Cell of row r < size(); an empty cell slot reads as None.
    py::object operator[](Py_ssize_t r) const {
        PyObject *o;
        if (direct) {
            auto *arr = py::detail::array_proxy(keep.ptr());
            std::memcpy(&o, arr->data + r * arr->strides[0], sizeof o);
        } else {
            o = PySequence_Fast_GET_ITEM(keep.ptr(), r);
        }
        return py::reinterpret_borrow<py::object>(o ? o : Py_None);
    }
};

// ------------------------------------------------------------ counting

using WeightArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The weights as one contiguous run of doubles, in position order (a
// strided view or a Series is copied); what cannot be read as numbers gets
// NumPy's own error.
WeightArray weight_array(const py::object &w) {
    py::object a = mattr("np").attr("asarray")(w, py::arg("dtype") = py::str("float64"));
    WeightArray wa = WeightArray::ensure(a);
    if (!wa) raise(PyExc_TypeError, "sample weights must be numbers");
    return wa;
}

// Weighted label counts of one column, in order of first appearance.
struct LabelCounter {
    py::dict slots;   // label -> slot (Python equality)
    py::list labels;  // slot -> first label seen
    std::vector<double> counts;
    SlotCache ints, uhis, floats;
    double w = 1.0;
    PyTypeObject *floating = nullptr;  // numpy.floating

    std::int32_t slot_of(PyObject *label) {
        PyObject *s = PyDict_GetItemWithError(slots.ptr(), label);
        if (s) return static_cast<std::int32_t>(PyLong_AsLong(s));
        if (PyErr_Occurred()) throw py::error_already_set();
        auto slot = static_cast<std::int32_t>(counts.size());
        py::int_ pyslot(slot);
        if (PyDict_SetItem(slots.ptr(), label, pyslot.ptr()) < 0) throw py::error_already_set();
        labels.append(py::reinterpret_borrow<py::object>(label));
        counts.push_back(0.0);
        return slot;
    }
    // Slot of element j of array `cell`, made from the NumPy scalar itself.
    std::int32_t slot_of_elem(PyObject *cell, Py_ssize_t j) {
        py::object e = py::reinterpret_steal<py::object>(PySequence_GetItem(cell, j));
        if (!e) throw py::error_already_set();
        return slot_of(e.ptr());
    }
    template <typename Make>
    void add_cached(SlotCache &m, std::uint64_t key, Make &&make) {
        counts[m.get_or_make(key, make)] += w;
    }

    void arr_int(std::int64_t x, PyObject *cell, Py_ssize_t j) {
        add_cached(ints, static_cast<std::uint64_t>(x), [&] { return slot_of_elem(cell, j); });
    }
    void arr_uhi(std::uint64_t x, PyObject *cell, Py_ssize_t j) {
        add_cached(uhis, x, [&] { return slot_of_elem(cell, j); });
    }
    void arr_float(double x, PyObject *cell, Py_ssize_t j) {
        add_cached(floats, bits_key(x), [&] { return slot_of_elem(cell, j); });
    }
    void obj(PyObject *o) {
        if (o == Py_None) return;
        if (PyLong_CheckExact(o)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow) {
                add_cached(ints, static_cast<std::uint64_t>(x), [&] { return slot_of(o); });
                return;
            }
        } else if (PyFloat_CheckExact(o)) {
            double d = PyFloat_AS_DOUBLE(o);
            if (std::isnan(d)) return;
            add_cached(floats, bits_key(d), [&] { return slot_of(o); });
            return;
        } else if (is_float_nan(o, floating)) {
            return;
        }
        counts[slot_of(o)] += w;
    }
};

// Count the labels of `column_data` (one weight per row, or none).
// Returns (labels list, counts list) in order of first appearance; counts
// are ints without weights, floats with them.
std::pair<py::list, py::list> count_cells(const py::object &column_data, const py::object &w) {
    Cells cells(column_data);
    WeightArray wa;
    const double *wp = nullptr;
    if (!w.is_none()) {
        wa = weight_array(w);
        wp = wa.data();
    }
    const Py_ssize_t wn = wp ? wa.size() : 0;
    LabelCounter c;
    c.floating = np_floating();
    for (Py_ssize_t r = 0; r < cells.size(); ++r) {
        py::object cell = cells[r];
        if (cell.is_none()) continue;
        if (wp) {
            if (r >= wn)
                raise(PyExc_IndexError,
                      "index " + std::to_string(r) + " is out of bounds for the sample weights");
            c.w = wp[r];
        }
        walk_cell(cell.ptr(), c);
    }
    py::list counts;
    for (double x : c.counts) {
        if (wp)
            counts.append(py::float_(x));
        else
            counts.append(py::int_(static_cast<long long>(x)));
    }
    return {c.labels, counts};
}

// Set when the per-cell count fails because two labels cannot be compared,
// so that the fit names the column for that failure and for no other (a cell
// that is no collection, an unhashable label, ...).  One per thread: Python
// code run while unwinding may switch threads.
thread_local bool g_label_order_failed = false;

// Sort (label, count) pairs by descending count, ties by ascending label.
// Python's own comparison decides; its TypeError propagates.
std::pair<py::list, py::list> order_pairs(const py::list &labels, const py::list &counts) {
    py::list keyed;
    const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *neg = PyNumber_Negative(PyList_GET_ITEM(counts.ptr(), i));
        if (!neg) throw py::error_already_set();
        keyed.append(py::make_tuple(
            py::reinterpret_steal<py::object>(neg),
            py::reinterpret_borrow<py::object>(PyList_GET_ITEM(labels.ptr(), i)), py::int_(i)));
    }
    if (PyList_Sort(keyed.ptr()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) g_label_order_failed = true;
        throw py::error_already_set();
    }
    py::list out_l, out_c;
    for (auto t : keyed) {
        Py_ssize_t i = py::reinterpret_borrow<py::tuple>(t)[2].cast<Py_ssize_t>();
        out_l.append(labels[i]);
        out_c.append(counts[i]);
    }
    return {out_l, out_c};
}

// ------------------------------------------------------------ static methods

py::object get_bin_unique(py::object x_values, py::object w, py::object apply_constraints) {
    py::object unique_extra = mattr("unique_extra");
    if (truthy(apply_constraints)) {
        py::object res = unique_extra(x_values, py::arg("return_counts") = true);
        py::object labels = res[py::int_(0)], counts = res[py::int_(1)];
        py::object np = mattr("np");
        // The first weight by position (a Series' own index is no position).
        if (!w.is_none()) counts = counts * np.attr("asarray")(w).attr("ravel")()[py::int_(0)];
        py::object order = np.attr("lexsort")(py::make_tuple(labels, -np.attr("asarray")(counts)));
        py::tuple lt = py::tuple(labels[order]);
        py::tuple ct = py::tuple(np.attr("asarray")(counts)[order]);
        return py::make_tuple(lt, ct);
    }
    return py::make_tuple(py::list(unique_extra(x_values)), py::none());
}
TESSARYN_MEMBERS(WeightedArrayEncoder) {
    c.static_method(
        "_get_bin_unique(x_values, w=None, apply_constraints=False)",
        "Labels and counts of integer labels joined into one array: with constraints a pair "
        "of tuples ordered by descending count, ties by ascending label; else (labels, None).",
        get_bin_unique);
}

py::object get_bucket_unique(py::object column_data, py::object w) {
    auto [labels, counts] = count_cells(column_data, w);
    auto [ol, oc] = order_pairs(labels, counts);
    py::tuple pair = py::make_tuple(py::tuple(ol), py::tuple(oc));
    return py::reinterpret_steal<py::object>(PyObject_GetIter(pair.ptr()));
}
TESSARYN_MEMBERS(WeightedArrayEncoder) {
    c.static_method(
        "_get_bucket_unique(column_data, w=None)",
        "Weighted label counts of one column, cell by cell: an iterator yielding the tuple "
        "of labels, then the tuple of counts, by descending count, ties by ascending label.",
        get_bucket_unique);
}

// ------------------------------------------------------------ fit

// Python text from a format (PyUnicode_FromFormat), so that labels and
// names of any text, lone surrogates included, reach the message as they are.
template <typename... A>
py::str pyformat(const char *fmt, A... a) {
    PyObject *s = PyUnicode_FromFormat(fmt, a...);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// "column 2 ('tags')" when the encoder knows the column's name.
py::str column_text(const py::object &self, Py_ssize_t i) {
    py::object names = py::getattr(self, "array_columns", py::none());
    if ((PyList_Check(names.ptr()) || PyTuple_Check(names.ptr())) && py::len(names) > (size_t)i) {
        py::object name = names[py::int_(i)];
        return pyformat("column %zd (%R)", i, name.ptr());
    }
    return pyformat("column %zd", i);
}

// Run `f`; a TypeError from comparing labels becomes a ValueError naming
// the column.  With `sort_only`, only a failure that `order_pairs` marked
// as one is converted; other TypeErrors of `f` pass through unchanged.
template <typename F>
auto with_order_error(const py::object &self, Py_ssize_t i, bool sort_only, F &&f)
    -> decltype(f()) {
    g_label_order_failed = false;
    try {
        return f();
    } catch (py::error_already_set &e) {
        const bool from_sort = g_label_order_failed;
        g_label_order_failed = false;
        if (!e.matches(PyExc_TypeError) || (sort_only && !from_sort)) throw;
        py::object cause = e.value();
        py::str msg = pyformat(
            "Cannot order the labels of %U: the labels of one column must be comparable with "
            "each other (%S)",
            column_text(self, i).ptr(), cause.ptr());
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        py::error_already_set ve;
        PyException_SetCause(ve.value().ptr(), cause.inc_ref().ptr());
        throw ve;
    }
}

py::object enc_fit(py::object self, py::object X, py::object /*y*/, py::object sample_weight) {
    if (!py::isinstance<py::array>(X)) raise(PyExc_TypeError, "X must be a numpy array");
    auto Xa = py::reinterpret_borrow<py::array>(X);
    if (Xa.ndim() != 2)
        raise(PyExc_ValueError,
              "Expected a 2D array, but got " + std::to_string(Xa.ndim()) + "D array instead.");
    if (Xa.shape(0) == 0) raise(PyExc_ValueError, "Cannot fit an encoder with an empty dataset.");
    mattr("check_same_length")(X, sample_weight, py::arg("allow_None") = true);
    py::object given = self.attr("feature_classes");
    if (!given.is_none()) {
        self.attr("feature_classes_") = given;
        return self;
    }
    py::dict result;
    self.attr("feature_classes_") = result;
    py::object max_categories = self.attr("max_categories");
    py::object min_frequency = self.attr("min_frequency");
    const bool apply = !max_categories.is_none() || !min_frequency.is_none();

    bool uniform = true;
    if (!sample_weight.is_none()) {
        WeightArray wa = weight_array(sample_weight);
        const double *p = wa.data();
        for (Py_ssize_t j = 1; j < wa.size() && uniform; ++j) uniform = p[j] == p[0];
        if (wa.size() > 0 && std::isnan(p[0])) uniform = false;
    }

    py::object np = mattr("np");
    const Py_ssize_t ncols = Xa.shape(1);
    py::slice all{py::none(), py::none(), py::none()};
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        py::object col = X[py::make_tuple(all, py::int_(i))];
        py::object labels, counts;
        bool done = false;
        if (uniform) {
            // Integer labels: one vectorised count over the joined cells.
            Cells cells(col);
            py::list parts;
            for (Py_ssize_t r = 0; r < cells.size(); ++r) {
                py::object cell = cells[r];
                if (!cell.is_none()) parts.append(cell);
            }
            if (py::len(parts) > 0) {
                py::object x_values = np.attr("concatenate")(parts);
                if (truthy(np.attr("issubdtype")(x_values.attr("dtype"), np.attr("integer")))) {
                    py::object res =
                        self.attr("_get_bin_unique")(x_values, sample_weight, py::bool_(apply));
                    labels = res[py::int_(0)];
                    counts = res[py::int_(1)];
                    done = true;
                }
            }
        }
        if (!done) {
            // The per-cell hook, looked up on the object so that a subclass's
            // override is the one that runs; it yields labels, then counts.
            with_order_error(self, i, true, [&] {
                py::object it = self.attr("_get_bucket_unique")(col, sample_weight);
                py::object iter = py::reinterpret_steal<py::object>(PyObject_GetIter(it.ptr()));
                if (!iter) throw py::error_already_set();
                py::object pair[2];
                for (auto &item : pair) {
                    item = py::reinterpret_steal<py::object>(PyIter_Next(iter.ptr()));
                    if (!item) {
                        if (PyErr_Occurred()) throw py::error_already_set();
                        raise(PyExc_ValueError, "_get_bucket_unique must yield labels and counts");
                    }
                }
                labels = pair[0];
                counts = pair[1];
                return 0;
            });
        }
        if (apply) {
            py::list pairs;
            for (Py_ssize_t j = 0, n = py::len(labels); j < n; ++j)
                pairs.append(py::make_tuple(labels[py::int_(j)], counts[py::int_(j)]));
            py::object total = builtin("sum")(counts);
            if (!max_categories.is_none() && py::int_(py::len(pairs)) > max_categories) {
                py::object cut = py::reinterpret_steal<py::object>(
                    PySlice_New(Py_None, max_categories.ptr(), Py_None));
                if (!cut) throw py::error_already_set();
                pairs = pairs[cut];
            }
            if (truthy(min_frequency)) {
                py::object threshold =
                    PyFloat_Check(min_frequency.ptr()) ? min_frequency * total : min_frequency;
                py::list kept;
                for (auto p : pairs) {
                    py::object count = py::reinterpret_borrow<py::tuple>(p)[1];
                    int ge = PyObject_RichCompareBool(count.ptr(), threshold.ptr(), Py_GE);
                    if (ge < 0) throw py::error_already_set();
                    if (ge) kept.append(p);
                }
                pairs = kept;
            }
            py::list chosen;
            for (auto p : pairs) chosen.append(py::reinterpret_borrow<py::tuple>(p)[0]);
            labels = chosen;
        }
        py::object sorted_labels =
            with_order_error(self, i, false, [&] { return builtin("sorted")(labels); });
        result[py::int_(i)] = sorted_labels;
    }
    return self;
}
TESSARYN_MEMBERS(WeightedArrayEncoder) {
    c.method("fit(self, X, y=None, sample_weight=None)",
             "Choose the labels of every column from weighted counts; returns self.", enc_fit);
}

// ------------------------------------------------------------ transform

// Column of every label of one class list; Python equality decides, with a
// per-value cache in front for integer and float elements.
struct ClassLookup {
    py::dict mapping;  // class label -> column in the block
    SlotCache ints, uhis, floats;
    Block *block = nullptr;

    std::int32_t lookup(PyObject *o) {
        PyObject *s = PyDict_GetItemWithError(mapping.ptr(), o);
        if (s) return static_cast<std::int32_t>(PyLong_AsLong(s));
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    std::int32_t lookup_elem(PyObject *cell, Py_ssize_t j) {
        py::object e = py::reinterpret_steal<py::object>(PySequence_GetItem(cell, j));
        if (!e) throw py::error_already_set();
        return lookup(e.ptr());
    }
    template <typename Make>
    void hit(SlotCache &m, std::uint64_t key, Make &&make) {
        const std::int32_t col = m.get_or_make(key, make);
        if (col >= 0) block->idx.push_back(col);
    }
    void arr_int(std::int64_t x, PyObject *cell, Py_ssize_t j) {
        hit(ints, static_cast<std::uint64_t>(x), [&] { return lookup_elem(cell, j); });
    }
    void arr_uhi(std::uint64_t x, PyObject *cell, Py_ssize_t j) {
        hit(uhis, x, [&] { return lookup_elem(cell, j); });
    }
    void arr_float(double x, PyObject *cell, Py_ssize_t j) {
        hit(floats, bits_key(x), [&] { return lookup_elem(cell, j); });
    }
    void obj(PyObject *o) {
        if (PyLong_CheckExact(o)) {
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow) {
                hit(ints, static_cast<std::uint64_t>(x), [&] { return lookup(o); });
                return;
            }
        } else if (PyFloat_CheckExact(o) && !std::isnan(PyFloat_AS_DOUBLE(o))) {
            hit(floats, bits_key(PyFloat_AS_DOUBLE(o)), [&] { return lookup(o); });
            return;
        }
        std::int32_t col = lookup(o);
        if (col >= 0) block->idx.push_back(col);
    }
};

// The plain way: one MultiLabelBinarizer per column, user warnings (labels
// outside the classes) silenced, the blocks joined side by side.
py::object transform_by_binarisers(const py::object &self, const py::object &X) {
    py::list blocks;
    with_block(mattr("warnings").attr("catch_warnings")(), [&] {
        mattr("warnings")
            .attr("simplefilter")("ignore", py::arg("category") = py::handle(PyExc_UserWarning));
        py::object classes_by_col = self.attr("feature_classes_");
        py::object n_cols = py::tuple(X.attr("shape"))[1];
        py::slice all{py::none(), py::none(), py::none()};
        for (py::handle i : builtin("range")(n_cols)) {
            py::object mlb = mattr("MultiLabelBinarizer")(py::arg("classes") = classes_by_col[i]);
            blocks.append(mlb.attr("fit_transform")(X[py::make_tuple(all, i)]));
        }
    });
    py::object joined = mattr("np").attr("concatenate")(blocks, py::arg("axis") = 1);
    if (truthy(self.attr("sparse_output"))) return mattr("csr_matrix")(joined);
    return joined;
}

py::object enc_transform(py::object self, py::object X) {
    mattr("check_is_fitted")(self, "feature_classes_");
    if (!is_original("MultiLabelBinarizer")) return transform_by_binarisers(self, X);
    py::object classes_by_col = self.attr("feature_classes_");
    py::object shape_1 = py::tuple(X.attr("shape"))[1];
    const Py_ssize_t ncols = PyNumber_AsSsize_t(shape_1.ptr(), PyExc_OverflowError);
    if (ncols == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (ncols <= 0) raise(PyExc_ValueError, "need at least one array to concatenate");

    std::vector<Block> blocks;
    std::int64_t width = 0, n = -1;
    py::slice all{py::none(), py::none(), py::none()};
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        py::object classes = classes_by_col[py::int_(i)];
        ClassLookup lk;
        Block &b = blocks.emplace_back();
        lk.block = &b;
        std::int32_t k = 0;
        for (auto c : classes) {
            if (lk.mapping.contains(c))
                raise_fmt(PyExc_ValueError, "The class list of %U contains duplicate classes.",
                          column_text(self, i).ptr());
            lk.mapping[c] = py::int_(k++);
        }
        b.offset = width;
        b.width = k;
        width += k;
        Cells cells(X[py::make_tuple(all, py::int_(i))]);
        b.idx.reserve(static_cast<size_t>(cells.size()) * 4);
        for (Py_ssize_t r = 0; r < cells.size(); ++r) {
            walk_cell(cells[r].ptr(), lk);
            b.end_row();
        }
        // Every block must have the rows of the first: the output is filled
        // row by row from all of them.
        const std::int64_t rows = static_cast<std::int64_t>(b.row_ptr.size()) - 1;
        if (n < 0) n = rows;
        if (rows != n)
            raise(PyExc_ValueError,
                  "all the input array dimensions except for the concatenation axis must match "
                  "exactly, but along dimension 0, the array at index 0 has size " +
                      std::to_string(n) + " and the array at index " + std::to_string(i) +
                      " has size " + std::to_string(rows));
    }
    const std::int64_t nnz = lumora::total_nnz(blocks);
    if (!truthy(self.attr("sparse_output"))) {
        py::array_t<std::int64_t> out({n, width});
        std::int64_t *p = out.mutable_data();
        {
            py::gil_scoped_release nogil;
            std::fill(p, p + n * width, std::int64_t(0));
            lumora::fill_dense(blocks, n, width, p);
        }
        return out;
    }
    py::array_t<std::int64_t> data(nnz);
    std::fill(data.mutable_data(), data.mutable_data() + nnz, std::int64_t(1));
    py::object indptr, indices;
    const bool small = nnz < std::numeric_limits<std::int32_t>::max() &&
                       width < std::numeric_limits<std::int32_t>::max();
    if (small) {
        py::array_t<std::int32_t> ip(n + 1), ix(nnz);
        {
            py::gil_scoped_release nogil;
            lumora::fill_csr(blocks, n, ip.mutable_data(), ix.mutable_data());
        }
        indptr = ip;
        indices = ix;
    } else {
        py::array_t<std::int64_t> ip(n + 1), ix(nnz);
        {
            py::gil_scoped_release nogil;
            lumora::fill_csr(blocks, n, ip.mutable_data(), ix.mutable_data());
        }
        indptr = ip;
        indices = ix;
    }
    return mattr("csr_matrix")(py::make_tuple(data, indices, indptr),
                               py::arg("shape") = py::make_tuple(n, width));
}
TESSARYN_MEMBERS(WeightedArrayEncoder) {
    c.method("transform(self, X)",
             "The 0/1 indicator blocks of all columns, side by side (a CSR matrix when "
             "sparse_output is true).",
             enc_transform);
}

// ------------------------------------------------------------ other methods

// Types are checked by the parameter list before anything is stored.
void enc_init(py::object self, py::object min_frequency, py::object max_categories,
              py::object array_columns, py::object feature_classes, py::object sparse_output) {
    self.attr("min_frequency") = min_frequency;
    self.attr("max_categories") = max_categories;
    self.attr("array_columns") = array_columns;
    self.attr("feature_classes") = feature_classes;
    self.attr("sparse_output") = sparse_output;
}
const char *const kEncoderDoc =
    "0/1 encoder for array-valued columns.\n\n"
    "Every cell holds a sequence of labels (or None). Each column becomes one block of "
    "indicator columns, as one multi-label binariser per column gives them, one per label "
    "chosen in advance from weighted label counts under "
    "`max_categories` (the most labels kept) and `min_frequency` (a share of the column's "
    "weighted count when a float, else an absolute weighted count). Labels outside the "
    "chosen ones are ignored; NaN elements are never labels.";
TESSARYN_MEMBERS(WeightedArrayEncoder) {
    c.doc(kEncoderDoc);
    c.method(
        "__init__(self, min_frequency: float | None = None, max_categories: int | None = None, "
        "array_columns: list | None = None, feature_classes: dict | None = None, "
        "sparse_output=False)",
        nullptr, enc_init);
}

py::object enc_fit_transform(py::object self, py::object X, py::object /*y*/,
                             py::object sample_weight) {
    py::object fitted = self.attr("fit")(X, py::arg("sample_weight") = sample_weight);
    return fitted.attr("transform")(X);
}
TESSARYN_MEMBERS(WeightedArrayEncoder) {
    c.method("fit_transform(self, X, y=None, sample_weight=None)",
             "fit(X, sample_weight=sample_weight), then transform(X).", enc_fit_transform);
}

py::object enc_feature_names(py::object self, py::object input_features) {
    mattr("check_is_fitted")(self, "feature_classes_");
    py::object names =
        input_features.is_none() ? py::object(self.attr("array_columns")) : input_features;
    py::object fc = self.attr("feature_classes_");
    const Py_ssize_t n_features = PyObject_Length(fc.ptr());
    if (n_features < 0) throw py::error_already_set();
    const Py_ssize_t n_names = PyObject_Length(names.ptr());
    if (n_names < 0) throw py::error_already_set();
    if (n_names != n_features)
        raise(PyExc_ValueError, "input_features should have length equal to number of features (" +
                                    std::to_string(n_features) + "), got " +
                                    std::to_string(n_names));
    py::list out;
    py::object keys = py::iter(fc);
    for (auto name : names) {
        py::object key = py::reinterpret_steal<py::object>(PyIter_Next(keys.ptr()));
        if (!key) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        const Py_ssize_t n_classes = PyObject_Length(py::object(fc[key]).ptr());
        if (n_classes < 0) throw py::error_already_set();
        py::str text = py::str(name);
        for (Py_ssize_t k = 0; k < n_classes; ++k) out.append(pyformat("%U_%zd", text.ptr(), k));
    }
    return out;
}
TESSARYN_MEMBERS(WeightedArrayEncoder) {
    c.method("get_feature_names_out(self, input_features=None)",
             "Output column names: the column name, '_' and the class position.",
             enc_feature_names);
}

}  // namespace

TESSARYN_MODULE(lumora, m) {
    m.doc("`WeightedArrayEncoder`: a weighted multi-label encoder for array-valued features.");
    m.imports(
        "import warnings\n"
        "from collections import defaultdict\n"
        "import numpy as np\n"
        "from scipy.sparse import csr_matrix\n"
        "from sklearn.preprocessing import MultiLabelBinarizer\n"
        "from sklearn.utils.validation import check_is_fitted\n"
        "from tessaryn.core.vexil import check_same_length, unique as unique_extra\n"
        "from tessaryn.core.sklearn_extra.sklearn_1_5_1_mask.base import (TransformerMixin,\n"
        "    BaseEstimator)\n");
    kept("lumora.np_floating") = m.attr("np").attr("floating");
    m.cls("WeightedArrayEncoder", {m.attr("TransformerMixin"), m.attr("BaseEstimator")})
        .order({"__init__", "fit", "_get_bin_unique", "_get_bucket_unique", "fit_transform",
                "transform", "get_feature_names_out"})
        .build();
}
