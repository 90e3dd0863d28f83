"""tessaryn.data.hdf5 and the tree build: the cost of the process-wide HDF5
lock, of the Fletcher32 checksums and of the object-header check before a
store file is opened.

Each case runs the same code twice in this process, alternately (best of
several): as shipped, and with the lock swapped for a no-op, the
checksums off (`tessaryn.data.hdf5._CHECKSUMS = False`, the store as it was
written before) and no header check (`_HEADER_CHECK = False`).  Target: at
most 1.1x the time without them.
  - tree build: a sequential coreset-tree build of 400,000 rows x 20
    features in chunks of 50,000 on the HDF5 store (k-means coreset of 1,000
    per node, every row stored);
  - node write: one node of 1,000,000 x 20 float64 rows with index values,
    targets and two properties (`save_selected_samples` into a new store);
  - node read: the whole node back by node id, and 100,000 of its rows by
    index value (index cache loaded anew each time);
  - many nodes: 1,000 rows by index value from a store of 200 nodes of 500
    rows, the file touched before every read so that every read checks its
    object headers anew (a file is checked again only once it changed).
Run:
    PYTHONPATH=src python3 bench/run.py hdf5_guard
"""
import contextlib
import os
import tempfile

import numpy as np
from _util import best_of, report

import tessaryn.data.hdf5 as hdf5_module
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, PropertyField, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5

folder = tempfile.mkdtemp()
real_lock = hdf5_module.hdf5_lock


@contextlib.contextmanager
def guards(on):
    hdf5_module._CHECKSUMS = on
    hdf5_module._HEADER_CHECK = on
    hdf5_module.hdf5_lock = real_lock if on else contextlib.nullcontext
    try:
        yield
    finally:
        hdf5_module._CHECKSUMS = True
        hdf5_module._HEADER_CHECK = True
        hdf5_module.hdf5_lock = real_lock


def paired(fn, repeat=3):
    """(time as shipped, time without lock and checksums), measured alternately."""
    on, off = float("inf"), float("inf")
    for _ in range(repeat):
        with guards(True):
            on = min(on, best_of(fn, 1))
        with guards(False):
            off = min(off, best_of(fn, 1))
    return on, off


def fresh(path):
    if os.path.exists(path):
        os.remove(path)


# ------------------------------------------------------------ tree build
CHUNK, NF = 50_000, 20
rng = np.random.default_rng(0)
tree_rows = rng.normal(size=(8 * CHUNK, NF))
tree_path = os.path.join(folder, "tree.h5")


def tree_build():
    fresh(tree_path)
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=tree_path))
    dm.init_from_dataset(np.arange(100), tree_rows[:100])
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=CHUNK,
                    sample_params=CoresetSampleParams(coreset_size=1_000), coreset_params={"random_state": 0},
                    save_all=True)
    t.build(Dataset(np.arange(s, s + CHUNK), tree_rows[s:s + CHUNK]) for s in range(0, len(tree_rows), CHUNK))


on, off = paired(tree_build, repeat=2)
report(f"tree build {len(tree_rows):,}x{NF} (chunks of {CHUNK:,})", on, off, target=-1.1,
       baseline_name="unguarded")

# ------------------------------------------------------------ node write and read
N, K = 1_000_000, 20
ind = np.arange(N, dtype=np.int64)
X = rng.normal(size=(N, K))
y = rng.integers(0, 2, N).astype(np.int64)
props = rng.normal(size=(N, 2))
path = os.path.join(folder, "store.h5")
dm = DataManagerHDF5(DMSchemaHDF5(db_file=path))
dm.dataset_schema.index_col = SeqIndexField()
dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(K)]
dm.data_params.target = TargetField("t", dtype="int64")
dm.data_params.properties = [PropertyField("p0"), PropertyField("p1")]
ds = Dataset(ind, X, y, None, props)


def write():
    fresh(path)
    dm.save_selected_samples(ds, None, node_id="n")


on, off = paired(write)
report(f"node write {N:,}x{K} + index, target, props", on, off, target=-1.1, baseline_name="unguarded")

asked = rng.choice(N, 100_000, replace=False)


def read_node():
    dm._clear_cache()
    assert len(dm.get_by_nodes(["n"]).ind) == N


def read_index():
    dm._clear_cache()
    assert len(dm.get_by_index(asked).ind) == len(asked)


for flag, label in ((True, "checksummed"), (False, "plain")):
    with guards(flag):
        write()  # the store as each side writes it
    on, off = paired(read_node)
    report(f"read node {N:,}x{K} ({label} file)", on, off, target=-1.1, baseline_name="unguarded")
    on, off = paired(read_index)
    report(f"read 100,000 rows by index ({label} file)", on, off, target=-1.1, baseline_name="unguarded")

# the two stores against each other: a checksummed store read as shipped
# against a plain one read without the lock
with guards(True):
    write()
    on = min(best_of(read_node, 3), float("inf"))
with guards(False):
    write()
    off = best_of(read_node, 3)
report("read node, checksummed+locked vs plain+unlocked", on, off, target=-1.1, baseline_name="plain")
fresh(path)
fresh(tree_path)

# ------------------------------------------------------------ many nodes, every read checked
many_path = os.path.join(folder, "many.h5")
many = DataManagerHDF5(DMSchemaHDF5(db_file=many_path))
many.dataset_schema.index_col = SeqIndexField()
many.dataset_schema.features_cols = [Column(f"f{i}") for i in range(5)]
many.data_params.target = TargetField("t", dtype="int64")
for node in range(200):
    node_ind = np.arange(node * 500, node * 500 + 500)
    many.save_selected_samples(Dataset(node_ind, rng.normal(size=(500, 5)), node_ind % 2), None,
                               node_id=f"n{node}")
many_asked = rng.choice(200 * 500, 1_000, replace=False)
stamp = [os.stat(many_path).st_mtime_ns]


def read_many():
    stamp[0] += 1_000_000
    os.utime(many_path, ns=(stamp[0], stamp[0]))
    many._clear_cache()
    assert len(many.get_by_index(many_asked).ind) == len(many_asked)


on, off = paired(read_many, repeat=5)
report("read 1,000 rows by index, 200 nodes, headers checked each read", on, off, target=-1.1,
       baseline_name="unguarded")
fresh(many_path)
