"""Marker mixins of the tree services.

A tree service states what it learns by its bases: the unsupervised and the
supervised mixins set `_is_supervised`, the classifier mixin sets
`_is_classification`; `EstimationMixin` marks a service that keeps what
estimation needs.

`RefinementMixin` and `ResampleMixin` give a tree service the samples of
the boosting enhancements: a refinement sample about the size of the tree's
coreset, and fresh coresets for the resampling rounds.  Both are drawn with
the tree's own coreset class from the rows the tree holds (its leaves and
the buffer), in the form in which the tree hands out its coresets, and
go through the service's encoding hook as a coreset does before a fit.  A
sample's weights are scaled to sum to the weight of the rows it stands for.
"""
import inspect

import numpy as np

from tessaryn.core.coreset.common import is_int, is_percent
from tessaryn.utils import user_warning

__all__ = ["CoresetTreeServiceUnsupervisedMixin", "CoresetTreeServiceSupervisedMixin",
           "CoresetTreeServiceClassifierMixin", "EstimationMixin", "RefinementMixin",
           "ResampleMixin"]


class CoresetTreeServiceUnsupervisedMixin:
    """A service that learns without a target."""

    _is_supervised = False


class CoresetTreeServiceSupervisedMixin:
    """A service that learns a target."""

    _is_supervised = True


class CoresetTreeServiceClassifierMixin:
    """A service whose target is a class."""

    _is_classification = True


class EstimationMixin:
    """A service that keeps what estimation needs."""


def _tree_rows(tree):
    """(X, y, w, n) of what the tree holds of its data: the weighted samples
    of its leaves and the rows of its buffer; n is the number of rows they
    stand for."""
    ind, weights, n = [], [], 0
    for leaf in (tree.tree[0] if tree.tree else []):
        if leaf is None or leaf.indexes is None or len(leaf.indexes) == 0:
            continue
        ind.append(np.asarray(leaf.indexes))
        weights.append(np.asarray(leaf.weights, dtype=float))
        n += leaf.n_represents_total
    buffer = tree.get_all_nodes_at_some_generalised_level(0)[3]
    if buffer is not None and buffer.build_indexes is not None and len(buffer.build_indexes):
        ind.append(np.asarray(buffer.build_indexes))
        weights.append(None)
        n += len(buffer.build_indexes)
    if not ind:
        raise ValueError("The tree holds no rows to sample from")
    all_ind = np.concatenate(ind)
    data = tree.get_by_index(all_ind)
    if len(data.ind) != len(all_ind):
        raise ValueError("The tree's rows could not all be read from its store")
    own = data.sample_weight
    own = np.ones(len(all_ind)) if own is None else np.asarray(own, dtype=float).reshape(-1)
    # a buffer row counts with its own weight; a leaf sample's weight
    # already includes it
    bounds = np.cumsum([0] + [len(i) for i in ind])
    w = np.concatenate([own[bounds[k]:bounds[k + 1]] if wt is None else wt
                        for k, wt in enumerate(weights)])
    return data.X, data.y, w, n


def _generator(tree, draw):
    """A generator for draw number `draw`: reproducible when the coreset
    parameters fix a seed, different from draw to draw."""
    seed = (tree.coreset_params or {}).get("random_state") if isinstance(
        getattr(tree, "coreset_params", None), dict) else None
    if isinstance(seed, (int, np.integer)) and not isinstance(seed, bool):
        return np.random.default_rng([int(seed), 7919, draw])
    return np.random.default_rng()


def _draw(tree, X, y, w, n, size, rng):
    """A fresh coreset of `size` rows of (X, y, w) with the tree's coreset
    class: (X, y, weights) of its rows, the weights summing to n."""
    coreset = tree._init_coreset()
    coreset.random_state = rng
    coreset.build(X, y, w, coreset_size=min(int(size), X.shape[0]))
    idx, weights = coreset.get_index_weights()
    idx = np.asarray(idx)
    weights = np.asarray(weights, dtype=float)
    total = weights.sum()
    if total > 0:
        weights = weights * (n / total)
    return X[idx], (None if y is None else np.asarray(y)[idx]), weights


