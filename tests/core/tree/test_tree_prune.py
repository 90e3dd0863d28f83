"""Removing whole nodes: the children analysis, the marking of fathers, the
father repair, the prune analysis, pruning and dropping levels, and the
whole resolution, on trees built on the HDF5 store with k-means coresets."""

import numpy as np
import pytest

from _support import assert_survived, run_python
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.plimset import ChunkLayer
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset, DMSchemaHDF5, DMSchemaSqlite
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.data.sql import DataManagerSqlite


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: None, raising=False)
    monkeypatch.setattr(ChunkLayer, "_print_progress", lambda *a, **k: None)


@pytest.fixture
def build(tmp_path):
    """build(n_rows, leaf_factor=2): a tree over n_rows rows in chunks of 10
    (the rest in the buffer node), 3 samples per node, on an HDF5 store."""
    made = []

    def make(n_rows, leaf_factor=2):
        rng = np.random.default_rng(n_rows)
        dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(tmp_path / f"store{len(made)}.h5")))
        X = rng.random((n_rows, 3))
        dm.init_from_dataset(np.arange(10), X[:10])
        dm.set_cat_encoding_method(False)
        t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=10,
                        sample_params=CoresetSampleParams(coreset_size=3), leaf_factor=leaf_factor)
        t.build([Dataset(np.arange(n_rows), X)])
        made.append(t)
        return t

    return make


def shape(t):
    return [len(level) for level in t.tree]


def snapshot(t):
    """The levels as lists of the very node objects, with their flags."""
    return [[n and (id(n), n.node_id, n.dirty, n.is_empty()) for n in level] for level in t.tree]


def spy_reads(t):
    """Record every row read of the store and every father built."""
    seen = {"reads": 0, "fathers": 0}
    dm = t.data_manager
    real_read, real_father = dm.get_by_index, t._create_father_node

    def read(*a, **k):
        seen["reads"] += 1
        return real_read(*a, **k)

    def father(*a, **k):
        seen["fathers"] += 1
        return real_father(*a, **k)

    dm.get_by_index = read
    t._create_father_node = father
    return seen


def leaves_total(t):
    return sum(n.n_represents for n in t.tree[0] if not n.is_empty()) if t.tree else 0


# ---------------------------------------------------------------- children analysis

def test_analyze_full_children(build):
    t = build(40)  # [4, 2, 1]
    assert t._analyze_full_children(0, 1) == (None, None, None, None)
    t.tree[0][1].clear()
    children, flags, full, nr = t._analyze_full_children(1, 0)
    assert list(children) == t.tree[0][:2] and flags == [True, False] and nr == 1
    assert isinstance(full, np.ndarray) and list(full) == [t.tree[0][0]]
    # counted from the head: level 1 is the fathers' level
    assert t._analyze_full_children(1, 0, root_zero=True)[3] == 1
    t.tree[0][0].clear()
    children, flags, full, nr = t._analyze_full_children(1, 0)
    assert len(children) == 2 and flags == [False, False] and nr == 0 and len(full) == 0


@pytest.mark.parametrize("args", [(1.0, 0), (1, np.int64(0)), (True, 0), ("1", 0), (1, None)])
def test_analyze_full_children_refuses_other_types(build, args):
    t = build(20)
    with pytest.raises(TypeError):
        t._analyze_full_children(*args)


# ---------------------------------------------------------------- marking fathers

def test_marking_climbs_to_the_head_and_stops_at_a_dirty_father(build):
    t = build(80)  # [8, 4, 2, 1]
    t._mark_parents_dirty_recursive((0, 5))
    assert [[n.dirty for n in level] for level in t.tree[1:]] == [
        [False, False, True, False], [False, True], [True]]
    assert not t.tree[0][5].dirty
    # a second walk stops at the father already marked
    t.tree[3][0].dirty = False
    t._mark_parents_dirty_recursive((0, 4))
    assert not t.tree[3][0].dirty
    t._mark_parents_dirty_recursive((0, -1))  # the buffer node has no father
    assert sum(n.dirty for level in t.tree for n in level) == 2


