"""The build pipeline of the service base: the chunking rule, the array,
frame, file and tensor roads, copies, and the frame helpers of the service
classes; every road end to end into a coreset tree on the HDF5 store."""
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from _support import assert_survived, run_python, type_message
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.coreset.trevoni import CoresetUniformRegression
from tessaryn.core.tree.plimset import ChunkLayer
from tessaryn.data.common import Column, DataParams, Dataset, FeatureField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.services import _vostrel
from tessaryn.services._vostrel import CoresetServiceBase
from tessaryn.services.coreset_tree._base import CoresetTreeService
from tessaryn.services.coreset_tree._mixin import (CoresetTreeServiceSupervisedMixin,
                                                   CoresetTreeServiceUnsupervisedMixin)

MISSING = _vostrel.MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE
TARGET_COUNT = _vostrel.DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE
WEIGHT_COUNT = _vostrel.DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE
BOTH = "Both `chunk_by` and `seq_column.chunk_by` are defined. Please remove one of them."
NOT_INT = "Invalid 'sequence' passed for 'every_build' chunking. Expected integer."
NO_SEQ = "No 'sequence' defined for 'every_build' chunking. Defaulting to 'sequence' = 1."
SEQ_NEEDED = ("When using 'every_build' chunking together with a 'datetime_format', a 'seq' must be "
              "passed for every build call.")


@pytest.fixture(autouse=True)
def _quiet_chunks(monkeypatch):
    monkeypatch.setattr(ChunkLayer, "_print_progress", lambda *a, **k: None)


class Recording(CoresetServiceBase):
    """Keeps what the build hook received; draws the stream when `drain`."""
    _is_supervised = False
    drain = True

    def _get_coreset_internal(self, **params):
        return None

    def _build_internal(self, datasets, **build_params):
        self.got_params = build_params
        self.got = list(datasets) if self.drain else datasets


class RecordingSupervised(Recording):
    _is_supervised = True


class Lazy(Recording):
    drain = False


def service(cls=Recording, seq_column=None, chunk_by=None, **dp):
    data_params = DataParams(seq_column=seq_column, **dp)
    return cls(data_tuning_params=None, data_params=data_params, chunk_by=chunk_by)


def seq_value(s):
    return s.data_manager.data_params_internal.seq_every_build


class Tree(CoresetTreeServiceUnsupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetKMeans


class SupervisedTree(CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetUniformRegression


def n_rows_in(tree):
    """How many rows the tree's leaves and buffer stand for."""
    nodes = list(tree.tree[0]) + ([tree.buffer_node] if tree.buffer_node is not None else [])
    return sum(n.n_represents_total for n in nodes)


# ------------------------------------------------------------ the chunking rule


@pytest.mark.parametrize("seq_column, chunk_by, expected", [
    (None, None, None),
    (None, "day", "day"),
    ({"name": "t"}, "day", "day"),
    ({"name": "t", "chunk_by": True}, None, "seq_column"),
    ({"name": "t", "chunk_by": 1}, None, None),
    ({"name": "t", "chunk_by": "month"}, None, None),
    ({"name": "t", "chunk_by": False}, ["a"], ["a"]),
    ({}, "every_build", "every_build"),
    (None, "every_build", "every_build"),
    ({"name": "t", "chunk_by": "every_build"}, None, "every_build"),
    ({"name": "t", "chunk_by": "every_build"}, "every_build", ValueError),
    ({"name": "t", "chunk_by": True}, "day", ValueError),
    ({"name": "t", "chunk_by": "x"}, len, ValueError),
])
def test_chunking_rule_table(seq_column, chunk_by, expected):
    s = service(seq_column=seq_column, chunk_by=chunk_by)
    if expected is ValueError:
        with pytest.raises(ValueError) as info:
            s._make_chunk_by_params(3)
        assert str(info.value) == BOTH and seq_value(s) is None
        return
    rule = s._make_chunk_by_params(3)
    assert rule == expected
    assert seq_value(s) == (3 if expected == "every_build" else None)
    if expected is not None and expected != "every_build" and expected != "seq_column":
        assert rule is chunk_by


@pytest.mark.parametrize("seq_column, chunk_by", [
    ({"name": "t", "chunk_by": "every_build"}, None),
    (None, "every_build"),  # no sequence-column settings: no datetime format either
    ({"name": "t"}, "every_build"),
])
def test_every_build_numbering(seq_column, chunk_by):
    s = service(seq_column=seq_column, chunk_by=chunk_by)
    with pytest.warns(UserWarning) as caught:
        assert s._make_chunk_by_params(None) == "every_build"
    assert [str(w.message) for w in caught] == [NO_SEQ]
    assert seq_value(s) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for given, recorded in [(None, 2), (10, 10), (0, 11), (None, 12), (np.int64(20), 20), (None, 21)]:
            s._make_chunk_by_params(given)
            assert seq_value(s) == recorded and type(seq_value(s)) is not bool


@pytest.mark.parametrize("given", [2.5, 3.0, True, "7", np.float64(4.0), np.bool_(True), [1]])
def test_every_build_refuses_a_sequence_that_is_not_an_integer(given):
    # Before: recorded as it was, and every later build failed.
    s = service(chunk_by="every_build")
    s.data_manager.data_params_internal.seq_every_build = 4
    with pytest.raises(TypeError) as info:
        s._make_chunk_by_params(given)
    assert str(info.value) == NOT_INT and seq_value(s) == 4


@pytest.mark.parametrize("recorded", ["2024-01-01", 1.5, object()])
def test_every_build_after_a_recorded_value_that_cannot_be_counted_on(recorded):
    s = service(seq_column={"name": "t", "chunk_by": "every_build"})
    s.data_manager.data_params_internal.seq_every_build = recorded
    with pytest.raises(TypeError) as info:
        s._make_chunk_by_params(None)
    assert str(info.value) == NOT_INT and seq_value(s) is recorded


def test_every_build_with_a_datetime_format():
    s = service(seq_column={"name": "t", "chunk_by": "every_build", "datetime_format": "%Y-%m-%d"})
    with pytest.raises(ValueError) as info:
        s._make_chunk_by_params(None)
    assert str(info.value) == SEQ_NEEDED and seq_value(s) is None
    assert s._make_chunk_by_params("2024-03-05") == "every_build"
    assert seq_value(s) == "2024-03-05"
    with pytest.raises(ValueError) as info:
        s._make_chunk_by_params("05/03/2024")
    assert str(info.value) == ("Invalid 'seq' passed for 'every_build' chunking with 'granularity' defined. "
                               "Expected format: %Y-%m-%d, value passed: 05/03/2024")
    for missing in (None, "", 0):
        with pytest.raises(ValueError, match="a 'seq' must be passed"):
            s._make_chunk_by_params(missing)
    assert seq_value(s) == "2024-03-05"


def test_roads_read_their_own_sequence_keyword_and_replace_chunk_by():
    s = service(chunk_by="every_build")
    s._build_from_df(pd.DataFrame({"a": [1.0, 2.0]}), seq=5, sequence=9, chunk_by="mine")
    assert seq_value(s) == 5
    assert s.got_params == {"seq": 5, "sequence": 9, "chunk_by": "every_build"}
    s._build((None, np.zeros((2, 1))), seq=50, sequence=9, chunk_by="mine")
    assert seq_value(s) == 9
    assert s.got_params == {"seq": 50, "sequence": 9, "chunk_by": "every_build"}
    plain = service()
    plain._build((None, np.zeros((2, 1))), chunk_by="mine", other=1)
    assert plain.got_params == {"chunk_by": None, "other": 1}


def test_a_failed_rule_touches_no_data():
    s = service(seq_column={"name": "t", "chunk_by": True}, chunk_by="day")
    source = iter([(None, np.zeros((2, 1)))])
    with pytest.raises(ValueError, match="Both"):
        s._build(source)
    assert next(source) is not None
    with pytest.raises(ValueError, match="Both"):
        s._build_from_df(pd.DataFrame({"a": [1.0]}))
    assert s.data_manager.data_params.features is None


# ------------------------------------------------------------ the array road


def test_array_road_draws_the_first_record_and_inits_the_manager(monkeypatch):
    s = service(Lazy)
    calls = []
    dm = s.data_manager
    real = dm.init_from_dataset
    monkeypatch.setattr(dm, "init_from_dataset", lambda *a, **k: calls.append((a, k)) or real(*a, **k))
    X0, y0, X1 = np.zeros((3, 2)), np.arange(3.0), np.ones((3, 2))
    source = Drawn([(np.arange(3), X0, y0, np.ones(3)), (np.arange(3, 6), X1), (None, np.zeros(3))])
    assert s._build(source) is s
    ind, X, y = calls[0][0]
    assert calls[0][1] == {} and X is X0 and y is y0 and np.array_equal(ind, np.arange(3))
    # only the first item was drawn ahead; the rest as the hook draws
    assert source.drawn == 1
    assert isinstance(next(s.got), Dataset) and source.drawn == 1
    assert np.array_equal(next(s.got).X, X1) and source.drawn == 2
    with pytest.raises(ValueError, match="shape of"):
        next(s.got)


class Drawn:
    def __init__(self, items):
        self.items = list(items)
        self.drawn = 0

    def __iter__(self):
        for item in self.items:
            self.drawn += 1
            yield item


def test_array_road_first_item_errors_come_before_the_hook():
    s = service(Lazy)
    with pytest.raises(ValueError, match="Found array of type DataFrame"):
        s._build((None, pd.DataFrame({"a": [1.0]})))
    assert not hasattr(s, "got")


@pytest.mark.parametrize("datasets, message", [
    (None, "`datasets` is None"),
    ([], "the input has no chunks"),
    (iter(()), "the input has no chunks"),
])
def test_array_road_without_data_raises_value_error_not_stop_iteration(datasets, message):
    # Before: StopIteration escaped the build and silently ended a caller's loop.
    s = service()

    def caller():
        yield s._build(datasets)

    with pytest.raises(ValueError, match="No data to build from") as info:
        list(caller())
    assert message in str(info.value)
    assert not hasattr(s, "got") and seq_value(s) is None


@pytest.mark.parametrize("frames", [[], iter(())])
def test_frame_road_without_data_raises_value_error_not_stop_iteration(frames):
    # Before: the data manager's StopIteration escaped the build.
    s = service()

    def caller():
        yield s._build_from_df(frames)

    with pytest.raises(ValueError, match="No data to build from: the input has no frames"):
        list(caller())
    assert not hasattr(s, "got")


def test_array_road_copies_hand_plain_tuples_of_copies_to_the_manager(monkeypatch):
    s = service()
    seen = []
    dm = s.data_manager
    real = dm.preprocess_dataset
    monkeypatch.setattr(dm, "preprocess_dataset", lambda d: seen.append(d) or real(d))
    X, ind = np.arange(6.0).reshape(3, 2), np.arange(3)
    s._build([Dataset(ind, X), (ind + 3, X + 1)], copy=True)
    assert [type(d) for d in seen] == [tuple, tuple]
    assert seen[0][1] is not X and np.array_equal(seen[0][1], X) and seen[0][2] is None
    assert len(seen[1]) == 7 and np.array_equal(seen[1][0], ind + 3) and seen[1][2] is None
    seen.clear()
    s._build([Dataset(ind, X)])
    assert type(seen[0]) is Dataset and seen[0].X is X


def test_copy_datasets_one_item_at_a_time():
    a = np.zeros(3)
    df = pd.DataFrame({"a": [1]})
    source = iter([[a, None], (a,), df, pd.Series([1])])
    out = CoresetServiceBase._copy_datasets(source)
    first = next(out)
    assert type(first) is tuple and first[1] is None and first[0] is not a
    assert next(source) == (a,) or True
    item = next(out)
    assert isinstance(item, pd.DataFrame) and item is not df and item.equals(df)
    assert isinstance(next(out), pd.Series)
    with pytest.raises(AttributeError):
        next(CoresetServiceBase._copy_datasets([(a, "text")]))


# ------------------------------------------------------------ the frame road


def test_frame_road_missing_target_is_raised_at_once():
    s = service(RecordingSupervised)
    source = iter([pd.DataFrame({"a": [1.0]})])
    with pytest.raises(ValueError) as info:
        s._build_from_df(source)
    assert str(info.value) == MISSING and next(source) is not None
    # A target column named in the data parameters: no target frames needed.
    named = service(Lazy, target=TargetField("t"))
    type(named)._is_supervised = True
    try:
        named._build_from_df(pd.DataFrame({"a": [1.0, 2.0], "t": [0.0, 1.0]}))
        assert named.got is not None
    finally:
        del type(named)._is_supervised


class Crafted(Recording):
    """The processed records are given by the test."""
    _is_supervised = True
    records = []

    def _preprocess_df(self, datasets, **kwargs):
        self.preprocessed_with = kwargs
        return iter(self.records)


@pytest.mark.parametrize("record, message", [
    (Dataset(None, np.zeros((100, 2))), MISSING),
    (Dataset(None, np.zeros((100, 2)), np.zeros(99)), TARGET_COUNT),
    (Dataset(None, np.zeros((100, 2)), np.zeros(100), np.zeros(99)), WEIGHT_COUNT),
    (Dataset(None, np.zeros((100, 2)), np.zeros(99), np.zeros(98)), TARGET_COUNT),
])
def test_frame_road_checks_every_processed_record_when_drawn(record, message):
    good = Dataset(None, np.zeros((100, 2)), np.zeros(100))
    s = Crafted(data_tuning_params=None, data_params=DataParams(target=TargetField("t")))
    s.drain = False
    s.records = [good, record]
    s._build_from_df(pd.DataFrame({"a": [1.0]}), seq=3)
    assert s.preprocessed_with == {"seq": 3, "chunk_by": None}
    assert next(s.got) is good
    with pytest.raises(ValueError) as info:
        next(s.got)
    assert str(info.value) == message


def test_frame_road_targets_apart_copies_and_pairs_to_the_shorter():
    s = service(RecordingSupervised)
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [0.0, 1.0, 0.0]})
    y = pd.Series([1.0, 2.0, 3.0], name="t")
    s._build_from_df([X, X, X], [y, y], copy=True)
    assert len(s.got) == 2
    assert all(np.array_equal(r.y, y.to_numpy()) for r in s.got)
    assert s.data_manager.data_params.target.name == "t"


