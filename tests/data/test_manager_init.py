"""The data manager's first-data initialisation: from a stream of frames
(init_and_preprocess) and from the arrays of a first dataset
(init_from_dataset)."""
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

from _support import assert_survived, run_python
from tessaryn.data.common import (DefaultIndexField, FeatureField, IndexField,
                                  PropertyField, SampleWeightField, SeqIndexField, TargetField,
                                  UUIDIndexField)
from tessaryn.data.manager import DataManagerBase


class Recording(DataManagerBase):
    """Counts the chunks it preprocesses and notes their init_run flags."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.init_runs = []

    def preprocess_df(self, df, target_df=None, indices=None, *, run_before=True, init_run=False):
        self.init_runs.append(init_run)
        return super().preprocess_df(df, target_df, indices, run_before=run_before,
                                     init_run=init_run)


class CountingTransform:
    def __init__(self):
        self.calls = 0

    def run_transform(self, data, transform_context=None):
        self.calls += 1
        return data


def counting(frames, pulls):
    for f in frames:
        pulls.append(1)
        yield f


def frame(n=4, start=0, **extra):
    cols = {"a": np.arange(start, start + n, dtype=float), "b": np.arange(n) * 2.0}
    cols.update(extra)
    return pd.DataFrame(cols)


def state(m):
    """What an initialisation may change.  The mark of the generated index
    only ever moves forward, so it is left out."""
    internal = m.data_params_internal.to_dict()
    internal.pop("generated_index_next_")
    return (m.data_params.to_dict(), internal,
            list(m.schema.data_schema.columns), m.dataset_schema)


# ============================================================ laziness

def test_only_the_first_element_and_chunk_are_read_before_returning():
    m = Recording()
    transform = CountingTransform()
    m.data_params.data_transform_before = transform
    pulls = []
    it = m.init_and_preprocess(counting([frame(start=0), frame(start=4), frame(start=8)], pulls))
    assert (len(pulls), transform.calls, m.init_runs) == (1, 1, [True])

    records = list(it)
    # Every element transformed once, every chunk preprocessed once (the
    # first record is not computed again).
    assert (len(pulls), transform.calls, m.init_runs) == (3, 3, [True, False, False])
    np.testing.assert_array_equal(np.vstack([r.X for r in records])[:, 0], np.arange(12.0))


def test_chunk_by_groups_only_the_first_group_initialises():
    m = Recording()
    first = pd.DataFrame({"g": ["a", "b", "a", "c"], "v": [1.0, 2.0, 3.0, 4.0]})
    second = pd.DataFrame({"g": ["b", "b"], "v": [5.0, 6.0]})
    records = list(m.init_and_preprocess(iter([first, second]), chunk_by="g"))
    assert m.init_runs == [True, False, False, False]
    assert [r.X[:, 1].tolist() for r in records] == [[1.0, 3.0], [2.0], [4.0], [5.0, 6.0]]
    # The generated indices of each element are shared out with its rows.
    assert [r.ind.tolist() for r in records] == [[0, 2], [1], [3], [4, 5]]


@pytest.mark.parametrize("inputs", [[], iter([])])
def test_empty_input_stops_and_leaves_the_parameters(inputs):
    m = DataManagerBase()
    m.data_params.features = ("a",)
    before = state(m)
    with pytest.raises(StopIteration):
        m.init_and_preprocess(inputs)
    assert state(m) == before


def test_other_keywords_are_ignored():
    m = DataManagerBase()
    records = list(m.init_and_preprocess([frame()], None, coreset_size=10, n_jobs=2))
    assert len(records) == 1


# ============================================================ features

COLUMNS = ["id", "id_2", "my_id", "f1", "f23", "f1x", "t", "w", "p"]


@pytest.mark.parametrize("given, rule, expected", [
    (None, False, ["id_2", "my_id", "f1", "f23", "f1x"]),
    (["f1"], False, ["f1"]),
    (("f1x", "f1"), False, ["f1x", "f1"]),
    (["f23"], True, ["f23", "id_2", "my_id", "f1", "f1x"]),
    (None, {"exclude": ["id.*"]}, ["my_id", "f1", "f23", "f1x"]),
    (None, {"include": [r"f\d+"]}, ["f1", "f23"]),
    # Reserved or excluded columns stay out even when included.
    (["f1"], {"include": [r"f\d+", "p", "t", "w"], "exclude": ["f2."]}, ["f1"]),
    (None, {"include": None, "exclude": []}, ["id_2", "my_id", "f1", "f23", "f1x"]),
    (None, {}, ["id_2", "my_id", "f1", "f23", "f1x"]),
])
def test_feature_derivation(given, rule, expected):
    m = DataManagerBase()
    dp = m.data_params
    dp.features = None if given is None else type(given)(FeatureField(n) for n in given)
    dp.columns_to_features = rule
    dp.index = IndexField("id")
    dp.target = TargetField("t")
    dp.sample_weight = SampleWeightField("w")
    dp.properties = [PropertyField("p")]
    df = pd.DataFrame({c: np.arange(3, dtype=float) + i for i, c in enumerate(COLUMNS)})
    given_list = dp.features
    record = next(m.init_and_preprocess([df]))
    assert [f.name for f in m.data_params.features] == expected
    if given is not None:  # the caller's list is left as it was
        assert [f.name for f in given_list] == list(given)
    assert type(m.data_params.features) is list
    assert record.X.shape == (3, len(expected))
    np.testing.assert_array_equal(record.ind, df["id"].to_numpy())
    np.testing.assert_array_equal(record.sample_weight, df["w"].to_numpy())
    np.testing.assert_array_equal(record.props[:, 0], df["p"].to_numpy())


def test_a_second_build_adds_no_feature_twice_and_continues_the_index():
    m = DataManagerBase()
    m.data_params.columns_to_features = True
    first = list(m.init_and_preprocess([frame()]))
    second = list(m.init_and_preprocess([frame()]))
    assert [f.name for f in m.data_params.features] == ["a", "b"]
    assert first[0].ind.tolist() == [0, 1, 2, 3]
    assert second[0].ind.tolist() == [4, 5, 6, 7]


@pytest.mark.parametrize("index, expected_cls", [
    (None, DefaultIndexField),
    (IndexField(), DefaultIndexField),  # a field without a name is replaced
])
def test_default_index_field(index, expected_cls):
    m = DataManagerBase()
    m.data_params.index = index
    record = next(m.init_and_preprocess([frame()]))
    assert type(m.data_params.index) is expected_cls
    assert record.ind.tolist() == [0, 1, 2, 3]


def test_default_index_field_class_of_the_instance():
    m = DataManagerBase()
    m.default_index_column_cls = UUIDIndexField
    record = next(m.init_and_preprocess([frame()]))
    assert type(m.data_params.index) is UUIDIndexField
    assert len(set(record.ind)) == 4


# ============================================================ columns, target, dtypes

@pytest.mark.parametrize("target_field, target_col", [(None, "label"), (TargetField("label"), 0)])
def test_target_frame(target_field, target_col):
    m = DataManagerBase()
    m.data_params.target = target_field
    df = frame()
    target_df = pd.DataFrame({target_col: [1, 0, 1, 1], "other": [9, 9, 9, 9]})
    if target_field is not None:
        target_df = target_df.rename(columns={target_col: "label"})
    record = next(m.init_and_preprocess([(df, target_df)]))
    assert m.data_params.target.name == "label"
    if target_field is not None:
        assert m.data_params.target is target_field
    assert [f.name for f in m.data_params.features] == ["a", "b"]
    assert [c.name for c in m.schema.data_schema.columns] == ["a", "b", "target_label",
                                                               "target_other"]
    assert record.y.tolist() == [1, 0, 1, 1]
    assert m.dataset_schema.target_col.name == "y"


def test_non_text_target_column_name_in_the_schema_columns():
    m = DataManagerBase()
    next(m.init_and_preprocess([(frame(), pd.DataFrame({0: [1, 2, 3, 4]}))]))
    assert m.data_params.target.name == 0
    assert m.schema.data_schema.columns[-1].name == "target_0"


def test_dtypes_given_are_kept_and_the_others_filled():
    m = DataManagerBase()
    dp = m.data_params
    dp.features = [FeatureField("a", dtype="float32"), FeatureField("b")]
    dp.target = TargetField("t")
    dp.sample_weight = SampleWeightField("w", dtype="float16")
    dp.properties = [PropertyField("p")]
    df = frame(t=[1, 2, 3, 4], w=[1.0] * 4, p=[1, 2, 3, 4])
    next(m.init_and_preprocess([df]))
    assert [f.dtype for f in dp.features] == ["float32", np.dtype("float64")]
    assert (dp.target.dtype, dp.sample_weight.dtype) == (np.dtype("int64"), "float16")
    assert dp.properties[0].dtype == np.dtype("int64")
    assert dp.index.dtype == np.dtype("int64")
    assert [c.dtype for c in m.dataset_schema.features_cols] == ["float32", np.dtype("float64")]
    assert [c.dtype for c in m.schema.data_schema.columns] == [np.dtype("float64")] * 2 + [
        np.dtype("int64"), np.dtype("float64"), np.dtype("int64")]
    assert m.data_params_internal.aggregated_missing_replacements == [None, None]


@pytest.mark.parametrize("y, preset, classification, expected", [
    ([1, 2, 2, np.nan], None, True, 2),
    ([1, 2, 2, np.inf], None, True, 2),
    (["a", "b", "b", "c"], None, True, 3),
    ([1, 2, 2, 3], 5, True, 5),
    ([1, 2, 2, 3], None, False, None),
])
def test_n_classes(y, preset, classification, expected):
    m = DataManagerBase()
    dp = m.data_params
    dp.target = TargetField("t")
    dp.n_classes = preset
    dp.is_classification = classification
    next(m.init_and_preprocess([frame(t=y)]))
    assert dp.n_classes == expected


def test_n_classes_without_target_stays_none():
    m = DataManagerBase()
    m.data_params.is_classification = True
    next(m.init_and_preprocess([frame()]))
    assert m.data_params.n_classes is None


def classification_stream(*targets):
    m = DataManagerBase()
    m.data_params.target = TargetField("t")
    m.data_params.is_classification = True
    return m, m.init_and_preprocess([frame(t=t) for t in targets])


def test_later_chunks_with_more_classes_are_reported():
    m, it = classification_stream([0, 0, 1, 1], [1, 2, np.nan, 0], [3, 3, 3, 3], [0, 1, 2, 3])
    assert m.data_params.n_classes == 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        records = list(it)
    texts = [str(w.message) for w in caught]
    assert len(records) == 4
    assert len(texts) == 1  # once, when the third class shows
    assert "3 distinct classes, more than the 2 counted" in texts[0]
    assert m.data_params.n_classes == 2  # the count is the user's to correct


def test_later_chunks_with_the_same_classes_are_not_reported():
    _, it = classification_stream([0, 1, 2, 1], [2, 2, 1, 0], [0, np.nan, 1, 1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(list(it)) == 3


# ============================================================ datetime, sequence, categories

def datetime_frame(seq_values):
    return pd.DataFrame({
        "d": pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03"]),
        "a": [1.0, 2.0, 3.0],
        "s": seq_values,
    })


def test_datetime_feature_becomes_a_property():
    m = DataManagerBase()
    with pytest.warns(UserWarning, match='Feature "d" is datetime'):
        record = next(m.init_and_preprocess([datetime_frame([1.0, 2.0, 3.0])]))
    assert [f.name for f in m.data_params.features] == ["a", "s"]
    assert [p.name for p in m.data_params.properties] == ["d"]
    assert m.data_params_internal.calculated_props_ == [0]
    assert record.X.tolist() == [[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]]
    np.testing.assert_array_equal(record.props[:, 0], datetime_frame([0] * 3)["d"].to_numpy())


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("seq_values, raises", [([1.0, np.nan, 3.0], True), ([1.0, 2.0, 3.0], False)])
def test_sequence_column_by_id_after_datetime_features_moved(seq_values, raises):
    m = DataManagerBase()
    m.data_params.seq_column = {"id": 2}  # "s" in the user's numbering
    if raises:
        with pytest.raises(ValueError, match="`seq_column` contains missing values"):
            m.init_and_preprocess([datetime_frame(seq_values)])
    else:
        next(m.init_and_preprocess([datetime_frame(seq_values)]))
        assert (m.data_params_internal.seq_column_, m.data_params_internal.seq_column_location_) \
            == (1, "features")


def test_first_chunk_with_a_category_column_of_numbers():
    m = DataManagerBase()
    df = frame(c=pd.Categorical([3, 1, 3, 2]))
    records = list(m.init_and_preprocess([df, frame(c=pd.Categorical([2, 2, 1, 1]))]))
    assert m.data_params_internal.categorical_features_ == [2]
    assert len(records) == 2


def test_mixed_type_target_with_a_missing_value_is_refused_on_the_first_chunk():
    m = DataManagerBase()
    m.data_params.target = TargetField("t")
    before = state(m)
    with pytest.raises(ValueError, match="mixed types and some are missing"):
        m.init_and_preprocess([frame(t=np.array(["a", 1, None, "b"], dtype=object))])
    assert state(m) == before


# ============================================================ failures

class FailingStore(DataManagerBase):
    def _prepare_schema(self):
        raise RuntimeError("store unavailable")


@pytest.mark.parametrize("cls, df, error", [
    # The first chunk fails after the features were derived and detected.
    (DataManagerBase, frame(c=["1", "x", "2", "3"]), ValueError),
    # The store fails after the dtypes were filled.
    (FailingStore, frame(), RuntimeError),
])
def test_failed_initialisation_leaves_the_parameters_as_they_were(cls, df, error):
    m = cls()
    dp = m.data_params
    dp.detect_categorical = False
    dp.transform_context = {"kept": 1}
    given = FeatureField("a")
    dp.features = [given]
    dp.columns_to_features = True
    dp.properties = props = [PropertyField("b")]
    before = state(m)
    with pytest.raises(error):
        m.init_and_preprocess([df])
    assert state(m) == before
    assert m.data_params is dp and dp.properties is props and dp.features[0] is given
    assert given.dtype is None and dp.transform_context == {"kept": 1}


def test_a_retry_after_a_failed_first_chunk_matches_a_fresh_manager():
    def make():
        m = DataManagerBase()
        m.data_params.detect_categorical = False
        m.data_params.columns_to_features = True
        return m

    bad = frame(c=["1", "x", "2", "3"])
    good = frame(c=["1", "5", "2", "3"])
    retried = make()
    with pytest.raises(ValueError, match="^All features must be numeric: "):
        retried.init_and_preprocess([bad])
    a = next(retried.init_and_preprocess([good]))
    fresh = make()
    b = next(fresh.init_and_preprocess([good]))
    np.testing.assert_array_equal(a.X, b.X)
    assert retried.data_params.to_dict()["features"] == fresh.data_params.to_dict()["features"]


# ============================================================ from arrays

def test_init_from_dataset_with_int32_features_and_chaining():
    m = DataManagerBase()
    X = np.arange(6, dtype=np.int32).reshape(2, 3)
    assert m.init_from_dataset(None, X) is m
    dp = m.data_params
    assert [(f.name, f.dtype) for f in dp.features] == [(f"f{i}", np.dtype("float64"))
                                                        for i in range(3)]
    assert [(c.name, c.dtype) for c in m.dataset_schema.features_cols] == [
        (f"f{i}", np.dtype("int64")) for i in range(3)]
    assert type(dp.index) is type(m.default_index_column_cls("index_column"))
    assert dp.index.name == "index_column" and dp.target is None
    assert m.dataset_schema.target_col is None
    assert m.data_params_internal.categorical_features_ == []
    assert m.data_params_internal.array_features_ == []
    assert m.data_params_internal.aggregated_missing_replacements == [None] * 3


def test_init_from_dataset_fields_from_the_arrays():
    m = DataManagerBase()
    dp = m.data_params
    dp.features = given = [FeatureField("x", dtype="float32"), FeatureField("z")]
    dp.target = TargetField("old")
    dp.transform_context = {"old": 1}
    X = np.zeros((3, 2))
    m.init_from_dataset(np.array([10, 11, 12]), X, np.array([1.0, 0.0, 1.0]))
    assert dp.features is given and dp.features[0].dtype == "float32"
    assert (type(dp.index), dp.index.name, dp.index.dtype) == (IndexField, "index_column",
                                                               np.dtype("int64"))
    assert (dp.target.name, dp.target.dtype) == ("y", np.dtype("float64"))
    assert [c.name for c in m.dataset_schema.columns] == ["index_column", "f0", "f1", "y"]
    assert dp.transform_context == {}

    m.init_from_dataset(None, X)  # y None: the target goes, index generated again
    assert dp.target is None and isinstance(dp.index, SeqIndexField)


def test_generated_indices_continue_across_builds_from_arrays():
    m = DataManagerBase()
    X = np.zeros((3, 2))
    seen = []
    for _ in range(2):
        m.init_from_dataset(None, X)
        seen += m.preprocess_dataset((None, X)).ind.tolist()
    assert seen == list(range(6))


@pytest.mark.parametrize("preset, classification, expected", [
    (None, True, 2), (3, True, 3), (None, False, None)])
def test_init_from_dataset_n_classes(preset, classification, expected):
    m = DataManagerBase()
    m.data_params.n_classes = preset
    m.data_params.is_classification = classification
    m.init_from_dataset(None, np.zeros((4, 1)), np.array([0.0, 1.0, 1.0, np.nan]))
    assert m.data_params.n_classes == expected


def test_init_from_dataset_detects_categorical_features():
    m = DataManagerBase()
    X = np.array([[1.0, "a"], [2.0, "b"]], dtype=object)
    m.init_from_dataset(None, X)
    assert m.data_params_internal.categorical_features_ == [1]


def datetime_array():
    X = np.empty((3, 4), dtype=object)
    X[:, 0] = [1.0, 2.0, 3.0]
    X[:, 1] = list(pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03"]))
    X[:, 2] = ["a", "b", "a"]
    X[:, 3] = [4.0, 5.0, 6.0]
    return X


def test_init_from_dataset_moves_datetime_features_and_the_path_works():
    m = DataManagerBase()
    X = datetime_array()
    with pytest.warns(UserWarning, match='Feature "f1" is datetime'):
        m.init_from_dataset(None, X)
    assert [f.name for f in m.data_params.features] == ["f0", "f2", "f3"]
    assert [c.name for c in m.dataset_schema.features_cols] == ["f0", "f1", "f2"]
    dpi = m.data_params_internal
    assert (dpi.calculated_props_, dpi.categorical_features_) == ([1], [1])

    out = m.preprocess_dataset((None, X))
    assert out.X.tolist() == [[1.0, 1.0, 4.0], [2.0, 2.0, 5.0], [3.0, 1.0, 6.0]]
    assert out.props[:, 0].tolist() == list(X[:, 1])

    # A later build from arrays of the same layout keeps the cut features.
    with pytest.warns(UserWarning):
        m.init_from_dataset(None, X)
    assert [f.name for f in m.data_params.features] == ["f0", "f2", "f3"]
    assert [c.name for c in m.dataset_schema.features_cols] == ["f0", "f1", "f2"]
    assert m.preprocess_dataset((None, X)).X.shape == (3, 3)


def test_init_from_dataset_refusing_a_datetime_feature_leaves_the_parameters():
    m = DataManagerBase()
    m.data_params.datetime_to_properties = False
    m.data_params.is_classification = True
    before = state(m)
    with pytest.raises(ValueError, match="Feature 'f1' is datetime"):
        m.init_from_dataset(np.arange(3), datetime_array(), np.array([0, 1, 0]))
    assert state(m) == before


def test_failed_initialisation_with_containers_that_hold_themselves():
    # Run apart: a copy that followed the cycle would exhaust the stack.
    code = textwrap.dedent("""
        import pandas as pd
        from tessaryn.data.manager import DataManagerBase
        m = DataManagerBase()
        m.data_params.detect_categorical = False
        context = {"n": 1}
        context["self"] = context
        nested = []
        for _ in range(100000):
            nested = [nested]
        context["deep"] = nested
        m.data_params.transform_context = context
        m.data_params_internal.bool_features_.append(m.data_params_internal.bool_features_)
        try:
            m.init_and_preprocess([pd.DataFrame({"a": ["x"]})])
        except ValueError as e:
            assert str(e).startswith("All features must be numeric"), e
        assert m.data_params.transform_context is context and context["self"] is context
        print("survived")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "survived"


@pytest.mark.parametrize("rest", ["[first] + list(it)", "tuple([first] + list(it))", "5"])
def test_overridden_iter_first_returning_a_non_iterator_does_not_crash(rest):
    """The build pulls its later records from what _iter_first returned."""
    code = f"""
        import pandas as pd
        from tessaryn.data.common import TargetField
        from tessaryn.data.manager import DataManagerMem

        class M(DataManagerMem):
            def _iter_first(self, it):
                it = iter(it)
                first = next(it)
                return first, {rest}

        m = M()
        m.data_params.target = TargetField("t")
        m.data_params.is_classification = True
        df = pd.DataFrame({{"a": [1.0, 2.0], "t": [0, 1]}})
        print(len(list(m.init_and_preprocess([df, df]))))
    """
    r = run_python(code)
    assert_survived(r)
