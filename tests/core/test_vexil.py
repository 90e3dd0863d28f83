"""Tests of tessaryn.core.vexil.

Where a C++ kernel replaces a NumPy formulation, the results are also checked
against a plain reference formulation (ref_*)."""
import collections
import inspect
import math
import threading

import numpy as np
import pandas as pd
import pytest

from _support import call_error, oracle, run_python, wrong_calls
from tessaryn.core import vexil as v

# ---------------------------------------------------------------- references


def ref_unique(X, return_counts=False, return_index=False, return_inverse=False):
    if not (return_inverse or return_index or return_counts):
        return pd.unique(X)
    codes, uniques = pd.factorize(X, True, use_na_sentinel=None)
    out = (uniques,)
    if return_index:
        index = np.zeros(len(uniques), dtype=int)
        index[codes[::-1]] = np.arange(len(codes))[::-1]
        out += (index,)
    if return_inverse:
        out += (codes,)
    if return_counts:
        out += (np.bincount(codes, minlength=len(uniques)),)
    return out


def ref_reindex_after_delete(idxs, deleted):
    start = idxs.copy()
    for d in np.unique(deleted):
        idxs[start >= d] -= 1
    return idxs


def ref_delete_and_shift(idxs, deleted):
    idxs = np.asarray(idxs)
    deleted = np.unique(np.asarray(deleted))
    idxs = np.setdiff1d(idxs, deleted)
    start = idxs.copy()
    for d in deleted:
        idxs[start > d] -= 1
    return idxs


def ref_shift_indexes(a, b, down=True):
    a = np.array(a)
    start = a.copy()
    for d in np.unique(b):
        if down:
            a[start > d] -= 1
        else:
            a[start >= d] += 1
    return a


def ref_group_by_label(a, labels, return_idxs=False):
    res, idx = {}, {}
    for label in pd.unique(labels):
        t = np.nonzero(labels == label)
        res[label] = a[t]
        if return_idxs:
            idx[label] = t
    return (res, idx) if return_idxs else res


def ref_expand_and_select(*arrays, sel_idxs, orig_idxs, sel_in_orig=False):
    """The plain dense lookup, for the cases where it is sound (labels present)."""
    pos = {int(label): i for i, label in enumerate(orig_idxs)}
    sel = [int(s) for s in sel_idxs if sel_in_orig or int(s) in pos]
    rows = np.array([pos[s] for s in sel], dtype=np.intp)
    return [None if a is None else np.asarray(a)[rows] for a in arrays]


def assert_tuple_equal(got, want):
    assert isinstance(got, tuple)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        g, w = np.asarray(g), np.asarray(w)
        if g.dtype == object or w.dtype == object:
            assert g.shape == w.shape
            np.testing.assert_array_equal(pd.isna(g), pd.isna(w))
            assert g[~pd.isna(g)].tolist() == w[~pd.isna(w)].tolist()
        else:
            np.testing.assert_array_equal(g, w)


# ---------------------------------------------------------------- module make-up


def test_module_make_up():
    import typing
    from numpy.random import Generator

    assert v.np is np and v.pd is pd and v.Generator is Generator
    for name in ("Any", "Dict", "Iterable", "Literal", "Tuple", "Union", "overload"):
        assert getattr(v, name) is getattr(typing, name)
    # the functions come after the imports, in one order
    names = [n for n in vars(v) if not n.startswith("__")]
    assert names[names.index("Generator") + 1:] == [p.values[0] if hasattr(p, "values") else p for p in _FUNCTIONS]


@pytest.mark.parametrize(
    "fn, sig",
    [
        ("check_random_state", "(random_state=None)"),
        ("np_hstack", "(tup, *, dtype=None)"),
        ("pd_factorize", "(a)"),
        ("unique", "(X, return_counts=False, return_index=False, return_inverse=False)"),
        ("unique_1d_pd", "(a, return_inverse=False, return_index=False, return_counts=False)"),
        ("unique_2d_hash", "(a, return_inverse=False, return_index=False, return_counts=False)"),
        ("argisin", "(element, test_elements, assume_unique=True, invert=False)"),
        ("isin_select", "(*arrays, idxs, test_idxs, return_index=True, **isin_kwargs)"),
        ("expand_and_select", "(*arrays, sel_idxs, orig_idxs=None, sel_in_orig=False)"),
        ("reindex_after_delete", "(idxs, idxs_deleted)"),
        ("delete_and_shift", "(idxs, deleted)"),
        ("shift_indexes", "(a, b, down=True)"),
        ("setdiff1d", "(a, b, assume_unique=False, keep_duplicates=False)"),
        ("intersect1d", "(a, b, assume_unique=False, keep_duplicates=False)"),
        ("group_by_label", "(a, labels, return_idxs=False)"),
        ("normalize_probs", "(p)"),
        ("_to_python_obj", "(a)"),
        ("filter_missing_and_inf", "(a)"),
        ("check_same_length", "(*arrays, allow_None=True)"),
    ],
)
def test_signatures(fn, sig):
    assert str(inspect.signature(getattr(v, fn))) == sig


_FUNCTIONS = [
    "check_random_state",
    "np_hstack", "pd_factorize", "unique", "unique_1d_pd", "unique_2d_hash", "argisin",
    "isin_select", "expand_and_select", "reindex_after_delete", "delete_and_shift", "shift_indexes", "setdiff1d",
    "intersect1d", "group_by_label", "normalize_probs", "_to_python_obj", "filter_missing_and_inf",
    "check_same_length",
]


# Unexpected keywords (also one that is not valid UTF-8), too many
# positionals and missing arguments: the messages of a Python function.
@pytest.mark.parametrize("name", _FUNCTIONS)
def test_wrong_calls_get_the_interpreters_messages(name):
    f = getattr(v, name)
    ref = oracle(f, name)
    calls = wrong_calls(inspect.signature(f))
    assert calls
    for args, kwargs in calls:
        assert call_error(f, args, kwargs) == call_error(ref, args, kwargs), (args, kwargs)


# ---------------------------------------------------------------- check_random_state


def test_check_random_state_none_gives_fresh_generators():
    g1, g2 = v.check_random_state(), v.check_random_state(None)
    assert isinstance(g1, np.random.Generator) and g1 is not g2


def test_check_random_state_generator_is_same_object():
    g = np.random.default_rng(3)
    assert v.check_random_state(g) is g
    v.check_random_state(g).random()
    assert g.random() == np.random.default_rng(3).random(2)[1]


@pytest.mark.parametrize("seed", [7, True, 0])
def test_check_random_state_int_seeds(seed):
    assert v.check_random_state(seed).integers(1 << 30) == np.random.default_rng(seed).integers(1 << 30)


@pytest.mark.parametrize("bad", [np.int64(7), 7.0, "7", np.random.RandomState(0), [1]])
def test_check_random_state_refuses(bad):
    with pytest.raises(ValueError) as e:
        v.check_random_state(bad)
    assert str(e.value) == "Random state must be np.random.Generator or int "


def test_check_random_state_looks_generator_up_at_call_time(monkeypatch):
    class Fake:
        pass

    monkeypatch.setattr(v, "Generator", Fake)
    f = Fake()
    assert v.check_random_state(f) is f


