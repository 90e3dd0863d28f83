#!/usr/bin/env python3
"""Kill a store's writers at random points and count what the store keeps.

Two kinds of child process write into a store through a coreset tree:

  stream  a first build of 3,000 rows, then `partial_build` calls of 600
          rows each (chunks of 3,000 rows, so the buffer node fills, becomes
          a leaf every fifth call and the HDF5 store compacts its file on the
          way); after each call returns the child prints the last index
          value it gave, which the parent takes as acknowledged;
  long    a first build of 3,000 rows, acknowledged, then one `partial_build`
          of an endless stream of 600-row records.

The parent kills each child with SIGKILL after a random delay, then opens
the store in a fresh process and counts the acknowledged rows that
`get_by_index` does not give back, the rows stored twice, stores that do not
open (and whether the error says that the store file is damaged), stores
that keep part of the killed call's rows (a call is there whole or not at
all; for one long build, whether what stays is the leaves it had finished)
and fresh processes that crash.  A sound store holds the acknowledged rows,
each once, and nothing of the killed call unless the whole call.  Run from the project's root:

    PYTHONPATH=src python3 tools/kill_campaign.py --store hdf5 --kills 120 --kind stream
    PYTHONPATH=src python3 tools/kill_campaign.py --store hdf5 --kills 80 --kind long
"""
import argparse
import json
import os
import random
import shutil
import signal
import tempfile
import time

ROWS, CHUNK = 600, 3000

def write(path, store, kind, out):
    """The writer: acknowledges rows on the file descriptor `out`."""
    import numpy as np

    from tessaryn.core.coreset.brandor import CoresetKMeans
    from tessaryn.core.tree.tree import CoresetTree
    from tessaryn.core.types import CoresetSampleParams
    from tessaryn.data.common import Dataset

    rng = np.random.default_rng(0)
    dm = make_dm(store, path)
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=CHUNK,
                    sample_params=CoresetSampleParams(coreset_size=30), leaf_factor=2, save_all=True)

    def rows(start, n=ROWS):
        return Dataset(np.arange(start, start + n), rng.random((n, 5)))

    t.build([rows(0, CHUNK)])
    os.write(out, f"{CHUNK}\n".encode())
    if kind == "long":
        t.partial_build(rows(s) for s in range(CHUNK, 10**8, ROWS))
    start = CHUNK
    while True:
        t.partial_build([rows(start)])
        start += ROWS
        os.write(out, f"{start}\n".encode())


def check(path, store, acked):
    """What a fresh process finds in the store: acknowledged rows missing,
    rows stored twice, or the error that the store gives."""
    import numpy as np

    out = {}
    if store == "sqlite":
        # the rows table itself (a data manager refuses to set up on a file
        # that holds rows already)
        import sqlite3
        try:
            con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
            try:
                if con.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
                    raise sqlite3.DatabaseError("the file is damaged")
                stored = np.array([v for (v,) in con.execute('SELECT "index_column" FROM "data"')],
                                  dtype=np.int64)
            finally:
                con.close()
            out["missing"] = int(acked - np.isin(np.arange(acked), stored).sum())
            out["twice"] = int(len(stored) - len(np.unique(stored)))
            out["beyond"] = int(np.count_nonzero(np.unique(stored) >= acked))
        except Exception as e:  # noqa: BLE001 - every failure is counted by its kind
            out["error"] = f"{type(e).__name__}: {e}"
        return out
    try:
        dm = make_dm(store, path)
        got = dm.get_by_index(np.arange(acked))
        values = np.asarray(got.ind).astype(np.int64)
        out["missing"] = int(acked - len(np.unique(values[(values >= 0) & (values < acked)])))
        stored = [np.asarray(ds.ind) for ds in dm.read_data(10**6)]
        try:
            buffer = dm.get_by_nodes(["buffer"])
            if buffer is not None and buffer.ind is not None:
                stored.append(np.asarray(buffer.ind))
        except Exception:  # noqa: BLE001 - a store without a buffer node
            pass
        stored = np.concatenate(stored) if stored else np.array([], dtype=np.int64)
        out["twice"] = int(len(stored) - len(np.unique(stored)))
        out["beyond"] = int(np.count_nonzero(np.unique(stored.astype(np.int64)) >= acked))
    except Exception as e:  # noqa: BLE001 - every failure is counted by its kind
        out["error"] = f"{type(e).__name__}: {e}"
    return out


def make_dm(store, path, fresh=True):
    """The store's data manager on `path`, with the layout the children write."""
    import numpy as np

    if store == "hdf5":
        from tessaryn.data.common import DMSchemaHDF5
        from tessaryn.data.hdf5 import DataManagerHDF5
        dm = DataManagerHDF5(DMSchemaHDF5(db_file=path))
    else:
        from tessaryn.data.common import DMSchemaSqlite
        from tessaryn.data.sql import DataManagerSqlite
        dm = DataManagerSqlite(DMSchemaSqlite(db_file=path))
    dm.init_from_dataset(np.arange(10), np.random.default_rng(0).random((10, 5)))
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    return dm


