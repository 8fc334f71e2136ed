"""A whole job in the real window, as a user does it: connect to the
reference newsroom (the editor approves in Chromium), transcribe a spoken
recording in a video container with the real worker and the real "base"
model, find the three transcript files, and see the story, written by a
stand-in rewrite engine fetched and verified like the real one, on the
newsroom's review page. Then a job cancelled while its worker runs, and a
window closed while a story is being written, whose entry the next start
sends.

The app runs in the package environment that the first-start test's
launcher built (QUORVANE_E2E_PYTHON names another interpreter with the
app's packages, for a quicker local run)."""

import html
import json
import os
import subprocess
import types
import urllib.parse

import pytest

from e2e_support import (ARTICLE, HERE, borrow, end_group, in_chromium, make_payload,
                         run_checked, write_plan)
from waiting import wait_until

pytestmark = [pytest.mark.slow, pytest.mark.e2e]

SPEECH = ("The council voted to close the harbour road for repairs in April. "
          "Market traders said the detour would cost them customers. "
          "The work will take six weeks.")
CREATOR = 1  # the first creator of the roster, below the placeholder


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A spoken recording made with espeak-ng, in an MP4 video with an audio
    track."""
    folder = tmp_path_factory.mktemp("recording")
    speech = str(folder / "speech.wav")
    run_checked(["espeak-ng", "-v", "en-us", "-s", "140", "-w", speech, SPEECH])
    video = str(folder / "council meeting.mp4")
    run_checked(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                 "color=c=navy:s=320x240:r=10", "-i", speech, "-shortest",
                 "-c:v", "mpeg4", "-c:a", "aac", "-y", video])
    return video


@pytest.fixture(scope="module")
def desk(tmp_path_factory, app_python, display, secret_store, newsroom, trust_bundle,
         whisper_base, rewrite_site):
    """The user's computer: a home folder, the app's data root with the
    speech model in place, a payload whose rewrite manifest points at the
    local engine archive, and the app's environment."""
    work = tmp_path_factory.mktemp("desk")
    home = work / "home"
    appdata = work / "appdata"
    models = appdata / "Quorvane Transcriber" / "models"
    models.mkdir(parents=True)
    # The small model cannot be had here; the base model stands in for it,
    # so the ladder's first CPU attempt already runs the real model.
    for size in ("base", "small"):
        os.symlink(whisper_base, models / size)
    home.mkdir()
    payload = make_payload(str(work / "payload"), **{
        "rewrite-runtime.json": json.dumps(rewrite_site.manifest, indent=2)})

    bundle = work / "trust.pem"
    bundle.write_text(open(trust_bundle).read() + "\n" + open(newsroom.ca_file).read())
    opened = work / "browser-opened.txt"
    browser = work / "browser"
    browser.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    browser.chmod(0o755)
    engine_runs = work / "engine-runs"
    write_plan(str(engine_runs), [{"stdout": json.dumps(ARTICLE)}])

    env = dict(os.environ)
    for name in ("QUORVANE_NEWSROOM_URL", "OSTRELLE_REWRITE_MODEL"):
        env.pop(name, None)
    env.update({name: secret_store.env[name] for name in (
        "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_HOME")})
    env.update(HOME=str(home), LOCALAPPDATA=str(appdata), DISPLAY=display,
               QUORVANE_NEWSROOM_URL=newsroom.url, SSL_CERT_FILE=str(bundle),
               BROWSER=str(browser), STAND_IN_DIR=str(engine_runs),
               PYTHONUTF8="1", PYTHONNOUSERSITE="1")
    return types.SimpleNamespace(
        work=work, home=home, root=str(appdata / "Quorvane Transcriber"), payload=payload,
        env=env, opened=opened, engine_runs=str(engine_runs), python=app_python,
        transcripts=str(home / "Documents" / "Quorvane Transcripts"), runs=0)


