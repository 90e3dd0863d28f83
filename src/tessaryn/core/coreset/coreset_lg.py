"""Coreset for logistic regression.

A classification coreset that samples rows by one of two sensitivities:

- "unified" (the default): 95% of the draws go uniformly over the rows (by
  their weights) and 5% are shared equally among the classes.  A rare class
  gets several times the rows a uniform sample gives it (a class of 3% of
  the rows about 5% of a binary sample, one of 0.5% about 3%), which lifts
  the ranking of it (AUC), while the sample stays close enough to the data
  that a model trained on it keeps the accuracy and calibration of one
  trained on a uniform sample of the same size.
- "lightweight": every class gets the same share of the draws, whatever its
  size (a row's sensitivity is its weight over its class's total weight).
  The most rows of a rare class, at the price of accuracy and calibration
  when one class is rare.

Whatever drew them, the weights of the drawn rows of each class are scaled
to sum to the weight of the rows of that class they were drawn from, so a
sample of rows weighted 1 sums, per class, to the class's rows.  A row's
sensitivity is proportional to its weight, so a father in a coreset tree,
sampling from its children's weighted samples, keeps the same mixture over
the rows they stand for.  `solver` is kept as given ("unified" is the
algorithm that a tree optimised for cleaning switches to the "cleaning"
solver).
"""
import numpy as np

from tessaryn.core.coreset._base import CoresetBase

__all__ = ["CoresetLG", "ClassBalancedCoreset", "class_balanced_sensitivity", "mixed_sensitivity"]

# The share of the draws of the "unified" sensitivity that go uniformly over
# the rows; the rest is shared equally among the classes.
UNIFORM_SHARE = 0.95


def _class_totals(y, w):
    """(the class position of each row, the total weight of each class)."""
    _, inverse = np.unique(y, return_inverse=True)
    inverse = inverse.ravel()
    return inverse, np.bincount(inverse, weights=w)


def _row_weights(y, w):
    n = np.asarray(y).shape[0]
    if w is None:
        return np.ones(n)
    w = np.asarray(w, dtype=float).reshape(-1)
    if w.shape[0] != n:
        raise ValueError(f"w has {w.shape[0]} weights for {n} targets: give one weight per row")
    return w


def _balanced(y, w):
    """(each row's weight over its class's total weight, the number of
    classes of some weight)."""
    inverse, totals = _class_totals(y, w)
    with np.errstate(divide="ignore", invalid="ignore"):
        s = np.where(totals[inverse] > 0, w / totals[inverse], 0.0)
    return s, int(np.count_nonzero(totals > 0))


def class_balanced_sensitivity(y, w=None):
    """Per-row sensitivity: the row's weight over the total weight of its class."""
    y = np.asarray(y)
    w = _row_weights(y, w)
    if y.shape[0] == 0:
        return np.empty(0)
    return _balanced(y, w)[0]


def mixed_sensitivity(y, w=None, uniform_share=UNIFORM_SHARE):
    """Per-row sensitivity of a mixture: `uniform_share` of the total goes to
    the rows in proportion to their weights, the rest is shared equally
    among the classes (within a class, in proportion to the weights).  The
    sensitivities sum to 1 (0 for rows of no weight at all)."""
    y = np.asarray(y)
    w = _row_weights(y, w)
    if y.shape[0] == 0:
        return np.empty(0)
    total = w.sum()
    if not total > 0:
        return np.zeros(y.shape[0])
    balanced, n_classes = _balanced(y, w)
    return uniform_share * (w / total) + (1.0 - uniform_share) * (balanced / n_classes)


# The sensitivity of each algorithm.
SENSITIVITIES = {"unified": mixed_sensitivity, "lightweight": class_balanced_sensitivity}


# The constructor parameters of the classification coresets, written once
# for each class's docstring.
CLASS_BALANCED_PARAMETERS = """
    Parameters
    ----------
    algorithm : str, default "unified"
        The sensitivity: "unified", 95% of the draws uniform over the rows
        and 5% shared equally among the classes; "lightweight", every class
        the same share.  A tree optimised for cleaning switches a "unified"
        coreset to the "cleaning" solver.
    solver : str, optional
        The solver, kept as given ("cleaning" when a tree optimised for
        cleaning sets it).
    class_weight : dict, optional
        {class: factor}: the weights of each class's rows are multiplied by
        its factor before sampling.
    random_state : int or numpy.random.Generator, optional
        The seed or generator of the draws (the same seed, the same sample).
    **sensitivity_kwargs
        Further options, kept for the sensitivity computation.
    """


