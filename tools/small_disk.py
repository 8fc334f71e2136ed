"""A small file system of its own for tests of what a full disk does:
a tmpfs of a given size mounted on a folder (needs root)."""

import contextlib
import os
import subprocess


def can_mount():
    return os.geteuid() == 0


@contextlib.contextmanager
def small_disk(folder, size, read_only=False):
    """Mount a tmpfs of `size` bytes on `folder` (created when missing),
    writable by everyone like a user's own disk, and unmount it afterwards."""
    os.makedirs(folder, exist_ok=True)
    options = f"size={size},mode=0777" + (",ro" if read_only else "")
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)], check=True)
    try:
        yield str(folder)
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=False)


def fill(folder, leave=0):
    """Fill the file system of `folder` until at most `leave` bytes are free;
    returns the filler file's path."""
    path = os.path.join(folder, ".filler")
    with open(path, "ab") as filler:
        while True:
            free = os.statvfs(folder).f_bavail * os.statvfs(folder).f_frsize
            if free <= leave:
                break
            try:
                filler.write(b"\0" * min(free - leave, 1 << 20))
                filler.flush()
            except OSError:
                break
    return path
