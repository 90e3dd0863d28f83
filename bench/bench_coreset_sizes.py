"""How many rows a coreset holds against the `coreset_size` asked, by the
shape of the tree: 1 to 17 leaves of 5,000 rows, sizes 200, 500 and 1,000,
for a k-means tree, a logistic-regression tree (both `CoresetTree` on the
HDF5 store) and `CoresetTreeServiceRIVEX`.

`coreset_size` is a number of draws with replacement; a row drawn twice is
kept once with the summed weight.  A father is drawn again from its
children's samples; `get_coreset()` (level 0) gives the root of the complete
part of the tree together with the heads of the incomplete sub-trees beside
it (the orphan heads), so what it holds depends on the number of leaves.

Prints, per tree kind and number of leaves, the rows of a leaf and of the
head coreset as a share of the size asked (lowest and highest over the
three sizes).  Run:
    PYTHONPATH=src python3 bench/run.py coreset_sizes
"""
import os
import tempfile

import numpy as np
import pandas as pd

from tessaryn import CoresetTreeServiceRIVEX
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.coreset.coreset_lg import CoresetLG
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import DMSchemaHDF5, Dataset
from tessaryn.data.hdf5 import DataManagerHDF5

CHUNK = 5_000
N_FEATURES = 5
LEAVES = [int(x) for x in os.environ.get("SIZES_BENCH_LEAVES", "1,2,3,4,5,6,7,8,10,12,16,17").split(",")]
SIZES = [200, 500, 1_000]


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, N_FEATURES))
    y = (X @ np.linspace(2.0, -1.0, N_FEATURES) + rng.normal(size=n) > 0).astype(int)
    return X, y


def tree_sizes(kind, n_leaves, size, directory):
    X, y = rows(n_leaves * CHUNK)
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(directory, f"{kind}_{n_leaves}_{size}.h5")))
    ind = np.arange(len(X))
    target = y if kind == "lg" else None
    dm.init_from_dataset(ind[:100], X[:100], None if target is None else target[:100])
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    cls = CoresetKMeans if kind == "kmeans" else CoresetLG
    tree = CoresetTree(coreset_cls=cls, data_manager=dm, chunk_size=CHUNK,
                       sample_params=CoresetSampleParams(coreset_size=size),
                       coreset_params={"random_state": 0})
    tree.build([Dataset(ind[i:i + CHUNK], X[i:i + CHUNK], None if target is None else target[i:i + CHUNK])
                for i in range(0, len(X), CHUNK)])
    leaf = np.mean([len(node.indexes) for node in tree.tree[0]])
    head = len(tree.get_coreset(level=0)["ind"])
    return leaf, head


def service_sizes(n_leaves, size, directory):
    X, y = rows(n_leaves * CHUNK)
    df = pd.DataFrame(X, columns=[f"x{i}" for i in range(N_FEATURES)])
    df["label"] = y
    service = CoresetTreeServiceRIVEX(data_params={"target": {"name": "label"}}, chunk_size=CHUNK,
                                      data_tuning_params={"coreset_size": [size]},
                                      coreset_params={"random_state": 0}, working_directory=directory)
    service.data_manager.verbose = 0
    service.build_from_df(df)
    head = len(service.get_coreset()["ind"])
    leaf = np.mean([len(node.indexes) for node in service.tree.tree[0]])
    return leaf, head


def main():
    print(f"{'tree':<8} {'leaves':>6}  {'leaf rows / size':>18}  {'head rows / size':>18}")
    with tempfile.TemporaryDirectory() as directory:
        for kind in ("kmeans", "lg", "rivex"):
            for n_leaves in LEAVES:
                leaf_share, head_share = [], []
                for size in SIZES:
                    if kind == "rivex":
                        leaf, head = service_sizes(n_leaves, size, directory)
                    else:
                        leaf, head = tree_sizes(kind, n_leaves, size, directory)
                    leaf_share.append(leaf / size)
                    head_share.append(head / size)

                def span(v):
                    v = [x for x in v if x == x]
                    return f"{min(v):6.0%} - {max(v):4.0%}" if v else "-"
                print(f"{kind:<8} {n_leaves:>6}  {span(leaf_share):>18}  {span(head_share):>18}", flush=True)


if __name__ == "__main__":
    main()
