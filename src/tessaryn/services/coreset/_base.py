"""The single-coreset service base: one coreset over all the rows a service
was built from.

`CoresetService` collects the preprocessed records that the service base
hands to `_build_internal`, builds one coreset of its coreset class over all
of them and keeps it as `coreset`; `get_coreset()` gives the pair (indices,
weights) of the sampled rows.  A coreset size below 1 is a fraction of the
rows.

This is the least a single-coreset service needs; the concrete services
bind their coreset, parameter and model classes on it.
"""
import numpy as np

from tessaryn.services._vostrel import CoresetServiceBase, DataManagerT
from tessaryn.utils import telemetry

__all__ = ["CoresetService", "DataManagerT"]


def _stack(parts):
    if not parts or any(p is None for p in parts):
        return None
    return np.concatenate([np.asarray(p) for p in parts])


class CoresetService(CoresetServiceBase):
    """A service with one coreset over all its rows.

    Parameters
    ----------
    data_manager : data manager, optional
        The store that keeps the rows; by default a new one of the service's
        kind in its cache folder.
    data_params : DataParams or dict, optional
        What the columns are (features, target, index, properties) and how
        categories, dates and missing values are treated.
    coreset_size : int or float, optional
        The number of draws of the coreset (a float below 1: a share of the
        rows); a row drawn more than once is kept once with the summed
        weight, so the coreset holds fewer rows than this.
    coreset_params : dict or CoresetParams, optional
        Parameters of the coreset class, such as ``class_weight``.
    sample_all : list, optional
        For classification: the classes whose rows are all taken.
    working_directory : str or path, optional
        The folder for the service's files; by default the current folder.
    cache_dir : str or path, optional
        The folder for the service's cache; by default a folder of its own,
        removed when the service goes.
    """

    @telemetry
    def __init__(self, *, data_manager: DataManagerT = None, data_params=None, coreset_size=None,
                 coreset_params=None, sample_all=None, working_directory=None, cache_dir=None):
        super().__init__(data_manager=data_manager, data_params=data_params, data_tuning_params=None,
                         coreset_params=coreset_params, working_directory=working_directory,
                         cache_dir=cache_dir)
        self.params["sample_all"] = sample_all
        self.params["coreset_size"] = coreset_size
        self.coreset_size = coreset_size
        self.coreset = None
        self._sample = None

    def _coreset_keywords(self):
        params = self.coreset_params.to_dict()
        if params.get("class_weight") is None:
            params.pop("class_weight", None)
        if not params.get("enable_estimation"):
            params.pop("enable_estimation", None)
        return params

    def _build_internal(self, datasets, **build_params):
        ind, X, y, w = [], [], [], []
        for record in datasets:
            ind.append(record.ind)
            X.append(record.X)
            y.append(record.y)
            w.append(record.sample_weight)
        X = _stack(X)
        if X is None:
            raise ValueError("No data to build the coreset from")
        size = self.coreset_size
        if isinstance(size, float) and 0 < size < 1:
            size = max(1, int(size * X.shape[0]))
        coreset = self.coreset_cls(**self._coreset_keywords())
        coreset.build(X, _stack(y), _stack(w), coreset_size=size)
        self.coreset = coreset
        positions, _ = coreset.get_index_weights()
        ind, y = _stack(ind), _stack(y)
        # Only the sampled rows are kept.
        self._sample = {"ind": ind[positions], "X": X[positions], "y": None if y is None else y[positions]}

    def _get_coreset_internal(self, **params):
        if self.coreset is None:
            raise ValueError("The service has no coreset yet: build it first")
        _, weights = self.coreset.get_index_weights()
        return dict(self._sample, w=weights)

    def get_coreset(self):
        """The pair (indices, weights) of the coreset's rows."""
        result = self._get_coreset_internal()
        return result["ind"], result["w"]
