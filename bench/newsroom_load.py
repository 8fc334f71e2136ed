"""Benchmark: the reference newsroom under load, SQLite with one process
against PostgreSQL with two, over HTTPS on loopback.

    .venv/bin/python bench/newsroom_load.py [--rounds N] [--posts N] [--pages N]
                                            [--store-size N]

Load run: 200 simulated devices, each on its own keep-alive connection, post
`--posts` submissions of about 100 KB (an hour-long transcript with its
article) at random moments, together `--rate` posts a second (20 by default:
every device at its whole daily quota would send 1.2 a second), while 5
signed-in editors page through the review queue and open submissions,
`--pages` views each, one every 0.3 s. Then, on the same server, the
capacity run: every device posts once more, all at the same moment and
without pause, and the editors view pages without pause. The request counts
are fixed; the two set-ups run alternately (A B A B ...) on a fresh database
each round. Printed: requests per second, p50 and p99 latency per route
(min / median / max over the rounds), and the ratio PostgreSQL / SQLite of
the medians. Goal on the 2-core machine, for the paced run: p99 < 500 ms
for posts, < 200 ms for review pages, no error.

Large store (`--store-size`, default 10,000): that many pending submissions
of 100 KB each are written straight into each back end; then every kind of
page is timed 20 times. Goal: every page < 200 ms.

Everything runs on 127.0.0.1 and stops after a fixed number of requests.
"""

import argparse
import http.client
import json
import os
import secrets
import ssl
import statistics
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
for path in (os.path.join(REPO, "tests", "newsroom"), os.path.join(REPO, "tools"), REPO):
    if path not in sys.path:
        sys.path.insert(0, path)

from newsroom_helpers import (SUBMISSION, Editor, Newsroom, PostgresServer,  # noqa: E402
                              fingerprint, new_token, run_sql)

DEVICES = 200
EDITORS = 5
WORDS = ("council harbour road repairs market traders detour signs members vote april "
         "closure weeks mayor budget residents meeting said would the and of to a").split()


def transcript_submission(size=100_000):
    """A submission of about `size` bytes: timed segments of plain speech,
    one in seven marked for review, and the article."""
    value = json.loads(json.dumps(SUBMISSION))
    value["clientId"] = secrets.token_hex(16)
    segments, length, start = [], 0, 0.0
    rng = secrets.SystemRandom()
    while length < size:
        text = " ".join(rng.choice(WORDS) for _ in range(18)).capitalize() + "."
        review = rng.random() < 1 / 7
        segment = {"start": round(start, 3), "end": round(start + 4.8, 3), "text": text,
                   "review": review,
                   "reason": "One or more words have low model confidence." if review else "",
                   "probability": round(rng.uniform(0.3, 0.99), 4)}
        segments.append(segment)
        length += len(json.dumps(segment))
        start += 5.0
    value["transcript"]["segments"] = segments
    return value


def body_of(value):
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


class Connection:
    """HTTPS requests that are timed: on one keep-alive connection, as a
    browser sends them, or each on a new connection, as the app does."""

    def __init__(self, server, headers, keep_alive=True):
        parts = urllib.parse.urlsplit(server.url)
        self.address = parts.hostname, parts.port
        self.context = ssl.create_default_context(cafile=server.ca_file)
        self.headers = headers
        self.keep_alive = keep_alive
        self.connection = None

    def request(self, method, path, body=None):
        started = time.perf_counter()
        if self.connection is None:
            self.connection = http.client.HTTPSConnection(*self.address, context=self.context,
                                                          timeout=120)
        try:
            self.connection.request(method, path, body=body, headers=self.headers)
            answer = self.connection.getresponse()
            data = answer.read()
        except (OSError, http.client.HTTPException):
            self.close()
            raise
        if not self.keep_alive or answer.will_close:
            self.close()
        return answer.status, time.perf_counter() - started, data

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.times, self.errors = {}, []

    def add(self, route, status, seconds, good=(200, 201)):
        with self.lock:
            if status not in good:
                self.errors.append((route, status))
                return
            self.times.setdefault(route, []).append(seconds)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def paced(gap):
    """Sleeps before each request so that requests start at moments spaced
    by `gap()` seconds, whatever the answers took (no pause when 0)."""
    moment = time.perf_counter()

    def wait():
        nonlocal moment
        moment += gap()
        delay = moment - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
    return wait


