"""Changing the samples of a built tree on the HDF5 store: refusals that change
nothing, the removal report, marking with and without save_all, deferral,
new targets and features, filtering, the leaves lists, random samples."""
import numpy as np
import pytest

from _tree_support.maintenance import all_nodes, hdf5_tree, rows, snapshot
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.plimset import ChunkLayer
from tessaryn.core.tree.tree import CoresetTree


@pytest.fixture(autouse=True)
def telemetry(monkeypatch):
    recorded = []
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: recorded.append((k, v)))
    monkeypatch.setattr(ChunkLayer, "_print_progress", lambda *a, **k: None)
    return recorded


def reports(telemetry, key):
    return [v for k, v in telemetry if k == key]


@pytest.fixture
def tree(tmp_path):
    return hdf5_tree(tmp_path)


@pytest.fixture
def tree_all(tmp_path):
    return hdf5_tree(tmp_path, save_all=True)


# ---------------------------------------------------------------- refusals change nothing

OPS = {
    "remove_samples": lambda t, fra, fsr: t.remove_samples([0, 1], fra, fsr, False),
    "update_targets": lambda t, fra, fsr: t.update_targets([0, 1], [1.0, 2.0], fra, fsr, False),
    "update_features": lambda t, fra, fsr: t.update_features([0, 1], np.ones((2, 3)), None, fra, fsr, False),
    "update_dirty": lambda t, fra, fsr: t.update_dirty(fra, fsr),
}


@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("bad", [True, 1.0, np.int64(1)])
@pytest.mark.parametrize("which", ["force_resample_all", "force_sensitivity_recalc"])
def test_a_force_level_of_another_type_is_refused_before_anything_changes(tree_all, telemetry, op, bad, which):
    telemetry.clear()
    before = snapshot(tree_all)
    fra, fsr = (bad, None) if which == "force_resample_all" else (None, bad)
    with pytest.raises(TypeError, match=rf"Argument '{which}' has incorrect type \(expected int, got "):
        OPS[op](tree_all, fra, fsr)
    assert snapshot(tree_all) == before and telemetry == []


def test_force_resample_all_is_tested_first(tree):
    with pytest.raises(TypeError, match="force_resample_all"):
        tree.remove_samples([0], 1.5, 2.5, False)


@pytest.mark.parametrize("op", ["remove_samples", "update_targets", "update_features"])
def test_a_level_beyond_the_leaves_is_refused_before_the_store_changes(tree_all, telemetry, op):
    telemetry.clear()
    before = snapshot(tree_all)
    X_before = tree_all.data_manager.get_by_index([0, 1]).X.copy()
    with pytest.raises(RuntimeError, match="No resampling below leaf level"):
        OPS[op](tree_all, None, len(tree_all.tree))
    assert snapshot(tree_all) == before and telemetry == []
    np.testing.assert_array_equal(tree_all.data_manager.get_by_index([0, 1]).X, X_before)


def test_a_level_beyond_the_leaves_is_not_examined_when_the_work_is_deferred(tree_all):
    tree_all.remove_samples([0, 1], None, len(tree_all.tree), True)
    assert tree_all.tree[0][0].dirty and tree_all.is_dirty()


@pytest.mark.parametrize("op, values", [
    ("update_targets", [1.0]),
    ("update_targets", 1.0),
    ("update_targets", None),
    ("update_features", np.ones((3, 3))),
])
def test_new_values_not_one_per_index_are_refused_before_anything_changes(tree_all, telemetry, op, values):
    before = snapshot(tree_all)
    with pytest.raises(ValueError, match="per index value"):
        if op == "update_targets":
            tree_all.update_targets([0, 1], values, None, None, False)
        else:
            tree_all.update_features([0, 1], values, None, None, None, False)
    assert snapshot(tree_all) == before


@pytest.mark.parametrize("op, hook", [("remove_samples", "_remove"), ("update_targets", "_replace"),
                                      ("update_features", "_replace")])
def test_a_store_without_the_write_leaves_the_tree_as_it_was(tree_all, telemetry, monkeypatch, op, hook):
    from tessaryn.data.hdf5 import DataManagerHDF5
    from tessaryn.data.manager import DataManagerBase

    monkeypatch.setattr(DataManagerHDF5, hook, DataManagerBase.__dict__[hook])
    telemetry.clear()
    before = snapshot(tree_all)
    buffered = tree_all.plimset.get_buffer()
    with pytest.raises(NotImplementedError):
        OPS[op](tree_all, None, None)
    assert snapshot(tree_all) == before
    np.testing.assert_array_equal(tree_all.plimset.get_buffer().X, buffered.X)
    # a removal reports before it reaches the store
    assert len(reports(telemetry, "Samples removed")) == (op == "remove_samples")


