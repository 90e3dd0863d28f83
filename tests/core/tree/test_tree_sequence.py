"""Sequence ranges: converting the bounds a caller writes, and choosing the
nodes of a range from the nodes' sequence statistics."""
import os
import re
import warnings
from datetime import date, datetime

import numpy as np
import pandas as pd
import pytest

from _seq_trees import make_tree
from _support import assert_survived, run_python

FMT = "%Y-%m-%d"
NO_MATCH = ("When `seq_column` is datetime, `seq_from` and `seq_to` must both be either datetime or "
            "string in the provided datetime format.")
ORDER = "`seq_to` value must be greater than or equal to `seq_from`."


def transform(fmt, a, b):
    return make_tree([2], seq=None, fmt=fmt)._transform_seq_params(a, b)


# ------------------------------------------------------------ bounds

@pytest.mark.parametrize("a, b, expected", [
    (None, None, (None, None)),
    ("2024-01-02", "2024-01-05", (datetime(2024, 1, 2), datetime(2024, 1, 5))),
    ("", "2024-01-05", (None, datetime(2024, 1, 5))),
    ("2024-01-02", "", (datetime(2024, 1, 2), None)),
    # each bound on its own: a datetime beside a text, in either order
    (datetime(2024, 1, 2, 6), "2024-01-05", (datetime(2024, 1, 2, 6), datetime(2024, 1, 5))),
    ("2024-01-02", datetime(2024, 1, 5), (datetime(2024, 1, 2), datetime(2024, 1, 5))),
    # a calendar date is taken at midnight
    (date(2024, 1, 2), None, (datetime(2024, 1, 2), None)),
    (pd.Timestamp("2024-01-02"), "2024-01-02", (pd.Timestamp("2024-01-02"), datetime(2024, 1, 2))),
])
def test_bounds_with_a_format(a, b, expected):
    assert transform(FMT, a, b) == expected


def test_datetime_bounds_come_back_as_the_objects_passed():
    a, b = datetime(2024, 1, 1), datetime(2024, 2, 1)
    got = transform(FMT, a, b)
    assert got[0] is a and got[1] is b
    assert transform(FMT, a, None)[0] is a


@pytest.mark.parametrize("a, b, name, kind", [
    (0, None, "seq_from", "int"),
    (None, 20240102, "seq_to", "int"),
    (1.5, "2024-01-02", "seq_from", "float"),
    (np.datetime64("2024-01-02"), None, "seq_from", "numpy.datetime64"),
])
def test_bounds_of_another_kind_are_refused_with_their_name_and_type(a, b, name, kind):
    with pytest.raises(ValueError) as e:
        transform(FMT, a, b)
    assert e.value.args and f"`{name}`" in e.value.args[0] and kind in e.value.args[0]


