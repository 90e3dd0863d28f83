"""SQLite tables of the store: tables from frames with pandas' types and the
key, exists, the insert-or-ignore append with its value conversions, and
names that need quoting."""
import datetime
import sqlite3

import numpy as np
import pandas as pd
import pytest

from tessaryn.data.common import DMSchemaSqlite
from tessaryn.data.sql import DataManagerSqlite


class NoWriter(DataManagerSqlite):
    async_save = False


@pytest.fixture(params=["memory", "file"])
def dm(request, tmp_path):
    if request.param == "memory":
        m = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    else:
        m = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "t.db")))
    yield m
    m.close()


def q(name):
    return '"' + name.replace('"', '""') + '"'


def rows(dm, table, order="1"):
    return dm._get_connection().execute(f"SELECT * FROM {q(table)} ORDER BY {order}").fetchall()


def info(dm, table):
    return [(r[1], r[2], r[5]) for r in dm._get_connection().execute(f"PRAGMA table_info({q(table)})")]


def test_table_from_frame_with_types_and_key(dm):
    df = pd.DataFrame({"k": pd.Series([], dtype="int64"), "f": pd.Series([], dtype="float32"),
                       "b": pd.Series([], dtype=bool), "s": pd.Series([], dtype=object),
                       "d": pd.Series([], dtype="datetime64[ns]")})
    dm.create_table_from_df("t", df, keys="k")
    assert info(dm, "t") == [("k", "INTEGER", 1), ("f", "REAL", 0), ("b", "INTEGER", 0),
                             ("s", "TEXT", 0), ("d", "TIMESTAMP", 0)]
    dm.create_table_from_df("two", df[["k", "f"]], keys=["k", "f"])
    assert info(dm, "two") == [("k", "INTEGER", 1), ("f", "REAL", 2)]
    dm.create_table_from_df("none", df[["k"]])
    assert info(dm, "none") == [("k", "INTEGER", 0)]
    # An object column is TEXT, as pandas declares it, with rows or without.
    dm.create_table_from_df("filled", pd.DataFrame({"s": ["x"]}))
    assert info(dm, "filled") == [("s", "TEXT", 0)]


def test_existing_table_is_replaced_empty(dm):
    dm.create_table_from_df("t", pd.DataFrame({"a": [1.0]}), keys="a")
    dm.add("t", pd.DataFrame({"a": [1.0, 2.0]}), index=False)
    dm.create_table_from_df("t", pd.DataFrame({"b": ["x"], "c": [1]}), keys="c")
    assert info(dm, "t") == [("b", "TEXT", 0), ("c", "INTEGER", 1)] and rows(dm, "t") == []


def test_exists_is_exact_and_counts_tables_only(dm):
    dm.create_table_from_df("Data", pd.DataFrame({"a": [1]}))
    conn = dm._get_connection()
    conn.execute('CREATE VIEW "v" AS SELECT 1')
    conn.execute('CREATE INDEX "ix" ON "Data" (a)')
    assert dm.exists("Data") is True
    assert [dm.exists(n) for n in ("data", "v", "ix", "missing", "Data' OR '1'='1")] == [False] * 5


NAMES = ["with blank", 'quo"te', "select", 'x"); DROP TABLE keep; --', "ümlaut"]


@pytest.mark.parametrize("name", NAMES)
def test_names_are_quoted_everywhere(dm, name):
    dm.create_table_from_df("keep", pd.DataFrame({"a": [1]}))
    df = pd.DataFrame({name: [1.0, 2.0]}, index=pd.Index([1, 2], name=name + "_i"))
    dm.create_table_from_df(name, df.reset_index(), keys=name + "_i")
    assert dm.exists(name)
    dm.add(name, df)
    dm.add(name, df)  # skipped on the key
    assert rows(dm, name) == [(1, 1.0), (2, 2.0)]
    dm.add(name + "2", df)  # a new table from the frame, index as a column
    assert info(dm, name + "2") == [(name + "_i", "INTEGER", 0), (name, "REAL", 0)]
    assert dm.exists("keep")


