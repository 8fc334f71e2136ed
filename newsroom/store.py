"""The newsroom's store: editors, sign-in sessions and throttling, devices
and submissions, behind one small interface with two back ends.

`open_store(url, folder)` picks the back end from a database address: empty
for a SQLite file in the data folder (nothing to set up), "postgresql://..."
for a PostgreSQL database that several newsroom processes, on one host or
several, share behind a load balancer.

Every method blocks: the website calls them from worker threads, never from
its event loop. SQL is written once with "?" placeholders; each back end
supplies its connections and the few words where the two dialects differ.
"""

import contextlib
import hashlib
import hmac
import json
import os
import secrets
import sqlite3
import threading
import time

from . import migrations
from .migrations import transcript_parts
from .submission import changed_passages

# scrypt parameters: 16 MiB of memory per hash, well above the usual minimum
# for interactive sign-in.
SCRYPT_N, SCRYPT_R, SCRYPT_P = 1 << 14, 8, 1
SESSION_SECONDS = 12 * 3600
PAGE_SIZE = 50
STATES = ("pending", "approved", "rejected")
DAY = 86400
LAST_USE_STEP = 60

# Sign-in throttling. Every attempt is counted as a failure before its
# password is checked, in one transaction that also decides whether it may be
# checked at all, so that any number of simultaneous attempts gets no more
# checks than the limits allow; a success takes its own count back.
#
# Failures count for 15 minutes, under three kinds of key:
# - the client address: ten free failures, then a delay after each further
#   one that starts at 30 seconds and doubles up to the whole window;
# - the account from that address: five free failures, then the same delays;
# - the account as a whole, for browsers that have never signed in to it:
#   at most 30 failed checks in the window, from all addresses together.
# A browser that signed in to the account before carries a signed device
# cookie and is counted under that cookie alone: ten free failures, then the
# delays. No failure of anyone else, from any address, holds it back, so
# someone guessing cannot keep the real editor out.
FAILURE_WINDOW = 15 * 60
ADDRESS_LIMIT = (10, 30, FAILURE_WINDOW)      # free failures, first delay, longest delay
PAIR_LIMIT = (5, 30, FAILURE_WINDOW)
BROWSER_LIMIT = (10, 30, FAILURE_WINDOW)
ACCOUNT_CHECKS = 30
# No e-mail address is longer, so no account name needs to be. A longer name
# is refused without looking it up, counted under its address only.
LONGEST_USERNAME = 254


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


def session_key(cookie):
    return hashlib.sha256(cookie.encode("ascii", "replace")).hexdigest()


def throttle_delay(failures, free, first, longest):
    """Seconds the next attempt waits after `failures` recent failures."""
    if failures < free:
        return 0
    return min(longest, first << min(failures - free, 20))


def _tag(kind, text):
    # Keys are hashed: their length never depends on what a client sent.
    return kind + ":" + hashlib.sha256(text.encode("utf-8", "replace")).hexdigest()[:40]


def account_tag(username):
    """The account a sign-in names, as throttling and device cookies know it."""
    return hashlib.sha256(b"account:" + username.casefold().encode("utf-8", "replace")
                          ).hexdigest()[:32]


def throttle_keys(username, address, browser=None):
    """(key, limit) pairs an attempt is counted under; a limit is
    (free, first delay, longest delay) or a number of failures a window."""
    address = _tag("address", address or "unknown")
    if len(username) > LONGEST_USERNAME:
        return [(address, ADDRESS_LIMIT)]
    if browser is not None:
        return [(_tag("browser", browser), BROWSER_LIMIT)]
    account = account_tag(username)
    return [(address, ADDRESS_LIMIT),
            (_tag("pair", f"{account} {address}"), PAIR_LIMIT),
            ("account:" + account, ACCOUNT_CHECKS)]


class Attempt:
    """A counted sign-in attempt: its keys and the id its rows carry."""

    def __init__(self, keys, ticket):
        self.keys, self.ticket = keys, ticket


