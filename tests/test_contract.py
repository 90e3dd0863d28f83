"""What every extension module promises, checked over all of them: a wrong
call gets the interpreter's message, classes introspect, pickle and copy as
Python classes do, and a Python subclass's hook is the one that runs."""
import copy
import importlib
import inspect
import pickle
import pydoc

import numpy as np
import pytest

import tessaryn

from _support import call_error, extension_modules, oracle, wrong_calls

MODULES = extension_modules()


def _public_functions():
    for mod in MODULES:
        for name, obj in sorted(vars(mod).items()):
            if inspect.isbuiltin(obj) and getattr(obj, "__module__", None) == mod.__name__:
                yield pytest.param(obj, name, id=f"{mod.__name__}.{name}")


def _classes():
    for mod in MODULES:
        for name, obj in sorted(vars(mod).items()):
            if isinstance(obj, type) and obj.__module__ == mod.__name__:
                yield pytest.param(obj, id=f"{mod.__name__}.{name}")


def _methods():
    for param in _classes():
        cls = param.values[0]
        for name, obj in sorted(vars(cls).items()):
            func = getattr(obj, "__func__", obj)
            if inspect.isbuiltin(func) or inspect.ismethoddescriptor(func):
                if getattr(func, "__text_signature__", None):
                    qual = f"{cls.__name__}.{name}"
                    yield pytest.param(cls, name, qual, id=f"{cls.__module__}.{qual}")


@pytest.mark.parametrize("func, name", list(_public_functions()))
def test_function_wrong_calls_get_the_interpreters_messages(func, name):
    assert func.__text_signature__, f"{name} has no signature"
    ref = oracle(func, name)
    for args, kwargs in wrong_calls(inspect.signature(func)):
        assert call_error(func, args, kwargs) == call_error(ref, args, kwargs), (args, kwargs)


@pytest.mark.parametrize("cls, name, qual", list(_methods()))
def test_method_wrong_calls_get_the_interpreters_messages(cls, name, qual):
    raw = inspect.getattr_static(cls, name)
    if isinstance(raw, (staticmethod, classmethod)):
        func = raw.__func__
    else:
        func = getattr(cls, name)
    if func.__name__ not in (name, cls.__name__):
        # A wrapper that keeps its own name (the stores' transaction wrapper)
        # is named so by the interpreter too.
        qual = func.__name__
    ref = oracle(func, qual)
    for args, kwargs in wrong_calls(inspect.signature(func)):
        assert call_error(func, args, kwargs) == call_error(ref, args, kwargs), (args, kwargs)


@pytest.mark.parametrize("mod", MODULES, ids=[m.__name__ for m in MODULES])
def test_functions_are_the_modules_own(mod):
    # help() shows signatures and docstrings, never the binding's internal
    # records; a module function pickles by its name.
    text = pydoc.render_doc(mod, renderer=pydoc.plaintext)
    assert "pybind11" not in text and "PyCapsule" not in text
    for param in _public_functions():
        func, name = param.values
        if func.__module__ == mod.__name__:
            assert func.__self__ is mod and func.__qualname__ == name
            assert pickle.loads(pickle.dumps(func)) is func
    for param in _methods():
        cls, name, _ = param.values
        if cls.__module__ == mod.__name__:
            func = getattr(getattr(cls, name), "__func__", getattr(cls, name))
            assert "pybind11" not in repr(func) and "pybind11" not in func.__qualname__, func


def test_type_call_slot_of_a_function_refuses_without_crashing():
    from tessaryn.core import vexil

    with pytest.raises(TypeError):
        type(vexil.unique).__call__(vexil.unique, [1])


@pytest.mark.parametrize("mod", MODULES, ids=[m.__name__ for m in MODULES])
def test_module_has_a_docstring_and_lists_only_its_own_names(mod):
    assert mod.__doc__ and mod.__doc__.strip()
    assert mod.__all__ == sorted(mod.__all__)
    for name in mod.__all__:
        obj = getattr(mod, name)
        assert not name.startswith("_")
        if inspect.isclass(obj) or inspect.isroutine(obj):
            assert obj.__module__ == mod.__name__, name
    # What the module imported stays out of its public face.
    imported = {n for n, v in vars(mod).items()
                if (inspect.isclass(v) or inspect.isroutine(v) or inspect.ismodule(v))
                and getattr(v, "__module__", v.__name__ if inspect.ismodule(v) else None)
                != mod.__name__}
    assert not imported & set(mod.__all__)


def _stub_tool():
    import pathlib
    import types

    path = pathlib.Path(__file__).resolve().parents[1] / "tools" / "genstubs"
    if not path.exists():
        pytest.skip("the stub generator ships with the sources only")
    tool = types.ModuleType("genstubs")
    tool.__file__ = str(path)
    exec(compile(path.read_text(), str(path), "exec"), tool.__dict__)
    return tool


