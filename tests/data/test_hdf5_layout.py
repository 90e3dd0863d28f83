"""The HDF5 store: class statement, node table names, the manager's state,
paths and connection openers, table numbers and name checks.  The file is
read back directly with pandas, PyTables and h5py."""
import os
import pathlib

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

from tessaryn.data.common import Column, DMSchemaHDF5, SeqIndexField, TargetField
from tessaryn.data.hdf5 import SLICE_SIZE, SLICE_THRESHOLD, DataManagerHDF5, _get_table_name_by_node_id
from tessaryn.data.manager import DataManagerBase


def make_dm(db_file, n_features=2):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=db_file))
    dm.dataset_schema.index_col = SeqIndexField()
    dm.dataset_schema.features_cols = [Column(f"f{i}") for i in range(n_features)]
    dm.data_params.target = TargetField("t", dtype="int64")
    return dm


def write(dm, ind, node_id=None, table_name=None, is_buffer=False):
    ind = np.asarray(ind)
    X = np.arange(len(ind) * 2, dtype=float).reshape(len(ind), 2)
    return dm._add(ind, X, np.zeros(len(ind), dtype=np.int64), table_name=table_name,
                   node_id=node_id, is_buffer=is_buffer)


def mapping(path):
    with pd.HDFStore(path, "r") as s:
        df = s["/data/table_mapping"]
    return dict(zip(df["table_name"], df["table_idx"]))


@pytest.fixture
def dm(tmp_path):
    return make_dm(str(tmp_path / "store.h5"))


# ------------------------------------------------------------ class statement and state

def test_class_statement_and_fresh_state(tmp_path):
    assert issubclass(DataManagerHDF5, DataManagerBase)
    assert DataManagerHDF5.schema_cls is DMSchemaHDF5
    assert DataManagerHDF5.default_index_column_cls is SeqIndexField
    assert DataManagerHDF5.TABLE_BUFFER == "table_buffer"
    assert (SLICE_SIZE, SLICE_THRESHOLD) == (150, 0.2)

    dm = DataManagerHDF5(working_directory=str(tmp_path))
    assert isinstance(dm.schema, DMSchemaHDF5)
    assert dm.db_file == os.path.join(str(tmp_path), "data.h5")
    assert (dm.index_cache, dm.mapping_cache, dm.removed_cache, dm._db_file_bk) == (None,) * 4
    dm._prepare_schema()
    assert not os.path.exists(dm.db_file), "the file comes with the first write"


def test_clear_cache_and_clear_removed_cache(dm):
    dm.index_cache, dm.mapping_cache, dm.removed_cache = "i", "m", "r"
    dm._clear_removed_cache()
    assert (dm.index_cache, dm.mapping_cache, dm.removed_cache) == ("i", "m", None)
    dm.removed_cache = "r"
    dm._clear_cache()
    assert (dm.index_cache, dm.mapping_cache, dm.removed_cache) == (None, None, None)


# ------------------------------------------------------------ table names

@pytest.mark.parametrize("node_id, expected", [
    (None, None), ("", ""), (0, "table_0"), (7, "table_7"), ("buffer", "table_buffer"),
    ("3f2a_B", "table_3f2a_B"),
])
def test_table_name_by_node_id(node_id, expected):
    assert _get_table_name_by_node_id(node_id) == expected


@pytest.mark.parametrize("node_id", ["a/b", "../x", "a b", "x.y", "ü", -1])
def test_node_id_outside_letters_digits_underscore_is_refused(node_id):
    with pytest.raises(ValueError, match="only letters, digits and '_'"):
        _get_table_name_by_node_id(node_id)


@pytest.mark.parametrize("table_name, match", [
    ("a/b", "only letters"), ("/x", "only letters"), ("n-1", "only letters"),
    ("props", "store uses this name"), ("indices", "store uses this name"),
    ("table_mapping", "store uses this name"), ("X", "store uses this name"),
    ("a" * 101, "longer than the 100"),
])
def test_bad_table_name_is_refused_before_anything_is_written(dm, table_name, match):
    with pytest.raises(ValueError, match=match):
        write(dm, [1, 2], table_name=table_name)
    if os.path.exists(dm.db_file):
        with pd.HDFStore(dm.db_file, "r") as s:
            assert "/data/indices" not in s and "/data/table_mapping" not in s


