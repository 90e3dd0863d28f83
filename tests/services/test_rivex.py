"""CoresetTreeServiceRIVEX: its bases and bindings, the constructor rules,
fitting and model selection end to end, and the quality of its models
against models trained on all rows and on uniform samples."""
import sys
import types
import warnings

import lightgbm
import numpy as np
import pytest
import xgboost
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.metrics import accuracy_score, balanced_accuracy_score

from tessaryn.core.coreset import CoresetRIVEX
from tessaryn.data import DataParams
from tessaryn.services import helpers
from tessaryn.services.common import CategoricalEncoding, CoresetParamsRIVEX, DataTuningParamsClassification
from tessaryn.services.coreset_tree._base import CoresetTreeService
from tessaryn.services.coreset_tree._selvane import DTMixin
from tessaryn.services.coreset_tree.rivex import CoresetTreeServiceRIVEX


def test_bases_and_bindings():
    assert [b.__name__ for b in CoresetTreeServiceRIVEX.__bases__] == [
        "DTMixin", "CoresetTreeServiceClassifierMixin", "CoresetTreeServiceSupervisedMixin", "EstimationMixin",
        "CoresetTreeService"]
    assert [k for k in vars(CoresetTreeServiceRIVEX) if not k.startswith("__") and k != "_abc_impl"] == [
        "_coreset_cls", "_coreset_params_cls", "_estimator_types", "_data_tuning_params_cls"]
    assert CoresetTreeServiceRIVEX._coreset_cls is CoresetRIVEX
    assert CoresetTreeServiceRIVEX._coreset_params_cls is CoresetParamsRIVEX
    assert CoresetTreeServiceRIVEX._estimator_types == ["unified", "lightweight", "lightweight_per_feature"]
    assert CoresetTreeServiceRIVEX._data_tuning_params_cls is DataTuningParamsClassification
    for op in ("fit", "_fit_internal", "grid_search", "cross_validate", "holdout_validate",
               "seq_dependent_validate"):
        assert next(c for c in CoresetTreeServiceRIVEX.__mro__ if op in vars(c)) is DTMixin
    s = CoresetTreeServiceRIVEX()
    assert s.is_classification is True and s.is_supervised is True


@pytest.fixture
def base_calls(monkeypatch):
    """The tree-service constructor replaced by one that records its keywords."""
    calls = []

    def init(self, **kw):
        calls.append(kw)
        self.coreset_params = {"training": CoresetParamsRIVEX()}

    monkeypatch.setattr(CoresetTreeService, "__init__", init)
    return calls


@pytest.mark.parametrize("libs, want", [(("xgb", "lgb"), "XGBClassifier"), (("lgb", "catboost"), "LGBMClassifier"),
                                        (("catboost",), "CatBoostClassifier"),
                                        ((), "GradientBoostingClassifier")])
def test_default_model_class(monkeypatch, base_calls, libs, want):
    stand_in = types.ModuleType("catboost")
    stand_in.CatBoostClassifier = type("CatBoostClassifier", (), {})
    monkeypatch.setitem(sys.modules, "catboost", stand_in)
    for name in ("xgb", "lgb", "catboost"):
        monkeypatch.setattr(helpers, f"is_{name}_installed", lambda on=name in libs: on)
    s = CoresetTreeServiceRIVEX()
    assert s.model_cls.__name__ == want and "user_set_model" not in vars(s)
    assert base_calls[0]["model_cls"] is None


def test_given_model_class_is_kept(base_calls):
    s = CoresetTreeServiceRIVEX(model_cls=GradientBoostingClassifier)
    assert s.model_cls is GradientBoostingClassifier and s.user_set_model is True
    kw, = base_calls
    assert kw["model_cls"] is None and "build_w_estimation" not in kw
    assert list(kw) == ["data_manager", "data_params", "n_instances", "max_memory_gb", "n_classes", "optimized_for",
                        "chunk_size", "data_tuning_params", "coreset_params", "working_directory", "cache_dir",
                        "node_train_function", "node_train_function_params", "node_metadata_func",
                        "chunk_sample_ratio", "model_cls", "chunk_by"]
    assert kw["optimized_for"] == "training"


@pytest.mark.parametrize("coreset_params", [{"enable_estimation": True}, CoresetParamsRIVEX(enable_estimation=True)])
@pytest.mark.parametrize("data_params, warned", [(None, False), ({}, False), ({"cat_encoding_method": "OHE"}, False),
                                                 ({"cat_encoding_method": "TE", "target": "t"}, True)])
def test_estimation_forces_one_hot_on_a_copy(base_calls, coreset_params, data_params, warned):
    given = None if data_params is None else dict(data_params)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        CoresetTreeServiceRIVEX(data_params=given, coreset_params=coreset_params)
    passed = base_calls[0]["data_params"]
    assert passed == dict(data_params or {}, cat_encoding_method=CategoricalEncoding.OHE)
    assert given == data_params  # the caller's dictionary is left as it was
    texts = [str(w.message) for w in caught]
    assert texts == (["Categorical encoding method 'TE' unsupported in conjunction with estimation - "
                      "defaulting to 'OHE'"] if warned else [])


