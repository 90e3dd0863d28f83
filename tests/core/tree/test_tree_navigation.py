"""Fathers and children, node ids, dirty state, update levels and level queries."""
import copy

import numpy as np
import pytest

from _support import assert_survived, run_python, type_message
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.plimset import ChunkLayer
from tessaryn.core.tree.tree import CoresetTree, Node
from tessaryn.data.common import Dataset
from tessaryn.data.manager import DataManagerMem

BIG = 2 ** 100


class Unsupervised(CoresetBase):
    _coreset_type = "unsupervised"


def node(name, n=2, dirty=False):
    return Node(np.arange(n, dtype=np.int64), np.ones(n), n, node_id=name, dirty=dirty)


def make_tree(sizes, leaf_factor=2, buffer=False, save_all=None):
    """Levels from the leaves up, with ids 'L<level>.<index>'."""
    t = CoresetTree(coreset_cls=Unsupervised, leaf_factor=leaf_factor, save_all=save_all)
    t.tree = [[node(f"L{lv}.{i}") for i in range(n)] for lv, n in enumerate(sizes)]
    if buffer:
        t.buffer_node = node("buffer")
    return t


def ids(nodes):
    return [n.node_id for n in nodes]


@pytest.fixture
def seven():
    """leaf_factor 2: seven leaves, three fathers, one head, and a buffer node."""
    return make_tree([7, 3, 1], buffer=True)


# ------------------------------------------------------------ is_dirty

class Layer:
    """A chunk layer stand-in that only answers whether it buffers rows."""

    def __init__(self, has):
        self.has = has

    def has_buffer(self):
        return self.has


@pytest.mark.parametrize("dirty_node, layer, buffer_dirty, expected", [
    (None, Layer(False), True, False),    # no buffered rows: the buffer node's flag is not read
    (None, Layer(True), True, True),
    (None, Layer(True), False, False),
    ("L0.4", Layer(False), False, True),
    ("L2.0", None, False, True),
    (None, None, True, False),            # never built (restored tree): no chunk layer, no buffered rows
])
def test_is_dirty(seven, dirty_node, layer, buffer_dirty, expected):
    for level in seven.tree:
        for n in level:
            n.dirty = n.node_id == dirty_node
    seven.buffer_node.dirty = buffer_dirty
    seven.plimset = layer
    assert seven.is_dirty() is expected


def test_is_dirty_with_a_real_chunk_layer(seven):
    class Parent:
        def update_build_params(self):
            pass

    seven.plimset = ChunkLayer(DataManagerMem(), [], 100, Parent())
    seven.buffer_node.dirty = True
    assert seven.is_dirty() is False
    seven.plimset._add_to_buffer(Dataset(np.array([1, 2]), np.zeros((2, 2)), np.zeros(2)))
    assert seven.is_dirty() is True


def test_is_dirty_skips_reserved_slots(seven):
    seven.tree[0][3] = None
    assert seven.is_dirty() is False
    seven.tree[1][0].dirty = True
    assert seven.is_dirty() is True


# ------------------------------------------------------------ fathers

@pytest.mark.parametrize("level, index, expected", [
    (0, 5, (1, 2)),
    (0, 0, (1, 0)),
    (1, 1, (2, 0)),
    (1, 2, None),     # its group of two is incomplete: no father made
    (0, 6, None),     # the father of leaf 6 would be father 3, which does not exist
    (2, 0, None),     # the head has no father
])
def test_get_parent(seven, level, index, expected):
    assert seven._get_parent(level, index, as_idx=True) == expected
    father = seven._get_parent(level, index)
    assert father is (None if expected is None else seven.tree[expected[0]][expected[1]])


def test_parents_with_leaf_factor_three():
    t = make_tree([8, 2], leaf_factor=3)
    assert [t._get_parent(0, i, as_idx=True) for i in range(8)] == [(1, 0)] * 3 + [(1, 1)] * 3 + [None] * 2
    assert t._get_parent(0, 4) is t.tree[1][1]
    assert t._get_parent(1, 1) is None


