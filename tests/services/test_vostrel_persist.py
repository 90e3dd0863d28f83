"""Saving a service and loading it back, end to end on the HDF5 store."""
import json
import re
import shutil
import subprocess
import sys
import textwrap
from datetime import datetime, timezone
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from tessaryn.core.coreset.coreset_lg import CoresetLG
from tessaryn.core.coreset.brandor import CoresetKMeans
from tessaryn.core.types import CoresetSampleParams
from tessaryn.data.common import DMSchemaHDF5
import tessaryn
from tessaryn.data.hdf5 import DataManagerHDF5
from tessaryn.data.manager import DataManagerMem
from tessaryn.services.common import DataTuningParamsClassification
from tessaryn.services.coreset._base import CoresetService
from tessaryn.services.coreset_tree._base import CoresetTreeService
from tessaryn.services.coreset_tree._mixin import (CoresetTreeServiceClassifierMixin,
                                                   CoresetTreeServiceSupervisedMixin)

# The child interpreter imports the same tessaryn as this one: the source
# tree in a development build, the installed package otherwise.
SRC = str(Path(tessaryn.__file__).resolve().parent.parent)


class Classifier(CoresetTreeServiceClassifierMixin, CoresetTreeServiceSupervisedMixin, CoresetTreeService):
    _coreset_cls = CoresetLG
    _data_tuning_params_cls = DataTuningParamsClassification
    model_cls = LogisticRegression


def data(n=600, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] + 0.3 * rng.normal(size=n) > 0).astype(int)
    return X, y


def new_service(**kw):
    kw.setdefault("chunk_size", 200)
    kw.setdefault("data_tuning_params", {"coreset_size": [40]})
    kw.setdefault("coreset_params", {"random_state": 0})
    return Classifier(**kw)


@pytest.fixture
def built():
    X, y = data()
    return new_service().build(X, y)


def build_by(road, tmp_path):
    X, y = data()
    frame = pd.DataFrame(X, columns=["a", "b", "c"]).assign(label=y)
    s = new_service(data_params={"target": {"name": "label"}} if road != "arrays" else None)
    if road == "arrays":
        return s.build(X, y)
    if road == "frame":
        return s.build_from_df(frame)
    path = tmp_path / "rows.csv"
    frame.to_csv(path, index=False)
    return s.build_from_file(path)


LOAD_IN_CHILD = textwrap.dedent("""
    import json, sys
    import numpy as np
    sys.path[:0] = [{src!r}, {tests!r}]
    from test_vostrel_persist import Classifier
    X = np.array(json.loads(sys.argv[2]))
    s = Classifier.load(sys.argv[1])
    print(json.dumps({{"predict": s.predict(X).tolist(), "proba": s.predict_proba(X).tolist(),
                      "ind": sorted(s.get_coreset()["ind"].tolist())}}))
""")


