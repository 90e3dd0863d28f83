"""Weighted k-means++ seeding."""
import numbers

import numpy as np
from scipy import sparse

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


class _Distances:
    """Squared distances of every row to one row, by the norm expansion
    ||x||^2 - 2 x.c + ||c||^2 (one matrix-vector product per center).  Values
    within the rounding noise of the expansion are set to exactly 0, so copies
    of a center have no potential left."""

    _TOL = 1e-14

    def __init__(self, X):
        self.X = X
        self.sqn = np.einsum("ij,ij->i", X, X)
        self.tol = self.sqn * self._TOL

    def to(self, idx, out):
        c = self.X[idx]
        cn = self.sqn[idx]
        np.dot(self.X, c, out=out)
        out *= -2.0
        out += self.sqn
        out += cn
        out[out <= self.tol + cn * self._TOL] = 0.0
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
    Xf = np.ascontiguousarray(X, dtype=np.float64)
    dist = _Distances(Xf)

    centers_ind = np.empty(n_clusters, dtype=np.intp)
    first = int(rng.choice(n, p=w / w.sum()))
    centers_ind[0] = first
    closest = dist.to(first, np.empty(n, dtype=np.float64))
    new = np.empty(n, dtype=np.float64)
    cum = np.empty(n, dtype=np.float64)
    n_found = 1
    for c in range(1, n_clusters):
        np.multiply(closest, w, out=cum)
        np.cumsum(cum, out=cum)
        total = cum[-1]
        if not total > 0:
            break  # no distinct point with positive weight is left
        r = rng.random() * total
        idx = min(int(np.searchsorted(cum, r, side="right")), n - 1)
        # step back over rows of zero potential (r on the right edge)
        while idx > 0 and cum[idx] <= cum[idx - 1]:
            idx -= 1
        centers_ind[c] = idx
        n_found += 1
        np.minimum(closest, dist.to(idx, new), out=closest)
    centers_ind[n_found:] = centers_ind[0]
    return X[centers_ind], centers_ind
