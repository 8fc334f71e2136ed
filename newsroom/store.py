"""The newsroom's embedded store: editors, sign-in sessions, devices and
submissions in one SQLite file.

Every call opens its own short-lived connection, so the store can be used
from the event loop and from worker threads alike; SQLite's write-ahead log
keeps readers and the single writer out of each other's way.
"""

import contextlib
import hashlib
import hmac
import json
import os
import secrets
import sqlite3
import time

SCHEMA = """
CREATE TABLE IF NOT EXISTS editors (
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    password TEXT NOT NULL,
    created REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,            -- SHA-256 of the cookie value
    editor INTEGER REFERENCES editors(id) ON DELETE CASCADE,
    csrf TEXT NOT NULL,
    expires REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
    fingerprint TEXT PRIMARY KEY,   -- SHA-256 of the device's bearer token
    approved_by INTEGER REFERENCES editors(id),
    approved_at REAL NOT NULL,
    expires_at REAL NOT NULL,
    revoked_at REAL,
    last_used REAL
);
CREATE TABLE IF NOT EXISTS submissions (
    id INTEGER PRIMARY KEY,
    device TEXT NOT NULL REFERENCES devices(fingerprint),
    client_id TEXT NOT NULL,
    creator TEXT NOT NULL,
    content TEXT NOT NULL,          -- the submission as received, JSON text
    received REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'approved', 'rejected')),
    decided_by INTEGER REFERENCES editors(id),
    decided_at REAL,
    UNIQUE (device, client_id)
);
"""

# scrypt parameters: 16 MiB of memory per hash, well above the usual minimum
# for interactive sign-in.
SCRYPT_N, SCRYPT_R, SCRYPT_P = 1 << 14, 8, 1
SESSION_SECONDS = 12 * 3600
ANONYMOUS_SESSION_SECONDS = 3600


def hash_password(password, salt=None):
    salt = salt if salt is not None else secrets.token_bytes(16)
    digest = hashlib.scrypt(password.encode("utf-8"), salt=salt, n=SCRYPT_N, r=SCRYPT_R,
                            p=SCRYPT_P, maxmem=64 << 20, dklen=32)
    return f"scrypt${SCRYPT_N}${SCRYPT_R}${SCRYPT_P}${salt.hex()}${digest.hex()}"


