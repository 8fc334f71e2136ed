"""The submission outbox: queueing, upload passes against the newsroom peer
on loopback HTTPS, the pass lock and atomic entry files."""

import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import types

import pytest

import engine
import rewrite
from app import Progress
from newsconn_support import ROSTER
from waiting import wait_until

A, B, C, D = ("a" * 32, "b" * 32, "c" * 32, "d" * 32)
SENT_TWO = "2 draft(s) sent for administrator review."
NOTHING = "Connected. Transcripts are AI-rewritten before private admin review."
ENGINE_FAILED = ("Local news model could not run. Close other memory-heavy apps and retry; "
                 "your transcript is saved.")
ROSTER_CREATOR = ROSTER[0]
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def transcript(title, source="/home/user/Videos/council meeting.mp4"):
    return {"title": title, "source": source, "language": "en", "duration": 61.5,
            "segments": [{"start": 0.0, "end": 4.2, "text": f" {title}: the council voted 5–2.",
                          "review": False}]}


def files(news):
    """The outbox as {name: bytes}."""
    result = {}
    for name in sorted(os.listdir(news.OUTBOX)):
        with open(os.path.join(news.OUTBOX, name), "rb") as file:
            result[name] = file.read()
    return result


def entry(news, client_id):
    with open(os.path.join(news.OUTBOX, client_id + ".json"), encoding="utf-8") as file:
        return json.load(file)


def keys_in_order(raw):
    return [key for key, _ in json.loads(raw, object_pairs_hook=lambda pairs: pairs)]


