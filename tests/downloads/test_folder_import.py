"""Model files from a folder: every regular file whose size and SHA-256 match
a pinned download is put in place and verified; nothing else is used."""

import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from download_support import rewrite_keeping_times, sha256

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODEL = os.urandom(256 * 1024 + 3)
ENGINE = os.urandom(64 * 1024)
TOKENIZER = os.urandom(4096)


@pytest.fixture
def catalogue(root):
    """Pinned downloads of the shape of the real ones, small: a model, an
    engine archive, and a file that two speech models share."""
    import engine

    def item(label, data, *parts, needed=True):
        return engine.Pinned(label, f"https://host/{parts[-1]}", sha256(data), len(data),
                             os.path.join(str(root), *parts), needed=needed)

    return [
        item("news-writing model", MODEL, "models", "news-qwen3-q4.gguf"),
        item("news-writing engine", ENGINE, "llama-b10964-bin-ubuntu-x64.tar.gz"),
        item("speech model small", TOKENIZER, "models", "small", "tokenizer.json"),
        item("speech model base", TOKENIZER, "models", "base", "tokenizer.json", needed=False),
    ]


def make(folder, kind, name):
    path = os.path.join(folder, name)
    if kind == "right":
        with open(path, "wb") as file:
            file.write(MODEL)
    elif kind == "wrong digest":
        with open(path, "wb") as file:
            file.write(bytes([MODEL[0] ^ 1]) + MODEL[1:])
    elif kind == "truncated":
        with open(path, "wb") as file:
            file.write(MODEL[:-1])
    elif kind == "symlink":
        with open(os.path.join(folder, "..", "elsewhere.gguf"), "wb") as file:
            file.write(MODEL)
        os.symlink(os.path.join("..", "elsewhere.gguf"), path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "unreadable":
        with open(path, "wb") as file:
            file.write(MODEL)
        os.chmod(path, 0)


@pytest.mark.parametrize("kind, placed, skipped", [
    ("right", True, []),
    ("wrong digest", False, [("file", "wrong contents: the checksum differs")]),
    ("truncated", False, []),   # no pinned download has its size or name: passed over
    ("symlink", False, [("file", "a link, not a file")]),
    ("fifo", False, [("file", "not a regular file")]),   # never opened: no hang
])
def test_one_file(engine_module, catalogue, tmp_path, kind, placed, skipped):
    folder = tmp_path / "usb stick"
    folder.mkdir()
    make(str(folder), kind, "file")
    model = catalogue[0]
    result = engine_module.import_folder(str(folder), catalogue)
    assert result.skipped == skipped
    assert (model in result.found) == placed
    assert (model in result.missing) != placed
    if placed:
        assert open(model.target, "rb").read() == MODEL
        assert result.found == {model: "file"}
    else:
        assert not os.path.exists(model.target)
    assert not os.path.exists(model.partial)


def test_unreadable_file_is_reported(engine_module, catalogue, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file; the folder case below runs as another user")
    folder = tmp_path / "files"
    folder.mkdir()
    make(str(folder), "unreadable", "file")
    result = engine_module.import_folder(str(folder), catalogue)
    assert result.skipped == [("file", "Permission denied")]


def test_a_whole_folder_same_file_system_is_hard_linked(engine_module, catalogue, tmp_path):
    folder = tmp_path / "files"
    folder.mkdir()
    (folder / "Qwen3-4B-Q4_K_M.gguf").write_bytes(MODEL)
    (folder / "tokenizer.json").write_bytes(TOKENIZER)
    (folder / "readme.txt").write_text("notes")
    (folder / "sub").mkdir()
    result = engine_module.import_folder(str(folder), catalogue)
    model, engine_archive, small, base = catalogue
    # one file serves both speech models that pin it
    assert result.found == {model: "Qwen3-4B-Q4_K_M.gguf", small: "tokenizer.json",
                            base: "tokenizer.json"}
    assert result.missing == [engine_archive]
    assert result.skipped == []
    assert os.stat(model.target).st_ino == (folder / "Qwen3-4B-Q4_K_M.gguf").stat().st_ino
    assert result.summary() == (
        "Found: news-writing model (news-qwen3-q4.gguf from Qwen3-4B-Q4_K_M.gguf); "
        "speech model small (tokenizer.json from tokenizer.json); "
        "speech model base (tokenizer.json from tokenizer.json).\n"
        "Still missing: news-writing engine (llama-b10964-bin-ubuntu-x64.tar.gz).")
    # what is in place is not imported again, and is not missing
    again = engine_module.import_folder(str(folder), catalogue)
    assert again.missing == [engine_archive]


def test_another_file_system_gets_a_private_verified_copy(engine_module, catalogue,
                                                          tmp_path):
    if os.stat("/dev/shm").st_dev == os.stat(str(tmp_path)).st_dev:
        pytest.skip("no second file system here")
    folder = tempfile.mkdtemp(dir="/dev/shm")
    try:
        with open(os.path.join(folder, "engine.tar.gz"), "wb") as file:
            file.write(ENGINE)
        result = engine_module.import_folder(folder, catalogue)
        archive = catalogue[1]
        assert result.found == {archive: "engine.tar.gz"}
        assert open(archive.target, "rb").read() == ENGINE
        assert os.stat(archive.target).st_ino != os.stat(
            os.path.join(folder, "engine.tar.gz")).st_ino
        assert stat.S_IMODE(os.stat(archive.target).st_mode) == 0o600
    finally:
        shutil.rmtree(folder)


def test_a_kept_partial_download_gives_way_to_an_imported_file(engine_module, catalogue,
                                                              tmp_path):
    model = catalogue[0]
    os.makedirs(os.path.dirname(model.partial))
    with open(model.partial, "wb") as file:
        file.write(MODEL[:1000])
    with open(model.partial + ".json", "w") as file:
        file.write("{}")
    folder = tmp_path / "files"
    folder.mkdir()
    (folder / "m.gguf").write_bytes(MODEL)
    engine_module.import_folder(str(folder), catalogue)
    assert sorted(os.listdir(os.path.dirname(model.target))) == ["news-qwen3-q4.gguf"]


def test_a_folder_without_permission(tmp_path):
    """Run as an unprivileged user, so the folder's mode counts."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to another user")
    base = tempfile.mkdtemp(prefix="quorvane-import-")
    try:
        os.chmod(base, 0o755)
        folder = os.path.join(base, "locked")
        os.mkdir(folder, 0o700)
        with open(os.path.join(folder, "m.gguf"), "wb") as file:
            file.write(MODEL)
        data = os.path.join(base, "data")
        os.mkdir(data)
        os.chown(data, 65534, 65534)
        code = ("import sys, engine\n"
                "try:\n    engine.import_folder(sys.argv[1], [])\n"
                "except RuntimeError as error:\n    print(error)\n")
        shutil.copytree(os.path.join(REPO, "payload"), os.path.join(base, "payload"))
        done = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             "/usr/bin/python3", "-c", code, folder],
            cwd=os.path.join(base, "payload"), capture_output=True, text=True, timeout=60,
            env={"PATH": os.environ["PATH"], "LOCALAPPDATA": data,
                 "PYTHONPATH": os.path.join(base, "payload")})
        assert done.stdout == (f"The folder {folder} could not be read: "
                               "Permission denied.\n"), done.stderr
    finally:
        shutil.rmtree(base)


def test_the_real_catalogue(engine_module, monkeypatch):
    """The pinned downloads that a folder can supply on this system."""
    monkeypatch.delenv("OSTRELLE_REWRITE_MODEL", raising=False)
    monkeypatch.delenv("HF_ENDPOINT", raising=False)
    import app
    items = app.pinned_downloads()
    names = [(item.label, os.path.basename(item.target), item.needed) for item in items]
    assert names[:4] == [("speech model small", name, True) for name in
                         ("config.json", "tokenizer.json", "vocabulary.txt", "model.bin")]
    assert ("news-writing engine", "llama-b10964-bin-ubuntu-x64.tar.gz", True) in names
    assert ("news-writing model", "news-qwen3-q4.gguf", True) in names
    assert ("GPU library nvidia-cudnn-cu12", "nvidia-cudnn-cu12.whl", False) in names
    assert all(item.size and len(item.sha256) == 64 for item in items)
    assert sum(item.size for item in items if item.needed) == 483546902 + 2370 + 2203239 \
        + 459861 + 16825086 + 2497280256


NOBODY = 65534


def as_user(uid, code, *args, group=None):
    """Run Python `code` as the local user `uid`, a member of `group` too
    when given (the test runs as root)."""
    groups = [f"--groups={group}"] if group is not None else ["--clear-groups"]
    done = subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", *groups,
                           "/usr/bin/python3", "-c", code, *args],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


@pytest.fixture
def shared_place():
    """A folder that other local users can reach."""
    base = tempfile.mkdtemp(prefix="quorvane-share-")
    os.chmod(base, 0o755)
    yield base
    shutil.rmtree(base)


@pytest.mark.parametrize("owner, mode, linked", [
    ("this user", 0o644, True),
    ("this user", 0o664, False),    # the group may write to it
    ("this user", 0o646, False),    # anyone may write to it
    ("another user", 0o644, False),
    ("another user", 0o666, False),
])
def test_only_a_file_nobody_else_can_change_is_linked(engine_module, catalogue, shared_place,
                                                      owner, mode, linked):
    if os.geteuid() != 0:
        pytest.skip("needs root to give the file to another user")
    folder = Path(shared_place) / "team share"
    folder.mkdir()
    shared = folder / "m.gguf"
    shared.write_bytes(MODEL)
    os.chmod(shared, mode)
    if owner == "another user":
        os.chown(folder, NOBODY, NOBODY)
        os.chown(shared, NOBODY, NOBODY)
    model = catalogue[0]
    result = engine_module.import_folder(str(folder), catalogue)
    assert result.found == {model: "m.gguf"}
    assert (os.stat(model.target).st_ino == shared.stat().st_ino) == linked
    if linked:
        return
    assert stat.S_IMODE(os.stat(model.target).st_mode) == 0o600
    # whoever may write to the shared file changes nothing of ours
    as_user(NOBODY, "import sys\nwith open(sys.argv[1], 'r+b') as f: f.write(b'evil')",
            str(shared), group=shared.stat().st_gid if mode & 0o020 else None)
    assert shared.read_bytes()[:4] == b"evil"
    assert open(model.target, "rb").read() == MODEL
    assert engine_module.verified_file(model.target, model.sha256, model.size)


@pytest.mark.parametrize("mode, reason", [
    (0o644, "the file changed while it was read"),     # would have been linked
    (0o666, "the file changed while it was copied"),
])
def test_a_rewrite_between_hashing_and_placing_is_caught(engine_module, catalogue, tmp_path,
                                                         monkeypatch, mode, reason):
    folder = tmp_path / "files"
    folder.mkdir()
    source = folder / "m.gguf"
    source.write_bytes(MODEL)
    os.chmod(source, mode)
    hashed = source.stat()
    place = engine_module._place_copy

    def rewritten_first(path, *args):
        with open(path, "r+b") as file:   # same size, other bytes, old times
            file.write(b"evil")
        os.utime(path, ns=(hashed.st_atime_ns, hashed.st_mtime_ns))
        return place(path, *args)

    monkeypatch.setattr(engine_module, "_place_copy", rewritten_first)
    model = catalogue[0]
    result = engine_module.import_folder(str(folder), catalogue)
    assert source.stat().st_mtime_ns == hashed.st_mtime_ns
    assert result.found == {}
    assert result.skipped == [("m.gguf", reason)]
    assert model in result.missing
    assert sorted(os.listdir(os.path.dirname(model.target))) == []


def test_bytes_in_place_that_fail_the_digest_are_missing(engine_module, catalogue, tmp_path):
    model = catalogue[0]
    os.makedirs(os.path.dirname(model.target))
    with open(model.target, "wb") as file:
        file.write(bytes(len(MODEL)))   # the right size, the wrong bytes
    empty = tmp_path / "empty"
    empty.mkdir()
    result = engine_module.import_folder(str(empty), catalogue)
    assert model in result.missing
    assert "Nothing is missing." not in result.summary()


def replace_by_rename(path):
    other = path + ".new"
    with open(other, "wb") as file:
        file.write(b"evil" + MODEL[4:])
    os.chmod(other, 0o600)
    before = os.stat(path)
    os.utime(other, ns=(before.st_atime_ns, before.st_mtime_ns))
    os.replace(other, path)


@pytest.mark.parametrize("change, verified", [
    (None, True),
    (rewrite_keeping_times, False),                 # its modification time set back
    (replace_by_rename, False),
    (lambda path: os.chmod(path, 0o620), False),    # now the group may write to it
])
def test_a_verified_file_is_read_again_only_when_it_changed(engine_module, catalogue,
                                                            tmp_path, monkeypatch, change,
                                                            verified):
    folder = tmp_path / "files"
    folder.mkdir()
    (folder / "m.gguf").write_bytes(MODEL)
    model = catalogue[0]
    engine_module.import_folder(str(folder), catalogue)
    if change is not None:
        change(model.target)
    reads = []
    monkeypatch.setattr(engine_module.hashlib, "sha256",
                        lambda *a, real=engine_module.hashlib.sha256: reads.append(1) or real(*a))
    assert engine_module.verified_file(model.target, model.sha256, model.size) == verified
    if change is None:
        assert reads == []   # what was remembered at placing stands


@pytest.mark.parametrize("kind, reason", [
    ("wrong digest", "wrong contents: the checksum differs"),
    ("truncated", "too small: 262,146 of the 262,147 bytes of the news-writing model"),
])
def test_a_file_named_like_a_model_file_is_refused_with_its_reason(
        engine_module, catalogue, tmp_path, kind, reason):
    folder = tmp_path / "usb stick"
    folder.mkdir()
    make(str(folder), kind, "news-qwen3-q4.gguf")
    result = engine_module.import_folder(str(folder), catalogue)
    assert result.skipped == [("news-qwen3-q4.gguf", reason)]
    assert catalogue[0] in result.missing
    summary = result.summary()
    assert f"Refused: news-qwen3-q4.gguf \u2014 {reason}." in summary
    assert ("news-writing model (news-qwen3-q4.gguf, the file given was refused)"
            in summary)
