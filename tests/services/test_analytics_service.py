"""The analytics tree service: its constructor's forced settings, coresets in
the user's terms and the switched-off operations; with the support it stands
on (aggregate_children, CoresetAnalytics, the tree service's automatic
preprocessing)."""
import collections
import inspect

import numpy as np
import pandas as pd
import pytest

import tessaryn.services.coreset_tree.analytics as A
from tessaryn.core.coreset import CoresetAnalytics
from tessaryn.core.helpers import aggregate_children
from tessaryn.data import DataParams
from tessaryn.services.common import CategoricalEncoding, CoresetParams, DataTuningParamsClassification
from tessaryn.services.coreset_tree._base import CoresetTreeService
from tessaryn.services.coreset_tree._mixin import CoresetTreeServiceUnsupervisedMixin

Service = A.CoresetTreeServiceAnalytics
DISABLED = ["fit", "predict", "predict_proba", "get_cleaning_samples", "auto_preprocessing",
            "get_important_samples", "update_targets", "update_features", "set_seen_indication",
            "explain", "grid_search", "get_hyperparameter_tuning_data", "holdout_validate",
            "seq_dependent_validate", "cross_validate"]


@pytest.fixture
def base_calls(monkeypatch):
    """The keywords each construction hands to the tree service's constructor,
    with the object's `model_cls` at that moment."""
    calls = []
    original = CoresetTreeService.__init__

    def recording(self, **kw):
        calls.append((dict(kw), vars(self).get("model_cls", "unset")))
        original(self, **kw)

    monkeypatch.setattr(CoresetTreeService, "__init__", recording)
    return calls


def test_class_layout():
    assert Service.__bases__ == (CoresetTreeServiceUnsupervisedMixin, CoresetTreeService)
    assert Service._coreset_cls is CoresetAnalytics
    assert Service._coreset_params_cls is CoresetParams
    assert Service._data_tuning_params_cls is DataTuningParamsClassification
    own = [k for k in vars(Service) if not k.startswith("__") and k not in ("_abc_impl",)]
    assert own == ["_coreset_cls", "_coreset_params_cls", "_data_tuning_params_cls", "get_coreset",
                   "_get_tree_coreset"] + DISABLED + ["get_estimator", "save_estimator"]
    params = inspect.signature(Service.__init__).parameters
    assert all(p.kind is p.KEYWORD_ONLY for name, p in params.items() if name != "self")
    assert params["optimized_for"].default == "training"


def test_default_service_is_made_without_encoding(base_calls):
    # the encoding method goes under the data parameters' own field
    svc = Service()
    kw, model_cls = base_calls[0]
    assert kw["data_params"] == {"cat_encoding_method": CategoricalEncoding.NOTHING}
    assert svc.data_manager.data_params.cat_encoding_method == CategoricalEncoding.NOTHING
    assert list(kw) == ["data_manager", "data_params", "n_instances", "max_memory_gb", "n_classes",
                        "optimized_for", "chunk_size", "data_tuning_params", "coreset_params",
                        "working_directory", "cache_dir", "node_train_function",
                        "node_train_function_params", "node_metadata_func", "chunk_sample_ratio",
                        "model_cls", "chunk_by"]
    assert svc.model_cls is None and model_cls is None
    assert svc.chunk_sample_ratio == 0.0 and type(svc.chunk_sample_ratio) is float
    assert svc.save_all is False


