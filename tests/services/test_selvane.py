"""DTMixin: the enhancement level, what fit and the model-selection
operations hand on, and the plain, refinement and resampling roads of the
fitting hook with real XGBoost, LightGBM and scikit-learn models."""
import math

import lightgbm
import numpy as np
import pytest
import xgboost
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import tessaryn.core.training.refinement.lgb as lgb_ref
import tessaryn.core.training.refinement.sklearn as sk_ref
import tessaryn.core.training.refinement.xgb as xgb_ref
from tessaryn.services.coreset_tree import _selvane
from tessaryn.services.coreset_tree._selvane import N_ESTIMATORS_DEFAULT, DTMixin


class XGBRegressor(xgboost.XGBRegressor):
    """XGBoost's regressor, recording each fit's rows and tree count."""

    def fit(self, X, y, **kw):
        self.__dict__.setdefault("fits", []).append((len(X), self.n_estimators))
        return super().fit(X, y, **kw)


class LGBMClassifier(lightgbm.LGBMClassifier):
    def fit(self, X, y, **kw):
        self.__dict__.setdefault("fits", []).append((len(X), self.n_estimators))
        return super().fit(X, y, **kw)


class Outside:
    """The next class in the service's hierarchy: records what it is handed."""

    def _record(self, op, kw):
        self.calls.append((op, kw))
        return op + " result"

    def fit(self, **kw):
        return self._record("fit", kw)

    def grid_search(self, **kw):
        return self._record("grid_search", kw)

    def cross_validate(self, **kw):
        return self._record("cross_validate", kw)

    def holdout_validate(self, **kw):
        return self._record("holdout_validate", kw)

    def seq_dependent_validate(self, **kw):
        return self._record("seq_dependent_validate", kw)

    def _get_default_preprocessing_stage(self, stage, model):
        return "auto" if stage is None else stage


class Tree:
    coreset_size = 40

    def get_tree_sum_build_indexes(self):
        return 1000

    def _compose_coreset_size(self, size, n):
        return size


def rows(n, seed, classes=2):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = np.digitize(X[:, 0], np.linspace(-1, 1, classes - 1)) if classes else 2 * X[:, 0]
    return X, y, np.full(n, 2.0)


class Service(DTMixin, Outside):
    model_cls = xgboost.XGBRegressor

    def __init__(self, n_refine=2, n_resample=4, classes=0):
        self.calls = []
        self.trees = [Tree()]
        self.n_refine, self.n_resample, self.classes = n_refine, n_resample, classes
        self.resamples = [rows(30 + k, 10 + k, classes) for k in range(10)]

    def _get_refinement_data(self, tree_idx, model, params, preprocessing_info=None, sparse_threshold=None):
        self.calls.append(("refinement data", tree_idx))
        return rows(50, 5, self.classes)

    def _n_refinement_rounds(self, coreset_size, n):
        self.calls.append(("refinement rounds", coreset_size, n))
        return self.n_refine

    def _n_resampling_rounds(self):
        return self.n_resample

    def _get_resample_training_data(self, **kw):
        self.calls.append(("resample data", kw))
        return "resamples"

    def _get_resample_iteration_data(self, data, k):
        assert data == "resamples"
        self.calls.append(("resample", k))
        return self.resamples[k]

    def hook(self, model=None, enhancement=0, classes=0, **model_params):
        self._set_fit_params(enhancement=enhancement)
        X, y, w = rows(60, 0, classes)
        return self._fit_internal(X, y, w, model=model, params={"level": 0}, preprocessing_info={},
                                  sparse_threshold=0.01, **model_params)

    def called(self, what):
        return [c for c in self.calls if c[0] == what]


def xgb(**kw):
    return XGBRegressor(n_jobs=1, max_depth=2, **kw)


# ---------------------------------------------------------------- enhancement

@pytest.mark.parametrize("enhancement, resample, refine", [(0, False, False), (1, False, True),
                                                           (2, True, False), (3, True, True)])
