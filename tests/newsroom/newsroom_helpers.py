"""Helpers for the newsroom website's tests: the real server started by its
own command line in a scratch data folder, on SQLite or on a PostgreSQL
server from Debian's packages that the tests start themselves; an HTTPS
client that trusts its local CA; an editor who signs in through the real
forms; and valid submissions to vary."""

import copy
import functools
import glob
import hashlib
import http.client
import http.cookiejar
import json
import os
import re
import secrets
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

from waiting import wait_until

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if REPO not in sys.path:
    sys.path.insert(0, REPO)       # the newsroom package
SCREENSHOTS = os.path.join(REPO, "screenshots")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PostgresServer:
    """A private PostgreSQL server from Debian's packages in a scratch
    folder on a free loopback port, run as the unprivileged `postgres` user
    when the tests run as root (PostgreSQL refuses to run as root). Unless
    `durable`, it skips flushing to disk, as nothing here outlives a run."""

    def __init__(self, durable=False):
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"),
                       key=lambda path: int(path.split("/")[4]))
        if not found:
            raise RuntimeError("PostgreSQL is missing; scripts/install-deps installs it")
        self.bin = os.path.dirname(found[-1])
        self.folder = tempfile.mkdtemp(prefix="quorvane-postgres-")
        self.as_user = []
        if os.geteuid() == 0:
            import pwd
            user = pwd.getpwnam("postgres")
            os.chown(self.folder, user.pw_uid, user.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        self.data = os.path.join(self.folder, "data")
        self.port = free_port()
        self._run("initdb", "-D", self.data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                  "--locale=C", "--no-sync")
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.folder, "server.log"),
                  "-w", "-t", "60", "-o",
                  f"-p {self.port} -k {self.folder} -c listen_addresses=127.0.0.1"
                  + ("" if durable else
                     " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"),
                  "start")
        self._databases = 0

    def _run(self, program, *args):
        done = subprocess.run(self.as_user + [os.path.join(self.bin, program), *args],
                              cwd=self.folder, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError(f"{program} failed:\n{done.stdout}{done.stderr}")

    def url(self, database="postgres"):
        return f"postgresql://postgres@127.0.0.1:{self.port}/{database}"

    def new_database(self):
        """The address of a new, empty database."""
        import psycopg
        self._databases += 1
        name = f"newsroom_{self._databases}"
        with psycopg.connect(self.url(), autocommit=True) as admin:
            admin.execute(f"CREATE DATABASE {name}")
        return self.url(name)

    def stop(self):
        try:
            self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)


def run_sql(database, statement, *parameters):
    """Rows of one statement (with "?" placeholders) against a SQLite file
    or a PostgreSQL address, as tuples."""
    if database.startswith("postgresql://"):
        import psycopg
        with psycopg.connect(database, autocommit=True) as db:
            cursor = db.execute(statement.replace("?", "%s"), parameters)
            return [tuple(row) for row in cursor.fetchall()] if cursor.description else []
    db = sqlite3.connect(database, timeout=30)
    try:
        with db:
            return db.execute(statement, parameters).fetchall()
    finally:
        db.close()


