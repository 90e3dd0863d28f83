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
#include <memory>
#include <type_traits>
#include <vector>

namespace tessaryn::fennic {

// Key of a floating value: its bits with -0.0 folded onto 0.0 and one
// pattern for every NaN.
inline std::uint64_t float_key(double v) {
    if (v != v) return 0x7ff8000000000000ULL;
    return hash::bits_key(v);
}

template <typename T>
inline std::uint64_t value_key(const char *p) {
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

// Above this many distinct values a column is counted in parts: one hash
// table for the whole column would no longer fit the caches, and every probe
// would miss.
constexpr std::size_t kPartitionAbove = std::size_t(1) << 14;

// Appends to `counts` the occurrences of every distinct value among n cells
// whose hashes hash_at(0 .. n-1) gives (for numbers, the key itself): the
// cells are split into parts by the top bits of mix64(hash), so that equal
// values share a part and each part fits one cached table, reused from part
// to part.  With `WithRows`, `eq(first_row, row)` tells apart values of equal
// hash; without, equal hashes are equal values.  Stops after the part in
// which `counts` reaches `cap` entries.
template <bool WithRows, typename HashAt, typename Eq>
void counts_by_parts(HashAt hash_at, std::size_t n, Eq eq, std::vector<std::int64_t> &counts,
                     std::size_t cap) {
    int bits = 1;
    while (bits < 14 && (n >> bits) > 1024) ++bits;
    const int shift = 64 - bits;
    const std::size_t nparts = std::size_t(1) << bits;
    std::vector<std::size_t> start(nparts + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++start[(hash::mix64(hash_at(i)) >> shift) + 1];
    std::size_t largest = 0;
    for (std::size_t p = 1; p <= nparts; ++p) {
        largest = std::max(largest, start[p]);
        start[p] += start[p - 1];
    }
    // the hashes grouped by part (and their rows), left uninitialised until written
    std::unique_ptr<std::uint64_t[]> grouped(new std::uint64_t[n]);
    std::unique_ptr<std::uint32_t[]> grouped_row(WithRows ? new std::uint32_t[n] : nullptr);
    {
        std::vector<std::size_t> at(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t h = hash_at(i);
            const std::size_t to = at[hash::mix64(h) >> shift]++;
            grouped[to] = h;
            if constexpr (WithRows) grouped_row[to] = std::uint32_t(i);
        }
    }
    struct Slot {
        std::uint64_t hash;
        std::uint32_t part;  // the part that wrote it, + 1; older parts' slots count as free
        std::uint32_t row;
        std::int64_t count;
    };
    const std::size_t size = hash::pow2_at_least(2 * largest + 1), mask = size - 1;
    std::vector<Slot> slots(size, Slot{0, 0, 0, 0});
    std::vector<std::uint32_t> used;
    for (std::size_t p = 0; p < nparts; ++p) {
        const auto mark = std::uint32_t(p + 1);
        used.clear();
        for (std::size_t t = start[p]; t < start[p + 1]; ++t) {
            const std::uint64_t h = grouped[t];
            std::size_t i = hash::mix64(h) & mask;
            for (;;) {
                Slot &s = slots[i];
                if (s.part != mark) {
                    s.hash = h;
                    s.part = mark;
                    if constexpr (WithRows) s.row = grouped_row[t];
                    s.count = 1;
                    used.push_back(std::uint32_t(i));
                    break;
                }
                if (s.hash == h) {
                    if constexpr (WithRows) {
                        if (eq(s.row, grouped_row[t])) {
                            ++s.count;
                            break;
                        }
                    } else {
                        ++s.count;
                        break;
                    }
                }
                i = (i + 1) & mask;
            }
        }
        for (std::uint32_t i : used) counts.push_back(slots[i].count);
        if (counts.size() >= cap) return;
    }
}

// Occurrences of every distinct key among key_at(0 .. n-1), in no particular
// order; with `cap`, only the number of distinct keys matters and counting
// may stop once it reaches cap (the result then has cap entries or more).
// `gather`: read the keys once into a buffer before counting in parts (for
// cells far apart in memory, read once instead of twice).
template <typename KeyAt>
std::vector<std::int64_t> key_counts(KeyAt key_at, std::size_t n, std::size_t cap = SIZE_MAX,
                                     bool gather = false) {
    KeyCounts table(table_hint(n, cap));
    std::size_t r = 0;
    for (; r < n; ++r) {
        table.add(key_at(r));
        if (table.size() >= cap) return std::move(table.counts());
        if (table.size() > kPartitionAbove) break;
    }
    if (r == n || n > std::size_t(UINT32_MAX)) {
        for (; r < n; ++r) table.add(key_at(r));
        return std::move(table.counts());
    }
    std::vector<std::int64_t> counts;
    counts.reserve(table.size() * 2);
    // equal keys are equal values
    const auto same = [](std::uint32_t, std::uint32_t) { return true; };
    if (gather) {
        std::unique_ptr<std::uint64_t[]> keys(new std::uint64_t[n]);
        for (std::size_t i = 0; i < n; ++i) keys[i] = key_at(i);
        counts_by_parts<false>([&](std::size_t i) { return keys[i]; }, n, same, counts, cap);
    } else {
        counts_by_parts<false>(key_at, n, same, counts, cap);
    }
    return counts;
}

// Number of distinct values among the n cells at base, base + stride, ...;
// counting stops once `cap` distinct values were seen (the result is then cap).
template <typename T>
std::size_t count_distinct(const char *base, std::ptrdiff_t stride, std::size_t n,
                           std::size_t cap) {
    if (n == 0 || cap == 0) return 0;
    if constexpr (sizeof(T) == 1) {
        bool seen[256] = {};
        std::size_t count = 0;
        for (std::size_t r = 0; r < n; ++r) {
            const auto b =
                static_cast<unsigned char>(value_key<T>(base + std::ptrdiff_t(r) * stride));
            if (!seen[b]) {
                seen[b] = true;
                if (++count >= cap) return cap;
            }
        }
        return count;
    } else {
        const auto k = [&](std::size_t r) {
            return value_key<T>(base + std::ptrdiff_t(r) * stride);
        };
        return std::min(key_counts(k, n, cap, stride != std::ptrdiff_t(sizeof(T))).size(), cap);
    }
}

// Occurrences of every distinct value of the column, in no particular order
// (`cap` as in key_counts).
template <typename T>
std::vector<std::int64_t> value_counts(const char *base, std::ptrdiff_t stride, std::size_t n,
                                       std::size_t cap = SIZE_MAX) {
    return key_counts(
        [&](std::size_t r) { return value_key<T>(base + std::ptrdiff_t(r) * stride); }, n, cap,
        stride != std::ptrdiff_t(sizeof(T)));
}

// Cells known by a 64-bit hash and an equality test between two row numbers
// (cells of generic objects): counts per distinct value.  `eq` is asked only
// for rows of equal hash.  The table keeps each value's first row and hash
// side by side, so a probe reads one slot.
template <typename Eq>
class RowCounts {
    struct Slot {
        std::uint64_t hash;
        std::int64_t index1;  // value index + 1; 0 when free
    };

  public:
    RowCounts(Eq eq, std::size_t expected) : eq_(eq) {
        reset(hash::pow2_at_least(2 * expected + 1));
    }

    // One more cell: row `row` with hash `h`; true when its value is new.
    bool add(std::size_t row, std::uint64_t h) {
        std::size_t i = hash::mix64(h) & mask_;
        for (;;) {
            Slot &s = slots_[i];
            if (s.index1 == 0) break;
            if (s.hash == h) {
                const std::size_t v = std::size_t(s.index1 - 1);
                if (eq_(first_[v], row)) {
                    ++counts_[v];
                    return false;
                }
            }
            i = (i + 1) & mask_;
        }
        slots_[i] = Slot{h, std::int64_t(counts_.size()) + 1};
        first_.push_back(row);
        first_hash_.push_back(h);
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
        slots_ = hash::ZeroBuf<Slot>(cap);
    }
    void grow() {
        reset(cap_ * 2);
        for (std::size_t v = 0; v < first_.size(); ++v) {
            const std::uint64_t h = first_hash_[v];
            std::size_t i = hash::mix64(h) & mask_;
            while (slots_[i].index1 != 0) i = (i + 1) & mask_;
            slots_[i] = Slot{h, std::int64_t(v) + 1};
        }
    }

    Eq eq_;
    hash::ZeroBuf<Slot> slots_;
    std::vector<std::size_t> first_;
    std::vector<std::uint64_t> first_hash_;
    std::vector<std::int64_t> counts_;
    std::size_t cap_ = 0, mask_ = 0;
};

// Occurrences of every distinct value among n cells known by their hashes and
// `eq` (see RowCounts), in no particular order; with `cap` as in key_counts.
template <typename Eq>
std::vector<std::int64_t> row_counts(const std::uint64_t *hashes, Eq eq, std::size_t n,
                                     std::size_t cap = SIZE_MAX) {
    RowCounts<Eq> table(eq, table_hint(n, cap));
    std::size_t r = 0;
    for (; r < n; ++r) {
        table.add(r, hashes[r]);
        if (table.size() >= cap) return std::move(table.counts());
        if (table.size() > kPartitionAbove) break;
    }
    if (r == n || n > std::size_t(UINT32_MAX)) {
        for (; r < n; ++r) table.add(r, hashes[r]);
        return std::move(table.counts());
    }
    std::vector<std::int64_t> counts;
    counts.reserve(table.size() * 2);
    counts_by_parts<true>([&](std::size_t i) { return hashes[i]; }, n, eq, counts, cap);
    return counts;
}

// The decision of the mixed split from a feature's occurrence counts: one-hot
// when its `num_thresh` most frequent values (or all, if fewer) cover at least
// `volume` rows.  The walk stops with target encoding as soon as one more
// value would exceed `num_thresh`.  Reorders `counts`: the ones the walk can
// reach come first, from largest to smallest.
inline bool favours_one_hot(std::vector<std::int64_t> &counts, long long num_thresh,
                            long long volume) {
    const std::size_t reach = num_thresh < 0
                                  ? std::min<std::size_t>(1, counts.size())
                                  : std::size_t(std::min<unsigned long long>(
                                        counts.size(), (unsigned long long)num_thresh + 1));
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