# ---------------------------------------------------------------- np_hstack


def test_np_hstack_keeps_dtype_and_takes_dtype():
    ints = (np.array([1, 2]), np.array([3]))
    r = v.np_hstack(ints)
    assert r.dtype == np.int64 and r.tolist() == [1, 2, 3]
    assert v.np_hstack(ints, dtype=np.float32).dtype == np.float32
    with pytest.raises(TypeError):
        v.np_hstack(ints, np.float32)  # dtype is keyword-only


@pytest.mark.parametrize("version, dtype", [("1.23.5", np.float64), ("1.24.0", np.int64), ("2.1.0", np.int64)])
def test_np_hstack_version_switch(monkeypatch, version, dtype):
    monkeypatch.setattr(np, "__version__", version)
    assert v.np_hstack((np.array([1]), np.array([2]))).dtype == dtype


# ---------------------------------------------------------------- pd_factorize


def test_pd_factorize_sorted_missing_last():
    codes, uniques = v.pd_factorize(np.array([3.0, np.nan, 1.0, 3.0]))
    assert codes.tolist() == [1, 2, 0, 1]
    np.testing.assert_array_equal(uniques, [1.0, 3.0, np.nan])


@pytest.mark.parametrize("version, key", [("2.2.3", "use_na_sentinel"), ("1.5.3", "na_sentinel")])
def test_pd_factorize_keyword_by_version(monkeypatch, version, key):
    seen = {}

    def fake(*args, **kwargs):
        seen["args"], seen["kwargs"] = args, kwargs
        return "result"

    monkeypatch.setattr(pd, "__version__", version)
    monkeypatch.setattr(pd, "factorize", fake)
    assert v.pd_factorize("a") == "result"
    assert seen["args"] == ("a", True) and seen["kwargs"] == {key: None}


# ---------------------------------------------------------------- unique

X313 = np.array([3, 1, 3])


@pytest.mark.parametrize(
    "X, args, kwargs, want",
    [
        (X313, (), dict(return_counts=True), ([1, 3], [1, 2])),
        (X313, (), dict(return_index=True), ([1, 3], [1, 0])),
        (X313, (), dict(return_inverse=True), ([1, 3], [1, 0, 1])),
        (X313, (), dict(return_counts=True, return_index=True, return_inverse=True), ([1, 3], [1, 0], [1, 0, 1], [1, 2])),
        (X313, (), dict(return_inverse=True, return_counts=True), ([1, 3], [1, 0, 1], [1, 2])),
        (X313, (), dict(return_counts=1, return_index="yes"), ([1, 3], [1, 0], [1, 2])),
        (X313, (True,), {}, ([1, 3], [1, 2])),  # a positional True asks for the counts
        (np.array([2.0, np.nan, 2.0]), (), dict(return_counts=True), ([2.0, np.nan], [2, 1])),  # NaN is a value
    ],
)
def test_unique_flags_and_order(X, args, kwargs, want):
    assert_tuple_equal(v.unique(X, *args, **kwargs), want)


def test_unique_without_flags_keeps_order_of_appearance():
    r = v.unique(X313)
    assert isinstance(r, np.ndarray) and r.tolist() == [3, 1]
    r = v.unique(np.array([2.0, np.nan, 2.0, np.nan]))
    np.testing.assert_array_equal(r, [2.0, np.nan])


def test_unique_empty_and_dtypes():
    u, i, inv, c = v.unique(np.array([], dtype=float), True, True, True)
    assert len(u) == len(i) == len(inv) == len(c) == 0
    _, i, c = v.unique(np.array(["b", "a", "b"], dtype=object), return_index=True, return_counts=True)
    assert i.dtype == np.int64 and c.dtype == np.int64 and i.tolist() == [1, 0] and c.tolist() == [1, 2]


@pytest.mark.parametrize(
    "X",
    [
        np.random.default_rng(0).integers(0, 50, 1000),
        np.random.default_rng(1).normal(size=500).round(1),
        np.array(["x", None, "y", "x", None], dtype=object),
        np.array([True, False, True]),
        pd.Series([3, 1, 3, 2]),
    ],
)
def test_unique_matches_reference(X):
    for flags in [(1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 1, 1)]:
        assert_tuple_equal(v.unique(X, *map(bool, flags)), ref_unique(X, *map(bool, flags)))


@pytest.mark.parametrize("wrap", [np.asarray, pd.Series])
def test_distinct_values_of_the_other_byte_order(wrap):
    other = ">" if np.little_endian else "<"
    a = wrap(np.array([3, 1, 3], dtype=other + "i8"))
    f = wrap(np.array([2.0, np.nan, 2.0], dtype=other + "f8"))
    assert v.unique(a).tolist() == [3, 1]
    assert_tuple_equal(v.unique(a, return_counts=True, return_index=True, return_inverse=True),
                       ([1, 3], [1, 0], [1, 0, 1], [1, 2]))
    codes, uniques = v.pd_factorize(f)
    assert codes.tolist() == [0, 1, 0] and uniques.tolist()[0] == 2.0 and math.isnan(uniques.tolist()[1])
    assert_tuple_equal(v.unique_1d_pd(f, return_inverse=True, return_index=True, return_counts=True),
                       ([2.0], [0], [0, -1, 0], [2]))
    assert v.unique_1d_pd(a).tolist() == [1, 3]


def test_unique_calls_pd_factorize_at_call_time(monkeypatch):
    calls = []
    real = pd.factorize

    def spy(*args, **kwargs):
        calls.append(1)
        return real(*args, **kwargs)

    monkeypatch.setattr(pd, "factorize", spy)
    v.unique(X313, return_counts=True)
    assert calls == [1]


def test_unique_calls_module_helpers_at_call_time(monkeypatch):
    monkeypatch.setattr(v, "pd_factorize", lambda X: (np.array([1, 0, 1]), np.array([9, 8])))
    assert_tuple_equal(v.unique(X313, return_counts=True), ([9, 8], [1, 2]))
    seen = {}

    def fake_1d_pd(a, *args, **kwargs):
        seen["args"], seen["kwargs"] = args, kwargs
        return "old"

    monkeypatch.setattr(pd, "__version__", "1.1.1")
    monkeypatch.setattr(v, "unique_1d_pd", fake_1d_pd)
    assert v.unique(X313, return_index=1) == "old"
    assert seen == {"args": (), "kwargs": dict(return_inverse=False, return_index=1, return_counts=False)}


def test_unique_switches_to_unique_1d_pd_on_old_pandas(monkeypatch):
    monkeypatch.setattr(pd, "__version__", "1.1.1")
    r = v.unique(np.array([2.0, np.nan, 2.0]), return_inverse=True)
    assert_tuple_equal(r, ([2.0], [0, -1, 0]))  # unique_1d_pd's answer: missing value left out


def test_unique_is_reentrant_across_threads():
    X = np.random.default_rng(2).integers(0, 1000, 200_000)
    want = ref_unique(X, True, True, True)
    errors = []

    def work():
        try:
            for _ in range(5):
                assert_tuple_equal(v.unique(X, True, True, True), want)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