def test_estimation_with_a_data_params_record(base_calls):
    record = DataParams(cat_encoding_method="TE")
    with pytest.warns(UserWarning, match="'TE' unsupported"):
        CoresetTreeServiceRIVEX(data_params=record, coreset_params={"enable_estimation": True})
    passed = base_calls[0]["data_params"]
    assert isinstance(passed, DataParams) and passed.cat_encoding_method == "OHE"
    assert record.cat_encoding_method == "TE"


@pytest.mark.parametrize("coreset_params", [None, {"enable_estimation": False}, {}, "other"])
def test_no_estimation_leaves_the_data_params(base_calls, coreset_params):
    given = {"cat_encoding_method": "TE"}
    CoresetTreeServiceRIVEX(data_params=given, coreset_params=coreset_params)
    assert base_calls[0]["data_params"] is given


def test_estimation_forced_encoding_reaches_the_data_manager():
    s = CoresetTreeServiceRIVEX(data_params={"cat_encoding_method": "TE"},
                                coreset_params={"enable_estimation": True})
    assert s.data_manager.data_params.cat_encoding_method == "OHE"


def test_build_with_estimation_switches_the_training_params_on():
    s = CoresetTreeServiceRIVEX(build_w_estimation=True)
    assert s.build_w_estimation is True
    assert s.coreset_params["training"].enable_estimation is True
    assert s.data_manager.data_params.cat_encoding_method is None
    assert CoresetTreeServiceRIVEX().coreset_params["training"].enable_estimation is False


@pytest.mark.parametrize("kw", [{"chunk_sample_ratio": 1}, {"n_instances": True}, {"max_memory_gb": 1.0},
                                {"n_classes": np.int64(2)}, {"chunk_size": "10"},
                                {"node_train_function_params": []}])
def test_constructor_argument_types(base_calls, kw):
    with pytest.raises(TypeError, match=list(kw)[0]):
        CoresetTreeServiceRIVEX(**kw)
    assert base_calls == []


def test_constructor_is_keyword_only(base_calls):
    with pytest.raises(TypeError):
        CoresetTreeServiceRIVEX(None)
    CoresetTreeServiceRIVEX(chunk_sample_ratio=1.0)
    assert base_calls[0]["chunk_sample_ratio"] == 1.0


# ---------------------------------------------------------------- end to end

