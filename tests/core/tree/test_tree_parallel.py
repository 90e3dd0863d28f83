"""Builds with n_jobs above 1: chunks built as tasks of the task manager, leaves
placed at their index, fathers admitted once their children are placed.  The
result must equal a sequential build of the same data; a failing task must
surface as the build's error, never as a hang or as a tree with empty slots;
the store stays readable under many concurrent leaves."""
import threading

import numpy as np
import pytest

from _tree_support import MemoryStore
from tessaryn.common import ThreadPoolManager
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.plimset import ChunkLayer
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset, DMSchemaHDF5
from tessaryn.data.hdf5 import DataManagerHDF5


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: None, raising=False)
    monkeypatch.setattr(ChunkLayer, "_print_progress", lambda *a, **k: None)


def records(n, size=50, n_features=3, start=0, seed=0):
    rng = np.random.default_rng(seed)
    return [Dataset(np.arange(start + i * size, start + (i + 1) * size), rng.random((size, n_features)))
            for i in range(n)]


def hdf5_tree(path, n_jobs, chunk_size=40, leaf_factor=2, coreset_size=10):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(path)))
    first = records(1)[0]
    dm.init_from_dataset(first.ind[:10], first.X[:10])
    dm.set_cat_encoding_method(False)
    dm.n_jobs = n_jobs
    return CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=chunk_size,
                       sample_params=CoresetSampleParams(coreset_size=coreset_size), leaf_factor=leaf_factor,
                       coreset_params={"random_state": 0})


def run_bounded(fn, seconds=120):
    """Run `fn` in a thread; fail the test if it does not end in time (a hang)."""
    out = {}

    def target():
        try:
            fn()
        except BaseException as e:  # handed to the test
            out["error"] = e

    th = threading.Thread(target=target, daemon=True)
    th.start()
    th.join(seconds)
    assert not th.is_alive(), "the build did not end"
    return out.get("error")


def summary(t):
    levels = [[(sorted(n.indexes.tolist()), sorted(n.build_indexes.tolist()), n.n_represents,
                float(np.sum(n.weights))) for n in level] for level in t.tree]
    buf = t.buffer_node
    return levels, None if buf is None else (sorted(buf.build_indexes.tolist()), buf.n_represents)


def stored_rows_match_leaves(t):
    dm = t.data_manager
    for leaf in t.tree[0]:
        got = dm.get_by_nodes([leaf.chunk_node_id]).ind
        assert sorted(got.tolist()) == sorted(leaf.indexes.tolist())


# ---------------------------------------------------------------- same tree as the sequential road

@pytest.mark.parametrize("n_chunks, leaf_factor, split", [
    (8, 2, None),      # 400 rows in chunks of 40: ten leaves
    (8, 3, None),
    (9, 2, 3),         # a partial build continues after the leaves already placed
])
def test_a_parallel_build_gives_the_sequential_tree(tmp_path, n_chunks, leaf_factor, split):
    trees = []
    for n_jobs in (1, 4):
        t = hdf5_tree(tmp_path / f"store{n_jobs}.h5", n_jobs, leaf_factor=leaf_factor)
        data = records(n_chunks, size=45)
        if split is None:
            assert run_bounded(lambda: t.build(data)) is None
        else:
            assert run_bounded(lambda: t.build(data[:split])) is None
            assert run_bounded(lambda: t.partial_build(data[split:])) is None
        trees.append(t)
    seq, par = trees
    assert summary(par) == summary(seq)
    assert all(n is not None for level in par.tree for n in level)
    assert par._nodes_cache == {}
    stored_rows_match_leaves(par)


def test_a_parallel_rebuild_from_the_store_gives_the_sequential_tree(tmp_path):
    trees = []
    for n_jobs in (1, 4):
        t = hdf5_tree(tmp_path / f"store{n_jobs}.h5", 1)
        t.build(records(8, size=45))
        t.data_manager.n_jobs = n_jobs
        assert run_bounded(lambda: t.build()) is None
        trees.append(t)
    seq, par = trees
    assert [len(level) for level in par.tree] == [len(level) for level in seq.tree]
    assert summary(par) == summary(seq)


# ---------------------------------------------------------------- failures

