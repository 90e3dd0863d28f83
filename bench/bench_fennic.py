"""tessaryn.data.fennic: distinct-value counting and column type detection.

Targets:
- distinct-value counting for the thresholds of `_find_categorical_types` and
  the mixed one-hot / target-encoding split, on 1,000,000 rows x 20 columns
  (numbers and text), at least 3x faster than pandas' `nunique` per column;
- `_detect_types_numpy` on an object array of 1,000,000 x 10 cells at least 5x
  faster than a Python loop doing the same tests.

The data of the counting lines: 5 columns of 30 whole numbers, 5 of normal
floats (all distinct), 5 of 50 words and 5 of 200,000 words.  The pandas
baseline counts a data frame with the numbers as float64 columns; fennic gets
the same data as one object array, the form the preprocessing hands it when a
chunk mixes numbers and text (and, in the last lines, the numbers alone as a
float64 array).  The feature types are given as float so that every column is
counted (detected types would mark the text columns as categorical without
counting them).  The mixed split stops counting a column once it has too many
values to go one-hot; the one-hot split with counts counts every column to
the end.  Run:
    PYTHONPATH=src python3 bench/run.py fennic
"""
import numpy as np
import pandas as pd
from _util import best_of, report

from tessaryn.data.fennic import _categorical_features_encoding_split, _detect_types_numpy, _find_categorical_types

N = 1_000_000
rng = np.random.default_rng(0)

# ------------------------------------------------ distinct-value counting

small_words = np.array([f"category_{i}" for i in range(50)], dtype=object)
many_words = np.array([f"user_{i:07d}" for i in range(200_000)], dtype=object)
columns = {}
for j in range(20):
    kind = j % 4
    if kind == 0:
        columns[f"c{j}"] = rng.integers(0, 30, N).astype(float)
    elif kind == 1:
        columns[f"c{j}"] = rng.normal(size=N)
    elif kind == 2:
        columns[f"c{j}"] = small_words[rng.integers(0, len(small_words), N)]
    else:
        columns[f"c{j}"] = many_words[rng.integers(0, len(many_words), N)]
df = pd.DataFrame(columns)
X = df.to_numpy(dtype=object)
names = list(df.columns)
positions = list(range(X.shape[1]))


def nunique_per_column(frame):
    return [frame[c].nunique() for c in frame.columns]


def find_types(data, threshold):
    return _find_categorical_types(data, names, [float] * data.shape[1], None, threshold)


def split(data, method, with_counts=False):
    return _categorical_features_encoding_split(method, positions, 50, 0.8, data, with_counts)


# the counts agree with pandas where pandas counts the same way (no missing values)
_, _, counts = split(X, "OHE", True)
assert counts == nunique_per_column(df)

base = best_of(lambda: nunique_per_column(df))
report("threshold, share 0.05 (object array, 1M x 20)", best_of(lambda: find_types(X, 0.05)), base, target=3.0,
       baseline_name="nunique")
report("threshold, 100 distinct (object array)", best_of(lambda: find_types(X, 100)), base, target=3.0,
       baseline_name="nunique")
report("mixed split (object array, 1M x 20)", best_of(lambda: split(X, "MIXED")), base, target=3.0,
       baseline_name="nunique")
report("one-hot split with counts (object array)", best_of(lambda: split(X, "OHE", True)), base, target=3.0,
       baseline_name="nunique")

numbers = rng.normal(size=(N, 20))
numbers[:, ::2] = rng.integers(0, 30, size=(N, 10))
numbers_df = pd.DataFrame(numbers)
base = best_of(lambda: nunique_per_column(numbers_df))
report("threshold, share 0.05 (float64 array, 1M x 20)", best_of(lambda: find_types(numbers, 0.05)), base,
       target=3.0, baseline_name="nunique")
report("mixed split (float64 array, 1M x 20)", best_of(lambda: split(numbers, "MIXED")), base, target=3.0,
       baseline_name="nunique")
X = df = numbers = numbers_df = None  # free the arrays before the next case

# ------------------------------------------------ type detection


def detect_types_loop(data):
    """The same tests in Python: per column, the first cell that is neither
    None nor a float NaN (the last cell when all are), then its type."""
    n, d = data.shape
    types = []
    for c in range(d):
        r = 0
        while r < n - 1:
            v = data[r, c]
            if v is None or (isinstance(v, (float, np.floating)) and v != v):
                r += 1
            else:
                break
        v = data[r, c]
        if isinstance(v, np.ndarray):
            types.append(np.ndarray)
        elif v == float("inf") or v == float("-inf"):
            types.append(float)
        else:
            types.append(type(v))
    return types


# Sparse columns: column c starts with (c + 1) * 90,000 missing cells (None,
# NaN and float32 NaN), then holds text, numbers or arrays.
cells = np.empty((N, 10), dtype=object)
fillers = [None, float("nan"), np.float32("nan")]
for c in range(10):
    lead = (c + 1) * 90_000
    cells[:lead, c] = [fillers[i % 3] for i in range(lead)]
    rest = N - lead
    if c % 3 == 0:
        cells[lead:, c] = small_words[rng.integers(0, len(small_words), rest)]
    elif c % 3 == 1:
        cells[lead:, c] = rng.normal(size=rest).tolist()
    else:
        cells[lead:, c] = [np.arange(2)] * rest
assert _detect_types_numpy(cells) == detect_types_loop(cells)
report("_detect_types_numpy (object, 1M x 10, sparse)", best_of(lambda: _detect_types_numpy(cells)),
       best_of(lambda: detect_types_loop(cells)), target=5.0, baseline_name="Python loop")
