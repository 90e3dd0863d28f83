// Python-free kernels of tessaryn.core.vexil (array utilities).
//
// Every function here works on plain buffers and may run with the GIL
// released. Labels and positions are handled as 64-bit integer keys:
//  - integer arrays are widened to int64 (uint64 wraps; callers decide when
//    that is safe);
//  - floating-point values are mapped to order-preserving int64 keys with
//    hash::ordered_key() (-0.0 and 0.0 one key), so one sorted-key searcher
//    serves both.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "tessaryn/hash.hpp"

namespace tessaryn::vexil {

// The shared hashing blocks: mixer, byte hash, zero-filled buffers and the
// open-addressing map from 64-bit keys.
using hash::hash_bytes;
using hash::OpenMap;
using hash::pow2_at_least;
using hash::ZeroBuf;

// How far ahead the random-access loops prefetch.
constexpr std::int64_t PREFETCH = 16;

// ------------------------------------------------------------------ keys

// Order-preserving int64 key of a double (no NaN): a < b  <=>  key(a) < key(b).
using hash::ordered_key;

// Span max - min as an unsigned number (no overflow).
inline std::uint64_t span_of(std::int64_t lo, std::int64_t hi) {
    return static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
}

// ------------------------------------------------------------------ unique

// First position and count of every code in [0, k). Returns false when a
// code lies outside [0, k) (nothing sensible can be filled then).
inline bool first_and_counts(const std::int64_t *codes, std::int64_t n, std::int64_t k,
                             std::int64_t *first, std::int64_t *counts) {
    std::fill(counts, counts + k, 0);
    std::fill(first, first + k, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i];
        if (static_cast<std::uint64_t>(c) >= static_cast<std::uint64_t>(k)) return false;
        if (counts[c]++ == 0) first[c] = i;
    }
    return true;
}

// ------------------------------------------------------------------ membership

// Set of int64 keys: a bitmap over [min, max] when the span is small, else a
// hash set. `neg_never` makes negative keys members of nothing (used when
// signed labels meet unsigned ones: a negative key then is either a negative
// signed label or a wrapped uint64 above 2**63-1, and neither equals a label
// of the other kind).
class KeySet {
  public:
    KeySet(const std::int64_t *t, std::int64_t m, bool neg_never, std::int64_t n_queries)
        : neg_never_(neg_never), map_(0) {
        bool any = false;
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t v = t[i];
            if (neg_never_ && v < 0) continue;
            if (!any) {
                lo_ = hi_ = v;
                any = true;
            } else {
                lo_ = std::min(lo_, v);
                hi_ = std::max(hi_, v);
            }
        }
        empty_ = !any;
        if (empty_) return;
        const std::uint64_t span = span_of(lo_, hi_);
        const std::uint64_t budget =
            std::uint64_t(8) * static_cast<std::uint64_t>(m + n_queries) + (std::uint64_t(1) << 20);
        dense_ = span < budget;
        if (dense_) {
            bits_.assign(static_cast<std::size_t>(span / 64 + 1), 0);
            for (std::int64_t i = 0; i < m; ++i) {
                const std::int64_t v = t[i];
                if (neg_never_ && v < 0) continue;
                const std::uint64_t o = span_of(lo_, v);
                bits_[o >> 6] |= std::uint64_t(1) << (o & 63);
            }
        } else {
            map_ = OpenMap(static_cast<std::size_t>(m));
            for (std::int64_t i = 0; i < m; ++i) {
                if (i + PREFETCH < m) map_.prefetch(static_cast<std::uint64_t>(t[i + PREFETCH]));
                const std::int64_t v = t[i];
                if (neg_never_ && v < 0) continue;
                map_.assign(static_cast<std::uint64_t>(v), 0);
            }
        }
    }
    void prefetch(std::int64_t v) const {
        if (!dense_ && !empty_) map_.prefetch(static_cast<std::uint64_t>(v));
    }
    bool contains(std::int64_t v) const {
        if (empty_ || v < lo_ || v > hi_) return false;
        if (neg_never_ && v < 0) return false;
        if (dense_) {
            const std::uint64_t o = span_of(lo_, v);
            return (bits_[o >> 6] >> (o & 63)) & 1;
        }
        return map_.find(static_cast<std::uint64_t>(v)) >= 0;
    }

  private:
    bool neg_never_;
    bool empty_ = true, dense_ = false;
    std::int64_t lo_ = 0, hi_ = 0;
    std::vector<std::uint64_t> bits_;
    OpenMap map_;
};

