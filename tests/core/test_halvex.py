import numpy as np
import pytest
import scipy.sparse as sp

from tessaryn.core.coreset import _base, coreset_svd, halvex
from tessaryn.core.coreset.halvex import CoresetPCA, sensitivity_pca

ROUTINES = {
    "svd": "sensitivity_svd",
    "super": "sensitivity_svd_super",
    "group": "sensitivity_svd_groups",
    "woodruff": "sensitivity_woodruff",
}

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.fixture
def calls(monkeypatch):
    """Replace the four SVD routines by recorders returning a marker."""
    log = []
    for name in ROUTINES.values():
        def rec(X, w=None, n_components=None, _name=name):
            log.append({"routine": _name, "X": X, "w": w, "n_components": n_components})
            return _name
        monkeypatch.setattr(halvex, name, rec)
    return log


@pytest.fixture
def data():
    return np.random.default_rng(0).normal(size=(60, 4))


# ------------------------------------------------------------- sensitivity_pca

@pytest.mark.parametrize("svd_function, routine", ROUTINES.items())
def test_sensitivity_pca_routes_to_routine(calls, svd_function, routine):
    X = np.array([[3.0, 4.0], [0.0, 0.0]])
    w = np.array([1.0, 2.0])
    assert sensitivity_pca(X, w, svd_function=svd_function) == routine
    (call,) = calls
    assert call["routine"] == routine
    assert call["w"] is w
    # rows (3, 4) and (0, 0): largest norm 5, so the constant column holds 6
    np.testing.assert_array_equal(call["X"], [[3, 4, 6], [0, 0, 6]])
    assert call["X"].dtype == np.float32
    assert call["n_components"] == 3


@pytest.mark.parametrize("svd_function", ["SVD", "pca", "", None, 1])
def test_sensitivity_pca_unknown_svd_function(calls, svd_function):
    # raised before X is looked at
    with pytest.raises(ValueError, match="^Unknown svd_function$"):
        sensitivity_pca(object(), svd_function=svd_function)
    assert calls == []


def test_sensitivity_pca_all_zero_gets_ones_column(calls):
    sensitivity_pca(np.zeros((3, 2)))
    np.testing.assert_array_equal(calls[0]["X"], [[0, 0, 1]] * 3)


def test_sensitivity_pca_n_components_plus_one(calls):
    sensitivity_pca(np.ones((5, 3)), n_components=2)
    assert calls[0]["n_components"] == 3
    assert type(calls[0]["n_components"]) is int


@pytest.mark.parametrize("kw, name, expected, got", [
    ({"n_components": True}, "n_components", "int", "bool"),
    ({"n_components": np.int64(2)}, "n_components", "int", "numpy.int64"),
    ({"n_components": 2.0}, "n_components", "int", "float"),
    ({"dtype": None}, "dtype", "str", "NoneType"),
    ({"dtype": np.dtype("float32")}, "dtype", "str", "numpy.dtypes.Float32DType"),
])
def test_sensitivity_pca_exact_types(calls, kw, name, expected, got):
    with pytest.raises(TypeError) as e:
        sensitivity_pca(np.ones((2, 2)), **kw)
    assert str(e.value) == TYPE_MSG.format(name, expected, got)
    assert calls == []


def test_sensitivity_pca_caller_array_untouched(calls, data):
    before = data.copy()
    sensitivity_pca(data)
    assert data.dtype == np.float64
    np.testing.assert_array_equal(data, before)
    X = calls[0]["X"]
    assert X.shape == (60, 5) and X.dtype == np.float32
    np.testing.assert_allclose(X[:, :4], data.astype(np.float32))


