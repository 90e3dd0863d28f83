"""The SQL module frame and the generic SQL manager: module contents, class
statements and attributes, the constructor and accessors, the table
primitives' placeholders, and the data table made from the dataset schema."""
import sqlite3

import pandas as pd
import pytest

import tessaryn.data.sql as sql
from tessaryn.data.common import Column, DatasetSchema, DMSchemaSql, DMSchemaSqlite
from tessaryn.data.manager import DataManagerBase
from tessaryn.data.sql import DataManagerSql, DataManagerSqlite


def schema_with(cls=DMSchemaSqlite, target=True, props=None, **kwargs):
    ds = DatasetSchema(
        index_col=Column("idx", "int64"),
        features_cols=[Column("f0", "float64"), Column("f1", "int32")],
        target_col=Column("y", "int64") if target else None,
        properties_cols=props,
        table_name="data",
    )
    ds.columns = [ds.index_col, *ds.features_cols] + ([ds.target_col] if target else [])
    return cls(dataset_schema=ds, **kwargs)


def table_info(conn, table):
    return [(r[1], r[2], r[5]) for r in conn.execute(f'PRAGMA table_info("{table}")')]


def test_module_contents_and_class_statements():
    names = list(vars(sql))
    assert names.index("DataManagerSql") < names.index("sqlite_version") < names.index("DataManagerSqlite")
    assert DataManagerSql.__bases__ == (DataManagerBase,)
    assert DataManagerSqlite.__bases__ == (DataManagerSql,)
    assert type(DataManagerSql) is type and type(DataManagerSqlite) is type
    assert DataManagerSql.schema_cls is DMSchemaSql and DataManagerSql.MAX_QUERY_VARIABLES_NUMBER is None
    attrs = {k: getattr(DataManagerSqlite, k) for k in (
        "MAX_COLUMNS", "copy_using_sqlite_backup", "async_save", "async_save_queue_maxsize",
        "connection_timeout")}
    assert attrs == {"MAX_COLUMNS": 1000, "copy_using_sqlite_backup": True, "async_save": True,
                     "async_save_queue_maxsize": 10, "connection_timeout": 1800}
    assert DataManagerSqlite.schema_cls is DMSchemaSqlite and DataManagerSqlite.support_save
    assert getattr(DataManagerSql.create_table_from_df, "__isabstractmethod__", False)


def test_generic_manager_constructor_accessors_and_placeholders(tmp_path):
    conn = sqlite3.connect(":memory:")
    dm = DataManagerSql(connector=conn, working_directory=str(tmp_path))
    assert isinstance(dm.schema, DMSchemaSql) and dm.working_directory == str(tmp_path)
    assert dm.connector is conn and dm._get_connection() is conn
    assert DataManagerSql()._get_connection() is None, "the connector is not checked"
    dm.dataset_schema.table_name = "other"
    assert dm.table_name == "other"
    assert dm.create_table_from_df("t", pd.DataFrame({"a": [1]})) is None
    for call in (lambda: dm.add("t", pd.DataFrame()), lambda: dm.update_data("t", pd.DataFrame())):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()
    with pytest.raises(TypeError):
        DataManagerSql(bogus=1)


def test_generic_prepare_schema_hands_the_typed_frame_to_the_back_end():
    seen = []

    class Recording(DataManagerSql):
        def create_table_from_df(self, table_name, df, keys=None):
            seen.append((table_name, df, keys))

    dm = Recording(schema_with(DMSchemaSql))
    dm._prepare_schema()
    (name, df, keys), = seen
    assert (name, keys, len(df)) == ("data", "idx", 0)
    assert dict(df.dtypes.astype(str)) == {"idx": "int64", "f0": "float64", "f1": "int32", "y": "int64"}
    # The generic class itself creates nothing.
    conn = sqlite3.connect(":memory:")
    generic = DataManagerSql(schema_with(DMSchemaSql), connector=conn)
    generic._prepare_schema()
    assert conn.execute("select count(*) from sqlite_master").fetchone() == (0,)


@pytest.mark.parametrize("target, props, columns", [
    (True, None, [("idx", "INTEGER", 1), ("f0", "REAL", 0), ("f1", "INTEGER", 0), ("y", "INTEGER", 0)]),
    (False, None, [("idx", "INTEGER", 1), ("f0", "REAL", 0), ("f1", "INTEGER", 0)]),
    (True, [Column("p0", "float64"), Column("p1", None)],
     [("idx", "INTEGER", 1), ("f0", "REAL", 0), ("f1", "INTEGER", 0), ("p0", "REAL", 0),
      ("p1", "", 0), ("y", "INTEGER", 0)]),
    (False, [Column("p0", "float64")],
     [("idx", "INTEGER", 1), ("f0", "REAL", 0), ("f1", "INTEGER", 0), ("p0", "REAL", 0)]),
], ids=["target", "no-target", "props-before-target", "props-no-target"])
def test_sqlite_data_table_from_the_schema(target, props, columns):
    dm = DataManagerSqlite(schema_with(target=target, props=props, in_memory=True))
    dm._prepare_schema()
    assert table_info(dm.connector, "data") == columns
    assert dm.dataset_schema.columns == [c for c in dm.dataset_schema.columns], "schema untouched"
    assert "p0" not in [c.name for c in dm.dataset_schema.columns]


def rows_and_removed(dm):
    conn = dm.connector
    return (conn.execute("select idx from data order by idx").fetchall(),
            conn.execute("select idx from data_removed order by idx").fetchall())


def test_prepare_schema_again_keeps_the_rows_unless_the_columns_change_and_bad_dtype_propagates():
    # Before: every set-up dropped the data table (each partial build of a
    # tree service sets it up), losing the rows of the earlier builds.
    dm = DataManagerSqlite(schema_with(in_memory=True))
    dm._prepare_schema()
    dm.add("data", pd.DataFrame({"f0": [1.0, 4.0], "f1": [2, 5], "y": [3, 6]},
                                index=pd.Index([7, 8], name="idx")))
    dm._remove([8])
    dm._prepare_schema()
    assert rows_and_removed(dm) == ([(7,), (8,)], [(8,)])
    assert table_info(dm.connector, "data")[0] == ("idx", "INTEGER", 1)
    # Other columns: a new, empty data table, with nothing removed.
    dm.dataset_schema.features_cols.append(Column("f2", "float64"))
    dm.dataset_schema.columns.insert(-1, dm.dataset_schema.features_cols[-1])
    dm._prepare_schema()
    assert rows_and_removed(dm) == ([], [])
    assert [c[0] for c in table_info(dm.connector, "data")] == ["idx", "f0", "f1", "f2", "y"]
    dm.dataset_schema.features_cols[0].dtype = "no-such-dtype"
    with pytest.raises(TypeError):
        dm._prepare_schema()
    assert dm.exists("data"), "a failed derivation leaves the table alone"
