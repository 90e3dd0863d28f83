"""Estimators and helpers in scikit-learn's style.

The names are imported from their modules on first use, so importing this
package loads no extension module.
"""
import importlib

_HOMES = {
    "ZORVIC": "tessaryn.core.sklearn_extra.zorvic",
    "kmeans_plusplus_w": "tessaryn.core.sklearn_extra.wkmeans_plusplus",
    "WPCA": "tessaryn.core.sklearn_extra.wpca",
}

__all__ = list(_HOMES)


def __getattr__(name):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(home), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
