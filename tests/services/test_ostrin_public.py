"""The single-coreset services as a user walks them: build from arrays and
frames, fit, predict, save, load in a new process, and the errors of the
wrong calls."""
import json

import numpy as np
import pandas as pd
import pytest

import tessaryn
from tessaryn.core.coreset import CoresetKMeans
from tests._support import run_python

CLASSIFIERS = ("CoresetServiceLG", "CoresetServiceRIVEX")
SERVICES = ("CoresetServiceLR", "CoresetServiceKMeans", "CoresetServicePCA", "CoresetServiceSVD") + CLASSIFIERS


def data(name):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    if name in CLASSIFIERS:
        y = (X[:, 0] + X[:, 1] > 0).astype(int)
    elif name == "CoresetServiceLR":
        y = X @ [1.0, 2.0, 3.0] + rng.normal(size=300) * 0.1
    else:
        y = None
    return X, y


def service(name, **kw):
    return getattr(tessaryn, name)(coreset_size=80, coreset_params={"random_state": 0}, **kw)


def model_params(name):
    if name == "CoresetServiceRIVEX":
        # a small boosted model on one thread: quick also on a busy machine
        return {"n_estimators": 5, "n_jobs": 1}
    return {"n_clusters": 3, "random_state": 0} if name == "CoresetServiceKMeans" else {}


LOAD_AND_PREDICT = """
import json, sys
import numpy as np
import tessaryn
from tessaryn.core.coreset import CoresetKMeans
cls = getattr(tessaryn, sys.argv[1])
s = cls.load(sys.argv[2])
X = np.array(json.loads(sys.argv[3]))
out = {"predict": np.asarray(s.predict(X)).tolist(), "coreset": np.asarray(s.get_coreset()[0]).tolist()}
if hasattr(s, "predict_proba"):
    out["proba"] = np.asarray(s.predict_proba(X)).tolist()
print(json.dumps(out))
"""


@pytest.mark.parametrize("name", SERVICES)
def test_walk_build_fit_predict_save_and_load_in_a_new_process(name, tmp_path):
    X, y = data(name)
    s = service(name)
    assert s.build(X, y) is s
    ind, w = s.get_coreset()
    assert 0 < len(ind) == len(w) <= 80
    model = s.fit(**model_params(name))
    assert model is s.model
    pred = np.asarray(s.predict(X[:20]))
    assert len(pred) == 20
    if name in CLASSIFIERS:
        assert np.mean(pred == y[:20]) >= 0.8
        assert np.allclose(np.asarray(s.predict_proba(X[:20])).sum(axis=1), 1.0)
    path = s.save(tmp_path / "saves")
    run = run_python(LOAD_AND_PREDICT, name, str(path), json.dumps(X[:20].tolist()))
    assert run.returncode == 0, run.stderr
    loaded = json.loads(run.stdout.strip().splitlines()[-1])
    assert np.allclose(loaded["predict"], pred)
    assert loaded["coreset"] == np.asarray(ind).tolist()
    if name in CLASSIFIERS:
        assert np.allclose(loaded["proba"], s.predict_proba(X[:20]))


@pytest.mark.parametrize("name", SERVICES)
def test_build_from_frame_and_predict_on_reordered_columns(name, tmp_path):
    X, y = data(name)
    df = pd.DataFrame(X, columns=["a", "b", "c"])
    params = None
    if y is not None:
        df["label"] = y
        params = {"target": {"name": "label"}}
    s = service(name, data_params=params)
    s.build_from_df(df)
    s.fit(**model_params(name))
    by_array = np.asarray(s.predict(X[:20]))
    reordered = df[["c", "a", "b"]].head(20)
    assert np.allclose(np.asarray(s.predict(reordered)), by_array)
    with pytest.raises(ValueError, match=r"\['b'\]"):
        s.predict(reordered.drop(columns="b"))
    # the same from a file
    df.to_csv(tmp_path / "rows.csv", index=False)
    f = service(name, data_params=params).build_from_file(tmp_path / "rows.csv")
    f.fit(**model_params(name))
    assert np.allclose(np.asarray(f.predict(X[:20])), by_array)


def test_fit_without_model_parameters_and_with_a_given_model():
    from sklearn.linear_model import LinearRegression

    X, y = data("CoresetServiceLR")
    s = service("CoresetServiceLR").build(X, y)
    assert np.allclose(s.fit().coef_, [1, 2, 3], atol=0.1)
    given = LinearRegression()
    assert s.fit(given, fit_intercept=False) is given and given.fit_intercept is False


