"""The data manager's sequence column: locating it, the missing-value check,
datetime features turned into properties, node metadata and node
statistics."""
import warnings

import numpy as np
import pandas as pd
import pytest

from tessaryn.data.common import Dataset, FeatureField, PropertyField
from tessaryn.data.manager import DataManagerBase

SENTINEL = object()


@pytest.fixture
def dm():
    m = DataManagerBase()
    dp = m.data_params
    dp.features = [FeatureField(n) for n in "abcdef"]
    dp.properties = [PropertyField(n) for n in ("p0", "p1", "b")]
    return m


def internal(m):
    return m.data_params_internal


def mark_untouched(m):
    dpi = internal(m)
    for name in ("seq_column_location_", "seq_granularity_", "seq_datetime_format", "seq_chunk_by"):
        setattr(dpi, name, SENTINEL)


# ------------------------------------------------------------ locating the column

@pytest.mark.parametrize("seq, moved, position, location", [
    ({"name": "c", "granularity": "D"}, None, 2, "features"),
    ({"name": "a"}, None, 0, "features"),                 # position 0 is found
    ({"name": "b"}, None, 1, "features"),                 # a feature beats a property
    ({"name": "p1"}, None, 1, "properties"),
    ({"id": 5}, [1, 3], 3, "features"),                   # renumbered past moved features
    ({"id": 0}, None, 0, "features"),
    ({"prop_id": 2}, [1, 3], 2, "properties"),            # never renumbered
    ({"id": None, "prop_id": 2}, [0, 1], 2, "properties"),  # "id" unset: a property position
    ({"name": "", "id": 4}, None, 4, "features"),         # an empty name falls back to id
])
def test_location(dm, seq, moved, position, location):
    dm.data_params.seq_column = dict(seq, granularity="D", datetime_format="%Y", chunk_by="x")
    internal(dm).calculated_props_ = moved
    dm._calc_seq_column_index()
    dpi = internal(dm)
    assert (dpi.seq_column_, dpi.seq_column_location_) == (position, location)
    assert (dpi.seq_granularity_, dpi.seq_datetime_format, dpi.seq_chunk_by) == ("D", "%Y", "x")


def test_no_sequence_column_writes_only_the_position(dm):
    internal(dm).seq_column_ = 3
    mark_untouched(dm)
    dm._calc_seq_column_index()
    dpi = internal(dm)
    assert dpi.seq_column_ is None
    assert dpi.seq_column_location_ is SENTINEL and dpi.seq_granularity_ is SENTINEL


def test_every_build_locates_nothing(dm):
    mark_untouched(dm)
    dm.data_params.seq_column = {"name": "zz", "chunk_by": "every_build", "granularity": "D"}
    dm._calc_seq_column_index()
    dpi = internal(dm)
    assert dpi.seq_column_ == "every_build"
    assert dpi.seq_column_location_ is SENTINEL
    assert (dpi.seq_granularity_, dpi.seq_datetime_format, dpi.seq_chunk_by) == ("D", None, "every_build")


@pytest.mark.parametrize("seq, properties, moved", [
    ({"name": "zz"}, None, None),
    ({"name": "zz"}, [PropertyField("p0")], None),
    ({"granularity": "D"}, None, None),          # no name, id or prop_id
    ({"id": None, "prop_id": None}, None, None),
    ({"id": 1}, None, [1]),                      # the feature itself became a property
])
def test_not_found(dm, seq, properties, moved):
    dm.data_params.properties = properties
    internal(dm).calculated_props_ = moved
    internal(dm).seq_column_ = 4
    mark_untouched(dm)
    dm.data_params.seq_column = seq
    with pytest.raises(ValueError) as e:
        dm._calc_seq_column_index()
    assert str(e.value) == f"`seq_column` {seq} not found in dataset"
    assert internal(dm).seq_column_ == 4 and internal(dm).seq_column_location_ is SENTINEL


# ------------------------------------------------------------ missing values

def located(m, seq):
    m.data_params.seq_column = seq
    m._calc_seq_column_index()
    return m


