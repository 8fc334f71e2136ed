"""The newsroom's storage: a SQLite file from the first release upgraded with
nothing lost, and several processes sharing one PostgreSQL database."""

import concurrent.futures
import hashlib
import json
import os
import sqlite3

import pytest

from newsroom.migrations import newest
from newsroom.store import hash_password
from newsroom_helpers import Client, Editor, Newsroom, fingerprint, make_submission, new_token

# The tables as the first release wrote them, before schema versions were
# recorded.
FIRST_RELEASE_SCHEMA = """
CREATE TABLE editors (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE,
    password TEXT NOT NULL, created REAL NOT NULL);
CREATE TABLE sessions (id TEXT PRIMARY KEY,
    editor INTEGER REFERENCES editors(id) ON DELETE CASCADE,
    csrf TEXT NOT NULL, expires REAL NOT NULL);
CREATE TABLE devices (fingerprint TEXT PRIMARY KEY, approved_by INTEGER REFERENCES editors(id),
    approved_at REAL NOT NULL, expires_at REAL NOT NULL, revoked_at REAL, last_used REAL);
CREATE TABLE submissions (id INTEGER PRIMARY KEY,
    device TEXT NOT NULL REFERENCES devices(fingerprint), client_id TEXT NOT NULL,
    creator TEXT NOT NULL, content TEXT NOT NULL, received REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'approved', 'rejected')),
    decided_by INTEGER REFERENCES editors(id), decided_at REAL, UNIQUE (device, client_id));
"""
NOW = 1_800_000_000.0


def first_release_file(path, token, cookie):
    db = sqlite3.connect(path)
    with db:
        db.executescript(FIRST_RELEASE_SCHEMA)
        db.execute("INSERT INTO editors VALUES (1, 'veteran', ?, ?)",
                   (hash_password("veteran password"), NOW - 86400))
        db.execute("INSERT INTO sessions VALUES (?, 1, 'csrf-token', ?)",
                   (hashlib.sha256(cookie.encode()).hexdigest(), NOW * 2))
        db.execute("INSERT INTO sessions VALUES ('anonymous', NULL, 'csrf', ?)", (NOW * 2,))
        db.execute("INSERT INTO devices VALUES (?, 1, ?, ?, NULL, NULL)",
                   (fingerprint(token), NOW, NOW * 2))
        db.execute("INSERT INTO devices VALUES (?, 1, ?, ?, ?, NULL)",
                   ("f" * 64, NOW, NOW * 2, NOW + 5))
        stored = []
        for number, status in enumerate(("pending", "approved", "rejected"), 1):
            submission = make_submission(article__title=f"Kept story {status}")
            content = json.dumps(submission, ensure_ascii=False, separators=(",", ":"))
            db.execute("INSERT INTO submissions VALUES (?, ?, ?, 'harbour-watch', ?, ?, ?, ?, ?)",
                       (number, fingerprint(token), submission["clientId"], content,
                        NOW + number, status, None if status == "pending" else 1,
                        None if status == "pending" else NOW + 10 + number))
            stored.append(content)
    db.close()
    return stored


