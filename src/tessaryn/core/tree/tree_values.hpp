// Sets of index values for the maintenance of CoresetTree: which entries of
// a node's index arrays hold one of a given set of values.
//
// Values compare as Python compares them (1 == 1.0 == True; a NaN equals
// nothing).  Numeric arrays are hashed in C++ over their buffers, with the
// GIL released; arrays of any other kind (text, objects) fall back to a
// Python set and Python equality.
//   tree_samples.cpp    marking, the removal report, random samples
//   tree_resample.cpp   the removal positions of a re-sampled node
#pragma once

#include "tree_internal.hpp"

#include <tessaryn/hash.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tessaryn::tree {

// A one-dimensional NumPy array of the values of `values`: an array is
// flattened, a list or tuple converted, any other iterable read into a list
// first (a set or a generator would otherwise become a 0-d object array).
inline py::array values_array(const py::handle &values) {
    py::object np = mattr("np");
    py::object obj = py::reinterpret_borrow<py::object>(values);
    const bool is_array = py::isinstance<py::array>(obj);
    if (!is_array && !PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) obj = py::list(obj);
    py::object arr = np.attr("asarray")(obj);
    if (!is_array) {
        // NumPy turns [1, "a"] into text; the values keep their own types.
        const char k = py::reinterpret_borrow<py::array>(arr).dtype().kind();
        if (k == 'U' || k == 'S') arr = np.attr("array")(obj, py::arg("dtype") = py::str("object"));
    }
    return py::reinterpret_borrow<py::array>(np.attr("ravel")(arr));
}

// Hashed in C++: booleans, integers, and floats of 4 or 8 bytes; any other
// kind (half or extended floats, complex, text, objects) goes through Python.
inline bool numeric_kind(const py::array &a) {
    const char k = a.dtype().kind();
    const auto size = a.dtype().itemsize();
    return k == 'i' || k == 'u' || k == 'b' || (k == 'f' && (size == 4 || size == 8));
}

class ValueSet {
  public:
    explicit ValueSet(const py::handle &values) : values_(values_array(values)) {
        numeric_ = numeric_kind(values_);
        n_ = static_cast<std::size_t>(values_.size());
        if (numeric_) {
            ints_ = hash::OpenMap(n_);
            dispatch_dtype(values_.dtype(), DT_ALL, [&](auto tag) {
                using T = decltype(tag);
                auto a = as_carray<T>(values_);
                const T *p = a.data();
                py::gil_scoped_release nogil;
                for (std::size_t i = 0; i < n_; ++i) insert(static_cast<T>(p[i]));
                return 0;
            });
        }
    }

    std::size_t size() const { return n_; }

    // One flag per entry of `arr` (flattened): true where its value is in the set.
    std::vector<char> mask(const py::handle &arr_in) {
        py::array arr = values_array(arr_in);
        const std::size_t m = static_cast<std::size_t>(arr.size());
        std::vector<char> out(m, 0);
        if (m == 0 || n_ == 0) return out;
        if (numeric_ && numeric_kind(arr)) {
            dispatch_dtype(arr.dtype(), DT_ALL, [&](auto tag) {
                using T = decltype(tag);
                auto a = as_carray<T>(arr);
                const T *p = a.data();
                py::gil_scoped_release nogil;
                for (std::size_t i = 0; i < m; ++i) out[i] = contains(static_cast<T>(p[i]));
                return 0;
            });
            return out;
        }
        // Text, objects, or numbers against text: Python's set and equality.
        if (!pyset_) pyset_ = py::set(values_.attr("tolist")());
        py::list items = arr.attr("tolist")();
        for (std::size_t i = 0; i < m; ++i) {
            const int r = PySet_Contains(pyset_.ptr(), items[i].ptr());
            if (r < 0) {
                // An unhashable entry equals no hashable value of the set.
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            out[i] = static_cast<char>(r);
        }
        return out;
    }

    std::size_t count(const py::handle &arr) {
        std::size_t c = 0;
        for (char f : mask(arr)) c += f ? 1 : 0;
        return c;
    }

    bool any(const py::handle &arr) { return count(arr) > 0; }

  private:
    // Keys: integral values that fit int64 in `ints_`; integral values in
    // [2^63, 2^64) in `big_`; every other non-NaN value by its bits in `reals_`.
    enum class Kind { Int, Big, Real, None };

    template <typename T>
    static Kind key_of(T v, std::uint64_t &key) {
        if constexpr (std::is_same_v<T, bool>) {
            key = v ? 1u : 0u;
            return Kind::Int;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            key = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
            return Kind::Int;
        } else if constexpr (std::is_integral_v<T>) {
            const std::uint64_t u = static_cast<std::uint64_t>(v);
            key = u;
            return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? Kind::Int
                       : Kind::Big;
        } else {
            const double d = static_cast<double>(v);
            if (std::isnan(d)) return Kind::None;
            if (std::isfinite(d) && d == std::floor(d)) {
                if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
                    key = static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
                    return Kind::Int;
                }
                if (d >= 0 && d < 18446744073709551616.0) {
                    key = static_cast<std::uint64_t>(d);
                    return Kind::Big;
                }
            }
            key = hash::bits_key(d);
            return Kind::Real;
        }
    }

