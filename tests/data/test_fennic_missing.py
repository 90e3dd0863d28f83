"""Missing values and infinities of DataAutoProcessor (tessaryn.data.fennic):
targets, infinities, column removal with renumbering, dropping rows or
replacing cells, stored parameters and the errors."""
import warnings

import numpy as np
import pandas as pd
import pytest

from _support import assert_survived, run_python
from tessaryn.data.fennic import DataAutoProcessor
from tessaryn.services.common import CategoricalEncoding as CE

nan, inf = np.nan, np.inf


def config(method=CE.OHE, ohe=None, te=None):
    return {CE.ENCODING_METHOD_KEY: method,
            CE.OHE: {"max_categories": None, "min_frequency": None} if ohe is None else ohe,
            CE.TE: {"cv": None, "random_state": None} if te is None else te,
            CE.MIXED: {"favor_ohe_num_cats_thresh": 3, "favor_ohe_vol_pct_thresh": 0.9}}


def processor(X, **kw):
    kw.setdefault("cat_encoding_config", config())
    kw.setdefault("missing_replacement", [None] * X.shape[1])
    return DataAutoProcessor(X, **kw)


def objects(*rows):
    a = np.empty((len(rows), len(rows[0])), dtype=object)
    for i, row in enumerate(rows):
        for j, v in enumerate(row):
            a[i, j] = v
    return a


# ------------------------------------------------------------ targets and infinities


def test_numeric_chunk_with_missing_targets_an_infinity_and_missing_cells():
    X = np.array([[1.0, 5.0], [2.0, nan], [nan, 7.0], [4.0, 8.0], [inf, 9.0]])
    p = processor(X, y=np.array([1.0, nan, 0.0, inf, 1.0]), weight=np.array([1.0, 9.0, 1.0, 9.0, 2.0]),
                  ind=np.arange(5), props=np.arange(10).reshape(5, 2))
    with pytest.warns(UserWarning, match="^inf values detected in X, replacing with nan$") as record:
        out = p.handle_missing_and_feature_encoding()
    assert len(record) == 1
    # rows 1 and 3 left every array before the features were looked at
    assert p.y.tolist() == [1.0, 0.0, 1.0] and p.weight.tolist() == [1.0, 1.0, 2.0]
    assert p.ind.tolist() == [0, 2, 4] and p.props.tolist() == [[0, 1], [4, 5], [8, 9]]
    assert np.isnan(p.X[1, 0]) and np.isnan(p.X[2, 0])  # X keeps its missing cells
    # column 0: present value 1 with weight 1 only
    assert out is p.X_processed and out.tolist() == [[1.0, 5.0], [1.0, 7.0], [1.0, 9.0]]
    assert p.removed_rows.size == 0 and p.removed_features == []
    assert sorted(map(str, p.n_represents_diff)) == ["inf", "nan"] and sum(p.n_represents_diff.values()) == 2
    assert p.missing_values_params == {"features": {0: 1.0}, "removed_features": []}


def test_infinity_is_written_into_the_callers_array():
    X = np.array([[1.0, inf], [3.0, 4.0], [5.0, 6.0]])
    p = processor(X, weight=np.array([1.0, 1.0, 2.0]))
    with pytest.warns(UserWarning):
        p.handle_missing_values()
    assert np.isnan(X[0, 1]) and p.X is X
    assert p.X_processed[0, 1] == pytest.approx((4.0 + 12.0) / 3)


def test_all_targets_missing_is_an_error():
    p = processor(np.ones((2, 2)), y=np.array([nan, inf]))
    with pytest.raises(ValueError, match="^All samples have been dropped due to missing values.$"):
        p.handle_missing_values()
    assert p.n_represents_diff and sum(p.n_represents_diff.values()) == 2


