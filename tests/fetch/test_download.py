"""The verified runtime download against a real HTTPS server on 127.0.0.1
whose certificate comes from a test certificate authority."""

import hashlib
import os
import select
import socket
import stat
import threading

import pytest

from https_server import HttpsServer, redirect, static
from testca import make_ca

CAP = 314_572_800
BODY = b"runtime archive bytes " * 1000
DIGEST = hashlib.sha256(BODY).hexdigest()
EMPTY = hashlib.sha256(b"").hexdigest()


@pytest.fixture
def trusted(test_ca):
    return {"SSL_CERT_FILE": test_ca.ca_file}


def _download(run_tool, url, destination, expected, env, **kw):
    return run_tool("download", url, str(destination), expected, env=env, **kw)


@pytest.mark.parametrize("expected, result", [
    (DIGEST, "ok"),
    ("0" * 64, "runtime checksum verification failed"),
    (DIGEST.upper(), "runtime checksum verification failed"),
    (DIGEST + " ", "runtime checksum verification failed"),
])
def test_body_is_stored_and_compared_exactly(https_server, run_tool, trusted, tmp_path,
                                            expected, result):
    server = https_server({"/runtime.tar.gz": static(BODY)})
    destination = tmp_path / "runtime.tar.gz"
    assert _download(run_tool, server.url("/runtime.tar.gz"), destination, expected,
                     trusted) == result
    assert destination.read_bytes() == BODY


@pytest.mark.parametrize("expected, shown", [
    ("0" * 64, '"' + "0" * 64 + '"'),
    (DIGEST.upper(), f'"{DIGEST.upper()}"'),
    ("", '""'),
    (DIGEST + "\n", f'"{DIGEST}\\n"'),  # quoted, so a stray line end shows
])
def test_checksum_mismatch_details_both_digests_apart_from_the_sentence(
        https_server, run_tool, trusted, tmp_path, expected, shown):
    server = https_server({"/runtime.tar.gz": static(BODY)})
    result, detail = _download(run_tool, server.url("/runtime.tar.gz"), tmp_path / "r",
                               expected, trusted, detail=True)
    assert result == "runtime checksum verification failed"
    assert detail == f"runtime checksum: expected {shown}, found {DIGEST}"


def test_request_carries_only_the_client_defaults_and_keeps_no_cookies(https_server, run_tool,
                                                                      trusted, tmp_path):
    def set_cookie(request, handler):
        return 302, {"Location": "/runtime.tar.gz", "Set-Cookie": "session=1; Path=/"}, b""
    server = https_server({"/start": set_cookie, "/runtime.tar.gz": static(BODY)})
    assert _download(run_tool, server.url("/start"), tmp_path / "r", DIGEST, trusted) == "ok"
    assert [r.path for r in server.requests] == ["/start", "/runtime.tar.gz"]
    for request in server.requests:
        assert request.method == "GET"
        assert set(request.headers) <= {"host", "accept"}, request.headers


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0, 0o666), (0o077, 0o600)])
def test_new_file_is_0666_before_the_umask(https_server, run_tool, trusted, tmp_path,
                                           umask, mode):
    server = https_server({"/r": static(BODY)})
    destination = tmp_path / "runtime.tar.gz"
    assert _download(run_tool, server.url("/r"), destination, DIGEST, trusted,
                     umask=umask) == "ok"
    assert stat.S_IMODE(destination.stat().st_mode) == mode


def test_existing_destination_is_truncated_and_keeps_its_mode(https_server, run_tool, trusted,
                                                             tmp_path):
    server = https_server({"/r": static(BODY)})
    destination = tmp_path / "runtime.tar.gz"
    destination.write_bytes(b"stale content that is longer than nothing" * 5000)
    os.chmod(destination, 0o600)
    assert _download(run_tool, server.url("/r"), destination, DIGEST, trusted) == "ok"
    assert destination.read_bytes() == BODY
    assert stat.S_IMODE(destination.stat().st_mode) == 0o600


@pytest.mark.parametrize("expected, result", [
    (EMPTY, "ok"), (DIGEST, "runtime checksum verification failed")])
def test_empty_body_leaves_an_empty_file(https_server, run_tool, trusted, tmp_path, expected,
                                         result):
    server = https_server({"/r": static(b"")})
    destination = tmp_path / "runtime.tar.gz"
    assert _download(run_tool, server.url("/r"), destination, expected, trusted) == result
    assert destination.read_bytes() == b""


