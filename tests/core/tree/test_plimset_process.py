"""ChunkLayer chunk production: cutting, laziness, build statistics, the
buffer node, both roads and the memory admission of queued chunks."""
import threading

import numpy as np
import pytest

from tessaryn.common import ThreadPoolManager
from tessaryn.core.coreset.halvex import CoresetPCA
from tessaryn.core.tree import plimset
from tessaryn.core.tree.plimset import ChunkLayer, ChunkNode, ChunkSensitivitiesParams
from tessaryn.data.common import Dataset, FeatureField
from tessaryn.data.manager import DataManagerMem


class Parent:
    is_classification = False

    def __init__(self):
        self.calls = 0

    def update_build_params(self):
        self.calls += 1


class Node:
    """Stands in for ChunkNode: keeps its rows, can be told to fail."""

    fail_when = None  # predicate on the node's rows

    def __init__(self, dset, params, node_id=None, tree_build_params=None, data_manager=None):
        self.dset, self.node_id = dset, node_id

    def build(self):
        if Node.fail_when is not None and Node.fail_when(self.dset):
            raise RuntimeError("chunk build failed")
        return self

    def is_buffer(self):
        return self.node_id == "buffer"


@pytest.fixture
def layer(monkeypatch):
    monkeypatch.setattr(plimset, "ChunkNode", Node)
    monkeypatch.setattr(Node, "fail_when", None)
    dm = DataManagerMem()
    dm.verbose = 0
    return ChunkLayer(dm, [ChunkSensitivitiesParams()], 100, Parent())


def rec(start, stop, n_features=2, **fields):
    n = stop - start
    return Dataset(np.arange(start, stop), np.ones((n, n_features)), **fields)


def records(*sizes):
    out, start = [], 0
    for n in sizes:
        out.append(rec(start, start + n))
        start += n
    return out


def ranges(nodes):
    return [(int(n.dset.ind[0]), len(n.dset.ind)) if len(n.dset.ind) else (None, 0) for n in nodes]


# ---------------------------------------------------------------- chunking

@pytest.mark.parametrize("chunk_size, sizes, create_buffer, start_index, chunks, buffer_node, left, end_index", [
    # whole chunks: the carried 50 rows are cut first; nothing is left
    (100, [250, 250], True, None, [(0, 100), (100, 100), (200, 100), (300, 100), (400, 100)], None, 0, 5),
    # short input: only the buffer node, and the rows stay buffered
    (100, [30, 40], True, None, [], (0, 70), 70, 0),
    # no buffer node asked for
    (100, [250, 30], False, None, [(0, 100), (100, 100)], None, 80, 2),
    # chunk size 0: every record is one chunk
    (0, [30, 40], True, None, [(0, 30), (30, 40)], None, 0, 2),
    # a size that is not a plain number of rows: nothing is cut
    (None, [30, 40], True, None, [], (0, 70), 70, 0),
    (-5, [30, 40], True, None, [], (0, 70), 70, 0),
    # a starting chunk index
    (10, [35], True, 5, [(0, 10), (10, 10), (20, 10)], (30, 5), 5, 8),
])
def test_chunking(layer, chunk_size, sizes, create_buffer, start_index, chunks, buffer_node, left, end_index):
    layer.chunk_size = chunk_size
    if start_index is not None:
        layer.chunk_index = start_index
    leaf_indexes = []
    real_create = layer._create_node
    layer._create_node = lambda dset, node_id=None, leaf_node_index=None: (
        leaf_indexes.append(leaf_node_index) or real_create(dset, node_id, leaf_node_index))
    out = list(layer.process(records(*sizes), create_buffer=create_buffer))
    leaves = [n for n in out if not n.is_buffer()]
    assert ranges(leaves) == chunks
    assert [ranges([n])[0] for n in out if n.is_buffer()] == ([buffer_node] if buffer_node else [])
    assert out[-1].is_buffer() == bool(buffer_node)
    assert layer.get_buffer_size() == left and layer.chunk_index == end_index
    first = start_index or 0
    assert leaf_indexes == list(range(first, first + len(chunks))) + ([None] if buffer_node else [])
    if chunk_size == 0:
        assert layer.buffer is None


def test_chunks_are_row_views_of_the_buffer(layer):
    data = rec(0, 250)
    first = next(iter(layer.process([data])))
    assert np.shares_memory(first.dset.X, data.X) and np.shares_memory(layer.buffer.X, data.X)


def test_chunk_size_is_read_at_every_cut(layer):
    class Growing(Parent):
        def update_build_params(self):
            layer.chunk_size = 40

    layer.parent = Growing()
    assert ranges(layer.process(records(100), create_buffer=False)) == [(0, 40), (40, 40)]


# ---------------------------------------------------------------- laziness and errors

def test_one_record_is_read_per_pull_that_needs_it(layer):
    consumed = []

    def source():
        for r in records(250, 250, 250):
            consumed.append(len(consumed))
            yield r

    it = layer.process(source())
    assert consumed == []
    next(it)
    assert consumed == [0]
    next(it)
    assert consumed == [0]
    next(it)  # rows 200-299 need the second record
    assert consumed == [0, 1]


