// Python-free pieces of the weighted array encoder: a small hash map from
// 64-bit keys to slots (the per-value cache in front of the label tables),
// and the assembly of indicator matrices from per-column row lists.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessaryn::lumora {

// Open-addressing map from 64-bit keys to int32 values (linear probing,
// grown at half load).  Keys are opaque bit patterns.
class KeySlotMap {
  public:
    KeySlotMap() { reset(16); }

    // Pointer to the value of `key`, or nullptr.
    const std::int32_t *find(std::uint64_t key) const {
        std::size_t i = mix(key) & mask_;
        while (used_[i]) {
            if (keys_[i] == key) return &vals_[i];
            i = (i + 1) & mask_;
        }
        return nullptr;
    }

    // Insert (or overwrite) `key`.
    void insert(std::uint64_t key, std::int32_t value) {
        if (2 * (size_ + 1) > keys_.size()) grow();
        place(key, value);
    }

    // The value of `key`; when absent, make() gives it and it is kept.
    template <typename Make>
    std::int32_t get_or_make(std::uint64_t key, Make &&make) {
        if (const std::int32_t *s = find(key)) return *s;
        const std::int32_t v = make();
        insert(key, v);
        return v;
    }

    std::size_t size() const { return size_; }

  private:
    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    }
    void reset(std::size_t cap) {
        keys_.assign(cap, 0);
        vals_.assign(cap, 0);
        used_.assign(cap, 0);
        mask_ = cap - 1;
        size_ = 0;
    }
    void place(std::uint64_t key, std::int32_t value) {
        std::size_t i = mix(key) & mask_;
        while (used_[i]) {
            if (keys_[i] == key) {
                vals_[i] = value;
                return;
            }
            i = (i + 1) & mask_;
        }
        used_[i] = 1;
        keys_[i] = key;
        vals_[i] = value;
        ++size_;
    }
    void grow() {
        std::vector<std::uint64_t> k = std::move(keys_);
        std::vector<std::int32_t> v = std::move(vals_);
        std::vector<std::uint8_t> u = std::move(used_);
        reset(k.size() * 2);
        for (std::size_t i = 0; i < k.size(); ++i)
            if (u[i]) place(k[i], v[i]);
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> vals_;
    std::vector<std::uint8_t> used_;
    std::size_t mask_ = 0, size_ = 0;
};

// The cache key of a finite double: its bit pattern, with -0.0 folded onto
// 0.0 (the two compare equal).
inline std::uint64_t float_key(double d) {
    if (d == 0.0) d = 0.0;
    std::uint64_t k;
    std::memcpy(&k, &d, sizeof k);
    return k;
}

// Indicator columns of one input column, as row lists: the columns (within
// the block) of row r are idx[row_ptr[r] .. row_ptr[r+1]), sorted, distinct.
struct Block {
    std::vector<std::int64_t> row_ptr{0};
    std::vector<std::int32_t> idx;
    std::int64_t offset = 0;  // first output column of the block
    std::int64_t width = 0;

    // Close the current row: sort and drop repeats of its entries.
    void end_row() {
        auto first = idx.begin() + row_ptr.back();
        std::sort(first, idx.end());
        idx.erase(std::unique(first, idx.end()), idx.end());
        row_ptr.push_back(static_cast<std::int64_t>(idx.size()));
    }
};

// Total number of stored ones over all blocks.
inline std::int64_t total_nnz(const std::vector<Block> &blocks) {
    std::int64_t nnz = 0;
    for (const auto &b : blocks) nnz += static_cast<std::int64_t>(b.idx.size());
    return nnz;
}

// Write the blocks into a zeroed row-major n x ncols matrix.
template <typename T>
void fill_dense(const std::vector<Block> &blocks, std::int64_t n, std::int64_t ncols, T *out) {
    for (const auto &b : blocks)
        for (std::int64_t r = 0; r < n; ++r) {
            T *row = out + r * ncols + b.offset;
            for (std::int64_t p = b.row_ptr[r]; p < b.row_ptr[r + 1]; ++p) row[b.idx[p]] = T(1);
        }
}

// CSR structure of the blocks joined side by side; indptr has n + 1 entries,
// indices total_nnz(blocks).  Columns come out sorted within every row.
template <typename I>
void fill_csr(const std::vector<Block> &blocks, std::int64_t n, I *indptr, I *indices) {
    std::int64_t pos = 0;
    indptr[0] = 0;
    for (std::int64_t r = 0; r < n; ++r) {
        for (const auto &b : blocks)
            for (std::int64_t p = b.row_ptr[r]; p < b.row_ptr[r + 1]; ++p)
                indices[pos++] = static_cast<I>(b.offset + b.idx[p]);
        indptr[r + 1] = static_cast<I>(pos);
    }
}

}  // namespace tessaryn::lumora
