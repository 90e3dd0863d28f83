"""The SQLite store's construction and background writer: queued and waited
appends, the queue bound, async_save off, the kept failure of a background
write (raised once, by the next write, commit or close, earlier failures
chained), the writer renewed at every commit, close, the finaliser, and a
process killed while writing."""
import gc
import signal
import sqlite3
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

from _support import assert_survived, run_python
from tessaryn.data.common import DMSchemaSqlite
from tessaryn.data.helpers import DMThreadPoolExecutor
from tessaryn.data.sql import DataManagerSqlite

WAIT = 30  # seconds: bound for anything that should happen soon
SETTLE = 0.3  # seconds given to a thread expected to stay blocked


class Boom(Exception):
    pass


class Gated(DataManagerSqlite):
    """Jobs wait for `gate` before writing; `fail` makes the next jobs raise."""

    def __init__(self, *args, **kwargs):
        self.gate = threading.Event()
        self.gate.set()
        self.fails = []
        self.running = threading.Event()
        self.threads = []
        super().__init__(*args, **kwargs)

    def _add(self, table_name, data, index=True):
        self.threads.append(threading.current_thread())
        self.running.set()
        assert self.gate.wait(WAIT)
        if self.fails:
            raise self.fails.pop(0)
        return super()._add(table_name, data, index)


def frame(start, n=3):
    idx = pd.Index(np.arange(start, start + n), name="idx")
    return pd.DataFrame({"a": np.arange(n, dtype=float) + start}, index=idx)


def stored(dm, table="t"):
    conn = dm._get_connection()
    return [r[0] for r in conn.execute(f'SELECT idx FROM "{table}" ORDER BY idx')]


@pytest.fixture(params=["memory", "file"])
def make(request, tmp_path):
    made = []

    def _make(cls=DataManagerSqlite):
        if request.param == "memory":
            dm = cls(DMSchemaSqlite(in_memory=True))
        else:
            dm = cls(DMSchemaSqlite(db_file=str(tmp_path / "s.db")))
        made.append(dm)
        return dm

    yield _make
    for dm in made:
        if hasattr(dm, "gate"):
            dm.gate.set()
        try:
            dm.close()
        except Exception:
            pass


# ------------------------------------------------------------ construction

def test_constructor_state(tmp_path):
    given = sqlite3.connect(":memory:")
    dm = DataManagerSqlite(DMSchemaSqlite(in_memory=True), connector=given)
    assert dm._connector is not given, "an in-memory store keeps its own database"
    assert isinstance(dm._connector, sqlite3.Connection)
    assert dm._db_file_bk is None and dm._async_error is None
    assert isinstance(dm._async_executor, DMThreadPoolExecutor)
    assert dm._async_executor._max_workers == 1
    assert type(dm.tran_lock) is type(threading.RLock())

    fdm = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "x" / "s.db")))
    assert fdm._connector is None
    assert not (tmp_path / "x").exists(), "a file store opens nothing at construction"

    class NoWriter(DataManagerSqlite):
        async_save = False

    assert NoWriter(DMSchemaSqlite(in_memory=True))._async_executor is None


# ------------------------------------------------------------ appends

def test_queued_append_returns_before_the_rows_and_commit_waits(make):
    dm = make(Gated)
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    dm.gate.clear()
    dm.add("t", frame(0), async_mode=True)
    assert dm.running.wait(WAIT)
    assert stored(dm) == []
    t = threading.Thread(target=dm.commit)
    t.start()
    time.sleep(SETTLE)
    assert t.is_alive(), "commit waits for the queued write"
    dm.gate.set()
    t.join(WAIT)
    assert stored(dm) == [0, 1, 2]
    assert dm.threads[0] is not threading.current_thread()


def test_waited_append_and_insert_or_ignore(make):
    dm = make()
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    dm.add("t", frame(0))
    assert stored(dm) == [0, 1, 2]
    changed = frame(1)
    changed["a"] = -1.0
    dm.add("t", changed)  # 1 and 2 are stored: skipped, 3 is new
    rows = dm._get_connection().execute('SELECT idx, a FROM "t" ORDER BY idx').fetchall()
    assert rows == [(0, 0.0), (1, 1.0), (2, 2.0), (3, -1.0)]


