"""Writing node samples into the HDF5 store: selection, the layout of a
node and of the buffer, index rows, array-valued features, original rows,
targets, and what is refused.  Everything is read back directly with pandas,
PyTables and h5py."""
import os

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

from _support import assert_survived, run_python
from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, PropertyField, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5


def make_dm(db_file, n_features=3, array_features=None, target_dtype="int64", properties=None,
            save_orig=False, cls=DataManagerHDF5):
    dm = cls(DMSchemaHDF5(db_file=db_file))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(n_features)]
    dm.data_params.target = TargetField("t", dtype=target_dtype)
    dm.data_params.properties = [PropertyField(p) for p in properties] if properties else None
    dm.data_params_internal.array_features_ = array_features
    dm.data_params.save_orig = save_orig
    return dm


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store.h5")


def rows(ind, n_features=3, y=True, props=False):
    ind = np.asarray(ind)
    X = (np.arange(len(ind))[:, None] * 10 + np.arange(n_features)).astype(float)
    return Dataset(ind, X, np.arange(len(ind)) % 2 if y else None, None,
                   np.array([[f"p{i}", i * 0.5] for i in range(len(ind))], dtype=object) if props else None)


def arrays(path, name):
    """{"idx", "X", "y"} -> the node's stored arrays (absent ones left out)."""
    out = {}
    with tables.File(path, mode="r") as h:
        for g in ("idx", "X", "y"):
            where = f"/data/{g}/{name}"
            if where in h:
                out[g] = h.get_node(where).read()
    return out


def frame(path, key):
    with pd.HDFStore(path, "r") as s:
        return s[key] if key in s else None


def index_rows(path, key="/data/indices"):
    f = frame(path, key)
    return [] if f is None else list(zip(f["index_column"], f["table_idx"], f["idx"]))


def mapping(path):
    f = frame(path, "/data/table_mapping")
    return {} if f is None else dict(zip(f["table_name"], f["table_idx"]))


# ------------------------------------------------------------ layout of one node

def test_node_layout_arrays_index_rows_and_properties(path):
    dm = make_dm(path, properties=["name", "score"])
    ds = rows([10, 11, 12], props=True)
    dm.save_selected_samples(ds, None, node_id="n1")

    stored = arrays(path, "table_n1")
    np.testing.assert_array_equal(stored["idx"], [10, 11, 12])
    np.testing.assert_array_equal(stored["X"], ds.X)
    assert stored["y"].dtype == np.int64 and stored["y"].tolist() == [0, 1, 0]
    assert mapping(path) == {"table_n1": 1}
    assert index_rows(path) == [(10, 1, 0), (11, 1, 1), (12, 1, 2)]
    assert frame(path, "/data/indices_buffer") is None
    props = frame(path, "/props/table_n1")
    assert props.columns.tolist() == ["name", "score"]
    assert props["name"].tolist() == ["p0", "p1", "p2"]
    assert frame(path, "/orig/table_n1") is None  # save_orig is off


def test_properties_without_fields_are_labelled_by_position(path):
    dm = make_dm(path)
    dm.save_selected_samples(rows([1, 2], props=True), None, node_id="a")
    assert frame(path, "/props/table_a").columns.tolist() == [0, 1]


@pytest.mark.parametrize("indices, expected", [
    ([12, 11], [11, 12]),           # the dataset's order, not the request's
    ([10, 10, 13], [10, 13, 10]),   # a repeated dataset value keeps all its rows
    (np.array([13]), [13]),
])
def test_selection_keeps_dataset_order_and_duplicates(path, indices, expected):
    dm = make_dm(path, properties=["name", "score"], save_orig=True)
    dm.schema.data_schema.columns = [Column("raw", dtype="int64")]
    dm.schema.data_schema.index_col = "index_column"
    ind = np.array([10, 11, 12, 13, 10])
    ds = rows(ind, props=True)._replace(orig=ind * 100)
    dm.save_selected_samples(ds, indices, node_id="sel")

    stored = arrays(path, "table_sel")
    assert stored["idx"].tolist() == expected
    pos = [int(np.flatnonzero(np.isin(ind, indices))[k]) for k in range(len(expected))]
    np.testing.assert_array_equal(stored["X"], ds.X[pos])
    assert stored["y"].tolist() == ds.y[pos].tolist()
    assert frame(path, "/props/table_sel")["name"].tolist() == [f"p{p}" for p in pos]
    orig = frame(path, "/orig/table_sel")
    assert orig["raw"].tolist() == [v * 100 for v in expected]
    assert orig["index_column"].tolist() == expected
    assert index_rows(path) == [(v, 1, p) for p, v in enumerate(expected)]


