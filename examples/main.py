"""tessaryn, end to end on what the library offers today.

The main job: a service.  Build a classification tree service on the HDF5
store from a data frame (60,000 rows in chunks), get its coreset with
get_coreset(), fit scikit-learn's LogisticRegression on the weighted coreset
and compare it with a model trained on every row, save the whole service,
load it back in a new process and predict there: the same predictions and the
same coreset.  (A save directory holds a pickled model: load only saves from
a trusted source.)

Then the parts beneath it:

0. Stream a data set of several chunks into a coreset tree kept on the HDF5
   store: every chunk becomes a leaf coreset, fathers are sampled from their
   children's samples, and the rows left over form the buffer node.  Shows the
   levels, the sizes of the nodes, what the store file holds, and the k-means
   cost of a model trained on the tree's head coresets against one trained on
   a uniform sample of the same size.
1. Reduce 200,000 rows of clustered data to a 1% k-means coreset (four
   sensitivity algorithms), train scikit-learn's KMeans on the weighted sample
   and compare its cost on the full data with a model trained on every row.
2. Reduce the same rows to a PCA coreset and compare the principal directions.
3. Encode array-valued features with the weighted array encoder.
4. Renumber row positions after a deletion and select rows by index labels.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs

from tessaryn.core import vexil
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.coreset.halvex import CoresetPCA
from tessaryn.core.sklearn_extra.lumora import WeightedArrayEncoder
from tessaryn.core.sklearn_extra.zorvic import ZORVIC
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset, DMSchemaHDF5
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.core.coreset.coreset_lg import CoresetLG
from tessaryn.services.common import DataTuningParamsClassification
from tessaryn.services.coreset_tree._base import CoresetTreeService
from tessaryn.services.coreset_tree._mixin import (CoresetTreeServiceClassifierMixin,
                                                   CoresetTreeServiceSupervisedMixin)
from sklearn.linear_model import LogisticRegression

class ClassifierService(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin,
                        CoresetTreeService):
    """A classification tree service: logistic-regression coresets, a
    LogisticRegression model by default."""

    _coreset_cls = CoresetLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression


SERVICE_ROWS, SERVICE_FEATURES = 60_000, 8


def service_frame(n, seed):
    import pandas as pd

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, SERVICE_FEATURES))
    coef = np.linspace(2.0, -1.0, SERVICE_FEATURES)
    p = 1 / (1 + np.exp(-(X @ coef - 0.5)))
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(SERVICE_FEATURES)])
    frame["label"] = (rng.uniform(size=n) < p).astype(int)
    return frame


LOAD_AND_PREDICT = """
import json, sys
sys.path.insert(0, sys.argv[3])
from main import ClassifierService
import numpy as np
service = ClassifierService.load(sys.argv[1])
X = np.load(sys.argv[2])
print(json.dumps({"predict": service.predict(X).tolist(),
                  "ind": sorted(service.get_coreset()["ind"].tolist())}))
