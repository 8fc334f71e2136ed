"""The reporter's corrections of a saved transcript: checked inputs, the
machine's words kept in the JSON file, names in every file and export, and
the job's unsent outbox entry carrying the corrected transcript."""

import json
import os
import threading

import pytest

import app
import news_upload

JOB = "0123456789abcdef0123456789abcdef"
CREATOR = {"id": "europ-ische-weltraum", "name": "Europäische Weltraum", "accounts": []}
WORDS = [{"start": 0.0, "end": 0.5, "word": " Anna", "probability": 0.4},
         {"start": 0.5, "end": 1.0, "word": " Rice", "probability": 0.5}]


def segment(start, end, text, speaker):
    return {"start": start, "end": end, "text": text, "review": False, "reason": "",
            "probability": 0.9, "speaker": speaker, "words": list(WORDS)}


def document():
    return {
        "version": 1, "model": "faster-whisper / base / CPU int8", "language": "en",
        "duration": 9.0, "source": "/home/reporter/interview.wav", "title": "Interview",
        "segments": [segment(0.0, 3.0, "Anna Rice spoke at the council.", "Speaker 1"),
                     segment(3.0, 6.0, "Thank you, the budget is tight.", "Speaker 2"),
                     segment(6.0, 9.0, "We met in Hexham on Monday.", "Speaker 1")],
        "speakers": 2, "speakerAttribution": "unverified", "warnings": [],
    }


@pytest.fixture
def saved(tmp_path):
    output = tmp_path / "transcripts"
    app.save_result(document(), JOB, CREATOR, output=str(output))
    yield output
    for folder in (news_upload.OUTBOX, news_upload.held_folder()):
        path = os.path.join(folder, JOB + ".json")
        if os.path.exists(path):
            os.remove(path)


def files(output):
    return {name: (output / name).read_bytes() for name in sorted(os.listdir(output))}


def read(output, extension):
    return (output / (JOB + extension)).read_text(encoding="utf-8")


@pytest.mark.parametrize("job_id, segments, speakers, message", [
    (JOB, {3: "Too far."}, None, "Passage 4 is not in this transcript"),
    (JOB, {-1: "Before the first."}, None, "Passage 0 is not in this transcript"),
    (JOB, {"0": "By name."}, None, "by their number"),
    (JOB, {True: "A truth value."}, None, "by their number"),
    (JOB, {0: 42}, None, "must be text"),
    (JOB, {0: b"bytes"}, None, "must be text"),
    (JOB, {0: " \n\t"}, None, "Restore the machine's text"),
    (JOB, {0: "x" * 10_001}, None, "10,001 characters long"),
    # One bad passage among good ones changes none of them.
    (JOB, {0: "Ana Ruiz spoke.", 7: "No such passage."}, None, "Passage 8"),
    (JOB, None, {"Speaker 3": "Nobody"}, "no speaker labelled 'Speaker 3'"),
    (JOB, None, {"speaker 1": "Case matters"}, "no speaker labelled"),
    (JOB, None, {"Speaker 1": "   "}, "is blank"),
    (JOB, None, {"Speaker 1": "A" * 101}, "longer than 100 characters"),
    (JOB, None, {"Speaker 1": "Ana\nRuiz"}, "control character"),
    (JOB, None, {"Speaker 1": "Ana\x00Ruiz"}, "control character"),
    (JOB, None, {"Speaker 1": 7}, "must be text"),
    (JOB, {0: "Ana Ruiz spoke."}, {"Speaker 9": "Ana Ruiz"}, "no speaker labelled"),
    ("f" * 32, {0: "Ana Ruiz spoke."}, None, "no saved transcript"),
    ("../" + JOB, {0: "Ana Ruiz spoke."}, None, "no saved transcript"),
    (None, {0: "Ana Ruiz spoke."}, None, "no saved transcript"),
])
def test_bad_input_changes_nothing(saved, job_id, segments, speakers, message):
    news_upload.enqueue(document(), JOB, CREATOR)
    entry = os.path.join(news_upload.OUTBOX, JOB + ".json")
    before, queued = files(saved), open(entry, "rb").read()
    with pytest.raises(app.CorrectionError, match=message.replace("(", r"\(")):
        app.apply_corrections(job_id, segments=segments, speakers=speakers, output=str(saved))
    assert files(saved) == before
    assert open(entry, "rb").read() == queued


