"""Index values as a tree service takes them: text index values (a frame's
column named as the index, or the `indices` of an array build) through
extraction, every maintenance operation, cleaning, seen marks, tree data and
save and load on both stores; index values of another kind than the stored
ones, and booleans, refused before anything changes."""
import copy
import json
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from tessaryn.core.coreset.coreset_lg import CoresetLG
from tessaryn.data.common import DMSchemaSqlite
from tessaryn.data.sql import DataManagerSqlite
from tessaryn.services.common import DataTuningParamsClassification
from tessaryn.services.coreset_tree._base import CoresetTreeService
from tessaryn.services.coreset_tree._mixin import (CoresetTreeServiceClassifierMixin,
                                                   CoresetTreeServiceSupervisedMixin)

N = 250


class Classifier(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression


def frame(ids):
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(N, 3)), columns=["a", "b", "c"])
    df["label"] = [i % 2 for i in range(N)]
    df.insert(0, "id", ids)
    return df


def service(tmp_path, store, ids, road="frame"):
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "rows.db"))) if store == "sqlite" else None
    s = Classifier(chunk_size=100, data_tuning_params={"coreset_size": [20]}, coreset_params={"random_state": 0},
                   data_params={"target": {"name": "label"}, "index": {"name": "id"}}, data_manager=dm,
                   working_directory=tmp_path)
    s.data_manager.verbose = 0
    df = frame(ids)
    if road == "frame":
        return s.build_from_df(df)
    s.data_manager.data_params.index = None
    return s.build(df[["a", "b", "c"]].to_numpy(), df["label"].to_numpy(), indices=np.asarray(ids))


TEXT_IDS = [f"r{i}" for i in range(N)]


@pytest.mark.parametrize("road", ["frame", "indices"])
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_text_index_values_work_end_to_end(tmp_path, store, road):
    s = service(tmp_path, store, TEXT_IDS, road)
    t = s.tree
    core = s.get_coreset()
    assert set(core["ind"]) <= set(TEXT_IDS) and len(core["ind"]) > 0
    assert sum(s.get_coreset()["n_represents"].values()) == N

    # Seen marks, and cleaning samples that skip them and are marked in turn.
    t.set_seen_indication(indices=["r1", "r2"])
    cleaning = s.get_cleaning_samples(5)["idx"]
    assert len(cleaning) == 5 and not {"r1", "r2"} & set(cleaning)
    assert set(t.seen_cleaning_samples) == {"r1", "r2", *cleaning}
    t.set_seen_indication(False, ["r1"])
    assert "r1" not in set(t.seen_cleaning_samples)

    # Every maintenance operation acts on the rows it names.
    gone = core["ind"][0]
    t.remove_samples([gone], None, None, False)
    assert gone not in set(s.get_coreset()["ind"])
    assert len(s.data_manager.get_by_index([gone]).ind) == 0
    kept = s.get_coreset()["ind"][0]
    flipped = 1 - s.data_manager.get_by_index([kept]).y[0]
    t.update_targets(np.array([kept]), np.array([flipped]), None, None, False)
    t.update_features([kept], np.array([[7.0, 8.0, 9.0]]), None, None, None, False)
    row = s.data_manager.get_by_index([kept])
    assert row.y.tolist() == [flipped] and row.X.tolist() == [[7.0, 8.0, 9.0]]
    picked = s.get_coreset()
    at = picked["ind"].tolist().index(kept)
    assert picked["X"][at].tolist() == [7.0, 8.0, 9.0] and picked["y"][at] == flipped

    # The tree's own data come back, whether the export names the index
    # values' type as objects or as fixed-width text.
    for dtype in (None, "<U2"):
        data = t.get_tree_data()
        if dtype:
            data["meta"]["indexes_dtype"] = dtype
        other = copy.copy(t)
        other._load_tree_data(data)
        assert [n.indexes.tolist() for n in other.tree[0]] == [n.indexes.tolist() for n in t.tree[0]]
        assert sorted(other.seen_cleaning_samples) == sorted(t.seen_cleaning_samples)

    # Save and load: the same coreset, and maintenance goes on.
    before = s.get_coreset()
    path = s.save(tmp_path / "saves")
    again = Classifier.load(tmp_path / "saves", path.name)
    after = again.get_coreset()
    assert after["ind"].tolist() == before["ind"].tolist()
    np.testing.assert_allclose(after["w"], before["w"])
    assert sorted(again.tree.seen_cleaning_samples) == sorted(t.seen_cleaning_samples)
    again.tree.remove_samples([after["ind"][0]], None, None, False)
    assert after["ind"][0] not in set(again.get_coreset()["ind"])


@pytest.mark.parametrize("ids, unknown", [(list(range(N)), [N + 5, 10**6]), (TEXT_IDS, ["x", "r9999"])],
                         ids=["integers", "text"])
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_saved_tree_data_naming_rows_the_store_does_not_hold_is_refused(tmp_path, store, ids, unknown):
    s = service(tmp_path, store, ids)
    path = s.save(tmp_path / "saves")
    params_file = path / "service_params.json"
    params = json.loads(params_file.read_text())
    leaf = params["tree_data"][0]["data"]["0"][0]
    leaf["indexes"][-2:] = unknown
    params_file.write_text(json.dumps(params))
    with pytest.raises(ValueError, match=re.escape(f"2 index values that the data store does not hold: {unknown}")):
        Classifier.load(tmp_path / "saves", path.name)


