"""The build driver: level shapes of builds and growth, the buffer node and its
stored rows, builds from the store, empty input, failures, the sizes that
follow the data, and the statistics a finished build reports."""
import numpy as np
import pytest

from _tree_support import MemoryStore
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.tree import CoresetTree, Node
from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tessaryn.data.common import Dataset, DMSchemaHDF5
from tessaryn.data.hdf5 import DataManagerHDF5


class Classification(CoresetBase):
    _coreset_type = "classification"

    def sensitivity(self, X, y=None, w=None):
        return np.ones(len(X))


@pytest.fixture(autouse=True)
def telemetry(monkeypatch):
    """The usage-report attributes recorded, as a list of (key, value)."""
    recorded = []
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: recorded.append((k, v)),
                        raising=False)
    return recorded


def make_tree(dm=None, chunk_size=10, coreset_size=3, leaf_factor=2, cls=CoresetKMeans, **kw):
    dm = dm if dm is not None else MemoryStore()
    dm.verbose = 0
    params = kw.pop("sample_params", None) or CoresetSampleParams(coreset_size=coreset_size)
    return CoresetTree(coreset_cls=cls, data_manager=dm, chunk_size=chunk_size, sample_params=params,
                       leaf_factor=leaf_factor, **kw)


def records(*sizes, n_features=3, y=None, seed=0):
    rng = np.random.default_rng(seed)
    out, start = [], 0
    for n in sizes:
        yy = None if y is None else y(np.arange(start, start + n))
        out.append(Dataset(np.arange(start, start + n), rng.random((n, n_features)), yy))
        start += n
    return out


def shape(t):
    return [len(level) for level in t.tree]


# ---------------------------------------------------------------- level shapes

@pytest.mark.parametrize("leaf_factor, n_rows, levels", [
    (2, 40, [4, 2, 1]),
    (2, 50, [5, 2, 1]),
    (2, 10, [1]),
    (3, 80, [8, 2]),
    (3, 90, [9, 3, 1]),
])
def test_level_shapes_of_a_build(leaf_factor, n_rows, levels):
    t = make_tree(leaf_factor=leaf_factor)
    t.build(records(n_rows))
    assert shape(t) == levels
    assert t.buffer_node is None
    # every father is the father of its complete group
    for k in range(1, len(t.tree)):
        for i, father in enumerate(t.tree[k]):
            sons = t.tree[k - 1][i * leaf_factor:(i + 1) * leaf_factor]
            assert father.n_represents == sum(s.n_represents for s in sons)
    assert t._nodes_cache == {}


def test_first_father_exists_after_second_leaf():
    t = make_tree()
    layer_shapes = []
    real = CoresetTree._update_tree

    class Spy(CoresetTree):
        def add_leaf(self, *a, **k):
            node = super().add_leaf(*a, **k)
            layer_shapes.append(shape(self))
            return node

    t.__class__ = Spy
    t.build(records(40))
    assert layer_shapes == [[1], [2, 1], [3, 1], [4, 2, 1]]
    assert real is CoresetTree._update_tree


@pytest.mark.parametrize("leaf_factor, first, more, levels", [
    (2, 30, 10, [4, 2, 1]),
    (3, 50, 40, [9, 3, 1]),
])
def test_partial_build_grows_the_missing_fathers(leaf_factor, first, more, levels):
    t = make_tree(leaf_factor=leaf_factor)
    t.build(records(first))
    old_leaves = list(t.tree[0])
    t.partial_build([Dataset(np.arange(1000, 1000 + more), np.random.default_rng(1).random((more, 3)))])
    assert shape(t) == levels
    assert t.tree[0][:len(old_leaves)] == old_leaves


# ---------------------------------------------------------------- the buffer node

def test_short_input_gives_only_the_buffer_node_with_every_row_stored(telemetry):
    dm = MemoryStore()
    t = make_tree(dm)
    t.build(records(7))
    assert shape(t) == [0]
    b = t.buffer_node
    assert b.node_id == "buffer" and b.n_represents == 7
    assert sorted(b.build_indexes) == list(range(7))
    assert sorted(dm.tables["buffer"].ind) == list(range(7))
    assert ("tree._build.number_of_leaf_nodes", 0) in telemetry


