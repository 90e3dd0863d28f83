import copy
import pickle
import sys
import warnings

import numpy as np
import pytest
from scipy.spatial.distance import cdist

from _support import assert_survived, run_python
import tessaryn.core.coreset.brandor as brandor
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.coreset.brandor import (CoresetKMeans, _lightweight_inner_sens, adjust_centers_ind,
                                           estimate_lightweight, sensitivity_lightweight,
                                           sensitivity_offline, sensitivity_practical)

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3)) * [1.0, 3.0, 0.5] + [1.0, -2.0, 0.0]
    w = rng.uniform(0.5, 2.0, size=60)
    return X, w


def lightweight_ref(X, w, per_feature=False):
    mu = np.average(X, weights=w, axis=0)
    if per_feature:
        di = (X - mu) ** 2 * w[:, None]
        return 0.5 * w / w.sum() + (0.5 * di / (di.sum(axis=0) + 1e-20)).sum(axis=1)
    di = np.linalg.norm(X - mu, axis=1) ** 2 * w
    return 0.5 * w / w.sum() + 0.5 * di / (di.sum() + 1e-20)


# ------------------------------------------------------------------ lightweight

@pytest.mark.parametrize("per_feature", [False, True])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_lightweight_formula(data, per_feature, dtype):
    X, w = data
    Xt = X.astype(dtype)
    s = sensitivity_lightweight(Xt, w, per_feature=per_feature)
    assert s.dtype == dtype and s.shape == (60,)
    np.testing.assert_allclose(s, lightweight_ref(X, w, per_feature), rtol=1e-5 if dtype == np.float32 else 1e-12)
    assert s.sum() == pytest.approx(0.5 + 0.5 * (3 if per_feature else 1), rel=1e-5)


@pytest.mark.parametrize("layout", [
    lambda w: w.astype(">f8"),             # other byte order
    lambda w: w.astype(np.float32),        # other precision than X
    lambda w: np.repeat(w, 2)[::2],        # a strided view
    lambda w: w.tolist(),
    lambda w: w.reshape(-1, 1)[:, 0],      # a view of a column
])
@pytest.mark.parametrize("fn", [sensitivity_lightweight, sensitivity_practical, sensitivity_offline])
def test_weights_in_any_layout_give_the_same_scores(data, layout, fn):
    X, w = data
    kw = {} if fn is sensitivity_lightweight else {"random_state": 0}

    def scores(weights):
        out = fn(X, weights, **kw)
        return out[0] if isinstance(out, tuple) else out

    np.testing.assert_allclose(scores(layout(w)), scores(w.copy()), rtol=1e-6)


@pytest.mark.parametrize("per_feature", [False, True])
def test_lightweight_replaced_helpers_are_used(data, monkeypatch, per_feature):
    # the module's helpers are looked up at call time; a replacement takes over
    X, w = data
    calls = []
    name = "safe_mv" if per_feature else "safe_norm"
    orig = getattr(brandor, name)
    monkeypatch.setattr(brandor, name, lambda *a, **k: calls.append(1) or orig(*a, **k))
    np.testing.assert_allclose(sensitivity_lightweight(X, w, per_feature=per_feature),
                               lightweight_ref(X, w, per_feature), rtol=1e-12)
    assert calls


@pytest.mark.parametrize("per_feature", [False, True])
@pytest.mark.parametrize("w_sum", [np.float64(60), 60.0, np.float32(60)])
def test_inner_sens_types_follow_numpy_arithmetic(monkeypatch, per_feature, w_sum):
    # the fused path gives the types the plain NumPy formula (taken when a
    # helper is replaced) gives
    X = np.random.default_rng(4).normal(size=(60, 3)).astype(np.float32)
    w, mu = np.ones(60, np.float32), X.mean(axis=0)
    fused = _lightweight_inner_sens(X, w, mu, w_sum, per_feature=per_feature)
    name = "safe_mv" if per_feature else "safe_norm"
    monkeypatch.setattr(brandor, name, getattr(brandor, name).__call__)
    plain = _lightweight_inner_sens(X, w, mu, w_sum, per_feature=per_feature)
    for f, p in zip(fused, plain):
        assert type(f) is type(p) and np.asarray(f).dtype == np.asarray(p).dtype
    np.testing.assert_allclose(fused[0], plain[0], rtol=1e-5)


def test_lightweight_unweighted_int_data():
    X = np.arange(60).reshape(20, 3) % 7
    s = sensitivity_lightweight(X)
    np.testing.assert_allclose(s, lightweight_ref(X.astype(float), np.ones(20)))


def test_twenty_row_rule(data):
    X, w = data
    s19 = sensitivity_lightweight(X[:19], w[:19])
    np.testing.assert_allclose(s19, w[:19] / w[:19].sum())
    np.testing.assert_allclose(sensitivity_lightweight(X[:19]), np.full(19, 1 / 19))
    np.testing.assert_allclose(sensitivity_lightweight(X[:20], w[:20]), lightweight_ref(X[:20], w[:20]))


@pytest.mark.parametrize("per_feature", [False, True])
def test_small_input_with_return_info_gives_pair(data, per_feature):
    X, w = data
    s, info = sensitivity_lightweight(X[:5], w[:5], per_feature=per_feature, return_info=True)
    np.testing.assert_allclose(s, w[:5] / w[:5].sum())
    assert list(info) == ["mu", "w_sum", "di_sum"]
    np.testing.assert_allclose(info["mu"], np.average(X[:5], weights=w[:5], axis=0))
    assert info["w_sum"] == pytest.approx(w[:5].sum())
    assert np.shape(info["di_sum"]) == ((3,) if per_feature else ())
    # the statistics serve estimation of later rows
    est = estimate_lightweight(X[5:30], w[5:30], per_feature=per_feature, **info)
    assert np.all(np.isfinite(est)) and np.all(est >= 0)


