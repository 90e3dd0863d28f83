"""Encoding-method validation and the one-hot / target-encoding split."""
import numpy as np
import pandas as pd
import pytest

from tessaryn.data import fennic
from tessaryn.data.fennic import _categorical_features_encoding_split as split
from tessaryn.data.fennic import _validated_cat_encoding_method
from tessaryn.services.common import CategoricalEncoding as CE

KEY = CE.ENCODING_METHOD_KEY


@pytest.mark.parametrize("method", [CE.OHE, CE.TE, CE.MIXED, CE.NOTHING])
def test_valid_methods(method):
    assert _validated_cat_encoding_method({KEY: method, CE.OHE: {}}) == method


@pytest.mark.parametrize("config, message", [
    (None, "Categorical encoding config cannot be None."),
    ({}, f"Value under categorical encoding method key '{KEY}' cannot be None."),
    ({KEY: None}, f"Value under categorical encoding method key '{KEY}' cannot be None."),
    ({KEY: "LABEL"}, "Unsupported categorical encoding method 'LABEL'"),
])
def test_invalid_settings(config, message):
    with pytest.raises(ValueError) as err:
        _validated_cat_encoding_method(config)
    assert str(err.value) == message


def column_with_counts(counts):
    """One column whose values 0, 1, ... occur counts[0], counts[1], ... times."""
    return np.repeat(np.arange(len(counts)), counts)


def mixed(counts_per_column, num_thresh, vol_pct, as_frame=False):
    cols = [column_with_counts(c) for c in counts_per_column]
    X = np.column_stack(cols).astype(float)
    data = pd.DataFrame(X) if as_frame else X
    return split(CE.MIXED, list(range(len(cols))), num_thresh, vol_pct, data, True)


@pytest.mark.parametrize("as_frame", [False, True])
def test_mixed_worked_examples(as_frame):
    # 1,000 rows, volume threshold 900, at most 3 categories
    ohe, te, counts = mixed([[600, 250, 100, 50], [500, 200, 150, 100, 50]], 3, 0.9, as_frame)
    assert (ohe, te, counts) == ([0], [1], [4])


@pytest.mark.parametrize("counts, num_thresh, vol_pct, one_hot", [
    ([60, 30, 10], 2, 0.9, True),  # two categories reach exactly 90: "at least"
    ([60, 29, 11], 2, 0.9, False),  # two reach 89; the third step exceeds 2
    ([50, 50], 2, 1.0, True),  # all categories, no more than the threshold, cover every row
    ([40, 30, 30], 3, 1.0, True),
    ([40, 30, 30], 0, 0.0, False),  # a count threshold of 0 sends everything to target encoding
    ([40, 30, 30], 1, 0.0, True),  # a volume threshold of 0 with a count threshold of 1
    ([10] * 10, 9, 0.95, False),  # 9 categories cover 90 of 100
    ([10] * 10, -1, 0.0, False),
])
def test_mixed_boundaries(counts, num_thresh, vol_pct, one_hot):
    ohe, te, n_distinct = mixed([counts], num_thresh, vol_pct)
    assert (ohe, te) == (([0], []) if one_hot else ([], [0]))
    assert n_distinct == ([len(counts)] if one_hot else [])


def test_mixed_volume_is_truncated():
    # 10 rows and a share of 0.05 give a volume of 0: the first category suffices
    X = np.arange(10, dtype=float)[:, None]
    assert split(CE.MIXED, [0], 1, 0.05, X) == ([0], [])


def test_feature_without_rows_is_target_encoded():
    assert split(CE.MIXED, [0], 3, 0.0, np.zeros((0, 2))) == ([], [0])


@pytest.mark.parametrize("data", [
    np.array([[1, 5, 1], [2, 5, 1], [3, 5, 2]], dtype=float),
    pd.DataFrame({"a": [1, 2, 3], "b": ["x", "x", "x"], "c": [1, 1, 2]}),
])
def test_ohe_and_te_take_every_position(data):
    idxs = [2, 0]
    ohe, te, counts = split(CE.OHE, idxs, 1, 0.5, data, True)
    assert ohe == [2, 0] and ohe is not idxs and te == [] and counts == [2, 3]
    assert split(CE.OHE, idxs, 1, 0.5, data) == ([2, 0], [])
    ohe, te, counts = split(CE.TE, idxs, 1, 0.5, data, True)
    assert ohe == [] and te == [2, 0] and te is not idxs and counts == []


@pytest.mark.parametrize("method, idxs", [
    (CE.NOTHING, [0]),
    (None, [0]),
    ("other", [0]),
    (CE.OHE, None),
    (CE.MIXED, []),
])
def test_nothing_assigned(method, idxs):
    assert split(method, idxs, 3, 0.5, np.zeros((3, 2)), True) == ([], [], [])


@pytest.mark.parametrize("args", [
    (1, [0], 3, 0.5),  # method not text
    (CE.OHE, [0], 2.5, 0.5),  # count threshold not an integer
    (CE.OHE, [0], None, 0.5),
    (CE.OHE, [0], 3, "half"),  # share not a number
])
def test_argument_types_are_checked_before_anything_runs(args, monkeypatch):
    monkeypatch.setattr(fennic, "unique", lambda *a, **k: pytest.fail("ran"))
    with pytest.raises(TypeError):
        split(*args, np.zeros((3, 2)), True)


def test_numbers_taken_as_their_kind():
    X = np.array([[1], [1], [2]], dtype=float)
    assert split(CE.MIXED, [0], np.int64(1), 1, X) == ([], [0])
    assert split(CE.MIXED, [0], 2, np.float32(0.5), X) == ([0], [])


def test_replaced_helpers_are_used(monkeypatch):
    seen = []
    original = fennic.get_feature_slice

    def slicing(dset, idx):
        seen.append(idx)
        return original(dset, idx)

    monkeypatch.setattr(fennic, "get_feature_slice", slicing)
    X = np.column_stack([column_with_counts([600, 250, 100, 50]), column_with_counts([500, 200, 150, 100, 50])])
    assert split(CE.MIXED, [0, 1], 3, 0.9, X, True) == ([0], [1], [4])
    assert split(CE.OHE, [1], 3, 0.9, X, True) == ([1], [], [5])
    assert seen == [0, 1, 1]


@pytest.mark.parametrize("as_frame", [False, True])
@pytest.mark.parametrize("dominant, one_hot", [(80_000, True), (79_999, False)])
def test_mixed_with_many_values(dominant, one_hot, as_frame):
    # one value covers `dominant` of 100,000 rows, every other row holds its own
    # value; the volume is 80,000 rows and a single category may be used
    col = np.concatenate([np.zeros(dominant), np.arange(1, 100_000 - dominant + 1)])
    data = col[::-1, None] if not as_frame else pd.DataFrame({"a": col})
    assert split(CE.MIXED, [0], 1, 0.8, data, True) == (
        ([0], [], [100_000 - dominant + 1]) if one_hot else ([], [0], []))
