import os
import pathlib
import pickle
import subprocess
import sys
import textwrap
import threading
import warnings

import joblib
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import MultiLabelBinarizer
from sklearn.utils.estimator_checks import parametrize_with_checks

from tessaryn.core.sklearn_extra import lumora
from tessaryn.core.sklearn_extra.lumora import WeightedArrayEncoder


def cells(*columns):
    """Object array whose column j holds the cells of columns[j]."""
    n = len(columns[0])
    X = np.empty((n, len(columns)), dtype=object)
    for j, col in enumerate(columns):
        for i, cell in enumerate(col):
            X[i, j] = cell
    return X


def reference_transform(X, feature_classes):
    """One MultiLabelBinarizer per column, None cells read as empty."""
    blocks = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i in range(X.shape[1]):
            col = [[] if c is None else c for c in X[:, i]]
            blocks.append(MultiLabelBinarizer(classes=feature_classes[i]).fit_transform(col))
    return np.concatenate(blocks, axis=1)


INT_COL = [np.array([1, 2]), np.array([1]), np.array([3])]
COUNTS_7_3_8_1 = [np.array([7, 7, 8]), np.array([7])]
COUNTS_7_3_8_2 = [np.array([7, 7, 8]), np.array([7, 8])]


# ------------------------------------------------------------ constructor


def test_constructor_stores_arguments_unchanged():
    cols, classes = ["a"], {0: [1]}
    enc = WeightedArrayEncoder(0.25, 3, cols, classes, "yes")
    assert enc.min_frequency == 0.25 and enc.max_categories == 3
    assert enc.array_columns is cols and enc.feature_classes is classes
    assert enc.sparse_output == "yes"
    assert not hasattr(enc, "feature_classes_")
    assert enc.get_params() == {
        "min_frequency": 0.25, "max_categories": 3, "array_columns": cols,
        "feature_classes": classes, "sparse_output": "yes"}


@pytest.mark.parametrize("kwargs, argname, expected, got", [
    ({"max_categories": True}, "max_categories", "int", "bool"),
    ({"max_categories": np.int64(2)}, "max_categories", "int", "numpy.int64"),
    ({"max_categories": 2.0}, "max_categories", "int", "float"),
    ({"min_frequency": 1}, "min_frequency", "float", "int"),
    ({"min_frequency": np.float32(0.1)}, "min_frequency", "float", "numpy.float32"),
    ({"array_columns": ("a",)}, "array_columns", "list", "tuple"),
    ({"feature_classes": [[1]]}, "feature_classes", "dict", "list"),
])
def test_constructor_refuses_inexact_types(kwargs, argname, expected, got):
    with pytest.raises(TypeError) as err:
        WeightedArrayEncoder(**kwargs)
    assert str(err.value) == (
        f"Argument '{argname}' has incorrect type (expected {expected}, got {got})")


def test_repr_clone_and_signature_come_from_the_constructor():
    enc = WeightedArrayEncoder(max_categories=2, array_columns=["t"])
    assert repr(enc) == "WeightedArrayEncoder(array_columns=['t'], max_categories=2)"
    twin = clone(enc)
    assert twin is not enc and twin.get_params() == enc.get_params()


# ------------------------------------------------------------ fit: label selection


@pytest.mark.parametrize("column, weights, kwargs, expected", [
    # ties go to the smaller label
    (INT_COL, None, {"max_categories": 2}, [1, 2]),
    # uniform weights: integer path, counts scaled
    (INT_COL, [2.0, 2.0, 2.0], {"max_categories": 2}, [1, 2]),
    # row-specific weights: per-cell path
    (INT_COL, [1.0, 5.0, 1.0], {"max_categories": 2}, [1, 2]),
    (INT_COL, [1.0, 1.0, 3.0], {"max_categories": 2}, [1, 3]),
    (INT_COL, [1.0, 1.0, 3.0], {"max_categories": 1}, [3]),
    # share of the total weighted count; equality stays
    (COUNTS_7_3_8_1, None, {"min_frequency": 0.5}, [7]),
    ([np.array([7, 7]), np.array([8, 8])], None, {"min_frequency": 0.5}, [7, 8]),
    # the share is measured against all labels, those cut by max_categories too
    (COUNTS_7_3_8_2, None, {"max_categories": 1, "min_frequency": 0.6}, [7]),
    (COUNTS_7_3_8_2, None, {"max_categories": 1, "min_frequency": 0.7}, []),
    (COUNTS_7_3_8_2, [1.0, 4.0], {"min_frequency": 0.45}, [7, 8]),
    (COUNTS_7_3_8_2, [1.0, 4.0], {"min_frequency": 0.5}, [7]),
    (INT_COL, None, {"max_categories": 0}, []),
    (INT_COL, None, {"min_frequency": 0.0}, [1, 2, 3]),
    # no constraint: every label, sorted, whatever its count
    ([np.array([9, 3]), np.array([3]), np.array([5])], None, {}, [3, 5, 9]),
    ([["b", "a"], ["c"]], None, {"max_categories": 2}, ["a", "b"]),
    ([["b", "a"], ["c"]], [1.0, 2.0], {"max_categories": 2}, ["a", "c"]),
])
def test_label_selection(column, weights, kwargs, expected):
    enc = WeightedArrayEncoder(**kwargs).fit(cells(column), sample_weight=weights)
    assert enc.feature_classes_ == {0: expected}
    assert all(type(lbl) is type(enc.feature_classes_[0][0]) for lbl in enc.feature_classes_[0])


