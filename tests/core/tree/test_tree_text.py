"""Text forms of the tree: ids, represented counts, node lines, the tree
description and the framed print-out."""
import numpy as np
import pytest

from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.tree import CoresetTree, Node
from tessaryn.core.types import CoresetSampleParams, CoresetSampleParamsClassification


class Unsupervised(CoresetBase):
    _coreset_type = "unsupervised"


class Classification(CoresetBase):
    _coreset_type = "classification"


class CoresetKMeans(CoresetBase):
    _coreset_type = "unsupervised"


def node(indexes, n_represents=1000, **kw):
    return Node(indexes, np.ones(len(indexes)), n_represents, **kw)


@pytest.fixture
def plain():
    return CoresetTree(coreset_cls=Unsupervised)


@pytest.fixture
def classes():
    return CoresetTree(coreset_cls=Classification)


# ------------------------------------------------------------ ids

@pytest.mark.parametrize("idx, text", [(0, "0"), (17, "17"), (-1, "buffer"), (-5, "buffer")])
def test_node_idx_str(plain, idx, text):
    assert CoresetTree._node_idx_str(idx) == text and plain._node_idx_str(idx) == text


@pytest.mark.parametrize("args, text", [
    ((True, 0, 0), "0.0.head"), ((False, 2, 5), "2.5"), ((True, 2, -1), "2.buffer.head"),
    ((True, -1, -1), "-1.buffer.head"), ((1, 3, 4), "3.4.head"), ((0, 3, 4), "3.4"),
])
def test_node_id_str(args, text):
    assert CoresetTree._node_id_str(*args) == text


