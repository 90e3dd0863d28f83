import copy
import pickle

import numpy as np
import pytest
from scipy import sparse

from tessaryn.core.coreset._base import CoresetBase, unique
from tessaryn.core.coreset.common import is_int, safe_average, safe_mv, safe_norm, w_dot_X
from tessaryn.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w


class NormCoreset(CoresetBase):
    _possible_sensitivities = ["norm"]

    def __init__(self, *, random_state=None):
        super().__init__(random_state=random_state)
        self._algorithm = "norm"

    def sensitivity(self, X, y=None, w=None):
        return np.linalg.norm(X, axis=1) + 0.1


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    return rng.normal(size=(500, 3)), rng.uniform(0.5, 2.0, size=500)


def test_build_samples_and_weights_estimate_total(data):
    X, w = data
    c = NormCoreset(random_state=3).build(X, w=w, coreset_size=100)
    assert c.algorithm == "norm" and c.n_samples == 500
    assert c.idxs.shape == c.weights.shape and np.all(np.diff(c.idxs) > 0)
    # weights of many samples estimate the total weight without bias
    totals = [NormCoreset(random_state=s).build(X, w=w, coreset_size=50).weights.sum() for s in range(200)]
    assert np.mean(totals) == pytest.approx(w.sum(), rel=0.03)


def test_same_seed_same_sample(data):
    X, _ = data
    a = NormCoreset(random_state=7).build(X, coreset_size=40)
    b = NormCoreset(random_state=7).build(X, coreset_size=40)
    np.testing.assert_array_equal(a.idxs, b.idxs)
    np.testing.assert_array_equal(a.weights, b.weights)


@pytest.mark.parametrize("kw", [dict(keep_duplicates=True, order=None), dict(deterministic_size=10),
                                dict(deterministic_size=0.5, sum_to_previous=True)])
def test_sample_options(data, kw):
    X, w = data
    c = NormCoreset(random_state=1)
    c.w = w
    c.compute_sensitivities(X)
    idxs, weights = c.sample(coreset_size=60, **kw)
    assert idxs.shape == weights.shape and np.all(weights > 0)
    if kw.get("keep_duplicates"):
        assert len(idxs) == 60
    if kw.get("sum_to_previous"):
        assert weights.sum() == pytest.approx(w.sum())
    if kw.get("deterministic_size") == 10:
        top = np.argsort(-c.sensitivities)[:10]
        assert set(top) <= set(idxs)


def test_coreset_size_at_least_rows_takes_all(data):
    X, w = data
    c = NormCoreset().build(X[:30], w=w[:30], coreset_size=30)
    np.testing.assert_array_equal(c.idxs, np.arange(30))
    np.testing.assert_array_equal(c.weights, w[:30])


def test_state_roundtrip_and_pickle(data):
    X, _ = data
    c = NormCoreset(random_state=2).build(X, coreset_size=20)
    d = c.to_dict()
    assert isinstance(d["idxs"], list) and isinstance(d["sensitivities"], list)
    assert "sensitivities" not in c.to_dict(with_important=False)
    r = NormCoreset().set_state(d)
    np.testing.assert_array_equal(r.idxs, c.idxs)
    assert isinstance(r.sensitivities, np.ndarray)
    for clone in (pickle.loads(pickle.dumps(c)), copy.deepcopy(c)):
        np.testing.assert_array_equal(clone.weights, c.weights)


def test_union_and_estimation_check(data):
    X, _ = data
    a = NormCoreset(random_state=1).build(X[:100], coreset_size=10)
    b = NormCoreset(random_state=1).build(X[100:], coreset_size=10)
    u = a.union([a, b])
    assert u.n_samples == 500 and len(u.idxs) == len(a.idxs) + len(b.idxs)
    assert np.all(u.idxs[len(a.idxs):] >= 100)
    with pytest.raises(ValueError, match="Estimation"):
        a._check_estimation_requirements()


def test_unique():
    vals, counts = unique([3, 1, 3], return_counts=True)
    assert vals.tolist() == [1, 3] and counts.tolist() == [1, 2]


@pytest.mark.parametrize("v,expected", [(3, True), (np.int64(2), True), (0, False), (-1, False),
                                        (2.0, False), (True, False), ((5, 10), False)])
def test_is_int_positive(v, expected):
    assert bool(is_int(v, positive=True)) is expected


