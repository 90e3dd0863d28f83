"""exclude_removed against the plain NumPy formulation (isin mask, then
boolean selection of the indices and of every array of the Dataset).

Lines for information; the row counts are those of a large buffer and of a
removal touching a tenth of it. Run:
    PYTHONPATH=src python3 bench/run.py plimset
"""
import numpy as np
from _util import best_of, report

from tessaryn.core.tree.plimset import exclude_removed
from tessaryn.data.common import Dataset

rng = np.random.default_rng(0)


def numpy_exclude(removed, indices, dataset):
    keep = ~np.isin(indices, removed)
    return indices[keep], Dataset(*(None if f is None else f[keep] for f in dataset))


for n, n_removed, dtype in [(5_000_000, 500_000, np.int64), (5_000_000, 500_000, np.float64),
                            (5_000_000, 50, np.int64), (200_000, 20_000, np.int64)]:
    ind = rng.permutation(n * 2)[:n].astype(dtype)
    removed = rng.choice(ind, n_removed, replace=False)
    dset = Dataset(ind=ind, X=rng.random((n, 4)), y=rng.integers(0, 2, n))
    ours = best_of(lambda: exclude_removed(removed, ind, dset))
    base = best_of(lambda: numpy_exclude(removed, ind, dset))
    a, b = exclude_removed(removed, ind, dset)[1], numpy_exclude(removed, ind, dset)[1]
    assert all(np.array_equal(x, y) for x, y in zip(a, b) if x is not None)
    report(f"exclude_removed n={n:,} removed={n_removed:,} {np.dtype(dtype).name}", ours, base,
           baseline_name="numpy")
    ours = best_of(lambda: exclude_removed(removed, ind))
    base = best_of(lambda: ind[~np.isin(ind, removed)])
    report("  indices only", ours, base, baseline_name="numpy")
