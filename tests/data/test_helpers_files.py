"""Tests of tessaryn.data.helpers: input iteration, files and chunking."""

import os
import pathlib

import numpy as np
import pandas as pd
import pytest

from _support import assert_survived, run_python
from tessaryn.data import helpers as h


# ---------------------------------------------------------------- iteration and files


def test_iter_first():
    data = [1, 2, 3]
    first, it = h.iter_first(data)
    assert first == 1 and list(it) == [1, 2, 3] and data == [1, 2, 3]
    src = iter("abc")
    first, it = h.iter_first(src)
    assert first == "a" and next(src) == "b"
    assert list(it) == ["a", "c"]
    with pytest.raises(StopIteration):
        h.iter_first([])


@pytest.mark.parametrize(
    "arg, expected",
    [
        ("a.csv", ["a.csv"]),
        (b"a.csv", [b"a.csv"]),
        (pathlib.Path("a.csv"), [pathlib.Path("a.csv")]),
        (["a.csv", pathlib.Path("b.csv")], ["a.csv", pathlib.Path("b.csv")]),
        ((p for p in ["x", "y"]), ["x", "y"]),
        ([None], [None]),
    ],
)
def test_file_path_to_iterable(arg, expected):
    assert list(h.file_path_to_iterable(arg)) == expected


@pytest.mark.parametrize(
    "arg, exc, msg",
    [
        ([], ValueError, "Empty list provided for the `file_path` argument"),
        (
            5,
            TypeError,
            "Invalid file path type: 'int'. Expected os.PathLike, str or an iterable of os.PathLike, str",
        ),
    ],
)
def test_file_path_to_iterable_errors(arg, exc, msg):
    with pytest.raises(exc) as info:
        h.file_path_to_iterable(arg)
    assert str(info.value) == msg


def test_file_path_to_iterable_does_not_swallow_interrupts():
    class Bad:
        def __iter__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        h.file_path_to_iterable(Bad())


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    for name in ("b.csv", "A.csv", "B.csv", "a.csv"):
        (d / name).write_text("x\n1\n")
    (d / "sub").mkdir()
    (d / "sub" / "inner.csv").write_text("x\n")
    return d


def _names(paths):
    return [p.name for p in paths]


def test_file_path_to_files_sorted_without_dirs(folder):
    files = list(h.file_path_to_files(folder))
    assert all(isinstance(p, pathlib.Path) for p in files)
    assert _names(files) == ["A.csv", "B.csv", "a.csv", "b.csv"]  # case-sensitive order
    assert _names(h.file_path_to_files(str(folder), include_dirs=True)) == ["A.csv", "B.csv", "a.csv", "b.csv", "sub"]


def test_file_path_to_files_sorts_across_paths(tmp_path, folder):
    other = tmp_path / "e"
    other.mkdir()
    (other / "0.csv").write_text("")
    (other / "c.csv").write_text("")
    files = list(h.file_path_to_files([other, folder]))  # one sort over both folders
    assert files == sorted(files)
    assert _names(files) == ["A.csv", "B.csv", "a.csv", "b.csv", "0.csv", "c.csv"]
    unsorted = list(h.file_path_to_files([other, folder / "A.csv"], sort_by_name=False))
    assert sorted(_names(unsorted[:2])) == ["0.csv", "c.csv"] and unsorted[2].name == "A.csv"


def test_file_path_to_files_single_file_and_bytes(folder):
    assert list(h.file_path_to_files(folder / "a.csv")) == [folder / "a.csv"]
    assert list(h.file_path_to_files(os.fsencode(folder / "a.csv"))) == [folder / "a.csv"]


@pytest.mark.parametrize("kind", ["missing", "empty", "only-subdirs"])
def test_file_path_to_files_nothing_found(tmp_path, kind):
    path = tmp_path / "p"
    if kind != "missing":
        path.mkdir()
    if kind == "only-subdirs":
        (path / "s").mkdir()
    with pytest.raises(ValueError) as info:
        h.file_path_to_files(path)  # raised by the call itself
    assert str(info.value) == "A nonexistent file or an empty folder were provided for the `file_path` argument."
    if kind != "empty":
        assert len(list(h.file_path_to_files(path, include_dirs=True))) == 1