    template <typename T>
    void insert(T v) {
        std::uint64_t key = 0;
        bool ins;
        switch (key_of(v, key)) {
            case Kind::Int:
                ints_.get_or_insert(key, 0, ins);
                break;
            case Kind::Big:
                big_.get_or_insert(key, 0, ins);
                break;
            case Kind::Real:
                reals_.get_or_insert(key, 0, ins);
                break;
            case Kind::None:
                break;
        }
    }

    template <typename T>
    bool contains(T v) const {
        std::uint64_t key = 0;
        switch (key_of(v, key)) {
            case Kind::Int:
                return ints_.find(key) >= 0;
            case Kind::Big:
                return big_.size() && big_.find(key) >= 0;
            case Kind::Real:
                return reals_.size() && reals_.find(key) >= 0;
            case Kind::None:
                return false;
        }
        return false;
    }

    py::array values_;
    bool numeric_ = false;
    std::size_t n_ = 0;
    hash::OpenMap ints_{0}, big_{0}, reals_{0};
    py::object pyset_;
};

// The entries of `arr` (flattened) where `flags` is set, as a NumPy array.
inline py::object select_flags(const py::handle &arr, const std::vector<char> &flags,
                               bool keep_set) {
    py::object np = mattr("np");
    py::array_t<bool> m(static_cast<py::ssize_t>(flags.size()));
    bool *p = m.mutable_data();
    for (std::size_t i = 0; i < flags.size(); ++i) p[i] = keep_set ? flags[i] != 0 : flags[i] == 0;
    return np.attr("asarray")(arr)[m];
}

// Positions (ascending, intp) where `flags` is set (or unset with !set).
inline py::object positions(const std::vector<char> &flags, bool set) {
    std::vector<std::intptr_t> pos;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if ((flags[i] != 0) == set) pos.push_back(static_cast<std::intptr_t>(i));
    py::array_t<std::intptr_t> out(static_cast<py::ssize_t>(pos.size()));
    std::intptr_t *o = out.mutable_data();
    for (std::size_t i = 0; i < pos.size(); ++i) o[i] = pos[i];
    return py::object(std::move(out));
}

// ------------------------------------------------------------ the kind of index values

// The kinds index values come in: whole numbers or text.  A store keeps one
// kind for all its rows; booleans are neither (True would stand for row 1).
enum class IndexKind { Unknown, Integer, Text };

inline const char *index_kind_name(IndexKind k) {
    return k == IndexKind::Text ? "text" : "integers";
}

inline bool is_boolean(PyObject *o) {
    if (PyBool_Check(o)) return true;
    static PyObject *np_bool = nullptr;
    if (!np_bool) np_bool = py::object(py::module_::import("numpy").attr("bool_")).release().ptr();
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(np_bool));
}

// The kind of one index value, or Unknown for any other value.  Floats count
// as integers when they are whole (3.0 is row 3, as Python compares them).
inline IndexKind index_kind_of(PyObject *o) {
    if (is_boolean(o)) return IndexKind::Unknown;
    if (PyUnicode_Check(o)) return IndexKind::Text;
    if (PyLong_Check(o)) return IndexKind::Integer;
    static PyObject *np_integer = nullptr;
    if (!np_integer)
        np_integer = py::object(py::module_::import("numpy").attr("integer")).release().ptr();
    if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(np_integer)))
        return IndexKind::Integer;
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        if (std::isfinite(d) && d == std::floor(d)) return IndexKind::Integer;
    }
    return IndexKind::Unknown;
}

