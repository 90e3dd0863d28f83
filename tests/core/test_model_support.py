"""Model-side support of the decision-tree and single-coreset services: the
linear coresets, the weighted PCA, the scikit-learn estimator exports and
the leaf refinement of XGBoost boosters and scikit-learn trees."""
import importlib

import numpy as np
import pytest
import xgboost
from sklearn.decomposition import PCA
from sklearn.tree import DecisionTreeRegressor

import tessaryn.core.sklearn_extra as sklearn_extra
from tessaryn.core.coreset import CoresetReg, CoresetSVD
from tessaryn.core.sklearn_extra import WPCA
from tessaryn.core.training.refinement import xgb as xgb_ref
from tessaryn.core.training.refinement.sklearn import refine_tree


@pytest.mark.parametrize("name, home", [("ZORVIC", "tessaryn.core.sklearn_extra.zorvic"),
                                        ("kmeans_plusplus_w", "tessaryn.core.sklearn_extra.wkmeans_plusplus"),
                                        ("WPCA", "tessaryn.core.sklearn_extra.wpca")])
def test_sklearn_extra_exports(name, home):
    assert getattr(sklearn_extra, name) is getattr(importlib.import_module(home), name)
    assert name in sklearn_extra.__all__


def test_linear_coresets_sample_weighted_rows():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(2000, 4))
    y = X @ np.array([1.0, -2.0, 0.5, 0.0]) + rng.normal(size=2000)
    y[:5] += 100.0  # far from the fit: the regression coreset keeps them
    reg = CoresetReg(random_state=0).build(X, y, coreset_size=200)
    idx, w = reg.get_index_weights()
    assert set(range(5)) <= set(np.asarray(idx).tolist())
    assert w.sum() == pytest.approx(2000, rel=0.2)
    with pytest.raises(ValueError, match="needs the targets"):
        CoresetReg().build(X, None, coreset_size=10)
    svd = CoresetSVD(random_state=0).build(X, coreset_size=100)
    assert len(svd.get_index_weights()[0]) > 0


def test_wpca_weights_count_as_repeated_rows():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 5)) * np.array([5, 3, 1, 0.5, 0.1])
    counts = rng.integers(1, 4, size=300)
    weighted = WPCA(n_components=2).fit(X, sample_weight=counts.astype(float))
    repeated = PCA(n_components=2).fit(np.repeat(X, counts, axis=0))
    assert np.allclose(np.abs(weighted.components_), np.abs(repeated.components_), atol=1e-8)
    assert np.allclose(weighted.mean_, repeated.mean_)
    Z = weighted.transform(X)
    assert Z.shape == (300, 2)
    assert np.allclose(weighted.inverse_transform(Z), (X - weighted.mean_) @ weighted.components_.T
                       @ weighted.components_ + weighted.mean_)
    with pytest.raises(ValueError, match="sample_weight"):
        WPCA().fit(X, sample_weight=np.zeros(300))


def test_refine_tree_sets_weighted_leaf_means():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 2))
    tree = DecisionTreeRegressor(max_depth=2, random_state=0).fit(X, X[:, 0])
    Xr = rng.normal(size=(300, 2))
    yr = np.full(300, 5.0)
    w = np.ones(300)
    yr[:10], w[:10] = np.nan, 0.0  # dropped, as rows of zero weight
    leaves = tree.apply(Xr)
    untouched = sorted(set(tree.apply(X)) - set(leaves[10:]))
    before = tree.tree_.value[untouched, 0, 0].copy()
    assert refine_tree(tree, Xr, yr, w) is tree
    assert np.allclose(tree.predict(Xr[10:]), 5.0)
    assert np.allclose(tree.tree_.value[untouched, 0, 0], before)


def test_refine_tree_weights_the_mean():
    X = np.array([[0.0], [1.0]])
    tree = DecisionTreeRegressor(max_depth=1).fit(X, [0.0, 1.0])
    refine_tree(tree, np.zeros((3, 1)), np.array([1.0, 2.0, 10.0]), np.array([1.0, 3.0, 0.0]))
    assert tree.predict([[0.0]])[0] == pytest.approx(7.0 / 4.0)


# ---------------------------------------------------------------- XGBoost refinement

def _reg_data(seed=0, n=400):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, 2.0 * X[:, 0] + rng.normal(scale=0.1, size=n)


def _leaf_values(booster, it):
    import json

    model = json.loads(booster.save_raw("json"))
    trees = model["learner"]["gradient_booster"]["model"]["trees"]
    return [np.asarray(trees[t]["split_conditions"]) for t in xgb_ref._iteration_trees(model, it)]


