"""CPU thread rule, GPU detection with a stand-in nvidia-smi, the GPU
library setup against a loopback HTTPS server with small fake wheels, and
the worker environment."""

import hashlib
import io
import json
import os
import zipfile

import pytest

import acceleration
from speech_support import CANCELLED, Lease


@pytest.mark.parametrize("cpus, threads", [
    (1, 1), (2, 1), (3, 1), (4, 2), (5, 2), (6, 3), (7, 3), (8, 4), (64, 4)])
def test_cpu_threads_follow_the_usable_cpus(monkeypatch, cpus, threads):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cpus)))
    monkeypatch.setattr(os, "cpu_count", lambda: 128)
    assert acceleration.cpu_threads() == threads


@pytest.mark.parametrize("count, threads", [(8, 4), (None, 1)])
def test_cpu_threads_without_the_affinity_query(monkeypatch, count, threads):
    monkeypatch.delattr(os, "sched_getaffinity")
    monkeypatch.setattr(os, "cpu_count", lambda: count)
    assert acceleration.cpu_threads() == threads


# --- GPU detection --------------------------------------------------------------

SMI = """#!/bin/sh
[ "$*" = "--query-gpu=memory.free --format=csv,noheader,nounits" ] || exit 9
%s
"""


@pytest.fixture
def smi(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    def install(body):
        script = bin_dir / "nvidia-smi"
        script.write_text(SMI % body)
        script.chmod(0o755)
    return install


@pytest.mark.parametrize("body, usable", [
    ("echo 1536", True),
    ("echo 1535", False),
    ("printf ' 24000 \\n512\\n'", True),
    ("printf '512\\n24000\\n'", False),
    ("true", False),
    ("echo N/A", False),
    ("echo '[N/A]'", False),
    ("echo 4096; exit 1", False),
    ("echo 'NVIDIA-SMI has failed'; exit 9", False),
    ("sleep 5; echo 4096", False),
])
def test_gpu_available(smi, monkeypatch, body, usable):
    monkeypatch.setattr(acceleration, "GPU_QUERY_TIMEOUT", 1)
    smi(body)
    assert acceleration.gpu_available() is usable


def test_no_gpu_without_nvidia_smi(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert acceleration.gpu_available() is False


def test_no_gpu_on_other_machines(smi, monkeypatch):
    smi("echo 8000")
    assert acceleration.gpu_available() is True
    monkeypatch.setattr(acceleration.platform, "machine", lambda: "aarch64")
    assert acceleration.gpu_available() is False


# --- GPU library setup ------------------------------------------------------------

def wheel(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in members:
            if name.endswith("/"):
                archive.writestr(zipfile.ZipInfo(name), b"")
            else:
                archive.writestr(name, data)
    return buffer.getvalue()


CUBLAS = wheel([
    ("nvidia/", b""),
    ("nvidia/__init__.py", b""),
    ("nvidia/cublas/lib/", b""),
    ("nvidia/cublas/lib/libcublas.so.12", b"cublas library"),
    ("nvidia/cublas/lib/libcublasLt.so.12", b"cublasLt library"),
    ("nvidia/cublas/bin/cublas64_12.dll", b"windows library"),
    ("nvidia/cublas/include/cublas.h", b"header"),
    ("nvidia_cublas_cu12-12.4.5.8.dist-info/License.txt", b"cublas licence"),
    ("nvidia_cublas_cu12-12.4.5.8.dist-info/RECORD", b"record"),
    ("../../outside.so.1", b"escaped"),
])
CUDNN = wheel([
    ("nvidia/cudnn/lib/libcudnn.so.9", b"cudnn library"),
    ("nvidia/cudnn/lib/libcublas.so.12", b"newer copy"),
    ("nvidia_cudnn_cu12-9.1.0.70.dist-info/LICENSE", b"cudnn licence"),
    ("nvidia_cudnn_cu12-9.1.0.70.dist-info/METADATA", b"metadata"),
])
EXTRACTED = ["libcublas.so.12", "libcublasLt.so.12", "cublas64_12.dll",
             "nvidia-cublas-cu12-License.txt", "outside.so.1",
             "libcudnn.so.9", "libcublas.so.12", "nvidia-cudnn-cu12-LICENSE"]


class Wheels:
    def __init__(self, server, root, manifest):
        self.server, self.root, self.manifest = server, root, manifest
        self.folder = os.path.join(root, "nvidia-runtime-v1")

    def downloads(self):
        return [r.path for r in self.server.requests]


@pytest.fixture
def wheels(https_server, test_ca, tmp_path, monkeypatch):
    """Two fake wheels served over HTTPS and a manifest naming them;
    `wheels.manifest` entries may be edited before prepare_gpu runs."""
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    server = https_server({
        "/cublas.whl": lambda request, handler: (200, {}, CUBLAS),
        "/cudnn.whl": lambda request, handler: (200, {}, CUDNN),
    })
    manifest = []
    for name, path, data in (("nvidia-cublas-cu12", "/cublas.whl", CUBLAS),
                             ("nvidia-cudnn-cu12", "/cudnn.whl", CUDNN)):
        manifest.append({"name": name, "version": "1", "url": server.url(path),
                         "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)})
    manifest_file = tmp_path / "gpu-runtime.json"

    def write_manifest():
        manifest_file.write_text(json.dumps({"linux": manifest, "win32": manifest}))
    original = acceleration.prepare_gpu

    def prepare(root, *progress):
        write_manifest()
        return original(root, *progress)
    monkeypatch.setattr(acceleration, "MANIFEST", str(manifest_file))
    monkeypatch.setattr(acceleration, "prepare_gpu", prepare)
    root = tmp_path / "data"
    root.mkdir()
    return Wheels(server, str(root), manifest)


def test_setup_extracts_libraries_and_licences_flat(wheels):
    lease = Lease()
    folder = acceleration.prepare_gpu(wheels.root, lease)
    assert folder == wheels.folder
    assert sorted(os.listdir(folder)) == sorted(set(EXTRACTED) | {"ready.json"})
    with open(os.path.join(folder, "ready.json"), "rb") as ready:
        assert json.loads(ready.read()) == EXTRACTED
    with open(os.path.join(folder, "libcublas.so.12"), "rb") as f:
        assert f.read() == b"newer copy"
    with open(os.path.join(folder, "nvidia-cudnn-cu12-LICENSE"), "rb") as f:
        assert f.read() == b"cudnn licence"
    assert not os.path.exists(os.path.join(wheels.root, "outside.so.1"))
    assert wheels.downloads() == ["/cublas.whl", "/cudnn.whl"]
    assert {r.headers["user-agent"] for r in wheels.server.requests} == {"Quorvane-Transcriber/1.4.0"}
    assert lease.messages == [
        "One-time GPU setup: nvidia-cublas-cu12 100% (about 1.1 GB total download)",
        "One-time GPU setup: nvidia-cudnn-cu12 100% (about 1.1 GB total download)"]


@pytest.mark.parametrize("placed", [False, True], ids=["downloaded", "already in place"])
def test_the_extracted_libraries_are_from_the_verified_wheel(wheels, monkeypatch, placed):
    """A wheel swapped at its path between its check and its extraction
    changes nothing: the verified bytes are extracted."""
    evil = wheel([("nvidia/cublas/lib/libcublas.so.12", b"evil library")])
    if placed:
        os.makedirs(wheels.folder)
        with open(os.path.join(wheels.folder, "nvidia-cublas-cu12.whl"), "wb") as f:
            f.write(CUBLAS)
    extract = acceleration._extract

    def swapped_first(package, verified, folder):
        path = os.path.join(folder, package["name"] + ".whl")
        with open(path + ".swap", "wb") as f:
            f.write(evil)
        os.replace(path + ".swap", path)
        return extract(package, verified, folder)

    monkeypatch.setattr(acceleration, "_extract", swapped_first)
    folder = acceleration.prepare_gpu(wheels.root)
    with open(os.path.join(folder, "libcublasLt.so.12"), "rb") as f:
        assert f.read() == b"cublasLt library"
    with open(os.path.join(folder, "libcudnn.so.9"), "rb") as f:
        assert f.read() == b"cudnn library"
    assert wheels.downloads() == (["/cudnn.whl"] if placed else ["/cublas.whl", "/cudnn.whl"])


def test_a_complete_folder_is_reused(wheels):
    acceleration.prepare_gpu(wheels.root)
    acceleration.prepare_gpu(wheels.root)
    assert wheels.downloads() == ["/cublas.whl", "/cudnn.whl"]


@pytest.mark.parametrize("damage", ["missing file", "empty list"])
def test_an_incomplete_folder_is_downloaded_again(wheels, damage):
    folder = acceleration.prepare_gpu(wheels.root)
    if damage == "missing file":
        os.remove(os.path.join(folder, "libcudnn.so.9"))
    else:
        with open(os.path.join(folder, "ready.json"), "w") as ready:
            ready.write("[]")
    acceleration.prepare_gpu(wheels.root)
    assert wheels.downloads() == ["/cublas.whl", "/cudnn.whl"] * 2
    assert os.path.isfile(os.path.join(folder, "libcudnn.so.9"))


def test_progress_counts_each_mebibyte(wheels):
    big = wheel([("nvidia/cudnn/lib/libcudnn.so.9", os.urandom(3 * 1048576))])
    wheels.server.routes["/cudnn.whl"] = lambda request, handler: (200, {}, big)
    wheels.manifest[1].update(sha256=hashlib.sha256(big).hexdigest(), size=len(big))
    lease = Lease()
    acceleration.prepare_gpu(wheels.root, lease)
    shares = [m.split()[4] for m in lease.messages if "cudnn" in m]
    assert shares[-1] == "100%" and len(shares) >= 4
    assert shares[0] == f"{1048576 * 100 // len(big)}%"


@pytest.mark.parametrize("change, message", [
    ({"size": len(CUBLAS) - 1}, "NVIDIA download exceeded its expected size."),
    ({"size": len(CUBLAS) + 1}, "NVIDIA library checksum failed."),
    ({"sha256": "0" * 64}, "NVIDIA library checksum failed."),
])
def test_a_wrong_download_leaves_no_part_file(wheels, change, message):
    wheels.manifest[0].update(change)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        acceleration.prepare_gpu(wheels.root)
    assert os.listdir(wheels.folder) == []


def test_a_failure_part_way_keeps_the_files_but_writes_no_list(wheels):
    wheels.server.routes["/cudnn.whl"] = lambda request, handler: (200, {}, b"not a zip")
    wheels.manifest[1].update(sha256=hashlib.sha256(b"not a zip").hexdigest(), size=9)
    with pytest.raises(zipfile.BadZipFile):
        acceleration.prepare_gpu(wheels.root)
    assert "libcublas.so.12" in os.listdir(wheels.folder)
    assert not any(name in os.listdir(wheels.folder) for name in ("ready.json", "nvidia-cudnn-cu12.whl.part"))


def test_http_error(wheels):
    wheels.manifest[0]["url"] = wheels.server.url("/missing.whl")
    with pytest.raises(RuntimeError, match="^The download from 127.0.0.1 failed: "
                                           "HTTP Error 404: Not Found$"):
        acceleration.prepare_gpu(wheels.root)
    assert os.listdir(wheels.folder) == []


def test_cancelled_setup(wheels):
    lease = Lease()
    lease.cancel_after = 2
    with pytest.raises(RuntimeError, match=f"^{CANCELLED}$"):
        acceleration.prepare_gpu(wheels.root, lease)
    assert os.listdir(wheels.folder) == []


# --- Worker environment -----------------------------------------------------------

def test_cpu_environment(monkeypatch):
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "32")
    monkeypatch.setenv("PYTHONUTF8", "0")
    before = dict(os.environ)
    env = acceleration.child_environment("/nowhere", "cpu", 3)
    assert os.environ == before
    changed = {k: v for k, v in env.items() if before.get(k) != v}
    assert changed == {"QUORVANE_DEVICE": "cpu", "QUORVANE_CPU_THREADS": "3", "OMP_NUM_THREADS": "3",
                       "MKL_NUM_THREADS": "3", "OPENBLAS_NUM_THREADS": "1", "PYTHONUTF8": "1"}
    assert set(before) <= set(env)


@pytest.mark.parametrize("library_path", ["/opt/lib", None])
def test_cuda_environment_puts_the_libraries_first(wheels, monkeypatch, library_path):
    if library_path is None:
        monkeypatch.delenv("LD_LIBRARY_PATH", raising=False)
    else:
        monkeypatch.setenv("LD_LIBRARY_PATH", library_path)
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    lease = Lease()
    env = acceleration.child_environment(wheels.root, "cuda", 4, lease)
    folder = wheels.folder
    assert env["QUORVANE_GPU_LIBRARY_DIR"] == folder
    assert env["PATH"] == f"{folder}:/usr/bin:/bin"
    # an empty element would make the loader search the working folder
    assert env["LD_LIBRARY_PATH"] == (f"{folder}:{library_path}" if library_path else folder)
    assert (env["QUORVANE_DEVICE"], env["QUORVANE_CPU_THREADS"]) == ("cuda", "4")
    assert os.path.isfile(os.path.join(folder, "ready.json"))
    assert lease.messages  # the setup reported its progress on the lease
