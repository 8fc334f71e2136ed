"""Benchmark: a first run on a 50 Mbit/s line, from the launcher's first start
to the first transcript of a 5-minute recording and to the first story, with
the downloads started when they are needed (today's sequence, the baseline)
against the downloads started ahead of need in the background (new).

    .venv/bin/python bench/first_run.py [--rounds N] [--scale K]
        [--transcribe-seconds S] [--rewrite-seconds S]

What is real and what stands in:

- The downloads are real: the payload's own `engine.download` and
  `engine.BackgroundDownloads`, over HTTPS from a loopback server
  (tools/https_server.py, test certificate authority) whose answers share
  one throttled line of 50 Mbit/s, with entity tags and byte ranges like
  the release and model hosts. The bodies are random stand-ins of the real
  sizes divided by K (default 20): the runtime archive, the four files of
  the speech model "small", the engine archive and the language model.
  Dividing the sizes at an unchanged bandwidth divides every download time
  by K; every other duration below is divided by K as well, so the run
  takes 1/K of the real time and the printed "real-equivalent" seconds are
  the measured ones times K. Ratios do not depend on K.
- The package installation of the launcher (from the package index, not
  reachable here) is left out of both variants; it comes before the window
  opens and is the same in both.
- The user: the window opens, the user spends 30 s choosing the recording
  and the creator (connected to a newsroom beforehand), then presses the
  button.
- Transcription and rewriting are waits of a fixed length (defaults: 100 s
  for 5 minutes of audio with "small" on this machine's CPU, scaled from
  the transcription benchmark's "base" figure; 300 s for the two engine runs
  of Qwen3-4B), the same in both variants. CPU contention between the
  background download and the transcription is not modelled.

Variants, interleaved round by round:

  sequential  today: the job downloads the speech model when the button is
              pressed, then transcribes; the upload pass then downloads the
              engine archive and the language model, then rewrites
  background  new: the speech model downloads from the moment the window
              opens, the engine archive and the language model after it;
              the job waits only for what is still missing of the speech
              model, the rewrite only for what is still missing of the rest
"""

import argparse
import hashlib
import os
import statistics
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for folder in ("tools", "payload"):
    sys.path.insert(0, os.path.join(REPO, folder))
os.environ.setdefault("LOCALAPPDATA", tempfile.mkdtemp(prefix="bench-first-run-"))

from https_server import HttpsServer, RangedFile, Throttle  # noqa: E402
from interleave import interleave, print_ratio, print_spread  # noqa: E402
from testca import make_ca  # noqa: E402

import engine  # noqa: E402

LINE = 50e6 / 8          # bytes per second: 50 Mbit/s
USER_CHOOSING = 30.0     # seconds
SIZES = {                # real sizes in bytes
    "runtime": 34810677,
    "speech/config.json": 2370,
    "speech/tokenizer.json": 2203239,
    "speech/vocabulary.txt": 459861,
    "speech/model.bin": 483546902,
    "engine.tar.gz": 16825086,
    "news-qwen3-q4.gguf": 2497280256,
}


class Lease:
    def __init__(self):
        self.cancelled = threading.Event()
        self.message = ""

    def check(self):
        pass


class FirstRun:
    def __init__(self, scale, transcribe, rewrite):
        self.scale = scale
        self.transcribe = transcribe / scale
        self.rewrite = rewrite / scale
        self.choosing = USER_CHOOSING / scale
        self.ca = make_ca(tempfile.mkdtemp(prefix="bench-ca-"))
        os.environ["SSL_CERT_FILE"] = self.ca.ca_file
        seed = hashlib.sha256(b"first run").digest()
        self.bodies = {}
        for name, size in SIZES.items():
            size = max(1, size // scale)
            self.bodies[name] = (seed * (size // len(seed) + 1))[:size - 8] + os.urandom(8)

    def items(self, server, root):
        def item(name):
            body = self.bodies[name]
            return engine.Pinned(name, server.url("/" + name),
                                 hashlib.sha256(body).hexdigest(), len(body),
                                 os.path.join(root, name.replace("/", "-")))
        runtime = item("runtime")
        speech = [item(name) for name in SIZES if name.startswith("speech/")]
        news = [item("engine.tar.gz"), item("news-qwen3-q4.gguf")]
        return runtime, speech, news

    def run(self, background):
        throttle = Throttle(LINE)
        routes = {"/" + name: RangedFile(body, throttle=throttle)
                  for name, body in self.bodies.items()}
        root = tempfile.mkdtemp(prefix="bench-first-run-root-")
        with HttpsServer(self.ca, routes) as server:
            runtime, speech, news = self.items(server, root)
            start = time.monotonic()
            runtime.fetch()                      # the launcher's first start
            window = time.monotonic()
            lines = None
            if background:
                lines = engine.BackgroundDownloads()
                lines.add("speech", "Speech model download", speech)
                lines.add("news", "News engine and model download", news)
            time.sleep(self.choosing)           # the user chooses
            pressed = time.monotonic()
            if background:
                lines.wait_for("speech", Lease(), "Waiting for the speech model download")
            for item in speech:                  # the worker's own check
                if not engine.verified_file(item.target, item.sha256, item.size):
                    item.fetch()
            model_ready = time.monotonic()
            time.sleep(self.transcribe)
            transcript = time.monotonic()
            for item in news:                    # the rewrite's own check
                if not engine.verified_file(item.target, item.sha256, item.size):
                    item.fetch()
            news_ready = time.monotonic()
            time.sleep(self.rewrite)
            story = time.monotonic()
            if lines is not None:
                lines.close()
        for name in os.listdir(root):
            os.remove(os.path.join(root, name))
        os.rmdir(root)
        return {"transcript": transcript - start, "story": story - start,
                "runtime": window - start, "speech wait": model_ready - pressed,
                "news wait": news_ready - transcript}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scale", type=int, default=20)
    parser.add_argument("--transcribe-seconds", type=float, default=100.0)
    parser.add_argument("--rewrite-seconds", type=float, default=300.0)
    options = parser.parse_args()
    bench = FirstRun(options.scale, options.transcribe_seconds, options.rewrite_seconds)
    total = sum(len(body) for body in bench.bodies.values())
    print(f"sizes divided by {options.scale}: {total / 1e6:.1f} MB per run at 50 Mbit/s; "
          f"real-equivalent seconds = measured x {options.scale}; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    results = interleave({"sequential": lambda: bench.run(False),
                          "background": lambda: bench.run(True)},
                         options.rounds, progress=True)
    scale = options.scale
    for name in ("sequential", "background"):
        print(f"{name}:")
        for part in ("runtime", "speech wait", "transcript", "news wait", "story"):
            print_spread(f"  {part}", [run[part] for run in results[name]], unit="s",
                         scale=scale, digits=1)
    for part in ("transcript", "story"):
        print_ratio(f"time to first {part}", [run[part] for run in results["background"]],
                    [run[part] for run in results["sequential"]])
    goal = max(0.0, sum(SIZES[name] for name in SIZES if name.startswith("speech/")) / LINE
               - USER_CHOOSING)
    waits = [run["speech wait"] * scale for run in results["background"]]
    print(f"speech model wait after the button, background: median {statistics.median(waits):.1f} s"
          f" (goal: what the 30 s of choosing did not cover, {goal:.1f} s)")


if __name__ == "__main__":
    main()
