"""The coreset file of a single-coreset service's save: written with no
pickle, and the "coreset.pickle" of earlier saves read as plain data.  A
crafted file is refused with an error: it crashes nothing, calls nothing and
leaves the package as it was.  Loads that could crash the interpreter run in
a child process."""
import io
import json
import pickle
import shutil
from pathlib import Path

import joblib
import numpy as np
import pandas as pd
import pytest

import tessaryn
from tessaryn._plain_pickle import Refused, read_plain
from tests._support import run_python

SAVED = Path(__file__).parent / "saved_coresets"

# The builds whose coreset files (made by the package before its coreset file
# was an npz archive) are kept in saved_coresets/: 120 rows of 3 features,
# 20 draws, random_state 0.
rng = np.random.default_rng(0)
X = rng.normal(size=(120, 3))
TARGETS = {
    "CoresetServiceLG": (X[:, 0] + X[:, 1] > 0).astype(int),
    "CoresetServiceRIVEX": (X[:, 0] + X[:, 1] > 0).astype(int),
    "CoresetServiceLR": X @ [1.0, 2.0, 3.0],
    "CoresetServiceKMeans": None,
    "CoresetServicePCA": None,
    "CoresetServiceSVD": None,
}


def built(name):
    cls = getattr(tessaryn, name)
    return cls(coreset_size=20, coreset_params={"random_state": 0}).build(X, TARGETS[name])


def text_frame():
    df = pd.DataFrame(X, columns=["a", "b", "c"])
    df.loc[::7, "a"] = np.nan
    df["colour"] = np.where(X[:, 2] > 0, "red", "blue")
    df["label"] = np.where(X[:, 0] + X[:, 1] > 0, "yes", "no")
    return df


def with_old_coreset_file(save, pickled):
    """The save `save` as an earlier one: its coreset as the pickle `pickled`."""
    (save / "coreset.npz").unlink()
    shutil.copyfile(pickled, save / "coreset.pickle")
    return save


def same_coreset(a, b):
    (ia, wa), (ib, wb) = a.get_coreset(), b.get_coreset()
    return np.array_equal(ia, ib) and np.allclose(wa, wb)


def as_in_file(loaded, pickled):
    """Whether `loaded` holds the coreset the earlier file `pickled` holds (read
    here with joblib: the fixture is the package's own)."""
    old = joblib.load(pickled)
    ind, w = loaded.get_coreset()
    return (np.array_equal(ind, old["sample"]["ind"])
            and np.allclose(w, old["coreset"].get_index_weights()[1])
            and np.array_equal(loaded.coreset.idxs, old["coreset"].idxs)
            and np.allclose(loaded.coreset.sensitivities, old["coreset"].sensitivities))


# ------------------------------------------------------------ saves

@pytest.mark.parametrize("name", list(TARGETS))
def test_a_save_holds_no_pickle_and_loads_back_the_same_coreset(name, tmp_path):
    s = built(name)
    path = s.save(tmp_path, name="s")
    assert sorted(p.name for p in path.iterdir() if p.name.startswith("coreset")) == ["coreset.npz"]
    with np.load(path / "coreset.npz", allow_pickle=False) as archive:
        json.loads(str(archive["record"]))
    loaded = type(s).load(path, working_directory=tmp_path)
    assert same_coreset(loaded, s)
    assert type(loaded.coreset) is type(s.coreset)
    assert loaded.coreset.n_samples == s.coreset.n_samples
    assert np.allclose(loaded.coreset.sensitivities, s.coreset.sensitivities)
    # the loaded service builds again
    assert len(loaded.build(X, TARGETS[name]).get_coreset()[0]) > 0


@pytest.mark.parametrize("name", list(TARGETS))
def test_the_coreset_pickle_of_an_earlier_save_loads(name, tmp_path):
    s = built(name)
    pickled = SAVED / f"{name.lower()}.pickle"
    save = with_old_coreset_file(s.save(tmp_path, name="s"), pickled)
    loaded = type(s).load(save, working_directory=tmp_path)
    assert as_in_file(loaded, pickled)
    assert type(loaded.coreset) is type(s.coreset)
    # saved again, in the new form
    again = type(s).load(loaded.save(tmp_path, name="again"), working_directory=tmp_path)
    assert same_coreset(again, loaded)


