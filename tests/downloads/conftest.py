"""Fixtures for the download suites: a private data root, the test CA
trusted by the payload's HTTPS client, and a file served the way release
and model hosts serve it."""

import os

import pytest


@pytest.fixture
def trusted(test_ca, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)


@pytest.fixture
def root(tmp_path, monkeypatch):
    import engine
    folder = tmp_path / "root"
    folder.mkdir()
    monkeypatch.setattr(engine, "ROOT", str(folder))
    return folder


@pytest.fixture(scope="session")
def body():
    """Three MiB and a bit: several blocks, not a whole number of them."""
    return os.urandom(3 * 1024 * 1024 + 17)


@pytest.fixture
def engine_module(root):
    import engine
    return engine


@pytest.fixture
def place(tmp_path):
    """An empty folder to download into."""
    folder = tmp_path / "downloads"
    folder.mkdir()
    return folder
