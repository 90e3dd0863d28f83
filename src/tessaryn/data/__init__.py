"""Data managers, their records and helpers.

The data-manager classes and records are re-exported from their modules,
loaded on first use so that importing one module of the package does not
load the others:

- `DataManagerBase` (`tessaryn.data.manager`), `DataManagerHDF5`
  (`tessaryn.data.hdf5`), `DataManagerSqlite` (`tessaryn.data.sql`);
  `DefaultDataManager` is `DataManagerHDF5`, a store a service can save;
- `DataParams`, `Dataset`, `TargetField` (`tessaryn.data.common`);
- `data_helpers`: the module `tessaryn.data.helpers`.

`get_working_directory()` is the default working directory of a service:
the current directory.  `resolve_manager_cls(name)` turns a data-manager
class name read from a saved service into one of the library's own
data-manager classes, and gives None for any other name: a saved file never
makes the library import or run anything it names.
"""
import importlib
import os

__all__ = [
    "DataManagerBase",
    "DataManagerHDF5",
    "DataManagerSqlite",
    "DefaultDataManager",
    "DataParams",
    "Dataset",
    "TargetField",
    "data_helpers",
    "get_working_directory",
    "resolve_manager_cls",
]

# name -> (module, attribute); None as attribute: the module itself
_LAZY = {
    "DataManagerBase": ("tessaryn.data.manager", "DataManagerBase"),
    "DataManagerHDF5": ("tessaryn.data.hdf5", "DataManagerHDF5"),
    "DataManagerSqlite": ("tessaryn.data.sql", "DataManagerSqlite"),
    "DefaultDataManager": ("tessaryn.data.hdf5", "DataManagerHDF5"),
    "DataParams": ("tessaryn.data.common", "DataParams"),
    "Dataset": ("tessaryn.data.common", "Dataset"),
    "TargetField": ("tessaryn.data.common", "TargetField"),
    "data_helpers": ("tessaryn.data.helpers", None),
}

# The data-manager classes a saved service may name.
_MANAGER_CLASSES = {
    "DataManagerMem": ("tessaryn.data.manager", "DataManagerMem"),
    "DataManagerHDF5": ("tessaryn.data.hdf5", "DataManagerHDF5"),
    "DataManagerSql": ("tessaryn.data.sql", "DataManagerSql"),
    "DataManagerSqlite": ("tessaryn.data.sql", "DataManagerSqlite"),
}


def _load(module_name, attr, name):
    try:
        module = importlib.import_module(module_name)
    except ImportError as e:
        if e.name != module_name:
            raise
        raise ImportError(f"{name} is not available: its module {module_name} is not installed",
                          name=module_name) from e
    return module if attr is None else getattr(module, attr)


def __getattr__(name):
    target = _LAZY.get(name)
    if target is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return _load(target[0], target[1], name)


def __dir__():
    return sorted(set(globals()) | set(_LAZY))


def get_working_directory():
    """The default working directory of a service: the current directory."""
    return os.getcwd()


def resolve_manager_cls(name):
    """The library's data-manager class called `name`; None for any other
    name (or a value that is not text)."""
    if not isinstance(name, str):
        return None
    target = _MANAGER_CLASSES.get(name)
    if target is None:
        return None
    return _load(target[0], target[1], name)
