"""Small coreset trees whose nodes are set up directly, over a stand-in store.

Rows are numbered 0..n-1; row i has the features (i, 2i), the target i % 2,
one property "p<i>" and, when the data has a sequence column, the sequence
value seq[i].  A leaf samples every other row of its chunk with weight 2; a
father samples every other sample of its children with weight 4; the counts
of rows represented add up the tree.
"""
from types import SimpleNamespace

import numpy as np
import pandas as pd

from tessaryn.data.common import Dataset
from tessaryn.core.tree.tree import CoresetTree, Node


class Unsupervised:
    _coreset_type = "unsupervised"


class Classification:
    _coreset_type = "classification"


class StandInStore:
    """Reads rows by index value, newest index first (an order of its own),
    leaving out removed rows unless asked for them."""

    def __init__(self, n_rows, seq=None, fmt=None, n_features=2):
        self.n_rows = n_rows
        self.removed = set()
        self.reads = []
        self.features_cols = [f"f{i}" for i in range(n_features)]
        self.data_params = SimpleNamespace(seq_column=None if seq is None else {"name": "t"})
        self.data_params_internal = SimpleNamespace(seq_datetime_format=fmt)

    def get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        indices = np.asarray(indices)
        self.reads.append((indices.copy(), with_props, with_removed))
        wanted = sorted({int(i) for i in indices if with_removed or int(i) not in self.removed}, reverse=True)
        ind = np.array(wanted, dtype=np.int64)
        X = np.column_stack([ind, 2 * ind]).astype(float) if len(ind) else np.empty((0, 2))
        props = np.array([[f"p{i}"] for i in ind], dtype=object) if with_props else None
        return Dataset(ind, X, ind % 2, None, props)


def stats_of(seq, rows):
    if seq is None:
        return None
    values = pd.Series([seq[i] for i in rows])
    counts = values.value_counts(sort=False)
    return pd.DataFrame({"seq": counts.index, "count": counts.to_numpy()})


def leaf(rows, seq=None, node_id=None, classification=False):
    rows = np.asarray(rows, dtype=np.int64)
    n_rep = {0: int((rows % 2 == 0).sum()), 1: int((rows % 2 == 1).sum())} if classification else len(rows)
    return Node(rows[::2].copy(), np.full(len(rows[::2]), 2.0), n_rep, node_id=node_id,
                statistics=stats_of(seq, rows), build_indexes=rows)


def father(children, seq=None):
    pooled = np.concatenate([c.indexes for c in children])
    n_rep = children[0].n_represents
    for c in children[1:]:
        n_rep = CoresetTree._add_n_represents(n_rep, c.n_represents)
    all_rows = np.concatenate([c.build_indexes for c in children])
    return Node(pooled[::2].copy(), np.full(len(pooled[::2]), 4.0), n_rep,
                statistics=stats_of(seq, all_rows), build_indexes=all_rows)


def make_tree(chunk_sizes, leaf_factor=2, buffer_rows=0, seq=None, fmt=None, classification=False,
              coreset_params=None, debug=False):
    """A tree over consecutive chunks of rows, with fathers over every
    complete group of siblings, and a buffer node of the rows after them."""
    n = sum(chunk_sizes) + buffer_rows
    dm = StandInStore(n, seq=seq, fmt=fmt)
    t = CoresetTree(coreset_cls=Classification if classification else Unsupervised, data_manager=dm,
                    leaf_factor=leaf_factor, coreset_params=coreset_params, _TS_DEBUG_MODE=debug)
    starts = np.cumsum([0] + list(chunk_sizes))
    leaves = [leaf(np.arange(starts[i], starts[i + 1]), seq, classification=classification)
              for i in range(len(chunk_sizes))]
    levels = [leaves]
    while len(levels[-1]) >= leaf_factor:
        below = levels[-1]
        levels.append([father(below[i:i + leaf_factor], seq)
                       for i in range(0, len(below) - leaf_factor + 1, leaf_factor)])
    t.tree = levels
    if buffer_rows:
        t.buffer_node = leaf(np.arange(starts[-1], n), seq, node_id="buffer", classification=classification)
    return t
