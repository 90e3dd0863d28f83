"""ChunkLayer: construction, the buffer (adding, reading, replacing, removing,
size), chunk node creation and the progress line."""
import datetime as dt
import io
import sys
import gc

import numpy as np
import pytest

from _support import assert_survived, run_python, type_message
from tessaryn.core.tree import plimset
from tessaryn.core.tree.plimset import ChunkLayer, ChunkNode
from tessaryn.data.common import Dataset
from tessaryn.data.manager import DataManagerMem


class Parent:
    def __init__(self):
        self.calls = 0

    def update_build_params(self):
        self.calls += 1


class DM(DataManagerMem):
    """A memory manager that reports removed indices."""

    def __init__(self, removed=()):
        super().__init__()
        self.removed = list(removed)

    def _get_removed(self):
        return np.array(self.removed)


def rows(start, stop, n_features=2, y=True, props=False):
    n = stop - start
    X = np.arange(start * n_features, stop * n_features, dtype=float).reshape(n, n_features)
    return Dataset(np.arange(start, stop), X, np.arange(start, stop) % 3 if y else None, None,
                   np.zeros((n, 1)) if props else None)


@pytest.fixture
def layer():
    return ChunkLayer(DM(), [], 10, Parent())


# ---------------------------------------------------------------- construction

def test_fresh_layer():
    dm = DM()
    lay = ChunkLayer(dm)
    assert list(vars(lay).items()) == [("build_params", None), ("chunk_coreset_params", None), ("buffer", None),
                                       ("chunk_size", None), ("data_manager", dm), ("parent", None),
                                       ("chunk_index", 0)]
    assert (lay.has_buffer(), lay.get_buffer(), lay.get_buffer_size()) == (False, None, 0)
    assert ChunkLayer(dm, chunk_index=4).chunk_index == 4


@pytest.mark.parametrize("name", ["chunk_size", "chunk_index"])
@pytest.mark.parametrize("value", ["10", 2.0, True, np.int64(3)])
def test_sizes_must_be_plain_integers(name, value):
    with pytest.raises(TypeError) as exc:
        ChunkLayer(DM(), **{name: value})
    assert str(exc.value) == type_message(name, int, type(value)).replace("int64", "numpy.int64")


# ---------------------------------------------------------------- adding

def test_first_addition_keeps_the_arrays_later_ones_join(layer):
    first = rows(0, 3)
    layer._add_to_buffer(first)
    assert all(a is b for a, b in zip(layer.buffer, first)) and type(layer.buffer) is Dataset
    layer._add_to_buffer(rows(3, 5))
    buf = layer.buffer
    assert buf.ind.tolist() == [0, 1, 2, 3, 4] and buf.X.shape == (5, 2) and buf.X[4, 1] == 9.0
    assert buf.props is None and buf.sample_weight is None
    assert layer.parent.calls == 2 and layer.get_buffer_size() == 5


@pytest.mark.parametrize("first, second", [
    (np.arange(4, dtype=np.int32).reshape(2, 2), np.full((1, 2), 0.5)),            # promoted
    (np.asfortranarray(np.arange(6.0).reshape(3, 2)), np.arange(4.0).reshape(2, 2)[:, ::-1]),  # strided
    (np.array([["a", "bb"], ["c", "d"]], dtype=object), np.array([[1, None]], dtype=object)),  # objects
    (np.array([["ab", "c"]]), np.array([["longer", "d"]])),                          # texts widen
])
def test_joined_rows_match_numpys_concatenation(layer, first, second):
    n1, n2 = len(first), len(second)
    layer._add_to_buffer(Dataset(np.arange(n1), first))
    layer._add_to_buffer(Dataset(np.arange(n1, n1 + n2), second))
    expected = np.concatenate((first, second))
    assert layer.buffer.X.dtype == expected.dtype
    assert layer.buffer.X.tolist() == expected.tolist()


@pytest.mark.parametrize("field", ["y", "props"])
@pytest.mark.parametrize("buffer_has", [True, False])
def test_a_dataset_with_other_fields_is_refused_naming_the_field(layer, field, buffer_has):
    full, partial = rows(0, 3, props=True), rows(3, 5, props=True)._replace(**{field: None})
    first, second = (full, partial) if buffer_has else (partial, full)
    layer._add_to_buffer(first)
    before = layer.buffer
    with pytest.raises(ValueError, match=f"'{field}'"):
        layer._add_to_buffer(second._replace(ind=np.arange(3, 5)))
    assert layer.buffer is before and layer.parent.calls == 1


