"""What a node's coreset keeps after its build: a coreset that keeps its
selection only lets the per-row sampling values go (sensitivities, row
weights, the cluster of every row) and keeps the targets of its samples
only.  Leaves that store their samples only and every father build such
coresets, and the tree's samples, weights, targets, saved form, re-sampling
and cleaning come out as they do when the coresets keep every row's values."""
import contextlib
import json
import re

import numpy as np
import pytest

from _tree_support.maintenance import all_nodes, hdf5_tree, rows
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.coreset.coreset_lg import CoresetLG
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification


@contextlib.contextmanager
def keeping_row_state(keep):
    """With `keep`, coresets hold their per-row sampling values as before."""
    with pytest.MonkeyPatch.context() as mp:
        if keep:
            for cls in (CoresetBase, CoresetKMeans):
                mp.setattr(cls, "_drop_sampling_row_state", lambda self: None)
        yield


def nodes_state(t):
    """Every node's samples, weights, counts, build rows, and its coreset's
    sample and the targets of its samples."""
    out = []
    for n in all_nodes(t):
        targets = None if n.coreset is None else n.coreset.get_y_decoded_selected()
        out.append((n.indexes.tolist(), np.asarray(n.weights).tolist(), repr(n.n_represents),
                    None if n.build_indexes is None else n.build_indexes.tolist(),
                    None if n.coreset is None else np.asarray(n.coreset.idxs).tolist(),
                    None if targets is None else np.asarray(targets).tolist()))
    return out


def exported(t):
    """The saved form, its fresh ids numbered in order of appearance; the
    cluster and the target of every row, which a node keeps for its samples
    only, left out (the targets of the samples are in `nodes_state` of the
    tree loaded from it)."""
    d = t.get_tree_data(allow_pickle=False)
    for node in [n for level in d["data"].values() for n in level] + [d["buffer_node"]]:
        if node is not None and node["coreset"] is not None:
            for key in ("pred_idxs_", "y", "target_rows"):
                node["coreset"].pop(key, None)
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
    # the positions of its samples in half the bytes
    assert dropped.idxs.dtype == np.int32 and kept.idxs.dtype == np.intp
    assert len(kept.sensitivities) == 300 and len(kept.w) == 300
    # a new build restores or computes them again
    again = dropped.build(X, w=w, coreset_size=30)
    np.testing.assert_array_equal(again.idxs, kept.idxs)


TREES = {
    "k-means lightweight": (CoresetKMeans, {"algorithm": "lightweight"}, None),
    "k-means practical": (CoresetKMeans, {"algorithm": "practical", "k": 2}, None),
    "logistic regression": (CoresetLG, {}, lambda ind: (ind * 7 % 11) % 3),
}


@pytest.mark.parametrize("case", list(TREES))
def test_a_tree_whose_nodes_let_their_row_values_go_is_the_same_tree(tmp_path, case):
    cls, params, labels = TREES[case]
    params = dict(params, random_state=0)
    sample_params = (CoresetSampleParams(coreset_size=3) if labels is None
                     else CoresetSampleParamsClassification(coreset_size=3))
    clean = {"size": 6} if labels is None else {"class_size": {0: 2, 1: 2, 2: 2}}
    trees = {}
    for keep in (True, False):
        with keeping_row_state(keep):
            t = hdf5_tree(tmp_path, rows(85, n_features=3, seed=2, y=labels), cls=cls,
                          sample_params=sample_params, coreset_params=params)
            steps = [nodes_state(t), exported(t)]
            if not keep:
                # a father keeps every row it was built on: its children's samples
                fathers = [n for level in t.tree[1:] for n in level]
                assert fathers and all(len(f.build_indexes) > len(f.indexes) for f in fathers)
            for allow_pickle in (False, True):
                restored = CoresetTree(coreset_cls=cls, data_manager=t.data_manager, chunk_size=10,
                                       sample_params=t.sample_params, coreset_params=params,
                                       tree_data=t.get_tree_data(allow_pickle=allow_pickle))
                steps.append(nodes_state(restored))
            t.remove_samples([3, 14, 15, 41], force_resample_all=None, force_sensitivity_recalc=None,
                             force_do_nothing=False)
            steps.append(nodes_state(t))
            t.remove_samples([22, 60], force_resample_all=-1, force_sensitivity_recalc=-1, force_do_nothing=False)
            steps.append(nodes_state(t))
            got = t.get_cleaning_samples(**clean)
            steps.append({k: np.asarray(v).tolist() for k, v in got.items()})
            trees[keep] = (t, steps)
    (_, kept), (dropped_tree, dropped) = trees[True], trees[False]
    for a, b in zip(kept, dropped):
        assert a == b
    nodes = [n for level in dropped_tree.tree for n in level if n.coreset is not None]
    assert len(dropped_tree.tree) > 1 and nodes
    for node in nodes:
        assert node.coreset.sensitivities is None and node.coreset.w is None
        assert len(getattr(node.coreset, "pred_idxs_", ())) == 0
