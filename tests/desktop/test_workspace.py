"""The transcript workspace in the real window, on transcript files from a
real transcription (espeak-ng speech, the real Whisper base model): the list
of past jobs and where each stands, the review marks, listening through a
stand-in sound player, the explanations when listening cannot work, the
export formats and screenshots."""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tkinter
import wave
from tkinter import filedialog

import numpy
import pytest

from desktop_support import destroy, open_window
from waiting import wait_until

import app
import engine
import inference
import news_upload

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCREENSHOTS = os.path.join(os.environ.get("QUORVANE_BUILD_DIR", os.path.join(REPO, "build")),
                           "screenshots")
TOKEN = "9c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f"
SPEECH = ("Good evening. The council met on Tuesday to discuss the harbour budget. "
          "The mayor said the new bridge will open in the spring. "
          "Fishing boats will leave the harbour before sunrise and return by noon. "
          "In the afternoon the clouds gather over the hills and a little rain may fall. "
          "The library will stay open late on Thursday for the reading festival. "
          "Volunteers are asked to bring warm coats and blankets for the night market. "
          "The ferry timetable changes next week, so check the harbour office notice board.")
RATE = inference.PLAY_RATE
FFMPEG = shutil.which("ffmpeg")  # found before a test narrows PATH
CREATOR = {"id": "harbour-desk", "name": "Harbour Desk",
           "accounts": [{"platform": "YouTube", "url": "https://www.youtube.com/@harbourdesk"}]}
ARTICLE = {"title": "Harbour budget and a spring bridge", "summary": "The council met.",
           "body": "The council met on Tuesday to discuss the harbour budget. " * 3,
           "event": "Council meeting", "version": 1, "model": "Qwen3-4B-Q4_K_M",
           "method": "local-ai-rewrite", "sections": 1, "creatorId": "harbour-desk"}


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@pytest.fixture(scope="session")
def spoken(tmp_path_factory):
    """A recording of known speech, about 40 seconds long so that speech
    runs across the 30-second chunk boundary (which the transcript marks for
    checking), as 48 kHz mono WAV and as 44.1 kHz stereo FLAC, and its real
    transcript document."""
    from whisper_model import base_model_folder

    folder = tmp_path_factory.mktemp("spoken")
    raw = str(folder / "speech.wav")
    run("espeak-ng", "-v", "en-us", "-s", "140", "-w", raw, SPEECH)
    wav = str(folder / "council meeting.wav")
    run("sox", raw, "-r", str(RATE), "-c", "1", "-b", "16", wav, "pad", "1", "0")
    flac = str(folder / "council meeting.flac")
    run("sox", wav, "-r", "44100", "-c", "2", flac)
    previous = os.environ.get("OSTRELLE_MODEL_DIR")
    os.environ["OSTRELLE_MODEL_DIR"] = base_model_folder()
    try:
        document = engine.transcribe_file(wav, wav, "council meeting")
    finally:
        if previous is None:
            os.environ.pop("OSTRELLE_MODEL_DIR")
        else:
            os.environ["OSTRELLE_MODEL_DIR"] = previous
    words = " ".join(segment["text"] for segment in document["segments"]).lower()
    assert "harbour" in words or "harbor" in words, words
    assert document["duration"] > 31
    return {"wav": wav, "flac": flac, "document": document}


@pytest.fixture
def places(tmp_path, monkeypatch, test_ca):
    """Transcripts folder, outbox, downloads and token of this test only."""
    output = tmp_path / "Quorvane Transcripts"
    outbox = tmp_path / "news-outbox"
    outbox.mkdir()
    monkeypatch.setattr(app, "OUTPUT", str(output))
    monkeypatch.setattr(news_upload, "OUTBOX", str(outbox))
    monkeypatch.setattr(news_upload, "SECRET", str(tmp_path / "news-device.secret"))
    monkeypatch.setattr(engine, "MEDIA", str(tmp_path / "downloads"))
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    (tmp_path / "news-device.secret").write_text(TOKEN)
    return tmp_path