def test_handle_inf_marks_and_warns_once():
    arr = np.array([[1.0, inf], [-inf, nan]], dtype=np.float32)
    with pytest.warns(UserWarning, match="^inf values detected in y, replacing with nan$") as record:
        mask = DataAutoProcessor._handle_inf(arr, "y")
    assert len(record) == 1 and mask.tolist() == [[False, True], [True, False]] and np.isinf(arr).sum() == 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert not DataAutoProcessor._handle_inf(np.arange(4).reshape(2, 2)).any()


@pytest.mark.parametrize("y", [None, np.array([])])
def test_no_targets_skip_the_target_step(y):
    X = np.array([[1.0, nan], [3.0, 4.0]])
    p = processor(X, y=y)
    p.handle_missing_values()
    assert p.X is X and p.X_processed.tolist() == [[1.0, 4.0], [3.0, 4.0]]


@pytest.mark.parametrize("missing", [None, pd.NA], ids=["None", "pd.NA"])
def test_object_chunk_is_read_as_numbers(missing):
    X = objects([1, missing], [2.5, 4], [np.float32(inf), 6])
    p = processor(X)
    with pytest.warns(UserWarning):
        p.handle_missing_values()
    assert p.X_processed.tolist() == [[1, 5.0], [2.5, 4], [1.75, 6]]


def test_object_column_that_is_no_number_is_named():
    p = processor(objects([1.0, "x"], [2.0, "y"]), feature_names=["num", "word"])
    with pytest.raises(ValueError, match=r"^Feature 'word' \(column 1\) holds a value of type 'str'"):
        p.handle_missing_values()


# ------------------------------------------------------------ columns


@pytest.mark.parametrize("drop_cols_above, missing, removed", [
    (0.5, [2, 3], [1]), (1.0, [4, 3], [0]), (1.0, [3, 0], []), (0.0, [1, 0], [0])])
def test_column_shares(drop_cols_above, missing, removed):
    X = np.ones((4, 2))
    for c, k in enumerate(missing):
        X[:k, c] = nan
    p = processor(X, drop_cols_above=drop_cols_above)
    p.handle_missing_values()
    assert p.removed_features == removed and p.missing_values_params["removed_features"] == removed
    assert p.X_processed.shape == (4, 2 - len(removed))


def test_removal_renumbers_every_per_column_list():
    ohe = {"cat_features_idxs": [2, 3, 5], "categories": [["c2"], ["c3"], ["c5"]], "min_frequency": 0}
    te = {"cv": None, "cat_features_idxs": [0, 1], "categories": [["t0"], ["t1"]], "encodings": ["e0", "e1"],
          "target_mean": 0.5}
    cfg = config(CE.MIXED, ohe=ohe, te=te)
    p = DataAutoProcessor(np.zeros((2, 6)), feature_names=list("abcdef"), categorical_features=[0, 2, 3, 5],
                          array_features=[4], missing_replacement=list("ABCDEF"), cat_encoding_config=cfg)
    types = list(p.feature_types)
    p._remove_features([1, 3])
    assert p.X_processed.shape == (2, 4)
    assert p.categorical_features == [0, 1, 3] and p.array_features == [2]
    assert p.missing_replacement == list("ACEF") and p.feature_names == list("acef")
    assert p.feature_types == [types[i] for i in (0, 2, 4, 5)]
    new_ohe, new_te = p.cat_encoding_config[CE.OHE], p.cat_encoding_config[CE.TE]
    assert new_ohe == {"cat_features_idxs": [1, 3], "categories": [["c2"], ["c5"]], "min_frequency": 0}
    assert new_te["cat_features_idxs"] == [0] and new_te["categories"] == [["t0"]] and new_te["encodings"] == ["e0"]
    assert new_te["target_mean"] == 0.5
    # the caller's settings are untouched
    assert ohe["cat_features_idxs"] == [2, 3, 5] and len(te["encodings"]) == 2 and cfg[CE.OHE] is ohe


def test_settings_without_categories_are_left_alone():
    cfg = config()
    p = DataAutoProcessor(np.zeros((2, 3)), cat_encoding_config=cfg)
    p._remove_features([0])
    assert p.cat_encoding_config is cfg


