"""Cleaning samples and seen marks on real trees built on the HDF5 store: the
walk from the head level, quotas and size, the filters, the final choice and
its importance values, the buffer-only tree, and the seen marks."""
import numpy as np
import pytest

from _support import assert_survived, run_python, type_message
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.coreset.coreset_lg import CoresetLG
from tessaryn.core.tree import tree as tree_module
from tessaryn.core.tree.tree import CoresetTree
from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from tessaryn.data.common import Dataset, DMSchemaHDF5
from tessaryn.data.hdf5 import DataManagerHDF5

KEYS = ["idx", "X", "y", "props", "importance"]


class Sensitive(CoresetLG):
    """Classification coreset whose sensitivity is the first feature."""

    def sensitivity(self, X, y=None, w=None):
        return np.asarray(X)[:, 0].astype(float)


class SensitiveRegression(CoresetBase):
    _coreset_type = "regression"

    def sensitivity(self, X, y=None, w=None):
        return np.asarray(X)[:, 0].astype(float)


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: None, raising=False)


def rows(ind, seed=0):
    """Feature 0: the sensitivity; feature 1: the index value; target: index % 3."""
    ind = np.asarray(ind)
    rng = np.random.default_rng(seed)
    return ind, np.column_stack([rng.uniform(0.1, 1.0, len(ind)), ind]), ind % 3


def make_tree(path, ind, cls=Sensitive, chunk_size=50, coreset_size=10, save_all=False, y=True, piece=40,
              props=False):
    ind, X, yy = rows(ind)
    yy = yy if y else None
    pp = np.column_stack([ind * 10]) if props else None
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(path / "store.h5")))
    dm.init_from_dataset(ind[:5], X[:5], None if yy is None else yy[:5], None if pp is None else pp[:5])
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    classification = cls._coreset_type == "classification"
    params = (CoresetSampleParamsClassification if classification else CoresetSampleParams)(coreset_size=coreset_size)
    t = CoresetTree(coreset_cls=cls, data_manager=dm, chunk_size=chunk_size, sample_params=params,
                    leaf_factor=2, coreset_params={"random_state": 0}, optimized_for="cleaning", save_all=save_all)
    t.build([Dataset(ind[i:i + piece], X[i:i + piece], None if yy is None else yy[i:i + piece], None,
                     None if pp is None else pp[i:i + piece])
             for i in range(0, len(ind), piece)])
    return t


@pytest.fixture
def tree(tmp_path):
    """330 rows in chunks of 50: six leaves, fathers [3], head [1] (the third
    father an orphan head) and a buffer node of 30 rows."""
    t = make_tree(tmp_path, np.arange(330))
    assert [len(level) for level in t.tree] == [6, 3, 1] and t.buffer_node is not None
    return t


@pytest.fixture
def pools(tree):
    """The candidate pools the final coreset is built over, as index arrays."""
    seen = []

    def spy(X, y=None, *args, **kwargs):
        seen.append(np.asarray(X)[:, 1].astype(int))
        return CoresetTree._build_coreset(tree, X, y, *args, **kwargs)

    tree._build_coreset = spy
    return seen


def samples(*nodes):
    return set(np.concatenate([n.indexes for n in nodes]).tolist())


def level0(t):
    L, F, (H,) = t.tree
    return samples(H, F[2], t.buffer_node)


def check_rows(res):
    """Every returned row is the stored row of its index."""
    assert list(res) == KEYS
    n = len(res["idx"])
    assert res["X"].shape == (n, 2) and len(res["y"]) == n == len(res["importance"])
    np.testing.assert_array_equal(res["X"][:, 1], res["idx"])
    np.testing.assert_array_equal(res["y"], res["idx"] % 3)


def counts(res):
    values, n = np.unique(res["y"], return_counts=True)
    return dict(zip(values.tolist(), n.tolist()))


# ---------------------------------------------------------------- seen marks

@pytest.fixture
def bare(tmp_path):
    return CoresetTree(coreset_cls=Sensitive, data_manager=None)


