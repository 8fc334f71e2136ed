"""Where chunks are cut and how every stretch of speech is accounted for,
with a stand-in speech detector and model that hear tone bursts as words:
a burst of a loud tone is a word the model transcribes, a quieter one a
word only the second, wider decoding catches, a faint one a word no
decoding catches."""

import wave

import numpy
import pytest

import engine
from speech_support import Lease

RATE = 16000
BOUNDARY = "Near a processing boundary; check the surrounding audio."
LOUD, QUIET, FAINT = 0.3, 0.1, 0.05


def recording(folder, bursts, length, name="bursts.wav"):
    """A WAV file of `length` seconds of silence with tone bursts at
    (start, end, amplitude) seconds."""
    samples = numpy.zeros(int(length * RATE), numpy.float32)
    for start, end, amplitude in bursts:
        a, b = int(start * RATE), int(end * RATE)
        samples[a:b] = amplitude * numpy.sin(2 * numpy.pi * 440 * numpy.arange(b - a) / RATE)
    path = str(folder / name)
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes((samples * 32767).astype("<i2").tobytes())
    return path


def heard(samples, floor=0.02):
    """(start, end, loudness) seconds of the bursts in the samples, from the
    peaks of 10 ms frames."""
    frames = len(samples) // 160
    peaks = numpy.abs(samples[:frames * 160]).reshape(frames, 160).max(axis=1)
    runs, start = [], None
    for index, peak in enumerate(numpy.append(peaks, 0)):
        if peak > floor and start is None:
            start = index
        elif peak <= floor and start is not None:
            runs.append((start / 100, index / 100, float(peaks[start:index].max())))
            start = None
    return runs


def detector(samples):
    """The stand-in speech detector: bursts, joined across gaps shorter
    than the real detector's shortest silence."""
    stretches = []
    for start, end, _ in heard(samples):
        if stretches and start - stretches[-1][1] < 0.16:
            stretches[-1] = (stretches[-1][0], end)
        else:
            stretches.append((start, end))
    return stretches


class Word:
    def __init__(self, start, end, text, probability=0.9):
        self.start, self.end, self.word, self.probability = start, end, text, probability


class Segment:
    def __init__(self, words):
        self.words = words
        self.start, self.end = words[0].start, words[-1].end
        self.text = "".join(word.word for word in words)
        self.avg_logprob, self.no_speech_prob, self.compression_ratio = -0.2, 0.01, 1.2


def answer(model):
    """The stand-in model's answer: each burst loud enough for the decoding
    asked for is a word (named by its loudness), five words a segment."""
    def segments(index, samples):
        wide = model.calls[index][1].get("beam_size") == 5
        words = [Word(start, end, " loud" if peak > 0.2 else " quiet")
                 for start, end, peak in heard(samples)
                 if peak > (0.07 if wide else 0.2)]
        return [Segment(words[i:i + 5]) for i in range(0, len(words), 5)]
    return segments


@pytest.fixture
def tones(stand_in_model):
    model = stand_in_model(stretches=detector)
    model.answer = answer(model)
    return model


def steady(start, end, word=0.5, gap=0.1, amplitude=LOUD):
    """Bursts from `start` to `end` with gaps too short to be pauses."""
    count = int((end - start + gap) / (word + gap) + 1e-9)
    return [(round(start + n * (word + gap), 3), round(start + n * (word + gap) + word, 3),
             amplitude) for n in range(count)]


def times(items):
    """Start and end of each word record or burst, in one flat list."""
    pairs = [(item["start"], item["end"]) if isinstance(item, dict) else item[:2]
             for item in items]
    return [time for pair in pairs for time in pair]


def transcribed(folder, bursts, length):
    return engine.transcribe_file(recording(folder, bursts, length), "s", "t", Lease())


def chunk_lengths(model):
    return [round(samples / RATE, 2) for samples, options in model.calls
            if options.get("beam_size") == 1]


