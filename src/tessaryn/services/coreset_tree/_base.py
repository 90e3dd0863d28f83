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
import inspect
import itertools

import numpy as np

from tessaryn.services._vostrel import CoresetServiceBase, DataManagerT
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


class CoresetTreeService(CoresetServiceBase):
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
        for tree, stream in zip(self.trees, itertools.tee(datasets, len(self.trees))):
            tree.buffer_node = None
            tree.partial_build(stream)
        if rows is not None and all(tree.buffer_node is None for tree in self.trees):
            # every buffered row went into a leaf
            self.data_manager.clear_buffer()

    def _build_internal(self, datasets, **build_params):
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
            tree.build(stream)
            trees.append(tree)
        self.trees = trees

    def _get_coreset_internal(self, tree_idx=0, level=0, purpose=None, **kw):
        self._requires_tree()
        passed = {k: kw[k] for k in _CORESET_KEYWORDS if k in kw}
        return self.trees[tree_idx].get_coreset(level=level, purpose=purpose, **passed)

    # ------------------------------------------------------------ building

    @telemetry
    def build(self, X, y=None, indices=None, *, sample_weight=None, copy=False, **params):
        """Build the trees from arrays (or iterables of array chunks); returns the service."""
        import pandas as pd

        if isinstance(X, (pd.DataFrame, pd.Series)):
            raise ValueError(f"All arrays must be numpy arrays. Found array of type {type(X).__name__}: "
                             f"build takes NumPy arrays; call build_from_df for pandas data frames")
        return self._build(self._convert_build_params(X, y, indices, sample_weight), copy=copy, **params)

    @telemetry
    def build_from_df(self, datasets, target_datasets=None, *, copy=False, **params):
        """Build the trees from data frames; returns the service."""
        return self._build_from_df(datasets, target_datasets, copy=copy, **params)

    @telemetry
    def build_from_file(self, file_path, target_file_path=None, *, reader_f=None, reader_kwargs=None,
                        **params):
        """Build the trees from the frames read from files; returns the service."""
        return self._build_from_file(file_path, target_file_path, reader_f=reader_f,
                                     reader_kwargs=reader_kwargs, **params)

    @telemetry
    def get_coreset(self, tree_idx=0, level=0, seq_from=None, seq_to=None):
        """The coreset of tree `tree_idx` at `level`: a dictionary with "ind", "X",
        "y", "w", "n_represents" and "props"."""
        self._requires_tree()
        return self._get_coreset_internal(tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to)

    # ------------------------------------------------------------ models

    @telemetry
    def fit(self, tree_idx=0, level=0, seq_from=None, seq_to=None, model=None, preprocessing_stage=None,
            sparse_threshold=0.01, **model_params):
        """Fit a model on the coreset of tree `tree_idx` at `level`."""
        if hasattr(tree_idx, "shape") and hasattr(tree_idx, "ndim"):
            raise TypeError("fit takes no data: the model is trained on the service's coreset. "
                            "Build the service first (build, build_from_df or build_from_file), "
                            "then call fit() with model keyword arguments only; predict(X) takes "
                            "the data to predict.")
        self._requires_tree()
        return self._fit(tree_idx=tree_idx, model=model, model_params=model_params,
                         coreset_params=self.coreset_params["training"],
                         sparse_threshold=sparse_threshold, level=level, seq_from=seq_from,
                         seq_to=seq_to, preprocessing_stage=preprocessing_stage)

    @telemetry
    def predict(self, X):
        """Predictions of the fitted model."""
        return self._predict(X)

    @telemetry
    def predict_proba(self, X):
        """Class probabilities of the fitted model."""
        return self._predict_proba(X)

    @telemetry
    def get_cleaning_samples(self, size=None, class_size=None, **kwargs):
        """The samples most likely to need cleaning, by importance; further
        keywords go to the tree's selection."""
        self._requires_tree()
        size, class_size, classes, sample_all = self.validate_cleaning_samples_arguments(
            self.is_classification, size, class_size)
        return self.tree.get_cleaning_samples(size=size, class_size=class_size, classes=classes,
                                              sample_all=sample_all, **kwargs)

    # ------------------------------------------------------------ model selection

    def _get_default_preprocessing_stage(self, preprocessing_stage, model):
        """The preprocessing stage of a fit: the given one, else "auto"."""
        return "auto" if preprocessing_stage is None else preprocessing_stage

    def _selection_data(self, tree_idx, level, preprocessing_stage, sparse_threshold, model,
                        seq_from=None, seq_to=None):
        """(X, y, w, params, preprocessing_info) of a tree's coreset, prepared
        as a fit prepares it."""
        self._requires_tree()
        params = {"level": 0 if level is None else level, "seq_from": seq_from, "seq_to": seq_to,
                  "preprocessing_stage": preprocessing_stage}
        coreset = self._get_coreset_internal(tree_idx=tree_idx, purpose="fit", **params)
        hook = self._prepare_encoded_data
        try:
            extended = "calc_replacements" in inspect.signature(hook).parameters
        except (TypeError, ValueError):
            extended = False
        fp = getattr(self, "fit_params", None) or {}
        if extended:
            encoded = hook(X=coreset["X"], y=coreset.get("y"), weights=coreset["w"], model=model,
                           params=params, calc_replacements=bool(fp.get("refine") or fp.get("resample")),
                           model_params={}, sparse_threshold=sparse_threshold)
        else:
            encoded = hook(X=coreset["X"], y=coreset.get("y"), weights=coreset["w"], params=params)
        _, X, y, w = encoded["data"]
        return X, y, w, params, encoded["preprocessing_info"]

    def _train_one(self, X, y, w, model, params, preprocessing_info, sparse_threshold, model_params):
        """A model trained through the fitting hook (a given model is cloned)."""
        from sklearn.base import clone

        return self._fit_internal(X, y, w, model=None if model is None else clone(model), params=params,
                                  preprocessing_info=preprocessing_info, sparse_threshold=sparse_threshold,
                                  **model_params)

    @staticmethod
    def _score(model, X, y, w, scoring):
        if scoring is None:
            try:
                return float(model.score(X, y, sample_weight=w))
            except TypeError:
                return float(model.score(X, y))
        if isinstance(scoring, str):
            from sklearn.metrics import get_scorer

            return float(get_scorer(scoring)(model, X, y, sample_weight=w))
        return float(scoring(model, X, y))

    @staticmethod
    def _rows(data, idx):
        X, y, w = data
        return X[idx], (None if y is None else np.asarray(y)[idx]), np.asarray(w)[idx]

    def _validate_split(self, data, splits, model, scoring, return_model, verbose, params,
                        preprocessing_info, sparse_threshold, model_params):
        scores, models = [], []
        for k, (train, test) in enumerate(splits):
            Xt, yt, wt = self._rows(data, train)
            fitted = self._train_one(Xt, yt, wt, model, params, preprocessing_info, sparse_threshold,
                                     model_params)
            score = self._score(fitted, *self._rows(data, test), scoring)
            if verbose:
                print(f"split {k}: score {score}")
            scores.append(score)
            models.append(fitted)
        return (scores, models) if return_model else scores

    @telemetry
    def cross_validate(self, tree_idx=0, level=None, model=None, scoring=None, return_model=False,
                       verbose=0, preprocessing_stage=None, sparse_threshold=0.01, **model_params):
        """Five-fold cross validation on the coreset of tree `tree_idx`: the
        list of scores, with the trained models when `return_model`."""
        from sklearn.model_selection import KFold

        X, y, w, params, info = self._selection_data(tree_idx, level, preprocessing_stage,
                                                     sparse_threshold, model)
        n = X.shape[0]
        splits = KFold(n_splits=min(5, n), shuffle=True, random_state=0).split(np.arange(n))
        return self._validate_split((X, y, w), splits, model, scoring, return_model, verbose, params,
                                    info, sparse_threshold, model_params)

    @telemetry
    def holdout_validate(self, tree_idx=0, level=None, validation_size=0.2, model=None, scoring=None,
                         return_model=False, verbose=0, preprocessing_stage=None, sparse_threshold=0.01,
                         **model_params):
        """Hold-out validation on the coreset of tree `tree_idx`, a
        `validation_size` share of its rows held out: a list of one score,
        with the trained model when `return_model`."""
        X, y, w, params, info = self._selection_data(tree_idx, level, preprocessing_stage,
                                                     sparse_threshold, model)
        n = X.shape[0]
        n_val = min(n - 1, max(1, int(round(float(validation_size) * n))))
        order = np.random.default_rng(0).permutation(n)
        splits = [(order[n_val:], order[:n_val])]
        return self._validate_split((X, y, w), splits, model, scoring, return_model, verbose, params,
                                    info, sparse_threshold, model_params)

    @telemetry
    def seq_dependent_validate(self, tree_idx=0, level=None, seq_train_from=None, seq_train_to=None,
                               seq_validate_from=None, seq_validate_to=None, model=None, scoring=None,
                               return_model=False, verbose=0, preprocessing_stage=None,
                               sparse_threshold=0.01, **model_params):
        """Training on the coreset of one sequence range, validation on that of
        another: a list of one score, with the trained model when
        `return_model`."""
        X, y, w, params, info = self._selection_data(tree_idx, level, preprocessing_stage,
                                                     sparse_threshold, model, seq_train_from, seq_train_to)
        fitted = self._train_one(X, y, w, model, params, info, sparse_threshold, model_params)
        Xv, yv, wv, _, _ = self._selection_data(tree_idx, level, preprocessing_stage, sparse_threshold,
                                                model, seq_validate_from, seq_validate_to)
        scores = [self._score(fitted, Xv, yv, wv, scoring)]
        return (scores, [fitted]) if return_model else scores

    @telemetry
    def grid_search(self, param_grid, tree_indices=None, level=None, validation_method="cross validation",
                    model=None, scoring=None, refit=True, verbose=0, preprocessing_stage=None,
                    sparse_threshold=0.01, error_score=np.nan, validation_size=0.2, seq_train_from=None,
                    seq_train_to=None, seq_validate_from=None, seq_validate_to=None, n_jobs=None):
        """Every parameter combination of `param_grid` validated on each tree of
        `tree_indices` (None: all): (best parameters, data frame of the mean
        scores), and the model refitted with the best ones when `refit`."""
        import pandas as pd
        from sklearn.model_selection import ParameterGrid

        self._requires_tree()
        methods = ("cross validation", "hold-out validation", "seq-dependent validation")
        if validation_method not in methods:
            raise ValueError(f"validation_method must be one of {list(methods)}, got {validation_method!r}")
        trees = range(len(self.trees)) if tree_indices is None else tree_indices
        rows, candidates = [], []
        for tree_idx in trees:
            for combo in ParameterGrid(param_grid):
                try:
                    if validation_method == "cross validation":
                        scores = CoresetTreeService.cross_validate(
                            self, tree_idx=tree_idx, level=level, model=model, scoring=scoring,
                            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
                            **combo)
                    elif validation_method == "hold-out validation":
                        scores = CoresetTreeService.holdout_validate(
                            self, tree_idx=tree_idx, level=level, validation_size=validation_size,
                            model=model, scoring=scoring, preprocessing_stage=preprocessing_stage,
                            sparse_threshold=sparse_threshold, **combo)
                    else:
                        scores = CoresetTreeService.seq_dependent_validate(
                            self, tree_idx=tree_idx, level=level, seq_train_from=seq_train_from,
                            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
                            seq_validate_to=seq_validate_to, model=model, scoring=scoring,
                            preprocessing_stage=preprocessing_stage, sparse_threshold=sparse_threshold,
                            **combo)
                    score = float(np.mean(scores))
                except Exception:
                    if isinstance(error_score, str) and error_score == "raise":
                        raise
                    score = error_score
                if verbose:
                    print(f"tree {tree_idx} {combo}: {score}")
                rows.append(dict(combo, tree_idx=tree_idx, score=score))
                candidates.append((tree_idx, combo))
        scores = pd.DataFrame(rows)
        valid = scores["score"].astype(float)
        if valid.isna().all():
            raise ValueError("Every parameter combination failed to train")
        best_tree, best = candidates[int(np.nanargmax(valid.to_numpy()))]
        best = dict(best)
        if not refit:
            return best, scores
        fitted = CoresetTreeService.fit(self, tree_idx=best_tree,
                                        level=0 if level is None else level, model=model,
                                        preprocessing_stage=preprocessing_stage,
                                        sparse_threshold=sparse_threshold, **best)
        return best, scores, fitted

    # ------------------------------------------------------------ saving

    @telemetry
    def save(self, dir_path=None, name=None, override=False):
        """Save the service into a new directory of `dir_path`; returns it."""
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
        return self._save(dir_path, name, override, service_params=service_params, is_tree=True)

    @classmethod
    def load(cls, dir_path, name=None, *, data_manager=None, working_directory=None):
        """A service restored from the save directory in `dir_path`.

        The save's "model.pickle" is a pickle, and loading it runs code: load
        only save directories from a trusted source."""
        return cls._load(dir_path, name, data_manager=data_manager, working_directory=working_directory)

    def _post_load(self, load_dir):
        service_params = self.service_params if self.service_params is not None else {}
        # Read once, then dropped: a later save writes the trees anew.
        trees_data = service_params.pop(TREE_DATA_KEY, [])
        sample_params = service_params.get("tree_params") or []
        if not isinstance(trees_data, list) or len(trees_data) != len(sample_params):
            raise ValueError(f"The save in {load_dir} does not hold the data of its "
                             f"{len(sample_params)} tree(s)")
        trees = []
        for params, data in zip(sample_params, trees_data):
            trees.append(self._new_tree(params, len(trees_data), tree_data=data, chunk_by=self.chunk_by))
        self.trees = trees