def test_corrections_keep_the_machine_words(saved):
    output = str(saved)
    first = app.apply_corrections(JOB, segments={0: "Ana Ruiz spoke at the council."},
                                  output=output)
    second = app.apply_corrections(JOB, segments={0: "Ana Ruiz spoke to the council.",
                                                  2: "We met in Hexham on Monday."},
                                   output=output)
    on_disk = json.loads(read(saved, ".json"))
    assert on_disk == second
    corrected = on_disk["segments"][0]
    assert corrected["text"] == "Ana Ruiz spoke to the council."
    # Set once: the second correction does not overwrite the machine's words.
    assert corrected["machineText"] == "Anna Rice spoke at the council."
    assert corrected["words"] == WORDS and corrected["speaker"] == "Speaker 1"
    # A passage given its own text again is not a correction.
    assert "machineText" not in on_disk["segments"][2]
    log = on_disk["corrections"]
    assert [(c["segment"], c["from"], c["to"]) for c in log] == [
        (0, "Anna Rice spoke at the council.", "Ana Ruiz spoke at the council."),
        (0, "Ana Ruiz spoke at the council.", "Ana Ruiz spoke to the council.")]
    assert all(c["at"].endswith("Z") and c["at"] >= "2020" for c in log)
    assert first["corrections"] == log[:1]
    assert on_disk["speakerAttribution"] == "unverified"
    assert "1 passage now differs from the machine's words" in read(saved, ".txt")

    restored = app.apply_corrections(JOB, segments={0: None}, output=output)
    assert restored["segments"][0]["text"] == "Anna Rice spoke at the council."
    assert restored["corrections"][-1]["to"] == "Anna Rice spoke at the council."
    assert app.differing_passages(restored) == 0
    assert "0 passages now differ" in read(saved, ".txt")
    assert "Anna Rice spoke at the council." in read(saved, ".srt")
    # Restoring a passage that shows the machine's words already changes nothing.
    before = files(saved)
    assert app.apply_corrections(JOB, segments={1: None}, output=output) == restored
    assert files(saved) == before


def test_speaker_names_in_every_file_and_export(saved, tmp_path):
    output = str(saved)
    named = app.apply_corrections(JOB, segments={1: "Thank you; the budget is tight."},
                                  speakers={"Speaker 1": "  Ana Ruiz ", "Speaker 2": "Tom <Lee>"},
                                  output=output)
    assert named["speakerNames"] == {"Speaker 1": "Ana Ruiz", "Speaker 2": "Tom <Lee>"}
    assert [s["speaker"] for s in named["segments"]] == ["Speaker 1", "Speaker 2", "Speaker 1"]
    text = read(saved, ".txt")
    assert "] Ana Ruiz: Anna Rice spoke" in text
    assert "] Tom <Lee>: Thank you; the budget is tight." in text
    assert "Corrected by the reporter: 1 passage now differs" in text
    assert "Ana Ruiz: We met in Hexham" in read(saved, ".srt")
    vtt = app.export_text(str(tmp_path / "out.vtt"), named)
    assert "<v Ana Ruiz>Anna Rice spoke" in vtt
    assert "<v Tom &lt;Lee&gt;>Thank you; the budget is tight." in vtt
    assert app.export_text(str(tmp_path / "out.txt"), named) == text

    back = app.apply_corrections(JOB, speakers={"Speaker 2": None}, output=output)
    assert back["speakerNames"] == {"Speaker 1": "Ana Ruiz"}
    assert back["corrections"][-1] == {"at": back["corrections"][-1]["at"],
                                       "speaker": "Speaker 2", "name": None}
    assert "<v Speaker 2>" in app.webvtt_text(back)


