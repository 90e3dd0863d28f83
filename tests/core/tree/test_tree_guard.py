"""The tree on the HDF5 store under threads and across builds: one build at
a time per tree (a second build waits), reads wait for a running build,
successive builds represent and store every row given exactly once, and a
failed build leaves a tree that answers and resumes."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import tessaryn
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.plimset import ChunkLayer
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset, DMSchemaHDF5, DMSchemaSqlite
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.data.sql import DataManagerSqlite


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: None, raising=False)


def records(start, n, size=100):
    rng = np.random.default_rng(start)
    return [Dataset(np.arange(s, min(s + size, start + n)), rng.random((min(size, start + n - s), 3)))
            for s in range(start, start + n, size)]


def make_dm(path, n_jobs=1):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(path)))
    first = records(0, 10)[0]
    dm.init_from_dataset(first.ind, first.X)
    dm.set_cat_encoding_method(False)
    dm.n_jobs = n_jobs
    dm.verbose = 0
    return dm


def make_sqlite_dm(path):
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(path)))
    first = records(0, 10)[0]
    dm.init_from_dataset(first.ind, first.X)
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    return dm


def make_tree(dm):
    return CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=100,
                       sample_params=CoresetSampleParams(coreset_size=10), leaf_factor=2,
                       coreset_params={"random_state": 0}, save_all=True)


def represented(t):
    """The rows of the tree's leaves and buffer node, as stored."""
    dm = t.data_manager
    parts = [dm.get_by_nodes([leaf.chunk_node_id]).ind for leaf in t.tree[0]]
    if t.buffer_node is not None:
        parts.append(dm.get_by_nodes(["buffer"]).ind)
    return sorted(np.concatenate(parts).tolist()) if parts else []


def stored(dm):
    """Every row the store holds: its node tables and its buffer."""
    dm._clear_cache()
    parts = [ds.ind for ds in dm.read_data(10_000)]
    try:
        parts.append(dm.get_by_nodes(["buffer"]).ind)
    except LookupError:
        pass
    return sorted(np.concatenate(parts).tolist()) if parts else []


def n_represented(t):
    nodes = list(t.tree[0]) + ([t.buffer_node] if t.buffer_node is not None else [])
    return sum(int(node.n_represents_total) for node in nodes)


def leaf_rows(t):
    return [sorted(t.data_manager.get_by_nodes([leaf.chunk_node_id]).ind.tolist()) for leaf in t.tree[0]]


# ------------------------------------------------------------ rows across builds

@pytest.mark.parametrize("n_jobs", [1, 4])
def test_successive_partial_builds_represent_every_row_once(tmp_path, n_jobs):
    t = make_tree(make_dm(tmp_path / "s.h5", n_jobs))
    t.build(records(0, 430))
    assert len(t.tree[0]) == 4 and t.buffer_node is not None
    t.partial_build(records(430, 170))
    # the 30 buffered rows begin the next leaf
    assert leaf_rows(t)[4] == list(range(400, 500)) and leaf_rows(t)[5] == list(range(500, 600))
    assert t.buffer_node is None
    assert represented(t) == list(range(600)) == stored(t.data_manager)
    t.partial_build(records(600, 50))
    t.partial_build(records(650, 20))
    assert represented(t) == list(range(670)) == stored(t.data_manager)


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
@pytest.mark.parametrize("datasets", [None, []], ids=["None", "empty"])
def test_a_partial_build_without_rows_of_a_tree_that_holds_rows_is_refused(tmp_path, store, datasets):
    dm = make_dm(tmp_path / "s.h5") if store == "hdf5" else make_sqlite_dm(tmp_path / "s.db")
    t = make_tree(dm)
    t.build(records(0, 300))
    levels = [list(level) for level in t.tree]
    with pytest.raises(ValueError, match="no rows.*call build"):
        t.partial_build(datasets)
    assert t.tree == levels and n_represented(t) == 300
    if store == "hdf5":
        assert stored(dm) == list(range(300))
    t.partial_build(records(300, 50))
    assert n_represented(t) == 350


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_rebuilds_and_new_trees_from_the_store_keep_each_row_once(tmp_path, n_jobs):
    dm = make_dm(tmp_path / "s.h5", n_jobs)
    t = make_tree(dm)
    t.build(records(0, 430))
    t.build()  # a rebuild from its own store
    assert represented(t) == list(range(430)) == stored(dm)
    # a new tree on the store, without a buffer node of its own, reads the
    # buffered rows too
    fresh = make_tree(dm)
    fresh.build()
    assert represented(fresh) == list(range(430)) == stored(dm)
    assert fresh.buffer_node is not None and len(fresh.tree[0]) == 4
    # a partial build without rows of a tree without rows reads the store too
    other = make_tree(dm)
    other.partial_build()
    assert represented(other) == list(range(430)) == stored(dm)


def test_a_rebuild_that_turns_the_buffer_into_leaves_clears_the_stored_buffer(tmp_path):
    dm = make_dm(tmp_path / "s.h5")
    t = make_tree(dm)
    t.build(records(0, 450))
    t.chunk_size = 50
    t.build()
    assert t.buffer_node is None and len(t.tree[0]) == 9
    assert represented(t) == list(range(450)) == stored(dm)


