"""Size, memory and layout rules of a coreset tree build.

- `evaluate_max_batch_size`: how many rows of a given width fit into memory.
- `calc_chunks_params`: the chunk size and the coreset size per optimisation
  goal for what is known of the data so far.
- `is_simple_chunk_size`: whether a chunk size is a plain positive number of
  rows (0, None and anything else are not).
- `get_parent_nodes_for_leaf`: the fathers whose group of children a leaf
  completes, in the numbering of the tree layout (entry i of level k + 1 is
  the father of entries i*leaf_factor .. i*leaf_factor + leaf_factor - 1 of
  level k).
- `process_features`: new feature values given by column name, as whole
  feature rows in the data manager's column order.
"""
import math
import numbers
import os
import time

import numpy as np

__all__ = [
    "calc_chunks_params",
    "is_simple_chunk_size",
    "get_parent_nodes_for_leaf",
    "evaluate_max_batch_size",
    "process_features",
]

# Rows per chunk when the number of rows is not announced.
DEFAULT_CHUNK_SIZE = 100_000
# Smallest chunk chosen from an announced number of rows (unless the data is smaller).
MIN_CHUNK_SIZE = 1_000
# Leaves aimed at when the chunk size follows from the announced rows.
TARGET_LEAVES = 16
# A chunk's rows are held several times while its coreset is computed.
WORKING_COPIES = 8
# Coreset size as a share of a chunk, per goal, when the caller left it open.
CORESET_RATIO = {"training": 0.1, "cleaning": 0.2}


def _itemsize(dtype):
    try:
        return max(int(np.dtype(dtype).itemsize), 1)
    except TypeError:
        return 4


# A figure read less than this many seconds ago is given again.  The
# admission tests of a parallel build ask for the free memory once per
# waiting task, in a row; each read of /proc is a few system calls that let
# the worker threads take the interpreter, and getting it back can take a
# thread switch interval (5 ms by default) each time while they run, which
# delays the next task's start.  Memory does not change meaningfully within
# the window.
MEMINFO_REUSE_SECONDS = 0.002
_meminfo_recent = {}  # key -> (monotonic time of the read, bytes)


def _memory_bytes(available):
    """Free (or, with `available` false, total) physical memory in bytes."""
    key = "MemAvailable:" if available else "MemTotal:"
    recent = _meminfo_recent.get(key)
    if recent is not None and 0 <= time.monotonic() - recent[0] < MEMINFO_REUSE_SECONDS:
        return recent[1]
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith(key):
                    value = int(line.split()[1]) * 1024
                    _meminfo_recent[key] = (time.monotonic(), value)
                    return value
    except OSError:
        pass
    try:
        pages = os.sysconf("SC_AVPHYS_PAGES" if available else "SC_PHYS_PAGES")
        return int(pages) * int(os.sysconf("SC_PAGE_SIZE"))
    except (ValueError, OSError, AttributeError):
        return 4 * 2**30


