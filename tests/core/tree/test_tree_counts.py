"""Represented counts after the maintenance operations, at every level: a
node counts the rows it still stands for (per class on a classification
tree), a father the sum of its children.  With `save_all` the leaves hold
their rows and count them; without it a leaf holds only its samples, and
its count follows what happens to them."""
import numpy as np
import pytest

from _tree_support.maintenance import hdf5_tree, rows
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.coreset.coreset_lg import CoresetLG
from tessaryn.core.types import CoresetSampleParams


def chunk_of(leaf, chunk_size):
    first = int(np.min(leaf.build_indexes)) // chunk_size * chunk_size
    return np.arange(first, first + chunk_size)


def counted(values, classification):
    if not classification:
        return len(values)
    labels, n = np.unique(values, return_counts=True)
    return dict(zip(labels.tolist(), n.tolist()))


def total(count):
    return sum(count.values()) if isinstance(count, dict) else count


def check_fathers(t):
    for level_index in range(1, len(t.tree)):
        for i, father in enumerate(t.tree[level_index]):
            kids = t.get_children(level_index, i)
            expected = t._init_n_represents()
            for kid in kids:
                expected = t._add_n_represents(expected, kid.n_represents)
            if isinstance(expected, dict):
                expected = {k: v for k, v in expected.items() if v}
                got = {k: v for k, v in father.n_represents.items() if v}
            else:
                got = father.n_represents
            assert got == expected, (level_index, i)


def labels_of(ind):
    return np.where(ind % 3 == 0, "yes", "no")


# ---------------------------------------------------------------- leaves that hold their rows

@pytest.mark.parametrize("classification", [True, False], ids=["classes", "plain"])
def test_with_save_all_every_level_counts_the_rows_left(tmp_path, classification):
    data = rows(85, y=labels_of if classification else None)
    kw = {"cls": CoresetLG} if classification else {}
    t = hdf5_tree(tmp_path, data, save_all=True, **kw)
    y = labels_of(data.ind) if classification else np.zeros(85)
    alive = np.ones(85, bool)

    def check():
        assert not t.is_dirty()
        for leaf in t.tree[0]:
            chunk = chunk_of(leaf, 10)
            here = chunk[alive[chunk]]
            assert leaf.n_represents == counted(y[here], classification)
        here = np.arange(80, 85)[alive[80:]]
        assert t.buffer_node.n_represents == counted(y[here], classification)
        check_fathers(t)

    t.remove_samples([0, 3, 6, 9, 13, 40, 41, 82], None, None, False)
    alive[[0, 3, 6, 9, 13, 40, 41, 82]] = False
    check()
    if classification:
        t.update_targets([1, 2, 50, 83], ["yes", "yes", "yes", "yes"], None, None, False)
        y[[1, 2, 50, 83]] = "yes"
        check()
    t.filter_out_samples(lambda ind, X, y_, props: ind[ind % 7 == 5], None, None, False)
    alive[np.arange(85) % 7 == 5] = False
    check()


# ---------------------------------------------------------------- leaves that hold their samples only

@pytest.fixture
def sampled(tmp_path):
    """A classification tree without `save_all`: 16 leaves of 250 rows, every
    third row "yes", 90 rows in the buffer node."""
    data = rows(4090, y=labels_of)
    params = CoresetSampleParams(coreset_size=50)
    t = hdf5_tree(tmp_path, data, chunk_size=250, cls=CoresetLG, sample_params=params)
    return t, data


def test_without_save_all_a_removed_class_leaves_the_counts(sampled):
    t, data = sampled
    before = [dict(leaf.n_represents) for leaf in t.tree[0]]
    y = labels_of(data.ind)
    # every "yes" row of the first two chunks, a quarter of the other "yes" rows
    yes = data.ind[(y == "yes") & (data.ind < 4000)]
    gone = np.concatenate([yes[yes < 500], yes[yes >= 500][::4]])
    t.remove_samples(gone, None, None, False)
    for leaf, old in zip(t.tree[0], before):
        samples_hit = np.isin(leaf.indexes, gone).any()
        if int(np.min(leaf.build_indexes)) < 500:
            assert leaf.n_represents == {"no": old["no"]}
        elif not samples_hit:
            assert leaf.n_represents == old
        else:
            assert leaf.n_represents["no"] == old["no"]
            assert 0 < leaf.n_represents["yes"] < old["yes"]
    check_fathers(t)
    head = t.tree[-1][0].n_represents
    left_yes = int((y[:4000] == "yes").sum()) - len(gone)
    assert head["no"] == int((y[:4000] == "no").sum())
    assert head["yes"] == pytest.approx(left_yes, rel=0.1)
    assert t.get_coreset()["n_represents"]["yes"] == pytest.approx(left_yes + 30, rel=0.1)


def test_without_save_all_new_targets_move_rows_between_classes(sampled):
    t, data = sampled
    before = [dict(leaf.n_represents) for leaf in t.tree[0]]
    y = labels_of(data.ind)
    moved = data.ind[(y == "no") & (data.ind < 4000)][::5]
    t.update_targets(moved, ["yes"] * len(moved), None, None, False)
    for leaf, old in zip(t.tree[0], before):
        assert total(leaf.n_represents) == total(old)
        if np.isin(leaf.indexes, moved).any():
            assert leaf.n_represents["yes"] > old["yes"]
        else:
            assert leaf.n_represents == old
    check_fathers(t)
    head = t.tree[-1][0].n_represents
    assert total(head) == 4000
    assert head["yes"] == pytest.approx(int((y[:4000] == "yes").sum()) + len(moved), rel=0.1)


def test_without_save_all_the_buffer_node_counts_its_rows(sampled):
    t, _ = sampled
    leaves = list(t.tree[0])
    assert t.buffer_node.n_represents == {"no": 60, "yes": 30}
    # rows 4002, 4005, 4008, ... are "yes"
    t.remove_samples([4000, 4001, 4002, 4003], None, None, True)
    assert t.buffer_node.n_represents == {"no": 57, "yes": 29}
    t.update_targets([4004, 4006, 4008], ["yes", "no", "no"], None, None, True)
    assert t.buffer_node.n_represents == {"no": 57, "yes": 29}
    t.update_targets([4004, 4005, 4007], ["no", "no", "yes"], None, None, True)
    assert t.buffer_node.n_represents == {"no": 58, "yes": 28}
    t.update_targets([4001, 4009, 4010], ["yes", "yes", "yes"], None, None, True)  # 4001 is gone
    assert t.buffer_node.n_represents == {"no": 56, "yes": 30}
    assert t.tree[0] == leaves


def test_without_save_all_a_plain_tree_counts_fewer_rows(tmp_path):
    data = rows(4000)
    t = hdf5_tree(tmp_path, data, chunk_size=250, cls=CoresetKMeans,
                  sample_params=CoresetSampleParams(coreset_size=50))
    assert t.tree[-1][0].n_represents == 4000
    gone = np.random.default_rng(3).choice(4000, 1000, replace=False)
    t.remove_samples(gone, None, None, False)
    check_fathers(t)
    assert t.tree[-1][0].n_represents == pytest.approx(3000, rel=0.1)
    # rows none of whose leaves sampled them change no count
    unseen = np.setdiff1d(np.arange(4000), np.concatenate([leaf.indexes for leaf in t.tree[0]]))
    counts = [leaf.n_represents for leaf in t.tree[0]]
    t.remove_samples(np.setdiff1d(unseen, gone)[:50], None, None, False)
    assert [leaf.n_represents for leaf in t.tree[0]] == counts