def test_marking_under_an_orphan_head_stops_at_it(build):
    t = build(60)  # [6, 3, 1]; C = (1, 2) heads an orphan sub-tree
    t._mark_parents_dirty_recursive((0, 5))
    assert t.tree[1][2].dirty and not t.tree[2][0].dirty


# ---------------------------------------------------------------- father repair

def test_father_over_one_full_child_becomes_a_copy_sharing_nothing(build):
    t = build(40)
    leaf, father = t.tree[0][0], t.tree[1][0]
    leaf.metadata = {"kept": [1, 2]}
    t.tree[0][1].clear()
    father.dirty = True
    t._recompute_parents_after_node_removal()
    copied = t.tree[1][0]
    assert copied is not leaf and copied.node_id == father.node_id != leaf.node_id
    assert t.tree[0][0] is leaf and leaf.node_id != father.node_id
    np.testing.assert_array_equal(copied.indexes, leaf.indexes)
    np.testing.assert_array_equal(copied.weights, leaf.weights)
    assert copied.n_represents == leaf.n_represents and copied.chunk_node_id == leaf.chunk_node_id
    assert copied.metadata == leaf.metadata and copied.metadata is not leaf.metadata
    assert copied.metadata["kept"] is not leaf.metadata["kept"]
    assert copied.coreset is not leaf.coreset
    for field in ("indexes", "weights", "build_indexes"):
        assert not np.shares_memory(getattr(copied, field), getattr(leaf, field))
    np.testing.assert_array_equal(copied.coreset.idxs, leaf.coreset.idxs)
    assert not np.shares_memory(copied.coreset.idxs, leaf.coreset.idxs)


def test_father_over_empty_children_is_emptied_in_place(build):
    t = build(40)
    father = t.tree[1][0]
    t.tree[0][0].clear(), t.tree[0][1].clear()
    father.dirty = True
    t._recompute_parents_after_node_removal()
    assert t.tree[1][0] is father and father.is_empty() and not father.dirty
    assert father.n_represents == 0


def test_father_over_several_full_children_is_rebuilt_from_them(build):
    t = build(90, leaf_factor=3)  # [9, 3, 1]
    father = t.tree[1][0]
    kept = t.tree[0][1:3]
    t.tree[0][0].clear()
    father.dirty = True
    seen = spy_reads(t)
    t._recompute_parents_after_node_removal()
    new = t.tree[1][0]
    assert new is not father and new.node_id != father.node_id and not new.dirty
    assert seen["fathers"] == 1 and seen["reads"] >= 1
    assert new.n_represents == sum(n.n_represents for n in kept)
    assert set(new.indexes) <= set(np.concatenate([n.indexes for n in kept]))


def test_dirty_node_is_repaired_from_its_repaired_children(build):
    t = build(40)  # [4, 2, 1]
    B = t.tree[1][1]
    for leaf in t.tree[0][:2]:
        leaf.clear()
    t.tree[1][0].dirty = t.tree[2][0].dirty = True
    t._recompute_parents_after_node_removal()
    # A was emptied first, so the head is a copy of B alone
    assert t.tree[1][0].is_empty()
    np.testing.assert_array_equal(t.tree[2][0].indexes, B.indexes)
    assert t.tree[2][0].n_represents == B.n_represents


def test_a_dirty_leaf_is_left_dirty_and_in_place(build):
    t = build(45)
    leaf = t.tree[0][0]
    leaf.dirty = True
    before = snapshot(t)
    seen = spy_reads(t)
    t.resolve_tree()
    assert snapshot(t) == before and leaf.dirty and not leaf.is_empty()
    assert seen == {"reads": 0, "fathers": 0}


# ---------------------------------------------------------------- removal and resolution

