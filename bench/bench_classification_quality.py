"""Classification coresets against a uniform sample of the same number of
rows, on held-out data, as a new user would try them.

The rows: 10 normal features and a 0/1 label drawn from a logistic model
with a linear part, an interaction (x0 * x1) and a square term (x2 ** 2),
its intercept set for each positive rate (50%, 26%, 3%, 0.5%); 100,000 rows
to sample from and 50,000 held-out rows to score on, new rows for each seed.

Two coresets per case:
  - tree: the head coreset of `CoresetTreeServiceRIVEX` (chunks of 25,000
    rows, so four leaves under one head; a size of 2,000 draws per node);
  - single: the coreset of `CoresetServiceRIVEX` (2,000 draws).
Each is compared with uniform samples (without replacement) of as many
rows as it holds: three per seed, their scores averaged, so that the
reference is the uniform sample's expected score rather than one draw's.
The models: scikit-learn's LogisticRegression, XGBoost and LightGBM, with
their default settings, trained on the coreset with its weights divided by
their mean (so that a booster's regularisation and `min_child_weight` see
the number of rows it is given) and on the uniform sample without weights.
Last, XGBoost on the tree's head coreset with the weights as they come (on
the scale of rows) against divided by their mean.

Printed per case: the means over the seeds of accuracy, AUC, log-loss and
balanced accuracy, coreset against uniform, and whether the case meets the
target: accuracy >= uniform - 0.005, AUC >= uniform - 0.005, log-loss <=
1.03 x uniform's, and for the boosted trees at 3% and 0.5%, AUC >= uniform
+ 0.005.  Run:
    PYTHONPATH=src python3 bench/run.py classification_quality
The other sensitivity: QUALITY_BENCH_ALGORITHM=lightweight.  A smaller run
(fewer rows and seeds, an indication only):
    QUALITY_BENCH_ROWS=30000 QUALITY_BENCH_SEEDS=1 PYTHONPATH=src python3 bench/bench_classification_quality.py
"""
import os
import tempfile
import time
import warnings

import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, balanced_accuracy_score, log_loss, roc_auc_score

from tessaryn import CoresetServiceRIVEX, CoresetTreeServiceRIVEX

N_ROWS = int(os.environ.get("QUALITY_BENCH_ROWS", "100000"))
N_TEST = N_ROWS // 2
SEEDS = range(int(os.environ.get("QUALITY_BENCH_SEEDS", "3")))
RATES = [float(r) for r in os.environ.get("QUALITY_BENCH_RATES", "0.5,0.26,0.03,0.005").split(",")]
ALGORITHM = os.environ.get("QUALITY_BENCH_ALGORITHM", "unified")
CORESET_SIZE = 2_000
CHUNK = N_ROWS // 4
N_FEATURES = 10
UNIFORM_DRAWS = 3  # uniform samples per seed and coreset, their scores averaged
BOOSTED_AUC_GAIN = 0.005  # for the boosted trees at the rare rates


def _models():
    import lightgbm
    import xgboost
    return {
        "LR": lambda: LogisticRegression(max_iter=2000),
        "XGBoost": lambda: xgboost.XGBClassifier(n_jobs=2),
        "LightGBM": lambda: lightgbm.LGBMClassifier(n_jobs=2, verbose=-1),
    }


def _logit(X, beta):
    return X @ beta + 0.8 * X[:, 0] * X[:, 1] - 0.5 * X[:, 2] ** 2


def make_rows(rate, seed):
    """(X, y, X_test, y_test) with about `rate` positives."""
    beta = np.random.default_rng(12345).normal(scale=0.8, size=N_FEATURES)
    rng = np.random.default_rng(1000 + seed)
    X = rng.normal(size=(N_ROWS + N_TEST, N_FEATURES))
    z = _logit(X, beta)
    lo, hi = -20.0, 20.0  # the intercept that gives the rate, by bisection
    for _ in range(60):
        mid = (lo + hi) / 2
        if np.mean(1 / (1 + np.exp(-(z + mid)))) < rate:
            lo = mid
        else:
            hi = mid
    y = (rng.random(len(z)) < 1 / (1 + np.exp(-(z + lo)))).astype(int)
    return X[:N_ROWS], y[:N_ROWS], X[N_ROWS:], y[N_ROWS:]


def tree_coreset(X, y, seed, directory):
    s = CoresetTreeServiceRIVEX(chunk_size=CHUNK, data_tuning_params={"coreset_size": [CORESET_SIZE]},
                                coreset_params={"random_state": seed, "algorithm": ALGORITHM},
                                working_directory=directory)
    s.data_manager.verbose = 0
    s.build(X, y)
    c = s.get_coreset()
    return np.asarray(c["ind"], dtype=np.intp), np.asarray(c["w"], dtype=float)


