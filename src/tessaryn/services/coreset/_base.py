"""The single-coreset service base: one coreset over all the rows a service
was built from.

`CoresetService` collects the preprocessed records that the service base
hands to `_build_internal`, builds one coreset of its coreset class over all
of them and keeps it as `coreset`; `get_coreset()` gives the pair (indices,
weights) of the sampled rows.  A coreset size below 1 is a fraction of the
rows.  The sampled rows are also written to the data manager's store, so a
save holds them with the store; the coreset itself is saved beside it as
"coreset.pickle" and read back by `_post_load`.

The public operations (`build`, `build_from_df`, `build_from_file`, `fit`,
`predict`, `save`, `load`) enter the service base through its build roads
and its fitting, prediction, saving and loading operations; the concrete
services bind their coreset, parameter and model classes on it.
"""
import os
from pathlib import Path

import numpy as np

from tessaryn.data.common import Dataset
from tessaryn.services._vostrel import CoresetServiceBase, DataManagerT
from tessaryn.services.coreset_tree._base import _check_not_continuous
from tessaryn.services.helpers import FIT_TAKES_NO_DATA, encode_like_build, label_classes
from tessaryn.utils import telemetry

# File of a save directory that holds the coreset and its sampled rows.
CORESET_FILE = "coreset.pickle"

__all__ = ["CoresetService", "DataManagerT"]

# What a coreset file may build: NumPy arrays, their types and scalars, plain
# containers, and the coreset classes of this package (made without calling
# them, then given their saved state). Only the names below are called while
# the file is read; a coreset's sensitivity function may only be named.
_CALLABLE_GLOBALS = (
    ("numpy", "dtype"), ("numpy", "ndarray"),
    ("numpy._core.multiarray", "_reconstruct"), ("numpy.core.multiarray", "_reconstruct"),
    ("numpy._core.multiarray", "scalar"), ("numpy.core.multiarray", "scalar"),
    ("builtins", "set"), ("builtins", "frozenset"), ("builtins", "complex"),
    ("builtins", "slice"), ("collections", "OrderedDict"),
)


def _coreset_file_refused(what):
    return ValueError(f"The save's {CORESET_FILE!r} holds {what}, which a saved coreset never holds: "
                      f"the file is not loaded")


