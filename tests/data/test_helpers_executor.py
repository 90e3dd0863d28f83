"""Tests of tessaryn.data.helpers: the bounded executor and the transaction decorator."""

import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from _support import run_python
from tessaryn.data import helpers as h

WAIT = 10  # seconds: upper bound for anything that should happen "soon"
GATE_TIMEOUT = 60  # seconds: safety net for gated tasks, well beyond WAIT
SETTLE = 0.3  # seconds given to a thread that is expected to stay blocked


# ---------------------------------------------------------------- executor


def _run_python(code):
    r = run_python(code)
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
