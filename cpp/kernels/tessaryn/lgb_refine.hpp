// Python-free pieces of the leaf refinement of boosted trees: one pass over
// the refinement rows that accumulates, per tree position and leaf, the sums
// a new leaf value is made from, and the conversions of raw scores into the
// predictions a booster reports.
//
// Sums live in flat arrays indexed by t * stride + leaf (t: tree position
// within the iteration, stride: the largest leaf count of the iteration).
// Every leaf index is read once and checked before it is used, so a bad
// index is reported, never written through; num_leaves is at least 1.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>

namespace tessaryn::lgb_refine {

// A zeroed buffer from calloc: pages of leaves no row reaches are never
// touched, so a tree with many leaves costs address space, not memory.
template <typename T>
class ZeroBuffer {
  public:
    explicit ZeroBuffer(std::size_t n)
        : p_(n ? static_cast<T *>(std::calloc(n, sizeof(T))) : nullptr) {
        if (n && !p_) throw std::bad_alloc();
    }
    ~ZeroBuffer() { std::free(p_); }
    ZeroBuffer(const ZeroBuffer &) = delete;
    ZeroBuffer &operator=(const ZeroBuffer &) = delete;
    T &operator[](std::size_t i) { return p_[i]; }
    const T &operator[](std::size_t i) const { return p_[i]; }

  private:
    T *p_;
};

struct Sums {
    ZeroBuffer<double> a;        // regression: sum of (weighted) targets; classification: gradients
    ZeroBuffer<double> b;        // regression: sum of weights; classification: hessians
    ZeroBuffer<std::int64_t> n;  // rows that entered the sums
    std::size_t stride = 0;

    // Throws std::bad_alloc when trees * leaves overflows or memory runs out.
    Sums(std::size_t trees, std::size_t leaves)
        : a(checked(trees, leaves)), b(trees * leaves), n(trees * leaves), stride(leaves) {}