def save_job(spoken, job_id, when, source=None, title="council meeting"):
    document = dict(spoken["document"], source=source or spoken["wav"], title=title)
    app.save_result(document, job_id, CREATOR, output=app.OUTPUT)
    os.utime(os.path.join(app.OUTPUT, job_id + ".json"), (when, when))
    return document


def choose(ui, job_id):
    item = next(item for item, row in ui.workspace.view.job_items.items() if row["id"] == job_id)
    ui.workspace.view.jobs.selection_set(item)
    ui.root.update()
    workspace = ui.workspace
    wait_until(lambda: workspace.shown is not None and workspace.shown["row"]["id"] == job_id,
               what="the chosen job",
               step=lambda: (workspace.take_workspace_events(), ui.root.update()))


def listed(ui):
    return [(ui.workspace.view.job_items[item]["id"], ui.workspace.view.jobs.set(item, "state"))
            for item in ui.workspace.view.jobs.get_children()]


@pytest.fixture
def settings(tmp_path):
    return str(tmp_path / "appearance.json")


# --- Past jobs ---------------------------------------------------------------

@pytest.mark.slow
def test_jobs_listed_newest_first_with_their_states_across_a_restart(
        spoken, places, tk_root, roster, settings, https_server, monkeypatch):
    ids = {name: name[0] * 32 for name in ("a", "b", "c", "d", "e", "f")}
    for age, name in enumerate("abcdef"):
        source = "https://www.youtube.com/watch?v=council" if name == "e" else None
        document = save_job(spoken, ids[name], 1_800_000_000 - age * 3600, source=source,
                            title=f"council meeting {name}")
        if name != "e":
            news_upload.enqueue(document, ids[name], CREATOR)
    # b and c carry their articles; the website accepts c and answers b with a
    # server error, which stops the pass.
    for name in "bc":
        path = os.path.join(news_upload.OUTBOX, ids[name] + ".json")
        with open(path, encoding="utf-8") as file:
            entry = json.load(file)
        entry["article"] = dict(ARTICLE, title=f"Story {name}")
        with open(path, "w", encoding="utf-8") as file:
            json.dump(entry, file)
    os.makedirs(os.path.join(news_upload.OUTBOX, "rejected"))
    os.replace(os.path.join(news_upload.OUTBOX, ids["d"] + ".json"),
               os.path.join(news_upload.OUTBOX, "rejected", ids["d"] + ".json"))
    posted = []

    def submissions(request, handler):
        if request.method == "GET":
            return 200, {"Content-Type": "application/json"}, b'{"connected": true}'
        entry = json.loads(request.body)
        posted.append(entry["clientId"])
        if entry["clientId"] == ids["b"]:
            return 503, {"Content-Type": "application/json"}, b'{"error": "Newsroom busy."}'
        return 201, {"Content-Type": "application/json"}, b'{"status": "pending"}'

    server = https_server({"/api/v1/submissions": submissions})
    monkeypatch.setattr(news_upload, "SITE", server.base)
    # A pass goes by name and stops at its first failure. The entries without
    # an article (a, f) would need the language model: c is sent by a pass
    # of its own, then the window's upload attempt stops at b, before f.
    held = {name: os.path.join(news_upload.OUTBOX, ids[name] + ".json") for name in "abf"}
    for path in held.values():
        os.rename(path, path + ".hold")
    assert news_upload.flush() == "1 draft(s) sent for administrator review."
    # What was sent is kept beside the outbox, which holds only what is queued.
    assert sorted(os.listdir(news_upload.OUTBOX)) == sorted(
        [os.path.basename(path) + ".hold" for path in held.values()] + ["rejected"])
    assert os.path.isfile(os.path.join(news_upload.sent_records(), ids["c"] + ".json"))
    for name in "bf":
        os.rename(held[name] + ".hold", held[name])

    ui = open_window(tk_root, settings)
    # A real upload attempt that the website refuses at b.
    ui.uploads.attempt(app.Progress())
    os.rename(held["a"] + ".hold", held["a"])
    assert posted == [ids["c"], ids["b"]]
    ui.workspace.refresh_jobs()
    wait_until(lambda: not ui.workspace.scanning, what="the rescan",
               step=lambda: (ui.workspace.take_workspace_events(), ui.root.update()))
    # d was set aside before reasons were kept beside entries.
    expected = [(ids["a"], "saved, waiting to send"), (ids["b"], "story failed"),
                (ids["c"], "sent"),
                (ids["d"], "set aside"),
                (ids["e"], "saved here only"), (ids["f"], "saved, waiting to send")]
    assert listed(ui) == expected
    row = ui.workspace.view.job_items[ui.workspace.view.jobs.get_children()[1]]
    assert row["detail"].endswith("Newsroom busy.")
    assert list(ui.workspace.view.jobs.item(ui.workspace.view.jobs.get_children()[0],
                                            "values")[1:4]) == [
        "council meeting a", app.stamp(spoken["document"]["duration"]), "Harbour Desk"]

    choose(ui, ids["c"])
    article = ui.workspace.view.article_view.get("1.0", "end")
    assert article.startswith("Story c\n") and "Sent for administrator review at" in article
    destroy(tk_root)

    # After a restart only the failure's message is gone (it was never kept).
    again = open_window(tkinter.Tk(), settings)
    try:
        assert listed(again) == [(ids["a"], "saved, waiting to send"),
                                 (ids["b"], "story written, waiting to send")] + expected[2:]
        again.workspace.view.job_filter.set("MEETING E")
        assert listed(again) == [(ids["e"], "saved here only")]
        again.workspace.view.job_filter.set("")
        # "Send again" is offered for the job set aside only; it moves the
        # entry back into the outbox and starts an upload attempt.
        started = []
        again.uploads.start = lambda assign=None: started.append(assign)
        view = again.workspace.view
        choose(again, ids["c"])
        assert str(view.send_again_button.cget("state")) == "disabled"
        choose(again, ids["d"])
        assert str(view.send_again_button.cget("state")) == "normal"
        view.send_again_button.invoke()
        assert started == [None]
        assert os.path.isfile(os.path.join(news_upload.OUTBOX, ids["d"] + ".json"))
        assert news_upload.set_aside_entries() == {}
        wait_until(lambda: (ids["d"], "saved, waiting to send") in listed(again), what="the rescan",
                   step=lambda: (again.workspace.take_workspace_events(), again.root.update()))
        assert str(view.send_again_button.cget("state")) == "disabled"
        assert view.workspace_status.get() == (
            "council meeting d is back in the outbox; the next upload sends it.")
    finally:
        destroy(again.root)


