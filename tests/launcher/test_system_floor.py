"""A first start on a system whose C library is older than the speech
packages need: the launcher says so in one sentence and ends as a failed
start before it downloads or installs anything. The release launcher runs
as built; the C library's answer to gnu_get_libc_version is replaced by a
preloaded shim, as an older system would give it."""

import os
import subprocess

import pytest

from launcher_support import COMPLETE, INSTALLING, lines

SHIM = r"""
const char *gnu_get_libc_version(void) { return "%s"; }
"""

BELOW = ("this system's C library is glibc 2.27, and the speech engine needs glibc 2.28 or newer "
         "(Debian 10, Ubuntu 20.04, Fedora 29, RHEL 8 or later)")


def libc_reporting(folder, version):
    """A shared object that makes the C library report `version`."""
    source, library = os.path.join(folder, "shim.c"), os.path.join(folder, "libc-%s.so" % version)
    with open(source, "w") as f:
        f.write(SHIM % version)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source], check=True)
    return library


def failure_lines(machine, error, dialog):
    expected = ["Setup could not finish: " + error + ". Your original recordings have not been changed."]
    if dialog:
        expected += [error, "", "Details: " + machine.path("setup.log")]
    return expected


@pytest.mark.parametrize("args", [[], ["-setup-only"]])
def test_a_first_start_below_the_floor_says_so_before_any_download(machine, tmp_path, args):
    preload = {"LD_PRELOAD": libc_reporting(str(tmp_path), "2.27")}
    result = machine.run(*args, env=preload)
    assert result.returncode == 1
    assert lines(result.stdout) == failure_lines(machine, BELOW, dialog=not args)
    assert machine.read("last-error.txt").decode() == BELOW
    assert machine.dialogs() == ([] if args else
                                 [["--error", "--text=" + BELOW + "\n\nDetails: " + machine.path("setup.log")]])
    # Nothing fetched, installed or shown: no runtime, no staging folder, no page.
    assert not [name for name in os.listdir(machine.root) if name.startswith("runtime-")]
    assert machine.calls() == [] and machine.browser_calls() == []


def test_the_floor_itself_and_an_installed_environment_go_on(machine, tmp_path):
    # An environment installed earlier is not judged again.
    machine.install()
    below = {"LD_PRELOAD": libc_reporting(str(tmp_path), "2.27")}
    result = machine.run(env=below)
    assert (result.returncode, lines(result.stdout)) == (0, [COMPLETE])
    # A system at the floor installs.
    os.unlink(machine.marker)
    at = {"LD_PRELOAD": libc_reporting(str(tmp_path), "2.28")}
    result = machine.run(env=at)
    assert (result.returncode, lines(result.stdout)) == (0, [INSTALLING, COMPLETE])
    assert [c["purpose"] for c in machine.calls()] == ["app", "pip", "app"]
