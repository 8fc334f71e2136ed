"""The transcript editor of the past jobs in the real window, on a real
transcription: edit in place, cancel, restore, rename a speaker, find and
replace, undo, all from the keyboard; a held job sent for review; and
screenshots in both themes."""

import json
import os

import pytest

from waiting import wait_until
from test_workspace import (CREATOR, SCREENSHOTS, choose, open_window, places,  # noqa: F401
                            save_job, settings, spoken)

import app
import news_upload

JOB = "5" * 32


def saved_document():
    with open(os.path.join(app.OUTPUT, JOB + ".json"), encoding="utf-8") as file:
        return json.load(file)


def press(widget, *keys):
    widget.focus_force()
    for key in keys:
        widget.event_generate(key)
    widget.update()


def settle(ui, message):
    """Wait until the correction in flight has been saved and shown."""
    workspace = ui.workspace
    wait_until(lambda: workspace.view.workspace_status.get() == message,
               what=message, step=lambda: (workspace.take_workspace_events(), ui.root.update()))


def typed_into(box, text):
    box.delete("1.0", "end")
    box.insert("1.0", text)


@pytest.fixture
def held_job(spoken, places):  # noqa: F811
    """A real transcript whose passages carry two speaker labels, held for
    the reporter's check."""
    document = save_job(spoken, JOB, 1_800_000_000)
    for index, segment in enumerate(document["segments"]):
        segment["speaker"] = f"Speaker {index % 2 + 1}"
    app.save_result(document, JOB, CREATOR, output=app.OUTPUT)
    news_upload.hold(document, JOB, CREATOR)
    return document


@pytest.mark.slow
def test_edit_cancel_restore_rename_replace_undo_by_keyboard(held_job, tk_root, roster,
                                                             settings, xvfb):  # noqa: F811
    ui = open_window(tk_root, settings)
    card = ui.workspace.view
    assert [state for item, state in
            ((item, card.jobs.set(item, "state")) for item in card.jobs.get_children())] == [
        "held for review"]
    choose(ui, JOB)
    view = card.transcript_view
    machine = [segment["text"] for segment in held_job["segments"]]

    # Enter on the chosen passage edits it in place; Enter saves.
    press(view, "<Down>", "<Return>")
    box = card.editor.box
    assert box is not None and box.get("1.0", "end-1c") == machine[0]
    typed_into(box, "Good evening. The council of Hexham met on Tuesday.")
    press(box, "<Return>")
    settle(ui, "Passage 1 corrected.")
    first = saved_document()["segments"][0]
    assert (first["text"], first["machineText"]) == (
        "Good evening. The council of Hexham met on Tuesday.", machine[0])
    assert "CORRECTED" in view.get("1.0", "1.0 lineend")
    assert "corrected" in view.tag_names("1.0 lineend - 2 chars")

    # Escape cancels: nothing is saved.
    before = open(os.path.join(app.OUTPUT, JOB + ".json"), "rb").read()
    press(view, "<Down>", "<Return>")
    typed_into(card.editor.box, "Not this.")
    press(card.editor.box, "<Escape>")
    assert card.editor.box is None
    assert open(os.path.join(app.OUTPUT, JOB + ".json"), "rb").read() == before
    assert "CORRECTED" not in view.get("2.0", "2.0 lineend")

    # With the toggle on, editing plays the recording from the passage.
    played = []
    card.editor.actions = type("Recorder", (), {
        "__getattr__": lambda self, name: getattr(ui.workspace, name),
        "play_from": lambda self, seconds: played.append(seconds)})()
    card.editor.play_toggle.invoke()
    press(view, "<Return>")
    assert played == [card.segment_starts[1]]
    press(card.editor.box, "<Escape>")
    card.editor.play_toggle.invoke()
    card.editor.actions = ui.workspace

    # A double-click edits the passage under the pointer.
    view.see("2.0")
    x, y, *_ = view.bbox("2.0 lineend - 3 chars")
    for number, kind in enumerate(("ButtonPress", "ButtonRelease") * 2):
        # Two clicks close together, as a mouse makes them.
        view.event_generate(f"<{kind}-1>", x=x, y=y, time=1000 + 50 * number)
    ui.root.update()
    assert card.editor.editing_index == 1
    press(card.editor.box, "<Escape>")

    # Ctrl+R gives the first passage the machine's text again.
    press(view, "<Up>", "<Control-r>")
    settle(ui, "Passage 1 shows the machine's text again.")
    assert saved_document()["segments"][0]["text"] == machine[0]
    assert "CORRECTED" not in view.get("1.0", "1.0 lineend")

    # F2 names the chosen passage's speaker, in the view and in every file.
    press(view, "<F2>")
    assert card.editor.rename_caption.get() == "Name for Speaker 1"
    card.editor.speaker_name.set("Ana Ruiz")
    press(card.editor.name_entry, "<Return>")
    settle(ui, "Speaker 1 is shown as Ana Ruiz.")
    assert view.get("1.0", "1.0 lineend").split("  ")[1] == "Ana Ruiz"
    assert "Ana Ruiz: " in open(os.path.join(app.OUTPUT, JOB + ".txt"), encoding="utf-8").read()

    # Ctrl+H shows how many passages will change before it replaces.
    press(view, "<Control-h>")
    card.editor.find_text.set("the")
    card.editor.replace_text.set("THE")
    expected = sum(1 for text in machine if "the" in text.lower())
    assert expected > 1
    assert card.editor.replace_count.get() == f"{expected} passages will change"
    press(card.editor.replace_entry, "<Return>")
    settle(ui, f"Replaced in {expected} passages.")
    replaced = saved_document()
    assert app.differing_passages(replaced) == expected
    assert all(segment.get("machineText", segment["text"]) == text
               for segment, text in zip(replaced["segments"], machine))

    # Ctrl+Z undoes the last correction, the replacement, and only it.
    press(view, "<Control-z>")
    settle(ui, "The last correction was undone.")
    undone = saved_document()
    assert [segment["text"] for segment in undone["segments"]] == machine
    assert undone["speakerNames"] == {"Speaker 1": "Ana Ruiz"}
    assert len(undone["corrections"]) == 3 + 2 * expected

    # The held job goes to the outbox with its corrections when the reporter says so.
    assert str(card.editor.review_button.cget("state")) == "normal"
    card.editor.review_button.invoke()
    ui.root.update()
    entry = json.load(open(os.path.join(news_upload.OUTBOX, JOB + ".json"), encoding="utf-8"))
    assert entry["transcript"]["speakerNames"] == {"Speaker 1": "Ana Ruiz"}
    assert not news_upload.is_held(JOB)