inline void isin_keys(const std::int64_t *q, std::int64_t n, const std::int64_t *t, std::int64_t m,
                      bool invert, bool neg_never, bool *out) {
    KeySet s(t, m, neg_never, n);
    for (std::int64_t i = 0; i < n; ++i) {
        if (i + PREFETCH < n) s.prefetch(q[i + PREFETCH]);
        out[i] = s.contains(q[i]) != invert;
    }
}

// ------------------------------------------------------------------ label -> row

// For every wanted label sel[j], the row i with orig[i] == sel[j] (the last
// such row when orig repeats a label). With `strict`, a missing label stops
// the walk: the result's `missing` is its index in sel. Without it, missing
// labels are skipped. A dense array over [min, max] of orig serves when the
// span is at most a few times the number of rows, else a hash map.
struct LookupResult {
    std::int64_t count = 0;     // positions written to `out`
    std::int64_t missing = -1;  // index in sel of the first missing label (strict)
};

inline LookupResult lookup_rows(const std::int64_t *orig, std::int64_t n, const std::int64_t *sel,
                                std::int64_t m, bool strict, bool neg_never, std::int64_t *out) {
    LookupResult r;
    std::int64_t lo = 0, hi = 0;
    bool any = false;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t v = orig[i];
        if (neg_never && v < 0) continue;
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    auto miss = [&](std::int64_t j) -> bool {  // true: stop
        if (strict) {
            r.missing = j;
            return true;
        }
        return false;
    };
    if (!any) {
        for (std::int64_t j = 0; j < m; ++j)
            if (miss(j)) return r;
        return r;
    }
    const std::uint64_t span = span_of(lo, hi);
    const bool dense = span < std::uint64_t(4) * static_cast<std::uint64_t>(n) + 4096;
    // Emit the rows of sel through `row_of` (-1 for a missing label).
    auto emit = [&](auto &&row_of, auto &&prefetch) {
        for (std::int64_t j = 0; j < m; ++j) {
            if (j + PREFETCH < m) prefetch(sel[j + PREFETCH]);
            const std::int64_t p = row_of(sel[j]);
            if (p < 0) {
                if (miss(j)) return;
                continue;
            }
            out[r.count++] = p;
        }
    };
    auto dense_lookup = [&](auto tag) {
        using E = decltype(tag);  // table entry: row + 1, 0 for none
        ZeroBuf<E> table(static_cast<std::size_t>(span) + 1);
        auto pf = [&](std::int64_t v) {
            if (v >= lo && v <= hi) __builtin_prefetch(&table[span_of(lo, v)]);
        };
        for (std::int64_t i = 0; i < n; ++i) {
            if (i + PREFETCH < n) pf(orig[i + PREFETCH]);
            const std::int64_t v = orig[i];
            if (neg_never && v < 0) continue;
            table[span_of(lo, v)] = static_cast<E>(i + 1);
        }
        emit(
            [&](std::int64_t v) -> std::int64_t {
                if (v < lo || v > hi || (neg_never && v < 0)) return -1;
                return static_cast<std::int64_t>(table[span_of(lo, v)]) - 1;
            },
            pf);
    };
    if (dense) {
        if (n < std::int64_t(0xffffffff))
            dense_lookup(std::uint32_t{});
        else
            dense_lookup(std::int64_t{});
    } else {
        OpenMap map(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            if (i + PREFETCH < n) map.prefetch(static_cast<std::uint64_t>(orig[i + PREFETCH]));
            const std::int64_t v = orig[i];
            if (neg_never && v < 0) continue;
            map.assign(static_cast<std::uint64_t>(v), i);
        }
        emit(
            [&](std::int64_t v) -> std::int64_t {
                if (neg_never && v < 0) return -1;
                return map.find(static_cast<std::uint64_t>(v));
            },
            [&](std::int64_t v) { map.prefetch(static_cast<std::uint64_t>(v)); });
    }
    return r;
}

// ------------------------------------------------------------------ renumbering

