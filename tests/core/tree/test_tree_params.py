"""CoresetTree settings, sizes, derived answers and the parameter dictionary."""
import warnings
import numpy as np
import pytest

from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification


class Unsupervised(CoresetBase):
    _coreset_type = "unsupervised"


class Classification(CoresetBase):
    _coreset_type = "classification"


class DataManager:
    """Stand-in for the data manager: the counts the tree reads, and removal."""

    n_features, n_instances, n_classes = 4, 1000, 3

    def __init__(self):
        self.removed = []

    def remove(self, indexes):
        self.removed.append(indexes)


class ChunkLayer:
    def get_buffer(self):
        return "the buffer"

    def get_buffer_size(self):
        return 17


def tree(**kw):
    kw.setdefault("coreset_cls", Unsupervised)
    return CoresetTree(**kw)


@pytest.mark.parametrize("num_cores, warns", [(1, False), (3, True)])
def test_num_cores_other_than_one_says_it_starts_no_thread(num_cores, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = tree(num_cores=num_cores)
    texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert t.num_cores == num_cores
    if warns:
        assert len(texts) == 1 and "starts no thread" in texts[0] and "n_jobs" in texts[0]
    else:
        assert texts == []


def test_settings_read_through_the_records():
    f = lambda X, y, w: None  # noqa: E731
    t = tree(chunk_size=100, num_cores=3, leaf_factor=4, model_train_function=f,
             model_train_function_params={"a": 1}, max_memory_gb=2, save_all=True)
    assert (t.chunk_size, t.num_cores, t.leaf_factor, t.max_memory_gb, t.save_all) == (100, 3, 4, 2, True)
    assert t.model_train_function is f and t.model_train_function_params == {"a": 1}
    with pytest.raises(AttributeError):
        t.leaf_factor = 3


def test_data_manager_counts_and_removal():
    dm = DataManager()
    t = tree(data_manager=dm)
    assert (t.n_features, t.n_instances, t.n_classes) == (4, 1000, 3)
    assert t._remove([1, 2]) is None and dm.removed == [[1, 2]]
    with pytest.raises(AttributeError):
        tree().n_features


def test_real_data_manager_counts_and_removal_hook():
    from tessaryn.data.common import Column, DataParams, DatasetSchema, DMSchema
    from tessaryn.data.manager import DataManagerBase

    class Recording(DataManagerBase):
        def _remove(self, indices):
            self.removed = indices

    schema = DMSchema(data_params=DataParams(n_instances=100, n_classes=2),
                      dataset_schema=DatasetSchema(features_cols=[Column("a"), Column("b")]))
    t = tree(data_manager=DataManagerBase(schema=schema))
    assert (t.n_features, t.n_instances, t.n_classes) == (2, 100, 2)
    with pytest.raises(NotImplementedError):
        t._remove([1])
    t = tree(data_manager=Recording(schema=schema))
    t._remove([4, 5])
    assert t.data_manager.removed == [4, 5]


def test_buffer_reads_the_chunk_layer():
    t = tree()
    with pytest.raises(AttributeError):
        t.get_buffer_size()
    t.plimset = ChunkLayer()
    assert t.buffer == "the buffer" and t.get_buffer_size() == 17


@pytest.mark.parametrize("stored, answer", [(None, True), (0, True), (True, True), (False, False)])
def test_mutable_coreset_size_is_false_only_for_false_itself(stored, answer):
    t = tree()
    t.is_mutable_coreset_size = stored
    assert t.tree_params.is_mutable_coreset_size is stored
    assert t.is_mutable_coreset_size is answer


@pytest.mark.parametrize("value, stored", [("50", 50), (7.9, 7), (None, None), (np.int64(12), 12)])
def test_chunk_and_coreset_size_setters_convert_to_int(value, stored):
    t = tree()
    t.chunk_size = value
    assert t.chunk_size == stored and t.tree_params.chunk_size == stored
    t.coreset_size = value
    assert t.coreset_size == stored and t.tree_params.coreset_size == stored
    assert t.sample_params.coreset_size == stored
    assert type(t.coreset_size) is (int if stored is not None else type(None))


@pytest.mark.parametrize("value", ["abc", [1]])
def test_size_setter_refuses_what_int_refuses_and_stores_nothing(value):
    t = tree(chunk_size=5)
    with pytest.raises((TypeError, ValueError)):
        t.chunk_size = value
    with pytest.raises((TypeError, ValueError)):
        t.coreset_size = value
    assert t.chunk_size == 5 and t.coreset_size is None


@pytest.mark.parametrize("value, stored", [(40, 50), (60, 60), (50, 50), (None, None)])
def test_coreset_size_never_below_the_class_sizes(value, stored):
    t = tree(coreset_cls=Classification,
             sample_params=CoresetSampleParamsClassification(class_size={0: 30, 1: 20}))
    mutable = t.is_mutable_coreset_size
    t.coreset_size = value
    assert t.tree_params.coreset_size == stored and t.sample_params.coreset_size == stored
    assert t.is_mutable_coreset_size == mutable


def test_sample_settings_absent_from_the_record_answer_none():
    class Bare:
        coreset_size = 3

    t = tree()
    t.sample_params = Bare()
    assert t.class_size is None and t.fair is None
    t = tree(coreset_cls=Classification,
             sample_params=CoresetSampleParamsClassification(class_size={1: 2}, fair="training"))
    assert t.class_size == {1: 2} and t.fair == "training"


@pytest.mark.parametrize("goal, cleaning", [("training", False), ("cleaning", True), ("other", False),
                                            ("Cleaning", False)])
def test_goal_flags(goal, cleaning):
    t = tree(optimized_for=goal)
    assert t.optimized_for == goal
    assert t.is_optimized_for_cleaning is cleaning and t.is_optimized_for_training is (not cleaning)


def test_is_classification_and_simple_chunk_size():
    assert tree(coreset_cls=Classification).is_classification is True
    assert tree().is_classification is False
    assert tree(chunk_size=100).is_simple_chunk_size() is True
    assert tree().is_simple_chunk_size() is False


@pytest.mark.parametrize("levels, empty", [(None, True), ([], True), ([[]], True), ([[None]], False),
                                           ([["leaf"], ["head"]], False)])
def test_is_empty_looks_at_the_leaf_level_only(levels, empty):
    t = tree()
    t.tree = levels
    t.buffer_node = "buffer rows"
    assert t.is_empty() is empty


def test_get_params_lists_sample_params_first():
    t = tree(sample_params=CoresetSampleParams(coreset_size=9), chunk_size=100)
    p = t.get_params()
    assert list(p)[0] == "sample_params"
    assert p["sample_params"] == {"coreset_size": 9, "deterministic_size": None, "fair": None, "sample_all": None}
    assert list(p)[1:] == list(t.tree_params.to_dict())
    assert p["chunk_size"] == 100 and p["leaf_factor"] == 2
