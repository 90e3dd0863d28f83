"""WeightedArrayEncoder.transform against one scikit-learn MultiLabelBinarizer
per column (the plain way to binarise array-valued columns), on 200,000 rows
x 3 array columns of 0-20 labels each."""
import warnings

import numpy as np
from scipy.sparse import csr_matrix
from sklearn.preprocessing import MultiLabelBinarizer

from _util import best_of, report
from tessaryn.core.sklearn_extra.lumora import WeightedArrayEncoder

N_ROWS, N_COLS, N_LABELS = 200_000, 3, 60


def make_data(kind, seed=0):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, 21, size=(N_ROWS, N_COLS))
    pool = np.array([f"tag{k:02d}" for k in range(N_LABELS)], dtype=object)
    X = np.empty((N_ROWS, N_COLS), dtype=object)
    for j in range(N_COLS):
        flat = rng.integers(0, N_LABELS, size=int(lengths[:, j].sum()))
        parts = np.split(flat, np.cumsum(lengths[:, j])[:-1])
        for i, part in enumerate(parts):
            X[i, j] = part if kind == "int" else pool[part].tolist()
    return X


def baseline(X, classes, sparse):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # labels outside the classes
        blocks = [MultiLabelBinarizer(classes=classes[i]).fit_transform(X[:, i])
                  for i in range(X.shape[1])]
    out = np.concatenate(blocks, axis=1)
    return csr_matrix(out) if sparse else out


def main():
    for kind in ("int", "str"):
        X = make_data(kind)
        w = np.random.default_rng(1).random(N_ROWS)
        # 40 of the 60 labels per column: the rest are unknown at transform time
        enc = WeightedArrayEncoder(max_categories=40).fit(X, sample_weight=w)
        classes = enc.feature_classes_
        for sparse in (False, True):
            enc.sparse_output = sparse
            ours_out, base_out = enc.transform(X), baseline(X, classes, sparse)
            same = (ours_out != base_out).nnz == 0 if sparse else np.array_equal(ours_out, base_out)
            assert same, "outputs differ"
            ours = best_of(lambda: enc.transform(X), repeat=3)
            base = best_of(lambda: baseline(X, classes, sparse), repeat=1)
            report(f"transform {kind} labels, {'CSR' if sparse else 'dense'}", ours, base,
                   target=3.0, baseline_name="MLB/col")
        enc.sparse_output = False
        fit_ours = best_of(lambda: WeightedArrayEncoder(max_categories=40).fit(X, sample_weight=w),
                           repeat=1)
        print(f"{'fit ' + kind + ' labels, row weights':<48} ours {fit_ours*1e3:9.1f} ms", flush=True)


if __name__ == "__main__":
    main()
