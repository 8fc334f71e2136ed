"""The controller in a real window: refusals of a job, jobs that succeed,
fail or are cancelled, closing, the upload schedule, connection events and
the status line. Transcription, download, saving and the newsroom are
stand-ins that follow their contracts."""

import json
import os
import re
import threading

import pytest

from desktop_support import destroy
from waiting import wait_until

import app
import engine
import inference


DOCUMENT = {"version": 1, "model": "small", "language": "en", "duration": 4.0,
            "source": "", "title": "", "segments": [
                {"start": 0.0, "end": 2.0, "text": "Hello there.", "review": False,
                 "reason": "", "probability": 0.9}],
            "warnings": []}
TRANSCRIPT_TEXT = "talk\nlocal\nMachine transcript. Speakers unverified.\n\n[00:00:00 - 00:00:02] Hello there."


class Jobs:
    """Stand-ins for download_media, transcribe and save_result."""

    def __init__(self, tmp_path):
        self.folder = tmp_path
        self.downloads = []
        self.transcriptions = []
        self.speaker_choices = []
        self.saves = []
        self.failure = None
        self.release = threading.Event()
        self.release.set()
        self.started = threading.Event()
        self.wait_for_cancel = False
        self.languages = []
        self.document = DOCUMENT

    def download_media(self, source, jobid, lease):
        self.downloads.append((source, jobid, lease))
        if "unsupported" in source:
            raise RuntimeError("Unsupported video link. Choose an authorized local file instead.")
        path = self.folder / "audio.webm"
        path.write_bytes(b"audio")
        return str(path), "Downloaded title"

    def transcribe(self, path, source, title, progress=engine.NULL_LEASE, language=None, *,
                   speakers="auto", names=None):
        inference.speaker_choice(speakers)
        self.transcriptions.append((path, source, title, progress))
        self.speaker_choices.append(speakers)
        self.languages.append(language)
        self.started.set()
        progress.message = "Transcribing on CPU"
        self.release.wait(10)
        if self.wait_for_cancel:
            # the step notices the request at its next check
            progress.check()
        if self.failure is not None:
            raise self.failure
        return dict(self.document, source=source, title=title)

    def save_result(self, result, job_id, creator=None):
        self.saves.append((result, job_id, creator))
        return TRANSCRIPT_TEXT, self.folder / (job_id + ".txt")


@pytest.fixture
def jobs(monkeypatch, tmp_path):
    standin = Jobs(tmp_path)
    monkeypatch.setattr(engine, "download_media", standin.download_media, raising=False)
    monkeypatch.setattr(inference, "transcribe", standin.transcribe, raising=False)
    monkeypatch.setattr(app, "save_result", standin.save_result, raising=False)
    return standin


@pytest.fixture
def controller(tk_root, roster, dialogs, newsroom, jobs, tmp_path):
    ui = app.App(tk_root, settings_path=str(tmp_path / "appearance.json"), poll=False)
    yield ui
    newsroom.gate.set()
    jobs.release.set()
    wait_until(lambda: not ui.syncing)


@pytest.fixture
def recording(tmp_path):
    path = tmp_path / "my.talk.mp4"
    path.write_bytes(b"not really video")
    return str(path)


def poll_until(ui, condition, timeout=10.0):
    wait_until(condition, timeout, step=ui.poll)


def connect_device(ui):
    """Let one upload attempt report the device as connected."""
    ui.sync()
    poll_until(ui, lambda: ui.connected is True and not ui.syncing)
    ui.poll()


def control_states(ui):
    return {name: str(getattr(ui.window, name).cget("state"))
            for name in ("start", "file_button", "entry", "creator", "cancel")}


IDLE = {"start": "normal", "file_button": "normal", "entry": "normal",
        "creator": "readonly", "cancel": "disabled"}
# The recording card stays open while a job runs: what is added then waits
# in the queue.
RUNNING = {"start": "normal", "file_button": "normal", "entry": "normal",
           "creator": "readonly", "cancel": "normal"}


# --- Refusals of begin ---------------------------------------------------

