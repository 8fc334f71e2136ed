"""Shared parts of the runtime download and extraction benchmarks: the
build of the test driver, and timing one child process with its peak memory."""

import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUORVANE_BUILD_DIR", os.path.join(REPO, "build"))
TOOL = os.path.join(BUILD, "launcher", "launcher_fetch_tool")
sys.path.insert(0, os.path.join(REPO, "tools"))
from launcher_build import build  # noqa: E402


def build_tool():
    """The release build of the driver that calls `download` and `extract`."""
    build("launcher_fetch_tool")
    return TOOL


def measure(argv, env=None):
    """(wall seconds, peak resident KiB) of one run of `argv`, which must succeed."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    out = child.stdout.read().decode()
    err = child.stderr.read().decode()
    child.stdout.close()
    child.stderr.close()
    if child.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({child.returncode}): {out}{err}")
    return wall, usage.ru_maxrss


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def mib(size):
    return f"{size / 1048576:.1f} MiB"
