"""Marker mixins of the tree services.

A tree service states what it learns by its bases: the unsupervised and the
supervised mixins set `_is_supervised`, the classifier mixin sets
`_is_classification`; `EstimationMixin` marks a service that keeps what
estimation needs.
"""

__all__ = ["CoresetTreeServiceUnsupervisedMixin", "CoresetTreeServiceSupervisedMixin",
           "CoresetTreeServiceClassifierMixin", "EstimationMixin"]


class CoresetTreeServiceUnsupervisedMixin:
    """A service that learns without a target."""

    _is_supervised = False


class CoresetTreeServiceSupervisedMixin:
    """A service that learns a target."""

    _is_supervised = True


class CoresetTreeServiceClassifierMixin:
    """A service whose target is a class."""

    _is_classification = True


class EstimationMixin:
    """A service that keeps what estimation needs."""
