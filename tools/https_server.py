"""A small HTTPS (or plain HTTP) server on loopback for tests and local use.

In tests:

    with HttpsServer(ca, {"/file": static(b"data")}) as server:
        fetch(server.url("/file"))
        server.requests  # [Request(method, path, headers, body), ...]

A route is a callable taking the `Request` and the live handler; it returns
(status, headers, body), where body is bytes or an iterable of bytes (streamed),
or it writes the answer itself through the handler and returns None.

From the command line it serves a folder:

    python tools/https_server.py --dir FOLDER [--port N] [--ca-dir DIR]
"""

import argparse
import os
import socket
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from testca import make_ca  # noqa: E402


@dataclass
class Request:
    method: str
    path: str
    headers: dict = field(default_factory=dict)
    body: bytes = b""
    raw_headers: list = field(default_factory=list)


def static(body=b"", status=200, headers=None):
    """A route that answers with a fixed body."""
    def route(request, handler):
        return status, dict(headers or {}), body
    return route


def redirect(location, status=302):
    def route(request, handler):
        return status, ({"Location": location} if location is not None else {}), b""
    return route


def file_route(path, chunk=1 << 20):
    """Stream a file from disk."""
    def route(request, handler):
        size = os.path.getsize(path)

        def body():
            with open(path, "rb") as f:
                while block := f.read(chunk):
                    yield block
        return 200, {"Content-Length": str(size)}, body()
    return route


class Throttle:
    """A bandwidth shared by every route that uses it, in bytes per second."""

    def __init__(self, rate):
        self.rate = rate
        self._lock = threading.Lock()
        self._next = time.monotonic()

    def wait(self, amount):
        with self._lock:
            now = time.monotonic()
            start = max(now, self._next)
            self._next = start + amount / self.rate
        delay = self._next - time.monotonic()
        if delay > 0:
            time.sleep(delay)


class RangedFile:
    """A route serving one file the way release and model hosts do: an entity
    tag and a last-modified date, byte ranges (Range, honouring If-Range),
    plus the faults that downloads must survive.

    ranges        answer a Range request with 206 (else the whole file, 200)
    if_range      honour If-Range (else a range is served whatever the tag)
    etag          the entity tag, or None for none
    last_modified the date, or None for none
    cut_after     [N, ...]: the k-th answer breaks off after N body bytes
    change_tag    every answer carries a new entity tag (the file "changed")
    corrupt_at    the byte at this offset is wrong in answers that start
                  after 0 (a resumed part)
    throttle      a Throttle to share

    `sent` counts the body bytes written over all answers."""

    def __init__(self, body, *, ranges=True, if_range=True, etag='"v1"',
                 last_modified="Mon, 07 Dec 2026 10:00:00 GMT", cut_after=(),
                 change_tag=False, corrupt_at=None, throttle=None, block=65536):
        self.body = body
        self.ranges, self.if_range = ranges, if_range
        self.etag, self.last_modified = etag, last_modified
        self.cut_after = list(cut_after)
        self.change_tag, self.corrupt_at = change_tag, corrupt_at
        self.throttle, self.block = throttle, block
        self.sent = 0
        self.answers = []   # (status, start) of every answer
        self._lock = threading.Lock()

    def _tag(self, number):
        if self.etag is None:
            return None
        return f'"v{number}"' if self.change_tag else self.etag

    def __call__(self, request, handler):
        with self._lock:
            number = len(self.answers) + 1
            cut = self.cut_after.pop(0) if self.cut_after else None
        tag = self._tag(number)
        start = 0
        asked = request.headers.get("range", "")
        if self.ranges and asked.startswith("bytes=") and asked.endswith("-"):
            wanted = int(asked[len("bytes="):-1])
            condition = request.headers.get("if-range")
            fresh = condition is None or not self.if_range or condition in (
                tag, self.last_modified)
            if fresh:
                start = wanted
        if start > len(self.body):
            self.answers.append((416, start))
            return 416, {"Content-Range": f"bytes */{len(self.body)}"}, b""
        part = bytearray(self.body[start:])
        if self.corrupt_at is not None and start > 0 and start <= self.corrupt_at < len(self.body):
            part[self.corrupt_at - start] ^= 0xFF
        status = 206 if start else 200
        self.answers.append((status, start))
        handler.send_response(status)
        handler.send_header("Content-Length", str(len(part)))
        if status == 206:
            handler.send_header("Content-Range",
                                f"bytes {start}-{len(self.body) - 1}/{len(self.body)}")
        if self.ranges:
            handler.send_header("Accept-Ranges", "bytes")
        if tag is not None:
            handler.send_header("ETag", tag)
        if self.last_modified is not None:
            handler.send_header("Last-Modified", self.last_modified)
        handler.end_headers()
        if request.method == "HEAD":
            return None
        limit = len(part) if cut is None else min(cut, len(part))
        try:
            for offset in range(0, limit, self.block):
                piece = bytes(part[offset:min(limit, offset + self.block)])
                if self.throttle is not None:
                    self.throttle.wait(len(piece))
                handler.wfile.write(piece)
                with self._lock:
                    self.sent += len(piece)
            handler.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        if limit < len(part):
            handler.close_connection = True
            try:
                handler.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return None


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        server = self.server
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        request = Request(self.command, self.path, {k.lower(): v for k, v in self.headers.items()},
                          body, list(self.headers.items()))
        server.owner.requests.append(request)
        route = server.owner.routes.get(path) or server.owner.routes.get(self.path)
        if route is None and server.owner.folder:
            full = os.path.realpath(os.path.join(server.owner.folder, path.lstrip("/")))
            if full.startswith(os.path.realpath(server.owner.folder) + os.sep) and os.path.isfile(full):
                route = file_route(full)
        if route is None:
            route = static(b"not found\n", 404, {"Content-Type": "text/plain"})
        answer = route(request, self)
        if answer is None:
            return
        status, headers, payload = answer
        self.send_response(status)
        chunked = False
        if isinstance(payload, (bytes, bytearray)):
            headers.setdefault("Content-Length", str(len(payload)))
        elif "Content-Length" not in headers:
            headers["Transfer-Encoding"] = "chunked"
            chunked = True
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        try:
            if isinstance(payload, (bytes, bytearray)):
                self.wfile.write(payload)
            else:
                for block in payload:
                    if chunked:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                    else:
                        self.wfile.write(block)
                if chunked:
                    self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _serve


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up is part of several tests


class HttpsServer:
    """Serve `routes` (and optionally a folder) on 127.0.0.1.

    `ca` is a testca.CA for HTTPS, or None for plain HTTP."""

    def __init__(self, ca=None, routes=None, folder=None, host="127.0.0.1", port=0):
        self.ca = ca
        self.routes = dict(routes or {})
        self.folder = folder
        self.requests = []
        self._server = _Server((host, port), _Handler)
        self._server.owner = self
        if ca is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(ca.cert_file, ca.key_file)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self.host = host
        self._thread = None

    @property
    def base(self):
        scheme = "https" if self.ca is not None else "http"
        return f"{scheme}://{self.host}:{self.port}"

    def url(self, path="/"):
        return self.base + path

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="folder to serve")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ca-dir", default=os.path.join(os.path.dirname(__file__), "..",
                                                           ".local", "test-ca"))
    parser.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    args = parser.parse_args()
    ca = None if args.plain else make_ca(args.ca_dir)
    server = HttpsServer(ca, folder=args.dir, port=args.port)
    print(server.url("/"), flush=True)
    if ca:
        print(f"CA: {ca.ca_file}", flush=True)
    server._server.serve_forever()


if __name__ == "__main__":
    main()
