"""The estimator export of the analytics service: frequencies, the threshold,
time units, missing values and integer truncation, the cap, row hashes and
level codes, and the two files with their names, messages and compression."""
import datetime
import gzip
import hashlib
import os
import pathlib
import re
import types

import numpy as np
import pandas as pd
import pytest

import tessaryn.services.coreset_tree.analytics as A

Service = A.CoresetTreeServiceAnalytics


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


class Tree:
    def __init__(self):
        self.calls = []

    def _transform_seq_params(self, seq_from, seq_to):
        self.calls.append((seq_from, seq_to))
        if seq_from is not None and seq_to is not None and seq_from > seq_to:
            raise ValueError("`seq_to` value must be greater than or equal to `seq_from`.")
        return seq_from, seq_to


def service(X, w, granularity=None):
    """A service whose coreset is X and w; records the get_coreset calls."""
    svc = Service()
    svc.coreset_calls = []

    def get_coreset(*args, **kw):
        svc.coreset_calls.append((args, kw))
        return {"ind": np.arange(len(w)), "X": X, "w": w, "n_represents": None, "props": None}

    svc.get_coreset = get_coreset
    svc.trees = [Tree()]
    svc.data_manager = types.SimpleNamespace(
        data_params_internal=types.SimpleNamespace(seq_granularity_=granularity))
    return svc


def split(est):
    """(hash, level) pairs of an estimator array, checking the code format."""
    assert est.ndim == 2 and est.shape[1] == 2 and est.dtype.kind == "U"
    out = []
    for h, code in est:
        assert re.fullmatch(r"[0-9a-f]{32}", h)
        level, digits = code.split(".")
        assert re.fullmatch(r"[1-9]\d{3}", digits)
        out.append((h, int(level)))
    return out


def test_threshold_levels_and_hashes():
    w = np.array([10000, 10000.5, 100000.5, 2e6, 2e7, 2e8, 5.0, np.nan])
    X = np.arange(16, dtype=float).reshape(8, 2) + 0.25
    svc = service(X, w)
    got = split(svc.get_estimator())
    assert [lv for _, lv in got] == [1, 2, 3, 4, 5]
    assert [h for h, _ in got] == [md5(f"{2 * i}.0|{2 * i + 1}.0") for i in range(1, 6)]
    assert svc.coreset_calls == [((), {"level": 0, "seq_from": None, "seq_to": None})]


def test_num_seq_divides_every_weight():
    svc = service(np.ones((3, 1)), np.array([20001.0, 200002.0, 19999.0]))
    assert [lv for _, lv in split(svc.get_estimator(num_seq=2))] == [1, 2]
    assert [lv for _, lv in split(svc.get_estimator(num_seq=1))] == [1, 2, 1]
    assert [lv for _, lv in split(svc.get_estimator(num_seq=3))] == [1]


def test_no_row_above_the_threshold_gives_an_empty_array():
    est = service(np.ones((2, 3)), np.array([1.0, 10000.0])).get_estimator()
    assert est.shape == (0, 2) and est.dtype.kind == "U"
    est = service(np.ones((0, 3)), np.zeros(0)).get_estimator()
    assert est.shape == (0, 2)


def test_an_unknown_method_takes_method_one():
    svc = service(np.ones((1, 1)), np.array([5e6]))
    assert [lv for _, lv in split(svc.get_estimator(method=7))] == [3]
    assert [lv for _, lv in split(svc.get_estimator(method=3))] == [3]


@pytest.mark.parametrize("kwargs", [
    {"level": True}, {"level": None}, {"method": 1.0}, {"method": np.int64(1)}, {"num_seq": None},
    {"num_seq": False},
])
def test_argument_type_refusals(kwargs):
    svc = service(np.ones((1, 1)), np.array([5e6]))
    for op in (svc.get_estimator, svc.save_estimator):
        with pytest.raises(TypeError, match=next(iter(kwargs))):
            op(**kwargs)
    assert svc.coreset_calls == []


