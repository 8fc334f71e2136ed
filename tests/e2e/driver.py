"""Drives the real app window the way a user does, from inside the app's own
process: run by the app's interpreter with a payload folder first on the
module search path, it builds `App` on a Tk root (as `app.main` does) and
presses the window's buttons by calling the handlers they are bound to, one
step at a time from the window's event loop (`root.after`), while the
controller's own poll, threads and workers run as they always do.

    python driver.py PAYLOAD SCENARIO REPORT CONFIG_JSON

Dialogs are answered by the driver and written into the report, since a
modal dialog would otherwise wait for a person. The report (JSON) holds what
the user saw at each step: the status line, the newsroom card, the badge,
the transcript text, the dialogs, and timings of the worker and engine
processes that the test checks.

Scenarios:
  job         connect (the test approves in the browser), transcribe one
              recording, wait until its story is sent; then start a second
              job and cancel it while the worker runs; close.
  close       once connected, transcribe one recording and close the window
              while its story is being written.
  resume      start, wait until the outbox is empty, close.
"""

import json
import os
import subprocess
import sys
import threading
import time
import traceback

PAYLOAD, SCENARIO, REPORT = sys.argv[1:4]
CONFIG = json.loads(sys.argv[4])
sys.path.insert(0, PAYLOAD)
# The repository's tools come after the payload: the app's modules win.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                             "tools"))

import tkinter  # noqa: E402
from tkinter import messagebox  # noqa: E402

report = {"scenario": SCENARIO, "steps": [], "dialogs": [], "failure": None}


def note(step, **values):
    values["step"] = step
    values["time"] = time.monotonic()
    report["steps"].append(values)


def answer_dialog(kind, reply):
    def show(title=None, message=None, **options):
        report["dialogs"].append({"kind": kind, "title": title, "message": message})
        return reply
    return show


for kind, reply in (("showinfo", "ok"), ("showerror", "ok"), ("showwarning", "ok"),
                    ("askyesno", True), ("askokcancel", True)):
    setattr(messagebox, kind, answer_dialog(kind, reply))

import app  # noqa: E402
import engine  # noqa: E402
import news_upload  # noqa: E402
import processes  # noqa: E402
from processes import alive  # noqa: E402

for kind in ("showinfo", "showerror", "showwarning", "askyesno", "askokcancel"):
    if hasattr(app, kind):  # imported by name instead of through the module
        setattr(app, kind, getattr(messagebox, kind))


def children():
    """Process ids and command lines of this process's children."""
    return dict(processes.members(processes.PARENT, os.getpid()))


def worker():
    """The running transcription worker, if any."""
    for pid, command in children().items():
        if "inference.py" in command:
            return pid
    return None


def watch_until_gone(pid, started, key):
    """Time from `started` until process `pid` has ended, measured finely on
    a thread of its own."""
    def watch():
        while alive(pid):
            time.sleep(0.005)
        report[key] = time.monotonic() - started
    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread


def speech_folders():
    return sorted(name for name in os.listdir(engine.ROOT) if name.startswith("speech-"))


def outbox():
    return sorted(name for name in os.listdir(news_upload.OUTBOX) if name.endswith(".json"))


# Start the window the way app.main does.
if hasattr(app, "find_tcl_libraries"):
    app.find_tcl_libraries()
root = tkinter.Tk()
window = app.App(root)
ui = window.window  # the window's parts


def seen(step, **extra):
    """What the window shows right now."""
    note(step, status=ui.status.get(), newsroom=ui.connection_status.get(),
         device_code=ui.newsroom.device_code.get(),
         device_code_shown=bool(ui.newsroom.device_code_row.winfo_ismapped()),
         badge=ui.connection_badge.get(), running=window.running,
         connected=window.connected, syncing=window.syncing,
         start=str(ui.start["state"]), cancel=str(ui.cancel["state"]),
         creator=str(ui.creator["state"]), entry=str(ui.entry["state"]),
         file_button=str(ui.file_button["state"]),
         text=ui.text.get("1.0", "end-1c"), outbox=outbox(),
         speech=speech_folders(), **extra)


def choose(source, creator_index):
    """Paste the recording's path and pick a creator in the dropdown."""
    ui.source.set(source)
    ui.creator.current(creator_index)
    ui.creator.event_generate("<<ComboboxSelected>>")


