// DataManagerHDF5: the index cache, index resolution and the exclusion of
// the removed rows.
//
// Index cache.  The index table and the buffer's index table say, for every
// stored row, its index value, its node table number and its row position
// in that node's arrays.  They are read once per cache lifetime into
// `index_cache` (one frame, the first stored row of each index value: index
// table rows before buffer rows, earlier rows before later ones) and
// `mapping_cache` (node table name -> number).  Next to the frame the
// manager keeps `_index_lookup`: an open-addressing hash table from index
// value to the frame's row, so that resolving k values costs O(k) and never
// copies the cache.  Rows of values stored more than once (the later
// copies) are kept beside it, for writers that must reach every copy.
//
// Removed rows.  `removed_cache` holds the removed index values in removal
// order (kept and written by hdf5_removed.cpp); `_removed_lookup` is the
// hash set of the held list, rebuilt when the list changes, with which the
// removed values are taken out of the asked ones.
//
// Both lookups live in the instance __dict__ as plain Python objects (NumPy
// arrays, lists, dicts), so a manager pickles and copies as before, and
// each is tied to the very object it was built from: a cache replaced or
// cleared by any code is noticed and the lookup rebuilt.
//
// Keys.  Integer values (and whole floats asked against them) are matched
// as 64-bit integers, floating values by their bits, text by the hash of
// its UTF-8 bytes and then by comparison of the texts; any other kind of
// value (dates, mixed objects) through a dict of the values themselves.
// NaN matches nothing, text never matches a number.
#include "hdf5_internal.hpp"
#include "tessaryn/heldvalues.hpp"
#include "tessaryn/valueset.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

using namespace tessaryn;
using namespace tessaryn::hdf5;

namespace {

constexpr const char *kHeldValues = "_held_values";

// ------------------------------------------------------------ key tables
//
// A key table is the tuple (kind, slots, payload, n):
//   kind    "i" integers, "f" floats, "s" text, "o" other objects;
//   slots   ("i", "f", "s") uint64 array of 2 * cap words, slot j holding
//           its key at 2j and the entry id + 1 at 2j + 1 (0: empty); cap is
//           a power of two and at most 2/3 of the slots are used;
//   payload ("s") the list of the entries' texts, ("o") the dict value ->
//           entry id; None otherwise;
//   n       the number of entries (distinct values), ids 0 .. n-1.

enum class Kind : char { Int = 'i', Float = 'f', Text = 's', Object = 'o' };

struct TableView {
    Kind kind = Kind::Object;
    const std::uint64_t *slots = nullptr;
    std::size_t mask = 0;
    py::list texts;
    py::dict objects;
    std::int64_t n = 0;
    py::object keep;  // the slots array, alive while viewed
};

using valueset::float_key;
using valueset::int_key;
using valueset::probe;
using valueset::probe_insert;

std::uint64_t text_hash(const char *p, Py_ssize_t size) {
    return hash::hash_bytes(reinterpret_cast<const unsigned char *>(p), (std::size_t)size);
}

// The UTF-8 hash of a text; false (no error left set) when it has none.
bool text_key(PyObject *o, std::uint64_t &k) {
    Py_ssize_t size = 0;
    const char *p = PyUnicode_AsUTF8AndSize(o, &size);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    k = text_hash(p, size);
    return true;
}

// The key of a Python object against a numeric table; false when the
// object is not a number of that kind.
bool object_number_key(PyObject *o, Kind kind, std::uint64_t &k) {
    if (PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None) return false;
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        return kind == Kind::Int ? int_key(d, k) : float_key(d, k);
    }
    if (PyLong_Check(o) || PyIndex_Check(o)) {
        PyObject *as_int = PyNumber_Index(o);
        if (!as_int) {
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(as_int, &overflow);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            Py_DECREF(as_int);
            return false;
        }
        if (overflow) {
            // Outside the 64-bit range: only a float table can hold it.
            const double d = PyLong_AsDouble(as_int);
            Py_DECREF(as_int);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            return kind == Kind::Float && float_key(d, k);
        }
        Py_DECREF(as_int);
        return kind == Kind::Int ? int_key((std::int64_t)v, k) : float_key((double)v, k);
    }
    if (PyNumber_Check(o)) {  // NumPy floats other than float64, Decimal, ...
        PyObject *f = PyNumber_Float(o);
        if (!f) {
            PyErr_Clear();
            return false;
        }
        const double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        return kind == Kind::Int ? int_key(d, k) : float_key(d, k);
    }
    return false;
}

bool is_numeric(const py::dtype &dt) {
    const char kind = dt.kind();
    if (kind == 'b' || kind == 'i' || kind == 'u') return true;
    return kind == 'f' && (dt.itemsize() == 4 || dt.itemsize() == 8);
}

// The kind of table that holds `arr`.
Kind kind_of(const py::array &arr) {
    const py::dtype dt = arr.dtype();
    const char k = dt.kind();
    if (k == 'b' || k == 'i') return Kind::Int;
    if (k == 'u') {
        if (dt.itemsize() < 8) return Kind::Int;
        auto c = as_carray<std::uint64_t>(arr);
        const std::uint64_t *p = c.data();
        for (py::ssize_t i = 0; i < c.size(); ++i)
            if (p[i] > (std::uint64_t)std::numeric_limits<std::int64_t>::max()) return Kind::Object;
        return Kind::Int;
    }
    if (k == 'f' && (dt.itemsize() == 2 || dt.itemsize() == 4 || dt.itemsize() == 8))
        return Kind::Float;
    if (k == 'U') return Kind::Text;
    if (k == 'O') {
        auto c = py::array::ensure(arr, py::array::c_style);
        if (!c) throw py::error_already_set();
        PyObject *const *p = static_cast<PyObject *const *>(c.data());
        for (py::ssize_t i = 0; i < c.size(); ++i) {
            if (!PyUnicode_Check(p[i])) return Kind::Object;
            Py_ssize_t size;
            if (!PyUnicode_AsUTF8AndSize(p[i], &size)) {
                PyErr_Clear();
                return Kind::Object;
            }
        }
        return Kind::Text;
    }
    return Kind::Object;
}

