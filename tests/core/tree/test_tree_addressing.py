"""Node addressing in both level numberings, and represented-count arithmetic."""
import numpy as np
import pytest

from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.tree import CoresetTree, Node


class Unsupervised(CoresetBase):
    _coreset_type = "unsupervised"


class Classification(CoresetBase):
    _coreset_type = "classification"


def node(name, n_build=0):
    return Node(np.array([0]), np.array([1.0]), 1, build_indexes=np.arange(n_build), node_id=name)


@pytest.fixture
def three_levels():
    """Leaves l0..l3, fathers f0, f1, head h; plus a buffer node."""
    t = CoresetTree(coreset_cls=Unsupervised)
    t.tree = [[node(f"l{i}") for i in range(4)], [node("f0"), node("f1")], [node("h")]]
    t.buffer_node = node("buffer")
    return t


@pytest.mark.parametrize("level, index, root_zero, name", [
    (0, 0, True, "h"),
    (2, 1, True, "l1"),
    (1, 1, True, "f1"),
    (0, 1, False, "l1"),
    (2, 0, False, "h"),
    (-1, 0, False, "h"),         # a negative level counts from the end
    (-1, 3, True, "l3"),
    (7, -1, False, "buffer"),    # a negative index is the buffer node, whatever the level
    (0, -5, True, "buffer"),
])
def test_get_node(three_levels, level, index, root_zero, name):
    assert three_levels._get_node(level, index, root_zero).node_id == name


def test_get_node_without_buffer_and_out_of_range(three_levels):
    three_levels.buffer_node = None
    assert three_levels._get_node(0, -1, False) is None
    with pytest.raises(IndexError):
        three_levels._get_node(3, 0, False)
    with pytest.raises(IndexError):
        three_levels._get_node(1, 2, True)


@pytest.mark.parametrize("level, index", [(True, 0), (0, False), (np.int64(0), 0), (0, np.int32(1)), (0.0, 0)])
def test_get_node_wants_plain_ints(three_levels, level, index):
    with pytest.raises(TypeError, match="level" if type(level) is not int else "index"):
        three_levels._get_node(level, index, False)


def test_get_node_needs_all_three_arguments(three_levels):
    with pytest.raises(TypeError):
        three_levels._get_node(0, 0)


@pytest.mark.parametrize("levels, deepest", [([[]], 0), ([[], [node("x")]], 0), ([[node("a")]], 0),
                                              ([[node("a")], [node("b")], [node("c")]], 2)])
def test_get_max_level(levels, deepest):
    t = CoresetTree(coreset_cls=Unsupervised)
    t.tree = levels
    assert t.get_max_level() == deepest


def test_is_buffer_node():
    assert CoresetTree._is_buffer_node("buffer") is True
    assert CoresetTree._is_buffer_node("buffer2") is False and CoresetTree._is_buffer_node(None) is False


def test_init_n_represents_is_fresh_per_call():
    t = CoresetTree(coreset_cls=Classification)
    a, b = t._init_n_represents(), t._init_n_represents()
    assert a == {} and a is not b
    assert CoresetTree(coreset_cls=Unsupervised)._init_n_represents() == 0


@pytest.mark.parametrize("a, b, total", [
    ({"A": 1}, {"A": 2, "B": 5}, {"A": 3, "B": 5}),
    ({"A": 1, "C": 2}, {}, {"A": 1, "C": 2}),
    (3, 4, 7),
    (1.5, 2, 3.5),
])
def test_add_n_represents(a, b, total):
    before = (dict(a) if isinstance(a, dict) else a, dict(b) if isinstance(b, dict) else b)
    assert CoresetTree._add_n_represents(a, b) == total
    assert (a, b) == before


@pytest.mark.parametrize("a, b", [({"A": 1}, 2), (2, {"A": 1}), ({"A": "x"}, {"A": 1})])
def test_add_n_represents_of_mixed_forms_fails(a, b):
    with pytest.raises(TypeError):
        CoresetTree._add_n_represents(a, b)


def test_divide_n_represents():
    assert CoresetTree._divide_n_represents(5, 2) == 2.5
    d = CoresetTree._divide_n_represents({"b": 3, "a": 1}, 2)
    assert d == {"b": 1.5, "a": 0.5} and list(d) == ["b", "a"]
    with pytest.raises(ZeroDivisionError):
        CoresetTree._divide_n_represents({"a": 1}, 0)


class Levels(CoresetTree):
    """Answers the level query from a fixed list of nodes."""

    def get_all_nodes_at_some_generalised_level(self, level):
        self.asked = level
        return self.found


def test_sum_build_indexes_counts_nodes_and_buffer():
    t = Levels(coreset_cls=Unsupervised)
    t.found = ([node("a", 3), node("b", 4)], [0, 0], [0, 1], node("buffer", 2))
    assert t.get_tree_sum_build_indexes() == 9 and t.asked == 0
    t.found = ([node("a", 3)], [1], [0], None)
    assert t.get_tree_sum_build_indexes(level=1) == 3 and t.asked == 1
    t.found = ([Node(np.array([]), np.array([]), 0)], [0], [0], None)
    with pytest.raises(TypeError):
        t.get_tree_sum_build_indexes()
