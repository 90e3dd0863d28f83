"""Tests of tessaryn.data.helpers as a whole: its make-up and how every
function and method answers a wrong call. The concerns have files of their
own (test_helpers_*.py)."""
import concurrent.futures.thread
import inspect
import threading
import typing

import numpy as np
import pandas as pd
import pytest

from _support import call_error, oracle, wrong_calls
from tessaryn.data import helpers as h


def test_module_make_up():
    import copy
    import dataclasses
    import inspect as inspect_module
    import itertools
    import os
    import pathlib
    import queue

    for module in (copy, dataclasses, inspect_module, itertools, os, pathlib, queue, typing):
        assert getattr(h, module.__name__) is module
    assert h.np is np and h.pd is pd
    assert h.ThreadPoolExecutor is concurrent.futures.thread.ThreadPoolExecutor
    for name in ("Callable", "Union", "Iterator", "Optional", "List", "Tuple"):
        assert getattr(h, name) is getattr(typing, name)
    assert issubclass(h.DMThreadPoolExecutor, h.ThreadPoolExecutor)
    assert h.DMThreadPoolExecutor.__module__ == h.__name__
    # the definitions come after the imports, in one order
    names = [n for n in vars(h) if not n.startswith("__")]
    assert names[names.index("pd") + 1:] == _FUNCTIONS[:2] + ["DMThreadPoolExecutor"] + _FUNCTIONS[2:]


_FUNCTIONS = [
    "dicts_to_dataclasses", "dataclass_to_dict", "transaction", "iter_first", "file_path_to_iterable",
    "file_path_to_files", "resolve_reader_chunk_size_param_name", "to_ranges", "to_df_target", "df_to_iterable",
    "to_chunks", "arr_to_chunks", "is_object_dtype", "is_dtype_numeric", "is_dtype_floating", "to_dtype",
    "is_dataset", "is_pd_array", "to_df", "is_ndarray", "to_ndarray", "y_to1d", "_get_inf_nan_indexes",
    "is_unsupported_hdf5_array", "_update_n_represents", "get_feature_slice",
]


class _Store:
    tran_lock = threading.Lock()

    def _check_transaction_errors(self):
        pass

    @h.transaction
    def write(self, x):
        return x


# (callable, name the interpreter gives it in messages)
_CALLABLES = [(getattr(h, name), name) for name in _FUNCTIONS] + [
    (h.DMThreadPoolExecutor.submit, "DMThreadPoolExecutor.submit"),
    (_Store.write, "_execute"),
]


# Unexpected keywords (also one that is not valid UTF-8), too many
# positionals and missing arguments: the messages of a Python function.
@pytest.mark.parametrize("func, name", _CALLABLES, ids=[c[1] for c in _CALLABLES])
def test_wrong_calls_get_the_interpreters_messages(func, name):
    ref = oracle(func, name)
    calls = wrong_calls(inspect.signature(func))
    assert calls
    for args, kwargs in calls:
        assert call_error(func, args, kwargs) == call_error(ref, args, kwargs), (args, kwargs)


@pytest.mark.parametrize(
    "call",
    [
        lambda: h.DMThreadPoolExecutor.submit(h.DMThreadPoolExecutor(), **{"\udc80": 1}),
        lambda: _Store.write(**{"\udc80": 1}),
        lambda: h.DMThreadPoolExecutor(**{"\udc80": 1}),
    ],
)
def test_keyword_names_that_are_not_utf8_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_transaction_wrapper_takes_self_by_keyword():
    assert _Store.write(self=_Store(), x=5) == 5
