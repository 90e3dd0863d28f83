"""Conversions of the data manager: records to frames and back, original
rows, and the column stacking of arrays."""
import threading

import numpy as np
import pandas as pd
import pytest

from _support import assert_survived, run_python
from tessaryn.data.common import Column, Dataset, DatasetSchema
from tessaryn.data.manager import DataManagerBase

stack = DataManagerBase._np_column_stack


def manager(features=("a", "b"), target="t", props=("p", "q"), index="idx"):
    dm = DataManagerBase()
    dm.dataset_schema = DatasetSchema(
        index_col=Column(index),
        features_cols=[Column(f) for f in features],
        target_col=Column(target) if target else None,
        properties_cols=None if props is None else [Column(p) for p in props],
    )
    return dm


@pytest.fixture
def dm():
    return manager()


IND = np.array([10, 11, 12])
X = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
Y = np.array([0, 1, 0], dtype=np.int8)
PROPS = np.array([["u", "v"], ["w", "x"], ["y", "z"]], dtype=object)


# ------------------------------------------------------------ _dataset_to_df


@pytest.mark.parametrize("indices, y, props, columns", [
    (IND, Y, PROPS, ["idx", "a", "b", "p", "q", "t"]),
    (None, Y, PROPS, ["a", "b", "p", "q", "t"]),
    (IND, None, None, ["idx", "a", "b"]),
    (None, None, PROPS, ["a", "b", "p", "q"]),
])
def test_dataset_to_df_layout(dm, indices, y, props, columns):
    df = dm._dataset_to_df(indices, X, y, props)
    assert list(df.columns) == columns
    assert isinstance(df.index, pd.RangeIndex) and list(df.index) == [0, 1, 2]
    if indices is not None:
        assert df["idx"].dtype == IND.dtype and df["idx"].tolist() == IND.tolist()
    assert df[["a", "b"]].dtypes.tolist() == [X.dtype] * 2
    np.testing.assert_array_equal(df[["a", "b"]].to_numpy(), X)
    if y is not None:
        assert df["t"].dtype == np.int8 and df["t"].tolist() == Y.tolist()
    if props is not None:
        assert df["p"].dtype == object and df["q"].tolist() == ["v", "x", "z"]


def test_dataset_to_df_ignores_props_when_the_schema_has_none():
    dm = manager(props=None)
    df = dm._dataset_to_df(IND, X, Y, PROPS)
    assert list(df.columns) == ["idx", "a", "b", "t"]


def test_dataset_to_df_with_target_on_a_schema_without_one_fails():
    dm = manager(target=None)
    with pytest.raises(AttributeError):
        dm._dataset_to_df(IND, X, Y)
    assert list(dm._dataset_to_df(IND, X, None).columns) == ["idx", "a", "b"]


def test_public_dataset_to_df_goes_through_the_protected_one():
    seen = []

    class Sub(DataManagerBase):
        def _dataset_to_df(self, *args, **kwargs):
            seen.append((args, kwargs))
            return "frame"

    assert Sub().dataset_to_df(IND, X, Y) == "frame"
    assert len(seen) == 1 and seen[0][1] == {} and seen[0][0][3] is None
    assert all(a is b for a, b in zip(seen[0][0], (IND, X, Y)))


# ------------------------------------------------------------ df_to_dataset


def frame(**columns):
    return pd.DataFrame(columns)


def test_df_to_dataset_round_trip(dm):
    df = dm._dataset_to_df(IND, X, Y, PROPS).set_index("idx")
    ds = dm.df_to_dataset(df)
    assert type(ds) is Dataset
    np.testing.assert_array_equal(ds.ind, IND)
    np.testing.assert_array_equal(ds.X, X)
    assert ds.X.dtype == X.dtype
    np.testing.assert_array_equal(ds.y, Y)
    assert ds.props.tolist() == PROPS.tolist()
    assert ds.sample_weight is None and ds.orig is None and ds.orig_target is None


