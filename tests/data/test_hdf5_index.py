"""The HDF5 store's index cache and index resolution, and the removed rows:
the list written through to the store, held between reads, and the filter
of index values and rows.  The file is read back directly with pandas."""
import copy
import pickle

import numpy as np
import pandas as pd
import pytest

from _support import assert_survived, run_python
from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField, TargetField
from tessaryn.core.tree.plimset import exclude_removed as plimset_exclude_removed
from tessaryn.data.hdf5 import DataManagerHDF5


def make_dm(db_file):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=db_file))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column("f0"), Column("f1")]
    dm.data_params.target = TargetField("t", dtype="int64")
    return dm


def write(dm, ind, node_id, is_buffer=False):
    ind = np.asarray(ind)
    X = np.arange(len(ind) * 2, dtype=float).reshape(len(ind), 2)
    ds = Dataset(ind, X, np.zeros(len(ind), dtype=np.int64))
    if is_buffer:
        dm.save_selected_samples_async(ds, None, node_id=node_id, is_buffer=True)
    else:
        dm.save_selected_samples(ds, None, node_id=node_id)


def groups(result):
    """Resolution result as plain lists, for comparison."""
    return [(name, list(pos), list(values)) for name, pos, values in result]


@pytest.fixture
def dm(tmp_path):
    return make_dm(str(tmp_path / "store.h5"))


@pytest.fixture
def three_tables(dm):
    """table_a (1) holds 1 2 3, table_b (2) holds 3 4 5, the buffer (3) 5 6."""
    write(dm, [1, 2, 3], "a")
    write(dm, [3, 4, 5], "b")
    write(dm, [5, 6], "buffer", is_buffer=True)
    return dm


def stored_removed(dm):
    with pd.HDFStore(dm.db_file, "r") as s:
        return s[dm.removed_path] if dm.removed_path in s else None


def block_reads(dm, monkeypatch):
    def refuse(*a, **k):
        raise AssertionError("the store was opened")
    monkeypatch.setattr(dm, "_get_connection_pd", refuse)


# ------------------------------------------------------------ removed list

def test_empty_removed_list_before_any_removal(dm):
    # No store yet, then a store without a removed list.
    for _ in range(2):
        removed = dm.get_removed()
        assert removed.dtype == np.float64 and removed.shape == (0,)
        dm._clear_cache()
        write(dm, [1], "a")
    ind = np.array([3, 1])
    ds = Dataset(ind, np.zeros((2, 2)))
    out_ind, out_ds = dm._exclude_removed([3, 1], ds)
    assert out_ind.tolist() == [3, 1] and out_ds is ds


@pytest.mark.parametrize("batches, expected, kind", [
    ([np.array([4, 2]), np.array([2])], [4, 2, 2], "i"),
    ([np.array([4], dtype=np.int32)], [4], "i"),
    ([np.array(["k1", "k2"]), np.array(["k1"])], ["k1", "k2", "k1"], "O"),
    ([np.array([], dtype=float)], [], "f"),
])
def test_remove_keeps_duplicates_and_dtype_and_writes_through(tmp_path, batches, expected, kind):
    dm = make_dm(str(tmp_path / "s.h5"))
    write(dm, [1], "a")
    for b in batches:
        dm.remove(b)
    held = dm.get_removed()
    assert held.tolist() == expected
    if kind != "O":
        assert held.dtype.kind == kind
    # A fresh manager on the same file reads the same list back, text as text.
    again = make_dm(dm.db_file).get_removed()
    assert again.tolist() == expected
    if expected and kind == "O":
        assert all(type(v) is str for v in again)


def test_removed_list_is_not_pickled(dm):
    write(dm, [1], "a")
    dm.remove(np.array(["a", "bb"]))
    dm.remove(np.array(["ccc"]))
    with pd.HDFStore(dm.db_file, "r") as s:
        assert s.get_storer(dm.removed_path).is_table
    import h5py
    with h5py.File(dm.db_file, "r") as f:
        objects = []
        f.visititems(lambda name, obj: objects.append(name) if isinstance(obj, h5py.Dataset)
                     and obj.attrs.get("PSEUDOATOM") in (b"object", "object") else None)
    assert objects == []


