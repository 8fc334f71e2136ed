#!/usr/bin/env python3
"""Which language the transcript comes out in, and at what cost.

Transcribes real French, Spanish and Russian speech (Debian's Asterisk voice
prompts) alone and after 30 to 60 seconds of silence, tones or pink noise,
with the real "base" model, two ways in the same run:

  settled on speech   the language is taken from the first chunk in which the
                      speech detector keeps enough speech (engine.LANGUAGE_SPEECH)
  first chunk         the language is taken from the first chunk whatever it
                      holds (the same code with the threshold set to 0)

For each it prints the language, the detection's probability, the word
error rate against the prompts' texts, and the model passes: library calls
(one per chunk), language detections and encoder passes (detection and
decoding each run the encoder). On a recording that starts with speech the
two ways must make the same passes.

    .venv/bin/python bench/spoken_language.py [--languages fr es ru] [--intros none silence tones noise]

With --threshold it measures instead how much speech language detection
needs: short pieces of the same voices (single prompts cut to 0.75 to 4 s
and placed 10 s into a chunk; the joined prompts cut to 3 to 8 s from 0, 5
and 10 s in and placed at the chunk's end), in 30 s of silence or of
noise, each detected once the way the app's first call on a chunk does;
it prints how often the language is right by the seconds the speech
detector kept, and the probabilities of the wrong answers.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import speech_common  # noqa: E402,F401  (puts tools/ on the path)
sys.path.insert(0, speech_common.PAYLOAD)
import spoken_recordings as spoken  # noqa: E402


class Counting:
    """The model, with its library calls, detections and encoder passes
    counted."""

    def __init__(self, model):
        self.model = model
        self.calls = self.detections = self.encodes = 0
        detect, encode = model.detect_language, model.encode

        def counted_detect(*args, **kwargs):
            self.detections += 1
            return detect(*args, **kwargs)

        def counted_encode(*args, **kwargs):
            self.encodes += 1
            return encode(*args, **kwargs)
        model.detect_language, model.encode = counted_detect, counted_encode

    def transcribe(self, samples, **options):
        self.calls += 1
        return self.model.transcribe(samples, **options)

    def passes(self):
        return f"{self.calls} / {self.detections} / {self.encodes}"


# Single prompts for the threshold measurement, besides the joined ones.
SHORT_PROMPTS = ("demo-nogo", "followme/status", "vm-nobox", "queue-periodic-announce",
                 "vm-intro", "demo-enterkeywords")


def measure_threshold(model, languages):
    import numpy
    rng = numpy.random.default_rng(1)

    def chunk(kind):
        if kind == "silence":
            return numpy.zeros(480000, numpy.float32)
        return (rng.standard_normal(480000) * 0.03).astype(numpy.float32)

    pieces = []   # (language, samples, where in the chunk it starts)
    for language in languages:
        for name in SHORT_PROMPTS:
            samples = spoken.decoded(os.path.join(spoken.SOUNDS, spoken.VOICES[language],
                                                  name + ".wav"))
            samples = samples[numpy.nonzero(numpy.abs(samples) > 0.02)[0][0]:]
            for seconds in (0.75, 1, 1.5, 2, 2.5, 3, 4):
                pieces.append((language, samples[:int(seconds * 16000)], 160000))
        joined = spoken.decoded(spoken.speech(language))
        for offset in (0, 5, 10):
            for seconds in (3, 4, 5, 6, 8):
                piece = joined[offset * 16000:offset * 16000 + int(seconds * 16000)]
                pieces.append((language, piece, 480000 - len(piece)))
    results = []
    for language, piece, at in pieces:
        for kind in ("silence", "noise"):
            samples = chunk(kind)
            samples[at:at + len(piece)] += piece
            _, info = model.transcribe(samples, language=None, vad_filter=True, beam_size=1)
            results.append((language, info.duration_after_vad, info.language,
                            info.language_probability))
    print(f"{len(results)} detections")
    for low, high in ((0, 1), (1, 2), (2, 3), (3, 99)):
        band = [r for r in results if low <= r[1] < high]
        by_language = ", ".join(
            f"{language} {sum(r[0] == r[2] for r in band if r[0] == language)}"
            f"/{sum(r[0] == language for r in band)}" for language in languages)
        print(f"kept {low}-{high} s: right {sum(r[0] == r[2] for r in band)}/{len(band)} "
              f"({by_language})")
    wrong = sorted(round(r[3], 3) for r in results if r[1] >= 3 and r[0] != r[2])
    right = [r[3] for r in results if r[1] >= 3 and r[0] == r[2]]
    print(f"from 3 s kept: probabilities of the wrong answers {wrong}; right answers below "
          f"0.75: {sum(p < 0.75 for p in right)}/{len(right)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--languages", nargs="+", default=list(spoken.VOICES))
    parser.add_argument("--intros", nargs="+", default=["none", "silence", "tones", "noise"])
    parser.add_argument("--threshold", action="store_true")
    options = parser.parse_args()
    import tempfile
    os.environ["LOCALAPPDATA"] = tempfile.mkdtemp(prefix="spoken-language-")  # a scratch data root
    os.environ["OSTRELLE_MODEL_DIR"] = speech_common.model_folder()
    os.environ.setdefault("QUORVANE_CPU_THREADS", "2")
    import engine
    model = engine.get_model()
    if options.threshold:
        measure_threshold(model, options.languages)
        return
    ways = (("settled on speech", engine.LANGUAGE_SPEECH), ("first chunk", 0))
    print(f"threshold: {engine.LANGUAGE_SPEECH} s of kept speech")
    print("| Language | Before the speech | Way | Language found (probability) | WER "
          "| calls / detections / encoder passes |")
    print("|---|---|---|---|---|---|")
    for language in options.languages:
        text = spoken.reference(language)
        for intro in options.intros:
            intro = None if intro == "none" else intro
            path = spoken.with_intro(language, intro)
            label = "nothing (control)" if intro is None else \
                f"{spoken.INTROS[intro][0]} s of {intro}"
            for way, threshold in ways:
                engine.LANGUAGE_SPEECH = threshold
                counting = Counting(model)
                engine.get_model = lambda lease=None: counting
                document = engine.transcribe_file(path, path, "bench")
                rate = spoken.word_error_rate(text, spoken.document_text(document))
                print(f"| {language} | {label} | {way} | {document['language']} "
                      f"({document['languageProbability']}) | {rate:.3f} | {counting.passes()} |",
                      flush=True)
                model.detect_language = type(model).detect_language.__get__(model)
                model.encode = type(model).encode.__get__(model)


if __name__ == "__main__":
    main()
