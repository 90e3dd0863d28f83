"""A failed build on the SQLite store: the rows it added leave the store
again, so that the store holds what the tree represents and a retry of the
batch stores the retried values."""
import os
import sqlite3
import subprocess
import sys

import numpy as np
import pytest

import tessaryn
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.plimset import ChunkLayer
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset, DMSchemaSqlite
from tessaryn.data.sql import DataManagerSqlite


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: None, raising=False)


class CappedStore(DataManagerSqlite):
    """A store whose database file may not grow past `cap` pages while the
    cap is set: writes then fail as on a full disk."""
    cap = None

    def _connect(self):
        conn = super()._connect()
        if self.cap is not None:
            conn.execute(f"PRAGMA max_page_count = {self.cap}")
        return conn

    def pages(self):
        conn = super()._connect()
        try:
            return conn.execute("PRAGMA page_count").fetchone()[0]
        finally:
            conn.close()


def records(start, n, size=100, shift=0.0):
    rng = np.random.default_rng(start)
    return [Dataset(np.arange(s, min(s + size, start + n)), rng.random((min(size, start + n - s), 3)) + shift)
            for s in range(start, start + n, size)]


def make_dm(path):
    dm = CappedStore(DMSchemaSqlite(db_file=str(path)))
    first = records(0, 10)[0]
    dm.init_from_dataset(first.ind, first.X)
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    return dm


def make_tree(dm):
    return CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=100,
                       sample_params=CoresetSampleParams(coreset_size=10), leaf_factor=2,
                       coreset_params={"random_state": 0}, save_all=True)


def table(dm, name, columns):
    conn = DataManagerSqlite._connect(dm)
    try:
        return conn.execute(f'SELECT {columns} FROM "{name}" ORDER BY rowid').fetchall()
    finally:
        conn.close()


def represented(t):
    """How many rows the tree's leaves and buffer node represent."""
    nodes = list(t.tree[0]) + ([t.buffer_node] if t.buffer_node is not None else [])
    return sum(int(node.n_represents_total) for node in nodes)


def fail_chunk(monkeypatch, bad_index):
    real = ChunkLayer._create_node

    def create(self, dset, node_id=None, leaf_node_index=None):
        if leaf_node_index == bad_index:
            raise ValueError(f"chunk {bad_index} cannot be built")
        return real(self, dset, node_id=node_id, leaf_node_index=leaf_node_index)

    monkeypatch.setattr(ChunkLayer, "_create_node", create)


@pytest.mark.parametrize("failure", ["full-disk", "chunk", "commit"])
def test_a_failed_partial_build_takes_its_rows_out_and_a_retry_stores_the_retried_values(
        tmp_path, monkeypatch, failure):
    # Before: the rows the failed batch had written stayed, and the retry,
    # whose rows the store skipped as stored already, kept the old values.
    dm = make_dm(tmp_path / "s.db")
    t = make_tree(dm)
    t.build(records(0, 430))
    data_before = table(dm, "data", "*")
    levels, buffer = [len(level) for level in t.tree], t.buffer_node
    with monkeypatch.context() as m:
        if failure == "chunk":
            fail_chunk(m, 6)
        elif failure == "commit":
            # The store cannot keep the build once every node is made: SQLite
            # takes the transaction back and the commit fails.
            keep = dm._end_write_log

            def refuse(token):
                if len(t.tree[0]) == levels[0]:  # not the end of the batch's build
                    return keep(token)
                dm._undo_write_log(token)
                raise sqlite3.OperationalError("database or disk is full")
            m.setattr(dm, "_end_write_log", refuse)
        else:
            dm.cap = dm.pages() + 8  # a few leaves of the batch fit
        with pytest.raises(Exception, match="chunk 6|full"):
            t.partial_build(records(1000, 2000))
        dm.cap = None
    assert [len(level) for level in t.tree] == levels and t.buffer_node is buffer
    assert table(dm, "data", "*") == data_before

    retried = records(1000, 2000, shift=1000.0)
    t.partial_build(retried)
    assert represented(t) == 2430
    assert sorted(r[0] for r in table(dm, "data", "index_column")) == list(range(430)) + list(range(1000, 3000))
    stored = dm.get_by_index(np.arange(1000, 3000))
    assert len(stored.ind) == 2000
    expected = np.concatenate([r.X for r in retried])[stored.ind - 1000]
    np.testing.assert_allclose(stored.X, expected)
    # the rows before the batch are untouched, the buffer's among them
    assert table(dm, "data", "*")[:len(data_before)] == data_before


def test_a_failed_first_build_into_an_empty_tree_keeps_the_leaves_it_built(tmp_path, monkeypatch):
    dm = make_dm(tmp_path / "s.db")
    t = make_tree(dm)
    with monkeypatch.context() as m:
        fail_chunk(m, 3)
        with pytest.raises(ValueError, match="chunk 3"):
            t.build(records(0, 500))
    assert represented(t) == 300
    assert sorted(r[0] for r in table(dm, "data", "index_column")) == list(range(300))


