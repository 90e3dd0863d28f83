"""The service object: class, constructor, properties, data-manager choice,
cache directories and clean-up."""
import gc
import inspect
import pathlib
import re
import warnings

import pytest

from _support import assert_survived, run_python
from tessaryn.configuration import TessarynConfiguration
from tessaryn.data.common import DataParams
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.data.manager import DataManagerMem
from tessaryn.services import _vostrel
from tessaryn.services._vostrel import CoresetServiceBase
from tessaryn.services.common import CoresetParams, DataTuningParams

CACHE_NAME = re.compile(r"^service_[0-9a-f]{8}$")


class Service(CoresetServiceBase):
    _is_supervised = False

    def _get_coreset_internal(self, **params):
        return None

    def _build_internal(self, datasets, **build_params):
        return None


def configure(**settings):
    for key, value in settings.items():
        TessarynConfiguration().set_param(key, value)


# ------------------------------------------------------------ the class


def test_module_names_and_message_constants():
    assert _vostrel.DataManagerT.__name__ == "DataManagerT"
    assert _vostrel.DataManagerT.__bound__ is _vostrel.DataManagerBase
    assert _vostrel.CoresetServiceBaseT.__bound__.__forward_arg__ == "CoresetServiceBase"
    assert _vostrel.MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE.startswith("Missing target (y).")
    assert _vostrel.DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE.startswith("The target data")
    assert _vostrel.DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE.startswith("The weight data")


def test_abstract_class_is_refused_and_the_hooks_are_abstract():
    assert inspect.isabstract(CoresetServiceBase)
    assert CoresetServiceBase.__abstractmethods__ == {"_get_coreset_internal", "_build_internal"}
    with pytest.raises(TypeError, match="abstract"):
        CoresetServiceBase(data_tuning_params=None)

    class HalfDone(CoresetServiceBase):
        def _build_internal(self, datasets, **build_params):
            pass

    with pytest.raises(TypeError, match="_get_coreset_internal"):
        HalfDone(data_tuning_params=None)


def test_class_attributes_and_annotations():
    B = CoresetServiceBase
    assert B.__annotations__ == {"_is_classification": bool, "_is_supervised": bool}
    assert B.data_manager_cls is DataManagerHDF5
    assert B._coreset_params_cls is CoresetParams
    assert B._data_tuning_params_cls is DataTuningParams
    assert (B._coreset_cls, B.model_cls, B.create_cache_dir, B._is_classification) == (None, None, True, False)
    assert "_is_supervised" not in vars(B)
    assert list(vars(B))[:8] == ["__annotations__", "data_manager_cls", "_coreset_params_cls",
                                 "_data_tuning_params_cls", "_coreset_cls", "model_cls",
                                 "create_cache_dir", "_is_classification"]


@pytest.mark.parametrize("call", [
    lambda: Service(DataParams()),
    lambda: Service(),
    lambda: Service(data_tuning_params=None, unknown=1),
])
def test_wrong_constructor_calls_make_nothing(call, tmp_path):
    with pytest.raises(TypeError):
        call()
    assert not (tmp_path / ".tessaryn_cache").exists()


def test_constructor_is_keyword_only_with_the_declared_order():
    params = inspect.signature(Service).parameters
    assert list(params) == ["data_manager", "data_params", "data_tuning_params", "coreset_params",
                            "working_directory", "cache_dir", "chunk_by"]
    assert all(p.kind is p.KEYWORD_ONLY for p in params.values())
    assert params["data_tuning_params"].default is inspect.Parameter.empty


# ------------------------------------------------------------ construction


def test_default_construction(tmp_path):
    tuning = {"coreset_size": [10]}
    s = Service(data_tuning_params=tuning, chunk_by="day")
    assert list(vars(s)) == ["_cache_dir", "data_manager", "params", "coreset_params",
                             "service_params", "model", "chunk_by"]
    assert s.params == {"data_tuning_params": tuning, "coreset_params": None,
                        "working_directory": str(tmp_path)}
    assert s.params["data_tuning_params"] is tuning
    assert s.coreset_params == CoresetParams()
    assert (s.service_params, s.model, s.chunk_by) == (None, None, "day")
    assert isinstance(s.data_manager, DataManagerHDF5)
    assert str(s.data_manager.working_directory) == str(s._cache_dir)
    assert s._cache_dir.parent == tmp_path / ".tessaryn_cache"
    assert CACHE_NAME.match(s._cache_dir.name) and s._cache_dir.is_dir()


