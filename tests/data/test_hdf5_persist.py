"""The HDF5 store read whole in blocks, the buffer node's rows cleared, and
the store's parameters, saving and loading."""
import shutil

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

from _support import run_python
from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, PropertyField, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5


def make_dm(db_file, array_features=None, save_orig=False):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=db_file))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(3)]
    dm.dataset_schema.target_col = Column("t")
    dm.data_params.target = TargetField("t", dtype="int64")
    dm.data_params.properties = [PropertyField("name")]
    dm.dataset_schema.properties_cols = [Column("name")]
    dm.data_params_internal.array_features_ = array_features
    if save_orig:
        dm.data_params.save_orig = True
        dm.schema.data_schema.columns = [Column("raw", dtype="int64")]
        dm.schema.data_schema.index_col = "index_column"
    return dm


def rows(ind, arrays=False):
    ind = np.asarray(ind)
    X = (ind[:, None] * 10 + np.arange(3)).astype(float)
    if arrays:
        X = X.astype(object)
        for r in range(len(ind)):
            X[r, 1] = np.array([ind[r]])
    return Dataset(ind, X, ind % 2, None, np.array([[f"p{v}"] for v in ind], dtype=object),
                   (ind * 100)[:, None])


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store.h5")


def keys(path):
    """The store's objects named after the buffer."""
    found = []
    with h5py.File(path, "r") as f:
        f.visit(found.append)
    return {"/" + p for p in found if p.rsplit("/", 1)[-1] in ("table_buffer", "indices_buffer")}


# ------------------------------------------------------------ read_data

@pytest.fixture
def filled(path):
    """250 index rows over three nodes, and a buffer node."""
    dm = make_dm(path)
    dm.save_selected_samples(rows(np.arange(0, 120)), None, node_id="a")
    dm.save_selected_samples(rows(np.arange(1000, 1100)), None, node_id="b")
    dm.save_selected_samples(rows(np.arange(500, 530)), None, node_id="c")
    dm.save_selected_samples_async(rows([7000, 7001]), None, node_id="buffer", is_buffer=True)
    return dm


def all_index_values(path):
    with pd.HDFStore(path, "r") as s:
        return s["/data/indices"]["index_column"].tolist()


def test_blocks_follow_the_index_table(filled, path):
    order = all_index_values(path)
    blocks = list(filled.read_data(100))
    assert [len(b.ind) for b in blocks] == [100, 100, 50]
    for k, b in enumerate(blocks):
        assert sorted(b.ind.tolist()) == sorted(order[k * 100:(k + 1) * 100])
        np.testing.assert_array_equal(b.X[:, 0], b.ind * 10.0)
    assert 7000 not in np.concatenate([b.ind for b in blocks])  # the buffer is never read


def test_removed_rows_leave_blocks_short_or_empty(filled):
    filled.remove(np.arange(1000, 1100))
    blocks = list(filled.read_data(100))
    assert [len(b.ind) for b in blocks] == [100, 20, 30]
    assert not np.isin(np.concatenate([b.ind for b in blocks]), np.arange(1000, 1100)).any()


def test_read_data_is_lazy_and_counts_at_the_first_pull(path):
    dm = make_dm(path)
    blocks = dm.read_data(2)  # no file yet: nothing is read before a pull
    dm.save_selected_samples(rows([1, 2, 3]), None, node_id="a")
    first = next(blocks)
    dm.save_selected_samples(rows([4, 5]), None, node_id="b")  # after the count
    rest = list(blocks)
    assert first.ind.tolist() == [1, 2] and [b.ind.tolist() for b in rest] == [[3]]


def test_empty_index_table_gives_no_blocks(path):
    dm = make_dm(path)
    dm.save_selected_samples(rows([1]), None, node_id="a")
    with pd.HDFStore(path, "a") as s:
        s.remove("/data/indices", where="index_column >= 0")
    assert list(dm.read_data(10)) == []


