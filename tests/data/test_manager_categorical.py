"""DataManagerBase: categorical codes and the used-category map, replace,
the compact category mapping, and decoding codes and booleans for the
user."""
import math

import numpy as np
import pandas as pd
import pytest

from _support import assert_survived, run_python, type_message
from tessaryn.data import manager
from tessaryn.data.common import Dataset, TargetField
from tessaryn.data.manager import DataManagerBase
from tessaryn.services.common import CATEGORICAL_INFREQUENT

NAN, INF = float("nan"), float("inf")


@pytest.fixture
def dm():
    m = DataManagerBase()
    m.data_params.target = TargetField("y")
    return m


def fixed_part(d):
    """The three fixed entries of a category dictionary, in order."""
    items = list(d.items())[:3]
    assert [k for k, _ in items] == ["nan", "inf", "-inf"]
    assert math.isnan(items[0][1]) and items[1][1] == INF and items[2][1] == -INF
    return dict(list(d.items())[3:])


def same_values(a, b):
    """Element-wise equality that counts NaN equal to NaN."""
    a, b = list(a), list(b)
    assert len(a) == len(b), (a, b)
    for x, y in zip(a, b):
        if isinstance(x, float) and math.isnan(x):
            assert isinstance(y, float) and math.isnan(y), (a, b)
        else:
            assert x == y, (a, b)
    return True


def cat_frame(values, pos=2):
    data = {i: [0.5] * len(values) for i in range(3)}
    data[pos] = values
    return pd.DataFrame(data)


# ------------------------------------------------------------ codes


@pytest.mark.parametrize(
    "replacement, codes, categories",
    [
        (None, [1, 2, 1, NAN], {"b": 1, "a": 2}),
        ("a", [1, 0, 1, NAN], {"a": 0, "b": 1}),
    ],
    ids=["no-replacement", "replacement"],
)
def test_first_chunk_gets_codes_in_order_of_appearance(dm, replacement, codes, categories):
    dpi = dm.data_params_internal
    dpi.categorical_features_ = [2]
    dpi.aggregated_missing_replacements = [None, None, replacement]
    out = dm._encode_categorical_data(cat_frame(["b", "a", "b", NAN]))
    assert list(dpi.used_categories_) == ["2"]
    assert fixed_part(dpi.used_categories_["2"]) == categories
    assert list(dpi.used_categories_["2"])[3:] == list(categories)
    same_values(out[2], codes)
    assert out[0].tolist() == [0.5] * 4


def test_later_chunk_new_categories_start_after_the_dictionary_length(dm):
    dpi = dm.data_params_internal
    dpi.categorical_features_ = [2]
    dm._encode_categorical_data(cat_frame(["b", "a"]))
    out = dm._encode_categorical_data(cat_frame(["c", "b", "d", "c"]))
    # Five entries: new categories get 6, 7 (3 to 5 are never used); the
    # replacement is not consulted again.
    assert fixed_part(dpi.used_categories_["2"]) == {"b": 1, "a": 2, "c": 6, "d": 7}
    assert out[2].tolist() == [6, 1, 7, 6]
    assert out[2].dtype == np.int64


@pytest.mark.parametrize(
    "first, later",
    [
        (np.array([1, 2, 3]), np.array([1.0, np.nan, 4.0])),
        (np.array([1, 2, 3], dtype=np.uint8), np.array([1.0, 2.0, 4.0], dtype=np.float32)),
        (np.array([1, 2, 3], dtype=object), np.array([np.int64(1), np.float64(2.0), 4.0], dtype=object)),
        (pd.array([1, 2, 3], dtype="Int64"), pd.array([1, None, 4], dtype="Int64")),
    ],
    ids=["int-then-float", "uint8-then-float32", "numpy-scalars-in-objects", "nullable-int"],
)
def test_one_value_keeps_one_code_whatever_its_type(dm, first, later):
    dpi = dm.data_params_internal
    dpi.categorical_features_ = [0]
    dm._encode_categorical_data(pd.DataFrame({0: first}))
    out = dm._encode_categorical_data(pd.DataFrame({0: later}))
    assert fixed_part(dpi.used_categories_["0"]) == {"1": 1, "2": 2, "3": 3, "4": 7}
    same_values(out[0], [1.0, NAN, 7.0] if pd.isna(later[1]) else [1, 2, 7])


