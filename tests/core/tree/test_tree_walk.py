"""The walk over the tree: heads, visiting order, print lines, graph calls, the
buffer node's rows, argument checks and deep trees."""

import numpy as np
import pytest

from _support import assert_survived, run_python
from _tree_support import MemoryStore
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.plimset import ChunkLayer
from tessaryn.core.tree.tree import CoresetTree, Node
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset
from tessaryn.data.manager import DataManagerMem


class Unsupervised(CoresetBase):
    _coreset_type = "unsupervised"


def node(name, n=2, count=None):
    return Node(np.arange(n, dtype=np.int64), np.ones(n), n if count is None else count, node_id=name)


def make_tree(sizes, leaf_factor=2, buffer=False, cls=CoresetTree):
    t = cls(coreset_cls=Unsupervised, leaf_factor=leaf_factor)
    t.tree = [[node(f"L{lv}.{i}", count=100 * lv + i) for i in range(n)] for lv, n in enumerate(sizes)]
    if buffer:
        t.buffer_node = node("buffer", count=-1)
    return t


def walk_lines(t):
    lines = []
    _, heads = t._traverse_tree(print_lines=lines)
    t._traverse_orphans(heads=heads, print_lines=lines)
    t._traverse_buffer(heads=heads, print_lines=lines)
    return heads, lines


def empty(n):
    n.indexes = np.array([], dtype=np.int64)


@pytest.fixture
def seven():
    """leaf_factor 2: seven leaves, three fathers, one head, and a buffer node."""
    return make_tree([7, 3, 1], buffer=True)


# ------------------------------------------------------------ heads and order

def test_seven_leaves(seven):
    heads, lines = walk_lines(seven)
    assert list(heads) == [(0, 0), (1, 2), (2, 6), (2, -1)]
    assert heads[(0, 0)] == 200 and heads[(1, 2)] == 102 and heads[(2, 6)] == 6 and heads[(2, -1)] == -1
    node_lines = [ln.split("\n")[-1] for ln in lines if not ln.startswith("idxs_buffer=")]
    assert [ln.split()[0] for ln in node_lines] == [
        "0.0.head", "1.0", "2.0", "2.1", "1.1", "2.2", "2.3", "1.2.head", "2.4", "2.5", "2.6.head",
        "2.buffer.head"]
    # 10 blanks per level, the head mark on a line of its own
    assert [len(ln) - len(ln.lstrip(" ")) for ln in node_lines] == [0, 10, 20, 20, 10, 20, 20, 10, 20, 20, 20, 20]
    assert lines[7] == " " * 10 + "(head)\n" + " " * 10 + "1.2.head --- c_size=2 [min_idx=0, max_idx=1], n_represents=102"
    assert lines[-1] == "idxs_buffer='only buffer node available'"
    assert seven._get_tree_heads() == heads
    assert list(seven._get_tree_heads(with_buffer=False)) == [(0, 0), (1, 2), (2, 6)]


def test_main_walk_and_visited_set(seven):
    visited, heads = seven._traverse_tree()
    assert visited == {(0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2), (2, 3)}
    assert heads == {(0, 0): 200}
    # an orphan's own walk marks its start as head, its children never
    visited, heads = seven._traverse_tree(level=1, node_idx=2, is_orphan_head=True)
    assert visited == {(1, 2), (2, 4), (2, 5)} and heads == {(1, 2): 102}
    assert seven._traverse_tree(level=1, node_idx=2)[1] == {}
    heads = {"kept": 1}
    assert seven._traverse_orphans(heads=heads) is None and seven._traverse_buffer(heads=heads) is None
    assert list(heads) == ["kept", (1, 2), (2, 6), (2, -1)]


@pytest.mark.parametrize("sizes, leaf_factor, expected", [
    ([8, 4, 2, 1], 2, [(0, 0), (3, -1)]),
    ([5, 1], 3, [(0, 0), (1, 3), (1, 4), (1, -1)]),
    ([1], 2, [(0, 0), (0, -1)]),
    ([3], 2, [(0, 0), (0, 1), (0, 2), (0, -1)]),
    ([9, 4, 2], 2, [(0, 0), (0, 1), (2, 8)]),       # no node over the two tops; leaf 8 is an orphan
])
def test_heads_of_other_shapes(sizes, leaf_factor, expected):
    t = make_tree(sizes, leaf_factor=leaf_factor, buffer=(sizes != [9, 4, 2]))
    assert list(t._get_tree_heads()) == expected


