"""ChunkLayer maintenance: updating buffered rows, rebuilding chunk nodes and
filtering indices over stored chunks and the buffer."""
import numpy as np
import pytest

from _support import assert_survived, run_python, type_message
from tessaryn.core.tree import plimset
from tessaryn.core.tree.plimset import ChunkLayer
from tessaryn.data.common import Dataset
from tessaryn.data.manager import DataManagerMem


class Parent:
    def update_build_params(self):
        pass


class DM(DataManagerMem):
    """A memory manager with removed indices and stored chunks."""

    def __init__(self, removed=(), stored=None):
        super().__init__()
        self.removed = list(removed)
        self.stored = stored or {}
        self.asked = []

    def _get_removed(self):
        return np.array(self.removed)

    def _get_by_nodes(self, nodes, as_df=False, with_props=False, with_removed=False):
        self.asked.append((list(nodes), with_props))
        return self.stored[nodes[0]]


def rows(ind, n_features=2, y=True):
    ind = np.asarray(ind)
    n = len(ind)
    X = np.arange(n * n_features, dtype=float).reshape(n, n_features)
    return Dataset(ind, X, np.arange(n, dtype=float) if y else None)


@pytest.fixture
def layer():
    return ChunkLayer(DM(), [], 100, Parent())


# ---------------------------------------------------------------- update_buffer

def test_update_without_buffered_rows_does_nothing(layer):
    layer.update_buffer([1], X=np.zeros((5, 5)), y="anything")
    assert layer.buffer is None


def test_update_targets_by_index(layer):
    layer._add_to_buffer(Dataset(np.array([3, 5, 7]), np.zeros((3, 2)), np.array([1.0, 2.0, 3.0])))
    layer.update_buffer([7, 3], y=[70, 30])
    assert layer.buffer.y.tolist() == [30.0, 2.0, 70.0] and layer.buffer.X.tolist() == [[0, 0]] * 3


def test_update_features_only(layer):
    layer._add_to_buffer(rows([3, 5, 7]))
    layer.update_buffer(np.array([5]), X=np.array([[9.0, 8.0]]))
    assert layer.buffer.X.tolist() == [[0, 1], [9, 8], [4, 5]] and layer.buffer.y.tolist() == [0, 1, 2]


@pytest.mark.parametrize("buffer_ind, given, expected_y", [
    (["a", "b", "c"], ["c", "zz"], [0, 1, 10]),              # texts; unknown index ignored
    ([3, 5, 7], [7.0, 3.0], [20, 1, 10]),                     # float indices match integers
    ([3, 5, 3], [3], [10, 1, 10]),                            # every buffered row of the index
    ([3, 5, 7], [5, 5], [0, 20, 2]),                          # the last value of a repeated index
    ([2**53, 2**53 + 1, 1], [2**53 + 1], [0, 10, 2]),         # large integers stay exact
])
def test_update_matching(layer, buffer_ind, given, expected_y):
    layer._add_to_buffer(rows(buffer_ind))
    layer.update_buffer(given, y=np.arange(10, 10 * (len(given) + 1), 10))
    assert layer.buffer.y.tolist() == expected_y


def test_the_callers_arrays_are_copied_once_then_written_in_place(layer):
    data = rows([1, 2, 3])
    X_before, y_before = data.X.copy(), data.y.copy()
    layer._add_to_buffer(data)
    layer.update_buffer([2], X=[[5.0, 5.0]], y=[9.0])
    np.testing.assert_array_equal(data.X, X_before)
    np.testing.assert_array_equal(data.y, y_before)
    held = layer.get_buffer()
    layer.update_buffer([3], y=[7.0])
    assert held.y.tolist() == [0.0, 9.0, 7.0] and layer.buffer.y is held.y


