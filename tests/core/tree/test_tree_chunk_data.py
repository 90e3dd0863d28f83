"""The saved chunk data under a node: the leaves under an address, the count
of saved rows, the memory-sized fraction, the whole and the sampled read, the
buffer node's rows and the argument checks."""
import re

import numpy as np
import pytest

import tessaryn.core.tree.tree as tree_mod
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.tree import CoresetTree, Node
from tessaryn.data.common import Dataset

RANGE_MSG = ("leaf_sample_percentage must be a float between 0 and 1 (0 and 1 are excluded). "
             "The provided value was {}.")


class Unsupervised(CoresetBase):
    _coreset_type = "unsupervised"


class Store:
    """A data manager stand-in: rows derived from their index values, given
    back in ascending index order (not the order asked); every read kept."""

    n_features = 3

    def __init__(self):
        self.reads = []

    def get_by_index(self, ind, with_props=False, with_removed=False):
        ind = np.asarray(ind)
        self.reads.append((ind.copy(), with_props, with_removed))
        ind = np.unique(ind.astype(np.int64))
        return Dataset(ind, (ind[:, None] * 10 + np.arange(3)).astype(float), ind % 3)


def leaf(name, saved):
    return Node(np.array([0]), np.array([1.0]), 1, node_id=name,
                random_sample_indexes=None if saved is None else np.asarray(saved))


