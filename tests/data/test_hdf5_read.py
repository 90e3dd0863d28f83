"""Reading rows back from the HDF5 store: by node, by index value and as
original rows.  Nodes are written through the store's own write path."""
import os
import warnings

import numpy as np
import pandas as pd
import pytest
import tables

import tessaryn.data.hdf5 as hdf5
from _support import assert_survived, run_python
from tessaryn.data.common import Column, Dataset, DMSchemaHDF5, PropertyField, SeqIndexField, TargetField
from tessaryn.data.hdf5 import DataManagerHDF5


def make_dm(db_file, n_features=3, array_features=None, properties=None, save_orig=False,
            cls=DataManagerHDF5, target="t"):
    dm = cls(DMSchemaHDF5(db_file=db_file))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(n_features)]
    dm.dataset_schema.target_col = Column(target)
    dm.data_params.target = TargetField(target, dtype="int64")
    if properties:
        dm.data_params.properties = [PropertyField(p) for p in properties]
        dm.dataset_schema.properties_cols = [Column(p) for p in properties]
    dm.data_params_internal.array_features_ = array_features
    dm.data_params.save_orig = save_orig
    if save_orig:
        dm.schema.data_schema.columns = [Column("raw", dtype="int64"), Column("label", dtype="object")]
        dm.schema.data_schema.index_col = "index_column"
    return dm


def rows(ind, n_features=3, y=True, props=False, orig=False):
    """Rows whose features and targets are derived from the index values,
    so any row can be checked on its own."""
    ind = np.asarray(ind)
    X = (ind[:, None] * 10 + np.arange(n_features)).astype(float)
    return Dataset(ind, X, ind % 3 if y else None, None,
                   np.array([[f"p{v}", v * 0.5] for v in ind], dtype=object) if props else None,
                   np.column_stack([ind * 100, [f"r{v}" for v in ind]]).astype(object) if orig else None)


def check_rows(ds, n_features=3):
    """Every returned row belongs to its own index value."""
    ind = np.asarray(ds.ind)
    np.testing.assert_array_equal(np.asarray(ds.X, dtype=float),
                                  (ind[:, None] * 10 + np.arange(n_features)).astype(float))
    if ds.y is not None:
        assert ds.y.tolist() == (ind % 3).tolist()


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store.h5")


@pytest.fixture
def store(path):
    """Nodes a (10..14), b (20..22) and the buffer (30, 31), with properties."""
    dm = make_dm(path, properties=["name", "score"])
    dm.save_selected_samples(rows([10, 11, 12, 13, 14], props=True), None, node_id="a")
    dm.save_selected_samples(rows([20, 21, 22], props=True), None, node_id="b")
    dm.save_selected_samples_async(rows([30, 31], props=True), None, node_id="buffer", is_buffer=True)
    return dm


def assert_empty_record(ds, n_features=3):
    assert ds.ind.dtype == np.int32 and ds.ind.shape == (0,)
    assert ds.X.shape == (0, n_features) and ds.X.dtype == np.float64
    assert ds.y.shape == (0,) and ds.y.dtype == np.float64
    assert ds.props.shape == (0,) and ds.props.dtype == np.float64
    assert (ds.sample_weight, ds.orig, ds.orig_target) == (None, None, None)


# ------------------------------------------------------------ gathering

def test_gather_data_none_one_many(store):
    assert_empty_record(store._gather_data(iter([]), False))
    one = rows([1, 2])
    assert store._gather_data([one], False) is one
    both = store._gather_data(iter([rows([1, 2]), rows([5])]), False)
    assert both.ind.tolist() == [1, 2, 5] and both.props is None
    check_rows(both)


def test_gather_data_fills_a_field_missing_in_some_records(store):
    merged = store._gather_data([rows([1], props=True), rows([2, 3])], False)
    assert merged.props.shape == (3, 2)
    assert merged.props[0].tolist() == ["p1", 0.5] and merged.props[1:].tolist() == [[None, None]] * 2