def test_buffer_only_and_empty_tree():
    t = make_tree([0])
    assert t._get_tree_heads() == {} and walk_lines(t) == ({}, [])
    t.buffer_node = node("buffer", n=3, count=3)
    heads, lines = walk_lines(t)
    assert heads == {(0, -1): 3}
    assert lines == ["(head)\n0.buffer.head --- c_size=3 [min_idx=0, max_idx=2], n_represents=3",
                     "idxs_buffer='only buffer node available'"]
    t.tree = []
    assert t._get_tree_heads() == {(-1, -1): 3}


def test_empty_heads(seven):
    empty(seven.tree[2][0])
    empty(seven.tree[1][2])
    empty(seven.buffer_node)
    assert list(seven._get_tree_heads()) == [(2, 6)]
    assert list(seven._get_tree_heads(get_empty=True)) == [(0, 0), (1, 2), (2, 6)]
    heads, lines = walk_lines(seven)
    assert not any("buffer" in ln for ln in lines)            # an empty buffer node is not shown
    assert lines[0].startswith("(head)\n0.0.head --- c_size=0, ")  # an empty head is shown


# ------------------------------------------------------------ the buffer's rows

class Parent:
    def update_build_params(self):
        pass


class Removing(DataManagerMem):
    def _get_removed(self):
        return np.array([11])


def test_buffer_rows_come_from_the_chunk_layer(seven):
    seven.plimset = ChunkLayer(Removing(), [], 100, Parent())
    assert walk_lines(seven)[1][-1] == "idxs_buffer='only buffer node available'"
    seven.plimset._add_to_buffer(Dataset(np.array([10, 11, 12]), np.zeros((3, 2)), np.zeros(3)))
    assert walk_lines(seven)[1][-1] == "idxs_buffer=array([10, 12])"


def test_a_built_tree(monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: None, raising=False)
    monkeypatch.setattr(ChunkLayer, "_print_progress", lambda *a, **k: None)
    dm = MemoryStore()
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=10,
                    sample_params=CoresetSampleParams(coreset_size=3))
    t.build([Dataset(np.arange(75), np.random.default_rng(0).random((75, 3)))])
    assert t._get_tree_heads() == {(0, 0): 40, (1, 2): 20, (2, 6): 10, (2, -1): 5}
    assert t.to_string().split("\n")[-2] == "idxs_buffer=array([70, 71, 72, 73, 74])"
    assert t.is_dirty() is False
    dm.remove([72])
    assert t.to_string().split("\n")[-2] == "idxs_buffer=array([70, 71, 73, 74])"
    t.buffer_node.dirty = True
    assert t.is_dirty() is True


# ------------------------------------------------------------ argument checks

@pytest.mark.parametrize("call", [
    lambda t, lines: t._traverse_tree(level=np.int64(0), print_lines=lines),
    lambda t, lines: t._traverse_tree(node_idx=True, print_lines=lines),
    lambda t, lines: t._traverse_tree(level=0.0, print_lines=lines),
    lambda t, lines: t._traverse_tree(print_lines=tuple(lines)),
    lambda t, lines: t._traverse_tree(print_lines=lines, father_graph_node_str=b"x"),
    lambda t, lines: t._traverse_orphans(heads=None, print_lines=lines),
    lambda t, lines: t._traverse_orphans({}, print_lines=(lines,)),
    lambda t, lines: t._traverse_buffer(heads=[], print_lines=lines),
])
def test_wrong_argument_types_walk_nothing(seven, call):
    lines = []
    with pytest.raises(TypeError, match="has incorrect type"):
        call(seven, lines)
    assert lines == []