def test_enhancement_table(enhancement, resample, refine):
    s = Service()
    s._set_fit_params(enhancement=enhancement, tree_idx=2, other=1)
    assert list(s.fit_params.items()) == [("resample", resample), ("refine", refine), ("tree_idx", 2)]
    s._set_fit_params()
    assert s.fit_params == {"resample": False, "refine": False, "tree_idx": 0}


@pytest.mark.parametrize("bad", [4, -1, "1", None, 2.5])
def test_enhancement_out_of_table_is_refused_and_nothing_changes(bad):
    s = Service()
    with pytest.raises(ValueError) as e:
        s._set_fit_params(enhancement=bad)
    assert str(e.value) == f"`enhancement` must be a value from [0, 1, 2, 3], found {bad}"
    assert s.fit_params == {}
    s._set_fit_params(enhancement=3, tree_idx=1)
    with pytest.raises(ValueError):
        s.fit(enhancement=bad) if isinstance(bad, int) else s._set_fit_params(enhancement=bad)
    assert s.fit_params == {"resample": True, "refine": True, "tree_idx": 1}
    assert s.calls == []


def test_mixin_shape():
    assert N_ESTIMATORS_DEFAULT == 100
    assert [b.__name__ for b in DTMixin.__bases__] == ["ResampleMixin", "RefinementMixin"]
    assert [k for k in vars(DTMixin) if not k.startswith("__")] == [
        "_fit_internal", "_set_fit_params", "fit", "grid_search", "cross_validate", "holdout_validate",
        "seq_dependent_validate"]


# ---------------------------------------------------------------- what the operations hand on

def test_fit_records_and_hands_on():
    s = Service()
    model = object()
    assert s.fit(2, 1, "a", "b", 1, model, None, 1, depth=3) == "fit result"
    assert s.fit_params == {"resample": False, "refine": True, "tree_idx": 2}
    (op, kw), = s.calls
    assert list(kw.items()) == [("level", 1), ("seq_from", "a"), ("seq_to", "b"), ("model", model),
                                ("preprocessing_stage", "auto"), ("sparse_threshold", 1.0), ("depth", 3)]
    assert type(kw["sparse_threshold"]) is float


@pytest.mark.parametrize("kw", [{"tree_idx": True}, {"tree_idx": np.int64(0)}, {"level": None},
                                {"enhancement": 1.0}, {"sparse_threshold": None},
                                {"sparse_threshold": "0.1"}])
def test_fit_argument_types(kw):
    s = Service()
    with pytest.raises(TypeError, match=list(kw)[0]):
        s.fit(**kw)
    assert s.calls == [] and not hasattr(s, "fit_params")


@pytest.mark.parametrize("op, kw, passed", [
    ("cross_validate", {"tree_idx": 2, "enhancement": 1, "extra": 5},
     {"tree_idx": 2, "level": None, "model": None, "scoring": None, "return_model": False, "verbose": 0,
      "preprocessing_stage": "auto", "sparse_threshold": 0.01, "extra": 5}),
    ("holdout_validate", {"validation_size": 1, "enhancement": 1, "preprocessing_stage": "user"},
     {"tree_idx": 0, "level": None, "validation_size": 1.0, "model": None, "scoring": None,
      "return_model": False, "verbose": 0, "preprocessing_stage": "user", "sparse_threshold": 0.01}),
    ("seq_dependent_validate", {"tree_idx": 1, "seq_train_from": 1, "seq_validate_to": 9, "enhancement": 1},
     {"tree_idx": 1, "level": None, "seq_train_from": 1, "seq_train_to": None, "seq_validate_from": None,
      "seq_validate_to": 9, "model": None, "scoring": None, "return_model": False, "verbose": 0,
      "preprocessing_stage": "auto", "sparse_threshold": 0.01}),
])
def test_validations_record_tree_zero_and_hand_on(op, kw, passed):
    s = Service()
    assert getattr(s, op)(**kw) == op + " result"
    assert s.fit_params == {"resample": False, "refine": True, "tree_idx": 0}
    assert s.calls == [(op, passed)]
    assert list(s.calls[0][1]) == list(passed)