# ---------------------------------------------------------------- unique_1d_pd


def test_unique_1d_pd_nan_left_out():
    a = np.array([2.0, np.nan, 2.0])
    assert_tuple_equal(v.unique_1d_pd(a, return_inverse=True), ([2.0], [0, -1, 0]))
    assert_tuple_equal(v.unique_1d_pd(a, return_counts=True), ([2.0], [2]))
    assert_tuple_equal(v.unique_1d_pd(a, return_index=True), ([2.0], [0]))
    r = v.unique_1d_pd(a)
    assert isinstance(r, np.ndarray) and r.tolist() == [2.0]


def test_unique_1d_pd_all_flags_sorted():
    a = np.array([3, 1, 3, 2])
    assert_tuple_equal(
        v.unique_1d_pd(a, return_inverse=True, return_index=True, return_counts=True),
        ([1, 2, 3], [1, 3, 0], [2, 0, 2, 1], [1, 1, 2]),
    )
    # positional True is the inverse here
    assert_tuple_equal(v.unique_1d_pd(a, True), ([1, 2, 3], [2, 0, 2, 1]))


def test_unique_1d_pd_bool_is_numpy():
    a = np.array([True, False, True])
    r = v.unique_1d_pd(a)
    assert isinstance(r, np.ndarray) and r.tolist() == [False, True]
    assert_tuple_equal(v.unique_1d_pd(a, return_counts=True, return_index=True), ([False, True], [1, 0], [1, 2]))


def test_unique_1d_pd_old_pandas_uses_loc(monkeypatch):
    monkeypatch.setattr(pd, "__version__", "1.5.3")
    assert_tuple_equal(v.unique_1d_pd(np.array([3, 1, 3]), return_index=True, return_counts=True),
                       ([1, 3], [1, 0], [1, 2]))


# ---------------------------------------------------------------- unique_2d_hash


def test_unique_2d_hash_rows():
    a = np.array([[1, 2], [3, 4], [1, 2]])
    rows, first, counts = v.unique_2d_hash(a, return_index=True, return_counts=True)
    assert rows.tolist() == [[1, 2], [3, 4]]  # order of first appearance
    assert first.tolist() == [0, 1] and counts.tolist() == [2, 1]
    only = v.unique_2d_hash(a)
    assert isinstance(only, tuple) and len(only) == 1 and only[0].tolist() == [[1, 2], [3, 4]]
    rows, inv = v.unique_2d_hash(a, True)
    assert inv.tolist() == [0, 1, 0]
    r = v.unique_2d_hash(a, return_counts=True, return_inverse=True, return_index=True)
    assert [x.tolist() for x in r] == [[[1, 2], [3, 4]], [0, 1], [0, 1, 0], [2, 1]]


def test_unique_2d_hash_exact_equality_even_when_hashes_collide():
    # hash(-1) == hash(-2) in CPython: rows whose Python hash would collide stay apart.
    assert hash(-1) == hash(-2)
    a = np.array([[0, 0], [0, 1], [0, 0]], dtype=np.int64)
    rows, inv, counts = v.unique_2d_hash(a, return_inverse=True, return_counts=True)
    assert rows.tolist() == [[0, 0], [0, 1]] and inv.tolist() == [0, 1, 0] and counts.tolist() == [2, 1]
    # many random rows: grouping equals exact grouping by value
    rng = np.random.default_rng(5)
    a = rng.integers(0, 3, (3000, 3)).astype(np.int8)
    rows, first, inv, counts = v.unique_2d_hash(a, True, True, True)
    want = collections.Counter(map(tuple, a.tolist()))
    assert len(rows) == len(want) == len({tuple(r) for r in rows.tolist()})
    assert {tuple(r): int(c) for r, c in zip(rows.tolist(), counts)} == want
    np.testing.assert_array_equal(rows[inv], a)
    np.testing.assert_array_equal(a[first], rows)


def test_unique_2d_hash_bytes_decide():
    a = np.array([[0.0, 1.0], [-0.0, 1.0], [np.nan, 1.0], [np.nan, 1.0]])
    rows, counts = v.unique_2d_hash(a, return_counts=True)
    assert len(rows) == 3 and counts.tolist() == [1, 1, 2]


def test_unique_2d_hash_empty_and_views():
    rows, first, inv, counts = v.unique_2d_hash(np.empty((0, 3)), True, True, True)
    assert rows.shape == (0, 3) and len(first) == len(inv) == len(counts) == 0
    a = np.arange(12).reshape(3, 4)[:, ::2]  # not contiguous
    rows, counts = v.unique_2d_hash(np.vstack([a, a]), return_counts=True)
    assert rows.tolist() == a.tolist() and counts.tolist() == [2, 2, 2]
    with pytest.raises(TypeError):
        v.unique_2d_hash(np.array(5))


# ---------------------------------------------------------------- argisin

ELEM = np.array([0, 4, 5, 8, 10, 30, 45, 46])


@pytest.mark.parametrize(
    "element, test, kwargs, want",
    [
        (ELEM, [5, 10, 46], {}, [2, 4, 7]),
        (ELEM, [5, 10, 46], dict(invert=True), [0, 1, 3, 5, 6]),
        (ELEM.astype(np.uint8), np.array([5, 10, 46], dtype=np.int16), {}, [2, 4, 7]),
        (ELEM.astype(float), [5.0, 10.0, 46.0], {}, [2, 4, 7]),
        ([3, 3, 1], [3], dict(assume_unique=False), [0, 1]),
        (ELEM * 10**12, [5 * 10**12, 46 * 10**12], {}, [2, 7]),  # wide span: hash set
        (np.array([-5, 5, -1]), [-1, 5], {}, [1, 2]),
        (np.array([], dtype=int), [1], {}, []),
        (ELEM, np.array([], dtype=int), {}, []),
    ],
)
def test_argisin(element, test, kwargs, want):
    r = v.argisin(element, test, **kwargs)
    assert r.dtype == np.intp and r.tolist() == want


def test_argisin_2d_flattens_coordinates():
    r = v.argisin(np.array([[1, 2], [3, 1]]), [1])
    assert r.tolist() == [0, 0, 1, 1]


def test_argisin_mixed_signed_unsigned():
    big = np.array([2**64 - 1, 3], dtype=np.uint64)
    assert v.argisin(big, np.array([-1, 3])).tolist() == [1]
    assert v.argisin(np.array([-1, 3]), big).tolist() == [1]
    assert v.argisin(big, big).tolist() == [0, 1]


# ---------------------------------------------------------------- isin_select


def test_isin_select_keeps_row_order():
    arrays, labels = v.isin_select(np.array([1, 2, 3]), idxs=[10, 20, 30], test_idxs=[30, 10])
    assert isinstance(arrays, list) and [a.tolist() for a in arrays] == [[1, 3]]
    assert labels.tolist() == [10, 30]


