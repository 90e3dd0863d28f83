"""tessaryn.data.fennic: one-hot layout of a data frame from stored
categories (preprocess_data_ohe)."""
import numpy as np
import pandas as pd
import pytest
from _support import assert_survived, run_python, type_message

from tessaryn.data.fennic import preprocess_data_ohe
from tessaryn.services.common import CATEGORICAL_INFREQUENT as INF


def call(X, ohe, te=None, missing=None, removed=None, **kw):
    return preprocess_data_ohe(X, ohe_used_categories=ohe, te_used_categories=te or {},
                               missing_values=missing or {}, removed_columns=removed or [], **kw)


def pandas_steps(X, ohe, as_str=True):
    """The layout spelled out with pandas, column by column (no removals or fills)."""
    X = X.copy()
    for c, cats in ohe.items():
        s = X[c].astype(str) if as_str else X[c].fillna("nan")
        s = s.where(s.isin(cats), INF)
        X[c] = s.astype(pd.CategoricalDtype(cats))
    order = [f"{c}_{v}" for c, cats in ohe.items() for v in cats] + [c for c in X.columns if c not in ohe]
    return pd.get_dummies(X, columns=list(ohe))[order], X


@pytest.fixture
def frame():
    return pd.DataFrame({"n": [1.0, 2.0, np.nan], "color": ["red", "green", None], "t": ["a", "b", "a"],
                         "m": [7, 8, 9]})


def test_indicator_columns_first_then_the_other_columns(frame):
    out = call(frame, {"color": ["red", "blue", INF]}, te={"t": ["a", "b"]}, missing={"n": 0.0})
    assert list(out.columns) == ["color_red", "color_blue", f"color_{INF}", "n", "t", "m"]
    assert out[["color_red", "color_blue", f"color_{INF}"]].values.tolist() == [
        [True, False, False], [False, False, True], [False, False, True]]
    assert out["n"].tolist() == [1.0, 2.0, 0.0] and out["t"].tolist() == ["a", "b", "a"]
    assert out["color_red"].dtype == bool


def test_values_outside_categories_without_the_infrequent_label_have_no_indicator(frame):
    out = call(frame, {"color": ["red", "blue", "violet"]})
    assert out[["color_red", "color_blue", "color_violet"]].values.sum(axis=1).tolist() == [1, 0, 0]
    assert not out["color_violet"].any()


mixed_objects = np.array([1, 1.0, True, "1", "1.0", None, np.nan, -0.0, 0.0, 2**70, b"x", np.str_("a"), "a",
                          "é", "nan", "None"], dtype=object)


@pytest.mark.parametrize("values, cats", [
    (np.array([1.0, np.nan, 2.5, -0.0, 0.0, 1.0]), ["1.0", "nan", "0.0", "-0.0", INF]),
    (np.array([1.0, np.nan, 2.5, -0.0, 0.0, 1.0]), [1.0, 0.0, "nan", INF]),
    (np.array([3, 1, 2, 3], dtype=np.int8), ["3", "2", INF]),
    (np.array([3, 1, 2, 3], dtype=np.uint64), [3, 2, INF]),
    (np.array([True, False, True]), ["True", INF]),
    (np.array([True, False, True]), [True]),
    (np.array([1.5, 2.5, 1.5], dtype=np.float32), ["1.5", INF]),
    (mixed_objects, ["1", "1.0", "True", "None", "nan", "-0.0", "0.0", "x", "a", "é", str(2**70), INF]),
    (mixed_objects, [1, "nan", "a", "é", b"x", 2**70, INF]),
    (pd.Categorical(["a", "b", None, "a"]), ["a", "nan", INF]),
    (pd.array([1, None, 3], dtype="Int64"), ["1", "<NA>", INF]),
])
@pytest.mark.parametrize("as_str", [True, False])
def test_columns_of_every_kind_agree_with_pandas(values, cats, as_str):
    X = pd.DataFrame({"v": values, "k": np.arange(len(values))})
    try:
        want, converted = pandas_steps(X, {"v": cats}, as_str)
    except Exception as e:  # pandas cannot fill some typed columns with text
        with pytest.raises(type(e)):
            call(X, {"v": cats}, categories_as_str=as_str)
        return
    got = call(X, {"v": cats}, categories_as_str=as_str)
    pd.testing.assert_frame_equal(got, want)
    pd.testing.assert_series_equal(X["v"], converted["v"])


def test_a_category_that_never_occurs_gets_a_column_of_zeros():
    out = call(pd.DataFrame({"c": ["a", "a"]}), {"c": ["a", "b"]})
    assert out["c_b"].tolist() == [False, False] and out["c_a"].tolist() == [True, True]


