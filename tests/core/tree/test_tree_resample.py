"""Re-sampling the dirty nodes of trees on the HDF5 store: the decision table,
the pass from the leaves upward, represented counts and weights after removal,
removed rows kept out of fathers and coresets, failures that leave a node as it
was, the node update with its head report, cleaning weights and node models,
and the leaf rebuild."""
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _tree_support.maintenance import all_nodes, hdf5_tree, head_count, rows
from tessaryn.core.coreset.coreset_lg import CoresetLG
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.plimset import ChunkNode
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.data.common import Dataset

NO_FULL = 2 ** 100


@pytest.fixture(autouse=True)
def telemetry(monkeypatch):
    recorded = []
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: recorded.append((k, v)))
    return recorded


def reports(telemetry, key):
    return [v for k, v in telemetry if k == key]


@pytest.fixture
def tree_all(tmp_path):
    return hdf5_tree(tmp_path, save_all=True)


def state(node):
    return (node.indexes.tolist(), np.asarray(node.weights).tolist(), repr(node.n_represents),
            node.build_indexes.tolist(), node.coreset, node.dirty)


class Calls:
    """Records which coreset computation a node took."""

    def __init__(self, monkeypatch):
        self.names = []
        for name in ("_build_coreset", "_rebuild_coreset"):
            original = getattr(CoresetTree, name)

            def spy(tree, *a, _name=name, _original=original, **k):
                self.names.append(_name)
                return _original(tree, *a, **k)

            monkeypatch.setattr(CoresetTree, name, spy)


# ---------------------------------------------------------------- the decision table

@pytest.mark.parametrize("R, F, fdn, expected, road", [
    (0, NO_FULL, True, False, None),           # deferred
    (1, 1, False, False, None),                # below both levels
    (0, NO_FULL, False, True, "_rebuild_coreset"),
    (5, 0, False, True, "_build_coreset"),
    (0, 0, False, True, "_build_coreset"),
])
def test_decision_table_on_a_leaf(tree_all, monkeypatch, R, F, fdn, expected, road):
    calls = Calls(monkeypatch)
    leaf = tree_all.tree[0][1]
    leaf.dirty = True
    before = state(leaf)
    got = tree_all._process_samples_on_node(0, 1, leaf, R, F, fdn)
    assert got is expected
    assert calls.names == ([] if road is None else [road])
    if not expected:
        assert state(leaf) == before
    else:
        assert not leaf.dirty and leaf.n_represents == 10


def test_a_weighted_leaf_is_only_cleared(tmp_path, monkeypatch):
    data = rows(25)
    data = Dataset(data.ind, data.X, None, np.full(25, 2.0))
    t = hdf5_tree(tmp_path, data, save_all=True)
    leaf = t.tree[0][0]
    assert leaf.weighted_leaf
    leaf.dirty = True
    before = state(leaf)[:-1]
    calls = Calls(monkeypatch)
    assert t._process_samples_on_node(0, 0, leaf, 0, 0, False) is True
    assert state(leaf)[:-1] == before and not leaf.dirty and calls.names == []
    leaf.dirty = True
    t._process_samples_on_tree(0, NO_FULL, False)
    assert not leaf.dirty and not t.tree[1][0].dirty  # its father was marked and handled


@pytest.mark.parametrize("op", ["node", "tree", "rebuild_leaf"])
@pytest.mark.parametrize("R, F, bad", [
    (None, 0, "actual_min_level_to_do_replacement"),
    (True, 0, "actual_min_level_to_do_replacement"),
    (0, 1.0, "actual_min_level_to_do_full_replacement"),
    (np.int64(0), 1.0, "actual_min_level_to_do_replacement"),
])
def test_thresholds_must_be_int(tree_all, op, R, F, bad):
    leaf = tree_all.tree[0][0]
    leaf.dirty = True
    before = state(leaf)
    with pytest.raises(TypeError, match=rf"Argument '{bad}' has incorrect type \(expected int"):
        if op == "node":
            tree_all._process_samples_on_node(0, 0, leaf, R, F, False)
        elif op == "tree":
            tree_all._process_samples_on_tree(R, F, False)
        else:
            chunk = ChunkNode(Dataset(leaf.build_indexes, np.ones((10, 3))), [], node_id=leaf.chunk_node_id)
            tree_all.rebuild_leaf(chunk, None, R, F)
    assert state(leaf) == before


