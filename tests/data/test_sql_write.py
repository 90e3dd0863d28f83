"""The SQL store's writes: the rows of a node (with and without targets,
properties and original rows), replacing targets or features of stored rows,
and removals kept in the database."""
import sqlite3
import threading

import numpy as np
import pandas as pd
import pytest

from tessaryn.data.common import Column, Dataset, DMSchemaSql, DMSchemaSqlite, PropertyField
from tessaryn.data.sql import DataManagerSql, DataManagerSqlite

WAIT = 30


def make(tmp_path=None, *, target=True, props=False, save_orig=False, cls=DataManagerSqlite):
    schema = DMSchemaSqlite(in_memory=True) if tmp_path is None else DMSchemaSqlite(
        db_file=str(tmp_path / "w.db"))
    schema.save_orig = save_orig
    dm = cls(schema)
    ind = np.arange(10, 16)
    X = np.arange(18, dtype=float).reshape(6, 3)
    y = np.arange(6) % 2 if target else None
    p = np.arange(6, dtype=float)[:, None] * 10 if props else None
    if props:
        dm.data_params.properties = [PropertyField("p")]
    dm.init_from_dataset(ind, X, y, p)
    return dm, Dataset(ind=ind, X=X, y=y, props=p,
                       orig=X * 100 if save_orig else None,
                       orig_target=np.arange(6) if save_orig else None)


def table(dm, name=None):
    return pd.read_sql(f'SELECT * FROM "{name or dm.table_name}"', dm._get_connection())


@pytest.mark.parametrize("target, props", [(True, False), (False, False), (True, True), (False, True)])
def test_node_rows_with_and_without_targets_and_properties(target, props):
    dm, ds = make(target=target, props=props)
    dm.save_selected_samples(ds, None)
    got = table(dm)
    expected = ["index_column", "f0", "f1", "f2"] + (["p0"] if props else []) + (["y"] if target else [])
    assert list(got.columns) == expected
    assert got["index_column"].tolist() == list(range(10, 16))
    assert np.array_equal(got[["f0", "f1", "f2"]].to_numpy(), ds.X)
    back = dm.get_by_index(ds.ind, with_props=True)
    assert np.array_equal(back.X, ds.X)
    assert (back.y is None) == (not target) and (back.props is None) == (not props)
    if props:
        assert np.array_equal(back.props, ds.props)


def test_selected_indices_keep_the_dataset_order_and_duplicates_are_skipped():
    dm, ds = make()
    dm.save_selected_samples(ds, np.array([15, 11, 99]))
    assert table(dm)["index_column"].tolist() == [11, 15]
    dm.save_selected_samples(ds, np.array([], dtype=int))
    changed = ds._replace(X=ds.X + 1000)
    dm.save_selected_samples_async(changed, None)
    dm.commit()
    got = table(dm).sort_values("index_column")
    assert got["index_column"].tolist() == list(range(10, 16))
    assert got.loc[got.index_column == 11, "f0"].item() == ds.X[1, 0], "the first version stays"


@pytest.mark.parametrize("names", [None, ["a", "b", "c", "t"]])
def test_original_rows(names):
    dm, ds = make(save_orig=True)
    dm.schema.data_schema.columns = None if names is None else [Column(n) for n in names]
    dm.schema.data_schema.index_col = "orig_idx"
    dm.save_selected_samples(ds, np.array([12, 13]))
    dm.save_selected_samples(ds, np.array([12]))
    got = table(dm, dm.schema.data_schema.table_name)
    assert list(got.columns) == ([str(i) for i in range(4)] if names is None else names) + ["orig_idx"]
    assert got["orig_idx"].tolist() == [12, 13, 12], "original rows are added every time"
    assert len(table(dm)) == 2


def frame_order(dm, ind):
    return dm.get_by_index(np.asarray(ind))


def test_replace_targets_features_or_neither():
    dm, ds = make(props=True)
    dm.save_selected_samples(ds, None)
    dm.replace(np.array([11, 14]), y=np.array([7, 8]))
    back = dm.get_by_index(ds.ind)
    assert dict(zip(back.ind, back.y))[11] == 7 and dict(zip(back.ind, back.y))[14] == 8
    dm.replace(np.array([12]), np.array([[-1.0, -2.0, -3.0]]))
    back = dm.get_by_index(np.array([12]))
    assert back.X.tolist() == [[-1.0, -2.0, -3.0]] and back.y.tolist() == [0]
    dm.replace(np.array([13, 12]), np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), np.array([9, 8]))
    back = dm.get_by_index(np.array([12, 13]), with_props=True)
    rows = {i: (x.tolist(), t, p[0]) for i, x, t, p in zip(back.ind, back.X, back.y, back.props)}
    assert rows == {12: ([4.0, 5.0, 6.0], 8, 20.0), 13: ([1.0, 2.0, 3.0], 9, 30.0)}
    before = table(dm).sort_values("index_column").reset_index(drop=True)
    dm.replace(np.array([10, 15]))
    pd.testing.assert_frame_equal(table(dm).sort_values("index_column").reset_index(drop=True), before)


