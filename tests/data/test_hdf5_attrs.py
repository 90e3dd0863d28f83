"""The attribute values of an HDF5 store file, read before PyTables opens it:
a pickle that PyTables would run on the open, and an attribute message that
h5py's HDF5 library reads but PyTables' older one cannot, are refused with an
error; the values the store and pandas write keep opening.  Loads that may
crash the interpreter run in a child process."""
import datetime
import os
import pickle
import shutil
import subprocess
import sys
import textwrap
import time
import zoneinfo

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

import tessaryn
from tessaryn import CoresetTreeServiceRIVEX
from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, PropertyField, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5


def make_dm(path, properties=None):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(path)))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(3)]
    dm.data_params.target = TargetField("t", dtype="int64")
    if properties:
        dm.data_params.properties = [PropertyField(p) for p in properties]
        dm.dataset_schema.properties_cols = [Column(p) for p in properties]
    return dm


def rows(ind, props=None):
    ind = np.asarray(ind)
    return Dataset(ind, (ind[:, None] * 10 + np.arange(3)).astype(float), ind % 2, None, props)


@pytest.fixture
def store(tmp_path):
    """A store with two nodes and the buffer node."""
    path = tmp_path / "made.h5"
    dm = make_dm(path)
    dm.save_selected_samples(rows(range(20)), None, node_id="a")
    dm.save_selected_samples(rows(range(20, 40)), None, node_id="b")
    dm.save_selected_samples_async(rows(range(40, 45)), None, node_id="buffer", is_buffer=True)
    return path


def copy_of(path, tmp_path, name="copy.h5"):
    """A copy under a new name: a file the process has never checked."""
    dest = tmp_path / name
    shutil.copyfile(path, dest)
    return dest


def set_attr(path, obj, name, value):
    with h5py.File(path, "r+") as f:
        f[obj].attrs[name] = value


def mkdir_pickle(marker):
    """A protocol-0 pickle whose load makes the folder `marker`."""
    return b"cos\nmkdir\n(V" + str(marker).encode() + b"\ntR."


class _MakesFolder:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.mkdir, (self.path,))


# ------------------------------------------------------------ pickles that run code

@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A tree service with a buffer, saved."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1100, 3))
    y = (X[:, 0] > 0).astype(int)
    service = CoresetTreeServiceRIVEX(chunk_size=200, data_tuning_params={"coreset_size": [40]},
                                      coreset_params={"random_state": 0},
                                      working_directory=tmp_path_factory.mktemp("work"))
    service.data_manager.verbose = 0
    service.build(X[:1000], y[:1000])
    service.partial_build(X[1000:], y[1000:])
    return service.save(tmp_path_factory.mktemp("saves"))


@pytest.mark.parametrize("obj, name", [
    ("/data/indices/table", "idx_kind"),
    ("/data/table_mapping/table", "index_kind"),
    ("/data/indices", "non_index_axes"),
    ("/data/indices_buffer/table", "idx_kind"),
])
def test_a_pickle_in_a_store_attribute_is_refused_on_load_before_it_runs(saved, tmp_path, obj, name):
    save = tmp_path / "save"
    shutil.copytree(saved, save)
    marker = tmp_path / "ran"
    set_attr(save / "data.h5", obj, name, np.bytes_(mkdir_pickle(marker)))
    with pytest.raises(tables.HDF5ExtError) as info:
        CoresetTreeServiceRIVEX.load(save, working_directory=tmp_path)
    assert not marker.exists()
    assert f"holds in the attribute '{name}' of its HDF5 object {obj} a pickle that names os.mkdir" \
        in str(info.value)
    assert "it is not opened" in str(info.value)


