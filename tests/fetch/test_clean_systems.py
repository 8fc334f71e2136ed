"""A first start on freshly installed minimal Debian 11 and Debian 12 systems
("minbase": nothing installed beyond the base; no OpenSSL 3, no curl, no
certificate bundle): the release launcher copied in as one file and run
under chroot, as a user would, against the loopback HTTPS server. Its page is
fetched while the runtime downloads; the runtime is verified, installed and
run. The server's CA reaches the launcher once through SSL_CERT_FILE and once
as the system's bundle at Debian's usual place."""

import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile
import threading
import urllib.request

import pytest

from debian_root import available, fresh_system
from https_server import HttpsServer
from launcher_build import RELEASE, build, build_variant
from waiting import wait_until

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

DOWNLOADING = "Downloading the verified portable runtime…"
PREPARING = "Preparing the runtime…"
CREATING = "Creating the app environment…"
INSTALLING = "Installing the free speech engine. This can take several minutes…"
COMPLETE = "Setup complete. Your desktop app is ready; you can close this setup page."

pytestmark = [pytest.mark.slow,
              pytest.mark.skipif(available() is not None, reason=str(available()))]

# The runtime's interpreter for these systems: a shell script, so that it
# runs on whatever C library the system has. It answers the launcher's three
# command lines as the real one does (venv makes the environment's
# interpreter, pip installs, the app runs) and records each call.
INTERPRETER = """#!/bin/sh
echo "$0 $*" >> /tmp/interpreter-calls
case "$1 $2" in
  "-m venv") mkdir -p "$3/bin" && cp "$0" "$3/bin/python" ;;
esac
exit 0
"""

# The browser opener of a desktop: it hands the page address to the test.
XDG_OPEN = """#!/bin/sh
echo "$1" > /tmp/page-address.part && mv /tmp/page-address.part /tmp/page-address
"""

CA_BUNDLE = "etc/ssl/certs/ca-certificates.crt"


