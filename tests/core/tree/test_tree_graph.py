"""The plot graph's elements: labels of tree nodes, and the nodes and edges the
adders put in with their drawing attributes."""
import subprocess
import sys
import textwrap

import networkx as nx
import numpy as np
import pytest

from tessaryn.core.coreset._base import CoresetBase
from tessaryn.core.tree.tree import CoresetTree, Node
from tessaryn.core.types import CoresetSampleParams


class Unsupervised(CoresetBase):
    _coreset_type = "unsupervised"


class Classification(CoresetBase):
    _coreset_type = "classification"


def make_tree(coreset_cls=Unsupervised, **kw):
    return CoresetTree(coreset_cls=coreset_cls, sample_params=CoresetSampleParams(coreset_size=10), **kw)


def node(n_samples=7, n_represents=100, **kw):
    return Node(np.arange(n_samples, dtype=np.int64), np.ones(n_samples), n_represents, **kw)


def train(X, y, w):
    return "model"


def elements(graph):
    return list(graph.nodes(data=True)), list(graph.edges(data=True))


# ------------------------------------------------------------------ labels

@pytest.mark.parametrize("trainer, model, mark", [
    (None, "m", ""),            # no trainer: no mark, even for a node that holds a model
    (train, None, " [N/A]"),
    (train, "m", " [M]"),
])
def test_label_model_mark(trainer, model, mark):
    tree = make_tree(model_train_function=trainer)
    n_rep, label = tree._graph_strs(node(model=model), "1.2")
    assert (n_rep, label) == ("100", f"1.2{mark}\nc_size=7\nn_rep=100")


def test_label_of_emptied_node_and_classification_counts():
    tree = make_tree(Classification)
    emptied = Node(np.array([], dtype=np.int64), np.array([]), {1: 5, 0: 10})
    n_rep, label = tree._graph_strs(emptied, "0.0.head")
    assert n_rep == "15=\n(0=10,\n1=5)"
    assert label == "0.0.head\nc_size=0\nn_rep=15=\n(0=10,\n1=5)"


def test_label_count_text_comes_from_the_trees_own_formatter():
    class Tree(CoresetTree):
        def _to_n_represents_str(self, n_represents, multiline):
            return f"<{n_represents}|{multiline}>"

    tree = Tree(coreset_cls=Unsupervised, sample_params=CoresetSampleParams(coreset_size=10))
    assert tree._graph_strs(node(n_represents=3), "2.1") == ("<3|True>", "2.1\nc_size=7\nn_rep=<3|True>")


@pytest.mark.parametrize("node_id_str", [None, 5, b"1.2"])
def test_label_wants_an_id_text(node_id_str):
    with pytest.raises(TypeError, match="node_id_str"):
        make_tree()._graph_strs(node(), node_id_str)


# ------------------------------------------------------------------ adders

@pytest.mark.parametrize("add, expected_nodes, expected_edges", [
    (lambda g: CoresetTree._add_plot_standard_node(g, "h", is_head=True),
     [("h", {"node_color": "lightslategrey", "node_size": 5000})], []),
    (lambda g: CoresetTree._add_plot_standard_node(g, "n"),
     [("n", {"node_color": "lightsteelblue", "node_size": 5000})], []),
    (lambda g: CoresetTree._add_plot_standard_node(g, "n", is_head=np.array([0])),
     [("n", {"node_color": "lightsteelblue", "node_size": 5000})], []),
    (lambda g: CoresetTree._add_plot_buffer_node(g, "b"),
     [("b", {"node_color": "mediumturquoise", "node_size": 5000})], []),
    (lambda g: CoresetTree._add_plot_leaf(g, "n", "n.leaf"),
     [("n.leaf", {"node_color": "pink", "node_size": 2500})],
     [("n", "n.leaf", {"color": "red", "width": 0.5})]),
])
def test_adders_set_the_drawing_attributes(add, expected_nodes, expected_edges):
    graph = nx.DiGraph()
    add(graph)
    nodes, edges = elements(graph)
    # The leaf's father is added by networkx with the edge, without attributes.
    assert [n for n in nodes if n[1]] == expected_nodes
    assert edges == expected_edges


def test_standard_edge_between_existing_nodes():
    graph = nx.DiGraph()
    CoresetTree._add_plot_standard_node(graph, "f", True)
    CoresetTree._add_plot_standard_node(graph, "c")
    CoresetTree._add_plot_standard_edge(graph, "f", "c")
    assert list(graph.nodes) == ["f", "c"]
    assert elements(graph)[1] == [("f", "c", {"color": "black", "width": 1.5})]


@pytest.mark.parametrize("level", [0, -1, -10, -2 ** 80])
def test_no_hidden_chain_at_the_head_row(level):
    graph = nx.DiGraph()
    CoresetTree._add_plot_hidden_nodes(graph, "x", "0.1.head", level)
    assert graph.number_of_nodes() == 0 and graph.number_of_edges() == 0


def test_hidden_chain_of_one():
    graph = nx.DiGraph()
    CoresetTree._add_plot_standard_node(graph, "x", True)
    CoresetTree._add_plot_hidden_nodes(graph, "x", "1.4.head", 1)
    nodes, edges = elements(graph)
    assert nodes == [("x", {"node_color": "lightslategrey", "node_size": 5000}),
                     ("0.hidden.\n1.4.head", {"node_color": "gainsboro", "node_size": 500})]
    assert edges == [("0.hidden.\n1.4.head", "x", {"color": "gainsboro", "width": 0.5})]


