"""Records shared by the coreset tree and the services that own trees.

- `TreeParams`: the build settings of one tree (chunk size, cores, leaf
  factor, node-model trainer, goal, memory limit, whether the coreset size
  may still change, whether every row of a chunk is stored).
- `ScoringFailCodes`: the codes that stand in for a node score when a node
  model cannot be scored, with their messages.
- `BUFFER_NODE_ID`: the node id of the buffer node, the node made of the rows
  of an incomplete last chunk.

The tree's own record of one running build, `BuildSettings`, is made by the
tree and read by it and its chunk layer; it is not part of the public API.
"""
from dataclasses import dataclass, fields
from typing import Any, Callable, NamedTuple, Optional

__all__ = ["TreeParams", "ScoringFailCodes", "BUFFER_NODE_ID"]

BUFFER_NODE_ID = "buffer"


@dataclass
class TreeParams:
    """Build settings of a coreset tree."""

    chunk_size: Optional[int] = None
    num_cores: int = 1
    leaf_factor: int = 2
    model_train_function: Optional[Callable] = None
    model_train_function_params: Optional[dict] = None
    optimized_for: str = "training"
    max_memory_gb: Optional[int] = None
    is_mutable_coreset_size: Optional[bool] = None
    save_all: Optional[bool] = None
    coreset_size: Any = None

    def to_dict(self):
        """The fields as a new dictionary, in declaration order (values not copied)."""
        return {f.name: getattr(self, f.name) for f in fields(self)}


@dataclass(frozen=True)
class BuildSettings:
    """How one build of a tree runs: made by the tree when a build or partial
    build starts, read by the tree and its chunk layer while it runs, dropped
    when it ends.

    The settings fixed for the whole build are fields.  The sizes that follow
    the data while it arrives (rows per chunk, a coreset size still open) stay
    where saves and `get_params` read them, the tree's parameters: the record
    reads them there, so the tree and its chunk layer always see one value.
    """

    # the tree's parameters and sample parameters (the chunk size lives in
    # the former, the coreset size in both)
    tree_params: TreeParams
    sample_params: Any = None
    # whether chunks are built and placed by the worker threads of the task
    # manager (the data manager's n_jobs above 1)
    parallel: bool = False
    # the task manager's `max_workers` on the parallel road (None: the CPUs
    # the process may run on), else 1
    workers: Optional[int] = 1
    # the memory cap of the tree; None: the free memory, read when the sizes
    # are recomputed
    max_memory_gb: Optional[float] = None
    # the coreset dtype the sizes are computed for
    dtype: str = "float32"
    # per-class sample sizes exist (an empty mapping counts)
    class_size_exists: bool = False
    # per-class sample sizes and no total: the sizes are never recomputed
    class_sizes_fixed: bool = False
    # whether the chunk layer cuts with the tree's chunk size (not so for a
    # tree that is one of several sharing a store)
    layer_follows_tree: bool = True

    @property
    def chunk_size(self):
        """Rows per chunk, as the tree's parameters hold it now."""
        return self.tree_params.chunk_size

    @property
    def coreset_size(self):
        """The tree's coreset size, as its sample parameters hold it now."""
        return self.sample_params.coreset_size


class _FailCode(NamedTuple):
    code: int
    message: str


class ScoringFailCodes:
    """Why a node has no valid score; each member has a negative `code`."""

    train_model_absent = _FailCode(-1, "No model was trained for the node")
    function_score_too_low = _FailCode(-2, "The scoring function returned a value below 0")
    function_score_too_high = _FailCode(-3, "The scoring function returned a value above 1")
    function_call_failed = _FailCode(-4, "Calling the scoring function failed")

    code_to_message = {
        c.code: c.message
        for c in (train_model_absent, function_score_too_low, function_score_too_high, function_call_failed)
    }