@pytest.mark.parametrize("bad", [np.nan, None, np.inf, "np.nan"])
def test_frame_check_by_name(dm, bad):
    located(dm, {"name": "c"})
    frame = pd.DataFrame({"c": np.array([1, bad, 3], dtype=object), "d": [1, 2, 3]})
    with pytest.raises(ValueError, match="^`seq_column` contains missing values$"):
        dm._check_missing_values_seq_col(frame, target_type="df")
    dm._check_missing_values_seq_col(frame[["d"]].rename(columns={"d": "c"}), "df")


@pytest.mark.parametrize("seq, bad_column, raises", [
    # The frame's columns are not in feature order: the sequence feature "c"
    # sits at frame position 0, the frame's position 2 holds "a".
    ({"id": 2}, "c", True),
    ({"id": 2}, "a", False),
    ({"prop_id": 1}, "p1", True),
    ({"prop_id": 1}, "b", False),
])
def test_frame_check_maps_the_position_to_its_column(dm, seq, bad_column, raises):
    located(dm, seq)
    frame = pd.DataFrame({n: [1.0, 2.0] for n in ["c", "b", "a", "p1", "p0"]})
    frame.loc[1, bad_column] = np.nan
    if raises:
        with pytest.raises(ValueError, match="contains missing values"):
            dm._check_missing_values_seq_col(frame, target_type="df")
    else:
        dm._check_missing_values_seq_col(frame, target_type="df")


def test_frame_check_of_a_column_made_by_a_transform(dm):
    # A feature computed by its transform is not in the raw frame yet.
    located(dm, {"id": 2})
    dm._check_missing_values_seq_col(pd.DataFrame({"a": [np.nan]}), "df")


@pytest.mark.parametrize("seq, where", [({"id": 1}, "X"), ({"prop_id": 0}, "props")])
def test_dataset_check(dm, seq, where):
    located(dm, seq)
    X = np.ones((3, 4))
    props = np.array([["x"], ["y"], ["z"]], dtype=object)
    dm._check_missing_values_seq_col(Dataset(None, X, props=props), "ds")
    if where == "X":
        X[2, 1] = np.inf
        X[0, 0] = np.nan  # not the sequence column
    else:
        props[1, 0] = None
    with pytest.raises(ValueError, match="contains missing values"):
        dm._check_missing_values_seq_col(Dataset(None, X, props=props), "ds")


@pytest.mark.parametrize("seq", [None, {"chunk_by": "every_build", "name": "a"}])
def test_no_check_without_a_column(dm, seq):
    dm.data_params.seq_column = seq
    dm._calc_seq_column_index()
    frame = pd.DataFrame({"a": [np.nan]})
    dm._check_missing_values_seq_col(frame, "df")
    dm._check_missing_values_seq_col(Dataset(None, np.full((1, 6), np.nan)), "ds")


# ------------------------------------------------------------ datetime features

def dates(n=3):
    return pd.date_range("2024-01-01", periods=n)


MOVED_MSG = ('Feature "{}" is datetime and was automatically turned into a property. '
             "Properties won\u2019t be used to build the Coreset or train the model. If this is "
             "not the desired behavior set data_params.datetime_to_properties = False and "
             "preprocess the feature to a String or a numeric feature.")


def test_datetime_features_of_a_frame_become_properties(dm):
    dp = dm.data_params
    marker = object()
    dp.features = [FeatureField("t1", dtype="M8[ns]", transform=marker), FeatureField("x"),
                   FeatureField("t2"), FeatureField("absent")]
    dp.properties = None
    # Frame columns in another order than the features: read by name.
    frame = pd.DataFrame({"t2": dates(), "x": [1, 2, 3], "t1": dates(), "y": dates()})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = dm._handle_datetime_columns(dp, df=frame)
    assert out is dp
    assert [str(w.message) for w in caught] == [MOVED_MSG.format("t1"), MOVED_MSG.format("t2")]
    assert all(w.category is UserWarning for w in caught)
    assert dp.properties == [PropertyField(name="t1", transform=marker, dtype="M8[ns]"),
                             PropertyField(name="t2")]
    assert [f.name for f in dp.features] == ["x", "absent"]
    assert internal(dm).calculated_props_ == [0, 2]


