#!/usr/bin/env python3
"""Speed and memory of transcription.

Runs `inference.transcribe()` (worker start, chunked decoding, the real
"base" model) on a speech recording, interleaved round by round with two
baselines that use the speech library directly in one process, with the
same options and thread count:

  one call    `WhisperModel.transcribe` once over the whole decoded audio
              (what a user of the library would write; goal: at most 1.10)
  same chunks the decoded audio cut into the same 30-second chunks, each
              transcribed by one library call, the language of the first
              kept for the rest: the work our code asks of the library, so
              transcribe() / same chunks is the cost of our own code (the
              worker process, streaming decode, buffering, the result file)
              and should be close to 1.0

Every variant is timed from outside as a whole process, its model load
included, while the benchmark holds the machine-wide inference slot, so no
transcription or rewrite of another program runs at the same time and no
variant's time includes a wait for the slot. Also prints the peak resident memory of the parent and of the
worker (goal: parent below 150 MB and not growing with the length).

    .venv/bin/python bench/transcribe_speed.py [--minutes 5 [20]] [--rounds N] [--keep DIR]
    .venv/bin/python bench/transcribe_speed.py --against REVISION [--minutes 5] [--rounds N]
    .venv/bin/python bench/transcribe_speed.py --memory-only --minutes 5 60

With --memory-only, `transcribe()` alone runs once per length and only its
peak memory is printed, the longest against the shortest (a 60-minute pair
with its baselines would take hours of a shared machine).

With --against, `transcribe()` of this checkout's payload runs interleaved
with that of the payload at REVISION, and only that ratio is printed.

CPU seconds (user + system of every process, less disturbed by other work
on the machine than wall time) are printed too.
"""

import argparse
import io
import json
import os
import socket
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speech_common  # noqa: E402
from interleave import interleave, print_ratio, print_spread, run_process  # noqa: E402

# What the application does, with a progress lease as the window gives it
# (reports on, cancellation checked), in a process of its own so that its
# peak memory and that of its waited-for worker can be read. The parent's
# own peak is its image's high-water mark, which starts afresh at exec,
# unlike its resource usage, which also counts the process that started it.
PARENT = """
import json, resource, sys
sys.path.insert(0, sys.argv[1])
import engine
import inference
from app import Progress
engine.SLOT_PORT = int(sys.argv[3])   # the benchmark holds the real slot
document = inference.transcribe(sys.argv[2], sys.argv[2], "bench", Progress(),
                                speakers=sys.argv[4])
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(json.dumps({
    "segments": len(document["segments"]),
    "parent_kib": peak,
    "worker_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,
    "heavy_modules": sorted(m for m in ("faster_whisper", "av", "numpy", "ctranslate2")
                            if m in sys.modules),
}))
"""

# The speech library used directly: the model, the whole file decoded at
# once, then one call over all of it or one call per 30-second chunk.
DIRECT = """
import json, sys
from faster_whisper import WhisperModel, decode_audio
folder, path, threads, chunked = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "chunks"
model = WhisperModel(folder, device="cpu", compute_type="int8", cpu_threads=threads)
audio = decode_audio(path, sampling_rate=16000)
step = 30 * 16000 if chunked else len(audio)
language, count = None, 0
for start in range(0, len(audio), step):
    segments, info = model.transcribe(audio[start:start + step], language=language, beam_size=1,
                                      word_timestamps=True, vad_filter=True,
                                      condition_on_previous_text=False,
                                      hallucination_silence_threshold=2, initial_prompt=None)
    count += sum(1 for segment in segments if segment.text.strip())
    language = language or info.language
print(json.dumps({"segments": count}))
"""

THREADS = """
import sys
sys.path.insert(0, sys.argv[1])
import acceleration
print(acceleration.cpu_threads())
"""


