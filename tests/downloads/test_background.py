"""Background download lines: one after the other, paused while a link
downloads, cancellable without losing the kept bytes, retried after a
growing pause, and awaited by a job that shows their progress."""

import os
import threading
import time

import pytest
from https_server import RangedFile, Throttle
from waiting import wait_until

from download_support import sha256

RATE = 2 * 1024 * 1024   # bytes per second: each body takes about 1.5 seconds


@pytest.fixture
def served(engine_module, https_server, trusted, root, body):
    """Two lines' worth of pinned downloads behind one throttled server."""
    throttle = Throttle(RATE)
    routes = {
        "/model.bin": RangedFile(body, throttle=throttle),
        "/config.json": RangedFile(b"{}", throttle=throttle),
        "/model.gguf": RangedFile(body[::-1], throttle=throttle),
    }
    server = https_server(routes)

    def item(path, data, target):
        return engine_module.Pinned(path, server.url(path), sha256(data), len(data),
                                    os.path.join(str(root), target))

    class Served:
        pass
    result = Served()
    result.routes = routes
    result.speech = [item("/config.json", b"{}", "config.json"),
                     item("/model.bin", body, "model.bin")]
    result.news = [item("/model.gguf", body[::-1], "news-qwen3-q4.gguf")]
    return result


def finished(downloads, name, timeout=30):
    wait_until(lambda: not downloads.line(name).active, timeout=timeout,
               what=f"the {name} line to end")
    return downloads.line(name)


def test_lines_run_one_after_the_other_and_report_time_left(engine_module, served, body):
    downloads = engine_module.BackgroundDownloads()
    downloads.add("speech", "Speech model download", served.speech)
    downloads.add("news", "News engine and model download", served.news)
    seen = []
    wait_until(lambda: seen.append((downloads.line("speech"), downloads.line("news")))
               or downloads.line("speech").seconds_left is not None, what="a time left")
    speech, news = seen[-1]
    assert speech.state == "downloading" and news.state == "waiting"
    assert "% of 3 MB, about " in speech.text() and speech.text().endswith(" s left")
    assert news.text() == "News engine and model download starts after the downloads before it."
    assert finished(downloads, "speech").text() == "Speech model download complete."
    assert finished(downloads, "news").state == "done"
    # the news line did not start before the speech line ended
    assert all(news.state == "waiting" for speech, news in seen if speech.state != "done")
    assert open(served.news[0].target, "rb").read() == body[::-1]
    # nothing in place is fetched again
    assert downloads.add("speech", "Speech model download", served.speech) is False


