"""Archive extraction with containment, on archives that Python's tarfile
writes in the ustar, PAX and GNU forms."""

import gzip
import io
import os
import stat
import tarfile

import pytest

USTAR, PAX, GNU = tarfile.USTAR_FORMAT, tarfile.PAX_FORMAT, tarfile.GNU_FORMAT


def F(name, data=b"", mode=0o644):
    return ("file", name, data, mode)


def D(name, mode=0o700):
    return ("dir", name, None, mode)


def S(name, target):
    return ("symlink", name, target, 0o777)


def H(name, target):
    return ("link", name, target, 0o644)


def X(name, kind, data=b""):
    """An entry of another kind: tarfile's type byte, with optional data."""
    return ("other", name, (kind, data), 0o644)


def build(entries, fmt=PAX, pax_headers=None):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt, pax_headers=pax_headers or {}) as tar:
        for kind, name, value, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode = mode
            info.mtime = 1_700_000_000
            data = None
            if kind == "file":
                info.size = len(value)
                data = io.BytesIO(value)
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
            elif kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, value
            elif kind == "link":
                info.type, info.linkname = tarfile.LNKTYPE, value
            else:
                info.type, payload = value
                if payload:
                    info.size = len(payload)
                    data = io.BytesIO(payload)
            tar.addfile(info, data)
    return raw.getvalue()


@pytest.fixture
def box(tmp_path):
    """The destination `box/stage` (the staging folder), with its parent `box`
    watched for anything that escapes."""
    stage = tmp_path / "box" / "stage"
    stage.mkdir(parents=True)
    return stage


def listing(folder):
    """Every path under `folder`, relative, with links shown as `-> text`."""
    found = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            found.append(f"{rel} -> {os.readlink(path)}" if os.path.islink(path) else rel)
    return sorted(found)


@pytest.fixture
def extract(run_tool, box, tmp_path):
    """extract(tar bytes or entries, compress=True, umask=0o022) -> result text;
    asserts that nothing appeared beside the destination."""
    def run(archive, compress=True, umask=0o022, fmt=PAX):
        if isinstance(archive, list):
            archive = build(archive, fmt)
        path = tmp_path / "runtime.tar.gz"
        path.write_bytes(gzip.compress(archive) if compress else archive)
        beside = sorted(os.listdir(box.parent))
        result = run_tool("extract", str(path), str(box), umask=umask)
        assert sorted(os.listdir(box.parent)) == beside
        assert sorted(os.listdir(tmp_path)) == ["box", "runtime.tar.gz"]
        return result
    return run


RUNTIME = [
    D("python"), D("python/bin", 0o755),
    F("python/bin/python3.13", b"\x7fELF interpreter", 0o755),
    S("python/bin/python3", "python3.13"),
    S("python/bin/python", "python3"),
    F("python/lib/libpython3.13.so.1.0", b"library", 0o755),
    S("python/lib/libpython3.13.so", "libpython3.13.so.1.0"),
    F("python/lib/python3.13/" + "long-folder-name/" * 8 + "module.py", b"print('hi')\n"),
    S("python/lib/short", "python3.13/" + "long-folder-name/" * 8 + "module.py"),
    H("python/bin/python3-hard", "python/bin/python3.13"),
    F("python/share/setuid-tool", b"#!/bin/sh\n", 0o4755),
    F("python/share/private", b"secret", 0o600),
]


@pytest.mark.parametrize("fmt", [USTAR, PAX, GNU], ids=["ustar", "pax", "gnu"])
def test_runtime_tree_in_every_form(extract, box, fmt):
    entries = RUNTIME if fmt != USTAR else [
        e for e in RUNTIME if len(e[1]) < 100 and len(str(e[2])) < 100]
    assert extract(entries, fmt=fmt) == "ok"
    python = box / "python"
    assert (python / "bin/python3.13").read_bytes() == b"\x7fELF interpreter"
    assert os.readlink(python / "bin/python3") == "python3.13"
    assert (python / "bin/python").read_bytes() == b"\x7fELF interpreter"
    assert os.path.samefile(python / "bin/python3-hard", python / "bin/python3.13")
    # Folders are 0755 whatever the archive says; files keep only their
    # permission bits; all before the umask.
    assert stat.S_IMODE(python.stat().st_mode) == 0o755
    assert stat.S_IMODE((python / "bin/python3.13").stat().st_mode) == 0o755
    assert stat.S_IMODE((python / "share/setuid-tool").stat().st_mode) == 0o755
    assert stat.S_IMODE((python / "share/private").stat().st_mode) == 0o600
    if fmt != USTAR:
        assert (python / "lib/short").read_bytes() == b"print('hi')\n"