def test_datetime_read_by_name_not_position(dm):
    dp = dm.data_params
    dp.features = [FeatureField("x"), FeatureField("t")]
    dp.properties = None
    frame = pd.DataFrame({"t": dates(), "x": [1, 2, 3]})
    with pytest.warns(UserWarning, match='"t"'):
        dm._handle_datetime_columns(dp, df=frame)
    assert [f.name for f in dp.features] == ["x"] and internal(dm).calculated_props_ == [1]


def test_datetime_features_of_an_array(dm):
    dp = dm.data_params
    dp.features = [FeatureField(n) for n in ("x", "t", "y", "beyond")]
    dp.properties = None
    X = np.empty((3, 3), dtype=object)
    X[:, 0] = [1, 2, 3]
    X[:, 1] = list(dates().date)     # date objects: refuse a float conversion
    X[:, 2] = ["1", "2", "3"]        # numbers as text: not datetime
    with pytest.warns(UserWarning, match='"t"'):
        dm._handle_datetime_columns(dp, X=X)
    assert internal(dm).calculated_props_ == [1]
    assert dp.properties is None and len(dp.features) == 4


def test_datetime_refused(dm):
    dp = dm.data_params
    dp.datetime_to_properties = False
    dp.features = [FeatureField("x"), FeatureField("t1"), FeatureField("t2")]
    frame = pd.DataFrame({"x": [1, 2, 3], "t1": dates(), "t2": dates()})
    with pytest.raises(ValueError) as e:
        dm._handle_datetime_columns(dp, df=frame)
    assert str(e.value) == (
        "Feature 't1' is datetime and can't be processed. Please set "
        "data_params.datetime_to_properties = True to automatically turn it into a property "
        "or preprocess the feature to a String or a numeric feature.")


def test_no_datetime_keeps_earlier_record(dm):
    internal(dm).calculated_props_ = [7]
    dp = dm.data_params
    dp.features = [FeatureField("x")]
    dm._handle_datetime_columns(dp, df=pd.DataFrame({"x": [1.0]}), X=np.array([[dates()[0]]]))
    assert internal(dm).calculated_props_ == [7]


# ------------------------------------------------------------ node metadata

def test_node_metadata(dm):
    assert dm.get_node_metadata("ds", np.arange(2)) is None
    calls = []
    dm.schema.node_metadata_func = lambda *a: calls.append(a) or {"n": len(calls)}
    idx = np.arange(2)
    assert dm.get_node_metadata("ds", idx) == {"n": 1}
    assert dm.get_node_metadata("ds", idx, [1, 2]) == {"n": 2}
    assert calls[0] == ("ds", idx, None) and calls[1][2] == [1, 2]


# ------------------------------------------------------------ node statistics

def stats_of(m, seq, X, props=None):
    located(m, seq)
    return m.get_node_statistics(X, props)


def column(values):
    X = np.zeros((len(values), 3), dtype=object)
    X[:, 1] = values
    return X


def test_statistics_none_without_a_column(dm):
    assert stats_of(dm, None, np.zeros((2, 2))) is None


@pytest.mark.parametrize("values, fmt", [
    (["2024-03-01 08:00", "2024-03-03 00:00", "2024-03-01 10:00"], None),
    (["01/03/2024", "03/03/2024", "01/03/2024"], "%d/%m/%Y"),
])
def test_statistics_by_period(dm, values, fmt):
    out = stats_of(dm, {"id": 1, "granularity": "D", "datetime_format": fmt}, column(values))
    assert list(out.columns) == ["seq", "count"]
    assert list(out["seq"]) == [pd.Timestamp("2024-03-01"), pd.Timestamp("2024-03-03")]
    assert list(out["count"]) == [2, 1]
    assert list(out.index) == [0, 2]  # the empty 2nd left out, labels kept


def test_statistics_by_callable(dm):
    out = stats_of(dm, {"id": 1, "granularity": lambda v: v % 3}, column([5, 3, 8, 6, 1]))
    assert out["seq"].tolist() == [0, 1, 2] and out["count"].tolist() == [2, 1, 2]


