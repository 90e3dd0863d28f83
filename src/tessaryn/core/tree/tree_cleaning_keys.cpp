// Exact matching of values for the cleaning samples: which values occur in
// a list, where each of them sits in another, and the per-class scaling of
// the sensitivities into importance values.
//
// The work runs over the NumPy buffers with exact membership: numbers are
// matched by value (an integral float matches the integer), whatever repeats
// an array holds; texts and other objects go through Python's hash and
// equality.
#include "tree_internal.hpp"

#include "tessaryn/hash.hpp"
#include "tessaryn/vexil.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace py = pybind11;
using namespace tessaryn;
using tessaryn::tree::flat;

// ------------------------------------------------------------ keys

namespace tessaryn::tree {

// `o` as a flat NumPy array, converted by NumPy's own rules.
py::array flat(const py::handle &o) {
    py::object a = np_().attr("asarray")(o);
    return py::reinterpret_borrow<py::array>(a.attr("reshape")(-1));
}

}  // namespace tessaryn::tree

namespace {

// Where a number's key lives: integers (and integral floats within the
// int64 range) by value, other floats by their bits, uint64 values above the
// int64 range by value, NaN nowhere.
enum Dom : unsigned char { D_INT = 0, D_FLT = 1, D_BIG = 2, D_NONE = 3 };

struct Keys {
    std::vector<std::int64_t> key;
    std::vector<unsigned char> dom;
};

// The key of one value.
template <typename T>
inline void key_of(T v, unsigned char &dom, std::int64_t &key) {
    constexpr double lim = 9223372036854775808.0;  // 2**63
    if constexpr (std::is_floating_point_v<T>) {
        const double d = static_cast<double>(v);
        if (d >= -lim && d < lim) {
            const auto i = static_cast<std::int64_t>(d);
            if (static_cast<double>(i) == d) {
                dom = D_INT;
                key = i;
                return;
            }
        }
        if (std::isnan(d)) {
            dom = D_NONE;
            key = 0;
        } else {
            dom = D_FLT;
            key = static_cast<std::int64_t>(hash::bits_key(d));
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        dom = D_INT;
        key = v ? 1 : 0;
    } else if constexpr (std::is_unsigned_v<T>) {
        dom = static_cast<std::uint64_t>(v) >
                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? D_BIG
                  : D_INT;
        key = static_cast<std::int64_t>(v);
    } else {
        dom = D_INT;
        key = static_cast<std::int64_t>(v);
    }
}

template <typename T>
void fill_keys(const T *p, std::size_t n, Keys &out) {
    out.key.resize(n);
    out.dom.resize(n);
    for (std::size_t i = 0; i < n; ++i) key_of(p[i], out.dom[i], out.key[i]);
}

// Numbers whose keys the kernels can take.
bool keyable(const py::array &a) {
    const char k = a.dtype().kind();
    return k == 'b' || k == 'i' || k == 'u' || k == 'f';
}

// float16 and long double widened to double.
py::array widened(py::array a) {
    if (a.dtype().kind() == 'f' && a.dtype().itemsize() != 4 && a.dtype().itemsize() != 8)
        a = py::reinterpret_borrow<py::array>(a.attr("astype")(np_().attr("float64")));
    return a;
}

// The keys of a flat numeric array.
Keys keys_of(py::array a) {
    a = widened(a);
    Keys out;
    dispatch_dtype(a.dtype(), DT_ALL, [&](auto tv) {
        using T = decltype(tv);
        auto c = as_carray<T>(a);
        const T *p = c.data();
        const std::size_t n = static_cast<std::size_t>(c.size());
        py::gil_scoped_release nogil;
        fill_keys(p, n, out);
    });
    return out;
}

// A set of keys over the three domains.
class KeyBag {
  public:
    KeyBag(const Keys &t, std::size_t n_queries) : flt_(0), big_(0) {
        std::vector<std::int64_t> ints;
        ints.reserve(t.key.size());
        for (std::size_t i = 0; i < t.key.size(); ++i) {
            switch (t.dom[i]) {
                case D_INT:
                    ints.push_back(t.key[i]);
                    break;
                case D_FLT:
                    flt_.assign(static_cast<std::uint64_t>(t.key[i]), 0);
                    break;
                case D_BIG:
                    big_.assign(static_cast<std::uint64_t>(t.key[i]), 0);
                    break;
                default:
                    break;
            }
        }
        ints_ = std::make_unique<vexil::KeySet>(ints.data(), static_cast<std::int64_t>(ints.size()),
                                                false, static_cast<std::int64_t>(n_queries));
    }
    bool contains(unsigned char dom, std::int64_t key) const {
        switch (dom) {
            case D_INT:
                return ints_->contains(key);
            case D_FLT:
                return flt_.size() && flt_.find(static_cast<std::uint64_t>(key)) >= 0;
            case D_BIG:
                return big_.size() && big_.find(static_cast<std::uint64_t>(key)) >= 0;
            default:
                return false;
        }
    }

  private:
    std::unique_ptr<vexil::KeySet> ints_;
    hash::OpenMap flt_, big_;
};

// The items of `test` as Python objects: a list or tuple as it is (so a
// list mixing numbers and texts keeps each item's own type), anything else
// through NumPy.
py::list items_of(const py::handle &test) {
    if (PyList_Check(test.ptr()) || PyTuple_Check(test.ptr())) {
        py::list out;
        for (py::handle h : test) out.append(h);
        return out;
    }
    return flat(test).attr("tolist")();
}

}  // namespace

namespace tessaryn::tree {

// mask[i]: values[i] occurs in `test` (inverted with `invert`).
py::array_t<bool> member_mask(const py::handle &values, const py::handle &test, bool invert) {
    py::array v = flat(values);
    const std::size_t n = static_cast<std::size_t>(v.size());
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    bool *o = out.mutable_data();
    bool numeric = keyable(v);
    py::array t;
    if (numeric) {
        t = flat(test);
        numeric = keyable(t);
    }
    if (numeric && static_cast<std::size_t>(t.size()) > 4 * n + 64) {
        // Few values against many: the values go into the table and the
        // test array is scanned once (a large list of seen marks then costs
        // one pass, not a table of its own).
        Keys kv = keys_of(v);
        t = widened(t);
        std::vector<char> hit(n, 0);
        dispatch_dtype(t.dtype(), DT_ALL, [&](auto tv) {
            using T = decltype(tv);
            auto tc = as_carray<T>(t);
            const T *tp = tc.data();
            const std::size_t m = static_cast<std::size_t>(tc.size());
            py::gil_scoped_release nogil;
            hash::OpenMap maps[3] = {hash::OpenMap(n), hash::OpenMap(0), hash::OpenMap(0)};
            std::vector<std::int64_t> next(n, -1), ints;
            for (std::size_t i = 0; i < n; ++i)
                if (kv.dom[i] == D_INT) ints.push_back(kv.key[i]);
            // A quick rejection of the many test values that no value holds.
            const vexil::KeySet quick(ints.data(), static_cast<std::int64_t>(ints.size()), false,
                                      static_cast<std::int64_t>(m));
            for (std::size_t i = 0; i < n; ++i) {
                if (kv.dom[i] == D_NONE) continue;
                bool inserted;
                const std::int64_t head = maps[kv.dom[i]].get_or_insert(
                    static_cast<std::uint64_t>(kv.key[i]), static_cast<std::int64_t>(i), inserted);
                if (!inserted) {
                    next[i] = next[static_cast<std::size_t>(head)];
                    next[static_cast<std::size_t>(head)] = static_cast<std::int64_t>(i);
                }
            }
            for (std::size_t j = 0; j < m; ++j) {
                unsigned char d;
                std::int64_t k;
                key_of(tp[j], d, k);
                if (d == D_NONE || (d == D_INT && !quick.contains(k))) continue;
                std::int64_t p = maps[d].find(static_cast<std::uint64_t>(k));
                if (p < 0 || hit[static_cast<std::size_t>(p)]) continue;
                for (; p >= 0; p = next[static_cast<std::size_t>(p)])
                    hit[static_cast<std::size_t>(p)] = 1;
            }
        });
        for (std::size_t i = 0; i < n; ++i) o[i] = (hit[i] != 0) != invert;
        return out;
    }
    if (numeric) {
        Keys kv = keys_of(v), kt = keys_of(t);
        py::gil_scoped_release nogil;
        KeyBag bag(kt, n);
        for (std::size_t i = 0; i < n; ++i) o[i] = bag.contains(kv.dom[i], kv.key[i]) != invert;
        return out;
    }
    // Texts and objects: the values' own hash and equality.
    py::set s;
    for (py::handle h : items_of(test))
        if (PySet_Add(s.ptr(), h.ptr()) < 0) throw py::error_already_set();
    py::list vl = v.attr("tolist")();
    for (std::size_t i = 0; i < n; ++i) {
        const int r = PySet_Contains(s.ptr(), vl[i].ptr());
        if (r < 0) throw py::error_already_set();
        o[i] = (r == 1) != invert;
    }
    return out;
}

// For every entry of `query`, the last position of `keys` holding the same
// value, or -1.
std::vector<std::int64_t> positions_of(const py::handle &keys, const py::handle &query) {
    py::array k = flat(keys), q = flat(query);
    const std::size_t nk = static_cast<std::size_t>(k.size()),
                      nq = static_cast<std::size_t>(q.size());
    std::vector<std::int64_t> out(nq, -1);
    if (keyable(k) && keyable(q)) {
        Keys kk = keys_of(k), kq = keys_of(q);
        py::gil_scoped_release nogil;
        hash::OpenMap maps[3] = {hash::OpenMap(nk), hash::OpenMap(0), hash::OpenMap(0)};
        for (std::size_t i = 0; i < nk; ++i)
            if (kk.dom[i] != D_NONE)
                maps[kk.dom[i]].assign(static_cast<std::uint64_t>(kk.key[i]),
                                       static_cast<std::int64_t>(i));
        for (std::size_t j = 0; j < nq; ++j)
            if (kq.dom[j] != D_NONE)
                out[j] = maps[kq.dom[j]].find(static_cast<std::uint64_t>(kq.key[j]));
        return out;
    }
    py::dict last;
    py::list kl = k.attr("tolist")(), ql = q.attr("tolist")();
    for (std::size_t i = 0; i < nk; ++i) last[kl[i]] = py::int_(i);
    for (std::size_t j = 0; j < nq; ++j) {
        PyObject *hit = PyDict_GetItemWithError(last.ptr(), ql[j].ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        if (hit) out[j] = PyLong_AsLongLong(hit);
    }
    return out;
}

// ------------------------------------------------------------ importance

// Within each class of `targets` (missing and infinite targets left out),
// every sensitivity over the class's largest one; 0 where that is not above
// 0 (or not a number) and for rows without a usable class.
py::object normalize_importance(const py::object &targets, const py::object &sensitivities) {
    py::object np = np_();
    py::object result = np.attr("zeros_like")(sensitivities);
    py::array s = flat(sensitivities);
    const std::size_t n = static_cast<std::size_t>(s.size());
    py::array y = flat(targets);
    if (n == 0) return result;
    if (static_cast<std::size_t>(y.size()) != n)
        raise(PyExc_ValueError, "normalize_importance: " + std::to_string(y.size()) +
                                    " targets for " + std::to_string(n) + " sensitivities");
    auto sc = as_carray<double>(s);
    const double *sp = sc.data();
    std::vector<double> out(n, 0.0);
    // The usable classes: the targets that are neither missing nor infinite.
    py::object usable = mattr("filter_missing_and_inf")(y);
    std::vector<std::int64_t> group(n, -1);
    std::size_t n_groups = 0;
    if (keyable(y) && keyable(flat(usable))) {
        Keys ky = keys_of(y);
        py::array_t<bool> ok = member_mask(y, usable);
        const bool *okp = ok.data();
        py::gil_scoped_release nogil;
        hash::OpenMap maps[3] = {hash::OpenMap(0), hash::OpenMap(0), hash::OpenMap(0)};
        for (std::size_t i = 0; i < n; ++i) {
            if (!okp[i] || ky.dom[i] == D_NONE) continue;
            bool inserted;
            group[i] = maps[ky.dom[i]].get_or_insert(static_cast<std::uint64_t>(ky.key[i]),
                                                     static_cast<std::int64_t>(n_groups), inserted);
            if (inserted) ++n_groups;
        }
    } else {
        py::set valid;
        for (py::handle h : py::list(flat(usable).attr("tolist")()))
            if (PySet_Add(valid.ptr(), h.ptr()) < 0) throw py::error_already_set();
        py::dict ids;
        py::list yl = y.attr("tolist")();
        for (std::size_t i = 0; i < n; ++i) {
            const int r = PySet_Contains(valid.ptr(), yl[i].ptr());
            if (r < 0) throw py::error_already_set();
            if (!r) continue;
            PyObject *hit = PyDict_GetItemWithError(ids.ptr(), yl[i].ptr());
            if (!hit && PyErr_Occurred()) throw py::error_already_set();
            if (hit) {
                group[i] = PyLong_AsLongLong(hit);
            } else {
                ids[yl[i]] = py::int_(n_groups);
                group[i] = static_cast<std::int64_t>(n_groups++);
            }
        }
    }
    {
        py::gil_scoped_release nogil;
        std::vector<double> top(n_groups, -std::numeric_limits<double>::infinity());
        std::vector<char> nan(n_groups, 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (group[i] < 0) continue;
            const auto g = static_cast<std::size_t>(group[i]);
            if (std::isnan(sp[i]))
                nan[g] = 1;
            else if (sp[i] > top[g])
                top[g] = sp[i];
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (group[i] < 0) continue;
            const auto g = static_cast<std::size_t>(group[i]);
            if (!nan[g] && top[g] > 0) out[i] = sp[i] / top[g];
        }
    }
    py::array_t<double> vals(static_cast<py::ssize_t>(n));
    std::copy(out.begin(), out.end(), vals.mutable_data());
    py::object shape = np.attr("shape")(sensitivities);
    if (PyObject_SetItem(result.ptr(), py::ellipsis().ptr(), vals.attr("reshape")(shape).ptr()) < 0)
        throw py::error_already_set();
    return result;
}

}  // namespace tessaryn::tree