class Newsroom:
    """A running newsroom server, started by its own command line. Its
    clients may name themselves with X-Forwarded-For (it trusts loopback as
    its proxy), so that tests of per-address throttling stay apart."""

    def __init__(self, data, approval_days=30, database="", workers=1, extra=()):
        self.data = data
        os.makedirs(data, exist_ok=True)
        ready = os.path.join(data, "ready.json")
        self.log_path = os.path.join(data, "server.log")
        self._log = open(self.log_path, "w+", encoding="utf-8")
        self.cli = [sys.executable, "-m", "newsroom", "--data", data, "--database", database]
        self.process = subprocess.Popen(
            self.cli + ["serve", "--port", "0", "--approval-days", str(approval_days),
                        "--ready-file", ready, "--workers", str(workers),
                        "--forwarded-allow-ips", "127.0.0.1", *extra],
            cwd=REPO, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: os.path.exists(ready) or self.process.poll() is not None,
                       60, what="the newsroom to listen")
        except AssertionError:
            pass
        if not os.path.exists(ready):
            self.stop()
            raise RuntimeError("newsroom did not start:\n" + self.output())
        with open(ready, encoding="utf-8") as stream:
            info = json.load(stream)
        self.url, self.ca_file, self.trust_bundle = (info["url"], info["caFile"],
                                                      info["trustBundle"])
        self.database = (database.removeprefix("sqlite:///") if database.startswith("sqlite:")
                         else database or os.path.join(data, "newsroom.sqlite3"))
        found = re.search(r'sign in as "(\S+)" with password (\S+)', self.output())
        self.username, self.password = found.groups() if found else (None, None)

    def output(self):
        with open(self.log_path, encoding="utf-8") as stream:
            return stream.read()

    def sql(self, statement, *parameters):
        return run_sql(self.database, statement, *parameters)

    def command(self, *args, stdin=""):
        """The newsroom's command line on this server's data and database."""
        return subprocess.run(self.cli + list(args), cwd=REPO, input=stdin,
                              capture_output=True, text=True, timeout=60)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    @property
    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Answer({self.status}, {self.body[:300]!r})"


class _FromAddress(urllib.request.HTTPSHandler):
    """Connects from a loopback address of its own (127.0.0.x), which the
    server, trusting only 127.0.0.1 as its proxy, takes as the client's."""

    def __init__(self, context, source):
        super().__init__(context=context)
        self.source = source

    def https_open(self, request):
        return self.do_open(functools.partial(http.client.HTTPSConnection,
                                              source_address=(self.source, 0)),
                            request, context=self._context)


class Client:
    """HTTPS client trusting only the newsroom's CA; keeps cookies, never
    follows redirects. `source` is the loopback address it connects from."""

    def __init__(self, newsroom, source=None):
        self.newsroom = newsroom
        self.cookies = http.cookiejar.CookieJar()
        context = ssl.create_default_context(cafile=newsroom.ca_file)
        self.opener = urllib.request.build_opener(
            _FromAddress(context, source) if source else
            urllib.request.HTTPSHandler(context=context),
            urllib.request.HTTPCookieProcessor(self.cookies), _NoRedirect)

    def request(self, method, path, body=None, headers=None):
        request = urllib.request.Request(self.newsroom.url + path, data=body, method=method,
                                         headers=dict(headers or {}))
        try:
            with self.opener.open(request, timeout=30) as answer:
                return Answer(answer.status, answer.headers, answer.read())
        except urllib.error.HTTPError as error:
            with error:
                return Answer(error.code, error.headers, error.read())

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post_form(self, path, fields):
        return self.request("POST", path, urllib.parse.urlencode(fields).encode(),
                            {"Content-Type": "application/x-www-form-urlencoded"})

    def api(self, token, payload=None, raw=None, headers=None):
        """What the app sends: GET without a payload, POST with one."""
        all_headers = {"User-Agent": "Quorvane-Transcriber/1.3.1",
                       "Content-Type": "application/json"}
        if token is not None:
            all_headers["Authorization"] = "Bearer " + token
        all_headers.update(headers or {})
        if payload is not None:
            raw = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        return self.request("POST" if raw is not None else "GET", "/api/v1/submissions",
                            raw, all_headers)


def csrf_of(page):
    found = re.search(r'name="csrf" value="([^"]+)"', page)
    assert found, "no CSRF token in the page"
    return found.group(1)


