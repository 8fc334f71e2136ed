"""The queue of jobs without a window: adding, ordering, removing and
cancelling; one job at a time with a failing one that fails alone; the
queue file restored at the next start; and a kill at any step of its write,
which leaves a queue that reads back whole."""

import json
import os
import queue
import signal
import stat
import subprocess
import sys
import time

import pytest

from waiting import wait_until

import app
import inference

PAYLOAD = os.path.dirname(os.path.abspath(app.__file__))
ADA = {"id": "ada-reports", "name": "Ada Reports", "accounts": []}
BEN = {"id": "ben-news", "name": "Ben News", "accounts": []}
UNSUPPORTED = "Unsupported video link. Choose an authorized local file instead."


@pytest.fixture
def files(tmp_path):
    """Three recordings that exist (their content never matters here)."""
    paths = []
    for name in ("one.wav", "two.wav", "three.wav"):
        path = tmp_path / name
        path.write_bytes(b"RIFF")
        paths.append(str(path))
    return paths


@pytest.fixture
def queue_path(tmp_path):
    return str(tmp_path / "root" / "job-queue.json")


@pytest.fixture
def jobs(queue_path):
    os.makedirs(os.path.dirname(queue_path))
    return app.JobQueue(queue_path)


def names(jobs):
    return [(os.path.basename(job.source), job.state) for job in jobs.jobs]


def stored(queue_path):
    with open(queue_path, encoding="utf-8") as file:
        return [(os.path.basename(job["source"]), job["state"])
                for job in json.load(file)["jobs"]]


# --- The source field --------------------------------------------------------

@pytest.mark.parametrize("text, sources", [
    ("  /a/one.wav  ", ["/a/one.wav"]),
    ("https://youtu.be/x\n\n  https://vimeo.com/1  \r\n/a/b c.wav\n", [
        "https://youtu.be/x", "https://vimeo.com/1", "/a/b c.wav"]),
    (" \n\t\n", []),
])
def test_source_field_gives_one_recording_a_line(text, sources):
    assert app.split_sources(text) == sources


def test_acceptable_sources_are_https_links_and_existing_files(files, tmp_path):
    assert app.acceptable_source("https://unsupported.example/v")
    assert app.acceptable_source(files[0])
    for refused in ("HTTPS://youtu.be/x", "http://youtu.be/x", str(tmp_path / "gone.wav"),
                    str(tmp_path)):
        assert not app.acceptable_source(refused)


# --- Ordering, removing, cancelling -----------------------------------------------

# Each step: (operation, job number counted from 0 in the order added, argument).
STEPS = {
    "added in order": ([], ["one", "two", "three"], ["waiting"] * 3),
    "first starts": ([("next", None, None)], ["one", "two", "three"],
                     ["running", "waiting", "waiting"]),
    "last moved up twice": ([("move", 2, -1), ("move", 2, -1)], ["three", "one", "two"],
                            ["waiting"] * 3),
    "top cannot move up": ([("move", 0, -1)], ["one", "two", "three"], ["waiting"] * 3),
    "bottom cannot move down": ([("move", 2, +1)], ["one", "two", "three"], ["waiting"] * 3),
    # a waiting job moves past waiting ones only: the running one keeps its place
    "moved past the running one": ([("next", None, None), ("move", 1, -1)],
                                   ["one", "two", "three"], ["running", "waiting", "waiting"]),
    "moved down": ([("next", None, None), ("move", 1, +1)], ["one", "three", "two"],
                   ["running", "waiting", "waiting"]),
    "removed": ([("remove", 1, None)], ["one", "three"], ["waiting"] * 2),
    "running one cannot be removed": ([("next", None, None), ("remove", 0, None)],
                                      ["one", "two", "three"],
                                      ["running", "waiting", "waiting"]),
    "cancel all keeps the running one": ([("next", None, None), ("drop", None, None)],
                                         ["one"], ["running"]),
    "second after the first failed": ([("next", None, None), ("fail", 0, "broken"),
                                       ("next", None, None)],
                                      ["one", "two", "three"], ["failed", "running", "waiting"]),
    "no second while one runs": ([("next", None, None), ("next", None, None)],
                                 ["one", "two", "three"], ["running", "waiting", "waiting"]),
    "idle queue keeps only its failures": ([("next", None, None), ("done", 0, None),
                                            ("next", None, None), ("fail", 1, "broken"),
                                            ("next", None, None), ("cancel", 2, None)],
                                           ["two"], ["failed"]),
}


