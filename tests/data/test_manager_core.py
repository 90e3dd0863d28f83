"""DataManagerBase construction, schema properties, default index field,
working directory, DataManagerMem, module functions and data-parameter
generation."""
import datetime
import pathlib

import numpy as np
import pandas as pd
import pytest

from tessaryn.configuration import TessarynConfiguration
from tessaryn.data import manager
from tessaryn.data.common import (
    Column,
    DataParams,
    DataParamsInternal,
    DatasetSchema,
    DefaultIndexField,
    DMSchema,
    DMSchemaHDF5,
    FeatureField,
    IndexField,
    SeqIndexField,
    TargetField,
    UUIDIndexField,
)
from tessaryn.data.manager import (
    DataManagerBase,
    DataManagerMem,
    _is_datetime,
    get_min_data_cells_for_parallel_build,
)


@pytest.fixture(autouse=True)
def clean_configuration():
    TessarynConfiguration.reset()
    yield
    TessarynConfiguration.reset()


def set_index_config(value):
    TessarynConfiguration().set_param("default_index_column", value)


class RecordingSchema(DMSchema):
    """A schema class that remembers how it was called."""

    calls = []

    def __init__(self, *args, **kwargs):
        type(self).calls.append((args, kwargs))
        super().__init__(*args, **kwargs)


class FalsySchema(DMSchema):
    def __bool__(self):
        return False


# ------------------------------------------------------------ construction


def test_defaults_without_arguments():
    dm = DataManagerBase()
    assert type(dm.schema) is DMSchema
    assert dm.working_directory is None
    assert dm.n_jobs is None and dm.verbose == 1
    assert dm.default_index_column_cls is DefaultIndexField
    assert DataManagerMem().support_save is False and DataManagerBase.support_save is True
    assert DataManagerBase.schema_cls is DMSchema and DataManagerBase.data_params_cls is DataParams


@pytest.mark.parametrize("working_directory", [None, "some/dir", pathlib.Path("p")])
def test_schema_built_from_the_class_attribute_of_the_subclass(working_directory):
    RecordingSchema.calls = []
    sub = type("Sub", (DataManagerBase,), {"schema_cls": RecordingSchema})
    dm = sub(working_directory=working_directory)
    assert type(dm.schema) is RecordingSchema
    assert RecordingSchema.calls == [((), {"working_directory": working_directory})]
    # stored as given: no conversion to text in the constructor
    assert dm.working_directory is working_directory


def test_given_schema_is_kept_and_not_told_the_working_directory():
    schema = DMSchema(working_directory="old")
    dm = DataManagerBase(schema, "new")
    assert dm.schema is schema and schema.working_directory == "old"
    assert dm.working_directory == "new"
    assert DataManagerBase(schema=schema).schema is schema


@pytest.mark.parametrize("cls", [DataManagerBase, DataManagerMem])
def test_a_schema_given_as_a_dictionary_is_made_a_schema(cls):
    given = DMSchema(data_params=DataParams(target={"name": "label"})).to_dict()
    dm = cls(given)
    assert type(dm.schema) is DMSchema
    assert dm.data_params.target.name == "label" and dm.data_params_internal is not None
    with pytest.raises(TypeError, match="to_dict\\(\\) form of DMSchema.*colour"):
        cls({"colour": "red"})


def test_falsy_schema_is_replaced():
    schema = FalsySchema()
    dm = DataManagerBase(schema, working_directory="w")
    assert dm.schema is not schema and type(dm.schema) is DMSchema
    assert dm.schema.working_directory == "w"


def test_hdf5_like_subclass_gets_its_own_classes():
    sub = type("Store", (DataManagerBase,),
               {"schema_cls": DMSchemaHDF5, "default_index_column_cls": SeqIndexField})
    dm = sub()
    assert type(dm.schema) is DMSchemaHDF5 and dm.default_index_column_cls is SeqIndexField


# ------------------------------------------------------------ default index field


