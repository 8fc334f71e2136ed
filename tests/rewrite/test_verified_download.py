"""The verified download: digest check, ".part" handling, cancellation."""

import os
import threading
import time

import pytest
from https_server import static
from waiting import wait_until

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


def stalling(request, handler):
    def body():
        yield b"x" * 1000
        time.sleep(3)
        yield b"y"
    return 200, {"Content-Length": "1001"}, body()


@pytest.mark.parametrize("route, library_text", [
    ("/missing", "HTTP Error 404: Not Found"),
    ("/stalling", "The read operation timed out"),
    ("closed port", "<urlopen error [Errno 111] Connection refused>"),
])
def test_network_failure_says_the_download_failed_and_names_the_host(
        setup, https_server, trusted, place, monkeypatch, route, library_text):
    monkeypatch.setattr(setup.module, "DOWNLOAD_TIMEOUT", 0.5)
    server = https_server({"/stalling": stalling})
    url = UNREACHABLE + "model.gguf" if route == "closed port" else server.url(route)
    with pytest.raises(RuntimeError) as failure:
        setup.module.download(url, str(place / "model.gguf"), "0" * 64)
    # the library's own text behind a prefix that tells what failed, and
    # no advice about memory
    assert str(failure.value) == f"The download from 127.0.0.1 failed: {library_text}"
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


def test_cancel_ends_a_read_that_waits_on_a_silent_server(setup, https_server, trusted, place):
    from app import Progress
    import engine
    release = threading.Event()

    def silent(request, handler):
        def body():
            yield b"x" * 1000
            release.wait(30)  # sends nothing more until the test ends
            yield b"y"
        return 200, {"Content-Length": "1001"}, body()

    server = https_server({"/file": silent})
    lease = Progress()
    outcome = []

    def fetch():
        try:
            setup.module.download(server.url("/file"), str(place / "model.gguf"), "0" * 64,
                                  lease)
        except Exception as error:
            outcome.append(error)

    worker = threading.Thread(target=fetch, daemon=True)
    worker.start()
    try:
        wait_until(lambda: leftovers(place), what="the download to start")
        lease.cancelled.set()
        worker.join(10)
        assert not worker.is_alive(), "the read went on waiting after the cancel"
    finally:
        release.set()
    (error,) = outcome
    assert isinstance(error, engine.Cancelled) and str(error) == CANCELLED
    assert os.listdir(place) == []


def test_lease_is_told_the_bytes(setup, https_server, trusted, place):
    from app import Progress
    body = os.urandom(2 * 1024 * 1024 + 5)
    server = https_server({"/model": static(body)})
    lease = Progress()
    lease.message = "Preparing free local news model (2.5 GB on first use)"
    setup.module.download(server.url("/model"), str(place / "model.gguf"), sha256(body), lease)
    assert lease.snapshot() == ("Preparing free local news model (2.5 GB on first use)",
                                (len(body), len(body), "bytes"))