def test_rows_that_do_not_join_leave_the_buffer_unchanged(layer):
    layer._add_to_buffer(rows(0, 3))
    before = layer.buffer
    with pytest.raises(ValueError):
        layer._add_to_buffer(rows(3, 5, n_features=3))
    assert layer.buffer is before


def test_a_failing_owner_update_keeps_the_new_rows():
    class Failing:
        def update_build_params(self):
            raise RuntimeError("owner failed")

    lay = ChunkLayer(DM(), [], 10, Failing())
    with pytest.raises(RuntimeError, match="owner failed"):
        lay._add_to_buffer(rows(0, 3))
    assert lay.get_buffer_size() == 3


def test_object_rows_survive_joins_cuts_and_collection():
    result = run_python("""
        import gc
        import numpy as np
        from tessaryn.core.tree.plimset import ChunkLayer
        from tessaryn.data.common import Dataset

        class P:
            def update_build_params(self): pass

        lay = ChunkLayer(None, [], 3, P())
        for k in range(50):
            X = np.array([[f"v{k}-{i}", object()] for i in range(4)], dtype=object)
            lay._add_to_buffer(Dataset(np.arange(4 * k, 4 * k + 4), X))
            lay.buffer = Dataset(*(None if f is None else f[2:] for f in lay.buffer))
            gc.collect()
        assert lay.buffer.X[-1, 0] == "v49-3", lay.buffer.X
        del lay
        gc.collect()
        print("ok")
    """)
    assert_survived(result)
    assert result.stdout.strip() == "ok", result.stderr


# ---------------------------------------------------------------- reading, replacing, removing

def test_get_buffer_leaves_out_removed_rows_but_the_size_counts_them(layer):
    layer._add_to_buffer(rows(0, 5))
    assert layer.get_buffer() is layer.buffer
    layer.data_manager.removed = [1, 3, 99]
    got = layer.get_buffer()
    assert got.ind.tolist() == [0, 2, 4] and got.X[:, 0].tolist() == [0.0, 4.0, 8.0] and got.props is None
    assert layer.get_buffer_size() == 5 and layer.buffer.ind.tolist() == [0, 1, 2, 3, 4]


def test_get_buffer_passes_the_managers_error():
    lay = ChunkLayer(DataManagerMem(), [], 10, Parent())
    lay._add_to_buffer(rows(0, 2))
    with pytest.raises(NotImplementedError):
        lay.get_buffer()


def test_set_buffer_and_remove_from_buffer(layer):
    layer.set_buffer(tuple(rows(0, 4)))
    assert type(layer.buffer) is Dataset and layer.get_buffer_size() == 4
    layer.remove_from_buffer([1, 2])
    assert layer.buffer.ind.tolist() == [0, 3] and layer.buffer.y.tolist() == [0, 0]
    layer.remove_from_buffer(np.array([0, 3]))
    assert not layer.has_buffer() and layer.get_buffer_size() == 0 and len(layer.buffer.X) == 0
    layer._add_to_buffer(rows(7, 9))  # a buffer without rows is replaced
    assert layer.buffer.ind.tolist() == [7, 8]
    layer.set_buffer(None)
    assert layer.buffer is None
    layer.remove_from_buffer([1])  # nothing to remove from


# ---------------------------------------------------------------- nodes and progress

class BuiltNode:
    made = []

    def __init__(self, dset, params, node_id=None, tree_build_params=None, data_manager=None):
        self.dset, self.params, self.node_id, self.data_manager = dset, params, node_id, data_manager
        self.built = False
        BuiltNode.made.append(self)

    def build(self):
        self.built = True
        return self


