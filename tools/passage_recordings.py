"""Longer recordings of real human speech for the chunking tests and
benchmark: the voice prompts of Debian's asterisk-core-sounds packages
(French, Spanish, Russian; recorded by native speakers) joined with
ordinary pauses of 0.3 to 1 s and a few long ones, with the spoken text and
the time of every prompt known. Built once and cached outside the
repository."""

import gzip
import hashlib
import os
import random
import wave

import numpy

import spoken_recordings

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "quorvane-tests", "passages")
RATE = 16000
LANGUAGES = ("fr", "es", "ru")


def _texts(language):
    texts = {}
    path = f"/usr/share/doc/asterisk-core-sounds-{language}/core-sounds-{language}.txt.gz"
    with gzip.open(path, "rt", encoding="utf-8") as lines:
        for line in lines:
            if ":" in line and not line.startswith(";"):
                name, text = line.split(":", 1)
                texts[name.strip()] = text.strip()
    return texts


def prompts(language):
    """(name, text) of the language's spoken prompts of six words or more,
    without digits or sound descriptions, in a fixed order."""
    folder = os.path.join(spoken_recordings.SOUNDS, spoken_recordings.VOICES[language])
    found = []
    for name, text in sorted(_texts(language).items()):
        if (len(text.split()) >= 6 and not any(c.isdigit() or c in "[]()" for c in text)
                and os.path.isfile(os.path.join(folder, name + ".wav"))):
            found.append((name, text))
    return found


class Passages:
    """A built recording: `path`, the `spans` of its prompts as (start, end,
    text, language) seconds, and its reference `text`."""

    def __init__(self, path, spans):
        self.path = path
        self.spans = spans
        self.text = " ".join(span[2] for span in spans)
        self.duration = _length(path)

    def text_between(self, start, end):
        return " ".join(span[2] for span in self.spans if start <= span[0] < end)


def _length(path):
    with wave.open(path) as recording:
        return recording.getnframes() / recording.getframerate()


def build(name, parts, seed=34, long_pause_every=8, noise=None):
    """A recording of `parts`, a list of (language, seconds): each a run of
    that language's prompts for about that many seconds, with pauses of 0.3
    to 1 s between prompts and one of 2.5 to 4 s every `long_pause_every`
    prompts. `noise` is the amplitude of a pink-noise floor, or None."""
    recipe = (name, parts, seed, long_pause_every, noise, 1)
    key = hashlib.sha256(repr(recipe).encode()).hexdigest()[:12]
    path = os.path.join(CACHE, f"{name}-{key}.wav")
    spans_path = path + ".spans"
    if os.path.isfile(path) and os.path.isfile(spans_path):
        spans = [tuple(_field(v) for v in line.rstrip("\n").split("\t"))
                 for line in open(spans_path, encoding="utf-8")]
        return Passages(path, spans)
    generator = random.Random(seed)
    pieces, spans, position, count = [], [], 0.5, 0
    pieces.append(numpy.zeros(int(0.5 * RATE), numpy.float32))
    for language, seconds in parts:
        available = prompts(language)
        generator.shuffle(available)
        folder = os.path.join(spoken_recordings.SOUNDS, spoken_recordings.VOICES[language])
        end = position + seconds
        for prompt, text in available:
            if position >= end:
                break
            samples = spoken_recordings.decoded(os.path.join(folder, prompt + ".wav"))
            pieces.append(samples)
            spans.append((round(position, 3), round(position + len(samples) / RATE, 3), text,
                          language))
            position += len(samples) / RATE
            count += 1
            pause = (generator.uniform(2.5, 4.0) if count % long_pause_every == 0
                     else generator.uniform(0.3, 1.0))
            pieces.append(numpy.zeros(int(pause * RATE), numpy.float32))
            position = spans[-1][1] + int(pause * RATE) / RATE
    samples = numpy.concatenate(pieces)
    if noise is not None:
        samples = samples + noise * _pink(len(samples), seed)
    os.makedirs(CACHE, exist_ok=True)
    with wave.open(path + ".tmp", "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes((numpy.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())
    with open(spans_path, "w", encoding="utf-8") as out:
        out.writelines("\t".join(str(v) for v in span) + "\n" for span in spans)
    os.replace(path + ".tmp", path)
    return Passages(path, spans)


def _field(value):
    try:
        return float(value)
    except ValueError:
        return value


def _pink(length, seed):
    """Pink noise of unit peak amplitude, by filtering white noise."""
    white = numpy.random.default_rng(seed).standard_normal(length)
    spectrum = numpy.fft.rfft(white)
    spectrum /= numpy.sqrt(numpy.arange(1, len(spectrum) + 1))
    pink = numpy.fft.irfft(spectrum, length)
    return (pink / numpy.abs(pink).max()).astype(numpy.float32)


def _timed_words(document):
    """(start, end, text) of the transcript's words; a segment without word
    times (an older transcript) counts as one word over its whole time."""
    words = []
    for segment in document["segments"]:
        if segment.get("words"):
            words += [(w["start"], w["end"], w["word"]) for w in segment["words"]]
        elif segment["text"] != "(speech not transcribed)":
            words.append((segment["start"], segment["end"], segment["text"]))
    return words


def seconds_lost(passages, document, kept=0.3):
    """Seconds of the prompts of which less than `kept` of the words came
    out in the transcript words timed within the prompt's span (1 s slack),
    and the longest such prompt."""
    words = _timed_words(document)
    lost, longest = 0.0, 0.0
    for start, end, text, _ in passages.spans:
        heard = spoken_recordings.words(" ".join(w for a, b, w in words
                                                 if b > start - 1 and a < end + 1))
        reference = spoken_recordings.words(text)
        found = sum(1 for word in set(reference) if word in heard)
        if found < kept * len(set(reference)):
            lost += end - start
            longest = max(longest, end - start)
    return round(lost, 1), round(longest, 1)


def marked_lost(passages, document, kept=0.3):
    """Seconds lost (as above) that a "(speech not transcribed)" segment
    overlaps."""
    marks = [(s["start"], s["end"]) for s in document["segments"]
             if s["text"] == "(speech not transcribed)"]
    words = _timed_words(document)
    total = 0.0
    for start, end, text, _ in passages.spans:
        heard = spoken_recordings.words(" ".join(w for a, b, w in words
                                                 if b > start - 1 and a < end + 1))
        reference = set(spoken_recordings.words(text))
        if sum(1 for word in reference if word in heard) < kept * len(reference) and any(
                a < end and b > start for a, b in marks):
            total += end - start
    return round(total, 1)


def joined(first, second, pause=0.8):
    """The recording `first`, a pause, then `second`: the same audio as the
    two alone, with the spans of both."""
    recipe = (first.path, second.path, pause)
    key = hashlib.sha256(repr(recipe).encode()).hexdigest()[:12]
    path = os.path.join(CACHE, f"joined-{key}.wav")
    offset = round(first.duration + pause, 3)
    spans = first.spans + [(round(a + offset, 3), round(b + offset, 3), text, language)
                           for a, b, text, language in second.spans]
    if not os.path.isfile(path):
        samples = numpy.concatenate([spoken_recordings.decoded(first.path),
                                     numpy.zeros(int(pause * RATE), numpy.float32),
                                     spoken_recordings.decoded(second.path)])
        with wave.open(path + ".tmp", "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(RATE)
            out.writeframes((numpy.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())
        os.replace(path + ".tmp", path)
    return Passages(path, spans)
