"""The HDF5 store gives back the space of the objects it removed.  A stream of
partial builds writes the buffer's rows again with every call and drops them
once they make a leaf; the store file stays near what one build of the same
rows leaves, keeps every row with its checksum, and a compaction that fails
or is cut short leaves the store as it was."""
import os
import pathlib
import subprocess
import sys

import h5py
import numpy as np
import pytest
import tables

import tessaryn
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, PropertyField, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5

ROWS = 12_000
CALLS = 20
X = np.random.default_rng(0).random((ROWS, 16))


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: None, raising=False)


def records(start, stop, size=500):
    return [Dataset(np.arange(s, min(s + size, stop)), X[s:min(s + size, stop)])
            for s in range(start, stop, size)]


def make_tree(path, n_jobs=1, save_all=True):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(path)))
    first = records(0, 10)[0]
    dm.init_from_dataset(first.ind, first.X)
    dm.set_cat_encoding_method(False)
    dm.n_jobs = n_jobs
    dm.verbose = 0
    return CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=3_000,
                       sample_params=CoresetSampleParams(coreset_size=50), leaf_factor=2,
                       coreset_params={"random_state": 0}, save_all=save_all)


def stream(t, calls=CALLS, start=0):
    """Partial builds of ROWS / CALLS rows each; the file's size after each."""
    step = ROWS // CALLS
    sizes = []
    for k in range(start, start + calls):
        t.partial_build(records(k * step, (k + 1) * step))
        sizes.append(os.path.getsize(t.data_manager.db_file))
    return sizes


def one_build_size(path, rows=ROWS, save_all=True):
    t = make_tree(path, save_all=save_all)
    t.build(records(0, rows))
    return os.path.getsize(path)


def stored_rows(dm):
    """Every row of the store's node tables and buffer, by index value."""
    dm._clear_cache()
    parts = [ds for ds in dm.read_data(100_000)]
    try:
        parts.append(dm.get_by_nodes(["buffer"]))
    except LookupError:
        pass
    ind = np.concatenate([p.ind for p in parts])
    order = np.argsort(ind)
    return ind[order], np.concatenate([p.X for p in parts])[order]


def save(dm, folder):
    folder.mkdir(exist_ok=True)
    dm.save(folder)


def cut_copies(folder):
    return [p.name for p in pathlib.Path(folder).iterdir() if ".compact-" in p.name]


@pytest.mark.parametrize("n_jobs", [1, 4])
def test_a_stream_of_partial_builds_keeps_the_store_near_one_builds_size(tmp_path, n_jobs):
    one = one_build_size(tmp_path / "one.h5", save_all=False)
    t = make_tree(tmp_path / "stream.h5", n_jobs, save_all=False)
    sizes = stream(t)
    assert sizes[-1] <= 2 * one, (sizes, one)
    # no growth from one chunk's worth of calls to the next
    half = len(sizes) // 2
    assert max(sizes[half:]) <= 1.25 * max(sizes[:half]), sizes
    # the stored rows are the given ones, with their checksums
    ind, values = stored_rows(t.data_manager)
    assert len(np.unique(ind)) == len(ind) > 0
    np.testing.assert_array_equal(values, X[ind])
    with tables.File(t.data_manager.db_file, "r") as h:
        arrays = [a for a in h.walk_nodes("/data/X", "Leaf")]
        assert arrays and all(a.filters.fletcher32 for a in arrays)
    assert cut_copies(tmp_path) == []


def test_a_streams_stored_rows_and_held_values_are_those_of_one_build(tmp_path):
    one = make_tree(tmp_path / "one.h5")
    one.build(records(0, ROWS))
    t = make_tree(tmp_path / "stream.h5")
    stream(t)
    t.data_manager.commit()
    asked = np.arange(-2, ROWS + 2)
    for dm in (t.data_manager, make_tree(tmp_path / "stream.h5").data_manager):
        for got, want in zip(stored_rows(dm), stored_rows(one.data_manager)):
            np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(dm._held_indices(asked), np.arange(ROWS))


def test_a_compacted_store_builds_on_saves_and_loads_with_every_row(tmp_path):
    path = tmp_path / "s.h5"
    t = make_tree(path)
    stream(t, calls=1)
    first = os.stat(path).st_ino
    stream(t, calls=12, start=1)  # ends with rows in the buffer
    assert os.stat(path).st_ino != first  # compacted on the way
    assert t.buffer_node is not None
    before = t.get_coreset()
    save(t.data_manager, tmp_path / "saved")
    n = ROWS * 13 // CALLS
    for stored in (path, tmp_path / "saved" / "s.h5"):
        ind, values = stored_rows(make_tree(stored).data_manager)
        assert ind.tolist() == list(range(n))
        np.testing.assert_array_equal(values, X[:n])
    after = t.get_coreset()
    assert after["ind"].tolist() == before["ind"].tolist()
    np.testing.assert_array_equal(after["w"], before["w"])


