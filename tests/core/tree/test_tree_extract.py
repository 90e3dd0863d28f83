"""Coreset extraction: the nodes pooled at each level and for a sequence
range, the rows read back with removed rows left out, the final weights, the
empty result and what is printed."""
import warnings

import numpy as np
import pandas as pd
import pytest

import tessaryn.core.tree.tree as tree_module
from _seq_trees import make_tree
from tessaryn.configuration import TessarynConfiguration

KEYS = ["ind", "X", "y", "w", "n_represents", "props"]


@pytest.fixture(autouse=True)
def clean_configuration():
    TessarynConfiguration.reset()
    yield
    TessarynConfiguration.reset()


@pytest.fixture
def calls(monkeypatch):
    """weight_processing replaced by a recorder that marks the weights."""
    seen = []

    def fake(**kwargs):
        seen.append(kwargs)
        return np.asarray(kwargs["w"]) * 10

    monkeypatch.setattr(tree_module, "weight_processing", fake)
    return seen


@pytest.fixture
def seven():
    """Seven leaves of 4 rows (leaf_factor 2): levels [7], [3], [1]; the heads
    are (0, 0), the orphans (1, 2) and (2, 6), and a buffer node of 2 rows."""
    return make_tree([4] * 7, buffer_rows=2)


def nodes_ind(*nodes):
    return np.concatenate([n.indexes for n in nodes])