def test_isin_select_shortcut_only_for_same_label_sets():
    a = np.array([1, 2, 3])
    # Equal counts are not equal sets: 3 labels wanted, 3 rows, not all rows.
    arrays, labels = v.isin_select(a, idxs=[10, 20, 30], test_idxs=[40, 50, 60])
    assert [x.tolist() for x in arrays] == [[]] and labels.tolist() == []
    arrays, labels = v.isin_select(a, idxs=[10, 20, 30], test_idxs=[40, 10, 20])
    assert [x.tolist() for x in arrays] == [[1, 2]] and labels.tolist() == [10, 20]
    # same sets: the very objects come back, in the argument tuple
    idxs = np.array([10, 20, 30])
    arrays, labels = v.isin_select(a, None, idxs=idxs, test_idxs=[30, 20, 10])
    assert isinstance(arrays, tuple) and arrays[0] is a and arrays[1] is None and labels is idxs
    arrays, labels = v.isin_select(a, idxs=np.array(["x", "y", "z"], dtype=object), test_idxs=["z", "y", "x"])
    assert arrays[0] is a


def test_isin_select_return_index_false_and_none():
    out = v.isin_select(np.array([1, 2, 3]), None, [[1], [2], [3]], idxs=[1, 2, 3], test_idxs=[2], return_index=False)
    assert out[0].tolist() == [2] and out[1] is None and out[2].tolist() == [[2]]


def test_isin_select_extra_keywords():
    a = np.array([1, 2, 3])
    arrays, labels = v.isin_select(a, idxs=[10, 20, 30], test_idxs=[30], invert=True)
    assert arrays[0].tolist() == [1, 2] and labels.tolist() == [10, 20]
    # object labels: the keywords are not used
    arrays, labels = v.isin_select(a, idxs=np.array(["a", None, "c"], dtype=object), test_idxs=[None], invert=True)
    assert arrays[0].tolist() == [2] and labels.tolist() == [None]
    # the same label set selects nothing once inverted
    for idxs in ([10, 20, 30], [0.5, 1.5, 2.5], np.array([10, 20, 30], dtype=np.uint8)):
        arrays, labels = v.isin_select(a, idxs=idxs, test_idxs=idxs[::-1], invert=True)
        assert arrays[0].tolist() == [] and labels.tolist() == []
    arrays, labels = v.isin_select(a, idxs=[10, 20, 30], test_idxs=[30, 20, 10], invert=False, assume_unique=True)
    assert arrays[0] is a
    # keywords the C++ path does not know go to np.isin
    arrays, _ = v.isin_select(a, idxs=[10, 20, 30], test_idxs=[20], kind="sort")
    assert arrays[0].tolist() == [2]
    with pytest.raises(TypeError):
        v.isin_select(a, idxs=[10, 20, 30], test_idxs=[20], bogus=1)


@pytest.mark.parametrize(
    "idxs, test",
    [
        (np.arange(100) * 7, np.arange(0, 700, 3)),
        (np.arange(100, dtype=np.int32)[::-1], np.array([5, 5, 99, 1000], dtype=np.int64)),
        (np.arange(50) * 10**15, np.arange(0, 50 * 10**15, 3 * 10**15)),
        (np.linspace(0, 1, 21), np.array([0.5, 0.25])),
        (np.array(["a", "b", "c"]), np.array(["c"])),
    ],
)
def test_isin_select_matches_isin(idxs, test):
    rows = np.arange(len(idxs)) * 2
    arrays, labels = v.isin_select(rows, idxs=idxs, test_idxs=test)
    mask = np.isin(idxs, test)
    assert arrays[0].tolist() == rows[mask].tolist() and labels.tolist() == idxs[mask].tolist()


def test_isin_select_errors():
    with pytest.raises(ValueError) as e:
        v.isin_select(np.array([1, 2, 3]), idxs=[1, 2], test_idxs=[1])
    assert str(e.value) == "Arrays must have the same length. 2 != 3"
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'test_idxs'"):
        v.isin_select(np.array([1]), idxs=[1])
    with pytest.raises(TypeError, match="missing 2 required keyword-only arguments"):
        v.isin_select(np.array([1]))


# ---------------------------------------------------------------- expand_and_select

VALS = np.array([10, 20, 30, 40, 50])
ORIG = np.array([1, 2, 3, 7, 5])


@pytest.mark.parametrize(
    "sel, kwargs, want",
    [
        ([3, 7, 6], {}, [30, 40]),
        ([7, 3], {}, [40, 30]),
        ([3, 3], {}, [30, 30]),
        ([7, 3], dict(sel_in_orig=True), [40, 30]),
        ([100, -100, 5], {}, [50]),
        ([6, 8], {}, []),
    ],
)
def test_expand_and_select(sel, kwargs, want):
    out = v.expand_and_select(VALS, sel_idxs=sel, orig_idxs=ORIG, **kwargs)
    assert isinstance(out, list) and len(out) == 1 and out[0].tolist() == want


def test_expand_and_select_missing_label_with_sel_in_orig_is_an_error():
    # A missing label is an error, not a silent read of row 0 (30, 40, 10).
    with pytest.raises(ValueError, match=r"^Label 6 of sel_idxs is not in orig_idxs"):
        v.expand_and_select(VALS, sel_idxs=[3, 7, 6], orig_idxs=ORIG, sel_in_orig=True)
    with pytest.raises(ValueError, match="Label 99 of sel_idxs"):
        v.expand_and_select(VALS, sel_idxs=[99], orig_idxs=ORIG, sel_in_orig=True)
    with pytest.raises(ValueError, match="Label 4 of sel_idxs"):
        v.expand_and_select(np.array([]), sel_idxs=[4], orig_idxs=np.array([], dtype=int), sel_in_orig=True)


def test_expand_and_select_negative_labels():
    # Fault mended: negative labels indexed the lookup array from its end.
    orig = np.array([-5, 0, 3, -2])
    out = v.expand_and_select(np.array(["a", "b", "c", "d"]), sel_idxs=[-2, 3, -5, -7], orig_idxs=orig)
    assert out[0].tolist() == ["d", "c", "a"]
    out = v.expand_and_select(np.array(["a", "b", "c", "d"]), sel_idxs=[-2, -5], orig_idxs=orig, sel_in_orig=True)
    assert out[0].tolist() == ["d", "a"]


def test_expand_and_select_wide_span_uses_hash():
    # Fault mended: a dense lookup of 10**18 entries would exhaust memory.
    orig = np.array([10**18, 3, 2**62, -(10**17)])
    out = v.expand_and_select(np.arange(4), np.arange(4) * 2.0, sel_idxs=[2**62, -(10**17), 4, 10**18], orig_idxs=orig)
    assert out[0].tolist() == [2, 3, 0] and out[1].tolist() == [4.0, 6.0, 0.0]
    ts = np.array(["2024-01-01T00:00:01", "2024-06-01", "2023-01-01"], dtype="datetime64[ns]").astype(np.int64)
    out = v.expand_and_select(np.array([1, 2, 3]), sel_idxs=ts[[2, 0]], orig_idxs=ts, sel_in_orig=True)
    assert out[0].tolist() == [3, 1]