def dump(path):
    """Every object of the file: its attributes and, for a dataset, its type,
    layout, checksum filter and values."""
    out = {}
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            attrs = {k: repr(obj.attrs[k]) for k in obj.attrs}
            if isinstance(obj, h5py.Dataset):
                data = obj[()]
                data = [repr(x.tolist()) for x in data] if data.dtype.kind == "O" else data.tobytes()
                out[name] = (attrs, str(obj.dtype), obj.shape, obj.chunks, obj.fletcher32, data)
            else:
                out[name] = attrs
        f.visititems(visit)
        out["/"] = {k: repr(f.attrs[k]) for k in f.attrs}
    return out


@pytest.mark.parametrize("text_ids", [False, True], ids=["int ids", "text ids"])
def test_a_compaction_copies_every_kind_of_stored_object_as_it_is(tmp_path, text_ids):
    path = tmp_path / "s.h5"
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(path)))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(3)]
    dm.data_params.target = TargetField("t", dtype="int64")
    dm.data_params.properties = [PropertyField("name"), PropertyField("score")]
    dm.data_params_internal.array_features_ = [1]

    def ids(values):
        return np.array([f"r{v}\u00e9" for v in values]) if text_ids else np.asarray(values)
    cells = np.empty((3, 3), dtype=object)
    cells[:] = [[0.0, None, 2.0], [10.0, None, 12.0], [20.0, None, 22.0]]
    cells[0, 1], cells[1, 1], cells[2, 1] = np.array([1.0, 3.0]), [2, None, 5], np.array([7])
    props = np.array([["a", 0.5], ["b", 1.5], ["c", 2.5]], dtype=object)
    dm.save_selected_samples(Dataset(ids([1, 2, 3]), cells, np.array([0, 1, 0]), None, props), None,
                             node_id="n")
    n = 40_000  # a buffer whose removal leaves most of the file empty
    dm.save_selected_samples_async(
        Dataset(ids(np.arange(100, 100 + n)), np.zeros((n, 3)), np.zeros(n, dtype=np.int64)), None,
        node_id="buffer", is_buffer=True)
    dm.commit()
    before = {k: v for k, v in dump(path).items() if "buffer" not in k}
    first = os.stat(path).st_ino
    dm.clear_buffer()
    assert os.stat(path).st_ino != first
    assert dump(path) == before


def failing_copy(monkeypatch):
    def fail(self, source, dest, name=None, **kwargs):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(h5py.Group, "copy", fail)


@pytest.mark.parametrize("cause", ["copy fails", "file open in the process"])
def test_a_compaction_that_cannot_be_made_leaves_the_store_as_it_was(tmp_path, monkeypatch, cause):
    one = one_build_size(tmp_path / "one.h5", ROWS // 2)
    path = tmp_path / "s.h5"
    t = make_tree(path)
    with monkeypatch.context() as m:
        failing_copy(m)
        bloated = stream(t, calls=10)[-1]
    if cause == "copy fails":
        with monkeypatch.context() as m:
            failing_copy(m)
            save(t.data_manager, tmp_path / "saved")
    else:
        with h5py.File(path, "r"):
            save(t.data_manager, tmp_path / "saved")
    assert os.path.getsize(path) == bloated
    assert cut_copies(tmp_path) == []
    ind, values = stored_rows(t.data_manager)
    assert ind.tolist() == list(range(ROWS // 2))
    np.testing.assert_array_equal(values, X[:ROWS // 2])
    # once it can, the next look at the file makes it
    save(t.data_manager, tmp_path / "saved")
    assert os.path.getsize(path) <= 1.25 * one < bloated
    assert stored_rows(t.data_manager)[0].tolist() == list(range(ROWS // 2))


KILLED_IN_COPY = """
import os, signal, sys
import h5py
sys.path.insert(0, {tests!r})
import test_hdf5_compact as c
copy = h5py.Group.copy
def copy_then_die(self, *args, **kwargs):
    copy(self, *args, **kwargs)
    os.kill(os.getpid(), signal.SIGKILL)
h5py.Group.copy = copy_then_die
t = c.make_tree({path!r})
c.stream(t, calls=10)
"""


def test_a_process_killed_while_compacting_leaves_the_store_whole(tmp_path):
    path = tmp_path / "s.h5"
    home = os.path.dirname(os.path.dirname(os.path.abspath(tessaryn.__file__)))
    env = dict(os.environ, PYTHONPATH=home)
    code = KILLED_IN_COPY.format(tests=os.path.dirname(__file__), path=str(path))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == -9, r.stderr[-3000:]
    assert len(cut_copies(tmp_path)) == 1
    # the rows of every call the store acknowledged before the kill
    t = make_tree(path)
    ind, values = stored_rows(t.data_manager)
    assert len(ind) and ind.tolist() == list(range(len(ind)))
    np.testing.assert_array_equal(values, X[:len(ind)])
    # the next compaction removes the cut copy
    save(t.data_manager, tmp_path / "saved")
    assert cut_copies(tmp_path) == []
    assert stored_rows(t.data_manager)[0].tolist() == ind.tolist()