def get(t, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = t.get_coreset(*args, **kwargs)
    return res, [str(w.message) for w in caught]


# ------------------------------------------------------------ which nodes, in which order

def test_level_0_pools_every_head(seven):
    res, warned = get(seven, 0, purpose="analytics")
    L, F, (H,) = seven.tree
    assert list(res) == KEYS and warned == []
    np.testing.assert_array_equal(res["ind"], nodes_ind(H, F[2], L[6], seven.buffer_node))
    np.testing.assert_array_equal(res["w"], [4, 4, 4, 4, 2, 2, 2])
    assert res["n_represents"] == 30


def test_level_1_takes_orphans_then_buffer_then_the_level(seven):
    res, _ = get(seven, 1, purpose="analytics")
    L, F, _h = seven.tree
    np.testing.assert_array_equal(res["ind"], nodes_ind(F[2], L[6], seven.buffer_node, F[0], F[1]))
    assert res["n_represents"] == 8 + 4 + 2 + 8 + 8


def test_leaf_level_takes_every_leaf_once_and_the_buffer(seven):
    res, _ = get(seven, 2, purpose="analytics")
    L = seven.tree[0]
    np.testing.assert_array_equal(res["ind"], nodes_ind(L[6], seven.buffer_node, *L[:6]))
    assert res["n_represents"] == 30
    # rows come back aligned to the pool whatever order the store reads them in
    np.testing.assert_array_equal(res["X"][:, 0], res["ind"])
    np.testing.assert_array_equal(res["props"][:, 0], [f"p{i}" for i in res["ind"]])


def test_a_level_above_the_highest_warns_and_gives_the_highest(seven):
    res, warned = get(seven, 3, purpose="analytics")
    assert warned == ["The requested level does not exist. get_coreset returned samples for the maximal "
                      "available level 2"]
    top, _ = get(seven, 2, purpose="analytics")
    for k in ("ind", "w", "n_represents"):
        np.testing.assert_array_equal(res[k], top[k])


def test_only_a_buffer_node():
    t = make_tree([], buffer_rows=6)
    res, warned = get(t, 0, purpose="analytics")
    np.testing.assert_array_equal(res["ind"], [0, 2, 4])
    assert warned == [] and res["n_represents"] == 6
    assert get(t, 1, purpose="analytics")[1][0].endswith("maximal available level 0")


def test_removed_rows_leave_every_field_but_the_counts(seven):
    before, _ = get(seven, 2, purpose="analytics")
    seven.data_manager.removed = {4, 24}
    res, _ = get(seven, 2, purpose="analytics")
    keep = ~np.isin(before["ind"], [4, 24])
    np.testing.assert_array_equal(res["ind"], before["ind"][keep])
    np.testing.assert_array_equal(res["w"], before["w"][keep])
    for k in ("X", "y", "props"):
        assert len(res[k]) == keep.sum()
    np.testing.assert_array_equal(res["X"][:, 0], res["ind"])
    assert res["n_represents"] == before["n_represents"] == 30
    # one read for the whole pool, with row properties, removed rows not asked for
    ind, with_props, with_removed = seven.data_manager.reads[-1]
    assert len(ind) == len(before["ind"]) and with_props and not with_removed


def test_empty_nodes_contribute_nothing(seven):
    seven.tree[0][6].indexes = np.array([], dtype=np.int64)
    seven.tree[0][6].weights = np.array([])
    res, _ = get(seven, 2, purpose="analytics")
    L = seven.tree[0]
    np.testing.assert_array_equal(res["ind"], nodes_ind(seven.buffer_node, *L[:6]))


# ------------------------------------------------------------ weights

@pytest.mark.parametrize("purpose", [None, "fit", "anything"])
def test_final_weights_unless_for_analytics(seven, calls, purpose):
    seven.coreset_params = {"class_weight": {0: 2.0}}
    res, _ = get(seven, 0, inverse_class_weight=False, purpose=purpose)
    assert len(calls) == 1
    kw = calls[0]
    assert list(kw) == ["w", "sum_orig_weights", "y", "class_weight", "is_classification",
                        "inverse_class_weight"]
    np.testing.assert_array_equal(kw["w"], [4, 4, 4, 4, 2, 2, 2])
    assert kw["sum_orig_weights"] == 30 and kw["class_weight"] == {0: 2.0}
    assert kw["is_classification"] is False and kw["inverse_class_weight"] is False
    assert kw["y"] is not None and len(kw["y"]) == 7
    np.testing.assert_array_equal(res["w"], [40, 40, 40, 40, 20, 20, 20])


def test_analytics_keeps_the_node_weights(seven, calls):
    res, _ = get(seven, 0, purpose="analytics")
    assert calls == [] and res["w"].tolist() == [4, 4, 4, 4, 2, 2, 2]


def test_classification_counts_and_class_weights(calls):
    t = make_tree([4, 4], classification=True, coreset_params={"class_weight": {1: 3}})
    res, _ = get(t, 0, purpose="fit")
    assert res["n_represents"] == {0: 4, 1: 4}
    assert calls[0]["sum_orig_weights"] == {0: 4, 1: 4} and calls[0]["is_classification"] is True


def test_no_coreset_parameters_read_as_none_given(seven, calls):
    assert seven.coreset_params is None
    get(seven, 0, purpose="fit")
    assert calls[0]["class_weight"] is None


def test_a_missing_sum_of_original_weights_counts_as_nothing(seven, calls):
    seven.tree[2][0].sum_orig_weights = None
    get(seven, 0)
    assert calls[0]["sum_orig_weights"] == 30 - 16


def test_the_real_final_weights_are_a_new_float_array(seven):
    res, _ = get(seven, 0)
    assert res["w"].dtype == np.float64 and res["w"].tolist() == [4, 4, 4, 4, 2, 2, 2]


@pytest.mark.parametrize("purpose", ["analytics", None])
def test_the_result_never_shares_memory_with_the_tree(purpose):
    t = make_tree([4])  # a single node contributes
    node = t.tree[0][0]
    before = node.weights.copy(), node.indexes.copy()
    res, _ = get(t, 0, purpose=purpose)
    res["w"] *= 100
    res["ind"] += 1
    np.testing.assert_array_equal(node.weights, before[0])
    np.testing.assert_array_equal(node.indexes, before[1])


# ------------------------------------------------------------ the empty result

@pytest.mark.parametrize("classification, n_rep", [(False, 0), (True, {})])
def test_empty_tree(capsys, calls, classification, n_rep):
    t = make_tree([], classification=classification)
    res = t.get_coreset()
    assert capsys.readouterr().out == "Returning empty coreset\n"
    assert list(res) == KEYS and calls == []
    assert res["ind"].dtype == np.int32 and res["ind"].shape == (0,)
    assert res["X"].dtype == np.float64 and res["X"].shape == (0, 2)
    for k in ("y", "w", "props"):
        assert res[k].dtype == np.float64 and res[k].shape == (0,)
    assert res["n_represents"] == n_rep and type(res["n_represents"]) is type(n_rep)


# ------------------------------------------------------------ arguments

@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"level": True}, "level", "int", "bool"),
    ({"level": 1.0}, "level", "int", "float"),
    ({"level": np.int64(1)}, "level", "int", "numpy.int64"),
    ({"level": None}, "level", "int", "NoneType"),
    ({"purpose": 1}, "purpose", "str", "int"),
    ({"purpose": b"fit"}, "purpose", "str", "bytes"),
])
def test_argument_types(seven, kwargs, name, expected, got):
    with pytest.raises(TypeError) as e:
        seven.get_coreset(**kwargs)
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_a_negative_level_is_refused(seven):
    with pytest.raises(ValueError, match="level must be 0 or greater, got -1"):
        seven.get_coreset(-1)


