"""The window in every state a job passes through, in both palettes, wide
and compact, on 1280x720 and 1366x768 screens: the transcript shows at least
ten lines without scrolling, every button and card lies inside the window,
the device code is on screen while it matters. Every view is saved under
the build folder, and all of them in one contact sheet."""

import os
import subprocess
import tkinter
import tkinter.font
from tkinter import ttk

import pytest

from desktop_support import SCREENSHOTS, capture, destroy
from waiting import wait_until

import app

SCREENS = [(1280, 720), (1366, 768)]
TRANSCRIPT = "\n\n".join(
    f"[00:{minute:02d}:{second:02d} - 00:{minute:02d}:{second + 9:02d}] "
    + ("[CHECK AUDIO] " if minute % 3 == 1 else "")
    + "The council agreed to repair the harbour wall before the winter storms, "
    "and the mayor said the work would be paid from the reserve fund."
    for minute in range(6) for second in (0, 20, 40))
STATES = ["idle", "model download", "transcription", "approval", "rewrite", "failure",
          "cancel"]


@pytest.fixture(scope="module")
def contact_sheet():
    """Collects every saved view; one image of all of them at the end."""
    shots = []
    yield shots
    if shots:
        subprocess.run(["montage", "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                        "-label", "%t", "-pointsize", "11", "-tile", "7x",
                        "-geometry", "420x+6+6", *shots,
                        os.path.join(SCREENSHOTS, "contact-sheet.png")], check=True)


def enter(ui, state, newsroom):
    """Put the controller into `state` through its own lease, events and
    handlers, as a job or an upload attempt would."""
    ui.sync_tick = 1   # no upload attempt from the polls taken here
    if state in ("model download", "transcription", "cancel"):
        ui.progress = app.Progress()
        ui.running = True
        ui.window.recording.show_running(True)
    if state == "model download":
        ui.progress.message = "Loading local speech model"
        ui.progress.report(121e6, 484e6, "bytes")
    elif state == "transcription":
        ui.progress.message = "Transcribing on CPU (2 threads) / small"
        ui.progress.report(200, 2700, "seconds")
    elif state == "cancel":
        ui.progress.report(200, 2700, "seconds")
        ui.stop()
    elif state == "approval":
        ui.connect()
        wait_until(lambda: not ui.connecting.is_alive(), what="the connect step")
        ui.poll()
        wait_until(lambda: not ui.syncing, what="the upload attempt")
    elif state in ("rewrite", "failure"):
        ui.events.put(app.Event(app.EventKind.CONNECTION,
                                "Connected. Checking pending stories...", True))
        if state == "rewrite":
            ui.events.put(app.Event(app.EventKind.DONE, TRANSCRIPT,
                                    "/home/reporter/Documents/Quorvane Transcripts/"
                                    "5f0c7a1e9b2d4c6f8e3a1b5d7c9e2f40.txt"))
            # an upload attempt in the middle of its rewrite
            lease = app.Progress()
            lease.message = "AI selecting original evidence section 2 of 4"
            lease.report(12, 40, "passages")
            ui.uploads.lease, ui.uploads.running = lease, True
        else:
            ui.events.put(app.Event(app.EventKind.ERROR,
                                    "The platform could not provide this recording."))
    ui.poll()
    if state == "transcription":
        # the figures after ten seconds at five seconds of audio a second
        evidence = ui.window.evidence_card
        evidence.job_meter.estimate.reset(None)
        for second in range(11):
            evidence.show_job(ui.progress.message, (150 + 5 * second, 2700, "seconds"), second)
        assert "min left" in evidence.progress_figures.get()
    ui.root.update()


def visible_rows(ui, widget):
    """Top and bottom of `widget` on screen, cut to the page's visible part."""
    top = max(widget.winfo_rooty(), ui.window.canvas.winfo_rooty())
    bottom = min(widget.winfo_rooty() + widget.winfo_height(),
                 ui.window.canvas.winfo_rooty() + ui.window.canvas.winfo_height())
    return top, bottom