@pytest.mark.parametrize("addresses", [[(0, 2), (0, 3)], [(0, 3), (0, 2)]])
def test_worked_example(build, addresses):
    t = build(65)  # [6, 3, 1] and a buffer node
    (L0, L1, L2, L3, L4, L5), (A, B, C), (R,) = (list(level) for level in t.tree)
    old_levels = [level for level in t.tree]
    buffer = t.buffer_node
    pruned = []
    real_prune = t._prune_nodes
    t._prune_nodes = lambda idxs: pruned.append(list(idxs)) or real_prune(idxs)

    def no_writes(*a, **k):
        raise AssertionError("node removal wrote the store")

    dm = t.data_manager
    dropped = []
    real_drop = dm.remove_nodes
    dm.remove_nodes = lambda ids: dropped.append(list(ids)) or real_drop(ids)
    dm.remove = dm.replace = dm.save_selected_samples = no_writes
    t.remove_nodes(addresses)
    assert set(pruned[0]) == {(2, 0), (1, 1), (0, 2), (0, 3)}
    assert [[n for n in level] for level in t.tree[:2]] == [[L0, L1, L4, L5], [A, C]]
    assert all(x is y for x, y in zip(t.tree[0] + t.tree[1], [L0, L1, L4, L5, A, C]))
    head = t.tree[2][0]
    assert len(t.tree) == 3 and head.node_id not in (R.node_id, A.node_id, C.node_id)
    assert head.n_represents == A.n_represents + C.n_represents == 40
    assert set(head.indexes) <= set(A.indexes) | set(C.indexes)
    assert not any(n.dirty for level in t.tree for n in level)
    # the old level lists are what they were; only the removed leaves' rows
    # leave the store
    assert [len(level) for level in old_levels] == [6, 3, 1] and old_levels[0][2] is L2
    assert L2.is_empty() and L3.is_empty()
    assert sorted(dropped[0]) == sorted([L2.chunk_node_id, L3.chunk_node_id]) and len(dropped) == 1
    assert len(t.data_manager.get_by_nodes([L4.chunk_node_id]).ind) > 0
    assert t.buffer_node is buffer and not buffer.is_empty()


@pytest.mark.parametrize("n_rows, addresses", [
    (65, [(0, 2), (0, 3)]),
    (65, [(0, 5)]),
    (65, [(0, 0), (0, 4)]),
    (65, [(0, 1), (0, 2), (0, 3), (0, 4)]),
    (75, [(0, 6)]),
    (80, [(0, 0), (0, 1), (0, 2), (0, 3)]),
    (80, [(0, 7), (0, 3)]),
])
def test_heads_represent_the_remaining_rows(build, n_rows, addresses):
    t = build(n_rows)
    remaining = sum(n.n_represents for i, n in enumerate(t.tree[0]) if (0, i) not in addresses)
    t.remove_nodes(addresses)
    heads = t._get_tree_heads(with_buffer=False)
    assert sum(heads.values()) == remaining == leaves_total(t)
    assert not t.is_dirty()


@pytest.mark.parametrize("n_rows, addresses", [
    (80, [(1, 0), (1, 1)]),                  # the head's left sub-tree emptied below it
    (120, [(0, 1), (0, 2), (0, 3), (1, 0)]),
    (110, [(0, 0), (0, 1), (1, 1)]),
    (110, [(0, 2), (0, 3), (1, 0)]),
    (80, [(1, 0), (1, 1), (2, 1)]),
    (120, [(1, 2), (1, 3), (2, 2)]),
])
def test_every_father_stays_over_its_own_children(build, n_rows, addresses):
    # a node that leaves its level before a node that stays would slide the
    # fathers to its right over other nodes' children
    t = build(n_rows)
    lf = t.leaf_factor
    ids = {n.node_id for level in t.tree for n in level}
    had = {f.node_id: {c.node_id for c in t.get_children(level, j)}
           for level in range(1, len(t.tree)) for j, f in enumerate(t.tree[level])}
    t.remove_nodes(addresses)
    for level in range(1, len(t.tree)):
        for j, father in enumerate(t.tree[level]):
            children = t.tree[level - 1][j * lf:(j + 1) * lf]
            assert len(children) == lf
            # a father of the tree before, emptied or not, is over none but its own
            if father.node_id in had:
                assert {c.node_id for c in children} & ids <= had[father.node_id]
            if father.is_empty():
                continue
            below = np.concatenate([c.indexes for c in children])
            assert np.isin(father.indexes, below).all()
            assert father.n_represents == sum(c.n_represents for c in children)
    heads = t._get_tree_heads(with_buffer=False)
    assert sum(heads.values()) <= leaves_total(t)
    assert not t.is_dirty()


