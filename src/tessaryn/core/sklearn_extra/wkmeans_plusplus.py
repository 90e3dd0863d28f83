"""Weighted k-means++ seeding."""
import numbers

import numpy as np
from scipy import sparse

from tessaryn.core.sklearn_extra import _seeding

__all__ = ["kmeans_plusplus_w"]



def _generator(random_state):
    if random_state is None:
        return np.random.default_rng()
    if isinstance(random_state, np.random.Generator):
        return random_state
    if isinstance(random_state, np.random.RandomState):
        return np.random.default_rng(random_state.randint(0, 2**31 - 1))
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        return np.random.default_rng(int(random_state))
    raise TypeError(f"random_state must be None, an int or a numpy Generator, got {type(random_state).__name__}")


def kmeans_plusplus_w(X, n_clusters, w=None, random_state=None):
    """Seed `n_clusters` centers by weighted k-means++ (D^2 weighting times w).

    Returns (centers, centers_ind): the center rows of X and their row indices.
    Centers are distinct points while distinct points with positive weight
    remain; once none remain, the remaining slots repeat the first center, so
    the leading entries of centers_ind are the distinct ones.
    """
    if sparse.issparse(X):
        X = X.toarray()
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError("X must be two-dimensional")
    n = X.shape[0]
    if isinstance(n_clusters, bool) or not isinstance(n_clusters, numbers.Integral) or n_clusters < 1:
        raise ValueError(f"n_clusters must be a positive int, got {n_clusters!r}")
    if n == 0:
        raise ValueError("X has no rows")
    n_clusters = int(n_clusters)
    if w is None:
        w = np.ones(n)
    else:
        w = np.asarray(w, dtype=float).ravel()
        if w.shape[0] != n:
            raise ValueError(f"w has {w.shape[0]} entries, expected {n}")
        if not np.all(np.isfinite(w)) or np.any(w < 0):
            raise ValueError("w must hold finite, non-negative values")
    if w.sum() <= 0:
        w = np.ones(n)
    rng = _generator(random_state)
    # distances in double precision; float32 data is read as it is
    Xf = np.ascontiguousarray(X, dtype=X.dtype if X.dtype in (np.float32, np.float64) else np.float64)
    w = np.ascontiguousarray(w, dtype=np.float64)
    # the first center: a row drawn with probability proportional to its
    # weight; each further one: proportional to its weight times its squared
    # distance to the closest center so far (one uniform draw of rng each)
    centers_ind = _seeding.kmeanspp(Xf, w, n_clusters, rng.random).astype(np.intp, copy=False)
    return X[centers_ind], centers_ind
