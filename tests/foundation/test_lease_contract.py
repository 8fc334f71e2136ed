"""Every progress lease keeps one contract (`engine.Lease`): a sentence, the
amount of the current step, a check that raises once the user asked to
stop, and a way to ask. Work given no lease uses the null lease, which
reports nothing and is never cancelled."""

import json
import threading

import pytest

import app
import engine
import inference

CANCELLED = "Transcription cancelled. Your original file was not changed."


@pytest.fixture(params=["job", "null", "worker"])
def lease(request, tmp_path):
    return {"job": app.Progress, "null": engine.NullLease,
            "worker": lambda: inference.ProgressFile(str(tmp_path / "progress.json"))}[
        request.param]()


def test_every_lease_keeps_the_contract(lease):
    assert isinstance(lease, engine.Lease)
    assert isinstance(lease.cancelled, threading.Event)
    lease.message = "Downloading video audio"
    lease.report(5, 10, "bytes")
    lease.report(3, None, "passages")
    lease.check()


@pytest.mark.parametrize("make", [engine.NullLease, lambda: engine.NULL_LEASE])
def test_the_null_lease_reports_nothing_and_is_never_cancelled(make):
    lease = make()
    lease.message = "Loading local speech model"
    lease.report(1, 2, "bytes")
    lease.cancel("Cancellation requested; waiting for the current processing step.")
    assert lease.message == ""
    assert not lease.cancelled.is_set() and not engine.NULL_LEASE.cancelled.is_set()
    lease.check()


def test_cancel_sets_the_flag_and_the_waiting_sentence():
    lease = app.Progress()
    lease.report(1, 4, "passages")
    lease.cancel("Cancellation requested; waiting for the current processing step.")
    assert lease.snapshot() == (
        "Cancellation requested; waiting for the current processing step.", None)
    with pytest.raises(engine.Cancelled, match=f"^{CANCELLED}$"):
        lease.check()
    # amounts reported after the request do not show beside its sentence
    lease.report(2, 4, "passages")
    assert lease.amount is None
    other = app.Progress()
    other.cancel()
    assert other.message == "Preparing local transcription" and other.cancelled.is_set()


@pytest.mark.parametrize("steps, expected", [
    ([("message", "Loading local speech model")],
     {"step": "model", "message": "Loading local speech model", "amount": None}),
    ([("message", "Loading local speech model"), ("report", (5, None, "bytes"))],
     {"step": "model", "message": "Loading local speech model", "amount": [5, None, "bytes"]}),
    ([("report", (5, 9, "bytes")), ("message", "Next")],
     {"step": "model", "message": "Next", "amount": None}),
    ([("step", "transcribing"), ("report", (30.0, 45.0, "seconds")),
      ("message", "Transcribing from 1 min")],
     {"step": "transcribing", "message": "Transcribing from 1 min",
      "amount": [30.0, 45.0, "seconds"]}),
])
def test_the_worker_writes_its_step_sentence_and_amount_as_fields(tmp_path, steps, expected):
    path = tmp_path / "progress.json"
    lease = inference.ProgressFile(str(path))
    for kind, value in steps:
        if kind == "message":
            lease.message = value
        elif kind == "step":
            lease.step = value
        else:
            lease.written = 0.0   # past the write interval
            lease.report(*value)
    assert json.loads(path.read_text()) == expected


def test_the_worker_writes_a_steps_first_amount_and_its_end_at_once(tmp_path):
    """A chunk can take longer than the parent's poll: its starting position
    must reach the file at once, while the positions in between are held
    back to four writes a second."""
    path = tmp_path / "progress.json"
    lease = inference.ProgressFile(str(path))
    lease.step = "transcribing"
    lease.message = "Transcribing from 0 min"

    def amount():
        return json.loads(path.read_text())["amount"]

    lease.report(0.0, 45.0, "seconds")
    assert amount() == [0.0, 45.0, "seconds"]
    lease.report(12.5, 45.0, "seconds")
    assert amount() == [0.0, 45.0, "seconds"]     # within the interval: held back
    lease.report(45.0, 45.0, "seconds")
    assert amount() == [45.0, 45.0, "seconds"]