# --- Marks ---------------------------------------------------------------------

def test_the_story_being_written_shows_on_its_row_while_the_rewrite_holds(
        places, tk_root, roster, settings, https_server, monkeypatch):
    import threading
    import rewrite
    document = {"version": 1, "model": "base", "language": "en", "duration": 4.0,
                "source": str(places / "harbour council.wav"), "title": "harbour council",
                "segments": [{"start": 0.0, "end": 4.0, "review": False, "reason": "",
                              "text": "The council met on Tuesday to discuss the budget."}],
                "warnings": []}
    job = "9" * 32
    app.save_result(document, job, CREATOR, output=app.OUTPUT)
    news_upload.enqueue(document, job, CREATOR)
    monkeypatch.setattr(news_upload, "_roster", lambda: [CREATOR])
    # A rewrite that holds until the test lets it go, in place of the
    # language model, which cannot run here.
    release = threading.Event()

    def held_rewrite(transcript, creator, lease=engine.NULL_LEASE):
        release.wait(60)
        return dict(ARTICLE)

    monkeypatch.setattr(rewrite, "rewrite", held_rewrite)
    posted = []

    def submissions(request, handler):
        if request.method == "GET":
            return 200, {"Content-Type": "application/json"}, b'{"connected": true}'
        posted.append(json.loads(request.body)["clientId"])
        return 201, {"Content-Type": "application/json"}, b'{"status": "pending"}'

    monkeypatch.setattr(news_upload, "SITE", https_server({"/api/v1/submissions":
                                                           submissions}).base)
    ui = open_window(tk_root, settings)
    assert listed(ui) == [(job, "saved, waiting to send")]
    assert "writing the story \u2014 " in ui.workspace.view.legend.cget("text")

    def pump():
        ui.poll_once()
        ui.workspace.take_workspace_events()
        ui.root.update()

    ui.uploads.start()
    try:
        wait_until(lambda: listed(ui) == [(job, "writing the story")],
                   what="the row of the story being written", step=pump)
        assert ui.uploads.running and not posted
    finally:
        release.set()
    wait_until(lambda: not ui.uploads.running and ui.events.empty(), what="the upload's end",
               step=pump)
    assert posted == [job]
    ui.workspace.refresh_jobs()
    wait_until(lambda: listed(ui) == [(job, "sent")], what="the rescan", step=pump)