@pytest.mark.parametrize("per_feature", [False, True])
def test_estimation_reproduces_scores(data, per_feature):
    X, w = data
    s, info = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    assert np.ndim(info["di_sum"]) == (1 if per_feature else 0)
    np.testing.assert_allclose(estimate_lightweight(X, w, per_feature=per_feature, **info), s, rtol=1e-12)
    # one row given as a 1-d array; three rows use the formula too
    np.testing.assert_allclose(estimate_lightweight(X[7], w[7:8], per_feature=per_feature, **info), s[7:8])
    np.testing.assert_allclose(estimate_lightweight(X[:3], w[:3], per_feature=per_feature, **info), s[:3])


def test_zero_spread_and_constant_feature():
    X = np.ones((25, 2))
    s = sensitivity_lightweight(X)
    np.testing.assert_allclose(s, np.full(25, 0.5 / 25))
    X = np.column_stack([np.arange(25.0), np.full(25, 3.0)])
    s = sensitivity_lightweight(X, per_feature=True)
    np.testing.assert_allclose(s, lightweight_ref(X, np.ones(25), per_feature=True))
    assert s.sum() == pytest.approx(1.0)


def test_inner_sens_contract(data):
    X, w = data
    mu = X.mean(axis=0)
    s, ws, ds = _lightweight_inner_sens(X, w, mu, w_sum=7.0)
    assert ws == 7.0 and ds == pytest.approx((np.linalg.norm(X - mu, axis=1) ** 2 * w).sum())
    _, _, ds2 = _lightweight_inner_sens(X, w, mu, w_sum=7.0, di_sum=2.0)
    assert ds2 == 2.0
    with pytest.raises(ValueError, match="^mu and X must have the same number of features$"):
        _lightweight_inner_sens(X, w, mu[:2], w_sum=1.0)
    with pytest.raises(TypeError):
        _lightweight_inner_sens(X, w, mu)


@pytest.mark.parametrize("w", [np.r_[-1.0, np.ones(24)], np.zeros(25), np.r_[np.nan, np.ones(24)],
                               np.r_[np.inf, np.ones(24)], np.r_[np.nan, np.ones(24)].astype(">f8"),
                               np.r_[np.nan, np.ones(24)].astype(np.float32), np.ones(24),
                               np.ones((25, 1))])
@pytest.mark.parametrize("fn", [sensitivity_lightweight, sensitivity_practical, sensitivity_offline])
def test_invalid_weights_refused(fn, w):
    X = np.random.default_rng(1).normal(size=(25, 2))
    with pytest.raises(ValueError, match="(Sample weights|sample_weight)"):
        fn(X, w)


def test_zero_weight_rows_never_nan():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(40, 2))
    w = np.r_[np.zeros(20), np.ones(20)]
    for fn in (sensitivity_practical, sensitivity_offline):
        s = fn(X, w, k=4, random_state=0)[0]
        assert np.all(np.isfinite(s)) and np.all(s >= 0)
    assert np.all(sensitivity_lightweight(X, w) >= 0)


def test_estimate_refuses_bad_inputs(data):
    X, w = data
    _, info = sensitivity_lightweight(X, w, return_info=True)
    with pytest.raises(TypeError):
        estimate_lightweight(X, w, info["mu"], "3", info["di_sum"])
    with pytest.raises(ValueError, match="w_sum"):
        estimate_lightweight(X, w, info["mu"], 0.0, info["di_sum"])
    with pytest.raises(ValueError, match="Sample weights"):
        estimate_lightweight(X, -w, **info)


@pytest.mark.parametrize("call,arg,expected,given", [
    (lambda: sensitivity_lightweight(np.ones((3, 2)), dtype=np.float64), "dtype", "str", "type"),
    (lambda: sensitivity_practical(np.ones((3, 2)), k=True), "k", "int", "bool"),
    (lambda: sensitivity_offline(np.ones((3, 2)), k=np.int64(2)), "k", "int", "numpy.int64"),
    (lambda: sensitivity_practical(np.ones((3, 2)), dtype=1), "dtype", "str", "int"),
    (lambda: CoresetKMeans(algorithm=None), "algorithm", "str", "NoneType"),
    (lambda: CoresetKMeans().union(()), "coresets", "list", "tuple"),
    (lambda: CoresetKMeans().sample(coreset_size=3, order=1), "order", "str", "int"),
    (lambda: CoresetKMeans().sample(coreset_size=3, det_weights_behaviour=None), "det_weights_behaviour",
     "str", "NoneType"),
])
def test_exact_type_refusals(call, arg, expected, given):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == TYPE_MSG.format(arg, expected, given)


