"""tessaryn.data.fennic: one-hot layout of a frame from stored categories.

Target: preprocess_data_ohe on a 1,000,000-row frame with 5 text columns of
50 categories each and 10 float64 columns at least as fast as pandas
get_dummies with the same categories, with no more peak memory.

Two baselines, both measured in this run:
- get_dummies on the same frame (object columns; it finds the categories);
- get_dummies on a frame whose 5 columns already hold a categorical type with
  the stored categories (the conversion done outside the timer).
Our call starts from the raw text columns and converts them itself.  Every
round works on a fresh copy of the frame made outside the timer (the call
changes its frame in place).  Peak memory is the traced peak above the live
memory before the call.  Run:
    PYTHONPATH=src python3 bench/run.py fennic_encoding
"""
import time
import tracemalloc

import numpy as np
import pandas as pd
from _util import report

from tessaryn.data.fennic import preprocess_data_ohe

N, N_CAT, N_NUM, K = 1_000_000, 5, 10, 50
rng = np.random.default_rng(0)
CATS = [f"v{i:02d}" for i in range(K)]
CAT_COLS = [f"c{j}" for j in range(N_CAT)]
data = {c: pd.Series(np.array(CATS, dtype=object)[rng.integers(0, K, N)]) for c in CAT_COLS}
data.update({f"x{j}": rng.normal(size=N) for j in range(N_NUM)})
FRAME = pd.DataFrame(data)
USED = {c: list(CATS) for c in CAT_COLS}
DTYPE = pd.CategoricalDtype(CATS)


def ours(df):
    return preprocess_data_ohe(df, ohe_used_categories=USED, te_used_categories={}, missing_values={},
                               removed_columns=[])


def dummies(df):
    return pd.get_dummies(df, columns=CAT_COLS)


def categorical_frame():
    df = FRAME.copy()
    for c in CAT_COLS:
        df[c] = df[c].astype(DTYPE)
    return df


def timed(fn, make, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        df = make()
        t0 = time.perf_counter()
        fn(df)
        best = min(best, time.perf_counter() - t0)
        del df
    return best


def peak(fn, make):
    df = make()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    out = fn(df)
    extra = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    del out, df
    return extra


got = ours(FRAME.copy())
want = dummies(categorical_frame())[list(got.columns)]
assert got.equals(want)

report("one-hot layout vs get_dummies on text columns", timed(ours, FRAME.copy), timed(dummies, FRAME.copy),
       target=1.0, baseline_name="get_dummies")
report("one-hot layout vs get_dummies on categoricals", timed(ours, FRAME.copy),
       timed(dummies, categorical_frame), target=1.0, baseline_name="get_dummies")
for name, make in (("text columns", FRAME.copy), ("categoricals", categorical_frame)):
    mo, mb = peak(ours, FRAME.copy), peak(dummies, make)
    print(f"{'peak memory vs get_dummies on ' + name:<48} ours {mo / 2**20:9.1f} MB  get_dummies {mb / 2**20:9.1f} MB"
          f"  {'OK' if mo <= mb else 'MISSED'} (target: no more)", flush=True)
