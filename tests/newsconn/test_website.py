"""The newsroom address setting and the website requests, against a real
HTTPS server on loopback."""

import json
import os
import subprocess
import sys
import threading

import pytest

from newsconn_support import TOKEN
from https_server import static

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("value", [
    "https://newsroom.quorvane.example",
    "https://127.0.0.1:8443",
    "https://[::1]:443",
    "https://news-room.example.org",
    "https://localhost",
])
def test_site_accepts_https_host(news, value):
    assert news._site(value) == value


@pytest.mark.parametrize("value", [None, ""])
def test_site_defaults_to_reserved_name(news, value):
    assert news._site(value) == "https://newsroom.quorvane.example"


@pytest.mark.parametrize("value", [
    "http://newsroom.example",
    "HTTPS://newsroom.example",
    "https://newsroom.example/",
    "https://newsroom.example/api",
    "https://newsroom.example?x=1",
    "https://newsroom.example#top",
    "https://user@newsroom.example",
    "https://newsroom.example:0",
    "https://newsroom.example:70000",
    "https://newsroom.example:",
    "https://",
    "https://-bad.example",
    "https://bad..example",
    "https://[not-an-address]",
    " https://newsroom.example",
    "https://newsroom.example\n",
    "newsroom.example",
])
def test_site_refuses_anything_else(news, value):
    with pytest.raises(ValueError, match="QUORVANE_NEWSROOM_URL must be \"https://\""):
        news._site(value)


def _import_site(tmp_path, value):
    env = dict(os.environ, LOCALAPPDATA=str(tmp_path), QUORVANE_NEWSROOM_URL=value)
    return subprocess.run([sys.executable, "-c", "import news_upload; print(news_upload.SITE)"],
                          cwd=os.path.join(REPO, "payload"), env=env, capture_output=True,
                          text=True, timeout=60)


def test_site_setting_is_read_at_start_and_bad_value_stops_the_app(tmp_path):
    good = _import_site(tmp_path, "https://127.0.0.1:8443")
    assert good.returncode == 0, good.stderr
    assert good.stdout.strip() == "https://127.0.0.1:8443"
    bad = _import_site(tmp_path, "https://newsroom.example/")
    assert bad.returncode != 0
    assert "QUORVANE_NEWSROOM_URL must be" in bad.stderr
    assert os.path.isdir(os.path.join(tmp_path, "Quorvane Transcriber", "news-outbox"))


def test_get_sends_the_three_headers_and_no_body(newsroom, plain_token, news):
    newsroom.state = {"connected": True, "pending": 3}
    assert news.request("/api/v1/submissions") == {"connected": True, "pending": 3}
    [sent] = newsroom.server.requests
    assert (sent.method, sent.path, sent.body) == ("GET", "/api/v1/submissions", b"")
    assert sent.headers["user-agent"] == "Quorvane-Transcriber/1.3.1"
    assert sent.headers["authorization"] == "Bearer " + TOKEN
    assert sent.headers["content-type"] == "application/json"
    assert [name.lower() for name, _ in sent.raw_headers].count("user-agent") == 1


def test_post_sends_utf8_json_with_non_ascii_unescaped(newsroom, plain_token, news):
    payload = {"clientId": "a" * 32, "creator": "ada-reports",
               "transcript": {"title": "Zürich council — 東京 visit", "segments": []}}
    assert news.request("/api/v1/submissions", payload) == {"status": "pending"}
    [sent] = newsroom.server.requests
    assert sent.method == "POST"
    assert sent.body == json.dumps(payload, ensure_ascii=False).encode("utf-8")
    assert "Zürich council — 東京".encode() in sent.body
    assert sent.headers["content-type"] == "application/json"
    assert sent.headers["authorization"] == "Bearer " + TOKEN
    assert sent.headers["user-agent"] == "Quorvane-Transcriber/1.3.1"


@pytest.mark.parametrize("state, expected", [
    ({"connected": True}, True),
    ({"connected": False}, False),
    ({}, False),
    ({"connected": True, "device": "ABCD1234"}, True),
])
def test_connected_reads_the_member(newsroom, plain_token, news, state, expected):
    newsroom.state = state
    assert news.connected() is expected