  private:
    static std::size_t checked(std::size_t trees, std::size_t leaves) {
        if (leaves && trees > SIZE_MAX / leaves / sizeof(double)) throw std::bad_alloc();
        return trees * leaves;
    }
};

// What a pass found wrong: nothing (ok), a row whose leaf index is outside
// its tree, or (classification with several trees) a row whose target is
// not a class index below the number of trees.
struct Status {
    enum Kind { Ok, BadLeaf, BadClass } kind = Ok;
    std::int64_t row = -1;
    std::int64_t tree = -1;
    std::int64_t leaf = -1;
    double value = 0.0;
};

// The leaf index held in `v`, when it is a whole number in [0, num_leaves).
template <typename L>
inline bool leaf_index(L v, std::int64_t num_leaves, std::int64_t &out) {
    if constexpr (std::is_floating_point_v<L>) {
        if (!(v >= 0 && v < static_cast<L>(num_leaves)) || v != std::floor(v)) {
            out = -1;
            return false;
        }
        out = static_cast<std::int64_t>(v);
        return true;
    } else {
        if constexpr (std::is_signed_v<L>) {
            if (v < 0) {
                out = static_cast<std::int64_t>(v);
                return false;
            }
        }
        if (static_cast<std::uint64_t>(v) >= static_cast<std::uint64_t>(num_leaves)) {
            out = static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(INT64_MAX)
                      ? INT64_MAX
                      : static_cast<std::int64_t>(v);
            return false;
        }
        out = static_cast<std::int64_t>(v);
        return true;
    }
}

// Regression sums over one tree.  Row r's target is y[r] - pred[r] (y[r]
// when pred is null); rows with a NaN or infinite target are left out.
// With weights: a += w * target, b += w; without: a += target, b += 1.
template <typename L>
Status regression_sums(const L *leaves, std::size_t rows, std::int64_t num_leaves, const double *y,
                       const double *pred, const double *w, Sums &s) {
    Status st;
    for (std::size_t r = 0; r < rows; ++r) {
        std::int64_t leaf;
        if (!leaf_index(leaves[r], num_leaves, leaf)) {
            st.kind = Status::BadLeaf;
            st.row = static_cast<std::int64_t>(r);
            st.tree = 0;
            st.leaf = leaf;
            return st;
        }
        const double target = pred ? y[r] - pred[r] : y[r];
        if (!std::isfinite(target)) continue;
        if (w) {
            s.a[leaf] += target * w[r];
            s.b[leaf] += w[r];
        } else {
            s.a[leaf] += target;
            s.b[leaf] += 1.0;
        }
        s.n[leaf] += 1;
    }
    return st;
}

// Classification sums over the `trees` trees of one iteration (leaves and
// p are row-major rows x trees).  p null: every cell has probability p0.
// One tree: the one-hot target is y itself; several: 1 in the column of the
// row's class.  grad = p - target, hess = ct * p * (1 - p); with weights
// both are multiplied by the row's weight.  `max_class` receives the
// largest class index seen (several trees only).
template <typename L>
Status classification_sums(const L *leaves, std::size_t rows, std::size_t trees,
                           const std::int64_t *num_leaves, const double *y, const double *p,
                           double p0, double ct, const double *w, Sums &s,
                           std::int64_t &max_class) {
    Status st;
    max_class = -1;
    for (std::size_t r = 0; r < rows; ++r) {
        std::int64_t cls = -1;
        if (trees > 1) {
            const double c = y[r];
            // Class indices are whole numbers 0 .. trees - 1.
            if (!(c >= 0.0 && c < static_cast<double>(trees)) || c != std::floor(c)) {
                st.kind = Status::BadClass;
                st.row = static_cast<std::int64_t>(r);
                st.value = c;
                return st;
            }
            cls = static_cast<std::int64_t>(c);
            if (cls > max_class) max_class = cls;
        }
        const double wr = w ? w[r] : 1.0;
        for (std::size_t t = 0; t < trees; ++t) {
            std::int64_t leaf;
            if (!leaf_index(leaves[r * trees + t], num_leaves[t], leaf)) {
                st.kind = Status::BadLeaf;
                st.row = static_cast<std::int64_t>(r);
                st.tree = static_cast<std::int64_t>(t);
                st.leaf = leaf;
                return st;
            }
            const double pc = p ? p[r * trees + t] : p0;
            const double target =
                trees > 1 ? (cls == static_cast<std::int64_t>(t) ? 1.0 : 0.0) : y[r];
            const double grad = pc - target;
            const double hess = ct * pc * (1.0 - pc);
            const std::size_t k = t * s.stride + static_cast<std::size_t>(leaf);
            if (w) {
                s.a[k] += grad * wr;
                s.b[k] += hess * wr;
            } else {
                s.a[k] += grad;
                s.b[k] += hess;
            }
            s.n[k] += 1;
        }
    }
    return st;
}

// L1 shrinkage of a sum: s - alpha above alpha, s + alpha below -alpha,
// 0 in between.
inline double soft_threshold(double s, double alpha) {
    if (s > alpha) return s - alpha;
    if (s < -alpha) return s + alpha;
    return 0.0;
}

// ---------------------------------------------------------------- outputs
//
// Raw scores (sums of tree outputs) turned into what the booster's predict
// reports, computed the way the booster computes them so that the results
// are the same to the last bit.

// 1 / (1 + exp(-sigmoid * raw)), in place.
inline void sigmoid_inplace(double *x, std::size_t n, double sigmoid) {
    for (std::size_t i = 0; i < n; ++i) x[i] = 1.0 / (1.0 + std::exp(-sigmoid * x[i]));
}

// Row-wise softmax of a rows x k row-major array, in place.
inline void softmax_rows_inplace(double *x, std::size_t rows, std::size_t k) {
    if (k == 0) return;
    for (std::size_t r = 0; r < rows; ++r) {
        double *row = x + r * k;
        double wmax = row[0];
        for (std::size_t i = 1; i < k; ++i) wmax = row[i] > wmax ? row[i] : wmax;
        double wsum = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            row[i] = std::exp(row[i] - wmax);
            wsum += row[i];
        }
        for (std::size_t i = 0; i < k; ++i) row[i] /= wsum;
    }
}

}  // namespace tessaryn::lgb_refine