def three_classes(n, seed):
    """Two common classes and a rare third (about 0.2 % of the rows)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 6))
    y = np.zeros(n, dtype=int)
    y[X[:, 0] + 0.5 * X[:, 1] > 0.8] = 1
    y[(X[:, 2] > 2.2) & (X[:, 3] > 1.0)] = 2
    return X, y


def rare_binary(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 6))
    return X, (((X[:, 2] > 2.2) & (X[:, 3] > 1.0)) | (X[:, 0] > 3.2)).astype(int)


@pytest.fixture
def small_service():
    X, y = three_classes(6000, 0)
    s = CoresetTreeServiceRIVEX(data_tuning_params={"coreset_size": [300]}, chunk_size=1500,
                                coreset_params={"random_state": 0})
    return s.build(X, y)


@pytest.mark.parametrize("enhancement", [0, 1, 2, 3])
@pytest.mark.parametrize("model_cls", [xgboost.XGBClassifier, lightgbm.LGBMClassifier])
def test_fit_end_to_end(small_service, enhancement, model_cls):
    s = small_service
    X, y = three_classes(2000, 1)
    params = {"verbose": -1} if model_cls is lightgbm.LGBMClassifier else {}
    s.model_cls = model_cls
    if model_cls is lightgbm.LGBMClassifier and enhancement in (1, 3):
        with pytest.raises(ValueError, match="multi-class LGBMClassifier"):
            s.fit(enhancement=enhancement, n_jobs=1, n_estimators=20, **params)
        return
    m = s.fit(enhancement=enhancement, n_jobs=1, n_estimators=20, **params)
    assert m is s.model and s.fit_params["tree_idx"] == 0
    assert accuracy_score(y, s.predict(X)) > 0.85


def test_model_selection_end_to_end(small_service):
    s = small_service
    s.model_cls = xgboost.XGBClassifier
    scores, models = s.cross_validate(enhancement=3, return_model=True, n_jobs=1, n_estimators=5)
    assert len(scores) == len(models) == 5 and all(0.5 < v <= 1 for v in scores)
    assert s.holdout_validate(enhancement=1, n_jobs=1, n_estimators=5)[0] > 0.5
    best, table, model = s.grid_search({"n_estimators": [2, 6], "n_jobs": [1]}, enhancement=2,
                                       validation_method="hold-out validation")
    assert best["n_estimators"] in (2, 6) and len(table) == 2 and model is s.model


def test_grid_search_failed_candidates_take_the_error_score(small_service):
    s = small_service
    s.model_cls = xgboost.XGBClassifier
    best, table = s.grid_search({"max_depth": [2, "deep"], "n_jobs": [1], "n_estimators": [3]}, tree_indices=[0],
                                refit=False, error_score=-1.0)
    assert best == {"max_depth": 2, "n_estimators": 3, "n_jobs": 1}
    assert table["score"].tolist()[1] == -1.0
    with pytest.raises(Exception):
        s.grid_search({"max_depth": ["deep"], "n_jobs": [1]}, tree_indices=[0], error_score="raise")


def test_grid_search_warns_that_it_ignores_n_jobs(small_service):
    s = small_service
    s.model_cls = xgboost.XGBClassifier
    with pytest.warns(UserWarning, match="grid_search ignores n_jobs=4"):
        best, table = s.grid_search({"n_estimators": [2], "n_jobs": [1]}, tree_indices=[0], refit=False,
                                    n_jobs=4)
    assert best["n_estimators"] == 2 and len(table) == 1
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message="grid_search ignores")
        s.grid_search({"n_estimators": [2], "n_jobs": [1]}, tree_indices=[0], refit=False)


def test_refinement_sample_of_the_tree(small_service):
    s = small_service
    X, y, w = s._get_refinement_data(0)
    assert X.shape[1] == 6 and len(X) == len(y) == len(w) <= 300
    assert w.sum() == pytest.approx(6000)
    assert set(np.unique(y)) == {0, 1, 2}  # the rare class is in the sample
    data = s._get_resample_training_data(tree_idx=0, n_iter=3, level=0)
    a, b = (s._get_resample_iteration_data(data, k) for k in (0, 1))
    assert a[2].sum() == pytest.approx(6000) and not np.array_equal(a[0], b[0])
    assert s._n_refinement_rounds(300, 6000) > 0 and s._n_refinement_rounds(6000, 6000) == 0


# ---------------------------------------------------------------- quality

def uniform_scores(model_cls, X, y, Xt, yt, n, **params):
    out = []
    for seed in range(3):
        idx = np.random.default_rng(seed).choice(len(X), n, replace=False)
        m = model_cls(n_jobs=1, **params).fit(X[idx], y[idx])
        out.append(balanced_accuracy_score(yt, m.predict(Xt)))
    return out


def test_quality_three_classes_with_a_rare_class():
    X, y = three_classes(200_000, 0)
    Xt, yt = three_classes(100_000, 1)
    s = CoresetTreeServiceRIVEX(data_tuning_params={"coreset_size": [2000]}, coreset_params={"random_state": 0})
    s.build(X, y)
    assert s.model_cls is xgboost.XGBClassifier
    s.fit(n_jobs=1)
    pred = s.predict(Xt)
    full = xgboost.XGBClassifier(n_jobs=1, tree_method="hist").fit(X, y).predict(Xt)
    n = len(s._get_coreset_internal(tree_idx=0, purpose="fit")["w"])
    acc, full_acc = accuracy_score(yt, pred), accuracy_score(yt, full)
    bal = balanced_accuracy_score(yt, pred)
    uniform = uniform_scores(xgboost.XGBClassifier, X, y, Xt, yt, n, tree_method="hist")
    print(f"three classes: coreset {n} rows accuracy {acc:.4f} balanced {bal:.4f}; "
          f"all rows accuracy {full_acc:.4f}; uniform balanced {np.round(uniform, 4).tolist()}")
    assert acc > full_acc - 0.04
    assert bal > max(uniform) and bal > np.mean(uniform) + 0.1


def test_quality_lightgbm_binary_rare_class_with_enhancement():
    X, y = rare_binary(200_000, 0)
    Xt, yt = rare_binary(100_000, 1)
    s = CoresetTreeServiceRIVEX(data_tuning_params={"coreset_size": [2000]}, model_cls=lightgbm.LGBMClassifier,
                                coreset_params={"random_state": 0})
    s.build(X, y)
    s.fit(enhancement=3, n_jobs=1, verbose=-1)
    pred = s.predict(Xt)
    full = lightgbm.LGBMClassifier(n_jobs=1, verbose=-1).fit(X, y).predict(Xt)
    n = len(s._get_coreset_internal(tree_idx=0, purpose="fit")["w"])
    acc, full_acc = accuracy_score(yt, pred), accuracy_score(yt, full)
    bal = balanced_accuracy_score(yt, pred)
    uniform = uniform_scores(lightgbm.LGBMClassifier, X, y, Xt, yt, n, verbose=-1)
    print(f"binary, LightGBM, enhancement 3: coreset {n} rows accuracy {acc:.4f} balanced {bal:.4f}; "
          f"all rows accuracy {full_acc:.4f}; uniform balanced {np.round(uniform, 4).tolist()}")
    assert acc > full_acc - 0.04
    assert bal > max(uniform) and bal > np.mean(uniform) + 0.1
