"""Overwriting stored rows of the HDF5 store, dropping a node's index
entries and removing whole nodes.  The file is read back directly with
pandas, PyTables and h5py."""
import os

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, PropertyField, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5


def make_dm(db_file, n_features=2, array_features=None, properties=None, save_orig=False):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=db_file))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(n_features)]
    dm.data_params.target = TargetField("t", dtype="int64")
    dm.data_params.properties = [PropertyField(p) for p in properties] if properties else None
    dm.data_params_internal.array_features_ = array_features
    dm.data_params.save_orig = save_orig
    return dm


def write(dm, ind, node_id, is_buffer=False, y=True, props=False):
    ind = np.asarray(ind)
    X = (np.asarray(ind, dtype=float)[:, None] * 10 + np.arange(2)).astype(float)
    ds = Dataset(ind, X, np.zeros(len(ind), dtype=np.int64) if y else None, None,
                 np.arange(len(ind), dtype=float)[:, None] if props else None)
    dm.save_selected_samples_async(ds, None, node_id=node_id, is_buffer=is_buffer)
    dm.commit()


def arrays(path, name):
    with tables.File(path, mode="r") as h:
        return {g: h.get_node(f"/data/{g}/{name}").read().tolist()
                for g in ("idx", "X", "y") if f"/data/{g}/{name}" in h}


def keys(path):
    with pd.HDFStore(path, "r") as s:
        return set(s.keys())


def frame(path, key):
    with pd.HDFStore(path, "r") as s:
        return s[key] if key in s else None


def mapping(path):
    f = frame(path, "/data/table_mapping")
    return {} if f is None else dict(zip(f["table_name"], f["table_idx"]))


def index_rows(path, key="/data/indices"):
    f = frame(path, key)
    return [] if f is None else sorted(zip(f["index_column"], f["table_idx"], f["idx"]))


@pytest.fixture
def dm(tmp_path):
    return make_dm(str(tmp_path / "store.h5"))


@pytest.fixture
def two_nodes(dm):
    write(dm, [1, 2, 3], "a")
    write(dm, [4, 5], "b")
    return dm


# ------------------------------------------------------------ replacing rows

def test_replace_over_two_tables_in_shuffled_order(two_nodes):
    dm = two_nodes
    dm._replace(np.array([5, 1, 99, 3]), np.array([[50., 51], [10, 11], [0, 0], [30, 31]]),
                y=np.array([5, 1, 9, 3]))
    assert arrays(dm.db_file, "table_a") == {"idx": [1, 2, 3], "X": [[10, 11], [20, 21], [30, 31]],
                                             "y": [1, 0, 3]}
    assert arrays(dm.db_file, "table_b") == {"idx": [4, 5], "X": [[40, 41], [50, 51]], "y": [0, 5]}


@pytest.mark.parametrize("X, y, expected_X, expected_y", [
    (np.array([[7., 7]]), None, [[10, 11], [7, 7], [30, 31]], [0, 0, 0]),
    (None, np.array([6]), [[10, 11], [20, 21], [30, 31]], [0, 6, 0]),
    (None, None, [[10, 11], [20, 21], [30, 31]], [0, 0, 0]),
])
def test_replace_only_what_is_given(two_nodes, X, y, expected_X, expected_y):
    two_nodes._replace(np.array([2]), X, y=y)
    got = arrays(two_nodes.db_file, "table_a")
    assert got["X"] == expected_X and got["y"] == expected_y


def test_value_given_twice_last_wins_and_coordinates_sorted(two_nodes):
    dm = two_nodes
    dm._replace(np.array([3, 1, 3, 2]), np.array([[1., 1], [2, 2], [3, 3], [4, 4]]),
                y=np.array([1, 2, 3, 4]))
    assert arrays(dm.db_file, "table_a")["X"] == [[2, 2], [4, 4], [3, 3]]
    assert arrays(dm.db_file, "table_a")["y"] == [2, 4, 3]


def test_every_stored_copy_is_updated(dm):
    write(dm, [1, 2], "a")
    write(dm, [2, 3, 2], "b")          # 2 twice in one node, and once in table_a
    write(dm, [3, 9], "buffer", is_buffer=True)
    dm._replace(np.array([2, 3]), np.array([[7., 7], [8, 8]]), y=np.array([7, 8]))
    assert arrays(dm.db_file, "table_a")["X"] == [[10, 11], [7, 7]]
    assert arrays(dm.db_file, "table_b")["X"] == [[7, 7], [8, 8], [7, 7]]
    assert arrays(dm.db_file, "table_buffer")["X"] == [[8, 8], [90, 91]]
    assert arrays(dm.db_file, "table_buffer")["y"] == [8, 0]
    # Resolution still names one row per value, the first stored.
    assert [(g[0], g[1].tolist()) for g in dm._resolve_idx([2, 3])] == [("table_a", [1]), ("table_b", [1])]