def test_a_hold_pauses_and_the_transfer_continues(engine_module, served, body):
    # The download thread reads the clock each time it decides what to do
    # next (and while a transfer reports its bytes).
    decisions = []

    def clock():
        decisions.append(None)
        return time.monotonic()

    downloads = engine_module.BackgroundDownloads(clock=clock)
    downloads.add("speech", "Speech model download", served.speech)
    wait_until(lambda: downloads.line("speech").done > len(body) // 4, what="some bytes")
    with downloads.hold():
        wait_until(lambda: downloads.line("speech").state == "paused", what="the pause")
        kept = downloads.line("speech").done
        assert downloads.line("speech").text() == (
            "Speech model download paused while a link downloads.")
        # Two more decisions of the download thread, neither of them to resume.
        decided = len(decisions)
        wait_until(lambda: len(decisions) >= decided + 2, what="two decisions while held")
        assert downloads.line("speech").state == "paused"
    assert finished(downloads, "speech").state == "done"
    route = served.routes["/model.bin"]
    assert [status for status, _ in route.answers] == [200, 206]
    assert route.sent < 1.1 * len(body) and kept > 0


def test_cancel_keeps_the_bytes_and_start_continues(engine_module, served, body):
    downloads = engine_module.BackgroundDownloads()
    downloads.add("speech", "Speech model download", served.speech)
    wait_until(lambda: downloads.line("speech").done > len(body) // 4, what="some bytes")
    downloads.cancel("speech")
    line = finished(downloads, "speech")
    assert line.state == "cancelled"
    assert line.text().startswith("Speech model download cancelled; ")
    assert line.text().endswith(" of 3 MB are kept to continue later.")
    model = served.speech[1]
    assert os.path.getsize(model.partial) > 0
    downloads.start("speech")
    assert finished(downloads, "speech").state == "done"
    assert served.routes["/model.bin"].sent < 1.1 * len(body)


def test_failures_are_retried_after_growing_pauses(engine_module, served, body):
    route = served.routes["/model.gguf"]
    good = route.body
    route.body = b"not the model" + good[13:]   # the wrong file: refused every time
    downloads = engine_module.BackgroundDownloads(backoff=(0.3, 120))
    downloads.add("news", "News engine and model download", served.news)
    wait_until(lambda: downloads.line("news").failures == 1, what="a failure")
    line = downloads.line("news")
    assert line.state == "retrying"
    assert line.text() == ("News engine and model download failed: Download checksum "
                           "failed. Retrying in 0 s.")
    wait_until(lambda: downloads.line("news").failures == 2, what="the first retry")
    line = downloads.line("news")
    assert line.state == "retrying" and line.retry_in > 100
    assert line.text().endswith("Retrying in 2 min.")
    route.body = good
    downloads.start("news")   # the user asks again: no waiting for the pause
    assert finished(downloads, "news").state == "done"


def test_the_last_failure_stays_until_started_again(engine_module, served):
    served.routes["/model.gguf"].body = b"x" * 10
    downloads = engine_module.BackgroundDownloads(backoff=(0.1,))
    downloads.add("news", "News engine and model download", served.news)
    line = finished(downloads, "news")
    assert line.state == "failed" and line.failures == 2
    assert line.text() == ("News engine and model download failed 2 times: Download checksum "
                           "failed. It is tried again when it is needed.")


class Lease:
    def __init__(self):
        self.cancelled = threading.Event()
        self.message = ""
        self.amounts = []

    def check(self):
        import engine
        if self.cancelled.is_set():
            raise engine.Cancelled("Transcription cancelled. Your original file was not changed.")

    def report(self, done, total=None, unit="bytes"):
        self.amounts.append((done, total, unit))


def test_a_job_waits_for_its_line_and_shows_the_progress(engine_module, served, body):
    downloads = engine_module.BackgroundDownloads()
    downloads.add("speech", "Speech model download", served.speech)
    lease = Lease()
    line = downloads.wait_for("speech", lease, "Waiting for the speech model download")
    assert line.state == "done"
    assert lease.message == "Waiting for the speech model download"
    total = len(body) + 2
    assert lease.amounts[0][1:] == (total, "bytes")
    assert [done for done, _, _ in lease.amounts] == sorted(done for done, _, _ in
                                                            lease.amounts)
    assert len(lease.amounts) > 2


def test_a_waiting_job_can_be_cancelled(engine_module, served):
    downloads = engine_module.BackgroundDownloads()
    downloads.add("speech", "Speech model download", served.speech)
    lease = Lease()
    threading.Timer(0.3, lease.cancelled.set).start()
    with pytest.raises(engine_module.Cancelled):
        downloads.wait_for("speech", lease, "Waiting for the speech model download")
    # the line goes on for the next job
    assert finished(downloads, "speech").state == "done"


def test_a_waiting_job_retries_at_once_and_stops_waiting_on_a_failure(engine_module, served):
    served.routes["/model.bin"].body = b"y" * 10
    downloads = engine_module.BackgroundDownloads(backoff=(600,))
    downloads.add("speech", "Speech model download", served.speech)
    wait_until(lambda: downloads.line("speech").state == "retrying", what="a failure")
    started = time.monotonic()
    line = downloads.wait_for("speech", Lease(), "Waiting for the speech model download")
    assert line.failures == 2 and time.monotonic() - started < 30