@pytest.mark.parametrize("value, expected", [
    (None, DefaultIndexField),
    ("", DefaultIndexField),
    ("uuid", UUIDIndexField),
    ("sequence", SeqIndexField),
])
def test_default_index_column_from_configuration(value, expected):
    set_index_config(value)
    dm = DataManagerBase()
    assert dm.default_index_column_cls is expected
    assert dm.get_default_index_column() is expected


@pytest.mark.parametrize("value", ["UUID", "Sequence", "seq", " uuid"])
def test_unknown_default_index_column_stops_construction(value):
    set_index_config(value)
    with pytest.raises(RuntimeError) as info:
        DataManagerBase()
    assert str(info.value) == "Unable to resolve default_index_column: " + value
    with pytest.raises(RuntimeError, match="Unable to resolve"):
        DataManagerMem()


def test_configuration_is_read_at_every_call_and_empty_returns_the_objects_choice():
    set_index_config("uuid")
    dm = DataManagerBase()
    set_index_config("sequence")
    assert dm.default_index_column_cls is UUIDIndexField  # chosen at construction
    assert dm.get_default_index_column() is SeqIndexField
    set_index_config(None)
    assert dm.get_default_index_column() is UUIDIndexField  # the object's, not the class's


def test_configuration_class_is_looked_up_when_called(monkeypatch):
    class Config:
        def get_param_str(self, key):
            assert key == "default_index_column"
            return "sequence"

    monkeypatch.setattr(manager, "TessarynConfiguration", Config)
    assert DataManagerBase().default_index_column_cls is SeqIndexField


# ------------------------------------------------------------ schema properties


@pytest.fixture
def dm():
    d = DataManagerBase()
    d.dataset_schema = DatasetSchema(
        index_col=Column("idx"),
        features_cols=[Column("a"), Column("b")],
        target_col=Column("t"),
        properties_cols=[Column("p")],
    )
    return d


def test_schema_parts_read_and_write_through(dm):
    params = DataParams(n_classes=3, n_instances=10, save_orig=True)
    dm.data_params = params
    assert dm.schema.data_params is params
    assert (dm.n_classes, dm.n_instances, dm.save_orig) == (3, 10, True)
    params.n_classes = 4  # no caching
    assert dm.n_classes == 4

    internal = DataParamsInternal()
    dm.data_params_internal = internal
    assert dm.schema._data_params_internal is internal
    assert dm.data_params_internal is internal

    ds = DatasetSchema(features_cols=[Column("x")])
    dm.dataset_schema = ds
    assert dm.schema.dataset_schema is ds and dm.features_cols == ["x"]


def test_column_name_properties(dm):
    assert dm.index_col == "idx"
    assert dm.features_cols == ["a", "b"] and dm.n_features == 2
    assert dm.features_cols is not dm.features_cols  # a new list each time
    assert dm.properties_cols == ["p"] and dm.target_col == "t"

    col = Column("other")
    dm.index_col = col
    assert dm.dataset_schema.index_col is col and dm.index_col == "other"

    dm.dataset_schema.features_cols.append(Column("c"))
    assert dm.features_cols == ["a", "b", "c"] and dm.n_features == 3


@pytest.mark.parametrize("props, expected", [(None, None), ([], []), ([Column("q")], ["q"])])
def test_properties_cols(dm, props, expected):
    dm.dataset_schema.properties_cols = props
    assert dm.properties_cols == expected


@pytest.mark.parametrize("target", [None, False])
def test_target_col_absent(dm, target):
    dm.dataset_schema.target_col = target
    assert dm.target_col is None


def test_derived_properties_read_through_the_objects_own_properties():
    ds = DatasetSchema(index_col=Column("i"), features_cols=[Column("f")], target_col=Column("y"))
    params = DataParams(n_classes=7)

    class Sub(DataManagerBase):
        dataset_schema = property(lambda self: ds)
        data_params = property(lambda self: params)

    dm = Sub()
    assert (dm.index_col, dm.features_cols, dm.n_features, dm.target_col) == ("i", ["f"], 1, "y")
    assert dm.n_classes == 7

    class Fewer(DataManagerBase):
        features_cols = property(lambda self: ["only"])

    assert Fewer().n_features == 1