def test_a_father_built_after_a_resolution_stands_on_its_childrens_samples_now(build):
    t = build(80)  # [8, 4, 2, 1]
    # the head emptied; the father of leaves 2 and 3 rebuilt as a new node
    t.remove_nodes([(0, 3), (3, 0)])
    rebuilt = t.tree[2][0]
    # that node becomes a copy of leaf 2 under its own id, and a new head is grown over it
    t.remove_nodes([(1, 0), (2, 1)])
    assert t.tree[2][0].node_id == rebuilt.node_id
    np.testing.assert_array_equal(t.tree[2][0].indexes, t.tree[0][2].indexes)
    head = t.tree[-1][0]
    assert set(head.indexes.tolist()) <= set(t.tree[2][0].indexes.tolist())
    assert head.n_represents == t.tree[0][2].n_represents


def test_same_address_twice_is_the_same_as_once(build):
    once, twice = build(65), build(65)
    once.remove_nodes([(0, 5)])
    twice.remove_nodes([(0, 5), (0, 5)])
    assert shape(once) == shape(twice) == [5, 2, 1]
    assert [[(n.n_represents, n.is_empty()) for n in level] for level in once.tree] == [
        [(n.n_represents, n.is_empty()) for n in level] for level in twice.tree]


def test_an_empty_list_or_a_regular_tree_changes_nothing_and_reads_nothing(build):
    for n_rows, leaf_factor in [(75, 2), (95, 3)]:
        t = build(n_rows, leaf_factor)
        before = snapshot(t)
        seen = spy_reads(t)
        t.remove_nodes([])
        t.resolve_tree()
        assert snapshot(t) == before and seen == {"reads": 0, "fathers": 0}


def test_buffer_address_empties_the_buffer_node_only(build):
    t = build(65)
    before = [[n for n in level] for level in t.tree]
    buffer = t.buffer_node
    t.remove_nodes([(0, -1)])
    assert t.buffer_node is buffer and buffer.is_empty()
    assert [[n for n in level] for level in t.tree] == before
    assert not any(n.dirty for level in t.tree for n in level)


def test_an_empty_head_over_full_children_stays_empty_in_place(build):
    t = build(40)
    head = t.tree[2][0]
    t.remove_nodes([(2, 0)])
    assert shape(t) == [4, 2, 1] and t.tree[2][0] is head and head.is_empty()
    assert all(not n.is_empty() for n in t.tree[0] + t.tree[1])


def test_an_empty_orphan_leaf_leaves_and_the_next_moves_left(build):
    t = build(80, leaf_factor=3)  # [8, 2]: leaves 6 and 7 are orphan heads
    L7 = t.tree[0][7]
    t.remove_nodes([(0, 6)])
    assert shape(t) == [7, 2] and t.tree[0][6] is L7


def test_a_level_left_without_nodes_is_dropped(build):
    t = build(40)  # [4, 2, 1]
    A = t.tree[1][0]
    t.remove_nodes([(0, 2), (0, 3)])
    # the head became a copy of A and left; A, over two full leaves, is the head now
    assert shape(t) == [2, 1] and t.tree[1][0] is A
    assert t._get_tree_heads(with_buffer=False) == {(0, 0): A.n_represents}


def test_a_tree_emptied_entirely_keeps_its_buffer_node(build):
    t = build(45)
    buffer = t.buffer_node
    t.remove_nodes([(0, i) for i in range(4)])
    assert t.tree == [] and t.buffer_node is buffer and not buffer.is_empty()
    # a tree without levels comes out of another resolution unchanged
    seen = spy_reads(t)
    t.remove_nodes([])
    t.remove_nodes([(3, -1)])
    assert t.tree == [] and t.buffer_node is buffer and buffer.is_empty()
    assert seen == {"reads": 0, "fathers": 0}


def test_two_debated_heads_at_the_end_of_a_level_both_leave(build):
    t = build(260, leaf_factor=3)  # [26, 8, 2]; (1, 6) and (1, 7) are orphan heads
    L = list(t.tree[0])
    t.remove_nodes([(0, 19), (0, 20), (0, 22), (0, 23)])
    assert shape(t) == [22, 7, 2]
    assert t.tree[0][18:] == [L[18], L[21], L[24], L[25]]
    # the regrown father over the three leaves that moved together
    assert t.tree[1][6].n_represents == sum(n.n_represents for n in (L[18], L[21], L[24]))
    assert sum(t._get_tree_heads(with_buffer=False).values()) == leaves_total(t)