# ------------------------------------------------------------ children

def test_children_with_leaf_factor_three():
    t = make_tree([6, 2, 1], leaf_factor=3)
    assert ids(t.get_children(1, 1)) == ["L0.3", "L0.4", "L0.5"]
    assert ids(t.get_children(0, 0, root_zero=True)) == ["L1.0", "L1.1"]
    assert ids(t.get_children(1, 1, root_zero=True)) == ["L0.3", "L0.4", "L0.5"]
    t.tree[0] = t.tree[0][:4]
    assert ids(t.get_children(1, 1)) == ["L0.3"]
    assert t.get_children(1, 1, as_idx=True) == [(0, 3), (0, 4), (0, 5)]
    assert t.get_children(1, 1, root_zero=True, as_idx=True) == [(2, 3), (2, 4), (2, 5)]


@pytest.mark.parametrize("level, root_zero", [(0, False), (2, True)])
@pytest.mark.parametrize("node_idx", [0, 6, 100])
def test_a_leaf_has_no_children(seven, level, root_zero, node_idx):
    assert seven.get_children(level, node_idx, root_zero=root_zero) == []
    assert seven.get_children(level, node_idx, root_zero=root_zero, as_idx=True) == []


def test_children_beyond_a_short_level_and_beyond_the_levels(seven):
    assert ids(seven.get_children(1, 2)) == ["L0.4", "L0.5"]
    assert ids(seven.get_children(1, 3)) == ["L0.6"]
    assert seven.get_children(1, 4) == []
    with pytest.raises(IndexError):
        seven.get_children(4, 0)
    with pytest.raises(IndexError):
        seven.get_children(3, 0, root_zero=True)
    assert seven.get_children(4, 0, as_idx=True) == [(3, 0), (3, 1)]


@pytest.mark.parametrize("level, root_zero", [(-1, False), (-5, False), (-2, True)])
def test_negative_children_level(seven, level, root_zero):
    with pytest.raises(IndexError, match="^Negative index$"):
        seven.get_children(level, 0, root_zero=root_zero)


# ------------------------------------------------------------ node ids

def test_where_is_node(seven):
    assert seven._where_is_node("L2.0") == (2, 0)
    assert seven._where_is_node("L2.0", root_zero=True) == (0, 0)
    assert seven._where_is_node("L0.5") == (0, 5)
    assert seven._where_is_node("L0.5", True) == (2, 5)
    assert seven._where_is_node("L1.2") == (1, 2)
    seven.buffer_node = None
    assert seven._where_is_node("buffer") == (-1, 0)
    assert seven._where_is_node("buffer", root_zero=True) == (-1, 0)


def test_unknown_id_is_a_value_error_naming_it(seven):
    with pytest.raises(ValueError, match="'nowhere'"):
        seven._where_is_node("nowhere")
    # Raised inside a generator or map(), a StopIteration would end the
    # iteration silently or turn into a RuntimeError.
    with pytest.raises(ValueError):
        list(map(seven._where_is_node, ["L0.1", "nowhere", "L0.2"]))

    def gen():
        for name in ["L0.1", "nowhere"]:
            yield seven._where_is_node(name)

    with pytest.raises(ValueError):
        list(gen())


def test_where_is_node_follows_changes_of_the_levels(seven):
    assert seven._where_is_node("L0.3") == (0, 3)
    seven.tree[0][3] = node("new")                   # replaced in place
    assert seven._where_is_node("new") == (0, 3)
    with pytest.raises(ValueError):
        seven._where_is_node("L0.3")
    seven.tree[0].insert(0, seven.tree[0].pop(6))    # moved
    assert seven._where_is_node("L0.6") == (0, 0) and seven._where_is_node("L0.0") == (0, 1)
    seven.tree[1][1].node_id = "renamed"             # id changed on the node itself
    assert seven._where_is_node("renamed") == (1, 1)
    seven.tree.append([node("top")])                 # a level added
    assert seven._where_is_node("top", root_zero=True) == (0, 0)
    assert seven._where_is_node("L2.0", root_zero=True) == (1, 0)
    seven.tree = [[node("other")]]                   # levels replaced
    assert seven._where_is_node("other") == (0, 0)
    with pytest.raises(ValueError):
        seven._where_is_node("L2.0")


