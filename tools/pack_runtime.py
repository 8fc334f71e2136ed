"""Pack a relocatable CPython install tree as a runtime archive.

The launcher's runtime archive is a gzip-compressed tar file with one top
folder `python` holding `bin/python3`, the standard library (with `venv` and
`ensurepip`, so `-m venv` gives an environment with pip) and the shared
libraries. Tests and benchmarks cannot download the real portable build, so
this builds the same shape from an installed CPython whose tree is
self-contained (a pyenv build, for instance): its files are copied, the
absolute library search paths that the build compiled into its ELF files are
rewritten to `$ORIGIN`-relative ones, and the tree is packed.

    from pack_runtime import runtime_archive
    path, sha256 = runtime_archive()            # cached, rebuilt when missing

    python tools/pack_runtime.py [--tests] [--output FILE]

The archive is cached under ~/.cache/quorvane-tests/ keyed by the source
interpreter's version, its flavour and this packer's version.
"""

import argparse
import glob
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile

from digests import sha256_file

PACKER_VERSION = 2
CACHE = os.path.join(os.path.expanduser("~"), ".cache", "quorvane-tests")
# Folders of the standard library that only its own test suite uses.
TEST_FOLDERS = {"test", "idlelib/idle_test", "tkinter/test", "unittest/test", "lib2to3/tests",
                "ctypes/test", "distutils/tests", "sqlite3/test"}


def find_prefix():
    """An installed CPython tree that can be moved: QUORVANE_TEST_PYTHON_PREFIX,
    else the newest pyenv build of 3.11 or later."""
    prefix = os.environ.get("QUORVANE_TEST_PYTHON_PREFIX")
    if prefix:
        return prefix
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = []
    for path in glob.glob(os.path.join(root, "versions", "3.*")):
        name = os.path.basename(path)
        parts = name.split(".")
        if len(parts) == 3 and all(p.isdigit() for p in parts) and int(parts[1]) >= 11:
            if _layout(path):
                candidates.append((tuple(int(p) for p in parts), path))
    return max(candidates)[1] if candidates else None


def _layout(prefix):
    """(interpreter name, library folder name) of an install tree, or None."""
    for binary in sorted(glob.glob(os.path.join(prefix, "bin", "python3.*"))):
        name = os.path.basename(binary)
        if name.count(".") == 1 and name[len("python3."):].isdigit():
            stdlib = os.path.join(prefix, "lib", name)
            if os.path.exists(os.path.join(stdlib, "os.py")) and \
                    os.path.isdir(os.path.join(stdlib, "ensurepip")):
                return name, name
    return None


def _elf_runpaths(data):
    """(file offset, length) of each DT_RUNPATH / DT_RPATH string of a 64-bit
    little-endian ELF file."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return []
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    loads, dynamic = [], None
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, _, _ = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == 1:
            loads.append((p_vaddr, p_offset, p_filesz))
        elif p_type == 2:
            dynamic = (p_offset, p_filesz)
    if dynamic is None:
        return []
    strtab, wanted = None, []
    for pos in range(dynamic[0], dynamic[0] + dynamic[1], 16):
        tag, value = struct.unpack_from("<qQ", data, pos)
        if tag == 0:
            break
        if tag == 5:
            strtab = value
        elif tag in (15, 29):  # DT_RPATH, DT_RUNPATH
            wanted.append(value)
    if strtab is None:
        return []
    base = next((off + strtab - vaddr for vaddr, off, size in loads
                 if vaddr <= strtab < vaddr + size), None)
    if base is None:
        return []
    found = []
    for offset in wanted:
        start = base + offset
        found.append((start, data.index(b"\0", start) - start))
    return found


def relocate(path, old_lib, relative):
    """Rewrite the search path `old_lib` in the ELF file at `path` to
    `$ORIGIN/relative`, in place (the new text is never longer)."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    changed = False
    for start, length in _elf_runpaths(bytes(data)):
        text = data[start:start + length].decode()
        entries = [f"$ORIGIN/{relative}" if e == old_lib else e for e in text.split(":")]
        new = ":".join(entries).replace("/.:", ":").encode()
        if new != text.encode():
            if len(new) > length:
                raise ValueError(f"{path}: new search path longer than the old one")
            data[start:start + length] = new + b"\0" * (length - len(new))
            changed = True
    if changed:
        mode = os.stat(path).st_mode
        os.chmod(path, mode | 0o200)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)


