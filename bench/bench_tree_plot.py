"""The tree plot against the build of the same tree, measured in one run.

A classification tree service builds a tree from 100,000 rows of 10
features in chunks of 5,000 rows (20 leaves, orphan heads and a buffer
node), then plots it.  Reports the plot's time over the build's time (the
plot should take no longer than the build) and where the plot's time goes
(the layout by Graphviz's `dot`, the drawing, the saving).  Run:
    PYTHONPATH=src python3 bench/run.py tree_plot
Needs Graphviz's `dot` program.
"""
import cProfile
import os
import pstats
import sys
import tempfile
import time

import numpy as np

from tessaryn import CoresetTreeServiceRIVEX

N, D, CHUNK = int(os.environ.get("PLOT_BENCH_ROWS", "102500")), 10, 5_000

rng = np.random.default_rng(0)
X = rng.normal(size=(N, D))
y = (X[:, 0] + rng.normal(scale=0.5, size=N) > 0).astype(int)

with tempfile.TemporaryDirectory() as folder:
    service = CoresetTreeServiceRIVEX(chunk_size=CHUNK, working_directory=folder)
    service.data_manager.verbose = 0
    t0 = time.perf_counter()
    service.build(X, y)
    build = time.perf_counter() - t0

    profile = cProfile.Profile() if "--profile" in sys.argv else None
    t0 = time.perf_counter()
    if profile:
        profile.enable()
    path = service.tree.plot(folder, name="tree")
    if profile:
        profile.disable()
    plot = time.perf_counter() - t0
    size = os.path.getsize(path)
    del service

leaves = -(-N // CHUNK)
print(f"tree of {N:,} rows in chunks of {CHUNK:,} ({leaves} chunks): build {build:.3f} s, "
      f"plot {plot:.3f} s ({size / 1e3:.0f} kB PNG)")
verdict = "OK" if plot <= build else "MISSED"
print(f"plot time / build time {plot / build:.2f}  {verdict} (target <= 1.00)")
if profile:
    pstats.Stats(profile).sort_stats("cumulative").print_stats(25)
