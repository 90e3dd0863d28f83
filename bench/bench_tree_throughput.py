"""Tree build throughput on the HDF5 store: the node write path, the
sequential build against plain passes over the data, the parallel road
against the sequential one, and peak memory against the number of rows.

All input is generated before the clock starts (the build's chunks are
kept in memory), and every figure comes from one run:
  - node write: one node of 2,000 x 20 float64 rows with int64 index values
    and targets, as a build writes it (`save_selected_samples_async`, the
    index rows written at `commit`), per node over 200 nodes, against raw
    h5py writing the same three arrays into a file of its own.  Shown with
    and without the commit's share, and the synchronous write for reference.
    Target: at most 2x raw h5py.
  - sequential build of 2,000,000 x 20 in chunks of 100,000, k-means coreset
    of 2,000 per node (the store keeps the samples), against one
    single-threaded `X.sum()` over the same rows.  Target: at most 26 passes.
    The same build storing every row (`save_all`) is shown for reference.
  - the same build with n_jobs 8 against n_jobs 1 (each in its own process,
    the task manager sized to the jobs).  Target: at least 4x, on 8 cores.
  - peak resident memory of a 10,000,000-row build against a 1,000,000-row
    build (each in its own process; the chunks are one pre-generated block
    given again under new index values).  Target: at most 1.1x.
Run:
    PYTHONPATH=src python3 bench/run.py tree_throughput
Smaller: THROUGHPUT_ROWS=400000 THROUGHPUT_MEMORY_ROWS=200000,2000000 ...
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from _util import best_of, report  # noqa: E402

ROWS = int(os.environ.get("THROUGHPUT_ROWS", "2000000"))
MEMORY_ROWS = [int(s) for s in os.environ.get("THROUGHPUT_MEMORY_ROWS", "1000000,10000000").split(",")]
CHUNK, NF, CORESET = 100_000, 20, 2_000


def make_tree(path, n_jobs, save_all=False):
    from tessaryn.core.coreset.brandor import CoresetKMeans
    from tessaryn.core.tree.tree import CoresetTree
    from tessaryn.core.types import CoresetSampleParams
    from tessaryn.data.common import DMSchemaHDF5
    from tessaryn.data.hdf5 import DataManagerHDF5
    if os.path.exists(path):
        os.remove(path)
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=path))
    dm.init_from_dataset(np.arange(100), np.random.default_rng(0).normal(size=(100, NF)))
    dm.set_cat_encoding_method(False)
    dm.n_jobs = n_jobs
    dm.verbose = 0
    return CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=CHUNK,
                       sample_params=CoresetSampleParams(coreset_size=CORESET),
                       coreset_params={"random_state": 0}, save_all=save_all)


def chunks(rows):
    from tessaryn.data.common import Dataset
    rng = np.random.default_rng(1)
    centers = rng.normal(scale=6.0, size=(10, NF))
    out = []
    for s in range(0, rows, CHUNK):
        labels = rng.integers(0, 10, CHUNK)
        out.append(Dataset(np.arange(s, s + CHUNK), centers[labels] + rng.normal(size=(CHUNK, NF))))
    return out


def child(kind, rows, n_jobs, folder, save_all=False):
    """One measurement in a fresh process; prints a JSON line."""
    from tessaryn.common import ThreadPoolManager
    ThreadPoolManager.max_workers = max(1, n_jobs)
    path = os.path.join(folder, f"{kind}_{rows}_{n_jobs}.h5")
    if kind == "build":
        data = chunks(rows)
        times = []
        for _ in range(2):
            t = make_tree(path, n_jobs, save_all)
            t0 = time.perf_counter()
            t.build(iter(data))
            times.append(time.perf_counter() - t0)
        print(json.dumps({"time": min(times), "shape": [len(level) for level in t.tree]}))
    else:  # memory: one pre-generated block given again under new index values
        from tessaryn.data.common import Dataset
        block = chunks(CHUNK)[0]

        def stream():
            for s in range(0, rows, CHUNK):
                yield Dataset(np.arange(s, s + CHUNK), block.X)

        t = make_tree(path, n_jobs, save_all=False)
        t.build(stream())
        # the high-water mark of this process image (ru_maxrss would carry
        # the parent's size over from before the exec)
        status = dict(line.split(":", 1) for line in open("/proc/self/status"))
        peak = int(status["VmHWM"].split()[0]) * 1024
        held = int(status["VmRSS"].split()[0]) * 1024
        print(json.dumps({"peak": peak, "held": held, "shape": [len(level) for level in t.tree]}))
    os.remove(path)


def run_child(kind, rows, n_jobs, folder, save_all=0):
    args = (kind, rows, n_jobs, folder, save_all)
    env = dict(os.environ)
    src = os.path.join(os.path.dirname(here), "src")
    env["PYTHONPATH"] = os.pathsep.join(p for p in [src, env.get("PYTHONPATH", "")] if p)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *map(str, args)],
                         capture_output=True, text=True, env=env, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def node_write(folder):
    import h5py

    import tessaryn.data.hdf5 as hdf5_module
    from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField, TargetField
    from tessaryn.data.hdf5 import DataManagerHDF5
    n, nodes = 2_000, 200
    rng = np.random.default_rng(0)
    ind, X, y = np.arange(n, dtype=np.int64), rng.normal(size=(n, NF)), rng.integers(0, 2, n).astype(np.int64)

    def manager(name):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            os.remove(path)
        dm = DataManagerHDF5(DMSchemaHDF5(db_file=path))
        dm.dataset_schema.index_col = SeqIndexField()
        dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(NF)]
        dm.data_params.target = TargetField("t", dtype="int64")
        return dm

    def ours(write, commit=True):
        dm = manager("nodes.h5")
        t0 = time.perf_counter()
        for i in range(nodes):
            write(dm, Dataset(ind + i * n, X, y), f"n{i}")
        t1 = time.perf_counter()
        dm.commit()
        t2 = time.perf_counter()
        return (t2 - t0 if commit else t1 - t0) / nodes

    def raw():
        path = os.path.join(folder, "raw.h5")
        t0 = time.perf_counter()
        with h5py.File(path, "w") as f:
            for i in range(nodes):
                f.create_dataset(f"idx/n{i}", data=ind + i * n)
                f.create_dataset(f"X/n{i}", data=X)
                f.create_dataset(f"y/n{i}", data=y)
        return (time.perf_counter() - t0) / nodes

    async_write = lambda dm, ds, node: dm.save_selected_samples_async(ds, None, node_id=node)  # noqa: E731
    sync_write = lambda dm, ds, node: dm.save_selected_samples(ds, None, node_id=node)  # noqa: E731
    base = min(raw() for _ in range(3))
    report("node write 2,000x20 (build write, no commit)", min(ours(async_write, False) for _ in range(3)),
           base, target=-2.0, baseline_name="raw h5py")
    report("node write 2,000x20 (with its commit share)", min(ours(async_write) for _ in range(3)), base,
           target=-2.0, baseline_name="raw h5py")
    hdf5_module._CHECKSUMS = False
    report("node write 2,000x20 (no checksums, no commit)", min(ours(async_write, False) for _ in range(3)),
           base, baseline_name="raw h5py")
    hdf5_module._CHECKSUMS = True
    report("node write 2,000x20 (synchronous write)", ours(sync_write), base, baseline_name="raw h5py")


def main():
    folder = tempfile.mkdtemp()
    node_write(folder)

    X = np.concatenate([c.X for c in chunks(ROWS)])
    one_sum = best_of(lambda: X.sum(), 5)
    X = None  # free the arrays before the next case
    seq = run_child("build", ROWS, 1, folder)
    passes = seq["time"] / one_sum
    print(f"sequential build {ROWS:,}x{NF} (chunks of {CHUNK:,}, coreset {CORESET:,}): {seq['time']:.2f} s = "
          f"{passes:.0f} X.sum() passes ({one_sum * 1e3:.1f} ms each)  "
          f"{'OK' if passes <= 26 else 'MISSED'} (target <= 26)", flush=True)
    every = run_child("build", ROWS, 1, folder, 1)
    print(f"  the same build storing every row: {every['time']:.2f} s = {every['time'] / one_sum:.0f} passes",
          flush=True)
    par = run_child("build", ROWS, 8, folder)
    report(f"build with n_jobs 8 against n_jobs 1 ({os.cpu_count()} cores)", par["time"], seq["time"],
           target=4.0, baseline_name="n_jobs 1")
    assert par["shape"] == seq["shape"], (par["shape"], seq["shape"])

    small, large = (run_child("memory", r, 1, folder) for r in MEMORY_ROWS)
    ratio = large["peak"] / small["peak"]
    print(f"peak RSS {MEMORY_ROWS[0]:,} rows {small['peak'] / 2**20:.0f} MiB, {MEMORY_ROWS[1]:,} rows "
          f"{large['peak'] / 2**20:.0f} MiB: {ratio:.2f}x  {'OK' if ratio <= 1.1 else 'MISSED'} (target <= 1.1x)",
          flush=True)
    grown = (large["held"] - small["held"]) / (MEMORY_ROWS[1] - MEMORY_ROWS[0])
    print(f"  resident after the build: {small['held'] / 2**20:.0f} MiB and {large['held'] / 2**20:.0f} MiB, "
          f"{grown:.1f} bytes per further row; leaf levels {small['shape']} / {large['shape']}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5],
              bool(int(sys.argv[6])) if len(sys.argv) > 6 else False)
    else:
        main()
