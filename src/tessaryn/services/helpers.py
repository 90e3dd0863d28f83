"""Helpers of the services.

`JSONEncoderExtra` is the JSON encoder of a saved service's parameters: it
writes what plain JSON lacks as plain values that the plain JSON reader
gives back.  Paths become their text, NumPy scalars and arrays plain numbers
and lists, dtypes and types their names, and parameter records (objects with
`to_json()` or `to_dict()`, and dataclasses) objects of their fields, which
their classes accept back as keyword arguments.

`get_model_name` gives the class name of a model object or class.  The
three `is_*_installed` tests look for an optional boosting library without
importing it.  `refuse_data_in_fit` wraps a service's `fit`, which trains on
the service's coreset, so that data given to it is refused with a message
that says what to call instead.  `encode_like_build` brings the rows a user
hands to `predict` into the form the service's store gave its model.
"""
import copy
import dataclasses
import functools
import importlib.util
import json
import os

import numpy as np

__all__ = ["JSONEncoderExtra", "get_model_name", "is_xgb_installed", "is_lgb_installed",
           "is_catboost_installed", "FIT_TAKES_NO_DATA", "is_data", "refuse_data_in_fit",
           "encode_like_build", "label_classes"]

# What a service's fit says when it is given data.
FIT_TAKES_NO_DATA = ("fit takes no data: the model is trained on the service's coreset. Build the "
                     "service first (build(X, y), build_from_df(df) or build_from_file(path)), "
                     "then call fit() with model keyword arguments only; predict(X) takes the "
                     "data to predict.")


def is_data(value):
    """Whether `value` is rows of data (an array, a data frame or series, a
    list or tuple of values) rather than an operation's own argument."""
    return (hasattr(value, "shape") and hasattr(value, "ndim")) or isinstance(value, (list, tuple))


def refuse_data_in_fit(fit):
    """`fit` refusing data given as its first positional argument with
    `FIT_TAKES_NO_DATA` (a TypeError); every other call goes through as it
    is, with `fit`'s own checks, and `fit`'s signature is kept."""

    @functools.wraps(fit)
    def fit_on_coreset(self, *args, **kwargs):
        if args and is_data(args[0]):
            raise TypeError(FIT_TAKES_NO_DATA)
        return fit(self, *args, **kwargs)

    return fit_on_coreset


class JSONEncoderExtra(json.JSONEncoder):
    """A JSON encoder for paths, NumPy values and parameter records."""

    def default(self, o):
        if isinstance(o, os.PathLike):
            return os.fspath(o)
        if isinstance(o, np.generic):
            return o.item()
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, np.dtype):
            return str(o)
        if isinstance(o, type):
            return o.__name__
        for method in ("to_json", "to_dict"):
            f = getattr(o, method, None)
            if callable(f):
                return f()
        if dataclasses.is_dataclass(o):
            return {f.name: getattr(o, f.name) for f in dataclasses.fields(o)}
        return super().default(o)


def get_model_name(model):
    """The class name of `model`, a model object or a model class."""
    cls = model if isinstance(model, type) else type(model)
    return cls.__name__


def _installed(name):
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def is_xgb_installed():
    """Whether XGBoost can be imported (it is not imported here)."""
    return _installed("xgboost")


def is_lgb_installed():
    """Whether LightGBM can be imported (it is not imported here)."""
    return _installed("lightgbm")


def is_catboost_installed():
    """Whether CatBoost can be imported (it is not imported here)."""
    return _installed("catboost")


def encode_like_build(service, X):
    """`X` as a service's fitted model takes it: the feature columns the service
    was built with, encoded as its store encodes them.

    A data frame is matched by column name (other columns, such as the
    target, the index or the properties, are ignored); an array is taken
    by position and holds the features, or the features with the datetime
    columns that the build moved to the properties.  Categories are coded
    with the codes of the build; a category the build did not see gets a
    missing value.  The store's categories are not changed."""
    import pandas as pd

    dm = service.data_manager
    dp = dm.data_params
    dpi = dm.data_params_internal
    fields = list(dp.features or []) if dp is not None else []
    names = [f.name for f in fields]
    if isinstance(X, pd.DataFrame):
        if not names:
            raise ValueError("The service knows no feature names: build it from a data frame, "
                             "or pass an array of features")
        X = dm._run_transform_before(X)
        missing = [name for name in names if name not in X.columns]
        if missing:
            raise ValueError(f"The frame lacks the feature column(s) {missing} that the service "
                             "was built with; columns are matched by name")
        frame = X.loc[:, names].copy()
        context = getattr(dp, "transform_context", None) or {}
        default = getattr(dp, "feature_transform_default", None)
        for field in fields:
            transform = field.transform or default
            if transform is not None:
                context["feature_name"] = field.name
                frame[field.name] = transform.run_transform(X, context)
        after = getattr(dp, "data_transform_after", None)
        if after:
            frame = after.run_transform(frame, context)
    else:
        arr = np.asarray(X)
        if arr.ndim == 1:
            arr = arr.reshape(1, -1)
        if arr.ndim != 2:
            raise ValueError(f"X must be a data frame or a two-dimensional array, got {arr.ndim} "
                             "dimensions")
        n_features = len(names) if names else None
        moved = list(getattr(dpi, "calculated_props_", None) or [])
        if n_features is not None and moved and arr.shape[1] == n_features + len(moved):
            arr = np.delete(arr, moved, axis=1)
        if n_features is not None and arr.shape[1] != n_features:
            raise ValueError(f"X has {arr.shape[1]} columns; the service was built with "
                             f"{n_features} features ({names})")
        frame = pd.DataFrame(arr, columns=names or None)
    cats = list(getattr(dpi, "categorical_features_", None) or [])
    if cats:
        # The encoder registers the categories it meets: it works on a copy
        # of the build's categories, and codes it made up become missing.
        used = dpi.used_categories_
        dpi.used_categories_ = copy.deepcopy(used)
        try:
            frame = dm._encode_categorical_data(frame)
        finally:
            dpi.used_categories_ = used
        for pos in cats:
            known = [v for v in (used or {}).get(str(pos), {}).values() if v == v]
            column = pd.to_numeric(frame.iloc[:, pos], errors="coerce").to_numpy(dtype=float)
            column[~np.isin(column, np.asarray(known, dtype=float))] = np.nan
            frame.isetitem(pos, column)
    frame = dm._preprocess_bool_df(frame)
    for i, dtype in enumerate(frame.dtypes):
        if not pd.api.types.is_float_dtype(dtype) or not isinstance(dtype, np.dtype):
            frame.isetitem(i, pd.to_numeric(frame.iloc[:, i], errors="raise").astype(float))
    return frame.to_numpy(dtype=float)


def label_classes(values):
    """The distinct labels in `values`, sorted when they compare; a target of
    mixed kinds keeps object dtype so that 1 and "1" stay apart."""
    arr = np.asarray(values)
    try:
        return np.unique(arr)
    except TypeError:
        return np.array(list(dict.fromkeys(arr.tolist())), dtype=object)
