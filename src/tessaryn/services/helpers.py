"""Helpers of the services.

`JSONEncoderExtra` is the JSON encoder of a saved service's parameters: it
writes what plain JSON lacks as plain values that the plain JSON reader
gives back.  Paths become their text, NumPy scalars and arrays plain numbers
and lists, dtypes and types their names, and parameter records (objects with
`to_json()` or `to_dict()`, and dataclasses) objects of their fields, which
their classes accept back as keyword arguments.
"""
import dataclasses
import json
import os

import numpy as np

__all__ = ["JSONEncoderExtra"]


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
