"""Shared fixtures: the payload on the import path, a private data root for
every payload module imported in the test process, and a test certificate
authority with a loopback HTTPS server."""

import os
import sys
import tempfile

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAYLOAD = os.path.join(REPO, "payload")
TOOLS = os.path.join(REPO, "tools")
BUILD = os.environ.get("QUORVANE_BUILD_DIR", os.path.join(REPO, "build"))

# Payload modules decide their data root at import; point it at a scratch
# folder before any test imports them, so no test touches the real one.
_SCRATCH = tempfile.mkdtemp(prefix="quorvane-tests-")
os.environ["LOCALAPPDATA"] = os.path.join(_SCRATCH, "appdata")
# Nor does a window opened by a test start downloading the real models by
# itself; the tests of those downloads switch it on.
os.environ["QUORVANE_PREFETCH"] = "0"
for path in (PAYLOAD, TOOLS):
    if path not in sys.path:
        sys.path.insert(0, path)

from https_server import HttpsServer  # noqa: E402
from secret_store import SecretStore  # noqa: E402
from testca import make_ca  # noqa: E402


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    """A CA and a server certificate for 127.0.0.1 / localhost."""
    return make_ca(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture
def https_server(test_ca):
    """Factory: https_server(routes, folder=None) -> a started HttpsServer,
    stopped after the test."""
    servers = []

    def start(routes=None, folder=None, ca=test_ca):
        server = HttpsServer(ca, routes, folder).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(scope="session")
def secret_store(tmp_path_factory):
    """gnome-keyring on a private D-Bus session, unlocked. Tests hand its
    `env` to the processes they start; `secret_store_here` makes it the
    store of the test process itself."""
    store = SecretStore(str(tmp_path_factory.mktemp("secret-store")))
    yield store
    store.stop()


@pytest.fixture
def secret_store_here(secret_store, monkeypatch):
    """The secret store, reachable for the payload modules imported in the
    test process; without a display, so nothing can ask for an unlock."""
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", secret_store.address)
    monkeypatch.delenv("DISPLAY", raising=False)
    return secret_store
