"""The background downloads in the real window: the speech model starts
downloading when the window opens, its line shows the amount and the time
left, "Cancel download" and "Resume download" work, a job started meanwhile
waits for the model and shows the download's progress, and "Use model files
from a folder…" reports what it found. The files are stand-ins served over
HTTPS from loopback, pinned in place of the real model's digests."""

import hashlib
import os
import re

import pytest
from https_server import RangedFile, Throttle
from waiting import wait_until

import app
import engine
import inference

# Each waits for a download throttled to a few seconds.
pytestmark = pytest.mark.slow

FILES = {"config.json": b'{"stand-in": true}', "tokenizer.json": b"t" * 2000,
         "vocabulary.txt": b"a\nb\n", "model.bin": os.urandom(3 * 1024 * 1024)}
DOCUMENT = {"version": 1, "model": "small", "language": "en", "duration": 2.0,
            "source": "", "title": "", "segments": [
                {"start": 0.0, "end": 2.0, "text": "Hello there.", "review": False,
                 "reason": "", "probability": 0.9}], "warnings": []}


@pytest.fixture
def model_host(monkeypatch, https_server, test_ca, tmp_path):
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    monkeypatch.setenv("QUORVANE_PREFETCH", "1")
    monkeypatch.delenv("OSTRELLE_MODEL_DIR", raising=False)
    root = tmp_path / "root"
    root.mkdir()
    monkeypatch.setattr(engine, "ROOT", str(root))
    monkeypatch.setattr(engine, "MODEL_NAME", "small")
    monkeypatch.setitem(engine.SPEECH_MODELS, "small", ("0123abc", {
        name: (len(data), hashlib.sha256(data).hexdigest()) for name, data in FILES.items()}))
    # about five seconds for the model: the time left shows after three
    throttle = Throttle(640 * 1024)
    routes = {f"/Systran/faster-whisper-small/resolve/0123abc/{name}":
              RangedFile(data, throttle=throttle) for name, data in FILES.items()}
    server = https_server(routes)
    monkeypatch.setenv("HF_ENDPOINT", server.base)
    return type("Host", (), {"root": root, "routes": routes, "server": server,
                             "model": routes["/Systran/faster-whisper-small/resolve/0123abc/"
                                             "model.bin"]})


@pytest.fixture
def window(tk_root, roster, dialogs, newsroom, model_host, tmp_path, monkeypatch):
    # Not connected: the engine and language model's line stays out of it.
    newsroom.approved = False
    ui = app.App(tk_root, settings_path=str(tmp_path / "appearance.json"), poll=False)
    ui.prefetch.open()
    yield ui
    ui.prefetch.close()


def pump(ui):
    ui.poll_once()
    ui.root.update()


def panel_text(ui, name):
    text, label, meter_row, meter = ui.window.recording.downloads.rows[name]
    return text.get(), bool(label.winfo_ismapped()), meter.figures.get()


def test_the_speech_model_downloads_from_the_start_and_can_be_cancelled_and_resumed(
        window, model_host):
    ui = window
    wait_until(lambda: "left" in panel_text(ui, "speech")[2], 20, step=lambda: pump(ui),
               what="the amount and time left beside the bar")
    text, shown, figures = panel_text(ui, "speech")
    assert shown and text == "Speech model download"
    assert " of 3.1 MB" in figures or " of 3 MB" in figures, figures
    assert str(ui.window.recording.downloads.toggle.cget("text")) == "Cancel download"

    ui.window.recording.downloads.toggle.invoke()
    wait_until(lambda: ui.prefetch.lines.line("speech").state == "cancelled", 10,
               step=lambda: pump(ui), what="the cancel")
    pump(ui)
    text, shown, _ = panel_text(ui, "speech")
    assert text.startswith("Speech model download cancelled; ")
    assert text.endswith(" MB are kept to continue later.")
    assert str(ui.window.recording.downloads.toggle.cget("text")) == "Resume download"
    kept = os.path.getsize(model_host.root / "models" / "small" / "model.bin.part")

    ui.window.recording.downloads.toggle.invoke()
    wait_until(lambda: ui.prefetch.lines.line("speech").state == "done", 30,
               step=lambda: pump(ui), what="the download to finish")
    pump(ui)
    assert panel_text(ui, "speech")[0] == "Speech model download complete."
    assert ui.window.recording.downloads.toggle.winfo_manager() == ""
    assert model_host.model.answers == [(200, 0), (206, kept)]
    assert (model_host.root / "models" / "small" / "model.bin").read_bytes() == FILES["model.bin"]