# ------------------------------------------------------------ failed builds

def fail_chunk(monkeypatch, bad_index):
    real = ChunkLayer._create_node

    def create(self, dset, node_id=None, leaf_node_index=None):
        if leaf_node_index == bad_index:
            raise ValueError(f"chunk {bad_index} cannot be built")
        return real(self, dset, node_id=node_id, leaf_node_index=leaf_node_index)

    monkeypatch.setattr(ChunkLayer, "_create_node", create)


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_a_partial_build_whose_first_chunk_fails_keeps_the_buffer(tmp_path, monkeypatch, n_jobs):
    t = make_tree(make_dm(tmp_path / "s.h5", n_jobs))
    t.build(records(0, 430))
    buffer = t.buffer_node
    with monkeypatch.context() as m:
        fail_chunk(m, 0)
        with pytest.raises(ValueError, match="chunk 0"):
            t.partial_build(records(430, 70))
    assert t.buffer_node is buffer and represented(t) == list(range(430))
    t.partial_build(records(430, 70))
    assert represented(t) == list(range(500)) == stored(t.data_manager)


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_a_failed_rebuild_from_the_store_leaves_the_store_as_it_was(tmp_path, monkeypatch, n_jobs):
    dm = make_dm(tmp_path / "s.h5", n_jobs)
    t = make_tree(dm)
    t.build(records(0, 430))
    with monkeypatch.context() as m:
        fail_chunk(m, 2)
        with pytest.raises(ValueError, match="chunk 2"):
            t.build()
    assert stored(dm) == list(range(430))
    assert t.tree == [[]] and t.buffer_node is None
    t.build()
    assert represented(t) == list(range(430)) == stored(dm)


# ------------------------------------------------------------ threads

@pytest.mark.parametrize("n_jobs", [1, 4])
def test_two_threads_building_one_tree_take_turns(tmp_path, n_jobs):
    t = make_tree(make_dm(tmp_path / "s.h5", n_jobs))
    t.build(records(0, 50))
    errors = []

    def part(start):
        try:
            t.partial_build(records(start, 600))
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=part, args=(s,)) for s in (1000, 5000)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(300)
    assert not errors
    assert represented(t) == list(range(50)) + list(range(1000, 1600)) + list(range(5000, 5600))


def test_get_coreset_during_a_build_waits_for_it(tmp_path):
    t = make_tree(make_dm(tmp_path / "s.h5"))
    t.build(records(0, 400))
    errors, sizes = [], []

    def build():
        try:
            t.partial_build(records(400, 2000))
        except BaseException as e:  # reported below
            errors.append(e)

    th = threading.Thread(target=build)
    th.start()
    while th.is_alive():
        sizes.append(sum(int(leaf.n_represents_total) for leaf in t.tree[0]))
        t.get_coreset()
    th.join()
    assert not errors
    assert represented(t) == list(range(2400))


# Two trees on two files, each built in its own thread, over and over: the
# HDF5 library would fault without the process-wide lock, so this runs in a
# child interpreter.
TWO_TREES = r"""
import os, tempfile, threading
import numpy as np
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset, DMSchemaHDF5, DMSchemaSqlite
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.data.sql import DataManagerSqlite
folder = tempfile.mkdtemp()
errors = []

def one(k, n_jobs, round_):
    try:
        rng = np.random.default_rng(k)
        dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(folder, f"t{k}_{round_}.h5")))
        dm.init_from_dataset(np.arange(10), rng.random((10, 3)))
        dm.set_cat_encoding_method(False)
        dm.n_jobs = n_jobs
        dm.verbose = 0
        t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=50,
                        sample_params=CoresetSampleParams(coreset_size=5), leaf_factor=2, save_all=True)
        t.build([Dataset(np.arange(s, s + 50), rng.random((50, 3))) for s in range(0, 1000, 50)])
        assert len(t.tree[0]) == 20, len(t.tree[0])
        t.get_coreset()
    except BaseException as e:
        errors.append(repr(e))

for round_, n_jobs in enumerate((1, 1, 1, 3)):
    threads = [threading.Thread(target=one, args=(k, n_jobs, round_)) for k in range(4)]
    for th in threads: th.start()
    for th in threads: th.join()
assert not errors, errors[:3]
print("ok")
"""


