"""The data manager's storage front: what reaches the hooks, the write gate,
parameters, persistence, close/commit and the finaliser."""
import gc
import sys

import numpy as np
import pandas as pd
import pytest

from _support import assert_survived, run_python
from tessaryn.data.common import (Column, Dataset, DMSchema, DMSchemaHDF5, DMSchemaSqlite, SeqIndexField,
                                  TargetField)
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.data.manager import DataManagerBase, DataManagerMem
from tessaryn.data.sql import DataManagerSqlite

HOOKS = ["_read_data", "_save_selected_samples", "_replace", "_remove", "_remove_nodes",
         "_get_removed", "_get_by_index", "_get_by_nodes", "_get_orig_by_index", "_get_params",
         "_save", "_clear_buffer", "_prepare_schema", "_close", "_commit"]


def recording_class(base=DataManagerBase, result="hook result"):
    """A Python subclass whose hooks record exactly how they were called."""
    calls = []

    def make(name):
        def hook(self, *args, **kwargs):
            calls.append((name, args, kwargs))
            return result
        hook.__name__ = name
        return hook

    ns = {name: make(name) for name in HOOKS}

    @classmethod
    def _load(cls, *args, **kwargs):
        calls.append(("_load", args, kwargs))
        return cls(args[0], working_directory=args[1])

    ns["_load"] = _load
    cls = type("Recorder", (base,), ns)
    cls.calls = calls
    return cls


@pytest.fixture
def rec():
    cls = recording_class()
    dm = cls(DMSchema(save_dataset=True))
    dm.schema.data_params.save_orig = True
    return dm


DS = Dataset(np.arange(3), np.zeros((3, 2)))
IDX = np.array([0, 2])
NODES = ["0_0", "0_1"]


# front call, hook call (name, positional, keywords), result: "hook" for the hook's own
FRONT = [
    (lambda d: d.save_selected_samples(DS, IDX),
     ("_save_selected_samples", (DS, IDX), {"async_mode": False, "node_id": None}), None),
    (lambda d: d.save_selected_samples(DS, None, node_id="buffer"),
     ("_save_selected_samples", (DS, None), {"async_mode": False, "node_id": "buffer"}), None),
    (lambda d: d.save_selected_samples_async(DS, IDX),
     ("_save_selected_samples", (DS, IDX),
      {"async_mode": True, "node_id": None, "is_buffer": False}), None),
    (lambda d: d.save_selected_samples_async(DS, None, "buffer", True),
     ("_save_selected_samples", (DS, None),
      {"async_mode": True, "node_id": "buffer", "is_buffer": True}), None),
    (lambda d: d.clear_buffer(), ("_clear_buffer", (), {}), None),
    (lambda d: d.remove(IDX), ("_remove", (IDX,), {}), "hook"),
    (lambda d: d.remove_nodes(NODES), ("_remove_nodes", (NODES,), {}), None),
    (lambda d: d.get_removed(), ("_get_removed", (), {}), "hook"),
    (lambda d: d.get_by_index(IDX),
     ("_get_by_index", (IDX,), {"as_df": False, "with_props": False, "with_removed": False}),
     "hook"),
    (lambda d: d.get_by_index(IDX, True, with_props=True, with_removed=True),
     ("_get_by_index", (IDX,), {"as_df": True, "with_props": True, "with_removed": True}), "hook"),
    (lambda d: d.get_by_nodes(NODES, with_props=True),
     ("_get_by_nodes", (NODES,), {"as_df": False, "with_props": True, "with_removed": False}),
     "hook"),
    (lambda d: d.get_orig_by_index(IDX), ("_get_orig_by_index", (IDX,), {"with_index": False}),
     "hook"),
    (lambda d: d.get_orig_by_index(IDX, with_index=True),
     ("_get_orig_by_index", (IDX,), {"with_index": True}), "hook"),
    (lambda d: d.close(), ("_close", (), {}), None),
    (lambda d: d.commit(), ("_commit", (), {}), None),
]


@pytest.mark.parametrize("call, hook, result", FRONT)
def test_front_hands_the_hook_exactly_its_arguments(rec, call, hook, result):
    out = call(rec)
    assert [c for c in type(rec).calls if c[0] != "_close" or hook[0] == "_close"] == [hook]
    call_args = type(rec).calls[0][1]
    for given, expected in zip(call_args, hook[1]):
        assert given is expected  # passed on unchanged, not converted
    assert out == ("hook result" if result == "hook" else None)