def test_replace_matches_rows_by_index_value_and_skips_values_not_stored():
    dm, ds = make(props=True)
    dm.save_selected_samples(ds, None)
    # Caller's order differs from the stored order; 99 is not stored.
    dm.replace(np.array([15, 99, 10]), y=np.array([50, 990, 100]))
    back = dm.get_by_index(ds.ind, with_props=True)
    y = dict(zip(back.ind.tolist(), back.y.tolist()))
    props = dict(zip(back.ind.tolist(), back.props[:, 0].tolist()))
    assert (y[15], y[10]) == (50, 100)
    assert props == {10 + i: 10.0 * i for i in range(6)}, "properties stay with their rows"
    assert 99 not in y and len(back.ind) == 6


def test_replace_sees_rows_still_queued():
    class Slow(DataManagerSqlite):
        def _add(self, *a, **k):
            gate.wait(WAIT)
            return super()._add(*a, **k)

    gate = threading.Event()
    dm, ds = make(cls=Slow)
    dm.save_selected_samples_async(ds, None)
    threading.Timer(0.3, gate.set).start()
    dm.replace(np.array([13]), y=np.array([42]))
    back = dm.get_by_index(np.array([13]))
    assert back.y.tolist() == [42]


def test_removals_are_kept_in_the_database_and_left_out_of_reads(tmp_path):
    dm, ds = make(tmp_path)
    dm.save_selected_samples(ds, None)
    assert dm.get_removed().size == 0
    dm.remove(np.array([11, 13]))
    dm.remove([13])
    assert sorted(dm.get_removed().tolist()) == [11, 13]
    assert dm.get_by_index(ds.ind).ind.tolist() == [10, 12, 14, 15]
    assert sorted(dm.get_by_index(ds.ind, with_removed=True).ind.tolist()) == list(range(10, 16))
    assert sum(len(r.ind) for r in dm.read_data(4)) == 4
    again = DataManagerSqlite(dm.schema)
    assert sorted(again.get_removed().tolist()) == [11, 13], "the database file keeps them"
    with pytest.raises(NotImplementedError):
        dm.remove_nodes(["a"])


@pytest.mark.parametrize("removed, left", [
    (None, list(range(10, 16))),
    ([np.nan], list(range(10, 16))),
    (np.array([12.0, np.nan]), [10, 11, 13, 14, 15]),
    (np.array([13, None], dtype=object), [10, 11, 12, 14, 15]),
], ids=["none", "nan", "float-with-nan", "object-with-none"])
def test_missing_values_among_removals_hide_no_row(removed, left):
    dm, ds = make()
    dm.save_selected_samples(ds, None)
    dm.remove(removed)
    assert sorted(dm.get_removed().tolist()) == sorted(set(range(10, 16)) - set(left))
    assert sorted(dm.get_by_index(ds.ind).ind.tolist()) == left
    assert sorted(np.concatenate([r.ind for r in dm.read_data(4)]).tolist()) == left


def test_a_null_recorded_as_removed_hides_no_row():
    dm, ds = make()
    dm.save_selected_samples(ds, None)
    dm.remove(np.array([12.0]))  # a REAL key column, which can hold a NULL
    conn = dm.connector
    conn.execute(f'INSERT INTO "{dm.table_name}_removed" VALUES (NULL)')
    assert conn.execute(f'SELECT count(*) FROM "{dm.table_name}_removed" WHERE index_column IS NULL'
                        ).fetchone() == (1,)
    assert sorted(dm.get_by_index(ds.ind).ind.tolist()) == [10, 11, 13, 14, 15]
    assert sum(len(r.ind) for r in dm.read_data(4)) == 5


