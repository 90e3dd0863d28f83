// Sets of index values held as plain Python objects, so that their owner
// (a store's manager, a build) pickles and copies as before: the tuple
//   (runs, slots, used, others)
// runs    int64 array of inclusive bounds lo, hi of runs of consecutive
//         integers (heldset.hpp);
// slots   uint64 array of shape (cap, 2): the blocks of 64 values that hold
//         the other integers and their words of bits (heldset.hpp),
//         heldset::kEmpty a free slot;
// used    the number of blocks in `slots`;
// others  a Python set of the values that are not integers: text, bytes,
//         fractional floats, dates, integers beyond the int64 range.
//
// Values are matched as the stores match them: integers and whole floats by
// value (1, 1.0 and True are one value), text never equal to a number, NaN
// and None equal to nothing.  Asking and adding run over NumPy buffers with
// the GIL released; the caller keeps one thread at a time on a set.
#pragma once

#include "tessaryn/common.hpp"
#include "tessaryn/heldset.hpp"
#include "tessaryn/valueset.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaryn::held {

namespace py = pybind11;

// The values of an array split by how they are matched.
struct Keys {
    std::vector<std::int64_t> ints;   // integer values
    std::vector<std::size_t> int_at;  // their positions
    py::list others;                  // other values (hashable)
    std::vector<std::size_t> other_at;
    std::size_t n = 0;  // values in the array
};

// Sort one Python value into `k` (at position `at`).
inline void key_object(PyObject *o, std::size_t at, Keys &k) {
    if (o == Py_None) return;
    auto as_int = [&](PyObject *i) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (overflow) return false;
        k.ints.push_back(v);
        k.int_at.push_back(at);
        return true;
    };
    auto as_double = [&](double d) {
        if (d != d) return true;  // NaN: equal to nothing
        std::uint64_t key;
        if (valueset::int_key(d, key)) {
            k.ints.push_back(static_cast<std::int64_t>(key));
            k.int_at.push_back(at);
            return true;
        }
        return false;
    };
    if (PyLong_Check(o)) {
        if (as_int(o)) return;
    } else if (PyFloat_Check(o)) {
        if (as_double(PyFloat_AS_DOUBLE(o))) return;
    } else if (!PyUnicode_Check(o) && !PyBytes_Check(o) && PyIndex_Check(o)) {
        PyObject *i = PyNumber_Index(o);
        if (!i) {
            PyErr_Clear();
        } else {
            const bool done = as_int(i);
            Py_DECREF(i);
            if (done) return;
        }
    } else if (!PyUnicode_Check(o) && !PyBytes_Check(o) && Py_TYPE(o)->tp_as_number &&
               Py_TYPE(o)->tp_as_number->nb_float) {
        // NumPy floats other than float64
        PyObject *f = PyNumber_Float(o);
        if (!f) {
            PyErr_Clear();
        } else {
            const double d = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
            if (as_double(d)) return;
        }
    }
    if (PyObject_Hash(o) == -1) {  // an unhashable value equals no stored one
        PyErr_Clear();
        return;
    }
    k.others.append(py::reinterpret_borrow<py::object>(o));
    k.other_at.push_back(at);
}

// The keys of the values of a one-dimensional array.
inline Keys keys_of(const py::array &values) {
    Keys k;
    k.n = static_cast<std::size_t>(values.size());
    if (k.n == 0) return k;
    const char kind = values.dtype().kind();
    const bool numeric = kind == 'b' || kind == 'i' || kind == 'u' ||
                         (kind == 'f' && values.dtype().itemsize() >= 4);
    if (numeric) {
        std::vector<std::size_t> rest;  // no integer key: fractions, big unsigned
        dispatch_dtype(values.dtype(), DT_ALL, [&](auto tag) {
            using T = decltype(tag);
            auto c = as_carray<T>(values);
            const T *p = c.data();
            py::gil_scoped_release nogil;
            k.ints.reserve(k.n);
            k.int_at.reserve(k.n);
            for (std::size_t i = 0; i < k.n; ++i) {
                std::uint64_t key;
                if (valueset::int_key(p[i], key)) {
                    k.ints.push_back(static_cast<std::int64_t>(key));
                    k.int_at.push_back(i);
                } else if constexpr (std::is_floating_point_v<T>) {
                    if (p[i] == p[i]) rest.push_back(i);
                } else {
                    rest.push_back(i);
                }
            }
        });
        if (!rest.empty()) {
            py::array_t<std::int64_t> at(static_cast<py::ssize_t>(rest.size()));
            for (std::size_t j = 0; j < rest.size(); ++j)
                at.mutable_data()[j] = static_cast<std::int64_t>(rest[j]);
            py::list items = values.attr("take")(at).attr("tolist")();
            for (std::size_t j = 0; j < rest.size(); ++j)
                key_object(PyList_GET_ITEM(items.ptr(), (Py_ssize_t)j), rest[j], k);
        }
        return k;
    }
    py::array plain = values;
    if (kind == 'f') plain = values.attr("astype")("float64");
    // text and objects as Python values; other kinds (dates) as NumPy scalars
    py::list items = (kind == 'f' || kind == 'U' || kind == 'S' || kind == 'O')
                         ? py::list(plain.attr("tolist")())
                         : py::list(plain);
    for (std::size_t i = 0; i < k.n; ++i)
        key_object(PyList_GET_ITEM(items.ptr(), (Py_ssize_t)i), i, k);
    return k;
}