def test_where_is_node_on_copies_and_new_trees(seven):
    assert seven._where_is_node("L1.1") == (1, 1)
    twin = copy.deepcopy(seven)
    twin.tree[1].reverse()
    assert twin._where_is_node("L1.1") == (1, 1) and twin._where_is_node("L1.0") == (1, 2)
    assert seven._where_is_node("L1.0") == (1, 0)
    assert vars(twin).keys() == vars(seven).keys()
    for k in range(20):   # trees made and dropped one after the other never see each other's ids
        t = make_tree([3])
        for n, name in zip(t.tree[0], ["a", "b", "c"][k % 3:] + ["a", "b", "c"][:k % 3]):
            n.node_id = name
        assert t._where_is_node(t.tree[0][1].node_id) == (0, 1)


def test_where_is_node_first_match_and_odd_ids(seven):
    seven.tree[0][4].node_id = "L1.0"   # the same id twice: the first in the order scanned wins
    assert seven._where_is_node("L1.0") == (0, 4)
    assert seven._where_is_node("L1.0", root_zero=True) == (1, 0)
    seven.tree[0][2] = None             # a reserved slot is skipped
    assert seven._where_is_node("L0.3") == (0, 3)
    seven.tree[1][2].node_id = ["not", "hashable"]
    assert seven._where_is_node(["not", "hashable"]) == (1, 2)


# ------------------------------------------------------------ update levels

@pytest.mark.parametrize("save_all, force_recalc, force_all, expected", [
    (False, None, None, (1, BIG)),
    (False, 0, 0, (2, 2)),
    (False, 2, 2, (0, 0)),
    (False, -1, -1, (0, 1)),
    (True, None, -1, (0, 0)),
    (True, None, None, (0, BIG)),
    (False, -3, None, (5, BIG)),      # negative levels other than -1 are not refused
    (False, 3, None, RuntimeError),
    (False, None, 3, RuntimeError),
    (False, BIG, None, RuntimeError),
])
def test_levels_for_update_on_three_levels(save_all, force_recalc, force_all, expected):
    t = make_tree([4, 2, 1], save_all=save_all)
    if expected is RuntimeError:
        with pytest.raises(RuntimeError, match="^No resampling below leaf level$"):
            t._get_actual_levels_for_update(force_recalc, force_all)
    else:
        assert t._get_actual_levels_for_update(force_recalc, force_all) == expected


@pytest.mark.parametrize("levels, buffer, force_recalc, force_all, expected", [
    ([], False, None, None, (0, BIG)),
    ([], False, 7, None, (0, BIG)),          # an empty tree re-samples from the leaves
    ([], False, None, 0, RuntimeError),
    ([[]], True, None, 0, (0, 0)),
    ([[]], True, 5, None, (0, BIG)),
    ([[]], True, None, 1, RuntimeError),
    ([], True, None, 0, (0, 0)),
])
def test_levels_for_update_without_leaves(levels, buffer, force_recalc, force_all, expected):
    t = make_tree([])
    t.tree = levels
    t.buffer_node = node("buffer") if buffer else None
    if expected is RuntimeError:
        with pytest.raises(RuntimeError, match="No resampling below leaf level"):
            t._get_actual_levels_for_update(force_recalc, force_all)
    else:
        assert t._get_actual_levels_for_update(force_recalc, force_all) == expected


# ------------------------------------------------------------ level queries

