"""Explanation of one sample along the tree: the descent from every head
through the node models, its text, the failure codes of scoring, ties and the
input checks."""

import numpy as np
import pytest

import tessaryn.core.tree.tree as tree_mod
from _support import assert_survived, run_python
from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.common import ScoringFailCodes
from tessaryn.core.tree.tree import CoresetTree, Node

MSG = ScoringFailCodes.code_to_message
ABSENT = ScoringFailCodes.train_model_absent.code
TOO_LOW = ScoringFailCodes.function_score_too_low.code
TOO_HIGH = ScoringFailCodes.function_score_too_high.code
FAILED = ScoringFailCodes.function_call_failed.code


class Unsupervised(CoresetBase):
    _coreset_type = "unsupervised"


def node(name, model=None, model_err=None, n=1):
    """A node holding `n` samples (0: an empty node) with a model named `model`."""
    return Node(np.arange(n), np.ones(n), n, node_id=name, model=model, model_err=model_err,
                metadata={"node": name})


def make_tree(levels, buffer=None, leaf_factor=2):
    t = CoresetTree(coreset_cls=Unsupervised, model_train_function=lambda X, y, w: None)
    t.tree_params.leaf_factor = leaf_factor
    t.tree = levels
    t.buffer_node = buffer
    return t


class Scorer:
    """Scores node models by name from a table; remembers every call."""

    def __init__(self, table):
        self.table = table
        self.calls = []

    def __call__(self, X, model):
        self.calls.append((X, model))
        value = self.table[model]
        if isinstance(value, BaseException):
            raise value
        return value() if callable(value) else value

    @property
    def models(self):
        return [m for _, m in self.calls]


@pytest.fixture
def example():
    """Father f over leaves a, b (leaf factor 2) and a buffer node."""
    return make_tree([[node("a", "ma"), node("b", "mb")], [node("f", "mf")]], buffer=node("buffer", "mbuf"))


EXAMPLE_LINES = [
    "---------- Explanation Start ----------",
    "==> Explaining head [0.0]:",
    "chosen node [0.0]: score=0.6",
    " " * 10 + "evaluating node [1.0]: score=0.2",
    " " * 10 + "evaluating node [1.1]: score=0.9",
    " " * 10 + "chosen node [1.1]: score=0.9 (leaf)",
    "",
    "==> Explaining head [1.buffer]:",
    " " * 10 + "chosen node [1.buffer]: score=0.4 (buffer)",
    "",
    "Selected head: [0.0]",
    "Selected leaf: [1.1]",
    "Best score: 0.9",
    "---------- Explanation End ----------",
]


def test_worked_example(example):
    scorer = Scorer({"mf": 0.6, "ma": 0.2, "mb": 0.9, "mbuf": 0.4})
    X = [[1.0, 2.0]]
    metadata, text, leaf_id = example.explain(X, scorer)
    assert text.split("\n") == EXAMPLE_LINES
    assert metadata == {"node": "b"} and leaf_id == "1.1"
    assert scorer.models == ["mf", "ma", "mb", "mb", "mbuf"]
    # Every call gets the same converted sample.
    first = scorer.calls[0][0]
    assert isinstance(first, np.ndarray) and first.tolist() == X
    assert all(x is first for x, _ in scorer.calls)


def test_protected_steps_of_the_example(example):
    scorer = Scorer({"mf": 0.6, "ma": 0.2, "mb": 0.9, "mbuf": 0.4})
    X = np.array([[1.0, 2.0]])
    best, leaf, text = example._explain(X, scorer)
    assert (best, leaf) == (0.9, (1, 1)) and text.split("\n") == EXAMPLE_LINES
    score, leaf, text = example._explain_node(0, 0, X, scorer, precomputed_score=0.25)
    assert (score, leaf) == (0.9, (1, 1))
    assert text.split("\n")[0] == "chosen node [0.0]: score=0.25"   # the given score, not scored again
    assert example._explain_node(1, -1, X, scorer) == (0.4, (1, -1), " " * 10 + "chosen node [1.buffer]: score=0.4 (buffer)")


