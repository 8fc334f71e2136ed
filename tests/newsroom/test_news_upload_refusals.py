"""The app's upload pass against the running newsroom with an outbox that
holds, between good entries, entries that no retry can send: the website's
refusals, a transcript without speech, one the local rewrite can never
write a story from and one whose clientId names a path. The good ones are
sent; the others are set aside with their reason, shown as such in the past
jobs list, and "Send again" brings one back for the next pass."""

import copy
import json
import os
import urllib.request

import pytest

import app as controller
from newsroom_helpers import SUBMISSION
from test_news_upload import app, connect_and_find_link, roster_creator  # noqa: F401

TOO_BROAD = ("Recording is too broad for a grounded article. Split it into shorter topics; "
             "original transcript retained.")
REFUSED = "refused by the website (400): "


def job(number):
    return f"{number:02x}" * 16  # the outbox's order is this order


def document(title):
    transcript = copy.deepcopy(SUBMISSION["transcript"])
    transcript["title"] = title
    transcript["source"] = "/home/someone/Videos/council meeting.mp4"
    return transcript


def write_entry(module, name, entry):
    with open(os.path.join(module.OUTBOX, name + ".json"), "w", encoding="utf-8") as stream:
        json.dump(entry, stream, ensure_ascii=False)


def backwards_segment(module, name, creator):
    transcript = document("Backwards segment")
    transcript["segments"][0]["end"] = 0.0
    transcript["segments"][0]["start"] = 5.0
    module.enqueue(transcript, name, creator)


def time_too_large(module, name, creator):
    transcript = document("Endless time")
    transcript["segments"][1]["start"] = 10 ** 400  # no float holds it
    module.enqueue(transcript, name, creator)


def article_too_short(module, name, creator):
    module.enqueue(document("Short story"), name, creator)
    with open(os.path.join(module.OUTBOX, name + ".json"), encoding="utf-8") as stream:
        entry = json.load(stream)
    entry["article"] = dict(SUBMISSION["article"], body="Too short.", creatorId=creator["id"])
    write_entry(module, name, entry)


def unknown_member(module, name, creator):
    module.enqueue(document("Extra member"), name, creator)
    with open(os.path.join(module.OUTBOX, name + ".json"), encoding="utf-8") as stream:
        entry = json.load(stream)
    entry["priority"] = "urgent"
    write_entry(module, name, entry)


def no_speech(module, name, creator):
    transcript = document("Silence")
    for segment in transcript["segments"]:
        segment["text"] = " "
    module.enqueue(transcript, name, creator)


def too_broad(module, name, creator):
    module.enqueue(document("Everything at once"), name, creator)


def hostile_client_id(module, name, creator):
    write_entry(module, name, {"clientId": "../victim/doc", "creator": creator["id"],
                               "transcript": document("Hostile")})


# Each refused entry: how it is made, whether it is posted, and what its
# reason holds. "name" entries are named by a string that is no job id,
# placed in the order between two good entries.
CASES = [
    ("segment that ends before it starts", backwards_segment, True,
     (REFUSED, "ends before it starts")),
    ("segment time too large for a number", time_too_large, True,
     (REFUSED, "number")),
    ("article too short for the website", article_too_short, True, (REFUSED, "article.body")),
    ("member the website does not know", unknown_member, True, (REFUSED, "priority")),
    ("clientId that is not a job id", "name", True, (REFUSED, "clientId")),
    ("no speech", no_speech, False,
     ("no speech in its transcript, so no news story can be written", "")),
    ("the rewrite can never write it", too_broad, False,
     ("the local news writer cannot use it: " + TOO_BROAD, "")),
    ("clientId naming a path", hostile_client_id, False,
     ("its clientId is not its file name", "")),
]


