"""The build step that embeds the payload: a release payload folder must hold
exactly the twelve files; the built launcher writes them out byte for byte."""

import os
import shutil
import subprocess

import pytest

from launcher_support import REPO

SCRIPT = os.path.join(REPO, "cmake", "embed_payload.cmake")
NAMES = sorted(os.listdir(os.path.join(REPO, "payload")))


def embed(folder, output, release=True):
    argv = ["cmake", "-DPAYLOAD_DIR=" + folder, "-DOUTPUT=" + output]
    if release:
        argv.append("-DREQUIRED_NAMES=" + ",".join(NAMES))
    return subprocess.run(argv + ["-P", SCRIPT], capture_output=True, text=True)


def test_release_payload_holds_the_twelve_names():
    assert len(NAMES) == 12


@pytest.mark.parametrize("change, message", [
    (None, None),
    ("missing", "payload: missing"),
    ("extra file", "payload: unexpected file"),
    ("extra folder", "payload: unexpected folder"),
])
def test_release_check(tmp_path, change, message):
    folder = str(tmp_path / "payload")
    shutil.copytree(os.path.join(REPO, "payload"), folder,
                    ignore=shutil.ignore_patterns("__pycache__"))
    if change == "missing":
        os.unlink(os.path.join(folder, "rewrite.py"))
    elif change == "extra file":
        open(os.path.join(folder, "notes.txt"), "w").close()
    elif change == "extra folder":
        os.mkdir(os.path.join(folder, "__pycache__"))
    result = embed(folder, str(tmp_path / "out.cpp"))
    if message is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0 and message in result.stderr
        # A fixture build takes any folder as it is.
        assert embed(folder, str(tmp_path / "fixture.cpp"), release=False).returncode == 0


DUMP = r"""
#include <cstdio>
#include "payload.h"
int main() {
  for (const PayloadFile& file : payloadFiles()) {
    std::printf("%s %zu\n", file.name, file.size);
    std::fwrite(file.data, 1, file.size, stdout);
  }
}
"""


def test_bytes_and_order_survive(tmp_path):
    folder = tmp_path / "payload"
    folder.mkdir()
    files = {"b.bin": bytes(range(256)) * 3 + b"\0", "a.txt": b"", "B-upper": b"x\r\n"}
    for name, data in files.items():
        (folder / name).write_bytes(data)
    generated = tmp_path / "out.cpp"
    assert embed(str(folder), str(generated), release=False).returncode == 0
    (tmp_path / "dump.cpp").write_text(DUMP)
    program = str(tmp_path / "dump")
    subprocess.run(["c++", "-std=c++20", "-I", os.path.join(REPO, "launcher"), str(generated),
                    os.path.join(REPO, "launcher", "payload.cpp"), str(tmp_path / "dump.cpp"),
                    "-o", program], check=True)
    expected = b"".join(b"%s %d\n%s" % (name.encode(), len(files[name]), files[name])
                        for name in sorted(files))
    assert subprocess.run([program], capture_output=True, check=True).stdout == expected
