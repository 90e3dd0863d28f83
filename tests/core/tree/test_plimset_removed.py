"""exclude_removed: removed rows leave the indices and every array of a Dataset alike."""
import numpy as np
import pandas as pd
import pytest

from tessaryn.core.tree.plimset import exclude_removed
from tessaryn.data.common import Dataset


@pytest.fixture
def dset():
    ind = np.array([10, 11, 12, 11, 13])
    return Dataset(ind=ind, X=np.arange(10.0).reshape(5, 2), y=np.array([0, 1, 0, 1, 1]),
                   sample_weight=None, props=np.array(list("abcde"), dtype=object))


@pytest.mark.parametrize("removed", [None, [], np.array([], dtype=np.int64), ()])
def test_nothing_to_remove_gives_back_the_very_objects(dset, removed):
    ind, out = exclude_removed(removed, dset.ind, dset)
    assert ind is dset.ind and out is dset
    assert exclude_removed(removed, dset.ind) is dset.ind


@pytest.mark.parametrize("removed, kept_rows", [
    ([11], [0, 2, 4]),                 # every occurrence of a duplicate goes
    ([99, 100], [0, 1, 2, 3, 4]),      # values not among the indices are ignored
    ([10, 11, 12, 13], []),            # everything removed
    (np.array([12.0, 13.0]), [0, 1, 3]),  # floats match integers by value
    (np.array([13], dtype=np.uint8), [0, 1, 2, 3]),
    ({10, 13}, [1, 2, 3]),             # any collection of values
    (pd.Series([10]), [1, 2, 3, 4]),
])
def test_rows_kept_in_step(dset, removed, kept_rows):
    ind, out = exclude_removed(removed, dset.ind, dset)
    assert type(out) is Dataset and out is not dset
    np.testing.assert_array_equal(ind, dset.ind[kept_rows])
    np.testing.assert_array_equal(out.ind, dset.ind[kept_rows])
    np.testing.assert_array_equal(out.X, dset.X[kept_rows])
    assert out.X.shape == (len(kept_rows), 2)
    np.testing.assert_array_equal(out.y, dset.y[kept_rows])
    np.testing.assert_array_equal(out.props, dset.props[kept_rows])
    assert out.sample_weight is None and out.orig is None


def test_indices_given_as_a_list_are_masked_as_an_array():
    ind = exclude_removed([2], [1, 2, 3])
    np.testing.assert_array_equal(ind, [1, 3])
    ind, out = exclude_removed([2], [1, 2, 3], (np.array([1, 2, 3]), [[1], [2], [3]]))
    np.testing.assert_array_equal(out.X, [[1], [3]])


@pytest.mark.parametrize("removed, indices, expected", [
    ([np.nan], np.array([1.0, np.nan]), [1.0, np.nan]),            # NaN equals nothing
    ([-0.0], np.array([0.0, 1.0]), [1.0]),
    ([2**63 + 5], np.array([-1, 5], dtype=np.int64), [-1, 5]),
    ([-1], np.array([2**64 - 1, 5], dtype=np.uint64), [2**64 - 1, 5]),
    ([2**64 - 1], np.array([2**64 - 1, 5], dtype=np.uint64), [5]),
    ([True], np.array([0, 1, 2]), [0, 2]),
    ([-5, 3], np.array([-6, -5, -4, 3, 4]), [-6, -4, 4]),                    # short range across 0
    (np.array([-1, 2], dtype=np.int8), np.array([-1, 1, 2, 255], dtype=np.int64), [1, 255]),
    (np.array([-2**63, 2**63 - 1]), np.array([-2**63, 0, 2**63 - 1]), [0]),  # widest range
    ([0, 2**40], np.array([0, 1, 2**40, 2**40 + 1]), [1, 2**40 + 1]),
    (np.array([0, 2**64 - 1], dtype=np.uint64), np.array([0, 1, 2**64 - 1], dtype=np.uint64), [1]),
])
def test_numeric_membership_by_value(removed, indices, expected):
    np.testing.assert_array_equal(exclude_removed(removed, indices), np.array(expected, dtype=indices.dtype))


@pytest.mark.parametrize("removed, indices, expected", [
    (["a"], np.array(["a", "b", "a"], dtype=object), ["b"]),
    (["a"], np.array(["a", "b"]), ["b"]),
    ([1, "b"], np.array([1, "1", "b"], dtype=object), ["1"]),       # 1 never matches "1"
    (["1"], np.array([1, 2]), [1, 2]),
    ([[1, 2]], np.array([[1, 2], (3,)], dtype=object), None),      # unhashable values: NumPy compares
])
def test_object_and_text_membership(removed, indices, expected):
    out = exclude_removed(removed, indices)
    if expected is not None:
        assert list(out) == expected


def test_dataset_given_as_a_plain_sequence(dset):
    ind, out = exclude_removed([10], dset.ind, tuple(dset))
    assert type(out) is Dataset
    np.testing.assert_array_equal(out.X, dset.X[1:])


def test_field_of_another_length_raises_index_error(dset):
    bad = dset._replace(y=np.array([1, 2]))
    with pytest.raises(IndexError):
        exclude_removed([10], dset.ind, bad)


def test_input_arrays_are_not_changed(dset):
    before = dset.ind.copy()
    exclude_removed([11], dset.ind, dset)
    np.testing.assert_array_equal(dset.ind, before)
