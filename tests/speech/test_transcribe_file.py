"""Chunked transcription: real speech through the real base model, and the
chunking, limit and review rules with a stand-in model where the real one
would only make the test slow."""

import json
import os
import re
import types

import pytest

import engine
from speech_support import StandInSegment, Lease, duration, run
from word_errors import error_rate

BOUNDARY = "Near a processing boundary; check the surrounding audio."


def words(text):
    text = text.lower().replace("-", " ").replace("mr.", "mister")
    return re.findall(r"[a-z']+", text)


def word_error_rate(reference, hypothesis):
    return error_rate(words(reference), words(hypothesis))


class SpyModel:
    """The real model, with each chunk's length and options recorded."""

    def __init__(self, model):
        self.model = model
        self.calls = []

    def transcribe(self, samples, **options):
        self.calls.append((len(samples), dict(options)))
        return self.model.transcribe(samples, **options)


@pytest.fixture
def real_model(speech_models, monkeypatch):
    monkeypatch.delenv("OSTRELLE_MODEL_DIR", raising=False)
    monkeypatch.delenv("QUORVANE_DEVICE", raising=False)
    spy = SpyModel(engine.get_model())
    monkeypatch.setattr(engine, "get_model", lambda lease=None: spy)
    return spy


def check_document(document, source, title, length):
    assert list(document) == ["version", "model", "language", "duration", "source", "title",
                              "segments", "speakerAttribution", "warnings",
                              "languageProbability", "languages"]
    assert document["version"] == 1
    assert document["model"] == f"faster-whisper / {engine.MODEL_NAME} / CPU int8"
    assert (document["source"], document["title"]) == (source, title)
    assert document["speakerAttribution"] == "unverified"
    assert document["warnings"] == ["Machine transcript; check important quotes in the original audio.",
                                    "Speakers are not identified."]
    previous = 0
    for segment in document["segments"]:
        assert list(segment) == ["start", "end", "text", "review", "reason", "probability",
                                 "language", "words"]
        for word in segment["words"]:
            assert segment["start"] - 0.01 <= word["start"] <= word["end"] <= segment["end"] + 0.01
            assert word["probability"] == round(word["probability"], 4)
        if segment["words"]:
            # the words as the model wrote them, leading blanks included
            assert "".join(word["word"] for word in segment["words"]).strip() == segment["text"]
        assert previous <= segment["start"] <= segment["end"] <= length + 0.01
        assert segment["text"] and segment["text"] == segment["text"].strip()
        assert segment["review"] == bool(segment["reason"])
        previous = segment["start"]
    json.dumps(document)


@pytest.mark.slow
def test_real_recording_in_a_video_container(real_model, recordings, tmp_path):
    video = str(tmp_path / "reading.mp4")
    run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
        "-i", recordings.libri, "-shortest", "-c:v", "libx264", "-c:a", "aac", video)
    lease = Lease()
    document = engine.transcribe_file(video, "https://youtu.be/x", "Reading", lease)
    check_document(document, "https://youtu.be/x", "Reading", duration(video))
    assert document["language"] == "en"
    assert document["duration"] == pytest.approx(24.73, abs=0.1)
    text = " ".join(segment["text"] for segment in document["segments"])
    error_rate = word_error_rate(recordings.libri_text, text)
    print(f"word error rate {error_rate:.3f}: {text}")
    assert error_rate < 0.25
    assert len(real_model.calls) == 1
    assert lease.messages == ["Transcribing from 0 min"]


@pytest.mark.slow
def test_forty_five_seconds_are_cut_in_a_pause_without_boundary_marks(real_model, recordings):
    """A reading, then another voice from 24.7 s: the first chunk ends in a
    pause before 30 s, and the audio after its last finished word opens the
    second, so every sentence comes out once and no segment is marked as
    cut."""
    lease = Lease()
    document = engine.transcribe_file(recordings.forty_five, "a.wav", "a", lease)
    check_document(document, "a.wav", "a", 45)
    first, second = (length for length, _ in real_model.calls)
    assert 25 * 16000 <= first < 480000 and first + second >= 45 * 16000
    for _, options in real_model.calls:
        assert {key: options[key] for key in options if key != "language"} == {
            "beam_size": 1, "word_timestamps": True, "vad_filter": True,
            "condition_on_previous_text": False, "hallucination_silence_threshold": 2,
            "initial_prompt": None}
        assert options["language"] is None   # each chunk's language is detected
    assert document["duration"] == 45 and document["languages"] == [
        {"language": "en", "seconds": pytest.approx(35, abs=2)}]
    assert not any(BOUNDARY in segment["reason"] for segment in document["segments"])
    text = " ".join(segment["text"] for segment in document["segments"]).lower()
    for sentence in ("he might even have been made amiable himself",
                     "fishing boats will leave the", "a little rain may fall"):
        assert text.count(sentence) == 1, text
    assert lease.messages == ["Transcribing from 0 min", "Transcribing from 0 min"]