@pytest.mark.parametrize("level, expected", [
    (2, [(2, i) for i in range(7)]),
    (1, [(2, 6), (1, 0), (1, 1), (1, 2)]),
    (0, [(1, 2), (2, 6), (0, 0)]),
    # a negative level counts from the end (-1: the leaves) and every head lies below it
    (-1, [(0, 0), (1, 2), (2, 6)] + [(-1, i) for i in range(7)]),
])
def test_generalised_level(seven, level, expected):
    nodes, levels, indexes, buffer = seven.get_all_nodes_at_some_generalised_level(level)
    assert list(zip(levels, indexes)) == expected
    assert all(n is seven._get_node(lv, i, True) for n, (lv, i) in zip(nodes, expected))
    assert buffer is seven.buffer_node


def test_generalised_level_too_big(seven):
    with pytest.raises(ValueError) as e:
        seven.get_all_nodes_at_some_generalised_level(3)
    assert str(e.value) == ("The provided level value is too big. Please select for the `level` parameter "
                            "a value value between 0 and 2.")


def test_level_queries_on_a_new_tree():
    t = CoresetTree(coreset_cls=Unsupervised)
    assert t.get_all_nodes_at_some_generalised_level(0) == ([], [], [], None)
    with pytest.raises(ValueError, match=r"between 0 and 0\.$"):
        t.get_all_nodes_at_some_generalised_level(1)


def test_empty_nodes_and_orphans_switch(seven):
    for n in seven.tree[0][:3]:
        n.indexes = np.array([], dtype=np.int64)
    levels, indexes, nodes = seven._get_level_nodes(2, include_orphans_heads=False)
    assert indexes == [3, 4, 5, 6] and levels == [2] * 4
    levels, indexes, nodes = seven._get_level_nodes(2, False, exclude_empty=False)
    assert indexes == list(range(7)) and ids(nodes) == [f"L0.{i}" for i in range(7)]
    for n in seven.tree[0]:
        n.indexes = np.array([], dtype=np.int64)
    assert seven.get_all_nodes_at_some_generalised_level(2) == ([], [], [], seven.buffer_node)


def test_level_query_without_orphans_runs_no_walk(seven):
    class NoWalk(CoresetTree):
        def _traverse_tree(self, *a, **k):
            raise AssertionError("walked")

    t = NoWalk(coreset_cls=Unsupervised)
    t.tree = seven.tree
    assert t._get_level_nodes(1, False, return_buffer=True)[1] == [0, 1, 2]


def test_non_empty_nodes_indexes(seven):
    empty = Node(np.array([], dtype=np.int64), np.array([]), 0)
    full = seven.tree[0][0]
    got = seven._non_empty_nodes_indexes([empty, full, empty, full])
    assert isinstance(got, np.ndarray) and got.ndim == 1 and got.tolist() == [1, 3]
    assert seven._non_empty_nodes_indexes([]).tolist() == []
    with pytest.raises(TypeError, match=type_message("nodes", list, tuple).replace("(", r"\(").replace(")", r"\)")):
        seven._non_empty_nodes_indexes((full,))


def test_lookups_from_threads_while_the_levels_change():
    r = run_python("""
        import threading
        import numpy as np
        from tessaryn.core.coreset._base import CoresetBase
        from tessaryn.core.tree.tree import CoresetTree, Node

        class U(CoresetBase):
            _coreset_type = "unsupervised"

        t = CoresetTree(coreset_cls=U)
        t.tree = [[Node(np.arange(2), np.ones(2), 2, node_id=f"{k}.{i}") for i in range(200)] for k in range(3)]
        errors = []

        def look():
            for _ in range(300):
                for k in range(3):
                    try:
                        t._where_is_node(f"{k}.{_ % 200}")
                    except ValueError:
                        pass
                    except Exception as e:
                        errors.append(repr(e))

        threads = [threading.Thread(target=look) for _ in range(4)]
        for th in threads:
            th.start()
        for j in range(300):
            t.tree[j % 3][j % 200] = Node(np.arange(2), np.ones(2), 2, node_id=f"new{j}")
            t.tree[j % 3].append(t.tree[j % 3].pop(0))
        for th in threads:
            th.join()
        print("errors", errors)
    """)
    assert_survived(r)
    assert r.stdout.strip() == "errors []"
