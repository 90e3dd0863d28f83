"""The SQL store's reads: chunks of bound parameters, reads by index (missing,
repeated and text values, empty requests, several chunks), original rows,
the lazy whole-table read and its condition, and the generic close."""
import sqlite3
import warnings

import numpy as np
import pandas as pd
import pytest

from tessaryn.data.common import Column, DatasetSchema, DMSchemaSql, DMSchemaSqlite
from tessaryn.data.sql import DataManagerSql, DataManagerSqlite


class Small(DataManagerSqlite):
    MAX_QUERY_VARIABLES_NUMBER = 3


def make(cls=DataManagerSqlite, n=10, tmp_path=None, save_orig=False):
    schema = DMSchemaSqlite(in_memory=True) if tmp_path is None else DMSchemaSqlite(
        db_file=str(tmp_path / "r.db"))
    schema.save_orig = save_orig
    dm = cls(schema)
    ind = np.arange(100, 100 + n)
    X = np.arange(n * 2, dtype=float).reshape(n, 2)
    y = np.arange(n) % 3
    dm.init_from_dataset(ind, X, y)
    return dm, ind, X, y


@pytest.mark.parametrize("n, sizes", [(999, [999]), (1000, [500, 500]), (1998, [666] * 3),
                                      (2500, [834, 833, 833]), (0, [0])])
def test_chunks_of_bound_parameters(n, sizes):
    class Bound(DataManagerSqlite):
        MAX_QUERY_VARIABLES_NUMBER = 999

    chunks = Bound(DMSchemaSqlite(in_memory=True))._query_params_to_chunks(list(range(n)))
    assert [len(c) for c in chunks] == sizes
    assert np.concatenate(chunks).tolist() == list(range(n))
    generic = DataManagerSql()._query_params_to_chunks(np.arange(100000))
    assert len(generic) == 1 and len(generic[0]) == 100000


@pytest.mark.parametrize("cls, found", [
    (DataManagerSqlite, [101, 104, 107]),
    (Small, [101, 101, 104, 107]),  # chunks [107, 101, 555] and [101, 104]: 101 in both
], ids=["one-chunk", "several-chunks"])
def test_reads_by_index(cls, found, tmp_path):
    dm, ind, X, y = make(cls, tmp_path=tmp_path)
    dm.save_selected_samples(__import__("tessaryn.data.common", fromlist=["Dataset"]).Dataset(
        ind=ind, X=X, y=y), None)
    got = dm.get_by_index(np.array([107, 101, 555, 101, 104]))
    order = np.argsort(got.ind, kind="stable")
    assert got.ind[order].tolist() == found, "missing left out, a repeat within a chunk once"
    assert got.ind.dtype == np.int64 and got.X.dtype == np.float64 and got.y.dtype == np.int64
    rows = [v - 100 for v in found]
    assert np.array_equal(got.X[order], X[rows]) and np.array_equal(got.y[order], y[rows])
    frame = dm.get_by_index([103, 102], as_df=True)
    assert frame.index.name == "index_column" and sorted(frame.index) == [102, 103]
    assert list(frame.columns) == ["f0", "f1", "y"]
    every = dm.get_by_index(None)
    assert sorted(every.ind.tolist()) == ind.tolist()
    empty = dm.get_by_index([])
    assert empty.ind.shape == (0,) and empty.X.shape == (0, 2) and empty.y.shape == (0,)
    assert dm.get_by_index([], as_df=True).empty


def test_repeat_across_chunks_comes_back_per_chunk():
    dm, ind, X, y = make(Small)
    from tessaryn.data.common import Dataset
    dm.save_selected_samples(Dataset(ind=ind, X=X, y=y), None)
    got = dm.get_by_index([100, 101, 102, 100])  # two chunks: [100, 101], [102, 100]
    assert sorted(got.ind.tolist()) == [100, 100, 101, 102]


def text_store():
    ds = DatasetSchema(index_col=Column("id", object), features_cols=[Column("a", "float64")],
                       target_col=None, table_name="t x")
    ds.columns = [ds.index_col, ds.features_cols[0]]
    dm = Small(DMSchemaSqlite(dataset_schema=ds, in_memory=True))
    dm._prepare_schema()
    ids = ["plain", "it's", 'say "hi"', "x'); DROP TABLE \"t x\"; --", "ü"]
    dm.add("t x", pd.DataFrame({"a": np.arange(5.0)}, index=pd.Index(ids, name="id")))
    return dm, ids


def test_text_index_values_holding_quotes_are_bound():
    dm, ids = text_store()
    got = dm.get_by_index(ids[::-1] + ["nope"])
    assert sorted(got.ind.tolist()) == sorted(ids)
    assert dict(zip(got.ind, got.X[:, 0])) == {k: float(i) for i, k in enumerate(ids)}
    assert got.y is None and got.ind.dtype == object


