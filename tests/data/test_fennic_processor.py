"""DataAutoProcessor of tessaryn.data.fennic: set-up, row bookkeeping, the
encoding settings and the preprocessing run up to the encoders."""
import numpy as np
import pandas as pd
import pytest

from tessaryn.data.fennic import CAT_T, DataAutoProcessor
from tessaryn.services.common import CategoricalEncoding as CE


def config(method=CE.OHE, ohe=None, te=None):
    """Encoding settings as the data manager builds them (no categories unless given)."""
    return {CE.ENCODING_METHOD_KEY: method,
            CE.OHE: {"max_categories": None, "min_frequency": None} if ohe is None else ohe,
            CE.TE: {"cv": None, "random_state": None} if te is None else te,
            CE.MIXED: {"favor_ohe_num_cats_thresh": 3, "favor_ohe_vol_pct_thresh": 0.9}}


@pytest.fixture
def chunk():
    """Four rows, three numeric columns, targets of two classes, weights, indices, properties."""
    X = np.arange(12, dtype=float).reshape(4, 3)
    return dict(X=X, y=np.array([0, 1, 1, 0]), weight=np.array([1.0, 2.0, 3.0, 4.0]),
                ind=np.array([10, 11, 12, 13]), props=np.arange(8).reshape(4, 2))


# ------------------------------------------------------------ construction


def test_starting_values(chunk):
    names = ["a", "b", "c"]
    p = DataAutoProcessor(**chunk, feature_names=names, cat_encoding_config=config())
    assert p.X is chunk["X"] and p.X_processed is p.X
    assert p.feature_names is names and p.feature_names_original == names
    assert p.feature_names_original is not names
    assert p.array_features == [] and p.array_encoding_config == {}
    assert p.cat_features_idxs_ohe is None and p.cat_features_idxs_te is None and p.preprocessor is None
    assert type(p.drop_rows_below) is float and p.drop_rows_below == 0.0 and p.drop_cols_above == 1.0
    assert p.removed_rows.size == 0 and p.removed_rows.dtype.kind == "i"
    assert p.removed_features == []
    assert p.has_missing_values_params is False and p.missing_values_params == {"features": {}}
    assert p.n_represents_diff == {}
    assert p.feature_types == [np.dtype(float)] * 3 and p.feature_types_original == p.feature_types
    assert (p.n_samples, p.n_features) == (4, 3)

    assert DataAutoProcessor(chunk["X"], is_classification=False).n_represents_diff == 0
    assert DataAutoProcessor(chunk["X"], drop_rows_below=0, drop_cols_above=1).drop_cols_above == 1.0


@pytest.mark.parametrize("kw", [{"feature_names": ("a", "b", "c")}, {"categorical_features": np.array([0])},
                                {"array_features": 1}, {"missing_replacement": (None,) * 3},
                                {"cat_encoding_config": []}, {"missing_values_params": [("features", {})]},
                                {"class_weights": [(0, 2.0)]}, {"feature_types": "fff"}])
def test_list_and_dict_parameters_have_exact_kinds(chunk, kw):
    with pytest.raises(TypeError, match="has incorrect type"):
        DataAutoProcessor(chunk["X"], **kw)


def test_init_data_for_arrays_and_frames():
    X = np.zeros((2, 3))
    arr, names, types = DataAutoProcessor._init_data(X, None, None)
    assert arr is X and names == [0, 1, 2] and types == [X.dtype] * 3
    df = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    arr, names, types = DataAutoProcessor._init_data(df, None, None)
    assert isinstance(arr, np.ndarray) and names == ["a", "b"] and types == list(df.dtypes)
    given = []
    assert DataAutoProcessor._init_data(X, given, given)[1] is given
    with pytest.raises(ValueError):
        DataAutoProcessor._init_data(np.zeros(3), None, None)
    with pytest.raises(TypeError):
        DataAutoProcessor._init_data([[1.0, 2.0]], None, None)


def test_empty_names_stay_empty(chunk):
    p = DataAutoProcessor(chunk["X"], feature_names=[])
    assert p.feature_names == [] and p.feature_names_original is None


def test_categorical_marks_from_settings_and_declarations(chunk):
    p = DataAutoProcessor(chunk["X"], cat_encoding_config=config(CE.NOTHING))
    assert p.categorical_features == [0, 1, 2] and p.feature_types == [CAT_T] * 3

    # declared positions with names and no types: the types are built from them
    p = DataAutoProcessor(chunk["X"], feature_names=["a", "b", "c"], categorical_features=[1])
    assert p.feature_types_original == [float, CAT_T, float]
    assert p.feature_types == [float, CAT_T, float]

    # names never match positions there; the column is marked by name afterwards
    p = DataAutoProcessor(chunk["X"], feature_names=["a", "b", "c"], categorical_features=["c"])
    assert p.feature_types_original == [np.dtype(float)] * 3
    assert p.feature_types == [np.dtype(float), np.dtype(float), CAT_T]

    with pytest.raises(KeyError):
        DataAutoProcessor(chunk["X"], cat_encoding_config={CE.OHE: {}})


