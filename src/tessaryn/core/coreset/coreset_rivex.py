"""Coreset for decision-tree classification.

Shares the class-balanced sensitivities of the logistic-regression coreset;
a separate class, so that a tree recognises the one it was given.
"""
from tessaryn.core.coreset.coreset_lg import ClassBalancedCoreset

__all__ = ["CoresetRIVEX"]


class CoresetRIVEX(ClassBalancedCoreset):
    """Coreset for decision-tree classification."""