def test_kmeans_n_init_keeps_the_best_of_its_seeded_runs():
    rng = np.random.default_rng(3)
    centers = rng.normal(scale=6, size=(8, 2))
    X = np.concatenate([rng.normal(loc=c, size=(60, 2)) for c in centers])
    s = tessaryn.CoresetServiceKMeans(coreset_size=200, coreset_params={"random_state": 0}).build(X)
    single = [s.fit(n_clusters=8, random_state=r).inertia_ for r in range(6)]
    several = [s.fit(n_clusters=8, random_state=r, n_init=10).inertia_ for r in range(6)]
    best = min(single)
    assert max(single) > 1.1 * best  # some single runs stay in a local optimum
    assert max(several) < 1.1 * best
    # the kept model is the best run: refitting it gives the same inertia
    assert s.model.inertia_ == several[-1]
    assert np.array_equal(s.predict(X), s.model.predict(X))


@pytest.mark.parametrize("n_init, err, match", [(0, ValueError, "n_init must be 1 or more"),
                                                (2.0, TypeError, "n_init")])
def test_kmeans_n_init_checked(n_init, err, match):
    X, _ = data("CoresetServiceKMeans")
    s = service("CoresetServiceKMeans").build(X)
    with pytest.raises(err, match=match):
        s.fit(n_clusters=3, n_init=n_init)


@pytest.mark.parametrize("call, err, match", [
    (lambda s, X, y: s.build(pd.DataFrame(X), y), ValueError, "build_from_df"),
    (lambda s, X, y: s.fit(X, y), TypeError, "fit takes no data"),
    (lambda s, X, y: s.fit(pd.DataFrame(X)), TypeError, "fit takes no data"),
])
def test_wrong_calls_say_what_to_call(call, err, match):
    X, y = data("CoresetServiceLR")
    s = service("CoresetServiceLR")
    with pytest.raises(err, match=match):
        call(s, X, y)


def test_unbuilt_service_and_the_abstract_classification_service():
    s = service("CoresetServiceLR")
    with pytest.raises(ValueError, match="build it first"):
        s.fit()
    X, y = data("CoresetServiceLG")
    with pytest.raises(TypeError, match="CoresetServiceLG"):
        tessaryn.CoresetServiceClassification(coreset_size=50).build(X, y)
    # help() tells a newcomer the same before the build does
    doc = tessaryn.CoresetServiceClassification.__doc__ or ""
    assert "base of the classification services CoresetServiceLG and\nCoresetServiceRIVEX" in doc


@pytest.mark.parametrize("name", SERVICES)
def test_a_build_without_coreset_size_says_it_is_required(name):
    # Before: the k-means service stopped on a bare AssertionError of its coreset.
    X, y = data(name)
    s = getattr(tessaryn, name)(coreset_size=None)
    with pytest.raises(ValueError, match=f"coreset_size is required.*{name}\\(coreset_size="):
        s.build(X, y)
    assert s.coreset is None


def test_only_the_decision_tree_service_has_a_default_coreset_size():
    X, y = data("CoresetServiceRIVEX")
    s = tessaryn.CoresetServiceRIVEX(coreset_params={"random_state": 0}).build(X, y)
    assert 0 < len(s.get_coreset()[0]) <= 0.05 * len(X)


def continuous_target(X):
    return X @ [1.0, 2.0, 3.0] + 0.01


@pytest.mark.parametrize("name", CLASSIFIERS)
@pytest.mark.parametrize("road", [
    lambda s, X, y: s.build(X, y),
    lambda s, X, y: s.build_from_df(pd.DataFrame(X, columns=["a", "b", "c"]).assign(label=y)),
    lambda s, X, y: s.build([X[:150], X[150:]], [y[:150], y[150:]]),
], ids=["arrays", "frame", "chunks"])
def test_a_classifier_refuses_a_continuous_target(name, road):
    # Before: accepted, and the model trained on one class per distinct value.
    X, _ = data(name)
    s = service(name, data_params={"target": {"name": "label"}})
    with pytest.raises(ValueError, match=r"The target looks continuous \(300 distinct .* regression service"):
        road(s, X, continuous_target(X))
    assert s.coreset is None


@pytest.mark.parametrize("name", CLASSIFIERS)
def test_a_classifier_takes_float_class_codes(name):
    X, y = data(name)
    s = service(name).build(X, y.astype(float))
    s.fit(**model_params(name))
    assert set(np.asarray(s.predict(X[:50])).tolist()) <= {0.0, 1.0}