def test_buffer_rows_are_all_stored_without_save_all():
    dm = MemoryStore()
    t = make_tree(dm, coreset_size=2)
    t.build(records(25))
    assert not t.save_all
    # leaves store their samples only, the buffer node every row
    for leaf in t.tree[0]:
        assert sorted(dm.tables[leaf.chunk_node_id].ind) == sorted(leaf.indexes)
    assert sorted(dm.tables["buffer"].ind) == list(range(20, 25))
    assert sorted(t.buffer_node.build_indexes) == list(range(20, 25))


@pytest.mark.parametrize("save_all", [False, True])
def test_a_node_keeps_the_targets_of_its_samples_and_a_leaf_every_row_only_with_save_all(save_all):
    from tessaryn.core.coreset.coreset_lg import CoresetLG
    t = make_tree(cls=CoresetLG, chunk_size=40, save_all=save_all, coreset_params={"random_state": 0},
                  sample_params=CoresetSampleParamsClassification(coreset_size=6))
    t.build(records(170, y=lambda ind: ind % 3))
    for leaf in t.tree[0]:
        c = leaf.coreset
        # the leaf's targets, one per sample, are the targets of its index values
        np.testing.assert_array_equal(c.get_y_decoded_selected(), leaf.indexes % 3)
        n_kept = len(leaf.indexes) if not save_all else 40
        assert len(c.y) == len(c.y_encoded) == n_kept
        assert (c.target_rows is None) == save_all and (c.sensitivities is None) != save_all
    # the buffer node keeps every row (a later build continues from them)
    assert len(t.buffer_node.coreset.y) == 10 and t.buffer_node.coreset.target_rows is None
    # a father keeps the targets of its samples only (a new build of its
    # coreset reads its children's samples again), whatever `save_all` says
    fathers = [n for level in t.tree[1:] for n in level]
    assert fathers
    for father in fathers:
        c = father.coreset
        np.testing.assert_array_equal(c.get_y_decoded_selected(), father.indexes % 3)
        assert len(c.y) == len(np.unique(c.idxs)) < len(father.build_indexes)
        assert c.sensitivities is None and c.w is None
    # the classes of the kept targets, in one byte each for a few classes
    for node in fathers + (t.tree[0] if not save_all else []):
        c = node.coreset
        assert c.y_encoded.dtype.itemsize == 1 and len(c.y_encoded) == len(c.y)
        # integer targets are held as those classes alone
        assert vars(c)["y"] is None and c.y.dtype == np.int64
        np.testing.assert_array_equal(c._decode_classes(c._selected_targets(c.y_encoded)), node.indexes % 3)


def test_build_from_the_store_reads_the_node_tables_and_the_buffer_rows():
    dm = MemoryStore()
    t = make_tree(dm, save_all=True)
    t.build(records(35))
    t.build()
    assert shape(t) == [3, 1]
    assert t.buffer_node is not None
    assert sorted(t.buffer_node.build_indexes) == list(range(30, 35))
    represented = sum(n.n_represents for n in t.tree[0]) + t.buffer_node.n_represents
    assert represented == 35
    # the buffer rows now fill the last chunk: no buffer node is left over
    current = {n.chunk_node_id for n in t.tree[0]} | {"buffer"}
    dm.tables = {k: v for k, v in dm.tables.items() if k in current}
    t.chunk_size = 5
    t.build()
    assert shape(t) == [7, 3, 1] and t.buffer_node is None


def test_partial_build_continues_from_the_buffered_rows():
    dm = MemoryStore()
    t = make_tree(dm, save_all=True)
    t.build(records(15))
    old = t.buffer_node
    t.partial_build([Dataset(np.arange(100, 110), np.ones((10, 3)))])
    # the five buffered rows and the first five new ones make the second leaf
    assert t.buffer_node is not old and shape(t) == [2, 1]
    stored = [dm.tables[leaf.chunk_node_id].ind for leaf in t.tree[0]] + [dm.tables["buffer"].ind]
    assert sorted(np.concatenate(stored).tolist()) == list(range(15)) + list(range(100, 110))
    assert sorted(dm.tables[t.tree[0][1].chunk_node_id].ind.tolist()) == list(range(10, 15)) + list(range(100, 105))