def test_expand_and_select_matches_reference_random():
    rng = np.random.default_rng(11)
    for span in (50, 10**12):
        orig = rng.choice(span, 40, replace=False) - span // 3
        sel = np.concatenate([rng.choice(orig, 30), rng.integers(-span, span, 10)])
        rng.shuffle(sel)
        X = rng.normal(size=(40, 3))
        got = v.expand_and_select(X, None, sel_idxs=sel, orig_idxs=orig)
        want = ref_expand_and_select(X, None, sel_idxs=sel, orig_idxs=orig)
        np.testing.assert_array_equal(got[0], want[0])
        assert got[1] is None


def test_expand_and_select_unsigned_and_mixed():
    orig = np.array([2**64 - 1, 5, 7], dtype=np.uint64)
    assert v.expand_and_select(np.array([1, 2, 3]), sel_idxs=np.array([7, -1]), orig_idxs=orig)[0].tolist() == [3]
    sel = np.array([2**64 - 1], dtype=np.uint64)
    assert v.expand_and_select(np.array([1, 2, 3]), sel_idxs=sel, orig_idxs=orig)[0].tolist() == [1]
    orig8 = np.array([3, 1, 2], dtype=np.uint8)
    assert v.expand_and_select(np.array([1, 2, 3]), sel_idxs=[2, 3], orig_idxs=orig8)[0].tolist() == [3, 1]


TEXT_ORIG = np.array(["r1", "r2", "r3", "long label", "\u00e9t\u00e9"], dtype=object)


@pytest.mark.parametrize("orig", [TEXT_ORIG, TEXT_ORIG.astype(str)], ids=["object", "fixed-width"])
@pytest.mark.parametrize(
    "sel, kwargs, want",
    [
        (["r3", "long label", "r9"], {}, [30, 40]),
        (np.array(["\u00e9t\u00e9", "r1", "r1"]), {}, [50, 10, 10]),
        (["long label", "r2"], dict(sel_in_orig=True), [40, 20]),
        ([3, b"r3", None], {}, []),  # other kinds name no text label
    ],
)
def test_expand_and_select_text_labels(orig, sel, kwargs, want):
    out = v.expand_and_select(VALS, np.arange(5.0), sel_idxs=sel, orig_idxs=orig, **kwargs)
    assert out[0].tolist() == want
    assert out[1].tolist() == [float(w) / 10 - 1 for w in want]


def test_expand_and_select_text_labels_missing_repeated_and_unhashable():
    with pytest.raises(ValueError, match=r"^Label 'r9' of sel_idxs is not in orig_idxs"):
        v.expand_and_select(VALS, sel_idxs=["r1", "r9"], orig_idxs=TEXT_ORIG, sel_in_orig=True)
    # A repeated label gives its last row, as on the integer road.
    dup = np.array(["a", "b", "a"], dtype=object)
    assert v.expand_and_select(np.arange(3), sel_idxs=["a"], orig_idxs=dup)[0].tolist() == [2]
    assert v.expand_and_select(np.arange(3), sel_idxs=[5], orig_idxs=[5, 6, 5])[0].tolist() == [2]
    with pytest.raises(TypeError, match="label \\[1\\] cannot be hashed"):
        v.expand_and_select(np.arange(2), sel_idxs=["a"], orig_idxs=np.array(["a", [1]], dtype=object))


def test_expand_and_select_without_orig_uses_positions():
    out = v.expand_and_select(VALS, None, [[0], [1], [2], [3], [4]], sel_idxs=[2, 0])
    assert out[0].tolist() == [30, 10] and out[1] is None and out[2].tolist() == [[2], [0]]
    assert v.expand_and_select(VALS, sel_idxs=[-1])[0].tolist() == [50]


def test_expand_and_select_empty_paths_keep_shape_and_dtype():
    # Empty results keep the trailing shape and dtype, not shape (0,) / float64.
    X = np.ones((4, 3), dtype=np.float32)
    y = np.array(["a", "b", "c", "d"])
    out = v.expand_and_select(X, None, y, sel_idxs=[], orig_idxs=[1, 2, 3, 4])
    assert out[0].shape == (0, 3) and out[0].dtype == np.float32
    assert out[1] is None and out[2].shape == (0,) and out[2].dtype == y.dtype
    out = v.expand_and_select(np.empty((0, 2), dtype=np.int32), sel_idxs=[1], orig_idxs=np.array([], dtype=int))
    assert out[0].shape == (0, 2) and out[0].dtype == np.int32
    out = v.expand_and_select([[1, 2]], sel_idxs=np.array([], dtype=int))  # a list works too
    assert out[0].shape == (0, 2)


def test_expand_and_select_2d_rows():
    X = np.arange(10).reshape(5, 2)
    out = v.expand_and_select(X, sel_idxs=np.array([5, 1]), orig_idxs=ORIG)
    assert out[0].tolist() == [[8, 9], [0, 1]]


def test_expand_and_select_errors():
    with pytest.raises(ValueError) as e:
        v.expand_and_select(sel_idxs=[1])
    assert str(e.value) == "At least one array required as input"
    with pytest.raises(ValueError) as e:
        v.expand_and_select(np.arange(3), sel_idxs=[1], orig_idxs=[1, 2])
    assert str(e.value) == "Arrays must have the same length. 2 != 3"
    with pytest.raises(TypeError, match="unexpected keyword argument 'foo'"):
        v.expand_and_select(np.arange(3), sel_idxs=[1], foo=1)
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'sel_idxs'"):
        v.expand_and_select(np.arange(3))
    with pytest.raises(IndexError):
        v.expand_and_select(np.arange(3), sel_idxs=[1.0], orig_idxs=[1, 2, 3])
    with pytest.raises(IndexError):
        v.expand_and_select(np.arange(3), sel_idxs=[7])


# ---------------------------------------------------------------- renumbering


def test_reindex_after_delete_in_place():
    a = np.array([1, 3, 5])
    r = v.reindex_after_delete(a, [3])
    assert r is a and a.tolist() == [1, 2, 4]


@pytest.mark.parametrize(
    "idxs, deleted",
    [
        ([0, 2, 3, 5, 6], [2, 5]),
        ([0, 2, 3, 5, 6], [5, 2, 5, 2]),
        ([6, 0, 5, 3, 2, 2], [-1, 2, 100]),
        (np.arange(-5, 20), np.arange(-3, 30, 4)),
        ((np.arange(30) * 10**14).tolist(), [10**14 + 1, 5 * 10**14]),
    ],
)
@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.int16, np.uint32, np.float64, np.float32])
def test_reindex_after_delete_matches_reference(idxs, deleted, dtype):
    idxs = np.asarray(idxs)
    if np.dtype(dtype).kind == "u":
        keep = idxs >= 0
        idxs = idxs[keep]
    if np.dtype(dtype).itemsize < 8 and np.abs(idxs).max(initial=0) > 30000:
        pytest.skip("values do not fit")
    a = idxs.astype(dtype)
    want = ref_reindex_after_delete(a.copy(), np.asarray(deleted))
    got = v.reindex_after_delete(a, deleted)
    assert got is a and got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