@pytest.mark.parametrize("call, err, match", [
    (lambda X: CoresetKMeans(k=12).build(X, 500), TypeError, r"build\(X, coreset_size=500\)"),
    (lambda X: CoresetKMeans(coreset_size=2000).build(X), TypeError,
     r"unexpected keyword argument 'coreset_size': the coreset size is an argument of build"),
    (lambda X: CoresetKMeans(algorithm="practical", n_clusters=12).build(X), TypeError,
     r"unexpected keyword argument 'n_clusters': the cluster count .* is k"),
    (lambda X: CoresetKMeans().build(np.where(X > 1.5, np.nan, X), coreset_size=50), ValueError,
     "X holds NaN or infinite values"),
    (lambda X: tessaryn.CoresetServiceLG(data_params={"target": "label"}), TypeError,
     r"write \{'target': \{'name': 'label'\}\}"),
])
def test_coreset_and_data_params_errors_name_the_fix(call, err, match):
    X, _ = data("CoresetServiceKMeans")
    with pytest.raises(err, match=match):
        call(X)


def test_tree_service_build_of_a_frame_names_build_from_df():
    X, y = data("CoresetServiceLG")
    with pytest.raises(ValueError, match="build_from_df"):
        tessaryn.CoresetTreeServiceRIVEX().build(pd.DataFrame(X), y)


# ------------------------------------------------------------ the coreset file of a save runs no code

class _Runs:
    """Pickles as a call of `func` with `args`."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


def _hostile_records(marker):
    import os

    from tessaryn.core.coreset import brandor

    touch = f"touch {marker}"
    return {
        "a call in the record": {"coreset": _Runs(os.system, touch), "sample": None},
        "the record itself a call": _Runs(os.system, touch),
        "a call inside an object array": {"coreset": None, "sample": np.array([_Runs(os.system, touch)],
                                                                              dtype=object)},
        "a call of eval": {"coreset": _Runs(eval, f"__import__('os').system({touch!r})"), "sample": None},
        "a call of a package function": {"coreset": _Runs(brandor.sensitivity_lightweight, 1),
                                         "sample": None},
        "an object of another class": {"coreset": pd.DataFrame({"a": [1]}), "sample": None},
    }


HOSTILE = list(_hostile_records("m"))


@pytest.mark.parametrize("case", HOSTILE)
def test_a_coreset_file_that_would_run_code_is_refused_on_load(case, tmp_path):
    import joblib

    X = np.random.default_rng(0).normal(size=(200, 3))
    s = tessaryn.CoresetServiceLG(coreset_size=50, coreset_params={"random_state": 0})
    s.build(X, (X[:, 0] > 0).astype(int))
    path = s.save(tmp_path / "saves")
    marker = tmp_path / "ran"
    # an earlier save's coreset file, as a pickle
    (path / "coreset.npz").unlink()
    joblib.dump(_hostile_records(marker)[case], path / "coreset.pickle")
    work = tmp_path / "work"
    work.mkdir()
    with pytest.raises(ValueError, match="coreset.pickle"):
        tessaryn.CoresetServiceLG.load(path, working_directory=work)
    assert not marker.exists()
    assert list(work.iterdir()) == []


@pytest.mark.parametrize("name", SERVICES)
def test_a_saved_coreset_of_text_classes_and_missing_values_comes_back(name, tmp_path):
    X, y = data(name)
    df = pd.DataFrame(X, columns=["a", "b", "c"])
    df.loc[::7, "a"] = np.nan
    df["colour"] = np.where(X[:, 2] > 0, "red", "blue")
    params = None
    if y is not None:
        df["label"] = np.where(y > 0, "yes", "no") if name in CLASSIFIERS else y
        params = {"target": {"name": "label"}}
    s = service(name, data_params=params).build_from_df(df)
    loaded = type(s).load(s.save(tmp_path / "saves"), working_directory=tmp_path)
    assert np.asarray(loaded.get_coreset()[0]).tolist() == np.asarray(s.get_coreset()[0]).tolist()
    assert np.allclose(loaded.get_coreset()[1], s.get_coreset()[1])
    if name in CLASSIFIERS:
        s.fit(**model_params(name))
        loaded.fit(**model_params(name))
        rows = df.drop(columns="label").head(20)
        assert list(loaded.predict(rows)) == list(s.predict(rows))
        assert set(loaded.predict(rows)) <= {"no", "yes"}
