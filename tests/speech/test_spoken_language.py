"""The transcript's language: settled on the first chunk that holds enough
speech, or chosen by the user; a recording without speech is "und" and is
never queued. Real French, Spanish and Russian speech through the app's
real worker and the real "base" model; the chunk rules with a stand-in
model."""

import json
import os
import queue
import threading
import time

import pytest

import app
import engine
import inference
import news_upload
import spoken_recordings as spoken
from speech_support import Lease, StandInSegment, run

needs_speech = pytest.mark.skipif(not spoken.available(),
                                  reason="asterisk-core-sounds-{fr,es,ru}(-wav) not installed")


def silence(folder, seconds):
    path = str(folder / f"silence-{seconds}.wav")
    run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
        "-t", str(seconds), "-c:a", "pcm_s16le", path)
    return path


def texts(document):
    return [segment["text"] for segment in document["segments"]]


# --- The chunk rules, with a stand-in model ---------------------------------------

@pytest.mark.parametrize("speech, settled, decoded, probability, asked, languages", [
    # speech kept per chunk (seconds) -> chunk that settles, calls decoded,
    # languages asked for, languages of the segments
    ([12, 12, 12, 5], 0, [0, 1, 2, 3], 0.97, [None] * 4,    # starts with speech; every
     ["en", "ja", "fr", "ru"]),                             # chunk sure of its own language
    ([0, 0, 12, 0], 2, [2, 4], 0.97, [None] * 4 + ["fr"],   # an intro of a minute; the last
     ["fr", "fr"]),                                         # chunk too short to be sure
    ([2.9, 0.5, 3.0, 12], 2, [2, 3], 0.97, [None] * 4,      # too little, then just enough
     ["fr", "ru"]),
    ([0, 0, 0, 0], None, [], None, [None] * 4, []),         # no speech anywhere
])
def test_language_is_settled_on_the_first_chunk_with_enough_speech(
        stand_in_model, tmp_path, speech, settled, decoded, probability, asked, languages):
    detected = ["en", "ja", "fr", "ru", "ru"]   # what detection says on each call
    model = stand_in_model(lambda index, samples: [StandInSegment(1, 2, f"chunk {index}")],
                           language=lambda index: detected[index],
                           speech=lambda index, samples: speech[min(index, 3)])
    document = engine.transcribe_file(silence(tmp_path, 100), "s.wav", "s")
    language = "und" if settled is None else detected[settled]
    assert document["language"] == language
    assert document["languageProbability"] == probability
    # Every chunk's language is detected on its own; one that is not sure
    # of another language than the settled one is decoded in that one.
    assert [options["language"] for _, options in model.calls] == asked
    # Chunks before it are never decoded, so they cost no decoding pass.
    assert model.decoded == decoded
    assert texts(document) == [f"chunk {index}" for index in decoded]
    assert [segment["language"] for segment in document["segments"]] == languages
    assert document["duration"] == 100


def test_speech_never_enough_to_settle_on_is_kept_in_its_best_guess(stand_in_model, tmp_path):
    """A short clip, or a few words in long silences: the chunks with speech
    are transcribed at the end in the language detected on the one with the
    most speech, and that detection's probability is shown."""
    speech, detected = [1, 2.5, 0, 2], ["en", "ja", "fr", "ru"]
    model = stand_in_model(lambda index, samples: [StandInSegment(1, 2, f"call {index}")],
                           language=lambda index: detected[index % 4], probability=0.41,
                           speech=lambda index, samples: speech[index % 4])
    document = engine.transcribe_file(silence(tmp_path, 100), "s.wav", "s")
    assert (document["language"], document["languageProbability"]) == ("ja", 0.41)
    assert [options["language"] for _, options in model.calls] == [None] * 4 + ["ja"] * 3
    # Nothing decoded in the first pass; then the three chunks with speech, in order.
    assert model.decoded == [4, 5, 6]
    assert [segment["start"] for segment in document["segments"]] == [1, 31, 91]


def test_a_chosen_language_goes_to_every_chunk(stand_in_model, tmp_path):
    model = stand_in_model(lambda index, samples: [StandInSegment(1, 2, f"chunk {index}")],
                           language="en", speech=lambda index, samples: 0)
    document = engine.transcribe_file(silence(tmp_path, 65), "s.wav", "s", language="es")
    assert [options["language"] for _, options in model.calls] == ["es", "es", "es"]
    assert model.decoded == [0, 1, 2]
    assert (document["language"], document["languageProbability"]) == ("es", None)
    assert texts(document) == ["chunk 0", "chunk 1", "chunk 2"]