@pytest.mark.parametrize("source, position, connected, dialog", [
    ("", 3, True, ("info", "Choose a recording",
                   "Paste a video link or choose a local video/audio file.")),
    ("   \t ", 3, True, ("info", "Choose a recording",
                         "Paste a video link or choose a local video/audio file.")),
    ("RECORDING", 0, True, ("error", "Choose a supported creator", "Use the creator dropdown.")),
    ("RECORDING", 0, False, ("error", "Choose a supported creator",
                             "Use the creator dropdown.")),
    ("https://www.youtube.com/watch?v=x", 0, False,
     ("error", "Choose a supported creator", "Use the creator dropdown.")),
    ("RECORDING", 2, False, ("info", "Connect for news review",
                             "Choose Connect for news review, sign in, and confirm the "
                             "upload notice first.")),
    ("HTTPS://www.youtube.com/watch?v=x", 2, True,
     ("error", "Recording not found", "Choose an existing file or a supported HTTPS video link.")),
    ("/no/such/recording.mp4", 2, True,
     ("error", "Recording not found", "Choose an existing file or a supported HTTPS video link.")),
    ("FOLDER", 2, True,
     ("error", "Recording not found", "Choose an existing file or a supported HTTPS video link.")),
])
def test_begin_refuses_with_dialog(controller, dialogs, jobs, recording, tmp_path,
                                   source, position, connected, dialog):
    source = source.replace("RECORDING", recording).replace("FOLDER", str(tmp_path))
    controller.window.source.set(source)
    controller.window.creator.current(position)
    controller.connected = connected
    controller.window.start.invoke()
    assert dialogs.shown == [dialog]
    assert controller.running is False and controller.progress is app.NULL_LEASE
    assert control_states(controller) == IDLE
    assert jobs.transcriptions == []


def test_begin_right_after_start_asks_to_connect(controller, dialogs, recording):
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.window.start.invoke()
    assert dialogs.shown[0][1] == "Connect for news review"


def test_begin_while_a_job_runs_queues_the_next(controller, dialogs, jobs, recording, roster,
                                                tmp_path):
    connect_device(controller)
    jobs.release.clear()
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.begin()
    wait_until(jobs.started.is_set)
    first = controller.progress
    assert controller.window.source.get() == ""  # queued: the field is free for the next
    second = tmp_path / "second.wav"
    second.write_bytes(b"RIFF")
    controller.window.source.set(str(second))
    controller.window.creator.current(2)
    controller.begin()
    assert controller.progress is first and dialogs.shown == []
    assert len(jobs.transcriptions) == 1
    jobs.release.set()
    poll_until(controller, lambda: len(jobs.saves) == 2 and not controller.running)
    assert [job[0] for job in jobs.transcriptions] == [recording, str(second)]
    assert [save[2] for save in jobs.saves] == [roster[0], roster[1]]


# --- Jobs ----------------------------------------------------------------

def test_the_speaker_choice_goes_with_the_job_and_is_remembered(controller, newsroom, jobs,
                                                                recording, tmp_path):
    connect_device(controller)
    speakers = controller.window.recording.speakers
    assert speakers.get() == "Find automatically"
    assert list(speakers.cget("values")) == [
        "Find automatically", "One speaker", "2 speakers", "3 speakers", "4 speakers",
        "5 speakers", "6 speakers", "7 speakers", "8 speakers", "Off"]
    for position, expected in ((3, 3), (9, "off"), (0, "auto")):
        speakers.current(position)
        speakers.event_generate("<<ComboboxSelected>>")
        jobs.release.clear()
        controller.window.source.set(recording)
        controller.window.creator.current(2)
        controller.window.start.invoke()
        wait_until(jobs.started.is_set)
        # Open while the job runs: the next recording queued may take another choice.
        assert str(speakers.cget("state")) == "readonly"
        jobs.release.set()
        poll_until(controller, lambda: not controller.running)
        jobs.started.clear()
        assert jobs.speaker_choices[-1] == expected
        assert str(speakers.cget("state")) == "readonly"
    speakers.current(1)
    speakers.event_generate("<<ComboboxSelected>>")
    with open(tmp_path / "appearance.json", encoding="utf-8") as file:
        assert json.load(file)["speakers"] == 1
    # What a new window starts with.
    assert controller.window.recording.saved_speakers_position() == 1


def test_local_job_succeeds(controller, dialogs, newsroom, jobs, recording, roster):
    connect_device(controller)
    checks_before = newsroom.checks
    jobs.release.clear()
    controller.window.source.set("  " + recording + "  ")
    controller.window.creator.current(5)
    controller.window.start.invoke()
    assert controller.running is True
    assert control_states(controller) == RUNNING
    wait_until(jobs.started.is_set)
    controller.poll()
    assert controller.window.status.get() == "Transcribing on CPU"
    jobs.release.set()
    poll_until(controller, lambda: not controller.running)

    path, source, title, lease = jobs.transcriptions[0]
    assert (path, source, title) == (recording, recording, "my.talk")
    assert lease is controller.progress
    assert jobs.downloads == []
    (result, job_id, creator), = jobs.saves
    assert re.fullmatch(r"[0-9a-f]{32}", job_id)
    assert creator is roster[4]
    assert newsroom.queued == [(result, job_id, creator)]
    assert result["title"] == "my.talk"

    assert control_states(controller) == IDLE
    assert controller.window.text.get("1.0", "end-1c") == TRANSCRIPT_TEXT
    assert str(controller.window.text.cget("state")) == "disabled"
    text_path = str(jobs.folder / (job_id + ".txt"))
    assert controller.window.status.get() == (
        "Saved locally: " + text_path
        + ". Queued for AI writing, then private administrator review.")
    assert lease.message == ("Transcript saved. AI rewrite pending; nothing reaches admin "
                             "until rewriting succeeds.")
    # the job started an upload attempt of its own
    wait_until(lambda: newsroom.checks > checks_before)
    assert dialogs.shown == []


