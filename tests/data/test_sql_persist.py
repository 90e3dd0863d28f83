"""Saving and loading the SQLite store: in-memory and file stores, both copy
methods, the parameters after a save, queued writes and the write-ahead log
in the copy, the same file named two ways, and what a load refuses."""
import os
import sqlite3

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

from tessaryn.data.common import Dataset, DMSchemaSqlite
from tessaryn.data.sql import DataManagerSqlite


class FileCopy(DataManagerSqlite):
    copy_using_sqlite_backup = False


def filled(schema, cls=DataManagerSqlite, n=50):
    dm = cls(schema)
    ind = np.arange(n)
    dm.init_from_dataset(ind, np.arange(n * 2, dtype=float).reshape(n, 2), ind % 2)
    dm.save_selected_samples(Dataset(ind=ind, X=np.arange(n * 2, dtype=float).reshape(n, 2), y=ind % 2), None)
    return dm


def count(path, table="data"):
    conn = sqlite3.connect(path)
    try:
        return conn.execute(f'SELECT count(*) FROM "{table}"').fetchone()[0]
    finally:
        conn.close()


@pytest.mark.parametrize("cls", [DataManagerSqlite, FileCopy], ids=["backup", "file-copy"])
@pytest.mark.parametrize("in_memory", [True, False], ids=["memory", "file"])
def test_save_and_load_round_trip(tmp_path, cls, in_memory):
    work, save, load = tmp_path / "work", tmp_path / "save", tmp_path / "load"
    save.mkdir()
    schema = DMSchemaSqlite(working_directory=str(work), in_memory=in_memory,
                            db_file=str(work / "store.db"))
    dm = filled(schema, cls)
    assert dm.get_params()["in_memory"] is in_memory
    params = dm.save(str(save))
    assert (params["db_file"], params["in_memory"]) == ("store.db", False)
    assert os.listdir(save) in (["store.db"], sorted(["store.db", "store.db-wal", "store.db-shm"]))
    assert count(save / "store.db") == 50
    assert os.path.exists(work / "store.db") is (not in_memory), "no file for an in-memory store"
    more = np.arange(50, 55)
    dm.save_selected_samples(Dataset(ind=more, X=np.zeros((5, 2)), y=more % 2), None)
    dm.save(str(save))  # overwrites the first copy
    assert count(save / "store.db") == 55

    loaded = cls.load(DMSchemaSqlite(db_file=params["db_file"], dataset_schema=dm.dataset_schema),
                      working_directory=str(load), load_dir=str(save))
    assert type(loaded) is cls and loaded.schema.db_file == str(load / "store.db")
    assert sorted(loaded.get_by_index(np.arange(60)).ind.tolist()) == list(range(55))


def test_save_waits_for_queued_writes_and_the_file_copy_holds_the_log(tmp_path):
    db = tmp_path / "w" / "s.db"
    dm = filled(DMSchemaSqlite(db_file=str(db)), FileCopy)
    keep = sqlite3.connect(db)  # another open connection: the log is not folded in on close
    keep.execute("SELECT count(*) FROM data").fetchone()
    more = Dataset(ind=np.arange(50, 80), X=np.zeros((30, 2)), y=np.zeros(30, dtype=int))
    dm.save_selected_samples_async(more, None)  # still queued when the save starts
    (tmp_path / "out").mkdir()
    dm.save(str(tmp_path / "out"))
    assert count(tmp_path / "out" / "s.db") == 80
    keep.close()


