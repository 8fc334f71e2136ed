#!/usr/bin/env python3
"""Settings for decoding a stretch of speech on its own, the second
decoding that the worker gives a stretch no transcribed word covers.

Each recorded voice prompt of the chunking recordings (tools/passage_recordings.py:
three voices over a pink-noise floor, and plain French and Spanish) is cut
out with the worker's margin around it and decoded alone in its language,
with each candidate setting in turn, prompt by prompt (interleaved). The
baseline is the first decoding's own setting (beam 1, the library's
temperature fallback). Printed per setting: word error rate over all
prompts, prompts that came back empty, prompts of which less than 30 % of
the words came back ("lost", as the chunking benchmark counts them), and
CPU seconds against the baseline's.

    .venv/bin/python bench/second_decoding.py [--prompts N] [--noise AMPLITUDE]

With --noise, only the three voices run, over a noise floor of that
amplitude (the default recording's is 0.03).
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_common  # noqa: E402

sys.path.insert(0, speech_common.PAYLOAD)
import engine  # noqa: E402
import passage_recordings as passages  # noqa: E402
import spoken_recordings as spoken  # noqa: E402

FALLBACK = (0.0, 0.2, 0.4, 0.6, 0.8, 1.0)   # the library's default temperatures
SETTINGS = {
    "beam 1, fallback (first decoding)": dict(beam_size=1, temperature=FALLBACK),
    "beam 1, temperature 0": dict(beam_size=1, temperature=0.0),
    "beam 5, fallback": dict(beam_size=5, temperature=FALLBACK),
    "beam 5, temperature 0": dict(beam_size=5, temperature=0.0),
}
BASELINE = "beam 1, fallback (first decoding)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prompts", type=int, default=0, help="at most this many per recording")
    parser.add_argument("--noise", type=float, help="three voices over this noise floor only")
    args = parser.parse_args()
    from faster_whisper import WhisperModel
    model = WhisperModel(speech_common.model_folder(), device="cpu", compute_type="int8",
                         cpu_threads=2)
    parts = [("fr", 25), ("es", 25), ("ru", 25), ("fr", 25), ("es", 25), ("ru", 25)]
    if args.noise is not None:
        recordings = [passages.build("noise-three-voices", parts, noise=args.noise)]
    else:
        recordings = [passages.build("noise-three-voices", parts, noise=0.03),
                      passages.build("pauses-fr", [("fr", 180)]),
                      passages.build("pauses-es", [("es", 180)])]
    references, heard = [], {name: [] for name in SETTINGS}
    cpu = {name: 0.0 for name in SETTINGS}
    lost = {name: 0 for name in SETTINGS}
    empty = {name: 0 for name in SETTINGS}
    for recording in recordings:
        samples = spoken.decoded(recording.path)
        spans = recording.spans[:args.prompts or None]
        for start, end, text, language in spans:
            first = max(0, int((start - engine.WORD_REACH) * engine.SAMPLE_RATE))
            last = int((end + engine.WORD_REACH) * engine.SAMPLE_RATE)
            references.append(text)
            for name, setting in SETTINGS.items():
                engine._seed_decoding()
                before = time.process_time()
                found, _ = model.transcribe(samples[first:last], language=language,
                                            word_timestamps=True, vad_filter=False,
                                            condition_on_previous_text=False, **setting)
                said = " ".join(segment.text.strip() for segment in found)
                cpu[name] += time.process_time() - before
                heard[name].append(said)
                reference = set(spoken.words(text))
                kept = sum(1 for word in reference if word in spoken.words(said))
                lost[name] += kept < 0.3 * len(reference)
                empty[name] += not said.strip()
    print(f"{len(references)} prompts from {len(recordings)} recordings")
    whole = " ".join(references)
    for name in SETTINGS:
        rate = spoken.word_error_rate(whole, " ".join(heard[name]))
        print(f"{name:36s} WER {rate:.3f}  empty {empty[name]:3d}  lost {lost[name]:3d}  "
              f"CPU {cpu[name]:6.1f} s ({cpu[name] / cpu[BASELINE]:.2f} x baseline)")


if __name__ == "__main__":
    main()