def test_a_start_beyond_the_tree(seven):
    with pytest.raises(IndexError):
        seven._traverse_tree(level=3)
    with pytest.raises(IndexError):
        seven._traverse_tree(level=1, node_idx=3)


# ------------------------------------------------------------ overrides and the graph

def test_overrides_are_honoured():
    calls = []

    class Traced(CoresetTree):
        def _traverse_tree(self, *args, **kwargs):
            calls.append((kwargs.get("level", 0), kwargs.get("node_idx", 0)))
            return super()._traverse_tree(*args, **kwargs)

        def _node_id_str(self, is_head, level, node_idx):
            return f"<{level}|{node_idx}>"

        def _generate_print_line(self, is_head, level, node, node_id_str):
            return node_id_str + ("*" if is_head else "")

    t = make_tree([4, 2, 1], buffer=True, cls=Traced)
    heads, lines = walk_lines(t)
    assert calls == [(0, 0), (1, 0), (2, 0), (2, 1), (1, 1), (2, 2), (2, 3)]
    assert lines == ["<0|0>*", "<1|0>", "<2|0>", "<2|1>", "<1|1>", "<2|2>", "<2|3>", "<2|-1>*",
                     "idxs_buffer='only buffer node available'"]


class Drawn(CoresetTree):
    """Graph primitives that record what the walk asks them to add."""

    def _graph_strs(self, node, node_id_str):
        return f"n={node.n_represents}", f"[{node_id_str}]"

    @staticmethod
    def _add_plot_standard_node(graph, node, is_head=False):
        graph.append(("node", node, bool(is_head)))

    @staticmethod
    def _add_plot_standard_edge(graph, node_from, node_to):
        graph.append(("edge", node_from, node_to))

    @staticmethod
    def _add_plot_leaf(graph, node_from, leaf_to):
        graph.append(("leaf", node_from, leaf_to))

    @staticmethod
    def _add_plot_buffer_node(graph, node_buffer):
        graph.append(("buffer", node_buffer))

    @staticmethod
    def _add_plot_hidden_nodes(graph, node_to, node_id, level):
        graph.append(("hidden", node_to, node_id, level))


def test_graph_elements():
    t = make_tree([3, 1], buffer=True, cls=Drawn)
    graph = []
    _, heads = t._traverse_tree(graph=graph)
    t._traverse_orphans(heads=heads, graph=graph)
    t._traverse_buffer(heads=heads, graph=graph)
    assert graph == [
        ("node", "[0.0.head]", True),
        ("node", "[1.0]", False), ("edge", "[0.0.head]", "[1.0]"), ("leaf", "[1.0]", "1.0.leaf\n#samples=n=0"),
        ("node", "[1.1]", False), ("edge", "[0.0.head]", "[1.1]"), ("leaf", "[1.1]", "1.1.leaf\n#samples=n=1"),
        ("node", "[1.2.head]", True), ("hidden", "[1.2.head]", "1.2.head", 1),
        ("leaf", "[1.2.head]", "1.2.head.leaf\n#samples=n=2"),
        ("buffer", "[1.buffer.head]"), ("hidden", "[1.buffer.head]", "1.buffer.head", 1),
    ]


# ------------------------------------------------------------ deep trees

def test_a_very_deep_tree_is_refused_with_an_ordinary_error():
    r = run_python("""
        import threading
        import numpy as np
        from tessaryn.core.coreset._base import CoresetBase
        from tessaryn.core.tree.tree import CoresetTree, Node

        class U(CoresetBase):
            _coreset_type = "unsupervised"

        t = CoresetTree(coreset_cls=U)
        t.tree = [[Node(np.arange(2), np.ones(2), 2, node_id=str(k))] for k in range(200000)]
        for call in (t._get_tree_heads, t.to_string):
            try:
                call()
            except RecursionError:
                print("refused")

        def in_thread():
            try:
                t._get_tree_heads()
            except RecursionError:
                print("refused in thread")

        threading.stack_size(256 * 1024)
        th = threading.Thread(target=in_thread)
        th.start()
        th.join()
    """)
    assert_survived(r)
    assert r.stdout.split("\n")[:3] == ["refused", "refused", "refused in thread"]