OPS = {
    "remove_samples": lambda t, ind: t.remove_samples(ind, None, None, False),
    "update_targets": lambda t, ind: t.update_targets(ind, [1] * len(ind), None, None, False),
    "update_features": lambda t, ind: t.update_features(ind, np.ones((len(ind), 3)), None, None, None, False),
    "set_seen_indication": lambda t, ind: t.set_seen_indication(True, ind),
    "get_cleaning_samples": lambda t, ind: t.get_cleaning_samples(size=3, select_from_indices=ind),
    "get_cleaning_samples ": lambda t, ind: t.get_cleaning_samples(size=3, ignore_indices=ind),
}


def state(s, ids):
    t = s.tree
    nodes = [n for level in t.tree for n in level] + [t.buffer_node]
    rows = s.data_manager.get_by_index(s.get_coreset()["ind"].tolist())
    return ([(n.indexes.tolist(), n.dirty) for n in nodes if n is not None], t.seen_cleaning_samples.tolist(),
            rows.ind.tolist(), rows.X.tolist(), rows.y.tolist(), len(s.data_manager.get_by_index(ids).ind))


@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("ids, bad, message", [
    (list(range(N)), [True], "booleans are not index values"),
    (list(range(N)), np.array([True, False]), "booleans are not index values"),
    (list(range(N)), ["3"], r"index value '3' \(str\) is not of the kind of the stored index values, integers"),
    (list(range(N)), [3, "a"], r"index value 'a' \(str\) is not of the kind of the stored index values, integers"),
    (list(range(N)), [3, None], "index value None"),
    (list(range(N)), [2.5], r"index value 2.5 \(float\)"),
    (TEXT_IDS, [3], r"index value .*3.* is not of the kind of the stored index values, text"),
    (TEXT_IDS, ["r3", np.True_], "np.True_ is a boolean; booleans are not index values"),
    (TEXT_IDS, [b"r3"], r"index value b'r3' \(bytes\)"),
], ids=["bool", "bool-mask", "text-for-int", "mixed", "none", "fraction", "int-for-text", "np-bool", "bytes"])
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_index_values_of_another_kind_are_refused_before_anything_changes(tmp_path, store, ids, bad, message, op):
    s = service(tmp_path, store, ids)
    before = state(s, ids)
    with pytest.raises(TypeError, match=f"^{op.strip()}: {message}"):
        OPS[op](s.tree, bad)
    assert state(s, ids) == before


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_whole_floats_name_integer_rows(tmp_path, store):
    s = service(tmp_path, store, list(range(N)))
    gone = int(s.get_coreset()["ind"][0])
    s.tree.remove_samples([float(gone)], None, None, False)
    assert gone not in s.get_coreset()["ind"].tolist()


# ---------------------------------------------------------------- rows given again

def new_values_frame(ids, scale):
    df = frame(ids)
    df[["a", "b", "c"]] *= scale
    return df


def give(s, road, df, partial, tmp_path):
    """Rows to a built service by one of its roads (a build or a partial build)."""
    prefix = "partial_build" if partial else "build"
    if road == "frame":
        return getattr(s, prefix + "_from_df")(df)
    if road == "file":
        path = tmp_path / "again.csv"
        df.to_csv(path, index=False)
        return getattr(s, prefix + "_from_file")(str(path))
    return getattr(s, prefix)(df[["a", "b", "c"]].to_numpy(), df["label"].to_numpy(),
                              indices=df["id"].to_numpy())


# The SQLite store that keeps its data table when a service sets it up again
# for the next build, and takes a failed build's rows out again.
SQLITE_KEEPS_ROWS = hasattr(DataManagerSqlite, "_begin_write_log")


@pytest.mark.parametrize("partial", [False, True], ids=["build", "partial_build"])
@pytest.mark.parametrize("road", ["frame", "file", "indices"])
@pytest.mark.parametrize("store", ["hdf5", pytest.param("sqlite", marks=pytest.mark.skipif(
    not SQLITE_KEEPS_ROWS, reason="this SQLite store starts its data table anew at every build"))])
def test_rows_given_again_under_stored_index_values_are_refused(tmp_path, store, road, partial):
    # The store keeps its rows: rows given again under their index values
    # with new values would leave every coreset showing the old ones.
    s = service(tmp_path, store, list(range(N)), road="indices" if road == "indices" else "frame")
    before = s.get_coreset()
    with pytest.raises(ValueError, match=r"reuse \d+ index values \(.*\) that the store already "
                                         r"holds.*update_features or update_targets"):
        give(s, road, new_values_frame(list(range(N)), 1000.0), partial, tmp_path)
    after = s.get_coreset()
    assert np.abs(after["X"]).max() < 100  # no new value is shown
    assert after["n_represents"] == before["n_represents"]
    # Rows of index values of their own are taken.
    give(s, road, new_values_frame(list(range(N, 2 * N)), 1.0), True, tmp_path)
    assert sum(s.get_coreset()["n_represents"].values()) == 2 * N


@pytest.mark.parametrize("store", ["hdf5"])
def test_the_trees_of_a_service_built_from_one_stream_share_their_rows(tmp_path, store):
    # Several data tuning combinations: one tree each, every tree storing the
    # rows of its chunks on the one store; the later trees are no re-send.
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "rows.db"))) if store == "sqlite" else None
    s = Classifier(chunk_size=100, data_tuning_params={"coreset_size": [20, 30]},
                   coreset_params={"random_state": 0}, data_manager=dm, working_directory=tmp_path,
                   data_params={"target": {"name": "label"}, "index": {"name": "id"}})
    s.data_manager.verbose = 0
    s.build_from_df(frame(list(range(N))))
    s.partial_build_from_df(frame(list(range(N, 2 * N))))
    assert len(s.trees) == 2
    for tree_idx in range(2):
        assert sum(s.get_coreset(tree_idx=tree_idx)["n_represents"].values()) == 2 * N
    with pytest.raises(ValueError, match="already holds"):
        s.partial_build_from_df(frame(list(range(2 * N - 10, 3 * N - 10))))