def test_category_texts(dm):
    dpi = dm.data_params_internal
    dpi.categorical_features_ = [0]
    col = np.array([2.5, -0.0, 1e20, True, np.float32(0.5), "x", b"y", None, pd.NA, INF, -INF],
                   dtype=object)
    out = dm._encode_categorical_data(col.reshape(-1, 1))
    assert list(fixed_part(dpi.used_categories_["0"])) == [
        "2.5", "0", "100000000000000000000", "True", "0.5", "x", "b'y'"]
    same_values(out[:, 0], [1, 2, 3, 4, 5, 6, 7, NAN, NAN, INF, -INF])


def test_texts_nan_and_inf_are_the_fixed_entries(dm):
    dpi = dm.data_params_internal
    dpi.categorical_features_ = [0]
    out = dm._encode_categorical_data(pd.DataFrame({0: ["nan", "inf", "a"]}))
    assert fixed_part(dpi.used_categories_["0"]) == {"a": 1}
    same_values(out[0], [NAN, INF, 1.0])


@pytest.mark.parametrize("kind", ["frame", "object-array", "float-array"])
def test_the_callers_data_is_never_changed(dm, kind):
    dpi = dm.data_params_internal
    dpi.categorical_features_ = [1]
    if kind == "frame":
        X = pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]})
        before = X.copy(deep=True)
    elif kind == "object-array":
        X = np.array([[1.0, "x"], [2.0, "y"]], dtype=object)
        before = X.copy()
    else:
        X = np.array([[1.0, 7.5], [2.0, 8.5]])
        before = X.copy()
    out = dm._encode_categorical_data(X)
    assert out is not X
    if kind == "frame":
        pd.testing.assert_frame_equal(X, before)
        assert out["b"].tolist() == [1, 2]
    else:
        np.testing.assert_array_equal(X, before)
        assert X.dtype == before.dtype
        assert out[:, 1].tolist() == [1, 2] and out.dtype == X.dtype


def test_none_and_no_categorical_features_leave_everything_alone(dm):
    dpi = dm.data_params_internal
    X = pd.DataFrame({0: ["a"]})
    assert dm._encode_categorical_data(X) is X
    dpi.categorical_features_ = [0]
    assert dm._encode_categorical_data(None) is None
    assert dpi.used_categories_ is None


def test_strided_and_byte_swapped_columns(dm):
    dpi = dm.data_params_internal
    dpi.categorical_features_ = [1]
    X = np.arange(12, dtype=">f8").reshape(4, 3)[::-1]  # reversed rows, big-endian
    out = dm._encode_categorical_data(X)
    assert fixed_part(dpi.used_categories_["1"]) == {"10": 1, "7": 2, "4": 3, "1": 4}
    assert out[:, 1].tolist() == [1, 2, 3, 4]


def test_registration_follows_a_replaced_filter(dm, monkeypatch):
    calls = []

    def only_short(a):
        calls.append(len(a))
        return np.array([v for v in a if isinstance(v, str) and len(v) == 1], dtype=object)

    monkeypatch.setattr(manager, "filter_missing_and_inf", only_short)
    dm._update_used_categories(0, np.array(["a", "long", "b"], dtype=object), None)
    assert calls == [3]
    assert fixed_part(dm.data_params_internal.used_categories_["0"]) == {"a": 1, "b": 2}
    dm.data_params_internal.categorical_features_ = [0]
    out = dm._encode_categorical_data(pd.DataFrame({0: ["c", "long", "a"]}))
    assert calls == [3, 3]
    same_values(out[0], [6.0, NAN, 1.0])