def test_store_without_index_table_fails_at_the_first_pull(path):
    dm = make_dm(path)
    dm.save_selected_samples_async(rows([1]), None, node_id="buffer", is_buffer=True)
    blocks = dm.read_data(10)
    with pytest.raises(KeyError, match="/data/indices"):
        next(blocks)


@pytest.mark.parametrize("size, error", [
    (0, ValueError), (-3, ValueError), (1.5, TypeError), ("10", TypeError), (True, TypeError),
])
def test_block_size_must_be_a_positive_integer(filled, size, error):
    with pytest.raises(error, match="chunk_size"):
        filled.read_data(size)


def test_block_size_as_numpy_integer(filled):
    assert sum(len(b.ind) for b in filled.read_data(np.int64(1000))) == 250


# ------------------------------------------------------------ clear_buffer

def test_clear_buffer_removes_every_buffer_object(path):
    dm = make_dm(path, array_features=[1], save_orig=True)
    dm.save_selected_samples(rows([1, 2], arrays=True), None, node_id="a")
    dm.save_selected_samples_async(rows([8, 9], arrays=True), None, node_id="buffer", is_buffer=True)
    assert dm.get_by_index([9, 1]).ind.tolist() == [1, 9]
    assert keys(path) == {"/data/indices_buffer", "/data/idx/table_buffer", "/data/X/table_buffer",
                          "/data/y/table_buffer", "/data/Array/f1/table_buffer",
                          "/props/table_buffer", "/orig/table_buffer"}
    assert dm.clear_buffer() is None
    assert keys(path) == set() and dm.index_cache is None
    # The other node is untouched and the buffer can be written again.
    assert dm.get_by_index([9, 1]).ind.tolist() == [1]
    assert dm.get_by_nodes(["a"], with_props=True).props.tolist() == [["p1"], ["p2"]]
    dm.save_selected_samples_async(rows([5], arrays=True), None, node_id="buffer", is_buffer=True)
    ds = dm.get_by_nodes(["buffer"])
    assert ds.ind.tolist() == [5] and ds.X[0, 1].tolist() == [5]


def test_clear_buffer_without_a_buffer_keeps_the_index_cache(path):
    dm = make_dm(path)
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    dm.index_cache = marker = pd.DataFrame({"x": [1]})
    dm.clear_buffer()
    assert dm.index_cache is marker
    assert dm.get_by_nodes(["a"]).ind.tolist() == [1, 2]


def test_clear_buffer_without_the_root_group_fails_and_changes_nothing(path):
    frame = pd.DataFrame({"index_column": [1], "table_idx": [1], "idx": [0]})
    with pd.HDFStore(path, "w") as s:
        s.put("/other/indices_buffer", frame)
    dm = make_dm(path)
    with pytest.raises(tables.NoSuchNodeError, match="/data"):
        dm.clear_buffer()
    with pd.HDFStore(path, "r") as s:
        assert s.keys() == ["/other/indices_buffer"]


def test_clear_buffer_on_a_missing_file_creates_nothing(tmp_path):
    dm = make_dm(str(tmp_path / "sub" / "store.h5"))
    with pytest.raises(tables.NoSuchNodeError):
        dm.clear_buffer()
    assert not (tmp_path / "sub").exists()


def test_close_does_nothing(filled):
    assert filled._close() is None
    assert filled.get_by_nodes(["c"]).ind.tolist()[:2] == [500, 501]


# ------------------------------------------------------------ parameters

def month(value):
    """A module-level granularity."""
    return value


@pytest.fixture
def seq_dm(path):
    dm = make_dm(path)
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    return dm


def test_params_name_the_saved_copy_after_a_save(seq_dm, path, tmp_path):
    assert seq_dm.get_params()["db_file"] == path
    out = tmp_path / "saved"
    out.mkdir()
    seq_dm.save(str(out))
    assert seq_dm.get_params()["db_file"] == "store.h5"
    assert seq_dm.db_file == path  # the manager keeps working on its own file


@pytest.mark.parametrize("granularity", ["M", "D"])
def test_text_granularity_kept(seq_dm, granularity):
    seq_dm.data_params.seq_column = {"name": "when", "granularity": granularity}
    params = seq_dm.get_params()
    assert params["data_params"]["seq_column"]["granularity"] == granularity
    assert params["data_params_internal"]["seq_granularity_"] is None