@pytest.mark.slow
def test_silence_gives_no_segments_and_its_length(real_model, recordings):
    document = engine.transcribe_file(recordings.silence, "s.wav", "s")
    assert document["segments"] == []
    assert document["duration"] == 40
    assert len(real_model.calls) == 2


@pytest.mark.slow
def test_language_is_detected_and_kept(real_model, tmp_path):
    speech = str(tmp_path / "de.wav")
    run("espeak-ng", "-v", "de", "-s", "140", "-w", speech,
        "Der Wetterbericht für die Küste verspricht einen ruhigen Morgen mit leichtem Wind. "
        "Die Fischerboote verlassen den Hafen vor Sonnenaufgang und kehren am Mittag zurück.")
    document = engine.transcribe_file(speech, "de.wav", "Küste")
    assert document["language"] == "de"
    text = " ".join(segment["text"] for segment in document["segments"]).lower()
    assert "hafen" in text and "morgen" in text
    assert document["title"] == "Küste"


# --- Decoding and chunking, with a stand-in model ---------------------------

def silence(folder, seconds, name=None, rate=16000, codec="pcm_s16le", ext="wav"):
    path = str(folder / (name or f"silence-{seconds}.{ext}"))
    run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"anullsrc=r={rate}:cl=mono",
        "-t", str(seconds), "-c:a", codec, path)
    return path


@pytest.mark.parametrize("seconds, chunks", [
    (45, [480000, 240000]),
    (20, [320000]),
    (30, [480000]),
    (61.5, [480000, 480000, 24000]),
])
def test_chunks_cover_the_recording(stand_in_model, tmp_path, seconds, chunks):
    model = stand_in_model()
    document = engine.transcribe_file(silence(tmp_path, seconds), "s", "t")
    assert [length for length, _ in model.calls] == chunks
    assert document["duration"] == seconds
    assert document["language"] == "en"


def test_segments_are_placed_at_their_chunk_and_marked_near_boundaries(stand_in_model, tmp_path):
    answers = {
        0: [StandInSegment(0.5, 3.0, " first "), StandInSegment(27.0, 28.0),
            StandInSegment(27.5, 28.02)],
        1: [StandInSegment(1.98, 4.0, "second"), StandInSegment(2.0, 5.0, "third")],
    }
    # speech through the last seconds of the first chunk: no pause to cut in
    model = stand_in_model(lambda index, samples: answers[index], language="de",
                           stretches=lambda samples: [(0, len(samples) / 16000)]
                           if len(samples) <= engine.PAUSE_SPAN * 16000 else [])
    document = engine.transcribe_file(silence(tmp_path, 45), "s", "t")
    segments = document["segments"]
    assert [(s["start"], s["end"]) for s in segments] == [
        (0.5, 3.0), (27.0, 28.0), (27.5, 28.02), (31.98, 34.0), (32.0, 35.0)]
    assert [BOUNDARY in s["reason"] for s in segments] == [False, False, True, True, False]
    assert segments[0]["text"] == "first"
    # each chunk's language is detected on its own; the first one settles
    # the recording's
    assert [options["language"] for _, options in model.calls] == [None, None]
    assert document["language"] == "de"


def test_a_short_file_is_one_chunk_without_the_start_rule(stand_in_model, tmp_path):
    stand_in_model(lambda index, samples: [StandInSegment(0.0, 1.0), StandInSegment(1.0, 2.0)])
    document = engine.transcribe_file(silence(tmp_path, 5), "s", "t")
    assert [s["review"] for s in document["segments"]] == [False, False]


FIRST, SECOND, THIRD, FOURTH = (
    "One or more words have low model confidence.", "Low confidence in this passage.",
    "Possible silence or background sound.", "Possible repeated or hallucinated text.")