def test_update_used_categories_replacement_lookup_and_empty_map(dm):
    dpi = dm.data_params_internal
    dpi.used_categories_ = {}
    dm._update_used_categories(1, pd.Series([3, 3, 4]), {1: 3.0})
    assert fixed_part(dpi.used_categories_["1"]) == {"3": 0, "4": 1}
    with pytest.raises(IndexError):
        dm._update_used_categories(5, pd.Series([1]), [None])


def test_subclass_registration_hook_is_the_one_called(dm):
    calls = []

    class Traced(DataManagerBase):
        def _update_used_categories(self, cat_feature_idx, values, missing_replacements):
            calls.append(cat_feature_idx)
            return super()._update_used_categories(cat_feature_idx, values, missing_replacements)

    t = Traced()
    t.data_params.target = TargetField("y")
    t.data_params_internal.categorical_features_ = [0]
    t.data_params_internal.y_mixed_types = True
    t._encode_categorical_data(pd.DataFrame({0: ["a"]}))
    t._encode_categorical_y(np.array(["a", 1], dtype=object))
    assert calls == [0, "y"]
    # A method patched onto the class is honoured, called first or not.
    original = DataManagerBase._update_used_categories

    def patched(self, *args):
        calls.append(("patched", args[0]))
        return original(self, *args)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(DataManagerBase, "_update_used_categories", patched)
        base = DataManagerBase()
        base.data_params_internal.categorical_features_ = [0]
        base._encode_categorical_data(pd.DataFrame({0: ["a"]}))
    assert calls[-1] == ("patched", 0)
    del calls[2:]
    # An override on the instance itself is honoured too.
    dm.data_params_internal.categorical_features_ = [0]
    dm._update_used_categories = lambda *args: calls.append(args[0])
    with pytest.raises(TypeError):  # nothing registered: no used categories to look up
        dm._encode_categorical_data(pd.DataFrame({0: ["a"]}))
    assert calls == [0, "y", 0]


# ------------------------------------------------------------ target


def test_mixed_target_is_encoded_and_its_dtype_becomes_int(dm):
    dpi = dm.data_params_internal
    y = np.array(["cat", 1, "cat"], dtype=object)
    assert dm._encode_categorical_y(y) is y and dpi.used_categories_ is None
    dpi.y_mixed_types = True
    codes = dm._encode_categorical_y(y)
    assert codes.tolist() == [1, 2, 1] and codes.dtype == np.int64
    assert fixed_part(dpi.used_categories_["y"]) == {"cat": 1, "1": 2}
    assert dm.data_params.target.dtype is int
    assert y.tolist() == ["cat", 1, "cat"]


@pytest.mark.parametrize("missing", [None, np.nan, pd.NA])
def test_missing_value_in_mixed_target_is_refused_before_anything_is_registered(dm, missing):
    dm.data_params_internal.y_mixed_types = True
    with pytest.raises(ValueError, match="mixed types.*missing"):
        dm._encode_categorical_y(np.array(["a", missing, 2], dtype=object))
    assert dm.data_params_internal.used_categories_ is None
    assert dm.data_params.target.dtype is None


# ------------------------------------------------------------ replace


class Recording(DataManagerBase):
    def _replace(self, *args, **kwargs):
        self.got = (args, kwargs)


def test_replace_passes_indices_only_through(dm):
    r = Recording()
    r.replace(np.array([1]))
    assert r.got[0][1] is None and r.got[1] == {"y": None}
    with pytest.raises(NotImplementedError):
        dm.replace(np.array([1]))