def test_link_job_downloads_with_job_id_and_lease(controller, newsroom, jobs):
    connect_device(controller)
    link = "https://www.youtube.com/watch?v=abc"
    controller.window.source.set(link)
    controller.window.creator.current(1)
    controller.begin()
    poll_until(controller, lambda: not controller.running)
    (source, jobid, lease), = jobs.downloads
    assert source == link and lease is controller.progress
    path, source, title, _ = jobs.transcriptions[0]
    assert (path, source, title) == (str(jobs.folder / "audio.webm"), link, "Downloaded title")
    assert jobs.saves[0][1] == jobid


def test_a_job_that_meets_a_full_disk_waits_and_the_queue_pauses(controller, dialogs,
                                                                  newsroom, jobs, recording):
    full = ("The transcript could not be saved because there is not enough free space in "
            "/home/u/Documents; what was saved before is unchanged.")
    connect_device(controller)
    jobs.failure = engine.LocalWriteFailed(full)
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.begin()
    poll_until(controller, lambda: not controller.running)
    assert dialogs.shown == [("error", "Not enough room to save", full + " " + app.QUEUE_PAUSED)]
    assert controller.window.status.get() == full
    assert [(job.source, job.state) for job in controller.job_queue.jobs] == [
        (recording, "waiting")]
    assert controller.job_queue.paused and len(jobs.transcriptions) == 1
    # room made, "Transcribe recording" with the field empty goes on
    jobs.failure = None
    controller.window.source.set("")
    controller.begin()
    poll_until(controller, lambda: len(jobs.saves) == 1 and not controller.running)
    assert len(dialogs.shown) == 1 and controller.job_queue.jobs == []


@pytest.mark.parametrize("case, message", [
    ("transcription", "The speech model could not be loaded."),
    ("link", "Unsupported video link. Choose an authorized local file instead."),
])
def test_job_that_fails_reports_in_dialog(controller, dialogs, newsroom, jobs, recording,
                                          case, message):
    connect_device(controller)
    checks_before = newsroom.checks
    if case == "link":
        controller.window.source.set("https://unsupported.example/video")
    else:
        jobs.failure = RuntimeError(message)
        controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.begin()
    poll_until(controller, lambda: not controller.running)
    assert dialogs.shown == [("error", "Transcription needs attention", message)]
    assert controller.window.status.get() == "Could not complete transcription."
    assert control_states(controller) == IDLE
    assert jobs.saves == [] and newsroom.queued == []
    assert newsroom.checks == checks_before


@pytest.mark.parametrize("moment", ["during a step", "while the last worker finishes"])
def test_cancel_during_job(controller, dialogs, newsroom, jobs, recording, moment):
    connect_device(controller)
    jobs.wait_for_cancel = moment == "during a step"
    jobs.release.clear()
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.begin()
    wait_until(jobs.started.is_set)
    controller.window.cancel.invoke()
    controller.poll()
    assert controller.window.status.get() == (
        "Cancellation requested; waiting for the current processing step.")
    jobs.release.set()
    poll_until(controller, lambda: not controller.running)
    # a cancel is no failure: it reads as a cancel, without an error dialog
    assert dialogs.shown == []
    assert controller.window.status.get() == "Transcription cancelled. Your original file was not changed."
    assert control_states(controller) == IDLE
    assert jobs.saves == [] and newsroom.queued == []


def test_close_during_job_answered_no_keeps_everything(controller, dialogs, jobs, recording):
    connect_device(controller)
    jobs.release.clear()
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.begin()
    wait_until(jobs.started.is_set)
    dialogs.answer = False
    controller.close()
    assert dialogs.shown == [("question", "Stop transcription?",
                              "A recording is still processing. Stop it and close the app?")]
    assert not controller.progress.cancelled.is_set()
    assert controller.root.winfo_exists()
    jobs.release.set()
    poll_until(controller, lambda: not controller.running)
    assert len(jobs.saves) == 1


def test_close_during_job_answered_yes_cancels_and_destroys(controller, dialogs, newsroom,
                                                            jobs, recording):
    connect_device(controller)
    jobs.release.clear()
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.begin()
    wait_until(jobs.started.is_set)
    newsroom.gate.clear()
    controller.sync()
    dialogs.answer = True
    controller.root.protocol("WM_DELETE_WINDOW")  # the close handler is registered
    controller.close()
    assert dialogs.shown[0][0] == "question"
    assert controller.progress.cancelled.is_set()
    assert controller.upload_progress.cancelled.is_set()
    with pytest.raises(Exception):
        controller.root.winfo_exists()
    jobs.release.set()
    newsroom.gate.set()
    wait_until(lambda: controller.events.qsize() >= 1 and not controller.syncing)
    assert jobs.saves == []


