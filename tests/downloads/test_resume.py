"""Large downloads continue an interrupted transfer from the bytes on disk,
only while the server vouches that the file is the same one, and are
accepted only when the whole file has the pinned digest."""

import json
import os
import stat
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from https_server import RangedFile

from download_support import sha256

CUT = 1536 * 1024
MISMATCH = "AI download checksum failed. Retry the download."


def fetch(engine, url, target, digest, lease=None, size=None):
    engine.download(url, str(target), digest, lease or engine.NULL_LEASE, size=size,
                    mismatch=MISMATCH)


def calls_until_done(engine, url, target, digest, size=None, most=4):
    """Call the download the way the background lines and the upload passes
    do, once per try; returns the outcome of each call."""
    outcomes = []
    for _ in range(most):
        try:
            fetch(engine, url, target, digest, size=size)
        except engine.DownloadFailed:
            outcomes.append("broken")
            continue
        except RuntimeError as error:
            outcomes.append(str(error))
            break
        outcomes.append("done")
        break
    return outcomes


# Each call makes one transfer here (no immediate retry), so the table shows
# what a later call makes of what the earlier one kept.
@pytest.mark.parametrize("server, outcomes, answers, most_sent", [
    pytest.param({}, ["done"], [(200, 0)], 1.0, id="unbroken"),
    pytest.param({"cut_after": [CUT]}, ["broken", "done"], [(200, 0), (206, CUT)], 1.1,
                 id="cut, ranges by entity tag"),
    pytest.param({"cut_after": [CUT, 512 * 1024]}, ["broken", "broken", "done"],
                 [(200, 0), (206, CUT), (206, CUT + 512 * 1024)], 1.1, id="cut twice"),
    pytest.param({"cut_after": [CUT], "etag": None}, ["broken", "done"],
                 [(200, 0), (206, CUT)], 1.1, id="cut, ranges by last-modified date"),
    pytest.param({"cut_after": [CUT], "etag": 'W/"weak"'}, ["broken", "done"],
                 [(200, 0), (206, CUT)], 1.1, id="weak tag, last-modified date used"),
    pytest.param({"cut_after": [CUT], "ranges": False}, ["broken", "done"],
                 [(200, 0), (200, 0)], 1.6, id="range ignored: from zero"),
    pytest.param({"cut_after": [CUT], "change_tag": True}, ["broken", "done"],
                 [(200, 0), (200, 0)], 1.6, id="tag changed: whole file again"),
    pytest.param({"cut_after": [CUT], "change_tag": True, "if_range": False},
                 # the refused part may be on its way before the client hangs up
                 ["broken", "done"], [(200, 0), (206, CUT), (200, 0)], 2.1,
                 id="tag changed, If-Range ignored: refused part, from zero"),
    pytest.param({"cut_after": [CUT], "etag": None, "last_modified": None},
                 ["broken", "done"], [(200, 0), (200, 0)], 1.6,
                 id="no validator: nothing kept, from zero"),
    pytest.param({"cut_after": [CUT], "corrupt_at": CUT + 1000}, ["broken", "done"],
                 [(200, 0), (206, CUT), (200, 0)], 2.1,
                 id="wrong byte in the resumed part: once more from zero"),
])
def test_continue_or_start_again(engine_module, https_server, trusted, place, body,
                                 monkeypatch, server, outcomes, answers, most_sent):
    engine = engine_module
    monkeypatch.setattr(engine, "RESUME_ATTEMPTS", 1)
    route = RangedFile(body, **server)
    url = https_server({"/model.gguf": route}).url("/model.gguf")
    target = place / "news-qwen3-q4.gguf"
    assert calls_until_done(engine, url, target, sha256(body)) == outcomes
    assert route.answers == answers
    assert route.sent <= most_sent * len(body)
    if outcomes[-1] == "done":
        assert target.read_bytes() == body
    else:
        assert not target.exists()
    # a finished or refused download leaves neither partial file nor record
    assert os.listdir(place) == (["news-qwen3-q4.gguf"] if outcomes[-1] == "done" else [])


