"""Reading rows back from the SQLite store against plain sqlite3.

1,000,000 stored rows of 20 floats: get_by_index of every index into a
Dataset, against the same SELECT ... WHERE "idx" IN (...) statements run
through a plain sqlite3 cursor with fetchall turned into NumPy arrays.  The
store may take at most 1.2x the baseline's time.  Also prints read_data's
rows per second. Run:
    PYTHONPATH=src python3 bench/run.py sql_read
"""
import pathlib
import sqlite3
import tempfile
import time

import numpy as np
from _util import best_of, report

from tessaryn.data.common import Dataset, DMSchemaSqlite
from tessaryn.data.sql import DataManagerSqlite

N, COLS, FRAME = 1_000_000, 20, 100_000
rng = np.random.default_rng(0)
db = pathlib.Path(tempfile.mkdtemp()) / "read.db"
dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(db)))
ind = np.arange(N, dtype=np.int64)
X = rng.random((N, COLS))
dm.init_from_dataset(ind[:10], X[:10])
for k in range(0, N, FRAME):
    dm.save_selected_samples_async(Dataset(ind=ind[k:k + FRAME], X=X[k:k + FRAME]), None)
dm.commit()
wanted = rng.permutation(ind)
index_col = dm.index_col


def ours():
    return dm.get_by_index(wanted)


def baseline():
    conn = sqlite3.connect(db)
    parts = []
    for chunk in dm._query_params_to_chunks(wanted):
        values = chunk.tolist()
        marks = ", ".join("?" * len(values))
        cur = conn.execute(f'SELECT * FROM "{dm.table_name}" WHERE "{index_col}" IN ({marks})', values)
        parts.append(np.array(cur.fetchall()))
    conn.close()
    rows = np.concatenate(parts)
    return rows[:, 0].astype(np.int64), rows[:, 1:]


t_ours = best_of(ours, repeat=2)
t_base = best_of(baseline, repeat=2)
got = ours()
assert len(got.ind) == N and got.X.shape == (N, COLS)
order = np.argsort(got.ind)
assert np.array_equal(got.X[order], X)
report("get_by_index of 1M rows x 20 floats", t_ours, t_base, target=-1.2, baseline_name="sqlite3")

t0 = time.perf_counter()
n = sum(len(r.ind) for r in dm.read_data(100_000))
dt = time.perf_counter() - t0
print(f"read_data, chunks of 100k: {n:,} rows in {dt:.2f} s = {n / dt:,.0f} rows/s", flush=True)