@pytest.mark.parametrize("num_seq", [0, -1])
def test_num_seq_must_count_time_units(num_seq):
    svc = service(np.ones((1, 1)), np.array([5e6]))
    with pytest.raises(ValueError, match="num_seq"):
        svc.get_estimator(num_seq=num_seq)
    # with a range the count comes from the range
    assert len(svc.get_estimator(seq_from=1, seq_to=2, num_seq=num_seq)) == 1
    # a count beyond 64 bits is a count like any other
    assert svc.get_estimator(num_seq=10 ** 30).shape == (0, 2)


@pytest.mark.parametrize("seq_from, seq_to, granularity, units", [
    ("2024-01-01", "2024-01-02", "D", 2),
    (datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 10), None, 10),
    ("2024-01-01 00:00", "2024-01-01 05:00", "h", 6),
    (3, 7, None, 5),
    (np.int64(3), np.int64(3), None, 1),
])
def test_time_units_of_a_range(seq_from, seq_to, granularity, units):
    w = np.array([10001.0 * units, 9999.0 * units])
    svc = service(np.arange(2.0).reshape(2, 1), w, granularity)
    got = split(svc.get_estimator(seq_from=seq_from, seq_to=seq_to, num_seq=99))
    assert [h for h, _ in got] == [md5("0.0")]
    assert svc.trees[0].calls == [(seq_from, seq_to)]
    assert svc.coreset_calls[0][1] == {"level": 0, "seq_from": seq_from, "seq_to": seq_to}


@pytest.mark.parametrize("seq_from, seq_to", [(5, 3), ("2024-01-01", None)])
def test_range_errors_reach_the_caller(seq_from, seq_to):
    with pytest.raises(ValueError):
        service(np.ones((1, 1)), np.array([5e6])).get_estimator(seq_from=seq_from, seq_to=seq_to)


BIG = np.array([2e7])


@pytest.mark.parametrize("X, kwargs, text", [
    (np.array([[2.7, np.nan]]), {}, "2.0|-1.0"),
    (np.array([[2.7, np.nan]], dtype=object), {}, "2|-1"),
    (np.array([[2.7, None, -2.7]], dtype=object), {}, "2|-1|-2"),
    (np.array([[2.7, np.nan]], dtype=np.float32), {}, "2.0|-1.0"),
    (np.array([[2.7, np.nan]]), {"missing_replacement": 0.5}, "2.0|0.0"),
    (np.array([[2.7, np.nan]]), {"missing_replacement": np.nan}, "2.0|nan"),
    (np.array([[2.7, np.nan]]), {"missing_replacement": "NA"}, "2.7|NA"),
    (np.array([[2.7, np.nan]], dtype=object), {"missing_replacement": "NA"}, "2|NA"),
    (np.array([["3", "x"]]), {}, "3|x"),
    (np.array([[" 4", "x"]], dtype=object), {}, "4|x"),
    (np.array([[1e300, -2.5e17, 123456789.9]]), {}, "1e+300|-2.5e+17|123456789.0"),
    (np.array([[1e300, 2.5]], dtype=object), {}, str(int(1e300)) + "|2"),
    (np.array([[True, False]]), {}, "1|0"),
    (np.array([[7, 8]]), {"missing_replacement": -1.5}, "7.0|8.0"),
    (np.array([[7, 8]], dtype=np.uint8), {}, "7|8"),
    (np.array([[2.7, np.nan]], dtype=np.float16), {}, "2.0|-1.0"),
    (np.array([[2.7, np.nan]], dtype=np.longdouble), {}, "2.0|-1.0"),
    (np.array(["2020-01-02"], dtype="datetime64[D]").reshape(1, 1), {}, "2020-01-02"),
    (np.array([[" 4", "x"]]), {}, "4|x"),
])
def test_missing_values_and_truncation(X, kwargs, text):
    got = split(service(X, BIG).get_estimator(**kwargs))
    assert got == [(md5(text), 4)]


def test_a_column_converts_only_as_a_whole():
    X = np.array([[2.7, "3", 1.5], [3.2, "x", np.nan], [4.0, "4", 2.5]], dtype=object)
    got = split(service(X, np.array([2e7] * 3)).get_estimator(missing_replacement=np.nan))
    assert [h for h, _ in got] == [md5("2|3|1.5"), md5("3|x|nan"), md5("4|4|2.5")]
    X = np.array([[2.7, 1.5], [3.2, np.nan]])
    got = split(service(X, np.array([2e7] * 2)).get_estimator(missing_replacement=np.nan))
    assert [h for h, _ in got] == [md5("2.0|1.5"), md5("3.0|nan")]


