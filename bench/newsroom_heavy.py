"""Benchmark: what one device posting the heaviest bodies does to everybody
else, and the first view of the longest transcript's review page.

    .venv/bin/python bench/newsroom_heavy.py [--rounds N] [--requests N]
                                             [--database sqlite|postgresql]

One newsroom (SQLite, one process, as `scripts/newsroom` runs it by
default; or PostgreSQL). Another client, an approved device on its own
keep-alive connection, asks for its connection state `--requests` times,
one request every 50 ms, and its latency is recorded:
- baseline "quiet": nobody else is using the site;
- "heavy posts": meanwhile a second process, one approved device, posts
  back to back, without pause, the heaviest body the website accepts (16 MiB
  minus a little: 100,000 segments with every member, a speaker label each)
  and the heaviest it refuses after decoding (16 MiB of one object with 1.3
  million members, refused when the object ends).
The two take turns (A B A B ...). Printed: the other client's p50, p90,
p99 and longest latency in each, min / median / max over the rounds, the ratio heavy / quiet
of the medians with the per-round ratios (goal: at most 2), and how many
heavy posts were answered (and how) while it measured.

Then the review page of the longest transcript the app makes (50,000
segments, all marked for review, with speakers) is opened 20 times: its
first part's time and size (goal: < 200 ms, < 2 MiB).
"""

import argparse
import json
import multiprocessing
import os
import secrets
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
for path in (os.path.join(REPO, "tests", "newsroom"), os.path.join(REPO, "tools"), HERE, REPO):
    if path not in sys.path:
        sys.path.insert(0, path)

from interleave import interleave, print_ratio, print_spread  # noqa: E402
from newsroom_helpers import Newsroom, PostgresServer, make_submission, new_token  # noqa: E402
from newsroom_load import Connection, approve_devices, percentile, signed_in_cookie  # noqa: E402

GAP = 0.05


def heaviest_accepted():
    """Just under 16 MiB: as many full segments as the bounds allow."""
    segments = [{"start": i * 0.864, "end": i * 0.864 + 0.8, "text": "word word word",
                 "review": i % 2 == 0, "reason": "Low confidence in this passage.",
                 "probability": 0.3141, "speaker": f"Speaker {i % 10 + 1}"}
                for i in range(100_000)]
    value = make_submission(transcript__segments=segments, transcript__speakers=10)
    body = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
    assert len(body) < 16 << 20, len(body)
    return body


def heaviest_refused():
    """16 MiB of one object of 1.3 million members: decoded in full, then
    refused for its members."""
    members = ",".join(f'"k{i}":{i % 10}' for i in range(1_300_000))
    body = ("{" + members + "}").encode()
    body += b" " * ((16 << 20) - len(body) - 1)
    assert len(body) < 16 << 20
    return body


def post_forever(url_and_ca, token, stop, counts):
    """The heavy device: posts its two bodies in turn until told to stop."""
    class Server:
        url, ca_file = url_and_ca
    link = Connection(Server, {"Authorization": "Bearer " + token,
                               "Content-Type": "application/json"}, keep_alive=False)
    accepted, refused = heaviest_accepted(), heaviest_refused()
    assert accepted.startswith(b'{"clientId":"')
    number = 0
    while not stop.is_set():
        if number % 2 == 0:     # a new job each time, so that each one is stored
            body = accepted[:13] + secrets.token_hex(16).encode() + accepted[45:]
        else:
            body = refused
        status, _, _ = link.request("POST", "/api/v1/submissions", body)
        counts[status] = counts.get(status, 0) + 1
        number += 1