def test_callable_granularity_saved_as_a_reference(seq_dm):
    seq_dm.data_params.seq_column = {"name": "when", "granularity": month}
    params = seq_dm.get_params()
    ref = {"module": month.__module__, "qualname": "month"}
    assert params["data_params"]["seq_column"]["granularity"] == ref
    assert params["data_params_internal"]["seq_granularity_"] == ref
    assert params["data_params_internal"]["seq_granularity_serialized_"] == ref
    # Reading the parameters changes nothing: the store keeps the saved form
    # only when a loaded schema brings it.
    assert seq_dm.data_params_internal.seq_granularity_serialized_ is None
    assert seq_dm.data_params.seq_column["granularity"] is month


def test_kept_reference_is_reused_and_anything_else_ignored(seq_dm):
    seq_dm.data_params.seq_column = {"name": "when", "granularity": month}
    kept = {"module": "somewhere", "qualname": "period"}
    seq_dm.data_params_internal.seq_granularity_serialized_ = kept
    assert seq_dm.get_params()["data_params"]["seq_column"]["granularity"] == kept
    seq_dm.data_params_internal.seq_granularity_serialized_ = {"code": "gASV..."}
    assert seq_dm.get_params()["data_params"]["seq_column"]["granularity"] == {
        "module": month.__module__, "qualname": "month"}


def make_nested():
    def inner(v):
        return v
    return inner


@pytest.mark.parametrize("func", [lambda v: v, make_nested(), len, str.upper, np.floor])
def test_granularity_that_cannot_be_named_is_refused(seq_dm, func):
    seq_dm.data_params.seq_column = {"name": "when", "granularity": func}
    with pytest.raises(ValueError, match="cannot be saved"):
        seq_dm.get_params()


# ------------------------------------------------------------ save and load

def test_save_into_the_stores_own_directory_copies_nothing(seq_dm, tmp_path, monkeypatch):
    monkeypatch.setattr(shutil, "copy", lambda *a: pytest.fail("copied"))
    params = seq_dm.save(str(tmp_path))
    assert seq_dm._db_file_bk == "store.h5" and params["db_file"] == "store.h5"


def test_save_and_load_round_trip(seq_dm, tmp_path):
    saved = tmp_path / "saved"
    saved.mkdir()
    params = seq_dm.save(str(saved))
    assert (saved / "store.h5").is_file()

    work = tmp_path / "work"
    schema = DMSchemaHDF5(db_file=params["db_file"])
    schema.dataset_schema = seq_dm.dataset_schema
    schema.data_params = seq_dm.data_params
    loaded = DataManagerHDF5.load(schema, working_directory=str(work), load_dir=str(saved))
    assert type(loaded) is DataManagerHDF5
    assert loaded.db_file == str(work / "store.h5") and schema.db_file == loaded.db_file
    assert loaded.get_by_nodes(["a"]).ind.tolist() == [1, 2]
    # The loaded copy is its own: writing it leaves the saved file alone.
    before = (saved / "store.h5").read_bytes()
    loaded.save_selected_samples(rows([3]), None, node_id="b")
    assert (saved / "store.h5").read_bytes() == before


@pytest.mark.parametrize("saved_name", [
    "store.h5", "../outside/store.h5", "/abs/elsewhere/store.h5", "sub/dir/store.h5",
    "..\\outside\\store.h5",
])
def test_load_uses_only_the_base_name_inside_the_load_directory(tmp_path, saved_name):
    load_dir = tmp_path / "saved"
    load_dir.mkdir()
    (load_dir / "store.h5").write_bytes(b"inside")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "store.h5").write_bytes(b"outside")
    work = tmp_path / "work"
    schema = DMSchemaHDF5(db_file=saved_name)
    DataManagerHDF5.load(schema, working_directory=str(work), load_dir=str(load_dir))
    assert (work / "store.h5").read_bytes() == b"inside"
    assert schema.db_file == str(work / "store.h5")