@pytest.mark.parametrize("ind, indices", [
    (np.arange(100, 120), np.array([119, 103, 103, 100, 7, 200, -5])),  # unsorted, repeated, absent
    (np.arange(100, 120), np.array([], dtype=np.int64)),
    (np.array([-9, -3, 0, 4, 2**62]), np.array([2**62, -9, 4])),
    (np.array([1, 5, 3, 8]), np.array([3, 8])),  # index values out of order
    (np.arange(10, 20), np.array([11, 14], dtype=np.int32)),
    (np.arange(10, 20), np.array([[11], [14]])),
    (np.arange(10, 20), [19, 10.0]),
])
def test_selection_is_the_rows_whose_value_is_asked_for(path, ind, indices):
    dm = make_dm(path)
    ds = rows(ind)
    dm.save_selected_samples(ds, indices, node_id="sel")
    pos = np.flatnonzero(np.isin(ind, indices))
    if not len(pos):
        assert not os.path.exists(path)  # nothing is written without rows
        return
    stored = arrays(path, "table_sel")
    assert stored["idx"].tolist() == ind[pos].tolist()
    np.testing.assert_array_equal(stored["X"], ds.X[pos])
    assert stored["y"].tolist() == ds.y[pos].tolist()


def test_a_field_of_another_length_than_the_index_values_is_refused(path):
    dm = make_dm(path)
    ds = rows(np.arange(10))
    with pytest.raises(IndexError):
        dm.save_selected_samples(ds._replace(X=ds.X[:7]), np.array([1, 2]), node_id="sel")


@pytest.mark.parametrize("ds, indices", [
    (rows([1, 2]), [7, 8]),
    (rows([]), None),
])
def test_nothing_is_written_without_rows(path, ds, indices):
    dm = make_dm(path)
    dm.save_selected_samples(ds, indices, node_id="x")
    assert not os.path.exists(path)


def test_names_node_id_over_table_name_else_fresh(path):
    dm = make_dm(path)
    ds = rows([1])
    assert dm._add(ds.ind, ds.X, ds.y, table_name="mine", node_id="n") == "table_n"
    assert dm._add(ds.ind, ds.X, ds.y, table_name="mine") == "mine"
    fresh = dm._add(ds.ind, ds.X, ds.y)
    assert fresh.startswith("table_") and len(fresh) == 38 and int(fresh[6:], 16) >= 0
    other = dm._add(ds.ind, ds.X, ds.y)
    assert other != fresh
    assert mapping(path) == {"table_n": 1, "mine": 2, fresh: 3, other: 4}


def test_add_writes_a_frame_under_the_given_name(path):
    dm = make_dm(path, n_features=2)
    dm.dataset_schema.target_col = Column("y")
    df = pd.DataFrame({"f0": [1.0, 2.0], "f1": [3.0, 4.0], "y": [1, 0]}, index=[5, 6])
    assert dm.add("given", df) is None
    stored = arrays(path, "given")
    assert stored["idx"].tolist() == [5, 6] and stored["y"].tolist() == [1, 0]
    np.testing.assert_array_equal(stored["X"], [[1.0, 3.0], [2.0, 4.0]])
    assert mapping(path) == {"given": 1}


def test_without_targets_no_y_array_and_an_earlier_one_stays(path):
    dm = make_dm(path)
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    dm.save_selected_samples(rows([1, 2], y=False), None, node_id="b")
    assert "y" not in arrays(path, "table_b")
    dm.save_selected_samples(rows([3, 4], y=False), None, node_id="a")
    stored = arrays(path, "table_a")
    assert stored["idx"].tolist() == [3, 4] and stored["y"].tolist() == [0, 1]


