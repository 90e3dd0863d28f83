"""Coreset algorithms and the coreset tree.

Re-exports the coreset classes (those of `tessaryn.core.coreset`); each is
imported on first use, so importing this package loads no extension module.
"""
from tessaryn.core.coreset import __all__  # noqa: F401  (the same names)


def __getattr__(name):
    if name in __all__:
        from tessaryn.core import coreset

        value = getattr(coreset, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
