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
    """Coreset for a truncated SVD of the data: rows are sampled by their
    leverage scores.

    Parameters
    ----------
    n_components : int, optional
        The number of leading directions the leverage scores are taken on;
        by default all of them.
    algorithm : str, default "svd"
        The sensitivity routine.
    random_state : int or numpy.random.Generator, optional
        The seed or generator of the draws (the same seed, the same sample).
    **sensitivity_kwargs
        Further options of the sensitivity computation (`dtype`).
    """


class CoresetReg(CoresetPCA):
    """Coreset for linear regression: rows are sampled by the leverage scores
    of X widened by the target column.

    Parameters
    ----------
    n_components : int, optional
        The number of leading directions the leverage scores are taken on;
        by default all of them.
    algorithm : str, default "svd"
        The sensitivity routine.
    random_state : int or numpy.random.Generator, optional
        The seed or generator of the draws (the same seed, the same sample).
    **sensitivity_kwargs
        Further options of the sensitivity computation (`dtype`).
    """

    _coreset_type = "regression"

    def sensitivity(self, X, y=None, w=None):
        """The sensitivity of each row: its leverage score in X widened by the
        target column.

        Parameters
        ----------
        X : array-like or sparse matrix of shape (n_samples, n_features)
            The rows.
        y : array-like of shape (n_samples,)
            The target of each row; required.
        w : array-like of shape (n_samples,), optional
            A weight per row (default: 1 each).

        Returns
        -------
        numpy.ndarray of shape (n_samples,)
            The sensitivities.

        Raises
        ------
        ValueError
            When `y` is not given or its length is not that of X.
        """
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
