"""Tests of tessaryn.data.helpers: type tests, conversions, missing values, counts."""

import numpy as np
import pandas as pd
import pytest

from tessaryn.data import helpers as h


# ---------------------------------------------------------------- type tests and conversions


@pytest.mark.parametrize(
    "fn, dtype, expected",
    [
        (h.is_object_dtype, np.dtype(object), True),
        (h.is_object_dtype, np.dtype("U3"), False),
        (h.is_dtype_numeric, np.dtype(bool), False),
        (h.is_dtype_numeric, np.dtype(complex), True),
        (h.is_dtype_numeric, "int8", True),
        (h.is_dtype_floating, np.dtype("int64"), False),
        (h.is_dtype_floating, np.dtype("float16"), True),
    ],
)
def test_dtype_tests(fn, dtype, expected):
    assert fn(dtype) is expected


def test_dtype_tests_pass_numpy_errors():
    with pytest.raises(TypeError):
        h.is_dtype_numeric(pd.CategoricalDtype())


class NoType:
    pass


@pytest.mark.parametrize(
    "v, expected",
    [
        ("int64", np.dtype("int64")),
        (np.dtype("int64"), np.dtype("int64")),
        (np.dtype("U5"), np.dtype("U")),
        (np.dtype(">i4"), np.dtype("int32")),
        (pd.Int64Dtype(), np.dtype("int64")),
        (pd.BooleanDtype(), np.dtype(bool)),
        (pd.StringDtype(), np.dtype("U")),
        (None, np.dtype("float64")),
        (NoType(), np.dtype(object)),
    ],
)
def test_to_dtype(v, expected):
    out = h.to_dtype(v)
    assert out == expected and out.itemsize == expected.itemsize
    assert out.isnative


