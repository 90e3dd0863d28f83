"""The task manager of parallel tree builds.

`ThreadPoolManager()` gives the one manager of the process.  Work is queued
with `add_to_queue(task, admit, priority, a, b)`: a dispatcher thread asks
`admit(a, b)` whether the task may start (while the answer is false, again
whenever a task is queued or ends, and now and then in between) and hands
admitted tasks to worker threads, which run `task(a, b)`.  Among waiting tasks the higher `priority` is asked first,
then the older one.  An exception raised by a task or by its admission test
is kept and raised by the next `wait()`, which blocks until every queued task
has run (a task that can never be admitted while nothing runs is dropped and
reported there as well).

`lock` and `dm_lock` are two distinct locks for the callers' own critical
sections (growing a tree level; reading rows from the data manager).
`dm_lock` is the process-wide HDF5 lock (`hdf5_lock()`).

The HDF5 library, PyTables and pandas' HDFStore keep process-wide state and
must not be entered from two threads at once: every opening and use of an
HDF5 file (PyTables, pandas or h5py) in the package runs while holding
`hdf5_lock()`, one re-entrant lock for the whole process.

`tree_lock(tree)` gives the re-entrant lock that lets one build at a time
run on a tree (kept beside the tree, so the tree itself pickles and copies
as before).
"""
import itertools
import os
import threading
import time
import weakref

__all__ = ["ThreadPoolManager", "hdf5_lock", "tree_lock"]

_hdf5_lock = threading.RLock()


def hdf5_lock():
    """The process-wide re-entrant lock around every use of the HDF5 stack."""
    return _hdf5_lock


_tree_locks = weakref.WeakKeyDictionary()
_tree_locks_by_id = {}
_tree_locks_guard = threading.Lock()


def tree_lock(tree):
    """The re-entrant lock of `tree`'s builds, made at the first call."""
    with _tree_locks_guard:
        try:
            lock = _tree_locks.get(tree)
            if lock is None:
                lock = _tree_locks[tree] = threading.RLock()
            return lock
        except TypeError:
            pass  # an unhashable tree: kept by identity while it lives
        key = id(tree)
        lock = _tree_locks_by_id.get(key)
        if lock is None:
            lock = _tree_locks_by_id[key] = threading.RLock()
            weakref.finalize(tree, _tree_locks_by_id.pop, key, None)
        return lock


class _Task:
    __slots__ = ("task", "admit", "priority", "args", "seq")

    def __init__(self, task, admit, priority, args, seq):
        self.task = task
        self.admit = admit
        self.priority = priority
        self.args = args
        self.seq = seq


def _cpu_count():
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class TasksNeverAdmitted(RuntimeError):
    """Queued tasks whose admission test answered false while nothing ran."""


