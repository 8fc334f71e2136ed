"""A full disk at each write that keeps the user's work: the earlier version
stays whole, nothing half-written is left, the user gets one sentence, and
the queue pauses instead of failing every later job in turn."""

import json
import os
import queue

import pytest
from small_disk import can_mount, fill, small_disk

import app
import desktop_ui
import engine
import inference
import news_upload

pytestmark = pytest.mark.skipif(not can_mount(), reason="needs root to mount a small disk")

JOB = "0123456789abcdef0123456789abcdef"
ADA = {"id": "ada-reports", "name": "Ada Reports", "accounts": []}
NOT_SAVED = ("{what} could not be saved because there is not enough free space in {folder}; "
             "what was saved before is unchanged.")


def document(words):
    """A transcript; with many words, larger than the room left."""
    return {"version": 1, "model": "faster-whisper / small / CPU int8", "language": "en",
            "duration": 2.0, "source": "https://www.youtube.com/watch?v=abc",
            "title": "Briefing", "segments": [
                {"start": float(n), "end": n + 1.0, "text": f"Word {n} " + "x" * 40,
                 "review": False, "reason": "", "probability": 0.9} for n in range(words)],
            "speakerAttribution": "unverified", "warnings": []}


def files_in(folder):
    found = {}
    for current, _folders, names in os.walk(folder):
        for name in names:
            path = os.path.join(current, name)
            if name != ".filler":
                with open(path, "rb") as file:
                    found[os.path.relpath(path, folder)] = file.read()
    return found


# Each case: what is there before (given the disk's folder), the write that
# meets the full disk, and what the sentence names (None: the window keeps
# the choice for the session and says nothing).

def transcript(disk, monkeypatch, recording):
    app.save_result(document(3), JOB, ADA, output=disk)
    return lambda: app.save_result(document(4000), JOB, ADA, output=disk), \
        ("The transcript", disk)


def transcribed_again(disk, monkeypatch, recording):
    app.save_result(dict(document(3), source=recording), JOB, ADA, output=disk)
    monkeypatch.setattr(inference, "transcribe", lambda path, source, title, lease, **choices:
                        dict(document(4000), source=source, title=title))
    return lambda: app.transcribe_again(JOB, "es", app.Progress(), output=disk), \
        ("The transcript", disk)


def outbox_entry(disk, monkeypatch, recording):
    monkeypatch.setattr(news_upload, "OUTBOX", disk)
    news_upload.enqueue(document(3), JOB, ADA)
    return lambda: news_upload.enqueue(document(4000), JOB, ADA), ("The news submission", disk)


def queue_file(disk, monkeypatch, recording):
    jobs = app.JobQueue(os.path.join(disk, "job-queue.json"))
    jobs.add([recording] * 500, ADA)

    def take():
        try:
            jobs.take_next()
        finally:
            # not started: the job waits still, and the queue is paused
            assert jobs.paused and jobs.running() is None
    return take, ("The queue of recordings", disk)


def queue_addition(disk, monkeypatch, recording):
    jobs = app.JobQueue(os.path.join(disk, "job-queue.json"))
    jobs.add([recording], ADA)
    before = [(job.id, job.state) for job in jobs.jobs]

    def add():
        try:
            jobs.add([recording] * 2000, ADA)
        finally:
            # not kept, so not run either
            assert [(job.id, job.state) for job in jobs.jobs] == before
    return add, ("The queue of recordings", disk)


def preference(disk, monkeypatch, recording):
    path = os.path.join(disk, "appearance.json")
    desktop_ui.write_preference(path, "theme", "dark")
    return lambda: desktop_ui.write_preference(path, "creator", "x" * 300000), None


def export(disk, monkeypatch, recording):
    path = os.path.join(disk, "Briefing.srt")
    app.save_export(path, app.subtitle_text(document(3)))
    return lambda: app.save_export(path, app.subtitle_text(document(4000))), \
        ("The exported transcript", disk)


@pytest.mark.parametrize("room", [0, 48 * 1024], ids=["full", "fills up during the write"])
@pytest.mark.parametrize("case", [transcript, transcribed_again, outbox_entry, queue_file,
                                  queue_addition, preference, export])
def test_a_full_disk_keeps_the_earlier_version(tmp_path, monkeypatch, case, room):
    recording = tmp_path / "one.wav"
    recording.write_bytes(b"RIFF")
    with small_disk(tmp_path / "disk", 1024 * 1024) as disk:
        write, names = case(disk, monkeypatch, str(recording))
        before = files_in(disk)
        fill(disk, leave=room)
        with pytest.raises((engine.LocalWriteFailed, OSError)) as failure:
            write()
        assert files_in(disk) == before   # byte for byte, and no temporary file
        if names is None:
            assert isinstance(failure.value, OSError)
        else:
            what, folder = names
            assert str(failure.value) == NOT_SAVED.format(what=what, folder=folder)


class Uploads:
    def start(self, assign=None):
        pass


def test_the_queue_pauses_on_a_full_disk_and_goes_on_after(tmp_path, monkeypatch):
    """Jobs run through `run_job` with the real saving; only the
    transcription is a stand-in."""
    recordings = []
    for name in ("one.wav", "two.wav", "three.wav"):
        (tmp_path / name).write_bytes(b"RIFF")
        recordings.append(str(tmp_path / name))
    (tmp_path / "outbox").mkdir()
    monkeypatch.setattr(news_upload, "OUTBOX", str(tmp_path / "outbox"))
    ran = []

    def transcribe(path, source, title, progress=None, **choices):
        ran.append(os.path.basename(path))
        return dict(document(3), source=source, title=title)

    monkeypatch.setattr(inference, "transcribe", transcribe)
    with small_disk(tmp_path / "disk", 1024 * 1024) as disk:
        real_save = app.save_result
        monkeypatch.setattr(app, "save_result", lambda result, job_id, creator=None:
                            real_save(result, job_id, creator, disk))
        jobs = app.JobQueue(str(tmp_path / "job-queue.json"))
        events = queue.Queue()
        runner = app.QueueRunner(jobs, events, Uploads())
        added = jobs.add(recordings, ADA)
        filler = fill(disk)

        def run_all():
            outcomes = []
            while (job := runner.start_next()) is not None:
                event = events.get(timeout=10)
                if event.kind is app.EventKind.LANGUAGE:
                    event = events.get(timeout=10)
                outcomes.append((os.path.basename(job.source), event.kind.value))
                runner.ended(event.job_id, event.kind, event.text)
            return outcomes

        assert run_all() == [("one.wav", "disk full")]
        sentence = NOT_SAVED.format(what="The transcript", folder=disk)
        assert [(job.state, job.message) for job in jobs.jobs] == [
            ("waiting", sentence), ("waiting", ""), ("waiting", "")]
        assert jobs.paused and ran == ["one.wav"]
        assert files_in(disk) == {}
        with open(jobs.path, encoding="utf-8") as file:
            assert [job["state"] for job in json.load(file)["jobs"]] == ["waiting"] * 3

        os.remove(filler)   # the user makes room and goes on
        jobs.paused = False
        assert run_all() == [(name, "done") for name in ("one.wav", "two.wav", "three.wav")]
        assert sorted(files_in(disk)) == sorted(
            job.id + ext for job in added for ext in (".json", ".srt", ".txt"))
        assert jobs.jobs == []
