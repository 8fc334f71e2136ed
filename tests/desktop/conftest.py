"""Fixtures of the desktop tests; the helpers live in desktop_support so test modules can
import them by a name no other test folder uses."""

import sys

import pytest

from desktop_support import (dialogs, newsroom, roster, screen_of_height,  # noqa: F401
                             screen_of_size, tk_root, xvfb)
from closing_support import authorised_display, authorised_screen  # noqa: F401


@pytest.fixture(autouse=True)
def private_job_queue(tmp_path, monkeypatch):
    """Each test's window keeps its queue of jobs in a file of its own, so
    no test finds the recordings another one queued."""
    app = sys.modules.get("app")
    if app is not None:
        monkeypatch.setattr(app, "QUEUE_FILE", str(tmp_path / "job-queue.json"))