def transcript_lines_in_view(ui):
    """Display lines of a transcript that lie wholly in view, counted with
    the transcript in place (states without one get it for the count)."""
    text = ui.window.text
    if text.get("1.0", "end-1c") != TRANSCRIPT:
        text.configure(state="normal")
        text.replace("1.0", "end", TRANSCRIPT)
        text.configure(state="disabled")
        ui.root.update()
    top, bottom = visible_rows(ui, text)
    count, index = 0, text.index("@0,0")
    while (info := text.dlineinfo(index)) is not None:
        line_top = text.winfo_rooty() + info[1]
        if top <= line_top and line_top + info[3] <= bottom:
            count += 1
        following = text.index(f"{index} +1 display lines")
        if following == index:
            break
        index = following
    return count


def sticking_out(ui):
    """Names of cards that stick out of the window and of buttons that stick
    out of the frame around them (cut off, or drawn smaller than they ask)."""
    root = ui.root
    found = []

    def outside(widget, frame):
        return (widget.winfo_rootx() < frame.winfo_rootx()
                or widget.winfo_rootx() + widget.winfo_width()
                > frame.winfo_rootx() + frame.winfo_width())

    def walk(widget):
        for child in widget.winfo_children():
            if child.winfo_ismapped():
                if child in ui.window.card_frames and outside(child, root):
                    found.append(str(child))
                if isinstance(child, ttk.Button) and (
                        outside(child, child.master)
                        or child.winfo_width() < child.winfo_reqwidth()):
                    found.append(str(child))
            walk(child)
    walk(root)
    return found


@pytest.mark.parametrize("theme", ["light", "dark"])
@pytest.mark.parametrize("layout", ["normal", "compact"])
@pytest.mark.parametrize("screen", SCREENS, ids=["1280x720", "1366x768"])
def test_every_state_fits_and_shows_what_matters(screen_of_size, contact_sheet, roster, dialogs,
                                                 newsroom, tmp_path, xvfb, screen, layout, theme):
    os.makedirs(SCREENSHOTS, exist_ok=True)
    newsroom.approved = False
    for state in STATES:
        display = screen_of_size(*screen)
        root = tkinter.Tk(screenName=display)
        os.environ["DISPLAY"] = xvfb   # Tk exports the screen it was given
        try:
            ui = app.App(root, settings_path=str(tmp_path / "appearance.json"), poll=False)
            if ui.window.theme != theme:
                ui.window.toggle_theme()
            height = min(900, max(640, screen[1] - 110))
            root.geometry(f"{860 if layout == 'compact' else 1120}x{height}+0+0")
            root.update()
            assert ui.window.compact is (layout == "compact")
            assert root.winfo_height() <= screen[1]
            enter(ui, state, newsroom)
            name = f"{screen[0]}x{screen[1]}-{layout}-{theme}-{state.replace(' ', '-')}.png"
            path = os.path.join(SCREENSHOTS, name)
            capture(ui, display, path)
            contact_sheet.append(path)


            assert transcript_lines_in_view(ui) >= 10, state
            assert sticking_out(ui) == [], state
            for button in (ui.window.start, ui.window.cancel):
                top, bottom = visible_rows(ui, button)
                assert bottom - top == button.winfo_height(), (state, str(button))
            if state == "rewrite":
                # the news writing's figures in the strip at the top
                assert ui.window.strip.text.get() == "News writing  \u00b7  12 of 40 passages"
            if state == "approval":
                assert ui.window.newsroom.device_code.get() == newsroom.code
                top, bottom = visible_rows(ui, ui.window.newsroom.device_code_label)
                assert ui.window.newsroom.device_code_label.winfo_ismapped()
                assert bottom - top == ui.window.newsroom.device_code_label.winfo_height()
        finally:
            destroy(root)
