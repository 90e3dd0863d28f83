"""Estimators and helpers in scikit-learn's style.

The names are imported from their modules on first use, so importing this
package loads no extension module.
"""
from tessaryn._lazy import lazy_module_attrs as _lazy_module_attrs

_HOMES = {
    "ZORVIC": "tessaryn.core.sklearn_extra.zorvic",
    "kmeans_plusplus_w": "tessaryn.core.sklearn_extra.wkmeans_plusplus",
    "WPCA": "tessaryn.core.sklearn_extra.wpca",
}

__all__ = list(_HOMES)

__getattr__, __dir__ = _lazy_module_attrs(__name__, _HOMES)