def test_reindex_after_delete_edge_cases():
    a = np.array([1, 2, 3])
    assert v.reindex_after_delete(a, []) is a and a.tolist() == [1, 2, 3]
    lst = [1, 2]
    assert v.reindex_after_delete(lst, []) is lst
    with pytest.raises(TypeError):
        v.reindex_after_delete([1, 2], [1])
    # strided view changes the parent
    base = np.arange(10)
    view = base[::3]
    v.reindex_after_delete(view, [2])
    assert base.tolist() == [0, 1, 2, 2, 4, 5, 5, 7, 8, 8]
    # 2-D and non-native byte order
    m = np.array([[1, 5], [3, 7]])
    v.reindex_after_delete(m, [3])
    assert m.tolist() == [[1, 4], [2, 6]]
    be = np.array([1, 5, 3], dtype=">i8")
    v.reindex_after_delete(be, [3])
    assert be.tolist() == [1, 4, 2]
    ro = np.array([1, 2])
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        v.reindex_after_delete(ro, [1])
    # float values in the deleted set compare as floats; NaN counts nowhere
    f = np.array([1, 2, 3])
    v.reindex_after_delete(f, [1.5, np.nan])
    assert f.tolist() == [1, 1, 2]
    g = np.array([1.0, np.nan, 3.0])
    v.reindex_after_delete(g, [2])
    np.testing.assert_array_equal(g, [1.0, np.nan, 2.0])
    # object arrays take the NumPy path
    o = np.array([1, 3, 5], dtype=object)
    v.reindex_after_delete(o, [3])
    assert o.tolist() == [1, 2, 4]
    # uint64 above 2**63 takes the NumPy path
    u = np.array([2**63 + 5, 1], dtype=np.uint64)
    v.reindex_after_delete(u, [1])
    assert u.tolist() == [2**63 + 4, 0]


@pytest.mark.parametrize(
    "idxs, deleted, want",
    [
        ([0, 2, 3, 5, 6], [2, 5], [0, 2, 4]),
        ([5, 1, 5, 3], [3], [1, 4]),
        ([5, 1, 5, 3], [], [1, 3, 5]),
        ([5, 1, 5, 3], 3, [1, 4]),
        (4, [1, 2], [2]),
        (4, 4, []),
        ([3, 4], [0, 0, 1], [1, 2]),
        ([-3, 0, 2], [-5, 1], [-4, -1, 0]),
        ([], [1], []),
    ],
)
def test_delete_and_shift(idxs, deleted, want):
    r = v.delete_and_shift(idxs, deleted)
    assert isinstance(r, np.ndarray) and r.tolist() == want
    np.testing.assert_array_equal(r, ref_delete_and_shift(idxs, deleted))


def test_delete_and_shift_leaves_input_and_keeps_dtype():
    a = np.array([6, 0, 5, 3, 2], dtype=np.int32)
    r = v.delete_and_shift(a, np.array([2, 5]))
    assert r.dtype == np.int32 and r.tolist() == [0, 2, 4] and a.tolist() == [6, 0, 5, 3, 2]
    r = v.delete_and_shift(np.array([0.0, 2.0, 3.0, np.nan]), [2.0])
    np.testing.assert_array_equal(r, [0.0, 2.0, np.nan])
    r = v.delete_and_shift(np.array([1, 3, 5], dtype=object), [3])
    assert r.tolist() == [1, 4]


def test_delete_and_shift_random_matches_reference():
    rng = np.random.default_rng(3)
    for sort in (False, True):
        idxs = rng.integers(0, 5000, 3000)
        if sort:
            idxs = np.unique(idxs)
        deleted = rng.integers(-10, 5100, 400)
        np.testing.assert_array_equal(v.delete_and_shift(idxs, deleted), ref_delete_and_shift(idxs, deleted))


@pytest.mark.parametrize(
    "a, b, down, want",
    [
        ([0, 1, 2, 3, 4], [2, 3], False, [0, 1, 3, 5, 6]),
        ([0, 1, 2, 3, 4], [2], True, [0, 1, 2, 2, 3]),
        ([0, 1, 2], [9], False, [0, 1, 2]),
        ([3, 4, 5], [1], True, [2, 3, 4]),
        ([3, 4, 5], [1, 1, 1], True, [2, 3, 4]),
        ([3, 4, 5], [], True, [3, 4, 5]),
        ([3, 4, 5], 4, 0, [3, 5, 6]),
    ],
)
def test_shift_indexes(a, b, down, want):
    r = v.shift_indexes(a, b, down)
    assert r.tolist() == want
    np.testing.assert_array_equal(r, ref_shift_indexes(a, b, down))


def test_shift_indexes_copies_and_matches_reference():
    a = np.array([5, 1, 9, 1])
    r = v.shift_indexes(a, [])
    assert r is not a and r.tolist() == [5, 1, 9, 1]
    rng = np.random.default_rng(4)
    for dtype in (np.int64, np.int8, np.float32):
        a = rng.integers(0, 100, 500).astype(dtype)
        b = rng.integers(-5, 105, 60)
        for down in (True, False):
            before = a.copy()
            np.testing.assert_array_equal(v.shift_indexes(a, b, down), ref_shift_indexes(a, b, down))
            np.testing.assert_array_equal(a, before)


# ---------------------------------------------------------------- set operations


@pytest.mark.parametrize(
    "fn, a, b, kwargs, want",
    [
        (v.setdiff1d, [3, 1, 3, 2], [2], {}, [1, 3]),
        (v.setdiff1d, [3, 1, 3, 2], [2], dict(keep_duplicates=True), [3, 1, 3]),
        (v.intersect1d, [3, 1, 3, 2], [3, 3, 9], {}, [3]),
        (v.intersect1d, [3, 1, 3, 2], [3, 3, 9], dict(keep_duplicates=True), [3, 3]),
        (v.setdiff1d, [3, 1, 2], [], dict(keep_duplicates=True), [3, 1, 2]),
        (v.intersect1d, [3, 1, 2], [], dict(keep_duplicates=True), []),
        (v.setdiff1d, [], [1], dict(keep_duplicates=True), []),
        (v.intersect1d, [], [1], dict(keep_duplicates=True), []),
        (v.setdiff1d, [3, 1, 2], [2], dict(assume_unique=True), [3, 1]),
        (v.setdiff1d, [[3, 1], [2, 5]], [2], {}, [1, 3, 5]),
        (v.intersect1d, ["b", "a", "b"], ["b"], dict(keep_duplicates=True), ["b", "b"]),
    ],
)
def test_set_operations(fn, a, b, kwargs, want):
    r = fn(a, b, **kwargs)
    assert isinstance(r, np.ndarray) and r.tolist() == want


def test_set_operations_keep_dtype_and_inputs():
    a = np.array([3, 1, 3, 2], dtype=np.int16)
    r = v.setdiff1d(a, np.array([2]), False, True)
    assert r.dtype == np.int16 and r.tolist() == [3, 1, 3] and a.tolist() == [3, 1, 3, 2]


# ---------------------------------------------------------------- group_by_label


