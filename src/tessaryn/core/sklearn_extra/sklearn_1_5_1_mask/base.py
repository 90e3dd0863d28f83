"""Estimator bases for the weighted estimators: scikit-learn's own."""
from sklearn.base import BaseEstimator, TransformerMixin

__all__ = ["BaseEstimator", "TransformerMixin"]