struct Built {
    py::tuple table;
    std::vector<std::int64_t> id_of;  // per value: its entry id
    std::vector<char> first;          // per value: it made its entry
    std::int64_t n = 0;
};

py::array_t<std::uint64_t> new_slots(std::size_t count, std::size_t &mask) {
    const std::size_t cap = valueset::slot_capacity(count);
    mask = cap - 1;
    py::array_t<std::uint64_t> slots((py::ssize_t)(2 * cap));
    std::memset(slots.mutable_data(), 0, 2 * cap * sizeof(std::uint64_t));
    return slots;
}

// The key table of `values` (one-dimensional), each distinct value an entry
// numbered in order of first appearance.
Built build_table(const py::array &values) {
    Built b;
    const std::size_t n = (std::size_t)values.size();
    b.id_of.assign(n, -1);
    b.first.assign(n, 0);
    Kind kind = kind_of(values);

    if (kind == Kind::Int || kind == Kind::Float) {
        std::size_t mask = 0;
        py::array_t<std::uint64_t> slots = new_slots(n, mask);
        std::uint64_t *s = slots.mutable_data();
        auto run = [&](auto tag) {
            using T = decltype(tag);
            auto c = as_carray<T>(values);
            const T *p = c.data();
            py::gil_scoped_release nogil;
            std::int64_t next = 0;
            for (std::size_t r = 0; r < n; ++r) {
                std::uint64_t k;
                const bool ok = kind == Kind::Int ? int_key(p[r], k) : float_key(p[r], k);
                if (!ok) continue;  // NaN: no entry, matches nothing
                const std::int64_t id =
                    probe_insert(s, mask, k, next, [](std::int64_t) { return true; });
                b.id_of[r] = id;
                if (id == next) {
                    b.first[r] = 1;
                    ++next;
                }
            }
            b.n = next;
        };
        if (kind == Kind::Int)
            dispatch_dtype(values.dtype(), DT_INT | DT_BOOL, run, "index values");
        else if (values.dtype().itemsize() == 2)
            run(double{});
        else
            dispatch_dtype(values.dtype(), DT_FLOAT, run, "index values");
        b.table = py::make_tuple(py::str(std::string(1, (char)kind)), slots, py::none(), b.n);
        return b;
    }

    py::list items = values.attr("tolist")();
    if (kind == Kind::Text) {
        std::size_t mask = 0;
        py::array_t<std::uint64_t> slots = new_slots(n, mask);
        std::uint64_t *s = slots.mutable_data();
        py::list texts;
        std::int64_t next = 0;
        for (std::size_t r = 0; r < n; ++r) {
            PyObject *o = PyList_GET_ITEM(items.ptr(), (Py_ssize_t)r);
            std::uint64_t k;
            if (!text_key(o, k)) continue;
            const std::int64_t id = probe_insert(s, mask, k, next, [&](std::int64_t e) {
                return PyUnicode_Compare(PyList_GET_ITEM(texts.ptr(), e), o) == 0;
            });
            b.id_of[r] = id;
            if (id == next) {
                texts.append(o);
                b.first[r] = 1;
                ++next;
            }
        }
        b.n = next;
        b.table = py::make_tuple(py::str("s"), slots, texts, b.n);
        return b;
    }

    py::dict objects;
    std::int64_t next = 0;
    for (std::size_t r = 0; r < n; ++r) {
        PyObject *o = PyList_GET_ITEM(items.ptr(), (Py_ssize_t)r);
        PyObject *found = PyDict_GetItemWithError(objects.ptr(), o);
        if (found) {
            b.id_of[r] = PyLong_AsLongLong(found);
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();  // unhashable value
        py::int_ id(next);
        if (PyDict_SetItem(objects.ptr(), o, id.ptr()) < 0) throw py::error_already_set();
        b.id_of[r] = next;
        b.first[r] = 1;
        ++next;
    }
    b.n = next;
    b.table = py::make_tuple(py::str("o"), py::none(), objects, b.n);
    return b;
}

// A view of a stored key table; false when `t` is not a well-formed one
// (then it is rebuilt rather than trusted).
bool view_table(const py::handle &t, TableView &v) {
    if (!PyTuple_Check(t.ptr()) || PyTuple_GET_SIZE(t.ptr()) != 4) return false;
    py::tuple tt = py::reinterpret_borrow<py::tuple>(t);
    if (!PyUnicode_Check(tt[0].ptr()) || !PyLong_Check(tt[3].ptr())) return false;
    const std::string k = tt[0].cast<std::string>();
    v.n = tt[3].cast<std::int64_t>();
    if (v.n < 0 || k.size() != 1) return false;
    v.kind = (Kind)k[0];
    if (v.kind == Kind::Object) {
        if (!PyDict_Check(tt[2].ptr())) return false;
        v.objects = py::reinterpret_borrow<py::dict>(tt[2]);
        return true;
    }
    if (v.kind != Kind::Int && v.kind != Kind::Float && v.kind != Kind::Text) return false;
    if (!py::isinstance<py::array_t<std::uint64_t>>(tt[1])) return false;
    py::array arr = py::reinterpret_borrow<py::array>(tt[1]);
    if (arr.ndim() != 1 || !(arr.flags() & py::array::c_style) || arr.dtype().kind() != 'u' ||
        arr.itemsize() != 8)
        return false;
    const std::size_t words = (std::size_t)arr.size();
    const std::size_t cap = words / 2;
    if (cap < 16 || (cap & (cap - 1)) != 0 || words != 2 * cap) return false;
    if ((std::size_t)v.n > cap) return false;
    v.slots = static_cast<const std::uint64_t *>(arr.data());
    v.mask = cap - 1;
    v.keep = arr;
    if (v.kind == Kind::Text) {
        if (!PyList_Check(tt[2].ptr()) || length_of(tt[2]) != v.n) return false;
        v.texts = py::reinterpret_borrow<py::list>(tt[2]);
    }
    return true;
}

// For each value of `query`, the entry id of the table that equals it, or
// -1.  Entry ids outside the table count as absent.
std::vector<std::int64_t> find_all(const TableView &t, const py::array &query) {
    const std::size_t n = (std::size_t)query.size();
    std::vector<std::int64_t> out(n, -1);
    if (n == 0 || t.n == 0) return out;
    const std::int64_t limit = t.n;
    auto checked = [limit](std::int64_t id) { return id < limit ? id : -1; };

    if (t.kind == Kind::Object) {
        py::list items = query.attr("tolist")();
        for (std::size_t i = 0; i < n; ++i) {
            PyObject *found = PyDict_GetItemWithError(t.objects.ptr(),
                                                      PyList_GET_ITEM(items.ptr(), (Py_ssize_t)i));
            if (found) {
                const long long id = PyLong_AsLongLong(found);
                if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
                out[i] = checked(id);
            } else if (PyErr_Occurred()) {
                PyErr_Clear();  // an unhashable value equals no stored one
            }
        }
        return out;
    }

    const std::uint64_t *s = t.slots;
    const std::size_t mask = t.mask;
    const py::dtype dt = query.dtype();

    if (t.kind == Kind::Text) {
        const char qk = dt.kind();
        if (qk != 'U' && qk != 'O') return out;  // numbers and bytes are never text
        py::list items = query.attr("tolist")();
        for (std::size_t i = 0; i < n; ++i) {
            PyObject *o = PyList_GET_ITEM(items.ptr(), (Py_ssize_t)i);
            std::uint64_t k;
            if (!PyUnicode_Check(o) || !text_key(o, k)) continue;
            const std::int64_t id = probe(s, mask, k, [&](std::int64_t e) {
                if (e < 0 || e >= limit) return false;
                const int c = PyUnicode_Compare(PyList_GET_ITEM(t.texts.ptr(), e), o);
                if (c == -1 && PyErr_Occurred()) PyErr_Clear();
                return c == 0;
            });
            out[i] = id;
        }
        return out;
    }

    if (is_numeric(dt) || (dt.kind() == 'f' && dt.itemsize() == 2)) {
        py::array q = query;
        if (dt.kind() == 'f' && dt.itemsize() == 2)
            q = query.attr("astype")(np_mod().attr("float64"));
        const bool as_int = t.kind == Kind::Int;
        dispatch_dtype(q.dtype(), DT_ALL, [&](auto tag) {
            using T = decltype(tag);
            auto c = as_carray<T>(q);
            const T *p = c.data();
            std::int64_t *o = out.data();
            py::gil_scoped_release nogil;
            constexpr std::size_t ahead = 8;
            auto key_of = [as_int](T v, std::uint64_t &k) {
                return as_int ? int_key(v, k) : float_key(v, k);
            };
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t k;
                if (i + ahead < n && key_of(p[i + ahead], k))
                    __builtin_prefetch(&s[2 * (hash::mix64(k) & mask)]);
                if (!key_of(p[i], k)) continue;
                const std::int64_t id = probe(s, mask, k, [](std::int64_t) { return true; });
                o[i] = id < limit ? id : -1;
            }
        });
        return out;
    }

    if (dt.kind() == 'O') {
        py::list items = query.attr("tolist")();
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t k;
            if (!object_number_key(PyList_GET_ITEM(items.ptr(), (Py_ssize_t)i), t.kind, k))
                continue;
            out[i] = checked(probe(s, mask, k, [](std::int64_t) { return true; }));
        }
    }
    // Text, bytes, dates: never equal to a number.
    return out;
}

