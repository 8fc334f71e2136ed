#!/usr/bin/env python3
"""What one tick of the window's poll costs with a long queue of jobs.

The window polls every 250 ms; each tick brings the queue's rows up to date
(the running job's row moves on at every tick) and says "Recording 2 of N"
in the status line and the strip at the top. This builds the real window
under a private X server (Xvfb) for each queue length, one job running and
the rest waiting, and times whole ticks (`App.poll_once`) with the running
job's amount moving on at each one, as a transcription's does, and,
apart, the toolkit's redraw of the window that follows each tick. The
variants take turns (interleave.py); each round times `--ticks` ticks of
each and keeps their median.

    .venv/bin/python bench/queue_tick.py [--sizes 1000 5000 20000] [--rounds 7] [--ticks 20]

Baseline: the same window with a queue of 10 jobs. A ratio near 1 means the
tick costs the same whatever the queue's length.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "payload"))
from interleave import interleave, print_ratio, print_spread  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
from xvfb import start_xvfb  # noqa: E402

BASELINE = 10


def window_with_queue(app, folder, size):
    """The real window with `size` queued jobs, the first running."""
    import tkinter
    recording = os.path.join(folder, "interview.wav")
    with open(recording, "wb") as file:
        file.write(b"RIFF")
    app.QUEUE_FILE = os.path.join(folder, f"job-queue-{size}.json")
    root = tkinter.Tk()
    ui = app.App(root, settings_path=os.path.join(folder, "appearance.json"), poll=False)
    root.geometry("1920x1080+0+0")
    ui.job_queue.add([recording] * size, {"id": "afp", "name": "Agence France-Presse"},
                     {"language": "fr", "speakers": "off"})
    ui.connected = True
    ui.runner.current = ui.job_queue.take_next()
    ui.progress = app.Progress()
    ui.progress.message = "Transcribing on CPU (2 threads) / small"
    ui.running = True
    ui.sync_tick = 2          # no upload attempt from these ticks
    ui.poll_once()            # the first tick makes the list
    root.update()
    return ui


def ticks(ui, count, state):
    """Median seconds of `count` ticks, the running job moving on at each:
    the tick's own work (`poll_once`), and the toolkit's redraw that follows
    it (`update_idletasks`), kept in `state["redraw"]`."""
    times, redraws = [], []
    for _ in range(count):
        state["done"] += 1
        ui.progress.report(state["done"], 20000, "seconds")
        ui.sync_tick = 2
        start = time.perf_counter()
        ui.poll_once()
        middle = time.perf_counter()
        ui.root.update_idletasks()
        times.append(middle - start)
        redraws.append(time.perf_counter() - middle)
    state["redraw"].append(statistics.median(redraws))
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 5000, 20000])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--ticks", type=int, default=20)
    options = parser.parse_args()
    server, display = start_xvfb()
    os.environ["DISPLAY"] = display
    try:
        with tempfile.TemporaryDirectory(prefix="bench-queue-") as folder:
            # The data root (and the job scan of past jobs) in a folder of its own.
            os.environ["LOCALAPPDATA"] = folder
            import app
            windows, states = {}, {}
            for size in [BASELINE] + options.sizes:
                started = time.perf_counter()
                windows[size] = window_with_queue(app, folder, size)
                states[size] = {"done": 0, "redraw": []}
                print(f"{size:>6} jobs: window and first tick made in "
                      f"{time.perf_counter() - started:.1f} s", flush=True)
            variants = {size: (lambda size=size: ticks(windows[size], options.ticks,
                                                       states[size]))
                        for size in windows}
            results = interleave(variants, options.rounds, warmup=1)
            load = os.getloadavg()[0]
            print(f"\n{options.rounds} rounds of {options.ticks} ticks, load {load:.1f}")
            for size in windows:
                print_spread(f"tick, {size} jobs", results[size], digits=2)
            for size in windows:
                # The warm-up round's redraw is not counted.
                states[size]["redraw"] = states[size]["redraw"][1:]
                print_spread(f"redraw after it, {size} jobs", states[size]["redraw"], digits=2)
            for size in options.sizes:
                print_ratio(f"tick {size} / {BASELINE} jobs", results[size], results[BASELINE],
                            goal="about 1")
            for size in options.sizes:
                print_ratio(f"redraw {size} / {BASELINE} jobs", states[size]["redraw"],
                            states[BASELINE]["redraw"])
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
