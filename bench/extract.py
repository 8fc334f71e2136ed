"""Benchmark: extraction of a runtime-sized archive by the launcher's
`extract` against GNU tar's `tar -xzf` of the same archive, plus the peak
memory of `extract` for two archive sizes.

    .venv/bin/python bench/extract.py [--rounds N]

The archive is a packed CPython tree (tools/pack_runtime.py, with the
standard library's test suite: thousands of files and some links); the
larger one adds a 200 MiB incompressible file to the same tree. Both tools
write into fresh folders on the same file system, interleaved round by
round, warm cache.
Goal: at most 1.10 times tar's wall time; memory flat as the archive grows.
"""

import argparse
import os
import shutil
import tarfile
import tempfile

from fetch_common import build_tool, mib
from interleave import interleave, print_ratio, print_spread, run_process
from pack_runtime import runtime_archive


def bigger_archive(base, folder, extra=200 << 20):
    """`base` unpacked, a large incompressible file added, packed again."""
    path = os.path.join(folder, "bigger.tar.gz")
    tree = os.path.join(folder, "tree")
    with tarfile.open(base) as tar:
        tar.extractall(tree, filter="tar")
    with open(os.path.join(tree, "python", "lib", "large.bin"), "wb") as f:
        for _ in range(extra >> 20):
            f.write(os.urandom(1 << 20))
    with tarfile.open(path, "w:gz", compresslevel=1) as tar:
        tar.add(os.path.join(tree, "python"), arcname="python")
    shutil.rmtree(tree)
    return path


def compare(tool, archive, rounds, scratch):
    """Wall seconds of each tool per round, and the peak memory of `extract`."""
    def into_new_folder(name, argv):
        def run():
            target = tempfile.mkdtemp(prefix=name, dir=scratch)
            result = run_process([*argv, target], memory=True)
            shutil.rmtree(target)
            return result
        return run

    runs = interleave({
        "extract": into_new_folder("extract-", [tool, "extract", archive]),
        "tar -xzf": into_new_folder("tar-", ["tar", "-xzf", archive, "-C"]),
    }, rounds, warmup=1)
    walls = {name: [run.wall for run in result] for name, result in runs.items()}
    return walls, max(run.peak_kib for run in runs["extract"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    tool = build_tool()
    base, _ = runtime_archive(include_tests=True)
    with tempfile.TemporaryDirectory(prefix="bench-extract-") as scratch:
        with tarfile.open(base) as tar:
            entries = tar.getmembers()
        links = sum(1 for e in entries if e.issym() or e.islnk())
        print(f"runtime archive: {mib(os.path.getsize(base))} compressed, {len(entries)} entries "
              f"({links} links)")
        walls, peak = compare(tool, base, args.rounds, scratch)
        for name, values in walls.items():
            print_spread(name, values)
        print_ratio("extract / tar -xzf", walls["extract"], walls["tar -xzf"], goal="<= 1.10")

        bigger = bigger_archive(base, scratch)
        print(f"bigger archive: {mib(os.path.getsize(bigger))} compressed")
        big_walls, peak_big = compare(tool, bigger, max(3, args.rounds // 2), scratch)
        for name, values in big_walls.items():
            print_spread(name, values)
        print_ratio("extract / tar -xzf", big_walls["extract"], big_walls["tar -xzf"])
        print(f"peak memory of extract: {peak / 1024:.1f} MiB at {mib(os.path.getsize(base))}, "
              f"{peak_big / 1024:.1f} MiB at {mib(os.path.getsize(bigger))} "
              f"(ratio {peak_big / peak:.3f})")


if __name__ == "__main__":
    main()
