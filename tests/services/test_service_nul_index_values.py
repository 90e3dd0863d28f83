"""Text index values that end with a NUL character: the HDF5 store keeps texts
as fixed-width strings, which drop trailing NULs, so it refuses such values
before any row is sampled or written; the SQLite store keeps them exactly."""
import os
import re

import numpy as np
import pandas as pd
import pytest

from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, DMSchemaSqlite, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.data.sql import DataManagerSqlite

from _support import lg_tree_service_class

N = 300

Classifier = lg_tree_service_class()


def frame(ids):
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(len(ids), 3)), columns=["a", "b", "c"])
    df["label"] = [i % 2 for i in range(len(ids))]
    df.insert(0, "id", ids)
    return df


def new_service(tmp_path, store):
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "rows.db"))) if store == "sqlite" else None
    s = Classifier(chunk_size=100, data_tuning_params={"coreset_size": [20]}, coreset_params={"random_state": 0},
                   data_params={"target": {"name": "label"}, "index": {"name": "id"}}, data_manager=dm,
                   working_directory=tmp_path)
    s.data_manager.verbose = 0
    return s


def nul_ids(prefix, ending):
    """Every class-1 row (odd position) of the rows at positions in `ending` ends with NUL."""
    return [f"{prefix}{i}" + ("\0" if i % 2 and i in ending else "") for i in range(N)]


def store_files(tmp_path):
    return sorted(p.name for p in tmp_path.rglob("*.h5"))


@pytest.mark.parametrize("ending", [range(N), range(250, N), [151]], ids=["all", "buffer rows", "one row"])
@pytest.mark.parametrize("road", ["frame", "arrays"])
def test_hdf5_refuses_index_values_ending_with_nul_before_anything_is_stored(tmp_path, road, ending):
    s = new_service(tmp_path, "hdf5")
    ids = nul_ids("r", ending)
    first = ids.index(next(i for i in ids if i.endswith("\0")))
    message = re.escape(f"Index value {ids[first]!r}") + r".* ends with a NUL character"
    if road == "arrays":
        s.data_manager.data_params.index = None

    def build(ids):
        df = frame(ids)
        if road == "frame":
            return s.build_from_df(df)
        return s.build(df[["a", "b", "c"]].to_numpy(), df["label"].to_numpy(), indices=np.array(ids, dtype=object))

    with pytest.raises(ValueError, match=message):
        build(ids)
    assert store_files(tmp_path) == []  # no row of the build was written
    # The same rows without the NUL build as usual.
    build(nul_ids("r", []))
    core = s.get_coreset()
    assert set(core["y"].tolist()) == {0, 1} and core["w"].sum() == pytest.approx(N)


def test_hdf5_partial_build_with_index_values_ending_with_nul_changes_nothing(tmp_path):
    s = new_service(tmp_path, "hdf5")
    s.build_from_df(frame(nul_ids("a", [])))
    before = s.get_coreset()
    with pytest.raises(ValueError, match=re.escape(repr("b151\0"))):
        s.partial_build_from_df(frame(nul_ids("b", [151])))
    after = s.get_coreset()
    assert after["ind"].tolist() == before["ind"].tolist() and after["w"].sum() == pytest.approx(N)
    assert len(s.data_manager.get_by_index([f"b{i}" for i in range(N)]).ind) == 0


def test_sqlite_keeps_index_values_ending_with_nul(tmp_path):
    s = new_service(tmp_path, "sqlite")
    ids = nul_ids("r", range(N))
    s.build_from_df(frame(ids))
    core = s.get_coreset()
    assert set(core["y"].tolist()) == {0, 1} and core["w"].sum() == pytest.approx(N)
    held = [i for i in core["ind"] if i.endswith("\0")]
    assert held and set(held) <= set(ids)


def hdf5_store(tmp_path):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(tmp_path / "rows.h5")))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column("f0")]
    dm.dataset_schema.target_col = Column("t")
    dm.data_params.target = TargetField("t", dtype="int64")
    return dm


@pytest.mark.parametrize("kept", [[0, 1], None], ids=["kept rows", "every row"])
def test_hdf5_store_write_refuses_index_values_ending_with_nul(tmp_path, kept):
    # Whether a chunk is refused does not depend on which of its rows are kept.
    dm = hdf5_store(tmp_path)
    ind = np.array(["a", "b", "c\0", "d"], dtype=object)
    rows = Dataset(ind=ind, X=np.zeros((4, 1)), y=np.zeros(4, dtype=int))
    with pytest.raises(ValueError, match=re.escape("'c\\x00'")):
        dm.save_selected_samples(rows, None if kept is None else np.array(["a", "b"], dtype=object),
                                 node_id="0_0")
    assert not os.path.exists(tmp_path / "rows.h5")


def test_hdf5_store_keeps_a_nul_inside_an_index_value(tmp_path):
    dm = hdf5_store(tmp_path)
    ind = np.array(["a\0b", "\0c", "d"], dtype=object)
    dm.save_selected_samples(Dataset(ind=ind, X=np.arange(3.0)[:, None], y=np.zeros(3, dtype=int)), None,
                             node_id="0_0")
    got = dm.get_by_index(["a\0b", "\0c"])
    assert sorted(zip(got.ind.tolist(), got.X[:, 0].tolist())) == [("\0c", 1.0), ("a\0b", 0.0)]