def test_trees_on_different_stores_build_in_threads(tmp_path):
    env = dict(os.environ)
    env["TMPDIR"] = str(tmp_path)  # the child's stores go with this test's folder
    home = os.path.dirname(os.path.dirname(os.path.abspath(tessaryn.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [home, env.get("PYTHONPATH", "")] if p)
    proc = subprocess.run([sys.executable, "-c", TWO_TREES], capture_output=True, text=True, env=env,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().endswith("ok")


# A partial build on a full disk: the store refuses a node's arrays midway,
# or the index rows at the commit.  The failure is injected into PyTables in
# a child interpreter, where a store left in a bad state cannot take this
# process down.
FULL_DISK = r"""
import sys
import tables
sys.path.insert(0, sys.argv[4])
from test_tree_guard import records, make_dm, make_tree, represented, stored
path, where, n_jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
t = make_tree(make_dm(path, n_jobs))
t.build(records(0, 430))
levels = [len(level) for level in t.tree]
buffer = t.buffer_node
full = OSError(28, "No space left on device")
writes = [0]

# the first few nodes of the batch go in; with "no-room" only the first
# two leaves, whose index rows (the first holds the stored buffer's rows)
# still wait when the build fails
room = 4 if where == "no-room" else 20

def arrays(real):
    def write(self, *args, **kwargs):
        writes[0] += 1
        if writes[0] > room:
            raise full
        return real(self, *args, **kwargs)
    return write

def index_rows(real):
    def append(self, rows):
        if self._v_pathname.endswith("/indices/table"):
            raise full
        return real(self, rows)
    return append

# "no-room": no new array at all once the disk is full, not even the
# buffer a failed build would write back
patched = {"arrays": [(tables.File, "create_carray", arrays), (tables.File, "create_array", arrays)],
           "no-room": [(tables.File, "create_carray", arrays), (tables.File, "create_array", arrays),
                       (tables.File, "create_earray", arrays)],
           "commit": [(tables.Table, "append", index_rows)]}[where]
saved = [(owner, name, getattr(owner, name)) for owner, name, _ in patched]
for owner, name, wrap in patched:
    setattr(owner, name, wrap(getattr(owner, name)))
try:
    t.partial_build(records(1000, 2000))
except Exception as e:
    print("failed", type(e).__name__, e)
else:
    raise SystemExit("the partial build did not fail")
for owner, name, real in saved:
    setattr(owner, name, real)
# the tree is as before the batch, and every row it represents is stored
assert [len(level) for level in t.tree] == levels and t.buffer_node is buffer
assert represented(t) == list(range(430)), represented(t)
assert stored(t.data_manager) == list(range(430)), stored(t.data_manager)
# a retry of the batch represents each row once
t.partial_build(records(1000, 2000))
assert represented(t) == list(range(430)) + list(range(1000, 3000))
assert stored(t.data_manager) == represented(t)
print("ok")
"""


@pytest.mark.parametrize("n_jobs", [1, 4])
@pytest.mark.parametrize("where", ["arrays", "no-room", "commit"])
def test_a_partial_build_failing_on_a_full_disk_leaves_tree_and_store_agreeing(tmp_path, where, n_jobs):
    env = dict(os.environ)
    home = os.path.dirname(os.path.dirname(os.path.abspath(tessaryn.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [home, env.get("PYTHONPATH", "")] if p)
    proc = subprocess.run([sys.executable, "-c", FULL_DISK, str(tmp_path / "s.h5"), where, str(n_jobs),
                           os.path.dirname(__file__)], capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0, (proc.stdout + proc.stderr)[-3000:]
    assert "No space" in proc.stdout and proc.stdout.strip().endswith("ok")


# The same on a disk that is really full: a small file system of its own,
# filled beside the store, until a partial build fails; then the space is
# freed and the batch is built again.
REAL_FULL_DISK = r"""
import os, sys
sys.path.insert(0, sys.argv[4])
from test_tree_guard import records, make_dm, make_tree, represented, stored
path, filler, n_jobs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t = make_tree(make_dm(path, n_jobs))
t.build(records(0, 430))
filler_path = os.path.join(os.path.dirname(path), "filler")
with open(filler_path, "wb") as f:
    f.write(b"x" * filler)
done, start = list(range(430)), 1000
while True:
    try:
        t.partial_build(records(start, 2000))
    except Exception as e:
        print("failed", type(e).__name__, e)
        break
    done += list(range(start, start + 2000))
    start += 10000
    assert start < 10**6, "the disk never filled"
assert represented(t) == done, "the tree represents rows of the failed batch"
assert stored(t.data_manager) == done, "the store holds rows of the failed batch"
os.remove(filler_path)
t.partial_build(records(start, 2000))
done += list(range(start, start + 2000))
assert represented(t) == done and stored(t.data_manager) == done
print("ok")
"""



@pytest.mark.parametrize("filler,n_jobs", [(1_500_000, 1), (2_300_000, 4), (3_100_000, 1), (3_900_000, 4)])
def test_a_partial_build_on_a_really_full_disk_fails_cleanly_and_a_retry_stores_each_row_once(
        small_disk, filler, n_jobs):
    env = dict(os.environ)
    home = os.path.dirname(os.path.dirname(os.path.abspath(tessaryn.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [home, env.get("PYTHONPATH", "")] if p)
    proc = subprocess.run([sys.executable, "-c", REAL_FULL_DISK, str(small_disk / "s.h5"), str(filler),
                           str(n_jobs), os.path.dirname(__file__)], capture_output=True, text=True, env=env,
                          timeout=600)
    assert proc.returncode == 0, (proc.stdout + proc.stderr)[-3000:]
    assert "No space left on device" in proc.stdout and proc.stdout.strip().endswith("ok")
