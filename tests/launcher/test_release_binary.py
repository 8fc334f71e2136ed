"""The release launcher is one file that needs nothing at run time but the
C library: every library it uses is linked in, none is loaded later, and no
symbol of the C library newer than glibc 2.17 is required."""

import re
import subprocess

import pytest

from launcher_support import RELEASE, fixture_launcher

# The C library's own parts, present on every glibc system.
C_LIBRARY = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
             "ld-linux-x86-64.so.2"}


def readelf(*args):
    return subprocess.run(["readelf", "--wide", *args], check=True, capture_output=True,
                          text=True).stdout


@pytest.mark.parametrize("launcher", [RELEASE, fixture_launcher("offline")])
def test_needs_only_the_c_library_up_to_glibc_2_17(built, launcher):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("--dynamic", launcher))
    assert needed and set(needed) <= C_LIBRARY, needed

    imports = [line.split()[7] for line in readelf("--dyn-syms", launcher).splitlines()
               if " UND " in line and len(line.split()) > 7]
    versions = {tuple(int(n) for n in v.split(".")) for v in
                re.findall(r"@GLIBC_(\d+(?:\.\d+)+)", "\n".join(imports))}
    assert versions and max(versions) <= (2, 17), sorted(versions)[-3:]
    # Nothing is loaded later by name.
    names = {symbol.split("@")[0] for symbol in imports}
    assert not names & {"dlopen", "dlmopen"}, names & {"dlopen", "dlmopen"}
    data = open(launcher, "rb").read()
    for library in (b"libcurl.so", b"libmicrohttpd.so", b"libssl.so", b"libcrypto.so", b"libz.so"):
        assert library not in data, library


def test_starts_without_the_build_machines_libraries(built, tmp_path):
    """The version line, with an empty library search path and the loader
    told to bind every symbol at once: a missing one would stop it here."""
    done = subprocess.run([RELEASE, "-version"], capture_output=True, text=True,
                          env={"LD_BIND_NOW": "1", "LD_LIBRARY_PATH": str(tmp_path)})
    assert (done.returncode, done.stdout) == (0, "Quorvane Transcriber 1.4.0 linux/amd64\n")