def test_close_when_idle_asks_nothing(controller, dialogs, newsroom):
    newsroom.gate.clear()
    controller.sync()
    controller.close()
    assert dialogs.shown == []
    assert controller.upload_progress.cancelled.is_set()
    newsroom.gate.set()


def test_close_is_the_window_managers_close_request(controller):
    assert "close" in controller.root.protocol("WM_DELETE_WINDOW")


# --- Upload attempts and connection --------------------------------------

def test_upload_attempts_at_polls_1_41_81_and_not_during_a_job(controller, newsroom, jobs,
                                                               recording):
    started_at = []
    for tick in range(1, 82):
        before = newsroom.checks
        controller.poll()
        wait_until(lambda: not controller.syncing)
        if newsroom.checks > before:
            started_at.append(tick)
    assert started_at == [1, 41, 81]

    # a job runs across tick 121: that attempt is skipped, not postponed
    jobs.release.clear()
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.begin()
    for _ in range(82, 125):
        controller.poll()
    assert controller.running is True
    assert newsroom.checks == 3
    jobs.release.set()
    poll_until(controller, lambda: not controller.running)
    wait_until(lambda: not controller.syncing)
    assert newsroom.checks == 4  # the job's own attempt
    for _ in range(controller.sync_tick, 160):
        controller.poll()
        wait_until(lambda: not controller.syncing)
    assert controller.sync_tick == 160 and newsroom.checks == 4
    controller.poll()
    wait_until(lambda: not controller.syncing)
    assert newsroom.checks == 5


def test_retry_while_an_attempt_runs_does_nothing(controller, newsroom):
    newsroom.gate.clear()
    controller.sync()
    first = controller.upload_progress
    assert first.message == "Checking desktop connection..."
    controller.sync()
    assert controller.upload_progress is first
    newsroom.gate.set()
    wait_until(lambda: not controller.syncing)
    assert newsroom.checks == 1


def drain(ui):
    ui.sync()
    wait_until(lambda: not ui.syncing)
    events = []
    while not ui.events.empty():
        events.append(ui.events.get())
    for event in events:
        ui.events.put(event)
    ui.poll()
    return events


def connection(text, connected):
    return app.Event(app.EventKind.CONNECTION, text, connected)


@pytest.mark.parametrize("approved, flushed, events, badge", [
    (True, "2 draft(s) sent for administrator review.",
     [connection("Connected. Checking pending stories...", True),
      connection("2 draft(s) sent for administrator review.", True)], "CONNECTED"),
    (False, None,
     [connection("Waiting for browser approval.", False),
      connection("Not connected. Sign in and allow transcript uploads in the browser.",
                 False)], "NOT CONNECTED"),
    (RuntimeError("timed out"), None,
     [connection("Connection check or upload failed: timed out", False)], "NOT CONNECTED"),
    (True, RuntimeError("Submission failed."),
     [connection("Connected. Checking pending stories...", True),
      connection("Connection check or upload failed: Submission failed.", True)],
     "CONNECTED"),
])
def test_connection_events_and_badge(controller, dialogs, newsroom, approved, flushed,
                                     events, badge):
    newsroom.approved = approved
    if flushed is not None:
        newsroom.message = flushed
    # skip the poll's own first attempt
    controller.sync_tick = 1
    assert drain(controller) == events
    assert controller.connected is events[-1][2]
    assert controller.window.connection_status.get() == events[-1][1]
    assert controller.window.connection_badge.get() == badge
    assert newsroom.flushes == ([controller.upload_progress] if approved is True else [])
    assert dialogs.shown == []


def test_failed_check_after_connection_blocks_jobs(controller, dialogs, newsroom, recording):
    connect_device(controller)
    newsroom.approved = RuntimeError("Connection expired or was revoked. "
                                     "Reconnect through website sign-in.")
    drain(controller)
    assert controller.connected is False
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.begin()
    assert dialogs.shown[-1][1] == "Connect for news review"


def test_connect_shows_device_code_until_the_connection_completes(controller, newsroom):
    newsroom.approved = False
    newsroom.gate.clear()
    controller.connect()
    poll_until(controller, lambda: controller.window.newsroom.device_code.get())
    assert newsroom.connects == 1
    assert controller.window.connection_status.get() == (
        "Check device code 3FA9C2D1 in your browser, sign in, and allow transcript uploads.")
    assert controller.window.newsroom.device_code.get() == "3FA9C2D1"
    newsroom.gate.set()
    # waiting for approval in the browser: the code stays on screen
    poll_until(controller, lambda: not controller.syncing and controller.events.empty())
    controller.poll()
    assert controller.window.newsroom.device_code.get() == "3FA9C2D1"
    assert controller.window.connection_badge.get() == "NOT CONNECTED"
    newsroom.approved = True
    controller.sync()
    poll_until(controller, lambda: controller.connected and not controller.syncing)
    controller.poll()
    assert controller.window.connection_status.get() == (
        "Connected. Transcripts are AI-rewritten before private admin review.")
    assert controller.window.newsroom.device_code.get() == ""