def test_bounds_are_converted_first(seven):
    seven.data_manager.data_params_internal.seq_datetime_format = "%Y-%m-%d"
    with pytest.raises(ValueError, match="must both be either datetime or string"):
        seven.get_coreset(0, seq_from="yesterday")


# ------------------------------------------------------------ sequence ranges

SEQ = np.arange(100)


@pytest.fixture
def timed():
    """Leaves of rows 0-3, 4-7, 8-11, 12-15; row i has the sequence value i."""
    return make_tree([4, 4, 4, 4], seq=SEQ)


def test_a_range_pools_the_nodes_inside_it(timed):
    res, warned = get(timed, 0, seq_from=4, seq_to=11, purpose="analytics")
    L = timed.tree[0]
    np.testing.assert_array_equal(res["ind"], nodes_ind(L[1], L[2]))
    assert res["n_represents"] == 8 and warned == []


def test_zero_bounds_are_a_range(timed):
    # rows with the sequence value 0 only: the first leaf holds one row of four
    res, warned = get(timed, 0, seq_from=0, seq_to=0, purpose="fit")
    assert res["ind"].size == 0
    assert warned and warned[0].startswith("Performing fit on an empty Coreset")
    res, _ = get(timed, 0, seq_from=0, seq_to=3, purpose="analytics")
    np.testing.assert_array_equal(res["ind"], timed.tree[0][0].indexes)


def test_a_range_holding_no_row_returns_the_empty_result(timed, capsys):
    res, warned = get(timed, 0, seq_from=500, seq_to=600, purpose="fit")
    assert warned == [] and res["ind"].size == 0 and res["X"].shape == (0, 2)
    assert "Returning empty coreset" in capsys.readouterr().out


def test_the_range_warning_names_the_purpose(timed):
    _, warned = get(timed, 0, seq_from=2, seq_to=7, purpose="analytics")
    assert warned and warned[0].startswith("Performing analytics on a Coreset representing 4 data instances.")
    assert get(timed, 0, seq_from=2, seq_to=7)[1] == []


@pytest.mark.parametrize("setting, expected_warning", [
    ("0.5", False),
    ("", False),
    ("abc", True),
    ("1.5", True),
    ("-0.1", True),
    ("nan", True),
])
def test_the_data_mix_threshold_setting(timed, setting, expected_warning):
    TessarynConfiguration().set_param("data_mix_threshold", setting)
    # rows 2-7: leaf 0-3 holds half of its rows inside, taken only at a threshold of 0.5
    res, warned = get(timed, 0, seq_from=2, seq_to=7, purpose="analytics")
    threshold_warnings = [w for w in warned if "data_mix_threshold " in w]
    assert bool(threshold_warnings) is expected_warning
    taken_first_leaf = 0 in res["ind"]
    assert taken_first_leaf is (setting == "0.5")
    if expected_warning:
        assert threshold_warnings[0] == (f"The configured data_mix_threshold {setting!r} is not a number "
                                         "between 0 and 1; 0.75 is used instead.")


def test_the_threshold_setting_is_not_read_without_a_range(seven):
    TessarynConfiguration().set_param("data_mix_threshold", "abc")
    res, warned = get(seven, 0, purpose="analytics")
    assert warned == [] and len(res["ind"]) == 7


def test_a_range_needs_a_sequence_column(seven):
    with pytest.raises(ValueError, match="needs data with a sequence column"):
        seven.get_coreset(0, seq_from=1, seq_to=5)


def test_a_datetime_range_with_texts():
    days = pd.date_range("2024-01-01", periods=16, freq="6h").to_pydatetime()
    t = make_tree([4, 4, 4, 4], seq=days, fmt="%Y-%m-%d")
    res, _ = get(t, 0, seq_from="2024-01-02", seq_to="2024-01-03", purpose="analytics")
    # 2024-01-02 00:00 to 2024-01-03 00:00: rows 4-8; leaf 4-7 whole, leaf 8-11 one row of four
    np.testing.assert_array_equal(res["ind"], t.tree[0][1].indexes)


# ------------------------------------------------------------ printed lines