def test_an_earlier_save_with_text_classes_and_missing_values_predicts_as_before(tmp_path):
    df = text_frame()
    s = tessaryn.CoresetServiceLG(coreset_size=20, coreset_params={"random_state": 0},
                                  data_params={"target": {"name": "label"}}).build_from_df(df)
    s.fit()
    pickled = SAVED / "coresetservicelg_text.pickle"
    save = with_old_coreset_file(s.save(tmp_path, name="s"), pickled)
    loaded = tessaryn.CoresetServiceLG.load(save, working_directory=tmp_path)
    assert as_in_file(loaded, pickled)
    assert loaded.classes_.tolist() == ["no", "yes"]
    assert np.allclose(loaded._fill, s._fill)
    rows = df.drop(columns="label").head(20)
    assert list(loaded.predict(rows)) == list(s.predict(rows))


@pytest.mark.parametrize("value", [
    np.arange(6, dtype=np.int32).reshape(2, 3),
    np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    np.arange(4, dtype=">f4"),
    np.array(["a", "bc"]),
    np.array(["x", 1, None, 2.5], dtype=object),
    np.array([True, False]),
    np.array(["2024-01-01"], dtype="M8[ns]"),
    np.int64(7),
    np.str_("a"),
    np.zeros((0, 3)),
    {"k": [1, (2, 3)], 4: {5}, "c": 1 + 2j, "b": b"\x00"},
], ids=lambda v: f"{type(v).__name__}-{getattr(v, 'dtype', '')}")
def test_the_pickle_reader_reads_what_joblib_writes_of_plain_values(value, tmp_path):
    path = tmp_path / "v.pickle"
    joblib.dump({"v": value}, path)
    from tessaryn.services.coreset._base import _read_coreset_pickle
    got = _read_coreset_pickle(path)["v"]
    if isinstance(value, (np.ndarray, np.generic)):
        assert type(got) is type(value) and got.dtype == value.dtype and got.shape == value.shape
        assert got.tolist() == value.tolist()
    else:
        assert got == value


# ------------------------------------------------------------ crafted files

