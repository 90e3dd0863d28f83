"""A sequential coreset-tree build on the HDF5 store: clustered rows of 20
features streamed in chunks of 100,000 with the k-means coreset.

Reports, for 200,000 / 1,000,000 / 2,000,000 rows:
  - build time per row (it should stay flat: the build grows linearly),
  - peak traced memory of the build (it should stay flat: one chunk and the
    node-data cache, never the data set; the tree itself keeps every node's
    coreset object, whose sensitivities take 8 bytes per row),
and, for the largest size, the k-means cost on every row of a model trained
on the tree's head coreset (the root and the heads of incomplete sub-trees)
against one trained on a uniform sample of the same size and one trained on
all rows.  Rows are generated chunk by chunk from seeds, so the data set is
never held by the build.  Run:
    PYTHONPATH=src python3 bench/run.py tree_build
Smaller runs: TREE_BENCH_SIZES=200000,400000 PYTHONPATH=src python3 bench/bench_tree_build.py
"""
import os
import tempfile
import time
import tracemalloc

import numpy as np
from sklearn.cluster import KMeans

from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import DMSchemaHDF5, Dataset
from tessaryn.data.hdf5 import DataManagerHDF5

CHUNK = 100_000
N_FEATURES = 20
K = 10
CORESET_SIZE = 2_000
SIZES = [int(s) for s in os.environ.get("TREE_BENCH_SIZES", "200000,1000000,2000000").split(",")]
CENTERS = np.random.default_rng(0).normal(scale=6.0, size=(K, N_FEATURES))
SPREAD = np.random.default_rng(1).uniform(0.5, 3.0, size=K)
SHARE = np.random.default_rng(2).dirichlet(np.full(K, 0.7))



def chunk_rows(c):
    rng = np.random.default_rng(100 + c)
    labels = rng.choice(K, size=CHUNK, p=SHARE)
    return CENTERS[labels] + rng.normal(size=(CHUNK, N_FEATURES)) * SPREAD[labels, None]


