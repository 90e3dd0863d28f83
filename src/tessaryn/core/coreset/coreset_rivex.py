"""Coreset for decision-tree classification.

Shares the class-balanced sensitivities of the logistic-regression coreset;
a separate class, so that a tree recognises the one it was given.
"""
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.coreset.coreset_lg import class_balanced_sensitivity

__all__ = ["CoresetRIVEX"]


class CoresetRIVEX(CoresetBase):
    """Coreset for decision-tree classification."""

    _coreset_type = "classification"
    _possible_sensitivities = ["unified", "lightweight"]

    def __init__(self, *, algorithm="unified", solver=None, class_weight=None, random_state=None,
                 **sensitivity_kwargs):
        super().__init__(random_state=random_state)
        self._algorithm = algorithm
        self.solver = solver
        self.class_weight = class_weight
        self.sensitivity_kwargs = sensitivity_kwargs

    def sensitivity(self, X, y=None, w=None):
        if y is None:
            raise ValueError("CoresetRIVEX needs the targets y")
        return class_balanced_sensitivity(y, w)