@pytest.mark.parametrize("language", ["xx", "yue", "", "EN"])
def test_a_language_the_model_does_not_know_is_refused(stand_in_model, tmp_path, language):
    model = stand_in_model()
    with pytest.raises(ValueError, match="does not know the language"):
        engine.transcribe_file(silence(tmp_path, 5), "s.wav", "s", language=language)
    assert model.calls == []


def test_the_language_list_is_what_the_model_knows(whisper_base):
    """Every language token of the real model, each once, by name."""
    import tokenizers
    tokenizer = tokenizers.Tokenizer.from_file(os.path.join(whisper_base, "tokenizer.json"))
    from faster_whisper.tokenizer import _LANGUAGE_CODES
    known = [code for code in _LANGUAGE_CODES if tokenizer.token_to_id(f"<|{code}|>") is not None]
    codes = [code for code, _, _ in engine.SPOKEN_LANGUAGES]
    assert sorted(codes) == sorted(known) and len(codes) == len(set(codes)) == 99
    assert all(english and own for _, english, own in engine.SPOKEN_LANGUAGES)
    assert (engine.language_name("fr"), engine.language_name("ru")) == ("French", "Russian")


# --- Real speech through the real worker ---------------------------------------

def worker_transcript(path, language=None):
    lease = Lease()
    document = inference.transcribe(path, path, os.path.basename(path), lease,
                                    language=language)
    return document


# One intro per language keeps the run short; bench/spoken_language.py runs
# every language with every intro.
@pytest.mark.slow
@needs_speech
@pytest.mark.parametrize("language, intro", [("fr", "silence"), ("es", "tones"),
                                             ("ru", "noise")])
def test_speech_after_an_intro_keeps_its_language(speech_models, language, intro):
    reference = spoken.reference(language)
    control = worker_transcript(spoken.with_intro(language, None))
    trapped = worker_transcript(spoken.with_intro(language, intro))
    rates = [spoken.word_error_rate(reference, spoken.document_text(document))
             for document in (control, trapped)]
    print(f"{language} control {rates[0]:.3f}, after {intro} {rates[1]:.3f}")
    assert control["language"] == trapped["language"] == language
    assert rates[0] < 0.35
    assert rates[1] <= rates[0] + 0.05
    seconds = spoken.INTROS[intro][0]
    assert all(segment["start"] >= seconds - 1 for segment in trapped["segments"])
    assert all(0.5 < document["languageProbability"] <= 1 for document in (control, trapped))


@pytest.mark.slow
@needs_speech
def test_a_chosen_language_overrides_the_first_chunk(real_model_counted):
    """French in the first chunk, Spanish after it: detection would settle
    on French; with Spanish chosen, every chunk is transcribed as Spanish,
    and the French one is marked as possibly spoken in French."""
    path = spoken.joined("fr", "es")
    first = spoken.decoded(path)[:engine.CHUNK_SAMPLES]
    assert real_model_counted.model.detect_language(first, vad_filter=True)[0] == "fr"
    real_model_counted.reset()
    chosen = engine.transcribe_file(path, path, "joined", language="es")
    # one detection per chunk, for the mark only
    assert real_model_counted.detections == 2
    # every chunk, and every stretch decoded again, in Spanish
    assert [options["language"] for options in real_model_counted.options
            if options["beam_size"] == 1] == ["es", "es"]
    assert {options["language"] for options in real_model_counted.options} == {"es"}
    assert (chosen["language"], chosen["languageProbability"]) == ("es", None)
    spanish = " ".join(segment["text"] for segment in chosen["segments"]
                       if segment["start"] >= 30)
    print("Spanish part, chosen:", spanish)
    mark = "Possibly spoken in French; transcribed as Spanish."
    assert [mark in segment["reason"] for segment in chosen["segments"]] == [
        segment["start"] < 30 for segment in chosen["segments"]]
    assert spoken.word_error_rate(spoken.reference("es"), spanish) < 0.35