def test_two_services_get_two_cache_directories(tmp_path):
    a, b = Service(data_tuning_params=None), Service(data_tuning_params=None)
    assert a._cache_dir != b._cache_dir
    assert sorted(p.name for p in (tmp_path / ".tessaryn_cache").iterdir()) == sorted(
        [a._cache_dir.name, b._cache_dir.name])


def test_working_directory_as_path_and_create_cache_dir_false(tmp_path):
    class Lazy(Service):
        create_cache_dir = False

    wd = tmp_path / "work"
    s = Lazy(data_tuning_params=None, working_directory=wd)
    assert s.working_directory == str(wd)
    assert s._cache_dir.parent == wd / ".tessaryn_cache"
    assert re.match(r"^lazy_[0-9a-f]{8}$", s._cache_dir.name)
    assert not s._cache_dir.exists()


def test_given_manager_is_adopted_and_data_params_rules():
    dm = DataManagerMem()
    dm.data_params = DataParams(n_classes=3)
    s = Service(data_tuning_params=None, data_manager=dm, data_params={})
    assert s.data_manager is dm
    assert dm.working_directory == str(s._cache_dir)
    assert dm.data_params.n_classes == 3  # an empty dictionary changes nothing

    s = Service(data_tuning_params=None, data_params={"n_classes": 2, "save_orig": True})
    assert isinstance(s.data_manager.data_params, DataParams)
    assert s.data_manager.data_params.n_classes == 2
    assert s.data_manager.schema.save_orig is True

    given = DataParams(n_instances=5)
    s = Service(data_tuning_params=None, data_params=given)
    assert s.data_manager.data_params is given


def test_data_params_dict_subclass_and_bad_entries():
    class MyDict(dict):
        pass

    s = Service(data_tuning_params=None, data_params=MyDict(n_classes=4))
    assert s.data_manager.data_params.n_classes == 4
    with pytest.raises(TypeError, match="unexpected keyword"):
        Service(data_tuning_params=None, data_params={"no_such_field": 1})


def test_coreset_params_conversion():
    s = Service(data_tuning_params=None, coreset_params={"random_state": 3})
    assert s.coreset_params == CoresetParams(random_state=3)
    assert s.params["coreset_params"] is s.coreset_params
    record = CoresetParams(algorithm="x")
    s = Service(data_tuning_params=None, coreset_params=record)
    assert s.coreset_params is record and s.params["coreset_params"] is record

    class Params(CoresetParams):
        pass

    class Own(Service):
        _coreset_params_cls = Params

    assert type(Own(data_tuning_params=None).coreset_params) is Params
    assert type(Own(data_tuning_params=None, coreset_params={"a": 1}).coreset_params) is Params


# ------------------------------------------------------------ properties


def test_properties_and_their_replacement_by_class_attributes():
    s = Service(data_tuning_params=None)
    assert (s.is_supervised, s.is_classification, s.coreset_cls, s.coreset_params_cls) == (
        False, False, None, CoresetParams)
    assert s.sample_all is None
    s.params["sample_all"] = [1]
    assert s.sample_all == [1]
    with pytest.raises(AttributeError):
        s.is_classification = True  # read-only

    class Plain(Service):
        coreset_cls = "C"
        coreset_params_cls = dict
        is_classification = True

    p = Plain(data_tuning_params=None, coreset_params={"a": 1})
    assert (p.coreset_cls, p.is_classification, p.coreset_params) == ("C", True, {"a": 1})

    class NoFlag(CoresetServiceBase):
        _get_coreset_internal = Service._get_coreset_internal
        _build_internal = Service._build_internal

    with pytest.raises(AttributeError):
        NoFlag(data_tuning_params=None).is_supervised


# ------------------------------------------------------------ data-manager choice


@pytest.mark.parametrize("setting, expected", [
    ("hdf5", DataManagerHDF5),
    ("HDF5", DataManagerMem),
    ("hdf5 ", DataManagerMem),
    ("", DataManagerMem),
    ("mem", DataManagerMem),
    ("Sqlite", DataManagerMem),
])
def test_default_data_manager_choice(setting, expected):
    class Own(Service):
        data_manager_cls = DataManagerMem

    configure(default_data_manager=setting)
    assert Own._get_default_manager() is expected
    assert type(Own(data_tuning_params=None).data_manager) is expected