def start_driver(desk, scenario, recording=None):
    desk.runs += 1
    report = str(desk.work / f"report-{desk.runs}-{scenario}.json")
    log = open(desk.work / f"app-{desk.runs}-{scenario}.log", "w")
    config = {"recording": recording, "creator": CREATOR,
              "screenshot": screenshot(f"e2e-window-{scenario}.png")}
    process = subprocess.Popen(
        [desk.python, os.path.join(HERE, "driver.py"), desk.payload, scenario, report,
         json.dumps(config)], env=desk.env, stdin=subprocess.DEVNULL, stdout=log,
        stderr=subprocess.STDOUT, start_new_session=True)
    log.close()  # the app writes into its own copy of the descriptor
    return types.SimpleNamespace(process=process, report=report, log=log.name)


def finish(run, seconds):
    """Wait for the app to end; it must leave no process behind (its
    transcription workers and rewrite engines share its process group)."""
    try:
        run.process.wait(seconds)
    except subprocess.TimeoutExpired:
        pass
    left = end_group(run.process.pid)
    run.process.wait()
    output = open(run.log, encoding="utf-8", errors="replace").read()
    assert not left, f"processes left behind by the app: {left}\n{output[-4000:]}"
    assert os.path.exists(run.report), f"the driver wrote no report:\n{output[-6000:]}"
    report = json.load(open(run.report, encoding="utf-8"))
    assert report["failure"] is None, report["failure"] + "\n" + output[-6000:] + "\n" + \
        json.dumps(report["steps"][-3:], indent=1)
    return run.process.returncode, report, output


def step(report, name):
    return next(s for s in report["steps"] if s["step"] == name)


def engine_records(desk):
    names = sorted((n for n in os.listdir(desk.engine_runs) if n.startswith("run-")
                    and n.endswith(".json")), key=lambda n: int(n[4:-5]))
    return [json.load(open(os.path.join(desk.engine_runs, n), encoding="utf-8")) for n in names]


def review_page(editor):
    page = editor.get("/review")
    assert page.status == 200, page
    return html.unescape(page.text)


def jobs_in(folder):
    return sorted({name.rsplit(".", 1)[0] for name in os.listdir(folder)})


def screenshot(name):
    folder = borrow("newsroom", "newsroom_helpers").SCREENSHOTS
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)


