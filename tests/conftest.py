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