# A disk that is really full: a small file system of its own, filled beside
# the store, until a partial build fails; the batch is built again once
# space is freed (also when taking the failed batch's rows out failed for
# want of space: they go before the next build writes).
REAL_FULL_DISK = r"""
import os, sys
import numpy as np
sys.path.insert(0, sys.argv[3])
from test_tree_guard_sqlite import records, make_dm, make_tree, represented, table
path, filler = sys.argv[1], int(sys.argv[2])
dm = make_dm(path)
t = make_tree(dm)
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
assert represented(t) == len(done), "the tree represents rows of the failed batch"
if sys.argv[4] == "exit":
    print("ok")
    sys.exit(0)  # what the process leaves is read by the caller
os.remove(filler_path)
retried = records(start, 2000, shift=1000.0)
t.partial_build(retried)
done += list(range(start, start + 2000))
assert represented(t) == len(done)
assert sorted(r[0] for r in table(dm, "data", "index_column")) == done, "rows of the failed batch stayed"
stored = dm.get_by_index(np.arange(start, start + 2000))
np.testing.assert_allclose(stored.X, np.concatenate([r.X for r in retried])[stored.ind - start])
print("ok")
"""


def stored_index(path):
    """The index values of the data table, as another process finds them."""
    conn = sqlite3.connect(path)
    try:
        return sorted(r[0] for r in conn.execute('SELECT index_column FROM "data"'))
    finally:
        conn.close()


def child_env():
    env = dict(os.environ)
    home = os.path.dirname(os.path.dirname(os.path.abspath(tessaryn.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [home, env.get("PYTHONPATH", "")] if p)
    return env


@pytest.mark.parametrize("then", ["retry", "exit"])
@pytest.mark.parametrize("filler", [3_000_000, 4_000_000, 5_000_000])
def test_a_partial_build_on_a_really_full_disk_takes_its_rows_out(small_disk, filler, then):
    # "exit": the process ends right after the failure, the disk still full.
    # Before, the rows of the failed batch, which could not be taken out for
    # want of space, then stayed in the file.
    proc = subprocess.run([sys.executable, "-c", REAL_FULL_DISK, str(small_disk / "s.db"), str(filler),
                           os.path.dirname(__file__), then], capture_output=True, text=True,
                          env=child_env(), timeout=600)
    assert proc.returncode == 0, (proc.stdout + proc.stderr)[-3000:]
    assert "full" in proc.stdout and proc.stdout.strip().endswith("ok")
    if then == "exit":
        os.remove(small_disk / "filler")
        stored = stored_index(small_disk / "s.db")
        assert stored[:430] == list(range(430))
        # every batch after the first build is stored whole (it succeeded) or not at all
        batches = {}
        for v in stored[430:]:
            batches[v - v % 10000] = batches.get(v - v % 10000, 0) + 1
        assert set(batches.values()) == {2000}, batches


# A process killed in the middle of a long partial build, at a chosen point
# (the writes of some leaves made, every leaf made but the build not yet
# kept, or the kill within a write): the store holds exactly the rows of the
# earlier builds.
KILLED = r"""
import os, signal, sys
sys.path.insert(0, sys.argv[3])
from tessaryn.core.tree.plimset import ChunkLayer
from tessaryn.data.sql import DataManagerSqlite
from test_tree_guard_sqlite import records, make_dm, make_tree
path, point = sys.argv[1], sys.argv[2]
dm = make_dm(path)
t = make_tree(dm)
t.build(records(0, 430))
t.partial_build(records(1000, 600))
die = lambda: os.kill(os.getpid(), signal.SIGKILL)
if point.startswith("leaf"):
    real = ChunkLayer._create_node
    def create(self, dset, node_id=None, leaf_node_index=None):
        if leaf_node_index == int(point[4:]):
            dm.commit()  # the leaves before are written
            die()
        return real(self, dset, node_id=node_id, leaf_node_index=leaf_node_index)
    ChunkLayer._create_node = create
elif point == "all-leaves":
    real_commit = DataManagerSqlite.commit
    def commit(self):
        real_commit(self)
        if len(t.tree[0]) > 20:
            die()
    dm.commit = commit.__get__(dm)
elif point == "in-write":
    real_add = DataManagerSqlite._add
    written = []
    def add(self, table_name, data, index=True):
        real_add(self, table_name, data, index)
        written.append(len(data))
        if len(written) == 7:
            die()
    dm._add = add.__get__(dm)
t.partial_build(records(2000, 4000))
print("not killed")
"""


@pytest.mark.parametrize("point", ["leaf1", "leaf25", "all-leaves", "in-write"])
def test_a_killed_partial_build_leaves_the_rows_of_the_earlier_builds_only(tmp_path, point):
    path = tmp_path / "s.db"
    proc = subprocess.run([sys.executable, "-c", KILLED, str(path), point, os.path.dirname(__file__)],
                          capture_output=True, text=True, env=child_env(), timeout=600)
    assert proc.returncode == -9, (proc.stdout + proc.stderr)[-3000:]
    assert stored_index(path) == list(range(430)) + list(range(1000, 1600))