def test_replace_encodes_as_a_save_does():
    r = Recording()
    r.data_params.target = TargetField("y")
    dpi = r.data_params_internal
    dpi.categorical_features_ = [0]
    dpi.y_mixed_types = True
    X = np.array([["a", True, 2.5], ["b", False, 3.5]], dtype=object)
    y = np.array(["x", 1], dtype=object)
    r.replace(np.array([10, 11]), X, y=y)
    (indices, X_out), kwargs = r.got
    assert indices.tolist() == [10, 11]
    assert X_out.tolist() == [[1, 1.0, 2.5], [2, 0.0, 3.5]]
    assert dpi.bool_features_ == [1]
    assert kwargs["y"].tolist() == [1, 2]
    assert X[0].tolist() == ["a", True, 2.5]  # the caller's rows stay
    with pytest.raises(ValueError, match="missing"):
        r.replace(np.array([1]), y=np.array([None, "x"], dtype=object))


# ------------------------------------------------------------ compact mapping


@pytest.fixture
def colours(dm):
    dpi = dm.data_params_internal
    dpi.categorical_features_ = [1, 3]
    dpi.used_categories_ = {
        "1": {"nan": NAN, "inf": INF, "-inf": -INF, "x": 1, "y": 2},
        "3": {"nan": NAN, "inf": INF, "-inf": -INF, "red": 0, "blue": 1, "green": 2},
    }
    return dm


@pytest.mark.parametrize(
    "keep, order, mapping",
    [
        (False, ["red", "blue", "green"], {"red": 0, "blue": 1, "green": 2}),
        (True, [0, 1, 2], {0: 0, 1: 1, 2: 2}),
    ],
    ids=["labels", "keep-encoded"],
)
def test_expand(colours, keep, order, mapping):
    codes = [np.array([0, 1, 2])]
    assert colours.expand_encoded_used_categories(codes, [3], keep_encoded=keep) == {"order": {3: order}}
    full = colours.expand_encoded_used_categories(codes, [3], include_mapping=True, keep_encoded=keep)
    assert full == {"order": {3: order}, "mapping": {3: mapping}}


def test_expand_special_values_and_feature_order(colours):
    got = colours.expand_encoded_used_categories(
        [np.array([0, 2, 9], dtype=object), np.array([1, CATEGORICAL_INFREQUENT], dtype=object)],
        [3, 1], include_mapping=True)
    # Features follow categorical_features_ order: 1 first, then 3.
    assert got["order"] == {1: ["nan", "y", None], 3: ["blue", CATEGORICAL_INFREQUENT]}
    assert got["mapping"][1] == {"nan": 0, "y": 2, None: 9}
    assert got["mapping"][3] == {"blue": 1, CATEGORICAL_INFREQUENT: 12}
    assert colours.infrequent_encoding == 12


def test_expand_errors(colours):
    with pytest.raises(ValueError) as e:
        colours.expand_encoded_used_categories([np.array([1]), np.array([2])], [3])
    assert str(e.value) == ("Found different lengths between internal categorical features and "
                            "provided ones: internal: 1, provided: 2")
    for bad, arg in ((None, "categories"), ((np.array([1]),), "categories")):
        with pytest.raises(TypeError) as e:
            colours.expand_encoded_used_categories(bad, [3])
        assert str(e.value) == type_message(arg, list, type(bad))
    with pytest.raises(TypeError) as e:
        colours.expand_encoded_used_categories([], None)
    assert str(e.value) == type_message("cat_features_idxs", list, type(None))
    colours.data_params_internal.categorical_features_ = [5]
    with pytest.raises(KeyError, match="'5'"):
        colours.expand_encoded_used_categories([np.array([1])], [5])
    assert colours.expand_encoded_used_categories([np.array([1])], [5], keep_encoded=True) == {
        "order": {5: [1]}}


