"""`CoresetAnalytics`: the coreset of the analytics service.

Rows without targets, sampled with uniform sensitivities.
"""
from tessaryn.core.coreset.trevoni import CoresetUniform

__all__ = ["CoresetAnalytics"]


class CoresetAnalytics(CoresetUniform):
    """A sampling coreset over rows without targets (uniform sensitivities).

    Parameters
    ----------
    algorithm : str, default "uniform"
        "uniform" (the same sensitivity for every row) or "kmeans"
        (sensitivity grows with the size of the row's k-means cluster).
    random_state : int or numpy.random.Generator, optional
        Seed of the sampling.
    det_weights_behaviour : str, default "auto"
        Sampling default, used when a build or a `sample` call does not give
        its own.
    deterministic_size : float, optional
        Sampling default, as `det_weights_behaviour`.
    is_classification : bool, default False
        Whether the rows carry class targets.
    **sensitivity_kwargs
        Passed to the sensitivity function.
    """
