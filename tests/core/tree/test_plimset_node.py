"""ChunkNode: ids, saving, selected indices, and building: preprocessing and
sensitivities per parameter entry."""
import re

import numpy as np
import pytest

from tessaryn.core.coreset.halvex import CoresetPCA
from tessaryn.core.tree import plimset
from tessaryn.core.tree.plimset import ChunkNode, ChunkSensitivities, ChunkSensitivitiesParams
from tessaryn.data.common import Dataset, FeatureField
from tessaryn.data.manager import DataManagerMem


def make_dm(n_features=3):
    dm = DataManagerMem()
    dm.data_params.cat_encoding_method = "OHE"
    dm.data_params.features = [FeatureField(f"f{i}") for i in range(n_features)]
    return dm


def rows(n=20, n_features=3, start=0, seed=0):
    rng = np.random.default_rng(seed)
    return Dataset(np.arange(start, start + n), rng.random((n, n_features)), (np.arange(n) % 2).astype(float))


# ---------------------------------------------------------------- stand-ins

class RecordingProcessor:
    """Stands in for the automatic preprocessing: drops the first row, keeps
    the settings it was given."""

    made = []

    def __init__(self, **settings):
        self.settings = settings
        RecordingProcessor.made.append(self)
        self.X, self.y, self.weight = settings["X"], settings["y"], settings["weight"]
        self.ind, self.props = settings["ind"], settings["props"]
        self.removed_rows = np.array([], dtype=int)
        self.feature_names = list(settings["feature_names"] or [])

    def handle_missing_and_feature_encoding(self, sparse_threshold=0.01):
        self.sparse_threshold = sparse_threshold
        self.removed_rows = np.array([0])
        self.X, self.ind = self.X[1:], self.ind[1:]
        if self.y is not None:
            self.y = self.y[1:]
        self.feature_names = self.feature_names[:-1]
        return self.X * 10

    def get_processed_arrays(self):
        return self.y, self.weight, self.ind


class RecordingCoreset:
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.safe_mode = False
        RecordingCoreset.made.append(self)

    def compute_sensitivities(self, X, y=None, w=None):
        self.seen = (X, y, w)

    def to_dict(self, **kwargs):
        return {"to_dict": kwargs, "n": len(self.seen[0])}


@pytest.fixture
def standins(monkeypatch):
    RecordingProcessor.made.clear()
    RecordingCoreset.made.clear()
    monkeypatch.setattr(plimset, "DataAutoProcessor", RecordingProcessor)
    return RecordingProcessor.made, RecordingCoreset.made


# ---------------------------------------------------------------- identity

@pytest.mark.parametrize("given", [None, ""])
def test_missing_node_id_becomes_a_random_hex_id(given):
    a, b = ChunkNode(rows(), [], given), ChunkNode(rows(), [], given)
    assert re.fullmatch("[0-9a-f]{32}", a.node_id) and a.node_id != b.node_id


@pytest.mark.parametrize("node_id, expected", [("buffer", True), ("Buffer", False), ("buffer1", False),
                                               ("abc", False), (None, False)])
def test_is_buffer_only_for_the_buffer_id(node_id, expected):
    assert ChunkNode(rows(), [], node_id).is_buffer() is expected


def test_fields_after_construction():
    params = (ChunkSensitivitiesParams(),)
    dm = make_dm()
    node = ChunkNode(rows(), params, "n1", {"a": 1}, dm)
    assert list(vars(node)) == ["params", "dset", "node_id", "tree_build_params", "indices",
                                "sensitivities", "coresets", "data_manager"]
    assert node.params == list(params) and type(node.params) is list
    assert node.indices.size == 0 and node.indices.dtype.kind == "i"
    assert (node.sensitivities, node.coresets, node.data_manager) == ([], [], dm)
    assert not node.is_empty() and ChunkNode(rows(0), []).is_empty()


@pytest.mark.parametrize("given", [
    lambda p: p, lambda p: tuple(p), lambda p: iter(p), lambda p: (x for x in p)])
def test_params_is_a_new_list(given):
    caller = [ChunkSensitivitiesParams(), ChunkSensitivitiesParams()]
    node = ChunkNode(rows(), given(caller))
    assert node.params is not caller and node.params == caller and type(node.params) is list
    caller.clear()
    assert len(node.params) == 2


def test_tree_build_params_must_be_a_dict_or_none():
    with pytest.raises(TypeError, match="tree_build_params"):
        ChunkNode(rows(), [], tree_build_params=[("a", 1)])


# ---------------------------------------------------------------- save and indices

