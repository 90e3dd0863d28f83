"""The sampling-probability table of the analytics module and its four
functions: levels, level codes, row hashes and the masked probability table."""
import hashlib
import inspect
import re

import numpy as np
import pytest

import tessaryn.services.coreset_tree.analytics as A


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def hashes(data, separator="|"):
    out = A.arrange_probs(data, separator)
    assert out.shape == (len(data), 1)
    return list(out[:, 0])


THRESHOLDS = [100000000, 10000000, 1000000, 100000, 10000, 0]
PERCENTS = [0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4]


def test_table_shape_order_and_values():
    m = A.SAMPLING_METHODS
    assert list(m) == [1, 2, 3]
    for method, n_percents in [(1, 9), (2, 9), (3, 5)]:
        assert list(m[method]) == THRESHOLDS
        assert all(type(t) is int for t in m[method])
        for t in THRESHOLDS:
            assert list(m[method][t]) == PERCENTS[:n_percents]
            assert all(type(v) is float for v in m[method][t].values())
    assert m[1][10000][0.025] == 0.085 and m[1][0][0.025] == 0.3
    assert list(m[1][100000000].values()) == [0.0002, 0.0005, 0.0005, 0.001, 0.002, 0.003, 0.004, 0.005, 0.008]
    assert list(m[2][0].values()) == [0.012, 0.03, 0.05, 0.2, 0.3, 0.5, 0.65, 0.8, 0.85]
    assert list(m[3][1000000].values()) == [0.0025, 0.005, 0.005, 0.0075, 0.01]
    assert type(A.MAX_SAMPLES) is int and A.MAX_SAMPLES == 30000000


@pytest.mark.parametrize("freq, level", [
    (10000, 0), (10000.5, 1), (100000, 1), (100001, 2), (1000000, 2), (5e6, 3), (10000000, 3),
    (100000000, 4), (100000000.5, 5), (1e300, 5), (float("inf"), 5),
    (0, 0), (0.5, 0), (-5, 0), (float("-inf"), 0), (float("nan"), 0), (np.float32(2e5), 2),
])
def test_levels_at_every_boundary(freq, level):
    for method in (1, 2, 3):
        got = A.get_sampling_prob(freq, method)
        assert type(got) is int and got == level


def test_level_of_an_unknown_method_is_method_one():
    assert A.get_sampling_prob(5e6, 7) == 3
    assert A.get_sampling_prob(freq=5e6, method=None) == 3
    assert A.get_sampling_prob(5e6) == 3


def test_level_reads_the_table_at_call_time(monkeypatch):
    monkeypatch.setattr(A, "SAMPLING_METHODS", {1: {50: {}, 10: {}, 0: {}}})
    assert [A.get_sampling_prob(f) for f in (5, 20, 60)] == [0, 1, 2]


@pytest.mark.parametrize("call, error", [
    (lambda: A.get_sampling_prob("x"), TypeError),
    (lambda: A.get_sampling_prob(), TypeError),
    (lambda: A.prepare_sampling_probs(), TypeError),
    (lambda: A.arrange_probs([[1]], "|", 3), TypeError),
    (lambda: A.prepare_probability_data(7), ValueError),
    (lambda: A.prepare_probability_data(None), ValueError),
])
def test_refusals(call, error):
    with pytest.raises(error):
        call()


def test_signatures():
    assert str(inspect.signature(A.get_sampling_prob)) == "(freq, method=1)"
    assert str(inspect.signature(A.prepare_sampling_probs)) == "(sampling_probs)"
    assert str(inspect.signature(A.arrange_probs)) == "(data, separator='|')"
    assert str(inspect.signature(A.prepare_probability_data)) == "(method_number)"


def test_level_codes():
    out = A.prepare_sampling_probs([5, 0])
    assert out.shape == (2, 1) and out.dtype.kind == "U"
    for code, level in zip(out[:, 0], "50"):
        assert re.fullmatch(level + r"\.[1-9]\d{3}", code)
    assert A.prepare_sampling_probs([]).shape == (0, 1)
    # any iterable, each element in its text form
    out = A.prepare_sampling_probs(iter([np.int64(3), 2.5, "x"]))
    assert [c.rsplit(".", 1)[0] for c in out[:, 0]] == ["3", "2.5", "x"]
    # every draw from 1000 to 9999, both ends reachable
    digits = {int(c[2:]) for c in A.prepare_sampling_probs([1] * 200000)[:, 0]}
    assert min(digits) == 1000 and max(digits) == 9999


def test_row_hashes_of_the_examples():
    assert hashes([[1, "a", 2.5]]) == [md5("1|a|2.5")]
    assert hashes(np.array([[3.0, -1.0]])) == [md5("3.0|-1.0")]
    assert hashes([["a", "b"]], ",") == [md5("a,b")]
    assert A.arrange_probs(np.empty((0, 3))).shape == (0, 1)
    assert A.arrange_probs([]).shape == (0, 1)
    assert hashes([[]]) == [md5("")]


FLOAT_CASES = [1e-05, 1e+16, 0.0001, 9.999e-05, 1e15, 9999999999999998.0, 123456789012345678.0,
               -0.0, 0.0, 3.0, -1.0, 2.5, 0.1, 1 / 3, 5e-324, 1.7976931348623157e308, 2.0 ** 53 + 2,
               float("nan"), float("inf"), float("-inf")]