@pytest.mark.parametrize("steps, marks", [
    ([(True, [5, 3, 5])], [3, 5]),
    ([(True, [7]), (True, [3])], [3, 7]),
    ([(True, [7]), (True, [3]), (False, [7])], [3]),
    ([(True, [4]), (False, [9])], [4]),              # unmarking what is not marked
    ([(True, [10**9])], [10**9]),                    # indices no node holds are marked too
    ([(True, [2]), (True, [])], [2]),
])
def test_marking_and_unmarking(bare, steps, marks):
    for flag, indices in steps:
        bare.set_seen_indication(flag, indices)
    assert bare.seen_cleaning_samples.tolist() == marks


@pytest.mark.parametrize("flag", [True, False])
def test_a_negative_index_changes_nothing(bare, flag):
    bare.set_seen_indication(True, [1, 2])
    before = bare.seen_cleaning_samples
    with pytest.raises(ValueError, match="^Passed indices must be greater or equal to zero$"):
        bare.set_seen_indication(flag, np.array([3, -1]))
    assert bare.seen_cleaning_samples is before
    with pytest.raises(TypeError):
        bare.set_seen_indication(True, ["a"])
    assert bare.seen_cleaning_samples is before


def test_marks_replace_the_array_and_keep_their_type(bare):
    assert bare.seen_cleaning_samples.dtype.kind == "f"
    bare.set_seen_indication(True, [2, 1])
    held = bare.seen_cleaning_samples
    assert held.dtype.kind == "f"                     # the fresh tree's floating marks
    bare.set_seen_indication(False, [1])
    assert held.tolist() == [1.0, 2.0] and bare.seen_cleaning_samples.tolist() == [2.0]
    bare.set_seen_indication(False)
    assert bare.seen_cleaning_samples.size == 0 and bare.seen_cleaning_samples.dtype == np.array([], int).dtype


def test_marking_all_indices_of_a_tree_with_leaves(tree):
    tree.set_seen_indication()
    expected = np.concatenate([leaf.build_indexes for leaf in tree.tree[0]] + [tree.buffer_node.build_indexes])
    assert tree.seen_cleaning_samples.tolist() == np.unique(expected).tolist()


def test_marking_all_indices_of_a_buffer_only_tree(tmp_path):
    t = make_tree(tmp_path, [10, 11, 12], chunk_size=50)
    assert t.tree[0] == []
    t.data_manager.remove([11])
    t.set_seen_indication()
    assert t.seen_cleaning_samples.tolist() == [10, 12]


# ---------------------------------------------------------------- arguments and result forms

@pytest.mark.parametrize("name, value", [
    ("size", True), ("size", np.int64(3)), ("size", 3.0),
    ("class_size", [(0, 1)]), ("classes", (0,)), ("classes", np.array([0])),
    ("sample_all", (0,)), ("max_tree_level", None), ("max_tree_level", 1.0),
])
def test_exact_types_are_refused_before_any_work(tree, pools, name, value):
    tree.set_seen_indication(True, [1])
    before = tree.seen_cleaning_samples
    expected = {"size": int, "class_size": dict, "classes": list, "sample_all": list, "max_tree_level": int}[name]
    with pytest.raises(TypeError) as exc:
        tree.get_cleaning_samples(**{name: value})
    assert str(exc.value).startswith(type_message(name, expected, type(value)).rsplit(" ", 1)[0])
    assert tree.seen_cleaning_samples is before and pools == []


@pytest.mark.parametrize("kw", [{}, {"max_tree_level": -1, "size": 5}, {"classes": [7], "size": 5},
                                {"select_from_indices": [], "size": 5}])
def test_the_empty_result(tree, pools, kw):
    res = tree.get_cleaning_samples(**kw)
    assert list(res) == KEYS
    assert all(isinstance(v, np.ndarray) and v.size == 0 and v.dtype.kind == "f" for v in res.values())
    assert pools == [] and tree.seen_cleaning_samples.size == 0


def test_a_quota_that_is_not_an_integer(tree):
    with pytest.raises(TypeError):
        tree.get_cleaning_samples(size=10, class_size={0: 2.5})


# ---------------------------------------------------------------- quotas, size and the walk

@pytest.mark.parametrize("kw, expected", [
    ({"size": 10, "class_size": {0: 6, 1: 4}}, {0: 6, 1: 4}),       # the size is all quotas
    ({"class_size": {0: 2, 1: 3}}, {0: 2, 1: 3}),
    ({"size": 6}, None),                                          # split over the classes
])
def test_quotas_and_size(tree, kw, expected):
    res = tree.get_cleaning_samples(**kw)
    check_rows(res)
    if expected is not None:
        assert counts(res) == expected
    else:
        assert len(res["idx"]) == 6 and len(set(counts(res))) > 1
    assert len(set(res["idx"].tolist())) == len(res["idx"])