def test_connect_runs_off_the_window_thread(controller, newsroom, monkeypatch):
    """The secret store may wait for an unlock prompt: the window keeps
    answering meanwhile."""
    entered = threading.Event()
    release = threading.Event()

    def slow_connect():
        entered.set()
        release.wait(10)
        return "3FA9C2D1"

    monkeypatch.setattr(app.news_upload, "connect", slow_connect)
    newsroom.approved = False
    controller.connect()
    assert entered.wait(5)
    controller.connect()  # pressed again while connecting: nothing more starts
    ticks = controller.sync_tick
    controller.root.update()
    controller.poll()
    assert controller.sync_tick == ticks + 1
    release.set()
    poll_until(controller, lambda: controller.window.newsroom.device_code.get() == "3FA9C2D1")


def test_connect_failure_shows_dialog(controller, dialogs, newsroom):
    newsroom.code = OSError("secret store unavailable")
    controller.connect()
    poll_until(controller, lambda: dialogs.shown)
    assert dialogs.shown == [("error", "Could not connect", "secret store unavailable")]
    assert controller.syncing is False


# --- Status line ---------------------------------------------------------

def test_each_card_keeps_its_own_status(controller, newsroom, jobs, recording):
    """The evidence card shows the job, the newsroom card the upload
    attempt: neither overwrites the other, and a "Checking..." sentence
    lives only as long as its attempt."""
    connect_device(controller)
    controller.sync_tick = 1
    controller.window.status.set("unchanged")
    controller.poll()
    assert controller.window.status.get() == "unchanged"
    assert controller.window.newsroom.connection_activity.get() == ""

    newsroom.gate.clear()
    controller.sync()
    controller.poll()
    assert controller.window.newsroom.connection_activity.get() == "Checking desktop connection..."
    controller.upload_progress.message = "Writing the news story"
    controller.poll()
    assert controller.window.newsroom.connection_activity.get() == "Writing the news story"
    assert controller.window.status.get() == "unchanged"

    jobs.release.clear()
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.begin()
    wait_until(jobs.started.is_set, what="the job to start")
    controller.poll()
    assert controller.window.status.get() == "Transcribing on CPU"
    assert controller.window.newsroom.connection_activity.get() == "Writing the news story"
    jobs.release.set()
    wait_until(lambda: not controller.events.empty(), what="the job's event")
    controller.poll()  # takes "done"; the job's own attempt waits behind the running one
    saved = controller.window.status.get()
    assert saved.startswith("Saved locally: ")
    controller.poll()
    assert controller.window.status.get() == saved
    newsroom.gate.set()
    wait_until(lambda: not controller.syncing, what="the attempt to end")
    controller.poll()
    assert controller.window.status.get() == saved
    assert controller.window.newsroom.connection_activity.get() == ""


def test_upload_checks_during_a_long_job_leave_its_message_and_the_device_code(
        controller, newsroom, jobs, recording):
    """Sixty seconds of polls (240 ticks) while a job runs and the device
    waits for approval, with an upload check every ten seconds."""
    connect_device(controller)
    jobs.release.clear()
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.begin()
    wait_until(jobs.started.is_set, what="the job to start")
    newsroom.approved = False
    controller.connect()
    checks = newsroom.checks
    for tick in range(240):
        if tick % 40 == 0:
            controller.sync()
        if tick % 40 == 20:
            wait_until(lambda: not controller.syncing, what="the upload check to end")
        controller.poll()
        assert controller.window.status.get() == "Transcribing on CPU"
        assert controller.window.newsroom.device_code.get() == newsroom.code
        assert controller.window.newsroom.device_code_label.winfo_ismapped()
    assert newsroom.checks >= checks + 6
    assert controller.window.connection_status.get() == (
        "Not connected. Sign in and allow transcript uploads in the browser.")
    newsroom.approved = True
    jobs.release.set()
    poll_until(controller, lambda: not controller.running)
    controller.sync()
    poll_until(controller, lambda: controller.connected and not controller.syncing)
    controller.poll()
    # approved: the code has done its work
    assert controller.window.newsroom.device_code.get() == ""
    assert not controller.window.newsroom.device_code_label.winfo_ismapped()


