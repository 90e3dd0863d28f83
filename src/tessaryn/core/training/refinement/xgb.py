"""Leaf refinement of XGBoost boosters.

After the trees of a boosting iteration have been grown, each of their
leaves gets the value that the refinement rows reaching it call for, by the
rules of the LightGBM refinement module: for regression the L1-shrunk
weighted sum of the residuals over the weights plus `reg_lambda`, for
classification one Newton step of the logistic loss (one tree per
iteration) or of the softmax loss (one tree per class), each scaled by the
learning rate.  A leaf that no refinement row reaches keeps its value.

The residuals and probabilities start from the booster's own margin of the
earlier iterations (its base score included), so iteration 0 is refined
against the base score.  The new values are written through the booster's
JSON model; its training configuration is put back afterwards.

`RefinementCallbackXGB` refines the first `n_refinement_steps` iterations
of a fit (all of them for "all"), each right after it was grown.
"""
import json

import numpy as np
import xgboost

__all__ = ["RefinementCallbackXGB", "refine_iteration", "refine_iteration_clf"]


def _train_params(booster):
    """(learning rate, lambda, alpha) of the booster's configuration."""
    config = json.loads(booster.save_config())
    gb = config["learner"]["gradient_booster"]
    params = gb.get("tree_train_param") or gb.get("updater", {}).get("grow_colmaker", {}).get("train_param", {})
    return (float(params.get("eta", params.get("learning_rate", 0.3))),
            float(params.get("lambda", params.get("reg_lambda", 1.0))),
            float(params.get("alpha", params.get("reg_alpha", 0.0))))


def _soft_threshold(s, alpha):
    if s > alpha:
        return s - alpha
    if s < -alpha:
        return s + alpha
    return 0.0


def _iteration_trees(model, i):
    """Indices of the trees of iteration i in the JSON model."""
    gbm = model["learner"]["gradient_booster"]["model"]
    indptr = gbm.get("iteration_indptr")
    if indptr:
        return list(range(int(indptr[i]), int(indptr[i + 1])))
    n_iter = max(1, int(gbm["gbtree_model_param"].get("num_trees", len(gbm["trees"]))))
    per = max(1, len(gbm["trees"]) // n_iter)
    return list(range(i * per, (i + 1) * per))


def _n_iterations(booster):
    return int(booster.num_boosted_rounds())


def _refine(booster, dmatrix, current_iteration, clf):
    if current_iteration is None:
        current_iteration = _n_iterations(booster) - 1
    if not isinstance(current_iteration, int) or isinstance(current_iteration, bool):
        raise TypeError(f"current_iteration must be an int or None, got {type(current_iteration).__name__}")
    i = current_iteration
    if not 0 <= i < _n_iterations(booster):
        raise ValueError(f"the booster has no iteration {i}")
    lr, reg_lambda, reg_alpha = _train_params(booster)
    config = booster.save_config()
    model = json.loads(booster.save_raw("json"))
    trees = model["learner"]["gradient_booster"]["model"]["trees"]
    tree_ids = _iteration_trees(model, i)
    k = len(tree_ids)

    y = np.asarray(dmatrix.get_label(), dtype=float).reshape(-1)
    n = y.shape[0]
    w = np.asarray(dmatrix.get_weight(), dtype=float).reshape(-1)
    if w.shape[0] != n:
        w = np.ones(n)
    # leaf predictions only come for a range starting at 0: one column per
    # tree of iterations 0..i, those of iteration i last
    leaves = np.asarray(booster.predict(dmatrix, pred_leaf=True, iteration_range=(0, i + 1)))
    leaves = leaves.reshape(n, -1)[:, -k:].astype(np.int64)
    margin = np.asarray(booster.predict(dmatrix, output_margin=True, iteration_range=(0, i + 1)),
                        dtype=float).reshape(n, -1)
    # the margin before iteration i: that of iterations 0..i less the
    # current leaves of iteration i
    for t, tid in enumerate(tree_ids):
        values = np.asarray(trees[tid]["split_conditions"], dtype=float)
        margin[:, t % margin.shape[1]] -= values[leaves[:, t]]

    if clf:
        if margin.shape[1] == 1:
            p = 1.0 / (1.0 + np.exp(-margin))
            target = y.reshape(-1, 1)
            ct = 1.0
        else:
            z = margin - margin.max(axis=1, keepdims=True)
            p = np.exp(z)
            p /= p.sum(axis=1, keepdims=True)
            target = np.zeros_like(p)
            cls = y.astype(np.int64)
            if np.any(cls < 0) or np.any(cls >= p.shape[1]) or np.any(cls != y):
                raise ValueError(f"the refinement labels must be class indices below {p.shape[1]}")
            target[np.arange(n), cls] = 1.0
            ct = 2.0
        grad = (p - target) * w[:, None]
        hess = ct * p * (1.0 - p) * w[:, None]
    else:
        resid = (y - margin[:, 0]) * w
        weight_sum = w

    for t, tid in enumerate(tree_ids):
        tree = trees[tid]
        left = np.asarray(tree["left_children"])
        col = t % margin.shape[1]
        for leaf in np.flatnonzero(left == -1):
            rows = leaves[:, t] == leaf
            if not rows.any():
                continue
            if clf:
                g = _soft_threshold(float(grad[rows, col].sum()), reg_alpha)
                denom = float(hess[rows, col].sum()) + reg_lambda
                if denom == 0.0:
                    continue
                v = -g / denom * lr
            else:
                s = _soft_threshold(float(resid[rows].sum()), reg_alpha)
                denom = float(weight_sum[rows].sum()) + reg_lambda
                if denom == 0.0:
                    continue
                v = s / denom * lr
            if not np.isfinite(v):
                continue
            tree["split_conditions"][int(leaf)] = v
            tree["base_weights"][int(leaf)] = v
    booster.load_model(bytearray(json.dumps(model).encode()))
    booster.load_config(config)


def refine_iteration(booster, dmatrix, current_iteration=None):
    """Refine the trees of one iteration of a regression booster in place
    (None: the last iteration grown)."""
    _refine(booster, dmatrix, current_iteration, False)


def refine_iteration_clf(booster, dmatrix, current_iteration=None):
    """Refine the trees of one iteration of a classification booster in place
    (None: the last iteration grown)."""
    _refine(booster, dmatrix, current_iteration, True)


class RefinementCallbackXGB(xgboost.callback.TrainingCallback):
    """Refines iterations 0 to `n_refinement_steps` - 1 of a fit ("all":
    every iteration) from the refinement matrix `dmatrix`, each right after
    it was grown.  `model_params` are the model's parameters, kept for
    reference."""

    def __init__(self, dmatrix, model_params=None, n_refinement_steps="all", is_classification=False):
        super().__init__()
        self.dmatrix = dmatrix
        self.model_params = model_params
        self.n_refinement_steps = n_refinement_steps
        self.is_classification = is_classification

    def after_iteration(self, model, epoch, evals_log):
        steps = self.n_refinement_steps
        if steps == "all" or epoch < steps:
            if epoch < _n_iterations(model):
                f = refine_iteration_clf if self.is_classification else refine_iteration
                f(model, self.dmatrix, current_iteration=epoch)
        return False