@pytest.mark.parametrize("route, status", [
    (static(b"partial", 206), 206),
    (static(b"", 204), 204),
    (static(b"missing", 404), 404),
    (static(b"moved", 301), 301),      # a redirect without Location is the final answer
    (redirect(None, 302), 302),
    (redirect("", 307), 307),
    (static(b"see there", 300, {"Location": "/r"}), 300),  # not a redirect that is followed
])
def test_status_other_than_200_creates_no_file(https_server, run_tool, trusted, tmp_path, route,
                                               status):
    server = https_server({"/x": route, "/r": static(BODY)})
    destination = tmp_path / "runtime.tar.gz"
    assert _download(run_tool, server.url("/x"), destination, DIGEST, trusted) == \
        f"runtime download: HTTP {status}"
    assert not destination.exists()
    assert [r.path for r in server.requests] == ["/x"]


def _chain(length, final=static(BODY), statuses=(301, 302, 303, 307, 308)):
    routes = {f"/r{i}": redirect(f"/r{i + 1}", statuses[i % len(statuses)])
              for i in range(length)}
    routes[f"/r{length}"] = final
    return routes


def test_nine_redirects_are_followed(https_server, run_tool, trusted, tmp_path):
    server = https_server(_chain(9))
    assert _download(run_tool, server.url("/r0"), tmp_path / "r", DIGEST, trusted) == "ok"
    assert len(server.requests) == 10


def test_tenth_redirect_is_refused(https_server, run_tool, trusted, tmp_path):
    server = https_server(_chain(10))
    destination = tmp_path / "r"
    assert _download(run_tool, server.url("/r0"), destination, DIGEST, trusted) == \
        f'Get "{server.url("/r9")}": stopped after 10 redirects'
    assert not destination.exists()
    assert len(server.requests) == 10


def test_redirect_to_an_absolute_address_on_another_server(https_server, run_tool, trusted,
                                                          tmp_path):
    target = https_server({"/runtime.tar.gz": static(BODY)})
    origin = https_server({"/r": redirect(target.url("/runtime.tar.gz"), 302)})
    assert _download(run_tool, origin.url("/r"), tmp_path / "r", DIGEST, trusted) == "ok"
    assert len(target.requests) == 1


