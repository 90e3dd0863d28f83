"""Small helpers of the data package.

`_update_col_indexes` renumbers feature positions after some feature columns
were moved out of the feature array (datetime features turned into
properties): a position keeps its order and drops by the number of moved
columns in front of it; the moved positions themselves are no longer
features and are left out.

`_compose_missing_params` gives the missing-value replacement of every
feature, by column position, that the data parameters fix in advance; the
data parameters describe none, so every entry is None and the preprocessing
computes its replacements from the data.
"""

__all__ = ["_update_col_indexes", "_compose_missing_params"]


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


def _compose_missing_params(data_params, data_params_internal):
    """The missing-value replacement of each feature of `data_params`, indexed
    by the feature's column position (None: computed from the data)."""
    return [None] * len(data_params.features or ())