def test_load_reaches_the_class_hook_and_builds_the_called_class(rec):
    cls = type(rec)
    schema = DMSchema()
    new = cls.load(schema, working_directory="w", load_dir="saved")
    assert cls.calls == [("_load", (schema, "w", "saved"), {})]
    assert type(new) is cls and new.schema is schema and new.working_directory == "w"
    with pytest.raises(TypeError):
        cls.load(schema, "w")  # the directories are keyword-only


@pytest.mark.parametrize("cls", [DataManagerBase, DataManagerMem])
def test_base_load_builds_an_instance_and_ignores_load_dir(cls):
    sub = type("Sub", (cls,), {})
    schema = DMSchema()
    new = sub.load(schema, working_directory="w", load_dir="does/not/exist")
    assert type(new) is sub and new.schema is schema and new.working_directory == "w"
    assert type(cls.load(schema)) is cls


# ------------------------------------------------------------ write gate


class Gate:
    """Schema and class flags that log when they are read."""

    def __init__(self, log, name, value):
        self.log, self.name, self.value = log, name, value

    def __get__(self, obj, owner=None):
        self.log.append(self.name)
        return self.value

    def __set__(self, obj, value):
        pass


@pytest.mark.parametrize("save_dataset, support_save, reads, stored", [
    (False, True, ["save_dataset"], False),
    (False, False, ["save_dataset"], False),
    (True, False, ["save_dataset", "support_save"], False),
    (True, True, ["save_dataset", "support_save"], True),
    (0, 1, ["save_dataset"], False),
    ([1], "yes", ["save_dataset", "support_save"], True),
])
@pytest.mark.parametrize("write", ["save_selected_samples", "save_selected_samples_async"])
def test_write_gate_order(write, save_dataset, support_save, reads, stored):
    log = []
    schema_cls = type("S", (DMSchema,), {"save_dataset": Gate(log, "save_dataset", save_dataset)})
    cls = recording_class()
    cls.support_save = Gate(log, "support_save", support_save)
    dm = cls(schema_cls())
    del log[:]
    assert getattr(dm, write)(DS, IDX, node_id="n") is None
    assert log == reads
    assert bool(cls.calls) == stored


@pytest.mark.parametrize("write", ["save_selected_samples", "save_selected_samples_async"])
def test_support_save_is_read_on_the_manager(write):
    # A property of a subclass and a value set on the instance both count.
    on = recording_class(DataManagerMem)
    on.support_save = property(lambda self: True)
    dm_on = on(DMSchema(save_dataset=True))
    getattr(dm_on, write)(DS, IDX)
    assert [c[0] for c in on.calls] == ["_save_selected_samples"]

    off = recording_class()
    dm = off(DMSchema(save_dataset=True))
    dm.support_save = False
    getattr(dm, write)(DS, IDX)
    assert off.calls == []


def test_memory_manager_stores_nothing():
    cls = recording_class(DataManagerMem)
    dm = cls()
    assert dm.save_selected_samples(DS, IDX) is None
    assert dm.save_selected_samples_async(DS, IDX, is_buffer=True) is None
    assert cls.calls == []


# ------------------------------------------------------------ the base hooks


NOT_IMPLEMENTED = [
    lambda d: d.get_by_index([1]),
    lambda d: d.get_by_nodes(["0_0"]),
    lambda d: d.remove([1]),
    lambda d: d.remove_nodes(["0_0"]),
    lambda d: d.get_removed(),
    lambda d: d.get_orig_by_index([1]),
    lambda d: d._read_data(10),
    lambda d: d._replace([1], np.zeros((1, 1))),
    lambda d: d._save_selected_samples(DS, None),
]


@pytest.mark.parametrize("cls", [DataManagerBase, DataManagerMem])
@pytest.mark.parametrize("call", NOT_IMPLEMENTED)
def test_base_data_hooks_raise_not_implemented_without_message(cls, call):
    dm = cls()
    dm.schema.data_params.save_orig = True
    with pytest.raises(NotImplementedError) as info:
        call(dm)
    assert info.value.args == ()


@pytest.mark.parametrize("cls", [DataManagerBase, DataManagerMem])
def test_base_front_operations_that_do_nothing(cls, tmp_path):
    dm = cls()
    assert dm.clear_buffer() is None and dm.commit() is None and dm.close() is None
    assert dm._prepare_schema() is None
    assert dm.get_params() == dm.schema.to_dict()
    assert dm.save(str(tmp_path)) == dm.schema.to_dict()
    assert list(tmp_path.iterdir()) == []
    assert dm.get_schema() is dm.schema


