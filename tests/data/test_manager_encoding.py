"""DataManagerBase: boolean features, the categorical encoding method, the
encoder settings and the estimate of the encoded feature count."""
import numpy as np
import pandas as pd
import pytest

from tessaryn.data import manager
from tessaryn.data.common import Column, Dataset
from tessaryn.data.manager import DataManagerBase
from tessaryn.services.common import CategoricalEncoding as CE
from tessaryn.services.common import PreprocessingParams


@pytest.fixture
def dm():
    return DataManagerBase()


# ------------------------------------------------------------ boolean features


def test_object_array_boolean_columns_become_floats_in_a_new_dataset(dm):
    dm.data_params_internal.bool_features_ = None
    X = np.array([[1.5, True, True, 7], [2.5, False, 5, True]], dtype=object)
    before = X.copy()
    ds = Dataset(ind=np.arange(2), X=X, y=np.zeros(2))
    out = dm._preprocess_bool(ds)
    # Only the first row decides: column 2 (True, 5) converts as a whole,
    # column 3 (7, True) stays.
    assert out.X.dtype == object
    assert out.X.tolist() == [[1.5, 1.0, 1.0, 7], [2.5, 0.0, 5.0, True]]
    assert [type(v) for v in out.X[:, 1]] == [float, float]
    assert out.ind is ds.ind and out.y is ds.y
    assert dm.data_params_internal.bool_features_ == [1, 2]
    np.testing.assert_array_equal(X, before)
    assert type(X[0, 1]) is bool
    dm._preprocess_bool(ds)
    assert dm.data_params_internal.bool_features_ == [1, 2]


@pytest.mark.parametrize(
    "X",
    [np.array([[True, False]]), np.zeros((0, 3), dtype=object), np.zeros((2, 0), dtype=object),
     np.array([[1, 2]], dtype=object)],
    ids=["bool-dtype", "no-rows", "no-columns", "no-bools"],
)
def test_arrays_without_python_bools_are_returned_untouched(dm, X):
    ds = Dataset(X=X)
    assert dm._preprocess_bool(ds) is ds
    assert dm.data_params_internal.bool_features_ == []


def test_frame_boolean_columns_become_floats_in_a_new_frame(dm):
    dm.data_params_internal.bool_features_ = None
    df = pd.DataFrame({
        "a": [True, False],
        "b": np.array([True, False], dtype=object),
        "c": pd.array([True, None], dtype="boolean"),
        "d": [1, 2],
    })
    before = df.copy(deep=True)
    out = dm._preprocess_bool_df(df)
    assert out is not df
    assert out.dtypes.tolist() == [np.float64, object, np.float64, np.int64]
    assert out["a"].tolist() == [1.0, 0.0]
    assert out["c"].iloc[0] == 1.0 and np.isnan(out["c"].iloc[1])
    assert dm.data_params_internal.bool_features_ == [0, 2]
    pd.testing.assert_frame_equal(df, before)
    dm._preprocess_bool_df(df)
    assert dm.data_params_internal.bool_features_ == [0, 2]


def test_frames_without_booleans_are_returned_as_they_are(dm):
    for df in (pd.DataFrame({"a": [1.0], "b": np.array([True], dtype=object)}), pd.DataFrame(),
               pd.DataFrame({"a": pd.Series([], dtype=bool)})):
        assert dm._preprocess_bool_df(df) is df
    assert dm.data_params_internal.bool_features_ == []


# ------------------------------------------------------------ encoding method


def binary_only(method):
    return f"Categorical encoding method '{method}' supported only for binary classification - defaulting to 'OHE'"


UNSUPPORTED = "Categorical encoding method 'XX' unsupported - resorting to the default resolution method."
NO_COUNT = "n_classes is None while expected to have a value, defaulting to the 'OHE' encoding."


def unexpected(n):
    return f"Unexpected value n_classes={n}, defaulting to the 'OHE' encoding."


# (is_supervised, is_classification, n_classes, requested, result, warnings)
METHOD_TABLE = [
    (False, False, None, None, CE.OHE, []),
    (False, True, 2, CE.OHE, CE.OHE, []),
    (False, True, 2, CE.TE, CE.OHE, [binary_only("TE")]),
    (True, False, 2, CE.MIXED, CE.OHE, [binary_only("MIXED")]),
    (True, True, None, None, CE.OHE, [NO_COUNT]),
    (True, True, None, CE.OHE, CE.OHE, [NO_COUNT]),
    (True, True, None, CE.MIXED, CE.OHE, [NO_COUNT]),
    (True, True, 0, None, CE.OHE, [unexpected(0)]),
    (True, True, -1, CE.TE, CE.OHE, [unexpected(-1)]),
    (True, True, 2, None, CE.MIXED, []),
    (True, True, 2.0, None, CE.MIXED, []),
    (True, True, 2, CE.OHE, CE.OHE, []),
    (True, True, 2, CE.TE, CE.TE, []),
    (True, True, 2, CE.MIXED, CE.MIXED, []),
    (True, True, 3, None, CE.OHE, []),
    (True, True, 1, None, CE.OHE, []),
    (True, True, 3, CE.MIXED, CE.OHE, [binary_only("MIXED")]),
    (True, True, 3, CE.TE, CE.OHE, [binary_only("TE")]),
    (True, True, 2, CE.NOTHING, CE.NOTHING, []),
    (True, True, 5, CE.NOTHING, CE.NOTHING, []),
    (True, True, None, CE.NOTHING, CE.NOTHING, []),
    (False, False, None, CE.NOTHING, CE.NOTHING, []),
    (True, True, 2, "XX", CE.MIXED, [UNSUPPORTED]),
    (False, False, 2, "XX", CE.OHE, [UNSUPPORTED]),
    (True, True, None, "XX", CE.OHE, [UNSUPPORTED, NO_COUNT]),
]


