"""The weighted one-hot encoder, the target encoder with a pre-fit state and
the column transformer that routes sample weights."""
import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.preprocessing import OneHotEncoder

from tessaryn.core.sklearn_extra._target_encoder import TargetEncoder
from tessaryn.core.sklearn_extra.column_transformer import WeightedColumnTransformer
from tessaryn.core.sklearn_extra.preprocessing import WeightedOHE

X = np.array([[1.0], [1.0], [2.0], [2.0], [3.0]])


# ------------------------------------------------------------ WeightedOHE


@pytest.mark.parametrize("params, weights, infrequent", [
    # counts 2, 2, 1 unweighted; weighted 0.2, 6, 1 (total 7.2)
    (dict(min_frequency=2), None, [3.0]),
    (dict(min_frequency=2), [0.1, 0.1, 3, 3, 1], [1.0, 3.0]),
    (dict(min_frequency=0.2), [0.1, 0.1, 3, 3, 1], [1.0, 3.0]),
    (dict(max_categories=2), [0.1, 0.1, 3, 3, 1], [1.0, 3.0]),
    (dict(max_categories=3), [0.1, 0.1, 3, 3, 1], [1.0]),  # unweighted it would be 3.0
    (dict(min_frequency=0), [0.1, 0.1, 3, 3, 1], None),
])
def test_infrequent_categories_follow_the_weights(params, weights, infrequent):
    enc = WeightedOHE(**params).fit(X, sample_weight=weights)
    got = enc.infrequent_categories_[0]
    assert (got is None and infrequent is None) or got.tolist() == infrequent


def test_without_weights_it_is_scikit_learns_encoder():
    Xo = np.array([["a"], ["b"], ["a"], ["c"]], dtype=object)
    ours = WeightedOHE(min_frequency=2, sparse_output=False).fit(Xo)
    theirs = OneHotEncoder(min_frequency=2, sparse_output=False).fit(Xo)
    np.testing.assert_array_equal(ours.transform(Xo), theirs.transform(Xo))
    assert list(ours.get_feature_names_out(["c"])) == ["c_a", "c_infrequent_sklearn"]


def test_preset_categories_ignore_unknown_values():
    enc = WeightedOHE(categories=[np.array([1.0, 2.0])], min_frequency=0, handle_unknown="ignore",
                      sparse_output=False).fit(X, sample_weight=np.ones(5))
    assert enc.infrequent_categories_ == [None]
    np.testing.assert_array_equal(enc.transform(X), [[1, 0], [1, 0], [0, 1], [0, 1], [0, 0]])


# ------------------------------------------------------------ TargetEncoder


Xt = np.tile([[1.0], [2.0], [3.0]], (8, 1))
yt = np.array([0, 1, 0] * 4 + [1, 1, 0] * 4)


def test_pre_fit_state_replaces_learning():
    first = TargetEncoder(cv=3, random_state=0)
    first.fit_transform(Xt, yt)
    later = TargetEncoder(cv=2, categories=first.categories_, target_type=first.target_type_,
                          pre_fit_classes=first.classes_, pre_fit_target_mean=first.target_mean_,
                          pre_fit_encodings=first.encodings_)
    rows = np.array([[3.0], [1.0], [7.0]])
    out = later.fit_transform(rows, sample_weight=np.ones(3))
    np.testing.assert_allclose(out, first.transform(rows))
    assert out[2, 0] == first.target_mean_  # an unknown code gets the target mean
    assert later.classes_ is first.classes_


def test_learning_needs_the_target():
    with pytest.raises(ValueError, match="needs the target"):
        TargetEncoder(cv=2).fit_transform(Xt)


def test_weights_are_accepted_and_cross_fitting_stays_scikit_learns():
    ours = TargetEncoder(cv=3, random_state=0).fit_transform(Xt, yt, sample_weight=np.ones(len(yt)))
    from sklearn.preprocessing import TargetEncoder as Theirs
    np.testing.assert_allclose(ours, Theirs(cv=3, random_state=0).fit_transform(Xt, yt))


def test_pre_fit_state_survives_clone():
    enc = TargetEncoder(pre_fit_encodings=[np.array([0.5])], pre_fit_target_mean=0.5)
    params = clone(enc).get_params()
    assert params["pre_fit_target_mean"] == 0.5 and params["pre_fit_encodings"][0].tolist() == [0.5]


# ------------------------------------------------------------ WeightedColumnTransformer


class Recorder(TransformerMixin, BaseEstimator):
    """Keeps the weights its fit received."""

    def fit(self, X, y=None, sample_weight=None):
        self.seen_ = sample_weight
        return self

    def transform(self, X):
        return np.asarray(X, dtype=float)


@pytest.mark.parametrize("apply, weighted", [
    (["a"], {"a": True, "b": False}),
    (["a", "b"], {"a": True, "b": True}),
    (None, {"a": False, "b": False}),
    (["a", "missing"], {"a": True, "b": False}),
])
def test_sample_weight_reaches_the_named_entries(apply, weighted):
    w = np.array([1.0, 2.0, 3.0])
    ct = WeightedColumnTransformer([("a", Recorder(), [0]), ("b", Recorder(), [1])], apply_sample_weight=apply,
                                   remainder="passthrough")
    out = ct.fit_transform(np.arange(9.0).reshape(3, 3), sample_weight=w)
    assert out.shape == (3, 3)
    for name, expect in weighted.items():
        seen = ct.named_transformers_[name].seen_
        assert (seen is w) if expect else seen is None


def test_fit_returns_the_transformer_and_entries_without_columns_are_skipped():
    ct = WeightedColumnTransformer([("a", Recorder(), []), ("b", Recorder(), [1])], apply_sample_weight=["a", "b"],
                                   remainder="passthrough")
    assert ct.fit(np.ones((2, 2)), sample_weight=np.ones(2)) is ct
    assert ct.named_transformers_.b.seen_ is not None
    np.testing.assert_array_equal(ct.transform(np.ones((2, 2))), np.ones((2, 2)))
