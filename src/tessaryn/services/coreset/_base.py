"""The single-coreset service base: one coreset over all the rows a service
was built from.

`CoresetService` collects the preprocessed records that the service base
hands to `_build_internal`, builds one coreset of its coreset class over all
of them and keeps it as `coreset`; `get_coreset()` gives the pair (indices,
weights) of the sampled rows.  A coreset size below 1 is a fraction of the
rows.  The sampled rows are also written to the data manager's store, so a
save holds them with the store; the coreset itself is saved beside it as
"coreset.npz" (NumPy arrays and JSON, no pickle) and read back by
`_post_load`, which also reads the "coreset.pickle" of earlier saves as
plain data.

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

# File of a save directory that holds the coreset and its sampled rows:
# NumPy arrays in an npz archive, read without pickles, and the rest as JSON
# text in the archive's entry "record".
CORESET_FILE = "coreset.npz"
# The same as a joblib pickle, as saves before the npz archive hold it.
CORESET_PICKLE = "coreset.pickle"

__all__ = ["CoresetService", "DataManagerT"]

# dtype kinds whose arrays the coreset file holds as they are: booleans,
# numbers, text, dates and durations
_PLAIN_KINDS = "biufcSUMm"


def _coreset_file_refused(what, name=CORESET_FILE):
    return ValueError(f"The save's {name!r} holds {what}, which a saved coreset never holds: "
                      f"the file is not loaded")


class _Arrays:
    """The arrays of a coreset file being written: a JSON reference to each."""

    def __init__(self):
        self.arrays = {}

    def add(self, array):
        key = f"a{len(self.arrays)}"
        self.arrays[key] = array
        return key


def _encode(value, arrays, where):
    """`value` as JSON data, its arrays put in `arrays`. Text, numbers,
    booleans and None stand as they are; containers, arrays and NumPy
    scalars are tagged."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, list):
        return {"list": [_encode(v, arrays, where) for v in value]}
    if isinstance(value, tuple):
        return {"tuple": [_encode(v, arrays, where) for v in value]}
    if isinstance(value, dict):
        return {"dict": [[_encode(k, arrays, where), _encode(v, arrays, where)] for k, v in value.items()]}
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    if isinstance(value, complex):
        return {"complex": [value.real, value.imag]}
    if isinstance(value, np.ndarray) and type(value) is np.ndarray and value.dtype.fields is None:
        if value.dtype.kind in _PLAIN_KINDS:
            return {"array": arrays.add(value)}
        if value.dtype.kind == "O":
            cells = value.ravel(order="C").tolist()
            if all(c is None or isinstance(c, (bool, int, float, str)) for c in cells):
                return {"objects": cells, "shape": list(value.shape)}
    if isinstance(value, np.generic) and value.dtype.kind in _PLAIN_KINDS:
        return {"scalar": arrays.add(np.asarray(value))}
    raise TypeError(f"The coreset cannot be saved: {where} holds {type(value).__name__}, which "
                    f"{CORESET_FILE!r} does not hold (only text, numbers, booleans, their arrays "
                    f"and lists, tuples and dicts of them)")


def _decode(value, arrays):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, dict) and len(value) in (1, 2):
        (tag, body), = list(value.items())[:1]
        if tag == "list" and isinstance(body, list):
            return [_decode(v, arrays) for v in body]
        if tag == "tuple" and isinstance(body, list):
            return tuple(_decode(v, arrays) for v in body)
        if tag == "dict" and isinstance(body, list) and all(isinstance(p, list) and len(p) == 2 for p in body):
            try:
                return {_decode(k, arrays): _decode(v, arrays) for k, v in body}
            except TypeError:
                raise _coreset_file_refused("a dict with a key that is no key") from None
        if tag == "bytes" and isinstance(body, str):
            return bytes.fromhex(body)
        if tag == "complex" and isinstance(body, list) and len(body) == 2:
            return complex(*body)
        if tag in ("array", "scalar") and isinstance(body, str) and body in arrays:
            array = arrays[body]
            return array if tag == "array" else array[()]
        if tag == "objects" and isinstance(body, list) and all(
                c is None or isinstance(c, (bool, int, float, str)) for c in body):
            shape = value.get("shape")
            if isinstance(shape, list) and all(type(n) is int and n >= 0 for n in shape) \
                    and int(np.prod(shape)) == len(body):
                array = np.empty(len(body), dtype=object)
                array[:] = body
                return array.reshape(shape)
    raise _coreset_file_refused(f"the entry {str(value)[:80]!r}")


def _plain_state(coreset):
    """The coreset's own state as plain data: its attributes, less the ones
    that are no data (functions, random generators), which the coreset made
    from the service's parameters has again on load."""
    state = {}
    for key, value in vars(coreset).items():
        if callable(value) or isinstance(value, (np.random.Generator, np.random.RandomState)):
            continue
        state[key] = value
    return state


