"""Helpers of the services.

`JSONEncoderExtra` is the JSON encoder of a saved service's parameters: it
writes what plain JSON lacks as plain values that the plain JSON reader
gives back.  Paths become their text, NumPy scalars and arrays plain numbers
and lists, dtypes and types their names, and parameter records (objects with
`to_json()` or `to_dict()`, and dataclasses) objects of their fields, which
their classes accept back as keyword arguments.

`get_model_name` gives the class name of a model object or class.  The
three `is_*_installed` tests look for an optional boosting library without
importing it.
"""
import dataclasses
import importlib.util
import json
import os

import numpy as np

__all__ = ["JSONEncoderExtra", "get_model_name", "is_xgb_installed", "is_lgb_installed",
           "is_catboost_installed"]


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