// ------------------------------------------------------------ index lookup
//
// `_index_lookup` is the tuple
//   (frame, table, values, table_idx, idx, extra_id, extra_table_idx,
//    extra_idx, complete)
// frame:  the `index_cache` object it was built from;
// table:  the key table of the frame's index values (entry id = frame row);
// values, table_idx, idx: the frame's three columns as arrays;
// extra_*: the later copies of values stored more than once, by entry id
//         (ascending), with their table number and row position;
// complete: built from the store's index tables (the copies are all
//         known) rather than from a frame set from outside.

constexpr Py_ssize_t kLookupSize = 9;

py::array_t<std::int64_t> int64_column(const py::object &frame, const char *name) {
    py::object col = frame[py::str(name)].attr("to_numpy")();
    return py::array_t<std::int64_t>(np_mod().attr("asarray")(col, py::arg("dtype") = "int64"));
}

py::array_t<std::int64_t> int64_array(const std::vector<std::int64_t> &v) {
    py::array_t<std::int64_t> a((py::ssize_t)v.size());
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(std::int64_t));
    return a;
}

struct IndexBuild {
    py::object frame;  // first rows only
    py::tuple lookup;
};

// Build the lookup of `frame` (index column, "table_idx", "idx"); with
// duplicated values the frame is cut to the first row of each.
IndexBuild build_index(const py::object &self, py::object frame, bool complete) {
    py::object np = np_mod();
    py::object index_col = self.attr("index_col");
    py::array raw = np.attr("asarray")(frame[index_col].attr("to_numpy")());
    auto tidx = int64_column(frame, "table_idx");
    auto idx = int64_column(frame, "idx");
    // One row per stored row in each of the three columns; a frame with a
    // repeated or multi-level column name gives more than one.
    const py::ssize_t rows_in = (py::ssize_t)length_of(frame);
    if (raw.ndim() != 1 || raw.size() != rows_in || tidx.ndim() != 1 || tidx.size() != rows_in ||
        idx.ndim() != 1 || idx.size() != rows_in)
        raise_fmt(PyExc_ValueError,
                  "The index rows must have exactly one column each named %R, 'table_idx' and "
                  "'idx'",
                  index_col.ptr());
    py::array values = raw;
    Built b = build_table(values);
    const std::size_t n = b.id_of.size();

    std::vector<std::int64_t> keep, ex_id, ex_t, ex_i;
    keep.reserve((std::size_t)b.n);
    const std::int64_t *tp = tidx.data();
    const std::int64_t *ip = idx.data();
    bool dropped = false;
    for (std::size_t r = 0; r < n; ++r) {
        if (b.first[r]) {
            keep.push_back((std::int64_t)r);
        } else {
            dropped = true;
            if (b.id_of[r] < 0) continue;  // NaN: never found, never kept
            ex_id.push_back(b.id_of[r]);
            ex_t.push_back(tp[r]);
            ex_i.push_back(ip[r]);
        }
    }
    // Later copies by entry id, in stored order within one id.
    std::vector<std::size_t> order(ex_id.size());
    for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t c) { return ex_id[a] < ex_id[c]; });
    std::vector<std::int64_t> sid, st, si;
    for (std::size_t j : order) {
        sid.push_back(ex_id[j]);
        st.push_back(ex_t[j]);
        si.push_back(ex_i[j]);
    }

    py::object kept_values = values;
    py::object kept_t = tidx, kept_i = idx;
    if (dropped) {
        py::array_t<std::int64_t> rows = int64_array(keep);
        frame = frame.attr("iloc")[rows];
        kept_values = values.attr("take")(rows);
        kept_t = tidx.attr("take")(rows);
        kept_i = idx.attr("take")(rows);
    }
    IndexBuild out;
    out.frame = frame;
    out.lookup = py::make_tuple(frame, b.table, kept_values, kept_t, kept_i, int64_array(sid),
                                int64_array(st), int64_array(si), py::bool_(complete));
    return out;
}