@pytest.mark.parametrize("fmt, a, b, message", [
    (FMT, "02/01/2024", None, NO_MATCH),
    (FMT, None, "2024-13-01", NO_MATCH),
    (FMT, "2024-01-03", "2024-01-02", ORDER),
    (FMT, datetime(2024, 1, 3), "2024-01-02", ORDER),
    (None, 3, 2, ORDER),
    (None, "b", "a", ORDER),
])
def test_refused_bounds(fmt, a, b, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        transform(fmt, a, b)


@pytest.mark.parametrize("a, b", [(0, 0), (0, 5), ("a", "b"), ("", ""), (2.5, 2.5)])
def test_without_a_format_bounds_stay_as_given(a, b):
    got = transform(None, a, b)
    assert got == (a, b) and type(got[0]) is type(a)


def test_bounds_that_do_not_compare_raise_the_comparison_error():
    with pytest.raises(TypeError):
        transform(None, "a", 1)


# ------------------------------------------------------------ node selection

SEQ = np.arange(100)  # row i has the sequence value i


def select(t, nodes, a, b, strict=(False, False), threshold=0.75, purpose="fit"):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        chosen = t.compute_seq_nodes(nodes, [a, b], list(strict), threshold, purpose)
    return chosen, [str(w.message) for w in caught]


def record(t, nodes, a, b, strict=(False, False), threshold=0.75):
    return t._compute_seq_nodes(nodes, [a, b], list(strict), threshold)


@pytest.fixture
def four():
    """Leaves of 4 rows each (0-3, 4-7, 8-11, 12-15), fathers over pairs, one head."""
    return make_tree([4, 4, 4, 4], seq=SEQ)


def test_a_range_holding_one_head_exactly(four):
    t = make_tree([4, 4, 4], seq=SEQ)  # heads: (0, 0) over rows 0-7, (1, 2) rows 8-11
    heads = t._get_tree_heads()
    chosen, warned = select(t, heads, 8, 11)
    assert chosen == [t.tree[0][2]] and warned == []
    rec = record(t, heads, 8, 11)
    assert rec == {"nodes": [t.tree[0][2]], "total": 4, "selected": 4, "leftout": 0, "extra": 0}
    assert list(rec) == ["nodes", "total", "selected", "leftout", "extra"]


def test_an_empty_range_selects_nothing_and_warns_nothing(four):
    chosen, warned = select(four, four._get_tree_heads(), 50, 60)
    assert chosen == [] and warned == []


def test_a_mixed_father_is_replaced_by_its_children_inside_the_range(four):
    # rows 4-11: the head straddles, its children (0-7, 8-15) straddle, the leaves 4-7 and 8-11 are inside
    chosen, warned = select(four, four._get_tree_heads(), 4, 11)
    assert chosen == [four.tree[0][1], four.tree[0][2]] and warned == []


def test_addresses_nodes_and_a_mix_choose_alike(four):
    heads = four._get_tree_heads()
    by_address = select(four, list(heads), 2, 13)[0]
    by_node = select(four, [four._get_node(*k, root_zero=True) for k in heads], 2, 13)[0]
    assert by_address == by_node
    mixed = select(four, [(1, 0), four.tree[1][1]], 2, 13)[0]
    assert mixed == by_address


@pytest.mark.parametrize("a, b, taken, counts", [
    # leaf 0-3 with 3 rows inside (share 0.75, the threshold): taken
    (1, 7, True, {"total": 8, "selected": 7, "leftout": 0, "extra": 1}),
    # share 0.5 below the threshold: left out
    (2, 7, False, {"total": 4, "selected": 4, "leftout": 2, "extra": 0}),
])
def test_a_mixed_leaf_against_the_threshold(four, a, b, taken, counts):
    rec = record(four, [(1, 0)], a, b)
    assert any(n is four.tree[0][0] for n in rec["nodes"]) is taken
    assert {k: rec[k] for k in counts} == counts


def test_the_warning_text_with_its_percentages(four):
    # rows 2-7: leaf 0-3 half inside (left out), leaf 4-7 wholly inside
    chosen, warned = select(four, [(1, 0)], 2, 7, purpose="fit")
    assert chosen == [four.tree[0][1]]
    assert warned == [
        "Performing fit on a Coreset representing 4 data instances. 0.00% of the included data falls "
        "outside of the defined sequences. 50.00% of the data was excluded since it was part of chunks "
        "including other data. Use `chunk_by=True` for the `seq_column` or adjust the `seq_column` "
        "granularity or adjust the `data_mix_threshold` parameter in the config file to control this "
        "behavior."]
    assert select(four, [(1, 0)], 2, 7, purpose=None)[1] == []


def test_a_threshold_of_one_half_on_three_rows():
    t = make_tree([3], seq=np.array([0, 0, 1]))
    t.tree[0][0].statistics = pd.DataFrame({"seq": [0, 1], "count": [1, 1]})
    t.tree[0][0].n_represents = 3
    rec = record(t, [(0, 0)], 1, None, threshold=0.5)
    assert rec["nodes"] == [t.tree[0][0]]
    assert (rec["total"], rec["selected"], rec["extra"]) == (3, 1, 1)
    assert "Performing analytics on a Coreset representing 3 data instances. 33.33%" in \
        select(t, [(0, 0)], 1, None, threshold=0.5, purpose="analytics")[1][0]


def test_a_mixed_buffer_node_is_judged_by_the_threshold():
    t = make_tree([4, 4], buffer_rows=4, seq=SEQ)  # buffer rows 8-11
    assert select(t, [(1, -1)], 9, 20)[0] == [t.buffer_node]
    rec = record(t, [(1, -1)], 10, 20)
    assert rec["nodes"] == [] and rec["leftout"] == 2


def test_strict_and_loose_bounds(four):
    # leaf 4-7: with both bounds loose [4, 7] holds it whole; strict (4, 7) leaves two rows of four
    assert record(four, [(2, 1)], 4, 7)["selected"] == 4
    rec = record(four, [(2, 1)], 4, 7, strict=(True, True), threshold=0.5)
    assert (rec["selected"], rec["extra"]) == (2, 2)


def test_statistics_counting_no_rows_give_a_share_of_nothing(four):
    four.tree[0][0].statistics = pd.DataFrame({"seq": [1, 2], "count": [0, 0]})
    assert record(four, [(2, 0)], 0, 100)["nodes"] == []


def test_open_sides(four):
    assert record(four, [(0, 0)], None, None)["nodes"] == [four.tree[2][0]]
    assert record(four, [(0, 0)], 8, None)["nodes"] == [four.tree[1][1]]
    assert record(four, [(0, 0)], None, 7)["nodes"] == [four.tree[1][0]]


def test_a_given_record_is_added_to_and_returned(four):
    rec = {"nodes": ["x"], "total": 1, "selected": 1, "leftout": 0, "extra": 0}
    assert four._compute_seq_nodes([(2, 3)], [0, 99], [False, False], 0.75, rec) is rec
    assert rec["nodes"] == ["x", four.tree[0][3]] and rec["total"] == 5


def test_nothing_selected_says_so_instead_of_dividing_by_zero(four):
    # every leaf touching rows 3-4 holds one row of four: both are left out
    chosen, warned = select(four, four._get_tree_heads(), 3, 4)
    assert chosen == []
    assert len(warned) == 1
    assert warned[0].startswith("Performing fit on an empty Coreset: no data was selected. 2 data instances")
    assert select(four, four._get_tree_heads(), 3, 4, purpose=None)[1] == []


def test_nodes_without_statistics_need_a_sequence_column():
    t = make_tree([4, 4], seq=None)
    with pytest.raises(ValueError, match="sequence column"):
        t.compute_seq_nodes(t._get_tree_heads(), [1, 2], [False, False], 0.75)


def test_debug_lines_show_dates_of_datetimes_and_the_text_of_other_values(capsys):
    t = make_tree([4, 4], seq=SEQ, debug=True)
    t.compute_seq_nodes([(0, 0)], [2, 7], [False, False], 0.5)
    out = capsys.readouterr().out.splitlines()
    assert out == [
        "NOT SELECTED -> Node (0, 0) (0, 7) contains 75.00% of samples within the given time range (range: 2 - 7)",
        "NOT SELECTED -> Node (1, 0) (0, 3) contains 50.00% of samples within the given time range (range: 2 - 7)",
        "SELECTED -> Node (1, 1) (4, 7) contains all samples within the given time range (range: 2 - 7)",
        "FINISHED, returning selected nodes",
    ]
    days = pd.date_range("2024-01-01", periods=8, freq="6h").to_pydatetime()
    t = make_tree([4, 4], seq=days, debug=True)
    t.compute_seq_nodes([(1, 1)], [datetime(2024, 1, 3), None], [False, False], 0.5)
    assert capsys.readouterr().out.splitlines()[0] == (
        "NOT SELECTED -> Node (1, 1) (2024-01-02, 2024-01-02) contains no samples within the given time "
        "range (range: 2024-01-03 00:00:00 - None) so we're not checking its children.")


def test_a_child_list_that_loops_ends_in_a_python_error_in_a_child_process():
    code = """
        import sys
        sys.path.insert(0, sys.argv[1])
        import numpy as np
        from _seq_trees import make_tree
        from tessaryn.core.tree.tree import CoresetTree

        class Loop(CoresetTree):
            # every mixed node leads back to the head
            def get_children(self, level, node_idx, root_zero=False, as_idx=False):
                return [self.tree[-1][0]]

        t = make_tree([4, 4], seq=np.arange(8))
        t.__class__ = Loop
        for limit in (100, 100000):
            sys.setrecursionlimit(limit)
            try:
                t.compute_seq_nodes([(0, 0)], [2, 5], [False, False], 0.75)
            except RecursionError:
                print("refused")
    """
    result = run_python(code, os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
    assert_survived(result)
    assert result.returncode == 0 and result.stdout.split() == ["refused", "refused"], result.stderr[-2000:]
