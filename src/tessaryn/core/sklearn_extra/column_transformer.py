"""A column transformer that hands sample weights to the encoders it names.

`WeightedColumnTransformer` is scikit-learn's `ColumnTransformer` with the
extra setting `apply_sample_weight`: a list of entry names.  `fit` and
`fit_transform` take `sample_weight` and pass it, whole, to the
`fit_transform` of those entries; the other entries (and every entry when
`apply_sample_weight` is None) are fitted without weights.
"""
from sklearn.compose import ColumnTransformer
from sklearn.compose._column_transformer import _fit_transform_one

__all__ = ["WeightedColumnTransformer"]


class WeightedColumnTransformer(ColumnTransformer):
    """ColumnTransformer that routes `sample_weight` to the named entries."""

    _parameter_constraints: dict = {
        **ColumnTransformer._parameter_constraints,
        "apply_sample_weight": [list, None],
    }

    def __init__(self, transformers, *, apply_sample_weight=None, remainder="drop",
                 sparse_threshold=0.3, n_jobs=None, transformer_weights=None, verbose=False,
                 verbose_feature_names_out=True, force_int_remainder_cols=True):
        super().__init__(transformers, remainder=remainder, sparse_threshold=sparse_threshold,
                         n_jobs=n_jobs, transformer_weights=transformer_weights, verbose=verbose,
                         verbose_feature_names_out=verbose_feature_names_out,
                         force_int_remainder_cols=force_int_remainder_cols)
        self.apply_sample_weight = apply_sample_weight

    def fit(self, X, y=None, sample_weight=None, **params):
        """Fit every entry; the named ones with `sample_weight`."""
        self.fit_transform(X, y, sample_weight=sample_weight, **params)
        return self

    def fit_transform(self, X, y=None, sample_weight=None, **params):
        """Fit every entry (the named ones with `sample_weight`) and stack the outputs."""
        self._routed_sample_weight = sample_weight
        try:
            return super().fit_transform(X, y, **params)
        finally:
            del self._routed_sample_weight

    def _call_func_on_transformers(self, X, y, func, column_as_labels, routed_params):
        sample_weight = getattr(self, "_routed_sample_weight", None)
        if func is _fit_transform_one and sample_weight is not None and self.apply_sample_weight:
            routed_params = type(routed_params)(**routed_params)
            for name in self.apply_sample_weight:
                if name not in routed_params:
                    continue  # an entry without columns is not fitted
                entry = type(routed_params[name])(**routed_params[name])
                entry["fit_transform"] = {**entry.get("fit_transform", {}),
                                          "sample_weight": sample_weight}
                routed_params[name] = entry
        return super()._call_func_on_transformers(X, y, func, column_as_labels, routed_params)
