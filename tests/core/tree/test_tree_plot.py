"""The tree plot: figure size, drawing settings, file name and directory, the
PNG written with Graphviz's dot, figures closed, and safe_plot's report of a
missing file."""
import pathlib
import re
import types

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import networkx as nx  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from _tree_support import MemoryStore  # noqa: E402
from tessaryn.core.coreset._base import CoresetBase  # noqa: E402
from tessaryn.core.coreset.brandor import CoresetKMeans  # noqa: E402
from tessaryn.core.tree import tree as tree_module  # noqa: E402
from tessaryn.core.tree.plimset import ChunkLayer  # noqa: E402
from tessaryn.core.tree.tree import CoresetTree, Node  # noqa: E402
from tessaryn.core.types import CoresetSampleParams  # noqa: E402
from tessaryn.data.common import Dataset  # noqa: E402

DESC = "training tree, Unsupervised, coreset_size=10, chunk_size=100"
HINT = " [HINT: Graphviz 'dot' executable not found in the OS path]"
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


class Unsupervised(CoresetBase):
    _coreset_type = "unsupervised"


def node(k=3):
    return Node(np.arange(k, dtype=np.int64), np.ones(k), 10 * k)


def make_tree(level_sizes=(7, 3, 1), buffer=True, cls=CoresetTree):
    t = cls(coreset_cls=Unsupervised, sample_params=CoresetSampleParams(coreset_size=10), chunk_size=100)
    t.tree = [[node() for _ in range(n)] for n in level_sizes]
    if buffer:
        t.buffer_node = Node(np.arange(2, dtype=np.int64), np.ones(2), 2, node_id="buffer")
    return t


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


class Recorder:
    """Stands in for pyplot, networkx's draw and the dot layout: records the
    calls, and savefig writes a small file numbered by call.  The
    layout places node i of the graph it is given at (i, 0)."""

    def __init__(self):
        self.figures, self.titles, self.saved, self.closed, self.draws, self.layouts = [], [], [], [], [], []

    def figure(self, **kw):
        fig = types.SimpleNamespace(**kw)
        self.figures.append(fig)
        return fig

    def title(self, text):
        self.titles.append(text)

    def savefig(self, path, **kw):
        self.saved.append((path, kw))
        pathlib.Path(path).write_bytes(b"plot %d" % len(self.saved))

    def close(self, fig):
        self.closed.append(fig)

    def draw(self, graph, **kw):
        self.draws.append((graph, kw))

    def layout(self, graph, prog):
        self.layouts.append((graph, prog))
        return {n: (float(i), 0.0) for i, n in enumerate(graph.nodes)}