def test_data_params_by_kind(base_calls):
    given = {"cat_encoding_method": CategoricalEncoding.OHE, "n_instances": 5}
    Service(data_params=given)
    assert base_calls[-1][0]["data_params"] == given and base_calls[-1][0]["data_params"] is not given
    assert given == {"cat_encoding_method": CategoricalEncoding.OHE, "n_instances": 5}
    plain = {"n_instances": 5}
    svc = Service(data_params=plain)
    assert list(base_calls[-1][0]["data_params"]) == ["cat_encoding_method", "n_instances"]
    assert plain == {"n_instances": 5}
    assert svc.data_manager.data_params.cat_encoding_method == CategoricalEncoding.NOTHING
    record = DataParams(cat_encoding_method=CategoricalEncoding.OHE)
    Service(data_params=record)
    assert base_calls[-1][0]["data_params"] is record
    assert record.cat_encoding_method == CategoricalEncoding.NOTHING
    # a mapping derived from the dictionary type goes on unchanged
    ordered = collections.OrderedDict(n_instances=5)
    Service(data_params=ordered)
    assert base_calls[-1][0]["data_params"] is ordered and list(ordered) == ["n_instances"]


def test_forced_attributes(base_calls):
    class Model:
        pass

    svc = Service(model_cls=Model, chunk_sample_ratio=0.5, n_instances=10, chunk_size=100,
                  optimized_for=["training"], data_tuning_params={"coreset_size": [30]})
    kw, model_cls_seen = base_calls[0]
    assert kw["chunk_sample_ratio"] == 0.5 and kw["model_cls"] is None and model_cls_seen is None
    assert kw["n_instances"] == 10 and kw["chunk_size"] == 100 and kw["optimized_for"] == ["training"]
    assert svc.model_cls is None and svc.chunk_sample_ratio == 0.0 and svc.save_all is False
    assert isinstance(kw["data_tuning_params"], dict)
    assert svc.params["data_tuning_params"] == DataTuningParamsClassification(coreset_size=[30])


@pytest.mark.parametrize("kwargs", [
    {"n_instances": True}, {"n_instances": np.int64(1)}, {"max_memory_gb": 1.0}, {"n_classes": "2"},
    {"chunk_size": False}, {"node_train_function_params": collections.OrderedDict()},
    {"chunk_sample_ratio": 0}, {"chunk_sample_ratio": np.float64(0.5)},
])
def test_constructor_type_refusals(kwargs, base_calls):
    name = next(iter(kwargs))
    with pytest.raises(TypeError, match=name):
        Service(**kwargs)
    assert base_calls == []


def test_constructor_is_keyword_only():
    with pytest.raises(TypeError):
        Service(None)


@pytest.mark.parametrize("call", [
    lambda s: s.get_coreset(level=None),
    lambda s: s.get_coreset(tree_idx=True),
    lambda s: s.get_coreset(np.int64(0)),
    lambda s: s._get_tree_coreset(0, None, None, None),
    lambda s: s._get_tree_coreset(0, 0, None, None, purpose=1),
    lambda s: s._get_tree_coreset(0, 0, None),
])
def test_coreset_argument_refusals(call):
    svc = Service()
    svc._get_coreset_internal = lambda **kw: pytest.fail("reached the tree")
    with pytest.raises(TypeError):
        call(svc)


def test_get_coreset_before_a_build_is_refused_clearly():
    with pytest.raises(ValueError, match="build"):
        Service().get_coreset()


def test_get_coreset_calls():
    svc = Service()
    seen = []
    svc._requires_tree = lambda *a, **kw: seen.append(("requires", a, kw))
    svc._get_tree_coreset = lambda **kw: seen.append(("tree", kw)) or "result"
    assert svc.get_coreset(1, 2, "a", "b") == "result"
    assert seen == [("requires", (), {}),
                    ("tree", {"tree_idx": 1, "level": 2, "seq_from": "a", "seq_to": "b",
                              "purpose": "analytics"})]


def _stubbed(monkeypatch, result, keep):
    """A service whose tree gives `result` and whose aggregation keeps the
    positions `keep` with weights 100 + position; returns (service, calls)."""
    svc = Service()
    calls = {}

    def internal(**kw):
        calls["internal"] = kw
        return result

    def auto(**kw):
        calls["auto"] = kw
        X = np.where(np.isnan(kw["X"]), 0.0, kw["X"])
        return {"X_processed": X, "ind_processed": np.asarray(kw["ind"]) * 10}, "processor", "values"

    def aggregate(X, w):
        calls["aggregate"] = (X.copy(), w)
        return np.asarray(keep), 100.0 + np.asarray(keep, dtype=float)

    svc._get_coreset_internal = internal
    svc._apply_auto_processing = auto
    monkeypatch.setattr(A, "aggregate_children", aggregate)
    return svc, calls