def _encode(service, X, y, w, model, params, sparse_threshold):
    """(X, y, w) as the service's encoding hook prepares a coreset for a fit."""
    hook = service._prepare_encoded_data
    try:
        extended = "calc_replacements" in inspect.signature(hook).parameters
    except (TypeError, ValueError):
        extended = False
    if extended:
        encoded = hook(X=X, y=y, weights=w, model=model, params=dict(params or {}),
                       calc_replacements=False, model_params={}, sparse_threshold=sparse_threshold)
    else:
        encoded = hook(X=X, y=y, weights=w, params=dict(params or {}))
    _, X, y, w = encoded["data"]
    return X, y, w


def _fit_sample_size(tree, n, warn=True):
    """The draws of a sample that a fit takes from the `n` rows the tree holds:
    the tree's coreset size, capped as a node's is (at most
    MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE of the rows).  A capped size is told
    only when the user gave it (not when the tree computed it), and as the
    fit's own cap."""
    from tessaryn.core.tree import tree as tree_module

    size = tree.coreset_size
    compose = tree._compose_coreset_size
    if getattr(type(tree), "_compose_coreset_size", None) is not tree_module.CoresetTree._compose_coreset_size:
        return compose(size, n)  # another tree's own rule
    ratio = tree_module.MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE
    if is_percent(size):
        limit = ratio
    elif is_int(size, positive=True):
        limit = int(ratio * n)
    else:
        return compose(size, n)  # None, or the invalid-size error
    if size > limit:
        calculated = getattr(tree, "_calculated_coreset_size", None)
        if warn and (calculated is None or size != calculated):
            user_warning(f"Provided coreset_size is too big for the fit's resampling: {size}. Each "
                         f"sample the fit draws for the {n} rows the tree stands for will be capped to "
                         f"{limit if is_percent(size) else int(limit)} (at most {ratio} of the rows)")
        size = limit
    return int(n * size) if is_percent(size) else int(size)


def _sample_size(tree, n):
    size = _fit_sample_size(tree, n)
    return max(1, min(int(size), n))


class RefinementMixin:
    """Refinement samples of a tree service."""

    # Boosting iterations refined when the coreset is smaller than its data.
    _refinement_rounds = 10

    def _get_refinement_data(self, tree_idx, model=None, params=None, preprocessing_info=None,
                             sparse_threshold=0.01):
        """(X, y, w) of a refinement sample of tree `tree_idx`: a fresh coreset
        of the tree's coreset size over the rows the tree holds."""
        tree = self.trees[tree_idx]
        X, y, w, n = _tree_rows(tree)
        X, y, w = _draw(tree, X, y, w, n, _sample_size(tree, n), _generator(tree, 0))
        return _encode(self, X, y, w, model, params, sparse_threshold)

    def _n_refinement_rounds(self, coreset_size, n_samples):
        """Iterations to refine: none when the coreset holds every row."""
        if n_samples <= coreset_size:
            return 0
        return int(self._refinement_rounds)


class _ResampleData:
    """The samples of the resampling rounds, drawn when first asked for."""

    def __init__(self, draw, n_iter):
        self._draw = draw
        self.n_iter = n_iter
        self._samples = {}

    def get(self, k):
        if not 0 <= k < self.n_iter:
            raise IndexError(f"resample {k} out of range for {self.n_iter} rounds")
        if k not in self._samples:
            self._samples[k] = self._draw(k)
        return self._samples[k]


class ResampleMixin:
    """Resampling rounds of a tree service."""

    # Rounds of a resampled fit, one tree each.
    _resampling_rounds = 5

    def _n_resampling_rounds(self):
        return int(self._resampling_rounds)

    def _get_resample_training_data(self, tree_idx=0, n_iter=1, level=0, model=None, params=None,
                                    preprocessing_info=None, sparse_threshold=0.01):
        """The samples of `n_iter` rounds: fresh coresets of the tree's coreset
        size over the rows the tree holds, each drawn when first asked for."""
        tree = self.trees[tree_idx]
        rows = {}

        def draw(k):
            if not rows:
                rows["data"] = _tree_rows(tree)
            X, y, w, n = rows["data"]
            X, y, w = _draw(tree, X, y, w, n, _sample_size(tree, n), _generator(tree, k + 1))
            return _encode(self, X, y, w, model, params, sparse_threshold)

        return _ResampleData(draw, n_iter)

    def _get_resample_iteration_data(self, resample_data, k):
        """(X, y, w) of resample `k`, counted from 0."""
        return resample_data.get(k)