@pytest.mark.parametrize("steps, order, states", STEPS.values(), ids=STEPS.keys())
def test_queue_operations(jobs, files, queue_path, steps, order, states):
    added = jobs.add(files, ADA)
    for operation, number, argument in steps:
        job_id = added[number].id if number is not None else None
        if operation == "next":
            jobs.take_next()
        elif operation == "move":
            jobs.move(job_id, argument)
        elif operation == "remove":
            jobs.remove(job_id)
        elif operation == "drop":
            jobs.drop_waiting()
        elif operation == "done":
            jobs.finish(job_id, app.DONE)
        elif operation == "fail":
            jobs.finish(job_id, app.FAILED, argument)
        elif operation == "cancel":
            jobs.finish(job_id, app.CANCELLED_STATE, app.CANCELLED)
    expected = [(name + ".wav", state) for name, state in zip(order, states)]
    assert names(jobs) == expected
    # every change is in the file at once
    assert stored(queue_path) == expected


def test_creator_changes_only_while_waiting(jobs, files):
    first, second = jobs.add(files[:2], ADA, {"language": "de"})
    jobs.take_next()
    assert not jobs.set_creator(first.id, BEN)
    assert jobs.set_creator(second.id, BEN)
    restored = app.JobQueue.restore(jobs.path)
    assert [(job.creator["id"], job.choices) for job in restored.jobs] == [
        ("ada-reports", {"language": "de"}), ("ben-news", {"language": "de"})]


def test_missing_recording_fails_alone_and_the_next_is_taken(jobs, files):
    added = jobs.add(files, ADA)
    os.remove(files[1])
    jobs.take_next()
    jobs.finish(added[0].id, app.DONE)
    taken = jobs.take_next()
    assert taken is added[2]
    assert names(jobs) == [("one.wav", "done"), ("two.wav", "failed"), ("three.wav", "running")]
    assert added[1].message == app.RECORDING_MISSING.format(files[1])
    assert added[1].message.startswith(f"The recording is no longer at {files[1]}.")


# --- The queue file ---------------------------------------------------------------

def test_restored_queue_waits_for_the_word_and_restarts_the_running_job(jobs, files, tmp_path):
    added = jobs.add(files, ADA)
    jobs.take_next()
    jobs.finish(added[0].id, app.FAILED, "broken")
    jobs.take_next()
    assert stat.S_IMODE(os.stat(jobs.path).st_mode) == 0o600
    (tmp_path / "root" / "job-queue.json.x1y2.tmp").write_text("left by a kill")

    restored = app.JobQueue.restore(jobs.path)
    assert names(restored) == [("one.wav", "failed"), ("two.wav", "waiting"),
                               ("three.wav", "waiting")]
    assert [job.id for job in restored.jobs] == [job.id for job in added]
    assert restored.jobs[0].message == "broken"
    assert os.listdir(tmp_path / "root") == ["job-queue.json"]
    # paused until the user agrees; adding more is agreeing
    assert restored.paused and len(restored.pending()) == 2
    assert restored.take_next() is None
    restored.paused = False
    assert restored.take_next().source == files[1]


def test_running_job_whose_files_were_kept_is_done_at_restore(jobs, files):
    first, second = jobs.add(files[:2], ADA)
    jobs.take_next()
    restored = app.JobQueue.restore(jobs.path, finished=lambda job_id: job_id == first.id)
    assert names(restored) == [("one.wav", "done"), ("two.wav", "waiting")]