class Store:
    """The operations of the website; subclasses supply connections."""

    dialect = None
    for_update = ""

    # --- connections (back end) ---------------------------------------------

    @contextlib.contextmanager
    def connect(self):
        raise NotImplementedError

    @contextlib.contextmanager
    def transaction(self):
        raise NotImplementedError

    def migrate(self):
        migrations.apply(self)

    def close(self):
        pass

    # --- editors ------------------------------------------------------------

    def add_editor(self, username, password):
        """Create an editor; an existing editor of that name gets the new
        password instead."""
        stored = hash_password(password)
        with self.transaction() as db:
            db.run("INSERT INTO editors (username, password, created) VALUES (?, ?, ?) "
                   "ON CONFLICT (username) DO UPDATE SET password = excluded.password",
                   username, stored, time.time())
            editor = db.one("SELECT id FROM editors WHERE username = ?", username)["id"]
            # A new password ends every open session of that editor.
            db.run("DELETE FROM sessions WHERE editor = ?", editor)

    def add_first_editor(self, username, password):
        """Create the first editor unless one exists (several processes may
        start at once); True when this call created it."""
        stored = hash_password(password)
        with self.transaction() as db:
            db.one("SELECT value FROM settings WHERE name = 'site-key'" + self.for_update)
            if db.one("SELECT COUNT(*) AS n FROM editors")["n"]:
                return False
            db.run("INSERT INTO editors (username, password, created) VALUES (?, ?, ?)",
                   username, stored, time.time())
        return True

    def authenticate(self, username, password):
        """The editor's id when the password is right, else None."""
        with self.connect() as db:
            row = db.one("SELECT id, password FROM editors WHERE username = ?", username)
        if row is None:
            check_password(password, _DUMMY_HASH)
            return None
        return row["id"] if check_password(password, row["password"]) else None

    # --- sign-in throttling -------------------------------------------------

    def throttle_lock(self, db):
        """Makes the caller's transaction the only one counting sign-ins."""

    def _wait(self, db, keys, now):
        wait = 0
        for key, limit in keys:
            row = db.one("SELECT COUNT(*) AS n, MAX(at) AS last FROM sign_in_failures "
                         "WHERE key = ? AND at > ?", key, now - FAILURE_WINDOW)
            if isinstance(limit, int):
                if row["n"] >= limit:
                    # Until enough of the failures have left the window.
                    oldest = db.one("SELECT at FROM sign_in_failures WHERE key = ? AND at > ? "
                                    "ORDER BY at LIMIT 1 OFFSET ?",
                                    key, now - FAILURE_WINDOW, row["n"] - limit)["at"]
                    wait = max(wait, oldest + FAILURE_WINDOW - now)
            else:
                delay = throttle_delay(row["n"], *limit)
                if delay:
                    wait = max(wait, row["last"] + delay - now)
        return max(0, int(wait + 0.999))

    def sign_in_attempt(self, username, address, browser=None):
        """Counts one attempt to sign in to `username` from `address` (from
        the browser of that device cookie id, if it carries a valid one for
        this account) before its password is checked. Returns (Attempt,
        seconds the next attempt would wait should this one fail), or (None,
        seconds to wait) when it may not be checked now; such a refusal is
        not counted."""
        now = time.time()
        keys = throttle_keys(username, address, browser)
        with self.transaction() as db:
            self.throttle_lock(db)
            db.run("DELETE FROM sign_in_failures WHERE at <= ?", now - FAILURE_WINDOW)
            wait = self._wait(db, keys, now)
            if wait:
                return None, wait
            ticket = secrets.token_hex(16)
            for key, _ in keys:
                db.run("INSERT INTO sign_in_failures (key, at, attempt) VALUES (?, ?, ?)",
                       key, now, ticket)
            after = self._wait(db, keys, now)
        return Attempt(keys, ticket), after

    def sign_in_succeeded(self, attempt):
        """The attempt's password was right: it is no failure, and the
        failures of its address and browser are forgiven. The account's
        count stays: those failures were someone else's guesses."""
        with self.transaction() as db:
            db.run("DELETE FROM sign_in_failures WHERE attempt = ?", attempt.ticket)
            for key, limit in attempt.keys:
                if not isinstance(limit, int):
                    db.run("DELETE FROM sign_in_failures WHERE key = ?", key)

    # --- sessions -----------------------------------------------------------

    def site_key(self):
        """A secret shared by every process of the site, made by the
        migrations; it signs the sign-in form of visitors who have no
        session row."""
        with self.connect() as db:
            return bytes.fromhex(db.one("SELECT value FROM settings "
                                        "WHERE name = 'site-key'")["value"])

    def new_session(self, editor):
        """Start a signed-in session; returns (cookie value, CSRF token).
        Expired sessions are removed on the way."""
        cookie, csrf = secrets.token_urlsafe(32), secrets.token_urlsafe(32)
        now = time.time()
        with self.transaction() as db:
            db.run("DELETE FROM sessions WHERE expires <= ?", now)
            db.run("INSERT INTO sessions (id, editor, csrf, expires) VALUES (?, ?, ?, ?)",
                   session_key(cookie), editor, csrf, now + SESSION_SECONDS)
        return cookie, csrf

    def session(self, cookie):
        """The live signed-in session of a cookie value, as a dict with
        `editor`, `username` and `csrf`; None when unknown or expired."""
        if not cookie:
            return None
        with self.connect() as db:
            return db.one(
                "SELECT s.editor, s.csrf, e.username FROM sessions s "
                "JOIN editors e ON e.id = s.editor WHERE s.id = ? AND s.expires > ?",
                session_key(cookie), time.time())

    def end_session(self, cookie):
        with self.transaction() as db:
            db.run("DELETE FROM sessions WHERE id = ?", session_key(cookie))

    # --- devices ------------------------------------------------------------

    def approve_device(self, fingerprint, editor, seconds):
        """Approve a device for `seconds` from now; an approved, expired or
        revoked device is approved afresh."""
        now = time.time()
        with self.transaction() as db:
            db.run("INSERT INTO devices (fingerprint, approved_by, approved_at, expires_at) "
                   "VALUES (?, ?, ?, ?) ON CONFLICT (fingerprint) DO UPDATE SET "
                   "approved_by = excluded.approved_by, approved_at = excluded.approved_at, "
                   "expires_at = excluded.expires_at, revoked_at = NULL",
                   fingerprint, editor, now, now + seconds)
        return now + seconds

    def revoke_device(self, fingerprint):
        with self.transaction() as db:
            db.run("UPDATE devices SET revoked_at = ? WHERE fingerprint = ? "
                   "AND revoked_at IS NULL", time.time(), fingerprint)

    def device(self, fingerprint):
        with self.connect() as db:
            row = db.one("SELECT * FROM devices WHERE fingerprint = ?", fingerprint)
        return dict(row, state=device_state(row)) if row is not None else None

    def devices(self):
        with self.connect() as db:
            rows = db.all(
                "SELECT d.*, e.username AS approver, "
                "(SELECT COUNT(*) FROM submissions s WHERE s.device = d.fingerprint) AS sent "
                "FROM devices d LEFT JOIN editors e ON e.id = d.approved_by "
                "ORDER BY COALESCE(d.last_used, d.approved_at) DESC")
        return [dict(row, state=device_state(row), code=device_code(row["fingerprint"]))
                for row in rows]

    def touch_device(self, fingerprint):
        with self.transaction() as db:
            db.run("UPDATE devices SET last_used = ? WHERE fingerprint = ?",
                   time.time(), fingerprint)

    @staticmethod
    def recently_used(device, now=None):
        """Whether the device's last use is recent enough to be left as it
        is: a write per connection check would cost a disk flush each."""
        now = time.time() if now is None else now
        return device["last_used"] is not None and now - device["last_used"] < LAST_USE_STEP

    # --- submissions --------------------------------------------------------

    def _quota_wait(self, db, fingerprint, daily_quota, now):
        """Seconds until the device may post again, 0 when it may now: its
        stored submissions and its refused posts of the last 24 hours count."""
        since = now - DAY
        used = (db.one("SELECT COUNT(*) AS n FROM submissions WHERE device = ? "
                       "AND received > ?", fingerprint, since)["n"]
                + db.one("SELECT COUNT(*) AS n FROM refused_posts WHERE device = ? "
                         "AND at > ?", fingerprint, since)["n"])
        if used < daily_quota:
            return 0
        oldest = db.one("SELECT at FROM (SELECT received AS at FROM submissions "
                        "WHERE device = ? AND received > ? UNION ALL SELECT at FROM "
                        "refused_posts WHERE device = ? AND at > ?) AS used "
                        "ORDER BY at LIMIT 1 OFFSET ?",
                        fingerprint, since, fingerprint, since, used - daily_quota)["at"]
        return max(1, int(oldest + DAY - now + 1))

    def reserve_post(self, fingerprint, daily_quota):
        """Counts a post of the device against its daily quota before its
        body is read: (ticket, 0), or (None, seconds to wait) when the quota
        is used up. The ticket counts as a refused post until add_submission
        takes it back."""
        now = time.time()
        with self.transaction() as db:
            # Holds back other posts of this device until this one is counted.
            db.one("SELECT fingerprint FROM devices WHERE fingerprint = ?" + self.for_update,
                   fingerprint)
            wait = self._quota_wait(db, fingerprint, daily_quota, now)
            if wait:
                return None, wait
            db.run("DELETE FROM refused_posts WHERE device = ? AND at <= ?",
                   fingerprint, now - DAY)
            ticket = secrets.token_hex(16)
            db.run("INSERT INTO refused_posts (device, ticket, at) VALUES (?, ?, ?)",
                   fingerprint, ticket, now)
        return ticket, 0

    def stored(self, fingerprint, client_id):
        """(id, status) of the device's submission of that client id, or None."""
        with self.connect() as db:
            row = db.one("SELECT id, status FROM submissions WHERE device = ? "
                         "AND client_id = ?", fingerprint, client_id)
        return (row["id"], row["status"]) if row is not None else None

    def add_submission(self, fingerprint, ticket, decoded):
        """Store a submission once per device and client id, in place of its
        post's ticket (see reserve_post), and record the device's use.
        `decoded` is what submission.examine made of the body. Returns (id,
        status, created); a repeated client id keeps what arrived first and
        does not count against the quota."""
        now = time.time()
        listing = decoded["listing"]
        with self.transaction() as db:
            db.run("DELETE FROM refused_posts WHERE ticket = ?", ticket)
            row = db.one("SELECT id, status FROM submissions WHERE device = ? "
                         "AND client_id = ?", fingerprint, decoded["clientId"])
            if row is not None:
                return row["id"], row["status"], False
            db.run("UPDATE devices SET last_used = ? WHERE fingerprint = ?", now, fingerprint)
            row = db.one(
                "INSERT INTO submissions (device, client_id, creator, received, title, "
                "excerpt, event, recording, source, content) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id, status",
                fingerprint, decoded["clientId"], decoded["creator"], now,
                listing["title"], listing["excerpt"], listing["event"], listing["recording"],
                listing["source"], decoded["content"])
            for part, text in enumerate(decoded["parts"]):
                db.run("INSERT INTO transcript_parts (submission, part, content) "
                       "VALUES (?, ?, ?)", row["id"], part, text)
            db.run("INSERT INTO quotations (submission, unfound, records) VALUES (?, ?, ?)",
                   row["id"], decoded["unfound"], decoded["quotes"])
        return row["id"], row["status"], True

    def counts(self):
        """Submissions per state, every state present."""
        with self.connect() as db:
            rows = db.all("SELECT status, COUNT(*) AS n FROM submissions GROUP BY status")
        found = {row["status"]: row["n"] for row in rows}
        return {state: found.get(state, 0) for state in STATES}

    def page(self, status, number, size=PAGE_SIZE):
        """One page (from 1) of a state's submissions, newest first: pending
        by arrival, decided ones by decision. Rows carry the listing
        columns, not the content."""
        order = "received" if status == "pending" else "decided_at"
        with self.connect() as db:
            rows = db.all(
                "SELECT id, device, creator, received, status, decided_at, title, excerpt, "
                "event, recording, source FROM submissions WHERE status = ? "
                f"ORDER BY {order} DESC, id DESC LIMIT ? OFFSET ?",
                status, size, (number - 1) * size)
        return [dict(row, code=device_code(row["device"])) for row in rows]

    def unfound_count(self, status):
        """How many of a state's submissions hold a quotation that the
        newsroom did not find in their transcript."""
        with self.connect() as db:
            row = db.one("SELECT COUNT(*) AS n FROM submissions s JOIN quotations q "
                         "ON q.submission = s.id WHERE s.status = ? AND q.unfound > 0", status)
        return row["n"]

    def unfound_page(self, status, number, size=PAGE_SIZE):
        """A page of a state's submissions with a quotation not found, in
        the order of `page`."""
        order = "received" if status == "pending" else "decided_at"
        with self.connect() as db:
            rows = db.all(
                "SELECT s.id, s.device, s.creator, s.received, s.status, s.decided_at, s.title, "
                "s.excerpt, s.event, s.recording, s.source, q.unfound FROM submissions s "
                "JOIN quotations q ON q.submission = s.id WHERE s.status = ? AND q.unfound > 0 "
                f"ORDER BY s.{order} DESC, s.id DESC LIMIT ? OFFSET ?",
                status, size, (number - 1) * size)
        return [dict(row, code=device_code(row["device"])) for row in rows]

    def unfound_of(self, submission_ids):
        """{id: number of quotations not found} of the given submissions."""
        if not submission_ids:
            return {}
        with self.connect() as db:
            rows = db.all("SELECT submission, unfound FROM quotations WHERE submission IN ("
                          + ", ".join("?" * len(submission_ids)) + ")", *submission_ids)
        return {row["submission"]: row["unfound"] for row in rows}

    def submission_device(self, submission_id):
        """The fingerprint of the device that sent a submission, or None."""
        with self.connect() as db:
            row = db.one("SELECT device FROM submissions WHERE id = ?", submission_id)
        return row["device"] if row is not None else None

    def quotations(self, submission_id):
        """The newsroom's records of a submission's quotations ([] if none)."""
        with self.connect() as db:
            row = db.one("SELECT records FROM quotations WHERE submission = ?", submission_id)
        return json.loads(row["records"]) if row is not None else []

    def submission(self, submission_id, part=None):
        """One submission as a dict with its columns and `data`, the
        submission without its segments; or None. With `part` (from 1),
        `data` holds that part's segments, and `part`, `parts`, `first`
        (the index of its first segment) and `segments` (their number in
        all) tell where it is; past the last part there are no segments."""
        with self.connect() as db:
            row = db.one("SELECT s.id, s.device, s.client_id, s.creator, s.received, s.status, "
                         "s.decided_by, s.decided_at, s.title, s.excerpt, s.event, s.recording, "
                         "s.source, e.username AS decider FROM submissions s "
                         "LEFT JOIN editors e ON e.id = s.decided_by WHERE s.id = ?",
                         submission_id)
            if row is None:
                return None
            head = db.one("SELECT content FROM transcript_parts WHERE submission = ? "
                          "AND part = 0", submission_id)
            if head is not None:
                head = json.loads(head["content"])
                found = None
                if part is not None and 1 <= part <= len(head["starts"]):
                    found = db.one("SELECT content FROM transcript_parts WHERE submission = ? "
                                   "AND part = ?", submission_id, part)
                segments = json.loads(found["content"]) if found else []
            else:
                # Stored before transcripts were kept in parts.
                content = db.one("SELECT content FROM submissions WHERE id = ?",
                                 submission_id)["content"]
                parts = transcript_parts(json.loads(content))
                head = json.loads(parts[0])
                segments = (json.loads(parts[part]) if part is not None
                            and 1 <= part < len(parts) else [])
        item = dict(row, code=device_code(row["device"]), segments=head["segments"],
                    parts=len(head["starts"]), part=part)
        item["first"] = head["starts"][part - 1] if segments else 0
        data = head["submission"]
        data["transcript"]["segments"] = segments
        item["data"] = data
        return item

    def add_correction(self, fingerprint, client_id, content):
        """Keep a corrected transcript as the next version of the device's
        submission of that client id. Returns (id, version, created), or None
        when there is no such submission; a correction equal to the latest
        version is not kept twice."""
        now = time.time()
        with self.transaction() as db:
            row = db.one("SELECT id, content FROM submissions WHERE device = ? "
                         "AND client_id = ?" + self.for_update, fingerprint, client_id)
            if row is None:
                return None
            last = db.one("SELECT version, content FROM submission_versions WHERE "
                          "submission = ? ORDER BY version DESC LIMIT 1", row["id"])
            latest = (json.loads(last["content"]) if last is not None
                      else json.loads(row["content"]).get("transcript"))
            if latest == json.loads(content):
                return row["id"], last["version"] if last is not None else 1, False
            version = (last["version"] if last is not None else 1) + 1
            db.run("INSERT INTO submission_versions (submission, version, received, content) "
                   "VALUES (?, ?, ?, ?)", row["id"], version, now, content)
            db.run("UPDATE devices SET last_used = ? WHERE fingerprint = ?", now, fingerprint)
        return row["id"], version, True

    def versions(self, submission_id):
        """Every transcript version of a submission, first (as submitted)
        to latest: dicts of `version`, `received`, `transcript`."""
        with self.connect() as db:
            row = db.one("SELECT received, content FROM submissions WHERE id = ?",
                         submission_id)
            if row is None:
                return []
            later = db.all("SELECT version, received, content FROM submission_versions "
                           "WHERE submission = ? ORDER BY version", submission_id)
        first = {"version": 1, "received": row["received"],
                 "transcript": json.loads(row["content"]).get("transcript")}
        return [first] + [{"version": item["version"], "received": item["received"],
                           "transcript": json.loads(item["content"])} for item in later]

    def submission_id(self, fingerprint, client_id):
        found = self.stored(fingerprint, client_id)
        return found[0] if found else None

    def corrections(self, submission_id):
        """What reviewers see of a submission's corrections: None when it
        has none, else the number of versions, when the latest arrived and
        the passages it changes from the first."""
        with self.connect() as db:
            count = db.one("SELECT COUNT(*) AS n FROM submission_versions WHERE "
                           "submission = ?", submission_id)["n"]
        if not count:
            return None
        versions = self.versions(submission_id)
        first, latest = versions[0], versions[-1]
        summary = changed_passages(first["transcript"] or {},
                                              latest["transcript"] or {})
        summary.update(versions=len(versions), received=latest["received"])
        return summary

    def decide(self, submission_id, status, editor):
        """Approve or reject a pending submission; False when there is no
        pending submission of that id."""
        with self.transaction() as db:
            changed = db.run(
                "UPDATE submissions SET status = ?, decided_by = ?, decided_at = ? "
                "WHERE id = ? AND status = 'pending'",
                status, editor, time.time(), submission_id)
        return changed == 1