def test_filter_out_samples_hands_the_levels_to_remove_samples_after_the_filter_ran(tree_all):
    calls = []
    before = snapshot(tree_all)

    def select(ind, X, y, props):
        calls.append(len(ind))
        return ind[:1]

    with pytest.raises(TypeError, match="force_resample_all"):
        tree_all.filter_out_samples(select, 1.0, None, False)
    assert calls and snapshot(tree_all) == before


def test_missing_arguments_get_the_interpreters_message(tree):
    with pytest.raises(TypeError, match="missing 3 required positional arguments"):
        tree.remove_samples([0])


# ---------------------------------------------------------------- the removal report

def test_removal_report_counts_leaf_and_buffered_samples(tree, telemetry):
    leaf_samples = [int(v) for n in tree.tree[0] for v in n.indexes]
    buffered = [int(v) for v in tree.buffer_node.indexes]
    gone = leaf_samples[:3] + buffered[:1] + [10_000]
    total = len(leaf_samples) + len(buffered)
    tree.remove_samples(gone + gone[:1], None, None, True)  # a repeated value counts once
    pct = round(100 * 4 / total, 2)
    assert reports(telemetry, "Samples removed") == [f"{{'count': 4, '% on the tree': {pct!r}}}"]


@pytest.mark.parametrize("total, count, text", [
    (7, 3, "{'count': 3, '% on the tree': 42.86}"),
    (8, 1, "{'count': 1, '% on the tree': 12.5}"),
    (4, 4, "{'count': 4, '% on the tree': 100.0}"),
    (4, 0, "{'count': 0, '% on the tree': 0.0}"),
    (0, 0, "{'count': 0, '% on the tree': 0}"),
])
def test_removal_report_texts(tmp_path, telemetry, total, count, text):
    t = hdf5_tree(tmp_path, rows(20))
    t.tree[0][0].indexes = np.arange(total)
    t.tree[0][1].indexes = np.array([], dtype=np.int64)
    t._samples_removed_telemetry_send(np.arange(count))
    assert reports(telemetry, "Samples removed") == [text]


def test_buffered_samples_count_only_while_the_layer_holds_rows(tree, telemetry, monkeypatch):
    monkeypatch.setattr(tree.plimset, "has_buffer", lambda: False)
    tree._samples_removed_telemetry_send(tree.buffer_node.indexes)
    assert reports(telemetry, "Samples removed")[-1].startswith("{'count': 0,")


def test_a_tree_without_levels_sends_no_report(tmp_path, telemetry):
    t = hdf5_tree(tmp_path, rows(6))
    t.tree = []
    telemetry.clear()
    t.remove_samples([0], None, None, True)
    assert reports(telemetry, "Samples removed") == []
    assert 0 in t.data_manager.get_removed().tolist()


# ---------------------------------------------------------------- marking

def test_without_save_all_the_leaves_keep_removed_samples_and_fathers_are_marked(tree):
    leaf = tree.tree[0][0]
    gone = leaf.indexes[:1]
    tree.remove_samples(gone, None, None, True)
    assert gone[0] in leaf.indexes and not leaf.dirty
    father = tree.tree[1][0]
    assert father.dirty and gone[0] not in father.indexes
    assert len(father.weights) == len(father.indexes)


def test_with_save_all_leaves_are_stripped_and_marked(tree_all):
    leaf = tree_all.tree[0][0]
    gone = leaf.build_indexes[:2]  # build rows, sample or not
    keep_w = {int(i): w for i, w in zip(leaf.indexes, leaf.weights) if i not in gone}
    tree_all.remove_samples(gone, None, None, True)
    assert leaf.dirty
    assert {int(i): w for i, w in zip(leaf.indexes, leaf.weights)} == keep_w
    untouched = tree_all.tree[0][3]
    assert not untouched.dirty


