"""The setup progress page over real HTTP while a start runs: routes,
headers, the status document at each step, time-outs and the stop."""

import http.client
import json
import os
import re
import socket
import subprocess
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
