"""The window under a real X server: size, responsive layout, scrolling,
busy bar, palettes and the appearance preference."""

import json
import os
import subprocess
import time
import tkinter
import types
from tkinter import ttk

import pytest

from desktop_support import SCREENSHOTS, destroy, make_roster
from small_disk import can_mount, fill, small_disk

import app
from desktop_ui import PALETTES, DesktopUI


@pytest.fixture
def settings(tmp_path):
    return str(tmp_path / "appearance.json")


@pytest.fixture
def window(tk_root, roster, settings):
    ui = app.App(tk_root, settings_path=settings, poll=False)
    tk_root.update()
    return ui


def set_canvas_width(ui, width):
    """Resize the window so that the page canvas becomes `width` wide."""
    root = ui.root
    root.update()
    extra = root.winfo_width() - ui.window.canvas.winfo_width()
    root.geometry(f"{width + extra}x{root.winfo_height()}")
    root.update()
    assert ui.window.canvas.winfo_width() == width


def wrap_lengths(ui):
    lengths = {}
    for widget, group in ui.window.wrap_labels:
        lengths.setdefault(group, set()).add(int(str(widget.cget("wraplength"))))
    return lengths


# --- Size and layout ---------------------------------------------------------

@pytest.mark.parametrize("screen_height, window_height",
                         [(1080, 900), (768, 658), (700, 640)])
def test_window_size_follows_screen_height(xvfb, screen_of_height, roster, settings,
                                           screen_height, window_height):
    root = tkinter.Tk(screenName=screen_of_height(screen_height))
    # Tk exports the screen it was given as DISPLAY; give later windows theirs back
    os.environ["DISPLAY"] = xvfb
    try:
        root.geometry("300x200")
        app.App(root, settings_path=settings, poll=False)
        root.update()
        assert (root.winfo_width(), root.winfo_height()) == (1120, window_height)
        assert root.minsize() == (760, 640)
        assert root.title() == "Quorvane Transcriber"
    finally:
        destroy(root)


@pytest.mark.parametrize("width, compact, shares", [(999, True, (10, 10)), (1000, False, (8, 12))])
def test_controls_left_evidence_right_compact_below_1000(window, width, compact, shares):
    set_canvas_width(window, width)
    assert window.window.compact is compact
    assert tuple(window.window.columns.columnconfigure(column)["weight"] for column in (0, 1)) == shares
    # the page body follows the canvas width exactly
    assert int(window.window.canvas.itemcget(window.window.body_window, "width")) == width
    # intake over newsroom on the left, the evidence card beside them from the top
    intake = window.window.intake
    assert window.window.review.winfo_y() > intake.winfo_y() + intake.winfo_height()
    assert window.window.evidence.winfo_y() == window.window.intake.winfo_y()
    assert window.window.evidence.winfo_x() > intake.winfo_x() + intake.winfo_width()
    share = shares[0] / sum(shares)
    assert window.window.intake.winfo_width() == pytest.approx(share * (width - 52), abs=2)


@pytest.mark.parametrize("width, page, controls, evidence", [
    (1200, 1100, 411, 624),
    (1000, 900, 331, 504),
    (900, 800, 376, 360),
    (300, 240, 240, 240),
])
def test_wrap_lengths_per_group(window, width, page, controls, evidence):
    if width >= 760:
        set_canvas_width(window, width)
    else:
        # narrower than the window's minimum size: drive the handler directly
        window.window.resize_layout(types.SimpleNamespace(width=width))
    assert wrap_lengths(window) == {"page": {page}, "evidence": {evidence},
                                    "intake": {controls}, "review": {controls},
                                    "workspace": {page}}


def test_wrap_labels_and_cards_are_recorded_in_order(window):
    groups = [group for _, group in window.window.wrap_labels]
    # the intake's own two, then its background download lines
    assert groups == ["page", "intake", "intake", "intake", "intake", "review", "review",
                      "review", "review", "evidence", "evidence", "evidence", "evidence", "workspace",
                      "workspace", "workspace", "workspace", "workspace", "page"]
    ui = window.window
    assert ui.card_frames == [ui.intake, ui.review, ui.evidence, ui.workspace]