@pytest.mark.slow
def test_highlights_and_mark_keys_follow_the_text_file(spoken, places, tk_root, roster,
                                                       settings):
    save_job(spoken, "0" * 32, 1_700_000_000, title="older recording")
    save_job(spoken, "1" * 32, 1_800_000_000)
    ui = open_window(tk_root, settings)
    # By keyboard: into the list (the newest job is chosen), down and back up.
    ui.workspace.view.jobs.focus_force()
    ui.root.update()
    for key in ("<Down>", "<Up>"):
        ui.workspace.view.jobs.event_generate(key)
        ui.root.update()
    workspace = ui.workspace
    wait_until(lambda: workspace.shown is not None and workspace.shown["row"]["id"] == "1" * 32,
               what="the newest job",
               step=lambda: (workspace.take_workspace_events(), ui.root.update()))
    assert ui.workspace.shown["row"]["id"] == "1" * 32 and ui.workspace.load_serial >= 2
    with open(os.path.join(app.OUTPUT, "1" * 32 + ".txt"), encoding="utf-8") as file:
        lines = [line for line in file.read().split("\n") if line.startswith("[")]
    marked = [index for index, line in enumerate(lines) if "] [CHECK AUDIO] " in line]
    assert marked and len(marked) < len(lines), "the recording should give both kinds"
    assert ui.workspace.view.marked_segments() == marked
    assert len(ui.workspace.view.segment_starts) == len(lines)

    ui.workspace.view.transcript_view.focus_force()
    ui.root.event_generate("<Alt-n>")
    ui.root.update()
    assert ui.workspace.view.current_segment == marked[0]
    assert ui.workspace.view.workspace_status.get().startswith(f"Mark 1 of {len(marked)}: ")
    for _ in marked:
        ui.root.event_generate("<Alt-n>")
    ui.root.update()
    assert ui.workspace.view.current_segment == marked[-1]
    assert str(ui.workspace.view.next_button.cget("state")) == "disabled"
    if len(marked) > 1:
        ui.root.event_generate("<Alt-p>")
        ui.root.update()
        assert ui.workspace.view.current_segment == marked[-2]


# --- Listening -------------------------------------------------------------------

STAND_IN_PLAYER = """#!{python}
# Like a sound player: takes 16-bit mono samples at the rate it is given
# from standard input, no faster than they play, until the input ends.
import json, os, sys, time
folder = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(folder, "arguments.json"), "w") as file:
    json.dump(sys.argv[1:], file)
rate = int(sys.argv[sys.argv.index("-r") + 1])
began, taken = time.monotonic(), 0
with open(os.path.join(folder, "received.pcm"), "wb") as out:
    while True:
        block = sys.stdin.buffer.read(rate // 5)
        if not block:
            break
        out.write(block)
        out.flush()
        taken += len(block)
        time.sleep(max(0.0, began + taken / 2 / rate - time.monotonic()))
"""


@pytest.fixture
def player(tmp_path, monkeypatch):
    """A stand-in for aplay that records its arguments and the PCM it gets."""
    folder = tmp_path / "player"
    folder.mkdir()
    script = folder / "aplay"
    script.write_text(STAND_IN_PLAYER.format(python=sys.executable))
    script.chmod(0o755)
    monkeypatch.setenv("PATH", str(folder))
    return folder


