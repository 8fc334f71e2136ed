"""Closing the window at the moments people close it: the app started by its
real entry script in a child process, closed through the window manager's
close request while it connects, uploads, writes a story, downloads the
language model or transcribes. It must end with status 0, without an abort,
leaving no process, no work folder and no half-written entry behind, and
with every queued transcript still queued."""

import hashlib
import json
import math
import os
import shutil
import statistics
import struct
import sys
import threading
import time
import wave

import pytest

from https_server import RangedFile, Throttle
from closing_support import (RunningApp, payload_copy, session_members, stand_in_engine_archive,
                             write_plan)
from waiting import wait_until
from speaker_model import place_speaker_model
from whisper_model import base_model_folder

pytestmark = pytest.mark.slow

TOKEN = "5f0c9a4e1b7d23c68e90f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6"
JOB = "c" * 32
ABORTS = ("Tcl_AsyncDelete", "Fatal Python error", "Traceback", "Segmentation fault")
MODEL_BYTES = b"GGUF stand-in model for the closing tests\n" * 200000  # about 8 MiB


class Website:
    """The newsroom's submissions API on loopback: connected, and a POST
    that answers at once or stalls until the test ends."""

    def __init__(self):
        self.stall = False
        self.released = threading.Event()
        self.posts = 0
        self.gets = 0
        self.slow_model = False

    def submissions(self, request, handler):
        if request.method == "GET":
            self.gets += 1
            return 200, {"Content-Type": "application/json"}, b'{"connected": true}'
        self.posts += 1
        if self.stall:
            self.released.wait(120)
        return 201, {"Content-Type": "application/json"}, b'{"status": "pending"}'

    def model(self, request, handler):
        def trickle():
            for start in range(0, len(MODEL_BYTES), 65536):
                if self.slow_model:
                    if self.released.wait(0.2):
                        return
                yield MODEL_BYTES[start:start + 65536]
        return 200, {"Content-Length": str(len(MODEL_BYTES))}, trickle()


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Two minutes of a spoken-like tone: the worker has work for a while."""
    path = str(tmp_path_factory.mktemp("recording") / "meeting.wav")
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        out.writeframes(b"".join(
            struct.pack("<h", int(8000 * math.sin(i * 0.07) * math.sin(i / 4000)))
            for i in range(16000 * 120)))
    return path


@pytest.fixture
def machine(tmp_path, authorised_display, test_ca, https_server, secret_store):
    """A user's computer: a home, the app's data root with a speech model,
    a payload whose language model comes from loopback, a newsroom peer,
    a browser that only notes what it was asked to open."""
    driver, screen = authorised_display
    site = Website()
    engine_folder = tmp_path / "engine-site"
    engine_folder.mkdir()
    archive = stand_in_engine_archive(str(engine_folder))
    server = https_server({"/api/v1/submissions": site.submissions, "/model.gguf": site.model},
                          folder=str(engine_folder))
    with open(archive, "rb") as file:
        archive_digest = hashlib.sha256(file.read()).hexdigest()
    manifest = json.load(open(os.path.join(os.path.dirname(os.path.dirname(
        os.path.dirname(__file__))), "payload", "rewrite-runtime.json"), encoding="utf-8"))
    manifest["Linux-x64"] = {"name": os.path.basename(archive),
                             "url": server.url("/" + os.path.basename(archive)),
                             "sha256": archive_digest}
    manifest["model"] = {"url": server.url("/model.gguf"),
                         "sha256": hashlib.sha256(MODEL_BYTES).hexdigest()}
    payload = payload_copy(str(tmp_path), {"rewrite-runtime.json": json.dumps(manifest)})
    root = tmp_path / "appdata" / "Quorvane Transcriber"
    (root / "models").mkdir(parents=True)
    for size in ("base", "small"):
        os.symlink(base_model_folder(), root / "models" / size)
    place_speaker_model(str(root / "models"))
    (root / "news-outbox").mkdir()
    home = tmp_path / "home"
    home.mkdir()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opened = tmp_path / "opened.txt"
    browser = bin_dir / "browser"
    browser.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    browser.chmod(0o755)
    engine_runs = tmp_path / "engine-runs"
    write_plan(str(engine_runs), [{"stdout": "", "hang": True}])
    env = dict(os.environ, HOME=str(home), LOCALAPPDATA=str(tmp_path / "appdata"),
               DISPLAY=screen.name, XAUTHORITY=screen.xauthority,
               SSL_CERT_FILE=test_ca.ca_file, QUORVANE_NEWSROOM_URL=server.base,
               BROWSER=str(browser), STAND_IN_DIR=str(engine_runs),
               PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
               PYTHONUTF8="1", PYTHONNOUSERSITE="1",
               DBUS_SESSION_BUS_ADDRESS=secret_store.env["DBUS_SESSION_BUS_ADDRESS"])
    for name in ("OSTRELLE_REWRITE_MODEL", "https_proxy", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY"):
        env.pop(name, None)
    runs = []

    def start(**extra_env):
        run = RunningApp(driver, screen.name, payload, dict(env, **extra_env), str(tmp_path))
        runs.append(run)
        return run

    state = type("Machine", (), dict(
        root=root, outbox=root / "news-outbox", site=site, bin=bin_dir, opened=opened,
        engine_runs=engine_runs, start=start, tmp=tmp_path, server=server))
    yield state
    site.released.set()
    for run in runs:
        run.end()


def queue_entry(machine, with_article):
    roster = json.load(open(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        __file__))), "payload", "creators.json"), encoding="utf-8"))
    entry = {"clientId": JOB, "creator": roster[0]["id"],
             "transcript": {"version": 1, "title": "Harbour road", "source": "local recording",
                            "segments": [{"start": 0.0, "end": 4.0, "review": False,
                                          "text": "The council voted to close the road."}]}}
    if with_article:
        entry["article"] = {"title": "Harbour road closes", "summary": "The council voted.",
                            "body": "The council voted to close the harbour road. " * 3,
                            "event": "Road closure", "version": 1, "creatorId": roster[0]["id"]}
    (machine.outbox / (JOB + ".json")).write_text(json.dumps(entry, ensure_ascii=False),
                                                 encoding="utf-8")


def give_token(machine):
    (machine.root / "news-device.secret").write_text(TOKEN)


def slow_secret_store(machine, seconds=10):
    """A secret store that answers only after `seconds` (an unlock prompt
    the user has not answered yet)."""
    real = shutil.which("secret-tool")
    marker = machine.tmp / "store-asked"
    wrapper = machine.bin / "secret-tool"
    wrapper.write_text(f"#!{sys.executable}\n"
                       "import os, sys, time\n"
                       f"open({str(marker)!r}, 'w').close()\n"
                       f"time.sleep({seconds})\n"
                       f"os.execv({real!r}, [{real!r}] + sys.argv[1:])\n")
    wrapper.chmod(0o755)
    return marker


def outbox_state(machine):
    state = {}
    for name in sorted(os.listdir(machine.outbox)):
        with open(machine.outbox / name, "rb") as file:
            state[name] = file.read()
    return state


def work_folders(machine):
    """The private folders of a transcription or an engine run."""
    return [name for name in os.listdir(machine.root)
            if name.startswith(("speech-", "news-")) and (machine.root / name).is_dir()
            and name not in ("news-outbox", "news-sent")]


def connecting(machine, run):
    marker = slow_secret_store(machine)
    run.press("Connect for news review")
    wait_until(marker.exists, 30, what="the secret store to be asked")


def posting(machine, run):
    wait_until(lambda: machine.site.posts, 60, what="the stalled post")


def writing(machine, run):
    # The rewrite holds the machine-wide slot, which another copy of the
    # app on this machine may hold for a while: then it is closed waiting.
    wait_until(lambda: (machine.engine_runs / "run-0.json").exists()
               or time.monotonic() - run.started > 40, 60, what="the engine to run")


def downloading(machine, run):
    part = machine.root / "models" / "news-qwen3-q4.part"
    wait_until(lambda: part.exists() or time.monotonic() - run.started > 40, 60,
               what="the model download")


def transcribing(machine, run, recording):
    wait_until(lambda: machine.site.gets, 30, what="the first connection check")
    # The window starts a job only once its poll has taken the answer.
    wait_until(lambda: run.showing("CONNECTED"), 30, what="the window to show the device connected")
    run.choose(recording, 1)
    run.press("Transcribe recording")
    wait_until(lambda: any("inference.py" in command
                           for _, command in session_members(run.process.pid))
               or time.monotonic() - run.started > 40, 60, what="the worker")


MOMENTS = {
    "just started": dict(token=True, entry=None, reach=lambda machine, run: None),
    "connecting, the secret store waiting": dict(token=False, entry=None, reach=connecting),
    "an upload pass, its post stalling": dict(token=True, entry="with article", reach=posting),
    "a story being written": dict(token=True, entry="without article", reach=writing),
    "the language model downloading": dict(token=True, entry="without article",
                                            reach=downloading),
    "a transcription": dict(token=True, entry=None, reach=transcribing),
}


@pytest.mark.parametrize("moment", MOMENTS.values(), ids=MOMENTS.keys())
def test_closing_at_any_moment_ends_cleanly_and_loses_nothing(machine, recording, moment):
    if moment["token"]:
        give_token(machine)
    if moment["entry"] is not None:
        queue_entry(machine, moment["entry"] == "with article")
    machine.site.slow_model = moment["reach"] is downloading
    machine.site.stall = moment["reach"] is posting
    before = outbox_state(machine)
    run = machine.start()
    run.started = time.monotonic()
    if moment["reach"] is transcribing:
        transcribing(machine, run, recording)
    else:
        moment["reach"](machine, run)
    during = [command for pid, command in session_members(run.process.pid)
              if pid != run.process.pid]

    closed = time.monotonic()
    run.close()
    if moment["reach"] is transcribing:
        run.answer_question("yes")  # "Stop transcription?"
    status = run.wait(15)
    took = time.monotonic() - closed
    left = run.end()
    errors = run.errors()
    print(f"closed after {took:.2f} s; running then: {during}")

    assert status == 0, errors[-3000:]
    assert not [word for word in ABORTS if word in errors], errors[-3000:]
    assert left == [], f"left running: {left}"
    assert work_folders(machine) == []
    assert not [name for name in os.listdir(machine.root / "models") if name.endswith(".part")]
    # Nothing queued is lost or half-written; an interrupted rewrite leaves
    # its entry as it was, and a post cut short is sent again next time.
    assert outbox_state(machine) == before


def test_a_secret_store_that_answers_late_never_holds_up_the_window(machine):
    marker = slow_secret_store(machine, seconds=10)
    run = machine.start()
    run.press("Connect for news review")
    wait_until(marker.exists, 30, what="the secret store to be asked")
    delays = []
    while not (machine.opened.exists() and machine.opened.read_text().strip()):
        delays.append(run.redraw_delay())
        time.sleep(0.05)
        assert len(delays) < 2000, "the connection page was never opened"
    print(f"redraw delays over {len(delays)} tries while the store waited: "
          f"median {statistics.median(delays) * 1000:.1f} ms, "
          f"max {max(delays) * 1000:.1f} ms")
    # Waiting for the store on the window's thread would show as a delay of
    # about ten seconds; the window keeps drawing well inside 100 ms.
    assert statistics.median(delays) < 0.1
    assert max(delays) < 1.0
    assert machine.opened.read_text().startswith(run.call("set", "env(QUORVANE_NEWSROOM_URL)")
                                                 + "/connect?device=")
    run.close()
    assert run.wait(15) == 0, run.errors()[-3000:]
    assert run.end() == []


@pytest.mark.parametrize("ending", ["closed", "killed"])
def test_a_background_download_cut_short_by_the_app_ending_continues_next_time(machine,
                                                                              ending):
    """The connected app fetches the language model in the background; the
    app ends mid-download, through the window or killed, and the next start
    continues from the kept bytes."""
    give_token(machine)
    route = RangedFile(MODEL_BYTES, throttle=Throttle(2 * 1024 * 1024))
    machine.server.routes["/model.gguf"] = route
    own_model = {"QUORVANE_PREFETCH": "1",
                 "OSTRELLE_MODEL_DIR": str(machine.root / "models" / "small")}
    part = machine.root / "models" / "news-qwen3-q4.part"
    model = machine.root / "models" / "news-qwen3-q4.gguf"
    run = machine.start(**own_model)
    wait_until(lambda: part.exists() and part.stat().st_size > len(MODEL_BYTES) // 4, 60,
               what="the background download of the model")
    if ending == "closed":
        run.close()
        assert run.wait(15) == 0, run.errors()[-3000:]
    else:
        os.kill(run.process.pid, 9)
        run.wait(15)
    assert run.end() == []
    kept = part.stat().st_size
    assert 0 < kept < len(MODEL_BYTES)
    assert oct(part.stat().st_mode & 0o777) == "0o600"
    assert json.loads((machine.root / "models" / "news-qwen3-q4.part.json").read_text())[
        "url"] == machine.server.url("/model.gguf")

    again = machine.start(**own_model)
    wait_until(model.exists, 60, what="the download to complete")
    assert model.read_bytes() == MODEL_BYTES
    assert route.answers == [(200, 0), (206, kept)]
    assert route.sent < 1.1 * len(MODEL_BYTES)
    again.close()
    assert again.wait(15) == 0, again.errors()[-3000:]
    assert again.end() == []
    assert sorted(os.listdir(machine.root / "models")) == [
        "base", "news-qwen3-q4.gguf", "small", "speaker-campplus-v1.onnx"]