@pytest.mark.parametrize("X", [
    np.array([[1.0], [np.inf]]),
    np.array([[1.0], [-np.inf]], dtype=np.float32),
    np.array([[1.0], [np.inf]], dtype=object),
    np.array([[np.inf], [np.nan]]),
])
def test_an_infinite_value_ends_the_call(X):
    with pytest.raises(OverflowError):
        service(X, np.array([2e7, 2e7])).get_estimator()


def test_infinity_after_a_missing_value_keeps_the_column():
    X = np.array([[np.nan], [np.inf]])
    got = split(service(X, np.array([2e7, 2e7])).get_estimator(missing_replacement=np.nan))
    assert [h for h, _ in got] == [md5("nan"), md5("inf")]


def test_a_failing_conversion_other_than_a_value_error_ends_the_call():
    class Odd:
        def __int__(self):
            raise KeyError("odd")

    with pytest.raises(KeyError):
        service(np.array([[Odd()]], dtype=object), BIG).get_estimator()
    with pytest.raises(TypeError):
        service(np.array([[None]], dtype=object), BIG).get_estimator(missing_replacement=None)


def test_the_cap_keeps_the_heaviest(monkeypatch):
    w = np.array([2e4, 9e8, 3e5, 4e7, 5e4])
    X = np.arange(5.0).reshape(5, 1)
    monkeypatch.setattr(A, "MAX_SAMPLES", 3)
    got = split(service(X, w).get_estimator())
    assert got == [(md5("1.0"), 5), (md5("3.0"), 4), (md5("2.0"), 2)]
    monkeypatch.setattr(A, "MAX_SAMPLES", 5)
    got = split(service(X, w).get_estimator())
    assert [h for h, _ in got] == [md5(f"{i}.0") for i in range(5)]


def test_many_rows_are_hashed_in_order(monkeypatch):
    rng = np.random.default_rng(5)
    X = rng.integers(0, 1000, size=(50000, 3)).astype(float) + 0.5
    w = rng.uniform(0, 3e4, size=50000)
    got = split(service(X, w).get_estimator())
    kept = np.flatnonzero(w > 10000)
    assert len(got) == len(kept)
    for i in range(0, len(kept), 997):
        r = X[kept[i]]
        assert got[i] == (md5("|".join(f"{int(v)}.0" for v in r)), A.get_sampling_prob(w[kept[i]]))
    monkeypatch.setenv("TESSARYN_NUM_THREADS", "1")  # one thread: the same export
    assert split(service(X, w).get_estimator()) == got


# ------------------------------------------------------------ files

def listing(path="."):
    """The folder's names, without the service's cache folder."""
    return sorted(n for n in os.listdir(path) if n != ".tessaryn_cache")


def read(path):
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "rb") as f:
        return f.read().decode("utf-8")


def lines(path):
    text = read(path)
    return text.split(os.linesep)[:-1] if text else []


def test_save_writes_both_files_and_compresses(tmp_path, capsys):
    w = np.array([2e7, 5e4, 1.0])
    svc = service(np.arange(6.0).reshape(3, 2), w)
    svc.save_estimator(estimator_path="out/est.txt", preprocessing_data_path=tmp_path / "p" / "pre",
                       method=2)
    assert listing("out") == ["est.csv.gz"]
    assert os.listdir(tmp_path / "p") == ["pre.csv.gz"]
    assert capsys.readouterr().out == ("Estimator saved to: out/est.csv.gz\n"
                                       f"Preprocessing data saved to: {tmp_path}/p/pre.csv.gz\n")
    est = [line.split(",") for line in lines("out/est.csv.gz")]
    assert [(h, c.split(".")[0]) for h, c in est] == [(md5("0.0|1.0"), "4"), (md5("2.0|3.0"), "1")]
    pre = [[float(v) for v in line.split(",")] for line in lines(tmp_path / "p" / "pre.csv.gz")]
    assert len(pre) == 7 and all(len(r) == 18 for r in pre)
    table = A.SAMPLING_METHODS[2]
    np.testing.assert_allclose([r[0] * r[1] for r in pre], [0.005] + [table[t][0.005] for t in sorted(table)])
    # every value written in its shortest round-trip form
    assert all(v == repr(float(v)) for line in lines(tmp_path / "p" / "pre.csv.gz") for v in line.split(","))