def test_without_token_nothing_reaches_the_website(newsroom, news):
    assert news.connected() is False
    with pytest.raises(RuntimeError, match="^Connect the app through website sign-in first.$"):
        news.request("/api/v1/submissions", {"clientId": "a" * 32})
    assert newsroom.server.requests == []


GENERIC = "Submission failed; the local transcript remains saved."


@pytest.mark.parametrize("status, headers, body, message", [
    (401, {}, b'{"error": "Token unknown."}',
     "Connection expired or was revoked. Reconnect through website sign-in."),
    (401, {}, b"", "Connection expired or was revoked. Reconnect through website sign-in."),
    (422, {}, b'{"error": "This creator is not on the roster."}',
     "This creator is not on the roster."),
    (503, {}, '{"error": "Newsroom en maintenance — réessayez."}'.encode(),
     "Newsroom en maintenance — réessayez."),
    (400, {}, b'{"detail": "bad"}', "Submission failed."),
    (500, {}, b'{"error": null}', "Submission failed."),
    (500, {}, b"<html>Internal error</html>", GENERIC),
    (404, {}, b'["not", "an", "object"]', GENERIC),
    (502, {}, b"", GENERIC),
    (302, {"Location": "/elsewhere"}, b"<a href=/elsewhere>moved</a>", GENERIC),
    (302, {"Location": "/elsewhere"}, b'{"error": "The newsroom moved."}', "The newsroom moved."),
    (301, {"Location": "https://127.0.0.1:1/x"}, b"", GENERIC),
    (303, {"Location": "/elsewhere"}, b"moved", GENERIC),
    (307, {"Location": "/elsewhere"}, b'{"detail": "moved"}', "Submission failed."),
    (308, {"Location": "/elsewhere"}, b"moved", GENERIC),
    (302, {}, b"no location", GENERIC),
], ids=lambda value: value if isinstance(value, int) else None)
@pytest.mark.parametrize("payload", [None, {"clientId": "b" * 32}], ids=["GET", "POST"])
def test_error_statuses(news, site, plain_token, status, headers, body, message, payload):
    site.routes.update({"/api/v1/submissions": static(body, status, headers),
                        "/elsewhere": static(b'{"connected": true}')})
    with pytest.raises(RuntimeError) as failure:
        news.request("/api/v1/submissions", payload)
    assert str(failure.value) == message
    assert [request.path for request in site.requests] == ["/api/v1/submissions"]


def test_success_answer_that_is_not_json_fails_with_the_decoder_text(news, site, plain_token):
    site.routes["/api/v1/submissions"] = static(b"<html>ok</html>", 200)
    with pytest.raises(json.JSONDecodeError) as failure:
        news.request("/api/v1/submissions", {"clientId": "c" * 32})
    assert str(failure.value) == "Expecting value: line 1 column 1 (char 0)"


def test_time_out_fails_with_the_network_text(news, site, plain_token, monkeypatch):
    release = threading.Event()

    def stall(request, handler):
        release.wait(10)
        return 200, {}, b"{}"

    site.routes["/api/v1/submissions"] = stall
    monkeypatch.setattr(news, "TIMEOUT", 0.5)
    try:
        with pytest.raises(OSError, match="timed out"):
            news.connected()
    finally:
        release.set()


def test_untrusted_certificate_is_refused(news, https_server, plain_token, monkeypatch, tmp_path):
    from testca import make_ca
    other = make_ca(str(tmp_path / "other-ca"), name="Other CA")
    server = https_server({"/api/v1/submissions": static(b'{"connected": true}')}, ca=other)
    monkeypatch.setattr(news, "SITE", server.base)
    with pytest.raises(OSError, match="CERTIFICATE_VERIFY_FAILED"):
        news.connected()


def test_network_failure_passes_through(news, plain_token, monkeypatch):
    import socket
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    monkeypatch.setattr(news, "SITE", f"https://127.0.0.1:{port}")
    with pytest.raises(OSError, match="Connection refused"):
        news.connected()