def test_group_by_label_example():
    a = np.array([1, 2, 3])
    labels = np.array([7, 5, 7])
    g = v.group_by_label(a, labels)
    assert list(g) == [7, 5] and g[7].tolist() == [1, 3] and g[5].tolist() == [2]
    g, idx = v.group_by_label(a, labels, return_idxs=True)
    assert list(idx) == [7, 5]
    assert isinstance(idx[7], tuple) and len(idx[7]) == 1 and idx[7][0].tolist() == [0, 2]
    assert idx[5][0].tolist() == [1] and idx[7][0].dtype == np.intp
    assert all(type(k) is np.int64 for k in g)


def test_group_by_label_nan_gets_empty_group():
    a = np.array([1, 2, 3, 4])
    g = v.group_by_label(a, np.array([1.0, np.nan, 1.0, np.nan]))
    keys = list(g)
    assert keys[0] == 1.0 and math.isnan(keys[1]) and len(keys) == 2
    assert g[keys[0]].tolist() == [1, 3] and g[keys[1]].tolist() == []


@pytest.mark.parametrize(
    "labels",
    [
        np.array([3, 1, 3, 2, 1, 1]),
        np.array([3, 1, 3, 2, 1, 1], dtype=np.uint8),
        np.array([3, 1, 3, 2, 1, 1]) * 10**15,
        np.array([0.5, -0.0, 0.5, 0.0, 2.0, 0.5], dtype=np.float32),
        np.array([True, False, True, True, False, False]),
        np.array(["b", "a", "b", "c", "a", "a"]),
        np.array(["b", None, "b", "c", None, "a"], dtype=object),
        np.array(["2024-01-01", "NaT", "2024-01-01", "2023-01-01", "NaT", "NaT"], dtype="datetime64[D]"),
    ],
)
def test_group_by_label_matches_reference(labels):
    a = np.arange(12).reshape(6, 2)
    got, got_idx = v.group_by_label(a, labels, True)
    want, want_idx = ref_group_by_label(a, labels, True)
    assert len(got) == len(want)
    for (gk, gv), (wk, wv) in zip(got.items(), want.items()):
        assert type(gk) is type(wk)
        assert gk == wk or (gk != gk and wk != wk)
        np.testing.assert_array_equal(gv, wv)
    for gt, wt in zip(got_idx.values(), want_idx.values()):
        assert isinstance(gt, tuple) and len(gt) == len(wt)
        np.testing.assert_array_equal(gt[0], wt[0])


def test_group_by_label_calls_module_unique_at_call_time(monkeypatch):
    # Only the labels that the module's `unique` yields get a group.
    monkeypatch.setattr(v, "unique", lambda X: np.array([5]))
    g = v.group_by_label(np.array([1, 2, 3]), np.array([7, 5, 7]))
    assert list(g) == [5] and g[5].tolist() == [2]


def test_group_by_label_errors_and_empty():
    with pytest.raises(ValueError) as e:
        v.group_by_label(np.arange(3), np.arange(2))
    assert str(e.value) == "`a` and `labels` must have the same length"
    assert v.group_by_label(np.array([]), np.array([])) == {}
    assert v.group_by_label(np.array([]), np.array([]), return_idxs=True) == ({}, {})


# ---------------------------------------------------------------- normalize_probs


@pytest.mark.parametrize(
    "p, want",
    [
        ([0.0, 0.0], [0.5, 0.5]),
        ([np.inf, np.inf], [0.5, 0.5]),
        ([1.0, 3.0], [0.25, 0.75]),
        ([1, 3], [0.25, 0.75]),  # integers are converted to float first (fault mended)
        (np.array([0, 2], dtype=np.uint8), [np.finfo(float).eps / (2 + np.finfo(float).eps), 2 / (2 + np.finfo(float).eps)]),
    ],
)
def test_normalize_probs(p, want):
    r = v.normalize_probs(p)
    np.testing.assert_allclose(r, want)
    assert abs(r.sum() - 1) < 1e-12


def test_normalize_probs_nan_and_empty_and_in_place():
    r = v.normalize_probs([1.0, np.nan])
    assert r[0] == pytest.approx(1.0) and 0 < r[1] < 1e-15
    e = v.normalize_probs([])
    assert isinstance(e, np.ndarray) and e.dtype == np.float64 and e.size == 0
    p = np.array([0.0, 1.0])
    out = v.normalize_probs(p)
    assert out is not p and p[0] == np.finfo(float).eps
    ints = np.array([0, 1])
    v.normalize_probs(ints)
    assert ints.tolist() == [0, 1]
    f32 = v.normalize_probs(np.array([np.inf, 1.0], dtype=np.float32))
    assert f32.dtype == np.float32 and f32[0] == pytest.approx(1.0)


# ---------------------------------------------------------------- _to_python_obj


def test_to_python_obj():
    d = {np.int64(1): np.float32(2.5), "a": [np.int8(3), (np.float64(1.5), np.arange(2))]}
    r = v._to_python_obj(d)
    assert r is d
    assert list(d) == [1, "a"] and type(list(d)[0]) is int
    assert d[1] == 2.5 and type(d[1]) is float
    assert d["a"] == [3, (1.5, [0, 1])] and type(d["a"][0]) is int and type(d["a"][1]) is tuple
    s = {np.int64(1)}
    assert v._to_python_obj(s) is s
    for same in (None, "x", np.bool_(True), pd.Series([1])):
        assert v._to_python_obj(same) is same
    Point = collections.namedtuple("Point", "x y")
    r = v._to_python_obj(Point(np.int64(1), 2))
    assert type(r) is tuple and r == (1, 2)
    assert v._to_python_obj(np.array([[1, 2]])) == [[1, 2]]
    od = collections.OrderedDict([(np.int32(2), 1), ("b", np.float16(0.5))])
    assert v._to_python_obj(od) is od and list(od.items()) == [(2, 1), ("b", 0.5)]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16, np.longdouble])
def test_to_python_obj_numpy_floats_become_python_floats(dtype):
    x = dtype(1.5)
    assert type(v._to_python_obj(x)) is float
    d = v._to_python_obj({x: x})
    assert [type(k) for k in d] == [float] and type(d[1.5]) is float
    assert [type(e) for e in v._to_python_obj([x, (x,)])[1]] == [float]


_DEEP_NESTING = """
import sys, threading
from tessaryn.core import vexil as v

out = []
def run():
    for wrap in (lambda x: [x], lambda x: (x,), lambda x: {1: x}, lambda x: [{1: (x,)}]):
        x = None
        for _ in range(100000):
            x = wrap(x)
        try:
            v._to_python_obj(x)
            out.append("done")
        except RecursionError:
            out.append("recursion")

threading.stack_size(int(sys.argv[1]) * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
print(" ".join(out))
"""


# A nesting level costs more C stack than a Python frame: deep input must end
# in RecursionError, also on a thread with a small stack, never in a crash.
@pytest.mark.parametrize("stack_kib", [128, 512, 8192])
def test_to_python_obj_deep_nesting_raises_recursion_error(stack_kib):
    r = run_python(_DEEP_NESTING, str(stack_kib))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["recursion"] * 4


def test_to_python_obj_self_reference_raises_recursion_error():
    lst = []
    lst.append(lst)
    with pytest.raises(RecursionError):
        v._to_python_obj(lst)


# ---------------------------------------------------------------- filter_missing_and_inf


