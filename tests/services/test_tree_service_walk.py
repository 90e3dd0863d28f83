"""A tree service walked as a user walks it: built from a frame with text,
dates, categories and missing values, fitted, asked for predictions on that
frame (columns in any order, or as an array), saved and loaded in a new
process from the directory that save returned; labels of every kind come
back as given; the coreset in the data's own terms; the parameter records
refuse what they would ignore."""
import pathlib
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from _support import run_python
from tessaryn.services.common import CoresetParamsRIVEX, DataTuningParamsClassification
from tessaryn.services.coreset_tree.rivex import CoresetTreeServiceRIVEX


def user_frame(n=400, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "a": rng.normal(size=n),
        "colour": rng.choice(["red", "green", "blue"], size=n),
        "when": pd.date_range("2020-01-01", periods=n, freq="D"),
        "kind": pd.Categorical(rng.choice(["x", "y", None], size=n)),
        "b": rng.normal(size=n),
    })
    df.loc[rng.choice(n, 25, replace=False), "a"] = np.nan
    df["label"] = np.where((df["b"] > 0) | (df["colour"] == "red"), "yes", "no")
    return df


def built(df, **kw):
    service = CoresetTreeServiceRIVEX(data_params={"target": {"name": "label"}}, chunk_size=100,
                                      coreset_params={"random_state": 0}, **kw)
    service.data_manager.verbose = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the datetime column becomes a property
        service.build_from_df(df)
    return service


@pytest.fixture(scope="module")
def fitted():
    df = user_frame()
    service = built(df, data_tuning_params={"coreset_size": [80]})
    service.fit(n_estimators=20)
    return service, df


def test_predict_takes_the_user_frame_by_column_name(fitted):
    service, df = fitted
    predictions = service.predict(df)
    assert predictions.dtype.kind == "U" and set(predictions) <= {"yes", "no"}
    assert (predictions == df["label"]).mean() > 0.8
    shuffled = df[["label", "b", "kind", "when", "colour", "a"]]
    np.testing.assert_array_equal(service.predict(shuffled), predictions)
    # the feature columns alone, as an array in build order, with or without the date column
    features = df[["a", "colour", "kind", "b"]].to_numpy(dtype=object)
    np.testing.assert_array_equal(service.predict(features), predictions)
    np.testing.assert_array_equal(service.predict(df.drop(columns="label").to_numpy(dtype=object)),
                                  predictions)
    proba = service.predict_proba(df)
    assert proba.shape == (len(df), 2)
    np.testing.assert_array_equal(service.classes_[proba.argmax(axis=1)], predictions)


def test_predict_refuses_a_missing_column_and_leaves_categories_alone(fitted):
    service, df = fitted
    with pytest.raises(ValueError, match=r"\['colour'\].*matched by name"):
        service.predict(df.drop(columns="colour"))
    with pytest.raises(ValueError, match="X has 3 columns"):
        service.predict(np.zeros((2, 3)))
    used = str(service.data_manager.data_params_internal.used_categories_)
    unseen = df.head(5).assign(colour="purple")
    assert len(service.predict(unseen)) == 5  # an unseen category counts as missing
    assert str(service.data_manager.data_params_internal.used_categories_) == used


@pytest.mark.parametrize("labels, enhancement", [
    (np.array(["no", "yes"]), 0), (np.array([0.0, 0.5]), 3), (np.array([False, True]), 0),
    (np.array([3, 7]), 1), (np.array(["a", "b", "c"]), 3),
], ids=["text", "float codes", "bool", "int", "three classes"])
def test_labels_round_trip(labels, enhancement):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(450, 3))
    y = labels[np.digitize(X[:, 0], np.quantile(X[:, 0], np.linspace(0, 1, len(labels) + 1)[1:-1]))]
    service = CoresetTreeServiceRIVEX(chunk_size=150, coreset_params={"random_state": 0})
    service.data_manager.verbose = 0
    service.build(X, y)
    service.fit(enhancement=enhancement, n_estimators=10)
    predictions = service.predict(X)
    assert predictions.dtype == labels.dtype
    assert set(predictions.tolist()) == set(labels.tolist())
    assert (predictions == y).mean() > 0.8
    np.testing.assert_array_equal(service.classes_, labels)