def test_tree_coreset_in_the_users_terms(monkeypatch):
    X = np.array([[1.0, np.nan], [2.0, 3.0], [np.nan, 4.0], [5.0, 6.0]])
    result = {"ind": np.arange(4), "X": X, "y": np.zeros(4), "w": [1.0, 2.0, 3.0, 4.0],
              "n_represents": {"a": 7}, "props": np.array(["p0", "p1", "p2", "p3"])}
    svc, calls = _stubbed(monkeypatch, result, [3, 0, 2])
    out = svc._get_tree_coreset(tree_idx=0, level=1, seq_from="s", seq_to=None, purpose="analytics", extra=1)
    assert calls["internal"] == {"tree_idx": 0, "level": 1, "seq_from": "s", "seq_to": None,
                                 "purpose": "analytics", "inverse_class_weight": True}
    auto = calls["auto"]
    assert auto["X"] is X and auto["ind"] is result["ind"] and auto["w"] is result["w"]
    assert (auto["sparse_threshold"], auto["calc_replacements"], auto["allow_drop_rows"]) == (0, False, False)
    assert not np.isnan(calls["aggregate"][0]).any()  # aggregation sees the filled rows
    assert isinstance(calls["aggregate"][1], np.ndarray)
    assert list(out) == ["ind", "X", "w", "n_represents", "props"]
    # indices, rows, weights and properties stay aligned, row for row
    assert out["ind"].tolist() == [30, 0, 20]
    np.testing.assert_array_equal(out["X"], [[5.0, 6.0], [1.0, np.nan], [np.nan, 4.0]])
    assert out["w"].tolist() == [103.0, 100.0, 102.0]
    assert out["props"].tolist() == ["p3", "p0", "p2"]
    assert out["n_represents"] is result["n_represents"]


def test_tree_coreset_without_props(monkeypatch):
    result = {"ind": np.arange(2), "X": np.ones((2, 1)), "w": np.ones(2), "n_represents": 2}
    svc, _ = _stubbed(monkeypatch, result, [1])
    svc._requires_tree = lambda: None
    out = svc.get_coreset()
    assert out["props"] is None and out["ind"].tolist() == [10]
    del result["n_represents"]
    with pytest.raises(KeyError):
        svc.get_coreset()


def test_disabled_operations():
    svc = Service()
    for name in DISABLED:
        with pytest.raises(NotImplementedError, match=f"{name} is not supported by CoresetTreeServiceAnalytics"):
            getattr(svc, name)(1, 2, model=3)
        # the body under the switch ignores its arguments and touches nothing
        assert getattr(Service, name).__wrapped__(None, 1, 2, model=3) is None


# ------------------------------------------------------------ support layer

@pytest.mark.parametrize("X, w, positions, weights", [
    (np.array([[1, 2], [1, 2], [3, 4]]), [1, 2, 3], [0, 2], [3, 3]),
    (np.array([[3.0], [1.0], [3.0], [1.0], [2.0]]), [1, 2, 4, 8, 16], [0, 1, 4], [5, 10, 16]),
    (np.array([[np.nan, 0.0], [np.nan, -0.0], [1.0, 0.0]]), [1, 1, 1], [0, 2], [2, 1]),
    (np.array([["a", 1], ["a", 1], ["a", "1"]], dtype=object), [1, 1, 1], [0, 2], [2, 1]),
    (np.array([[None], [np.nan], [None]], dtype=object), [1, 2, 3], [0], [6]),
    (np.empty((0, 3)), [], [], []),
    (np.array([["x"], ["y"], ["x"]]), [0.5, 0.5, 0.5], [0, 1], [1.0, 0.5]),
])
def test_aggregate_children(X, w, positions, weights):
    pos, ws = aggregate_children(X, np.asarray(w, dtype=float))
    assert pos.tolist() == positions
    np.testing.assert_allclose(ws, weights)