def make_tree(saved_per_leaf, buffer=None, leaf_factor=2):
    """Leaves with the given saved rows and complete fathers above them."""
    t = CoresetTree(coreset_cls=Unsupervised, data_manager=Store())
    t.tree_params.leaf_factor = leaf_factor
    levels = [[leaf(f"l{i}", s) for i, s in enumerate(saved_per_leaf)]]
    while len(levels[-1]) >= leaf_factor:
        levels.append([leaf(f"f{len(levels)}.{i}", None) for i in range(len(levels[-1]) // leaf_factor)])
    t.tree = levels
    t.buffer_node = buffer
    return t


@pytest.fixture
def four():
    """Leaves l0..l3 keeping rows 0-4, 10-14, 20-24, 30-34; fathers; a head."""
    return make_tree([np.arange(k * 10, k * 10 + 5) for k in range(4)],
                     buffer=leaf("buffer", [101, 100]))


@pytest.fixture
def estimate(monkeypatch):
    """The memory estimate, answering `rows`; its calls are kept."""
    class Estimate:
        rows = 10 ** 9
        calls = []

        def __call__(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return self.rows

    e = Estimate()
    monkeypatch.setattr(tree_mod, "evaluate_max_batch_size", e)
    return e


def type_message(arg, expected, got):
    got_name = got.__name__ if got.__module__ == "builtins" else f"{got.__module__}.{got.__name__}"
    return f"Argument '{arg}' has incorrect type (expected {expected.__name__}, got {got_name})"


def names(leaves):
    return [n.node_id for n in leaves]


# ------------------------------------------------------------ leaves under a node

@pytest.mark.parametrize("level, index, expected", [
    (2, 0, ["l0"]),
    (2, 3, ["l3"]),
    (1, 1, ["l2", "l3"]),
    (0, 0, ["l0", "l1", "l2", "l3"]),
    (-1, 0, ["l0", "l1", "l2", "l3"]),      # the group above the head level, twice as large
    (-1, 1, []),
])
def test_node_corresponding_leaves(four, level, index, expected):
    got = four.get_node_corresponding_leaves(level, index)
    assert names(got) == expected
    assert got is not four.tree[0]
    assert all(any(n is m for m in four.tree[0]) for n in got)      # the same Node objects


def test_leaves_of_an_incomplete_group():
    t = make_tree([[1], [2], [3]])            # l2 is an orphan beside father f1.0 of l0, l1
    assert names(t.get_node_corresponding_leaves(0, 1)) == ["l2"]


@pytest.mark.parametrize("level, index, match", [
    (3, 0, "Level 3 is below the leaf level of the tree \\(2\\)"),
    (7, 0, "below the leaf level"),
    (1, 2, "Node \\(1, 2\\) is past the end of the tree"),
    (2, 4, "Node \\(2, 4\\) is past the end"),
    (2, -1, "Node index -1 is negative"),
    (0, -2, "negative"),
])
def test_bad_addresses_are_refused(four, level, index, match):
    with pytest.raises(ValueError, match=match):
        four.get_node_corresponding_leaves(level, index)


def test_total_chunk_data_size():
    leaves = [leaf("a", [1, 2, 3]), leaf("b", None), leaf("c", []), leaf("d", [7])]
    assert CoresetTree._total_chunk_data_size(leaves) == 4
    assert type(CoresetTree._total_chunk_data_size([])) is int


# ------------------------------------------------------------ the fraction

@pytest.mark.parametrize("params, dtype", [
    (None, "float32"),
    ({}, "float32"),
    ({"class_weight": {0: 1}}, "float32"),
    ({"dtype": "float64"}, "float64"),
])
def test_fraction_asks_the_estimate(four, estimate, params, dtype):
    four.coreset_params = params
    estimate.rows = 5
    assert four.get_random_sample_percentage(7, [1], [0]) == 0.5
    assert estimate.calls == [((7,), {"available": True, "dtype": dtype})]


@pytest.mark.parametrize("n_features_out", [None, 0])
def test_fraction_falls_back_to_the_trees_features(four, estimate, n_features_out):
    four.get_random_sample_percentage(n_features_out, [0], [0])
    assert estimate.calls[0][0] == (3,)


@pytest.mark.parametrize("rows, levels, indexes, fraction", [
    (500, [2], [0], 100.0),                 # not capped at 1
    (20, [0], [0], 1.0),
    (15, [1, 2], [0, 0], 1.0),              # l0, l1 and l0 again: 15 saved rows
    (5, [1, 2, 0], [1], 0.5),                # the longer list's extra entries are ignored
    (0, [0], [0], 0.0),
])
def test_fraction_values(four, estimate, rows, levels, indexes, fraction):
    estimate.rows = rows
    got = four.get_random_sample_percentage(None, levels, indexes)
    assert got == fraction and type(got) is float


def test_fraction_when_nothing_is_saved(estimate):
    t = make_tree([None, []])
    assert t.get_random_sample_percentage(None, [0], [0]) == 1.0


# ------------------------------------------------------------ reading

def test_whole_read_in_leaf_order_in_one_read(estimate):
    t = make_tree([[4, 2], [9, 1, 5], [30], [7]])
    ds = t.get_chunk_data_for_nodes(0, 0)
    assert isinstance(ds, Dataset)
    assert len(t.data_manager.reads) == 1
    assert t.data_manager.reads[0][0].tolist() == [4, 2, 9, 1, 5, 30, 7]
    assert ds.ind.tolist() == [4, 2, 9, 1, 5, 30, 7]      # the tree puts the rows in the order asked
    np.testing.assert_array_equal(ds.X, (ds.ind[:, None] * 10 + np.arange(3)).astype(float))


@pytest.mark.parametrize("rows, sampled", [(500, False), (20, False), (19, True)])
def test_computed_fraction_picks_the_road(four, estimate, rows, sampled):
    estimate.rows = rows                     # 20 rows are saved under the head
    ds = four.get_chunk_data_for_nodes(0, 0)
    assert (len(ds.ind) < 20) is sampled
    assert estimate.calls == [((3,), {"available": True, "dtype": "float32"})]


@pytest.mark.parametrize("fraction, n_rows", [(1.0, 10), (2.5, 10), (0.999, 8), (0.5, 4)])
def test_given_fraction(four, estimate, fraction, n_rows):
    ds = four.get_chunk_data_for_nodes(1, 1, random_sample_percentage=fraction)
    assert len(ds.ind) == n_rows and estimate.calls == []


def test_given_n_features_goes_to_the_estimate(four, estimate):
    four.get_chunk_data_for_nodes(1, 1, n_features_out=11)
    assert estimate.calls[0][0] == (11,)


@pytest.mark.parametrize("fraction", [0.0, -0.5])
def test_given_fraction_of_zero_or_less_is_refused(four, estimate, fraction):
    with pytest.raises(ValueError, match="^" + re.escape(RANGE_MSG.format(fraction)) + "$"):
        four.get_chunk_data_for_nodes(0, 0, random_sample_percentage=fraction)
    assert four.data_manager.reads == []


def test_memory_for_no_row_is_said_plainly(four, estimate):
    estimate.rows = 0
    with pytest.raises(ValueError, match="memory available now holds no row of 3 features"):
        four.get_chunk_data_for_nodes(0, 0)
    assert four.data_manager.reads == []


def test_computed_fraction_must_be_a_float(four, estimate):
    estimate.rows = np.int64(5)              # makes a NumPy float, not a plain one
    with pytest.raises(TypeError, match="random_sample_percentage"):
        four.get_chunk_data_for_nodes(0, 0)


@pytest.mark.parametrize("saved", [[None, [5, 6], None, [7]], [None, None, None, None], [[], [], None, []]])
def test_leaves_without_saved_rows_are_skipped_in_the_whole_read(estimate, saved):
    t = make_tree(saved)
    ds = t.get_chunk_data_for_nodes(0, 0)
    expected = [i for s in saved if s is not None for i in s]
    assert isinstance(ds, Dataset) and ds.ind.tolist() == expected
    assert ds.X.shape == (len(expected), 3)


# ------------------------------------------------------------ sampling

def test_sample_draws_distinct_rows_of_every_leaf_in_one_read():
    saved = [np.arange(k * 100, k * 100 + 40) for k in range(4)]
    t = make_tree(saved)
    before = [s.copy() for s in saved]
    ds = t._get_random_sample(t.tree[0], 0.25)
    assert len(t.data_manager.reads) == 1
    drawn = t.data_manager.reads[0][0]
    assert len(drawn) == 40
    for k in range(4):
        part = drawn[k * 10:(k + 1) * 10]        # leaf after leaf, 10 rows each
        assert len(set(part.tolist())) == 10 and set(part.tolist()) <= set(saved[k].tolist())
    assert sorted(ds.ind.tolist()) == sorted(drawn.tolist())
    assert all(np.array_equal(a, b) for a, b in zip(before, [n.random_sample_indexes for n in t.tree[0]]))


@pytest.mark.parametrize("saved, fraction, n_rows", [
    ([[1, 2, 3]], 0.5, 1),
    ([[1]], 0.9, 0),
    ([[1, 2, 3], None, [4, 5]], 0.5, 2),
])
def test_sample_size_is_truncated_per_leaf(saved, fraction, n_rows):
    t = make_tree(saved)
    ds = t._get_random_sample(t.tree[0], fraction)
    assert isinstance(ds, Dataset) and len(ds.ind) == n_rows


def test_no_row_drawn_gives_an_empty_dataset(four, estimate):
    ds = four.get_chunk_data_for_nodes(0, 0, random_sample_percentage=0.1)
    assert isinstance(ds, Dataset) and len(ds.ind) == 0 and ds.X.shape == (0, 3)


def test_sampling_draws_anew_every_call():
    t = make_tree([np.arange(1000)])
    a = t._get_random_sample(t.tree[0], 0.5).ind
    b = t._get_random_sample(t.tree[0], 0.5).ind
    assert not np.array_equal(np.sort(a), np.sort(b))


@pytest.mark.parametrize("fraction", [0, 0.0, 1, 1.0, 1.5, -0.1, float("nan")])
def test_sample_fraction_range(four, fraction):
    with pytest.raises(ValueError) as info:
        four._get_random_sample(four.tree[0], fraction)
    assert str(info.value) == RANGE_MSG.format(fraction)
    assert four.data_manager.reads == []


# ------------------------------------------------------------ the buffer node

@pytest.mark.parametrize("fraction", [None, 0.5, 3.0])
def test_buffer_rows_as_the_store_gives_them(four, estimate, fraction):
    estimate.rows = 0
    ds = four.get_chunk_data_for_nodes(-1, 0, random_sample_percentage=fraction)
    assert ds.ind.tolist() == [100, 101]              # the store's order, not resorted
    assert [r[0].tolist() for r in four.data_manager.reads] == [[101, 100]]
    assert four.data_manager.reads[0][1:] == (False, False)
    assert estimate.calls == []


def test_buffer_read_without_leaves(estimate):
    t = make_tree([], buffer=leaf("buffer", [5]))
    assert t.get_chunk_data_for_nodes(-1, 0).ind.tolist() == [5]


def test_tree_without_buffer_node_refuses_level_minus_one(four):
    four.buffer_node = None
    with pytest.raises(ValueError, match="no buffer node"):
        four.get_chunk_data_for_nodes(-1, 0)


def test_buffer_without_saved_rows_gives_an_empty_dataset(four):
    four.buffer_node = leaf("buffer", None)
    ds = four.get_chunk_data_for_nodes(-1, 0)
    assert isinstance(ds, Dataset) and len(ds.ind) == 0


@pytest.mark.parametrize("level", [-1, 0])
def test_result_must_be_a_dataset(four, level):
    class TupleStore(Store):
        def get_by_index(self, ind, with_props=False, with_removed=False):
            return tuple(super().get_by_index(ind))

    four.data_manager = TupleStore()
    four._get_by_index = lambda ind, *a, **k: tuple(Store().get_by_index(ind))
    with pytest.raises(AssertionError):
        four.get_chunk_data_for_nodes(level, 0, random_sample_percentage=1.0)


# ------------------------------------------------------------ argument kinds

@pytest.mark.parametrize("kwargs, arg, expected, got", [
    ({"init_level": True}, "init_level", int, bool),
    ({"init_level": np.int64(0)}, "init_level", int, np.int64),
    ({"init_level": None}, "init_level", int, type(None)),
    ({"init_index": 0.0}, "init_index", int, float),
    ({"n_features_out": np.int32(3)}, "n_features_out", int, np.int32),
    ({"n_features_out": 3.0}, "n_features_out", int, float),
    ({"random_sample_percentage": 1}, "random_sample_percentage", float, int),
    ({"random_sample_percentage": np.float64(0.5)}, "random_sample_percentage", float, np.float64),
])
def test_exact_argument_types(four, estimate, kwargs, arg, expected, got):
    call = {"init_level": 0, "init_index": 0, **kwargs}
    with pytest.raises(TypeError) as info:
        four.get_chunk_data_for_nodes(**call)
    assert str(info.value) == type_message(arg, expected, got)
    assert four.data_manager.reads == [] and estimate.calls == []


def test_trees_feature_count_must_be_an_int(four, estimate):
    four.data_manager.n_features = np.int64(3)
    with pytest.raises(TypeError, match="n_features_out"):
        four.get_chunk_data_for_nodes(0, 0)


def test_bad_address_refused_before_reading(four, estimate):
    with pytest.raises(ValueError, match="below the leaf level"):
        four.get_chunk_data_for_nodes(3, 0)
    with pytest.raises(ValueError, match="past the end"):
        four.get_chunk_data_for_nodes(0, 1)
    assert four.data_manager.reads == [] and estimate.calls == []


def test_calls_go_through_the_instance(four, estimate):
    seen = []

    class Tree(CoresetTree):
        def get_node_corresponding_leaves(self, level, index):
            seen.append(("leaves", level, index))
            return super().get_node_corresponding_leaves(level, index)

        def _get_random_sample(self, leaves, p):
            seen.append(("sample", len(leaves), p))
            return super()._get_random_sample(leaves, p)

    t = Tree(coreset_cls=Unsupervised, data_manager=Store())
    t.tree, t.buffer_node = four.tree, four.buffer_node
    estimate.rows = 5
    t.get_chunk_data_for_nodes(1, 0)
    assert seen == [("leaves", 1, 0), ("leaves", 1, 0), ("sample", 2, 0.5)]


# ------------------------------------------------------------ on a built tree and the HDF5 store

def test_chunk_data_of_a_tree_built_on_the_hdf5_store(tmp_path, monkeypatch):
    from tessaryn.core.coreset.brandor import CoresetKMeans
    from tessaryn.core.types import CoresetSampleParams
    from tessaryn.data.common import DMSchemaHDF5
    from tessaryn.data.hdf5 import DataManagerHDF5
    from tessaryn.data.manager import DataManagerBase

    monkeypatch.setattr(tree_mod, "add_telemetry_attribute", lambda k, v: None, raising=False)

    class HDF5Store(DataManagerHDF5):
        # Removal bookkeeping of a store without removals, where the store
        # does not offer it yet.
        if DataManagerHDF5._get_removed is DataManagerBase._get_removed:
            def _get_removed(self):
                return np.array([], dtype=np.int64)

        if not hasattr(DataManagerHDF5, "_exclude_removed"):
            def _exclude_removed(self, indices, dataset=None):
                indices = np.asarray(indices)
                return indices if dataset is None else (indices, dataset)

    rng = np.random.default_rng(3)
    X = rng.random((45, 3))
    dm = HDF5Store(DMSchemaHDF5(db_file=str(tmp_path / "store.h5")))
    dm.init_from_dataset(np.arange(10), X[:10])
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    # seeded: the halves below count the samples the leaves drew
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=10,
                    sample_params=CoresetSampleParams(coreset_size=3), coreset_params={"random_state": 0})
    t.build([Dataset(np.arange(45), X)])
    assert [len(level) for level in t.tree] == [4, 2, 1]

    # The build keeps no saved chunk data: nothing to read, no store failure.
    assert all(n.random_sample_indexes is None for n in t.tree[0] + [t.buffer_node])
    for level, index in [(0, 0), (2, 3), (-1, 0)]:
        ds = t.get_chunk_data_for_nodes(level, index)
        assert isinstance(ds, Dataset) and len(ds.ind) == 0

    # Leaves that keep their stored samples, the buffer node all its rows.
    for n in t.tree[0]:
        n.random_sample_indexes = np.asarray(n.indexes)
    t.buffer_node.random_sample_indexes = np.array([44, 40, 42])
    expected = np.concatenate([n.indexes for n in t.tree[0][2:]])
    ds = t.get_chunk_data_for_nodes(1, 1)
    assert ds.ind.tolist() == expected.tolist()
    np.testing.assert_allclose(ds.X, X[expected])
    half = t.get_chunk_data_for_nodes(1, 1, random_sample_percentage=0.5)
    assert len(half.ind) == 2 and set(half.ind.tolist()) <= set(expected.tolist())
    np.testing.assert_allclose(half.X, X[np.asarray(half.ind)])
    buffer_rows = t.get_chunk_data_for_nodes(-1, 0)
    assert sorted(buffer_rows.ind.tolist()) == [40, 42, 44]
    np.testing.assert_allclose(buffer_rows.X, X[np.asarray(buffer_rows.ind)])
