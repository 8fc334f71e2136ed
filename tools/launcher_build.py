"""The launcher's release build folder, configured and brought up to date on
demand, for tests and benchmarks that run what it builds."""

import os
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUORVANE_BUILD_DIR", os.path.join(REPO, "build"))


def build(*targets):
    """Configure BUILD when it has never been, then build `targets` (all
    targets when none is named)."""
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    command = ["cmake", "--build", BUILD]
    for target in targets:
        command += ["--target", target]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return BUILD