@pytest.mark.parametrize("call,msg", [
    (lambda X: CoresetKMeans(algorithm="practical", foo=1).sensitivity(X),
     "sensitivity_practical() got an unexpected keyword argument 'foo'"),
    (lambda X: CoresetKMeans(foo=1).sensitivity(X),
     "sensitivity_lightweight() got an unexpected keyword argument 'foo'"),
    (lambda X: sensitivity_offline(X, None, 3), "sensitivity_offline() takes from 1 to 2 positional arguments "
                                                "but 3 were given"),
    (lambda X: sensitivity_lightweight(X, X=X), "sensitivity_lightweight() got multiple values for argument 'X'"),
    (lambda X: estimate_lightweight(X, None), "estimate_lightweight() missing 3 required positional arguments: "
                                              "'mu', 'w_sum', and 'di_sum'"),
    (lambda X: CoresetKMeans("practical"), "CoresetKMeans.__init__() takes 1 positional argument but 2 were given"),
    (lambda X: CoresetKMeans().sample(5), "CoresetKMeans.sample() takes 1 positional argument but 2 were given"),
    (lambda X: CoresetKMeans().sensitivity(), "CoresetKMeans.sensitivity() missing 1 required positional argument: 'X'"),
    (lambda X: sensitivity_practical(X, kk=3), "sensitivity_practical() got an unexpected keyword argument 'kk'"),
    (lambda X: _lightweight_inner_sens(X, None, None, None, None, False, 0),
     "_lightweight_inner_sens() takes from 3 to 6 positional arguments but 7 were given"),
    (lambda X: adjust_centers_ind(X, 1), "adjust_centers_ind() missing 1 required positional argument: "
                                          "'n_clusters_planned'"),
    (lambda X: CoresetKMeans().to_dict(True, True, False, True, 1),
     "CoresetKMeans.to_dict() takes from 1 to 5 positional arguments but 6 were given"),
    (lambda X: CoresetKMeans().set_state(), "CoresetKMeans.set_state() missing 1 required positional argument: "
                                            "'state_dict'"),
    (lambda X: CoresetKMeans().union(coreset=[]), "CoresetKMeans.union() got an unexpected keyword argument "
                                                  "'coreset'"),
])
def test_wrong_calls_fail_as_python_calls_do(call, msg):
    with pytest.raises(TypeError) as e:
        call(np.ones((30, 2)))
    assert str(e.value) == msg


_KEYWORD_NOT_UTF8 = """
    import numpy as np
    from tessaryn.core.coreset import brandor

    bad = {"\\udc80": 1}
    X = np.ones((30, 2))
    for call in (lambda: brandor.sensitivity_lightweight(X, **bad), lambda: brandor.sensitivity_practical(X, **bad),
                 lambda: brandor.estimate_lightweight(X, **bad), lambda: brandor.adjust_centers_ind(X, **bad),
                 lambda: brandor._lightweight_inner_sens(X, **bad), lambda: brandor.CoresetKMeans().union(**bad),
                 lambda: brandor.CoresetKMeans().to_dict(**bad), lambda: brandor.CoresetKMeans().sensitivity(X, **bad),
                 # the constructor keeps it for the sensitivity function, which refuses it
                 lambda: brandor.CoresetKMeans(algorithm="offline", **bad).sensitivity(X)):
        try:
            call()
        except TypeError as err:
            print("unexpected keyword argument '\\udc80'" in str(err))
"""


def test_keyword_that_is_not_utf8():
    r = run_python(_KEYWORD_NOT_UTF8)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["True"] * 9


def test_not_two_dimensional():
    for fn in (sensitivity_lightweight, sensitivity_practical):
        with pytest.raises(ValueError, match="unpack"):
            fn(np.ones(30))


# ------------------------------------------------------------------ practical / offline

def clustering_ref(X, w, centers, k, practical):
    D = cdist(X, centers)
    closest = D.argmin(axis=1)
    d = D[np.arange(len(X)), closest]
    clusters, inv = np.unique(closest, return_inverse=True)
    W = np.array([w[closest == c].sum() for c in clusters])
    Ic = np.array([(d[closest == c] ** 2 * w[closest == c]).sum() for c in clusters])
    total = Ic.sum()
    eps = np.finfo(float).eps
    if practical:
        a = 16 * (np.log(k) + 2)
        s = a * w * d / (total + eps) + 2 * a * Ic[inv] / (W[inv] * (total + eps)) + 4 * len(X) / W[inv]
    else:
        s = w * d / (2 * total + eps) + w / (2 * k * W[inv])
    return s, W, closest


@pytest.fixture
def fixed_seeding(monkeypatch):
    """Replace the seeding by fixed center rows."""
    def use(rows):
        def seed(X, k, w=None, random_state=None):
            ind = np.asarray(rows)
            return np.asarray(X)[ind], ind
        monkeypatch.setattr(brandor, "kmeans_plusplus_w", seed)
    return use


@pytest.mark.parametrize("practical", [True, False])
@pytest.mark.parametrize("k", [1, 3])
def test_clustering_formulas(data, fixed_seeding, practical, k):
    X, w = data
    rows = [0, 10, 20][:k]
    fixed_seeding(rows)
    fn = sensitivity_practical if practical else sensitivity_offline
    s, ci, sizes, pred = fn(X, w, k=k)
    ref, W, closest = clustering_ref(X, w, X[rows], k, practical)
    np.testing.assert_allclose(s, ref, rtol=1e-10)
    np.testing.assert_allclose(sizes, W)
    np.testing.assert_array_equal(pred, closest)
    np.testing.assert_array_equal(ci, rows)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_clustering_across_row_blocks(fixed_seeding, dtype):
    # Enough rows for the nearest-center pass to split them into several
    # blocks (and threads); partial sums must add up to the one-pass result.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(100_003, 4)).astype(dtype)
    w = rng.uniform(0.5, 2.0, size=len(X))
    rows = [5, 70_000, 99_999, 12]
    fixed_seeding(rows)
    s, ci, sizes, pred = sensitivity_practical(X, w, k=4)
    ref, W, closest = clustering_ref(X.astype(np.float64), w, X[rows].astype(np.float64), 4, True)
    np.testing.assert_array_equal(pred, closest)
    # float32 data makes the weights (and so the sizes) float32
    tol = 1e-9 if dtype == np.float64 else 1e-6
    np.testing.assert_allclose(sizes, W, rtol=tol)
    np.testing.assert_allclose(s, ref, rtol=tol)
    again = sensitivity_practical(X, w, k=4)[0]
    np.testing.assert_array_equal(again, s)