def test_async_mode_and_the_public_front(path):
    dm = make_dm(path)
    dm.save_selected_samples_async(rows([1, 2]), [2], node_id="a")
    assert arrays(path, "table_a")["idx"].tolist() == [2], "written before the call returns"
    dm.schema.save_dataset = False
    dm.save_selected_samples(rows([3]), None, node_id="b")
    assert "X" not in arrays(path, "table_b")


# ------------------------------------------------------------ rewrites and the buffer

def test_rewriting_a_node_replaces_its_index_rows_and_keeps_its_number(path):
    dm = make_dm(path)
    dm.save_selected_samples(rows([1, 2, 3]), None, node_id="a")
    dm.save_selected_samples(rows([7, 8]), None, node_id="b")
    dm.index_cache = "loaded"
    dm.save_selected_samples(rows([4, 5]), None, node_id="a")
    assert dm.index_cache is None
    assert mapping(path) == {"table_a": 1, "table_b": 2}
    assert sorted(index_rows(path)) == [(4, 1, 0), (5, 1, 1), (7, 2, 0), (8, 2, 1)]
    assert arrays(path, "table_a")["idx"].tolist() == [4, 5]


def test_buffer_writes_replace_the_buffer_index_table(path):
    dm = make_dm(path, properties=["name", "score"])
    dm.save_selected_samples(rows([1, 2]), None, node_id="leaf")
    dm.save_selected_samples_async(rows([20, 21, 22], props=True), None, node_id="buffer", is_buffer=True)
    dm.save_selected_samples_async(rows([30], props=True), None, node_id="buffer", is_buffer=True)
    assert mapping(path) == {"table_leaf": 1, "table_buffer": 2}
    assert index_rows(path, "/data/indices_buffer") == [(30, 2, 0)]
    assert index_rows(path) == [(1, 1, 0), (2, 1, 1)]
    assert arrays(path, "table_buffer")["idx"].tolist() == [30]
    assert len(frame(path, "/props/table_buffer")) == 1


def test_text_index_values_longer_than_the_first_write(path):
    dm = make_dm(path)
    dm.save_selected_samples(rows(np.array(["a", "b"], dtype="U")), None, node_id="n1")
    long_value = "a-much-longer-index-value"
    dm.save_selected_samples(rows(np.array([long_value, "c"], dtype="U")), None, node_id="n2")
    dm.save_selected_samples(rows(np.array(["d"], dtype="U")), None, node_id="n1")
    assert sorted(index_rows(path)) == [(long_value, 2, 0), ("c", 2, 1), ("d", 1, 0)]


# ------------------------------------------------------------ array-valued features

def array_rows():
    X = np.empty((3, 5), dtype=object)
    for r in range(3):
        for c in range(5):
            X[r, c] = float(10 * r + c)
    X[0, 1], X[1, 1], X[2, 1] = np.array([1.0, np.nan, 3.0]), [2, None, 5], np.array([7], dtype=np.int64)
    X[0, 3], X[1, 3], X[2, 3] = np.array([], dtype=float), None, np.array([4, 2**31 - 1], dtype=">i8")
    return Dataset(np.array([1, 2, 3]), X, np.array([0, 1, 0]))


def h5_codes(path, feature, name):
    with h5py.File(path, "r") as f:
        ds = f[f"/data/Array/{feature}/{name}"]
        assert ds.dtype == h5py.vlen_dtype(np.int32)
        return [list(map(int, v)) for v in ds[()]]


def test_array_features_at_columns_1_and_3_of_5(path):
    dm = make_dm(path, n_features=5, array_features=[1, 3])
    ds = array_rows()
    before = ds.X.copy()
    dm.save_selected_samples(ds, None, node_id="n")

    stored = arrays(path, "table_n")
    assert stored["X"].dtype == np.float64
    np.testing.assert_array_equal(stored["X"], [[0, 2, 4], [10, 12, 14], [20, 22, 24]])
    with h5py.File(path, "r") as f:
        assert sorted(f["/data/Array"]) == ["f1", "f3"]
    assert h5_codes(path, "f1", "table_n") == [[1, 3], [2, 5], [7]]
    assert h5_codes(path, "f3", "table_n") == [[], [], [4, 2**31 - 1]]
    # The caller's cells are left as they were.
    for a, b in zip(ds.X.ravel(), before.ravel()):
        assert a is b
    assert ds.X[1, 1] == [2, None, 5] and np.isnan(ds.X[0, 1][1])


