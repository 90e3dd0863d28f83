"""Helpers shared by the tests: running Python in a child process, and
checking that a wrong call gets the interpreter's own message."""
import importlib
import inspect
import os
import pkgutil
import shutil
import subprocess
import sys
import tempfile
import textwrap

import tessaryn


def run_python(code, *args, env=None, timeout=300, cwd=None):
    """Run `code` in a fresh interpreter that imports this same tessaryn,
    in the folder `cwd` (the current one when not given).

    Returns the CompletedProcess (text mode, output captured)."""
    full_env = dict(os.environ)
    pkg_parent = os.path.dirname(os.path.dirname(tessaryn.__file__))
    full_env["PYTHONPATH"] = os.pathsep.join(filter(None, [pkg_parent, full_env.get("PYTHONPATH")]))
    # The child's temporary files (stores of killed or crashed children
    # among them) go into a folder of its own, removed when it ends.
    scratch = tempfile.mkdtemp(prefix="tessaryn-child-")
    full_env["TMPDIR"] = scratch
    if env:
        full_env.update(env)
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                              capture_output=True, text=True, env=full_env, timeout=timeout, cwd=cwd)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def assert_survived(result):
    """The child ended by itself: exit code 0, or 1 with a Python traceback
    (never a signal such as SIGSEGV or SIGABRT)."""
    assert result.returncode >= 0, f"child killed by signal {-result.returncode}:\n{result.stderr[-3000:]}"
    if result.returncode:
        assert result.returncode == 1 and "Traceback" in result.stderr, result.stderr[-3000:]


def type_message(arg, expected, got):
    """The standard exact-type message."""
    return f"Argument '{arg}' has incorrect type (expected {expected.__name__}, got {got.__name__})"


def extension_modules():
    """Every C++ extension module of the package, imported."""
    out = []
    for info in pkgutil.walk_packages(tessaryn.__path__, "tessaryn."):
        found = importlib.util.find_spec(info.name)
        if found and found.origin and found.origin.endswith((".so", ".pyd")):
            out.append(importlib.import_module(info.name))
    return out


def oracle(func, qualname):
    """A Python function with the signature of `func` (read from its text
    signature) and the given qualified name: the reference for messages."""
    sig = inspect.signature(func)
    ns = {}
    params = str(sig)
    exec(f"def _f{params}: pass", ns)
    f = ns["_f"]
    f.__qualname__ = qualname
    return f


def wrong_calls(sig):
    """Calls that no function of signature `sig` accepts, as (args, kwargs)."""
    kinds = [p.kind for p in sig.parameters.values()]
    P = inspect.Parameter
    calls = []
    if P.VAR_KEYWORD not in kinds:
        calls.append(((), {"bogus_keyword": 1}))
        calls.append(((), {"\udc80": 1}))
    if P.VAR_POSITIONAL not in kinds:
        n_pos = sum(k in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD) for k in kinds)
        calls.append(((None,) * (n_pos + 1), {}))
    required = [p for p in sig.parameters.values() if p.default is P.empty
                and p.kind not in (P.VAR_POSITIONAL, P.VAR_KEYWORD)]
    if required:
        calls.append(((), {}))
    return calls


def call_error(f, args, kwargs):
    try:
        f(*args, **kwargs)
    except TypeError as e:
        return str(e)
    return None


def lg_tree_service_class():
    """A classification tree service on logistic-regression coresets with a
    LogisticRegression model: the tree service the store tests build."""
    from sklearn.linear_model import LogisticRegression

    from tessaryn.core.coreset.coreset_lg import CoresetLG
    from tessaryn.services.common import DataTuningParamsClassification
    from tessaryn.services.coreset_tree._base import CoresetTreeService
    from tessaryn.services.coreset_tree._mixin import (CoresetTreeServiceClassifierMixin,
                                                       CoresetTreeServiceSupervisedMixin)

    class Classifier(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
        _coreset_cls = CoresetLG
        _data_tuning_params_cls = DataTuningParamsClassification
        model_cls = LogisticRegression

    return Classifier