def test_float_texts_are_pythons_own():
    rng = np.random.default_rng(7)
    bits = rng.integers(0, 2 ** 64, size=50000, dtype=np.uint64).view(np.float64)
    scaled = rng.standard_normal(20000) * 10.0 ** rng.integers(-30, 30, 20000)
    integral = np.trunc(scaled[:5000])
    values = np.concatenate([bits, scaled, integral, FLOAT_CASES])
    assert hashes(values.reshape(-1, 1)) == [md5(repr(float(v))) for v in values]
    # the same values as Python floats in rows of a list, and in an object array
    sample = [float(v) for v in values[::97]]
    expected = [md5(repr(v)) for v in sample]
    assert hashes([[v] for v in sample]) == expected
    assert hashes(np.array(sample, dtype=object).reshape(-1, 1)) == expected


def test_float32_texts_are_numpys_own():
    rng = np.random.default_rng(8)
    bits = rng.integers(0, 2 ** 32, size=50000, dtype=np.uint64).astype(np.uint32).view(np.float32)
    edges = np.array([1e-4, 9.9e-5, 999999.94, 1e6, 16777216.0, 3.0, -0.0, 1e-30, np.nan, np.inf],
                     dtype=np.float32)
    values = np.concatenate([bits, edges, np.nextafter(edges, np.float32(0))])
    assert hashes(values.reshape(-1, 1)) == [md5(str(v)) for v in values]


@pytest.mark.parametrize("row", [
    np.array([True, False]),
    np.array([-5, 2 ** 62, -2 ** 63], dtype=np.int64),
    np.array([255, 3], dtype=np.uint8),
    np.array([2 ** 64 - 1], dtype=np.uint64),
    np.array([1.5, 2], dtype=np.float16),
    np.array([1 + 2j]),
    np.array(["x", "é€"]),
    np.array(["2020-01-02"], dtype="datetime64[D]"),
])
def test_array_kinds_hash_their_scalars_text(row):
    arr = np.stack([row, row[::-1]])
    assert hashes(arr) == [md5("|".join(str(v) for v in r)) for r in arr]


def test_object_cells_hash_their_text():
    class Thing:
        def __str__(self):
            return "thing"

    row = [1, "a", 2.5, np.float64(2.5), None, 10 ** 30, -10 ** 30, True, np.int8(-3), Thing(), "ü"]
    text = "1|a|2.5|2.5|None|" + str(10 ** 30) + "|" + str(-10 ** 30) + "|True|-3|thing|ü"
    assert hashes(np.array([row], dtype=object)) == [md5(text)]
    assert hashes([tuple(row)]) == [md5(text)]
    # rows may be generators, the separator any text
    assert hashes([iter(["a", 1])], " ~ ") == [md5("a ~ 1")]


def test_hashes_of_texts_of_every_length():
    # short texts are hashed several at a time, longer ones one by one
    texts = ["ab€"[i % 3] * n for i, n in enumerate(range(0, 140))]
    assert hashes([[t] for t in texts]) == [md5(t) for t in texts]
    assert hashes(np.array(texts).reshape(-1, 1)) == [md5(t) for t in texts]
    numbers = np.arange(1, 30, dtype=np.int64) ** 3
    rows = [numbers[:k] for k in range(1, 30)]
    for row in rows:
        assert hashes(np.stack([row, row])) == [md5("|".join(map(str, row.tolist())))] * 2


def test_hashes_of_many_rows_keep_their_order():
    rng = np.random.default_rng(3)
    X = rng.integers(-10, 10, size=(70000, 3))
    got = hashes(X)
    assert got[::6999] == [md5("|".join(map(str, r))) for r in X[::6999].tolist()]
    # any memory layout
    for view in (X[::-1, ::-1], np.asfortranarray(X), X.astype(np.int32)[:, [2, 0, 1]]):
        assert hashes(view) == hashes(np.ascontiguousarray(view).tolist())
    # a text cell among the numbers takes the general road, same texts
    Xo = X.astype(object)
    Xo[0, 0] = "t"
    got_o = hashes(Xo)
    assert got_o[1:] == got[1:] and got_o[0] == md5("t|" + "|".join(map(str, X[0, 1:].tolist())))


@pytest.mark.parametrize("data, error", [
    ([["\ud800"]], UnicodeEncodeError),
    ([[1], 5], TypeError),
    (5, TypeError),
])
def test_row_hash_failures(data, error):
    with pytest.raises(error):
        A.arrange_probs(data)


def test_a_failing_cell_text_reaches_the_caller():
    class Bad:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        A.arrange_probs(np.array([[1, Bad()]], dtype=object))


@pytest.mark.parametrize("method, n_percents", [(1, 9), (2, 9), (3, 5)])
def test_probability_table_products(method, n_percents):
    df = A.prepare_probability_data(method)
    assert df.shape == (7, 2 * n_percents)
    assert list(df.columns) == [""] * (2 * n_percents)
    assert list(df.index) == list(range(7))
    values = df.to_numpy()
    assert values.dtype == np.float64
    rand = values[:, 0::2]
    assert ((rand >= 0) & (rand < 1)).all()
    products = rand * values[:, 1::2]
    np.testing.assert_allclose(products[0], PERCENTS[:n_percents], rtol=1e-12)
    table = A.SAMPLING_METHODS[method]
    for row, threshold in enumerate(sorted(table), start=1):
        np.testing.assert_allclose(products[row], list(table[threshold].values()), rtol=1e-12)
    assert len(set(rand.ravel())) == rand.size  # every cell pair has a draw of its own


def test_probability_table_percent_names(monkeypatch):
    # the names are the percents' texts without trailing zeros, read back as doubles
    monkeypatch.setattr(A, "SAMPLING_METHODS", {1: {5: {2.0: 0.5, 0.25: 1.0}}})
    df = A.prepare_probability_data(1)
    np.testing.assert_allclose(df.iloc[0, 0] * df.iloc[0, 1], 2.0)
    np.testing.assert_allclose(df.iloc[0, 2] * df.iloc[0, 3], 0.25)
    np.testing.assert_allclose(df.iloc[1, 0] * df.iloc[1, 1], 0.5)