@pytest.mark.parametrize("payload, named", [
    # INST instead of GLOBAL + REDUCE
    (lambda m: b"(V" + str(m).encode() + b"\nios\nmkdir\n.", "os.mkdir"),
    # protocol 4: the names come off the stack
    (lambda m: pickle.dumps(_MakesFolder(str(m)), protocol=4), "posix.mkdir"),
    # the text before the global does not decode as ASCII: PyTables loads it
    # again as latin1, which reaches the global
    (lambda m: b"S'\xff'\n0" + mkdir_pickle(m), "os.mkdir"),
    # text that the unpickler decodes letting surrogates pass, then a global
    (lambda m: b"\x80\x02X\x03\x00\x00\x00\xed\xa0\x800" + mkdir_pickle(m), "os.mkdir"),
    # getattr serves ZoneInfo's own unpickler only
    (lambda m: b"c__builtin__\ngetattr\n(c__builtin__\nset\nV__init__\ntR.", "builtins.getattr"),
    # an allowed reconstructor with a class that is not allowed
    (lambda m: b"ccopy_reg\n_reconstructor\n(csubprocess\nPopen\nc__builtin__\nobject\nNtR.",
     "subprocess.Popen"),
])
def test_pickles_of_every_form_that_name_other_code_are_refused(store, tmp_path, payload, named):
    marker = tmp_path / "ran"
    path = copy_of(store, tmp_path)
    set_attr(path, "/data/indices", "non_index_axes", np.bytes_(payload(marker)))
    with pytest.raises(tables.HDF5ExtError, match=f"a pickle that names {named}"):
        make_dm(path).get_by_index(np.arange(45))
    assert not marker.exists()


# The values pandas pickles into the attributes of a table: built-in values,
# the time zone of a column of zone-aware dates, NumPy text as a column name.
@pytest.mark.parametrize("value", [
    [(1, ["a", "b"])],
    {"index": {"names": [None], "type": "Index"}, "n": 1.5, "ok": True},
    {1, 2},
    frozenset({"a"}),
    1 + 2j,
    b"raw",
    datetime.timezone.utc,
    datetime.timezone(datetime.timedelta(hours=2)),
    datetime.datetime(2024, 1, 2, 3, 4, 5),
    zoneinfo.ZoneInfo("Europe/Berlin"),
    np.str_("a"),
    np.int64(7),
], ids=lambda v: type(v).__name__)
def test_pickles_of_the_values_pandas_writes_open_and_read_back(store, tmp_path, value):
    path = copy_of(store, tmp_path)
    set_attr(path, "/data", "note", np.bytes_(pickle.dumps(value, protocol=0)))
    assert len(make_dm(path).get_by_index(np.arange(45)).ind) == 45
    with tables.open_file(str(path)) as h:
        assert h.get_node("/data")._v_attrs.note == value


def test_zone_aware_dates_in_properties_keep_reading_from_a_new_copy(tmp_path):
    when = {"utc": pd.date_range("2024-01-01", periods=20, freq="h", tz="UTC"),
            "fixed": pd.date_range("2024-01-01", periods=20, freq="h",
                                   tz=datetime.timezone(datetime.timedelta(hours=-3))),
            "zoneinfo": pd.date_range("2024-01-01", periods=20, freq="h", tz=zoneinfo.ZoneInfo("Asia/Tokyo"))}
    path = tmp_path / "s.h5"
    dm = make_dm(path, properties=list(when))
    props = np.empty((20, 3), dtype=object)
    for k, values in enumerate(when.values()):
        props[:, k] = list(values)
    dm.save_selected_samples(rows(range(20), props), None, node_id="a")
    got = make_dm(copy_of(path, tmp_path), properties=list(when)).get_by_index(np.arange(20), with_props=True)
    assert len(got.ind) == 20
    assert [p for p in got.props[:, 0]] == list(when["utc"])


@pytest.mark.parametrize("value", [
    np.bytes_(b"Done."),  # text ending with "." that is no pickle
    np.bytes_(b"0."),
    np.array([b"cos\nsystem\n(S'x'\ntR."]),  # an array: PyTables unpickles no array
    "text",  # h5py's variable-length text
    np.array([1.5, 2.5]),
    np.bool_(True),
])
def test_plain_attribute_values_open(store, tmp_path, value):
    path = copy_of(store, tmp_path)
    set_attr(path, "/data", "note", value)
    assert len(make_dm(path).get_by_index(np.arange(45)).ind) == 45


