"""The coreset tree and its chunk layer.

`TreeOptimizedFor` is re-exported from `tessaryn.core.tree.tree`, loaded on
first use so that importing a sibling module (the chunk layer, the tree
utilities) does not load the whole tree.
"""

__all__ = ["TreeOptimizedFor"]


def __getattr__(name):
    if name == "TreeOptimizedFor":
        from tessaryn.core.tree.tree import TreeOptimizedFor

        return TreeOptimizedFor
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