def test_verbose_lines(capsys):
    t = make_tree([4, 4, 4], buffer_rows=2)  # heads (0, 0) over 8 rows, (1, 2), buffer (1, -1)
    res = t.get_coreset(1, verbose=True, purpose="analytics")
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "level=1 [heads only] due={(1, 2): 4, (1, -1): 2} (perfectly_balanced=False)"
    assert out[1] == ("level=1 [heads + level nodes] due={(1, 2): 4, (1, -1): 2, (1, 0): 4, (1, 1): 4} "
                      "(perfectly_balanced=False)")
    assert out[2] == "------> final coreset size: 7"
    assert out[3] == ("------> level=1 ---node[1,2]: n_rep=4 node_pct=0.28571 node_pct_actual=0.28571 "
                      "(len(c_intersect)=2 len(c_node)=2 len(c_final)=7)")
    # no chunk layer (nodes set up directly): the buffer node's own samples
    assert out[4] == ("------> level=1 ---node[1,-1]: n_rep=2 node_pct=0.14286 node_pct_actual=0.14286 "
                      "(len(c_intersect)=1 len(c_node)=1 len(c_final)=7)")
    assert len(out) == 7 and len(res["ind"]) == 7


def test_verbose_statistics_of_rows_all_removed(capsys):
    t = make_tree([4])
    t.data_manager.removed = {0, 2}
    res = t.get_coreset(0, verbose=True, purpose="analytics")
    assert res["ind"].size == 0
    assert "node_pct_actual=nan" in capsys.readouterr().out


def test_debug_line_of_the_selected_nodes(capsys):
    t = make_tree([4] * 4, buffer_rows=2, debug=True)
    t.get_coreset(1, purpose="analytics")
    assert capsys.readouterr().out == (
        "Selected nodes are: [{(-1, 0): 1}, {(1, 0): 2}, {(1, 1): 2}], Total index sum: 5\n")


def test_printing_changes_nothing(seven):
    quiet, _ = get(seven, 1, purpose="analytics")
    seven._TS_DEBUG_MODE = True
    loud, _ = get(seven, 1, verbose=True, purpose="analytics")
    for k in KEYS:
        np.testing.assert_array_equal(quiet[k], loud[k])


def test_pools_of_other_array_kinds_follow_numpy(seven):
    L = seven.tree[0]
    L[0].indexes = np.array([0, 2], dtype=np.int32)           # another integer width
    L[1].indexes = np.arange(4, 8)[::2]                       # a strided view
    L[2].indexes = [8, 10]                                    # a plain list
    L[3].weights = np.array([2.0, 2.0], dtype=np.float32)
    res, _ = get(seven, 2, purpose="analytics")
    np.testing.assert_array_equal(res["ind"], nodes_ind(L[6], seven.buffer_node, *L[:6]))
    assert res["w"].dtype == np.float64 and len(res["w"]) == len(res["ind"])
    # the first node with samples sets the pool's type
    t = make_tree([4])
    t.tree[0][0].weights = t.tree[0][0].weights.astype(np.float32)
    assert get(t, 0, purpose="analytics")[0]["w"].dtype == np.float32


# ------------------------------------------------------------ on a built tree

@pytest.fixture
def built(monkeypatch):
    """A tree built from 75 rows in chunks of 10 (7 leaves, a buffer node of 5 rows)."""
    from _tree_support import MemoryStore
    from tessaryn.core.coreset.brandor import CoresetKMeans
    from tessaryn.core.tree.tree import CoresetTree
    from tessaryn.core.types import CoresetSampleParams
    from tessaryn.data.common import Dataset

    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: None, raising=False)
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=MemoryStore(), chunk_size=10,
                    sample_params=CoresetSampleParams(coreset_size=3))
    t.build([Dataset(np.arange(75), np.random.default_rng(0).random((75, 3)))])
    return t


def test_every_level_of_a_built_tree_stands_for_all_rows(built):
    assert [len(level) for level in built.tree] == [7, 3, 1]
    for level in range(built.get_max_level() + 1):
        res, warned = get(built, level, purpose="analytics")
        assert warned == [] and res["n_represents"] == 75
        assert len(res["ind"]) == len(res["w"]) == len(res["X"]) and res["X"].shape[1] == 3
        assert set(res["ind"]) <= set(range(75))
    leaves = get(built, 2, purpose="analytics")[0]
    expected = np.concatenate([built.tree[0][6].indexes, built.buffer_node.indexes] +
                              [n.indexes for n in built.tree[0][:6]])
    np.testing.assert_array_equal(leaves["ind"], expected)


def test_removed_rows_of_a_built_tree(built):
    before, _ = get(built, 2, purpose="analytics")
    gone = before["ind"][::3]
    built.data_manager.removed = set(gone.tolist())
    res, _ = get(built, 2, purpose="analytics")
    np.testing.assert_array_equal(res["ind"], before["ind"][~np.isin(before["ind"], gone)])
    np.testing.assert_array_equal(res["w"], before["w"][~np.isin(before["ind"], gone)])
    assert res["n_represents"] == 75