def test_stored_numbers_match_without_text_conversion():
    X = pd.DataFrame({"c": [1.0, 2.0, np.nan, 5.0]})
    out = call(X, {"c": [1.0, 2.0, INF]}, categories_as_str=False)
    assert out.values.tolist() == [[True, False, False], [False, True, False], [False, False, True],
                                   [False, False, True]]


def test_in_place_unless_copy(frame):
    original = frame.copy()
    kept = frame.copy()
    call(kept, {"color": ["red", INF]}, missing={"n": -1.0}, removed=["m"], copy=True)
    pd.testing.assert_frame_equal(kept, original)

    call(frame, {"color": ["red", INF]}, missing={"n": -1.0}, removed=["m"])
    assert list(frame.columns) == ["n", "color", "t"]
    assert frame["n"].tolist() == [1.0, 2.0, -1.0]
    assert isinstance(frame["color"].dtype, pd.CategoricalDtype)
    assert frame["color"].tolist() == ["red", INF, INF]


def test_result_is_independent_of_the_input(frame):
    out = call(frame, {"color": ["red", INF]})
    out.loc[0, "n"] = 100.0
    assert frame.loc[0, "n"] == 1.0


def test_positions_for_an_array_input():
    X = np.array([[1, 5, 7], [2, 5, 8], [1, 6, 9]])
    by_position = call(X, {0: ["1", "2"]}, te={2: []}, missing={1: 0}, removed=[1], columns_given_as_index=True)
    by_label = call(pd.DataFrame(X), {0: ["1", "2"]}, te={2: []}, missing={1: 0}, removed=[1])
    pd.testing.assert_frame_equal(by_position, by_label)
    assert list(by_position.columns) == ["0_1", "0_2", 2]


def test_positions_translate_to_labels_before_the_drop(frame):
    out = call(frame, {1: ["red", INF]}, missing={0: 9.0}, removed=[3], columns_given_as_index=True)
    assert list(out.columns) == ["color_red", f"color_{INF}", "n", "t"]
    assert out["n"].tolist() == [1.0, 2.0, 9.0]


class Settings(dict):
    pass


@pytest.mark.parametrize("arg, value, expected", [
    ("ohe_used_categories", Settings(color=["red"]), dict),
    ("te_used_categories", [], dict),
    ("missing_values", None, dict),
    ("removed_columns", ("m",), list),
])
def test_argument_kinds_are_exact_and_checked_first(frame, arg, value, expected):
    kw = dict(ohe_used_categories={"color": ["red"]}, te_used_categories={}, missing_values={}, removed_columns=["m"])
    kw[arg] = value
    before = frame.copy()
    with pytest.raises(TypeError) as info:
        preprocess_data_ohe(frame, **kw)
    assert str(info.value) == type_message(arg, expected, type(value))
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("kw, error", [
    (dict(removed=["nope"]), KeyError),
    (dict(ohe={"nope": ["a"]}), KeyError),
    (dict(ohe={9: ["a"]}, columns_given_as_index=True), IndexError),
    (dict(ohe={"t": ["a", "a"]}), ValueError),
])
def test_bad_references_raise_pandas_errors(frame, kw, error):
    kw.setdefault("ohe", {})
    with pytest.raises(error):
        call(frame, **kw)


def test_odd_columns_in_a_child_process():
    # object cells of every sort, strided columns and an empty frame must end
    # in a result or an ordinary exception, never a crash
    code = """
        import numpy as np, pandas as pd
        from tessaryn.data.fennic import preprocess_data_ohe as f
        def run(X, ohe, **kw):
            return f(X, ohe_used_categories=ohe, te_used_categories={}, missing_values={}, removed_columns=[], **kw)
        class Weird:
            def __str__(self): raise RuntimeError("no text")
        strided = np.arange(40.0).reshape(10, 4)[::2, ::2]
        assert run(strided, {0: ["0.0", "8.0"]}).shape == (5, 3)
        assert run(np.asfortranarray(np.arange(12).reshape(4, 3)), {1: ["1", "4"]}).shape == (4, 4)
        X = pd.DataFrame({"v": np.array([[1], {2: 3}, "a", None, float("nan"), 2**80, b"z"] * 3, dtype=object)})
        for as_str in (True, False):
            try:
                run(X.copy(), {"v": ["a", "[1]"]}, categories_as_str=as_str)
            except TypeError:
                pass
        try:
            run(pd.DataFrame({"v": np.array([Weird()], dtype=object)}), {"v": ["a"]})
        except RuntimeError:
            pass
        assert run(pd.DataFrame({"v": np.array([], dtype=object)}), {"v": ["a"]}).shape == (0, 1)
        assert run(pd.DataFrame({"v": np.array([], dtype=float)}), {"v": []}).shape == (0, 0)
        print("done")
    """
    result = run_python(code)
    assert_survived(result)
    assert result.returncode == 0 and "done" in result.stdout, result.stderr[-2000:]