@pytest.mark.parametrize("source, sent_source", [
    ("/home/user/Videos/Zürich council.mp4", "local recording"),
    ("C:\\Users\\ana\\Videos\\meeting.mp4", "local recording"),
    ("http://example.org/watch?v=1", "local recording"),
    ("https://www.youtube.com/watch?v=dQw4w9WgXcQ", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"),
])
def test_enqueue_writes_one_line_without_local_paths(news, source, sent_source):
    result = transcript("Zürich council — budget", source)
    news.enqueue(result, A, {"id": "ada-reports", "name": "Ada Reports", "accounts": []})
    assert list(files(news)) == [A + ".json"]
    raw = files(news)[A + ".json"]
    text = raw.decode("utf-8")
    assert "\n" not in text and "Zürich council — budget" in text and "\\u" not in text
    assert keys_in_order(raw) == ["clientId", "creator", "transcript"]
    stored = json.loads(text)
    assert stored == {"clientId": A, "creator": "ada-reports",
                      "transcript": dict(result, source=sent_source)}
    assert list(stored["transcript"]) == list(result)
    assert result["source"] == source  # the caller's document is left alone


# Each scenario: the entries queued (client id, title, creator, whether it has
# an article already), the POST answers that differ from 201 by client id,
# the pass's outcome, the client ids posted, the titles rewritten and the
# entries left in the outbox.
SCENARIOS = {
    "second of three fails to send": dict(
        entries=[(C, "third", "civic-desk", False), (A, "first", "ada-reports", False),
                 (B, "second", "civic-desk", False)],
        answers={B: (503, b'{"error": "The newsroom is down for maintenance."}')},
        outcome=(RuntimeError, "The newsroom is down for maintenance."),
        posted=[A, B], rewritten=["first", "second"], left={B: "article", C: "untouched"},
        stopped_at=B),
    "creator no longer listed, between two sent": dict(
        entries=[(A, "first", "ada-reports", False), (B, "orphan", "no-such-creator", False),
                 (C, "third", "civic-desk", False)], answers={},
        outcome=SENT_TWO + ' "orphan" waits for its creator, who is no longer in the list: '
                           'choose one in the creator list and press Retry writing / uploads.',
        posted=[A, C], rewritten=["first", "third"], left={B: "untouched"}),
    "empty outbox": dict(
        entries=[], answers={}, outcome=NOTHING, posted=[], rewritten=[], left={}),
    "two sent": dict(
        entries=[(B, "second", "civic-desk", False), (A, "first", "ada-reports", False)],
        answers={}, outcome=SENT_TWO, posted=[A, B], rewritten=["first", "second"], left={}),
    "article kept from an earlier pass": dict(
        entries=[(A, "first", "ada-reports", True), (B, "second", "ada-reports", False)],
        answers={}, outcome=SENT_TWO, posted=[A, B], rewritten=["second"], left={}),
    "rewrite fails": dict(
        entries=[(A, "first", "ada-reports", False), (B, "broken", "ada-reports", False)],
        answers={}, outcome=(RuntimeError, ENGINE_FAILED),
        posted=[A], rewritten=["first", "broken"], left={B: "untouched"}, stopped_at=B),
    "server error after two": dict(
        entries=[(A, "first", "ada-reports", False), (B, "second", "ada-reports", False),
                 (C, "third", "ada-reports", False)],
        answers={C: (500, b"<h1>Internal Server Error</h1>")},
        outcome=(RuntimeError, "Submission failed; the local transcript remains saved."),
        posted=[A, B, C], rewritten=["first", "second", "third"], left={C: "article"},
        stopped_at=C),
}


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_upload_pass(news, newsroom, stand_in, plain_token, scenario):
    stand_in.failures["broken"] = RuntimeError(ENGINE_FAILED)
    for client_id, title, creator, has_article in scenario["entries"]:
        news.enqueue(transcript(title), client_id, {"id": creator})
        if has_article:
            kept = entry(news, client_id)
            kept["article"] = {"title": "Earlier story", "creatorId": creator}
            news._write_entry(os.path.join(news.OUTBOX, client_id + ".json"), kept)
    # A file left by a writer that was stopped before its rename.
    with open(os.path.join(news.OUTBOX, D + ".tmp"), "wb") as file:
        file.write(b'{"clientId": "' + D.encode() + b'", "creator": "ada-re')
    before = files(news)
    newsroom.answers.update(scenario["answers"])

    # The job whose story is being written, as the pass tells it: each one
    # before its rewrite, None after it, also after a rewrite that failed.
    told = []
    outcome = scenario["outcome"]
    if isinstance(outcome, str):
        assert news.flush(writing=told.append) == outcome
    else:
        with pytest.raises(outcome[0]) as failure:
            news.flush(writing=told.append)
        assert str(failure.value) == outcome[1]
        assert failure.value.entry == scenario["stopped_at"]  # the job the pass stopped at

    assert [sent["clientId"] for sent in newsroom.posted] == scenario["posted"]
    assert stand_in.calls == scenario["rewritten"]
    job_of = {title: client_id for client_id, title, _, _ in scenario["entries"]}
    assert told == [each for title in scenario["rewritten"] for each in (job_of[title], None)]
    for sent in newsroom.posted:
        assert list(sent) == ["clientId", "creator", "transcript", "article"]
        assert sent["transcript"]["source"] == "local recording"
        assert sent["article"]["creatorId"] == sent["creator"]
    after = files(news)
    assert after.pop(D + ".tmp") == before[D + ".tmp"]
    assert sorted(after) == sorted(client_id + ".json" for client_id in scenario["left"])
    for client_id, state in scenario["left"].items():
        if state == "untouched":
            assert after[client_id + ".json"] == before[client_id + ".json"]
        else:
            kept = entry(news, client_id)
            assert kept["article"]["creatorId"] == kept["creator"]
            assert keys_in_order(after[client_id + ".json"]) == [
                "clientId", "creator", "transcript", "article"]
            assert kept == newsroom.posted[-1]
    assert not news.LOCK.locked()


def test_entry_with_article_is_sent_without_the_inference_slot(news, newsroom, stand_in,
                                                               plain_token):
    news.enqueue(transcript("first"), A, {"id": "ada-reports"})
    kept = entry(news, A)
    kept["article"] = {"title": "Earlier story"}
    news._write_entry(os.path.join(news.OUTBOX, A + ".json"), kept)
    lease = Progress()
    outcome = []
    with engine.inference_slot():  # held by "another AI task" throughout the pass
        worker = threading.Thread(target=lambda: outcome.append(news.flush(lease)), daemon=True)
        worker.start()
        worker.join(10)
        lease.cancelled.set()  # ends the pass should it be waiting for the slot
        worker.join(10)
    assert outcome == ["1 draft(s) sent for administrator review."]
    assert stand_in.calls == []
    assert newsroom.posted == [kept]


def test_success_answer_that_is_not_json_leaves_the_entry_for_the_next_pass(
        news, newsroom, stand_in, plain_token):
    news.enqueue(transcript("first"), A, {"id": "ada-reports"})
    newsroom.answers[A] = (200, b"Thanks!")
    with pytest.raises(json.JSONDecodeError):
        news.flush()
    assert len(newsroom.posted) == 1
    assert entry(news, A) == newsroom.posted[0]  # kept with its article
    del newsroom.answers[A]
    assert news.flush() == "1 draft(s) sent for administrator review."
    assert newsroom.posted[1] == newsroom.posted[0]  # same clientId, same article
    assert stand_in.calls == ["first"]
    assert files(news) == {}


def test_article_is_on_disk_before_the_entry_is_sent(news, newsroom, stand_in, plain_token):
    news.enqueue(transcript("first"), A, {"id": "ada-reports"})
    on_disk = []
    newsroom.on_post = lambda sent: on_disk.append(entry(news, A))
    assert news.flush() == "1 draft(s) sent for administrator review."
    assert on_disk == newsroom.posted
    assert "article" in on_disk[0]


def test_cancelled_lease_still_sends_written_articles_then_stops(news, newsroom, stand_in,
                                                                 plain_token):
    news.enqueue(transcript("first"), A, {"id": "ada-reports"})
    kept = entry(news, A)
    kept["article"] = {"title": "Earlier story"}
    news._write_entry(os.path.join(news.OUTBOX, A + ".json"), kept)
    news.enqueue(transcript("second"), B, {"id": "ada-reports"})
    waiting = files(news)[B + ".json"]
    lease = Progress()
    lease.cancelled.set()
    with pytest.raises(RuntimeError,
                       match="^Transcription cancelled. Your original file was not changed.$"):
        news.flush(lease)
    assert newsroom.posted == [kept]
    assert files(news) == {B + ".json": waiting}
    assert not news.LOCK.locked()


def test_pass_while_another_runs_and_entry_queued_during_a_pass(news, newsroom, stand_in,
                                                                plain_token):
    news.enqueue(transcript("first"), B, {"id": "ada-reports"})
    stand_in.gate = threading.Event()
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(news.flush()), daemon=True)
    worker.start()
    try:
        assert stand_in.started.wait(10)
        # The running pass is inside the rewrite of its only entry.
        before = files(news)
        assert news.flush() == "Uploads already in progress."
        assert files(news) == before
        # Queued now, on both sides of the running pass's entry in name order.
        news.enqueue(transcript("early"), A, {"id": "ada-reports"})
        news.enqueue(transcript("late"), C, {"id": "civic-desk"})
    finally:
        stand_in.gate.set()
        worker.join(10)
    assert outcome == ["1 draft(s) sent for administrator review."]
    assert [sent["clientId"] for sent in newsroom.posted] == [B]
    assert sorted(files(news)) == [A + ".json", C + ".json"]
    stand_in.gate = None
    assert news.flush() == SENT_TWO
    assert [sent["clientId"] for sent in newsroom.posted] == [B, A, C]


