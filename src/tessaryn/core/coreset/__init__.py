"""The coreset classes.

Each class is imported from its module on first use, so importing this
package loads no extension module.
"""
import importlib

_HOMES = {
    "CoresetKMeans": "tessaryn.core.coreset.brandor",
    "CoresetPCA": "tessaryn.core.coreset.halvex",
    "CoresetUniform": "tessaryn.core.coreset.trevoni",
    "CoresetUniformClassification": "tessaryn.core.coreset.trevoni",
    "CoresetUniformRegression": "tessaryn.core.coreset.trevoni",
    "CoresetLG": "tessaryn.core.coreset.coreset_lg",
    "CoresetRIVEX": "tessaryn.core.coreset.coreset_rivex",
    "CoresetSVD": "tessaryn.core.coreset.coreset_linear",
    "CoresetReg": "tessaryn.core.coreset.coreset_linear",
    "CoresetAnalytics": "tessaryn.core.coreset.coreset_analytics",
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