def test_a_debated_head_stays_while_its_right_neighbour_stays(build):
    t = build(260, leaf_factor=3)
    L = list(t.tree[0])
    father = t.tree[1][6]
    t.remove_nodes([(0, 19), (0, 20)])
    assert shape(t) == [26, 8, 2] and t.tree[0] == L
    copied = t.tree[1][6]
    assert copied.node_id == father.node_id
    np.testing.assert_array_equal(copied.indexes, L[18].indexes)


# ---------------------------------------------------------------- refused calls

@pytest.mark.parametrize("node_idxs, error", [
    (((0, 0),), TypeError),
    ([(0, 0), (0.0, 1)], TypeError),
    ([(0, 0), (np.int64(0), 1)], TypeError),
    ([(0, 0), (0, True)], TypeError),
    ([(0, 0), [0, 1]], TypeError),
    ([(0, 0), (0, 1, 2)], TypeError),
    ([(0, 0), None], TypeError),
    ([(0, 0), (9, 0)], IndexError),
    ([(0, 0), (-1, 0)], IndexError),
    ([(0, 0), (0, 99)], IndexError),
    ([(0, 0), (2, 1)], IndexError),
])
def test_refused_addresses_change_nothing(build, node_idxs, error):
    t = build(40)
    before = snapshot(t)
    levels = [level for level in t.tree]
    with pytest.raises(error):
        t.remove_nodes(node_idxs)
    assert snapshot(t) == before and all(a is b for a, b in zip(t.tree, levels))


@pytest.mark.parametrize("address", [(0, -1), (1, 1)])
def test_an_address_without_a_node_is_refused(build, address):
    """No buffer node, and a slot reserved for a node still being built."""
    t = build(40)
    assert t.buffer_node is None
    t.tree[1][1] = None
    before = snapshot(t)
    with pytest.raises(IndexError, match="names no node"):
        t.remove_nodes([(0, 0), address])
    assert snapshot(t) == before


# ---------------------------------------------------------------- prune analysis and pruning

def test_prune_analysis_argument_types_and_levels_below_the_leaves(build):
    t = build(40)
    heads = [(2, 0)]
    assert t._get_nodes_to_prune_after_removal(heads, -1) is heads
    for args in [(((2, 0),), 2), (heads, 2.0), (heads, np.int64(2))]:
        with pytest.raises(TypeError):
            t._get_nodes_to_prune_after_removal(*args)
    # addresses on no examined level are carried to the result
    assert t._get_nodes_to_prune_after_removal([(2, 0), (7, 1)], 2) == [(7, 1)]
    # a start far above the tree does not examine every level in between
    assert t._get_nodes_to_prune_after_removal([(2, 0)], 10 ** 18) == []


def test_an_override_of_the_prune_analysis_is_called_for_every_level(build):
    class Recording(CoresetTree):
        def _get_nodes_to_prune_after_removal(self, heads_idxs, level_idx):
            self.levels_seen.append(level_idx)
            return super()._get_nodes_to_prune_after_removal(heads_idxs, level_idx)

    t = build(40)
    t.__class__ = Recording
    t.levels_seen = []
    t.resolve_tree()
    assert t.levels_seen == [2, 1, 0, -1]


def test_prune_nodes_installs_new_lists(build):
    t = build(65)
    old = [level for level in t.tree]
    nodes = [list(level) for level in t.tree]
    t._prune_nodes([(0, 1), (0, 1), (0, -1), (1, 2), (7, 0), (0, 99)])
    assert [len(level) for level in old] == [6, 3, 1]
    assert t.tree[0] == nodes[0][:1] + nodes[0][2:] and t.tree[1] == nodes[1][:2]
    assert all(a is not b for a, b in zip(t.tree, old))
    with pytest.raises(TypeError):
        t._prune_nodes(((0, 1),))
    with pytest.raises(TypeError):
        t._prune_nodes([(0, 0), (0, 1.5)])
    assert shape(t) == [5, 2, 1]
    t.tree[2] = []
    t._remove_empty_levels()
    assert shape(t) == [5, 2]