// Sorted distinct keys with O(1) expected rank queries. A bucket table over
// the keys' range narrows every query to one bucket. Each bucket is one
// cache line holding the rank of its first key and up to 7 keys (padded with
// the largest int64), so a query is one load and 7 branch-free comparisons.
// A bucket with more than 7 keys keeps a binary search over its slice of the
// sorted keys instead; a query thus costs at most O(log m).
class SortedKeys {
    static constexpr int SLOTS = 7;
    struct alignas(64) Bucket {
        std::int64_t key[SLOTS];
        std::int64_t base;  // rank of the bucket's first key; -1-start if it overflows
    };

  public:
    // `keys` need not be sorted or distinct.
    explicit SortedKeys(std::vector<std::int64_t> keys) : d_(std::move(keys)) {
        std::sort(d_.begin(), d_.end());
        d_.erase(std::unique(d_.begin(), d_.end()), d_.end());
        m_ = static_cast<std::int64_t>(d_.size());
        if (m_ == 0) return;
        lo_ = d_.front();
        hi_ = d_.back();
        const std::uint64_t range = span_of(lo_, hi_);
        // About three keys per bucket, at most 2**19 buckets (32 MiB).
        const std::uint64_t want = std::min<std::uint64_t>(
            std::uint64_t(1) << 19,
            std::max<std::uint64_t>(2, d_.size() / 3));  // >= 2: shift stays < 64
        shift_ = 0;
        while ((range >> shift_) >= want) ++shift_;
        const std::size_t nb = static_cast<std::size_t>(range >> shift_) + 1;
        buckets_.resize(nb);
        std::int64_t i = 0;
        for (std::size_t b = 0; b < nb; ++b) {
            const std::int64_t start = i;
            while (i < m_ && static_cast<std::size_t>(span_of(lo_, d_[i]) >> shift_) == b) ++i;
            Bucket &B = buckets_[b];
            std::fill(B.key, B.key + SLOTS, std::numeric_limits<std::int64_t>::max());
            if (i - start <= SLOTS) {
                B.base = start;
                std::copy(d_.begin() + start, d_.begin() + i, B.key);
            } else {
                B.base = -1 - start;
                B.key[0] = i;  // end of the slice
            }
        }
    }
    std::int64_t size() const { return m_; }
    // The sorted distinct keys.
    const std::int64_t *data() const { return d_.data(); }

    // Number of keys < v (LE false) or <= v (LE true).
    template <bool LE>
    std::int64_t rank(std::int64_t v) const {
        if (LE ? v < lo_ : v <= lo_) return 0;
        if (LE ? v >= hi_ : v > hi_) return m_;
        const Bucket &B = buckets_[static_cast<std::size_t>(span_of(lo_, v) >> shift_)];
        if (B.base >= 0) {
            std::int64_t c = B.base;
            for (int j = 0; j < SLOTS; ++j) c += LE ? (B.key[j] <= v) : (B.key[j] < v);
            return c;
        }
        const std::int64_t *first = d_.data() + (-1 - B.base);
        const std::int64_t *last = d_.data() + B.key[0];
        return (first - d_.data()) +
               ((LE ? std::upper_bound(first, last, v) : std::lower_bound(first, last, v)) - first);
    }
    std::int64_t count_less(std::int64_t v) const { return rank<false>(v); }
    std::int64_t count_le(std::int64_t v) const { return rank<true>(v); }

  private:
    std::vector<std::int64_t> d_;
    std::vector<Bucket> buckets_;
    std::int64_t m_ = 0, lo_ = 0, hi_ = 0;
    unsigned shift_ = 0;
};

// Key of an element of type T for the comparison domain: `as_float` means
// the comparison runs in double (NumPy's promotion when a float meets an
// integer). Returns false for NaN (which compares false with everything).
template <typename T>
inline bool elem_key(T v, bool as_float, std::int64_t &key) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return false;
        key = ordered_key(static_cast<double>(v));
        return true;
    } else {
        if (as_float) {
            key = ordered_key(static_cast<double>(v));
        } else {
            key = static_cast<std::int64_t>(v);
        }
        return true;
    }
}

// v + delta (delta may be negative) in T's own arithmetic: wrapping for
// integers, like NumPy's in-place add/subtract.
template <typename T>
inline T add_count(T v, std::int64_t delta) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(static_cast<double>(v) + static_cast<double>(delta));
    } else if constexpr (std::is_same_v<T, bool>) {
        return v;  // not reached: bool arrays are refused by the callers
    } else {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(v) + static_cast<U>(delta)));
    }
}

enum class Shift { DownLE, DownLT, UpLE };