inline py::tuple empty_set() {
    py::array_t<std::int64_t> runs(0);
    py::array_t<std::uint64_t> slots(std::vector<py::ssize_t>{0, 2});
    return py::make_tuple(runs, slots, py::int_(0), py::set());
}

// Whether `o` is a set of this form (anything else is rebuilt, not trusted).
inline bool is_set(const py::handle &o) {
    if (!PyTuple_Check(o.ptr()) || PyTuple_GET_SIZE(o.ptr()) != 4) return false;
    py::tuple t = py::reinterpret_borrow<py::tuple>(o);
    if (!py::isinstance<py::array_t<std::int64_t>>(t[0]) ||
        !py::isinstance<py::array_t<std::uint64_t>>(t[1]) || !PyLong_Check(t[2].ptr()) ||
        !PySet_Check(t[3].ptr()))
        return false;
    py::array runs = py::reinterpret_borrow<py::array>(t[0]);
    py::array slots = py::reinterpret_borrow<py::array>(t[1]);
    if (runs.ndim() != 1 || runs.size() % 2 || !(runs.flags() & py::array::c_style)) return false;
    if (slots.ndim() != 2 || slots.shape(1) != 2 || !(slots.flags() & py::array::c_style))
        return false;
    const std::size_t cap = static_cast<std::size_t>(slots.shape(0));
    if (cap && (cap & (cap - 1))) return false;
    const long long used = PyLong_AsLongLong(t[2].ptr());
    if (used < 0 || static_cast<std::size_t>(used) >= cap + (cap == 0)) return false;
    return true;
}

// A view of `set` (which the caller keeps alive while it is used).
inline heldset::View view_of(const py::tuple &set) {
    heldset::View v;
    py::array runs = py::reinterpret_borrow<py::array>(set[0]);
    py::array slots = py::reinterpret_borrow<py::array>(set[1]);
    v.runs = static_cast<const std::int64_t *>(runs.data());
    v.nruns = static_cast<std::size_t>(runs.size()) / 2;
    const std::size_t cap = static_cast<std::size_t>(slots.shape(0));
    v.slots = cap ? static_cast<const std::uint64_t *>(slots.data()) : nullptr;
    v.mask = cap ? cap - 1 : 0;
    v.used = set[2].cast<std::size_t>();
    return v;
}

// mask[i] = 1 for the values of the array (keys `k`) the set holds.
inline std::vector<char> held_mask(const py::tuple &set, const Keys &k) {
    std::vector<char> mask(k.n, 0);
    const heldset::View v = view_of(set);
    {
        std::vector<char> in(k.ints.size());
        {
            py::gil_scoped_release nogil;
            heldset::mark_held(v, k.ints.data(), k.ints.size(), in.data());
            for (std::size_t j = 0; j < in.size(); ++j)
                if (in[j]) mask[k.int_at[j]] = 1;
        }
    }
    py::handle others = set[3];
    for (std::size_t j = 0; j < k.other_at.size(); ++j) {
        const int c = PySet_Contains(others.ptr(), PyList_GET_ITEM(k.others.ptr(), (Py_ssize_t)j));
        if (c < 0) throw py::error_already_set();
        if (c) mask[k.other_at[j]] = 1;
    }
    return mask;
}

