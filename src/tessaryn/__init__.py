"""Coresets for large tabular data.

The names a user types, each loaded from its module on first use (importing
`tessaryn` loads no extension module):

- the coreset tree: `CoresetTree`, `TreeOptimizedFor`, and its sample
  parameters `CoresetSampleParams`, `CoresetSampleParamsClassification`;
- the row record `Dataset` and the data description `DataParams`;
- the stores: `DataManagerHDF5` with its schema `DMSchemaHDF5`,
  `DataManagerSqlite` / `DMSchemaSqlite`, `DataManagerSql` / `DMSchemaSql`,
  and `DataManagerMem`, which keeps no rows;
- the coreset classes: `CoresetKMeans`, `CoresetPCA`, `CoresetLG`,
  `CoresetRIVEX`, `CoresetAnalytics`, `CoresetSVD`, `CoresetReg` and the
  uniform coresets;
- the services: the tree services `CoresetTreeServiceRIVEX` and
  `CoresetTreeServiceAnalytics`, and the single-coreset services
  `CoresetServiceLG`, `CoresetServiceLR`, `CoresetServiceKMeans`,
  `CoresetServicePCA`, `CoresetServiceSVD`, `CoresetServiceRIVEX`, and
  `CoresetServiceClassification`, the base of `CoresetServiceLG` and
  `CoresetServiceRIVEX` (not built itself).

>>> import tessaryn
>>> tessaryn.CoresetTree.__module__
'tessaryn.core.tree.tree'
"""
from tessaryn._lazy import lazy_module_attrs as _lazy_module_attrs
from tessaryn.core.coreset import __all__ as _coreset_names

__version__ = "0.1.0"

# name -> module that defines it
_HOMES = {
    "CoresetTree": "tessaryn.core.tree.tree",
    "TreeOptimizedFor": "tessaryn.core.tree.tree",
    "CoresetSampleParams": "tessaryn.core.types",
    "CoresetSampleParamsClassification": "tessaryn.core.types",
    "Dataset": "tessaryn.data.common",
    "DataParams": "tessaryn.data.common",
    "DMSchemaHDF5": "tessaryn.data.common",
    "DMSchemaSql": "tessaryn.data.common",
    "DMSchemaSqlite": "tessaryn.data.common",
    "DataManagerHDF5": "tessaryn.data.hdf5",
    "DataManagerMem": "tessaryn.data.manager",
    "DataManagerSql": "tessaryn.data.sql",
    "DataManagerSqlite": "tessaryn.data.sql",
    **{name: "tessaryn.core.coreset" for name in _coreset_names},
    "CoresetTreeServiceAnalytics": "tessaryn.services.coreset_tree.analytics",
    "CoresetTreeServiceRIVEX": "tessaryn.services.coreset_tree.rivex",
    **{name: "tessaryn.services.coreset.ostrin" for name in (
        "CoresetServiceClassification", "CoresetServiceKMeans", "CoresetServiceLG",
        "CoresetServiceLR", "CoresetServicePCA", "CoresetServiceRIVEX", "CoresetServiceSVD")},
}

__all__ = ["__version__", *_HOMES]

__getattr__, __dir__ = _lazy_module_attrs(__name__, _HOMES)
