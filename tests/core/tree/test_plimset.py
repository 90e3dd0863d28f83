"""Module constant and chunk records of the chunk layer."""
import copy
import pickle

from tessaryn.core.tree import plimset
from tessaryn.core.tree.common import BUFFER_NODE_ID


def test_buffer_node_id_matches_the_tree_constant():
    assert plimset.BUFFER_NODE_ID == BUFFER_NODE_ID == "buffer"


def test_records_defaults_order_and_mutability():
    p = plimset.ChunkSensitivitiesParams()
    assert (p.coreset_params, p.coreset_cls, p.coreset_size, p.chunk_id) == (None, None, 10, None)
    r = plimset.ChunkSensitivities()
    assert (r.coreset, r.params, r.removed_rows, r.n_features) == (None, None, None, None)

    p = plimset.ChunkSensitivitiesParams({"a": 1}, dict, 5, "c1")
    assert (p.coreset_params, p.coreset_cls, p.coreset_size, p.chunk_id) == ({"a": 1}, dict, 5, "c1")
    r = plimset.ChunkSensitivities(params=p)
    assert r.params is p
    p.coreset_size = 7
    assert r.params.coreset_size == 7


def test_records_pickle_and_copy():
    p = plimset.ChunkSensitivitiesParams(coreset_params={"k": 2}, coreset_size=3)
    for twin in (pickle.loads(pickle.dumps(p)), copy.deepcopy(p)):
        assert type(twin) is plimset.ChunkSensitivitiesParams and twin == p
