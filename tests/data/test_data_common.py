"""Records of the data package, the configuration, the warning helper and the
encoding constants."""
import copy
import json
import warnings

import numpy as np
import pandas as pd
import pytest

from tessaryn.configuration import TessarynConfiguration
from tessaryn.data.common import (
    Column,
    DataParams,
    DataParamsInternal,
    Dataset,
    DefaultIndexField,
    DMSchema,
    DMSchemaHDF5,
    DMSchemaSql,
    DMSchemaSqlite,
    FeatureField,
    IndexField,
    PropertyField,
    SeqIndexField,
    TargetField,
    UUIDIndexField,
)
from tessaryn.data.utils import _update_col_indexes
from tessaryn.services.common import CATEGORICAL_INFREQUENT, CategoricalEncoding, PreprocessingParams
from tessaryn.utils import user_warning


def test_dataset_fields_defaults_and_replace():
    ds = Dataset(np.arange(2), np.ones((2, 1)))
    assert Dataset._fields == ("ind", "X", "y", "sample_weight", "props", "orig", "orig_target")
    assert ds.y is None and ds.orig_target is None
    ds2 = ds._replace(y=np.array([1, 0]))
    assert ds.y is None and ds2.y.tolist() == [1, 0] and ds2.X is ds.X


@pytest.mark.parametrize("cls", [FeatureField, TargetField, IndexField, PropertyField])
def test_field_from_any(cls):
    by_name = cls.from_any("a")
    assert type(by_name) is cls and by_name.name == "a" and by_name.dtype is None
    by_dict = cls.from_any({"name": "b", "dtype": "int64"})
    assert by_dict.name == "b" and by_dict.dtype == "int64"
    same = cls("c")
    assert cls.from_any(same) is same
    with pytest.raises(TypeError):
        cls.from_any(3)


def test_field_set_dtype_and_feature_flags():
    f = FeatureField("x", categorical=True)
    f.set_dtype(np.dtype("float32"))
    assert f.dtype == np.dtype("float32") and f.categorical and not f.array
    p = PropertyField(name="p", transform=None, dtype="int64")
    assert (p.name, p.dtype, p.transform) == ("p", "int64", None)


def _build(data_params, n_rows):
    """What each build of a service does with a generated index: a fresh
    transform context, then the index transform over the first chunk."""
    data_params.transform_context = {}
    data_params.transform_context["feature_name"] = data_params.index.name
    return data_params.index.transform.run_transform(pd.DataFrame({"a": range(n_rows)}),
                                                     data_params.transform_context)


@pytest.mark.parametrize("cls", [DefaultIndexField, SeqIndexField])
def test_generated_index_continues_across_builds_and_copies(cls):
    dp = DataParams(index=cls())
    first = _build(dp, 3)
    second = _build(dp, 2)
    assert first.tolist() == [0, 1, 2] and second.tolist() == [3, 4]
    # a copy of the data parameters draws from the same counter
    dp_copy = copy.deepcopy(dp)
    third = _build(dp_copy, 2)
    fourth = _build(dp, 1)
    assert third.tolist() == [5, 6] and fourth.tolist() == [7]


def test_index_kinds_can_be_made_without_arguments_and_have_a_name():
    # a named index field is kept by later builds instead of being replaced
    for cls in (DefaultIndexField, SeqIndexField, UUIDIndexField):
        f = cls()
        assert f.name and f.transform
    assert UUIDIndexField("idx").name == "idx"
    ids = UUIDIndexField().transform.run_transform(np.zeros((3, 2)), {})
    assert len(set(ids)) == 3


def test_schema_parts_and_switches():
    s = DMSchema(working_directory="/tmp/w")
    assert isinstance(s.data_params, DataParams)
    internal = DataParamsInternal()
    s._data_params_internal = internal
    assert s.data_params_internal is internal
    assert s.save_dataset and not s.save_orig
    s.data_params.save_orig = True
    assert s.save_orig
    assert s.node_metadata_func is None
    assert s.dataset_schema.properties_cols is None and s.dataset_schema.features_cols == []