struct IndexView {
    TableView table;
    py::array values;
    py::array_t<std::int64_t> tidx, idx, ex_id, ex_t, ex_i;
    bool complete = false;
};

bool view_index(const py::handle &lk, const py::handle &frame, IndexView &v) {
    if (!PyTuple_Check(lk.ptr()) || PyTuple_GET_SIZE(lk.ptr()) != kLookupSize) return false;
    py::tuple t = py::reinterpret_borrow<py::tuple>(lk);
    if (t[0].ptr() != frame.ptr()) return false;
    if (!view_table(t[1], v.table)) return false;
    auto int64_vec = [](const py::handle &h, py::array_t<std::int64_t> &out) {
        if (!py::isinstance<py::array_t<std::int64_t>>(h)) return false;
        py::array a = py::reinterpret_borrow<py::array>(h);
        if (a.ndim() != 1 || !(a.flags() & py::array::c_style)) return false;
        out = py::reinterpret_borrow<py::array_t<std::int64_t>>(h);
        return true;
    };
    if (!py::isinstance<py::array>(t[2])) return false;
    v.values = py::reinterpret_borrow<py::array>(t[2]);
    if (!int64_vec(t[3], v.tidx) || !int64_vec(t[4], v.idx) || !int64_vec(t[5], v.ex_id) ||
        !int64_vec(t[6], v.ex_t) || !int64_vec(t[7], v.ex_i))
        return false;
    const py::ssize_t n = v.table.n;
    if (v.values.ndim() != 1 || v.values.size() != n || v.tidx.size() != n || v.idx.size() != n)
        return false;
    if (v.ex_t.size() != v.ex_id.size() || v.ex_i.size() != v.ex_id.size()) return false;
    v.complete = truthy(t[8]);
    return true;
}

// The lookup of the current `index_cache` (None when there is none),
// rebuilt when the cache object changed.
bool current_index(const py::object &self, IndexView &v) {
    py::object frame = self.attr("index_cache");
    if (frame.is_none()) return false;
    py::dict d = self.attr("__dict__");
    if (d.contains("_index_lookup") && view_index(d["_index_lookup"], frame, v)) return true;
    IndexBuild b = build_index(self, frame, false);
    // A frame set from outside is kept as it is, duplicates included; only
    // the lookup answers with the first row of each value.
    py::tuple lk = b.lookup;
    py::list items(lk);
    items[0] = frame;
    lk = py::tuple(items);
    self.attr("_index_lookup") = lk;
    if (!view_index(lk, frame, v)) raise(PyExc_RuntimeError, "index lookup could not be built");
    return true;
}

// The store's index rows: the index table followed by the buffer's, or
// None when the store has neither.
py::object read_index_rows(const py::object &self, const py::object &store) {
    py::list frames;
    for (const char *prop : {"indices_table_path", "indices_buffer_table_path"}) {
        py::object key = self.attr(prop);
        if (contains(store, key)) frames.append(stored_frame(store, key));
    }
    if (frames.empty()) return py::none();
    if (frames.size() == 1) return frames[0];
    return mattr("pd").attr("concat")(frames);
}

// Tables of pandas' frame-table layout whose columns are all of a fixed
// kind are read straight from the file with h5py: pandas and PyTables load
// each table's column indexes and metadata first, which costs far more than
// the few thousand rows themselves.  Any other table, and any failure to
// read one (a damaged or torn table), leaves the read to pandas, which
// names the fault.

// The group of the pandas table `key` in the open h5py file `f` when it is
// one of the frame-table layout with the columns `columns` (pandas' own
// "index" first, then the frame's columns in order); None otherwise.
py::object plain_table_group(const py::object &f, const py::object &key,
                             const std::vector<std::string> &columns) {
    if (!contains(f, key)) return py::none();
    py::object group = f[key];
    if (!py::isinstance(group, mattr("h5py").attr("Group"))) return py::none();
    for (py::handle name : group.attr("keys")()) {
        const std::string n = text_of(name);
        if (n != "table" && n != "_i_table") return py::none();
    }
    if (!contains(group, "table")) return py::none();
    py::object attrs = group.attr("attrs");
    py::object pickle = py::module_::import("pickle");
    py::list frame_columns;
    for (std::size_t k = 1; k < columns.size(); ++k) frame_columns.append(py::str(columns[k]));
    py::list axes, index_cols;
    axes.append(py::make_tuple(1, frame_columns));
    index_cols.append(py::make_tuple(0, py::str("index")));
    auto holds = [&](const char *attr, const py::object &value) {
        return contains(attrs, attr) && rich_compare(attrs[attr], value, Py_EQ);
    };
    // (pandas keeps its lists of names as PyTables pickles them)
    if (!holds("pandas_type", py::bytes("frame_table")) ||
        !holds("table_type", py::bytes("appendable_frame")) || !holds("levels", py::int_(1)) ||
        !holds("encoding", py::bytes("UTF-8")) ||
        !holds("non_index_axes", pickle.attr("dumps")(axes, 0)) ||
        !holds("index_cols", pickle.attr("dumps")(index_cols, 0)))
        return py::none();
    // one record per row, as pandas writes it
    py::object table = group["table"];
    if (!py::isinstance(table, mattr("h5py").attr("Dataset")) ||
        table.attr("ndim").cast<int>() != 1)
        return py::none();
    py::object names = table.attr("dtype").attr("names");
    if (names.is_none() || length_of(names) != (Py_ssize_t)columns.size()) return py::none();
    for (std::size_t k = 0; k < columns.size(); ++k)
        if (text_of(names[py::int_(k)]) != columns[k]) return py::none();
    return group;
}