def test_creator_list_and_start_state(window, roster):
    assert window.window.creator.cget("values")[0] == "Choose a supported creator"
    assert list(window.window.creator.cget("values")[1:]) == [r["name"] for r in roster]
    assert window.window.creator.current() == 0
    assert str(window.window.creator.cget("state")) == "readonly"
    assert int(window.window.creator.cget("height")) == 12
    assert str(window.window.cancel.cget("state")) == "disabled"
    assert window.window.connection_badge.get() == "NOT CONNECTED"
    assert window.window.text.get("1.0", "end-1c") == (
        "Your source transcript will appear here.\n\n"
        "Timestamps and low-confidence passages stay attached to the evidence. "
        "The news story is written separately and held for administrator approval.")
    assert str(window.window.text.cget("state")) == "disabled"
    texts = [str(w.cget("text")) for w, _ in window.window.wrap_labels]
    assert "40 supported creators. Choose the source creator; this is not voice identification." in texts


# --- Scrolling ---------------------------------------------------------------

def scrolled_by_event(ui, widget, sequence, **fields):
    ui.root.update()
    ui.window.canvas.yview_moveto(0.3)
    ui.root.update()
    before = ui.window.canvas.canvasy(0)
    widget.event_generate(sequence, **fields)
    ui.root.update()
    return before, ui.window.canvas.canvasy(0)


def scrolled_by_units(ui, units):
    ui.window.canvas.yview_moveto(0.3)
    ui.root.update()
    ui.window.canvas.yview_scroll(units, "units")
    ui.root.update()
    return ui.window.canvas.canvasy(0)


@pytest.mark.parametrize("delta, units", [(120, -2), (-240, 4), (1, -2), (0, 2), (360, -6)])
def test_wheel_scrolls_page_by_delta(window, delta, units):
    window.root.geometry("1120x640")
    before, after = scrolled_by_event(window, window.window.canvas, "<MouseWheel>", delta=delta)
    assert after != before
    assert after == scrolled_by_units(window, units)


@pytest.mark.parametrize("target", ["text"])
def test_wheel_over_transcript_leaves_page_still(window, target):
    window.root.geometry("1120x640")
    before, after = scrolled_by_event(window, getattr(window.window, target), "<MouseWheel>",
                                      delta=-240)
    assert after == before


@pytest.mark.parametrize("button, units", [("<Button-4>", -2), ("<Button-5>", 2)])
def test_wheel_buttons_scroll_two_units_anywhere(window, button, units):
    window.root.geometry("1120x640")
    before, after = scrolled_by_event(window, window.window.text, button, x=5, y=5)
    assert after != before
    assert after == scrolled_by_units(window, units)


# --- Busy bar ----------------------------------------------------------------

def test_set_busy_twice_runs_one_animation_and_stops_empty(window):
    root = window.root
    timers_before = set(root.tk.call("after", "info"))
    window.window.set_busy(True)
    window.window.set_busy(True)
    timers = set(root.tk.call("after", "info")) - timers_before
    assert len(timers) == 1
    for _ in range(20):
        root.update()
        root.after(10)
    assert float(window.window.progress_bar.cget("value")) > 0
    window.window.set_busy(False)
    assert window.window.busy is False
    assert set(root.tk.call("after", "info")) - timers_before == set()
    root.update()
    assert float(window.window.progress_bar.cget("value")) == 0


# --- Appearance --------------------------------------------------------------

@pytest.mark.parametrize("content", [
    None,
    b"not json",
    b"[\"dark\"]",
    b"\"dark\"",
    b"{}",
    b"{\"theme\": \"blue\"}",
    b"{\"theme\": \"Dark\"}",
    b"{\"theme\": [\"dark\"]}",
    b"{\"theme\": null}",
    b"\xff\xfe{\"theme\": \"dark\"}",
    b"[" * 100000,
])
def test_malformed_preference_gives_light(settings, content):
    if content is not None:
        with open(settings, "wb") as file:
            file.write(content)
    assert DesktopUI.read_theme(settings) == "light"


