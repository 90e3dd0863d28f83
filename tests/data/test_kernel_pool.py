"""The process's kernel thread pool: the same results on any number of
threads, its thread cap, failures in blocks, concurrent and nested callers,
forked children and a thread limit."""
import os
import threading

import pytest

from tessaryn import _kernel_pool as pool
from tests._support import assert_survived, run_python

CPUS = len(os.sched_getaffinity(0))


def expected(nblocks, inner=0):
    return [b * b + sum(range(inner)) for b in range(nblocks)]


@pytest.mark.parametrize("setting", [None, "1", "2", "3", "junk"])
@pytest.mark.parametrize("nblocks, inner", [(0, 0), (1, 0), (7, 0), (200, 5)])
def test_blocks_give_the_same_results_on_any_number_of_threads(monkeypatch, setting, nblocks, inner):
    if setting is None:
        monkeypatch.delenv("TESSARYN_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("TESSARYN_NUM_THREADS", setting)
    assert pool.probe(nblocks, 20, -1, inner) == expected(nblocks, inner)


@pytest.mark.parametrize("fail_block", [0, 5, 199])
def test_an_exception_in_a_block_reaches_the_caller_and_the_pool_goes_on(fail_block):
    with pytest.raises(RuntimeError, match="block failed"):
        pool.probe(200, 10, fail_block)
    assert pool.probe(50, 10) == expected(50)
    assert pool.stats()["busy"] == 0


@pytest.mark.skipif(CPUS < 3, reason="needs three CPUs")
def test_the_thread_cap_bounds_the_pool():
    code = """
        from tessaryn import _kernel_pool as pool
        assert pool.probe(64, 500) == [b * b for b in range(64)]
        s = pool.stats()
        print(s["threads"], s["peak"])
    """
    r = run_python(code, env={"TESSARYN_NUM_THREADS": "2"}, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1", "2"]


def test_concurrent_and_nested_callers_neither_hang_nor_start_more_threads_than_cpus():
    code = """
        import os, threading
        from tessaryn import _kernel_pool as pool
        cpus = len(os.sched_getaffinity(0))
        want = [b * b + 6 for b in range(40)]
        bad = []
        def caller():
            for _ in range(20):
                if pool.probe(40, 50, -1, 4) != want:
                    bad.append(1)
        threads = [threading.Thread(target=caller) for _ in range(2 * cpus)]
        for t in threads: t.start()
        for t in threads: t.join()
        s = pool.stats()
        assert not bad
        assert s["busy"] == 0, s
        assert s["threads"] <= cpus - 1, s
        print("ok")
    """
    r = run_python(code, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_callers_from_several_threads_get_their_own_results():
    results = {}

    def caller(k):
        results[k] = [pool.probe(30 + k, 20) for _ in range(5)]

    threads = [threading.Thread(target=caller, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert all(results[k] == [expected(30 + k)] * 5 for k in range(6))


def test_a_forked_child_runs_kernels_on_a_pool_of_its_own():
    code = """
        import multiprocessing as mp
        from tessaryn import _kernel_pool as pool
        assert pool.probe(64, 100) == [b * b for b in range(64)]

        def child(q):
            q.put(pool.probe(64, 100) == [b * b for b in range(64)])

        ctx = mp.get_context("fork")
        q = ctx.Queue()
        p = ctx.Process(target=child, args=(q,))
        p.start()
        print(q.get(timeout=60))
        p.join(60)
        print(p.exitcode)
    """
    r = run_python(code, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "0"]


def test_threads_that_cannot_be_started_leave_the_blocks_to_the_caller():
    # address space for a few small allocations, not for a thread's stack
    code = """
        import resource
        from tessaryn import _kernel_pool as pool
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[0])
        size = pages * resource.getpagesize() + (2 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (size, size))
        assert pool.probe(64, 50) == [b * b for b in range(64)]
        print(pool.stats()["threads"])
    """
    r = run_python(code, timeout=120)
    assert_survived(r)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0"]
