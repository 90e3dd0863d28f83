"""SVD-based per-row sensitivities for the PCA coreset.

Every routine takes an n x d matrix (a dense NumPy array or a SciPy sparse
matrix), the row weights ``w`` (None for unit weights) and the number of
components ``n_components`` (None: all of them), and returns a float64 array
with one sensitivity per row.

The sensitivities are leverage scores of the weighted data sqrt(w) * X
restricted to its leading ``n_components`` right singular directions:
row i gets w_i * ||x_i V_k diag(1 / s_k)||^2, which is the squared norm of
row i of U_k.  The right singular vectors come from the d x d Gram matrix,
so sparse input is never densified.
"""

import numpy as np
from scipy import sparse

__all__ = [
    "sensitivity_svd",
    "sensitivity_svd_super",
    "sensitivity_svd_groups",
    "sensitivity_woodruff",
]

# Relative cut-off under which a squared singular value counts as zero.
_RANK_TOL = 1e-10


def _weights(X, w):
    n = X.shape[0]
    if w is None:
        return np.ones(n, dtype=np.float64)
    w = np.asarray(w, dtype=np.float64).reshape(-1)
    if w.shape[0] != n:
        raise ValueError(f"w has {w.shape[0]} entries for {n} rows")
    if np.any(w < 0):
        raise ValueError("w must not be negative")
    return w


def _scaled(X, w):
    """sqrt(w) * X in float64, sparse input kept sparse."""
    sw = np.sqrt(w)
    if sparse.issparse(X):
        return sparse.csr_matrix(sparse.diags(sw) @ X.astype(np.float64))
    return np.asarray(X, dtype=np.float64) * sw[:, None]


def _top_directions(G, n_components):
    """Leading eigenpairs (descending) of a symmetric PSD Gram matrix."""
    evals, evecs = np.linalg.eigh(G)
    order = np.argsort(evals)[::-1]
    evals, evecs = evals[order], evecs[:, order]
    top = evals[0] if evals.size else 0.0
    keep = evals > _RANK_TOL * max(top, 0.0)
    if n_components is not None:
        keep[int(n_components):] = False
    return evals[keep], evecs[:, keep]


def _leverage(S, evals, evecs):
    """Squared row norms of S V diag(1/sqrt(evals)) for already weighted S."""
    if evals.size == 0:
        return np.zeros(S.shape[0], dtype=np.float64)
    P = S @ (evecs / np.sqrt(evals))
    P = np.asarray(P)
    return np.einsum("ij,ij->i", P, P)


def _gram(S):
    G = S.T @ S
    if sparse.issparse(G):
        G = G.toarray()
    return np.asarray(G, dtype=np.float64)


def _row_sq_norms(S):
    if sparse.issparse(S):
        return np.asarray(S.multiply(S).sum(axis=1)).reshape(-1)
    return np.einsum("ij,ij->i", S, S)


def _check(X, n_components):
    if X.ndim != 2:
        raise ValueError(f"Expected a 2-dimensional matrix, got {X.ndim} dimensions")
    if n_components is not None and n_components < 1:
        raise ValueError(f"n_components must be at least 1, got {n_components}")


def sensitivity_svd(X, w=None, n_components=None):
    """Leverage scores of the weighted data on its top ``n_components`` directions."""
    _check(X, n_components)
    if X.shape[0] == 0:
        return np.zeros(0, dtype=np.float64)
    S = _scaled(X, _weights(X, w))
    evals, evecs = _top_directions(_gram(S), n_components)
    return _leverage(S, evals, evecs)


def sensitivity_svd_super(X, w=None, n_components=None):
    """Leverage scores plus each row's share of the residual energy.

    The residual of a row is what is left of it after projecting out the top
    ``n_components`` directions; rows far from that subspace matter for every
    rank-k projection and get a higher sensitivity.
    """
    _check(X, n_components)
    if X.shape[0] == 0:
        return np.zeros(0, dtype=np.float64)
    S = _scaled(X, _weights(X, w))
    evals, evecs = _top_directions(_gram(S), n_components)
    lev = _leverage(S, evals, evecs)
    proj = np.asarray(S @ evecs)
    energy = _row_sq_norms(S)
    resid = np.maximum(energy - np.einsum("ij,ij->i", proj, proj), 0.0)
    total = resid.sum()
    # with every direction kept the residual is rounding noise only
    if total > _RANK_TOL * energy.sum():
        lev = lev + resid / total
    return lev


def sensitivity_svd_groups(X, w=None, n_components=None, group_size=None):
    """Leverage scores computed inside consecutive groups of rows.

    A row's (full-rank) leverage within a subset of the rows is never below
    its leverage within all of them, so with all components the per-group
    scores are upper bounds of the full-data scores, at the cost of one small
    Gram matrix per group.
    """
    _check(X, n_components)
    n, d = X.shape
    if n == 0:
        return np.zeros(0, dtype=np.float64)
    if group_size is None:
        group_size = max(10 * d, 1000)
    S = _scaled(X, _weights(X, w))
    out = np.empty(n, dtype=np.float64)
    for start in range(0, n, group_size):
        block = S[start:start + group_size]
        evals, evecs = _top_directions(_gram(block), n_components)
        out[start:start + group_size] = _leverage(block, evals, evecs)
    return out


def sensitivity_woodruff(X, w=None, n_components=None, sketch_size=None, seed=0):
    """Approximate leverage scores through a CountSketch of the rows.

    The weighted rows are hashed into ``sketch_size`` buckets with random
    signs; the top directions of the sketch stand in for those of the data.
    When the sketch would not be smaller than the data, exact scores are
    returned.
    """
    _check(X, n_components)
    n, d = X.shape
    if n == 0:
        return np.zeros(0, dtype=np.float64)
    if sketch_size is None:
        sketch_size = max(20 * d, 100)
    S = _scaled(X, _weights(X, w))
    if sketch_size >= n:
        evals, evecs = _top_directions(_gram(S), n_components)
        return _leverage(S, evals, evecs)
    rng = np.random.default_rng(seed)
    buckets = rng.integers(0, sketch_size, size=n)
    signs = rng.choice(np.array([-1.0, 1.0]), size=n)
    sketch = sparse.csr_matrix((signs, (buckets, np.arange(n))), shape=(sketch_size, n))
    evals, evecs = _top_directions(_gram(sketch @ S), n_components)
    return _leverage(S, evals, evecs)