@pytest.mark.parametrize("index", [[10, 11, 12], [2, 1, 0]])
def test_weights_as_series_are_read_by_position(index):
    pd = pytest.importorskip("pandas")
    uniform = pd.Series([2.0, 2.0, 2.0], index=index)
    assert WeightedArrayEncoder(max_categories=2).fit(
        cells(INT_COL), sample_weight=uniform).feature_classes_ == {0: [1, 2]}
    skewed = pd.Series([1.0, 1.0, 3.0], index=index)
    assert WeightedArrayEncoder(max_categories=1).fit(
        cells(INT_COL), sample_weight=skewed).feature_classes_ == {0: [3]}


def test_integer_min_frequency_is_an_absolute_count():
    enc = WeightedArrayEncoder()
    enc.min_frequency = 2
    assert enc.fit(cells(COUNTS_7_3_8_1)).feature_classes_ == {0: [7]}
    enc.min_frequency = 3
    assert enc.fit(cells(COUNTS_7_3_8_1)).feature_classes_ == {0: [7]}
    enc.min_frequency = 4
    assert enc.fit(cells(COUNTS_7_3_8_1)).feature_classes_ == {0: []}


def test_columns_are_counted_separately_and_y_is_ignored():
    X = cells(INT_COL, [["x"], ["y", "x"], []])
    a = WeightedArrayEncoder(max_categories=1).fit(X).feature_classes_
    b = WeightedArrayEncoder(max_categories=1).fit(X, y=np.arange(3)).feature_classes_
    assert a == b == {0: [1], 1: ["x"]}
    assert list(a) == [0, 1]


def test_labels_compare_by_python_equality():
    # 1 as int64, Python int, float and float32 is one label; the first seen is kept
    X = cells([np.array([1, 2]), [1, 3.0], (np.float32(3),), np.array([1.0])])
    enc = WeightedArrayEncoder(max_categories=2).fit(X, sample_weight=[1, 1, 1, 2.0])
    assert enc.feature_classes_ == {0: [1, 3]}
    assert [type(c) for c in enc.feature_classes_[0]] == [np.int64, float]
    assert enc.transform(X).tolist() == [[1, 0], [1, 1], [0, 1], [1, 0]]


def test_integers_beyond_64_bits():
    big = np.array([2**63 + 5, 2**64 - 1, 3], dtype=np.uint64)
    X = cells([big, [2**63 + 5, 2**70], None, [np.uint64(3), 2**70]])
    enc = WeightedArrayEncoder().fit(X, sample_weight=[1.0, 1.0, 1.0, 2.0])
    assert enc.feature_classes_ == {0: [3, 2**63 + 5, 2**64 - 1, 2**70]}
    assert enc.transform(X).tolist() == [[1, 1, 1, 0], [0, 1, 0, 1], [0, 0, 0, 0], [1, 0, 0, 1]]


@pytest.mark.parametrize("weights", [None, [1.0, 2.0, 3.0, 4.0]])
@pytest.mark.parametrize("column", [
    [np.array([1.0, np.nan]), [np.nan, 2.0], None, np.array([np.nan])],
    [np.array([1.0, np.nan], dtype=np.float32), [np.float32("nan"), np.float16(2)],
     None, np.array([np.nan], dtype=np.float32)],
    [[1.0, None], [None, 2.0], None, [float("nan"), None]],
])
def test_nan_and_none_are_never_labels(column, weights):
    enc = WeightedArrayEncoder(max_categories=5).fit(cells(column), sample_weight=weights)
    assert enc.feature_classes_ == {0: [1.0, 2.0]}
    enc = WeightedArrayEncoder().fit(cells(column), sample_weight=weights)
    assert enc.feature_classes_ == {0: [1.0, 2.0]}