def test_run_with_array_column_and_removed_column():
    # column 0 missing everywhere goes, the array column moves to position 1
    X = objects([None, 1.0, None], [None, 2.0, np.array([3])])
    p = processor(X, array_features=[2], categorical_features=[])
    p.handle_missing_values()
    assert p.removed_features == [0] and p.array_features == [1]
    for cell in (p.X_processed[0, 1], p.X[0, 2]):
        assert isinstance(cell, np.ndarray) and cell.dtype == np.int32 and cell.size == 0
    assert p.X_processed[0, 1] is not p.X[0, 2]
    assert p.X_processed[1, 1].tolist() == [3]


def test_array_column_is_never_removed():
    X = objects([1.0, None], [2.0, None])
    p = processor(X, array_features=[1])
    p.handle_missing_values()
    assert p.removed_features == [] and all(c.size == 0 for c in p.X_processed[:, 1])


@pytest.mark.parametrize("X", [np.full((2, 2), nan), np.array([[nan, 1.0], [nan, 2.0]])])
def test_nothing_left_is_an_error(X):
    message = "All features have been removed" if np.isnan(X).all() else "All samples have been dropped"
    with pytest.raises(ValueError, match=f"^{message} due to missing values.$"):
        processor(X, drop_rows_below=0.9, missing_values_params=None if np.isnan(X).all() else
                  {"features": {}, "removed_features": []}).handle_missing_values()


# ------------------------------------------------------------ dropping or replacing


@pytest.mark.parametrize("drop_rows_below, dropped", [(0.1, True), (0.05, False)])
def test_drop_or_replace_boundary(drop_rows_below, dropped):
    # 4 x 5 cells, 2 missing: a share of exactly 0.1
    X = np.arange(20, dtype=float).reshape(4, 5)
    X[1, 0] = X[3, 2] = nan
    y = np.array([0, 1, 0, 1])
    p = processor(X, y=y, ind=np.arange(4), drop_rows_below=drop_rows_below, class_weights={1: 3.0})
    p.handle_missing_values()
    y_out, w_out, ind_out = p.get_processed_arrays()
    if dropped:
        assert p.removed_rows.tolist() == [1, 3] and p.X_processed.shape == (2, 5)
        assert y_out.tolist() == [0, 0] and ind_out.tolist() == [0, 2] and w_out is None
        assert p.n_represents_diff == {1: 2}
        assert p._calc_replacement_weights().tolist() == [1.0, 1.0]
    else:
        assert p.removed_rows.size == 0 and p.n_represents_diff == {}
        # class 1 rows weigh 3: column 0 present rows 0 (w 1), 2 (w 1), 3 (w 3)
        assert p.X_processed[1, 0] == pytest.approx((0 + 10 + 15 * 3) / 5)
        assert p.X_processed[3, 2] == pytest.approx((2 + 7 * 3 + 12) / 5)
        assert ind_out.tolist() == [0, 1, 2, 3]
    assert np.isnan(p.X[1, 0])


def test_weighted_mean_and_stored_replacement():
    X = np.array([[1.0], [nan], [3.0]])
    p = processor(X, weight=np.array([1.0, 1.0, 2.0]))
    p.handle_missing_values()
    assert p.X_processed[1, 0] == pytest.approx(7 / 3)
    assert p.missing_values_params["features"][0] == pytest.approx(7 / 3)

    params = {"features": {0: 10.0}}
    p = processor(X.copy(), weight=np.array([1.0, 1.0, 2.0]), missing_values_params=params)
    p.handle_missing_values()
    assert p.X_processed[1, 0] == 10.0 and params == {"features": {0: 10.0}}


@pytest.mark.parametrize("replacement, weight, expected", [
    ("take_most_common", None, 2.0), ("take_most_common", [1.0, 1.0, 1.0, 3.0], 5.0),
    ("take_most_common", [1.0, 1.0, 1.0, 2.0], 2.0), ("take_most_common", [1.0, 1.0, 0.0, 1.0], 2.0),
    (7, None, 0.0), (None, None, 0.0)])
