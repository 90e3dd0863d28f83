// K-means coreset sensitivity kernels: Python-free, templated on the data
// type, accumulating in double.  Every kernel works row by row over a
// C-contiguous n x d matrix, so none of them needs an n x d temporary; the
// clustering kernels keep O(n + k) memory.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "tessaryn/parallel.hpp"
#include "tessaryn/simd.hpp"

namespace tessaryn::brandor {

// The row-parallel kernels cut the rows into blocks of a size that depends on
// the number of features only (about 2 MiB of doubles), and combine the
// blocks' partial results in block order: the results do not depend on the
// number of threads.
inline std::size_t rows_per_block(std::size_t d) {
    return std::max<std::size_t>(256, (std::size_t(1) << 18) / std::max<std::size_t>(d, 1));
}

// Four doubles (four floats), loaded without an alignment requirement.
typedef double v4d __attribute__((vector_size(32), aligned(8)));
typedef float v4f __attribute__((vector_size(16), aligned(4)));

// v = p[0..4) in double (by reference: no vector crosses a call boundary).
template <typename T>
inline __attribute__((always_inline)) void load4(const T *p, v4d &v) {
    if constexpr (std::is_same_v<T, double>)
        v = *reinterpret_cast<const v4d *>(p);
    else if constexpr (std::is_same_v<T, float>)
        v = __builtin_convertvector(*reinterpret_cast<const v4f *>(p), v4d);
    else
        v = v4d{double(p[0]), double(p[1]), double(p[2]), double(p[3])};
}

// ||row - mu||^2: four lanes over the features (a fixed order for a given d).
// Inlined into the multiversioned kernels, so it runs 4 wide where it can.
template <typename T>
inline double sq_dist(const T *__restrict row, const double *__restrict mu, std::size_t d) {
    v4d acc = {0, 0, 0, 0};
    std::size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        v4d x, m;
        load4(row + j, x);
        load4(mu + j, m);
        const v4d t = x - m;
        acc += t * t;
    }
    double s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; j < d; ++j) {
        const double t = double(row[j]) - mu[j];
        s += t * t;
    }
    return s;
}

// Weighted mean and spread of a set of rows: W = sum w_i, the mean
// mean_j = shift_j + off_j, and m2_j = sum_i w_i (x_ij - mean_j)^2.  For
// weights that are not negative.  The mean is kept as a shift plus a small
// offset, so that the distance between two means (which enters the spread
// when they are merged) keeps its precision when the data lie far from the
// origin compared with their spread.
struct Moments {
    double W = 0.0;
    std::vector<double> shift, off, m2;
    explicit Moments(std::size_t d = 0) : shift(d, 0.0), off(d, 0.0), m2(d, 0.0) {}

    double mean(std::size_t j) const { return shift[j] + off[j]; }

    // Merge the moments of other rows (W2, mean shift2 + off2, m22) into these.
    void merge(double W2, const double *shift2, const double *off2, const double *m22) {
        if (!(W2 > 0)) return;
        const std::size_t d = shift.size();
        if (!(W > 0)) {
            W = W2;
            for (std::size_t j = 0; j < d; ++j)
                shift[j] = shift2[j], off[j] = off2[j], m2[j] = m22[j];
            return;
        }
        const double Wn = W + W2, f = W2 / Wn, g = W * W2 / Wn;
        for (std::size_t j = 0; j < d; ++j) {
            const double delta = (shift2[j] - shift[j]) + (off2[j] - off[j]);
            off[j] += delta * f;
            m2[j] += m22[j] + delta * delta * g;
        }
        W = Wn;
    }
    void merge(const Moments &o) { merge(o.W, o.shift.data(), o.off.data(), o.m2.data()); }
};