def test_an_error_ends_the_sequence(layer):
    def source():
        yield rec(0, 150)
        raise RuntimeError("input broke")

    it = layer.process(source())
    assert ranges([next(it)]) == [(0, 100)]
    with pytest.raises(RuntimeError, match="input broke"):
        next(it)
    assert list(it) == []


def test_dsets_none_fails_at_the_first_pull(layer):
    it = layer.process()
    with pytest.raises(TypeError):
        next(it)


def test_a_chunk_whose_node_fails_stays_buffered(layer):
    Node.fail_when = lambda dset: dset.ind[0] == 100
    it = layer.process(records(250))
    assert ranges([next(it)]) == [(0, 100)]
    with pytest.raises(RuntimeError, match="chunk build failed"):
        next(it)
    assert layer.get_buffer_size() == 150 and layer.chunk_index == 1
    Node.fail_when = None
    assert ranges(layer._get_from_buffer()) == [(100, 100)]
    assert layer.chunk_index == 2 and layer.get_buffer_size() == 50


def test_sequential_callback_sees_each_node_before_it_is_yielded(layer):
    seen = []
    for node in layer.process(records(250), after_create_leaf_node=lambda n, i: seen.append((n, i))):
        assert seen[-1] == (node, None)
    assert len(seen) == 3 and seen[-1][0].is_buffer()


# ---------------------------------------------------------------- build statistics

def stats_per_record(layer, data, **kwargs):
    """build_params as it stands after each record."""
    snapshots = []

    def source():
        for r in data:
            yield r
            snapshots.append(layer.build_params)

    list(layer.process(source(), create_buffer=False, **kwargs))
    return snapshots


def test_build_params_per_record(layer):
    layer.chunk_size = 0  # each record is cut whole, so the next one may carry other fields
    orig = np.zeros((10, 4))
    data = [rec(0, 10, orig=orig, y=np.arange(10.0)), rec(10, 30, n_features=3)]
    first, second = stats_per_record(layer, data)
    assert list(second) == ["number_of_features", "number_of_features_orig", "number_of_samples",
                            "chunk_size", "targets_unique_count", "size_bytes", "size_MB"]
    size1 = 10 * 8 + 10 * 2 * 8 + 10 * 4 * 8 + 10 * 8
    size2 = size1 + 20 * 8 + 20 * 3 * 8
    assert first == {"number_of_features": 2, "number_of_features_orig": 4, "number_of_samples": 10,
                     "chunk_size": 0, "targets_unique_count": 0, "size_bytes": size1,
                     "size_MB": repr(size1 / 1048576)}
    assert (second["number_of_features"], second["number_of_features_orig"], second["number_of_samples"],
            second["size_bytes"]) == (3, 4, 30, size2)
    # a new call starts counting afresh
    assert stats_per_record(layer, [rec(0, 5)])[0]["number_of_samples"] == 5


def test_records_without_original_data(layer):
    assert stats_per_record(layer, records(5, 5))[-1]["number_of_features_orig"] == 0


@pytest.mark.parametrize("n_bytes, text", [(524288, "0.5"), (3 * 1048576, "3.0"), (1310720, "1.25"),
                                           (100, "9.5367431640625e-05"), (0, "0.0")])
def test_size_mb_text(layer, n_bytes, text):
    data = Dataset(np.zeros(n_bytes, dtype=np.uint8), np.zeros((n_bytes, 0)))
    layer.chunk_size = None
    list(layer.process([data], create_buffer=False))
    assert layer.build_params["size_bytes"] == n_bytes and layer.build_params["size_MB"] == text


@pytest.mark.parametrize("targets, counts", [
    ([[1, 2, np.nan], [2, 3, np.inf]], [2, 3]),
    ([["a", "b", None], ["b", "c", "c"]], [2, 3]),
    ([[2**53, 2**53 + 1], [2**53 + 2]], [2, 3]),
    ([[True, False], [False]], [2, 2]),
])
def test_distinct_targets_are_counted_in_their_own_type(layer, targets, counts):
    data = [rec(0, len(targets[0]), y=np.array(targets[0])), rec(10, 10 + len(targets[1]), y=np.array(targets[1]))]
    snapshots = stats_per_record(layer, data, is_classification=True)
    assert [s["targets_unique_count"] for s in snapshots] == counts


@pytest.mark.parametrize("flag, parent_flag, expected", [(False, True, 0), (None, True, 2), (None, False, 0),
                                                        (True, False, 2)])
def test_classification_flag_defaults_to_the_owners(layer, flag, parent_flag, expected):
    layer.parent.is_classification = parent_flag
    list(layer.process([rec(0, 3, y=np.array([1, 1, 2]))], is_classification=flag))
    assert layer.build_params["targets_unique_count"] == expected


# ---------------------------------------------------------------- buffer node