def test_categorical_replacements(replacement, weight, expected):
    X = np.array([[2.0], [nan], [2.0], [5.0]])
    p = processor(X, categorical_features=[0], missing_replacement=[replacement],
                  weight=None if weight is None else np.array(weight))
    p.handle_missing_values()
    assert p.X_processed[1, 0] == expected
    stored = p.missing_values_params["features"]
    assert stored == ({0: expected} if replacement == "take_most_common" else {})


@pytest.mark.parametrize("replacement", [4, np.int64(4), np.float32(4.0), 4.0, True])
def test_numeric_replacements_accept_every_real_number(replacement):
    p = processor(np.array([[1.0], [nan]]), missing_replacement=[replacement])
    p.handle_missing_values()
    assert p.X_processed[1, 0] == float(replacement) and p.missing_values_params["features"] == {}


def test_non_numeric_replacement_is_refused_only_where_needed():
    p = processor(np.array([[1.0, 1.0], [2.0, 2.0]]), missing_replacement=[None, "zero"])
    p.handle_missing_values()
    p = processor(np.array([[1.0, 1.0], [2.0, nan]]), missing_replacement=[None, "zero"])
    with pytest.raises(ValueError, match="^Replacement for feature index 1 is not numeric.$"):
        p.handle_missing_values()


@pytest.mark.parametrize("categorical", [False, True])
def test_zero_total_weight_names_the_feature(categorical):
    X = np.array([[1.0], [nan], [3.0]])
    p = processor(X, feature_names=["speed"], weight=np.array([0.0, 1.0, 0.0]),
                  categorical_features=[0] if categorical else None,
                  missing_replacement=["take_most_common" if categorical else None])
    with pytest.raises(ValueError, match=r"feature 'speed' \(column 0\).*zero total weight"):
        p.handle_missing_values()


# ------------------------------------------------------------ stored parameters


def test_stored_removals_apply_to_every_chunk():
    params = {"features": {1: 0.0}, "removed_features": [1]}
    with_missing = processor(np.array([[1.0, 2.0, nan], [4.0, 5.0, 6.0]]), missing_values_params=params)
    without = processor(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), missing_values_params=params)
    for p in (with_missing, without):
        p.handle_missing_values()
        assert p.X_processed.shape == (2, 2) and p.removed_features == [1]
    assert without.X_processed.tolist() == [[1.0, 3.0], [4.0, 6.0]]
    assert with_missing.X_processed.tolist() == [[1.0, 0.0], [4.0, 6.0]]


def test_stored_parameters_without_removals_keep_every_column():
    p = processor(np.array([[nan, 2.0], [nan, 5.0]]), missing_values_params={"features": {0: -1.0}})
    p.handle_missing_values()
    assert p.removed_features == [] and p.X_processed[:, 0].tolist() == [-1.0, -1.0]


@pytest.mark.parametrize("params, kw", [
    ({"features": {}}, dict(categorical_features=[0], missing_replacement=["take_most_common"])),
    ({"removed_features": []}, {})])
def test_stored_parameters_lacking_an_entry(params, kw):
    p = processor(np.array([[1.0], [nan]]), missing_values_params=params, **kw)
    with pytest.raises(KeyError):
        p.handle_missing_values()


def test_a_shared_parameters_dictionary_is_never_changed():
    params = {"features": {}, "removed_features": []}
    runs = [processor(np.array([[1.0, nan], [3.0, float(k)]]), missing_values_params=params) for k in (4, 8)]
    for p in runs:
        p.handle_missing_values()
    assert params == {"features": {}, "removed_features": []}
    assert [p.missing_values_params["features"][1] for p in runs] == [4.0, 8.0]


