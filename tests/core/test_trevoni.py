import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.cluster import KMeans

from tessaryn.core.coreset import _base, trevoni
from tessaryn.core.coreset.trevoni import (
    CoresetUniform,
    CoresetUniformClassification,
    CoresetUniformRegression,
    sensitivity_kmeans,
    sensitivity_uniform,
)

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"
CLASSES = [CoresetUniform, CoresetUniformClassification, CoresetUniformRegression]


@pytest.fixture
def kmeans_calls(monkeypatch):
    """Record how KMeans is built and what it clusters; clusters for real."""
    log = []

    class Spy:
        def __init__(self, *args, **kw):
            log.append({"args": args, "kw": kw})
            self.km = KMeans(*args, **kw)

        def fit_predict(self, X):
            log[-1]["X"] = X
            return self.km.fit_predict(X)

    monkeypatch.setattr(trevoni, "KMeans", Spy)
    return log


@pytest.fixture
def blobs():
    rng = np.random.default_rng(0)
    centers = np.array([[0, 0], [20, 0], [0, 20], [20, 20], [40, 40]])
    sizes = [30, 20, 15, 10, 5]
    return np.vstack([c + rng.normal(scale=0.5, size=(s, 2)) for c, s in zip(centers, sizes)])


# ------------------------------------------------------------- sensitivity_uniform

@pytest.mark.parametrize("kw", [{}, {"y": [1, 2, 3, 4], "w": np.arange(4), "dtype": "float32"}])
def test_sensitivity_uniform(kw):
    out = sensitivity_uniform(np.ones((4, 3)), **kw)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [0.25] * 4)


def test_sensitivity_uniform_uses_only_length():
    np.testing.assert_array_equal(sensitivity_uniform([[1], "ab", None]), [1 / 3] * 3)
    empty = sensitivity_uniform([])
    assert empty.shape == (0,) and empty.dtype == np.float64


@pytest.mark.parametrize("dtype, got", [(np.dtype("float32"), "numpy.dtypes.Float32DType"),
                                        (np.float32, "type"), (1, "int")])
def test_sensitivity_uniform_dtype_type(dtype, got):
    with pytest.raises(TypeError) as e:
        sensitivity_uniform(np.ones((2, 2)), dtype=dtype)
    assert str(e.value) == TYPE_MSG.format("dtype", "str", got)


# ------------------------------------------------------------- sensitivity_kmeans

def test_sensitivity_kmeans_three_and_one():
    X = np.array([[0.0, 0.0], [0.0, 0.1], [0.1, 0.0], [100.0, 100.0]])
    out = sensitivity_kmeans(X, k=2)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [6, 6, 6, 2])


def test_sensitivity_kmeans_one_cluster_and_cluster_sizes(blobs):
    np.testing.assert_array_equal(sensitivity_kmeans(blobs, k=1), [len(blobs)] * len(blobs))
    out = sensitivity_kmeans(blobs, k=5, random_state=0)
    sizes = [30, 20, 15, 10, 5]
    np.testing.assert_array_equal(out, np.repeat([5 * s for s in sizes], sizes))


@pytest.mark.parametrize("kw, name, expected, got", [
    ({"k": 2.0}, "k", "int", "float"),
    ({"k": True}, "k", "int", "bool"),
    ({"k": None}, "k", "int", "NoneType"),
    ({"k": np.int64(2)}, "k", "int", "numpy.int64"),
    ({"dtype": np.dtype("float64")}, "dtype", "str", "numpy.dtypes.Float64DType"),
])
def test_sensitivity_kmeans_exact_types(kmeans_calls, kw, name, expected, got):
    with pytest.raises(TypeError) as e:
        sensitivity_kmeans(np.ones((4, 2)), **kw)
    assert str(e.value) == TYPE_MSG.format(name, expected, got)
    assert kmeans_calls == []


