"""Column type detection and categorical marking of tessaryn.data.fennic."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import tessaryn
from tessaryn.data import fennic
from tessaryn.data.fennic import (
    CAT_T,
    _check_data_shape,
    _detect_types_numpy,
    _find_categorical_types,
    _is_categorical_dtype,
)


def obj(*columns):
    """An object array whose columns are the given lists."""
    a = np.empty((len(columns[0]), len(columns)), dtype=object)
    for j, col in enumerate(columns):
        for i, v in enumerate(col):
            a[i, j] = v
    return a


# ------------------------------------------------------------ _check_data_shape


def test_check_data_shape():
    assert _check_data_shape(np.zeros((4, 2))) == (4, 2)
    assert _check_data_shape(pd.DataFrame(np.zeros((3, 5)))) == (3, 5)
    for bad in (np.zeros(3), np.zeros((2, 2, 2))):
        with pytest.raises(ValueError, match="^Please reshape the input data into 2-dimensional matrix.$"):
            _check_data_shape(bad)
    with pytest.raises(AttributeError):
        _check_data_shape([[1, 2]])

    class ListShape:
        shape = [2, 3]

    with pytest.raises(TypeError):
        _check_data_shape(ListShape())


# ------------------------------------------------------------ _detect_types_numpy


def test_non_object_array_gives_its_dtype_per_column():
    X = np.zeros((5, 3))
    assert _detect_types_numpy(X) == [X.dtype] * 3
    assert _detect_types_numpy(np.zeros((2, 2), dtype=np.int32)) == [np.dtype(np.int32)] * 2
    assert _detect_types_numpy(np.zeros((0, 4))) == []
    assert _detect_types_numpy(np.empty((3, 0), dtype=object)) == []


NAN = float("nan")


@pytest.mark.parametrize("column, expected", [
    ([np.nan, "a"], str),
    # missing first cells of every kind are skipped
    ([None, "a"], str),
    ([float("inf") - float("inf"), "a"], str),
    ([np.float32("nan"), None, "a"], str),
    ([np.float64("nan"), 5], int),
    ([pd.NA, None, 2.5], float),  # pandas' missing-value marker
    # nothing present: the last cell decides
    ([np.nan, np.nan], float),
    ([np.nan, None], type(None)),
    ([np.array([1, 2]), np.array([3])], np.ndarray),
    ([None, np.array([3])], np.ndarray),
    ([np.inf, "a"], float),
    ([-np.inf, 1], float),
    ([np.float64(np.inf), 1], float),
    ([np.float32(2.5), 1], np.float32),
    ([True, False], bool),
    ([7, 1.5], int),
    ([np.int64(7), 1], np.int64),
])
def test_object_column_type(column, expected):
    assert _detect_types_numpy(obj(column)) == [expected]


LAYOUTS = textwrap.dedent("""
    import numpy as np
    from tessaryn.data.fennic import _detect_types_numpy as detect
    X = np.empty((3, 3), dtype=object)
    X[:, 0] = [None, "a", "b"]
    X[:, 1] = [np.nan, 1.0, 2.0]
    X[:, 2] = [None, None, 3]
    names = lambda types: [t.__name__ for t in types]
    print(names(detect(X)), names(detect(np.asfortranarray(X))), names(detect(X[::-1, ::-1])),
          names(detect(X[::2])), names(detect(np.broadcast_to(X[:1], (4, 3)))), detect(X[:0]), detect(X[:, :0]))
