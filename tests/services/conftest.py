import pytest

from tessaryn.configuration import TessarynConfiguration


@pytest.fixture(autouse=True)
def _fresh_settings(tmp_path, monkeypatch):
    """Every test runs in its own directory with no settings."""
    monkeypatch.chdir(tmp_path)
    TessarynConfiguration.reset()
    yield
    TessarynConfiguration.reset()