def test_practical_k8_alpha_and_weight_sums(fixed_seeding):
    X = np.repeat(np.arange(8.0)[:, None] * 10, 5, axis=0)
    fixed_seeding(np.arange(0, 40, 5))
    s, ci, sizes, pred = sensitivity_practical(X, np.full(40, 2.0))
    np.testing.assert_allclose(sizes, np.full(8, 10.0))  # weight sums, not row counts
    # every row sits on its center: only the 4n/W term remains
    np.testing.assert_allclose(s, np.full(40, 4 * 40 / 10.0))
    assert 16 * (np.log(8) + 2) == pytest.approx(65.271, abs=1e-3)


def test_clustering_tie_goes_to_first_center(fixed_seeding):
    X = np.array([[0.0], [2.0], [1.0]] + [[0.0]] * 3 + [[2.0]] * 3)
    fixed_seeding([1, 0])
    pred = sensitivity_offline(X, k=2)[3]
    assert pred[2] == 0  # equally far from both: the center listed first wins


def test_dtype_cast(monkeypatch):
    seen = []
    orig = brandor.kmeans_plusplus_w
    monkeypatch.setattr(brandor, "kmeans_plusplus_w", lambda X, k, w=None, **kw: seen.append(X) or orig(X, k, w=w, **kw))
    X = np.random.default_rng(0).normal(size=(30, 2))
    sensitivity_practical(X, k=2, dtype="float64")
    assert seen[-1] is X
    s = sensitivity_practical(X, k=2, dtype="float32")[0]
    assert seen[-1].dtype == np.float32 and np.all(np.isfinite(s))


class ShiftingRows:
    """An array-like whose shape promises more rows than its data holds."""

    def __init__(self, X, shown_rows):
        self._X, self.shape, self.dtype = X, (shown_rows, X.shape[1]), X.dtype

    def __array__(self, dtype=None, copy=None):
        return self._X if dtype is None else self._X.astype(dtype)

    def __len__(self):
        return self.shape[0]


@pytest.mark.parametrize("fn", [sensitivity_practical, sensitivity_offline])
@pytest.mark.parametrize("case", ["fewer rows", "more columns", "one-dimensional", "shifting rows"])
def test_distance_matrix_checked_against_x_and_k(monkeypatch, fixed_seeding, fn, case):
    X = np.random.default_rng(6).normal(size=(40, 2))
    fixed_seeding([0, 1, 2])
    replaced = {"fewer rows": lambda A, C: cdist(np.asarray(A)[:10], C),
                "more columns": lambda A, C: cdist(A, np.r_[C, C]),
                "one-dimensional": lambda A, C: cdist(A, C).ravel()}
    if case == "shifting rows":
        X = ShiftingRows(X, 4000)
    else:
        monkeypatch.setattr(brandor, "cdist", replaced[case])
    with pytest.raises(ValueError):
        fn(X, k=3)


_HOSTILE_HELPERS = """
import sys
import numpy as np
from tessaryn.core.coreset import brandor
from tessaryn.core.coreset._base import CoresetBase

X = np.random.default_rng(0).normal(size=(40, 2))
seed = lambda rows: lambda X, k, w=None, random_state=None: (rows, np.arange(2))
replace = {
    "centers": (brandor, "kmeans_plusplus_w", seed("abc")),
    "ragged centers": (brandor, "kmeans_plusplus_w", seed(np.array([[0.0], [1.0, 2.0]], dtype=object))),
    "distances": (brandor, "cdist", lambda A, C: "abc"),
    "weights": (brandor, "_check_sample_weight", lambda w, X, dtype=None: "abc"),
    "sample": (CoresetBase, "sample", lambda self, **kw: ("abc", "def")),
}
owner, name, value = replace[sys.argv[1]]
setattr(owner, name, value)
calls = [lambda: brandor.sensitivity_practical(X, k=2), lambda: brandor.sensitivity_lightweight(X),
         lambda: brandor.CoresetKMeans(algorithm="offline", k=2, random_state=0).build(X, coreset_size=10)]
for call in calls:
    try:
        call()
        print("ok")
    except Exception as e:
        print(type(e).__name__)
"""


@pytest.mark.parametrize("case", ["centers", "ragged centers", "distances", "weights", "sample"])
def test_helpers_returning_what_no_array_makes_raise(case):
    r = run_python(_HOSTILE_HELPERS, case)
    assert_survived(r)
    assert r.returncode == 0 and len(r.stdout.split()) == 3, r.stderr[-2000:]


@pytest.mark.parametrize("k", [10**30, -10**30, 2**63])
def test_huge_k_names_k(k):
    with pytest.raises(OverflowError, match=f"k={k} "):
        sensitivity_practical(np.ones((30, 2)), k=k)


def test_adjust_centers_ind():
    a = np.arange(8)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert adjust_centers_ind(a, 8, 8) is a
    with pytest.warns(UserWarning) as rec:
        out = adjust_centers_ind(a, 5, 8)
    assert str(rec[0].message) == ("Number of actual distinct clusters found (5) smaller than planned (8), "
                                   "possibly due to duplicate points in X. Center indices array will be adjusted.")
    np.testing.assert_array_equal(out, np.arange(5))


def test_cluster_warning_points_at_the_caller():
    X = np.repeat([[0.0, 0.0], [5.0, 5.0]], 10, axis=0)
    with pytest.warns(UserWarning) as rec:
        sensitivity_practical(X, k=4, random_state=0)
        sensitivity_offline(X, k=4, random_state=0)
    assert [r.filename for r in rec] == [__file__] * 2


def test_duplicates_shorten_clusters():
    X = np.repeat([[0.0, 0.0], [5.0, 5.0]], 10, axis=0)
    with pytest.warns(UserWarning, match=r"found \(2\) smaller than planned \(4\)"):
        s, ci, sizes, pred = sensitivity_practical(X, k=4, random_state=0)
    assert len(ci) == 2 and sizes.tolist() == [10.0, 10.0]
    np.testing.assert_allclose(s, np.full(20, 4 * 20 / 10))