def test_df_to_dataset_default_numbering_extra_columns_and_order():
    dm = manager(features=("a",), target=None, props=())
    df = frame(z=[9, 9], a=[1.5, 2.5], extra=["x", "y"])
    ds = dm.df_to_dataset(df)
    assert ds.ind.tolist() == [0, 1]
    assert ds.X.shape == (2, 1) and ds.X[:, 0].tolist() == [1.5, 2.5]
    assert ds.y is None and ds.props is None  # an empty property list reads as none


def test_df_to_dataset_missing_column_raises_key_error(dm):
    with pytest.raises(KeyError):
        dm.df_to_dataset(frame(a=[1], t=[0], p=[1], q=[2]))
    with pytest.raises(KeyError):
        dm.df_to_dataset(frame(a=[1], b=[2], p=[1], q=[2]))


# Frames whose feature columns must come out exactly as pandas gives them,
# large enough that the columns are gathered in C++ where they can be.
N = 40000


def tiled(values, dtype=None):
    out = np.resize(np.asarray(values, dtype=dtype), N)
    return out


FRAMES = {
    "float64": frame(a=tiled([1.0, 2.0, 3.0]), b=tiled([4.0, 5.0, np.nan])),
    "int32": frame(a=tiled([1, 2, 3], np.int32), b=tiled([4, 5, 6], np.int32)),
    "uint8": frame(a=tiled([1, 2, 3], np.uint8), b=tiled([4, 5, 255], np.uint8)),
    "bool": frame(a=tiled([True, False, True]), b=tiled([False, False, True])),
    "complex": frame(a=tiled([1j, 2]), b=tiled([3, 4j])),
    "int and float": frame(a=tiled([1, 2, 3]), b=tiled([0.5, 1.5, 2.5])),
    "float32 and float64": frame(a=tiled([1, 2], np.float32), b=tiled([0.5, 1.5])),
    "bool and int": frame(a=tiled([True, False, True]), b=tiled([1, 2, 3])),
    "object": frame(a=tiled(["x", "y", "z"], object), b=tiled([1, 2, 3])),
    "nullable": frame(a=pd.array(tiled([1, 2, 3]), dtype="Int64"),
                      b=pd.array(tiled([1, 2, 3]), dtype="Int64")),
    "category": frame(a=pd.Categorical(tiled(["x", "y", "x"])), b=pd.Categorical(tiled(["u", "v"]))),
    "datetime": frame(a=pd.to_datetime(tiled(["2024-01-01"])), b=pd.to_datetime(tiled(["2024-01-02"]))),
    "tz datetime": frame(a=pd.to_datetime(tiled(["2024-01-01"])).tz_localize("UTC"),
                         b=pd.to_datetime(tiled(["2024-01-02"])).tz_localize("UTC")),
    "from a row-major array": pd.DataFrame(np.arange(3.0 * N).reshape(N, 3), columns=["a", "b", "c"]),
    "from a column-major array": pd.DataFrame(np.asfortranarray(np.arange(3 * N).reshape(N, 3)),
                                              columns=["b", "c", "a"]),
    "few rows": frame(a=[1.0, 2.0], b=[3.0, 4.0]),
    "no rows": frame(a=np.array([], np.float32), b=np.array([], np.float32)),
}


@pytest.mark.parametrize("order", [["b", "a"], ["a", "b"], ["a", "a", "b"]])
@pytest.mark.parametrize("name", list(FRAMES))
def test_df_to_dataset_values_as_pandas_gives_them(name, order):
    dm = manager(target=None, props=None)
    df = FRAMES[name].copy()
    df.index = np.arange(len(df)) + 7
    expected = df[order].values
    dm.dataset_schema.features_cols = [Column(c) for c in order]
    ds = dm.df_to_dataset(df)
    assert ds.X.dtype == expected.dtype and ds.X.shape == expected.shape
    np.testing.assert_array_equal(ds.X, expected)
    assert ds.ind.tolist() == df.index.tolist()


def test_df_to_dataset_gives_a_row_major_matrix_for_numeric_frames():
    # What the coreset kernels read without another copy.
    df = FRAMES["int32"]
    dm = manager(target=None, props=None)
    X_ = dm.df_to_dataset(df).X
    assert X_.flags.c_contiguous and not np.shares_memory(X_, df["a"].to_numpy())