def test_job_files_kept_needs_the_transcript_and_the_submission(tmp_path, monkeypatch):
    output, outbox = tmp_path / "out", tmp_path / "outbox"
    output.mkdir()
    outbox.mkdir()
    monkeypatch.setattr(app.news_upload, "OUTBOX", str(outbox))
    job_id = "d" * 32
    assert not app.job_files_kept(job_id, str(output))
    (output / (job_id + ".json")).write_text("{}")
    assert not app.job_files_kept(job_id, str(output))
    (outbox / (job_id + ".json")).write_text("{}")
    assert app.job_files_kept(job_id, str(output))


@pytest.mark.parametrize("content", [b"", b'{"version": 1, "jo', b"[1, 2]", b"\xff\xfe"])
def test_unreadable_queue_file_is_kept_aside(queue_path, content):
    os.makedirs(os.path.dirname(queue_path))
    with open(queue_path, "wb") as file:
        file.write(content)
    restored = app.JobQueue.restore(queue_path)
    assert restored.jobs == [] and not restored.paused
    with open(queue_path + ".unreadable", "rb") as file:
        assert file.read() == content


def test_records_that_are_not_jobs_are_skipped(queue_path, files):
    os.makedirs(os.path.dirname(queue_path))
    good = app.QueuedJob(files[0], ADA).record()
    with open(queue_path, "w", encoding="utf-8") as file:
        json.dump({"version": 1, "jobs": [
            good, dict(good, id="not hex"), dict(good, state="lost"), dict(good, creator="ada"),
            dict(good, source=""), "job"]}, file)
    assert names(app.JobQueue.restore(queue_path)) == [("one.wav", "waiting")]


@pytest.mark.parametrize("choices, problem", [
    ({"diarize": True}, 'unknown choice "diarize"'),
    ({"language": "xx"}, '"language" set to "xx"'),
    ({"language": 7}, '"language" set to 7'),
    ({"speakers": 9}, '"speakers" set to 9'),
    ({"speakers": True}, '"speakers" set to true'),
    ({"speakers": "3"}, '"speakers" set to "3"'),
    (["language", "fr"], "choices that are not a list of names"),
])
def test_a_queued_choice_this_version_cannot_take_fails_that_job_alone(
        queue_path, files, monkeypatch, choices, problem):
    """A queue file from a newer version or edited by hand: the job with the
    strange choice fails with a message at restore, the others run with
    their own choices, each passed to the transcription by its name."""
    os.makedirs(os.path.dirname(queue_path))
    good = app.QueuedJob(files[0], ADA, {"language": "fr", "speakers": "off"}).record()
    odd = dict(app.QueuedJob(files[1], ADA).record(), choices=choices)
    plain = app.QueuedJob(files[2], ADA, {"speakers": 3}).record()
    with open(queue_path, "w", encoding="utf-8") as file:
        json.dump({"version": 1, "jobs": [good, odd, plain]}, file)
    seen = []

    def transcribe(path, source, title, lease=None, language=None, *, speakers="auto",
                   names=None):
        seen.append((os.path.basename(path), language, speakers))
        raise RuntimeError("stop here")

    monkeypatch.setattr(inference, "transcribe", transcribe)
    restored = app.JobQueue.restore(queue_path)
    restored.paused = False
    assert [job.state for job in restored.jobs] == ["waiting", "failed", "waiting"]
    assert restored.jobs[1].message == app.UNKNOWN_CHOICE.format(choice=problem)
    assert restored.jobs[1].choices == {}
    events = queue.Queue()
    runner = app.QueueRunner(restored, events, Uploads())
    while runner.start_next() is not None:
        event = events.get(timeout=10)
        runner.ended(event.job_id, event.kind, event.text)
    assert seen == [("one.wav", "fr", "off"), ("three.wav", None, 3)]
    assert stored(queue_path) == [("one.wav", "failed"), ("two.wav", "failed"),
                                  ("three.wav", "failed")]


