"""Tests of tessaryn.data.helpers."""

import collections
import dataclasses
import itertools
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import typing
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from tessaryn.data import helpers as h

WAIT = 10  # seconds: upper bound for anything that should happen "soon"
GATE_TIMEOUT = 60  # seconds: safety net for gated tasks, well beyond WAIT
SETTLE = 0.3  # seconds given to a thread that is expected to stay blocked


# ---------------------------------------------------------------- dataclasses


@dataclasses.dataclass
class Leaf:
    x: int = 0
    y: str = "a"


@dataclasses.dataclass
class Tree:
    leaf: Leaf = None
    leaves: typing.List[Leaf] = None
    by_name: dict = None
    arr: np.ndarray = None


@dataclasses.dataclass
class Hooked:
    a: int = 1
    inner: Leaf = dataclasses.field(default_factory=Leaf)

    def dict_factory(self, pairs):
        return ("hooked", pairs)


def test_dataclass_to_dict_nested_containers():
    arr = np.arange(3)
    obj = Tree(Leaf(1, "p"), [Leaf(2, "q")], {"k": Leaf(3, "r")}, arr)
    out = h.dataclass_to_dict(obj)
    assert out["leaf"] == {"x": 1, "y": "p"}
    assert out["leaves"] == [{"x": 2, "y": "q"}]
    assert out["by_name"] == {"k": {"x": 3, "y": "r"}}
    assert list(out) == ["leaf", "leaves", "by_name", "arr"]
    assert list(out["leaf"]) == ["x", "y"]
    # anything else is deep-copied: the caller's array is not shared
    assert out["arr"] is not arr
    arr[0] = 99
    assert out["arr"][0] == 0


def test_dataclass_to_dict_custom_factory_reaches_nested_objects():
    out = h.dataclass_to_dict(Tree(Leaf(1)), dict_factory=lambda pairs: pairs)
    assert out[0] == ("leaf", [("x", 1), ("y", "a")])


def test_dataclass_to_dict_hook_is_per_object():
    out = h.dataclass_to_dict(Hooked(5, Leaf(2)))
    assert out == ("hooked", [("a", 5), ("inner", {"x": 2, "y": "a"})])


def test_dataclass_to_dict_hook_lookup_error_counts_as_absent():
    @dataclasses.dataclass
    class Odd:
        a: int = 1

        @property
        def dict_factory(self):
            raise RuntimeError("no hook here")

    assert h.dataclass_to_dict(Odd()) == {"a": 1}


def test_dataclass_to_dict_errors_pass_through():
    def factory(pairs):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        h.dataclass_to_dict(Leaf(), factory)

    class BadItems(dict):
        def items(self):
            return [(1, 2, 3)]

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        h.dataclass_to_dict(BadItems(a=1))


NT1 = collections.namedtuple("NT1", "a")
NT2 = collections.namedtuple("NT2", "a b")


class MyTuple(tuple):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (NT1(Leaf(1)), NT1({"x": 1, "y": "a"})),
        (NT2(1, Leaf(2)), NT2(1, {"x": 2, "y": "a"})),  # two fields: rebuilt positionally
        (MyTuple([Leaf(1), 2]), MyTuple([{"x": 1, "y": "a"}, 2])),
        ((1, [Leaf(3)]), (1, [{"x": 3, "y": "a"}])),
        (collections.OrderedDict([(2, Leaf(1)), (1, 0)]), collections.OrderedDict([(2, {"x": 1, "y": "a"}), (1, 0)])),
    ],
    ids=["namedtuple1", "namedtuple2", "tuple-subclass", "tuple", "ordereddict"],
)
def test_dataclass_to_dict_rebuilds_container_classes(value, expected):
    out = h.dataclass_to_dict(value)
    assert type(out) is type(expected)
    assert out == expected


def test_dataclass_to_dict_defaultdict_keeps_its_factory():
    d = collections.defaultdict(list, {"a": [Leaf(1)]})
    out = h.dataclass_to_dict(d)
    assert type(out) is collections.defaultdict
    assert out.default_factory is list
    assert out == {"a": [{"x": 1, "y": "a"}]}


def test_dataclass_to_dict_scalars_and_copies():
    s = "text"
    assert h.dataclass_to_dict(s) is s
    st = {1, 2}
    out = h.dataclass_to_dict(st)
    assert out == st and out is not st


_DEEP_NESTING = """
import dataclasses, sys, threading, typing
from tessaryn.data import helpers as h

@dataclasses.dataclass
class Node:
    kids: list = None

# a record list of records: dicts_to_dataclasses recurses through it
Node.__dataclass_fields__["kids"].type = typing.List[Node]

def nested(kind, n):
    v = None if kind == "record" else []
    for _ in range(n):
        if kind == "list":
            v = [v]
        elif kind == "tuple":
            v = (v,)
        elif kind == "dict":
            v = {"k": v}
        elif kind == "record":
            v = Node([v] if v is not None else None)
        elif kind == "record dicts":
            v = [{"kids": v}] if v else [{}]
    return Node(v) if kind == "record dicts" else v

out = []
def run():
    for kind, fn in [("list", h.dataclass_to_dict), ("tuple", h.dataclass_to_dict),
                     ("dict", h.dataclass_to_dict), ("record", h.dataclass_to_dict),
                     ("record dicts", h.dicts_to_dataclasses)]:
        try:
            fn(nested(kind, 100000))
            out.append("done")
        except RecursionError:
            out.append("recursion")

threading.stack_size(int(sys.argv[1]) * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
print(" ".join(out))
"""


