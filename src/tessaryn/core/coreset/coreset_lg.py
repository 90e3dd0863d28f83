"""Coreset for logistic regression.

A classification coreset whose sensitivities give every class the same
share of the total: a row's sensitivity is its weight over its class's total
weight.  `algorithm` and `solver` are kept as given ("unified" is the
algorithm that a tree optimised for cleaning switches to the "cleaning"
solver).
"""
import numpy as np

from tessaryn.core.coreset._base import CoresetBase

__all__ = ["CoresetLG", "ClassBalancedCoreset", "class_balanced_sensitivity"]


def class_balanced_sensitivity(y, w=None):
    """Per-row sensitivity: the row's weight over the total weight of its class."""
    y = np.asarray(y)
    n = y.shape[0]
    w = np.ones(n) if w is None else np.asarray(w, dtype=float)
    if n == 0:
        return np.empty(0)
    _, inverse = np.unique(y, return_inverse=True)
    totals = np.bincount(inverse.ravel(), weights=w)
    with np.errstate(divide="ignore", invalid="ignore"):
        s = np.where(totals[inverse] > 0, w / totals[inverse], 0.0)
    return s


# The constructor parameters of the class-balanced coresets, written once
# for each class's docstring.
CLASS_BALANCED_PARAMETERS = """
    Parameters
    ----------
    algorithm : str, default "unified"
        The sensitivity algorithm ("unified" or "lightweight"); a tree
        optimised for cleaning switches a "unified" coreset to the
        "cleaning" solver.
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
    __doc__ = """Classification coreset with class-balanced sensitivities: each class
    gets the same share of the total, a row's share its weight over its
    class's total weight.
    """ + CLASS_BALANCED_PARAMETERS

    _coreset_type = "classification"
    _possible_sensitivities = ["unified", "lightweight"]
    _target_row_state = ("y", "y_encoded")

    def __init__(self, *, algorithm="unified", solver=None, class_weight=None, random_state=None,
                 **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self._algorithm = algorithm
        self.solver = solver
        self.class_weight = class_weight
        self.sensitivity_kwargs = sensitivity_kwargs

    def sensitivity(self, X, y=None, w=None):
        """The sensitivity of each row: its weight over the total weight of its
        class.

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
            When `y` is not given.
        """
        if y is None:
            raise ValueError(f"{type(self).__name__} needs the targets y")
        return class_balanced_sensitivity(y, w)

    def _keep_targets(self, y):
        """Keep the targets, and their classes as positions in the sorted
        class list (`classes_`, `y_encoded`)."""
        super()._keep_targets(y)
        if self.y is None:
            self.classes_, self.y_encoded = None, None
        else:
            self.classes_, inverse = np.unique(self.y, return_inverse=True)
            self.y_encoded = inverse.reshape(-1)

    def _decode_classes(self, y_encoded):
        """The class labels of the encoded targets `y_encoded`."""
        return self.classes_[np.asarray(y_encoded, dtype=np.intp)]


class CoresetLG(ClassBalancedCoreset):
    __doc__ = """Coreset for logistic regression (classification), with class-balanced
    sensitivities.
    """ + CLASS_BALANCED_PARAMETERS
