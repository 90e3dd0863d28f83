"""The outside service bases built on the service base: the tree service
and the single-coreset service."""
import itertools
import json
import time

import numpy as np
import pytest

from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.data.common import Dataset
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.services.common import CoresetParams, DataTuningParams
from tessaryn.services.coreset._base import CoresetService
from tessaryn.services.coreset_tree._base import CoresetTreeService
from tessaryn.services.coreset_tree._mixin import CoresetTreeServiceUnsupervisedMixin


class TreeService(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetKMeans


def records(n_chunks=5, rows=200, seed=0):
    rng = np.random.default_rng(seed)
    for c in range(n_chunks):
        yield Dataset(np.arange(c * rows, (c + 1) * rows), rng.normal(size=(rows, 3)))


def build(service, stream):
    """What the build pipeline does: the manager learns the data from the
    first record, the hook gets the whole stream."""
    stream = iter(stream)
    first = next(stream)
    service.data_manager.init_from_dataset(first.ind, first.X)
    service._build_internal(itertools.chain([first], stream), chunk_by=service.chunk_by)


def test_tree_service_builds_a_tree_from_preprocessed_records():
    s = TreeService(chunk_size=200, data_tuning_params={"coreset_size": [20]},
                    coreset_params={"random_state": 0})
    assert s.tree is None
    with pytest.raises(ValueError, match="build it first"):
        s._get_coreset_internal()
    build(s, records())
    assert len(s.trees) == 1 and s.tree is s.trees[0]
    assert s.tree.data_manager is s.data_manager
    assert isinstance(s.data_manager, DataManagerHDF5)
    assert [len(level) for level in s.tree.tree] == [5, 2, 1]
    coreset = s._get_coreset_internal(tree_idx=0, level=0, purpose="fit", preprocessing_stage="auto")
    assert coreset["X"].shape[1] == 3 and len(coreset["w"]) == len(coreset["ind"]) > 0


def test_tree_service_chunked_by_key_makes_a_leaf_per_record():
    s = TreeService(data_tuning_params={"coreset_size": [20]}, chunk_by="day")
    rng = np.random.default_rng(0)
    sizes = [300, 120, 500, 80]
    build(s, [Dataset(np.arange(i * 1000, i * 1000 + n), rng.normal(size=(n, 3)))
              for i, n in enumerate(sizes)])
    assert [node.n_represents_total for node in s.tree.tree[0]] == sizes


def test_tree_service_one_tree_per_tuning_combination():
    s = TreeService(chunk_size=200, data_tuning_params={"coreset_size": [10, 30]})
    build(s, records(n_chunks=2))
    assert [t.sample_params.coreset_size for t in s.trees] == [10, 30]
    assert all(len(t.tree[0]) == 2 for t in s.trees)


def test_tree_service_constructor():
    class Chosen(TreeService):
        def __init__(self, **kw):
            self.model_cls = "chosen"
            super().__init__(model_cls=None, **kw)

    s = Chosen(chunk_size=100, n_classes=2, coreset_params={"algorithm": "lightweight"})
    assert s.model_cls == "chosen"
    assert isinstance(s.params["data_tuning_params"], DataTuningParams)
    assert s.coreset_params == {"training": CoresetParams(algorithm="lightweight")}
    assert s.params["coreset_params"] == s.coreset_params
    assert s.data_manager.data_params.n_classes == 2
    assert (s.chunk_sample_ratio, s.save_all) == (0.0, None)
    s.coreset_params["training"].enable_estimation = True
    assert TreeService(model_cls=int).model_cls is int
    # The per-purpose form a save writes comes back as the training record.
    again = TreeService(coreset_params={"training": {"random_state": 1}})
    assert again.coreset_params["training"] == CoresetParams(random_state=1)


def test_single_coreset_service():
    class KMeansService(CoresetService):
        _is_supervised = False
        _coreset_cls = CoresetKMeans

    s = KMeansService(coreset_size=0.1, sample_all=[1], coreset_params={"random_state": 0})
    assert s.params["sample_all"] == [1] and s.sample_all == [1]
    assert s.params["coreset_size"] == 0.1
    build(s, records(n_chunks=2, rows=100))
    ind, w = s.get_coreset()
    assert len(ind) == len(w) and 0 < len(ind) <= 20
    assert set(ind.tolist()) <= set(range(200))
    assert s.coreset is not None


def test_tree_service_fits_on_the_tree_coreset():
    from sklearn.cluster import KMeans

    class Fitting(TreeService):
        model_cls = KMeans

    s = Fitting(chunk_size=200, data_tuning_params={"coreset_size": [30]})
    build(s, records(n_chunks=3))
    model = s.fit(n_clusters=2, n_init=1, random_state=0)
    assert model is s.model and model.cluster_centers_.shape == (2, 3)
    assert s.predict(np.zeros((4, 3))).shape == (4,)


def test_tree_service_save_and_load_restore_the_trees(tmp_path):
    s = TreeService(chunk_size=200, data_tuning_params={"coreset_size": [20]},
                    coreset_params={"random_state": 0}, node_train_function=lambda X, y, w: None)
    build(s, records(n_chunks=3))
    save_dir = s.save(tmp_path / "saved")
    assert sorted(p.name for p in save_dir.iterdir()) == ["data.h5", "service_params.json"]
    assert len(json.loads((save_dir / "service_params.json").read_text())["tree_data"]) == 1
    loaded = TreeService.load(tmp_path / "saved")
    assert loaded._cache_dir != s._cache_dir
    assert [len(level) for level in loaded.tree.tree] == [len(level) for level in s.tree.tree]
    before, after = s._get_coreset_internal(), loaded._get_coreset_internal()
    assert np.array_equal(np.sort(before["ind"]), np.sort(after["ind"]))


@pytest.mark.parametrize("override", [False, True])
def test_tree_service_save_failing_on_its_trees_leaves_the_earlier_save(tmp_path, override, monkeypatch):
    # Before: the trees were written after the save directory was in place, so
    # a failure there left a save without trees that a load took as the newest.
    s = TreeService(chunk_size=200, data_tuning_params={"coreset_size": [20]},
                    coreset_params={"random_state": 0})
    build(s, records(n_chunks=3))
    first = s.save(tmp_path, override=override)
    before = sorted(p.name for p in tmp_path.iterdir())
    monkeypatch.setattr(s.tree, "get_tree_data", lambda **kw: {"nodes": object()})
    time.sleep(1.1)  # a time-stamped save gets a new name
    with pytest.raises(TypeError):
        s.save(tmp_path, override=override)
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    loaded = TreeService.load(tmp_path)
    assert [len(level) for level in loaded.tree.tree] == [len(level) for level in s.tree.tree]
    assert first.exists()
