// What the source files of tessaryn.data.manager share.
//
// The module is one class, DataManagerBase, whose members come from several
// files: each file keeps its bodies in an anonymous namespace and registers
// them with a TESSARYN_MEMBERS(DataManagerBase) block right after them.
// manager.cpp holds the module's only init and assembles the classes.
//
//   manager_core.cpp     constructor, schema accessors and derived
//                        properties, default index field, working
//                        directory, DataManagerMem, module functions,
//                        data-parameter generation
//   manager_storage.cpp  public storage operations, the hooks behind them,
//                        persistence, close/commit and the finaliser
//   manager_convert.cpp  records <-> data frames, original rows, column
//                        stacking (C++ copies over NumPy buffers)
//   manager_sequence.cpp sequence column, node metadata and statistics
//   manager_split.cpp    splitting frames into groups
//   manager_files.cpp    reading files
//   manager_schema.cpp   dataset schema, input hooks, column checks,
//                        validation, feature detection
//   manager_encoding.cpp boolean features, encoding method and settings
//   manager_categorical.cpp  category codes, expand/compress
//   manager_cat_decoding.cpp codes (and boolean columns) back into the
//                        user's values
//   manager_init.cpp     first-data initialisation
//   manager_pipeline.cpp preprocessing pipelines for frames and arrays
//
// Everything the class reads about itself goes through attribute lookup on
// the instance (or on type(self) for class attributes), so that a subclass
// in Python or in another extension module is the one that answers.
#pragma once

#include "tessaryn/common.hpp"
#include "tessaryn/hash.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaryn::manager {

namespace py = pybind11;

// self.schema
inline py::object schema_of(const py::handle &self) { return self.attr("schema"); }

// [c.name for c in columns]
inline py::list column_names(const py::handle &columns) {
    py::list out;
    for (py::handle c : columns) out.append(c.attr("name"));
    return out;
}

// A hashed view of `items` for repeated membership tests when every item
// can be hashed; otherwise the items as a list (same answers, slower).
inline py::object membership(const py::handle &items) {
    py::list as_list(py::reinterpret_borrow<py::object>(items));
    PyObject *s = PySet_New(as_list.ptr());
    if (s) return py::reinterpret_steal<py::object>(s);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return as_list;
}

// ------------------------------------------------------------ categorical columns
//
// What manager_categorical.cpp (category codes) and manager_cat_decoding.cpp
// (codes back into the user's values) share: the call context, the column
// views and the one-pass column scan.
namespace categorical {

namespace hs = tessaryn::hash;

// What a scan needs from NumPy and pandas, read once per call.
struct Env {
    py::object np, pd, number, np_bool, na, nat, isna;
    Env()
        : np(mattr("np")),
          pd(mattr("pd")),
          number(np.attr("number")),
          np_bool(np.attr("bool_")),
          na(pd.attr("NA")),
          nat(pd.attr("NaT")),
          isna(pd.attr("isna")) {}
    bool is_a(PyObject *o, const py::object &t) const {
        return PyObject_TypeCheck(o, (PyTypeObject *)t.ptr());
    }
    // pandas' scalar missing test, for objects the fast checks do not know.
    bool isna_scalar(PyObject *o) const {
        py::object r = isna(py::reinterpret_borrow<py::object>(o));
        if (PyBool_Check(r.ptr())) return r.ptr() == Py_True;
        if (is_a(r.ptr(), np_bool)) return truthy(r);
        return false;  // an array answer: a container, never missing
    }
};

inline py::object borrow(PyObject *o) {
    return py::reinterpret_borrow<py::object>(o ? o : Py_None);
}

template <typename T>
inline T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
inline std::uint64_t value_key(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return hs::bits_key((double)v);
    else if constexpr (std::is_signed_v<T>)
        return (std::uint64_t)(std::int64_t)v;
    else
        return (std::uint64_t)v;
}

// A one-dimensional NumPy view of `values` (a series, an array, a list):
// native-order numbers stay as they are, everything else becomes objects.
py::array as_column(const Env &env, const py::object &values);

inline bool is_object(const py::array &a) { return a.dtype().kind() == 'O'; }

// f(T{}) for the numeric dtypes a column may have.
template <typename F>
void with_number_type(const py::array &a, F &&f) {
    dispatch_dtype(a.dtype(), DT_NUMERIC, std::forward<F>(f), "categorical column");
}

inline PyObject **object_cells(const py::array &a, Py_ssize_t &n, Py_ssize_t &stride) {
    n = a.shape(0);
    stride = a.strides(0);
    return (PyObject **)a.data();
}
inline PyObject *cell_at(PyObject **base, Py_ssize_t i, Py_ssize_t stride) {
    return *(PyObject **)((char *)base + i * stride);
}

// 64-bit key (a cell object's address, or a number's bits) -> slot, by open
// addressing.  One multiply folds the key: the tables of a scan are small and
// hot, so the hash is most of a lookup's cost.
class SlotMap {
    struct Entry {
        std::uint64_t key;
        std::int64_t slot1;  // slot + 1; 0 marks an empty entry
    };

