#!/usr/bin/env python3
"""Speed and memory of telling speakers apart.

Runs the speaker step as the worker does after transcription (a second
decode in 30-second pieces, speech regions, 1.5-second voice windows,
embeddings with the converted CAM++ graph in onnxruntime, clustering) in a
fresh process, interleaved round by round with its baseline: the
transcription of the same recording by the speech library with the "base"
model, in the same 30-second chunks, options and thread count (what the
worker does before it). The goal is a ratio of at most 0.15. Both are timed
as whole processes, model loads included, while the benchmark holds the
machine-wide inference slot; peak resident memory is read with GNU time.
`--long M` adds one run of the speaker step alone on an M-minute recording,
to show that its memory does not grow with the length.

    .venv/bin/python bench/speakers.py [--minutes 5] [--rounds N] [--long 30] [--keep DIR]
"""

import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_common  # noqa: E402
from interleave import interleave, print_ratio, print_spread, run_process  # noqa: E402
from transcribe_speed import DIRECT, THREADS, in_slot  # noqa: E402

SPEAKERS = """
import json, sys
sys.path.insert(0, sys.argv[1])
import engine
spans, vectors = engine.voice_samples(sys.argv[2], engine.speaker_session(sys.argv[3]))
labels = engine.cluster_speakers(vectors)
print(json.dumps({"windows": len(spans), "speakers": len(set(labels.tolist()))}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--long", type=float, default=0)
    parser.add_argument("--keep", help="folder for the recordings (kept)")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="bench-speakers-")
    os.makedirs(folder, exist_ok=True)
    sys.path.insert(0, speech_common.PAYLOAD)
    os.environ["LOCALAPPDATA"] = speech_common.data_root(folder)
    from speaker_model import speaker_graph_file
    graph = speaker_graph_file()
    env = dict(os.environ)
    threads = int(run_process([sys.executable, "-c", THREADS, speech_common.PAYLOAD], env).out)
    env.update(QUORVANE_CPU_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    audio = speech_common.recording(folder, args.minutes)
    model = speech_common.model_folder()

    def speakers(path):
        return in_slot(lambda: run_process([sys.executable, "-c", SPEAKERS,
                                            speech_common.PAYLOAD, path, graph], env,
                                           memory=True))

    transcription = in_slot(lambda: run_process([sys.executable, "-c", DIRECT, model, audio,
                                                 str(threads), "chunks"], env, memory=True))
    print(f"--- {args.minutes}-minute recording, {threads} thread(s), {args.rounds} round(s), "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    runs = interleave({"speakers": speakers(audio), "transcription (base)": transcription},
                      args.rounds, progress=True)
    mine, base = runs["speakers"], runs["transcription (base)"]
    print(json.loads(mine[-1].out))
    for name, values in runs.items():
        print_spread(f"{name} wall", [run.wall for run in values], "s", 1.0, 2)
        print_spread(f"{name} CPU", [run.cpu for run in values], "s", 1.0, 2)
        print_spread(f"{name} peak", [run.peak_kib / 1024 for run in values], "MiB", 1.0, 1)
    print_ratio("wall speakers / transcription", [r.wall for r in mine],
                [r.wall for r in base], "<= 0.15")
    print_ratio("CPU speakers / transcription", [r.cpu for r in mine],
                [r.cpu for r in base], "<= 0.15")
    minutes = args.minutes
    print(f"speakers per minute of audio: wall {sorted(r.wall for r in mine)[len(mine) // 2] / minutes:.2f} s, "
          f"CPU {sorted(r.cpu for r in mine)[len(mine) // 2] / minutes:.2f} s")
    if args.long:
        longer = speech_common.recording(folder, args.long)
        run = speakers(longer)()
        print(f"--- {args.long}-minute recording, speaker step alone: wall {run.wall:.1f} s, "
              f"CPU {run.cpu:.1f} s, peak {run.peak_kib / 1024:.1f} MiB "
              f"(vs {min(r.peak_kib for r in mine) / 1024:.1f} MiB at {minutes} minutes); "
              f"{json.loads(run.out)}")


if __name__ == "__main__":
    main()