def test_hidden_chain_of_three_leaves_the_target_alone():
    graph = nx.DiGraph()
    CoresetTree._add_plot_buffer_node(graph, "b")
    CoresetTree._add_plot_hidden_nodes(graph, node_to="b", node_id="3.buffer.head", level=3)
    hidden = [f"{k}.hidden.\n3.buffer.head" for k in range(3)]
    nodes, edges = elements(graph)
    assert nodes == [("b", {"node_color": "mediumturquoise", "node_size": 5000})] + [
        (h, {"node_color": "gainsboro", "node_size": 500}) for h in hidden]
    assert [(u, v) for u, v, _ in edges] == [(hidden[0], hidden[1]), (hidden[1], hidden[2]), (hidden[2], "b")]
    assert all(d == {"color": "gainsboro", "width": 0.5} for _, _, d in edges)
    # The chain puts the target three rows below the head row.
    assert nx.shortest_path_length(graph, hidden[0], "b") == 3


@pytest.mark.parametrize("version, wide, narrow", [
    ("2.8.5", "1.5", "0.5"),
    ("2.10", "1.5", "0.5"),     # compared as text: below "2.8.6"
    ("2.8.6", 1.5, 0.5),
    ("3.1", 1.5, 0.5),
])
def test_width_form_follows_the_networkx_version_text(monkeypatch, version, wide, narrow):
    monkeypatch.setattr(nx, "__version__", version)
    graph = nx.DiGraph()
    CoresetTree._add_plot_standard_edge(graph, "a", "b")
    CoresetTree._add_plot_leaf(graph, "b", "b.leaf")
    CoresetTree._add_plot_hidden_nodes(graph, "a", "1.1.head", 1)
    widths = {(u, v): d["width"] for u, v, d in graph.edges(data=True)}
    assert widths == {("a", "b"): wide, ("b", "b.leaf"): narrow, ("0.hidden.\n1.1.head", "a"): narrow}
    assert all(type(w) is type(wide) for w in widths.values())


@pytest.mark.parametrize("call, argname", [
    (lambda g: CoresetTree._add_plot_hidden_nodes(g, "x", "1.0", 2.0), "level"),
    (lambda g: CoresetTree._add_plot_hidden_nodes(g, "x", "1.0", True), "level"),
    (lambda g: CoresetTree._add_plot_hidden_nodes(g, "x", "1.0", np.int64(2)), "level"),
    (lambda g: CoresetTree._add_plot_hidden_nodes(g, "x", 1, 2), "node_id"),
    (lambda g: CoresetTree._add_plot_hidden_nodes(g, None, "1.0", 2), "node_to"),
    (lambda g: CoresetTree._add_plot_standard_node(g, None), "node"),
    (lambda g: CoresetTree._add_plot_standard_edge(g, "a", 3), "node_to"),
    (lambda g: CoresetTree._add_plot_leaf(g, ("a",), "b"), "node_from"),
    (lambda g: CoresetTree._add_plot_buffer_node(g, np.str_("b")), "node_buffer"),
])
def test_adders_refuse_other_types_and_leave_the_graph_alone(call, argname):
    graph = nx.DiGraph()
    graph.add_node("x")
    with pytest.raises(TypeError, match=f"Argument '{argname}' has incorrect type"):
        call(graph)
    assert list(graph.nodes) == ["x"] and graph.number_of_edges() == 0


def test_hidden_chain_longer_than_any_index_is_refused():
    with pytest.raises(OverflowError):
        CoresetTree._add_plot_hidden_nodes(nx.DiGraph(), "x", "1.0", 2 ** 70)


def test_adders_are_static_and_reached_through_a_tree():
    graph = nx.DiGraph()
    make_tree()._add_plot_buffer_node(graph=graph, node_buffer="b")
    assert graph.nodes["b"]["node_color"] == "mediumturquoise"


def test_odd_graphs_and_nodes_raise_ordinary_errors():
    code = textwrap.dedent("""
        import numpy as np
        from tessaryn.core.coreset._base import CoresetBase
        from tessaryn.core.tree.tree import CoresetTree, Node
        from tessaryn.core.types import CoresetSampleParams

        class U(CoresetBase):
            _coreset_type = "unsupervised"

        class Refusing:
            def add_node(self, *a, **k):
                raise MemoryError("full")

        t = CoresetTree(coreset_cls=U, sample_params=CoresetSampleParams(coreset_size=10))
        calls = [
            lambda: t._graph_strs(None, "a"),
            lambda: t._graph_strs(Node(np.int64(3), np.ones(1), 1), "a"),
            lambda: CoresetTree._add_plot_standard_node(None, "a"),
            lambda: CoresetTree._add_plot_leaf(object(), "a", "b"),
            lambda: CoresetTree._add_plot_hidden_nodes(Refusing(), "a", "b", 3),
            lambda: CoresetTree._add_plot_hidden_nodes(Refusing(), "a", "b", 2 ** 80),
        ]
        kinds = []
        for call in calls:
            try:
                call()
                kinds.append("no error")
            except Exception as e:
                kinds.append(type(e).__name__)
        print(kinds)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(["AttributeError", "IndexError", "AttributeError",
                                      "AttributeError", "MemoryError", "OverflowError"])
