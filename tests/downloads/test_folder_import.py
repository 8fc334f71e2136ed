"""Model files from a folder: every regular file whose size and SHA-256 match
a pinned download is put in place and verified; nothing else is used."""

import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from download_support import sha256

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
    ("wrong digest", False, [("file", "its SHA-256 matches no pinned download")]),
    ("truncated", False, []),   # no pinned download has its size: passed over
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
