"""Fixtures for the newsroom website's tests (helpers in newsroom_helpers)."""

import json
import os
import shutil
import subprocess

import pytest

from newsroom_helpers import (BROWSER_SCRIPT, CHROMIUM, PLAYWRIGHT, SCREENSHOTS, Client, Editor,
                              Newsroom, fingerprint, new_token, server_spki)


@pytest.fixture(scope="module")
def newsroom(tmp_path_factory):
    """One server per test module, so pages stay short enough to look at."""
    server = Newsroom(str(tmp_path_factory.mktemp("newsroom")))
    yield server
    server.stop()


@pytest.fixture
def client(newsroom):
    return Client(newsroom)


@pytest.fixture(scope="module")
def editor(newsroom):
    person = Editor(newsroom)
    person.sign_in()
    return person


@pytest.fixture
def device(newsroom, editor):
    """A token whose device an editor approved."""
    token = new_token()
    editor.approve(fingerprint(token))
    return token


@pytest.fixture
def keyring(tmp_path, monkeypatch):
    """A private D-Bus session with an unlocked gnome-keyring, for the app's
    secret-store sealing of its device token."""
    for program in ("dbus-daemon", "gnome-keyring-daemon", "secret-tool"):
        if shutil.which(program) is None:
            pytest.fail(f"{program} is missing; scripts/install-deps installs it")
    home = tmp_path / "keyring-home"
    runtime = tmp_path / "keyring-run"
    home.mkdir()
    runtime.mkdir(mode=0o700)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    monkeypatch.setenv("XDG_DATA_HOME", str(home / ".local" / "share"))
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                          "--print-pid=1"], capture_output=True, text=True, check=True,
                         timeout=30)
    address, pid = bus.stdout.split()[:2]
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", address)
    try:
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                       input="keyring-test-password", capture_output=True, text=True,
                       check=True, timeout=30)
        yield address
    finally:
        # The keyring daemon leaves when its bus goes away.
        os.kill(int(pid), 15)


@pytest.fixture
def browser(newsroom):
    """browser(command, **args) runs one step of browser.mjs in headless
    Chromium and returns what it saw."""
    if not os.path.isdir(PLAYWRIGHT):
        pytest.fail("playwright-core is missing; scripts/install-deps installs it (npm ci)")
    if not os.access(CHROMIUM, os.X_OK):
        pytest.fail(f"{CHROMIUM} is missing; scripts/install-deps installs chromium")
    os.makedirs(SCREENSHOTS, exist_ok=True)

    def run(command, **args):
        args.update(username=newsroom.username, password=newsroom.password,
                    spki=server_spki(newsroom))
        done = subprocess.run(["node", BROWSER_SCRIPT, command, json.dumps(args)],
                              capture_output=True, text=True, timeout=180,
                              stdin=subprocess.DEVNULL)
        assert done.returncode == 0, done.stderr + done.stdout
        return json.loads(done.stdout.strip().splitlines()[-1])

    return run