@pytest.mark.parametrize("road", ["arrays", "frame", "file"])
def test_build_fit_save_and_load_in_a_new_process(road, tmp_path):
    s = build_by(road, tmp_path)
    coreset = s.get_coreset()
    model = s.fit()
    X = data(20, seed=5)[0]
    if road != "arrays":
        X = pd.DataFrame(X, columns=["a", "b", "c"])
    save_dir = s.save(tmp_path / "saves")
    assert sorted(p.name for p in save_dir.iterdir()) == \
        ["data.h5", "model.pickle", "service_params.json"]
    script = LOAD_IN_CHILD.format(src=SRC, tests=str(Path(__file__).parent))
    child = subprocess.run([sys.executable, "-c", script, str(tmp_path / "saves"),
                            json.dumps(np.asarray(X).tolist())],
                           capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert child.returncode == 0, child.stderr
    got = json.loads(child.stdout.strip().splitlines()[-1])
    Xa = np.asarray(X)
    assert got["predict"] == model.predict(Xa).tolist()
    assert np.allclose(got["proba"], model.predict_proba(Xa))
    assert got["ind"] == sorted(coreset["ind"].tolist())


def test_loaded_store_reads_as_before_and_numbering_goes_on(built, tmp_path):
    schema = built.data_manager.schema
    again = DMSchemaHDF5(**json.loads(json.dumps(schema.to_dict())))
    assert again.to_dict() == schema.to_dict()
    assert again.data_params.features[0].dtype == np.dtype("float64")
    built.save(tmp_path)
    loaded = Classifier.load(tmp_path)
    assert loaded.data_manager.schema.to_dict()["data_params"] == schema.to_dict()["data_params"]
    index = loaded.data_manager.data_params.index
    assert index.transform.run_transform(np.zeros(2)).tolist() == [600, 601]
    assert np.array_equal(np.sort(loaded.get_coreset()["ind"]), np.sort(built.get_coreset()["ind"]))


def test_save_names_time_stamps_and_key_order(built, tmp_path):
    before = datetime.now(timezone.utc).replace(microsecond=0)
    save_dir = built._save(tmp_path, service_params={"tree_params": [], "extra": 1}, is_tree=True)
    after = datetime.now(timezone.utc)
    m = re.fullmatch(r"classifier_(\d{8}_\d{6})", save_dir.name)
    assert m and save_dir.parent == tmp_path
    stamp = datetime.strptime(m.group(1), "%Y%m%d_%H%M%S").replace(tzinfo=timezone.utc)
    assert before <= stamp <= after
    content = json.loads((save_dir / "service_params.json").read_text())
    assert list(content) == ["data_manager_schema", "data_manager_cls", "class_params", "tree_params", "extra",
                             "service_cls"]
    assert content["service_cls"] == "Classifier"
    assert content["data_manager_cls"] == "DataManagerHDF5"
    assert content["class_params"]["coreset_params"] == {"training": built.coreset_params["training"].to_json()}
    assert built.params["coreset_params"]["training"] is built.coreset_params["training"]  # own params unchanged
    assert not (save_dir / "model.pickle").exists()  # no model yet
    assert Classifier._load(tmp_path).model is None
    # The entries of an earlier load keep their places.
    built.service_params = {"first": 0, "class_params": None}
    again = built._save(tmp_path, "other", service_params={"tree_params": []}, is_tree=True)
    assert list(json.loads((again / "service_params.json").read_text())) == \
        ["first", "class_params", "data_manager_schema", "data_manager_cls", "tree_params", "service_cls"]
    assert list(built.service_params)[-1] == "tree_params"  # updated in place


def test_override_replaces_the_directory_only_when_the_new_save_is_complete(built, tmp_path):
    first = built.save(tmp_path, name="svc", override=True)
    assert first == tmp_path / "svc"
    (first / "stale.txt").write_text("old")
    second = built.save(tmp_path, name="svc", override=True)
    assert second == first and not (first / "stale.txt").exists()
    (first / "stale.txt").write_text("old")
    # A failing save (a value the encoder cannot write) keeps the earlier one
    # whole and leaves nothing else behind.
    with pytest.raises(TypeError):
        built._save(tmp_path, "svc", override=True, service_params={"tree_params": [], "bad": object()},
                    is_tree=True)
    assert (first / "stale.txt").exists() and (first / "service_params.json").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == [".tessaryn_cache", "svc"] or \
        sorted(p.name for p in tmp_path.iterdir()) == ["svc"]


# A child saves service "old" under a name, then replaces it by "new" with
# `override` and is killed at the point given (the function patched to kill
# it: before or after its real work).  "no swap" makes the system's one-step
# swap unavailable, so the save takes its two-rename road.
KILLED_OVERRIDE = """
import json, os, pathlib, shutil, signal, sys
sys.path[:0] = [{src!r}, {tests!r}]
import numpy as np
import tessaryn.services._vostrel as vostrel
from test_vostrel_persist import Classifier, data

root, point = pathlib.Path(sys.argv[1]), sys.argv[2]
saves = root / "saves"

def service(seed, chunk_size):
    X, y = data(300, seed)
    s = Classifier(chunk_size=chunk_size, data_tuning_params={{"coreset_size": [40]}},
                   coreset_params={{"random_state": 0}}, working_directory=root)
    s.build(X, y)
    s.fit()
    return s

for label, (seed, chunk_size) in {{"old": (0, 100), "new": (1, 150)}}.items():
    s = service(seed, chunk_size)
    coreset = {{"ind": np.asarray(s.get_coreset()["ind"]).tolist(),
               "predict": np.asarray(s.predict(data(20, 9)[0])).tolist()}}
    (root / (label + ".json")).write_text(json.dumps(coreset))
    if label == "old":
        s.save(saves, "svc", override=True)

def die():
    os.kill(os.getpid(), signal.SIGKILL)

def kill_on(owner, attr, after=False, calls=1, when=lambda *a: True):
    real, seen = getattr(owner, attr, None), []
    def patched(*args, **kwargs):
        if when(*args):
            seen.append(1)
        if len(seen) == calls and not after and when(*args):
            die()
        out = real(*args, **kwargs)
        if len(seen) == calls and after and when(*args):
            die()
        return out
    setattr(owner, attr, patched)

if "no swap" in point:
    vostrel._exchange_dirs = lambda a, b: False
in_save = lambda p, *rest: pathlib.Path(p).parent.parent == saves
{{
    "writing": lambda: kill_on(pathlib.Path, "write_text", when=in_save),
    "before swap": lambda: kill_on(vostrel, "_exchange_dirs"),
    "after swap": lambda: kill_on(vostrel, "_exchange_dirs", after=True),
    "removing": lambda: kill_on(shutil, "rmtree"),
    "no swap, first rename": lambda: kill_on(pathlib.Path, "rename", after=True),
    "no swap, second rename": lambda: kill_on(pathlib.Path, "rename", after=True, calls=2),
    "no swap, removing": lambda: kill_on(shutil, "rmtree"),
}}[point]()
s.save(saves, "svc", override=True)
print("not killed")
"""


@pytest.mark.parametrize("point, expected", [
    ("writing", "old"),
    ("before swap", "old"),
    ("after swap", "new"),
    ("removing", "new"),
    ("no swap, first rename", "old"),  # before: no loadable save at all
    ("no swap, second rename", "new"),
    ("no swap, removing", "new"),
])
def test_a_save_replacing_another_killed_at_any_point_leaves_one_that_loads(tmp_path, point, expected):
    script = KILLED_OVERRIDE.format(src=SRC, tests=str(Path(__file__).parent))
    child = subprocess.run([sys.executable, "-c", script, str(tmp_path), point], capture_output=True,
                           text=True, cwd=tmp_path, timeout=300)
    assert child.returncode == -9, (child.stdout, child.stderr[-3000:])
    loaded = Classifier.load(tmp_path / "saves", "svc")
    want = json.loads((tmp_path / f"{expected}.json").read_text())
    assert loaded.params["chunk_size"] == {"old": 100, "new": 150}[expected]
    assert np.asarray(loaded.get_coreset()["ind"]).tolist() == want["ind"]
    assert np.asarray(loaded.predict(data(20, 9)[0])).tolist() == want["predict"]
    # A later save of the name replaces whatever the killed one left.
    saves = tmp_path / "saves"
    loaded.save(saves, "svc", override=True)
    assert Classifier.load(saves, "svc").params["chunk_size"] == loaded.params["chunk_size"]
    assert (saves / "svc" / "service_params.json").is_file()
    # and takes the killed save's leftovers with it: once the user removes
    # the save, no earlier one comes back.
    assert [p.name for p in saves.iterdir()] == ["svc"]
    shutil.rmtree(saves / "svc")
    with pytest.raises(FileNotFoundError):
        Classifier.load(saves, "svc")


@pytest.mark.parametrize("point", ["no swap, second rename", "no swap, removing"])
def test_a_save_killed_after_it_got_into_place_never_brings_back_the_one_it_replaced(tmp_path, point):
    script = KILLED_OVERRIDE.format(src=SRC, tests=str(Path(__file__).parent))
    child = subprocess.run([sys.executable, "-c", script, str(tmp_path), point], capture_output=True,
                           text=True, cwd=tmp_path, timeout=300)
    assert child.returncode == -9, (child.stdout, child.stderr[-3000:])
    saves = tmp_path / "saves"
    assert any(p.name.startswith(".svc.old-") for p in saves.iterdir())  # the replaced save
    shutil.rmtree(saves / "svc")
    with pytest.raises(FileNotFoundError):
        Classifier.load(saves, "svc")


def test_leftovers_held_by_a_live_save_stay(built, tmp_path):
    import fcntl
    import os

    saves = tmp_path / "saves"
    live, dead = saves / ".svc.tmp-0123abcd", saves / ".svc_20240131_235959.tmp-89abcdef"
    for leftover in (live, dead):
        leftover.mkdir(parents=True)
        (leftover / "service_params.json").write_text("{}")
    other = saves / ".other.tmp-0123abcd"  # another name's
    other.mkdir()
    fd = os.open(live, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)  # as a save still writing holds it
        built.save(saves, "svc")
        assert live.exists() and not dead.exists() and other.exists()
    finally:
        os.close(fd)
    built.save(saves, "svc", override=True)
    assert not live.exists() and other.exists()


def test_saves_within_one_second_each_get_their_own_directory(built, tmp_path, monkeypatch):
    import tessaryn.services._vostrel as vostrel

    class Frozen(datetime):
        @classmethod
        def now(cls, tz=None):
            return datetime(2024, 1, 31, 23, 59, 59, tzinfo=tz)

    monkeypatch.setattr(vostrel, "datetime", Frozen)
    made = [built._save(tmp_path, service_params={"tree_params": [], "n": n}, is_tree=True)
            for n in range(11)]
    assert [p.name for p in made] == ["classifier_20240131_235959"] + [
        f"classifier_20240131_235959_{n}" for n in range(2, 12)]
    assert Classifier._load(tmp_path).service_params["n"] == 10  # the newest


def test_save_before_any_build_says_build_first_and_leaves_nothing(tmp_path):
    from tessaryn import CoresetServiceLG, CoresetTreeServiceRIVEX

    for service in (CoresetServiceLG(coreset_size=50), new_service(),
                    CoresetTreeServiceRIVEX(data_tuning_params={"coreset_size": [40]})):
        with pytest.raises(ValueError, match="build it first"):
            service.save(tmp_path / "saves")
    assert not (tmp_path / "saves").exists()


@pytest.fixture(scope="module")
def lg_save(tmp_path_factory):
    from tessaryn import CoresetServiceLG

    root = tmp_path_factory.mktemp("lg")
    X, y = data()
    service = CoresetServiceLG(coreset_size=100, coreset_params={"random_state": 0}, working_directory=root)
    service.build(X, y)
    service.fit()
    return service, service.save(root / "saves")


@pytest.mark.parametrize("loader", ["CoresetServiceKMeans", "CoresetServicePCA", "CoresetServiceLR",
                                    "CoresetServiceRIVEX", "CoresetTreeServiceRIVEX"])
def test_a_save_loads_only_under_the_class_that_made_it(lg_save, loader):
    _, save_dir = lg_save
    cls = getattr(tessaryn, loader)
    with pytest.raises(ValueError, match=r"made by CoresetServiceLG, not by .*load it with CoresetServiceLG\.load"):
        cls.load(save_dir)
    assert not list((save_dir.parent.parent / ".tessaryn_cache").glob(cls._get_save_name() + "_*"))


def test_a_save_made_before_the_class_was_recorded_loads_under_the_class_asking(lg_save, tmp_path):
    from tessaryn import CoresetServiceLG

    service, save_dir = lg_save
    old = tmp_path / "old"
    shutil.copytree(save_dir, old)
    params = json.loads((old / "service_params.json").read_text())
    del params["service_cls"]
    (old / "service_params.json").write_text(json.dumps(params))
    X = data(20, seed=5)[0]
    assert np.array_equal(CoresetServiceLG.load(old).predict(X), service.predict(X))


def test_load_takes_a_saves_parameters_file_for_its_directory(lg_save, built, tmp_path):
    from tessaryn import CoresetServiceLG

    service, save_dir = lg_save
    X = data(20, seed=5)[0]
    loaded = CoresetServiceLG.load(save_dir / "service_params.json")
    assert np.array_equal(loaded.predict(X), service.predict(X))
    tree_dir = built.save(tmp_path / "saves")
    assert Classifier.load(tree_dir / "service_params.json").get_coreset()["ind"].tolist() == \
        built.get_coreset()["ind"].tolist()
    for cls, path in ((CoresetServiceLG, save_dir / "model.pickle"), (Classifier, tree_dir / "data.h5")):
        with pytest.raises(NotADirectoryError, match="is a file, not a save"):
            cls.load(path)


@pytest.mark.parametrize("extra, error", [
    ({"class_params": 1}, TypeError),
    ({"data_manager_cls": 1}, TypeError),
    ({"bad": object()}, TypeError),
])
def test_a_failed_save_leaves_no_directory(built, tmp_path, extra, error):
    with pytest.raises(error):
        built._save(tmp_path / "saves", service_params=extra, is_tree=True)
    assert list((tmp_path / "saves").iterdir()) == []
    assert built.service_params is None or "class_params" not in built.service_params


def test_save_checks(built, tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(AssertionError, match=r"`dir_path` is not a directory \("):
        built._save(tmp_path / "file", is_tree=True)
    deep = tmp_path / "a" / "b"
    assert built._save(deep, "x", override=True, is_tree=True) == deep / "x"
    # without dir_path: the working directory
    assert built._save(name="w", override=True, is_tree=True) == Path(built.working_directory) / "w"


@pytest.mark.parametrize("name", [".", "..", "a/b", "../x", "a\0b"])
def test_names_that_are_not_a_single_directory_name_are_refused(built, tmp_path, name):
    keep = tmp_path / "keep"
    keep.mkdir()
    with pytest.raises(ValueError, match="single directory name"):
        built._save(keep, name, override=True)
    with pytest.raises(ValueError, match="single directory name"):
        Classifier._load(keep, name)
    assert keep.exists() and tmp_path.exists()


def test_name_types_and_the_empty_name(built, tmp_path):
    for call in (lambda: built._save(tmp_path, 5), lambda: Classifier._load(tmp_path, b"x"),
                 lambda: Classifier._resolve_load_dir(tmp_path, 1)):
        with pytest.raises(TypeError, match="'name'"):
            call()
    saved = built._save(tmp_path, "", override=True, service_params={"tree_params": []}, is_tree=True)
    assert saved.name == "classifier"
    assert Classifier._resolve_load_dir(tmp_path, "") == saved


@pytest.mark.parametrize("entries, chosen", [
    (["svc", "svc_20240131_235959", "svc_20240201_000000"], "svc_20240201_000000"),
    (["svc", "svc_20240131_235959_old", "svc_20240131_2359", "svc_backup", "svc2"], "svc"),
    (["svc_20240131_235959_old", "svc_backup", "svc2", "file:svc_20240131_235959"], None),
    ([".svc_20240131_235959.tmp-1234abcd", "svc_20240131_235958"], "svc_20240131_235958"),
    # later saves of one second: by their number, not as text
    (["svc", "svc_20240131_235959", "svc_20240131_235959_2", "svc_20240131_235959_10"],
     "svc_20240131_235959_10"),
    (["svc_20240131_235959_9", "svc_20240201_000000"], "svc_20240201_000000"),
])
def test_the_load_candidates(tmp_path, entries, chosen):
    for entry in entries:
        if entry.startswith("file:"):
            (tmp_path / entry[5:]).write_text("")
        else:
            (tmp_path / entry).mkdir()
    assert Classifier._resolve_load_dir(tmp_path, "svc") == tmp_path / (chosen or "svc")
    if chosen is None:
        with pytest.raises(FileNotFoundError):
            Classifier._load(tmp_path, "svc")
        assert not (tmp_path / ".tessaryn_cache").exists()


def test_pattern_characters_in_a_name_are_plain(tmp_path):
    (tmp_path / "a[b]_20240101_000000").mkdir()
    (tmp_path / "ab_20250101_000000").mkdir()
    (tmp_path / "a.b_20260101_000000").mkdir()
    assert Classifier._resolve_load_dir(tmp_path, "a[b]").name == "a[b]_20240101_000000"
    assert Classifier._resolve_load_dir(tmp_path, "a*").name == "a*"


def test_a_given_manager_and_a_working_directory_argument(built, tmp_path):
    built.fit()
    built.save(tmp_path / "saves")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    loaded = Classifier.load(tmp_path / "saves", working_directory=elsewhere)
    assert Path(loaded._cache_dir).parent == elsewhere / ".tessaryn_cache"
    assert loaded.working_directory == built.working_directory
    X = data(10, seed=3)[0]
    assert np.array_equal(loaded.predict(X), built.predict(X))
    given = DataManagerHDF5(DMSchemaHDF5(working_directory=str(tmp_path)))
    with_manager = Classifier._load(tmp_path / "saves", data_manager=given)
    assert with_manager.data_manager is given
    assert given.working_directory == str(with_manager._cache_dir)
    assert "tree_params" in with_manager.service_params and "class_params" not in with_manager.service_params
    assert isinstance(with_manager.service_params["tree_params"][0], CoresetSampleParams)


def test_a_missing_saved_working_directory_and_an_unknown_manager_class(built, tmp_path, monkeypatch):
    save_dir = built._save(tmp_path, service_params={"tree_params": []}, is_tree=True)
    path = save_dir / "service_params.json"
    content = json.loads(path.read_text())
    content["class_params"]["working_directory"] = str(tmp_path / "gone")
    content["data_manager_cls"] = "NoSuchManager"
    path.write_text(json.dumps(content))
    loaded = Classifier._load(tmp_path)
    assert loaded.working_directory == str(tmp_path / "gone")
    assert Path(loaded._cache_dir).parent == Path.cwd() / ".tessaryn_cache"
    assert type(loaded.data_manager) is Classifier.data_manager_cls


def cache_dirs(root):
    folder = Path(root) / ".tessaryn_cache"
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


@pytest.mark.parametrize("spoil", [
    lambda c: c.pop("tree_params"),
    lambda c: c.update(tree_params=[{"other": 1}]),
    lambda c: c["class_params"].update(unknown_keyword=1),
    lambda c: c["data_manager_schema"].update(unknown_keyword=1),
])
def test_a_failed_load_removes_its_cache_directory(built, tmp_path, spoil):
    save_dir = built._save(tmp_path / "saves", service_params={"tree_params": []}, is_tree=True)
    path = save_dir / "service_params.json"
    content = json.loads(path.read_text())
    spoil(content)
    path.write_text(json.dumps(content))
    before = cache_dirs(built.working_directory)
    with pytest.raises((KeyError, TypeError)):
        Classifier._load(tmp_path / "saves")
    assert cache_dirs(built.working_directory) == before


def test_a_post_load_failure_removes_the_cache_directory(built, tmp_path):
    built.save(tmp_path)
    path = next(tmp_path.glob("classifier_*")) / "service_params.json"
    path.write_text(json.dumps(dict(json.loads(path.read_text()), tree_data={})))
    before = cache_dirs(built.working_directory)
    with pytest.raises(ValueError, match="does not hold the data of its 1 tree"):
        Classifier.load(tmp_path)
    assert cache_dirs(built.working_directory) == before


@pytest.mark.parametrize("file_name", ["model.pickle", "service_params.json"])
def test_a_link_pointing_outside_the_load_directory_is_refused(built, tmp_path, file_name):
    built.fit()
    save_dir = built.save(tmp_path / "saves")
    outside = tmp_path / "outside"
    outside.write_bytes((save_dir / file_name).read_bytes())
    (save_dir / file_name).unlink()
    (save_dir / file_name).symlink_to(outside)
    with pytest.raises(ValueError, match="resolves outside"):
        Classifier.load(tmp_path / "saves")


def granularity(value):
    return value // 100


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_a_store_copy_linked_outside_the_load_directory_is_refused(tmp_path, store):
    # Before: the SQLite store followed the link and copied the outside file.
    from tessaryn.data.sql import DataManagerSqlite

    class OnStore(Classifier):
        data_manager_cls = DataManagerSqlite if store == "sqlite" else DataManagerHDF5

    X, y = data()
    s = OnStore(chunk_size=200, data_tuning_params={"coreset_size": [40]}, coreset_params={"random_state": 0},
                working_directory=tmp_path)
    s.build(X, y)
    save_dir = s.save(tmp_path / "saves")
    (store_file,) = [p for p in save_dir.iterdir() if p.suffix in (".h5", ".db")]
    outside = tmp_path / ("outside" + store_file.suffix)
    outside.write_bytes(store_file.read_bytes())
    store_file.unlink()
    store_file.symlink_to(outside)
    before = cache_dirs(tmp_path)
    with pytest.raises(ValueError, match="resolves outside"):
        OnStore.load(tmp_path / "saves")
    assert cache_dirs(tmp_path) == before


@pytest.fixture
def registry(monkeypatch):
    """An empty registry of vouched-for functions, for this test alone."""
    from tessaryn.data import utils

    monkeypatch.setattr(utils, "_REGISTERED", {}, raising=False)


def saved_with_granularity(tmp_path, reference=None):
    """A service built with the callable granularity, saved; its saved
    reference replaced by `reference` when given.  Returns the save folder."""
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=300), "b": rng.normal(size=300),
                          "t": np.arange(300), "label": rng.integers(0, 2, 300)})
    s = new_service(data_params={"target": {"name": "label"},
                                 "seq_column": {"name": "t", "granularity": granularity}})
    s.build_from_df(frame)
    params_file = s.save(tmp_path) / "service_params.json"
    saved = json.loads(params_file.read_text())
    assert isinstance(saved["data_manager_schema"]["data_params"]["seq_column"]["granularity"], dict)
    if reference is not None:
        saved["data_manager_schema"]["data_params"]["seq_column"]["granularity"] = reference
        params_file.write_text(json.dumps(saved))
    return tmp_path


