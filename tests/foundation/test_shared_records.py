"""The creator roster, the requirements list and the progress lease."""

import json
import os
import re
import threading
from urllib.parse import urlsplit

import pytest

import app

PAYLOAD = os.path.dirname(os.path.abspath(app.__file__))

# The host that each platform's channel pages live on.
HOSTS = {
    "YouTube": "www.youtube.com",
    "X": "x.com",
    "Kick": "kick.com",
    "Twitch": "www.twitch.tv",
    "Rumble": "rumble.com",
}


def roster():
    with open(os.path.join(PAYLOAD, "creators.json"), encoding="utf-8") as stream:
        return json.load(stream)


def test_roster_has_forty_records_in_id_order():
    records = roster()
    ids = [record["id"] for record in records]
    assert len(records) == 40
    assert len(set(ids)) == 40
    assert ids == sorted(ids)
    assert app.CREATORS == records


def test_ids_follow_from_names():
    for record in roster():
        assert set(record) == {"id", "name", "accounts"}
        assert record["name"].strip() == record["name"] != ""
        expected = re.sub(r"[^a-z0-9]+", "-", record["name"].lower()).strip("-")
        assert record["id"] == expected, record["name"]


def test_accounts():
    for record in roster():
        accounts = record["accounts"]
        assert 1 <= len(accounts) <= 5, record["id"]
        platforms = [account["platform"] for account in accounts]
        assert len(set(platforms)) == len(platforms), record["id"]
        for account in accounts:
            assert set(account) == {"platform", "url"}
            parts = urlsplit(account["url"])
            assert parts.scheme == "https", account["url"]
            assert parts.hostname == HOSTS[account["platform"]], account["url"]
            assert parts.path.count("/") == 1 and len(parts.path) > 2, account["url"]
            assert not (parts.query or parts.fragment), account["url"]


def test_no_two_records_share_an_account():
    urls = [account["url"].lower() for record in roster() for account in record["accounts"]]
    assert len(set(urls)) == len(urls)


def test_requirements_file_bytes():
    with open(os.path.join(PAYLOAD, "requirements.txt"), "rb") as stream:
        data = stream.read()
    assert data == b"faster-whisper==1.2.1\r\nyt-dlp[default]==2026.8.19\r\n"
    assert len(data) == 51


CANCELLED = "Transcription cancelled. Your original file was not changed."


def test_fresh_lease_passes_its_checks():
    lease = app.Progress()
    assert lease.message == "Preparing local transcription"
    assert not lease.cancelled.is_set()
    for _ in range(3):
        assert lease.check() is None


def test_cancelled_lease_raises_at_every_check():
    lease = app.Progress()
    lease.message = "Transcribing locally: 40%"
    # The window's thread sets the flag; the worker notices at its next check.
    setter = threading.Thread(target=lease.cancelled.set)
    setter.start()
    setter.join()
    for _ in range(3):
        with pytest.raises(Exception) as raised:
            lease.check()
        assert str(raised.value) == CANCELLED
    assert lease.message == "Transcribing locally: 40%"
    assert lease.cancelled.is_set()


def test_leases_are_independent():
    first, second = app.Progress(), app.Progress()
    first.cancelled.set()
    first.message = "changed"
    second.check()
    assert second.message == "Preparing local transcription"
