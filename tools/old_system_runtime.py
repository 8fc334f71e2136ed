"""A CPython 3.13 runtime archive that runs on Debian 11 (glibc 2.31), for the
clean-system test that installs the real speech packages there.

The portable runtime that the launcher fetches cannot be downloaded here, and
the machine's own CPython builds need a newer C library than Debian 11's. So
CPython 3.13 is built from Debian's own source package (the release that
carries it) inside a minimal Debian 11 tree, against that tree's C library
and its OpenSSL, libffi, zlib, bzip2 and xz, which even a minimal install
has, then packed in the runtime's shape: one top folder `python`, with
`bin/python3`, `venv` and `ensurepip`. The interpreter is linked statically
with its own library, so the tree works wherever it is unpacked.

    from old_system_runtime import runtime_archive
    path, sha256 = runtime_archive()        # cached; built when missing (minutes)

    python tools/old_system_runtime.py

Building needs root (chroot, an overlay mount) and Debian's mirror; the
archive is kept under ~/.cache/quorvane-tests/.
"""

import fcntl
import glob
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

from debian_root import debian_mirror, fresh_system
from digests import sha256_file
from pack_runtime import pack

SUITE = "bullseye"
# The Debian release whose source package of CPython 3.13 is built.
SOURCE_SUITE = "trixie"
SOURCE_PACKAGE = "python3.13"
BUILD_PACKAGES = ["gcc", "make", "libc6-dev", "libssl-dev", "zlib1g-dev", "libffi-dev",
                  "libbz2-dev", "liblzma-dev"]
VERSION = 1
CACHE = os.path.join(os.path.expanduser("~"), ".cache", "quorvane-tests")
CHROOT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
              "DEBIAN_FRONTEND": "noninteractive"}


def _source_tarball(folder):
    """Downloads the source package with a private apt configuration (the
    machine's own stays as it is) and returns its upstream tarball."""
    lists, archives = os.path.join(folder, "lists"), os.path.join(folder, "cache")
    os.makedirs(os.path.join(lists, "partial"))
    os.makedirs(os.path.join(archives, "archives", "partial"))
    sources = os.path.join(folder, "sources.list")
    with open(sources, "w") as f:
        f.write(f"deb-src {debian_mirror()} {SOURCE_SUITE} main\n")
    options = ["-q", "-o", f"Dir::Etc::SourceList={sources}", "-o", "Dir::Etc::SourceParts=/nonexistent",
               "-o", f"Dir::State::Lists={lists}", "-o", f"Dir::Cache={archives}"]
    subprocess.run(["apt-get", *options, "update"], check=True, stdout=subprocess.DEVNULL)
    download = os.path.join(folder, "source")
    os.makedirs(download)
    subprocess.run(["apt-get", *options, "source", "--download-only", SOURCE_PACKAGE], check=True,
                   cwd=download, stdout=subprocess.DEVNULL)
    [tarball] = glob.glob(os.path.join(download, "*.orig.tar.*[!c]"))
    return tarball


def _in_root(root, script, log):
    subprocess.run([shutil.which("chroot"), root, "/bin/sh", "-ec", script], env=CHROOT_ENV,
                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, check=True)


def _build(work, archive):
    tarball = _source_tarball(os.path.join(work, "apt"))
    log_path = os.path.join(work, "build.log")
    with open(log_path, "wb") as log, fresh_system(SUITE, os.path.join(work, "system")) as root:
        resolv = os.path.join(root, "etc", "resolv.conf")
        if os.path.lexists(resolv):
            os.unlink(resolv)
        shutil.copyfile("/etc/resolv.conf", resolv)
        with open(os.path.join(root, "etc", "apt", "sources.list"), "w") as f:
            f.write(f"deb {debian_mirror()} {SUITE} main\n")
        try:
            _in_root(root, "apt-get -q update && apt-get -q install -y --no-install-recommends "
                     + " ".join(BUILD_PACKAGES), log)
            with tarfile.open(tarball) as tar:
                top = tar.getnames()[0].split("/")[0]
                tar.extractall(os.path.join(root, "tmp"), filter="tar")
            _in_root(root, f"cd /tmp/{top} && ./configure --prefix=/python && make -j2 && make install",
                     log)
        except subprocess.CalledProcessError as error:
            raise RuntimeError(f"building CPython in {SUITE} failed; see {log_path}") from error
        pack(root, archive)


def _check(work, archive):
    """Unpack `archive` in another fresh tree and prove that its interpreter
    runs there, with the modules that venv, pip and the app need."""
    with fresh_system(SUITE, os.path.join(work, "check")) as root:
        with tarfile.open(archive) as tar:
            tar.extractall(os.path.join(root, "opt", "runtime"), filter="tar")
        done = subprocess.run(
            [shutil.which("chroot"), root, "/opt/runtime/python/bin/python3", "-I", "-c",
             "import sys, ssl, venv, ensurepip, zlib, bz2, lzma, ctypes; "
             "print(sys.prefix)"],
            env=CHROOT_ENV, capture_output=True, text=True)
    if done.returncode != 0 or done.stdout.strip() != "/opt/runtime/python":
        raise RuntimeError(f"the packed runtime does not run in {SUITE}: {done.stdout}{done.stderr}")


def runtime_archive():
    """Path and SHA-256 of the archive, built once and cached."""
    folder = os.path.join(CACHE, f"runtime-archive-{SUITE}-{SOURCE_PACKAGE}-v{VERSION}")
    archive = os.path.join(folder, "python.tar.gz")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another process may be building it
        if not os.path.exists(archive):
            with tempfile.TemporaryDirectory(prefix="build-", dir=folder) as work:
                _build(work, archive + ".new")
                _check(work, archive + ".new")
            os.replace(archive + ".new", archive)
    return archive, sha256_file(archive)


if __name__ == "__main__":
    path, digest = runtime_archive()
    print(path, os.path.getsize(path), digest)
    sys.exit(0)
