"""tessaryn.data.manager: the copies between frames and arrays.

- `_np_column_stack` of a 1,000,000 x 20 float64 matrix (row-major, then
  column-major) and a target vector, against `np.hstack` of the same arrays
  with the vector reshaped to one column: at least as fast (target 1.0x);
- the feature matrix of `df_to_dataset` from a 1,000,000 x 20 float64 frame,
  against pandas' `df[features].values` (the selection a reader would write),
  with all features and with every other feature: at least as fast.  Ours is
  row-major (what the coreset kernels read without another copy), pandas'
  is the column-major block, so ours also transposes.

Large copies run on several threads with the GIL released; with a single
thread (TESSARYN_NUM_THREADS=1) ours is about even with NumPy and pandas.
The copies are bound by memory bandwidth: the gain from threads depends on
what else the machine is doing.
Run:
    PYTHONPATH=src python3 bench/run.py manager
"""
import numpy as np
import pandas as pd
from _util import best_of, report

from tessaryn.data.common import Column, DatasetSchema
from tessaryn.data.manager import DataManagerBase

N, K = 1_000_000, 20
rng = np.random.default_rng(0)
M = rng.normal(size=(N, K))
y = rng.integers(0, 2, N).astype(np.float64)

stack = DataManagerBase._np_column_stack
for name, mat in (("row-major", M), ("column-major", np.asfortranarray(M))):
    assert np.array_equal(stack(mat, y), np.hstack([mat, y.reshape(-1, 1)]))
    report(f"_np_column_stack {name} {N}x{K} + target",
           best_of(lambda: stack(mat, y)), best_of(lambda: np.hstack([mat, y.reshape(-1, 1)])),
           target=1.0, baseline_name="np.hstack")

names = [f"f{i}" for i in range(K)]
df = pd.DataFrame({n: M[:, i] for i, n in enumerate(names)})
dm = DataManagerBase()
for label, cols in (("all features", names), ("every other feature", names[::2])):
    dm.dataset_schema = DatasetSchema(index_col=Column("i"), features_cols=[Column(c) for c in cols])
    assert np.array_equal(dm.df_to_dataset(df).X, df[cols].values)
    report(f"df_to_dataset X, {label}", best_of(lambda: dm.df_to_dataset(df)),
           best_of(lambda: df[cols].values), target=1.0, baseline_name="pandas")
