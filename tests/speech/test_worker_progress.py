"""The worker's progress crosses into the parent as fields of its progress
file: the step it is in decides whose sentence the job's lease shows, and
the amount goes beside it."""

import json

import pytest

import app
import inference

ATTEMPT = "Transcribing on CPU (2 threads) / small"


@pytest.mark.parametrize("written, expected", [
    ({"step": "model", "message": "Loading local speech model", "amount": None},
     ("Loading local speech model", None)),
    ({"step": "model", "message": "Loading local speech model",
      "amount": [5000000, None, "bytes"]},
     ("Loading local speech model", (5000000, None, "bytes"))),
    ({"step": "model", "message": None, "amount": None}, (ATTEMPT, None)),
    ({"step": "transcribing", "message": "Transcribing from 0 min", "amount": None},
     (ATTEMPT, None)),
    ({"step": "transcribing", "message": "Transcribing from 3 min",
      "amount": [200.0, 600.0, "seconds"]},
     (ATTEMPT, (200.0, 600.0, "seconds"))),
    # the step decides, not the words of the sentence
    ({"step": "model", "message": "Transcribing from the model cache", "amount": None},
     ("Transcribing from the model cache", None)),
    ({"step": "transcribing", "message": "Loading local speech model", "amount": None},
     (ATTEMPT, None)),
])
def test_the_step_field_chooses_the_sentence(tmp_path, written, expected):
    path = tmp_path / inference.PROGRESS_FILE
    path.write_text(json.dumps(written))
    lease = app.Progress()
    inference._Forwarder(str(path), lease, ATTEMPT)()
    assert lease.snapshot() == expected


def test_nothing_is_forwarded_once_cancelled_or_before_the_file_exists(tmp_path):
    path = tmp_path / inference.PROGRESS_FILE
    lease = app.Progress()
    forward = inference._Forwarder(str(path), lease, ATTEMPT)
    forward()
    assert lease.snapshot() == ("Preparing local transcription", None)
    path.write_text(json.dumps({"step": "transcribing", "message": "Transcribing from 0 min",
                                "amount": [1.0, 9.0, "seconds"]}))
    lease.cancel("Cancellation requested; waiting for the current processing step.")
    forward()
    assert lease.snapshot() == (
        "Cancellation requested; waiting for the current processing step.", None)
