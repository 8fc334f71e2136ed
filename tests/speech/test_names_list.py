"""The reporter's names and words list: cleaned up, and given to every
chunk's model call; on real speech that holds a name."""

import json
import os

import pytest

import engine
import inference

LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
DASHWOOD = os.path.join(LIBRIVOX, "sense_and_sensibility_01_austen_64kb-0870.wav")


@pytest.mark.parametrize("given, kept", [
    (None, []),
    ("", []),
    ("Ana Ruiz\n\n  Hexham \nAna Ruiz\n", ["Ana Ruiz", "Hexham"]),
    (["  Northumbria   County Council ", "", "Ana Ruiz"],
     ["Northumbria County Council", "Ana Ruiz"]),
    # Cut where the next name would pass the characters' limit.
    ([f"Name {n}" for n in range(150)], [f"Name {n}" for n in range(67)]),
    (["x" * 101, "Ana Ruiz"], ["Ana Ruiz"]),
])
def test_names_list_is_trimmed_and_bounded(given, kept):
    assert engine.names_list(given) == kept
    assert sum(len(name) + 2 for name in kept) <= engine.NAMES_CHARACTERS


@pytest.mark.parametrize("how, prompt, hotwords", [
    ("prompt", "John Dashwood, Norland.", None),
    ("hotwords", None, "John Dashwood, Norland."),
    ("both", "John Dashwood, Norland.", "John Dashwood, Norland."),
])
def test_every_chunk_gets_the_names(stand_in_model, recordings, monkeypatch, how, prompt,
                                    hotwords):
    monkeypatch.setattr(engine, "NAMES_AS", how)
    model = stand_in_model()
    engine.transcribe_file(recordings.forty_five, "interview.wav", "Interview",
                           language="en", names="John Dashwood\nNorland\n")
    assert len(model.calls) == 2
    for _, options in model.calls:
        assert options["initial_prompt"] == prompt
        assert options.get("hotwords") == hotwords
    model.calls.clear()
    engine.transcribe_file(recordings.forty_five, "interview.wav", "Interview", language="en")
    assert [(o["initial_prompt"], "hotwords" in o) for _, o in model.calls] == [(None, False)] * 2


@pytest.mark.slow
def test_the_worker_hears_the_name_on_real_speech(speech_models, monkeypatch, tmp_path):
    """The list goes through the request file to the worker's model calls:
    the real base model writes the reader's "Dashwood" as the list spells it."""
    monkeypatch.setenv("QUORVANE_DEVICE", "cpu")
    document = inference.transcribe(DASHWOOD, DASHWOOD, "Sense and Sensibility",
                                    language="en", speakers="off",
                                    names=["John Dashwood", "Norland Park"])
    text = " ".join(segment["text"] for segment in document["segments"])
    assert "John Dashwood" in text, text


@pytest.mark.slow
def test_transcribed_again_with_names_after_corrections(speech_models, monkeypatch, tmp_path):
    """Transcribing a corrected transcript again keeps the corrected one
    beside the new one, and the new one hears the names list."""
    import app
    import news_upload

    monkeypatch.setenv("QUORVANE_DEVICE", "cpu")
    output = str(tmp_path / "transcripts")
    job_id = "6" * 32
    creator = app.CREATORS[0]
    machine = {"version": 1, "model": "faster-whisper / base / CPU int8", "language": "en",
               "duration": 7.0, "source": DASHWOOD, "title": "Sense and Sensibility",
               "segments": [{"start": 0.0, "end": 7.0, "text": "and mister john dash wood had "
                             "then leisure", "review": False, "reason": "", "probability": 0.5}],
               "speakerAttribution": "unverified", "warnings": []}
    app.save_result(machine, job_id, creator, output=output)
    news_upload.hold(machine, job_id, creator)
    corrected = app.apply_corrections(job_id, segments={0: "And Mr John Dashwood had then "
                                                          "leisure"}, output=output)
    text, _ = app.transcribe_again(job_id, "en", app.Progress(), output=output,
                                   names=["John Dashwood"])
    kept = [name for name in os.listdir(output) if ".corrected-" in name]
    assert len(kept) == 1 and kept[0].startswith(job_id + ".corrected-")
    assert json.load(open(os.path.join(output, kept[0]), encoding="utf-8")) == corrected
    new = json.load(open(os.path.join(output, job_id + ".json"), encoding="utf-8"))
    assert "corrections" not in new and "John Dashwood" in text
    # Still held, now with the new transcript.
    held = json.load(open(os.path.join(news_upload.held_folder(), job_id + ".json"),
                          encoding="utf-8"))
    assert held["transcript"]["segments"] == new["segments"]
    os.remove(os.path.join(news_upload.held_folder(), job_id + ".json"))
