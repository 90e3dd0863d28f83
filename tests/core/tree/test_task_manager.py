"""The process-wide task manager: worker threads, admission polling, errors, draining."""
import threading
import time

import pytest

from _support import assert_survived, run_python
from tessaryn.common import TasksNeverAdmitted, ThreadPoolManager


@pytest.fixture
def manager():
    m = ThreadPoolManager()
    m.wait()  # nothing left over from another test
    yield m
    try:
        m.wait(timeout=30)
    except Exception:
        pass


def test_one_manager_per_process_with_two_distinct_locks():
    a, b = ThreadPoolManager(), ThreadPoolManager()
    assert a is b
    assert a.lock is not a.dm_lock
    with a.lock:
        with a.dm_lock:
            pass


def test_tasks_run_on_worker_threads_with_their_arguments(manager):
    seen = []
    done = threading.Event()

    def task(a, b):
        seen.append((a, b, threading.current_thread() is not threading.main_thread(),
                     manager.has_running_tasks()))
        done.set()

    manager.add_to_queue(task, lambda a, b: True, 0, "x", 1)
    assert done.wait(10)
    manager.wait()
    assert seen == [("x", 1, True, True)]
    assert not manager.has_running_tasks()


def test_a_task_waits_until_admitted(manager):
    gate = threading.Event()
    asked, ran = [], []

    def admit(a, b):
        asked.append(a)
        return gate.is_set()

    manager.add_to_queue(lambda a, b: ran.append(a), admit, 0, "t", None)
    deadline = time.monotonic() + 10
    while len(asked) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert ran == [] and len(asked) >= 3  # asked again and again, refused
    gate.set()
    manager.wait()
    assert ran == ["t"]


def test_a_refused_task_is_asked_again_when_a_task_ends_not_in_a_loop(manager, monkeypatch):
    """While nothing changes a refused task is asked no more than the poll
    interval says; a task that ends has it asked again at once."""
    monkeypatch.setattr(manager, "poll_interval", 60.0)
    release, started = threading.Event(), threading.Event()
    asked, ran = [], []

    def blocker(a, b):
        started.set()
        release.wait(30)

    manager.add_to_queue(blocker, lambda a, b: True, 0, None, None)
    assert started.wait(10)
    manager.add_to_queue(lambda a, b: ran.append(a), lambda a, b: asked.append(1) or release.is_set(),
                         0, "t", None)
    deadline = time.monotonic() + 10
    while not asked and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.3)
    assert len(asked) == 1 and ran == []  # refused once, then waiting for a change
    release.set()
    manager.wait(timeout=30)  # the blocker's end has the task asked again, well before the poll
    assert ran == ["t"] and len(asked) == 2


def test_wait_drains_every_task_including_those_queued_by_tasks(manager):
    ran = []
    lock = threading.Lock()

    def leaf(i, _):
        time.sleep(0.01)
        with lock:
            ran.append(i)
        if i < 20:
            manager.add_to_queue(leaf, lambda a, b: True, 1, i + 20, None)

    for i in range(20):
        manager.add_to_queue(leaf, lambda a, b: True, 0, i, None)
    manager.wait()
    assert sorted(ran) == list(range(40))


def test_admission_sees_other_tasks_running(manager):
    """A task admitted only while nothing runs starts with no other task running."""
    running, at_start = [], {}
    lock = threading.Lock()

    def task(name, _):
        with lock:
            running.append(name)
            at_start[name] = list(running)
        time.sleep(0.02)
        with lock:
            running.remove(name)

    for i in range(4):
        manager.add_to_queue(task, lambda a, b: True, 0, f"small{i}", None)
    manager.add_to_queue(task, lambda a, b: not manager.has_running_tasks(), 0, "big", None)
    manager.wait()
    assert len(at_start) == 5 and at_start["big"] == ["big"]


