// exclude_removed: drop the rows whose index was removed, from an index
// array and, in step with it, from every array of a Dataset.
//
// Membership is by value, as NumPy compares values: numbers of any integer
// or floating dtype are matched through a value set (a bitmap of a short
// range of integers, else a hash set), without the GIL; object arrays through a Python set (hash
// and equality of the objects); anything else (texts, dates) through NumPy's own isin.
#include "tessaryn/common.hpp"
#include "tessaryn/valueset.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;

namespace {

// The kernel: keep[k] = ind[k] is not among rem[0..nr).
template <typename R, typename I>
void keep_mask_kernel(const R *rem, std::size_t nr, const I *ind, std::size_t ni, bool *keep) {
    // The removed values' kind decides: floats match by their bits, integers
    // by value (a float asked against them only when whole).
    constexpr bool float_mode = std::is_floating_point_v<R>;
    // Signed against unsigned: a negative value equals nothing on the other side.
    constexpr valueset::Domain dom = std::is_signed_v<R> && std::is_signed_v<I>
                                         ? valueset::Domain::Signed
                                         : valueset::Domain::Unsigned;
    auto key_of = [](auto v, std::uint64_t &k) -> bool {
        if constexpr (float_mode)
            return valueset::float_key(v, k);
        else
            return valueset::int_key<dom>(v, k);
    };
    std::uint64_t k;
    valueset::Set set;
    std::vector<std::uint64_t> store;
    if constexpr (!float_mode) {
        // Integer values spanning a short range: one bit per value of the range.
        valueset::Range<dom> range;
        for (std::size_t i = 0; i < nr; ++i)
            if (key_of(rem[i], k)) range.add(k);
        if (!range.any) {
            for (std::size_t i = 0; i < ni; ++i) keep[i] = true;
            return;
        }
        const std::uint64_t width = range.width();
        if (width < 8 * (nr + ni) + 64) {
            set.lo = range.lo;
            set.span = width + 1;
            store.assign(valueset::bit_words(set.span), 0);
            for (std::size_t i = 0; i < nr; ++i)
                if (key_of(rem[i], k)) valueset::set_bit(store.data(), set.lo, k);
            set.bits = store.data();
        }
    }
    if (!set.dense()) {
        const std::size_t cap = valueset::slot_capacity(nr);
        set.mask = cap - 1;
        store.assign(2 * cap, 0);
        for (std::size_t i = 0; i < nr; ++i)
            if (key_of(rem[i], k))
                valueset::probe_insert(store.data(), set.mask, k, 0, valueset::any_id);
        set.slots = store.data();
    }
    valueset::keep_not_in(set, key_of, ind, ni, keep, static_cast<I *>(nullptr));
}

bool numeric_dtype(const py::dtype &dt) {
    const char kind = dt.kind();
    if (kind == 'b' || kind == 'i' || kind == 'u') return true;
    return kind == 'f' && (dt.itemsize() == 4 || dt.itemsize() == 8);
}

// The removed values as a one-dimensional array; a list of mixed or text
// values becomes an object array, so that 1 never matches "1".
py::array removed_values(const py::object &np, const py::object &removed) {
    if (py::hasattr(removed, "__array__")) return np.attr("ravel")(np.attr("asarray")(removed));
    py::list values;
    if (py::isinstance<py::str>(removed) || py::isinstance<py::bytes>(removed)) {
        values.append(removed);
    } else {
        PyObject *it = PyObject_GetIter(removed.ptr());
        if (!it) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            values.append(removed);  // a single value
        } else {
            Py_DECREF(it);
            values = py::list(removed);
        }
    }
    py::array arr = np.attr("asarray")(values);
    const char kind = arr.dtype().kind();
    if (arr.ndim() == 1 && kind != 'U' && kind != 'S' && kind != 'O') return arr;
    py::array obj = np.attr("empty")(values.size(), py::arg("dtype") = "object");
    for (std::size_t i = 0; i < values.size(); ++i) obj[py::int_(i)] = values[i];
    return obj;
}

// Boolean array, one entry per index: true where the index is not removed.
py::object keep_mask(const py::object &np, const py::array &ind, const py::array &rem) {
    if (ind.ndim() == 1 && numeric_dtype(ind.dtype()) && numeric_dtype(rem.dtype())) {
        const std::size_t ni = static_cast<std::size_t>(ind.shape(0));
        py::array_t<bool> keep(static_cast<py::ssize_t>(ni));
        bool *out = keep.mutable_data();
        dispatch_pair_nogil(rem, ind, DT_ALL, [&](auto rp, std::size_t nr, auto ip, std::size_t) {
            keep_mask_kernel(rp, nr, ip, ni, out);
        });
        return keep;
    }
    if (ind.ndim() == 1 && (ind.dtype().kind() == 'O' || rem.dtype().kind() == 'O')) {
        // Python objects: hash and equality of the objects themselves.
        PyObject *set = PySet_New(rem.attr("tolist")().ptr());
        if (set) {
            py::object s = py::reinterpret_steal<py::object>(set);
            py::list values = ind.attr("tolist")();
            py::array_t<bool> keep(static_cast<py::ssize_t>(values.size()));
            bool *out = keep.mutable_data();
            bool ok = true;
            for (std::size_t i = 0; i < values.size() && ok; ++i) {
                int has = PySet_Contains(s.ptr(), values[i].ptr());
                if (has < 0) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                    PyErr_Clear();
                    ok = false;  // an unhashable index: let NumPy compare
                }
                out[i] = has == 0;
            }
            if (ok) return keep;
        } else {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    return np.attr("isin")(ind, rem, py::arg("invert") = true);
}

py::object exclude_removed(py::object removed, py::object indices, py::object dataset) {
    py::object np = mattr("np");
    py::object mask;
    if (!removed.is_none()) {
        py::array rem = removed_values(np, removed);
        if (rem.size() > 0) {
            // A list of indices is masked as an array.
            py::array ind = np.attr("asarray")(indices);
            mask = keep_mask(np, ind, rem);
            indices = ind[mask];
        }
    }
    if (dataset.is_none()) return indices;
    if (!mask) return py::make_tuple(indices, dataset);
    py::object ds = mattr("Dataset")(*masked_fields(dataset, mask));
    return py::make_tuple(indices, ds);
}
TESSARYN_FUNCTIONS {
    m.def("exclude_removed(removed, indices, dataset=None)",
          "`indices` without the values in `removed` and, when `dataset` is given, the pair\n"
          "(those indices, a Dataset whose every array keeps the same rows).  With nothing to\n"
          "remove the very objects given come back.",
          exclude_removed);
}

}  // namespace
