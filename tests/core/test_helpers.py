"""align_arrays_by_key: the group's rows lined up with the key's rows by index
value; fairness_policy_adaptor_cleaning: a size split over classes."""
import numpy as np
import pytest

from tessaryn.core.coreset.common import fairness_policy_adaptor_cleaning
from tessaryn.core.helpers import align_arrays_by_key


@pytest.mark.parametrize("key, ind, want_rows, want_src", [
    # the group in another order, with a value the key lacks
    ([5, 3, 9], [9, 7, 5], [0, 2], [2, 0]),
    # a value the group holds twice gives its last row
    ([1, 2], [2, 1, 2], [0, 1], [1, 2]),
    # a value the key holds twice gets the group's row twice
    ([4, 4, 6], [4], [0, 1], [0, 0]),
    # nothing shared
    ([1, 2], [3], [], []),
    ([], [1], [], []),
])
def test_rows_follow_the_key(key, ind, want_rows, want_src):
    X = np.arange(len(ind) * 2).reshape(-1, 2)
    y = np.asarray(ind) * 10
    key_arr, props = np.asarray(key), np.asarray(key) + 100
    (k, p), (i, x, yy, none) = align_arrays_by_key((key_arr, props), (np.asarray(ind), X, y, None))
    assert none is None
    assert k.tolist() == key_arr[want_rows].tolist() and p.tolist() == props[want_rows].tolist()
    assert i.tolist() == np.asarray(ind)[want_src].tolist() == k.tolist()
    assert x.tolist() == X[want_src].tolist() and yy.tolist() == y[want_src].tolist()


@pytest.mark.parametrize("key, ind", [
    (np.array([2**63 + 5, 1], dtype=np.uint64), np.array([1, -1], dtype=np.int64)),   # no float rounding
    (np.array([2**53 + 1, 7], dtype=np.int64), np.array([7, 2**53 + 1], dtype=np.int64)),
    (np.array(["b", "a"], dtype=object), np.array(["a", "b", "c"])),
    (np.array([1.0, np.nan, 2.0]), np.array([np.nan, 2.0, 1.0])),
])
def test_exact_matching_across_dtypes(key, ind):
    (k,), (i,) = align_arrays_by_key((key,), (ind,))
    shared = [v for v in key.tolist() if v in ind.tolist() and v == v]
    assert k.tolist() == shared and i.tolist() == shared


def test_update_buffer_through_the_aligner():
    from tessaryn.core.tree import plimset
    from tessaryn.data.common import Dataset
    assert plimset.align_arrays_by_key is align_arrays_by_key
    layer = plimset.ChunkLayer(None)
    layer.buffer = Dataset(np.array([3, 5, 7]), np.zeros((3, 2)), np.zeros(3))
    layer.update_buffer([7, 3, 11], X=[[7, 7], [3, 3], [11, 11]], y=[70.0, 30.0, 110.0])
    assert layer.buffer.y.tolist() == [30.0, 0.0, 70.0]
    assert layer.buffer.X[:, 0].tolist() == [3, 0, 7]


@pytest.mark.parametrize("size, available, expected", [
    (10, {"a": 30, "b": 10}, {"a": 8, "b": 2}),      # 7.5 / 2.5: the larger remainder first in order
    (5, {"a": 1, "b": 1, "c": 100}, {"c": 5}),
    (3, {"a": 1, "b": 1, "c": 1, "d": 1}, {"a": 1, "b": 1, "c": 1}),
    (10, {"a": 2, "b": 3}, {"a": 2, "b": 3}),         # not enough: everything
    (4, {"a": 0, "b": 9}, {"b": 4}),
    (4, {}, {}),
])
def test_fairness_split(size, available, expected):
    got = fairness_policy_adaptor_cleaning(size, available)
    assert got == expected
    assert all(got[c] <= available[c] for c in got)
    assert sum(got.values()) == min(size, sum(available.values()))


@pytest.mark.parametrize("size, available", [(-1, {"a": 1}), (2.0, {"a": 1}), (2, {"a": -3}), (2, {"a": 1.5})])
def test_fairness_refuses_bad_counts(size, available):
    with pytest.raises(ValueError):
        fairness_policy_adaptor_cleaning(size, available)


@pytest.mark.parametrize("group", [
    (np.array([1]), np.zeros((2, 2))),
    (np.array([1]), None, np.array([1.0, 2.0])),
    (np.array([1, 2]), np.float64(3.0)),
])
def test_arrays_must_have_a_row_per_index(group):
    with pytest.raises(ValueError, match="rows for"):
        align_arrays_by_key((np.array([1, 2]),), group)
