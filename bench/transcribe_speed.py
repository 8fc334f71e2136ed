#!/usr/bin/env python3
"""Speed and memory of transcription.

Runs `inference.transcribe()` (worker start, chunked decoding, the real
"base" model) on speech recordings and compares it with a baseline measured
in the same run: a fresh process that loads the same model and calls
`WhisperModel.transcribe` once on the whole decoded audio, with the same
options and thread count. Prints the ratio of wall times (goal: at most
1.10), the real-time factor of both, and the peak resident memory of the
parent and of the worker for each length (goal: parent below 150 MB and not
growing with the length).

    .venv/bin/python bench/transcribe_speed.py [--minutes 5 20] [--repeat N] [--keep DIR]
    .venv/bin/python bench/transcribe_speed.py --against REVISION [--minutes 5] [--repeat N]

With --against, `transcribe()` of this checkout's payload runs interleaved
with that of the payload at REVISION (A B A B ...), each with a progress
lease as the window gives it, and the ratio of their wall times is printed
with its spread; nothing else is measured.

Wall times suffer from other load on the machine; the CPU seconds of each
variant (parent and worker together) are printed beside them.
"""

import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_common  # noqa: E402

# The parent: what the application does, in a process of its own so that its
# peak memory and that of its waited-for worker can be read.
PARENT = """
import json, resource, sys, time
sys.path.insert(0, sys.argv[1])
import inference
from app import Progress
lease = Progress()   # as the window gives it: reports on, cancellation checked
start = time.perf_counter()
document = inference.transcribe(sys.argv[2], sys.argv[2], "bench", lease)
elapsed = time.perf_counter() - start
print(json.dumps({
    "seconds": elapsed,
    "threads": int(__import__("acceleration").cpu_threads()),
    "segments": len(document["segments"]),
    "duration": document["duration"],
    "parent_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
    "worker_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,
    "cpu": sum(getattr(resource.getrusage(who), field)
               for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)
               for field in ("ru_utime", "ru_stime")),
    "heavy_modules": sorted(m for m in ("faster_whisper", "av", "numpy", "ctranslate2")
                            if m in sys.modules),
}))
"""

# The same chunked transcription without the worker process: separates the
# cost of chunking from the cost of the worker's start and hand-over.
CHUNKED = """
import json, os, resource, sys, time
start = time.perf_counter()
sys.path.insert(0, sys.argv[1])
os.environ.update(QUORVANE_CPU_THREADS=sys.argv[3], OSTRELLE_SPEECH_MODEL="small")
import engine
document = engine.transcribe_file(sys.argv[2], sys.argv[2], "bench")
usage = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"seconds": time.perf_counter() - start, "segments": len(document["segments"]),
                  "peak_kib": usage.ru_maxrss, "cpu": usage.ru_utime + usage.ru_stime}))
"""

# The baseline: the speech library used directly, same options and threads.
BASELINE = """
import json, resource, sys, time
start = time.perf_counter()
from faster_whisper import WhisperModel, decode_audio
model = WhisperModel(sys.argv[1], device="cpu", compute_type="int8", cpu_threads=int(sys.argv[3]))
audio = decode_audio(sys.argv[2], sampling_rate=16000)
loaded = time.perf_counter()
segments, info = model.transcribe(audio, beam_size=1, word_timestamps=True, vad_filter=True,
                                  condition_on_previous_text=False,
                                  hallucination_silence_threshold=2, initial_prompt=None)
count = sum(1 for _ in segments)
done = time.perf_counter()
usage = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"seconds": done - start, "transcribe_seconds": done - loaded, "segments": count,
                  "peak_kib": usage.ru_maxrss, "cpu": usage.ru_utime + usage.ru_stime}))
"""


def run(code, args, env):
    wall = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", code, *args], env=env, check=True,
                          capture_output=True, text=True)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["wall"] = time.perf_counter() - wall
    return result


