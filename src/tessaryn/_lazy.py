"""Names a package re-exports from its modules, each imported on first use."""
import importlib
import sys


def lazy_module_attrs(package, homes):
    """The module-level `__getattr__` and `__dir__` of the package named
    `package`, for `homes` (exported name -> module that defines it).  A name
    is imported on first use and then kept in the package's namespace."""

    def __getattr__(name):
        home = homes.get(name)
        if home is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(home), name)
        setattr(sys.modules[package], name, value)
        return value

    def __dir__():
        return sorted(set(vars(sys.modules[package])) | set(homes))

    return __getattr__, __dir__