@pytest.mark.parametrize("dtype, same", [("float32", True), ("float64", False)])
def test_sensitivity_pca_copies_only_on_dtype_change(monkeypatch, calls, dtype, same):
    seen = []
    real = halvex.safe_norm

    def spy(M, axis=None):
        seen.append(M)
        return real(M, axis=axis)

    monkeypatch.setattr(halvex, "safe_norm", spy)
    X = np.ones((4, 2), dtype=np.float32)
    sensitivity_pca(X, dtype=dtype)
    assert (seen[0] is X) == same
    assert seen[0].dtype == np.dtype(dtype)


@pytest.mark.parametrize("fmt", ["csr", "csc", "coo"])
def test_sensitivity_pca_sparse_stays_sparse(calls, fmt):
    X = sp.random(20, 5, density=0.3, format=fmt, random_state=1, dtype=np.float64)
    before = X.toarray()
    sensitivity_pca(X)
    out = calls[0]["X"]
    assert sp.issparse(out)
    assert out.shape == (20, 6) and out.dtype == np.float32
    r = 1 + np.linalg.norm(before.astype(np.float32), axis=1).max()
    np.testing.assert_allclose(out.toarray()[:, -1], r, rtol=1e-6)
    np.testing.assert_allclose(out.toarray()[:, :5], before, rtol=1e-6)
    assert X.dtype == np.float64
    np.testing.assert_array_equal(X.toarray(), before)


@pytest.mark.parametrize("X, exc", [
    (np.ones(4), ValueError),          # one-dimensional
    (np.ones((0, 3)), ValueError),     # no rows: no maximum of no norms
])
def test_sensitivity_pca_bad_shapes_fail_before_routine(calls, X, exc):
    with pytest.raises(exc):
        sensitivity_pca(X)
    assert calls == []


@pytest.mark.parametrize("svd_function", ROUTINES)
@pytest.mark.parametrize("n_components", [None, 2])
def test_sensitivity_pca_real_routines(data, svd_function, n_components):
    w = np.linspace(0.5, 2.0, len(data))
    dense = sensitivity_pca(data, w, svd_function=svd_function, n_components=n_components,
                            dtype="float64")
    sparse = sensitivity_pca(sp.csr_matrix(data), w, svd_function=svd_function,
                             n_components=n_components, dtype="float64")
    assert dense.shape == (len(data),) and dense.dtype == np.float64
    assert np.all(np.isfinite(dense)) and np.all(dense > 0)
    np.testing.assert_allclose(dense, sparse, rtol=1e-8, atol=1e-12)


# ------------------------------------------------------------- coreset_svd

def test_leverage_scores_match_svd(data):
    w = np.random.default_rng(1).random(len(data))
    U = np.linalg.svd(data * np.sqrt(w)[:, None], full_matrices=False)[0]
    for k in (1, 3, 4, None):
        expected = (U[:, :k] ** 2).sum(axis=1)
        np.testing.assert_allclose(coreset_svd.sensitivity_svd(data, w=w, n_components=k),
                                   expected, atol=1e-12)


def test_routines_zero_weight_rows_and_upper_bounds(data):
    w = np.ones(len(data))
    w[:5] = 0
    full = coreset_svd.sensitivity_svd(data, w=w, n_components=3)
    np.testing.assert_array_equal(full[:5], 0)
    # full-rank leverage within a group of rows never falls below that within all rows
    all_rows = coreset_svd.sensitivity_svd(data, w=w)
    groups = coreset_svd.sensitivity_svd_groups(data, w=w, group_size=20)
    assert np.all(groups >= all_rows - 1e-12)
    assert groups.sum() > all_rows.sum()
    super_ = coreset_svd.sensitivity_svd_super(data, w=w, n_components=3)
    assert np.all(super_ >= full - 1e-12)
    # small data: the sketch is not smaller than the data, scores are exact
    np.testing.assert_allclose(coreset_svd.sensitivity_woodruff(data, w=w, n_components=3), full)


def test_woodruff_sketch_approximates_leverage():
    X = np.random.default_rng(2).normal(size=(3000, 3))
    exact = coreset_svd.sensitivity_svd(X)
    approx = coreset_svd.sensitivity_woodruff(X, sketch_size=300)
    assert np.corrcoef(exact, approx)[0, 1] > 0.9
    np.testing.assert_array_equal(approx, coreset_svd.sensitivity_woodruff(X, sketch_size=300))