def test_refused_entries_are_set_aside_between_good_ones_and_one_is_sent_again(
        app, newsroom, editor, tmp_path, monkeypatch):  # noqa: F811
    _, device_print, _ = connect_and_find_link(app, newsroom)
    editor.approve(device_print)
    creator = roster_creator(app)
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "doc.json").write_text(json.dumps(SUBMISSION), encoding="utf-8")

    # The rewrite stand-in refuses one transcript as the real one would.
    written = app.rewrite.rewrite

    def rewrite(transcript, chosen, progress=None):
        if transcript["title"] == "Everything at once" and refuse_broad:
            raise app.rewrite.NeverWritten(TOO_BROAD)
        return written(transcript, chosen, progress)

    refuse_broad = True
    monkeypatch.setattr(app.rewrite, "rewrite", rewrite)

    good, bad = [], {}
    number = 0
    for description, make, posted, reason in CASES:
        good.append(job(number))
        app.enqueue(document(f"Council meeting, part {number}"), job(number), creator)
        if make == "name":
            name = f"{number + 1:02x}-not-a-job"   # sorts before job(number + 1)
            write_entry(app, name, {"clientId": name, "creator": creator["id"],
                                    "transcript": document("Not a job")})
        else:
            name = job(number + 1)
            make(app, name, creator)
        bad[name] = (description, posted, reason)
        number += 2
    good.append(job(number))
    app.enqueue(document(f"Council meeting, part {number}"), job(number), creator)
    order = sorted(good + list(bad))
    assert order.index(good[0]) == 0 and order[-1] == good[-1]

    posts = []
    real_open = urllib.request.OpenerDirector.open

    def watched_open(opener, request, *args, **kwargs):
        if isinstance(request, urllib.request.Request) and request.data is not None:
            posts.append(json.loads(request.data)["clientId"])
        return real_open(opener, request, *args, **kwargs)

    monkeypatch.setattr(urllib.request.OpenerDirector, "open", watched_open)
    rejected = os.path.join(app.OUTBOX, "rejected")
    assert app.flush() == (
        f"{len(good)} draft(s) sent for administrator review. {len(bad)} queued "
        f"transcript(s) can never be sent as they are and were set aside, unchanged, in "
        f"{rejected}.")

    # In order, and only what the website could be asked about was posted.
    assert posts == [name for name in order if name in good or bad[name][1]]
    rows = newsroom.sql("SELECT client_id, status FROM submissions WHERE device = ? "
                        "ORDER BY id", device_print)
    assert rows == [(name, "pending") for name in good]
    assert os.listdir(app.OUTBOX) == ["rejected"]
    assert app.set_aside_entries() == {name: name + ".json" for name in bad}
    for name, (description, _posted, (start, part)) in bad.items():
        reason = app.set_aside_reason(name + ".json")
        assert reason.startswith(start) and part in reason, (description, reason)
    assert (victim / "doc.json").read_text(encoding="utf-8") == json.dumps(SUBMISSION)
    assert sorted(os.listdir(victim)) == ["doc.json"]

    # The past jobs list: the good ones sent, each refused job set aside
    # with its reason and offered to be sent again.
    transcripts = tmp_path / "transcripts"
    transcripts.mkdir()
    for name in good + list(bad):
        (transcripts / (name + ".json")).write_text(json.dumps(document(name)), encoding="utf-8")
    scanner = controller.JobScanner()
    scanner.output = str(transcripts)
    listed = {row["id"]: row for row in scanner.scan()}
    assert sorted(listed) == sorted(name for name in good + list(bad)
                                    if controller.JOB_FILE.fullmatch(name + ".json"))
    for name, row in listed.items():
        if name in good:
            assert (row["state"], row["label"], row["send_again"]) == ("sent", "sent", False)
        else:
            reason = app.set_aside_reason(name + ".json")
            assert (row["state"], row["label"], row["send_again"]) == (
                "set aside", "set aside", True)
            assert reason.rstrip(".") in row["detail"]

    # Send again, once the rewrite can write it: the next pass sends it.
    refuse_broad = False
    again = next(name for name, case in bad.items() if case[0] == "the rewrite can never write it")
    failures = {again: "The last upload stopped at this job: an earlier failure"}
    controller.send_again(failures, again)
    assert failures == {}
    assert not os.path.exists(os.path.join(rejected, again + ".json.reason"))
    row = next(row for row in scanner.scan() if row["id"] == again)
    assert (row["state"], row["send_again"]) == ("queued", False)
    assert app.flush() == "1 draft(s) sent for administrator review."
    assert posts[-1] == again
    assert newsroom.sql("SELECT status FROM submissions WHERE device = ? AND client_id = ?",
                        device_print, again) == [("pending",)]
    row = next(row for row in scanner.scan() if row["id"] == again)
    assert row["state"] == "sent"
    assert app.set_aside_entries() == {name: name + ".json" for name in bad if name != again}
    with pytest.raises(RuntimeError, match="^This transcript is not set aside.$"):
        app.send_again(again)