def test_pass_without_token_keeps_the_entry(news, newsroom, stand_in):
    news.enqueue(transcript("first"), A, {"id": "ada-reports"})
    with pytest.raises(RuntimeError, match="^Connect the app through website sign-in first.$"):
        news.flush()
    assert list(files(news)) == [A + ".json"]
    assert "article" in entry(news, A)
    assert newsroom.server.requests == []


WRITER = """
import sys
import news_upload
document = {"title": "Zürich", "source": "https://example.org/v",
            "segments": [{"text": "Ratsbeschluss " * 40, "start": i, "end": i + 1}
                         for i in range(int(sys.argv[1]))]}
news_upload.enqueue(document, "a" * 32, {"id": "ada-reports"})
print("ready", flush=True)
while True:
    news_upload.enqueue(document, "a" * 32, {"id": "ada-reports"})
"""


def test_killed_writer_never_leaves_a_half_written_entry(tmp_path):
    env = dict(os.environ, LOCALAPPDATA=str(tmp_path))
    outbox = os.path.join(tmp_path, "Quorvane Transcriber", "news-outbox")
    for attempt in range(6):
        writer = subprocess.Popen([sys.executable, "-c", WRITER, "4000"],
                                  cwd=os.path.join(REPO, "payload"), env=env,
                                  stdout=subprocess.PIPE)
        try:
            assert writer.stdout.readline() == b"ready\n"
            time.sleep(0.02 * attempt)
        finally:
            writer.send_signal(signal.SIGKILL)
            writer.wait()
            writer.stdout.close()
        names = os.listdir(outbox)
        assert "a" * 32 + ".json" in names
        with open(os.path.join(outbox, "a" * 32 + ".json"), encoding="utf-8") as file:
            stored = json.load(file)
        assert len(stored["transcript"]["segments"]) == 4000


# --- Entries that can never be sent --------------------------------------------------

def huge(path):
    with open(path, "wb") as file:  # sparse: bigger than any transcript the app makes
        file.truncate(64 * 1024 * 1024 + 1)


# How each is made, and the reason kept beside it.
BAD_ENTRIES = {
    "not JSON": (lambda path: path.write_bytes(b'{"clientId": "bbbb'), "not a JSON submission"),
    "not UTF-8": (lambda path: path.write_bytes(b'{"clientId": "\xff"}'),
                  "not a JSON submission"),
    "not an object": (lambda path: path.write_bytes(b'["clientId", "creator"]'),
                      "not a JSON submission"),
    "no transcript": (lambda path: path.write_bytes(
        json.dumps({"clientId": B, "creator": "ada-reports"}).encode()), "not a JSON submission"),
    "nested too deep": (lambda path: path.write_bytes(b"[" * 100000 + b"]" * 100000),
                        "not a JSON submission"),
    "a folder": (lambda path: path.mkdir(), "not a regular file"),
    "a FIFO": (lambda path: os.mkfifo(path), "a FIFO"),
    "a symbolic link": (lambda path: path.symlink_to(path.parent / (A + ".json")),
                        "a symbolic link"),
    "a dangling symbolic link": (lambda path: path.symlink_to("/nonexistent/entry.json"),
                                 "a symbolic link"),
    "a huge file": (huge, "over 64 MiB"),
}


def snapshot(path):
    """What an entry is, to compare before and after: kind and content."""
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(info.st_mode):
        return ("folder", sorted(os.listdir(path)))
    if stat.S_ISFIFO(info.st_mode):
        return ("fifo",)
    with open(path, "rb") as file:
        return ("file", info.st_size, hashlib.sha256(file.read()).hexdigest())


def reason_of(news, name):
    """The reason kept beside an entry set aside."""
    with open(os.path.join(news.OUTBOX, "rejected", name + ".reason"), encoding="utf-8") as file:
        record = json.load(file)
    assert set(record) == {"entry", "reason", "setAsideAt"}
    return record["reason"]