def test_second_buffer_write_with_array_features(path):
    dm = make_dm(path, n_features=5, array_features=[1, 3])
    dm.save_selected_samples_async(array_rows(), None, node_id="buffer", is_buffer=True)
    second = array_rows()
    second.X[0, 1] = [9, 8]
    dm.save_selected_samples_async(Dataset(second.ind[:1], second.X[:1], second.y[:1]), None,
                                   node_id="buffer", is_buffer=True)
    assert h5_codes(path, "f1", "table_buffer") == [[9, 8]]
    assert index_rows(path, "/data/indices_buffer") == [(1, 1, 0)]


@pytest.mark.parametrize("cell, match", [
    ([1.7], "not a whole number"),
    (np.array([1.0, 2.5]), "not a whole number"),
    (np.array([np.inf]), "not a whole number"),
    ([2**31], "outside the 32-bit"),
    (np.array([-2**31 - 1], dtype=np.int64), "outside the 32-bit"),
    (np.array([2**32], dtype=np.uint64), "outside the 32-bit"),
    ([10**30], "outside the 32-bit"),
    (["x"], "not a number"),
])
def test_array_feature_values_that_are_not_int32_codes_are_refused(path, cell, match):
    dm = make_dm(path, n_features=5, array_features=[1, 3])
    ds = array_rows()
    ds.X[2, 3] = cell
    with pytest.raises(ValueError, match=match):
        dm.save_selected_samples(ds, None, node_id="n")
    assert not os.path.exists(path) or index_rows(path) == []


# ------------------------------------------------------------ targets

def test_targets_cast_to_the_target_dtype(path):
    dm = make_dm(path, target_dtype="float32")
    ds = rows([1, 2])._replace(y=np.array([1.0, np.nan]))
    dm.save_selected_samples(ds, None, node_id="f")
    y = arrays(path, "table_f")["y"]
    assert y.dtype == np.float32 and y[0] == 1 and np.isnan(y[1])


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_targets_are_refused_before_an_integer_cast(path, bad):
    dm = make_dm(path)
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    ds = rows([3, 4])._replace(y=np.array([1.0, bad]))
    with pytest.raises(ValueError, match="missing or infinite"):
        dm.save_selected_samples(ds, None, node_id="a")
    assert arrays(path, "table_a")["idx"].tolist() == [1, 2]
    assert index_rows(path) == [(1, 1, 0), (2, 1, 1)]


@pytest.mark.parametrize("dtype", [None, "U"], ids=["object", "unicode"])
@pytest.mark.parametrize("labels", [("\u00e9t\u00e9", "ok"), ("yes", "no"), ("\u732b", "")],
                         ids=["accented", "ascii", "cjk-and-empty"])
def test_text_targets_are_stored_as_utf8_and_read_back_as_given(path, labels, dtype):
    dm = make_dm(path, target_dtype=np.dtype("U") if dtype else object)
    y = np.array([labels[i % 2] for i in range(4)], dtype=dtype or object)
    dm.save_selected_samples(rows([1, 2, 3, 4])._replace(y=y), None, node_id="t")
    assert dm.get_by_nodes(["t"]).y.tolist() == y.tolist()
    got = dm.get_by_index([4, 1])
    assert dict(zip(got.ind.tolist(), got.y.tolist())) == {4: labels[1], 1: labels[0]}
    dm.replace([2], y=np.array([labels[0]], dtype=object))
    assert dm.get_by_nodes(["t"]).y.tolist() == [labels[0], labels[0], labels[0], labels[1]]