# A nesting level costs more C stack than a Python frame: deep input must end
# in RecursionError, also on a thread with a small stack, never in a crash.
@pytest.mark.parametrize("stack_kib", [256, 512, 8192])
def test_deep_nesting_raises_recursion_error(stack_kib):
    env = dict(os.environ)
    src = str(pathlib.Path(h.__file__).resolve().parents[2])
    env["PYTHONPATH"] = src + os.pathsep + env.get("PYTHONPATH", "")
    r = subprocess.run([sys.executable, "-c", _DEEP_NESTING, str(stack_kib)], capture_output=True, text=True,
                       env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["recursion"] * 5


@dataclasses.dataclass
class Holder:
    one: Leaf = None
    many: typing.List[Leaf] = None
    maybe: typing.Optional[Leaf] = None
    maybe_new: Leaf | None = None
    maybe_list: typing.Optional[typing.List[Leaf]] = None
    either: typing.Union[Leaf, int] = None
    other: int = 0


def test_dicts_to_dataclasses_converts_in_place():
    inst = Holder(one={"x": 1, "y": {"nested": "dict"}}, many=[{"x": 2}, {"x": 3}])
    out = h.dicts_to_dataclasses(inst)
    assert out is inst
    assert inst.one == Leaf(1, {"nested": "dict"})  # not converted further
    assert inst.many == [Leaf(2), Leaf(3)]


@pytest.mark.parametrize(
    "field, value, expected",
    [
        ("maybe", {"x": 4}, Leaf(4)),
        ("maybe_new", {"x": 5}, Leaf(5)),
        ("maybe", Leaf(6), Leaf(6)),
        ("maybe", None, None),
        ("maybe", [{"x": 8}], [Leaf(8)]),  # first type argument is a data class
        ("either", [{"x": 9}], [Leaf(9)]),
        ("maybe_list", [{"x": 7}], [{"x": 7}]),  # first type argument is a list type
    ],
)
def test_dicts_to_dataclasses_union_fields(field, value, expected):
    inst = h.dicts_to_dataclasses(Holder(**{field: value}))
    assert getattr(inst, field) == expected


@pytest.mark.parametrize(
    "kwargs",
    [
        {"many": []},
        {"many": None},
        {"many": [Leaf(1), {"x": 2}]},  # first item already converted
        {"one": None},
        {"one": "not a dict"},
        {"other": 3},
    ],
)
def test_dicts_to_dataclasses_leaves_fields_unchanged(kwargs):
    inst = Holder(**kwargs)
    before = [getattr(inst, f.name) for f in dataclasses.fields(inst)]
    h.dicts_to_dataclasses(inst)
    after = [getattr(inst, f.name) for f in dataclasses.fields(inst)]
    assert all(a is b for a, b in zip(before, after))


def test_dicts_to_dataclasses_list_elements_converted_all_the_way():
    @dataclasses.dataclass
    class Group:
        members: typing.List[Holder] = None

    g = h.dicts_to_dataclasses(Group([{"one": {"x": 1}}]))
    assert g.members[0].one == Leaf(1)


@pytest.mark.parametrize(
    "inst, exc",
    [
        (Holder(one={"nope": 1}), TypeError),
        (Holder(many=[{"x": 1}, None]), TypeError),
        (object(), TypeError),
    ],
    ids=["unknown-key", "none-element", "not-a-dataclass"],
)
def test_dicts_to_dataclasses_errors(inst, exc):
    with pytest.raises(exc):
        h.dicts_to_dataclasses(inst)


def test_dicts_to_dataclasses_record_list_error_messages():
    with pytest.raises(TypeError, match=r"Leaf\(\) argument after \*\* must be a mapping, not NoneType$"):
        h.dicts_to_dataclasses(Holder(many=[{"x": 1}, None]))
    with pytest.raises(TypeError, match="keywords must be strings"):
        h.dicts_to_dataclasses(Holder(one={1: 2}))


def test_dicts_to_dataclasses_keeps_updates_before_a_failure():
    inst = Holder(one={"x": 1}, many=[{"bad": 1}])
    with pytest.raises(TypeError):
        h.dicts_to_dataclasses(inst)
    assert inst.one == Leaf(1)


def test_dicts_to_dataclasses_frozen_refuses():
    @dataclasses.dataclass(frozen=True)
    class Frozen:
        one: Leaf = None

    with pytest.raises(dataclasses.FrozenInstanceError):
        h.dicts_to_dataclasses(Frozen({"x": 1}))


# ---------------------------------------------------------------- executor


def _run_python(code):
    env = dict(os.environ)
    src = str(pathlib.Path(h.__file__).resolve().parents[2])
    env["PYTHONPATH"] = src + os.pathsep + env.get("PYTHONPATH", "")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    return r


class Gate:
    """Tasks that block until the test opens the gate; always opened on exit."""

    def __init__(self):
        self.open = threading.Event()
        self.started = threading.Semaphore(0)

    def task(self, value=None):
        self.started.release()
        if not self.open.wait(GATE_TIMEOUT):
            raise TimeoutError("gate never opened")
        return value

    def wait_started(self, n):
        for _ in range(n):
            assert self.started.acquire(timeout=WAIT), "task did not start"


@pytest.fixture
def gate():
    g = Gate()
    yield g
    g.open.set()


def _in_thread(fn):
    """Run fn in a daemon thread; returns (thread, result dict)."""
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as e:  # pragma: no cover - reported by the test
            box["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


def test_executor_is_a_thread_pool_and_passes_base_arguments():
    ex = h.DMThreadPoolExecutor(1, thread_name_prefix="dmw")
    try:
        assert isinstance(ex, ThreadPoolExecutor)
        assert ex._max_workers == 1
        assert ex.submit(threading.current_thread).result(WAIT).name.startswith("dmw")
        assert ex.submit(lambda a, b=0: a + b, 1, b=2).result(WAIT) == 3
    finally:
        ex.shutdown()


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        ((0,), {}, ValueError),
        ((1,), {"queue_maxsize": 1.0}, TypeError),
        ((1,), {"queue_maxsize": True}, TypeError),
        ((1, "", None, (), 5), {}, TypeError),  # queue_maxsize is keyword-only
    ],
)
def test_executor_constructor_errors(args, kwargs, exc):
    with pytest.raises(exc):
        h.DMThreadPoolExecutor(*args, **kwargs)


