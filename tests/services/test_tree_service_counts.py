"""Represented counts of a tree service's coreset after rows are removed or
take new targets: the coreset counts the rows left, per class."""
import numpy as np
import pandas as pd
import pytest

from tessaryn import CoresetTreeServiceRIVEX


def frame(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    df = pd.DataFrame(X, columns=["a", "b", "c"])
    df["label"] = np.where(X[:, 0] + rng.normal(size=n) > 0, "yes", "no")
    return df


def service(save_all, chunk_size):
    s = CoresetTreeServiceRIVEX(data_params={"target": {"name": "label"}}, chunk_size=chunk_size,
                                coreset_params={"random_state": 0})
    s.data_manager.verbose = 0
    s.save_all = save_all
    return s


def level_counts(tree):
    """Each level's counts summed over its nodes, leaves first."""
    out = []
    for level in tree.tree:
        summed = tree._init_n_represents()
        for node in level:
            summed = tree._add_n_represents(summed, node.n_represents)
        out.append({k: v for k, v in summed.items() if v})
    return out


@pytest.mark.parametrize("save_all, n, chunk_size, rel", [
    (True, 2_000, 250, 0),        # the leaves hold their rows: exact
    (False, 16_000, 2_000, 0.05),  # the leaves hold their samples only
], ids=["save_all", "samples"])
def test_coreset_counts_follow_removed_rows_and_new_targets(save_all, n, chunk_size, rel):
    df = frame(n)
    s = service(save_all, chunk_size)
    s.build_from_df(df)
    y = df["label"].to_numpy().copy()
    assert s.get_coreset()["n_represents"] == {"no": int((y == "no").sum()), "yes": int((y == "yes").sum())}
    yes = np.flatnonzero(y == "yes")
    gone = yes[: len(yes) // 4]
    s.remove_samples(gone)
    y[gone] = ""
    no = np.flatnonzero(y == "no")[::20]
    s.update_targets(no, ["yes"] * len(no))
    y[no] = "yes"
    truth = {"no": int((y == "no").sum()), "yes": int((y == "yes").sum())}
    got = s.get_coreset()["n_represents"]
    assert set(got) == {"no", "yes"}
    assert got == pytest.approx(truth, rel=rel)
    # every full level stands for every row left
    for summed in level_counts(s.tree):
        assert summed == got