# ---------------------------------------------------------------- empty input and failures

def test_truthy_but_empty_input_gives_an_empty_tree(telemetry):
    dm = MemoryStore()
    t = make_tree(dm)
    t.build(iter(()))
    assert shape(t) == [0] and t.buffer_node is None
    assert dm.commits == 1
    assert t.plimset.build_params == {"coreset_size": 3}
    assert ("tree._build.tree_build_params", "{'coreset_size': 3}") in telemetry
    assert t.get_tree_data() is None


def test_empty_store_gives_an_empty_tree():
    t = make_tree()
    t.build()
    assert shape(t) == [0] and t.buffer_node is None


class Boom(Exception):
    pass


def failing_records():
    yield from records(25)
    raise Boom("input broke")


def test_a_failed_build_clears_the_cache_and_commits():
    dm = MemoryStore()
    t = make_tree(dm)
    with pytest.raises(Boom):
        t.build(failing_records())
    assert t._nodes_cache == {} and dm.commits == 1
    assert shape(t) == [2, 1]  # what was built stays


def test_a_failing_commit_after_a_failed_build_is_chained():
    class BadCommit(MemoryStore):
        def _commit(self):
            raise OSError("disk full")

    t = make_tree(BadCommit())
    with pytest.raises(OSError, match="disk full") as info:
        t.build(failing_records())
    assert isinstance(info.value.__context__, Boom)
    assert t._nodes_cache == {}


def test_queued_chunks_are_refused_by_the_own_build():
    dm = MemoryStore()
    t = make_tree(dm)
    t._init_chunks_layer = lambda: type("L", (), {"process": lambda self, d, create_buffer: iter([None]),
                                                 "build_params": None})()
    with pytest.raises(RuntimeError, match="queued"):
        t._build(records(5))
    assert dm.commits == 1


# ---------------------------------------------------------------- leaves

def test_add_leaf_uses_a_given_coreset_and_multitree_saves_nothing():
    dm = MemoryStore()
    t = make_tree(dm, is_multitree=True)
    t.plimset = t._init_chunks_layer()
    first, second = [n for n in t.plimset.process(records(20), create_buffer=False)]
    leaf = t.add_leaf(first, coreset=second.coresets[0])
    # the second chunk's state covers the same number of rows: sampling ran on it
    assert len(leaf.indexes) > 0 and dm.tables == {}
    t.add_buffer_node(None)
    assert t.buffer_node is None


def test_init_chunks_layer_hands_over_the_tree_settings():
    t = make_tree(chunk_size=25, coreset_size=None)
    layer = t._init_chunks_layer()
    (p,) = layer.chunk_coreset_params
    assert p.coreset_size is None and p.coreset_cls is CoresetKMeans
    assert layer.parent is t and layer.chunk_size == 25 and t.plimset is None


# ---------------------------------------------------------------- sizes during a build

class Layer:
    chunk_size = None

    def __init__(self, buffered=0):
        self.buffered = buffered

    def get_buffer_size(self):
        return self.buffered


def sized_tree(monkeypatch, result, coreset_size=None, buffered=5, **kw):
    calls = []

    def calc(**k):
        calls.append(k)
        return result

    monkeypatch.setattr(tree_module.utils, "calc_chunks_params", calc)
    t = make_tree(chunk_size=None, coreset_size=coreset_size, **kw)
    t.plimset = Layer(buffered)
    return t, calls


def test_sizes_follow_the_data_until_the_chunk_size_is_simple(monkeypatch):
    t, calls = sized_tree(monkeypatch, (None, {"training": 7, "cleaning": 9}, 0))
    t.update_build_params()
    assert t.coreset_size == 7 and t.is_mutable_coreset_size and t.plimset.chunk_size is None
    assert calls[0]["buffer_size"] == 5 and calls[0]["dtype"] == "float32"
    assert calls[0]["class_size_exists"] is False
    tree_module.utils.calc_chunks_params = lambda **k: (50, {"training": 8, "cleaning": 9}, 0)
    t.update_build_params()
    assert (t.chunk_size, t.plimset.chunk_size, t.coreset_size) == (50, 50, 8)
    assert t.is_mutable_coreset_size is False
    tree_module.utils.calc_chunks_params = lambda **k: (60, {"training": 99, "cleaning": 9}, 0)
    t.update_build_params()
    assert (t.chunk_size, t.coreset_size) == (60, 8)


