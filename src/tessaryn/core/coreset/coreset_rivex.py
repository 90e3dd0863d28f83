"""Coreset for decision-tree classification.

Shares the sensitivities and weights of the logistic-regression coreset; a
separate class, so that a tree recognises the one it was given.
"""
from tessaryn.core.coreset.coreset_lg import CLASS_BALANCED_PARAMETERS, ClassBalancedCoreset

__all__ = ["CoresetRIVEX"]


class CoresetRIVEX(ClassBalancedCoreset):
    __doc__ = """Coreset for decision-tree classification.
    """ + CLASS_BALANCED_PARAMETERS