def test_held_list_is_used_until_a_clear(dm, monkeypatch):
    write(dm, [1, 2], "a")
    dm.remove([1])
    good = dm._get_connection_pd
    block_reads(dm, monkeypatch)
    assert dm.get_removed().tolist() == [1]
    assert dm._exclude_removed([1, 2]).tolist() == [2]
    monkeypatch.setattr(dm, "_get_connection_pd", good)
    dm._clear_removed_cache()
    assert dm.get_removed().tolist() == [1]
    # force_reload reads the file even while a list is held
    dm.removed_cache = np.array([9])
    assert dm._read_removed_cache(force_reload=True).tolist() == [1]


def test_add_without_flush_keeps_the_file(dm):
    write(dm, [1], "a")
    dm.remove([1])
    dm._add_removed_to_cache(np.array([2]), flush=False)
    assert dm.get_removed().tolist() == [1, 2]
    assert stored_removed(dm)[0].tolist() == [1]
    dm._flush_removed_cache()
    assert stored_removed(dm)[0].tolist() == [1, 2]


def test_removed_values_that_cannot_be_stored_leave_list_and_file_unchanged(dm):
    write(dm, [1], "a")
    dm.remove(np.array(["k"]))
    with pytest.raises(ValueError, match="cannot be stored"):
        dm.remove(np.array([b"x", 2], dtype=object))
    assert dm.get_removed().tolist() == ["k"]
    assert stored_removed(dm)[0].tolist() == ["k"]


# ------------------------------------------------------------ filtering

@pytest.mark.parametrize("removed, asked, kept", [
    ([2, 4], [1, 2, 3, 4, 5], [1, 3, 5]),
    ([5, 1], [5, 3, 1, 3], [3, 3]),               # order and repeats of the read kept
    ([1, 2], [1, 2], []),                         # everything removed
    ([1], [1.0, 1.5, 2.0], [1.5, 2.0]),           # numbers compare by value
    ([10**6 + 7, -3], [-3, 10**6 + 7, 0], [0]),   # a range too wide for a bitmap is fine too
    ([2**62, -2**62], [2**62, 5], [5]),
    ([1.5, np.nan], [1.5, np.nan, 2.0], [np.nan, 2.0]),  # NaN matches nothing
    (["b"], ["a", "b", "c"], ["a", "c"]),
    (["1"], [1, 2], [1, 2]),                      # text never equals a number
    ([1], np.array(["1", "2"]), ["1", "2"]),
    ([np.datetime64("2020-01-01")], np.array(["2020-01-01", "2020-01-02"], dtype="M8[D]"),
     [np.datetime64("2020-01-02")]),
])
def test_exclude_removed_values(dm, removed, asked, kept):
    write(dm, [0], "a")
    dm.removed_cache = np.array(removed)
    got = dm._exclude_removed(asked)
    assert isinstance(got, np.ndarray)
    np.testing.assert_array_equal(got, np.array(kept, dtype=got.dtype))


U64, I64, F64 = np.uint64, np.int64, np.float64