def test_one_call_continues_a_broken_transfer_at_once(engine_module, https_server, trusted,
                                                      place, body):
    route = RangedFile(body, cut_after=[CUT, CUT // 2])
    url = https_server({"/w.whl": route}).url("/w.whl")
    target = place / "nvidia-cublas-cu12.whl"
    engine_module.download(url, str(target), sha256(body), size=len(body),
                           partial=str(target) + ".part")
    assert target.read_bytes() == body
    assert route.answers == [(200, 0), (206, CUT), (206, CUT + CUT // 2)]
    assert route.sent < 1.1 * len(body)


def test_a_call_that_gets_no_further_gives_up(engine_module, https_server, trusted,
                                              place, body):
    # the server breaks off before the first byte every time: the call does
    # not go on asking
    route = RangedFile(body, cut_after=[CUT, 0, 0, 0, 0])
    url = https_server({"/f": route}).url("/f")
    with pytest.raises(engine_module.DownloadFailed):
        fetch(engine_module, url, place / "f.bin", sha256(body))
    assert len(route.answers) == 2
    assert os.path.getsize(place / "f.part") == CUT


class StopAfter:
    """A lease that asks to stop once `limit` bytes have arrived."""

    def __init__(self, limit):
        import threading
        self.limit = limit
        self.cancelled = threading.Event()
        self.message = ""

    def check(self):
        import engine
        if self.cancelled.is_set():
            raise engine.Cancelled("Transcription cancelled. Your original file was not changed.")

    def cancel(self, message=None):
        self.cancelled.set()

    def report(self, done, total=None, unit="bytes"):
        if done >= self.limit:
            self.cancelled.set()


def test_cancel_keeps_a_private_partial_file_that_the_next_call_continues(
        engine_module, https_server, trusted, place, body):
    engine = engine_module
    route = RangedFile(body)
    url = https_server({"/model": route}).url("/model")
    target = place / "llama-b10964-bin-ubuntu-x64.tar.gz"
    with pytest.raises(engine.Cancelled):
        fetch(engine, url, target, sha256(body), StopAfter(CUT), size=len(body))
    partial = place / "llama-b10964-bin-ubuntu-x64.tar.part"
    record = place / "llama-b10964-bin-ubuntu-x64.tar.part.json"
    assert sorted(os.listdir(place)) == [partial.name, record.name]
    kept = partial.stat().st_size
    assert CUT <= kept < len(body)
    assert partial.read_bytes() == body[:kept]
    for path in (partial, record):
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert json.loads(record.read_text()) == {
        "url": url, "sha256": sha256(body), "size": len(body), "validator": '"v1"',
        "target": target.name}

    fetch(engine, url, target, sha256(body), size=len(body))
    assert target.read_bytes() == body
    assert route.answers == [(200, 0), (206, kept)]
    assert os.listdir(place) == [target.name]


@pytest.mark.parametrize("kept, answers", [
    pytest.param("all", [], id="every byte kept: verified without a request"),
    pytest.param("too many", [(200, 0)], id="longer than the file: from zero"),
])
def test_kept_bytes_at_or_past_the_size(engine_module, https_server, trusted, place,
                                        body, kept, answers):
    engine = engine_module
    route = RangedFile(body)
    url = https_server({"/f": route}).url("/f")
    target = place / "model.bin"
    partial = place / "model.bin.part"
    partial.write_bytes(body if kept == "all" else body + b"extra")
    (place / "model.bin.part.json").write_text(json.dumps(
        {"url": url, "sha256": sha256(body), "validator": '"v1"'}))
    engine.download(url, str(target), sha256(body), size=len(body), partial=str(partial))
    assert target.read_bytes() == body
    assert route.answers == answers


def test_a_server_that_cannot_serve_the_kept_range_starts_again(engine_module, https_server,
                                                                trusted, place, body):
    # size not known in advance: the kept file is longer than the server's
    engine = engine_module
    route = RangedFile(body)
    url = https_server({"/f": route}).url("/f")
    partial = place / "f.part"
    partial.write_bytes(body + b"more")
    (place / "f.part.json").write_text(json.dumps(
        {"url": url, "sha256": sha256(body), "validator": '"v1"'}))
    fetch(engine, url, place / "f.bin", sha256(body))
    assert (place / "f.bin").read_bytes() == body
    assert route.answers == [(416, len(body) + 4), (200, 0)]


def test_a_partial_file_of_another_download_is_not_continued(engine_module, https_server,
                                                            trusted, place, body):
    engine = engine_module
    route = RangedFile(body)
    url = https_server({"/f": route}).url("/f")
    (place / "f.part").write_bytes(b"x" * 100)
    (place / "f.part.json").write_text(json.dumps(
        {"url": url, "sha256": "0" * 64, "validator": '"v1"'}))
    fetch(engine, url, place / "f.bin", sha256(body))
    assert route.answers == [(200, 0)]
    assert (place / "f.bin").read_bytes() == body


class Amounts:
    def __init__(self):
        import threading
        self.seen = []
        self.cancelled = threading.Event()
        self.message = ""

    def check(self):
        pass

    def report(self, done, total=None, unit="bytes"):
        self.seen.append((done, total))


def test_simultaneous_downloads_of_one_file_transfer_it_once(engine_module, https_server,
                                                           trusted, place, body):
    from https_server import Throttle
    route = RangedFile(body, throttle=Throttle(4 * 1024 * 1024))
    url = https_server({"/m": route}).url("/m")
    target = place / "news-qwen3-q4.gguf"
    leases = [Amounts() for _ in range(3)]
    with ThreadPoolExecutor(3) as pool:
        results = [pool.submit(fetch, engine_module, url, target, sha256(body), lease)
                   for lease in leases]
        for result in results:
            result.result(timeout=60)
    assert route.answers == [(200, 0)]
    assert target.read_bytes() == body
    # the ones that waited were shown how far the one that downloaded was
    for lease in leases:
        assert any(0 < done < len(body) for done, _ in lease.seen), lease.seen


def test_sweep_removes_what_will_not_be_continued(engine_module, place):
    engine = engine_module
    now = time.time()

    def kept(name, url, age=0, record=True):
        partial = place / name
        partial.write_bytes(b"bytes")
        if record:
            (place / (name + ".json")).write_text(json.dumps(
                {"url": url, "sha256": "a" * 64, "validator": '"v1"'}))
        os.utime(partial, (now - age, now - age))
        return partial.name

    wanted = {("https://host/current", "a" * 64)}
    current = kept("news-qwen3-q4.part", "https://host/current", age=3600)
    old = kept("model.bin.part", "https://host/current", age=4 * 86400)
    dropped = kept("llama-b10000-bin-ubuntu-x64.tar.part", "https://host/an-older-build")
    bare = kept("config.part", "https://host/current", record=False)
    (place / "vocabulary.txt.part.json").write_text("{}")   # its partial is gone
    (place / "notes.txt").write_text("not a download")
    removed = engine.sweep_partials([str(place)], wanted, now=now)
    assert sorted(os.path.basename(path) for path in removed) == sorted(
        [old, dropped, bare, "vocabulary.txt.part.json"])
    assert sorted(os.listdir(place)) == sorted(
        [current, current + ".json", "notes.txt"])


def test_speech_model_files_come_from_the_pinned_revision_and_continue(
        engine_module, https_server, trusted, place, body, monkeypatch):
    engine = engine_module
    files = {"config.json": b'{"x": 1}', "tokenizer.json": b"tok" * 1000,
             "vocabulary.txt": b"a\nb\n", "model.bin": body}
    monkeypatch.setitem(engine.SPEECH_MODELS, "stand-in", ("0123abc", {
        name: (len(data), sha256(data)) for name, data in files.items()}))
    routes = {f"/Systran/faster-whisper-stand-in/resolve/0123abc/{name}":
              RangedFile(data, cut_after=[CUT] if name == "model.bin" else [])
              for name, data in files.items()}
    server = https_server(routes)
    monkeypatch.setenv("HF_ENDPOINT", server.base + "/")

    lease = Amounts()
    engine.download_speech_model(str(place), lease, name="stand-in")
    assert sorted(os.listdir(place)) == sorted(files)
    for name, data in files.items():
        assert (place / name).read_bytes() == data
    total = sum(len(data) for data in files.values())
    assert lease.seen[-1] == (total, total)
    assert [done for done, _ in lease.seen] == sorted(done for done, _ in lease.seen)
    model = routes["/Systran/faster-whisper-stand-in/resolve/0123abc/model.bin"]
    assert model.answers == [(200, 0), (206, CUT)]
    # the model's file comes last: a folder that holds it holds the rest
    assert [request.path.rsplit("/", 1)[1] for request in server.requests] == [
        "config.json", "tokenizer.json", "vocabulary.txt", "model.bin", "model.bin"]


class Told(Amounts):
    """Keeps the sentences it is given too."""

    def __init__(self):
        self.messages = []
        super().__init__()

    message = property(lambda self: self.messages[-1],
                       lambda self, text: self.messages.append(text))


def test_tampered_kept_bytes_cost_one_transfer_from_zero(engine_module, https_server, trusted,
                                                         place, body, monkeypatch):
    engine = engine_module
    monkeypatch.setattr(engine, "RESUME_ATTEMPTS", 1)
    route = RangedFile(body, cut_after=[CUT])
    url = https_server({"/m": route}).url("/m")
    target = place / "model.bin"
    with pytest.raises(engine.DownloadFailed):
        fetch(engine, url, target, sha256(body), size=len(body))
    partial = place / "model.part"
    with open(partial, "r+b") as file:   # one kept byte goes bad on the disk
        file.seek(1000)
        file.write(bytes([body[1000] ^ 0xFF]))
    lease = Told()
    fetch(engine, url, target, sha256(body), lease, size=len(body))
    assert target.read_bytes() == body
    assert route.answers == [(200, 0), (206, CUT), (200, 0)]
    assert lease.messages == ["", engine.RESTARTED]
    assert os.listdir(place) == [target.name]


@pytest.mark.parametrize("serve, kept", [
    pytest.param(lambda body: RangedFile(body + os.urandom(CUT)), CUT,
                 id="the server's file grew: the rest would pass the size"),
    pytest.param(lambda body: RangedFile(body + os.urandom(CUT), ranges=False), CUT,
                 id="range ignored, whole file past the size"),
])
def test_a_continued_download_is_bounded_by_the_size(engine_module, https_server, trusted,
                                                     place, body, serve, kept):
    engine = engine_module
    route = serve(body)
    url = https_server({"/m": route}).url("/m")
    partial = place / "model.bin.part"
    partial.write_bytes(body[:kept])
    (place / "model.bin.part.json").write_text(json.dumps(
        {"url": url, "sha256": sha256(body), "validator": '"v1"'}))
    lease = Amounts()
    with pytest.raises(RuntimeError) as failure:
        engine.download(url, str(place / "model.bin"), sha256(body), lease, size=len(body),
                        partial=str(partial))
    assert str(failure.value) == "Download exceeded its expected size."
    assert max(done for done, _total in lease.seen) <= len(body)
    assert os.listdir(place) == []


def test_one_writer_per_partial_file_across_processes(engine_module, https_server, trusted,
                                                      place, body, root, test_ca):
    """A transcription worker and the window's background download fetching
    the same file: one transfer, both end with the file."""
    import subprocess
    import sys

    from https_server import Throttle
    from waiting import wait_until
    route = RangedFile(body, throttle=Throttle(4 * 1024 * 1024))
    url = https_server({"/m": route}).url("/m")
    target = place / "model.bin"
    payload = os.path.dirname(engine_module.__file__)
    other = subprocess.Popen(
        [sys.executable, "-c", "import sys, engine\n"
         "engine.download(sys.argv[1], sys.argv[2], sys.argv[3], size=int(sys.argv[4]))",
         url, str(target), sha256(body), str(len(body))],
        env={**os.environ, "PYTHONPATH": payload, "LOCALAPPDATA": str(root),
             "SSL_CERT_FILE": test_ca.ca_file},
        stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: route.answers or other.poll() is not None,
                   what="the other process to start its transfer")
        fetch(engine_module, url, target, sha256(body), size=len(body))
        assert other.wait(timeout=60) == 0, other.stderr.read()
    finally:
        if other.poll() is None:
            other.kill()
            other.wait()
    assert route.answers == [(200, 0)]
    assert target.read_bytes() == body
    assert os.listdir(place) == [target.name]


def test_sweep_removes_oversized_partials_and_lock_files_nobody_holds(engine_module, place):
    engine = engine_module
    wanted = {("https://host/a", "a" * 64): 5, ("https://host/b", "b" * 64): 4}
    for name, url, sha in (("a.part", "https://host/a", "a" * 64),
                           ("b.part", "https://host/b", "b" * 64)):
        (place / name).write_bytes(b"12345")
        (place / (name + ".json")).write_text(json.dumps(
            {"url": url, "sha256": sha, "validator": '"v1"'}))
    (place / "c.part.lock").write_bytes(b"")   # its process ended
    removed = engine.sweep_partials([str(place)], wanted)
    assert sorted(os.path.basename(path) for path in removed) == ["b.part", "c.part.lock"]
    assert sorted(os.listdir(place)) == ["a.part", "a.part.json"]
