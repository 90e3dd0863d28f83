"""The package modules tessaryn.core and tessaryn.core.coreset re-export the
coreset classes."""
import importlib

import pytest

import tessaryn.core
import tessaryn.core.coreset

HOMES = [
    ("CoresetKMeans", "tessaryn.core.coreset.brandor"),
    ("CoresetPCA", "tessaryn.core.coreset.halvex"),
    ("CoresetUniform", "tessaryn.core.coreset.trevoni"),
    ("CoresetUniformClassification", "tessaryn.core.coreset.trevoni"),
    ("CoresetUniformRegression", "tessaryn.core.coreset.trevoni"),
    ("CoresetLG", "tessaryn.core.coreset.coreset_lg"),
    ("CoresetRIVEX", "tessaryn.core.coreset.coreset_rivex"),
    ("CoresetSVD", "tessaryn.core.coreset.coreset_linear"),
    ("CoresetReg", "tessaryn.core.coreset.coreset_linear"),
]


@pytest.mark.parametrize("package", [tessaryn.core, tessaryn.core.coreset])
@pytest.mark.parametrize("name, home", HOMES)
def test_coreset_classes_are_reexported(package, name, home):
    cls = getattr(importlib.import_module(home), name)
    assert getattr(package, name) is cls
    assert name in package.__all__ and name in dir(package)
    namespace = {}
    exec(f"from {package.__name__} import {name}", namespace)
    assert namespace[name] is cls


@pytest.mark.parametrize("package", [tessaryn.core, tessaryn.core.coreset])
def test_unknown_names_raise_attribute_error(package):
    with pytest.raises(AttributeError, match="CoresetNope"):
        package.CoresetNope