def _cut_body(tls_close):
    def route(request, handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(BODY)))
        handler.end_headers()
        handler.wfile.write(BODY[:len(BODY) // 2])
        handler.wfile.flush()
        if tls_close:
            handler.connection.unwrap()
        else:
            handler.connection.shutdown(socket.SHUT_RDWR)
        handler.close_connection = True
    return route


@pytest.mark.parametrize("tls_close", [True, False], ids=["close-notify", "abrupt"])
def test_connection_cut_in_the_body_leaves_the_partial_file(https_server, run_tool, trusted,
                                                            tmp_path, tls_close):
    server = https_server({"/r": _cut_body(tls_close)})
    destination = tmp_path / "r"
    assert _download(run_tool, server.url("/r"), destination, DIGEST, trusted) == "unexpected EOF"
    assert destination.read_bytes() == BODY[:len(BODY) // 2]


def test_untrusted_certificate_is_refused(run_tool, tmp_path, test_ca):
    other = make_ca(str(tmp_path / "other-ca"), name="Untrusted CA")
    with HttpsServer(other, {"/r": static(BODY)}) as server:
        url = server.url("/r")
        destination = tmp_path / "r"
        result = _download(run_tool, url, destination, DIGEST, {"SSL_CERT_FILE": test_ca.ca_file})
        assert result.startswith(f'Get "{url}": '), result
        assert "certificate" in result
        assert not destination.exists()
        assert server.requests == []


def test_certificate_folder_from_ssl_cert_dir(https_server, run_tool, test_ca, tmp_path):
    # OpenSSL looks certificates up by subject hash in such a folder.
    import subprocess
    folder = tmp_path / "certs"
    folder.mkdir()
    name = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", test_ca.ca_file],
                          capture_output=True, text=True, check=True).stdout.strip()
    (folder / f"{name}.0").write_bytes(open(test_ca.ca_file, "rb").read())
    server = https_server({"/r": static(BODY)})
    assert _download(run_tool, server.url("/r"), tmp_path / "r", DIGEST,
                     {"SSL_CERT_DIR": f"/nonexistent:{folder}"}) == "ok"


@pytest.mark.parametrize("url, cause", [
    ("ftp://127.0.0.1/r", 'unsupported protocol scheme "ftp"'),
    ("127.0.0.1/r", 'unsupported protocol scheme ""'),
])
def test_bad_address_names_it(run_tool, tmp_path, url, cause):
    assert _download(run_tool, url, tmp_path / "r", DIGEST, {}) == f'Get "{url}": {cause}'


def test_refused_connection_names_the_address(run_tool, tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"https://127.0.0.1:{port}/r"
    result = _download(run_tool, url, tmp_path / "r", DIGEST, {})
    assert result.startswith(f'Get "{url}": '), result
    assert not (tmp_path / "r").exists()


def test_destination_that_cannot_be_created(https_server, run_tool, trusted, tmp_path):
    server = https_server({"/r": static(BODY)})
    destination = tmp_path / "missing" / "runtime.tar.gz"
    assert _download(run_tool, server.url("/r"), destination, DIGEST, trusted) == \
        f"open {destination}: no such file or directory"


class ConnectProxy:
    """A forwarding HTTP proxy that answers CONNECT only, sending every tunnel
    to `target` whatever host it names, and records what it was asked."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.requests = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.requests.append(head.split(b"\r\n", 1)[0].decode())
            with socket.create_connection(("127.0.0.1", self.target_port)) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                sockets = [client, upstream]
                while True:
                    readable, _, _ = select.select(sockets, [], [], 10)
                    if not readable:
                        return
                    for s in readable:
                        data = s.recv(65536)
                        if not data:
                            return
                        (upstream if s is client else client).sendall(data)

    def close(self):
        self.listener.close()


@pytest.fixture
def named_host(tmp_path_factory):
    """A CA whose server certificate names a host that does not resolve: only a
    proxy can reach it."""
    return make_ca(str(tmp_path_factory.mktemp("named-ca")), hosts=("runtime.quorvane.test",))


@pytest.mark.parametrize("variables, proxied", [
    ({"HTTPS_PROXY": "http://127.0.0.1:{port}"}, True),
    ({"https_proxy": "127.0.0.1:{port}"}, True),
    ({"HTTPS_PROXY": "http://127.0.0.1:{port}", "https_proxy": "http://127.0.0.1:1"}, True),
    ({"HTTPS_PROXY": "http://127.0.0.1:{port}", "NO_PROXY": "quorvane.test"}, False),
    ({"https_proxy": "http://127.0.0.1:{port}", "no_proxy": ".other.test, *"}, False),
    ({"HTTPS_PROXY": "http://127.0.0.1:{port}", "NO_PROXY": "other.test,.quorvane.test:1"}, True),
    ({"HTTPS_PROXY": "http://127.0.0.1:{port}", "NO_PROXY": "other.test",
      "no_proxy": "quorvane.test"}, True),  # the upper-case form wins
    ({"HTTP_PROXY": "http://127.0.0.1:{port}"}, False),  # only for plain http addresses
])
def test_proxy_from_the_environment(run_tool, tmp_path, named_host, variables, proxied):
    with HttpsServer(named_host, {"/r": static(BODY)}) as server:
        proxy = ConnectProxy(server.port)
        try:
            env = {k: v.format(port=proxy.port) for k, v in variables.items()}
            env["SSL_CERT_FILE"] = named_host.ca_file
            url = f"https://runtime.quorvane.test:{server.port}/r"
            result = _download(run_tool, url, tmp_path / "r", DIGEST, env)
        finally:
            proxy.close()
    if proxied:
        assert result == "ok"
        assert proxy.requests == [f"CONNECT runtime.quorvane.test:{server.port} HTTP/1.1"]
    else:
        assert result.startswith(f'Get "{url}": '), result
        assert proxy.requests == []


def test_loopback_addresses_never_use_the_proxy(https_server, run_tool, trusted, tmp_path):
    server = https_server({"/r": static(BODY)})
    env = dict(trusted, HTTPS_PROXY="http://127.0.0.1:1")
    assert _download(run_tool, server.url("/r"), tmp_path / "r", DIGEST, env) == "ok"


def _pattern(size):
    block = hashlib.sha256(b"block").digest() * 32768  # 1 MiB
    full, rest = divmod(size, len(block))
    for _ in range(full):
        yield block
    if rest:
        yield block[:rest]


def _digest(size):
    h = hashlib.sha256()
    for chunk in _pattern(size):
        h.update(chunk)
    return h.hexdigest()


def test_body_at_the_size_cap(https_server, run_tool, trusted, tmp_path):
    def body(request, handler):
        return 200, {"Content-Length": str(CAP)}, _pattern(CAP)
    server = https_server({"/r": body})
    destination = tmp_path / "r"
    assert _download(run_tool, server.url("/r"), destination, _digest(CAP), trusted) == "ok"
    assert destination.stat().st_size == CAP
    destination.unlink()


def test_body_past_the_cap_is_cut_there(https_server, run_tool, trusted, tmp_path):
    def body(request, handler):
        return 200, {"Content-Length": str(CAP + 1)}, _pattern(CAP + 1)
    server = https_server({"/r": body})
    destination = tmp_path / "r"
    # Even the digest of the first 300 MiB fails: the comparison ends there
    # only because the whole body was not the expected one.
    assert _download(run_tool, server.url("/r"), destination, _digest(CAP + 1), trusted) == \
        "runtime checksum verification failed"
    assert destination.stat().st_size == CAP
    destination.unlink()


def test_write_failure_ends_the_copy(https_server, run_tool, trusted):
    # Every write to /dev/full fails as a full disk does.
    server = https_server({"/r": static(BODY)})
    assert _download(run_tool, server.url("/r"), "/dev/full", DIGEST, trusted) == \
        "write /dev/full: no space left on device"