def test_replacements_computed_up_front_follow_the_removal():
    X = np.array([[nan, 1.0, 2.0], [nan, 3.0, 2.0], [nan, 5.0, 7.0]])
    p = processor(X, categorical_features=[2], missing_replacement=[None, None, "take_most_common"],
                  calc_replacements=True)
    p.handle_missing_values()
    assert p.removed_features == [0]
    assert p.missing_values_params["features"] == {0: 3.0, 1: 2.0}


def test_replacements_computed_up_front_on_a_clean_chunk():
    X = np.array([[1.0, 2.0, 3.0, 4.0], [3.0, 2.0, 5.0, 6.0]])
    p = processor(X, categorical_features=[1, 2], missing_replacement=[None, "take_most_common", 9, 0],
                  calc_replacements=True)
    p.handle_missing_values()
    assert p.X_processed is X
    assert p.missing_values_params["features"] == {0: 2.0, 1: 2.0, 2: 9}


# ------------------------------------------------------------ hostile layouts


def test_odd_layouts_and_masks_end_in_python_errors():
    result = run_python("""
        import numpy as np
        from tessaryn.data.fennic import DataAutoProcessor
        from tessaryn.services.common import CategoricalEncoding as CE
        cfg = {CE.ENCODING_METHOD_KEY: CE.OHE, CE.OHE: {}, CE.TE: {"cv": None}, CE.MIXED: {}}

        def run(X, **kw):
            p = DataAutoProcessor(X, missing_replacement=[None] * X.shape[1], cat_encoding_config=cfg, **kw)
            try:
                p.handle_missing_values()
                return p.X_processed
            except Exception as e:
                return type(e).__name__

        base = np.arange(40.0).reshape(8, 5)
        base[::3, 1] = np.nan
        base[2, 4] = np.inf
        ref = run(base.copy())
        assert np.allclose(run(np.asfortranarray(base)), ref)
        assert np.allclose(run(base[::-1].copy())[::-1], ref)
        wide = np.repeat(base, 2, axis=1)
        assert np.allclose(run(wide[:, ::2].copy()), ref)
        assert np.allclose(run(wide[:, ::2]), ref)
        ro = base.copy(); ro.flags.writeable = False
        print(run(ro))
        print(run(np.broadcast_to(base[:1], (8, 5))))

        p = DataAutoProcessor(base.copy(), missing_replacement=[None] * 5, cat_encoding_config=cfg)
        for mask in (np.ones((2, 2), bool), np.ones((8, 9), bool), np.ones(8, bool), np.ones((8, 5), bool)[:, ::-1]):
            try:
                p.X_processed = base.copy()
                p._make_replacements(mask)
            except Exception as e:
                print(type(e).__name__)

        class Odd(DataAutoProcessor):
            @staticmethod
            def _handle_inf(arr, arr_name="X"):
                return np.ones((3, 3), bool)
        try:
            Odd(base.copy(), cat_encoding_config=cfg).handle_missing_values()
        except Exception as e:
            print(type(e).__name__)
        print("done")
    """)
    assert_survived(result)
    assert result.returncode == 0 and result.stdout.strip().endswith("done"), result.stderr


def test_a_subclass_filling_its_own_way_sees_the_same_chunk():
    seen = []

    class Own(DataAutoProcessor):
        def _make_replacements(self, missing_mask):
            seen.append(self.X_processed is not self.X)
            return super()._make_replacements(missing_mask)

    X = np.array([[1.0, nan, 2.0], [3.0, 4.0, nan], [nan, 6.0, 2.0], [7.0, 8.0, 5.0]])
    kw = dict(weight=np.array([1.0, 2.0, 3.0, 4.0]), categorical_features=[2],
              missing_replacement=[None, 0.5, "take_most_common"], cat_encoding_config=config())
    base, own = DataAutoProcessor(X.copy(), **kw), Own(X.copy(), **kw)
    for p in (base, own):
        p.handle_missing_values()
    assert seen == [True]
    assert base.X_processed.tolist() == own.X_processed.tolist()
    assert base.missing_values_params == own.missing_values_params
    assert np.isnan(base.X).sum() == 3


