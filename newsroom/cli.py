"""Command line of the newsroom website.

    python -m newsroom serve [--data DIR] [--port N] ...
    python -m newsroom add-editor NAME      (password from the terminal or one line of stdin)
"""

import argparse
import getpass
import json
import os
import secrets
import socket
import ssl
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_DATA = os.environ.get("QUORVANE_NEWSROOM_DATA") or os.path.join(
    REPO, ".local", "newsroom")
DEFAULT_PORT = int(os.environ.get("QUORVANE_NEWSROOM_PORT") or 8443)
FIRST_EDITOR = "editor"


def _store(data):
    from .store import Store
    return Store(os.path.join(data, "newsroom.sqlite3"))


def _write_private(path, text):
    temporary = path + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as stream:
        stream.write(text)
    os.replace(temporary, path)


def trust_bundle(ca_file, folder):
    """A CA bundle for the app: the roots it already trusts plus the local
    CA. Pointing SSL_CERT_FILE at the local CA alone would make every other
    HTTPS download of the app (models, engine, packages) fail."""
    bundle = os.path.join(folder, "trust-bundle.pem")
    ours = {os.path.realpath(bundle), os.path.realpath(ca_file)}
    paths = ssl.get_default_verify_paths()
    # An SSL_CERT_FILE exported from an earlier start names our own bundle;
    # building on it would add the local CA once more at every start.
    candidates = [os.environ.get("SSL_CERT_FILE"), paths.cafile, paths.openssl_cafile,
                  "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"]
    base = next((path for path in candidates if path and os.path.isfile(path)
                 and os.path.realpath(path) not in ours), None)
    parts = []
    if base:
        with open(base, encoding="ascii", errors="replace") as stream:
            parts.append(stream.read().rstrip("\n") + "\n")
    with open(ca_file, encoding="ascii") as stream:
        parts.append(stream.read())
    _write_private(bundle, "".join(parts))
    os.chmod(bundle, 0o644)
    return bundle


def serve(args):
    import uvicorn

    from .web import create_app

    os.makedirs(args.data, mode=0o700, exist_ok=True)
    if args.cert_file:
        cert_file, key_file, ca_file = args.cert_file, args.key_file, None
    else:
        sys.path.insert(0, os.path.join(REPO, "tools"))
        from testca import make_ca
        ca = make_ca(os.path.join(args.data, "ca"), name="Quorvane Newsroom local CA")
        cert_file, key_file, ca_file = ca.cert_file, ca.key_file, ca.ca_file

    store = _store(args.data)
    password = None
    if store.editor_count() == 0:
        password = secrets.token_urlsafe(12)
        store.add_editor(FIRST_EDITOR, password)

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((args.host, args.port))
    except OSError as error:
        print(f"newsroom: cannot listen on {args.host}:{args.port}: {error.strerror}",
              file=sys.stderr)
        return 1
    sock.listen(128)
    port = sock.getsockname()[1]
    host = f"[{args.host}]" if family == socket.AF_INET6 else args.host
    url = f"https://{host}:{port}"

    lines = [f"Quorvane newsroom is running at {url}"]
    bundle = None
    if ca_file:
        bundle = trust_bundle(ca_file, os.path.dirname(ca_file))
        lines.append(f"Local certificate authority: {ca_file}")
    if password:
        lines += [f'First editor account created: sign in as "{FIRST_EDITOR}" with password '
                  f"{password}",
                  "  (shown only this once; set another with: scripts/newsroom add-editor "
                  f"{FIRST_EDITOR})"]
    lines += ["Start the app against it:",
              f"  QUORVANE_NEWSROOM_URL={url}"
              + (f" SSL_CERT_FILE={bundle}" if bundle else "") + " scripts/run"]
    if bundle:
        lines.append("  (that SSL_CERT_FILE holds the system's certificate authorities plus the "
                     "local one)")
    print("\n".join(lines), flush=True)
    if args.ready_file:
        _write_private(args.ready_file, json.dumps(
            {"url": url, "caFile": ca_file, "trustBundle": bundle, "pid": os.getpid()}))

    config = uvicorn.Config(create_app(store, approval_seconds=int(args.approval_days * 86400)),
                            ssl_certfile=cert_file, ssl_keyfile=key_file,
                            log_level="warning", access_log=args.access_log,
                            proxy_headers=False, server_header=False, lifespan="off")
    uvicorn.Server(config).run(sockets=[sock])
    return 0


def add_editor(args):
    if sys.stdin.isatty():
        password = getpass.getpass(f"New password for {args.name}: ")
        if getpass.getpass("Again: ") != password:
            print("newsroom: the passwords differ", file=sys.stderr)
            return 1
    else:
        password = sys.stdin.readline().rstrip("\r\n")
    if len(password) < 8:
        print("newsroom: a password needs at least 8 characters", file=sys.stderr)
        return 1
    _store(args.data).add_editor(args.name, password)
    print(f'Editor "{args.name}" can sign in now.')
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="newsroom", description=__doc__.splitlines()[0])
    parser.add_argument("--data", default=DEFAULT_DATA,
                        help="folder of the database and the local CA (default: %(default)s)")
    commands = parser.add_subparsers(dest="command", required=True)

    run = commands.add_parser("serve", help="serve the website over HTTPS")
    run.add_argument("--host", default="127.0.0.1")
    run.add_argument("--port", type=int, default=DEFAULT_PORT,
                     help="0 picks a free port (default: %(default)s)")
    run.add_argument("--approval-days", type=float, default=30,
                     help="how long a device approval lasts (default: %(default)s)")
    run.add_argument("--cert-file", help="serve this certificate chain instead of the local CA's")
    run.add_argument("--key-file", help="private key of --cert-file")
    run.add_argument("--ready-file", help="write the address and CA paths here (JSON) once "
                                          "listening")
    run.add_argument("--access-log", action="store_true")
    run.set_defaults(handler=serve)

    editor = commands.add_parser("add-editor", help="create an editor or set a new password")
    editor.add_argument("name")
    editor.set_defaults(handler=add_editor)

    args = parser.parse_args(argv)
    if getattr(args, "cert_file", None) and not args.key_file:
        parser.error("--cert-file needs --key-file")
    args.data = os.path.abspath(args.data)
    return args.handler(args)