def test_nothing_known_changes_nothing(monkeypatch):
    t, calls = sized_tree(monkeypatch, (50, {"training": 7}, 0), buffered=0)
    t.update_build_params()
    assert calls == [] and t.chunk_size is None


def test_fixed_class_sizes_are_never_recomputed(monkeypatch):
    params = CoresetSampleParamsClassification(class_size={0: 3, 1: 2})
    t, calls = sized_tree(monkeypatch, (50, {"training": 7}, 0), cls=Classification, sample_params=params)
    t.update_build_params()
    assert calls == [] and t.chunk_size is None


def test_multitree_leaves_the_layer_chunk_size(monkeypatch):
    t, _ = sized_tree(monkeypatch, (50, {"training": None}, 0), is_multitree=True,
                      coreset_params={"dtype": "float64"})
    t.update_build_params()
    assert t.chunk_size == 50 and t.plimset.chunk_size is None and t.coreset_size is None


def test_the_layer_of_a_running_build_cuts_with_the_trees_chunk_size(monkeypatch):
    # the sizes follow the data: the first recomputation fixes 20 rows a chunk
    monkeypatch.setattr(tree_module.utils, "calc_chunks_params",
                        lambda **k: (20, {"training": 4, "cleaning": 4}, 0))
    t = make_tree(chunk_size=None, coreset_size=None)
    seen = []
    real = CoresetTree.add_leaf

    def add_leaf(self, *a, **k):
        settings = vars(self)["_build_settings"]
        seen.append((self.plimset.chunk_size, settings.chunk_size, settings.parallel))
        return real(self, *a, **k)

    monkeypatch.setattr(CoresetTree, "add_leaf", add_leaf)
    t.build(records(30, 30))
    assert shape(t) == [3, 1] and t.buffer_node is None
    assert seen == [(20, 20, False)] * 3
    # the record goes with the build; the layer then keeps the last size
    assert "_build_settings" not in vars(t) and t.plimset.chunk_size == 20
    t.plimset.chunk_size = 7
    assert (t.plimset.chunk_size, t.chunk_size) == (7, 20)


def test_the_road_of_a_build_is_the_one_taken_at_its_start():
    # n_jobs changing while records are drawn does not switch a running
    # build to the parallel road halfway (its leaves would come without
    # their places)
    dm = MemoryStore()
    t = make_tree(dm)

    def flipping():
        yield from records(20)
        dm.n_jobs = 4
        yield from (r._replace(ind=r.ind + 20) for r in records(20, seed=1))

    t.build(flipping())
    assert shape(t) == [4, 2, 1]


# ---------------------------------------------------------------- finishing a build

def values(telemetry, key):
    return [v for k, v in telemetry if k == key]


def test_finish_build_records_in_order(telemetry):
    t = make_tree()
    t.build(records(25))
    keys = [k for k, _ in telemetry]
    assert keys == ["tree._build.number_of_leaf_nodes", "tree._build.heads_representation",
                    "tree._build.missing_removed_features_prints", "tree._build.tree_build_params",
                    "tree._build.data_params", "tree._build.missing_removed_rows",
                    "tree._build.missing_cols_stats"]
    assert values(telemetry, "tree._build.number_of_leaf_nodes") == [2]
    assert t.plimset.build_params["coreset_size"] == 3
    heads = values(telemetry, "tree._build.heads_representation")[0]
    assert all("head" in line for line in heads.splitlines()) and "head" in heads