@pytest.mark.parametrize("removed, asked, kept", [
    # a negative value never equals an unsigned one, whatever its bits
    (np.array([-1, 5], I64), np.array([2**64 - 1, 5, 0], U64), [2**64 - 1, 0]),
    (np.array([2**64 - 1, 3], U64), np.array([-1, 3, 4], I64), [-1, 4]),
    (np.array([-2**63, 0], I64), np.array([2**63, 0, 1], U64), [2**63, 1]),
    (np.array([-1], np.int8), np.array([255, 1], np.uint8), [255, 1]),
    # huge unsigned values, and the ends of the 64-bit ranges
    (np.array([2**64 - 1], U64), np.array([2**64 - 1, 2**63, 0], U64), [2**63, 0]),
    (np.array([-2**63, 2**63 - 1], I64), np.array([-2**63, 0, 2**63 - 1, -1], I64), [0, -1]),
    (np.array([-3, -1, 2], I64), np.array([-3, -2, -1, 0, 1, 2, 3], I64), [-2, 0, 1, 3]),
    # -0.0 equals 0, NaN equals nothing
    (np.array([-0.0]), np.array([0, 1], I64), [1]),
    (np.array([0.0]), np.array([-0.0, 1.0]), [1.0]),
    (np.array([np.nan, 2.0]), np.array([np.nan, 2.0, 3.0]), [np.nan, 3.0]),
    # floats equal to integers, and floats that only round to one
    (np.array([2], I64), np.array([2.0, 2.5, np.nan]), [2.5, np.nan]),
    (np.array([3.0]), np.array([3, 4], I64), [4]),
    (np.array([2**53 + 1], I64), np.array([2.0**53, 2.0**53 + 2]), [2.0**53, 2.0**53 + 2]),
    (np.array([2**63 - 1], I64), np.array([2.0**63, -2.0**63]), [2.0**63, -2.0**63]),
    (np.array([0.1], np.float32), np.array([0.1, F64(np.float32(0.1))]), [0.1]),
])
def test_both_removed_row_filters_agree(dm, removed, asked, kept):
    # The tree's filter and the store's answer "is this row removed?" alike.
    write(dm, [0], "a")
    dm.removed_cache = removed
    rows = np.arange(len(asked))
    store_ind, store_ds = dm._exclude_removed(asked, Dataset(asked, rows.reshape(-1, 1)))
    tree_ind, tree_ds = plimset_exclude_removed(removed, asked, Dataset(asked, rows))
    expected = np.array(kept, dtype=asked.dtype)
    for ind in (store_ind, tree_ind):
        assert ind.dtype == asked.dtype
        np.testing.assert_array_equal(ind, expected)
    np.testing.assert_array_equal(store_ds.X.ravel(), tree_ds.X)


def test_exclude_removed_keeps_rows_aligned(dm):
    write(dm, [0], "a")
    dm.remove([2, 4])
    ind = np.array([1, 2, 3, 4])
    ds = Dataset(ind, np.arange(8.0).reshape(4, 2), np.array([10, 20, 30, 40]), None,
                 pd.DataFrame({"p": list("abcd")}))
    out_ind, out = dm._exclude_removed(ind, ds)
    assert isinstance(out, Dataset)
    assert out_ind.tolist() == [1, 3] and out.ind.tolist() == [1, 3]
    assert out.X.tolist() == [[0, 1], [4, 5]] and out.y.tolist() == [10, 30]
    assert out.sample_weight is None and out.props["p"].tolist() == ["a", "c"]

    # A plain sequence of fields comes back as a Dataset; all removed gives zero rows.
    out_ind, out = dm._exclude_removed([2, 4], (np.array([2, 4]), np.zeros((2, 3)), None))
    assert out_ind.shape == (0,) and out.X.shape == (0, 3) and out.y is None

    # Nothing of this read removed: the very dataset back.
    assert dm._exclude_removed(np.array([1, 3]), ds)[1] is ds


def test_filter_follows_a_replaced_list(dm):
    write(dm, [0], "a")
    dm.remove([1])
    assert dm._exclude_removed([1, 2]).tolist() == [2]
    dm.removed_cache = np.array([2])
    assert dm._exclude_removed([1, 2]).tolist() == [1]
    dm.removed_cache = np.array([], dtype=np.int64)
    assert dm._exclude_removed([1, 2]).tolist() == [1, 2]


# ------------------------------------------------------------ resolution

