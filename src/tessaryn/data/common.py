"""Records that describe the data of a service.

- `Dataset`: the rows of one chunk or node: indices, features, target, sample
  weights, properties and the original (unprocessed) rows.
- Fields: `FeatureField`, `TargetField`, `PropertyField`, `IndexField` and the
  generated index kinds `DefaultIndexField`, `SeqIndexField` (running integer
  numbers) and `UUIDIndexField` (random UUID texts).  A field has a `name`, a
  `dtype` (None until known) and an optional `transform`, an object whose
  `run_transform(data, transform_context)` computes the field's values.
- `DataParams`: the user's description of the data and its encoding settings.
- `DataParamsInternal`: what the data manager learns from the data.
- `DMSchema` and its storage kinds `DMSchemaHDF5`, `DMSchemaSql`,
  `DMSchemaSqlite`: the data parameters, the internal parameters and the column
  layouts (`DatasetSchema`, `Column`) of a data manager, with `to_dict()` for
  saving.

The encoding records the data layer reads, `CategoricalEncoding`,
`CATEGORICAL_INFREQUENT` and `PreprocessingParams`, are defined here too,
below the services that hand them to the data manager; their public home
is `tessaryn.services.common`, which names them (and where a pickle finds
them), so they are not listed in this module's `__all__`.

Every record accepts its own `to_dict()` form back: `DMSchema(**schema.to_dict())`
(and the storage kinds likewise) rebuilds the data parameters, their fields
with NumPy dtypes, the generated index with the value it numbers from next,
the internal parameters and the column layouts, so that a store loaded from a
save reads as before and goes on numbering rows where it stopped.  A field
transform other than a generated index is not rebuilt from its dictionary
(nothing saved is turned into code): it comes back as None.

A generated index numbers rows with a counter held by the index field's
transform, not by the transform context that each build starts afresh, so
successive builds of one service continue the numbering and never hand out an
index value twice.  Copies of the data parameters share that counter.
"""
import os
import uuid
from collections import namedtuple
from dataclasses import dataclass, field, fields, is_dataclass
from typing import Any, Optional

import numpy as np

__all__ = [
    "Dataset",
    "Column",
    "DatasetSchema",
    "BaseField",
    "FeatureField",
    "TargetField",
    "PropertyField",
    "SampleWeightField",
    "IndexField",
    "SeqIndexField",
    "DefaultIndexField",
    "UUIDIndexField",
    "DataParams",
    "DataParamsInternal",
    "DMSchema",
    "DMSchemaHDF5",
    "DMSchemaSql",
    "DMSchemaSqlite",
]

Dataset = namedtuple(
    "Dataset",
    ["ind", "X", "y", "sample_weight", "props", "orig", "orig_target"],
    defaults=(None,) * 7,
)
Dataset.__doc__ = """Rows of one chunk or node; every field defaults to None.

Parameters
----------
ind : array-like of shape (n_samples,)
    The index value of each row.
X : array-like of shape (n_samples, n_features)
    The features.
y : array-like of shape (n_samples,), optional
    The target.
sample_weight : array-like of shape (n_samples,), optional
    A weight per row.
props : array-like of shape (n_samples, n_properties), optional
    Properties: columns kept with the rows but not used as features.
orig, orig_target : optional
    The rows and targets in their original form, when they are kept.
"""