def _write_coreset_file(path, record):
    import json

    arrays = _Arrays()
    text = json.dumps({k: _encode(v, arrays, f"its {k!r}") for k, v in record.items()})
    with open(path, "wb") as f:
        np.savez(f, record=np.array(text), **arrays.arrays)


def _read_coreset_file(path):
    """The saved record (coreset state, sample, fill, classes) of an npz
    coreset file, read with no pickle: only plain arrays and JSON."""
    import json
    import zipfile

    try:
        with np.load(path, allow_pickle=False) as archive:
            arrays = {k: archive[k] for k in archive.files}
    except (ValueError, OSError, EOFError, zipfile.BadZipFile, KeyError) as e:
        raise ValueError(f"The save's {CORESET_FILE!r} cannot be read: {e}") from e
    text = arrays.pop("record", None)
    for key, array in arrays.items():
        if array.dtype.kind not in _PLAIN_KINDS or array.dtype.fields is not None:
            raise _coreset_file_refused(f"an array of {array.dtype}")
    if text is None or text.dtype.kind != "U" or text.shape != ():
        raise _coreset_file_refused("no record")
    try:
        record = json.loads(str(text[()]))
        if not isinstance(record, dict):
            raise _coreset_file_refused(f"a record of {type(record).__name__}")
        return {k: _decode(v, arrays) for k, v in record.items()}
    except RecursionError as e:
        raise ValueError(f"The save's {CORESET_FILE!r} cannot be read: its record is nested too deep") from e
    except ValueError as e:
        if str(e).startswith(f"The save's {CORESET_FILE!r}"):
            raise
        raise ValueError(f"The save's {CORESET_FILE!r} cannot be read: {e}") from e


def _read_coreset_pickle(path):
    """The saved record of a coreset file that joblib pickled, read as plain
    data: nothing the file names is looked up or called. NumPy arrays (joblib's
    array wrapper, NumPy's own pickles) are made here from their dtype's text,
    shape and bytes; a coreset object stands as a `Call` of its class name
    with its state, for `_post_load` to restore on the service's own coreset
    class."""
    import io

    from tessaryn import _plain_pickle as pp

    wrapper_keys = {"subclass", "shape", "order", "dtype", "allow_mmap", "numpy_array_alignment_bytes"}

    def keep(func, args):
        # objects made without arguments, their state given by BUILD
        # (joblib's array wrapper, the coreset): nothing is called
        return args == () and (func.dotted == "joblib.numpy_pickle.NumpyArrayWrapper"
                               or func.module.startswith("tessaryn.core.coreset."))

    def on_build(call):
        if call.func.dotted != "joblib.numpy_pickle.NumpyArrayWrapper":
            return call
        state = call.state
        if not (set(state) <= wrapper_keys and {"shape", "order", "dtype"} <= set(state)
                and isinstance(state.get("subclass"), pp.Name) and state["subclass"].dotted == "numpy.ndarray"
                and state["order"] in ("C", "F") and isinstance(state["dtype"], pp._Dtype)
                and state.get("numpy_array_alignment_bytes") in (None, 16)):
            raise _coreset_file_refused("a damaged array header", CORESET_PICKLE)
        dtype, shape = state["dtype"].dtype, state["shape"]
        if dtype.kind == "O":
            # joblib pickles an object array on its own, right after
            array = pp._resolve(pp._walk(f, keep=lambda func, args: False, keep_state=lambda c, s: False))
            if not (isinstance(array, np.ndarray) and array.dtype.kind == "O"):
                raise _coreset_file_refused("a damaged object array", CORESET_PICKLE)
            return array
        if state.get("numpy_array_alignment_bytes") is not None:
            # one byte tells how many bytes of padding follow it
            pad = f.read(1)
            f.read(pad[0] if pad else 0)
        n = pp._count(shape)
        data = f.read(n * dtype.itemsize)
        return pp._array_from_bytes(pp._plain_dtype(state["dtype"], "an array"), shape, data,
                                    state["order"] == "F")

    with open(path, "rb") as fh:
        f = io.BytesIO(fh.read())
    try:
        return pp.read_plain(f, keep=keep, on_build=on_build)
    except pp.Refused as e:
        raise _coreset_file_refused(e.what, CORESET_PICKLE) from None
    except ValueError as e:
        if str(e).startswith(f"The save's {CORESET_PICKLE!r}"):
            raise
        raise ValueError(f"The save's {CORESET_PICKLE!r} cannot be read: {e}") from e
    except Exception as e:  # a cut or damaged file
        raise ValueError(f"The save's {CORESET_PICKLE!r} cannot be read: {e!r}") from e