class ThreadPoolManager:
    """The process-wide task manager (see the module documentation)."""

    # Worker threads; None: the CPUs this process may run on.
    max_workers = None
    # Seconds between two admission rounds while no waiting task is admitted
    # and neither a task was queued nor one ended.
    poll_interval = 0.05

    _instance = None
    _instance_lock = threading.Lock()

    def __new__(cls):
        with ThreadPoolManager._instance_lock:
            inst = ThreadPoolManager._instance
            if inst is None:
                inst = super().__new__(cls)
                inst._setup()
                ThreadPoolManager._instance = inst
            return inst

    def _setup(self):
        self.lock = threading.RLock()
        # every store access of the parallel road goes through the one
        # process-wide HDF5 lock
        self.dm_lock = _hdf5_lock
        self._cond = threading.Condition(threading.Lock())
        self._pending = []
        self._ready = []
        self._running = 0
        self._errors = []
        self._seq = itertools.count()
        self._generation = 0
        # start time of the latest admission round that refused every waiting
        # task while none ran and nothing new came; None once anything changes
        self._stalled_since = None
        self._threads = []
        self._n_workers = 0

    # ------------------------------------------------------------ queueing
    def add_to_queue(self, task, admit, priority, a, b):
        """Queue `task(a, b)`, to start once `admit(a, b)` answers true."""
        t = _Task(task, admit, priority, (a, b), next(self._seq))
        with self._cond:
            self._start_threads()
            self._pending.append(t)
            self._generation += 1
            self._stalled_since = None
            self._cond.notify_all()

    def has_running_tasks(self):
        """True while an admitted task has not finished."""
        with self._cond:
            return self._running > 0

    def wait(self, timeout=None):
        """Block until every queued task has run, then raise the first error
        a task (or its admission test) raised since the last wait, if any.

        Tasks that can never be admitted (an admission round that began after
        this call refused every one while no task ran and nothing new was
        queued) are dropped and reported as TasksNeverAdmitted.  With `timeout` (seconds) a TimeoutError is raised
        when the queue has not drained by then; the tasks carry on."""
        start = time.monotonic()
        deadline = None if timeout is None else start + timeout

        def stalled():
            return not self._running and self._stalled_since is not None and self._stalled_since >= start

        with self._cond:
            while (self._pending or self._running) and not stalled():
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    raise TimeoutError(f"{len(self._pending)} queued and {self._running} running tasks left")
                self._cond.wait(remaining)
            if self._pending and not self._running:
                n = len(self._pending)
                self._pending.clear()
                self._stalled_since = None
                self._errors.append(TasksNeverAdmitted(
                    f"{n} queued task(s) were never admitted: their admission test kept "
                    "answering false while no other task ran"))
            errors, self._errors = self._errors, []
        if errors:
            first = errors[0]
            if len(errors) > 1:
                first.add_note(f"{len(errors) - 1} more task error(s) were raised")
            raise first

    # ------------------------------------------------------------ threads
    def _start_threads(self):
        # called with self._cond held
        if self._threads:
            return
        self._n_workers = max(1, int(self.max_workers or _cpu_count()))
        threads = [threading.Thread(target=self._dispatch, name="tessaryn-dispatch", daemon=True)]
        threads += [threading.Thread(target=self._work, name=f"tessaryn-worker-{i}", daemon=True)
                    for i in range(self._n_workers)]
        for th in threads:
            th.start()
        self._threads = threads

    def _dispatch(self):
        while True:
            with self._cond:
                while not self._pending or self._running >= self._n_workers:
                    self._cond.wait()
                candidates = sorted(self._pending, key=lambda t: (-t.priority, t.seq))
                generation = self._generation
            round_start = time.monotonic()
            admitted, failed = None, []
            for t in candidates:
                try:
                    ok = t.admit(*t.args)
                except BaseException as e:  # reported by wait()
                    failed.append((t, e))
                    continue
                if ok:
                    admitted = t
                    break
            with self._cond:
                for t, e in failed:
                    self._pending.remove(t)
                    self._errors.append(e)
                if admitted is not None:
                    self._pending.remove(admitted)
                    self._running += 1
                    self._ready.append(admitted)
                    self._cond.notify_all()
                elif failed:
                    self._cond.notify_all()
                else:
                    if not self._running and generation == self._generation:
                        # nothing runs and nothing new came: tell wait()
                        self._stalled_since = round_start
                        self._cond.notify_all()
                    # The answers of the tests change when a task is queued
                    # or ends (the generation moves): wait for that.  A test
                    # may also depend on something outside the manager (the
                    # memory other processes leave free): ask again after
                    # the poll interval all the same.
                    deadline = time.monotonic() + self.poll_interval
                    while generation == self._generation:
                        remaining = deadline - time.monotonic()
                        if remaining <= 0:
                            break
                        self._cond.wait(remaining)

    def _work(self):
        while True:
            with self._cond:
                while not self._ready:
                    self._cond.wait()
                t = self._ready.pop(0)
            try:
                t.task(*t.args)
            except BaseException as e:  # reported by wait()
                with self._cond:
                    self._errors.append(e)
            finally:
                t = None
                with self._cond:
                    self._running -= 1
                    self._generation += 1
                    self._stalled_since = None
                    self._cond.notify_all()


def _after_fork_in_child():
    # the threads of the parent do not exist in the child: start afresh
    # (a lock held by one of them would never be released)
    global _hdf5_lock, _tree_locks_guard
    _hdf5_lock = threading.RLock()
    _tree_locks_guard = threading.Lock()
    _tree_locks.clear()
    _tree_locks_by_id.clear()
    inst = ThreadPoolManager._instance
    ThreadPoolManager._instance_lock = threading.Lock()
    if inst is not None:
        inst._setup()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