def _plain(value):
    """`value` in a form that JSON can write: records become dictionaries,
    dtypes and types their names, NumPy values plain numbers and lists; a
    value of any other kind (a callable, for one) becomes None."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, np.dtype):
        return str(value)
    if isinstance(value, type):
        return np.dtype(value).name if issubclass(value, (np.generic, int, float, bool, complex)) else value.__name__
    if hasattr(value, "to_dict"):
        return value.to_dict()
    if is_dataclass(value):
        return {f.name: _plain(getattr(value, f.name)) for f in fields(value)}
    return None


def _dtype_from(value):
    """A dtype written as text (its `to_dict()` form) as a NumPy dtype; text
    NumPy does not know, and every other value, unchanged."""
    if isinstance(value, str):
        try:
            return np.dtype(value)
        except (TypeError, ValueError, SyntaxError):
            return value
    return value


@dataclass
class Column:
    """One column of a stored table: its name and dtype."""

    name: Any = None
    dtype: Any = None

    def __post_init__(self):
        self.dtype = _dtype_from(self.dtype)


def _column_from(value):
    return Column(**value) if isinstance(value, dict) else value


def _columns_from(value):
    if isinstance(value, list) and any(isinstance(v, dict) for v in value):
        return [_column_from(v) for v in value]
    return value


@dataclass
class DatasetSchema:
    """Column layout of a stored table."""

    index_col: Any = None
    features_cols: list = field(default_factory=list)
    target_col: Any = None
    properties_cols: Optional[list] = None
    columns: list = field(default_factory=list)
    table_name: str = "data"

    def __post_init__(self):
        self.index_col = _column_from(self.index_col)
        self.features_cols = _columns_from(self.features_cols)
        self.target_col = _column_from(self.target_col)
        self.properties_cols = _columns_from(self.properties_cols)
        self.columns = _columns_from(self.columns)


def _dataset_schema_from(value, **defaults):
    return DatasetSchema(**{**defaults, **value}) if isinstance(value, dict) else value


# --- fields


class BaseField:
    """A named column of the user's data, with its dtype and optional transform."""

    def __init__(self, name=None, dtype=None, transform=None):
        self.name = name
        self.dtype = dtype
        self.transform = transform

    def set_dtype(self, dtype):
        self.dtype = dtype

    @classmethod
    def from_any(cls, description):
        """A field of this class from a name, a dictionary of its arguments or a
        field (returned as it is)."""
        if isinstance(description, BaseField):
            return description
        if isinstance(description, dict):
            return cls(**description)
        if isinstance(description, str):
            return cls(name=description)
        raise TypeError(f"Cannot make a {cls.__name__} from {type(description).__name__}")

    def to_dict(self):
        d = {"name": _plain(self.name), "dtype": _plain(self.dtype)}
        transform = getattr(self.transform, "to_dict", None)
        d["transform"] = transform() if transform is not None else None
        return d

    def __eq__(self, other):
        return type(self) is type(other) and self.__dict__ == other.__dict__

    __hash__ = None

    def __repr__(self):
        args = ", ".join(f"{k}={v!r}" for k, v in self.__dict__.items())
        return f"{type(self).__name__}({args})"


class FeatureField(BaseField):
    """A feature column; `categorical` and `array` declare its kind."""

    def __init__(self, name=None, dtype=None, transform=None, categorical=False, array=False):
        super().__init__(name, dtype, transform)
        self.categorical = categorical
        self.array = array

    def to_dict(self):
        d = super().to_dict()
        d.update(categorical=self.categorical, array=self.array)
        return d


class TargetField(BaseField):
    """The target column."""


class PropertyField(BaseField):
    """A column kept with the rows but not used to build coresets or models."""


class SampleWeightField(BaseField):
    """The sample-weight column."""


class IndexField(BaseField):
    """The column of row indices."""


class _RunningIndex:
    """Numbers the rows it is given with consecutive integers, continuing from
    one call to the next.  Copies share the counter, so no copy of the data
    parameters can hand out a number twice."""

    def __init__(self, start=0):
        self.next_value = int(start)

    def run_transform(self, data, transform_context=None):
        n = len(data)
        out = np.arange(self.next_value, self.next_value + n, dtype=np.int64)
        self.next_value += n
        return out

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def to_dict(self):
        return {"kind": "sequence", "next_value": self.next_value}


class _UUIDIndex:
    """Gives every row a new random UUID text."""

    def run_transform(self, data, transform_context=None):
        return np.array([uuid.uuid4().hex for _ in range(len(data))], dtype=object)

    def to_dict(self):
        return {"kind": "uuid"}


def _index_field_from(description):
    """The index field of a `to_dict()` form: its transform's kind tells the
    generated kinds apart, and a running index goes on from its saved
    `next_value`."""
    d = dict(description)
    transform = d.pop("transform", None)
    d["dtype"] = _dtype_from(d.get("dtype"))
    kind = transform.get("kind") if isinstance(transform, dict) else None
    if kind == "sequence":
        return SeqIndexField(start=transform.get("next_value") or 0, **d)
    if kind == "uuid":
        return UUIDIndexField(**d)
    return IndexField(**d)


def _field_from(cls, description):
    """A field of class `cls` from its `to_dict()` form (any other value is
    returned as it is).  A transform given as a dictionary is not rebuilt."""
    if not isinstance(description, dict):
        return description
    if cls is IndexField:
        return _index_field_from(description)
    d = dict(description)
    if isinstance(d.get("transform"), dict):
        d["transform"] = None
    d["dtype"] = _dtype_from(d.get("dtype"))
    return cls(**d)


