"""Before the speech worker loads the model, each file must be the user's
own, writable by nobody else, and unchanged since it verified (or verify
again); any other file is fetched again."""

import os
import stat

import pytest
from https_server import RangedFile

from download_support import rewrite_keeping_times, sha256

FILES = {"config.json": b'{"x": 1}', "tokenizer.json": b"tok" * 1000,
         "vocabulary.txt": b"a\nb\n", "model.bin": os.urandom(512 * 1024)}


def give_away(path):
    if os.geteuid() != 0:
        pytest.skip("needs root to give a file to another user")
    os.chown(path, 65534, 65534)


@pytest.mark.parametrize("change, fetched", [
    (None, False),
    (rewrite_keeping_times, True),
    (give_away, True),                          # as an old import's link to a shared file
    (lambda path: os.chmod(path, 0o664), True),
    (lambda path: os.chmod(path, 0o400), False),   # still the user's own and unchanged
])
def test_model_files_are_checked_before_loading(engine_module, https_server, trusted, root,
                                                monkeypatch, change, fetched):
    engine = engine_module
    monkeypatch.setitem(engine.SPEECH_MODELS, "stand-in", ("0123abc", {
        name: (len(data), sha256(data)) for name, data in FILES.items()}))
    monkeypatch.setattr(engine, "MODEL_NAME", "stand-in")
    routes = {f"/Systran/faster-whisper-stand-in/resolve/0123abc/{name}": RangedFile(data)
              for name, data in FILES.items()}
    server = https_server(routes)
    monkeypatch.setenv("HF_ENDPOINT", server.base)
    folder = os.path.join(str(root), "models", "stand-in")
    engine.download_speech_model(folder)
    model = os.path.join(folder, "model.bin")
    if change is not None:
        change(model)
    requests = len(server.requests)
    engine._download_model_if_missing(folder)
    assert len(server.requests) - requests == (1 if fetched else 0)
    with open(model, "rb") as file:
        assert file.read() == FILES["model.bin"]
    info = os.stat(model)
    assert info.st_uid == os.geteuid() and not info.st_mode & 0o022
    if fetched:
        assert stat.S_IMODE(info.st_mode) == 0o600
