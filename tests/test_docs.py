"""The examples in the docstrings of the user-facing classes run as written
(doctest), and each of those docstrings documents its parameters."""
import doctest
import shutil
import tempfile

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
    # the examples' temporary folders go with this test's folder
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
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


# ------------------------------------------------------------------ Parameters sections

def _documented_names(doc):
    """The parameter names a numpydoc docstring's Parameters section lists
    ("a : int", "a, b : str", "**kwargs")."""
    import re

    lines = (doc or "").expandtabs().splitlines()
    names, prev = set(), None
    for i, line in enumerate(lines[:-1]):
        if line.strip() != "Parameters" or set(lines[i + 1].strip()) != {"-"}:
            continue
        indent = len(line) - len(line.lstrip())
        for entry in lines[i + 2:]:
            if not entry.strip():
                continue
            depth = len(entry) - len(entry.lstrip())
            if depth < indent:
                break
            if depth > indent:
                continue  # a description
            if re.fullmatch(r"-+", entry.strip()):
                names.discard(prev)  # the heading of the next section
                break
            prev = entry.strip()
            head = entry.split(" : ", 1)[0]
            names.update(n.strip().lstrip("*") for n in head.split(","))
    return names



def _public_operations():
    import inspect

    for name in tessaryn.__all__:
        cls = getattr(tessaryn, name)
        if not inspect.isclass(cls):
            continue
        members = ["__init__"] + [m for m in dir(cls) if not m.startswith("_")]
        for member in members:
            owner = next((c for c in cls.__mro__ if member in vars(c)), None)
            if owner is None or owner.__module__ == "builtins":
                continue  # object's initialiser, tuple's count, ...
            raw = inspect.getattr_static(cls, member)
            value = getattr(cls, member)
            if isinstance(raw, property) or inspect.isclass(value) or not callable(value):
                continue
            yield pytest.param(cls, member, id=f"{name}.{member}")


@pytest.mark.parametrize("cls, member", list(_public_operations()))
def test_public_operations_document_each_parameter(cls, member):
    import inspect

    func = getattr(cls, member)
    try:
        params = inspect.signature(func).parameters.values()
    except (TypeError, ValueError):
        pytest.skip("no signature")
    wanted = [p.name for p in params
              if p.name not in ("self", "cls") and not p.name.startswith("_")
              and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    doc = func.__doc__ or ""
    if member == "__init__":
        # numpydoc documents the constructor in the class docstring; a
        # subclass that keeps a short description of its own (or none)
        # inherits its bases' Parameters
        doc = "\n".join(c.__doc__ or "" for c in cls.__mro__ if c is not object) + "\n" + doc
    assert doc.strip(), f"{cls.__name__}.{member} has no docstring"
    if not wanted:
        return
    missing = [p for p in wanted if p not in _documented_names(doc)]
    assert not missing, f"{cls.__name__}.{member}: Parameters section lacks {missing}"