@pytest.mark.parametrize("bursts, length, chunks, cut_in_speech", [
    # a pause of 0.5 s just before the limit: cut in its middle, no mark
    (steady(0, 29.3) + steady(29.8, 40), 40, [29.55, 10.45], None),
    # the only pause 10 s before the limit is too far back: cut at the
    # limit, in speech; the segments touching the cut are marked
    (steady(0, 19.5) + steady(20.4, 45), 45, [30.0, 15.0], 30),
    # no pause at all
    (steady(0, 45), 45, [30.0, 15.0], 30),
    # speech to the very end of the file is no cut
    (steady(0, 20), 20, [20.0], None),
    # several pauses in the last seconds: the longest one wins
    (steady(0, 26) + steady(26.4, 27.5) + steady(28.3, 29.7) + steady(29.9, 35), 35,
     [27.9, 7.1], None),
])
def test_chunks_end_in_the_longest_pause_before_the_limit(tones, tmp_path, bursts, length,
                                                          chunks, cut_in_speech):
    document = transcribed(tmp_path, bursts, length)
    assert chunk_lengths(tones) == pytest.approx(chunks, abs=0.03)
    # only the segments within 2 s of a cut in speech are marked
    for segment in document["segments"]:
        near = cut_in_speech is not None and (segment["start"] < cut_in_speech + 2
                                              and segment["end"] > cut_in_speech - 2)
        assert (BOUNDARY in segment["reason"]) == near, segment
    # every burst is a word, once, at its own time
    words = [w for s in document["segments"] for w in s["words"]]
    if cut_in_speech is None:
        assert times(words) == pytest.approx(times(bursts), abs=0.011)


def test_absolute_times_across_many_cuts(tones, tmp_path):
    """Five minutes of speech with pauses of 0.3 to 1 s at uneven places:
    every word once, at its own time in the recording, all in chunks of at
    most 30 s that end in pauses."""
    generator = numpy.random.default_rng(34)
    bursts, position = [], 0.5
    while position < 295:
        run = generator.uniform(2, 4.5)   # a pause in every 5 s
        bursts += steady(position, min(position + run, 298))
        position = bursts[-1][1] + generator.uniform(0.3, 1.0)
    document = transcribed(tmp_path, bursts, 300)
    lengths = chunk_lengths(tones)
    assert max(lengths) <= 30 and sum(lengths) == pytest.approx(300, abs=0.01)
    assert len(lengths) in range(10, 13)
    words = [w for s in document["segments"] for w in s["words"]]
    assert times(words) == pytest.approx(times(bursts), abs=0.011)
    assert not any(s["review"] for s in document["segments"])
    assert document["languages"] == [{"language": "en", "seconds": pytest.approx(
        sum(s["end"] - s["start"] for s in document["segments"]), abs=0.1)}]


NOT_TRANSCRIBED = "Speech was heard here but not transcribed; listen to the recording."


@pytest.mark.parametrize("hole, text, placeholder", [
    (QUIET, " quiet", False),     # the second decoding fills it
    (FAINT, None, True),          # nothing does: marked
])
def test_uncovered_speech_is_decoded_again_or_marked(tones, tmp_path, hole, text, placeholder):
    bursts = steady(1, 8) + steady(9, 12, amplitude=hole) + steady(13, 18)
    document = transcribed(tmp_path, bursts, 20)
    wide = [options for _, options in tones.calls if options.get("beam_size") == 5]
    assert len(wide) == 1 and wide[0]["temperature"] == 0.0
    segments = document["segments"]
    assert [s["start"] for s in segments] == sorted(s["start"] for s in segments)
    middle = [s for s in segments if 8.5 < s["start"] < 12.5]
    assert middle
    if placeholder:
        [mark] = middle
        assert mark == {"start": pytest.approx(9, abs=0.05), "end": pytest.approx(11.9, abs=0.05),
                        "text": "(speech not transcribed)", "review": True,
                        "reason": NOT_TRANSCRIBED, "probability": None, "language": "en",
                        "words": []}
    else:
        assert all(w["word"] == text for s in middle for w in s["words"])
        assert sum(len(s["words"]) for s in middle) == len(steady(9, 12))
        assert not any(s["review"] for s in segments)