class SeqIndexField(IndexField):
    """Generated index: consecutive integers from 0, continued across chunks and builds."""

    def __init__(self, name="index_column", dtype=None, transform=None, start=0):
        super().__init__(name, dtype, transform if transform is not None else _RunningIndex(start))


class DefaultIndexField(SeqIndexField):
    """The generated index used when nothing else is configured."""


class UUIDIndexField(IndexField):
    """Generated index: a random UUID text per row."""

    def __init__(self, name="index_column", dtype=None, transform=None):
        super().__init__(name, dtype, transform if transform is not None else _UUIDIndex())


# --- data parameters


@dataclass
class DataParams:
    """The user's description of the data and of its preprocessing.

    Parameters
    ----------
    features : list, optional
        The feature columns: names, or dictionaries such as
        ``{"name": "age", "categorical": True}``; by default every column
        that is not the target, the index, a weight or a property.
    properties : list, optional
        Columns kept with the rows but not used as features.
    target : dict, optional
        The target column, such as ``{"name": "label"}``.
    sample_weight : dict, optional
        The column of row weights, such as ``{"name": "w"}``.
    index : dict, optional
        The index column, such as ``{"name": "id"}``; by default rows are
        numbered in the order they arrive.
    n_instances : int, optional
        The number of rows expected in all.
    n_classes : int, optional
        The number of classes expected in the target.
    is_classification : bool, default False
        Whether the target holds classes.
    cat_encoding_method : str, optional
        How categorical features are encoded for models ("OHE", "TE",
        "MIXED", ...); by default the service chooses.
    categorical_features : list, optional
        Columns to treat as categorical, by name or position.
    array_features : list, optional
        Columns whose cells hold lists of values.
    detect_categorical : bool, default True
        Treat text and category columns as categorical without being told.
    detect_missing : bool, default True
        Look for missing values and handle them.
    drop_rows_below : float, default 0.0
        Drop the rows with missing values when they are fewer than this
        share of the rows.
    drop_cols_above : float, default 1.0
        Drop the columns with a larger share of missing values than this.
    datetime_to_properties : bool, default True
        Move date and time columns to the properties.
    columns_to_features : bool or dict, default False
        Take the columns not named elsewhere as features (True), or the
        columns a dictionary selects (``{"include": [...], "exclude": [...]}``).
    save_orig : bool, default False
        Keep the rows in their original form too.
    seq_column : dict, optional
        The sequence column (such as a date), with its granularity and
        format, for building and asking by sequence range.
    transform_context : dict, optional
        A dictionary handed to every transform.
    data_transform_before : transform, optional
        A transform of the whole frame before the columns are taken.
    feature_transform_default : transform, optional
        The transform of a feature that names none of its own.
    data_transform_after : transform, optional
        A transform of the features after the feature transforms.
    ohe_max_categories : int, default 100
        One-hot encoding keeps at most this many categories per feature.
    ohe_min_frequency : float, default 0.01
        One-hot encoding groups the categories rarer than this share.
    te_cv : int, default 5
        Folds of the target encoding.
    te_random_state : int, optional
        Seed of the target encoding's folds.
    favor_ohe_num_cats_thresh : int, default 50
        With mixed encoding: features with fewer categories than this are
        one-hot encoded.
    favor_ohe_vol_pct_thresh : float, default 0.8
        With mixed encoding: the share of the one-hot volume under which
        one-hot encoding is preferred.
    array_max_categories : int, default 100
        The most values per array feature that are encoded.
    array_min_frequency : float, default 0.0
        Array values rarer than this share are grouped.
    """

    features: Optional[list] = None
    properties: Optional[list] = None
    target: Any = None
    sample_weight: Any = None
    index: Any = None
    n_instances: Optional[int] = None
    n_classes: Optional[int] = None
    is_classification: bool = False
    cat_encoding_method: Optional[str] = None
    categorical_features: Optional[list] = None
    array_features: Optional[list] = None
    detect_categorical: bool = True
    detect_missing: bool = True
    drop_rows_below: float = 0.0
    drop_cols_above: float = 1.0
    datetime_to_properties: bool = True
    columns_to_features: Any = False
    save_orig: bool = False
    seq_column: Optional[dict] = None
    transform_context: dict = field(default_factory=dict)
    data_transform_before: Any = None
    feature_transform_default: Any = None
    data_transform_after: Any = None
    ohe_max_categories: int = 100
    ohe_min_frequency: float = 0.01
    te_cv: int = 5
    te_random_state: Optional[int] = None
    favor_ohe_num_cats_thresh: int = 50
    favor_ohe_vol_pct_thresh: float = 0.8
    array_max_categories: int = 100
    array_min_frequency: float = 0.0

    def __post_init__(self):
        # Columns written as names or as dictionaries (the to_dict() form)
        # become fields.
        for name, cls in (("features", FeatureField), ("properties", PropertyField)):
            value = getattr(self, name)
            if isinstance(value, (list, tuple)) and any(isinstance(v, (dict, str)) for v in value):
                setattr(self, name, [cls(name=v) if isinstance(v, str) else _field_from(cls, v)
                                     for v in value])
        for name, cls in (("target", TargetField), ("sample_weight", SampleWeightField),
                          ("index", IndexField)):
            if isinstance(getattr(self, name), str):
                # a bare column name would fail much later, where the field's name is read
                text = getattr(self, name)
                raise TypeError(f"data_params {name!r} takes a field description, not the text "
                                f"{text!r}: write {{{name!r}: {{'name': {text!r}}}}}")
            if isinstance(getattr(self, name), dict):
                setattr(self, name, _field_from(cls, getattr(self, name)))

    def to_dict(self):
        """The parameters as a dictionary of plain values that JSON can write.

        Returns
        -------
        dict
        """
        return {f.name: _plain(getattr(self, f.name)) for f in fields(self)}