def test_file_path_to_files_unsorted_is_lazy(folder):
    pulled = []

    def paths():
        for p in [folder / "a.csv", folder / "b.csv"]:
            pulled.append(p)
            yield p

    it = h.file_path_to_files(paths(), sort_by_name=False)
    assert pulled == [folder / "a.csv"]
    assert list(it) == [folder / "a.csv", folder / "b.csv"]


def test_file_path_to_files_keyword_only(folder):
    with pytest.raises(TypeError):
        h.file_path_to_files(folder, True)


def _reader_chunksize(path, chunksize=None):
    pass


def _reader_chunk_size(path, chunk_size=None):
    pass


def _reader_batch(path, *, batch_size=1):
    pass


@pytest.mark.parametrize(
    "reader, expected",
    [
        (pd.read_csv, "chunksize"),
        (pd.read_hdf, "chunksize"),
        (_reader_chunksize, "chunksize"),
        (_reader_chunk_size, None),
        (_reader_batch, None),
    ],
)
def test_resolve_reader_chunk_size_param_name(reader, expected):
    assert h.resolve_reader_chunk_size_param_name(reader) == expected


def test_resolve_reader_chunk_size_param_name_unreadable_signature():
    with pytest.raises((ValueError, TypeError)):
        h.resolve_reader_chunk_size_param_name(5)


@pytest.mark.parametrize(
    "numbers, expected",
    [
        ([1, 2, 3, 5, 6, 9], [(1, 3), (5, 6), (9, 9)]),
        ([3, 4, 1, 2], [(3, 4), (1, 2)]),
        ([5, 5], [(5, 5), (5, 5)]),
        ([3, 2], [(3, 3), (2, 2)]),
        ([np.int64(7), np.int64(8)], [(7, 8)]),
        ([], []),
    ],
)
def test_to_ranges(numbers, expected):
    assert h.to_ranges(numbers) == expected


class MyList(list):
    pass


@pytest.mark.parametrize(
    "numbers, got",
    [((1, 2), "tuple"), (np.array([1, 2]), "numpy.ndarray"), (MyList([1]), "MyList"), (None, "NoneType")],
)
def test_to_ranges_requires_a_list(numbers, got):
    with pytest.raises(TypeError) as info:
        h.to_ranges(numbers)
    assert str(info.value) == f"Argument 'numbers' has incorrect type (expected list, got {got})"


def test_df_to_iterable_and_to_df_target():
    df, y = pd.DataFrame({"a": [1]}), pd.Series([1])
    one = h.df_to_iterable(df)
    assert one == [df] or (len(one) == 1 and one[0] is df)
    pair = [df, y]
    assert h.df_to_iterable(pair) is pair
    X, target = h.to_df_target(df)
    assert X is df and target is None
    out = h.to_df_target(pair)
    assert isinstance(out, list) and out[0] is df and out[1] is y and out is not pair
    assert h.to_df_target([]) == []
    assert h.to_df_target((d for d in [df]))[0] is df


def test_module_functions_are_looked_up_at_call_time(monkeypatch, tmp_path):
    (tmp_path / "f.csv").write_text("")
    monkeypatch.setattr(h, "is_dataset", lambda v: True)
    assert h.df_to_iterable([1, 2]) == [[1, 2]]
    monkeypatch.setattr(h, "df_to_iterable", lambda df: ["X", "y", "z"])
    assert h.to_df_target(None) == ["X", "y", "z"]
    monkeypatch.setattr(h, "iter_first", lambda it: ("first", iter(["swapped"])))
    assert list(h.file_path_to_iterable(["a"])) == ["swapped"]
    monkeypatch.setattr(h, "file_path_to_iterable", lambda p: iter([tmp_path]))
    assert list(h.file_path_to_files("elsewhere")) == [tmp_path / "f.csv"]


# ---------------------------------------------------------------- chunking