def test_same_file_named_two_ways_is_not_copied(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkdir("d")
    dm = filled(DMSchemaSqlite(db_file=str(tmp_path / "d" / "s.db")), FileCopy)
    dm.save("d")  # relative name of the store's own folder
    assert count(tmp_path / "d" / "s.db") == 50 and dm._db_file_bk == "s.db"
    loaded = DataManagerSqlite.load(DMSchemaSqlite(db_file="s.db"), working_directory="d", load_dir=str(tmp_path / "d"))
    assert loaded.schema.db_file == os.path.join("d", "s.db")


def test_load_refuses_a_missing_file_and_uses_only_the_file_name(tmp_path):
    save, work = tmp_path / "save", tmp_path / "work"
    save.mkdir()
    with pytest.raises(FileNotFoundError, match="s.db"):
        DataManagerSqlite.load(DMSchemaSqlite(db_file="s.db"), working_directory=str(work), load_dir=str(save))
    assert not work.exists() and os.listdir(save) == []

    secret = tmp_path / "secret.db"
    sqlite3.connect(secret).execute("CREATE TABLE t (a)").connection.close()
    for crafted in (str(secret), "../secret.db"):
        with pytest.raises(FileNotFoundError):
            DataManagerSqlite.load(DMSchemaSqlite(db_file=crafted), working_directory=str(work),
                                   load_dir=str(save))
    assert not work.exists()

    # A path elsewhere names the file in the load folder by its name alone.
    sqlite3.connect(save / "secret.db").execute("CREATE TABLE t (a)").connection.close()
    loaded = DataManagerSqlite.load(DMSchemaSqlite(db_file=str(secret)), working_directory=str(work),
                                    load_dir=str(save))
    assert loaded.schema.db_file == str(work / "secret.db") and loaded.exists("t")


def test_save_needs_a_file_name(tmp_path):
    dm = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    dm.db_file = None
    with pytest.raises(TypeError):
        dm.save(str(tmp_path))
    assert os.listdir(tmp_path) == [] and dm._db_file_bk is None


@pytest.mark.parametrize("in_memory, named", [(True, True), (False, True), (True, False)],
                         ids=["memory", "file", "memory, no file named"])
def test_a_service_on_the_store_is_saved_and_loaded(tmp_path, monkeypatch, in_memory, named):
    monkeypatch.chdir(tmp_path)  # the service's own cache folder
    from tessaryn.core.coreset.coreset_lg import CoresetLG
    from tessaryn.services.common import DataTuningParamsClassification
    from tessaryn.services.coreset_tree._base import CoresetTreeService
    from tessaryn.services.coreset_tree._mixin import (CoresetTreeServiceClassifierMixin,
                                                       CoresetTreeServiceSupervisedMixin)

    class Classifier(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
                     CoresetTreeService):
        _coreset_cls = CoresetLG
        _data_tuning_params_cls = DataTuningParamsClassification
        model_cls = LogisticRegression

    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 3))
    y = (X[:, 0] + 0.3 * rng.normal(size=600) > 0).astype(int)
    where = {"working_directory": str(tmp_path / "work")} if named else {}
    dm = DataManagerSqlite(DMSchemaSqlite(in_memory=in_memory, **where))
    s = Classifier(data_manager=dm, chunk_size=200, data_tuning_params={"coreset_size": [40]},
                   coreset_params={"random_state": 0}).build(X, y)
    removed = s.get_coreset()["ind"][:3]
    s.data_manager.remove(removed)
    model = s.fit()
    save_dir = s.save(tmp_path / "saves")
    assert (save_dir / "data.db").is_file()
    loaded = Classifier.load(tmp_path / "saves", working_directory=tmp_path / "again")
    assert isinstance(loaded.data_manager, DataManagerSqlite) and not loaded.data_manager.in_memory
    assert sorted(loaded.data_manager.get_removed().tolist()) == sorted(removed.tolist())
    assert np.array_equal(loaded.predict(X[:50]), model.predict(X[:50]))
    stored = loaded.data_manager.get_by_index(np.arange(600), with_removed=True)
    assert len(stored.ind) == len(s.data_manager.get_by_index(np.arange(600), with_removed=True).ind) > 0


def test_save_never_replaces_another_stores_file(tmp_path):
    save = tmp_path / "save"
    live = filled(DMSchemaSqlite(db_file=str(save / "s.db")), n=20)  # a live store in the folder
    other = filled(DMSchemaSqlite(db_file=str(tmp_path / "a" / "s.db")), n=50)
    with pytest.raises(FileExistsError, match="not an earlier save of this store"):
        other.save(str(save))
    assert count(save / "s.db") == 20 and len(live.get_by_index(np.arange(50)).ind) == 20
    assert other._db_file_bk is None and sorted(os.listdir(save)) == ["s.db"]

    # Its own earlier save is replaced; another manager's save is not.
    (tmp_path / "out").mkdir()
    other.save(str(tmp_path / "out"))
    other.save_selected_samples(Dataset(ind=np.arange(50, 60), X=np.zeros((10, 2)), y=np.zeros(10, int)), None)
    other.save(str(tmp_path / "out"))
    assert count(tmp_path / "out" / "s.db") == 60
    third = filled(DMSchemaSqlite(db_file=str(tmp_path / "b" / "s.db")), n=5)
    with pytest.raises(FileExistsError):
        third.save(str(tmp_path / "out"))
    assert count(tmp_path / "out" / "s.db") == 60 and os.listdir(tmp_path / "out") == ["s.db"]