@pytest.mark.parametrize("segment, reasons, probability", [
    (StandInSegment(5, 6, probabilities=(0.9, 0.54999)), [FIRST], 0.55),
    (StandInSegment(5, 6, probabilities=(0.55, 0.98765)), [], 0.55),
    (StandInSegment(5, 6, probabilities=()), [], None),
    (StandInSegment(5, 6, avg_logprob=-0.81), [SECOND], 0.9),
    (StandInSegment(5, 6, avg_logprob=-0.8), [], 0.9),
    (StandInSegment(5, 6, no_speech_prob=0.41), [THIRD], 0.9),
    (StandInSegment(5, 6, no_speech_prob=0.4), [], 0.9),
    (StandInSegment(5, 6, compression_ratio=2.41), [FOURTH], 0.9),
    (StandInSegment(5, 6, compression_ratio=2.4), [], 0.9),
    (StandInSegment(27, 29, probabilities=(0.1,), avg_logprob=-2, no_speech_prob=0.9,
                 compression_ratio=3), [FIRST, SECOND, THIRD, FOURTH], 0.1),
])
def test_review_reasons(stand_in_model, tmp_path, segment, reasons, probability):
    stand_in_model(lambda index, samples: [segment])
    [record] = engine.transcribe_file(silence(tmp_path, 3), "s", "t")["segments"]
    assert record["reason"] == " ".join(reasons)
    assert record["review"] == bool(reasons)
    assert record["probability"] == probability


def test_empty_segments_are_skipped_and_duration_follows_the_last_segment(stand_in_model, tmp_path):
    stand_in_model(lambda index, samples: [StandInSegment(0, 1, "  "), StandInSegment(1, 4.25, "late")])
    document = engine.transcribe_file(silence(tmp_path, 3), "s", "t")
    assert [s["text"] for s in document["segments"]] == ["late"]
    assert document["duration"] == 4.25


def test_more_than_50000_segments(stand_in_model, tmp_path):
    path = silence(tmp_path, 1)
    many = lambda count: lambda index, samples: (StandInSegment(0, 0.5) for _ in range(count))
    # a second of speech is too little to tell the language: chosen here
    stand_in_model(many(50000))
    assert len(engine.transcribe_file(path, "s", "t", language="en")["segments"]) == 50000
    stand_in_model(many(50001))
    with pytest.raises(RuntimeError, match="^Transcript is too long. Split the recording into smaller files.$"):
        engine.transcribe_file(path, "s", "t", language="en")


def test_no_audio_track(stand_in_model, tmp_path):
    video = str(tmp_path / "silent-film.mp4")
    run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=5", "-t", "1",
        "-c:v", "libx264", video)
    model = stand_in_model()
    with pytest.raises(RuntimeError, match="^No audio track was found in this file.$"):
        engine.transcribe_file(video, "s", "t")
    assert model.calls == []


@pytest.mark.parametrize("ext, codec", [
    ("mp4", "aac"), ("mkv", "libvorbis"), ("webm", "libopus"), ("mp3", "libmp3lame"),
    ("m4a", "aac"), ("ogg", "libvorbis"), ("flac", "flac"), ("opus", "libopus"), ("wav", "pcm_s16le"),
])
def test_containers_decode_to_16k_mono(stand_in_model, recordings, tmp_path, ext, codec):
    path = str(tmp_path / f"reading.{ext}")
    rate = "48000" if codec == "libopus" else "44100"
    run("ffmpeg", "-v", "error", "-i", recordings.libri, "-ac", "2", "-ar", rate, "-c:a", codec, path)
    seen = []
    stand_in_model(lambda index, samples: seen.append(samples) or [])
    document = engine.transcribe_file(path, "s", "t")
    assert document["duration"] == pytest.approx(24.73, abs=0.06)
    [samples] = seen
    assert samples.dtype.name == "float32" and samples.ndim == 1
    assert 0.05 < abs(samples).max() <= 1.0


def test_lease_is_checked_while_decoding(stand_in_model, tmp_path):
    model = stand_in_model()
    lease = Lease()
    lease.cancel_after = 3
    with pytest.raises(RuntimeError, match="^Transcription cancelled"):
        engine.transcribe_file(silence(tmp_path, 90), "s", "t", lease)
    assert model.calls == []


def test_progress_names_the_chunk_minute(stand_in_model, tmp_path):
    stand_in_model()
    lease = Lease()
    engine.transcribe_file(silence(tmp_path, 95), "s", "t", lease)
    assert lease.messages == ["Transcribing from 0 min", "Transcribing from 0 min",
                              "Transcribing from 1 min", "Transcribing from 1 min"]


# --- The 24-hour limit --------------------------------------------------------