# --- A kill at any step of the write ------------------------------------------------

KILLED_WRITER = r"""
import os, signal, sys
import app

step, path, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
real = {name: getattr(os, name) for name in ("fsync", "replace", "close")}
done = set()


def die():
    os.kill(os.getpid(), signal.SIGKILL)


def fsync(descriptor):
    if step == "written" and "file" not in done:
        die()
    real["fsync"](descriptor)
    done.add("file" if "file" not in done else "folder")
    if step == "folder flushed" and "folder" in done:
        die()


def replace(source, target):
    if step == "flushed":
        die()
    real["replace"](source, target)
    if step == "renamed":
        die()


os.fsync, os.replace = fsync, replace
jobs = app.JobQueue.restore(path)
jobs.paused = False
if step == "sibling made":
    app.tempfile.mkstemp = lambda *a, _real=app.tempfile.mkstemp, **k: (_real(*a, **k), die())[0]
jobs.add(sources, {"id": "ada-reports", "name": "Ada", "accounts": []})
"""

STEPS_OF_WRITE = ["sibling made", "written", "flushed", "renamed", "folder flushed"]


@pytest.mark.parametrize("step", STEPS_OF_WRITE)
def test_kill_at_each_step_of_the_write_leaves_a_readable_queue(jobs, files, step):
    before = jobs.add(files[:2], ADA)
    killed = subprocess.run([sys.executable, "-c", KILLED_WRITER, step, jobs.path, files[2]],
                            cwd=PAYLOAD, capture_output=True)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    restored = app.JobQueue.restore(jobs.path)
    kept = [job.source for job in restored.jobs]
    # the earlier queue or the new one, whole
    if step in ("renamed", "folder flushed"):
        assert kept == files
    else:
        assert kept == files[:2]
    assert [job.id for job in restored.jobs[:2]] == [job.id for job in before]
    assert os.listdir(os.path.dirname(jobs.path)) == ["job-queue.json"]


WRITER_LOOP = r"""
import sys
import app

path, count = sys.argv[1], int(sys.argv[2])
jobs = app.JobQueue(path)
creator = {"id": "ada-reports", "name": "Ada " * 50, "accounts": []}
sources = ["/recordings/council session %04d, Zürich.wav" % n for n in range(count)]
jobs.add(sources, creator)
print("ready", flush=True)
while True:
    jobs.move(jobs.jobs[-1].id, -1)
"""


def test_kill_at_random_moments_of_a_writing_loop_leaves_a_readable_queue(jobs):
    count = 400
    for attempt in range(8):
        writer = subprocess.Popen([sys.executable, "-c", WRITER_LOOP, jobs.path, str(count)],
                                  cwd=PAYLOAD, stdout=subprocess.PIPE)
        try:
            assert writer.stdout.readline() == b"ready\n"
            time.sleep(0.013 * attempt)
        finally:
            writer.send_signal(signal.SIGKILL)
            writer.wait()
            writer.stdout.close()
        restored = app.JobQueue.restore(jobs.path)
        assert len(restored.jobs) == count
        assert sorted(job.source for job in restored.jobs) == sorted(
            "/recordings/council session %04d, Zürich.wav" % n for n in range(count))
        assert not os.path.exists(jobs.path + ".unreadable")


# --- Running the queue ---------------------------------------------------------------

class Uploads:
    def __init__(self):
        self.starts = 0

    def start(self, assign=None):
        self.starts += 1


