"""One-hot encoding whose infrequent categories are chosen by sample weight.

`WeightedOHE` is scikit-learn's `OneHotEncoder` with two additions:

- `fit(X, y=None, sample_weight=None)`: with weights, the category counts that
  `min_frequency` and `max_categories` look at are sums of the rows' weights,
  and a float `min_frequency` is a share of the total weight;
- `min_frequency=0` is accepted and groups nothing (the setting used with
  categories fixed in advance);
- `infrequent_categories_` is a list of None when no grouping was asked for.

Encoding, output names and everything else are scikit-learn's own.
"""
import inspect
from numbers import Integral

import numpy as np
from sklearn.preprocessing import OneHotEncoder
from sklearn.utils._encode import _check_unknown, _encode
from sklearn.utils._param_validation import Interval, RealNotInt
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

__all__ = ["WeightedOHE"]

# scikit-learn 1.6 renamed the finiteness keyword of its encoders' checks.
_FINITE = ("ensure_all_finite" if "ensure_all_finite" in inspect.signature(OneHotEncoder._check_X).parameters
           else "force_all_finite")


class WeightedOHE(OneHotEncoder):
    """OneHotEncoder whose infrequent categories follow weighted counts."""

    _parameter_constraints: dict = {
        **OneHotEncoder._parameter_constraints,
        "min_frequency": [
            Interval(Integral, 0, None, closed="left"),
            Interval(RealNotInt, 0, 1, closed="neither"),
            None,
        ],
    }

    def fit(self, X, y=None, sample_weight=None):
        """Fit the encoder; `sample_weight` weights the category counts."""
        if sample_weight is None:
            return super().fit(X, y)
        self._weighted_fit = (X, sample_weight)
        try:
            return super().fit(X, y)
        finally:
            del self._weighted_fit

    @property
    def infrequent_categories_(self):
        """Per feature: None, or the array of its categories grouped as infrequent."""
        if not hasattr(self, "_infrequent_indices"):
            check_is_fitted(self, "categories_")
            return [None] * len(self.categories_)
        return super().infrequent_categories_

    def _fit_infrequent_category_mapping(self, n_samples, category_counts, missing_indices):
        weighted = getattr(self, "_weighted_fit", None)
        if weighted is not None:
            X, sample_weight = weighted
            X_list, _, _ = self._check_X(X, **{_FINITE: "allow-nan"})
            sw = _check_sample_weight(sample_weight, X_list[0] if X_list else np.empty(0),
                                      dtype=np.float64)
            category_counts = [_weighted_counts(Xi, cats, sw)
                               for Xi, cats in zip(X_list, self.categories_)]
            n_samples = float(sw.sum())
        super()._fit_infrequent_category_mapping(n_samples, category_counts, missing_indices)


def _weighted_counts(values, categories, sample_weight):
    """Summed weight of the rows holding each category (unknown values count nowhere)."""
    _, known = _check_unknown(values, categories, return_mask=True)
    codes = _encode(values[known], uniques=categories, check_unknown=False)
    return np.bincount(codes, weights=sample_weight[known], minlength=len(categories))
