"""Weighted k-means++ seeding."""
import numbers

import numpy as np
from scipy import sparse

__all__ = ["kmeans_plusplus_w"]

_BLOCK = 1 << 15  # rows per block of the distance passes (keeps temporaries in cache)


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


def _sq_dists(X, c, out):
    """out[i] = ||X[i] - c||^2, exactly (no norm expansion), block by block."""
    for s in range(0, X.shape[0], _BLOCK):
        diff = X[s:s + _BLOCK] - c
        np.einsum("ij,ij->i", diff, diff, out=out[s:s + _BLOCK])
    return out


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
    Xf = X if X.dtype.kind == "f" else X.astype(float)

    centers_ind = np.empty(n_clusters, dtype=np.intp)
    first = int(rng.choice(n, p=w / w.sum()))
    centers_ind[0] = first
    closest = _sq_dists(Xf, Xf[first], np.empty(n, dtype=np.float64))
    new = np.empty(n, dtype=np.float64)
    n_found = 1
    for c in range(1, n_clusters):
        pot = closest * w
        cum = np.cumsum(pot)
        total = cum[-1]
        if not total > 0:
            break  # no distinct point with positive weight is left
        r = rng.random() * total
        idx = int(np.searchsorted(cum, r, side="right"))
        idx = min(idx, n - 1)
        while pot[idx] <= 0 and idx > 0:  # r landed on the right edge
            idx -= 1
        centers_ind[c] = idx
        n_found += 1
        np.minimum(closest, _sq_dists(Xf, Xf[idx], new), out=closest)
    centers_ind[n_found:] = centers_ind[0]
    return X[centers_ind], centers_ind