def test_grid_search_hands_on_with_nan_error_score():
    s = Service()
    s.grid_search({"a": [1]}, enhancement=3, validation_size=1)
    assert s.fit_params == {"resample": True, "refine": True, "tree_idx": 0}
    (op, kw), = s.calls
    assert list(kw) == ["param_grid", "tree_indices", "level", "validation_method", "model", "scoring", "refit",
                        "verbose", "preprocessing_stage", "sparse_threshold", "error_score", "validation_size",
                        "seq_train_from", "seq_train_to", "seq_validate_from", "seq_validate_to", "n_jobs"]
    assert math.isnan(kw["error_score"]) and kw["validation_size"] == 1.0 and kw["refit"] is True
    assert kw["validation_method"] == "cross validation"
    with pytest.raises(TypeError):
        s.grid_search({"a": [1]}, unknown=1)


@pytest.mark.parametrize("op, kw", [
    ("grid_search", {"param_grid": {}, "validation_method": None}),
    ("grid_search", {"param_grid": {}, "tree_indices": (0,)}),
    ("grid_search", {"param_grid": {}, "n_jobs": 1.0}),
    ("cross_validate", {"verbose": True}),
    ("cross_validate", {"tree_idx": np.int64(0)}),
    ("holdout_validate", {"validation_size": None}),
    ("seq_dependent_validate", {"enhancement": None}),
])
def test_validation_argument_types(op, kw):
    s = Service()
    with pytest.raises(TypeError, match=[k for k in kw if k != "param_grid"][0]):
        getattr(s, op)(**kw)
    assert s.calls == [] and not hasattr(s, "fit_params")


def test_validation_with_bad_enhancement_calls_nothing():
    s = Service()
    with pytest.raises(ValueError, match="found 4"):
        s.seq_dependent_validate(enhancement=4)
    assert s.calls == [] and s.fit_params == {}
    assert s.cross_validate(level=None) == "cross_validate result"


# ---------------------------------------------------------------- the fitting hook

def test_plain_road_with_any_model_and_the_tree_looked_up():
    s = Service()
    m = s.hook(model=xgb(n_estimators=3))
    assert m.get_booster().num_boosted_rounds() == 3 and m.fits == [(60, 3)]
    s.trees = []
    with pytest.raises(IndexError):
        s.hook(model=xgb(n_estimators=3))


@pytest.mark.parametrize("model", [DecisionTreeClassifier(max_depth=2), "linear"])
def test_models_outside_the_table_fit_plainly(model):
    from sklearn.linear_model import LinearRegression

    model = LinearRegression() if model == "linear" else model
    s = Service(classes=2)
    assert s.hook(model=model, enhancement=3, classes=2) is model
    assert s.calls == [] and hasattr(model, "n_features_in_")


def test_sklearn_regressor_is_refined_not_resampled(monkeypatch):
    seen = []
    monkeypatch.setattr(sk_ref, "refine_tree", lambda *a: seen.append(a) or "refined")
    s = Service()
    model = DecisionTreeRegressor(max_depth=2)
    assert s.hook(model=model, enhancement=3) == "refined"
    (m, Xr, yr, wr), = seen
    assert m is model and hasattr(model, "tree_") and len(Xr) == 50
    assert s.called("resample data") == [] and s.called("refinement rounds") == [("refinement rounds", 40, 1000)]


@pytest.mark.parametrize("given, model_tree_method, want", [({}, None, "hist"), ({}, "approx", "hist"),
                                                            ({"tree_method": "approx"}, None, "approx")])
def test_xgboost_tree_method(given, model_tree_method, want):
    s = Service()
    m = s.hook(model=xgb(n_estimators=1, tree_method=model_tree_method), **given)
    assert m.tree_method == want
    s.model_cls = XGBRegressor
    assert s.hook(n_estimators=1, n_jobs=1, **given).tree_method == want