// Whether field `name` of the structured dtype `dtype` is `want`.
bool field_is(const py::object &dtype, const std::string &name, const py::object &want) {
    return rich_compare(dtype.attr("fields")[py::str(name)][py::int_(0)], want, Py_EQ);
}

// The index rows of the table `key` as pandas reads them (a frame of the
// index column, "table_idx" and "idx" over pandas' stored index); false
// when the table is absent, None when it is not of the plain layout.
py::object plain_index_rows(const py::object &self, const py::object &f, const py::object &key) {
    const std::string col = text_of(self.attr("index_col"));
    const std::vector<std::string> columns = {"index", col, "table_idx", "idx"};
    if (!contains(f, key)) return py::bool_(false);
    py::object group = plain_table_group(f, key, columns);
    if (group.is_none()) return group;
    py::object table = group["table"];
    py::object dtype = table.attr("dtype");
    py::object int64 = np_mod().attr("dtype")("<i8");
    for (const std::string &c : columns)
        if (!field_is(dtype, c, int64)) return py::none();
    py::object records = table.attr("__getitem__")(py::tuple());
    py::object np = np_mod(), pd = mattr("pd");
    py::dict frame;
    for (std::size_t k = 1; k < columns.size(); ++k)
        frame[py::str(columns[k])] = np.attr("ascontiguousarray")(records[py::str(columns[k])]);
    py::object index = pd.attr("Index")(np.attr("ascontiguousarray")(records["index"]));
    return pd.attr("DataFrame")(frame, py::arg("index") = index);
}

// The table mapping as read_index_cache keeps it; false when absent, None
// when it is not of the plain layout (or holds a name pandas reads as NaN).
py::object plain_mapping(const py::object &self, const py::object &f) {
    py::object key = self.attr("table_mapping_path");
    if (!contains(f, key)) return py::bool_(false);
    py::object group = plain_table_group(f, key, {"index", "table_name", "table_idx"});
    if (group.is_none()) return group;
    py::object table = group["table"];
    py::object dtype = table.attr("dtype");
    if (!field_is(dtype, "index", np_mod().attr("dtype")("<i8")) ||
        !field_is(dtype, "table_idx", np_mod().attr("dtype")("<i8")) ||
        text_of(dtype.attr("fields")["table_name"][py::int_(0)].attr("kind")) != "S")
        return py::none();
    py::object records = table.attr("__getitem__")(py::tuple());
    py::list names = records["table_name"].attr("tolist")();
    py::list nums = records["table_idx"].attr("tolist")();
    py::dict mapping;
    for (Py_ssize_t i = 0; i < length_of(names); ++i) {
        py::object name = names[i].attr("decode")("utf-8");
        if (text_of(name) == "nan") return py::none();
        mapping[name] = nums[i];
    }
    return mapping;
}

// Load the caches from the plain tables; false (nothing loaded) when one
// of them is not plain or cannot be read so.
bool read_plain_caches(const py::object &self) {
    py::object rows = py::none(), mapping = py::none();
    bool plain = true;
    try {
        with_store(self, "_get_connection_h5", "r", [&](py::object f) {
            py::list frames;
            for (const char *prop : {"indices_table_path", "indices_buffer_table_path"}) {
                py::object part = plain_index_rows(self, f, self.attr(prop));
                if (part.is_none()) {
                    plain = false;
                    return;
                }
                if (!PyBool_Check(part.ptr())) frames.append(part);
            }
            mapping = plain_mapping(self, f);
            if (mapping.is_none()) {
                plain = false;
                return;
            }
            if (PyBool_Check(mapping.ptr())) mapping = py::dict();
            if (frames.size() == 1) rows = frames[0];
            if (frames.size() == 2) rows = mattr("pd").attr("concat")(frames);
        });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        return false;
    }
    if (!plain) return false;
    if (!rows.is_none()) {
        IndexBuild b = build_index(self, rows, true);
        self.attr("index_cache") = b.frame;
        self.attr("_index_lookup") = b.lookup;
    }
    self.attr("mapping_cache") = mapping;
    return true;
}

void hdf_read_index_cache(py::object self) {
    if (!self.attr("index_cache").is_none()) return;
    if (read_plain_caches(self)) return;
    with_store(self, "_get_connection_pd", "r", [&](py::object store) {
        py::object rows = read_index_rows(self, store);
        if (!rows.is_none()) {
            IndexBuild b = build_index(self, rows, true);
            self.attr("index_cache") = b.frame;
            self.attr("_index_lookup") = b.lookup;
        }
        py::dict mapping;
        py::object path = self.attr("table_mapping_path");
        if (contains(store, path)) {
            py::object df = stored_frame(store, path);
            py::list names = df[py::str("table_name")].attr("tolist")();
            py::list nums = df[py::str("table_idx")].attr("tolist")();
            for (Py_ssize_t i = 0; i < length_of(names); ++i) mapping[names[i]] = nums[i];
        }
        self.attr("mapping_cache") = mapping;
    });
}

