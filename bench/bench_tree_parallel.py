"""The coreset-tree build of bench_tree_build (clustered rows of 20 features in
chunks of 100,000, k-means coreset of 2,000 per node, HDF5 store) with the
data manager's n_jobs at 1, 2, 4 and 8.

n_jobs 1 is the sequential road and the baseline; above 1 the chunks are
built as tasks of the task manager with that many worker threads.  Each
setting runs in its own process (the manager's threads are made once per
process), best of two builds.  Reports the speed-up over the sequential road
and whether the tree is the same: level shapes, the samples of every node,
its represented count and its weight total.  Run:
    PYTHONPATH=src python3 bench/run.py tree_parallel
Smaller: TREE_PARALLEL_ROWS=400000 PYTHONPATH=src python3 bench/bench_tree_parallel.py
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

ROWS = int(os.environ.get("TREE_PARALLEL_ROWS", "1600000"))
JOBS = [1, 2, 4, 8]


def child(n_jobs, rows, directory):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import numpy as np

    from tessaryn.common import ThreadPoolManager
    ThreadPoolManager.max_workers = n_jobs
    import bench_tree_build as base
    from tessaryn.core.tree.tree import CoresetTree
    from tessaryn.core.types import CoresetSampleParams
    from tessaryn.data.common import DMSchemaHDF5
    from tessaryn.data.hdf5 import DataManagerHDF5

    def build(n, name):
        dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(directory, f"{name}_{n_jobs}.h5")))
        first = next(base.stream(n))
        dm.init_from_dataset(first.ind[:100], first.X[:100])
        dm.set_cat_encoding_method(False)
        dm.n_jobs = n_jobs
        tree = CoresetTree(coreset_cls=base.CoresetKMeans, data_manager=dm, chunk_size=base.CHUNK,
                           sample_params=CoresetSampleParams(coreset_size=base.CORESET_SIZE),
                           coreset_params={"random_state": 0})
        t0 = time.perf_counter()
        tree.build(base.stream(n))
        return tree, time.perf_counter() - t0

    build(base.CHUNK * 2, "warm")  # first-use costs stay out of the figures
    best, tree = float("inf"), None
    for run in range(2):
        tree, elapsed = build(rows, f"run{run}")
        best = min(best, elapsed)
    digest = hashlib.sha256()
    for level in tree.tree:
        for node in level:
            digest.update(np.sort(node.indexes).tobytes())
            digest.update(repr((node.n_represents, round(float(np.sum(node.weights)), 3))).encode())
    print(json.dumps({"seconds": best, "shape": [len(level) for level in tree.tree],
                      "digest": digest.hexdigest()}))


def main():
    print(f"{ROWS:,} rows in chunks of 100,000 x 20 features, k-means coreset of 2,000 per node, "
          f"{os.cpu_count()} CPUs\n")
    results = {}
    with tempfile.TemporaryDirectory() as directory:
        for n_jobs in JOBS:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(n_jobs), str(ROWS),
                                  directory], capture_output=True, text=True, check=True)
            results[n_jobs] = json.loads(out.stdout.strip().splitlines()[-1])
    base = results[1]
    for n_jobs in JOBS:
        r = results[n_jobs]
        same = r["shape"] == base["shape"] and r["digest"] == base["digest"]
        print(f"n_jobs {n_jobs}: {r['seconds']:7.2f} s  speed-up over sequential {base['seconds'] / r['seconds']:5.2f}x"
              f"  levels {r['shape']}  same tree: {'yes' if same else 'NO'}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        main()