def test_replace_changes_no_index_row_cache_or_removed_value(two_nodes):
    dm = two_nodes
    dm.remove([2])
    dm._resolve_idx([1])
    cache, removed = dm.index_cache, dm.removed_cache
    before = index_rows(dm.db_file)
    dm._replace(np.array([2]), np.array([[0., 0]]))
    assert arrays(dm.db_file, "table_a")["X"][1] == [0, 0]   # a removed value is still stored
    assert dm.index_cache is cache and dm.removed_cache is removed
    assert index_rows(dm.db_file) == before


def test_nothing_stored_leaves_the_file_unchanged(two_nodes):
    dm = two_nodes
    stamp = os.stat(dm.db_file).st_mtime_ns
    dm._replace(np.array([77, 78]), np.zeros((2, 2)), y=np.zeros(2))
    assert os.stat(dm.db_file).st_mtime_ns == stamp


def test_replace_with_array_features_drops_their_columns(tmp_path):
    dm = make_dm(str(tmp_path / "s.h5"), n_features=3, array_features=[1])

    def rows(base, n):
        X = np.empty((n, 3), dtype=object)
        for r in range(n):
            X[r] = [base + r, [r, r + 1], base + r + 0.5]
        return X
    dm.save_selected_samples(Dataset(np.array([1, 2]), rows(0, 2), np.array([0, 0])), None, node_id="a")
    dm.save_selected_samples(Dataset(np.array([3, 4]), rows(10, 2), np.array([0, 0])), None, node_id="b")
    dm.replace(np.array([4, 1]), rows(100, 2), y=np.array([7, 8]))
    assert arrays(dm.db_file, "table_a")["X"] == [[101, 101.5], [1, 1.5]]
    assert arrays(dm.db_file, "table_b")["X"] == [[10, 10.5], [100, 100.5]]
    assert arrays(dm.db_file, "table_b")["y"] == [0, 7]
    with h5py.File(dm.db_file, "r") as f:   # the array-valued cells stay as stored
        assert [c.tolist() for c in f["/data/Array/f1/table_a"][:]] == [[0, 1], [1, 2]]


@pytest.mark.parametrize("X, y, match", [
    (np.zeros((2, 3)), None, "have 3 columns but node table 'table_a' stores 2"),
    (None, np.array([1, 2]), "'table_b' was stored without targets"),
    (np.zeros(4), None, "two-dimensional"),
    (np.zeros((3, 2)), None, "X has 3 rows but there are 2 index values"),
    (None, np.array([1]), "y has 1 values but there are 2 index values"),
    (None, np.array([np.nan, 1.0]), "missing or infinite"),
    (np.array([["a", "b"], ["c", "d"]]), None, "could not convert"),
])
def test_refused_replace_writes_nothing(dm, X, y, match):
    write(dm, [1, 2], "a")
    write(dm, [3], "b", y=False)
    before = {n: arrays(dm.db_file, n) for n in ("table_a", "table_b")}
    with pytest.raises(ValueError, match=match):
        dm._replace(np.array([1, 3]), X, y=y)
    assert {n: arrays(dm.db_file, n) for n in ("table_a", "table_b")} == before


def test_replace_without_index_rows(dm):
    with pytest.raises(OSError):
        dm._replace(np.array([1]), np.zeros((1, 2)))
    dm.remove([1])
    with pytest.raises(AssertionError, match="Cache is None after reading it"):
        dm._replace(np.array([1]), np.zeros((1, 2)))


# ------------------------------------------------------------ index entries

def test_remove_index_drops_mapping_index_and_buffer_rows(dm):
    write(dm, [1, 2], "a")
    write(dm, [3], "b")
    write(dm, [4], "buffer", is_buffer=True)
    dm._resolve_idx([1])
    dm.remove([1])
    dm._remove_index("table_b")
    assert mapping(dm.db_file) == {"table_a": 1, "table_buffer": 3}
    assert index_rows(dm.db_file) == [(1, 1, 0), (2, 1, 1)]
    assert (dm.index_cache, dm.mapping_cache, dm.removed_cache) == (None, None, None)
    assert dm.get_removed().tolist() == [1]

    dm._resolve_idx([1])
    cache = dm.index_cache
    dm._remove_index("table_unknown")
    assert dm.index_cache is cache
    dm._remove_index("table_buffer")
    assert "/data/indices_buffer" not in keys(dm.db_file)


def test_two_mapping_rows_with_one_name(dm):
    write(dm, [1], "a")
    with pd.HDFStore(dm.db_file, "a") as s:
        s.append("/data/table_mapping", pd.DataFrame({"table_name": ["table_a"], "table_idx": [5]}),
                 data_columns=["table_name", "table_idx"])
    with pytest.raises(AssertionError, match="Multiple nodes found with table name table_a"):
        dm._remove_index("table_a")
    assert len(frame(dm.db_file, "/data/table_mapping")) == 2


# ------------------------------------------------------------ removing nodes

