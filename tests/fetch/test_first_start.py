"""A first start on a clean machine: the launcher fetches a real, relocatable
Python runtime over HTTPS from 127.0.0.1, verifies and unpacks it, moves it
into place, creates the package environment and installs a fixture
requirements list from a local wheel; the next start touches no network."""

import base64
import hashlib
import os
import shutil
import subprocess
import zipfile

import pytest

from https_server import HttpsServer
from launcher_build import build_variant
from pack_runtime import find_prefix, runtime_archive

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

DOWNLOADING = "Downloading the verified portable runtime…"
PREPARING = "Preparing the runtime…"
CREATING = "Creating the app environment…"
INSTALLING = "Installing the free speech engine. This can take several minutes…"
COMPLETE = "Setup complete. Your desktop app is ready; you can close this setup page."

pytestmark = [
    pytest.mark.e2e,
    pytest.mark.slow,
    pytest.mark.skipif(
        not (os.path.exists(os.path.join(REPO, "launcher", "launch.cpp")) and
             os.path.exists(os.path.join(REPO, "cmake", "embed_payload.cmake"))),
        reason="the launch sequence and the payload embedding (launcher/launch.cpp, "
               "cmake/embed_payload.cmake) are not on this branch yet"),
]


def fixture_wheel(folder):
    """A tiny pure-Python wheel, so the package step needs no index."""
    name, version = "quorvane_fixture", "1.0"
    files = {
        f"{name}/__init__.py": b"VALUE = 42\n",
        f"{name}-{version}.dist-info/METADATA":
            b"Metadata-Version: 2.1\nName: quorvane-fixture\nVersion: 1.0\n",
        f"{name}-{version}.dist-info/WHEEL":
            b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = ""
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record += f"{path},sha256={digest},{len(data)}\n"
    record += f"{name}-{version}.dist-info/RECORD,,\n"
    files[f"{name}-{version}.dist-info/RECORD"] = record.encode()
    path = os.path.join(folder, f"{name}-{version}-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as wheel:
        for member, data in files.items():
            wheel.writestr(member, data)
    return path


@pytest.fixture(scope="module")
def first_start(tmp_path_factory, test_ca):
    """A served runtime archive and a launcher whose manifest names it."""
    work = tmp_path_factory.mktemp("first-start")
    if find_prefix() is None:
        pytest.skip("no relocatable CPython install tree to pack (a pyenv build, or set "
                    "QUORVANE_TEST_PYTHON_PREFIX)")
    archive, digest = runtime_archive()
    served = {"body": archive}

    def route(request, handler):
        size = os.path.getsize(served["body"])

        def body():
            with open(served["body"], "rb") as f:
                while block := f.read(1 << 20):
                    yield block
        return 200, {"Content-Length": str(size)}, body()

    server = HttpsServer(test_ca, {"/python.tar.gz": route}).start()
    payload = work / "payload"
    shutil.copytree(os.path.join(REPO, "payload"), payload)
    (payload / "runtimes.json").write_text(
        '{\r\n  "linux/amd64": {\r\n    "url": "%s",\r\n    "sha256": "%s"\r\n  }\r\n}'
        % (server.url("/python.tar.gz"), digest))
    wheel = fixture_wheel(str(work))
    (payload / "requirements.txt").write_text(f"quorvane-fixture @ file://{wheel}\n")
    launcher = build_variant(str(payload), str(work / "quorvane-transcriber-variant"))
    yield {"launcher": launcher, "server": server, "served": served, "work": work,
           "digest": digest, "requirements": (payload / "requirements.txt").read_bytes()}
    server.stop()


def start(setup, root, home):
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": str(home),
        "SSL_CERT_FILE": setup["server"].ca.ca_file,
        "PIP_NO_INDEX": "1",   # the fixture wheel is local: pip must not look elsewhere
        "PIP_NO_CACHE_DIR": "1",
    }
    return subprocess.run([setup["launcher"], "-runtime-root", str(root), "-setup-only"],
                          env=env, capture_output=True, text=True, timeout=600,
                          stdin=subprocess.DEVNULL)


def test_first_start_then_an_offline_second_start(first_start, tmp_path):
    root = tmp_path / "root"
    server = first_start["server"]
    first_start["served"]["body"] = runtime_archive()[0]
    before = len(server.requests)

    done = start(first_start, root, tmp_path / "home")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == [DOWNLOADING, PREPARING, CREATING, INSTALLING, COMPLETE]
    assert len(server.requests) == before + 1

    python = root / "runtime-31315" / "python" / "bin" / "python3"
    assert python.exists()
    staging = [p for p in os.listdir(root) if p.startswith("runtime-setup-")]
    assert len(staging) == 1 and staging[0][len("runtime-setup-"):].isdigit()
    assert sorted(os.listdir(root / staging[0])) == ["runtime.tar.gz"]  # python moved out
    environment = root / "environment-31315"
    check = subprocess.run([str(environment / "bin" / "python"), "-c",
                            "import quorvane_fixture, sys; print(quorvane_fixture.VALUE, sys.base_prefix)"],
                           capture_output=True, text=True)
    assert check.stdout.split() == ["42", str(root / "runtime-31315" / "python")], check.stderr
    marker = environment / "ostrelle-dependencies.sha256"
    assert marker.read_bytes() == hashlib.sha256(first_start["requirements"]).hexdigest().encode()

    again = start(first_start, root, tmp_path / "home")
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout.splitlines() == [COMPLETE]
    assert len(server.requests) == before + 1
    assert len([p for p in os.listdir(root) if p.startswith("runtime-setup-")]) == 1


def test_wrong_digest_keeps_the_staging_folder(first_start, tmp_path):
    root = tmp_path / "root"
    other = tmp_path / "other.tar.gz"
    other.write_bytes(b"not the runtime that the manifest names")
    first_start["served"]["body"] = str(other)
    try:
        done = start(first_start, root, tmp_path / "home")
    finally:
        first_start["served"]["body"] = runtime_archive()[0]
    assert done.returncode == 1
    found = hashlib.sha256(other.read_bytes()).hexdigest()
    # The sentence stays the user's; the line after it tells which digests differed.
    assert done.stdout.splitlines() == [
        DOWNLOADING,
        "Setup could not finish: runtime checksum verification failed. "
        "Your original recordings have not been changed.",
        f'runtime checksum: expected "{first_start["digest"]}", found {found}']
    assert (root / "last-error.txt").read_text() == "runtime checksum verification failed"
    staging = [p for p in os.listdir(root) if p.startswith("runtime-setup-")]
    assert len(staging) == 1
    assert (root / staging[0] / "runtime.tar.gz").read_bytes() == other.read_bytes()
    assert not (root / "runtime-31315").exists()


def test_runtime_folder_without_interpreter_is_fetched_each_start_then_refused(first_start,
                                                                              tmp_path):
    root = tmp_path / "root"
    (root / "runtime-31315" / "python").mkdir(parents=True)
    first_start["served"]["body"] = runtime_archive()[0]
    seen = set()
    for attempt in (1, 2):
        done = start(first_start, root, tmp_path / "home")
        assert done.returncode == 1
        staging = {p for p in os.listdir(root) if p.startswith("runtime-setup-")}
        assert len(staging) == attempt  # a new staging folder every start, never reused
        new, = staging - seen
        seen = staging
        error = (f"rename {root}/{new}/python {root}/runtime-31315/python: file exists")
        assert done.stdout.splitlines() == [
            DOWNLOADING, PREPARING,
            f"Setup could not finish: {error}. Your original recordings have not been changed."]
        assert (root / "last-error.txt").read_text() == error
        assert (root / new / "python" / "bin" / "python3").exists()  # extracted, left in place