// Over rows [r0, r1): s1_j = sum w (x_j - K_j) and s2_j = sum w (x_j - K_j)^2
// (added to s1, s2); returns sum w.  Four rows a step.
template <typename T, typename W>
inline double shifted_sums(const T *__restrict X, std::size_t r0, std::size_t r1, std::size_t d,
                           const W *__restrict w, const double *__restrict K, double *__restrict s1,
                           double *__restrict s2) {
    double Wr = 0.0;
    std::size_t i = r0;
    for (; i + 4 <= r1; i += 4) {
        const double w0 = double(w[i]), w1 = double(w[i + 1]), w2 = double(w[i + 2]),
                     w3 = double(w[i + 3]);
        const T *__restrict x0 = X + i * d;
        const T *__restrict x1 = x0 + d;
        const T *__restrict x2 = x1 + d;
        const T *__restrict x3 = x2 + d;
        Wr += (w0 + w1) + (w2 + w3);
        for (std::size_t j = 0; j < d; ++j) {
            const double t0 = double(x0[j]) - K[j], t1 = double(x1[j]) - K[j];
            const double t2 = double(x2[j]) - K[j], t3 = double(x3[j]) - K[j];
            const double u0 = w0 * t0, u1 = w1 * t1, u2 = w2 * t2, u3 = w3 * t3;
            s1[j] += (u0 + u1) + (u2 + u3);
            s2[j] += (u0 * t0 + u1 * t1) + (u2 * t2 + u3 * t3);
        }
    }
    for (; i < r1; ++i) {
        const double wi = double(w[i]);
        const T *__restrict row = X + i * d;
        Wr += wi;
        for (std::size_t j = 0; j < d; ++j) {
            const double t = double(row[j]) - K[j];
            s1[j] += wi * t;
            s2[j] += wi * t * t;
        }
    }
    return Wr;
}

// The moments of rows [lo, hi), in small runs of rows merged one after the
// other.  A run's sums are taken about the mean of the rows before it (so
// the spread is never the small difference of two large sums); the first
// run of positive weight is read twice, for its own mean first.
template <typename T, typename W>
TESSARYN_MULTIVERSION void moments_range(const T *__restrict X, std::size_t lo, std::size_t hi,
                                         std::size_t d, const W *__restrict w, Moments &out) {
    const std::size_t run = std::max<std::size_t>(8, 2048 / std::max<std::size_t>(d, 1));
    std::vector<double> shift(d), s1(d), s2(d), off(d), m2(d);
    for (std::size_t r0 = lo; r0 < hi; r0 += run) {
        const std::size_t r1 = std::min(hi, r0 + run);
        std::fill(s1.begin(), s1.end(), 0.0);
        std::fill(s2.begin(), s2.end(), 0.0);
        if (out.W > 0) {
            for (std::size_t j = 0; j < d; ++j) shift[j] = out.mean(j);
        } else {
            std::fill(shift.begin(), shift.end(), 0.0);
            const double Wr = shifted_sums(X, r0, r1, d, w, shift.data(), s1.data(), s2.data());
            if (!(Wr > 0)) continue;
            for (std::size_t j = 0; j < d; ++j) shift[j] = s1[j] / Wr;
            std::fill(s1.begin(), s1.end(), 0.0);
            std::fill(s2.begin(), s2.end(), 0.0);
        }
        const double Wr = shifted_sums(X, r0, r1, d, w, shift.data(), s1.data(), s2.data());
        if (!(Wr > 0)) continue;
        for (std::size_t j = 0; j < d; ++j) {
            off[j] = s1[j] / Wr;
            m2[j] = std::max(0.0, s2[j] - s1[j] * off[j]);
        }
        out.merge(Wr, shift.data(), off.data(), m2.data());
    }
}

// The moments of all n rows, on several threads.
template <typename T, typename W>
Moments weighted_moments(const T *X, std::size_t n, std::size_t d, const W *w) {
    const std::size_t B = rows_per_block(d), nblocks = (n + B - 1) / B;
    std::vector<Moments> parts(nblocks);
    parallel_blocks(nblocks, [&](std::size_t b) {
        parts[b] = Moments(d);
        moments_range(X, b * B, std::min(n, (b + 1) * B), d, w, parts[b]);
    });
    Moments all(d);
    for (const auto &p : parts) all.merge(p);
    return all;
}