@pytest.mark.parametrize("maxsize", [None, 0, -3])
def test_executor_unbounded_submit_never_blocks(gate, maxsize):
    kwargs = {} if maxsize is None else {"queue_maxsize": maxsize}
    ex = h.DMThreadPoolExecutor(1, **kwargs)
    try:
        futures = [ex.submit(gate.task, i) for i in range(50)]  # returns while the worker is held
        gate.open.set()
        assert [f.result(WAIT) for f in futures] == list(range(50))
    finally:
        gate.open.set()
        ex.shutdown()


def test_executor_back_pressure_two_workers(gate):
    ex = h.DMThreadPoolExecutor(max_workers=2, queue_maxsize=2)
    try:
        running = [ex.submit(gate.task, i) for i in range(2)]
        gate.wait_started(2)
        waiting = [ex.submit(gate.task, i) for i in range(2, 4)]  # fills the bound
        t, box = _in_thread(lambda: ex.submit(gate.task, 4))
        t.join(SETTLE)
        assert t.is_alive(), "submit beyond the bound returned while the work was full"
        gate.open.set()
        t.join(WAIT)
        assert not t.is_alive() and "error" not in box
        futures = running + waiting + [box["value"]]
        assert [f.result(WAIT) for f in futures] == [0, 1, 2, 3, 4]
    finally:
        gate.open.set()
        ex.shutdown()


def test_executor_one_worker_bound_one(gate):
    ex = h.DMThreadPoolExecutor(1, queue_maxsize=1)
    try:
        first = ex.submit(gate.task, 1)
        gate.wait_started(1)
        second = ex.submit(lambda: 2)
        t, box = _in_thread(lambda: ex.submit(lambda: 3))
        t.join(SETTLE)
        assert t.is_alive()
        gate.open.set()
        t.join(WAIT)
        assert not t.is_alive()
        assert (first.result(WAIT), second.result(WAIT), box["value"].result(WAIT)) == (1, 2, 3)
    finally:
        gate.open.set()
        ex.shutdown()


def test_full_executor_does_not_stall_other_executors(gate):
    ex = h.DMThreadPoolExecutor(1, queue_maxsize=1)
    other = ThreadPoolExecutor(1)
    try:
        ex.submit(gate.task)
        gate.wait_started(1)
        ex.submit(gate.task)
        blocked, _ = _in_thread(lambda: ex.submit(gate.task))
        blocked.join(SETTLE)
        assert blocked.is_alive()
        t, box = _in_thread(lambda: other.submit(lambda: "free").result(WAIT))
        t.join(WAIT)
        assert box.get("value") == "free", "a full bounded executor stalled another executor"
        gate.open.set()
        blocked.join(WAIT)
        assert not blocked.is_alive()
    finally:
        gate.open.set()
        ex.shutdown()
        other.shutdown()


def test_executor_slots_freed_by_failures_and_cancellation(gate):
    ex = h.DMThreadPoolExecutor(1, queue_maxsize=1)
    try:
        # failing tasks give their slot back
        for _ in range(5):
            with pytest.raises(ZeroDivisionError):
                ex.submit(lambda: 1 / 0).result(WAIT)
        running = ex.submit(gate.task)
        gate.wait_started(1)
        pending = ex.submit(gate.task)
        assert pending.cancel()
        # the cancelled item freed its slot: this returns at once
        t, box = _in_thread(lambda: ex.submit(lambda: "ok"))
        t.join(WAIT)
        assert not t.is_alive()
        gate.open.set()
        assert running.result(WAIT) is None and box["value"].result(WAIT) == "ok"
    finally:
        gate.open.set()
        ex.shutdown()
    with pytest.raises(RuntimeError):
        ex.submit(lambda: 1)
    assert ex._submit_slots.acquire(timeout=WAIT)  # the refused submit gave its slot back


def test_executor_subclass_and_shutdown_at_exit():
    code = textwrap.dedent(
        """
        import threading, time
        from tessaryn.data import helpers as h

        class Mine(h.DMThreadPoolExecutor):
            pass

        done = []
        ex = Mine(1, queue_maxsize=1)
        for i in range(5):
            ex.submit(lambda i=i: (time.sleep(0.01), done.append(i)))
        import atexit
        atexit.register(lambda: print(sorted(done)))
        """
    )
    # the interpreter's exit waits for the queued work, then exits cleanly
    assert _run_python(code).stdout.strip() == "[0, 1, 2, 3, 4]"


