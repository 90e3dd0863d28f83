"""Small helpers of the data package.

`_update_col_indexes` renumbers feature positions after some feature columns
were moved out of the feature array (datetime features turned into
properties): a position keeps its order and drops by the number of moved
columns in front of it; the moved positions themselves are no longer
features and are left out.
"""

__all__ = ["_update_col_indexes"]


def _update_col_indexes(positions, moved_positions):
    """`positions` (in the user's feature numbering) renumbered in the numbering
    of the features left after `moved_positions` were taken out.

    >>> _update_col_indexes([0, 2, 5], [1, 3])
    [0, 1, 3]
    """
    moved = sorted(set(moved_positions or ()))
    result = []
    for p in positions:
        if p in moved:
            continue
        result.append(p - sum(1 for m in moved if m < p))
    return result
