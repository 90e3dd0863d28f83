"""Base class of the coreset algorithms.

A coreset class supplies per-row sensitivities (`sensitivity(X, y, w)`, or its
own `compute_sensitivities`); this base samples rows with probability
proportional to them and weights each selected row by its weight over its
probability of being drawn, so that the weights of a sample estimate the total
weight of the data.  It keeps the targets of the rows it was built on, gives
the rows of highest sensitivity for cleaning, and exports and restores its
state as a dictionary.
"""
import numbers

import numpy as np

__all__ = ["CoresetBase", "unique"]


def unique(X, return_counts=False):
    """Sorted distinct values of `X`; with `return_counts`, also their counts."""
    return np.unique(np.asarray(X), return_counts=return_counts)


def _generator(random_state):
    """A NumPy Generator for `random_state`: an int seed gives a fresh generator
    seeded with it (the same seed, the same draws), a Generator is used as is."""
    if random_state is None:
        return np.random.default_rng()
    if isinstance(random_state, np.random.Generator):
        return random_state
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        return np.random.default_rng(int(random_state))
    raise TypeError(f"random_state must be None, an int or a numpy Generator, got {type(random_state).__name__}")


def _draw(rng, n, size, p):
    """`size` rows of `n` drawn with probabilities `p`: the draws of
    `rng.choice(n, size=size, replace=True, p=p)`, the generator left as that
    call leaves it, the passes over `p` run without holding the interpreter.
    Probabilities the fast draw does not take go to `choice` itself."""
    from tessaryn.core.coreset._sampling import draw_rows
    if (type(rng) is np.random.Generator and isinstance(p, np.ndarray) and p.dtype == np.float64
            and p.ndim == 1 and p.shape[0] == n):
        drawn = draw_rows(p, size, rng.random)
        if drawn is not None:
            return drawn
    return rng.choice(n, size=size, replace=True, p=p)


def _scan(s):
    """(all finite and non-negative, the number of rows above 0) of the
    sensitivities `s`, in one pass without holding the interpreter for a
    plain float64 vector."""
    if type(s) is np.ndarray and s.ndim == 1 and s.dtype == np.float64:
        from tessaryn.core.coreset._sampling import scan_sensitivities
        return scan_sensitivities(s)
    return (bool(np.all(np.isfinite(s)) and not np.any(s < 0)),
            int(np.count_nonzero(s > 0)))


_INT32_MAX = np.iinfo(np.int32).max


def _to_list(v):
    return v.tolist() if isinstance(v, np.ndarray) else v