def test_gather_data_as_frame(store):
    df = store._gather_data([rows([3, 4], props=True)], True)
    assert df.index.name == "index_column" and df.index.tolist() == [3, 4]
    assert df.columns.tolist() == ["f0", "f1", "f2", "name", "score", "t"]
    empty = store._gather_data([], True)
    assert empty.index.name == "index_column" and len(empty) == 0
    assert empty.columns.tolist() == ["f0", "f1", "f2", "name", "score", "t"]


# ------------------------------------------------------------ by node

@pytest.mark.parametrize("nodes, expected", [
    (["a"], [10, 11, 12, 13, 14]),
    (["b", "a"], [20, 21, 22, 10, 11, 12, 13, 14]),
    (["b", "b"], [20, 21, 22, 20, 21, 22]),
    (["buffer"], [30, 31]),
    (iter(["b"]), [20, 21, 22]),
])
def test_nodes_rows_in_node_order(store, nodes, expected):
    ds = store.get_by_nodes(nodes)
    assert ds.ind.tolist() == expected
    check_rows(ds)
    assert ds.props is None


def test_no_nodes_give_the_empty_record(store):
    assert_empty_record(store.get_by_nodes([]))
    assert_empty_record(store.get_by_nodes([], with_removed=True))
    df = store.get_by_nodes([], as_df=True)
    assert len(df) == 0 and df.index.name == "index_column"


def test_nodes_with_properties(store, path):
    ds = store.get_by_nodes(["b", "a"], with_props=True)
    assert ds.props[:, 0].tolist() == [f"p{v}" for v in ds.ind]
    assert ds.props[:, 1].tolist() == [v * 0.5 for v in ds.ind]
    # A node stored without a property frame.
    store.save_selected_samples(rows([40]), None, node_id="c")
    assert store.get_by_nodes(["c"], with_props=True).props is None


def test_removed_rows_left_out_of_node_reads_unless_asked(store):
    store.remove(np.array([11, 13, 21, 22, 20]))
    ds = store.get_by_nodes(["a", "b"], with_props=True)
    assert ds.ind.tolist() == [10, 12, 14]
    check_rows(ds)
    assert ds.props[:, 0].tolist() == ["p10", "p12", "p14"]
    assert store.get_by_nodes(["b"]).ind.tolist() == []
    assert store.get_by_nodes(["a", "b"], with_removed=True).ind.tolist() == [
        10, 11, 12, 13, 14, 20, 21, 22]
    df = store.get_by_nodes(["a"], as_df=True)
    assert df.index.tolist() == [10, 12, 14] and df["f0"].tolist() == [100.0, 120.0, 140.0]
    assert store.get_by_nodes(["a"], as_df=True, with_removed=True).index.tolist() == [10, 11, 12, 13, 14]


def test_missing_node_fails_and_closes_the_file(store, path):
    with pytest.raises(tables.NoSuchNodeError):
        store.get_by_nodes(["a", "nope"])
    with tables.File(path, mode="a"):  # nothing is left open
        pass


@pytest.mark.parametrize("position", [0, 1, 2])
def test_array_feature_back_at_its_position(path, position):
    dm = make_dm(path, array_features=[position])
    ind = np.array([1, 2, 3])
    X = rows(ind).X.astype(object)
    cells = [[1, 2], [], [7]]
    for r, cell in enumerate(cells):
        X[r, position] = np.array(cell)
    dm.save_selected_samples(Dataset(ind, X, ind % 3), None, node_id="n")
    for ds in (dm.get_by_nodes(["n"]), dm.get_by_index([3, 1, 2])):
        assert ds.X.dtype == object and ds.X.shape == (3, 3)
        assert [c.tolist() for c in ds.X[:, position]] == cells
        assert all(c.dtype == np.int32 for c in ds.X[:, position])
        others = [p for p in range(3) if p != position]
        np.testing.assert_array_equal(ds.X[:, others].astype(float), (ind[:, None] * 10 + others).astype(float))


def test_node_without_targets_reads_y_as_none(path):
    dm = make_dm(path)
    dm.save_selected_samples(rows([1, 2], y=False), None, node_id="n")
    assert dm.get_by_nodes(["n"]).y is None
    assert dm.get_by_index([1]).y is None


