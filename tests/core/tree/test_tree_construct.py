"""CoresetTree construction: defaults, goal adjustments, checks and initial state."""
import copy
import re

import numpy as np
import pytest

from _support import type_message
from tessaryn.core import CoresetLG, CoresetRIVEX
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.common import TreeParams
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification


class Unsupervised(CoresetBase):
    _coreset_type = "unsupervised"


class Classification(CoresetBase):
    _coreset_type = "classification"


class LGSub(CoresetLG):
    pass


ATTRS = ["coreset_cls", "tree_params", "sample_params", "coreset_params", "data_manager",
         "_calculated_coreset_size", "tree", "buffer_node", "_nodes_cache", "seen_cleaning_samples",
         "tree_id", "is_multitree", "plimset", "_removed_features", "size", "build_w_estimation",
         "_TS_DEBUG_MODE", "_is_multi_coreset_size"]


def test_defaults_and_initial_state():
    dm = object()
    t = CoresetTree(coreset_cls=Unsupervised, data_manager=dm)
    assert list(vars(t)) == ATTRS
    assert type(t.sample_params) is CoresetSampleParams
    assert t.tree == [[]] and t.buffer_node is None and t._nodes_cache == {}
    assert t.seen_cleaning_samples.shape == (0,) and t.seen_cleaning_samples.dtype.kind == "f"
    assert re.fullmatch("[0-9a-f]{32}", t.tree_id)
    assert t.data_manager is dm and t.plimset is None and t.size == 0
    assert t._is_multi_coreset_size is False and t.coreset_params is None
    assert t.tree_params == TreeParams(chunk_size=None, num_cores=1, leaf_factor=2, optimized_for="training",
                                       is_mutable_coreset_size=True, save_all=False)
    assert type(CoresetTree(coreset_cls=Classification).sample_params) is CoresetSampleParamsClassification


def test_constructor_is_keyword_only():
    with pytest.raises(TypeError):
        CoresetTree(Unsupervised)
    with pytest.raises(TypeError):
        CoresetTree()


@pytest.mark.parametrize("cls, params, expected", [
    (CoresetLG, {"algorithm": "unified"}, {"algorithm": "unified", "solver": "cleaning"}),
    (CoresetRIVEX, {"algorithm": "unified"}, {"algorithm": "unified", "solver": "cleaning"}),
    (CoresetLG, {"other": 1}, {"other": 1}),
    (CoresetLG, None, None),                      # no parameters read as none given
    (LGSub, {"algorithm": "unified"}, {"algorithm": "unified"}),
    (Classification, {"algorithm": "unified"}, {"algorithm": "unified"}),
])
def test_cleaning_adjusts_copies_never_the_callers_records(cls, params, expected):
    sp = CoresetSampleParamsClassification(coreset_size=10)
    callers_params = copy.deepcopy(params)
    t = CoresetTree(coreset_cls=cls, sample_params=sp, coreset_params=params, optimized_for="cleaning")
    assert t.coreset_params == expected
    assert t.sample_params.deterministic_size == 1.0
    assert params == callers_params and sp.deterministic_size is None
    assert t.sample_params is not sp and t.coreset_params is not params or params is None


def test_training_touches_nothing():
    sp = CoresetSampleParamsClassification(coreset_size=10)
    t = CoresetTree(coreset_cls=CoresetLG, sample_params=sp, coreset_params={"algorithm": "unified"})
    assert t.coreset_params == {"algorithm": "unified"} and t.sample_params.deterministic_size is None
    assert t.optimized_for == "training"


@pytest.mark.parametrize("size, given, expected", [
    (None, None, True), (0, None, True), (100, None, False), (None, False, False), (100, True, True),
])
def test_mutable_coreset_size_follows_the_size(size, given, expected):
    t = CoresetTree(coreset_cls=Unsupervised, sample_params=CoresetSampleParams(coreset_size=size),
                    is_mutable_coreset_size=given)
    assert t.tree_params.is_mutable_coreset_size is expected


def test_save_all_none_becomes_false_and_a_given_value_stays():
    assert CoresetTree(coreset_cls=Unsupervised).tree_params.save_all is False
    assert CoresetTree(coreset_cls=Unsupervised, save_all=True).tree_params.save_all is True


class Restoring(CoresetTree):
    loaded = None

    def _load_tree_data(self, data):
        type(self).loaded = data
        self.tree = [["restored"]]


def test_tree_data_is_restored_when_given():
    Restoring.loaded = None
    t = Restoring(coreset_cls=Unsupervised, tree_data={})
    assert Restoring.loaded is None and t.tree == [[]]
    t = Restoring(coreset_cls=Unsupervised, tree_data={"data": {}})
    assert Restoring.loaded == {"data": {}} and t.tree == [["restored"]]


def test_per_class_sizes_need_a_classification_class_and_are_checked_first():
    Restoring.loaded = None
    sp = CoresetSampleParamsClassification(class_size={0: 3})
    with pytest.raises(ValueError, match="^Multi coreset size is allowed for classification tasks only$"):
        Restoring(coreset_cls=Unsupervised, sample_params=sp, tree_data={"data": {}})
    assert Restoring.loaded is None
    assert CoresetTree(coreset_cls=Unsupervised,
                       sample_params=CoresetSampleParamsClassification()).\
        _is_multi_coreset_size is False
    assert CoresetTree(coreset_cls=Classification, sample_params=sp)._is_multi_coreset_size is True


@pytest.mark.parametrize("leaf_factor", [1, 0, -3])
def test_leaf_factor_below_two_is_refused(leaf_factor):
    with pytest.raises(ValueError, match="leaf_factor"):
        CoresetTree(coreset_cls=Unsupervised, leaf_factor=leaf_factor)


@pytest.mark.parametrize("name, value, expected", [
    ("chunk_size", 10.0, int), ("chunk_size", True, int), ("leaf_factor", np.int64(2), int),
    ("leaf_factor", None, int), ("num_cores", "2", int), ("max_memory_gb", 1.5, int),
    ("coreset_params", [("a", 1)], dict), ("model_train_function_params", (), dict),
    ("optimized_for", None, str), ("optimized_for", ["training"], str),
])
def test_argument_types(name, value, expected):
    with pytest.raises(TypeError) as e:
        CoresetTree(coreset_cls=Unsupervised, **{name: value})
    # the type's C name: numpy.int64 for NumPy's integer
    got = type(value).__name__ if type(value).__module__ == "builtins" else "numpy." + type(value).__name__
    assert str(e.value) == type_message(name, expected, type(value)).replace(
        f"got {type(value).__name__})", f"got {got})")


def test_subclass_names_its_own_parameter_record():
    class MyParams(TreeParams):
        pass

    class MyTree(CoresetTree):
        tree_params_cls = MyParams

    assert type(MyTree(coreset_cls=Unsupervised).tree_params) is MyParams
