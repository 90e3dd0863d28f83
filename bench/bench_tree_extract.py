"""tessaryn.core.tree.tree: coreset extraction.

A tree over 1,000,000 rows x 20 float64 features in an HDF5 store: 100
leaves of 10,000 rows, each keeping a coreset of 2,000 samples (stored in the
leaf's table), fathers over pairs (leaf factor 2) sampling 2,000 of their
children's samples, up to the head, with the orphan sub-trees an incomplete
level leaves.  `get_coreset` at the root level (the heads) and at the leaf
level (every leaf, 200,000 samples) is measured against reading the same
rows with the store's own `get_by_index` alone.  Target: extraction adds at
most 20% to the read.
Run:
    PYTHONPATH=src python3 bench/run.py tree_extract
"""
import os
import tempfile

import numpy as np
from _util import best_of, report

from tessaryn.core.tree.tree import CoresetTree, Node
from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5

N, K, CHUNK, SAMPLES = 1_000_000, 20, 10_000, 2_000
rng = np.random.default_rng(0)
path = os.path.join(tempfile.mkdtemp(), "store.h5")

dm = DataManagerHDF5(DMSchemaHDF5(db_file=path))
dm.dataset_schema.index_col = SeqIndexField()
dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(K)]
dm.data_params.target = TargetField("t", dtype="int64")


class Unsupervised:
    _coreset_type = "unsupervised"


leaves = []
for start in range(0, N, CHUNK):
    ind = np.arange(start, start + CHUNK, dtype=np.int64)
    chosen = np.sort(rng.choice(ind, SAMPLES, replace=False))
    node = Node(chosen, rng.uniform(1, 10, SAMPLES), CHUNK, chunk_node_id=f"leaf{start}")
    dm.save_selected_samples(Dataset(ind, rng.normal(size=(CHUNK, K)), ind % 2), chosen,
                             node_id=node.chunk_node_id)
    leaves.append(node)
dm.commit()

levels = [leaves]
while len(levels[-1]) >= 2:
    below = levels[-1]
    up = []
    for i in range(0, len(below) - 1, 2):
        pool = np.concatenate([below[i].indexes, below[i + 1].indexes])
        pick = np.sort(rng.choice(len(pool), SAMPLES, replace=False))
        up.append(Node(pool[pick], rng.uniform(1, 20, SAMPLES),
                       below[i].n_represents + below[i + 1].n_represents))
    levels.append(up)

tree = CoresetTree(coreset_cls=Unsupervised, data_manager=dm)
tree.tree = levels
print(f"levels {[len(level) for level in levels]}", flush=True)

for name, level in (("root level", 0), ("leaf level", tree.get_max_level())):
    res = tree.get_coreset(level)
    # the same rows, in the same order, read by the store alone
    ind = res["ind"].copy()

    def ours(level=level):
        tree.get_coreset(level)

    def store_alone(ind=ind):
        dm.get_by_index(ind, with_props=True)

    report(f"get_coreset {name} ({len(ind):,} rows)", best_of(ours, 5), best_of(store_alone, 5),
           target=-1.2, baseline_name="get_by_index")

# 1% of the leaf level's samples removed: the store's answer no longer holds
# the whole pool, so the rows are realigned to the pool.
leaf_level = tree.get_max_level()
gone = rng.choice(tree.get_coreset(leaf_level)["ind"], 2_000, replace=False)
dm.remove(gone)
ind = tree.get_coreset(leaf_level)["ind"].copy()
report(f"get_coreset leaf level, 1% removed ({len(ind):,} rows)",
       best_of(lambda: tree.get_coreset(leaf_level), 5),
       best_of(lambda: dm.get_by_index(ind, with_props=True), 5),
       target=-1.2, baseline_name="get_by_index")