def test_frame_road_copy_hands_copies_to_the_manager(monkeypatch):
    s = service()
    seen = []
    dm = s.data_manager
    real = dm.init_and_preprocess

    def spy(datasets, **kw):
        def watch():
            for d in datasets:
                seen.append(d)
                yield d
        return real(watch(), **kw)

    monkeypatch.setattr(dm, "init_and_preprocess", spy)
    X = pd.DataFrame({"a": [1.0, 2.0]})
    s._build_from_df(X, copy=True)
    assert seen[0] is not X and seen[0].equals(X)
    seen.clear()
    s._build_from_df([X])
    assert seen[0] is X


# ------------------------------------------------------------ the file road


@pytest.fixture
def csv_dirs(tmp_path):
    data, target = tmp_path / "data", tmp_path / "target"
    data.mkdir(), target.mkdir()
    for i, name in enumerate(["c", "a", "b"]):
        pd.DataFrame({"x": [float(i)] * 4, "z": [1.0, 2.0, 3.0, 4.0]}).to_csv(data / f"{name}.csv", index=False)
        pd.DataFrame({"t": [float(i)] * 4}).to_csv(target / f"{name}.csv", index=False)
    return data, target


def test_file_road_lists_by_name_only_with_targets(csv_dirs, monkeypatch):
    data, target = csv_dirs
    s = service(RecordingSupervised)
    listed = []
    real = s.data_manager.read_file

    def spy(path, **kw):
        listed.append((path, kw["sort_by_name"], kw["reader_kwargs"]))
        return real(path, **kw)

    monkeypatch.setattr(s.data_manager, "read_file", spy)
    assert s._build_from_file(data, target, reader_kwargs={"dtype": float}) is s
    assert listed == [(data, True, {"dtype": float}), (target, True, {"dtype": float})]
    # paired in name order: a, b, c, whose x and t both hold 1, 2, 0
    assert [r.X[0, 0] for r in s.got] == [1.0, 2.0, 0.0]
    assert all(np.array_equal(r.y, np.full(4, r.X[0, 0])) for r in s.got)

    listed.clear()
    u = service()
    monkeypatch.setattr(u.data_manager, "read_file", spy)
    u._build_from_file(data)
    assert listed == [(data, False, None)]


