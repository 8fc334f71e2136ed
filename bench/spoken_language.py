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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--languages", nargs="+", default=list(spoken.VOICES))
    parser.add_argument("--intros", nargs="+", default=["none", "silence", "tones", "noise"])
    options = parser.parse_args()
    import tempfile
    os.environ["LOCALAPPDATA"] = tempfile.mkdtemp(prefix="spoken-language-")  # a scratch data root
    os.environ["OSTRELLE_MODEL_DIR"] = speech_common.model_folder()
    os.environ.setdefault("QUORVANE_CPU_THREADS", "2")
    import engine
    model = engine.get_model()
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