def test_cut_chunks_keep_their_rows_when_the_rest_is_updated(layer):
    layer.chunk_size = 2
    nodes = []
    layer._create_node = lambda dset, node_id=None, leaf_node_index=None: nodes.append(dset) or dset
    layer._add_to_buffer(rows([1, 2]))  # joined below: the layer's own memory
    list(layer.process([rows([3, 4, 5])], create_buffer=False))
    chunk_X = [d.X.copy() for d in nodes]
    layer.update_buffer([5], X=[[-1.0, -1.0]])
    assert [d.X.tolist() for d in nodes] == [x.tolist() for x in chunk_X]
    assert layer.buffer.X.tolist() == [[-1.0, -1.0]]


@pytest.mark.parametrize("X, y, error", [
    ([[1.0, 2.0, 3.0]], [5.0], ValueError),          # X of the wrong width, y fine
    ([[1.0, 2.0]], [5.0, 6.0], ValueError),          # more targets than indices
    ([[1.0, 2.0], [3.0, 4.0]], None, ValueError),    # more feature rows than indices
    ([[1.0, 2.0]], ["not a number"], ValueError),    # a target that does not convert
    ([1.0, 2.0], None, ValueError),                  # one-dimensional X
])
def test_nothing_is_written_unless_everything_fits(layer, X, y, error):
    layer._add_to_buffer(rows([1, 2]))
    layer._add_to_buffer(rows([3]))
    before = [f.copy() for f in layer.buffer[:3]]
    with pytest.raises(error):
        layer.update_buffer([2], X=X, y=y)
    for f, b in zip(layer.buffer[:3], before):
        np.testing.assert_array_equal(f, b)


def test_targets_for_a_buffer_without_targets(layer):
    layer._add_to_buffer(rows([1, 2], y=False))
    with pytest.raises(TypeError, match="no targets"):
        layer.update_buffer([1], y=[1.0])


def test_a_buffer_whose_fields_disagree_with_its_indices_is_refused():
    # rows are written by position: a buffer with more indices than rows
    # must never be written past its end
    result = run_python("""
        import numpy as np
        from tessaryn.core.tree.plimset import ChunkLayer
        from tessaryn.data.common import Dataset

        layer = ChunkLayer(None)
        layer.set_buffer(Dataset(np.arange(10**6), np.zeros((3, 2)), np.zeros(3)))
        for kwargs in ({"y": [1.0]}, {"X": [[1.0, 1.0]]}):
            try:
                layer.update_buffer([10**6 - 1], **kwargs)
            except ValueError as e:
                print(e)
    """)
    assert_survived(result)
    assert result.stdout.splitlines() == ["The buffered y has 3 rows for 1000000 indices",
                                          "The buffered X has 3 rows for 1000000 indices"], result.stderr


def test_buffered_indices_whose_length_disagrees_with_their_values_are_refused():
    # len() says 3 rows, the values say 10**6: rows are matched on the values
    result = run_python("""
        import numpy as np
        from tessaryn.core.tree.plimset import ChunkLayer
        from tessaryn.data.common import Dataset

        class Liar:
            def __len__(self):
                return 3
            def __array__(self, dtype=None, copy=None):
                return np.arange(10**6)

        layer = ChunkLayer(None)
        layer.buffer = Dataset(Liar(), np.zeros((3, 2)), np.zeros(3))
        for kwargs in ({"y": [1.0]}, {"X": [[1.0, 1.0]]}):
            try:
                layer.update_buffer([10**6 - 1], **kwargs)
            except ValueError as e:
                print(e)
    """)
    assert_survived(result)
    assert result.stdout.splitlines() == ["The buffered y has 3 rows for 1000000 indices",
                                          "The buffered X has 3 rows for 1000000 indices"], result.stderr


def test_update_through_a_replaced_aligner(layer, monkeypatch):
    calls = []

    def align(keys, arrays):
        calls.append((keys, arrays))
        ind, X, y = arrays
        order = np.argsort(ind)
        return None, (np.asarray(ind)[order], None if X is None else np.asarray(X)[order], np.asarray(y)[order])

    monkeypatch.setattr(plimset, "align_arrays_by_key", align)
    layer._add_to_buffer(rows([3, 5, 7]))
    layer.update_buffer([7, 3], y=[70.0, 30.0])
    (keys, arrays), = calls
    assert keys[0] is layer.buffer.ind and arrays[0] == [7, 3] and arrays[1] is None
    assert layer.buffer.y.tolist() == [30.0, 1.0, 70.0]