def test_unreadable_preference_gives_light(tmp_path):
    folder = tmp_path / "appearance.json"
    folder.mkdir()
    assert DesktopUI.read_theme(str(folder)) == "light"


def test_saved_dark_preference_starts_dark(tk_root, roster, settings):
    with open(settings, "w", encoding="utf-8") as file:
        file.write('{"theme": "dark"}')
    ui = app.App(tk_root, settings_path=settings, poll=False)
    assert ui.window.theme == "dark"
    assert str(ui.window.theme_button.cget("text")) == "Light mode"
    assert str(tk_root.cget("background")) == PALETTES["dark"]["bg"]


def logo_state(ui):
    items = ui.window.logo.find_all()
    return (str(ui.window.logo.cget("background")),
            [ui.window.logo.itemcget(item, "fill") for item in items],
            [tuple(ui.window.logo.coords(item)) for item in items])


def assert_palette(ui, name):
    palette = PALETTES[name]
    assert ui.window.theme == name
    assert str(ui.window.theme_button.cget("text")) == ("Light mode" if name == "dark" else "Dark mode")
    assert str(ui.root.cget("background")) == palette["bg"]
    assert str(ui.window.canvas.cget("background")) == palette["bg"]
    assert ui.window.style.lookup("Card.TFrame", "background") == palette["card"]
    assert ui.window.style.lookup("Primary.TButton", "background") == palette["accent"]
    assert ui.window.style.lookup("Badge.TLabel", "background") == palette["soft"]
    assert str(ui.window.text.cget("background")) == palette["field"]
    # every part of the scrollbars, not only the thumb
    assert [ui.window.style.lookup("Vertical.TScrollbar", option) for option in (
        "background", "troughcolor", "lightcolor", "darkcolor", "bordercolor")] == [
        palette["soft"], palette["field"], palette["soft"], palette["soft"], palette["border"]]
    background, fills, coords = logo_state(ui)
    assert background == palette["card"]
    assert fills == [palette["accent"]] * 3
    assert coords == [(3, y + 6, 15, y, 27, y + 6, 15, y + 12, 3, y + 6) for y in (2, 9, 16)]
    popdown = ui.root.tk.call("ttk::combobox::PopdownWindow", ui.window.creator)
    listbox = f"{popdown}.f.l"
    assert str(ui.root.tk.call(listbox, "cget", "-background")) == palette["card"]
    assert str(ui.root.tk.call(listbox, "cget", "-selectbackground")) == palette["accent"]
    assert ui.root.option_get("background", "TCombobox") is not None


def test_switching_twice_returns_to_first_palette_and_saves_it(window, settings):
    assert_palette(window, "light")
    window.window.theme_button.invoke()
    assert_palette(window, "dark")
    assert json.load(open(settings, encoding="utf-8")) == {"theme": "dark"}
    window.window.theme_button.invoke()
    assert_palette(window, "light")
    assert json.load(open(settings, encoding="utf-8")) == {"theme": "light"}
    assert not os.path.exists(os.path.splitext(settings)[0] + ".tmp")
    assert window.window.read_theme(settings) == "light"


def test_alt_t_switches_theme(window):
    window.root.focus_force()
    window.root.update()
    window.root.event_generate("<Alt-t>")
    window.root.update()
    assert window.window.theme == "dark"


