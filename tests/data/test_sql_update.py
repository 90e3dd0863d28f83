"""Replacing stored rows through a temporary table: replaced and added rows,
names that need quoting, columns matched by name, and a failing update that
changes nothing and leaves no temporary table."""
import sqlite3

import numpy as np
import pandas as pd
import pytest

from tessaryn.data.common import Column, DatasetSchema, DMSchemaSqlite
from tessaryn.data.sql import DataManagerSqlite


@pytest.fixture(params=["memory", "file"])
def store(request, tmp_path):
    def _make(table="data", index="idx", feature="f"):
        ds = DatasetSchema(index_col=Column(index, "int64"), features_cols=[Column(feature, "float64")],
                           target_col=Column("y", "int64"), table_name=table)
        ds.columns = [ds.index_col, ds.features_cols[0], ds.target_col]
        if request.param == "memory":
            schema = DMSchemaSqlite(dataset_schema=ds, in_memory=True)
        else:
            schema = DMSchemaSqlite(dataset_schema=ds, db_file=str(tmp_path / "u.db"))
        dm = DataManagerSqlite(schema)
        dm._prepare_schema()
        dm.add(table, pd.DataFrame({feature: [1.0, 2.0, 3.0], "y": [1, 2, 3]},
                                   index=pd.Index([1, 2, 3], name=index)))
        return dm

    return _make


def content(dm, table="data"):
    conn = dm._get_connection()
    rows = conn.execute(f'SELECT * FROM "{table.replace(chr(34), chr(34) * 2)}" ORDER BY 1').fetchall()
    temps = conn.execute("SELECT name FROM sqlite_master WHERE name LIKE 'table_%'").fetchall()
    return rows, temps


def test_replaces_stored_rows_and_adds_new_ones(store):
    dm = store()
    dm.update_data("data", pd.DataFrame({"idx": [3, 1], "f": [30.0, 10.0], "y": [33, 11]}))
    assert content(dm) == ([(1, 10.0, 11), (2, 2.0, 2), (3, 30.0, 33)], [])
    dm.update_data("data", pd.DataFrame({"y": [4], "idx": [4], "f": [4.5]}))  # columns by name
    assert content(dm) == ([(1, 10.0, 11), (2, 2.0, 2), (3, 30.0, 33), (4, 4.5, 4)], [])
    dm.update_data("data", pd.DataFrame({"idx": [], "f": [], "y": []}))
    assert len(content(dm)[0]) == 4 and content(dm)[1] == []


def test_names_that_need_quoting(store):
    dm = store(table='my "table"; select', index="the idx", feature="from")
    dm.update_data('my "table"; select', pd.DataFrame({"the idx": [2], "from": [-2.0], "y": [0]}))
    assert content(dm, 'my "table"; select') == ([(1, 1.0, 1), (2, -2.0, 0), (3, 3.0, 3)], [])


@pytest.mark.parametrize("bad, error", [
    (pd.DataFrame({"idx": [1, 1], "f": [5.0, 6.0], "y": [5, 6]}), sqlite3.IntegrityError),
    (pd.DataFrame({"idx": [1], "f": [{}], "y": [5]}), sqlite3.ProgrammingError),
    (pd.DataFrame({"idx": [1], "f": [5.0]}), ValueError),
    (pd.DataFrame({"idx": [1], "f": [5.0], "y": [5], "extra": [0]}), ValueError),
], ids=["duplicate-key", "unbindable", "missing-column", "extra-column"])
def test_failing_update_changes_nothing(store, bad, error):
    dm = store()
    before = content(dm)
    with pytest.raises(error):
        dm.update_data("data", bad)
    assert content(dm) == before
    assert not dm._get_connection().in_transaction


def test_replace_through_the_manager_keeps_rows_whole(store):
    dm = store()
    dm.dataset_schema.properties_cols = None
    dm.replace(np.array([2, 3]), y=np.array([20, 30]))
    assert content(dm)[0] == [(1, 1.0, 1), (2, 2.0, 20), (3, 3.0, 30)]


@pytest.mark.parametrize("name", ["idx", 'a "b" select'])
def test_a_table_without_the_index_column_is_refused(store, name):
    dm = store(table=name, index=name)
    dm.create_table_from_df("other", pd.DataFrame({"k": [1], "v": [1.0]}), keys="k")
    dm.add("other", pd.DataFrame({"k": [1, 2, 3], "v": [1.0, 2.0, 3.0]}), index=False)
    with pytest.raises(ValueError, match=r"has no column .* \(the index column\)"):
        dm.update_data("other", pd.DataFrame({"k": [2], "v": [9.0]}))
    assert content(dm, "other") == ([(1, 1.0), (2, 2.0), (3, 3.0)], [])
    dm.update_data(name, pd.DataFrame({name: [2], "f": [-2.0], "y": [0]}))
    assert content(dm, name) == ([(1, 1.0, 1), (2, -2.0, 0), (3, 3.0, 3)], [])