@pytest.mark.parametrize("weights, expected", [
    (None, [1]),
    ([3.0, 3.0, 3.0], [1]),
    # the weight of every later row stays at its own position
    ([100.0, 1.0, 5.0], [2]),
])
def test_none_cell_is_an_empty_label_set(weights, expected):
    X = cells([None, np.array([1]), np.array([2])])
    enc = WeightedArrayEncoder(max_categories=1).fit(X, sample_weight=weights)
    assert enc.feature_classes_ == {0: expected}
    assert enc.transform(X)[:, 0].tolist() == [0, expected == [1], expected == [2]]


@pytest.mark.parametrize("kwargs", [{}, {"max_categories": 3}, {"min_frequency": 0.1}])
@pytest.mark.parametrize("weights", [None, [1.0, 1.0], [1.0, 2.0]])
@pytest.mark.parametrize("column", [
    [np.array([], dtype=np.int64), np.array([], dtype=np.int64)],
    [None, None],
    [[], [None, float("nan")]],
])
def test_column_without_labels_gets_empty_class_list(column, weights, kwargs):
    X = cells(column, [[1], [2]])
    enc = WeightedArrayEncoder(**kwargs).fit(X, sample_weight=weights)
    assert enc.feature_classes_[0] == []
    assert enc.transform(X).shape == (2, len(enc.feature_classes_[1]))


@pytest.mark.parametrize("weights", [None, [1.0, 2.0]])
@pytest.mark.parametrize("kwargs", [{}, {"max_categories": 5}])
def test_mixed_label_types_name_the_column(kwargs, weights):
    X = cells([[1], [2]], [["a", 1], ["b"]])
    with pytest.raises(ValueError, match=r"column 1 \('tags'\).*comparable") as err:
        WeightedArrayEncoder(array_columns=["ids", "tags"], **kwargs).fit(
            X, sample_weight=weights)
    assert isinstance(err.value.__cause__, TypeError)
    with pytest.raises(ValueError, match=r"^Cannot order the labels of column 1:"):
        WeightedArrayEncoder(**kwargs).fit(X, sample_weight=weights)


@pytest.mark.parametrize("column, exc, match", [
    ([5, [1]], TypeError, "'int' object is not iterable"),   # a cell that is no collection
    ([[[1]], [1]], TypeError, "unhashable type: 'list'"),    # a label that cannot be counted
])
def test_other_counting_errors_are_not_reported_as_ordering(column, exc, match):
    # only labels that cannot be compared are reported as an ordering problem
    X = cells(column)
    with pytest.raises(exc, match=match) as err:
        WeightedArrayEncoder().fit(X, sample_weight=[1.0, 2.0])
    assert "Cannot order" not in str(err.value)


# ------------------------------------------------------------ fit: checks and given classes


@pytest.mark.parametrize("X, weights, exc, message", [
    ([[[1]]], None, TypeError, "X must be a numpy array"),
    (cells([[1]])[:, 0], None, ValueError, "Expected a 2D array, but got 1D array instead."),
    (np.empty((1, 1, 1), dtype=object), None, ValueError,
     "Expected a 2D array, but got 3D array instead."),
    (np.empty((0, 2), dtype=object), None, ValueError,
     "Cannot fit an encoder with an empty dataset."),
    (cells([[1], [2]]), [1.0], ValueError, "Arrays must have the same length. 1 != 2"),
])
@pytest.mark.parametrize("given", [None, {0: [5]}])
def test_fit_refusals_leave_fitted_state(X, weights, exc, message, given):
    enc = WeightedArrayEncoder(feature_classes=given)
    enc.feature_classes_ = before = {0: ["kept"]}
    with pytest.raises(exc) as err:
        enc.fit(X, sample_weight=weights)
    assert str(err.value) == message
    assert enc.feature_classes_ is before


def test_given_classes_are_adopted_as_they_are():
    given = {0: [3, 1], 1: ["z"]}
    enc = WeightedArrayEncoder(feature_classes=given, max_categories=1)
    assert enc.fit(cells(INT_COL)) is enc
    assert enc.feature_classes_ is given
    given[0].append(2)
    assert enc.feature_classes_[0] == [3, 1, 2]


