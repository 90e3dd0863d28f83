"""Coreset size rule and the mapping of sampled positions back to received rows."""
import types
import warnings

import numpy as np
import pytest

from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.tree import MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE, CoresetTree

compose = CoresetTree._compose_coreset_size


def test_constants():
    assert MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE == 0.6 and tree_module.DATA_MIX_THRESHOLD_DEFAULT == 0.75


@pytest.mark.parametrize("size, n, result, warning", [
    (0.8, 1000, 600, "Provided coreset_size is too big: 0.8. It will be capped to 0.6"),
    (0.6, 1000, 600, None),
    (0.25, 10, 2, None),
    (0.001, 100, 0, None),
    (700, 1000, 600, "Provided coreset_size is too big: 700. It will be capped to 600"),
    (600, 1000, 600, None),
    (5, 1, 0, "Provided coreset_size is too big: 5. It will be capped to 0"),
    (2, 3, 1, "Provided coreset_size is too big: 2. It will be capped to 1"),
    (None, 10, None, None),
    (0.5, 0, 0, None),
])
def test_compose_coreset_size(size, n, result, warning):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert compose(size, n) == result
    assert [str(w.message) for w in caught] == ([warning] if warning else [])


@pytest.mark.parametrize("size", ["abc", 0, -3, True, [5]])
def test_compose_refuses_other_sizes(size):
    with pytest.raises(ValueError) as e:
        compose(size, 100)
    assert str(e.value) == f"Invalid coreset size: {size}"


def test_compose_reads_the_module_cap_at_call_time(monkeypatch):
    monkeypatch.setattr(tree_module, "MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE", 0.5)
    with pytest.warns(UserWarning, match="capped to 0.5"):
        assert compose(0.9, 100) == 50


def mapping(idxs, removed, n):
    return CoresetTree._map_to_original_indexes(types.SimpleNamespace(idxs=idxs),
                                                types.SimpleNamespace(removed_rows=removed),
                                                np.zeros((n, 2)))


@pytest.mark.parametrize("idxs, removed, n, expected", [
    ([0, 2], [1, 3], 5, [0, 4]),
    ([2, 0, 2], np.array([0], dtype=np.int32), 4, [3, 1, 3]),
    ([1], np.array([], dtype=np.int64), 3, [1]),
    ([0], [-1], 3, [0]),                                    # negative positions count from the end
    (np.array([1], dtype=np.uint64), [0], 3, [2]),
])
def test_map_to_original_indexes(idxs, removed, n, expected):
    out = mapping(np.asarray(idxs), removed, n)
    np.testing.assert_array_equal(out, expected)
    assert out.dtype.kind == "i"


def test_map_without_removed_rows_returns_idxs_itself_and_empty_rows_an_empty_array():
    idxs = np.array([0, 1], dtype=np.int32)
    assert mapping(idxs, None, 3) is idxs
    out = mapping(idxs, [0], 0)
    assert out.shape == (0,) and out.dtype == np.int32
    assert mapping(idxs, np.array([], dtype=np.int64), 3) is not idxs


@pytest.mark.parametrize("idxs, removed, n", [([3], [0], 4), ([0], [9], 3), ([-4], [0], 4)])
def test_map_positions_outside_the_data_raise_index_error(idxs, removed, n):
    with pytest.raises(IndexError):
        mapping(np.array(idxs), removed, n)


def test_map_with_an_impossible_row_count_fails_without_taking_the_interpreter_down():
    from _support import assert_survived, run_python

    r = run_python("""
        import types
        import numpy as np
        from tessaryn.core.tree.tree import CoresetTree
        rows = types.SimpleNamespace(shape=(2**62,))
        try:
            CoresetTree._map_to_original_indexes(types.SimpleNamespace(idxs=np.array([0])),
                                                 types.SimpleNamespace(removed_rows=np.array([1])), rows)
        except MemoryError:
            print("MemoryError")
    """, timeout=120)
    assert_survived(r)
    assert r.stdout.strip() == "MemoryError"
