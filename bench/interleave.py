"""Interleaved measurement and reporting, shared by every benchmark.

The variants take turns, one run each per round (A B A B ...), so a change in
the machine's speed during the call (other work starting or ending) reaches
all of them alike. Each variant is summarised as min / median / max; it is
compared with its baseline by the ratio of the medians, and the ratios of
the rounds' own pairs show how far that ratio moved from round to round."""

import os
import statistics
import subprocess
import tempfile
import time
from dataclasses import dataclass


@dataclass
class Run:
    """One finished child process as the operating system accounted it."""
    wall: float        # seconds, from start to reaping
    cpu: float         # user + system seconds, its waited-for children included
    peak_kib: int      # largest resident set of it or a waited-for child; 0 unless asked
    out: str           # what it printed on standard output
    status: int        # exit status


# Linux carries the resident-set high-water mark of the process image that
# exec replaces into the new program's accounting, so a child started
# straight from this (large) interpreter would report at least our own peak.
# GNU time is small and starts the command itself, so its figure is the
# command's own.
PEAK = ["/usr/bin/time", "-f", "%M", "-o"]


def run_process(argv, env=None, cwd=None, check=True, memory=False):
    """Start `argv`, wait for it and return its Run; raises when it fails
    and `check` is set. `memory` measures its peak resident memory."""
    with tempfile.TemporaryDirectory(prefix="bench-run-") as folder:
        report = os.path.join(folder, "peak")
        command = [*PEAK, report, *argv] if memory else list(argv)
        with open(os.path.join(folder, "out"), "w+b") as out, \
                open(os.path.join(folder, "err"), "w+b") as err:
            start = time.perf_counter()
            child = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err)
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.perf_counter() - start
            child.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            printed = out.read().decode(errors="replace")
            complaint = err.read().decode(errors="replace")
        peak = 0
        if memory:
            with open(report) as f:
                # The last line: GNU time writes a note first when the command failed.
                peak = int(f.read().split()[-1])
    if check and child.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({child.returncode}): {printed}{complaint}")
    return Run(wall, usage.ru_utime + usage.ru_stime, peak, printed, child.returncode)


def interleave(variants, rounds, warmup=0, progress=False):
    """Run the callables of `variants` (name -> callable) in turn, one run
    of each per round, after `warmup` uncounted rounds. Returns name -> list
    of what the runs returned, in round order. `progress` prints a line
    after each round, for benchmarks whose rounds take minutes."""
    for _ in range(warmup):
        for measure in variants.values():
            measure()
    results = {name: [] for name in variants}
    for number in range(rounds):
        for name, measure in variants.items():
            results[name].append(measure())
        if progress:
            print(f"  round {number + 1}/{rounds} done", flush=True)
    return results


def spread(values):
    """(min, median, max) of `values`."""
    return min(values), statistics.median(values), max(values)


def ratio(values, baseline):
    """The ratio of the medians of `values` and `baseline`, with the lowest
    and highest ratio of one round's pair."""
    pairs = [a / b for a, b in zip(values, baseline)]
    return statistics.median(values) / statistics.median(baseline), min(pairs), max(pairs)


def print_spread(label, values, unit="ms", scale=1000.0, digits=1, width=38):
    low, middle, high = (value * scale for value in spread(values))
    print(f"{label:<{width}} min {low:9.{digits}f}   median {middle:9.{digits}f}   "
          f"max {high:9.{digits}f} {unit}   ({len(values)} runs)")


def print_ratio(label, values, baseline, goal=None, width=38):
    middle, low, high = ratio(values, baseline)
    aim = f"   goal {goal}" if goal else ""
    print(f"{'ratio ' + label:<{width}} {middle:.3f}   (per round: min {low:.3f}, "
          f"max {high:.3f}){aim}")
