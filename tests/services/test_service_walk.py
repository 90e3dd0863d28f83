"""Every service that tessaryn exports, walked as a user walks it: built from
an array and from a frame with text, dates, categories and missing values,
fitted, asked for predictions on that frame with its columns reordered,
saved, and loaded in a new process from the directory that save returned,
which predicts the same.  The analytics service trains no model: its walk
checks that fit and predict are refused and that the loaded service gives
the same coreset.  The abstract classification service is refused."""
import json
import warnings

import numpy as np
import pandas as pd
import pytest

import tessaryn
from _support import run_python

# name: (kind, constructor keywords, fit keywords)
SERVICES = {
    "CoresetTreeServiceRIVEX": ("classifier", {"chunk_size": 100, "data_tuning_params": {"coreset_size": [80]}},
                                {"n_estimators": 5, "n_jobs": 1}),
    "CoresetTreeServiceAnalytics": ("analytics", {"chunk_size": 100}, {}),
    "CoresetServiceLG": ("classifier", {"coreset_size": 80}, {}),
    "CoresetServiceRIVEX": ("classifier", {"coreset_size": 80}, {"n_estimators": 5, "n_jobs": 1}),
    "CoresetServiceLR": ("regressor", {"coreset_size": 80}, {}),
    "CoresetServiceKMeans": ("unsupervised", {"coreset_size": 80}, {"n_clusters": 3, "random_state": 0}),
    "CoresetServicePCA": ("unsupervised", {"coreset_size": 80}, {}),
    "CoresetServiceSVD": ("unsupervised", {"coreset_size": 80}, {}),
}


def test_the_table_holds_every_exported_service():
    exported = {n for n in tessaryn.__all__ if "Service" in n} - {"CoresetServiceClassification"}
    assert exported == set(SERVICES)


def user_frame(kind, n=300, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "a": rng.normal(size=n),
        "colour": rng.choice(["red", "green", "blue"], size=n),
        "when": pd.date_range("2020-01-01", periods=n, freq="D"),
        "kind": pd.Categorical(rng.choice(["x", "y", None], size=n)),
        "b": rng.normal(size=n),
    })
    df.loc[rng.choice(n, 20, replace=False), "a"] = np.nan
    if kind == "classifier":
        df["label"] = np.where((df["b"] > 0) | (df["colour"] == "red"), "yes", "no")
    elif kind == "regressor":
        df["label"] = 2 * df["b"] + (df["colour"] == "red")
    return df


def arrays(kind, n=300, seed=1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = {"classifier": np.where(X[:, 0] > 0, "yes", "no"), "regressor": X @ [1.0, 2.0, 3.0]}.get(kind)
    return X, y


def new_service(name):
    kind, kw, _ = SERVICES[name]
    params = {"target": {"name": "label"}} if kind in ("classifier", "regressor") else None
    s = getattr(tessaryn, name)(data_params=params, coreset_params={"random_state": 0}, **kw)
    s.data_manager.verbose = 0
    return s


LOAD = """
import json, sys, warnings
import numpy as np, pandas as pd
import tessaryn
warnings.simplefilter("ignore")
name, path, frame = sys.argv[1:4]
s = getattr(tessaryn, name).load(path)
df = pd.read_pickle(frame)
df = df[df.columns[::-1]]
out = {}
if name == "CoresetTreeServiceAnalytics":
    out["coreset"] = np.asarray(s.get_coreset()["ind"]).tolist()
else:
    out["predict"] = np.asarray(s.predict(df)).tolist()
    if hasattr(s, "predict_proba"):
        out["proba"] = np.asarray(s.predict_proba(df)).tolist()
print(json.dumps(out))
"""


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype.kind in "fc" or b.dtype.kind in "fc":
        return np.allclose(a.astype(float), b.astype(float))
    return np.array_equal(a, b)


@pytest.mark.parametrize("name", SERVICES)
def test_walk(name, tmp_path):
    kind, _, fit_kw = SERVICES[name]
    # from arrays
    X, y = arrays(kind)
    s = new_service(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert s.build(X, y) is s
        if kind == "analytics":
            assert len(s.get_coreset()["ind"]) > 0
        else:
            s.fit(**fit_kw)
            assert len(s.predict(X[:10])) == 10
    # from a frame with text, dates, categories and missing values
    df = user_frame(kind)
    s = new_service(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the date column becomes a property
        s.build_from_df(df)
    reordered = df[df.columns[::-1]]
    want = {}
    if kind == "analytics":
        for refused in ("fit", "predict", "predict_proba"):
            with pytest.raises(NotImplementedError, match=f"{refused} is not supported"):
                getattr(s, refused)(df)
        coreset = s.get_coreset()
        assert set(coreset["X"][:, 1]) <= {"red", "green", "blue"}  # in the user's terms
        want["coreset"] = np.asarray(coreset["ind"]).tolist()
    else:
        s.fit(**fit_kw)
        predictions = np.asarray(s.predict(df))
        assert len(predictions) == len(df)
        assert same(s.predict(reordered), predictions)
        if kind == "classifier":
            assert set(predictions.tolist()) <= {"yes", "no"}
            assert np.mean(predictions == df["label"]) > 0.7
            want["proba"] = np.asarray(s.predict_proba(reordered)).tolist()
        want["predict"] = predictions.tolist()
    path = s.save(tmp_path / "saves")
    df.to_pickle(tmp_path / "frame.pkl")
    run = run_python(LOAD, name, str(path), str(tmp_path / "frame.pkl"))
    assert run.returncode == 0, run.stderr[-3000:]
    got = json.loads(run.stdout.strip().splitlines()[-1])
    assert set(got) == set(want)
    for key in want:
        assert same(got[key], want[key]), key


def test_the_abstract_classification_service_is_refused():
    X, y = arrays("classifier")
    with pytest.raises(TypeError, match="CoresetServiceLG"):
        tessaryn.CoresetServiceClassification(coreset_size=50).build(X, y)