class ClassBalancedCoreset(CoresetBase):
    __doc__ = """Classification coreset: rows drawn by a mixture of a uniform share
    and a share split equally among the classes ("unified"), or by equal
    class shares alone ("lightweight"); the weights of each class's drawn
    rows sum to the weight of that class's rows.
    """ + CLASS_BALANCED_PARAMETERS

    _coreset_type = "classification"
    _possible_sensitivities = ["unified", "lightweight"]
    _target_row_state = ("y", "y_encoded")
    # the targets `y_encoded` was computed from, let go with the other row
    # values that only sampling reads
    _sampling_row_state = CoresetBase._sampling_row_state + ("_encoded_targets",)

    def __init__(self, *, algorithm="unified", solver=None, class_weight=None, random_state=None,
                 **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self._check_algorithm(algorithm)
        self._algorithm = algorithm
        self.solver = solver
        self.class_weight = class_weight
        self.sensitivity_kwargs = sensitivity_kwargs

    def _check_algorithm(self, algorithm):
        if not isinstance(algorithm, str) or algorithm not in SENSITIVITIES:
            raise ValueError(f"{type(self).__name__}: algorithm must be one of {self._possible_sensitivities}, "
                             f"got {algorithm!r}; \"unified\" (the default) keeps the accuracy of a "
                             f"uniform sample, \"lightweight\" gives every class the same share")

    def sensitivity(self, X, y=None, w=None):
        """The sensitivity of each row, by the coreset's algorithm:
        "unified", 0.95 x the row's weight over the total weight plus 0.05
        x its weight over its class's total weight over the number of
        classes; "lightweight", its weight over its class's total weight.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows (only their number matters).
        y : array-like of shape (n_samples,)
            The class of each row; required.
        w : array-like of shape (n_samples,), optional
            A weight per row (default: 1 each).

        Returns
        -------
        numpy.ndarray of shape (n_samples,)
            The sensitivities.

        Raises
        ------
        ValueError
            When `y` is not given, or the algorithm is not one of
            "unified" and "lightweight".
        """
        if y is None:
            raise ValueError(f"{type(self).__name__} needs the targets y")
        self._check_algorithm(self.algorithm)
        return SENSITIVITIES[self.algorithm](y, w)

    def _calibrate_weights(self, idxs, weights, n_taken, wrow):
        """Scale the weights of the drawn rows of each class so that, with the
        rows taken by sensitivity, they sum to the weight of the class's
        rows.  A class none of whose rows were drawn keeps what it has."""
        y = self.y
        if y is None or len(y) != wrow.shape[0] or getattr(self, "target_rows", None) is not None:
            return weights
        inverse = getattr(self, "y_encoded", None)
        if inverse is None or getattr(self, "_encoded_targets", None) is not y:
            # the targets were set since they were encoded
            inverse = _class_totals(np.asarray(y), wrow)[0]
        inverse = np.asarray(inverse, dtype=np.intp)
        totals = np.bincount(inverse, weights=wrow)
        classes = inverse[idxs]
        k = totals.shape[0]
        drawn = np.zeros(idxs.shape[0], dtype=bool)
        drawn[n_taken:] = True
        taken_sum = np.bincount(classes[~drawn], weights=weights[~drawn], minlength=k)
        drawn_sum = np.bincount(classes[drawn], weights=weights[drawn], minlength=k)
        wanted = totals - taken_sum
        with np.errstate(divide="ignore", invalid="ignore"):
            factor = np.where((drawn_sum > 0) & (wanted > 0), wanted / drawn_sum, 1.0)
        out = np.array(weights, dtype=float)
        out[drawn] *= factor[classes[drawn]]
        return out

    def _keep_targets(self, y):
        """Keep the targets, and their classes as positions in the sorted
        class list (`classes_`, `y_encoded`)."""
        super()._keep_targets(y)
        if self.y is None:
            self.classes_, self.y_encoded = None, None
        else:
            self.classes_, inverse = np.unique(self.y, return_inverse=True)
            self.y_encoded = inverse.reshape(-1)
        self._encoded_targets = self.y

    @property
    def y(self):
        """The targets of the rows of the build (of `target_rows` only, once
        narrowed)."""
        d = self.__dict__
        if d.get("_y_from_classes"):
            return d["classes_"][np.asarray(d["y_encoded"], dtype=np.intp)]
        return d.get("y")

    @y.setter
    def y(self, value):
        # kept under its own name, so that the attributes read as before
        self.__dict__["y"] = value
        self.__dict__.pop("_y_from_classes", None)

    def _drop_sampling_row_state(self):
        """Let go of the per-row values only sampling reads; the classes of
        the selected rows are kept in the narrowest unsigned integers that
        hold their positions in `classes_`, and targets of booleans, integers
        or text, which those classes give back exactly, as those classes
        alone."""
        super()._drop_sampling_row_state()
        encoded, classes = getattr(self, "y_encoded", None), getattr(self, "classes_", None)
        if encoded is None or classes is None or self.target_rows is None:
            return
        dtype = np.min_scalar_type(max(len(classes) - 1, 0))
        self.y_encoded = encoded = np.asarray(encoded).astype(dtype, copy=False)
        y = self.y
        if (type(y) is np.ndarray and y.dtype.kind in "biuSU" and type(classes) is np.ndarray
                and classes.dtype == y.dtype and encoded.shape == y.shape):
            decoded = classes[np.asarray(encoded, dtype=np.intp)]
            if np.array_equal(decoded, y):
                self.__dict__["y"] = None
                self.__dict__["_y_from_classes"] = True

    def _decode_classes(self, y_encoded):
        """The class labels of the encoded targets `y_encoded`."""
        return self.classes_[np.asarray(y_encoded, dtype=np.intp)]


class CoresetLG(ClassBalancedCoreset):
    __doc__ = """Coreset for logistic regression (classification).
    """ + CLASS_BALANCED_PARAMETERS