  public:
    SlotMap() { reset(4096); }
    // The slot of `key`, giving it `next` when it has none yet.
    std::int64_t get(std::uint64_t key, std::int64_t next, bool &inserted) {
        for (;;) {
            std::size_t i = spread(key) & mask_;
            while (true) {
                Entry &e = table_[i];
                if (e.slot1 == 0) break;
                if (e.key == key) {
                    inserted = false;
                    return e.slot1 - 1;
                }
                i = (i + 1) & mask_;
            }
            if (4 * (size_ + 1) > table_.size()) {  // a quarter full at most: short probes
                grow();
                continue;
            }
            table_[i] = {key, next + 1};
            ++size_;
            inserted = true;
            return next;
        }
    }

  private:
    static std::uint64_t spread(std::uint64_t k) {
        const unsigned __int128 p = (unsigned __int128)k * 0x9E3779B97F4A7C15ULL;
        return (std::uint64_t)(p >> 64) ^ (std::uint64_t)p;
    }
    void reset(std::size_t cap) {
        table_.assign(cap, Entry{0, 0});
        mask_ = cap - 1;
        size_ = 0;
    }
    void grow() {
        std::vector<Entry> old;
        old.swap(table_);
        reset(old.size() * 2);
        for (const Entry &e : old) {
            if (!e.slot1) continue;
            std::size_t i = spread(e.key) & mask_;
            while (table_[i].slot1) i = (i + 1) & mask_;
            table_[i] = e;
            ++size_;
        }
    }
    std::vector<Entry> table_;
    std::size_t mask_ = 0, size_ = 0;
};

// The distinct numbers of a numeric column, in order of first appearance,
// and, when `slots` is given, each row's index into them (GIL released).
template <typename T>
std::vector<T> number_slots(const py::array &col, std::int64_t *slot) {
    const char *src = static_cast<const char *>(col.data());
    const Py_ssize_t n = col.shape(0), stride = col.strides(0);
    std::vector<T> distinct;
    py::gil_scoped_release nogil;
    SlotMap seen;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const T v = load<T>(src + i * stride);
        bool inserted;
        const std::int64_t s = seen.get(value_key(v), (std::int64_t)distinct.size(), inserted);
        if (inserted) distinct.push_back(v);
        if (slot) slot[i] = s;
    }
    return distinct;
}

// The same for an object column, by object identity (the column holds its
// objects, so their addresses are stable for the scan): `visit(o)` sees
// each distinct object once, in order of first appearance, while it is held.
template <typename F>
void object_slots(const py::array &col, std::int64_t *slot, F &&visit) {
    Py_ssize_t n, stride;
    PyObject **base = object_cells(col, n, stride);
    SlotMap seen;
    std::int64_t count = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = cell_at(base, i, stride);
        bool inserted;
        const std::int64_t s = seen.get((std::uint64_t)(std::uintptr_t)o, count, inserted);
        if (inserted) {
            ++count;
            py::object keep = borrow(o);
            visit(keep.ptr());
        }
        if (slot) slot[i] = s;
    }
}

// d[key] as a new reference, or null when absent.
py::object dict_get(const py::object &d, const py::handle &key);

}  // namespace categorical

}  // namespace tessaryn::manager
