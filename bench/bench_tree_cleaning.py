"""tessaryn.core.tree.tree: cleaning samples.

A classification tree over 1,000,000 rows x 10 float64 features (three
classes) in an HDF5 store, built in chunks of 10,000 rows with coresets of
200 samples and every row stored (`save_all`).  `get_cleaning_samples(size=100)`
is measured against what a user would do without the tree: read every row
from the store and take the same coreset class's cleaning samples over all of
them.  Target: at most 1/4 of that time.  Then the same call with 500,000
seen marks, none of them a candidate, against the call with no marks:
target at most 1.5 times as long.
Run:
    PYTHONPATH=src python3 bench/run.py tree_cleaning
"""
import os
import tempfile
import time

import numpy as np
from _util import best_of, report

from tessaryn.core.coreset.coreset_lg import CoresetLG
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParamsClassification
from tessaryn.data.common import Dataset, DMSchemaHDF5
from tessaryn.data.hdf5 import DataManagerHDF5

N, K, CHUNK, SIZE = 1_000_000, 10, 10_000, 200
tree_module.add_telemetry_attribute = lambda k, v: None

rng = np.random.default_rng(0)
path = os.path.join(tempfile.mkdtemp(), "store.h5")
dm = DataManagerHDF5(DMSchemaHDF5(db_file=path))
ind = np.arange(N, dtype=np.int64)
X = rng.normal(size=(N, K))
y = rng.integers(0, 3, N)
dm.init_from_dataset(ind[:10], X[:10], y[:10])
dm.set_cat_encoding_method(False)
dm.verbose = 0
tree = CoresetTree(coreset_cls=CoresetLG, data_manager=dm, chunk_size=CHUNK,
                   sample_params=CoresetSampleParamsClassification(coreset_size=SIZE),
                   coreset_params={"random_state": 0}, optimized_for="cleaning", save_all=True)
t0 = time.perf_counter()
tree.build(Dataset(ind[i:i + CHUNK], X[i:i + CHUNK], y[i:i + CHUNK]) for i in range(0, N, CHUNK))
print(f"built {[len(level) for level in tree.tree]} in {time.perf_counter() - t0:.1f} s", flush=True)


def ours():
    tree.get_cleaning_samples(size=100, ignore_seen_samples=False)


def without_tree():
    ds = dm.get_by_index(ind)
    coreset = tree._build_coreset(ds.X, ds.y)[0]
    coreset.get_cleaning_samples(size=100)


report("get_cleaning_samples(size=100)", best_of(ours, 5), best_of(without_tree, 2),
       target=4.0, baseline_name="read all + coreset")

# 500,000 marks on rows that no node samples, so none is a candidate.
sampled = np.concatenate([n.indexes for level in tree.tree for n in level])
marks = np.setdiff1d(ind, sampled)[:500_000]
tree.set_seen_indication(True, marks)
with_marks = tree.seen_cleaning_samples
assert len(with_marks) == 500_000
no_marks = np.array([])


def call(marks_now):
    def run():
        tree.seen_cleaning_samples = marks_now
        tree.get_cleaning_samples(size=100)
    return run


report("... with 500,000 seen marks", best_of(call(with_marks), 7), best_of(call(no_marks), 7),
       target=-1.5, baseline_name="no marks")
