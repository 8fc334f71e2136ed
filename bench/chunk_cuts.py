#!/usr/bin/env python3
"""Chunk cuts, speech coverage and per-passage languages on real voices.

Recordings are built from the recorded voice prompts of Debian's
asterisk-core-sounds packages (tools/passage_recordings.py), so the spoken
text and the time of every prompt are known. Each case runs the app's real
worker (`inference.transcribe`, speaker turns off, the real "base" model) and,
as the reference, the speech library called once on the whole file with the
worker's options:

  pauses      3 minutes of one language, prompts joined with pauses of 0.3 to
              1 s and a few long ones: word error rate of both, seconds lost,
              boundary marks (French and Spanish)
  languages   60 s of one language then 60 s of another: each half's word
              error rate against that half transcribed alone, and the
              document's `languages`
  noise       three voices taking turns over a pink-noise floor (amplitude
              0.03, then 0.1): seconds lost by both, and how many of the
              app's lost seconds are marked
  repeats     one recording transcribed 5 times: spread of word counts and
              word error rates

"Lost" is a prompt of which less than 30 % of the words came out within its
time (1 s slack).

    .venv/bin/python bench/chunk_cuts.py [--cases pauses languages noise repeats]
                                         [--payload REVISION]

With --payload, the worker of the payload at that git revision runs instead
(the figures "before" a change).
"""

import argparse
import io
import os
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_common  # noqa: E402

sys.path.insert(0, speech_common.PAYLOAD)
import passage_recordings as passages  # noqa: E402
import spoken_recordings as spoken  # noqa: E402

OPTIONS = dict(beam_size=1, word_timestamps=True, vad_filter=True,
               condition_on_previous_text=False, hallucination_silence_threshold=2,
               initial_prompt=None)


def worker(path):
    import inference
    from app import Progress
    return inference.transcribe(path, path, "bench", Progress(), speakers="off")


_model = None


def one_call(path):
    """The library once over the whole file: a transcript document of its
    segments and words."""
    global _model
    from faster_whisper import WhisperModel
    if _model is None:
        _model = WhisperModel(speech_common.model_folder(), device="cpu", compute_type="int8",
                              cpu_threads=2)
    found, info = _model.transcribe(spoken.decoded(path), language=None, **OPTIONS)
    segments = [{"start": s.start, "end": s.end, "text": s.text.strip(),
                 "words": [{"start": w.start, "end": w.end, "word": w.word} for w in s.words]}
                for s in found]
    return {"segments": segments, "language": info.language}


def text(document, start=0, end=1e9):
    return " ".join(s["text"] for s in document["segments"]
                    if start <= (s["start"] + s["end"]) / 2 < end
                    and s["text"] != "(speech not transcribed)")


def rate(reference, document, start=0, end=1e9):
    return spoken.word_error_rate(reference, text(document, start, end))


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return result, time.perf_counter() - start


def pauses():
    for language in ("fr", "es"):
        recording = passages.build(f"pauses-{language}", [(language, 180)])
        app, app_time = timed(worker, recording.path)
        app.setdefault("languages", None)
        whole, whole_time = timed(one_call, recording.path)
        marks = sum("processing boundary" in s.get("reason", "") for s in app["segments"])
        print(f"pauses {language} {recording.duration:.0f} s: WER app {rate(recording.text, app):.3f}"
              f" one call {rate(recording.text, whole):.3f}; lost app "
              f"{passages.seconds_lost(recording, app)} one call "
              f"{passages.seconds_lost(recording, whole)} (s, longest); boundary marks {marks};"
              f" languages {app['languages']}; wall app {app_time:.0f} s one call "
              f"{whole_time:.0f} s", flush=True)


def languages():
    for first, second in (("fr", "es"), ("es", "fr"), ("ru", "fr")):
        halves = [passages.build(f"half-{language}", [(language, 60)]) for language in (first, second)]
        recording = passages.joined(*halves)
        cut = halves[0].duration
        app = worker(recording.path)
        app.setdefault("languages", None)
        rates = [rate(halves[0].text, app, 0, cut), rate(halves[1].text, app, cut)]
        alone = [rate(half.text, worker(half.path)) for half in halves]
        print(f"languages {first}->{second}: WER halves {rates[0]:.3f} / {rates[1]:.3f}, alone "
              f"{alone[0]:.3f} / {alone[1]:.3f}; languages {app['languages']}; lost "
              f"{passages.seconds_lost(recording, app)}", flush=True)


def noise():
    parts = [("fr", 25), ("es", 25), ("ru", 25), ("fr", 25), ("es", 25), ("ru", 25)]
    for amplitude in (0.03, 0.1):
        noisy(passages.build("noise-three-voices", parts, noise=amplitude), amplitude)


def noisy(recording, amplitude):
    app = worker(recording.path)
    app.setdefault("languages", None)
    whole = one_call(recording.path)
    print(f"noise {amplitude} {recording.duration:.0f} s, three voices: lost app "
          f"{passages.seconds_lost(recording, app)} one call "
          f"{passages.seconds_lost(recording, whole)} (s, longest); app's lost seconds marked "
          f"{passages.marked_lost(recording, app)}; languages {app['languages']}; not "
          f"transcribed marks "
          f"{sum(s['text'] == '(speech not transcribed)' for s in app['segments'])}",
          flush=True)


def repeats():
    recording = passages.build("repeats-es", [("es", 90)])
    counts, rates = [], []
    for _ in range(5):
        app = worker(recording.path)
        counts.append(len(spoken.words(text(app))))
        rates.append(rate(recording.text, app))
    print(f"repeats es {recording.duration:.0f} s x5: words {min(counts)}..{max(counts)} "
          f"(spread {max(counts) - min(counts)}), WER {min(rates):.3f}..{max(rates):.3f} "
          f"(stdev {statistics.pstdev(rates):.3f})", flush=True)


CASES = {"pauses": pauses, "languages": languages, "noise": noise, "repeats": repeats}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", nargs="+", choices=sorted(CASES), default=list(CASES))
    parser.add_argument("--payload", metavar="REVISION",
                        help="run the worker of the payload at this git revision")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="quorvane-bench-")
    if args.payload:
        archive = subprocess.run(["git", "-C", speech_common.REPO, "archive", args.payload,
                                  "payload"], check=True, capture_output=True).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            tar.extractall(folder, filter="data")
        sys.path.remove(speech_common.PAYLOAD)
        sys.path.insert(0, os.path.join(folder, "payload"))
    os.environ["LOCALAPPDATA"] = speech_common.data_root(folder)
    os.environ.pop("OSTRELLE_MODEL_DIR", None)
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}", flush=True)
    for name in args.cases:
        CASES[name]()


if __name__ == "__main__":
    main()
