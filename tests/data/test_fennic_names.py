"""DataAutoProcessor of tessaryn.data.fennic: names of the encoded columns
and the export of the fitted encoding state."""
import numpy as np
import pytest

from tessaryn.data.fennic import DataAutoProcessor
from tessaryn.services.common import CATEGORICAL_INFREQUENT, CategoricalEncoding as CE, PreprocessingParams


def config(method=CE.OHE, ohe=None, te=None, mixed=None):
    return {CE.ENCODING_METHOD_KEY: method,
            CE.OHE: {"max_categories": None, "min_frequency": None} if ohe is None else ohe,
            CE.TE: {"cv": None, "random_state": 0} if te is None else te,
            CE.MIXED: mixed or {"favor_ohe_num_cats_thresh": 3, "favor_ohe_vol_pct_thresh": 0.9}}


def run(columns, names=None, cat=None, y=None, **kw):
    """Encode the given columns (one list per column); returns the processor."""
    X = np.column_stack([np.asarray(c, dtype=float) for c in columns])
    kw.setdefault("cat_encoding_config", config())
    p = DataAutoProcessor(X, y=y, feature_names=names, categorical_features=cat, **kw)
    p.handle_feature_encoding()
    return p


def array_chunk():
    X = np.empty((4, 3), dtype=object)
    X[:, 0] = [1.0, 2.0, 1.0, 2.0]
    X[:, 2] = [0.5, 0.6, 0.7, 0.8]
    for i, v in enumerate([["a"], ["a", "b"], [], ["b"]]):
        X[i, 1] = v
    return X


# ------------------------------------------------------------ names


def test_names_follow_the_encoded_columns():
    X = array_chunk()
    X[:, 0] = [1.0, 2.0, 1.0, 1.0]
    p = DataAutoProcessor(X, y=np.array([0, 1, 0, 1]), feature_names=["color", "tags", "x"], categorical_features=[0],
                          array_features=[1], cat_encoding_config=config(CE.OHE),
                          array_encoding_config={"max_categories": None, "min_frequency": None})
    out = p.handle_feature_encoding()
    names = p.get_generated_feature_names(None, {"0": {1: "red", 2: "blue"}})
    assert names == ["color_red", "color_blue", "tags_0", "tags_1", "x"]
    assert len(names) == out.shape[1]
    assert p.get_generated_array_feature_names() == ["tags_0", "tags_1"]


def test_without_categorical_features_only_array_and_numerical_names():
    p = DataAutoProcessor(array_chunk(), feature_names=["n", "tags", "x"], categorical_features=[], array_features=[1],
                          cat_encoding_config=config(CE.OHE),
                          array_encoding_config={"max_categories": None, "min_frequency": None})
    p.handle_feature_encoding()
    p.cat_encoding_config = {}  # would fail if the settings were read
    assert p.get_generated_feature_names(None, {}) == ["tags_0", "tags_1", "n", "x"]
    rec = p.get_auto_preprocessing_params_values()
    assert rec == PreprocessingParams(missing_values_params=p.missing_values_params,
                                      ae_feature_classes=p._transformer_array().feature_classes_)


def test_no_array_features_give_no_array_names():
    p = run([[1, 2, 1]], names=["a"], cat=[])
    p._transformer_array = None  # never consulted
    assert p.get_generated_array_feature_names() == []


@pytest.mark.parametrize("codes, mapping, expected", [
    # code 0 is the missing value's code; known codes get their labels
    ([0, 1, 2], {1: "red", 2: "blue"}, ["color_nan", "color_red", "color_blue"]),
    # codes the mapping lacks get an explicit label, whatever their distance from it
    ([1, 2, 3, 6, 7, 9], {1: "red", 2: "blue"},
     ["color_red", "color_blue", "color_unknown_3", "color_unknown_6", "color_unknown_7", "color_unknown_9"]),
    # a label holding "_" is kept whole
    ([1, 2], {1: "dark_red", 2: "blue"}, ["color_dark_red", "color_blue"]),
])
def test_codes_become_labels(codes, mapping, expected):
    p = run([[1.5] * len(codes), codes], names=["x", "color"], cat=[1])
    assert p.get_generated_feature_names(None, {"1": mapping}) == expected + ["x"]


def test_only_the_code_after_the_last_underscore_is_relabelled():
    p = run([[1, 2, 1]], names=["grade1.0"], cat=[0])
    assert p.get_generated_feature_names(None, {"0": {1: "red", 2: "blue"}}) == ["grade1.0_red", "grade1.0_blue"]


def test_a_relabelled_name_is_not_taken_apart_again():
    # "color_dark_red" looks like a name of the feature "color_dark"
    p = run([[1, 2, 1], [1, 1, 1]], names=["color", "color_dark"], cat=[0, 1])
    names = p.get_generated_feature_names(None, {"0": {1: "dark_red", 2: "blue"}, "1": {1: "x"}})
    assert names == ["color_dark_red", "color_blue", "color_dark_x"]


def test_infrequent_column_without_preset_categories():
    p = run([[1, 1, 1, 2, 3]], names=["city"], cat=[0],
            cat_encoding_config=config(CE.OHE, ohe={"max_categories": None, "min_frequency": 2}))
    assert p.get_generated_feature_names(None, {"0": {1: "paris", 2: "rome", 3: "oslo"}}) == [
        "city_paris", "city_infrequent"]


