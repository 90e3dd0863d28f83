"""What a leaf's coreset keeps after its build: a coreset that keeps its
selection only lets the per-row sampling values go (sensitivities, row
weights, the cluster of every row), and the tree's samples, weights, saved
form, re-sampling and cleaning come out as they do when it keeps them."""
import contextlib
import json
import re

import numpy as np
import pytest

from _tree_support.maintenance import all_nodes, hdf5_tree, rows
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree.tree import CoresetTree


@contextlib.contextmanager
def keeping_row_state(keep):
    """With `keep`, coresets hold their per-row sampling values as before."""
    with pytest.MonkeyPatch.context() as mp:
        if keep:
            for cls in (CoresetBase, CoresetKMeans):
                mp.setattr(cls, "_drop_sampling_row_state", lambda self: None)
        yield


def nodes_state(t):
    return [(n.indexes.tolist(), np.asarray(n.weights).tolist(), repr(n.n_represents),
             None if n.build_indexes is None else n.build_indexes.tolist(),
             None if n.coreset is None else np.asarray(n.coreset.idxs).tolist()) for n in all_nodes(t)]


def exported(t):
    """The saved form, its fresh ids numbered in order of appearance; the
    cluster of every row, which a leaf no longer carries, left out."""
    d = t.get_tree_data(allow_pickle=False)
    for leaf in d["data"][0]:
        if leaf["coreset"] is not None:
            leaf["coreset"]["pred_idxs_"] = []
    text = json.dumps(d, default=str, sort_keys=True)
    ids = {}
    return re.sub("[0-9a-f]{32}", lambda m: str(ids.setdefault(m.group(0), len(ids))), text)


@pytest.mark.parametrize("algorithm", ["lightweight", "practical"])
def test_a_coreset_that_keeps_its_selection_only_samples_alike_and_lets_the_row_values_go(algorithm):
    rng = np.random.default_rng(4)
    X, w = rng.normal(size=(300, 3)), rng.random(300) + 0.5
    both = []
    for keep_selected_only in (False, True):
        c = CoresetKMeans(algorithm=algorithm, random_state=1)
        c.keep_selected_only = keep_selected_only
        both.append(c.build(X, w=w, coreset_size=30))
    kept, dropped = both
    np.testing.assert_array_equal(kept.idxs, dropped.idxs)
    np.testing.assert_array_equal(kept.weights, dropped.weights)
    assert kept.to_dict(to_list=False)["n_samples"] == dropped.to_dict(to_list=False)["n_samples"] == 300
    assert dropped.sensitivities is None and dropped.w is None and len(dropped.pred_idxs_) == 0
    assert len(kept.sensitivities) == 300 and len(kept.w) == 300
    # a new build restores or computes them again
    again = dropped.build(X, w=w, coreset_size=30)
    np.testing.assert_array_equal(again.idxs, kept.idxs)


@pytest.mark.parametrize("algorithm", ["lightweight", "practical"])
def test_a_tree_whose_leaves_let_their_row_values_go_is_the_same_tree(tmp_path, algorithm):
    params = {"random_state": 0, "algorithm": algorithm}
    if algorithm == "practical":
        params["k"] = 2
    trees = {}
    for keep in (True, False):
        with keeping_row_state(keep):
            t = hdf5_tree(tmp_path, rows(85, n_features=3, seed=2), coreset_params=params)
            steps = [nodes_state(t), exported(t)]
            restored = CoresetTree(coreset_cls=CoresetKMeans, data_manager=t.data_manager, chunk_size=10,
                                   sample_params=t.sample_params, coreset_params=params,
                                   tree_data=t.get_tree_data(allow_pickle=False))
            steps.append(nodes_state(restored))
            t.remove_samples([3, 14, 15, 41], force_resample_all=None, force_sensitivity_recalc=None,
                             force_do_nothing=False)
            steps.append(nodes_state(t))
            t.remove_samples([22, 60], force_resample_all=-1, force_sensitivity_recalc=-1, force_do_nothing=False)
            steps.append(nodes_state(t))
            got = t.get_cleaning_samples(size=6)
            steps.append({k: np.asarray(v).tolist() for k, v in got.items()})
            trees[keep] = (t, steps)
    (_, kept), (dropped_tree, dropped) = trees[True], trees[False]
    for a, b in zip(kept, dropped):
        assert a == b
    leaves = [n for n in dropped_tree.tree[0] if n.coreset is not None]
    assert leaves
    for leaf in leaves:
        assert leaf.coreset.sensitivities is None and leaf.coreset.w is None
        assert len(leaf.coreset.pred_idxs_) == 0
