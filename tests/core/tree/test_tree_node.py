"""Node, the tree node record, and TreeOptimizedFor, the goals of a tree."""
import dataclasses
import json
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.tree import Node, TreeOptimizedFor

FIELDS = ["indexes", "weights", "n_represents", "sum_orig_weights", "build_indexes",
          "random_sample_indexes", "preprocessed_indexes", "model", "model_err", "model_id",
          "metadata", "coreset", "dirty", "weighted_leaf", "node_id", "chunk_node_id",
          "coreset_size", "statistics"]
DICT_KEYS = ["indexes", "weights", "metadata", "coreset", "dirty", "weighted_leaf", "build_indexes",
             "preprocessed_indexes", "random_sample_indexes", "node_id", "chunk_node_id",
             "coreset_size", "n_represents", "sum_orig_weights", "statistics"]


def make_node(**kw):
    base = dict(indexes=np.array([3, 5, 7]), weights=np.array([1.0, 2.0, 0.5]), n_represents={0: 4, 1: 2})
    base.update(kw)
    return Node(**base)


def fitted_coreset():
    c = CoresetBase()
    c.sensitivities = np.array([1.0, 2.0])
    c.idxs, c.weights = np.array([0]), np.array([2.0])
    return c


# ------------------------------------------------------------ TreeOptimizedFor

def test_goal_constants():
    assert TreeOptimizedFor.training == "training" and TreeOptimizedFor.cleaning == "cleaning"
    assert TreeOptimizedFor.valid_values == ("training", "cleaning")


@pytest.mark.parametrize("value, expected", [
    ("training", ["training"]),
    (["training", "training"], ["training"]),
    (("cleaning", "cleaning"), ["cleaning"]),
    ({"cleaning"}, ["cleaning"]),
])
def test_check_accepts_one_goal(value, expected):
    assert TreeOptimizedFor.check(value) == expected


@pytest.mark.parametrize("value, tail", [
    ("Training", "Training"),
    ([], "[]"),
    (["bogus"], "bogus"),
])
def test_check_refuses(value, tail):
    msg = "optimized_for must be one of ('training', 'cleaning'), got " + tail
    with pytest.raises(ValueError, match=re.escape(msg) + "$"):
        TreeOptimizedFor.check(value)


def test_check_refuses_both_goals_naming_them():
    with pytest.raises(ValueError) as e:
        TreeOptimizedFor.check(["training", "cleaning"])
    assert "'training'" in str(e.value) and "'cleaning'" in str(e.value)


# ------------------------------------------------------------ construction

def test_dataclass_fields_defaults_and_identity():
    assert [f.name for f in dataclasses.fields(Node)] == FIELDS
    n = Node(np.array([1]), np.array([1.0]), 3)
    assert n.dirty is False and n.weighted_leaf is False
    assert all(getattr(n, f) is None for f in FIELDS[4:12] + ["chunk_node_id", "coreset_size", "statistics"])
    with pytest.raises(TypeError):
        Node(np.array([1]), np.array([1.0]))
    with pytest.raises(TypeError):
        hash(n)


def test_pair_lists_become_separate_dictionaries():
    n = make_node(n_represents=[(0, 4), (1, 2)])
    assert n.n_represents == {0: 4, 1: 2} and n.sum_orig_weights == {0: 4, 1: 2}
    # re-sampling changes one count; the other must stay
    assert n.sum_orig_weights is not n.n_represents
    n.n_represents[0] = 1
    assert n.sum_orig_weights[0] == 4
    n = make_node(sum_orig_weights=[[0, 1.5]])
    assert n.sum_orig_weights == {0: 1.5}


@pytest.mark.parametrize("node_id", [None, ""])
def test_missing_node_id_gets_a_fresh_one(node_id):
    a, b = make_node(node_id=node_id), make_node(node_id=node_id)
    assert re.fullmatch("[0-9a-f]{32}", a.node_id) and a.node_id != b.node_id
    assert make_node(node_id="buffer").node_id == "buffer"


@pytest.mark.parametrize("n_rep, total", [({0: 4, 1: 2}, 6), (7, 7), ({}, 0)])
def test_n_represents_total(n_rep, total):
    assert make_node(n_represents=n_rep).n_represents_total == total


