"""DataAutoProcessor of tessaryn.data.fennic: building and fitting the
categorical and array encoders, and reading the fitted encoders back."""
import numpy as np
import pytest
from _support import assert_survived, run_python

from tessaryn.data.fennic import DataAutoProcessor
from tessaryn.services.common import CategoricalEncoding as CE


def config(method=CE.OHE, ohe=None, te=None, mixed=None):
    return {CE.ENCODING_METHOD_KEY: method,
            CE.OHE: {"max_categories": None, "min_frequency": None} if ohe is None else ohe,
            CE.TE: {"cv": None, "random_state": 0} if te is None else te,
            CE.MIXED: mixed or {"favor_ohe_num_cats_thresh": 2, "favor_ohe_vol_pct_thresh": 0.9}}


@pytest.fixture
def data():
    """40 rows: 'color' with 2 codes (a MIXED split sends it one-hot), 'size'
    with 5 evenly spread codes (target encoded), one numeric column."""
    rng = np.random.default_rng(1)
    n = 40
    color = np.where(np.arange(n) % 4 == 0, 2.0, 1.0)
    size = (np.arange(n) % 5 + 1).astype(float)
    X = np.column_stack([color, size, rng.normal(size=n)])
    return dict(X=X, y=np.arange(n) % 2, names=["color", "size", "x"])


def processor(data, cfg, **kw):
    return DataAutoProcessor(data["X"], y=data.get("y"), feature_names=list(data["names"]),
                             categorical_features=[0, 1], cat_encoding_config=cfg, **kw)


def entry_names(p):
    return [name for name, _, _ in p.preprocessor.transformers]


# ------------------------------------------------------------ entries


@pytest.mark.parametrize("method, predict_context, names, positions, width", [
    (CE.OHE, False, ["cat_ohe"], ([0, 1], []), 2 + 5 + 1),
    (CE.OHE, True, [], ([0, 1], []), 3),
    (CE.TE, False, ["cat_te"], ([], [0, 1]), 3),
    (CE.TE, True, ["cat_te"], ([], [0, 1]), 3),
    (CE.MIXED, False, ["cat_ohe", "cat_te"], ([0], [1]), 2 + 1 + 1),
    (CE.MIXED, True, ["cat_te"], ([0], [1]), 1 + 2),
])
def test_entries_built_per_method(data, method, predict_context, names, positions, width):
    p = processor(data, config(method))
    out = p.handle_feature_encoding(predict_context=predict_context)
    assert entry_names(p) == names
    assert (p.cat_features_idxs_ohe, p.cat_features_idxs_te) == positions
    assert p.preprocessor.apply_sample_weight == names
    assert p.preprocessor.remainder == "passthrough" and out.shape == (40, width)
    # the columns not claimed by an encoder come last, unchanged
    np.testing.assert_array_equal(np.asarray(out)[:, -1], data["X"][:, 2])


def test_predict_context_without_entries_passes_every_column_through(data):
    p = processor(data, config(CE.OHE))
    out = p.handle_feature_encoding(predict_context=True)
    assert p.preprocessor.transformers == []
    np.testing.assert_array_equal(out, data["X"])


def test_nothing_builds_no_transformer(data):
    p = processor(data, config(CE.NOTHING))
    assert p.handle_feature_encoding() is p.X_processed
    assert p.preprocessor is None and p._transformer_ohe() is None and p._transformer_te() is None


def test_sparse_threshold_reaches_the_transformer(data):
    p = processor(data, config(CE.OHE))
    out = p.handle_feature_encoding(sparse_threshold=1.0)
    assert p.preprocessor.sparse_threshold == 1.0 and hasattr(out, "tocsr")


# ------------------------------------------------------------ preset categories


def preset_config(data, method):
    """Settings with the categories and state of a first run, as the data
    manager builds them from the exported record."""
    first = processor(data, config(method))
    first.handle_feature_encoding()
    rec = first.get_auto_preprocessing_params_values()
    ohe = {"cat_features_idxs": rec.ohe_cat_features_idxs or [], "categories": rec.ohe_used_categories or [],
           "min_frequency": 0, "handle_unknown": "ignore"}
    te = {"cv": None, "random_state": 0, "cat_features_idxs": rec.te_cat_features_idxs or [],
          "categories": rec.te_used_categories or [], "target_type": rec.te_target_type,
          "classes": rec.te_classes, "target_mean": rec.te_target_mean, "encodings": rec.te_encodings}
    return first, config(method, ohe=ohe, te=te)


