"""The maintenance operations of the tree services on the service itself:
growing the trees, removing, filtering and updating rows, seen marks,
explanation and plot, on one tree and on several trees sharing a store;
the analytics service keeps the ones it has no use for switched off."""
import pathlib
import warnings

import numpy as np
import pandas as pd
import pytest

from tessaryn import CoresetTreeServiceAnalytics, CoresetTreeServiceRIVEX


def frame(n=400, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"a": rng.normal(size=n), "colour": rng.choice(["red", "green"], size=n),
                       "b": rng.normal(size=n)})
    df["label"] = np.where(df["b"] > 0, "yes", "no")
    return df


def service(sizes=(60,), **kw):
    s = CoresetTreeServiceRIVEX(data_params={"target": {"name": "label"}}, chunk_size=100,
                                data_tuning_params={"coreset_size": list(sizes)},
                                coreset_params={"random_state": 0}, **kw)
    s.data_manager.verbose = 0
    return s


def coreset_rows(tree):
    c = tree.get_coreset()
    return c["ind"], c["X"]


@pytest.mark.parametrize("road", ["array", "frame", "file"])
def test_partial_build_adds_leaves(road, tmp_path):
    df = frame()
    s = service()
    first, second = df.iloc[:200], df.iloc[200:]
    if road == "array":
        X = df[["a", "b"]].to_numpy()
        y = df["label"].to_numpy()
        s.build(X[:200], y[:200])
        assert s.partial_build(X[200:], y[200:], np.arange(200, 400)) is s
        with pytest.raises(ValueError, match="partial_build_from_df"):
            s.partial_build(second, None)
    elif road == "frame":
        s.build_from_df(first)
        assert s.partial_build_from_df(second) is s
    else:
        first.to_csv(tmp_path / "first.csv", index=False)
        second.to_csv(tmp_path / "second.csv", index=False)
        s.build_from_file(tmp_path / "first.csv")
        assert s.partial_build_from_file(tmp_path / "second.csv") is s
    assert len(s.tree.tree[0]) == 4
    ind = s.get_coreset()["ind"]
    assert (ind >= 200).any() and (ind < 200).any()
    s.fit(n_estimators=5, n_jobs=1)
    assert set(s.predict(df[["a", "b"]].to_numpy() if road == "array" else df)) <= {"yes", "no"}


@pytest.mark.parametrize("sizes", [(60,), (40, 60)], ids=["one tree", "two trees"])
def test_remove_filter_and_update_reach_every_tree(sizes):
    df = frame()
    s = service(sizes)
    s.build_from_df(df)
    gone = s.get_coreset()["ind"][:3]
    s.remove_samples(gone)
    for tree in s.trees:
        assert not np.isin(gone, coreset_rows(tree)[0]).any()
    s.filter_out_samples(lambda ind, X, y, props: ind[X[:, 0] > 1.5])
    for tree in s.trees:
        _, X = coreset_rows(tree)
        assert not (X[:, 0] > 1.5).any()
        assert tree.get_dirty_leaves() == []
    user = s.get_coreset(preprocessing_stage="user")
    rows = user["ind"][:2]
    s.update_targets(rows, ["yes", "yes"])
    # features by their names in the data, the other features kept
    s.update_features(rows, pd.DataFrame({"colour": ["green", "red"]}))
    for k in range(len(s.trees)):
        after = s.get_coreset(tree_idx=k, preprocessing_stage="user")
        pos = [np.flatnonzero(after["ind"] == r) for r in rows]
        for p, colour, before in zip(pos, ["green", "red"], user["X"][:2]):
            if p.size:
                assert after["X"][p[0], 1] == colour and after["y"][p[0]] == "yes"
                assert after["X"][p[0], 0] == before[0]
    with pytest.raises(ValueError, match=r"Unknown feature\(s\) \['size'\]"):
        s.update_features(rows, pd.DataFrame({"size": [1, 2]}))
    s.fit(n_estimators=5, n_jobs=1)
    assert len(s.predict(df)) == len(df)


def test_seen_marks_skip_cleaning_samples():
    s = service()
    s.build_from_df(frame())
    first = s.get_cleaning_samples(size=5)["idx"]
    s.set_seen_indication(True, first)
    again = s.get_cleaning_samples(size=5)["idx"]
    assert not np.isin(again, first).any()
    s.set_seen_indication(False)
    assert np.array_equal(s.get_cleaning_samples(size=5)["idx"], first)


def test_explain_takes_the_row_as_predict_does():
    def train(X, y, w):
        return float(np.average(np.asarray(X, dtype=float)[:, 0], weights=w))

    s = service(node_train_function=train)
    df = frame()
    s.build_from_df(df)
    seen = []

    def score(X, model):
        seen.append(np.asarray(X))
        return -abs(model - float(X[0, 0]) if np.ndim(X) == 2 else model - float(X[0]))

    metadata, text, leaf = s.explain(df.head(1), score)
    assert isinstance(text, str) and leaf
    assert all(np.asarray(x, dtype=float).size == 3 for x in seen)


def test_plot_draws_the_tree(tmp_path):
    import shutil

    if shutil.which("dot") is None:
        pytest.skip("Graphviz's dot is not installed")
    s = service()
    s.build_from_df(frame())
    path = s.plot(tmp_path)
    assert pathlib.Path(path).parent == tmp_path and pathlib.Path(path).is_file()


def test_unbuilt_service_says_build_first():
    s = service()
    for call in (lambda: s.remove_samples([1]), lambda: s.set_seen_indication(),
                 lambda: s.filter_out_samples(lambda *a: [])):
        with pytest.raises(ValueError, match="build it first"):
            call()


@pytest.mark.parametrize("call", [
    lambda s, X, y: s.fit(X, y),
    lambda s, X, y: s.fit(pd.DataFrame(X)),
    lambda s, X, y: s.fit(list(y)),
], ids=["array and target", "frame", "list"])
def test_fit_with_data_says_what_to_call(call):
    X = np.random.default_rng(0).normal(size=(300, 2))
    y = np.where(X[:, 0] > 0, "yes", "no")
    for s in (CoresetTreeServiceRIVEX(), service()):
        with pytest.raises(TypeError, match=r"fit takes no data.*Build the service first.*then call fit\(\)"):
            call(s, X, y)
    # other wrong types keep the typed check of the tree index
    with pytest.raises(TypeError, match="Argument 'tree_idx' has incorrect type"):
        CoresetTreeServiceRIVEX().fit(1.5)


def test_analytics_keeps_the_switched_off_operations_refused():
    df = frame().drop(columns="label")
    s = CoresetTreeServiceAnalytics(chunk_size=100, coreset_params={"random_state": 0})
    s.data_manager.verbose = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.build_from_df(df.iloc[:200])
        s.partial_build_from_df(df.iloc[200:])
    assert len(s.tree.tree[0]) == 4
    gone = s.get_coreset()["ind"][:2]
    s.remove_samples(gone)
    assert not np.isin(gone, s.get_coreset()["ind"]).any()
    for name in ("update_targets", "update_features", "set_seen_indication", "explain",
                 "get_cleaning_samples", "fit", "predict"):
        with pytest.raises(NotImplementedError, match=f"{name} is not supported by CoresetTreeServiceAnalytics"):
            getattr(s, name)(gone)