class Editor(Client):
    """An editor who signs in and works through the site's own forms."""

    def __init__(self, newsroom, username=None, password=None, source=None):
        super().__init__(newsroom, source)
        self.username = username or newsroom.username
        self.password = password or newsroom.password

    def sign_in(self, next_path="/review"):
        answer = self.try_sign_in(self.password, next_path)
        assert answer.status == 303, answer
        return answer

    def try_sign_in(self, password, next_path="/review", address=None):
        """Posts the sign-in form, from `address` as a proxy would name it."""
        page = self.get("/login?" + urllib.parse.urlencode({"next": next_path}))
        assert page.status == 200, page
        headers = {"X-Forwarded-For": address} if address else {}
        return self.request("POST", "/login", urllib.parse.urlencode(
            {"csrf": csrf_of(page.text), "next": next_path, "username": self.username,
             "password": password}).encode(),
            dict(headers, **{"Content-Type": "application/x-www-form-urlencoded"}))

    def approve(self, fingerprint):
        page = self.get("/connect?device=" + fingerprint)
        assert page.status == 200, page
        answer = self.post_form("/connect", {"csrf": csrf_of(page.text), "device": fingerprint})
        assert answer.status == 303, answer
        return answer

    def revoke(self, fingerprint):
        page = self.get("/review")
        answer = self.post_form(f"/devices/{fingerprint}/revoke", {"csrf": csrf_of(page.text)})
        assert answer.status == 303, answer

    def decide(self, submission_id, decision):
        page = self.get("/review")
        return self.post_form(f"/review/{submission_id}",
                              {"csrf": csrf_of(page.text), "decision": decision})


def new_token():
    return secrets.token_hex(32)


def fingerprint(token):
    return hashlib.sha256(token.encode("ascii")).hexdigest()


SUBMISSION = {
    "clientId": "0" * 32,
    "creator": "harbour-watch",
    "transcript": {
        "version": 1,
        "model": "faster-whisper / small / CPU int8",
        "language": "en",
        "duration": 74.5,
        "source": "local recording",
        "title": "Council meeting, 3 March",
        "segments": [
            {"start": 0.0, "end": 6.24, "text": "The council voted five to two to close the "
             "harbour road for repairs from the first of April.", "review": False,
             "reason": "", "probability": 0.81},
            {"start": 6.24, "end": 12.9, "text": "Two members said the detour would hurt the "
             "market traders.", "review": True,
             "reason": "One or more words have low model confidence.", "probability": 0.42},
            {"start": 3661.5, "end": 3665.0, "text": "Café owners asked for signs.",
             "review": False, "reason": "", "probability": 0.9},
        ],
        "speakerAttribution": "unverified",
        "warnings": ["Machine transcript; check important quotes in the original audio.",
                     "Speakers are not identified."],
    },
    "article": {
        "title": "Council closes harbour road for repairs",
        "summary": "The council voted five to two to close the harbour road for repairs from "
                   "1 April.",
        "body": "The council voted five to two to close the harbour road for repairs from the "
                "first of April.\n\nTwo members said the detour would hurt market traders, "
                "and café owners asked for signs.",
        "event": "Harbour road closure approved",
        "version": 1,
        "model": "Qwen3-4B-Q4_K_M",
        "method": "local-ai-rewrite",
        "sections": 1,
        "creatorId": "harbour-watch",
    },
}


def make_submission(**changes):
    """A valid submission with a fresh clientId; `changes` replaces members
    by dotted path, a value of `...` removes the member."""
    value = copy.deepcopy(SUBMISSION)
    value["clientId"] = secrets.token_hex(16)
    for path, new in changes.items():
        *parents, last = path.split("__")
        target = value
        for key in parents:
            target = target[int(key)] if key.isdigit() else target[key]
        if new is ...:
            del target[last]
        else:
            target[last] = new
    return value


BROWSER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser.mjs")
PLAYWRIGHT = os.path.join(REPO, "newsroom", "node_modules", "playwright-core")
CHROMIUM = os.environ.get("QUORVANE_CHROMIUM", "/usr/bin/chromium")


def server_spki(newsroom):
    """Base64 SHA-256 of the server key, the form Chromium pins."""
    import base64

    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    with open(os.path.join(newsroom.data, "ca", "server.pem"), "rb") as stream:
        certificate = x509.load_pem_x509_certificate(stream.read())
    spki = certificate.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(spki).digest()).decode("ascii")