def test_resolve_groups_tables_first_written_wins_index_table_over_buffer(three_tables):
    dm = three_tables
    got = dm._resolve_idx([6, 5, 3, 1, 1, 99, 4])
    assert groups(got) == [("table_a", [0, 2], [1, 3]), ("table_b", [1, 2], [4, 5]),
                           ("table_buffer", [1], [6])]
    assert all(pos.dtype == np.int64 for _, pos, _ in got)
    # The cache keeps the first stored row of each value.
    assert dm.index_cache["index_column"].tolist() == [1, 2, 3, 4, 5, 6]
    assert dm.mapping_cache == {"table_a": 1, "table_b": 2, "table_buffer": 3}


@pytest.mark.parametrize("asked", [[], np.array([], dtype=np.int64), [99, 100], set(), iter([])])
def test_resolve_nothing(three_tables, asked):
    assert three_tables._resolve_idx(asked) == []


def test_resolve_accepts_iterables_and_other_number_kinds(three_tables):
    dm = three_tables
    expected = [("table_a", [0], [1]), ("table_b", [2], [5])]
    for asked in ({5, 1}, iter([1, 5]), np.array([1.0, 5.0]), np.array([1, 5], dtype=np.uint8),
                  np.array([1, 5], dtype=object), [np.int32(1), 5.0]):
        assert groups(dm._resolve_idx(asked)) == expected
    assert dm._resolve_idx(["1", 1.5]) == []


def test_resolution_after_a_node_is_dropped(three_tables):
    dm = three_tables
    dm._resolve_idx([3])
    dm._remove_index("table_a")
    assert dm.index_cache is None
    assert groups(dm._resolve_idx([1, 3, 5])) == [("table_b", [0, 2], [3, 5])]


def test_resolve_from_buffer_rows_alone_and_text_values(dm):
    write(dm, np.array(["k1", "k2", "k1"]), "buffer", is_buffer=True)
    got = dm._resolve_idx(np.array(["k2", "k1", "zz"]))
    assert groups(got) == [("table_buffer", [0, 1], ["k1", "k2"])]
    assert all(type(v) is str for v in got[0][2])
    assert dm._resolve_idx(["k1"], use_polars=False)[0][0] == "table_buffer"
    assert dm._resolve_idx([1, 2]) == []


def test_caches_are_read_once_then_reloaded_after_a_write(three_tables, monkeypatch):
    dm = three_tables
    dm._resolve_idx([1])
    good = dm._get_connection_pd
    block_reads(dm, monkeypatch)
    assert groups(dm._resolve_idx([2, 6])) == [("table_a", [1], [2]), ("table_buffer", [1], [6])]
    dm._read_index_cache()
    monkeypatch.setattr(dm, "_get_connection_pd", good)
    write(dm, [7], "c")
    assert dm.index_cache is None and "_index_lookup" not in vars(dm)
    assert groups(dm._resolve_idx([7])) == [("table_c", [0], [7])]


@pytest.mark.parametrize("batches", [
    [([1, 2, 3], "a", False), ([3, 4, 5], "b", False), ([5, 6], "buffer", True)],
    [([7, 8], "buffer", True)],
    [([10, 11], "a", False)],
    [(np.array(["k1", "k2"]), "a", False), (np.array(["k3"]), "buffer", True)],
    [([2**40, -3], "a", False), ([2**40 + 1], "buffer", True)],
], ids=["int tables and buffer", "buffer only", "index table only", "text", "large"])
def test_index_cache_holds_the_rows_pandas_reads_from_the_store(dm, batches):
    for ind, node_id, is_buffer in batches:
        write(dm, ind, node_id, is_buffer=is_buffer)
    dm._clear_cache()
    dm._read_index_cache()
    with pd.HDFStore(dm.db_file, "r") as s:
        frames = [s[k] for k in (dm.indices_table_path, dm.indices_buffer_table_path) if k in s]
        mapping = s[dm.table_mapping_path]
    rows = pd.concat(frames)
    # the first stored row of each value
    pd.testing.assert_frame_equal(dm.index_cache, rows[~rows["index_column"].duplicated()])
    assert dm.mapping_cache == dict(zip(mapping["table_name"], mapping["table_idx"]))
    assert all(type(k) is str and type(v) is int for k, v in dm.mapping_cache.items())