@pytest.mark.parametrize("make, reason", BAD_ENTRIES.values(), ids=BAD_ENTRIES.keys())
def test_entry_that_can_never_be_sent_is_set_aside_and_the_pass_goes_on(
        news, newsroom, stand_in, plain_token, make, reason, tmp_path):
    news.enqueue(transcript("first"), A, {"id": "ada-reports"})
    news.enqueue(transcript("third"), C, {"id": "civic-desk"})
    bad = tmp_path / "news-outbox" / (B + ".json")
    make(bad)
    before = snapshot(bad)
    # the same pass, started on another thread, must not hang on a FIFO
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(news.flush()), daemon=True)
    worker.start()
    worker.join(60)
    assert not worker.is_alive(), "the upload pass hangs on the entry"
    rejected = os.path.join(news.OUTBOX, "rejected")
    assert outcome == [SENT_TWO + " 1 queued transcript(s) can never be sent as they are and "
                                  f"were set aside, unchanged, in {rejected}."]
    assert [sent["clientId"] for sent in newsroom.posted] == [A, C]
    assert os.listdir(news.OUTBOX) == ["rejected"]
    assert sorted(os.listdir(rejected)) == [B + ".json", B + ".json.reason"]
    assert snapshot(os.path.join(rejected, B + ".json")) == before
    assert reason_of(news, B + ".json") == reason
    assert news.set_aside_entries() == {B: B + ".json"}
    # the next pass has nothing left to do
    assert news.flush() == NOTHING


def test_set_aside_keeps_earlier_rejects_and_is_reported_with_a_later_failure(
        news, newsroom, stand_in, plain_token):
    rejected = os.path.join(news.OUTBOX, "rejected")
    os.makedirs(rejected)
    with open(os.path.join(rejected, A + ".json"), "wb") as file:
        file.write(b"set aside before")
    with open(os.path.join(news.OUTBOX, A + ".json"), "wb") as file:
        file.write(b"broken again")
    news.enqueue(transcript("second"), B, {"id": "ada-reports"})
    newsroom.answers[B] = (503, b'{"error": "The newsroom is down for maintenance."}')
    with pytest.raises(RuntimeError) as failure:
        news.flush()
    assert str(failure.value) == (
        "The newsroom is down for maintenance. 1 queued transcript(s) can never be sent as they "
        f"are and were set aside, unchanged, in {rejected}.")
    assert sorted(os.listdir(rejected)) == [A + ".json", A + ".json.1", A + ".json.1.reason"]
    assert open(os.path.join(rejected, A + ".json.1"), "rb").read() == b"broken again"
    assert reason_of(news, A + ".json.1") == "not a JSON submission"
    # The one set aside last is the one the past jobs list shows.
    assert news.set_aside_entries() == {A: A + ".json.1"}
    assert news.set_aside_reason(A + ".json.1") == "not a JSON submission"
    assert news.set_aside_reason(A + ".json") == "the website could never accept it"
    assert os.listdir(news.OUTBOX) == [B + ".json", "rejected"] or sorted(
        os.listdir(news.OUTBOX)) == sorted([B + ".json", "rejected"])


def test_creator_chosen_for_a_waiting_entry_sends_it(news, newsroom, stand_in, plain_token):
    news.enqueue(transcript("orphan"), A, {"id": "former-creator"})
    assert "waits for its creator" in news.flush()
    assert news.needs_creator() == [(A, "orphan")]
    assert newsroom.posted == [] and stand_in.calls == []
    with pytest.raises(RuntimeError, match="^Choose the supported creator"):
        news.choose_creator(A, "no-such-creator")
    news.choose_creator(A, "civic-desk")
    assert news.needs_creator() == []
    assert news.flush() == "1 draft(s) sent for administrator review."
    (sent,) = newsroom.posted
    assert sent["creator"] == "civic-desk" and sent["article"]["creatorId"] == "civic-desk"
    assert stand_in.calls == ["orphan"]  # written for the chosen creator


# --- The website's limits ------------------------------------------------------------

def test_too_large_for_the_website_is_set_aside(news, newsroom, stand_in, plain_token):
    news.enqueue(transcript("first"), A, {"id": "ada-reports"})
    news.enqueue(transcript("second"), B, {"id": "ada-reports"})
    newsroom.answers[A] = (413, b'{"error": "This submission is larger than 16 MiB."}')
    message = news.flush()
    assert message.startswith("1 draft(s) sent for administrator review. 1 queued transcript(s)")
    assert [sent["clientId"] for sent in newsroom.posted] == [A, B]
    rejected = os.path.join(news.OUTBOX, "rejected", A + ".json")
    with open(rejected, encoding="utf-8") as file:
        assert json.load(file) == newsroom.posted[0]  # kept with its article


