"""The data package's re-exports and helpers, and function references."""
import os
import shutil
import sys
import types

import pytest

import tessaryn.data as data
from _support import assert_survived, run_python
from tessaryn.data import utils
from tessaryn.data.utils import deserialize_function, register_function, serialize_function


def test_lazy_reexports():
    from tessaryn.data import common, helpers, hdf5, manager

    assert data.DataManagerBase is manager.DataManagerBase
    assert data.DataManagerHDF5 is hdf5.DataManagerHDF5
    assert data.DefaultDataManager is hdf5.DataManagerHDF5
    assert (data.DataParams, data.Dataset, data.TargetField) == (
        common.DataParams, common.Dataset, common.TargetField)
    assert data.data_helpers is helpers
    with pytest.raises(AttributeError, match="no_such_name"):
        data.no_such_name


def test_reexports_load_nothing_before_use():
    r = run_python("""
        import sys
        import tessaryn.data
        print(sorted(m for m in sys.modules if m.startswith("tessaryn.data.")))
    """)
    assert_survived(r)
    assert r.stdout.strip() == "[]"


def test_sqlite_manager_names_itself_when_missing():
    try:
        import tessaryn.data.sql  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError, match="DataManagerSqlite"):
            data.DataManagerSqlite
    else:
        assert data.DataManagerSqlite is sys.modules["tessaryn.data.sql"].DataManagerSqlite


def test_working_directory_is_the_current_one(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert data.get_working_directory() == os.getcwd() == str(tmp_path)


@pytest.mark.parametrize("name", [
    "DataManagerBase",  # abstract: no saved service names it
    "dict",
    "os.system",
    "tessaryn.data.hdf5.DataManagerHDF5",
    "datamanagerhdf5",
    "",
    None,
    ["DataManagerHDF5"],
    {"a": 1},
])
def test_resolve_manager_cls_knows_only_the_librarys_managers(name):
    assert data.resolve_manager_cls(name) is None


def test_resolve_manager_cls_finds_the_managers():
    from tessaryn.data.hdf5 import DataManagerHDF5
    from tessaryn.data.manager import DataManagerMem

    assert data.resolve_manager_cls("DataManagerHDF5") is DataManagerHDF5
    assert data.resolve_manager_cls("DataManagerMem") is DataManagerMem
    try:
        from tessaryn.data.sql import DataManagerSql, DataManagerSqlite
    except ImportError:
        return
    assert data.resolve_manager_cls("DataManagerSql") is DataManagerSql
    assert data.resolve_manager_cls("DataManagerSqlite") is DataManagerSqlite


# ------------------------------------------------------------ function references


def weekly(value):
    return value // 7


alias = weekly


class Calendar:
    @staticmethod
    def plain(value):
        return value

    def method(self, value):
        return value


@pytest.fixture
def registry(monkeypatch):
    """An empty registry of vouched-for functions, for this test alone."""
    monkeypatch.setattr(utils, "_REGISTERED", {})


def test_function_reference_round_trip(registry):
    ref = serialize_function(func=weekly)
    assert ref == {"type": "function", "module": __name__, "qualname": "weekly"}
    assert register_function(weekly) is weekly and register_function(Calendar.method) is Calendar.method
    assert deserialize_function(ref) is weekly
    assert deserialize_function({"module": __name__, "qualname": "weekly"}) is weekly
    assert deserialize_function(serialize_function(func=Calendar.method)) is Calendar.method


@pytest.mark.parametrize("reference", [
    {"type": "function", "module": __name__, "qualname": "weekly"},
    # Functions of an imported library that run their text argument as code,
    # or unpickle the file it names.
    {"type": "function", "module": "numpy.testing._private.utils", "qualname": "measure"},
    {"module": "pandas.io.pickle", "qualname": "read_pickle"},
])
def test_an_unregistered_function_is_not_restored(registry, reference):
    # Before: any Python function of an imported module outside the standard
    # library came back.
    import numpy.testing  # noqa: F401  (the module is imported: that is not enough)
    import pandas  # noqa: F401

    with pytest.raises(ValueError, match=r"registered by the caller.*register_function before loading"):
        deserialize_function(reference)
    register_function(Calendar.method)  # another function vouched for changes nothing
    with pytest.raises(ValueError, match="register_function"):
        deserialize_function(reference)


@pytest.mark.parametrize("func", [eval, os.system, shutil.rmtree, lambda v: v])
def test_only_a_savable_function_is_registered(registry, func):
    with pytest.raises(ValueError):
        register_function(func)
    assert utils._REGISTERED == {}


@pytest.mark.parametrize("func", [lambda v: v, Calendar(), Calendar, print.__self__, len.__call__,
                                  eval, os.system, os.path.join, shutil.rmtree])
def test_only_module_level_functions_are_serialized(func):
    with pytest.raises(ValueError):
        serialize_function(func=func)


def test_nested_function_is_not_serialized():
    def inner(v):
        return v

    with pytest.raises(ValueError):
        serialize_function(func=inner)


@pytest.mark.parametrize("value", [
    None,
    "os.system",
    ["os", "system"],
    {"module": "os", "qualname": "system"},
    {"type": "class", "module": "os", "qualname": "system"},
    {"type": "function", "module": "os", "qualname": "system", "args": ["ls"]},
    {"type": "function", "module": 1, "qualname": "system"},
    {"type": "function", "module": "collections", "qualname": "OrderedDict"},  # a class
    {"type": "function", "module": "os", "qualname": "sep"},  # not callable
    {"type": "function", "module": "os", "qualname": "no_such_thing"},
    {"type": "function", "module": __name__, "qualname": "Calendar.plain"},  # staticmethod object
    # Builtins and the standard library run nothing of a load's choosing.
    {"type": "function", "module": "builtins", "qualname": "eval"},
    {"module": "builtins", "qualname": "exec"},
    {"type": "function", "module": "os", "qualname": "system"},
    {"type": "function", "module": "shutil", "qualname": "rmtree"},
    {"module": "shutil", "qualname": "rmtree"},
    {"type": "function", "module": "os.path", "qualname": "join"},
    # A function reached through another module's attribute, or under another name.
    {"type": "function", "module": __name__, "qualname": "shutil.rmtree"},
    {"type": "function", "module": __name__, "qualname": "alias"},
])
def test_deserialize_refuses_anything_but_a_function_reference(registry, value):
    register_function(weekly)
    with pytest.raises(ValueError):
        deserialize_function(value)


def test_deserialize_never_imports_or_runs_what_it_names(monkeypatch):
    name = "tessaryn_never_imported_module"
    assert name not in sys.modules
    with pytest.raises(ValueError, match="register_function"):
        deserialize_function({"type": "function", "module": name, "qualname": "f"})
    assert name not in sys.modules

    # A module attribute hook is not run to find the name.
    calls = []
    module = types.ModuleType("tessaryn_hooked_module")
    module.__getattr__ = lambda attr: calls.append(attr) or weekly
    monkeypatch.setitem(sys.modules, module.__name__, module)
    with pytest.raises(ValueError):
        deserialize_function({"type": "function", "module": module.__name__, "qualname": "lazy"})
    assert calls == []
