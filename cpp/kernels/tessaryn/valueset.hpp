// Value sets of numbers: the key of a numeric value and the test "is this
// value among the set's values", over a bitmap of a short range of integers
// or over an open-addressing slot array.  Python-free; both filters of
// removed rows (the tree's and the HDF5 store's) answer through it, so a
// value counts as removed in one and the same way everywhere.
//
// Keys.  Integers are matched by value in one of two domains: Signed (the
// int64 range: unsigned values above it have no key) or Unsigned (the uint64
// range: negative values have no key).  A float has an integer key when it
// is whole and inside the domain.  Floats against floats are matched by
// their bits, -0.0 folded onto 0.0.  NaN has no key: it equals nothing.
#pragma once

#include "tessaryn/hash.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tessaryn::valueset {

enum class Domain { Signed, Unsigned };

// The integer key of `v` in domain D; false when `v` has none.
template <Domain D = Domain::Signed, typename T>
bool int_key(T v, std::uint64_t &k) {
    constexpr double two63 = 9223372036854775808.0;
    if constexpr (std::is_floating_point_v<T>) {
        if (!(v == v) || std::floor(v) != v) return false;  // NaN, fractions
        const double d = static_cast<double>(v);
        if constexpr (D == Domain::Signed) {
            if (d < -two63 || d >= two63) return false;
            k = static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
        } else {
            if (d < 0.0 || d >= 2.0 * two63) return false;
            k = static_cast<std::uint64_t>(d);
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        k = v ? 1u : 0u;
    } else if constexpr (std::is_signed_v<T>) {
        if constexpr (D == Domain::Unsigned) {
            if (v < 0) return false;
        }
        k = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
        if constexpr (D == Domain::Signed && sizeof(T) == 8) {
            if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max())) return false;
        }
        k = static_cast<std::uint64_t>(v);
    }
    return true;
}

// The float key of `v`: its bits as a double; false for NaN.
template <typename T>
bool float_key(T v, std::uint64_t &k) {
    const double d = static_cast<double>(v);
    if (d != d) return false;
    k = hash::bits_key(d);
    return true;
}

// Integer keys compare in the order of their domain.
template <Domain D>
inline std::uint64_t ordered(std::uint64_t k) {
    return D == Domain::Signed ? k ^ (std::uint64_t(1) << 63) : k;
}

// Lowest and highest key seen, in the order of domain D.
template <Domain D>
struct Range {
    bool any = false;
    std::uint64_t lo = 0, hi = 0;
    void add(std::uint64_t k) {
        if (!any || ordered<D>(k) < ordered<D>(lo)) lo = k;
        if (!any || ordered<D>(k) > ordered<D>(hi)) hi = k;
        any = true;
    }
    // hi - lo: exact in either order, and no wrap for the whole 64-bit range.
    std::uint64_t width() const { return hi - lo; }
};

// Words of a bitmap holding `span` values.
inline std::size_t bit_words(std::uint64_t span) {
    return static_cast<std::size_t>((span + 63) / 64);
}

// Set the bit of key `k` in the bitmap of the values lo .. lo + span - 1.
inline void set_bit(std::uint64_t *bits, std::uint64_t lo, std::uint64_t k) {
    const std::uint64_t off = k - lo;
    bits[off >> 6] |= std::uint64_t(1) << (off & 63);
}

// Slot arrays: 2 * cap words, slot j holding its key at 2j and its entry id
// + 1 at 2j + 1 (0: empty); cap a power of two, never full.

// The entry id of `key` for which `same(id)` holds, or -1.
template <typename Same>
std::int64_t probe(const std::uint64_t *s, std::size_t mask, std::uint64_t key, Same &&same) {
    std::size_t i = hash::mix64(key) & mask;
    for (std::size_t step = 0; step <= mask; ++step) {
        const std::uint64_t v = s[2 * i + 1];
        if (v == 0) return -1;
        if (s[2 * i] == key && same((std::int64_t)(v - 1))) return (std::int64_t)(v - 1);
        i = (i + 1) & mask;
    }
    return -1;
}

// Insert `key` with `id` unless an entry with `same` is there; the id found
// or inserted.
template <typename Same>
std::int64_t probe_insert(std::uint64_t *s, std::size_t mask, std::uint64_t key, std::int64_t id,
                          Same &&same) {
    std::size_t i = hash::mix64(key) & mask;
    while (true) {
        const std::uint64_t v = s[2 * i + 1];
        if (v == 0) {
            s[2 * i] = key;
            s[2 * i + 1] = (std::uint64_t)id + 1;
            return id;
        }
        if (s[2 * i] == key && same((std::int64_t)(v - 1))) return (std::int64_t)(v - 1);
        i = (i + 1) & mask;
    }
}

// Capacity (a power of two) of a slot array for `count` keys.
inline std::size_t slot_capacity(std::size_t count) {
    return hash::pow2_at_least(count + count / 2 + 1);
}

inline bool any_id(std::int64_t) { return true; }

// A set of keys: a bitmap of the short range lo .. lo + span - 1 when `bits`
// is set, otherwise a slot array whose entries with ids below `limit` count.
struct Set {
    const std::uint64_t *bits = nullptr;
    std::uint64_t lo = 0, span = 0;
    const std::uint64_t *slots = nullptr;
    std::size_t mask = 0;
    std::int64_t limit = std::numeric_limits<std::int64_t>::max();

    bool dense() const { return bits != nullptr; }
    // Branch-free in the bitmap: members fall at random, a branch on them
    // would be mispredicted.
    bool in_bits(std::uint64_t k) const {
        const std::uint64_t off = k - lo;
        const bool in = off < span;
        const std::uint64_t word = bits[in ? (off >> 6) : 0];
        return in & static_cast<bool>((word >> (off & 63)) & 1u);
    }
    bool in_slots(std::uint64_t k) const {
        const std::int64_t id = probe(slots, mask, k, any_id);
        return id >= 0 && id < limit;
    }
    bool has(std::uint64_t k) const { return dense() ? in_bits(k) : in_slots(k); }
    void prefetch(std::uint64_t k) const {
        if (!dense()) __builtin_prefetch(&slots[2 * (hash::mix64(k) & mask)]);
    }
};

// keep[i] = p[i] has no key or its key is not in `set`; `key_of(x, k)` is
// the key of a value.  With `out`, the kept values are copied there in
// order.  Returns the number kept.
template <typename T, typename KeyOf>
std::size_t keep_not_in(const Set &set, KeyOf &&key_of, const T *p, std::size_t n, bool *keep,
                        T *out) {
    std::size_t kept = 0;
    constexpr std::size_t ahead = 8;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t k, kp;
        if (i + ahead < n && key_of(p[i + ahead], kp)) set.prefetch(kp);
        const bool removed = key_of(p[i], k) && set.has(k);
        if (keep) keep[i] = !removed;
        if (!removed) {
            if (out) out[kept] = p[i];
            ++kept;
        }
    }
    return kept;
}

}  // namespace tessaryn::valueset
