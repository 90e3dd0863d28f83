"""Distinct-value counting of tessaryn.data.fennic agrees with `unique` for
every dtype, cell kind and memory layout.

The counts are read through the one-hot split with counts asked for (the
number of distinct values per column) and through the value counts behind the
mixed split, and compared with the array utilities' `unique`.  The arrays are walked by raw
pointers, so the comparisons run in a subprocess: a fault there fails this
test instead of ending the test run.
"""
import json
import os
import subprocess
import sys
import textwrap

import tessaryn

SCRIPT = textwrap.dedent(r"""
    import json
    import numpy as np
    import pandas as pd
    from tessaryn.data.fennic import _categorical_features_encoding_split as split
    from tessaryn.data.fennic import _find_categorical_types
    from tessaryn.core.vexil import unique

    rng = np.random.default_rng(0)
    n = 500
    cases = {}

    def add(name, X):
        cases[name] = X

    ints = rng.integers(-3, 4, size=(n, 3))
    for dt in ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]:
        add(dt, (ints if dt.startswith("int") else ints + 3).astype(dt))
    add("uint64 large", np.array([[2**64 - 1], [2**63], [2**63], [0]], dtype=np.uint64))
    add("int64 extremes", np.array([[np.iinfo(np.int64).min], [np.iinfo(np.int64).max], [-1], [-1]]))
    f = rng.integers(0, 5, size=(n, 3)).astype(float)
    f[rng.random(f.shape) < 0.2] = np.nan
    f[rng.random(f.shape) < 0.1] = -0.0
    f[:5, 0] = [np.inf, -np.inf, np.nan, -np.nan, np.float64(np.nan) * 0]
    add("float64", f)
    add("float32", f.astype(np.float32))
    add("float64 high cardinality", rng.normal(size=(5000, 2)))
    add("bool", rng.random((n, 2)) < 0.5)
    add("big-endian float", f.astype(">f8"))
    add("big-endian int", ints.astype(">i4"))
    add("float16", f.astype(np.float16))
    add("text dtype", np.array([["a"], ["b"], ["a"]]))
    add("fortran", np.asfortranarray(f))
    add("reversed", f[::-1, ::-1])
    add("strided", f[::3, ::2])
    add("broadcast", np.broadcast_to(np.array([[1.0, np.nan, 2.0]]), (n, 3)))
    add("no rows", np.zeros((0, 3)))

    words = np.array(["a", "b", "ab", "é", "日本", "a" * 40], dtype=object)
    o = words[rng.integers(0, len(words), size=(n, 2))].astype(object)
    o[rng.random(o.shape) < 0.1] = None
    o[rng.random(o.shape) < 0.1] = np.nan
    o[::7, 1] = float("nan")
    # equal text held by different objects
    o[1::11, 0] = "".join(["a", "b"])
    add("object text", o)
    add("object text, nothing missing", words[rng.integers(0, len(words), size=(n, 2))].astype(object))
    add("object numbers, nothing missing",
        np.array([[1], [1.0], [True], [2], [False], [0.0], [-0.0], [2.5], [2**53]], dtype=object))
    add("object numbers", np.array([[1], [1.0], [True], [2], [None], [np.nan], [float("nan")], [False],
                                     [0.0], [-0.0], [2**53], [2**53 + 1], [float(2**53)]], dtype=object))
    add("object big ints", np.array([[2**70], [2**70], [float(2**70)], [-(2**64)]], dtype=object))
    add("object mixed text and numbers", np.array([["1"], [1], ["1"], [None], ["x"], [1.0]], dtype=object))
    add("object numpy scalars", np.array([[np.float64("nan")], [np.float64("nan")], [np.str_("x")], ["x"],
                                          [np.int64(3)], [3]], dtype=object))
    tuples = np.empty((4, 1), dtype=object)
    tuples[:, 0] = [None, (1, 2), (1, 2), (2,)]
    add("object tuples", tuples)
    add("object reversed", o[::-1, ::-1])

    # a float whose key is the hash of a text: equal hashes, different values
    import struct
    twin = struct.unpack("<d", struct.pack("<q", hash("twin")))[0]
    if twin == twin:
        add("object hash twins", np.array([["twin"], [twin], ["twin"], [twin], ["x"]], dtype=object))
    # enough distinct values for the columns to be counted in parts
    m = 60_000
    many = np.round(rng.normal(size=(m, 2)) * 10_000)
    many[::50, 0] = np.nan
    add("float64 many values", many)
    texts = np.array([f"v{i}" for i in range(30_000)], dtype=object)
    t = texts[rng.integers(0, len(texts), size=(m, 2))]
    t[::97, 0] = None
    t[::89, 1] = 7
    if twin == twin:
        t[5, 1], t[6, 1] = "twin", twin
    add("object many values", t)

    problems = []
    for name, X in cases.items():
        ncols = X.shape[1]
        try:
            expected = [len(unique(X[:, j])) for j in range(ncols)]
        except Exception as e:
            # what `unique` refuses is refused alike
            try:
                split("OHE", list(range(ncols)), 1, 0.5, X, True)
                problems.append([name, "no error", type(e).__name__])
            except type(e):
                pass
            continue
        _, _, counts = split("OHE", list(range(ncols)), 1, 0.5, X, True)
        if counts != expected:
            problems.append([name, "distinct", counts, expected])
        # the mixed split sees the same value counts: with a volume of every
        # row, a column goes one-hot exactly when the threshold covers them all
        for j in range(ncols):
            if len(unique(X[:, j], return_counts=True)[1]) != expected[j]:
                continue  # `unique` with counts groups these cells otherwise than without
            for t in (expected[j] - 1, expected[j]):
                ohe, te = split("MIXED", [j], t, 1.0, X)
                want = ([j], []) if (t >= expected[j] and X.shape[0] > 0) else ([], [j])
                if (ohe, te) != want:
                    problems.append([name, "mixed", j, t, [ohe, te], list(want)])
        # threshold marking stops counting early; it must still decide as a full count would
        for j in range(ncols):
            for k in (expected[j], expected[j] + 1):
                ft = [float] * ncols
                _find_categorical_types(X, [str(c) for c in range(ncols)], ft, None, {str(j): k})
                marked = ft[j] == "c"
                if marked != (expected[j] < k):
                    problems.append([name, "threshold", j, k, marked])
    print(json.dumps(problems, default=str))
""")


def test_counts_agree_with_unique_in_every_layout():
    # the subprocess imports the very package this test run imports
    env = dict(os.environ)
    home = os.path.dirname(os.path.dirname(os.path.abspath(tessaryn.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [home, env.get("PYTHONPATH", "")] if p)
    proc = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == []
