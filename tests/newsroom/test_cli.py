"""The newsroom's command line: the trust bundle it hands to the app, and
its access log."""

import ssl
import urllib.request

import pytest

from newsroom.cli import trust_bundle
from newsroom_helpers import Newsroom
from testca import make_ca
from waiting import wait_until

SYSTEM = "/etc/ssl/certs/ca-certificates.crt"


def count(path):
    with open(path, encoding="ascii", errors="replace") as stream:
        return stream.read().count("BEGIN CERTIFICATE")


def test_trust_bundle_is_the_usual_roots_plus_the_local_ca(tmp_path, monkeypatch):
    ca = make_ca(str(tmp_path / "ca"))
    monkeypatch.setenv("SSL_CERT_FILE", SYSTEM)
    bundle = trust_bundle(ca.ca_file, str(tmp_path / "ca"))
    assert count(bundle) == count(SYSTEM) + 1
    ssl.create_default_context(cafile=bundle)     # loads as a whole

    # Started again from a shell that exported the printed SSL_CERT_FILE.
    monkeypatch.setenv("SSL_CERT_FILE", bundle)
    assert count(trust_bundle(ca.ca_file, str(tmp_path / "ca"))) == count(SYSTEM) + 1


@pytest.mark.parametrize("extra, logged", [((), False), (("--access-log",), True)])
def test_access_log_lists_requests_only_when_asked(tmp_path, extra, logged):
    server = Newsroom(str(tmp_path / "newsroom"), extra=extra)
    try:
        context = ssl.create_default_context(cafile=server.ca_file)
        with urllib.request.urlopen(server.url + "/", context=context, timeout=10) as answer:
            assert answer.status == 200
        if logged:
            wait_until(lambda: '"GET / HTTP/1.1" 200' in server.output(), 10,
                       what="the request in the access log")
    finally:
        server.stop()
    assert ('"GET / HTTP/1.1" 200' in server.output()) == logged
