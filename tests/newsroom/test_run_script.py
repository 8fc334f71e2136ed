"""scripts/run with the embedded newsroom: started on loopback for the app,
handed over through QUORVANE_NEWSROOM_URL and SSL_CERT_FILE, stopped when
the launcher exits; left alone when QUORVANE_NEWSROOM_URL names another."""

import json
import os
import shutil
import socket
import subprocess
import urllib.parse

import pytest

from newsroom_helpers import REPO

# Stands in for the launcher: reports what it was given and asks the
# newsroom for the connection state the way the app does.
FAKE_LAUNCHER = r'''#!/usr/bin/env python3
import json, os, sys, urllib.request, urllib.error
report = {"args": sys.argv[1:], "url": os.environ.get("QUORVANE_NEWSROOM_URL"),
          "certs": os.environ.get("SSL_CERT_FILE")}
if report["url"].startswith("https://127.0.0.1"):
    request = urllib.request.Request(report["url"] + "/api/v1/submissions",
                                     headers={"Authorization": "Bearer " + "0" * 64})
    with urllib.request.urlopen(request, timeout=30) as answer:
        report["answer"] = json.load(answer)
print("REPORT " + json.dumps(report), flush=True)
sys.exit(3)
'''


@pytest.fixture
def checkout(tmp_path):
    """A minimal tree with the real scripts/run and newsroom, an empty build
    and a stand-in launcher."""
    root = tmp_path / "tree"
    (root / "scripts").mkdir(parents=True)
    for name in ("run", "newsroom"):
        shutil.copy2(os.path.join(REPO, "scripts", name), root / "scripts" / name)
    for name in ("newsroom", "tools", ".venv"):
        os.symlink(os.path.join(REPO, name), root / name)
    (root / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.25)\n"
                                         "project(stand_in NONE)\n")
    (root / "build").mkdir()
    launcher = root / "build" / "quorvane-transcriber"
    launcher.write_text(FAKE_LAUNCHER)
    launcher.chmod(0o755)
    return root


def run(checkout, tmp_path, **env):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("QUORVANE_NEWSROOM_URL", "SSL_CERT_FILE")}
    environment.update(QUORVANE_NEWSROOM_DATA=str(tmp_path / "data"),
                       QUORVANE_NEWSROOM_PORT="0", **env)
    done = subprocess.run([str(checkout / "scripts" / "run"), "-self-test"], env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    lines = [line for line in done.stdout.splitlines() if line.startswith("REPORT ")]
    assert lines, done.stdout + done.stderr
    return done, json.loads(lines[0][len("REPORT "):])


def test_run_starts_the_newsroom_for_the_app_and_stops_it(checkout, tmp_path):
    done, report = run(checkout, tmp_path)
    assert done.returncode == 3                  # the launcher's status
    assert report["args"] == ["-self-test"]
    assert report["url"].startswith("https://127.0.0.1:")
    assert report["certs"] == str(tmp_path / "data" / "ca" / "trust-bundle.pem")
    assert report["answer"] == {"connected": False}
    assert "Quorvane newsroom is running at " + report["url"] in done.stdout
    port = urllib.parse.urlsplit(report["url"]).port
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


def test_run_uses_the_newsroom_it_is_given(checkout, tmp_path):
    done, report = run(checkout, tmp_path, QUORVANE_NEWSROOM_URL="https://news.example.org",
                       SSL_CERT_FILE="/etc/ssl/certs/ca-certificates.crt")
    assert done.returncode == 3
    assert report["url"] == "https://news.example.org"
    assert report["certs"] == "/etc/ssl/certs/ca-certificates.crt"
    assert "Quorvane newsroom is running" not in done.stdout
    assert not (tmp_path / "data").exists()