def test_buffer_wins_and_only_buffer_tree():
    t = make_tree([[node("a", "ma"), node("b", "mb")], [node("f", "mf")]], buffer=node("buffer", "mbuf"))
    metadata, text, leaf_id = t.explain([[0]], Scorer({"mf": 0.5, "ma": 0.1, "mb": 0.2, "mbuf": 0.3}))
    assert metadata == {"node": "buffer"} and leaf_id == "1.buffer"
    assert text.split("\n")[-4:-2] == ["Selected head: [1.buffer]", "Selected leaf: [1.buffer]"]

    only_buffer = make_tree([], buffer=node("buffer", "mbuf"))
    metadata, text, leaf_id = only_buffer.explain([[0]], Scorer({"mbuf": 0.7}))
    assert metadata == {"node": "buffer"} and leaf_id == "-1.buffer"
    assert "chosen node [-1.buffer]: score=0.7 (buffer)" in text.split("\n")


@pytest.mark.parametrize("value, code, detail", [
    (0, 0, None),
    (1, 1, None),
    (0.5, 0.5, None),
    (-0.2, TOO_LOW, "-0.2"),
    (1.5, TOO_HIGH, "1.5"),
    (ValueError("bad model"), FAILED, "bad model"),
    (lambda: 1 / 0, FAILED, "division by zero"),
])
def test_score_model(value, code, detail):
    scorer = Scorer({"m": value})
    assert CoresetTree._score_model("X", node("n", "m"), scorer) == (code, detail)
    assert scorer.calls == [("X", "m")]


@pytest.mark.parametrize("model_err", [None, "training failed"])
def test_score_model_without_model_does_not_call(model_err):
    scorer = Scorer({})
    assert CoresetTree._score_model("X", node("n", None, model_err), scorer) == (ABSENT, model_err)
    assert scorer.calls == []


@pytest.mark.parametrize("nan", [float("nan"), np.float32("nan"), np.nan])
def test_nan_score_counts_as_failed_call(nan):
    code, detail = CoresetTree._score_model("X", node("n", "m"), Scorer({"m": nan}))
    assert code == FAILED and "nan" in detail
    # ... so a valid score wins over it and "Best score" is that score.
    t = make_tree([[node("a", "ma"), node("b", "mb")], [node("f", "mf")]])
    best, leaf, text = t._explain(np.zeros((1, 2)), Scorer({"mf": 0.5, "ma": nan, "mb": 0.3}))
    assert (best, leaf) == (0.3, (1, 1)) and text.split("\n")[-2] == "Best score: 0.3"


def test_comparison_and_text_failures_are_call_failures():
    class NoCompare:
        def __lt__(self, other):
            raise TypeError("cannot compare")

    class NoText:
        def __lt__(self, other):
            return True

        def __str__(self):
            raise RuntimeError("no text")

    class BrokenError(Exception):
        def __str__(self):
            raise RuntimeError("no text either")

    assert CoresetTree._score_model(0, node("n", "m"), Scorer({"m": NoCompare()})) == (FAILED, "cannot compare")
    assert CoresetTree._score_model(0, node("n", "m"), Scorer({"m": NoText()})) == (FAILED, "no text")
    code, detail = CoresetTree._score_model(0, node("n", "m"), Scorer({"m": BrokenError()}))
    assert code == FAILED and "BrokenError" in detail


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_and_exit_requests_end_the_explanation(example, exc):
    scorer = Scorer({"mf": 0.5, "ma": exc(), "mb": 0.2, "mbuf": 0.1})
    with pytest.raises(exc):
        example.explain([[0]], scorer)
    assert scorer.models == ["mf", "ma"]


@pytest.mark.parametrize("score, e_str, text", [
    (0.75, None, "score=0.75"),
    (1, None, "score=1.0"),
    (0, None, "score=0.0"),
    (np.float32(0.5), None, "score=0.5"),
    (0.1 + 0.2, None, "score=0.30000000000000004"),
    (float("nan"), None, "score=nan"),
    (ABSENT, None, MSG[ABSENT]),
    (ABSENT, "boom", MSG[ABSENT] + ": boom"),
    (TOO_LOW, "-0.2", MSG[TOO_LOW] + ": -0.2"),
    (TOO_HIGH, "1.5", MSG[TOO_HIGH] + ": 1.5"),
    (FAILED, "oops", MSG[FAILED] + ": oops"),
    (FAILED - 0.5, None, MSG[FAILED]),          # a code is truncated towards 0
])
def test_score_str(score, e_str, text):
    assert CoresetTree._score_str(score, e_str) == text