"""


def service_demo():
    frame, test = service_frame(SERVICE_ROWS, 0), service_frame(5_000, 1)
    X_test, y_test = test.drop(columns="label").to_numpy(), test["label"].to_numpy()
    print(f"Service: {SERVICE_ROWS:,} rows x {SERVICE_FEATURES} features, binary target, "
          f"on the HDF5 store")
    with tempfile.TemporaryDirectory() as directory:
        t0 = time.perf_counter()
        service = ClassifierService(data_params={"target": {"name": "label"}}, chunk_size=10_000,
                                    data_tuning_params={"coreset_size": [500]},
                                    coreset_params={"random_state": 0}, working_directory=directory)
        service.data_manager.verbose = 0  # no progress line per chunk
        service.build_from_df([frame.iloc[i:i + 15_000] for i in range(0, SERVICE_ROWS, 15_000)])
        coreset = service.get_coreset()
        print(f"  built {len(service.tree.tree[0])} leaves in {time.perf_counter() - t0:.2f} s; "
              f"coreset: {len(coreset['ind']):,} rows, weights sum {coreset['w'].sum():,.0f}")
        model = service.fit()
        full = LogisticRegression().fit(frame.drop(columns="label").to_numpy(), frame["label"])
        print(f"  test accuracy: model on the coreset {(service.predict(X_test) == y_test).mean():.3f}, "
              f"model on every row {(full.predict(X_test) == y_test).mean():.3f}")
        save_dir = service.save(os.path.join(directory, "saves"))
        rows_file = os.path.join(directory, "test_rows.npy")
        np.save(rows_file, X_test)
        print(f"  saved to {os.path.basename(save_dir)}: {sorted(os.listdir(save_dir))}")
        child = subprocess.run([sys.executable, "-c", LOAD_AND_PREDICT, os.path.dirname(save_dir),
                                rows_file, os.path.dirname(os.path.abspath(__file__))],
                               capture_output=True, text=True, cwd=directory)
        if child.returncode:
            raise SystemExit(child.stderr)
        loaded = json.loads(child.stdout.strip().splitlines()[-1])
        same_predictions = loaded["predict"] == model.predict(X_test).tolist()
        same_coreset = loaded["ind"] == sorted(coreset["ind"].tolist())
        print(f"  loaded in a new process: same predictions {same_predictions}, same coreset {same_coreset}\n")
        if not (same_predictions and same_coreset):
            raise SystemExit("the loaded service differs from the saved one")


TREE_ROWS, TREE_CHUNK, TREE_FEATURES, TREE_K = 375_000, 50_000, 10, 8


def tree_rows(start, stop):
    """Rows start..stop of a clustered data set, made on demand (block by block
    of 25,000 rows, from seeds), so no step needs the whole data set.  The
    clusters differ in size: the two smallest, far out, hold 0.1% of the rows."""
    centers = np.random.default_rng(0).normal(scale=8.0, size=(TREE_K, TREE_FEATURES))
    centers[-2:] *= 4  # the two smallest clusters lie far out
    spread = np.random.default_rng(1).uniform(0.5, 2.5, size=TREE_K)
    out = []
    for b in range(start // 25_000, (stop - 1) // 25_000 + 1):
        rng = np.random.default_rng(10 + b)
        labels = rng.choice(TREE_K, 25_000, p=[0.4, 0.3, 0.15, 0.1, 0.04, 0.009, 0.0007, 0.0003])
        block = centers[labels] + rng.normal(size=(25_000, TREE_FEATURES)) * spread[labels, None]
        lo, hi = max(start, b * 25_000), min(stop, (b + 1) * 25_000)
        out.append(block[lo - b * 25_000:hi - b * 25_000])
    return np.concatenate(out)


def cost_of(X, centers, weights=None):
    d2 = (X ** 2).sum(1)[:, None] - 2 * X @ centers.T + (centers ** 2).sum(1)[None, :]
    d = np.maximum(d2.min(1), 0)
    return float(d.sum() if weights is None else d @ weights)


def full_cost(centers):
    total = 0.0
    for start in range(0, TREE_ROWS, 100_000):
        total += cost_of(tree_rows(start, min(start + 100_000, TREE_ROWS)), centers)
    return total


def tree_demo():
    print(f"Coreset tree: {TREE_ROWS:,} rows x {TREE_FEATURES} features streamed in records of 60,000 rows,"
          f" chunks of {TREE_CHUNK:,}")
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "store.h5")
        dm = DataManagerHDF5(DMSchemaHDF5(db_file=path))
        first = tree_rows(0, 100)
        dm.init_from_dataset(np.arange(100), first)
        dm.set_cat_encoding_method(False)
        dm.verbose = 0  # no progress line per chunk
        tree = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=TREE_CHUNK,
                           sample_params=CoresetSampleParams(coreset_size=1_000), leaf_factor=2,
                           coreset_params={"random_state": 0})

        def records():
            for start in range(0, TREE_ROWS, 60_000):
                stop = min(start + 60_000, TREE_ROWS)
                yield Dataset(np.arange(start, stop), tree_rows(start, stop))

        t0 = time.perf_counter()
        tree.build(records())
        print(f"  built in {time.perf_counter() - t0:.1f} s; store file {os.path.getsize(path) / 2**20:.1f} MiB")
        for k, level in enumerate(tree.tree):
            samples = sorted({len(n.indexes) for n in level})
            print(f"  level {k}: {len(level):2d} nodes, {samples[0]}-{samples[-1]} samples each, "
                  f"{sum(n.n_represents for n in level):,} rows represented")
        buffer = tree.buffer_node
        print(f"  buffer node: {len(buffer.indexes)} samples of its {buffer.n_represents:,} rows, "
              f"all {len(dm.get_by_nodes(['buffer']).ind):,} rows kept in the store for the next build")

        # The head coreset: the top level, every node without a father and the
        # buffer node, with the rows read back from the store.
        coreset = tree.get_coreset()
        ind, w, X_core = coreset["ind"], coreset["w"], coreset["X"]
        print(f"  head coreset: {len(ind):,} samples, weights sum {w.sum():,.0f}")

    # Evaluation only: here the whole data set is made at once.
    X_all = tree_rows(0, TREE_ROWS)
    X_uni = X_all[np.random.default_rng(3).choice(TREE_ROWS, size=len(ind), replace=False)]
    # Every model gets the same n_init, so the comparison is like with like.
    cost_all = full_cost(KMeans(TREE_K, n_init=10, random_state=0).fit(X_all).cluster_centers_)
    cost_core = full_cost(KMeans(TREE_K, n_init=10, random_state=0).fit(X_core, sample_weight=w).cluster_centers_)
    cost_uni = full_cost(KMeans(TREE_K, n_init=10, random_state=0).fit(X_uni).cluster_centers_)
    print(f"  k-means cost on all rows: trained on all rows {cost_all:,.0f}; on the head coreset "
          f"{cost_core:,.0f} ({cost_core / cost_all - 1:+.2%}); on a uniform sample of the same size "
          f"{cost_uni:,.0f} ({cost_uni / cost_all - 1:+.2%})")
    # What a coreset promises: the weighted cost of any centers is close to
    # their cost on all rows.  20 sets of 8 centers drawn from the rows:
    rng = np.random.default_rng(4)
    err_core, err_uni = [], []
    for _ in range(20):
        centers = X_all[rng.choice(TREE_ROWS, TREE_K, replace=False)]
        true = cost_of(X_all, centers)
        err_core.append(abs(cost_of(X_core, centers, w) / true - 1))
        err_uni.append(abs(cost_of(X_uni, centers, np.full(len(X_uni), TREE_ROWS / len(X_uni))) / true - 1))
    del X_all
    print(f"  cost of 20 random center sets estimated from the sample: mean error {np.mean(err_core):.2%} "
          f"(head coreset) against {np.mean(err_uni):.2%} (uniform sample), worst {max(err_core):.2%} "
          f"against {max(err_uni):.2%}\n")


def kmeans_cost(X, centers):
    d2 = ((X[:, None, :] - centers[None, :, :]) ** 2).sum(-1)
    return float(d2.min(1).sum())


def main():
    service_demo()
    tree_demo()
    X, _ = make_blobs(n_samples=200_000, centers=8, n_features=10, cluster_std=1.5, random_state=7)
    n, size = X.shape[0], X.shape[0] // 100
    print(f"data: {n} rows x {X.shape[1]} features; coreset size {size}\n")

    t0 = time.perf_counter()
    full = KMeans(8, n_init=3, random_state=0).fit(X)
    t_full = time.perf_counter() - t0
    cost_full = kmeans_cost(X, full.cluster_centers_)
    print(f"k-means on all rows: cost {cost_full:,.0f}  ({t_full:.2f} s)")

    for algorithm in ("lightweight", "lightweight_per_feature", "practical", "offline"):
        t0 = time.perf_counter()
        coreset = CoresetKMeans(algorithm=algorithm, random_state=0).build(X, coreset_size=size)
        idxs, weights = coreset.idxs, coreset.weights
        model = KMeans(8, n_init=3, random_state=0).fit(X[idxs], sample_weight=weights)
        elapsed = time.perf_counter() - t0
        cost = kmeans_cost(X, model.cluster_centers_)
        print(f"  coreset {algorithm:<24} {len(idxs):5d} rows, weights sum {weights.sum():>10,.0f}"
              f"  cost {cost:,.0f} ({cost / cost_full - 1:+.2%})  ({elapsed:.2f} s)")

    print("\nPCA coreset:")
    rng = np.random.default_rng(0)
    Y = rng.normal(size=(100_000, 6)) @ np.diag([5, 3, 1, 0.5, 0.2, 0.1])
    pca = CoresetPCA(random_state=0).build(Y, coreset_size=2_000)
    full_svd = ZORVIC(k=2).fit(Y)
    core_svd = ZORVIC(k=2).fit(Y[pca.idxs], sample_weight=pca.weights)
    agreement = np.abs(np.sum(full_svd.model * core_svd.model, axis=1))
    print(f"  {len(pca.idxs)} rows; |cos| between leading directions (full vs coreset): "
          + ", ".join(f"{a:.3f}" for a in agreement))

    print("\nWeighted array encoder:")
    cells = np.empty((4, 1), dtype=object)
    for i, labels in enumerate([["red", "blue"], ["red"], ["green", "red"], None]):
        cells[i, 0] = labels
    enc = WeightedArrayEncoder(max_categories=2, array_columns=["colours"])
    out = enc.fit_transform(cells, sample_weight=np.array([1.0, 1.0, 3.0, 1.0]))
    print(f"  classes {enc.feature_classes_}, columns {list(enc.get_feature_names_out())}")
    print("  " + str(out.tolist()))

    print("\nRenumbering after deletion:")
    positions = np.array([0, 3, 5, 9])
    print(f"  positions {positions.tolist()} after deleting rows [1, 4] -> "
          f"{vexil.reindex_after_delete(positions, np.array([1, 4])).tolist()}")


if __name__ == "__main__":
    main()
