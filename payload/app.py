"""Quorvane Transcriber: the desktop application's entry script."""

import json
import os
import sys
import threading

import engine

HERE = os.path.dirname(os.path.realpath(__file__))

with open(os.path.join(HERE, "creators.json"), encoding="utf-8") as _roster:
    CREATORS = json.load(_roster)


class Progress:
    """A progress lease: the status sentence of one piece of background work
    and the flag through which the window asks it to stop."""

    def __init__(self):
        self.message = "Preparing local transcription"
        self.cancelled = threading.Event()

    def check(self):
        if self.cancelled.is_set():
            raise RuntimeError("Transcription cancelled. Your original file was not changed.")


def main(argv=None):
    return 0


if __name__ == "__main__":
    sys.exit(main())