class _Reduces:
    """Pickles as `func(*args)`, then `state` set on the result."""

    def __init__(self, func, args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


def _reconstruct():
    try:
        from numpy._core.multiarray import _reconstruct
    except ImportError:
        from numpy.core.multiarray import _reconstruct
    return _reconstruct


def dtype_flag_file():
    """A joblib file whose array dtype is a record of one object field with
    its object flag cleared by the dtype's state: joblib reads the array's
    bytes (0x41...) as an object pointer."""
    out = io.BytesIO()
    joblib.dump({"coreset": None, "sample": {"ind": np.full(1, 0x4141414141414141, dtype=[("a", "<i8")])}},
                out)
    data = out.getvalue()
    assert data.count(b"\x8c\x02i8") == 1
    return data.replace(b"\x8c\x02i8", b"\x8c\x02O8")


def object_bytes_file():
    """An object array whose state gives raw bytes for its cells."""
    cells = _Reduces(_reconstruct(), (np.ndarray, (0,), b"b"), (1, (1,), np.dtype("O"), False, b"A" * 8))
    return pickle.dumps({"coreset": None, "sample": {"ind": cells}}, protocol=4)


def class_state_file():
    """A BUILD with slot state on the coreset class itself."""
    from tessaryn.core.coreset.coreset_lg import CoresetLG

    data = pickle.dumps({"coreset": CoresetLG, "sample": None}, protocol=4)
    # ... STACK_GLOBAL MEMOIZE, then (None, {"sample": None}) BUILD
    at = data.index(b"\x93\x94") + 2
    return data[:at] + b"N}\x8c\x06sampleNs\x86b" + data[at:]


def inst_file():
    return (b"(dp0\nVcoreset\np1\n(Vhello\nitessaryn.core.coreset.trevoni\nsensitivity_uniform\n"
            b"p2\nsVsample\np3\nNs.")


def obj_file():
    return (b"\x80\x02}q\x00(X\x07\x00\x00\x00coresetq\x01(ctessaryn.core.coreset.coreset_lg\nCoresetLG\n"
            b"X\x05\x00\x00\x00helloq\x02oq\x03X\x06\x00\x00\x00sampleq\x04Nu.")


def deep_tuple_file():
    """A set holding a tuple nested a million deep: hashing it recurses in C
    once per level."""
    return b"\x80\x04}(\x8c\x07coreset\x8f(N" + b"\x85" * 1_000_000 + b"\x90\x8c\x06sampleNu."


CRAFTED = {
    "a dtype state that clears the object flag": dtype_flag_file,
    "an object array of raw bytes": object_bytes_file,
    "a state set on the coreset class": class_state_file,
    "an INST call of a package function": inst_file,
    "an OBJ call of the coreset class": obj_file,
    "a set of a tuple nested a million deep": deep_tuple_file,
}

# Each file in turn in one child; the child records the calls of the
# functions a file names and uses what it loaded, then builds a service.
CHILD = r"""
import sys, numpy as np, tessaryn
import tessaryn.core.coreset.trevoni as trevoni
import tessaryn.core.coreset.coreset_lg as coreset_lg
calls = []
real = trevoni.sensitivity_uniform
trevoni.sensitivity_uniform = lambda *a, **k: calls.append(a) or real(*a, **k)
class Recording(coreset_lg.CoresetLG):
    def __init__(self, *a, **k):
        calls.append(a)
        super().__init__(**k)
Recording.__module__, Recording.__qualname__ = coreset_lg.__name__, "CoresetLG"
coreset_lg.CoresetLG = Recording
try:
    s = tessaryn.CoresetServiceLG.load(sys.argv[1], working_directory=sys.argv[2])
    print("LOADED", repr(s.get_coreset()), flush=True)
except ValueError as e:
    print("REFUSED", str(e).replace("\n", " "), flush=True)
print("CALLS", len(calls), flush=True)
rng = np.random.default_rng(1)
X = rng.normal(size=(200, 3))
after = tessaryn.CoresetServiceLG(coreset_size=30, coreset_params={"random_state": 0})
after.build(X, (X[:, 0] > 0).astype(int))
print("BUILT", len(after.get_coreset()[0]), flush=True)
"""


@pytest.fixture(scope="module")
def lg_save(tmp_path_factory):
    return built("CoresetServiceLG").save(tmp_path_factory.mktemp("saves"), name="s")


@pytest.mark.parametrize("case", list(CRAFTED))
def test_a_crafted_coreset_pickle_is_refused_and_leaves_the_process_working(case, lg_save, tmp_path):
    save = tmp_path / "save"
    shutil.copytree(lg_save, save)
    (save / "coreset.npz").unlink(missing_ok=True)
    (save / "coreset.pickle").write_bytes(CRAFTED[case]())
    run = run_python(CHILD, str(save), str(tmp_path))
    assert run.returncode == 0, run.stdout + run.stderr[-3000:]
    assert "REFUSED The save's 'coreset.pickle' holds" in run.stdout, run.stdout
    assert "CALLS 0" in run.stdout
    assert "BUILT" in run.stdout


@pytest.mark.parametrize("data, refused", [
    # a dtype only from its text form, with the state NumPy gives it
    (pickle.dumps(_Reduces(np.dtype, ("V8", False, True)), 2), "a dtype made from 'V8'"),
    (pickle.dumps(_Reduces(np.dtype, ("f8", False, True), (3, "<", None, ("a",), {}, 8, 1, 0)), 2),
     "a dtype with a state NumPy never writes"),
    (pickle.dumps(_Reduces(np.dtype, ("f8", True, True)), 2), "a dtype made from"),
    # arrays of plain kinds, their bytes exactly their size
    (pickle.dumps(_Reduces(_reconstruct(), (np.ndarray, (0,), b"b"), (1, (4,), np.dtype("f8"), False, b"x")), 2),
     "whose bytes do not fit its shape"),
    (pickle.dumps(_Reduces(_reconstruct(), (pd.DataFrame, (0,), b"b")), 2), "an array made otherwise"),
    (pickle.dumps(np.array([np.float64]), 2), "an object array holding Name"),
    # scalars of plain kinds only
    (pickle.dumps(_Reduces(np.int64(1).__reduce__()[0], (np.dtype("O"), b"A" * 8)), 2), "a NumPy scalar of |O"),
    # nothing else is called or made
    (pickle.dumps(_Reduces(print, ("x",)), 2), "a call of builtins.print"),
    (pickle.dumps(pd.Index([1]), 4), "a call of pandas"),
    (pickle.dumps(_Reduces(np.dtype, ("f8", False, True)), 0).replace(b"R", b"R0cos\nsystem\n(Vx\ntR"),
     "a call of os.system"),
    (b"\x80\x04K\x01\x94h\x05.", "memo entry 5 that was never stored"),
])
def test_the_pickle_reader_refuses_all_but_plain_data(data, refused):
    with pytest.raises(Refused, match=refused):
        read_plain(io.BytesIO(data))


def npz_with(path, record=None, **arrays):
    """A coreset.npz holding the JSON `record` and the arrays."""
    with open(path, "wb") as f:
        if record is not None:
            arrays["record"] = np.array(record if isinstance(record, str) else json.dumps(record))
        np.savez(f, **arrays)


class _MakesFile:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (str(self.path), "w"))