def device_work(server, token, posts, recorder, bodies, start, rate):
    link = Connection(server, {"Authorization": "Bearer " + token,
                               "Content-Type": "application/json",
                               "User-Agent": "Quorvane-Transcriber/1.3.1"}, keep_alive=False)
    rng = secrets.SystemRandom()
    start.wait()
    wait = paced(lambda: rng.expovariate(rate / DEVICES) if rate else 0)
    try:
        for _ in range(posts):
            wait()
            value = bodies[secrets.randbelow(len(bodies))]
            value = dict(value, clientId=secrets.token_hex(16))
            try:
                status, seconds, _ = link.request("POST", "/api/v1/submissions",
                                                  body_of(value))
            except (OSError, http.client.HTTPException) as error:
                status, seconds = repr(error), 0.0
            recorder.add("POST /api/v1/submissions", status, seconds)
    finally:
        link.close()


def editor_work(server, cookie, views, recorder, start, gap):
    link = Connection(server, {"Cookie": cookie})
    start.wait()
    wait = paced(lambda: gap)
    try:
        page, last_ids = 1, []
        for view in range(views):
            wait()
            if view % 2 == 0 or not last_ids:
                try:
                    status, seconds, data = link.request("GET", f"/review?page={page}")
                except (OSError, http.client.HTTPException) as error:
                    recorder.add("GET /review?page=N", repr(error), 0.0)
                    continue
                recorder.add("GET /review?page=N", status, seconds)
                text = data.decode("utf-8", "replace")
                last_ids = [part.split('"', 1)[0]
                            for part in text.split('href="/review/')[1:]]
                page = page + 1 if 'rel="next"' in text else 1
            else:
                number = last_ids.pop(0)
                try:
                    status, seconds, _ = link.request("GET", f"/review/{number}")
                except (OSError, http.client.HTTPException) as error:
                    status, seconds = repr(error), 0.0
                recorder.add("GET /review/ID", status, seconds)
    finally:
        link.close()


def signed_in_cookie(server):
    person = Editor(server)
    person.sign_in()
    return "; ".join(f"{c.name}={c.value}" for c in person.cookies)


def approve_devices(server, tokens):
    now = time.time()
    for token in tokens:
        server.sql("INSERT INTO devices (fingerprint, approved_by, approved_at, expires_at) "
                   "VALUES (?, 1, ?, ?)", fingerprint(token), now, now + 86400)


def start_server(kind, postgres, scratch, round_number, extra=()):
    data = os.path.join(scratch, f"{kind}-{round_number}")
    if kind == "sqlite":
        return Newsroom(data, extra=extra)
    return Newsroom(data, database=postgres.new_database(), workers=2, extra=extra)