@dataclass
class DataParamsInternal:
    """What the data manager learns from the data; empty until it is set."""

    array_features_: Optional[list] = None
    categorical_features_: Optional[list] = None
    bool_features_: list = field(default_factory=list)
    calculated_props_: Optional[list] = None
    used_categories_: Optional[dict] = None
    y_mixed_types: bool = False
    aggregated_missing_replacements: Optional[list] = None
    seq_column_: Any = None
    seq_column_location_: Optional[str] = None
    seq_granularity_: Any = None
    # The saved form of a callable granularity, kept by the HDF5 store.
    seq_granularity_serialized_: Any = None
    seq_datetime_format: Optional[str] = None
    seq_chunk_by: Any = None
    seq_every_build: Any = None
    # First value a generated running index may hand out next, kept by the
    # manager so that a replaced index field cannot restart the numbering.
    generated_index_next_: Optional[int] = None

    def to_dict(self):
        return {f.name: _plain(getattr(self, f.name)) for f in fields(self)}


# --- schemas


class DMSchema:
    """Everything a data manager knows about its data: the data parameters, the
    internal data parameters, the layout of the stored rows (`dataset_schema`)
    and of the original rows (`data_schema`), and the storage switches."""

    def __init__(self, working_directory=None, data_params=None, data_params_internal=None,
                 dataset_schema=None, data_schema=None, save_dataset=True, node_metadata_func=None):
        # Each part may come as its to_dict() form.
        if isinstance(data_params, dict):
            data_params = DataParams(**data_params)
        if isinstance(data_params_internal, dict):
            data_params_internal = DataParamsInternal(**data_params_internal)
        dataset_schema = _dataset_schema_from(dataset_schema)
        data_schema = _dataset_schema_from(data_schema, table_name="orig")
        self.working_directory = working_directory
        self.data_params = data_params if data_params is not None else DataParams()
        self._data_params_internal = (data_params_internal if data_params_internal is not None
                                      else DataParamsInternal())
        self.dataset_schema = dataset_schema if dataset_schema is not None else DatasetSchema()
        self.data_schema = data_schema if data_schema is not None else DatasetSchema(table_name="orig")
        self.save_dataset = save_dataset
        self.node_metadata_func = node_metadata_func

    @property
    def data_params_internal(self):
        return self._data_params_internal

    @property
    def save_orig(self):
        """Whether original rows are kept; the data parameters' `save_orig`."""
        return self.data_params.save_orig

    @save_orig.setter
    def save_orig(self, value):
        self.data_params.save_orig = value

    def to_dict(self):
        """The schema as a new dictionary of plain values (JSON-writable)."""
        return {
            "working_directory": _plain(str(self.working_directory) if self.working_directory else None),
            "save_dataset": bool(self.save_dataset),
            "data_params": self.data_params.to_dict(),
            "data_params_internal": self.data_params_internal.to_dict(),
            "dataset_schema": _plain(self.dataset_schema),
            "data_schema": _plain(self.data_schema),
        }


