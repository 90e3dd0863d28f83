"""The data manager's preprocessing: the lazy stream of records
(preprocess), one frame (preprocess_df) and one dataset of arrays
(preprocess_dataset)."""
import numpy as np
import pandas as pd
import pytest

from tessaryn.data.common import (Dataset, FeatureField, IndexField, PropertyField,
                                  SampleWeightField, TargetField)
from tessaryn.data.manager import DataManagerBase


class Recording(DataManagerBase):
    """Notes the arguments of every preprocess_df call."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def preprocess_df(self, df, target_df=None, indices=None, *, run_before=True, init_run=False):
        self.calls.append({"rows": len(df), "target_df": target_df, "indices": indices,
                           "run_before": run_before, "init_run": init_run})
        return super().preprocess_df(df, target_df, indices, run_before=run_before,
                                     init_run=init_run)


class Column:
    """A transform that computes a column from the whole frame."""

    def __init__(self, fn):
        self.fn = fn
        self.seen = []

    def run_transform(self, data, transform_context):
        self.seen.append((list(data.columns), dict(transform_context)))
        return self.fn(data)


class AddColumn:
    """A data-level transform: a new frame with one more column."""

    def __init__(self):
        self.calls = 0

    def run_transform(self, data):
        self.calls += 1
        return data.assign(extra=data["a"] * 10)


def manager(cls=DataManagerBase, features=("a", "b"), **params):
    m = cls()
    dp = m.data_params
    dp.features = [FeatureField(n) if isinstance(n, str) else n for n in features]
    dp.index = m.default_index_column_cls()  # as the first data leaves it
    for k, v in params.items():
        setattr(dp, k, v)
    return m


def frame(n=4, start=0, **extra):
    cols = {"a": np.arange(start, start + n, dtype=float), "b": np.arange(n) * 2.0}
    cols.update(extra)
    return pd.DataFrame(cols)


# ============================================================ preprocess

def counting(frames, pulls):
    for f in frames:
        pulls.append(1)
        yield f


def test_stream_runs_nothing_before_the_first_pull():
    m = manager(Recording)
    pulls = []
    stream = m.preprocess(counting([frame(), frame(start=4)], pulls))
    assert (pulls, m.calls) == ([], [])
    first = next(stream)
    assert (len(pulls), len(m.calls)) == (1, 1)
    assert first.X[:, 0].tolist() == [0.0, 1.0, 2.0, 3.0]
    assert len(list(stream)) == 1


@pytest.mark.parametrize("chunk_by", [None, "every_build", ""])
def test_one_record_per_element_without_a_chunking_rule(chunk_by):
    m = manager(Recording)
    records = list(m.preprocess([frame(), frame(n=2)], chunk_by=chunk_by, init_run=True))
    assert [len(r.X) for r in records] == [4, 2]
    assert [c["indices"] for c in m.calls] == [None, None]
    assert [c["init_run"] for c in m.calls] == [True, False]
    assert [c["run_before"] for c in m.calls] == [False, False]


def test_groups_carry_their_share_of_the_indices():
    m = manager(Recording, features=("a", "g"), index=IndexField("id"))
    first = pd.DataFrame({"id": [10, 11, 12, 13], "a": [1.0, 2, 3, 4], "g": [2, 1, 2, 1]})
    second = pd.DataFrame({"id": [20, 21], "a": [5.0, 6], "g": [1, 1]})
    records = list(m.preprocess([first, second], chunk_by="g", init_run=True))
    assert [r.ind.tolist() for r in records] == [[11, 13], [10, 12], [20, 21]]
    assert [r.X[:, 0].tolist() for r in records] == [[2.0, 4.0], [1.0, 3.0], [5.0, 6.0]]
    # The index column is read from the frame: no indices are handed on.
    assert [c["indices"] for c in m.calls] == [None, None, None]
    assert [c["init_run"] for c in m.calls] == [True, False, False]


def test_groups_with_generated_indices_get_them_flattened():
    m = manager(Recording, features=("a", "g"))
    df = pd.DataFrame({"a": [1.0, 2, 3], "g": ["x", "y", "x"]})
    records = list(m.preprocess([df], chunk_by="g", init_run=True))
    assert [r.ind.tolist() for r in records] == [[0, 2], [1]]
    assert all(c["indices"].ndim == 1 for c in m.calls)


def test_groups_of_pairs_cut_the_target_frame_alike():
    m = manager(features=("a", "g"), target=TargetField("t"), save_orig=True)
    df = pd.DataFrame({"a": [1.0, 2, 3], "g": [1, 2, 1]})
    target = pd.DataFrame({"t": [7, 8, 9]})
    element = [df, target]
    records = list(m.preprocess([element], chunk_by="g"))
    assert element == [df, target]  # the caller's element is left as it was
    assert [r.y.tolist() for r in records] == [[7, 9], [8]]
    assert [r.orig_target.tolist() for r in records] == [[[7], [9]], [[8]]]
    assert [r.orig.tolist() for r in records] == [[[1.0, 1], [3.0, 1]], [[2.0, 2]]]


@pytest.mark.parametrize("save_orig", [False, True])
def test_orig_rows(save_orig):
    m = manager(save_orig=save_orig, data_transform_before=AddColumn())
    df = frame()
    record = next(m.preprocess([df]))
    if save_orig:
        # The rows after the data-level transform, before preprocessing.
        np.testing.assert_array_equal(record.orig, df.assign(extra=df["a"] * 10).to_numpy())
    else:
        assert record.orig is None
    assert record.orig_target is None


@pytest.mark.parametrize("run_before, calls", [(True, 2), (False, 0)])
def test_run_before(run_before, calls):
    transform = AddColumn()
    m = manager(data_transform_before=transform, features=("a", "b", "extra"))
    stream = m.preprocess([frame(), frame()], run_before=run_before)
    if run_before:
        assert [r.X.shape for r in stream] == [(4, 3), (4, 3)]
    else:
        with pytest.raises(ValueError, match=r"Cannot find columns \['extra'\]"):
            next(stream)
    assert transform.calls == calls


def test_an_error_ends_the_stream():
    m = manager()
    stream = m.preprocess([frame(), frame().drop(columns="b"), frame()])
    next(stream)
    with pytest.raises(ValueError, match="Cannot find columns"):
        next(stream)
    assert list(stream) == []


def test_three_frames_in_one_element_fail_to_unpack():
    m = manager()
    with pytest.raises(ValueError, match="too many values to unpack"):
        next(m.preprocess([[frame(), frame(), frame()]]))


# ============================================================ preprocess_df

def test_contiguous_and_split_column_runs_give_the_same_block():
    fields = ("c", "a", "b")
    together = pd.DataFrame({"x": [0.0] * 3, "a": [1.0, 2, 3], "b": [4.0, 5, 6], "c": [7.0, 8, 9]})
    apart = pd.DataFrame({"a": [1.0, 2, 3], "x": [0.0] * 3, "b": [4.0, 5, 6], "c": [7.0, 8, 9]})
    one = manager(features=fields).preprocess_df(together)
    two = manager(features=fields).preprocess_df(apart)
    np.testing.assert_array_equal(one.X, two.X)
    assert one.X.tolist() == [[7.0, 1, 4], [8.0, 2, 5], [9.0, 3, 6]]


def test_transforms_see_the_whole_frame_and_their_field_name():
    double_a = Column(lambda d: d["a"] * 2)
    computed = Column(lambda d: d["a"] + d["b"])
    m = manager(features=(FeatureField("a", transform=double_a), FeatureField("new", transform=computed), "b"),
                properties=[PropertyField("p", transform=Column(lambda d: d["p"] - 1))])
    df = frame(p=[1.0, 1, 1, 1])
    before = df.copy()
    out = m.preprocess_df(df)
    assert out.X.tolist() == [[0.0, 0, 0], [2.0, 3, 2], [4.0, 6, 4], [6.0, 9, 6]]
    assert out.props[:, 0].tolist() == [0.0] * 4
    assert double_a.seen == [(["a", "b", "p"], {"feature_name": "a"})]
    assert computed.seen == [(["a", "b", "p"], {"feature_name": "new"})]
    pd.testing.assert_frame_equal(df, before)  # the caller's frame is left as it was
    assert "feature_name" not in m.data_params.transform_context


def test_default_feature_transform_and_after_transform():
    after = Column(lambda d: d * -1)
    after.run_transform = lambda data, ctx: data * -1
    m = manager(feature_transform_default=Column(lambda d: d["a"] + 100),
                features=(FeatureField("a"), FeatureField("b", transform=Column(lambda d: d["b"]))),
                data_transform_after=after)
    out = m.preprocess_df(frame(n=2))
    assert out.X.tolist() == [[-100.0, -0.0], [-101.0, -2.0]]


def test_target_weights_indices_and_properties():
    m = manager(target=TargetField("t"), sample_weight=SampleWeightField("w"),
                properties=[PropertyField("p")], index=IndexField("id"))
    df = frame(n=3, t=[1, 0, 1], w=[0.5, 1.0, 2.0], p=["u", "v", "w"], id=[7, 8, 9])
    out = m.preprocess_df(df)
    assert out.y.tolist() == [1, 0, 1]
    assert out.sample_weight.tolist() == [0.5, 1.0, 2.0]
    assert out.props.tolist() == [["u"], ["v"], ["w"]]  # properties are not encoded
    assert out.ind.tolist() == [7, 8, 9]
    assert (out.orig, out.orig_target) == (None, None)

    given = np.array([3, 2, 1])
    assert m.preprocess_df(df, None, given).ind is given
    target_df = pd.DataFrame({"t": [5, 6, 7]})
    assert m.preprocess_df(df.drop(columns="t"), target_df).y.tolist() == [5, 6, 7]


def test_target_transform_gets_the_target_frame():
    transform = Column(lambda d: d["t"] * 3)
    m = manager(target=TargetField("t", transform=transform))
    out = m.preprocess_df(frame(n=2), pd.DataFrame({"t": [1, 2]}))
    assert out.y.tolist() == [3, 6]
    assert transform.seen == [(["t"], {"feature_name": "t"})]
    assert "feature_name" not in m.data_params.transform_context


def test_no_target_no_properties():
    out = manager().preprocess_df(frame())
    assert (out.y, out.props, out.sample_weight) == (None, None, None)


def test_missing_column_is_refused_before_any_block():
    m = manager(features=("a", "zz"))
    with pytest.raises(ValueError, match=r"Cannot find columns \['zz'\]"):
        m.preprocess_df(frame())


@pytest.mark.parametrize("column, expected", [
    (["1", "2.5", "3", "4"], [1.0, 2.5, 3.0, 4.0]),
    (np.array([1, 2, 3, 4], dtype=np.int8), [1.0, 2.0, 3.0, 4.0]),
    ([True, False, True, True], [1.0, 0.0, 1.0, 1.0]),
])
def test_features_made_numeric(column, expected):
    m = manager(features=("a", "c"), detect_categorical=False)
    out = m.preprocess_df(frame(c=column))
    assert out.X.dtype == np.float64
    assert out.X[:, 1].tolist() == expected


def test_non_numeric_feature_error_is_wrapped():
    m = manager(features=("a", "c"), detect_categorical=False)
    with pytest.raises(ValueError, match=r'^All features must be numeric: Unable to parse string "x"') as info:
        m.preprocess_df(frame(c=["1", "x", "2", "3"]))
    assert isinstance(info.value.__cause__, ValueError)


def test_array_features_leave_the_block_as_objects():
    m = manager(features=("a", "arr", "s"), array_features=["arr"])
    df = frame(n=2, arr=[[1, 2], [3]], s=["x", "y"])
    out = m.preprocess_df(df, init_run=True)
    dpi = m.data_params_internal
    assert (dpi.array_features_, dpi.categorical_features_) == ([1], [2])
    assert out.X.dtype == object
    assert out.X[:, 1].tolist() == [[1, 2], [3]]
    assert out.X[:, 2].tolist() == [1, 2]


def test_init_run_detects_features_before_the_checks():
    m = manager(features=("a", "c"))
    out = m.preprocess_df(frame(n=3, c=pd.Categorical([5, 6, 5])), init_run=True)
    assert m.data_params_internal.categorical_features_ == [1]
    assert out.X[:, 1].tolist() == [1.0, 2.0, 1.0]
    # A later chunk is checked against what the first one recorded.
    with pytest.raises(ValueError, match="Categorical features are not the same"):
        m.preprocess_df(frame(n=3, c=[5.0, 6.0, 5.0]))


def test_sequence_column_with_missing_values_is_refused():
    m = manager(features=("a", "s"), seq_column={"name": "s"})
    with pytest.raises(ValueError, match="`seq_column` contains missing values"):
        m.preprocess_df(frame(n=2, s=[1.0, np.nan]))


def test_mixed_type_target():
    m = manager(target=TargetField("t"))
    out = m.preprocess_df(frame(n=2, t=np.array(["a", 1], dtype=object)))
    assert m.data_params_internal.y_mixed_types is True
    assert out.y.tolist() == ["a", 1]
    # An infinity is a value of its own; a missing value has no code: refused here.
    assert m.preprocess_df(frame(n=2, t=np.array(["a", np.inf], dtype=object))).y[1] == np.inf
    with pytest.raises(ValueError, match="mixed types and some are missing"):
        m.preprocess_df(frame(n=2, t=np.array([2.0, None], dtype=object)))


def test_missing_target_values_are_refused_unless_detected():
    df = frame(n=2, t=[1.0, np.nan])
    with pytest.raises(ValueError, match="Target data contains NaN"):
        manager(target=TargetField("t"), detect_missing=False).preprocess_df(df)
    out = manager(target=TargetField("t")).preprocess_df(df)
    assert np.isnan(out.y[1])


# ============================================================ preprocess_dataset

def test_calculated_properties_are_moved():
    m = manager(features=("f0", "f2", "f4"))
    m.data_params_internal.calculated_props_ = [1, 3]
    X = np.arange(10, dtype=float).reshape(2, 5)
    props = np.array([[100.0], [200.0]])
    out = m.preprocess_dataset(Dataset(ind=np.array([5, 6]), X=X, props=props))
    assert out.X.tolist() == [[0.0, 2, 4], [5.0, 7, 9]]
    assert out.props.tolist() == [[100.0, 1, 3], [200.0, 6, 8]]
    assert out.ind.tolist() == [5, 6]

    alone = m.preprocess_dataset((None, X))  # no properties of its own
    assert alone.props.tolist() == [[1.0, 3], [6.0, 8]]
    assert alone.ind.tolist() == [0, 1]


def test_no_calculated_properties_pass_unchanged():
    m = manager()
    X = np.array([[1, 2], [3, 4]], dtype=np.int32)
    props = np.array([[9.0], [8.0]])
    out = m.preprocess_dataset((None, X, None, None, props))
    assert out.X.dtype == np.int32  # no float conversion without categorical features
    assert out.props is props


def test_categorical_path_converts_to_float():
    m = manager(features=("a", "c", "d"))
    m.data_params_internal.categorical_features_ = [1]
    X = np.array([[1, "x", 2.5], [2, "y", 3.5], [3, "x", 4.5]], dtype=object)
    before = X.copy()
    out = m.preprocess_dataset((None, X, np.array([0, 1, 0])))
    assert out.X.dtype == np.float64
    assert out.X.tolist() == [[1.0, 1, 2.5], [2.0, 2, 3.5], [3.0, 1, 4.5]]
    np.testing.assert_array_equal(X, before)


def test_categorical_path_keeps_array_features():
    m = manager(features=("a", "c", "arr"))
    dpi = m.data_params_internal
    dpi.categorical_features_ = [1]
    dpi.array_features_ = [2]
    X = np.empty((2, 3), dtype=object)
    X[:, 0] = [1, 2]
    X[:, 1] = ["x", "y"]
    X[:, 2] = [[1, 2], [3]]
    out = m.preprocess_dataset((None, X))
    assert out.X.dtype == object
    assert out.X[:, :2].tolist() == [[1.0, 1.0], [2.0, 2.0]]
    assert out.X[:, 2].tolist() == [[1, 2], [3]]


def test_categorical_path_refuses_datetime_features():
    m = manager(features=("a", "when"), datetime_to_properties=False)
    m.data_params_internal.categorical_features_ = [0]
    X = np.empty((2, 2), dtype=object)
    X[:, 0] = ["x", "y"]
    X[:, 1] = list(pd.to_datetime(["2020-01-01", "2020-01-02"]))
    with pytest.raises(ValueError, match=r"^Feature 'when' is datetime and can't be processed. "
                                         r"Please set `data_params.datetime_to_properties = True`"):
        m.preprocess_dataset((None, X.astype(object)))


def test_boolean_columns_are_converted_in_a_new_array():
    m = manager(features=("a", "flag"))
    X = np.array([[1.0, True], [2.0, False]], dtype=object)
    before = X.copy()
    out = m.preprocess_dataset((None, X))
    assert out.X.tolist() == [[1.0, 1.0], [2.0, 0.0]]
    assert m.data_params_internal.bool_features_ == [1]
    assert X[0, 1] is True and (X == before).all()


def test_orig_fields_are_dropped_and_the_target_kept():
    m = manager()
    ds = Dataset(ind=np.array([1, 2]), X=np.zeros((2, 2)), y=np.array([1.0, 2.0]),
                 orig=np.ones((2, 2)), orig_target=np.ones(2))
    out = m.preprocess_dataset(ds)
    assert (out.orig, out.orig_target) == (None, None)
    assert out.y.tolist() == [1.0, 2.0]


def test_feature_count_is_checked():
    m = manager(features=("a",))
    with pytest.raises(ValueError, match=r"Number of features in the dataset \(2\)"):
        m.preprocess_dataset((None, np.zeros((2, 2))))


@pytest.mark.parametrize("seq, bad_column", [({"id": 3}, 3), ({"prop_id": 0}, 1)])
def test_sequence_check_reads_the_arrays_after_the_move(seq, bad_column):
    m = manager(features=("f0", "f2", "f3"), seq_column=seq)
    m.data_params_internal.calculated_props_ = [1]
    X = np.arange(8, dtype=float).reshape(2, 4)
    m.preprocess_dataset((None, X))  # no missing value anywhere
    X[1, bad_column] = np.nan
    with pytest.raises(ValueError, match="`seq_column` contains missing values"):
        m.preprocess_dataset((None, X))
    X[1, bad_column] = 1.0
    X[1, 0] = np.nan  # a column that is not the sequence column
    m.data_params.detect_missing = True
    m.preprocess_dataset((None, X))


def test_mixed_type_target_of_arrays():
    m = manager()
    m.preprocess_dataset((None, np.zeros((2, 2)), np.array(["a", 1], dtype=object)))
    assert m.data_params_internal.y_mixed_types is True
    with pytest.raises(ValueError, match="mixed types and some are missing"):
        m.preprocess_dataset((None, np.zeros((2, 2)), np.array(["a", None], dtype=object)))
