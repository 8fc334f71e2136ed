"""The newsroom's command line: the trust bundle it hands to the app, and
its access log."""

import ast
import concurrent.futures
import os
import re
import socket
import ssl
import sys
import urllib.request

import pytest

from newsroom.cli import trust_bundle
from newsroom_helpers import REPO, Newsroom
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


def test_the_newsroom_depends_on_nothing_but_its_requirements(tmp_path):
    """The shipped site imports the standard library, its own modules and
    the packages of its requirements, never a development helper of this
    repository; and its schema needs nothing of its store."""
    folder = os.path.join(REPO, "newsroom")
    with open(os.path.join(folder, "requirements.txt"), encoding="utf-8") as stream:
        required = {re.split(r"[=<>\[ ]", line.strip())[0].replace("-", "_").lower()
                    for line in stream if line.strip() and not line.startswith("#")}
    required |= {"psycopg_pool", "psycopg", "jinja2", "markupsafe"}
    imported = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".py"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as stream:
            tree = ast.parse(stream.read())
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                found |= {alias.name.split(".")[0] for alias in node.names}
            elif isinstance(node, ast.ImportFrom):
                found.add("." + (node.module or "") if node.level else node.module.split(".")[0])
        imported[name] = found
        outside = {module for module in found if not module.startswith(".")
                   and module not in sys.stdlib_module_names and module not in required}
        assert not outside, f"{name} imports {outside}"
        assert "sys.path" not in ast.unparse(tree), name
    assert ".store" not in imported["migrations.py"]

    # The local CA it makes serves a client that trusts it.
    from newsroom.localca import local_ca
    ca = local_ca(str(tmp_path / "ca"))
    assert local_ca(str(tmp_path / "ca")).ca_file == ca.ca_file      # made once
    server = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server.load_cert_chain(ca.cert_file, ca.key_file)
    client = ssl.create_default_context(cafile=ca.ca_file)
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        accepted = concurrent.futures.ThreadPoolExecutor(1).submit(
            lambda: server.wrap_socket(listener.accept()[0], server_side=True).close())
        with socket.create_connection(("127.0.0.1", port)) as raw, \
                client.wrap_socket(raw, server_hostname="localhost") as tls:
            assert tls.version()
        accepted.result(10)