def test_async_save_off_writes_on_the_callers_thread(make):
    class Sync(Gated):
        async_save = False

    dm = make(Sync)
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    dm.add("t", frame(0), async_mode=True)
    assert stored(dm) == [0, 1, 2]
    assert dm.threads == [threading.current_thread()]
    dm.fails.append(Boom("now"))
    with pytest.raises(Boom):
        dm.add("t", frame(5), async_mode=True)
    dm.commit()  # nothing to wait for


def test_queue_bound_blocks_the_producer(make):
    class Small(Gated):
        async_save_queue_maxsize = 3

    dm = make(Small)
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    dm.gate.clear()
    for k in range(4):  # one running, three waiting
        dm.add("t", frame(10 * k), async_mode=True)
    assert dm.running.wait(WAIT)
    t = threading.Thread(target=dm.add, args=("t", frame(100)), kwargs={"async_mode": True})
    t.start()
    time.sleep(SETTLE)
    assert t.is_alive(), "a full queue blocks the next add"
    dm.gate.set()
    t.join(WAIT)
    assert not t.is_alive()
    dm.commit()
    assert len(stored(dm)) == 15


# ------------------------------------------------------------ the kept failure

@pytest.mark.parametrize("reporter", ["add", "commit", "close", "create_table_from_df", "sync_add"])
def test_kept_failure_is_raised_once_by_the_next_call(make, reporter):
    dm = make(Gated)
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    dm.fails.append(Boom("first"))
    dm.add("t", frame(0), async_mode=True)
    dm._async_executor.shutdown()  # the job has finished, its failure is kept
    dm._async_executor = DMThreadPoolExecutor(max_workers=1, queue_maxsize=10)
    calls = {
        "add": lambda: dm.add("t", frame(50), async_mode=True),
        "commit": dm.commit,
        "close": dm.close,
        "create_table_from_df": lambda: dm.create_table_from_df("u", frame(0), keys=None),
        "sync_add": lambda: dm.add("t", frame(50)),
    }
    with pytest.raises(Boom, match="first"):
        calls[reporter]()
    if reporter in ("add", "create_table_from_df", "sync_add"):
        assert not dm.exists("u") and 50 not in stored(dm), "the refused call did nothing"
    calls[reporter]()  # raised once only
    dm.commit()


def test_waited_append_raises_a_failure_of_an_earlier_queued_write(make):
    dm = make(Gated)
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    dm.gate.clear()
    dm.fails.append(Boom("queued"))
    dm.add("t", frame(0), async_mode=True)
    assert dm.running.wait(WAIT)
    raised = []

    def waited():
        try:
            dm.add("t", frame(10))
        except Boom as e:
            raised.append(e)

    t = threading.Thread(target=waited)
    t.start()
    time.sleep(SETTLE)  # its job is queued behind the failing one
    dm.gate.set()
    t.join(WAIT)
    assert [str(e) for e in raised] == ["queued"]
    assert stored(dm) == [10, 11, 12], "its own rows are stored"


def test_earlier_failures_are_chained_to_the_last(make):
    dm = make(Gated)
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    dm.gate.clear()
    dm.fails += [Boom("one"), Boom("two")]
    dm.add("t", frame(0), async_mode=True)
    dm.add("t", frame(10), async_mode=True)
    dm.gate.set()
    with pytest.raises(Boom, match="two") as info:
        dm.commit()
    assert str(info.value.__context__) == "one"
    dm.commit()  # nothing kept any more


def test_writer_is_renewed_after_a_commit_that_raised(make):
    dm = make(Gated)
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    dm.fails.append(Boom("x"))
    dm.add("t", frame(0), async_mode=True)
    with pytest.raises(Boom):
        dm.commit()
    dm.add("t", frame(10), async_mode=True)  # a stopped writer would refuse it
    dm.commit()
    assert stored(dm) == [10, 11, 12]


