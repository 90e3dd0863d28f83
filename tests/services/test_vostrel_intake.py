"""Data intake of the service base: the caller's arrays and frames turned
into lazy streams of checked records and frames."""
import numpy as np
import pandas as pd
import pytest

from _support import assert_survived, run_python
from tessaryn.data.common import Dataset
from tessaryn.services import _vostrel
from tessaryn.services._vostrel import CoresetServiceBase

MISSING = _vostrel.MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE
TARGET_COUNT = _vostrel.DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE
WEIGHT_COUNT = _vostrel.DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE
SHAPE = "Feature data must have shape of (`n_samples`,`n_features`)."
NO_Y = "Missing target (y). Please provide target data."


class Unsupervised(CoresetServiceBase):
    _is_supervised = False

    def _get_coreset_internal(self, **params):
        return None

    def _build_internal(self, datasets, **build_params):
        return None


class Supervised(Unsupervised):
    _is_supervised = True


@pytest.fixture
def unsup():
    return Unsupervised(data_tuning_params=None)


@pytest.fixture
def sup():
    return Supervised(data_tuning_params=None)


class Drawn:
    """An iterable that records how many items were drawn from it."""

    def __init__(self, items):
        self.items = list(items)
        self.drawn = 0

    def __iter__(self):
        for item in self.items:
            self.drawn += 1
            yield item


def raised(fn):
    with pytest.raises(ValueError) as info:
        fn()
    return str(info.value)


# ------------------------------------------------------------ _convert_build_params


def test_convert_build_params_single_array_is_one_tuple_of_the_arguments():
    X, y = np.zeros((3, 2)), np.zeros(3)
    t = CoresetServiceBase._convert_build_params(X, y, None)
    assert type(t) is tuple and len(t) == 5
    assert t[1] is X and t[2] is y and t[0] is None and t[3] is None and t[4] is None
    # A data frame is array-like too: it is not iterated as chunks.
    df = pd.DataFrame(X)
    assert CoresetServiceBase._convert_build_params(df, None, None)[1] is df


def test_convert_build_params_zips_chunk_iterables_lazily_to_the_longest():
    Xs = Drawn(np.zeros((2, 2)) + i for i in range(3))
    ys = [np.zeros(2), np.ones(2)]
    out = CoresetServiceBase._convert_build_params(Xs, ys, None)
    assert Xs.drawn == 0
    tuples = list(out)
    assert len(tuples) == 3
    assert tuples[2][2] is None and tuples[1][2] is ys[1]
    assert all(t[0] is None and t[3] is None and t[4] is None for t in tuples)


def test_third_chunk_without_target_fails_only_when_drawn(sup):
    Xs = [np.zeros((2, 2))] * 3
    stream = sup._norm_datasets(CoresetServiceBase._convert_build_params(Xs, [np.zeros(2)] * 2, None))
    next(stream), next(stream)
    assert raised(lambda: next(stream)) == NO_Y


# ------------------------------------------------------------ _norm_datasets


def test_norm_datasets_single_tuple_gives_one_record(unsup):
    X, y = np.zeros((4, 2)), np.arange(4)
    records = list(unsup._norm_datasets((None, X, y)))
    assert len(records) == 1
    r = records[0]
    assert type(r) is Dataset and r.X is X and r.y is y
    assert (r.ind, r.sample_weight, r.props, r.orig, r.orig_target) == (None,) * 5
    # A Dataset record is a tuple as well: wrapped, not iterated.
    assert len(list(unsup._norm_datasets(Dataset(None, X)))) == 1


@pytest.mark.parametrize("shape, first_column", [((5, 1), 0), ((5, 3), 0)])
def test_two_dimensional_target_keeps_its_first_column(unsup, shape, first_column):
    y = np.arange(np.prod(shape)).reshape(shape)
    r = next(unsup._norm_datasets((None, np.zeros((5, 2)), y)))
    assert r.y.ndim == 1 and np.array_equal(r.y, y[:, first_column])


@pytest.mark.parametrize("item, message", [
    ((None, pd.DataFrame(np.zeros((3, 2)))), "All arrays must be numpy arrays. Found array of type DataFrame"),
    ((None, [[1.0, 2.0]]), "All arrays must be numpy arrays. Found array of type list"),
    ((None, np.zeros(3)), SHAPE),
    ((None, np.zeros((3, 2, 1))), SHAPE),
    ((None, np.zeros((100, 2)), np.zeros(99)), TARGET_COUNT),
    ((None, np.zeros((100, 2)), np.zeros(100), np.zeros(99)), WEIGHT_COUNT),
    # the target count is checked before the weight count
    ((None, np.zeros((100, 2)), np.zeros(99), np.zeros(98)), TARGET_COUNT),
    ((None, np.zeros((100, 2)), None, np.zeros(99)), WEIGHT_COUNT),
])
def test_norm_datasets_checks_each_item_when_drawn(unsup, item, message):
    good = (None, np.zeros((3, 2)))
    source = Drawn([good, item, good])
    stream = unsup._norm_datasets(source)
    assert source.drawn == 0
    next(stream)
    assert raised(lambda: next(stream)) == message
    assert source.drawn == 2


def test_supervised_record_without_target(sup, unsup):
    assert raised(lambda: next(sup._norm_datasets((None, np.zeros((3, 2)))))) == NO_Y
    assert next(unsup._norm_datasets((None, np.zeros((3, 2))))).y is None


