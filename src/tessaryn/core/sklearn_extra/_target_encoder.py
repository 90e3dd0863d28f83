"""Cross-fitted target encoding that can also start from a state fitted earlier.

`TargetEncoder` is scikit-learn's `TargetEncoder` (cross-fitting in
`fit_transform`, smoothing, stratified folds for class targets) with:

- a pre-fit state: given `categories`, `target_type`, `pre_fit_classes`,
  `pre_fit_target_mean` and `pre_fit_encodings`, fitting learns nothing and
  takes that state, so `fit_transform(X)` is `transform(X)` with the stored
  encodings and needs no target;
- `sample_weight` accepted by `fit` and `fit_transform`, so that a column
  transformer can hand weights to every encoder; scikit-learn's target
  encoding is unweighted, and the weights do not change the encodings.
"""
import inspect

from sklearn.preprocessing import TargetEncoder as _SklearnTargetEncoder

__all__ = ["TargetEncoder"]

# scikit-learn 1.6 renamed the finiteness keyword of its encoders' checks.
_FINITE = ("ensure_all_finite" if "ensure_all_finite" in inspect.signature(_SklearnTargetEncoder._fit).parameters
           else "force_all_finite")


class TargetEncoder(_SklearnTargetEncoder):
    """scikit-learn's TargetEncoder, optionally started from a pre-fit state."""

    _parameter_constraints: dict = {
        **_SklearnTargetEncoder._parameter_constraints,
        "pre_fit_classes": "no_validation",
        "pre_fit_target_mean": "no_validation",
        "pre_fit_encodings": "no_validation",
    }

    def __init__(self, categories="auto", target_type="auto", smooth="auto", cv=5, shuffle=True,
                 random_state=None, pre_fit_classes=None, pre_fit_target_mean=None,
                 pre_fit_encodings=None):
        super().__init__(categories=categories, target_type=target_type, smooth=smooth, cv=cv,
                         shuffle=shuffle, random_state=random_state)
        self.pre_fit_classes = pre_fit_classes
        self.pre_fit_target_mean = pre_fit_target_mean
        self.pre_fit_encodings = pre_fit_encodings

    def _has_pre_fit_state(self):
        return self.pre_fit_encodings is not None

    def _check_target(self, y):
        if y is None:
            raise ValueError("TargetEncoder needs the target y to learn its encodings "
                             "(or a pre-fit state to start from).")

    def _take_pre_fit_state(self, X):
        self._validate_params()
        self._fit(X, handle_unknown="ignore", **{_FINITE: "allow-nan"})
        self.target_type_ = self.target_type
        self.classes_ = self.pre_fit_classes
        self.target_mean_ = self.pre_fit_target_mean
        self.encodings_ = list(self.pre_fit_encodings)
        return self

    def fit(self, X, y=None, sample_weight=None):
        """Learn the encodings from (X, y), or take the pre-fit state."""
        if self._has_pre_fit_state():
            return self._take_pre_fit_state(X)
        self._check_target(y)
        return super().fit(X, y)

    def fit_transform(self, X, y=None, sample_weight=None):
        """Cross-fitted encoding of X, or the pre-fit state's encoding of X."""
        if self._has_pre_fit_state():
            return self._take_pre_fit_state(X).transform(X)
        self._check_target(y)
        return super().fit_transform(X, y)