class CoresetBase:
    """Sensitivity sampling, state export and restore for coreset classes."""

    _coreset_type = "unsupervised"
    _possible_sensitivities = []

    # state entries restored as NumPy arrays
    _array_state = ("sensitivities", "idxs", "weights", "y", "target_rows")
    # state entries written by to_dict (besides the sensitivities)
    _state_keys = ("n_samples", "idxs", "weights", "y", "sample_kwargs", "estimation_params_")
    # one value per row that only the sampling of a build reads: a coreset
    # that keeps its selection only lets them go once it has sampled
    _sampling_row_state = ("sensitivities", "w")
    # the targets of every row: a coreset that keeps its selection only
    # keeps them for the rows it selected (`target_rows`)
    _target_row_state = ("y",)

    def __init__(self, *, random_state=None):
        self.random_state = random_state
        self._algorithm = None
        self.sensitivities = None
        self.idxs = None
        self.weights = None
        self.w = None
        self.y = None
        self.target_rows = None
        self.n_samples = None
        self.sample_kwargs = {"coreset_size": None}
        self.estimation_params_ = None
        self.safe_mode = False
        self.keep_selected_only = False
        self.sensitivity_kwargs = {}

    # ------------------------------------------------------------ basics
    @property
    def algorithm(self):
        return self._algorithm

    @algorithm.setter
    def algorithm(self, value):
        self._algorithm = value

    def sensitivity(self, X, y=None, w=None):
        """The sensitivity of each row of `X`: how much the row can matter to
        the cost of the model the coreset is for.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like of shape (n_samples,), optional
            The target of each row, for coreset classes that use it.
        w : array-like of shape (n_samples,), optional
            A weight per row (default: 1 each).

        Returns
        -------
        numpy.ndarray of shape (n_samples,)
            One non-negative, finite sensitivity per row.

        Raises
        ------
        NotImplementedError
            On this base class: each coreset class supplies its own.
        """
        raise NotImplementedError

    def compute_sensitivities(self, X, y=None, w=None):
        """Compute and keep the sensitivities of the rows of `X` (an empty
        vector for no rows), ready for `sample`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like of shape (n_samples,), optional
            The target of each row, for coreset classes that use it.
        w : array-like of shape (n_samples,), optional
            A weight per row (default: 1 each).

        Returns
        -------
        self
        """
        if X.shape[0] > 0:
            self.sensitivities = np.asarray(self.sensitivity(X, y, w), dtype=float)
        else:
            self.sensitivities = np.empty(0, dtype=np.float64)
        return self

    def _check_estimation_requirements(self):
        if getattr(self, "estimation_params_", None) is None:
            raise ValueError("Estimation is not possible: no estimation parameters were computed "
                             "(build the coreset with estimation enabled first)")
        used = getattr(self, "_estimation_algorithm_used", None)
        if used is not None and used != self.algorithm:
            raise ValueError(f"Estimation parameters were computed with algorithm {used!r}, "
                             f"not with the current {self.algorithm!r}")

    # ------------------------------------------------------------ build
    def build(self, X, y=None, w=None, new_state=None, from_coresets=None, **sample_kwargs):
        """Compute (or restore) the sensitivities of X and sample the coreset.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows.
        y : array-like of shape (n_samples,), optional
            The target.
        w : array-like of shape (n_samples,), optional
            A weight per row (default: 1 each).
        new_state : dict, optional
            A state that `to_dict` exported: its sensitivities are taken
            instead of computed.
        from_coresets : list of coresets, optional
            The coresets of the parts of X, for coreset classes that
            estimate from them.
        **sample_kwargs
            Sampling options, as `sample` takes them (`coreset_size`, ...).

        Returns
        -------
        self
        """
        if y is not None and np.ndim(y) == 0:
            # build(X, 500) reads 500 as the targets
            raise TypeError(f"y must be the targets of X (an array) or None, got {y!r}; the "
                            f"coreset size is a keyword: build(X, coreset_size={y!r})")
        self.n_samples = X.shape[0]
        self.w = None if w is None else np.asarray(w, dtype=float)
        if new_state is not None and new_state.get("sensitivities") is not None:
            self.set_state(new_state)
            self.n_samples = X.shape[0]
        else:
            self.compute_sensitivities(X, y, w)
        # the rows' own targets, whatever a restored state carried
        self._keep_targets(y)
        self.sample_kwargs = dict(self.sample_kwargs)
        self.sample_kwargs.update(sample_kwargs)
        self.sample_kwargs.setdefault("coreset_size", None)
        kw = {k: self.sample_kwargs.get(k) for k in ("coreset_size", "deterministic_size")}
        for k, default in (("keep_duplicates", False), ("sum_to_previous", False),
                           ("det_weights_behaviour", "keep"), ("order", "sort")):
            kw[k] = self.sample_kwargs.get(k, default)
        if self.n_samples == 0:
            self.idxs, self.weights = np.empty(0, dtype=np.intp), np.empty(0)
        else:
            self.idxs, self.weights = self.sample(**kw)
        if self.keep_selected_only:
            self._drop_sampling_row_state()
        return self

    def _drop_sampling_row_state(self):
        """Let go of the per-row values only sampling reads (a coreset that
        keeps its selection only never samples again without a new build,
        which computes or restores them), and of the targets of the rows it
        did not select.  A sample without rows keeps the first row's target:
        the tree falls back to that row.  The positions of the selected rows
        are kept as 32-bit integers when the rows of the build are fewer
        than 2**31."""
        for key in self._sampling_row_state:
            setattr(self, key, None)
        idxs = self.idxs
        if (type(idxs) is np.ndarray and idxs.dtype.kind == "i" and idxs.dtype.itemsize > 4
                and isinstance(self.n_samples, numbers.Integral) and 0 <= self.n_samples <= _INT32_MAX):
            self.idxs = idxs.astype(np.int32)
        if self.target_rows is not None or self.y is None:
            return
        idxs = self.idxs if self.idxs is not None else np.empty(0, dtype=np.intp)
        if type(idxs) is not np.ndarray or idxs.dtype.kind not in "iu":
            idxs = np.asarray(idxs, dtype=np.intp)
        if not idxs.shape[0]:
            rows = np.zeros(1 if len(self.y) else 0, dtype=np.intp)
        elif idxs is self.idxs and bool(np.all(idxs[1:] > idxs[:-1])):
            # a sorted selection without repeats is its own row list (both
            # are replaced, never changed in place)
            rows = idxs
        else:
            rows = np.unique(idxs)
        for key in self._target_row_state:
            v = getattr(self, key, None)
            if v is not None:
                setattr(self, key, np.asarray(v)[rows])
        self.target_rows = rows

    def rebuild(self, X, y=None, w=None, new_state=None, idxs_removed=None, random_state=None,
                **sample_kwargs):
        """Sample again over the rows `X` that are left after the rows at the
        positions `idxs_removed` (in the rows of the last build) went away.

        The sensitivities are those of the rows given, computed again (or taken
        from `new_state`); the sampling is that of `build`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows that are left.
        y : array-like of shape (n_samples,), optional
            Their targets.
        w : array-like of shape (n_samples,), optional
            Their weights (default: 1 each).
        new_state : dict, optional
            A state that `to_dict` exported: its sensitivities are taken
            instead of computed.
        idxs_removed : array-like of int, optional
            The positions, in the rows of the last build, of the rows that
            went away.
        random_state : int or numpy.random.Generator, optional
            A new seed or generator for the draws; by default the coreset's
            own.
        **sample_kwargs
            Sampling options, as `sample` takes them (`coreset_size`, ...).

        Returns
        -------
        self
        """
        if random_state is not None:
            self.random_state = random_state
        return self.build(X, y, w, new_state=new_state, **sample_kwargs)

    def _keep_targets(self, y):
        """Keep the targets of the rows the coreset is built on (a copy, so that
        a caller changing its array later does not change them)."""
        self.y = None if y is None else np.array(y).reshape(-1)
        self.target_rows = None

    @classmethod
    def from_dict(cls, state_dict, **params):
        """A new coreset of this class holding the state `to_dict` exported.

        Parameters
        ----------
        state_dict : dict
            The state, as `to_dict` returns it.
        **params
            Constructor arguments of the new coreset.

        Returns
        -------
        CoresetBase
            The new coreset.
        """
        return cls(**params).set_state(state_dict)

    def get_index_weights(self):
        """The sample of the last build.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray)
            The positions of the selected rows (None before a build) and
            their weights.
        """
        return self.idxs, self.weights

    def clear(self):
        """Forget the sensitivities, the sample and the targets, freeing their
        memory; the coreset's parameters stay."""
        self.sensitivities = None
        self.idxs = None
        self.weights = None
        self.y = None
        self.target_rows = None

    # ------------------------------------------------------------ cleaning
    def _selected(self, values):
        if values is None or self.idxs is None:
            return None
        return np.asarray(values)[np.asarray(self.idxs, dtype=np.intp)]

    def _selected_targets(self, values):
        """`values`, one per row of the build or, once narrowed, one per row
        of `target_rows`, at the selected samples."""
        rows = getattr(self, "target_rows", None)
        if values is None or rows is None or self.idxs is None:
            return self._selected(values)
        rows = np.asarray(rows, dtype=np.intp)
        return np.asarray(values)[np.searchsorted(rows, np.asarray(self.idxs, dtype=np.intp))]

    def get_y_decoded_selected(self):
        """The targets of the selected samples, in the order of `idxs` (None
        when the coreset was built without targets)."""
        return self._selected_targets(self.y)

    def get_sensitivities_selected(self):
        """The sensitivities of the selected samples, in the order of `idxs`
        (None when the coreset keeps no sensitivities)."""
        return self._selected(self.sensitivities)

    def get_cleaning_samples(self, size=None, class_size=None, sample_all=None):
        """Positions and sensitivities of the rows worth a look, highest
        sensitivity first (ties in row order).

        `size`: that many rows of highest sensitivity.  `class_size` ({class:
        count}): per class, that many of its rows of highest sensitivity;
        `sample_all` (classes): every row of those classes.  Quotas and the
        sample-all classes are taken first; `size`, when given with them, adds
        that many rows of the rest.  Never more rows than there are.

        Parameters
        ----------
        size : int, optional
            How many rows of highest sensitivity to give (besides the class
            quotas).
        class_size : dict, optional
            {class: count}: per class, that many of its rows of highest
            sensitivity.
        sample_all : iterable, optional
            Classes whose rows are all given.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray)
            The positions of the rows, in the rows of the last build, and
            their sensitivities, highest first.

        Raises
        ------
        ValueError
            When the coreset holds no sensitivities (build it first), `size`
            or a class count is not a non-negative integer, or class quotas
            are asked of a coreset built without targets.
        """
        if self.sensitivities is None:
            raise ValueError("The coreset holds no sensitivities: build it first")
        s = np.asarray(self.sensitivities, dtype=float).reshape(-1)
        n = s.shape[0]
        if size is not None and (isinstance(size, (bool, np.bool_)) or not isinstance(size, numbers.Integral)
                                 or size < 0):
            raise ValueError(f"size must be a non-negative integer or None, got {size!r}")
        # highest first; NaN ranks last, ties keep row order
        key = np.where(np.isnan(s), -np.inf, s)
        ranked = np.argsort(-key, kind="stable")
        chosen = np.zeros(n, dtype=bool)
        if class_size or sample_all:
            if self.y is None or len(self.y) != n or getattr(self, "target_rows", None) is not None:
                raise ValueError("Class quotas need the targets of the rows the coreset was built on")
            y_ranked = np.asarray(self.y)[ranked]
            for c, count in (class_size or {}).items():
                if isinstance(count, (bool, np.bool_)) or not isinstance(count, numbers.Integral) or count < 0:
                    raise ValueError(f"class_size of class {c!r} must be a non-negative integer, got {count!r}")
                chosen[ranked[y_ranked == c][:int(count)]] = True
            for c in sample_all or ():
                chosen[ranked[y_ranked == c]] = True
        if size:
            rest = ranked[~chosen[ranked]]
            chosen[rest[:int(size)]] = True
        order = ranked[chosen[ranked]]
        return order.astype(np.intp), s[order]

    # ------------------------------------------------------------ sampling
    def _row_weights(self, n):
        w = getattr(self, "w", None)
        if w is None or len(w) != n:
            return np.ones(n)
        return np.asarray(w, dtype=float)

    def sample(self, *, coreset_size=None, deterministic_size=None, keep_duplicates=False,
               sum_to_previous=False, det_weights_behaviour="keep", order="sort"):
        """Draw `coreset_size` rows with probability proportional to sensitivity.

        Returns (idxs, weights); a selected row's weight is its data weight over
        its expected number of draws, so the weights estimate the total weight.
        `deterministic_size` (a count, or a fraction of coreset_size) takes the
        rows of highest sensitivity first; with det_weights_behaviour "keep" they
        keep their own weight.  `keep_duplicates` keeps one entry per draw;
        `sum_to_previous` rescales the weights to the total data weight;
        `order` "sort" sorts by row index, None keeps the drawing order.

        Parameters
        ----------
        coreset_size : int or float, optional
            The number of draws (a float below 1: a share of the rows); a row
            drawn more than once is one row with the summed weight, so fewer
            rows come back. By default the size given to `build`.
        deterministic_size : int or float, optional
            Rows taken by highest sensitivity before drawing.
        keep_duplicates : bool, default False
            One entry per draw instead of one per row.
        sum_to_previous : bool, default False
            Rescale the weights to the total data weight.
        det_weights_behaviour : str, default "keep"
            The weights of the rows taken by sensitivity: "keep" their own
            weight; any other value scales them as drawn rows are scaled.
        order : {"sort", None}, default "sort"
            Sort by row index, or keep the drawing order.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray)
            The positions of the selected rows and their weights.
        """
        if coreset_size is None:
            coreset_size = self.sample_kwargs.get("coreset_size")
        if coreset_size is None:
            raise ValueError("coreset_size is required")
        s = np.asarray(self.sensitivities, dtype=float)
        n = s.shape[0]
        if self.n_samples is None:
            self.n_samples = n
        wrow = self._row_weights(n)
        valid, positive = _scan(s)
        if not valid:
            raise ValueError("sensitivities must be finite and non-negative")
        size = int(coreset_size)
        if size >= positive:
            # the sample would hold every row worth sampling: take them all
            idxs = np.flatnonzero(s > 0)
            return idxs.astype(np.intp), wrow[idxs].copy()

        det = np.empty(0, dtype=np.intp)
        if deterministic_size:
            n_det = (int(round(deterministic_size * size)) if isinstance(deterministic_size, float)
                     else int(deterministic_size))
            n_det = max(0, min(n_det, size))
            if n_det:
                det = np.argsort(-s, kind="stable")[:n_det]
        n_taken = det.shape[0]
        rest = size - n_taken
        p = s.copy()
        idxs, weights = det.astype(np.intp), wrow[det].copy()
        if n_taken:
            p[det] = 0.0
            if det_weights_behaviour != "keep":
                weights[:] = wrow[det] * (s[det] / s.sum()) * size
        total_p = p.sum()
        # rows in ascending order, each once, as they come out of the draw
        in_order = False
        if rest > 0 and total_p > 0:
            p /= total_p
            rng = _generator(self.random_state)
            drawn = _draw(rng, n, rest, p)
            if keep_duplicates:
                rows, counts = drawn, np.ones(rest)
            elif order == "sort":
                rows, counts = np.unique(drawn, return_counts=True)
                in_order = not n_taken
            else:
                rows, first, counts = np.unique(drawn, return_index=True, return_counts=True)
                o = np.argsort(first, kind="stable")
                rows, counts = rows[o], counts[o]
            # mass of the drawn part that the deterministic rows do not cover
            w_rest = counts * wrow[rows] / (rest * p[rows])
            if n_taken:
                idxs = np.concatenate([idxs, rows.astype(np.intp)])
                weights = np.concatenate([weights, w_rest])
            else:
                idxs, weights = rows.astype(np.intp), w_rest
            weights = self._calibrate_weights(idxs, weights, n_taken, wrow)
        if sum_to_previous and weights.sum() > 0:
            weights = weights * (wrow.sum() / weights.sum())
        if order == "sort" and not in_order:
            o = np.argsort(idxs, kind="stable")
            idxs, weights = idxs[o], weights[o]
        return idxs, weights

    def _calibrate_weights(self, idxs, weights, n_taken, wrow):
        """The weights of a sample, adjusted once drawn: `idxs` and `weights`
        the sample, its first `n_taken` entries the rows taken by sensitivity,
        the rest drawn; `wrow` the weight of every row.  As drawn here:
        unchanged."""
        return weights

    # ------------------------------------------------------------ state
    def to_dict(self, with_important=True, to_list=True, sensi_only=False, use_keep_selected_only=True):
        """The coreset's state as a dictionary, which `set_state` and
        `from_dict` restore.

        Parameters
        ----------
        with_important : bool, default True
            Include the sensitivities of every row.
        to_list : bool, default True
            Give arrays as lists (for JSON); False keeps NumPy arrays.
        sensi_only : bool, default False
            Give the sensitivities alone.
        use_keep_selected_only : bool, default True
            Leave the sensitivities out when the coreset keeps its selection
            only.

        Returns
        -------
        dict
            The state.
        """
        conv = _to_list if to_list else (lambda v: v)
        if sensi_only:
            return {"sensitivities": conv(self.sensitivities)}
        d = {}
        for key in self._state_keys:
            v = getattr(self, key, None)
            d[key] = dict(v) if isinstance(v, dict) else conv(v)
        if getattr(self, "target_rows", None) is not None:
            # the targets are those of these rows only
            d["target_rows"] = conv(self.target_rows)
        if with_important and not (use_keep_selected_only and self.keep_selected_only):
            d["sensitivities"] = conv(self.sensitivities)
        return d

    def set_state(self, state_dict):
        """Restore a state that `to_dict` exported.

        Parameters
        ----------
        state_dict : dict
            The state; its entries replace the coreset's own.

        Returns
        -------
        self
        """
        for key, value in state_dict.items():
            if key in self._array_state and value is not None:
                value = np.asarray(value)
            elif isinstance(value, dict):
                value = dict(value)
            setattr(self, key, value)
        return self

    def union(self, coresets):
        """A coreset whose sample is the samples of `coresets` side by side,
        the row indices of each shifted past the rows of the ones before.

        Parameters
        ----------
        coresets : iterable of CoresetBase
            Built coresets, in the order of their rows.

        Returns
        -------
        CoresetBase
            A new coreset of this class holding the joined samples.
        """
        out = type(self).__new__(type(self))
        CoresetBase.__init__(out, random_state=self.random_state)
        idxs, weights, offset = [], [], 0
        for c in coresets:
            if c.idxs is not None:
                idxs.append(np.asarray(c.idxs, dtype=np.intp) + offset)
                weights.append(np.asarray(c.weights, dtype=float))
            offset += c.n_samples or 0
        out._algorithm = self._algorithm
        out.n_samples = offset
        out.idxs = np.concatenate(idxs) if idxs else np.empty(0, dtype=np.intp)
        out.weights = np.concatenate(weights) if weights else np.empty(0)
        return out
