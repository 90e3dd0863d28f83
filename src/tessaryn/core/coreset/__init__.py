"""The coreset classes.

Each class is imported from its module on first use, so importing this
package loads no extension module.
"""
from tessaryn._lazy import lazy_module_attrs as _lazy_module_attrs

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

__getattr__, __dir__ = _lazy_module_attrs(__name__, _HOMES)