@pytest.mark.parametrize("method", [CE.OHE, CE.TE, CE.MIXED])
def test_preset_categories_encode_with_the_first_run_state(data, method):
    first, cfg = preset_config(data, method)
    rows = data["X"][:7]
    p = DataAutoProcessor(rows, feature_names=list(data["names"]), categorical_features=[0, 1],
                          cat_encoding_config=cfg)
    out = np.asarray(p.handle_feature_encoding())
    assert p.preprocessor.apply_sample_weight is None
    assert (p.cat_features_idxs_ohe, p.cat_features_idxs_te) == (first.cat_features_idxs_ohe,
                                                                 first.cat_features_idxs_te)
    # the same columns as the first run's fitted transformer gives for these rows
    np.testing.assert_allclose(out, np.asarray(first.preprocessor.transform(rows)))


def test_preset_target_state_with_a_single_row_and_no_labels(data):
    _, cfg = preset_config(data, CE.TE)
    p = DataAutoProcessor(data["X"][:1], feature_names=list(data["names"]), categorical_features=[0, 1],
                          cat_encoding_config=cfg)
    out = p.handle_feature_encoding()
    assert out.shape == (1, 3) and p.preprocessor.named_transformers_.cat_te.cv == 2


# ------------------------------------------------------------ folds


def target_folds(p):
    p.handle_feature_encoding()
    return p.preprocessor.named_transformers_.cat_te.cv


@pytest.mark.parametrize("cv, counts, folds", [
    (None, [700, 297, 3], 3),      # the default folds bounded by the smallest class
    (None, [10, 1], 2),            # a smallest class of 1 still gives 2 folds
    (4, [30, 30], 4),
    (None, [3, 3], 3),
])
def test_folds_from_settings_rows_and_classes(cv, counts, folds):
    y = np.repeat(np.arange(len(counts)), counts)
    X = np.column_stack([(np.arange(len(y)) % 3).astype(float), np.zeros(len(y))])
    p = DataAutoProcessor(X, y=y, categorical_features=[0], cat_encoding_config=config(CE.TE, te={"cv": cv}))
    assert target_folds(p) == folds


def test_folds_count_only_the_rows_fitted():
    # rows 0..5 hold class 0 three times and class 1 three times; two rows of
    # class 1 were dropped for missing values, so the fit sees 3 + 1 rows
    X = np.column_stack([np.array([1.0, 2.0, 1.0, 2.0, 1.0, 2.0]), np.arange(6.0)])
    y = np.array([0, 0, 0, 1, 1, 1])
    p = DataAutoProcessor(X, y=y, categorical_features=[0], cat_encoding_config=config(CE.TE, te={"cv": None}))
    p.removed_rows = np.array([3, 4])
    p.X_processed = np.delete(X, [3, 4], axis=0)
    out = p.handle_feature_encoding()
    assert out.shape == (4, 2) and p.preprocessor.named_transformers_.cat_te.cv == 2


@pytest.mark.parametrize("X, y, message", [
    (np.array([[1.0, 0.5]]), np.array([1]), "at least 2 rows"),
    (np.array([[1.0, 0.5], [2.0, 0.7]]), np.array([0, 1]), "single row"),
])
def test_folds_impossible_is_a_clear_error(X, y, message):
    p = DataAutoProcessor(X, y=y, categorical_features=[0], cat_encoding_config=config(CE.TE))
    with pytest.raises(ValueError, match=message):
        p.handle_feature_encoding()
    assert p.preprocessor is None


def test_two_rows_of_a_continuous_target_cross_fit():
    X = np.array([[1.0, 0.5], [2.0, 0.7]])
    p = DataAutoProcessor(X, y=np.array([0.25, 1.5]), categorical_features=[0], is_classification=False,
                          cat_encoding_config=config(CE.TE))
    assert p.handle_feature_encoding().shape == (2, 2)


def test_mixed_without_target_columns_needs_no_folds():
    # one row, one-hot only: the empty target entry is never fitted
    X = np.array([[1.0, 0.5]])
    p = DataAutoProcessor(X, y=np.array([1]), categorical_features=[0],
                          cat_encoding_config=config(CE.MIXED, mixed={"favor_ohe_num_cats_thresh": 3,
                                                                      "favor_ohe_vol_pct_thresh": 0.5}))
    out = p.handle_feature_encoding()
    assert entry_names(p) == ["cat_ohe", "cat_te"] and p._transformer_te() is None
    np.testing.assert_array_equal(np.asarray(out), [[1.0, 0.5]])


# ------------------------------------------------------------ weights and targets


