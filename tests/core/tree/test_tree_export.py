"""Tree data: export of the levels, buffer node, models and seen rows, and a
tree restored from it, through Python objects and through JSON."""
import json
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from _tree_support import MemoryStore
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree.plimset import ChunkLayer
from tessaryn.core.tree.tree import CoresetTree, Node
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(ChunkLayer, "_print_progress", lambda *a, **k: None)


def new_tree(**kw):
    dm = kw.pop("dm") if "dm" in kw else MemoryStore()
    return CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=10,
                       sample_params=CoresetSampleParams(coreset_size=3), coreset_params={"random_state": 0}, **kw)


def trained(X, y, w):
    return {"rows": len(X)}


@pytest.fixture
def built():
    t = new_tree(model_train_function=trained)
    rng = np.random.default_rng(0)
    t.build([Dataset(np.arange(45), rng.random((45, 3)))])
    t.seen_cleaning_samples = np.array([4, 9])
    return t


def hexid(v):
    return isinstance(v, str) and re.fullmatch("[0-9a-f]{32}", v) is not None


def same_tree(a, b):
    assert [len(level) for level in a.tree] == [len(level) for level in b.tree]
    for la, lb in zip(a.tree + [[a.buffer_node]], b.tree + [[b.buffer_node]]):
        for na, nb in zip(la, lb):
            assert na.node_id == nb.node_id and na.chunk_node_id == nb.chunk_node_id
            assert np.array_equal(na.indexes, nb.indexes) and na.indexes.dtype == nb.indexes.dtype
            assert np.array_equal(na.weights, nb.weights) and na.weights.dtype == nb.weights.dtype
            assert np.array_equal(na.build_indexes, nb.build_indexes)
            assert na.n_represents == nb.n_represents
            assert np.array_equal(na.coreset.idxs, nb.coreset.idxs)


# ---------------------------------------------------------------- export

def test_export_layout(built):
    d = built.get_tree_data()
    assert list(d) == ["data", "meta", "buffer_node", "models", "seen_cleaning_samples"]
    assert list(d["data"]) == [0, 1, 2] and [len(v) for v in d["data"].values()] == [4, 2, 1]
    assert d["meta"] == {"indexes_dtype": np.dtype(np.int64).str, "weights_dtype": np.dtype(float).str}
    assert d["buffer_node"]["node_id"] == "buffer"
    assert d["seen_cleaning_samples"] == [4, 9]
    # every node has a model here; generated ids go to the export only
    assert len(d["models"]) == 8 and all(hexid(mid) for mid, _ in d["models"])
    assert d["data"][0][0]["model_id"] == d["models"][0][0] and built.tree[0][0].model_id is None
    assert built.get_tree_data()["models"][0][0] != d["models"][0][0]


def test_nothing_to_export():
    t = new_tree()
    assert t.get_tree_data() is None
    with pytest.raises(NotImplementedError):
        t.get_tree_data(level=1)


def test_dtypes_come_from_the_first_node_with_samples():
    t = new_tree()
    t.tree = [[Node(indexes=np.array([], dtype=np.int64), weights=np.array([], dtype=np.float64), n_represents=0),
               Node(indexes=np.array([3], dtype=np.int32), weights=np.array([1.0], dtype=np.float32),
                    n_represents=1)]]
    assert t.get_tree_data()["meta"] == {"indexes_dtype": "<i4", "weights_dtype": "<f4"}


# ---------------------------------------------------------------- round trips

def test_round_trip_with_models(built):
    d = built.get_tree_data()
    t = new_tree(tree_data=d, dm=built.data_manager)
    same_tree(built, t)
    models = dict(d["models"])
    for level in t.tree:
        for node in level:
            assert node.model is models[node.model_id]
    assert t.seen_cleaning_samples.tolist() == [4, 9] and t.seen_cleaning_samples.dtype == np.int64
    assert t.buffer_node.model_id in models


def test_round_trip_through_json_with_many_levels():
    t = new_tree(leaf_factor=2)
    t.build([Dataset(np.arange(40), np.random.default_rng(1).random((40, 3)))])
    d = t.get_tree_data(allow_pickle=False)
    # eleven levels: "10" must come after "2"
    leaves = d["data"][0]
    d["data"] = {k: (d["data"][k] if k < 3 else []) for k in range(11)}
    d["data"][10] = [leaves[0]]
    restored = new_tree(tree_data=json.loads(json.dumps(d)), dm=t.data_manager)
    assert [len(level) for level in restored.tree] == [4, 2, 1] + [0] * 7 + [1]
    assert restored.tree[10][0].node_id == leaves[0]["node_id"]
    assert restored.tree[0][1].indexes.dtype == np.int64


