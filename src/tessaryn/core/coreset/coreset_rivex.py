"""Coreset for decision-tree classification.

Shares the class-balanced sensitivities of the logistic-regression coreset;
a separate class, so that a tree recognises the one it was given.
"""
from tessaryn.core.coreset.coreset_lg import ClassBalancedCoreset

__all__ = ["CoresetRIVEX"]


class CoresetRIVEX(ClassBalancedCoreset):
    """Coreset for decision-tree classification, with class-balanced
    sensitivities.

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
