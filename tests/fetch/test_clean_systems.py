"""A first start on freshly installed minimal Debian 11 and Debian 12 systems
("minbase": nothing installed beyond the base; no OpenSSL 3, no curl, no
certificate bundle, not even /etc/hosts), run under chroot as a user would,
against loopback HTTPS servers; the page is fetched while the runtime
downloads.

The release file itself, copied in as one file with its own manifest, asks
the runtime's real host, which the system's /etc/hosts maps to the loopback
server: trust store, name resolution, TLS, HTTP client, page and digest
check all run as shipped, up to the refusal of an archive that cannot have
the pinned digest. A launcher rebuilt with a manifest naming the loopback
server carries on from there: the runtime verified, installed and run. The
server's CA reaches the launcher through SSL_CERT_FILE, as the system's
bundle at Debian's usual place, and at Fedora's.

On Debian 11, whose glibc 2.31 is the oldest that can be made here above the
speech packages' floor (2.28), a first start with a CPython 3.13 built for
that system installs the real requirements from the package index, and they
load and run there."""

import contextlib
import fcntl
import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile
import threading
import urllib.parse
import urllib.request

import pytest

from debian_root import CACHE, available, fresh_system
from https_server import HttpsServer
from launcher_build import RELEASE, build, build_variant
from testca import make_ca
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
FAILED = ("Setup could not finish: runtime checksum verification failed. "
          "Your original recordings have not been changed.")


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