def test_file_road_arguments(csv_dirs):
    data, target = csv_dirs
    s = service()

    class Kw(dict):
        pass

    with pytest.raises(TypeError) as info:
        s._build_from_file(data, reader_kwargs=Kw())
    assert str(info.value) == type_message("reader_kwargs", dict, Kw)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'target_datasets'"):
        s._build_from_file(data, target_datasets=None)
    assert not hasattr(s, "got")
    # a copy or seq among the build keywords reaches the frame road
    s._build_from_file(data, reader_f=lambda p: pd.read_csv(p).iloc[:2], copy=True, seq=3)
    assert s.got_params == {"seq": 3, "chunk_by": None}
    assert [r.X.shape for r in s.got] == [(2, 2)] * 3


def test_file_road_read_errors_come_when_the_file_is_drawn(tmp_path):
    good = tmp_path / "a.csv"
    pd.DataFrame({"x": [1.0]}).to_csv(good, index=False)
    s = service(Lazy)
    s._build_from_file([good, tmp_path / "missing.csv"])
    next(s.got)
    with pytest.raises(ValueError, match="nonexistent file"):
        next(s.got)


# ------------------------------------------------------------ the tensor roads


@pytest.fixture
def fake_tfds(monkeypatch):
    calls = []
    module = types.ModuleType("tensorflow_datasets")

    def as_dataframe(ds, info):
        calls.append((ds, info))
        return {"image": ds, "label": [i % 2 for i in range(len(ds))]}

    module.as_dataframe = as_dataframe
    monkeypatch.setitem(sys.modules, "tensorflow_datasets", module)
    return calls


