"""Small helpers of the data package.

`_update_col_indexes` renumbers feature positions after some feature columns
were moved out of the feature array (datetime features turned into
properties): a position keeps its order and drops by the number of moved
columns in front of it; the moved positions themselves are no longer
features and are left out.

`_compose_missing_params` gives the missing-value replacement of every
feature, by column position, that the data parameters fix in advance; the
data parameters describe none, so every entry is None and the preprocessing
computes its replacements from the data.

`serialize_function` and `deserialize_function` carry a callable sequence
granularity through a saved service as a function reference: the module and
qualified name of a function written in Python.  A later build applies the
function to every sequence value, so a saved reference is only a name: it
comes back only as a function that the caller vouched for in this process
with `register_function` (a plain Python function defined at the top level
of a module or class, outside the standard library).  Any other reference is
refused, whatever the module it names holds: a load never imports a module
and never restores a function of a library that merely happens to be
imported.
"""
import sys
import types

__all__ = ["_update_col_indexes", "_compose_missing_params", "serialize_function",
           "deserialize_function", "register_function"]


def _update_col_indexes(positions, moved_positions):
    """`positions` (in the user's feature numbering) renumbered in the numbering
    of the features left after `moved_positions` were taken out.

    >>> _update_col_indexes([0, 2, 5], [1, 3])
    [0, 1, 3]
    """
    moved = sorted(set(moved_positions or ()))
    result = []
    for p in positions:
        if p in moved:
            continue
        result.append(p - sum(1 for m in moved if m < p))
    return result


def _compose_missing_params(data_params, data_params_internal):
    """The missing-value replacement of each feature of `data_params`, indexed
    by the feature's column position (None: computed from the data)."""
    return [None] * len(data_params.features or ())


_REFERENCE_KEYS = {"type", "module", "qualname"}

# The functions the caller vouched for with register_function, by
# (module, qualified name): the only ones a saved reference restores.
_REGISTERED = {}


def _is_standard_module(module):
    """Whether `module` (a dotted name) is a module of the standard library or
    the builtins."""
    top = module.partition(".")[0]
    return top in sys.stdlib_module_names or top in sys.builtin_module_names


def serialize_function(*, func):
    """The reference of the Python function `func`, a dictionary of plain
    texts.  A lambda, a nested function, a builtin, a function of the
    standard library or any other callable has no reference (a load would
    refuse it): ValueError."""
    module = getattr(func, "__module__", None)
    qualname = getattr(func, "__qualname__", None)
    if (not isinstance(func, types.FunctionType) or not isinstance(module, str)
            or not isinstance(qualname, str) or "<" in qualname):
        raise ValueError(f"Only a function written in Python at the top level of a module or "
                         f"a class can be saved, got {func!r}")
    if _is_standard_module(module):
        raise ValueError(f"The function {module}.{qualname} belongs to the standard library and "
                         f"is not saved: wrap it in a function of your own module")
    if _lookup(module, qualname) is not func:
        raise ValueError(f"{module}.{qualname} does not name the function {func!r}")
    return {"type": "function", "module": module, "qualname": qualname}


def _lookup(module, qualname):
    """The object at `qualname` in the imported module `module`, read from the
    namespaces themselves (no module or class attribute hooks run), or None."""
    obj = sys.modules.get(module)
    for part in qualname.split("."):
        namespace = getattr(obj, "__dict__", None)
        if not isinstance(namespace, (dict, types.MappingProxyType)) or part not in namespace:
            return None
        obj = namespace[part]
    return obj


def register_function(func):
    """Vouch for `func` as a sequence granularity that a load may restore.

    A saved service keeps a callable granularity as a reference (module and
    qualified name), and a later build calls it on every sequence value;
    `load` restores only a function registered here, in the loading process,
    before the load.  Returns `func`, so that it serves as a decorator::

        @register_function
        def week(value): ...

    A lambda, a nested function, a builtin, a function of the standard
    library or any other callable cannot be registered (nor saved):
    ValueError.
    """
    ref = serialize_function(func=func)
    _REGISTERED[(ref["module"], ref["qualname"])] = func
    return func


def deserialize_function(value):
    """The function that `serialize_function` gave `value` for, or that the
    HDF5 store's {"module", "qualname"} names, when the caller registered it
    with `register_function`.  Any other form, or a function that is not
    registered, raises ValueError; nothing is imported or looked up in a
    module."""
    # The HDF5 store writes its granularity reference without "type".
    if (isinstance(value, dict) and set(value) == {"module", "qualname"}
            and isinstance(value["module"], str) and isinstance(value["qualname"], str)):
        value = {"type": "function", **value}
    if (not isinstance(value, dict) or set(value) != _REFERENCE_KEYS or value["type"] != "function"
            or not isinstance(value["module"], str) or not isinstance(value["qualname"], str)):
        raise ValueError(f"Not a saved function reference: {value!r}")
    module, qualname = value["module"], value["qualname"]
    func = _REGISTERED.get((module, qualname))
    if func is None:
        raise ValueError(f"Cannot restore the saved sequence granularity {module}.{qualname}: a "
                         f"load restores only a function registered by the caller. If you trust "
                         f"it, import the function from {module} and pass it to "
                         f"tessaryn.data.utils.register_function before loading")
    return func