def test_sensitivity_kmeans_fewer_rows_than_k():
    with pytest.raises(ValueError, match="n_samples=2 should be >= n_clusters=3"):
        sensitivity_kmeans(np.ones((2, 2)), k=3)


@pytest.mark.parametrize("dtype, same", [(None, True), ("float64", True), ("float32", False)])
def test_sensitivity_kmeans_cast(kmeans_calls, blobs, dtype, same):
    before = blobs.copy()
    sensitivity_kmeans(blobs, k=3, dtype=dtype)
    X = kmeans_calls[0]["X"]
    assert (X is blobs) == same
    assert X.dtype == np.dtype(dtype or "float64")
    np.testing.assert_array_equal(blobs, before)


@pytest.mark.parametrize("random_state, kw", [(None, {}), (7, {"random_state": 7})])
def test_sensitivity_kmeans_builds_kmeans(kmeans_calls, blobs, random_state, kw):
    sensitivity_kmeans(blobs, np.zeros(len(blobs)), np.ones(len(blobs)), k=4,
                       random_state=random_state)
    assert kmeans_calls[0]["args"] == (4,)
    assert kmeans_calls[0]["kw"] == kw


# ------------------------------------------------------------- classes

@pytest.mark.parametrize("cls, kind", zip(CLASSES, ["unsupervised", "classification", "regression"]))
def test_class_shape(cls, kind):
    assert cls._coreset_type == kind
    assert cls._possible_sensitivities == ["uniform", "kmeans"]
    assert issubclass(cls, _base.CoresetBase)
    c = cls()
    assert c.algorithm == "uniform"
    assert c.sensitivity_kwargs == {}
    assert c.deterministic_size is None and c.det_weights_behaviour == "auto"


@pytest.mark.parametrize("cls, arg, expected", [
    (CoresetUniformClassification, False, True),
    (CoresetUniformClassification, None, True),
    (CoresetUniformRegression, True, True),
    (CoresetUniform, True, True),
    (CoresetUniform, False, False),
    (CoresetUniform, "yes", "yes"),
])
def test_is_classification(cls, arg, expected):
    assert cls(is_classification=arg).is_classification == expected


@pytest.mark.parametrize("cls", CLASSES)
def test_constructor_refuses_unknown_algorithm(cls):
    with pytest.raises(ValueError) as e:
        cls(algorithm="svd")
    assert str(e.value) == "Sensitivity must be in ['uniform', 'kmeans']"


@pytest.mark.parametrize("kw, name, expected, got", [
    ({"algorithm": None}, "algorithm", "str", "NoneType"),
    ({"det_weights_behaviour": None}, "det_weights_behaviour", "str", "NoneType"),
    ({"deterministic_size": 1}, "deterministic_size", "float", "int"),
    ({"deterministic_size": np.float64(0.5)}, "deterministic_size", "float", "numpy.float64"),
])
def test_constructor_exact_types(kw, name, expected, got):
    with pytest.raises(TypeError) as e:
        CoresetUniform(**kw)
    assert str(e.value) == TYPE_MSG.format(name, expected, got)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("args, kwargs, message", [
    (("kmeans",), {}, "takes 1 positional argument but 2 were given"),
    (("kmeans",), {"random_state": 1},
     "takes 1 positional argument but 2 positional arguments (and 1 keyword-only argument) were given"),
])
def test_constructor_is_keyword_only(cls, args, kwargs, message):
    # named after the function's qualified name, also for the subclasses
    with pytest.raises(TypeError) as e:
        cls(*args, **kwargs)
    assert str(e.value) == "CoresetUniform.__init__() " + message


def test_default_sensitivity_is_uniform():
    np.testing.assert_array_equal(CoresetUniform().sensitivity(np.ones((5, 2)), [0] * 5), [0.2] * 5)