def test_size_beyond_the_quotas(tree):
    res = tree.get_cleaning_samples(size=12, class_size={0: 2, 1: 3})
    check_rows(res)
    got = counts(res)
    assert len(res["idx"]) == 12 and got.get(0, 0) >= 2 and got.get(1, 0) >= 3


def test_the_walk_stops_at_the_first_level_that_satisfies(tree, pools):
    tree.get_cleaning_samples(size=3)
    assert set(pools[0].tolist()) == level0(tree)


@pytest.mark.parametrize("max_tree_level, levels", [(0, 1), (1, 2), (2, 3), (9, 3), (-2, 2)])
def test_the_walk_depth(tree, pools, max_tree_level, levels):
    # a quota no level satisfies: the walk goes down to the last allowed level
    tree.get_cleaning_samples(class_size={0: 10**6}, max_tree_level=max_tree_level)
    head_first = tree.tree[::-1]
    reached = level0(tree).union(*[samples(*level) for level in head_first[1:levels]])
    assert sorted(pools[0].tolist()) == sorted(i for i in reached if i % 3 == 0)


def test_sample_all_takes_every_row_of_the_class(tree, pools):
    res = tree.get_cleaning_samples(sample_all=[2])
    check_rows(res)
    wanted = {i for i in samples(*tree.tree[0], tree.buffer_node) if i % 3 == 2}
    assert set(res["idx"].tolist()) == wanted and len(res["idx"]) == len(wanted)
    res = tree.get_cleaning_samples(sample_all=[2], class_size={0: 2}, ignore_seen_samples=False)
    assert counts(res) == {0: 2, 2: len(wanted)}


# ---------------------------------------------------------------- filters

def test_classes_and_index_lists(tree):
    first = tree.get_cleaning_samples(size=8, classes=[1], ignore_seen_samples=False)
    check_rows(first)
    assert set(counts(first)) == {1}
    again = tree.get_cleaning_samples(size=8, classes=[1], ignore_indices=first["idx"].tolist(),
                                      ignore_seen_samples=False)
    assert not set(again["idx"].tolist()) & set(first["idx"].tolist()) and len(again["idx"]) == 8
    allowed = set(range(0, 330, 4))
    picked = tree.get_cleaning_samples(size=5, select_from_indices=allowed, ignore_seen_samples=False)
    check_rows(picked)
    assert set(picked["idx"].tolist()) <= allowed and len(picked["idx"]) == 5


def test_a_selection_function_sees_the_rows_and_keeps_what_it_returns(tree):
    calls = []

    def keep_even(order):
        def fn(ind, x, y, props):
            calls.append((ind, x, y, props))
            chosen = ind[ind % 2 == 0]
            return chosen[::-1] if order == "reverse" else chosen
        return fn

    res = tree.get_cleaning_samples(size=6, select_from_function=keep_even("same"), ignore_seen_samples=False)
    check_rows(res)
    assert np.all(res["idx"] % 2 == 0) and len(res["idx"]) == 6
    ind, x, y, props = calls[0]
    np.testing.assert_array_equal(x[:, 1], ind)
    np.testing.assert_array_equal(y, ind % 3)
    rev = tree.get_cleaning_samples(size=6, select_from_function=keep_even("reverse"), ignore_seen_samples=False)
    np.testing.assert_array_equal(rev["idx"], res["idx"])
    none = tree.get_cleaning_samples(size=6, select_from_function=lambda *a: None)
    assert none["idx"].size == 0 and tree.seen_cleaning_samples.size == 0
    with pytest.raises(ValueError):
        tree.get_cleaning_samples(size=6, select_from_function=lambda *a: ["x"])


# ---------------------------------------------------------------- seen marks in the walk

def test_seen_marks_filter_and_grow(tree):
    first = tree.get_cleaning_samples(size=5)
    assert tree.seen_cleaning_samples.tolist() == first["idx"].tolist()
    second = tree.get_cleaning_samples(size=5)
    assert not set(first["idx"].tolist()) & set(second["idx"].tolist())
    assert tree.seen_cleaning_samples.tolist() == first["idx"].tolist() + second["idx"].tolist()