def test_preference_that_cannot_be_saved_keeps_new_palette(tk_root, roster, tmp_path):
    if not can_mount():
        pytest.skip("needs root to mount a small file system")
    with small_disk(tmp_path / "disk", 64 * 1024) as disk:
        settings = os.path.join(disk, "appearance.json")
        DesktopUI.write_theme(settings, "dark")
        # a full disk makes every save fail
        fill(disk)
        ui = app.App(tk_root, settings_path=settings, poll=False)
        assert ui.window.theme == "dark"
        ui.window.toggle_theme()
        assert_palette(ui, "light")
        assert ui.window.status.get() == (
            "Appearance changed for this session; the preference could not be saved.")
        # the next start still uses the earlier preference, and nothing half-written is left
        assert DesktopUI.read_theme(settings) == "dark"
        assert sorted(os.listdir(disk)) == [".filler", "appearance.json"]


def test_write_theme_creates_missing_folders(tmp_path):
    path = str(tmp_path / "a" / "b" / "appearance.json")
    DesktopUI.write_theme(path, "dark")
    with open(path, encoding="utf-8") as file:
        assert json.load(file) == {"theme": "dark"}


# --- Screenshots -------------------------------------------------------------

def test_screenshots_in_both_palettes_at_wide_and_compact_width(tk_root, roster, settings,
                                                                 xvfb):
    os.makedirs(SCREENSHOTS, exist_ok=True)
    ui = app.App(tk_root, settings_path=settings, poll=False)
    ui.window.source.set("https://www.youtube.com/watch?v=example")
    ui.window.creator.current(3)
    ui.window.connection_badge.set("CONNECTED")
    ui.window.connection_status.set("Connected. Transcripts are AI-rewritten before private admin review.")
    ui.root.geometry("1120x900+0+0")
    saved = []
    for theme in ("light", "dark"):
        if ui.window.theme != theme:
            ui.window.toggle_theme()
        for name, width in (("wide", 1120), ("compact", 860)):
            ui.root.geometry(f"{width}x900+0+0")
            ui.root.update()
            assert ui.window.compact is (name == "compact")
            path = os.path.join(SCREENSHOTS, f"window-{theme}-{name}.png")
            capture(ui, xvfb, path)
            saved.append(path)
    for path in saved:
        assert os.path.getsize(path) > 10000


def capture(ui, display, path):
    """Save the window as PNG, taken from the X server itself."""
    for _ in range(20):
        ui.root.update()
        time.sleep(0.05)
        ui.root.update()
        subprocess.run(["import", "-display", display, "-window", "root", "-crop",
                        f"{ui.root.winfo_width()}x{ui.root.winfo_height()}"
                        f"+{ui.root.winfo_rootx()}+{ui.root.winfo_rooty()}",
                        "+repage", path], check=True)
        # a capture taken before the server drew the window is one flat colour
        if os.path.getsize(path) > 10000:
            return


# --- Creator list: type to filter --------------------------------------------

@pytest.fixture
def accented_roster(monkeypatch):
    records = make_roster()
    records[6]["name"] = "Zoë Müller"
    records[21]["name"] = "Ángel Díaz"
    monkeypatch.setattr(app, "CREATORS", records)
    return records


def type_keys(ui, keys):
    """Type into the creator list as a person does: the first key reaches
    the closed list, the rest the open list that then has the focus."""
    ui.window.creator.focus_force()
    ui.root.update()
    for number, key in enumerate(keys):
        target = str(ui.window.creator) if number == 0 else ui.window.recording.creator_list
        ui.root.tk.call("event", "generate", target, "<KeyPress>", "-keysym", key)
        ui.root.update()


def listed(ui):
    listbox = ui.window.recording.creator_list
    return list(ui.root.tk.splitlist(ui.root.tk.call(listbox, "get", 0, "end")))


@pytest.mark.parametrize("keys, shown", [
    (["Z", "O", "E"], ["Zoë Müller"]),
    (["m", "u", "l"], ["Zoë Müller"]),
    (["a", "n", "g", "e", "l"], ["Ángel Díaz"]),
    (["r", "e", "a", "t", "o", "r", "space", "1"],
     [f"Creator {n:02d}" for n in range(10, 20)]),
    (["x", "y", "BackSpace", "BackSpace", "d", "i", "a", "z"], ["Ángel Díaz"]),
])
def test_typing_narrows_the_creator_list_ignoring_case_and_accents(
        tk_root, accented_roster, settings, keys, shown):
    ui = app.App(tk_root, settings_path=settings, poll=False)
    type_keys(ui, keys)
    assert listed(ui) == shown


