"""A download that meets a full disk, a used-up quota or a read-only file
system keeps nothing, says where and how much room it needs, and is not
tried again by itself."""

import json
import os

import pytest
from https_server import RangedFile
from small_disk import can_mount, fill, small_disk
from waiting import wait_until

from download_support import sha256

pytestmark = pytest.mark.skipif(not can_mount(), reason="needs root to mount a small disk")


FULL = "The download needs 3.1 MB of free space in {folder}, and there is not enough; " \
    "nothing of it was kept."


class FillsUp:
    """A lease that fills the disk once the first bytes have arrived."""

    def __init__(self, folder):
        import threading
        self.folder, self.filled = folder, False
        self.cancelled = threading.Event()
        self.message = ""

    def check(self):
        pass

    def report(self, done, total=None, unit="bytes"):
        if done and not self.filled:
            self.filled = True
            fill(self.folder)


@pytest.mark.parametrize("disk, requests, sentence", [
    pytest.param("too small", 0, FULL, id="too small: refused without asking the server"),
    pytest.param("fills up", 1, FULL, id="fills up during the transfer"),
    pytest.param("kept part", 0, FULL, id="a kept part and too little room for the rest"),
    pytest.param("read-only", 0, "The download cannot be saved because {folder} is on a "
                 "read-only file system; it needs 3.1 MB of free space in a writable folder.",
                 id="read-only"),
])
def test_a_full_disk_keeps_nothing(engine_module, https_server, trusted, tmp_path, body, disk,
                                   requests, sentence):
    engine = engine_module
    route = RangedFile(body)
    url = https_server({"/model.bin": route}).url("/model.bin")
    size = 1024 * 1024 if disk == "too small" else 8 * 1024 * 1024
    with small_disk(tmp_path / "disk", size, read_only=disk == "read-only") as folder:
        lease = FillsUp(folder) if disk == "fills up" else engine.NULL_LEASE
        if disk == "too small":
            fill(folder, leave=512 * 1024)
        if disk == "kept part":
            with open(os.path.join(folder, "model.part"), "wb") as kept:
                kept.write(body[:1024 * 1024])
            with open(os.path.join(folder, "model.part.json"), "w") as record:
                json.dump({"url": url, "sha256": sha256(body), "validator": '"v1"'}, record)
            fill(folder, leave=1024 * 1024)
        before = [".filler"] if disk != "read-only" else []
        with pytest.raises(engine.LocalWriteFailed) as failure:
            engine.download(url, os.path.join(folder, "model.bin"), sha256(body), lease,
                            size=len(body))
        assert str(failure.value) == sentence.format(folder=folder)
        assert sorted(os.listdir(folder)) == before   # the kept part is gone too
        assert len(route.answers) == requests


def test_a_background_line_that_meets_a_full_disk_is_not_retried(
        engine_module, https_server, trusted, tmp_path, body):
    engine = engine_module
    route = RangedFile(body)
    url = https_server({"/model.bin": route}).url("/model.bin")
    with small_disk(tmp_path / "disk", 1024 * 1024) as folder:
        item = engine.Pinned("speech model small", url, sha256(body), len(body),
                             os.path.join(folder, "model.bin"))
        downloads = engine.BackgroundDownloads(backoff=(0, 0, 0))
        downloads.add("speech", "Speech model download", [item])
        wait_until(lambda: not downloads.line("speech").active, timeout=30,
                   what="the line to end")
        line = downloads.line("speech")
        assert (line.state, line.failures) == (engine.LineState.FAILED, 1)
        assert line.error == FULL.format(folder=folder)
        assert os.listdir(folder) == []


def test_a_folder_import_that_meets_a_full_disk_keeps_nothing(engine_module, tmp_path):
    engine = engine_module
    data = os.urandom(2 * 1024 * 1024)
    source = tmp_path / "usb stick"
    source.mkdir()
    (source / "m.gguf").write_bytes(data)
    with small_disk(tmp_path / "disk", 1024 * 1024) as folder:
        item = engine.Pinned("news-writing model", "https://host/m", sha256(data), len(data),
                             os.path.join(folder, "models", "news-qwen3-q4.gguf"))
        with pytest.raises(engine.LocalWriteFailed) as failure:
            engine.import_folder(str(source), [item])
        assert str(failure.value) == (
            f"The model files could not be saved because there is not enough free space in "
            f"{folder}/models; what was saved before is unchanged.")
        assert os.listdir(os.path.join(folder, "models")) == []