class CountingModel:
    """The real model, with its chunk calls, language detections and
    encoder passes (detection and decoding each run the encoder) counted."""

    def __init__(self, model):
        self.model = model
        self.reset()
        detect, encode = model.detect_language, model.encode

        def counted_detect(*args, **kwargs):
            self.detections += 1
            return detect(*args, **kwargs)

        def counted_encode(*args, **kwargs):
            self.encodes += 1
            return encode(*args, **kwargs)
        model.detect_language, model.encode = counted_detect, counted_encode

    def reset(self):
        self.options, self.detections, self.encodes = [], 0, 0

    def passes(self):
        return len(self.options), self.detections, self.encodes

    def transcribe(self, samples, **options):
        self.options.append(options)
        return self.model.transcribe(samples, **options)


@pytest.fixture
def real_model_counted(speech_models, monkeypatch):
    monkeypatch.delenv("OSTRELLE_MODEL_DIR", raising=False)
    monkeypatch.delenv("QUORVANE_DEVICE", raising=False)
    model = engine.get_model()
    counting = CountingModel(model)
    monkeypatch.setattr(engine, "get_model", lambda lease=None: counting)
    yield counting
    del model.detect_language, model.encode


@pytest.mark.slow
@needs_speech
def test_speech_from_the_start_costs_no_extra_pass(real_model_counted, monkeypatch):
    """Settling on speech makes the same model passes as settling on the
    first chunk when the recording starts with speech: one call per chunk,
    one detection, and the same segments."""
    path = spoken.speech("ru")
    document = engine.transcribe_file(path, path, "ru")
    passes = real_model_counted.passes()
    real_model_counted.reset()
    monkeypatch.setattr(engine, "LANGUAGE_SPEECH", 0)   # the first chunk decides
    first_chunk_rule = engine.transcribe_file(path, path, "ru")
    assert passes == real_model_counted.passes()
    # the window encoded for the detection is not encoded again for decoding
    assert passes == (1, 1, 1)
    assert document["language"] == "ru"
    assert document["segments"] == first_chunk_rule["segments"]


# --- No speech: kept as evidence, never queued -------------------------------------

class Uploads:
    def __init__(self):
        self.started = 0

    def start(self, assign=None):
        self.started += 1


@pytest.mark.slow
def test_a_silent_recording_is_saved_but_not_queued(speech_models, tmp_path, monkeypatch):
    monkeypatch.setattr(app, "OUTPUT", str(tmp_path / "transcripts"))
    events, uploads, lease = queue.Queue(), Uploads(), app.Progress()
    before = set(os.listdir(news_upload.OUTBOX)) if os.path.isdir(news_upload.OUTBOX) else set()
    app.run_job(events, uploads, lease, spoken.silent(), app.CREATORS[0])
    assert events.get_nowait()[:3] == (app.EventKind.LANGUAGE, app.NO_SPEECH, None)
    kind, text, path, _ = events.get_nowait()
    assert kind is app.EventKind.SAVED, text   # saved, not queued
    saved = json.loads(open(os.path.join(os.path.dirname(path), os.path.basename(path)[:-4]
                                         + ".json"), encoding="utf-8").read())
    assert (saved["language"], saved["segments"], saved["languageProbability"]) == ("und", [], None)
    assert text.endswith("Machine transcript. Speakers unverified.\nCreator label: "
                         + app.CREATORS[0]["name"] + " (not voice identification)\n\n")
    after = set(os.listdir(news_upload.OUTBOX)) if os.path.isdir(news_upload.OUTBOX) else set()
    assert after == before and uploads.started == 0
    assert lease.message == app.NO_SPEECH == "No speech was found in this recording."
    assert app.language_line(saved) == app.NO_SPEECH


# --- Again in another language ------------------------------------------------------