@pytest.mark.slow
def test_editor_screenshots_in_both_themes(held_job, tk_root, roster, settings, xvfb):
    from test_window import capture

    os.makedirs(SCREENSHOTS, exist_ok=True)
    app.apply_corrections(JOB, segments={0: "Good evening. The council of Hexham met on "
                                            "Tuesday."}, speakers={"Speaker 2": "Ana Ruiz"})
    ui = open_window(tk_root, settings)
    choose(ui, JOB)
    card = ui.workspace.view
    assert str(card.editor.review_button.cget("state")) == "normal"
    assert str(card.editor.correction_button.cget("state")) == "disabled"
    press(card.transcript_view, "<Down>", "<Down>", "<Return>")
    saved = []
    for theme in ("light", "dark"):
        if ui.window.theme != theme:
            ui.window.toggle_theme()
        ui.root.update()
        ui.window.scroll_to_workspace()
        card.editor.open_replace()
        card.editor.find_text.set("harbour")
        if card.editor.box is None:
            press(card.transcript_view, "<Return>")
        ui.root.update()
        # The transcript and its tools in view.
        ui.window.show_in_page(card.editor.replace_panel)
        ui.root.update()
        path = os.path.join(SCREENSHOTS, f"editor-{theme}.png")
        capture(ui, xvfb, path)
        saved.append(path)
    for path in saved:
        assert os.path.getsize(path) > 10000


@pytest.mark.slow
def test_hold_preference_holds_a_finished_job(spoken, places, tk_root, roster, settings,  # noqa: F811
                                              monkeypatch):
    ui = app.App(tk_root, settings_path=settings, poll=False)
    assert ui.window.hold_choice.value.get() is False and not app.hold_for_review()
    ui.window.hold_choice.check.invoke()
    assert json.load(open(settings, encoding="utf-8"))[news_upload.HOLD_PREFERENCE] is True
    assert app.hold_for_review()
    # The job's transcription is the real one the fixture made; its files go
    # to this test's transcripts folder (the default is bound at import).
    monkeypatch.setattr(app.save_result, "__defaults__", (None, app.OUTPUT))
    monkeypatch.setattr(app.inference, "transcribe",
                        lambda *arguments, **options: dict(spoken["document"]))
    lease, events = app.Progress(), app.queue.Queue()
    app.run_job(events, ui.uploads, lease, spoken["wav"], CREATOR, job_id=JOB)
    assert lease.message == app.HELD_MESSAGE
    assert news_upload.is_held(JOB)
    assert not os.path.exists(os.path.join(news_upload.OUTBOX, JOB + ".json"))
    assert [(row["id"], row["state"]) for row in app.JobScanner().scan()] == [(JOB, "held")]
    again = app.App(tk_root, settings_path=settings, poll=False)
    assert again.window.hold_choice.value.get() is True