@pytest.mark.parametrize("write", [
    lambda dm: dm.save_selected_samples(rows([1, 2])._replace(y=np.array(["ok", "\ud800"], dtype=object)),
                                        None, node_id="t"),
    lambda dm: dm.replace([1], y=np.array(["\udc80"], dtype=object)),
    lambda dm: dm.replace([1], y=np.array(["far too long"], dtype=object)),
], ids=["write", "replace", "replace-too-long"])
def test_text_targets_that_cannot_be_stored_are_refused_naming_their_role(path, write):
    dm = make_dm(path, target_dtype=object)
    dm.save_selected_samples(rows([1, 2])._replace(y=np.array(["ab", "cd"], dtype=object)), None, node_id="t")
    with pytest.raises(ValueError, match="[Tt]he target value '.*' is (not valid UTF-8|longer than)"):
        write(dm)
    assert dm.get_by_nodes(["t"]).y.tolist() == ["ab", "cd"]


def test_mixed_type_targets_go_through_the_instances_encoder(path):
    seen = []

    class Recording(DataManagerHDF5):
        def _encode_categorical_y(self, y):
            seen.append(list(y))
            return np.array([5, 6])

    dm = make_dm(path, cls=Recording)
    dm.data_params_internal.y_mixed_types = True
    ds = rows([1, 2, 3])._replace(y=np.array(["a", 1, "b"], dtype=object))
    dm.save_selected_samples(ds, [1, 3], node_id="m")
    assert seen == [["a", "b"]]
    assert arrays(path, "table_m")["y"].tolist() == [5, 6]


# ------------------------------------------------------------ failures part-way

def test_failed_feature_array_keeps_the_error_and_registers_nothing(path, monkeypatch):
    dm = make_dm(path)
    dm.save_selected_samples(rows([1, 2]), None, node_id="a")
    for creator in ("create_array", "create_carray"):
        real = getattr(tables.File, creator)

        def failing(self, where, name, *args, _real=real, **kwargs):
            if getattr(where, "_v_pathname", "") == "/data/X":
                raise tables.HDF5ExtError("disk full")
            return _real(self, where, name, *args, **kwargs)

        monkeypatch.setattr(tables.File, creator, failing)
    for node in ("a", "b"):
        with pytest.raises(ValueError, match="HDF5 Array's creation") as info:
            dm.save_selected_samples(rows([7, 8, 9]), None, node_id=node)
        assert isinstance(info.value.__cause__, tables.HDF5ExtError)
    # No index row points at the replaced or missing arrays.
    assert index_rows(path) == []
    assert mapping(path) == {"table_a": 1}


def test_mismatched_row_counts_are_refused(path):
    dm = make_dm(path)
    ds = rows([1, 2, 3])
    with pytest.raises(ValueError, match="X has 2 rows but there are 3 index values"):
        dm._add(ds.ind, ds.X[:2], ds.y, node_id="a")
    assert not os.path.exists(path)


# ------------------------------------------------------------ nothing pickled

def pickled_objects(path):
    found = []

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset):
            pseudo = obj.attrs.get("PSEUDOATOM")
            if pseudo in (b"object", "object") or obj.dtype.kind == "O" and "Array" not in name:
                found.append(name)
    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return found


def test_nothing_is_stored_pickled(path):
    dm = make_dm(path, properties=["name", "score"], save_orig=True)
    dm.schema.data_schema.columns = [Column("city", dtype=object), Column("n", dtype="int64")]
    dm.schema.data_schema.index_col = "index_column"
    orig = np.array([["Lyon", 1], ["Köln", 2]], dtype=object)
    for node, buffer in (("a", False), ("buffer", True)):
        dm.save_selected_samples_async(rows(["k1", "k2"], props=True)._replace(orig=orig), None,
                                       node_id=node, is_buffer=buffer)
    assert pickled_objects(path) == []
    assert frame(path, "/orig/table_a")["city"].tolist() == ["Lyon", "Köln"]
    assert frame(path, "/props/table_buffer")["name"].tolist() == ["p0", "p1"]
    assert index_rows(path, "/data/indices_buffer") == [("k1", 2, 0), ("k2", 2, 1)]


@pytest.mark.parametrize("column", [[1, "a"], [b"x", b"y"], [{"a": 1}, None]])
def test_property_values_that_would_need_pickling_are_refused(path, column):
    dm = make_dm(path, properties=["v"])
    ds = rows([1, 2])._replace(props=np.array(column, dtype=object).reshape(2, 1))
    with pytest.raises(ValueError, match="cannot be stored as numbers, dates or text"):
        dm.save_selected_samples(ds, None, node_id="p")
    assert index_rows(path) == []