// The index values asked for, as a one-dimensional array.
py::array asked_values(const py::object &indices) {
    py::object values = indices;
    if (PyAnySet_Check(indices.ptr()) || PyIter_Check(indices.ptr())) values = py::list(indices);
    return as_values(values);
}

// Table number -> table name, from `mapping_cache`.
py::dict reverse_mapping(const py::object &mapping) {
    py::dict rev;
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
        py::object num = py::reinterpret_borrow<py::object>(item.second);
        py::object key = py::reinterpret_steal<py::object>(PyNumber_Index(num.ptr()));
        if (!key) throw py::error_already_set();
        rev[key] = item.first;
    }
    return rev;
}

py::object table_name_of(const py::dict &rev, std::int64_t number) {
    py::int_ key(number);
    PyObject *name = PyDict_GetItemWithError(rev.ptr(), key.ptr());
    if (!name) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_obj(PyExc_KeyError, key);
    }
    return py::reinterpret_borrow<py::object>(name);
}

// The store has no index table: an error naming the file and the table.
[[noreturn]] void no_index_table(const py::object &self) {
    raise_fmt(PyExc_AssertionError,
              "Cache is None after reading it: the store file %R holds no index table %S "
              "(nor %S): no rows were ever stored there, or the file is damaged",
              self.attr("db_file").ptr(), self.attr("indices_table_path").ptr(),
              self.attr("indices_buffer_table_path").ptr());
}

// Load the caches and check that both are there.
void ensure_caches(const py::object &self) {
    self.attr("_read_index_cache")();
    if (self.attr("index_cache").is_none() || self.attr("mapping_cache").is_none())
        no_index_table(self);
    if (!PyDict_Check(self.attr("mapping_cache").ptr()))
        raise(PyExc_TypeError, "mapping_cache must be a dict of table name to table number");
}

py::list hdf_resolve_idx(py::object self, py::object indices, py::object /*use_polars*/) {
    py::array asked = asked_values(indices);
    ensure_caches(self);
    IndexView v;
    current_index(self, v);
    py::dict rev = reverse_mapping(self.attr("mapping_cache"));

    const std::vector<std::int64_t> ids = find_all(v.table, asked);
    const std::int64_t n = v.table.n;
    // Each stored row once, in cache order: a bitmap over the rows.
    std::vector<std::uint64_t> seen((std::size_t)(n + 63) / 64, 0);
    bool any = false;
    for (std::int64_t id : ids) {
        if (id < 0) continue;
        seen[(std::size_t)id >> 6] |= std::uint64_t(1) << (id & 63);
        any = true;
    }
    py::list out;
    if (!any) return out;
    const std::int64_t *tp = v.tidx.data();
    std::map<std::int64_t, std::vector<std::int64_t>> groups;
    for (std::size_t w = 0; w < seen.size(); ++w) {
        std::uint64_t bits = seen[w];
        while (bits) {
            const std::int64_t row = (std::int64_t)(w * 64 + (std::size_t)__builtin_ctzll(bits));
            bits &= bits - 1;
            groups[tp[row]].push_back(row);
        }
    }
    const std::int64_t *ip = v.idx.data();
    for (auto &[number, rows] : groups) {
        py::object name = table_name_of(rev, number);
        py::array_t<std::int64_t> positions((py::ssize_t)rows.size());
        std::int64_t *pp = positions.mutable_data();
        for (std::size_t j = 0; j < rows.size(); ++j) pp[j] = ip[rows[j]];
        py::object values = v.values.attr("take")(int64_array(rows));
        out.append(py::make_tuple(name, positions, values));
    }
    return out;
}

// The set of the index values the store holds, removed ones included
// (None for a store that never took a row: no file yet, or no index rows
// in it), built from the index rows and the removed list when not kept.
py::object held_values(const py::object &self) {
    py::dict d = self.attr("__dict__");
    if (d.contains(kHeldValues) && held::is_set(d[kHeldValues])) return d[kHeldValues];
    py::object file = self.attr("db_file");
    if (self.attr("index_cache").is_none() &&
        (file.is_none() || !truthy(mattr("os").attr("path").attr("isfile")(file))))
        return py::none();
    self.attr("_read_index_cache")();
    IndexView v;
    if (self.attr("mapping_cache").is_none() || !current_index(self, v)) return py::none();
    py::tuple set = held::with_added(held::empty_set(), held::keys_of(v.values));
    py::object removed = self.attr("_read_removed_cache")();
    if (!removed.is_none() && length_of(removed))
        set = held::with_added(set, held::keys_of(as_values(removed)));
    d[kHeldValues] = set;
    return set;
}

// The values of `indices` that the store holds, removed ones included, in the
// order asked: probes of the held set, no row is read.  None for a store
// that never took a row.
py::object hdf_held_indices(py::object self, py::object indices) {
    py::array asked = asked_values(indices);
    py::object out = py::none();
    // under the lock the store's writers add to the set with
    with_hdf5_lock([&]() {
        py::object set = held_values(self);
        if (set.is_none()) return;
        const std::vector<char> mask =
            held::held_mask(py::reinterpret_borrow<py::tuple>(set), held::keys_of(asked));
        py::array_t<bool> keep((py::ssize_t)mask.size());
        if (!mask.empty()) std::memcpy(keep.mutable_data(), mask.data(), mask.size());
        out = asked[keep];
    });
    return out;
}

}  // namespace