def test_umask_reduces_modes(extract, box):
    assert extract([F("python/bin/tool", b"x", 0o777)], umask=0o027) == "ok"
    assert stat.S_IMODE((box / "python").stat().st_mode) == 0o750
    assert stat.S_IMODE((box / "python/bin/tool").stat().st_mode) == 0o750


UNSAFE = "unsafe archive path"


@pytest.mark.parametrize("entries, result, after", [
    # names
    ([F("python/../../x", b"x")], UNSAFE, []),
    ([F("/python/bin/tool", b"t")], "ok", ["python", "python/bin", "python/bin/tool"]),
    ([F("..foo", b"f")], "ok", ["..foo"]),
    ([D(".")], "ok", []),
    ([D("./")], "ok", []),
    ([F("a/" + "../" * 40 + "etc/passwd", b"x")], UNSAFE, []),
    ([F("python/ok", b"1"), F("../../../../../../tmp/x", b"x"), F("python/never", b"2")],
     UNSAFE, ["python", "python/ok"]),
    # kinds that are skipped, after their name is checked
    ([X("python/dev/null", tarfile.CHRTYPE), F("python/after", b"a")], "ok",
     ["python", "python/after"]),
    ([X("../dev", tarfile.CHRTYPE)], UNSAFE, []),
    ([X("python/blk", tarfile.BLKTYPE), X("python/fifo", tarfile.FIFOTYPE)], "ok", []),
    ([X("python/contiguous", tarfile.CONTTYPE, b"data" * 300), F("python/next", b"n")], "ok",
     ["python", "python/next"]),
    # symbolic links
    ([S("python/lib/libz.so", "libz.so.1")], "ok",
     ["python", "python/lib", "python/lib/libz.so -> libz.so.1"]),
    ([S("python/lib/libz.so", "/usr/lib/libz.so")], "unsafe symlink", []),
    ([S("python/bin/up", "../../..")], UNSAFE, []),
    ([S("python/bin/up", "../..")], "ok", ["python", "python/bin", "python/bin/up -> ../.."]),
    ([S("top", "..")], UNSAFE, []),
    ([S("a", "b/../../x")], UNSAFE, []),
    # hard links
    ([H("python/x", "../x")], UNSAFE, []),
    ([F("python/a", b"a"), H("python/b", "/python/a")], "ok", ["python", "python/a", "python/b"]),
    # duplicates and order
    ([F("python/f", b"first"), F("python/f", b"second")], "ok", ["python", "python/f"]),
    ([F("python/lib/x", b"x"), D("python/lib"), D("python")], "ok",
     ["python", "python/lib", "python/lib/x"]),
])
def test_entry_table(extract, box, entries, result, after):
    assert extract(entries) == result
    if after is not None:
        assert [p for p in listing(box)] == after


def test_second_regular_file_wins(extract, box):
    assert extract([F("python/f", b"first version", 0o600), F("python/f", b"second", 0o755)]) == "ok"
    assert (box / "python/f").read_bytes() == b"second"
    assert stat.S_IMODE((box / "python/f").stat().st_mode) == 0o600  # an existing file keeps its mode


def test_duplicate_symlink_fails_with_file_exists(extract, box):
    assert extract([S("python/l", "a"), S("python/l", "b")]) == \
        f"symlink b {box}/python/l: file exists"


def test_hard_link_in_a_missing_folder(extract, box):
    assert extract([F("python/a", b"a"), H("python/missing/b", "python/a")]) == \
        f"link {box}/python/a {box}/python/missing/b: no such file or directory"


def test_hard_link_to_a_missing_source(extract, box):
    assert extract([D("python"), H("python/b", "python/nothing")]) == \
        f"link {box}/python/nothing {box}/python/b: no such file or directory"


def test_hard_link_to_a_symlink_links_the_symlink(extract, box):
    assert extract([F("python/real", b"r"), S("python/l", "real"), H("python/h", "python/l")]) == "ok"
    assert os.readlink(box / "python/h") == "real"
    assert os.lstat(box / "python/h").st_ino == os.lstat(box / "python/l").st_ino