def test_busy_bar_follows_the_job_only(controller, newsroom, jobs, recording):
    connect_device(controller)
    newsroom.gate.clear()
    controller.sync()
    controller.poll()
    assert controller.window.busy is False
    newsroom.gate.set()
    wait_until(lambda: not controller.syncing, what="the attempt to end")
    jobs.release.clear()
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.begin()
    controller.poll()
    assert controller.window.busy is True
    jobs.release.set()
    poll_until(controller, lambda: not controller.running)
    controller.poll()
    assert controller.window.busy is False


# --- Files ---------------------------------------------------------------

def test_choose_file(controller, dialogs):
    dialogs.chosen_file = "/media/recording one.mkv"
    controller.window.file_button.invoke()
    assert controller.window.source.get() == "/media/recording one.mkv"
    assert dialogs.file_dialog["title"] == "Choose video or audio"
    assert dialogs.file_dialog["filetypes"] == [
        ("Video and audio",
         "*.mp4 *.mkv *.mov *.webm *.mp3 *.wav *.m4a *.ogg *.flac *.avi *.aac *.opus"),
        ("All files", "*.*")]
    dialogs.chosen_file = ""
    controller.choose_file()
    assert controller.window.source.get() == "/media/recording one.mkv"
    # several in one choice: one a line, each to become a job of its own
    dialogs.chosen_file = ("/media/recording one.mkv", "/media/two {braced}.wav")
    controller.choose_file()
    assert controller.window.source.get() == "/media/recording one.mkv\n/media/two {braced}.wav"


def zombies():
    """Children of this process that ended and were never waited for."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/stat", "rb") as stream:
                fields = stream.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] == b"Z" and int(fields[1]) == os.getpid():
            found.append(int(pid))
    return found


def test_open_output_creates_folder_and_leaves_no_zombie(controller, monkeypatch, tmp_path):
    output = str(tmp_path / "Documents" / "Quorvane Transcripts")
    record = tmp_path / "opened.txt"
    opener = tmp_path / "bin" / "xdg-open"
    opener.parent.mkdir()
    opener.write_text(f'#!/bin/sh\nprintf "%s" "$1" > "{record}"\n')
    opener.chmod(0o755)
    monkeypatch.setenv("PATH", f"{opener.parent}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(app, "OUTPUT", output, raising=False)
    controller.open_output()
    assert os.path.isdir(output)
    wait_until(record.exists, what="the folder opener")
    wait_until(lambda: record.read_text() == output and not zombies(),
               what="the opener to be reaped")


def test_polling_starts_250_ms_after_construction(tk_root, roster, newsroom, tmp_path):
    ui = app.App(tk_root, settings_path=str(tmp_path / "appearance.json"))
    assert ui.sync_tick == 0
    wait_until(lambda: ui.sync_tick >= 1, step=tk_root.update)
    wait_until(lambda: newsroom.checks == 1)
    wait_until(lambda: ui.connected is True, step=tk_root.update)
    assert ui.window.connection_badge.get() == "CONNECTED"


def test_real_newsroom_module_without_token_reports_not_connected(tk_root, roster, dialogs,
                                                                  monkeypatch, tmp_path):
    import news_upload
    monkeypatch.setattr(news_upload, "SECRET", str(tmp_path / "news-device.secret"))
    ui = app.App(tk_root, settings_path=str(tmp_path / "appearance.json"), poll=False)
    ui.poll()
    wait_until(lambda: not ui.syncing)
    ui.poll()
    assert ui.connected is False
    assert ui.window.connection_badge.get() == "NOT CONNECTED"
    assert ui.window.connection_status.get() == (
        "Not connected. Sign in and allow transcript uploads in the browser.")
    assert dialogs.shown == []


def test_upload_attempt_that_cannot_start_keeps_the_poll_going(controller, newsroom,
                                                                 monkeypatch):
    def refuse(self):
        raise RuntimeError("can't start new thread")

    with monkeypatch.context() as patch:
        patch.setattr(threading.Thread, "start", refuse)
        controller.sync_tick = 0
        controller.poll()  # tick 1 starts an attempt, which cannot start
    assert controller.syncing is False
    assert controller.window.connection_status.get() == (
        "Connection check or upload failed: can't start new thread")
    controller.sync()
    wait_until(lambda: not controller.syncing)
    assert newsroom.checks == 1


def test_poll_keeps_its_rhythm_when_a_tick_fails(tk_root, roster, newsroom, monkeypatch,
                                                 tmp_path):
    ui = app.App(tk_root, settings_path=str(tmp_path / "appearance.json"))
    failures = []

    def failing_sync():
        failures.append(ui.sync_tick)
        raise RuntimeError("one attempt went wrong")

    monkeypatch.setattr(ui.uploads, "start", failing_sync)
    monkeypatch.setattr(tk_root, "report_callback_exception", lambda *args: None)
    wait_until(lambda: ui.sync_tick >= 3, step=tk_root.update)
    assert failures == [1]


def test_main_runs_the_window_until_it_is_closed(xvfb, roster, newsroom, monkeypatch,
                                                 tmp_path):
    built = []

    class Closing(app.App):
        def __init__(self, root, settings_path=None, poll=True):
            super().__init__(root, str(tmp_path / "appearance.json"), poll)
            built.append(self)
            # close once the first upload attempt has reported
            root.after(600, self.close)

    monkeypatch.setattr(app, "App", Closing)
    assert app.main([]) == 0
    ui, = built
    assert ui.sync_tick >= 1 and newsroom.checks == 1
    destroy(ui.root)  # cancels the poll that was still scheduled
    assert ui.connected is True and ui.upload_progress.cancelled.is_set()


def test_retry_gives_a_waiting_entry_the_chosen_creator(controller, dialogs, newsroom, roster):
    newsroom.waiting = [("a" * 32, "Harbour road")]
    controller.window.creator.current(3)
    dialogs.answer = False
    controller.sync()  # "Retry writing / uploads"
    assert dialogs.shown == [("question", "Choose the creator",
                              'Send "Harbour road" for review as a recording of Creator 03?')]
    wait_until(lambda: not controller.syncing)
    assert newsroom.chosen == []
    dialogs.answer = True
    controller.sync()
    wait_until(lambda: not controller.syncing)
    assert newsroom.chosen == [("a" * 32, "creator-03")]
    assert newsroom.flushes  # and the pass ran after it


# --- Spoken language --------------------------------------------------------------

def choose_language(ui, english):
    """Take a language from the recording card's list, as a click does."""
    choice = ui.window.recording.language
    position = next(number for number, name in enumerate(choice.names)
                    if name.endswith(english))
    choice.combo.current(position)
    choice.combo.event_generate("<<ComboboxSelected>>")
    ui.root.update()


