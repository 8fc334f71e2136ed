"""Fixtures for the newsroom website's tests (helpers in newsroom_helpers)."""

import json
import os
import subprocess

import pytest

from newsroom_helpers import (BROWSER_SCRIPT, CHROMIUM, PLAYWRIGHT, SCREENSHOTS, Client, Editor,
                              Newsroom, PostgresServer, fingerprint, new_token, server_spki)

BACK_ENDS = ["sqlite", "postgresql"]


@pytest.fixture(scope="session")
def postgres():
    """One PostgreSQL server for the whole run; each newsroom gets its own
    database on it."""
    server = PostgresServer()
    yield server
    server.stop()


@pytest.fixture(scope="module", params=BACK_ENDS)
def newsroom(request, tmp_path_factory):
    """One server per test module and back end, so pages stay short enough
    to look at. A module's NEWSROOM_OPTIONS go to its `serve` command line
    (a daily quota, say)."""
    database = request.getfixturevalue("postgres").new_database() \
        if request.param == "postgresql" else ""
    server = Newsroom(str(tmp_path_factory.mktemp("newsroom")), database=database,
                      extra=tuple(getattr(request.module, "NEWSROOM_OPTIONS", ())))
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
