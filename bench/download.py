"""Benchmark: the launcher's `download` of a 300 MiB body from a loopback
HTTPS server against `curl -o` of the same address, plus the peak memory of
`download` for two body sizes.

    .venv/bin/python bench/download.py [--runs N]

Both clients fetch from the same server (tools/https_server.py with a test
certificate authority, trusted through SSL_CERT_FILE), alternating, and write
to the same file system. Goal: at most 1.05 times curl's wall time; memory
flat as the body grows. `download` also computes SHA-256 while it writes,
which `curl -o` does not; a second baseline, `curl -o` followed by
`sha256sum` of the file, shows what that costs on this machine.
"""

import argparse
import hashlib
import os
import tempfile

from fetch_common import build_tool, measure, median, mib
from https_server import HttpsServer
from testca import make_ca

BLOCK = hashlib.sha256(b"bench").digest() * 32768  # 1 MiB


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    tool = build_tool()
    large, small = 300 << 20, 30 << 20
    with tempfile.TemporaryDirectory(prefix="bench-download-") as scratch:
        ca = make_ca(os.path.join(scratch, "ca"))
        env = dict(os.environ, SSL_CERT_FILE=ca.ca_file)
        for name in ("HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"):
            env.pop(name, None)
        routes = {"/large": body_route(large), "/small": body_route(small)}
        with HttpsServer(ca, routes) as server:
            expected = {"/large": digest(large), "/small": digest(small)}
            target = os.path.join(scratch, "runtime.tar.gz")
            times = {"download": [], "curl -o": [], "curl -o; sha256sum": []}
            peaks = {"/large": [], "/small": []}
            for i in range(args.runs):
                order = ["download", "curl -o", "curl -o; sha256sum"]
                if i % 2:
                    order.reverse()
                for name in order:
                    if name == "download":
                        wall, peak = measure([tool, "download", server.url("/large"), target,
                                              expected["/large"]], env)
                        peaks["/large"].append(peak)
                    elif name == "curl -o":
                        wall, _ = measure(["curl", "-sS", "-o", target, "--cacert", ca.ca_file,
                                           server.url("/large")], env)
                    else:
                        wall, _ = measure(["sh", "-c", 'curl -sS -o "$1" --cacert "$2" "$3" && '
                                           'sha256sum "$1"', "sh", target, ca.ca_file,
                                           server.url("/large")], env)
                    times[name].append(wall)
                    os.unlink(target)
            for _ in range(3):
                _, peak = measure([tool, "download", server.url("/small"), target,
                                   expected["/small"]], env)
                peaks["/small"].append(peak)
                os.unlink(target)
    ours, curl = median(times["download"]), median(times["curl -o"])
    print(f"body: {mib(large)} over HTTPS from 127.0.0.1")
    print(f"download  {ours * 1000:8.1f} ms (median of {args.runs})")
    print(f"curl -o   {curl * 1000:8.1f} ms")
    hashed = median(times["curl -o; sha256sum"])
    print(f"curl -o; sha256sum {hashed * 1000:8.1f} ms")
    print(f"ratio download / curl -o: {ours / curl:.3f}  (goal <= 1.05)")
    print(f"ratio download / (curl -o; sha256sum): {ours / hashed:.3f}")
    small_peak, large_peak = max(peaks["/small"]), max(peaks["/large"])
    print(f"peak memory of download: {small_peak / 1024:.1f} MiB at {mib(small)}, "
          f"{large_peak / 1024:.1f} MiB at {mib(large)} (ratio {large_peak / small_peak:.3f})")


if __name__ == "__main__":
    main()