@pytest.mark.parametrize("make", [np.asarray, sparse.csr_matrix])
def test_numeric_helpers_dense_and_sparse(make):
    X = np.array([[3.0, 4.0], [0.0, 0.0], [1.0, 2.0]])
    w = np.array([1.0, 2.0, 4.0])
    M = make(X)
    np.testing.assert_allclose(safe_average(M, weights=w, axis=0), np.average(X, weights=w, axis=0))
    np.testing.assert_allclose(safe_norm(M, axis=1), [5.0, 0.0, np.sqrt(5)])
    mv = safe_mv(M, w)
    mv = mv.toarray() if sparse.issparse(mv) else mv
    np.testing.assert_allclose((mv ** 2).sum(axis=1), w * (X ** 2).sum(axis=1))
    wx = w_dot_X(M, w=w)
    wx = wx.toarray() if sparse.issparse(wx) else wx
    np.testing.assert_allclose(wx.T @ wx, X.T @ (w[:, None] * X))
    wx1 = w_dot_X(M, w=None)
    np.testing.assert_allclose(wx1.toarray() if sparse.issparse(wx1) else wx1, X)


def test_kmeans_plusplus_w_distinct_and_reproducible():
    X = np.repeat(np.arange(5.0)[:, None], 4, axis=0)  # 5 distinct points, 4 copies each
    centers, ind = kmeans_plusplus_w(X, 8, w=np.ones(20), random_state=0)
    assert centers.shape == (8, 1) and ind.shape == (8,)
    assert sorted(X[ind[:5], 0].tolist()) == [0, 1, 2, 3, 4]  # the leading five are distinct
    np.testing.assert_array_equal(centers, X[ind])
    _, ind2 = kmeans_plusplus_w(X, 8, w=np.ones(20), random_state=0)
    np.testing.assert_array_equal(ind, ind2)
    # a zero-weight point is never picked while weighted ones remain
    w = np.ones(20)
    w[X[:, 0] == 4] = 0
    for s in range(10):
        _, ind = kmeans_plusplus_w(X, 4, w=w, random_state=s)
        assert np.all(X[ind, 0] != 4)


# ---------------------------------------------------------------- targets and cleaning rows

class FixedCoreset(CoresetBase):
    """Sensitivity: the first feature."""

    def sensitivity(self, X, y=None, w=None):
        return np.asarray(X)[:, 0].astype(float)


def fixed(s, y=None, size=None):
    X = np.column_stack([s, np.arange(len(s))])
    return FixedCoreset(random_state=0).build(X, y, coreset_size=size or len(s))


def test_targets_are_kept_and_travel_with_the_state():
    y = np.array(["a", "b", "a", "c"], dtype=object)
    c = fixed([1.0, 0.0, 3.0, 2.0], y)
    y[0] = "changed"                       # the caller's array is not the kept one
    assert c.idxs.tolist() == [0, 2, 3]    # zero sensitivity is never drawn
    assert c.get_y_decoded_selected().tolist() == ["a", "a", "c"]
    assert c.get_sensitivities_selected().tolist() == [1.0, 3.0, 2.0]
    r = FixedCoreset.from_dict(c.to_dict())
    assert r.get_y_decoded_selected().tolist() == ["a", "a", "c"]
    assert FixedCoreset.from_dict(c.to_dict(to_list=False)).y.tolist() == c.y.tolist()
    assert fixed([1.0, 2.0]).get_y_decoded_selected() is None


@pytest.mark.parametrize("kw", [{}, {"order": None}, {"keep_duplicates": True}, {"deterministic_size": 3},
                                {"keep_duplicates": True, "order": None}])
def test_a_coreset_keeping_its_selection_keeps_the_targets_of_the_selected_rows_only(kw):
    from tessaryn.core.coreset.coreset_lg import CoresetLG
    rng = np.random.default_rng(3)
    X, y = rng.normal(size=(400, 2)), rng.integers(0, 3, 400).astype(str)
    full = CoresetLG(random_state=0).build(X, y, coreset_size=30, **kw)
    kept = CoresetLG(random_state=0)
    kept.keep_selected_only = True
    kept.build(X, y, coreset_size=30, **kw)
    np.testing.assert_array_equal(kept.idxs, full.idxs)
    assert len(kept.y) == len(kept.y_encoded) == len(np.unique(kept.idxs)) < 400
    np.testing.assert_array_equal(kept.get_y_decoded_selected(), full.get_y_decoded_selected())
    np.testing.assert_array_equal(kept._decode_classes(kept._selected_targets(kept.y_encoded)),
                                  full.get_y_decoded_selected())
    for to_list in (True, False):               # the narrowing travels with the state
        back = CoresetLG.from_dict(kept.to_dict(to_list=to_list))
        np.testing.assert_array_equal(back.get_y_decoded_selected(), full.get_y_decoded_selected())
    # a later build on rows of its own keeps every row's target again
    kept.keep_selected_only = False
    kept.build(X[:50], y[:50], coreset_size=10)
    assert kept.target_rows is None and kept.y.tolist() == y[:50].tolist()
    assert "target_rows" not in kept.to_dict()