namespace tessaryn::hdf5 {

py::object take_held_values(const py::object &self) {
    py::dict d = self.attr("__dict__");
    if (!d.contains(kHeldValues)) return py::none();
    py::object held = d[kHeldValues];
    if (PyDict_DelItemString(d.ptr(), kHeldValues) < 0) throw py::error_already_set();
    return held::is_set(held) ? held : py::none();
}

void keep_held_values(const py::object &self, const py::object &held, const py::object &indices) {
    if (held.is_none()) return;
    // The rows are written by now: a set that cannot take their values
    // (no memory) is dropped, to be made again from the index, and the
    // write stands.
    try {
        with_hdf5_lock([&]() {
            py::tuple set = held::with_added(py::reinterpret_borrow<py::tuple>(held),
                                             held::keys_of(as_values(indices)));
            self.attr("__dict__")[kHeldValues] = set;
        });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (std::exception &) {
    }
}

py::array as_values(const py::object &values) {
    py::object np = np_mod();
    py::array arr = np.attr("asarray")(values);
    if (arr.ndim() != 1) arr = np.attr("ravel")(arr);
    return arr;
}

std::vector<StoredCopies> resolve_all_copies(const py::object &self, const py::object &indices) {
    py::array asked = asked_values(indices);
    ensure_caches(self);
    IndexView v;
    current_index(self, v);
    if (!v.complete) {
        // Built from a frame set from outside: the later copies are not
        // known, so they are read from the store for this call.
        py::object rows;
        with_store(self, "_get_connection_pd", "r",
                   [&](py::object store) { rows = read_index_rows(self, store); });
        if (rows.is_none()) no_index_table(self);
        IndexBuild b = build_index(self, rows, true);
        if (!view_index(b.lookup, b.frame, v))
            raise(PyExc_RuntimeError, "index lookup could not be built");
    }
    py::dict rev = reverse_mapping(self.attr("mapping_cache"));
    const std::vector<std::int64_t> ids = find_all(v.table, asked);

    // The last position asking for each stored value wins.
    std::vector<std::pair<std::int64_t, std::int64_t>> wanted;  // (entry, input position)
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] >= 0) wanted.emplace_back(ids[i], (std::int64_t)i);
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });

    struct Copy {
        std::int64_t table, row, input;
    };
    std::vector<Copy> copies;
    const std::int64_t *tp = v.tidx.data();
    const std::int64_t *ip = v.idx.data();
    const std::int64_t *eid = v.ex_id.data();
    const std::int64_t *et = v.ex_t.data();
    const std::int64_t *ei = v.ex_i.data();
    const std::int64_t *eend = eid + v.ex_id.size();
    for (std::size_t j = 0; j < wanted.size(); ++j) {
        if (j + 1 < wanted.size() && wanted[j + 1].first == wanted[j].first) continue;
        const auto [id, input] = wanted[j];
        copies.push_back({tp[id], ip[id], input});
        for (const std::int64_t *e = std::lower_bound(eid, eend, id); e != eend && *e == id; ++e) {
            const std::size_t k = (std::size_t)(e - eid);
            copies.push_back({et[k], ei[k], input});
        }
    }
    // By table, then row; one input per stored row (the last one asked).
    std::stable_sort(copies.begin(), copies.end(), [](const Copy &a, const Copy &b) {
        return a.table != b.table ? a.table < b.table : a.row < b.row;
    });
    std::vector<StoredCopies> out;
    for (std::size_t j = 0; j < copies.size();) {
        const Copy &c = copies[j];
        std::int64_t input = c.input;
        std::size_t e = j + 1;
        for (; e < copies.size() && copies[e].table == c.table && copies[e].row == c.row; ++e)
            input = std::max(input, copies[e].input);
        if (out.empty() || out.back().table_number != c.table)
            out.push_back({c.table, table_name_of(rev, c.table), {}, {}});
        out.back().rows.push_back(c.row);
        out.back().inputs.push_back(input);
        j = e;
    }
    return out;
}

}  // namespace tessaryn::hdf5

namespace {

// ------------------------------------------------------------ removed rows

// `_removed_lookup` is the tuple (removed, table, dense): the key table of
// the held list and, for integer values within a short range, the bitmap
// (lo, bits) of the values lo .. lo + 64 * len(bits) - 1.
struct RemovedView {
    TableView table;
    valueset::Set set;  // the numeric members: bitmap or the table's slots
    py::object keep;
};

bool view_removed(const py::handle &held, const py::object &removed, RemovedView &v) {
    if (!PyTuple_Check(held.ptr()) || PyTuple_GET_SIZE(held.ptr()) != 3) return false;
    py::tuple t = py::reinterpret_borrow<py::tuple>(held);
    if (t[0].ptr() != removed.ptr() || !view_table(t[1], v.table)) return false;
    v.set = valueset::Set{};
    v.set.slots = v.table.slots;
    v.set.mask = v.table.mask;
    v.set.limit = v.table.n;
    if (t[2].is_none()) return true;
    if (!PyTuple_Check(t[2].ptr()) || PyTuple_GET_SIZE(t[2].ptr()) != 2) return false;
    py::tuple d = py::reinterpret_borrow<py::tuple>(t[2]);
    if (!PyLong_Check(d[0].ptr()) || !py::isinstance<py::array_t<std::uint64_t>>(d[1]))
        return false;
    py::array bits = py::reinterpret_borrow<py::array>(d[1]);
    if (bits.ndim() != 1 || !(bits.flags() & py::array::c_style) || bits.dtype().kind() != 'u' ||
        bits.itemsize() != 8)
        return false;
    if (v.table.kind == Kind::Int && bits.size() > 0) {
        v.set.lo = (std::uint64_t)d[0].cast<std::int64_t>();
        v.set.span = (std::uint64_t)bits.size() * 64;
        v.set.bits = static_cast<const std::uint64_t *>(bits.data());
    }
    v.keep = bits;
    return true;
}

// A bitmap of integer removed values spanning at most 64 bits per value
// (and 2^31 values); None otherwise.
py::object dense_bits(const py::array &values, const TableView &t) {
    if (t.kind != Kind::Int || values.size() == 0) return py::none();
    valueset::Range<valueset::Domain::Signed> range;
    std::vector<std::uint64_t> keys;
    keys.reserve((std::size_t)values.size());
    dispatch_dtype(
        values.dtype(), DT_INT | DT_BOOL,
        [&](auto tag) {
            using T = decltype(tag);
            auto c = as_carray<T>(values);
            const T *p = c.data();
            for (py::ssize_t i = 0; i < c.size(); ++i) {
                std::uint64_t k;
                if (!int_key(p[i], k)) continue;
                keys.push_back(k);
                range.add(k);
            }
        },
        "removed values");
    if (!range.any) return py::none();
    const std::uint64_t width = range.width();
    if (width >= (std::uint64_t(1) << 31) || width >= 64 * (std::uint64_t)keys.size() + 4096)
        return py::none();
    py::array_t<std::uint64_t> bits((py::ssize_t)valueset::bit_words(width + 1));
    std::uint64_t *b = bits.mutable_data();
    std::memset(b, 0, (std::size_t)bits.size() * 8);
    for (std::uint64_t k : keys) valueset::set_bit(b, range.lo, k);
    return py::make_tuple((std::int64_t)range.lo, bits);
}

// The set of the held removed list, rebuilt when the list changed.
void current_removed(const py::object &self, const py::object &removed, RemovedView &v) {
    py::dict d = self.attr("__dict__");
    if (d.contains("_removed_lookup") && view_removed(d["_removed_lookup"], removed, v)) return;
    py::array values = as_values(removed);
    Built b = build_table(values);
    TableView t;
    if (!view_table(b.table, t)) raise(PyExc_RuntimeError, "removed set could not be built");
    py::tuple held = py::make_tuple(removed, b.table, dense_bits(values, t));
    self.attr("_removed_lookup") = held;
    if (!view_removed(held, removed, v))
        raise(PyExc_RuntimeError, "removed set could not be built");
}

// keep[i] (when not null): query[i] is not removed; the kept values are
// copied to `out` (when not null) in order.  Returns the number kept.
template <typename T>
std::size_t keep_kernel(const RemovedView &v, const T *p, std::size_t n, bool *keep, T *out) {
    const valueset::Set &set = v.set;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                  !(std::is_unsigned_v<T> && sizeof(T) == 8)) {
        if (set.dense()) {
            // Every value has its key: branch-free, the kept ones copied
            // unconditionally and counted.
            std::size_t kept = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const bool removed = set.in_bits((std::uint64_t)(std::int64_t)p[i]);
                if (keep) keep[i] = !removed;
                if (out) out[kept] = p[i];
                kept += !removed;
            }
            return kept;
        }
    }
    if (v.table.kind == Kind::Int)
        return valueset::keep_not_in(
            set, [](T x, std::uint64_t &k) { return int_key(x, k); }, p, n, keep, out);
    return valueset::keep_not_in(
        set, [](T x, std::uint64_t &k) { return float_key(x, k); }, p, n, keep, out);
}