def test_runner_runs_one_at_a_time_and_a_failure_fails_alone(jobs, files, tmp_path,
                                                            monkeypatch):
    """The jobs run through `run_job` with the real saving and queueing of
    submissions; only the transcription is a stand-in."""
    output = tmp_path / "transcripts"
    real_save = app.save_result
    monkeypatch.setattr(app, "save_result", lambda result, job_id, creator=None:
                        real_save(result, job_id, creator, str(output)))
    running = []

    def transcribe(path, source, title, progress=None, **choices):
        running.append(path)
        if path == files[1]:
            raise RuntimeError("The speech model could not be loaded.")
        return {"version": 1, "model": "m", "language": "en", "duration": 1.0,
                "source": source, "title": title, "segments": [
                    {"start": 0.0, "end": 1.0, "text": "Hello.", "review": False,
                     "reason": "", "probability": 0.9}],
                "speakerAttribution": "unverified", "warnings": []}

    monkeypatch.setattr(inference, "transcribe", transcribe)
    events, uploads = queue.Queue(), Uploads()
    runner = app.QueueRunner(jobs, events, uploads)
    added = jobs.add(files + ["https://unsupported.example/v"], ADA)
    outcomes = []
    while True:
        job = runner.start_next()
        if job is None:
            break
        assert [j.state for j in jobs.jobs].count(app.RUNNING) == 1
        event = events.get(timeout=10)
        if event.kind is app.EventKind.LANGUAGE:   # the saved transcript's language comes first
            assert event.job_id == job.id
            event = events.get(timeout=10)
        assert event.job_id == job.id
        outcomes.append((os.path.basename(job.source), event.kind.value,
                         event.text.splitlines()[0]))
        runner.ended(event.job_id, event.kind, event.text)

    assert running == files  # in the order added; the link never reached the worker
    assert [outcome[:2] for outcome in outcomes] == [
        ("one.wav", "done"), ("two.wav", "error"), ("three.wav", "done"), ("v", "error")]
    assert outcomes[3][2] == UNSUPPORTED
    assert uploads.starts == 2  # an upload attempt after each finished job, as for one job
    # the failure stays listed with its message; the done jobs are past jobs now
    assert [(job.source, job.state, job.message) for job in jobs.jobs] == [
        (files[1], "failed", "The speech model could not be loaded."),
        ("https://unsupported.example/v", "failed", UNSUPPORTED)]
    for job in (added[0], added[2]):
        assert sorted(os.listdir(output)).count(job.id + ".txt") == 1
        assert app.job_files_kept(job.id, str(output))
        with open(os.path.join(app.news_upload.OUTBOX, job.id + ".json"),
                  encoding="utf-8") as file:
            assert json.load(file)["clientId"] == job.id
    assert sorted(os.listdir(output)) == sorted(
        job.id + ext for job in (added[0], added[2]) for ext in (".json", ".txt", ".srt"))



def test_cancelling_the_running_job_starts_the_next(jobs, files, monkeypatch):
    release = []

    def transcribe(path, source, title, progress=None, **choices):
        wait_until(lambda: progress.cancelled.is_set() or release, 10)
        progress.check()
        raise RuntimeError("stop here")

    monkeypatch.setattr(inference, "transcribe", transcribe)
    events = queue.Queue()
    runner = app.QueueRunner(jobs, events, Uploads())
    jobs.add(files, ADA)
    first = runner.start_next()
    runner.cancel()
    event = events.get(timeout=10)
    assert event == app.Event(app.EventKind.CANCELLED, app.CANCELLED, job_id=first.id)
    # The outcome of another job (a past one transcribed again) is not this job's.
    assert runner.ended("f" * 32, app.EventKind.DONE, "") is None
    assert runner.ended(event.job_id, event.kind, event.text) is first
    second = runner.start_next()
    assert second.source == files[1] and first.state == app.CANCELLED_STATE
    runner.cancel_all()
    last = events.get(timeout=10)
    runner.ended(last.job_id, last.kind, last.text)
    assert runner.start_next() is None
    # nothing left to do: the cancelled jobs leave the list
    assert jobs.jobs == []