def test_seen_marks_untouched_when_ignored(tree):
    tree.set_seen_indication(True, [1])
    before = tree.seen_cleaning_samples
    a = tree.get_cleaning_samples(size=5, ignore_seen_samples=False)
    b = tree.get_cleaning_samples(size=5, ignore_seen_samples=False)
    np.testing.assert_array_equal(a["idx"], b["idx"])
    assert tree.seen_cleaning_samples is before


def test_marking_everything_leaves_nothing(tree):
    tree.set_seen_indication()
    assert tree.get_cleaning_samples(size=5, sample_all=[0])["idx"].size == 0


# ---------------------------------------------------------------- importance

def test_importance_is_per_class(tree):
    res = tree.get_cleaning_samples(size=9, ignore_seen_samples=False)
    s = res["X"][:, 0]
    for c in np.unique(res["y"]):
        m = res["y"] == c
        np.testing.assert_allclose(res["importance"][m], s[m] / s[m].max())
    # the coreset's order: highest sensitivity first within the result
    assert np.all(np.diff(res["X"][:, 0][res["y"] == res["y"][0]]) <= 0)


def test_importance_of_the_worked_example(tmp_path):
    class Given(CoresetLG):
        def sensitivity(self, X, y=None, w=None):
            return np.asarray(X)[:, 0].astype(float)

    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(tmp_path / "s.h5")))
    ind = np.array([0, 1, 2, 3])
    X = np.array([[2.0, 0], [4.0, 1], [3.0, 2], [0.0, 3]])
    y = np.array([0, 0, 1, 2])
    dm.init_from_dataset(ind, X, y)
    dm.set_cat_encoding_method(False)
    t = CoresetTree(coreset_cls=Given, data_manager=dm, chunk_size=50,
                    sample_params=CoresetSampleParamsClassification(coreset_size=4), coreset_params={"random_state": 0})
    t.build([Dataset(ind, X, y)])
    res = t.get_cleaning_samples(size=4)
    got = dict(zip(res["idx"].tolist(), res["importance"].tolist()))
    assert got == {1: 1.0, 0: 0.5, 2: 1.0, 3: 0.0}


def test_regression_importance_is_one_group(tmp_path):
    t = make_tree(tmp_path, np.arange(330), cls=SensitiveRegression)
    res = t.get_cleaning_samples(size=7)
    check_rows(res)
    assert len(res["idx"]) == 7
    np.testing.assert_allclose(res["importance"], res["X"][:, 0] / res["X"][:, 0].max())
    assert np.all(np.diff(res["X"][:, 0]) <= 0)


def test_rows_without_targets_or_properties(tmp_path):
    t = make_tree(tmp_path, np.arange(330), cls=SensitiveRegression, y=False)
    res = t.get_cleaning_samples(size=4)
    assert res["y"].dtype.kind == "i" and res["y"].size == 0 and res["props"] is None
    assert len(res["idx"]) == 4


# ---------------------------------------------------------------- the buffer-only tree

@pytest.mark.parametrize("ind", [np.arange(330), np.array([17, 3, 11, 5, 29, 8, 13, 2])])
@pytest.mark.parametrize("fn", [None, lambda i, x, y, p: i[i % 2 == 1]])
def test_properties_stay_with_their_rows(tmp_path, ind, fn):
    t = make_tree(tmp_path, ind, props=True)
    res = t.get_cleaning_samples(size=3, sample_all=[2], select_from_function=fn)
    check_rows(res)
    assert len(res["idx"]) >= 3
    np.testing.assert_array_equal(res["props"][:, 0], res["idx"] * 10)


def test_a_buffer_only_tree_takes_every_filtered_row(tmp_path):
    ind = np.array([17, 3, 11, 5, 29, 8, 13, 2])
    t = make_tree(tmp_path, ind, chunk_size=50)
    assert t.tree[0] == [] and t.buffer_node is not None
    res = t.get_cleaning_samples(size=2, ignore_indices=[5])
    check_rows(res)
    assert len(res["idx"]) == 2 and 5 not in res["idx"].tolist()
    picked = t.get_cleaning_samples(size=3, select_from_function=lambda i, x, y, p: i[i > 4])
    check_rows(picked)
    assert np.all(picked["idx"] > 4)


