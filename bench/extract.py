"""Benchmark: extraction of a runtime-sized archive by the launcher's
`extract` against GNU tar's `tar -xzf` of the same archive, plus the peak
memory of `extract` for two archive sizes.

    .venv/bin/python bench/extract.py [--runs N]

The archive is a packed CPython tree (tools/pack_runtime.py, with the
standard library's test suite: thousands of files and some links); the
larger one adds a 200 MiB incompressible file to the same tree. Both tools
write into fresh folders on the same file system, alternating, warm cache.
Goal: at most 1.10 times tar's wall time; memory flat as the archive grows.
"""

import argparse
import os
import shutil
import tarfile
import tempfile

from fetch_common import build_tool, measure, median, mib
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


def compare(tool, archive, runs, scratch):
    times = {"extract": [], "tar -xzf": []}
    peaks = []
    for i in range(runs):
        order = ["extract", "tar -xzf"] if i % 2 == 0 else ["tar -xzf", "extract"]
        for name in order:
            target = os.path.join(scratch, f"{name.split()[0]}-{i}")
            os.mkdir(target)
            if name == "extract":
                wall, peak = measure([tool, "extract", archive, target])
                peaks.append(peak)
            else:
                wall, _ = measure(["tar", "-xzf", archive, "-C", target])
            times[name].append(wall)
            shutil.rmtree(target)
    return median(times["extract"]), median(times["tar -xzf"]), max(peaks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    tool = build_tool()
    base, _ = runtime_archive(include_tests=True)
    with tempfile.TemporaryDirectory(prefix="bench-extract-") as scratch:
        with tarfile.open(base) as tar:
            entries = tar.getmembers()
        links = sum(1 for e in entries if e.issym() or e.islnk())
        print(f"runtime archive: {mib(os.path.getsize(base))} compressed, {len(entries)} entries "
              f"({links} links)")
        ours, tar_time, peak = compare(tool, base, args.runs, scratch)
        print(f"extract   {ours * 1000:8.1f} ms (median of {args.runs})")
        print(f"tar -xzf  {tar_time * 1000:8.1f} ms")
        print(f"ratio extract / tar -xzf: {ours / tar_time:.3f}  (goal <= 1.10)")

        bigger = bigger_archive(base, scratch)
        ours_big, tar_big, peak_big = compare(tool, bigger, max(3, args.runs // 2), scratch)
        print(f"bigger archive: {mib(os.path.getsize(bigger))} compressed: extract "
              f"{ours_big * 1000:.1f} ms, tar -xzf {tar_big * 1000:.1f} ms, "
              f"ratio {ours_big / tar_big:.3f}")
        print(f"peak memory of extract: {peak / 1024:.1f} MiB at {mib(os.path.getsize(base))}, "
              f"{peak_big / 1024:.1f} MiB at {mib(os.path.getsize(bigger))} "
              f"(ratio {peak_big / peak:.3f})")


if __name__ == "__main__":
    main()