@pytest.mark.parametrize("idxs", [None, [1], np.arange(3), "anything"])
def test_get_orig_by_index_needs_original_rows(rec, idxs):
    rec.schema.data_params.save_orig = False
    with pytest.raises(ValueError) as info:
        rec.get_orig_by_index(idxs)
    assert str(info.value) == "self.schema.save_orig should be True to use get_orig_by_index()"
    assert type(rec).calls == []


# ------------------------------------------------------------ parameters and persistence


def test_get_params_returns_the_dictionary_the_hook_extended():
    seen = []

    class Store(DataManagerBase):
        def _get_params(self, results):
            seen.append(results)
            results["db_file"] = "x.db"
            return {"ignored": True}

    params = Store().get_params()
    assert params is seen[0] and params["db_file"] == "x.db" and "ignored" not in params


def test_save_lets_the_store_save_before_reporting_parameters(tmp_path):
    order = []

    class Store(DataManagerBase):
        def _save(self, save_dir):
            order.append(("_save", save_dir))
            self.schema.saved_to = save_dir

        def _get_params(self, results):
            order.append(("_get_params",))
            results["saved_to"] = self.schema.saved_to

    params = Store().save(tmp_path)
    assert order == [("_save", tmp_path), ("_get_params",)]
    assert params["saved_to"] == tmp_path


def test_hooks_are_looked_up_on_the_instance():
    dm = DataManagerBase()
    dm._get_removed = lambda: np.array([4])
    assert dm.get_removed().tolist() == [4]


def test_hook_errors_pass_through_unchanged():
    err = OSError("disk full")

    class Store(DataManagerBase):
        def _commit(self):
            raise err

    with pytest.raises(OSError) as info:
        Store().commit()
    assert info.value is err


# ------------------------------------------------------------ close and the finaliser


def closing_class(fail=False):
    closes = []

    class Store(DataManagerBase):
        def _close(self):
            closes.append(True)  # not self: the list must not keep the manager alive
            if fail:
                raise RuntimeError("writer failed")

    return Store, closes


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def test_finaliser_closes_a_manager_that_was_never_closed(unraisable):
    Store, closes = closing_class()
    dm = Store()
    del dm
    gc.collect()
    assert len(closes) == 1 and unraisable == []


def test_finaliser_swallows_every_error_of_close(unraisable):
    class Store(DataManagerBase):
        def _close(self):
            raise KeyboardInterrupt

    Store()
    gc.collect()
    Store2, closes = closing_class(fail=True)
    Store2()
    gc.collect()
    assert len(closes) == 1 and unraisable == []


@pytest.mark.parametrize("fail", [False, True])
def test_close_runs_the_store_close_once(unraisable, fail):
    Store, closes = closing_class(fail)
    dm = Store()
    for _ in range(2):
        if fail and not closes:
            with pytest.raises(RuntimeError, match="writer failed"):
                dm.close()
        else:
            assert dm.close() is None
    assert len(closes) == 1
    del dm
    gc.collect()
    assert len(closes) == 1 and unraisable == []


def test_finaliser_after_close_leaves_a_writer_thread_alone():
    # A store whose close joins its writer: a second close would wait forever.
    code = """
        import gc, threading
        from tessaryn.data.manager import DataManagerBase

        class Store(DataManagerBase):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self.stop = threading.Event()
                self.writer = threading.Thread(target=self.stop.wait)
                self.writer.start()
                self.closed = 0

            def _close(self):
                self.closed += 1
                if self.closed > 1:
                    threading.Event().wait()  # never returns
                self.stop.set()
                self.writer.join()

        kept = Store()
        kept.close()
        kept.me = kept                    # a cycle, collected at exit

        def drop():
            d = Store()
            d.close()
        t = threading.Thread(target=drop)
        t.start(); t.join()

        d = Store(); d.close(); del d
        gc.collect()
        print("done")
    """
    result = run_python(code, timeout=60)
    assert_survived(result)
    assert result.returncode == 0 and "done" in result.stdout, result.stderr


def test_finaliser_at_exit_lets_nothing_escape():
    code = """
        import threading
        from tessaryn.data.manager import DataManagerBase

        class Store(DataManagerBase):
            def _close(self):
                raise RuntimeError("store gone")

        a = Store()
        b = Store(); b.me = b
        holder = []
        t = threading.Thread(target=lambda: holder.append(Store()))
        t.start(); t.join()
        print("done")
    """
    result = run_python(code, timeout=60)
    assert_survived(result)
    assert result.returncode == 0 and "done" in result.stdout
    assert "store gone" not in result.stderr and "Exception ignored" not in result.stderr