@pytest.mark.parametrize("mod", MODULES, ids=[m.__name__ for m in MODULES])
def test_type_stub_matches_the_live_module(mod):
    # The stub beside the module is exactly what the live module gives: its
    # names, bases and registered parameter lists (re-run tools/genstubs).
    import ast
    import os

    tool = _stub_tool()
    path = tool.stub_path(mod)
    assert os.path.exists(path), f"no stub {path}: run tools/genstubs"
    with open(path) as f:
        text = f.read()
    ast.parse(text)
    assert text == tool.stub_text(mod), f"{path} is stale: run tools/genstubs"
    assert os.path.exists(os.path.join(os.path.dirname(tessaryn.__file__), "py.typed"))


@pytest.mark.parametrize("mod", MODULES, ids=[m.__name__ for m in MODULES])
def test_type_stub_carries_the_declared_types(mod):
    # Each annotation of a public function's declaration is in its stub line,
    # the return annotation after the arrow.
    tool = _stub_tool()
    lines = tool.stub_text(mod).splitlines()
    for qualname, types in getattr(mod, "__declared_types__", {}).items():
        *owner, name = qualname.split(".")
        if name.startswith("_") and name != "__init__" or any(o.startswith("_") for o in owner):
            continue
        if owner and owner[0] not in mod.__all__ or not owner and name not in mod.__all__:
            continue
        line = next(line for line in lines if line.strip().startswith(f"def {name}("))
        if owner:  # the line inside the owner's class body
            start = lines.index(next(x for x in lines if x.startswith(f"class {owner[0]}")))
            line = next(x for x in lines[start:] if x.strip().startswith(f"def {name}("))
        for param, text in types.items():
            expected = f"-> {text}:" if param == "return" else f"{param}: {text}"
            assert expected in line, (qualname, expected, line)


# Classes that cannot be made without arguments, with arguments that make one.
MAKERS = {
    "RefinementCallbackLGB": lambda cls: cls([[0.0]], [1.0], n_refinement_steps=2),
}


def _instance(cls):
    maker = MAKERS.get(cls.__qualname__)
    if maker is not None:
        return maker(cls)
    try:
        return cls()
    except TypeError:
        pytest.skip(f"{cls.__qualname__} needs arguments")


@pytest.mark.parametrize("cls", list(_classes()))
def test_class_introspects_pickles_and_copies(cls):
    if issubclass(cls, BaseException) or inspect.isabstract(cls):
        pytest.skip("not instantiated")
    inspect.signature(cls)  # does not raise
    obj = _instance(cls)
    if hasattr(obj, "shutdown"):  # executors own threads: no pickling
        obj.shutdown()
        return
    if hasattr(obj, "tran_lock"):  # stores with a background writer: likewise
        obj.close()
        return
    for twin in (pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj), copy.copy(obj)):
        assert type(twin) is cls
        assert vars(twin).keys() == vars(obj).keys()


def _encoder_fit(cls):
    X = np.empty((2, 1), dtype=object)
    X[0, 0], X[1, 0] = [1, 2], [2]
    cls().fit(X)


# (module, class, hook, how the hook is wrapped, a call that must reach it)
HOOKS = [
    ("tessaryn.core.sklearn_extra.lumora", "WeightedArrayEncoder", "_get_bin_unique", staticmethod,
     _encoder_fit),
]


@pytest.mark.parametrize("module, name, hook, wrap, trigger", HOOKS, ids=[h[2] for h in HOOKS])
def test_python_subclass_hook_is_the_one_called(module, name, hook, wrap, trigger):
    base = getattr(importlib.import_module(module), name)
    original = getattr(base, hook)
    calls = []

    def traced(*args, **kwargs):
        calls.append(hook)
        return original(*args, **kwargs)

    sub = type("Traced", (base,), {hook: wrap(traced) if wrap else traced})
    trigger(sub)
    assert calls, f"{name}.{hook} of the subclass was not called"


def test_lazy_sequences_refuse_pickling_and_bare_instances():
    from _support import assert_survived, run_python

    r = run_python("""
        import copy, pickle
        from tessaryn.data import helpers as h
        out = []
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            try:
                pickle.dumps(h.to_chunks([1, 2, 3], 2), proto)
            except TypeError as e:
                out.append(str(e))
        try:
            copy.deepcopy(h.to_chunks([1, 2, 3], 2))
        except TypeError as e:
            out.append(str(e))
        it = h.to_chunks([1, 2, 3], 2)
        try:
            next(type(it).__new__(type(it)))
        except TypeError as e:
            out.append(str(e))
        print(len(out), out[0])
    """)
    assert_survived(r)
    import pickle
    assert r.stdout.split(maxsplit=1) == [str(pickle.HIGHEST_PROTOCOL + 3),
                                          "cannot pickle 'lazy_iterator' object\n"]