@pytest.mark.parametrize("supervised, classification, n_classes, requested, result, warnings", METHOD_TABLE)
def test_set_cat_encoding_method(dm, monkeypatch, supervised, classification, n_classes, requested, result,
                                 warnings):
    said = []
    monkeypatch.setattr(manager, "user_warning", said.append)
    dp = dm.data_params
    dp.is_classification, dp.n_classes, dp.cat_encoding_method = classification, n_classes, requested
    assert dm.set_cat_encoding_method(supervised) is None
    assert dp.cat_encoding_method == result
    assert said == warnings
    # What it leaves passes its own checks: a second run keeps it (only a
    # missing or unexpected class count is reported again).
    del said[:]
    dm.set_cat_encoding_method(is_supervised=supervised)
    assert dp.cat_encoding_method == result
    assert said == [w for w in warnings if "n_classes" in w]


def test_set_cat_encoding_method_warns_through_user_warning(dm):
    dm.data_params.cat_encoding_method = CE.TE
    with pytest.warns(UserWarning, match="supported only for binary classification"):
        dm.set_cat_encoding_method(False)


# ------------------------------------------------------------ encoder settings


@pytest.mark.parametrize("positions, expected", [(None, False), ([], False), ([4], True)])
def test_feature_predicates(dm, positions, expected):
    dpi = dm.data_params_internal
    dpi.categorical_features_ = positions
    dpi.array_features_ = positions
    assert dm.has_categorical_features() is expected
    assert dm.has_array_features() is expected


def test_array_encoding_config(dm):
    dp = dm.data_params
    dp.array_max_categories, dp.array_min_frequency = 7, 0.25
    assert dm.array_encoding_config() == {"max_categories": 7, "min_frequency": 0.25}
    assert dm.array_encoding_config(None) == {"max_categories": 7, "min_frequency": 0.25}
    classes = [np.array([1, 2])]
    got = dm.array_encoding_config(preprocessing_params=PreprocessingParams(ae_feature_classes=classes))
    assert list(got) == ["max_categories", "min_frequency", "feature_classes"]
    assert got["feature_classes"] is classes


def test_cat_encoding_config_clear(dm):
    dp = dm.data_params
    dp.ohe_max_categories, dp.ohe_min_frequency = 11, 0.5
    dp.te_cv, dp.te_random_state = 3, 42
    dp.favor_ohe_num_cats_thresh, dp.favor_ohe_vol_pct_thresh = 9, 0.7
    got = dm.cat_encoding_config_clear()
    assert got == {
        CE.ENCODING_METHOD_KEY: None,
        CE.OHE: {"max_categories": 11, "min_frequency": 0.5},
        CE.TE: {"cv": 3, "random_state": 42},
        CE.MIXED: {"favor_ohe_num_cats_thresh": 9, "favor_ohe_vol_pct_thresh": 0.7},
    }
    assert list(got) == [CE.ENCODING_METHOD_KEY, CE.OHE, CE.TE, CE.MIXED]
    assert [list(v) for v in list(got.values())[1:]] == [
        ["max_categories", "min_frequency"], ["cv", "random_state"],
        ["favor_ohe_num_cats_thresh", "favor_ohe_vol_pct_thresh"]]
    dm.set_cat_encoding_method(False)
    assert dm.cat_encoding_config_clear()[CE.ENCODING_METHOD_KEY] == CE.OHE
    assert dm.cat_encoding_config_clear() is not dm.cat_encoding_config_clear()


