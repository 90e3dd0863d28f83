"""Sequence order of sibling nodes and of the heads, read from node statistics."""
import numpy as np
import pandas as pd
import pytest

from _tree_support import MemoryStore
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.tree import CoresetTree, Node
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset


class Unsupervised(CoresetBase):
    _coreset_type = "unsupervised"


def node(name, seq):
    stats = pd.DataFrame({"seq": seq, "count": [1] * len(seq)})
    return Node(np.arange(2, dtype=np.int64), np.ones(2), 2, node_id=name, statistics=stats)


def make_tree(seqs_per_level, buffer_seq=None, leaf_factor=2):
    """Levels from the leaves up; each entry the "seq" values of one node."""
    t = CoresetTree(coreset_cls=Unsupervised, leaf_factor=leaf_factor)
    t.tree = [[node(f"L{lv}.{i}", s) for i, s in enumerate(level)] for lv, level in enumerate(seqs_per_level)]
    if buffer_seq is not None:
        t.buffer_node = node("buffer", buffer_seq)
    return t


def in_order(n_leaves):
    """Leaves covering 10 consecutive values each, fathers and heads above them."""
    leaves = [list(range(10 * i, 10 * i + 10)) for i in range(n_leaves)]
    levels = [leaves]
    while len(levels[-1]) >= 2:
        below = levels[-1]
        levels.append([below[2 * i] + below[2 * i + 1] for i in range(len(below) // 2)])
    return levels


@pytest.fixture
def seven():
    """Heads (0, 0), (1, 2), (2, 6) and the buffer node, in sequence order."""
    return make_tree(in_order(7), buffer_seq=[70, 71])


def test_few_nodes_are_in_order(seven):
    assert seven._check_data_is_sequential([]) is True
    assert seven._check_data_is_sequential([seven.tree[0][3]], root_zero=True) is True


@pytest.mark.parametrize("seqs", [
    [[1, 2, 5], [5, 6], [6]],                      # equal boundary values are in order
    [[3, 1, 2], [4, 9, 7], [12]],                  # order within a node does not matter
    [[1.5, np.nan], [1.5, 2.0]],                   # missing values are skipped
    [pd.to_datetime(["2024-01-01", "2024-01-05"]), pd.to_datetime(["2024-01-05", "2024-02-01"])],
    [["a", "c"], ["c", "d"]],
])
def test_siblings_in_order(seqs):
    t = make_tree([seqs])
    assert t._check_data_is_sequential(t.tree[0]) is True


@pytest.mark.parametrize("left, right", [
    (np.array([1, 7], dtype=np.int32), np.array([7, 9], dtype=np.int32)),
    (np.array([1, 8], dtype=np.uint64), np.array([7, 9], dtype=np.uint64)),
    (np.array([np.nan, 3.0]), np.array([np.nan, 2.5])),
    (np.array([np.nan, np.nan]), np.array([0.0, 1.0])),                 # no value on the left
    (np.array([2 ** 53 + 1], dtype=np.int64), np.array([2.0 ** 53])),   # compared as NumPy compares them
    (np.array([5], dtype=np.int64), np.array([4.5, np.inf])),
    (np.array([-0.0]), np.array([0.0])),
    (np.array([True, False]), np.array([True])),
    (pd.array([1, None, 4], dtype="Int64"), pd.array([3, 5], dtype="Int64")),
    (np.array([], dtype=np.float64), np.array([1.0])),
])
def test_bounds_as_pandas_reads_them(left, right):
    t = make_tree([[left, right]])
    expected = t.tree[0][0].statistics["seq"].max() > t.tree[0][1].statistics["seq"].min()
    if expected:
        with pytest.raises(ValueError, match="father node 0 on 0"):
            t._check_data_is_sequential(t.tree[0])
    else:
        assert t._check_data_is_sequential(t.tree[0]) is True


def test_the_tree_in_order(seven):
    assert seven._check_tree_is_sequential() is None
    levels = in_order(16)
    t = make_tree(levels, buffer_seq=[160])
    assert t._check_tree_is_sequential() is None
    for level in t.tree:
        for k in range(0, len(level) - 1, 2):
            assert t._check_data_is_sequential(level[k:k + 2]) is True


def test_children_out_of_order_name_the_left_one():
    t = make_tree([[[0, 1], [2, 9], [5, 6], [10, 11]]])
    with pytest.raises(ValueError) as e:
        t._check_data_is_sequential(t.tree[0][2:4] + t.tree[0][1:3])
    assert str(e.value) == ("Provided data is not sequential for father node 3 on 0 level(s) above the "
                            "leaf level Coresets.")
    with pytest.raises(ValueError, match="^Provided data is not sequential for father node 1 on 0 level"):
        t._check_data_is_sequential(t.tree[0])


def test_heads_out_of_order(seven):
    seven.tree[0][6] = node("L0.6", [35, 79])          # the third head begins inside the second
    with pytest.raises(ValueError) as e:
        seven._check_tree_is_sequential()
    assert str(e.value) == ("Provided data is not sequential between head node 2 on level 1 and head node 6 "
                            "on level 2")


def test_buffer_node_out_of_order(seven):
    seven.buffer_node.statistics["seq"] = [68, 80]
    with pytest.raises(ValueError) as e:
        seven._check_tree_is_sequential()
    assert str(e.value) == ("Provided data is not sequential between head node 6 on level 2 and head node 0 "
                            "on level -1")
    seven.buffer_node.indexes = np.array([], dtype=np.int64)   # a buffer node without samples is no head
    assert seven._check_tree_is_sequential() is None


# ------------------------------------------------------------ during a build

def built(seq):
    """A build of len(seq) rows in chunks of 10 whose first feature is the sequence."""
    dm = MemoryStore()
    dm.data_params.seq_column = {"id": 0, "granularity": lambda v: v}
    dm._calc_seq_column_index()
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=10,
                    sample_params=CoresetSampleParams(coreset_size=3))
    X = np.column_stack([seq, np.random.default_rng(0).random((len(seq), 2))])
    t.build([Dataset(np.arange(len(seq)), X)])
    return t


@pytest.fixture
def quiet(monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: None, raising=False)


def test_a_build_in_sequence_order(quiet):
    t = built(np.arange(75.0))
    assert [len(level) for level in t.tree] == [7, 3, 1]
    assert t._check_tree_is_sequential() is None


@pytest.mark.parametrize("rows, value, message", [
    (slice(30, 40), -25, "Provided data is not sequential for father node 2 on 0 level(s) above the leaf level "
                         "Coresets."),
    (slice(70, 75), None, "Provided data is not sequential between head node 6 on level 2 and head node 0 on "
                          "level -1"),
])
def test_a_build_out_of_sequence_order_stops(quiet, rows, value, message):
    seq = np.arange(75.0)
    seq[rows] = 1.0 if value is None else seq[rows] + value
    with pytest.raises(ValueError) as e:
        built(seq)
    assert str(e.value) == message
