"""tessaryn.data.hdf5: index resolution and the removed-row filter.

Resolution: a store of 1,000,000 rows in 10 node tables of 100,000 rows
(int64 index values), 100,000 index values asked in random order (a tenth of
them not stored), once the index cache is loaded.  `_resolve_idx` against
the pandas merge formulation of the same lookup: the asked values
de-duplicated, merged with the cached index rows on the index column and
grouped by table number into (table name, row positions, index values).
Target: at least 5x.

Removed rows: 100,000 removed values, a read of 1,000,000 index values.
`_exclude_removed` (the removed list held) against the NumPy formulation
`indices[~np.isin(indices, removed)]`.  Target: at least 3x, for consecutive
index values and for values spread over the 64-bit range.
Run:
    PYTHONPATH=src python3 bench/run.py hdf5_index
"""
import os
import tempfile

import numpy as np
import pandas as pd
from _util import best_of, report

from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5

N, TABLES, ASKED, REMOVED = 1_000_000, 10, 100_000, 100_000
rng = np.random.default_rng(0)
folder = tempfile.mkdtemp()
dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(folder, "store.h5")))
dm.dataset_schema.index_col = SeqIndexField()
dm.dataset_schema.features_cols = [Column("f0")]
dm.data_params.target = TargetField("t", dtype="int64")

# Index values spread over the tables in a shuffled order.
values = rng.permutation(N).astype(np.int64) * 3
per = N // TABLES
for t in range(TABLES):
    ind = values[t * per:(t + 1) * per]
    dm.save_selected_samples(Dataset(ind, np.zeros((per, 1))), None, node_id=t)

asked = np.concatenate([rng.choice(values, ASKED - ASKED // 10, replace=False),
                        rng.integers(0, 3 * N, ASKED // 10) * 3 + 1])
rng.shuffle(asked)

dm._resolve_idx(asked[:10])  # loads the caches
cache = dm.index_cache
reverse = {v: k for k, v in dm.mapping_cache.items()}


def merge_formulation():
    frame = pd.DataFrame({"index_column": asked}).drop_duplicates()
    matched = frame.merge(cache, on="index_column")
    return [(reverse[t], g["idx"].to_numpy(), g["index_column"].to_numpy())
            for t, g in matched.groupby("table_idx")]


ours_groups = dm._resolve_idx(asked)
theirs = merge_formulation()
assert [g[0] for g in ours_groups] == [g[0] for g in theirs]
for a, b in zip(ours_groups, theirs):
    assert sorted(a[1].tolist()) == sorted(b[1].tolist())

report("resolve 100k values over 1M rows / 10 tables", best_of(lambda: dm._resolve_idx(asked), 5),
       best_of(merge_formulation, 5), target=5.0, baseline_name="pandas merge")

read = np.arange(N, dtype=np.int64)
removed = rng.choice(read, REMOVED, replace=False)
dm.remove(removed)
dm._exclude_removed(read[:10])  # builds the set of the held list
expected = read[~np.isin(read, removed)]
assert np.array_equal(dm._exclude_removed(read), expected)

report("exclude 100k removed from a 1M-row read", best_of(lambda: dm._exclude_removed(read), 5),
       best_of(lambda: read[~np.isin(read, removed)], 5), target=3.0, baseline_name="np.isin")

# The same with index values spread over the whole 64-bit range (no dense
# bitmap: the hash set answers).
sparse_read = rng.integers(-2**62, 2**62, N)
sparse_removed = rng.choice(sparse_read, REMOVED, replace=False)
dm.removed_cache = sparse_removed
assert np.array_equal(dm._exclude_removed(sparse_read), sparse_read[~np.isin(sparse_read, sparse_removed)])
report("exclude 100k removed, 64-bit spread values", best_of(lambda: dm._exclude_removed(sparse_read), 5),
       best_of(lambda: sparse_read[~np.isin(sparse_read, sparse_removed)], 5), target=3.0,
       baseline_name="np.isin")