# ------------------------------------------------------------ export

def test_export_keeps_arrays_with_pickle_and_lists_without():
    n = make_node(build_indexes=np.array([3, 4, 5, 7]), node_id="n1")
    d = n.to_dict_lists()
    assert list(d) == DICT_KEYS
    assert d["indexes"] is n.indexes and d["build_indexes"] is n.build_indexes
    assert d["n_represents"] == [(0, 4), (1, 2)] and d["coreset"] is None

    d = n.to_dict_lists(allow_pickle=False)
    assert d["indexes"] == [3, 5, 7] and type(d["indexes"][0]) is int
    assert d["weights"] == [1.0, 2.0, 0.5]
    assert d["build_indexes"] == [3, 4, 5, 7] and d["preprocessed_indexes"] is None
    json.dumps(d)


def test_pair_list_keys_become_plain_numbers():
    n = make_node(n_represents={np.int64(0): np.int64(5), np.int64(1): 3})
    assert n.to_dict_lists()["n_represents"] == [(0, 5), (1, 3)]


def test_export_of_the_coreset_follows_allow_pickle():
    n = make_node(coreset=fitted_coreset())
    assert isinstance(n.to_dict_lists(True)["coreset"]["idxs"], np.ndarray)
    assert n.to_dict_lists(False)["coreset"]["idxs"] == [0]


@pytest.fixture
def stats():
    return pd.DataFrame({"seq": pd.to_datetime(["2024-01-01", "2024-01-02"]), "count": [3, 4]})


def test_statistics_pickled_only_when_allowed(stats):
    n = make_node(statistics=stats, coreset=fitted_coreset())
    blob = n.to_dict_lists(allow_pickle=True)["statistics"]
    assert isinstance(blob, bytes)
    pd.testing.assert_frame_equal(pickle.loads(blob), stats)

    d = n.to_dict_lists(allow_pickle=False)
    assert not isinstance(d["statistics"], bytes)
    assert d["statistics"] == {"columns": ["seq", "count"], "dtypes": ["datetime64[ns]", "int64"],
                               "data": [["2024-01-01", "2024-01-02"], [3, 4]]}
    json.loads(json.dumps(d))


def test_export_of_a_node_without_statistics_or_coreset():
    for allow in (True, False):
        d = make_node().to_dict_lists(allow_pickle=allow)
        assert d["statistics"] is None and d["coreset"] is None


# ------------------------------------------------------------ clear, emptiness, text

def test_clear_empties_in_place_and_keeps_identity(stats):
    c = fitted_coreset()
    n = make_node(build_indexes=np.array([1, 2]), coreset=c, statistics=stats, dirty=True,
                  node_id="n1", metadata={"m": 1})
    counts = n.n_represents
    assert n.clear() is None
    for f in ("indexes", "build_indexes", "preprocessed_indexes", "random_sample_indexes"):
        arr = getattr(n, f)
        assert arr.dtype == np.int64 and arr.shape == (0,)
    assert n.weights.dtype.kind == "f" and n.weights.shape == (0,)
    assert n.n_represents == {0: 0, 1: 0} and n.n_represents is counts
    assert n.sum_orig_weights == {0: 0, 1: 0}
    assert list(stats["count"]) == [0, 0]
    assert c.idxs is None and c.sensitivities is None
    assert n.dirty is False and n.is_empty()
    assert (n.node_id, n.metadata) == ("n1", {"m": 1})


def test_clear_of_a_node_without_coreset():
    n = make_node(n_represents=5)
    n.clear()
    assert n.n_represents == 0 and n.sum_orig_weights == 0 and n.coreset is None


def test_is_empty():
    assert not make_node().is_empty()
    assert make_node(indexes=np.array([], dtype=np.int64)).is_empty()


@pytest.mark.parametrize("kw, text", [
    (dict(build_indexes=np.arange(4)), "Node(len(indexes)=3, len(build_indexes)=4) self.n_represents={0: 4, 1: 2}"),
    (dict(n_represents=7), "Node(len(indexes)=3, len(build_indexes)=0) self.n_represents=7"),
])
def test_text_form(kw, text):
    assert str(make_node(**kw)) == text