def single_coreset(X, y, seed, directory):
    s = CoresetServiceRIVEX(coreset_size=CORESET_SIZE,
                            coreset_params={"random_state": seed, "algorithm": ALGORITHM},
                            working_directory=directory)
    s.build(X, y)
    ind, w = s.get_coreset()
    return np.asarray(ind, dtype=np.intp), np.asarray(w, dtype=float)


def scores(model, Xt, yt):
    p = np.clip(model.predict_proba(Xt)[:, 1], 1e-7, 1 - 1e-7)
    pred = (p >= 0.5).astype(int)
    return np.array([accuracy_score(yt, pred), roc_auc_score(yt, p), log_loss(yt, p),
                     balanced_accuracy_score(yt, pred)])


def verdict(model_name, rate, ours, uniform):
    acc, auc, loss = ours[:3]
    u_acc, u_auc, u_loss = uniform[:3]
    ok = acc >= u_acc - 0.005 and auc >= u_auc - 0.005 and loss <= 1.03 * u_loss
    if model_name != "LR" and rate <= 0.03:
        ok = ok and auc >= u_auc + BOOSTED_AUC_GAIN
    return ok


def main():
    warnings.filterwarnings("ignore", category=UserWarning)
    models = _models()
    roads = {"tree": tree_coreset, "single": single_coreset}
    results = {}  # (road, rate, model) -> list of (ours, uniform)
    rows_held = {}
    as_rows = {}  # rate -> list of (scores of XGBoost on the weights as they come, their mean)
    t0 = time.perf_counter()
    with tempfile.TemporaryDirectory() as directory:
        for rate in RATES:
            for seed in SEEDS:
                X, y, Xt, yt = make_rows(rate, seed)
                for road, make in roads.items():
                    ind, w = make(X, y, seed, directory)
                    rows_held.setdefault((road, rate), []).append(len(ind))
                    draws = np.random.default_rng(500 + seed)
                    uniform = [draws.choice(N_ROWS, size=len(ind), replace=False) for _ in range(UNIFORM_DRAWS)]
                    if road == "tree":  # the weights as they come, on the scale of rows
                        raw = scores(models["XGBoost"]().fit(X[ind], y[ind], sample_weight=w), Xt, yt)
                        as_rows.setdefault(rate, []).append((raw, w.mean()))
                    for name, new in models.items():
                        ours = scores(new().fit(X[ind], y[ind], sample_weight=w / w.mean()), Xt, yt)
                        base = np.mean([scores(new().fit(X[u], y[u]), Xt, yt) for u in uniform], axis=0)
                        results.setdefault((road, rate, name), []).append((ours, base))
    elapsed = time.perf_counter() - t0

    print(f"algorithm {ALGORITHM!r}; {N_ROWS:,} rows to sample from, {N_TEST:,} held out, {len(SEEDS)} seed(s); "
          f"coreset - uniform of the same rows, means over the seeds ({elapsed:.0f} s)")
    print(f"{'coreset':<7} {'rate':>5} {'rows':>5} {'model':<8} | {'accuracy':>15} | {'AUC':>15} | "
          f"{'log-loss':>15} | {'balanced acc.':>15} | target")
    met = 0
    for (road, rate, name), pairs in results.items():
        ours = np.mean([p[0] for p in pairs], axis=0)
        base = np.mean([p[1] for p in pairs], axis=0)
        ok = verdict(name, rate, ours, base)
        met += ok
        cells = " | ".join(f"{o:.4f} {o - b:+.4f}" if i != 2 else f"{o:.4f} x{o / b:.3f}"
                           for i, (o, b) in enumerate(zip(ours, base)))
        print(f"{road:<7} {rate:>5.1%} {int(np.mean(rows_held[road, rate])):>5} {name:<8} | {cells} | "
              f"{'OK' if ok else 'MISSED'}", flush=True)
    print(f"target met in {met} of {len(results)} cases (each cell: the coreset's mean, then its "
          f"difference from uniform's, or for log-loss its ratio to uniform's)")
    print("XGBoost on the tree's head coreset, the weights as they come (on the scale of rows) against "
          "divided by their mean:")
    for rate, pairs in as_rows.items():
        raw = np.mean([p[0] for p in pairs], axis=0)
        scaled = np.mean([p[0] for p in results["tree", rate, "XGBoost"]], axis=0)
        print(f"  {rate:>5.1%}  mean weight {np.mean([p[1] for p in pairs]):5.1f}  accuracy {raw[0]:.4f} "
              f"against {scaled[0]:.4f}  AUC {raw[1]:.4f} against {scaled[1]:.4f}  log-loss {raw[2]:.4f} "
              f"against {scaled[2]:.4f}")


if __name__ == "__main__":
    main()