def test_setting_the_store_up_again_keeps_its_rows_and_removals(tmp_path):
    # Each build and partial build sets the store up again: the rows stored
    # so far stay, and so do their removals (as on the HDF5 store).  Before,
    # the data table was dropped and the removals forgotten.
    dm, ds = make(tmp_path)
    dm.save_selected_samples(ds, None)
    dm.remove(np.array([11, 13]))
    dm.init_from_dataset(ds.ind, ds.X, ds.y)
    assert dm.get_removed().tolist() == [11, 13]
    assert sorted(dm.get_by_index(ds.ind).ind.tolist()) == [10, 12, 14, 15]
    assert sum(len(r.ind) for r in dm.read_data(100)) == 4
    # Data of other columns make a new data table, with nothing removed.
    dm.init_from_dataset(ds.ind, np.hstack([ds.X, ds.X]), ds.y)
    dm.save_selected_samples(Dataset(ind=ds.ind, X=np.hstack([ds.X, ds.X]), y=ds.y), None)
    assert dm.get_removed().size == 0
    assert sorted(dm.get_by_index(ds.ind).ind.tolist()) == list(range(10, 16))


def test_generic_manager_writes_through_its_back_end():
    dm = DataManagerSql(DMSchemaSql())
    dm.dataset_schema.index_col = Column("idx")
    assert dm.get_removed().size == 0
    with pytest.raises(NotImplementedError):
        dm.remove([1])


@pytest.mark.parametrize("table", ["data", "data_removed", "orig"])
def test_setting_up_on_another_stores_tables_is_refused(tmp_path, table):
    dm, ds = make(tmp_path, save_orig=True)
    dm.schema.data_schema.columns = None
    dm.save_selected_samples(ds, None)
    dm.remove(np.array([11]))
    conn = dm._get_connection()
    for other in {"data", "data_removed", "orig"} - {table}:
        conn.execute(f'DELETE FROM "{other}"')
    conn.close()
    before = len(pd.read_sql(f'SELECT * FROM "{table}"', dm._get_connection()))
    again = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "w.db")))
    again.schema.save_orig = True
    with pytest.raises(ValueError, match=f"already holds rows in table '{table}'"):
        again.init_from_dataset(ds.ind, ds.X, ds.y)
    assert len(pd.read_sql(f'SELECT * FROM "{table}"', dm._get_connection())) == before > 0
    assert again.data_params.index is None  # the manager is as it was

    # A manager loaded onto its own copy may set its tables up again.
    (tmp_path / "save").mkdir()
    dm.save(str(tmp_path / "save"))
    loaded = DataManagerSqlite.load(DMSchemaSqlite(db_file="w.db", dataset_schema=dm.dataset_schema),
                                    working_directory=str(tmp_path / "work"), load_dir=str(tmp_path / "save"))
    loaded.init_from_dataset(ds.ind, ds.X, ds.y)
    assert loaded.get_by_index(ds.ind).ind.size == (6 if table == "data" else 0)


@pytest.mark.parametrize("names, table_name, index", [
    (["A", "a", "B", "t"], "orig", "orig_idx"),
    (["None", "x", "y", "t"], "orig", None),
    (["", "x", "x_1", "t"], "orig", "orig_idx"),
    (["a", "b", "c", "t"], "data_removed", "index_column"),
    (["a", "b", "c", "t"], "DATA", "index_column"),
    (["a", "b", "c", "t"], "orig", None),
], ids=["case", "none-index", "empty", "removed-table", "data-table", "index-none"])
def test_original_rows_under_any_names(names, table_name, index):
    dm, ds = make(save_orig=True)
    dm.schema.data_schema.columns = [Column(n) for n in names]
    dm.schema.data_schema.table_name = table_name
    dm.schema.data_schema.index_col = index
    dm.save_selected_samples(ds, None)
    assert sorted(dm.get_by_index(ds.ind).ind.tolist()) == list(range(10, 16)), "no row reads as removed"
    got = dm.get_orig_by_index(np.array([13, 11]))
    assert list(got.columns) == names
    expected = np.column_stack([ds.orig, ds.orig_target])
    assert np.array_equal(got.sort_values(names[-1]).to_numpy(), expected[[1, 3]])
    with_index = dm.get_orig_by_index(np.array([12]), with_index=True)
    assert list(with_index.columns) == names + [index] and with_index[index].tolist() == [12]


