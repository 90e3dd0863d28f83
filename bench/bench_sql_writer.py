"""Appending to the SQLite store against plain sqlite3.

1,000,000 rows of 20 floats with an int64 index, in frames of 100,000
rows, written by add(..., async_mode=True) and one commit() into a file
store, against plain sqlite3 executemany of the same rows (itertuples) into
the same table of a write-ahead-log file, one transaction per frame.  The
store may take at most the baseline's time.

Then the writes of a tree build on the store: 200,000 rows in frames of
1,000 (a build writes a frame per node), queued inside the build's
transaction (_begin_write_log ... _end_write_log, as a build makes them), against
the same plain sqlite3 baseline with its frames of 1,000. Run:
    PYTHONPATH=src python3 bench/run.py sql_writer
"""
import pathlib
import sqlite3
import tempfile

import numpy as np
import pandas as pd
from _util import best_of, report

from tessaryn.data.common import DMSchemaSqlite
from tessaryn.data.sql import DataManagerSqlite

N, FRAME, COLS = 1_000_000, 100_000, 20
rng = np.random.default_rng(0)
frames = [pd.DataFrame(rng.random((FRAME, COLS)), columns=[f"f{i}" for i in range(COLS)],
                       index=pd.Index(np.arange(k, k + FRAME, dtype=np.int64), name="idx"))
          for k in range(0, N, FRAME)]
layout = frames[0].iloc[:0].reset_index()
tmp = pathlib.Path(tempfile.mkdtemp())
run = [0]


def fresh_path():
    run[0] += 1
    return tmp / f"r{run[0]}.db"


def ours():
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(fresh_path())))
    dm.create_table_from_df("data", layout, keys="idx")
    for df in frames:
        dm.add("data", df, async_mode=True)
    dm.commit()
    return dm


def baseline():
    path = fresh_path()
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(path)))
    dm.create_table_from_df("data", layout, keys="idx")  # the same table
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL;")
    marks = ", ".join("?" * (COLS + 1))
    stmt = f'INSERT OR IGNORE INTO "data" VALUES ({marks})'
    for df in frames:
        conn.execute("BEGIN")
        conn.executemany(stmt, df.itertuples(index=True, name=None))
        conn.execute("COMMIT")
    conn.close()


t_ours = best_of(ours, repeat=2)
t_base = best_of(baseline, repeat=2)
dm = ours()
assert dm._get_connection().execute("select count(*) from data").fetchone() == (N,)
report("add 1M x 20 floats, frames of 100k, one commit", t_ours, t_base, target=-1.0,
       baseline_name="sqlite3")


# ------------------------------------------------------------ a build's writes
SMALL, NB = 1_000, 200
small = [pd.DataFrame(rng.random((SMALL, COLS)), columns=[f"f{i}" for i in range(COLS)],
                      index=pd.Index(np.arange(k, k + SMALL, dtype=np.int64), name="idx"))
         for k in range(0, SMALL * NB, SMALL)]


def ours_build():
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(fresh_path())))
    dm.create_table_from_df("data", layout, keys="idx")
    token = dm._begin_write_log()
    for df in small:
        dm.add("data", df, async_mode=True)
    dm.commit()
    dm._end_write_log(token)
    return dm


def baseline_build():
    path = fresh_path()
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(path)))
    dm.create_table_from_df("data", layout, keys="idx")
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL;")
    stmt = f'INSERT OR IGNORE INTO "data" VALUES ({", ".join("?" * (COLS + 1))})'
    for df in small:
        conn.execute("BEGIN")
        conn.executemany(stmt, df.itertuples(index=True, name=None))
        conn.execute("COMMIT")
    conn.close()


t_ours = best_of(ours_build, repeat=3)
t_base = best_of(baseline_build, repeat=3)
dm = ours_build()
assert dm._get_connection().execute("select count(*) from data").fetchone() == (SMALL * NB,)
report("a build's writes: 200k x 20 floats, frames of 1k", t_ours, t_base, target=-1.0,
       baseline_name="sqlite3")
