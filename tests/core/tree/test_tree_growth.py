"""Tree growth and node rows: levels and fathers over complete groups,
placeholders, a father's children and its rows from the cache or the store,
and reading rows by index and by node in the caller's order."""
import numpy as np
import pytest

from _support import assert_survived, run_python
from _tree_support import MemoryStore
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.tree import CoresetTree, Node
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset


class TakeAll(CoresetBase):
    def build(self, X, y=None, w=None, new_state=None, from_coresets=None, **kw):
        self.idxs = np.arange(len(X))
        self.weights = np.ones(len(X)) if w is None else np.asarray(w, dtype=float)
        return self


def make_tree(dm=None, leaf_factor=2):
    return CoresetTree(coreset_cls=TakeAll, data_manager=dm if dm is not None else MemoryStore(),
                       chunk_size=10, sample_params=CoresetSampleParams(coreset_size=5), leaf_factor=leaf_factor)


def stored(dm, node_id, ind, n_features=3):
    ind = np.asarray(ind)
    X = np.repeat(ind[:, None], n_features, axis=1).astype(float)
    dm.tables[node_id] = Dataset(ind, X, ind * 10)


def leaf(t, ind, cached=True, coreset_size=5):
    """A leaf over the rows `ind` (stored under its chunk id), cached or not."""
    ind = np.asarray(ind)
    node = Node(indexes=ind, weights=np.full(len(ind), 2.0), n_represents=2 * len(ind),
                build_indexes=ind, coreset_size=coreset_size, chunk_node_id=f"{len(t.tree[0]):032x}")
    stored(t.data_manager, node.chunk_node_id, ind)
    if cached:
        X = np.repeat(ind[:, None], 3, axis=1).astype(float)
        t._add_node_data_to_cache(node.node_id, np.arange(len(ind)), X, ind * 10, node.weights, ind, None)
    t.tree[0].append(node)
    return node


# ---------------------------------------------------------------- growth

@pytest.mark.parametrize("leaf_factor, leaves, levels", [
    (2, 1, [1]), (2, 2, [2, 1]), (2, 3, [3, 1]), (2, 4, [4, 2, 1]), (2, 5, [5, 2, 1]), (2, 7, [7, 3, 1]),
    (2, 8, [8, 4, 2, 1]), (2, 15, [15, 7, 3, 1]), (3, 8, [8, 2]), (3, 9, [9, 3, 1]),
])
def test_update_tree_levels_and_placeholders(leaf_factor, leaves, levels):
    t = make_tree(leaf_factor=leaf_factor)
    t.tree = [[object()] * leaves]
    t._update_tree(add_empty=True)
    assert [len(level) for level in t.tree] == levels
    assert all(n is None for level in t.tree[1:] for n in level)
    t._update_tree(add_empty=True)
    assert [len(level) for level in t.tree] == levels


def test_one_leaf_completes_fathers_up_the_levels_lowest_first():
    t = make_tree()
    for k in range(4):
        leaf(t, [10 * k, 10 * k + 1])
    made = []
    real = t._create_father_node
    t._create_father_node = lambda level, fs: made.append((level, fs)) or real(level, fs)
    t._update_tree()
    assert made == [(1, 0), (1, 2), (2, 0)]
    assert t.tree[2][0].n_represents == 16 and t._nodes_cache.keys() == {t.tree[2][0].node_id}
    t.tree = []
    t._update_tree()
    assert t.tree == []


def test_update_tree_refuses_a_level_with_too_many_fathers():
    t = make_tree()
    t.tree = [[object()] * 2, [None, None]]
    with pytest.raises(AssertionError):
        t._update_tree()


def test_all_my_sons():
    t = make_tree(leaf_factor=3)
    for k in range(4):
        leaf(t, [k])
    ind, w, sum_w, n_rep, sons = t._all_my_sons(1, 3)
    assert ind.tolist() == [3] and w.dtype == np.float64 and sum_w == n_rep == 2 and len(sons) == 1
    ind, w, sum_w, n_rep, sons = t._all_my_sons(1, 9)
    assert ind.size == 0 and w.size == 0 and n_rep == 0 and sons == []
    with pytest.raises(AssertionError, match="Leaf level has no sons"):
        t._all_my_sons(0, 0)
    with pytest.raises(TypeError):
        t._all_my_sons(1.0, 0)


# ---------------------------------------------------------------- fathers

def test_father_of_cached_children_reads_nothing():
    dm = MemoryStore()
    t = make_tree(dm)
    leaf(t, [1, 2]), leaf(t, [3])
    father = t._create_father_node(1, 0)
    assert dm.index_reads == []
    assert father.indexes.tolist() == [1, 2, 3] and father.n_represents == 6
    assert father.sum_orig_weights == 6 and father.coreset_size == 5 and father.chunk_node_id is None


