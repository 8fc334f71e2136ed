"""The newsroom's command line: the trust bundle it hands to the app."""

import ssl

from newsroom.cli import trust_bundle
from testca import make_ca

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
