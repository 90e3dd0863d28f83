"""The data manager's split of incoming frames into groups of rows."""
import numpy as np
import pandas as pd
import pytest

from tessaryn.data.common import FeatureField
from tessaryn.data.manager import DataManagerBase


@pytest.fixture
def dm():
    m = DataManagerBase()
    m.data_params.features = [FeatureField(n) for n in ("a", "b", "when", "d")]
    return m


def frame(**cols):
    return pd.DataFrame(cols)


def split(m, elements, key):
    return list(m.split_datasets(elements, key))


def snapshot(df):
    return df.copy(deep=True), list(df.columns), df.index.copy()


def assert_unchanged(df, snap):
    copy, columns, index = snap
    assert list(df.columns) == columns
    assert df.index.equals(index)
    pd.testing.assert_frame_equal(df, copy)


# ------------------------------------------------------------ laziness

def test_nothing_runs_before_the_first_piece_and_elements_come_one_at_a_time(dm):
    pulled, keyed = [], []

    def elements():
        for i in range(3):
            pulled.append(i)
            yield frame(k=[i, i, i + 10], v=[1, 2, 3])

    def key(row):
        keyed.append(row["v"])
        return row["k"]

    seq = dm.split_datasets(elements(), key)
    assert pulled == [] and keyed == []
    first = next(seq)
    assert pulled == [0] and len(keyed) == 3        # the element's keys, all at once
    second = next(seq)
    assert pulled == [0]                             # the element's last piece
    assert first["v"].tolist() == [1, 2] and second["v"].tolist() == [3]
    assert next(seq)["k"].tolist() == [1, 1] and pulled == [0, 1]
    rest = list(seq)
    assert len(rest) == 3 and pulled == [0, 1, 2]
    assert list(seq) == []                           # single pass


def test_iterator_taken_at_the_call(dm):
    with pytest.raises(TypeError):
        dm.split_datasets(5, "k")


# ------------------------------------------------------------ shapes of elements and pieces

def test_column_key_groups_in_order_per_element(dm):
    e1 = frame(k=[2, 1, 2], v=[1, 2, 3])
    e2 = frame(k=[2], v=[4])
    out = split(dm, [e1, e2], "k")
    assert [p["v"].tolist() for p in out] == [[2], [1, 3], [4]]
    # group frames are labelled by the rows' positions in their element
    assert [p.index.tolist() for p in out] == [[1], [0, 2], [0]]


@pytest.mark.parametrize("element, is_tuple", [
    (lambda X: X, False),
    (lambda X: [X], False),
    (lambda X: (X,), False),
    (lambda X: [X, None], True),
])
def test_element_forms(dm, element, is_tuple):
    X = frame(k=[1, 2], v=[5, 6])
    out = split(dm, [element(X)], "k")
    assert len(out) == 2
    if is_tuple:
        assert all(isinstance(p, tuple) and len(p) == 2 and p[1] is None for p in out)
        out = [p[0] for p in out]
    assert all(isinstance(p, pd.DataFrame) for p in out)
    assert [p["v"].tolist() for p in out] == [[5], [6]]


def test_companions_cut_by_position(dm):
    main = frame(k=["b", "a", "b", "a"], v=[1, 2, 3, 4])
    main.index = [40, 30, 20, 10]
    target = frame(y=[10, 20, 30, 40])
    target.index = ["w", "x", "y", "z"]          # labels unlike the main frame's
    ind = frame(ind=[100, 101, 102, 103])
    out = split(dm, [[main, target, None, ind]], "k")
    assert len(out) == 2 and all(len(p) == 4 for p in out)
    g, t, none, i = out[0]
    assert g["v"].tolist() == [2, 4] and g.index.tolist() == [1, 3]
    assert t["y"].tolist() == [20, 40] and t.index.tolist() == ["x", "z"]
    assert none is None and i["ind"].tolist() == [101, 103]


def test_short_companion_fails_at_its_element(dm):
    seq = dm.split_datasets([[frame(k=[1, 2, 3]), frame(y=[1])]], "k")
    next(seq)
    with pytest.raises(IndexError):
        next(seq)


@pytest.mark.parametrize("key", ["k", ["k", "j"], lambda row: row["k"]])
def test_callers_frames_are_not_changed(dm, key):
    main = frame(k=[1, 2, 1], j=[0, 0, 0], v=[1.0, 2.0, 3.0])
    main.index = [7, 8, 9]
    comp = frame(y=[1, 2, 3])
    snaps = snapshot(main), snapshot(comp)
    out = split(dm, [[main, comp]], key)
    assert len(out) == 2
    out[0][0].loc[:, "v"] = -1.0                 # pieces are not views of the caller's data
    assert_unchanged(main, snaps[0])
    assert_unchanged(comp, snaps[1])


# ------------------------------------------------------------ keys

@pytest.mark.parametrize("key", [
    "k",
    ["k"],
    lambda row: None if pd.isna(row["k"]) else row["k"],
    lambda row: row["k"],
])
def test_rows_with_a_missing_key_are_kept(dm, key):
    main = frame(k=[1.0, np.nan, 2.0, np.nan, 1.0], v=[1, 2, 3, 4, 5])
    comp = frame(y=[10, 20, 30, 40, 50])
    out = split(dm, [[main, comp]], key)
    assert sum(len(g) for g, _ in out) == 5
    assert [g["v"].tolist() for g, _ in out] == [[1, 5], [3], [2, 4]]
    assert out[-1][1]["y"].tolist() == [20, 40]