@pytest.mark.parametrize("english, language, probability, shown", [
    ("Detect automatically", None, 0.98, "Detected language: English"),
    ("French", "fr", None, "Language: French (chosen)"),
    ("Detect automatically", None, 0.41,
     "Detected language: English. " + app.LOW_LANGUAGE),
])
def test_the_chosen_language_reaches_the_job_and_the_one_used_is_shown(
        controller, jobs, recording, english, language, probability, shown):
    connect_device(controller)
    choose_language(controller, english)
    jobs.document = dict(DOCUMENT, language=language or "en", languageProbability=probability)
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.window.start.invoke()
    # The card stays open: the next recording may be queued with another one.
    assert str(controller.window.recording.language.combo.cget("state")) == "readonly"
    poll_until(controller, lambda: not controller.running)
    assert jobs.languages == [language]
    assert controller.window.evidence_card.language_note.get() == shown


def test_a_recording_without_speech_is_saved_and_not_queued(controller, jobs, newsroom,
                                                            recording, dialogs):
    connect_device(controller)
    jobs.document = dict(DOCUMENT, language="und", segments=[], languageProbability=None)
    controller.window.source.set(recording)
    controller.window.creator.current(1)
    controller.window.start.invoke()
    poll_until(controller, lambda: not controller.running)
    [(result, job_id, creator)] = jobs.saves
    assert newsroom.queued == []
    assert controller.window.evidence_card.language_note.get() == \
        "No speech was found in this recording."
    assert controller.window.status.get() == \
        f"Saved locally: {jobs.folder / (job_id + '.txt')}."
    assert dialogs.shown == []


# --- The queue -------------------------------------------------------------

def queued(ui):
    """The queue's rows at the top of the past jobs list: (name, state)."""
    card = ui.window.workspace_card
    return [(row["name"], row["state"]) for row in card.job_items.values() if row.get("queued")]


def test_a_failure_while_others_wait_stays_in_the_list_and_the_queue_goes_on(
        controller, dialogs, newsroom, jobs, recording):
    connect_device(controller)
    link = "https://unsupported.example/video"
    controller.window.source.set(f"{link}\n  {recording}  \n\n")
    controller.window.creator.current(1)
    controller.begin()
    assert controller.window.source.get() == ""
    poll_until(controller, lambda: len(jobs.saves) == 1 and not controller.running)
    # no dialog for the failure with another recording waiting: it stays listed
    assert dialogs.shown == []
    assert queued(controller) == [(link, "failed")]
    (job,) = [job for job in controller.job_queue.jobs]
    assert job.message == "Unsupported video link. Choose an authorized local file instead."
    assert [t[0] for t in jobs.transcriptions] == [recording]
    # the last failure, with nothing left to do, is shown as for a single job
    controller.window.source.set(link + "/again")
    controller.begin()
    poll_until(controller, lambda: dialogs.shown)
    assert dialogs.shown == [("error", "Transcription needs attention",
                              "Unsupported video link. Choose an authorized local file instead.")]