// The kind of the index values an array holds, read from its dtype, or from
// its first entry for an array of objects.  Unknown when it is empty.
inline IndexKind stored_index_kind(const py::handle &arr_in) {
    if (arr_in.is_none()) return IndexKind::Unknown;
    py::array arr = py::reinterpret_borrow<py::array>(mattr("np").attr("asarray")(arr_in));
    const char k = arr.dtype().kind();
    if (k == 'i' || k == 'u') return IndexKind::Integer;
    if (k == 'U') return IndexKind::Text;
    if (k != 'O' || arr.size() == 0) return IndexKind::Unknown;
    py::object first = arr.attr("flat")[py::int_(0)];
    return index_kind_of(first.ptr());
}

// The kind of the index values the tree holds: those of its first node with
// rows (the leaves, then the buffer node), else the store's index column.
inline IndexKind tree_index_kind(const py::object &self) {
    py::list levels = levels_of(self);
    auto of_node = [](const py::handle &node) {
        if (node.is_none()) return IndexKind::Unknown;
        IndexKind k = stored_index_kind(node.attr("build_indexes"));
        return k != IndexKind::Unknown ? k : stored_index_kind(node.attr("indexes"));
    };
    if (levels.size() > 0)
        for (py::handle node : py::list(levels[0])) {
            const IndexKind k = of_node(node);
            if (k != IndexKind::Unknown) return k;
        }
    const IndexKind k = of_node(self.attr("buffer_node"));
    if (k != IndexKind::Unknown) return k;
    py::object dm = py::getattr(self, "data_manager", py::none());
    if (dm.is_none()) return IndexKind::Unknown;
    py::object schema = py::getattr(dm, "dataset_schema", py::none());
    py::object col =
        schema.is_none() ? py::object(py::none()) : py::getattr(schema, "index_col", py::none());
    py::object dtype =
        col.is_none() ? py::object(py::none()) : py::getattr(col, "dtype", py::none());
    if (dtype.is_none()) return IndexKind::Unknown;
    const std::string kind = py::str(py::getattr(dtype, "kind", py::str(""))).cast<std::string>();
    if (kind == "i" || kind == "u") return IndexKind::Integer;
    if (kind == "U") return IndexKind::Text;
    return IndexKind::Unknown;
}

// Refuses, before anything changes, index values that cannot name a row of
// the tree: booleans, and values of another kind than the stored ones (text
// against whole numbers, numbers against text, None, fractions).  Such values
// would otherwise act on another row (True is row 1; the SQLite store reads
// "3" as 3) or match nothing without a word.
inline void check_index_values(const py::object &self, const py::handle &values,
                               const char *where) {
    py::array arr = values_array(values);
    if (arr.size() == 0) return;
    const char k = arr.dtype().kind();
    if (k == 'b')
        raise(PyExc_TypeError, std::string(where) +
                                   ": booleans are not index values; pass the index values "
                                   "of the rows");
    const IndexKind stored = tree_index_kind(self);
    auto refuse = [&](PyObject *value) {
        if (is_boolean(value))
            raise_fmt(PyExc_TypeError, "%s: %R is a boolean; booleans are not index values", where,
                      value);
        raise_fmt(PyExc_TypeError,
                  "%s: index value %R (%s) is not of the kind of the stored index values, %s",
                  where, value, Py_TYPE(value)->tp_name, index_kind_name(stored));
    };
    if (k == 'i' || k == 'u') {
        if (stored == IndexKind::Text) refuse(py::object(arr.attr("flat")[py::int_(0)]).ptr());
        return;
    }
    if (k == 'U') {
        if (stored == IndexKind::Integer)
            refuse(py::object(arr.attr("flat")[py::int_(0)].attr("item")()).ptr());
        return;
    }
    // Objects, floats and any other dtype: each value on its own.
    py::array objs = py::reinterpret_borrow<py::array>(
        mattr("np").attr("asarray")(arr, py::arg("dtype") = py::str("object")));
    PyObject *const *p = static_cast<PyObject *const *>(objs.data());
    const std::size_t n = static_cast<std::size_t>(objs.size());
    for (std::size_t i = 0; i < n; ++i) {
        const IndexKind vk = index_kind_of(p[i]);
        if (vk == stored) continue;
        // Without stored rows to compare with, only booleans are certain faults.
        if (stored == IndexKind::Unknown && !is_boolean(p[i])) continue;
        refuse(p[i]);
    }
}

}  // namespace tessaryn::tree
