"""The "Spoken language" list on the recording card: every language the
speech model knows by both its names, narrowed by typing, remembered beside
the theme; and a past job transcribed again from the past jobs list in the
chosen language, through the real worker."""

import json
import os
import tkinter

import pytest

from desktop_support import destroy, open_window
from waiting import wait_until

import app
import engine
import news_upload
import spoken_recordings as spoken


@pytest.fixture
def settings(tmp_path):
    return str(tmp_path / "appearance.json")


def type_keys(ui, keys):
    """Type into the language list as a person does: the first key reaches
    the closed list, the rest the open list that then has the focus."""
    choice = ui.window.recording.language
    choice.combo.focus_force()
    ui.root.update()
    for number, key in enumerate(keys):
        target = str(choice.combo) if number == 0 else choice.list
        ui.root.tk.call("event", "generate", target, "<KeyPress>", "-keysym", key)
        ui.root.update()


def listed(ui):
    choice = ui.window.recording.language
    return list(ui.root.tk.splitlist(ui.root.tk.call(choice.list, "get", 0, "end")))


def test_the_list_holds_every_language_by_both_names(tk_root, roster, settings):
    ui = app.App(tk_root, settings_path=settings, poll=False)
    values = list(ui.window.recording.language.combo.cget("values"))
    assert values[0] == "Detect automatically" and len(values) == 100
    for shown in ("Français \u2014 French", "Español \u2014 Spanish", "Русский \u2014 Russian",
                  "English", "日本語 \u2014 Japanese", "Norsk \u2014 Norwegian"):
        assert shown in values
    english = [value.rsplit(" \u2014 ", 1)[-1] for value in values[1:]]
    assert english == sorted(english, key=lambda name: name.casefold())
    assert ui.window.recording.chosen_language() is None


@pytest.mark.parametrize("keys, shown", [
    (["f", "r", "e", "n"], ["Français \u2014 French"]),
    (["f", "r", "a", "n", "c", "a", "i", "s"], ["Français \u2014 French"]),   # no accent typed
    (["r", "u", "s", "s"], ["Русский \u2014 Russian"]),
    (["Cyrillic_er", "u"], []),
    (["e", "s", "p", "a", "x", "BackSpace"], ["Español \u2014 Spanish"]),
])
def test_typing_narrows_the_language_list(tk_root, roster, settings, keys, shown):
    ui = app.App(tk_root, settings_path=settings, poll=False)
    type_keys(ui, keys)
    assert listed(ui) == shown


def test_the_chosen_language_is_remembered_beside_the_theme(tk_root, roster, settings):
    ui = app.App(tk_root, settings_path=settings, poll=False)
    ui.window.toggle_theme()
    type_keys(ui, ["d", "e", "u", "t", "Return"])
    assert ui.window.recording.chosen_language() == "de"
    assert ui.window.recording.language.combo.get() == "Deutsch \u2014 German"
    assert json.load(open(settings, encoding="utf-8")) == {"theme": "dark", "language": "de"}
    # Letters that choose nothing leave the choice as it was.
    type_keys(ui, ["q", "q", "Escape"])
    assert ui.window.recording.chosen_language() == "de"
    assert ui.window.recording.language.combo.get() == "Deutsch \u2014 German"
    second = tkinter.Tk()
    try:
        again = app.App(second, settings_path=settings, poll=False)
        assert again.window.recording.chosen_language() == "de"
        assert again.window.theme == "dark"
        type_keys(again, ["d", "e", "t", "e", "c", "Return"])
        assert again.window.recording.chosen_language() is None
        assert json.load(open(settings, encoding="utf-8")) == {"theme": "dark",
                                                               "language": None}
    finally:
        destroy(second)


@pytest.mark.parametrize("saved", ["xx", 7, ["fr"], "yue"])
def test_a_saved_language_the_model_does_not_know_detects(tk_root, roster, settings, saved):
    with open(settings, "w", encoding="utf-8") as file:
        json.dump({"language": saved, "theme": "dark"}, file)
    ui = app.App(tk_root, settings_path=settings, poll=False)
    assert ui.window.recording.chosen_language() is None
    assert ui.window.recording.language.combo.get() == "Detect automatically"


# --- Again in another language, from the past jobs list ---------------------------

