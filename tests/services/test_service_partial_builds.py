"""A tree service built, then grown by partial builds, on either store: the
store keeps the rows of every batch (and the removals made between them),
the coreset covers every batch, and the save loads."""
import numpy as np
import pandas as pd
import pytest

from tessaryn.data.common import DMSchemaSqlite
from tessaryn.data.sql import DataManagerSqlite

from _support import lg_tree_service_class

BATCH = 1500

Classifier = lg_tree_service_class()


def batch(k):
    rng = np.random.default_rng(k)
    df = pd.DataFrame(rng.normal(size=(BATCH, 3)), columns=["a", "b", "c"])
    df["label"] = rng.integers(0, 2, BATCH)
    df.insert(0, "id", np.arange(k * BATCH, (k + 1) * BATCH))
    return df


def grown(tmp_path, store, road, between=None):
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "rows.db"))) if store == "sqlite" else None
    s = Classifier(chunk_size=500, data_tuning_params={"coreset_size": [100]}, coreset_params={"random_state": 0},
                   data_params={"target": {"name": "label"}, "index": {"name": "id"}}, data_manager=dm,
                   working_directory=tmp_path)
    s.data_manager.verbose = 0
    for k in range(3):
        df = batch(k)
        if road == "frame":
            (s.build_from_df if k == 0 else s.partial_build_from_df)(df)
        else:
            if k == 0:
                s.data_manager.data_params.index = None
            X, y, ids = df[["a", "b", "c"]].to_numpy(), df["label"].to_numpy(), df["id"].to_numpy()
            (s.build if k == 0 else s.partial_build)(X, y, indices=ids)
        if k == 0 and between is not None:
            between(s)
    return s


@pytest.mark.parametrize("road", ["frame", "arrays"])
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_partial_builds_keep_the_rows_of_every_earlier_build(tmp_path, store, road):
    # Before: on SQLite every partial build set the data table up again,
    # which dropped it: the store held the last batch only, the coreset
    # covered it alone and the save did not load.
    s = grown(tmp_path, store, road)
    named = np.unique(np.concatenate([leaf.indexes for leaf in s.tree.tree[0]]))
    assert {int(i) // BATCH for i in named} == {0, 1, 2}
    assert sorted(s.data_manager.get_by_index(named).ind.tolist()) == named.tolist()
    core = s.get_coreset()
    assert sum(core["n_represents"].values()) == 3 * BATCH
    assert {int(i) // BATCH for i in core["ind"]} == {0, 1, 2}
    assert len(s.data_manager.get_by_index(core["ind"]).ind) == len(core["ind"])

    path = s.save(tmp_path / "saves")
    again = Classifier.load(tmp_path / "saves", path.name)
    after = again.get_coreset()
    assert after["ind"].tolist() == core["ind"].tolist()
    np.testing.assert_allclose(after["w"], core["w"])


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_rows_removed_before_a_partial_build_stay_removed(tmp_path, store):
    # Before: on SQLite the partial build emptied the record of removed index
    # values, and the removed rows were read back.
    gone = []

    def remove_three(s):
        gone.extend(s.get_coreset()["ind"][:3].tolist())
        assert len(s.data_manager.get_by_index(gone).ind) == 3
        s.tree.remove_samples(gone, None, None, False)

    s = grown(tmp_path, store, "frame", between=remove_three)
    assert len(s.data_manager.get_by_index(gone).ind) == 0
    assert not set(gone) & set(s.get_coreset()["ind"].tolist())
