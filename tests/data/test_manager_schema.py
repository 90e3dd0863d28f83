"""DataManagerBase: dtype resolution and the positional dataset schema, the
input hooks, column checks and generated indices, chunk validation, and the
detection of categorical and array features."""

import numpy as np
import pandas as pd
import pytest

from _support import assert_survived, run_python
from tessaryn.configuration import TessarynConfiguration
from tessaryn.data import manager
from tessaryn.data.common import (
    Column,
    DataParams,
    Dataset,
    DefaultIndexField,
    FeatureField,
    IndexField,
    PropertyField,
    SampleWeightField,
    SeqIndexField,
    TargetField,
    UUIDIndexField,
)
from tessaryn.data.manager import DataManagerBase
from tessaryn.services.common import CategoricalEncoding

F64 = np.dtype("float64")


@pytest.fixture(autouse=True)
def clean_configuration():
    TessarynConfiguration.reset()
    yield
    TessarynConfiguration.reset()


def make_dm(features=(), **params):
    dm = DataManagerBase()
    dp = dm.data_params
    dp.features = [f if isinstance(f, FeatureField) else FeatureField(f) for f in features]
    for key, value in params.items():
        setattr(dp, key, value)
    return dm


class Transform:
    """A field transform that records its calls."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = []

    def run_transform(self, data, transform_context=None):
        self.calls.append((data, None if transform_context is None else dict(transform_context)))
        return self.fn(data)


# ============================================================ _resolve_dataset_types


def obj(*values):
    return np.array(values, dtype=object)


@pytest.mark.parametrize("column, expected", [
    (np.array([1, 2], dtype=np.int32), "int64"),
    (np.array([1, 2], dtype=np.uint8), "int64"),
    (np.array([1, 2], dtype=np.uint32), "int64"),
    (np.array([1, 2], dtype=np.int8), "int64"),
    (np.array([2**63, 1], dtype=np.uint64), "uint64"),
    (np.array([True, False]), "bool"),
    (np.array([1.5, 2.5], dtype=np.float32), "float32"),
    (np.array([1.5, 2.5]), "float64"),
    (np.array(["2020-01-01", "2021-01-01"], dtype="datetime64[ns]"), "datetime64[ns]"),
    (obj(1, 2), "int64"),
    (obj(1, "a"), "object"),
    (obj(1.5, 2), "float64"),
    (obj(2**63, 5), "uint64"),
])
def test_feature_schema_dtypes(column, expected):
    X = column.reshape(-1, 1)
    ind, x_dtypes, y, sw, props, schema = DataManagerBase._resolve_dataset_types(None, X)
    assert schema == [np.dtype(expected)]
    assert x_dtypes == [F64]
    assert (ind, y, sw, props) == (None, None, None, None)


def test_object_matrix_is_resolved_column_by_column_and_inputs_are_untouched():
    X = np.array([[1, 1, 1.5], [2, "a", 2.5]], dtype=object)
    before = X.copy()
    out = DataManagerBase._resolve_dataset_types(None, X)
    assert out[5] == [np.dtype("int64"), np.dtype(object), F64]
    assert out[1] == [F64] * 3
    assert np.array_equal(X, before) and X.dtype == object


def test_no_feature_columns_gives_empty_lists():
    out = DataManagerBase._resolve_dataset_types(None, np.empty((3, 0)))
    assert out[1] == [] and out[5] == []


def test_index_target_weights_and_properties():
    ind = obj(1, 2)
    y = obj(0, 1)
    sw = obj(1.0, 2.0)
    props = np.zeros((2, 3), dtype=object)
    out = DataManagerBase._resolve_dataset_types(ind, np.zeros((2, 1)), y, sw, props)
    assert out[0] == np.dtype("int64")
    assert out[2] == np.dtype("int64")
    # sample weights and properties are not narrowed
    assert out[3] == np.dtype(object)
    assert out[4] == [np.dtype(object)] * 3
    assert DataManagerBase._resolve_dataset_types(
        np.arange(2, dtype=np.uint16), np.zeros((2, 1)), obj(1, "x"))[0:3:2] == (np.dtype("uint16"), np.dtype(object))


@pytest.mark.parametrize("X, props", [(np.zeros(3), None), (np.zeros((3, 1)), np.zeros(3))])
def test_one_dimensional_features_or_properties_fail(X, props):
    with pytest.raises(IndexError):
        DataManagerBase._resolve_dataset_types(None, X, props=props)


def test_uint64_values_from_2_63_survive_the_schema_dtype():
    X = np.array([[2**63], [2**64 - 1]], dtype=np.uint64)
    dtype = DataManagerBase._resolve_dataset_types(None, X)[5][0]
    assert np.array_equal(X[:, 0].astype(dtype), X[:, 0])


# ============================================================ _init_dataset_schema


def schema_dm(features=("a", "b"), target=True, properties=None):
    dm = make_dm([FeatureField(n, dtype=d) for n, d in zip(features, ["float64", "int32", "bool"])])
    dp = dm.data_params
    dp.index = IndexField("user_index", dtype=np.dtype("int64"))
    dp.target = TargetField("label", dtype=np.dtype("int8")) if target else None
    dp.properties = properties
    return dm


def names(cols):
    return [c.name for c in cols]


def test_schema_is_positional_and_typed_by_the_fields():
    dm = schema_dm(properties=[PropertyField("p", dtype="object"), PropertyField("q", dtype="int64")])
    assert dm._init_dataset_schema() is None
    ds = dm.dataset_schema
    assert ds.index_col == Column("index_column", np.dtype("int64"))
    assert dm.index_col == "index_column"
    assert ds.features_cols == [Column("f0", "float64"), Column("f1", "int32")]
    assert ds.target_col == Column("y", np.dtype("int8"))
    assert ds.properties_cols == [Column("p0", "object"), Column("p1", "int64")]
    assert names(ds.columns) == ["index_column", "f0", "f1", "y"]
    assert ds.columns[0] is ds.index_col and ds.columns[-1] is ds.target_col


def test_schema_dtypes_given_explicitly_win_even_when_empty():
    dm = schema_dm()
    dm._init_dataset_schema([np.dtype("int64")] * 3)
    assert dm.dataset_schema.features_cols == [Column(f"f{i}", np.dtype("int64")) for i in range(3)]
    dm._init_dataset_schema([])
    assert dm.dataset_schema.features_cols == []
    assert names(dm.dataset_schema.columns) == ["index_column", "y"]


@pytest.mark.parametrize("properties", [None, []])
def test_schema_without_target_or_properties(properties):
    dm = schema_dm(target=False, properties=properties)
    dm._init_dataset_schema()
    ds = dm.dataset_schema
    assert ds.target_col is None and ds.properties_cols is None
    assert names(ds.columns) == ["index_column", "f0", "f1"]


def test_schema_twelve_features_are_numbered_in_decimal_and_rebuilt_from_scratch():
    dm = make_dm([f"col{i}" for i in range(12)])
    dm.data_params.index = DefaultIndexField()
    dm._init_dataset_schema()
    assert names(dm.dataset_schema.features_cols)[-3:] == ["f9", "f10", "f11"]
    dm.data_params.features = dm.data_params.features[:1]
    dm._init_dataset_schema()
    assert names(dm.dataset_schema.columns) == ["index_column", "f0"]


def test_schema_columns_are_built_with_the_name_first(monkeypatch):
    calls = []

    def recording(*args, **kwargs):
        calls.append((args, tuple(kwargs)))
        return Column(*args, **kwargs)

    monkeypatch.setattr(manager, "Column", recording)
    schema_dm(properties=[PropertyField("p")])._init_dataset_schema()
    assert calls == [(("index_column",), ("dtype",)), (("f0",), ("dtype",)), (("f1",), ("dtype",)),
                     (("y", np.dtype("int8")), ()), (("p0",), ("dtype",))]


def test_schema_without_index_field_fails():
    dm = make_dm(["a"])
    with pytest.raises(AttributeError):
        dm._init_dataset_schema()


# ============================================================ input hooks


def test_run_transform_before():
    data = pd.DataFrame({"a": [1]})
    dm = make_dm()
    assert dm._run_transform_before(data) is data
    t = Transform(lambda d: d * 2)
    dm.data_params.data_transform_before = t
    out = dm._run_transform_before(data)
    assert out.equals(data * 2) and t.calls == [(data, None)]


def test_iter_first_draws_each_item_once():
    calls = []

    def mark(x):
        calls.append(x)
        return x

    first, it = DataManagerBase._iter_first(map(mark, [1, 2, 3]))
    assert first == 1 and calls == [1]
    assert list(it) == [1, 2, 3] and calls == [1, 2, 3]
    with pytest.raises(StopIteration):
        DataManagerBase._iter_first([])


def index_dm(transform=None):
    dm = make_dm(["a"])
    dm.data_params.index = IndexField("id", transform=transform)
    return dm


@pytest.mark.parametrize("only", [False, True])
def test_extract_indices_generates_with_a_transform(only):
    t = Transform(lambda d: np.arange(len(d)) + 100)
    dm = index_dm(t)
    df = pd.DataFrame({"a": [1, 2]})
    out = dm._extract_indices((df, pd.DataFrame({"y": [0, 1]})), only_if_not_defined=only)
    assert list(out) == [100, 101]
    assert t.calls[0][0] is df and t.calls[0][1] == {"feature_name": "id"}


def test_extract_indices_reads_the_index_column_of_the_first_frame():
    dm = index_dm()
    df = pd.DataFrame({"a": [1, 2], "id": [7, 8]})
    target = pd.DataFrame({"id": [0, 0]})
    out = dm._extract_indices((df, target))
    assert isinstance(out, np.ndarray) and list(out) == [7, 8]
    assert dm._extract_indices(df, only_if_not_defined=True) is None
    with pytest.raises(KeyError):
        dm._extract_indices(pd.DataFrame({"a": [1]}))
    with pytest.raises(IndexError):
        dm._extract_indices([])


def test_extract_indices_uses_the_given_data_params_throughout():
    dm = index_dm()
    other = DataParams(index=IndexField("other", transform=Transform(lambda d: np.zeros(len(d)))))
    out = dm._extract_indices(pd.DataFrame({"a": [1]}), data_params=other)
    assert list(out) == [0.0]
    assert other.transform_context == {"feature_name": "other"}
    assert dm.data_params.transform_context == {}


# ============================================================ _check_columns_exists_df


def check_columns(dp, df, target_df=None, indices=None):
    return DataManagerBase._check_columns_exists_df(data_params=dp, df=df, target_df=target_df, indices=indices)


def full_params():
    return DataParams(features=[FeatureField("a"), FeatureField("b"), FeatureField("c")],
                      index=IndexField("id"), target=TargetField("y"),
                      properties=[PropertyField("p")], sample_weight=SampleWeightField("w"))


def test_every_missing_column_in_one_error_in_check_order():
    with pytest.raises(ValueError) as info:
        check_columns(full_params(), pd.DataFrame({"b": [1]}))
    assert str(info.value) == "Cannot find columns ['a', 'c', 'id', 'y', 'p', 'w']"


@pytest.mark.parametrize("df_cols, target_cols, indices, missing", [
    (["a", "b", "c", "id", "y", "p", "w"], None, None, None),
    (["a", "b", "c", "y", "p", "w"], None, [1], None),  # indices given: no index column needed
    (["a", "b", "c", "id", "p", "w"], ["y"], None, None),  # target from the target frame
    (["a", "b", "c", "id", "y", "p", "w"], ["other"], None, ["y"]),  # only that frame is searched
    (["b", "id", "p", "w"], None, None, ["a", "c", "y"]),
])
def test_column_checks(df_cols, target_cols, indices, missing):
    df = pd.DataFrame(columns=df_cols)
    target = None if target_cols is None else pd.DataFrame(columns=target_cols)
    if missing is None:
        assert check_columns(full_params(), df, target, indices) is None
    else:
        with pytest.raises(ValueError) as info:
            check_columns(full_params(), df, target, indices)
        assert str(info.value) == f"Cannot find columns {missing}"


def test_column_checks_skip_computed_fields_and_repeat_names():
    t = Transform(lambda d: d)
    dp = DataParams(features=[FeatureField("a", transform=t), FeatureField("x")],
                    properties=[PropertyField("x"), PropertyField("q", transform=t)],
                    index=IndexField("id", transform=t))
    with pytest.raises(ValueError) as info:
        check_columns(dp, pd.DataFrame({"b": [1]}))
    assert str(info.value) == "Cannot find columns ['x', 'x']"
    assert check_columns(DataParams(features=[FeatureField("a")]), pd.DataFrame({"a": [1]})) is None


def test_column_checks_with_unhashable_and_integer_labels():
    dp = DataParams(features=[FeatureField(0), FeatureField(1)])
    assert check_columns(dp, pd.DataFrame([[1, 2]])) is None
    with pytest.raises(ValueError, match=r"Cannot find columns \[1\]"):
        check_columns(dp, pd.DataFrame([[1]]))


def test_column_check_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        DataManagerBase._check_columns_exists_df(full_params(), pd.DataFrame(), None, None)


# ============================================================ gen_indices


def test_gen_indices_uses_the_managers_params_and_leaves_the_name_in_the_context():
    t = Transform(lambda d: np.arange(len(d)))
    dm = index_dm(t)
    arr = np.zeros((3, 2))
    assert list(dm.gen_indices(arr)) == [0, 1, 2]
    assert t.calls[0][0] is arr
    assert dm.data_params.transform_context == {"feature_name": "id"}


@pytest.mark.parametrize("config", ["", "sequence"])
def test_two_builds_in_a_row_never_repeat_generated_indices(config):
    TessarynConfiguration().set_param("default_index_column", config)
    dm = make_dm(["a"])
    seen = []
    # The frame path replaces an unnamed index by a new field made without
    # arguments; the array path by a new one named 'index_column'.
    for build in range(3):
        dm.data_params.index = dm.default_index_column_cls() if build % 2 else \
            dm.default_index_column_cls("index_column")
        for rows in (4, 3):
            seen.extend(dm.gen_indices(np.zeros((rows, 1))).tolist())
    assert len(seen) == 21 and len(set(seen)) == 21
    assert seen[:7] == list(range(7))


def test_generated_indices_do_not_repeat_for_a_second_manager_state():
    dm = make_dm(["a"])
    dm.data_params.index = SeqIndexField()
    first = dm.gen_indices(np.zeros(5)).tolist()
    # An index field whose counter runs ahead is left as it is.
    dm.data_params.index = SeqIndexField(start=100)
    assert dm.gen_indices(np.zeros(2)).tolist() == [100, 101]
    dm.data_params.index = SeqIndexField()
    assert dm.gen_indices(np.zeros(1)).tolist() == [102]
    assert first == [0, 1, 2, 3, 4]
    assert dm.data_params_internal.generated_index_next_ == 103


def test_uuid_and_user_transforms_are_left_alone():
    dm = make_dm(["a"])
    dm.data_params.index = UUIDIndexField()
    assert len(set(dm.gen_indices(np.zeros(3)))) == 3
    dm.data_params.index = IndexField("id", transform=Transform(lambda d: np.zeros(len(d))))
    assert dm.gen_indices(np.zeros(2)).tolist() == [0, 0]
    assert dm.data_params_internal.generated_index_next_ is None


# ============================================================ calc_features_indexes


def flag(record):
    return record.categorical


FOUR = ["a", "b", "c", "d"]


@pytest.mark.parametrize("typed, flagged, expected", [
    (None, [], []),
    ([], [1], [1]),
    ([2, 0], [], [0, 2]),
    (["c", "a", "zz"], [], [0, 2]),
    (["a"], [1], [0, 1]),
    ([np.int64(3), np.uint8(1)], [], [1, 3]),  # NumPy integers are positions
    ([0, "c"], [], [0, 2]),  # mixed kinds: each entry by its kind
    (["c", 3], [], [2, 3]),
    ([True], [], []),  # a boolean is no position
    ((x for x in [3, 1]), [], [1, 3]),  # any iterable
    (np.array([3, 1]), [], [1, 3]),
])
def test_calc_features_indexes(typed, flagged, expected):
    dm = make_dm([FeatureField(n, categorical=i in flagged) for i, n in enumerate(FOUR)])
    out = dm.calc_features_indexes(dm.data_params, typed, flag)
    assert out == expected and all(type(p) is int for p in out)


@pytest.mark.parametrize("typed", [[7], [4], [-1], ["a", np.int32(9)], [2**70]])
def test_positions_outside_the_features_are_refused(typed):
    dm = make_dm(FOUR)
    with pytest.raises(ValueError, match=r"Feature position -?\d+ is out of range: there are 4 features"):
        dm.calc_features_indexes(dm.data_params, typed, flag)


def test_integer_feature_names_count_by_name_when_out_of_range():
    dm = make_dm([10, 20, 30])
    assert dm.calc_features_indexes(dm.data_params, [20], flag) == [1]
    assert dm.calc_features_indexes(dm.data_params, [1], flag) == [1]


def test_calculated_properties_renumber_the_users_list():
    dm = make_dm(["a", "dt", "c", "d"])
    dm.data_params_internal.calculated_props_ = [1]
    # 'c' (position 2) and position 3, counted over the features before the
    # datetime column moved out, become positions 1 and 2.
    assert dm.calc_features_indexes(dm.data_params, ["c", 3], flag) == [1, 2]
    assert dm.calc_features_indexes(dm.data_params, None, flag) == []


def test_array_features_from_list_and_flag():
    dm = make_dm([FeatureField("a"), FeatureField("b", array=True), FeatureField("c")],
                 array_features=["c"])
    assert dm._calc_array_features(dm.data_params) == [1, 2]


# ============================================================ _calc_categorical_features


def mixed_frame():
    return pd.DataFrame({
        "num": [1.0, 2.0],
        "text": ["x", "y"],
        "flag": [True, False],
        "cat_numbers": pd.Categorical([1, 2]),
        "obj_numbers": obj(1, 2),
    })


def test_frame_path_detects_non_numeric_non_boolean_dtypes():
    df = mixed_frame()
    dm = make_dm(list(df.columns))
    assert dm._calc_categorical_features(df, dm.data_params) == [1, 3, 4]


def test_detection_off_or_no_rows_gives_the_declared_positions():
    df = mixed_frame()
    dm = make_dm(list(df.columns), categorical_features=["num"], detect_categorical=False)
    assert dm._calc_categorical_features(df, dm.data_params) == [0]
    dm.data_params.detect_categorical = True
    assert dm._calc_categorical_features(df.iloc[:0], dm.data_params) == [0]
    assert dm._calc_categorical_features(np.empty((0, 5), dtype=object), dm.data_params) == [0]


def test_array_features_are_never_detected_but_declared_ones_stay():
    df = mixed_frame()
    dm = make_dm(list(df.columns), categorical_features=["obj_numbers"])
    dm.data_params_internal.array_features_ = [1, 4]
    assert dm._calc_categorical_features(df, dm.data_params) == [3, 4]
    assert dm._calc_categorical_features(df.to_numpy(), dm.data_params) == [4]


def test_array_path_with_calculated_properties_on_the_first_run():
    X = np.array([[1.0, "2020", "a", 3.0], [2.0, "2021", "b", 4.0]], dtype=object)
    X[:, 0] = [1.0, 2.0]
    X[:, 3] = [3.0, 4.0]
    dm = make_dm(["n", "s", "m"])
    dm.data_params_internal.calculated_props_ = [1]
    # first run: column 1 is taken out, 'a'/'b' sits at position 1
    assert dm._calc_categorical_features(X, dm.data_params, init_run=True) == [1]
    # later runs see every column
    assert dm._calc_categorical_features(X, dm.data_params) == [1, 2]


def test_array_path_uses_the_detected_column_types():
    X = np.array([[1, "a", True], [2, "b", False]], dtype=object)
    dm = make_dm(["n", "s", "b"])
    assert dm._calc_categorical_features(X, dm.data_params) == [1]
    assert dm._calc_categorical_features(np.zeros((2, 3)), dm.data_params) == []


def test_array_values_are_not_detected_as_array_features():
    X = np.empty((2, 1), dtype=object)
    X[0, 0], X[1, 0] = [1, 2], [3]
    dm = make_dm(["a"])
    assert dm._calc_array_features(dm.data_params) == []


# ============================================================ _check_feature_types


def typed_dm(n_features=2, stored=(), method=CategoricalEncoding.OHE):
    dm = make_dm([f"f{i}" for i in range(n_features)], cat_encoding_method=method)
    dm.data_params_internal.categorical_features_ = list(stored) if stored is not None else None
    return dm


def test_feature_types_pass_and_normalise_the_stored_list():
    dm = typed_dm(stored=None)
    assert dm._check_feature_types(np.zeros((3, 2))) is None
    assert dm.data_params_internal.categorical_features_ == []


@pytest.mark.parametrize("X, stored, method, message", [
    (np.array([["a", 1.0]], dtype=object), [], CategoricalEncoding.OHE,
     "Categorical features are not the same in the datasets"),
    # both wrong: the categorical comparison speaks first
    (np.array([["a", 1.0, 2.0]], dtype=object), [], CategoricalEncoding.TE,
     "Categorical features are not the same in the datasets"),
    (np.array([["a", 1.0, 2.0]], dtype=object), [], CategoricalEncoding.NOTHING,
     "Number of features in the dataset (3) is not the same as in the provided `data_params` (2)"),
    (np.zeros((1, 1)), [], CategoricalEncoding.OHE,
     "Number of features in the dataset (1) is not the same as in the provided `data_params` (2)"),
])
def test_feature_type_errors(X, stored, method, message):
    dm = typed_dm(stored=stored, method=method)
    with pytest.raises(ValueError) as info:
        dm._check_feature_types(X)
    assert str(info.value) == message


def test_first_frame_chunk_is_compared_by_the_rule_that_found_its_categories():
    df = mixed_frame().drop(columns="flag")
    dm = make_dm(list(df.columns), cat_encoding_method=CategoricalEncoding.OHE)
    dm.data_params_internal.categorical_features_ = dm._calc_categorical_features(df, dm.data_params)
    assert dm._check_feature_types(df) is None


def test_feature_type_check_asks_the_subclass_for_the_categories():
    class Sub(DataManagerBase):
        def _calc_categorical_features(self, X, data_params, init_run=False):
            return [0]

    dm = Sub()
    dm.data_params.features = [FeatureField("a")]
    dm.data_params_internal.categorical_features_ = [0]
    assert dm._check_feature_types(np.zeros((1, 1))) is None


# ============================================================ _check_dataset


def check(X, y=None, **flags):
    return DataManagerBase._check_dataset(Dataset(X=X, y=y), **flags)


NAN_MSG = "Feature data contains NaN or None values."
INF_MSG = "Feature data contains Infinity values."
Y_NAN_MSG = "Target data contains NaN or None values."
Y_INF_MSG = "Target data contains Infinity values."


@pytest.mark.parametrize("X, flags, result", [
    (obj("1.5", "2"), {}, np.array([1.5, 2.0])),
    (np.array([[True, False]]), {}, np.array([[1.0, 0.0]])),
    # numeric features are not scanned: NaN and infinity pass
    (np.array([[np.nan, np.inf]]), {}, np.array([[np.nan, np.inf]])),
    (np.array([[1, 2]], dtype=np.int16), {}, np.array([[1, 2]], dtype=np.int16)),
    (obj(1, None), {"detect_missing": True}, np.array([1.0, np.nan])),
    (obj(1, None), {}, NAN_MSG),
    (obj(1, float("inf")), {}, INF_MSG),
    (obj("-inf", 1), {}, INF_MSG),
    (obj(float("inf"), None), {}, NAN_MSG),  # NaN before infinity
    (obj(float("inf"), None), {"detect_missing": True}, np.array([np.inf, np.nan])),
])
def test_check_dataset_features(X, flags, result):
    if isinstance(result, str):
        with pytest.raises(ValueError) as info:
            check(X, **flags)
        assert str(info.value) == result
    else:
        out = check(X, **flags)
        assert out.X.dtype == result.dtype
        np.testing.assert_array_equal(out.X, result)


def test_non_numeric_features_report_the_conversion_error():
    X = obj("1", "word")
    with pytest.raises(ValueError) as expected:
        X.astype(float)
    with pytest.raises(ValueError) as info:
        check(X)
    assert str(info.value) == "All features must be numeric: " + str(expected.value)
    with pytest.raises(TypeError):
        check(obj({}, 1))  # other conversion errors pass through


def test_array_features_are_neither_converted_nor_scanned():
    X = np.empty((2, 1), dtype=object)
    X[0, 0], X[1, 0] = np.array([1, 2]), None
    out = check(X, has_array_features=True)
    assert out.X is X


@pytest.mark.parametrize("y, flags, result", [
    (np.array([[1.0], [2.0]]), {}, np.array([1.0, 2.0])),
    (obj(1, 2, 3), {}, np.array([1, 2, 3], dtype=np.int64)),
    (obj(1, "a"), {}, obj(1, "a")),
    (obj(1, 2), {"has_missing_values": [0]}, obj(1, 2)),
    (np.array([1.0, np.inf]), {}, Y_INF_MSG),
    (np.array([1.0, np.inf]), {"detect_missing": True}, np.array([1.0, np.inf])),
    (np.array([np.inf, np.nan], dtype=np.float32), {}, Y_NAN_MSG),
    (np.array([[1.0, 0.0], [np.nan, 0.0]]), {}, Y_NAN_MSG),  # first column, strided
    (np.array([1.0, np.nan], dtype=np.float16), {}, Y_NAN_MSG),
    (np.array([1.0, np.inf], dtype=">f8"), {}, Y_INF_MSG),
    (obj(1.5, 2.5), {}, np.array([1.5, 2.5])),
    (np.array([1, 2], dtype=np.int8), {}, np.array([1, 2], dtype=np.int8)),
])
def test_check_dataset_target(y, flags, result):
    X = np.zeros((len(y), 1))
    if isinstance(result, str):
        with pytest.raises(ValueError) as info:
            check(X, y, **flags)
        assert str(info.value) == result
    else:
        out = check(X, y, **flags)
        assert out.y.dtype == result.dtype and out.y.shape == result.shape
        np.testing.assert_array_equal(out.y, result)


@pytest.mark.parametrize("X, y", [
    (obj("1", "2"), obj(1, 2)),
    (np.zeros((2, 1)), np.array([[1], [2]])),
])
def test_check_dataset_leaves_the_input_record_unchanged(X, y):
    record = Dataset(ind=np.arange(2), X=X, y=y)
    keep_X, keep_y = X.copy(), y.copy()
    out = DataManagerBase._check_dataset(record)
    assert out is not record
    assert record.X is X and record.y is y
    assert X.dtype == keep_X.dtype and np.array_equal(X, keep_X)
    assert y.dtype == keep_y.dtype and np.array_equal(y, keep_y)
    assert out.ind is record.ind


def test_check_dataset_returns_the_record_when_nothing_changes():
    record = Dataset(X=np.zeros((2, 2)), y=np.array([0, 1]))
    assert DataManagerBase._check_dataset(record) is record
    no_target = Dataset(X=np.zeros((2, 2)))
    assert DataManagerBase._check_dataset(no_target) is no_target


@pytest.mark.parametrize("position", [0, 123_456, 299_999])
def test_large_arrays_are_scanned_to_the_end(position):
    y = np.zeros(300_000)
    y[position] = np.nan
    with pytest.raises(ValueError, match="Target data contains NaN"):
        check(np.zeros((300_000, 1)), y)
    X = np.zeros((100_000, 3)).astype(object)
    X[position // 3, 1] = float("inf")
    with pytest.raises(ValueError, match="Feature data contains Infinity"):
        check(X)


def test_odd_arrays_end_in_ordinary_errors():
    result = run_python("""
        import numpy as np
        from tessaryn.data.common import Dataset
        from tessaryn.data.manager import DataManagerBase as D
        cases = [
            np.zeros((2, 2, 2)),                  # three dimensions
            np.zeros((0, 3)),                     # no rows
            np.zeros((4, 4))[::-2, ::3],          # negative and wide strides
            np.array(np.nan),                     # zero dimensions
            np.zeros((3, 2), dtype=">f4"),        # other byte order
            np.ndarray((2,), np.float64, bytearray(17), offset=1),  # unaligned
        ]
        for y in cases:
            try:
                D._check_dataset(Dataset(X=np.zeros((1, 1)), y=y))
            except (ValueError, IndexError, TypeError):
                pass
        for X in cases:
            try:
                D._check_dataset(Dataset(X=X.astype(object)))
            except (ValueError, IndexError, TypeError):
                pass
        print("ok")
    """)
    assert_survived(result)
    assert result.stdout.strip() == "ok"


def test_unaligned_target_is_scanned():
    buf = bytearray(8 * 3 + 1)
    y = np.ndarray((3,), np.float64, buf, offset=1)
    y[:] = [1.0, np.inf, 2.0]
    assert not y.flags.aligned
    with pytest.raises(ValueError, match="Target data contains Infinity values."):
        check(np.zeros((3, 1)), y)