// sum_i w_i (x_ij - mu_j)^2 from the moments: m2_j + W (mean_j - mu_j)^2.
inline void totals_about(const Moments &m, const double *mu, double *out) {
    for (std::size_t j = 0; j < m.m2.size(); ++j) {
        const double t = (m.shift[j] - mu[j]) + m.off[j];
        out[j] = m.m2[j] + m.W * t * t;
    }
}

// Whole-row scores of rows [lo, hi) from a known di_sum (a = 0.5 / w_sum,
// b = 0.5 / (di_sum + 1e-20)).
template <typename T, typename W, typename O>
TESSARYN_MULTIVERSION void rows_scores(const T *__restrict X, std::size_t lo, std::size_t hi,
                                       std::size_t d, const W *__restrict w,
                                       const double *__restrict mu, double a, double b,
                                       O *__restrict out) {
    for (std::size_t i = lo; i < hi; ++i)
        out[i] = O(a * double(w[i]) + b * (sq_dist(X + i * d, mu, d) * double(w[i])));
}

// di_i = w_i ||x_i - mu||^2 of rows [lo, hi) into out; returns their total.
template <typename T, typename W, typename O>
TESSARYN_MULTIVERSION double rows_terms(const T *__restrict X, std::size_t lo, std::size_t hi,
                                        std::size_t d, const W *__restrict w,
                                        const double *__restrict mu, O *__restrict out) {
    double t = 0.0;
    for (std::size_t i = lo; i < hi; ++i) {
        const double di = sq_dist(X + i * d, mu, d) * double(w[i]);
        t += di;
        out[i] = O(di);
    }
    return t;
}

// Whole-row lightweight scores.  di_i = w_i * ||x_i - mu||^2; with di_sum
// not given its total is computed (di is kept in out meanwhile).  Then
// out_i = 0.5 * w_i / w_sum + 0.5 * di_i / (di_sum + 1e-20).
// Returns di_sum (the given or the computed one).
template <typename T, typename W, typename O>
double lightweight_rows(const T *X, std::size_t n, std::size_t d, const W *w, const double *mu,
                        double w_sum, bool di_sum_given, double di_sum, O *out) {
    const std::size_t B = rows_per_block(d), nblocks = (n + B - 1) / B;
    const double a = 0.5 / w_sum;
    if (di_sum_given) {
        const double b = 0.5 / (di_sum + 1e-20);
        parallel_blocks(nblocks, [&](std::size_t blk) {
            rows_scores(X, blk * B, std::min(n, (blk + 1) * B), d, w, mu, a, b, out);
        });
        return di_sum;
    }
    std::vector<double> part(nblocks, 0.0);
    parallel_blocks(nblocks, [&](std::size_t blk) {
        part[blk] = rows_terms(X, blk * B, std::min(n, (blk + 1) * B), d, w, mu, out);
    });
    double total = 0.0;
    for (double t : part) total += t;
    const double b = 0.5 / (total + 1e-20);
    parallel_blocks(nblocks, [&](std::size_t blk) {
        for (std::size_t i = blk * B, e = std::min(n, (blk + 1) * B); i < e; ++i)
            out[i] = O(a * double(w[i]) + b * double(out[i]));
    });
    return total;
}

// sum_i w_i (x_ij - mu_j)^2 over rows [lo, hi), added to acc.
template <typename T, typename W>
TESSARYN_MULTIVERSION void feature_terms(const T *__restrict X, std::size_t lo, std::size_t hi,
                                         std::size_t d, const W *__restrict w,
                                         const double *__restrict mu, double *__restrict acc) {
    for (std::size_t i = lo; i < hi; ++i) {
        const T *__restrict row = X + i * d;
        const double wi = double(w[i]);
        for (std::size_t j = 0; j < d; ++j) {
            const double t = double(row[j]) - mu[j];
            acc[j] += wi * t * t;
        }
    }
}