def recording_samples(path, start, count):
    """The recording decoded independently: ffmpeg to 48 kHz mono."""
    decoded = subprocess.run(
        [FFMPEG, "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", str(RATE), "-"],
        check=True, capture_output=True).stdout
    samples = numpy.frombuffer(decoded, dtype="<i2")
    first = round(start * RATE)
    return samples[first:first + count].astype(numpy.float64)


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["wav", "flac"])
def test_clicking_a_time_plays_the_recording_from_there(spoken, places, tk_root, roster,
                                                        settings, player, kind):
    save_job(spoken, "2" * 32, 1_800_000_000, source=spoken[kind])
    ui = open_window(tk_root, settings)
    choose(ui, "2" * 32)
    ui.window.scroll_to_workspace()
    index = max(1, len(ui.workspace.view.segment_starts) // 2)
    view = ui.workspace.view.transcript_view
    view.see(f"{index + 1}.0")
    ui.root.update()
    x, y, _, height = view.bbox(f"{index + 1}.2")
    view.event_generate("<Motion>", x=x, y=y + height // 2)
    view.event_generate("<Button-1>", x=x, y=y + height // 2)
    ui.root.update()
    assert ui.workspace.listening is not None, ui.workspace.view.workspace_status.get()
    received = player / "received.pcm"
    count = RATE // 10
    wait_until(lambda: received.exists() and received.stat().st_size >= 2 * count,
               what="PCM at the stand-in player")
    with open(player / "arguments.json") as file:
        assert json.load(file) == ["-q", "-t", "raw", "-f", "S16_LE", "-r", str(RATE),
                                   "-c", "1", "-"]
    got = numpy.frombuffer(received.read_bytes()[:2 * count], dtype="<i2").astype(numpy.float64)
    want = recording_samples(spoken[kind], ui.workspace.view.segment_starts[index], count)
    assert numpy.abs(want).max() > 1000, "the passage should hold speech"
    if kind == "wav":
        assert numpy.array_equal(got, want)
    else:
        # Resampled twice over (by two decoders): the same sound, not the same bits.
        correlation = numpy.dot(got, want) / numpy.sqrt(numpy.dot(got, got) * numpy.dot(want, want))
        assert correlation > 0.98
    ui.workspace.follow_playback()
    assert ui.workspace.view.playing_segment is not None and ui.workspace.view.playing_segment >= index
    assert str(ui.workspace.view.play_button.cget("text")) == "Pause"

    processes = (ui.workspace.listening.player, ui.workspace.listening.decoder)
    ui.close()
    for process in processes:
        assert process.returncode is not None
        with pytest.raises(ProcessLookupError):
            os.kill(process.pid, 0)  # reaped, not a zombie


@pytest.mark.slow
def test_pause_and_play_resume_where_it_stopped_and_keys_play(spoken, places, tk_root, roster,
                                                              settings, player):
    save_job(spoken, "3" * 32, 1_800_000_000)
    ui = open_window(tk_root, settings)
    choose(ui, "3" * 32)
    ui.workspace.view.transcript_view.focus_force()
    # Space plays the chosen passage (Enter edits it).
    for key in ("<Down>", "<Down>", "<space>"):
        ui.workspace.view.transcript_view.event_generate(key)
    ui.root.update()
    assert ui.workspace.view.current_segment == 1
    listening = ui.workspace.listening
    assert listening is not None and listening.start == ui.workspace.view.segment_starts[1]
    first = ui.workspace.listening
    ui.workspace.view.transcript_view.event_generate("<space>")
    ui.root.update()
    assert ui.workspace.listening is None and first.player.returncode is not None
    assert ui.workspace.paused_at >= ui.workspace.view.segment_starts[1]
    assert ui.workspace.view.workspace_status.get().startswith("Paused at ")
    paused_at = ui.workspace.paused_at
    ui.workspace.toggle_play()
    assert ui.workspace.listening.start == paused_at
    ui.workspace.stop_playing()
    assert ui.workspace.listening is None and str(ui.workspace.view.stop_button.cget("state")) == "disabled"


@pytest.mark.slow
@pytest.mark.parametrize("case", ["no player", "player only through relative PATH entries",
                                  "recording removed", "download removed"])
def test_listening_explains_why_it_cannot(spoken, places, tk_root, roster, settings, player,
                                          monkeypatch, case):
    recording = str(places / "copy.wav")
    shutil.copy(spoken["wav"], recording)
    source = "https://www.youtube.com/watch?v=council" if case == "download removed" else recording
    save_job(spoken, "4" * 32, 1_800_000_000, source=source)
    expected = app.NO_PLAYER
    if case == "no player":
        monkeypatch.setenv("PATH", str(places / "nothing-here"))
    elif case == "player only through relative PATH entries":
        # From the player's own folder, "", "." and "../player" all reach it.
        monkeypatch.chdir(player)
        monkeypatch.setenv("PATH", os.pathsep.join(["", ".", "../player"]))
    elif case == "recording removed":
        os.remove(recording)
        expected = app.RECORDING_GONE.format(recording)
    else:
        expected = app.DOWNLOAD_GONE.format(os.path.join(engine.MEDIA, "4" * 32))
    ui = open_window(tk_root, settings)
    choose(ui, "4" * 32)
    ui.workspace.view.play_button.invoke()
    assert ui.workspace.listening is None
    assert ui.workspace.view.workspace_status.get() == expected
    assert not (player / "received.pcm").exists()


@pytest.mark.slow
def test_kept_download_of_a_link_is_played(spoken, places, tk_root, roster, settings, player):
    job_id = "5" * 32
    save_job(spoken, job_id, 1_800_000_000, source="https://youtu.be/council")
    folder = os.path.join(engine.MEDIA, job_id)
    os.makedirs(folder)
    shutil.copy(spoken["flac"], os.path.join(folder, "audio.flac"))
    ui = open_window(tk_root, settings)
    choose(ui, job_id)
    start = spoken["document"]["duration"] - 2.5
    ui.workspace.play_from(start)
    assert ui.workspace.listening is not None, ui.workspace.view.workspace_status.get()
    assert ui.workspace.view.workspace_status.get() == f"Playing from {app.stamp(start)} through aplay."
    wait_until(lambda: ui.workspace.listening.outcome() is not None, timeout=60,
               what="the end of the recording")
    ui.workspace.follow_playback()
    assert ui.workspace.view.workspace_status.get() == "Played to the end of the recording."
    received = (player / "received.pcm").stat().st_size
    assert abs(received / 2 / RATE - 2.5) < 0.05


# --- Export --------------------------------------------------------------------------

TIMING = re.compile(r"(?:(\d{2,}):)?([0-5]\d):([0-5]\d)\.(\d{3})")


def webvtt_cues(text):
    """Check a WebVTT file's structure and return its cues as
    (start, end, payload); raises AssertionError on any violation."""
    assert text.startswith("WEBVTT") and text[6:7] in ("", "\n", " ", "\t")
    assert "\r" not in text and "\x00" not in text
    blocks = text.rstrip("\n").split("\n\n")
    cues = []
    for block in blocks[1:]:
        lines = block.split("\n")
        if "-->" not in lines[0]:
            assert "-->" not in lines[0] and len(lines) > 1, block  # a cue identifier
            lines = lines[1:]
        start, arrow, end = lines[0].split(" ", 2)[:3]
        assert arrow == "-->", block

        def seconds(value):
            match = TIMING.fullmatch(value)
            assert match, value
            hours, minutes, secs, millis = match.groups()
            return int(hours or 0) * 3600 + int(minutes) * 60 + int(secs) + int(millis) / 1000
        begin, finish = seconds(start), seconds(end.split(" ")[0])
        assert begin <= finish, block
        assert not cues or cues[-1][0] <= begin, "cues out of order"
        payload = "\n".join(lines[1:])
        assert payload and "-->" not in payload, block
        assert not re.search(r"&(?!amp;|lt;|gt;|nbsp;|lrm;|rlm;)", payload), payload
        assert not re.search(r"<(?!/?[biuv]\b|/?c\b|/?ruby|/?rt|/?lang|\d)", payload), payload
        cues.append((begin, finish, payload))
    return cues


@pytest.fixture
def save_dialog(monkeypatch):
    answers = {}

    def ask(**options):
        answers["options"] = options
        if "type" in answers:
            options["typevariable"].set(answers["type"])
        return answers["path"]
    monkeypatch.setattr(filedialog, "asksaveasfilename", ask)
    return answers


@pytest.mark.slow
@pytest.mark.parametrize("name, chosen_type, saved_as", [
    ("story.vtt", None, "vtt"),
    ("story.srt", None, "srt"),
    ("story.txt", None, "txt"),
    ("story", "WebVTT subtitles", "vtt"),
    ("story.subtitles", "Plain text", "txt"),
])
def test_save_as_writes_the_chosen_format(spoken, places, tk_root, roster, settings,
                                          save_dialog, name, chosen_type, saved_as):
    save_job(spoken, "6" * 32, 1_800_000_000)
    ui = open_window(tk_root, settings)
    choose(ui, "6" * 32)
    target = places / "exports" / name
    target.parent.mkdir()
    save_dialog["path"] = str(target)
    if chosen_type:
        save_dialog["type"] = chosen_type
    ui.workspace.view.export_button.invoke()
    assert save_dialog["options"]["initialfile"] == "council meeting.srt"
    text = target.read_text(encoding="utf-8")
    segments = spoken["document"]["segments"]
    if saved_as == "vtt":
        cues = webvtt_cues(text)
        assert [cue[2] for cue in cues] == [segment["text"] for segment in segments]
        assert [cue[0] for cue in cues] == [round(s["start"], 3) for s in segments]
    else:
        kept = os.path.join(app.OUTPUT, "6" * 32 + "." + saved_as)
        with open(kept, encoding="utf-8") as file:
            assert text == file.read()
    assert ui.workspace.view.workspace_status.get() == "Transcript saved as " + str(target)


def test_webvtt_escapes_markup_and_keeps_long_hours():
    document = {"segments": [
        {"start": 0.0, "end": 1.5, "text": "a <b> & c --> d"},
        {"start": 360000.25, "end": 360001.0, "text": "late\nline"}]}
    cues = webvtt_cues(app.webvtt_text(document))
    assert cues == [(0.0, 1.5, "a &lt;b&gt; &amp; c --&gt; d"),
                    (360000.25, 360001.0, "late line")]


# --- Screenshots ----------------------------------------------------------------------

@pytest.mark.slow
def test_workspace_screenshots_in_both_themes_and_layouts(spoken, places, tk_root, roster,
                                                          settings, xvfb):
    from test_window import capture

    os.makedirs(SCREENSHOTS, exist_ok=True)
    save_job(spoken, "7" * 32, 1_800_000_000)
    news_upload.enqueue(dict(spoken["document"]), "7" * 32, CREATOR)
    os.makedirs(news_upload.sent_records())
    with open(os.path.join(news_upload.sent_records(), "7" * 32 + ".json"), "w") as file:
        json.dump({"clientId": "7" * 32, "sentAt": "2026-12-15T20:00:00Z",
                   "article": ARTICLE}, file)
    os.remove(os.path.join(news_upload.OUTBOX, "7" * 32 + ".json"))
    save_job(spoken, "8" * 32, 1_799_990_000, title="harbour interview")
    # One the website refused: listed as set aside (its reason in the detail), and offered
    # to be sent again.
    news_upload.enqueue(dict(spoken["document"]), "8" * 32, CREATOR)
    news_upload._set_aside("8" * 32 + ".json", "refused by the website (400): creator must be "
                                               "a creator id.")
    ui = open_window(tk_root, settings)
    assert ui.workspace.view.jobs.set(ui.workspace.view.jobs.get_children()[1], "state") == (
        "set aside")
    choose(ui, "7" * 32)
    ui.workspace.view.next_mark()
    saved = []
    for theme in ("light", "dark"):
        if ui.window.theme != theme:
            ui.window.toggle_theme()
        for layout, width in (("wide", 1120), ("compact", 860)):
            ui.root.geometry(f"{width}x900+0+0")
            ui.root.update()
            assert ui.workspace.view.workspace_compact is (layout == "compact")
            ui.window.scroll_to_workspace()
            path = os.path.join(SCREENSHOTS, f"workspace-{theme}-{layout}.png")
            capture(ui, xvfb, path)
            saved.append(path)
    for path in saved:
        assert os.path.getsize(path) > 10000


# --- Reading the folders ------------------------------------------------------------

@pytest.mark.slow
def test_unreadable_files_in_the_folders_are_passed_over(spoken, places):
    save_job(spoken, "9" * 32, 1_800_000_000)
    folder = app.OUTPUT
    os.mkfifo(os.path.join(folder, "a" * 32 + ".json"))  # would block a plain open
    for name, content in (("b" * 32 + ".json", "{not json"),
                          ("c" * 32 + ".json", '{"segments": [{"start": "x"}]}'),
                          ("d" * 32 + ".json", "[]"),
                          ("notes.json", json.dumps(spoken["document"])),
                          ("E" * 32 + ".json", json.dumps(spoken["document"]))):
        with open(os.path.join(folder, name), "w") as file:
            file.write(content)
    os.mkdir(os.path.join(folder, "f" * 32 + ".json"))
    os.mkfifo(os.path.join(news_upload.OUTBOX, "9" * 32 + ".json"))
    rows = app.JobScanner().scan()
    assert [(row["id"], row["state"]) for row in rows] == [("9" * 32, "queued")]
    assert "cannot be read" in rows[0]["detail"]


# --- Closing while listening, as the app runs -----------------------------------------

CLOSING_RUN = """
import json, os, sys
sys.path.insert(0, {payload!r})
import app

def step(ui, stage=0):
    if stage == 0 and ui.workspace.view.jobs_found:
        ui.workspace.view.jobs.selection_set(ui.workspace.view.jobs.get_children()[0])
        stage = 1
    elif stage == 1 and ui.workspace.shown is not None:
        ui.workspace.play_from(1.0)
        stage = 2
    elif stage == 2 and os.path.exists({received!r}) and os.path.getsize({received!r}) > 9600:
        with open({pids!r}, "w") as file:
            json.dump([ui.workspace.listening.player.pid, ui.workspace.listening.decoder.pid], file)
        # What the window manager's close button runs.
        ui.root.tk.eval(ui.root.protocol("WM_DELETE_WINDOW"))
        return
    ui.root.after(50, step, ui, stage)

opened = app.App.__init__
def watched(self, *arguments, **options):
    opened(self, *arguments, **options)
    self.root.after(100, step, self)
app.App.__init__ = watched
sys.exit(app.main([]))
"""


@pytest.mark.slow
def test_closing_the_window_while_listening_ends_player_and_decoder(spoken, tmp_path, player,
                                                                     xvfb):
    home = tmp_path / "home"
    transcripts = home / "Documents" / "Quorvane Transcripts"
    document = dict(spoken["document"], source=spoken["wav"])
    app.save_result(document, "a" * 32, CREATOR, output=str(transcripts))
    script = tmp_path / "closing.py"
    pids = tmp_path / "pids.json"
    script.write_text(CLOSING_RUN.format(payload=os.path.dirname(app.__file__),
                                         received=str(player / "received.pcm"),
                                         pids=str(pids)))
    environment = dict(os.environ, HOME=str(home), LOCALAPPDATA=str(tmp_path / "data"),
                       DISPLAY=xvfb, PATH=str(player))
    finished = subprocess.run([sys.executable, str(script)], env=environment,
                              capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stderr
    assert "Traceback" not in finished.stderr and "Tcl_AsyncDelete" not in finished.stderr
    for pid in json.loads(pids.read_text()):
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
