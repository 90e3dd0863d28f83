"""Weighted principal-component analysis.

`WPCA` is scikit-learn's PCA with row weights: the mean and the covariance
are the weighted ones, so that a coreset with its weights gives the
components of the data it stands for.
"""
import numpy as np
from scipy import sparse
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

__all__ = ["WPCA"]


class WPCA(TransformerMixin, BaseEstimator):
    """PCA with row weights.

    n_components: number of components kept (None: all of them).
    """

    def __init__(self, n_components=None):
        self.n_components = n_components

    def fit(self, X, y=None, sample_weight=None):
        X = X.toarray() if sparse.issparse(X) else np.asarray(X, dtype=float)
        if X.ndim != 2 or X.shape[0] == 0:
            raise ValueError("X must be a non-empty two-dimensional array")
        n, d = X.shape
        w = np.ones(n) if sample_weight is None else np.asarray(sample_weight, dtype=float).reshape(-1)
        if w.shape[0] != n:
            raise ValueError(f"sample_weight has {w.shape[0]} entries for {n} rows")
        if not np.all(np.isfinite(w)) or np.any(w < 0) or w.sum() <= 0:
            raise ValueError("sample_weight must be finite, non-negative and not all zero")
        k = min(n, d) if self.n_components is None else int(self.n_components)
        if not 1 <= k <= d:
            raise ValueError(f"n_components must be between 1 and {d}, got {self.n_components!r}")
        total = w.sum()
        self.mean_ = w @ X / total
        Xc = (X - self.mean_) * np.sqrt(w)[:, None]
        _, s, vt = np.linalg.svd(Xc, full_matrices=False)
        # one sign per component, so that refits give the same components
        signs = np.sign(vt[np.arange(vt.shape[0]), np.argmax(np.abs(vt), axis=1)])
        signs[signs == 0] = 1.0
        vt = vt * signs[:, None]
        variance = s ** 2 / total
        self.components_ = vt[:k]
        self.explained_variance_ = variance[:k]
        all_variance = variance.sum()
        self.explained_variance_ratio_ = (self.explained_variance_ / all_variance if all_variance > 0
                                          else np.zeros(k))
        self.singular_values_ = s[:k]
        self.n_components_ = k
        self.n_features_in_ = d
        return self

    def transform(self, X):
        check_is_fitted(self, "components_")
        X = X.toarray() if sparse.issparse(X) else np.asarray(X, dtype=float)
        return (X - self.mean_) @ self.components_.T

    def inverse_transform(self, X):
        check_is_fitted(self, "components_")
        return np.asarray(X, dtype=float) @ self.components_ + self.mean_

    def score(self, X, y=None, sample_weight=None):
        """Minus the weighted mean squared reconstruction error."""
        X = X.toarray() if sparse.issparse(X) else np.asarray(X, dtype=float)
        err = ((X - self.inverse_transform(self.transform(X))) ** 2).sum(axis=1)
        return -float(np.average(err, weights=sample_weight))