def device_state(row, now=None):
    now = time.time() if now is None else now
    if row["revoked_at"] is not None:
        return "revoked"
    if row["expires_at"] <= now:
        return "expired"
    return "approved"


class Cursor:
    """The three ways the store talks to a connection: one row, all rows,
    a statement's count of changed rows. Rows are dicts."""

    def __init__(self, connection, placeholder="?"):
        self.connection = connection
        self.placeholder = placeholder

    def _execute(self, sql, parameters):
        if self.placeholder != "?":
            sql = sql.replace("?", self.placeholder)
        return self.connection.execute(sql, parameters)

    def one(self, sql, *parameters):
        return self._execute(sql, parameters).fetchone()

    def all(self, sql, *parameters):
        return self._execute(sql, parameters).fetchall()

    def run(self, sql, *parameters):
        return self._execute(sql, parameters).rowcount

    def script(self, sql):
        for statement in (part.strip() for part in sql.split(";")):
            if statement:
                self._execute(statement, ())


def _dict_row(cursor, row):
    return {column[0]: value for column, value in zip(cursor.description, row)}


class SQLiteStore(Store):
    """One SQLite file. Every call opens its own short-lived connection, so
    any thread can use the store; the write-ahead log keeps readers and the
    single writer out of each other's way."""

    dialect = "sqlite"

    def __init__(self, path):
        self.path = path
        # SQLite admits one writer; writers of this process queue here rather
        # than in SQLite's busy handler, which polls with sleeps of up to
        # 100 ms and so turns a short queue into long waits. Other processes
        # on the same file still meet the busy handler.
        self._writer = threading.Lock()
        folder = os.path.dirname(os.path.abspath(path))
        os.makedirs(folder, mode=0o700, exist_ok=True)
        # Waits as long as a migration by another process may take.
        with self._open(timeout=600) as connection:
            connection.execute("PRAGMA journal_mode=WAL")
        if os.name != "nt":
            os.chmod(path, 0o600)

    @contextlib.contextmanager
    def _open(self, timeout):
        connection = sqlite3.connect(self.path, timeout=timeout, isolation_level=None,
                                     check_same_thread=False)
        connection.row_factory = _dict_row
        connection.execute("PRAGMA foreign_keys=ON")
        try:
            yield connection
        finally:
            connection.close()

    @contextlib.contextmanager
    def connect(self):
        with self._open(timeout=30) as connection:
            yield Cursor(connection)

    @contextlib.contextmanager
    def transaction(self, begin="BEGIN IMMEDIATE", timeout=30):
        with self._writer, self._open(timeout=timeout) as connection:
            connection.execute(begin)
            try:
                yield Cursor(connection)
            except BaseException:
                connection.execute("ROLLBACK")
                raise
            connection.execute("COMMIT")

    @contextlib.contextmanager
    def migration_lock(self):
        # One exclusive transaction for every step: a second process starting
        # at the same moment waits here and then finds the work done. Schema
        # changes in SQLite are transactional, so a failed step leaves the
        # file as it was.
        with self.transaction(begin="BEGIN EXCLUSIVE", timeout=600) as db:
            yield db


