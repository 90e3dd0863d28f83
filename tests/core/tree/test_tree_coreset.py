"""The per-node coreset step: size rules, preprocessing handed to the coreset,
the one-sample guarantee, node models, the node fields of each kind of node,
node statistics and the node-data cache."""
from dataclasses import dataclass
from typing import Optional

import numpy as np
import pandas as pd
import pytest

from _tree_support import MemoryStore
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.tree import CoresetTree, Node
from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification


class Recording(CoresetBase):
    """Keeps what build was given; samples `pick` (positions) with weight 2."""

    _coreset_type = "unsupervised"
    pick = None

    def build(self, X, y=None, w=None, new_state=None, from_coresets=None, **kw):
        self.seen = dict(X=X, y=y, w=w, new_state=new_state, from_coresets=from_coresets, **kw)
        n = len(X)
        idxs = np.arange(min(n, 2)) if self.pick is None else np.asarray(self.pick, dtype=np.intp)
        self.idxs, self.weights = idxs, np.full(len(idxs), 2.0)
        return self


class RecordingClass(Recording):
    _coreset_type = "classification"


class DropRows:
    """Stands in for the automatic preprocessing: drops the rows at `drop`."""

    drop = ()

    def __init__(self, **kw):
        self.kw = kw
        keep = np.setdiff1d(np.arange(len(kw["X"])), np.asarray(self.drop, dtype=int))
        self.removed_rows = np.asarray(self.drop, dtype=int)
        self.X = kw["X"][keep]
        self.y = None if kw["y"] is None else np.asarray(kw["y"])[keep]
        self.weight = None if kw["weight"] is None else np.asarray(kw["weight"])[keep]
        self.removed_features = ["gone"] if len(self.drop) else []
        self.n_represents_diff = len(self.drop) if not kw["is_classification"] else (
            {} if not len(self.drop) else {int(v): 1 for v in np.asarray(kw["y"])[list(self.drop)]})

    def handle_missing_and_feature_encoding(self):
        return self.X

    def get_processed_arrays(self):
        return self.y, self.weight, None


@pytest.fixture
def drop(monkeypatch):
    monkeypatch.setattr(tree_module, "DataAutoProcessor", DropRows)
    monkeypatch.setattr(DropRows, "drop", ())
    monkeypatch.setattr(Recording, "pick", None)
    return DropRows


def make_tree(cls=Recording, coreset_size=10, chunk_size=100, **kw):
    params = kw.pop("sample_params", None) or (
        CoresetSampleParamsClassification(coreset_size=coreset_size) if cls._coreset_type == "classification"
        else CoresetSampleParams(coreset_size=coreset_size))
    return CoresetTree(coreset_cls=cls, data_manager=kw.pop("dm", None) or MemoryStore(), chunk_size=chunk_size,
                       sample_params=params, **kw)


def leaf(t):
    t.tree[0].append(Node(indexes=np.array([1]), weights=np.array([1.0]), n_represents=1))


X30 = np.arange(90, dtype=float).reshape(30, 3)


# ---------------------------------------------------------------- sizes

@pytest.mark.parametrize("is_buffer, has_leaf, size", [(True, True, 3), (True, False, 10), (False, True, 10)])
def test_buffer_share_of_the_size(drop, is_buffer, has_leaf, size):
    t = make_tree()
    if has_leaf:
        leaf(t)
    c = t._build_coreset(X30, None, is_buffer=is_buffer, is_leaf=not is_buffer)[0]
    assert c.seen["coreset_size"] == size


@pytest.mark.parametrize("n_listed, size", [(7, 7), (2, 3)])
def test_buffer_share_keeps_the_classes_taken_whole(drop, n_listed, size):
    params = CoresetSampleParamsClassification(coreset_size=10, sample_all=[1])
    t = make_tree(RecordingClass, sample_params=params)
    leaf(t)
    y = np.zeros(30)
    y[:n_listed] = 1
    c = t._build_coreset(X30, y, is_buffer=True)[0]
    assert c.seen["coreset_size"] == size


@dataclass
class WithClassWeight(CoresetSampleParamsClassification):
    class_weight: Optional[dict] = None


def test_sample_arguments_of_fathers_have_no_class_weight(drop):
    params = WithClassWeight(coreset_size=10, class_weight={0: 1.0})
    t = make_tree(RecordingClass, sample_params=params, optimized_for="training")
    y = np.arange(30) % 2
    father = t._build_coreset(X30, y)[0].seen
    leafs = t._build_coreset(X30, y, is_leaf=True)[0].seen
    assert "class_weight" not in father and leafs["class_weight"] == {0: 1.0}
    assert father["fair"] == "training" and father["coreset_size"] == 10


def test_cleaning_hands_no_weights_and_keeps_weights_of_one(drop):
    t = make_tree(optimized_for="cleaning")
    node = t._coreset_it(np.arange(30), X30, None, w=np.full(30, 3.0), is_leaf=True)
    assert node.coreset.seen["w"] is None
    assert np.array_equal(node.weights, [1.0, 1.0])
    assert node.sum_orig_weights == 90.0 and node.weighted_leaf