// Per-feature totals: di_sum[j] = sum_i w_i (x_ij - mu_j)^2.
template <typename T, typename W>
void lightweight_feature_totals(const T *X, std::size_t n, std::size_t d, const W *w,
                                const double *mu, double *di_sum) {
    const std::size_t B = rows_per_block(d), nblocks = (n + B - 1) / B;
    std::vector<double> part(nblocks * d, 0.0);
    parallel_blocks(nblocks, [&](std::size_t blk) {
        feature_terms(X, blk * B, std::min(n, (blk + 1) * B), d, w, mu, part.data() + blk * d);
    });
    for (std::size_t j = 0; j < d; ++j) di_sum[j] = 0.0;
    for (std::size_t blk = 0; blk < nblocks; ++blk)
        for (std::size_t j = 0; j < d; ++j) di_sum[j] += part[blk * d + j];
}

// sum_j (x_j - mu_j)^2 inv_j: four lanes over the features.
template <typename T>
inline double scaled_sq_dist(const T *__restrict row, const double *__restrict mu,
                             const double *__restrict inv, std::size_t d) {
    v4d acc = {0, 0, 0, 0};
    std::size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        v4d x, m, f;
        load4(row + j, x);
        load4(mu + j, m);
        load4(inv + j, f);
        const v4d t = x - m;
        acc += t * t * f;
    }
    double s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; j < d; ++j) {
        const double t = double(row[j]) - mu[j];
        s += t * t * inv[j];
    }
    return s;
}

template <typename T, typename W, typename O>
TESSARYN_MULTIVERSION void feature_scores(const T *__restrict X, std::size_t lo, std::size_t hi,
                                          std::size_t d, const W *__restrict w,
                                          const double *__restrict mu, const double *__restrict inv,
                                          double a, O *__restrict out) {
    for (std::size_t i = lo; i < hi; ++i)
        out[i] = O(a * double(w[i]) + double(w[i]) * scaled_sq_dist(X + i * d, mu, inv, d));
}

// Per-feature scores:
// out_i = 0.5 w_i / w_sum + sum_j 0.5 w_i (x_ij - mu_j)^2 / (di_sum_j + 1e-20)
template <typename T, typename W, typename O>
void lightweight_features(const T *X, std::size_t n, std::size_t d, const W *w, const double *mu,
                          double w_sum, const double *di_sum, O *out) {
    std::vector<double> inv(d);
    for (std::size_t j = 0; j < d; ++j) inv[j] = 0.5 / (di_sum[j] + 1e-20);
    const double a = 0.5 / w_sum;
    const std::size_t B = rows_per_block(d), nblocks = (n + B - 1) / B;
    parallel_blocks(nblocks, [&](std::size_t blk) {
        feature_scores(X, blk * B, std::min(n, (blk + 1) * B), d, w, mu, inv.data(), a, out);
    });
}

// Result of assigning rows to their closest center.
struct Assignment {
    std::vector<double> size;         // per center: summed weight of its rows
    std::vector<double> inertia;      // per center: summed dist^2 * weight
    std::vector<std::int64_t> count;  // per center: number of rows
};

// For each row, the closest of the k centers (Euclidean distance; the first
// of equal distances wins), its distance, and the per-center sums.  One pass
// over the rows; C is k x d in double.
//
// Centers are taken in blocks of KB, laid out [block][feature][KB], so the
// innermost loop has a fixed length and independent accumulators (the
// compiler unrolls and vectorises it); the row stays in L1 across blocks.

