"""Real human voices through the real worker, against the speech library
called once on the whole file: chunks cut in pauses lose no words, and a
second language comes back in its own words. The recordings are recorded
voice prompts (tools/passage_recordings.py) whose texts and times are known.
bench/chunk_cuts.py measures more cases (noise, repeats, a third pair)."""

import os

import pytest

import inference
from speech_support import Lease
import passage_recordings as passages
import spoken_recordings as spoken

needs_speech = pytest.mark.skipif(not spoken.available(),
                                  reason="the Debian voice prompt packages are not installed")
BOUNDARY = "Near a processing boundary; check the surrounding audio."
NOT_TRANSCRIBED = "(speech not transcribed)"


def worker(path):
    return inference.transcribe(path, path, os.path.basename(path), Lease(), speakers="off")


def text(document, start=0.0, end=float("inf")):
    return " ".join(segment["text"] for segment in document["segments"]
                    if start <= (segment["start"] + segment["end"]) / 2 < end
                    and segment["text"] != NOT_TRANSCRIBED)


@pytest.fixture(scope="module")
def library_model(whisper_base):
    from faster_whisper import WhisperModel
    return WhisperModel(whisper_base, device="cpu", compute_type="int8", cpu_threads=2)


@pytest.fixture(scope="module")
def one_call(library_model):
    """The library once over the whole file, with the worker's options."""
    model = library_model

    def transcribe(path):
        found, _ = model.transcribe(spoken.decoded(path), beam_size=1, word_timestamps=True,
                                    vad_filter=True, condition_on_previous_text=False,
                                    hallucination_silence_threshold=2, initial_prompt=None)
        return " ".join(segment.text.strip() for segment in found)
    return transcribe


@pytest.mark.slow
@needs_speech
@pytest.mark.parametrize("language", ["fr", "es"])
def test_pauses_at_the_cuts_cost_no_words(speech_models, one_call, language):
    recording = passages.build(f"pauses-{language}", [(language, 180)])
    assert recording.duration >= 180
    document = worker(recording.path)
    ours = spoken.word_error_rate(recording.text, text(document))
    reference = spoken.word_error_rate(recording.text, one_call(recording.path))
    print(f"{language}: word error rate {ours:.3f}, one call {reference:.3f}")
    assert ours <= reference + 0.01
    assert document["languages"][0]["language"] == language
    # A cut falls in speech only where the last 5 s before the limit hold no
    # pause: inside one of the long prompts.
    long_prompts = [(a, b) for a, b, _, _ in recording.spans if b - a > 4]
    for segment in document["segments"]:
        if BOUNDARY in segment["reason"]:
            assert any(a - 2 < segment["end"] and segment["start"] < b + 2
                       for a, b in long_prompts), segment


@pytest.mark.slow
@needs_speech
@pytest.mark.parametrize("first, second", [
    ("fr", "es"), ("es", "fr")])
def test_each_half_in_its_own_language(speech_models, first, second):
    halves = [passages.build(f"half-{language}", [(language, 60)]) for language in (first, second)]
    recording = passages.joined(*halves)
    cut = halves[0].duration
    document = worker(recording.path)
    for index, (half, start, end) in enumerate(((halves[0], 0, cut), (halves[1], cut, 1e9))):
        joined = spoken.word_error_rate(half.text, text(document, start, end))
        alone = spoken.word_error_rate(half.text, text(worker(half.path)))
        print(f"{first}->{second} half {index + 1}: {joined:.3f}, alone {alone:.3f}")
        assert joined <= alone + 0.05
    assert [entry["language"] for entry in document["languages"]] == [first, second]
    assert {segment["language"] for segment in document["segments"]
            if segment["start"] > cut + 1} == {second}


@pytest.mark.slow
@needs_speech
def test_a_segment_across_the_switch_is_checked_piece_by_piece(library_model):
    """On some processors the chunk holding the switch from French to
    Spanish comes back as one segment across it, transcribed in French. Such
    a segment, made here from the real model's words for the last French
    and first Spanish prompts, is checked between its pauses: the Spanish
    part comes back in Spanish words."""
    import engine
    halves = [passages.build(f"half-{language}", [(language, 60)]) for language in ("fr", "es")]
    recording = passages.joined(*halves)
    switch = halves[0].duration
    french = [span for span in recording.spans if span[1] < switch][-3:]
    spanish = [span for span in recording.spans if span[0] > switch][:3]
    start, end = french[0][0] - 0.3, spanish[-1][1] + 0.3
    samples = spoken.decoded(recording.path)[int(start * 16000):int(end * 16000)]
    found, _ = library_model.transcribe(samples, language="fr", beam_size=1,
                                        word_timestamps=True, vad_filter=True,
                                        condition_on_previous_text=False)
    words = [word for segment in found for word in segment.words]
    across = engine._Segment({"start": start + words[0].start, "end": start + words[-1].end,
                              "text": "".join(word.word for word in words).strip(),
                              "review": False, "reason": "", "probability": None,
                              "language": "fr"}, words, start)
    across["words"] = [engine._word_record(word) for word in across.words]
    transcript = engine._ChunkedTranscript(library_model, Lease(), None)
    transcript.language, transcript.heard = "fr", "es"
    records = transcript._passages_in_their_languages(samples, start, "fr", [across])

    def said(language, reference):
        return spoken.word_error_rate(" ".join(span[2] for span in reference), " ".join(
            record["text"] for record in records if record["language"] == language))
    print(f"French part {said('fr', french):.3f}, Spanish part {said('es', spanish):.3f}")
    # the base model's own errors on these prompts decoded alone: 0.12 and 0.13
    assert said("es", spanish) <= 0.3 and said("fr", french) <= 0.2
    assert all(record["language"] == ("es" if record["start"] > switch else "fr")
               for record in records)
