"""A build refuses, before it starts and with a message that names what is
needed, input that would otherwise fail deep inside: frames, arrays and
paths in place of Dataset records, a tree without a data manager, sample
parameters of another type.  A store that keeps no rows says so when a
coreset's rows are read."""
import pathlib

import numpy as np
import pandas as pd
import pytest

from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset, DMSchemaHDF5
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.data.manager import DataManagerMem


def manager(cls=DataManagerHDF5, path=None):
    dm = cls(DMSchemaHDF5(db_file=str(path))) if path else cls()
    dm.init_from_dataset(np.arange(4), np.zeros((4, 3)))
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    return dm


def make_tree(**kw):
    return CoresetTree(coreset_cls=CoresetKMeans, chunk_size=50,
                       sample_params=CoresetSampleParams(coreset_size=10), **kw)


def record(n=120, seed=0):
    rng = np.random.default_rng(seed)
    return Dataset(np.arange(n), rng.normal(size=(n, 3)))


FRAME = pd.DataFrame({"a": [1.0, 2.0]})

NOT_RECORDS = [
    (FRAME, "got DataFrame"),
    (FRAME["a"], "got Series"),
    (np.zeros((4, 2)), "got numpy.ndarray"),
    ("rows.csv", "got str"),
    (b"rows.csv", "got bytes"),
    (pathlib.Path("rows.csv"), "got PosixPath"),
    ({"X": np.zeros((2, 2))}, "got dict"),
    (42, "got int"),
    (record(), "a single record: pass it in a list"),
    ([record(), FRAME], "item 1 is DataFrame"),
    ((np.zeros((2, 2)),), "item 0 is numpy.ndarray"),
]


@pytest.mark.parametrize("method", ["build", "partial_build"])
@pytest.mark.parametrize("datasets, tail", NOT_RECORDS, ids=[t for _, t in NOT_RECORDS])
def test_build_refuses_what_is_not_an_iterable_of_records(tmp_path, method, datasets, tail):
    tree = make_tree(data_manager=manager(path=tmp_path / "store.h5"))
    tree.build([record()])
    before = [len(level) for level in tree.tree]
    with pytest.raises(TypeError, match="iterable of Dataset records") as info:
        getattr(tree, method)(datasets)
    assert tail in str(info.value)
    # Refused before anything started: the tree is as it was.
    assert [len(level) for level in tree.tree] == before


@pytest.mark.parametrize("datasets", [[record()], iter([record()]), (r for r in [record()])])
def test_build_takes_lists_iterators_and_generators_of_records(tmp_path, datasets):
    tree = make_tree(data_manager=manager(path=tmp_path / "store.h5"))
    tree.build(datasets)
    assert len(tree.tree[0]) == 2


@pytest.mark.parametrize("method", ["build", "partial_build"])
def test_a_tree_without_a_data_manager_is_refused_when_a_build_starts(method):
    tree = make_tree(data_manager=None)
    with pytest.raises(ValueError, match="no data manager.*DataManagerHDF5.*DataManagerMem"):
        getattr(tree, method)([record()])


@pytest.mark.parametrize("sample_params", [10, 0.5, {"coreset_size": 10}, "10", [10]])
def test_sample_params_of_another_type_are_refused(sample_params):
    with pytest.raises(TypeError, match="sample_params must be a CoresetSampleParams.*got "
                                        + type(sample_params).__name__):
        CoresetTree(coreset_cls=CoresetKMeans, sample_params=sample_params,
                    data_manager=manager(DataManagerMem))


def _coreset_from_a_store_without_rows(tree, tmp_path):
    tree.data_manager = manager(path=tmp_path / "store.h5")
    tree.build([record()])
    tree.data_manager = manager(DataManagerMem)
    tree.get_coreset()


@pytest.mark.parametrize("step", [
    lambda tree, _: tree.build([record()]),
    lambda tree, _: tree.partial_build([record()]),
    _coreset_from_a_store_without_rows,
], ids=["build", "partial_build", "get_coreset"])
def test_a_store_without_rows_says_so(tmp_path, step):
    tree = make_tree(data_manager=manager(DataManagerMem))
    with pytest.raises(NotImplementedError, match="DataManagerMem keeps no rows") as info:
        step(tree, tmp_path)
    assert isinstance(info.value.__cause__, NotImplementedError)