@pytest.mark.parametrize("cls", [DMSchema, DMSchemaHDF5, DMSchemaSql, DMSchemaSqlite])
def test_schema_to_dict_is_new_and_json_writable(cls, tmp_path):
    s = cls(working_directory=tmp_path)
    s.data_params.features = [FeatureField("a", dtype=np.dtype("float64")), FeatureField("b", dtype=float)]
    s.data_params.index = DefaultIndexField()
    s.data_params.seq_column = {"name": "t", "granularity": lambda v: v}
    s.data_params_internal.used_categories_ = {"0": {"x": 1}}
    s.dataset_schema.index_col = Column("index_column", np.dtype("int64"))
    d = s.to_dict()
    assert d is not s.to_dict()
    text = json.dumps(d)
    back = json.loads(text)
    assert back["data_params"]["features"][0]["dtype"] == "float64"
    assert back["data_params"]["features"][1]["dtype"] == "float64"
    assert back["dataset_schema"]["index_col"] == {"name": "index_column", "dtype": "int64"}
    assert back["data_params_internal"]["used_categories_"] == {"0": {"x": 1}}


def test_store_schemas_place_their_file_in_the_working_directory(tmp_path):
    assert DMSchemaHDF5(working_directory=tmp_path).db_file.startswith(str(tmp_path))
    assert DMSchemaHDF5().db_file is None
    # An in-memory store names the file a save writes.
    assert DMSchemaSqlite(working_directory=tmp_path, in_memory=True).db_file == str(tmp_path / "data.db")


@pytest.mark.parametrize("given, names", [
    (["a", "b"], ["a", "b"]),
    (("a",), ["a"]),
    (["a", {"name": "b"}], ["a", "b"]),
])
def test_data_params_take_columns_by_name(given, names):
    dp = DataParams(features=given, properties=given)
    assert [type(f) for f in dp.features] == [FeatureField] * len(names)
    assert [type(p) for p in dp.properties] == [PropertyField] * len(names)
    assert [f.name for f in dp.features] == names == [p.name for p in dp.properties]


def test_data_params_record_fields():
    dp = DataParams()
    names = ["features", "properties", "target", "sample_weight", "index", "n_classes", "n_instances",
             "is_classification", "cat_encoding_method", "categorical_features", "array_features",
             "detect_categorical", "detect_missing", "datetime_to_properties", "columns_to_features",
             "save_orig", "seq_column", "transform_context", "data_transform_before",
             "feature_transform_default", "data_transform_after", "ohe_max_categories",
             "ohe_min_frequency", "te_cv", "te_random_state", "favor_ohe_num_cats_thresh",
             "favor_ohe_vol_pct_thresh", "array_max_categories", "array_min_frequency",
             "drop_rows_below", "drop_cols_above"]
    for name in names:
        assert hasattr(dp, name), name
    assert dp.transform_context is not DataParams().transform_context


def test_configuration_keys_read_as_text_and_can_be_set():
    conf = TessarynConfiguration()
    try:
        assert conf.get_param_str("default_index_column") == ""
        conf.set_param("default_index_column", "uuid")
        assert TessarynConfiguration().get_param_str("default_index_column") == "uuid"
        conf.set_param("data_mix_threshold", 0.5)
        assert conf.get_param_str("data_mix_threshold") == "0.5"
        conf.set_param("default_index_column", None)
        assert conf.get_param_str("default_index_column") == ""
    finally:
        TessarynConfiguration.reset()


def test_user_warning_is_a_standard_warning_attributed_to_the_caller():
    def caller():
        user_warning("inf values detected in X, replacing with nan")

    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        caller()
    assert len(rec) == 1 and rec[0].category is UserWarning
    assert str(rec[0].message) == "inf values detected in X, replacing with nan"
    assert rec[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            user_warning("x")


def test_encoding_constants():
    methods = [CategoricalEncoding.OHE, CategoricalEncoding.TE, CategoricalEncoding.MIXED,
               CategoricalEncoding.NOTHING]
    assert len(set(methods)) == 4
    assert CategoricalEncoding.ENCODING_METHOD_KEY not in methods
    assert isinstance(CategoricalEncoding.TE_DEFAULT_CV, int) and CategoricalEncoding.TE_DEFAULT_CV >= 2
    assert CATEGORICAL_INFREQUENT is not None
    rec = PreprocessingParams(missing_values_params={"features": {}})
    assert rec.ohe_used_categories is None and rec.missing_values_params == {"features": {}}
    rec.ae_feature_classes = [["a"]]


@pytest.mark.parametrize("positions, moved, expected", [
    ([0, 2, 5], [1, 3], [0, 1, 3]),
    ([5], [1, 3], [3]),
    ([1, 2], [1], [1]),  # a moved column is no longer a feature
    ([4, 0], None, [4, 0]),
])
def test_update_col_indexes(positions, moved, expected):
    assert _update_col_indexes(positions, moved) == expected