template <typename T>
TESSARYN_MULTIVERSION void assign_range(const T *__restrict X, std::size_t lo, std::size_t hi,
                                        std::size_t d, const double *__restrict cb, std::size_t k,
                                        const double *__restrict w,
                                        std::int64_t *__restrict closest, double *__restrict dist,
                                        Assignment &a) {
    constexpr std::size_t KB = 8;
    const std::size_t nb = (k + KB - 1) / KB;
    std::vector<double> sq(nb * KB);
    double *__restrict sqp = sq.data();
    for (std::size_t i = lo; i < hi; ++i) {
        const T *__restrict row = X + i * d;
        for (std::size_t b = 0; b < nb; ++b) {
            // two 4-wide accumulators: one lane per center of the block
            v4d a0 = {0, 0, 0, 0}, a1 = {0, 0, 0, 0};
            const v4d *blk = reinterpret_cast<const v4d *>(cb + b * d * KB);
            for (std::size_t j = 0; j < d; ++j) {
                const double x = double(row[j]);
                const v4d xv = {x, x, x, x};
                const v4d t0 = xv - blk[2 * j], t1 = xv - blk[2 * j + 1];
                a0 += t0 * t0;
                a1 += t1 * t1;
            }
            for (std::size_t q = 0; q < 4; ++q) {
                sqp[b * KB + q] = a0[q];
                sqp[b * KB + 4 + q] = a1[q];
            }
        }
        // branch-free running minimum (the first of equal minima stays)
        std::size_t bi = 0;
        double bsq = sqp[0];
        for (std::size_t c = 1; c < k; ++c) {
            const bool lt = sqp[c] < bsq;
            bi = lt ? c : bi;
            bsq = lt ? sqp[c] : bsq;
        }
        const double best = std::sqrt(bsq);
        // distances, not squares, decide ties: an earlier center whose square
        // differs by rounding only but whose distance is equal wins
        for (std::size_t c = 0; c < bi; ++c)
            if (sqp[c] <= bsq * (1.0 + 1e-15) && std::sqrt(sqp[c]) == best) {
                bi = c;
                break;
            }
        closest[i] = std::int64_t(bi);
        dist[i] = best;
        a.size[bi] += w[i];
        a.inertia[bi] += best * best * w[i];
        a.count[bi] += 1;
    }
}

// For each row, the closest of the k centers (Euclidean distance; the first
// of equal distances wins), its distance, and the per-center sums; C is
// k x d in double.  Rows are cut into fixed blocks whose partial sums are
// added in block order, so the result does not depend on how many threads
// share the blocks.  Memory: O(k) per block, no n x k matrix.
template <typename T>
Assignment assign_rows(const T *X, std::size_t n, std::size_t d, const double *C, std::size_t k,
                       const double *w, std::int64_t *closest, double *dist) {
    constexpr std::size_t KB = 8, BLOCK = 1 << 15;
    const std::size_t nb = (k + KB - 1) / KB;
    std::vector<double> CB(nb * d * KB);
    for (std::size_t c = 0; c < nb * KB; ++c) {
        const std::size_t src = c < k ? c : 0;  // padding slots: never compared
        for (std::size_t j = 0; j < d; ++j)
            CB[(c / KB) * d * KB + j * KB + c % KB] = C[src * d + j];
    }
    const std::size_t nblocks = (n + BLOCK - 1) / BLOCK;
    auto fresh = [k] {
        return Assignment{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0),
                          std::vector<std::int64_t>(k, 0)};
    };
    std::vector<Assignment> parts(nblocks, Assignment{});
    auto run = [&](std::size_t b) {
        parts[b] = fresh();
        assign_range(X, b * BLOCK, std::min(n, (b + 1) * BLOCK), d, CB.data(), k, w, closest, dist,
                     parts[b]);
    };
    parallel_blocks(nblocks, run);
    Assignment a = fresh();
    for (const auto &p : parts)
        for (std::size_t c = 0; c < k; ++c) {
            a.size[c] += p.size[c];
            a.inertia[c] += p.inertia[c];
            a.count[c] += p.count[c];
        }
    return a;
}

// The same from a precomputed n x k distance matrix.
inline Assignment assign_from_dists(const double *D, std::size_t n, std::size_t k, const double *w,
                                    std::int64_t *closest, double *dist) {
    Assignment a{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0),
                 std::vector<std::int64_t>(k, 0)};
    for (std::size_t i = 0; i < n; ++i) {
        const double *row = D + i * k;
        double best = row[0];
        std::size_t bi = 0;
        for (std::size_t c = 1; c < k; ++c)
            if (row[c] < best) {
                best = row[c];
                bi = c;
            }
        closest[i] = std::int64_t(bi);
        dist[i] = best;
        a.size[bi] += w[i];
        a.inertia[bi] += best * best * w[i];
        a.count[bi] += 1;
    }
    return a;
}