def private_port():
    """A loopback port that nothing holds, as transcribe()'s own slot: the
    real one is held by this benchmark around every run."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


def in_slot(measure):
    """`measure`, run while this process holds the machine-wide slot; the
    wait for the slot is not part of the time."""
    import engine

    def run():
        with engine.inference_slot():
            return measure()
    return run


SPEAKERS = "auto"   # or "off", from --speakers
SAME_CHUNKS = True


def transcribe_run(payload, audio, env):
    return in_slot(lambda: run_process([sys.executable, "-c", PARENT, payload, audio,
                                        private_port(), SPEAKERS], env))


def measure_length(minutes, rounds, folder, env):
    audio = speech_common.recording(folder, minutes)
    threads = int(run_process([sys.executable, "-c", THREADS, speech_common.PAYLOAD], env).out)
    # The worker's own thread settings, given to the baselines as well.
    direct_env = dict(env, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads),
                      OPENBLAS_NUM_THREADS="1")
    model = speech_common.model_folder()

    def direct(kind):
        return in_slot(lambda: run_process([sys.executable, "-c", DIRECT, model, audio,
                                            str(threads), kind], direct_env, memory=True))

    print(f"--- {minutes}-minute recording, {threads} thread(s), {rounds} round(s)", flush=True)
    variants = {
        "transcribe()": transcribe_run(speech_common.PAYLOAD, audio, env),
        "one call (direct)": direct("whole"),
        "same chunks (direct)": direct("chunks"),
    }
    if not SAME_CHUNKS:
        del variants["same chunks (direct)"]
    runs = interleave(variants, rounds, progress=True)
    ours, whole = runs["transcribe()"], runs["one call (direct)"]
    chunks = runs.get("same chunks (direct)", whole)
    seconds = minutes * 60
    for name, result in runs.items():
        print_spread(f"{name} wall", [run.wall for run in result], unit="s", scale=1, digits=2)
    for name, result in runs.items():
        print_spread(f"{name} CPU", [run.cpu for run in result], unit="s", scale=1, digits=2)
    print_ratio("transcribe() / one call", [r.wall for r in ours], [r.wall for r in whole],
                goal="<= 1.10")
    print_ratio("transcribe() / same chunks", [r.wall for r in ours], [r.wall for r in chunks],
                goal="close to 1.0")
    print_ratio("same chunks / one call", [r.wall for r in chunks], [r.wall for r in whole])
    print_ratio("CPU transcribe() / one call", [r.cpu for r in ours], [r.cpu for r in whole])
    print_ratio("CPU transcribe() / same chunks", [r.cpu for r in ours], [r.cpu for r in chunks])
    reports = [json.loads(run.out.strip().splitlines()[-1]) for run in ours]
    segments = {name: sorted({json.loads(run.out.strip().splitlines()[-1])["segments"]
                              for run in result}) for name, result in runs.items()}
    fastest = min(run.wall for run in ours)
    print(f"real-time factor of transcribe(): {fastest / seconds:.3f} at best; segments "
          + ", ".join(f"{name} {'/'.join(map(str, counts))}" for name, counts in segments.items()))
    parent = max(report["parent_kib"] for report in reports)
    worker = max(report["worker_kib"] for report in reports)
    print(f"peak RSS parent {parent / 1024:6.1f} MB (goal < 150 MB)   worker {worker / 1024:6.1f} MB"
          f"   one call {max(run.peak_kib for run in whole) / 1024:6.1f} MB"
          f"   same chunks {max(run.peak_kib for run in chunks) / 1024:6.1f} MB")
    print(f"heavy modules loaded in the parent: {reports[0]['heavy_modules'] or 'none'}")
    return parent


def memory_only(minutes, folder, env):
    """Peak memory of transcribe() alone, once per length."""
    peaks = {}
    for length in minutes:
        audio = speech_common.recording(folder, length)
        run = transcribe_run(speech_common.PAYLOAD, audio, env)()
        report = json.loads(run.out.strip().splitlines()[-1])
        peaks[length] = report
        print(f"--- {length} minutes: wall {run.wall:.1f} s, CPU {run.cpu:.1f} s, "
              f"{report['segments']} segments; peak RSS parent {report['parent_kib'] / 1024:.1f} MB,"
              f" worker {report['worker_kib'] / 1024:.1f} MB", flush=True)
    low, high = min(peaks), max(peaks)
    for who in ("parent", "worker"):
        print(f"{who} peak {high} min / {low} min: "
              f"{peaks[high][who + '_kib'] / peaks[low][who + '_kib']:.3f}")


def payload_at(revision, folder):
    """The payload folder as it was at `revision`, unpacked into `folder`."""
    archive = subprocess.run(["git", "-C", speech_common.REPO, "archive", revision, "payload"],
                             check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(folder, filter="data")
    return os.path.join(folder, "payload")


def against(revision, minutes, rounds, folder, env):
    """transcribe() of this payload against REVISION's, interleaved."""
    other = payload_at(revision, tempfile.mkdtemp(prefix="payload-", dir=folder))
    for length in minutes:
        audio = speech_common.recording(folder, length)
        print(f"--- {length}-minute recording, {rounds} round(s)", flush=True)
        runs = interleave({
            "this payload": transcribe_run(speech_common.PAYLOAD, audio, env),
            revision: transcribe_run(other, audio, env),
        }, rounds, progress=True)
        for name, result in runs.items():
            print_spread(f"{name} wall", [run.wall for run in result], unit="s", scale=1, digits=2)
        for name, result in runs.items():
            print_spread(f"{name} CPU", [run.cpu for run in result], unit="s", scale=1, digits=2)
        ours, theirs = runs["this payload"], runs[revision]
        print_ratio(f"this / {revision}", [r.wall for r in ours], [r.wall for r in theirs])
        print_ratio(f"CPU this / {revision}", [r.cpu for r in ours], [r.cpu for r in theirs])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=int, nargs="+", default=[5])
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per length")
    parser.add_argument("--keep", help="folder for recordings and the data root (kept)")
    parser.add_argument("--speakers", choices=("auto", "off"), default="auto",
                        help="speaker turns in transcribe()")
    parser.add_argument("--no-same-chunks", action="store_true",
                        help="leave out the same-chunks baseline (its ratios then read 1.0)")
    parser.add_argument("--memory-only", action="store_true",
                        help="only the peak memory of transcribe(), once per length")
    parser.add_argument("--against", metavar="REVISION",
                        help="compare transcribe() with the payload at this git revision")
    args = parser.parse_args()
    global SPEAKERS, SAME_CHUNKS
    SPEAKERS, SAME_CHUNKS = args.speakers, not args.no_same_chunks
    folder = args.keep or tempfile.mkdtemp(prefix="quorvane-bench-")
    os.makedirs(folder, exist_ok=True)
    env = dict(os.environ, LOCALAPPDATA=speech_common.data_root(folder))
    env.pop("OSTRELLE_MODEL_DIR", None)
    # This process holds the slot through the payload's own engine module,
    # whose data root is then the benchmark's.
    os.environ["LOCALAPPDATA"] = env["LOCALAPPDATA"]
    sys.path.insert(0, speech_common.PAYLOAD)
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at the start")
    if args.against:
        against(args.against, args.minutes, args.rounds, folder, env)
        return
    if args.memory_only:
        memory_only(args.minutes, folder, env)
        return
    parents = {minutes: measure_length(minutes, args.rounds, folder, env)
               for minutes in args.minutes}
    print(f"load average {os.getloadavg()[0]:.1f} at the end")
    if len(parents) > 1:
        low, high = min(parents), max(parents)
        print(f"parent peak {high} min / {low} min: {parents[high] / parents[low]:.3f}")


if __name__ == "__main__":
    main()
