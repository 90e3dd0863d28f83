"""The single-coreset service classes: their bindings, the inverse class
weights of the classification services, the default model of the
decision-tree classification service and the k-means seeding."""
import sys
import types

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression

from tessaryn.core.coreset import CoresetKMeans, CoresetLG, CoresetPCA, CoresetReg, CoresetRIVEX, CoresetSVD
from tessaryn.core.sklearn_extra import WPCA, ZORVIC
from tessaryn.data.common import Dataset
from tessaryn.services import common, helpers
from tessaryn.services._vostrel import CoresetServiceBase
from tessaryn.services.coreset import ostrin
from tessaryn.services.coreset._base import CoresetService
from tessaryn.services.coreset.ostrin import (CoresetServiceClassification, CoresetServiceKMeans,
                                              CoresetServiceLG, CoresetServiceLR, CoresetServicePCA,
                                              CoresetServiceRIVEX, CoresetServiceSVD)


@pytest.mark.parametrize("cls, coreset_cls, params_cls, model_cls, supervised", [
    (CoresetServiceSVD, CoresetSVD, common.CoresetParamsSVD, ZORVIC, False),
    (CoresetServiceLG, CoresetLG, common.CoresetParamsLG, LogisticRegression, True),
    (CoresetServiceRIVEX, CoresetRIVEX, common.CoresetParamsRIVEX, CoresetServiceBase.model_cls, True),
    (CoresetServicePCA, CoresetPCA, common.CoresetParamsPCA, WPCA, False),
    (CoresetServiceKMeans, CoresetKMeans, common.CoresetParamsKMeans, KMeans, False),
    (CoresetServiceLR, CoresetReg, common.CoresetParamsLR, LinearRegression, True),
])
def test_class_bindings(cls, coreset_cls, params_cls, model_cls, supervised):
    assert cls.coreset_cls is coreset_cls and cls.coreset_params_cls is params_cls
    assert cls.model_cls is model_cls
    assert cls._is_supervised is supervised
    classifying = issubclass(cls, CoresetServiceClassification)
    assert cls.is_classification is True if classifying else "is_classification" not in vars(cls)


def test_class_shapes():
    assert CoresetServiceClassification.__bases__ == (CoresetService,)
    assert CoresetServiceLG.__bases__ == CoresetServiceRIVEX.__bases__ == (CoresetServiceClassification,)
    assert [c.__doc__ for c in (CoresetServicePCA, CoresetServiceKMeans, CoresetServiceLR)] == [
        "Subclass of CoresetService for PCA", "Subclass of CoresetService for KMeans",
        "Subclass of CoresetService for linear regression"]
    assert "inverse_class_weight" in CoresetServiceClassification.get_coreset.__doc__


def build(service, X, y=None):
    first = Dataset(np.arange(len(X)), X, y)
    service.data_manager.init_from_dataset(first.ind, first.X, first.y)
    service._build_internal(iter([first]), chunk_by=None)
    return service


@pytest.mark.parametrize("cls", [CoresetServiceLG, CoresetServiceKMeans, CoresetServiceLR,
                                 CoresetServicePCA, CoresetServiceSVD])
def test_services_build_and_report_what_they_learn(cls):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 3))
    s = cls(coreset_size=60, coreset_params={"random_state": 0})
    supervised = cls._is_supervised
    y = (X[:, 0] > 0).astype(int) if supervised else None
    build(s, X, y)
    ind, w = s.get_coreset()
    assert 0 < len(ind) == len(w) <= 60
    assert s.is_supervised is supervised
    assert s.is_classification is (cls is CoresetServiceLG)


class FakeCoreset:
    def __init__(self, labels):
        self.classes_, self.y_encoded = np.unique(labels, return_inverse=True)
        self.decoded = []

    def _decode_classes(self, y_encoded):
        self.decoded.append(np.asarray(y_encoded).copy())
        return self.classes_[y_encoded]

    def get_index_weights(self):
        return np.arange(len(self.y_encoded)), None


def classification_service(class_weight, labels, weights, indices=None):
    s = CoresetServiceLG(coreset_params={"class_weight": class_weight})
    s.coreset = FakeCoreset(labels)
    indices = np.arange(len(labels)) if indices is None else indices
    s._get_coreset_internal = lambda **kw: {"ind": indices, "w": np.asarray(weights, dtype=float)}
    return s


@pytest.mark.parametrize("class_weight, inverse, want", [
    ({0: 2.0}, True, [2.0, 3.0, 1.0]),
    ({0: 2.0}, False, [4.0, 3.0, 2.0]),
    (None, True, [4.0, 3.0, 2.0]),
    ({0: 2.0, 1: 0.5}, True, [2.0, 6.0, 1.0]),
])
def test_inverse_class_weights(class_weight, inverse, want):
    s = classification_service(class_weight, [0, 1, 0], [4, 3, 2])
    ind, w = s.get_coreset(inverse_class_weight=inverse)
    assert np.allclose(w, want)
    if class_weight and inverse:
        assert len(s.coreset.decoded) == 1  # the labels are decoded once


def test_inverse_class_weights_use_the_rows_of_the_returned_weights():
    # row indices that are not positions in the coreset's rows
    s = classification_service({"b": 4.0}, np.array(["a", "b", "b"]), [4, 8, 2], indices=np.array([70, 10, 99]))
    ind, w = s.get_coreset()
    assert ind.tolist() == [70, 10, 99] and np.allclose(w, [4.0, 2.0, 0.5])


def test_inverse_class_weights_without_class_weight_key():
    s = classification_service(None, [0, 1], [4, 3])
    s.coreset_params = common.CoresetParamsLG()
    del s.coreset_params.class_weight
    assert np.allclose(s.get_coreset()[1], [4, 3])