def test_a_callable_granularity_comes_back_as_the_registered_function(tmp_path, registry):
    from tessaryn.data.utils import register_function

    folder = saved_with_granularity(tmp_path)
    # Not vouched for: refused, with the way to give it, and nothing left behind.
    before = cache_dirs(tmp_path)
    with pytest.raises(ValueError, match=rf"{__name__}.granularity.*register_function before loading"):
        Classifier.load(folder)
    assert cache_dirs(tmp_path) == before
    register_function(granularity)
    loaded = Classifier.load(folder)
    assert loaded.data_manager.data_params.seq_column["granularity"] is granularity
    assert loaded.data_manager.data_params_internal.seq_granularity_ is granularity
    schema = loaded.service_params["data_manager_schema"]
    assert schema["data_params"]["seq_column"]["granularity"] is granularity


@pytest.mark.parametrize("reference", [
    {"type": "function", "module": "builtins", "qualname": "eval"},
    {"type": "function", "module": "os", "qualname": "system"},
    {"type": "function", "module": "shutil", "qualname": "rmtree"},
    {"module": "shutil", "qualname": "rmtree"},
    # Functions of imported libraries that run their text argument as code or
    # unpickle the file it names: before, these came back and a later build
    # ran them on every sequence value.
    {"type": "function", "module": "pandas.io.pickle", "qualname": "read_pickle"},
    {"type": "function", "module": "numpy.testing._private.utils", "qualname": "measure"},
])
def test_a_saved_granularity_naming_another_function_is_refused(tmp_path, registry, reference):
    import numpy.testing  # noqa: F401  (imported, so that only the check refuses it)

    folder = saved_with_granularity(tmp_path, reference)
    with pytest.raises(ValueError, match="Cannot restore.*register_function"):
        Classifier.load(folder)