def build_tree(prefix, destination, include_tests=False):
    """Copy the interpreter tree of `prefix` to `destination`/python."""
    interpreter, libname = _layout(prefix)
    top = os.path.join(destination, "python")
    os.makedirs(os.path.join(top, "bin"))
    os.makedirs(os.path.join(top, "lib"))
    shutil.copy2(os.path.join(prefix, "bin", interpreter), os.path.join(top, "bin", interpreter))
    os.symlink(interpreter, os.path.join(top, "bin", "python3"))
    os.symlink("python3", os.path.join(top, "bin", "python"))
    for library in glob.glob(os.path.join(prefix, "lib", "libpython3*.so*")):
        target = os.path.join(top, "lib", os.path.basename(library))
        if os.path.islink(library):
            os.symlink(os.readlink(library), target)
        else:
            shutil.copy2(library, target)

    stdlib = os.path.join(prefix, "lib", libname)

    def ignore(folder, names):
        rel = os.path.relpath(folder, stdlib)
        # Bytecode caches and the static library for embedding are build
        # products that a runtime does not need.
        skipped = {"__pycache__"} | {n for n in names if n.endswith(".a")}
        if rel == "site-packages":
            skipped |= set(names)  # the interpreter's own third-party packages stay behind
        if not include_tests:
            skipped |= {n for n in names
                        if os.path.normpath(os.path.join(rel, n)) in TEST_FOLDERS}
        return skipped & set(names)

    shutil.copytree(stdlib, os.path.join(top, "lib", libname), symlinks=True, ignore=ignore)

    old_lib = os.path.join(prefix, "lib")
    relocate(os.path.join(top, "bin", interpreter), old_lib, "../lib")
    for library in glob.glob(os.path.join(top, "lib", "libpython3*.so*")):
        if not os.path.islink(library):
            relocate(library, old_lib, ".")
    for extension in glob.glob(os.path.join(top, "lib", libname, "lib-dynload", "*.so")):
        relocate(extension, old_lib, "../..")
    return top


def _normalize(info):
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.mtime = 1_700_000_000
    return info


def pack(tree_parent, archive):
    """Pack `tree_parent`/python into the .tar.gz file `archive`."""
    partial = archive + ".partial"
    with tarfile.open(partial, "w:gz", format=tarfile.PAX_FORMAT, compresslevel=6) as tar:
        tar.add(os.path.join(tree_parent, "python"), arcname="python", filter=_normalize)
    os.replace(partial, archive)


def check(archive):
    """Unpack `archive` somewhere new and prove its interpreter runs from there."""
    with tempfile.TemporaryDirectory(prefix="runtime-check-") as folder:
        with tarfile.open(archive) as tar:
            tar.extractall(folder, filter="tar")
        python = os.path.join(folder, "python", "bin", "python3")
        done = subprocess.run([python, "-I", "-c", "import sys, ssl, venv, ensurepip, zlib; "
                               "print(sys.prefix)"], capture_output=True, text=True)
        if done.returncode != 0 or done.stdout.strip() != os.path.join(folder, "python"):
            raise RuntimeError(f"packed runtime does not run from its new place: "
                               f"{done.stdout}{done.stderr}")


def runtime_archive(include_tests=False, prefix=None):
    """Path and SHA-256 of a packed runtime archive, built once and cached."""
    prefix = prefix or find_prefix()
    if prefix is None or _layout(prefix) is None:
        raise RuntimeError("no relocatable CPython install tree found; set "
                           "QUORVANE_TEST_PYTHON_PREFIX to one")
    version = os.path.basename(os.path.realpath(prefix))
    flavour = "tests" if include_tests else "plain"
    folder = os.path.join(CACHE, f"runtime-archive-{version}-{flavour}-v{PACKER_VERSION}")
    archive = os.path.join(folder, "python.tar.gz")
    if not os.path.exists(archive):
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="runtime-tree-", dir=folder) as work:
            build_tree(prefix, work, include_tests)
            pack(work, archive + ".new")
        check(archive + ".new")
        os.replace(archive + ".new", archive)
    return archive, sha256_file(archive)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", action="store_true",
                        help="keep the standard library's test suite (a bigger archive)")
    parser.add_argument("--prefix", help="install tree to pack (default: a pyenv build)")
    parser.add_argument("--output", help="copy the archive here")
    args = parser.parse_args()
    archive, digest = runtime_archive(args.tests, args.prefix)
    if args.output:
        shutil.copyfile(archive, args.output)
        archive = args.output
    print(f"{archive} {os.path.getsize(archive)} {digest}")


if __name__ == "__main__":
    main()