def _plain(value):
    """Whether `value` is plain data all through."""
    if value is None or isinstance(value, (bool, int, float, complex, str, bytes, np.generic, np.dtype)):
        return not isinstance(value, np.generic) or value.dtype.kind in _PLAIN_KINDS
    if isinstance(value, np.ndarray):
        return type(value) is np.ndarray and (value.dtype.kind in _PLAIN_KINDS or (
            value.dtype.kind == "O" and all(_plain(v) for v in value.ravel().tolist())))
    if isinstance(value, (list, tuple, set, frozenset)):
        return all(_plain(v) for v in value)
    if isinstance(value, dict):
        return all(_plain(k) and _plain(v) for k, v in value.items())
    return False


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


def _refuse_repeated_index_values(ind):
    """A ValueError when two rows of one build share an index value: the store
    keeps one row per value, and the coreset would weigh both."""
    import pandas as pd

    if ind is None:
        return
    index = pd.Index(ind)
    if not index.has_duplicates:
        return
    repeated = pd.unique(np.asarray(ind)[index.duplicated() & index.notna()])
    if not len(repeated):
        return
    shown = ", ".join(repr(v) for v in repeated[:5].tolist())
    more = f" and {len(repeated) - 5} more" if len(repeated) > 5 else ""
    count = f"{len(repeated)} index value{'s' if len(repeated) != 1 else ''}"
    raise ValueError(f"The rows given to the build repeat index values: {count} ({shown}{more}) name "
                     f"more than one row. Each row needs an index value of its own: frames given "
                     f"together must not share the values of their index column (without an index "
                     f"column in data_params the rows are numbered in the order they arrive)")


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
        _refuse_repeated_index_values(_stack(ind))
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
            The target (required by a supervised service), or its chunks; a
            row whose target is missing (NaN) or infinite is refused with a
            ValueError that names it.
        indices : numpy.ndarray or iterable of numpy.ndarray, optional
            The index value of every row; the row positions when not given.
            Index values repeated within the build are refused with a
            ValueError that names them.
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
            service's ``data_params={"target": {"name": ...}}``.  Rows whose
            target is missing (NaN) or infinite, and index values repeated
            within the build, are refused with a ValueError that names them.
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
        if self.coreset is None:
            raise ValueError("The service has no coreset yet: build it first, then save it")
        return self._save(dir_path, name, override, service_params={"tree_params": []})

    def _save_files(self, save_dir):
        """Write the coreset file into the save directory while it is being
        made (before it takes its name)."""
        coreset = type(self.coreset)
        _write_coreset_file(Path(save_dir) / CORESET_FILE, {
            "coreset": {"class": f"{coreset.__module__}.{coreset.__qualname__}",
                        "state": _plain_state(self.coreset)},
            "sample": self._sample, "fill": self._fill, "classes": self.classes_})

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
        old = Path(load_dir) / CORESET_PICKLE
        if path.is_file():
            kept, name = _read_coreset_file(path), CORESET_FILE
        elif old.is_file():
            kept, name = _read_coreset_pickle(old), CORESET_PICKLE
        else:
            return
        if not isinstance(kept, dict) or not {"coreset", "sample"} <= kept.keys():
            raise ValueError(f"The save's {name!r} is not a saved coreset")
        self.coreset = self._restored_coreset(kept["coreset"], name)
        sample = kept["sample"]
        if not (isinstance(sample, dict) and all(_plain(v) for v in sample.values())):
            raise _coreset_file_refused("a sample that is no dict of arrays", name)
        self._sample = sample
        self._fill = kept.get("fill")
        self._classes = kept.get("classes")
        for what, value in (("fill", self._fill), ("classes", self._classes)):
            if not (value is None or (isinstance(value, np.ndarray) and _plain(value))):
                raise _coreset_file_refused(f"{what} of {type(value).__name__}", name)

    def _restored_coreset(self, saved, name):
        """The service's own coreset, made from its parameters as a build
        makes it, given the saved state: the file only names the class,
        which must be the service's."""
        from tessaryn import _plain_pickle as pp

        if saved is None:
            return None
        cls = self.coreset_cls
        expected = f"{cls.__module__}.{cls.__qualname__}" if cls is not None else None
        if isinstance(saved, pp.Call):
            named, state = saved.func.dotted, saved.state
        elif isinstance(saved, dict) and set(saved) == {"class", "state"}:
            named, state = saved["class"], saved["state"]
        else:
            raise _coreset_file_refused(f"a coreset of {type(saved).__name__}", name)
        if named != expected:
            raise _coreset_file_refused(f"a coreset of {named}, not of the service's {expected}", name)
        if not (isinstance(state, dict) and all(type(k) is str and k.isidentifier() and not k.startswith("__")
                                                for k in state)):
            raise _coreset_file_refused("a coreset without its state", name)
        plain = {}
        for key, value in state.items():
            if isinstance(value, pp.Name) and value.module.startswith("tessaryn.core.coreset.") \
                    and value.name.startswith("sensitivity_"):
                # the sensitivity function: the next build picks it again
                continue
            if not _plain(value):
                raise _coreset_file_refused(f"a coreset state {key!r} of {type(value).__name__}", name)
            plain[key] = value
        return cls.from_dict(plain, **self._coreset_keywords())
