// Passes over a chunk's feature matrix for missing values and infinities:
// masks of infinite and NaN cells, per-column counts of a mask, the rows
// holding a marked cell, weighted sums and weighted modes of the present
// cells of a column, and filling marked cells.  Python-free: callers hand in
// raw pointers with byte strides (any memory layout) and release the GIL.
//
// Masks are bytes (NumPy bool), 0 or 1.  Passes over all rows run in row
// blocks on several threads; results per block are combined in block order,
// so they do not depend on the number of threads.
#pragma once

#include "tessaryn/hash.hpp"
#include "tessaryn/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace tessaryn::fennic {

// A matrix of T read through byte strides.
template <typename T>
struct Strided {
    char *base;
    std::ptrdiff_t rs, cs;
    std::size_t n, d;
    T at(std::size_t r, std::size_t c) const {
        T v;
        std::memcpy(&v, base + std::ptrdiff_t(r) * rs + std::ptrdiff_t(c) * cs, sizeof v);
        return v;
    }
    void set(std::size_t r, std::size_t c, T v) const {
        std::memcpy(base + std::ptrdiff_t(r) * rs + std::ptrdiff_t(c) * cs, &v, sizeof v);
    }
};

// A byte mask read (or written) through byte strides.
struct MaskView {
    std::uint8_t *base;
    std::ptrdiff_t rs, cs;
    std::size_t n, d;
    bool at(std::size_t r, std::size_t c) const {
        return base[std::ptrdiff_t(r) * rs + std::ptrdiff_t(c) * cs] != 0;
    }
};

constexpr std::size_t kRowBlock = std::size_t(1) << 13;

inline std::size_t row_blocks(std::size_t n) { return (n + kRowBlock - 1) / kRowBlock; }

// f(first_row, end_row, block) for every row block, on as many threads as
// `row_cells` cells a row make worth it.
template <typename F>
void for_row_blocks(std::size_t n, std::size_t row_cells, F &&f) {
    parallel_blocks(row_blocks(n), n * std::max<std::size_t>(row_cells, 1), [&](std::size_t b) {
        const std::size_t r0 = b * kRowBlock;
        f(r0, std::min(n, r0 + kRowBlock), b);
    });
}

// out[r * d + c] = 1 where the cell passes `test`, else 0.
template <typename T, typename Test>
void mark_cells(const Strided<T> &x, std::uint8_t *out, Test test) {
    // a row-major, aligned matrix is one run of cells (the loop vectorises)
    const bool flat = x.cs == std::ptrdiff_t(sizeof(T)) &&
                      x.rs == std::ptrdiff_t(x.d * sizeof(T)) &&
                      reinterpret_cast<std::uintptr_t>(x.base) % alignof(T) == 0;
    for_row_blocks(x.n, x.d, [&](std::size_t r0, std::size_t r1, std::size_t) {
        if (flat) {
            const T *p = reinterpret_cast<const T *>(x.base) + r0 * x.d;
            std::uint8_t *o = out + r0 * x.d;
            const std::size_t len = (r1 - r0) * x.d;
            for (std::size_t i = 0; i < len; ++i) o[i] = test(p[i]);
            return;
        }
        for (std::size_t r = r0; r < r1; ++r) {
            std::uint8_t *o = out + r * x.d;
            for (std::size_t c = 0; c < x.d; ++c) o[c] = test(x.at(r, c));
        }
    });
}

template <typename T>
void mark_infinite(const Strided<T> &x, std::uint8_t *out) {
    mark_cells(x, out, [](T v) -> std::uint8_t {
        return std::fabs(v) == std::numeric_limits<T>::infinity();
    });
}

template <typename T>
void mark_nan(const Strided<T> &x, std::uint8_t *out) {
    mark_cells(x, out, [](T v) -> std::uint8_t { return v != v; });
}

// True when no cell of x is NaN or infinite: one read of every cell, its
// exponent bits tested (all ones for NaN and infinities), which vectorises.
template <typename T>
bool all_finite(const Strided<T> &x) {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    constexpr Bits exponent = sizeof(T) == 8 ? Bits(0x7ff0000000000000ULL) : Bits(0x7f800000U);
    const bool flat = x.cs == std::ptrdiff_t(sizeof(T)) &&
                      x.rs == std::ptrdiff_t(x.d * sizeof(T)) &&
                      reinterpret_cast<std::uintptr_t>(x.base) % alignof(T) == 0;
    std::atomic<bool> bad{false};
    for_row_blocks(x.n, x.d, [&](std::size_t r0, std::size_t r1, std::size_t) {
        if (bad.load(std::memory_order_relaxed)) return;
        Bits found = 0;
        auto scan = [&](const char *p, std::size_t len) {
            for (std::size_t i = 0; i < len; ++i) {
                Bits v;
                std::memcpy(&v, p + i * sizeof(T), sizeof(T));
                found |= Bits((v & exponent) == exponent);
            }
        };
        if (flat) {
            scan(x.base + std::ptrdiff_t(r0) * x.rs, (r1 - r0) * x.d);
        } else if (x.cs == std::ptrdiff_t(sizeof(T))) {
            for (std::size_t r = r0; r < r1; ++r) scan(x.base + std::ptrdiff_t(r) * x.rs, x.d);
        } else {
            for (std::size_t r = r0; r < r1; ++r)
                for (std::size_t c = 0; c < x.d; ++c) {
                    const T v = x.at(r, c);
                    found |= Bits(!std::isfinite(v));
                }
        }
        if (found) bad.store(true, std::memory_order_relaxed);
    });
    return !bad.load();
}

