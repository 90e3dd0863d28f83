"""A build refuses, before it starts and with a message that names what is
needed, input that would otherwise fail deep inside: frames, arrays and
paths in place of Dataset records, a tree without a data manager, sample
parameters of another type.  A store that keeps no rows says so when a
coreset's rows are read."""
import pathlib

import numpy as np
import pandas as pd
import pytest

from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset, DMSchemaHDF5, DMSchemaSqlite
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.data.manager import DataManagerMem
from tessaryn.data.sql import DataManagerSqlite


def manager(cls=DataManagerHDF5, path=None):
    dm = cls(DMSchemaHDF5(db_file=str(path))) if path else cls()
    dm.init_from_dataset(np.arange(4), np.zeros((4, 3)))
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    return dm


def make_tree(**kw):
    return CoresetTree(coreset_cls=CoresetKMeans, chunk_size=50,
                       sample_params=CoresetSampleParams(coreset_size=10), **kw)


def record(n=120, seed=0):
    rng = np.random.default_rng(seed)
    return Dataset(np.arange(n), rng.normal(size=(n, 3)))


FRAME = pd.DataFrame({"a": [1.0, 2.0]})

NOT_RECORDS = [
    (FRAME, "got DataFrame"),
    (FRAME["a"], "got Series"),
    (np.zeros((4, 2)), "got numpy.ndarray"),
    ("rows.csv", "got str"),
    (b"rows.csv", "got bytes"),
    (pathlib.Path("rows.csv"), "got PosixPath"),
    ({"X": np.zeros((2, 2))}, "got dict"),
    (42, "got int"),
    (record(), "a single record: pass it in a list"),
    ([record(), FRAME], "item 1 is DataFrame"),
    ((np.zeros((2, 2)),), "item 0 is numpy.ndarray"),
]


@pytest.mark.parametrize("method", ["build", "partial_build"])
@pytest.mark.parametrize("datasets, tail", NOT_RECORDS, ids=[t for _, t in NOT_RECORDS])
def test_build_refuses_what_is_not_an_iterable_of_records(tmp_path, method, datasets, tail):
    tree = make_tree(data_manager=manager(path=tmp_path / "store.h5"))
    tree.build([record()])
    before = [len(level) for level in tree.tree]
    with pytest.raises(TypeError, match="iterable of Dataset records") as info:
        getattr(tree, method)(datasets)
    assert tail in str(info.value)
    # Refused before anything started: the tree is as it was.
    assert [len(level) for level in tree.tree] == before


@pytest.mark.parametrize("datasets", [[record()], iter([record()]), (r for r in [record()])])
def test_build_takes_lists_iterators_and_generators_of_records(tmp_path, datasets):
    tree = make_tree(data_manager=manager(path=tmp_path / "store.h5"))
    tree.build(datasets)
    assert len(tree.tree[0]) == 2


@pytest.mark.parametrize("method", ["build", "partial_build"])
def test_a_tree_without_a_data_manager_is_refused_when_a_build_starts(method):
    tree = make_tree(data_manager=None)
    with pytest.raises(ValueError, match="no data manager.*DataManagerHDF5.*DataManagerMem"):
        getattr(tree, method)([record()])


@pytest.mark.parametrize("sample_params", [10, 0.5, {"coreset_size": 10}, "10", [10]])
def test_sample_params_of_another_type_are_refused(sample_params):
    with pytest.raises(TypeError, match="sample_params must be a CoresetSampleParams.*got "
                                        + type(sample_params).__name__):
        CoresetTree(coreset_cls=CoresetKMeans, sample_params=sample_params,
                    data_manager=manager(DataManagerMem))


def _coreset_from_a_store_without_rows(tree, tmp_path):
    tree.data_manager = manager(path=tmp_path / "store.h5")
    tree.build([record()])
    tree.data_manager = manager(DataManagerMem)
    tree.get_coreset()


@pytest.mark.parametrize("step", [
    lambda tree, _: tree.build([record()]),
    lambda tree, _: tree.partial_build([record()]),
    _coreset_from_a_store_without_rows,
], ids=["build", "partial_build", "get_coreset"])
def test_a_store_without_rows_says_so(tmp_path, step):
    tree = make_tree(data_manager=manager(DataManagerMem))
    with pytest.raises(NotImplementedError, match="DataManagerMem keeps no rows") as info:
        step(tree, tmp_path)
    assert isinstance(info.value.__cause__, NotImplementedError)


# ---------------------------------------------------------------- rows given again

def stored_manager(store, tmp_path, n_jobs=1):
    if store == "sqlite":
        dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "store.db")))
    else:
        dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(tmp_path / "store.h5")))
    dm.init_from_dataset(np.arange(4), np.zeros((4, 3)))
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    dm.n_jobs = n_jobs
    return dm


def rows(ids, scale=1.0):
    ids = np.asarray(ids)
    return Dataset(ids, np.random.default_rng(len(ids)).normal(size=(len(ids), 3)) * scale)