def forked(body):
    """Run `body(fd)` in a forked child; returns (pid, read end of its pipe)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        code = 0
        try:
            body(w)
        except BaseException:  # noqa: BLE001 - the child reports through its exit status
            import traceback
            traceback.print_exc()
            code = 3
        os._exit(code)
    os.close(w)
    return pid, r


def read_all(fd):
    chunks = []
    while True:
        b = os.read(fd, 65536)
        if not b:
            break
        chunks.append(b)
    os.close(fd)
    return b"".join(chunks).decode()


def one_kill(folder, k, store, kind, delay):
    path = os.path.join(folder, f"s{k}.{'h5' if store == 'hdf5' else 'db'}")
    pid, r = forked(lambda w: write(path, store, kind, w))
    text = ""
    while "\n" not in text:
        b = os.read(r, 4096)
        if not b:
            os.waitpid(pid, 0)
            raise RuntimeError("the writer ended before its first build was acknowledged")
        text += b.decode()
    time.sleep(delay)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    text += read_all(r)
    # only whole lines are acknowledged
    acked = int([line for line in text.split("\n")[:-1] if line.strip()][-1])
    pid, r = forked(lambda w: os.write(w, json.dumps(check(path, store, acked)).encode()))
    text = read_all(r)
    _, status = os.waitpid(pid, 0)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0 or not text:
        return {"acked": acked, "crash": status}
    out = json.loads(text)
    out["acked"] = acked
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--store", choices=["hdf5", "sqlite"], default="hdf5")
    ap.add_argument("--kind", choices=["stream", "long"], default="stream")
    ap.add_argument("--kills", type=int, default=120)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--max-delay", type=float, default=None,
                    help="longest delay before a kill, seconds (default: 4 for a stream, 1 for one long build)")
    ap.add_argument("--verbose", action="store_true", help="print every unsound store")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    import tessaryn.core.tree.tree  # noqa: F401 - imported once, before the children fork
    import tessaryn.data.hdf5  # noqa: F401
    import tessaryn.data.sql  # noqa: F401
    top = args.max_delay if args.max_delay is not None else (4.0 if args.kind == "stream" else 1.0)
    folder = tempfile.mkdtemp(prefix="kill-campaign-")
    counts = {"sound": 0, "lost": 0, "twice": 0, "part": 0, "leaves": 0, "damaged_error": 0,
              "other_error": 0, "crash": 0}
    rows_lost = rows_twice = rows_part = rows_leaves = 0
    try:
        for k in range(args.kills):
            out = one_kill(folder, k, args.store, args.kind, rng.uniform(0.0, top))
            if "crash" in out:
                counts["crash"] += 1
            elif "error" in out:
                counts["damaged_error" if "damaged" in out["error"] else "other_error"] += 1
            else:
                bad = False
                if out["missing"]:
                    counts["lost"] += 1
                    rows_lost += out["missing"]
                    bad = True
                if out["twice"]:
                    counts["twice"] += 1
                    rows_twice += out["twice"]
                    bad = True
                # rows past the acknowledged ones: the killed call's, which
                # must be there whole (a stream call that ended before its
                # acknowledgement was read) or not at all
                beyond = out.get("beyond", 0)
                whole = (0, ROWS) if args.kind == "stream" else (0,)
                if beyond not in whole and args.kind == "long" and beyond % CHUNK == 0:
                    # the leaves the killed build had finished, whole
                    counts["leaves"] += 1
                    rows_leaves += beyond
                    bad = True
                elif beyond not in whole:
                    counts["part"] += 1
                    rows_part += beyond
                    bad = True
                if not bad:
                    counts["sound"] += 1
                    out = None
            if out is not None and args.verbose:
                print(f"kill {k}: {json.dumps(out)}", flush=True)
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"store {args.store}, {args.kind}, {args.kills} kills (seed {args.seed}, delays up to {top:g} s)")
    print(f"  sound stores:                              {counts['sound']}")
    print(f"  acknowledged rows missing, no error:       {counts['lost']} stores ({rows_lost} rows)")
    print(f"  rows stored twice:                         {counts['twice']} stores ({rows_twice} rows)")
    print(f"  part of the killed call's rows kept:       {counts['part']} stores ({rows_part} rows)")
    if args.kind == "long":
        print(f"  whole leaves of the killed call kept:      {counts['leaves']} stores ({rows_leaves} rows)")
    print(f"  does not open, error says it is damaged:   {counts['damaged_error']}")
    print(f"  does not open, other error:                {counts['other_error']}")
    print(f"  reading process crashed:                   {counts['crash']}")


if __name__ == "__main__":
    main()