def test_default_model_built_from_model_params():
    s = Service()
    s.model_cls = XGBRegressor
    m = s.hook(n_estimators=2, n_jobs=1, max_depth=1)
    assert type(m) is XGBRegressor and m.max_depth == 1 and m.get_booster().num_boosted_rounds() == 2


@pytest.mark.parametrize("n_estimators, n_resample, fits, resamples", [
    (10, 4, [(60, 1), (30, 1), (31, 1), (32, 1), (32, 6)], [0, 1, 2]),
    (3, 5, [(60, 1), (30, 1), (31, 1)], [0, 1]),
    (None, 2, [(60, 1), (30, 1), (30, N_ESTIMATORS_DEFAULT - 2)], [0]),
])
def test_resampling_rounds(n_estimators, n_resample, fits, resamples):
    s = Service(n_resample=n_resample)
    m = s.hook(model=xgb(n_estimators=n_estimators), enhancement=2)
    assert m.fits == fits
    assert [k for _, k in s.called("resample")] == resamples
    total = n_estimators or N_ESTIMATORS_DEFAULT
    assert m.n_estimators == total and m.get_booster().num_boosted_rounds() == total
    (_, kw), = s.called("resample data")
    assert kw["n_iter"] == min(total, n_resample) and kw["level"] == 0 and kw["tree_idx"] == 0
    assert s.called("refinement data") == []


def test_resampling_with_refinement_refines_the_first_rounds(monkeypatch):
    seen = []
    monkeypatch.setattr(xgb_ref, "refine_iteration",
                        lambda booster, dm, current_iteration: seen.append((booster.num_boosted_rounds(),
                                                                            current_iteration)))
    s = Service(n_refine=2, n_resample=4)
    m = s.hook(model=xgb(n_estimators=6), enhancement=3)
    assert seen == [(1, 0), (2, 1)]
    assert m.get_booster().num_boosted_rounds() == 6


def test_lightgbm_resampling_refines_with_the_weights(monkeypatch):
    seen = []
    monkeypatch.setattr(lgb_ref, "refine_iteration_clf",
                        lambda booster, X, y, weights=None: seen.append((booster.current_iteration(), weights)))
    s = Service(n_refine=2, n_resample=3, classes=2)
    m = s.hook(model=LGBMClassifier(n_estimators=5, verbose=-1, n_jobs=1, min_child_samples=2), enhancement=3,
               classes=2)
    assert [i for i, _ in seen] == [1, 2]
    assert all(np.array_equal(w, np.full(50, 2.0)) for _, w in seen)
    assert m.booster_.current_iteration() == 5 and m.n_estimators == 5


def test_xgboost_refinement_road_callback_lists(monkeypatch):
    made = []

    class Callback(xgboost.callback.TrainingCallback):
        def __init__(self, **kw):
            super().__init__()
            made.append(kw)

    monkeypatch.setattr(xgb_ref, "RefinementCallbackXGB", Callback)
    s = Service(n_refine=3)
    m = s.hook(model=xgb(n_estimators=2), enhancement=1)
    assert m.callbacks is None and len(made) == 1
    assert made[0]["n_refinement_steps"] == 3 and made[0]["is_classification"] is False
    assert made[0]["model_params"]["n_estimators"] == 2
    assert isinstance(made[0]["dmatrix"], xgboost.DMatrix) and made[0]["dmatrix"].num_row() == 50
    own = xgboost.callback.TrainingCallback()
    m = s.hook(model=xgb(n_estimators=2, callbacks=[own]), enhancement=1)
    assert m.callbacks == [own]


def test_xgboost_failed_fit_leaves_no_refinement_callback(monkeypatch):
    s = Service()
    model = xgb(n_estimators=2)
    monkeypatch.setattr(model, "fit", lambda **kw: (_ for _ in ()).throw(RuntimeError("fit failed")))
    with pytest.raises(RuntimeError, match="fit failed"):
        s.hook(model=model, enhancement=1)
    assert model.callbacks is None