def test_empty_center_not_last_is_remapped(fixed_seeding):
    # centers rows 0, 1 (a copy of row 0: gets no rows), 10: cluster 1 is empty
    X = np.r_[np.zeros((10, 2)), np.full((10, 2), 5.0)]
    fixed_seeding([0, 1, 10])
    with pytest.warns(UserWarning, match=r"found \(2\) smaller than planned \(3\)"):
        s, ci, sizes, pred = sensitivity_practical(X, np.r_[np.ones(10), np.full(10, 3.0)], k=3)
    assert ci.tolist() == [0, 10] and sizes.tolist() == [10.0, 30.0]
    assert set(pred.tolist()) == {0, 1}
    # every row's cluster number leads to its own center and size
    np.testing.assert_array_equal(X[ci[pred]], X)


# ------------------------------------------------------------------ class

def test_defaults():
    c = CoresetKMeans()
    assert c.algorithm == "lightweight" and c.safe_mode is False and c.enable_estimation is False
    assert c.pred_idxs_ is None and c.cluster_sizes_ is None and c.center_idxs_ is None
    assert c.estimation_params_ is None and c.sensitivity_kwargs == {}
    assert isinstance(c, CoresetBase) and CoresetKMeans._coreset_type == "unsupervised"


@pytest.mark.parametrize("kw,msg", [
    (dict(algorithm="kmeans"), "`Algorithm` must be one of ['lightweight', 'lightweight_per_feature', "
                               "'practical', 'offline'], found kmeans"),
    (dict(algorithm="practical", enable_estimation=True),
     "For estimation, `algorithm` must be one of ['lightweight', 'lightweight_per_feature'], found practical"),
    (dict(algorithm="\udc80"), "`Algorithm` must be one of ['lightweight', 'lightweight_per_feature', "
                                "'practical', 'offline'], found \udc80"),
])
def test_constructor_messages(kw, msg):
    with pytest.raises(ValueError) as e:
        CoresetKMeans(**kw)
    assert str(e.value) == msg


def test_algorithm_changed_later_is_refused(data):
    c = CoresetKMeans()
    c._algorithm = "bogus"
    with pytest.raises(ValueError, match=r"^`self.algorithm` must be one of \['lightweight'.*found bogus$"):
        c.sensitivity(*data)


@pytest.fixture
def spy(monkeypatch):
    """Record the keywords every sensitivity function receives."""
    calls = []
    for name in ("sensitivity_lightweight", "sensitivity_practical", "sensitivity_offline"):
        orig = getattr(brandor, name)

        def wrapper(X, w=None, _orig=orig, **kw):
            calls.append(kw)
            return _orig(X, w, **kw)
        monkeypatch.setattr(brandor, name, wrapper)
    return calls


@pytest.mark.parametrize("algorithm,extra", [("lightweight", {"return_info": False}),
                                             ("lightweight_per_feature", {"return_info": False, "per_feature": True}),
                                             ("practical", {"k": 5}), ("offline", {"k": 5})])
@pytest.mark.parametrize("seed", [None, 0])
def test_sensitivity_dispatch_keeps_settings_local(data, spy, algorithm, extra, seed):
    X, w = data
    c = CoresetKMeans(algorithm=algorithm, k=5, random_state=seed)
    assert c.sensitivity_kwargs == ({} if algorithm.startswith("light") else {"k": 5})
    before = dict(c.sensitivity_kwargs)
    s = c.sensitivity(X, None, w)
    assert s.shape == (60,)
    # a seeded coreset hands its seed to the clustering functions, an unseeded one nothing extra
    if seed is not None and not algorithm.startswith("light"):
        extra = dict(extra, random_state=seed)
    assert spy[-1] == extra
    assert c.sensitivity_kwargs == before
    assert c.sensitivity_f is getattr(brandor, "sensitivity_" + algorithm.split("_")[0])


def test_clustering_results_stored(data):
    X, w = data
    c = CoresetKMeans(algorithm="practical", k=4, random_state=3)
    s = c.sensitivity(X, w=w)
    ref = sensitivity_practical(X, w, k=4, random_state=3)
    np.testing.assert_array_equal(s, ref[0])
    for attr, r in zip(("center_idxs_", "cluster_sizes_", "pred_idxs_"), ref[1:]):
        np.testing.assert_array_equal(getattr(c, attr), r)


@pytest.mark.parametrize("safe_mode,expected_k", [(True, 5), (False, None)])
def test_safe_mode_lowers_k_for_the_call(spy, safe_mode, expected_k):
    X = np.arange(10.0).reshape(5, 2)
    c = CoresetKMeans(algorithm="practical", random_state=0)
    c.safe_mode = safe_mode
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c.sensitivity(X)
    assert spy[-1].get("k") == expected_k
    assert "k" not in c.sensitivity_kwargs


def test_estimation_roundtrip(data):
    X, w = data
    c = CoresetKMeans(enable_estimation=True)
    s = c.sensitivity(X, w=w)
    np.testing.assert_allclose(s, lightweight_ref(X, w))
    assert list(c.estimation_params_) == ["mu", "w_sum", "di_sum"] and c._estimation_algorithm_used == "lightweight"
    params = c.estimation_params_
    est = c.sensitivity(X[:10], w=w[:10], estimate=True)
    np.testing.assert_allclose(est, s[:10])
    assert c.estimation_params_ is params
    # a small chunk with estimation enabled still yields statistics
    small = CoresetKMeans(enable_estimation=True).compute_sensitivities(X[:7], w=w[:7])
    assert small.estimation_params_ is not None and small.sensitivities.shape == (7,)
    with pytest.raises(ValueError, match="Estimation"):
        CoresetKMeans().sensitivity(X, estimate=True)


