"""The package's public face: the names a user types, from `tessaryn`."""
import importlib

import pytest

import tessaryn
from _support import assert_survived, run_python


@pytest.mark.parametrize("name", [n for n in tessaryn.__all__ if n != "__version__"])
def test_public_names_are_the_classes_of_their_modules(name):
    value = getattr(tessaryn, name)
    assert value is getattr(importlib.import_module(tessaryn._HOMES[name]), name)
    assert name in dir(tessaryn)


def test_importing_the_package_loads_no_extension_module_and_star_import_gives_all():
    r = run_python("""
        import sys
        import tessaryn
        loaded = [m for m, mod in sys.modules.items() if m.startswith("tessaryn")
                  and getattr(mod, "__file__", "") and mod.__file__.endswith(".so")]
        ns = {}
        exec("from tessaryn import *", ns)
        print(loaded, sorted(set(tessaryn.__all__) - set(ns)))
    """)
    assert_survived(r)
    assert r.stdout.strip() == "[] []"


def test_an_unknown_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="CoresetTreeNope"):
        tessaryn.CoresetTreeNope
