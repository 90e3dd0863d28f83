"""Classes built from C++ behave like Python classes to introspection."""
import importlib
import inspect

import pytest

CLASSES = [
    ("tessaryn.core.coreset.brandor", "CoresetKMeans", "algorithm"),
    ("tessaryn.core.coreset.halvex", "CoresetPCA", "n_components"),
    ("tessaryn.core.coreset.trevoni", "CoresetUniformRegression", "deterministic_size"),
    ("tessaryn.data.helpers", "DMThreadPoolExecutor", "queue_maxsize"),
    ("tessaryn.core.sklearn_extra.zorvic", "ZORVIC", "k"),
    ("tessaryn.core.sklearn_extra.lumora", "WeightedArrayEncoder", "max_categories"),
]


@pytest.mark.parametrize("module, name, param", CLASSES)
def test_class_signature_matches_its_init(module, name, param):
    cls = getattr(importlib.import_module(module), name)
    sig = inspect.signature(cls)
    assert param in sig.parameters and "self" not in sig.parameters
    init_params = list(inspect.signature(cls.__init__).parameters)[1:]
    assert list(sig.parameters) == init_params
    # the readable docstring stays, without the signature text
    assert cls.__doc__ is None or "\n--\n" not in cls.__doc__


def test_python_subclass_with_own_init_keeps_its_signature():
    from tessaryn.core.coreset.halvex import CoresetPCA

    class Mine(CoresetPCA):
        def __init__(self, extra=1):
            super().__init__()

    assert list(inspect.signature(Mine).parameters) == ["extra"]