@pytest.mark.parametrize("dtype", [object, str])
def test_text_index_values_come_back_as_text(path, dtype):
    dm = make_dm(path)
    ind = np.array(["a1", "b22", "cé"], dtype=dtype)
    dm.save_selected_samples(Dataset(ind, np.ones((3, 3)), np.arange(3)), None, node_id="n")
    dm.save_selected_samples(Dataset(np.array(["zz"], dtype=dtype), np.ones((1, 3)), np.arange(1)), None,
                             node_id="m")
    for ds in (dm.get_by_nodes(["n", "m"]), dm.get_by_index(["zz", "cé", "a1", "b22"])):
        assert ds.ind.tolist() == ["a1", "b22", "cé", "zz"]
        assert all(type(v) is str for v in ds.ind)
    assert [b.ind.tolist() for b in dm.read_data(3)] == [["a1", "b22", "cé"], ["zz"]]


# ------------------------------------------------------------ by index

def test_index_rows_grouped_by_table_each_once(store):
    ds = store.get_by_index([21, 12, 30, 10, 21, 99, 12])
    assert ds.ind.tolist() == [10, 12, 21, 30]
    check_rows(ds)
    assert ds.y.dtype == np.int64 and ds.props is None
    df = store.get_by_index([21, 12], as_df=True, with_props=True)
    assert df.index.tolist() == [12, 21] and df["name"].tolist() == ["p12", "p21"]


@pytest.mark.parametrize("make", [set, frozenset, lambda v: (x for x in v), lambda v: dict.fromkeys(v).keys(),
                                  iter], ids=["set", "frozenset", "generator", "dict-keys", "iterator"])
def test_the_read_hook_takes_any_iterable_of_index_values(store, make):
    assert store._get_by_index(make([21, 12, 30])).ind.tolist() == [12, 21, 30]


@pytest.mark.parametrize("request_", [[], [99, 98], np.array([], dtype=np.int64)])
def test_nothing_stored_gives_the_empty_record(store, request_):
    assert_empty_record(store.get_by_index(request_))


def test_removed_values_only_with_with_removed(store):
    store.remove(np.array([12, 21]))
    assert store.get_by_index([12, 21, 22]).ind.tolist() == [22]
    assert_empty_record(store.get_by_index([12, 21]))
    ds = store.get_by_index([12, 21], with_removed=True, with_props=True)
    assert ds.ind.tolist() == [12, 21] and ds.props[:, 0].tolist() == ["p12", "p21"]


@pytest.fixture
def big(path):
    """One table of 1000 rows with an array feature in column 1."""
    dm = make_dm(path, array_features=[1], properties=["name", "score"])
    ind = np.arange(1000)
    ds = rows(ind, props=True)
    X = ds.X.astype(object)
    for r in range(1000):
        X[r, 1] = np.arange(r % 4, dtype=np.int32) + r
    dm.save_selected_samples(ds._replace(X=X), None, node_id="big")
    return dm


def check_big(ds, wanted):
    assert ds.ind.tolist() == wanted
    for r, v in enumerate(wanted):
        assert ds.X[r, 1].tolist() == (np.arange(v % 4) + v).tolist()
        assert ds.X[r, 0] == v * 10 and ds.X[r, 2] == v * 10 + 2
    assert ds.y.tolist() == [v % 3 for v in wanted]
    assert ds.props[:, 0].tolist() == [f"p{v}" for v in wanted]


@pytest.mark.parametrize("n", [1, 150, 151, 200, 201, 1000])
def test_threshold_rule_gives_the_same_rows_on_both_sides(big, n, monkeypatch):
    wanted = sorted(np.random.default_rng(n).choice(1000, n, replace=False).tolist())
    ds = big.get_by_index(wanted, with_props=True)
    check_big(ds, wanted)
    # Forcing the other side of the rule changes nothing in the result.
    monkeypatch.setattr(hdf5, "SLICE_THRESHOLD", 0.0 if n <= 200 else 1.0)
    check_big(big.get_by_index(wanted, with_props=True), wanted)