@pytest.mark.parametrize("retry_after, held", [("120", True), (None, True), ("0", False)])
def test_over_quota_keeps_entries_queued_and_waits_as_asked(news, newsroom, stand_in,
                                                            plain_token, monkeypatch,
                                                            retry_after, held):
    sentence = "This device has reached its limit of 500 submissions today."
    news.enqueue(transcript("first"), A, {"id": "ada-reports"})
    news.enqueue(transcript("second"), B, {"id": "ada-reports"})

    def quota(request, handler):
        if request.method == "GET":
            return 200, {"Content-Type": "application/json"}, b'{"connected": true}'
        newsroom.posted.append(json.loads(request.body))
        headers = {"Content-Type": "application/json"}
        if retry_after is not None:
            headers["Retry-After"] = retry_after
        return 429, headers, json.dumps({"error": sentence}).encode()

    newsroom.server.routes["/api/v1/submissions"] = quota
    with pytest.raises(RuntimeError, match=f"^{sentence}$"):
        news.flush()
    assert len(newsroom.posted) == 1
    assert sorted(os.listdir(news.OUTBOX)) == [A + ".json", B + ".json"]
    assert "article" in entry(news, A)
    # the next pass, ten seconds on: nothing is posted before the website's time
    clock = types.SimpleNamespace(monotonic=lambda: now[0], time=time.time,
                                  strftime=time.strftime, gmtime=time.gmtime)
    now = [time.monotonic() + 10]
    monkeypatch.setattr(news, "time", clock)
    if held:
        with pytest.raises(RuntimeError, match=f"^{sentence}$"):
            news.flush()
        assert len(newsroom.posted) == 1
        now[0] += 3600
    newsroom.server.routes["/api/v1/submissions"] = newsroom.route
    assert news.flush() == SENT_TWO


# --- Refusals no retry can change, between good entries ----------------------------

def job(number):
    return f"{number:02x}" * 16  # outbox order is this order


def write_raw(news, job_id, entry):
    with open(os.path.join(news.OUTBOX, job_id + ".json"), "w", encoding="utf-8") as file:
        json.dump(entry, file)


def blank_speech(news, job_id, peers):
    document = transcript("silence")
    document["segments"] = [{"start": 0.0, "end": 3.0, "text": "  ", "review": False}]
    news.enqueue(document, job_id, {"id": "no-such-creator"})  # never waits for a creator


def no_segments(news, job_id, peers):
    document = transcript("no segments")
    del document["segments"]
    news.enqueue(document, job_id, {"id": "ada-reports"})


def segments_not_texts(news, job_id, peers):
    document = transcript("odd segments")
    document["segments"] = [{"start": 0.0, "end": 1.0, "text": 5}]
    news.enqueue(document, job_id, {"id": "ada-reports"})


def other_client_id(news, job_id, peers):
    news.enqueue(transcript("copied"), job_id, {"id": "ada-reports"})
    kept = entry(news, job_id)
    kept["clientId"] = "f" * 32
    write_raw(news, job_id, kept)


def refused_by_website(status, body):
    def make(news, job_id, peers):
        news.enqueue(transcript(f"refused {status}"), job_id, {"id": "ada-reports"})
        peers.answers[job_id] = (status, body)
    return make


def unwritable(message):
    def make(news, job_id, peers):
        news.enqueue(transcript(message), job_id, {"id": "civic-desk"})
        peers.failures[message] = rewrite.NeverWritten(message)
    return make


REWRITE = "the local news writer cannot use it: "
# How each entry is made, whether the rewrite runs for it, whether it is
# posted, and the reason kept beside it.
REFUSED_FOR_GOOD = {
    "400": (refused_by_website(400, b'{"error": "article.body is shorter than 80 characters."}'),
            True, True, "refused by the website (400): article.body is shorter than 80 "
                        "characters."),
    "422": (refused_by_website(422, b'{"error": "This story cannot be reviewed."}'),
            True, True, "refused by the website (422): This story cannot be reviewed."),
    "400 without a JSON body": (refused_by_website(400, b"<h1>Bad Request</h1>"), True, True,
                                "refused by the website (400): Submission failed; the local "
                                "transcript remains saved."),
    "413": (refused_by_website(413, b'{"error": "The submission is larger than 16 MiB."}'),
            True, True, "refused by the website (413): The submission is larger than 16 MiB."),
    "no speech": (blank_speech, False, False,
                  "no speech in its transcript, so no news story can be written"),
    "no segments": (no_segments, False, False,
                    "no speech in its transcript, so no news story can be written"),
    "segments that are not texts": (
        segments_not_texts, False, False,
        "its transcript has no segments of text to write a story from"),
    "no speech, says the rewrite": (
        unwritable("No speech detected. No news story can be created."), True, False,
        REWRITE + "No speech detected. No news story can be created."),
    "too broad": (unwritable("Recording is too broad for a grounded article. Split it into "
                             "shorter topics; original transcript retained."), True, False,
                  REWRITE + "Recording is too broad for a grounded article. Split it into "
                            "shorter topics; original transcript retained."),
    "incomplete story": (unwritable("AI returned an incomplete story. Nothing was submitted. "
                                    "Retry the saved transcript."), True, False,
                         REWRITE + "AI returned an incomplete story. Nothing was submitted. "
                                   "Retry the saved transcript."),
    "story field missing": (unwritable("AI story incomplete; transcript retained for retry."),
                            True, False,
                            REWRITE + "AI story incomplete; transcript retained for retry."),
    "no evidence chosen": (unwritable("AI could not select valid source evidence. Transcript "
                                      "saved for retry."), True, False,
                           REWRITE + "AI could not select valid source evidence. Transcript "
                                     "saved for retry."),
    "story out of bounds": (unwritable("AI story did not meet article requirements; "
                                       "transcript retained."), True, False,
                            REWRITE + "AI story did not meet article requirements; transcript "
                                      "retained."),
    "clientId not its file name": (other_client_id, False, False,
                                   "its clientId is not its file name"),
}


