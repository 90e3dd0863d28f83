"""HDF5 stores with damaged bytes: reading, replacing rows in and removing
nodes from a damaged copy of a store gives correct rows or an error, never a
crash of the interpreter.  Each read of a damaged file runs in a child
interpreter, as a crash inside the HDF5 library would take the test down."""
import os
import subprocess
import sys

import numpy as np
import pytest

import tessaryn

CHILD_SETUP = r"""
import faulthandler, sys
import numpy as np
from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5
faulthandler.enable()

def make_dm(db_file):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(db_file)))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(3)]
    dm.data_params.target = TargetField("t", dtype="int64")
    return dm

def rows(ind):
    ind = np.asarray(ind)
    return Dataset(ind, (ind[:, None] * 10 + np.arange(3)).astype(float), ind % 2)

# Damage every attribute `name` in the file: "length" adds one to its stored
# name length (the attribute message no longer decodes), "byte" sets the top
# bit of its name's second byte (the name is no longer UTF-8 text).  Returns
# how many there were.
def corrupt_attribute_names(path, name, how):
    data = bytearray(open(path, "rb").read())
    needle = name.encode() + b"\0"
    hits, start = 0, 0
    while (at := data.find(needle, start)) >= 0:
        start = at + 1
        # an attribute message: version 1, a reserved byte, the name's
        # length (with its NUL), the datatype's and dataspace's sizes, name
        head = at - 8
        if head >= 0 and data[head] == 1 and int.from_bytes(data[head + 2:head + 4], "little") == len(needle):
            if how == "length":
                data[head + 2] += 1
            else:
                data[at + 1] |= 0x80
            hits += 1
    with open(path, "wb") as fh:
        fh.write(data)
    return hits
"""
_setup = {}
exec(CHILD_SETUP.replace("faulthandler.enable()", ""), _setup)
make_dm, rows = _setup["make_dm"], _setup["rows"]

# Each copy in turn: a marker line before every operation, so that a child
# killed by a signal shows which copy and which operation took it down.
OPERATIONS = CHILD_SETUP + r"""
for path in sys.argv[1:]:
    for op in ("get_by_index", "replace", "remove_nodes"):
        print("COPY", path, op, flush=True)
        try:
            dm = make_dm(path)
            if op == "get_by_index":
                got = dm.get_by_index(np.arange(60))
                # 3 and 4 were removed
                print("ROWS", sorted(got.ind.tolist()) == [i for i in range(60) if i not in (3, 4)],
                      flush=True)
            elif op == "replace":
                ind = np.arange(0, 60, 7)
                dm.replace(ind, rows(ind).X, rows(ind).y)
            else:
                dm.remove_nodes(["n1"])
        except Exception as e:
            print("ERROR", type(e).__name__, flush=True)
"""