def test_append_to_missing_table_keeps_duplicates_and_stores_the_index(dm):
    df = pd.DataFrame({"a": [1.0, 2.0]}, index=pd.Index([5, 5], name="idx"))
    dm.add("t", df)
    dm.add("t", df)
    assert rows(dm, "t", "1, 2") == [(5, 1.0), (5, 1.0), (5, 2.0), (5, 2.0)]
    assert dm._get_connection().execute(
        "SELECT name FROM sqlite_master WHERE type='index'").fetchall() == [("ix_t_idx",)]
    dm.add("plain", pd.DataFrame({"a": [1]}), index=False)
    dm.add("unnamed", pd.DataFrame({"a": [1]}, index=[9]))
    assert info(dm, "plain") == [("a", "INTEGER", 0)]
    assert info(dm, "unnamed") == [("index", "INTEGER", 0), ("a", "INTEGER", 0)]
    assert rows(dm, "unnamed") == [(9, 1)]


def test_values_are_converted_as_pandas_writes_them(dm):
    when = datetime.datetime(2024, 5, 6, 7, 8, 9)
    df = pd.DataFrame({
        "f64": [1.5, np.nan], "f32": np.array([0.25, np.inf], dtype=np.float32),
        "i8": np.array([-3, 4], dtype=np.int8), "u64": np.array([2**63 - 1, 0], dtype=np.uint64),
        "b": [True, False], "s": ["x", None], "when": [when, pd.NaT],
        "nullable": pd.array([1, None], dtype="Int64"), "cat": pd.Categorical(["p", "q"]),
        "big": np.array([1.0, 2.0], dtype=">f8"),
    }, index=pd.Index([0, 1], name="idx"))
    dm.add("t", df)
    assert rows(dm, "t") == [
        (0, 1.5, 0.25, -3, 2**63 - 1, 1, "x", "2024-05-06 07:08:09", 1, "p", 1.0),
        (1, None, float("inf"), 4, 0, 0, None, None, None, "q", 2.0),
    ]
    assert pd.read_sql('SELECT "when" FROM t', dm._get_connection())["when"].iloc[0] == str(when)


def test_frame_changed_after_queueing_is_written_as_it_is_then(tmp_path):
    dm = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    df = pd.DataFrame({"a": np.arange(1000.0)}, index=pd.Index(np.arange(1000), name="idx"))
    dm.add("t", df, async_mode=True)
    df["a"] = -1.0  # replaces the column; the job reads whichever it meets, never freed memory
    df.drop(index=df.index[:500], inplace=True)
    dm.commit()
    n, = dm._get_connection().execute("select count(*) from t").fetchone()
    assert n in (500, 1000)


def test_a_failing_statement_stores_nothing_and_leaves_no_transaction(dm):
    dm.create_table_from_df("t", pd.DataFrame({"idx": [0], "a": [0.0]}), keys="idx")
    df = pd.DataFrame({"a": [1.0], "zz": [2.0]}, index=pd.Index([1], name="idx"))
    with pytest.raises(sqlite3.OperationalError, match="no column named zz"):
        dm.add("t", df)
    conn = dm._get_connection()
    assert not conn.in_transaction and rows(dm, "t") == []
    dm.add("t", df[["a"]])
    assert rows(dm, "t") == [(1, 1.0)]


def test_write_inside_a_callers_transaction_uses_a_savepoint():
    dm = NoWriter(DMSchemaSqlite(in_memory=True))
    conn = dm.connector
    dm.create_table_from_df("t", pd.DataFrame({"idx": [0], "a": [0.0]}), keys="idx")
    conn.execute("BEGIN")
    dm.add("t", pd.DataFrame({"a": [1.0]}, index=pd.Index([1], name="idx")))
    with pytest.raises(sqlite3.ProgrammingError):
        dm.add("t", pd.DataFrame({"a": [{}]}, index=pd.Index([2], name="idx")))
    assert conn.in_transaction, "the caller's transaction stays open"
    conn.execute("COMMIT")
    assert rows(dm, "t") == [(1, 1.0)]
