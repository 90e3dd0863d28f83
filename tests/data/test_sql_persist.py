"""Saving and loading the SQLite store: in-memory and file stores, both copy
methods, the parameters after a save, queued writes and the write-ahead log
in the copy, the same file named two ways, and what a load refuses."""
import os
import sqlite3

import numpy as np
import pandas as pd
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


@pytest.mark.parametrize("in_memory", [True, False], ids=["memory", "file"])
def test_a_service_on_the_store_is_saved_and_loaded(tmp_path, monkeypatch, in_memory):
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
    dm = DataManagerSqlite(DMSchemaSqlite(working_directory=str(tmp_path / "work"), in_memory=in_memory))
    s = Classifier(data_manager=dm, chunk_size=200, data_tuning_params={"coreset_size": [40]},
                   coreset_params={"random_state": 0}).build(X, y)
    removed = s.get_coreset()["ind"][:3]
    s.data_manager.remove(removed)
    model = s.fit()
    s.save(tmp_path / "saves")
    loaded = Classifier.load(tmp_path / "saves", working_directory=tmp_path / "again")
    assert isinstance(loaded.data_manager, DataManagerSqlite) and not loaded.data_manager.in_memory
    assert sorted(loaded.data_manager.get_removed().tolist()) == sorted(removed.tolist())
    assert np.array_equal(loaded.predict(X[:50]), model.predict(X[:50]))
    stored = loaded.data_manager.get_by_index(np.arange(600), with_removed=True)
    assert len(stored.ind) == len(s.data_manager.get_by_index(np.arange(600), with_removed=True).ind) > 0