# ---------------------------------------------------------------- represented counts

def test_counts_of_a_node(drop):
    t = make_tree()
    assert t._build_coreset(X30, None)[1] == 30
    drop.drop = (0, 5)
    assert t._build_coreset(X30, None)[1] == 28
    assert t._build_coreset(X30, None, n_represents=50)[1] == 48
    tc = make_tree(RecordingClass)
    y = np.array([0, 1] * 15)
    assert tc._build_coreset(X30, y, n_represents={0: 15, 1: 15})[1] == {0: 14, 1: 14}


# ---------------------------------------------------------------- one sample at least

def test_a_node_with_rows_keeps_one_sample_with_all_its_weight(drop):
    Recording.pick = []
    drop.drop = (0,)
    t = make_tree()
    c, n_rep, _, removed, new_indexes = t._build_coreset(X30, None, w=np.full(30, 2.0))
    assert c.idxs.tolist() == [0] and c.weights.tolist() == [58.0] and c.w.tolist() == [58.0]
    assert new_indexes.tolist() == [1]  # the first row preprocessing kept


def test_a_node_whose_rows_were_all_dropped_is_empty(drop):
    drop.drop = tuple(range(30))
    t = make_tree()
    c, n_rep, _, _, new_indexes = t._build_coreset(X30, None)
    assert len(c.idxs) == 0 and len(new_indexes) == 0 and n_rep == 0
    node = t._coreset_it(np.arange(100, 130), X30, None, is_leaf=True, chunk_node_id="buffer")
    assert node.is_empty() and node.n_represents == 0
    assert node.build_indexes.tolist() == list(range(100, 130))
    assert t._nodes_cache == {}


# ---------------------------------------------------------------- node models

def test_node_model_training():
    t = make_tree(model_train_function=lambda X, y, w, **kw: (X, y, w, kw),
                  model_train_function_params={"alpha": 1})
    X, y = np.arange(12).reshape(6, 2), np.arange(6)
    (mX, my, mw, kw), err = t._train_node_model(X, y, "w", np.array([1, 3]))
    assert err is None and mX.tolist() == [[2, 3], [6, 7]] and my.tolist() == [1, 3]
    assert mw == "w" and kw == {"alpha": 1}
    t.tree_params.model_train_function_params = None
    (_, my, _, kw), _ = t._train_node_model(X, None, "w", [0])
    assert my is None and kw == {}
    assert make_tree()._train_node_model(X, y, None, "not a selector") == (None, None)


def test_node_model_errors():
    def fail(X, y, w):
        raise ValueError("bad data")

    t = make_tree(model_train_function=fail)
    assert t._train_node_model(np.ones((3, 2)), None, None, [0]) == (None, "bad data")

    def interrupt(X, y, w):
        raise KeyboardInterrupt

    t.tree_params.model_train_function = interrupt
    with pytest.raises(KeyboardInterrupt):
        t._train_node_model(np.ones((3, 2)), None, None, [0])


# ---------------------------------------------------------------- node fields

@pytest.mark.parametrize("save_all, chunk_node_id, selected_only", [
    (False, "c1", True), (True, "c1", False), (False, "buffer", False)])
def test_build_indexes_of_leaves(drop, save_all, chunk_node_id, selected_only):
    Recording.pick = [3, 1, 3]
    t = make_tree(save_all=save_all)
    ind = np.arange(200, 230)
    node = t._coreset_it(ind, X30, None, is_leaf=True, chunk_node_id=chunk_node_id, node_id="n")
    assert node.indexes.tolist() == [203, 201, 203]
    assert node.build_indexes.tolist() == ([203, 201, 203] if selected_only else ind.tolist())
    assert node.preprocessed_indexes.tolist() == sorted(set(node.build_indexes.tolist()))
    assert not node.weighted_leaf and node.sum_orig_weights == node.n_represents == 30
    idx, rows, y, w, props = t._nodes_cache["n"]
    assert idx.tolist() == [203, 201, 203] and rows.tolist() == X30[[3, 1, 3]].tolist()
    assert y is None and props is None and w.tolist() == [2.0, 2.0, 2.0]


def test_father_fields_and_removed_features(drop):
    drop.drop = (2,)
    t = make_tree(RecordingClass)
    y = np.array([0, 1, 1] * 10)
    w = np.arange(30, dtype=float)
    node = t._coreset_it(np.arange(30), X30, y, w=w, n_represents={0: 10, 1: 20},
                         coreset_size=None, children_nodes=[])
    assert node.n_represents == {0: 10, 1: 19}
    assert node.sum_orig_weights == {0: float(w[y == 0].sum()), 1: float(w[y == 1].sum())}
    assert not node.weighted_leaf and 2 not in node.preprocessed_indexes
    assert t._removed_features[node.node_id] == ["gone"]
    with pytest.raises(TypeError):
        t._coreset_it(np.arange(30), X30, y, children_nodes=(1,))