def test_kmeans_algorithm_with_k(kmeans_calls, blobs):
    c = CoresetUniform(algorithm="kmeans", k=5, dtype="float32")
    assert c.sensitivity_kwargs == {"k": 5, "dtype": "float32"}
    for _ in range(2):
        out = c.sensitivity(blobs)
    assert [call["args"] for call in kmeans_calls] == [(5,), (5,)]
    assert kmeans_calls[0]["X"].dtype == np.float32
    assert sorted(set(out)) == [25, 50, 75, 100, 150]


def test_sensitivity_reads_algorithm_afresh(blobs):
    c = CoresetUniform(k=1)
    c._algorithm = "kmeans"
    np.testing.assert_array_equal(c.sensitivity(blobs), [len(blobs)] * len(blobs))
    c._algorithm = "svd"
    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['uniform', 'kmeans'\]$"):
        c.sensitivity(blobs)


@pytest.mark.parametrize("algorithm, kwargs, message", [
    # sensitivity_uniform takes no k
    ("uniform", {"k": 2}, "sensitivity_uniform() got an unexpected keyword argument 'k'"),
    ("kmeans", {"foo": 1}, "sensitivity_kmeans() got an unexpected keyword argument 'foo'"),
    ("kmeans", {"w": None}, "sensitivity_kmeans() got multiple values for keyword argument 'w'"),
    ("uniform", {"X": None}, "sensitivity_uniform() got multiple values for argument 'X'"),
])
def test_unknown_keyword_fails_at_sensitivity(algorithm, kwargs, message):
    c = CoresetUniform(algorithm=algorithm, **kwargs)
    with pytest.raises(TypeError) as e:
        c.sensitivity(np.ones((4, 2)))
    # the interpreter's own wording, without the data in it
    assert str(e.value).endswith(message)