def test_to_dtype_does_not_swallow_interrupts():
    class Interrupting:
        @property
        def numpy_dtype(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        h.to_dtype(Interrupting())


class RaisingShape:
    ndim = 2

    @property
    def shape(self):
        raise RuntimeError("unreadable")


class OnlyNdim:
    ndim = 1


@pytest.mark.parametrize(
    "v, expected",
    [
        (np.zeros(2), True),
        (pd.DataFrame({"a": [1]}), True),
        (pd.Series([1]), True),
        ([1], False),
        ((1,), False),
        (None, False),
        (OnlyNdim(), False),
        (RaisingShape(), False),
    ],
)
def test_is_dataset(v, expected):
    assert h.is_dataset(v) is expected


class SubFrame(pd.DataFrame):
    pass


@pytest.mark.parametrize(
    "fn, v, expected",
    [
        (h.is_pd_array, pd.Series([1]), True),
        (h.is_pd_array, SubFrame({"a": [1]}), True),
        (h.is_pd_array, np.zeros(1), False),
        (h.is_ndarray, np.ma.masked_array([1, 2]), True),
        (h.is_ndarray, pd.Series([1]), False),
    ],
)
def test_container_tests(fn, v, expected):
    assert fn(v) is expected


def test_to_df():
    df = SubFrame({"a": [1]})
    assert h.to_df(df) is df
    out = h.to_df(pd.Series([1, 2], name="s"))
    assert list(out.columns) == ["s"] and len(out) == 2
    out = h.to_df(np.zeros((2, 3)))
    assert list(out.columns) == [0, 1, 2]


def test_to_ndarray(monkeypatch):
    arr = np.zeros(3)
    assert h.to_ndarray(arr) is arr
    out = h.to_ndarray([[1, 2], [3, 4]])
    assert out.shape == (2, 2)
    df = pd.DataFrame({"a": [1, 2]})
    out = h.to_ndarray(df)
    assert isinstance(out, np.ndarray) and out.tolist() == [[1], [2]]
    out[0, 0] = 9  # a new array: writing to it leaves the caller's frame alone
    assert df["a"].tolist() == [1, 2]
    # the module's own is_ndarray is looked up at call time
    monkeypatch.setattr(h, "is_ndarray", lambda a: False)
    assert h.to_ndarray(arr) is not arr


def test_y_to1d():
    y = np.arange(6).reshape(3, 2)
    col = h.y_to1d(y)
    assert col.shape == (3,) and list(col) == [0, 2, 4] and np.shares_memory(col, y)
    assert h.y_to1d(np.zeros((3, 1))).shape == (3,)
    for same in (np.zeros(3), np.zeros((2, 2, 2))):
        assert h.y_to1d(same) is same
    with pytest.raises(AttributeError):
        h.y_to1d([[1]])
    with pytest.raises(pd.errors.InvalidIndexError):
        h.y_to1d(pd.DataFrame({"a": [1]}))


# ---------------------------------------------------------------- missing values


def _obj(*values):
    a = np.empty(len(values), dtype=object)
    a[:] = list(values)
    return a


@pytest.mark.parametrize(
    "arr, expected",
    [
        (np.array([1.0, np.nan, np.inf, -np.inf, 2.0]), [1, 2, 3]),
        (np.array([], dtype=float), []),
        (np.array([np.nan, 1], dtype=np.float32), [0]),
        (np.array([1, np.nan, np.inf], dtype=np.float16), [1, 2]),
        (np.array([1, 2], dtype=np.int64), []),
        (np.array([True]), []),
        (np.array(["nan", "np.nan"]), []),  # fixed-length texts are never missing
        (np.array([[1.0, np.nan], [np.inf, np.nan]]), [0, 1, 1]),
        (np.array(["2020-01-01", "NaT"], dtype="datetime64[D]"), [1]),
        (np.array([1, "NaT"], dtype="timedelta64[s]"), [1]),
        (np.array([1 + 1j, complex(np.nan, 0)]), [1]),
        (_obj(1.0, None, "np.nan", "nan", float("inf"), "x", 3), [1, 2, 4]),
        (_obj("np.inf", "-np.inf", "NP.NAN", "inf"), [0, 1]),
        (_obj(np.float32("nan"), np.float16("inf"), np.float32(1)), [0, 1]),
        (_obj(pd.NA, pd.NaT, np.datetime64("NaT"), np.datetime64("2020-01-01"), 1), [0, 1, 2]),
        (_obj([np.nan], (None,)), []),
        (np.array([[1.0, None]], dtype=object), []),  # rows, not values
        (pd.Series([1.0, np.nan], index=[10, 20]), [1]),
        (pd.Series(pd.array([1, None, 3], dtype="Int64")), [1]),
        (pd.array([1.5, None, np.inf], dtype="Float64"), [1, 2]),
        (pd.Series(["a", None], dtype="string"), [1]),
        (pd.Series(pd.to_datetime(["2020-01-01", None]).tz_localize("UTC")), [1]),
        (pd.Series(pd.Categorical(["a", None, "b"])), [1]),
    ],
)
def test_get_inf_nan_indexes(arr, expected):
    out = h._get_inf_nan_indexes(arr)
    assert isinstance(out, list)
    assert [int(i) for i in out] == expected


def test_get_inf_nan_indexes_needs_dtype():
    with pytest.raises(AttributeError):
        h._get_inf_nan_indexes([1.0, np.nan])


@pytest.mark.parametrize(
    "arr, expected",
    [
        (np.array([1.0, np.nan]), False),
        (np.array([1, 2]), False),
        (np.array(["a", "b"]), False),
        (_obj(1, 2.5, None), False),
        (_obj(1, "2"), True),  # texts are labels even when they spell numbers
        (_obj("01", "1"), True),
        (_obj(b"1"), True),
        (_obj(1, "abc"), True),
        (_obj(1, [1, 2]), True),
        (np.array([[1, None], [2, 3]], dtype=object), False),
        (np.array([[1, "x"]], dtype=object), True),
    ],
)
def test_is_unsupported_hdf5_array(arr, expected):
    assert h.is_unsupported_hdf5_array(arr) is expected


def test_is_unsupported_hdf5_array_other_errors_pass():
    class Weird:
        def __float__(self):
            raise KeyError("no float")

    with pytest.raises(KeyError):
        h.is_unsupported_hdf5_array(_obj(Weird()))
    with pytest.raises(AttributeError):
        h.is_unsupported_hdf5_array([1])


def test_update_n_represents_classification_in_place():
    original = {0: 5, 1: 2}
    out = h._update_n_represents(original, {0: 2, 1: 2, 2: 1}, True)
    assert out == {0: 3, 2: 1}
    assert original == {0: 3, 1: 0, 2: 1} and list(original) == [0, 1, 2]
    assert h._update_n_represents({}, {7: 4}, True) == {7: 4}
    assert h._update_n_represents({0: float("nan")}, {}, 1) == {0: pytest.approx(float("nan"), nan_ok=True)}


@pytest.mark.parametrize(
    "original, new, expected", [(10, 3, 7), (0, 5, -5), (2.5, 0.5, 2.0)]
)
def test_update_n_represents_numbers(original, new, expected):
    assert h._update_n_represents(original, new, False) == expected


def test_update_n_represents_none_and_arrays():
    new = {1: 2}
    assert h._update_n_represents(None, new, True) is new
    assert h._update_n_represents(None, 3, False) == 3
    arr = np.array([5, 5])
    out = h._update_n_represents(arr, np.array([1, 2]), False)
    assert out is arr and list(arr) == [4, 3]
    with pytest.raises(AttributeError):
        h._update_n_represents({0: 1}, None, True)
    with pytest.raises(TypeError):
        h._update_n_represents("a", 1, False)


def test_get_feature_slice():
    df = pd.DataFrame({"a": [1], "b": [2], "c": [3]})
    col = h.get_feature_slice(df, 2)
    assert isinstance(col, pd.Series) and col.name == "c"
    assert list(h.get_feature_slice(df, [0, 2]).columns) == ["a", "c"]
    arr = np.arange(8).reshape(2, 4)
    assert h.get_feature_slice(arr, [0, 3]).tolist() == [[0, 3], [4, 7]]
    assert h.get_feature_slice(arr, 1).tolist() == [1, 5]
    with pytest.raises(IndexError):
        h.get_feature_slice(arr, 9)
    with pytest.raises(TypeError):
        h.get_feature_slice([[1]], 0)