@pytest.mark.parametrize("call, arg", [
    (lambda: CoresetTree._node_idx_str(np.int64(1)), "node_idx"),
    (lambda: CoresetTree._node_idx_str(True), "node_idx"),
    (lambda: CoresetTree._node_id_str(True, np.int32(0), 0), "level"),
    (lambda: CoresetTree._node_id_str(True, 0, None), "node_idx"),
    (lambda: CoresetTree._node_id_str(True, 0.0, 0), "level"),
])
def test_ids_want_plain_ints(call, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        call()


# ------------------------------------------------------------ represented counts

@pytest.mark.parametrize("value", [1000, 12.5, np.int64(7)])
@pytest.mark.parametrize("multiline", [False, True])
def test_counts_of_a_plain_tree(plain, value, multiline):
    assert plain._to_n_represents_str(value, multiline) == str(value)
    assert plain._to_n_represents_str({0: 10, 1: 5}, multiline) == "{0: 10, 1: 5}"


@pytest.mark.parametrize("counts, single, multi", [
    ({1: 5, 0: 10}, "15=(0=10,1=5)", "15=\n(0=10,\n1=5)"),
    ({2: 1, 0: 3, 1: 2}, "6=(0=3,1=2,2=1)", "6=\n(0=3,\n1=2,\n2=1)"),
    ({0: 7}, "7=(0=7)", "7=\n(0=7)"),
    ({}, "0=()", "0=\n()"),
    ({"b": 1, "a": 2}, "3=(a=2,b=1)", "3=\n(a=2,\nb=1)"),
    ({0: 2.5}, "2.5=(0=2.5)", "2.5=\n(0=2.5)"),
    ({np.int64(1): np.int64(4), np.int64(0): np.float64(1.0)}, "5.0=(0=1.0,1=4)", "5.0=\n(0=1.0,\n1=4)"),
])
def test_counts_per_class(classes, counts, single, multi):
    assert classes._to_n_represents_str(counts, False) == single
    assert classes._to_n_represents_str(n_represents=counts, multiline=True) == multi


@pytest.mark.parametrize("counts, error", [(12, AttributeError), ({0: 1, "a": 2}, TypeError)])
def test_counts_per_class_that_cannot_be_read(classes, counts, error):
    with pytest.raises(error):
        classes._to_n_represents_str(counts, False)


def test_verbose_due(plain, classes):
    due = {(0, 0): {0: 10, 1: 5}, (2, -1): {0: 3}}
    assert classes._verbose_due(due) == "{(0, 0): '15=(0=10,1=5)', (2, -1): '3=(0=3)'}"
    assert classes._verbose_due({(0, 0): 1000, (1, 2): "x"}) == "{(0, 0): 1000, (1, 2): 'x'}"
    assert classes._verbose_due({}) == "{}"
    assert plain._verbose_due({(0, 0): {0: 10, 1: 5}}) == "{(0, 0): '{0: 10, 1: 5}'}"
    assert due == {(0, 0): {0: 10, 1: 5}, (2, -1): {0: 3}}
    with pytest.raises(TypeError, match="Argument 'due' has incorrect type"):
        classes._verbose_due([((0, 0), 1)])


# ------------------------------------------------------------ the tree description

@pytest.mark.parametrize("cls, params, chunk_size, text", [
    (CoresetKMeans, CoresetSampleParams(coreset_size=100), 1000,
     "training tree, CoresetKMeans, coreset_size=100, chunk_size=1000"),
    (Classification, CoresetSampleParamsClassification(coreset_size=30, class_size={0: 40, 1: 60}), None,
     "training tree, Classification, coreset_size=100, chunk_size=None"),
    (Classification, CoresetSampleParamsClassification(coreset_size=30), 5,
     "training tree, Classification, coreset_size=30, chunk_size=5"),
])
def test_tree_desc_header(cls, params, chunk_size, text):
    t = CoresetTree(coreset_cls=cls, sample_params=params, chunk_size=chunk_size)
    assert t._tree_desc_header() == text


def test_tree_desc_header_other_goal_and_size_set_later():
    t = CoresetTree(coreset_cls=CoresetKMeans, optimized_for="cleaning", chunk_size=10)
    t.coreset_size = 0.5
    assert t._tree_desc_header() == "cleaning tree, CoresetKMeans, coreset_size=0, chunk_size=10"


def test_tree_without_sample_params_is_still_described(plain):
    plain.sample_params = None
    plain.tree = [[node(np.array([1, 2], dtype=np.int64))]]
    assert plain._tree_desc_header() == "training tree, Unsupervised, coreset_size=None, chunk_size=None"
    assert "coreset_size=None" in plain.to_string().split("\n")[0]


# ------------------------------------------------------------ node lines

@pytest.mark.parametrize("is_head, level, prefix", [
    (False, 0, "1.2"),
    (False, 3, " " * 30 + "1.2"),
    (True, 1, " " * 10 + "(head)\n" + " " * 10 + "1.2"),
    (True, 0, "(head)\n1.2"),
    (False, -2, "1.2"),
])
def test_print_line_indentation(plain, is_head, level, prefix):
    line = plain._generate_print_line(is_head, level, node(np.array([3, 9])), "1.2")
    assert line == prefix + " --- c_size=2 [min_idx=3, max_idx=9], n_represents=1000"


@pytest.mark.parametrize("indexes, body", [
    (np.array([5, 3, 9, 4, 6, 7, 8], dtype=np.int64), " --- c_size=7 [min_idx=3, max_idx=9]"),
    (np.arange(20, dtype=np.int64)[::-3], " --- c_size=7 [min_idx=1, max_idx=19]"),
    (np.array([7.0, 2.0, 3.5]), " --- c_size=3 [min_idx=2.0, max_idx=7.0]"),
    (np.array([3, 9], dtype=np.int32), " --- c_size=2"),
    (np.array([3, 9], dtype=np.uint64), " --- c_size=2"),
    (np.array(["a", "b"]), " --- c_size=2"),
    (np.array([], dtype=np.int64), " --- c_size=0"),
    (np.array([], dtype=np.float64), " --- c_size=0"),
])
def test_print_line_index_range(plain, indexes, body):
    line = plain._generate_print_line(False, 0, node(indexes), "0.0")
    assert line == "0.0" + body + ", n_represents=1000"


def test_print_line_of_a_classification_node(classes):
    line = classes._generate_print_line(False, 1, node(np.array([40, 77, 50, 60]), {0: 10, 1: 5}), "1.2")
    assert line == " " * 10 + "1.2 --- c_size=4 [min_idx=40, max_idx=77], n_represents=15=(0=10,1=5)"


@pytest.mark.parametrize("trainer, model, err, tail", [
    (None, object(), None, ""),
    (len, object(), None, ", model=OK"),
    (len, None, "it broke", ", model=ABSENT (it broke)"),
    (len, None, None, ", model=ABSENT (None)"),
])
def test_print_line_model_part(trainer, model, err, tail):
    t = CoresetTree(coreset_cls=Unsupervised, model_train_function=trainer)
    line = t._generate_print_line(True, 0, node(np.array([3, 9]), model=model, model_err=err), "0.0.head")
    assert line == "(head)\n0.0.head --- c_size=2 [min_idx=3, max_idx=9], n_represents=1000" + tail


@pytest.mark.parametrize("args, arg", [
    ((True, np.int64(0), None, "x"), "level"),
    ((True, 0, None, None), "node_id_str"),
    ((True, 0, None, b"x"), "node_id_str"),
])
def test_print_line_argument_types(plain, args, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        plain._generate_print_line(*args)


# ------------------------------------------------------------ the print-out

class Fixed(CoresetTree):
    def _tree_desc_header(self):
        return "d" * 58


def framed(sizes, buffer=False, cls=Fixed):
    t = cls(coreset_cls=Unsupervised)
    t.tree = [[node(np.array([lv, i], dtype=np.int64), n_represents=i, node_id=f"{lv}.{i}") for i in range(n)]
              for lv, n in enumerate(sizes)]
    if buffer:
        t.buffer_node = node(np.array([7], dtype=np.int64), n_represents=1, node_id="buffer")
    return t


def test_banners_and_sections():
    text = framed([3, 1], buffer=True).to_string()
    lines = text.split("\n")
    header = "=" * 20 + " " + "d" * 58 + " " + "=" * 20
    orphans = "-" * 20 + " Orphans: " + "-" * 70
    buffer = "-" * 20 + " Buffer: " + "-" * 71
    assert lines == [
        header,
        "(head)", "0.0.head --- c_size=2 [min_idx=0, max_idx=1], n_represents=0",
        " " * 10 + "1.0 --- c_size=2 [min_idx=0, max_idx=0], n_represents=0",
        " " * 10 + "1.1 --- c_size=2 [min_idx=0, max_idx=1], n_represents=1",
        orphans,
        " " * 10 + "(head)", " " * 10 + "1.2.head --- c_size=2 [min_idx=0, max_idx=2], n_represents=2",
        buffer,
        " " * 10 + "(head)", " " * 10 + "1.buffer.head --- c_size=1 [min_idx=7, max_idx=7], n_represents=1",
        "idxs_buffer='only buffer node available'",
        "=" * 100,
    ]
    assert all(len(ln) == 100 for ln in (header, orphans, buffer, lines[-1]))


def test_empty_sections_leave_banners_together():
    lines = framed([4, 2, 1]).to_string().split("\n")
    assert lines[-3].startswith("-" * 20 + " Orphans: ") and lines[-2].startswith("-" * 20 + " Buffer: ")
    assert lines[-1] == "=" * 100
    lines = framed([0]).to_string().split("\n")
    assert len(lines) == 4


def test_to_string_is_stable_and_print_adds_one_line_break(capsys):
    t = framed([5, 2, 1], buffer=True, cls=CoresetTree)
    text = t.to_string()
    assert text == t.to_string() and not text.endswith("\n") and text.endswith("=")
    assert t.print() is None
    assert capsys.readouterr().out == text + "\n"
    assert text.split("\n")[0] == "=" * 20 + " training tree, Unsupervised, coreset_size=None, chunk_size=None " + "=" * 20


def test_restored_tree_with_a_buffer_node_prints():
    # A tree restored from tree data has no chunk layer: its buffer node
    # still prints, with no buffered rows.
    t = framed([2, 1], buffer=True, cls=CoresetTree)
    t.plimset = None
    assert "idxs_buffer='only buffer node available'" in t.to_string().split("\n")
