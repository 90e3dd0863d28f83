import pickle

import joblib
import numpy as np
import pytest

import tessaryn.core.sklearn_extra.zorvic as zorvic_module
from tessaryn.core.sklearn_extra.zorvic import ZORVIC


@pytest.fixture
def rank2():
    """Six rows of rank 2 in three features."""
    rng = np.random.default_rng(0)
    return rng.normal(size=(6, 2)) @ rng.normal(size=(2, 3))


@pytest.fixture
def noisy():
    return np.random.default_rng(1).normal(size=(8, 4))


def test_rank_two_data_is_reproduced(rank2):
    est = ZORVIC()
    assert est.k == 2 and not hasattr(est, "model")
    assert est.fit(rank2) is est
    assert est.model.shape == (2, 3)
    assert est.predict(rank2).shape == (6, 2)
    assert est.cost(rank2) == pytest.approx(0.0, abs=1e-10)
    assert est.score(rank2) == -est.cost(rank2)


def test_model_rows_are_the_leading_right_singular_vectors(noisy):
    est = ZORVIC(k=3).fit(noisy)
    vt = np.linalg.svd(noisy, full_matrices=False)[2]
    np.testing.assert_allclose(est.model, vt[:3])
    np.testing.assert_allclose(est.predict(noisy), noisy @ vt[:3].T)
    residual = noisy - noisy @ vt[:3].T @ vt[:3]
    assert est.cost(noisy) == pytest.approx(np.sqrt((residual**2).sum()))


@pytest.mark.parametrize("k, n_components", [(0, 0), (1, 1), (4, 4), (10, 4), (None, 4)])
def test_number_of_components(noisy, k, n_components):
    est = ZORVIC(k).fit(noisy)
    assert est.model.shape == (n_components, 4)
    assert est.predict(noisy).shape == (8, n_components)
    if n_components == 0:
        assert est.cost(noisy) == pytest.approx(np.linalg.norm(noisy))


def test_sample_weight_goes_through_the_weighting_routine(monkeypatch, noisy):
    calls = []

    def fake_w_dot_X(X, w=None):
        calls.append(w)
        return np.asarray(X) * np.sqrt(w)[:, None]

    monkeypatch.setattr(zorvic_module, "w_dot_X", fake_w_dot_X)
    w = np.arange(1.0, 9.0)
    est = ZORVIC(k=2).fit(noisy, np.zeros(8), w)
    assert len(calls) == 1 and calls[0] is w
    vt = np.linalg.svd(noisy * np.sqrt(w)[:, None], full_matrices=False)[2]
    np.testing.assert_allclose(est.model, vt[:2])
    # the cost is unweighted
    assert est.cost(noisy) == pytest.approx(np.linalg.norm(noisy - noisy @ vt[:2].T @ vt[:2]))


def test_weights_change_the_fit(noisy):
    w = np.ones(8)
    w[0] = 1000.0
    plain = ZORVIC(k=1).fit(noisy)
    weighted = ZORVIC(k=1).fit(noisy, sample_weight=w)
    unit = ZORVIC(k=1).fit(noisy, sample_weight=np.ones(8))
    np.testing.assert_allclose(np.abs(unit.model), np.abs(plain.model))
    assert not np.allclose(np.abs(weighted.model), np.abs(plain.model))
    first_row = noisy[0] / np.linalg.norm(noisy[0])
    assert abs(weighted.model[0] @ first_row) > 0.99


def test_k_changed_after_construction_applies_at_next_fit(noisy):
    est = ZORVIC(k=1).fit(noisy)
    est.k = 3
    assert est.model.shape == (1, 4)
    assert est.fit(noisy).model.shape == (3, 4)


def test_cost_and_score_take_a_dict(noisy):
    est = ZORVIC().fit(noisy[:4])
    assert est.cost({"X": noisy}) == est.cost(noisy)
    assert est.score({"X": noisy}, y=[1, 2]) == -est.cost(noisy)
    with pytest.raises(KeyError):
        est.cost({"data": noisy})
    with pytest.raises(AttributeError):
        est.predict({"X": noisy})


@pytest.mark.parametrize("method", ["predict", "cost", "score"])
def test_unfitted(rank2, method):
    with pytest.raises(AttributeError):
        getattr(ZORVIC(), method)(rank2)


@pytest.mark.parametrize("k, exc", [(1.5, TypeError), ("2", TypeError)])
def test_k_that_is_no_slice_end(rank2, k, exc):
    with pytest.raises(exc):
        ZORVIC(k).fit(rank2)


def test_shape_mismatch_passes_through(rank2):
    est = ZORVIC().fit(rank2)
    with pytest.raises(ValueError):
        est.predict(np.ones((2, 5)))


@pytest.mark.parametrize("dump", ["pickle", "joblib"])
def test_round_trip(tmp_path, noisy, dump):
    est = ZORVIC(k=3).fit(noisy)
    if dump == "pickle":
        back = pickle.loads(pickle.dumps(est))
    else:
        joblib.dump(est, tmp_path / "z.joblib")
        back = joblib.load(tmp_path / "z.joblib")
    assert type(back) is ZORVIC and back.k == 3
    np.testing.assert_array_equal(back.model, est.model)
    assert back.score(noisy) == est.score(noisy)


@pytest.mark.parametrize("call, message", [
    (lambda z: ZORVIC(bogus=1), "ZORVIC.__init__() got an unexpected keyword argument 'bogus'"),
    (lambda z: ZORVIC(2, 3), "ZORVIC.__init__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda z: ZORVIC(**{"\udc80": 1}), "ZORVIC.__init__() got an unexpected keyword argument '\udc80'"),
    (lambda z: z.fit(), "ZORVIC.fit() missing 1 required positional argument: 'X'"),
    (lambda z: z.fit(None, None, None, None),
     "ZORVIC.fit() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda z: z.fit(None, weights=None), "ZORVIC.fit() got an unexpected keyword argument 'weights'"),
    (lambda z: z.fit(None, **{"\udc80": 1}), "ZORVIC.fit() got an unexpected keyword argument '\udc80'"),
    (lambda z: z.predict(), "ZORVIC.predict() missing 1 required positional argument: 'X'"),
    (lambda z: z.predict(None, None), "ZORVIC.predict() takes 2 positional arguments but 3 were given"),
    (lambda z: z.cost(y=None), "ZORVIC.cost() missing 1 required positional argument: 'X'"),
    (lambda z: z.cost(None, w=None), "ZORVIC.cost() got an unexpected keyword argument 'w'"),
    (lambda z: z.score(None, None, None),
     "ZORVIC.score() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda z: z.score(None, **{"\udc80": 1}), "ZORVIC.score() got an unexpected keyword argument '\udc80'"),
])
def test_wrong_calls_get_the_interpreters_messages(call, message):
    with pytest.raises(TypeError) as err:
        call(ZORVIC())
    assert str(err.value) == message


def test_class_shape():
    assert list(vars(ZORVIC))[:5] == ["__init__", "fit", "predict", "cost", "score"]
    assert "truncated SVD" in ZORVIC.__doc__