def test_an_empty_chunk_gives_an_empty_leaf(drop):
    t = make_tree(coreset_size=5)
    with pytest.warns(UserWarning, match="capped to 0"):
        node = t._create_leaf_node((np.array([], dtype=int), np.empty((0, 3))), chunk_node_id="c")
    assert node.is_empty() and node.weights.dtype == np.float64 and node.coreset is None
    assert node.n_represents == 0 and node.coreset_size == 0 and node.build_indexes is None
    assert t._nodes_cache == {} and t._removed_features == {}


def test_leaf_metadata_and_random_sample_indexes(drop):
    dm = MemoryStore()
    dm.schema.node_metadata_func = lambda ds, indices, children: {"rows": len(ds.ind), "sel": list(indices)}
    t = make_tree(dm=dm)
    node = t._create_leaf_node((np.arange(5, 35), X30), chunk_node_id="c", random_sample_indexes=[7])
    assert node.metadata == {"rows": 30, "sel": [5, 6]} and node.random_sample_indexes == [7]


# ---------------------------------------------------------------- statistics

def test_father_statistics_are_summed_by_sequence_value():
    t = make_tree()
    a = Node(indexes=[], weights=[], n_represents=0, statistics=pd.DataFrame({"seq": [1, 2], "count": [5, 3]}))
    b = Node(indexes=[], weights=[], n_represents=0, statistics=pd.DataFrame({"seq": [3, 2], "count": [1, 4]}))
    c = Node(indexes=[], weights=[], n_represents=0)
    father = t._compute_node_statistics(Node(indexes=[], weights=[], n_represents=0), None, None, [a, c, b], False)
    assert father.statistics.to_dict("list") == {"seq": [1, 2, 3], "count": [5, 7, 1]}
    none = t._compute_node_statistics(Node(indexes=[], weights=[], n_represents=0), None, None, [c], False)
    assert none.statistics is None
    leaf_node = t._compute_node_statistics(Node(indexes=[], weights=[], n_represents=0), X30, None, None, True)
    assert leaf_node.statistics is None  # no sequence column


# ---------------------------------------------------------------- the node-data cache

def test_node_data_cache():
    t = make_tree()
    X = np.arange(12).reshape(4, 3)
    t._add_node_data_to_cache("a", [2, 0], X, None, np.array([1.5, 2.5]), np.array([10, 11, 12, 13]), None)
    t._add_node_data_to_cache("b", [1], X, np.arange(4), np.array([1.0]), np.arange(4), np.arange(4))
    t._add_node_data_to_cache("b", [3], X, np.arange(4), np.array([1.0]), np.arange(4), None)
    ind, rows, y, w, props = t._get_node_data_from_cache("a", remove=False)
    assert ind.tolist() == [12, 10] and rows.tolist() == [[6, 7, 8], [0, 1, 2]] and y is None and props is None
    assert t._get_node_data_from_cache("a")[0].tolist() == [12, 10]
    assert t._get_node_data_from_cache("a") is None
    assert t._get_node_data_from_cache("b")[0].tolist() == [3]
    t._add_node_data_to_cache("c", [0], X, None, None, np.arange(4), None)
    t._remove_node_data_from_cache("c")
    t._remove_node_data_from_cache("never")
    t._add_node_data_to_cache("d", [0], X, None, None, np.arange(4), None)
    t._clear_node_data_cache()
    assert t._get_node_data_from_cache("d") is None and t._nodes_cache == {}


@pytest.mark.parametrize("labels", [
    np.array(["yes", "no"], dtype=object),  # text labels as pandas hands them over
    np.array(["yes", "no"]),
    np.array([3, 7]),
    np.array([True, False]),
    np.array([0.5, 1.5]),
], ids=["text-object", "text", "int", "bool", "float"])
def test_classification_labels_of_every_kind_build_with_weights(tmp_path, labels, monkeypatch):
    from tessaryn.core.coreset.coreset_lg import CoresetLG
    from tessaryn.data.common import Dataset, DMSchemaHDF5
    from tessaryn.data.hdf5 import DataManagerHDF5

    rng = np.random.default_rng(0)
    n = 90
    ind, X, y, w = np.arange(n), rng.random((n, 2)), np.tile(labels, n // 2), rng.random(n) + 0.5
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(tmp_path / "store.h5")))
    dm.init_from_dataset(ind[:5], X[:5], y[:5])
    dm.set_cat_encoding_method(True)
    dm.verbose = 0
    t = CoresetTree(coreset_cls=CoresetLG, data_manager=dm, chunk_size=40,
                    sample_params=CoresetSampleParamsClassification(coreset_size=10))
    t.build([Dataset(ind, X, y, w)])
    given = {v: type(v) for v in labels.tolist()}
    for node in t.tree[0]:
        assert {k: type(k) for k in node.sum_orig_weights} == given
    returned = t.get_coreset()["y"].tolist()
    assert set(returned) == set(given) and all(type(v) is given[v] for v in returned)