@pytest.mark.parametrize("name", ROUTINES.values())
def test_routines_validate_weights(data, name):
    f = getattr(coreset_svd, name)
    with pytest.raises(ValueError):
        f(data, w=np.ones(3))
    with pytest.raises(ValueError):
        f(data, w=-np.ones(len(data)))
    assert f(np.ones((0, 3))).shape == (0,)


# ------------------------------------------------------------- CoresetPCA

def test_class_shape():
    assert issubclass(CoresetPCA, _base.CoresetBase)
    assert CoresetPCA._coreset_type == "unsupervised"
    assert CoresetPCA._possible_sensitivities == ["svd", "super", "group", "woodruff"]
    c = CoresetPCA()
    assert c.algorithm == "svd" and c._algorithm == "svd"
    assert c.sensitivity_kwargs == {}
    assert c.n_components is None


def test_constructor_refuses_unknown_algorithm():
    with pytest.raises(ValueError) as e:
        CoresetPCA(algorithm="pca")
    assert str(e.value) == "Sensitivity must be in ['svd', 'super', 'group', 'woodruff']"


def test_constructor_reads_possible_sensitivities_through_object():
    class Narrow(CoresetPCA):
        _possible_sensitivities = ["svd"]

    with pytest.raises(ValueError, match=r"^Sensitivity must be in \['svd'\]$"):
        Narrow(algorithm="group")
    assert Narrow(random_state=3).random_state == 3


@pytest.mark.parametrize("args, kw, name, expected, got", [
    ((True,), {}, "n_components", "int", "bool"),
    ((np.int32(2),), {}, "n_components", "int", "numpy.int32"),
    ((), {"algorithm": None}, "algorithm", "str", "NoneType"),
    ((), {"algorithm": b"svd"}, "algorithm", "str", "bytes"),
])
def test_constructor_exact_types(args, kw, name, expected, got):
    with pytest.raises(TypeError) as e:
        CoresetPCA(*args, **kw)
    assert str(e.value) == TYPE_MSG.format(name, expected, got)


@pytest.mark.parametrize("algorithm, routine", ROUTINES.items())
def test_sensitivity_uses_algorithm(calls, algorithm, routine):
    c = CoresetPCA(algorithm=algorithm)
    assert c.sensitivity(np.ones((3, 2)), y=np.arange(3)) == routine
    assert calls[0]["routine"] == routine


def test_sensitivity_reads_algorithm_and_kwargs_afresh(calls):
    c = CoresetPCA()
    c._algorithm = "woodruff"
    c.sensitivity_kwargs = {"n_components": 1}
    c.sensitivity(np.ones((3, 2)))
    assert calls[0]["routine"] == "sensitivity_woodruff"
    assert calls[0]["n_components"] == 2


@pytest.mark.parametrize("ctor_nc, kwargs_nc, expected", [
    (None, None, 4),   # all components: d + 1
    (2, None, 3),      # the constructor's count reaches the routine
    (2, 1, 2),         # a count in sensitivity_kwargs takes precedence
])
def test_constructor_n_components_takes_effect(calls, ctor_nc, kwargs_nc, expected):
    c = CoresetPCA(ctor_nc)
    assert c.n_components == ctor_nc
    if kwargs_nc is not None:
        c.sensitivity_kwargs["n_components"] = kwargs_nc
    c.sensitivity(np.ones((5, 3)))
    assert calls[0]["n_components"] == expected


def test_n_components_changes_real_sensitivities(data):
    full = CoresetPCA().sensitivity(data)
    low = CoresetPCA(1).sensitivity(data)
    # leverage scores sum to the number of components used
    assert full.sum() == pytest.approx(5, rel=1e-4)
    assert low.sum() == pytest.approx(2, rel=1e-4)