def measure(server, token, requests, heavy):
    """The other client's latencies (seconds), with or without the heavy
    device posting meanwhile; and the heavy device's answers."""
    spawn = multiprocessing.get_context("spawn")
    stop = spawn.Event()
    manager = spawn.Manager()
    counts = manager.dict()
    poster = None
    if heavy:
        poster = spawn.Process(
            target=post_forever, args=((server.url, server.ca_file), heavy, stop, counts))
        poster.start()
        time.sleep(3)           # its bodies built and the first one on its way
    link = Connection(server, {"Authorization": "Bearer " + token})
    times = []
    try:
        due = time.perf_counter()
        for _ in range(requests):
            due += GAP
            status, seconds, _ = link.request("GET", "/api/v1/submissions")
            assert status == 200, status
            times.append(seconds)
            time.sleep(max(0.0, due - time.perf_counter()))
    finally:
        link.close()
        stop.set()
        if poster is not None:
            poster.join(120)
        answers = dict(counts)
        manager.shutdown()
    return times, answers


def review_page(server, tries=20):
    token = new_token()
    approve_devices(server, [token])
    reason = "One or more words have low model confidence."
    segments = [{"start": i * 1.728, "end": i * 1.728 + 1.7, "text": "word " * 6,
                 "review": True, "reason": reason, "probability": 0.3141,
                 "speaker": f"Speaker {i // 7 % 3 + 1}"} for i in range(50000)]
    body = json.dumps(make_submission(transcript__segments=segments, transcript__speakers=3),
                      ensure_ascii=False).encode()
    link = Connection(server, {"Authorization": "Bearer " + token,
                               "Content-Type": "application/json"})
    status, _, answer = link.request("POST", "/api/v1/submissions", body)
    assert status == 201, answer
    number = json.loads(answer)["id"]
    page = Connection(server, {"Cookie": signed_in_cookie(server)})
    times, size = [], 0
    for _ in range(tries):
        status, seconds, data = page.request("GET", f"/review/{number}")
        assert status == 200
        times.append(seconds)
        size = len(data)
    return len(body), times, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--database", choices=("sqlite", "postgresql"), default="sqlite")
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="bench-newsroom-heavy-")
    postgres = PostgresServer(durable=True) if args.database == "postgresql" else None
    server = Newsroom(os.path.join(scratch, "site"), extra=["--daily-quota", "100000"],
                      database=postgres.new_database() if postgres else "")
    try:
        quiet_token, heavy_token = new_token(), new_token()
        approve_devices(server, [quiet_token, heavy_token])
        print(f"newsroom on {args.database}; heavy bodies: accepted "
              f"{len(heaviest_accepted()) / (1 << 20):.1f} MiB, refused "
              f"{len(heaviest_refused()) / (1 << 20):.1f} MiB; {os.cpu_count()} cores, "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
        heavy_answers = {}

        def quiet():
            return measure(server, quiet_token, args.requests, None)[0]

        def heavy():
            times, counts = measure(server, quiet_token, args.requests, heavy_token)
            for status, count in counts.items():
                heavy_answers[status] = heavy_answers.get(status, 0) + count
            return times

        results = interleave({"quiet": quiet, "heavy posts": heavy}, args.rounds,
                             progress=True)
        print(f"\nthe other client's connection checks ({args.requests} a round, "
              f"one every {GAP * 1000:.0f} ms):")
        summary = {}
        for name, rounds in results.items():
            summary[name] = {}
            for label, share in (("p50", 0.5), ("p90", 0.9), ("p99", 0.99), ("max", 1.0)):
                summary[name][label] = [percentile(times, share) for times in rounds]
                print_spread(f"  {name} {label}", summary[name][label])
        for label in ("p50", "p90", "p99", "max"):
            print_ratio(f"heavy / quiet {label}", summary["heavy posts"][label],
                        summary["quiet"][label], goal="<= 2")
        print(f"heavy device's answers while measured: {dict(sorted(heavy_answers.items()))}")

        size, times, page = review_page(server)
        print(f"\nreview page of a {size / (1 << 20):.1f} MiB transcript of 50,000 segments: "
              f"{page / 1024:.0f} KiB")
        print_spread("  first view", times)
    finally:
        server.stop()
        if postgres:
            postgres.stop()
    print(f"load at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
