"""Helpers of the download tests, under a name no other test folder uses."""

import hashlib
import os


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def rewrite_keeping_times(path):
    """Change a file's bytes in place and set its times back, as a hostile
    local user could: its inode, size and modification time stay the same."""
    before = os.stat(path)
    with open(path, "r+b") as file:
        file.write(b"evil")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