def test_infrequent_column_with_preset_categories():
    ohe = {"cat_features_idxs": [0], "categories": [np.array([1.0, 2.0, 12.0])], "min_frequency": 0,
           "handle_unknown": "ignore"}
    p = run([[1, 2, 12], [0.5, 0.5, 0.5]], names=["city", "x"], cat=[0],
            cat_encoding_config=config(CE.OHE, ohe=ohe, te={"cv": None, "cat_features_idxs": []}))
    names = p.get_generated_feature_names(12, {"0": {1: "paris", 2: "rome"}})
    assert names == ["city_paris", "city_rome", "city_infrequent", "x"]


def test_names_without_names_given_fall_back_to_the_current_names():
    p = run([[1.0, 2.0, 1.0], [0.1, 0.2, 0.3]], cat=[0])
    assert p.feature_names_original is None
    assert p.get_generated_feature_names(None, {"0": {1: "red", 2: "blue"}}) == ["0_red", "0_blue", "1"]


def test_target_encoded_names():
    y = np.tile([0, 1], 10)
    p = run([np.tile([1, 2, 3, 4], 5), np.arange(20)], names=["size", "x"], cat=[0], y=y,
            cat_encoding_config=config(CE.TE))
    assert p.get_generated_feature_names(None, {}) == ["size", "x"]


def test_multiclass_target_encoding_is_not_supported():
    y = np.tile([0, 1, 2], 10)
    p = run([np.tile([1, 2], 15), np.arange(30)], names=["size", "x"], cat=[0], y=y,
            cat_encoding_config=config(CE.TE))
    with pytest.raises(NotImplementedError, match="^Unsupported Target Encoding for non-binary classification$"):
        p.get_generated_feature_names(None, {})


def test_mixed_with_one_hot_columns_only():
    y = np.tile([0, 1], 10)
    p = run([np.tile([1, 2], 10), np.arange(20)], names=["color", "x"], cat=[0], y=y,
            cat_encoding_config=config(CE.MIXED))
    assert p._transformer_te() is None
    assert p.get_generated_feature_names(None, {"0": {1: "a", 2: "b"}}) == ["color_a", "color_b", "x"]


# ------------------------------------------------------------ export


def test_export_of_learned_one_hot_categories():
    p = run([[1, 1, 1, 2, 3, 3, 3], [5, 5, 6, 6, 6, 6, 6]], names=["a", "b"], cat=[0, 1],
            cat_encoding_config=config(CE.OHE, ohe={"max_categories": None, "min_frequency": 2}))
    rec = p.get_auto_preprocessing_params_values()
    enc = p._transformer_ohe()
    assert rec.ohe_cat_features_idxs == [0, 1] and rec.ohe_cat_features_idxs is not p.cat_features_idxs_ohe
    # feature a: code 2 infrequent -> the others sorted, then the label
    assert rec.ohe_used_categories[0].dtype == object
    assert rec.ohe_used_categories[0].tolist() == [1.0, 3.0, CATEGORICAL_INFREQUENT]
    # feature b: nothing infrequent -> the learned array itself
    assert rec.ohe_used_categories[1] is enc.categories_[1]
    assert rec.te_cat_features_idxs is None and rec.ae_feature_classes is None
    assert rec.missing_values_params is p.missing_values_params


def test_export_of_the_target_encoder_state():
    y = np.tile([0, 1], 10)
    p = run([np.tile([1, 2], 10), np.arange(20)], names=["size", "x"], cat=[0], y=y,
            cat_encoding_config=config(CE.TE))
    rec = p.get_auto_preprocessing_params_values()
    enc = p._transformer_te()
    assert rec.te_cat_features_idxs == [0] and rec.ohe_cat_features_idxs is None
    assert rec.te_used_categories is enc.categories_ and rec.te_encodings is enc.encodings_
    assert rec.te_target_type == "binary" and rec.te_classes is enc.classes_
    assert rec.te_target_mean == enc.target_mean_


def test_export_with_preset_categories_hands_back_the_settings():
    cats = [np.array([1.0, 2.0])]
    te_state = {"cv": None, "random_state": 0, "cat_features_idxs": [1], "categories": [np.array([1.0, 2.0])],
                "target_type": "binary", "classes": np.array([0, 1]), "target_mean": 0.5,
                "encodings": [np.array([0.25, 0.75])]}
    ohe = {"cat_features_idxs": [0], "categories": cats, "min_frequency": 0, "handle_unknown": "ignore"}
    p = run([[1, 2, 1], [2, 1, 2]], names=["a", "b"], cat=[0, 1],
            cat_encoding_config=config(CE.MIXED, ohe=ohe, te=te_state))
    rec = p.get_auto_preprocessing_params_values()
    assert rec.ohe_used_categories == cats and rec.ohe_used_categories is not cats
    assert rec.te_used_categories is te_state["categories"] and rec.te_encodings is te_state["encodings"]
    assert rec.te_classes is te_state["classes"] and rec.te_target_mean == 0.5
    assert rec.te_target_type == "binary"


def test_export_before_encoding_holds_only_the_missing_value_parameters():
    p = DataAutoProcessor(np.array([[1.0, 2.0], [2.0, 3.0]]), categorical_features=[0],
                          cat_encoding_config=config(CE.OHE))
    assert p.get_auto_preprocessing_params_values() == PreprocessingParams(
        missing_values_params=p.missing_values_params)
