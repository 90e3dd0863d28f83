"""Sampling settings of the coresets of a tree.

`CoresetSampleParams` holds what every node coreset is sampled with: the
coreset size (a number of rows, a fraction of the rows, or None to let the
build decide), the deterministic part, the fairness mode and the classes to
take whole.  `CoresetSampleParamsClassification` adds per-class sample
sizes.  `to_dict()` gives the keyword arguments of a coreset's sampling.
"""
from dataclasses import dataclass, fields
from typing import Any, Optional

__all__ = ["CoresetSampleParams", "CoresetSampleParamsClassification"]


@dataclass
class CoresetSampleParams:
    """Sampling settings of a coreset; every field is optional.

    Parameters
    ----------
    coreset_size : int or float, default None
        Samples per node coreset: a number of rows, a fraction of the rows
        (a float below 1), or None to let the build choose.
    deterministic_size : float, default None
        The part of the coreset taken deterministically (the rows of highest
        sensitivity) rather than sampled.
    fair : default None
        The fairness mode of classification sampling.
    sample_all : list, default None
        Classes whose rows are all taken.

    Examples
    --------
    >>> from tessaryn import CoresetSampleParams
    >>> CoresetSampleParams(coreset_size=500).to_dict()
    {'coreset_size': 500, 'deterministic_size': None, 'fair': None, 'sample_all': None}
    """

    coreset_size: Any = None
    deterministic_size: Any = None
    fair: Any = None
    sample_all: Optional[list] = None

    def to_dict(self):
        """The fields as a new dictionary, in declaration order."""
        return {f.name: getattr(self, f.name) for f in fields(self)}


@dataclass
class CoresetSampleParamsClassification(CoresetSampleParams):
    """Sampling settings of a classification coreset; every field is optional.

    Parameters
    ----------
    coreset_size : int or float, default None
        Samples per node coreset: a number of rows, a fraction of the rows
        (a float below 1), or None to let the build choose.
    deterministic_size : float, default None
        The part of the coreset taken deterministically (the rows of highest
        sensitivity) rather than sampled.
    fair : default None
        The fairness mode of classification sampling.
    sample_all : list, default None
        Classes whose rows are all taken.
    class_size : dict, default None
        {class: count}: the number of samples of each class named.
    """

    class_size: Optional[dict] = None
