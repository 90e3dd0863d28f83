"""A data manager that keeps stored rows in memory, for tests of the coreset
tree's build: every node write is kept per node id, rows are read back by
index value and by node, and the whole store is read in chunks of the node
tables (the buffer node's table left out, as a store's whole read does)."""
import numpy as np

from tessaryn.data.common import Column, Dataset, FeatureField
from tessaryn.data.manager import DataManagerBase

BUFFER = "buffer"


class MemoryStore(DataManagerBase):
    support_save = True

    def __init__(self, *args, n_features=3, by_node=True, **kwargs):
        super().__init__(*args, **kwargs)
        self.data_params.cat_encoding_method = "OHE"
        self.data_params.features = [FeatureField(f"f{i}") for i in range(n_features)]
        self.dataset_schema.features_cols = [Column(f"f{i}") for i in range(n_features)]
        self.by_node = by_node
        self.tables = {}  # node id -> Dataset of the stored rows
        self.removed = set()
        self.commits = 0
        self.index_reads = []
        self.verbose = 0  # no progress line per chunk

    # ------------------------------------------------------------ writes
    def _save_selected_samples(self, dataset, indices, async_mode=False, node_id=None, is_buffer=False):
        ds = Dataset(*dataset)
        ind = np.asarray(ds.ind)
        keep = np.ones(len(ind), bool) if indices is None else np.isin(ind, np.asarray(indices))
        self.tables[node_id] = Dataset(*(None if f is None else np.asarray(f)[keep] for f in ds))

    def _remove(self, indices):
        self.removed |= set(np.asarray(indices).tolist())

    def _get_removed(self):
        return np.array(sorted(self.removed), dtype=np.int64)

    def _commit(self):
        self.commits += 1

    # ------------------------------------------------------------ reads
    def _rows(self, tables):
        parts = [t for t in tables if len(t.ind)]
        if not parts:
            return Dataset(np.array([], dtype=np.int64), np.empty((0, self.n_features)))
        fields = []
        for i in range(7):
            vals = [p[i] for p in parts]
            fields.append(None if vals[0] is None else np.concatenate(vals))
        return Dataset(*fields)

    def _get_by_index(self, indices, as_df=False, with_props=False, with_removed=False):
        self.index_reads.append(np.asarray(indices).copy())
        wanted = set(np.asarray(indices).tolist())
        if not with_removed:
            wanted -= self.removed
        rows = self._rows(self.tables.values())
        # first stored row of every wanted index, in store order
        _, first = np.unique(rows.ind, return_index=True)
        first = np.sort(first)
        keep = [i for i in first if rows.ind[i] in wanted]
        return Dataset(*(None if f is None else f[keep] for f in rows))

    def _get_by_nodes(self, nodes, as_df=False, with_props=False, with_removed=False):
        if not self.by_node:
            raise NotImplementedError
        return self._rows([self.tables[n] for n in nodes if n in self.tables])

    def _read_data(self, chunk_size):
        rows = self._rows([t for k, t in self.tables.items() if k != BUFFER])
        for start in range(0, len(rows.ind), chunk_size):
            yield Dataset(*(None if f is None else f[start:start + chunk_size] for f in rows))
