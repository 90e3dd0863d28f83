// Python-free pieces of the weighted array encoder: the per-value cache in
// front of the label tables, and the assembly of indicator matrices from
// per-column row lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tessaryn/hash.hpp"

namespace tessaryn::lumora {

// Cache from 64-bit keys (integer values, float bit patterns) to int32
// slots, -1 ("no slot") included, over the shared open-addressing map.
class SlotCache {
  public:
    // The slot of `key`; when absent, make() gives it and it is kept.
    template <typename Make>
    std::int32_t get_or_make(std::uint64_t key, Make &&make) {
        const std::int64_t v = map_.find(key);  // slot + 1, or -1
        if (v >= 0) return static_cast<std::int32_t>(v - 1);
        const std::int32_t slot = make();
        map_.assign(key, static_cast<std::int64_t>(slot) + 1);
        return slot;
    }

  private:
    hash::OpenMap map_;
};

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