def test_a_failed_download_says_what_was_tried_why_and_when_the_next_try_comes(
        tk_root, roster, dialogs, newsroom, model_host, tmp_path, monkeypatch):
    monkeypatch.setattr(app, "LOG_FILE", str(tmp_path / "quorvane.log"))
    model_host.server.routes[
        "/Systran/faster-whisper-small/resolve/0123abc/model.bin"] = (
        lambda request, handler: (503, {}, b"Service Unavailable"))
    newsroom.approved = False
    ui = app.App(tk_root, settings_path=str(tmp_path / "appearance.json"), poll=False)
    ui.prefetch.open()
    try:
        wait_until(lambda: ui.prefetch.lines.line("speech") is not None
                   and ui.prefetch.lines.line("speech").failures, 20,
                   step=lambda: pump(ui), what="the failure")
        pump(ui)
        text, shown, _ = panel_text(ui, "speech")
        assert shown
        assert re.fullmatch(
            r"The speech model download failed because the server is busy or has a fault "
            r"of its own \(HTTP 503\)\. The next try is in \d+ s\.", text), text
        assert text in ui.window.strip.text.get().split("\n")
        assert "urlopen" not in text and "HTTP Error" not in text
        # the raw text is in the log
        assert "HTTP Error 503" in (tmp_path / "quorvane.log").read_text(encoding="utf-8")
    finally:
        ui.prefetch.close()


def test_a_job_started_meanwhile_waits_for_the_model_and_shows_its_progress(
        window, model_host, monkeypatch, tmp_path):
    ui = window
    calls = []

    def transcribe(path, source, title, progress=None, language=None, speakers="auto",
                   names=None):
        # the worker's model is complete by the time it is started
        calls.append(os.path.isfile(model_host.root / "models" / "small" / "model.bin"))
        return dict(DOCUMENT, source=source, title=title)

    monkeypatch.setattr(inference, "transcribe", transcribe)
    monkeypatch.setattr(app, "save_result",
                        lambda result, job, creator=None: ("text", tmp_path / "t.txt"))
    recording = tmp_path / "talk.wav"
    recording.write_bytes(b"RIFF")
    ui.connected = True
    ui.window.source.set(str(recording))
    ui.window.creator.current(1)
    ui.begin()
    status = []
    wait_until(lambda: status.append((ui.window.status.get(), ui.window.evidence_card.job_meter.figures.get()))
               or calls, 30, step=lambda: pump(ui), what="the transcription")
    waiting = [figures for text, figures in status
               if text == "Waiting for the speech model download" and figures]
    assert waiting, status
    assert calls == [True]
    wait_until(lambda: not ui.running, 10, step=lambda: pump(ui), what="the job's end")


def test_model_files_from_a_folder(window, model_host, monkeypatch, tmp_path, dialogs):
    from tkinter import filedialog
    ui = window
    ui.prefetch.lines.cancel("speech")
    folder = tmp_path / "usb"
    folder.mkdir()
    for name, data in FILES.items():
        (folder / name).write_bytes(data)
    monkeypatch.setattr(filedialog, "askdirectory", lambda **options: str(folder))
    ui.window.recording.downloads.folder_button.invoke()
    wait_until(lambda: dialogs.shown, 20, step=lambda: pump(ui), what="the report")
    (kind, title, message), = dialogs.shown
    assert (kind, title) == ("info", "Model files")
    assert message.startswith("Found: speech model small (config.json from config.json); ")
    assert "Still missing: news-writing engine (llama-b10964-bin-ubuntu-x64.tar.gz); " \
        "news-writing model (news-qwen3-q4.gguf)." in message
    assert (model_host.root / "models" / "small" / "model.bin").read_bytes() == FILES["model.bin"]


