"""Small helpers shared by the tree, the chunk layer and the stores.

`align_arrays_by_key` lines the arrays of one group of rows up with the rows
of another group, matched by the index values held in each group's first
array.

`aggregate_children` merges rows equal in every column into their first
row, which carries the sum of their weights.
"""
import numpy as np

__all__ = ["align_arrays_by_key", "aggregate_children"]

_INT64_MAX = np.iinfo(np.int64).max


def _numeric(a):
    return a.dtype.kind in "biuf"


def _common_numeric(a, b):
    """`a` and `b` in one dtype whose comparison is exact for both, or None."""
    ka, kb = a.dtype.kind, b.dtype.kind
    if ka in "biu" and kb in "biu":
        # uint64 against a signed type: equal values fit int64 on both sides
        if "u" in (ka, kb) and np.result_type(a, b).kind == "f":
            if ka == "u" and a.size and a.max() > _INT64_MAX:
                return None
            if kb == "u" and b.size and b.max() > _INT64_MAX:
                return None
            return a.astype(np.int64), b.astype(np.int64)
        return a, b
    return a, b


def _match(key, values):
    """For every position of `key`: the last position in `values` holding the
    same index value, or -1.  Exact equality (NaN matches nothing); values that
    are not numbers are compared through their own hash and equality."""
    key = np.asarray(key)
    values = np.asarray(values)
    if key.ndim != 1:
        key = key.ravel()
    if values.ndim != 1:
        values = values.ravel()
    out = np.full(key.shape[0], -1, dtype=np.intp)
    if key.shape[0] == 0 or values.shape[0] == 0:
        return out
    pair = _common_numeric(key, values) if _numeric(key) and _numeric(values) else None
    if pair is not None:
        k, v = pair
        order = np.argsort(v, kind="stable")
        sv = v[order]
        # last occurrence of each distinct value: the right end of its run
        right = np.searchsorted(sv, k, side="right") - 1
        ok = right >= 0
        hit = np.zeros(k.shape[0], dtype=bool)
        hit[ok] = sv[right[ok]] == k[ok]
        out[hit] = order[right[hit]]
        return out
    last = {}
    for j, v in enumerate(values.tolist()):
        last[v] = j
    for i, k in enumerate(key.tolist()):
        j = last.get(k)
        if j is not None:
            out[i] = j
    return out


def _take(a, positions):
    if a is None:
        return None
    return np.asarray(a)[positions]


def align_arrays_by_key(key_group, group):
    """Line up `group` with the rows of `key_group`.

    Both are tuples of arrays; the first array of each holds row index values
    (the key).  Returns the pair (key arrays, group arrays): the group's arrays
    restricted to the index values its key shares with the key group's key,
    arranged in the key group's order (a value the group holds more than once
    gives its last row), and the key group's arrays restricted to the same
    rows.  An array given as None stays None; every other array must have one
    row per index value of its group (ValueError otherwise).
    """
    key_group = tuple(key_group)
    group = tuple(group)
    if not key_group or not group:
        raise ValueError("align_arrays_by_key needs a key array in both groups")
    if key_group[0] is None or group[0] is None:
        raise ValueError("align_arrays_by_key needs a key array in both groups")
    for which, arrays in (("key group", key_group), ("group", group)):
        n = len(np.asarray(arrays[0]).reshape(-1))
        for j, a in enumerate(arrays[1:], 1):
            if a is not None and (np.ndim(a) == 0 or len(a) != n):
                rows = "no" if np.ndim(a) == 0 else len(a)
                raise ValueError(f"array {j} of the {which} has {rows} rows for {n} index values")
    pos = _match(key_group[0], group[0])
    rows = np.flatnonzero(pos >= 0)
    src = pos[rows]
    return tuple(_take(a, rows) for a in key_group), tuple(_take(a, src) for a in group)


def aggregate_children(X, w):
    """Merge the rows of `X` that are equal in every column.

    Returns (positions, weights): the position of the first row of each group
    of equal rows, in row order, and the sum of the group's weights `w`.
    Missing values (NaN, None) count as equal to each other.
    """
    X = np.asarray(X)
    w = np.asarray(w, dtype=np.float64).reshape(-1)
    n = X.shape[0] if X.ndim else 0
    if X.ndim != 2:
        X = X.reshape(n, -1)
    if w.shape[0] != n:
        raise ValueError(f"aggregate_children: {w.shape[0]} weights for {n} rows")
    if n == 0:
        return np.zeros(0, dtype=np.intp), w.copy()
    if X.dtype.kind in "biuf" and X.shape[1] > 0:
        a = np.ascontiguousarray(X)
        if a.dtype.kind == "f":
            # one bit pattern for -0.0 / 0.0 and for every NaN
            a = a + a.dtype.type(0)
            a[np.isnan(a)] = np.nan
        rows = a.view(np.dtype((np.void, a.dtype.itemsize * a.shape[1]))).reshape(n)
        _, first, inverse = np.unique(rows, return_index=True, return_inverse=True)
    else:
        groups = {}
        inverse = np.empty(n, dtype=np.intp)
        first = []
        for i, row in enumerate(X.tolist() if X.dtype.kind != "O" else X):
            key = tuple(("\0nan",) if _is_missing(v) else (type(v).__name__, v) for v in row)
            g = groups.get(key)
            if g is None:
                g = groups[key] = len(first)
                first.append(i)
            inverse[i] = g
        first = np.asarray(first, dtype=np.intp)
    sums = np.bincount(inverse.reshape(-1), weights=w, minlength=len(first))
    order = np.argsort(first, kind="stable")
    return first[order].astype(np.intp), sums[order]


def _is_missing(v):
    return v is None or (isinstance(v, float) and v != v)