def test_refusals_no_retry_can_change_are_set_aside_and_the_good_entries_sent(
        news, newsroom, stand_in, plain_token):
    """One outbox with a good entry before, between and after entries
    refused for every reason: one pass sends the good ones and sets each
    bad one aside with its reason."""
    # What the website answers and what the rewrite says, by entry.
    peers = types.SimpleNamespace(answers=newsroom.answers, failures=stand_in.failures)
    good, bad = [], {}
    number = 0
    for name, (make, rewritten, posted, reason) in REFUSED_FOR_GOOD.items():
        good.append(job(number))
        news.enqueue(transcript(f"good {number}"), job(number), {"id": "ada-reports"})
        bad[job(number + 1)] = (name, rewritten, posted, reason)
        make(news, job(number + 1), peers)
        number += 2
    good.append(job(number))
    news.enqueue(transcript(f"good {number}"), job(number), {"id": "ada-reports"})

    rejected = os.path.join(news.OUTBOX, "rejected")
    assert news.flush() == (f"{len(good)} draft(s) sent for administrator review. "
                            f"{len(bad)} queued transcript(s) can never be sent as they are "
                            f"and were set aside, unchanged, in {rejected}.")
    posted = [sent["clientId"] for sent in newsroom.posted]
    assert posted == sorted(good + [job_id for job_id, case in bad.items() if case[2]])
    assert len(stand_in.calls) == len(good) + sum(case[1] for case in bad.values())
    assert os.listdir(news.OUTBOX) == ["rejected"]
    assert sorted(os.listdir(rejected)) == sorted(
        name for job_id in bad for name in (job_id + ".json", job_id + ".json.reason"))
    assert news.set_aside_entries() == {job_id: job_id + ".json" for job_id in bad}
    for job_id, (name, _rewritten, was_posted, reason) in bad.items():
        assert (name, reason_of(news, job_id + ".json")) == (name, reason)
        with open(os.path.join(rejected, job_id + ".json"), encoding="utf-8") as file:
            kept = json.load(file)
        assert ("article" in kept) == was_posted, name  # as the website saw it
    # What was sent is on record under the file's name; the next pass is idle.
    assert sorted(os.listdir(news.sent_records())) == sorted(j + ".json" for j in good)
    assert news.flush() == NOTHING
    assert len(newsroom.posted) == len(posted)


# Each: how the second of three entries stops the pass; the pass ends at it
# and keeps it and the third queued, in order, none set aside.
STOPS = {
    "server error": dict(answer=(500, b"<h1>Internal Server Error</h1>"),
                         message="Submission failed; the local transcript remains saved."),
    "maintenance": dict(answer=(503, b'{"error": "Back soon."}'), message="Back soon."),
    "over the daily quota": dict(answer=(429, b'{"error": "Too many today."}'),
                                 message="Too many today."),
    "revoked": dict(answer=(401, b'{"error": "revoked"}'),
                    message="Connection expired or was revoked. Reconnect through website "
                            "sign-in."),
    "not approved": dict(answer=(403, b'{"error": "Approve this device first."}'),
                         message="Approve this device first."),
    "redirect": dict(answer=(302, b""),
                     message="Submission failed; the local transcript remains saved."),
    "connection dropped": dict(answer=(None, None), message=None),
    "engine could not run": dict(rewrite=ENGINE_FAILED, message=ENGINE_FAILED),
    "engine timed out": dict(
        rewrite="Local news writing timed out. Your transcript is saved; retry later.",
        message="Local news writing timed out. Your transcript is saved; retry later."),
    "engine download failed": dict(
        rewrite="AI download checksum failed. Retry the download.",
        message="AI download checksum failed. Retry the download."),
}


@pytest.mark.parametrize("stop", STOPS.values(), ids=STOPS.keys())
def test_failures_a_retry_may_get_past_stop_the_pass_in_order(news, newsroom, stand_in,
                                                               plain_token, stop):
    for client_id, title in ((A, "first"), (B, "second"), (C, "third")):
        news.enqueue(transcript(title), client_id, {"id": "ada-reports"})
    third = files(news)[C + ".json"]
    if "answer" in stop:
        newsroom.answers[B] = stop["answer"]
    else:
        stand_in.failures["second"] = RuntimeError(stop["rewrite"])
    with pytest.raises(Exception) as failure:
        news.flush()
    if stop["message"] is not None:
        assert str(failure.value) == stop["message"]
    assert failure.value.entry == B
    assert [sent["clientId"] for sent in newsroom.posted] == (
        [A, B] if "answer" in stop else [A])
    assert sorted(files(news)) == [B + ".json", C + ".json"]
    assert files(news)[C + ".json"] == third
    assert ("article" in entry(news, B)) == ("answer" in stop)