@pytest.fixture(scope="session")
def long_silence(tmp_path_factory):
    """Silent FLAC files of exactly 24 hours, one sample more, and 86430 s,
    joined from hour-long pieces with large frames so they decode fast."""
    folder = tmp_path_factory.mktemp("long")
    def piece(name, seconds):
        path = str(folder / name)
        run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
            "-t", seconds, "-c:a", "flac", "-compression_level", "0", "-frame_size", "65535", path)
        return path
    hour, sample, half_minute = piece("hour.flac", "3600"), piece("sample.flac", "0.0000625"), \
        piece("half.flac", "30")
    files = {}
    for name, tail in (("day", []), ("day-and-a-sample", [sample]), ("day-and-30s", [half_minute])):
        listing = folder / f"{name}.txt"
        listing.write_text("".join(f"file '{p}'\n" for p in [hour] * 24 + tail))
        files[name] = str(folder / f"{name}.flac")
        run("ffmpeg", "-v", "error", "-f", "concat", "-safe", "0", "-i", str(listing),
            "-c", "copy", files[name])
    return files


TOO_LONG = "^Split recordings longer than 24 hours into smaller files.$"


def test_a_whole_day_is_transcribed(stand_in_model, long_silence):
    model = stand_in_model()
    document = engine.transcribe_file(long_silence["day"], "s", "t")
    assert document["duration"] == 86400
    assert len(model.calls) == 2880


@pytest.mark.parametrize("name, chunks", [("day-and-a-sample", 2880), ("day-and-30s", 2881)])
def test_longer_than_a_day_fails(stand_in_model, long_silence, name, chunks):
    model = stand_in_model()
    with pytest.raises(RuntimeError, match=TOO_LONG):
        engine.transcribe_file(long_silence[name], "s", "t")
    # one sample more fails after decoding, before its last short chunk;
    # 30 s more fails as soon as the chunk that starts at 86400 is done
    assert len(model.calls) == chunks


# --- The speech model ---------------------------------------------------------

class Recorder:
    def __init__(self):
        self.created, self.downloads = [], []

    def model(self, folder, **options):
        self.created.append((folder, options))
        return types.SimpleNamespace(folder=folder)

    def download(self, folder, lease=None, name=None):
        self.downloads.append((name or engine.MODEL_NAME, folder))
        os.makedirs(folder, exist_ok=True)
        open(os.path.join(folder, "model.bin"), "wb").close()


@pytest.mark.parametrize("env, options", [
    ({}, {"device": "cpu", "compute_type": "int8", "cpu_threads": 2}),
    ({"QUORVANE_DEVICE": "cuda", "QUORVANE_CPU_THREADS": "4"},
     {"device": "cuda", "compute_type": "int8_float16", "cpu_threads": 4}),
    ({"QUORVANE_CPU_THREADS": "0"}, {"device": "cpu", "compute_type": "int8", "cpu_threads": 1}),
    ({"QUORVANE_CPU_THREADS": "64"}, {"device": "cpu", "compute_type": "int8", "cpu_threads": 8}),
])
def test_model_options_come_from_the_environment(monkeypatch, tmp_path, env, options):
    import faster_whisper
    recorder = Recorder()
    monkeypatch.setattr(faster_whisper, "WhisperModel", recorder.model)
    monkeypatch.setattr(engine, "download_speech_model", recorder.download)
    monkeypatch.setattr(engine, "_model", None)
    for name in ("QUORVANE_DEVICE", "QUORVANE_CPU_THREADS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("OSTRELLE_MODEL_DIR", str(tmp_path / "model"))
    lease = Lease()
    model = engine.get_model(lease)
    assert engine.get_model() is model and engine.get_model(lease) is model
    assert recorder.created == [(str(tmp_path / "model"), options)]
    assert lease.messages == ["Loading local speech model"]


def test_model_is_downloaded_only_when_model_bin_is_missing(monkeypatch, tmp_path):
    import faster_whisper
    recorder = Recorder()
    monkeypatch.setattr(faster_whisper, "WhisperModel", recorder.model)
    monkeypatch.setattr(engine, "download_speech_model", recorder.download)
    monkeypatch.delenv("OSTRELLE_MODEL_DIR", raising=False)
    monkeypatch.setattr(engine, "ROOT", str(tmp_path))
    monkeypatch.setattr(engine, "MODEL_NAME", "base")
    monkeypatch.setattr(engine, "_model", None)
    engine.get_model()
    folder = str(tmp_path / "models" / "base")
    assert recorder.downloads == [("base", folder)]
    monkeypatch.setattr(engine, "_model", None)
    engine.get_model()
    assert len(recorder.downloads) == 1 and len(recorder.created) == 2
    # a folder named model.bin is not a model
    os.remove(os.path.join(folder, "model.bin"))
    os.mkdir(os.path.join(folder, "model.bin"))
    monkeypatch.setattr(engine, "_model", None)
    with pytest.raises(OSError):
        engine.get_model()
    assert len(recorder.downloads) == 2