def test_removal_positions_skip_rows_the_last_preprocessing_dropped(tree_all, monkeypatch):
    got = {}
    original = CoresetTree._rebuild_coreset

    def spy(tree, *a, **k):
        got["idxs_removed"] = np.asarray(k["idxs_removed"]).tolist()
        return original(tree, *a, **k)

    monkeypatch.setattr(CoresetTree, "_rebuild_coreset", spy)
    leaf = tree_all.tree[0][1]
    B = leaf.build_indexes.copy()
    leaf.preprocessed_indexes = np.delete(B, [1, 4])      # rows at positions 1 and 4 were dropped
    tree_all.data_manager.remove(B[[4, 5, 8]])             # 4 was dropped anyway; 5 and 8 vanish
    leaf.dirty = True
    tree_all._process_samples_on_node(0, 1, leaf, 0, NO_FULL, False)
    assert got["idxs_removed"] == [3, 6]  # 5 and 8 among the eight survivors


# ---------------------------------------------------------------- the pass

def test_the_pass_leaves_low_levels_dirty_and_climbs_to_the_head(tree_all, monkeypatch):
    order = []
    original = CoresetTree._process_samples_on_node

    def spy(tree, *a, **k):
        order.append((k["level_index"], k["node_index"], k.get("is_buffer_node", False)))
        return original(tree, *a, **k)

    monkeypatch.setattr(CoresetTree, "_process_samples_on_node", spy)
    leaves = tree_all.tree[0]
    leaves[0].dirty = leaves[1].dirty = True
    tree_all.tree[1][0].dirty = True
    tree_all.buffer_node.dirty = True
    tree_all._process_samples_on_tree(1, NO_FULL, False)
    assert leaves[0].dirty and leaves[1].dirty  # below the level
    assert order == [(0, 0, False), (0, 1, False), (1, 0, False), (2, 0, False), (3, 0, False), (0, 0, True)]
    assert not any(n.dirty for level in tree_all.tree[1:] for n in level)
    assert tree_all.buffer_node.dirty  # the buffer node is a leaf: below the level too


def test_a_node_whose_rows_are_all_there_is_still_re_sampled(tree_all):
    leaf = tree_all.tree[0][4]
    leaf.dirty = True
    tree_all.update_dirty(None, None)
    assert not tree_all.is_dirty() and leaf.n_represents == 10


# ---------------------------------------------------------------- counts and weights after removal