@pytest.mark.parametrize("used, expected", [
    (None, None),
    ({}, None),
    ({"0": {}}, 2),  # never 0, the missing-value code
    ({"0": {}, "y": {}}, 2),
    ({"0": {"a": 1}}, 2),
    ({"0": {"a": 0, "b": 1, "c": 2}, "2": {"x": 0}}, 6),
    ({"1": {"x": 0}, "y": {0: 0, 1: 1}}, 4),
])
def test_infrequent_encoding(dm, used, expected):
    dm.data_params_internal.used_categories_ = used
    result = dm.infrequent_encoding
    assert result == expected and (expected is None or type(result) is int)


@pytest.mark.parametrize("given, stored", [
    (pathlib.Path("a") / "b", str(pathlib.Path("a") / "b")),
    ("text", "text"),
    ("", ""),
    (None, None),
])
def test_set_working_directory(given, stored):
    schema = DMSchema(working_directory="kept")
    dm = DataManagerBase(schema)
    assert dm.set_working_directory(given) is None
    assert dm.working_directory == stored and type(dm.working_directory) is type(stored)
    assert schema.working_directory == "kept"


def test_set_working_directory_requires_its_argument():
    with pytest.raises(TypeError):
        DataManagerBase().set_working_directory()


def test_prepare_schema_is_marked_abstract_but_not_enforced():
    assert DataManagerBase._prepare_schema.__isabstractmethod__
    sub = type("Sub", (DataManagerBase,), {})
    assert sub()._prepare_schema() is None


# ------------------------------------------------------------ module level


def test_module_constant_and_its_accessor(monkeypatch):
    assert manager.MIN_DATA_CELLS_FOR_PARALLEL_BUILD == 10_000_000
    assert get_min_data_cells_for_parallel_build() == 10_000_000
    monkeypatch.setattr(manager, "MIN_DATA_CELLS_FOR_PARALLEL_BUILD", 5)
    assert get_min_data_cells_for_parallel_build() == 5


def test_type_variables():
    assert manager.DMSchemaT.__bound__ is DMSchema
    assert manager.DataManagerT.__bound__.__forward_arg__ == "DataManagerBase"


# ------------------------------------------------------------ _is_datetime


def _objects(*values):
    a = np.empty(len(values), dtype=object)
    a[:] = values
    return a


@pytest.mark.parametrize("column, expected", [
    (np.array(["2024-01-01", "2024-02-01"], dtype="datetime64[D]"), True),
    (pd.Series(pd.to_datetime(["2024-01-01", "2024-01-02"])), True),
    (pd.Series(pd.to_datetime(["2024-01-01"]).tz_localize("UTC")), True),
    (_objects(datetime.date(2024, 1, 1), datetime.date(2024, 1, 2)), True),
    (_objects(datetime.time(1, 2), None), True),
    (pd.Series([datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 2)], dtype=object), True),
    (np.array([1.5, 2.0]), False),
    (np.array([1, 2]), False),
    (pd.Series(["red", "green"]), False),
    (_objects("1.5", "2"), False),
    (np.array(["1", "2"]), False),
    (pd.Series([1.0, np.nan]), False),
    # pandas' missing-value marker is a missing number, not a date
    (pd.Series([pd.NA, 1.5], dtype=object), False),
    (_objects(pd.NA, None, "2"), False),
    (_objects(pd.NA, "red"), False),
    (_objects(pd.NA, datetime.date(2024, 1, 1)), True),
    (pd.Series([pd.NA, 1], dtype="Int64"), False),
])
def test_is_datetime(column, expected):
    assert _is_datetime(column) is expected


def test_is_datetime_lets_other_errors_through():
    class Column:
        dtype = np.dtype(object)

        def astype(self, dtype):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        _is_datetime(Column())
    with pytest.raises(AttributeError):
        _is_datetime([1, 2])


# ------------------------------------------------------------ generate_data_params