py::object hdf_exclude_removed(py::object self, py::object indices, py::object dataset) {
    py::object np = np_mod();
    py::object removed = self.attr("_read_removed_cache")();
    py::array ind = np.attr("asarray")(indices);
    if (ind.ndim() == 0) ind = np.attr("ravel")(ind);
    py::object mask;
    bool dropped = false;
    if (!removed.is_none() && length_of(removed) > 0) {
        RemovedView v;
        current_removed(self, removed, v);
        const py::dtype dt = ind.dtype();
        const bool numeric_table = v.table.kind == Kind::Int || v.table.kind == Kind::Float;
        if (numeric_table && ind.ndim() == 1 && is_numeric(dt) && truthy(dt.attr("isnative"))) {
            // One pass: the mask and the kept values together.
            const std::size_t n = (std::size_t)ind.shape(0);
            // The mask only when rows go with the values.
            const bool with_rows = !dataset.is_none();
            py::array_t<bool> keep((py::ssize_t)(with_rows ? n : 0));
            py::array out = np.attr("empty")(n, py::arg("dtype") = dt);
            std::size_t kept = 0;
            dispatch_dtype(dt, DT_ALL, [&](auto tag) {
                using T = decltype(tag);
                auto c = as_carray<T>(ind);
                const T *p = c.data();
                T *o = static_cast<T *>(out.mutable_data());
                bool *k = with_rows ? keep.mutable_data() : nullptr;
                py::gil_scoped_release nogil;
                kept = keep_kernel<T>(v, p, n, k, o);
            });
            mask = keep;
            if (kept < n) {
                dropped = true;
                py::object part = out[py::slice(0, (py::ssize_t)kept, 1)];
                // A short result does not keep the whole buffer alive.
                ind = 2 * kept < n ? py::array(part.attr("copy")()) : py::array(part);
            }
        } else {
            const std::vector<std::int64_t> ids = find_all(v.table, as_values(ind));
            const std::size_t n = ids.size();
            py::array_t<bool> keep((py::ssize_t)n);
            bool *k = keep.mutable_data();
            for (std::size_t i = 0; i < n; ++i) {
                k[i] = ids[i] < 0;
                dropped |= !k[i];
            }
            if (ind.ndim() == 1 && (py::ssize_t)n == ind.shape(0)) {
                mask = keep;
                if (dropped) ind = ind[keep];
            } else {
                mask = keep.attr("reshape")(ind.attr("shape"));
                ind = ind[mask];
                dropped = true;
            }
        }
    }
    if (dataset.is_none()) return ind;
    // Nothing dropped: the dataset as it was given.
    if (!dropped) return py::make_tuple(ind, dataset);
    return py::make_tuple(ind, mattr("Dataset")(*masked_fields(dataset, mask)));
}

TESSARYN_MEMBERS(DataManagerHDF5) {
    c.method("_read_index_cache(self)",
             "Load the index rows and the table mapping when no index rows are held.",
             hdf_read_index_cache);
    c.method("_resolve_idx(self, indices, use_polars=True)",
             "Group the stored rows of `indices` by node table: a list of\n"
             "(table name, row positions, index values), tables in ascending number,\n"
             "rows in stored order, each index value once (its first stored row).\n"
             "Values that are not stored are left out.",
             hdf_resolve_idx);
    c.method("_held_indices(self, indices)",
             "The values of `indices` that the store holds (removed ones included),\n"
             "in the order given; None when the store never took a row.",
             hdf_held_indices);
    c.method("_exclude_removed(self, indices, dataset=None)",
             "`indices` without the removed values; with `dataset`, the pair (those\n"
             "indices, the dataset's rows at the same positions).  When no row is\n"
             "dropped the dataset comes back as given.",
             hdf_exclude_removed);
}

}  // namespace