def test_filter_missing_and_inf():
    r = v.filter_missing_and_inf(np.array([1.0, np.nan, np.inf, -np.inf, 2.0]))
    assert r.tolist() == [1.0, 2.0]
    r = v.filter_missing_and_inf(np.array([None, "s", np.nan], dtype=object))
    assert r.tolist() == ["s"]
    s = pd.Series([1.0, np.nan, 3.0], index=[5, 6, 7])
    r = v.filter_missing_and_inf(s)
    assert isinstance(r, pd.Series) and r.tolist() == [1.0, 3.0] and r.index.tolist() == [5, 7]
    r = v.filter_missing_and_inf(np.array([3, 1]))
    assert r.tolist() == [3, 1]


@pytest.mark.parametrize(
    "a, want",
    [
        (pd.array(["a", None, "b"], dtype="string").to_numpy(), ["a", "b"]),
        (np.array([1.0, pd.NA, np.inf, None, pd.NaT, -np.inf, "x"], dtype=object), [1.0, "x"]),
        (np.array([[1.0, pd.NA], [np.inf, 2]], dtype=object), [1.0, 2]),
        (pd.Series(["a", pd.NA, "b"], dtype=object), ["a", "b"]),
        (pd.Series([1.0, None, np.inf], dtype="Float64"), [1.0]),
    ],
)
def test_filter_missing_and_inf_pandas_missing_marker(a, want):
    assert list(v.filter_missing_and_inf(a)) == want


# ---------------------------------------------------------------- check_same_length


def test_selection_checks_lengths_through_module_attribute(monkeypatch):
    calls = []

    def spy(*arrays, allow_None=True):
        calls.append((len(arrays), allow_None))

    monkeypatch.setattr(v, "check_same_length", spy)
    v.isin_select(np.arange(3), None, idxs=[1, 2, 3], test_idxs=[2])
    v.expand_and_select(np.arange(3), sel_idxs=[2], orig_idxs=[1, 2, 3])
    assert calls == [(3, True), (2, True)]


def test_check_same_length():
    assert v.check_same_length(None, allow_None=False) is None
    assert v.check_same_length([1, 2], np.arange(2), None) is None
    assert v.check_same_length(None, None, [1, 2, 3], (4, 5, 6)) is None


@pytest.mark.parametrize(
    "arrays, kwargs, msg",
    [
        ((), {}, "At least one array required as input"),
        (([1, 2, 3], [1, 2, 3, 4, 5]), {}, "Arrays must have the same length. 5 != 3"),
        ((None, [1], [1, 2]), {}, "Arrays must have the same length. 2 != 1"),
        (([1], None), dict(allow_None=False), "Found array that is None"),
        (([1], None), dict(allow_None=0), "Found array that is None"),
    ],
)
def test_check_same_length_errors(arrays, kwargs, msg):
    with pytest.raises(ValueError) as e:
        v.check_same_length(*arrays, **kwargs)
    assert str(e.value) == msg


def test_check_same_length_stops_at_first_offender():
    class NoLen:
        pass

    with pytest.raises(ValueError, match="2 != 1"):
        v.check_same_length([1], [1, 2], NoLen())
    with pytest.raises(TypeError):
        v.check_same_length([1], NoLen())


# ---------------------------------------------------------------- renumbering kernels under stress


def _deleted_sets():
    rng = np.random.default_rng(21)
    yield np.array([5])
    yield np.array([5, 6])
    yield np.array([-(2**63), 2**63 - 1])  # the widest span there is
    yield np.concatenate([np.arange(1000, 1100), [10**9, -(10**9)]])  # clustered: overflowing buckets
    yield rng.integers(-(2**62), 2**62, 50)
    yield rng.integers(0, 3000, 2500)


@pytest.mark.parametrize("deleted", list(_deleted_sets()))
def test_renumbering_kernels_match_reference(deleted):
    rng = np.random.default_rng(22)
    idxs = np.concatenate([
        rng.choice(deleted, 50), rng.integers(-3000, 3000, 400), deleted.min(initial=0) + np.arange(-3, 4),
        [2**63 - 1, -(2**63), 0, 1099, 1100, 10**9],
    ]).astype(np.int64)
    want = ref_reindex_after_delete(idxs.copy(), deleted)
    np.testing.assert_array_equal(v.reindex_after_delete(idxs.copy(), deleted), want)
    for down in (True, False):
        with np.errstate(over="ignore"):
            np.testing.assert_array_equal(v.shift_indexes(idxs, deleted, down), ref_shift_indexes(idxs, deleted, down))
    np.testing.assert_array_equal(v.delete_and_shift(idxs, deleted), ref_delete_and_shift(idxs, deleted))
    # floats go through order-preserving keys (values exact in float64, where
    # one subtraction of a count equals repeated subtractions of 1)
    f = idxs[np.abs(idxs) < 2**52].astype(np.float64)
    np.testing.assert_array_equal(v.reindex_after_delete(f.copy(), deleted), ref_reindex_after_delete(f.copy(), deleted))


_BIG = 2**63


@pytest.mark.parametrize(
    "idxs, deleted",
    [
        # signed positions, unsigned deleted values above every int64
        (np.array([-3, 0, 5, 2**62, _BIG - 1]), np.array([2, _BIG, _BIG + 1, 2**64 - 1], dtype=np.uint64)),
        (np.array([_BIG - 1, 3], dtype=">i8"), np.array([_BIG], dtype=np.uint64)),
        # unsigned positions above every int64, signed deleted values
        (np.array([0, 7, _BIG - 1, _BIG, _BIG + 2048], dtype=np.uint64), np.array([-5, 3, _BIG - 1])),
        (np.array([_BIG, 1], dtype=">u8"), np.array([_BIG - 1, -1], dtype=">i8")),
        # both above
        (np.array([1, _BIG, _BIG + 5], dtype=np.uint64), np.array([_BIG + 1, 0], dtype=np.uint64)),
    ],
)
def test_renumbering_compares_signed_and_unsigned_exactly(idxs, deleted):
    got = idxs.copy()
    assert v.reindex_after_delete(got, deleted) is got
    np.testing.assert_array_equal(got, ref_reindex_after_delete(idxs.copy(), deleted))
    for down in (True, False):
        with np.errstate(over="ignore"):
            np.testing.assert_array_equal(v.shift_indexes(idxs, deleted, down), ref_shift_indexes(idxs, deleted, down))
    np.testing.assert_array_equal(v.delete_and_shift(idxs, deleted), ref_delete_and_shift(idxs, deleted))


def test_delete_and_shift_large_unsorted_uses_radix_sort():
    rng = np.random.default_rng(23)
    for lo, hi in ((0, 10**6), (-(2**62), 2**62)):
        idxs = rng.integers(lo, hi, 200_000)
        deleted = rng.choice(idxs, 1000)
        np.testing.assert_array_equal(v.delete_and_shift(idxs, deleted), ref_delete_and_shift(idxs, deleted))
    idxs = rng.integers(0, 5, 100_000).astype(np.int8)  # one digit, many repeats
    np.testing.assert_array_equal(v.delete_and_shift(idxs, [2]), [0, 1, 2, 3])