# ------------------------------------------------------------ the interpreter survives

def test_strange_array_cells_raise_ordinary_errors():
    code = """
        import os, tempfile, numpy as np
        from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, SeqIndexField, TargetField
        from tessaryn.data.hdf5 import DataManagerHDF5

        class Bad:
            def __float__(self): raise RuntimeError("no float")
            def __index__(self): raise RuntimeError("no index")

        d = tempfile.mkdtemp()
        dm = DataManagerHDF5(DMSchemaHDF5(db_file=os.path.join(d, "s.h5")))
        dm.dataset_schema.index_col = SeqIndexField()
        dm.dataset_schema.features_cols = [Column("f0"), Column("f1")]
        dm.data_params.target = TargetField("t", dtype="int64")
        dm.data_params_internal.array_features_ = [1]
        cells = [[[1, 2], [3]], Bad(), [Bad()], np.zeros((2, 2, 2)), [[1, [2]]], {"a": 1},
                 np.array(["1", "2"]), 2**200, [2**200], float("nan")]
        for cell in cells:
            X = np.empty((1, 2), dtype=object)
            X[0, 0], X[0, 1] = 1.0, cell
            try:
                dm.save_selected_samples(Dataset(np.array([1]), X, np.array([0])), None, node_id="n")
            except Exception as e:
                print(type(e).__name__)
            else:
                print("stored")
        for bad_X in (np.zeros(3), np.zeros((1, 2, 2)), None):
            try:
                dm._add(np.array([1]), bad_X, None, node_id="m")
            except ValueError as e:
                print(type(e).__name__)
            else:
                raise AssertionError("X of the wrong shape was stored")
        print("survived")
    """
    result = run_python(code)
    assert_survived(result)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip().endswith("survived")


# ------------------------------------------------------------ a full disk and kills on direct writes

# A child writes nodes one by one into a store on a small file system until
# the disk is full, then frees the space it had filled beside the store and
# writes one more node.  Directly: each node is written, then committed.
# Through the write session (as a build writes): the nodes wait for a commit
# every third node.  It prints the nodes whose write returned ("written")
# and those a commit covered as well ("stored").
FILL = r"""
import os, sys, json
import numpy as np
import tables
sys.path[:0] = [sys.argv[3], os.path.dirname(sys.argv[3])]
from test_hdf5_write import make_dm, rows
path, filler, road = sys.argv[1], int(sys.argv[2]), sys.argv[4]
dm = make_dm(path)
with open(os.path.join(os.path.dirname(path), "filler"), "wb") as f:
    f.write(b"x" * filler)
stored, written, waiting, errors = [], [], [], []
for k in range(400):
    ind = np.arange(k * 200, k * 200 + 200)
    try:
        if road == "session":
            dm.save_selected_samples_async(rows(ind), None, node_id=f"n{k}")
            written.append(k)
            waiting.append(k)
            if k % 3 == 2:
                dm.commit()
                stored += waiting
                waiting = []
            continue
        if k % 3 == 2:
            dm.save_selected_samples_async(rows(ind), None, node_id=f"buffer", is_buffer=True)
        else:
            dm.save_selected_samples(rows(ind), None, node_id=f"n{k}")
        written.append(k)
        dm.commit()
    except tables.HDF5ExtError as e:
        errors.append(str(e))
        waiting = []
        if len(errors) == 3:
            break
        continue
    assert not errors, "a write went through after the disk was full"
    stored.append(k)
os.remove(os.path.join(os.path.dirname(path), "filler"))
ind = np.arange(10**6, 10**6 + 200)
dm.save_selected_samples(rows(ind), None, node_id="after")
dm.commit()
print(json.dumps({"stored": stored, "written": written, "errors": errors}))
"""