@pytest.fixture
def drawn(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(tree_module, "plt", rec)
    monkeypatch.setattr(tree_module, "graphviz_layout", rec.layout)
    monkeypatch.setattr(tree_module, "nx", types.SimpleNamespace(DiGraph=nx.DiGraph, draw=rec.draw,
                                                                 __version__=nx.__version__))
    return rec


# ------------------------------------------------------------ drawing

@pytest.mark.parametrize("level_sizes, size", [
    ((1,), (16.0, 8.0)),                      # 2.4 * 2 and 2 * 2 raised to the minimum
    ((4, 2, 1), (16.0, 9.6)),
    ((16, 8, 4, 2, 1), (34.0, 14.4)),
    ((300,) + (0,) * 90, (217.0, 217.0)),     # 91 levels, 300 leaves: both sides capped
])
def test_figure_size_follows_the_tree_shape(drawn, in_tmp, level_sizes, size):
    make_tree(level_sizes, buffer=False).plot(name="t")
    width, height = drawn.figures[0].figsize
    assert (width, height) == pytest.approx(size)


def test_every_element_is_drawn_with_its_attributes_in_graph_order(drawn, in_tmp):
    make_tree().plot(name="t")
    (graph, kw), = drawn.draws
    assert kw.pop("node_color") == [d["node_color"] for _, d in graph.nodes(data=True)]
    # A box is at least its own size and holds its label's text: the widest
    # line at 9 points, about 0.6 of the size per character, fits its side.
    sizes = kw.pop("node_size")
    # dot lays out the graph's shape alone: its nodes in order as numbers,
    # boxes of the drawn sides in inches, the same edges, no texts.
    (shape, prog), = drawn.layouts
    assert prog == "dot" and list(shape.nodes) == list(range(graph.number_of_nodes()))
    names = list(graph.nodes)
    assert [(names[u], names[v]) for u, v in shape.edges] == list(graph.edges)
    for (_, d), size in zip(shape.nodes(data=True), sizes):
        assert set(d) == {"width", "height"} and float(d["width"]) == pytest.approx(size ** 0.5 / 72, abs=1e-4)
    assert shape.graph["node"]["label"] == "" and shape.graph["graph"] == {"splines": "none"}
    assert kw.pop("pos") == {name: (float(i), 0.0) for i, name in enumerate(names)}
    labels = kw.pop("labels")
    for (name, d), size in zip(graph.nodes(data=True), sizes):
        assert size >= d["node_size"]
        if d["node_color"] != "gainsboro":
            assert size ** 0.5 >= max(len(line) for line in name.split("\n")) * 9 * 0.6
    # Hidden nodes carry no label; every other node its own text.
    assert labels == {n: n for n, d in graph.nodes(data=True) if d["node_color"] != "gainsboro"}
    assert len(labels) == graph.number_of_nodes() - 5
    assert kw.pop("edge_color") == [d["color"] for _, _, d in graph.edges(data=True)]
    assert kw.pop("width") == [d["width"] for _, _, d in graph.edges(data=True)]
    assert kw == dict(font_size=9, font_color="midnightblue", node_shape="s", with_labels=True,
                      style="solid", arrows=True)
    # 11 tree nodes, 7 leaf markers, the buffer node and 2 + 2 hidden nodes
    # above the orphan head 2.6 and the buffer node (1.2 needs one more).
    assert graph.number_of_nodes() == 11 + 7 + 1 + 5
    assert drawn.titles == [DESC]
    assert drawn.saved == [(pathlib.Path("t.png"), {"bbox_inches": "tight"})]
    assert drawn.closed == drawn.figures


# ------------------------------------------------------------ file name and directory

@pytest.mark.parametrize("name, file_name", [
    ("tree", "tree.png"),
    ("tree.png", "tree.png"),
    ("tree.PNG", "tree.PNG.png"),
    ("tree.jpg", "tree.jpg.png"),
    ("my tree, v=2", "my tree, v=2.png"),
])
def test_given_name(drawn, in_tmp, name, file_name):
    assert make_tree().plot(name=name) == pathlib.Path(file_name)
    assert (in_tmp / file_name).exists()


@pytest.mark.parametrize("name", [None, ""])
def test_default_name_carries_the_time_and_the_description(drawn, in_tmp, name):
    before = round(tree_module.time() * 1000)
    path = make_tree().plot(name=name)
    after = round(tree_module.time() * 1000)
    m = re.fullmatch(r"tree_plot_(\d+)_(.*)\.png", str(path))
    assert m and before <= int(m.group(1)) <= after and m.group(2) == DESC
    assert path.exists() and path.stat().st_mode & 0o111 == 0   # an image, not a program


def test_default_names_never_repeat_within_one_millisecond(drawn, in_tmp, monkeypatch):
    monkeypatch.setattr(tree_module, "time", lambda: 1700000000.0004)
    (in_tmp / f"tree_plot_1700000000001_{DESC}.png").write_bytes(b"someone else's")
    t = make_tree()
    paths = [t.plot(), t.plot()]
    assert [p.name for p in paths] == [f"tree_plot_{ms}_{DESC}.png" for ms in (1700000000000, 1700000000002)]
    assert [p.read_bytes() for p in paths] == [b"plot 1", b"plot 2"]
    assert (in_tmp / f"tree_plot_1700000000001_{DESC}.png").read_bytes() == b"someone else's"


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_existing_directory(drawn, in_tmp, as_path):
    (in_tmp / "plots").mkdir()
    path = make_tree().plot(as_path(in_tmp / "plots"), "t")
    assert path == in_tmp / "plots" / "t.png" and path.exists()


def test_without_path_the_file_goes_into_the_current_directory(drawn, in_tmp):
    path = make_tree().plot()
    assert not path.is_absolute() and len(path.parts) == 1 and (in_tmp / path).exists()


@pytest.mark.parametrize("target, error", [("missing", FileNotFoundError), ("a_file", NotADirectoryError)])
def test_a_directory_that_is_not_there_is_refused_before_drawing(drawn, in_tmp, capsys, target, error):
    (in_tmp / "a_file").write_text("x")
    t = make_tree()
    with pytest.raises(error) as info:
        t.plot(in_tmp / target, "t")
    assert info.value.filename == str(in_tmp / target)
    assert drawn.figures == [] and sorted(p.name for p in in_tmp.iterdir()) == ["a_file"]
    # safe_plot reports both as a missing file, without the Graphviz hint.
    assert t.safe_plot(str(in_tmp / target)) is None
    err = capsys.readouterr().err
    assert err == f"Plotting failed: {info.value}\n" and HINT not in err


@pytest.mark.parametrize("name", ["../x", "/tmp/x", "sub/x.png", "a\\b", "/"])
def test_names_with_path_separators_are_refused(drawn, in_tmp, name):
    (in_tmp / "sub").mkdir()
    t = make_tree()
    for call in (t.plot, t.safe_plot):
        with pytest.raises(ValueError, match="file name"):
            call(name=name)
    assert drawn.figures == [] and [p.name for p in in_tmp.iterdir()] == ["sub"]
    assert not (in_tmp / "sub" / "x.png").exists()


@pytest.mark.parametrize("name", [5, b"t", pathlib.Path("t")])
def test_name_must_be_text(drawn, in_tmp, name):
    t = make_tree()
    for call in (t.plot, t.safe_plot):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            call(name=name)
    assert drawn.figures == []


def test_a_failed_save_leaves_no_reserved_file_and_closes_the_figure(drawn, in_tmp):
    def refuse(path, **kw):
        raise PermissionError("read-only")

    drawn.savefig = refuse
    with pytest.raises(PermissionError):
        make_tree().plot()
    assert list(in_tmp.iterdir()) == [] and drawn.closed == drawn.figures


def test_safe_plot_passes_other_failures_on():
    class Broken(CoresetTree):
        def _traverse_orphans(self, *a, **k):
            raise RuntimeError("walk failed")

    with pytest.raises(RuntimeError, match="walk failed"):
        make_tree(cls=Broken).safe_plot()


# ------------------------------------------------------------ real drawing with dot

def test_png_written_and_figures_closed(in_tmp):
    open_before = plt.get_fignums()
    t = make_tree()
    paths = [t.plot(in_tmp, "seven"), t.plot(str(in_tmp)), t.plot(str(in_tmp))]
    assert len(set(paths)) == 3
    for p in paths:
        assert p.read_bytes()[:8] == PNG_MAGIC
    image = plt.imread(paths[0])
    assert image.shape[0] > 100 and image.shape[1] > image.shape[0]   # a wide tree, 16 x 9.6 inches
    assert plt.get_fignums() == open_before


def test_a_figure_opened_before_a_failure_is_closed(in_tmp):
    class Untitled(CoresetTree):
        def _tree_desc_header(self):
            raise KeyError("no description")

    open_before = plt.get_fignums()
    with pytest.raises(KeyError):
        make_tree(cls=Untitled).plot()
    assert plt.get_fignums() == open_before and list(in_tmp.iterdir()) == []


def test_without_dot_plot_raises_and_safe_plot_gives_the_hint(in_tmp, monkeypatch, capsys):
    monkeypatch.setenv("PATH", str(in_tmp))
    t = make_tree()
    with pytest.raises(FileNotFoundError, match="dot"):
        t.plot()
    assert t.safe_plot(name="t") is None
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("Plotting failed: ") and err.endswith(HINT + "\n")
    assert list(in_tmp.iterdir()) == []


def test_plot_of_a_built_tree(in_tmp, monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: None, raising=False)
    monkeypatch.setattr(ChunkLayer, "_print_progress", lambda *a, **k: None)
    t = CoresetTree(coreset_cls=CoresetKMeans, data_manager=MemoryStore(), chunk_size=10,
                    sample_params=CoresetSampleParams(coreset_size=3))
    rng = np.random.default_rng(0)
    t.build([Dataset(np.arange(75), rng.random((75, 3)))])
    assert [len(level) for level in t.tree] == [7, 3, 1] and t.buffer_node is not None
    path = t.plot(name="built")
    assert path == pathlib.Path("built.png") and path.read_bytes()[:8] == PNG_MAGIC