namespace detail {
template <typename T, bool LE, int SIGN>
inline void shift_loop(T *x, std::int64_t n, std::int64_t stride, const SortedKeys &d,
                       bool as_float) {
    for (std::int64_t i = 0; i < n; ++i) {
        T &e = x[i * stride];
        if constexpr (std::is_same_v<T, std::uint64_t>) {
            // Above every int64 key: all keys are below it (no wrap to negative).
            if (!as_float && (e >> 63)) {
                e = add_count(e, SIGN * d.size());
                continue;
            }
        }
        std::int64_t k;
        if (!elem_key(e, as_float, k)) continue;
        e = add_count(e, SIGN * d.rank<LE>(k));
    }
}
}  // namespace detail

// x[i*stride] shifted by the number of keys that compare with it as `mode`
// says: DownLE subtracts #(d <= v), DownLT subtracts #(d < v), UpLE adds
// #(d <= v). `stride` is in elements. Unsigned 64-bit values above the int64
// range compare exactly (they exceed every key) unless `as_float`.
template <typename T>
inline void shift_by_rank(T *x, std::int64_t n, std::int64_t stride, const SortedKeys &d,
                          bool as_float, Shift mode) {
    if (d.size() == 0) return;
    switch (mode) {
        case Shift::DownLE:
            return detail::shift_loop<T, true, -1>(x, n, stride, d, as_float);
        case Shift::DownLT:
            return detail::shift_loop<T, false, -1>(x, n, stride, d, as_float);
        case Shift::UpLE:
            return detail::shift_loop<T, true, 1>(x, n, stride, d, as_float);
    }
}

// LSD radix sort of integers (11-bit digits over the span max - min), for
// large arrays; std::sort for small ones.
template <typename T>
inline void radix_sort(std::vector<T> &x) {
    const std::size_t n = x.size();
    if (n < (std::size_t(1) << 16)) {
        std::sort(x.begin(), x.end());
        return;
    }
    const auto [mn, mx] = std::minmax_element(x.begin(), x.end());
    const std::uint64_t lo = static_cast<std::uint64_t>(static_cast<std::int64_t>(*mn));
    const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::int64_t>(*mx)) - lo;
    if (range == 0) return;
    int bits = 0;
    while (bits < 64 && (range >> bits)) ++bits;
    constexpr int W = 11;
    constexpr std::size_t R = std::size_t(1) << W;
    const int passes = (bits + W - 1) / W;
    auto key = [lo](T v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) - lo; };
    std::vector<std::size_t> hist(static_cast<std::size_t>(passes) * R, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = key(x[i]);
        for (int p = 0; p < passes; ++p) ++hist[p * R + ((k >> (p * W)) & (R - 1))];
    }
    std::vector<T> tmp(n);
    T *src = x.data(), *dst = tmp.data();
    for (int p = 0; p < passes; ++p) {
        std::size_t *h = hist.data() + p * R;
        if (h[(key(src[0]) >> (p * W)) & (R - 1)] == n) continue;  // one digit value: nothing moves
        std::size_t sum = 0;
        for (std::size_t r = 0; r < R; ++r) {
            const std::size_t c = h[r];
            h[r] = sum;
            sum += c;
        }
        for (std::size_t i = 0; i < n; ++i) dst[h[(key(src[i]) >> (p * W)) & (R - 1)]++] = src[i];
        std::swap(src, dst);
    }
    if (src != x.data()) std::memcpy(x.data(), src, n * sizeof(T));
}

// delete_and_shift for an integer array x of n values: the distinct values
// of x (sorted) that are not deleted, each lowered by the number of deleted
// values below it. x is read in place when already sorted, else copied and
// radix-sorted. `del` holds the sorted distinct deleted keys. Returns the
// number of values written to `out` (room for n values).
template <typename T>
inline std::int64_t delete_and_shift_values(const T *x, std::int64_t n, const std::int64_t *del,
                                            std::int64_t m, T *out) {
    bool sorted = true;
    for (std::int64_t i = 1; i < n; ++i)
        if (x[i] < x[i - 1]) {
            sorted = false;
            break;
        }
    std::vector<T> copy;
    if (!sorted) {
        copy.assign(x, x + n);
        radix_sort(copy);
        x = copy.data();
    }
    std::int64_t j = 0, w = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (i > 0 && x[i] == x[i - 1]) continue;
        const std::int64_t v = static_cast<std::int64_t>(x[i]);
        while (j < m && del[j] < v) ++j;
        if (j < m && del[j] == v) continue;
        out[w++] = add_count(x[i], -j);
    }
    return w;
}