def test_compute_sensitivities_and_union(data):
    X, w = data
    c = CoresetKMeans()
    assert c.compute_sensitivities(X[:0]) is c
    assert c.sensitivities.dtype == np.float64 and c.sensitivities.shape == (0,)
    assert c.compute_sensitivities(X, w=w) is c
    np.testing.assert_allclose(c.sensitivities, lightweight_ref(X, w))
    with pytest.raises(NotImplementedError) as e:
        c.union([])
    assert e.value.args == ()


def test_sensitivity_kwargs_none():
    c = CoresetKMeans()
    c.sensitivity_kwargs = None
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        c.sensitivity(np.ones((25, 2)))


@pytest.mark.parametrize("algorithm", ["practical", "offline", "lightweight"])
def test_same_seed_same_coreset(algorithm):
    X = np.random.default_rng(5).normal(size=(400, 3))
    a = CoresetKMeans(algorithm=algorithm, random_state=11).build(X, coreset_size=30)
    b = CoresetKMeans(algorithm=algorithm, random_state=11).build(X, coreset_size=30)
    np.testing.assert_array_equal(a.idxs, b.idxs)
    np.testing.assert_array_equal(a.weights, b.weights)


# ------------------------------------------------------------------ sampling

@pytest.mark.parametrize("size", [0, -3, 2.5, (5, 10), "\udc80"])
def test_sample_refuses_bad_size(size):
    with pytest.raises(TypeError) as e:
        CoresetKMeans().sample(coreset_size=size)
    assert str(e.value) == (f"`coreset_size` must be None or a positive int, found {size} "
                            "(resampling is not yet supported for k-Means)")


def test_sample_size_from_sample_kwargs(data, monkeypatch):
    X, w = data
    c = CoresetKMeans(random_state=1).compute_sensitivities(X, w=w)
    with pytest.raises(AssertionError, match="^sample_kwargs should contain `coreset_size` different than None$"):
        c.sample()
    seen = {}
    monkeypatch.setattr(CoresetBase, "sample", lambda self, **kw: seen.update(kw) or (np.arange(3), np.ones(3)))
    c.sample_kwargs = {"coreset_size": 12}
    c.sample(extra_ignored=1)
    assert seen == dict(coreset_size=12, deterministic_size=None, keep_duplicates=False, sum_to_previous=False,
                        det_weights_behaviour="keep", order="sort")
    monkeypatch.setattr(CoresetBase, "sample", lambda self, **kw: [1, 2])
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        c.sample(coreset_size=3)


def test_lightweight_sample_is_the_base_sample(data):
    X, w = data
    c = CoresetKMeans(random_state=4).compute_sensitivities(X, w=w)
    c.n_samples = 60
    idxs, weights = c.sample(coreset_size=10)
    ref = CoresetBase.sample(c, coreset_size=10)
    np.testing.assert_array_equal(idxs, ref[0])
    np.testing.assert_array_equal(weights, ref[1])


def fitted_clusters(centers, sizes, pred, n_samples=100):
    c = CoresetKMeans(algorithm="practical")
    c.center_idxs_, c.cluster_sizes_, c.pred_idxs_ = np.asarray(centers), np.asarray(sizes), np.asarray(pred)
    c.n_samples = n_samples
    return c