def test_every_close_waits_and_reports(make):
    dm = make(Gated)
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    dm.close()
    dm.close()  # nothing failed in between
    dm.add("t", frame(0), async_mode=True)
    dm.close()
    assert stored(dm) == [0, 1, 2], "a later close waits for the writes made since"
    dm.fails.append(Boom("late"))
    dm.add("t", frame(10), async_mode=True)
    with pytest.raises(Boom, match="late"):
        dm.close()


def test_commit_on_another_thread_never_loses_an_append(make):
    dm = make()
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    stop = threading.Event()
    errors = []

    def committer():
        while not stop.is_set():
            try:
                dm.commit()
            except Exception as e:  # pragma: no cover - the fault looked for
                errors.append(e)

    t = threading.Thread(target=committer)
    t.start()
    try:
        for k in range(200):
            dm.add("t", frame(3 * k), async_mode=True)
    finally:
        stop.set()
        t.join(WAIT)
    dm.commit()
    assert errors == []
    assert stored(dm) == list(range(600))


def test_shared_connection_keeps_transactions_apart():
    # Writes of the worker and of callers on the one in-memory connection.
    dm = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    errors = []

    def tables():
        try:
            for k in range(50):
                dm.create_table_from_df(f"u{k}", frame(0).reset_index(), keys="idx")
        except Exception as e:  # pragma: no cover - the fault looked for
            errors.append(e)

    t = threading.Thread(target=tables)
    t.start()
    for k in range(100):
        dm.add("t", frame(3 * k, 3), async_mode=True)
    t.join(WAIT)
    dm.commit()
    assert errors == []
    assert stored(dm) == list(range(300))


def test_failure_kept_when_the_manager_is_dropped_is_warned():
    dm = Gated(DMSchemaSqlite(in_memory=True))
    dm.create_table_from_df("t", frame(0).reset_index(), keys="idx")
    dm.fails.append(Boom("lost write"))
    dm.add("t", frame(0), async_mode=True)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        del dm
        gc.collect()
    texts = [str(w.message) for w in seen]
    assert any("Boom: lost write" in t for t in texts), texts


# A daemon thread appending to an in-memory store in a loop that swallows
# every error (the appends are refused once the interpreter ends); the child
# scripts below indent it as their own lines.
SPINNING_WRITER = """
        busy = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
        def spin():
            while True:
                try:
                    busy.add("t", df, async_mode=True)
                except Exception:
                    pass
        threading.Thread(target=spin, daemon=True).start()
"""


def test_drop_with_queued_writes_and_exit_with_a_kept_failure_survive(tmp_path):
    db = str(tmp_path / "d.db")
    r = run_python(f"""
        import sqlite3, threading, time
        import numpy as np, pandas as pd
        from tessaryn.data.common import DMSchemaSqlite
        from tessaryn.data.sql import DataManagerSqlite
        df = pd.DataFrame({{"a": np.arange(20000.0)}}, index=pd.Index(np.arange(20000), name="idx"))
        dm = DataManagerSqlite(DMSchemaSqlite(db_file={db!r}))
        for k in range(5):
            dm.add("t", df.set_axis(df.index + 20000 * k), async_mode=True)
        del dm   # the queued writes hold it: it goes on the writer's thread
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                n = sqlite3.connect({db!r}).execute("select count(*) from t").fetchone()[0]
            except sqlite3.OperationalError:
                n = 0
            if n == 100000:
                break
            time.sleep(0.05)
        print(n)
        kept = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
        kept.add("t", pd.DataFrame({{"a": [{{}}]}}), async_mode=True)   # fails in the writer
    """ + SPINNING_WRITER + """
        time.sleep(0.2)
    """)
    assert_survived(r)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["100000"]


def test_a_thread_that_keeps_writing_while_the_interpreter_ends_does_not_hold_it_up():
    # At exit the writer runs its queued appends (one GIL hand-back per row);
    # a thread refused in a tight loop used to make each hand-back wait a
    # full switch interval, and the process took many minutes to end.
    r = run_python("""
        import threading, time
        import numpy as np, pandas as pd
        from tessaryn.data.common import DMSchemaSqlite
        from tessaryn.data.sql import DataManagerSqlite
        df = pd.DataFrame({"a": np.arange(20000.0)}, index=pd.Index(np.arange(20000), name="idx"))
    """ + SPINNING_WRITER + """
        time.sleep(0.5)
        print("done")
    """, timeout=120)
    assert r.returncode == 0 and r.stdout.split() == ["done"], r.stderr[-3000:]


