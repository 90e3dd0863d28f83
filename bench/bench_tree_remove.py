"""Removing rows from a built coreset tree on the HDF5 store, against building
the same tree from scratch on the rows that remain (measured in the same run).

A tree over 1,000,000 rows of 10 features in chunks of 10,000 with the k-means
coreset (coreset size 200).  Each case removes 1% of the rows with
`remove_samples` and its re-sampling (default levels):
  - default settings (no save_all): rows chosen at random;
  - save_all: the rows spread over ten chunks;
  - save_all: the rows spread over every chunk (reported, no target).
The target for the first two: the removal costs at most 1/5 of the build from
scratch.  Run:
    PYTHONPATH=src python3 bench/run.py tree_remove
Smaller runs: TREE_REMOVE_ROWS=200000 PYTHONPATH=src python3 bench/bench_tree_remove.py
"""
import os
import tempfile
import time
import warnings

import numpy as np

from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import DMSchemaHDF5, Dataset
from tessaryn.data.hdf5 import DataManagerHDF5

N = int(os.environ.get("TREE_REMOVE_ROWS", "1000000"))
CHUNK = 10_000
N_FEATURES = 10
CORESET_SIZE = 200
TARGET = 0.2

tree_module.add_telemetry_attribute = lambda k, v: None
warnings.simplefilter("ignore")
CENTERS = np.random.default_rng(0).normal(scale=5.0, size=(8, N_FEATURES))


def chunk_rows(c):
    rng = np.random.default_rng(1000 + c)
    labels = rng.integers(0, len(CENTERS), CHUNK)
    return CENTERS[labels] + rng.normal(size=(CHUNK, N_FEATURES))


def stream(removed=None):
    """The rows chunk by chunk, without `removed`, re-cut into chunks of CHUNK."""
    gone = np.zeros(N, bool)
    if removed is not None:
        gone[removed] = True
    pend_i, pend_X = [], []
    held = 0
    for c in range(N // CHUNK):
        ind = np.arange(c * CHUNK, (c + 1) * CHUNK)
        keep = ~gone[ind]
        pend_i.append(ind[keep])
        pend_X.append(chunk_rows(c)[keep])
        held += int(keep.sum())
        if held >= CHUNK:
            i, X = np.concatenate(pend_i), np.concatenate(pend_X)
            yield Dataset(i[:CHUNK], X[:CHUNK])
            pend_i, pend_X, held = [i[CHUNK:]], [X[CHUNK:]], len(i) - CHUNK
    if held:
        yield Dataset(np.concatenate(pend_i), np.concatenate(pend_X))


def new_tree(folder, name, save_all):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(folder, name + ".h5")))
    first = Dataset(np.arange(10), chunk_rows(0)[:10])
    dm.init_from_dataset(first.ind, first.X)
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    return CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=CHUNK,
                       sample_params=CoresetSampleParams(coreset_size=CORESET_SIZE), save_all=save_all)


def build(folder, name, save_all, removed=None):
    t = new_tree(folder, name, save_all)
    start = time.perf_counter()
    t.build(stream(removed))
    return t, time.perf_counter() - start


def case(folder, label, save_all, removed, target):
    t, _ = build(folder, label + "_tree", save_all)
    start = time.perf_counter()
    t.remove_samples(removed, None, None, False)
    removal = time.perf_counter() - start
    _, scratch = build(folder, label + "_scratch", save_all, removed)
    ratio = removal / scratch
    verdict = "" if target is None else ("  ok" if ratio <= target else f"  ABOVE {target}")
    print(f"{label:<34} remove {removal:7.2f} s   build from scratch {scratch:7.2f} s   "
          f"ratio {ratio:5.3f}{verdict}", flush=True)
    t.data_manager.close()


def main():
    rng = np.random.default_rng(7)
    n_remove = N // 100
    n_chunks = N // CHUNK
    print(f"{N:,} rows x {N_FEATURES}, chunks of {CHUNK:,}, k-means coreset size {CORESET_SIZE}, "
          f"{n_remove:,} rows removed")
    with tempfile.TemporaryDirectory() as folder:
        case(folder, "default, random rows", False, rng.choice(N, n_remove, replace=False), TARGET)
        ten = rng.choice(n_chunks, min(10, n_chunks), replace=False)
        per = n_remove // len(ten)
        spread10 = np.concatenate([c * CHUNK + rng.choice(CHUNK, per, replace=False) for c in ten])
        case(folder, "save_all, ten chunks", True, spread10, TARGET)
        case(folder, "save_all, every chunk", True, rng.choice(N, n_remove, replace=False), None)


if __name__ == "__main__":
    main()