def test_a_frame_gives_names_and_dtypes():
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [3, 4]})
    p = DataAutoProcessor(df)
    assert isinstance(p.X, np.ndarray) and p.feature_names == ["a", "b"]
    assert p.feature_types == [np.dtype(float), np.dtype(np.int64)]


def test_lazy_object_is_completed_later(chunk):
    df = pd.DataFrame(chunk["X"])
    p = DataAutoProcessor(df, lazy=True)
    assert p.X is df and not hasattr(p, "n_samples") and not hasattr(p, "feature_types_original")
    p._post_init(df, chunk["y"])
    assert isinstance(p.X, np.ndarray) and p.n_samples == 4 and p.y is chunk["y"]


def test_clone_is_not_supported(chunk):
    with pytest.raises(NotImplementedError) as info:
        DataAutoProcessor(chunk["X"]).clone()
    assert info.value.args == ()


def test_getitem_cuts_every_row_array_and_keeps_the_settings(chunk):
    cfg = config(CE.TE)
    p = DataAutoProcessor(**chunk, feature_names=["a", "b", "c"], cat_encoding_config=cfg,
                          is_classification=False, drop_rows_below=0.2, class_weights={1: 2.0})
    one = p[2]
    assert one.X.shape == (1, 3) and np.array_equal(one.X[0], chunk["X"][2])
    assert one.y.tolist() == [1] and one.weight.tolist() == [3.0] and one.ind.tolist() == [12]
    assert one.props.tolist() == [[4, 5]]
    assert one.feature_names is p.feature_names and one.feature_types is p.feature_types
    assert one.feature_types_original is p.feature_types_original
    assert one.is_classification is False and one.cat_encoding_config is cfg
    assert one.drop_rows_below == 0.2 and one.class_weights == {1: 2.0}

    some = p[np.array([True, False, True, False])]
    assert some.X.shape == (2, 3) and some.ind.tolist() == [10, 12] and some.props.shape == (2, 2)
    assert p[1:].y.tolist() == [1, 1, 0]
    assert DataAutoProcessor(chunk["X"])[0].y is None


# ------------------------------------------------------------ row bookkeeping


def test_processed_arrays(chunk):
    p = DataAutoProcessor(**chunk)
    y, w, ind = p.get_processed_arrays()
    assert y is p.y and w is p.weight and ind is p.ind
    p.removed_rows = np.array([0, 2])
    p.weight = None
    y, w, ind = p.get_processed_arrays()
    assert y.tolist() == [1, 0] and w is None and ind.tolist() == [11, 13]
    assert p.y.tolist() == [0, 1, 1, 0]


@pytest.mark.parametrize("is_classification, expected", [(True, {0: 5}), (False, 5)])
def test_drops_add_up_in_n_represents_diff(is_classification, expected):
    p = DataAutoProcessor(np.zeros((6, 2)), y=np.array([0, 0, 0, 0, 0, 1]), is_classification=is_classification)
    p.drop_indices([0, 1, 2])
    p.drop_indices([0, 1])  # the targets keep every row until get_processed_arrays
    assert p.X_processed.shape == (1, 2) and p.X.shape == (6, 2)
    assert p.n_represents_diff == expected


def test_drop_without_targets_only_cuts_rows():
    p = DataAutoProcessor(np.zeros((3, 2)), y=np.array([]))
    p.drop_indices([1])
    p.drop_indices(None)
    assert p.X_processed.shape == (2, 2) and p.n_represents_diff == {}


def test_update_w_ind_props(chunk):
    p = DataAutoProcessor(**chunk)
    p._update_w_ind_props([0, 3])
    assert p.weight.tolist() == [2.0, 3.0] and p.ind.tolist() == [11, 12] and p.props.tolist() == [[2, 3], [4, 5]]
    assert p.y.tolist() == [0, 1, 1, 0]


def test_n_represents_diff_counts_missing_targets_of_any_kind():
    p = DataAutoProcessor(np.zeros((3, 1)), y=np.array([None, "a", None], dtype=object))
    p._update_n_represents_diff([0, 2])
    assert p.n_represents_diff == {None: 2}


def test_array_feature_mask_columns_are_inserted_at_their_positions():
    mask = np.array([[True, False, False, True], [False, False, True, False]])
    X = np.empty((2, 6), dtype=object)
    X[1, 1] = None
    X[0, 1] = np.array([1, 2])
    X[:, 3] = [np.array([3]), None]
    wide = DataAutoProcessor.adjust_array_features_mask(mask, [1, 3], X=X)
    assert wide.shape == (2, 6)
    assert wide[:, [0, 2, 4, 5]].tolist() == mask.tolist()
    assert wide[:, 1].tolist() == [False, True] and wide[:, 3].tolist() == [False, True]
    assert not DataAutoProcessor.adjust_array_features_mask(mask, [1, 3])[:, [1, 3]].any()


