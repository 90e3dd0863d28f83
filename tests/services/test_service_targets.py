"""Targets and missing feature values as a classification tree service takes
them from the user's frames and arrays: labels of every kind, labels of mixed
types, targets that cannot be learned, and pandas' missing-value marker in
numeric features."""
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from tessaryn.core.coreset.coreset_lg import CoresetLG
from tessaryn.services.common import DataTuningParamsClassification
from tessaryn.services.coreset_tree._base import CoresetTreeService
from tessaryn.services.coreset_tree._mixin import (CoresetTreeServiceClassifierMixin,
                                                   CoresetTreeServiceSupervisedMixin)


class Classifier(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression


def service(**kw):
    s = Classifier(chunk_size=100, data_tuning_params={"coreset_size": [20]},
                   coreset_params={"random_state": 0}, **kw)
    s.data_manager.verbose = 0
    return s


def frame(n=250, labels=(0, 1), seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(rng.normal(size=(n, 3)), columns=["a", "b", "c"])
    df["label"] = [labels[i % len(labels)] for i in range(n)]
    return df


@pytest.mark.parametrize("labels, returned", [
    (("yes", "no"), {"yes", "no"}),
    ((3, 7), {3, 7}),
    ((True, False), {True, False}),
    ((0.5, 1.5), {0.5, 1.5}),
    (("\u00e9t\u00e9", "ok"), {"\u00e9t\u00e9", "ok"}),
    (("\ud800", "ok"), {"\ud800", "ok"}),  # text that is not valid UTF-8
    # Numbers and text: the labels do not compare; the store keeps them as
    # codes of their texts, and the coreset sees them as those texts.
    ((1, "a"), {"1", "a"}),
], ids=["text", "int", "bool", "float", "non-ascii", "surrogate", "mixed"])
def test_labels_of_every_kind_build_and_come_back(labels, returned):
    s = service(data_params={"target": {"name": "label"}}).build_from_df(frame(labels=labels))
    got = s.get_coreset()["y"].tolist()
    assert set(got) == returned
    assert all(type(v) is type(next(iter(returned & {v}))) for v in got)


@pytest.mark.parametrize("values", [
    pd.date_range("2020-01-01", periods=5),
    pd.to_timedelta(np.arange(5), unit="D"),
], ids=["datetime", "timedelta"])
def test_a_target_that_cannot_be_learned_is_refused_at_initialisation(values):
    df = frame(labels=list(values))
    s = service(data_params={"target": {"name": "label"}})
    with pytest.raises(TypeError, match="The target 'label' holds values of type .*, which cannot be learned"):
        s.build_from_df(df)
    with pytest.raises(TypeError, match="The target 'y' holds values of type .*, which cannot be learned"):
        service().build(df[["a", "b", "c"]].to_numpy(), df["label"].to_numpy())


def missing_as(df, marker):
    """Column 'a' with every 7th value missing, written as `marker`; "nan"
    gives a float column, "Int64" and "Float64" pandas' nullable columns,
    any other marker an object column."""
    values = [None if i % 7 == 0 else float(i) for i in range(len(df))]
    if isinstance(marker, str) and marker == "nan":
        column = np.array([np.nan if v is None else v for v in values])
    elif isinstance(marker, str) and marker == "Int64":
        column = pd.array([None if v is None else int(v) for v in values], dtype="Int64")
    elif isinstance(marker, str) and marker == "Float64":
        column = pd.array(values, dtype="Float64")
    else:
        column = pd.Series([marker if v is None else v for v in values], dtype=object)
    return df.assign(a=column)


@pytest.mark.parametrize("marker, same_as", [
    ("Int64", "nan"),
    ("Float64", "nan"),
    (pd.NA, None),  # an object column: as the same column holding None
], ids=["Int64", "Float64", "object-NA"])
def test_pandas_missing_marker_in_numeric_features_is_a_missing_value(marker, same_as):
    df = frame()
    built = service(data_params={"target": {"name": "label"}}).build_from_df(missing_as(df, marker))
    same = service(data_params={"target": {"name": "label"}}).build_from_df(missing_as(df, same_as))
    dm, ref = built.data_manager, same.data_manager
    assert [f.name for f in dm.data_params.features] == ["a", "b", "c"]
    assert not dm.data_params.properties
    assert dm.data_params_internal.categorical_features_ == ref.data_params_internal.categorical_features_
    a, b = built.get_coreset(), same.get_coreset()
    assert np.array_equal(a["ind"], b["ind"]) and np.allclose(a["w"], b["w"])
    np.testing.assert_array_equal(a["X"], b["X"])


def test_pandas_missing_marker_in_an_object_array_is_a_missing_value():
    df = frame()
    X, y = df[["a", "b", "c"]].to_numpy(dtype=object), df["label"].to_numpy()
    built, same = X.copy(), X.copy()
    built[::7, 0], same[::7, 0] = pd.NA, None
    a, b = service().build(built, y).get_coreset(), service().build(same, y).get_coreset()
    assert np.array_equal(a["ind"], b["ind"]) and np.allclose(a["w"], b["w"])
    np.testing.assert_array_equal(a["X"], b["X"])
