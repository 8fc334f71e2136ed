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