def test_executor_refuses_work_after_shutdown_without_waiting(gate):
    ex = h.DMThreadPoolExecutor(1, queue_maxsize=1)
    try:
        ex.submit(gate.task)
        gate.wait_started(1)
        ex.submit(gate.task)  # the bound is full
        ex.shutdown(wait=False)
        t, box = _in_thread(lambda: ex.submit(lambda: 1))
        t.join(WAIT)
        assert not t.is_alive(), "submit waited for room on a shut-down executor"
        assert isinstance(box.get("error"), RuntimeError)
    finally:
        gate.open.set()
        ex.shutdown()


_DAEMON_AT_EXIT = """
import threading
from tessaryn.data import helpers as h

class Store:
    def __init__(self):
        self.tran_lock = threading.RLock()
        self.ex = h.DMThreadPoolExecutor(1, queue_maxsize=1)

    def _check_transaction_errors(self):
        pass

    @h.transaction
    def add(self, fn, *args):
        return self.ex.submit(fn, *args)

store = Store()
gate = threading.Event()
store.ex.submit(gate.wait, 60)
store.ex.submit(gate.wait, 60)
waiting = threading.Event()

def producer():
    waiting.set()
    try:
        {call}(print, "late")
    except RuntimeError:
        pass

threading.Thread(target=producer, daemon=True).start()
waiting.wait(10)
gate.set()  # the producer wakes while the interpreter is exiting
"""


@pytest.mark.parametrize("call", ["store.ex.submit", "store.add"])
def test_daemon_thread_waiting_on_full_executor_at_exit(call):
    # The interpreter ends such a thread at exit; that must not crash it.
    for _ in range(3):
        _run_python(_DAEMON_AT_EXIT.replace("{call}", call))


# ---------------------------------------------------------------- transaction


class FakeSqlite:
    """Just what the decorator needs of a SQLite data manager."""

    def __init__(self):
        self.tran_lock = threading.RLock()
        self._async_error = None
        self.calls = []

    def _check_transaction_errors(self):
        if self._async_error:
            err, self._async_error = self._async_error, None
            raise err

    @h.transaction
    def add(self, a, b=0):
        self.calls.append((a, b))
        return a + b

    @h.transaction
    def nothing(self):
        self.calls.append("nothing")

    @h.transaction
    def fail(self):
        raise KeyError("inside")

    @h.transaction
    def nested(self):
        return self.add(1, b=1)

    @h.transaction
    def lock_is_held(self):
        t, box = _in_thread(lambda: self.tran_lock.acquire(timeout=SETTLE))
        t.join(WAIT)
        return box["value"]


def _lock_free(lock):
    t, box = _in_thread(lambda: lock.acquire(timeout=WAIT) and (lock.release() or True))
    t.join(WAIT)
    return box.get("value") is True


def test_transaction_wraps_as_method():
    assert FakeSqlite.add.__name__ == "_execute"
    db = FakeSqlite()
    assert db.add(1, b=2) == 3
    assert FakeSqlite.add(db, 4) == 4
    assert db.nothing() is None
    assert db.nested() == 2  # re-entrant lock
    assert db.lock_is_held() is False
    assert _lock_free(db.tran_lock)


def test_transaction_releases_lock_on_error():
    db = FakeSqlite()
    with pytest.raises(KeyError, match="inside"):
        db.fail()
    assert _lock_free(db.tran_lock)


def test_transaction_pending_failure_stops_call_once():
    db = FakeSqlite()
    db._async_error = OSError("background write failed")
    with pytest.raises(OSError, match="background write failed"):
        db.add(1)
    assert db.calls == []
    assert _lock_free(db.tran_lock)
    assert db.add(1) == 1  # the failure was forgotten


def test_transaction_missing_attributes():
    ran = []

    class NoLock:
        def _check_transaction_errors(self):
            pass

        @h.transaction
        def go(self):
            ran.append(1)

    class NoCheck:
        tran_lock = threading.RLock()
        go = NoLock.__dict__["go"]

    for obj in (NoLock(), NoCheck()):
        with pytest.raises(AttributeError):
            obj.go()
    assert ran == []


def test_transaction_lock_read_on_every_call_and_exit_can_swallow():
    class Swallow:
        entered = 0

        def __enter__(self):
            Swallow.entered += 1

        def __exit__(self, *exc):
            return True

    db = FakeSqlite()
    db.tran_lock = Swallow()
    assert db.fail() is None
    db.add(1)
    assert Swallow.entered == 2


def test_transaction_with_statement_rules():
    db = FakeSqlite()
    db.tran_lock = 5
    with pytest.raises(TypeError, match="^'int' object does not support the context manager protocol$"):
        db.add(1)
    assert db.calls == []

    class ExitFails:
        def __enter__(self):
            pass

        def __exit__(self, *exc):
            raise ValueError("exit")

    db.tran_lock = ExitFails()
    with pytest.raises(ValueError, match="exit") as info:
        db.fail()
    assert isinstance(info.value.__context__, KeyError)