def test_a_service_keeps_original_rows_of_any_column_names():
    from sklearn.linear_model import LogisticRegression
    from tessaryn.core.coreset.coreset_lg import CoresetLG
    from tessaryn.services.common import DataTuningParamsClassification
    from tessaryn.services.coreset_tree._base import CoresetTreeService
    from tessaryn.services.coreset_tree._mixin import (CoresetTreeServiceClassifierMixin,
                                                       CoresetTreeServiceSupervisedMixin)

    class Classifier(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
                     CoresetTreeService):
        _coreset_cls = CoresetLG
        _data_tuning_params_cls = DataTuningParamsClassification
        model_cls = LogisticRegression

    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(300, 3)), columns=["A", "a", "None"])
    df["label"] = (df.A > 0).astype(int)
    dm = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    dm.verbose = 0
    s = Classifier(data_manager=dm, chunk_size=100, data_params={"target": {"name": "label"}, "save_orig": True},
                   data_tuning_params={"coreset_size": [40]}, coreset_params={"random_state": 0}).build_from_df(df)
    ind = np.sort(s.get_coreset()["ind"][:5])
    got = s.data_manager.get_orig_by_index(ind)
    assert list(got.columns)[:3] == ["A", "a", "None"]
    assert np.array_equal(got.iloc[:, :3].to_numpy(), df.iloc[ind, :3].to_numpy())


def store_tables(dm, tables=("data", "orig")):
    conn = dm._get_connection()
    try:
        return [conn.execute(f'SELECT * FROM "{t}" ORDER BY rowid').fetchall() for t in tables]
    finally:
        conn.close()


def test_a_build_transaction_keeps_or_takes_back_exactly_the_rows_written_while_it_was_open(
        tmp_path, monkeypatch):
    # What a build of a tree does: its writes stay in one transaction, which
    # the store's own reads see and other connections do not, until it is
    # kept or taken back; rows stored before it (here the first three) stay.
    dm, ds = make(tmp_path, save_orig=True)
    dm.schema.data_schema.columns = None
    dm.save_selected_samples(Dataset(*[None if f is None else f[:3] for f in ds]), None)
    before = store_tables(dm)
    token = dm._begin_write_log()
    dm.save_selected_samples(ds, None)
    dm.commit()
    assert sorted(dm.get_by_index(ds.ind).ind) == list(ds.ind)
    assert store_tables(dm) == before
    dm._undo_write_log(token)
    assert store_tables(dm) == before
    dm._undo_write_log(token)  # once only
    assert store_tables(dm) == before

    # A closed log keeps its rows.
    token = dm._begin_write_log()
    dm.save_selected_samples(ds, None)
    dm._end_write_log(token)
    dm._undo_write_log(token)
    assert [len(t) for t in store_tables(dm)] == [6, 9]

    # A token taken inside marks a savepoint: taking it back leaves the
    # outer writes, which the outer token then keeps.
    more = Dataset(ds.ind + 100, ds.X, ds.y, None, None, ds.orig, ds.orig_target)
    outer = dm._begin_write_log()
    dm.save_selected_samples(more, None)
    inner = dm._begin_write_log()
    dm.save_selected_samples(Dataset(ds.ind + 200, ds.X, ds.y, None, None, ds.orig, ds.orig_target), None)
    dm._undo_write_log(inner)
    dm._end_write_log(outer)
    assert sorted(r[0] for r in store_tables(dm)[0]) == list(ds.ind) + list(ds.ind + 100)

    # Taking a build back needs no new connection (nor free space).
    token = dm._begin_write_log()
    dm.save_selected_samples(Dataset(ds.ind + 300, ds.X, ds.y, None, None, ds.orig, ds.orig_target), None)
    with monkeypatch.context() as m:
        m.setattr(dm, "_connect", lambda: (_ for _ in ()).throw(sqlite3.OperationalError("disk I/O error")))
        dm._undo_write_log(token)
    assert [len(t) for t in store_tables(dm)] == [12, 15]


def test_writes_after_a_build_transaction_ended_early_are_refused_not_committed_alone(tmp_path):
    # SQLite takes a transaction back by itself on some failures (a full
    # disk, an I/O error), and pandas rolls back after a failed read: later
    # writes of the build would otherwise each commit on their own.
    dm, ds = make(tmp_path)
    token = dm._begin_write_log()
    dm.save_selected_samples(ds, None)
    dm.commit()
    dm._build_conn.rollback()
    with pytest.raises(RuntimeError, match="ended early.*run it again"):
        dm.save_selected_samples(Dataset(ds.ind + 100, ds.X, ds.y), None)
    with pytest.raises(RuntimeError, match="ended early"):
        dm._end_write_log(token)
    assert store_tables(dm, ("data",)) == [[]]
    dm.save_selected_samples(ds, None)  # the store writes again, on its own connections
    assert [len(t) for t in store_tables(dm, ("data",))] == [6]
