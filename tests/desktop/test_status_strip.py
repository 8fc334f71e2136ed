"""The strip at the top of the window says what the app is doing and what
needs the user (downloads with their progress, the queue's "Recording 2 of
5", stories set aside), in view without scrolling; and nothing in
the window is cut off, at 1280x720 and 1920x1080 in both palettes. Every
view is saved under the build folder to be looked at."""

import os
import tkinter
import tkinter.font
from tkinter import ttk

import pytest

from desktop_support import SCREENSHOTS, capture, destroy

import app
import engine

CREATOR = {"id": "afp", "name": "Agence France-Presse", "accounts": []}
STATES = ["idle", "downloads", "queue", "held"]


def lines_downloading():
    return [engine.Line("speech", app.SPEECH_LINE, "downloading", 120e6, 480e6, None, None,
                        0, 0),
            engine.Line("news", app.NEWS_LINE, "cancelled", 29e6, 150e6, None, None, 0, 0)]


def enter(ui, state, files):
    """Put the controller into `state` through its own queue, lease and
    lists, as a job, a download or an upload pass would."""
    ui.sync_tick = 1   # no upload attempt from the polls taken here
    if state == "downloads":
        ui.prefetch.lines.lines = lines_downloading
    elif state == "queue":
        ui.connected = True
        jobs = ui.job_queue.add(files, CREATOR, {"language": "ht", "speakers": "off"})
        ui.job_queue.take_next()
        ui.job_queue.finish(jobs[0].id, app.DONE)
        ui.runner.current = ui.job_queue.take_next()
        ui.progress = app.Progress()
        ui.progress.message = "Transcribing on CPU (2 threads) / small"
        ui.progress.report(200, 2700, "seconds")
        ui.running = True
    elif state == "held":
        ui.window.workspace_card.show_jobs([{
            "id": "a" * 32, "name": "Harbour council", "date": "2026-12-15 20:00",
            "length": "00:12:00", "creator": "National Oceanic and Atmospheric Administration",
            "language": "Haitian Creole", "state": "set aside", "label": "set aside",
            "detail": "Set aside.", "send_again": True}])
    ui.poll_once()
    ui.root.update()


def cut_off(ui):
    """Labels, buttons, list fields and list columns whose text does not
    fit the room they were given."""
    found = []
    font = tkinter.font.Font(root=ui.root, family="Segoe UI", size=10)
    pending = [ui.root]
    while pending:
        widget = pending.pop()
        pending.extend(widget.winfo_children())
        if not widget.winfo_ismapped() or str(widget).startswith(".!toplevel"):
            continue
        if isinstance(widget, (ttk.Label, ttk.Button)) and str(widget.cget("text") or ""):
            if widget.winfo_width() < widget.winfo_reqwidth() - 1:
                found.append((str(widget.cget("text")), widget.winfo_width(),
                              widget.winfo_reqwidth()))
        elif isinstance(widget, ttk.Combobox):
            # the field's padding and the arrow take about 40 pixels
            if font.measure(widget.get()) > widget.winfo_width() - 40:
                found.append((widget.get(), widget.winfo_width(), font.measure(widget.get())))
        elif isinstance(widget, ttk.Treeview):
            for item in widget.get_children():
                for column in ("creator", "language"):
                    text = widget.set(item, column)
                    if font.measure(text) > int(widget.column(column, "width")) - 12:
                        found.append((text, widget.column(column, "width")))
    return found


@pytest.mark.parametrize("theme", ["light", "dark"])
@pytest.mark.parametrize("size", ["full", "own"])
@pytest.mark.parametrize("screen", [(1280, 720), (1920, 1080)], ids=["1280x720", "1920x1080"])
def test_the_top_says_what_is_going_on_and_nothing_is_cut_off(
        screen_of_size, roster, dialogs, newsroom, tmp_path, xvfb, monkeypatch, screen, size,
        theme):
    """`size`: the window filling the screen, or at the size it opens with."""
    os.makedirs(SCREENSHOTS, exist_ok=True)
    monkeypatch.setattr(app, "CREATORS", app.CREATORS + [CREATOR])
    files = []
    for number in range(5):
        path = tmp_path / f"interview {number + 1}.wav"
        path.write_bytes(b"RIFF")
        files.append(str(path))
    for state in STATES:
        display = screen_of_size(*screen)
        root = tkinter.Tk(screenName=display)
        os.environ["DISPLAY"] = xvfb   # Tk exports the screen it was given
        try:
            ui = app.App(root, settings_path=str(tmp_path / "appearance.json"), poll=False)
            if ui.window.theme != theme:
                ui.window.toggle_theme()
            if size == "full":
                root.geometry(f"{screen[0]}x{screen[1]}+0+0")
            root.update()
            ui.window.recording.creator.current(len(app.CREATORS))
            enter(ui, state, files)
            path = os.path.join(SCREENSHOTS,
                                f"strip-{screen[0]}x{screen[1]}-{size}-{theme}-{state}.png")
            capture(ui, display, path)

            strip = ui.window.strip.label
            lines = ui.window.strip.text.get().split("\n")
            expected = {
                "idle": ["Nothing is running. Choose a recording to transcribe."],
                "downloads": [app.SPEECH_LINE + "  \u00b7  120 of 480 MB",
                              app.NEWS_LINE + " cancelled; 29 MB of 150 MB are kept to "
                              "continue later."],
                "queue": ["Recording 2 of 5: Transcribing on CPU (2 threads) / small  \u00b7  "
                          "3:20 of 45:00"],
                "held": ["1 story set aside: choose it in past jobs to see why."],
            }[state]
            assert lines == expected
            # in view at the top, without scrolling
            assert strip.winfo_ismapped()
            assert 0 <= strip.winfo_rooty() - root.winfo_rooty() < 80
            assert (strip.winfo_rootx() + strip.winfo_width()
                    <= root.winfo_rootx() + root.winfo_width())
            assert cut_off(ui) == [], state
            # the theme reaches every list's drop-down and the list of recordings
            palette = app.PALETTES[theme]
            recording = ui.window.recording
            for combo in (recording.creator, recording.language.combo, recording.speakers):
                popdown = root.tk.call("ttk::combobox::PopdownWindow", combo)
                assert str(root.tk.call(f"{popdown}.f.l", "cget", "-background")) == \
                    palette["card"]
            assert str(recording.source_list.view.cget("background")) == palette["field"]
            if state == "queue":
                row = next(row for row in ui.window.workspace_card.job_items.values()
                           if row["name"] == "interview 3.wav")
                assert (row["state"], row["language"]) == (
                    "waiting to transcribe, 3 of 5", "Haitian Creole (chosen)")
                assert row["detail"].endswith("Speakers: off.")
        finally:
            destroy(root)
