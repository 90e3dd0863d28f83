"""SQLite connections of the store: the library version and the bound of
query parameters, both kinds of connection with their settings, the missing
database error, the storage properties and the parameters."""
import sqlite3
import threading

import pytest

from _support import assert_survived, run_python
from tessaryn.data.common import DMSchemaSqlite
from tessaryn.data.sql import DataManagerSqlite, sqlite_version


def test_version_functions():
    assert sqlite_version() == sqlite3.sqlite_version
    assert DataManagerSqlite.sql_version() == sqlite3.sqlite_version
    expected = 100000 if sqlite3.sqlite_version_info >= (3, 32, 0) else 999
    assert DataManagerSqlite.MAX_QUERY_VARIABLES_NUMBER == expected


@pytest.mark.parametrize("version, bound", [
    ("3.31.1", 999), ("3.32.0", 100000), ("3.45.1", 100000),
    ("3.9.2", 999),      # numbers, not text: 9 < 32
    ("3.100.0", 100000),  # numbers, not text: 100 > 32
    ("3.4.0", 999),
])
def test_bound_of_query_parameters_compares_version_numbers(version, bound):
    r = run_python(f"""
        import sqlite3
        real = sqlite3.connect
        class Fake:
            def execute(self, sql):
                assert sql == "select sqlite_version();"
                return self
            def fetchone(self):
                return ({version!r},)
            def close(self):
                pass
        sqlite3.connect = lambda *a, **k: Fake()
        from tessaryn.data.sql import DataManagerSqlite
        print(DataManagerSqlite.MAX_QUERY_VARIABLES_NUMBER)
    """)
    assert_survived(r)
    assert r.stdout.split() == [str(bound)], r.stderr


def test_in_memory_connection_is_kept_and_creates_no_file(tmp_path):
    db = tmp_path / "nested" / "m.db"
    dm = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    dm.db_file = str(db)
    assert dm._get_connection() is dm._get_connection() is dm.connector is dm._connector
    conn = dm._get_connection()
    assert conn.isolation_level is None
    assert conn.execute("PRAGMA busy_timeout").fetchone() == (1800 * 1000,)
    dm.create_table_from_df("t", __import__("pandas").DataFrame({"a": [1.0]}))
    assert not (tmp_path / "nested").exists()


def test_file_connections_are_new_each_time_with_their_settings(tmp_path):
    db = tmp_path / "a" / "b" / "f.db"

    class Quick(DataManagerSqlite):
        connection_timeout = 7

    dm = Quick(DMSchemaSqlite(db_file=str(db)))
    c1, c2 = dm._get_connection(), dm._get_connection()
    assert c1 is not c2 and db.exists(), "the folder chain and the file are created"
    assert dm.connector is not dm.connector and dm._connector is None
    assert c1.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert c1.execute("PRAGMA busy_timeout").fetchone() == (7000,), "the subclass's timeout"
    assert c1.isolation_level is None
    c1.execute("CREATE TABLE x (a)")
    c1.execute("INSERT INTO x VALUES (1)")
    assert c2.execute("SELECT a FROM x").fetchall() == [(1,)], "each statement is committed"
    out = []
    t = threading.Thread(target=lambda: out.append(c1.execute("SELECT a FROM x").fetchall()))
    t.start()
    t.join()
    assert out == [[(1,)]], "usable from another thread"


def test_missing_database_is_refused_at_first_use():
    dm = DataManagerSqlite(DMSchemaSqlite(in_memory=False, db_file=None))
    for op in (dm._get_connection, lambda: dm.exists("t"), lambda: dm.connector):
        with pytest.raises(RuntimeError, match="^Cannot connect to database. Either in_memory or "
                                               "db_file are required$"):
            op()


def test_properties_and_parameters(tmp_path):
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "p.db")))
    assert dm.db_file == str(tmp_path / "p.db") and dm.in_memory is False
    for value, expected in [("", None), (None, None), (tmp_path / "q.db", str(tmp_path / "q.db"))]:
        dm.db_file = value
        assert dm.schema.db_file == expected
    with pytest.raises(AttributeError):
        dm.in_memory = True
    sentinel = object()
    dm.connector = sentinel
    assert dm._connector is sentinel and dm.connector is sentinel

    params = dm.get_params()
    assert params == dm.schema.to_dict(), "nothing added before a save"
    mem = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    mem._db_file_bk = "saved.db"
    params = mem.get_params()
    assert (params["db_file"], params["in_memory"]) == ("saved.db", False)