def test_marking_order_levels_upward_then_the_buffer(tree_all, monkeypatch):
    calls = []

    class Recording(CoresetTree):
        def _mark_samples_on_node(self, node, level_index, node_index, indices, is_removing, is_buffer):
            calls.append((level_index, node_index, is_buffer))

    tree_all.__class__ = Recording
    tree_all._mark_samples_on_tree([0])
    shape = [len(level) for level in tree_all.tree]
    expected = [(lvl, i, False) for lvl, n in enumerate(shape) for i in range(n)] + [(0, 0, True)]
    assert calls == expected


def test_the_buffer_node_is_marked_whatever_the_level(tree):
    tree.update_features(tree.buffer_node.build_indexes[:1], np.ones((1, 3)), None, None, None, True)
    assert tree.buffer_node.dirty
    assert [n for n in tree.tree[0] if n.dirty] == []


def test_values_in_no_build_rows_change_nothing(tree_all):
    before = snapshot(tree_all)
    tree_all._mark_samples_on_tree([10_000, -5], is_removing=True)
    assert snapshot(tree_all) == before


def test_marking_recomputes_metadata_from_the_rows_after_the_change(tmp_path):
    seen = []

    def meta(dataset, indices, children=None):
        seen.append((len(dataset[0]), children))
        return {"rows": len(dataset[0]), "children": None if children is None else len(children)}

    t = hdf5_tree(tmp_path, save_all=True, node_metadata_func=meta)
    leaf = t.tree[0][0]
    assert leaf.metadata == {"rows": 10, "children": None}
    seen.clear()
    t._remove(leaf.build_indexes[:2])
    t._mark_samples_on_tree(leaf.build_indexes[:2], is_removing=True)
    assert leaf.metadata == {"rows": 8, "children": None}
    assert t.tree[1][0].metadata["children"] == 2


def test_a_metadata_failure_leaves_every_affected_node_stripped_and_dirty(tmp_path):
    fail = []

    def meta(dataset, indices, children=None):
        if fail:
            raise RuntimeError("metadata down")
        return {"n": len(indices)}

    t = hdf5_tree(tmp_path, save_all=True, node_metadata_func=meta)
    gone = np.concatenate([t.tree[0][0].indexes[:1], t.tree[0][5].indexes[:1], t.buffer_node.indexes[:1]])
    fail.append(1)
    with pytest.raises(RuntimeError, match="metadata down"):
        t.remove_samples(gone, None, None, False)
    affected = [n for n in all_nodes(t) if np.isin(n.build_indexes, gone).any()]
    assert len(affected) >= 5  # two leaves, their fathers, the buffer node
    for n in affected:
        assert n.dirty and not np.isin(n.indexes, gone).any()
    fail.clear()
    t.update_dirty(None, None)
    assert not t.is_dirty()
    for n in all_nodes(t):
        assert not np.isin(n.indexes, gone).any()


# ---------------------------------------------------------------- deferral

def test_deferred_removal_then_update_dirty(tree_all):
    leaf = tree_all.tree[0][2]
    gone = leaf.indexes[:2]
    tree_all.remove_samples(gone, None, None, True)
    assert set(gone.tolist()) <= set(tree_all.data_manager.get_removed().tolist())
    assert leaf.dirty and not np.isin(leaf.indexes, gone).any()
    assert tree_all.get_dirty_leaves(include_empty=True) == [leaf]
    tree_all.update_dirty(None, None)
    assert not tree_all.is_dirty() and tree_all.get_dirty_leaves(with_buffer=True, include_empty=True) == []
    assert leaf.n_represents == 10 - len(gone)


def test_update_dirty_on_a_clean_tree_changes_nothing(tree_all):
    before = snapshot(tree_all)
    tree_all.update_dirty(None, None)
    assert snapshot(tree_all) == before


@pytest.mark.parametrize("save_all, fra, fsr, expected", [
    (False, None, None, (1, 2 ** 100)),
    (True, None, None, (0, 2 ** 100)),
    (False, -1, -1, (0, 1)),
    (True, -1, -1, (0, 0)),
    (True, 0, 1, (2, 3)),    # four levels: k counts from the head
    (True, 3, 3, (0, 0)),
])
def test_update_hands_the_level_table_to_the_pass(tmp_path, monkeypatch, save_all, fra, fsr, expected):
    t = hdf5_tree(tmp_path, save_all=save_all)
    got = []
    monkeypatch.setattr(CoresetTree, "_process_samples_on_tree",
                        lambda self, **k: got.append((k["actual_min_level_to_do_replacement"],
                                                      k["actual_min_level_to_do_full_replacement"])))
    t.update_dirty(fra, fsr)
    assert got == [expected]
    with pytest.raises(RuntimeError, match="No resampling below leaf level"):
        t.update_dirty(4, None)