def test_weights_reach_the_encoders_without_the_dropped_rows():
    # code 2 is rare by weight only: 3 rows of weight 0.1 against 3 rows of weight 1
    X = np.array([[1.0], [1.0], [1.0], [2.0], [2.0], [2.0], [3.0]])
    w = np.array([1.0, 1.0, 1.0, 0.1, 0.1, 0.1, 5.0])
    p = DataAutoProcessor(np.column_stack([X, np.arange(7.0)]), y=np.array([0, 1, 0, 1, 0, 1, 0]), weight=w,
                          categorical_features=[0],
                          cat_encoding_config=config(CE.OHE, ohe={"max_categories": None, "min_frequency": 1}))
    # the row of code 3 is dropped for missing values: its weight must not count
    p.removed_rows = np.array([6])
    p.X_processed = p.X[:6]
    out = p.handle_feature_encoding()
    enc = p._transformer_ohe()
    assert [list(c) for c in enc.infrequent_categories_] == [[2.0]]
    assert out.shape == (6, 3)


def test_targets_without_the_dropped_rows_reach_the_target_encoder():
    X = np.column_stack([np.tile([1.0, 2.0], 10), np.arange(20.0)])
    y = np.tile([0, 1], 10)
    p = DataAutoProcessor(X, y=y, categorical_features=[0], cat_encoding_config=config(CE.TE))
    p.removed_rows = np.array([0, 1])
    p.X_processed = X[2:]
    p.handle_feature_encoding()
    # code 1 always has target 0, code 2 always 1 among the rows fitted
    enc = p._transformer_te()
    assert enc.encodings_[0][0] < 0.5 < enc.encodings_[0][1]


# ------------------------------------------------------------ array features


def array_chunk():
    X = np.empty((4, 2), dtype=object)
    X[:, 0] = [1.0, 2.0, 3.0, 4.0]
    for i, v in enumerate([["a"], ["a", "b"], [], ["b"]]):
        X[i, 1] = v
    return X


def test_array_features_use_the_array_encoder():
    p = DataAutoProcessor(array_chunk(), y=np.array([0, 1, 0, 1]), feature_names=["n", "tags"],
                          array_features=[1], categorical_features=[], cat_encoding_config=config(CE.OHE),
                          array_encoding_config={"max_categories": None, "min_frequency": None})
    out = np.asarray(p.handle_feature_encoding(), dtype=float)
    assert entry_names(p) == ["array_enc"] and p.preprocessor.apply_sample_weight == ["array_enc"]
    enc = p._transformer_array()
    assert enc.array_columns == ["tags"]
    np.testing.assert_array_equal(out, [[1, 0, 1], [1, 1, 2], [0, 0, 3], [0, 1, 4]])


def test_array_settings_naming_the_columns_are_a_duplicate_keyword():
    p = DataAutoProcessor(array_chunk(), feature_names=["n", "tags"], array_features=[1], categorical_features=[],
                          cat_encoding_config=config(CE.OHE), array_encoding_config={"array_columns": ["x"]})
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'array_columns'"):
        p.handle_feature_encoding()
    assert p.preprocessor is None


# ------------------------------------------------------------ accessors


def test_accessors_before_and_after_encoding(data):
    p = processor(data, config(CE.MIXED))
    assert (p._transformer_ohe(), p._transformer_te(), p._transformer_array()) == (None, None, None)
    p.handle_feature_encoding()
    assert p._transformer_ohe() is p.preprocessor.named_transformers_.cat_ohe
    assert p._transformer_te() is p.preprocessor.named_transformers_.cat_te
    assert p._transformer_array() is None  # no array positions
    p.cat_features_idxs_te = []
    assert p._transformer_te() is None
    p.cat_features_idxs_te = [1]
    p.preprocessor.transformers = [t for t in p.preprocessor.transformers if t[0] != "cat_te"]
    assert p._transformer_te() is None


def test_a_failed_fit_keeps_the_earlier_transformer(data):
    p = processor(data, config(CE.OHE))
    p.handle_feature_encoding()
    kept = p.preprocessor
    p.cat_encoding_config[CE.OHE] = {"max_categories": -1}
    with pytest.raises(ValueError):
        p.handle_feature_encoding()
    assert p.preprocessor is kept


def test_settings_of_the_wrong_kind_fail_in_a_child_process():
    code = """
        import numpy as np
        from tessaryn.data.fennic import DataAutoProcessor
        from tessaryn.services.common import CategoricalEncoding as CE
        X = np.array([[1.0, 0.5], [2.0, 0.7], [1.0, 0.2]])
        mixed = {"favor_ohe_num_cats_thresh": 3, "favor_ohe_vol_pct_thresh": 0.9}
        for ohe in (None, [("max_categories", 2)], 5):
            class P(DataAutoProcessor):
                # settings as a subclass may hand them over
                def _cat_encoding_configs(self):
                    return CE.OHE, ohe, {"cv": None}, mixed, False
            p = P(X, categorical_features=[0], cat_encoding_config={})
            try:
                p.handle_feature_encoding()
            except (AttributeError, TypeError):
                pass
        print("done")
    """
    result = run_python(code)
    assert_survived(result)
    assert "done" in result.stdout, result.stderr[-2000:]