def test_score_str_argument_kinds():
    with pytest.raises(TypeError):
        CoresetTree._score_str("0.5")
    with pytest.raises(TypeError, match="e_str"):
        CoresetTree._score_str(ABSENT, 5)


def test_failure_texts_in_the_explanation():
    t = make_tree([[node("a", None, "no data"), node("b", "mb"), node("c", "mc"), node("d", "md")],
                   [node("f0", "mf0"), node("f1", "mf1")], [node("h", "mh")]])
    scorer = Scorer({"mh": RuntimeError("head broke"), "mf0": -1.5, "mf1": 3, "mb": 0.1, "mc": 0.2, "md": 0.3})
    _, text, _ = t.explain([[0]], scorer)
    lines = text.split("\n")
    assert lines[2] == "chosen node [0.0]: " + MSG[FAILED] + ": head broke"
    assert lines[3] == " " * 10 + "evaluating node [1.0]: " + MSG[TOO_LOW] + ": -1.5"
    assert lines[4] == " " * 10 + "evaluating node [1.1]: " + MSG[TOO_HIGH] + ": 3"
    # Both fail: the higher code (too low) is followed; its chosen line shows the message only.
    assert lines[5] == " " * 10 + "chosen node [1.0]: " + MSG[TOO_LOW]
    assert lines[6] == " " * 20 + "evaluating node [2.0]: " + MSG[ABSENT] + ": no data"
    assert lines[7] == " " * 20 + "evaluating node [2.1]: score=0.1"
    assert lines[8] == " " * 20 + "chosen node [2.1]: score=0.1 (leaf)"
    assert scorer.models == ["mh", "mf0", "mf1", "mb", "mb"]


def test_every_head_fails_best_score_is_zero():
    t = make_tree([[node("a", None), node("b", None)], [node("f", "mf")]], buffer=node("buffer", None))
    best, leaf, text = t._explain(np.zeros((1, 1)), Scorer({"mf": 0.0}))
    assert best == 0 and type(best) is int
    assert leaf == (1, 0)                       # two absent models tie: the first child
    assert text.split("\n")[-2] == "Best score: 0"
    t = make_tree([[node("a", "ma")]])
    best, _, text = t._explain(np.zeros((1, 1)), Scorer({"ma": 0.0}))
    assert best == 0 and type(best) is int and text.split("\n")[-2] == "Best score: 0"


def test_ties_follow_the_lower_child_and_the_first_head():
    # Leaves a, b, c under father f over a, b; c is an orphan head; and a buffer.
    t = make_tree([[node("a", "ma"), node("b", "mb"), node("c", "mc")], [node("f", "mf")]],
                  buffer=node("buffer", "mbuf"))
    scorer = Scorer({"mf": 0.1, "ma": 0.8, "mb": 0.8, "mc": 0.8, "mbuf": 0.8})
    metadata, text, leaf_id = t.explain([[0]], scorer)
    assert leaf_id == "1.0" and metadata == {"node": "a"}
    lines = text.split("\n")
    assert lines[lines.index("==> Explaining head [1.2]:") + 1] == " " * 10 + "chosen node [1.2]: score=0.8 (leaf)"
    assert lines[-4:-1] == ["Selected head: [0.0]", "Selected leaf: [1.0]", "Best score: 0.8"]
    # The orphan leaf head and the buffer are scored once each.
    assert scorer.models == ["mf", "ma", "mb", "ma", "mc", "mbuf"]


def test_one_level_tree_every_head_is_a_leaf():
    t = make_tree([[node("a", "ma")]])
    _, text, leaf_id = t.explain([[0]], Scorer({"ma": 0.3}))
    assert text.split("\n")[1:4] == ["==> Explaining head [0.0]:", "chosen node [0.0]: score=0.3 (leaf)", ""]
    assert leaf_id == "0.0"