""")


def test_object_columns_in_any_layout():
    # cells are read through raw strides: run where a fault cannot end the test run
    env = dict(os.environ)
    home = os.path.dirname(os.path.dirname(os.path.abspath(tessaryn.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [home, env.get("PYTHONPATH", "")] if p)
    proc = subprocess.run([sys.executable, "-c", LAYOUTS], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    expected = ["str", "float", "int"]
    assert proc.stdout.split("\n")[0] == " ".join(str(x) for x in [
        expected, expected, ["int", "float", "str"], expected, ["NoneType", "float", "NoneType"], [], []])


def test_object_cells_of_another_container_are_read_by_indexing():
    class Cells:
        def __init__(self, a):
            self.a, self.size, self.shape, self.dtype = a, a.size, a.shape, a.dtype

        def __getitem__(self, key):
            return self.a[key]

    assert _detect_types_numpy(Cells(obj([None, "a"], [np.nan, np.nan]))) == [str, float]


def test_detect_types_needs_two_dimensions():
    with pytest.raises(ValueError, match="unpack"):
        _detect_types_numpy(np.array(["a", "b"], dtype=object))


def test_comparison_errors_of_a_cell_propagate():
    class NoEquality:
        def __eq__(self, other):
            raise RuntimeError("no comparing")

    with pytest.raises(RuntimeError, match="no comparing"):
        _detect_types_numpy(obj([NoEquality()]))


# ------------------------------------------------------------ _is_categorical_dtype


@pytest.mark.parametrize("typ, expected", [
    (pd.CategoricalDtype(["a", "b"]), True),
    (np.dtype(object), True),
    (object, True),
    (str, True),
    (CAT_T, True),
    (np.dtype("float64"), False),
    (float, False),
    (int, False),
    (bool, False),
    (np.ndarray, False),
    (type(None), False),
])
def test_is_categorical_dtype(typ, expected):
    assert _is_categorical_dtype(typ) is expected


# ------------------------------------------------------------ _find_categorical_types


@pytest.fixture
def numeric():
    """Columns with 2, 3 and 4 distinct values, and a boolean column."""
    return np.array([
        [1, 1, 1, 1],
        [2, 2, 2, 0],
        [1, 3, 3, 1],
        [2, 1, 4, 0],
        [1, 2, 1, 1],
        [2, 3, 2, 0],
        [1, 1, 3, 1],
    ], dtype=float)


def types_of(X):
    return [float] * (X.shape[1] - 1) + [bool]


@pytest.mark.parametrize("declared, expected_marked", [
    ([0, 2], [0, 2]),
    ([np.int64(1)], [1]),
    ([True], [1]),  # a boolean counts as a whole number: position 1
    (["b"], [1]),
    ([], []),
])
def test_declared_columns(numeric, declared, expected_marked):
    ft = types_of(numeric)
    out = _find_categorical_types(numeric, ["a", "b", "c", "d"], ft, declared, None)
    assert out is ft
    assert [i for i, t in enumerate(out) if t == CAT_T] == expected_marked


def test_unknown_declared_name_keeps_earlier_marks(numeric):
    ft = types_of(numeric)
    with pytest.raises(ValueError, match="not in list"):
        _find_categorical_types(numeric, ["a", "b", "c", "d"], ft, ["a", "zzz"], None)
    assert ft[0] == CAT_T


@pytest.mark.parametrize("threshold, expected_marked", [
    (3, [0]),  # 2 distinct < 3; 3 distinct is not
    (4, [0, 1]),
    (0.5, [0]),  # 7 rows * 0.5 -> 3
    (0.6, [0, 1]),  # 7 rows * 0.6 -> 4
    (100, [0, 1, 2]),  # the boolean column is never marked by a threshold
    ({"b": 4}, [1]),
    ({"c": 0.99, "a": 2}, [2]),  # 0.99 * 7 -> 6 > 4 distinct; 2 distinct is not < 2
    ({"a": "x", "b": 4}, [1]),  # an entry of another kind is skipped
    (None, []),
])
def test_threshold_marking(numeric, threshold, expected_marked):
    ft = types_of(numeric)
    _find_categorical_types(numeric, ["a", "b", "c", "d"], ft, None, threshold)
    assert [i for i, t in enumerate(ft) if t == CAT_T] == expected_marked


def test_boolean_dtype_column_is_never_marked():
    X = np.array([[True, False], [False, False], [True, True]])
    ft = _find_categorical_types(X, None, [np.dtype(bool), float], None, 10)
    assert ft == [np.dtype(bool), CAT_T]


def test_nan_is_one_distinct_value():
    X = np.array([[np.nan], [np.nan], [1.0], [-0.0], [0.0]])
    assert _find_categorical_types(X, None, [float], None, 4) == [CAT_T]
    assert _find_categorical_types(X, None, [float], None, 3) == [float]


def test_text_threshold_is_refused_after_declared_and_type_marks(numeric):
    ft = [str, float, float, bool]
    with pytest.raises(TypeError) as err:
        _find_categorical_types(numeric, None, ft, [2], "ten")
    assert str(err.value) == "`categorical_threshold` must be positive int, percent or dict, found ten"
    assert ft == [CAT_T, float, CAT_T, bool]


def test_unknown_threshold_name_keeps_earlier_marks(numeric):
    ft = types_of(numeric)
    with pytest.raises(ValueError, match="not in list"):
        _find_categorical_types(numeric, ["a", "b", "c", "d"], ft, None, {"a": 3, "zzz": 3})
    assert ft[0] == CAT_T


def test_type_based_marking_without_threshold():
    """What the data manager relies on: with nothing declared and no threshold,
    exactly the columns whose type is categorical are marked."""
    X = obj(["a", "b"], [1.0, 2.0], [None, "x"], [np.nan, np.nan], [np.array([1]), None])
    types = _detect_types_numpy(X)
    out = _find_categorical_types(X, None, list(types), None, None)
    assert [i for i, t in enumerate(out) if t == CAT_T] == [0, 2]
    frame_types = [np.dtype(object), pd.CategoricalDtype(["u"]), np.dtype("int64")]
    out = _find_categorical_types(np.zeros((2, 3)), None, frame_types, None, None)
    assert out == [CAT_T, CAT_T, np.dtype("int64")]


def test_object_column_threshold(numeric):
    X = obj([1, 1.0, True, 2, None, np.nan, float("nan")], ["a", "a", "b", None, "b", "a", "c"])
    ft = [int, int]
    # the first column holds 1 (also as 1.0 and True), 2, None and NaN: 4 values
    _find_categorical_types(X, None, ft, None, 5)
    assert ft == [CAT_T, CAT_T]
    ft = [int, int]
    _find_categorical_types(X, None, ft, None, 4)
    assert ft == [int, int]


def test_replaced_unique_is_used(numeric, monkeypatch):
    calls = []
    original = fennic.unique

    def counting_unique(X, **kw):
        calls.append(len(X))
        return original(X, **kw)

    monkeypatch.setattr(fennic, "unique", counting_unique)
    ft = types_of(numeric)
    _find_categorical_types(numeric, None, ft, None, 3)
    assert calls == [7, 7, 7]
    assert ft[0] == CAT_T and ft[1] is float