def n_stored(dm, ids):
    try:
        return dm.get_by_index(list(ids)).ind.size
    except FileNotFoundError:  # nothing was ever written
        return 0
    except AssertionError as e:  # every row written was taken out again
        assert "holds no index table" in str(e)
        return 0


def stored_x(dm, ids):
    got = dm.get_by_index(list(ids))
    return dict(zip(got.ind.tolist(), got.X[:, 0].tolist()))


AS_GIVEN = {"list": list, "generator": lambda records: (r for r in records)}

# A stream is checked record by record: a record refused after an earlier
# one was stored undoes the build, which takes the store's rows of the
# build out again (on SQLite through its log of the rows a build adds).
SQLITE_UNDOES = hasattr(DataManagerSqlite, "_begin_write_log")
STORES_AND_ROADS = [(store, given) for store in ("hdf5", "sqlite") for given in AS_GIVEN]
STORES_AND_ROADS = [
    pytest.param(store, given, id=f"{store}-{given}", marks=pytest.mark.skipif(
        store == "sqlite" and given == "generator" and not SQLITE_UNDOES,
        reason="this SQLite store keeps the rows of a failed build"))
    for store, given in STORES_AND_ROADS]


@pytest.mark.parametrize("method", ["build", "partial_build"])
@pytest.mark.parametrize("store, given", STORES_AND_ROADS)
def test_rows_under_index_values_the_store_holds_are_refused(tmp_path, store, method, given):
    # Rows given again under stored index values, with new values: the store
    # would keep the old rows and every coreset would show them.
    dm = stored_manager(store, tmp_path)
    tree = make_tree(data_manager=dm, save_all=True)
    tree.build([rows(np.arange(120))])
    before = stored_x(dm, range(120))
    again = [rows(np.arange(200, 260), 1000.0), rows(np.arange(100, 160), 1000.0)]
    with pytest.raises(ValueError, match=r"reuse 20 index values \(100, 101, 102, 103, 104 and 15 "
                                         r"more\) that the store already holds.*update_features or "
                                         r"update_targets") as info:
        getattr(tree, method)(AS_GIVEN[given](again))
    assert "removed" not in str(info.value)
    # Nothing changed: no row of the refused call is stored, the old ones stay.
    assert stored_x(dm, range(120)) == before
    assert n_stored(dm, range(200, 260)) == 0
    if method == "partial_build":
        assert [len(level) for level in tree.tree] == [2, 1] and tree.buffer_node is not None
    # The rows under index values of their own are taken.
    tree.partial_build([rows(np.arange(200, 260))])
    assert n_stored(dm, range(200, 260)) == 60


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_a_removed_index_value_stays_taken(tmp_path, store):
    # A read skips removed index values: a row given again under one would
    # never be seen.
    dm = stored_manager(store, tmp_path)
    tree = make_tree(data_manager=dm, save_all=True)
    tree.build([rows(np.arange(120))])
    tree.remove_samples([3, 4], None, None, False)
    with pytest.raises(ValueError, match=r"reuse 2 index values \(3, 4\).*2 of them removed with "
                                         "remove_samples"):
        tree.partial_build([rows(np.arange(3, 5))])


REPEATS = {
    "in one record": [rows([0, 1, 2, 1, 5, 2])],
    "across listed records": [rows(np.arange(0, 60)), rows(np.arange(55, 100))],
}


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
@pytest.mark.parametrize("records", REPEATS.values(), ids=REPEATS)
def test_rows_repeating_an_index_value_are_refused(tmp_path, store, records):
    # Two rows under one index value: the store keeps one of them for both.
    dm = stored_manager(store, tmp_path)
    tree = make_tree(data_manager=dm)
    with pytest.raises(ValueError, match="repeat index values: .* name more than one row"):
        tree.build(records)
    assert tree.is_empty() and n_stored(dm, range(100)) == 0


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_a_stream_refused_halfway_is_undone_and_can_be_given_again(tmp_path, n_jobs):
    # Records are drawn one at a time: a record refused after earlier ones
    # became leaves undoes the whole build, also a build into an empty tree,
    # so the mended rows can be given again.
    dm = stored_manager("hdf5", tmp_path, n_jobs)
    first = make_tree(data_manager=dm, save_all=True)
    first.build([rows(np.arange(1000, 1010))])  # a buffer node only
    tree = make_tree(data_manager=dm, save_all=True)

    def stream(last):
        yield rows(np.arange(0, 100))
        yield rows(np.arange(100, 200))
        yield rows(last)

    with pytest.raises(ValueError, match=r"reuse 1 index value \(1005\)"):
        tree.build(stream(np.r_[1005, 300:309]))
    assert tree.is_empty() and n_stored(dm, range(200)) == 0
    tree.build(stream(np.arange(300, 310)))
    assert n_stored(dm, range(200)) == 200 and len(tree.tree[0]) == 4