// ------------------------------------------------------------------ grouping

// Groups of equal keys in order of first appearance. `valid[i]` false marks
// an element that belongs to no group but still names one (NaN labels: the
// group exists, it is just empty). Outputs: `first` (one per group), and the
// positions of every group laid out one group after another (`offsets` has
// groups + 1 entries).
struct Groups {
    std::vector<std::int64_t> first;
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> positions;
};

inline Groups group_keys(const std::int64_t *key, const unsigned char *valid, std::int64_t n) {
    Groups g;
    std::vector<std::int64_t> code(static_cast<std::size_t>(n));
    std::vector<std::int64_t> counts;
    std::int64_t lo = 0, hi = 0;
    bool any = false;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        if (!any) {
            lo = hi = key[i];
            any = true;
        } else {
            lo = std::min(lo, key[i]);
            hi = std::max(hi, key[i]);
        }
    }
    std::int64_t invalid_group = -1;
    const bool dense =
        any && span_of(lo, hi) < std::uint64_t(4) * static_cast<std::uint64_t>(n) + 4096;
    ZeroBuf<std::int64_t> table;  // group + 1, 0 for none
    OpenMap map(dense ? 0 : static_cast<std::size_t>(n));
    if (dense) table = ZeroBuf<std::int64_t>(static_cast<std::size_t>(span_of(lo, hi)) + 1);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t tmp;
        if (!valid[i]) {
            if (invalid_group < 0) {
                invalid_group = static_cast<std::int64_t>(g.first.size());
                g.first.push_back(i);
                counts.push_back(0);
            }
            code[i] = -1;
            continue;
        }
        const std::int64_t next = static_cast<std::int64_t>(g.first.size());
        bool fresh;
        if (dense) {
            std::int64_t &slot = table[span_of(lo, key[i])];
            fresh = slot == 0;
            if (fresh) slot = next + 1;
            tmp = slot - 1;
        } else {
            tmp = map.get_or_insert(static_cast<std::uint64_t>(key[i]), next, fresh);
        }
        if (fresh) {
            g.first.push_back(i);
            counts.push_back(0);
        }
        code[i] = tmp;
        ++counts[tmp];
    }
    const std::size_t k = g.first.size();
    g.offsets.assign(k + 1, 0);
    for (std::size_t c = 0; c < k; ++c) g.offsets[c + 1] = g.offsets[c] + counts[c];
    g.positions.resize(static_cast<std::size_t>(g.offsets[k]));
    std::vector<std::int64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
    for (std::int64_t i = 0; i < n; ++i)
        if (code[i] >= 0) g.positions[fill[code[i]]++] = i;
    return g;
}

// Distinct rows by exact byte equality, in order of first appearance.
// `rows` holds n rows of `width` bytes each. Fills inverse (n), and returns
// first positions and counts per distinct row.
inline void unique_rows(const unsigned char *rows, std::int64_t n, std::size_t width,
                        std::vector<std::int64_t> &first, std::vector<std::int64_t> &counts,
                        std::int64_t *inverse) {
    const std::size_t cap = pow2_at_least(static_cast<std::size_t>(n) * 2 + 1);
    const std::size_t mask = cap - 1;
    std::vector<std::int64_t> slot_group(cap, -1);
    std::vector<std::uint64_t> slot_hash(cap);
    for (std::int64_t i = 0; i < n; ++i) {
        const unsigned char *r = rows + static_cast<std::size_t>(i) * width;
        const std::uint64_t h = hash_bytes(r, width);
        std::size_t s = h & mask;
        std::int64_t gid = -1;
        while (slot_group[s] >= 0) {
            const std::int64_t g = slot_group[s];
            if (slot_hash[s] == h &&
                (width == 0 ||
                 std::memcmp(rows + static_cast<std::size_t>(first[g]) * width, r, width) == 0)) {
                gid = g;
                break;
            }
            s = (s + 1) & mask;
        }
        if (gid < 0) {
            gid = static_cast<std::int64_t>(first.size());
            slot_group[s] = gid;
            slot_hash[s] = h;
            first.push_back(i);
            counts.push_back(0);
        }
        ++counts[gid];
        inverse[i] = gid;
    }
}

}  // namespace tessaryn::vexil