def test_remove_one_node(tmp_path):
    dm = make_dm(str(tmp_path / "s.h5"), properties=["p"], save_orig=True)
    dm.schema.data_schema.columns = [Column("u", dtype="float64")]
    dm.schema.data_schema.index_col = "index_column"
    for node, ind in (("a", [1, 2]), ("b", [3])):
        ds = Dataset(np.array(ind), np.zeros((len(ind), 2)), np.zeros(len(ind), dtype=np.int64), None,
                     np.zeros((len(ind), 1)), np.ones((len(ind), 1)))
        dm.save_selected_samples(ds, None, node_id=node)
    dm.remove([2])
    dm.remove_nodes(["a"])
    assert arrays(dm.db_file, "table_a") == {} and arrays(dm.db_file, "table_b") != {}
    assert "/props/table_a" not in keys(dm.db_file) and "/props/table_b" in keys(dm.db_file)
    assert "/orig/table_a" in keys(dm.db_file)          # original rows are kept
    assert mapping(dm.db_file) == {"table_b": 2}
    assert index_rows(dm.db_file) == [(3, 2, 0)]
    assert [g[0] for g in dm._resolve_idx([1, 2, 3])] == ["table_b"]
    assert dm.get_removed().tolist() == [2]


def test_remove_the_only_node_leaves_no_index_rows(dm):
    write(dm, [1, 2], "a")
    dm.remove_nodes(["a"])
    assert not {"/data/indices", "/data/table_mapping"} & keys(dm.db_file)
    with pytest.raises(AssertionError, match="Cache is None after reading it"):
        dm._resolve_idx([1])
    # Nothing registered any more: removing again changes nothing.
    dm.remove_nodes(["a", "b"])
    write(dm, [5], "c")
    assert mapping(dm.db_file) == {"table_c": 2}
    assert [(g[0], g[2].tolist()) for g in dm._resolve_idx([1, 5])] == [("table_c", [5])]


def test_removing_the_buffer_drops_its_index_rows_and_its_number_stays_taken(dm):
    write(dm, [1], "a")
    write(dm, [2, 3], "buffer", is_buffer=True)
    dm.remove_nodes(["buffer"])
    assert "/data/indices_buffer" not in keys(dm.db_file)
    write(dm, [7], "c")
    assert mapping(dm.db_file) == {"table_a": 1, "table_c": 3}
    assert [(g[0], g[2].tolist()) for g in dm._resolve_idx([1, 2, 3, 7])] == [
        ("table_a", [1]), ("table_c", [7])]


@pytest.mark.parametrize("node_ids", [[], ["zz"], [None, ""]])
def test_removing_nothing_known(two_nodes, node_ids):
    dm = two_nodes
    before = (mapping(dm.db_file), index_rows(dm.db_file), arrays(dm.db_file, "table_a"))
    dm._resolve_idx([1])
    cache = dm.index_cache
    dm.remove_nodes(node_ids)
    assert (mapping(dm.db_file), index_rows(dm.db_file), arrays(dm.db_file, "table_a")) == before
    assert dm.index_cache is cache


def test_empty_list_creates_no_file(dm):
    dm.remove_nodes([])
    dm.remove_nodes(["a"])
    assert not os.path.exists(dm.db_file)


@pytest.mark.parametrize("node_ids", [("a",), "a", {"a"}, None])
def test_only_a_list_is_taken(two_nodes, node_ids):
    with pytest.raises(TypeError, match="expected list"):
        two_nodes._remove_nodes(node_ids)
    assert mapping(two_nodes.db_file) == {"table_a": 1, "table_b": 2}


def test_node_ids_are_checked_before_anything_is_removed(two_nodes):
    with pytest.raises(ValueError, match="only letters, digits and '_'"):
        two_nodes.remove_nodes(["a", "../b"])
    assert mapping(two_nodes.db_file) == {"table_a": 1, "table_b": 2}


def test_node_zero_and_a_node_listed_twice(dm):
    write(dm, [1], 0)
    write(dm, [2], "b")
    dm.remove_nodes([0, 0])
    assert mapping(dm.db_file) == {"table_b": 2}
    assert arrays(dm.db_file, "table_0") == {}


def test_each_array_feature_column_is_removed_on_its_own(tmp_path):
    dm = make_dm(str(tmp_path / "s.h5"), n_features=4, array_features=[0, 2, 3])
    X = np.empty((1, 4), dtype=object)
    X[0] = [[1], 5.0, [2], [3]]
    dm.save_selected_samples(Dataset(np.array([1]), X), None, node_id="a")
    with h5py.File(dm.db_file, "a") as f:
        del f["/data/Array/f0/table_a"]          # the first column's dataset is missing
    dm.remove_nodes(["a"])
    with h5py.File(dm.db_file, "r") as f:
        assert all(len(f[f"/data/Array/{c}"]) == 0 for c in ("f0", "f2", "f3"))
        assert "table_a" not in f["/data/X"] and "table_a" not in f["/data/idx"]