def past_job(output, source, state):
    """A finished job as the app leaves it: its three files, and its outbox
    entry waiting ("waiting", "written" with its article) or sent."""
    job_id = os.urandom(16).hex()
    creator = app.CREATORS[0]
    old = {"version": 1, "model": "faster-whisper / base / CPU int8", "language": "en",
           "duration": 23.2, "source": source, "title": "Buzon",
           "segments": [{"start": 0.0, "end": 5.0, "text": "You cannot answer this message.",
                         "review": False, "reason": "", "probability": 0.9}],
           "speakerAttribution": "unverified",
           "warnings": ["Machine transcript; check important quotes in the original audio.",
                        "Speakers are not identified."],
           "languageProbability": 0.62}
    app.save_result(old, job_id, creator, output=output)
    if state in ("waiting", "written"):
        news_upload.enqueue(old, job_id, creator)
    if state == "written":
        entry_path = os.path.join(news_upload.OUTBOX, job_id + ".json")
        entry = json.load(open(entry_path, encoding="utf-8"))
        entry["article"] = {"headline": "An English story"}
        news_upload._write_entry(entry_path, entry)
    if state == "sent":
        os.makedirs(news_upload.sent_records(), exist_ok=True)
        with open(os.path.join(news_upload.sent_records(), job_id + ".json"), "w") as record:
            json.dump({"clientId": job_id, "sentAt": "2026-12-15T10:00:00Z"}, record)
    return job_id, old


def job_files(output, job_id):
    return {extension: open(os.path.join(output, job_id + extension), encoding="utf-8").read()
            for extension in (".json", ".txt", ".srt")}


@pytest.mark.slow
@needs_speech
@pytest.mark.parametrize("state", ["written", "sent"])
def test_transcribed_again_in_the_chosen_language(speech_models, tmp_path, state):
    output = str(tmp_path / "transcripts")
    job_id, old = past_job(output, spoken.speech("es"), state)
    before = job_files(output, job_id)
    # An upload pass holds the outbox while it writes stories: the new
    # transcript waits for it, and nothing changes meanwhile.
    lease, done = app.Progress(), []
    with news_upload.LOCK:
        again = threading.Thread(target=lambda: done.append(
            app.transcribe_again(job_id, "es", lease, output=output)))
        again.start()
        deadline = time.monotonic() + 300
        while lease.message != "Waiting for the current upload to finish":
            assert again.is_alive() and time.monotonic() < deadline
            time.sleep(0.1)
        assert job_files(output, job_id) == before
    again.join(60)
    [(text, text_path)] = done
    files = job_files(output, job_id)
    new = json.loads(files[".json"])
    assert (new["language"], new["languageProbability"]) == ("es", None)
    assert new["creator"] == app.CREATORS[0] and new["title"] == "Buzon"
    assert files[".txt"] == text and text_path == os.path.join(output, job_id + ".txt")
    assert spoken.word_error_rate(spoken.reference("es"), spoken.document_text(new)) < 0.35
    assert app.language_line(new) == "Language: Spanish (chosen)"
    assert [name for name in os.listdir(output) if not name.startswith(job_id)] == []
    entry_path = os.path.join(news_upload.OUTBOX, job_id + ".json")
    if state == "sent":
        assert not os.path.exists(entry_path)   # what was sent stays sent
    else:
        entry = json.load(open(entry_path, encoding="utf-8"))
        # the story written from the old transcript goes with it
        assert "article" not in entry
        assert entry["transcript"]["segments"] == new["segments"]
        assert entry["transcript"]["source"] == "local recording"
        os.remove(entry_path)


@pytest.mark.slow
def test_a_failed_second_transcription_changes_nothing(speech_models, tmp_path):
    output = str(tmp_path / "transcripts")
    broken = tmp_path / "broken.wav"
    broken.write_bytes(b"RIFF, but not a recording")
    job_id, old = past_job(output, str(broken), "waiting")
    before = job_files(output, job_id)
    entry_path = os.path.join(news_upload.OUTBOX, job_id + ".json")
    entry = open(entry_path, encoding="utf-8").read()
    with pytest.raises(RuntimeError, match="^Transcription failed"):
        app.transcribe_again(job_id, "es", app.Progress(), output=output)
    assert job_files(output, job_id) == before
    assert open(entry_path, encoding="utf-8").read() == entry
    assert sorted(os.listdir(output)) == sorted(job_id + e for e in (".json", ".txt", ".srt"))
    os.remove(entry_path)


def test_again_needs_the_recording(tmp_path):
    output = str(tmp_path / "transcripts")
    gone = str(tmp_path / "gone.wav")
    job_id, _ = past_job(output, gone, None)
    with pytest.raises(RuntimeError) as failure:
        app.transcribe_again(job_id, "fr", app.Progress(), output=output)
    assert str(failure.value) == app.RECORDING_GONE.format(gone)