def test_extra_dtype_keyword(calls, data):
    c = CoresetPCA(dtype="float64")
    assert c.sensitivity_kwargs == {"dtype": "float64"}
    w = np.ones(len(data))
    c.sensitivity(data, None, w)
    assert calls[0]["X"].dtype == np.float64
    assert calls[0]["w"] is w


@pytest.mark.parametrize("kwargs, message", [
    ({"foo": 1}, "sensitivity_pca() got an unexpected keyword argument 'foo'"),
    ({"svd_function": "svd"}, "got multiple values for keyword argument 'svd_function'"),
    ({"w": None}, "sensitivity_pca() got multiple values for argument 'w'"),
    ({"X": None}, "sensitivity_pca() got multiple values for argument 'X'"),
])
def test_unknown_keyword_fails_at_sensitivity(calls, kwargs, message):
    c = CoresetPCA(**kwargs)
    assert c.sensitivity_kwargs == kwargs
    with pytest.raises(TypeError) as e:
        c.sensitivity(np.ones((3, 2)))
    # the interpreter's own wording, without the data in it
    assert str(e.value).endswith(message)
    assert calls == []


@pytest.mark.parametrize("call, message", [
    (lambda: sensitivity_pca(np.ones((3, 2)), None, "svd"),
     "sensitivity_pca() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: sensitivity_pca(w=None), "sensitivity_pca() missing 1 required positional argument: 'X'"),
    (lambda: CoresetPCA(1, "svd"),
     "CoresetPCA.__init__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: CoresetPCA(1, n_components=2),
     "CoresetPCA.__init__() got multiple values for argument 'n_components'"),
])
def test_wrong_calls_get_the_interpreters_messages(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_sensitivity_kwargs_none():
    c = CoresetPCA()
    c.sensitivity_kwargs = None
    with pytest.raises(TypeError, match=r"argument after \*\* must be a mapping, not NoneType"):
        c.sensitivity(np.ones((3, 2)))


def test_sensitivity_pca_replaceable(monkeypatch):
    seen = {}

    def fake(X, w, **kw):
        seen.update(kw, w=w)
        return "fake"

    monkeypatch.setattr(halvex, "sensitivity_pca", fake)
    c = CoresetPCA(algorithm="group", dtype="float64")
    assert c.sensitivity(np.ones((2, 2)), w=5) == "fake"
    assert seen == {"svd_function": "group", "dtype": "float64", "w": 5}


def test_build_and_sample_through_base(data):
    def build(seed):
        return CoresetPCA(2, algorithm="super", random_state=seed).build(data, coreset_size=15)

    a, b = build(4), build(4)
    assert a.sensitivities.shape == (len(data),)
    assert 0 < len(a.idxs) <= 15 and len(a.idxs) == len(a.weights)
    np.testing.assert_array_equal(a.idxs, b.idxs)
    np.testing.assert_array_equal(a.weights, b.weights)
    state = a.to_dict()
    c = CoresetPCA().set_state(state)
    np.testing.assert_array_equal(c.sensitivities, a.sensitivities)


def test_sparse_build(data):
    X = sp.csr_matrix(np.where(np.abs(data) > 1, data, 0))
    c = CoresetPCA(random_state=0).build(X, coreset_size=10)
    np.testing.assert_allclose(c.sensitivities, CoresetPCA().sensitivity(X.toarray()), rtol=1e-4)


def test_pickle_round_trip(data):
    import pickle

    c = pickle.loads(pickle.dumps(CoresetPCA(2, algorithm="group", dtype="float64")))
    assert type(c) is CoresetPCA
    assert (c.algorithm, c.n_components, c.sensitivity_kwargs) == ("group", 2, {"dtype": "float64"})
    np.testing.assert_array_equal(c.sensitivity(data), CoresetPCA(2, algorithm="group",
                                                                  dtype="float64").sensitivity(data))
