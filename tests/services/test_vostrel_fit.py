"""Fitting a model on the service's coreset and predicting with it."""
import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression

from tessaryn.services._vostrel import CoresetServiceBase
from tessaryn.services.common import CoresetParams, PreprocessingParams


def coreset(n=40, seed=0, with_y=True):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    out = {"ind": np.arange(n), "X": X, "w": rng.uniform(0.5, 2.0, n)}
    if with_y:
        out["y"] = (X[:, 0] > 0).astype(int)
    return out


class Service(CoresetServiceBase):
    """A classification service whose coreset hook records its keywords and
    gives back `self.result`."""

    _is_supervised = True
    _is_classification = True
    model_cls = LogisticRegression

    def __init__(self, result=None, **kw):
        super().__init__(data_tuning_params=None, **kw)
        self.result = coreset() if result is None else result
        self.coreset_calls = []

    def _get_coreset_internal(self, **params):
        self.coreset_calls.append(params)
        return self.result

    def _build_internal(self, datasets, **params):
        pass


class Regression(Service):
    _is_classification = False


class Unsupervised(Service):
    _is_supervised = False
    _is_classification = False
    model_cls = KMeans


EMPTY = "<absent>"


@pytest.mark.parametrize("service_cls, given, model, model_params, class_weight, expected", [
    # classification: the first matching rule decides
    (Service, EMPTY, LogisticRegression(class_weight="balanced"), {}, None, True),
    (Service, EMPTY, None, {"class_weight": {0: 1, 1: 2}}, None, True),
    (Service, EMPTY, None, {}, {0: 1.0, 1: 3.0}, False),
    (Service, EMPTY, LogisticRegression(), {"class_weight": None}, None, EMPTY),
    (Service, "empty", LogisticRegression(class_weight="balanced"), {}, None, True),
    (Service, None, LogisticRegression(class_weight="balanced"), {}, None, EMPTY),
    (Service, False, LogisticRegression(class_weight="balanced"), {}, None, False),
    (Service, True, None, {}, {0: 1.0, 1: 3.0}, True),
    # regression: never added, changed or removed
    (Regression, EMPTY, LogisticRegression(class_weight="balanced"), {}, {0: 1.0}, EMPTY),
    (Regression, None, None, {}, None, None),
])
def test_inverse_class_weight_reaching_the_coreset_hook(service_cls, given, model, model_params,
                                                         class_weight, expected):
    s = service_cls(coreset_params=CoresetParams(class_weight=class_weight))
    params = {} if given == EMPTY else {"inverse_class_weight": given}
    s._fit(0, model=model, model_params=model_params, **params)
    (call,) = s.coreset_calls
    assert call.pop("purpose") == "fit" and call.pop("tree_idx") == 0
    assert call == ({} if expected == EMPTY else {"inverse_class_weight": expected})


def test_every_keyword_reaches_every_hook():
    seen = {}

    class Watching(Service):
        def _prepare_encoded_data(self, X, y, weights, params, **kw):
            seen["prepare"] = dict(params, extra=kw)
            return super()._prepare_encoded_data(X, y, weights, params, **kw)

        def _fit_internal(self, X, y, weights, model=None, params=None, preprocessing_info=None,
                          sparse_threshold=None, **model_params):
            seen["fit_internal"] = (dict(params), model_params, sparse_threshold, preprocessing_info)
            return super()._fit_internal(X, y, weights, model=model, params=params,
                                         preprocessing_info=preprocessing_info,
                                         sparse_threshold=sparse_threshold, **model_params)

        def _fit_after(self, model, params, preprocessing_info=None):
            seen["fit_after"] = dict(params)
            super()._fit_after(model, params, preprocessing_info=preprocessing_info)

    s = Watching()
    model = s._fit(3, model_params={"C": 0.5}, sparse_threshold=0.2, level=1, seq_from="a")
    assert s.coreset_calls == [{"purpose": "fit", "tree_idx": 3, "level": 1, "seq_from": "a"}]
    assert seen["prepare"] == {"level": 1, "seq_from": "a", "extra": {}}
    params, model_params, threshold, info = seen["fit_internal"]
    assert params == {"level": 1, "seq_from": "a"} and model_params == {"C": 0.5} and threshold == 0.2
    assert info == PreprocessingParams().to_dict()
    assert seen["fit_after"] == params
    assert model is s.model and model.C == 0.5
    assert s.preprocessing_info == PreprocessingParams().to_dict()


def test_base_encoding_and_kept_preprocessing_info():
    s = Service()
    prepared = s._prepare_encoded_data(X=s.result["X"], y=s.result["y"], weights=s.result["w"], params={},
                                       anything=1)
    rows, X, y, w = prepared["data"]
    assert np.array_equal(rows, np.arange(40)) and X is s.result["X"] and y is s.result["y"]
    assert w is s.result["w"]
    s._fit(0, model_params={})
    info = s.preprocessing_info
    assert info == PreprocessingParams().to_dict()
    s._fit(0, model_params={})
    assert s.preprocessing_info is not info  # a new dictionary for every fit