@pytest.mark.parametrize("labels", [
    lambda r: r.integers(0, 3, 400),
    lambda r: r.integers(-2, 1, 400).astype(np.int8),
    lambda r: r.integers(0, 2, 400).astype(bool),
    lambda r: np.array(["a", "bb", "ccc"])[r.integers(0, 3, 400)],
    lambda r: np.array([0.0, -0.0, 1.5, np.nan])[r.integers(0, 4, 400)],
    lambda r: np.array(["a", "b", "c"], dtype=object)[r.integers(0, 3, 400)],
], ids=["int64", "int8", "bool", "text", "float", "object"])
def test_a_coreset_keeping_its_selection_gives_back_its_targets_exactly(labels):
    import copy
    import pickle

    from tessaryn.core.coreset.coreset_lg import CoresetLG
    rng = np.random.default_rng(5)
    X, y = rng.normal(size=(400, 2)), labels(rng)
    want = CoresetLG(random_state=0).build(X, y, coreset_size=30).get_y_decoded_selected()
    kept = CoresetLG(random_state=0)
    kept.keep_selected_only = True
    kept.build(X, y, coreset_size=30)
    for c in (kept, copy.deepcopy(kept), pickle.loads(pickle.dumps(kept)),
              CoresetLG.from_dict(kept.to_dict(to_list=False))):
        got = c.get_y_decoded_selected()
        # the same values, NaN and -0.0 included, of the same dtype
        assert got.dtype == want.dtype and [repr(v) for v in got] == [repr(v) for v in want]


def test_a_selection_without_rows_keeps_the_first_target():
    # the tree falls back to the first row of a node whose sample is empty
    c = FixedCoreset(random_state=0)
    c.keep_selected_only = True
    c.build(np.zeros((4, 2)), np.array([7, 8, 9, 6]), coreset_size=2)
    assert c.idxs.tolist() == [] and c.y.tolist() == [7]
    c.idxs = np.array([0])
    assert c.get_y_decoded_selected().tolist() == [7]


S = [5.0, 1.0, 9.0, 3.0, 9.0, 0.0, 7.0]
Y = [0, 1, 0, 1, 2, 2, 0]


@pytest.mark.parametrize("kw, positions", [
    ({"size": 3}, [2, 4, 6]),                               # highest first, ties in row order
    ({"size": 0}, []),
    ({"size": 50}, [2, 4, 6, 0, 3, 1, 5]),                  # never more rows than there are
    ({"class_size": {0: 1, 1: 1}}, [2, 3]),
    ({"class_size": {1: 5}}, [3, 1]),
    ({"class_size": {0: 1}, "sample_all": [2]}, [2, 4, 5]),
    ({"sample_all": [2]}, [4, 5]),
    ({"class_size": {7: 3}}, []),                            # a class with no rows
    ({"class_size": {0: 1}, "size": 2}, [2, 4, 6]),          # size adds from the rest
])
def test_cleaning_rows(kw, positions):
    c = fixed(S, np.array(Y))
    pos, sens = c.get_cleaning_samples(**kw)
    assert pos.tolist() == positions
    assert sens.tolist() == [S[p] for p in positions]


@pytest.mark.parametrize("kw", [{"size": -1}, {"size": 1.5}, {"size": True}, {"class_size": {0: -2}}])
def test_cleaning_rows_refuse_bad_counts(kw):
    with pytest.raises(ValueError):
        fixed(S, np.array(Y)).get_cleaning_samples(**kw)


def test_cleaning_rows_need_what_they_use():
    with pytest.raises(ValueError, match="targets"):
        fixed(S).get_cleaning_samples(class_size={0: 1})
    with pytest.raises(ValueError, match="build"):
        FixedCoreset().get_cleaning_samples(size=1)
    # a NaN sensitivity ranks last
    c = fixed([1.0, 2.0])
    c.sensitivities = np.array([np.nan, 1.0])
    assert c.get_cleaning_samples(size=2)[0].tolist() == [1, 0]


def test_rebuild_keeps_the_targets_of_the_rows_left():
    c = fixed([1.0, 2.0, 3.0], np.array([0, 1, 2]))
    c.rebuild(np.array([[2.0, 1], [3.0, 2]]), np.array([1, 2]), idxs_removed=[0], coreset_size=2)
    assert c.y.tolist() == [1, 2] and c.get_y_decoded_selected().tolist() == [1, 2]


