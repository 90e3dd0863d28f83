"""The tree service base: a service whose data goes into coreset trees.

`CoresetTreeService` builds one coreset tree per combination of its data
tuning parameters from the stream of preprocessed records that the service
base hands to `_build_internal`, all on the service's data manager and with
its coreset class.  Coresets, fitting, prediction, cleaning samples, saving
and loading go through the service base's hooks; a save keeps each tree's
data as plain JSON values (no pickled objects) under "tree_data" in the
save's "service_params.json", so the trees are written with everything else
before the save directory is moved into place, and `_post_load` reads them
back.

Model selection (`cross_validate`, `holdout_validate`,
`seq_dependent_validate`, `grid_search`) trains every model through the
fitting hook `_fit_internal` on the coreset of a tree, prepared as a fit
prepares it, and keeps none of them on the service; scores come from
`scoring` (a scorer name or a callable (model, X, y)), else from the
model's own weighted `score`.

This is the least a tree service needs; the public operations of the
concrete tree services are built on it.
"""
import itertools

import numpy as np

from tessaryn.services._vostrel import CoresetServiceBase, DataManagerT
from tessaryn.services.coreset_tree._model_selection import ModelSelectionMixin
from tessaryn.services.helpers import FIT_TAKES_NO_DATA, encode_like_build, is_data, label_classes
from tessaryn.utils import telemetry

__all__ = ["CoresetTreeService", "DataManagerT"]

# Entry of the saved service parameters that holds the data of the trees.
TREE_DATA_KEY = "tree_data"

# Keywords of the tree's get_coreset that a coreset request passes on.
_CORESET_KEYWORDS = ("verbose", "inverse_class_weight", "seq_from", "seq_to")

# Constructor arguments recorded in `params`, so that a saved service is
# constructed again with them.
_RECORDED = ("n_instances", "max_memory_gb", "n_classes", "optimized_for", "chunk_size",
             "chunk_sample_ratio")


def _training_params(coreset_params):
    """The training entry of per-purpose coreset parameters
    ({"training": ...}, as a save writes them), else the argument."""
    if isinstance(coreset_params, dict) and "training" in coreset_params and \
            set(coreset_params) <= {"training", "cleaning"}:
        return coreset_params["training"]
    return coreset_params


# The file that marks a save directory.
_PARAMS_FILE = "service_params.json"

# Entry of the saved service parameters that holds the classes the fitted
# model was trained on, so that a loaded service decodes its predictions.
LABEL_CLASSES_KEY = "label_classes"

# A float target with fractional values and more distinct values than this
# (and than half the rows of a chunk) is a measurement, not a class code.
_MAX_FLOAT_CLASSES = 50