def test_folder_import_names_each_file_and_the_line_tells_the_truth(
        window, model_host, monkeypatch, tmp_path, dialogs):
    """A right file, one with the right name and wrong contents, one cut
    short: the report names each; the cancelled download, once its files
    are all in place, is complete (no "Resume download")."""
    from tkinter import filedialog
    ui = window
    wait_until(lambda: getattr(ui.prefetch.lines.line("speech"), "done", 0) > 0, 20,
               step=lambda: pump(ui), what="part of the download")
    ui.window.recording.downloads.toggle.invoke()   # "Cancel download"
    wait_until(lambda: ui.prefetch.lines.line("speech").state == "cancelled", 10,
               step=lambda: pump(ui), what="the cancel")
    folder = tmp_path / "usb"
    folder.mkdir()
    for name in ("config.json", "vocabulary.txt"):
        (folder / name).write_bytes(FILES[name])
    (folder / "tokenizer.json").write_bytes(b"x" * len(FILES["tokenizer.json"]))
    (folder / "model.bin").write_bytes(FILES["model.bin"][:-4096])
    monkeypatch.setattr(filedialog, "askdirectory", lambda **options: str(folder))
    ui.window.recording.downloads.folder_button.invoke()
    wait_until(lambda: dialogs.shown, 20, step=lambda: pump(ui), what="the report")
    (kind, title, message), = dialogs.shown
    assert (kind, title) == ("info", "Model files")
    lines = message.split("\n")
    assert lines[0].startswith("Found: speech model small (config.json from config.json); ")
    assert "vocabulary.txt from vocabulary.txt" in lines[0]
    assert lines[1] == ("Refused: model.bin \u2014 too small: 3,141,632 of the 3,145,728 bytes "
                        "of the speech model small; tokenizer.json \u2014 wrong contents: the "
                        "checksum differs.")
    assert "speech model small (model.bin, the file given was refused)" in lines[2]
    pump(ui)
    assert panel_text(ui, "speech")[0].startswith("Speech model download cancelled; ")

    # the right files given: the line is complete, nothing to resume
    dialogs.shown.clear()
    for name in ("tokenizer.json", "model.bin"):
        (folder / name).write_bytes(FILES[name])
    ui.window.recording.downloads.folder_button.invoke()
    wait_until(lambda: dialogs.shown, 20, step=lambda: pump(ui), what="the second report")
    pump(ui)
    assert ui.prefetch.lines.line("speech").state == "done"
    assert panel_text(ui, "speech")[0] == "Speech model download complete."
    assert ui.window.recording.downloads.toggle.winfo_manager() == ""


def test_once_connected_the_engine_and_model_follow_the_speech_model(
        tk_root, roster, dialogs, newsroom, model_host, https_server, tmp_path, monkeypatch):
    import json
    import rewrite
    archive, model = os.urandom(200 * 1024), os.urandom(1024 * 1024)
    routes = {"/engine.tar.gz": RangedFile(archive), "/model.gguf": RangedFile(model)}
    server = https_server(routes)
    payload = tmp_path / "payload"
    payload.mkdir()
    (payload / "rewrite-runtime.json").write_text(json.dumps({
        rewrite._platform_key(): {"name": "llama-b10964-bin-ubuntu-x64.tar.gz",
                                  "url": server.url("/engine.tar.gz"),
                                  "sha256": hashlib.sha256(archive).hexdigest(),
                                  "size": len(archive)},
        "model": {"url": server.url("/model.gguf"),
                  "sha256": hashlib.sha256(model).hexdigest(), "size": len(model)}}))
    monkeypatch.setattr(rewrite, "HERE", str(payload))
    monkeypatch.delenv("OSTRELLE_REWRITE_MODEL", raising=False)
    ui = app.App(tk_root, settings_path=str(tmp_path / "appearance.json"), poll=False)
    ui.prefetch.open()
    try:
        seen = []
        wait_until(lambda: seen.append(panel_text(ui, "news"))
                   or (ui.prefetch.lines.line("news") or object).__dict__.get("state")
                   == "done", 40, step=lambda: pump(ui), what="both lines")
    finally:
        ui.prefetch.close()
    assert ("News engine and model download starts after the downloads before it.", True,
            "") in seen
    assert model_host.model.answers == [(200, 0)]
    # the speech model's line was complete before the first byte of the others
    assert (model_host.root / "models" / "small" / "model.bin").stat().st_mtime <= (
        model_host.root / "llama-b10964-bin-ubuntu-x64.tar.gz").stat().st_mtime
    assert (model_host.root / "models" / "news-qwen3-q4.gguf").read_bytes() == model