def test_transaction_may_wait_on_full_executor_while_locked():
    # A decorated write that submits background work may block on the full
    # executor while holding tran_lock; the background work never takes it.
    class Writer(FakeSqlite):
        def __init__(self):
            super().__init__()
            self.ex = h.DMThreadPoolExecutor(1, queue_maxsize=1)
            self.written = []

        def _write(self, i):
            self.written.append(i)

        @h.transaction
        def add_many(self, n):
            return [self.ex.submit(self._write, i) for i in range(n)]

    w = Writer()
    try:
        t, box = _in_thread(lambda: [f.result(WAIT) for f in w.add_many(20)])
        t.join(WAIT)
        assert not t.is_alive() and "error" not in box
        assert w.written == list(range(20))
    finally:
        w.ex.shutdown(wait=False, cancel_futures=True)


# ---------------------------------------------------------------- iteration and files


def test_iter_first():
    data = [1, 2, 3]
    first, it = h.iter_first(data)
    assert first == 1 and list(it) == [1, 2, 3] and data == [1, 2, 3]
    src = iter("abc")
    first, it = h.iter_first(src)
    assert first == "a" and next(src) == "b"
    assert list(it) == ["a", "c"]
    with pytest.raises(StopIteration):
        h.iter_first([])


@pytest.mark.parametrize(
    "arg, expected",
    [
        ("a.csv", ["a.csv"]),
        (b"a.csv", [b"a.csv"]),
        (pathlib.Path("a.csv"), [pathlib.Path("a.csv")]),
        (["a.csv", pathlib.Path("b.csv")], ["a.csv", pathlib.Path("b.csv")]),
        ((p for p in ["x", "y"]), ["x", "y"]),
        ([None], [None]),
    ],
)
def test_file_path_to_iterable(arg, expected):
    assert list(h.file_path_to_iterable(arg)) == expected


@pytest.mark.parametrize(
    "arg, exc, msg",
    [
        ([], ValueError, "Empty list provided for the `file_path` argument"),
        (
            5,
            TypeError,
            "Invalid file path type: 'int'. Expected os.PathLike, str or an iterable of os.PathLike, str",
        ),
    ],
)
def test_file_path_to_iterable_errors(arg, exc, msg):
    with pytest.raises(exc) as info:
        h.file_path_to_iterable(arg)
    assert str(info.value) == msg


def test_file_path_to_iterable_does_not_swallow_interrupts():
    class Bad:
        def __iter__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        h.file_path_to_iterable(Bad())


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    for name in ("b.csv", "A.csv", "B.csv", "a.csv"):
        (d / name).write_text("x\n1\n")
    (d / "sub").mkdir()
    (d / "sub" / "inner.csv").write_text("x\n")
    return d


def _names(paths):
    return [p.name for p in paths]


def test_file_path_to_files_sorted_without_dirs(folder):
    files = list(h.file_path_to_files(folder))
    assert all(isinstance(p, pathlib.Path) for p in files)
    assert _names(files) == ["A.csv", "B.csv", "a.csv", "b.csv"]  # case-sensitive order
    assert _names(h.file_path_to_files(str(folder), include_dirs=True)) == ["A.csv", "B.csv", "a.csv", "b.csv", "sub"]


def test_file_path_to_files_sorts_across_paths(tmp_path, folder):
    other = tmp_path / "e"
    other.mkdir()
    (other / "0.csv").write_text("")
    (other / "c.csv").write_text("")
    files = list(h.file_path_to_files([other, folder]))  # one sort over both folders
    assert files == sorted(files)
    assert _names(files) == ["A.csv", "B.csv", "a.csv", "b.csv", "0.csv", "c.csv"]
    unsorted = list(h.file_path_to_files([other, folder / "A.csv"], sort_by_name=False))
    assert sorted(_names(unsorted[:2])) == ["0.csv", "c.csv"] and unsorted[2].name == "A.csv"


def test_file_path_to_files_single_file_and_bytes(folder):
    assert list(h.file_path_to_files(folder / "a.csv")) == [folder / "a.csv"]
    assert list(h.file_path_to_files(os.fsencode(folder / "a.csv"))) == [folder / "a.csv"]


@pytest.mark.parametrize("kind", ["missing", "empty", "only-subdirs"])
def test_file_path_to_files_nothing_found(tmp_path, kind):
    path = tmp_path / "p"
    if kind != "missing":
        path.mkdir()
    if kind == "only-subdirs":
        (path / "s").mkdir()
    with pytest.raises(ValueError) as info:
        h.file_path_to_files(path)  # raised by the call itself
    assert str(info.value) == "A nonexistent file or an empty folder were provided for the `file_path` argument."
    if kind != "empty":
        assert len(list(h.file_path_to_files(path, include_dirs=True))) == 1


def test_file_path_to_files_unsorted_is_lazy(folder):
    pulled = []

    def paths():
        for p in [folder / "a.csv", folder / "b.csv"]:
            pulled.append(p)
            yield p

    it = h.file_path_to_files(paths(), sort_by_name=False)
    assert pulled == [folder / "a.csv"]
    assert list(it) == [folder / "a.csv", folder / "b.csv"]


def test_file_path_to_files_keyword_only(folder):
    with pytest.raises(TypeError):
        h.file_path_to_files(folder, True)


def _reader_chunksize(path, chunksize=None):
    pass


def _reader_chunk_size(path, chunk_size=None):
    pass


def _reader_batch(path, *, batch_size=1):
    pass