def evaluate_max_batch_size(n_features, available=True, dtype="float32"):
    """Number of rows of `n_features` values of `dtype` that fit into memory now."""
    width = max(int(n_features or 1), 1)
    return int(_memory_bytes(available) // (width * _itemsize(dtype)))


def is_simple_chunk_size(chunk_size):
    """True for a positive whole number of rows (bool excluded)."""
    if isinstance(chunk_size, (bool, np.bool_)) or not isinstance(chunk_size, numbers.Integral):
        return False
    return bool(chunk_size > 0)


def calc_chunks_params(chunk_size=None, coreset_size=None, n_instances=None, buffer_size=None,
                       n_features=None, n_classes=None, max_memory_gb=None, dtype="float32",
                       class_size_exists=False):
    """(chunk size, {goal: coreset size}, largest chunk that fits into memory).

    A chunk size the caller set is kept; otherwise it follows from the
    announced number of rows (about TARGET_LEAVES leaves, at least
    MIN_CHUNK_SIZE rows) or is DEFAULT_CHUNK_SIZE, never more rows than fit
    into memory (`max_memory_gb`, else the memory available now).  A coreset
    size the caller set is used for both goals; with per-class sizes and no
    total it stays open (None); otherwise it is a share of the chunk."""
    width = max(int(n_features or 1), 1)
    if max_memory_gb:
        mem_rows = int(max_memory_gb * 2**30) // (width * _itemsize(dtype))
    else:
        mem_rows = evaluate_max_batch_size(n_features=width, available=True, dtype=dtype)
    max_chunk = max(1, mem_rows // WORKING_COPIES)

    if chunk_size is None:
        if n_instances:
            n = int(n_instances)
            chunk = max(min(n, MIN_CHUNK_SIZE), math.ceil(n / TARGET_LEAVES))
            chunk = min(chunk, max_chunk)
        else:
            chunk = min(DEFAULT_CHUNK_SIZE, max_chunk)
    else:
        chunk = chunk_size

    if coreset_size is not None:
        sizes = {goal: coreset_size for goal in CORESET_RATIO}
    elif class_size_exists:
        sizes = {goal: None for goal in CORESET_RATIO}
    else:
        basis = chunk if is_simple_chunk_size(chunk) else int(n_instances or buffer_size or 0)
        sizes = {}
        for goal, ratio in CORESET_RATIO.items():
            size = int(basis * ratio)
            if n_classes:
                size = max(size, min(basis, 2 * int(n_classes)))
            sizes[goal] = max(size, 1) if basis else None
    return chunk, sizes, max_chunk


def get_parent_nodes_for_leaf(leaf_factor, leaf_index):
    """(father level, father index) of every father whose group of children
    leaf `leaf_index` completes, from level 1 upwards.

    Leaf i completes the group of its father on level k exactly when i + 1 is
    a multiple of leaf_factor**k, so every father is named by one leaf only:
    the last one of its sub-tree."""
    if leaf_factor < 2:
        raise ValueError(f"leaf_factor must be at least 2, got {leaf_factor}")
    out = []
    span = leaf_factor
    while (leaf_index + 1) % span == 0:
        out.append((len(out) + 1, (leaf_index + 1) // span - 1))
        span *= leaf_factor
    return out


def process_features(X, data_manager, feature_names, indices=None, buffer=None):
    """The feature values `X` (one row per changed row, one column per name of
    `feature_names`) as whole feature rows in the order of the data manager's
    `features_cols`.

    When `feature_names` leaves features out, their values are the current
    ones of the rows `indices` (one per row of `X`): the stored values, else
    those of the rows buffered in `buffer` (a Dataset); a row held in neither
    gets NaN there, and nothing writes such a row.  Without `indices` every
    feature must be given."""
    cols = list(data_manager.features_cols)
    X = np.asarray(X)
    names = cols if feature_names is None else list(feature_names)
    if X.ndim == 1:
        # one value per row for a single feature, else one row
        X = X.reshape(-1, 1) if len(names) == 1 else X.reshape(1, -1)
    if X.shape[1] != len(names):
        raise ValueError(f"X has {X.shape[1]} columns but {len(names)} feature names were given")
    unknown = [n for n in names if n not in cols]
    if unknown:
        raise ValueError(f"Unknown features: {unknown}")
    missing = [c for c in cols if c not in names]
    if missing and indices is None:
        raise ValueError(f"Values are missing for the features: {missing}")
    if not missing:
        return X[:, [names.index(c) for c in cols]]
    ind = np.asarray(indices).ravel()
    if len(ind) != len(X):
        raise ValueError(f"X must hold one row per index value: {len(ind)} index values, {len(X)} given")
    full = _current_rows(data_manager, ind, buffer, len(cols), X.dtype)
    full[:, [cols.index(n) for n in names]] = X
    return full


def _current_rows(data_manager, ind, buffer, n_cols, given_dtype):
    """The current feature rows of the index values `ind`: buffered values,
    overridden by stored ones; NaN for rows held nowhere."""
    sources = []
    if buffer is not None and buffer.ind is not None and len(buffer.ind):
        sources.append((np.asarray(buffer.ind), np.asarray(buffer.X)))
    unique = list(dict.fromkeys(ind.tolist()))
    stored = data_manager.get_by_index(np.asarray(unique, dtype=ind.dtype))
    if isinstance(stored, tuple) and not hasattr(stored, "ind"):
        stored = stored[0]
    if stored is not None and stored.ind is not None and len(stored.ind):
        sources.append((np.asarray(stored.ind), np.asarray(stored.X)))
    dtype = np.result_type(np.float64, given_dtype, *[values.dtype for _, values in sources])
    full = np.full((len(ind), n_cols), np.nan, dtype=dtype)
    for keys, values in sources:
        where = {key: i for i, key in enumerate(keys.tolist())}
        for j, key in enumerate(ind.tolist()):
            i = where.get(key)
            if i is not None:
                full[j] = values[i]
    return full
