"""The estimator export of the analytics service against pandas.

A coreset of N rows x 4 floating columns (1% missing cells), every weight
above the frequency threshold so that every row is exported: the service's
save_estimator (coreset to two uncompressed CSV files: the missing-value
replacement, the integer truncation, levels, row hashes, level codes and the
writing) against pandas' to_csv of the finished estimator frame alone (the
same hashes and codes as texts, read back from our file).  Wanted: at least
3x.  N is 1,000,000 and 30,000,000 (MAX_SAMPLES); give other sizes as
arguments, e.g. `python3 bench/run.py analytics_export` or
    PYTHONPATH=src python3 bench/bench_analytics_export.py 1000000
The 30M run needs about 8 GB of memory.
"""
import contextlib
import gc
import io
import pathlib
import sys
import tempfile

import numpy as np
import pandas as pd
from _util import best_of, report

from tessaryn.services.coreset_tree.analytics import CoresetTreeServiceAnalytics

sizes = [int(a) for a in sys.argv[1:] if a.isdigit()] or [1_000_000, 30_000_000]
folder = pathlib.Path(tempfile.mkdtemp())

for n in sizes:
    rng = np.random.default_rng(0)
    X = rng.random((n, 4)) * 1000
    X[rng.random((n, 4)) < 0.01] = np.nan
    w = rng.uniform(10001.0, 1e9, n)
    svc = CoresetTreeServiceAnalytics(working_directory=folder)
    coreset = {"ind": np.arange(n), "X": X, "w": w, "n_represents": None, "props": None}
    svc.get_coreset = lambda level=0, seq_from=None, seq_to=None: coreset
    est, pre = folder / "est.csv", folder / "pre.csv"

    def ours():
        with contextlib.redirect_stdout(io.StringIO()):
            svc.save_estimator(estimator_path=est, preprocessing_data_path=pre, gzip=False)

    repeat = 3 if n <= 2_000_000 else 1
    t_ours = best_of(ours, repeat=repeat)
    X = w = coreset = None  # free the arrays before the next case
    gc.collect()
    frame = pd.read_csv(est, header=None, dtype=str, keep_default_na=False)
    assert frame.shape == (n, 2)
    t_base = best_of(lambda: frame.to_csv(folder / "pandas.csv", header=False, index=False), repeat=repeat)
    frame = None  # free the arrays before the next case
    gc.collect()
    report(f"save_estimator of {n:,} rows x 4 floats", t_ours, t_base, target=3.0,
           baseline_name="pandas to_csv")
    for f in folder.glob("*.csv"):
        f.unlink()