# ---------------------------------------------------------------- new targets and features

def test_new_targets_reach_the_store_and_the_buffer(tmp_path):
    data = rows(85, y=lambda ind: (ind % 3).astype(float))
    t = hdf5_tree(tmp_path, data, save_all=True)
    ids = np.array([3, 82])  # a chunk row and a buffered row
    t.update_targets(ids, [7.0, 9.0], None, None, False)
    got = t.data_manager.get_by_index(ids)
    assert dict(zip(got.ind.tolist(), got.y.tolist())) == {3: 7.0, 82: 9.0}
    buf = t.plimset.get_buffer()
    assert buf.y[buf.ind.tolist().index(82)] == 9.0
    assert not t.is_dirty()


def test_new_features_reach_the_store_and_the_buffer(tmp_path):
    t = hdf5_tree(tmp_path, save_all=True)
    ids = [4, 81]
    t.update_features(ids, [[0.5, 7.0, 1.0], [0.25, 8.0, 1.0]], ["f2", "f0", "f1"], None, None, False)
    got = t.data_manager.get_by_index(ids)
    row = dict(zip(got.ind.tolist(), got.X.tolist()))
    assert row[4][0] == 7.0 and row[4][2] == 0.5 and row[81][0] == 8.0
    buf = t.plimset.get_buffer()
    assert buf.X[buf.ind.tolist().index(81)].tolist()[::2] == [8.0, 0.25]
    assert not t.is_dirty()


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_new_values_of_some_features_keep_the_others(tmp_path, store):
    data = rows(85)
    if store == "hdf5":
        t = hdf5_tree(tmp_path, data, save_all=True)
    else:
        from tessaryn.core.coreset.brandor import CoresetKMeans
        from tessaryn.core.types import CoresetSampleParams
        from tessaryn.data.common import DMSchemaSqlite
        from tessaryn.data.sql import DataManagerSqlite
        dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "s.db")))
        dm.init_from_dataset(data.ind, data.X)
        dm.set_cat_encoding_method(False)
        t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=10,
                        sample_params=CoresetSampleParams(coreset_size=3), save_all=True)
        t.build([data])
    ids = [4, 81, 4000]  # a chunk row, a buffered row, a row held nowhere
    t.update_features(ids, [7.0, 8.0, 9.0], ["f1"], None, None, False)
    got = t.data_manager.get_by_index(ids)
    row = dict(zip(got.ind.tolist(), got.X.tolist()))
    assert sorted(row) == [4, 81]
    for i, new in ((4, 7.0), (81, 8.0)):
        np.testing.assert_allclose(row[i], [data.X[i][0], new, data.X[i][2]])
    if store == "hdf5":
        buf = t.plimset.get_buffer()
        np.testing.assert_allclose(buf.X[buf.ind.tolist().index(81)], [data.X[81][0], 8.0, data.X[81][2]])


def test_new_targets_outside_the_buffer_leave_it_as_it_was(tmp_path):
    data = rows(85, y=lambda ind: (ind % 3).astype(float))
    t = hdf5_tree(tmp_path, data)
    before = t.plimset.get_buffer().y.copy()
    t.update_targets([1, 2], [5.0, 5.0], None, None, False)
    np.testing.assert_array_equal(t.plimset.get_buffer().y, before)


# ---------------------------------------------------------------- filtering

def test_filter_out_samples_removes_what_the_function_selects(tree_all, telemetry):
    seen = []

    def select(ind, X, y, props):
        seen.append(ind.copy())
        return ind[X[:, 0] > 0.8]

    tree_all.filter_out_samples(select, None, None, False)
    assert len(seen) == 10  # eight chunks, the buffer's stored rows, then the buffered rows
    data = rows(85)
    gone = data.ind[data.X[:, 0] > 0.8]
    assert set(tree_all.data_manager.get_removed().tolist()) == set(gone.tolist())
    for n in all_nodes(tree_all):
        assert not np.isin(n.indexes, gone).any()
    assert tree_all.tree[-1][0].n_represents + tree_all.buffer_node.n_represents == 85 - len(gone)


