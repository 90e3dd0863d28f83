"""tessaryn.data.hdf5: a stream of partial builds against one build.

A classification tree service (`CoresetTreeServiceRIVEX`) on the HDF5 store,
chunks of 100,000 rows, 1,000,000 rows of five float features and a 0/1
target:

  - baseline: one `build` of all the rows;
  - ours: one `build` of the first 20,000 rows, then 49 `partial_build`
    calls of 20,000 rows each.

The stream appends each call's rows to the stored buffer node and drops
them once they make a leaf; the store gives that space back, so its file
stays near the size one build leaves.  Printed: the wall time of both (best
of ROUNDS runs, taking turns) and the store file's size after each, with
the target that the stream's file is at most twice the one build's.  Run:
    PYTHONPATH=src python3 bench/run.py hdf5_stream
Smaller runs: HDF5_STREAM_CALLS=20 PYTHONPATH=src python3 bench/bench_hdf5_stream.py
"""
import os
import shutil
import tempfile
import time

import numpy as np
from _util import report

from tessaryn import CoresetTreeServiceRIVEX

CHUNK = 100_000
ROWS_PER_CALL = 20_000
CALLS = int(os.environ.get("HDF5_STREAM_CALLS", "50"))
ROUNDS = int(os.environ.get("HDF5_STREAM_ROUNDS", "3"))

rng = np.random.default_rng(0)
X = rng.normal(size=(CALLS * ROWS_PER_CALL, 5))
y = (X @ [2.0, -1.0, 0.5, 0.0, 1.0] + rng.normal(size=len(X)) > 0).astype(int)
folder = tempfile.mkdtemp()


def new_service(run):
    s = CoresetTreeServiceRIVEX(data_params={"target": {"name": "label"}}, chunk_size=CHUNK,
                                coreset_params={"random_state": 0},
                                cache_dir=os.path.join(folder, run))
    s.data_manager.verbose = 0
    return s


def one_build(run):
    s = new_service(run)
    s.build(X, y)
    return s


def stream(run):
    s = new_service(run)
    for k in range(CALLS):
        part = slice(k * ROWS_PER_CALL, (k + 1) * ROWS_PER_CALL)
        (s.build if k == 0 else s.partial_build)(X[part], y[part])
    return s


def timed(fn, run):
    t0 = time.perf_counter()
    s = fn(run)
    elapsed = time.perf_counter() - t0
    size = os.path.getsize(s.data_manager.db_file)
    s.data_manager.commit()
    shutil.rmtree(os.path.join(folder, run), ignore_errors=True)
    return elapsed, size


try:
    best_one, best_stream = float("inf"), float("inf")
    for r in range(ROUNDS):
        t, one_size = timed(one_build, f"one{r}")
        best_one = min(best_one, t)
        t, stream_size = timed(stream, f"stream{r}")
        best_stream = min(best_stream, t)
    report(f"{CALLS} partial builds of {ROWS_PER_CALL} rows", best_stream, best_one,
           baseline_name="one build")
    ok = "OK" if stream_size <= 2 * one_size else "MISSED"
    print(f"{'store file after the stream':<48} ours {stream_size / 1e6:9.1f} MB  "
          f"one build {one_size / 1e6:9.1f} MB  ratio {stream_size / one_size:6.2f}x  "
          f"{ok} (target <= 2.0x)", flush=True)
finally:
    shutil.rmtree(folder, ignore_errors=True)