def test_unsent_entry_carries_the_correction_without_its_old_story(saved):
    news_upload.enqueue(document(), JOB, CREATOR)
    entry_path = os.path.join(news_upload.OUTBOX, JOB + ".json")
    entry = json.load(open(entry_path, encoding="utf-8"))
    entry["article"] = {"title": "Anna Rice at the council"}
    news_upload._write_entry(entry_path, entry)

    app.apply_corrections(JOB, segments={0: "Ana Ruiz spoke at the council."},
                          output=str(saved))
    entry = json.load(open(entry_path, encoding="utf-8"))
    assert "article" not in entry
    assert entry["creator"] == CREATOR["id"] and entry["clientId"] == JOB
    assert entry["transcript"]["segments"][0]["text"] == "Ana Ruiz spoke at the council."
    assert entry["transcript"]["segments"][0]["machineText"] == "Anna Rice spoke at the council."
    assert entry["transcript"]["source"] == "local recording"
    assert "creator" not in entry["transcript"]


def test_a_correction_waits_for_the_upload_pass(saved):
    """A pass holds the outbox's lock while it writes a story; a correction
    made meanwhile lands after it, so the pass's story never overwrites it."""
    news_upload.enqueue(document(), JOB, CREATOR)
    entry_path = os.path.join(news_upload.OUTBOX, JOB + ".json")
    done = threading.Event()
    assert news_upload.LOCK.acquire(blocking=False)
    try:
        worker = threading.Thread(target=lambda: (app.apply_corrections(
            JOB, segments={0: "Ana Ruiz spoke."}, output=str(saved)), done.set()))
        worker.start()
        # The pass writes its story from the old transcript while it holds the lock.
        entry = json.load(open(entry_path, encoding="utf-8"))
        entry["article"] = {"title": "From the old text"}
        news_upload._write_entry(entry_path, entry)
        assert not done.is_set()
        assert "Anna Rice spoke" in read(saved, ".txt")
    finally:
        news_upload.LOCK.release()
    worker.join(30)
    assert done.is_set()
    entry = json.load(open(entry_path, encoding="utf-8"))
    assert "article" not in entry
    assert entry["transcript"]["segments"][0]["text"] == "Ana Ruiz spoke."


def test_held_entry_waits_for_the_reporter(saved):
    news_upload.hold(document(), JOB, CREATOR)
    assert news_upload.is_held(JOB)
    assert not os.path.exists(os.path.join(news_upload.OUTBOX, JOB + ".json"))
    app.apply_corrections(JOB, speakers={"Speaker 1": "Ana Ruiz"}, output=str(saved))
    held = json.load(open(os.path.join(news_upload.held_folder(), JOB + ".json"),
                          encoding="utf-8"))
    assert held["transcript"]["speakerNames"] == {"Speaker 1": "Ana Ruiz"}
    news_upload.send_for_review(JOB)
    assert not news_upload.is_held(JOB)
    queued = json.load(open(os.path.join(news_upload.OUTBOX, JOB + ".json"), encoding="utf-8"))
    assert queued == held
    with pytest.raises(RuntimeError, match="not held"):
        news_upload.send_for_review(JOB)


def test_hold_preference_and_the_question_before_transcribing_again(tmp_path):
    settings = str(tmp_path / "appearance.json")
    assert app.hold_for_review(settings) is False
    from desktop_ui import write_preference
    write_preference(settings, news_upload.HOLD_PREFERENCE, True)
    assert app.hold_for_review(settings) is True

    plain = app.again_question("Interview", "English", document())
    assert "corrected" not in plain
    corrected, _ = app.corrected_document(document(), segments={0: "Ana Ruiz spoke."})
    assert ".corrected-<UTC time>.json" in app.again_question("Interview", "English", corrected)
    kept = app.keep_corrected(corrected, JOB, str(tmp_path))
    name = os.path.basename(kept)
    assert name.startswith(JOB + ".corrected-") and name.endswith("Z.json")
    assert app.JOB_FILE.fullmatch(name) is None     # not a past job of its own
    assert json.load(open(kept, encoding="utf-8")) == corrected
    assert app.keep_corrected(document(), JOB, str(tmp_path)) is None