def payload_at(revision, folder):
    """The payload folder as it was at `revision`, unpacked into `folder`."""
    archive = subprocess.run(["git", "-C", speech_common.REPO, "archive", revision, "payload"],
                             check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(folder, filter="data")
    return os.path.join(folder, "payload")


def against(revision, minutes, repeat, folder, env):
    """This payload's transcribe() against REVISION's, interleaved."""
    other = payload_at(revision, tempfile.mkdtemp(prefix="payload-", dir=folder))
    for length in minutes:
        audio = speech_common.recording(folder, length)
        ours, theirs = [], []
        for _ in range(repeat):
            ours.append(run(PARENT, [speech_common.PAYLOAD, audio], env))
            theirs.append(run(PARENT, [other, audio], env))
        print(f"--- {length}-minute recording, {repeat} interleaved pairs")
        for measure, unit in (("seconds", "wall"), ("cpu", "CPU")):
            mine = [result[measure] for result in ours]
            base = [result[measure] for result in theirs]
            ratios = sorted(a / b for a, b in zip(mine, base))
            print(f"{unit} this payload: " + " ".join(f"{t:.1f}" for t in mine) + " s")
            print(f"{unit} {revision}: " + " ".join(f"{t:.1f}" for t in base) + " s")
            print(f"{unit} ratio this/{revision}: min {ratios[0]:.3f}  median "
                  f"{statistics.median(ratios):.3f}  max {ratios[-1]:.3f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=int, nargs="+", default=None)
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each variant, interleaved; the fastest counts")
    parser.add_argument("--keep", help="folder for recordings and the data root (kept)")
    parser.add_argument("--against", metavar="REVISION",
                        help="compare transcribe() with the payload at this git revision")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="quorvane-bench-")
    os.makedirs(folder, exist_ok=True)
    env = dict(os.environ, LOCALAPPDATA=speech_common.data_root(folder))
    env.pop("OSTRELLE_MODEL_DIR", None)
    if args.against:
        against(args.against, args.minutes or [5], args.repeat, folder, env)
        return
    args.minutes = args.minutes or [5, 20]
    parents = {}
    for minutes in args.minutes:
        audio = speech_common.recording(folder, minutes)
        runs = {"ours": [], "baseline": [], "chunked": []}
        for _ in range(args.repeat):
            ours = run(PARENT, [speech_common.PAYLOAD, audio], env)
            threads = ours["threads"]
            base_env = dict(env, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads),
                            OPENBLAS_NUM_THREADS="1")
            runs["ours"].append(ours)
            runs["baseline"].append(run(BASELINE, [speech_common.model_folder(), audio, str(threads)],
                                        base_env))
            runs["chunked"].append(run(CHUNKED, [speech_common.PAYLOAD, audio, str(threads)], base_env))
        ours = min(runs["ours"], key=lambda r: r["seconds"])
        baseline = min(runs["baseline"], key=lambda r: r["wall"])
        chunked = min(runs["chunked"], key=lambda r: r["wall"])
        seconds = minutes * 60
        parents[minutes] = ours["parent_kib"]
        print(f"--- {minutes}-minute recording, {threads} thread(s)")
        print(f"transcribe():          {ours['seconds']:7.1f} s   real-time factor "
              f"{ours['seconds'] / seconds:.3f}   {ours['segments']} segments")
        print(f"baseline (direct):     {baseline['wall']:7.1f} s   real-time factor "
              f"{baseline['wall'] / seconds:.3f}   {baseline['segments']} segments "
              f"(transcribe call alone {baseline['transcribe_seconds']:.1f} s)")
        print(f"chunked, no worker:    {chunked['wall']:7.1f} s   real-time factor "
              f"{chunked['wall'] / seconds:.3f}   {chunked['segments']} segments")
        print(f"ratio chunked/baseline: {chunked['wall'] / baseline['wall']:.3f}   "
              f"ratio transcribe()/chunked: {ours['seconds'] / chunked['wall']:.3f}")
        print(f"ratio transcribe()/baseline: {ours['seconds'] / baseline['wall']:.3f}  (goal <= 1.10)")
        print(f"CPU seconds: transcribe() {ours['cpu']:.1f}, chunked {chunked['cpu']:.1f}, "
              f"baseline {baseline['cpu']:.1f}; ratio transcribe()/baseline "
              f"{ours['cpu'] / baseline['cpu']:.3f}, chunked/baseline {chunked['cpu'] / baseline['cpu']:.3f}")
        print(f"peak RSS parent {ours['parent_kib'] / 1024:6.1f} MB  (goal < 150 MB)   "
              f"worker {ours['worker_kib'] / 1024:6.1f} MB   baseline process "
              f"{baseline['peak_kib'] / 1024:6.1f} MB   "
              f"ratio worker/baseline {ours['worker_kib'] / baseline['peak_kib']:.2f}")
        print(f"heavy modules loaded in the parent: {ours['heavy_modules'] or 'none'}")
    if len(parents) > 1:
        low, high = min(parents), max(parents)
        print(f"parent peak {high} min / {low} min: {parents[high] / parents[low]:.3f}")


if __name__ == "__main__":
    main()