def test_xgboost_refinement_really_refines():
    s = Service(n_refine=2)
    m = s.hook(model=xgb(n_estimators=2, reg_lambda=0.0, learning_rate=1.0), enhancement=1)
    Xr, yr, _ = rows(50, 5, 0)
    assert np.mean(np.abs(m.predict(Xr) - yr)) < 1.0


def test_lightgbm_refinement_road(monkeypatch):
    made = []
    monkeypatch.setattr(lgb_ref, "RefinementCallbackLGB", lambda **kw: made.append(kw) or (lambda env: None))
    s = Service(n_refine=4, classes=2)
    m = s.hook(model=LGBMClassifier(n_estimators=3, verbose=-1, n_jobs=1), enhancement=1, classes=2)
    kw, = made
    assert kw["n_refinement_steps"] == 4 and kw["is_classification"] is True
    assert np.array_equal(kw["sample_weight"], np.full(50, 2.0))
    assert m.fits == [(60, 3)]


@pytest.mark.parametrize("enhancement", [1, 3])
def test_multiclass_lightgbm_refinement_refused_before_any_fit(enhancement):
    s = Service(classes=3, n_resample=3)
    model = LGBMClassifier(n_estimators=7, verbose=-1, n_jobs=1)
    with pytest.raises(ValueError) as e:
        s.hook(model=model, enhancement=enhancement, classes=3)
    assert str(e.value) == "Refinement for multi-class LGBMClassifier is not supported."
    assert "fits" not in vars(model) and model.n_estimators == 7


def test_multiclass_lightgbm_resampling_without_refinement_is_fine():
    s = Service(classes=3, n_resample=2)
    m = s.hook(model=LGBMClassifier(n_estimators=3, verbose=-1, n_jobs=1, min_child_samples=2), enhancement=2,
               classes=3)
    assert m.booster_.current_iteration() == 3


def test_failed_resampling_restores_the_tree_count():
    s = Service(n_resample=4)

    def broken(data, k):
        if k == 1:
            raise RuntimeError("no sample")
        return s.resamples[k]

    s._get_resample_iteration_data = broken
    model = xgb(n_estimators=10)
    with pytest.raises(RuntimeError, match="no sample"):
        s.hook(model=model, enhancement=2)
    assert model.n_estimators == 10


def test_zero_resampling_rounds_fit_plainly():
    s = Service(n_resample=0)
    m = s.hook(model=xgb(n_estimators=4), enhancement=2)
    assert m.fits == [(60, 4)] and m.get_booster().num_boosted_rounds() == 4


@pytest.mark.parametrize("lib, version, refined, resampled", [
    ("xgboost", "1.5.2", False, True),
    ("xgboost", "1.10.0", True, True),
    ("xgboost", "2.0.3", True, True),
    ("lightgbm", "2.3.1", False, False),
    ("lightgbm", "10.0.0", True, True),
])
def test_library_gates_compare_versions_as_numbers(monkeypatch, lib, version, refined, resampled):
    monkeypatch.setattr({"xgboost": xgboost, "lightgbm": lightgbm}[lib], "__version__", version)
    monkeypatch.setattr(xgb_ref, "refine_iteration", lambda *a, **k: None)
    monkeypatch.setattr(lgb_ref, "refine_iteration", lambda *a, **k: None)
    s = Service(n_resample=2)
    model = xgb(n_estimators=3) if lib == "xgboost" else lightgbm.LGBMRegressor(n_estimators=3, verbose=-1,
                                                                                 n_jobs=1)
    s.hook(model=model, enhancement=3)
    assert bool(s.called("refinement data")) is refined
    assert bool(s.called("resample data")) is resampled


@pytest.mark.parametrize("kw, error", [
    ({"params": type("D", (dict,), {})()}, TypeError),
    ({"preprocessing_info": []}, TypeError),
    ({"sparse_threshold": None}, TypeError),
])
def test_fit_hook_argument_types(kw, error):
    s = Service()
    s._set_fit_params()
    X, y, w = rows(20, 0, 0)
    with pytest.raises(error, match=list(kw)[0]):
        s._fit_internal(X, y, w, model=xgb(n_estimators=1), **kw)


