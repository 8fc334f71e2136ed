"""Fixtures for the newsroom connection: a private secret store, a module
whose files live in the test's folder, a newsroom peer on loopback HTTPS and
a stand-in for the local news rewrite."""

import json
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

import engine
import news_upload
from https_server import HttpsServer

TOKEN = "5f0c9a4e1b7d23c68e90f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6"

ROSTER = [
    {"id": "ada-reports", "name": "Ada Reports",
     "accounts": [{"platform": "YouTube", "url": "https://www.youtube.com/@adareports"}]},
    {"id": "civic-desk", "name": "Civic Desk",
     "accounts": [{"platform": "Twitch", "url": "https://www.twitch.tv/civicdesk"}]},
]

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def _wait_for_name(env, name, process, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"secret store ended early: {process.stderr.read().decode()}")
        answer = subprocess.run(
            ["dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
            env=env, capture_output=True, text=True)
        if "boolean true" in answer.stdout:
            return
        time.sleep(0.1)
    raise RuntimeError(f"{name} did not appear on the private session bus")


class SecretStore:
    """A gnome-keyring-daemon serving the Secret Service on a private,
    headless D-Bus session, its login keyring unlocked with a test password.
    The bus has no service folders, so nothing else is ever activated."""

    def __init__(self, folder):
        self.folder = folder
        for program in ("dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool"):
            if shutil.which(program) is None:
                raise RuntimeError(f"{program} is missing; run scripts/install-deps")
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as file:
            file.write(BUS_CONFIG.format(folder=folder))
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                     "--print-address=1"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.address = self.bus.stdout.readline().decode().strip()
        runtime = os.path.join(folder, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.data = os.path.join(folder, "data")
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, HOME=folder,
                        XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=self.data)
        self.env.pop("DISPLAY", None)
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.keyring.stdin.write(b"quorvane-test-password")
        self.keyring.stdin.close()
        try:
            _wait_for_name(self.env, "org.freedesktop.secrets", self.keyring)
        except BaseException:
            self.stop()
            raise

    def lookup(self, *attributes):
        return subprocess.run(["secret-tool", "lookup", *attributes], env=self.env,
                              capture_output=True).stdout

    def keyring_bytes(self):
        blob = b""
        for folder, _, names in os.walk(self.data):
            for name in names:
                with open(os.path.join(folder, name), "rb") as file:
                    blob += file.read()
        return blob

    def stop(self):
        for process in (self.keyring, self.bus):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


@pytest.fixture(scope="session")
def secret_store_session(tmp_path_factory):
    store = SecretStore(str(tmp_path_factory.mktemp("secret-store")))
    yield store
    store.stop()


@pytest.fixture
def secret_store(secret_store_session, monkeypatch):
    """The private secret store, reachable for the code under test."""
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", secret_store_session.address)
    monkeypatch.delenv("DISPLAY", raising=False)
    return secret_store_session


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def news(tmp_path, monkeypatch, test_ca):
    """news_upload with its token file, outbox and roster in the test's
    folder, trusting the test CA, and an inference slot of its own so that
    other test runs on this machine never hold it up."""
    monkeypatch.setattr(news_upload, "SECRET", str(tmp_path / "news-device.secret"))
    outbox = tmp_path / "news-outbox"
    outbox.mkdir()
    monkeypatch.setattr(news_upload, "OUTBOX", str(outbox))
    here = tmp_path / "payload"
    here.mkdir()
    (here / "creators.json").write_text(json.dumps(ROSTER), encoding="utf-8")
    monkeypatch.setattr(news_upload, "HERE", str(here))
    monkeypatch.setattr(engine, "SLOT_PORT", _free_port())
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    return news_upload


@pytest.fixture
def plain_token(news):
    """A token file as written before sealing: the 64 hex digits in plain."""
    with open(news.SECRET, "w") as file:
        file.write(TOKEN)
    return TOKEN


class Newsroom:
    """The newsroom's submissions API: GET answers the connection state,
    POST records the submission and answers 201 unless told otherwise."""

    def __init__(self):
        self.state = {"connected": True}
        self.answers = {}      # clientId -> (status, body bytes)
        self.posted = []       # the submissions, decoded, in arrival order

    def route(self, request, handler):
        if request.method == "GET":
            return 200, {"Content-Type": "application/json"}, json.dumps(self.state).encode()
        entry = json.loads(request.body)
        self.posted.append(entry)
        status, body = self.answers.get(entry["clientId"], (201, b'{"status": "pending"}'))
        return status, {"Content-Type": "application/json"}, body


@pytest.fixture(scope="session")
def loopback(test_ca):
    """One HTTPS server on 127.0.0.1 for the whole run (stopping a server
    takes half a second); each test sets its own routes."""
    server = HttpsServer(test_ca).start()
    yield server
    server.stop()


@pytest.fixture
def site(loopback, news, monkeypatch):
    """The loopback server, cleared of routes and requests, as the site."""
    loopback.routes = {}
    loopback.requests = []
    monkeypatch.setattr(news, "SITE", loopback.base)
    return loopback


@pytest.fixture
def newsroom(site):
    peer = Newsroom()
    site.routes["/api/v1/submissions"] = peer.route
    peer.server = site
    return peer


class StandInRewrite:
    """Follows the rewrite's contract: holds the inference slot for the
    whole rewrite and returns an article, or fails with a message. A
    transcript whose title is in `failures` fails with that message; while
    `gate` is set up, each rewrite waits for it."""

    def __init__(self):
        self.calls = []
        self.failures = {}
        self.gate = None
        self.started = threading.Event()

    def __call__(self, transcript, creator, progress=None):
        with engine.inference_slot(progress):
            self.calls.append(transcript.get("title"))
            self.started.set()
            if self.gate is not None:
                assert self.gate.wait(10), "the test never opened the gate"
            if not creator or not creator.get("id"):
                raise RuntimeError("Choose the supported creator this recording comes from.")
            title = transcript.get("title")
            if title in self.failures:
                raise RuntimeError(self.failures[title])
            return {"title": f"Story of {title}", "summary": "A council voted.",
                    "body": "The council voted on the budget. " * 4, "event": "Budget vote",
                    "version": 1, "model": "Qwen3-4B-Q4_K_M", "method": "local-ai-rewrite",
                    "sections": 1, "creatorId": creator["id"]}


@pytest.fixture
def stand_in(news, monkeypatch):
    fake = StandInRewrite()
    monkeypatch.setattr(news.rewrite, "rewrite", fake, raising=False)
    return fake
