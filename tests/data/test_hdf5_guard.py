"""The HDF5 store under threads, on damaged files and when saving: every use
of the HDF5 stack runs under one process-wide lock, damaged node data gives
an error instead of wrong rows, a missing index table is named, and a save
never replaces a file that is not its own."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
import tables

import tessaryn
from tessaryn.common import ThreadPoolManager, hdf5_lock
from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5


def make_dm(db_file):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(db_file)))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(3)]
    dm.data_params.target = TargetField("t", dtype="int64")
    return dm


def rows(ind):
    ind = np.asarray(ind)
    return Dataset(ind, (ind[:, None] * 10 + np.arange(3)).astype(float), ind % 2)


def child_env(tmp):
    env = dict(os.environ)
    env["TMPDIR"] = str(tmp)  # the child's stores go with the test's folder
    home = os.path.dirname(os.path.dirname(os.path.abspath(tessaryn.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [home, env.get("PYTHONPATH", "")] if p)
    return env


def run_child(script, tmp, timeout=600):
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=child_env(tmp),
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


# ------------------------------------------------------------ one lock for the process

def test_the_parallel_roads_store_lock_is_the_hdf5_lock():
    lock = hdf5_lock()
    assert ThreadPoolManager().dm_lock is lock
    # re-entrant: a store operation inside a held lock does not block
    with lock, lock:
        pass


def test_a_store_operation_waits_for_the_hdf5_lock(tmp_path):
    dm = make_dm(tmp_path / "s.h5")
    done = threading.Event()
    with hdf5_lock():
        th = threading.Thread(target=lambda: (dm.save_selected_samples(rows([1, 2]), None, node_id="a"),
                                              done.set()))
        th.start()
        assert not done.wait(0.3)
    th.join(30)
    assert done.is_set() and dm.get_by_nodes(["a"]).ind.tolist() == [1, 2]


# Threads writing and reading many stores (and one shared store) at once: the
# HDF5 library is not safe for that without the lock, so a fault would take
# the child down.
THREADS = r"""
import os, sys, tempfile, threading
import numpy as np
from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5

folder = tempfile.mkdtemp()
errors = []

def make(name):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(folder, name)))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(3)]
    dm.data_params.target = TargetField("t", dtype="int64")
    return dm

shared = make("shared.h5")

def work(k):
    try:
        own = make(f"s{k}.h5")
        for r in range(12):
            ind = np.arange(k * 10000 + r * 50, k * 10000 + r * 50 + 50)
            ds = Dataset(ind, ind[:, None] * np.ones((1, 3)), ind % 2)
            for dm, node in ((own, f"n{r}"), (shared, f"k{k}_{r}")):
                dm.save_selected_samples(ds, None, node_id=node)
                got = dm.get_by_index(ind)
                assert sorted(got.ind.tolist()) == ind.tolist(), (k, r)
                assert np.array_equal(dm.get_by_nodes([node]).X[:, 0], ind), (k, r)
    except BaseException as e:
        errors.append(repr(e))

threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
for t in threads: t.start()
for t in threads: t.join()
assert not errors, errors[:3]
shared._clear_cache()
assert len(shared.get_by_index(np.arange(60000)).ind) == 6 * 12 * 50
print("ok")
"""


def test_threads_on_many_stores_and_one_shared_store_hold(tmp_path):
    assert run_child(THREADS, tmp_path).strip().endswith("ok")


# ------------------------------------------------------------ checksums

def flip_in_dataset(path, key):
    """Flip one byte inside the stored data of the dataset `key`."""
    import h5py
    with h5py.File(path, "r") as f:
        d = f[key]
        offset = d.id.get_chunk_info(0).byte_offset if d.chunks else d.id.get_offset()
        size = d.id.get_storage_size()
    with open(path, "r+b") as fh:
        fh.seek(offset + size // 2)
        b = fh.read(1)
        fh.seek(offset + size // 2)
        fh.write(bytes([b[0] ^ 0x10]))


@pytest.mark.parametrize("key, read", [
    ("/data/X/table_a", lambda dm: dm.get_by_nodes(["a"])),
    ("/data/idx/table_a", lambda dm: dm.get_by_nodes(["a"])),
    ("/data/indices/table", lambda dm: dm.get_by_index([5, 6])),
])
def test_a_flipped_bit_in_node_data_is_an_error_not_wrong_rows(tmp_path, key, read):
    path = str(tmp_path / "s.h5")
    dm = make_dm(path)
    dm.save_selected_samples(rows(np.arange(200)), None, node_id="a")
    with tables.File(path, "r") as h:
        assert h.get_node(key).filters.fletcher32
    flip_in_dataset(path, key)
    dm._clear_cache()
    with pytest.raises((tables.HDF5ExtError, OSError, RuntimeError)):
        read(dm)


def test_arrays_written_without_checksums_keep_reading(tmp_path):
    path = str(tmp_path / "s.h5")
    dm = make_dm(path)
    dm.save_selected_samples(rows([1, 2, 3]), None, node_id="a")
    with tables.File(path, "a") as h:
        X = h.get_node("/data/X/table_a").read()
        h.remove_node("/data/X", "table_a")
        h.create_array("/data/X", "table_a", obj=X)
        assert not h.get_node("/data/X/table_a").filters.fletcher32
    assert np.array_equal(dm.get_by_nodes(["a"]).X, rows([1, 2, 3]).X)


def test_an_empty_node_is_stored_and_read(tmp_path):
    dm = make_dm(tmp_path / "s.h5")
    dm._add(np.array([], dtype=np.int64), np.empty((0, 3)), np.array([], dtype=np.int64), node_id="e")
    dm.save_selected_samples(rows([1]), None, node_id="a")
    assert len(dm.get_by_nodes(["e"]).ind) == 0


# ------------------------------------------------------------ a missing index table

def test_a_missing_index_table_is_named(tmp_path):
    path = str(tmp_path / "s.h5")
    dm = make_dm(path)
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    with tables.File(path, "a") as h:
        h.remove_node("/data/indices", recursive=True)
    dm._clear_cache()
    for call in (lambda: dm.get_by_index([1]), lambda: dm.replace([1], rows([1]).X, rows([1]).y)):
        with pytest.raises(AssertionError, match="Cache is None after reading it") as info:
            call()
        assert path in str(info.value) and "/data/indices" in str(info.value)
    with pytest.raises(KeyError) as info:
        next(iter(dm.read_data(10)))
    assert path in str(info.value) and "/data/indices" in str(info.value)


# ------------------------------------------------------------ saves

def test_a_save_never_replaces_another_file(tmp_path):
    a = make_dm(tmp_path / "a" / "store.h5")
    a.save_selected_samples(rows([1, 2]), None, node_id="n")
    b = make_dm(tmp_path / "b" / "store.h5")
    b.save_selected_samples(rows([7, 8, 9]), None, node_id="n")
    before = open(b.db_file, "rb").read()
    with pytest.raises(FileExistsError) as info:
        a.save(str(tmp_path / "b"))
    assert info.value.filename == str(tmp_path / "b" / "store.h5")
    assert open(b.db_file, "rb").read() == before
    assert sorted(b.get_by_index([7, 8, 9]).ind.tolist()) == [7, 8, 9]
    # no temporary file is left behind
    assert os.listdir(tmp_path / "b") == ["store.h5"]


def test_a_store_replaces_its_own_earlier_save(tmp_path):
    dm = make_dm(tmp_path / "work" / "store.h5")
    dm.save_selected_samples(rows([1, 2]), None, node_id="n")
    out = tmp_path / "out"
    out.mkdir()
    dm.save(str(out))
    dm.save_selected_samples(rows([3]), None, node_id="m")
    dm.save(str(out))
    assert os.listdir(out) == ["store.h5"]
    copy = make_dm(out / "store.h5")
    assert sorted(copy.get_by_index([1, 2, 3]).ind.tolist()) == [1, 2, 3]
    # a store loaded from a save may save back over it
    loaded = DataManagerHDF5.load(copy.schema, working_directory=str(tmp_path / "w2"), load_dir=str(out))
    loaded.save(str(out))


def test_a_failed_save_leaves_no_file(tmp_path, monkeypatch):
    import shutil
    dm = make_dm(tmp_path / "work" / "store.h5")
    dm.save_selected_samples(rows([1, 2]), None, node_id="n")
    out = tmp_path / "out"
    out.mkdir()
    real = shutil.copyfile

    def cut(src, dst, *a, **k):
        real(src, dst, *a, **k)
        with open(dst, "r+b") as f:
            f.truncate(100)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(shutil, "copyfile", cut)
    with pytest.raises(OSError, match="No space"):
        dm.save(str(out))
    assert os.listdir(out) == []


def test_reading_hdf5_input_files_takes_the_hdf5_lock(tmp_path):
    import pandas as pd
    from tessaryn.data.manager import DataManagerBase
    src = str(tmp_path / "in.h5")
    pd.DataFrame({"a": [1, 2, 3]}).to_hdf(src, key="d", format="table")
    got = []
    with hdf5_lock():
        th = threading.Thread(target=lambda: got.extend(DataManagerBase.read_file(src, reader_f=pd.read_hdf)))
        th.start()
        th.join(0.3)
        assert th.is_alive() and not got
    th.join(30)
    assert len(got) == 1 and got[0]["a"].tolist() == [1, 2, 3]