@pytest.mark.parametrize(
    "reader, expected",
    [
        (pd.read_csv, "chunksize"),
        (pd.read_hdf, "chunksize"),
        (_reader_chunksize, "chunksize"),
        (_reader_chunk_size, None),
        (_reader_batch, None),
    ],
)
def test_resolve_reader_chunk_size_param_name(reader, expected):
    assert h.resolve_reader_chunk_size_param_name(reader) == expected


def test_resolve_reader_chunk_size_param_name_unreadable_signature():
    with pytest.raises((ValueError, TypeError)):
        h.resolve_reader_chunk_size_param_name(5)


@pytest.mark.parametrize(
    "numbers, expected",
    [
        ([1, 2, 3, 5, 6, 9], [(1, 3), (5, 6), (9, 9)]),
        ([3, 4, 1, 2], [(3, 4), (1, 2)]),
        ([5, 5], [(5, 5), (5, 5)]),
        ([3, 2], [(3, 3), (2, 2)]),
        ([np.int64(7), np.int64(8)], [(7, 8)]),
        ([], []),
    ],
)
def test_to_ranges(numbers, expected):
    assert h.to_ranges(numbers) == expected


class MyList(list):
    pass


@pytest.mark.parametrize(
    "numbers, got",
    [((1, 2), "tuple"), (np.array([1, 2]), "numpy.ndarray"), (MyList([1]), "MyList"), (None, "NoneType")],
)
def test_to_ranges_requires_a_list(numbers, got):
    with pytest.raises(TypeError) as info:
        h.to_ranges(numbers)
    assert str(info.value) == f"Argument 'numbers' has incorrect type (expected list, got {got})"


def test_df_to_iterable_and_to_df_target():
    df, y = pd.DataFrame({"a": [1]}), pd.Series([1])
    one = h.df_to_iterable(df)
    assert one == [df] or (len(one) == 1 and one[0] is df)
    pair = [df, y]
    assert h.df_to_iterable(pair) is pair
    X, target = h.to_df_target(df)
    assert X is df and target is None
    out = h.to_df_target(pair)
    assert isinstance(out, list) and out[0] is df and out[1] is y and out is not pair
    assert h.to_df_target([]) == []
    assert h.to_df_target((d for d in [df]))[0] is df


def test_module_functions_are_looked_up_at_call_time(monkeypatch, tmp_path):
    (tmp_path / "f.csv").write_text("")
    monkeypatch.setattr(h, "is_dataset", lambda v: True)
    assert h.df_to_iterable([1, 2]) == [[1, 2]]
    monkeypatch.setattr(h, "df_to_iterable", lambda df: ["X", "y", "z"])
    assert h.to_df_target(None) == ["X", "y", "z"]
    monkeypatch.setattr(h, "iter_first", lambda it: ("first", iter(["swapped"])))
    assert list(h.file_path_to_iterable(["a"])) == ["swapped"]
    monkeypatch.setattr(h, "file_path_to_iterable", lambda p: iter([tmp_path]))
    assert list(h.file_path_to_files("elsewhere")) == [tmp_path / "f.csv"]


# ---------------------------------------------------------------- chunking


@pytest.mark.parametrize(
    "items, size, expected",
    [
        (range(7), 3, [[0, 1, 2], [3, 4, 5], [6]]),
        (range(6), 3, [[0, 1, 2], [3, 4, 5]]),
        ([], 3, []),
        (range(4), None, [[0, 1, 2, 3]]),
        (range(4), 0, []),
    ],
)
def test_to_chunks(items, size, expected):
    assert [list(b) for b in h.to_chunks(items, size)] == expected


def test_to_chunks_is_lazy_and_reads_one_source():
    touched = []

    class Source:
        def __iter__(self):
            touched.append("iter")
            return iter(range(5))

    gen = h.to_chunks(Source(), 2)
    assert touched == []
    batch = next(gen)
    assert touched == ["iter"]
    assert next(batch) == 0  # leave 1 unread: it opens the next batch
    assert [list(b) for b in gen] == [[1, 2], [3, 4]]


_TWO_PULLERS = """
import threading
from tessaryn.data import helpers as h

entered, release = threading.Event(), threading.Event()

class Source:
    def __iter__(self):
        return self

    def __next__(self):
        entered.set()
        release.wait(30)
        raise RuntimeError("source failed")

gen = h.to_chunks(Source(), 2)
out = {}

def pull(name):
    try:
        next(gen)
        out[name] = "batch"
    except Exception as e:
        out[name] = f"{type(e).__name__}: {e}"

a = threading.Thread(target=pull, args=("a",))
a.start()
entered.wait(30)
pull("b")  # while a's pull runs
release.set()
a.join()
pull("c")
print(out["a"], out["b"], out["c"], sep="|")
"""


def test_to_chunks_second_pull_while_one_runs_is_refused():
    r = _run_python(_TWO_PULLERS)
    assert r.stdout.rstrip("\n").split("|") == [
        "RuntimeError: source failed", "ValueError: generator already executing", "StopIteration: "]


def test_to_chunks_bad_size_fails_at_first_pull():
    gen = h.to_chunks([1, 2], -1)
    with pytest.raises(ValueError):
        next(gen)
    assert list(gen) == []


