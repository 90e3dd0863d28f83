"""Coreset algorithms and the coreset tree.

Re-exports the classification coresets that the coreset tree recognises.
"""
from tessaryn.core.coreset.coreset_lg import CoresetLG
from tessaryn.core.coreset.coreset_rivex import CoresetRIVEX
