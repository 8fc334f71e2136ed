"""Helpers shared by the speech tests: running media tools, stand-ins for
the speech library's model and segments, and a recording progress lease."""

import os
import subprocess
import threading
import types


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                          "-of", "default=nw=1:nk=1", path],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


class StandInSegment(types.SimpleNamespace):
    """A segment as the speech library yields it: one word per probability,
    the words sharing the segment's time evenly."""

    def __init__(self, start, end, text="words", probabilities=(0.9,), avg_logprob=-0.2,
                 no_speech_prob=0.01, compression_ratio=1.2):
        step = (end - start) / max(1, len(probabilities))
        words = [types.SimpleNamespace(start=start + n * step, end=start + (n + 1) * step,
                                       word=f" w{n}", probability=p)
                 for n, p in enumerate(probabilities)]
        super().__init__(start=start, end=end, text=text, words=words, avg_logprob=avg_logprob,
                         no_speech_prob=no_speech_prob, compression_ratio=compression_ratio)


class StandInModel:
    """Stands in for the speech model where a real one would only slow a
    test down: records each chunk and answers from `answer(index, samples)`.
    The speech detector keeps `speech(index, samples)` seconds of a chunk,
    all of it unless told otherwise; detection answers `language` (or
    `language(index)`) with `probability`."""

    def __init__(self, answer=None, language="en", speech=None, probability=0.97):
        self.calls = []
        self.answer = answer or (lambda index, samples: [])
        self.language = language
        self.speech = speech or (lambda index, samples: len(samples) / 16000)
        self.probability = probability
        self.decoded = []   # indexes of the chunks whose segments were read

    def transcribe(self, samples, **options):
        index = len(self.calls)
        self.calls.append((len(samples), options))
        detected = self.language(index) if callable(self.language) else self.language
        chosen = options["language"]
        info = types.SimpleNamespace(
            language=chosen or detected, language_probability=1 if chosen else self.probability,
            duration=len(samples) / 16000, duration_after_vad=self.speech(index, samples))

        def segments():
            # Lazy like the library's: nothing is decoded until it is read.
            self.decoded.append(index)
            yield from self.answer(index, samples)
        return segments(), info


CANCELLED = "Transcription cancelled. Your original file was not changed."


class Lease:
    """A progress lease that remembers every message and amount it was given."""

    def __init__(self):
        self.messages = []
        self.amounts = []
        self.checks = 0
        self.cancel_after = None   # cancel at this many checks
        self.cancelled = threading.Event()

    @property
    def message(self):
        return self.messages[-1] if self.messages else "Preparing local transcription"

    @message.setter
    def message(self, text):
        self.messages.append(text)

    def report(self, done, total=None, unit="bytes"):
        self.amounts.append((done, total, unit))

    def check(self):
        self.checks += 1
        if self.cancel_after is not None and self.checks >= self.cancel_after:
            self.cancelled.set()
        if self.cancelled.is_set():
            raise RuntimeError(CANCELLED)

    def cancel(self, message=None):
        self.cancelled.set()
        if message is not None:
            self.message = message


WAITING = "Waiting for the other local AI task to finish"


def steps(lease):
    """The lease's messages without waits for the inference slot, which
    other programs on the machine (other test runs, say) may cause."""
    return [message for message in lease.messages if message != WAITING]


def slot_held_here(port=43872):
    """Whether a socket of this process is bound to the slot's port (other
    processes on the machine may hold the port at any time)."""
    import socket
    for fd in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{fd}").startswith("socket:["):
                continue
            with socket.fromfd(int(fd), socket.AF_INET, socket.SOCK_STREAM) as copy:
                if copy.family == socket.AF_INET and copy.getsockname() == ("127.0.0.1", port):
                    return True
        except OSError:
            continue
    return False
