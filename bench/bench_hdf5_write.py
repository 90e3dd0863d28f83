"""tessaryn.data.hdf5: writing one node.

A node of 1,000,000 x 20 float64 feature rows with int64 index values, int64
targets and two float64 properties, written by `save_selected_samples` into
a new store, against the same objects written with the libraries directly:
PyTables `create_array` for the index values, features and targets, pandas'
`HDFStore.put` (table format) for the properties and `HDFStore.append` for
the index rows (index value, table number, row position).  Target: at most
1.5x the time of the direct writes.  The rewrite of the same node (its old
index rows removed first) is measured against the same baseline.
Run:
    PYTHONPATH=src python3 bench/run.py hdf5_write
"""
import os
import tempfile

import numpy as np
import pandas as pd
import tables
from _util import best_of, report

from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, PropertyField, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5

N, K = 1_000_000, 20
rng = np.random.default_rng(0)
ind = np.arange(N, dtype=np.int64)
X = rng.normal(size=(N, K))
y = rng.integers(0, 2, N).astype(np.int64)
props = rng.normal(size=(N, 2))
folder = tempfile.mkdtemp()
path = os.path.join(folder, "store.h5")


def fresh():
    if os.path.exists(path):
        os.remove(path)


dm = DataManagerHDF5(DMSchemaHDF5(db_file=path))
dm.dataset_schema.index_col = SeqIndexField()
dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(K)]
dm.data_params.target = TargetField("t", dtype="int64")
dm.data_params.properties = [PropertyField("p0"), PropertyField("p1")]
ds = Dataset(ind, X, y, None, props)


def ours():
    fresh()
    dm.save_selected_samples(ds, None, node_id="n")


def direct():
    fresh()
    with tables.File(path, mode="a") as h:
        root = h.create_group("/", "data")
        for group, arr in (("idx", ind), ("X", X), ("y", y)):
            h.create_array(h.create_group(root, group), "table_n", obj=arr)
    with pd.HDFStore(path, mode="a") as s:
        s.put("props/table_n", pd.DataFrame(props, columns=["p0", "p1"]), format="table",
              index=False)
        s.append("/data/table_mapping", pd.DataFrame({"table_name": ["table_n"], "table_idx": [1]}),
                 data_columns=["table_name", "table_idx"], min_itemsize={"table_name": 100})
        s.append("/data/indices",
                 pd.DataFrame({"index_column": ind, "table_idx": np.ones(N, dtype=np.int64),
                               "idx": np.arange(N, dtype=np.int64)}),
                 data_columns=["index_column", "table_idx", "idx"])


ours()
with tables.File(path, mode="r") as h:
    assert np.array_equal(h.get_node("/data/X/table_n").read(), X)
baseline = best_of(direct)
report(f"node write {N}x{K} + index, target, props", best_of(ours), baseline, target=-1.5,
       baseline_name="direct")


def rewrite():
    dm.save_selected_samples(ds, None, node_id="n")


ours()
report(f"node rewrite {N}x{K} (old index rows removed)", best_of(rewrite), baseline, target=-1.5,
       baseline_name="direct")
fresh()
