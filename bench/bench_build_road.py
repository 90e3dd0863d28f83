"""A build that uses the machine: the sequential build against plain passes
over the data, the parallel road against the sequential one, and peak
memory against the number of rows for a k-means and a classification tree.
Every ratio comes from one run, its two sides measured one after the other,
each in a fresh process:
  - sequential build of 2,000,000 x 20 float64 in chunks of 100,000, k-means
    coreset of 2,000 per node, chunks in memory, against one single-threaded
    `X.sum()` over the same rows.  Target: at most 12 passes.
  - the same build with n_jobs 8 against n_jobs 1, both with the default
    kernel threads.  Target: at least 2x on an otherwise idle 8-core machine.
    The two trees must be the same (levels, samples, weights).
  - the build of 1,000,000 x 10 in chunks of 10,000 against the same rows in
    chunks of 100,000, k-means coreset of 1,000 per node, each in a fresh
    process.  Target: at most 1.6x.
  - peak resident memory (the process's high-water mark) of a 10,000,000-row
    build over that of a 1,000,000-row build, for `CoresetKMeans` and for
    `CoresetLG` with a label, with chunks of 100,000 rows (target at most
    1.10x) and of 10,000 rows (target at most 1.25x); coreset of 2,000 and
    of 1,000 per node.  The chunks are one pre-generated block given again
    under new index values.
The machine's load average is printed with the figures: on a shared machine
the times are noisy, the side-by-side ratios less so.
Run:
    PYTHONPATH=src python3 bench/run.py build_road
Smaller: BUILD_ROAD_ROWS=400000 BUILD_ROAD_MEMORY_ROWS=200000,2000000 ...
Parts only: BUILD_ROAD_PARTS=passes,parallel,small,memory
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)

ROWS = int(os.environ.get("BUILD_ROAD_ROWS", "2000000"))
MEMORY_ROWS = [int(s) for s in os.environ.get("BUILD_ROAD_MEMORY_ROWS", "1000000,10000000").split(",")]
PARTS = os.environ.get("BUILD_ROAD_PARTS", "passes,parallel,small,memory").split(",")
# the small-chunk builds: rows, features, coreset per node
SMALL_ROWS, SMALL_NF, SMALL_CORESET = 1_000_000, 10, 1_000
NF, CORESET = 20, 2_000
# chunk size -> coreset size of the memory builds (a coreset of at most a
# fifth of a chunk)
MEMORY_CHUNKS = {100_000: (2_000, 1.10), 10_000: (1_000, 1.25)}


def load():
    return "load average %s" % " ".join(open("/proc/loadavg").read().split()[:3])


def make_tree(path, n_jobs, coreset_cls, chunk, coreset, labelled, nf=NF):
    from tessaryn.core.tree.tree import CoresetTree
    from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification
    from tessaryn.data.common import DMSchemaHDF5
    from tessaryn.data.hdf5 import DataManagerHDF5
    if os.path.exists(path):
        os.remove(path)
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=path))
    rng = np.random.default_rng(0)
    if labelled:
        dm.init_from_dataset(np.arange(100), rng.normal(size=(100, nf)), np.arange(100) % 3)
        params = CoresetSampleParamsClassification(coreset_size=coreset)
    else:
        dm.init_from_dataset(np.arange(100), rng.normal(size=(100, nf)))
        params = CoresetSampleParams(coreset_size=coreset)
    dm.set_cat_encoding_method(False)
    dm.n_jobs = n_jobs
    dm.verbose = 0
    return CoresetTree(coreset_cls=coreset_cls, data_manager=dm, chunk_size=chunk, sample_params=params,
                       coreset_params={"random_state": 0})


def chunks(rows, chunk, labelled=False, nf=NF):
    from tessaryn.data.common import Dataset
    rng = np.random.default_rng(1)
    centers = rng.normal(scale=6.0, size=(10, nf))
    out = []
    for s in range(0, rows, chunk):
        labels = rng.integers(0, 10, chunk)
        X = centers[labels] + rng.normal(size=(chunk, nf))
        out.append(Dataset(np.arange(s, s + chunk), X, labels % 3 if labelled else None))
    return out


def digest(tree):
    h = hashlib.sha256()
    for level in tree.tree:
        for node in level:
            h.update(np.asarray(node.indexes).tobytes())
            h.update(np.asarray(node.weights, dtype=np.float64).tobytes())
            h.update(repr(node.n_represents).encode())
    return h.hexdigest()


def child(kind, rows, n_jobs, folder, chunk, coreset_name):
    """One measurement in a fresh process; prints a JSON line."""
    from tessaryn.common import ThreadPoolManager
    from tessaryn.core.coreset.brandor import CoresetKMeans
    from tessaryn.core.coreset.coreset_lg import CoresetLG
    ThreadPoolManager.max_workers = max(1, n_jobs)
    cls = {"kmeans": CoresetKMeans, "lg": CoresetLG}[coreset_name]
    labelled = coreset_name == "lg"
    path = os.path.join(folder, f"{kind}_{rows}_{n_jobs}_{chunk}_{coreset_name}.h5")
    if kind in ("build", "small"):
        small = kind == "small"
        data = chunks(rows, chunk, labelled, SMALL_NF if small else NF)
        coreset = SMALL_CORESET if small else CORESET
        nf = SMALL_NF if small else NF
        make_tree(path, n_jobs, cls, chunk, coreset, labelled, nf).build(iter(data[:2]))  # first-use costs
        times = []
        for _ in range(2 if small else 3):
            t = make_tree(path, n_jobs, cls, chunk, coreset, labelled, nf)
            t0 = time.perf_counter()
            t.build(iter(data))
            times.append(time.perf_counter() - t0)
        print(json.dumps({"time": min(times), "shape": [len(level) for level in t.tree], "digest": digest(t)}))
    else:  # memory: one pre-generated block given again under new index values
        from tessaryn.data.common import Dataset
        block = chunks(chunk, chunk, labelled)[0]

        def stream():
            for s in range(0, rows, chunk):
                yield Dataset(np.arange(s, s + chunk), block.X, block.y)

        coreset = MEMORY_CHUNKS[chunk][0]
        t = make_tree(path, n_jobs, cls, chunk, coreset, labelled)
        t.build(stream())
        # the high-water mark of this process image (ru_maxrss would carry
        # the parent's size over from before the exec)
        status = dict(line.split(":", 1) for line in open("/proc/self/status"))
        peak = int(status["VmHWM"].split()[0]) * 1024
        held = int(status["VmRSS"].split()[0]) * 1024
        print(json.dumps({"peak": peak, "held": held, "nodes": sum(len(level) for level in t.tree)}))
    os.remove(path)


def run_child(kind, rows, n_jobs, folder, chunk=100_000, coreset_name="kmeans"):
    args = (kind, rows, n_jobs, folder, chunk, coreset_name)
    env = dict(os.environ)
    src = os.path.join(os.path.dirname(here), "src")
    env["PYTHONPATH"] = os.pathsep.join(p for p in [src, env.get("PYTHONPATH", "")] if p)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *map(str, args)],
                         capture_output=True, text=True, env=env, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def verdict(ok):
    return "OK" if ok else "MISSED"


def main():
    folder = tempfile.mkdtemp()
    print(f"{os.cpu_count()} CPUs, {load()}", flush=True)
    seq = None
    if "passes" in PARTS or "parallel" in PARTS:
        X = np.concatenate([c.X for c in chunks(ROWS, 100_000)])
        sums = []
        for _ in range(5):
            t0 = time.perf_counter()
            X.sum()
            sums.append(time.perf_counter() - t0)
        one_sum = min(sums)
        del X
        seq = run_child("build", ROWS, 1, folder)
        passes = seq["time"] / one_sum
        print(f"sequential build {ROWS:,}x{NF} (chunks of 100,000, coreset {CORESET:,}): {seq['time']:.3f} s = "
              f"{passes:.1f} X.sum() passes ({one_sum * 1e3:.1f} ms each)  {verdict(passes <= 12)} "
              f"(target <= 12)  ({load()})", flush=True)
    if "parallel" in PARTS:
        par = run_child("build", ROWS, 8, folder)
        again = run_child("build", ROWS, 1, folder)
        base = min(seq["time"], again["time"])
        same = par["shape"] == seq["shape"] and par["digest"] == seq["digest"] == again["digest"]
        print(f"n_jobs 8 against n_jobs 1: {par['time']:.3f} s against {base:.3f} s = {base / par['time']:.2f}x  "
              f"{verdict(base / par['time'] >= 2)} (target >= 2x on an idle 8-core machine)  "
              f"same tree: {'yes' if same else 'NO'}  ({load()})", flush=True)
    if "small" in PARTS:
        large = run_child("small", SMALL_ROWS, 1, folder, 100_000)
        small = run_child("small", SMALL_ROWS, 1, folder, 10_000)
        ratio = small["time"] / large["time"]
        print(f"build {SMALL_ROWS:,}x{SMALL_NF} (coreset {SMALL_CORESET:,}) in chunks of 10,000 against chunks of "
              f"100,000: {small['time']:.3f} s against {large['time']:.3f} s = {ratio:.2f}x  "
              f"{verdict(ratio <= 1.6)} (target <= 1.6x)  ({load()})", flush=True)
    if "memory" in PARTS:
        for name in ("kmeans", "lg"):
            for chunk, (coreset, target) in MEMORY_CHUNKS.items():
                small, large = (run_child("memory", r, 1, folder, chunk, name) for r in MEMORY_ROWS)
                ratio = large["peak"] / small["peak"]
                per_node = (large["held"] - small["held"]) / max(1, large["nodes"] - small["nodes"])
                print(f"peak RSS {name}, chunks of {chunk:,} (coreset {coreset:,}): {MEMORY_ROWS[0]:,} rows "
                      f"{small['peak'] / 2**20:.0f} MiB, {MEMORY_ROWS[1]:,} rows {large['peak'] / 2**20:.0f} MiB: "
                      f"{ratio:.2f}x  {verdict(ratio <= target)} (target <= {target:.2f}x); "
                      f"{per_node / 1024:.1f} KiB held per further node  ({load()})", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6]), sys.argv[7])
    else:
        main()
