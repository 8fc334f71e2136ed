"""The setup progress page over real HTTP while a start runs: routes,
headers, the status document at each step, time-outs and the stop."""

import http.client
import json
import os
import re
import resource
import socket
import contextlib
import subprocess
import sys
import time
import urllib.parse

import pytest

from launcher_support import COMPLETE, CREATING, INSTALLING, lines
from waiting import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))


def request(port, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request(method, path, body=body)
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, data


def document(message):
    return (json.dumps({"done": False, "message": message}, ensure_ascii=False,
                       separators=(",", ":")) + "\n").encode()


def partial_request(port, path):
    client = socket.create_connection(("127.0.0.1", port))
    client.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % path).encode())
    return client


@pytest.mark.slow
def test_page_during_a_start(machine):
    machine.install(environment=False, marker=None)
    release = str(machine.tmp / "release")
    launcher = subprocess.Popen(
        [machine.launcher, "-runtime-root", machine.root],
        env=dict(machine.env, STANDIN_PROBE_PAGE="1", STANDIN_APP_WAIT=release),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_until(lambda: [c["purpose"] for c in machine.calls()] == ["venv", "pip", "app"], 20,
                   what="venv, pip and the app to run")
        [browser] = machine.browser_calls()
        url = browser["argv"][0]
        assert browser["argv"] == [url] and browser["streams"] == ["/dev/null"] * 3
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+/[0-9a-f]{48}", url)
        parsed = urllib.parse.urlsplit(url)
        port, page = parsed.port, parsed.path

        # The status each child saw while it ran.
        assert [c["status"].encode() for c in machine.calls()] == [
            document(CREATING), document(INSTALLING), document(COMPLETE)]

        for method in ("GET", "POST", "PUT"):
            status, headers, body = request(port, method, page + "?x=1", body=b"" if method != "GET" else None)
            assert status == 200
            assert headers["content-type"] == "text/html; charset=utf-8"
            assert headers["cache-control"] == "no-store"
            text = body.decode()
            assert text.startswith("<!doctype html>") and '<meta charset="utf-8">' in text
            assert "<title>Quorvane setup</title>" in text
            assert '<p id="status">Starting…</p>' in text
            assert "<h1>Quorvane Transcriber</h1>" in text

        status, headers, body = request(port, "DELETE", page + "/status")
        assert (status, headers["content-type"], headers["cache-control"]) == (200, "application/json", "no-store")
        assert body == document(COMPLETE)

        for path in (page + "/", "/status", "/", page + "/status/", page.upper()):
            status, headers, body = request(port, "GET", path)
            assert status == 404, path
            assert headers["content-type"].startswith("text/plain")

        for unclean, clean in ((page + "/./status", page + "/status"), ("/x/.." + page, page),
                               ("/" + page + "?a=b", page + "?a=b")):
            status, headers, _ = request(port, "GET", unclean)
            assert (status, headers["location"]) == (301, clean), unclean

        # A client that never finishes its headers is dropped after 5 seconds;
        # the page keeps answering meanwhile.
        slow = partial_request(port, page)
        slow.settimeout(20)
        started = time.time()
        assert request(port, "GET", page + "/status")[0] == 200
        received = b""
        while chunk := slow.recv(1024):
            received += chunk
        assert received == b""
        assert time.time() - started > 4

        # The page's own script shows the latest sentence and keeps it after the stop.
        client = subprocess.Popen(["node", os.path.join(HERE, "page_client.js"),
                                   "http://127.0.0.1:%d" % port, page, "6"],
                                  stdout=subprocess.PIPE, text=True)

        seen = []
        for line in client.stdout:
            seen.append(json.loads(line[len("text:"):]))
            if seen[-1] == COMPLETE:
                break
        # A connection in the middle of a request does not hold up the stop.
        pending = partial_request(port, page)
        released = time.time()
        open(release, "w").close()
        out, err = launcher.communicate(timeout=20)
        assert time.time() - released < 4
        pending.close()
    finally:
        if launcher.poll() is None:
            open(release, "w").close()
            launcher.kill()
            launcher.wait()

    assert launcher.returncode == 0
    assert lines(out) == [CREATING, INSTALLING, COMPLETE]
    assert url not in out.decode() and page[1:] not in machine.read("setup.log").decode()
    with socket.socket() as refused:
        try:
            refused.connect(("127.0.0.1", port))
            raise AssertionError("the port still accepts connections")
        except ConnectionRefusedError:
            pass

    rest = client.communicate(timeout=20)[0].splitlines()
    assert client.returncode == 0, rest
    assert rest and all(json.loads(line[len("text:"):]) == COMPLETE for line in rest)


def test_each_start_draws_a_new_page_path(machine):
    machine.install(marker=None)
    urls = []
    for _ in range(2):
        assert machine.run().returncode == 0
        os.unlink(machine.marker)
        urls.append(machine.browser_calls()[-1]["argv"][0])
    assert urllib.parse.urlsplit(urls[0]).path != urllib.parse.urlsplit(urls[1]).path


def raw_exchange(port, data, timeout=10):
    """Sends `data` as it is and returns everything until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as client:
        client.sendall(data)
        received = b""
        while chunk := client.recv(65536):
            received += chunk
    return received


@pytest.mark.slow
def test_page_holds_against_slow_and_hostile_local_clients(machine):
    machine.install(environment=False, marker=None)
    release = str(machine.tmp / "release")
    launcher = subprocess.Popen(
        [machine.launcher, "-runtime-root", machine.root],
        env=dict(machine.env, STANDIN_APP_WAIT=release),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    flood = []
    try:
        wait_until(machine.browser_calls, 20, what="the page address")
        parsed = urllib.parse.urlsplit(machine.browser_calls()[0]["argv"][0])
        port, page = parsed.port, parsed.path
        own = "127.0.0.1:%d" % port

        # Only the page's own address is served: a rebound DNS name gets nothing.
        for host, status in ((own, 200), ("localhost:%d" % port, 200),
                             ("rebound.example:%d" % port, 404), ("127.0.0.1", 404)):
            answer = raw_exchange(port, ("GET %s/status HTTP/1.1\r\nHost: %s\r\n\r\n"
                                         % (page, host)).encode())
            assert answer.startswith(b"HTTP/1.1 %d " % status), (host, answer[:80])
            if status == 404:
                assert b"Setup" not in answer and b"message" not in answer

        # A path that would be redirected to its clean form never carries CR or
        # LF into the answer's header: it is refused.
        answer = raw_exchange(port, ("GET %s/./%%0d%%0aSet-Cookie:%%20a=1?q=%%0a HTTP/1.1\r\n"
                                     "Host: %s\r\n\r\n" % (page, own)).encode())
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 400 ")
        fields = head.split(b"\r\n")[1:]
        assert all(b"\r" not in f and b"\n" not in f for f in fields)
        assert not any(f.lower().startswith(b"set-cookie") for f in fields)
        # Markup in a redirected path is escaped in the header and in the body's link.
        answer = raw_exchange(port, ("GET %s/./%%3Cb%%3E'?q=%%0a HTTP/1.1\r\n"
                                     "Host: %s\r\n\r\n" % (page, own)).encode())
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 301 ")
        assert b"Location: " + page.encode() + b"/%3Cb%3E%27?q=%0a" in head.split(b"\r\n")
        assert b"<" not in body.split(b'"')[1]  # the link in the body is escaped too

        # One byte every 2 seconds does not keep a connection: 5 seconds after
        # its first byte it is dropped.
        slow = socket.create_connection(("127.0.0.1", port))
        started = time.monotonic()
        sent = 0
        for byte in ("GET %s HTTP/1.1\r\nHost: %s\r\n" % (page, own)).encode():
            try:
                slow.sendall(bytes([byte]))
            except OSError:
                break
            sent += 1
            slow.settimeout(2)
            try:
                if slow.recv(1) == b"":
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        dropped = time.monotonic() - started
        slow.close()
        assert 4.5 < dropped < 7.5 and sent <= 4, (dropped, sent)

        # A thousand connections that never finish their headers leave the page
        # answering at once, long before their own 5 seconds are up.
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(limit[0], min(4096, limit[1])), limit[1]))
        flood_started = time.monotonic()
        for _ in range(1000):
            half = socket.create_connection(("127.0.0.1", port))
            half.sendall(b"GET / HTTP/1.1\r\n")
            flood.append(half)
        status, _, body = request(port, "GET", page + "/status")
        answered = time.monotonic() - flood_started
        assert status == 200 and json.loads(body)["done"] is False
        assert answered < 5, answered
    finally:
        for half in flood:
            half.close()
        open(release, "w").close()
        launcher.wait(timeout=20)


@contextlib.contextmanager
def serving_page(machine):
    """A start whose app waits, so its page keeps serving; yields port and page path."""
    machine.install(environment=False, marker=None)
    release = str(machine.tmp / "release")
    launcher = subprocess.Popen(
        [machine.launcher, "-runtime-root", machine.root],
        env=dict(machine.env, STANDIN_APP_WAIT=release),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(machine.browser_calls, 20, what="the page address")
        parsed = urllib.parse.urlsplit(machine.browser_calls()[0]["argv"][0])
        yield parsed.port, parsed.path
    finally:
        open(release, "w").close()
        launcher.wait(timeout=20)


def control_bytes(answer):
    """The control characters of an answer beyond its header's CR LF line ends
    and its body's line feeds."""
    head, _, body = answer.partition(b"\r\n\r\n")
    return [b for b in head.replace(b"\r\n", b"") + body.replace(b"\n", b"") if b < 0x20 or b == 0x7f]


# (request with {page} and {own} to fill in, status); every byte string goes
# out exactly as written.
CONTROL_CASES = [
    (b"GET {page} HTTP/1.1\r\nHost: {own}\r\n\r\n", 200),
    (b"G\0T {page} HTTP/1.1\r\nHost: {own}\r\n\r\n", 400),
    (b"GET\0 {page} HTTP/1.1\r\nHost: {own}\r\n\r\n", 400),
    (b"\0 {page} HTTP/1.1\r\nHost: {own}\r\n\r\n", 400),
    (b"GET {page}\0 HTTP/1.1\r\nHost: {own}\r\n\r\n", 400),
    (b"GET {page}%00 HTTP/1.1\r\nHost: {own}\r\n\r\n", 400),
    # A path that would be redirected to its clean form, with the NUL in it.
    (b"GET {page}/./%00 HTTP/1.1\r\nHost: {own}\r\n\r\n", 400),
    (b"GET /x/..{page}%1b[31m HTTP/1.1\r\nHost: {own}\r\n\r\n", 400),
    (b"GET {page}/./%7f HTTP/1.1\r\nHost: {own}\r\n\r\n", 400),
    (b"GET {page} HTTP/1.1\r\nHost: {own}\r\nX\0Y: 1\r\n\r\n", 400),
    (b"GET {page} HTTP/1.1\r\nHost: {own}\r\n\0: 1\r\n\r\n", 400),
    (b"GET {page} HTTP/1.1\r\nHost: {own}\r\nX\x01: 1\r\n\r\n", 400),
    (b"GET {page} HTTP/1.1\r\nHost: {own}\r\nX: a\0b\r\n\r\n", 400),
    (b"GET {page} HTTP/1.1\r\nHost: {own}\0\r\n\r\n", 400),
    (b"GET {page} HTTP/1.1\r\nHost: {own}\r\nX: a\rb\r\n\r\n", 400),
    # What stays encoded is passed on encoded.
    (b"GET {page}/.?q=%00 HTTP/1.1\r\nHost: {own}\r\n\r\n", 301),
]


def test_no_control_character_is_accepted_or_echoed(machine):
    with serving_page(machine) as (port, page):
        own = b"127.0.0.1:%d" % port
        for template, status in CONTROL_CASES:
            request = template.replace(b"{page}", page.encode()).replace(b"{own}", own)
            answer = raw_exchange(port, request)
            assert answer.startswith(b"HTTP/1.1 %d " % status), (request, answer[:120])
            assert control_bytes(answer) == [], (request, answer)
            if status == 301:
                assert b"\r\nLocation: " + page.encode() + b"?q=%00\r\n" in answer


def fetch_page(port, page):
    """Whether a browser-like GET of the page gets the whole page."""
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        connection.request("GET", page)
        response = connection.getresponse()
        body = response.read()
        connection.close()
    except (OSError, http.client.HTTPException):
        return False
    return response.status == 200 and body.rstrip().endswith(b"</html>")


def test_page_answers_its_browser_through_a_flood_of_idle_connections(machine):
    """Another local process keeps two thousand idle connections coming; the
    page's own client fetches the page a hundred times meanwhile and gets it
    every time."""
    with serving_page(machine) as (port, page):
        flood = subprocess.Popen([sys.executable, os.path.join(HERE, "idle_flood.py"), str(port), "2000"],
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert flood.stdout.readline() == "flooding\n"
            fetched = [fetch_page(port, page) for _ in range(100)]
            assert flood.poll() is None, "the flood ended early"
        finally:
            flood.kill()
            flood.wait()
    share = sum(fetched) / len(fetched)
    print("share of page fetches answered during the flood: %.0f %%" % (100 * share))
    assert share == 1, fetched