def test_short_speech_and_pauses_inside_words_need_no_second_decoding(tones, tmp_path):
    """A faint word under 1.5 s is below the stretch that must be covered."""
    document = transcribed(tmp_path, steady(1, 8) + [(8.5, 9.6, FAINT)] + steady(10, 14), 15)
    assert [options.get("beam_size") for _, options in tones.calls] == [1]
    assert all(s["text"] != "(speech not transcribed)" for s in document["segments"])


def test_the_text_file_and_window_lines_show_speech_not_transcribed(tones, tmp_path):
    import app
    document = transcribed(tmp_path, steady(1, 8) + steady(9, 12, amplitude=FAINT), 14)
    text = app.transcript_text(document)
    assert "] [CHECK AUDIO] (speech not transcribed)" in text
    [line] = [line for line in app.transcript_lines(document) if line[3].startswith("(")]
    assert line[2] is True and line[4] == NOT_TRANSCRIBED


@pytest.mark.parametrize("heard, probability, marked", [
    ("nl", 0.95, True),     # sure of another language: marked, still in the chosen one
    ("nl", 0.6, False),     # not sure enough
    ("it", 0.99, False),    # the chosen language itself
])
def test_a_chosen_language_holds_and_another_one_heard_is_marked(tones, tmp_path, heard,
                                                                 probability, marked):
    tones.detect_language = lambda audio, vad_filter: (heard, probability, [])
    path = recording(tmp_path, steady(1, 8) + steady(31, 40), 45)
    document = engine.transcribe_file(path, "s", "t", language="it")
    assert [options["language"] for _, options in tones.calls] == ["it", "it"]
    assert {s["language"] for s in document["segments"]} == {"it"}
    reason = "Possibly spoken in Dutch; transcribed as Italian."
    assert all((reason in s["reason"]) == marked and s["review"] == marked
               for s in document["segments"])
    assert document["languages"] == [{"language": "it", "seconds": 15.0}]


def test_chinese_keeps_the_script_of_the_first_chunk(tones, tmp_path):
    tones.language = "zh"
    path = recording(tmp_path, steady(1, 8) + steady(31, 40) + steady(61, 70), 75)
    engine.transcribe_file(path, "s", "t")
    prompts = [options["initial_prompt"] for _, options in tones.calls]
    # the first chunk's own text, in the script it was written in, leads the rest
    assert prompts[0] is None and prompts[1] == prompts[2] == (
        "loud loud loud loud loud" * 2 + "loud")


@pytest.mark.parametrize("per_segment, languages", [
    (5, ["fr"] * 3 + ["es"] * 3),
    # one segment runs across the switch: it is checked piece by piece,
    # between its pauses, and only its French piece is decoded again
    (100, ["fr"] * 3 + ["es"]),
])
def test_passages_in_another_language_inside_a_chunk(stand_in_model, tmp_path, per_segment,
                                                     languages):
    """French, then a chunk that starts in French and turns Spanish: the
    chunk's detection hears Spanish, and its French passages, detected as
    French on their own, are decoded again in French."""
    model = stand_in_model(language=lambda index: "fr" if index == 0 else "es",
                           stretches=detector)

    def answer(index, samples):
        language = model.calls[index][1]["language"] or model.language(index)
        words = [Word(a, b, f" {language}") for a, b, _ in heard(samples)]
        size = 5 if model.calls[index][1]["language"] == "fr" else per_segment
        return [Segment(words[i:i + size]) for i in range(0, len(words), size)]
    model.answer = answer
    model.detect_language = lambda audio, **options: (
        ("fr", 0.99) if numpy.abs(audio).max() > 0.27 else ("es", 0.99)) + ([],)
    path = recording(tmp_path, steady(1, 25) + steady(31, 40) + steady(41, 50, amplitude=0.25),
                     52)
    document = engine.transcribe_file(path, "s", "t")
    second = [s for s in document["segments"] if s["start"] > 30]
    assert [s["language"] for s in second] == languages
    assert all(w["word"] == f" {s['language']}" and s["text"].split() == [s["language"]] * len(
        s["words"]) for s in second for w in s["words"])
    assert times([w for s in second for w in s["words"]]) == pytest.approx(
        times(steady(31, 40) + steady(41, 50)), abs=0.011)
    assert [entry["language"] for entry in document["languages"]] == ["fr", "es"]