@pytest.mark.parametrize(
    "n, max_size, lengths",
    [(5, 5, [5]), (6, 5, [3, 3]), (10, 5, [4, 3, 3]), (11, 5, [4, 4, 3]), (0, 5, []), (3, 100, [3])],
)
def test_arr_to_chunks(n, max_size, lengths):
    arr = np.arange(n * 2).reshape(n, 2)
    parts = h.arr_to_chunks(arr, max_size)
    assert isinstance(parts, list)
    assert [len(p) for p in parts] == lengths
    if n:
        assert np.array_equal(np.concatenate(parts), arr)
        assert all(np.shares_memory(p, arr) for p in parts)


@pytest.mark.parametrize("arr, max_size, exc", [(5, 1, TypeError), (np.arange(3), 0, ZeroDivisionError)])
def test_arr_to_chunks_errors(arr, max_size, exc):
    with pytest.raises(exc):
        h.arr_to_chunks(arr, max_size)


# ---------------------------------------------------------------- type tests and conversions


@pytest.mark.parametrize(
    "fn, dtype, expected",
    [
        (h.is_object_dtype, np.dtype(object), True),
        (h.is_object_dtype, np.dtype("U3"), False),
        (h.is_dtype_numeric, np.dtype(bool), False),
        (h.is_dtype_numeric, np.dtype(complex), True),
        (h.is_dtype_numeric, "int8", True),
        (h.is_dtype_floating, np.dtype("int64"), False),
        (h.is_dtype_floating, np.dtype("float16"), True),
    ],
)
def test_dtype_tests(fn, dtype, expected):
    assert fn(dtype) is expected


def test_dtype_tests_pass_numpy_errors():
    with pytest.raises(TypeError):
        h.is_dtype_numeric(pd.CategoricalDtype())


class NoType:
    pass


@pytest.mark.parametrize(
    "v, expected",
    [
        ("int64", np.dtype("int64")),
        (np.dtype("int64"), np.dtype("int64")),
        (np.dtype("U5"), np.dtype("U")),
        (np.dtype(">i4"), np.dtype("int32")),
        (pd.Int64Dtype(), np.dtype("int64")),
        (pd.BooleanDtype(), np.dtype(bool)),
        (pd.StringDtype(), np.dtype("U")),
        (None, np.dtype("float64")),
        (NoType(), np.dtype(object)),
    ],
)
def test_to_dtype(v, expected):
    out = h.to_dtype(v)
    assert out == expected and out.itemsize == expected.itemsize
    assert out.isnative