def test_leaf_scored_again_when_reached():
    answers = iter([0.9, 0.1])
    t = make_tree([[node("a", "ma"), node("b", "mb")], [node("f", "mf")]])
    scorer = Scorer({"mf": 0.5, "ma": lambda: next(answers), "mb": 0.2})
    best, leaf, text = t._explain(np.zeros((1, 1)), scorer)
    assert leaf == (1, 0) and best == 0.1       # chosen at 0.9, ends with the second answer
    assert " " * 10 + "chosen node [1.0]: score=0.1 (leaf)" in text.split("\n")


def test_number_of_scorings_on_three_levels():
    leaves = [node(f"l{i}", f"m{i}") for i in range(9)]
    t = make_tree([leaves, [node(f"f{i}", f"mf{i}") for i in range(3)], [node("h", "mh")]], leaf_factor=3)
    table = {f"m{i}": 0.1 * i for i in range(9)}
    table.update({"mf0": 0.2, "mf1": 0.9, "mf2": 0.3, "mh": 0.5})
    scorer = Scorer(table)
    best, leaf, _ = t._explain(np.zeros((1, 1)), scorer)
    assert leaf == (2, 5) and best == pytest.approx(0.5)
    assert len(scorer.calls) == 1 + 3 * 2 + 1
    assert scorer.models == ["mh", "mf0", "mf1", "mf2", "m3", "m4", "m5", "m5"]


def test_empty_heads_are_left_out():
    t = make_tree([[node("a", "ma"), node("b", "mb", n=0)], [node("f", "mf")]], buffer=node("buffer", "mbuf", n=0))
    _, text, _ = t.explain([[0]], Scorer({"mf": 0.5, "ma": 0.2, "mb": 0.3}))
    assert "buffer" not in text                # an empty buffer node is no head


# ------------------------------------------------------------ input checks

NO_MODELS = "Tree is not supporting explainability feature"
NO_SCORER = "Model scoring function is not provided"
NOT_ONE = "X is expected to contain only one sample"


@pytest.mark.parametrize("train, scorer, X, message", [
    (None, None, None, NO_MODELS),
    (None, lambda X, m: 1, [[1]], NO_MODELS),
    ("set", None, np.zeros((2, 3)), NO_SCORER),
    ("set", 0, [[1]], NO_SCORER),
    ("set", lambda X, m: 1, np.zeros((2, 3)), NOT_ONE),
    ("set", lambda X, m: 1, np.zeros((0, 3)), NOT_ONE),
    ("set", lambda X, m: 1, None, NOT_ONE),
    ("set", lambda X, m: 1, np.zeros(2), NOT_ONE),
    ("set", lambda X, m: 1, np.float64(1.0), NOT_ONE),
])
def test_input_checks_in_order(example, train, scorer, X, message):
    if train is None:
        example.tree_params.model_train_function = None
    calls = []
    example._traverse_tree = lambda *a, **k: calls.append("walk")
    with pytest.raises(ValueError, match=message):
        example._explain(X, scorer)
    assert calls == []                           # refused before the walk


@pytest.mark.parametrize("X", [np.zeros((1, 3)), np.zeros(1), [[1, 2, 3]]])
def test_one_sample_accepted(example, X):
    assert example.explain(X, lambda X, m: 0.5)[2] == "1.0"


def test_explain_converts_before_checking(example, monkeypatch):
    def refuse(a):
        raise TypeError("cannot convert")

    monkeypatch.setattr(tree_mod, "to_ndarray", refuse)
    example.tree_params.model_train_function = None
    with pytest.raises(TypeError, match="cannot convert"):
        example.explain([[1]], None)


@pytest.mark.parametrize("levels, buffer", [
    ([[]], None),
    ([], None),
    ([[node("a", "ma", n=0)]], node("buffer", "mbuf", n=0)),
])
def test_tree_without_samples_is_refused(levels, buffer):
    t = make_tree(levels, buffer)
    with pytest.raises(ValueError, match="no samples to explain"):
        t.explain([[0]], lambda X, m: 0.5)


def test_buffer_address_without_buffer_node(example):
    example.buffer_node = None
    with pytest.raises(ValueError, match="^Buffer present but buffer node could not be provided$"):
        example._explain_node(1, -1, np.zeros((1, 1)), lambda X, m: 0.5)


