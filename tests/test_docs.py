"""The examples in the docstrings of the user-facing classes run as written
(doctest), and each of those docstrings documents its parameters."""
import doctest
import os
import shutil

import pytest

import tessaryn

# Groups of docstrings that run one after the other in one namespace: a
# method's example continues from its class's.
GROUPS = {
    "package": lambda: [tessaryn],
    "CoresetTree": lambda: [tessaryn.CoresetTree, tessaryn.CoresetTree.build,
                            tessaryn.CoresetTree.partial_build, tessaryn.CoresetTree.get_coreset,
                            tessaryn.CoresetTree.plot],
    "CoresetKMeans": lambda: [tessaryn.CoresetKMeans],
    "CoresetPCA": lambda: [tessaryn.CoresetPCA],
    "CoresetUniform": lambda: [tessaryn.CoresetUniform],
    "CoresetSampleParams": lambda: [tessaryn.CoresetSampleParams],
    "DataManagerHDF5": lambda: [tessaryn.DataManagerHDF5],
}


@pytest.mark.parametrize("group", list(GROUPS))
def test_docstring_examples_run(group, tmp_path, monkeypatch):
    objects = GROUPS[group]()
    if group == "CoresetTree" and shutil.which("dot") is None:
        pytest.skip("the plot needs Graphviz's dot")
    monkeypatch.chdir(tmp_path)
    globs = {}
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    parser = doctest.DocTestParser()
    ran = 0
    for obj in objects:
        name = getattr(obj, "__qualname__", getattr(obj, "__name__", group))
        test = parser.get_doctest(obj.__doc__, globs, name, None, 0)
        test.globs = globs  # shared: later examples continue from earlier ones
        ran += len(test.examples)
        runner.run(test, clear_globs=False)
        assert test.examples, f"{name} has no example"
    result = runner.summarize(verbose=False)
    assert result.failed == 0 and ran


@pytest.mark.parametrize("obj", [
    "CoresetTree", "CoresetTree.build", "CoresetTree.partial_build", "CoresetTree.get_coreset",
    "CoresetTree.plot", "CoresetKMeans", "CoresetPCA", "CoresetUniform", "CoresetSampleParams",
    "DataManagerHDF5"])
def test_user_facing_docstrings_have_a_parameters_section(obj):
    value = tessaryn
    for part in obj.split("."):
        value = getattr(value, part)
    assert "Parameters\n" in value.__doc__ and "Examples\n" in value.__doc__


def test_help_of_the_tree_shows_parameters_and_no_binding_internals():
    import pydoc

    text = pydoc.render_doc(tessaryn.CoresetTree, renderer=pydoc.plaintext)
    assert "build(self, datasets=None)" in text and "datasets : iterable of Dataset" in text
    assert "pybind11" not in text
