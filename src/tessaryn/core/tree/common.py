"""Records shared by the coreset tree and the services that own trees.

- `TreeParams`: the build settings of one tree (chunk size, cores, leaf
  factor, node-model trainer, goal, memory limit, whether the coreset size
  may still change, whether every row of a chunk is stored).
- `ScoringFailCodes`: the codes that stand in for a node score when a node
  model cannot be scored, with their messages.
- `BUFFER_NODE_ID`: the node id of the buffer node, the node made of the rows
  of an incomplete last chunk.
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
