"""Coresets for the linear models: SVD and linear regression.

Both sample by the leverage scores of the PCA coreset.  The regression
coreset scores the rows of X widened by the target column, so that rows
whose target is far from the fit of the others are kept.
"""
import numpy as np
from scipy import sparse

from tessaryn.core.coreset.halvex import CoresetPCA

__all__ = ["CoresetSVD", "CoresetReg"]


class CoresetSVD(CoresetPCA):
    """Coreset for a truncated SVD of the data."""


class CoresetReg(CoresetPCA):
    """Coreset for linear regression."""

    _coreset_type = "regression"

    def sensitivity(self, X, y=None, w=None):
        if y is None:
            raise ValueError(f"{type(self).__name__} needs the targets y")
        y = np.asarray(y, dtype=float).reshape(-1, 1)
        if y.shape[0] != X.shape[0]:
            raise ValueError(f"y has {y.shape[0]} rows for {X.shape[0]} rows of X")
        if sparse.issparse(X):
            Xy = sparse.hstack([X, sparse.csr_matrix(y)], format="csr")
        else:
            Xy = np.hstack([np.asarray(X, dtype=float), y])
        return super().sensitivity(Xy, None, w)
