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
that says what to call instead.
"""
import dataclasses
import functools
import importlib.util
import json
import os

import numpy as np

__all__ = ["JSONEncoderExtra", "get_model_name", "is_xgb_installed", "is_lgb_installed",
           "is_catboost_installed", "FIT_TAKES_NO_DATA", "is_data", "refuse_data_in_fit"]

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