def test_a_buffer_only_regression_tree_keeps_targets_with_their_rows(tmp_path):
    # the sample-all rows join the pool behind the others, so the pool is not
    # in buffer order: the candidates' targets must move with their indices
    ind = np.array([17, 3, 11, 5, 29, 8, 13, 2, 20, 4])
    t = make_tree(tmp_path, ind, cls=SensitiveRegression, chunk_size=50)
    assert t.tree[0] == []
    res = t.get_cleaning_samples(sample_all=[2], size=4)
    check_rows(res)
    assert {i for i in ind.tolist() if i % 3 == 2} <= set(res["idx"].tolist())


# ---------------------------------------------------------------- samples taken out of nodes

def strip(t, gone):
    """What a removal does before re-sampling: the removed index values leave
    every node's samples (the node's coreset stays as it was) and the store."""
    for node in [n for level in t.tree for n in level] + [t.buffer_node]:
        keep = ~np.isin(node.indexes, gone)
        node.indexes, node.weights = node.indexes[keep], node.weights[keep]
    t.data_manager.remove(np.asarray(gone))


@pytest.mark.parametrize("save_all", [False, True])
def test_targets_follow_a_node_whose_samples_were_taken_out(tmp_path, save_all):
    t = make_tree(tmp_path, np.arange(330), save_all=save_all)
    L, F, (H,) = t.tree
    gone = np.concatenate([H.indexes[:3], L[0].indexes[:2], F[2].indexes[:1]])
    strip(t, gone)
    seen = []

    def spy(X, y=None, *args, **kwargs):
        seen.append(np.asarray(X)[:, 1].astype(int))
        return CoresetTree._build_coreset(t, X, y, *args, **kwargs)

    t._build_coreset = spy
    res = t.get_cleaning_samples(class_size={1: 10**6})
    check_rows(res)
    pool = seen[0]
    left = {i for i in samples(*L, *F, H, t.buffer_node) if i % 3 == 1}
    assert sorted(pool.tolist()) == sorted(left) and not set(pool.tolist()) & set(gone.tolist())
    only = t.get_cleaning_samples(size=5, classes=[0], ignore_seen_samples=False)
    check_rows(only)
    assert set(counts(only)) == {0}


def test_a_restored_tree_can_be_cleaned(tmp_path, tree):
    strip(tree, tree.tree[-1][0].indexes[:2])
    data = tree.get_tree_data()
    restored = CoresetTree(coreset_cls=Sensitive, data_manager=tree.data_manager, tree_data=data, chunk_size=50,
                           sample_params=CoresetSampleParamsClassification(coreset_size=10),
                           coreset_params={"random_state": 0}, optimized_for="cleaning")
    res = restored.get_cleaning_samples(class_size={1: 4, 2: 3}, max_tree_level=0)
    check_rows(res)
    assert counts(res) == {1: 4, 2: 3}


# ---------------------------------------------------------------- hostile input