def test_a_cache_frame_set_from_outside_is_used(three_tables):
    dm = three_tables
    dm._resolve_idx([1])
    dm.index_cache = pd.DataFrame({"index_column": [8, 9, 8], "table_idx": [2, 1, 1],
                                   "idx": [5, 6, 7]})
    assert groups(dm._resolve_idx([8, 9, 1])) == [("table_a", [6], [9]), ("table_b", [5], [8])]


@pytest.mark.parametrize("content, error, match", [
    ("removed only", AssertionError, "Cache is None after reading it"),
    ("no file", OSError, None),
])
def test_resolve_without_index_rows(dm, content, error, match):
    if content == "removed only":
        dm.remove([1])
    with pytest.raises(error, match=match):
        dm._resolve_idx([1])


def test_unknown_table_number_is_a_key_error(three_tables):
    dm = three_tables
    dm._read_index_cache()
    dm.mapping_cache = {"table_a": 1}
    with pytest.raises(KeyError):
        dm._resolve_idx([4])
    assert groups(dm._resolve_idx([1])) == [("table_a", [0], [1])]


def test_manager_with_loaded_caches_copies_and_pickles(three_tables):
    dm = three_tables
    dm._resolve_idx([1])
    dm.remove([2])
    dm._exclude_removed([2])
    for other in (copy.deepcopy(dm), pickle.loads(pickle.dumps(dm))):
        assert groups(other._resolve_idx([1, 4])) == [("table_a", [0], [1]), ("table_b", [1], [4])]
        assert other._exclude_removed([1, 2]).tolist() == [1]


# ------------------------------------------------------------ held index values

BIG = np.iinfo(np.int64).min
TOP = np.iinfo(np.int64).max
HELD = {
    "integers in runs and alone": ([np.arange(100), np.array([1000, -7, BIG])],
                                   [99, 100, -7, 1000, 5.0, "5", np.nan, BIG, -8, 1000.5],
                                   [99, -7, 1000, 5.0, BIG]),
    # a few values in each 64, at the edges of the blocks below and above zero
    "integers sharing blocks": ([np.arange(1000, 1300, 3), np.array([-65, -64, -1, 0, 63, 64, TOP, BIG + 1])],
                                [1000, 1001, 1003, 1297, 1298, -66, -65, -64, -63, -2, -1, 0, 1, 62, 63, 64,
                                 65, TOP, TOP - 1, BIG + 1, BIG],
                                [1000, 1003, 1297, -65, -64, -1, 0, 63, 64, TOP, BIG + 1]),
    "text": ([np.array(["a", "bb"])], ["a", "c", "bb", 1], ["a", "bb"]),
    "fractional floats": ([np.array([0.5, 2.0, -3.25])], [0.5, 2, 3.5, -3.25, np.nan], [0.5, 2, -3.25]),
}


@pytest.mark.parametrize("batches, asked, held", HELD.values(), ids=HELD)
def test_held_indices_are_the_stored_values(dm, batches, asked, held):
    for i, ind in enumerate(batches):
        write(dm, ind, f"n{i}")
    got = dm._held_indices(np.array(asked, dtype=object))
    assert got.tolist() == held
    assert dm._held_indices(np.array([], dtype=np.int64)).tolist() == []


def test_held_indices_before_any_row_is_none(dm):
    assert dm._held_indices([1, 2]) is None