def test_to_dtype_does_not_swallow_interrupts():
    class Interrupting:
        @property
        def numpy_dtype(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        h.to_dtype(Interrupting())


class RaisingShape:
    ndim = 2

    @property
    def shape(self):
        raise RuntimeError("unreadable")


class OnlyNdim:
    ndim = 1


@pytest.mark.parametrize(
    "v, expected",
    [
        (np.zeros(2), True),
        (pd.DataFrame({"a": [1]}), True),
        (pd.Series([1]), True),
        ([1], False),
        ((1,), False),
        (None, False),
        (OnlyNdim(), False),
        (RaisingShape(), False),
    ],
)
def test_is_dataset(v, expected):
    assert h.is_dataset(v) is expected


class SubFrame(pd.DataFrame):
    pass


@pytest.mark.parametrize(
    "fn, v, expected",
    [
        (h.is_pd_array, pd.Series([1]), True),
        (h.is_pd_array, SubFrame({"a": [1]}), True),
        (h.is_pd_array, np.zeros(1), False),
        (h.is_ndarray, np.ma.masked_array([1, 2]), True),
        (h.is_ndarray, pd.Series([1]), False),
    ],
)
def test_container_tests(fn, v, expected):
    assert fn(v) is expected


def test_to_df():
    df = SubFrame({"a": [1]})
    assert h.to_df(df) is df
    out = h.to_df(pd.Series([1, 2], name="s"))
    assert list(out.columns) == ["s"] and len(out) == 2
    out = h.to_df(np.zeros((2, 3)))
    assert list(out.columns) == [0, 1, 2]


def test_to_ndarray(monkeypatch):
    arr = np.zeros(3)
    assert h.to_ndarray(arr) is arr
    out = h.to_ndarray([[1, 2], [3, 4]])
    assert out.shape == (2, 2)
    df = pd.DataFrame({"a": [1, 2]})
    out = h.to_ndarray(df)
    assert isinstance(out, np.ndarray) and out.tolist() == [[1], [2]]
    out[0, 0] = 9  # a new array: writing to it leaves the caller's frame alone
    assert df["a"].tolist() == [1, 2]
    # the module's own is_ndarray is looked up at call time
    monkeypatch.setattr(h, "is_ndarray", lambda a: False)
    assert h.to_ndarray(arr) is not arr


def test_y_to1d():
    y = np.arange(6).reshape(3, 2)
    col = h.y_to1d(y)
    assert col.shape == (3,) and list(col) == [0, 2, 4] and np.shares_memory(col, y)
    assert h.y_to1d(np.zeros((3, 1))).shape == (3,)
    for same in (np.zeros(3), np.zeros((2, 2, 2))):
        assert h.y_to1d(same) is same
    with pytest.raises(AttributeError):
        h.y_to1d([[1]])
    with pytest.raises(pd.errors.InvalidIndexError):
        h.y_to1d(pd.DataFrame({"a": [1]}))


# ---------------------------------------------------------------- missing values


def _obj(*values):
    a = np.empty(len(values), dtype=object)
    a[:] = list(values)
    return a


@pytest.mark.parametrize(
    "arr, expected",
    [
        (np.array([1.0, np.nan, np.inf, -np.inf, 2.0]), [1, 2, 3]),
        (np.array([], dtype=float), []),
        (np.array([np.nan, 1], dtype=np.float32), [0]),
        (np.array([1, np.nan, np.inf], dtype=np.float16), [1, 2]),
        (np.array([1, 2], dtype=np.int64), []),
        (np.array([True]), []),
        (np.array(["nan", "np.nan"]), []),  # fixed-length texts are never missing
        (np.array([[1.0, np.nan], [np.inf, np.nan]]), [0, 1, 1]),
        (np.array(["2020-01-01", "NaT"], dtype="datetime64[D]"), [1]),
        (np.array([1, "NaT"], dtype="timedelta64[s]"), [1]),
        (np.array([1 + 1j, complex(np.nan, 0)]), [1]),
        (_obj(1.0, None, "np.nan", "nan", float("inf"), "x", 3), [1, 2, 4]),
        (_obj("np.inf", "-np.inf", "NP.NAN", "inf"), [0, 1]),
        (_obj(np.float32("nan"), np.float16("inf"), np.float32(1)), [0, 1]),
        (_obj(pd.NA, pd.NaT, np.datetime64("NaT"), np.datetime64("2020-01-01"), 1), [0, 1, 2]),
        (_obj([np.nan], (None,)), []),
        (np.array([[1.0, None]], dtype=object), []),  # rows, not values
        (pd.Series([1.0, np.nan], index=[10, 20]), [1]),
        (pd.Series(pd.array([1, None, 3], dtype="Int64")), [1]),
        (pd.array([1.5, None, np.inf], dtype="Float64"), [1, 2]),
        (pd.Series(["a", None], dtype="string"), [1]),
        (pd.Series(pd.to_datetime(["2020-01-01", None]).tz_localize("UTC")), [1]),
        (pd.Series(pd.Categorical(["a", None, "b"])), [1]),
    ],
)
def test_get_inf_nan_indexes(arr, expected):
    out = h._get_inf_nan_indexes(arr)
    assert isinstance(out, list)
    assert [int(i) for i in out] == expected


def test_get_inf_nan_indexes_needs_dtype():
    with pytest.raises(AttributeError):
        h._get_inf_nan_indexes([1.0, np.nan])


@pytest.mark.parametrize(
    "arr, expected",
    [
        (np.array([1.0, np.nan]), False),
        (np.array([1, 2]), False),
        (np.array(["a", "b"]), False),
        (_obj(1, 2.5, None), False),
        (_obj(1, "2"), True),  # texts are labels even when they spell numbers
        (_obj("01", "1"), True),
        (_obj(b"1"), True),
        (_obj(1, "abc"), True),
        (_obj(1, [1, 2]), True),
        (np.array([[1, None], [2, 3]], dtype=object), False),
        (np.array([[1, "x"]], dtype=object), True),
    ],
)
def test_is_unsupported_hdf5_array(arr, expected):
    assert h.is_unsupported_hdf5_array(arr) is expected


def test_is_unsupported_hdf5_array_other_errors_pass():
    class Weird:
        def __float__(self):
            raise KeyError("no float")

    with pytest.raises(KeyError):
        h.is_unsupported_hdf5_array(_obj(Weird()))
    with pytest.raises(AttributeError):
        h.is_unsupported_hdf5_array([1])


def test_update_n_represents_classification_in_place():
    original = {0: 5, 1: 2}
    out = h._update_n_represents(original, {0: 2, 1: 2, 2: 1}, True)
    assert out == {0: 3, 2: 1}
    assert original == {0: 3, 1: 0, 2: 1} and list(original) == [0, 1, 2]
    assert h._update_n_represents({}, {7: 4}, True) == {7: 4}
    assert h._update_n_represents({0: float("nan")}, {}, 1) == {0: pytest.approx(float("nan"), nan_ok=True)}


@pytest.mark.parametrize(
    "original, new, expected", [(10, 3, 7), (0, 5, -5), (2.5, 0.5, 2.0)]
)
def test_update_n_represents_numbers(original, new, expected):
    assert h._update_n_represents(original, new, False) == expected


def test_update_n_represents_none_and_arrays():
    new = {1: 2}
    assert h._update_n_represents(None, new, True) is new
    assert h._update_n_represents(None, 3, False) == 3
    arr = np.array([5, 5])
    out = h._update_n_represents(arr, np.array([1, 2]), False)
    assert out is arr and list(arr) == [4, 3]
    with pytest.raises(AttributeError):
        h._update_n_represents({0: 1}, None, True)
    with pytest.raises(TypeError):
        h._update_n_represents("a", 1, False)


def test_get_feature_slice():
    df = pd.DataFrame({"a": [1], "b": [2], "c": [3]})
    col = h.get_feature_slice(df, 2)
    assert isinstance(col, pd.Series) and col.name == "c"
    assert list(h.get_feature_slice(df, [0, 2]).columns) == ["a", "c"]
    arr = np.arange(8).reshape(2, 4)
    assert h.get_feature_slice(arr, [0, 3]).tolist() == [[0, 3], [4, 7]]
    assert h.get_feature_slice(arr, 1).tolist() == [1, 5]
    with pytest.raises(IndexError):
        h.get_feature_slice(arr, 9)
    with pytest.raises(TypeError):
        h.get_feature_slice([[1]], 0)
