"""Leaf refinement of scikit-learn regression trees.

`refine_tree` sets each leaf of a fitted `DecisionTreeRegressor` to the
weighted mean of the refinement targets that reach it; a leaf that no
refinement row (of positive weight) reaches keeps its value.
"""
import numpy as np

__all__ = ["refine_tree"]


def refine_tree(model, X, y, w=None):
    """`model` with its leaf values recomputed from the refinement rows."""
    leaves = np.asarray(model.apply(X))
    y = np.asarray(y, dtype=float)
    y = y.reshape(len(leaves), -1)
    w = np.ones(len(leaves)) if w is None else np.asarray(w, dtype=float).reshape(-1)
    if w.shape[0] != len(leaves):
        raise ValueError(f"w has {w.shape[0]} entries for {len(leaves)} rows")
    ok = np.isfinite(w) & (w > 0) & np.all(np.isfinite(y), axis=1)
    leaves, y, w = leaves[ok], y[ok], w[ok]
    values = model.tree_.value
    if leaves.size == 0:
        return model
    ids, inverse = np.unique(leaves, return_inverse=True)
    totals = np.bincount(inverse, weights=w)
    for j in range(y.shape[1]):
        sums = np.bincount(inverse, weights=w * y[:, j])
        values[ids, j, 0] = sums / totals
    return model
