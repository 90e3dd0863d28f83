"""Model selection of the tree services: validation and grid search.

`ModelSelectionMixin` gives `CoresetTreeService` its model-selection
operations (`cross_validate`, `holdout_validate`, `seq_dependent_validate`,
`grid_search`).  Every model is trained through the fitting hook
`_fit_internal` on the coreset of a tree, prepared as a fit prepares it, and
none of them is kept on the service; scores come from `scoring` (a scorer
name or a callable (model, X, y)), else from the model's own weighted
`score`.

The mixin relies on what the tree service provides: `trees`,
`_requires_tree`, `_get_coreset_internal`, `_prepare_encoded_data`,
`_fit_internal` and `fit`.
"""
import inspect

import numpy as np

from tessaryn.utils import telemetry, user_warning

__all__ = ["ModelSelectionMixin"]


class ModelSelectionMixin:
    """Validation and grid search on the coresets of a tree service's trees."""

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
        self._fit_classes = None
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
        """Five-fold cross validation on the coreset of one tree.

        Parameters
        ----------
        tree_idx : int, default 0
            Which tree: 0 is the tree of the first data tuning combination.
        level : int, optional
            The tree level whose coreset is used (default: the head).
        model : estimator, optional
            An unfitted model; by default one of the service's model class.
        scoring : str or callable, optional
            A scikit-learn scorer name, or a callable (model, X, y); by
            default the model's own weighted `score`.
        return_model : bool, default False
            Also return the trained models.
        verbose : int, default 0
            Print progress when above 0.
        preprocessing_stage : {None, "user", "auto"}, optional
            How the coreset is prepared for the model (see `get_coreset`).
        sparse_threshold : float, default 0.01
            The share of set cells below which the prepared X is sparse.
        **model_params
            Keyword arguments for the model's constructor.

        Returns
        -------
        list of float, or (list of float, list of models)
            The scores, with the trained models when `return_model`.
        """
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
        """Hold-out validation on the coreset of one tree.

        Parameters
        ----------
        tree_idx : int, default 0
            Which tree: 0 is the tree of the first data tuning combination.
        level : int, optional
            The tree level whose coreset is used (default: the head).
        validation_size : float, default 0.2
            The share of the coreset's rows held out for validation.
        model : estimator, optional
            An unfitted model; by default one of the service's model class.
        scoring : str or callable, optional
            A scikit-learn scorer name, or a callable (model, X, y); by
            default the model's own weighted `score`.
        return_model : bool, default False
            Also return the trained models.
        verbose : int, default 0
            Print progress when above 0.
        preprocessing_stage : {None, "user", "auto"}, optional
            How the coreset is prepared for the model (see `get_coreset`).
        sparse_threshold : float, default 0.01
            The share of set cells below which the prepared X is sparse.
        **model_params
            Keyword arguments for the model's constructor.

        Returns
        -------
        list of float, or (list of float, list of models)
            The scores, with the trained models when `return_model`.
        """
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
        another.

        Parameters
        ----------
        tree_idx : int, default 0
            Which tree: 0 is the tree of the first data tuning combination.
        level : int, optional
            The tree level whose coreset is used (default: the head).
        seq_train_from, seq_train_to : str or datetime, optional
            The sequence range trained on.
        seq_validate_from, seq_validate_to : str or datetime, optional
            The sequence range validated on.
        model : estimator, optional
            An unfitted model; by default one of the service's model class.
        scoring : str or callable, optional
            A scikit-learn scorer name, or a callable (model, X, y); by
            default the model's own weighted `score`.
        return_model : bool, default False
            Also return the trained models.
        verbose : int, default 0
            Print progress when above 0.
        preprocessing_stage : {None, "user", "auto"}, optional
            How the coreset is prepared for the model (see `get_coreset`).
        sparse_threshold : float, default 0.01
            The share of set cells below which the prepared X is sparse.
        **model_params
            Keyword arguments for the model's constructor.

        Returns
        -------
        list of float, or (list of float, list of models)
            The scores, with the trained models when `return_model`.
        """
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
        """Every parameter combination of `param_grid` validated on each tree.

        Parameters
        ----------
        param_grid : dict or list of dicts
            Model parameters to try, as scikit-learn's `ParameterGrid` takes them.
        tree_indices : list of int, optional
            The trees to try (default: all).
        level : int, optional
            The tree level whose coreset is used (default: the head).
        validation_method : str, default "cross validation"
            "cross validation", "hold-out validation" or
            "seq-dependent validation".
        model : estimator, optional
            An unfitted model; by default one of the service's model class.
        scoring : str or callable, optional
            A scikit-learn scorer name, or a callable (model, X, y).
        refit : bool, default True
            Fit the best combination afterwards and return the model too.
        verbose : int, default 0
            Print each combination's score when above 0.
        preprocessing_stage : {None, "user", "auto"}, optional
            How the coreset is prepared for the model (see `get_coreset`).
        sparse_threshold : float, default 0.01
            The share of set cells below which the prepared X is sparse.
        error_score : float or "raise", default nan
            The score of a combination that fails to train, or "raise".
        validation_size : float, default 0.2
            For hold-out validation: the share of rows held out.
        seq_train_from, seq_train_to, seq_validate_from, seq_validate_to : str or datetime, optional
            For sequence-dependent validation: the ranges trained and
            validated on.
        n_jobs : int, optional
            Accepted for scikit-learn compatibility and ignored: combinations
            run one after the other.  A value other than None is warned about.

        Returns
        -------
        tuple
            (best parameters, data frame of the mean scores), and the model
            refitted with the best parameters when `refit`.
        """
        import pandas as pd
        from sklearn.model_selection import ParameterGrid

        # The tree service's own operations, not a subclass's: the service
        # class imports this module, so it is looked up at call time.
        from tessaryn.services.coreset_tree._base import CoresetTreeService

        self._requires_tree()
        if n_jobs is not None:
            user_warning(f"grid_search ignores n_jobs={n_jobs!r}: the combinations run one after the other")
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
