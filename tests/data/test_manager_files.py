"""The data manager's file reading: read_file, read_data and
get_file_n_columns."""
import pathlib

import pandas as pd
import pytest

from _support import assert_survived, run_python
from tessaryn.data.manager import DataManagerBase, DataManagerMem


def write_csv(path, rows=3, tag=0, cols=2):
    pd.DataFrame({f"c{j}": [tag] * rows for j in range(cols)}).to_csv(path, index=False)
    return path


@pytest.fixture
def tree(tmp_path):
    """a.csv, d/ (z.csv, m.csv, b.csv and a sub-directory with a file), e.csv."""
    a = write_csv(tmp_path / "a.csv", tag=1)
    d = tmp_path / "d"
    d.mkdir()
    for i, name in enumerate(["z", "m", "b"]):
        write_csv(d / f"{name}.csv", tag=10 + i)
    (d / "sub").mkdir()
    write_csv(d / "sub" / "hidden.csv", tag=99)
    e = write_csv(tmp_path / "e.csv", tag=2)
    return a, d, e


def tags(frames):
    return [int(f["c0"].iloc[0]) for f in frames]


class Recorder:
    """A reader that records its calls and returns one small frame."""

    def __init__(self):
        self.calls = []

    def __call__(self, path, **kwargs):
        self.calls.append((path, kwargs))
        return pd.read_csv(path)


# ------------------------------------------------------------ read_file

@pytest.mark.parametrize("sort_by_name", [True, False])
def test_order_of_paths_and_directory_files(tree, sort_by_name):
    a, d, e = tree
    frames = DataManagerBase.read_file([a, str(d), e], sort_by_name=sort_by_name)
    if sort_by_name:
        dir_tags = [12, 11, 10]                   # b, m, z
    else:                                         # the file system's order
        dir_tags = [{"z": 10, "m": 11, "b": 12}[p.stem] for p in d.iterdir() if p.is_file()]
    assert tags(frames) == [1, *dir_tags, 2]      # the sub-directory is never read


@pytest.mark.parametrize("form", [str, pathlib.Path, lambda p: [p], lambda p: (str(p),)])
def test_one_path_in_any_form(tree, form):
    a = tree[0]
    frames = list(DataManagerBase().read_file(form(a)))
    assert len(frames) == 1 and frames[0].equals(pd.read_csv(a))


@pytest.mark.parametrize("kwargs", [None, {}])
def test_reader_gets_the_path_alone(tree, kwargs):
    reader = Recorder()
    list(DataManagerBase.read_file(tree[0], reader_f=reader, reader_kwargs=kwargs))
    assert reader.calls == [(pathlib.Path(tree[0]), {})]


def test_reader_arguments_bound_at_the_call(tree):
    reader = Recorder()
    kwargs = {"sep": ","}
    frames = DataManagerBase.read_file(tree[0], reader_f=reader, reader_kwargs=kwargs)
    kwargs["sep"] = ";"
    kwargs["extra"] = 1
    list(frames)
    assert reader.calls[0][1] == {"sep": ","}


def test_chunked_files_stream_in_order(tmp_path):
    write_csv(tmp_path / "1.csv", rows=25, tag=1)
    write_csv(tmp_path / "2.csv", rows=5, tag=2)
    frames = DataManagerBase.read_file(tmp_path, reader_kwargs={"chunksize": 10}, sort_by_name=True)
    assert [(len(f), int(f["c0"].iloc[0])) for f in frames] == [(10, 1), (10, 1), (5, 1), (5, 2)]


def test_files_opened_only_when_needed(tree):
    a, d, e = tree
    reader = Recorder()
    frames = DataManagerBase.read_file([a, e], reader_f=reader)
    assert reader.calls == []
    next(frames)
    assert [c[0].name for c in reader.calls] == ["a.csv"]
    next(frames)
    assert [c[0].name for c in reader.calls] == ["a.csv", "e.csv"]


def test_errors_at_the_call():
    with pytest.raises(TypeError, match="Invalid file path type: 'int'"):
        DataManagerBase.read_file(3)
    with pytest.raises(ValueError, match="Empty list provided"):
        DataManagerBase.read_file([])


def test_errors_reported_when_their_path_is_reached(tree, tmp_path):
    a, d, e = tree
    empty = tmp_path / "empty"
    empty.mkdir()
    for bad in (tmp_path / "nope.csv", empty):
        frames = DataManagerBase.read_file([a, bad, e])
        assert tags([next(frames)]) == [1]
        with pytest.raises(ValueError, match="A nonexistent file or an empty folder"):
            next(frames)
        assert list(frames) == []


def test_reader_error_reaches_the_consumer_at_its_file(tree, tmp_path):
    a = tree[0]
    bad = tmp_path / "bad.csv"
    bad.write_text("x\n1\n")

    def reader(path):
        if path.name == "bad.csv":
            raise OSError("unreadable")
        return pd.read_csv(path)

    frames = DataManagerBase.read_file([a, bad], reader_f=reader)
    next(frames)
    with pytest.raises(OSError, match="unreadable"):
        next(frames)


class Chunks:
    """A chunked reader's result: frames one by one, and close()."""

    opened = []

    def __init__(self, path, n=3):
        self.path, self.left, self.closed = path, n, False
        Chunks.opened.append(self)

    def __iter__(self):
        return self

    def __next__(self):
        if self.left == 0:
            raise StopIteration
        self.left -= 1
        return pd.DataFrame({"a": [1], "b": [2], "c": [3]})

    def close(self):
        self.closed = True