@pytest.mark.parametrize("keys, message", [(["a"], "integers"), ([1, "01"], "twice"), ([True], "integers")])
def test_level_keys_that_are_not_integers_are_refused(built, keys, message):
    d = built.get_tree_data()
    d["data"] = {k: [] for k in keys}
    with pytest.raises(ValueError, match=message):
        new_tree(tree_data=d)


def test_gaps_between_level_keys_leave_no_levels(built):
    d = built.get_tree_data()
    d["data"] = {5: d["data"][2], 0: d["data"][0], 2: d["data"][1]}
    assert [len(level) for level in new_tree(tree_data=d, dm=built.data_manager).tree] == [4, 2, 1]


def test_import_reads_a_missing_seen_record_as_empty(built):
    d = built.get_tree_data()
    del d["seen_cleaning_samples"], d["models"], d["buffer_node"]
    t = new_tree(tree_data=d, dm=built.data_manager)
    assert t.seen_cleaning_samples.size == 0 and t.seen_cleaning_samples.dtype == np.int64
    assert t.buffer_node is None and all(n.model is None for level in t.tree for n in level)


def test_buffer_only_tree(built):
    t = new_tree()
    t.buffer_node = built.buffer_node
    d = t.get_tree_data()
    assert d["data"] == {0: []} and d["meta"]["indexes_dtype"] == "<i8"
    r = new_tree(tree_data=d, dm=built.data_manager)
    assert r.tree == [[]] and r.buffer_node.node_id == "buffer"
    d["buffer_node"] = {}
    assert new_tree(tree_data=d).buffer_node is None


def test_a_node_of_an_empty_chunk_imports_as_exported():
    t = new_tree()
    t.tree = [[Node(indexes=np.array([], dtype=np.int64), weights=np.array([], dtype=np.float64), n_represents=0)]]
    for allow in (True, False):
        r = new_tree(tree_data=t.get_tree_data(allow_pickle=allow))
        node = r.tree[0][0]
        assert node.coreset is None and node.build_indexes is None and node.is_empty()


def test_statistics_survive_both_export_forms():
    t = new_tree()
    stats = pd.DataFrame({"seq": [1, 2], "count": [5, 3]})
    t.tree = [[Node(indexes=np.array([1]), weights=np.array([1.0]), n_represents=1, statistics=stats)]]
    for allow in (True, False):
        d = t.get_tree_data(allow_pickle=allow)
        assert isinstance(d["data"][0][0]["statistics"], bytes) == allow
        # no store: the node names a row that nothing holds
        if allow:
            r = new_tree(dm=None)
            r._load_tree_data(d, allow_pickle=True)
        else:
            r = new_tree(tree_data=json.loads(json.dumps(d)), dm=None)
        pd.testing.assert_frame_equal(r.tree[0][0].statistics, stats)


RAN = []


def record_run(what):
    RAN.append(what)


class RunsCode:
    def __reduce__(self):
        return (record_run, ("ran",))


def test_pickled_statistics_import_only_with_consent(built):
    d = built.get_tree_data()
    d["data"][0][0]["statistics"] = pickle.dumps(RunsCode())
    before = built.tree
    for load in (lambda: built._load_tree_data(d), lambda: new_tree(tree_data=d)):
        with pytest.raises(ValueError, match="pickled node statistics"):
            load()
    assert RAN == [] and built.tree is before
    built._load_tree_data(d, allow_pickle=True)
    assert RAN == ["ran"]


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("field, value", [
    ("node_id", "../../etc"), ("node_id", "A" * 32), ("chunk_node_id", "table_x"), ("node_id", 7)])
def test_only_ids_a_tree_makes_are_imported(built, field, value):
    d = built.get_tree_data()
    d["data"][0][1][field] = value
    before = built.tree
    with pytest.raises(ValueError, match="no tree makes"):
        built._load_tree_data(d)
    assert built.tree is before


@pytest.mark.parametrize("change, error", [
    (lambda d: d.pop("meta"), KeyError), (lambda d: d["meta"].pop("weights_dtype"), KeyError),
    (lambda d: d["data"][0].append(None), TypeError), (lambda d: d["data"][0][0].update(extra=1), TypeError)])
def test_malformed_tree_data(built, change, error):
    d = built.get_tree_data()
    change(d)
    with pytest.raises(error):
        built._load_tree_data(d)
    with pytest.raises(TypeError):
        built._load_tree_data(None)