def test_refit_replaces_classes():
    enc = WeightedArrayEncoder().fit(cells(INT_COL))
    first = enc.feature_classes_
    enc.max_categories = 1
    enc.fit(cells(INT_COL))
    assert enc.feature_classes_ is not first and enc.feature_classes_ == {0: [1]}


# ------------------------------------------------------------ static counting methods


def test_get_bin_unique():
    x = np.array([3, 1, 2, 1, 3, 3])
    assert WeightedArrayEncoder._get_bin_unique(x, None, True) == ((3, 1, 2), (3, 2, 1))
    labels, counts = WeightedArrayEncoder._get_bin_unique(x, [0.5] * 6, True)
    assert labels == (3, 1, 2) and counts == (1.5, 1.0, 0.5)
    labels, counts = WeightedArrayEncoder._get_bin_unique(x)
    assert sorted(labels) == [1, 2, 3] and counts is None
    assert WeightedArrayEncoder._get_bin_unique(np.array([], dtype=int), None, True) == ((), ())


def test_get_bucket_unique():
    it = WeightedArrayEncoder._get_bucket_unique(cells(INT_COL)[:, 0], [1.0, 5.0, 1.0])
    assert next(it) == (1, 2, 3)
    assert next(it) == (6.0, 1.0, 1.0)
    with pytest.raises(StopIteration):
        next(it)
    labels, counts = WeightedArrayEncoder._get_bucket_unique([["b", "a"], None, ("b",)])
    assert labels == ("b", "a") and counts == (2, 1) and type(counts[0]) is int
    assert tuple(WeightedArrayEncoder._get_bucket_unique([None, []])) == ((), ())


def test_fit_counts_through_the_overridable_hooks():
    calls = []

    class Traced(WeightedArrayEncoder):
        @staticmethod
        def _get_bucket_unique(column_data, w=None):
            calls.append("bucket")
            return iter((("z",), (1,)))

        @staticmethod
        def _get_bin_unique(x_values, w=None, apply_constraints=False):
            calls.append("bin")
            return [5], None

    X = cells([np.array([1, 2])], [["a"]])
    enc = Traced().fit(X)
    assert calls == ["bin", "bucket"]
    assert enc.feature_classes_ == {0: [5], 1: ["z"]}


# ------------------------------------------------------------ transform


@pytest.fixture
def fitted():
    return WeightedArrayEncoder(array_columns=["x", "y"], feature_classes={0: [1, 2], 1: [7]}).fit(
        cells([[0]], [[0]]))


EXAMPLE = cells([np.array([1, 3]), np.array([2])], [np.array([7]), np.array([], dtype=int)])


def test_transform_example(fitted):
    out = fitted.transform(EXAMPLE)
    assert isinstance(out, np.ndarray) and out.dtype == np.int64
    assert out.tolist() == [[1, 0, 1], [0, 1, 0]]
    fitted.sparse_output = 1
    out = fitted.transform(EXAMPLE)
    assert isinstance(out, sp.csr_matrix) and out.has_sorted_indices
    assert out.toarray().tolist() == [[1, 0, 1], [0, 1, 0]]
    assert fitted.get_feature_names_out() == ["x_0", "x_1", "y_0"]


def test_unknown_labels_raise_no_warning_and_leave_filters_alone(fitted):
    before = list(warnings.filters)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fitted.transform(EXAMPLE)
    assert warnings.filters == before

    # a warning raised by another thread during transforms still reaches its filters
    stop = threading.Event()
    big = cells([np.array([1, 3, 4])] * 2000, [np.array([9])] * 2000)

    def work():
        while not stop.is_set():
            fitted.transform(big)

    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        for _ in range(50):
            with pytest.warns(UserWarning):
                warnings.warn("seen", UserWarning)
    finally:
        stop.set()
        for t in threads:
            t.join()