def test_list_of_columns(dm):
    main = frame(a=[1, 1, 2, 1], b=["x", "y", "x", "x"], v=[1, 2, 3, 4])
    assert [p["v"].tolist() for p in split(dm, [main], ["a", "b"])] == [[1, 4], [2], [3]]


def test_missing_key_column_raises_key_error(dm):
    seq = dm.split_datasets([frame(k=[1]), frame(j=[1])], "k")
    next(seq)
    with pytest.raises(KeyError):
        next(seq)
    assert list(seq) == []                       # an escaped error ends the sequence


def test_empty_main_frame_gives_nothing(dm):
    empty = frame(k=[], v=[])
    assert split(dm, [empty, empty], "k") == []
    assert split(dm, [empty], lambda row: row["k"]) == []


# ------------------------------------------------------------ the sequence column

DAYS = ["2024-01-03 09:00", "2024-01-01 02:00", "2024-01-05 00:00", "2024-01-03 06:00", "2024-01-01 01:00"]


def seq_frame(column="when"):
    df = pd.DataFrame({column: DAYS, "v": [1, 2, 3, 4, 5]})
    df.index = [10, 11, 12, 13, 14]
    return df


def test_seq_column_by_period(dm):
    dm.data_params.seq_column = {"name": "when", "granularity": "D"}
    main = seq_frame()
    main["seq_column"] = 0                       # the key text never means this column
    snap = snapshot(main)
    comp = frame(y=[10, 20, 30, 40, 50])
    out = split(dm, [[main, comp]], "seq_column")
    # time bins in time order, empty days skipped, rows in time order inside a bin
    assert [g["v"].tolist() for g, _ in out] == [[5, 2], [4, 1], [3]]
    assert [c["y"].tolist() for _, c in out] == [[50, 20], [40, 10], [30]]
    assert all("_temp_datetime" not in g.columns for g, _ in out)
    assert out[0][0].index.tolist() == [4, 1]
    assert_unchanged(main, snap)


def test_seq_column_by_period_with_format(dm):
    dm.data_params.seq_column = {"name": "when", "granularity": "MS", "datetime_format": "%d/%m/%Y"}
    main = frame(when=["05/02/2024", "01/01/2024", "09/02/2024"], v=[1, 2, 3])
    assert [p["v"].tolist() for p in split(dm, [main], "seq_column")] == [[2], [1, 3]]


def test_seq_column_by_callable(dm):
    dm.data_params.seq_column = {"name": "when", "granularity": lambda s: s[:7]}
    main = frame(when=["2024-02-05", "2024-01-01", "2024-02-09"], v=[1, 2, 3])
    assert [p["v"].tolist() for p in split(dm, [main], "seq_column")] == [[2], [1, 3]]
    assert list(main.columns) == ["when", "v"]


@pytest.mark.parametrize("seq, columns", [
    ({"name": "when"}, ["f2", "x"]),              # a feature name stands for f<position>
    ({"name": "nope", "id": 3}, ["x", "f3"]),     # no such feature: the id
    ({"id": 1}, ["x", "w", "z"]),                 # no f1 column: the position
    ({"prop_id": 0}, ["p0", "x"]),
    ({"prop_id": 2}, ["x", "y", "w"]),
])
def test_seq_column_located(dm, seq, columns):
    dm.data_params.seq_column = dict(seq, granularity=lambda s: s)
    main = pd.DataFrame({c: [f"{c}1", f"{c}0", f"{c}1"] for c in columns})
    if "x" in columns:
        main["x"] = [0, 0, 0]
    target = {"f2": "f2", "f3": "f3", "p0": "p0"}.get(next((c for c in columns if c != "x"), None))
    out = split(dm, [main], "seq_column")
    assert [len(p) for p in out] == [1, 2]
    if target:
        assert out[0][target].tolist() == [f"{target}0"]


@pytest.mark.parametrize("granularity", ["D", lambda s: s])
@pytest.mark.parametrize("bad", [None, np.nan])
def test_seq_column_missing_values(dm, granularity, bad):
    dm.data_params.seq_column = {"name": "when", "granularity": granularity}
    good = frame(when=["2024-01-01"], v=[1])
    broken = frame(when=np.array(["2024-01-01", bad], dtype=object), v=[1, 2])
    seq = dm.split_datasets([good, broken], "seq_column")
    assert next(seq)["v"].tolist() == [1]        # earlier pieces come first
    with pytest.raises(ValueError, match="^seq_column contains missing values$"):
        next(seq)


def test_seq_column_not_found(dm):
    dm.data_params.seq_column = {"name": "nope", "granularity": "D"}
    with pytest.raises(ValueError, match="^`seq_column` was not found in dataset$"):
        split(dm, [seq_frame()], "seq_column")


def test_seq_column_empty_frame(dm):
    dm.data_params.seq_column = {"name": "when", "granularity": "D"}
    assert split(dm, [frame(when=[], v=[])], "seq_column") == []


def test_categorical_key_gives_only_present_categories(dm):
    main = frame(k=pd.Categorical(["b", "b", "a"], categories=["a", "b", "c"]), v=[1, 2, 3])
    assert [p["v"].tolist() for p in split(dm, [main], "k")] == [[3], [1, 2]]


def test_seq_callable_missing_group_is_kept(dm):
    dm.data_params.seq_column = {"name": "when", "granularity": lambda s: None if s == "?" else s}
    main = frame(when=["b", "?", "a", "?"], v=[1, 2, 3, 4])
    assert [p["v"].tolist() for p in split(dm, [main], "seq_column")] == [[3], [1], [2, 4]]