def test_aggregate_children_refuses_mismatched_weights():
    with pytest.raises(ValueError):
        aggregate_children(np.ones((3, 2)), np.ones(2))


def test_coreset_analytics_samples_rows_without_targets():
    X = np.random.default_rng(0).random((500, 3))
    c = CoresetAnalytics()
    c.build(X, coreset_size=50)
    ind, w = c.sample()[:2]
    assert 0 < len(ind) <= 50 and (np.asarray(w) > 0).all()


def test_auto_processing_fills_missing_row_for_row():
    svc = Service(data_tuning_params={"coreset_size": [10]})
    X = np.array([[1.0, np.nan], [2.0, 3.0], [np.nan, 5.0]])
    svc.build(np.array([[1.0, 2.0], [2.0, 3.0], [3.0, 4.0]] * 20))
    data, _, _ = svc._apply_auto_processing(ind=np.array([7, 8, 9]), X=X, w=np.ones(3), sparse_threshold=0,
                                            calc_replacements=False, allow_drop_rows=False)
    assert data["ind_processed"].tolist() == [7, 8, 9]
    assert data["X_processed"].shape == (3, 2) and not np.isnan(data["X_processed"]).any()
    np.testing.assert_array_equal(data["X_processed"][1], [2.0, 3.0])


# ------------------------------------------------------------ end to end

def test_built_service_gives_coresets_in_the_users_terms():
    rng = np.random.default_rng(0)
    n = 3000
    df = pd.DataFrame({"a": rng.integers(0, 3, n).astype(float), "c": rng.choice(["x", "y", "z"], n),
                       "b": rng.random(n) < 0.5})
    df.loc[::11, "a"] = np.nan
    svc = Service(data_tuning_params={"coreset_size": [200]}, chunk_size=1000)
    svc.build_from_df(df)
    assert len(svc.trees) == 1 and svc.tree.coreset_size == 200
    out = svc.get_coreset()
    assert list(out) == ["ind", "X", "w", "n_represents", "props"]
    X = out["X"]
    assert len(X) == len(out["ind"]) == len(out["w"])
    assert set(X[:, 1]) <= {"x", "y", "z"} and set(X[:, 2]) <= {True, False}
    # equal rows are merged: no two rows alike
    assert len({tuple(map(str, r)) for r in X}) == len(X)
    assert set(out["ind"]) <= set(range(n))
    np.testing.assert_allclose(out["w"].sum(), n, rtol=0.1)


@pytest.mark.parametrize("columns", [
    {"a": "num", "gone": "empty", "b": "num"},
    {"a": "num", "b": "num", "gone": "empty"},
    {"gone": "empty", "c": "text", "b": "num"},
    {"a": "int", "gone": "empty", "other": "empty", "b": "num"},
])
def test_an_all_missing_column_keeps_its_place_in_the_coreset(columns):
    rng = np.random.default_rng(1)
    n = 600
    kinds = {"num": lambda: rng.normal(size=n), "int": lambda: rng.integers(0, 4, n),
             "text": lambda: rng.choice(["x", "y"], n), "empty": lambda: np.full(n, np.nan)}
    df = pd.DataFrame({name: kinds[kind]() for name, kind in columns.items()})
    svc = Service(data_tuning_params={"coreset_size": [60]}, chunk_size=200)
    svc.build_from_df(df)
    out = svc.get_coreset()
    X = out["X"]
    assert X.shape == (len(out["ind"]), len(columns)) and len(X) == len(out["w"])
    for j, kind in enumerate(columns.values()):
        empty = pd.isna(X[:, j]).all()
        assert empty == (kind == "empty")
    np.testing.assert_allclose(np.asarray(out["w"], float).sum(), n, rtol=0.1)