def check_password(password, stored):
    try:
        kind, n, r, p, salt, digest = stored.split("$")
        n, r, p = int(n), int(r), int(p)
    except ValueError:
        return False
    if kind != "scrypt":
        return False
    actual = hashlib.scrypt(password.encode("utf-8"), salt=bytes.fromhex(salt), n=n, r=r, p=p,
                            maxmem=64 << 20, dklen=len(digest) // 2)
    return hmac.compare_digest(actual.hex(), digest)


# Compared against when a user name is unknown, so that a failed sign-in
# costs the same time either way.
_DUMMY_HASH = hash_password(secrets.token_hex(16))


def fingerprint(token):
    """The form under which the website knows a device: SHA-256 of its token."""
    return hashlib.sha256(token.encode("ascii")).hexdigest()


def device_code(fingerprint):
    return fingerprint[:8].upper()


class Store:
    def __init__(self, path):
        self.path = path
        folder = os.path.dirname(os.path.abspath(path))
        os.makedirs(folder, mode=0o700, exist_ok=True)
        with self.connect() as db:
            db.execute("PRAGMA journal_mode=WAL")
            db.executescript(SCHEMA)
        if os.name != "nt":
            os.chmod(path, 0o600)

    @contextlib.contextmanager
    def connect(self):
        db = sqlite3.connect(self.path, timeout=30, isolation_level=None)
        db.row_factory = sqlite3.Row
        db.execute("PRAGMA foreign_keys=ON")
        try:
            yield db
        finally:
            db.close()

    @contextlib.contextmanager
    def transaction(self):
        with self.connect() as db:
            db.execute("BEGIN IMMEDIATE")
            try:
                yield db
            except BaseException:
                db.execute("ROLLBACK")
                raise
            db.execute("COMMIT")

    # --- editors ------------------------------------------------------------

    def editor_count(self):
        with self.connect() as db:
            return db.execute("SELECT COUNT(*) FROM editors").fetchone()[0]

    def add_editor(self, username, password):
        """Create an editor; an existing editor of that name gets the new
        password instead."""
        stored = hash_password(password)
        with self.transaction() as db:
            db.execute("INSERT INTO editors (username, password, created) VALUES (?, ?, ?) "
                       "ON CONFLICT(username) DO UPDATE SET password = excluded.password",
                       (username, stored, time.time()))
            editor = db.execute("SELECT id FROM editors WHERE username = ?",
                                (username,)).fetchone()[0]
            # A new password ends every open session of that editor.
            db.execute("DELETE FROM sessions WHERE editor = ?", (editor,))

    def authenticate(self, username, password):
        """The editor's id when the password is right, else None."""
        with self.connect() as db:
            row = db.execute("SELECT id, password FROM editors WHERE username = ?",
                             (username,)).fetchone()
        if row is None:
            check_password(password, _DUMMY_HASH)
            return None
        return row["id"] if check_password(password, row["password"]) else None

    # --- sessions -----------------------------------------------------------

    @staticmethod
    def _key(cookie):
        return hashlib.sha256(cookie.encode("ascii", "replace")).hexdigest()

    def new_session(self, editor=None):
        """Start a session; returns (cookie value, CSRF token)."""
        cookie, csrf = secrets.token_urlsafe(32), secrets.token_urlsafe(32)
        now = time.time()
        lifetime = SESSION_SECONDS if editor is not None else ANONYMOUS_SESSION_SECONDS
        with self.transaction() as db:
            db.execute("DELETE FROM sessions WHERE expires <= ?", (now,))
            db.execute("INSERT INTO sessions (id, editor, csrf, expires) VALUES (?, ?, ?, ?)",
                       (self._key(cookie), editor, csrf, now + lifetime))
        return cookie, csrf

    def session(self, cookie):
        """The live session of a cookie value, as a dict with `editor`,
        `username` (None when not signed in) and `csrf`; None when unknown
        or expired."""
        if not cookie:
            return None
        with self.connect() as db:
            row = db.execute(
                "SELECT s.editor, s.csrf, e.username FROM sessions s "
                "LEFT JOIN editors e ON e.id = s.editor WHERE s.id = ? AND s.expires > ?",
                (self._key(cookie), time.time())).fetchone()
        return dict(row) if row is not None else None

    def end_session(self, cookie):
        with self.transaction() as db:
            db.execute("DELETE FROM sessions WHERE id = ?", (self._key(cookie),))

    # --- devices ------------------------------------------------------------

    def approve_device(self, fingerprint, editor, seconds):
        """Approve a device for `seconds` from now; an approved, expired or
        revoked device is approved afresh."""
        now = time.time()
        with self.transaction() as db:
            db.execute(
                "INSERT INTO devices (fingerprint, approved_by, approved_at, expires_at) "
                "VALUES (?, ?, ?, ?) ON CONFLICT(fingerprint) DO UPDATE SET "
                "approved_by = excluded.approved_by, approved_at = excluded.approved_at, "
                "expires_at = excluded.expires_at, revoked_at = NULL",
                (fingerprint, editor, now, now + seconds))
        return now + seconds

    def revoke_device(self, fingerprint):
        with self.transaction() as db:
            db.execute("UPDATE devices SET revoked_at = ? WHERE fingerprint = ? "
                       "AND revoked_at IS NULL", (time.time(), fingerprint))

    def device(self, fingerprint):
        with self.connect() as db:
            row = db.execute("SELECT * FROM devices WHERE fingerprint = ?",
                             (fingerprint,)).fetchone()
        return dict(row, state=device_state(row)) if row is not None else None

    def devices(self):
        with self.connect() as db:
            rows = db.execute(
                "SELECT d.*, e.username AS approver, "
                "(SELECT COUNT(*) FROM submissions s WHERE s.device = d.fingerprint) AS sent "
                "FROM devices d LEFT JOIN editors e ON e.id = d.approved_by "
                "ORDER BY COALESCE(d.last_used, d.approved_at) DESC").fetchall()
        return [dict(row, state=device_state(row), code=device_code(row["fingerprint"]))
                for row in rows]

    def touch_device(self, fingerprint):
        with self.transaction() as db:
            db.execute("UPDATE devices SET last_used = ? WHERE fingerprint = ?",
                       (time.time(), fingerprint))

    # --- submissions --------------------------------------------------------

    def add_submission(self, fingerprint, submission):
        """Store a submission once per device and client id. Returns
        (id, created); a repeated client id keeps what arrived first."""
        content = json.dumps(submission, ensure_ascii=False, separators=(",", ":"))
        with self.transaction() as db:
            cursor = db.execute(
                "INSERT INTO submissions (device, client_id, creator, content, received) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT(device, client_id) DO NOTHING",
                (fingerprint, submission["clientId"], submission["creator"], content,
                 time.time()))
            created = cursor.rowcount == 1
            row = db.execute("SELECT id, status FROM submissions WHERE device = ? "
                             "AND client_id = ?",
                             (fingerprint, submission["clientId"])).fetchone()
        return row["id"], row["status"], created

    def submissions(self, status):
        order = "received ASC" if status == "pending" else "decided_at DESC"
        with self.connect() as db:
            rows = db.execute(f"SELECT * FROM submissions WHERE status = ? ORDER BY {order}",
                              (status,)).fetchall()
        return [_submission(row) for row in rows]

    def decide(self, submission_id, status, editor):
        """Approve or reject a pending submission; False when there is no
        pending submission of that id."""
        with self.transaction() as db:
            cursor = db.execute(
                "UPDATE submissions SET status = ?, decided_by = ?, decided_at = ? "
                "WHERE id = ? AND status = 'pending'",
                (status, editor, time.time(), submission_id))
        return cursor.rowcount == 1


def device_state(row, now=None):
    now = time.time() if now is None else now
    if row["revoked_at"] is not None:
        return "revoked"
    if row["expires_at"] <= now:
        return "expired"
    return "approved"


def _submission(row):
    item = dict(row)
    item["data"] = json.loads(row["content"])
    item["code"] = device_code(row["device"])
    return item