def test_df_to_dataset_duplicate_labels_and_a_wide_frame():
    dm = manager(features=("a", "b"), target=None, props=None)
    df = pd.DataFrame([[1, 2, 3]], columns=["a", "a", "b"])
    assert dm.df_to_dataset(df).X.tolist() == df[["a", "b"]].values.tolist()
    df = pd.DataFrame(np.ones((N, 3)), columns=["a", "a", "b"])
    assert dm.df_to_dataset(df).X.shape == df[["a", "b"]].values.shape == (N, 3)

    rng = np.random.default_rng(0)
    for block in (rng.normal(size=(6000, 40)), np.asfortranarray(rng.normal(size=(6000, 40)))):
        wide = pd.DataFrame(block, columns=[f"c{i}" for i in range(40)])
        for names in ([f"c{i}" for i in range(39, -1, -3)], [f"c{i}" for i in range(5, 30)],
                      [f"c{i}" for i in (0, 1, 2, 10, 11, 30)]):
            dm.dataset_schema.features_cols = [Column(n) for n in names]
            np.testing.assert_array_equal(dm.df_to_dataset(wide).X, wide[names].values)


def test_df_to_dataset_leaves_the_frame_alone(dm):
    df = dm._dataset_to_df(IND, X, Y, PROPS)
    before = df.copy()
    ds = dm.df_to_dataset(df)
    ds.X[:] = -1
    pd.testing.assert_frame_equal(df, before)


# ------------------------------------------------------------ orig_to_df


def test_orig_to_df_names_and_types_columns_in_order():
    dm = DataManagerBase()
    dm.schema.data_schema.columns = [Column("n", "int64"), Column("s", "object"),
                                     Column("f", "float32"), Column("c", "category")]
    data = np.array([[1, "a", 1.5, "x"], [2, "b", 2.5, "y"]], dtype=object)
    df = dm.orig_to_df(data)
    assert list(df.columns) == ["n", "s", "f", "c"]
    assert [str(t) for t in df.dtypes] == ["int64", "object", "float32", "category"]
    assert df["n"].tolist() == [1, 2] and df["c"].tolist() == ["x", "y"]


def test_orig_to_df_bad_value_raises_pandas_error():
    dm = DataManagerBase()
    dm.schema.data_schema.columns = [Column("n", "int64")]
    with pytest.raises(ValueError):
        dm.orig_to_df(np.array([["not a number"]], dtype=object))


# ------------------------------------------------------------ _np_column_stack


def reference(*arrays):
    arrs = [a for a in arrays if a is not None]
    if len(arrs) == 1:
        return arrs[0]
    return np.hstack([a.reshape(-1, 1) if a.ndim == 1 else a for a in arrs])


def test_single_array_is_returned_itself():
    v, M = np.arange(3), np.ones((3, 2))
    assert stack(v) is v and stack(v, None) is v and stack(None, M, None) is M


rng = np.random.default_rng(1)
M = rng.normal(size=(5, 3))
STACKS = {
    "matrix and vector": (M, np.arange(5.0)),
    "two vectors": (np.arange(5), np.arange(5) * 2),
    "None between": (M, None, np.arange(5)),
    "int matrix, float vector": (np.arange(10).reshape(5, 2), np.linspace(0, 1, 5)),
    "bool and int8": (np.ones((5, 2), bool), np.arange(5, dtype=np.int8)),
    "uint64 and int64": (np.arange(5, dtype=np.uint64), np.arange(5, dtype=np.int64)),
    "float32 and complex": (M.astype(np.float32), np.arange(5) * 1j),
    "column-major": (np.asfortranarray(M), np.asfortranarray(M[:, :2])),
    "strided views": (M[:, ::2], M[::-1, 1], np.arange(15)[::3]),
    "broadcast": (np.broadcast_to(np.arange(3.0), (5, 3)), np.zeros(5)),
    "big-endian": (M.astype(">f8"), M.astype(">f8")),
    "datetime": (np.arange(5).astype("datetime64[D]"), np.arange(5).astype("datetime64[s]")),
    "objects": (np.array(list("abcde"), dtype=object), M),
    "text": (np.array(list("abcde")), np.array(list("vwxyz"))),
    "no rows": (np.empty((0, 2)), np.empty(0)),
    "no columns": (np.empty((5, 0)), np.arange(5.0)),
    "matrix subclass": (np.asmatrix(M), np.asmatrix(M)),
    # above the sizes at which the copy releases the GIL and uses threads
    "large": (rng.normal(size=(300000, 6)), rng.integers(0, 9, 300000),
              np.asfortranarray(rng.normal(size=(300000, 3)))),
    "large column-major": (np.asfortranarray(rng.normal(size=(300000, 4))), rng.normal(size=300000)),
}


