"""A download that meets a full disk, a used-up quota or a read-only file
system keeps nothing, says where and how much room it needs, and is not
tried again by itself."""

import os

import pytest
from https_server import RangedFile
from small_disk import can_mount, fill, small_disk
from waiting import wait_until

from download_support import sha256

pytestmark = pytest.mark.skipif(not can_mount(), reason="needs root to mount a small disk")


@pytest.mark.parametrize("disk, sentence", [
    pytest.param("room for a part", "The download needs 3.1 MB of free space in {folder}, "
                 "and there is not enough; nothing of it was kept.", id="fills up midway"),
    pytest.param("full", "The download needs 3.1 MB of free space in {folder}, "
                 "and there is not enough; nothing of it was kept.", id="full from the start"),
    pytest.param("read-only", "The download cannot be saved because {folder} is on a "
                 "read-only file system; it needs 3.1 MB of free space in a writable folder.",
                 id="read-only"),
])
def test_a_full_disk_keeps_nothing_and_is_not_retried(engine_module, https_server, trusted,
                                                      tmp_path, body, disk, sentence):
    engine = engine_module
    route = RangedFile(body)
    url = https_server({"/model.bin": route}).url("/model.bin")
    with small_disk(tmp_path / "disk", 1024 * 1024, read_only=disk == "read-only") as folder:
        if disk == "full":
            fill(folder)
        before = sorted(os.listdir(folder))
        item = engine.Pinned("speech model small", url, sha256(body), len(body),
                             os.path.join(folder, "model.bin"))
        downloads = engine.BackgroundDownloads(backoff=(0, 0, 0))
        downloads.add("speech", "Speech model download", [item])
        wait_until(lambda: not downloads.line("speech").active, timeout=30,
                   what="the line to end")
        line = downloads.line("speech")
        assert (line.state, line.failures) == ("failed", 1)
        assert line.error == sentence.format(folder=folder)
        assert sorted(os.listdir(folder)) == before
        assert len(route.answers) <= 1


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
