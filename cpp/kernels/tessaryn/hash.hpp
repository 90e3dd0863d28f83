// Hashing building blocks shared by the kernels: one 64-bit mixer, a byte
// hash, one open-addressing map from 64-bit keys, and the two keys that
// turn a double into an integer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace tessaryn::hash {

// Finaliser of a 64-bit hash (murmur3's fmix64): every input bit reaches
// every output bit.
inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Hash of `len` bytes (fixed-width records: strings, void records).
inline std::uint64_t hash_bytes(const unsigned char *p, std::size_t len) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (len * 0x100000001b3ULL);
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h ^= w;
        h *= 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 31;
    }
    if (i < len) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, len - i);
        h ^= w;
        h *= 0x94d049bb133111ebULL;
        h ^= h >> 29;
    }
    return mix64(h);
}

// Smallest power of two >= max(x, 16).
inline std::size_t pow2_at_least(std::size_t x) {
    std::size_t c = 16;
    while (c < x) c <<= 1;
    return c;
}

// Order-keeping key of a double (no NaN): a < b  <=>  ordered_key(a) <
// ordered_key(b); -0.0 and 0.0 give one key.
inline std::int64_t ordered_key(double x) {
    if (x == 0.0) x = 0.0;
    std::int64_t b;
    std::memcpy(&b, &x, 8);
    return b >= 0 ? b : (b ^ std::numeric_limits<std::int64_t>::max());
}

// Bit-pattern key of a double for equality lookups: its bits, with -0.0
// folded onto 0.0 (the two compare equal).  Keeps no order.
inline std::uint64_t bits_key(double d) {
    if (d == 0.0) d = 0.0;
    std::uint64_t k;
    std::memcpy(&k, &d, sizeof k);
    return k;
}

// A zero-filled buffer of n values of T from calloc: the pages are mapped
// lazily, so a large, sparsely written table costs no up-front fill.
template <typename T>
class ZeroBuf {
  public:
    ZeroBuf() = default;
    explicit ZeroBuf(std::size_t n) : p_(static_cast<T *>(std::calloc(n ? n : 1, sizeof(T)))) {
        if (!p_) throw std::bad_alloc();
    }
    ZeroBuf(ZeroBuf &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ZeroBuf &operator=(ZeroBuf &&o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ZeroBuf(const ZeroBuf &) = delete;
    ZeroBuf &operator=(const ZeroBuf &) = delete;
    ~ZeroBuf() { std::free(p_); }
    T &operator[](std::size_t i) { return p_[i]; }
    const T &operator[](std::size_t i) const { return p_[i]; }

  private:
    T *p_ = nullptr;
};

// Open-addressing map from 64-bit keys (any integer type of 8 bytes, or a
// key from above) to non-negative int64 values: linear probing, key and
// value side by side in one slot, grown at 2/3 load.  A stored value v is
// kept as v + 1, so an all-zero slot is empty and a fresh table costs
// nothing until written.
class OpenMap {
    struct Slot {
        std::uint64_t key;
        std::int64_t val1;
    };

  public:
    explicit OpenMap(std::size_t expected = 0) {
        reset(pow2_at_least(expected + expected / 2 + 1));
    }

    // The value of `key`, inserting `val` when absent (`inserted` tells).
    std::int64_t get_or_insert(std::uint64_t key, std::int64_t val, bool &inserted) {
        Slot *s = probe(key);
        inserted = s->val1 == 0;
        if (inserted) {
            if (3 * (size_ + 1) > 2 * cap_) {
                grow();
                s = probe(key);
            }
            s->key = key;
            s->val1 = val + 1;
            ++size_;
        }
        return s->val1 - 1;
    }
    // Insert or overwrite.
    void assign(std::uint64_t key, std::int64_t val) {
        bool inserted;
        get_or_insert(key, val, inserted);
        if (!inserted) probe(key)->val1 = val + 1;
    }
    // The value of `key`, or -1.
    std::int64_t find(std::uint64_t key) const {
        return const_cast<OpenMap *>(this)->probe(key)->val1 - 1;
    }
    // Start loading the slot of `key` (for loops that know their next keys).
    void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots_[mix64(key) & mask_]); }
    std::size_t size() const { return size_; }

  private:
    Slot *probe(std::uint64_t key) {
        std::size_t i = mix64(key) & mask_;
        while (true) {
            Slot &s = slots_[i];
            if (s.val1 == 0 || s.key == key) return &s;
            i = (i + 1) & mask_;
        }
    }
    void reset(std::size_t cap) {
        cap_ = cap;
        mask_ = cap - 1;
        slots_ = ZeroBuf<Slot>(cap);
        size_ = 0;
    }
    void grow() {
        ZeroBuf<Slot> old = std::move(slots_);
        const std::size_t old_cap = cap_;
        reset(old_cap * 2);
        for (std::size_t i = 0; i < old_cap; ++i) {
            if (old[i].val1 == 0) continue;
            Slot *s = probe(old[i].key);
            *s = old[i];
            ++size_;
        }
    }
    std::size_t cap_ = 0, mask_ = 0, size_ = 0;
    ZeroBuf<Slot> slots_;
};

}  // namespace tessaryn::hash
