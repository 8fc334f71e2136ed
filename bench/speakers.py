#!/usr/bin/env python3
"""Speed and memory of telling speakers apart.

Runs what the transcription worker runs, in a fresh process: the chunked
transcription with the real "base" model, then the speaker step (a second
decode in 30-second pieces, speech regions, 1.5-second voice windows,
embeddings with the converted CAM++ graph in onnxruntime, clustering,
turns). The process times both steps itself (wall and CPU seconds), so the
ratio speaker step / transcription compares two steps of one run under the
same load; the goal is at most 0.15. Interleaved round by round with the
same process with speaker turns off, for the peak resident memory that the
speaker step adds (read with GNU time). Every run holds the machine-wide
inference slot. `--long M` adds one run of the speaker step alone on an
M-minute recording, to show that its memory does not grow with the length.

    .venv/bin/python bench/speakers.py [--minutes 3] [--rounds N] [--long 20] [--keep DIR]
"""

import argparse
import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_common  # noqa: E402
from interleave import interleave, print_spread, run_process  # noqa: E402
from transcribe_speed import THREADS, in_slot  # noqa: E402

WORKER = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
import engine
import inference
path, graph, choice = sys.argv[2], sys.argv[3], sys.argv[4]
engine.get_model()
clock = lambda: (time.perf_counter(), time.process_time())
start = clock()
document = engine.transcribe_file(path, path, "bench")
middle = clock()
if choice != "none":
    document = inference.add_speakers(document, path, choice, model=graph)
end = clock()
print(json.dumps({"transcription": [middle[0] - start[0], middle[1] - start[1]],
                  "speakers": [end[0] - middle[0], end[1] - middle[1]],
                  "found": document.get("speakers")}))
"""

ALONE = """
import json, sys
sys.path.insert(0, sys.argv[1])
import inference
spans, vectors = inference.voice_samples(sys.argv[2], inference.speaker_session(sys.argv[3]))
speakers = len(set(inference.cluster_speakers(vectors).tolist()))
print(json.dumps({"windows": len(spans), "speakers": speakers}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=3)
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
               MKL_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
               OSTRELLE_SPEECH_MODEL="base", OSTRELLE_MODEL_DIR=speech_common.model_folder())
    audio = speech_common.recording(folder, args.minutes)

    def worker(choice):
        return in_slot(lambda: run_process([sys.executable, "-c", WORKER, speech_common.PAYLOAD,
                                            audio, graph, choice], env, memory=True))

    print(f"--- {args.minutes}-minute recording, {threads} thread(s), {args.rounds} round(s), "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    runs = interleave({"worker, speakers found": worker("auto"),
                       "worker, speaker turns off": worker("none")}, args.rounds, progress=True)
    mine = [json.loads(run.out) for run in runs["worker, speakers found"]]
    print(f"speakers found: {mine[-1]['found']}; load now {os.getloadavg()[0]:.1f}")
    for index, kind in ((0, "wall"), (1, "CPU")):
        step = [m["speakers"][index] for m in mine]
        base = [m["transcription"][index] for m in mine]
        ratios = [a / b for a, b in zip(step, base)]
        print_spread(f"speaker step {kind}", step, "s", 1.0, 2)
        print_spread(f"transcription {kind}", base, "s", 1.0, 2)
        print(f"{'ratio ' + kind + ' speaker step / transcription':<44} "
              f"{statistics.median(step) / statistics.median(base):.3f}   (per run: min "
              f"{min(ratios):.3f}, max {max(ratios):.3f})   goal <= 0.15")
        print(f"speaker step {kind} per minute of audio: "
              f"{statistics.median(step) / args.minutes:.2f} s")
    for name, values in runs.items():
        print_spread(f"{name} peak", [run.peak_kib / 1024 for run in values], "MiB", 1.0, 1)
    if args.long:
        longer = speech_common.recording(folder, args.long)
        short = in_slot(lambda: run_process([sys.executable, "-c", ALONE, speech_common.PAYLOAD,
                                             audio, graph], env, memory=True))()
        run = in_slot(lambda: run_process([sys.executable, "-c", ALONE, speech_common.PAYLOAD,
                                           longer, graph], env, memory=True))()
        print(f"--- speaker step alone: {args.minutes} minutes peak {short.peak_kib / 1024:.1f} "
              f"MiB, {args.long} minutes peak {run.peak_kib / 1024:.1f} MiB "
              f"(wall {run.wall:.1f} s, CPU {run.cpu:.1f} s; {json.loads(run.out)})")


if __name__ == "__main__":
    main()
