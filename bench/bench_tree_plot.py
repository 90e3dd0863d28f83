"""The tree plot against the build of the same tree, measured in one run.

A classification tree service builds a tree from 102,500 rows of 10
features in chunks of 5,000 rows (20 leaves, orphan heads and a buffer
node), then plots it twice in the same process: the first plot pays the
one-time costs (imports, font cache, parser set-up), the second is what
every further plot costs.  Reports each plot's time over the build's time
(the plot should take no longer than the build) and where each plot's time
goes: the layout by Graphviz's `dot` (of it, pydot reading dot's output
back), networkx's drawing, and the saving (matplotlib's savefig, which with
a tight bounding box draws the figure once to measure it and once to write
the PNG).  Run:
    PYTHONPATH=src python3 bench/run.py tree_plot
    PYTHONPATH=src python3 bench/bench_tree_plot.py --profile   # adds a profile of the second plot
Needs Graphviz's `dot` program.
"""
import collections
import contextlib
import cProfile
import os
import pstats
import sys
import tempfile
import time

import matplotlib.figure
import networkx as nx
import numpy as np
import pydot

import tessaryn.core.tree.tree as tree_module
from tessaryn import CoresetTreeServiceRIVEX

N, D, CHUNK = int(os.environ.get("PLOT_BENCH_ROWS", "102500")), 10, 5_000

spent = collections.defaultdict(float)


@contextlib.contextmanager
def timing(owner, name, key):
    """Adds the time of every call of owner.name to spent[key]."""
    original = getattr(owner, name)

    def timed(*args, **kwargs):
        t0 = time.perf_counter()
        try:
            return original(*args, **kwargs)
        finally:
            spent[key] += time.perf_counter() - t0

    setattr(owner, name, timed)
    try:
        yield
    finally:
        setattr(owner, name, original)


rng = np.random.default_rng(0)
X = rng.normal(size=(N, D))
y = (X[:, 0] + rng.normal(scale=0.5, size=N) > 0).astype(int)

with tempfile.TemporaryDirectory() as folder:
    service = CoresetTreeServiceRIVEX(chunk_size=CHUNK, working_directory=folder)
    service.data_manager.verbose = 0
    t0 = time.perf_counter()
    service.build(X, y)
    build = time.perf_counter() - t0

    plots = []
    with contextlib.ExitStack() as stack:
        stack.enter_context(timing(tree_module, "graphviz_layout", "layout"))
        stack.enter_context(timing(pydot, "graph_from_dot_data", "reading dot's output"))
        stack.enter_context(timing(nx, "draw", "draw"))
        stack.enter_context(timing(matplotlib.figure.Figure, "savefig", "savefig"))
        for k in range(2):
            spent.clear()
            t0 = time.perf_counter()
            path = service.tree.plot(folder, name=f"tree{k}")
            plots.append((time.perf_counter() - t0, dict(spent), os.path.getsize(path)))

    profile = None
    if "--profile" in sys.argv:
        profile = cProfile.Profile()
        profile.enable()
        service.tree.plot(folder, name="profiled")
        profile.disable()
    del service

leaves = -(-N // CHUNK)
print(f"tree of {N:,} rows in chunks of {CHUNK:,} ({leaves} chunks): build {build:.3f} s")
for label, (plot, parts, size) in zip(["first plot ", "second plot"], plots):
    shown = ", ".join(f"{key} {value:.3f} s" for key, value in parts.items())
    print(f"{label} {plot:.3f} s ({size / 1e3:.0f} kB PNG): {shown}")
for label, (plot, _, _) in zip(["first plot ", "second plot"], plots):
    verdict = "OK" if plot <= build else "MISSED"
    print(f"{label} time / build time {plot / build:.2f}  {verdict} (target <= 1.00)")
if profile:
    pstats.Stats(profile).sort_stats("cumulative").print_stats(25)
