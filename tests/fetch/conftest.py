"""Fixtures for the runtime download and extraction suites: the test-only
driver `launcher_fetch_tool` (built on demand) and a way to run it."""

import os
import subprocess

import pytest

from launcher_build import build

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QUORVANE_BUILD_DIR", os.path.join(REPO, "build"))

TOOL = os.path.join(BUILD, "launcher", "launcher_fetch_tool")

# Proxy and certificate settings of the machine must not leak into a run.
_CLEARED = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
            "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR")


@pytest.fixture(scope="session")
def fetch_tool():
    build("launcher_fetch_tool")
    return TOOL


@pytest.fixture
def run_tool(fetch_tool):
    """run_tool(*args, env=None, umask=0o022) -> the printed result ("ok" or the error);
    with detail=True, (result, the error's detail line or "")."""
    def run(*args, env=None, umask=0o022, detail=False):
        environment = {k: v for k, v in os.environ.items() if k not in _CLEARED}
        environment.update(env or {})
        done = subprocess.run([fetch_tool, *args], env=environment, capture_output=True,
                              text=True, timeout=600, preexec_fn=lambda: os.umask(umask))
        assert done.returncode in (0, 1), done.stderr
        result = done.stdout.rstrip("\n")
        assert (done.returncode == 0) == (result == "ok"), result
        return (result, done.stderr.rstrip("\n")) if detail else result
    return run