@pytest.mark.parametrize("saved_name", ["..", ".", "dir/", ""])
def test_load_refuses_a_name_that_names_no_file(tmp_path, saved_name):
    schema = DMSchemaHDF5(db_file=saved_name or None)
    schema.db_file = saved_name
    with pytest.raises(ValueError, match="names no"):
        DataManagerHDF5.load(schema, working_directory=str(tmp_path / "w"), load_dir=str(tmp_path))


def test_load_of_a_missing_file_names_it(tmp_path):
    schema = DMSchemaHDF5(db_file="gone.h5")
    with pytest.raises(FileNotFoundError) as info:
        DataManagerHDF5.load(schema, working_directory=str(tmp_path / "w"), load_dir=str(tmp_path))
    assert info.value.filename == str(tmp_path / "gone.h5")
    assert str(tmp_path / "gone.h5") in str(info.value)


@pytest.mark.parametrize("dangling", [False, True])
def test_load_refuses_a_symbolic_link_before_copying(tmp_path, dangling):
    secret = tmp_path / "secret.txt"
    if not dangling:
        secret.write_bytes(b"not yours")
    load_dir = tmp_path / "saved"
    load_dir.mkdir()
    (load_dir / "store.h5").symlink_to(secret)
    work = tmp_path / "work"
    with pytest.raises(ValueError, match="symbolic link"):
        DataManagerHDF5.load(DMSchemaHDF5(db_file="store.h5"), working_directory=str(work),
                             load_dir=str(load_dir))
    assert not (work / "store.h5").exists()


def test_load_refuses_what_is_not_a_regular_file(tmp_path):
    # A directory, and a named pipe (a copy of which would wait forever).
    r = run_python(f"""
        import os
        from tessaryn.data.common import DMSchemaHDF5
        from tessaryn.data.hdf5 import DataManagerHDF5
        base = {str(tmp_path)!r}
        os.mkdir(os.path.join(base, "dir.h5"))
        os.mkfifo(os.path.join(base, "pipe.h5"))
        for name in ("dir.h5", "pipe.h5"):
            try:
                DataManagerHDF5.load(DMSchemaHDF5(db_file=name), working_directory=os.path.join(base, "w"),
                                     load_dir=base)
            except ValueError as e:
                print(name, "not a regular file" in str(e), os.path.exists(os.path.join(base, "w", name)))
    """, timeout=60)
    assert r.stdout.split() == ["dir.h5", "True", "False", "pipe.h5", "True", "False"], r.stderr


def test_load_from_the_working_directory_itself_copies_nothing(tmp_path, monkeypatch):
    (tmp_path / "store.h5").write_bytes(b"x")
    monkeypatch.setattr(shutil, "copy", lambda *a: pytest.fail("copied"))
    schema = DMSchemaHDF5(db_file=str(tmp_path / "store.h5"))
    dm = DataManagerHDF5.load(schema, working_directory=str(tmp_path), load_dir=str(tmp_path))
    assert dm.db_file == str(tmp_path / "store.h5")


def test_failed_copy_reports_disk_space_with_its_cause(tmp_path, monkeypatch):
    (tmp_path / "store.h5").write_bytes(b"x")
    cause = OSError(28, "No space left on device")

    def full(*args):
        raise cause

    monkeypatch.setattr(shutil, "copy", full)
    with pytest.raises(ValueError) as info:
        DataManagerHDF5.load(DMSchemaHDF5(db_file="store.h5"), working_directory=str(tmp_path / "w"),
                             load_dir=str(tmp_path))
    assert str(info.value) == (
        "Loading of a saved coreset requires existance of sufficient free disk space for copying "
        "the saved content in the `working_directory` folder.")
    assert info.value.__cause__ is cause


@pytest.mark.parametrize("kwargs", [{"load_dir": "x"}, {"working_directory": "x"}])
def test_load_needs_both_directories(tmp_path, kwargs):
    with pytest.raises(TypeError):
        DataManagerHDF5.load(DMSchemaHDF5(db_file="store.h5"), **kwargs)