def test_lines_that_are_neither_links_nor_files_queue_nothing(controller, dialogs, jobs,
                                                              recording, tmp_path):
    connect_device(controller)
    gone = str(tmp_path / "gone.wav")
    controller.window.source.set(f"{recording}\nHTTPS://youtu.be/x\n{gone}")
    controller.window.creator.current(1)
    controller.begin()
    assert dialogs.shown == [("error", "Recording not found",
                              "Choose an existing file or a supported HTTPS video link.\n\n"
                              f"Not found:\nHTTPS://youtu.be/x\n{gone}")]
    assert controller.job_queue.jobs == [] and not controller.running
    assert controller.window.source.get() == f"{recording}\nHTTPS://youtu.be/x\n{gone}"


@pytest.mark.parametrize("answer", [True, False])
def test_a_kept_queue_asks_once_then_continues(tk_root, roster, dialogs, newsroom, jobs,
                                               recording, tmp_path, answer):
    kept = app.JobQueue(app.QUEUE_FILE)
    first, second, third = kept.add([recording] * 3, roster[1])
    kept.take_next()  # the app ended while the first one ran
    ui = app.App(tk_root, settings_path=str(tmp_path / "appearance.json"), poll=False)
    try:
        connect_device(ui)
        assert jobs.transcriptions == []  # nothing before the answer
        assert queued(ui) == [("my.talk.mp4", "waiting")] * 3
        dialogs.answer = answer
        ui.confirm_queue()
        assert dialogs.shown == [("question", "Queued recordings",
                                  "Continue the 3 queued recordings?")]
        if not answer:
            ui.poll()
            assert jobs.transcriptions == [] and not ui.running
            ui.begin()  # the field empty: the kept queue continues
        poll_until(ui, lambda: len(jobs.saves) == 3 and not ui.running)
        # the job the app ended under keeps its id, and its files and entry
        assert [save[1] for save in jobs.saves] == [first.id, second.id, third.id]
        assert [save[2] for save in jobs.saves] == [roster[1]] * 3
        assert app.JobQueue.restore(app.QUEUE_FILE).jobs == []
    finally:
        destroy(tk_root)


def test_queue_buttons_act_on_the_chosen_row(controller, dialogs, jobs, recording, roster,
                                             tmp_path):
    connect_device(controller)
    jobs.release.clear()
    names = []
    for name in ("a.wav", "b.wav", "c.wav"):
        (tmp_path / name).write_bytes(b"RIFF")
        names.append(str(tmp_path / name))
    controller.window.source.set("\n".join([recording] + names))
    controller.window.creator.current(1)
    controller.begin()
    wait_until(jobs.started.is_set)
    controller.poll()
    card = controller.window.workspace_card
    buttons = {button.cget("text"): button for button in card.queue_buttons}

    def choose(name):
        item = next(item for item, row in card.job_items.items() if row["name"] == name)
        card.jobs.selection_set(item)
        card.jobs.update()

    assert queued(controller) == [("my.talk.mp4", "transcribing"), ("a.wav", "queued 2 of 4"),
                                  ("b.wav", "queued 3 of 4"), ("c.wav", "queued 4 of 4")]
    choose("c.wav")
    buttons["Move up"].invoke()
    choose("a.wav")
    buttons["Remove"].invoke()
    choose("b.wav")
    controller.window.creator.current(3)
    buttons["Use chosen creator"].invoke()
    choose("my.talk.mp4")
    buttons["Remove"].invoke()  # the running one stays: Cancel stops it
    assert queued(controller) == [("my.talk.mp4", "transcribing"), ("c.wav", "queued 2 of 3"),
                                  ("b.wav", "queued 3 of 3")]
    controller.poll()
    assert controller.window.status.get() == "Recording 1 of 3: Transcribing on CPU"
    controller.window.cancel.invoke()
    jobs.release.set()
    poll_until(controller, lambda: len(jobs.saves) == 2 and not controller.running)
    assert [t[0] for t in jobs.transcriptions] == [recording, names[2], names[1]]
    assert [save[2]["id"] for save in jobs.saves] == [roster[0]["id"], roster[2]["id"]]
    assert dialogs.shown == []
    assert queued(controller) == []


def test_cancel_all_empties_the_queue_and_stops_the_running_job(controller, dialogs, jobs,
                                                                recording):
    connect_device(controller)
    jobs.release.clear()
    jobs.wait_for_cancel = True
    controller.window.source.set("\n".join([recording] * 3))
    controller.window.creator.current(1)
    controller.begin()
    wait_until(jobs.started.is_set)
    next(button for button in controller.window.workspace_card.queue_buttons
         if button.cget("text") == "Cancel all").invoke()
    jobs.release.set()
    poll_until(controller, lambda: not controller.running)
    controller.poll()
    assert len(jobs.transcriptions) == 1 and jobs.saves == []
    assert controller.job_queue.jobs == [] and queued(controller) == []
    assert controller.window.status.get() == app.CANCELLED