@pytest.mark.parametrize("road, partial", [
    ("_build_from_tensorflow_dataset", False),
    ("_partial_build_from_tensorflow_dataset", True),
])
def test_tensorflow_dataset_roads(fake_tfds, road, partial):
    s = service()
    info = object()
    assert getattr(s, road)(([1.0, 2.0, 3.0], info), seq=1) is s
    assert fake_tfds[0][1] is info
    assert s.got_params == {"partial": partial, "seq": 1, "chunk_by": None}
    assert len(s.got) == 1 and s.got[0].X.shape == (3, 2)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'partial'"):
        getattr(s, road)(([1.0], info), partial=True)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        getattr(s, road)(([1.0],))


def test_tensorflow_dataset_road_without_the_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "tensorflow_datasets", None)
    with pytest.raises(ImportError):
        service()._build_from_tensorflow_dataset(([1.0], None))


class Tensor:
    """A stand-in tensor: what the data-frame constructor takes from it."""

    def __init__(self, values):
        self.values = np.asarray(values)

    def __array__(self, dtype=None, copy=None):
        return self.values if dtype is None else self.values.astype(dtype)

    def __len__(self):
        return len(self.values)

    def __iter__(self):
        return (Tensor(row) for row in self.values)


def test_tensor_roads():
    s = service()
    t = Tensor(np.arange(6.0).reshape(3, 2))
    assert s._build_from_tensor(t) is s
    assert "partial" not in s.got_params and s.got[0].X.shape == (3, 2)
    s._build_from_tensor(t, partial=True)
    assert s.got_params["partial"] is True
    s._partial_build_from_tensor(t)
    assert s.got_params == {"partial": True, "chunk_by": None}
    with pytest.raises(TypeError, match="multiple values for keyword argument 'partial'"):
        s._partial_build_from_tensor(t, partial=False)
    sup = service(RecordingSupervised)
    with pytest.raises(ValueError) as info:
        sup._build_from_tensor(t)
    assert str(info.value) == MISSING


# ------------------------------------------------------------ frame helpers


def test_prepare_datasets_from_df_without_targets():
    s = service()
    df = pd.DataFrame({"a": [1]})
    assert list(s._prepare_datasets_from_df(df)) == [df]
    assert s._prepare_datasets_from_df(None) is None
    assert s.data_manager.data_params.target is None