def stream(n):
    for c in range(n // CHUNK):
        yield Dataset(np.arange(c * CHUNK, (c + 1) * CHUNK), chunk_rows(c))


def rows_of(ind):
    ind = np.sort(np.asarray(ind))
    out = []
    for c in np.unique(ind // CHUNK):
        out.append(chunk_rows(int(c))[ind[ind // CHUNK == c] % CHUNK])
    return np.concatenate(out), ind


def build(n, directory):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(directory, f"store_{n}.h5")))
    first = next(stream(n))
    dm.init_from_dataset(first.ind[:100], first.X[:100])
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    tree = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=CHUNK,
                       sample_params=CoresetSampleParams(coreset_size=CORESET_SIZE),
                       coreset_params={"random_state": 0})
    tree.build(stream(n))
    return tree


def heads(tree):
    """Every top-level node and every node without a father."""
    lf, levels = tree.leaf_factor, tree.tree
    top = len(levels) - 1
    out = list(levels[top])
    for k in range(top):
        out += levels[k][(len(levels[k]) // lf) * lf:]
    return out


def weighted_cost(X, centers, w):
    d2 = (X ** 2).sum(1)[:, None] - 2 * X @ centers.T + (centers ** 2).sum(1)[None, :]
    return float(np.maximum(d2.min(1), 0) @ w)


def cost(n, centers):
    total = 0.0
    for c in range(n // CHUNK):
        X = chunk_rows(c)
        d2 = ((X ** 2).sum(1)[:, None] - 2 * X @ centers.T + (centers ** 2).sum(1)[None, :])
        total += float(np.maximum(d2.min(1), 0).sum())
    return total


def main():
    print(f"chunks of {CHUNK:,} x {N_FEATURES} features, k-means coreset of {CORESET_SIZE:,} per node\n")
    with tempfile.TemporaryDirectory() as directory:
        build(CHUNK, directory)  # first-use costs (imports, caches) stay out of the figures
        per_row = {}
        for n in SIZES:
            elapsed = float("inf")
            for _ in range(2):  # best of two: other load on the machine stays out
                t0 = time.perf_counter()
                tree = build(n, directory)
                elapsed = min(elapsed, time.perf_counter() - t0)
            per_row[n] = elapsed / n
            print(f"build {n:>9,} rows: {elapsed:7.2f} s  {per_row[n] * 1e6:6.2f} us/row  "
                  f"levels {[len(level) for level in tree.tree]}", flush=True)
        base = per_row[SIZES[0]]
        for n in SIZES[1:]:
            print(f"  time per row at {n:,} rows / at {SIZES[0]:,} rows: {per_row[n] / base:.2f}"
                  f"  (flat when near 1)")

        print()
        peaks = {}
        for n in (SIZES[0], SIZES[-1]):
            tracemalloc.start()
            build(n, directory)
            peaks[n] = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            print(f"peak traced memory of the build of {n:>9,} rows: {peaks[n] / 2**20:8.1f} MiB "
                  f"(one chunk is {CHUNK * N_FEATURES * 8 / 2**20:.1f} MiB, the data set "
                  f"{n * N_FEATURES * 8 / 2**20:.1f} MiB)", flush=True)
        print(f"  peak at {SIZES[-1]:,} rows / at {SIZES[0]:,} rows: {peaks[SIZES[-1]] / peaks[SIZES[0]]:.2f}"
              f"  (flat when near 1)\n")

        n = SIZES[-1]
        nodes = heads(tree)
        ind = np.concatenate([node.indexes for node in nodes])
        w = np.concatenate([node.weights for node in nodes])
        order = np.argsort(ind, kind="stable")
        X_core, _ = rows_of(ind[order])
        w = w[order]
        size = len(ind)
        X_uni, _ = rows_of(np.random.default_rng(5).choice(n, size=size, replace=False))

        def fit(X, weights=None):
            return KMeans(K, n_init=10, random_state=0).fit(X, sample_weight=weights).cluster_centers_

        t0 = time.perf_counter()
        cost_core = cost(n, fit(X_core, w))
        t_core = time.perf_counter() - t0
        cost_uni = cost(n, fit(X_uni, np.full(size, n / size)))
        X_all = np.concatenate([chunk_rows(c) for c in range(n // CHUNK)])
        t0 = time.perf_counter()
        centers_all = KMeans(K, n_init=3, random_state=0).fit(X_all).cluster_centers_
        t_all = time.perf_counter() - t0
        del X_all
        cost_all = cost(n, centers_all)
        print(f"k-means cost on all {n:,} rows ({len(nodes)} head nodes, {size:,} samples):")
        print(f"  trained on all rows      {cost_all:16,.0f}  (fit {t_all:.1f} s)")
        print(f"  trained on the coreset   {cost_core:16,.0f}  ({cost_core / cost_all - 1:+.2%}; "
              f"fit and cost {t_core:.1f} s)")
        print(f"  trained on uniform rows  {cost_uni:16,.0f}  ({cost_uni / cost_all - 1:+.2%})")
        print(f"  coreset cost / uniform cost: {cost_core / cost_uni:.3f}")
        # The weighted cost of 20 random center sets (rows drawn from the data)
        # estimated from each sample, against their cost on all rows.
        rng = np.random.default_rng(6)
        err_core, err_uni = [], []
        w_uni = np.full(size, n / size)
        for _ in range(20):
            centers, _ = rows_of(rng.choice(n, K, replace=False))
            true = cost(n, centers)
            err_core.append(abs(weighted_cost(X_core, centers, w) / true - 1))
            err_uni.append(abs(weighted_cost(X_uni, centers, w_uni) / true - 1))
        print(f"  cost of 20 random center sets estimated from the sample: mean error "
              f"{np.mean(err_core):.2%} (coreset) against {np.mean(err_uni):.2%} (uniform), worst "
              f"{max(err_core):.2%} against {max(err_uni):.2%}")


if __name__ == "__main__":
    main()