def test_sqlite_choice():
    from tessaryn.data.sql import DataManagerSqlite

    configure(default_data_manager="sqlite")
    assert Service._get_default_manager() is DataManagerSqlite
    s = Service(data_tuning_params=None)
    assert type(s.data_manager) is DataManagerSqlite
    assert str(s.data_manager.working_directory) == str(s._cache_dir)


def test_sqlite_choice_without_the_sqlite_store(monkeypatch):
    import sys

    monkeypatch.delattr(_vostrel, "DataManagerSqlite")
    monkeypatch.setitem(sys.modules, "tessaryn.data.sql", None)  # not importable
    configure(default_data_manager="sqlite")
    with pytest.raises(ImportError, match="DataManagerSqlite"):
        Service(data_tuning_params=None)
    configure(default_data_manager="hdf5")
    assert type(Service(data_tuning_params=None).data_manager) is DataManagerHDF5


def test_the_constructor_calls_the_subclass_hooks(tmp_path):
    calls = []

    class Hooked(Service):
        @classmethod
        def _get_default_manager(cls):
            calls.append("manager")
            return DataManagerMem

        @classmethod
        def _make_cache_dir(cls, root, create=True):
            calls.append(("dir", root, create))
            return pathlib.Path(root) / "hooked_12345678"

    class Lazy(Hooked):
        create_cache_dir = False

    s = Lazy(data_tuning_params=None)
    assert calls == [("dir", str(tmp_path), False), "manager"]
    assert type(s.data_manager) is DataManagerMem
    assert s._cache_dir == tmp_path / "hooked_12345678"


# ------------------------------------------------------------ cache directories


def test_make_cache_dir(tmp_path):
    path = Service._make_cache_dir(tmp_path / "root")
    assert path.parent == tmp_path / "root" / ".tessaryn_cache" and path.is_dir()
    assert CACHE_NAME.match(path.name)
    assert not Service._make_cache_dir(None, create=False).exists()
    assert Service._make_cache_dir("").parent == tmp_path / ".tessaryn_cache"
    assert Service._get_save_name() == "service"


def test_given_cache_dir_is_used_as_it_is_and_never_removed(tmp_path):
    # A directory named like a generated one but not made for this service.
    given = tmp_path / "service_12345678"
    s = Service(data_tuning_params=None, cache_dir=str(given))
    assert s._cache_dir == given and not given.exists()
    given.mkdir()
    (given / "mine.txt").write_text("x")
    del s
    gc.collect()
    assert (given / "mine.txt").exists()


def test_empty_cache_dir_argument_counts_as_not_given(tmp_path):
    s = Service(data_tuning_params=None, cache_dir="")
    assert s._cache_dir.parent == tmp_path / ".tessaryn_cache"


def test_configured_cache_dir_is_a_folder_of_own_directories(tmp_path):
    folder = tmp_path / "configured"
    configure(cache_dir=str(folder))
    a = Service(data_tuning_params=None)
    b = Service(data_tuning_params=None, cache_dir="")
    assert a._cache_dir.parent == folder and b._cache_dir.parent == folder
    assert a._cache_dir != b._cache_dir and a._cache_dir.is_dir()
    assert CACHE_NAME.match(a._cache_dir.name)
    a_dir = a._cache_dir
    del a
    gc.collect()
    assert not a_dir.exists() and b._cache_dir.exists() and folder.exists()
    # A given directory beats the configured folder.
    c = Service(data_tuning_params=None, cache_dir=tmp_path / "given")
    assert c._cache_dir == tmp_path / "given"


def test_loader_directory_is_owned_and_removed():
    made = Service._make_cache_dir(None)
    s = Service(data_tuning_params=None, cache_dir=made)
    del s
    gc.collect()
    assert not made.exists()
    # Taken once: a second service given the same directory is refused, and
    # its refusal leaves the directory to the first.
    again = Service._make_cache_dir(None)
    first = Service(data_tuning_params=None, cache_dir=again)
    with pytest.raises(ValueError, match="another live service"):
        Service(data_tuning_params=None, cache_dir=again)
    gc.collect()
    assert again.exists()
    del first
    gc.collect()
    assert not again.exists()


