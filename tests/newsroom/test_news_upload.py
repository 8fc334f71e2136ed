"""The app's own news_upload module against the running newsroom: connect,
approval by an editor (through the forms, and in a real browser), the
connection check, and an upload pass with the local rewrite replaced by a
stand-in."""

import copy
import hashlib
import importlib
import json
import os
import webbrowser

import pytest

from newsroom_helpers import SCREENSHOTS, SUBMISSION


STAND_IN_ARTICLE = {
    "title": "Harbour road to close for repairs in April",
    "summary": "The council voted to close the harbour road for repairs from the first of "
               "April.",
    "body": "The council voted five to two to close the harbour road for repairs from the "
            "first of April, a recording of the meeting shows.\n\nTwo members said the detour "
            "would hurt market traders.",
    "event": "Harbour road closure approved",
}


@pytest.fixture
def app(newsroom, tmp_path, monkeypatch, request):
    """news_upload pointed at this newsroom, with its own token file and
    outbox, a private secret store, a recorder in place of the desktop
    browser and a stand-in for the local rewrite."""
    module = importlib.import_module("news_upload")
    request.getfixturevalue("keyring")
    monkeypatch.setenv("QUORVANE_NEWSROOM_URL", newsroom.url)
    monkeypatch.setenv("SSL_CERT_FILE", newsroom.ca_file)
    # SITE is fixed when the module is first imported, perhaps by another test.
    monkeypatch.setattr(module, "SITE", newsroom.url)
    monkeypatch.setattr(module, "SECRET", str(tmp_path / "news-device.secret"))
    outbox = tmp_path / "news-outbox"
    outbox.mkdir()
    monkeypatch.setattr(module, "OUTBOX", str(outbox))

    opened = []
    monkeypatch.setattr(webbrowser, "open", lambda url, *a, **k: opened.append(url) or True)
    monkeypatch.setattr(module, "open_page", opened.append)
    recorder = tmp_path / "browser"
    recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{tmp_path}/opened"\n')
    recorder.chmod(0o755)
    monkeypatch.setenv("BROWSER", str(recorder))

    def opened_urls():
        path = tmp_path / "opened"
        return opened + (path.read_text().split() if path.exists() else [])

    rewrites = []

    def stand_in(transcript, creator, progress=None):
        rewrites.append((transcript, creator))
        return dict(STAND_IN_ARTICLE, title=module.stand_in_title, version=1, model="Qwen3-4B-Q4_K_M",
                    method="local-ai-rewrite", sections=1,
                    creatorId=creator["id"] if creator else None)

    rewrite = module.rewrite
    if callable(rewrite) and not hasattr(rewrite, "rewrite"):
        monkeypatch.setattr(module, "rewrite", stand_in)
    else:
        monkeypatch.setattr(rewrite, "rewrite", stand_in, raising=False)

    monkeypatch.setattr(module, "opened_urls", opened_urls, raising=False)
    monkeypatch.setattr(module, "rewrites", rewrites, raising=False)
    monkeypatch.setattr(module, "stand_in_title", STAND_IN_ARTICLE["title"], raising=False)
    return module


def roster_creator(module):
    """A creator of the roster that flush reads beside the module."""
    path = os.path.join(os.path.dirname(os.path.abspath(module.__file__)), "creators.json")
    with open(path, encoding="utf-8") as stream:
        roster = json.load(stream)
    assert roster, "creators.json is empty"
    return roster[0]


def connect_and_find_link(app, newsroom):
    code = app.connect()
    links = app.opened_urls()
    assert links, "connect opened no page"
    link = links[-1]
    assert link.startswith(newsroom.url + "/connect?device=")
    device_print = link.rsplit("=", 1)[1]
    assert code == device_print[:8].upper()
    token = app.token()
    assert hashlib.sha256(token.encode("ascii")).hexdigest() == device_print
    return code, device_print, token


def queue_one(app):
    transcript = copy.deepcopy(SUBMISSION["transcript"])
    transcript["source"] = "/home/someone/Videos/council meeting.mp4"
    job_id = "1f" * 16
    creator = roster_creator(app)
    app.enqueue(transcript, job_id, creator)
    return job_id, creator


def test_connect_approve_and_flush_through_the_newsroom(app, newsroom, editor):
    assert app.connected() is False          # no token yet: not even asked

    code, device_print, token = connect_and_find_link(app, newsroom)
    assert app.connected() is False          # waiting for approval
    assert app.connect() == code             # same device, same code

    editor.approve(device_print)
    assert app.connected() is True

    job_id, creator = queue_one(app)
    assert app.flush() == "1 draft(s) sent for administrator review."
    assert os.listdir(app.OUTBOX) == []
    assert [c["id"] for _, c in app.rewrites] == [creator["id"]]

    rows = newsroom.sql("SELECT id, content, status FROM submissions WHERE device = ? "
                        "AND client_id = ?", device_print, job_id)
    assert len(rows) == 1
    number, content, status = rows[0]
    sent = json.loads(content)
    assert list(sent) == ["clientId", "creator", "transcript", "article"]
    assert sent["creator"] == creator["id"]
    assert sent["transcript"]["source"] == "local recording"
    assert sent["article"]["title"] == STAND_IN_ARTICLE["title"]
    assert status == "pending"
    assert f'id="submission-{number}"' in editor.get("/review").text

    assert app.flush() == "Connected. Transcripts are AI-rewritten before private admin review."

    editor.revoke(device_print)
    with pytest.raises(Exception) as failure:
        app.connected()
    assert str(failure.value).endswith(
        "Connection expired or was revoked. Reconnect through website sign-in.")


def test_browser_approves_the_link_connect_opened_then_publishes(app, newsroom, client,
                                                                 browser):
    app.stand_in_title = title = "Harbour road closure goes to the public page"
    code, device_print, _ = connect_and_find_link(app, newsroom)
    seen = browser("connect", url=app.opened_urls()[-1],
                   screenshot=os.path.join(SCREENSHOTS, "newsroom-connect.png"))
    assert seen["code"] == code
    assert app.connected() is True

    queue_one(app)
    assert app.flush() == "1 draft(s) sent for administrator review."
    seen = browser("review", base=newsroom.url, title=title,
                   reviewShot=os.path.join(SCREENSHOTS, "newsroom-review.png"),
                   publicShot=os.path.join(SCREENSHOTS, "newsroom-public.png"))
    assert seen["checkAudio"] == 1
    assert seen["published"] == 1
    assert title in client.get("/").text
