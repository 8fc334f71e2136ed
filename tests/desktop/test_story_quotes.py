"""The story beside a past job lists its quotations with their time, speaker
and state; one click plays a quotation from the recording, and the past
jobs list flags a story with a quotation that was not found."""

import json
import os

import numpy
import pytest

from test_workspace import (ARTICLE, CREATOR, RATE, SCREENSHOTS, choose, open_window,  # noqa: F401
                            places, player, recording_samples, save_job, settings, spoken)
from waiting import wait_until

import app
import desktop_ui
import news_upload
import rewrite

NOT_FOUND = "Not found in the transcript"
SEARCH_PATH = os.environ.get("PATH", "")  # before a test narrows it to the stand-in player


@pytest.mark.parametrize("record, shown", [
    ({"text": "we vote today", "found": True, "start": 134.2, "end": 136.0,
      "speaker": "Speaker 2"},
     {"found": True, "state": "In the recording at 02:14 (Speaker 2)", "closest": "",
      "span": (134.2, 136.0), "closest_span": None}),
    ({"text": "we vote today", "found": True, "start": 3725.0, "end": 3727.5, "speaker": None},
     {"found": True, "state": "In the recording at 1:02:05", "closest": "",
      "span": (3725.0, 3727.5), "closest_span": None}),
    ({"text": "we vote tonight", "found": False, "start": None, "end": None, "speaker": None,
      "closest": {"text": "we vote today", "start": 61.0, "end": 63.0}},
     {"found": False, "state": NOT_FOUND,
      "closest": "Closest in the transcript, at 01:01: \u201cwe vote today\u201d",
      "span": None, "closest_span": (61.0, 63.0)}),
    # a record that claims to be found but has no place is shown as not found
    ({"text": "we vote tonight", "found": True, "start": None, "end": None, "closest": None},
     {"found": False, "state": NOT_FOUND, "closest": "", "span": None, "closest_span": None}),
    ({"text": "we vote", "found": "yes", "start": 1.0, "end": 2.0},
     {"found": False, "state": NOT_FOUND, "closest": "", "span": None, "closest_span": None}),
], ids=["found", "past an hour", "not found", "found without a place", "found not true"])
def test_quotation_lines(record, shown):
    assert desktop_ui.quotation_lines([record, "not a record", {"found": True}]) == [
        dict(shown, text=record["text"])]


@pytest.mark.parametrize("label, unfound, shown", [
    ("sent", 0, "sent"),
    ("sent", 1, "\u26a0 quote not found \u00b7 sent"),
    ("written", 3, "\u26a0 3 quotes not found \u00b7 written"),
])
def test_jobs_list_flags_unfound_quotations(label, unfound, shown):
    assert app.quote_label(label, unfound) == shown


def story_with_quotes(document):
    """The sent story of a job: one quotation the recording holds, one it
    does not, located by the app's own locator on the real transcript."""
    article = dict(ARTICLE, body="The council met on Tuesday. The mayor said \u201cthe new "
                   "bridge will open in the spring\u201d. Boats, he said, \u201cwill leave the "
                   "harbour at sunrise\u201d.")
    article["quotes"] = rewrite.quotes(article, document)
    return article


@pytest.mark.slow
def test_story_lists_quotations_and_one_click_plays_one(spoken, places, tk_root, roster,
                                                        settings, player, xvfb, monkeypatch):
    from test_window import capture

    job = "5" * 32
    document = save_job(spoken, job, 1_800_000_000)
    article = story_with_quotes(document)
    assert [record["found"] for record in article["quotes"]] == [True, False]
    os.makedirs(news_upload.sent_records())
    with open(os.path.join(news_upload.sent_records(), job + ".json"), "w") as file:
        json.dump({"clientId": job, "sentAt": "2026-12-15T20:00:00Z", "article": article}, file)

    ui = open_window(tk_root, settings)
    view = ui.workspace.view
    row = next(item for item in view.jobs.get_children() if view.job_items[item]["id"] == job)
    assert view.jobs.set(row, "state") == "\u26a0 quote not found \u00b7 sent"
    choose(ui, job)
    story = view.article_view.get("1.0", "end")
    found, missing = article["quotes"]
    assert (f"In the recording at {desktop_ui.quote_clock(found['start'])}"
            in story), story
    assert "\u26a0 " + NOT_FOUND in story
    assert missing["closest"]["text"] in story

    # One click on the quotation plays its span from the recording.
    ui.root.geometry("1280x720+0+0")
    ui.window.scroll_to_workspace()
    text = view.article_view
    first = text.tag_ranges("quote0")[0]
    text.see(first)
    ui.root.update()
    x, y, _, height = text.bbox(f"{first}+2c")
    text.event_generate("<Motion>", x=x, y=y + height // 2)
    text.event_generate("<Button-1>", x=x, y=y + height // 2)
    ui.root.update()
    listening = ui.workspace.listening
    assert listening is not None, view.workspace_status.get()
    assert listening.start == found["start"]
    received = player / "received.pcm"
    count = RATE // 10
    wait_until(lambda: received.exists() and received.stat().st_size >= 2 * count,
               what="PCM at the stand-in player")
    got = numpy.frombuffer(received.read_bytes()[:2 * count], dtype="<i2").astype(numpy.float64)
    assert numpy.array_equal(got, recording_samples(spoken["wav"], found["start"], count))
    # It stops by itself at the quotation's end.
    wait_until(lambda: (ui.workspace.follow_playback(), ui.workspace.listening is None)[1],
               timeout=60, what="the end of the quotation", step=ui.root.update)
    assert view.workspace_status.get() == "End of the quotation."
    assert listening.player.returncode is not None

    os.makedirs(SCREENSHOTS, exist_ok=True)
    monkeypatch.setenv("PATH", SEARCH_PATH)   # the screen capture program
    for theme in ("light", "dark"):
        if ui.window.theme != theme:
            ui.window.toggle_theme()
        text.see(first)
        # the story pane at the top of the page
        ui.root.update_idletasks()
        page = ui.window
        page.canvas.yview_moveto(text.winfo_rooty() - page.body.winfo_rooty()
                                 and (text.winfo_rooty() - page.body.winfo_rooty() - 40)
                                 / max(1, page.body.winfo_height()))
        path = os.path.join(SCREENSHOTS, f"story-quotations-{theme}.png")
        capture(ui, xvfb, path)
        assert os.path.getsize(path) > 10000
    ui.close()
