"""Choices change only when the user means it: the wheel rolled over a
closed list scrolls the page and leaves the list's value and the saved
preference as they were, at a small and a large screen size."""

import json
import os
import tkinter

import pytest

from desktop_support import destroy

import app


@pytest.fixture
def settings(tmp_path):
    path = tmp_path / "appearance.json"
    # Choices that are not the lists' first entries, so a step either way shows.
    path.write_text(json.dumps({"theme": "light", "language": "fr", "speakers": 2,
                                "creator": "creator-05"}), encoding="utf-8")
    return str(path)


@pytest.fixture(params=[(1280, 720), (1920, 1080)], ids=["1280x720", "1920x1080"])
def full_screen_window(request, xvfb, screen_of_size, roster, settings):
    width, height = request.param
    root = tkinter.Tk(screenName=screen_of_size(width, height))
    os.environ["DISPLAY"] = xvfb
    try:
        ui = app.App(root, settings_path=settings, poll=False)
        root.geometry(f"{width}x{height}+0+0")
        root.update()
        yield ui
    finally:
        destroy(root)


def lists(ui):
    recording = ui.window.recording
    return {"creator": recording.creator, "language": recording.language.combo,
            "speakers": recording.speakers}


def values(ui):
    recording = ui.window.recording
    return (recording.creator.get(), recording.chosen_creator()["id"],
            recording.language.combo.get(), recording.chosen_language(),
            recording.speakers.get(), recording.chosen_speakers())


@pytest.mark.parametrize("name", ["creator", "language", "speakers"])
def test_the_wheel_over_a_closed_list_scrolls_the_page_not_the_choice(
        full_screen_window, settings, name):
    ui = full_screen_window
    before = values(ui)
    assert before[3] == "fr" and before[5] == 2 and before[1] == "creator-05"
    saved = open(settings, encoding="utf-8").read()
    combo = lists(ui)[name]
    canvas = ui.window.canvas
    # From the middle of the page, so that both directions can move it.
    canvas.yview_moveto(0.2)
    ui.root.update()
    positions = [canvas.canvasy(0)]
    for sequence, fields in (("<Button-5>", {}), ("<Button-5>", {}), ("<Button-4>", {}),
                             ("<MouseWheel>", {"delta": -120}),
                             ("<MouseWheel>", {"delta": 240})):
        combo.event_generate(sequence, x=10, y=10, **fields)
        ui.root.update()
        positions.append(canvas.canvasy(0))
        assert values(ui) == before
    assert open(settings, encoding="utf-8").read() == saved
    first, last = canvas.yview()
    if last - first < 1:
        # A page taller than the window moved under the wheel.
        assert len(set(positions)) > 1