def test_father_reads_the_uncached_children_after_the_cached_ones():
    dm = MemoryStore()
    t = make_tree(dm, leaf_factor=3)
    leaf(t, [1, 2], cached=False), leaf(t, [3]), leaf(t, [4, 5], cached=False)
    seen = {}
    real = t._coreset_it
    t._coreset_it = lambda *a, **k: seen.setdefault("args", (a, k)) and real(*a, **k)
    t._create_father_node(1, 0)
    (ind, X, y), kw = seen["args"][0], seen["args"][1]
    assert ind.tolist() == [3, 1, 2, 4, 5] and y.tolist() == [30, 10, 20, 40, 50]
    assert X[:, 0].tolist() == [3, 1, 2, 4, 5] and kw["w"].tolist() == [2.0] * 5
    assert [r.tolist() for r in dm.index_reads] == [[1, 2, 4, 5]]


def test_father_warns_when_the_store_returns_fewer_rows():
    dm = MemoryStore()
    t = make_tree(dm)
    leaf(t, [1, 2], cached=False), leaf(t, [3], cached=False)
    dm.removed = {2}
    with pytest.warns(UserWarning, match="returned 2 of the 3"):
        father = t._create_father_node(1, 0)
    assert father.indexes.tolist() == [1, 3] and father.n_represents == 6


@pytest.mark.parametrize("sizes, expected", [((100, 101), 100), ((4, None), None), ((0, 4), None)])
def test_father_coreset_size(sizes, expected):
    t = make_tree()
    for k, s in enumerate(sizes):
        leaf(t, [k], coreset_size=s)
    assert t._create_father_node(1, 0).coreset_size == expected


def test_father_metadata_from_children():
    dm = MemoryStore()
    calls = []
    dm.schema.node_metadata_func = lambda ds, ind, children: calls.append((len(ds[0]), list(ind), children)) or "m"
    t = make_tree(dm)
    a, b = leaf(t, [1]), leaf(t, [2])
    a.metadata, b.metadata = {"a": 1}, {}
    assert t._create_father_node(1, 0).metadata == "m"
    assert calls == [(2, [1, 2], [{"a": 1}])]


# ---------------------------------------------------------------- rows by index

def test_rows_come_in_the_callers_order_with_the_extra_arrays():
    dm = MemoryStore()
    stored(dm, "a", [3, 5])
    t = make_tree(dm)
    ds, w = t._get_by_index(np.array([5, 3, 5]), np.array([1.0, 2.0, 3.0]))
    assert ds.ind.tolist() == [5, 3, 5] and ds.X[:, 0].tolist() == [5, 3, 5] and w.tolist() == [1, 2, 3]
    ds, w = t.get_by_index(np.array([1, 2, 3]), np.array(["a", "b", "c"]))
    assert ds.ind.tolist() == [3] and w.tolist() == ["c"]
    assert isinstance(t.get_by_index([3]), Dataset)


def test_none_of_the_rows_returned():
    dm = MemoryStore(n_features=4)
    stored(dm, "a", [3], n_features=4)
    ds = make_tree(dm)._get_by_index(np.array([7, 8]))
    assert ds.ind.size == 0 and ds.X.shape == (0, 4) and ds.X.dtype == np.float64 and ds.y.size == 0


def test_extra_arrays_of_another_length_are_refused():
    dm = MemoryStore()
    stored(dm, "a", [1, 2])
    with pytest.raises(ValueError, match="Arrays must have the same length"):
        make_tree(dm)._get_by_index(np.array([1, 3]), np.array([1.0]))


# ---------------------------------------------------------------- rows by node

@pytest.mark.parametrize("by_node", [True, False])
def test_rows_of_leaves_by_node_or_by_build_indexes(by_node):
    dm = MemoryStore(by_node=by_node)
    t = make_tree(dm)
    a, b = leaf(t, [1, 2]), leaf(t, [3])
    ds = t._get_by_nodes([b, a])
    assert sorted(ds.ind.tolist()) == [1, 2, 3]
    assert ds.ind.tolist() == ([3, 1, 2] if not by_node else ds.ind.tolist())


def test_fathers_are_read_by_their_build_indexes_and_no_nodes_read_nothing():
    dm = MemoryStore()
    t = make_tree(dm)
    leaf(t, [1, 2]), leaf(t, [3])
    t._update_tree()
    father = t.tree[1][0]
    assert father.chunk_node_id is None
    assert t._get_by_nodes([father]).ind.tolist() == [1, 2, 3]
    empty = t._get_by_nodes([])
    assert isinstance(empty, Dataset) and empty.ind.size == 0 and empty.X.shape == (0, 3)


def test_a_leaf_factor_changed_to_zero_is_refused_without_crashing():
    result = run_python("""
        import numpy as np
        from tessaryn.core.coreset._base import CoresetBase
        from tessaryn.core.tree.tree import CoresetTree
        t = CoresetTree(coreset_cls=CoresetBase, data_manager=None)
        t.tree = [[object()] * 4]
        for bad in (0, -3, 1):
            t.tree_params.leaf_factor = bad
            try:
                t._update_tree()
            except ValueError as e:
                assert "leaf_factor" in str(e)
            else:
                raise SystemExit("accepted")
        print("survived")
    """)
    assert_survived(result)
    assert result.returncode == 0 and "survived" in result.stdout, result.stderr