def test_xgb_regression_refinement_follows_the_leaf_rule():
    X, y = _reg_data()
    model = xgboost.XGBRegressor(n_jobs=1, n_estimators=3, max_depth=2, learning_rate=0.5, reg_lambda=1.0,
                                 reg_alpha=0.0, tree_method="hist", base_score=0.0).fit(X, y)
    booster = model.get_booster()
    Xr, _ = _reg_data(1, 200)
    yr = np.full(200, 3.0)
    w = np.linspace(0.5, 2.0, 200)
    dm = xgboost.DMatrix(Xr, label=yr, weight=w)
    before = booster.predict(xgboost.DMatrix(Xr), output_margin=True, iteration_range=(0, 1))
    xgb_ref.refine_iteration(booster, dm, current_iteration=1)
    # iteration 1 gets (sum w * (y - margin before it)) / (sum w + lambda) * lr per leaf
    leaves = booster.predict(xgboost.DMatrix(Xr), pred_leaf=True)[:, 1].astype(int)
    values = _leaf_values(booster, 1)[0]
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        want = (w[rows] * (yr[rows] - before[rows])).sum() / (w[rows].sum() + 1.0) * 0.5
        assert values[leaf] == pytest.approx(want, rel=1e-4)
    # the training configuration is kept
    assert '"eta":"0.5"' in booster.save_config().replace(" ", "")


def test_xgb_refinement_keeps_unreached_leaves_and_checks_the_iteration():
    X, y = _reg_data()
    model = xgboost.XGBRegressor(n_jobs=1, n_estimators=2, max_depth=3, tree_method="hist").fit(X, y)
    booster = model.get_booster()
    before = _leaf_values(booster, 0)[0]
    far = np.full((5, 3), 50.0)  # every row in one leaf
    xgb_ref.refine_iteration(booster, xgboost.DMatrix(far, label=np.zeros(5)), current_iteration=0)
    after = _leaf_values(booster, 0)[0]
    assert (after != before).sum() == 1
    with pytest.raises(ValueError, match="no iteration 5"):
        xgb_ref.refine_iteration(booster, xgboost.DMatrix(far, label=np.zeros(5)), current_iteration=5)
    with pytest.raises(TypeError):
        xgb_ref.refine_iteration(booster, xgboost.DMatrix(far, label=np.zeros(5)), current_iteration=1.0)


@pytest.mark.parametrize("n_classes", [2, 3])
def test_xgb_classification_refinement_newton_step(n_classes):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(600, 2))
    y = (X[:, 0] > 0).astype(int) + (n_classes == 3) * (X[:, 1] > 0.5)
    model = xgboost.XGBClassifier(n_jobs=1, n_estimators=2, max_depth=2, learning_rate=0.3, reg_lambda=1.0,
                                  tree_method="hist").fit(X, y)
    booster = model.get_booster()
    Xr = rng.normal(size=(300, 2))
    yr = (Xr[:, 0] > 0).astype(int) + (n_classes == 3) * (Xr[:, 1] > 0.5)
    d = xgboost.DMatrix(Xr)
    margin_before = booster.predict(d, output_margin=True, iteration_range=(0, 1)).reshape(300, -1)
    xgb_ref.refine_iteration_clf(booster, xgboost.DMatrix(Xr, label=yr), current_iteration=1)
    k = margin_before.shape[1]
    if k == 1:
        p = 1 / (1 + np.exp(-margin_before))
        target, ct = yr.reshape(-1, 1), 1.0
    else:
        p = np.exp(margin_before - margin_before.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        target, ct = np.eye(k)[yr], 2.0
    leaves = booster.predict(d, pred_leaf=True).reshape(300, -1)[:, -k:].astype(int)
    for t, values in enumerate(_leaf_values(booster, 1)):
        for leaf in np.unique(leaves[:, t]):
            rows = leaves[:, t] == leaf
            g = (p[rows, t] - target[rows, t]).sum()
            h = (ct * p[rows, t] * (1 - p[rows, t])).sum()
            assert values[leaf] == pytest.approx(-g / (h + 1.0) * 0.3, rel=1e-4, abs=1e-7)


@pytest.mark.parametrize("steps, refined", [(0, []), (2, [0, 1]), ("all", [0, 1, 2, 3])])
def test_xgb_callback_refines_the_first_iterations(monkeypatch, steps, refined):
    seen = []
    monkeypatch.setattr(xgb_ref, "refine_iteration", lambda b, d, current_iteration: seen.append(current_iteration))
    X, y = _reg_data()
    cb = xgb_ref.RefinementCallbackXGB(dmatrix=xgboost.DMatrix(X, label=y), model_params={},
                                       n_refinement_steps=steps, is_classification=False)
    assert isinstance(cb, xgboost.callback.TrainingCallback)
    xgboost.XGBRegressor(n_jobs=1, n_estimators=4, callbacks=[cb]).fit(X, y)
    assert seen == refined


def test_xgb_callback_refinement_is_kept_by_the_fitted_model():
    X, y = _reg_data()
    Xr, _ = _reg_data(3, 300)
    yr = 2.0 * Xr[:, 0] + 4.0  # shifted targets: refined leaves follow them
    cb = xgb_ref.RefinementCallbackXGB(dmatrix=xgboost.DMatrix(Xr, label=yr), n_refinement_steps="all")
    refined = xgboost.XGBRegressor(n_jobs=1, n_estimators=30, max_depth=3, callbacks=[cb]).fit(X, y)
    plain = xgboost.XGBRegressor(n_jobs=1, n_estimators=30, max_depth=3).fit(X, y)
    assert abs(np.mean(refined.predict(Xr) - yr)) < 0.5 < abs(np.mean(plain.predict(Xr) - yr))
