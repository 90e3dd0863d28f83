"""The classification coresets (`CoresetLG`, `CoresetRIVEX`): what each
algorithm draws, the weights of each class, and a model trained on the
coreset against one trained on a uniform sample of the same rows."""
import numpy as np
import pytest

from tessaryn import CoresetTreeServiceRIVEX
from tessaryn.core.coreset import CoresetLG, CoresetRIVEX


def rare_class_rows(n, rate, seed):
    """Ten normal features and a 0/1 label of about `rate` positives from a
    logistic model with an interaction and a square term."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 10))
    z = X @ np.linspace(-1.0, 1.0, 10) + 0.8 * X[:, 0] * X[:, 1] - 0.5 * X[:, 2] ** 2
    lo, hi = -20.0, 20.0  # the intercept that gives the rate
    for _ in range(50):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if np.mean(1 / (1 + np.exp(-(z + mid)))) < rate else (lo, mid)
    return X, (rng.random(n) < 1 / (1 + np.exp(-(z + lo)))).astype(int)


# ---------------------------------------------------------------- weights

@pytest.mark.parametrize("algorithm", ["unified", "lightweight"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("sample_kw", [{}, {"deterministic_size": 20}, {"keep_duplicates": True}])
@pytest.mark.parametrize("cls", [CoresetLG, CoresetRIVEX])
def test_the_weights_of_each_class_sum_to_its_rows(cls, algorithm, weighted, sample_kw):
    rng = np.random.default_rng(3)
    n = 5_000
    y = rng.choice(np.array(["common", "middle", "rare"], dtype=object), size=n, p=[0.8, 0.17, 0.03])
    w = rng.uniform(0.5, 3.0, size=n) if weighted else None
    c = cls(algorithm=algorithm, random_state=1).build(np.zeros((n, 2)), y, w, coreset_size=300, **sample_kw)
    idxs, weights = c.get_index_weights()
    rows = np.ones(n) if w is None else w
    assert 0 < len(np.unique(idxs)) < n
    for label in ("common", "middle", "rare"):
        assert weights[y[idxs] == label].sum() == pytest.approx(rows[y == label].sum(), rel=1e-9)


def test_the_head_coreset_of_a_tree_sums_per_class_to_the_rows_it_stands_for(tmp_path):
    X, y = rare_class_rows(8_000, 0.05, 0)
    s = CoresetTreeServiceRIVEX(chunk_size=2_000, data_tuning_params={"coreset_size": [300]},
                                coreset_params={"random_state": 0}, working_directory=tmp_path)
    s.data_manager.verbose = 0
    s.build(X, y)
    coreset = s.get_coreset()
    assert len(coreset["w"]) < 600  # one head over four leaves, sampled from its children's samples
    for label in (0, 1):
        assert coreset["w"][coreset["y"] == label].sum() == pytest.approx(np.sum(y == label), rel=1e-9)
        assert coreset["n_represents"][label] == np.sum(y == label)


# ---------------------------------------------------------------- algorithms

@pytest.mark.parametrize("algorithm, class_shares", [
    # 95% of the total in proportion to the weights, 5% split equally
    ("unified", [0.95 * 0.9 + 0.05 / 3, 0.95 * 0.1 + 0.05 / 3, 0.05 / 3]),
    ("lightweight", [1 / 3, 1 / 3, 1 / 3]),
])
def test_each_algorithm_shares_the_sensitivity_among_the_classes_and_rows(algorithm, class_shares):
    # classes 0, 1 and 2 hold 90%, 10% and next to none of the weight,
    # class 3 none at all; within a class a row's share follows its weight
    y = np.array([0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 3])
    w = np.array([1.0, 1.0, 2.0, 2.0, 4.0, 8.0, 0.5, 1.0, 0.5, 1e-9, 1e-9, 0.0])
    s = CoresetRIVEX(algorithm=algorithm).sensitivity(np.zeros((len(y), 1)), y, w)
    shares = np.array([s[y == c].sum() for c in range(3)]) / s.sum()
    assert shares == pytest.approx(class_shares, abs=1e-6)
    assert s[y == 3].tolist() == [0.0]
    for c in (0, 1):
        assert s[y == c] / s[y == c].sum() == pytest.approx(w[y == c] / w[y == c].sum())


def test_the_algorithms_draw_the_rare_class_differently():
    X, y = np.zeros((20_000, 1)), (np.arange(20_000) % 50 == 0).astype(int)  # 2% positives
    share = {a: np.mean(y[CoresetLG(algorithm=a, random_state=0).build(X, y, coreset_size=10_000,
                                                                        keep_duplicates=True).idxs])
             for a in ("unified", "lightweight")}
    assert share["unified"] == pytest.approx(0.95 * 0.02 + 0.025, abs=0.01)
    assert share["lightweight"] == pytest.approx(0.5, abs=0.03)


@pytest.mark.parametrize("algorithm", ["practical", "Unified", None, 1])
def test_an_algorithm_without_a_computation_of_its_own_is_refused(algorithm):
    with pytest.raises(ValueError, match=r"algorithm must be one of \['unified', 'lightweight'\]"):
        CoresetRIVEX(algorithm=algorithm)
    c = CoresetLG()
    c.algorithm = algorithm
    with pytest.raises(ValueError, match="algorithm must be one of"):
        c.build(np.zeros((10, 1)), np.arange(10) % 2, coreset_size=4)


# ---------------------------------------------------------------- quality

def test_a_booster_on_the_coreset_beats_one_on_a_uniform_sample_of_the_same_rows():
    lightgbm = pytest.importorskip("lightgbm")
    from sklearn.metrics import log_loss, roc_auc_score
    X, y = rare_class_rows(60_000, 0.03, 0)
    Xt, yt = rare_class_rows(30_000, 0.03, 1)

    def scores(idx, w=None):
        m = lightgbm.LGBMClassifier(n_estimators=60, n_jobs=1, verbose=-1).fit(X[idx], y[idx], sample_weight=w)
        p = m.predict_proba(Xt)[:, 1]
        return roc_auc_score(yt, p), log_loss(yt, p)

    c = CoresetRIVEX(random_state=0).build(X, y, coreset_size=1_500)
    idxs, w = c.get_index_weights()
    auc, loss = scores(idxs, w / w.mean())
    uniform = np.mean([scores(np.random.default_rng(k).choice(len(X), len(idxs), replace=False))
                       for k in range(3)], axis=0)
    assert auc > uniform[0] and loss < uniform[1], (auc, loss, uniform)
