"""Benchmark: the launcher's `download` of a 300 MiB body from a loopback
HTTPS server against `curl -o` of the same address, split into its causes,
plus the peak memory of `download` for two body sizes.

    .venv/bin/python bench/download.py [--rounds N]

Variants, interleaved round by round:

  download          the launcher's download: transfer, file writes, SHA-256
  transfer alone    the same program and code path with the SHA-256 update
                    turned into a no-op (a link-time wrapper, built here), so
                    it fails the final digest check by design
  digest alone      SHA-256 of the same 300 MiB in 1 MiB updates with the
                    same OpenSSL, in one process, no transfer
  curl -o           the baseline: curl writing the same body to the same file

download / curl -o is the figure with the goal (at most 1.05); transfer
alone / curl -o is the cost of our transfer code, and (download - transfer
alone) / digest alone is the share of the digest the hashing thread failed
to hide behind the transfer. Both clients fetch from the same server
(tools/https_server.py with a test certificate authority, trusted through
SSL_CERT_FILE) and write to the same file system.
"""

import argparse
import dataclasses
import hashlib
import os
import shlex
import subprocess
import sys
import tempfile

from fetch_common import BUILD, build_tool, mib
from https_server import HttpsServer
from interleave import interleave, print_ratio, print_spread, run_process
from testca import make_ca

BLOCK = hashlib.sha256(b"bench").digest() * 32768  # 1 MiB
CHECKSUM_FAILED = "runtime checksum verification failed"

# Turns the launcher's SHA-256 updates of body slots (1 MiB each) into no-ops.
# Small updates pass through, so a TLS library linked into the same program
# still hashes its handshake.
SKIP_DIGEST = r"""
#include <stddef.h>
int __real_EVP_DigestUpdate(void *context, const void *data, size_t count);
int __wrap_EVP_DigestUpdate(void *context, const void *data, size_t count) {
  if (count >= 256 * 1024) return 1;
  return __real_EVP_DigestUpdate(context, data, count);
}
"""

# SHA-256 of `size` bytes fed in 1 MiB updates, as the launcher's hashing
# thread does; hashlib calls the same OpenSSL digest. Prints the seconds the
# hashing took, without the interpreter's start.
DIGEST_ALONE = """
import hashlib, sys, time
start = time.perf_counter()
block = hashlib.sha256(b"bench").digest() * 32768
left = int(sys.argv[1])
digest = hashlib.sha256()
while left > 0:
    digest.update(block[:min(left, len(block))])
    left -= len(block)
digest.hexdigest()
print(time.perf_counter() - start)
"""


def body_route(size):
    def route(request, handler):
        def chunks():
            left = size
            while left > 0:
                yield BLOCK[:min(left, len(BLOCK))]
                left -= len(BLOCK)
        return 200, {"Content-Length": str(size)}, chunks()
    return route


def digest(size):
    h = hashlib.sha256()
    left = size
    while left > 0:
        h.update(BLOCK[:min(left, len(BLOCK))])
        left -= len(BLOCK)
    return h.hexdigest()