def test_filter_selecting_nothing_still_reports(tree, telemetry):
    tree.filter_out_samples(lambda ind, X, y, props: ind[:0], None, None, False)
    assert reports(telemetry, "Samples removed") == ["{'count': 0, '% on the tree': 0.0}"]


# ---------------------------------------------------------------- leaves

def test_leaves_lists(tree):
    leaves = tree.tree[0]
    assert tree.get_leaves() == leaves
    assert tree.get_leaves(with_buffer=True) == leaves + [tree.buffer_node]
    leaves[1].indexes = leaves[1].indexes[:0]
    tree.buffer_node.indexes = tree.buffer_node.indexes[:0]
    assert tree.get_leaves(with_buffer=True) == [leaves[0]] + leaves[2:]
    assert tree.get_leaves(with_buffer=True, include_empty=True)[-1] is tree.buffer_node
    leaves[0].dirty = leaves[1].dirty = True
    tree.buffer_node.dirty = True
    assert tree.get_dirty_leaves(with_buffer=True) == [leaves[0]]
    assert tree.get_dirty_leaves(with_buffer=True, include_empty=True) == [leaves[0], leaves[1], tree.buffer_node]


def test_leaves_of_a_tree_without_leaves(tmp_path):
    t = hdf5_tree(tmp_path, rows(6))
    assert t.get_leaves() == [] and t.get_leaves(with_buffer=True) == [t.buffer_node]


# ---------------------------------------------------------------- random samples

def test_remove_random_sample_indices(tree):
    a, b, c = tree.tree[0][:3]
    a.random_sample_indexes = np.array([5, 3, 3, 9])
    b.random_sample_indexes = np.array([1, 2])
    c.random_sample_indexes = None
    empty = tree.tree[0][3]
    empty.indexes = empty.indexes[:0]
    empty.random_sample_indexes = np.array([1, 7])
    tree._remove_random_sample_indices([9, 1, 2, 100])
    assert a.random_sample_indexes.tolist() == [3, 5]
    assert b.random_sample_indexes.size == 0
    assert c.random_sample_indexes is None
    assert empty.random_sample_indexes.tolist() == [1, 7]


# ---------------------------------------------------------------- odd index values

@pytest.mark.parametrize("indices, hits", [
    (np.array([3.0, 4.5]), 1),            # floats meet integers by value
    (np.array([3], dtype=np.uint8), 1),
    (np.array([2**64 - 1], dtype=np.uint64), 0),
    (np.array([np.nan, np.inf]), 0),
    (np.array(["3"]), 0),                 # text never equals a number
    (np.array([3, "x", None], dtype=object), 1),
    (np.array([[3, 4]]), 2),              # flattened
    ((v for v in [3, 4]), 2),             # a generator is read once
    ({3, 4}, 2),
    ([True], 1),                          # True == 1
    ([3, "x"], 1),                        # a mixed list keeps its numbers
    (np.array([3, 4], dtype=np.float16), 2),
    (np.array([3 + 0j]), 1),
])
def test_index_values_compare_as_python_compares_them(tmp_path, indices, hits):
    t = hdf5_tree(tmp_path, rows(20), save_all=True)
    for k, leaf in enumerate(t.tree[0]):
        leaf.indexes = leaf.build_indexes.copy()
        leaf.weights = np.ones(10)
    t._mark_samples_on_tree(indices, is_removing=True)
    assert 20 - sum(len(leaf.indexes) for leaf in t.tree[0]) == hits
    assert [leaf.dirty for leaf in t.tree[0]] == [hits > 0, False]


def test_a_tree_restored_from_its_data_takes_changes(tmp_path):
    t = hdf5_tree(tmp_path, rows(85, y=lambda ind: (ind % 3).astype(float)), save_all=True)
    restored = CoresetTree(coreset_cls=type(t.tree[0][0].coreset), data_manager=t.data_manager, chunk_size=10,
                           sample_params=t.sample_params, save_all=True, tree_data=t.get_tree_data())
    assert restored.plimset is None
    restored.update_targets([1, 2], [5.0, 5.0], None, None, False)
    assert t.data_manager.get_by_index([1, 2]).y.tolist() == [5.0, 5.0]
    restored.remove_samples([3, 4], None, None, False)
    assert not restored.is_dirty() and restored.tree[0][0].n_represents == 8
