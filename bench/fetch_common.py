"""Shared parts of the runtime download and extraction benchmarks: the
build of the test driver that calls the launcher's `download` and `extract`."""

import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUORVANE_BUILD_DIR", os.path.join(REPO, "build"))
TOOL = os.path.join(BUILD, "launcher", "launcher_fetch_tool")
sys.path.insert(0, os.path.join(REPO, "tools"))
from launcher_build import build  # noqa: E402


def build_tool():
    """The release build of the driver that calls `download` and `extract`."""
    build("launcher_fetch_tool")
    return TOOL


def mib(size):
    return f"{size / 1048576:.1f} MiB"