@pytest.mark.parametrize("schema, name, match", [
    ("dataset", "t.x", "Invalid data set table name 't.x': only letters"),
    ("dataset", "a/b", "Invalid data set table name 'a/b': only letters"),
    ("dataset", "", "An empty data set table name"),
    ("dataset", "props", "Invalid data set table name 'props': the store uses"),
    ("orig", "props", "Invalid original-data table name 'props': the store uses"),
    ("orig", "../x", "Invalid original-data table name '../x': only letters"),
    ("orig", "\ud800", "The original-data table name '\\\\ud800' is not valid UTF-8"),
])
def test_schema_table_names_are_checked_before_the_first_write(dm, schema, name, match):
    # An original-data table named "props" would share its keys with the
    # node properties: one write would replace the other.
    dm.data_params.save_orig = True
    if schema == "dataset":
        dm.dataset_schema.table_name = name
    else:
        dm.schema.data_schema.table_name = name
        dm.schema.data_schema.columns = [Column("u", dtype="float64")]
    ind = np.array([1, 2])
    with pytest.raises(ValueError, match=match):
        if schema == "dataset":
            write(dm, ind)
        else:
            dm._add_orig((np.array([[1.5], [2.5]]), None), ind, "table_n")
    assert not os.path.exists(dm.db_file)


def test_node_id_zero_gets_its_own_table(dm):
    assert write(dm, [1, 2], node_id=0, table_name="given") == "table_0"
    assert mapping(dm.db_file) == {"table_0": 1}
    with tables.File(dm.db_file, mode="r") as h:
        assert "/data/X/table_0" in h


# ------------------------------------------------------------ db_file and paths

@pytest.mark.parametrize("value, expected", [
    (None, None), ("", None), (pathlib.Path("/tmp/x/s.h5"), "/tmp/x/s.h5"), ("a.h5", "a.h5"),
])
def test_db_file_setter(dm, value, expected):
    dm.db_file = value
    assert dm.db_file == expected and dm.schema.db_file == expected


def test_paths_follow_the_schemas_table_names(dm):
    assert dm.table_name == "data"
    assert (dm.table_root_path, dm.indices_table_path, dm.table_mapping_path, dm.removed_path,
            dm.indices_buffer_table_path, dm.orig_table_root_path) == (
        "/data", "/data/indices", "/data/table_mapping", "/data/removed",
        "/data/indices_buffer", "/orig")
    dm.dataset_schema.table_name = "rows"
    dm.schema.data_schema.table_name = "raw"
    assert (dm.table_root_path, dm.indices_table_path, dm.orig_table_root_path) == (
        "/rows", "/rows/indices", "/raw")


@pytest.mark.parametrize("opener, kind", [
    ("_get_connection", tables.File), ("_get_connection_pd", pd.HDFStore),
    ("_get_connection_h5", h5py.File),
])
def test_openers_create_every_missing_directory(tmp_path, opener, kind):
    dm = make_dm(str(tmp_path / "a" / "b" / "store.h5"))
    conn = getattr(dm, opener)(mode="a")
    with conn:
        assert isinstance(conn, kind)
    assert os.path.isfile(dm.db_file)


@pytest.mark.parametrize("opener", ["_get_connection", "_get_connection_pd", "_get_connection_h5"])
def test_openers_read_by_default(dm, opener):
    write(dm, [1])
    with getattr(dm, opener)() as conn:
        assert conn is not None
    with pytest.raises(Exception):  # read-only: no group can be made
        with dm._get_connection() as h:
            h.create_group("/", "new")


# ------------------------------------------------------------ table numbers

def test_table_numbers_count_up_and_stay_with_their_name(dm):
    write(dm, [1, 2], node_id="a")
    write(dm, [3], node_id="b")
    write(dm, [4], node_id="a")
    assert mapping(dm.db_file) == {"table_a": 1, "table_b": 2}

    # Once the largest number's row is gone, the next new name takes it.
    with pd.HDFStore(dm.db_file, "a") as s:
        s.remove("/data/table_mapping", where="table_idx == 2")
    write(dm, [5], node_id="c")
    assert mapping(dm.db_file) == {"table_a": 1, "table_c": 2}


def test_original_rows_live_outside_the_table_root(dm):
    dm.schema.data_schema.table_name = "raw"
    dm.schema.data_schema.columns = [Column("u", dtype="float64")]
    dm.schema.data_schema.index_col = "idx_col"
    dm._add_orig((np.array([[1.5], [2.5]]), None), np.array([10, 11]), "table_n")
    with pd.HDFStore(dm.db_file, "r") as s:
        assert s.keys() == ["/raw/table_n"]
        frame = s["/raw/table_n"]
    assert frame["u"].tolist() == [1.5, 2.5] and frame["idx_col"].tolist() == [10, 11]