@pytest.mark.parametrize(
    "encode_infrequent, expected",
    [(False, [[0, 1, "infrequent"], [12, "infrequent"]]), (True, [[0, 1, 12], [12, 12]])],
)
def test_compress(encode_infrequent, expected):
    categories = {
        3: {"red": 0, "blue": 1, "infrequent": 12},
        # Another label carries the infrequent code first: the "infrequent"
        # key's own element is the one relabelled.
        4: {"other": 12, "infrequent": 12},
    }
    got = DataManagerBase.compress_encoded_used_categories(categories, encode_infrequent=encode_infrequent)
    assert [a.dtype for a in got] == [np.dtype(object)] * 2
    assert [a.tolist() for a in got] == expected
    with pytest.raises(TypeError) as e:
        DataManagerBase.compress_encoded_used_categories([categories[3]])
    assert str(e.value) == type_message("categories", dict, list)


# ------------------------------------------------------------ decoding


@pytest.fixture
def target_dm(dm):
    dpi = dm.data_params_internal
    dpi.used_categories_ = {"y": {"nan": NAN, "inf": INF, "-inf": -INF, "cat": 1, "1": 2}}
    return dm


@pytest.mark.parametrize("codes", [np.array([1, 2, 1]), np.array([1.0, 2.0, 1.0]),
                                   np.array([1, 2, 1], dtype=object)])
def test_decode_target(target_dm, codes):
    assert target_dm.decode_categorical_y(codes) is codes
    target_dm.data_params_internal.y_mixed_types = True
    assert target_dm.decode_categorical_y(codes).tolist() == ["cat", "1", "cat"]


def test_decode_target_unknown_code(target_dm):
    target_dm.data_params_internal.y_mixed_types = True
    with pytest.raises(KeyError, match="7"):
        target_dm.decode_categorical_y(np.array([1, 7]))


@pytest.mark.parametrize(
    "categories, expected",
    [
        ({"a": 0, "b": 1}, ["b", "a", NAN, "b"]),  # a genuine 'a' (the replacement) stays 'a'
        ({"b": 1}, ["b", NAN, NAN, "b"]),  # no replacement: code 0 is a missing value
    ],
    ids=["replacement", "no-replacement"],
)
@pytest.mark.parametrize("dtype", [float, object])
def test_decode_frame_columns_in_place(dm, categories, expected, dtype):
    dm.data_params_internal.used_categories_ = {"1": {"nan": NAN, "inf": INF, "-inf": -INF, **categories}}
    df = pd.DataFrame({0: [5.0, 6.0, 7.0, 8.0], 1: np.array([1.0, 0.0, NAN, 1.7], dtype=dtype)})
    assert dm._decode_categorical_df(df) is df
    same_values(df[1], expected)
    assert df[0].tolist() == [5.0, 6.0, 7.0, 8.0]


def test_decode_frame_infinite_and_unknown_codes(dm):
    dm.data_params_internal.used_categories_ = {"0": {"nan": NAN, "inf": INF, "-inf": -INF, "a": 1}}
    df = pd.DataFrame({0: [INF, -INF, 1.0]})
    assert dm._decode_categorical_df(df)[0].tolist() == ["inf", "-inf", "a"]
    with pytest.raises(KeyError, match="4"):
        dm._decode_categorical_df(pd.DataFrame({0: [4]}))
    with pytest.raises(KeyError):
        dm._decode_categorical_df(pd.DataFrame({1: [1]}))


def test_convert_returns_the_argument_when_nothing_to_convert(dm):
    X = np.ones((2, 2))
    assert dm.convert_encoded_data_to_user(X) is X
    dm.data_params_internal.bool_features_ = None
    assert dm.convert_encoded_data_to_user(X) is X


def test_convert_booleans(dm):
    dm.data_params_internal.bool_features_ = [1, 1]
    X = np.array([[5.0, 0.0], [6.0, 1.0], [7.0, NAN], [8.0, 2.0]])
    before = X.copy()
    out = dm.convert_encoded_data_to_user(X)
    assert isinstance(out, np.ndarray) and out.dtype == object
    same_values(out[:, 1], [False, True, NAN, True])
    assert out[:, 0].tolist() == [5.0, 6.0, 7.0, 8.0]
    np.testing.assert_array_equal(X, before)
    out = dm.convert_encoded_data_to_user(X[[0, 1, 3]])
    assert out[:, 1].tolist() == [False, True, True]