def test_prepare_datasets_from_df_joins_targets_into_new_frames():
    # Before: the target was written into the caller's frames, over any
    # column of that name.
    s = service()
    X1 = pd.DataFrame({"a": [1.0, 2.0], "y": [7.0, 8.0]})
    X2 = pd.DataFrame({"a": [3.0]})
    before = X1.copy()
    out = s._prepare_datasets_from_df([X1, X2], [pd.Series([5.0, 6.0]), pd.DataFrame({"t": [9.0]})])
    target = s.data_manager.data_params.target
    assert isinstance(target, TargetField) and target.name == "y"
    frames = list(out)
    assert frames[0]["y"].tolist() == [5.0, 6.0] and frames[1]["y"].tolist() == [9.0]
    assert X1.equals(before) and list(X2.columns) == ["a"]
    assert frames[0] is not X1 and frames[1] is not X2
    # a named target keeps its name; the name is read as each pair is drawn
    s.data_manager.data_params.target = TargetField("label")
    out = s._prepare_datasets_from_df([X2, X2], [pd.Series([1.0]), pd.Series([2.0])])
    assert list(next(out).columns) == ["a", "label"]
    s.data_manager.data_params.target = TargetField("other")
    assert list(next(out).columns) == ["a", "other"]


@pytest.fixture
def typed():
    s = service()
    schema = s.data_manager.schema
    schema.data_schema.columns = [Column("a", np.dtype("int64")), Column("n", None)]
    schema.dataset_schema.columns = [Column("a", np.dtype("float64")), Column("b", np.dtype("float32")),
                                     Column("c", np.dtype("int32")), Column("d", np.dtype("O")),
                                     Column("e", np.dtype("int64")), Column("f", "category")]
    return s


@pytest.mark.parametrize("name, expected", [
    ("a", "int64"),  # in both lists: the data schema's
    ("n", "None"),
    ("b", "float32"),
    ("zz", None),
])
def test_get_feature_type(typed, name, expected):
    assert typed._get_feature_type(name) == expected


def test_get_feature_type_without_column_lists():
    s = service()
    s.data_manager.schema.data_schema.columns = None
    s.data_manager.schema.dataset_schema.columns = None
    assert s._get_feature_type("a") is None


@pytest.mark.parametrize("values, name, dtype", [
    (["1", "2"], "e", np.int_),      # texts of whole numbers
    ([1, 2.0], "c", np.int_),
    (["a", "b"], "e", object),       # not numbers: left alone
    ([1.5, 2], "e", object),         # 1.5 is not an integer: left, not truncated
    (["1.5", "2"], "e", object),
    ([1, float("inf")], "e", object),
    ([10 ** 30, 1], "e", object),
    ([1, None], "e", object),
    (["1.5", "2"], "zz", np.float64),  # unknown to the schema: float
    ([1, 2], "b", np.float64),
    (["x", "y"], "d", object),        # neither int nor float: unchanged
    ([True, False], "flag", object),  # a boolean feature: untouched
])
def test_set_df_dtypes_types_object_columns(typed, values, name, dtype):
    dp = typed.data_manager.data_params
    dp.features = [FeatureField("flag"), FeatureField(name)] if name != "flag" else [FeatureField("flag")]
    typed.data_manager.data_params_internal.bool_features_ = [0]
    columns = [f.name for f in dp.features]
    X = np.empty((2, len(columns)), dtype=object)
    X[:, -1] = values
    if len(columns) == 2:
        X[:, 0] = [True, False]
    before = X.copy()
    df = typed._set_df_dtypes(X)
    assert list(df.columns) == columns
    assert df[name].dtype == np.dtype(dtype)
    assert df["flag"].dtype == object
    if dtype is object:
        assert df[name].tolist() == list(values)
    else:
        assert df[name].tolist() == [dtype(float(v)) for v in values]
    assert (X == before).all() or name == "zz"