// Scores from an assignment.  cluster[i] is the row's cluster number, size
// and inertia are per cluster.  A cluster of zero weight holds only rows of
// zero weight; those rows score 0 (they stand for no data).
// practical: alpha w_i d_i/(I+eps) + 2 alpha I_c/(W_c (I+eps)) + 4 n / W_c
// offline:   w_i d_i/(2I+eps) + w_i/(2 k W_c)
inline void cluster_scores(bool practical, std::size_t n, const double *w, const double *dist,
                           const std::int64_t *cluster, const double *size, const double *inertia,
                           double I, double eps, double alpha, double k, double *out) {
    if (practical) {
        const double inv = 1.0 / (I + eps);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t c = cluster[i];
            const double W = size[c];
            double s = alpha * w[i] * dist[i] * inv;
            if (W > 0) s += 2.0 * alpha * inertia[c] / (W * (I + eps)) + 4.0 * double(n) / W;
            out[i] = s;
        }
    } else {
        const double inv = 1.0 / (2.0 * I + eps);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t c = cluster[i];
            const double W = size[c];
            double s = w[i] * dist[i] * inv;
            if (W > 0) s += w[i] / (2.0 * k * W);
            out[i] = s;
        }
    }
}

}  // namespace tessaryn::brandor

namespace tessaryn::brandor {

// Centre compensation of a k-means coreset sample, bucketing the sample by
// cluster in one pass, so that the weights of every cluster's entries add up
// to the cluster's size (sizes[c], center row centers[c]).  With `others` the
// weight the sampled entries of the cluster other than its center carry:
//  - others below the size: the center carries the remainder, shared by its
//    sampled entries, or appended when it was not sampled;
//  - others at or above the size: every entry of the cluster is scaled down
//    so that together they carry the size.
// A cluster of no positive size is left as it is.  Returns false when an
// entry of idxs is outside [0, n_rows).
struct Appended {
    std::vector<std::int64_t> idx;
    std::vector<double> w;
};

inline bool compensate_centers(const std::int64_t *idxs, double *weights, std::size_t m,
                               const std::int64_t *pred_of_row, std::size_t n_rows,
                               const std::int64_t *centers, const double *sizes, std::size_t nc,
                               Appended &app) {
    std::vector<double> sum_w(nc, 0.0), center_w(nc, 0.0);
    std::vector<std::int64_t> center_n(nc, 0);
    std::vector<std::int64_t> pred(m, -1);
    for (std::size_t p = 0; p < m; ++p) {
        const std::int64_t r = idxs[p];
        if (r < 0 || std::size_t(r) >= n_rows) return false;
        const std::int64_t c = pred_of_row[r];
        pred[p] = c;
        if (c < 0 || std::size_t(c) >= nc) continue;
        sum_w[c] += weights[p];
        if (r == centers[c]) {
            center_w[c] += weights[p];
            center_n[c] += 1;
        }
    }
    std::vector<double> new_center_w(nc, -1.0), scale(nc, 1.0);
    for (std::size_t c = 0; c < nc; ++c) {
        const double size = sizes[c];
        if (!(size > 0)) continue;
        const double rest = size - (sum_w[c] - center_w[c]);
        if (rest > 0) {
            if (center_n[c] > 0) {
                new_center_w[c] = rest / double(center_n[c]);
            } else {
                app.idx.push_back(centers[c]);
                app.w.push_back(rest);
            }
        } else if (sum_w[c] > 0) {
            scale[c] = size / sum_w[c];
        }
    }
    for (std::size_t p = 0; p < m; ++p) {
        const std::int64_t c = pred[p];
        if (c < 0 || std::size_t(c) >= nc) continue;
        if (new_center_w[c] >= 0) {
            if (idxs[p] == centers[c]) weights[p] = new_center_w[c];
        } else if (scale[c] != 1.0) {
            weights[p] *= scale[c];
        }
    }
    return true;
}

}  // namespace tessaryn::brandor