def load_round(kind, postgres, scratch, round_number, posts, views, bodies, rate):
    """(paced run, capacity run) on a new server and database."""
    server = start_server(kind, postgres, scratch, round_number,
                          extra=["--daily-quota", str(posts + 10)])
    try:
        tokens = [new_token() for _ in range(DEVICES)]
        approve_devices(server, tokens)
        # Something to page through from the start.
        seed = Connection(server, {"Authorization": "Bearer " + tokens[0],
                                   "Content-Type": "application/json"})
        for _ in range(3):
            seed.request("POST", "/api/v1/submissions",
                         body_of(dict(bodies[0], clientId=secrets.token_hex(16))))
        seed.close()
        cookies = [signed_in_cookie(server) for _ in range(EDITORS)]
        paced_run = run_load(server, tokens, cookies, posts, views, bodies, rate, 0.3)
        capacity = run_load(server, tokens, cookies, 1, views // 4, bodies, 0, 0)
        return paced_run, capacity
    finally:
        server.stop()


def run_load(server, tokens, cookies, posts, views, bodies, rate, gap):
    recorder, start = Recorder(), threading.Event()
    workers = [threading.Thread(target=device_work,
                                args=(server, token, posts, recorder, bodies, start, rate))
               for token in tokens]
    workers += [threading.Thread(target=editor_work,
                                 args=(server, cookie, views, recorder, start, gap))
                for cookie in cookies]
    for worker in workers:
        worker.start()
    began = time.perf_counter()
    start.set()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - began
    count = sum(len(times) for times in recorder.times.values())
    return {"rate": count / elapsed, "errors": recorder.errors,
            "routes": {route: (percentile(times, 0.5), percentile(times, 0.99), len(times))
                       for route, times in recorder.times.items()}}


def spread(values, unit=1.0, digits=1):
    values = [value * unit for value in values]
    return (f"{min(values):.{digits}f} / {statistics.median(values):.{digits}f} / "
            f"{max(values):.{digits}f}")


def report_load(results, title):
    kinds = list(results)
    print(f"\n{title} (min / median / max over the rounds)")
    for kind in kinds:
        runs = results[kind]
        errors = sum(len(run["errors"]) for run in runs)
        print(f"  {kind}: {spread([run['rate'] for run in runs])} requests/s, "
              f"{errors} errors")
        for run in runs:
            for route, status in run["errors"][:3]:
                print(f"    error: {route}: {status}")
        for route in sorted(runs[0]["routes"]):
            p50 = [run["routes"][route][0] for run in runs]
            p99 = [run["routes"][route][1] for run in runs]
            count = runs[0]["routes"][route][2]
            print(f"    {route:26} p50 {spread(p50, 1000)} ms   p99 {spread(p99, 1000)} ms"
                  f"   ({count} requests a round)")
    base, other = kinds
    print(f"\n  ratio {other} / {base} of the medians:")
    rate = (statistics.median(r["rate"] for r in results[other])
            / statistics.median(r["rate"] for r in results[base]))
    print(f"    requests/s {rate:.2f}")
    for route in sorted(results[base][0]["routes"]):
        for label, index in (("p50", 0), ("p99", 1)):
            ratio = (statistics.median(r["routes"][route][index] for r in results[other])
                     / statistics.median(r["routes"][route][index] for r in results[base]))
            print(f"    {route:26} {label} {ratio:.2f}")


def fill(server, count, bodies):
    """`count` pending submissions of about 100 KB, written straight into
    the back end through the site's own store."""
    from newsroom.migrations import transcript_parts
    from newsroom.store import connect_store
    store = connect_store("" if server.database.endswith(".sqlite3") else server.database,
                          server.data)
    tokens = [new_token() for _ in range(DEVICES)]
    approve_devices(server, tokens)
    try:
        done = 0
        while done < count:
            with store.transaction() as db:
                for _ in range(min(500, count - done)):
                    value = dict(bodies[done % len(bodies)], clientId=secrets.token_hex(16))
                    content = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
                    row = db.one(
                        "INSERT INTO submissions (device, client_id, creator, received, "
                        "title, excerpt, event, recording, source, content) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                        fingerprint(tokens[done % DEVICES]), value["clientId"],
                        value["creator"], time.time(), value["article"]["title"],
                        value["article"]["summary"][:280], value["article"]["event"],
                        "Council meeting", "local recording", content)
                    for part, text in enumerate(transcript_parts(value)):
                        db.run("INSERT INTO transcript_parts (submission, part, content) "
                               "VALUES (?, ?, ?)", row["id"], part, text)
                    done += 1
    finally:
        store.close()
    if server.database.endswith(".sqlite3"):
        run_sql(server.database, "ANALYZE")
    else:
        run_sql(server.database, "VACUUM ANALYZE submissions")


def large_store(kind, postgres, scratch, count, bodies, tries=20):
    server = start_server(kind, postgres, scratch, "large")
    try:
        began = time.perf_counter()
        fill(server, count, bodies)
        print(f"  {kind}: wrote {count} submissions in {time.perf_counter() - began:.0f} s")
        cookie = signed_in_cookie(server)
        link = Connection(server, {"Cookie": cookie})
        (newest,), = server.sql("SELECT MAX(id) FROM submissions")
        run_sql(server.database, "UPDATE submissions SET status = 'approved', decided_at = ? "
                "WHERE id <= 60", time.time())
        last = -(-count // 50)
        routes = {"GET /review (page 1)": "/review",
                  f"GET /review?page={last // 2}": f"/review?page={last // 2}",
                  f"GET /review?page={last} (last)": f"/review?page={last}",
                  "GET /review/ID (100 KB)": f"/review/{newest}",
                  "GET / (published)": "/",
                  "GET /review?state=approved": "/review?state=approved"}
        timings = {}
        for route, path in routes.items():
            times, sizes = [], []
            for _ in range(tries):
                status, seconds, data = link.request("GET", path)
                assert status == 200, (route, status)
                times.append(seconds)
                sizes.append(len(data))
            timings[route] = (times, max(sizes))
        link.close()
        return timings
    finally:
        server.stop()


def report_large(results, count):
    print(f"\nPages with {count} pending submissions of 100 KB "
          "(min / median / max of 20 requests, ms; page size)")
    for kind, timings in results.items():
        print(f"  {kind}:")
        for route, (times, size) in timings.items():
            print(f"    {route:30} {spread(times, 1000)}   p99 "
                  f"{percentile(times, 0.99) * 1000:.1f}   {size / 1024:.0f} KiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--posts", type=int, default=3, help="posts per device")
    parser.add_argument("--pages", type=int, default=40, help="views per editor")
    parser.add_argument("--rate", type=float, default=20.0,
                        help="posts a second of all devices together in the paced run")
    parser.add_argument("--store-size", type=int, default=10_000)
    args = parser.parse_args()

    bodies = [transcript_submission() for _ in range(8)]
    print(f"submission size: {statistics.median(len(body_of(b)) for b in bodies) / 1000:.0f} KB;"
          f" {DEVICES} devices x {args.posts} posts, {EDITORS} editors x {args.pages} views")
    # Flushes to disk at every commit, as SQLite does.
    postgres = PostgresServer(durable=True)
    scratch = tempfile.mkdtemp(prefix="newsroom-bench-")
    try:
        results = {"sqlite, 1 process": [], "postgresql, 2 processes": []}
        capacity = {"sqlite, 1 process": [], "postgresql, 2 processes": []}
        for number in range(args.rounds):
            for label, kind in (("sqlite, 1 process", "sqlite"),
                                ("postgresql, 2 processes", "postgresql")):
                outcome, most = load_round(kind, postgres, scratch, number, args.posts,
                                           args.pages, bodies, args.rate)
                results[label].append(outcome)
                capacity[label].append(most)
                print(f"  round {number + 1} {label}: paced {outcome['rate']:.1f} requests/s, "
                      f"capacity {most['rate']:.1f} requests/s, "
                      f"{len(outcome['errors']) + len(most['errors'])} errors", flush=True)
        report_load(results, f"Paced load run, {args.rate:g} posts/s offered")
        report_load(capacity, "Capacity run, everyone at once without pause")
        if args.store_size:
            large = {}
            for label, kind in (("sqlite, 1 process", "sqlite"),
                                ("postgresql, 2 processes", "postgresql")):
                large[label] = large_store(kind, postgres, scratch, args.store_size, bodies)
            report_large(large, args.store_size)
    finally:
        postgres.stop()
        import shutil
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