def make_mixed_data(seed, n=300):
    rng = np.random.default_rng(seed)

    def int_cell():
        return rng.integers(0, 12, rng.integers(0, 6)).astype(rng.choice([np.int8, np.int64, np.uint32]))

    def uint64_cell():
        return rng.choice(np.array([0, 7, 2**63 + 1, 2**64 - 1], dtype=np.uint64), rng.integers(0, 3))

    def float_cell():
        a = rng.integers(0, 6, rng.integers(0, 5)).astype(rng.choice([np.float32, np.float64]))
        a[rng.random(a.size) < 0.2] = np.nan
        return a

    def py_cell():
        pool = [0, 1, 2, 3.0, 4, np.int16(5), None, -2**62, True]
        return [pool[k] for k in rng.integers(0, len(pool), rng.integers(0, 4))]

    def str_cell():
        return tuple(rng.choice(list("abcdef"), rng.integers(0, 4)).tolist())

    makers = [int_cell, uint64_cell, float_cell, py_cell, str_cell]
    cols = [[None if rng.random() < 0.1 else make() for _ in range(n)] for make in makers]
    return cells(*cols), rng.random(n)


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("kwargs", [{}, {"max_categories": 4}, {"min_frequency": 0.1}])
def test_transform_matches_one_binariser_per_column(seed, kwargs):
    X, w = make_mixed_data(seed)
    for weights in (None, w):
        enc = WeightedArrayEncoder(**kwargs).fit(X, sample_weight=weights)
        assert all(not isinstance(c, float) or c == c for cls in enc.feature_classes_.values()
                   for c in cls)
        dense = enc.transform(X)
        np.testing.assert_array_equal(dense, reference_transform(X, enc.feature_classes_))
        enc.sparse_output = True
        sparse = enc.transform(X)
        assert (sparse != sp.csr_matrix(dense)).nnz == 0 and sparse.has_sorted_indices


def test_transform_with_given_classes_in_their_order():
    X = cells([["b", "a"], ["c"], ["a", "a"], None])
    enc = WeightedArrayEncoder(feature_classes={0: ["c", "a"]}, array_columns=["t"]).fit(X)
    assert enc.transform(X).tolist() == [[0, 1], [1, 0], [0, 1], [0, 0]]
    assert enc.get_feature_names_out() == ["t_0", "t_1"]


def test_empty_class_list_adds_no_column():
    enc = WeightedArrayEncoder(feature_classes={0: [], 1: [5]}, array_columns=["a", "b"])
    X = cells([[1], [2]], [[5], []])
    assert enc.fit(X).transform(X).tolist() == [[1], [0]]
    assert enc.get_feature_names_out() == ["b_0"]


def test_fit_transform_is_fit_then_transform():
    X, w = make_mixed_data(3, n=50)
    enc = WeightedArrayEncoder(max_categories=3)
    out = enc.fit_transform(X, np.zeros(50), w)
    np.testing.assert_array_equal(
        out, WeightedArrayEncoder(max_categories=3).fit(X, sample_weight=w).transform(X))


@pytest.mark.parametrize("X, given, exc, match", [
    (cells([[1]]), {1: [1]}, KeyError, None),
    (np.empty((1, 0), dtype=object), {0: [1]}, ValueError, "concatenate"),
    (cells([[1]]), {0: [1, 2, 1]}, ValueError, "duplicate"),
    (np.array([[1.0]]), {0: [1]}, TypeError, "not iterable"),
])
def test_transform_failures(X, given, exc, match):
    enc = WeightedArrayEncoder(feature_classes=given).fit(cells([[1]]))
    with pytest.raises(exc, match=match):
        enc.transform(X)


@pytest.mark.parametrize("method", ["transform", "get_feature_names_out"])
def test_unfitted(method):
    args = (EXAMPLE,) if method == "transform" else (["a", "b"],)
    with pytest.raises(NotFittedError):
        getattr(WeightedArrayEncoder(), method)(*args)


# ------------------------------------------------------------ feature names


@pytest.mark.parametrize("input_features, array_columns, expected", [
    (["p", "q"], ["x", "y"], ["p_0", "p_1", "q_0"]),
    (None, ["x", "y"], ["x_0", "x_1", "y_0"]),
    (np.array([3, 4]), None, ["3_0", "3_1", "4_0"]),
])
def test_feature_names(fitted, input_features, array_columns, expected):
    fitted.array_columns = array_columns
    assert fitted.get_feature_names_out(input_features) == expected


@pytest.mark.parametrize("input_features, array_columns, n_names", [
    (["p"], ["x", "y"], 1),
    (None, ["x", "y", "z"], 3),
])
def test_feature_names_count_mismatch(fitted, input_features, array_columns, n_names):
    fitted.array_columns = array_columns
    with pytest.raises(ValueError) as err:
        fitted.get_feature_names_out(input_features)
    assert str(err.value) == (
        f"input_features should have length equal to number of features (2), got {n_names}")


def test_feature_names_without_any_names(fitted):
    fitted.array_columns = None
    with pytest.raises(TypeError):
        fitted.get_feature_names_out()


# ------------------------------------------------------------ persistence and scikit-learn


