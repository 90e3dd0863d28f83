"""Kernel threads at work in a build: the process's kernel pool and the
complete-chunk road of preprocessing.  Every ratio comes from one run, its
two sides measured one after the other:
  - sequential build of 2,000,000 x 20 float64 in chunks of 100,000,
    k-means coreset of 2,000 per node, chunks in memory, against one
    single-threaded `X.sum()` over the same rows.  Target: at most 12 passes.
  - the same build with 8 other CPU-bound processes running beside it, with
    the default kernel threads against TESSARYN_NUM_THREADS=1.  Target: the
    default no slower.
  - preprocessing one 100,000 x 20 float64 chunk without missing values
    (`handle_missing_and_feature_encoding` as a build calls it), one kernel
    thread against the default threads, and against the general road.
The machine's load average is printed with the figures: on a shared machine
they are noisy, the side-by-side ratios less so.
Run:
    PYTHONPATH=src python3 bench/run.py kernel_pool
Smaller: KERNEL_POOL_ROWS=400000 ...
"""
import multiprocessing as mp
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from _util import best_of, report  # noqa: E402
from bench_tree_throughput import NF, chunks  # noqa: E402

ROWS = int(os.environ.get("KERNEL_POOL_ROWS", "2000000"))
BUSY = 8


def load():
    return "load average %s" % " ".join(open("/proc/loadavg").read().split()[:3])


def build(folder, threads=None):
    """Seconds of the sequential build in a fresh process (the best of two)."""
    import json
    env = dict(os.environ)
    src = os.path.join(os.path.dirname(here), "src")
    env["PYTHONPATH"] = os.pathsep.join(p for p in [src, env.get("PYTHONPATH", "")] if p)
    env.pop("TESSARYN_NUM_THREADS", None)
    if threads:
        env["TESSARYN_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, os.path.join(here, "bench_tree_throughput.py"), "--child", "build",
                          str(ROWS), "1", folder, "0"], capture_output=True, text=True, env=env,
                         check=True).stdout
    return json.loads(out.strip().splitlines()[-1])["time"]


def spin(stop):
    x = 0
    while not stop.is_set():
        for i in range(100_000):
            x += i


def preprocessing():
    from tessaryn.data.fennic import DataAutoProcessor
    from tessaryn.services.common import CategoricalEncoding as CE
    X = np.random.default_rng(0).normal(size=(100_000, NF))
    config = {CE.ENCODING_METHOD_KEY: CE.OHE, CE.OHE: {"max_categories": 100, "min_frequency": 0.01},
              CE.TE: {"cv": 5, "random_state": None},
              CE.MIXED: {"favor_ohe_num_cats_thresh": 50, "favor_ohe_vol_pct_thresh": 0.8}}

    class GeneralRoad(DataAutoProcessor):
        @staticmethod
        def _handle_inf(arr, arr_name="X"):
            return DataAutoProcessor._handle_inf(arr, arr_name)

    def run(cls):
        p = cls(X=X, ind=np.arange(len(X)), categorical_features=[], array_features=[],
                cat_encoding_config=config, missing_replacement=[None] * NF)
        p.handle_missing_and_feature_encoding(sparse_threshold=0.01)

    def timed(cls, threads):
        if threads:
            os.environ["TESSARYN_NUM_THREADS"] = str(threads)
        else:
            os.environ.pop("TESSARYN_NUM_THREADS", None)
        return best_of(lambda: run(cls), 30)

    saved = os.environ.get("TESSARYN_NUM_THREADS")
    try:
        one, default = timed(DataAutoProcessor, 1), timed(DataAutoProcessor, None)
        general_one, general = timed(GeneralRoad, 1), timed(GeneralRoad, None)
    finally:
        if saved is None:
            os.environ.pop("TESSARYN_NUM_THREADS", None)
        else:
            os.environ["TESSARYN_NUM_THREADS"] = saved
    print(f"  ({load()})")
    report("preprocessing 100,000x20: default threads", default, one, baseline_name="1 thread")
    report("preprocessing 100,000x20: general road, 1 thread", general_one, one,
           baseline_name="fast, 1 thread")
    report("preprocessing 100,000x20: general road, default", general, default,
           baseline_name="fast, default")


def main():
    folder = tempfile.mkdtemp()
    preprocessing()

    X = np.concatenate([c.X for c in chunks(ROWS)])
    one_sum = best_of(lambda: X.sum(), 5)
    X = None  # free the arrays before the next case
    seq = build(folder)
    passes = seq / one_sum
    print(f"sequential build {ROWS:,}x{NF}: {seq:.2f} s = {passes:.1f} X.sum() passes ({one_sum * 1e3:.1f} ms each)"
          f"  {'OK' if passes <= 12 else 'MISSED'} (target <= 12)  ({load()})", flush=True)
    seq_one = build(folder, 1)
    report("  the same build, TESSARYN_NUM_THREADS=1", seq_one, seq, baseline_name="default")

    stop = mp.Event()
    busy = [mp.Process(target=spin, args=(stop,), daemon=True) for _ in range(BUSY)]
    for p in busy:
        p.start()
    try:
        time.sleep(1.0)
        # alternated, so that a change of the machine's load falls on both sides
        default, single = float("inf"), float("inf")
        for _ in range(2):
            default, single = min(default, build(folder)), min(single, build(folder, 1))
        print(f"  ({load()}, {BUSY} spinning processes beside)")
    finally:
        stop.set()
        for p in busy:
            p.join(10)
    report(f"build beside {BUSY} busy processes: default threads", default, single, target=-1.0,
           baseline_name="1 thread")


if __name__ == "__main__":
    main()
