"""A k-means tree service built through the service base's roads, against
the coreset tree's own build on the same rows: 1,000,000 x 20 float rows in
chunks of 100,000, a k-means coreset of 2,000 per node, on the HDF5 store.

  - baseline: `CoresetTree.build` alone on a store initialised from the
    first chunk (as bench_tree_build.py does);
  - array road: `_build` from input tuples (normalisation, the data
    manager's init from the first record and its per-record preprocessing,
    the tree service's hook);
  - frame road: `_build_from_df` from data frames of the same rows.

The rows are made before the timings; each figure is the best of five
runs, the three builds taking turns; wall-clock and process CPU time (the
latter is steadier on a loaded machine).  Run:
    PYTHONPATH=src python3 bench/run.py service_build
Smaller runs: SERVICE_BENCH_ROWS=300000 PYTHONPATH=src python3 bench/bench_service_build.py
"""
import os
import tempfile
import time

import numpy as np
import pandas as pd

from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import DMSchemaHDF5, Dataset
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.services.coreset_tree._base import CoresetTreeService
from tessaryn.services.coreset_tree._mixin import CoresetTreeServiceUnsupervisedMixin

CHUNK = 100_000
N_FEATURES = 20
K = 10
CORESET_SIZE = 2_000
N_ROWS = int(os.environ.get("SERVICE_BENCH_ROWS", "1000000"))
ROUNDS = int(os.environ.get("SERVICE_BENCH_ROUNDS", "5"))



class KMeansTreeService(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetKMeans


def make_chunks(n):
    centers = np.random.default_rng(0).normal(scale=6.0, size=(K, N_FEATURES))
    out = []
    for c in range(n // CHUNK):
        rng = np.random.default_rng(100 + c)
        labels = rng.integers(0, K, size=CHUNK)
        out.append((np.arange(c * CHUNK, (c + 1) * CHUNK),
                    centers[labels] + rng.normal(size=(CHUNK, N_FEATURES))))
    return out


def tree_alone(chunks, directory, run):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(directory, f"tree_{run}.h5")))
    ind, X = chunks[0]
    dm.init_from_dataset(ind, X)
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    tree = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=CHUNK,
                       sample_params=CoresetSampleParams(coreset_size=CORESET_SIZE),
                       coreset_params={"random_state": 0})
    tree.build(Dataset(ind, X) for ind, X in chunks)
    return tree


def new_service(directory):
    s = KMeansTreeService(chunk_size=CHUNK, data_tuning_params={"coreset_size": [CORESET_SIZE]},
                          coreset_params={"random_state": 0}, working_directory=directory)
    s.data_manager.verbose = 0
    return s


def array_road(chunks, directory, run):
    s = new_service(directory)
    s._build((ind, X) for ind, X in chunks)
    return s


def frame_road(frames, directory, run):
    s = new_service(directory)
    s._build_from_df(iter(frames))
    return s


def main():
    chunks = make_chunks(N_ROWS)
    names = [f"f{j}" for j in range(N_FEATURES)]
    frames = [pd.DataFrame(X, columns=names) for _, X in chunks]
    print(f"{N_ROWS:,} rows x {N_FEATURES} features in chunks of {CHUNK:,}, "
          f"k-means coreset of {CORESET_SIZE:,} per node, HDF5 store\n")
    with tempfile.TemporaryDirectory() as directory:
        # first-use costs (imports, caches) stay out of the figures
        tree_alone(chunks[:1], directory, "warm")
        array_road(chunks[:1], directory, "warm")
        frame_road(frames[:1], directory, "warm")
        names = ("tree alone", "array road", "frame road")
        wall = dict.fromkeys(names, float("inf"))
        cpu = dict.fromkeys(names, float("inf"))
        for run in range(ROUNDS):
            for name, fn, data in zip(names, (tree_alone, array_road, frame_road), (chunks, chunks, frames)):
                t0, c0 = time.perf_counter(), time.process_time()
                result = fn(data, directory, run)
                wall[name] = min(wall[name], time.perf_counter() - t0)
                cpu[name] = min(cpu[name], time.process_time() - c0)
                tree = result if isinstance(result, CoresetTree) else result.tree
                assert sum(n.n_represents_total for n in tree.tree[0]) > 0
                del result, tree
        for name in names:
            print(f"{name:>11}: wall {wall[name]:6.2f} s ({wall[name] / wall[names[0]]:4.2f}x)   "
                  f"CPU {cpu[name]:6.2f} s ({cpu[name] / cpu[names[0]]:4.2f}x the tree build alone)",
                  flush=True)
        print("\n  the array road should cost at most 1.2x the tree build alone")


if __name__ == "__main__":
    main()