def test_replacement_weights_with_class_weights():
    X = np.zeros((3, 1))
    p = DataAutoProcessor(X, y=np.array([0, 1, 1]), class_weights={0: 2.0})
    w = p._calc_replacement_weights()
    assert w.dtype == np.float32 and w.tolist() == [2.0, 1.0, 1.0]
    p.drop_indices([1])
    p.removed_rows = np.array([1])
    assert p._calc_replacement_weights().tolist() == [2.0, 1.0]

    weight = np.array([1.0, 2.0, 3.0])
    p = DataAutoProcessor(X, y=np.array(["a", "b", "a"]), weight=weight, class_weights={"a": 0.5, "b": 3.0})
    assert p._calc_replacement_weights().tolist() == [0.5, 6.0, 1.5]
    assert weight.tolist() == [1.0, 2.0, 3.0]


# ------------------------------------------------------------ encoding settings


@pytest.mark.parametrize("method, ohe_cats, te_cats, expected", [
    (CE.OHE, [[1, 2]], None, True), (CE.OHE, [], [[1]], False), (CE.TE, None, [[1]], True),
    (CE.TE, [[1]], [], False), (CE.MIXED, None, [[1]], True), (CE.MIXED, [[1]], None, True),
    (CE.MIXED, [], None, False), (CE.NOTHING, [[1]], [[1]], False)])
def test_cat_encoding_configs(method, ohe_cats, te_cats, expected):
    ohe, te = {"cat_features_idxs": [0], "categories": ohe_cats}, {"cv": None, "categories": te_cats}
    cfg = config(method, ohe=ohe, te=te)
    p = DataAutoProcessor(np.zeros((2, 1)), cat_encoding_config=cfg)
    got = p._cat_encoding_configs()
    assert got[0] == method and got[1] is ohe and got[2] is te and got[3] is cfg[CE.MIXED]
    assert got[4] is expected


def test_cat_encoding_configs_validates_the_method():
    p = DataAutoProcessor(np.zeros((2, 1)), cat_encoding_config=config("nope"))
    with pytest.raises(ValueError, match="Unsupported categorical encoding method 'nope'"):
        p._cat_encoding_configs()


def test_feature_encoding_returns_early():
    X = np.array([[1.0, 2.0], [3.0, 4.0]])
    p = DataAutoProcessor(X, cat_encoding_config=config(CE.NOTHING))
    p.categorical_features = p.feature_types = None  # never looked at with NOTHING
    assert p.handle_feature_encoding() is X
    assert p.cat_features_idxs_ohe is None and p.cat_features_idxs_te is None

    p = DataAutoProcessor(X, cat_encoding_config=config(CE.MIXED))
    assert p.handle_feature_encoding() is X
    assert p.cat_features_idxs_ohe == [] and p.cat_features_idxs_te == [] and p.preprocessor is None


def test_preset_categories_refuse_weights():
    cfg = config(CE.OHE, ohe={"cat_features_idxs": [], "categories": [["a"]]}, te={"cat_features_idxs": [1]})
    p = DataAutoProcessor(np.zeros((2, 1)), weight=np.ones(2), cat_encoding_config=cfg)
    with pytest.raises(ValueError, match=r"^Unexpected weight in prediction/refine/resample context\(s\)\.$"):
        p.handle_feature_encoding()
    assert p.cat_features_idxs_ohe is None

    p = DataAutoProcessor(np.zeros((2, 1)), weight=np.array([]), cat_encoding_config=cfg)
    assert p.handle_feature_encoding() is p.X_processed
    assert p.cat_features_idxs_ohe == [] and p.cat_features_idxs_te == [1]


# ------------------------------------------------------------ the preprocessing run


def test_run_on_an_empty_chunk_returns_it_untouched():
    X = np.zeros((0, 3))
    y = np.array([])
    p = DataAutoProcessor(X, y=y, cat_encoding_config=config())
    assert p.handle_missing_and_feature_encoding() is X
    assert p.get_processed_arrays()[0] is y
    assert p.removed_features == [] and p.n_represents_diff == {} and p.removed_rows.size == 0


def test_run_on_a_clean_chunk_returns_x_itself(chunk):
    p = DataAutoProcessor(**chunk, cat_encoding_config=config())
    assert p.handle_missing_and_feature_encoding(0.01) is chunk["X"]
    assert p.removed_rows.size == 0 and p.get_processed_arrays()[0] is chunk["y"]


def test_subclass_members_are_the_ones_that_run(chunk):
    calls = []

    class Traced(DataAutoProcessor):
        def handle_missing_values(self):
            calls.append("missing")
            return super().handle_missing_values()

        def handle_feature_encoding(self, sparse_threshold=0.01, predict_context=False):
            calls.append(("encoding", sparse_threshold, predict_context))
            return "encoded"

    assert Traced(**chunk).handle_missing_and_feature_encoding(0.5) == "encoded"
    assert calls == ["missing", ("encoding", 0.5, False)]
