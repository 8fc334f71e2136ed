"""Application data root, media intake, speech model, chunked transcription
and the machine-wide inference slot."""

import os

# The data root is decided once, at first import, in every process that
# imports this module (the application and each transcription worker).
DATA_HOME = os.environ["LOCALAPPDATA"] if "LOCALAPPDATA" in os.environ else os.path.join(
    os.path.expanduser("~"), ".local", "share")
ROOT = os.path.join(DATA_HOME, "Quorvane Transcriber")
LEGACY_ROOT = os.path.join(DATA_HOME, "Ostrelle Transcriber")
# A folder kept under the former name is used in place, so a device token,
# models and pending submissions stored there stay in use.
if not os.path.lexists(ROOT) and os.path.isdir(LEGACY_ROOT):
    ROOT = LEGACY_ROOT
os.makedirs(ROOT, mode=0o700, exist_ok=True)
if os.name != "nt":
    os.chmod(ROOT, 0o700)

MEDIA = os.path.join(ROOT, "downloads")
MODEL_NAME = os.environ.get("OSTRELLE_SPEECH_MODEL", "small")


# --- Machine-wide inference slot -------------------------------------------

import contextlib  # noqa: E402
import errno  # noqa: E402
import socket  # noqa: E402
import time  # noqa: E402

SLOT_PORT = 43872


@contextlib.contextmanager
def inference_slot(progress=None):
    """Hold the machine-wide AI slot (an exclusive bind of a loopback port)
    around the guarded work. The operating system frees the port when the
    holder dies, so a crash never leaves the slot taken."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        while True:
            try:
                sock.bind(("127.0.0.1", SLOT_PORT))
                break
            except OSError as error:
                if error.errno not in (errno.EADDRINUSE, getattr(errno, "WSAEADDRINUSE", -1)):
                    raise
            if progress is not None:
                progress.check()
                progress.message = "Waiting for the other local AI task to finish"
            time.sleep(0.5)
        yield
    finally:
        sock.close()