def _check_not_continuous(y):
    """Refuse a chunk whose target is plainly a continuous measurement."""
    if y is None:
        return
    y = np.asarray(y)
    if y.dtype.kind != "f" or y.ndim != 1:
        return
    finite = y[np.isfinite(y)]
    if finite.size == 0 or np.all(finite == np.round(finite)):
        return
    n_distinct = np.unique(finite).size
    if n_distinct > max(_MAX_FLOAT_CLASSES, y.size // 2):
        raise ValueError(
            f"The target looks continuous ({n_distinct} distinct fractional values in "
            f"{y.size} rows): this service does classification and needs class labels. "
            "Give the classes as labels (text, integers, booleans or a few float codes), "
            "or use a regression service.")


def _classification_stream(datasets):
    """The records unchanged, each target checked on its way through."""
    for dataset in datasets:
        _check_not_continuous(getattr(dataset, "y", None))
        yield dataset


def _share_rows(tree, position):
    """Tell the tree at `position` among the trees built from one stream
    whether an earlier tree stores its rows as well: the trees after the
    first find their rows in the store already, which is then no sign of
    rows given twice."""
    tree._shares_stored_rows = position > 0


class CoresetTreeService(ModelSelectionMixin, CoresetServiceBase):
    """A service that keeps its data in coreset trees, one per combination of
    its data tuning parameters."""

    @telemetry
    def __init__(self, *, data_manager: DataManagerT = None, data_params=None, n_instances=None,
                 max_memory_gb=None, n_classes=None, optimized_for="training", chunk_size=None,
                 data_tuning_params=None, coreset_params=None, working_directory=None,
                 cache_dir=None, node_train_function=None, node_train_function_params=None,
                 node_metadata_func=None, chunk_sample_ratio=None, model_cls=None, chunk_by=None):
        # A subclass may have chosen the model class for this object already.
        if model_cls is not None and "model_cls" not in vars(self):
            self.model_cls = model_cls
        if data_tuning_params is None:
            data_tuning_params = self._data_tuning_params_cls()
        elif isinstance(data_tuning_params, dict):
            data_tuning_params = self._data_tuning_params_cls(**data_tuning_params)
        super().__init__(data_manager=data_manager, data_params=data_params,
                         data_tuning_params=data_tuning_params,
                         coreset_params=_training_params(coreset_params),
                         working_directory=working_directory, cache_dir=cache_dir, chunk_by=chunk_by)
        training = self.coreset_params
        self.coreset_params = {"training": training}
        if self.params["coreset_params"] is not None:
            self.params["coreset_params"] = {"training": training}
        values = locals()
        for key in _RECORDED:
            self.params[key] = values[key]
        data_params = self.data_manager.data_params
        if n_instances is not None:
            data_params.n_instances = n_instances
        if n_classes is not None:
            data_params.n_classes = n_classes
        if node_metadata_func is not None:
            self.data_manager.schema.node_metadata_func = node_metadata_func
        self.tree_params = {
            "chunk_size": chunk_size,
            "max_memory_gb": max_memory_gb,
            "optimized_for": optimized_for,
            "model_train_function": node_train_function,
            "model_train_function_params": node_train_function_params,
        }
        self.chunk_sample_ratio = 0.0 if chunk_sample_ratio is None else chunk_sample_ratio
        self.save_all = None
        self.trees = []

    # ------------------------------------------------------------ trees

    @property
    def tree(self):
        """The first tree, None before the first build."""
        return self.trees[0] if self.trees else None

    def _requires_tree(self):
        if not self.trees:
            raise ValueError("The service has no tree yet: build it first")

    def _apply_auto_processing(self, *, ind, X, w=None, y=None, props=None, sparse_threshold=0.01,
                               calc_replacements=False, allow_drop_rows=True):
        """The data manager's automatic preprocessing of the rows `X`: missing
        values filled (or, with `allow_drop_rows`, rows with them dropped),
        categorical and array columns encoded by the data parameters' method.

        Returns (data, processor, preprocessing values): `data` maps
        "X_processed", "ind_processed", "w_processed" and "y_processed" to the
        processed rows and what goes with them, row for row."""
        from tessaryn.data.fennic import DataAutoProcessor

        dm = self.data_manager
        features = list(dm.data_params.features or [])
        n_cols = X.shape[1] if getattr(X, "ndim", 0) == 2 else None
        names = [f.name for f in features] if features and len(features) == n_cols else None
        internal = dm.data_params_internal
        categorical = getattr(internal, "categorical_features_", None)
        array_features = getattr(internal, "array_features_", None)
        processor = DataAutoProcessor(
            X, y=y, weight=w, ind=ind, props=props, feature_names=names,
            categorical_features=list(categorical) if categorical is not None and names else None,
            array_features=list(array_features) if array_features is not None and names else None,
            cat_encoding_config=dm.cat_encoding_config_clear(),
            array_encoding_config=dm.array_encoding_config(),
            drop_rows_below=dm.data_params.drop_rows_below if allow_drop_rows else 0.0,
            is_classification=bool(getattr(self, "is_classification", False)),
            calc_replacements=calc_replacements)
        X_processed = processor.handle_missing_and_feature_encoding(sparse_threshold)
        y_processed, w_processed, ind_processed = processor.get_processed_arrays()
        data = {"X_processed": X_processed, "ind_processed": ind_processed,
                "w_processed": w_processed, "y_processed": y_processed}
        return data, processor, processor.get_auto_preprocessing_params_values()

    def _tree_coreset_params(self):
        """The training coreset parameters as the tree's coreset keywords:
        class weights and estimation only when set."""
        params = self.coreset_params["training"].to_dict()
        if params.get("class_weight") is None:
            params.pop("class_weight", None)
        if not params.get("enable_estimation"):
            params.pop("enable_estimation", None)
        return params

    def _new_tree(self, sample_params, n_trees, tree_data=None, chunk_by=None):
        from tessaryn.core.tree.tree import CoresetTree

        tree_params = dict(self.tree_params)
        if chunk_by:
            # The records are the chunks: each one becomes a leaf.
            tree_params["chunk_size"] = 0
        # Every tree stores the rows of its own chunks, also when there are
        # several: nothing else stores them, and a tree reads its coresets
        # back from the stored chunks of its own leaves.
        return CoresetTree(coreset_cls=self.coreset_cls, sample_params=sample_params,
                           coreset_params=self._tree_coreset_params(), data_manager=self.data_manager,
                           tree_data=tree_data, save_all=self.save_all,
                           build_w_estimation=bool(self.coreset_params["training"].enable_estimation),
                           **tree_params)

    def _buffered_rows(self):
        """The rows the last build left in the store's buffer, read once, or None."""
        from tessaryn.core.tree.common import BUFFER_NODE_ID

        buffer = self.trees[0].buffer_node
        if buffer is None:
            return None
        node_id = getattr(buffer, "chunk_node_id", None) or BUFFER_NODE_ID
        rows = self.data_manager.get_by_nodes([node_id], with_props=True)
        if rows is None or rows[0] is None or len(rows[0]) == 0:
            return None
        return rows

    def _partial_build_trees(self, datasets):
        if len(self.trees) == 1:
            self.trees[0].partial_build(datasets)
            return
        # The trees share one store and its single buffer: the first tree to
        # continue would clear the buffered rows the others still need and
        # leave its own new buffer in their place.  The buffered rows are
        # read once and put in front of the new rows for every tree.
        rows = self._buffered_rows()
        if rows is not None:
            datasets = itertools.chain([rows], datasets)
        for position, (tree, stream) in enumerate(zip(self.trees,
                                                      itertools.tee(datasets, len(self.trees)))):
            tree.buffer_node = None
            _share_rows(tree, position)
            if rows is not None:
                tree._stored_lead_records = 1  # the buffered rows: stored already
            tree.partial_build(stream)
        if rows is not None and all(tree.buffer_node is None for tree in self.trees):
            # every buffered row went into a leaf
            self.data_manager.clear_buffer()

    def _tree_classes(self, tree=None):
        """The classes of the rows a tree holds (its leaves and its buffer)."""
        tree = self.trees[0] if tree is None else tree
        seen = {}
        nodes = list(tree.tree[0]) if tree.tree else []
        nodes.append(tree.buffer_node)
        for node in nodes:
            counts = getattr(node, "n_represents", None) if node is not None else None
            if isinstance(counts, dict):
                seen.update(dict.fromkeys(counts))
        return list(seen)

    def _build_internal(self, datasets, **build_params):
        if self.is_classification:
            datasets = _classification_stream(datasets)
        if build_params.get("partial") and self.trees:
            self._partial_build_trees(datasets)
            return
        self.data_manager.set_cat_encoding_method(self.is_supervised)
        combos = self.params["data_tuning_params"].create_sample_params()
        # Each tree reads the whole stream; with several trees the rows wait
        # in the tee until the last tree has read them.
        streams = itertools.tee(datasets, len(combos)) if len(combos) > 1 else [datasets]
        trees = []
        for sample_params, stream in zip(combos, streams):
            tree = self._new_tree(sample_params, len(combos),
                                  chunk_by=build_params.get("chunk_by", self.chunk_by))
            _share_rows(tree, len(trees))
            tree.build(stream)
            trees.append(tree)
        if self.is_classification and not build_params.get("partial") and trees:
            classes = self._tree_classes(trees[0])
            if len(classes) == 1:
                raise ValueError(f"The target holds a single class ({classes[0]!r}): a classifier "
                                 "needs at least two classes in the data it is built from.")
        self.trees = trees

    def _get_coreset_internal(self, tree_idx=0, level=0, purpose=None, **kw):
        self._requires_tree()
        passed = {k: kw[k] for k in _CORESET_KEYWORDS if k in kw}
        return self.trees[tree_idx].get_coreset(level=level, purpose=purpose, **passed)

    # ------------------------------------------------------------ labels and model input

    def _prepare_encoded_data(self, X, y, weights, params, **kwargs):
        """The coreset as model input; a classification target becomes the
        positions 0..k-1 of its classes, as every model library accepts them,
        and the classes go into the preprocessing information for `predict`
        to decode.  The classes are those of the fit's coreset: rows of
        another class in a later sample of the same fit (refinement,
        resampling) have no output of the model and are left out."""
        encoded = super()._prepare_encoded_data(X=X, y=y, weights=weights, params=params, **kwargs)
        if not self.is_classification or y is None:
            return encoded
        y = np.asarray(y)
        classes = getattr(self, "_fit_classes", None)
        if classes is None:
            classes = label_classes(y)
            self._fit_classes = classes
        lookup = {label: code for code, label in enumerate(classes.tolist())}
        codes = np.fromiter((lookup.get(label, -1) for label in y.tolist()), dtype=np.int64,
                            count=len(y))
        positions, X, _, w = encoded["data"]
        known = codes >= 0
        if not known.all():
            take = np.flatnonzero(known)
            X = X.iloc[take] if hasattr(X, "iloc") else X[take]
            positions, codes, w = np.asarray(positions)[take], codes[take], np.asarray(w)[take]
        encoded["data"] = (positions, X, codes, w)
        encoded["preprocessing_info"][LABEL_CLASSES_KEY] = classes
        return encoded

    def _label_classes(self):
        info = getattr(self, "preprocessing_info", None)
        return info.get(LABEL_CLASSES_KEY) if isinstance(info, dict) else None

    @property
    def classes_(self):
        """The classes of the fitted model, in the order of its outputs
        (`predict_proba` columns); None before a classification fit."""
        return self._label_classes()

    def _model_input(self, X):
        """`X` as the fitted model takes it (see `encode_like_build`)."""
        return encode_like_build(self, X)

    # ------------------------------------------------------------ building

    @telemetry
    def build(self, X, y=None, indices=None, *, sample_weight=None, copy=False, **params):
        """Build the trees from arrays (or iterables of array chunks).

        Parameters
        ----------
        X : numpy.ndarray of shape (n_samples, n_features), or an iterable of such chunks
            The features.  Every array given here is a NumPy array: lists and
            pandas objects are refused (convert them with ``numpy.asarray``,
            or call `build_from_df` for data frames).
        y : numpy.ndarray of shape (n_samples,), or an iterable of chunks, optional
            The target (class labels for a classification service); a row
            whose target is missing (NaN) or infinite is refused with a
            ValueError that names it.
        indices : numpy.ndarray of shape (n_samples,), or an iterable of chunks, optional
            The index value of each row; by default rows are numbered in the
            order they arrive.  The Notes say which index values a build
            refuses.
        sample_weight : numpy.ndarray of shape (n_samples,), or an iterable of chunks, optional
            A weight per row; by default every row weighs 1.
        copy : bool, default False
            Copy the arrays before they are processed, so that the caller's
            arrays stay untouched.
        **params
            Further build options, such as `chunk_by`.

        Returns
        -------
        self
            The service, built.

        Notes
        -----
        A build adds rows and never replaces stored ones.  Refused with a
        ValueError that names them, before anything changes, are index
        values repeated within one build (across all its chunks) and index
        values the store holds: every row of the buffer node, the sampled
        rows of every leaf (every row with ``save_all``) and every value
        removed with `remove_samples`, kept across saves and loads.  The
        store keeps no other rows: a row given in a later build under the
        index value of a row that no leaf sampled is taken as a new row, and
        counted again.
        """
        import pandas as pd

        if isinstance(X, (pd.DataFrame, pd.Series)):
            raise ValueError(f"All arrays must be numpy arrays. Found array of type {type(X).__name__}: "
                             f"build takes NumPy arrays; call build_from_df for pandas data frames")
        return self._build(self._convert_build_params(X, y, indices, sample_weight), copy=copy, **params)

    @telemetry
    def build_from_df(self, datasets, target_datasets=None, *, copy=False, **params):
        """Build the trees from data frames.

        Parameters
        ----------
        datasets : pandas.DataFrame or an iterable of data frames
            The rows, with the columns the data parameters name (features,
            target, index, properties).  A supervised service needs its
            target: a column named by ``data_params={"target": {"name": ...}}``
            or the frames of `target_datasets`; without either the build is
            refused with a ValueError, and so is a row whose target is
            missing (NaN) or infinite.  Without an index column the rows
            are numbered in the order they arrive.
        target_datasets : pandas.DataFrame or an iterable of data frames, optional
            The target, in frames of their own that go row for row with
            `datasets`.
        copy : bool, default False
            Copy the frames before they are processed.
        **params
            Further build options, such as `chunk_by`.

        Returns
        -------
        self
            The service, built.

        Notes
        -----
        A build adds rows and never replaces stored ones.  Refused with a
        ValueError that names them, before anything changes, are index
        values repeated within one build (across all its chunks) and index
        values the store holds: every row of the buffer node, the sampled
        rows of every leaf (every row with ``save_all``) and every value
        removed with `remove_samples`, kept across saves and loads.  The
        store keeps no other rows: a row given in a later build under the
        index value of a row that no leaf sampled is taken as a new row, and
        counted again.
        """
        return self._build_from_df(datasets, target_datasets, copy=copy, **params)

    @telemetry
    def build_from_file(self, file_path, target_file_path=None, *, reader_f=None, reader_kwargs=None,
                        **params):
        """Build the trees from files read into data frames.

        Parameters
        ----------
        file_path : str or path, or a list of them
            The files, or folders whose files are read in name order.
        target_file_path : str or path, or a list of them, optional
            Files holding the target, row for row with `file_path`.
        reader_f : callable, optional
            The reader of one file, returning a data frame (or an iterable of
            frames); by default `pandas.read_csv`.
        reader_kwargs : dict, optional
            Keyword arguments for `reader_f`.
        **params
            Further build options, such as `chunk_by`.

        Returns
        -------
        self
            The service, built.

        Notes
        -----
        Index values are refused as `build` says (Notes).
        """
        return self._build_from_file(file_path, target_file_path, reader_f=reader_f,
                                     reader_kwargs=reader_kwargs, **params)

    @telemetry
    def partial_build(self, X, y=None, indices=None, *, sample_weight=None, copy=False, **params):
        """Add rows from arrays to the trees already built.

        The new rows go into new leaves beside the existing ones (rows a
        former build left in the buffer come first); a service without trees
        is built anew.

        Parameters
        ----------
        X : numpy.ndarray or iterable of numpy.ndarray
            The features of the new rows, one row per sample, or their chunks.
        y : numpy.ndarray or iterable of numpy.ndarray, optional
            Their target, or its chunks.
        indices : numpy.ndarray or iterable of numpy.ndarray, optional
            Their index values (they must not repeat those of earlier builds).
        sample_weight : numpy.ndarray or iterable of numpy.ndarray, optional
            A weight per row.
        copy : bool, default False
            Build from copies of the arrays.
        **params
            Build keywords handed on to the build.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Notes
        -----
        Index values are refused as `build` says (Notes).
        """
        import pandas as pd

        if isinstance(X, (pd.DataFrame, pd.Series)):
            raise ValueError(f"All arrays must be numpy arrays. Found array of type {type(X).__name__}: "
                             f"partial_build takes NumPy arrays; call partial_build_from_df for pandas "
                             f"data frames")
        return self._build(self._convert_build_params(X, y, indices, sample_weight), copy=copy,
                           partial=True, **params)

    @telemetry
    def partial_build_from_df(self, datasets, target_datasets=None, *, copy=False, **params):
        """Add the rows of data frames to the trees already built.

        Parameters
        ----------
        datasets : pandas.DataFrame or iterable of pandas.DataFrame
            The new rows, with the columns of the first build.
        target_datasets : pandas.DataFrame, pandas.Series or iterable of them, optional
            Their target, apart from the features, one frame per feature frame.
        copy : bool, default False
            Build from copies of the frames.
        **params
            Build keywords handed on to the build.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Notes
        -----
        Index values are refused as `build` says (Notes).
        """
        return self._build_from_df(datasets, target_datasets, copy=copy, partial=True, **params)

    @telemetry
    def partial_build_from_file(self, file_path, target_file_path=None, *, reader_f=None,
                                reader_kwargs=None, **params):
        """Add the rows read from files to the trees already built.

        Parameters
        ----------
        file_path : str, path or iterable of them
            A file, a directory (its files) or several of them.
        target_file_path : str, path or iterable of them, optional
            Files holding the target, read beside the data files.
        reader_f : callable, optional
            The reader of one file (``pandas.read_csv`` when not given).
        reader_kwargs : dict, optional
            Keyword arguments of the reader.
        **params
            Build keywords handed on to the build.

        Returns
        -------
        CoresetTreeService
            The service itself.

        Notes
        -----
        Index values are refused as `build` says (Notes).
        """
        return self._build_from_file(file_path, target_file_path, reader_f=reader_f,
                                     reader_kwargs=reader_kwargs, partial=True, **params)

    @telemetry
    def get_coreset(self, tree_idx=0, level=0, seq_from=None, seq_to=None, preprocessing_stage=None,
                    sparse_threshold=0.01):
        """The coreset of one tree at one level.

        Parameters
        ----------
        tree_idx : int, default 0
            Which tree: 0 is the tree of the first data tuning combination.
        level : int, default 0
            0 is the head of the tree, about `coreset_size` rows; each
            further level holds about twice as many.
        seq_from, seq_to : str or datetime, optional
            Only the rows of this sequence range (for a service built with a
            sequence column).
        preprocessing_stage : {None, "user", "auto"}, default None
            None: "X" as the store keeps it (categories as codes, missing
            values as NaN), as the service's own models take it;
            "user": "X" in the user's values (categories as the data gave
            them, booleans as booleans, missing values as NaN), an object
            array;
            "auto": "X" ready for any scikit-learn model: categorical
            columns one-hot encoded and missing values filled (a sparse
            matrix when fewer than `sparse_threshold` of its cells are set).
        sparse_threshold : float, default 0.01
            With "auto": the share of set cells below which "X" is a sparse
            matrix.

        Returns
        -------
        dict
            "ind" (index values), "X", "y", "w" (weights), "n_represents"
            (rows represented) and "props" (properties, or None).
        """
        self._requires_tree()
        if preprocessing_stage not in (None, "user", "auto"):
            raise ValueError(f"preprocessing_stage must be None, 'user' or 'auto', got {preprocessing_stage!r}")
        coreset = self._get_coreset_internal(tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to)
        if preprocessing_stage == "user":
            coreset["X"] = self.data_manager.convert_encoded_data_to_user(coreset["X"])
        elif preprocessing_stage == "auto":
            data, _, _ = self._apply_auto_processing(
                ind=coreset["ind"], X=coreset["X"], w=coreset["w"], y=coreset.get("y"),
                props=coreset.get("props"), sparse_threshold=sparse_threshold, allow_drop_rows=False)
            coreset["X"] = data["X_processed"]
        return coreset

    # ------------------------------------------------------------ models

    @telemetry
    def fit(self, tree_idx=0, level=0, seq_from=None, seq_to=None, model=None, preprocessing_stage=None,
            sparse_threshold=0.01, **model_params):
        """Fit a model on the coreset of one tree.

        Parameters
        ----------
        tree_idx : int, default 0
            Which tree: 0 is the tree of the first data tuning combination.
        level : int, default 0
            The tree level whose coreset is fitted (0: the head).
        seq_from, seq_to : str or datetime, optional
            Only the rows of this sequence range.
        model : estimator, optional
            An unfitted model to train; by default one of the service's
            model class.
        preprocessing_stage : {None, "user", "auto"}, optional
            How the coreset is prepared for the model (see `get_coreset`);
            by default the service's own choice for the model.
        sparse_threshold : float, default 0.01
            The share of set cells below which the prepared X is sparse.
        **model_params
            Keyword arguments for the model's constructor.

        Returns
        -------
        model
            The fitted model, also kept for `predict`.
        """
        if is_data(tree_idx):
            raise TypeError(FIT_TAKES_NO_DATA)
        self._requires_tree()
        self._fit_classes = None
        return self._fit(tree_idx=tree_idx, model=model, model_params=model_params,
                         coreset_params=self.coreset_params["training"],
                         sparse_threshold=sparse_threshold, level=level, seq_from=seq_from,
                         seq_to=seq_to, preprocessing_stage=preprocessing_stage)

    @telemetry
    def predict(self, X):
        """Predictions of the fitted model.

        The service's own encoding is applied first, and a classifier's
        predictions come back as the labels of the data.

        Parameters
        ----------
        X : pandas.DataFrame or array-like of shape (n_samples, n_features)
            A data frame (columns matched by name, other columns ignored) or
            an array in the form the service was built with.

        Returns
        -------
        numpy.ndarray of shape (n_samples,)
        """
        predictions = self._predict(self._model_input(X))
        classes = self._label_classes()
        if classes is None:
            return predictions
        return classes[np.asarray(predictions).astype(np.intp)]

    @telemetry
    def predict_proba(self, X):
        """Class probabilities of the fitted model.

        Parameters
        ----------
        X : pandas.DataFrame or array-like of shape (n_samples, n_features)
            As `predict` takes it.

        Returns
        -------
        numpy.ndarray of shape (n_samples, n_classes)
            One column per class of `classes_`.
        """
        return self._predict_proba(self._model_input(X))

    @telemetry
    def get_cleaning_samples(self, size=None, class_size=None, **kwargs):
        """The samples most likely to need cleaning (mislabelled or unusual
        rows), most important first.

        Parameters
        ----------
        size : int, optional
            How many samples to return.
        class_size : dict, optional
            For classification: how many samples of each class, by label
            (the value "all" takes every row of that class).
        **kwargs
            Further selection options of the tree's `get_cleaning_samples`
            (`ignore_indices`, `select_from_indices`, `ignore_seen_samples`, ...).

        Returns
        -------
        dict
            "idx" (index values), "X", "y" and "importance" of the samples.
        """
        self._requires_tree()
        size, class_size, classes, sample_all = self.validate_cleaning_samples_arguments(
            self.is_classification, size, class_size)
        return self.tree.get_cleaning_samples(size=size, class_size=class_size, classes=classes,
                                              sample_all=sample_all, **kwargs)

    # ------------------------------------------------------------ maintenance

    @telemetry
    def remove_samples(self, indices, force_resample_all=None, force_sensitivity_recalc=None,
                       force_do_nothing=False):
        """Remove rows from the store and from the samples of every tree.

        Parameters
        ----------
        indices : list or numpy.ndarray
            The index values of the rows to remove.
        force_resample_all : int, optional
            Re-sample every node from this level of the tree down (0 the head);
            the tree's own threshold when not given.
        force_sensitivity_recalc : int, optional
            Recompute the sensitivities of every node from this level down;
            the tree's own threshold when not given.
        force_do_nothing : bool, default False
            Only take the rows out: the nodes that held them are re-sampled by
            a later operation.

        Returns
        -------
        None
        """
        self._requires_tree()
        for tree in self.trees:
            tree.remove_samples(indices, force_resample_all, force_sensitivity_recalc, force_do_nothing)

    @telemetry
    def filter_out_samples(self, filter_function, force_resample_all=None, force_sensitivity_recalc=None,
                           force_do_nothing=False):
        """Remove the rows that `filter_function` selects, chunk by chunk.

        Parameters
        ----------
        filter_function : callable
            Called as ``filter_function(ind, X, y, props)`` with the index
            values, features (as stored: categories as codes), targets and
            properties of one chunk's rows (`y` and `props` may be None);
            returns the index values of the rows to remove.
        force_resample_all, force_sensitivity_recalc, force_do_nothing
            As for `remove_samples`.

        Returns
        -------
        None
        """
        self._requires_tree()
        self._requires_reads_by_node("filter_out_samples")
        if len(self.trees) == 1:
            self.tree.filter_out_samples(filter_function, force_resample_all, force_sensitivity_recalc,
                                         force_do_nothing)
            return
        # Each tree holds rows of its own, and a row leaves the shared store
        # with the first tree that selects it: every tree filters what it
        # holds, then all of them drop every row selected anywhere.
        selected = []

        def recording(ind, X, y, props):
            chosen = filter_function(ind, X, y, props)
            selected.append(np.asarray(chosen).ravel())
            return chosen

        for tree in self.trees:
            tree.filter_out_samples(recording, None, None, True)
        indices = np.concatenate(selected) if selected else np.array([])
        for tree in self.trees:
            tree.remove_samples(indices, force_resample_all, force_sensitivity_recalc, force_do_nothing)

    def _requires_reads_by_node(self, operation):
        """A NotImplementedError that says so when the store cannot read a
        leaf's rows back by node, before anything changes."""
        from tessaryn.data.manager import DataManagerBase

        dm = self.data_manager
        if getattr(type(dm), "_get_by_nodes", None) is DataManagerBase._get_by_nodes:
            raise NotImplementedError(
                f"{operation} is not supported on {type(dm).__name__}: it reads the rows of every "
                f"leaf back from the store by node, which this store does not do. Choose the rows "
                f"to drop yourself and remove them with remove_samples(indices), or build the "
                f"service on DataManagerHDF5, which supports {operation}")

    @telemetry
    def update_targets(self, indices, y, force_resample_all=None, force_sensitivity_recalc=None,
                       force_do_nothing=False):
        """Give rows new targets, in the store and in the samples of every tree.

        Parameters
        ----------
        indices : list or numpy.ndarray
            The index values of the rows.
        y : list or numpy.ndarray
            Their new targets (labels as the data gave them), in the order of
            `indices`.
        force_resample_all, force_sensitivity_recalc, force_do_nothing
            As for `remove_samples`.

        Returns
        -------
        None
        """
        self._requires_tree()
        if self.is_classification:
            _check_not_continuous(np.asarray(y))
        for tree in self.trees:
            tree.update_targets(indices, y, force_resample_all, force_sensitivity_recalc, force_do_nothing)

    @telemetry
    def update_features(self, indices, X, feature_names=None, force_resample_all=None,
                        force_sensitivity_recalc=None, force_do_nothing=False):
        """Give rows new feature values, in the store and in the samples of every tree.

        Parameters
        ----------
        indices : list or numpy.ndarray
            The index values of the rows.
        X : numpy.ndarray or pandas.DataFrame
            The new values, one row per index value; a frame's columns name the
            features it changes.
        feature_names : list of str, optional
            The features that the columns of `X` hold (the columns of a frame,
            else every feature); the other features keep their values.
        force_resample_all, force_sensitivity_recalc, force_do_nothing
            As for `remove_samples`.

        Returns
        -------
        None
        """
        import pandas as pd

        self._requires_tree()
        if isinstance(X, pd.DataFrame):
            if feature_names is None:
                feature_names = list(X.columns)
            else:
                X = X.loc[:, list(feature_names)]
            X = X.to_numpy()
        if feature_names is not None:
            feature_names = self._store_feature_names(feature_names)
        for tree in self.trees:
            tree.update_features(indices, X, feature_names, force_resample_all, force_sensitivity_recalc,
                                 force_do_nothing)

    def _store_feature_names(self, names):
        """The store's column names of the features `names` (the data's names)."""
        dm = self.data_manager
        own = [f.name for f in (dm.data_params.features or [])]
        cols = list(dm.features_cols)
        if len(own) != len(cols):
            return list(names)
        unknown = [n for n in names if n not in own and n not in cols]
        if unknown:
            raise ValueError(f"Unknown feature(s) {unknown}: the service's features are {own}")
        return [cols[own.index(n)] if n in own else n for n in names]

    @telemetry
    def set_seen_indication(self, seen_flag=True, indices=None):
        """Mark samples as seen, so that `get_cleaning_samples` skips them, or
        clear their marks.

        Parameters
        ----------
        seen_flag : bool, default True
            Mark (True) or clear the marks (False).
        indices : list or numpy.ndarray, optional
            The index values of the samples; every sample when not given.

        Returns
        -------
        None
        """
        self._requires_tree()
        for tree in self.trees:
            tree.set_seen_indication(seen_flag, indices)

    @telemetry
    def explain(self, X, model_scoring_function, tree_idx=0):
        """Explain the prediction for one row along the node models of a tree
        (the service must be built with a `node_train_function`).

        Parameters
        ----------
        X : numpy.ndarray or pandas.DataFrame
            One row, in the form `predict` takes (encoded as the service's
            store encodes it).
        model_scoring_function : callable
            Called as ``model_scoring_function(X, model)`` with the row and a
            node's model; returns the model's score for the row.
        tree_idx : int, default 0
            The tree to explain along.

        Returns
        -------
        tuple
            (metadata of the chosen leaf, explanation text, id text of the leaf).
        """
        self._requires_tree()
        return self.trees[tree_idx].explain(self._model_input(X), model_scoring_function)

    @telemetry
    def plot(self, dir_path=None, name=None, tree_idx=0):
        """Draw a tree and save it as a PNG file (needs Graphviz's ``dot``).

        Parameters
        ----------
        dir_path : str or path, optional
            An existing directory (the working directory when not given).
        name : str, optional
            The file's name, without extension.
        tree_idx : int, default 0
            The tree to draw.

        Returns
        -------
        pathlib.Path or str
            The path of the file written.
        """
        self._requires_tree()
        return self.trees[tree_idx].plot(dir_path, name)

    # ------------------------------------------------------------ saving

    @telemetry
    def save(self, dir_path=None, name=None, override=False):
        """Save the service into a new directory.

        Parameters
        ----------
        dir_path : str or path, optional
            The folder to save into (default: the working directory).
        name : str, optional
            The save's name (default: the class's save name).
        override : bool, default False
            Replace an earlier save of the same name instead of adding a
            new one beside it.

        Returns
        -------
        pathlib.Path
            The save directory, which `load` accepts.
        """
        self._requires_tree()
        tree_params = []
        for tree in self.trees:
            params = tree.get_params()
            # The node-model trainer is a constructor argument, not saved.
            params["model_train_function"] = None
            tree_params.append(params)
        trees = []
        for tree in self.trees:
            data = tree.get_tree_data(allow_pickle=False)
            if data is not None:
                # Node models are objects: they are not written.
                data = dict(data, models=[])
            trees.append(data)
        # The trees travel inside the save's parameters: a save that fails
        # while writing them leaves nothing that a load could take.
        service_params = {"tree_params": tree_params, TREE_DATA_KEY: trees}
        classes = self._label_classes() if self.model is not None else None
        if classes is not None:
            service_params[LABEL_CLASSES_KEY] = {"values": classes.tolist(), "dtype": classes.dtype.str}
        return self._save(dir_path, name, override, service_params=service_params, is_tree=True)

    @classmethod
    def load(cls, dir_path, name=None, *, data_manager=None, working_directory=None):
        """A service restored from a save.

        The save's "model.pickle" is a pickle, and loading it runs code: load
        only save directories from a trusted source.

        Parameters
        ----------
        dir_path : str or path
            The directory that `save` returned (or its
            "service_params.json"), or the folder the service was saved
            into; in that folder the newest save of `name` is loaded. Only
            the class that saved the service loads it (ValueError
            otherwise).
        name : str, optional
            The save's name (default: the class's save name).
        data_manager : data manager, optional
            A store to load the rows into instead of a new one like the
            saved service's.
        working_directory : str or path, optional
            The working directory of the loaded service.

        Returns
        -------
        service
            A new service of this class.
        """
        from pathlib import Path

        path = Path(dir_path)
        if not name and (path / _PARAMS_FILE).is_file():
            # the save directory itself, as save returned it
            dir_path, name = path.parent, path.name
        else:
            found = cls._resolve_load_dir(dir_path, name)
            if not (found / _PARAMS_FILE).is_file():
                raise FileNotFoundError(
                    f"No saved service in {str(path)!r}: give the directory that save() returned, or "
                    f"the folder it was saved into (with the save's name when it is not "
                    f"{cls._get_save_name()!r})")
        return cls._load(dir_path, name, data_manager=data_manager, working_directory=working_directory)

    def _post_load(self, load_dir):
        service_params = self.service_params if self.service_params is not None else {}
        # Read once, then dropped: a later save writes the trees anew.
        trees_data = service_params.pop(TREE_DATA_KEY, [])
        classes = service_params.pop(LABEL_CLASSES_KEY, None)
        if classes is not None and self.model is not None:
            from tessaryn.services.common import PreprocessingParams

            values = np.array(classes["values"], dtype=np.dtype(classes["dtype"]))
            self.preprocessing_info = dict(PreprocessingParams().to_dict(), **{LABEL_CLASSES_KEY: values})
        sample_params = service_params.get("tree_params") or []
        if not isinstance(trees_data, list) or len(trees_data) != len(sample_params):
            raise ValueError(f"The save in {load_dir} does not hold the data of its "
                             f"{len(sample_params)} tree(s)")
        trees = []
        for params, data in zip(sample_params, trees_data):
            trees.append(self._new_tree(params, len(trees_data), tree_data=data, chunk_by=self.chunk_by))
        tuning = (self.params or {}).get("data_tuning_params")
        given = tuning.get("coreset_size") if isinstance(tuning, dict) else getattr(tuning, "coreset_size", None)
        if tuning is not None and given is None:
            # The saved sizes are the ones the trees computed, not sizes the
            # user gave: capping them stays silent after the load as before.
            for tree in trees:
                tree._calculated_coreset_size = tree.coreset_size
        self.trees = trees