def fail_chunk(monkeypatch, bad_index):
    real = ChunkLayer._create_node

    def create(self, dset, node_id=None, leaf_node_index=None):
        if leaf_node_index == bad_index:
            raise ValueError(f"chunk {bad_index} cannot be built")
        return real(self, dset, node_id=node_id, leaf_node_index=leaf_node_index)

    monkeypatch.setattr(ChunkLayer, "_create_node", create)


@pytest.mark.parametrize("bad_index", [0, 3, 7])
def test_a_failing_chunk_task_is_the_error_of_the_build(tmp_path, monkeypatch, bad_index):
    fail_chunk(monkeypatch, bad_index)
    t = hdf5_tree(tmp_path / "store.h5", 4)
    error = run_bounded(lambda: t.build(records(8, size=40)))
    assert isinstance(error, ValueError) and f"chunk {bad_index}" in str(error)
    manager = ThreadPoolManager()
    assert not manager.has_running_tasks() and not manager._pending
    # the slot of the missing leaf and the fathers over it are gone, every
    # built leaf is kept with the fathers of its complete groups; the store
    # matches the tree
    assert all(node is not None for level in t.tree for node in level)
    assert [len(level) for level in t.tree] == [7, 3, 1]
    for leaf in t.tree[0]:
        assert sorted(t.data_manager.get_by_nodes([leaf.chunk_node_id]).ind.tolist()) == \
            sorted(leaf.indexes.tolist())
    # the tree answers and resumes
    assert len(t.get_coreset()["ind"]) > 0
    monkeypatch.undo()
    monkeypatch.setattr(ChunkLayer, "_print_progress", lambda *a, **k: None)
    assert run_bounded(lambda: t.partial_build(records(2, size=40, start=1000))) is None
    assert [len(level) for level in t.tree] == [9, 4, 2, 1]


def test_a_failing_leaf_placement_in_a_worker_is_the_error_of_the_build(tmp_path, monkeypatch):
    t = hdf5_tree(tmp_path / "store.h5", 4)
    real = CoresetTree._create_leaf_node

    def create(self, dataset, *args, **kwargs):
        if 80 in np.asarray(dataset.ind):
            raise RuntimeError("leaf sampling failed")
        return real(self, dataset, *args, **kwargs)

    monkeypatch.setattr(CoresetTree, "_create_leaf_node", create)
    error = run_bounded(lambda: t.build(records(8, size=40)))
    assert isinstance(error, RuntimeError) and "leaf sampling failed" in str(error)
    assert not ThreadPoolManager().has_running_tasks()


def test_a_failure_of_the_input_drains_the_queued_tasks_before_the_build_ends(tmp_path):
    t = hdf5_tree(tmp_path / "store.h5", 4)

    def stream():
        yield from records(6, size=40)
        raise OSError("input broke")

    error = run_bounded(lambda: t.build(stream()))
    assert isinstance(error, OSError)
    manager = ThreadPoolManager()
    assert not manager.has_running_tasks() and not manager._pending
    # the leaves that were placed have their rows, and nothing runs on after
    placed = [leaf for leaf in t.tree[0] if leaf is not None]
    assert len(placed) == 6
    stored_rows_match_leaves(type("T", (), {"tree": [placed], "data_manager": t.data_manager}))
    assert t._nodes_cache == {}


def test_an_empty_slot_after_draining_fails_the_build(monkeypatch):
    """A manager that drops a task silently must not give a tree with holes."""
    class Dropping:
        lock = threading.RLock()
        dm_lock = threading.RLock()

        def add_to_queue(self, task, admit, priority, a, b):
            if priority == 0:          # chunk tasks run, fathers are lost
                task(a, b)

        def has_running_tasks(self):
            return False

        def wait(self):
            pass

    manager = Dropping()
    monkeypatch.setattr(tree_module, "ThreadPoolManager", lambda: manager)
    from tessaryn.core.tree import plimset as plimset_module
    monkeypatch.setattr(plimset_module, "ThreadPoolManager", lambda: manager)
    dm = MemoryStore()
    dm.n_jobs = 2
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=10,
                    sample_params=CoresetSampleParams(coreset_size=3), leaf_factor=2)
    with pytest.raises(RuntimeError, match="empty"):
        t.build(records(4, size=10))