@pytest.mark.parametrize("leaves, buffer, text", [
    ([{0: 20, 1: 10}], {0: 10}, "{'0': 0.7500, '1': 0.2500}"),
    ([], None, "{}"),
    ([{0: 0, 1: 0}], None, "{'0': 0.0000, '1': 0.0000}"),
    # any label text, and labels that do not compare (a mixed target)
    ([{"\ud800": 1, "ok": 3}], None, "{'ok': 0.7500, '\ud800': 0.2500}"),
    ([{1: 1, "a": 3}], None, "{'1': 0.2500, 'a': 0.7500}"),
])
def test_class_shares(telemetry, leaves, buffer, text):
    t = make_tree(cls=Classification)
    t.tree = [[Node(indexes=np.array([1]), weights=np.array([1.0]), n_represents=n) for n in leaves]]
    t.buffer_node = None if buffer is None else Node(indexes=np.array([2]), weights=np.array([1.0]),
                                                       n_represents=buffer, node_id="buffer")
    t.finish_build({})
    assert values(telemetry, "tree._build.n_represents_percent") == [text]
    assert values(telemetry, "tree._build.number_of_leaf_nodes") == [len(leaves)]


# ---------------------------------------------------------------- chunk sizes

@pytest.mark.parametrize("chunk_size", [-1, -100])
def test_a_negative_chunk_size_is_refused_when_the_tree_is_set_up(chunk_size):
    with pytest.raises(ValueError, match=f"chunk_size must be 0, a positive number of rows or None, got {chunk_size}"):
        make_tree(chunk_size=chunk_size)


@pytest.mark.filterwarnings("ignore:Provided coreset_size is too big")
@pytest.mark.parametrize("cls, coreset_size", [(CoresetKMeans, 3), (Classification, 3), (CoresetKMeans, 0.1)])
def test_a_chunk_too_small_for_its_coreset_says_so(cls, coreset_size):
    t = make_tree(chunk_size=1, cls=cls, coreset_size=coreset_size)
    with pytest.raises(ValueError, match="A chunk of 1 rows is too small for a coreset .* use a larger chunk_size"):
        t.build(records(5, y=(lambda i: i % 2) if cls is Classification else None))


@pytest.mark.filterwarnings("ignore:Provided coreset_size is too big")
@pytest.mark.parametrize("cls", [CoresetKMeans, Classification])
@pytest.mark.parametrize("n_rows", [1, 21])
def test_a_buffer_node_of_one_row_keeps_it(cls, n_rows):
    # The cap of the coreset size leaves no sample of one row: the buffer
    # node keeps its row all the same.
    t = make_tree(chunk_size=10, cls=cls)
    t.build(records(n_rows, y=(lambda i: i % 2) if cls is Classification else None))
    assert t.buffer_node.indexes.tolist() == [n_rows - 1]
    assert len(t.tree[0]) == n_rows // 10


def test_removed_features_report(telemetry):
    t = make_tree()
    t._removed_features = {"a1": ["a"], "b2": [], "c3": ["a", "b"]}
    t._print_removed_features()
    assert telemetry == [("tree._build.missing_removed_features_prints",
                          "Feature removal stats:\nFeature 'a' has been dropped in 66.67% of nodes\n"
                          "Feature 'b' has been dropped in 33.33% of nodes\n")]
    telemetry.clear()
    t._removed_features = None
    t._print_removed_features()
    assert telemetry == []


@pytest.mark.parametrize("args, kwargs", [
    (([],), {}),
    (({},), {"missing_removed_stats": None}),
    (({},), {"missing_cols_stats": 3}),
])
def test_finish_build_argument_types(args, kwargs):
    with pytest.raises(TypeError, match="incorrect type"):
        make_tree().finish_build(*args, **kwargs)


def test_finish_build_without_params_fails_after_the_tree_statistics(telemetry):
    with pytest.raises(TypeError):
        make_tree().finish_build()
    assert [k for k, _ in telemetry][:1] == ["tree._build.number_of_leaf_nodes"]


# ---------------------------------------------------------------- node models during a build

def test_failed_node_models_warn_once_per_build():
    def train(X, y, w):
        raise ValueError("cannot fit")

    t = make_tree(model_train_function=train)
    with pytest.warns(UserWarning, match=r"failed for 3 node\(s\).*cannot fit") as record:
        t.build(records(20))
    assert len([w for w in record if "Node model" in str(w.message)]) == 1
    assert all(n.model is None and n.model_err == "cannot fit" for level in t.tree for n in level)


# ---------------------------------------------------------------- on the HDF5 store

