// Sets of integer index values that grow as rows are stored: runs of
// consecutive integers (the row numbers 0, 1, 2 ... most sources give cost
// two words a run, whatever their count) and an open-addressing table of
// blocks of 64 values for the rest.  Python-free; the storage (a flat array
// of runs, an array of block slots) belongs to the caller, who grows it.
//
// Runs: a flat array lo0, hi0, lo1, hi1, ... of inclusive bounds, sorted by
// lo, disjoint and never touching (hi + 1 < next lo).
// Blocks: `cap` slots of two words (cap a power of two, at most 2/3 used):
// the block v >> 6 of a value v (never kEmpty, which marks a free slot) and
// a word whose bit v & 63 says that v is held.  The sampled rows of a chunk
// are a few in each 64 consecutive values: a block holds them in 16 bytes
// where a slot per value took 8 each, at a third of the table free.
#pragma once

#include "tessaryn/hash.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessaryn::heldset {

constexpr std::uint64_t kEmpty = std::uint64_t(1) << 63;  // INT64_MIN as a key

// Consecutive values in a row of at least this many go to the runs.
constexpr std::size_t kMinRun = 32;

inline bool in_runs(const std::int64_t *runs, std::size_t nruns, std::int64_t v) {
    std::size_t lo = 0, hi = nruns;  // first run whose lo is above v
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (runs[2 * mid] <= v)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo > 0 && v <= runs[2 * (lo - 1) + 1];
}

inline bool in_slots(const std::uint64_t *s, std::size_t mask, std::uint64_t k) {
    if (k == kEmpty || !s) return false;
    std::size_t i = hash::mix64(k) & mask;
    for (std::size_t step = 0; step <= mask; ++step) {
        const std::uint64_t v = s[i];
        if (v == kEmpty) return false;
        if (v == k) return true;
        i = (i + 1) & mask;
    }
    return false;
}

// Insert `k` (not kEmpty) unless present; true when it was added.  A full
// table (never one kept at most 2/3 full) takes nothing.
inline bool insert_slot(std::uint64_t *s, std::size_t mask, std::uint64_t k) {
    std::size_t i = hash::mix64(k) & mask;
    for (std::size_t step = 0; step <= mask; ++step) {
        const std::uint64_t v = s[i];
        if (v == kEmpty) {
            s[i] = k;
            return true;
        }
        if (v == k) return false;
        i = (i + 1) & mask;
    }
    return false;
}

// Capacity of a slot table for `count` keys, at most 2/3 full.
inline std::size_t slot_capacity(std::size_t count) {
    return hash::pow2_at_least(std::max<std::size_t>(16, count + count / 2 + 1));
}

// The block of a value and its bit in the block's word (an arithmetic
// shift: negative values fall in the blocks below zero).
inline std::uint64_t block_of(std::int64_t v) { return static_cast<std::uint64_t>(v >> 6); }
inline std::uint64_t bit_of(std::int64_t v) {
    return std::uint64_t(1) << (static_cast<std::uint64_t>(v) & 63);
}

inline bool in_blocks(const std::uint64_t *s, std::size_t mask, std::int64_t v) {
    if (!s) return false;
    const std::uint64_t k = block_of(v);
    std::size_t i = hash::mix64(k) & mask;
    for (std::size_t step = 0; step <= mask; ++step) {
        const std::uint64_t key = s[2 * i];
        if (key == kEmpty) return false;
        if (key == k) return (s[2 * i + 1] & bit_of(v)) != 0;
        i = (i + 1) & mask;
    }
    return false;
}

// Or `bits` into block `k`'s word, taking a free slot for a new block; true
// when the block was new.  A full table (never one kept at most 2/3 full)
// takes nothing.
inline bool put_block(std::uint64_t *s, std::size_t mask, std::uint64_t k, std::uint64_t bits) {
    std::size_t i = hash::mix64(k) & mask;
    for (std::size_t step = 0; step <= mask; ++step) {
        const std::uint64_t key = s[2 * i];
        if (key == kEmpty) {
            s[2 * i] = k;
            s[2 * i + 1] = bits;
            return true;
        }
        if (key == k) {
            s[2 * i + 1] |= bits;
            return false;
        }
        i = (i + 1) & mask;
    }
    return false;
}

inline bool insert_value(std::uint64_t *s, std::size_t mask, std::int64_t v) {
    return put_block(s, mask, block_of(v), bit_of(v));
}

// A read-only view of a set.
struct View {
    const std::int64_t *runs = nullptr;
    std::size_t nruns = 0;
    const std::uint64_t *slots = nullptr;  // block slots, two words each
    std::size_t mask = 0;
    std::size_t used = 0;  // blocks in the slots

    bool has(std::int64_t v) const {
        if (nruns && in_runs(runs, nruns, v)) return true;
        return used && in_blocks(slots, mask, v);
    }
};

// held[i] = 1 for the values of `v` in the set.
inline void mark_held(const View &set, const std::int64_t *v, std::size_t n, char *held) {
    for (std::size_t i = 0; i < n; ++i) held[i] = set.has(v[i]) ? 1 : 0;
}

// Runs of at least kMinRun consecutive values (each one more than the one
// before) in the order given, as (first position, length); the values
// outside them are left to the slots.
inline std::vector<std::pair<std::size_t, std::size_t>> runs_in(const std::int64_t *v,
                                                                std::size_t n) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        if (i < n && v[i - 1] != INT64_MAX && v[i] == v[i - 1] + 1) continue;
        if (i - start >= kMinRun) out.emplace_back(start, i - start);
        start = i;
    }
    return out;
}

// The runs of `runs` (nruns of them) with the runs `add` (lo, hi) joined in.
inline std::vector<std::int64_t> merged_runs(
    const std::int64_t *runs, std::size_t nruns,
    std::vector<std::pair<std::int64_t, std::int64_t>> add) {
    for (std::size_t r = 0; r < nruns; ++r) add.emplace_back(runs[2 * r], runs[2 * r + 1]);
    std::sort(add.begin(), add.end());
    std::vector<std::int64_t> out;
    out.reserve(2 * add.size());
    for (const auto &[lo, hi] : add) {
        if (!out.empty()) {
            std::int64_t &last = out.back();
            if (last == INT64_MAX || lo <= last + 1) {
                last = std::max(last, hi);
                continue;
            }
        }
        out.push_back(lo);
        out.push_back(hi);
    }
    return out;
}

// repeat[i] = 1 where v[i] is in the set or equals an earlier v[j]; the
// count of such values.
inline std::size_t mark_repeats(const View &set, const std::int64_t *v, std::size_t n,
                                char *repeat) {
    std::size_t found = 0;
    bool increasing = true;
    for (std::size_t i = 1; i < n && increasing; ++i) increasing = v[i] > v[i - 1];
    std::vector<std::uint64_t> seen;
    std::size_t mask = 0;
    if (!increasing) {
        const std::size_t cap = slot_capacity(n);
        seen.assign(cap, kEmpty);
        mask = cap - 1;
    }
    bool seen_empty_key = false;
    for (std::size_t i = 0; i < n; ++i) {
        bool r = set.has(v[i]);
        if (!increasing) {
            const std::uint64_t k = static_cast<std::uint64_t>(v[i]);
            if (k == kEmpty) {
                r = r || seen_empty_key;
                seen_empty_key = true;
            } else if (!insert_slot(seen.data(), mask, k)) {
                r = true;
            }
        }
        repeat[i] = r ? 1 : 0;
        found += r;
    }
    return found;
}

}  // namespace tessaryn::heldset