def test_whole_job_from_connection_to_review(desk, recording, newsroom, editor):
    run = start_driver(desk, "job", recording)
    # The editor's part, as soon as the app opened the connection page.
    url = wait_until(lambda: desk.opened.exists() and desk.opened.read_text().strip(), 120,
                     what="the app to open the connection page")
    assert url.startswith(newsroom.url + "/connect?device=")
    fingerprint = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["device"][0]
    seen = in_chromium(newsroom, "connect", url=url, screenshot=screenshot("e2e-connect.png"))
    code = fingerprint[:8].upper()
    assert seen["code"] == code
    assert seen["after"].startswith("Device approved.")
    status, report, output = finish(run, 2400)
    assert status == 0, output[-4000:]

    # Connecting: the device code on its own line of the newsroom card is the
    # browser's, and it goes once the device is approved.
    pressed = step(report, "connect pressed")
    assert (pressed["device_code"], pressed["device_code_shown"]) == (code, True)
    connected = step(report, "connected")
    assert (connected["badge"], connected["device_code"]) == ("CONNECTED", "")

    # While the job runs the recording card stays open (what is added then
    # waits in the queue) and the job can be cancelled.
    running = step(report, "job started")
    assert (running["start"], running["file_button"], running["entry"], running["creator"],
            running["cancel"]) == ("normal", "normal", "normal", "readonly", "normal")

    # The transcript: shown in the window and saved as three files.
    done = step(report, "job done")
    assert (done["start"], done["creator"], done["cancel"]) == ("normal", "readonly", "disabled")
    assert report["dialogs"] == []
    (job,) = jobs_in(desk.transcripts)
    assert done["transcripts"] == [job + ".json", job + ".srt", job + ".txt"]
    text = open(os.path.join(desk.transcripts, job + ".txt"), encoding="utf-8").read()
    assert done["text"] == text
    saved = json.load(open(os.path.join(desk.transcripts, job + ".json"), encoding="utf-8"))
    assert saved["title"] == "council meeting"
    assert saved["source"] == recording
    assert saved["creator"]["id"]
    spoken = " ".join(s["text"] for s in saved["segments"]).lower()
    for word in ("council", "road", "repairs", "traders", "six weeks"):
        assert word in spoken, spoken
    assert "-->" in open(os.path.join(desk.transcripts, job + ".srt"), encoding="utf-8").read()

    # The story: written by the engine from the transcript (an article run
    # and a review run), posted, and the outbox emptied.
    sent = step(report, "story sent")
    assert sent["newsroom"] == "1 draft(s) sent for administrator review."
    assert sent["outbox"] == []
    records = engine_records(desk)
    assert len(records) == 2 and all(r["problems"] == [] for r in records)
    assert "council voted" in records[0]["prompt"].lower()
    assert all(r["env"] == {"OMP_NUM_THREADS": "2", "MKL_NUM_THREADS": "2"} for r in records)
    model = os.path.join(desk.root, "models", "news-qwen3-q4.gguf")
    assert os.path.isfile(model)

    page = review_page(editor)
    assert ARTICLE["title"] in page
    assert "council" in page.lower()
    seen = in_chromium(newsroom, "review", base=newsroom.url, title=ARTICLE["title"],
                       reviewShot=screenshot("e2e-review.png"),
                       publicShot=screenshot("e2e-public.png"))
    assert seen["stillPending"] == 0 and seen["published"] == 1

    # The second job, cancelled while its worker transcribed: the worker is
    # gone within a second, nothing is saved and no "speech-" folder stays.
    busy = step(report, "worker busy")
    assert busy["worker_running"] and busy["speech"]
    assert report["worker_gone_after"] < 1.0
    cancelled = step(report, "cancelled job done")
    # a cancel reads as a cancel, without an error dialog
    assert cancelled["status"] == "Transcription cancelled. Your original file was not changed."
    assert cancelled["speech"] == []
    assert [d for d in report["dialogs"] if d["title"] == "Transcription needs attention"] == []
    assert jobs_in(desk.transcripts) == [job]
    assert not [n for n in os.listdir(desk.root) if n.startswith("speech-")]


def test_window_closed_while_writing_loses_nothing(desk, recording, editor):
    before = set(jobs_in(desk.transcripts))
    # The engine hangs: the window is closed while the story is being written.
    write_plan(desk.engine_runs, [{"stdout": "", "hang": True}])
    run = start_driver(desk, "close", recording)
    status, report, output = finish(run, 1200)
    assert status == 0, output[-4000:]

    # The upload attempt was still running when the window closed; it
    # noticed the cancellation, stopped the engine and ended before the
    # process did (no process is left behind: `finish` checks).
    assert report["background_left"] == [], report
    (job,) = set(jobs_in(desk.transcripts)) - before
    writing = step(report, "writing the story")
    assert writing["outbox"] == [job + ".json"]
    assert "article" not in writing["outbox_entries"][0]

    # Nothing lost: the entry is still queued, without an article.
    outbox = os.path.join(desk.root, "news-outbox")
    assert os.listdir(outbox) == [job + ".json"]
    entry = json.load(open(os.path.join(outbox, job + ".json"), encoding="utf-8"))
    assert entry["clientId"] == job and not entry.get("article")
    assert entry["transcript"]["source"] == "local recording"

    # The next start sends it.
    resumed = dict(ARTICLE, title="Harbour road repairs to take six weeks")
    write_plan(desk.engine_runs, [{"stdout": json.dumps(resumed)}])
    run = start_driver(desk, "resume")
    status, report, output = finish(run, 1200)
    assert status == 0, output[-4000:]
    assert step(report, "story sent")["newsroom"] == "1 draft(s) sent for administrator review."
    assert os.listdir(outbox) == []
    assert resumed["title"] in review_page(editor)
