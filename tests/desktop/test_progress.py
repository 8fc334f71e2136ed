"""How far a step is, as a person sees it: the figures beside a sentence,
the time-left estimate, the lease that carries the amount, and the amounts
of a real download from a loopback HTTPS server."""

import hashlib
import threading
import time

import pytest

import app
import rewrite
from desktop_ui import TimeLeft, describe_amount, describe_time_left


@pytest.mark.parametrize("done, total, unit, text", [
    (120e6, 480e6, "bytes", "120 of 480 MB"),
    (1.2e9, 2497280256, "bytes", "1.2 of 2.5 GB"),
    (800e6, 1.1e9, "bytes", "0.8 of 1.1 GB"),
    (5e6, None, "bytes", "5 MB"),
    (200, 2700, "seconds", "3:20 of 45:00"),
    (3800, 7200, "seconds", "1:03:20 of 2:00:00"),
    (75.6, None, "seconds", "1:15"),
    (12, 40, "passages", "12 of 40 passages"),
])
def test_amounts(done, total, unit, text):
    assert describe_amount(done, total, unit) == text


@pytest.mark.parametrize("seconds, text", [
    (0, "about 10 s left"),
    (41, "about 50 s left"),
    (58, "about 1 min left"),
    (12 * 60 + 20, "about 12 min left"),
    (3600 + 25 * 60, "about 1 h 25 min left"),
])
def test_time_left_figures(seconds, text):
    assert describe_time_left(seconds) == text


def run_estimate(amounts, interval=0.25, key="step", total=1000):
    """Feed one amount per poll; return (time, estimate) pairs."""
    estimate = TimeLeft()
    return [(number * interval, estimate.update(number * interval, key, done, total))
            for number, done in enumerate(amounts)]


def test_estimate_waits_settles_and_converges_on_a_steady_step():
    # 10 units a second of 1000: 100 s in all
    figures = run_estimate([2.5 * number for number in range(400)])
    assert all(left is None for now, left in figures if now < TimeLeft.SETTLE)
    shown = [(now, left) for now, left in figures if left is not None]
    assert shown[0][0] == pytest.approx(TimeLeft.SETTLE, abs=0.3)
    for now, left in shown:
        assert left == pytest.approx(100 - now, rel=0.02, abs=0.5)


def test_estimate_never_jumps_or_goes_negative_on_an_uneven_step():
    # bursts and pauses, then a step that ends early: quick at the end
    amounts, done = [], 0.0
    for number in range(300):
        done += (6.0 if number % 8 < 4 else 0.0) + (20.0 if number > 250 else 0.0)
        amounts.append(min(done, 1000.0))
    shown = [(now, left) for now, left in run_estimate(amounts) if left is not None]
    assert all(left >= 0 for _, left in shown)
    for (before, earlier), (now, later) in zip(shown, shown[1:]):
        counted = max(0.0, earlier - (now - before))
        # beyond counting down, a poll moves the figure by a fraction only
        assert abs(later - counted) <= 0.34 * counted + 1.0


@pytest.mark.parametrize("case", ["stalled", "new step", "went backwards", "unknown total"])
def test_estimate_shows_nothing_it_cannot_know(case):
    estimate = TimeLeft()
    for number in range(40):
        estimate.update(number * 0.25, "step", 10.0 * number, 1000)
    assert estimate.update(10.0, "step", 400, 1000) is not None
    if case == "stalled":
        fresh = TimeLeft()
        assert all(fresh.update(n * 0.25, "step", 0, 1000) is None for n in range(100))
    elif case == "new step":
        assert estimate.update(10.25, "next", 410, 1000) is None
    elif case == "went backwards":
        assert estimate.update(10.25, "step", 5, 1000) is None
    else:
        assert estimate.update(10.25, "step", 410, None) is None


def test_lease_keeps_sentence_and_amount_together():
    lease = app.Progress()
    assert lease.snapshot() == ("Preparing local transcription", None)
    lease.message = "Downloading free local news-writing engine"
    lease.report(5, 10, "bytes")
    assert lease.snapshot() == ("Downloading free local news-writing engine", (5, 10, "bytes"))
    # a new sentence is a new step: the amount of the last one goes
    lease.message = "Preparing free local news model (2.5 GB on first use)"
    assert lease.amount is None
    lease.report(1, 4, "bytes")
    lease.cancelled.set()
    lease.message = "Cancellation requested; waiting for the current processing step."
    lease.report(2, 4, "bytes")
    assert lease.snapshot() == (
        "Cancellation requested; waiting for the current processing step.", None)


def test_real_download_reports_a_rising_fraction_and_a_converging_time_left(
        https_server, test_ca, monkeypatch, tmp_path):
    """A 12 MB file served at about 2 MB/s: the window's view of the lease,
    taken every 250 ms as the poll does, rises to the whole and its time-left
    figure ends close to the time that was really left."""
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    body = bytes(range(256)) * (12 * 4096)
    block = 128 * 1024

    def slow(request, handler):
        def stream():
            for start in range(0, len(body), block):
                time.sleep(block / 2e6)
                yield body[start:start + block]
        return 200, {"Content-Length": str(len(body))}, stream()

    server = https_server({"/model.gguf": slow})
    lease = app.Progress()
    lease.message = "Preparing free local news model (2.5 GB on first use)"
    views = []
    finished = threading.Event()

    def watch():
        estimate = TimeLeft()
        while not finished.is_set():
            now = time.monotonic()
            message, amount = lease.snapshot()
            if amount is not None:
                done, total, unit = amount
                views.append((now, done, total, estimate.update(now, (unit, total), done, total)))
            time.sleep(0.25)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        rewrite.download(server.url("/model.gguf"), str(tmp_path / "model.gguf"),
                         hashlib.sha256(body).hexdigest(), lease)
    finally:
        finished.set()
        watcher.join()
    end = time.monotonic()

    assert (tmp_path / "model.gguf").read_bytes() == body
    assert {total for _, _, total, _ in views} == {len(body)}
    fractions = [done / total for _, done, total, _ in views]
    assert fractions == sorted(fractions) and fractions[-1] > 0.7
    figures = [(now, left) for now, _, _, left in views if left is not None]
    assert len(figures) >= 3
    assert all(left >= 0 for _, left in figures)
    # the last figures are near the time that was really left then
    for now, left in figures[-3:]:
        assert left == pytest.approx(end - now, abs=max(1.5, 0.4 * (end - now)))