def test_held_indices_follow_writes_removals_and_dropped_nodes(dm, monkeypatch):
    write(dm, np.arange(0, 100), "a")
    write(dm, [500, 501], "buffer", is_buffer=True)
    assert dm._held_indices([5, 500, 200]).tolist() == [5, 500]
    # rows written afterwards, directly or through the build's write session
    write(dm, np.arange(100, 200), "b")
    dm.save_selected_samples_async(Dataset(np.array([300, 7000]), np.zeros((2, 2)),
                                           np.zeros(2, dtype=np.int64)), None, node_id="c")
    good = dm._get_connection_pd
    block_reads(dm, monkeypatch)  # answered from what is held: the index is not read again
    assert dm._held_indices([150, 300, 7000, 250]).tolist() == [150, 300, 7000]
    monkeypatch.setattr(dm, "_get_connection_pd", good)
    dm.commit()
    # a removed value stays taken once its rows are gone; the other values
    # of a dropped node are free again
    dm.remove([5])
    dm._remove_index("table_a")
    assert dm._held_indices([5, 6, 150]).tolist() == [5, 150]
    write(dm, [6], "d")
    assert dm._held_indices([5, 6, 7]).tolist() == [5, 6]


def test_held_indices_of_another_manager_or_a_copy(dm):
    write(dm, np.arange(50), "a")
    dm.remove([3])
    dm._held_indices([1])
    other = make_dm(dm.db_file)
    for m in (other, copy.deepcopy(dm), pickle.loads(pickle.dumps(dm))):
        assert m._held_indices([3, 49, 50]).tolist() == [3, 49]
    write(dm, [60], "b")
    assert dm._held_indices([60]).tolist() == [60]


# ------------------------------------------------------------ the interpreter survives

def test_tampered_lookups_raise_or_are_rebuilt():
    code = """
        import os, tempfile, numpy as np
        from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField, TargetField
        from tessaryn.data.hdf5 import DataManagerHDF5

        dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(tempfile.mkdtemp(), "s.h5")))
        dm.dataset_schema.index_col = SeqIndexField()
        dm.dataset_schema.features_cols = [Column("f0")]
        dm.data_params.target = TargetField("t", dtype="int64")
        dm.save_selected_samples(Dataset(np.arange(40), np.zeros((40, 1))), None, node_id="a")
        dm._resolve_idx([1])
        dm.remove(np.arange(5))
        dm._exclude_removed([1])
        frame, removed = dm.index_cache, dm.removed_cache
        full = np.full(64, 7, dtype=np.uint64)          # every slot taken, no empty one
        bogus = [None, (), "x", (frame,), (frame, ("i", full, None, 40)) + (None,) * 7,
                 (frame, ("i", full, None, 10**6), np.arange(3), np.zeros(3, np.int64),
                  np.zeros(3, np.int64), np.zeros(0, np.int64), np.zeros(0, np.int64),
                  np.zeros(0, np.int64), True),
                 (frame, ("i", full, None, 32), np.arange(32), np.full(32, 99, np.int64),
                  np.zeros(32, np.int64), np.zeros(1, np.int64), np.zeros(1, np.int64),
                  np.zeros(1, np.int64), True),
                 (frame, ("s", full, [], 0), np.arange(0), np.zeros(0, np.int64),
                  np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0, np.int64),
                  np.zeros(0, np.int64), True)]
        for b in bogus:
            dm._index_lookup = b
            try:
                dm._resolve_idx(np.arange(-5, 50))
                dm._replace(np.arange(-5, 50), None, np.zeros(55))
            except Exception as e:
                print(type(e).__name__)
        for b in [None, (removed,), (removed, ("i", full, None, 3), None),
                  (removed, ("i", full, None, 3), (0, np.zeros(0, np.uint64))),
                  (removed, ("f", full[:3], None, 3), None), (removed, ("o", None, {1: "x"}, 1), None)]:
            dm._removed_lookup = b
            try:
                dm._exclude_removed(np.arange(-5, 50))
                dm._exclude_removed(np.array(["a"]))
            except Exception as e:
                print(type(e).__name__)
        print("survived")
    """
    result = run_python(code)
    assert_survived(result)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip().endswith("survived")


