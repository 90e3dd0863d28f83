import importlib
import types


def test_uniform_module_is_empty():
    m = importlib.import_module("tessaryn.core.estimator.uniform")
    assert isinstance(m, types.ModuleType)
    assert m.__name__ == "tessaryn.core.estimator.uniform"
    assert [n for n in vars(m) if not n.startswith("_")] == []