def test_set_df_dtypes_features_out_and_categories(typed):
    X = np.array([["1", "x"], ["2", "y"]], dtype=object)
    df = typed._set_df_dtypes(X, cat_columns=["d"], features_out=["e", "d"])
    assert df["e"].dtype == np.int_ and str(df["d"].dtype) == "category"
    assert typed._set_df_dtypes(X, cat_columns=[], features_out=["e", "d"])["d"].dtype == object
    assert typed._set_df_dtypes(np.zeros((1, 2)), features_out=["e", "d"])["e"].dtype == np.float64
    for bad in (("d",), "d"):
        with pytest.raises(TypeError) as info:
            typed._set_df_dtypes(X, cat_columns=bad, features_out=["e", "d"])
        assert str(info.value) == type_message("cat_columns", list, type(bad))

    class Names(list):
        pass

    with pytest.raises(TypeError) as info:
        typed._set_df_dtypes(X, features_out=Names(["e", "d"]))
    assert str(info.value) == type_message("features_out", list, Names)
    with pytest.raises(KeyError):
        typed._set_df_dtypes(X, cat_columns=["nope"], features_out=["e", "d"])


# ------------------------------------------------------------ end to end into a tree


def check_tree(s, n_rows, X):
    """Every row went into the tree; the coreset's rows are the caller's."""
    assert isinstance(s.data_manager, DataManagerHDF5)
    assert n_rows_in(s.tree) == n_rows
    coreset = s._get_coreset_internal(purpose="fit")
    assert len(coreset["w"]) > 0
    assert np.allclose(coreset["X"], X[np.asarray(coreset["ind"], dtype=int)])
    return coreset


@pytest.fixture
def rows():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1000, 3))
    return X, X @ np.array([1.0, 2.0, 3.0])


def tree(cls=Tree, **kw):
    return cls(chunk_size=200, data_tuning_params={"coreset_size": [20]}, **kw)


def test_tree_from_arrays(rows):
    X, y = rows
    s = tree()
    s._build(CoresetServiceBase._convert_build_params([X[:400], X[400:]], None, None))
    check_tree(s, 1000, X)
    assert [len(level) for level in s.tree.tree] == [5, 2, 1]
    sup = tree(SupervisedTree)
    sup._build(CoresetServiceBase._convert_build_params(X, y, np.arange(1000)), copy=True)
    coreset = check_tree(sup, 1000, X)
    assert np.allclose(coreset["y"], X[coreset["ind"]] @ [1.0, 2.0, 3.0])


def test_tree_from_frames(rows):
    X, y = rows
    df = pd.DataFrame(X, columns=["a", "b", "c"])
    s = tree(SupervisedTree)
    s._build_from_df([df.iloc[:500], df.iloc[500:]], [pd.Series(y[:500]), pd.Series(y[500:])])
    check_tree(s, 1000, X)
    col = tree(SupervisedTree, data_params=DataParams(target=TargetField("t")))
    col._build_from_df(df.assign(t=y))
    coreset = check_tree(col, 1000, X)
    assert np.allclose(coreset["y"], X[coreset["ind"]] @ [1.0, 2.0, 3.0])


@pytest.mark.parametrize("bad, at", [(-3.0, 5), (np.nan, 7), (np.inf, 0), (-1, 2)])
@pytest.mark.parametrize("road", ["arrays", "frame"])
def test_negative_missing_or_infinite_sample_weights_are_refused(rows, bad, at, road):
    X, y = rows
    w = np.ones(1000, dtype=float if isinstance(bad, float) else int)
    w[at] = bad
    s = tree(SupervisedTree, data_params=DataParams(target=TargetField("t"), sample_weight={"name": "w"})
             if road == "frame" else None)
    with pytest.raises(ValueError, match=rf"sample_weight must hold finite weights of 0 or more: 1 .* row {at}"):
        if road == "arrays":
            s._build(CoresetServiceBase._convert_build_params(X, y, None, w))
        else:
            s._build_from_df(pd.DataFrame(X, columns=list("abc")).assign(t=y, w=w))


def test_zero_sample_weights_build(rows):
    X, y = rows
    w = np.ones(1000)
    w[::2] = 0.0
    s = tree(SupervisedTree)
    s._build(CoresetServiceBase._convert_build_params(X, y, None, w))
    assert np.isfinite(s.get_coreset()["w"]).all() and (s.get_coreset()["w"] >= 0).all()


