"""Categorical encoding of the data manager against the plain pandas
formulation, at 1,000,000 rows.

Columns: an object column of 1,000 text categories and a float column of
1,000 integral values.  The baseline maps each column's text through a
ready-made dictionary (`astype(str)` then `map`), without registering
anything; ours registers the categories of the chunk (the first chunk of a
build, and a later chunk whose categories are known) and writes the codes
into a new frame.  Target: at least 3x faster.  Run:
    PYTHONPATH=src python3 bench/run.py manager_encoding
"""
import numpy as np
import pandas as pd
from _util import best_of, report

from tessaryn.data.manager import DataManagerBase

N, K = 1_000_000, 1_000
rng = np.random.default_rng(0)
texts = np.array([f"category_{i:04d}" for i in range(K)], dtype=object)
frame = pd.DataFrame({
    "text": texts[rng.integers(0, K, N)],
    "number": rng.integers(0, K, N).astype(np.float64),
})


def fresh_manager():
    dm = DataManagerBase()
    dm.data_params_internal.categorical_features_ = [0, 1]
    return dm


def ours_first_chunk():
    return fresh_manager()._encode_categorical_data(frame)


warm = fresh_manager()
warm._encode_categorical_data(frame)


def ours_later_chunk():
    return warm._encode_categorical_data(frame)


def dictionary(column):
    return {k: i + 1 for i, k in enumerate(pd.unique(column.astype(str)))}


dicts = {c: dictionary(frame[c]) for c in frame}


def baseline(columns=("text", "number")):
    return {c: frame[c].astype(str).map(dicts[c]) for c in columns}


# Same codes up to numbering: one code per category, in both formulations.
ours = ours_first_chunk()
base = baseline()
for pos, c in enumerate(frame):
    pairs = pd.DataFrame({"ours": ours.iloc[:, pos], "base": base[c]}).drop_duplicates()
    assert len(pairs) == pairs["ours"].nunique() == pairs["base"].nunique() == K, c

base_all = best_of(baseline)
report("encode 1M rows x (text, number), first chunk", best_of(ours_first_chunk), base_all, target=3.0,
       baseline_name="astype(str).map")
report("encode 1M rows x (text, number), later chunk", best_of(ours_later_chunk), base_all, target=3.0,
       baseline_name="astype(str).map")

for pos, c in enumerate(frame):
    dm = fresh_manager()
    dm.data_params_internal.categorical_features_ = [pos]
    report(f"encode 1M rows, {c} column only", best_of(lambda: dm._encode_categorical_data(frame)),
           best_of(lambda: baseline((c,))), target=3.0, baseline_name="astype(str).map")

# Decoding for the user, for information: codes back to texts.
codes = ours.to_numpy(dtype=float)
inverse = {c: {v: k for k, v in dicts[c].items()} for c in frame}
report("decode 1M rows x (text, number)", best_of(lambda: warm.convert_encoded_data_to_user(codes)),
       best_of(lambda: [pd.Series(codes[:, j]).map(inverse[c]) for j, c in enumerate(frame)]),
       baseline_name="Series.map")
