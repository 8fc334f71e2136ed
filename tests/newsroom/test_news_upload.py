"""The app's own news_upload module against the running newsroom: connect,
approval by an editor (through the forms, and in a real browser), the
connection check, and upload passes (with the local rewrite replaced by a
stand-in) that meet the website's daily quota and its size limit."""

import copy
import hashlib
import importlib
import json
import os
import urllib.request
import webbrowser

import pytest

from newsroom_helpers import SCREENSHOTS, SUBMISSION, make_submission

# Each test connects a device of its own, and none but the quota test sends
# more than three stories from it (refused ones count too).
NEWSROOM_OPTIONS = ("--daily-quota", "3")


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
    request.getfixturevalue("secret_store_here")
    monkeypatch.setenv("QUORVANE_NEWSROOM_URL", newsroom.url)
    monkeypatch.setenv("SSL_CERT_FILE", newsroom.ca_file)
    # SITE is fixed when the module is first imported, perhaps by another test.
    monkeypatch.setattr(module, "SITE", newsroom.url)
    monkeypatch.setattr(module, "SECRET", str(tmp_path / "news-device.secret"))
    outbox = tmp_path / "news-outbox"
    outbox.mkdir()
    monkeypatch.setattr(module, "OUTBOX", str(outbox))
    # A pause the website asked for on one test's device must not hold back
    # the next test's.
    monkeypatch.setattr(module, "_resume_at", [0.0, ""])
    monkeypatch.setattr(module, "_waiting", [])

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
    for segment in transcript["segments"]:
        segment["words"] = [{"start": segment["start"], "end": segment["end"],
                             "word": " " + word, "probability": 0.9}
                            for word in segment["text"].split()]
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
    # The rewrite times quotations by the words; the website gets none.
    assert all(segment["words"] for segment in app.rewrites[0][0]["segments"])
    assert not any("words" in segment for segment in sent["transcript"]["segments"])
    assert [s["text"] for s in sent["transcript"]["segments"]] == [
        s["text"] for s in app.rewrites[0][0]["segments"]]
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


# --- The website's limits ------------------------------------------------------------

NOTHING_SENT = "Connected. Transcripts are AI-rewritten before private admin review."


def long_transcript():
    """As many segments as the app keeps, each long: a submission of about
    21 MiB, over the website's 16 MiB."""
    transcript = copy.deepcopy(SUBMISSION["transcript"])
    line = "The harbour committee went through every mooring permit one by one. " * 5
    transcript["segments"] = [
        {"start": i * 1.7, "end": i * 1.7 + 1.6, "text": line, "review": False, "reason": "",
         "probability": 0.8} for i in range(50000)]
    transcript["duration"] = 50000 * 1.7
    return transcript


LIMIT_CASES = {
    # Two stories sent earlier today; with a quota of three, the first queued
    # one is taken and the next is refused until a day has passed.
    "daily quota": dict(sent_before=2, queue=["normal", "normal", "normal"],
                        accepted=[0], posted=[0, 1], refused=True),
    "size limit": dict(sent_before=0, queue=["normal", "long", "normal"],
                       accepted=[0, 2], posted=[0, 1, 2], rejected=[1], refused=False),
}


@pytest.mark.parametrize("case", LIMIT_CASES.values(), ids=LIMIT_CASES.keys())
def test_upload_pass_meets_the_newsrooms_limits(app, newsroom, editor, client, monkeypatch,
                                                case):
    _, device_print, token = connect_and_find_link(app, newsroom)
    editor.approve(device_print)
    for _ in range(case["sent_before"]):
        assert client.api(token, make_submission()).status == 201

    creator = roster_creator(app)
    jobs, queued = [], {}
    for number, kind in enumerate(case["queue"]):
        job_id = f"{number:02x}" * 16   # outbox order is queue order
        transcript = long_transcript() if kind == "long" else copy.deepcopy(
            SUBMISSION["transcript"])
        transcript["title"] = f"Council meeting, part {number}"
        app.enqueue(transcript, job_id, creator)
        path = os.path.join(app.OUTBOX, job_id + ".json")
        with open(path, "rb") as stream:
            queued[job_id] = stream.read()
        jobs.append(job_id)

    posts = []
    real_open = urllib.request.OpenerDirector.open

    def watched_open(opener, request, *args, **kwargs):
        if isinstance(request, urllib.request.Request) and request.data is not None:
            posts.append(json.loads(request.data)["clientId"])
        return real_open(opener, request, *args, **kwargs)

    monkeypatch.setattr(urllib.request.OpenerDirector, "open", watched_open)
    rejected = os.path.join(app.OUTBOX, "rejected")
    if case["refused"]:
        with pytest.raises(RuntimeError) as failure:
            app.flush()
        reported = str(failure.value)
    else:
        reported = app.flush()
    assert posts == [jobs[i] for i in case["posted"]]

    # Accepted: gone from the outbox and waiting in the review queue.
    rows = newsroom.sql("SELECT id, client_id, status FROM submissions WHERE device = ? "
                        "AND client_id IN (" + ", ".join("?" * len(jobs)) + ") ORDER BY id",
                        device_print, *jobs)
    assert [(client_id, status) for _, client_id, status in rows] == [
        (jobs[i], "pending") for i in case["accepted"]]
    review = editor.get("/review").text
    assert all(f'id="submission-{row[0]}"' in review for row in rows)

    # Refused for its size: in "rejected" as the pass posted it, its article
    # kept; refused for the quota: still queued, the rest untouched.
    set_aside = case.get("rejected", [])
    left = [i for i in range(len(jobs)) if i not in case["accepted"] and i not in set_aside]
    assert sorted(os.listdir(app.OUTBOX)) == sorted(
        [jobs[i] + ".json" for i in left] + (["rejected"] if set_aside else []))
    if set_aside:
        assert sorted(os.listdir(rejected)) == sorted(
            jobs[i] + suffix for i in set_aside for suffix in (".json", ".json.reason"))
        assert all(app.set_aside_reason(jobs[i] + ".json") == "refused by the website (413): "
                   "The submission is larger than 16 MiB." for i in set_aside)
        assert all(len(queued[jobs[i]]) > 16 << 20 for i in set_aside)
    for i in left + set_aside:
        folder = rejected if i in set_aside else app.OUTBOX
        with open(os.path.join(folder, jobs[i] + ".json"), "rb") as stream:
            now = stream.read()
        if jobs[i] in posts:
            written = json.loads(now)
            assert written.pop("article")["title"] == STAND_IN_ARTICLE["title"]
            assert written == json.loads(queued[jobs[i]])
        else:
            assert now == queued[jobs[i]]

    # The next pass, right away, posts nothing: nothing is left to send, or
    # the website named a time before which it takes no more.
    if case["refused"]:
        with pytest.raises(RuntimeError) as again:
            app.flush()
        assert str(again.value) == reported
    else:
        assert reported == (
            f"2 draft(s) sent for administrator review. 1 queued transcript(s) can never be "
            f"sent as they are and were set aside, unchanged, in {rejected}.")
        assert app.flush() == NOTHING_SENT
    assert posts == [jobs[i] for i in case["posted"]]
    assert len(app.rewrites) == len(case["posted"])
    if case["refused"]:
        # What the user read is the website's own sentence.
        refusal = client.api(token, make_submission())
        assert refusal.status == 429 and int(refusal.headers["Retry-After"]) > 3600
        assert reported == refusal.json()["error"]