def test_an_attribute_of_a_type_the_store_never_writes_is_refused(store, tmp_path):
    path = copy_of(store, tmp_path)
    with h5py.File(path, "r+") as f:
        f["/data"].attrs.create("note", np.zeros(1, dtype=[("a", "i4"), ("b", "f8")]))
    with pytest.raises(tables.HDF5ExtError, match="'note' of its HDF5 object /data a value of HDF5 type class 6"):
        make_dm(path).get_by_index(np.arange(45))


class _CountingH5py:
    """h5py, counting the header checks of a file: the walks over its
    objects that go on to read their attributes (the store's compaction
    walks a file too, to size its data, and reads no attribute)."""

    def __init__(self):
        self.visits = 0
        self.walks = 0
        outer = self

        class H5o:
            def __getattr__(self, name):
                return getattr(h5py.h5o, name)

            def visit(self, *args, **kwargs):
                outer.visits += 1
                return h5py.h5o.visit(*args, **kwargs)

        class H5a:
            def __getattr__(self, name):
                if outer.visits:
                    outer.visits = 0
                    outer.walks += 1
                return getattr(h5py.h5a, name)

        self.h5o = H5o()
        self.h5a = H5a()

    def __getattr__(self, name):
        return getattr(h5py, name)


def test_a_store_the_process_rewrites_itself_is_not_checked_again(store, tmp_path, monkeypatch):
    # writes by the store keep the check that held before them; a change
    # from outside is checked again
    import tessaryn.data.hdf5 as hdf5

    dm = make_dm(store)
    dm.get_by_index(np.arange(45))
    counting = _CountingH5py()
    monkeypatch.setattr(hdf5, "h5py", counting)
    dm.save_selected_samples(rows(range(100, 110)), None, node_id="c")
    dm.save_selected_samples_async(rows(range(110, 120)), None, node_id="d")
    dm.commit()
    dm.remove([1, 2])
    assert len(dm.get_by_index(np.arange(120)).ind) == 63
    assert counting.walks == 0
    time.sleep(0.05)  # past the file system's clock tick
    set_attr(store, "/data", "note", np.bytes_(mkdir_pickle(tmp_path / "ran")))
    with pytest.raises(tables.HDF5ExtError, match="a pickle that names os.mkdir"):
        dm.get_by_index(np.arange(120))
    assert counting.walks == 1
    assert not (tmp_path / "ran").exists()


# ------------------------------------------------------------ attribute messages PyTables cannot read