// mask[i] = 1 for the values the set holds or that repeat an earlier value
// of the same array.
inline std::vector<char> repeat_mask(const py::tuple &set, const Keys &k) {
    std::vector<char> mask(k.n, 0);
    const heldset::View v = view_of(set);
    {
        std::vector<char> rep(k.ints.size());
        py::gil_scoped_release nogil;
        heldset::mark_repeats(v, k.ints.data(), k.ints.size(), rep.data());
        for (std::size_t j = 0; j < rep.size(); ++j)
            if (rep[j]) mask[k.int_at[j]] = 1;
    }
    py::handle others = set[3];
    py::set seen;
    for (std::size_t j = 0; j < k.other_at.size(); ++j) {
        PyObject *o = PyList_GET_ITEM(k.others.ptr(), (Py_ssize_t)j);
        const int in_set = PySet_Contains(others.ptr(), o);
        if (in_set < 0) throw py::error_already_set();
        const int again = PySet_Contains(seen.ptr(), o);
        if (again < 0) throw py::error_already_set();
        if (in_set || again) mask[k.other_at[j]] = 1;
        if (PySet_Add(seen.ptr(), o) < 0) throw py::error_already_set();
    }
    return mask;
}

// The set with the values of `k` added.  The slot array is written in place
// while it has room; the result is a new tuple.
inline py::tuple with_added(const py::tuple &set, const Keys &k) {
    auto runs = py::reinterpret_borrow<py::array_t<std::int64_t>>(set[0]);
    auto slots = py::reinterpret_borrow<py::array_t<std::uint64_t>>(set[1]);
    std::size_t used = set[2].cast<std::size_t>();
    py::object others = set[3];
    for (py::handle o : k.others)
        if (PySet_Add(others.ptr(), o.ptr()) < 0) throw py::error_already_set();
    if (k.ints.empty()) return py::make_tuple(runs, slots, py::int_(used), others);

    const std::int64_t *p = k.ints.data();
    const std::size_t n = k.ints.size();
    std::vector<std::pair<std::int64_t, std::int64_t>> add;
    std::vector<char> in_run(n, 0);
    {
        py::gil_scoped_release nogil;
        for (const auto &[at, len] : heldset::runs_in(p, n)) {
            add.emplace_back(p[at], p[at + len - 1]);
            std::memset(in_run.data() + at, 1, len);
        }
        for (std::size_t i = 0; i < n; ++i)
            if (!in_run[i] && static_cast<std::uint64_t>(p[i]) == heldset::kEmpty) {
                add.emplace_back(p[i], p[i]);
                in_run[i] = 1;
            }
    }
    if (!add.empty()) {
        std::vector<std::int64_t> merged;
        {
            const std::int64_t *r = runs.data();
            const std::size_t nr = static_cast<std::size_t>(runs.size()) / 2;
            py::gil_scoped_release nogil;
            merged = heldset::merged_runs(r, nr, std::move(add));
        }
        runs = py::array_t<std::int64_t>(static_cast<py::ssize_t>(merged.size()));
        if (!merged.empty())
            std::memcpy(runs.mutable_data(), merged.data(), merged.size() * sizeof(std::int64_t));
    }
    // the new blocks are at most the changes of block along the values
    std::size_t rest = 0;
    {
        bool first = true;
        std::uint64_t last = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (in_run[i]) continue;
            const std::uint64_t b = heldset::block_of(p[i]);
            rest += first || b != last;
            first = false;
            last = b;
        }
    }
    if (rest) {
        const std::size_t cap = static_cast<std::size_t>(slots.shape(0));
        if (cap == 0 || used + rest > cap - cap / 3) {
            const std::size_t grown = heldset::slot_capacity(used + rest);
            py::array_t<std::uint64_t> bigger(
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(grown), 2});
            std::uint64_t *b = bigger.mutable_data();
            const std::uint64_t *old = slots.data();
            {
                py::gil_scoped_release nogil;
                for (std::size_t j = 0; j < grown; ++j) {
                    b[2 * j] = heldset::kEmpty;
                    b[2 * j + 1] = 0;
                }
                for (std::size_t j = 0; j < cap; ++j)
                    if (old[2 * j] != heldset::kEmpty)
                        heldset::put_block(b, grown - 1, old[2 * j], old[2 * j + 1]);
            }
            slots = bigger;
        }
        const heldset::View view{runs.data(), static_cast<std::size_t>(runs.size()) / 2, nullptr, 0,
                                 0};
        std::uint64_t *s = slots.mutable_data();
        const std::size_t mask = static_cast<std::size_t>(slots.shape(0)) - 1;
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < n; ++i) {
            if (in_run[i] || view.has(p[i])) continue;
            used += heldset::insert_value(s, mask, p[i]);
        }
    }
    return py::make_tuple(runs, slots, py::int_(used), others);
}

}  // namespace tessaryn::held