class PostgresStore(Store):
    """A PostgreSQL database, shared by every process of the site."""

    dialect = "postgresql"
    for_update = " FOR UPDATE"
    # Any fixed number; it names the lock that serialises migrations.
    MIGRATION_LOCK = 0x51756f72
    THROTTLE_LOCK = 0x51756f73

    def __init__(self, url, size=8):
        import psycopg
        from psycopg.rows import dict_row
        from psycopg_pool import ConnectionPool

        self._psycopg = psycopg
        self.url = url
        self.pool = ConnectionPool(url, min_size=1, max_size=size, open=True, timeout=30,
                                   kwargs={"row_factory": dict_row, "autocommit": True},
                                   name="newsroom")

    @contextlib.contextmanager
    def connect(self):
        with self.pool.connection() as connection:
            yield Cursor(connection, "%s")

    @contextlib.contextmanager
    def transaction(self):
        with self.pool.connection() as connection, connection.transaction():
            yield Cursor(connection, "%s")

    @contextlib.contextmanager
    def throttle_lock(self, db):
        db.one("SELECT pg_advisory_xact_lock(?)", self.THROTTLE_LOCK)

    @contextlib.contextmanager
    def migration_lock(self):
        # Schema changes are transactional here too; the advisory lock makes
        # processes that start together take turns.
        with self.transaction() as db:
            db.one("SELECT pg_advisory_xact_lock(?)", self.MIGRATION_LOCK)
            yield db

    def close(self):
        self.pool.close()


def open_store(url, folder):
    """The store a database address names: "" for newsroom.sqlite3 in
    `folder`, "sqlite:///PATH" for another SQLite file, "postgresql://..." or
    "postgres://..." for PostgreSQL. The schema is brought up to date."""
    store = connect_store(url, folder)
    try:
        store.migrate()
    except BaseException:
        store.close()
        raise
    return store


def connect_store(url, folder):
    """Like open_store, without touching the schema."""
    url = (url or "").strip()
    if not url:
        return SQLiteStore(os.path.join(folder, "newsroom.sqlite3"))
    if url.startswith("sqlite:///"):
        return SQLiteStore(url[len("sqlite:///"):])
    if url.startswith(("postgresql://", "postgres://")):
        return PostgresStore(url)
    raise ValueError("the database address must start with postgresql:// or sqlite:///")