def test_more_target_chunks_than_feature_chunks_is_a_clear_error(unsup, sup):
    # Before: a record without features and an AttributeError on its shape.
    for service in (unsup, sup):
        tuples = CoresetServiceBase._convert_build_params([np.zeros((2, 2))], [np.zeros(2)] * 2,
                                                          [np.arange(2)] * 2)
        stream = service._norm_datasets(tuples)
        next(stream)
        message = raised(lambda: next(stream))
        assert "Missing feature data (X)" in message and "fewer feature chunks" in message


def test_norm_datasets_goes_through_the_check_hook_and_takes_records_of_seven(unsup):
    seen = []

    class Hooked(Unsupervised):
        @staticmethod
        def _check_dataset(dataset):
            seen.append(dataset)
            return dataset

    X = np.zeros((2, 2))
    list(Hooked(data_tuning_params=None)._norm_datasets([[None, X, None, None, None, "o", "t"]]))
    assert seen[1] is X and seen[5:] == ["o", "t"]
    with pytest.raises(TypeError):
        next(unsup._norm_datasets([(None, X) + (None,) * 6]))


def test_stop_iteration_of_a_hook_does_not_end_the_stream_silently():
    class Hostile(Unsupervised):
        @staticmethod
        def _check_dataset(dataset):
            raise StopIteration

    stream = Hostile(data_tuning_params=None)._norm_datasets((None, np.zeros((2, 2))))
    with pytest.raises(RuntimeError, match="StopIteration"):
        list(stream)


# ------------------------------------------------------------ _check_dataset, _check_df


def test_check_dataset_and_check_df():
    a = np.zeros((2, 2))
    assert CoresetServiceBase._check_dataset(None) is None
    assert CoresetServiceBase._check_dataset(a) is a
    df = pd.DataFrame(a)
    assert CoresetServiceBase._check_df(None) is None
    assert CoresetServiceBase._check_df(df) is df
    s = pd.Series([1, 2], name="t")
    as_df = CoresetServiceBase._check_df(s)
    assert isinstance(as_df, pd.DataFrame) and list(as_df.columns) == ["t"]
    for bad, name in [(a, "ndarray"), ([1], "list"), ("text", "str")]:
        assert raised(lambda: CoresetServiceBase._check_df(bad)) == (
            "All arrays must be pandas DataFrame or pandas Series. Found array of type " + name)


# ------------------------------------------------------------ _norm_dfs


def test_norm_dfs_shapes(unsup):
    assert unsup._norm_dfs(None) is None
    frames = list(unsup._norm_dfs(pd.Series([1.0, 2.0], name="t")))
    assert len(frames) == 1 and isinstance(frames[0], pd.DataFrame)
    df = pd.DataFrame({"a": [1]})
    assert list(unsup._norm_dfs(df))[0] is df
    # A list is an iterable of frames, not one frame.
    assert len(list(unsup._norm_dfs([df, df]))) == 2
    assert list(unsup._norm_dfs([df, None])) == [df, None]


def test_norm_dfs_missing_target(unsup):
    assert raised(lambda: unsup._norm_dfs(None, target_df_must_be_valid=True)) == MISSING
    df = pd.DataFrame({"t": [1]})
    source = Drawn([df, None])
    stream = unsup._norm_dfs(source, True)
    assert source.drawn == 0
    assert next(stream) is df
    assert raised(lambda: next(stream)) == MISSING
    stream = unsup._norm_dfs(Drawn([df, np.zeros(2)]))
    next(stream)
    assert "Found array of type ndarray" in raised(lambda: next(stream))


# ------------------------------------------------------------ hostile input


def test_hostile_input_ends_in_errors_not_crashes():
    result = run_python("""
        import itertools, threading
        import numpy as np
        from tessaryn.services._vostrel import CoresetServiceBase

        class S(CoresetServiceBase):
            _is_supervised = True
            def _get_coreset_internal(self, **p): pass
            def _build_internal(self, datasets, **p): pass

        class BadShape(np.ndarray):
            @property
            def shape(self):
                raise RuntimeError("no shape")

        class Lying(np.ndarray):
            ndim = "x"

        s = S(data_tuning_params=None)
        X = np.zeros((3, 2))
        items = [
            (None, X.view(BadShape), np.zeros(3)),
            (None, X, np.zeros(3).view(Lying)),
            (None, X, np.array(1.0)),
            (None, np.array(1.0), np.zeros(3)),
            (None, X, np.zeros(3), np.array(1.0)),
            1, None, "abc", (None,) * 9, object(),
            iter(lambda: 1/0, None),
        ]
        for item in items:
            try:
                list(s._norm_datasets([item]))
            except Exception:
                pass
        for bad in (1, object(), iter([1, 2])):
            for fn in (s._norm_datasets, s._norm_dfs):
                try:
                    list(fn(bad))
                except Exception:
                    pass
        try:
            CoresetServiceBase._convert_build_params(1, 2, 3)
        except TypeError:
            pass
        # one stream drawn from several threads
        stream = s._norm_datasets(((None, X, np.zeros(3)) for _ in range(2000)))
        def draw():
            try:
                for _ in stream:
                    pass
            except ValueError:
                pass
        threads = [threading.Thread(target=draw) for _ in range(4)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        # deep recursion through a hook
        class Deep(S):
            def _check_dataset(self, d):
                return list(self._norm_datasets((None, X)))
        try:
            list(Deep(data_tuning_params=None)._norm_datasets((None, X)))
        except RecursionError:
            pass
        print("ok")
    """)
    assert_survived(result)
    assert result.stdout.strip() == "ok"