# ---------------------------------------------------------------- hostile callers

def test_hostile_callers_get_errors_not_crashes():
    code = """
    import numpy as np
    from tessaryn.core.tree import tree as tree_module
    from tessaryn.core.tree.tree import CoresetTree, Node
    from tessaryn.core.coreset.brandor import CoresetKMeans
    from tessaryn.core.types import CoresetSampleParams
    from tessaryn.data.manager import DataManagerMem

    def leaf(k):
        return Node(indexes=np.array([k]), weights=np.array([1.0]), n_represents=1)

    class Mutating(CoresetTree):
        def _analyze_full_children(self, level_idx, node_idx, root_zero=False):
            self.heads.extend([(level_idx, node_idx)] * 1000)
            self.tree[0].extend([leaf(9)] * 1000)
            return super()._analyze_full_children(level_idx, node_idx, root_zero)

    t = Mutating(coreset_cls=CoresetKMeans, data_manager=DataManagerMem(), chunk_size=10,
                 sample_params=CoresetSampleParams(coreset_size=3))
    t.tree = [[leaf(0), leaf(1)], [leaf(2)]]
    t.heads = [(1, 0), (0, 5)]
    for call in [lambda: t._get_nodes_to_prune_after_removal(t.heads, 1),
                 lambda: t._prune_nodes(t.heads),
                 lambda: t.remove_nodes([(0, 0)] * 3)]:
        try:
            call()
        except Exception as e:
            print(type(e).__name__)

    class Index:
        def __init__(self, victim):
            self.victim = victim
        def __index__(self):
            self.victim.clear()
            return 0

    victim = []
    victim.extend([(0, Index(victim))] * 50)
    t._prune_nodes(victim)

    class Deep(CoresetTree):
        def _get_nodes_to_prune_after_removal(self, heads_idxs, level_idx):
            return super()._get_nodes_to_prune_after_removal(heads_idxs, level_idx)
    t.__class__ = Deep
    try:
        t._get_nodes_to_prune_after_removal([], 10 ** 6)
    except RecursionError:
        print("RecursionError")
    t.tree = None
    for call in [t.resolve_tree, lambda: t.remove_nodes([]), lambda: t._prune_nodes([(0, 0)]),
                 t._remove_empty_levels]:
        call()
    print("done")
    """
    result = run_python(code)
    assert_survived(result)
    assert "done" in result.stdout and "RecursionError" in result.stdout, result.stderr[-3000:]


# ---------------------------------------------------------------- the store after a removal

def represented_total(t):
    nodes = [n for level in t.tree[:1] for n in level] + ([t.buffer_node] if t.buffer_node else [])
    return sum(int(n.n_represents_total) for n in nodes)


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
@pytest.mark.parametrize("removed, after_removal, then, expected", [
    # a removed leaf's rows do not come back with a build from the store
    ([(0, 1)], 75, "build", 75),
    # an emptied buffer node's rows do not come back with the next batch
    ([(0, -1)], 80, "partial", 110),
    # a tree without leaves takes the next batch
    ([(0, i) for i in range(8)], 5, "partial", 35),
])
def test_removed_rows_leave_the_store(tmp_path, store, removed, after_removal, then, expected):
    rng = np.random.default_rng(0)
    if store == "hdf5":
        dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(tmp_path / "s.h5")))
    else:
        dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "s.db")))
    dm.init_from_dataset(np.arange(10), rng.random((10, 3)))
    dm.set_cat_encoding_method(False)
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=10,
                    sample_params=CoresetSampleParams(coreset_size=3), leaf_factor=2, save_all=True)
    t.build([Dataset(np.arange(85), rng.random((85, 3)))])
    assert represented_total(t) == 85
    t.remove_nodes(removed)
    assert represented_total(t) == after_removal
    if then == "build":
        t.build()
    else:
        t.partial_build([Dataset(np.arange(100, 130), rng.random((30, 3)))])
    assert represented_total(t) == expected