def test_round_trip_features(dm):
    dpi = dm.data_params_internal
    dpi.categorical_features_ = [0, 2]
    dpi.bool_features_ = [1]
    dpi.aggregated_missing_replacements = ["b", None, None]
    first = pd.DataFrame({0: ["a", "b", None], 1: [1.0, 0.0, 1.0], 2: [1, 2, 3]})
    later = pd.DataFrame({0: ["c", "a", "b"], 1: [0.0, 0.0, 1.0], 2: [3.0, np.nan, 4.0]})
    encoded = np.vstack([dm._encode_categorical_data(f).to_numpy(dtype=float) for f in (first, later)])
    out = dm.convert_encoded_data_to_user(encoded)
    same_values(out[:, 0], ["a", "b", NAN, "c", "a", "b"])
    assert out[:, 1].tolist() == [True, False, True, False, False, True]
    same_values(out[:, 2], ["1", "2", "3", "3", NAN, "4"])
    ds = dm._decode_categorical_dataset(Dataset(ind=np.arange(6), X=encoded, y=np.zeros(6), props="p",
                                                sample_weight=np.ones(6)))
    assert ds.ind.tolist() == list(range(6)) and ds.props == "p" and ds.sample_weight is None
    same_values(ds.X[:, 0], ["a", "b", NAN, "c", "a", "b"])
    assert ds.X[:, 1].tolist() == encoded[:, 1].tolist()  # booleans are left to the user conversion


def test_round_trip_mixed_target(dm):
    dpi = dm.data_params_internal
    dpi.y_mixed_types = True
    chunks = [np.array(["a", 1, 2.0], dtype=object), np.array([1.0, "b", "a"], dtype=object)]
    codes = np.concatenate([dm._encode_categorical_y(c) for c in chunks])
    assert dm.decode_categorical_y(codes).tolist() == ["a", "1", "2", "1", "b", "a"]


# ------------------------------------------------------------ robustness


def test_odd_inputs_end_in_ordinary_errors():
    result = run_python("""
        import numpy as np, pandas as pd
        from tessaryn.data.manager import DataManagerBase

        class Bad:
            def __str__(self):
                raise RuntimeError("no text")

        class Mutating:
            def __init__(self, arr):
                self.arr = arr
            def __str__(self):
                self.arr[:] = None
                return "m"

        dm = DataManagerBase()
        dpi = dm.data_params_internal
        dpi.categorical_features_ = [0]
        for X in (np.array([[Bad()]], dtype=object), np.empty((0, 1), dtype=object),
                  np.array([[1], [2]], dtype=np.float16), np.zeros((3, 0)), [[1, 2]]):
            try:
                dm._encode_categorical_data(X)
            except Exception as e:
                print(type(e).__name__)
        col = np.empty(4, dtype=object)
        col[:] = [Mutating(None), "a", "b", "c"]
        col[0].arr = col
        dm._update_used_categories(0, col, None)
        dpi.used_categories_ = {"0": {"a": 2 ** 70, "b": 1}}
        for X in (np.array([[2.0 ** 70]]), np.array([[1e300]]), np.array([["zz"]], dtype=object),
                  np.array([[2 ** 64 - 1]], dtype=np.uint64)):
            try:
                print(dm.convert_encoded_data_to_user(X).tolist())
            except Exception as e:
                print(type(e).__name__)
        dpi.y_mixed_types = True
        for y in (np.array([[1, "a"]], dtype=object), np.zeros(0)):
            try:
                dm.decode_categorical_y(dm._encode_categorical_y(y))
            except Exception as e:
                print(type(e).__name__)
        print("done")
    """)
    assert_survived(result)
    assert result.stdout.strip().endswith("done"), result.stderr