def test_first_release_file_is_upgraded_with_nothing_lost(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    token, cookie = new_token(), "c" * 43
    stored = first_release_file(str(data / "newsroom.sqlite3"), token, cookie)
    server = Newsroom(str(data))
    try:
        assert server.password is None            # the editor of the file is kept
        assert [row[0] for row in server.sql("SELECT content FROM submissions ORDER BY id")] \
            == stored
        assert server.sql("SELECT version FROM schema_migrations ORDER BY version") == [
            (version,) for version in range(1, newest() + 1)]
        assert server.sql("SELECT id FROM sessions") == [
            (hashlib.sha256(cookie.encode()).hexdigest(),)]   # visitors' rows are gone

        editor = Editor(server, "veteran", "veteran password")
        editor.sign_in()
        pending = editor.get("/review").text
        assert "Kept story pending" in pending and 'href="/review/1"' in pending
        assert 'id="count-approved">Published (1)' in pending
        assert "Kept story approved" in editor.get("/review?state=approved").text
        assert "CHECK AUDIO" in editor.get("/review/3").text
        assert "Kept story approved" in Client(server).get("/").text

        signed_in = Client(server)
        signed_in.opener.addheaders = [("Cookie", f"__Host-newsroom={cookie}")]
        assert signed_in.get("/review").status == 200

        client = Client(server)
        assert client.api(token).json()["connected"] is True
        assert client.api(token, make_submission()).json()["id"] == 4
    finally:
        server.stop()
    # Starting again changes nothing.
    again = Newsroom(str(data))
    try:
        assert again.sql("SELECT COUNT(*) FROM schema_migrations") == [(newest(),)]
        assert again.sql("SELECT COUNT(*) FROM submissions") == [(4,)]
    finally:
        again.stop()


def start_together(settings):
    """Newsroom servers started at the same moment from (data, database,
    workers); those that started are stopped when another fails."""
    with concurrent.futures.ThreadPoolExecutor(len(settings)) as pool:
        starts = [pool.submit(Newsroom, data, database=database, workers=workers)
                  for data, database, workers in settings]
        concurrent.futures.wait(starts)
    failed = [start.exception() for start in starts if start.exception()]
    if failed:
        for start in starts:
            if not start.exception():
                start.result().stop()
        raise failed[0]
    return [start.result() for start in starts]


def test_processes_starting_together_upgrade_a_sqlite_file_once(tmp_path):
    shared_file = str(tmp_path / "shared.sqlite3")
    token = new_token()
    stored = first_release_file(shared_file, token, "c" * 43)
    servers = start_together([(str(tmp_path / name), "sqlite:///" + shared_file, 1)
                              for name in "abc"])
    try:
        assert servers[0].sql("SELECT version FROM schema_migrations") == [
            (version,) for version in range(1, newest() + 1)]
        assert [row[0] for row in servers[0].sql("SELECT content FROM submissions "
                                                 "ORDER BY id")] == stored
        for server in servers:
            assert Client(server).api(token).json()["connected"] is True
    finally:
        for server in servers:
            server.stop()


@pytest.fixture
def shared(postgres, tmp_path):
    """Two newsroom servers started at the same moment on one new PostgreSQL
    database, the first with two worker processes."""
    database = postgres.new_database()
    servers = start_together([(str(tmp_path / "a"), database, 2),
                              (str(tmp_path / "b"), database, 1)])
    yield servers
    for server in servers:
        server.stop()


def test_processes_sharing_one_database_see_each_others_work(shared):
    first, second = shared
    assert first.sql("SELECT COUNT(*) FROM schema_migrations") == [(newest(),)]
    # One of them made the first editor, the other found it made.
    passwords = [server.password for server in shared if server.password]
    assert len(passwords) == 1 and first.sql("SELECT COUNT(*) FROM editors") == [(1,)]
    at_first = Editor(first, "editor", passwords[0])
    at_second = Editor(second, "editor", passwords[0])
    at_first.sign_in()
    at_second.sign_in()

    token = new_token()
    at_first.approve(fingerprint(token))
    device = Client(second)
    assert device.api(token).json()["connected"] is True

    submission = make_submission(article__title="Posted to the second process")
    number = device.api(token, submission).json()["id"]
    for _ in range(4):          # whichever worker process answers
        assert f'id="submission-{number}"' in at_first.get("/review").text

    assert at_first.decide(number, "approve").status == 303
    assert f'id="submission-{number}"' in at_second.get("/review?state=approved").text
    assert "Posted to the second process" in Client(first).get("/").text
    assert device.api(token, submission).json() == {"id": number, "status": "approved",
                                                    "duplicate": True}
    at_second.revoke(fingerprint(token))
    assert Client(first).api(token).status == 401


def test_a_database_that_cannot_be_reached_is_reported(postgres, tmp_path):
    data = str(tmp_path / "data")
    os.makedirs(data)
    with pytest.raises(RuntimeError, match="cannot open the database"):
        Newsroom(data, database=postgres.url("no_such_database"))