@pytest.mark.parametrize("case, match", [
    ("an object array pickled in the archive", "cannot be read"),
    ("another coreset class", "a coreset of tessaryn.core.coreset.brandor.CoresetKMeans, not of the service's"),
    ("a state that sets a dunder", "a coreset without its state"),
    ("an unknown entry", "holds the entry"),
    ("a record nested too deep", "cannot be read"),
    ("no record", "holds no record"),
    ("a cut file", "cannot be read"),
])
def test_a_crafted_coreset_npz_is_refused(case, match, lg_save, tmp_path):
    save = tmp_path / "save"
    shutil.copytree(lg_save, save)
    path = save / "coreset.npz"
    marker = tmp_path / "made"

    def coreset(cls="tessaryn.core.coreset.coreset_lg.CoresetLG", state=()):
        # as the save writes it: dicts as lists of key-value pairs
        return {"dict": [["class", cls], ["state", {"dict": [list(kv) for kv in state]}]]}

    good = {"coreset": coreset(), "sample": {"dict": []}}
    if case == "an object array pickled in the archive":
        npz_with(path, good, a0=np.array([_MakesFile(marker)], dtype=object))
    elif case == "another coreset class":
        npz_with(path, dict(good, coreset=coreset("tessaryn.core.coreset.brandor.CoresetKMeans")))
    elif case == "a state that sets a dunder":
        npz_with(path, dict(good, coreset=coreset(state=[("__class__", "x")])))
    elif case == "an unknown entry":
        npz_with(path, dict(good, sample={"call": "os.system"}))
    elif case == "a record nested too deep":
        npz_with(path, '{"sample": ' + '{"list": [' * 100_000 + "]}" * 100_000 + "}")
    elif case == "no record":
        npz_with(path, None, a0=np.arange(3))
    else:
        path.write_bytes(path.read_bytes()[:100])
    with pytest.raises(ValueError, match=match):
        tessaryn.CoresetServiceLG.load(save, working_directory=tmp_path)
    assert not marker.exists()


def test_a_save_whose_coreset_file_fails_leaves_no_save(tmp_path, monkeypatch):
    """The coreset file is written before the save takes its name: a save
    that cannot write it leaves nothing that would load without a coreset."""
    s = built("CoresetServiceLG")
    seen = []
    original = type(s)._save_files

    def failing(self, save_dir):
        seen.append(Path(save_dir).name)
        original(self, save_dir)
        raise OSError("no space left on device")

    monkeypatch.setattr(type(s), "_save_files", failing)
    saves = tmp_path / "saves"
    with pytest.raises(OSError, match="no space"):
        s.save(saves, name="s")
    assert seen and seen[0].startswith(".s_") and ".tmp-" in seen[0]
    assert list(saves.iterdir()) == []
    monkeypatch.undo()
    assert (s.save(saves, name="s") / "coreset.npz").is_file()
