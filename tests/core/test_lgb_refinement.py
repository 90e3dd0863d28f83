"""Leaf refinement of LightGBM boosters: the leaf values against their
formulas on real boosters, the two leaf-writing roads, and the training
callback inside real fits against refining each iteration in turn."""
import copy
import re
import pickle

import lightgbm as lgb
import numpy as np
import pytest

from _support import assert_survived, run_python, type_message
from tessaryn.core.training.refinement import lgb as R

RNG = np.random.default_rng(7)
X = RNG.normal(size=(400, 4))
Y = 2 * X[:, 0] + X[:, 1] + RNG.normal(size=400) * 0.1
Y2 = (X[:, 0] + 0.3 * X[:, 1] > 0).astype(int)
Y3 = np.digitize(X[:, 0], [-0.4, 0.4])
XR = RNG.normal(size=(150, 4))
YR = 2 * XR[:, 0] + XR[:, 1] + 0.5
YR2 = (XR[:, 0] > 0.2).astype(int)
YR3 = np.digitize(XR[:, 0], [-0.3, 0.5])
WR = RNG.uniform(0.2, 3.0, size=150)

SMALL = dict(n_estimators=4, num_leaves=8, min_child_samples=5, verbose=-1, n_jobs=1,
             random_state=0)


# ----------------------------------------------------------------- helpers

def leaf_values(booster, tree_index):
    """{leaf index: value} of one tree, read from the model description."""
    per_iter = booster.num_model_per_iteration()
    dump = booster.dump_model(start_iteration=tree_index // per_iter, num_iteration=1)
    node = dump["tree_info"][tree_index % per_iter]["tree_structure"]
    out, stack = {}, [node]
    while stack:
        node = stack.pop()
        if "leaf_index" in node:
            out[node["leaf_index"]] = node["leaf_value"]
        elif "left_child" in node:
            stack += [node["left_child"], node["right_child"]]
        else:  # a tree of one leaf
            out[0] = node["leaf_value"]
    return out


def soft(s, alpha):
    return np.sign(s) * max(abs(s) - alpha, 0.0)


def expected_regression(booster, i, y, w, lr, lam, alpha):
    leaves = booster.predict(XR, start_iteration=i, num_iteration=1, pred_leaf=True).ravel()
    target = y if i == 0 else y - booster.predict(XR, start_iteration=0, num_iteration=i)
    w = np.ones_like(target) if w is None else w
    out = {}
    for leaf in np.unique(leaves):
        m = (leaves == leaf) & np.isfinite(target)
        if m.any():
            out[int(leaf)] = soft(np.sum(target[m] * w[m]), alpha) / (w[m].sum() + lam) * lr
    return out


def expected_classification(booster, i, y, w, lr, lam, alpha):
    leaves = booster.predict(XR, start_iteration=i, num_iteration=1, pred_leaf=True)
    k = leaves.shape[1]
    if k == 1:
        onehot, ct = y[:, None].astype(float), 1.0
    else:
        onehot, ct = np.eye(k)[y], 2.0
    if i == 0:
        p = np.full(onehot.shape, 0.5 if k == 1 else 1.0 / k)
    else:
        p = booster.predict(XR, start_iteration=0, num_iteration=i).reshape(len(y), -1)
    g, h = p - onehot, ct * p * (1 - p)
    w = np.ones(len(y)) if w is None else w
    out = {}
    for t in range(k):
        for leaf in np.unique(leaves[:, t]):
            m = leaves[:, t] == leaf
            out[(i * k + t, int(leaf))] = (-soft(np.sum(g[m, t] * w[m]), alpha)
                                           / (np.sum(h[m, t] * w[m]) + lam) * lr)
    return out


def regressor(**kw):
    return lgb.LGBMRegressor(**{**SMALL, **kw}).fit(X, Y).booster_


def classifier(y, **kw):
    return lgb.LGBMClassifier(**{**SMALL, **kw}).fit(X, y).booster_


def trees(booster):
    """The booster's trees as text (the model string without its parameters)."""
    text = booster.model_to_string()
    return text[:text.index("end of trees")]


class Env:
    def __init__(self, model, iteration):
        self.model, self.iteration = model, iteration


# ----------------------------------------------------------------- regression

@pytest.mark.parametrize("weights", [None, WR], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("lr, lam, alpha", [(0.1, 0.0, 0.0), (0.3, 2.0, 0.7)],
                         ids=["plain", "regularised"])
@pytest.mark.parametrize("iteration", [0, 2, None])
def test_regression_leaves_follow_the_formula(weights, lr, lam, alpha, iteration):
    b = regressor(learning_rate=lr, reg_lambda=lam, reg_alpha=alpha)
    i = b.current_iteration() - 1 if iteration is None else iteration
    y = YR.copy()
    y[::17] = np.nan  # dropped rows
    y[5] = np.inf
    before = leaf_values(b, i)
    want = expected_regression(b, i, y, weights, lr, lam, alpha)
    R.refine_iteration(b, XR, y, weights, iteration)
    got = leaf_values(b, i)
    assert got.keys() == before.keys()
    for leaf, value in got.items():
        # a leaf no refinement row reaches keeps its value
        assert value == pytest.approx(want.get(leaf, before[leaf]), rel=1e-12, abs=1e-15)


def test_regression_leaf_value_does_not_scale_with_the_weights():
    values = []
    for scale in (1.0, 1000.0):
        b = regressor()
        R.refine_iteration(b, XR, YR, WR * scale, 1)
        values.append(leaf_values(b, 1))
    assert values[0] == pytest.approx(values[1], rel=1e-12)


def test_regression_leaf_with_only_non_finite_targets_keeps_its_value():
    # the first tree's leaves carry the base score: wiping one would lose it
    b = regressor()
    leaves = b.predict(XR, start_iteration=0, num_iteration=1, pred_leaf=True).ravel()
    lost = np.bincount(leaves).argmax()
    y = YR.copy()
    y[leaves == lost] = np.resize([np.nan, np.inf, -np.inf], np.sum(leaves == lost))
    before = leaf_values(b, 0)
    R.refine_iteration(b, XR, y, None, 0)
    after = leaf_values(b, 0)
    assert after[lost] == before[lost] != 0
    assert all(after[k] != before[k] for k in np.unique(leaves) if k != lost)


# ----------------------------------------------------------------- classification

@pytest.mark.parametrize("y_train, y_ref", [(Y2, YR2), (Y3, YR3)], ids=["binary", "3-class"])
@pytest.mark.parametrize("weights", [None, WR], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("lr, lam, alpha", [(0.1, 0.0, 0.0), (0.2, 1.5, 0.3)],
                         ids=["plain", "regularised"])
@pytest.mark.parametrize("iteration", [0, 3])
def test_classification_leaves_follow_the_newton_step(y_train, y_ref, weights, lr, lam, alpha,
                                                      iteration):
    b = classifier(y_train, learning_rate=lr, reg_lambda=lam, reg_alpha=alpha)
    k = b.num_model_per_iteration()
    before = {t: leaf_values(b, t) for t in range(iteration * k, iteration * k + k)}
    want = expected_classification(b, iteration, y_ref, weights, lr, lam, alpha)
    others = {t: leaf_values(b, t) for t in range(b.num_trees()) if t not in before}
    R.refine_iteration_clf(b, XR, y_ref, weights, iteration)
    for t in before:  # tree i * k + t holds position t of iteration i
        for leaf, value in leaf_values(b, t).items():
            assert value == pytest.approx(want.get((t, leaf), before[t][leaf]), rel=1e-12,
                                          abs=1e-15)
    assert {t: leaf_values(b, t) for t in others} == others


def test_binary_iteration_zero_example():
    # every row has p = 0.5 and hess = 0.25 at iteration 0
    b = classifier(Y2, reg_lambda=1.0, learning_rate=0.2)
    leaves = b.predict(XR, start_iteration=0, num_iteration=1, pred_leaf=True).ravel()
    R.refine_iteration_clf(b, XR, YR2, None, 0)
    got = leaf_values(b, 0)
    for leaf in np.unique(leaves):
        n, m = np.sum(leaves == leaf), np.sum(YR2[leaves == leaf])
        assert got[leaf] == pytest.approx(-(0.5 * n - m) / (0.25 * n + 1.0) * 0.2, rel=1e-12)


@pytest.mark.parametrize("booster, y_ref, refine", [
    (regressor, YR, R.refine_iteration),
    (lambda: classifier(Y2), YR2, R.refine_iteration_clf),
    (lambda: classifier(Y3), YR3, R.refine_iteration_clf),
], ids=["regression", "binary", "3-class"])
def test_leaves_no_refinement_row_reaches_keep_their_values(booster, y_ref, refine):
    b = booster()
    k = b.num_model_per_iteration()
    rows = [0, 1]  # two rows reach at most two leaves of each tree
    leaves = b.predict(XR[rows], start_iteration=1, num_iteration=1, pred_leaf=True).reshape(2, k)
    before = [leaf_values(b, k + t) for t in range(k)]
    refine(b, XR[rows], y_ref[rows], None, 1)
    for t in range(k):
        after = leaf_values(b, k + t)
        reached = set(leaves[:, t].tolist())
        unreached = set(after) - reached
        assert unreached
        assert {leaf: after[leaf] for leaf in unreached} == {leaf: before[t][leaf]
                                                            for leaf in unreached}
        assert all(after[leaf] != before[t][leaf] for leaf in reached)


@pytest.mark.parametrize("y_ref, message", [
    (np.where(YR3 == 2, 1, YR3), "y holds the classes 0 to 1, but the booster grows 3 trees"),
    (np.where(np.arange(150) == 4, 3, YR3), "y holds 3.0 at refinement row 4"),
    (np.where(np.arange(150) == 6, -1, YR3), "y holds -1.0 at refinement row 6"),
    (np.where(np.arange(150) == 9, 0.5, YR3), "y holds 0.5 at refinement row 9"),
    (np.where(np.arange(150) == 2, np.nan, YR3), "y holds nan at refinement row 2"),
])
def test_multiclass_targets_that_are_not_class_indices_are_refused_before_any_write(
        y_ref, message):
    b = classifier(Y3)
    before = [leaf_values(b, t) for t in range(3)]
    with pytest.raises(ValueError, match=message.replace(".", r"\.")):
        R.refine_iteration_clf(b, XR, y_ref, None, 0)
    assert [leaf_values(b, t) for t in range(3)] == before


# ----------------------------------------------------------------- exact examples

class FakeBooster:
    """The booster surface the refinement uses, with chosen leaves and
    predictions; records writes and predict keywords."""

    def __init__(self, leaves, params, pred=None, num_leaves=(2,), done=1):
        self.leaves, self.params, self.pred = np.asarray(leaves), params, pred
        self.num_leaves, self.done = num_leaves, done
        self.writes, self.predict_kw = {}, []

    def current_iteration(self):
        return self.done

    def dump_model(self, start_iteration, num_iteration):
        return {"tree_info": [{"num_leaves": n} for n in self.num_leaves]}

    def predict(self, X, start_iteration=0, num_iteration=None, pred_leaf=False, **kw):
        self.predict_kw.append(kw)
        return self.leaves if pred_leaf else self.pred

    def set_leaf_output(self, tree_id, leaf_id, value):
        self.writes[(tree_id, leaf_id)] = value
        return self


PARAMS = {"learning_rate": 0.1, "reg_lambda": 0.0, "reg_alpha": 0.0}


def test_weighted_regression_example():
    # targets 1, 2, NaN with weights 1, 3, 5: (1 + 6) / (1 + 3) * 0.1
    b = FakeBooster([[0], [0], [0]], PARAMS)
    R.refine_iteration(b, None, [1.0, 2.0, np.nan], [1.0, 3.0, 5.0], 0)
    assert b.writes == {(0, 0): pytest.approx(0.175)}


@pytest.mark.parametrize("total, shrunk", [(1.0, 0.5), (0.3, 0.0), (-0.3, 0.0), (-1.0, -0.5),
                                           (0.5, 0.0)])
def test_l1_shrinks_sums_towards_zero(total, shrunk):
    params = {**PARAMS, "reg_alpha": 0.5, "learning_rate": 1.0}
    reg = FakeBooster([[0], [0]], params)
    R.refine_iteration(reg, None, [total / 2, total / 2], None, 0)
    assert reg.writes[(0, 0)] == pytest.approx(shrunk / 2)
    # classification: gradient sum 2 * (0.5 - y) at iteration 0, hessian 0.5
    y = 0.5 - total / 2
    clf = FakeBooster([[0], [0]], params)
    R.refine_iteration_clf(clf, None, [y, y], None, 0)
    assert clf.writes[(0, 0)] == pytest.approx(-shrunk / 0.5)


@pytest.mark.parametrize("refine, y, weights, pred", [
    (R.refine_iteration, [1.0, 2.0], [0.0, 0.0], None),  # rows of weight 0 only
    (R.refine_iteration_clf, [1.0, 1.0], None, [1.0, 1.0]),  # saturated: hessian 0
    (R.refine_iteration_clf, [0.0, 0.0], None, [1.0, 1.0]),
])
def test_leaf_with_a_zero_denominator_keeps_its_value(refine, y, weights, pred):
    b = FakeBooster([[0], [0]], PARAMS, pred=None if pred is None else np.array(pred), done=2)
    refine(b, None, y, weights, 0 if pred is None else 1)
    assert b.writes == {}


@pytest.mark.parametrize("params, lr, lam, alpha", [
    ({}, 0.1, 0.0, 0.0),
    ({"eta": 0.3, "lambda_l2": 2.0, "lambda_l1": 0.1}, 0.3, 2.0, 0.1),
    ({"shrinkage_rate": 0.4, "lambda": 1.0, "reg_alpha": None}, 0.4, 1.0, 0.0),
    # the main name wins over an alias, the shortest alias over longer ones
    ({"learning_rate": 0.2, "eta": 0.9, "reg_lambda": 5.0, "lambda": 3.0}, 0.2, 3.0, 0.0),
])
def test_parameters_are_read_through_lightgbms_aliases_and_defaults(params, lr, lam, alpha):
    b = FakeBooster([[0], [0]], params)
    R.refine_iteration(b, None, [1.0, 2.0], None, 0)
    assert b.writes == {(0, 0): pytest.approx(soft(3.0, alpha) / (2 + lam) * lr)}


def test_parameters_of_a_real_train_call_with_aliases():
    params = {"objective": "regression", "eta": 0.3, "lambda": 2.0, "lambda_l1": 0.2,
              "verbose": -1, "num_threads": 1, "num_leaves": 8, "min_data_in_leaf": 5}
    b = lgb.train(params, lgb.Dataset(X, Y), 2)
    want = expected_regression(b, 1, YR, None, 0.3, 2.0, 0.2)
    R.refine_iteration(b, XR, YR, None, 1)
    assert leaf_values(b, 1) == pytest.approx(want, rel=1e-12)


def test_every_predict_passes_the_boosters_thread_count():
    b = FakeBooster([[0], [1]], {**PARAMS, "n_jobs": 3}, pred=np.zeros(2), done=2)
    R.refine_iteration(b, None, [1.0, 2.0], None, 1)
    R.refine_iteration_clf(b, None, [1.0, 0.0], None, 1)
    assert b.predict_kw == [{"num_threads": 3}] * 4
    b = FakeBooster([[0], [1]], PARAMS)  # none given: none passed
    R.refine_iteration(b, None, [1.0, 2.0], None, 0)
    assert b.predict_kw == [{}]


@pytest.mark.parametrize("leaves", [[[0], [2]], [[0], [-1]], [[0.0], [0.5]], [[0], [2**40]]])
def test_leaf_index_outside_the_tree_is_refused(leaves):
    b = FakeBooster(leaves, PARAMS)
    with pytest.raises(ValueError, match="leaf"):
        R.refine_iteration(b, None, [1.0, 2.0], None, 0)
    assert b.writes == {}


# ----------------------------------------------------------------- arguments

def test_refinement_arguments():
    b = regressor()
    for bad in (1.0, True):
        with pytest.raises(TypeError, match=re.escape(type_message("current_iteration", int, type(bad)))):
            R.refine_iteration(b, XR, YR, current_iteration=bad)
    for i in (4, 10, -1, 2**70):  # the booster has done iterations 0 .. 3
        with pytest.raises(ValueError, match="does not exist: the booster has done 4"):
            R.refine_iteration(b, XR, YR, current_iteration=i)
    with pytest.raises(ValueError, match="y holds 149 values for 150 refinement rows"):
        R.refine_iteration(b, XR, YR[:-1])
    with pytest.raises(ValueError, match="weights holds 3 values"):
        R.refine_iteration(b, XR, YR, [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="one tree per iteration, the booster grows 3"):
        R.refine_iteration(classifier(Y3), XR, YR3)
    fresh = lgb.Booster({"objective": "regression", "verbose": -1}, lgb.Dataset(X, Y))
    with pytest.raises(ValueError, match="no iteration to refine"):
        R.refine_iteration(fresh, XR, YR)


def test_current_iteration_none_refines_the_last_iteration_done():
    a, b = regressor(), regressor()
    R.refine_iteration(a, XR, YR)
    R.refine_iteration(b, XR, YR, None, 3)
    assert [leaf_values(a, t) for t in range(4)] == [leaf_values(b, t) for t in range(4)]


# ----------------------------------------------------------------- leaf writes

@pytest.mark.parametrize("version, old_road", [("3.3.5", True), ("10.0.0", False),
                                               ("4.0.0", False), ("4.1.0", False),
                                               ("3.99.1", True), ("4.0.0rc1", False)])
def test_leaf_writes_choose_their_road_by_version_number(monkeypatch, version, old_road):
    via_c = []
    original = R.lgb_set_leaf_output

    def spy(self, tree_id, leaf_id, value):
        via_c.append((tree_id, leaf_id))
        return original(self, tree_id, leaf_id, value)

    monkeypatch.setattr(R, "lgb_set_leaf_output", spy)
    monkeypatch.setattr(lgb, "__version__", version)
    b, reference = classifier(Y3), classifier(Y3)
    R.refine_iteration_clf(b, XR, YR3, WR, 1)
    monkeypatch.setattr(lgb, "__version__", "4.7.0")
    R.refine_iteration_clf(reference, XR, YR3, WR, 1)
    assert bool(via_c) == old_road
    assert [leaf_values(b, t) for t in range(3, 6)] == [leaf_values(reference, t)
                                                       for t in range(3, 6)]


def test_unreadable_version_is_refused(monkeypatch):
    monkeypatch.setattr(lgb, "__version__", "unknown")
    with pytest.raises(ValueError, match="cannot read LightGBM's version number from 'unknown'"):
        R.refine_iteration(regressor(), XR, YR)


class OldBooster:
    """A booster as LightGBM 3 shows it: the native handle is `handle`."""

    def __init__(self, booster):
        self.handle = booster._handle


def test_c_interface_write():
    b = regressor()
    assert R.lgb_set_leaf_output(b, 2, 1, 0.25) is b
    wrapped = OldBooster(b)
    assert R.lgb_set_leaf_output(wrapped, tree_id=2, leaf_id=3, value=np.float32(-1.5)) is wrapped
    assert leaf_values(b, 2)[1] == 0.25 and leaf_values(b, 2)[3] == -1.5
    with pytest.raises(lgb.basic.LightGBMError):  # LightGBM's own range check
        R.lgb_set_leaf_output(b, 99, 0, 1.0)
    for bad in (1.0, True, "1"):
        with pytest.raises(TypeError, match=re.escape(type_message("tree_id", int, type(bad)))):
            R.lgb_set_leaf_output(b, bad, 0, 1.0)
    for big in (2**31, -(2**31) - 1, 2**32 + 2):  # would wrap to another leaf in 32 bits
        with pytest.raises(OverflowError, match="does not fit a 32-bit signed integer"):
            R.lgb_set_leaf_output(b, 0, big, 1.0)
    with pytest.raises(TypeError, match="must be a ctypes.c_void_p, not int"):
        R.lgb_set_leaf_output(type("B", (), {"handle": 12345})(), 0, 0, 1.0)


def test_null_native_handle_is_refused_not_dereferenced():
    r = run_python("""
        import ctypes
        from tessaryn.core.training.refinement import lgb as R
        for h in (ctypes.c_void_p(), None):
            B = type("B", (), {"_handle": h})
            try:
                R.lgb_set_leaf_output(B(), 0, 0, 1.0)
            except (ValueError, TypeError) as e:
                print(type(e).__name__, e)
    """)
    assert_survived(r)
    assert r.stdout.splitlines() == [
        "ValueError the booster has no native model (its handle is null)",
        "TypeError the booster's native handle must be a ctypes.c_void_p, not NoneType"]


# ----------------------------------------------------------------- callback

def refined_in_turn(params, y_train, y_ref, clf, weights, steps, rounds):
    """A booster trained with each iteration refined right after it is
    grown, by a plain Python callback calling the refinement function."""
    refine = R.refine_iteration_clf if clf else R.refine_iteration

    def in_turn(env):
        if steps == "all" or env.iteration < steps:
            refine(env.model, XR, y_ref, weights, env.iteration)

    return lgb.train(params, lgb.Dataset(X, y_train), rounds, callbacks=[in_turn])


TRAIN = {"verbose": -1, "num_threads": 1, "num_leaves": 8, "min_data_in_leaf": 5, "seed": 0}
CASES = [
    pytest.param({"objective": "regression"}, Y, YR, False, id="regression"),
    pytest.param({"objective": "binary"}, Y2, YR2, True, id="binary"),
    pytest.param({"objective": "multiclass", "num_class": 3}, Y3, YR3, True, id="3-class"),
    pytest.param({"objective": "huber", "boosting": "dart"}, Y, YR, False, id="dart"),
    pytest.param({"objective": "regression", "linear_tree": True}, Y, YR, False, id="linear"),
    pytest.param({"objective": "binary", "sigmoid": 1.7}, Y2, YR2, True, id="sigmoid-1.7"),
]


@pytest.mark.parametrize("objective, y_train, y_ref, clf", CASES)
@pytest.mark.parametrize("steps", ["all", 0, 3])
@pytest.mark.parametrize("weights", [None, WR], ids=["unweighted", "weighted"])
def test_callback_equals_refining_each_iteration_in_turn(objective, y_train, y_ref, clf, steps,
                                                         weights):
    params = {**TRAIN, **objective}
    want = refined_in_turn(params, y_train, y_ref, clf, weights, steps, 6)
    cb = R.RefinementCallbackLGB(XR, y_ref, sample_weight=weights, n_refinement_steps=steps,
                                 is_classification=clf)
    got = lgb.train(params, lgb.Dataset(X, y_train), 6, callbacks=[cb])
    assert trees(got) == trees(want)
    plain = lgb.train(params, lgb.Dataset(X, y_train), 6)
    assert (trees(got) == trees(plain)) == (steps == 0)


@pytest.mark.parametrize("model, y_train, y_ref, clf", [
    (lgb.LGBMRegressor, Y, YR, False),
    (lgb.LGBMClassifier, Y2, YR2, True),
    (lgb.LGBMClassifier, Y3, YR3, True),
], ids=["regressor", "binary", "3-class"])
def test_callback_in_scikit_learn_fits(model, y_train, y_ref, clf):
    refine = R.refine_iteration_clf if clf else R.refine_iteration
    cb = R.RefinementCallbackLGB(XR, y_ref, WR, "all", clf)
    for seed in (0, 1):  # one callback object serves two fits
        kw = {**SMALL, "n_estimators": 5, "random_state": seed, "subsample": 0.8,
              "subsample_freq": 1}
        got = model(**kw).fit(X, y_train, callbacks=[cb]).booster_
        plain = model(**kw).fit(X, y_train).booster_
        assert trees(got) != trees(plain)
        # A refinement reads only the tree structure and the earlier
        # iterations, so refining the fitted model again, iteration by
        # iteration, reproduces it exactly when the callback refined as
        # refine_iteration does.
        again = lgb.Booster(model_str=got.model_to_string())
        for i in range(5):
            refine(again, XR, y_ref, WR, i)
        assert trees(again) == trees(got)
    assert hash(cb) == hash(cb) and isinstance(cb.order, int)  # set by LightGBM's loop


def test_callback_meets_iterations_out_of_order_and_other_boosters():
    params = {**TRAIN, "objective": "binary"}
    a = lgb.Booster(params, lgb.Dataset(X, Y2))
    b = lgb.Booster(params, lgb.Dataset(X, Y2))
    want_a = lgb.Booster(params, lgb.Dataset(X, Y2))
    want_b = lgb.Booster(params, lgb.Dataset(X, Y2))
    cb = R.RefinementCallbackLGB(XR, YR2, is_classification=True)
    for booster in (a, b, want_a, want_b):
        for _ in range(4):
            booster.update()
    for booster, want, order in ((a, want_a, [0, 1, 3, 2]), (b, want_b, [2, 0, 1, 3])):
        for i in order:
            cb(Env(booster, i))
            R.refine_iteration_clf(want, XR, YR2, None, i)
    cb(Env(a, 3))  # back to the first booster, out of order
    R.refine_iteration_clf(want_a, XR, YR2, None, 3)
    assert trees(a) == trees(want_a)
    assert trees(b) == trees(want_b)


def test_callback_continuing_a_trained_model():
    params = {**TRAIN, "objective": "multiclass", "num_class": 3}
    first = lgb.train(params, lgb.Dataset(X, Y3), 3)
    cb = R.RefinementCallbackLGB(XR, YR3, is_classification=True)
    got = lgb.train(params, lgb.Dataset(X, Y3), 3, init_model=first,
                    callbacks=[cb])
    want = lgb.train(params, lgb.Dataset(X, Y3), 3, init_model=first)
    for i in range(3, 6):
        R.refine_iteration_clf(want, XR, YR3, None, i)
    assert trees(got) == trees(want)


def test_callback_leaves_iterations_not_grown_yet_alone():
    b = regressor()
    before = trees(b)
    cb = R.RefinementCallbackLGB(XR, YR)
    for i in (4, 5, 100):
        cb(Env(b, i))
    assert trees(b) == before
    R.RefinementCallbackLGB(XR, YR, n_refinement_steps=2)(Env(b, 2))
    assert trees(b) == before


def test_callback_fields_and_object():
    cb = R.RefinementCallbackLGB(XR, YR, WR, 3, True)
    assert list(vars(cb)) == ["X", "y", "weights", "n_refinement_steps", "is_classification"]
    assert cb.weights is WR and cb.X is XR
    assert R.RefinementCallbackLGB.__bases__ == (object,)
    cb.order = 0  # LightGBM's loop sets it
    assert cb in {cb}
    for twin in (pickle.loads(pickle.dumps(cb)), copy.deepcopy(cb)):
        assert list(vars(twin)) == list(vars(cb))


def test_callback_calls_a_replaced_refinement_function(monkeypatch):
    calls = []
    monkeypatch.setattr(R, "refine_iteration",
                        lambda booster, X, y, weights, current_iteration: calls.append(
                            current_iteration))
    lgb.train({**TRAIN, "objective": "regression"}, lgb.Dataset(X, Y), 3,
              callbacks=[R.RefinementCallbackLGB(XR, YR)])
    assert calls == [0, 1, 2]


@pytest.mark.parametrize("model, y_train, y_ref, clf", [
    (lgb.LGBMRegressor, Y, YR, False),
    (lgb.LGBMClassifier, Y3, YR3, True),
], ids=["regressor", "3-class"])
def test_callback_predicts_one_iteration_at_a_time_with_the_boosters_threads(
        monkeypatch, model, y_train, y_ref, clf):
    seen = []
    original = lgb.Booster.predict

    def spy(self, data, *args, **kwargs):
        seen.append(kwargs)
        return original(self, data, *args, **kwargs)

    monkeypatch.setattr(lgb.Booster, "predict", spy)
    model(**{**SMALL, "n_estimators": 6}).fit(
        X, y_train, callbacks=[R.RefinementCallbackLGB(XR, y_ref, is_classification=clf)])
    assert len(seen) == 6
    # never the earlier iterations again: the fit stays linear in the trees
    assert all(kw["num_iteration"] == 1 and kw["num_threads"] == 1 for kw in seen)


def test_threads_sharing_a_callback_survive():
    r = run_python("""
        import threading
        import numpy as np, lightgbm as lgb
        from tessaryn.core.training.refinement import lgb as R
        rng = np.random.default_rng(0)
        X = rng.normal(size=(300, 3)); y = X[:, 0]
        Xr = rng.normal(size=(2000, 3)); yr = Xr[:, 0]
        cb = R.RefinementCallbackLGB(Xr, yr)
        params = {"objective": "regression", "verbose": -1, "num_threads": 1}
        errors = []
        def fit():
            try:
                for _ in range(3):
                    lgb.train(params, lgb.Dataset(X, y), 8, callbacks=[cb])
            except Exception as e:
                errors.append(e)
        ts = [threading.Thread(target=fit) for _ in range(4)]
        for t in ts: t.start()
        for t in ts: t.join()
        del cb
        print("ok", errors)
    """)
    assert_survived(r)
    assert r.stdout.strip() == "ok []"


def test_callback_rows_changing_between_calls_start_afresh():
    params = {**TRAIN, "objective": "regression"}
    got = lgb.Booster(params, lgb.Dataset(X, Y))
    want = lgb.Booster(params, lgb.Dataset(X, Y))
    Xl, yl = XR[:100].tolist(), YR[:100].tolist()  # the same objects, grown in place
    cb = R.RefinementCallbackLGB(Xl, yl)
    for i in range(4):
        got.update(), want.update()
        if i == 2:
            Xl += XR[100:].tolist()
            yl += YR[100:].tolist()
        cb(Env(got, i))
        R.refine_iteration(want, np.array(Xl), np.array(yl), None, i)
    assert trees(got) == trees(want)


def test_hostile_boosters_get_errors_not_crashes():
    r = run_python("""
        import numpy as np
        from tessaryn.core.training.refinement import lgb as R

        class B:
            params = {}
            def __init__(self, info, leaves):
                self.info, self.leaves = info, leaves
            def current_iteration(self):
                return 1
            def dump_model(self, start_iteration, num_iteration):
                return self.info
            def predict(self, X, pred_leaf=False, **kw):
                return self.leaves
            def set_leaf_output(self, **kw):
                raise AssertionError("nothing may be written")

        many = {"tree_info": [{"num_leaves": 131072}] * 100_000}
        cases = [
            ({"tree_info": [{"num_leaves": 10**9}]}, np.zeros((2, 1), np.int32)),
            ({"tree_info": [{"num_leaves": 0}]}, np.zeros((2, 1), np.int32)),
            ({"tree_info": []}, np.zeros((2, 1), np.int32)),
            ({}, np.zeros((2, 1), np.int32)),
            ({"tree_info": [{"num_leaves": 2}]}, "leaves"),
            ({"tree_info": [{"num_leaves": 2}]}, np.zeros((2, 3), np.int32)),
            ({"tree_info": [{"num_leaves": 2}]}, np.array([[np.nan], [1e300]])),
            (many, np.zeros((2, 100_000), np.int64) + 131071),
        ]
        for info, leaves in cases:
            for f in (R.refine_iteration, R.refine_iteration_clf):
                try:
                    f(B(info, leaves), None, [0.0, 1.0])
                except (ValueError, KeyError, TypeError, MemoryError) as e:
                    print(type(e).__name__)
                else:
                    print("no error")
    """)
    assert_survived(r)
    lines = r.stdout.split()
    assert "no error" not in lines and len(lines) == 16, r.stdout
    assert lines[-1] == "MemoryError", r.stdout


def test_callback_survives_a_booster_that_changes_its_leaf_predictions():
    # Python code runs between the refinement pass and the use of the leaf
    # indices for the kept scores: the indices must be checked again.
    r = run_python("""
        import numpy as np
        from tessaryn.core.training.refinement import lgb as R

        class B:
            params = {}
            leaves = np.zeros((3, 1), np.int64)
            def current_iteration(self):
                return 1
            def dump_model(self, start_iteration, num_iteration):
                return {"objective": "regression", "tree_info": [{"num_leaves": 2}]}
            def predict(self, X, pred_leaf=False, **kw):
                return self.leaves if pred_leaf else np.zeros(3)
            def set_leaf_output(self, tree_id, leaf_id, value):
                return self
            def get_leaf_output(self, tree_id, leaf_id):
                self.leaves[:] = 10**12
                return 0.5

        class Env:
            model, iteration = B(), 0

        R.RefinementCallbackLGB(None, [1.0, 2.0, 3.0])(Env())
        print("ok")
    """)
    assert_survived(r)
    assert r.stdout == "ok\n"