// A row-major copy of x into `out` (n x d values), on several threads, so
// that the pages of a fresh buffer are first touched in parallel too.
template <typename T>
void copy_rows(const Strided<T> &x, T *out) {
    const bool contiguous_rows = x.cs == std::ptrdiff_t(sizeof(T));
    for_row_blocks(x.n, x.d, [&](std::size_t r0, std::size_t r1, std::size_t) {
        for (std::size_t r = r0; r < r1; ++r) {
            T *o = out + r * x.d;
            if (contiguous_rows)
                std::memcpy(o, x.base + std::ptrdiff_t(r) * x.rs, x.d * sizeof(T));
            else
                for (std::size_t c = 0; c < x.d; ++c) o[c] = x.at(r, c);
        }
    });
}

// x[r, c] = NaN wherever the mask is set.
template <typename T>
void write_nan_where(const Strided<T> &x, const MaskView &m) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    for_row_blocks(x.n, x.d, [&](std::size_t r0, std::size_t r1, std::size_t) {
        for (std::size_t r = r0; r < r1; ++r)
            for (std::size_t c = 0; c < x.d; ++c)
                if (m.at(r, c)) x.set(r, c, nan);
    });
}

// counts[c] = the number of set cells of mask column c.
inline void mask_column_counts(const MaskView &m, std::int64_t *counts) {
    const std::size_t nb = row_blocks(m.n);
    std::vector<std::int64_t> part(nb * m.d, 0);
    for_row_blocks(m.n, m.d, [&](std::size_t r0, std::size_t r1, std::size_t b) {
        std::int64_t *p = part.data() + b * m.d;
        if (m.cs == 1) {
            // byte counters summed into p every 255 rows, so they never wrap
            std::vector<std::uint8_t> small(m.d, 0);
            std::size_t pending = 0;
            for (std::size_t r = r0; r < r1; ++r) {
                const std::uint8_t *row = m.base + std::ptrdiff_t(r) * m.rs;
                for (std::size_t c = 0; c < m.d; ++c) small[c] += row[c] != 0;
                if (++pending == 255) {
                    for (std::size_t c = 0; c < m.d; ++c) p[c] += small[c], small[c] = 0;
                    pending = 0;
                }
            }
            for (std::size_t c = 0; c < m.d; ++c) p[c] += small[c];
            return;
        }
        for (std::size_t r = r0; r < r1; ++r)
            for (std::size_t c = 0; c < m.d; ++c) p[c] += m.at(r, c);
    });
    std::fill(counts, counts + m.d, 0);
    for (std::size_t b = 0; b < nb; ++b)
        for (std::size_t c = 0; c < m.d; ++c) counts[c] += part[b * m.d + c];
}

// The rows with at least one set cell, ascending.
inline std::vector<std::int64_t> mask_rows_any(const MaskView &m) {
    const std::size_t nb = row_blocks(m.n);
    std::vector<std::vector<std::int64_t>> part(nb);
    for_row_blocks(m.n, m.d, [&](std::size_t r0, std::size_t r1, std::size_t b) {
        for (std::size_t r = r0; r < r1; ++r)
            for (std::size_t c = 0; c < m.d; ++c)
                if (m.at(r, c)) {
                    part[b].push_back(std::int64_t(r));
                    break;
                }
    });
    std::vector<std::int64_t> rows;
    for (auto &p : part) rows.insert(rows.end(), p.begin(), p.end());
    return rows;
}

// Over the cells of the chosen columns that are not NaN: the sum of the row
// weights and the sum of weight times value, in double.
struct WeightedSums {
    double weight = 0.0;
    double weighted = 0.0;
    std::int64_t present = 0;
};