def test_save_uncompressed_with_default_names(capsys):
    svc = service(np.ones((1, 1)), np.array([2e7]))
    svc.save_estimator(gzip=False)
    first = listing()
    assert len(first) == 2
    est, pre = first
    assert re.fullmatch(r"estimator_\d{14}\.csv", est) and re.fullmatch(r"preprocessing_\d{14}\.csv", pre)
    stamp = datetime.datetime.strptime(est[10:24], "%Y%m%d%H%M%S")
    assert abs((datetime.datetime.now() - stamp).total_seconds()) < 60
    assert capsys.readouterr().out == f"Estimator saved to: {est}\nPreprocessing data saved to: {pre}\n"
    assert len(lines(est)) == 1 and len(lines(pre)) == 7


def test_empty_export_writes_an_empty_estimator_file():
    svc = service(np.ones((2, 1)), np.array([1.0, 2.0]))
    svc.save_estimator(estimator_path="e.csv", preprocessing_data_path="p.csv", gzip=False, method=3)
    assert read("e.csv") == ""
    assert len(lines("p.csv")) == 7 and all(len(line.split(",")) == 10 for line in lines("p.csv"))


def test_save_passes_its_arguments_to_get_estimator():
    svc = service(np.ones((1, 1)), np.array([2e7]))
    seen = []
    svc.get_estimator = lambda **kw: seen.append(kw) or np.empty((0, 2), "<U32")
    svc.save_estimator(3, "a", "b", 4, 2, "e", "p", False)
    assert seen == [{"level": 3, "seq_from": "a", "seq_to": "b", "method": 2, "num_seq": 4}]
    assert listing() == ["e.csv", "p.csv"]


def test_a_later_save_replaces_the_files():
    service(np.ones((1, 1)), np.array([2e7])).save_estimator(estimator_path="e", preprocessing_data_path="p")
    service(np.ones((2, 1)), np.array([2e7, 3e7])).save_estimator(estimator_path="e", preprocessing_data_path="p")
    assert listing() == ["e.csv.gz", "p.csv.gz"] and len(lines("e.csv.gz")) == 2


def test_an_invalid_method_writes_nothing():
    svc = service(np.ones((1, 1)), np.array([2e7]))
    with pytest.raises(ValueError, match="Invalid method number."):
        svc.save_estimator(method=7, estimator_path="out/e")
    assert len(svc.coreset_calls) == 1 and listing() == []


@pytest.mark.parametrize("est, pre", [("x.txt", "x.csv"), ("d/x", "d/x.tsv"), ("x", "./x")])
def test_two_paths_naming_one_file_are_refused(est, pre):
    svc = service(np.ones((1, 1)), np.array([2e7]))
    with pytest.raises(ValueError, match="two different files"):
        svc.save_estimator(estimator_path=est, preprocessing_data_path=pre)
    assert listing() == []


def test_a_path_without_a_name_is_refused():
    with pytest.raises(ValueError):
        service(np.ones((1, 1)), np.array([2e7])).save_estimator(estimator_path="/")
    assert listing() == []


