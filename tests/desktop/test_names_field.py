""""Names and words in this recording" on the recording card: remembered
for each creator, kept with each queued job, in the real window."""

import json

import pytest

import app
from desktop_ui import names_of, remembered_names


@pytest.fixture
def settings(tmp_path):
    return str(tmp_path / "appearance.json")


def choose_creator(ui, position):
    card = ui.window.recording
    card.creator.current(position)
    card.creator_chosen()
    ui.root.update()


def type_names(ui, text):
    names = ui.window.recording.names
    if not names.opened:
        names.toggle.invoke()
    field = names.text
    field.focus_force()
    field.delete("1.0", "end")
    field.insert("1.0", text)
    ui.root.update()


@pytest.mark.parametrize("text, names", [
    ("", []),
    ("Ana Ruiz\n\n  Hexham  \nAna Ruiz", ["Ana Ruiz", "Hexham"]),
    ("  Northumbria \t County   Council \n", ["Northumbria County Council"]),
])
def test_names_of_the_field(text, names):
    assert names_of(text) == names


@pytest.mark.parametrize("preferences, creator, text", [
    ({}, "harbour-desk", ""),
    ({"names": "not a map"}, "harbour-desk", ""),
    ({"names": {"harbour-desk": "Ana Ruiz"}}, "harbour-desk", "Ana Ruiz"),
    ({"names": {"harbour-desk": 7}}, "harbour-desk", ""),
    ({"names": {"": "Hexham"}}, None, "Hexham"),
])
def test_remembered_names(preferences, creator, text):
    assert remembered_names(preferences, creator) == text


def test_names_are_remembered_per_creator_and_go_with_queued_jobs(tk_root, roster, settings):
    ui = app.App(tk_root, settings_path=settings, poll=False)
    choose_creator(ui, 1)
    type_names(ui, "Ana Ruiz\nHexham\n")
    first = ui.window.recording.chosen_creator()["id"]
    assert ui.job_choices()["names"] == ["Ana Ruiz", "Hexham"]
    choose_creator(ui, 2)
    assert ui.window.recording.names.value() == ""
    assert "names" not in ui.job_choices()
    type_names(ui, "Northumbria County Council")
    choose_creator(ui, 1)
    assert ui.window.recording.names.value() == "Ana Ruiz\nHexham"
    assert ui.window.recording.names.toggle.cget("text").startswith(
        "Names and words (2) ")
    saved = json.load(open(settings, encoding="utf-8"))["names"]
    second = ui.window.recording.creator_records[1]["id"]
    assert saved == {first: "Ana Ruiz\nHexham", second: "Northumbria County Council"}

    # A queued job keeps the names in force when it was added, across a restart.
    ui.job_queue.add(["/home/reporter/interview.wav"], ui.window.recording.chosen_creator(),
                     ui.job_choices())
    queued = json.load(open(app.QUEUE_FILE, encoding="utf-8"))["jobs"][0]
    assert queued["choices"]["names"] == ["Ana Ruiz", "Hexham"]
    again = app.App(tk_root, settings_path=settings, poll=False)
    assert again.window.recording.names.value() == "Ana Ruiz\nHexham"