template <typename T, typename W>
std::vector<WeightedSums> weighted_sums(const Strided<T> &x, const std::vector<std::size_t> &cols,
                                        const W *w) {
    const std::size_t nb = row_blocks(x.n), k = cols.size();
    std::vector<WeightedSums> part(nb * k);
    std::vector<std::ptrdiff_t> offset(k);
    for (std::size_t j = 0; j < k; ++j) offset[j] = std::ptrdiff_t(cols[j]) * x.cs;
    for_row_blocks(x.n, k, [&](std::size_t r0, std::size_t r1, std::size_t b) {
        std::vector<double> sw(k, 0.0), swx(k, 0.0);
        std::vector<std::int64_t> present(k, 0);
        for (std::size_t r = r0; r < r1; ++r) {
            const double wr = double(w[r]);
            const char *row = x.base + std::ptrdiff_t(r) * x.rs;
            for (std::size_t j = 0; j < k; ++j) {
                T t;
                std::memcpy(&t, row + offset[j], sizeof t);
                const double v = double(t);
                const bool ok = v == v;
                sw[j] += ok ? wr : 0.0;
                swx[j] += ok ? wr * v : 0.0;
                present[j] += ok;
            }
        }
        WeightedSums *p = part.data() + b * k;
        for (std::size_t j = 0; j < k; ++j) p[j] = {sw[j], swx[j], present[j]};
    });
    std::vector<WeightedSums> out(k);
    for (std::size_t b = 0; b < nb; ++b)
        for (std::size_t j = 0; j < k; ++j) {
            out[j].weight += part[b * k + j].weight;
            out[j].weighted += part[b * k + j].weighted;
            out[j].present += part[b * k + j].present;
        }
    return out;
}

// The value of column `col` with the greatest summed weight over its cells
// that are not NaN, the smallest such value on a tie; `total` is the weight
// of all those cells.  False when the column has no such cell.
struct WeightedMode {
    double value = 0.0;
    double total = 0.0;
};

template <typename T, typename W>
bool weighted_mode(const Strided<T> &x, std::size_t col, const W *w, WeightedMode &out) {
    hash::OpenMap slots(64);
    std::vector<double> values, sums;
    for (std::size_t r = 0; r < x.n; ++r) {
        const double v = double(x.at(r, col));
        if (std::isnan(v)) continue;
        bool inserted;
        const std::int64_t s =
            slots.get_or_insert(hash::bits_key(v), std::int64_t(values.size()), inserted);
        if (inserted) {
            values.push_back(v == 0.0 ? 0.0 : v);
            sums.push_back(0.0);
        }
        sums[std::size_t(s)] += double(w[r]);
    }
    if (values.empty()) return false;
    std::size_t best = 0;
    double total = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        total += sums[i];
        if (sums[i] > sums[best] || (sums[i] == sums[best] && values[i] < values[best])) best = i;
    }
    out.value = values[best];
    out.total = total;
    return true;
}

// x[r, cols[j]] = values[j] wherever mask[r, mask_cols[j]] is set.
template <typename T>
void fill_masked(const Strided<T> &x, const std::vector<std::size_t> &cols,
                 const std::vector<T> &values, const MaskView &m,
                 const std::vector<std::size_t> &mask_cols) {
    const std::size_t k = cols.size();
    std::vector<std::ptrdiff_t> at_x(k), at_m(k);
    for (std::size_t j = 0; j < k; ++j) {
        at_x[j] = std::ptrdiff_t(cols[j]) * x.cs;
        at_m[j] = std::ptrdiff_t(mask_cols[j]) * m.cs;
    }
    for_row_blocks(x.n, k, [&](std::size_t r0, std::size_t r1, std::size_t) {
        for (std::size_t r = r0; r < r1; ++r) {
            char *row = x.base + std::ptrdiff_t(r) * x.rs;
            const std::uint8_t *mrow = m.base + std::ptrdiff_t(r) * m.rs;
            for (std::size_t j = 0; j < k; ++j)
                if (mrow[at_m[j]]) std::memcpy(row + at_x[j], &values[j], sizeof(T));
        }
    });
}

// out (row-major n x d) = x, with out[r, cols[j]] = values[j] wherever
// mask[r, cols[j]] is set: a copy and its fill in one pass.
template <typename T>
void copy_fill(const Strided<T> &x, T *out, const MaskView &m, const std::vector<std::size_t> &cols,
               const std::vector<T> &values) {
    const std::size_t k = cols.size();
    std::vector<std::ptrdiff_t> at_m(k);
    for (std::size_t j = 0; j < k; ++j) at_m[j] = std::ptrdiff_t(cols[j]) * m.cs;
    const bool contiguous_rows = x.cs == std::ptrdiff_t(sizeof(T));
    for_row_blocks(x.n, x.d, [&](std::size_t r0, std::size_t r1, std::size_t) {
        for (std::size_t r = r0; r < r1; ++r) {
            T *o = out + r * x.d;
            if (contiguous_rows)
                std::memcpy(o, x.base + std::ptrdiff_t(r) * x.rs, x.d * sizeof(T));
            else
                for (std::size_t c = 0; c < x.d; ++c) o[c] = x.at(r, c);
            const std::uint8_t *mrow = m.base + std::ptrdiff_t(r) * m.rs;
            for (std::size_t j = 0; j < k; ++j)
                if (mrow[at_m[j]]) o[cols[j]] = values[j];
        }
    });
}

}  // namespace tessaryn::fennic
