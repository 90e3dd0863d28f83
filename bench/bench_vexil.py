"""tessaryn.core.vexil against plain NumPy, at 10 million entries.

Targets: reindex_after_delete and delete_and_shift at least 5x faster than the
plain NumPy formulation (sorted deleted values, searchsorted on the fly);
unique with all flags at most 1.5x the time of np.unique with the same flags.
Lines without a target are for information. Run:
    PYTHONPATH=src python3 bench/run.py vexil
"""
import time

import numpy as np
import pandas as pd
from _util import best_of, report

from tessaryn.core import vexil

N = 10_000_000
rng = np.random.default_rng(0)
t_start = time.perf_counter()


def consuming(arrays, fn):
    """A callable that runs fn on a fresh copy each call (copies made beforehand)."""
    return lambda: fn(arrays.pop())


# ------------------------------------------------ reindex_after_delete (in place)


def np_reindex(idxs, deleted):
    idxs -= np.searchsorted(np.unique(deleted), idxs, side="right")
    return idxs


def np_reindex_masks(idxs, deleted):  # plain formulation: one mask per deleted value
    start = idxs.copy()
    for d in np.unique(deleted):
        idxs[start >= d] -= 1
    return idxs


idxs = rng.integers(0, 2 * N, N)
for m in (100_000, 1_000_000):
    deleted = rng.choice(2 * N, m, replace=False)
    np.testing.assert_array_equal(vexil.reindex_after_delete(idxs.copy(), deleted), np_reindex(idxs.copy(), deleted))
    ours = best_of(consuming([idxs.copy() for _ in range(3)], lambda a: vexil.reindex_after_delete(a, deleted)))
    base = best_of(consuming([idxs.copy() for _ in range(2)], lambda a: np_reindex(a, deleted)), repeat=2)
    report(f"reindex_after_delete n=10M m={m} (unsorted)", ours, base, target=5.0, baseline_name="np searchsorted")

deleted = rng.choice(2 * N, 30, replace=False)
ours = best_of(consuming([idxs.copy() for _ in range(3)], lambda a: vexil.reindex_after_delete(a, deleted)))
base = best_of(consuming([idxs.copy()], lambda a: np_reindex_masks(a, deleted)), repeat=1)
report("reindex_after_delete n=10M m=30", ours, base, baseline_name="mask per value")
idxs = None  # free the arrays before the next case

# ------------------------------------------------ delete_and_shift


def np_delete_and_shift(idxs, deleted):
    d = np.unique(deleted)
    out = np.setdiff1d(idxs, d)
    out -= np.searchsorted(d, out)
    return out


def np_delete_and_shift_tuned(idxs, deleted):  # no np.setdiff1d: sort, dedupe, one searchsorted
    d = np.unique(deleted)
    s = np.sort(idxs)
    s = s[np.concatenate(([True], s[1:] != s[:-1]))]
    pos = np.searchsorted(d, s)
    hit = d[np.minimum(pos, len(d) - 1)] == s
    return (s - pos)[~hit]


sorted_idxs = np.flatnonzero(rng.random(2 * N) < 0.5)  # ~10M sorted distinct positions
unsorted_idxs = rng.integers(0, 2 * N, N)  # unsorted, with repeats
cases = [
    ("sorted", sorted_idxs, 100_000),
    ("unsorted", unsorted_idxs, 100_000),
]
for kind, a, m in cases:
    deleted = np.concatenate([rng.choice(a, m, replace=False), rng.integers(0, 2 * N, 100)])
    want = np_delete_and_shift_tuned(a, deleted)
    np.testing.assert_array_equal(vexil.delete_and_shift(a, deleted), want)
    ours = best_of(lambda: vexil.delete_and_shift(a, deleted))
    base = best_of(lambda: np_delete_and_shift(a, deleted), repeat=1)
    report(f"delete_and_shift n=10M m={m} ({kind})", ours, base, target=5.0,
           baseline_name="np setdiff1d+searchsorted")
    tuned = best_of(lambda: np_delete_and_shift_tuned(a, deleted), repeat=2)
    report(f"delete_and_shift n=10M m={m} ({kind})", ours, tuned, baseline_name="np tuned sort+searchsorted")
sorted_idxs = unsorted_idxs = None  # free the arrays before the next case

# ------------------------------------------------ unique, all flags

for name, X in [
    ("int64, 1000 distinct", rng.integers(0, 1000, N)),
    ("int64, ~6.3M distinct", rng.integers(0, N, N)),
    ("float64, 100k distinct", rng.integers(0, 100_000, N) / 7.0),
]:
    got = vexil.unique(X, return_counts=True, return_index=True, return_inverse=True)
    want = np.unique(X, return_index=True, return_inverse=True, return_counts=True)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    ours = best_of(lambda: vexil.unique(X, return_counts=True, return_index=True, return_inverse=True), repeat=2)
    base = best_of(lambda: np.unique(X, return_index=True, return_inverse=True, return_counts=True), repeat=2)
    report(f"unique all flags n=10M {name}", ours, base, target=-1.5, baseline_name="np.unique")
X = None  # free the arrays before the next case

# ------------------------------------------------ selection and grouping (information)

orig = rng.permutation(2 * N)[:N]  # distinct labels, unsorted
sel = rng.choice(orig, N)
rows = np.arange(N, dtype=np.float64)


def np_expand(rows, sel, orig):  # plain dense lookup (sel_in_orig=True, labels >= 0)
    lookup = np.zeros(orig.max() + 1, dtype=int)
    lookup[orig] = np.arange(len(orig))
    return rows[lookup[sel]]


np.testing.assert_array_equal(vexil.expand_and_select(rows, sel_idxs=sel, orig_idxs=orig, sel_in_orig=True)[0],
                              np_expand(rows, sel, orig))
ours = best_of(lambda: vexil.expand_and_select(rows, sel_idxs=sel, orig_idxs=orig, sel_in_orig=True))
base = best_of(lambda: np_expand(rows, sel, orig))
report("expand_and_select n=10M (dense span)", ours, base, baseline_name="np dense lookup")
# IDs over a wide span: a dense lookup array would need ~160 TB here.
wide, wide_sel = orig * 1_000_003 + 10**15, sel * 1_000_003 + 10**15
ours = best_of(lambda: vexil.expand_and_select(rows, sel_idxs=wide_sel, orig_idxs=wide), repeat=2)
base = best_of(lambda: rows[pd.Index(wide).get_indexer(wide_sel)], repeat=2)
report("expand_and_select n=10M (wide span, hash)", ours, base, baseline_name="pd get_indexer")

test = rng.choice(orig, N // 2)
ours = best_of(lambda: vexil.isin_select(rows, idxs=orig, test_idxs=test))
base = best_of(lambda: (lambda mask: (rows[mask], orig[mask]))(np.isin(orig, test)))
report("isin_select n=10M int labels", ours, base, baseline_name="np.isin + mask")
orig = sel = rows = wide = wide_sel = test = None  # free the arrays before the next case

n_g = 1_000_000
labels = rng.integers(0, 100, n_g)
a = rng.normal(size=n_g)


def np_group(a, labels):  # plain formulation: one comparison per label
    return {label: a[np.nonzero(labels == label)] for label in np.unique(labels)}


ours = best_of(lambda: vexil.group_by_label(a, labels))
base = best_of(lambda: np_group(a, labels))
report("group_by_label n=1M, 100 labels", ours, base, baseline_name="nonzero per label")

print(f"total benchmark time {time.perf_counter() - t_start:.1f} s", flush=True)