def test_mixed_labels_come_back_as_their_text():
    # a target of mixed kinds is stored as category texts
    X = np.random.default_rng(2).normal(size=(300, 2))
    y = np.array([1 if v > 0 else "low" for v in X[:, 0]], dtype=object)
    service = CoresetTreeServiceRIVEX(chunk_size=100)
    service.data_manager.verbose = 0
    service.build(X, y)
    service.fit(n_estimators=10)
    assert set(service.predict(X).tolist()) == {"1", "low"}


@pytest.mark.parametrize("y, message", [
    (lambda X: X[:, 1] * 3.3, "looks continuous"),
    (lambda X: np.full(len(X), "only"), "single class"),
], ids=["continuous", "single class"])
def test_targets_that_are_no_classes_are_refused_at_build(y, message):
    X = np.random.default_rng(3).normal(size=(300, 2))
    service = CoresetTreeServiceRIVEX(chunk_size=100)
    service.data_manager.verbose = 0
    with pytest.raises(ValueError, match=message):
        service.build(X, y(X))
    assert service.trees == []


def test_save_then_load_the_returned_path_in_a_new_process(fitted, tmp_path):
    service, df = fitted
    path = service.save(tmp_path / "saves")
    df.to_pickle(tmp_path / "frame.pkl")
    np.save(tmp_path / "want.npy", service.predict(df))
    r = run_python(f"""
        import numpy as np, pandas as pd
        from tessaryn import CoresetTreeServiceRIVEX
        df = pd.read_pickle({str(tmp_path / "frame.pkl")!r})
        for where in ({str(path)!r}, {str(tmp_path / "saves")!r}):
            s = CoresetTreeServiceRIVEX.load(where)
            got = s.predict(df[df.columns[::-1]])
            assert (got == np.load({str(tmp_path / "want.npy")!r})).all(), where
            assert s.predict_proba(df).shape == (len(df), 2)
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]
    with pytest.raises(FileNotFoundError, match="the directory that save\\(\\) returned"):
        CoresetTreeServiceRIVEX.load(tmp_path / "nothing")


@pytest.mark.parametrize("record, kw, message", [
    (CoresetParamsRIVEX, {"coreset_size": 50}, r"'coreset_size' is not a coreset parameter.*data_tuning_params"),
    (CoresetParamsRIVEX, {"rnadom_state": 0}, r"unknown coreset parameter 'rnadom_state'"),
    (DataTuningParamsClassification, {"random_state": [0]}, r"'random_state' is not a sampling.*coreset_params"),
    (DataTuningParamsClassification, {"coreset_sise": [5]}, r"'coreset_sise'.*coreset_size"),
])
def test_records_refuse_unknown_and_misplaced_keys(record, kw, message):
    with pytest.raises(TypeError, match=message):
        record(**kw)
    key = next(iter(kw))
    with pytest.raises(TypeError, match=re.escape(repr(key))):
        if record is CoresetParamsRIVEX:
            CoresetTreeServiceRIVEX(coreset_params=kw)
        else:
            CoresetTreeServiceRIVEX(data_tuning_params=kw)


def test_coreset_in_the_users_terms(fitted):
    service, _ = fitted
    plain = service.get_coreset()
    user = service.get_coreset(preprocessing_stage="user")
    np.testing.assert_array_equal(user["ind"], plain["ind"])
    assert set(user["X"][:, 1]) <= {"red", "green", "blue"}
    auto = service.get_coreset(preprocessing_stage="auto")
    assert not np.isnan(np.asarray(auto["X"], dtype=float)).any()
    assert auto["X"].shape[1] > plain["X"].shape[1]  # the categories one-hot encoded
    LogisticRegression().fit(auto["X"], auto["y"], sample_weight=auto["w"])
    with pytest.raises(ValueError, match="preprocessing_stage"):
        service.get_coreset(preprocessing_stage="raw")


def test_readme_frame_example_runs(tmp_path):
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    if not readme.exists():
        pytest.skip("the README ships with the sources only")
    section = readme.read_text().split("## Frames with text, categories and missing values", 1)[1]
    code = re.findall(r"```python\n(.*?)```", section.split("\n## ", 1)[0], re.S)[0]
    r = run_python(f"import os; os.chdir({str(tmp_path)!r})\n" + code)
    assert r.returncode == 0, r.stderr[-3000:]
    assert "['no' 'yes']" in r.stdout
