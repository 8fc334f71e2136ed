"""Command line of the newsroom website.

    python -m newsroom serve [--data DIR] [--port N] [--workers N] ...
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
DEFAULT_DATABASE = os.environ.get("QUORVANE_NEWSROOM_DATABASE_URL", "")
FIRST_EDITOR = "editor"
SHORTEST_PASSWORD = 12

PRODUCTION = """\
For a real newsroom: keep the data in PostgreSQL, run several workers on
each host, and put the hosts behind a reverse proxy that terminates TLS for
the public name and connects to each newsroom over HTTPS:

  export QUORVANE_NEWSROOM_DATABASE_URL=postgresql://newsroom:PASSWORD@db.internal/newsroom
  scripts/newsroom serve --host 0.0.0.0 --port 8443 --workers 4 \\
      --cert-file site.pem --key-file site.key --forwarded-allow-ips 10.0.0.2

Every process and host applies pending schema changes at start, taking turns.
--forwarded-allow-ips names the proxy, whose X-Forwarded-For then gives the
client address that sign-in throttling counts. Back up with pg_dump (or the
data folder's newsroom.sqlite3 with sqlite3 .backup) and the data folder.
"""


def _store(args):
    from .store import open_store
    return open_store(args.database, args.data)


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

    from .web import WORKER_SETTINGS

    os.makedirs(args.data, mode=0o700, exist_ok=True)
    if args.cert_file:
        cert_file, key_file, ca_file = args.cert_file, args.key_file, None
    else:
        from .localca import local_ca
        ca = local_ca(os.path.join(args.data, "ca"))
        cert_file, key_file, ca_file = ca.cert_file, ca.key_file, ca.ca_file

    try:
        store = _store(args)
    except Exception as error:     # the driver's own words name the cause
        print(f"newsroom: cannot open the database: {error}", file=sys.stderr)
        return 1
    try:
        password = secrets.token_urlsafe(12)
        if not store.add_first_editor(FIRST_EDITOR, password):
            password = None
    finally:
        store.close()

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Accepted connections inherit this: without it, a small page sent as
    # two TLS records waits for the client's delayed acknowledgement (40 ms).
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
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

    # Each worker builds its own site (and its own database connections)
    # from these settings.
    os.environ[WORKER_SETTINGS] = json.dumps({
        "database": args.database, "data": args.data, "dailyQuota": args.daily_quota,
        "approvalSeconds": int(args.approval_days * 86400)})
    config = uvicorn.Config("newsroom.web:app_from_environment", factory=True,
                            workers=args.workers, ssl_certfile=cert_file, ssl_keyfile=key_file,
                            # Request lines are logged at the info level.
                            log_level="info" if args.access_log else "warning",
                            access_log=args.access_log,
                            proxy_headers=bool(args.forwarded_allow_ips),
                            forwarded_allow_ips=args.forwarded_allow_ips or None,
                            server_header=False, lifespan="on")
    if args.workers > 1:
        from uvicorn.supervisors import Multiprocess
        Multiprocess(config, sockets=[sock]).run()
    else:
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
    if len(password) < SHORTEST_PASSWORD:
        print(f"newsroom: a password needs at least {SHORTEST_PASSWORD} characters",
              file=sys.stderr)
        return 1
    store = _store(args)
    try:
        store.add_editor(args.name, password)
    finally:
        store.close()
    print(f'Editor "{args.name}" can sign in now.')
    return 0


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive whole number: {text}")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="newsroom", description=__doc__.splitlines()[0],
                                     epilog=PRODUCTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", default=DEFAULT_DATA,
                        help="folder of the local CA and of the SQLite database "
                             "(default: %(default)s)")
    parser.add_argument("--database", default=DEFAULT_DATABASE, metavar="URL",
                        help="postgresql://USER:PASSWORD@HOST/NAME to share one database "
                             "between processes and hosts; empty for newsroom.sqlite3 in the "
                             "data folder (default: QUORVANE_NEWSROOM_DATABASE_URL or empty)")
    commands = parser.add_subparsers(dest="command", required=True)

    run = commands.add_parser("serve", help="serve the website over HTTPS", epilog=PRODUCTION,
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("--host", default="127.0.0.1")
    run.add_argument("--port", type=int, default=DEFAULT_PORT,
                     help="0 picks a free port (default: %(default)s)")
    run.add_argument("--approval-days", type=float, default=30,
                     help="how long a device approval lasts (default: %(default)s)")
    run.add_argument("--cert-file", help="serve this certificate chain instead of the local CA's")
    run.add_argument("--key-file", help="private key of --cert-file")
    run.add_argument("--ready-file", help="write the address and CA paths here (JSON) once "
                                          "listening")
    run.add_argument("--workers", type=_positive, default=1,
                     help="processes serving the one listening socket (default: %(default)s)")
    run.add_argument("--daily-quota", type=_positive, default=500,
                     help="submissions one device may send in 24 hours (default: %(default)s)")
    run.add_argument("--forwarded-allow-ips", metavar="ADDRESSES",
                     help="comma-separated addresses of reverse proxies whose "
                          "X-Forwarded-For header names the client")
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
