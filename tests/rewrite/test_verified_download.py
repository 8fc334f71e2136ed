"""The verified download: digest check, ".part" handling, cancellation."""

import os
import time
import urllib.error

import pytest
from https_server import static

from rewrite_support import UNREACHABLE, sha256

CANCELLED = "Transcription cancelled. Your original file was not changed."


@pytest.fixture
def trusted(test_ca, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)


@pytest.fixture
def place(tmp_path):
    """An empty folder to download into."""
    folder = tmp_path / "downloads"
    folder.mkdir()
    return folder


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".part"))


def test_matching_file_is_kept_without_network(setup, place):
    target = place / "model.gguf"
    target.write_bytes(b"weights")
    setup.module.download(UNREACHABLE + "model.gguf", str(target), sha256(b"weights"))
    assert target.read_bytes() == b"weights"


def test_fresh_download_into_new_folders(setup, https_server, trusted, place):
    body = os.urandom(3 * 1024 * 1024 + 17)
    server = https_server({"/engine.tar.gz": static(body)})
    target = place / "deep" / "er" / "llama-b10964-bin-ubuntu-x64.tar.gz"
    setup.module.download(server.url("/engine.tar.gz"), str(target), sha256(body))
    assert target.read_bytes() == body
    assert leftovers(target.parent) == []


def test_mismatch_keeps_old_target_until_a_download_verifies(setup, https_server, trusted,
                                                             place):
    good = b"the pinned model"
    routes = {"/model": static(b"tampered bytes")}
    server = https_server(routes)
    target = place / "news-qwen3-q4.gguf"
    target.write_bytes(b"old, damaged model")
    with pytest.raises(RuntimeError) as failure:
        setup.module.download(server.url("/model"), str(target), sha256(good))
    assert str(failure.value) == "AI download checksum failed. Retry the download."
    assert target.read_bytes() == b"old, damaged model"
    assert leftovers(place) == []

    routes["/model"] = static(good)
    server.routes.update(routes)
    setup.module.download(server.url("/model"), str(target), sha256(good))
    assert target.read_bytes() == good
    assert leftovers(place) == []


def test_http_error_passes_through_and_leaves_nothing(setup, https_server, trusted, place):
    server = https_server({})
    target = place / "model.gguf"
    with pytest.raises(urllib.error.HTTPError) as failure:
        setup.module.download(server.url("/missing"), str(target), "0" * 64)
    assert failure.value.code == 404
    assert os.listdir(place) == []


@pytest.mark.parametrize("name, partial", [
    ("llama-b10964-bin-ubuntu-x64.tar.gz", "llama-b10964-bin-ubuntu-x64.tar.part"),
    ("news-qwen3-q4.gguf", "news-qwen3-q4.part"),
    ("engine", "engine.part"),
])
def test_cancellation_between_blocks(setup, https_server, trusted, place, lease, name,
                                     partial):
    block = b"x" * (1024 * 1024)

    def slow_body(request, handler):
        return 200, {"Content-Length": str(4 * len(block))}, iter([block] * 4)

    server = https_server({"/file": slow_body})
    seen = []

    def second_block():
        seen.append(leftovers(place))
        return len(seen) == 2

    with pytest.raises(RuntimeError) as failure:
        setup.module.download(server.url("/file"), str(place / name), "0" * 64,
                              lease(second_block))
    assert str(failure.value) == CANCELLED
    assert seen == [[partial], [partial]]
    assert os.listdir(place) == []


def test_stalled_read_fails_with_the_network_error(setup, https_server, trusted, place,
                                                   monkeypatch):
    monkeypatch.setattr(setup.module, "DOWNLOAD_TIMEOUT", 0.5)

    def stalling(request, handler):
        def body():
            yield b"x" * 1000
            time.sleep(3)
            yield b"y"
        return 200, {"Content-Length": "1001"}, body()

    server = https_server({"/file": stalling})
    with pytest.raises(TimeoutError):
        setup.module.download(server.url("/file"), str(place / "model.gguf"), "0" * 64)
    assert os.listdir(place) == []