def _choice_sample(coreset, **kw):
    """`sample` with the draw left to Generator.choice, as a reference."""
    import tessaryn.core.coreset._base as base
    fast = base._draw
    base._draw = lambda rng, n, size, p: rng.choice(n, size=size, replace=True, p=p)
    try:
        return coreset.sample(**kw)
    finally:
        base._draw = fast


@pytest.mark.parametrize("seed, n, size, kw", [
    (0, 50, 10, {}),
    (1, 1_000, 999, {}),
    (2, 5_000, 300, {"keep_duplicates": True, "order": None}),
    (3, 20_000, 2_000, {"deterministic_size": 0.1}),
    (4, 100_000, 2_000, {"order": None}),
    (5, 100_000, 5_000, {"keep_duplicates": True}),
])
def test_the_draw_is_that_of_generator_choice(seed, n, size, kw):
    r = np.random.default_rng(seed)
    s = r.random(n) ** 4
    s[r.random(n) < 0.3] = 0.0  # rows never drawn
    s[r.integers(0, n, 3)] = 1e3  # a few that dominate
    got, want = [], []
    for result, draw in ((got, lambda c: c.sample(coreset_size=size, **kw)),
                         (want, lambda c: _choice_sample(c, coreset_size=size, **kw))):
        rng = np.random.default_rng(seed + 100)
        c = FixedCoreset(random_state=rng)
        c.sensitivities, c.n_samples = s, n
        result.extend(draw(c))
        result.append(rng.bit_generator.state)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    assert got[0].dtype == want[0].dtype
    assert got[2] == want[2]  # the generator moved exactly as choice moves it
    # an int seed draws from a fresh generator of that seed
    c = FixedCoreset(random_state=seed + 100)
    c.sensitivities, c.n_samples = s, n
    np.testing.assert_array_equal(c.sample(coreset_size=size, **kw)[0], got[0])


@pytest.mark.parametrize("p", [
    np.full(4, 0.3),  # sums to 1.2
    np.array([0.5, 0.5, np.nan, 0.0]),
    np.array([0.5, 0.7, -0.2, 0.0]),
    np.array([0.5, np.inf, 0.0, 0.0]),
    np.array([1.0 + 1e-7, 0.0, 0.0, 0.0]),
])
def test_probabilities_choice_refuses_are_refused_alike(p):
    from tessaryn.core.coreset._base import _draw
    with pytest.raises(ValueError) as want:
        np.random.default_rng(0).choice(4, size=3, replace=True, p=p)
    rng = np.random.default_rng(0)
    before = rng.bit_generator.state
    with pytest.raises(ValueError) as got:
        _draw(rng, 4, 3, p)
    assert str(got.value) == str(want.value)
    assert rng.bit_generator.state == before


def test_the_draw_refuses_a_random_source_of_the_wrong_length():
    from tessaryn.core.coreset._sampling import draw_rows
    p = np.full(4, 0.25)
    with pytest.raises(ValueError, match="size numbers"):
        draw_rows(p, 3, lambda size: np.zeros(2))
    with pytest.raises(ValueError, match="one-dimensional"):
        draw_rows(np.full((2, 2), 0.25), 3, np.random.default_rng(0).random)
    assert draw_rows(np.empty(0), 3, np.random.default_rng(0).random) is None


@pytest.mark.parametrize("s, expected", [
    (np.array([0.0, 1.0, 2.5, 0.0]), (True, 2)),
    (np.array([-0.0, 0.0]), (True, 0)),
    (np.array([1.0, np.nan]), (False, None)),
    (np.array([1.0, -np.inf]), (False, None)),
    (np.array([1.0, -1e-300]), (False, None)),
    (np.array([[1.0, 0.0], [2.0, 3.0]]), (True, 3)),  # not a vector: NumPy's checks
    (np.array([0.5, 2.0], dtype=np.float32), (True, 2)),
])
def test_the_sensitivity_checks_before_a_draw(s, expected):
    from tessaryn.core.coreset._base import _scan
    valid, positive = _scan(s)
    assert valid is expected[0]
    if valid:
        assert positive == expected[1]
    if s.ndim == 1:
        c = FixedCoreset(random_state=0)
        c.sensitivities, c.n_samples = s, len(s)
        if not valid:
            with pytest.raises(ValueError, match="finite and non-negative"):
                c.sample(coreset_size=1)
        else:  # a size above the rows worth sampling takes them all
            idxs, _ = c.sample(coreset_size=len(s))
            assert idxs.tolist() == np.flatnonzero(s > 0).tolist()
