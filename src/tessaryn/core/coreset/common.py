"""Small numeric helpers shared by the coreset algorithms.

Every function accepts dense NumPy arrays; `safe_average`, `safe_norm`,
`safe_mv` and `w_dot_X` also accept SciPy sparse matrices.
"""
import numbers

import numpy as np
from scipy import sparse

__all__ = ["fairness_policy_adaptor_cleaning", "is_int", "is_percent", "safe_average", "safe_norm", "safe_mv", "w_dot_X"]


def fairness_policy_adaptor_cleaning(size, available_samples):
    """Split `size` samples over the classes of `available_samples` ({class:
    count}) in proportion to their counts: a dict {class: samples}.

    No class gets more than it has; when the classes hold `size` samples or
    more together the shares sum to `size`, otherwise every class gives all it
    has.  Shares are whole: the rounded-down proportional shares first, the
    samples left over to the classes with the largest remainders (ties in the
    order of `available_samples`).  Classes with no share are left out.
    """
    if not is_int(size) or size < 0:
        raise ValueError(f"size must be a non-negative integer, got {size!r}")
    counts = {}
    for c, n in available_samples.items():
        if not is_int(n) or n < 0:
            raise ValueError(f"available samples of class {c!r} must be a non-negative integer, got {n!r}")
        if n:
            counts[c] = int(n)
    total = sum(counts.values())
    if total <= size:
        return counts
    shares, remainders = {}, []
    for pos, (c, n) in enumerate(counts.items()):
        q, r = divmod(size * n, total)
        shares[c] = q
        remainders.append((-r, pos, c))
    left = size - sum(shares.values())
    for _, _, c in sorted(remainders)[:left]:
        shares[c] += 1
    return {c: q for c, q in shares.items() if q}


def is_int(v, positive=False):
    """True when `v` is an integer (not a bool); with `positive`, also > 0."""
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Integral):
        return False
    return v > 0 if positive else True


def is_percent(v):
    """True when `v` is a real number (not an integer) within [0, 1]."""
    if isinstance(v, (bool, np.bool_, numbers.Integral)) or not isinstance(v, numbers.Real):
        return False
    return 0.0 <= float(v) <= 1.0


def safe_average(X, weights=None, axis=None):
    """Weighted average of `X` along `axis` (dense or sparse), as an ndarray.

    For axis 0 the result has one entry per column."""
    if sparse.issparse(X):
        if weights is None:
            return np.asarray(X.mean(axis=axis)).ravel() if axis is not None else X.mean()
        w = np.asarray(weights, dtype=float)
        total = w.sum()
        if axis == 0:
            return np.asarray(X.T @ w).ravel() / total
        if axis == 1:
            raise ValueError("weights for axis 1 of a sparse matrix are not supported")
        return float(np.asarray(X.T @ w).sum()) / (total * X.shape[1])
    return np.average(np.asarray(X), weights=weights, axis=axis)


def safe_norm(M, axis=None):
    """Euclidean norm of `M` (of each row for axis 1, of each column for axis 0)."""
    if sparse.issparse(M):
        sq = M.multiply(M).sum(axis=axis)
        return np.sqrt(np.asarray(sq).ravel()) if axis is not None else float(np.sqrt(sq))
    return np.linalg.norm(np.asarray(M), axis=axis)


def _sqrt_weights(w, n):
    w = np.asarray(w, dtype=float).ravel()
    if w.shape[0] != n:
        raise ValueError(f"weights have {w.shape[0]} entries, expected {n}")
    if np.any(w < 0):
        raise ValueError("weights must be non-negative")
    return np.sqrt(w)


def safe_mv(M, w):
    """Rows of `M` scaled by sqrt(w): the squared entries are w_i * M_ij**2."""
    s = _sqrt_weights(w, M.shape[0])
    if sparse.issparse(M):
        return sparse.diags(s) @ M
    M = np.asarray(M)
    return M * s.astype(np.result_type(M.dtype, np.float32), copy=False)[:, None]


def w_dot_X(X, w=None):
    """Weighted data for an SVD: rows of `X` scaled by sqrt(w).

    None means unit weights (the data itself, as a floating array or sparse matrix)."""
    if w is None:
        if sparse.issparse(X):
            return X
        X = np.asarray(X)
        return X if X.dtype.kind == "f" else X.astype(float)
    return safe_mv(X, w) if sparse.issparse(X) else safe_mv(np.asarray(X), w)
