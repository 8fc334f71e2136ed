"""Fixtures for the newsroom connection: a private secret store, a module
whose files live in the test's folder, a newsroom peer on loopback HTTPS and
a stand-in for the local news rewrite."""

import json
import socket

import pytest

import engine
import news_upload
from https_server import HttpsServer
from newsconn_support import ROSTER, TOKEN, Newsroom, StandInRewrite


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def news(tmp_path, monkeypatch, test_ca):
    """news_upload with its token file, outbox and roster in the test's
    folder, trusting the test CA, and an inference slot of its own so that
    other test runs on this machine never hold it up."""
    monkeypatch.setattr(news_upload, "SECRET", str(tmp_path / "news-device.secret"))
    outbox = tmp_path / "news-outbox"
    outbox.mkdir()
    monkeypatch.setattr(news_upload, "OUTBOX", str(outbox))
    here = tmp_path / "payload"
    here.mkdir()
    (here / "creators.json").write_text(json.dumps(ROSTER), encoding="utf-8")
    monkeypatch.setattr(news_upload, "HERE", str(here))
    monkeypatch.setattr(engine, "SLOT_PORT", _free_port())
    # What one test's passes learnt (a pause the website asked for, entries
    # waiting for a creator) must not reach the next test.
    monkeypatch.setattr(news_upload, "_resume_at", [0.0, ""])
    monkeypatch.setattr(news_upload, "_waiting", [])
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    return news_upload


@pytest.fixture
def plain_token(news):
    """A token file as written before sealing: the 64 hex digits in plain."""
    with open(news.SECRET, "w") as file:
        file.write(TOKEN)
    return TOKEN


@pytest.fixture(scope="session")
def loopback(test_ca):
    """One HTTPS server on 127.0.0.1 for the whole run (stopping a server
    takes half a second); each test sets its own routes."""
    server = HttpsServer(test_ca).start()
    yield server
    server.stop()


@pytest.fixture
def site(loopback, news, monkeypatch):
    """The loopback server, cleared of routes and requests, as the site."""
    loopback.routes = {}
    loopback.requests = []
    monkeypatch.setattr(news, "SITE", loopback.base)
    return loopback


@pytest.fixture
def newsroom(site):
    peer = Newsroom()
    site.routes["/api/v1/submissions"] = peer.route
    peer.server = site
    return peer


@pytest.fixture
def stand_in(news, monkeypatch):
    fake = StandInRewrite()
    monkeypatch.setattr(news.rewrite, "rewrite", fake, raising=False)
    return fake
