"""A user's first start on a clean machine, through the real launcher: the
runtime comes from a loopback HTTPS server, the packages of the real
requirements list from the package index. Then a start that finds
everything in place, and the app's self-test through the launcher."""

import hashlib
import json
import os
import stat
import subprocess
import types

import pytest

from e2e_support import ARCHIVE_PATH, COMPLETE, PAYLOAD, PAYLOAD_NAMES, SELF_TEST_PASS, start

pytestmark = [pytest.mark.slow, pytest.mark.e2e]

FIRST_START = [
    "Downloading the verified portable runtime\u2026",
    "Preparing the runtime\u2026",
    "Creating the app environment\u2026",
    "Installing the free speech engine. This can take several minutes\u2026",
    COMPLETE,
]


def read(path):
    with open(path, "rb") as stream:
        return stream.read()


def test_first_start_downloads_runtime_and_installs_the_real_requirements(installed):
    answer = installed.answer
    log = read(os.path.join(installed.root, "setup.log")).decode("utf-8", "replace")
    assert answer.returncode == 0, answer.stdout.decode() + answer.stderr.decode() + log[-4000:]
    assert answer.stdout.decode("utf-8").splitlines() == FIRST_START
    assert answer.stderr == b""
    assert [(r.method, r.path) for r in installed.requests] == [("GET", ARCHIVE_PATH)]

    root = installed.root
    assert stat.S_IMODE(os.stat(root).st_mode) == 0o700
    assert os.path.isfile(os.path.join(root, "runtime-31315", "python", "bin", "python3"))
    staging = [name for name in os.listdir(root) if name.startswith("runtime-setup-")]
    assert len(staging) == 1 and staging[0][len("runtime-setup-"):].isdigit()
    assert sorted(os.listdir(os.path.join(root, "app-1.4.0"))) == PAYLOAD_NAMES
    for name in PAYLOAD_NAMES:
        assert stat.S_IMODE(os.stat(os.path.join(root, "app-1.4.0", name)).st_mode) == 0o600
    assert read(os.path.join(root, "app-1.4.0", "requirements.txt")) == read(
        os.path.join(PAYLOAD, "requirements.txt"))

    marker = os.path.join(root, "environment-31315", "ostrelle-dependencies.sha256")
    expected = hashlib.sha256(read(os.path.join(PAYLOAD, "requirements.txt"))).hexdigest()
    assert read(marker) == expected.encode("ascii")
    assert stat.S_IMODE(os.stat(marker).st_mode) == 0o600
    assert not os.path.exists(os.path.join(root, "last-error.txt"))

    # The environment runs on the downloaded runtime and holds the pinned
    # packages with the media downloader's default extras.
    probe = subprocess.run([installed.python, "-c", (
        "import sys, importlib.metadata as m, faster_whisper, yt_dlp, websockets, brotli, "
        "certifi, mutagen\n"
        "print(sys.base_prefix)\n"
        "print(m.version('faster-whisper'), m.version('yt-dlp'))")],
        capture_output=True, text=True, env=installed.env)
    assert probe.returncode == 0, probe.stderr
    base_prefix, versions = probe.stdout.splitlines()
    assert os.path.realpath(base_prefix) == os.path.realpath(
        os.path.join(root, "runtime-31315", "python"))
    assert versions == "1.2.1 2026.8.19"


def test_next_starts_touch_no_network_and_run_only_the_app(installed, display):
    assert installed.answer.returncode == 0
    root = installed.root
    log_path = os.path.join(root, "setup.log")
    marker = os.path.join(root, "environment-31315", "ostrelle-dependencies.sha256")
    environment_python = os.stat(installed.python, follow_symlinks=False)
    marker_before = os.stat(marker)
    requests_before = len(installed.server.requests)

    # Setup only, everything in place: the last progress sentence alone, and
    # no child at all (the setup log does not grow).
    log_before = read(log_path)
    answer = start(installed.launcher, root, installed.env, "-setup-only", timeout=120)
    assert answer.returncode == 0, answer.stdout.decode() + answer.stderr.decode()
    assert answer.stdout.decode("utf-8").splitlines() == [COMPLETE]
    assert read(log_path) == log_before

    # The self-test through the launcher, in a real window on the display:
    # the app is the only child, and its result line lands in the log.
    env = dict(installed.env, DISPLAY=display)
    answer = start(installed.launcher, root, env, "-self-test", timeout=300)
    assert answer.returncode == 0, (answer.stdout.decode() + answer.stderr.decode()
                                    + read(log_path)[-4000:].decode("utf-8", "replace"))
    assert answer.stdout.decode("utf-8").splitlines() == [COMPLETE]
    assert answer.stderr == b""
    added = read(log_path)[len(log_before):].decode("utf-8")
    assert added.splitlines() == [SELF_TEST_PASS]

    assert len(installed.server.requests) == requests_before
    assert os.stat(marker).st_mtime_ns == marker_before.st_mtime_ns
    assert os.stat(installed.python, follow_symlinks=False).st_mtime_ns == \
        environment_python.st_mtime_ns
    assert len([n for n in os.listdir(root) if n.startswith("runtime-setup-")]) == 1