@pytest.mark.parametrize("dump", ["pickle", "joblib"])
def test_round_trip(tmp_path, dump):
    X, w = make_mixed_data(5, n=40)
    enc = WeightedArrayEncoder(max_categories=3, array_columns=list("abcde")).fit(X, sample_weight=w)
    if dump == "pickle":
        back = pickle.loads(pickle.dumps(enc))
    else:
        joblib.dump(enc, tmp_path / "enc.joblib")
        back = joblib.load(tmp_path / "enc.joblib")
    assert type(back) is WeightedArrayEncoder
    assert back.get_params() == enc.get_params()
    assert back.feature_classes_ == enc.feature_classes_
    np.testing.assert_array_equal(back.transform(X), enc.transform(X))


# Cells must be sequences of labels, so every check that fits on a plain
# numeric matrix (or sparse data, lists, data frames) fails by design.
CELLS_NOT_NUMBERS = "cells must be sequences of labels; a numeric matrix has scalar cells"
EXPECTED_FAILED = {
    name: CELLS_NOT_NUMBERS for name in [
        "check_complex_data", "check_dict_unchanged", "check_dont_overwrite_parameters",
        "check_dtype_object", "check_estimators_dtypes", "check_estimators_fit_returns_self",
        "check_estimators_overwrite_params", "check_estimators_pickle",
        "check_f_contiguous_array_estimator", "check_fit2d_1feature", "check_fit2d_1sample",
        "check_fit2d_predict1d", "check_fit_check_is_fitted", "check_fit_idempotent",
        "check_fit_score_takes_y", "check_methods_sample_order_invariance",
        "check_methods_subset_invariance", "check_n_features_in",
        "check_n_features_in_after_fitting", "check_pipeline_consistency",
        "check_positive_only_tag_during_fit", "check_readonly_memmap_input",
        "check_sample_weight_equivalence_on_dense_data", "check_sample_weights_list",
        "check_sample_weights_shape", "check_sample_weights_not_overwritten",
        "check_transformer_general", "check_transformer_preserve_dtypes",
        "check_estimators_nan_inf", "check_estimator_sparse_array",
        "check_estimator_sparse_matrix", "check_estimator_sparse_tag",
    ]
}
EXPECTED_FAILED.update({
    "check_sample_weights_not_an_array": "X must be a NumPy array (no array-likes)",
    "check_sample_weights_pandas_series": "X must be a NumPy array (no data frames)",
    "check_transformer_data_not_an_array": "X must be a NumPy array (no array-likes)",
    "check_estimators_empty_data_messages": "a matrix without columns fits to no classes",
    "check_do_not_raise_errors_in_init_or_set_params":
        "the constructor refuses arguments of inexact types",
})


@parametrize_with_checks([WeightedArrayEncoder()], expected_failed_checks=lambda e: EXPECTED_FAILED)
def test_sklearn_compatible(estimator, check):
    check(estimator)


# ------------------------------------------------------------ hostile input


def run_python(code):
    """Run `code` in a fresh interpreter that imports this package; a crash
    fails this one test instead of the whole run."""
    env = dict(os.environ)
    src = str(pathlib.Path(lumora.__file__).resolve().parents[3])
    env["PYTHONPATH"] = src + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=300)


def assert_survives(code, expected_out):
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == expected_out


_COLUMNS_OF_OTHER_LENGTHS = """
    import numpy as np
    from tessaryn.core.sklearn_extra.lumora import WeightedArrayEncoder

    enc = WeightedArrayEncoder(feature_classes={0: [1], 1: [1], 2: [1]})
    enc.fit(np.empty((1, 3), dtype=object))

    class Frame:
        # a table whose columns have lengths of their own
        def __init__(self, lengths):
            self.lengths = lengths
            self.shape = (lengths[0], len(lengths))
        def __getitem__(self, key):
            col = np.empty(self.lengths[key[1]], dtype=object)
            col[:] = [[1]] * len(col)
            return col

    for lengths in [(3, 100_000, 3), (100_000, 3, 3), (3, 3, 0)]:
        for sparse in (False, True):
            enc.sparse_output = sparse
            try:
                enc.transform(Frame(lengths))
            except ValueError as e:
                print("ValueError" if "must match exactly" in str(e) else e)
"""


def test_transform_refuses_columns_of_other_lengths():
    assert_survives(_COLUMNS_OF_OTHER_LENGTHS, ["ValueError"] * 6)