def test_fit_hook_needs_recorded_enhancement():
    s = Service()
    X, y, w = rows(20, 0, 0)
    with pytest.raises(AttributeError):
        s._fit_internal(X, y, w, model=xgb(n_estimators=1))
    s.fit_params = {"refine": False, "resample": False}
    with pytest.raises(AssertionError):
        s._fit_internal(X, y, w, model=xgb(n_estimators=1))


def test_model_names_read_at_call_time(monkeypatch):
    monkeypatch.setattr(_selvane, "get_model_name", lambda m: "Other")
    s = Service(n_resample=3)
    m = s.hook(model=xgb(n_estimators=2), enhancement=3)
    assert m.fits == [(60, 2)] and s.calls == []


HOSTILE = r'''
import numpy as np, xgboost
from tessaryn.services.coreset_tree._selvane import DTMixin
from tessaryn.services.coreset.ostrin import CoresetServiceLG
from tessaryn.services.coreset_tree.rivex import CoresetTreeServiceRIVEX

class Tree:
    coreset_size = 5
    def get_tree_sum_build_indexes(self): return 10 ** 40
    def _compose_coreset_size(self, s, n): return s

class S(DTMixin):
    model_cls = xgboost.XGBRegressor
    trees = [Tree()]
    def _n_resampling_rounds(self): return 10 ** 40
    def _n_refinement_rounds(self, a, b): return object()
    def _get_refinement_data(self, *a, **k): return None, None, None
    def _get_resample_training_data(self, **k): return None
    def _get_resample_iteration_data(self, d, k): return 1

class Huge(xgboost.XGBRegressor):
    pass

X, y, w = np.zeros((4, 2)), np.zeros(4), np.ones(4)
cases = [
    lambda s: s._fit_internal(X, y, w, model=xgboost.XGBRegressor(n_estimators=10 ** 40, n_jobs=1)),
    lambda s: s._fit_internal(X, y, w, model=object()),
    lambda s: s._fit_internal(X, y, w, model=xgboost.XGBRegressor(n_jobs=1), sparse_threshold=b"1"),
    lambda s: s._fit_internal(X[:0], y[:0], w[:0], model=xgboost.XGBRegressor(n_jobs=1)),
    lambda s: s._set_fit_params(enhancement=np.array([1, 2])),
    lambda s: s.fit(enhancement=1, sparse_threshold=float("nan")),
]
for enhancement in range(4):
    for fp in ({"refine": 1, "resample": 1, "tree_idx": 0}, [], {"refine": 1, "resample": 0, "tree_idx": 5}):
        for k, case in enumerate(cases):
            if k == 0 and enhancement < 2:
                continue  # a plain fit would grow all those trees
            s = S()
            s._set_fit_params(enhancement=enhancement)
            s.fit_params = fp if not isinstance(fp, dict) else dict(fp, refine=enhancement & 1,
                                                                         resample=enhancement & 2)
            try:
                case(s)
            except Exception:
                pass

s = CoresetServiceLG(coreset_params={"class_weight": {0: "x"}})
for coreset in (None, object(), type("C", (), {"y_encoded": "abc", "_decode_classes": lambda self, e: e})()):
    s.coreset = coreset
    s._get_coreset_internal = lambda **kw: {"ind": np.arange(3), "w": np.ones(3)}
    try:
        s.get_coreset()
    except Exception:
        pass
for dp in (object(), {1: 2}, "text", [("a", 1)]):
    try:
        CoresetTreeServiceRIVEX(data_params=dp, coreset_params={"enable_estimation": True})
    except Exception:
        pass
print("survived")
'''


def test_hostile_inputs_never_take_the_interpreter_down():
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", HOSTILE], capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "survived" in done.stdout