def test_a_failed_statistics_restore_is_passed_on(built):
    d = built.get_tree_data()
    d["data"][0][0]["statistics"] = b"not a pickle"
    with pytest.raises(pickle.UnpicklingError):
        built._load_tree_data(d, allow_pickle=True)


@pytest.mark.parametrize("change, message", [
    (lambda d: d["meta"].update(indexes_dtype="int8"), "beyond the range of the index dtype int8"),
    (lambda d: d["meta"].update(indexes_dtype="U3"), "node indexes must hold text index values, got 100"),
    (lambda d: d["meta"].update(indexes_dtype="float64"), "indexes_dtype 'float64' is not an integer or text type"),
    (lambda d: d["meta"].update(indexes_dtype="no such type"), "is not a data type"),
    (lambda d: d["meta"].update(weights_dtype="int64"), "weights_dtype 'int64' is not a floating-point"),
    (lambda d: d["meta"].update(weights_dtype="U8"), "is not a floating-point"),
    (lambda d: d["data"][0][0].update(weights=[1.0]), "has 3 indexes but 1 weights"),
    (lambda d: d["data"][0][0].update(indexes=["a", "b", "c"]), "must hold integers"),
    (lambda d: d["data"][0][0].update(indexes=[10**30, 1, 2]), "must hold integers"),
    (lambda d: d["data"][0][0].update(weights=["x", "y", "z"]), "weights must be numbers"),
    (lambda d: d.update(seen_cleaning_samples=[1.5]), "seen_cleaning_samples must hold integers"),
    (lambda d: d.update(data={10**30: []}), "level key 1000000000000000000000000000000 is out of range"),
    (lambda d: d.update(data={-10**30: []}), "is out of range"),
])
def test_tree_data_types_and_lengths_are_checked_on_import(built, change, message):
    d = built.get_tree_data(allow_pickle=False)
    d["data"][0][0]["indexes"] = [100, 200, 300]
    change(d)
    before = (built.tree, built.buffer_node, built.seen_cleaning_samples)
    with pytest.raises(ValueError, match=re.escape(message)):
        built._load_tree_data(d)
    assert (built.tree, built.buffer_node, built.seen_cleaning_samples) == before


@pytest.mark.parametrize("weights", [[1.0, -600.0, 2.0], [1.0, float("nan"), 2.0], [float("inf"), 1.0, 1.0],
                                     [-1, 1, 1]])
@pytest.mark.parametrize("where", ["leaf", "buffer"])
def test_negative_missing_or_infinite_node_weights_are_refused_on_import(built, weights, where):
    d = built.get_tree_data(allow_pickle=False)
    node = d["data"][0][0] if where == "leaf" else (d["buffer_node"] or d["data"][0][-1])
    node.update(indexes=[100, 200, 300], weights=weights)
    before = (built.tree, built.buffer_node, built.seen_cleaning_samples)
    with pytest.raises(ValueError, match="weights must be finite and 0 or more"):
        built._load_tree_data(d)
    assert (built.tree, built.buffer_node, built.seen_cleaning_samples) == before


@pytest.mark.parametrize("where", ["leaf", "buffer"])
def test_node_indexes_the_store_does_not_hold_are_refused_on_import(built, where):
    d = built.get_tree_data(allow_pickle=False)
    node = d["data"][0][0] if where == "leaf" else d["buffer_node"]
    node["indexes"][-2:] = [100, 200]
    before = (built.tree, built.buffer_node, built.seen_cleaning_samples)
    message = "2 index values that the data store does not hold: [100, 200]"
    with pytest.raises(ValueError, match=re.escape(message)):
        built._load_tree_data(d)
    assert (built.tree, built.buffer_node, built.seen_cleaning_samples) == before


def test_the_store_is_asked_once_and_removed_rows_count_as_held(built):
    d = built.get_tree_data(allow_pickle=False)
    dm = built.data_manager
    dm.remove(built.tree[0][0].indexes[:1])
    dm.index_reads.clear()
    t = new_tree(tree_data=d, dm=dm)
    same_tree(built, t)
    assert len(dm.index_reads) == 1


def test_narrow_index_dtypes_that_hold_the_values_are_taken(built):
    d = built.get_tree_data(allow_pickle=False)
    d["meta"]["indexes_dtype"] = "uint8"
    d["seen_cleaning_samples"] = [4.0, 9.0]
    t = new_tree(tree_data=json.loads(json.dumps(d)), dm=built.data_manager)
    assert t.tree[0][0].indexes.dtype == np.uint8 and t.seen_cleaning_samples.tolist() == [4, 9]
    assert np.array_equal(t.tree[0][0].indexes, built.tree[0][0].indexes)
