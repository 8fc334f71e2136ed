"""The application data root, decided by engine.py at import, checked in
fresh interpreter processes with a private HOME and LOCALAPPDATA."""

import json
import os
import stat
import subprocess
import sys

import pytest

PAYLOAD = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "payload")

NEW = "Quorvane Transcriber"
OLD = "Ostrelle Transcriber"

# The child clears its umask first, so the mode checks show what the module
# itself asks for rather than what the umask happens to remove.
PROBE = """
import json, os
os.umask(0)
import engine
print(json.dumps({name: getattr(engine, name) for name in
                  ("DATA_HOME", "ROOT", "LEGACY_ROOT", "MEDIA", "MODEL_NAME")}))
"""


def import_engine(tmp_path, localappdata=None, model=None):
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    env = {key: value for key, value in os.environ.items()
           if key not in ("LOCALAPPDATA", "OSTRELLE_SPEECH_MODEL")}
    env["HOME"] = str(home)
    env["PYTHONPATH"] = PAYLOAD
    if localappdata is not None:
        env["LOCALAPPDATA"] = localappdata
    if model is not None:
        env["OSTRELLE_SPEECH_MODEL"] = model
    return subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=tmp_path,
                          capture_output=True, text=True)


def values(completed):
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_without_localappdata_the_root_is_under_local_share(tmp_path):
    share = tmp_path / "home" / ".local" / "share"
    got = values(import_engine(tmp_path))
    assert got == {
        "DATA_HOME": str(share),
        "ROOT": str(share / NEW),
        "LEGACY_ROOT": str(share / OLD),
        "MEDIA": str(share / NEW / "downloads"),
        "MODEL_NAME": "small",
    }
    assert mode(share / NEW) == 0o700
    # Only the root itself is private; its missing parents get the usual mode.
    assert mode(share) == 0o777
    assert not (share / NEW / "downloads").exists()


def test_localappdata_wins_and_missing_parents_are_created(tmp_path):
    base = tmp_path / "app data" / "nested"
    got = values(import_engine(tmp_path, localappdata=str(base), model="base"))
    assert got["DATA_HOME"] == str(base)
    assert got["ROOT"] == str(base / NEW)
    assert got["MEDIA"] == str(base / NEW / "downloads")
    assert got["MODEL_NAME"] == "base"
    assert mode(base / NEW) == 0o700
    assert not (tmp_path / "home" / ".local").exists()


def test_empty_localappdata_is_taken_as_given(tmp_path):
    # Present but empty still counts: the root becomes relative to the
    # working directory rather than falling back to the home folder.
    got = values(import_engine(tmp_path, localappdata=""))
    assert got["DATA_HOME"] == ""
    assert got["ROOT"] == NEW
    assert (tmp_path / NEW).is_dir()
    assert not (tmp_path / "home" / ".local").exists()


@pytest.mark.parametrize("existing, chosen, created", [
    # (what exists beforehand, which folder becomes ROOT, whether NEW is made)
    ({OLD: "dir"}, OLD, False),
    ({OLD: "dir", NEW: "dir"}, NEW, True),
    ({OLD: "file"}, NEW, True),
    ({NEW: "dir"}, NEW, True),
])
def test_former_folder_is_used_in_place(tmp_path, existing, chosen, created):
    base = tmp_path / "data"
    base.mkdir()
    for name, kind in existing.items():
        if kind == "dir":
            (base / name).mkdir(mode=0o755)
            (base / name / "news-device.secret").write_text("kept")
        else:
            (base / name).write_text("not a folder")
    got = values(import_engine(tmp_path, localappdata=str(base)))
    assert got["ROOT"] == str(base / chosen)
    assert got["LEGACY_ROOT"] == str(base / OLD)
    assert got["MEDIA"] == str(base / chosen / "downloads")
    assert (base / NEW).is_dir() == created
    assert mode(base / chosen) == 0o700
    # Nothing is moved or copied between the two folders.
    if existing.get(OLD) == "dir":
        assert (base / OLD / "news-device.secret").read_text() == "kept"
    if chosen == NEW and existing.get(NEW) != "dir":
        assert os.listdir(base / NEW) == []


def test_former_folder_stays_chosen_on_later_starts(tmp_path):
    base = tmp_path / "data"
    (base / OLD).mkdir(parents=True)
    for _ in range(2):
        assert values(import_engine(tmp_path, localappdata=str(base)))["ROOT"] == str(base / OLD)
    assert not (base / NEW).exists()


@pytest.mark.parametrize("wide", [0o777, 0o755, 0o500])
def test_existing_root_is_narrowed_to_private(tmp_path, wide):
    base = tmp_path / "data"
    root = base / NEW
    root.mkdir(parents=True)
    root.chmod(wide)
    values(import_engine(tmp_path, localappdata=str(base)))
    assert mode(root) == 0o700


def test_plain_file_at_root_ends_the_process(tmp_path):
    base = tmp_path / "data"
    base.mkdir()
    (base / NEW).write_text("in the way")
    completed = import_engine(tmp_path, localappdata=str(base))
    assert completed.returncode != 0
    assert "FileExistsError" in completed.stderr
    assert completed.stdout == ""