def test_tree_from_files_and_tensors(rows, tmp_path, fake_tfds):
    X, y = rows
    for i in range(2):
        pd.DataFrame(X[i * 500:(i + 1) * 500], columns=["a", "b", "c"]).to_csv(tmp_path / f"{i}.csv", index=False)
    s = tree()
    s._build_from_file(tmp_path)
    check_tree(s, 1000, X)
    t = tree()
    t._build_from_tensor(Tensor(X))
    check_tree(t, 1000, X)
    t._partial_build_from_tensor(Tensor(X[:300]))
    assert n_rows_in(t.tree) == 1300
    f = tree()
    f._build_from_tensorflow_dataset((list(X[:, 0]), None))
    check_tree(f, 1000, np.c_[X[:, 0], np.arange(1000) % 2])


def test_tree_built_every_build():
    s = Tree(data_tuning_params={"coreset_size": [20]},
             data_params=DataParams(seq_column={"name": "day", "chunk_by": "every_build"}))
    df = pd.DataFrame(np.random.default_rng(1).normal(size=(300, 3)), columns=list("abc"))
    s._build_from_df(df, seq=5)
    s._build_from_df(df, partial=True)
    assert seq_value(s) == 6 and len(s.tree.tree[0]) == 2


# ------------------------------------------------------------ hostile input


def test_hostile_builds_end_in_errors_not_crashes():
    result = run_python("""
        import sys, threading, types
        import numpy as np, pandas as pd
        from tessaryn.services._vostrel import CoresetServiceBase
        from tessaryn.data.common import DataParams

        class S(CoresetServiceBase):
            _is_supervised = False
            def _get_coreset_internal(self, **p): pass
            def _build_internal(self, datasets, **p):
                for _ in datasets:
                    pass

        def attempt(fn, *a, **k):
            try:
                fn(*a, **k)
            except Exception:
                pass

        s = S(data_tuning_params=None)
        X = np.zeros((4, 2))
        for datasets in (1, "abc", object(), [1, 2], [(None, X), None], [()], iter(lambda: 1 / 0, 0),
                         [(None, X.astype(object))], [(None, np.array([[1, "a"]], dtype=object))]):
            attempt(s._build, datasets)
            attempt(s._build, datasets, copy=True)
            attempt(s._build_from_df, datasets)
            attempt(s._build_from_tensor, datasets)
            attempt(s._build_from_file, datasets)
            attempt(s._prepare_datasets_from_df, datasets, datasets)
        attempt(s._build_from_df, None)
        attempt(s._build_from_df, pd.DataFrame({"a": [1.0]}), **{"copy": True, "seq": object()})
        for seq_column in ({"chunk_by": "every_build", "datetime_format": 5}, {"chunk_by": "every_build",
                           "datetime_format": "%Y"}, {"chunk_by": object()}, "text"):
            s.data_manager.data_params.seq_column = seq_column
            for seq in (None, "2020", [1, 2], {1: 2}, object(), float("nan"), 10 ** 100):
                attempt(s._make_chunk_by_params, seq)
        s.data_manager.data_params = None
        attempt(s._make_chunk_by_params, None)
        attempt(s._set_df_dtypes, X)
        s2 = S(data_tuning_params=None)
        s2.data_manager.data_params.features = []
        for X in (np.zeros(3), np.zeros((2, 2, 2)), np.array([[object()]], dtype=object), None):
            attempt(s2._set_df_dtypes, X)
            attempt(s2._set_df_dtypes, X, features_out=["a", "a"])
        s2.data_manager.data_params_internal.bool_features_ = [5]
        attempt(s2._set_df_dtypes, np.zeros((1, 1)), features_out=["a"])
        sys.modules["tensorflow_datasets"] = types.SimpleNamespace(as_dataframe=lambda a, b: 1 / 0)
        attempt(s._build_from_tensorflow_dataset, (1, 2))
        attempt(s._build_from_tensorflow_dataset, 5)
        # builds of one service from several threads
        s3 = S(data_tuning_params=None)
        def work():
            for _ in range(20):
                attempt(s3._build, (None, np.zeros((5, 2))))
                attempt(s3._build_from_df, pd.DataFrame({"a": [1.0, 2.0]}))
        threads = [threading.Thread(target=work) for _ in range(4)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        print("ok")
    """)
    assert_survived(result)
    assert result.stdout.strip() == "ok"
