"""tessaryn, end to end on what the library offers today.

1. Reduce 200,000 rows of clustered data to a 1% k-means coreset (four
   sensitivity algorithms), train scikit-learn's KMeans on the weighted sample
   and compare its cost on the full data with a model trained on every row.
2. Reduce the same rows to a PCA coreset and compare the principal directions.
3. Encode array-valued features with the weighted array encoder.
4. Renumber row positions after a deletion and select rows by index labels.
"""
import time

import numpy as np
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs

from tessaryn.core import vexil
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.coreset.halvex import CoresetPCA
from tessaryn.core.sklearn_extra.lumora import WeightedArrayEncoder
from tessaryn.core.sklearn_extra.zorvic import ZORVIC


def kmeans_cost(X, centers):
    d2 = ((X[:, None, :] - centers[None, :, :]) ** 2).sum(-1)
    return float(d2.min(1).sum())


def main():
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
