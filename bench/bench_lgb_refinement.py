"""Training with the leaf-refinement callback against the same training
without it: 100 trees of LGBMRegressor (one thread) on 100,000 x 10 rows,
refining every iteration on a refinement sample of 10,000 rows (target: at
most 1.5x the plain training time) and of 100,000 rows (reported only)."""
import lightgbm as lgb
import numpy as np

from _util import best_of, report
from tessaryn.core.training.refinement.lgb import RefinementCallbackLGB

N_ROWS, N_COLS, N_TREES = 100_000, 10, 100


def make_data(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, N_COLS))
    y = X[:, 0] * 2 + np.sin(X[:, 1]) + X[:, 2] * X[:, 3] + rng.normal(size=n) * 0.1
    return X, y


def main():
    X, y = make_data(N_ROWS, 0)
    params = dict(n_estimators=N_TREES, n_jobs=1, verbose=-1, random_state=0)

    def plain():
        lgb.LGBMRegressor(**params).fit(X, y)

    plain_time = best_of(plain, repeat=3)
    for n_ref, target in ((10_000, -1.5), (100_000, None)):
        Xr, yr = make_data(n_ref, 1)

        def refined():
            lgb.LGBMRegressor(**params).fit(X, y, callbacks=[RefinementCallbackLGB(Xr, yr)])

        ours = best_of(refined, repeat=3)
        report(f"fit + refinement on {n_ref:,} rows", ours, plain_time, target=target,
               baseline_name="plain fit")


if __name__ == "__main__":
    main()
