"""Size, memory and layout rules of a tree build."""
import os
import types

import numpy as np
import pytest

from tessaryn.core.tree import utils


@pytest.mark.parametrize("value, simple", [(100, True), (np.int64(5), True), (0, False), (-1, False),
                                           (None, False), (True, False), (10.0, False), ("10", False)])
def test_is_simple_chunk_size(value, simple):
    assert utils.is_simple_chunk_size(value) is simple


@pytest.mark.parametrize("leaf_factor, leaf_index, fathers", [
    (2, 0, []), (2, 1, [(1, 0)]), (2, 3, [(1, 1), (2, 0)]), (2, 7, [(1, 3), (2, 1), (3, 0)]),
    (3, 8, [(1, 2), (2, 0)]), (3, 4, []),
])
def test_parent_nodes_for_leaf(leaf_factor, leaf_index, fathers):
    assert utils.get_parent_nodes_for_leaf(leaf_factor=leaf_factor, leaf_index=leaf_index) == fathers


def test_every_father_is_named_by_exactly_one_leaf():
    named = [f for i in range(27) for f in utils.get_parent_nodes_for_leaf(leaf_factor=3, leaf_index=i)]
    assert sorted(named) == sorted([(1, j) for j in range(9)] + [(2, j) for j in range(3)] + [(3, 0)])


def test_evaluate_max_batch_size_scales_with_row_width():
    one = utils.evaluate_max_batch_size(n_features=1, available=True, dtype="float32")
    assert one > 0
    assert utils.evaluate_max_batch_size(n_features=10, available=True, dtype="float64") <= one // 20 + 1



def _meminfo_kb(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])


class _Clock:
    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        return self.now


@pytest.mark.skipif(not os.path.exists("/proc/meminfo"), reason="needs /proc/meminfo")
@pytest.mark.parametrize("step, fresh", [
    (0.0, False),                                    # asked again at once: the figure just read
    (utils.MEMINFO_REUSE_SECONDS / 2, False),
    (utils.MEMINFO_REUSE_SECONDS, True),             # the window has passed: read again
    (5.0, True),
    (-1.0, True),                                    # a clock that went back is not trusted
])
def test_memory_figures_are_reused_only_briefly(monkeypatch, step, fresh):
    expected_total = _meminfo_kb("MemTotal:") * 1024
    clock = _Clock()
    monkeypatch.setattr(utils, "time", clock)
    monkeypatch.setattr(utils, "_meminfo_recent", {})
    reads = []
    real_open = open

    def counting_open(path, *a, **k):
        reads.append(path)
        return real_open(path, *a, **k)

    monkeypatch.setattr("builtins.open", counting_open)
    total = utils._memory_bytes(False)
    available = utils._memory_bytes(True)
    assert total == expected_total
    assert 0 < available <= total
    assert len(reads) == 2               # each figure read once
    clock.now += step
    assert utils._memory_bytes(False) == total
    utils._memory_bytes(True)
    assert len(reads) == (4 if fresh else 2)


@pytest.mark.parametrize("kw, chunk", [
    (dict(chunk_size=500), 500),
    (dict(chunk_size=0), 0),
    (dict(n_instances=100), 100),
    (dict(n_instances=1_000_000), 62_500),
    (dict(buffer_size=10), utils.DEFAULT_CHUNK_SIZE),
    (dict(n_instances=1_000_000, max_memory_gb=1, n_features=10_000), 2**30 // 40_000 // utils.WORKING_COPIES),
])
def test_calc_chunks_params_chunk_size(kw, chunk):
    args = dict(chunk_size=None, coreset_size=None, n_instances=None, buffer_size=0, n_features=5,
                n_classes=None, max_memory_gb=None, dtype="float32", class_size_exists=False)
    args.update(kw)
    size, sizes, _ = utils.calc_chunks_params(**args)
    assert size == chunk
    assert set(sizes) == {"training", "cleaning"}


@pytest.mark.parametrize("coreset_size, class_size_exists, expected", [
    (77, False, {"training": 77, "cleaning": 77}),
    (None, True, {"training": None, "cleaning": None}),
    (None, False, {"training": 100, "cleaning": 200}),
])
def test_calc_chunks_params_coreset_sizes(coreset_size, class_size_exists, expected):
    _, sizes, _ = utils.calc_chunks_params(chunk_size=1000, coreset_size=coreset_size, n_instances=None,
                                           buffer_size=5, n_features=3, n_classes=2, max_memory_gb=None,
                                           dtype="float32", class_size_exists=class_size_exists)
    assert sizes == expected


def test_process_features_orders_columns_like_the_data_manager():
    dm = types.SimpleNamespace(features_cols=["a", "b", "c"])
    X = np.array([[3, 1, 2], [6, 4, 5]])
    np.testing.assert_array_equal(utils.process_features(X, dm, ["c", "a", "b"]), [[1, 2, 3], [4, 5, 6]])
    with pytest.raises(ValueError, match="missing"):
        utils.process_features(X[:, :2], dm, ["a", "b"])
    with pytest.raises(ValueError, match="Unknown"):
        utils.process_features(X, dm, ["a", "b", "z"])