@pytest.mark.parametrize("call, message", [
    (lambda: sensitivity_kmeans(np.ones((3, 2)), None, None, 2),
     "sensitivity_kmeans() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: sensitivity_kmeans(k=2), "sensitivity_kmeans() missing 1 required positional argument: 'X'"),
    (lambda: sensitivity_uniform([1], None, None, None, None),
     "sensitivity_uniform() takes from 0 to 4 positional arguments but 5 were given"),
    (lambda: sensitivity_uniform([1], weights=None),
     "sensitivity_uniform() got an unexpected keyword argument 'weights'"),
    (lambda: sensitivity_kmeans(np.ones((3, 2)), n_clusters=2),
     "sensitivity_kmeans() got an unexpected keyword argument 'n_clusters'"),
    (lambda: CoresetUniform().sample(10), "CoresetUniform.sample() takes 1 positional argument but 2 were given"),
    (lambda: CoresetUniform().sample(size=10),
     "CoresetUniform.sample() got an unexpected keyword argument 'size'"),
    (lambda: CoresetUniform().sensitivity(), "CoresetUniform.sensitivity() missing 1 required positional argument: 'X'"),
    (lambda: CoresetUniformRegression().sensitivity(None, None, None, None),
     "CoresetUniform.sensitivity() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: CoresetUniform().sensitivity(None, weights=None),
     "CoresetUniform.sensitivity() got an unexpected keyword argument 'weights'"),
])
def test_wrong_calls_get_the_interpreters_messages(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_sensitivity_kwargs_none():
    c = CoresetUniform()
    c.sensitivity_kwargs = None
    with pytest.raises(TypeError, match=r"argument after \*\* must be a mapping, not NoneType"):
        c.sensitivity(np.ones((3, 2)))


def test_sensitivity_functions_replaceable(monkeypatch):
    seen = []
    monkeypatch.setattr(trevoni, "sensitivity_uniform",
                        lambda X, **kw: seen.append(kw) or "fake")
    w = np.ones(3)
    assert CoresetUniform(dtype="float64").sensitivity(np.ones((3, 2)), None, w) == "fake"
    assert seen[0].pop("w") is w
    assert seen == [{"dtype": "float64"}]


# ------------------------------------------------------------- seeded clustering

@pytest.mark.parametrize("random_state, expected", [
    (None, {}),
    (11, {"random_state": 11}),
])
def test_coreset_seed_reaches_kmeans(kmeans_calls, blobs, random_state, expected):
    CoresetUniform(algorithm="kmeans", random_state=random_state).sensitivity(blobs)
    assert kmeans_calls[0]["kw"] == expected


def test_generator_seed_reaches_kmeans(kmeans_calls, blobs):
    for _ in range(2):
        CoresetUniform(algorithm="kmeans", random_state=np.random.default_rng(5)).sensitivity(blobs)
    a, b = (call["kw"]["random_state"] for call in kmeans_calls)
    assert type(a) is int
    assert a == b


def test_explicit_random_state_keyword_wins(kmeans_calls, blobs):
    c = CoresetUniform(algorithm="kmeans", random_state=1)
    c.sensitivity_kwargs["random_state"] = 99
    c.sensitivity(blobs)
    assert kmeans_calls[0]["kw"] == {"random_state": 99}


@pytest.mark.parametrize("seed", [3, "generator"])
def test_seeded_kmeans_coreset_is_reproducible(blobs, seed):
    def build():
        rs = np.random.default_rng(3) if seed == "generator" else seed
        return CoresetUniform(algorithm="kmeans", k=3, random_state=rs).build(blobs, coreset_size=12)

    a, b = build(), build()
    np.testing.assert_array_equal(a.sensitivities, b.sensitivities)
    np.testing.assert_array_equal(a.idxs, b.idxs)
    np.testing.assert_array_equal(a.weights, b.weights)


# ------------------------------------------------------------- sampling defaults

@pytest.fixture
def sample_calls(monkeypatch):
    log = []
    real = _base.CoresetBase.sample

    def spy(self, **kw):
        log.append(kw)
        return real(self, **kw)

    monkeypatch.setattr(_base.CoresetBase, "sample", spy)
    return log


def test_sampling_settings_reach_build(sample_calls, blobs):
    c = CoresetUniform(deterministic_size=0.5, det_weights_behaviour="keep", random_state=0)
    c.build(blobs, coreset_size=10)
    assert sample_calls[-1]["deterministic_size"] == 0.5
    assert sample_calls[-1]["det_weights_behaviour"] == "keep"
    # a build that names its own settings keeps them
    c.build(blobs, coreset_size=10, deterministic_size=0.2, det_weights_behaviour="auto")
    assert sample_calls[-1]["deterministic_size"] == 0.2
    # "auto": the deterministic rows keep their own weights
    assert sample_calls[-1]["det_weights_behaviour"] == "keep"


@pytest.mark.parametrize("given, expected", [
    ({}, {"deterministic_size": 0.25, "det_weights_behaviour": "keep"}),
    ({"deterministic_size": 0.75, "det_weights_behaviour": "keep"},
     {"deterministic_size": 0.75, "det_weights_behaviour": "keep"}),
])
def test_sampling_settings_reach_direct_sample(sample_calls, blobs, given, expected):
    c = CoresetUniformClassification(deterministic_size=0.25).compute_sensitivities(blobs)
    c.n_samples = len(blobs)
    idxs, weights = c.sample(coreset_size=8, **given)
    assert len(idxs) == len(weights)
    call = sample_calls[-1]
    assert {k: call[k] for k in expected} == expected
    assert call["coreset_size"] == 8 and call["order"] == "sort"


def test_deterministic_size_changes_the_sample(blobs):
    # uniform sensitivities: the deterministic part is the first rows
    det = CoresetUniform(deterministic_size=1.0, det_weights_behaviour="keep", random_state=0)
    det.build(blobs, coreset_size=6)
    np.testing.assert_array_equal(det.idxs, np.arange(6))
    np.testing.assert_array_equal(det.weights, np.ones(6))
    rnd = CoresetUniform(random_state=0).build(blobs, coreset_size=6)
    assert not np.array_equal(rnd.idxs, np.arange(len(rnd.idxs)))


@pytest.mark.parametrize("algorithm, kw", [("uniform", {}), ("kmeans", {"k": 5})])
@pytest.mark.parametrize("deterministic_size", [0.25, 0.9])
def test_deterministic_and_drawn_rows_estimate_the_total_weight(blobs, algorithm, kw,
                                                                 deterministic_size):
    w = np.random.default_rng(1).uniform(0.5, 2.0, len(blobs))
    totals = [
        CoresetUniform(algorithm=algorithm, deterministic_size=deterministic_size,
                       random_state=seed, **kw).build(blobs, w=w, coreset_size=20).weights.sum()
        for seed in range(60)
    ]
    assert np.mean(totals) == pytest.approx(w.sum(), rel=0.03)


@pytest.mark.parametrize("cls", CLASSES)
def test_pickle_round_trip(cls):
    import pickle

    c = pickle.loads(pickle.dumps(cls(algorithm="kmeans", k=3, deterministic_size=0.5)))
    assert type(c) is cls
    assert c.sensitivity_kwargs == {"k": 3} and c.deterministic_size == 0.5
    assert c.is_classification == (cls is CoresetUniformClassification)


# ------------------------------------------------------------- hostile input

def run_python(code):
    """Run `code` in a fresh interpreter that imports this package."""
    env = dict(os.environ)
    src = str(pathlib.Path(trevoni.__file__).resolve().parents[3])
    env["PYTHONPATH"] = src + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=300)


_ODD_CLUSTER_LABELS = """
    import numpy as np
    from tessaryn.core.coreset import trevoni

    class FakeKMeans:
        labels = None
        def __init__(self, k, **kw):
            pass
        def fit_predict(self, X):
            return FakeKMeans.labels

    trevoni.KMeans = FakeKMeans
    X = np.ones((3, 2))
    cases = [
        (None, 2), (["a", "b", "c"], 2), ([[0, 1, 1]], 2), ([0, 1], 2),
        ([0.0, 1.0, 1.5], 2), ([0, 5, 2**40], 10**12), ([0, 1, 1], 2**70), ([0, 1, 1], -3),
    ]
    for labels, k in cases:
        FakeKMeans.labels = labels
        try:
            print(trevoni.sensitivity_kmeans(X, k=k).tolist())
        except (TypeError, ValueError) as e:
            print(type(e).__name__)
"""


def test_cluster_labels_of_any_kind():
    r = run_python(_ODD_CLUSTER_LABELS)
    assert r.returncode == 0, r.stderr[-2000:]
    big = float(2**70)
    assert r.stdout.splitlines() == [
        "ValueError", "TypeError", "ValueError", "ValueError",
        # labels that name no cluster 0 .. k-1 keep k
        "[2.0, 2.0, 2.0]",
        "[1000000000000.0, 1000000000000.0, 1000000000000.0]",
        str([big, 2 * big, 2 * big]),
        "[-3.0, -3.0, -3.0]",
    ]


_KEYWORD_NOT_UTF8 = """
    import numpy as np
    from tessaryn.core.coreset.trevoni import CoresetUniform, sensitivity_kmeans, sensitivity_uniform

    bad = {"\\udc80": 1}
    X = np.ones((4, 2))
    for call in (lambda: sensitivity_uniform(X, **bad), lambda: sensitivity_kmeans(X, **bad),
                 lambda: CoresetUniform().sample(**bad), lambda: CoresetUniform().sensitivity(X, **bad),
                 # the constructor keeps it for the sensitivity function, which refuses it
                 lambda: CoresetUniform(**bad).sensitivity(X)):
        try:
            call()
        except TypeError as err:
            print("unexpected keyword argument '\\udc80'" in str(err))
"""


def test_keyword_that_is_not_utf8():
    r = run_python(_KEYWORD_NOT_UTF8)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["True"] * 5