# ---------------------------------------------------------------- placement and admission

def test_a_leaf_index_is_checked_before_the_leaf_is_made_or_stored():
    dm = MemoryStore()
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=10,
                    sample_params=CoresetSampleParams(coreset_size=3), leaf_factor=2)
    t.plimset = t._init_chunks_layer()
    (chunk,) = list(t.plimset.process(records(1, size=10), create_buffer=False))
    dm.n_jobs = 2
    for bad, error in [(None, TypeError), (-1, ValueError), ("1", TypeError)]:
        with pytest.raises(error):
            t.add_leaf(chunk, leaf_index=bad)
    assert dm.tables == {} and t._nodes_cache == {} and t.tree == [[]]


class Manager:
    """Stands in for the task manager: records the queued fathers."""

    def __init__(self):
        self.lock, self.dm_lock, self.queued, self.running = threading.RLock(), threading.RLock(), [], False

    def add_to_queue(self, task, admit, priority, a, b):
        self.queued.append((task, admit, priority, a, b))

    def has_running_tasks(self):
        return self.running


@pytest.mark.parametrize("fits, running, admitted", [
    (True, False, True),
    (True, True, True),      # enough memory: other tasks may run
    (False, False, True),    # memory pressure: only while nothing else runs
    (False, True, False),
])
def test_a_father_is_admitted_when_its_children_are_placed(monkeypatch, fits, running, admitted):
    manager = Manager()
    monkeypatch.setattr(tree_module, "ThreadPoolManager", lambda: manager)
    reads = []
    monkeypatch.setattr(tree_module, "evaluate_max_batch_size",
                        lambda n_features, available, dtype: reads.append(1) or (10_000 if fits else 5))
    dm = MemoryStore()
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=10,
                    sample_params=CoresetSampleParams(coreset_size=3), leaf_factor=2)
    t.plimset = t._init_chunks_layer()
    chunks = list(t.plimset.process(records(4, size=10), create_buffer=False))
    dm.n_jobs = 2
    t.add_leaf(chunks[3], leaf_index=3)
    fathers = {(a, b): (task, admit) for task, admit, _, a, b in manager.queued}
    assert set(fathers) == {(1, 1), (2, 0)}
    manager.running = running
    # children missing: never admitted, whatever the memory says
    assert fathers[(1, 1)][1](1, 1) is False and fathers[(2, 0)][1](2, 0) is False
    assert reads == []   # nor is the memory read for them
    t.add_leaf(chunks[2], leaf_index=2)
    reads.clear()
    assert fathers[(1, 1)][1](1, 1) is admitted
    # read only when the answer depends on it: while other tasks run
    assert len(reads) == (1 if running else 0)
    if admitted:
        # the leaf level has no children to wait for
        with pytest.raises(AssertionError):
            fathers[(1, 1)][1](0, 0)


# ---------------------------------------------------------------- many concurrent leaves

def test_a_stress_build_leaves_the_store_readable(tmp_path):
    t = hdf5_tree(tmp_path / "store.h5", 4, chunk_size=20, leaf_factor=3, coreset_size=5)
    data = records(100, size=40, seed=5)   # 4,000 rows: 200 leaves
    assert run_bounded(lambda: t.build(data), seconds=300) is None
    assert len(t.tree[0]) == 200
    assert all(n is not None for level in t.tree for n in level)
    dm = t.data_manager
    stored_rows_match_leaves(t)
    every = np.concatenate([leaf.indexes for leaf in t.tree[0]])
    got = dm.get_by_index(every)
    assert sorted(got.ind.tolist()) == sorted(every.tolist())
    # the fathers were built from their children's samples
    for k in range(1, len(t.tree)):
        for i, father in enumerate(t.tree[k]):
            sons = t.tree[k - 1][3 * i:3 * i + 3]
            assert father.n_represents == sum(s.n_represents for s in sons)
            assert set(father.build_indexes.tolist()) == set(np.concatenate([s.indexes for s in sons]).tolist())
    # a second reader of the same file sees every node table
    t.data_manager.commit()
    assert sum(len(dm.get_by_nodes([leaf.chunk_node_id]).ind) for leaf in t.tree[0]) == len(every)