def test_task_and_admission_errors_surface_in_wait(manager):
    def boom(a, b):
        raise KeyError(a)

    manager.add_to_queue(boom, lambda a, b: True, 0, "k", None)
    with pytest.raises(KeyError):
        manager.wait()
    manager.wait()  # reported once

    def bad_admit(a, b):
        raise ValueError("no")

    ran = []
    manager.add_to_queue(lambda a, b: ran.append(1), bad_admit, 0, None, None)
    with pytest.raises(ValueError, match="no"):
        manager.wait()
    assert ran == []


def test_tasks_never_admitted_are_reported_and_dropped(manager):
    manager.add_to_queue(lambda a, b: None, lambda a, b: False, 2, None, None)
    with pytest.raises(TasksNeverAdmitted):
        manager.wait(timeout=10)
    manager.wait(timeout=10)  # the manager is usable again
    ran = []
    manager.add_to_queue(lambda a, b: ran.append(a), lambda a, b: True, 0, 5, None)
    manager.wait(timeout=10)
    assert ran == [5]


def test_higher_priority_is_asked_first(manager):
    gate = threading.Event()
    started = threading.Semaphore(0)
    admitted = []

    def blocker(a, b):
        started.release()
        gate.wait(10)

    manager.add_to_queue(lambda a, b: None, lambda a, b: True, 0, None, None)
    manager.wait()  # the workers exist now
    n_workers = manager._n_workers
    # keep every worker busy while the two tasks queue up
    for _ in range(n_workers):
        manager.add_to_queue(blocker, lambda a, b: True, 0, None, None)
    for _ in range(n_workers):
        assert started.acquire(timeout=10)

    def admit(name, _):
        admitted.append(name)
        return True

    manager.add_to_queue(lambda a, b: None, admit, 0, "chunk", None)
    manager.add_to_queue(lambda a, b: None, admit, 3, "father", None)
    gate.set()
    manager.wait()
    assert admitted == ["father", "chunk"]


def test_interpreter_exits_with_tasks_still_running():
    r = run_python("""
        import time
        from tessaryn.common import ThreadPoolManager
        m = ThreadPoolManager()
        for i in range(8):
            m.add_to_queue(lambda a, b: time.sleep(5), lambda a, b: True, 0, i, None)
        time.sleep(0.1)
        print("leaving")
    """, timeout=60)
    assert_survived(r)
    assert r.returncode == 0 and "leaving" in r.stdout


def test_parallel_tree_growth_in_the_manner_of_a_build(manager):
    """Leaves arrive in any order from chunk tasks; each queues the fathers it
    completes, admitted once all their children are placed."""
    import random

    from tessaryn.core.tree.utils import get_parent_nodes_for_leaf

    leaf_factor, n_leaves = 2, 32
    levels = [[]]

    def reserve(level, index):
        while len(levels) <= level:
            levels.append([])
        while len(levels[level]) <= index:
            levels[level].append(None)

    def children_exist(level, index):
        below = levels[level - 1]
        start = leaf_factor * index
        return len(below) >= start + leaf_factor and all(c is not None for c in below[start:start + leaf_factor])

    def make_father(level, index):
        start = leaf_factor * index
        levels[level][index] = sum(levels[level - 1][start:start + leaf_factor])

    def make_leaf(index, value):
        time.sleep(random.random() / 200)
        fathers = get_parent_nodes_for_leaf(leaf_factor=leaf_factor, leaf_index=index)
        with manager.lock:
            reserve(0, index)
            for level, father in fathers:
                reserve(level, father)
        levels[0][index] = value
        for level, father in fathers:
            manager.add_to_queue(make_father, children_exist, level + 1, level, father)

    order = list(range(n_leaves))
    random.Random(1).shuffle(order)
    for i in order:
        manager.add_to_queue(make_leaf, lambda a, b: True, 0, i, i + 1)
    manager.wait(timeout=60)
    assert [len(level) for level in levels] == [32, 16, 8, 4, 2, 1]
    assert levels[-1] == [sum(range(1, n_leaves + 1))]
    assert levels[1][3] == 7 + 8