# --- An entry's file name is its only identity -----------------------------------

def test_hostile_client_id_never_names_a_file(news, newsroom, stand_in, plain_token, tmp_path):
    victim = tmp_path / "victim"
    victim.mkdir()
    victim_entry = {"clientId": A, "creator": "former-creator", "transcript": transcript("x")}
    (victim / "doc.json").write_text(json.dumps(victim_entry), encoding="utf-8")
    before = (victim / "doc.json").read_bytes()
    hostile = {"clientId": "../victim/doc", "creator": "former-creator",
               "transcript": transcript("hostile")}
    write_raw(news, B, hostile)
    # An entry waiting for its creator is chosen one by its file name.
    news.enqueue(transcript("orphan"), C, {"id": "former-creator"})
    message = news.flush()
    assert message.startswith("Connected.") and '"orphan" waits for its creator' in message
    assert news.needs_creator() == [(C, "orphan")]
    assert reason_of(news, B + ".json") == "its clientId is not its file name"
    # Choosing a creator by a path instead of a job id writes nothing.
    for name in ("../victim/doc", "/tmp/x", "..", ""):
        with pytest.raises(ValueError):
            news.choose_creator(name, "civic-desk")
    # The entry set aside, sent again and given a creator: only its own file
    # is written, and the pass sets it aside again rather than posting it.
    news.send_again(B)
    news.choose_creator(B, "civic-desk")
    assert entry(news, B) == dict(hostile, creator="civic-desk")
    news.choose_creator(C, "civic-desk")
    assert news.flush() == ("1 draft(s) sent for administrator review. 1 queued transcript(s) "
                            "can never be sent as they are and were set aside, unchanged, in "
                            f"{os.path.join(news.OUTBOX, 'rejected')}.")
    assert [sent["clientId"] for sent in newsroom.posted] == [C]
    assert (victim / "doc.json").read_bytes() == before
    assert sorted(os.listdir(victim)) == ["doc.json"]
    assert sorted(os.listdir(tmp_path)) == sorted(["news-device.secret", "news-outbox",
                                                   "news-sent", "payload", "victim"])
    assert os.listdir(news.sent_records()) == [C + ".json"]


# --- Send again -------------------------------------------------------------------

def test_send_again_moves_the_entry_back_and_the_next_pass_sends_it(news, newsroom, stand_in,
                                                                    plain_token):
    rejected = os.path.join(news.OUTBOX, "rejected")
    news.enqueue(transcript("first"), A, {"id": "ada-reports"})
    newsroom.answers[A] = (400, b'{"error": "creator must be a creator id."}')
    assert "set aside" in news.flush()
    with open(os.path.join(rejected, A + ".json"), "rb") as file:
        kept = file.read()
    # Refused again by a later pass: both kept, the later one with its reason.
    news.send_again(A)
    assert sorted(os.listdir(rejected)) == []
    assert open(os.path.join(news.OUTBOX, A + ".json"), "rb").read() == kept
    assert "set aside" in news.flush()
    assert sorted(os.listdir(rejected)) == [A + ".json", A + ".json.reason"]
    os.rename(os.path.join(rejected, A + ".json"), os.path.join(rejected, A + ".json.1"))
    os.rename(os.path.join(rejected, A + ".json.reason"),
              os.path.join(rejected, A + ".json.1.reason"))
    with open(os.path.join(rejected, A + ".json"), "wb") as file:
        file.write(b"an older copy")
    # Nothing to send again, or the outbox holds the job already: nothing moves.
    for job_id, message in ((B, "This transcript is not set aside."),
                            ("../news-outbox/rejected/" + A, "This transcript is not set aside.")):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            news.send_again(job_id)
    news.enqueue(transcript("again"), A, {"id": "ada-reports"})
    with pytest.raises(RuntimeError, match="^This transcript is in the outbox already.$"):
        news.send_again(A)
    os.remove(os.path.join(news.OUTBOX, A + ".json"))
    # The one set aside last goes back, without its reason; the older stays.
    news.send_again(A)
    assert sorted(os.listdir(rejected)) == [A + ".json"]
    assert news.set_aside_entries() == {A: A + ".json"}
    assert open(os.path.join(news.OUTBOX, A + ".json"), "rb").read() == kept
    del newsroom.answers[A]
    assert news.flush() == "1 draft(s) sent for administrator review."
    assert newsroom.posted[-1] == json.loads(kept)  # as it was, its article included
    assert stand_in.calls == ["first"]
    assert os.listdir(news.OUTBOX) == ["rejected"]