# ------------------------------------------------------------ reads by index on the stores


def stored_rows(store, ids, tmp_path):
    """A store of each kind holding the rows of `ids` with their original rows:
    feature f0 and the original column "raw" are the row's position."""
    n = len(ids)
    ind = np.array(ids, dtype=object) if isinstance(ids[0], str) else np.array(ids)
    X = np.column_stack([np.arange(n, dtype=float), np.zeros(n)])
    y = np.arange(n) % 2
    if store == "hdf5":
        dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(tmp_path / "rows.h5")))
        dm.dataset_schema.index_col = SeqIndexField()
        dm.dataset_schema.features_cols = [Column("f0"), Column("f1")]
        dm.dataset_schema.target_col = Column("t")
        dm.data_params.target = TargetField("t", dtype="int64")
    else:
        dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "rows.db")))
        dm.init_from_dataset(ind, X, y)
    dm.data_params.save_orig = True
    dm.schema.data_schema.columns = [Column("raw", dtype="float64"), Column("zero", dtype="float64"),
                                     Column("label", dtype="int64")]
    dm.schema.data_schema.index_col = "row_id"
    dm.save_selected_samples(Dataset(ind=ind, X=X, y=y, orig=X.copy(), orig_target=y), None,
                             node_id="0_0")
    dm.commit()
    return dm


# How a caller may name the index values `v` (two of them) of a read.
REQUESTS = {
    "list": list,
    "tuple": tuple,
    "set": set,
    "frozenset": frozenset,
    "iterator": iter,
    "generator": lambda v: (x for x in v),
    "dict": dict.fromkeys,
    "dict keys": lambda v: dict.fromkeys(v).keys(),
    "dict values": lambda v: {k: x for k, x in enumerate(v)}.values(),
    "ndarray": lambda v: np.array(v, dtype=object if isinstance(v[0], str) else None),
    "2-d ndarray": lambda v: np.array([v]),
    "pandas Index": pd.Index,
    "pandas Series": pd.Series,
}


@pytest.mark.parametrize("kind", list(REQUESTS))
@pytest.mark.parametrize("ids", [[10, 11, 12, 13, 14], ["a", "bb", "c c", "d", "é"]],
                         ids=["int", "text"])
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_reads_take_any_iterable_of_index_values(store, ids, kind, tmp_path):
    dm = stored_rows(store, ids, tmp_path)
    wanted = [ids[3], ids[1], "nowhere" if isinstance(ids[0], str) else 99]

    def rows(read, make):
        got = read(make(wanted))
        return sorted(zip(got.ind.tolist(), got.X[:, 0].tolist()))

    expected = [(ids[1], 1.0), (ids[3], 3.0)]
    assert rows(dm.get_by_index, list) == expected
    assert rows(dm.get_by_index, REQUESTS[kind]) == expected
    as_frame = dm.get_by_index(REQUESTS[kind](wanted), as_df=True)
    assert sorted(as_frame.index.tolist()) == sorted([ids[1], ids[3]])
    orig = dm.get_orig_by_index(REQUESTS[kind](wanted), with_index=True)
    assert sorted(zip(orig["row_id"].tolist(), orig["raw"].tolist())) == expected


@pytest.mark.parametrize("single", [lambda v: v, np.asarray], ids=["value", "0-d array"])
@pytest.mark.parametrize("ids", [[10, 11, 12], ["ab", "b", "a"]], ids=["int", "text"])
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_a_single_index_value_reads_its_row(store, ids, single, tmp_path):
    # A text is one index value, not the list of its characters.
    dm = stored_rows(store, ids, tmp_path)
    assert dm.get_by_index(single(ids[0])).ind.tolist() == [ids[0]]
    assert dm.get_orig_by_index(single(ids[0]))["raw"].tolist() == [0.0]


def test_front_hands_the_hook_one_flat_array(rec):
    dm = rec
    dm.get_by_index({3, 1})
    dm.get_orig_by_index(x for x in [2, 5])
    dm.get_by_index(None)
    dm.get_by_index("key")
    (_, (by_index,), _), (_, (orig,), _), (_, (none,), _), (_, (text,), _) = type(dm).calls
    assert isinstance(by_index, np.ndarray) and sorted(by_index.tolist()) == [1, 3]
    assert isinstance(orig, np.ndarray) and orig.tolist() == [2, 5]
    assert none is None  # every row, where the store reads them for None
    assert text.tolist() == ["key"]