def test_the_trees_of_one_stream_share_their_rows(tmp_path):
    # Trees built one after the other from one stream on one store (a
    # service's trees) find the first tree's rows stored: told so, the later
    # trees take them.
    dm = stored_manager("hdf5", tmp_path)
    trees = [make_tree(data_manager=dm, save_all=True) for _ in range(2)]
    for position, tree in enumerate(trees):
        tree._shares_stored_rows = position > 0
        tree.build((r for r in [rows(np.arange(120))]))
    assert [len(level) for level in trees[1].tree] == [2, 1]
    # The mark tells one build only.
    with pytest.raises(ValueError, match="already holds"):
        trees[1].partial_build([rows(np.arange(100, 130))])


CHUNK = 2000
# The eighth record of a stream gives again index values of the second: all
# of them, or a few that the coreset most likely did not sample (a store
# that keeps the sampled rows only never holds those).
AGAIN = {
    "every value": (np.arange(CHUNK, 2 * CHUNK), rf"{CHUNK} index values \({CHUNK}, {CHUNK + 1},"),
    "three values": (np.r_[CHUNK + 3, CHUNK + 700, CHUNK + 1500, 9 * CHUNK:10 * CHUNK - 3],
                     rf"3 index values \({CHUNK + 3}, {CHUNK + 700}, {CHUNK + 1500}\)"),
}


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
@pytest.mark.parametrize("n_jobs", [1, 8])
@pytest.mark.parametrize("again, named", AGAIN.values(), ids=AGAIN)
def test_a_streamed_record_repeating_an_earlier_one_is_refused_on_either_road(tmp_path, store,
                                                                              n_jobs, again, named):
    # On the parallel road the second record's rows may still be on their
    # way to the store when the eighth is drawn: the refusal must not depend
    # on them being there.  Fresh stores, several times over.
    records = [rows(np.arange(CHUNK * i, CHUNK * (i + 1))) for i in range(7)] + [rows(again)]
    for attempt in range(4):
        folder = tmp_path / str(attempt)
        folder.mkdir()
        dm = stored_manager(store, folder, n_jobs)
        tree = CoresetTree(coreset_cls=CoresetKMeans, chunk_size=CHUNK, data_manager=dm,
                           sample_params=CoresetSampleParams(coreset_size=10))
        with pytest.raises(ValueError, match="repeat index values: " + named):
            tree.build(r for r in records)
        assert tree.is_empty() and n_stored(dm, range(10 * CHUNK)) == 0


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
@pytest.mark.parametrize("reopened", [False, True], ids=["same manager", "saved and loaded"])
def test_a_removed_value_stays_taken_after_its_buffer_became_a_leaf(tmp_path, store, reopened):
    dm = stored_manager(store, tmp_path)
    tree = make_tree(data_manager=dm, save_all=True)
    tree.build([rows(np.arange(120))])  # two leaves, the buffer holds 100 .. 119
    tree.remove_samples([110], None, None, False)
    tree.partial_build([rows(np.arange(200, 240))])  # the buffer's rows go into a leaf
    assert tree.buffer_node is not None and 110 not in tree.buffer_node.indexes
    if reopened:
        saved, work = tmp_path / "saved", tmp_path / "work"
        saved.mkdir()
        params = dm.save(str(saved))
        schema = type(dm.schema)(db_file=params["db_file"])
        schema.dataset_schema, schema.data_params = dm.dataset_schema, dm.data_params
        tree.data_manager = type(dm).load(schema, working_directory=str(work), load_dir=str(saved))
    def counted():
        return [[node.n_represents for node in level] for level in tree.tree], \
            tree.buffer_node.n_represents

    before = counted()
    with pytest.raises(ValueError, match=r"reuse 1 index value \(110\).*1 of them removed"):
        tree.partial_build([rows([110])])
    assert counted() == before


def test_a_stream_of_partial_builds_keeps_the_held_values_it_refuses_with(tmp_path):
    # The store keeps the index values it holds over the writes of a stream:
    # rows appended to the buffer, and a new buffer put in place when the
    # old one's rows became a leaf, add their values without a new read of
    # the index table, and every value stays refused.
    dm = stored_manager("hdf5", tmp_path)
    tree = make_tree(data_manager=dm, save_all=True)
    tree.build([rows(np.arange(120))])  # two leaves, the buffer holds 100 .. 119
    with pytest.raises(ValueError, match="already holds"):
        tree.partial_build([rows([7])])
    reads = []
    read = type(dm)._read_index_cache

    def counted():
        reads.append(dm.index_cache is None)
        read(dm)

    dm._read_index_cache = counted
    stream = [np.arange(120, 130), np.arange(130, 140),  # appended to the buffer
              np.arange(140, 170),                       # a leaf, and a new buffer
              np.arange(170, 175)]                       # appended to the new buffer
    taken = [7, 105]
    for ids in stream:
        tree.partial_build([rows(ids)])
        taken += [int(ids[0]), int(ids[-1])]
        for value in taken:
            with pytest.raises(ValueError, match=rf"reuse 1 index value \({value}\)"):
                tree.partial_build([rows([value])])
    assert [len(level) for level in tree.tree][0] == 3 and tree.buffer_node is not None
    assert not any(reads), "the index table was read again during the stream"
    assert n_stored(dm, range(175)) == 175
