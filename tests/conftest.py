import os
import pathlib
import sys

import pytest

# tests/_support is imported as `_support` by the test files.
sys.path.insert(0, str(pathlib.Path(__file__).parent))


# Full-disk tests of the stores and the tree write on a disk of their own.
@pytest.fixture
def small_disk(tmp_path):
    """A 6 MiB file system of its own (a tmpfs; mounting one needs root)."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if os.geteuid() != 0 or os.system(f"mount -t tmpfs -o size=6m tmpfs {disk} 2>/dev/null") != 0:
        pytest.skip("a small file system cannot be mounted here")
    try:
        yield disk
    finally:
        os.system(f"umount {disk}")


# Everything a run writes through `tempfile`, in this process and in the
# child processes it starts, goes into one folder of the run's own. A run
# that passes must leave that folder empty but for pytest's own numbered
# folders; then it is removed. A file left there fails the run, with its
# name. A failed run keeps the folder for a look.
_SCRATCH_KEY = "TESSARYN_TEST_SCRATCH"


def pytest_configure(config):
    if os.environ.get(_SCRATCH_KEY) == os.environ.get("TMPDIR") and os.environ.get(_SCRATCH_KEY):
        return  # a run started by a test of this run: its scratch is the parent's
    import tempfile
    scratch = tempfile.mkdtemp(prefix="tessaryn-tests-")
    config._tessaryn_scratch = (scratch, os.environ.get("TMPDIR"), tempfile.tempdir)
    os.environ["TMPDIR"] = scratch
    os.environ[_SCRATCH_KEY] = scratch
    tempfile.tempdir = scratch


# Folders that pytest, or a library at the interpreter's exit, removes:
# scikit-learn's estimator checks keep memory-mapped data in
# "sklearn_testing_*" folders until then.
_REMOVED_BY_OTHERS = ("pytest-of-", "sklearn_testing_")


def left_behind(scratch):
    """What a run left in its scratch folder, the folders others remove aside."""
    return sorted(name for name in os.listdir(scratch) if not name.startswith(_REMOVED_BY_OTHERS))


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    saved = getattr(session.config, "_tessaryn_scratch", None)
    if saved is None:
        return
    import shutil
    import tempfile
    scratch, tmpdir, tempdir = saved
    if tmpdir is None:
        os.environ.pop("TMPDIR", None)
    else:
        os.environ["TMPDIR"] = tmpdir
    os.environ.pop(_SCRATCH_KEY, None)
    tempfile.tempdir = tempdir
    if not os.path.isdir(scratch):
        return
    left = left_behind(scratch)
    if exitstatus == 0 and left:
        session.exitstatus = 1
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write_line("")
            reporter.write_line(f"tests left files in the temporary folder: {', '.join(left)}", red=True)
    if exitstatus == 0:
        shutil.rmtree(scratch, ignore_errors=True)
    else:
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.ensure_newline()
            reporter.write_line(f"the run's temporary files are kept in {scratch}")