def test_regular_file_through_an_inside_symlink_is_written_at_its_target(extract, box):
    assert extract([F("python/real", b"old"), S("python/l", "real"), F("python/l", b"new")]) == "ok"
    assert os.readlink(box / "python/l") == "real"
    assert (box / "python/real").read_bytes() == b"new"


def test_old_style_nul_type(extract, box):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=USTAR) as tar:
        for name, data in (("python/old-dir/", None), ("python/old-file", b"v7 data")):
            info = tarfile.TarInfo(name)
            info.type = tarfile.AREGTYPE
            info.mode = 0o644
            if data:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data else None)
    assert extract(raw.getvalue()) == "ok"
    assert (box / "python/old-dir").is_dir()
    assert (box / "python/old-file").read_bytes() == b"v7 data"


@pytest.mark.parametrize("headers, result", [
    ({"comment": "built by the runtime project"}, "ok"),
    ({"path": "../../outside"}, UNSAFE),
])
def test_pax_global_header_is_checked_then_skipped(extract, box, headers, result):
    archive = build([F("python/f", b"f")], PAX, pax_headers=headers)
    assert extract(archive) == result
    if result == "ok":
        assert listing(box) == ["python", "python/f"]


# Hostile archives: every link is harmless by the text rule on its own, but
# together they point out of the destination.
@pytest.mark.parametrize("entries", [
    [S("a", "."), S("a/b", ".."), F("b/escaped", b"x")],
    [S("a", "."), S("c", "a/.."), F("c/escaped", b"x")],
    [S("a", "."), S("a/b", ".."), D("b/escaped")],
    [S("a", "."), S("a/b", ".."), S("b/escaped", "x")],
    [S("a", "."), S("a/b", ".."), H("h", "b/stage-sibling")],
    [S("a", "."), S("a/b", ".."), F("b/stage/inside-again", b"x")],
    [S("python/lib/up", "../.."), H("up", "python/lib/up")],
], ids=["file", "link-parent", "folder", "symlink", "hard-link", "round-trip", "hard-link-moves"])
def test_link_chains_never_reach_outside(extract, box, entries):
    (box.parent / "stage-sibling").write_text("outside")
    assert extract(entries) == UNSAFE
    assert sorted(os.listdir(box.parent)) == ["stage", "stage-sibling"]
    (box.parent / "stage-sibling").unlink()


@pytest.mark.parametrize("entries, result", [
    ([F("python", b"a file"), F("python/bin/x", b"x")], "mkdir {box}/python: not a directory"),
    ([D("python/bin"), F("python/bin", b"x")], "open {box}/python/bin: is a directory"),
    ([F("./", b"x")], "open {box}: is a directory"),
    ([F("python/x", b"x"), D("python/x/y")], "mkdir {box}/python/x: not a directory"),
])
def test_file_system_errors_name_the_path(extract, box, entries, result):
    assert extract(entries) == result.format(box=box)


GOOD = build([F("python/bin/python3", b"x" * 100_000, 0o755), F("python/z", b"z")])


@pytest.mark.parametrize("archive, compress, result, created", [
    (b"this is not gzip", False, "gzip: invalid header", []),
    (GOOD, False, "gzip: invalid header", []),  # a plain tar file
    (b"", False, "gzip: empty file", []),
    (gzip.compress(GOOD)[:200], False, "unexpected EOF", None),
    (GOOD[:700], True, "unexpected EOF", ["python", "python/bin", "python/bin/python3"]),
    (GOOD[:300], True, "unexpected EOF", []),
    (b"\x01" * 1024, True, "tar: invalid header", []),
])
def test_damaged_archives(extract, box, archive, compress, result, created):
    assert extract(archive, compress=compress) == result
    if created is not None:
        assert listing(box) == created


def test_corrupt_gzip_data(extract, box):
    data = bytearray(gzip.compress(GOOD))
    data[10] = 0x07  # the first deflate block: final, of the reserved type
    assert extract(bytes(data), compress=False) == "gzip: invalid block type"
    assert listing(box) == []


def test_missing_archive(run_tool, tmp_path):
    assert run_tool("extract", str(tmp_path / "none.tar.gz"), str(tmp_path)) == \
        f"open {tmp_path}/none.tar.gz: no such file or directory"


def test_partial_file_stays_after_a_cut(extract, box):
    archive = build([F("python/big", bytes(range(256)) * 4000)])
    assert extract(archive[:512 * 3 + 20000]) == "unexpected EOF"
    assert (box / "python/big").stat().st_size > 0