@pytest.mark.parametrize(
    "items, size, expected",
    [
        (range(7), 3, [[0, 1, 2], [3, 4, 5], [6]]),
        (range(6), 3, [[0, 1, 2], [3, 4, 5]]),
        ([], 3, []),
        (range(4), None, [[0, 1, 2, 3]]),
        (range(4), 0, []),
    ],
)
def test_to_chunks(items, size, expected):
    assert [list(b) for b in h.to_chunks(items, size)] == expected


def test_to_chunks_is_lazy_and_reads_one_source():
    touched = []

    class Source:
        def __iter__(self):
            touched.append("iter")
            return iter(range(5))

    gen = h.to_chunks(Source(), 2)
    assert touched == []
    batch = next(gen)
    assert touched == ["iter"]
    assert next(batch) == 0  # leave 1 unread: it opens the next batch
    assert [list(b) for b in gen] == [[1, 2], [3, 4]]


_TWO_PULLERS = """
import threading
from tessaryn.data import helpers as h

entered, release = threading.Event(), threading.Event()

class Source:
    def __iter__(self):
        return self

    def __next__(self):
        entered.set()
        release.wait(30)
        raise RuntimeError("source failed")

gen = h.to_chunks(Source(), 2)
out = {}

def pull(name):
    try:
        next(gen)
        out[name] = "batch"
    except Exception as e:
        out[name] = f"{type(e).__name__}: {e}"

a = threading.Thread(target=pull, args=("a",))
a.start()
entered.wait(30)
pull("b")  # while a's pull runs
release.set()
a.join()
pull("c")
print(out["a"], out["b"], out["c"], sep="|")
"""


def test_to_chunks_second_pull_while_one_runs_is_refused():
    r = run_python(_TWO_PULLERS)
    assert r.returncode == 0, r.stderr
    assert r.stdout.rstrip("\n").split("|") == [
        "RuntimeError: source failed", "ValueError: generator already executing", "StopIteration: "]


def test_to_chunks_bad_size_fails_at_first_pull():
    gen = h.to_chunks([1, 2], -1)
    with pytest.raises(ValueError):
        next(gen)
    assert list(gen) == []


@pytest.mark.parametrize(
    "n, max_size, lengths",
    [(5, 5, [5]), (6, 5, [3, 3]), (10, 5, [4, 3, 3]), (11, 5, [4, 4, 3]), (0, 5, []), (3, 100, [3])],
)
def test_arr_to_chunks(n, max_size, lengths):
    arr = np.arange(n * 2).reshape(n, 2)
    parts = h.arr_to_chunks(arr, max_size)
    assert isinstance(parts, list)
    assert [len(p) for p in parts] == lengths
    if n:
        assert np.array_equal(np.concatenate(parts), arr)
        assert all(np.shares_memory(p, arr) for p in parts)


@pytest.mark.parametrize("arr, max_size, exc", [(5, 1, TypeError), (np.arange(3), 0, ZeroDivisionError)])
def test_arr_to_chunks_errors(arr, max_size, exc):
    with pytest.raises(exc):
        h.arr_to_chunks(arr, max_size)


# A replaced helper that hands back a list or an array instead of an iterator
# ends in an ordinary error or a result, never in a crash of the interpreter.
@pytest.mark.parametrize("code", [
    "h.file_path_to_iterable = lambda p: [p]\nprint(list(h.file_path_to_files(sys.argv[1])))",
    "h.file_path_to_iterable = lambda p: np.arange(3)\nh.file_path_to_files(sys.argv[1])",
    "h.itertools = types.SimpleNamespace(islice=lambda s, n: list(itertools.islice(s, n)),\n"
    "                                    chain=itertools.chain)\n"
    "print(list(h.to_chunks([1, 2, 3], 2)))",
])
def test_replaced_helpers_returning_non_iterators_do_not_crash(tmp_path, code):
    (tmp_path / "a.csv").write_text("x\n1\n")
    r = run_python("import itertools, sys, types\nimport numpy as np\n"
                   "from tessaryn.data import helpers as h\n" + code, str(tmp_path))
    assert_survived(r)