# ------------------------------------------------------------ one transaction per job

def test_a_job_failing_midway_stores_none_of_its_rows(make):
    dm = make()
    dm.create_table_from_df("t", pd.DataFrame({"idx": [0], "a": ["x"]}), keys="idx")
    bad = pd.DataFrame({"a": ["ok"] * 50 + [{"not": "bindable"}] + ["ok"] * 49},
                       index=pd.Index(np.arange(100), name="idx"))
    with pytest.raises(sqlite3.ProgrammingError):
        dm.add("t", bad)
    assert stored(dm) == []
    dm.add("t", bad, async_mode=True)
    with pytest.raises(sqlite3.ProgrammingError):
        dm.commit()
    assert stored(dm) == []


def test_process_killed_while_writing_keeps_every_committed_row(tmp_path):
    db = tmp_path / "k.db"
    code = f"""
        import sys
        import numpy as np, pandas as pd
        from tessaryn.data.common import DMSchemaSqlite
        from tessaryn.data.sql import DataManagerSqlite
        dm = DataManagerSqlite(DMSchemaSqlite(db_file={str(db)!r}))
        n = 20000
        k = 0
        while True:
            df = pd.DataFrame(np.random.rand(n, 5), columns=list("abcde"),
                              index=pd.Index(np.arange(k * n, (k + 1) * n), name="idx"))
            dm.add("t", df, async_mode=True)
            if k % 2:
                dm.commit()
                print("committed", (k + 1) * n, flush=True)
            k += 1
    """
    import subprocess
    import sys
    import textwrap
    import os
    import tessaryn
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(tessaryn.__file__))
    p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                         text=True, env=env)
    committed = 0
    try:
        for line in p.stdout:
            committed = int(line.split()[1])
            if committed >= 200000:
                break
        time.sleep(0.05)  # kill it while it writes the next frames
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait(WAIT)
    assert committed >= 200000
    conn = sqlite3.connect(db)
    assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    count, top = conn.execute("SELECT count(*), max(idx) FROM t").fetchone()
    assert count >= committed and count % 20000 == 0, "whole frames only"
    assert top == count - 1


@pytest.mark.parametrize("store", ["memory", "file"])
def test_daemon_threads_using_the_store_at_exit_do_not_crash_it(tmp_path, store):
    # Threads the interpreter ends while they wait inside the store (a full
    # queue, a commit, a lock, a statement) must not take the process down.
    schema = "in_memory=True" if store == "memory" else f"db_file={str(tmp_path / 'e.db')!r}"
    r = run_python(f"""
        import threading, time
        import numpy as np, pandas as pd
        from tessaryn.data.common import DMSchemaSqlite
        from tessaryn.data.sql import DataManagerSqlite
        dm = DataManagerSqlite(DMSchemaSqlite({schema}))
        ind = np.arange(20000)
        dm.init_from_dataset(ind, np.zeros((20000, 2)))
        df = pd.DataFrame({{"f0": np.arange(20000.0), "f1": 1.0}}, index=pd.Index(ind, name=dm.index_col))

        def work(kind):
            k = 0
            while True:
                try:
                    if kind == "queued":
                        dm.add(dm.table_name, df.set_axis(df.index + k), async_mode=True)
                    elif kind == "waited":
                        dm.add(dm.table_name, df.set_axis(df.index + k))
                    elif kind == "commit":
                        dm.add(dm.table_name, df.set_axis(df.index + k), async_mode=True)
                        dm.commit()
                    else:
                        dm.get_by_index(np.arange(k, k + 5000))
                    k += 20000
                except Exception:
                    pass

        for kind in ("queued", "waited", "commit", "read") * 2:
            threading.Thread(target=work, args=(kind,), daemon=True).start()
        time.sleep(0.5)
        print("done")
    """)
    assert_survived(r)
    assert r.returncode == 0 and r.stdout.split() == ["done"], r.stderr[-3000:]