def month_of_dates_only(v):
    if isinstance(v, str):
        raise ValueError("dates only")
    return pd.Timestamp(v).month


def test_statistics_callable_retried_with_the_format(dm):
    X = column(["05.01.2024", "07.02.2024", "09.02.2024"])
    out = stats_of(dm, {"id": 1, "granularity": month_of_dates_only,
                        "datetime_format": "%d.%m.%Y"}, X)
    assert out["seq"].tolist() == [1, 2] and out["count"].tolist() == [1, 2]


@pytest.mark.parametrize("fn, fmt, error", [
    (month_of_dates_only, None, ValueError),                      # nothing to retry with
    (lambda v: v.month, "%d.%m.%Y", AttributeError),              # not retried
    (lambda v: int("x") if True else 0, "%d.%m.%Y", ValueError),  # fails again after the retry
])
def test_statistics_callable_errors(dm, fn, fmt, error):
    with pytest.raises(error):
        stats_of(dm, {"id": 1, "granularity": fn, "datetime_format": fmt}, column(["05.01.2024"]))


@pytest.mark.parametrize("fmt, expected", [("%Y-%m-%d", pd.Timestamp("2024-05-02")), (None, "2024-05-02")])
def test_statistics_every_build(dm, fmt, expected):
    internal(dm).seq_every_build = "2024-05-02"
    out = stats_of(dm, {"chunk_by": "every_build", "datetime_format": fmt,
                        "granularity": lambda v: 1 / 0}, np.zeros((5, 2)))
    assert out.to_dict("list") == {"seq": [expected], "count": [5]}


def test_statistics_from_properties_are_not_decoded(dm):
    internal(dm).categorical_features_ = [0]
    internal(dm).used_categories_ = {"0": {"a": 1}}
    props = np.array([[1.0, 1.0], [1.0, 2.0]])
    out = stats_of(dm, {"prop_id": 0, "granularity": lambda v: v}, np.zeros((2, 1)), props)
    assert out["seq"].tolist() == [1.0] and out["count"].tolist() == [2]


CATEGORIES = {"nan": np.nan, "inf": np.inf, "-inf": -np.inf,
              "2024-01-05": 1, "2024-02-01": 2, "2024-01-09": 3}


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, object])
def test_categorical_sequence_values_are_decoded(dm, dtype):
    dm.data_params.seq_column = {"id": 1, "granularity": "D"}
    dm._calc_seq_column_index()
    internal(dm).categorical_features_ = [0, 1]
    internal(dm).used_categories_ = {"0": {"u": 1}, "1": CATEGORIES}
    infrequent = dm.infrequent_encoding
    assert infrequent == 12
    X = np.zeros((6, 3), dtype=dtype)
    # codes: known ones, the missing-value code 0, the infrequent code, 3.7 read as 3
    X[:, 1] = np.array([2, 1, 0, infrequent, 3.7 if dtype is not np.int64 else 3, 2], dtype=object)
    values = dm._fetch_seq_column(X, None)
    assert isinstance(values, np.ndarray) and values.dtype == object
    assert values[[0, 1, 4, 5]].tolist() == ["2024-02-01", "2024-01-05", "2024-01-09", "2024-02-01"]
    assert np.isnan(values[2]) and np.isnan(values[3])

    out = dm.get_node_statistics(X, None)
    got = dict(zip(out["seq"].dt.strftime("%Y-%m-%d"), out["count"]))
    assert got == {"2024-01-05": 1, "2024-01-09": 1, "2024-02-01": 2}


def test_categorical_codes_that_are_not_numbers(dm):
    dm.data_params.seq_column = {"id": 0, "granularity": "D"}
    dm._calc_seq_column_index()
    internal(dm).categorical_features_ = [0]
    internal(dm).used_categories_ = {"0": {"a": 1, "b": 2}}
    X = np.array([[1], ["x"], [None], [2.0], [10**30]], dtype=object)
    assert dm._fetch_seq_column(X, None)[[0, 3]].tolist() == ["a", "b"]
    assert all(np.isnan(v) for v in dm._fetch_seq_column(X, None)[[1, 2, 4]])