@pytest.mark.parametrize("bad", [0.0, -1.0, float("nan")])
def test_class_weight_at_or_below_zero_refused(bad):
    s = classification_service({1: bad}, [0, 1, 0], [4, 3, 2])
    with pytest.raises(ValueError, match="class weight of class 1 must be above 0"):
        s.get_coreset()
    assert np.allclose(s.get_coreset(inverse_class_weight=False)[1], [4, 3, 2])


def test_inverse_class_weights_end_to_end():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(500, 2))
    y = np.where(X[:, 0] > 0.5, "yes", "no")
    s = build(CoresetServiceLG(coreset_size=80, coreset_params={"class_weight": {"yes": 4.0},
                                                                "random_state": 0}), X, y)
    _, plain = s.get_coreset(inverse_class_weight=False)
    ind, divided = s.get_coreset()
    labels = y[ind]
    assert np.allclose(divided, np.where(labels == "yes", plain / 4.0, plain))
    assert not np.shares_memory(divided, plain)


# ---------------------------------------------------------------- decision-tree classification

@pytest.fixture
def installed(monkeypatch):
    def set_installed(*names):
        for name in ("xgb", "lgb", "catboost"):
            monkeypatch.setattr(helpers, f"is_{name}_installed", lambda on=name in names: on)

    return set_installed


@pytest.mark.parametrize("libs, want", [(("xgb", "lgb"), "XGBClassifier"), (("lgb",), "LGBMClassifier"),
                                        (("catboost",), "CatBoostClassifier"),
                                        ((), "GradientBoostingClassifier")])
def test_rivex_default_model(monkeypatch, installed, libs, want):
    stand_in = types.ModuleType("catboost")
    stand_in.CatBoostClassifier = type("CatBoostClassifier", (), {})
    monkeypatch.setitem(sys.modules, "catboost", stand_in)
    installed(*libs)
    s = CoresetServiceRIVEX()
    assert s.model_cls.__name__ == want
    assert CoresetServiceRIVEX.model_cls is CoresetServiceBase.model_cls
    if not libs:
        assert s.model_cls is GradientBoostingClassifier


def test_rivex_constructor_hands_on(monkeypatch):
    seen = []
    monkeypatch.setattr(CoresetService, "__init__", lambda self, **kw: seen.append(kw))
    CoresetServiceRIVEX()
    assert seen == [{"data_manager": None, "data_params": None, "coreset_size": 0.05, "coreset_params": None,
                     "sample_all": None, "working_directory": None, "cache_dir": None}]
    with pytest.raises(TypeError):
        CoresetServiceRIVEX(None)


def test_rivex_failing_import_propagates(monkeypatch, installed):
    installed("catboost")
    monkeypatch.setitem(sys.modules, "catboost", None)
    with pytest.raises(ImportError):
        CoresetServiceRIVEX()


# ---------------------------------------------------------------- k-means

@pytest.fixture
def seeding(monkeypatch):
    calls = []
    real = ostrin.kmeans_plusplus_w

    def record(**kw):
        calls.append(kw)
        return real(**kw)

    monkeypatch.setattr(ostrin, "kmeans_plusplus_w", record)
    return calls


def kmeans_data():
    rng = np.random.default_rng(0)
    X = np.concatenate([rng.normal(loc=c, size=(40, 2)) for c in (-5, 0, 5)])
    return X, None, np.ones(120)


def test_kmeans_fit_seeds_a_new_model(seeding):
    s = CoresetServiceKMeans()
    X, y, w = kmeans_data()
    m = s._fit_internal(X, y, w, random_state=7, n_clusters=3)
    kw, = seeding
    assert kw["n_clusters"] == 3 and kw["random_state"] == 7 and kw["w"] is w
    assert type(m) is KMeans and (m.n_clusters, m.n_init, m.random_state) == (3, 1, 7)
    centers, _ = ostrin.kmeans_plusplus_w(X=X, n_clusters=3, w=w, random_state=7)
    assert np.array_equal(m.init, centers) and m.cluster_centers_.shape == (3, 2)


def test_kmeans_fit_seeds_a_given_model(seeding):
    s = CoresetServiceKMeans()
    X, y, w = kmeans_data()
    model = KMeans(n_clusters=3, n_init=1, max_iter=5)
    assert s._fit_internal(X, y, w, model=model, n_clusters=3, random_state=1, max_iter=99) is model
    assert model.max_iter == 5 and model.init.shape == (3, 2) and hasattr(model, "cluster_centers_")
    assert seeding[0]["random_state"] == 1


def test_kmeans_fit_refuses_n_init_before_building(seeding):
    s = CoresetServiceKMeans()
    built = []
    s.model_cls = lambda **kw: built.append(kw)
    X, y, w = kmeans_data()
    with pytest.raises(TypeError, match="n_init"):
        s._fit_internal(X, y, w, n_clusters=3, n_init=5)
    assert built == [] and len(seeding) == 1


@pytest.mark.parametrize("model, want", [(KMeans(n_clusters=4, n_init=1), 4), (None, 8)])
def test_kmeans_fit_without_n_clusters_takes_the_model_count(seeding, model, want):
    s = CoresetServiceKMeans()
    X, y, w = kmeans_data()
    m = s._fit_internal(X, y, w, model=model)
    assert seeding[0]["n_clusters"] == want and m.cluster_centers_.shape == (want, 2)


@pytest.mark.parametrize("kw", [{"preprocessing_info": []}, {"sparse_threshold": 1}])
def test_kmeans_fit_argument_types(kw):
    X, y, w = kmeans_data()
    with pytest.raises(TypeError, match=list(kw)[0]):
        CoresetServiceKMeans()._fit_internal(X, y, w, n_clusters=2, **kw)