@pytest.mark.parametrize("name", list(STACKS))
def test_np_column_stack_matches_numpy(name):
    arrays = STACKS[name]
    out, expected = stack(*arrays), reference(*arrays)
    assert type(out) is type(expected)
    assert out.dtype == expected.dtype and out.shape == expected.shape
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("n", [5, 40000, 400000])
@pytest.mark.parametrize("layout", ["CC", "FF", "Cv", "Fv", "vF", "vv", "CF"])
def test_np_column_stack_lays_out_memory_as_numpy(layout, n):
    make = {"C": lambda: np.ones((n, 3)), "F": lambda: np.asfortranarray(np.ones((n, 3))),
            "v": lambda: np.arange(float(n))}
    arrays = [make[c]() for c in layout]
    out, expected = stack(*arrays), reference(*arrays)
    assert (out.flags.c_contiguous, out.flags.f_contiguous) == \
        (expected.flags.c_contiguous, expected.flags.f_contiguous)
    np.testing.assert_array_equal(out, expected)


def test_np_column_stack_target_is_the_last_column():
    out = stack(M, np.arange(5))
    assert out.shape == (5, 4) and out[:, -1].tolist() == list(range(5))


@pytest.mark.parametrize("arrays", [
    (),
    (None, None),
    (M, np.arange(4)),
    (M, np.zeros((5, 2, 2))),
    (np.array(1.0), M),
    (np.arange(5.0), np.arange(5).astype("datetime64[D]")),
])
def test_np_column_stack_errors_are_numpys(arrays):
    with pytest.raises(Exception) as ours:
        stack(*arrays)
    with pytest.raises(Exception) as numpys:
        np.hstack([a.reshape(-1, 1) if a.ndim == 1 else a for a in arrays if a is not None])
    assert type(ours.value) is type(numpys.value) and str(ours.value) == str(numpys.value)


def test_np_column_stack_list_without_reshape_fails():
    with pytest.raises(AttributeError):
        stack([1, 2], np.arange(2))


def test_copies_run_alongside_other_threads():
    big = rng.normal(size=(400000, 4))
    vec = np.arange(400000)
    df = pd.DataFrame(big, columns=list("abcd"))
    dm = manager(features=("a", "c", "d"), target=None, props=None)
    expected_stack = reference(big, vec)
    expected_X = df[["a", "c", "d"]].values
    errors = []

    def work():
        try:
            for _ in range(5):
                np.testing.assert_array_equal(stack(big, vec), expected_stack)
                np.testing.assert_array_equal(dm.df_to_dataset(df).X, expected_X)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_copies_under_a_memory_limit_fail_with_memory_error():
    code = """
        import resource
        import numpy as np
        import pandas as pd
        from tessaryn.data.common import Column, DatasetSchema
        from tessaryn.data.manager import DataManagerBase

        M = np.ones((1_000_000, 8))
        F = np.asfortranarray(M)
        df = pd.DataFrame(M, columns=list("abcdefgh"))
        dm = DataManagerBase()
        dm.dataset_schema = DatasetSchema(features_cols=[Column(c) for c in "abcdefgh"])
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (40 << 20),) * 2)
        for call in (lambda: DataManagerBase._np_column_stack(M, M),
                     lambda: DataManagerBase._np_column_stack(F, F),
                     lambda: dm.df_to_dataset(df)):
            try:
                call()
            except MemoryError:
                print("memory error")
        print("done")
    """
    result = run_python(code, timeout=120)
    assert_survived(result)
    assert result.returncode == 0 and result.stdout.count("memory error") == 3, result.stderr