@pytest.fixture
def fake_clock(monkeypatch):
    ticks = iter([100.0, 100.0031, 200.0, 200.0031])
    monkeypatch.setattr(plimset, "time", lambda: next(ticks))

    class Now(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return dt.datetime(2024, 4, 1, 14, 10, 37)

    monkeypatch.setattr(plimset, "datetime", Now)
    monkeypatch.setattr(plimset, "colored", lambda text, colour: f"<{colour}>{text}</{colour}>")
    monkeypatch.setattr(plimset, "ChunkNode", BuiltNode)
    BuiltNode.made.clear()


@pytest.mark.parametrize("n_instances, build_params, leaf, tail", [
    (1000, {"chunk_size": 10}, 18, " out of 100 chunks"),
    (None, {"chunk_size": 10}, 18, ""),
    (105, {"chunk_size": 10}, 9, " out of 10 chunks"),
    (105, {"chunk_size": 10}, 10, ""),
    (1000, {"chunk_size": 0}, 18, ""),
    (1000, {}, 18, ""),
    (1000, None, 18, ""),
])
def test_progress_line(fake_clock, capsys, layer, n_instances, build_params, leaf, tail):
    layer.data_manager.data_params.n_instances = n_instances
    layer.build_params = build_params
    node = layer._create_node(rows(0, 2), leaf_node_index=leaf)
    assert node.built and node.params == [] and node.node_id is None and node.data_manager is layer.data_manager
    assert capsys.readouterr().out == (f"2024-04-01 14:10:37 Completed chunk #{leaf + 1}{tail}, "
                                       "<yellow>(chunk was built in 0.003 seconds)</yellow>\n")


def test_no_progress_for_the_buffer_node_or_a_quiet_manager(fake_clock, capsys, layer):
    layer._create_node(rows(0, 2), "buffer")
    layer.data_manager.verbose = 0
    layer._create_node(rows(0, 2), leaf_node_index=3)
    assert capsys.readouterr().out == ""
    assert [n.node_id for n in BuiltNode.made] == ["buffer", None]


def test_progress_colour_without_a_colouring_function(fake_clock, capsys, monkeypatch, layer):
    monkeypatch.setattr(plimset, "colored", None)
    layer._print_progress(1.5, 0)
    assert capsys.readouterr().out.endswith("#1, \x1b[33m(chunk was built in 1.500 seconds)\x1b[0m\n")


def test_rebuild_node_keeps_the_id_and_prints_nothing(fake_clock, capsys, layer):
    node = layer._rebuild_node(rows(0, 2), "abc")
    assert node.built and node.node_id == "abc" and capsys.readouterr().out == ""


def test_a_failing_build_prints_nothing(capsys, monkeypatch, layer):
    class Failing(BuiltNode):
        def build(self):
            raise RuntimeError("build failed")

    monkeypatch.setattr(plimset, "ChunkNode", Failing)
    with pytest.raises(RuntimeError, match="build failed"):
        layer._create_node(rows(0, 2), leaf_node_index=0)
    assert capsys.readouterr().out == ""


def test_created_node_is_a_built_chunk_node(monkeypatch, layer):
    calls = []
    monkeypatch.setattr(ChunkNode, "build", lambda self: calls.append(self) or self)
    layer.data_manager.verbose = 0
    node = layer._create_node(rows(0, 2), leaf_node_index=0)
    assert type(node) is ChunkNode and calls == [node] and len(node.node_id) == 32
    gc.collect()


def test_layer_and_node_pickle_and_copy(layer):
    import copy
    import pickle

    layer._add_to_buffer(Dataset(np.arange(2), np.zeros((2, 2)), np.array(["a", "b"], dtype=object)))
    layer._add_to_buffer(Dataset(np.arange(2, 3), np.ones((1, 2)), np.array(["c"], dtype=object)))
    node = ChunkNode(layer.buffer, [], "n1", {"k": 1})
    for twin in (pickle.loads(pickle.dumps(layer)), copy.deepcopy(layer)):
        assert type(twin) is ChunkLayer and list(vars(twin)) == list(vars(layer))
        assert twin.buffer.y.tolist() == ["a", "b", "c"] and twin.buffer.X.sum() == 2.0
        twin.update_buffer([0], y=["z"])
        assert twin.buffer.y.tolist() == ["z", "b", "c"] and layer.buffer.y[0] == "a"
    twin = pickle.loads(pickle.dumps(node))
    assert (twin.node_id, twin.tree_build_params, twin.dset.ind.tolist()) == ("n1", {"k": 1}, [0, 1, 2])


class _Stream(io.StringIO):
    def __init__(self, terminal):
        super().__init__()
        self.terminal = terminal

    def isatty(self):
        if self.terminal is None:
            raise ValueError("I/O operation on closed file")
        return self.terminal


@pytest.mark.parametrize("terminal, shown", [
    (True, "\x1b[33m(chunk was built in 1.500 seconds)\x1b[0m"),
    (False, "(chunk was built in 1.500 seconds)"),
    (None, "(chunk was built in 1.500 seconds)"),
])
def test_progress_is_coloured_only_on_a_terminal(fake_clock, monkeypatch, layer, terminal, shown):
    # The package's colouring function: logs and pipes get no colour codes.
    from tessaryn import utils

    monkeypatch.setattr(plimset, "colored", utils.colored)
    stream = _Stream(terminal)
    monkeypatch.setattr(sys, "stdout", stream)
    layer._print_progress(1.5, 0)
    assert stream.getvalue().endswith("#1, " + shown + "\n")