def test_missing_values_read_as_pandas_reads_them():
    dm, ind, X, y = make()
    conn = dm.connector
    conn.execute('INSERT INTO "data" VALUES (1, NULL, 2.5, NULL)')
    conn.execute('INSERT INTO "data" VALUES (2, 1, 3.5, 4)')
    got = dm.get_by_index([1, 2])
    ref = pd.read_sql('SELECT * FROM "data" WHERE index_column IN (1, 2)', conn, index_col="index_column")
    assert got.X.dtype == ref[["f0", "f1"]].values.dtype and got.y.dtype == ref["y"].values.dtype
    np.testing.assert_array_equal(got.X, ref[["f0", "f1"]].values)
    np.testing.assert_array_equal(got.y, ref["y"].values)


@pytest.mark.parametrize("with_index", [True, False])
def test_original_rows_by_index(with_index):
    dm, ind, X, y = make(Small, save_orig=True)
    from tessaryn.data.common import Dataset
    dm.schema.data_schema.index_col = "row_id"  # not the dataset's index column name
    dm.schema.data_schema.columns = [Column("a"), Column("b"), Column("t")]
    dm.save_selected_samples(Dataset(ind=ind, X=X, y=y, orig=X * 10, orig_target=y), None)
    got = dm.get_orig_by_index(np.array([109, 100, 104, 777]), with_index=with_index)
    assert list(got.columns) == ["a", "b", "t"] + (["row_id"] if with_index else [])
    assert sorted(got["a"].tolist()) == [0.0, 80.0, 180.0]
    assert len(dm.get_orig_by_index(None)) == 10


def test_whole_table_read_is_lazy_streams_and_takes_a_condition():
    dm, _, _, _ = make(n=2500)
    rng = np.random.default_rng(0)
    from tessaryn.data.common import Dataset
    ind = np.arange(2500)
    dm.save_selected_samples(Dataset(ind=ind, X=rng.random((2500, 2)), y=ind % 3), None)
    assert [len(r.ind) for r in dm.read_data(1000)] == [1000, 1000, 500]
    assert [len(r.ind) for r in dm._read_data(1000, condition="")] == [1000, 1000, 500]
    assert [len(r.ind) for r in dm._read_data(1000, condition='"y" = 0 AND "f0" >= 0')] == [834]
    other = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    other.dataset_schema.table_name = "missing"
    lazy = other.read_data(10)  # nothing runs yet
    with pytest.raises(pd.errors.DatabaseError):
        next(iter(lazy))


def test_whole_table_read_of_an_in_memory_store_leaves_no_statement_open():
    # The store's one connection is shared: between records the read keeps
    # nothing open on it that would block or be aborted by other writes.
    dm, ind, X, y = make(n=25)
    from tessaryn.data.common import Dataset
    dm.save_selected_samples(Dataset(ind=ind, X=X, y=y), None)
    records = iter(dm.read_data(10))
    seen = next(records).ind.tolist()
    dm.replace(np.array([100]), y=np.array([2]))  # a temporary table made and dropped
    dm.create_table_from_df("other", pd.DataFrame({"a": [1.0]}))
    dm.create_table_from_df("other", pd.DataFrame({"a": [1.0]}))  # dropped and made again
    for r in records:
        seen += r.ind.tolist()
    assert sorted(seen) == ind.tolist()


@pytest.mark.parametrize("names", [["rowid", "f"], ["rowid", "_rowid_", "oid"]])
@pytest.mark.parametrize("index", [("id", object, ["k%02d" % i for i in range(25)]),
                                   ("idx", "int64", list(range(25)))], ids=["text", "int"])
def test_whole_table_read_through_columns_named_like_the_rowid(names, index):
    name, dtype, values = index
    ds = DatasetSchema(index_col=Column(name, dtype), features_cols=[Column(n, "float64") for n in names],
                       target_col=None, table_name="t")
    ds.columns = [ds.index_col, *ds.features_cols]
    dm = DataManagerSqlite(DMSchemaSqlite(dataset_schema=ds, in_memory=True))
    dm._prepare_schema()
    X = np.arange(25.0 * len(names)).reshape(25, len(names)) % 7  # repeated values in every column
    dm.add("t", pd.DataFrame(X, columns=names, index=pd.Index(values, name=name)))
    dm.preprocess = lambda frames: frames  # the frames as read
    got = list(dm._read_data(10))
    assert [len(f) for f in got] == [10, 10, 5]
    assert [list(f.columns) for f in got] == [[name, *names]] * 3
    assert sorted(pd.concat(got)[name].tolist()) == sorted(values)


@pytest.mark.parametrize("args, error", [((1.5,), TypeError), ((True,), TypeError), (("5",), TypeError),
                                         ((10, 3), TypeError), ((0,), ValueError), ((-2,), ValueError)])
def test_whole_table_read_refuses_bad_arguments(args, error):
    dm, _, _, _ = make()
    with pytest.raises(error):
        dm._read_data(*args)


def test_generic_close():
    class Failing:
        def close(self):
            raise sqlite3.ProgrammingError("boom")

    dm = DataManagerSql(connector=Failing())
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        dm.close()
    assert [str(w.message) for w in seen] == ["Error closing sql connection: boom"]
    DataManagerSql(DMSchemaSql()).close()  # no connection: nothing to do