def test_two_live_services_never_share_a_named_cache_dir(tmp_path):
    shared = tmp_path / "shared"
    a = Service(data_tuning_params=None, cache_dir=shared)
    for given in (shared, str(shared), tmp_path / "x" / ".." / "shared"):
        with pytest.raises(ValueError, match="another live service"):
            Service(data_tuning_params=None, cache_dir=given)
    del a
    gc.collect()
    b = Service(data_tuning_params=None, cache_dir=shared)  # free again once the first is gone
    assert b._cache_dir == shared
    # Nor a directory another service generated for itself.
    generated = Service(data_tuning_params=None)
    with pytest.raises(ValueError, match="another live service"):
        Service(data_tuning_params=None, cache_dir=generated._cache_dir)


def test_a_store_left_in_a_named_cache_dir_is_not_taken_over(tmp_path):
    """The rows of an earlier service's store never mix into a new service's
    builds; handing over a data manager is how a store is shared."""
    shared = tmp_path / "shared"
    shared.mkdir()
    (shared / "data.h5").write_bytes(b"rows of an earlier service")
    with pytest.raises(ValueError, match="already holds the store file"):
        HDF5Service(data_tuning_params=None, cache_dir=shared)
    assert (shared / "data.h5").read_bytes() == b"rows of an earlier service"
    gc.collect()
    dm = DataManagerHDF5()
    s = HDF5Service(data_tuning_params=None, cache_dir=shared, data_manager=dm)
    assert s.data_manager is dm


class HDF5Service(Service):
    data_manager_cls = DataManagerHDF5


def test_directory_of_another_class_is_kept():
    class Other(Service):
        pass

    made = Other._make_cache_dir(None)
    s = Service(data_tuning_params=None, cache_dir=made)
    del s
    gc.collect()
    assert made.exists()


# ------------------------------------------------------------ clean-up


class FailingClose(DataManagerMem):
    closed = 0

    def close(self):
        type(self).closed += 1
        raise RuntimeError("close failed")


def test_cleanup_closes_ignores_a_failing_close_and_removes(recwarn):
    FailingClose.closed = 0
    s = Service(data_tuning_params=None, data_manager=FailingClose())
    cache = s._cache_dir
    s._cleanup(remove_cache=False)
    assert FailingClose.closed == 1 and cache.exists()
    s._cleanup()
    assert FailingClose.closed == 2 and not cache.exists()
    s._cleanup()  # twice is harmless
    assert FailingClose.closed == 3
    assert not recwarn.list


def test_cleanup_without_manager_or_cache_attribute():
    s = Service(data_tuning_params=None)
    del s.data_manager
    s._cleanup()  # a missing manager is ignored
    del s._cache_dir
    with pytest.raises(AttributeError):
        s._cleanup()
    s._cleanup(remove_cache=False)


def test_failed_removal_warns_and_returns(monkeypatch):
    s = Service(data_tuning_params=None)

    def refuse(path):
        raise PermissionError("no way")

    monkeypatch.setattr(_vostrel, "shutil", type("S", (), {"rmtree": staticmethod(refuse)}))
    with pytest.warns(UserWarning) as caught:
        assert s._cleanup() is None
    assert [str(w.message) for w in caught] == [f"Failed to remove cache {s._cache_dir} (no way)"]
    assert s._cache_dir.exists()
    monkeypatch.undo()
    s._cleanup()
    assert not s._cache_dir.exists()


def test_release_never_raises_and_tells_a_failed_cleanup(monkeypatch):
    s = Service(data_tuning_params=None)
    monkeypatch.setattr(Service, "_cleanup", lambda self, remove_cache=True: 1 / 0)
    with pytest.warns(UserWarning, match="Failed to clean up the service's cache: division by zero"):
        s.__del__()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # even a warning turned into an error stays inside
        s.__del__()


def test_no_empty_cache_folder_is_left(tmp_path):
    a, b = Service(data_tuning_params=None), Service(data_tuning_params=None)
    del a
    gc.collect()
    assert (tmp_path / ".tessaryn_cache").is_dir()  # b's directory is still in it
    del b
    gc.collect()
    assert not (tmp_path / ".tessaryn_cache").exists()


def test_cache_of_a_service_alive_at_exit_is_removed_also_after_a_plot(tmp_path):
    result = run_python(f"""
        import os
        os.chdir({str(tmp_path)!r})
        import numpy as np
        from tessaryn import CoresetTreeServiceRIVEX
        rng = np.random.default_rng(0)
        s = CoresetTreeServiceRIVEX(chunk_size=200)
        s.data_manager.verbose = 0
        s.build(rng.normal(size=(1000, 3)), rng.integers(0, 2, 1000))
        assert (s._cache_dir / "data.h5").exists()
        s.tree.plot()
        keep = s  # alive when the process ends
        print("plotted")
    """)
    assert result.returncode == 0 and "plotted" in result.stdout, result.stderr[-3000:]
    assert "Failed" not in result.stderr
    assert [p.suffix for p in tmp_path.iterdir()] == [".png"]  # the plot, and no cache folder