@pytest.mark.parametrize("detected, russian_word, languages", [
    # decoded in Russian, the model is surer of its words: that decoding stands
    (("ru", 0.7, []), 0.9, ["fr", "ru"]),
    # less sure than of the French words it wrote: they stay, and an unsure
    # detection leaves no mark of another language
    (("ru", 0.7, []), 0.1, ["fr", "fr"]),
    # a detection less likely than not, of a language not heard before in
    # the recording, is no reason to decode again
    (("ru", 0.3, [("ru", 0.3), ("es", 0.2)]), 0.9, ["fr", "fr"]),
])
def test_a_doubtful_passage_is_tried_in_the_language_detected_on_it(
        stand_in_model, tmp_path, detected, russian_word, languages):
    """A short Russian passage inside a French chunk: the chunk's detection
    hears French, and the model writes the passage in French words it is
    unsure of. Its own detection gives Russian, not sure of it; decoded in
    Russian, the words the model is surer of stand. Only that passage's
    language is detected."""
    model = stand_in_model(language="fr", stretches=detector)

    def answer(index, samples):
        language = model.calls[index][1]["language"] or "fr"
        segments = []
        for loud in (True, False):
            words = [Word(a, b, f" {language}", 0.95 if loud else
                          (russian_word if language == "ru" else 0.3))
                     for a, b, peak in heard(samples) if (peak > 0.27) == loud]
            if words:
                segments.append(Segment(words))
                if not loud and language != "ru":
                    segments[-1].avg_logprob = -1.2
        return segments
    model.answer = answer
    detections = []
    model.detect_language = lambda audio, **options: detections.append(len(audio)) or (
        ("fr", 0.99, []) if numpy.abs(audio).max() > 0.27 else detected)
    path = recording(tmp_path, steady(1, 10) + steady(11, 15, amplitude=0.25), 16)
    segments = engine.transcribe_file(path, "s", "t")["segments"]
    assert [s["language"] for s in segments] == languages
    assert not any("Possibly" in s["reason"] for s in segments)
    assert len(detections) == 1


def test_a_doubtful_passage_is_tried_in_a_language_heard_before(stand_in_model, tmp_path):
    """Once a chunk of the recording was heard, sure, as Russian, a doubtful
    passage whose own detection ranks Russian low, below a language never
    heard in it, is tried in Russian."""
    model = stand_in_model(stretches=detector)
    original = model.transcribe

    def transcribe(samples, **options):
        model.samples = samples
        return original(samples, **options)
    model.transcribe = transcribe
    model.language = lambda index: "fr" if numpy.abs(model.samples).max() > 0.27 else "ru"

    def answer(index, samples):
        language = model.calls[index][1]["language"] or model.language(index)
        segments = []
        for loud in (True, False):
            words = [Word(a, b, f" {language}", 0.9 if (language == "fr") == loud else 0.2)
                     for a, b, peak in heard(samples) if (peak > 0.27) == loud]
            if words:
                segments.append(Segment(words))
                segments[-1].avg_logprob = -0.2 if (language == "fr") == loud else -1.2
        return segments
    model.answer = answer
    model.detect_language = lambda audio, **options: (
        ("fr", 0.99, []) if numpy.abs(audio).max() > 0.27
        else ("uk", 0.6, [("uk", 0.6), ("ru", 0.1), ("fr", 0.05)]))
    path = recording(tmp_path, steady(1, 25) + steady(31, 55, amplitude=0.25) + steady(61, 70)
                     + steady(71, 75, amplitude=0.25), 76)
    document = engine.transcribe_file(path, "s", "t")
    assert [s["language"] for s in document["segments"] if s["start"] > 60] == ["fr", "ru"]
    assert [entry["language"] for entry in document["languages"]] == ["fr", "ru"]