def test_buffer_node(layer):
    assert layer.create_buffer_node() is None
    layer._add_to_buffer(rec(0, 30))
    seen = []
    node = layer.create_buffer_node(lambda n, i: seen.append((n, i)))
    assert node.node_id == "buffer" and ranges([node]) == [(0, 30)] and seen == [(node, None)]
    assert layer.get_buffer_size() == 30 and layer.chunk_index == 0


# ---------------------------------------------------------------- parallel road

def test_parallel_road_hands_nodes_to_the_callback_from_workers(layer):
    layer.data_manager.n_jobs = 2
    seen, lock = [], threading.Lock()

    def callback(node, index):
        with lock:
            seen.append((ranges([node])[0], index, threading.current_thread() is threading.main_thread()))

    out = list(layer.process(records(120, 200), after_create_leaf_node=callback))
    assert out[:3] == [None, None, None] and len(out) == 4 and out[3].is_buffer()
    assert ranges([out[3]]) == [(300, 20)]
    assert sorted(seen[:3]) == [((0, 100), 0, False), ((100, 100), 1, False), ((200, 100), 2, False)]
    assert seen[3] == ((300, 20), None, True) and layer.chunk_index == 3


def test_a_failed_chunk_task_reaches_the_consumer_after_the_queue_drains(layer):
    layer.data_manager.n_jobs = 2
    Node.fail_when = lambda dset: dset.ind[0] == 100
    placed = []
    it = layer.process(records(350), after_create_leaf_node=lambda n, i: placed.append(i))
    assert [next(it), next(it), next(it)] == [None, None, None]
    with pytest.raises(RuntimeError, match="chunk build failed"):
        next(it)
    assert sorted(placed) == [0, 2] and not ThreadPoolManager().has_running_tasks()


class RecordingManager:
    running = False
    queued = []

    def add_to_queue(self, *args):
        RecordingManager.queued.append(args)

    def has_running_tasks(self):
        return RecordingManager.running


@pytest.fixture
def queued(monkeypatch, layer):
    RecordingManager.queued = []
    RecordingManager.running = False
    monkeypatch.setattr(plimset, "ThreadPoolManager", RecordingManager)
    layer.data_manager.n_jobs = 4
    return RecordingManager.queued


@pytest.mark.parametrize("coreset_params, dtype", [(None, "float32"), ({"dtype": "float64"}, "float64"),
                                                   ({}, "float32")])
@pytest.mark.parametrize("n_rows, running, admitted", [(100, True, True), (101, False, True), (101, True, False)])
def test_memory_admission(layer, queued, monkeypatch, coreset_params, dtype, n_rows, running, admitted):
    asked = []
    monkeypatch.setattr(plimset, "evaluate_max_batch_size", lambda **kw: asked.append(kw) or 100)
    layer.chunk_coreset_params = [ChunkSensitivitiesParams(coreset_params=coreset_params)]
    layer.chunk_size = n_rows
    assert list(layer.process([rec(0, n_rows, n_features=3)], create_buffer=False)) == [None]
    (create, check, priority, chunk, index), = queued
    assert (priority, index, len(chunk.ind)) == (0, 0, n_rows)
    RecordingManager.running = running
    assert check(chunk, 0) is admitted
    # the free memory is read only while other tasks run: alone, a chunk
    # starts whatever its size
    assert asked == ([{"n_features": 3, "available": True, "dtype": dtype}] if running else [])


def test_memory_dtype_without_parameter_entries(layer, queued, monkeypatch):
    asked = []
    monkeypatch.setattr(plimset, "evaluate_max_batch_size", lambda **kw: asked.append(kw["dtype"]) or 10**9)
    layer.chunk_coreset_params = []
    list(layer.process(records(100), create_buffer=False))
    RecordingManager.running = True
    assert queued[0][1](queued[0][3], 0) is True and asked == ["float32"]


def test_queued_task_builds_and_hands_on_the_node(layer, queued):
    seen = []
    list(layer.process(records(200), after_create_leaf_node=lambda n, i: seen.append((ranges([n])[0], i))))
    create = queued[1][0]
    assert create(queued[1][3], queued[1][4]) is None
    assert seen == [((100, 100), 1)]


# ---------------------------------------------------------------- with the real classes

def test_real_chunk_nodes_from_records(monkeypatch):
    dm = DataManagerMem()
    dm.verbose = 0
    dm.data_params.cat_encoding_method = "OHE"
    dm.data_params.features = [FeatureField("a"), FeatureField("b")]
    layer = ChunkLayer(dm, [ChunkSensitivitiesParams(coreset_cls=CoresetPCA)], 50, Parent())
    rng = np.random.default_rng(1)
    data = [Dataset(np.arange(s, s + 60), rng.random((60, 2)), rng.integers(0, 3, 60)) for s in (0, 60)]
    nodes = list(layer.process(data, is_classification=True))
    assert [type(n) for n in nodes] == [ChunkNode] * 3
    assert [len(n.dset.ind) for n in nodes] == [50, 50, 20] and nodes[-1].is_buffer()
    assert all(len(n.coresets[0].coreset["sensitivities"]) == len(n.dset.ind) for n in nodes)
    assert layer.build_params["targets_unique_count"] == 3