def test_half_built_service_is_cleaned_up(tmp_path):
    class Broken(DataManagerMem):
        def __init__(self, **kw):
            raise RuntimeError("no manager")

    class Own(Service):
        data_manager_cls = Broken

    with pytest.raises(RuntimeError, match="no manager"):
        Own(data_tuning_params=None)
    gc.collect()
    assert not (tmp_path / ".tessaryn_cache").exists()


def test_release_of_service_failed_before_its_cache_dir(monkeypatch, tmp_path):
    def broken():
        raise OSError("no directory")

    monkeypatch.setattr(_vostrel, "get_working_directory", broken)
    with pytest.raises(OSError, match="no directory"):
        Service(data_tuning_params=None)
    gc.collect()
    assert not (tmp_path / ".tessaryn_cache").exists()


def test_copies_do_not_own_the_cache_directory():
    import copy

    s = Service(data_tuning_params=None, data_manager=DataManagerMem())
    twin = copy.copy(s)
    cache = s._cache_dir
    del twin
    gc.collect()
    assert cache.exists()
    del s
    gc.collect()
    assert not cache.exists()


def test_release_at_interpreter_exit_and_from_threads():
    r = run_python("""
        import threading, gc
        from tessaryn.services._vostrel import CoresetServiceBase

        class S(CoresetServiceBase):
            _is_supervised = False
            def _get_coreset_internal(self, **k): pass
            def _build_internal(self, d, **k): pass

        keep = [S(data_tuning_params=None) for _ in range(3)]
        def work():
            for _ in range(20):
                s = S(data_tuning_params=None)
                del s
        ts = [threading.Thread(target=work) for _ in range(4)]
        for t in ts: t.start()
        for t in ts: t.join()
        gc.collect()
        import os
        print(len(os.listdir(".tessaryn_cache")))
    """)
    assert_survived(r)
    assert r.returncode == 0 and r.stdout.strip() == "3"


def test_make_cache_dir_under_a_file_fails_cleanly(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        Service._make_cache_dir(tmp_path / "file")
    with pytest.raises(OSError):
        Service(data_tuning_params=None, working_directory=tmp_path / "file")


def test_hostile_calls_end_in_errors_not_crashes():
    r = run_python("""
        import gc
        from tessaryn.services._vostrel import CoresetServiceBase as B

        class S(B):
            _is_supervised = False
            def _get_coreset_internal(self, **k): pass
            def _build_internal(self, d, **k): pass

        class Weird(S):
            @classmethod
            def _get_save_name(cls):
                return ("not", "text")

        class Loop:
            def close(self):
                return self.close()
            def set_working_directory(self, d):
                pass
            data_params = property(lambda self: 1 / 0)

        out = []
        def attempt(f):
            try:
                f()
                out.append("ok")
            except BaseException as e:
                out.append(type(e).__name__)

        attempt(lambda: B.__init__(object(), data_tuning_params=None))
        attempt(lambda: B.__init__(5, data_tuning_params=None))
        attempt(lambda: B.__del__(5))
        attempt(lambda: B.__del__(object()))
        attempt(lambda: B._cleanup(5))
        attempt(lambda: B._make_cache_dir.__func__(5, None))
        attempt(lambda: S(data_tuning_params=None, cache_dir=5))
        attempt(lambda: S(data_tuning_params=None, data_manager=Loop()))
        attempt(lambda: Weird(data_tuning_params=None))
        s = S(data_tuning_params=None)
        s._cache_dir = 12
        attempt(s._cleanup)
        s.params = None
        attempt(lambda: s.working_directory)
        attempt(lambda: s.sample_all)
        s.data_manager = Loop()
        attempt(s._cleanup)
        s._cache_dir = "x" * 100000
        attempt(s._cleanup)
        del s
        gc.collect()
        print(" ".join(out))
    """)
    assert_survived(r)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["AttributeError", "AttributeError", "ok", "ok", "AttributeError",
                                "AttributeError", "TypeError", "ZeroDivisionError", "TypeError",
                                "TypeError", "TypeError", "AttributeError", "TypeError", "ok"]