def _read_coreset_file(path):
    """The saved coreset record, read without running code the file names.

    Anything but what a saved coreset holds is refused with a ValueError
    naming it."""
    import importlib
    import pickle

    from joblib.numpy_pickle import NumpyArrayWrapper, NumpyUnpickler

    from tessaryn.core.coreset._base import CoresetBase

    def lookup(module, name):
        return getattr(importlib.import_module(module), name, None)

    callables = [f for f in (lookup(m, n) for m, n in _CALLABLE_GLOBALS) if f is not None]

    def name_of(obj):
        return getattr(obj, "__qualname__", type(obj).__name__)

    def checked(dispatch, coresets):
        """`dispatch` with the opcodes that make or call objects checked."""
        reduce, newobj, newobj_ex = (dispatch[op[0]] for op in (pickle.REDUCE, pickle.NEWOBJ, pickle.NEWOBJ_EX))

        def allowed_class(cls):
            return cls is np.ndarray or (coresets and (cls is NumpyArrayWrapper or (
                isinstance(cls, type) and issubclass(cls, CoresetBase))))

        def load_reduce(self):
            if not any(self.stack[-2] is f for f in callables):
                raise _coreset_file_refused(f"a call of {name_of(self.stack[-2])}")
            reduce(self)

        def load_newobj(self):
            if not allowed_class(self.stack[-2]):
                raise _coreset_file_refused(f"an object of {name_of(self.stack[-2])}")
            newobj(self)

        def load_newobj_ex(self):
            if not allowed_class(self.stack[-3]):
                raise _coreset_file_refused(f"an object of {name_of(self.stack[-3])}")
            newobj_ex(self)

        out = dict(dispatch)
        out[pickle.REDUCE[0]] = load_reduce
        out[pickle.NEWOBJ[0]] = load_newobj
        out[pickle.NEWOBJ_EX[0]] = load_newobj_ex
        return out

    class PlainUnpickler(pickle._Unpickler):
        """The cells of an object array: plain values and NumPy only."""
        dispatch = checked(pickle._Unpickler.dispatch, coresets=False)

        def find_class(self, module, name):
            if (module, name) in _CALLABLE_GLOBALS:
                return super().find_class(module, name)
            raise _coreset_file_refused(f"a reference to {module}.{name}")

    class CoresetUnpickler(NumpyUnpickler):
        dispatch = checked(NumpyUnpickler.dispatch, coresets=True)

        def find_class(self, module, name):
            if (module, name) in _CALLABLE_GLOBALS:
                return super().find_class(module, name)
            if (module, name) == ("joblib.numpy_pickle", "NumpyArrayWrapper"):
                return NumpyArrayWrapper
            if module.startswith("tessaryn.core.coreset.") and "." not in name:
                found = lookup(module, name)
                if isinstance(found, type) and issubclass(found, CoresetBase):
                    return found
                if name.startswith("sensitivity_") and callable(found) and not isinstance(found, type):
                    return found
            raise _coreset_file_refused(f"a reference to {module}.{name}")

        def load_build(self):
            pickle._Unpickler.load_build(self)
            wrapper = self.stack[-1]
            if not isinstance(wrapper, NumpyArrayWrapper):
                return
            self.stack.pop()
            if not (isinstance(getattr(wrapper, "dtype", None), np.dtype)
                    and isinstance(getattr(wrapper, "shape", None), tuple)
                    and all(type(n) is int and n >= 0 for n in wrapper.shape)
                    and getattr(wrapper, "order", None) in ("C", "F")):
                raise _coreset_file_refused("a damaged array header")
            if wrapper.dtype.hasobject:
                array = PlainUnpickler(self.file_handle).load()
                if not isinstance(array, np.ndarray):
                    raise _coreset_file_refused(f"an object array of {name_of(type(array))}")
            else:
                array = wrapper.read_array(self, False)
            self.stack.append(array)

        dispatch[pickle.BUILD[0]] = load_build

    with open(path, "rb") as f:
        try:
            return CoresetUnpickler(os.fspath(path), f, False).load()
        except ValueError:
            raise
        except Exception as e:  # a cut or damaged file
            raise ValueError(f"The save's {CORESET_FILE!r} cannot be read: {e!r}") from e


def _is_frame(value):
    import pandas as pd

    return isinstance(value, (pd.DataFrame, pd.Series))


