"""Minimal Debian root file systems ("minbase", nothing else installed) for
running the launcher as on a freshly installed machine, under chroot.

    from debian_root import debian_root, fresh_system
    root = debian_root("bullseye")       # cached; made with debootstrap when missing
    with fresh_system("bullseye", scratch) as root:
        ...                              # a writable copy; the cached tree stays as it is

    python tools/debian_root.py bullseye bookworm

The packages come from the Debian mirror that apt on this machine is
configured with. Trees are kept under QUORVANE_CHROOT_CACHE (default:
"quorvane-chroots" in the temporary folder, so every checkout and CI run on
the machine shares them) and made once, by one process at a time; a tree is
only used once its debootstrap run has finished. Making one needs root and
takes a few minutes.
"""

import contextlib
import fcntl
import glob
import os
import shutil
import subprocess
import sys
import tempfile

CACHE = os.environ.get("QUORVANE_CHROOT_CACHE",
                       os.path.join(tempfile.gettempdir(), "quorvane-chroots"))


def debian_mirror():
    """The first Debian archive URI of the apt sources (one-line and deb822
    forms), or None."""
    uris = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            lines = open(path, encoding="utf-8").read().splitlines()
        except OSError:
            continue
        for line in lines:
            words = [w for w in line.split() if not (w.startswith("[") or w.endswith("]") or "=" in w)]
            if len(words) >= 3 and words[0] == "deb":
                uris.append((words[1], words[2]))
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        try:
            stanzas = open(path, encoding="utf-8").read().split("\n\n")
        except OSError:
            continue
        for stanza in stanzas:
            fields = {}
            for line in stanza.splitlines():
                if ":" in line and not line.startswith(("#", " ")):
                    name, value = line.split(":", 1)
                    fields[name.strip().lower()] = value.split()
            if "deb" in fields.get("types", []):
                for uri in fields.get("uris", []):
                    for suite in fields.get("suites", []):
                        uris.append((uri, suite))
    # The main archive, not the security archive or a third party's.
    for uri, suite in uris:
        if "-security" not in suite and "/" not in suite and \
                os.path.exists("/usr/share/debootstrap/scripts/" + suite.split("-")[0]):
            return uri.rstrip("/")
    return None


def available():
    """Why minimal roots cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "making and entering a chroot needs root"
    if shutil.which("chroot") is None:
        return "chroot is not installed"
    if shutil.which("debootstrap") is None:
        return "debootstrap is not installed (scripts/install-deps installs it)"
    if debian_mirror() is None:
        return "no Debian mirror in the apt sources"
    return None


def debian_root(suite):
    """The path of a finished minbase tree of `suite`, made when missing."""
    root = os.path.join(CACHE, suite)
    done = os.path.join(CACHE, suite + ".done")
    if os.path.exists(done):
        return root
    why = available()
    if why:
        raise RuntimeError(why)
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, suite + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another process may be making it
        if os.path.exists(done):
            return root
        shutil.rmtree(root, ignore_errors=True)
        log = os.path.join(CACHE, suite + ".log")
        with open(log, "wb") as out:
            made = subprocess.run(
                ["nice", "-n", "5", "debootstrap", "--variant=minbase", suite, root, debian_mirror()],
                stdout=out, stderr=subprocess.STDOUT)
        if made.returncode != 0:
            raise RuntimeError("debootstrap %s failed; see %s" % (suite, log))
        open(done, "w").close()
    return root


@contextlib.contextmanager
def fresh_system(suite, scratch):
    """A writable root of `suite` under the folder `scratch`: an overlay on
    the cached tree (a full copy where overlays cannot be mounted), removed
    afterwards, so that no run sees what another one left."""
    lower = debian_root(suite)
    upper, work, merged = (os.path.join(scratch, name) for name in ("upper", "work", "root"))
    for folder in (upper, work, merged):
        os.makedirs(folder)
    mounted = subprocess.run(
        ["mount", "-t", "overlay", "overlay", "-o",
         "lowerdir=%s,upperdir=%s,workdir=%s" % (lower, upper, work), merged],
        capture_output=True).returncode == 0
    if not mounted:
        os.rmdir(merged)
        subprocess.run(["cp", "-a", lower, merged], check=True)
    try:
        yield merged
    finally:
        if mounted:
            subprocess.run(["umount", merged], check=True)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    for name in sys.argv[1:]:
        print(debian_root(name))
