"""Reading a whole coreset tree as it grows: the heads, the text print-out, a
full sequence-order check and a lookup of every node id, on trees of 1,000,
10,000 and 100,000 leaves (leaf factor 2, a buffer node, orphan sub-trees
where the leaf count is not a power of two).

Each line compares the time per 1,000 nodes on the larger tree with the time per
node on the 1,000-leaf tree measured in the same run; "OK" means the time per
node grew by at most 1.5x, i.e. the operation stays linear in the number of
nodes. Run:
    PYTHONPATH=src python3 bench/run.py tree_walk
"""
import numpy as np
import pandas as pd
from _util import best_of, report

from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.tree import CoresetTree, Node


class CoresetKMeans(CoresetBase):
    _coreset_type = "unsupervised"


def statistics(first, last):
    return pd.DataFrame({"seq": np.array([first, last], dtype=np.int64), "count": np.array([1, 1])})


def make_tree(n_leaves, samples=10):
    """Leaves hold 10 sample indices and cover 10 sequence values each; a
    father covers the span of its two children."""
    rng = np.random.default_rng(0)
    t = CoresetTree(coreset_cls=CoresetKMeans, chunk_size=1000)
    t.coreset_size = 100
    spans = [(10 * i, 10 * i + 9) for i in range(n_leaves)]
    levels = []
    while True:
        levels.append([Node(rng.integers(0, 10**9, samples), np.ones(samples), 1000, statistics=statistics(*s))
                       for s in spans])
        if len(spans) < 2:
            break
        spans = [(spans[2 * i][0], spans[2 * i + 1][1]) for i in range(len(spans) // 2)]
    t.tree = levels
    t.buffer_node = Node(np.arange(5), np.ones(5), 5, node_id="buffer",
                         statistics=statistics(10 * n_leaves, 10 * n_leaves + 3))
    return t


def full_sequence_check(t):
    """The check every father makes of its children, then the check of the heads."""
    lf = t.leaf_factor
    for level in t.tree[:-1]:
        for k in range(0, len(level) - lf + 1, lf):
            t._check_data_is_sequential(level[k:k + lf])
    t._check_tree_is_sequential()


def lookup_every_node(t):
    for level in t.tree:
        for node in level:
            t._where_is_node(node.node_id)


def dict_lookup_every_node(t, index={}):
    """The least a lookup can cost: a plain dictionary from id to address,
    built beforehand (its cost per node grows with the tree too, as the
    dictionary and the nodes leave the processor caches)."""
    d = index.get(id(t))
    if d is None:
        d = index[id(t)] = {n.node_id: (k, i) for k, level in enumerate(t.tree) for i, n in enumerate(level)}
    for level in t.tree:
        for node in level:
            d[node.node_id]


OPERATIONS = [
    ("_get_tree_heads", lambda t: t._get_tree_heads()),
    ("to_string", lambda t: t.to_string()),
    ("full sequence check", full_sequence_check),
    ("_where_is_node of every node", lookup_every_node),
    ("baseline: dict lookup of every node", dict_lookup_every_node),
]

sizes = [1_000, 10_000, 100_000]
trees = {n: make_tree(n) for n in sizes}
for name, op in OPERATIONS:
    per_node = {}
    for n in sizes:
        t = trees[n]
        n_nodes = sum(len(level) for level in t.tree) + 1
        per_node[n] = best_of(lambda: op(t), repeat=5 if n < 100_000 else 3) / n_nodes
    for n in sizes[1:]:
        # times per 1,000 nodes
        report(f"{name}, {n:,} leaves vs 1,000", per_node[n] * 1e3, per_node[sizes[0]] * 1e3, target=-1.5,
               baseline_name="1,000 leaves")
    print(f"  {name}: " + ", ".join(f"{n:,} leaves {per_node[n] * 1e6:.1f} us/node" for n in sizes), flush=True)
