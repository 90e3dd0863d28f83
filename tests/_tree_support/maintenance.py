"""Small trees on the HDF5 store for the tests of sample maintenance:
removal, new targets and features, marking and re-sampling."""
import itertools

import numpy as np

from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import Dataset, DMSchemaHDF5
from tessaryn.data.hdf5 import DataManagerHDF5

_files = itertools.count()


def rows(n, n_features=3, seed=0, y=None, start=0):
    """Dataset of n rows with index values start .. start + n - 1."""
    rng = np.random.default_rng(seed)
    ind = np.arange(start, start + n)
    return Dataset(ind, rng.random((n, n_features)), None if y is None else y(ind))


def hdf5_store(tmp_path, first, node_metadata_func=None):
    path = tmp_path / f"store{next(_files)}.h5"
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(path), node_metadata_func=node_metadata_func))
    if first.y is None:
        dm.init_from_dataset(first.ind, first.X)
    else:
        dm.init_from_dataset(first.ind, first.X, first.y)
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    return dm


def hdf5_tree(tmp_path, data=None, *, save_all=False, chunk_size=10, coreset_size=3, cls=CoresetKMeans,
              node_metadata_func=None, sample_params=None, **kw):
    """A tree built on the HDF5 store from `data` (default: 85 rows, eight
    leaves of 10 rows, fathers up to a head of four levels, and 5 rows in
    the buffer node)."""
    data = data if data is not None else rows(85)
    dm = hdf5_store(tmp_path, data, node_metadata_func)
    params = sample_params or CoresetSampleParams(coreset_size=coreset_size)
    t = CoresetTree(coreset_cls=cls, data_manager=dm, chunk_size=chunk_size, sample_params=params,
                    save_all=save_all, **kw)
    t.build([data])
    return t


def all_nodes(t, with_buffer=True):
    nodes = [n for level in t.tree for n in level]
    if with_buffer and t.buffer_node is not None:
        nodes.append(t.buffer_node)
    return nodes


def snapshot(t):
    """What a refused call must leave as it was: every node's samples, weights,
    counts, build rows and dirty flag, and the store's removed values."""
    out = []
    for n in all_nodes(t):
        out.append((n.node_id, n.indexes.tolist(), np.asarray(n.weights).tolist(), repr(n.n_represents),
                    None if n.build_indexes is None else n.build_indexes.tolist(), n.dirty, id(n.coreset)))
    removed = t.data_manager.get_removed()
    return out, [] if removed is None else np.asarray(removed).tolist()


def head_count(t):
    total = t.tree[-1][0].n_represents
    if t.buffer_node is not None:
        total = total + t.buffer_node.n_represents
    return total
