import os

import numpy as np
import pytest

from _support import assert_survived, run_python
from tessaryn.core.sklearn_extra import _seeding
from tessaryn.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w


class Draws:
    """Stands for rng.random: hands out fixed numbers and counts the calls."""

    def __init__(self, *values):
        self.values, self.calls = list(values), 0

    def __call__(self):
        self.calls += 1
        return self.values.pop(0)


# rows 0, 1, 3 on a line, weights 1, 2, 1: the first draw 0.1 picks row 0 by weight
# (running total 1 > 0.4); from it the potentials are 0, 2 * 1, 1 * 9 (total 11), and
# a draw u picks the row where the running total first exceeds 11 u
@pytest.mark.parametrize("first,u,rows", [(0.1, 0.0, [0, 1]), (0.1, 0.1, [0, 1]), (0.1, 2 / 11 - 1e-12, [0, 1]),
                                          (0.1, 2 / 11, [0, 2]), (0.1, 0.999999, [0, 2]),
                                          (0.25, 0.5, [1, 2]), (0.8, 0.0, [2, 0])])
def test_centers_drawn_by_weight_and_squared_distance(first, u, rows):
    X, w = np.array([[0.0], [1.0], [3.0]]), np.array([1.0, 2.0, 1.0])
    ind = _seeding.kmeanspp(X, w, 2, Draws(first, u))
    assert ind.tolist() == rows


def test_no_potential_left_repeats_the_first_center():
    # rows 1 and 2 copy row 0, row 3 has no weight: after two centers nothing is left to draw
    X = np.array([[0.0, 0.0], [0.0, 0.0], [0.0, 0.0], [5.0, 5.0], [1.0, 1.0]])
    w = np.array([1.0, 1.0, 1.0, 0.0, 2.0])
    draws = Draws(0.3, 0.5, 0.5, 0.5)
    ind = _seeding.kmeanspp(X, w, 4, draws)
    assert ind.tolist() == [1, 4, 1, 1] and draws.calls == 2


@pytest.mark.parametrize("args,exc", [
    ((np.ones(3), np.ones(3), 1), ValueError),
    ((np.ones((3, 2)), np.ones(2), 1), ValueError),
    ((np.ones((3, 2)), np.zeros(3), 1), ValueError),
    ((np.ones((0, 2)), np.ones(0), 1), ValueError),
    ((np.ones((3, 2)), np.ones(3), 0), ValueError),
    ((np.ones((3, 2)), np.ones(3), 10**30), OverflowError),
    ((np.ones((3, 2)), np.ones(3), 2**62), ValueError),
])
def test_kernel_refuses_bad_arguments(args, exc):
    with pytest.raises(exc):
        _seeding.kmeanspp(*args, Draws(0.5))


def test_weights_that_make_no_array_raise():
    r = run_python("""
        import numpy as np
        from tessaryn.core.sklearn_extra import _seeding
        for w in ("abc", [[1.0], [1.0, 2.0]], object()):
            try:
                _seeding.kmeanspp(np.ones((3, 2)), w, 2, lambda: 0.5)
            except (TypeError, ValueError) as e:
                print(type(e).__name__)
    """)
    assert_survived(r)
    assert len(r.stdout.split()) == 3, r.stderr[-2000:]


def test_a_failing_draw_propagates():
    def draw():
        raise KeyError("draw")
    with pytest.raises(KeyError):
        _seeding.kmeanspp(np.arange(6.0).reshape(3, 2), np.ones(3), 2, draw)


def test_separated_groups_each_get_a_center():
    rng = np.random.default_rng(0)
    offsets = np.array([[0.0, 0.0], [1000.0, 0.0], [0.0, 1000.0], [1000.0, 1000.0]])
    X = np.repeat(offsets, 500, axis=0) + rng.normal(size=(2000, 2))
    w = rng.uniform(0.5, 2.0, size=2000)
    for seed in range(10):
        centers, ind = kmeans_plusplus_w(X, 4, w=w, random_state=seed)
        assert sorted((ind // 500).tolist()) == [0, 1, 2, 3]
        np.testing.assert_array_equal(centers, X[ind])


def test_float32_data_read_as_it_is():
    X = np.random.default_rng(1).normal(size=(500, 3)).astype(np.float32)
    _, ind32 = kmeans_plusplus_w(X, 6, random_state=2)
    _, ind64 = kmeans_plusplus_w(X.astype(np.float64), 6, random_state=2)
    np.testing.assert_array_equal(ind32, ind64)
    assert ind32.dtype == np.intp


def test_draws_come_from_the_generator_given():
    X = np.random.default_rng(3).normal(size=(200, 2))
    a, b = np.random.default_rng(4), np.random.default_rng(4)
    np.testing.assert_array_equal(kmeans_plusplus_w(X, 5, random_state=a)[1],
                                  kmeans_plusplus_w(X, 5, random_state=b)[1])
    assert a.random() == b.random() != np.random.default_rng(4).random()


@pytest.fixture(scope="module")
def big():
    rng = np.random.default_rng(5)
    return rng.normal(size=(300_000, 5)) + rng.integers(0, 4, size=(300_000, 1)), rng.uniform(0, 2, 300_000)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_same_centers_whatever_the_thread_count(monkeypatch, big, dtype):
    X, w = big
    X = X.astype(dtype)
    monkeypatch.delenv("TESSARYN_NUM_THREADS", raising=False)
    many = kmeans_plusplus_w(X, 12, w=w, random_state=7)[1]
    for n in ("1", "3"):
        monkeypatch.setenv("TESSARYN_NUM_THREADS", n)
        np.testing.assert_array_equal(kmeans_plusplus_w(X, 12, w=w, random_state=7)[1], many)


# ------------------------------------------------------------------ thread count

@pytest.mark.parametrize("setting,cap", [("1", 1), ("2", 2), (" 3 ", 3), ("0", None), ("-2", None),
                                         ("two", None), ("", None), (None, None)])
def test_thread_count_capped_by_the_environment(monkeypatch, setting, cap):
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    if setting is None:
        monkeypatch.delenv("TESSARYN_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("TESSARYN_NUM_THREADS", setting)
    assert _seeding.thread_count() == (cpus if cap is None else min(cap, cpus))


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity on this platform")
def test_thread_count_follows_the_cpu_affinity(monkeypatch):
    monkeypatch.delenv("TESSARYN_NUM_THREADS", raising=False)
    before = os.sched_getaffinity(0)
    one = sorted(before)[:1]
    try:
        os.sched_setaffinity(0, one)
        assert _seeding.thread_count() == 1
    finally:
        os.sched_setaffinity(0, before)
    assert _seeding.thread_count() == len(before)