def test_generate_data_params_without_arguments():
    dp = DataManagerBase.generate_data_params()
    assert type(dp) is DataParams and dp == DataParams()


def test_generate_data_params_is_keyword_only():
    with pytest.raises(TypeError):
        DataManagerBase.generate_data_params(DataParams())


def test_generate_data_params_completes_a_given_record_in_place():
    old = [FeatureField("old")]
    dp = DataParams(features=old)
    out = DataManagerBase.generate_data_params(
        data_params=dp,
        features=["a", {"name": "b", "dtype": "int64"}, FeatureField("c")],
        target="t",
        index={"name": "i"},
        default="float32",
    )
    assert out is dp
    assert [f.name for f in dp.features] == ["a", "b", "c"]
    assert [f.dtype for f in dp.features] == ["float32", "int64", "float32"]
    assert type(dp.target) is TargetField and (dp.target.name, dp.target.dtype) == ("t", "float32")
    assert type(dp.index) is IndexField and (dp.index.name, dp.index.dtype) == ("i", "float32")


@pytest.mark.parametrize("features, target, index", [
    ([], None, None),
    (None, "", {}),
    ([], {}, ""),
])
def test_generate_data_params_empty_descriptions_change_nothing(features, target, index):
    feats, tgt, idx = [FeatureField("a")], TargetField("t"), IndexField("i")
    dp = DataParams(features=feats, target=tgt, index=idx)
    out = DataManagerBase.generate_data_params(data_params=dp, features=features, target=target,
                                               index=index, default="int8")
    assert out is dp and dp.features is feats and dp.target is tgt and dp.index is idx
    assert feats[0].dtype is None


@pytest.mark.parametrize("default", [None, ""])
def test_generate_data_params_without_default_sets_no_dtype(default):
    dp = DataManagerBase.generate_data_params(features=["a"], target="t", default=default)
    assert dp.features[0].dtype is None and dp.target.dtype is None


def test_generate_data_params_falsy_record_gives_a_new_one():
    class Empty(DataParams):
        def __bool__(self):
            return False

    given = Empty()
    dp = DataManagerBase.generate_data_params(data_params=given, target="t")
    assert dp is not given and type(dp) is DataParams and dp.target.name == "t"


def test_generate_data_params_factory_errors_propagate():
    dp = DataParams()
    with pytest.raises(TypeError):
        DataManagerBase.generate_data_params(data_params=dp, target="t", index=3.5)
    assert dp.target.name == "t"  # fields assigned before the failure stay


@pytest.mark.parametrize("manager_cls, file_name", [
    ("tessaryn.data.hdf5.DataManagerHDF5", "data.h5"),
    ("tessaryn.data.sql.DataManagerSqlite", "data.db"),
])
def test_a_store_naming_no_file_keeps_it_in_its_working_directory(tmp_path, manager_cls, file_name):
    import importlib

    from tessaryn import CoresetServiceLG

    module, name = manager_cls.rsplit(".", 1)
    cls = getattr(importlib.import_module(module), name)
    work = tmp_path / "work"
    assert cls(cls.schema_cls(), working_directory=work).db_file == str(work / file_name)
    # A file once fixed, given or by a working directory, stays.
    for dm in (cls(cls.schema_cls(db_file=str(tmp_path / "mine"))), cls(working_directory=work)):
        before = dm.db_file
        dm.set_working_directory(tmp_path / "elsewhere")
        assert dm.db_file == before
    # A service building on a manager made with nothing: the file is in the
    # service's cache directory, and the service saves and loads.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = (X[:, 0] > 0).astype(int)
    dm = cls()
    service = CoresetServiceLG(data_manager=dm, coreset_size=50, coreset_params={"random_state": 0},
                               working_directory=tmp_path).build(X, y)
    assert dm.db_file == str(pathlib.Path(service._cache_dir) / file_name)
    assert pathlib.Path(dm.db_file).is_file()
    loaded = CoresetServiceLG.load(service.save(tmp_path / "saves"))
    assert loaded.get_coreset()[0].tolist() == service.get_coreset()[0].tolist()