def test_cat_encoding_config_with_categories(dm):
    dp = dm.data_params
    dp.cat_encoding_method, dp.ohe_min_frequency, dp.ohe_max_categories = CE.MIXED, 5, 30
    dp.te_cv, dp.te_random_state = 4, 1
    dp.favor_ohe_num_cats_thresh, dp.favor_ohe_vol_pct_thresh = 9, 0.7
    pp = PreprocessingParams(ohe_cat_features_idxs=[0], te_cat_features_idxs=[2], te_target_type="binary",
                             te_classes=[0, 1], te_target_mean=0.4, te_encodings=[[0.1]])
    ohe_cats, te_cats = [np.array([1, 2])], [np.array([3])]
    got = dm.cat_encoding_config_with_categories(pp, ohe_cats, te_categories=te_cats)
    assert list(got) == [CE.ENCODING_METHOD_KEY, CE.OHE, CE.TE, CE.MIXED]
    assert got[CE.ENCODING_METHOD_KEY] == CE.MIXED
    assert list(got[CE.OHE].items()) == [("cat_features_idxs", [0]), ("categories", ohe_cats),
                                         ("min_frequency", 0), ("handle_unknown", "ignore")]
    assert got[CE.OHE]["categories"] is ohe_cats
    assert list(got[CE.TE].items()) == [
        ("cv", 4), ("random_state", 1), ("cat_features_idxs", [2]), ("categories", te_cats),
        ("target_type", "binary"), ("classes", [0, 1]), ("target_mean", 0.4), ("encodings", [[0.1]])]
    assert got[CE.MIXED] == {"favor_ohe_num_cats_thresh": 9, "favor_ohe_vol_pct_thresh": 0.7}
    with pytest.raises(AttributeError):
        dm.cat_encoding_config_with_categories(None, ohe_cats, te_cats)


# ------------------------------------------------------------ expected feature count


def with_features(dm, n, categorical=None, array=None):
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(n)]
    dm.data_params_internal.categorical_features_ = categorical
    dm.data_params_internal.array_features_ = array
    return dm


@pytest.mark.parametrize(
    "table",
    [
        np.array([[1.0, True, 2.0, 3.0], [1.0, 2.0, True, 3.0]], dtype=object),
        pd.DataFrame({"a": [1.0, 2.0], "b": [True, False], "c": [1, 2], "d": [0.5, 0.5]}, index=[10, 11]),
    ],
    ids=["array", "frame-not-numbered-from-0"],
)
def test_estimate_without_special_features(dm, table):
    with_features(dm, 4)
    assert dm._estimate_expected_n_features(table) == 4
    n, counts = dm._estimate_expected_n_features(table, return_counts=True)
    assert n == 4 and dict(counts) == {"numeric": 3, "boolean": 1}
    assert list(counts) == ["numeric", "boolean"] and counts["OHE"] == 0


def categorical_table():
    rng = np.random.default_rng(0)
    a = np.array(["x", "y", "z"] * 20, dtype=object)
    b = np.arange(60) % 50
    return np.column_stack([a, b, rng.random(60)]).astype(object)


@pytest.mark.parametrize("method, expected", [(CE.OHE, 23), (CE.TE, 2), (CE.NOTHING, 0), (None, 0)])
def test_expected_categorical_columns(dm, method, expected):
    dm.data_params.cat_encoding_method = method
    dm.data_params.ohe_max_categories = 20
    assert dm._get_expected_num_cat_features(categorical_table(), [0, 1]) == expected
    total, counts = dm._get_expected_num_cat_features(categorical_table(), [0, 1], return_counts=True)
    assert total == expected and list(counts) == ["OHE", "TE"]
    assert counts == ({"OHE": 0, "TE": 2} if method == CE.TE else {"OHE": expected, "TE": 0})


def test_expected_array_columns(dm):
    cells = np.empty((3, 2), dtype=object)
    cells[:, 0] = [1.0, 2.0, 3.0]
    cells[:, 1] = [[1, 2], None, [2, 3]]
    dm.data_params.array_max_categories = 5
    assert dm._get_expected_num_array_features(cells, [1]) == 3
    dm.data_params.array_max_categories = 2
    assert dm._get_expected_num_array_features(cells, array_features_idxs=[1]) == 2
    dm.data_params.array_max_categories = np.int64(2)
    assert dm._get_expected_num_array_features(cells, [1, 1]) == 4
    dm.data_params.array_max_categories = 2.0
    with pytest.raises(TypeError):
        dm._get_expected_num_array_features(cells, [1])
    cells[:, 1] = None
    with pytest.raises(ValueError):
        dm._get_expected_num_array_features(cells, [1])


def test_estimate_with_categorical_and_array_features(dm):
    X = np.empty((4, 5), dtype=object)
    X[:, :3] = [[True, 1.0, 2.0]] * 4
    X[:, 3] = ["a", "b", "c", "d"]
    X[:, 4] = [[1], [2], None, [1, 2]]
    with_features(dm, 5, categorical=[3], array=[4])
    dm.data_params.cat_encoding_method = CE.OHE
    dm.data_params.ohe_max_categories = 10
    assert dm._estimate_expected_n_features(X) == 9
    n, counts = dm._estimate_expected_n_features(X, return_counts=True)
    assert n == 9
    assert list(counts.items()) == [("OHE", 4), ("TE", 0), ("numeric", 2), ("array", 2), ("boolean", 1)]