def test_a_single_coreset_service_saves_and_loads(tmp_path):
    class KMeansService(CoresetService):
        _is_supervised = False
        _coreset_cls = CoresetKMeans

    # The service keeps no rows in a store: the in-memory manager.
    s = KMeansService(coreset_size=30, coreset_params={"random_state": 0}, data_manager=DataManagerMem())
    s._build(s._convert_build_params(data()[0], None, None))
    s._save(tmp_path, "k", override=True, service_params={"tree_params": []})
    loaded = KMeansService._load(tmp_path, "k")
    assert loaded.coreset_size == 30 and loaded.params["coreset_params"] == s.params["coreset_params"]
    assert loaded.service_params["tree_params"] == []
    assert type(loaded.data_manager) is DataManagerMem


def test_hostile_saves_and_loads_end_in_errors(tmp_path):
    script = textwrap.dedent(f"""
        import sys, json
        sys.path[:0] = [{SRC!r}, {str(Path(__file__).parent)!r}]
        from test_vostrel_persist import Classifier
        from pathlib import Path
        root = Path({str(tmp_path)!r})
        for content in ["", "[]", "null", '{{"data_manager_schema": 1, "class_params": 1, "data_manager_cls": 1}}',
                        '{{"data_manager_schema": {{}}, "class_params": {{"working_directory": 1}}, "data_manager_cls": null}}',
                        '{{"data_manager_schema": {{"data_params": {{"seq_column": {{"granularity": {{"type": "function", "module": "os", "qualname": "system"}}}}}}}}, "class_params": {{"working_directory": "."}}, "data_manager_cls": null, "tree_params": []}}']:
            d = root / "classifier"
            d.mkdir(exist_ok=True)
            (d / "service_params.json").write_text(content)
            try:
                Classifier._load(root)
            except Exception as e:
                print(type(e).__name__)
        s = Classifier()
        for args in [(root, "\\udcff"), (root / "nope" / "x" , None), (root, "a" * 5000)]:
            try:
                s._save(*args, override=True, service_params={{"tree_params": []}})
            except Exception as e:
                print(type(e).__name__)
        print("alive")
    """)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path,
                           timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip().endswith("alive")