@pytest.mark.parametrize("coreset_size,n_samples", [(5, 16), (8, 16), (20, 8)])
def test_sample_early_return_gives_copies(monkeypatch, coreset_size, n_samples):
    # 8 clusters: a coreset size or a row count of at most 8 samples nothing
    monkeypatch.setattr(CoresetBase, "sample", lambda self, **kw: pytest.fail("base sample called"))
    c = fitted_clusters(np.arange(8) * 2, np.ones(8) * 3, np.arange(16) // 2, n_samples=n_samples)
    idxs, weights = c.sample(coreset_size=coreset_size)
    np.testing.assert_array_equal(idxs, c.center_idxs_)
    np.testing.assert_array_equal(weights, c.cluster_sizes_)
    idxs[:] = -1
    weights[:] = -1
    assert c.center_idxs_[0] == 0 and c.cluster_sizes_[0] == 3


def test_sample_center_compensation(monkeypatch):
    # clusters: 0 = rows 0-9 (center 0, size 10), 1 = rows 10-19 (center 10, size 9),
    # 2 = rows 20-29 (center 20, size 3), 3 = rows 30-39 (center 30, size 4),
    # 4 = rows 40-49 (center 40, size 5)
    pred = np.repeat(np.arange(5), 10)
    c = fitted_clusters([0, 10, 20, 30, 40], [10.0, 9.0, 3.0, 4.0, 5.0], pred)
    asked = {}
    sample = (np.array([3, 5, 10, 12, 15, 31, 40, 41]), np.array([4.0, 3.5, 2.0, 3.0, 2.0, 6.0, 2.0, 6.0]))
    monkeypatch.setattr(CoresetBase, "sample", lambda self, **kw: asked.update(kw) or tuple(a.copy() for a in sample))
    idxs, weights = c.sample(coreset_size=12)
    assert asked["coreset_size"] == 7
    # cluster 0: center appended with 10 - 7.5; cluster 1: sampled center takes 9 - 5;
    # cluster 2: nothing sampled, center appended with the whole size; clusters 3 and 4:
    # sampled beyond their size, scaled down to it (the sampled center with the others)
    assert idxs.tolist() == [3, 5, 10, 12, 15, 31, 40, 41, 0, 20]
    assert weights.tolist() == [4.0, 3.5, 4.0, 3.0, 2.0, 4.0, 1.25, 3.75, 2.5, 3.0]
    for cl, size in enumerate([10.0, 9.0, 3.0, 4.0, 5.0]):
        assert weights[pred[idxs] == cl].sum() == pytest.approx(size)


@pytest.mark.parametrize("algorithm", ["practical", "offline"])
@pytest.mark.parametrize("sum_to_previous", [False, True])
def test_clustering_coreset_keeps_the_total_weight(algorithm, sum_to_previous):
    rng = np.random.default_rng(8)
    X = np.r_[rng.normal(size=(300, 2)), rng.normal(size=(20, 2)) * 0.1 + 6]
    w = rng.uniform(0.5, 3.0, size=len(X))
    for seed in range(30):
        c = CoresetKMeans(algorithm=algorithm, k=4, random_state=seed).build(
            X, w=w, coreset_size=40, sum_to_previous=sum_to_previous)
        # every cluster's entries add up to its size, so the coreset to the data's total
        pred = c.pred_idxs_[c.idxs]
        np.testing.assert_allclose(np.bincount(pred, c.weights, minlength=len(c.cluster_sizes_)),
                                   c.cluster_sizes_, rtol=1e-12)
        assert c.weights.sum() == pytest.approx(w.sum(), rel=1e-12)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_sample_compensates_in_the_base_arrays(monkeypatch, dtype):
    c = fitted_clusters([0, 10], [10.0, 9.0], np.repeat([0, 1], 10), n_samples=20)
    sample = (np.array([0, 5, 10, 12]), np.array([4.0, 3.5, 2.0, 3.0], dtype=dtype))
    monkeypatch.setattr(CoresetBase, "sample", lambda self, **kw: sample)
    idxs, weights = c.sample(coreset_size=6)
    # both centers sampled: nothing appended, the base's arrays come back, weights set in place
    assert idxs is sample[0] and weights is sample[1]
    assert weights.tolist() == [6.5, 3.5, 6.0, 3.0]
    # an appended center makes new arrays; the sizes' float64 wins over float32 weights
    sample = (np.array([5, 10]), np.array([3.5, 2.0], dtype=dtype))
    idxs, weights = c.sample(coreset_size=6)
    assert idxs.tolist() == [5, 10, 0] and weights.tolist() == [3.5, 9.0, 6.5]
    assert idxs.dtype == np.int64 and weights.dtype == np.float64


def test_to_dict_and_set_state(data):
    X, w = data
    c = CoresetKMeans(algorithm="practical", k=3, random_state=0).build(X, w=w, coreset_size=15)
    d = c.to_dict()
    assert list(d)[-3:] == ["center_idxs_", "cluster_sizes_", "pred_idxs_"]
    assert all(isinstance(d[k], list) for k in ("center_idxs_", "cluster_sizes_", "pred_idxs_"))
    assert c.to_dict(to_list=False)["pred_idxs_"] is c.pred_idxs_
    assert CoresetKMeans().to_dict()["center_idxs_"] is None
    r = CoresetKMeans(algorithm="practical", k=3)
    assert r.set_state(d) is r
    for k in ("center_idxs_", "cluster_sizes_", "pred_idxs_"):
        assert isinstance(getattr(r, k), np.ndarray)
        np.testing.assert_array_equal(getattr(r, k), getattr(c, k))
    e = CoresetKMeans().set_state({"center_idxs_": None, "cluster_sizes_": None, "pred_idxs_": None})
    assert e.center_idxs_.dtype == np.float64 and e.center_idxs_.shape == (0,)



class _FloatLike(float):
    pass


@pytest.mark.parametrize("sensitivities", [
    [0.5, 1.25, float("inf"), -0.0, float("nan")],   # plain floats
    [0.5, 2, 1.5],                                    # an int among floats
    [1, 2, 3],                                        # ints stay ints
    [0.5, _FloatLike(2.5)],                           # a float subclass
    [0.5, "x"],                                       # what np.asarray makes of it
    [],
    (0.5, 1.5),                                       # a tuple
    np.array([0.25, 0.75]),
])
def test_restored_sensitivities_are_what_the_base_makes_of_them(sensitivities):
    state = {"n_samples": 3, "sensitivities": sensitivities, "sample_kwargs": {"coreset_size": 2}}
    before = copy.copy(state)
    r = CoresetKMeans().set_state(state)
    expected = np.asarray(sensitivities)
    assert isinstance(r.sensitivities, np.ndarray)
    assert r.sensitivities.dtype == expected.dtype and r.sensitivities.shape == expected.shape
    np.testing.assert_array_equal(r.sensitivities, expected)
    assert state == before and state["sensitivities"] is sensitivities   # the caller's dict untouched


def test_a_chunk_state_round_trip_samples_the_same_rows(data):
    X, w = data
    c = CoresetKMeans(random_state=3)
    c.compute_sensitivities(X, w=w)
    state = c.to_dict(with_important=True, use_keep_selected_only=False)
    a = CoresetKMeans(random_state=5).build(X, w=w, new_state=state, coreset_size=10)
    b = CoresetKMeans(random_state=5).build(X, w=w, new_state=c.to_dict(to_list=False), coreset_size=10)
    assert a.sensitivities.dtype == np.float64
    np.testing.assert_array_equal(a.sensitivities, c.sensitivities)
    np.testing.assert_array_equal(a.idxs, b.idxs)
    np.testing.assert_array_equal(a.weights, b.weights)

@pytest.mark.parametrize("clone", [lambda o: pickle.loads(pickle.dumps(o)), copy.deepcopy])
def test_pickle_and_deepcopy_fitted(data, clone):
    X, w = data
    c = CoresetKMeans(algorithm="offline", k=3, random_state=2).build(X, w=w, coreset_size=15)
    c2 = clone(c)
    assert type(c2) is CoresetKMeans and c2.algorithm == "offline"
    for k, v in c.to_dict(to_list=False).items():
        if isinstance(v, np.ndarray):
            np.testing.assert_array_equal(v, c2.to_dict(to_list=False)[k])
    a, b = c.sample(coreset_size=15), c2.sample(coreset_size=15)
    np.testing.assert_array_equal(a[0], b[0])
    e = CoresetKMeans(enable_estimation=True)
    e.compute_sensitivities(X, w=w)
    np.testing.assert_allclose(clone(e).sensitivity(X, w=w, estimate=True), e.sensitivities)


@pytest.mark.parametrize("algorithm", ["lightweight", "practical"])
def test_coreset_kmeans_cost_close_to_full(algorithm):
    from sklearn.cluster import KMeans
    from sklearn.datasets import make_blobs
    X, _ = make_blobs(n_samples=20000, centers=6, n_features=5, cluster_std=1.0, random_state=0)
    c = CoresetKMeans(algorithm=algorithm, k=6, random_state=0).build(X, coreset_size=400)
    assert len(c.idxs) <= 400 + 6
    def cost(model):
        return ((X - model.cluster_centers_[model.predict(X)]) ** 2).sum()
    full = KMeans(6, n_init=3, random_state=0).fit(X)
    small = KMeans(6, n_init=3, random_state=0).fit(X[c.idxs], sample_weight=c.weights)
    assert cost(small) <= 1.10 * cost(full)


# ------------------------------------------------------------------ threads and limits

_UNDER_ADDRESS_LIMIT = r"""
import resource, sys
import numpy as np
import tessaryn.core.coreset.brandor as brandor

X = np.random.default_rng(0).normal(size=(200_000, 3))
w = np.ones(len(X))
calls = {
    "practical": lambda: brandor.sensitivity_practical(X, w, k=4, random_state=0),
    "offline": lambda: brandor.sensitivity_offline(X, w, k=4, random_state=0),
    "lightweight": lambda: brandor.sensitivity_lightweight(X, w),
    "per_feature": lambda: brandor.sensitivity_lightweight(X, w, per_feature=True),
    "seeding": lambda: brandor.kmeans_plusplus_w(X, 5, w=w, random_state=0),
}

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
for name in sys.argv[1:]:
    # room for a few thread stacks or none: some threads start, later ones cannot
    for margin_mib in (4, 12, 20, 36):
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (margin_mib << 20), hard))
        try:
            calls[name]()
        except MemoryError:
            pass
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print("survived")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit read from /proc")
@pytest.mark.parametrize("call", ["practical", "offline", "lightweight", "per_feature", "seeding"])
def test_threads_that_cannot_start_leave_the_work_to_the_others(call):
    r = run_python(_UNDER_ADDRESS_LIMIT, call)
    assert_survived(r)
    assert r.stdout.strip() == "survived", r.stderr


@pytest.fixture(scope="module")
def big():
    rng = np.random.default_rng(9)
    return rng.normal(size=(300_000, 4)) * [1.0, 5.0, 0.1, 2.0] + 3.0, rng.uniform(0.5, 2.0, size=300_000)


@pytest.mark.parametrize("call", [
    lambda X, w: sensitivity_lightweight(X, w, return_info=True),
    lambda X, w: sensitivity_lightweight(X.astype(np.float32), w, per_feature=True, return_info=True),
    lambda X, w: _lightweight_inner_sens(X, w, X[0], w_sum=3.0),
    lambda X, w: _lightweight_inner_sens(X, w, X[0], w_sum=3.0, per_feature=True),
    lambda X, w: sensitivity_practical(X, w, k=6, random_state=0),
    lambda X, w: sensitivity_offline(X.astype(np.float32), w, k=6, random_state=0),
], ids=["lightweight", "per_feature", "inner", "inner_per_feature", "practical", "offline"])
def test_results_do_not_depend_on_the_thread_count(monkeypatch, big, call):
    X, w = big
    monkeypatch.delenv("TESSARYN_NUM_THREADS", raising=False)
    many = call(X, w)
    monkeypatch.setenv("TESSARYN_NUM_THREADS", "1")
    one = call(X, w)
    for a, b in zip(many, one):
        for key in (a if isinstance(a, dict) else [None]):
            np.testing.assert_array_equal(a if key is None else a[key], b if key is None else b[key])


@pytest.mark.parametrize("case", ["sorted rows", "zero-weight outlier first"])
def test_lightweight_spread_of_hard_data(case):
    # rows in sorted order make runs of almost equal rows far from the mean so far;
    # an outlier of no weight must not enter the spread at all
    rng = np.random.default_rng(11)
    X = rng.normal(size=(100_000, 2)) * [1e3, 1.0] + [1e6, -5e5]
    w = rng.uniform(0.5, 2.0, size=len(X))
    if case == "sorted rows":
        X = np.sort(X, axis=0)
    else:
        X[0], w[0] = 1e12, 0.0
    s, info = sensitivity_lightweight(X, w, per_feature=True, return_info=True)
    Xl, wl = X.astype(np.longdouble), w.astype(np.longdouble)
    mu = (wl[:, None] * Xl).sum(axis=0) / wl.sum()
    ref = (wl[:, None] * (Xl - mu) ** 2).sum(axis=0)
    np.testing.assert_allclose(info["mu"], mu.astype(float), rtol=1e-13)
    np.testing.assert_allclose(info["di_sum"], ref.astype(float), rtol=1e-12)


@pytest.mark.parametrize("per_feature", [False, True])
def test_lightweight_large_offset_data(per_feature):
    # far from the origin: the spread comes from deviations, not from squares of large values
    rng = np.random.default_rng(10)
    X = rng.normal(size=(50_000, 3)) + 1e8
    w = rng.uniform(0.5, 2.0, size=len(X))
    s, info = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    mu = np.average(X, weights=w, axis=0)
    di = (X - mu) ** 2 * w[:, None]
    np.testing.assert_allclose(info["di_sum"], di.sum(axis=0) if per_feature else di.sum(), rtol=1e-6)
    np.testing.assert_allclose(s, lightweight_ref(X, w, per_feature), rtol=1e-6)
