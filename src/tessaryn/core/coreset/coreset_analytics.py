"""`CoresetAnalytics`: the coreset of the analytics service.

Rows without targets, sampled with uniform sensitivities.
"""
from tessaryn.core.coreset.trevoni import CoresetUniform

__all__ = ["CoresetAnalytics"]


class CoresetAnalytics(CoresetUniform):
    """A sampling coreset over rows without targets (uniform sensitivities)."""