@pytest.mark.parametrize("threshold", [0.0, 1.0])
def test_positions_in_any_order_are_read_back_in_that_order(path, threshold, monkeypatch):
    class Unordered(DataManagerHDF5):
        def _resolve_idx(self, indices, use_polars=True):
            return [(name, idx[::-1].copy(), ind[::-1].copy())
                    for name, idx, ind in super()._resolve_idx(indices, use_polars)]

    dm = make_dm(path, array_features=[1], cls=Unordered)
    ind = np.arange(400)
    X = rows(ind).X.astype(object)
    for r in range(400):
        X[r, 1] = np.array([r])
    dm.save_selected_samples(Dataset(ind, X, ind % 3), None, node_id="n")
    monkeypatch.setattr(hdf5, "SLICE_THRESHOLD", threshold)
    wanted = list(range(0, 400, 2))
    ds = dm.get_by_index(wanted)
    assert ds.ind.tolist() == wanted[::-1]
    assert [c.tolist() for c in ds.X[:, 1]] == [[v] for v in wanted[::-1]]
    assert ds.X[:, 0].tolist() == [v * 10.0 for v in wanted[::-1]]


class Labelled(DataManagerHDF5):
    """Targets stored as codes 0, 1, 2 of the labels "lo", "mid", "hi"."""

    def _encode_categorical_y(self, y):
        return np.array([{"lo": 0, "mid": 1, "hi": 2}[v] for v in y])

    def decode_categorical_y(self, y):
        return np.array([["lo", "mid", "hi"][int(v)] for v in y], dtype=object)


@pytest.mark.parametrize("target", ["t", "y"])
def test_mixed_type_targets_decoded_in_records_and_frames(path, target):
    dm = make_dm(path, cls=Labelled, properties=["y", "q"] if target == "t" else ["q", "w"], target=target)
    dm.data_params_internal.y_mixed_types = True
    labels = np.array(["lo", "hi", "mid"], dtype=object)
    dm.save_selected_samples(rows([1, 2, 3], props=True)._replace(y=labels), None, node_id="n")
    assert dm.get_by_index([1, 2, 3]).y.tolist() == ["lo", "hi", "mid"]
    df = dm.get_by_index([1, 2, 3], as_df=True, with_props=True)
    assert df[target].tolist() == ["lo", "hi", "mid"]
    if target == "t":  # a property called "y" is left as stored
        assert df["y"].tolist() == ["p1", "p2", "p3"]
    assert_empty_record(dm.get_by_index([]))  # nothing to decode
    # Node reads hand back the stored codes.
    assert dm.get_by_nodes(["n"]).y.tolist() == [0, 2, 1]


@pytest.mark.parametrize("save_orig", [False, True])
def test_store_without_index_rows(path, save_orig):
    with pd.HDFStore(path, "w") as s:
        s.put("/other", pd.DataFrame({"a": [1]}))
    dm = make_dm(path, save_orig=save_orig)
    read = dm.get_orig_by_index if save_orig else dm.get_by_index
    with pytest.raises(AssertionError, match="Cache is None after reading it"):
        read([1])


# ------------------------------------------------------------ original rows

@pytest.fixture
def orig_store(path):
    dm = make_dm(path, save_orig=True)
    dm.save_selected_samples(rows(np.arange(10, 20), orig=True), None, node_id="a")
    dm.save_selected_samples(rows([5, 6], orig=True), None, node_id="b")
    return dm


def test_orig_rows_without_index(orig_store):
    df = orig_store.get_orig_by_index([17, 13])
    assert df.columns.tolist() == ["raw", "label"]
    assert df.index.tolist() == [0, 1]
    assert df["raw"].tolist() == [1300, 1700] and df["label"].tolist() == ["r13", "r17"]


def test_orig_rows_with_index_keep_positions_grouped_by_table(orig_store):
    df = orig_store.get_orig_by_index([6, 17, 13, 13], with_index=True)
    assert df.columns.tolist() == ["raw", "label", "index_column"]
    assert df["index_column"].tolist() == [13, 17, 6]
    assert df.index.tolist() == [3, 7, 1]


