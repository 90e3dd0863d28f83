"""Small helpers shared by the coreset tree and the services.

- `to_ndarray`: an array-like as a NumPy array (an array itself unchanged).
- `weight_processing`: the final weights of a coreset taken from a tree.
"""
import numpy as np

__all__ = ["to_ndarray", "weight_processing"]


def to_ndarray(arr):
    """`arr` itself when it is a NumPy array, otherwise `np.array(arr)`."""
    if isinstance(arr, np.ndarray):
        return arr
    return np.array(arr)


def weight_processing(w, sum_orig_weights=None, y=None, class_weight=None, is_classification=False,
                      inverse_class_weight=True):
    """The final coreset weights, always as a new floating-point array.

    For a classification coreset sampled with class weights (`class_weight`, a
    dictionary from class to weight) and `inverse_class_weight` set, each
    weight is divided by its class's weight, taking the class weighting of the
    sampling back out; classes without an entry keep their weights.
    `sum_orig_weights` is accepted for the callers' sake and not used.
    """
    out = np.array(w, dtype=float, copy=True)
    if is_classification and class_weight and inverse_class_weight and y is not None and len(out):
        y = np.asarray(y)
        for cls, cw in class_weight.items():
            if cw:
                out[y == cls] /= cw
    return out