def child_env():
    env = dict(os.environ)
    home = os.path.dirname(os.path.dirname(os.path.abspath(tessaryn.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [home, env.get("PYTHONPATH", "")] if p)
    return env


def run_on(paths):
    """Run the operations on each copy in `paths`, in children of at most 20
    copies; a child killed by a signal is reported with the copy and
    operation it was on, and the next child starts after that copy.  Returns
    the crashes and the outputs of the children."""
    crashes, outputs = [], []
    left = list(paths)
    while left:
        batch = left[:20]
        proc = subprocess.run([sys.executable, "-c", OPERATIONS, *batch], capture_output=True,
                              text=True, env=child_env(), timeout=600)
        outputs.append(proc.stdout)
        if proc.returncode == 0:
            left = left[len(batch):]
            continue
        markers = [line.split() for line in proc.stdout.splitlines() if line.startswith("COPY")]
        assert proc.returncode < 0 and markers, proc.stderr[-3000:]
        crashes.append((os.path.basename(markers[-1][1]), markers[-1][2], proc.returncode,
                        proc.stderr[-2000:]))
        left = left[left.index(markers[-1][1]) + 1:]
    return crashes, "".join(outputs)


def make_store(path):
    dm = make_dm(path)
    for k in range(3):
        dm.save_selected_samples(rows(np.arange(k * 20, k * 20 + 20)), None, node_id=f"n{k}")
    dm.remove([3, 4])
    return dm


def flipped_copies(base, folder, seed, count):
    """`count` copies of the file `base`, the k-th with 1, 4 or 16 (k modulo
    3) bits flipped at random positions (seeded)."""
    data = open(base, "rb").read()
    rng = np.random.default_rng(seed)
    paths = []
    for k in range(count):
        copy = bytearray(data)
        for bit in rng.integers(0, len(copy) * 8, [1, 4, 16][k % 3]):
            copy[bit // 8] ^= 1 << (bit % 8)
        path = os.path.join(folder, f"copy{k:03d}.h5")
        with open(path, "wb") as fh:
            fh.write(copy)
        paths.append(path)
    return paths


# Among these copies some have an attribute message that no longer decodes
# (three, in the first 90 copies of seed 2, took the interpreter down before
# the store checked object headers before opening a file).
def test_no_bit_flipped_copy_of_a_store_crashes_the_interpreter(tmp_path):
    base = str(tmp_path / "base.h5")
    make_store(base)
    paths = flipped_copies(base, str(tmp_path), seed=2, count=90)
    crashes, out = run_on(paths)
    assert not crashes, crashes
    # every copy ran all three operations; a read gives every row or an
    # error for the damage, and copies whose damage the read never meets
    # still read
    assert out.count("COPY") == 3 * len(paths)
    assert "ROWS False" not in out and "ROWS True" in out


# A damaged attribute of a pandas frame's group (read by every operation) and
# of every object ("CLASS", PyTables' node class), and an attribute name that
# is not UTF-8 text any more; the store was read whole
# before the damage, so the check of the sound file is not taken as the
# check of the damaged one.
DAMAGED_HEADER = CHILD_SETUP + r"""
import tables
path, name, how, op = sys.argv[1:]
dm = make_dm(path)
assert len(dm.get_by_index(np.arange(60)).ind) == 58
assert corrupt_attribute_names(path, name, how) > 0
try:
    if op == "get_by_index":
        dm.get_by_index(np.arange(60))
    elif op == "replace":
        dm.replace([1, 2], rows([1, 2]).X, rows([1, 2]).y)
    else:
        dm.remove_nodes(["n1"])
except tables.HDF5ExtError as e:
    print(str(e))
else:
    print("no error")
"""


@pytest.mark.parametrize("name, how, obj", [
    ("pandas_type", "length", "/data/indices"),
    ("CLASS", "length", "/"),
    ("pandas_version", "byte", "/data/indices"),
])
@pytest.mark.parametrize("op", ["get_by_index", "replace", "remove_nodes"])
def test_a_damaged_object_header_is_an_error_naming_the_object(tmp_path, name, how, obj, op):
    path = str(tmp_path / "s.h5")
    make_store(path)
    proc = subprocess.run([sys.executable, "-c", DAMAGED_HEADER, path, name, how, op], capture_output=True,
                          text=True, env=child_env(), timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert f"The store file {path} is damaged: the header of its HDF5 object {obj} cannot be read" \
        in proc.stdout
    assert "it is not opened" in proc.stdout


def test_a_sound_store_keeps_reading_and_writing_after_its_check(tmp_path):
    path = str(tmp_path / "s.h5")
    dm = make_store(path)
    assert sorted(dm.get_by_index(np.arange(60)).ind.tolist()) == [i for i in range(60) if i not in (3, 4)]
    dm.save_selected_samples(rows(np.arange(60, 70)), None, node_id="n3")
    dm.remove_nodes(["n0"])
    assert sorted(dm.get_by_index(np.arange(70)).ind.tolist()) == list(range(20, 70))