# ---------------------------------------------------------------- rebuild

@pytest.fixture
def built(monkeypatch):
    made = []

    def rebuild_node(self, dset, node_id):
        made.append((node_id, dset))
        return node_id

    monkeypatch.setattr(ChunkLayer, "_rebuild_node", rebuild_node)
    return made


@pytest.mark.parametrize("chunk_ids", [("a",), None, "a"])
def test_rebuild_takes_a_list_only(layer, chunk_ids):
    with pytest.raises(TypeError) as exc:
        layer.rebuild(chunk_ids)
    assert str(exc.value) == type_message("chunk_ids", list, type(chunk_ids))


def test_rebuild_is_lazy_and_reads_each_chunk(layer, built):
    stored = rows([10, 11])
    layer.data_manager.stored = {"n1": stored}
    layer.data_manager.removed = [2]
    layer._add_to_buffer(rows([1, 2, 3]))
    it = layer.rebuild(["n1", "buffer"])
    assert layer.data_manager.asked == [] and built == []
    assert next(it) == "n1" and built[0][1] is stored and layer.data_manager.asked == [(["n1"], False)]
    assert next(it) == "buffer" and built[1][1].ind.tolist() == [1, 3]
    assert list(it) == [] and list(layer.rebuild([])) == []
    assert layer.get_buffer_size() == 3


def test_rebuild_of_the_buffer_without_rows(layer, built):
    with pytest.raises(ValueError, match="no rows"):
        next(layer.rebuild(["buffer"]))


# ---------------------------------------------------------------- filter_out_samples

def pick(values):
    return lambda ind, X, y, props: [i for i in ind.tolist() if i in values]


def test_filter_over_stored_chunks_then_the_buffer(layer):
    dm = layer.data_manager
    dm.stored = {"a": rows([1, 2, 3]), "b": rows([4, 5])}
    layer._add_to_buffer(rows([9, 7]))
    seen = []

    def test(ind, X, y, props):
        seen.append(ind.tolist())
        return [i for i in ind.tolist() if i in (2, 5, 7, 9)]

    out = layer.filter_out_samples(test, iter(["b", "a"]))
    assert seen == [[4, 5], [1, 2, 3], [9, 7]] and dm.asked == [(["b"], True), (["a"], True)]
    assert out.tolist() == [5, 2, 9, 7] and out.dtype == np.int64
    assert layer.filter_out_samples(test, ["a"], with_buffer=False).tolist() == [2]


def test_filter_leaves_out_removed_buffered_rows(layer):
    layer._add_to_buffer(rows([4, 9, 11]))
    layer.data_manager.removed = [9]
    assert layer.filter_out_samples(pick({4, 9}), []).tolist() == [4]


@pytest.mark.parametrize("ind, chosen", [
    (np.array([2**60 + 1, 2**60 + 3], dtype=np.int64), {2**60 + 3}),
    (np.array(["x1", "x2"]), {"x1"}),
])
def test_filter_keeps_the_index_type(layer, ind, chosen):
    layer._add_to_buffer(rows(ind))
    out = layer.filter_out_samples(pick(chosen), [])
    assert out.dtype == ind.dtype and set(out.tolist()) == chosen


@pytest.mark.parametrize("buffered", [True, False])
def test_filter_that_selects_nothing(layer, buffered):
    if buffered:
        layer._add_to_buffer(rows(np.array([1, 2], dtype=np.int32)))
    out = layer.filter_out_samples(pick(set()), [])
    assert out.size == 0 and out.dtype == (np.int32 if buffered else np.float64)


def test_filter_with_a_manager_that_keeps_no_rows():
    layer = ChunkLayer(DataManagerMem(), [], 100, Parent())
    layer._add_to_buffer(rows([1, 2]))
    assert layer.filter_out_samples(pick({2}), []).tolist() == [2]