def test_failed_fill_leaves_x_untouched():
    X = np.array([[1.0, nan], [nan, 4.0]])
    p = processor(X, missing_replacement=[None, "text"])
    with pytest.raises(ValueError, match="not numeric"):
        p.handle_missing_values()
    assert np.isnan(X).sum() == 2 and p.X_processed is not X and p.X_processed[1, 0] == 1.0


# ------------------------------------------------------------ the complete-chunk road


class GeneralRoad(DataAutoProcessor):
    """The same processor taking the general road: its infinity test is not
    the module's own, so no shortcut may skip it."""

    @staticmethod
    def _handle_inf(arr, arr_name="X"):
        return DataAutoProcessor._handle_inf(arr, arr_name)


def _clean(n=300, d=4, dtype=np.float64):
    return np.random.default_rng(3).normal(size=(n, d)).astype(dtype)


def _with(cell, value, X=None):
    X = _clean() if X is None else X
    X[cell] = value
    return X


@pytest.mark.parametrize("make, kw", [
    (lambda: _clean(), {}),
    (lambda: _clean(dtype=np.float32), {}),
    (lambda: np.asfortranarray(_clean()), {}),
    (lambda: _clean(300, 8)[:, ::2], {}),
    (lambda: _clean(1, 1), {}),
    (lambda: _with((17, 2), nan), {}),
    (lambda: _with((299, 3), inf), {}),
    (lambda: _with((0, 0), -inf, _clean(dtype=np.float32)), {}),
    (lambda: _clean().astype(np.int64), {}),
    (lambda: _clean() > 0, {}),
    (lambda: pd.DataFrame({"a": _clean()[:, 0], "b": np.arange(300)}).values, {}),
    (lambda: pd.DataFrame({"a": _clean()[:, 0], "b": _clean()[:, 1] > 0}).values, {}),
    (lambda: _clean(), {"calc_replacements": True}),
    (lambda: _clean(), {"y": np.where(np.arange(300) == 5, nan, 1.0), "weight": np.ones(300)}),
    (lambda: _clean(), {"missing_values_params": {"features": {}, "removed_features": []}}),
    (lambda: _clean(), {"missing_values_params": {"features": {}, "removed_features": [1]}}),
    (lambda: _clean(), {"categorical_features": [1]}),
], ids=["float64", "float32", "column-major", "strided", "one-cell", "one-nan", "one-inf",
        "minus-inf-float32", "int64", "bool", "float-and-int-frame", "float-and-bool-frame",
        "replacements-up-front", "missing-target", "stored-no-removal", "stored-removal", "categorical"])
def test_a_complete_chunk_ends_as_the_general_road_ends_it(make, kw):
    runs = []
    for cls in (DataAutoProcessor, GeneralRoad):
        X = make()
        args = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in kw.items()}
        p = processor(X, ind=np.arange(X.shape[0]), **args)
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            out = p.handle_missing_and_feature_encoding()
        runs.append((X, p, out, [str(w.message) for w in record]))
    (X1, p1, out1, w1), (X2, p2, out2, w2) = runs
    assert (out1 is p1.X) == (out2 is p2.X) and (out1 is X1) == (out2 is X2)
    assert out1.dtype == out2.dtype and out1.shape == out2.shape and out1.strides == out2.strides
    np.testing.assert_array_equal(out1, out2)
    np.testing.assert_array_equal(X1, X2)  # the caller's array, infinities written or not
    for name in ("removed_rows", "y", "weight", "ind"):
        np.testing.assert_array_equal(getattr(p1, name), getattr(p2, name))
    assert p1.removed_features == p2.removed_features
    assert p1.missing_values_params == p2.missing_values_params
    assert p1.feature_types == p2.feature_types and p1.feature_names == p2.feature_names
    assert w1 == w2