def runtime_archive():
    """A gzip-compressed tar file with one top folder `python`."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as tar:
        for name, kind in (("python", tarfile.DIRTYPE), ("python/bin", tarfile.DIRTYPE)):
            info = tarfile.TarInfo(name)
            info.type, info.mode = kind, 0o755
            tar.addfile(info)
        info = tarfile.TarInfo("python/bin/python3")
        info.size, info.mode = len(INTERPRETER), 0o755
        tar.addfile(info, io.BytesIO(INTERPRETER.encode()))
        info = tarfile.TarInfo("python/lib/libpython3.so")
        info.type, info.linkname = tarfile.SYMTYPE, "../bin/python3"
        tar.addfile(info)
    return data.getvalue()


@pytest.fixture(scope="module")
def served(test_ca, tmp_path_factory):
    """The loopback server with the runtime archive, which holds the body back
    until the test lets it go, and a launcher whose manifest names it."""
    work = tmp_path_factory.mktemp("clean-systems")
    archive = runtime_archive()
    state = {"release": threading.Event()}

    def route(request, handler):
        def body():
            yield archive[:1000]
            state["release"].wait(60)
            yield archive[1000:]
        return 200, {"Content-Length": str(len(archive))}, body()

    server = HttpsServer(test_ca, {"/runtime.tar.gz": route}).start()
    payload = work / "payload"
    shutil.copytree(os.path.join(REPO, "payload"), payload)
    (payload / "runtimes.json").write_text(json.dumps({"linux/amd64": {
        "url": server.url("/runtime.tar.gz"), "sha256": hashlib.sha256(archive).hexdigest()}}))
    launcher = build_variant(str(payload), str(work / "quorvane-transcriber"))
    yield {"server": server, "state": state, "launcher": launcher, "archive": archive}
    server.stop()


def put(root, name, data, mode=0o644):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


@pytest.mark.parametrize("suite", ["bullseye", "bookworm"])
@pytest.mark.parametrize("trust", ["SSL_CERT_FILE", "system bundle"])
def test_first_start_on_a_minimal_system(served, test_ca, tmp_path, suite, trust):
    with fresh_system(suite, str(tmp_path / "system")) as root:
        for missing in ("usr/bin/curl", "usr/bin/python3", CA_BUNDLE):
            assert not os.path.exists(os.path.join(root, missing)), missing
        # None of the libraries that the launcher once needed from the system.
        assert not [n for n in os.listdir(os.path.join(root, "usr/lib/x86_64-linux-gnu"))
                    if n.startswith(("libssl.so.3", "libcrypto.so.3", "libcurl", "libmicrohttpd"))]

        put(root, "opt/quorvane-transcriber", open(served["launcher"], "rb").read(), 0o755)
        put(root, "usr/local/bin/xdg-open", XDG_OPEN.encode(), 0o755)
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/tmp/home"}
        ca = open(test_ca.ca_file, "rb").read()
        if trust == "system bundle":
            put(root, CA_BUNDLE, ca)  # Debian's place for it
        else:
            put(root, "tmp/home-ca.pem", ca)
            env["SSL_CERT_FILE"] = "/tmp/home-ca.pem"

        served["state"]["release"].clear()
        launcher = subprocess.Popen([shutil.which("chroot"), root, "/opt/quorvane-transcriber"],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        try:
            # The page is up while the download is held back, and says so.
            address = os.path.join(root, "tmp/page-address")
            wait_until(lambda: os.path.exists(address) or launcher.poll() is not None, 60,
                       what="the page address handed to the browser opener")
            assert launcher.poll() is None, launcher.communicate()
            url = open(address).read().strip()
            page = urllib.request.urlopen(url, timeout=10).read().decode()
            assert "<title>Quorvane setup</title>" in page
            status = json.loads(urllib.request.urlopen(url + "/status", timeout=10).read())
            assert status == {"done": False, "message": DOWNLOADING}
        finally:
            served["state"]["release"].set()
        out, err = launcher.communicate(timeout=120)
        assert launcher.returncode == 0, out + err
        assert out.splitlines() == [DOWNLOADING, PREPARING, CREATING, INSTALLING, COMPLETE]

        home = "/tmp/home/.config/Quorvane Transcriber Native"
        launcher_root = root + home
        python = os.path.join(launcher_root, "runtime-31315/python/bin/python3")
        assert open(python).read() == INTERPRETER
        assert os.readlink(os.path.join(launcher_root, "runtime-31315/python/lib/libpython3.so")) == \
            "../bin/python3"
        staging = [n for n in os.listdir(launcher_root) if n.startswith("runtime-setup-")]
        assert len(staging) == 1
        with open(os.path.join(launcher_root, staging[0], "runtime.tar.gz"), "rb") as f:
            assert f.read() == served["archive"]
        calls = open(os.path.join(root, "tmp/interpreter-calls")).read().splitlines()
        assert calls == [
            f"{home}/runtime-31315/python/bin/python3 -m venv {home}/environment-31315",
            f"{home}/environment-31315/bin/python -m pip install --disable-pip-version-check "
            f"-r {home}/app-1.4.0/requirements.txt",
            f"{home}/environment-31315/bin/python {home}/app-1.4.0/app.py",
        ]


def test_without_any_trusted_roots_the_start_says_what_to_set(served, tmp_path):
    with fresh_system("bookworm", str(tmp_path / "system")) as root:
        assert not os.path.exists(os.path.join(root, CA_BUNDLE))
        put(root, "opt/quorvane-transcriber", open(served["launcher"], "rb").read(), 0o755)
        served["state"]["release"].set()
        done = subprocess.run([shutil.which("chroot"), root, "/opt/quorvane-transcriber", "-setup-only"],
                              env={"PATH": "/usr/bin:/bin", "HOME": "/tmp/home"},
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    error = ("no trusted certificate authorities found on this system; set SSL_CERT_FILE to a "
             "file of them (PEM) or SSL_CERT_DIR to a folder of them")
    assert done.returncode == 1
    assert done.stdout.splitlines() == [
        DOWNLOADING, "Setup could not finish: " + error + ". Your original recordings have not been changed."]


@pytest.mark.parametrize("suite", ["bullseye", "bookworm"])
def test_the_release_file_itself_starts(tmp_path, suite):
    """build/quorvane-transcriber as built, not a variant: it starts and
    answers on a system that has none of the build machine's libraries."""
    release = os.path.join(build(RELEASE), RELEASE)
    with fresh_system(suite, str(tmp_path / "system")) as root:
        put(root, "opt/quorvane-transcriber", open(release, "rb").read(), 0o755)
        done = subprocess.run([shutil.which("chroot"), root, "/opt/quorvane-transcriber", "-version"],
                              env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                              timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "Quorvane Transcriber 1.4.0 linux/amd64\n", "")