def build_without_digest(scratch):
    """The download driver linked again with the SHA-256 update wrapped, from
    the link command the build itself uses."""
    source = os.path.join(scratch, "skip_digest.c")
    with open(source, "w") as f:
        f.write(SKIP_DIGEST)
    wrapper = os.path.join(scratch, "skip_digest.o")
    subprocess.run(["cc", "-O2", "-c", source, "-o", wrapper], check=True)
    commands = subprocess.run(["ninja", "-C", BUILD, "-t", "commands", "launcher/launcher_fetch_tool"],
                              check=True, capture_output=True, text=True).stdout.splitlines()
    link = commands[-1]
    program = os.path.join(scratch, "fetch_tool_without_digest")
    if "-o launcher/launcher_fetch_tool" not in link:
        raise SystemExit(f"unexpected link command of the download driver: {link}")
    link = link.replace("-o launcher/launcher_fetch_tool",
                        f"-o {shlex.quote(program)} {shlex.quote(wrapper)} "
                        "-Wl,--wrap=EVP_DigestUpdate")
    subprocess.run(link, shell=True, cwd=BUILD, check=True)
    return program


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    tool = build_tool()
    large, small = 300 << 20, 30 << 20
    with tempfile.TemporaryDirectory(prefix="bench-download-") as scratch:
        without_digest = build_without_digest(scratch)
        ca = make_ca(os.path.join(scratch, "ca"))
        env = dict(os.environ, SSL_CERT_FILE=ca.ca_file)
        for name in ("HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"):
            env.pop(name, None)
        routes = {"/large": body_route(large), "/small": body_route(small)}
        with HttpsServer(ca, routes) as server:
            expected = {"/large": digest(large), "/small": digest(small)}
            target = os.path.join(scratch, "runtime.tar.gz")

            # Every client runs under the same memory measurement, so the
            # small cost of measuring falls on all of them alike.
            def fetched(argv, check=True):
                run = run_process(argv, env, check=check, memory=True)
                size = os.path.getsize(target)
                os.unlink(target)
                if size != large:
                    raise SystemExit(f"{argv[0]} wrote {size} bytes, not {large}")
                return run

            def transfer_alone():
                run = fetched([without_digest, "download", server.url("/large"), target,
                               expected["/large"]], check=False)
                if run.out.strip() != CHECKSUM_FAILED:
                    raise SystemExit("the driver without digest did not skip the digest: "
                                     + run.out.strip())
                return run

            def digest_alone():
                run = run_process([sys.executable, "-c", DIGEST_ALONE, str(large)])
                return dataclasses.replace(run, wall=float(run.out))

            variants = {
                "download": lambda: fetched([tool, "download", server.url("/large"), target,
                                             expected["/large"]]),
                "transfer alone (no digest)": transfer_alone,
                "digest alone": digest_alone,
                "curl -o": lambda: fetched(["curl", "-sS", "-o", target, "--cacert", ca.ca_file,
                                            server.url("/large")]),
            }
            runs = interleave(variants, args.rounds, warmup=1)
            small_peaks = []
            for _ in range(3):
                run = run_process([tool, "download", server.url("/small"), target,
                                   expected["/small"]], env, memory=True)
                small_peaks.append(run.peak_kib)
                os.unlink(target)

    wall = {name: [run.wall for run in result] for name, result in runs.items()}
    curl = wall["curl -o"]
    print(f"body: {mib(large)} over HTTPS from 127.0.0.1; {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f} at the end")
    for name, values in wall.items():
        print_spread(name, values)
    print_ratio("download / curl -o", wall["download"], curl, goal="<= 1.05")
    print_ratio("transfer alone / curl -o", wall["transfer alone (no digest)"], curl)
    print_ratio("digest alone / curl -o", wall["digest alone"], curl)
    hidden = [(d - t) / h for d, t, h in zip(wall["download"], wall["transfer alone (no digest)"],
                                             wall["digest alone"])]
    print_spread("digest share not hidden", hidden, unit="of digest alone", scale=1, digits=2)
    cpu = {name: [run.cpu for run in result] for name, result in runs.items()}
    for name in ("download", "transfer alone (no digest)", "curl -o"):
        print_spread(f"{name} CPU", cpu[name])
    print_ratio("CPU download / curl -o", cpu["download"], cpu["curl -o"])
    print_ratio("CPU transfer alone / curl -o", cpu["transfer alone (no digest)"], cpu["curl -o"])
    small_peak = max(small_peaks)
    large_peak = max(run.peak_kib for run in runs["download"])
    print(f"peak memory of download: {small_peak / 1024:.1f} MiB at {mib(small)}, "
          f"{large_peak / 1024:.1f} MiB at {mib(large)} (ratio {large_peak / small_peak:.3f})")


if __name__ == "__main__":
    main()