def test_extended_encoding_form_replaces_the_model_keywords():
    seen = {}

    class Extended(Service):
        def _prepare_encoded_data(self, X, y, weights, model, params, calc_replacements, model_params,
                                  sparse_threshold):
            seen.update(model=model, calc=calc_replacements, model_params=model_params,
                        threshold=sparse_threshold)
            return {"data": (None, X, y, weights), "preprocessing_info": {"encoded": True},
                    "model_params": {"C": 0.25}}

    s = Extended()
    s._fit(0, model_params={"C": 9.0}, sparse_threshold=0.5)
    assert seen == {"model": None, "calc": False, "model_params": {"C": 9.0}, "threshold": 0.5}
    assert s.model.C == 0.25 and s.preprocessing_info == {"encoded": True}
    for fit_params, flag in [({"refine": True, "resample": False}, True),
                             ({"refine": False, "resample": True}, True),
                             ({}, False)]:
        s.fit_params = fit_params
        s._fit(0, model_params={})
        assert seen["calc"] is flag
    # An extended form returning no model keywords: the interpreter's error.
    Extended._prepare_encoded_data = lambda self, X, y, weights, model, params, calc_replacements, \
        model_params, sparse_threshold: {"data": (None, X, y, weights), "preprocessing_info": {},
                                         "model_params": None}
    with pytest.raises(TypeError, match="must be a mapping, not NoneType"):
        s._fit(0, model_params={})


def test_a_given_model_is_fitted_in_place_and_kept():
    s = Service()
    given = LogisticRegression(C=5.0)
    assert s._fit(0, model=given, model_params={"max_iter": 50}) is given
    assert s.model is given and given.max_iter == 50 and given.C == 5.0 and hasattr(given, "coef_")
    first = given.coef_.copy()
    s.result = coreset(seed=1)
    assert s._fit(0, model=given, model_params={}) is given
    assert not np.array_equal(first, given.coef_)


def test_without_target_fits_unsupervised():
    s = Unsupervised(result=coreset(with_y=False))
    model = s._fit(0, model_params={"n_clusters": 2, "n_init": 1, "random_state": 0})
    assert model.cluster_centers_.shape == (2, 3)
    assert s._predict(np.zeros((2, 3))).shape == (2,)


@pytest.mark.parametrize("X", [np.zeros((0, 3)), np.zeros((5, 0))])
def test_empty_coreset_leaves_the_kept_model(X):
    s = Service()
    kept = s._fit(0, model_params={})
    info = s.preprocessing_info
    s.result = {"X": X, "y": np.zeros(len(X)), "w": np.ones(len(X))}
    with pytest.raises(ValueError) as e:
        s._fit(0, model_params={})
    assert str(e.value) == ("Can't fit on empty data! Check that the coreset contains data. Given X: "
                            f"{X} with shape: {X.shape}")
    assert s.model is kept and s.preprocessing_info is info


def test_failures_after_the_coreset_leave_the_kept_model():
    s = Service()
    kept = s._fit(0, model_params={})
    with pytest.raises(ValueError):  # the model's own refusal
        s._fit(0, model_params={"C": -1.0})
    s.result = {"X": np.ones((4, 2)), "y": np.array([0, 1, 0, 1]), "w": np.ones(4)}
    s._prepare_encoded_data = lambda **kw: {"data": (1, 2, 3), "preprocessing_info": {}}
    with pytest.raises(ValueError, match="not enough values to unpack"):
        s._fit(0, model_params={})
    assert s.model is kept


@pytest.mark.parametrize("call, argument", [
    (lambda s: s._fit(True), "tree_idx"),
    (lambda s: s._fit(None), "tree_idx"),
    (lambda s: s._fit(np.int64(0)), "tree_idx"),
    (lambda s: s._fit_after(LogisticRegression(), None), "params"),
    (lambda s: s._fit_after(LogisticRegression(), {}, preprocessing_info=[]), "preprocessing_info"),
    (lambda s: s._fit_internal(np.ones((2, 2)), None, None, preprocessing_info=[]), "preprocessing_info"),
    (lambda s: s._fit_internal(np.ones((2, 2)), None, None, sparse_threshold=0), "sparse_threshold"),
    (lambda s: s._fit(0, purpose="x"), "purpose"),
])
def test_type_errors(call, argument):
    with pytest.raises(TypeError, match=argument):
        call(Service())


def test_sparse_threshold_as_float_and_no_model_class():
    s = Service()
    s._fit_internal(s.result["X"], s.result["y"], s.result["w"], sparse_threshold=0.0)

    class NoModel(Service):
        model_cls = None

    with pytest.raises(TypeError):
        NoModel()._fit(0, model_params={})


def test_predicting_before_any_fit_says_to_fit_first():
    s = Service()
    for predict in (s._predict, s._predict_proba):
        with pytest.raises(NotFittedError, match="fit"):
            predict(np.zeros((1, 3)))
    s._fit(0, model_params={})
    X = np.random.default_rng(2).normal(size=(6, 3))
    assert np.array_equal(s._predict(X), s.model.predict(X))
    assert np.array_equal(s._predict_proba(X), s.model.predict_proba(X))