def test_orig_rows_leave_removed_values_out(orig_store):
    orig_store.remove(np.array([13]))
    assert orig_store.get_orig_by_index([13, 14])["raw"].tolist() == [1400]


@pytest.mark.parametrize("with_index, columns", [
    (False, ["raw", "label"]), (True, ["raw", "label", "index_column"]),
])
@pytest.mark.parametrize("request_", [[], [99], [13]])
def test_orig_rows_nothing_resolves_gives_an_empty_frame(orig_store, with_index, columns, request_):
    orig_store.remove(np.array([13]))
    df = orig_store.get_orig_by_index(request_, with_index=with_index)
    assert isinstance(df, pd.DataFrame) and len(df) == 0
    assert df.columns.tolist() == columns
    assert df["raw"].dtype == np.int64


def test_orig_rows_refused_when_not_kept(store):
    with pytest.raises(ValueError, match="save_orig should be True"):
        store.get_orig_by_index([10])


# ------------------------------------------------------------ read-only opens

def test_reads_create_no_directory(tmp_path):
    where = tmp_path / "missing" / "deeper" / "store.h5"
    dm = make_dm(str(where))
    for read in (lambda: dm.get_by_nodes(["a"]), lambda: dm._get_connection_pd().close(),
                 lambda: dm._get_connection_h5().close()):
        with pytest.raises(Exception):
            read()
    assert not (tmp_path / "missing").exists()


def test_reads_of_a_broken_file_raise_in_a_child_process(tmp_path):
    bad = tmp_path / "bad.h5"
    bad.write_bytes(b"\x89HDF\r\n\x1a\n" + os.urandom(4000))
    result = run_python(f"""
        from tessaryn.data.common import DMSchemaHDF5
        from tessaryn.data.hdf5 import DataManagerHDF5
        dm = DataManagerHDF5(DMSchemaHDF5(db_file={str(bad)!r}))
        for read in (lambda: dm.get_by_nodes(["a"]), lambda: dm.get_by_index([1]),
                     lambda: list(dm.read_data(10)), lambda: dm.get_orig_by_index([1])):
            try:
                read()
            except Exception as e:
                print(type(e).__name__)
        raise SystemExit(0)
    """)
    assert_survived(result)
    assert result.returncode == 0


# ------------------------------------------------------------ objects of kinds the store never writes

class _Marker:
    """Unpickling it creates the file `path`: proof that a read ran code."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def _object_array(h, where, name, marker, n):
    h.remove_node(where, name)
    vl = h.create_vlarray(where, name, tables.ObjectAtom())
    for _ in range(n):
        vl.append(_Marker(marker))


def _craft_node_array(path, marker, group):
    with tables.File(path, "a") as h:
        _object_array(h, f"/data/{group}", "table_a", marker, 5)


def _craft_props(path, marker):
    with pd.HDFStore(path, "a") as s, warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
        s.remove("props/table_a")
        s.put("props/table_a", pd.DataFrame({"name": [_Marker(marker)] * 5, "score": [0.5] * 5}), format="fixed")


@pytest.mark.parametrize("craft, read", [
    (lambda p, m: _craft_node_array(p, m, "X"), lambda dm: dm.get_by_index(np.array([10, 11]))),
    (lambda p, m: _craft_node_array(p, m, "y"), lambda dm: dm.get_by_index(np.array([10, 11]))),
    (lambda p, m: _craft_node_array(p, m, "idx"), lambda dm: dm.get_by_nodes(["a"])),
    (_craft_props, lambda dm: dm.get_by_index(np.array([10, 11]), with_props=True)),
    (lambda p, m: _craft_node_array(p, m, "X"), lambda dm: dm.replace(np.array([10]), X=np.zeros((1, 3)))),
], ids=["X", "y", "idx", "props", "replace"])
def test_arrays_of_pickled_objects_are_refused_before_they_are_read(store, path, tmp_path, craft, read):
    marker = str(tmp_path / "ran")
    craft(path, marker)
    with pytest.raises(ValueError, match="never writes"):
        read(make_dm(path, properties=["name", "score"]))
    assert not os.path.exists(marker)