def test_tampered_held_values_are_rebuilt_or_raise():
    code = """
        import os, tempfile, numpy as np
        from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField, TargetField
        from tessaryn.data.hdf5 import DataManagerHDF5

        dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(tempfile.mkdtemp(), "s.h5")))
        dm.dataset_schema.index_col = SeqIndexField()
        dm.dataset_schema.features_cols = [Column("f0")]
        dm.data_params.target = TargetField("t", dtype="int64")
        dm.save_selected_samples(Dataset(np.r_[0:40, 99], np.zeros((41, 1))), None, node_id="a")
        full = np.full(64, 7, dtype=np.uint64)          # every slot taken, no empty one
        frozen = np.full(16, 1 << 63, dtype=np.uint64)
        frozen.flags.writeable = False
        runs = np.array([0, 39], np.int64)
        full2 = np.full((64, 2), 7, dtype=np.uint64)    # the same as blocks of two words
        frozen2 = np.full((16, 2), 1 << 63, dtype=np.uint64)
        frozen2.flags.writeable = False
        bogus = [(runs, full2, 0, set()), (runs, full2, 63, set()), (runs, frozen2, 0, set()), None, (), (runs,), (runs[:1], full, 0, set()), (runs, full, 3, set()),
                 (runs, full[:48], 0, set()), (runs, full, -1, set()), (runs, full, 64, set()),
                 (np.array([39, 0, 5], np.int64)[:2], frozen, 0, set()), (runs, frozen, 0, set()),
                 (runs[::-1].copy(), np.zeros(0, np.uint64), 0, set()), (runs, full, 0, [])]
        for b in bogus:
            dm._held_values = b
            try:
                dm._held_indices(np.arange(-5, 120))
                spaced = np.arange(200, 220, 2) + 100 * len(dm.mapping_cache or ())
                dm.save_selected_samples(Dataset(spaced, np.zeros((10, 1))), None,
                                         node_id="n%d" % len(dm.mapping_cache or ()))
                dm._held_indices(np.array(["x", 1.5, None], dtype=object))
            except Exception as e:
                print(type(e).__name__)
        dm._held_values = None
        assert dm._held_indices(np.arange(-5, 45)).tolist() == list(range(40))
        print("survived")
    """
    result = run_python(code)
    assert_survived(result)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip().endswith("survived")


def test_extreme_removed_values_forged_text_slots_and_repeated_columns():
    code = """
        import os, tempfile, numpy as np, pandas as pd
        from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField, TargetField
        from tessaryn.data.hdf5 import DataManagerHDF5

        dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(tempfile.mkdtemp(), "s.h5")))
        dm.dataset_schema.index_col = SeqIndexField()
        dm.dataset_schema.features_cols = [Column("f0")]
        dm.data_params.target = TargetField("t", dtype="int64")
        dm.save_selected_samples(Dataset(np.arange(4), np.zeros((4, 1))), None, node_id="a")

        # Removed values at both ends of the 64-bit range.
        dm.removed_cache = np.array([-2**63, 5, 2**63 - 1])
        print(dm._exclude_removed(np.array([-2**63, 1, 5, 2**63 - 1, 7])).tolist())

        # A text lookup whose slots name entries before the first one.
        dm.removed_cache = np.array(["a", "b"], dtype=object)
        dm._exclude_removed(np.array(["a"], dtype=object))
        slots = dm._removed_lookup[1][1]
        for forged in (2**64 - 1, 2**63):
            slots[1::2][slots[1::2] != 0] = np.uint64(forged)
            print(dm._exclude_removed(np.array(["a", "c"], dtype=object)).tolist())

        # An index frame with a repeated column name.
        dm.removed_cache = np.array([], dtype=np.int64)
        dm._read_index_cache()
        n = 1_000_000
        frame = pd.DataFrame({"a": np.arange(n), "b": np.arange(n), "t": np.ones(n, np.int64),
                              "i": np.arange(n)})
        frame.columns = ["index_column", "index_column", "table_idx", "idx"]
        dm.index_cache = frame
        try:
            dm._resolve_idx([1])
        except ValueError as e:
            print("ValueError")
    """
    result = run_python(code)
    assert_survived(result)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.split()
    assert result.stdout.splitlines()[0] == "[1, 7]"
    assert lines[-1] == "ValueError"


