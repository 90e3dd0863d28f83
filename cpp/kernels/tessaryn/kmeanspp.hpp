// Weighted k-means++ seeding kernel: Python-free, templated on the data type,
// distances in double.
//
// Every row keeps its potential p_i = w_i * (squared distance to its closest
// chosen center); before the first center, its weight.  Adding a center is one fused pass over the
// rows on several threads: the distance to the new center, the new potential and the potential's
// total per row block.  The next center is the row at which the running total of the potentials
// first exceeds r (r drawn by the caller in [0, total)), walked block by block and then row by row,
// so the choice depends on the blocks only, never on the number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tessaryn/brandor.hpp"
#include "tessaryn/parallel.hpp"
#include "tessaryn/simd.hpp"

namespace tessaryn::kmeanspp {

template <typename T>
class Seeding {
  public:
    // X: n x d, C-contiguous; w: n non-negative weights.
    Seeding(const T *X, std::size_t n, std::size_t d, const double *w)
        : X_(X),
          n_(n),
          d_(d),
          w_(w),
          B_(brandor::rows_per_block(d)),
          nblocks_((n + B_ - 1) / B_),
          pot_(n),
          block_(nblocks_, 0.0),
          center_(d) {}

    // Before the first center, the potentials are the weights themselves, so
    // that pick() draws the first center by weight.
    void start_from_weights() {
        parallel_blocks(nblocks_, [&](std::size_t b) {
            double t = 0.0;
            for (std::size_t i = b * B_, e = std::min(n_, (b + 1) * B_); i < e; ++i) {
                const double v = w_[i] > 0 ? w_[i] : 0.0;
                pot_[i] = v;
                t += v;
            }
            block_[b] = t;
        });
    }

    // Take row `row` as a center: potentials and block totals updated.
    void add_center(std::size_t row) {
        const T *c = X_ + row * d_;
        for (std::size_t j = 0; j < d_; ++j) center_[j] = double(c[j]);
        const bool first = !started_;
        started_ = true;
        parallel_blocks(nblocks_, [&](std::size_t b) {
            block_[b] = update(b * B_, std::min(n_, (b + 1) * B_), first);
        });
    }

    // Total potential, the blocks' totals added in block order.
    double total() const {
        double t = 0.0;
        for (double b : block_) t += b;
        return t;
    }

    // The row at which the running total of the potentials first exceeds r;
    // when rounding leaves r beyond every block, the last row of positive
    // potential.  Call only while total() > 0.
    std::size_t pick(double r) const {
        for (std::size_t b = 0; b < nblocks_; ++b) {
            if (!(block_[b] > r)) {
                r -= block_[b];
                continue;
            }
            // The same additions in the same order as the block's total: the
            // running sum reaches block_[b] > r within the block.
            double cum = 0.0;
            const std::size_t lo = b * B_, hi = std::min(n_, (b + 1) * B_);
            for (std::size_t i = lo; i < hi; ++i) {
                cum += pot_[i];
                if (cum > r) return i;
            }
            return last_positive(lo, hi);
        }
        return last_positive(0, n_);
    }

  private:
    TESSARYN_MULTIVERSION double update(std::size_t lo, std::size_t hi, bool first) {
        const double *__restrict c = center_.data();
        double *__restrict p = pot_.data();
        double t = 0.0;
        for (std::size_t i = lo; i < hi; ++i) {
            const double wi = w_[i];
            const double v = wi > 0 ? wi * brandor::sq_dist(X_ + i * d_, c, d_) : 0.0;
            const double q = first ? v : (v < p[i] ? v : p[i]);
            p[i] = q;
            t += q;
        }
        return t;
    }

    std::size_t last_positive(std::size_t lo, std::size_t hi) const {
        for (std::size_t i = hi; i > lo; --i)
            if (pot_[i - 1] > 0) return i - 1;
        return lo;
    }

    const T *X_;
    std::size_t n_, d_;
    const double *w_;
    std::size_t B_, nblocks_;
    std::vector<double> pot_, block_, center_;
    bool started_ = false;
};

}  // namespace tessaryn::kmeanspp
