"""tessaryn.data.fennic: one DataAutoProcessor run on a chunk with missing values.

Target: a 1,000,000 x 20 float64 chunk with 5% missing cells, a few
infinities, class targets and sample weights, every missing cell replaced by
its column's weighted mean (the chunk layer's settings: default thresholds,
no categorical or array columns), at least 3x faster than the plain NumPy
formulation of the same steps (isinf, isnan, per-column shares, np.average
per column, fill), with a peak of extra memory below two copies of X.

Both sides start from a fresh copy of the chunk in every round (the run
writes NaN over the infinities of its input, as the processor does).  The
second line limits the processor's kernels to one thread.  Run:
    PYTHONPATH=src python3 bench/run.py fennic_processor
"""
import os
import time
import tracemalloc
import warnings

import numpy as np
from _util import report

from tessaryn.data.fennic import DataAutoProcessor
from tessaryn.services.common import CategoricalEncoding as CE

N, D = 1_000_000, 20
rng = np.random.default_rng(0)
X0 = rng.normal(size=(N, D))
X0[rng.random((N, D)) < 0.05] = np.nan
inf_rows = rng.integers(0, N, 10)
X0[inf_rows, rng.integers(0, D, 10)] = np.inf
y = rng.integers(0, 2, N).astype(float)
w = rng.uniform(0.5, 2.0, N)

CONFIG = {CE.ENCODING_METHOD_KEY: CE.OHE, CE.OHE: {"max_categories": None, "min_frequency": None},
          CE.TE: {"cv": None, "random_state": None},
          CE.MIXED: {"favor_ohe_num_cats_thresh": 3, "favor_ohe_vol_pct_thresh": 0.9}}


def ours(X):
    p = DataAutoProcessor(X, y=y, weight=w, feature_names=list(range(D)), categorical_features=[], array_features=[],
                          cat_encoding_config=CONFIG, array_encoding_config={}, missing_replacement=[None] * D,
                          drop_rows_below=0.0, drop_cols_above=1.0)
    return p.handle_missing_and_feature_encoding(0.01)


def numpy_steps(X):
    inf = np.isinf(X)
    if inf.any():
        warnings.warn("inf values detected in X, replacing with nan")
        X[inf] = np.nan
    miss = np.isnan(X)
    share = miss.mean(axis=0)
    assert not ((share > 1.0) | (share == 1)).any()
    assert miss.mean() > 0.0
    Xp = X.copy()
    ww = w.astype(np.float32)
    for j in range(X.shape[1]):
        col = miss[:, j]
        if not col.any():
            continue
        mean = np.average(Xp[~col, j], weights=ww[~col])
        Xp[:, j] = np.where(col, mean, Xp[:, j])
    return Xp


def timed(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        X = X0.copy()
        t0 = time.perf_counter()
        fn(X)
        best = min(best, time.perf_counter() - t0)
    return best


def peak_extra(fn):
    X = X0.copy()
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    out = fn(X)
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    del out
    return peak


warnings.simplefilter("ignore")
assert np.allclose(ours(X0.copy()), numpy_steps(X0.copy()))

report("processor run, mean replacement (1M x 20 float64)", timed(ours), timed(numpy_steps), target=3.0,
       baseline_name="numpy")
os.environ["TESSARYN_NUM_THREADS"] = "1"
report("the same on one thread", timed(ours), timed(numpy_steps), target=3.0, baseline_name="numpy")
del os.environ["TESSARYN_NUM_THREADS"]
mem_ours, mem_numpy = peak_extra(ours), peak_extra(numpy_steps)
print(f"{'peak extra memory':<48} ours {mem_ours / 2**20:9.1f} MB  numpy {mem_numpy / 2**20:9.1f} MB  "
      f"X {X0.nbytes / 2**20:.1f} MB  {'OK' if mem_ours < 2 * X0.nbytes else 'MISSED'} (target < 2 copies of X)",
      flush=True)