def until_connected():
    """Keep pressing "Retry writing / uploads" until the badge turns."""
    last = [0.0]

    def check():
        if window.connected:
            return True
        if time.monotonic() - last[0] > 2:
            last[0] = time.monotonic()
            window.sync()
        return False
    return check


def until_sent():
    return lambda: not window.syncing and not outbox() and "sent" in ui.connection_status.get()


def job_scenario():
    seen("started")
    window.connect()
    # The secret store and the browser are handled off the window's thread.
    yield "the device code", lambda: ui.newsroom.device_code.get(), 120
    seen("connect pressed")
    yield "approval in the browser", until_connected(), 240
    seen("connected")

    choose(CONFIG["recording"], CONFIG["creator"])
    window.begin()
    seen("job started")
    yield "the job's end", lambda: not window.running, 900
    seen("job done", transcripts=sorted(os.listdir(app.OUTPUT)))
    root.update()
    subprocess.run(["import", "-window", "root", CONFIG["screenshot"]], check=False)
    yield "the story to be sent", until_sent(), 900
    seen("story sent")

    # A second job, cancelled while its worker transcribes.
    choose(CONFIG["recording"], CONFIG["creator"])
    window.begin()
    seen("second job started")
    # (Another copy of the app or a benchmark may hold the inference slot.)
    pid = yield "the worker to start", worker, 900
    started = time.monotonic()
    # Give it time to load the model and get into the recording.
    yield "the worker to be busy", lambda: time.monotonic() - started > 1.5, 60
    seen("worker busy", worker=pid, worker_running=alive(pid))
    pressed = time.monotonic()
    window.stop()
    watcher = watch_until_gone(pid, pressed, "worker_gone_after")
    seen("cancel pressed")
    yield "the cancelled job's end", lambda: not window.running, 120
    watcher.join(30)
    seen("cancelled job done")
    yield "the upload attempt to end", lambda: not window.syncing, 120


def close_scenario():
    seen("started")
    yield "the first upload attempt", lambda: window.connected, 120
    seen("connected")
    choose(CONFIG["recording"], CONFIG["creator"])
    window.begin()
    yield "the job's end", lambda: not window.running, 900
    seen("job done", transcripts=sorted(os.listdir(app.OUTPUT)))

    def engine_running():
        for pid, command in children().items():
            if "llama-completion" in command:
                return pid
        return None
    pid = yield "the rewrite engine to run", engine_running, 900
    report["engine"] = pid
    seen("writing the story", outbox_entries=[
        json.load(open(os.path.join(news_upload.OUTBOX, name), encoding="utf-8"))
        for name in outbox()])
    window.close()


def resume_scenario():
    seen("started")
    yield "the outbox to be sent", until_sent(), 900
    seen("story sent")


SCENARIOS = {"job": job_scenario, "close": close_scenario, "resume": resume_scenario}


def run(steps):
    """Run the scenario's steps from the event loop: each `yield` names a
    condition to wait for (checked every 100 ms) and a time limit; its value
    is sent back into the scenario."""
    state = {"value": None}

    def advance():
        try:
            what, condition, seconds = steps.send(state.pop("value", None))
        except StopIteration:
            finish()
            return
        deadline = time.monotonic() + seconds

        def check():
            try:
                value = condition()
            except Exception:
                fail()
                return
            if value:
                state["value"] = value
                advance_safely()
            elif time.monotonic() > deadline:
                report["failure"] = f"timed out waiting for {what}"
                seen("timed out")
                finish()
            else:
                root.after(100, check)
        check()

    def advance_safely():
        try:
            advance()
        except Exception:
            fail()

    def fail():
        report["failure"] = traceback.format_exc()
        try:
            seen("failed")
        finally:
            finish()

    def finish():
        try:
            open_window = root.winfo_exists()
        except tkinter.TclError:
            open_window = False
        if open_window:
            window.close()

    root.after(500, advance_safely)


run(SCENARIOS[SCENARIO]())
root.mainloop()
note("window closed")
# As app.main does: the window's cancelled work stops its children and
# removes its folders before the process ends.
closed_at = time.monotonic()
app.wait_for(window.background(), app.CLOSE_WAIT)
report["background_left"] = [thread.name for thread in window.background()]
report["stopped_after"] = time.monotonic() - closed_at
with open(REPORT + ".tmp", "w", encoding="utf-8") as stream:
    json.dump(report, stream, ensure_ascii=False, indent=1)
os.replace(REPORT + ".tmp", REPORT)