def test_hostile_input_ends_in_errors_not_crashes(tmp_path):
    result = run_python(f"""
        import numpy as np
        from tessaryn.core.coreset.coreset_lg import CoresetLG
        from tessaryn.core.tree import tree as tm
        from tessaryn.core.tree.tree import CoresetTree
        from tessaryn.core.types import CoresetSampleParamsClassification
        from tessaryn.data.common import Dataset, DMSchemaHDF5
        from tessaryn.data.hdf5 import DataManagerHDF5
        tm.add_telemetry_attribute = lambda k, v: None
        dm = DataManagerHDF5(DMSchemaHDF5(db_file={str(tmp_path / "h.h5")!r}))
        ind = np.arange(130); X = np.column_stack([np.linspace(0.1, 1, 130), ind]); y = ind % 3
        dm.init_from_dataset(ind[:5], X[:5], y[:5]); dm.set_cat_encoding_method(False); dm.verbose = 0
        t = CoresetTree(coreset_cls=CoresetLG, data_manager=dm, chunk_size=30,
                        sample_params=CoresetSampleParamsClassification(coreset_size=8))
        t.build([Dataset(ind, X, y)])

        class Boom:
            def __eq__(self, other): raise RuntimeError("eq")
            def __hash__(self): raise RuntimeError("hash")

        calls = [
            lambda: t.get_cleaning_samples(size=3, ignore_indices=[[1, 2], [3]]),
            lambda: t.get_cleaning_samples(size=3, ignore_indices=[Boom()]),
            lambda: t.get_cleaning_samples(size=3, classes=[float("nan"), 2**70, "a", None]),
            lambda: t.get_cleaning_samples(size=3, select_from_indices=np.array([2**64 - 1], dtype=np.uint64)),
            lambda: t.get_cleaning_samples(size=3, select_from_indices=iter([1, 2, 3]), ignore_seen_samples=False),
            lambda: t.get_cleaning_samples(size=3, select_from_function=lambda *a: np.ones((2, 2))),
            lambda: t.get_cleaning_samples(size=3, select_from_function=lambda *a: 1 / 0),
            lambda: t.get_cleaning_samples(size=3, select_from_function=lambda *a: [np.inf]),
            lambda: t.get_cleaning_samples(size=10**18, ignore_seen_samples=False),
            lambda: t.get_cleaning_samples(size=3, max_tree_level=10**30, ignore_seen_samples=False),
            lambda: t.get_cleaning_samples(size=3, max_tree_level=-10**30),
            lambda: t.get_cleaning_samples(class_size={{Boom(): 1}}),
            lambda: t.set_seen_indication(True, np.zeros((2, 3), dtype=np.uint64)),
            lambda: t.set_seen_indication(False, np.array([2**63], dtype=np.uint64)),
            lambda: t.set_seen_indication(True, [Boom()]),
        ]
        for call in calls:
            try:
                res = call()
                print("ok", None if res is None else len(res["idx"]))
            except Exception as e:
                print(type(e).__name__)
        t.seen_cleaning_samples = "not marks"
        for call in (lambda: t.get_cleaning_samples(size=3), lambda: t.set_seen_indication(False, [1])):
            try:
                call()
                print("ok")
            except Exception as e:
                print(type(e).__name__)
        print("done")
    """)
    assert_survived(result)
    out = result.stdout.splitlines()
    assert out[-1] == "done", result.stderr[-2000:]
    # An object that is no index value is refused before it is hashed.
    assert out[:2] == ["ValueError", "TypeError"]
    assert out[6:8] == ["ZeroDivisionError", "ValueError"]


@pytest.mark.parametrize("make", [
    lambda hit: np.concatenate([np.arange(10**6, 10**6 + 50_000) + 0.5, hit.astype(float), [np.nan]]),
    lambda hit: np.concatenate([np.full(50_000, 2**64 - 1, dtype=np.uint64), hit.astype(np.uint64)]),
    lambda hit: np.concatenate([np.arange(400, 50_400), hit, hit]),
])
def test_many_seen_marks_filter_exactly(tree, make):
    first = tree.get_cleaning_samples(size=6, ignore_seen_samples=False)["idx"]
    hit = first[:3]
    tree.seen_cleaning_samples = make(hit)
    # the same index plus a half is not the index
    tree.seen_cleaning_samples = np.concatenate([tree.seen_cleaning_samples, first[3:].astype(float) + 0.5]) \
        if tree.seen_cleaning_samples.dtype.kind == "f" else tree.seen_cleaning_samples
    again = tree.get_cleaning_samples(size=6)["idx"].tolist()
    assert not set(again) & set(hit.tolist())
    if tree.seen_cleaning_samples.dtype.kind == "f":
        assert set(first[3:].tolist()) <= set(again)


@pytest.mark.parametrize("cls", [Sensitive, SensitiveRegression])
def test_rows_the_pool_preprocessing_drops_are_never_chosen(tmp_path, cls):
    # rows whose stored features turned missing after the build are dropped by
    # the preprocessing of the final coreset: its positions skip them
    t = make_tree(tmp_path, np.arange(330), cls=cls)
    pool = sorted(level0(t))
    broken = np.array(pool[::3])
    X = np.column_stack([np.full(len(broken), np.nan), broken])
    t.data_manager.replace(broken, X=X)
    t.data_manager.data_params.drop_rows_below = 0.5
    res = t.get_cleaning_samples(size=5, max_tree_level=0, ignore_seen_samples=False)
    check_rows(res)
    assert len(res["idx"]) == 5 and not set(res["idx"].tolist()) & set(broken.tolist())
    assert not np.isnan(res["X"]).any()