def test_the_past_jobs_list_notes_a_failure_at_the_entry_the_pass_stopped_at(
        news, newsroom, stand_in, plain_token):
    import queue

    import app
    # Before the entry that stops the pass: one waiting for its creator and
    # one set aside; both stay or go without being the failure.
    news.enqueue(transcript("orphan"), A, {"id": "former-creator"})
    news.enqueue(transcript("refused"), B, {"id": "ada-reports"})
    news.enqueue(transcript("stops"), C, {"id": "ada-reports"})
    newsroom.answers[B] = (400, b'{"error": "Not a submission."}')
    newsroom.answers[C] = (503, b'{"error": "Back soon."}')
    uploads = app.Uploads(queue.Queue())
    uploads.attempt(app.Progress())
    assert uploads.failures == {C: "The last upload stopped at this job: Back soon. 1 queued "
                                   "transcript(s) can never be sent as they are and were set "
                                   f"aside, unchanged, in {os.path.join(news.OUTBOX, 'rejected')}."}

    scanner = app.JobScanner()
    scanner.output = os.path.join(news.OUTBOX, "..", "transcripts")
    os.makedirs(scanner.output)
    for job_id in (A, B, C, D):
        with open(os.path.join(scanner.output, job_id + ".json"), "w") as file:
            json.dump(transcript(job_id), file)
    # D was set aside before reasons were kept beside entries.
    with open(os.path.join(news.OUTBOX, "rejected", D + ".json"), "w") as file:
        file.write("{}")
    rows = {row["id"]: row for row in scanner.scan(uploads.failures)}
    assert {job_id: (row["state"], row["label"], row["send_again"])
            for job_id, row in rows.items()} == {
        A: ("queued", "saved, waiting to send", False),
        B: ("set aside", "set aside", True),
        C: ("failed", "story failed", False),
        D: ("set aside", "set aside", True)}
    assert rows[B]["detail"] == (
        "Set aside by an upload pass: refused by the website (400): Not a submission. Kept in "
        f"{os.path.join(news.OUTBOX, 'rejected')}; Send again moves it back into the outbox.")
    # Sent again: queued once more, the failure noted for it dropped.
    uploads.failures[B] = "The last upload stopped at this job: earlier"
    app.send_again(uploads.failures, B)
    assert B not in uploads.failures
    rows = {row["id"]: row for row in scanner.scan(uploads.failures)}
    assert (rows[B]["state"], rows[B]["send_again"]) == ("written", False)  # as posted
    # A copy set aside earlier does not hide the entry queued again.
    news.send_again(D)
    shutil.copy(os.path.join(news.OUTBOX, D + ".json"),
                os.path.join(news.OUTBOX, "rejected", D + ".json"))
    assert next(row for row in scanner.scan() if row["id"] == D)["state"] == "queued"


def _silent(title):
    return dict(transcript(title), segments=[])


@pytest.mark.parametrize("before, new, had_segments, creator, after, title", [
    # What was sent stays sent; no entry comes back for it.
    ("sent", transcript("New"), True, ROSTER_CREATOR, "sent", None),
    # A waiting entry takes the new transcript, or goes when it has no speech.
    ("waiting", transcript("New"), True, ROSTER_CREATOR, "waiting", "New"),
    ("waiting", _silent("New"), True, ROSTER_CREATOR, None, None),
    # Never queued (no speech before): queued now that there is speech.
    (None, transcript("New"), False, ROSTER_CREATOR, "waiting", "New"),
    (None, transcript("New"), False, None, None, None),
    # Not in the outbox although it had speech (set aside): left alone.
    (None, transcript("New"), True, ROSTER_CREATOR, None, None),
])
def test_replace_entry_by_where_the_entry_stands(news, before, new, had_segments, creator,
                                                 after, title):
    if before == "waiting":
        news.enqueue(transcript("Old"), A, ROSTER_CREATOR)
    elif before == "sent":
        os.makedirs(news.sent_records())
        with open(news.sent_record_path(A), "w", encoding="utf-8") as file:
            json.dump({"clientId": A, "article": None}, file)
    assert news.entry_state(A) == before
    ran = []
    news.replace_entry(A, new, creator, had_segments,
                       alongside=lambda: ran.append(news.LOCK.locked()))
    assert ran == [True]            # the caller's files change under the same lock
    assert news.entry_state(A) == after
    assert news.waiting_jobs() == ([A] if after == "waiting" else [])
    if title is not None:
        assert entry(news, A)["transcript"]["title"] == title


def test_replace_entry_waits_for_a_pass_and_can_be_cancelled(news):
    news.enqueue(transcript("Old"), A, ROSTER_CREATOR)
    outcomes = []
    for cancel in (True, False):
        lease = Progress()

        def replace():
            try:
                news.replace_entry(A, transcript("New"), ROSTER_CREATOR, True, lease)
                outcomes.append("replaced")
            except engine.Cancelled:
                outcomes.append("cancelled")

        with news.LOCK:   # an upload pass writing stories
            worker = threading.Thread(target=replace)
            worker.start()
            wait_until(lambda: lease.message == news.WAITING_FOR_UPLOAD, what="the wait")
            if cancel:
                lease.cancel()
                worker.join()
                assert entry(news, A)["transcript"]["title"] == "Old"
        worker.join()
    assert outcomes == ["cancelled", "replaced"]
    assert entry(news, A)["transcript"]["title"] == "New"