@pytest.mark.parametrize("level, idx", [(True, 0), (0, np.int64(0)), (0.0, 0), (None, 0)])
def test_explain_node_wants_plain_int_address(example, level, idx):
    with pytest.raises(TypeError, match="node_level" if type(level) is not int else "node_idx"):
        example._explain_node(level, idx, np.zeros((1, 1)), lambda X, m: 0.5)


def test_subclass_hooks_are_honoured(example):
    class Tree(CoresetTree):
        @staticmethod
        def _score_model(X, node, f):
            return (0.9 if node.node_id == "a" else 0.1), None

        @staticmethod
        def _score_str(score, e_str=None):
            return f"<{score}>"

    t = Tree(coreset_cls=Unsupervised, model_train_function=print)
    t.tree, t.buffer_node = example.tree, example.buffer_node
    best, leaf, text = t._explain(np.zeros((1, 1)), lambda X, m: 0)
    assert (best, leaf) == (0.9, (1, 0)) and "chosen node [1.0]: <0.9> (leaf)" in text


def test_deep_chain_and_odd_errors_do_not_crash_the_interpreter():
    r = run_python("""
        import numpy as np
        from tessaryn.core.coreset._base import CoresetBase
        from tessaryn.core.tree.tree import CoresetTree, Node

        class U(CoresetBase):
            _coreset_type = "unsupervised"

        t = CoresetTree(coreset_cls=U, model_train_function=print)
        t.tree_params.leaf_factor = 1
        n = Node(np.arange(1), np.ones(1), 1, model="m")
        t.tree = [[n] for _ in range(5000)]
        try:
            t._explain_node(0, 0, np.zeros((1, 1)), lambda X, m: 0.5)
        except RecursionError:
            print("deep: refused")
        try:
            CoresetTree._score_str(float("-inf"))
        except OverflowError:
            print("inf: refused")
        """)
    assert_survived(r)
    assert r.stdout.split("\n")[:2] == ["deep: refused", "inf: refused"], r.stderr[-2000:]


# ------------------------------------------------------------ on a built tree

def test_explain_on_a_built_tree(monkeypatch):
    from _tree_support import MemoryStore
    from tessaryn.core.coreset.brandor import CoresetKMeans
    from tessaryn.core.tree.plimset import ChunkLayer
    from tessaryn.core.types import CoresetSampleParams
    from tessaryn.data.common import Dataset

    monkeypatch.setattr(tree_mod, "add_telemetry_attribute", lambda k, v: None, raising=False)
    monkeypatch.setattr(ChunkLayer, "_print_progress", lambda *a, **k: None)

    def train(X, y, w, **kw):
        return np.average(X, axis=0, weights=w)

    # Four chunks of 10 rows around their own centres, then 5 buffer rows.
    rng = np.random.default_rng(0)
    centres = np.array([[0, 0], [0, 50], [50, 0], [50, 50], [100, 100]], dtype=float)
    X = np.vstack([c + rng.normal(0, 0.5, (10 if i < 4 else 5, 2)) for i, c in enumerate(centres)])
    # Seeded: an unseeded draw of 3 among a father's 6 rows can leave both
    # fathers' models about as close to the point, and then the walk goes
    # either way.
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=MemoryStore(n_features=2), chunk_size=10,
                    sample_params=CoresetSampleParams(coreset_size=3), model_train_function=train,
                    coreset_params={"random_state": 0})
    t.build([Dataset(np.arange(45), X)])
    assert [len(level) for level in t.tree] == [4, 2, 1] and t.buffer_node is not None

    calls = []

    def closeness(x, model):
        calls.append(model)
        return float(np.exp(-np.linalg.norm(x[0] - model) / 100))

    metadata, text, leaf_id = t.explain([[50.0, 0.2]], closeness)
    assert leaf_id == "2.2" and metadata is t.tree[0][2].metadata
    lines = text.split("\n")
    assert lines[1] == "==> Explaining head [0.0]:" and "==> Explaining head [2.buffer]:" in lines
    assert lines[-4:-2] == ["Selected head: [0.0]", "Selected leaf: [2.2]"]
    assert len(calls) == (1 + 2 * 2 + 1) + 1