def child_env():
    env = dict(os.environ)
    home = os.path.dirname(os.path.dirname(os.path.abspath(tessaryn.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [home, env.get("PYTHONPATH", "")] if p)
    return env


def datatype_byte(data, name, start=0):
    """Offset of the first byte of the datatype (its version and class) in
    the first version-1 attribute message named `name` from `start` on."""
    needle = name.encode() + b"\0"
    at = data.find(needle, start)
    while at >= 0:
        head = at - 8
        if data[head] == 1 and int.from_bytes(data[head + 2:head + 4], "little") == len(needle):
            return at + (len(needle) + 7) // 8 * 8
        at = data.find(needle, at + 1)
    raise AssertionError(f"no attribute message {name}")


# Each copy is loaded in turn after a marker line, so that a child killed by
# a signal shows which copy took it down; the next child goes on after it.
LOAD = textwrap.dedent(r"""
    import sys, faulthandler, tables
    faulthandler.enable()
    from tessaryn import CoresetTreeServiceRIVEX
    for save in sys.argv[1:]:
        print("COPY", save, flush=True)
        try:
            CoresetTreeServiceRIVEX.load(save, working_directory=save + "-work").get_coreset()
            print("LOADED", flush=True)
        except tables.HDF5ExtError as e:
            print("REFUSED", str(e).replace("\n", " "), flush=True)
        except Exception as e:
            print("ERROR", type(e).__name__, flush=True)
""")


def load_each(saves):
    """Load each save in children; (crashed copies, output)."""
    crashes, out, left = [], [], list(saves)
    while left:
        proc = subprocess.run([sys.executable, "-c", LOAD, *left], capture_output=True, text=True,
                              env=child_env(), timeout=600)
        out.append(proc.stdout)
        if proc.returncode == 0:
            break
        last = [line.split()[1] for line in proc.stdout.splitlines() if line.startswith("COPY")][-1]
        crashes.append((os.path.basename(last), proc.returncode))
        left = left[left.index(last) + 1:]
    return crashes, "".join(out)


def flipped_save(saved, folder, offset, bit):
    save = os.path.join(folder, f"save_{offset}_{bit}")
    shutil.copytree(saved, save)
    with open(os.path.join(save, "data.h5"), "r+b") as fh:
        fh.seek(offset)
        byte = fh.read(1)[0]
        fh.seek(offset)
        fh.write(bytes([byte ^ (1 << bit)]))
    return save


# Bit 6 of a datatype's first byte turns version 1 into version 5, which
# HDF5 2 (h5py's) reads and PyTables' HDF5 1.14 does not: before the check
# knew, such a load died of SIGSEGV inside PyTables.
@pytest.mark.parametrize("name", ["FIELD_0_NAME", "FIELD_3_NAME", "FIELD_0_FILL", "CLASS"])
def test_a_datatype_version_pytables_cannot_read_is_refused_on_load(saved, tmp_path, name):
    data = (saved / "data.h5").read_bytes()
    with h5py.File(saved / "data.h5", "r") as f:
        header = h5py.h5o.get_info(f["/data/indices_buffer/table"].id).addr
    save = flipped_save(saved, str(tmp_path), datatype_byte(data, name, header), 6)
    crashes, out = load_each([save])
    assert not crashes, crashes
    assert "is damaged: the header of its HDF5 object /data/indices_buffer/table cannot be read" in out
    assert "has version 5, which PyTables' HDF5 library cannot read" in out
    shutil.rmtree(save + "-work", ignore_errors=True)


# One bit flipped at a time, bit 6 of each of 128 bytes of the attribute
# messages in the header of the buffer's index table (3 of these crashed).
def test_single_bit_flips_in_the_buffer_index_table_header_never_crash_a_load(saved, tmp_path):
    data = (saved / "data.h5").read_bytes()
    with h5py.File(saved / "data.h5", "r") as f:
        header = h5py.h5o.get_info(f["/data/indices_buffer/table"].id).addr
    start = datatype_byte(data, "FIELD_2_NAME", header)
    saves = [flipped_save(saved, str(tmp_path), offset, 6) for offset in range(start, start + 128)]
    crashes, out = load_each(saves)
    assert not crashes, crashes
    assert out.count("COPY") == len(saves)
    assert "LOADED" in out and "REFUSED" in out


# ------------------------------------------------------------ NumPy's own pickles, steered

def _scalar_maker():
    return np.int64(0).__reduce__()[0]


class _Reduces:
    """Pickles as `func(*args)`, then `state` set on the result."""

    def __init__(self, func, args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


def object_field_dtype(flags=0):
    """A one-field record dtype whose field is an object, its object flag
    set to `flags` by the dtype's state."""
    return _Reduces(np.dtype, ("V8", False, True), (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, flags))


STEERED = {
    # a void scalar whose object field points where the file says
    "a scalar of a dtype whose state clears the object flag":
        _Reduces(_scalar_maker(), (object_field_dtype(), b"AAAAAAAA")),
    "a scalar of the object dtype": _Reduces(_scalar_maker(), (np.dtype("O"), b"AAAAAAAA")),
    "a float dtype given another dtype's state":
        _Reduces(np.dtype, ("f8", False, True), (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0)),
}

# Opens the store in a child: a crash there shows as a signal; after the
# refusal a service builds in the same process.
OPEN_STORE = textwrap.dedent(r"""
    import sys, numpy as np, tables
    import tessaryn
    from tessaryn.data.common import Column, DMSchemaHDF5, SeqIndexField, TargetField
    from tessaryn.data.hdf5 import DataManagerHDF5
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=sys.argv[1]))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(3)]
    dm.data_params.target = TargetField("t", dtype="int64")
    try:
        got = dm.get_by_index(np.arange(45))
        print("READ", repr(got.ind), flush=True)
    except tables.HDF5ExtError as e:
        print("REFUSED", str(e).replace("\n", " "), flush=True)
    X = np.random.default_rng(0).normal(size=(200, 3))
    s = tessaryn.CoresetServiceLG(coreset_size=30, coreset_params={"random_state": 0})
    s.build(X, (X[:, 0] > 0).astype(int))
    print("BUILT", len(s.get_coreset()[0]), flush=True)
""")


@pytest.mark.parametrize("case", list(STEERED))
def test_numpy_pickles_steered_by_their_state_are_refused_without_a_crash(store, tmp_path, case):
    path = copy_of(store, tmp_path)
    set_attr(path, "/data/indices", "data_columns", np.bytes_(pickle.dumps(STEERED[case], protocol=0)))
    run = subprocess.run([sys.executable, "-c", OPEN_STORE, str(path)], capture_output=True, text=True,
                         env=child_env(), timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr[-3000:]
    assert "REFUSED" in run.stdout and "'data_columns' of its HDF5 object /data/indices a pickle that" \
        in run.stdout, run.stdout
    assert "BUILT" in run.stdout


@pytest.mark.parametrize("value", [np.dtype(">i4"), np.dtype("U3"), np.float32(1.5), np.datetime64("2024-01-01", "ns"),
                                   np.bytes_(b"ab"), [np.int64(1), np.dtype("f8")]],
                         ids=repr)
def test_numpy_scalars_and_dtypes_of_plain_kinds_still_open(store, tmp_path, value):
    path = copy_of(store, tmp_path)
    set_attr(path, "/data", "note", np.bytes_(pickle.dumps(value, protocol=0)))
    assert len(make_dm(path).get_by_index(np.arange(45)).ind) == 45
    with tables.open_file(str(path)) as h:
        got = h.get_node("/data")._v_attrs.note
    assert repr(got) == repr(value)


# ------------------------------------------------------------ a file changed behind the check's back

def padded(pickled, length):
    """The protocol-0 pickle `pickled`, `length` bytes long: no-op pushes
    and pops before it."""
    extra = length - len(pickled)
    assert extra >= 0
    head = b"I10\n0" if extra % 2 else b""
    return head + b"N0" * ((extra - len(head)) // 2) + pickled


def test_an_attribute_patched_in_place_with_its_modification_time_put_back_is_checked_again(store, tmp_path):
    marker = tmp_path / "ran"
    hostile = mkdir_pickle(marker)
    with h5py.File(store, "r") as f:
        columns = f["/data/indices"].attrs["data_columns"]
    length = max(len(columns), len(hostile)) + 64
    harmless = padded(bytes(columns), length)
    set_attr(store, "/data/indices", "data_columns", np.bytes_(harmless))
    dm = make_dm(store)
    assert len(dm.get_by_index(np.arange(45)).ind) == 45  # checked, and remembered
    st = os.stat(store)
    data = store.read_bytes()
    assert data.count(harmless) == 1
    time.sleep(0.05)
    with open(store, "r+b") as fh:
        fh.seek(data.index(harmless))
        fh.write(padded(hostile, length))
    os.utime(store, ns=(st.st_atime_ns, st.st_mtime_ns))
    after = os.stat(store)
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (st.st_ino, st.st_size, st.st_mtime_ns)
    with pytest.raises(tables.HDF5ExtError, match="a pickle that names os.mkdir"):
        dm.get_by_index(np.arange(45))
    assert not marker.exists()