def test_a_creator_taken_from_the_narrowed_list_is_the_roster_record_and_is_remembered(
        tk_root, accented_roster, settings):
    ui = app.App(tk_root, settings_path=settings, poll=False)
    type_keys(ui, ["d", "i", "a", "z", "Return"])
    assert ui.window.creator.current() == 22   # the placeholder, then the roster in order
    assert list(ui.window.creator.cget("values"))[1:] == [r["name"] for r in accented_roster]
    ui.window.toggle_theme()
    assert json.load(open(settings, encoding="utf-8")) == {"creator": "creator-22",
                                                           "theme": "dark"}
    second = tkinter.Tk()
    try:
        again = app.App(second, settings_path=settings, poll=False)
        assert again.window.creator.current() == 22 and again.window.theme == "dark"
    finally:
        destroy(second)


def test_letters_that_choose_nothing_leave_no_choice(tk_root, accented_roster, settings,
                                                     dialogs, tmp_path):
    ui = app.App(tk_root, settings_path=settings, poll=False)
    type_keys(ui, ["q", "q", "Escape"])
    assert ui.window.creator.get() == "qq"   # the letters stay, as no choice
    assert ui.window.creator.current() == -1
    assert list(ui.window.creator.cget("values"))[1:] == [r["name"] for r in accented_roster]
    recording = tmp_path / "talk.wav"
    recording.write_bytes(b"x")
    ui.window.source.set(str(recording))
    ui.begin()
    assert dialogs.shown == [("error", "Choose a supported creator", "Use the creator dropdown.")]


def test_speaker_turns_are_coloured_in_both_views_and_both_themes(window):
    ui = window.window
    document = {"segments": [
        {"start": 0.0, "end": 2.0, "text": "Welcome.", "speaker": "Speaker 1"},
        {"start": 2.0, "end": 4.0, "text": "Thanks.", "speaker": "Speaker 1", "review": True,
         "reason": "Low confidence in this passage."},
        {"start": 4.0, "end": 6.0, "text": "Hello.", "speaker": "Speaker 2"},
        {"start": 6.0, "end": 7.0, "text": "Noise.", "speaker": None},
        {"start": 7.0, "end": 8.0, "text": "Again.", "speaker": "Speaker 1"}]}
    ui.workspace_card.show_transcript(app.transcript_lines(document))
    ui.evidence_card.show_transcript(app.transcript_text(dict(
        document, title="t", source="s")))
    view, text = ui.workspace_card.transcript_view, ui.evidence_card.text
    # The label opens each passage where the voice changes, in its colour.
    lines = view.get("1.0", "end-1c").splitlines()
    assert lines == ["00:00:00  Speaker 1  Welcome.",
                     "00:00:02  CHECK AUDIO  Thanks.",
                     "00:00:04  Speaker 2  Hello.",
                     "00:00:06  Noise.",
                     "00:00:07  Speaker 1  Again."]

    def tagged(widget, tag):
        ranges = widget.tag_ranges(tag)
        return [widget.get(a, b) for a, b in zip(ranges[::2], ranges[1::2])]
    for widget in (view, text):
        assert [label.strip().rstrip(":") for label in tagged(widget, "speaker0")] == [
            "Speaker 1", "Speaker 1"]
        assert [label.strip().rstrip(":") for label in tagged(widget, "speaker1")] == [
            "Speaker 2"]
    for theme in ("light", "dark"):
        if ui.theme != theme:
            ui.toggle_theme()
        for widget in (view, text):
            colours = app.PALETTES[theme]["speakers"]
            assert widget.tag_cget("speaker0", "foreground") == colours[0]
            assert widget.tag_cget("speaker1", "foreground") == colours[1]