def hdf5_tree(tmp_path, save_all=False, **kw):
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(tmp_path / "store.h5")))
    first = records(10, seed=3)[0]
    dm.init_from_dataset(first.ind, first.X)
    dm.set_cat_encoding_method(False)
    return make_tree(dm, save_all=save_all, **kw)


def test_a_build_on_the_hdf5_store(tmp_path):
    t = hdf5_tree(tmp_path)
    t.build(records(12, 12, 11))
    assert shape(t) == [3, 1] and len(t.buffer_node.build_indexes) == 5
    dm = t.data_manager
    for leaf in t.tree[0]:
        assert sorted(dm.get_by_nodes([leaf.chunk_node_id]).ind.tolist()) == sorted(leaf.indexes.tolist())
    # the buffer node's table holds every row of the buffer node, not its samples only
    assert sorted(dm.get_by_nodes(["buffer"]).ind.tolist()) == list(range(30, 35))
    assert sorted(t._get_by_nodes([t.tree[0][0], t.tree[0][1]]).ind.tolist()) == sorted(
        t.tree[0][0].indexes.tolist() + t.tree[0][1].indexes.tolist())


def test_a_rebuild_from_the_hdf5_store_sees_the_buffer_rows(tmp_path):
    t = hdf5_tree(tmp_path, save_all=True)
    t.build(records(12, 12, 11))
    t.build()
    assert shape(t) == [3, 1]
    represented = sum(n.n_represents for n in t.tree[0]) + t.buffer_node.n_represents
    assert represented == 35 and sorted(t.buffer_node.build_indexes) == list(range(30, 35))


def test_a_father_rebuilt_after_the_build_reads_its_children_from_the_hdf5_store(tmp_path):
    # a seeded draw: an unseeded one may give a leaf a single distinct sample
    t = hdf5_tree(tmp_path, coreset_params={"random_state": 0})
    t.build(records(12, 12, 11))
    assert t._nodes_cache == {}
    sons = t.tree[0][:2]
    father = t._create_father_node(1, 0)
    assert father.n_represents == 20
    assert set(father.build_indexes.tolist()) == set(sons[0].indexes.tolist()) | set(sons[1].indexes.tolist())
    gone = np.unique(sons[0].indexes)[:2]
    assert len(gone) == 2
    t.data_manager.remove(gone)
    with pytest.warns(UserWarning, match="returned"):
        father = t._create_father_node(1, 0)
    kept = np.concatenate([sons[0].indexes, sons[1].indexes])
    kept = kept[~np.isin(kept, gone)]
    assert sorted(father.build_indexes.tolist()) == sorted(kept.tolist())


# ---------------------------------------------------------------- leaves placed by index

class Manager:
    """Stands in for the task manager: records the queued fathers."""

    def __init__(self):
        import threading
        self.lock, self.dm_lock, self.queued = threading.Lock(), threading.Lock(), []

    def add_to_queue(self, task, admit, priority, a, b):
        self.queued.append((task, admit, priority, a, b))

    def has_running_tasks(self):
        return False


def test_leaves_placed_by_index_reserve_slots_and_queue_their_fathers(monkeypatch):
    manager = Manager()
    monkeypatch.setattr(tree_module, "ThreadPoolManager", lambda: manager)
    dm = MemoryStore()
    t = make_tree(dm)
    t.plimset = t._init_chunks_layer()
    chunks = list(t.plimset.process(records(60), create_buffer=False))
    dm.n_jobs = 2
    t.add_leaf(chunks[5], leaf_index=5)
    assert [len(level) for level in t.tree] == [6, 3, 1]
    assert [n is None for n in t.tree[0]] == [True] * 5 + [False]
    assert all(n is None for level in t.tree[1:] for n in level)
    ((task, admit, priority, level, index),) = manager.queued
    assert (priority, level, index) == (2, 1, 2) and admit(1, 2) is False
    t.add_leaf(chunks[4], leaf_index=4)
    assert admit(1, 2) is True
    task(1, 2)
    assert t.tree[1][2].n_represents == 20
    with pytest.raises(TypeError):
        t.add_leaf(chunks[0])
    with pytest.raises(ValueError, match="leaf_index"):
        t.add_leaf(chunks[0], leaf_index=-1)