def _store_file(working_directory, db_file, file_name):
    if db_file:
        return str(db_file)
    return os.path.join(str(working_directory), file_name) if working_directory else None


class DMSchemaHDF5(DMSchema):
    """Schema of the HDF5 store; `db_file` is the store file.

    Parameters
    ----------
    working_directory : str or path-like, optional
        The folder the store works in.
    db_file : str or path-like, optional
        The HDF5 file; by default ``data.h5`` in `working_directory`.
    **kwargs
        Passed to `DMSchema` (`data_params`, `save_dataset`, ...).
    """

    # The file's name in the working directory when `db_file` is not given.
    _default_file = "data.h5"

    def __init__(self, working_directory=None, db_file=None, **kwargs):
        super().__init__(working_directory=working_directory, **kwargs)
        self.db_file = _store_file(working_directory, db_file, self._default_file)

    def to_dict(self):
        """The schema as a new dictionary of plain values (JSON-writable),
        with the store file."""
        d = super().to_dict()
        d["db_file"] = self.db_file
        return d


class DMSchemaSql(DMSchema):
    """Schema of an SQL store; `db_file` and `in_memory` locate the database.

    Parameters
    ----------
    working_directory : str or path-like, optional
        The folder the store works in.
    db_file : str or path-like, optional
        The database file; by default ``data.db`` in `working_directory`.
        A store kept in memory writes this file when saved.
    in_memory : bool, default False
        Keep the database in memory instead of in `db_file`.
    **kwargs
        Passed to `DMSchema` (`data_params`, `save_dataset`, ...).
    """

    # The file's name in the working directory when `db_file` is not given.
    _default_file = "data.db"

    def __init__(self, working_directory=None, db_file=None, in_memory=False, **kwargs):
        super().__init__(working_directory=working_directory, **kwargs)
        self.in_memory = in_memory
        # An in-memory store keeps the file name too: a save writes that file.
        self.db_file = _store_file(working_directory, db_file, self._default_file)

    def to_dict(self):
        """The schema as a new dictionary of plain values (JSON-writable),
        with the database's location."""
        d = super().to_dict()
        d.update(db_file=self.db_file, in_memory=bool(self.in_memory))
        return d


class DMSchemaSqlite(DMSchemaSql):
    """Schema of the SQLite store.

    Parameters
    ----------
    working_directory : str or path-like, optional
        The folder the store works in.
    db_file : str or path-like, optional
        The SQLite file; by default ``data.db`` in `working_directory`.
        A store kept in memory writes this file when saved.
    in_memory : bool, default False
        Keep the database in memory instead of in `db_file`.
    **kwargs
        Passed to `DMSchema` (`data_params`, `save_dataset`, ...).
    """


# ------------------------------------------------------------ encoding records
# Defined in the data layer, which reads them while it preprocesses; the
# services re-export them from `tessaryn.services.common`, their public home.

_SERVICES_COMMON = "tessaryn.services.common"


class CategoricalEncoding:
    """Categorical encoding methods and the settings key of the method."""

    ENCODING_METHOD_KEY = "method"
    OHE = "OHE"
    TE = "TE"
    MIXED = "MIXED"
    NOTHING = "NOTHING"
    TE_DEFAULT_CV = 5


CategoricalEncoding.__module__ = _SERVICES_COMMON

CATEGORICAL_INFREQUENT = "infrequent"


@dataclass
class PreprocessingParams:
    """Fitted preprocessing state; every field is None until a run sets it."""

    missing_values_params: Any = None
    ohe_cat_features_idxs: Any = None
    ohe_used_categories: Any = None
    te_cat_features_idxs: Any = None
    te_used_categories: Any = None
    te_target_type: Any = None
    te_classes: Any = None
    te_target_mean: Any = None
    te_encodings: Any = None
    ae_feature_classes: Any = None

    def to_dict(self):
        """The fields as a new dictionary, in declaration order (values not copied)."""
        return {f.name: getattr(self, f.name) for f in fields(self)}


PreprocessingParams.__module__ = _SERVICES_COMMON