@pytest.mark.parametrize("n_cols, exc, match", [
    (-1, ValueError, "need at least one array to concatenate"),
    (2**70, OverflowError, None),
    ("2", TypeError, None),
])
def test_transform_with_a_hostile_column_count(fitted, n_cols, exc, match):
    class Frame:
        shape = (1, n_cols)

        def __getitem__(self, key):
            raise AssertionError("no column is read")

    with pytest.raises(exc, match=match):
        fitted.transform(Frame())


_LABELS_THAT_DROP_THEIR_CELL = """
    import gc
    import numpy as np
    from tessaryn.core.sklearn_extra.lumora import WeightedArrayEncoder

    class Dropper:
        # hashing drops the cell's reference to this label and X's to the cell
        def __init__(self, v):
            self.v = v
        def __hash__(self):
            for r in range(X.shape[0]):
                cell = X[r, 0]
                if isinstance(cell, (np.ndarray, list)):
                    for j in range(len(cell)):
                        cell[j] = None
                X[r, 0] = None
            gc.collect()
            return hash(self.v)
        def __eq__(self, other):
            return isinstance(other, Dropper) and self.v == other.v
        def __lt__(self, other):
            return self.v < other.v

    def make():
        global X
        X = np.empty((3, 1), dtype=object)
        X[0, 0] = np.array([Dropper(1), Dropper(2)], dtype=object)
        X[1, 0] = [Dropper(2), Dropper(3)]
        X[2, 0] = np.array([Dropper(3)], dtype=object)
        return X

    for w in (None, [1.0, 2.0, 3.0]):
        classes = WeightedArrayEncoder().fit(make(), sample_weight=w).feature_classes_[0]
        print(all(isinstance(c, Dropper) for c in classes))
    labels, counts = WeightedArrayEncoder._get_bucket_unique(make()[:, 0], [1.0, 2.0, 3.0])
    print(all(isinstance(c, Dropper) for c in labels))
    enc = WeightedArrayEncoder(feature_classes={0: [Dropper(1)]}).fit(make())
    print(enc.transform(make()).shape)
"""


def test_labels_whose_hash_drops_their_cell():
    assert_survives(_LABELS_THAT_DROP_THEIR_CELL, ["True", "True", "True", "(3,", "1)"])


_THREADS_REWRITING_CELLS = """
    import threading
    import numpy as np
    from tessaryn.core.sklearn_extra.lumora import WeightedArrayEncoder

    class Label:
        def __init__(self, v):
            self.v = v
        def __hash__(self):
            return hash(self.v)
        def __eq__(self, other):
            return isinstance(other, Label) and self.v == other.v
        def __lt__(self, other):
            return self.v < other.v

    rng = np.random.default_rng(0)
    n = 200
    X = np.empty((n, 2), dtype=object)

    def refill():
        for r in range(n):
            X[r, 0] = np.array([Label(int(v)) for v in rng.integers(0, 9, 3)], dtype=object)
            X[r, 1] = [int(rng.integers(0, 5)), 2.5, None]

    refill()
    stop = threading.Event()
    failures = []

    def work():
        enc = WeightedArrayEncoder(max_categories=4)
        while not stop.is_set():
            try:
                for w in (None, np.linspace(1, 2, n)):
                    enc.fit(X, sample_weight=w)
                    enc.transform(X)
            except Exception as e:
                failures.append(e)

    def rewrite():
        while not stop.is_set():
            refill()

    threads = [threading.Thread(target=work) for _ in range(3)] + [threading.Thread(target=rewrite)]
    for t in threads:
        t.start()
    stop.wait(3)
    stop.set()
    for t in threads:
        t.join()
    print(failures)
"""


def test_threads_rewriting_cells_while_fitting():
    assert_survives(_THREADS_REWRITING_CELLS, ["[]"])


@pytest.mark.parametrize("weights, exc, match", [
    (["a", "b", "c"], ValueError, "could not convert string to float"),
    ([object()] * 3, TypeError, None),
])
def test_weights_that_are_no_numbers(weights, exc, match):
    for call in (lambda: WeightedArrayEncoder().fit(cells(INT_COL), sample_weight=weights),
                 lambda: WeightedArrayEncoder._get_bucket_unique(cells(INT_COL)[:, 0], weights)):
        with pytest.raises(exc, match=match):
            call()


def test_strided_weights_are_read_by_position():
    w = np.array([1.0, 9.0, 1.0, 9.0, 5.0, 9.0])[::2]
    enc = WeightedArrayEncoder(max_categories=1).fit(cells([[1], [2], [3]]), sample_weight=w)
    assert enc.feature_classes_ == {0: [3]}