def chunk_reader(path, chunksize=None):
    return Chunks(path)


@pytest.fixture
def chunks():
    Chunks.opened = []
    return Chunks.opened


def test_chunked_reader_closed_when_used_up_and_when_dropped(tree, chunks):
    a, d, e = tree
    frames = DataManagerBase.read_file([a, e], reader_f=chunk_reader)
    for _ in range(4):
        next(frames)
    assert [c.closed for c in chunks] == [True, False]
    del frames
    assert [c.closed for c in chunks] == [True, True]


def test_chunked_reader_closed_when_the_sequence_fails(tree, chunks):
    def reader(path):
        if chunks:
            raise OSError("second file")
        return Chunks(path)

    frames = DataManagerBase.read_file([tree[0], tree[2]], reader_f=reader)
    with pytest.raises(OSError):
        list(frames)
    assert chunks[0].closed


def test_read_file_is_static():
    assert isinstance(DataManagerBase.__dict__["read_file"], staticmethod)


# ------------------------------------------------------------ read_data

def test_read_data_returns_the_hook_result():
    class Store(DataManagerMem):
        def _read_data(self, chunk_size):
            return ("rows", chunk_size)

    assert Store().read_data(7) == ("rows", 7)
    with pytest.raises(NotImplementedError):
        DataManagerBase().read_data(7)


# ------------------------------------------------------------ get_file_n_columns

def test_n_columns_reads_ten_rows_of_the_first_file(tmp_path):
    write_csv(tmp_path / "big.csv", rows=50, cols=4)
    sizes = []

    def reader(path, chunksize=None, **kwargs):
        sizes.append(chunksize)
        return pd.read_csv(path, chunksize=chunksize, **kwargs)

    kwargs = {"sep": ","}
    assert DataManagerBase().get_file_n_columns(tmp_path / "big.csv", reader, kwargs, None) == 4
    assert sizes == [10] and kwargs == {"sep": ","}


def test_n_columns_given_keyword_and_no_keyword(tmp_path):
    path = write_csv(tmp_path / "f.csv", rows=20, cols=3)
    seen = []

    def reader(path, **kwargs):          # a reader whose chunk keyword is not recognised
        seen.append(kwargs)
        return pd.read_csv(path)

    dm = DataManagerBase()
    assert dm.get_file_n_columns(path, reader, {}, "rows") == 3
    assert dm.get_file_n_columns(path, reader, {}, "") == 3
    assert seen == [{"rows": 10}, {}]


def test_n_columns_of_a_directory_takes_the_file_system_order(tree):
    d = tree[1]
    first = next(p for p in d.iterdir() if p.is_file())
    write_csv(first, cols=5)
    assert DataManagerBase().get_file_n_columns(d, pd.read_csv, {}, None) == 5


def test_n_columns_closes_the_reader(tree, chunks):
    dm = DataManagerBase()
    assert dm.get_file_n_columns(tree[0], chunk_reader, {}, None) == 3
    assert len(chunks) == 1 and chunks[0].closed


def test_n_columns_closes_a_generator_from_an_overridden_read_file(tree):
    state = []

    class Store(DataManagerBase):
        @staticmethod
        def read_file(file_path, *, reader_f=None, reader_kwargs=None, sort_by_name=False):
            try:
                yield pd.DataFrame({"a": [1], "b": [2]})
                yield pd.DataFrame({"a": [1], "b": [2]})
            finally:
                state.append("closed")

    assert Store().get_file_n_columns(tree[0], pd.read_csv, {}, None) == 2
    assert state == ["closed"]


def test_n_columns_errors(tree):
    dm = DataManagerBase()
    reader = Recorder()
    with pytest.raises(AttributeError):
        dm.get_file_n_columns(tree[0], reader, None, None)
    assert reader.calls == []
    with pytest.raises(StopIteration):
        dm.get_file_n_columns(tree[0], lambda p: [], {}, None)


def test_open_readers_at_interpreter_exit(tmp_path):
    # Sequences left half-read, one of them in a reference cycle, while the
    # interpreter shuts down.
    write_csv(tmp_path / "x.csv", rows=100)
    code = f"""
        import pandas as pd
        from tessaryn.data.manager import DataManagerBase
        frames = DataManagerBase.read_file({str(tmp_path)!r}, reader_kwargs={{"chunksize": 7}})
        next(frames)
        class Holder: pass
        h = Holder(); h.self = h
        h.frames = DataManagerBase.read_file({str(tmp_path)!r}, reader_kwargs={{"chunksize": 3}})
        next(h.frames)
        print("ok")
    """
    result = run_python(code)
    assert_survived(result)
    assert result.returncode == 0 and "ok" in result.stdout


@pytest.mark.parametrize("patch", [
    "helpers.file_path_to_iterable = lambda p: [p]",
    "helpers.file_path_to_files = lambda p, **kw: [p]",
    "helpers.file_path_to_files = lambda p, **kw: 5",
])
def test_read_file_with_helpers_returning_non_iterators_does_not_crash(tmp_path, patch):
    write_csv(tmp_path / "a.csv")
    code = ("import sys\nfrom tessaryn.data import helpers\n"
            "from tessaryn.data.manager import DataManagerMem\n" + patch + "\n"
            "print(list(DataManagerMem.read_file(sys.argv[1])))")
    assert_survived(run_python(code, str(tmp_path)))