class SaveRecorder:
    def __init__(self):
        self.calls = []

    def save_selected_samples_async(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.mark.parametrize("node_id, save_all", [("n1", False), ("n1", True), ("buffer", False)])
def test_save_hands_rows_and_selection_to_the_given_manager(node_id, save_all):
    node = ChunkNode(rows(), [], node_id, data_manager="not used")
    node.add_indices(np.array([3, 1]))
    dm = SaveRecorder()
    node.save(dm, save_all=save_all)
    (args, kwargs), = dm.calls
    assert args[0] is node.dset and args[2] == node_id
    assert args[1] is None if save_all else args[1] is node.indices
    assert kwargs == {"is_buffer": node_id == "buffer"}


def test_add_indices_appends_in_call_order():
    node = ChunkNode(rows(), [])
    node.add_indices(np.array([5, 2]))
    node.add_indices(np.array([9]))
    assert node.indices.tolist() == [5, 2, 9]
    node.indices = None
    given = np.array([4])
    node.add_indices(given)
    assert node.indices is given


# ---------------------------------------------------------------- build

def test_build_with_the_real_preprocessing_and_coreset():
    dset = rows(30)
    params = [ChunkSensitivitiesParams(coreset_cls=CoresetPCA)]
    node = ChunkNode(dset, params, data_manager=make_dm())
    assert node.build() is node
    result, = node.coresets
    assert type(result) is ChunkSensitivities and result.params is params[0]
    assert len(result.coreset["sensitivities"]) == 30
    assert result.removed_rows.size == 0 and result.n_features == 3
    assert node.dset.ind.tolist() == list(range(30))


def test_build_passes_the_managers_settings_to_the_preprocessing(standins):
    processors, coresets = standins
    dm = make_dm()
    dm.data_params_internal.categorical_features_ = [1]
    dm.data_params_internal.aggregated_missing_replacements = [0.5, 0.5, 0.5]
    dm.data_params.drop_rows_below = 0.25
    orig = np.arange(20).reshape(20, 1)
    dset = rows(20)._replace(sample_weight=np.ones(20), props=np.zeros((20, 1)), orig=orig)
    p = ChunkSensitivitiesParams(coreset_params={"class_weight": {0: 2.0}, "k": 3}, coreset_cls=RecordingCoreset)
    node = ChunkNode(dset, [p], data_manager=dm).build()

    proc, = processors
    s = proc.settings
    assert set(s) == {"X", "y", "weight", "ind", "props", "categorical_features", "array_features",
                      "feature_names", "cat_encoding_config", "array_encoding_config", "missing_replacement",
                      "drop_rows_below", "drop_cols_above", "class_weights"}
    assert s["X"] is dset.X and s["y"] is dset.y and s["weight"] is dset.sample_weight
    assert s["ind"] is dset.ind and s["props"] is dset.props
    assert s["categorical_features"] == [1] and s["array_features"] is None
    assert s["feature_names"] == ["f0", "f1", "f2"]
    assert s["cat_encoding_config"] == dm.cat_encoding_config_clear()
    assert s["array_encoding_config"] == dm.array_encoding_config()
    assert s["missing_replacement"] == [0.5, 0.5, 0.5]
    assert (s["drop_rows_below"], s["drop_cols_above"]) == (0.25, 1.0)
    assert s["class_weights"] == {0: 2.0} and proc.sparse_threshold == 0.01

    coreset, = coresets
    assert coreset.kwargs == {"class_weight": {0: 2.0}, "k": 3}
    X, y, w = coreset.seen
    np.testing.assert_array_equal(X, dset.X[1:] * 10)
    np.testing.assert_array_equal(y, dset.y[1:])
    assert w is dset.sample_weight

    result, = node.coresets
    assert result.coreset == {"to_dict": {"with_important": True, "use_keep_selected_only": False}, "n": 19}
    assert result.removed_rows.tolist() == [0] and result.n_features == 2
    # the processed rows replace the chunk's; the original data stays
    assert node.dset.ind.tolist() == list(range(1, 20)) and node.dset.orig is orig


@pytest.mark.parametrize("node_id, safe", [("buffer", True), ("leaf", False)])
@pytest.mark.parametrize("coreset_params", [None, {}])
def test_build_without_coreset_params_and_the_buffer_nodes_safe_mode(standins, node_id, safe, coreset_params):
    processors, coresets = standins
    p = ChunkSensitivitiesParams(coreset_params=coreset_params, coreset_cls=RecordingCoreset)
    ChunkNode(rows(), [p], node_id, data_manager=make_dm()).build()
    assert coresets[0].kwargs == {} and coresets[0].safe_mode is safe
    assert processors[0].settings["class_weights"] is None


def test_each_entry_starts_from_the_rows_the_previous_one_left(standins):
    processors, _ = standins
    ps = [ChunkSensitivitiesParams(coreset_cls=RecordingCoreset, chunk_id=i) for i in range(2)]
    node = ChunkNode(rows(10), ps, data_manager=make_dm()).build()
    assert [r.params for r in node.coresets] == ps
    assert len(processors[1].settings["X"]) == 9 and len(node.dset.X) == 8


def test_build_with_no_entries_changes_nothing():
    dset = rows()
    node = ChunkNode(dset, [], data_manager=make_dm()).build()
    assert node.coresets == [] and node.dset is dset


def test_failing_entry_keeps_earlier_results(standins):
    class Failing(RecordingCoreset):
        def compute_sensitivities(self, X, y=None, w=None):
            raise RuntimeError("sensitivities failed")

    ps = [ChunkSensitivitiesParams(coreset_cls=RecordingCoreset), ChunkSensitivitiesParams(coreset_cls=Failing)]
    node = ChunkNode(rows(), ps, data_manager=make_dm())
    with pytest.raises(RuntimeError, match="sensitivities failed"):
        node.build()
    assert len(node.coresets) == 1


def test_build_without_a_coreset_class_is_a_type_error():
    with pytest.raises(TypeError):
        ChunkNode(rows(), [ChunkSensitivitiesParams()], data_manager=make_dm()).build()