@pytest.fixture
def places(tmp_path, monkeypatch):
    """Transcripts folder and outbox of this test only; the real "base"
    model as the data root's speech models."""
    from whisper_model import base_model_folder
    models = os.path.join(engine.ROOT, "models")
    os.makedirs(models, exist_ok=True)
    for size in ("base", "small"):
        link = os.path.join(models, size)
        if not os.path.lexists(link):
            os.symlink(base_model_folder(), link)
    outbox = tmp_path / "news-outbox"
    outbox.mkdir()
    monkeypatch.setattr(app, "OUTPUT", str(tmp_path / "Quorvane Transcripts"))
    monkeypatch.setattr(news_upload, "OUTBOX", str(outbox))
    return tmp_path


def choose_job(ui, job_id):
    view, workspace = ui.window.workspace_card, ui.workspace
    item = next(item for item, row in view.job_items.items() if row["id"] == job_id)
    view.jobs.selection_set(item)
    ui.root.update()
    wait_until(lambda: workspace.shown is not None and workspace.shown["row"]["id"] == job_id,
               what="the chosen job",
               step=lambda: (workspace.take_workspace_events(), ui.root.update()))


@pytest.mark.slow
@pytest.mark.skipif(not spoken.available(), reason="asterisk-core-sounds-es-wav not installed")
def test_a_past_job_is_transcribed_again_in_the_chosen_language(
        places, tk_root, roster, settings, dialogs):
    job_id = "5" * 32
    creator = app.CREATORS[0]
    old = {"version": 1, "model": "faster-whisper / base / CPU int8", "language": "en",
           "duration": 23.2, "source": spoken.speech("es"), "title": "Buzon",
           "segments": [{"start": 0.0, "end": 5.0, "text": "You cannot answer this message.",
                         "review": True, "reason": "Low confidence in this passage.",
                         "probability": 0.3}],
           "speakerAttribution": "unverified",
           "warnings": ["Machine transcript; check important quotes in the original audio.",
                        "Speakers are not identified."],
           "languageProbability": 0.41}
    app.save_result(old, job_id, creator, output=app.OUTPUT)
    news_upload.enqueue(old, job_id, creator)
    ui = open_window(tk_root, settings)
    view = ui.window.workspace_card
    assert [view.jobs.set(item, "language") for item in view.jobs.get_children()] == ["English"]
    choose_job(ui, job_id)
    assert ("Detected language: English. " + app.LOW_LANGUAGE) in view.job_detail.get()

    # Detection is not a choice: the list says so first.
    view.again_button.invoke()
    assert dialogs.shown[-1][:2] == ("info", "Choose the spoken language")
    assert not ui.running

    choice = ui.window.recording.language
    choice.combo.current(choice.codes.index("es"))
    choice.combo.event_generate("<<ComboboxSelected>>")
    view.again_button.invoke()
    assert dialogs.shown[-1][:2] == ("question", "Transcribe again")
    assert ui.running and str(view.again_button.cget("state")) == "disabled"
    wait_until(lambda: not ui.running, timeout=300, what="the second transcription",
               step=lambda: (ui.poll_once(), ui.root.update()))
    assert [kind for kind, *_ in dialogs.shown] == ["info", "question"]

    new = json.load(open(os.path.join(app.OUTPUT, job_id + ".json"), encoding="utf-8"))
    assert (new["language"], new["languageProbability"]) == ("es", None)
    assert spoken.word_error_rate(spoken.reference("es"), spoken.document_text(new)) < 0.35
    assert ui.window.evidence_card.language_note.get() == "Language: Spanish (chosen)"
    assert ui.window.status.get() == (f"Saved locally: {os.path.join(app.OUTPUT, job_id)}.txt."
                                      + app.saved_speaker_summary(
                                          os.path.join(app.OUTPUT, job_id) + ".txt"))
    entry = json.load(open(os.path.join(news_upload.OUTBOX, job_id + ".json"),
                           encoding="utf-8"))
    assert entry["transcript"]["segments"] == new["segments"]
    ui.workspace.refresh_jobs()
    wait_until(lambda: [view.jobs.set(item, "language")
                        for item in view.jobs.get_children()] == ["Spanish"],
               what="the list to show the new language",
               step=lambda: (ui.workspace.take_workspace_events(), ui.root.update()))