# Reads the store back in a fresh interpreter: the index values of every
# node the index rows name, each checked against the node's arrays.
READ = r"""
import os, sys, json
import numpy as np
sys.path[:0] = [sys.argv[2], os.path.dirname(sys.argv[2])]
from test_hdf5_write import make_dm
dm = make_dm(sys.argv[1])
names = {}
for value, number, pos in __import__("test_hdf5_write").index_rows(sys.argv[1]):
    names.setdefault(int(number), []).append(int(value))
buffer = __import__("test_hdf5_write").index_rows(sys.argv[1], "/data/indices_buffer")
values = sorted(v for vs in names.values() for v in vs)
got = dm.get_by_index(np.array(values + [int(v) for v, _, _ in buffer], dtype=np.int64))
print(json.dumps({"values": values, "buffer": sorted(int(v) for v, _, _ in buffer), "read": len(got.ind)}))
"""



def node_values(nodes, road):
    return [v for k in nodes if road == "session" or k % 3 != 2 for v in range(k * 200, k * 200 + 200)]


@pytest.mark.parametrize("road", ["direct", "session"])
@pytest.mark.parametrize("filler", [1_500_000, 2_300_000, 3_100_000, 3_900_000])
def test_writes_on_a_full_disk_raise_and_lose_no_stored_node(small_disk, filler, road):
    import json
    here = os.path.dirname(__file__)
    path = str(small_disk / "store.h5")
    r = run_python(FILL, path, str(filler), here, road)
    assert_survived(r)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    assert len(out["errors"]) == 3 and all("No space left on device" in e for e in out["errors"])
    check = run_python(READ, path, here)
    assert_survived(check)
    assert check.returncode == 0, check.stderr[-3000:]
    got = json.loads(check.stdout.splitlines()[-1])
    # every node whose write succeeded reads back, and the last buffer; a
    # session's node that no commit covered may be there (its write went in
    # whole and a later commit wrote its index rows) or not, never in part
    after = list(range(10**6, 10**6 + 200))
    expected = node_values(out["stored"], road) + after
    if road == "direct":
        assert got["values"] == sorted(expected)
    else:
        assert set(expected) <= set(got["values"]) <= set(node_values(out["written"], road) + after)
        assert len(set(got["values"])) == len(got["values"])
    last_buffer = max((k for k in out["stored"] if k % 3 == 2), default=None)
    if road == "direct" and last_buffer is not None:
        assert got["buffer"] == list(range(last_buffer * 200, last_buffer * 200 + 200))
    assert got["read"] == len(got["values"]) + len(got["buffer"])


# A child writes 20 nodes and commits them, says so, then writes nodes (and
# rewrites the buffer) directly until it is killed.
KILLED = r"""
import os, sys
import numpy as np
sys.path[:0] = [sys.argv[2], os.path.dirname(sys.argv[2])]
from test_hdf5_write import make_dm, rows
dm = make_dm(sys.argv[1])
for k in range(20):
    dm.save_selected_samples(rows(np.arange(k * 50, k * 50 + 50)), None, node_id=f"n{k}")
dm.commit()
print("committed", flush=True)
k = 20
while True:
    dm.save_selected_samples(rows(np.arange(k * 50, k * 50 + 50)), None, node_id=f"n{k}")
    dm.save_selected_samples_async(rows(np.arange(k * 50, k * 50 + 50) + 10**6), None, node_id="buffer",
                                   is_buffer=True)
    k += 1
"""


def test_direct_writes_killed_at_any_point_lose_no_committed_node(tmp_path):
    import json
    import signal
    import subprocess
    import sys
    import textwrap
    import time

    import tessaryn
    here = os.path.dirname(__file__)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [os.path.dirname(os.path.dirname(tessaryn.__file__)), env.get("PYTHONPATH")] if p)
    for k, delay in enumerate((0.0, 0.03, 0.1, 0.3, 0.7)):
        path = str(tmp_path / f"s{k}.h5")
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KILLED), path, here], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)
        try:
            assert proc.stdout.readline().strip() == "committed", proc.stderr.read()[-2000:]
            time.sleep(delay)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        check = run_python(READ, path, here)
        assert check.returncode == 0, (delay, check.stderr[-3000:])
        assert set(range(1000)) <= set(json.loads(check.stdout.splitlines()[-1])["values"]), delay
