// Distinct-value counting over one column of a 2-D array, for categorical
// detection and the one-hot / target-encoding split.  Python-free: callers
// hand in raw pointers with byte strides (any memory layout).
//
// Values are compared as pandas' unique compares them: every NaN is one
// value, -0.0 equals 0.0, and integers compare by value.
#pragma once

#include "tessaryn/hash.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace tessaryn::fennic {

// Key of a floating value: its bits with -0.0 folded onto 0.0 and one
// pattern for every NaN.
inline std::uint64_t float_key(double v) {
    if (v != v) return 0x7ff8000000000000ULL;
    return hash::bits_key(v);
}

template <typename T> inline std::uint64_t value_key(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::is_floating_point_v<T>) {
        return float_key(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

// Counts per distinct key, in order of first appearance.
class KeyCounts {
  public:
    explicit KeyCounts(std::size_t expected) : map_(expected) {}
    // One more occurrence of `key`; true when it is new.
    bool add(std::uint64_t key) {
        bool inserted;
        const std::int64_t slot = map_.get_or_insert(key, std::int64_t(counts_.size()), inserted);
        if (inserted)
            counts_.push_back(1);
        else
            ++counts_[std::size_t(slot)];
        return inserted;
    }
    std::size_t size() const { return counts_.size(); }
    std::vector<std::int64_t> &counts() { return counts_; }

  private:
    hash::OpenMap map_;
    std::vector<std::int64_t> counts_;
};

// Expected table size for n cells when at most `cap` distinct values matter.
inline std::size_t table_hint(std::size_t n, std::size_t cap) {
    return std::min<std::size_t>(std::min(n, cap), 4096);
}

// Number of distinct values among the n cells at base, base + stride, ...;
// counting stops once `cap` distinct values were seen (the result is then cap).
template <typename T>
std::size_t count_distinct(const char *base, std::ptrdiff_t stride, std::size_t n, std::size_t cap) {
    if (n == 0 || cap == 0) return 0;
    if constexpr (sizeof(T) == 1) {
        bool seen[256] = {};
        std::size_t count = 0;
        for (std::size_t r = 0; r < n; ++r) {
            const auto b = static_cast<unsigned char>(value_key<T>(base + std::ptrdiff_t(r) * stride));
            if (!seen[b]) {
                seen[b] = true;
                if (++count >= cap) return cap;
            }
        }
        return count;
    } else {
        hash::OpenMap seen(table_hint(n, cap));
        std::size_t count = 0;
        for (std::size_t r = 0; r < n; ++r) {
            bool inserted;
            seen.get_or_insert(value_key<T>(base + std::ptrdiff_t(r) * stride), 0, inserted);
            if (inserted && ++count >= cap) return cap;
        }
        return count;
    }
}

// Occurrences of every distinct value of the column, in order of first appearance.
template <typename T>
std::vector<std::int64_t> value_counts(const char *base, std::ptrdiff_t stride, std::size_t n) {
    KeyCounts table(table_hint(n, n));
    for (std::size_t r = 0; r < n; ++r) table.add(value_key<T>(base + std::ptrdiff_t(r) * stride));
    return std::move(table.counts());
}

// Cells known by a 64-bit hash and an equality test between two row numbers
// (cells of generic objects): counts per distinct value, keeping the row of
// each value's first occurrence.  `eq` is asked only for rows of equal hash.
template <typename Eq> class RowCounts {
  public:
    RowCounts(const std::uint64_t *hashes, Eq eq, std::size_t expected) : hashes_(hashes), eq_(eq) {
        reset(hash::pow2_at_least(2 * expected + 1));
    }

    bool add(std::size_t row) {
        const std::uint64_t h = hashes_[row];
        std::size_t i = hash::mix64(h) & mask_;
        for (;;) {
            const std::int64_t slot = slots_[i] - 1;
            if (slot < 0) break;
            const std::size_t other = first_[std::size_t(slot)];
            if (hashes_[other] == h && eq_(other, row)) {
                ++counts_[std::size_t(slot)];
                return false;
            }
            i = (i + 1) & mask_;
        }
        slots_[i] = std::int64_t(counts_.size()) + 1;
        first_.push_back(row);
        counts_.push_back(1);
        if (2 * counts_.size() > cap_) grow();
        return true;
    }

    std::size_t size() const { return counts_.size(); }
    std::vector<std::int64_t> &counts() { return counts_; }

  private:
    void reset(std::size_t cap) {
        cap_ = cap;
        mask_ = cap - 1;
        slots_ = hash::ZeroBuf<std::int64_t>(cap);
    }
    void grow() {
        reset(cap_ * 2);
        for (std::size_t s = 0; s < first_.size(); ++s) {
            std::size_t i = hash::mix64(hashes_[first_[s]]) & mask_;
            while (slots_[i] != 0) i = (i + 1) & mask_;
            slots_[i] = std::int64_t(s) + 1;
        }
    }

    const std::uint64_t *hashes_;
    Eq eq_;
    hash::ZeroBuf<std::int64_t> slots_;  // value index + 1, 0 when free
    std::vector<std::size_t> first_;
    std::vector<std::int64_t> counts_;
    std::size_t cap_ = 0, mask_ = 0;
};

// The decision of the mixed split from a feature's occurrence counts: one-hot
// when its `num_thresh` most frequent values (or all, if fewer) cover at least
// `volume` rows.  The walk stops with target encoding as soon as one more
// value would exceed `num_thresh`.  Reorders `counts`: the ones the walk can
// reach come first, from largest to smallest.
inline bool favours_one_hot(std::vector<std::int64_t> &counts, long long num_thresh, long long volume) {
    const std::size_t reach =
        num_thresh < 0 ? std::min<std::size_t>(1, counts.size())
                       : std::size_t(std::min<unsigned long long>(counts.size(), (unsigned long long)num_thresh + 1));
    std::partial_sort(counts.begin(), counts.begin() + std::ptrdiff_t(reach), counts.end(),
                      [](std::int64_t a, std::int64_t b) { return a > b; });
    long long running = 0;
    for (std::size_t i = 0; i < reach; ++i) {
        running += counts[i];
        if (static_cast<long long>(i) + 1 > num_thresh) return false;
        if (running >= volume) return true;
    }
    return false;
}

}  // namespace tessaryn::fennic