def test_several_trees_keep_their_rows_through_builds_fits_and_a_save(tmp_path):
    """With two tuning combinations each tree reads its coreset back from the
    store after a build and after a continued build (whose buffered rows are
    wanted by both trees), fits, and loads back the same."""
    X, y = data(650)
    s = new_service(data_tuning_params={"coreset_size": [40, 80]})
    s.build(X, y)
    X2, y2 = data(330, seed=1)
    ind_built = []
    for tree_idx in (0, 1):
        ind = s.get_coreset(tree_idx=tree_idx)["ind"]
        assert len(ind) and ind.max() < 650
        ind_built.append(np.sort(ind))
    s._build(s._convert_build_params(X2, y2, np.arange(650, 980), None), partial=True)
    coresets, rows = [], np.vstack([X, X2])
    for tree_idx, tree in enumerate(s.trees):
        c = s.get_coreset(tree_idx=tree_idx)
        ind = c["ind"]
        # every row once: the buffered rows are neither lost nor read twice
        assert len(np.unique(ind)) == len(ind) and ind.max() >= 650
        assert np.allclose(c["X"], rows[ind])
        assert sum(leaf is not None for leaf in tree.tree[0]) == 4 and len(tree.buffer_node.indexes) <= 180
        s.fit(tree_idx=tree_idx)
        coresets.append(np.sort(ind))
    assert len(coresets[0]) < len(coresets[1])
    save_dir = s.save(tmp_path / "saves")
    loaded = Classifier.load(tmp_path / "saves")
    for tree_idx in (0, 1):
        assert np.array_equal(np.sort(loaded.get_coreset(tree_idx=tree_idx)["ind"]), coresets[tree_idx])
        loaded.fit(tree_idx=tree_idx)
    assert save_dir.is_dir()
