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
def one_call(whisper_base):
    """The library once over the whole file, with the worker's options."""
    from faster_whisper import WhisperModel
    model = WhisperModel(whisper_base, device="cpu", compute_type="int8", cpu_threads=2)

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
    pytest.param("fr", "es", marks=pytest.mark.xfail(
        strict=False, reason="the chunk with the switch can come out as one segment "
                             "across it, which the passage check cannot split")),
    ("es", "fr")])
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
