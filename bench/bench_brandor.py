"""k-means coreset sensitivities on 1,000,000 x 20 float64 rows against the
NumPy formulation of the same formulas, measured in the same run.

- lightweight (whole-row and per-feature): target >= 3x over the NumPy
  formula, >= 4x over the lean one (`w @ X / w.sum()`, then
  `w * ((X - mu) ** 2).sum(1)`), and at most the time of two single-threaded
  `X.sum()` passes over X;
- weighted k-means++ seeding: target >= 3x over scikit-learn's
  `kmeans_plusplus` with the same sample weights;
- practical, k = 8: target >= 2x over the cdist-based NumPy version, both with
  the same seeding; also measured with a fixed seeding (scoring alone), with
  the peak extra memory of each (tracemalloc sees NumPy's allocations).
"""
import tracemalloc

import os

import numpy as np
from scipy.spatial.distance import cdist
from sklearn.cluster import kmeans_plusplus
from sklearn.utils.validation import _check_sample_weight

import tessaryn.core.coreset.brandor as brandor
from _util import best_of, report

N, D, K = 1_000_000, 20, 8
rng = np.random.default_rng(0)
X = rng.normal(size=(N, D)) + rng.integers(0, 5, size=(N, 1))
w = rng.uniform(0.5, 2.0, size=N)
MB_PER_ARRAY = N * 8 / 2**20


def numpy_lightweight(X, w, per_feature=False):
    w = _check_sample_weight(w, X, dtype=X.dtype)
    mu = np.average(X, weights=w, axis=0)
    w_sum = np.sum(w)
    if per_feature:
        di = np.square((X - mu) * np.sqrt(w)[:, None])
        return 0.5 * (w / w_sum) + np.sum(0.5 * (di / (di.sum(axis=0) + 1e-20)), axis=1)
    di = np.square(np.linalg.norm(X - mu, axis=1)) * w
    return 0.5 * (w / w_sum) + 0.5 * (di / (di.sum() + 1e-20))


def lean_lightweight(X, w):
    mu = w @ X / w.sum()
    return w * ((X - mu) ** 2).sum(1)


def numpy_practical(X, w, k=8, random_state=None):
    w = _check_sample_weight(w, X, dtype=X.dtype)
    alpha = 16 * (np.log(k) + 2)
    centers, centers_ind = brandor.kmeans_plusplus_w(X, k, w=w, random_state=random_state)
    all_dists = cdist(X, centers)
    closest = np.argmin(all_dists, axis=1)
    d = all_dists[np.arange(len(X)), closest]
    clusters, inv = np.unique(closest, return_inverse=True)
    sizes = np.array([np.sum(w[closest == c]) for c in clusters])
    inertia = np.array([np.sum(d[closest == c] ** 2 * w[closest == c]) for c in clusters])
    inertia_total = np.sum(inertia)
    eps = np.finfo(inertia_total.dtype).eps
    sp = alpha * w * d / (inertia_total + eps)
    sp += 2 * alpha * inertia[inv] / (sizes[inv] * (inertia_total + eps))
    sp += 4 * len(X) / sizes[inv]
    return sp, centers_ind[: len(clusters)], sizes, closest


def peak_mb(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    fn()
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    return peak / 2**20


def main():
    for pf in (False, True):
        ours = brandor.sensitivity_lightweight(X, w, per_feature=pf)
        np.testing.assert_allclose(ours, numpy_lightweight(X, w, pf), rtol=1e-9)
        t_ours = best_of(lambda: brandor.sensitivity_lightweight(X, w, per_feature=pf))
        t_np = best_of(lambda: numpy_lightweight(X, w, pf))
        report(f"lightweight{' per feature' if pf else ''} 1e6x20", t_ours, t_np, target=3.0,
               baseline_name="numpy")
        print(f"   peak memory during call: ours {peak_mb(lambda: brandor.sensitivity_lightweight(X, w, per_feature=pf)):.1f} MB"
              f"  numpy {peak_mb(lambda: numpy_lightweight(X, w, pf)):.1f} MB", flush=True)

    t_ours = best_of(lambda: brandor.sensitivity_lightweight(X, w))
    t_lean = best_of(lambda: lean_lightweight(X, w))
    t_sum = best_of(lambda: X.sum())
    report("lightweight 1e6x20 vs lean numpy", t_ours, t_lean, target=4.0, baseline_name="lean")
    report("lightweight 1e6x20 vs one X.sum() pass", t_ours, t_sum, target=-2.0, baseline_name="X.sum")
    if hasattr(os, "sched_setaffinity"):
        cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, sorted(cpus)[:1])
        try:
            t_one = best_of(lambda: brandor.sensitivity_lightweight(X, w))
        finally:
            os.sched_setaffinity(0, cpus)
        report("lightweight 1e6x20 on one CPU (affinity)", t_one, t_sum, baseline_name="X.sum")

    t_ours = best_of(lambda: brandor.kmeans_plusplus_w(X, K, w=w, random_state=1))
    t_skl = best_of(lambda: kmeans_plusplus(X, K, sample_weight=w, random_state=1))
    report("weighted k-means++ seeding k=8 1e6x20", t_ours, t_skl, target=3.0, baseline_name="sklearn")

    # same seed: the same seeding in both
    ours = brandor.sensitivity_practical(X, w, k=K, random_state=1)
    ref = numpy_practical(X, w, k=K, random_state=1)
    np.testing.assert_allclose(ours[0], ref[0], rtol=1e-9)
    np.testing.assert_array_equal(ours[3], ref[3])
    t_ours = best_of(lambda: brandor.sensitivity_practical(X, w, k=K, random_state=1))
    t_np = best_of(lambda: numpy_practical(X, w, k=K, random_state=1))
    report("practical k=8 1e6x20 (seeding included)", t_ours, t_np, target=2.0, baseline_name="numpy")

    # scoring alone: a fixed seeding, so both measure the formula
    centers, centers_ind = brandor.kmeans_plusplus_w(X, K, w=w, random_state=1)
    orig = brandor.kmeans_plusplus_w
    brandor.kmeans_plusplus_w = lambda X, k, w=None, random_state=None: (centers, centers_ind)
    try:
        t_ours = best_of(lambda: brandor.sensitivity_practical(X, w, k=K))
        t_np = best_of(lambda: numpy_practical(X, w, k=K))
        report("practical k=8 1e6x20 (fixed seeding)", t_ours, t_np, target=2.0, baseline_name="numpy")
        m_ours = peak_mb(lambda: brandor.sensitivity_practical(X, w, k=K))
        m_np = peak_mb(lambda: numpy_practical(X, w, k=K))
    finally:
        brandor.kmeans_plusplus_w = orig
    print(f"   peak memory of the scoring, results included: ours {m_ours:.1f} MB "
          f"({m_ours / MB_PER_ARRAY:.2f} arrays of n doubles; target < 3)  numpy {m_np:.1f} MB "
          f"({m_np / MB_PER_ARRAY:.2f} arrays)", flush=True)
    m_seed = peak_mb(lambda: brandor.kmeans_plusplus_w(X, K, w=w, random_state=1))
    print(f"   peak NumPy memory of the seeding (shared by both): {m_seed:.1f} MB "
          f"({m_seed / MB_PER_ARRAY:.2f} arrays of n doubles; the kernel adds one array of n "
          f"doubles that tracemalloc does not see)", flush=True)


if __name__ == "__main__":
    main()