def test_verbose_buffer_line_reads_the_chunk_layer(built, capsys):
    built.get_coreset(0, verbose=True, purpose="analytics")
    line = [s for s in capsys.readouterr().out.splitlines() if "---node[2,-1]" in s][0]
    # the chunk layer still holds the 5 buffered rows
    assert "len(c_node)=5 " in line


# ------------------------------------------------------------ the row reader

class InRequestOrder:
    """A store that answers in the order it was asked (the pool's order),
    a value asked twice either twice or, with `once`, the first time only."""

    def __init__(self, store, once=False):
        self.store = store
        self.once = once

    def __getattr__(self, name):
        return getattr(self.store, name)

    def get_by_index(self, indices, **kwargs):
        ds = self.store.get_by_index(indices, **kwargs)
        held = set(ds.ind.tolist())
        keep = [i for i, v in enumerate(np.asarray(indices).tolist()) if v in held]
        if self.once:
            first = {}
            for i in keep:
                first.setdefault(int(np.asarray(indices)[i]), i)
            keep = sorted(first.values())
        order = {v: k for k, v in enumerate(ds.ind.tolist())}
        rows = [order[int(np.asarray(indices)[i])] for i in keep]
        return type(ds)(*(None if f is None else f[rows] for f in ds))


@pytest.mark.parametrize("in_request_order", [False, True, "once"])
@pytest.mark.parametrize("removed", [set(), {4, 16, 26}])
@pytest.mark.parametrize("shared", [False, True])
def test_rows_read_as_the_row_reader_reads_them(in_request_order, removed, shared):
    from tessaryn.core.tree.tree import CoresetTree

    class Reader(CoresetTree):
        calls = 0

        def _get_by_index(self, ind, *arrays, **kwargs):
            type(self).calls += 1
            return super()._get_by_index(ind, *arrays, **kwargs)

    plain, overridden = make_tree([4] * 7, buffer_rows=2), make_tree([4] * 7, buffer_rows=2)
    for t in (plain, overridden):
        t.data_manager.removed = removed
        if shared:
            # a row pooled twice: sampled by two leaves
            t.tree[0][3].indexes = np.array([12, 0])
        if in_request_order:
            t.data_manager = InRequestOrder(t.data_manager, once=in_request_order == "once")
    overridden.__class__ = Reader
    for level in (0, 1, 2):
        a, _ = get(plain, level, purpose="analytics")
        b, _ = get(overridden, level, purpose="analytics")
        for k in KEYS:
            np.testing.assert_array_equal(a[k], b[k])
        assert not np.isin(a["ind"], list(removed)).any()
        np.testing.assert_array_equal(a["X"][:, 0], a["ind"])
    assert Reader.calls == 3


def test_on_the_hdf5_store_removed_rows_leave_the_coreset(tmp_path, monkeypatch):
    from tessaryn.core.coreset.brandor import CoresetKMeans
    from tessaryn.core.tree.tree import CoresetTree
    from tessaryn.core.types import CoresetSampleParams
    from tessaryn.data.common import Dataset, DMSchemaHDF5
    from tessaryn.data.hdf5 import DataManagerHDF5

    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: None, raising=False)
    rng = np.random.default_rng(1)
    dm = DataManagerHDF5(DMSchemaHDF5(db_file=str(tmp_path / "store.h5")))
    first = Dataset(np.arange(10), rng.random((10, 3)))
    dm.init_from_dataset(first.ind, first.X)
    dm.set_cat_encoding_method(False)
    dm.verbose = 0
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm, chunk_size=10,
                    sample_params=CoresetSampleParams(coreset_size=3))
    X = rng.random((45, 3))
    t.build([Dataset(np.arange(45), X)])
    before, _ = get(t, t.get_max_level(), purpose="analytics")
    np.testing.assert_allclose(before["X"], X[before["ind"]])
    gone = before["ind"][:2]
    dm.remove(gone)
    res, _ = get(t, t.get_max_level(), purpose="analytics")
    keep = ~np.isin(before["ind"], gone)
    np.testing.assert_array_equal(res["ind"], before["ind"][keep])
    np.testing.assert_array_equal(res["w"], before["w"][keep])
    np.testing.assert_allclose(res["X"], X[res["ind"]])
    assert res["n_represents"] == before["n_represents"] == 45


@pytest.mark.parametrize("in_request_order", [False, True])
def test_weights_not_parallel_to_the_indices_are_refused(seven, in_request_order):
    seven.tree[0][0].weights = np.array([1.0, 2.0, 3.0])
    if in_request_order:
        seven.data_manager = InRequestOrder(seven.data_manager)
    with pytest.raises(ValueError, match="Arrays must have the same length"):
        seven.get_coreset(2)