def test_names_and_labels_of_any_text():
    enc = WeightedArrayEncoder(feature_classes={0: [1]}, array_columns=["\udc80"])
    assert enc.fit(cells([[1]])).get_feature_names_out() == ["\udc80_0"]

    class Odd:
        def __repr__(self):
            return "\udc81"

    with pytest.raises(ValueError, match="column 0 \\(\udc81\\)"):
        WeightedArrayEncoder(array_columns=[Odd()]).fit(cells([["a", 1], [2]]))


# ------------------------------------------------------------ wrong calls


@pytest.mark.parametrize("call, message", [
    (lambda e: WeightedArrayEncoder(bogus=1),
     "WeightedArrayEncoder.__init__() got an unexpected keyword argument 'bogus'"),
    (lambda e: WeightedArrayEncoder(None, None, None, None, False, 1),
     "WeightedArrayEncoder.__init__() takes from 1 to 6 positional arguments but 7 were given"),
    (lambda e: e.fit(), "WeightedArrayEncoder.fit() missing 1 required positional argument: 'X'"),
    (lambda e: e.fit(EXAMPLE, weights=None),
     "WeightedArrayEncoder.fit() got an unexpected keyword argument 'weights'"),
    (lambda e: e.fit(EXAMPLE, None, None, None),
     "WeightedArrayEncoder.fit() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda e: WeightedArrayEncoder._get_bin_unique(),
     "WeightedArrayEncoder._get_bin_unique() missing 1 required positional argument: 'x_values'"),
    (lambda e: WeightedArrayEncoder._get_bucket_unique([], None, None),
     "WeightedArrayEncoder._get_bucket_unique() takes from 1 to 2 positional arguments "
     "but 3 were given"),
    (lambda e: WeightedArrayEncoder._get_bucket_unique([], weights=None),
     "WeightedArrayEncoder._get_bucket_unique() got an unexpected keyword argument 'weights'"),
    (lambda e: e.fit_transform(), "WeightedArrayEncoder.fit_transform() missing 1 required "
     "positional argument: 'X'"),
    (lambda e: e.transform(), "WeightedArrayEncoder.transform() missing 1 required positional "
     "argument: 'X'"),
    (lambda e: e.transform(EXAMPLE, EXAMPLE),
     "WeightedArrayEncoder.transform() takes 2 positional arguments but 3 were given"),
    (lambda e: e.get_feature_names_out(None, None),
     "WeightedArrayEncoder.get_feature_names_out() takes from 1 to 2 positional arguments "
     "but 3 were given"),
    (lambda e: e.get_feature_names_out(names=None),
     "WeightedArrayEncoder.get_feature_names_out() got an unexpected keyword argument 'names'"),
])
def test_wrong_calls_get_the_interpreters_messages(fitted, call, message):
    with pytest.raises(TypeError) as err:
        call(fitted)
    assert str(err.value) == message


_KEYWORD_NOT_UTF8 = """
    import numpy as np
    from tessaryn.core.sklearn_extra.lumora import WeightedArrayEncoder as W

    e = W(feature_classes={0: [1]}).fit(np.empty((1, 1), dtype=object))
    bad = {"\\udc80": 1}
    for call in (lambda: W(**bad), lambda: e.fit(None, **bad), lambda: e.transform(None, **bad),
                 lambda: e.fit_transform(None, **bad), lambda: e.get_feature_names_out(**bad),
                 lambda: W._get_bin_unique(None, **bad), lambda: W._get_bucket_unique(None, **bad)):
        try:
            call()
        except TypeError as err:
            print("unexpected keyword argument '\\udc80'" in str(err))
"""


def test_keyword_that_is_not_utf8():
    assert_survives(_KEYWORD_NOT_UTF8, ["True"] * 7)


def test_replaced_binariser_is_the_one_used(monkeypatch, fitted):
    made = []

    class Binariser(MultiLabelBinarizer):
        def __init__(self, classes=None):
            made.append(list(classes))
            super().__init__(classes=classes)

    monkeypatch.setattr(lumora, "MultiLabelBinarizer", Binariser)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert fitted.transform(EXAMPLE).tolist() == [[1, 0, 1], [0, 1, 0]]
    assert made == [[1, 2], [7]]
    fitted.sparse_output = True
    assert isinstance(fitted.transform(EXAMPLE), sp.csr_matrix)