@pytest.mark.parametrize("fra, fsr", [(None, None), (-1, None), (0, None), (1, -1)])
def test_counts_after_removal_are_those_of_the_remaining_rows(tmp_path, fra, fsr):
    data = rows(85, seed=4)
    t = hdf5_tree(tmp_path, data, save_all=True)
    rng = np.random.default_rng(1)
    gone = rng.choice(85, 17, replace=False)
    t.remove_samples(gone, fra, fsr, False)
    assert not t.is_dirty()
    left = np.setdiff1d(data.ind, gone)
    for leaf in t.tree[0]:
        chunk = set(range(int(leaf.build_indexes.min()) // 10 * 10, int(leaf.build_indexes.min()) // 10 * 10 + 10))
        assert leaf.n_represents == len(chunk - set(gone.tolist()))
        assert leaf.sum_orig_weights == leaf.n_represents
    for level in t.tree[1:]:
        for i, father in enumerate(level):
            kids = t.get_children(t.tree.index(level), i)
            assert father.n_represents == sum(k.n_represents for k in kids)
            assert father.sum_orig_weights == sum(k.sum_orig_weights for k in kids)
    assert head_count(t) == len(left)
    scratch = hdf5_tree(tmp_path, Dataset(left, data.X[left]), save_all=True)
    assert sum(scratch._get_tree_heads().values()) == sum(t._get_tree_heads().values()) == len(left)
    head = t.tree[-1][0]
    assert head.weights.sum() == pytest.approx(head.n_represents, rel=0.35)
    for n in all_nodes(t):
        assert not np.isin(n.indexes, gone).any()


def test_classification_counts_follow_new_targets(tmp_path):
    data = rows(40, y=lambda ind: (ind % 2).astype(float))
    t = hdf5_tree(tmp_path, data, save_all=True, cls=CoresetLG)
    assert t.tree[0][0].n_represents == {0.0: 5, 1.0: 5}
    t.update_targets([0, 2, 4], [1.0, 1.0, 1.0], None, None, False)
    assert t.tree[0][0].n_represents == {0.0: 2, 1.0: 8}
    assert t.tree[-1][0].n_represents == {0.0: 17, 1.0: 23}
    t.remove_samples([1, 3], None, None, False)
    assert t.tree[0][0].n_represents == {0.0: 2, 1.0: 6}
    assert t.tree[-1][0].sum_orig_weights == {0.0: 17, 1.0: 21}


def test_without_save_all_removed_rows_never_come_back(tmp_path):
    t = hdf5_tree(tmp_path)
    leaf_samples = np.concatenate([leaf.indexes for leaf in t.tree[0]])
    gone = leaf_samples[::3]
    t.remove_samples(gone, None, None, False)
    # the leaves keep their samples; nothing above them takes a removed row again
    assert np.isin(leaf_samples, np.concatenate([leaf.indexes for leaf in t.tree[0]])).all()
    for level in t.tree[1:]:
        for n in level:
            assert not np.isin(n.indexes, gone).any() and not np.isin(n.build_indexes, gone).any()
    for level in range(len(t.tree)):
        res = t.get_coreset(level)
        assert not np.isin(res["ind"], gone).any()


# ---------------------------------------------------------------- failures leave the node as it was

def test_a_failing_re_sampling_leaves_the_node_as_it_was(tmp_path):
    fail = []

    def meta(dataset, indices, children=None):
        if fail and children is not None:
            raise RuntimeError("metadata down")
        return {"n": len(indices)}

    t = hdf5_tree(tmp_path, save_all=True, node_metadata_func=meta)
    leaf, father = t.tree[0][0], t.tree[1][0]
    gone = leaf.indexes[:1]
    t.remove_samples(gone, None, None, True)
    before = state(father)
    fail.append(1)
    with pytest.raises(RuntimeError, match="metadata down"):
        t.update_dirty(None, None)
    assert not leaf.dirty and leaf.n_represents == 9  # handled before the failure
    assert state(father)[:-1] == before[:-1] and father.dirty
    fail.clear()
    t.update_dirty(None, None)
    assert not t.is_dirty() and head_count(t) == 84


def test_a_failing_coreset_computation_keeps_the_coreset_object(tree_all, monkeypatch):
    leaf = tree_all.tree[0][0]
    leaf.dirty = True
    before = state(leaf)
    sensitivities = leaf.coreset.sensitivities

    def broken(*a, **k):
        raise MemoryError("no room")

    monkeypatch.setattr(type(leaf.coreset), "rebuild", broken)
    with pytest.raises(MemoryError):
        tree_all.update_dirty(None, None)
    assert state(leaf) == before and leaf.coreset.sensitivities is sensitivities


# ---------------------------------------------------------------- node update

@pytest.mark.parametrize("old, new, text", [
    ([], [1, 2], "{'count': 2, '% on the root node': 0}"),
    ([1, 2, 3], [1, 2, 3], "{'count': 0, '% on the root node': 0.0}"),
    ([1, 2, 3, 4, 5, 6, 7], [1, 2, 3, 4, 8, 9, 10], "{'count': 3, '% on the root node': 42.86}"),
    ([1, 2], [3, 4, 5], "{'count': 3, '% on the root node': 150.0}"),
])
def test_root_report(tree_all, telemetry, old, new, text):
    head = tree_all.tree[-1][0]
    head.indexes = np.array(old, dtype=np.int64)
    telemetry.clear()
    X = np.ones((len(new), 3))
    tree_all._process_node_resampling(head, np.array(new), np.ones(len(new)), build_indexes=np.array(new),
                                      X=X, y=None, is_root=True)
    assert reports(telemetry, "Root samples replaced") == [text]
    assert head.indexes.tolist() == new and not head.dirty


def test_below_the_head_no_report(tree_all, telemetry):
    telemetry.clear()
    node = tree_all.tree[1][0]
    tree_all._process_node_resampling(node, np.array([1]), np.ones(1), build_indexes=np.array([1]),
                                      X=np.ones((1, 3)))
    assert reports(telemetry, "Root samples replaced") == []


def test_a_removal_reports_the_head(tree_all, telemetry):
    tree_all.remove_samples(tree_all.tree[0][0].indexes[:1], None, None, False)
    assert len(reports(telemetry, "Root samples replaced")) == 1


def test_cleaning_weights_and_node_models_after_re_sampling(tmp_path):
    trained = []

    def train(X, y, w):
        trained.append(len(X))
        return ("model", len(X))

    t = hdf5_tree(tmp_path, save_all=True, optimized_for="cleaning", model_train_function=train)
    leaf = t.tree[0][0]
    trained.clear()
    t.remove_samples(leaf.build_indexes[:3], None, None, False)
    assert trained
    for n in all_nodes(t):
        assert set(np.asarray(n.weights).tolist()) <= {1.0}
    assert leaf.model == ("model", len(leaf.indexes))


def test_metadata_of_a_re_sampled_father_gets_its_childrens(tmp_path):
    seen = []

    def meta(dataset, indices, children=None):
        seen.append(children)
        return {"n": len(indices)}

    t = hdf5_tree(tmp_path, save_all=True, node_metadata_func=meta)
    t.remove_samples(t.tree[0][0].indexes[:1], None, None, True)
    seen.clear()
    t.update_dirty(None, None)
    assert seen[0] is None  # the leaf
    assert seen[1] == [t.tree[0][0].metadata, t.tree[0][1].metadata]


# ---------------------------------------------------------------- leaf rebuild

def test_rebuild_leaf_on_a_chunk(tree_all):
    leaf = tree_all.tree[0][2]
    keep = leaf.build_indexes[:7]
    chunk = ChunkNode(tree_all.data_manager.get_by_index(keep), [], node_id=leaf.chunk_node_id)
    tree_all.rebuild_leaf(chunk, None, 0, NO_FULL)
    assert leaf.build_indexes.tolist() == keep.tolist() and leaf.n_represents == 7
    assert np.isin(leaf.indexes, keep).all()
    assert chunk.indices.size == 0 and not tree_all.tree[1][1].dirty  # not recorded; father not marked


def test_rebuild_leaf_on_the_buffer(tmp_path):
    t = hdf5_tree(tmp_path)
    buffer = t.buffer_node
    chunk = ChunkNode(t.plimset.get_buffer(), [], node_id="buffer")
    chunk.indices = np.array([80, 81])  # an earlier selection
    t.rebuild_leaf(chunk, None, 0, NO_FULL)
    assert chunk.indices.tolist() == buffer.indexes.tolist()
    stored = t.data_manager.get_by_nodes(["buffer"]).ind
    assert sorted(stored.tolist()) == sorted(buffer.indexes.tolist())


def test_rebuild_leaf_of_a_multitree_does_not_store(tmp_path, monkeypatch):
    t = hdf5_tree(tmp_path, is_multitree=True)
    chunk = ChunkNode(t.plimset.get_buffer(), [], node_id="buffer")
    saved = []
    monkeypatch.setattr(ChunkNode, "save", lambda *a, **k: saved.append(a))
    t.rebuild_leaf(chunk, None, 0, NO_FULL)
    assert saved == [] and chunk.indices.tolist() == t.buffer_node.indexes.tolist()


def test_rebuild_leaf_above_both_levels_changes_nothing(tree_all):
    leaf = tree_all.tree[0][0]
    before = state(leaf)
    chunk = ChunkNode(tree_all.data_manager.get_by_index(leaf.build_indexes), [], node_id=leaf.chunk_node_id)
    tree_all.rebuild_leaf(chunk, None, 1, NO_FULL)
    assert state(leaf) == before and chunk.indices.size == 0


def test_rebuild_leaf_refuses_a_chunk_without_leaf(tree_all):
    snapshot = [state(n) for n in tree_all.tree[0]]
    chunk = ChunkNode(Dataset(np.arange(3), np.ones((3, 3))), [], node_id="elsewhere")
    with pytest.raises(ValueError, match="No leaf"):
        tree_all.rebuild_leaf(chunk, None, 0, 0)
    tree_all.tree = []
    with pytest.raises(ValueError, match="no leaves"):
        tree_all.rebuild_leaf(chunk, None, 0, 0)
    assert snapshot


# ---------------------------------------------------------------- hostile input

def test_hostile_index_values_end_in_errors_not_crashes(tmp_path):
    script = textwrap.dedent(f"""
        import sys, threading
        import numpy as np
        from tessaryn.core.tree import tree as tree_module
        tree_module.add_telemetry_attribute = lambda k, v: None
        sys.path.insert(0, "tests")
        from _tree_support.maintenance import hdf5_tree, rows
        import pathlib
        t = hdf5_tree(pathlib.Path({str(tmp_path)!r}), save_all=True)

        class Hostile:
            def __eq__(self, other):
                raise RuntimeError("eq")
            def __hash__(self):
                raise RuntimeError("hash")

        odd = [np.array([[1, 2], [3]], dtype=object), np.array([Hostile()], dtype=object),
               np.array([[1], "x", None], dtype=object), np.zeros((0, 0)), np.array(5),
               iter(range(3)), np.array([np.datetime64("2020-01-01")]), "abc", None, 3]
        for v in odd:
            try:
                t._mark_samples_on_tree(v, is_removing=True)
                t._samples_removed_telemetry_send(v)
                t._remove_random_sample_indices(v)
            except Exception:
                pass
        t.buffer_node.build_indexes = None
        t.tree[0][0].preprocessed_indexes = None
        for n in [t.buffer_node, t.tree[0][0]]:
            n.dirty = True
        try:
            t.update_dirty(None, None)
        except Exception:
            pass
        errors = []
        def work(k):
            try:
                t.remove_samples([k], None, None, k % 2 == 0)
            except Exception as e:
                errors.append(e)
        threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
        for th in threads: th.start()
        for th in threads: th.join()
        print("alive")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          cwd=str(pathlib.Path(__file__).parents[3]))
    assert done.returncode == 0, done.stderr[-2000:]
    assert "alive" in done.stdout