def saved(tmp_path, n=50):
    save = tmp_path / "save"
    save.mkdir()
    dm = filled(DMSchemaSqlite(db_file=str(tmp_path / "w" / "s.db")), n=n)
    dm.save(str(save))
    return dm, save


def load(dm, save, work):
    return DataManagerSqlite.load(DMSchemaSqlite(db_file="s.db", dataset_schema=dm.dataset_schema),
                                  working_directory=str(work), load_dir=str(save))


def test_load_refuses_a_link_to_a_file_outside_the_load_folder(tmp_path):
    dm, save = saved(tmp_path)
    os.replace(save / "s.db", tmp_path / "elsewhere.db")
    os.symlink(tmp_path / "elsewhere.db", save / "s.db")
    with pytest.raises(ValueError, match="resolves outside"):
        load(dm, save, tmp_path / "work")
    assert not (tmp_path / "work").exists()


def damage(data, how):
    if how == "not-sqlite":
        return b"x" * len(data)
    if how.startswith("cut"):
        return data[:-int(how[3:])]
    page = int.from_bytes(data[16:18], "big")
    b = bytearray(data)
    if how == "cell-count":
        b[page + 3] ^= 0x01  # the high byte of page 2's number of cells
    else:
        b[page] ^= 0x40  # page 2's kind
    return bytes(b)


@pytest.mark.parametrize("how", ["not-sqlite", "cut1", "cut100", "cut4096", "page-type", "cell-count"])
def test_a_damaged_save_is_refused_and_leaves_nothing(tmp_path, how):
    dm, save = saved(tmp_path, n=300)
    (save / "s.db").write_bytes(damage((save / "s.db").read_bytes(), how))
    with pytest.raises(sqlite3.DatabaseError, match="is damaged"):
        load(dm, save, tmp_path / "work" / "deeper")
    assert not (tmp_path / "work").exists()
    (tmp_path / "kept").mkdir()
    with pytest.raises(sqlite3.DatabaseError):
        load(dm, save, tmp_path / "kept")
    assert os.listdir(tmp_path / "kept") == []


def test_flipped_bits_never_drop_rows_silently(tmp_path):
    # A flipped bit inside a stored value keeps the file valid and cannot be
    # told from a real value; a flip in the file's structure is refused.
    dm, save = saved(tmp_path, n=300)
    good = (save / "s.db").read_bytes()
    rng = np.random.default_rng(7)
    refused = 0
    for i in range(40):
        b = bytearray(good)
        pos = int(rng.integers(len(b)))
        b[pos] ^= 1 << int(rng.integers(8))
        (save / "s.db").write_bytes(bytes(b))
        try:
            got = load(dm, save, tmp_path / f"w{i}")
        except sqlite3.DatabaseError:
            refused += 1
            continue
        assert sorted(got.get_by_index(np.arange(300)).ind.tolist()) == list(range(300)), pos
    assert refused > 0


@pytest.mark.parametrize("in_place", [False, True], ids=["copied", "in-place"])
def test_a_stale_log_beside_the_save_is_never_applied(tmp_path, in_place):
    dm, save = saved(tmp_path)
    # A write-ahead log that fits the saved file: made on a byte copy of it.
    other = tmp_path / "other.db"
    other.write_bytes((save / "s.db").read_bytes())
    conn = sqlite3.connect(other, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA wal_autocheckpoint=0")
    conn.execute("DELETE FROM data WHERE index_column < 40")
    (save / "s.db-wal").write_bytes((tmp_path / "other.db-wal").read_bytes())
    conn.close()
    assert (save / "s.db-wal").stat().st_size > 0
    if in_place:
        with pytest.raises(FileExistsError, match="log file"):
            load(dm, save, save)
        assert (save / "s.db-wal").exists()  # left for its owner to judge
    else:
        got = load(dm, save, tmp_path / "work")
        assert len(got.get_by_index(np.arange(50)).ind) == 50
        assert os.listdir(tmp_path / "work") == ["s.db"]