def test_crafted_index_and_mapping_tables_are_refused_or_read_by_pandas_without_a_crash():
    # The index rows and the table mapping are read with h5py when their
    # tables look like pandas' plain layout: tables forged to look so, or
    # not quite, must give the rows pandas gives, or an error, never a crash.
    code = """
        import os, shutil, tempfile, h5py, numpy as np, pandas as pd
        from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField
        from tessaryn.data.hdf5 import DataManagerHDF5

        def manager(path):
            dm = DataManagerHDF5(DMSchemaHDF5(db_file=path))
            dm.dataset_schema.index_col = SeqIndexField()
            dm.dataset_schema.features_cols = [Column("f0")]
            return dm

        folder = tempfile.mkdtemp()
        good = os.path.join(folder, "good.h5")
        dm = manager(good)
        dm.save_selected_samples(Dataset(np.arange(5), np.zeros((5, 1))), None, node_id="a")
        dm.save_selected_samples(Dataset(np.arange(5, 9), np.zeros((4, 1))), None, node_id="b")
        indices, mapping = dm.indices_table_path, dm.table_mapping_path
        del dm

        def retype(path, field, dtype):
            old = f[path + "/table"][()]
            new = np.zeros(old.shape, [(n, dtype if n == field else old.dtype[n]) for n in old.dtype.names])
            attrs = dict(f[path].attrs)
            del f[path]
            g = f.create_group(path)
            g.attrs.update(attrs)
            g["table"] = new

        def names(path, value):
            t = f[path + "/table"]
            rows = t[()]
            rows["table_name"] = value
            t[...] = rows

        def as_group(path):
            attrs = dict(f[path].attrs)
            del f[path]
            g = f.create_group(path)
            g.attrs.update(attrs)
            g.create_group("table")

        def scalar(path):
            rows = f[path + "/table"][()]
            attrs = dict(f[path].attrs)
            del f[path]
            g = f.create_group(path)
            g.attrs.update(attrs)
            g.create_dataset("table", data=rows[0])

        cases = {
            "idx of two numbers": lambda: retype(indices, "idx", ("<i8", (2,))),
            "index values as floats": lambda: retype(indices, "index", "<f8"),
            "table numbers as text": lambda: retype(mapping, "table_idx", "S4"),
            "names not utf-8": lambda: names(mapping, b"\\xff\\xfe"),
            "names read as nan": lambda: names(mapping, b"nan"),
            "table a group": lambda: as_group(indices),
            "table one record": lambda: scalar(indices),
            "mapping a group": lambda: as_group(mapping),
        }
        for name, mutate in cases.items():
            path = os.path.join(folder, name.replace(" ", "_") + ".h5")
            shutil.copy(good, path)
            with h5py.File(path, "r+") as f:
                mutate()
            try:
                dm = manager(path)
                dm._read_index_cache()
                got = sorted(dm._held_indices(np.arange(-2, 12)).tolist())
            except Exception as e:
                got = type(e).__name__
            try:  # pandas' own reading of the index rows
                with pd.HDFStore(path, "r") as store:
                    rows = store.select(indices)
                want = sorted(rows[rows.columns[0]].tolist())
            except Exception as e:
                want = type(e).__name__
            print(name, "|", got, "|", want)
        print("survived")
    """
    result = run_python(code)
    assert_survived(result)
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.strip().splitlines()
    assert lines[-1] == "survived" and len(lines) == 9, result.stdout
    for line in lines[:-1]:
        name, got, want = (part.strip() for part in line.split("|"))
        if got.startswith("["):
            # read: the index rows pandas reads, never rows of a table pandas refuses
            assert got == want, line
        # otherwise refused with an error, as pandas refuses the table or the mapping