def held_back(body, release):
    """The first half of `body`, the rest once `release` is set: the
    download stays in flight meanwhile."""
    yield body[:len(body) // 2]
    release.wait(60)
    yield body[len(body) // 2:]


@pytest.fixture(scope="module")
def served(test_ca, tmp_path_factory):
    """The loopback server with the runtime archive, which holds the body back
    until the test lets it go, and a launcher whose manifest names it."""
    work = tmp_path_factory.mktemp("clean-systems")
    archive = runtime_archive()
    state = {"release": threading.Event()}

    def route(request, handler):
        return 200, {"Content-Length": str(len(archive))}, held_back(archive, state["release"])

    server = HttpsServer(test_ca, {"/runtime.tar.gz": route}).start()
    payload = work / "payload"
    shutil.copytree(os.path.join(REPO, "payload"), payload)
    (payload / "runtimes.json").write_text(json.dumps({"linux/amd64": {
        "url": server.url("/runtime.tar.gz"), "sha256": hashlib.sha256(archive).hexdigest()}}))
    launcher = build_variant(str(payload), str(work / "quorvane-transcriber"))
    yield {"server": server, "state": state, "launcher": launcher, "archive": archive}
    server.stop()


def page_status(url):
    return json.loads(urllib.request.urlopen(url + "/status", timeout=10).read())


def start_showing_the_page(root, env, release):
    """Starts the launcher copied to /opt in `root` with `env`; while the
    server holds the runtime's body back, the page is fetched over HTTP and
    says it is downloading. Returns (exit status, stdout, stderr)."""
    release.clear()
    launcher = subprocess.Popen([shutil.which("chroot"), root, "/opt/quorvane-transcriber"],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    try:
        address = os.path.join(root, "tmp/page-address")
        wait_until(lambda: os.path.exists(address) or launcher.poll() is not None, 60,
                   what="the page address handed to the browser opener")
        assert launcher.poll() is None, launcher.communicate()
        url = open(address).read().strip()
        page = urllib.request.urlopen(url, timeout=10).read().decode()
        assert "<title>Quorvane setup</title>" in page
        # The browser is sent to the page before the first status is set.
        wait_until(lambda: page_status(url)["message"], 30, what="the page's first status")
        assert page_status(url) == {"done": False, "message": DOWNLOADING}
    except BaseException:
        # Nothing may stay running in the system, or it cannot be unmounted.
        launcher.kill()
        print(*launcher.communicate())  # shown with the failure
        raise
    finally:
        release.set()
    out, err = launcher.communicate(timeout=120)
    return launcher.returncode, out, err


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

        returncode, out, err = start_showing_the_page(root, env, served["state"]["release"])
        assert returncode == 0, out + err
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


def pinned_runtime():
    """The URL and digest of the runtime that the release file downloads here."""
    with open(os.path.join(REPO, "payload", "runtimes.json"), encoding="utf-8") as f:
        entry = json.load(f)["linux/amd64"]
    return entry["url"], entry["sha256"]


@pytest.fixture(scope="module")
def runtime_host(tmp_path_factory):
    """The loopback server standing in for the runtime's real host: HTTPS on
    127.0.0.1:443 with a certificate for the host's name from a test CA, the
    archive at the URL's own path, its body held back until the test lets it
    go. The port is the machine's, so one run at a time holds it."""
    parts = urllib.parse.urlsplit(pinned_runtime()[0])
    assert (parts.scheme, parts.port) == ("https", None), parts
    ca = make_ca(str(tmp_path_factory.mktemp("runtime-host-ca")), hosts=(parts.hostname,))
    # Not a runtime: the digest check refuses it before anything reads it.
    archive = hashlib.sha512(b"not the pinned runtime").digest() * 1024
    release = threading.Event()

    def route(request, handler):
        return 200, {"Content-Length": str(len(archive))}, held_back(archive, release)

    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, "port-443.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with HttpsServer(ca, {parts.path: route}, port=443) as server:
            yield {"server": server, "host": parts.hostname, "path": parts.path, "ca": ca,
                   "archive": archive, "release": release}


@pytest.mark.parametrize("suite, trust", [
    ("bullseye", "SSL_CERT_FILE"),
    ("bullseye", "etc/ssl/certs/ca-certificates.crt"),  # Debian's bundle
    ("bookworm", "SSL_CERT_FILE"),
    ("bookworm", "etc/ssl/certs/ca-certificates.crt"),
    ("bookworm", "etc/pki/tls/certs/ca-bundle.crt"),    # Fedora's and RHEL's bundle
])
def test_the_release_file_reaches_the_runtime_host(runtime_host, tmp_path, suite, trust):
    """build/quorvane-transcriber as built, with its own manifest: on a
    system that resolves the runtime's host to the loopback server it shows
    its page while downloading, then refuses the archive by its digest."""
    release = os.path.join(build(RELEASE), RELEASE)
    _, pinned = pinned_runtime()
    with fresh_system(suite, str(tmp_path / "system")) as root:
        assert not os.path.exists(os.path.join(root, CA_BUNDLE))
        put(root, "opt/quorvane-transcriber", open(release, "rb").read(), 0o755)
        put(root, "usr/local/bin/xdg-open", XDG_OPEN.encode(), 0o755)
        put(root, "etc/hosts", b"127.0.0.1 localhost\n127.0.0.1 %s\n" % runtime_host["host"].encode())
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/tmp/home"}
        ca = open(runtime_host["ca"].ca_file, "rb").read()
        if trust == "SSL_CERT_FILE":
            put(root, "tmp/home-ca.pem", ca)
            env["SSL_CERT_FILE"] = "/tmp/home-ca.pem"
        else:
            put(root, trust, ca)

        asked = len(runtime_host["server"].requests)
        returncode, out, err = start_showing_the_page(root, env, runtime_host["release"])
        assert returncode == 1, out + err
        found = hashlib.sha256(runtime_host["archive"]).hexdigest()
        home = "/tmp/home/.config/Quorvane Transcriber Native"
        # Without a dialog program the dialog's text follows on standard output.
        assert out.splitlines() == [
            DOWNLOADING, FAILED, f'runtime checksum: expected "{pinned}", found {found}',
            "runtime checksum verification failed", "", f"Details: {home}/setup.log"]
        request, = runtime_host["server"].requests[asked:]
        assert (request.path, request.headers["host"]) == (runtime_host["path"], runtime_host["host"])

        launcher_root = root + home
        with open(os.path.join(launcher_root, "last-error.txt")) as f:
            assert f.read() == "runtime checksum verification failed"
        staging = [n for n in os.listdir(launcher_root) if n.startswith("runtime-setup-")]
        assert len(staging) == 1
        with open(os.path.join(launcher_root, staging[0], "runtime.tar.gz"), "rb") as f:
            assert f.read() == runtime_host["archive"]
        assert not os.path.exists(os.path.join(launcher_root, "runtime-31315"))


# What the installed packages must do on the old system: load every shared
# object the speech engine needs, decode a recording with PyAV the way the
# app does, and find its speech with the voice detector that faster-whisper
# ships, run by onnxruntime. argv[1]: the app's folder.
PACKAGES_PROBE = """
import importlib.metadata as m, math, struct, sys, wave
import av, ctranslate2, numpy, onnxruntime, tokenizers, yt_dlp
from faster_whisper.vad import VadOptions, get_speech_timestamps
sys.path.insert(0, sys.argv[1])
import engine
with wave.open("/tmp/tone.wav", "wb") as out:
    out.setnchannels(1); out.setsampwidth(2); out.setframerate(16000)
    out.writeframes(b"".join(struct.pack("<h", int(9000 * math.sin(i * 0.05) * (1 + math.sin(i / 900))))
                             for i in range(16000 * 3)))
audio = numpy.concatenate(list(engine._decoded_blocks("/tmp/tone.wav", engine.NULL_LEASE)))
get_speech_timestamps(audio, VadOptions())
print(len(audio), m.version("faster-whisper"), m.version("yt-dlp"), ctranslate2.__version__,
      onnxruntime.__version__, av.__version__, sys.version_info[:2] == (3, 13))
"""


@pytest.fixture(scope="module")
def debian_11_launcher(test_ca, tmp_path_factory):
    """CPython 3.13 built for Debian 11, served from loopback, and a launcher
    whose manifest names it."""
    from old_system_runtime import runtime_archive as old_system_runtime
    from https_server import file_route
    archive, digest = old_system_runtime()
    work = tmp_path_factory.mktemp("debian-11-runtime")
    server = HttpsServer(test_ca, {"/runtime.tar.gz": file_route(archive)}).start()
    payload = work / "payload"
    shutil.copytree(os.path.join(REPO, "payload"), payload)
    (payload / "runtimes.json").write_text(json.dumps({"linux/amd64": {
        "url": server.url("/runtime.tar.gz"), "sha256": digest}}))
    launcher = build_variant(str(payload), str(work / "quorvane-transcriber"))
    yield launcher
    server.stop()


@contextlib.contextmanager
def bound(source, root, target):
    """`source` of this machine visible at `target` inside `root`."""
    inside = os.path.join(root, target)
    os.makedirs(inside, exist_ok=True)
    subprocess.run(["mount", "--bind", source, inside], check=True)
    try:
        yield target
    finally:
        subprocess.run(["umount", inside], check=True)


def test_a_first_start_on_debian_11_installs_the_real_speech_packages(debian_11_launcher, test_ca,
                                                                     tmp_path):
    """Debian 11 has glibc 2.31, above the speech packages' floor of 2.28: the
    launcher's check lets the start go on, pip installs the real requirements
    from the package index, and they run there."""
    # pip's cache of downloads: it still asks the index what to install.
    pip_cache = os.path.join(os.path.expanduser("~"), ".cache", "quorvane-tests", "pip-cache-bullseye")
    os.makedirs(pip_cache, exist_ok=True)
    with fresh_system("bullseye", str(tmp_path / "system")) as root, \
            bound(pip_cache, root, "var/cache/pip") as cache:
        put(root, "opt/quorvane-transcriber", open(debian_11_launcher, "rb").read(), 0o755)
        if os.path.lexists(os.path.join(root, "etc/resolv.conf")):
            os.unlink(os.path.join(root, "etc/resolv.conf"))
        put(root, "etc/resolv.conf", open("/etc/resolv.conf", "rb").read())
        # The runtime's server is trusted through the test CA, the package
        # index through this machine's roots.
        roots = open("/etc/ssl/certs/ca-certificates.crt", "rb").read()
        put(root, "tmp/trust.pem", roots + b"\n" + open(test_ca.ca_file, "rb").read())
        env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp/home", "SSL_CERT_FILE": "/tmp/trust.pem",
               "PIP_CERT": "/tmp/trust.pem", "PIP_CACHE_DIR": "/" + cache, "PIP_DEFAULT_TIMEOUT": "180"}
        env.update({k: v for k, v in os.environ.items() if k.lower() in ("https_proxy", "no_proxy")})
        done = subprocess.run([shutil.which("chroot"), root, "/opt/quorvane-transcriber", "-setup-only"],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=1500)
        home = "/tmp/home/.config/Quorvane Transcriber Native"
        log = open(root + home + "/setup.log", errors="replace").read() \
            if os.path.exists(root + home + "/setup.log") else ""
        assert done.returncode == 0, done.stdout + done.stderr + log[-4000:]
        assert done.stdout.splitlines() == [DOWNLOADING, PREPARING, CREATING, INSTALLING, COMPLETE]

        probe = subprocess.run([shutil.which("chroot"), root, home + "/environment-31315/bin/python",
                                "-c", PACKAGES_PROBE, home + "/app-1.4.0"], env=env,
                               capture_output=True, text=True,
                               timeout=300)
    assert probe.returncode == 0, probe.stderr[-4000:]
    print("on Debian 11: samples, faster-whisper, yt-dlp, ctranslate2, onnxruntime, av:", probe.stdout)
    samples, whisper, downloader, *_, on_313 = probe.stdout.split()
    assert (int(samples), whisper, downloader, on_313) == (48000, "1.2.1", "2026.8.19", "True")