def _refuse_data_in_fit(model, args=()):
    if args or (model is not None and hasattr(model, "shape") and hasattr(model, "ndim")):
        raise TypeError(FIT_TAKES_NO_DATA)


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
    coreset_size : int or float
        The number of draws of the coreset (a float below 1: a share of the
        rows); a row drawn more than once is kept once with the summed
        weight, so the coreset holds fewer rows than this.  Every service
        needs it: `build` without it raises a ValueError.
        `CoresetServiceRIVEX` alone has a default (0.05, 5% of the rows); the
        others (`CoresetServiceLG`, `CoresetServiceLR`,
        `CoresetServiceKMeans`, `CoresetServicePCA`, `CoresetServiceSVD`)
        have none.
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
        # The value that stands for a missing feature value, per column, as
        # the build found it: the coreset, the model and its predictions all
        # see the rows filled with these (None: nothing was missing).
        self._fill = None
        self._classes = None

    def _coreset_keywords(self):
        params = self.coreset_params.to_dict()
        if params.get("class_weight") is None:
            params.pop("class_weight", None)
        if not params.get("enable_estimation"):
            params.pop("enable_estimation", None)
        return params

    def _build_internal(self, datasets, **build_params):
        if self.coreset_cls is None:
            raise TypeError(f"{type(self).__name__} has no coreset class of its own: build one of "
                            f"its subclasses (CoresetServiceLG, CoresetServiceRIVEX)")
        if self.coreset_size is None:
            raise ValueError(f"coreset_size is required: give it to the service, as in "
                             f"{type(self).__name__}(coreset_size=1000) (a number of draws) or "
                             f"coreset_size=0.1 (a share of the rows)")
        ind, X, y, w = [], [], [], []
        for record in datasets:
            ind.append(record.ind)
            X.append(record.X)
            y.append(record.y)
            w.append(record.sample_weight)
        X = _stack(X)
        if X is None:
            raise ValueError("No data to build the coreset from")
        if self.is_classification:
            _check_not_continuous(_stack(y))
        size = self.coreset_size
        if isinstance(size, float) and 0 < size < 1:
            size = max(1, int(size * X.shape[0]))
        self._fill = self._missing_fill(X)
        coreset = self.coreset_cls(**self._coreset_keywords())
        coreset.build(self._filled(X), _stack(y), _stack(w), coreset_size=size)
        self.coreset = coreset
        positions, _ = coreset.get_index_weights()
        ind, y, w = _stack(ind), _stack(y), _stack(w)
        # Only the sampled rows are kept, in memory and in the store, so that
        # a save holds them.
        self._sample = {"ind": ind[positions], "X": X[positions], "y": None if y is None else y[positions]}
        self._store_sample(Dataset(ind, X, y, w), positions)

    def _missing_fill(self, X):
        """Per column, the value that stands for a missing one: the mean of a
        numeric column, the most frequent code of a categorical one (0 for a
        column with no value at all); None when nothing is missing."""
        X = np.asarray(X, dtype=float)
        missing = np.isnan(X)
        if not missing.any():
            return None
        categorical = set(getattr(self.data_manager.data_params_internal, "categorical_features_", None)
                          or [])
        fill = np.zeros(X.shape[1])
        for j in range(X.shape[1]):
            column = X[~missing[:, j], j]
            if column.size == 0:
                continue
            if j in categorical:
                values, counts = np.unique(column, return_counts=True)
                fill[j] = values[np.argmax(counts)]
            else:
                fill[j] = column.mean()
        return fill

    def _filled(self, X):
        """`X` with its missing values filled as the build recorded."""
        if self._fill is None:
            return X
        X = np.array(X, dtype=float)
        rows, cols = np.nonzero(np.isnan(X))
        X[rows, cols] = self._fill[cols]
        return X

    def _prepare_encoded_data(self, X, y, weights, params, **kwargs):
        """The coreset as model input: its missing values filled as the build
        recorded; a classifier's labels as their positions among the sorted
        classes, which `predict` turns back into the labels."""
        encoded = super()._prepare_encoded_data(X=self._filled(X), y=y, weights=weights, params=params,
                                                **kwargs)
        if self.is_classification and y is not None:
            positions, X, y, w = encoded["data"]
            classes = label_classes(y)
            codes = np.searchsorted(classes, y) if classes.dtype != object else np.array(
                [classes.tolist().index(v) for v in np.asarray(y).tolist()])
            encoded["data"] = (positions, X, codes, w)
            self._fit_classes = classes
        return encoded

    @property
    def classes_(self):
        """The classes of the trained classifier, in the order of the
        `predict_proba` columns; None before a classifier is trained."""
        return getattr(self, "_classes", None)

    def _store_sample(self, dataset, positions):
        try:
            self.data_manager.save_selected_samples(dataset, positions)
        except NotImplementedError:
            # a data manager that keeps no rows (DataManagerMem) saves none either
            pass

    def _get_coreset_internal(self, **params):
        if self.coreset is None:
            raise ValueError("The service has no coreset yet: build it first")
        _, weights = self.coreset.get_index_weights()
        return dict(self._sample, w=weights)

    @telemetry
    def get_coreset(self):
        """The coreset of the service.

        Returns
        -------
        tuple
            The pair (indices, weights): the index values of the sampled rows and
            their weights, in the same order.
        """
        result = self._get_coreset_internal()
        return result["ind"], result["w"]

    # ------------------------------------------------------------ building

    @telemetry
    def build(self, X, y=None, indices=None, *, sample_weight=None, props=None, copy=False, **params):
        """Build the coreset from arrays.

        Parameters
        ----------
        X : numpy.ndarray or iterable of numpy.ndarray
            The features, one row per sample, or an iterable of feature chunks.
        y : numpy.ndarray or iterable of numpy.ndarray, optional
            The target (required by a supervised service), or its chunks.
        indices : numpy.ndarray or iterable of numpy.ndarray, optional
            The index value of every row; the row positions when not given.
        sample_weight : numpy.ndarray or iterable of numpy.ndarray, optional
            A weight per row.
        props : numpy.ndarray or iterable of numpy.ndarray, optional
            Row properties, kept with the rows.
        copy : bool, default False
            Build from copies of the arrays.
        **params
            Build keywords handed on to the build (``sequence``, ...).

        Returns
        -------
        CoresetService
            The service itself.
        """
        for name, value in (("X", X), ("y", y)):
            if _is_frame(value):
                raise ValueError(f"All arrays must be numpy arrays. Found array of type "
                                 f"{type(value).__name__} for {name}: build takes NumPy arrays; "
                                 f"call build_from_df for pandas data frames (the target as a "
                                 f"column named by data_params, or as target_datasets).")
        return self._build(self._convert_build_params(X, y, indices, sample_weight, props), copy=copy,
                           **params)

    @telemetry
    def build_from_df(self, datasets, target_datasets=None, *, copy=False, **params):
        """Build the coreset from pandas data frames.

        Parameters
        ----------
        datasets : pandas.DataFrame or iterable of pandas.DataFrame
            The rows; the target may be one of their columns, named by the
            service's ``data_params={"target": {"name": ...}}``.
        target_datasets : pandas.DataFrame, pandas.Series or iterable of them, optional
            The target, apart from the features, one frame per feature frame.
        copy : bool, default False
            Build from copies of the frames.
        **params
            Build keywords handed on to the build (``seq``, ...).

        Returns
        -------
        CoresetService
            The service itself.
        """
        return self._build_from_df(datasets, target_datasets, copy=copy, **params)

    @telemetry
    def build_from_file(self, file_path, target_file_path=None, *, reader_f=None, reader_kwargs=None,
                        **params):
        """Build the coreset from the frames read from files.

        Parameters
        ----------
        file_path : str, path or iterable of them
            A file, a directory (its files) or several of them.
        target_file_path : str, path or iterable of them, optional
            Files holding the target, read in name order beside the data files.
        reader_f : callable, optional
            The reader of one file (``pandas.read_csv`` when not given).
        reader_kwargs : dict, optional
            Keyword arguments of the reader.
        **params
            Build keywords handed on to the build (``seq``, ``copy``, ...).

        Returns
        -------
        CoresetService
            The service itself.
        """
        if reader_f is None:
            import pandas as pd

            reader_f = pd.read_csv
        return self._build_from_file(file_path, target_file_path, reader_f=reader_f,
                                     reader_kwargs=reader_kwargs, **params)

    # ------------------------------------------------------------ models

    def _requires_coreset(self):
        if self.coreset is None:
            raise ValueError("The service has no coreset yet: build it first (build(X, y), "
                             "build_from_df(df) or build_from_file(path))")

    @telemetry
    def fit(self, model=None, *args, **model_params):
        """Train a model on the coreset, with the coreset weights as sample weights.

        Parameters
        ----------
        model : estimator, optional
            A model to train (its parameters set from `model_params`); a new
            model of the service's model class when not given.
        **model_params
            Keyword arguments of the model.

        Returns
        -------
        estimator
            The trained model, kept by the service for `predict`.
        """
        self._check_fit_call(model, args)
        self._fit_classes = None
        fitted = self._fit(0, model=model, model_params=model_params)
        self._classes = self._fit_classes
        return fitted

    def _check_fit_call(self, model, args):
        """A fit takes no data and needs a built service."""
        _refuse_data_in_fit(model, args)
        self._requires_coreset()

    @telemetry
    def predict(self, X):
        """Predictions of the trained model.

        Parameters
        ----------
        X : numpy.ndarray or pandas.DataFrame
            Rows in the form the service was built with (a frame's feature
            columns are taken by name).

        Returns
        -------
        numpy.ndarray
            One prediction per row (for a PCA service, the projection of the row).
        """
        X = self._model_input(X)
        model = self.model
        if model is not None and not hasattr(model, "predict") and hasattr(model, "transform"):
            # a PCA model predicts nothing: its answer for a row is the row's projection
            return model.transform(X)
        predictions = self._predict(X)
        if self.classes_ is None:
            return predictions
        return self.classes_[np.asarray(predictions).astype(np.intp)]

    def _model_input(self, X):
        """The rows of `X` as the model was trained on them: a frame's feature
        columns by name (an array's by position), encoded as the service's
        store encodes them (categories as the build's codes), missing values
        filled as the build recorded."""
        return self._filled(encode_like_build(self, X))

    # ------------------------------------------------------------ saving

    @telemetry
    def save(self, dir_path=None, name=None, override=False):
        """Save the service: its store, parameters, coreset and trained model.

        Parameters
        ----------
        dir_path : str or path, optional
            The folder in which the save directory is made (the working
            directory when not given).
        name : str, optional
            The save directory's name (the class name in lower case when not
            given); a time stamp is added unless `override`.
        override : bool, default False
            Replace an earlier save of the same name instead of adding a time
            stamp.

        Returns
        -------
        pathlib.Path
            The save directory; `load` takes it as it is.
        """
        import joblib

        if self.coreset is None:
            raise ValueError("The service has no coreset yet: build it first, then save it")
        save_dir = self._save(dir_path, name, override, service_params={"tree_params": []})
        if self.coreset is not None:
            joblib.dump({"coreset": self.coreset, "sample": self._sample, "fill": self._fill,
                         "classes": self.classes_},
                        Path(save_dir) / CORESET_FILE)
        return save_dir

    @classmethod
    def load(cls, dir_path, name=None, *, data_manager=None, working_directory=None):
        """A service restored from a save.

        A fitted model is saved as a pickle, and loading it runs code: load
        a save with a model only from a trusted source. The coreset is read
        back without running code: a coreset file holding anything else is
        refused with a ValueError.

        Parameters
        ----------
        dir_path : str or path
            The save directory that `save` returned (or its
            "service_params.json"), or the folder holding save directories
            (then the newest one named `name` is loaded). Only the class that
            saved the service loads it (ValueError otherwise).
        name : str, optional
            The name of the save directories to look for in `dir_path` (the
            class name in lower case when not given).
        data_manager : data manager, optional
            A data manager to use in place of the saved one.
        working_directory : str or path, optional
            Where the loaded service keeps its cache directory.

        Returns
        -------
        CoresetService
            The restored service.
        """
        if not name and os.path.isfile(os.path.join(os.fspath(dir_path), "service_params.json")):
            # the save directory itself, as save returned it
            dir_path = Path(dir_path)
            dir_path, name = dir_path.parent, dir_path.name
        return cls._load(dir_path, name, data_manager=data_manager, working_directory=working_directory)

    def _post_load(self, load_dir):
        path = Path(load_dir) / CORESET_FILE
        if path.is_file():
            kept = _read_coreset_file(path)
            if not isinstance(kept, dict) or not {"coreset", "sample"} <= kept.keys():
                raise ValueError(f"The save's {CORESET_FILE!r} is not a saved coreset")
            self.coreset, self._sample = kept["coreset"], kept["sample"]
            self._fill = kept.get("fill")
            self._classes = kept.get("classes")