def test_a_link_job_has_the_network_to_itself(window, model_host, monkeypatch, tmp_path):
    ui = window
    states = []

    def download_media(source, jobid, lease):
        from waiting import wait_until as wait
        states.append(wait(lambda: ui.prefetch.lines.line("speech").state == "paused"
                           and "paused", 10, what="the pause"))
        path = tmp_path / "audio.webm"
        path.write_bytes(b"audio")
        return str(path), "Linked talk"

    def transcribe(path, source, title, progress=None, language=None, speakers="auto",
                   names=None):
        states.append(ui.prefetch.lines.line("speech").state)
        return dict(DOCUMENT, source=source, title=title)

    monkeypatch.setattr(engine, "download_media", download_media)
    monkeypatch.setattr(inference, "transcribe", transcribe)
    monkeypatch.setattr(app, "save_result",
                        lambda result, job, creator=None: ("text", tmp_path / "t.txt"))
    wait_until(lambda: ui.prefetch.lines.line("speech")
               and ui.prefetch.lines.line("speech").done > 0, 20, what="the download")
    ui.connected = True
    ui.window.source.set("https://www.youtube.com/watch?v=stand-in")
    ui.window.creator.current(1)
    ui.begin()
    wait_until(lambda: not ui.running, 40, step=lambda: pump(ui), what="the job's end")
    # paused while the link downloaded, continued and finished before the
    # transcription
    assert states == ["paused", "done"]
    assert model_host.model.sent < 1.1 * len(FILES["model.bin"])


def test_opening_the_window_tidies_up_kept_downloads(tk_root, roster, dialogs, newsroom,
                                                   model_host, tmp_path, monkeypatch):
    """Also with the background downloads off: partial files that will never
    be continued go, the one of a pinned download stays."""
    import json
    import time
    monkeypatch.setenv("QUORVANE_PREFETCH", "0")
    models = model_host.root / "models"
    (models / "small").mkdir(parents=True)
    kept = engine.speech_model_files()[3]
    with open(kept.partial, "wb") as file:
        file.write(b"first bytes")
    with open(kept.partial + ".json", "w") as file:
        json.dump({"url": kept.url, "sha256": kept.sha256, "validator": '"v1"'}, file)
    stale = models / "news-qwen3-q4.part"
    stale.write_bytes(b"x")
    (models / "news-qwen3-q4.part.json").write_text(json.dumps(
        {"url": "https://elsewhere/old-model.gguf", "sha256": "0" * 64, "validator": "x"}))
    old = model_host.root / "llama-b10964-bin-ubuntu-x64.tar.part"
    old.write_bytes(b"y")
    os.utime(old, (time.time() - 8 * 86400,) * 2)
    ui = app.App(tk_root, settings_path=str(tmp_path / "appearance.json"), poll=False)
    ui.prefetch.open()
    ui.prefetch._opened.join(10)
    assert sorted(os.listdir(models)) == ["small"]
    assert not old.exists()
    assert os.path.exists(kept.partial)
    assert ui.prefetch.lines.lines() == []   # nothing downloads by itself