def test_a_planted_link_is_replaced_not_followed(tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep")
    os.symlink(victim, "e.csv")
    os.symlink(victim, "p.csv.gz")
    service(np.ones((1, 1)), np.array([2e7])).save_estimator(estimator_path="e", preprocessing_data_path="p",
                                                             gzip=False)
    assert victim.read_text() == "keep"
    assert not os.path.islink("e.csv") and len(lines("e.csv")) == 1
    service(np.ones((1, 1)), np.array([2e7])).save_estimator(estimator_path="e2", preprocessing_data_path="p")
    assert victim.read_text() == "keep" and not os.path.islink("p.csv.gz") and len(lines("p.csv.gz")) == 7


class DiskFull(pd.DataFrame):
    def to_csv(self, *args, **kwargs):
        args[0].write("partial")
        raise OSError("disk full")


def full_disk(monkeypatch):
    monkeypatch.setattr(A, "prepare_probability_data", lambda m: DiskFull([[1.0]]))


def refusing_folder(monkeypatch):
    # The second file's place cannot be taken (as a read-only folder refuses
    # it, which the superuser running tests would not see).
    os.mkdir("p.csv")
    (pathlib.Path("p.csv") / "x").write_text("")


@pytest.mark.parametrize("fault", [full_disk, refusing_folder])
@pytest.mark.parametrize("gzip", [True, False])
def test_a_failed_second_file_leaves_neither(monkeypatch, fault, gzip):
    fault(monkeypatch)
    before = set(listing())
    with pytest.raises(OSError):
        service(np.ones((1, 1)), np.array([2e7])).save_estimator(estimator_path="e", preprocessing_data_path="p",
                                                                 gzip=gzip)
    assert set(listing()) == before  # no csv, no partial or temporary file


def test_a_failed_compression_is_reported_and_keeps_the_csv(capsys):
    os.mkdir("e.csv.gz")  # the compressed file cannot take its place
    with pytest.raises(OSError):
        service(np.ones((1, 1)), np.array([2e7])).save_estimator(estimator_path="e", preprocessing_data_path="p")
    assert listing() == ["e.csv", "e.csv.gz", "p.csv"]
    assert os.listdir("e.csv.gz") == [] and len(lines("e.csv")) == 1
    assert capsys.readouterr().out == ""


def test_a_name_starting_with_a_dash_is_only_a_name():
    service(np.ones((1, 1)), np.array([2e7])).save_estimator(estimator_path="-f", preprocessing_data_path="--x")
    assert listing() == ["--x.csv.gz", "-f.csv.gz"]


def test_files_take_the_usual_permissions():
    old = os.umask(0o027)
    try:
        service(np.ones((1, 1)), np.array([2e7])).save_estimator(estimator_path="e", preprocessing_data_path="p")
    finally:
        os.umask(old)
    assert {oct(os.stat(f).st_mode & 0o777) for f in listing()} == {oct(0o640)}


def test_an_estimator_that_is_not_a_text_array_is_written_by_pandas():
    svc = service(np.ones((1, 1)), np.array([2e7]))
    svc.get_estimator = lambda **kw: np.array([["a,b", 1], ["c", 2]], dtype=object)
    svc.save_estimator(estimator_path="e", preprocessing_data_path="p", gzip=False)
    assert lines("e.csv") == ['"a,b",1', "c,2"]


def test_exported_end_to_end(capsys):
    rng = np.random.default_rng(1)
    X = rng.integers(0, 4, size=(40000, 2)).astype(float)
    X[::13, 1] = np.nan
    svc = Service(data_tuning_params={"coreset_size": [100]}, chunk_size=10000)
    svc.build(X, sample_weight=np.full(len(X), 1e4))
    coreset = svc.get_coreset()
    assert len(coreset["X"]) <= 20
    est = svc.get_estimator()
    kept = coreset["w"] > 10000
    assert len(est) == kept.sum() > 0
    texts = ["|".join("-1.0" if np.isnan(v) else f"{int(v)}.0" for v in row) for row in coreset["X"][kept]]
    assert sorted(h for h, _ in split(est)) == sorted(md5(t) for t in texts)
    svc.save_estimator(estimator_path="run/est", preprocessing_data_path="run/pre")
    assert listing("run") == ["est.csv.gz", "pre.csv.gz"]
    assert len(lines("run/est.csv.gz")) == len(est)


# ------------------------------------------------------------ hostile use

HOSTILE = r'''
import contextlib, io, os, resource, threading
import numpy as np
import tessaryn.services.coreset_tree.analytics as A

def service(X, w):
    svc = A.CoresetTreeServiceAnalytics(working_directory=os.environ["CACHE"])
    svc.get_coreset = lambda **kw: {"ind": None, "X": X, "w": w, "n_represents": None}
    return svc

# threads hashing, drawing and exporting at once
rng = np.random.default_rng(0)
X = rng.random((100000, 3))
X[::7, 1] = np.nan
svc = service(X, rng.uniform(1e4, 1e9, len(X)))
errors, results = [], []
def work():
    try:
        for _ in range(3):
            A.arrange_probs(X[:3000]); A.prepare_probability_data(2); A.prepare_sampling_probs([1, 2])
            results.append(svc.get_estimator()[:, 0])
    except BaseException as e:
        errors.append(e)
threads = [threading.Thread(target=work) for _ in range(6)]
for t in threads: t.start()
for t in threads: t.join()
assert not errors, errors
assert all((r == results[0]).all() for r in results)

# a matrix that repeats one row without the memory for it, then a memory limit
n = 50_000_000
wide = np.broadcast_to(np.array([[1.5, np.nan]]), (n, 2))
weights = np.broadcast_to(np.array([2e7]), (n,))
vm = int([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmSize")][0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (1200 << 20), resource.RLIM_INFINITY))
for call in (lambda: service(wide, weights).get_estimator(),
             lambda: service(wide, weights).save_estimator(estimator_path=os.environ["OUT"] + "/e",
                                                           preprocessing_data_path=os.environ["OUT"] + "/p")):
    try:
        call()
    except MemoryError:
        pass
    else:
        raise SystemExit("no MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
assert os.listdir(os.environ["OUT"]) == [], os.listdir(os.environ["OUT"])
print("survived")
'''


def test_threads_and_a_memory_limit_in_a_child(tmp_path):
    from _support import assert_survived, run_python

    (tmp_path / "out").mkdir()
    result = run_python(HOSTILE, env={"CACHE": str(tmp_path / "cache"), "OUT": str(tmp_path / "out")})
    assert_survived(result)
    assert result.returncode == 0 and "survived" in result.stdout, result.stderr[-3000:]


def test_own_and_replaced_estimator_write_the_same_lines():
    rng = np.random.default_rng(2)
    X = rng.integers(0, 50, size=(3000, 2)).astype(float)
    svc = service(X, rng.uniform(5e3, 5e8, 3000))
    svc.save_estimator(estimator_path="own", preprocessing_data_path="p1", gzip=False)
    own = svc.get_estimator
    svc.get_estimator = lambda **kw: own(**kw)
    svc.save_estimator(estimator_path="replaced", preprocessing_data_path="p2", gzip=False)

    def shape(path):
        return [(h, code.split(".")[0], len(code)) for h, code in (line.split(",") for line in lines(path))]

    assert shape("own.csv") == shape("replaced.csv") and len(shape("own.csv")) > 2000


def test_replaced_row_functions_are_the_ones_that_run(monkeypatch):
    X = np.array([[2.7, np.nan], [1.0, 5.5], [3.0, 4.0]])
    w = np.array([2e7, 5.0, 3e5])
    expected = split(service(X, w).get_estimator(method=2))
    calls = []
    originals = {name: getattr(A, name) for name in ("get_sampling_prob", "arrange_probs", "prepare_sampling_probs")}

    def recording(name):
        def f(*args, **kwargs):
            calls.append((name, args, kwargs))
            return originals[name](*args, **kwargs)
        return f

    for name in originals:
        monkeypatch.setattr(A, name, recording(name))
    got = split(service(X, w).get_estimator(method=2))
    assert got == expected
    assert [c[0] for c in calls] == ["get_sampling_prob", "get_sampling_prob", "arrange_probs",
                                     "prepare_sampling_probs"]
    assert calls[0][1] == (2e7,) and calls[0][2] == {"method": 2}
    np.testing.assert_array_equal(calls[2][1][0], [[2.0, -1.0], [3.0, 4.0]])
    assert calls[3][1][0].tolist() == [4, 2]
    # saving writes what they give
    monkeypatch.setattr(A, "prepare_sampling_probs", lambda probs: np.array([["L"]] * len(probs)))
    service(X, w).save_estimator(estimator_path="e", preprocessing_data_path="p", gzip=False)
    assert [line.split(",")[1] for line in lines("e.csv")] == ["L", "L"]
