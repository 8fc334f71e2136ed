"""Quorvane Transcriber: the desktop application's entry script."""

import argparse
import contextlib
import copy
import datetime
import enum
import functools
import gc
import http.client
import json
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import tkinter
import typing
import unicodedata
import urllib.error
import uuid
from tkinter import filedialog, messagebox

import engine
import inference
import news_upload
from desktop_ui import JOB_WORDS, PALETTES, DesktopUI, clock, plural, status_lines
from desktop_ui import quote_clock, unfound_quotations
from engine import NULL_LEASE

HERE = os.path.dirname(os.path.realpath(__file__))

with open(os.path.join(HERE, "creators.json"), encoding="utf-8") as _roster:
    CREATORS = json.load(_roster)


CANCELLED = "Transcription cancelled. Your original file was not changed."
NO_SPEECH = "No speech was found in this recording."
# Below this probability the detected language is shown with a suggestion
# to choose the language. Measured on three seconds of speech or more, every
# wrong detection came out below it, and about one right detection in nine.
LOW_LANGUAGE_PROBABILITY = 0.75
LOW_LANGUAGE = ("The language was detected with low confidence. If it is wrong, choose the "
                "spoken language and transcribe again.")


def language_line(document):
    """What the window says about a finished transcript's language."""
    if not document.get("segments"):
        return NO_SPEECH
    code = document.get("language")
    name = engine.language_name(code) if isinstance(code, str) else "unknown"
    if "languageProbability" not in document:
        return "Language: " + name     # saved before languages were chosen
    if document["languageProbability"] is None:
        return f"Language: {name} (chosen)"
    return "Detected language: " + name


def language_hint(document):
    """The suggestion to choose the language when the detection was unsure,
    else None."""
    probability = document.get("languageProbability")
    if (document.get("segments") and isinstance(probability, (int, float))
            and probability < LOW_LANGUAGE_PROBABILITY):
        return LOW_LANGUAGE
    return None


class Progress:
    """A progress lease (see `engine.Lease`): the status sentence of one
    piece of background work, how far its current step is, and the flag
    through which the window asks it to stop.

    The sentence and the amount are kept as one pair, replaced whole, so the
    window never shows the figures of one step beside the sentence of
    another: a new sentence clears the amount, and `report` attaches one to
    the sentence in force."""

    def __init__(self):
        self._lock = threading.Lock()
        self._state = ("Preparing local transcription", None)
        self.cancelled = threading.Event()

    @property
    def message(self):
        return self._state[0]

    @message.setter
    def message(self, text):
        with self._lock:
            self._state = (text, None)

    @property
    def amount(self):
        """(done, total, unit) of the current step, or None; `total` is None
        when it is not known. Units: "bytes", "seconds" (a position in a
        recording) or a plural noun such as "passages"."""
        return self._state[1]

    def report(self, done, total=None, unit="bytes"):
        """How far the current step is. Ignored once cancellation was
        requested, so the cancellation sentence stands alone."""
        with self._lock:
            if not self.cancelled.is_set():
                self._state = (self._state[0], (done, total, unit))

    def snapshot(self):
        """The sentence and the amount, read together."""
        return self._state

    def check(self):
        if self.cancelled.is_set():
            raise engine.Cancelled(CANCELLED)

    def cancel(self, message=None):
        """Ask the work to stop; `message` shows until it has."""
        self.cancelled.set()
        if message is not None:
            self.message = message


# --- Events: what background threads tell the window ---------------------------

class EventKind(enum.Enum):
    """What an event reports. The window's thread takes every event from
    its queue at its polls; nothing else reaches it from another thread."""
    CONNECTION = "connection"                  # text: the sentence; value: connected
    DEVICE_CODE = "device code"                # text: the code to check in the browser
    CONNECT_FAILED = "connect failed"          # text: why
    MODEL_FILES = "model files"                # text: what a folder import found
    MODEL_FILES_FAILED = "model files failed"  # text: why
    # A job's: each carries the job's id.
    LANGUAGE = "language"                      # text: the language line; value: the hint
    DONE = "done"                              # saved and queued; value: the text file
    SAVED = "saved"                            # saved, nothing new queued; value: the text file
    ERROR = "error"                            # text: why the job failed
    CANCELLED = "cancelled"                    # text: the cancellation sentence
    DISK_FULL = "disk full"                    # text: what could not be saved where
    # An upload pass's: the job whose story it is writing now, None once
    # that writing has ended.
    WRITING = "writing"
    # The past jobs list's own queue (`WorkspaceEvent`).
    PAST_JOBS = "jobs"                         # the rows of a scan, or its error
    PAST_JOB = "job"                           # one job loaded for the workspace


# The events that end a job.
JOB_ENDS = (EventKind.DONE, EventKind.SAVED, EventKind.ERROR, EventKind.CANCELLED,
            EventKind.DISK_FULL)


class Event(typing.NamedTuple):
    """One event of the background work; `job_id` names the job that an
    event of a job concerns (None for the others)."""
    kind: EventKind
    text: str = ""
    value: object = ""
    job_id: typing.Optional[str] = None


class WorkspaceEvent(typing.NamedTuple):
    """A scan of the past jobs, or one past job loaded; `serial` tells a
    load the user has since moved on from."""
    kind: EventKind
    serial: int
    value: object


CHECK_FAILED = "Connection check or upload failed: "

# Transcripts are kept as evidence in the user's Documents folder, outside
# the application data root.
OUTPUT = os.path.join(os.path.expanduser("~"), "Documents", "Quorvane Transcripts")


def stamp(value, srt=False):
    """Format a time in seconds as "HH:MM:SS", or as "HH:MM:SS,mmm" for
    subtitles. The time is rounded to the millisecond (half to even) first,
    so the text form truncates that result rather than rounding to the
    nearest second."""
    total = round(max(value, 0) * 1000.0)
    seconds, millis = divmod(total, 1000)
    hours, seconds = divmod(seconds, 3600)
    minutes, seconds = divmod(seconds, 60)
    text = f"{hours:02d}:{minutes:02d}:{seconds:02d}"
    if srt:
        text += f",{millis:03d}"
    return text


def save_result(result, job_id, creator=None, output=OUTPUT):
    """Write the transcript JSON, text and subtitle files of one job into
    *output* and return (transcript text, path of the text file).

    The three change together or not at all: a full disk or a read-only
    folder leaves the job's earlier files as they were and raises
    `engine.LocalWriteFailed` with a sentence that says so."""
    with engine.saving("The transcript", output):
        return write_transcript(result, job_id, creator, output)


def write_transcript(result, job_id, creator, output):
    """`save_result` without turning a full disk into its sentence."""
    # Work on a copy: the caller's document must stay as the worker made it.
    saved = dict(result)
    saved["creator"] = creator
    saved["speakerAttribution"] = "unverified"
    text = transcript_text(result, creator)
    os.makedirs(output, exist_ok=True)
    replace_together(output, {
        job_id + ".txt": text,
        job_id + ".srt": subtitle_text(result),
        # The JSON file last: it is what the past jobs list reads.
        job_id + ".json": json.dumps(saved, ensure_ascii=False, indent=2),
    })
    return text, os.path.join(output, job_id + ".txt")


def save_export(path, text):
    """Write an exported transcript to `path`, a file the user chose; a
    full disk leaves a file that was there before as it was."""
    folder = os.path.dirname(os.path.abspath(path))
    with engine.saving("The exported transcript", folder):
        replace_together(folder, {os.path.basename(path): text})


def replace_together(folder, texts):
    """Replace the files named by `texts` (name: text) in `folder`, all or
    none. Each is written whole into a private folder beside them and put
    in place in the given order by a rename; should a rename fail, the files
    replaced already get their earlier versions back."""
    staging = tempfile.mkdtemp(prefix=".saving-", dir=folder)
    try:
        for name, text in texts.items():
            with open(os.path.join(staging, name), "w", encoding="utf-8") as stream:
                stream.write(text)
                stream.flush()
                os.fsync(stream.fileno())
        earlier = {}
        for name in texts:
            try:
                os.link(os.path.join(folder, name), os.path.join(staging, name + ".earlier"))
            except FileNotFoundError:
                continue   # a new file: undone by removing it
            except OSError as error:
                if error.errno in engine.LOCAL_WRITE_ERRORS:
                    raise
                continue   # no hard links on this file system: nothing to go back to
            earlier[name] = os.path.join(staging, name + ".earlier")
        placed = []
        try:
            for name in texts:
                os.replace(os.path.join(staging, name), os.path.join(folder, name))
                placed.append(name)
        except BaseException:
            for name in placed:
                with contextlib.suppress(OSError):
                    if name in earlier:
                        os.replace(earlier[name], os.path.join(folder, name))
                    else:
                        os.remove(os.path.join(folder, name))
            raise
        _sync_folder(folder)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def _sync_folder(folder):
    if os.name == "nt":
        return
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def transcript_text(result, creator=None):
    """The readable transcript: header, then one line per segment with its
    times and the review mark."""
    header = [result["title"], result["source"], "Machine transcript. Speakers unverified."]
    if creator is not None:
        header.append(f"Creator label: {creator['name']} (not voice identification)")
    corrected = corrected_line(result)
    if corrected:
        header.append(corrected)
    lines = []
    previous = None
    for segment in result["segments"]:
        mark = "[CHECK AUDIO] " if segment.get("review") else ""
        # A speaker label opens each passage of one voice.
        speaker = segment.get("speaker")
        label = f"{shown_speaker(result, speaker)}: " if speaker and speaker != previous else ""
        previous = speaker
        lines.append(f"[{stamp(segment['start'])} - {stamp(segment['end'])}] "
                     f"{label}{mark}{segment['text']}")
    return "\n".join(header) + "\n\n" + "\n\n".join(lines)


def subtitle_text(result):
    """The transcript as SubRip cues, one per segment, without review marks."""
    cues = []
    for number, segment in enumerate(result["segments"], 1):
        label = (f"{shown_speaker(result, segment['speaker'])}: " if segment.get("speaker")
                 else "")
        cues.append(f"{number}\n{stamp(segment['start'], srt=True)} --> "
                    f"{stamp(segment['end'], srt=True)}\n{label}{segment['text']}")
    return "\n\n".join(cues) + "\n"


def speaker_summary(document):
    """One sentence on the turns of a transcript, for the job's summary."""
    count = document.get("speakers")
    if not isinstance(count, int) or isinstance(count, bool):
        return ""
    if count == 0:
        if any(segment.get("speaker") for segment in document.get("segments") or []):
            return ""
        return "Speaker turns: off or no speech found."
    found = "1 speaker" if count == 1 else f"{count} speakers"
    return (f"{found} found. The speaker labels are the machine's guess: they separate "
            "voices and identify nobody.")


def saved_speaker_summary(text_path):
    """" " and the speaker sentence of the job saved beside `text_path`, or
    nothing when it cannot be read or has no turns."""
    document = read_record(os.path.splitext(text_path)[0] + ".json")
    summary = speaker_summary(document) if isinstance(document, dict) else ""
    return " " + summary if summary else ""


def webvtt_text(result):
    """The transcript as WebVTT cues. Cue text is escaped, since "<" and "&"
    start markup there (and so "-->" can never appear in it)."""
    cues = ["WEBVTT"]
    for segment in result["segments"]:
        text = (" ".join(segment["text"].split()).replace("&", "&amp;").replace("<", "&lt;")
                .replace(">", "&gt;"))
        times = (f"{stamp(segment['start'], srt=True)} --> "
                 f"{stamp(max(segment['end'], segment['start']), srt=True)}").replace(",", ".")
        speaker = shown_speaker(result, segment.get("speaker"))
        if speaker:
            # A voice span; its annotation ends at ">" and takes no markup.
            voice = (" ".join(str(speaker).split()).replace("&", "&amp;")
                     .replace(">", "&gt;").replace("<", "&lt;"))
            text = f"<v {voice}>{text}"
        cues.append(f"{times}\n{text}")
    return "\n\n".join(cues) + "\n"


def find_tcl_libraries(environ=os.environ):
    """Point Tcl and Tk at the script libraries of the base runtime.

    A relocatable runtime keeps Tcl's and Tk's libraries under its own
    prefix, and Tcl looks for them relative to the running executable. Run
    from a virtual environment, the executable is the environment's, so Tcl
    searches beside it and fails with "Can't find a usable init.tcl". The
    base runtime's folders are used only when they exist and the variables
    are not set already.
    """
    import _tkinter

    for variable, name, version, landmark in (
            ("TCL_LIBRARY", "tcl", _tkinter.TCL_VERSION, "init.tcl"),
            ("TK_LIBRARY", "tk", _tkinter.TK_VERSION, "tk.tcl")):
        if environ.get(variable):
            continue
        for parent in ("lib", "tcl"):
            folder = os.path.join(sys.base_prefix, parent, name + version)
            if os.path.isfile(os.path.join(folder, landmark)):
                environ[variable] = folder
                break


# --- Transcript workspace: past jobs, listening, export ------------------------

JOB_FILE = re.compile(r"([0-9a-f]{32})\.json")
# Transcript and outbox files are read whole; a 24-hour transcript stays far
# below this, and anything larger is not one of ours.
LARGEST_RECORD = 64 * 1024 * 1024

# Desktop sound players, first found wins; each reads raw PCM from its
# standard input in the format that inference.write_pcm produces.
PLAYERS = (
    ("pw-play", ["--raw", "--format", "s16", "--rate", str(inference.PLAY_RATE),
                 "--channels", "1", "-"]),
    ("paplay", ["--raw", "--format=s16le", f"--rate={inference.PLAY_RATE}", "--channels=1"]),
    ("aplay", ["-q", "-t", "raw", "-f", "S16_LE", "-r", str(inference.PLAY_RATE), "-c", "1", "-"]),
)
NO_PLAYER = ("No sound player was found. Listening needs pw-play (PipeWire), paplay "
             "(PulseAudio) or aplay (ALSA); the transcript itself is complete.")
RECORDING_GONE = ("The recording is no longer at {}. Listening needs the original file; "
                  "the transcript is unchanged.")
DOWNLOAD_GONE = ("The kept download of this link is no longer in {}. Listening needs it; "
                 "the transcript is unchanged.")
SET_ASIDE_DETAIL = ("Set aside by an upload pass: {reason}. Kept in {folder}; Send again "
                    "moves it back into the outbox.")
SENT_AGAIN = "{name} is back in the outbox; the next upload sends it."
NOT_QUEUED = ("Saved locally. It is not in the outbox and there is no record of sending it: "
              "it was sent before this version kept records, or it was never queued.")

EXPORT_TYPES = [("SubRip subtitles", "*.srt"), ("WebVTT subtitles", "*.vtt"),
                ("Plain text", "*.txt")]
_EXPORT_EXTENSIONS = {"SubRip subtitles": ".srt", "WebVTT subtitles": ".vtt",
                      "Plain text": ".txt"}


def export_text(path, document, chosen_type=""):
    """The transcript in the format that the file name's extension asks for,
    else the one chosen in the dialog, else SubRip."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in (".srt", ".vtt", ".txt"):
        extension = _EXPORT_EXTENSIONS.get(chosen_type, ".srt")
    if extension == ".vtt":
        return webvtt_text(document)
    if extension == ".txt":
        return transcript_text(document, document.get("creator"))
    return subtitle_text(document)


def find_program(name, search_path=None):
    """Absolute path of the program `name` on the search path, or None.
    Empty and relative entries are skipped: they name the working folder,
    and a program planted there must never run."""
    if search_path is None:
        search_path = os.environ.get("PATH", "")
    for folder in search_path.split(os.pathsep):
        if not folder or not os.path.isabs(folder):
            continue
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


_raw_capable = {}


def _takes_raw_input(path):
    """Older pw-play builds cannot read raw samples from standard input; they
    do not list "--raw" in their help."""
    if path not in _raw_capable:
        try:
            shown = subprocess.run([path, "--help"], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=5)
            _raw_capable[path] = b"--raw" in shown.stdout + shown.stderr
        except (OSError, subprocess.SubprocessError):
            _raw_capable[path] = False
    return _raw_capable[path]


def find_player(search_path=None):
    """(absolute path, arguments) of the first usable sound player, or None."""
    for name, arguments in PLAYERS:
        path = find_program(name, search_path)
        if path and (name != "pw-play" or _takes_raw_input(path)):
            return path, arguments
    return None


def read_record(path, limit=LARGEST_RECORD):
    """The JSON content of a transcript, outbox or sent file, or None when it
    is missing, not a regular file, too large or not JSON. Opened without
    blocking, so a FIFO of that name cannot hang the reader."""
    try:
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError:
        return None
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode) or info.st_size > limit:
            return None
        with os.fdopen(os.dup(descriptor), "rb") as file:
            return json.loads(file.read())
    except (OSError, ValueError, RecursionError):
        return None
    finally:
        os.close(descriptor)


def valid_document(document):
    """Whether a transcript JSON file holds what the workspace shows."""
    if not isinstance(document, dict) or not isinstance(document.get("segments"), list):
        return False
    return all(isinstance(segment, dict) and isinstance(segment.get("text"), str)
               and all(isinstance(segment.get(key), (int, float))
                       and not isinstance(segment.get(key), bool) for key in ("start", "end"))
               for segment in document["segments"])


def job_recording(document, job_id, media=None):
    """(path, None) of the recording to listen to, or (None, why not): the
    local file as it was chosen, or the kept download of a link."""
    source = document.get("source")
    if isinstance(source, str) and source.startswith("https://"):
        folder = os.path.join(engine.MEDIA if media is None else media, job_id)
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            names = []
        for name in names:
            path = os.path.join(folder, name)
            if name.startswith("audio.") and not name.endswith(".part") and os.path.isfile(path):
                return path, None
        return None, DOWNLOAD_GONE.format(folder)
    if isinstance(source, str) and source and os.path.isfile(source):
        return source, None
    return None, RECORDING_GONE.format(source)


def _transcript_summary(document):
    if not valid_document(document):
        return None
    creator = document.get("creator")
    return {
        "name": str(document.get("title") or document.get("source") or "Untitled"),
        "duration": document.get("duration") if isinstance(document.get("duration"),
                                                           (int, float)) else 0,
        "creator": creator.get("name", "") if isinstance(creator, dict) else "",
        "language": (engine.language_name(document["language"])
                     if isinstance(document.get("language"), str)
                     and document.get("segments") else "no speech"),
    }


class JobScanner:
    """Reads the past jobs from the transcripts folder, the outbox and the
    records of what was sent. Parsed files are remembered by size and time,
    so a rescan reads only what changed. Used by one thread at a time."""

    def __init__(self):
        self.output = OUTPUT
        self.cache = {}

    def load(self, path, summarize):
        """(summary, modification time), or (None, None) for a missing file."""
        try:
            info = os.stat(path)
        except OSError:
            self.cache.pop(path, None)
            return None, None
        key = (info.st_mtime_ns, info.st_size)
        known = self.cache.get(path)
        if known is None or known[0] != key:
            known = (key, summarize(read_record(path)))
            self.cache[path] = known
        return known[1], info.st_mtime

    def scan(self, failures=None):
        """Every job, newest transcript first, as rows for the list. A row's
        `state` is one of "queued", "written", "sent", "set aside", "failed"
        and "saved"; `label` is what the list shows for it (the state's word
        in JOB_WORDS), and `send_again` tells
        whether it can be moved back into the outbox."""
        failures = failures or {}
        try:
            names = os.listdir(self.output)
        except OSError:
            names = []
        aside = news_upload.set_aside_entries()
        rows = []
        for name in names:
            match = JOB_FILE.fullmatch(name)
            if match is None:
                continue
            job_id = match[1]
            path = os.path.join(self.output, name)
            summary, saved = self.load(path, _transcript_summary)
            if summary is None:
                continue
            state, detail, label = self.state(job_id, aside, failures)
            label = quote_label(label, self.unfound(job_id))
            rows.append(dict(summary, id=job_id, path=path, saved=saved, state=state,
                             detail=detail, label=label, send_again=state == "set aside",
                             date=time.strftime("%Y-%m-%d %H:%M", time.localtime(saved)),
                             length=stamp(summary["duration"])))
        rows.sort(key=lambda row: (row["saved"], row["id"]), reverse=True)
        return rows

    def unfound(self, job_id):
        """How many quotations of the job's story (sent or still in the
        outbox) are not in its transcript; read from what `state` loaded."""
        sent, _ = self.load(news_upload.sent_record_path(job_id),
                            lambda record: record if isinstance(record, dict) else None)
        if sent is not None:
            return unfound_quotations(sent.get("article"))
        entry, _ = self.load(news_upload.entry_path(job_id),
                             lambda record: {"unfound": _entry_unfound(record)})
        return entry.get("unfound", 0) if entry is not None else 0

    def state(self, job_id, aside, failures):
        """(state, detail, label) of one job; `aside` maps job ids to the
        names of their entries set aside."""
        sent, _ = self.load(news_upload.sent_record_path(job_id),
                            lambda record: record if isinstance(record, dict) else None)
        entry = None
        if sent is None:
            entry, _ = self.load(news_upload.entry_path(job_id),
                                 lambda record: {"readable": isinstance(record, dict),
                                                 "article": isinstance(record, dict)
                                                 and bool(record.get("article")),
                                                 "unfound": _entry_unfound(record)})
        reason = None
        if sent is None and entry is None and job_id in aside:
            record, _ = self.load(news_upload.reason_path(aside[job_id]), lambda record: record)
            reason = news_upload.set_aside_reason(aside[job_id], record)
        found = job_state(job_id, sent, reason, entry, failures, news_upload.rejected_folder())
        if found[0] == "saved" and news_upload.is_held(job_id):
            return HELD_STATE
        return found


def _entry_unfound(record):
    return unfound_quotations(record.get("article")) if isinstance(record, dict) else 0


QUOTE_FLAG = "quote not found"


def quote_label(label, unfound):
    """The list's label of a job whose story holds `unfound` quotations
    that are not in its transcript."""
    if not unfound:
        return label
    # The flag first: the column is narrow and a long label is cut at its end.
    flag = QUOTE_FLAG if unfound == 1 else f"{unfound} quotes not found"
    return f"\u26a0 {flag} \u00b7 {label}"


def job_state(job_id, sent, aside, entry, failures, rejected_folder):
    """Where a job stands, as (state, detail, label): `sent` is its record of
    sending or None, `aside` the reason its entry was set aside by an upload
    pass or None, `entry` what its outbox entry holds ({"readable",
    "article"}) or None, and `failures` the messages of passes that stopped
    at a job. `label` is what the list shows: the state, or "set aside: "
    and the reason."""
    if sent is not None:
        when = sent.get("sentAt")
        return ("sent", "Sent for administrator review" + (f" at {when}." if when else "."),
                JOB_WORDS["sent"])
    # In the outbox, it is queued again, whatever was set aside before.
    if entry is not None:
        if job_id in failures:
            return "failed", failures[job_id], JOB_WORDS["failed"]
        if not entry["readable"]:
            return "queued", ("In the outbox, but its entry cannot be read; the next "
                              "upload reports it."), JOB_WORDS["queued"]
        if entry["article"]:
            return ("written", "Article written; it is sent with the next upload.",
                    JOB_WORDS["written"])
        return ("queued", "Queued: the story is written and sent by the next upload.",
                JOB_WORDS["queued"])
    if aside is not None:
        detail = SET_ASIDE_DETAIL.format(reason=aside.rstrip("."), folder=rejected_folder)
        # The reason is in the detail under the list; the list keeps one word.
        return "set aside", detail, JOB_WORDS["set aside"]
    return "saved", NOT_QUEUED, JOB_WORDS["saved"]


WRITING_DETAIL = ("Its story is being written now, by the upload that is running; it is "
                  "sent once it is written.")


def mark_writing(rows, job_id):
    """The past jobs' rows with the one whose story an upload pass is
    writing now (`job_id`, None for none) saying so; the others as they
    are. A row that is not in the outbox any more is left as it is."""
    if job_id is None:
        return rows
    return [dict(row, state="writing", detail=WRITING_DETAIL, label=JOB_WORDS["writing"])
            if row.get("id") == job_id and row.get("state") in ("queued", "failed") else row
            for row in rows]


def transcript_lines(document):
    """The transcript's passages as the workspace shows them: (start
    seconds, start as text, marked for review, text, review reason, speaker
    label or None)."""
    return [(segment["start"], stamp(segment["start"]), bool(segment.get("review")),
             segment["text"], str(segment.get("reason") or ""),
             segment.get("speaker") if isinstance(segment.get("speaker"), str) else None)
            for segment in document["segments"]]


def load_job(row):
    """What the workspace shows for one job: its transcript document and the
    article written from it, with a note on where that article stands."""
    document = read_record(row["path"])
    if not valid_document(document):
        return {"row": row, "error": "This transcript file could not be read: " + row["path"]}
    article, note = None, "No story has been written from this transcript yet."
    sent = read_record(news_upload.sent_record_path(row["id"]))
    entry = read_record(news_upload.entry_path(row["id"]))
    if isinstance(sent, dict) and isinstance(sent.get("article"), dict):
        article = sent["article"]
        note = f"Sent for administrator review at {sent.get('sentAt', 'an unknown time')}."
    elif isinstance(entry, dict) and isinstance(entry.get("article"), dict):
        article = entry["article"]
        note = "Written on this computer; not sent yet."
    elif row["state"] == "set aside":
        aside = news_upload.set_aside_entries().get(row["id"])
        kept = read_record(os.path.join(news_upload.rejected_folder(), aside)) if aside else None
        if isinstance(kept, dict) and isinstance(kept.get("article"), dict):
            article = kept["article"]
        note = row["detail"]
    elif row["state"] == "sent":
        note = "Sent; the story is not kept on this computer."
    return {"row": row, "document": document, "article": article, "note": note}


class Listening:
    """One playback: a decoder child writes the recording as raw PCM into the
    standard input of a sound player. `stop` kills both and waits for them,
    so no playback outlives the window."""

    def __init__(self, recording, start, player):
        path, arguments = player
        self.start = start
        self.name = os.path.basename(path)
        self.decoder_errors = tempfile.TemporaryFile()
        self.player_errors = tempfile.TemporaryFile()
        self.decoder = self.player = None
        try:
            self.decoder = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "inference.py"), "--pcm", recording,
                 repr(float(start))],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.decoder_errors)
            try:
                self.player = subprocess.Popen([path, *arguments], stdin=self.decoder.stdout,
                                               stdout=subprocess.DEVNULL,
                                               stderr=self.player_errors)
            finally:
                # The player holds the pipe now; ours would keep it open.
                self.decoder.stdout.close()
        except BaseException:
            self.stop()
            raise
        self.began = time.monotonic()

    def position(self):
        return self.start + (time.monotonic() - self.began)

    def outcome(self):
        """None while the player plays; afterwards the sentence for the user."""
        if self.player.poll() is None:
            return None
        try:
            # Its output has ended, so the decoder is leaving too.
            self.decoder.wait(timeout=2)
        except subprocess.TimeoutExpired:
            self.decoder.kill()
            self.decoder.wait()
        if self.decoder.returncode not in (0, -signal.SIGPIPE):
            return _last_line(self.decoder_errors) or (
                "This recording could not be decoded for listening.")
        if self.player.returncode != 0:
            reason = _last_line(self.player_errors) or f"exit status {self.player.returncode}"
            return f"The sound player {self.name} stopped: {reason}"
        return "Played to the end of the recording."

    def stop(self):
        for process in (self.player, self.decoder):
            if process is not None and process.poll() is None:
                process.kill()
        for process in (self.player, self.decoder):
            if process is not None:
                process.wait()
        self.decoder_errors.close()
        self.player_errors.close()


def _last_line(file):
    try:
        file.seek(0)
        lines = file.read()[-4096:].decode("utf-8", "replace").strip().splitlines()
    except (OSError, ValueError):
        return ""
    return lines[-1].strip() if lines else ""


LOG_FILE = os.path.join(engine.ROOT, "quorvane.log")
LOG_LIMIT = 1 << 20
NEXT_TRY = ("It is tried again in about 10 seconds (after the running transcription, if one "
            "runs), or now with Retry writing / uploads.")


def log_line(text, path=None):
    """Append one dated line to the app's log (the raw text of what went
    wrong, which the window says in plain words); the log keeps one older
    part of about a megabyte."""
    path = path or LOG_FILE
    try:
        if os.path.getsize(path) > LOG_LIMIT:
            os.replace(path, path + ".1")
    except OSError:
        pass
    try:
        with open(path, "a", encoding="utf-8") as file:
            file.write(time.strftime("%Y-%m-%d %H:%M:%S ") + " ".join(str(text).split()) + "\n")
    except OSError:
        pass


# Who a request went to, in the words of the sentences below.
NEWSROOM_WORDS = {"name": "the newsroom", "server": "the newsroom's server",
                  "address": "the newsroom's address",
                  "certificate": "the newsroom's certificate"}
DOWNLOAD_WORDS = {"name": "the download server", "server": "the download server",
                  "address": "the download server's address",
                  "certificate": "the download server's certificate"}


def network_reason(error, words=NEWSROOM_WORDS):
    """Why a request failed, in plain words, when `error` (or what caused
    it) is a failure of the network; None otherwise. `words` name whom the
    request went to."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, urllib.error.URLError) and not isinstance(
                error, urllib.error.HTTPError):
            reason = error.reason
            if isinstance(reason, BaseException):
                error = reason
                continue
            return "the connection failed"
        if isinstance(error, ConnectionRefusedError):
            return (f"{words['server']} refused the connection: it is not running or "
                    "not reachable at this address")
        if isinstance(error, (socket.timeout, TimeoutError)):
            return f"{words['name']} did not answer in time"
        if isinstance(error, socket.gaierror):
            return (f"{words['address']} could not be found: this computer may be "
                    "offline")
        if isinstance(error, ssl.SSLCertVerificationError):
            return f"{words['certificate']} could not be verified"
        if isinstance(error, ssl.SSLError):
            return f"the secure connection to {words['name']} failed"
        if isinstance(error, ConnectionError):
            return f"the connection to {words['name']} was cut off"
        if isinstance(error, OSError) and error.errno is not None:
            return "the network could not be reached"
        error = error.__cause__ or error.__context__
    return None


def network_sentence(error, tried, next_try=NEXT_TRY, reason=network_reason):
    """A failed request as a person reads it: what was tried, why it failed
    and when the next try comes; the error's own text otherwise. The raw
    text goes to the log either way. `reason` puts the failure in plain
    words (None when it is not one it knows)."""
    log_line(f"{tried}: {type(error).__name__}: {error}")
    why = reason(error)
    if why is None:
        return str(error)
    return f"{tried} failed because {why}. {next_try}".rstrip()


def download_reason(error):
    """Why a background download failed, in plain words: the server's
    answer, or the network's failure; None for anything else (a wrong
    checksum, a full disk), whose own sentence says it."""
    seen = set()
    cause = error
    while cause is not None and id(cause) not in seen:
        seen.add(id(cause))
        if isinstance(cause, urllib.error.HTTPError):
            if cause.code == 404:
                return (f"the file is no longer at its address on the server "
                        f"(HTTP {cause.code})")
            if cause.code == 429 or cause.code >= 500:
                return f"the server is busy or has a fault of its own (HTTP {cause.code})"
            return f"the server refused to send the file (HTTP {cause.code})"
        if isinstance(cause, http.client.HTTPException) and not isinstance(
                cause, ConnectionError):
            return "the server's answer broke off before the file was whole"
        cause = cause.__cause__ or cause.__context__
    return network_reason(error, DOWNLOAD_WORDS)


def download_failure(error, label):
    """A failed background download as a sentence: what was tried and why
    it failed (the line adds when the next try comes). The raw text goes to
    the log."""
    tried = "The " + label[:1].lower() + label[1:]
    said = network_sentence(error, tried, next_try="", reason=download_reason)
    if download_reason(error) is None:
        said = f"{tried} failed: {said}"
    return said if said.endswith(".") else said + "."


def note_upload_failure(failures, message, job_id=None):
    """Remember where an upload pass stopped: the job it names, or else the
    first entry left in the outbox. Runs on the upload thread; only the dict
    is written."""
    if job_id is None:
        waiting = [job for job in news_upload.waiting_jobs() if JOB_FILE.fullmatch(job + ".json")]
        if not waiting:
            return
        job_id = waiting[0]
    failures[job_id] = "The last upload stopped at this job: " + message


def send_again(failures, job_id):
    """"Send again" for a job whose entry was set aside: it goes back into
    the outbox, without the failure an earlier pass noted for it; the next
    upload attempt sends it."""
    news_upload.send_again(job_id)
    failures.pop(job_id, None)


class Workspace:
    """The controller of the past jobs: scans them on a background thread,
    loads the chosen one, plays its recording and saves its transcript
    elsewhere. Runs its own tick on the window's thread; `view` is its card,
    given once the window is built, and `work` tells whether a job or an
    upload attempt runs."""

    def __init__(self, root, uploads, work, again=None):
        self.root = root
        self.uploads = uploads
        self.work = work
        self.again = again
        self.view = None
        self.workspace_events = queue.Queue()
        self.scanner = JobScanner()
        self.scanning = False
        self.rescan = False
        self.shown = None
        self.load_serial = 0
        self.listening = None
        self.paused_at = None
        self.workspace_ticks = 0
        self.seen_work = (False, False)
        self.scanned = []      # the rows of the last scan
        self.writing = None    # the job whose story an upload pass writes now

    def start(self):
        self.refresh_jobs()
        self.root.after(250, self.workspace_tick)

    def refresh_jobs(self):
        if self.scanning:
            self.rescan = True
            return
        self.scanning = True
        failures = dict(self.uploads.failures)
        # The thread gets the scanner and the queue, never the window: the
        # last reference to Tk's objects must not end on another thread.
        scanner, events = self.scanner, self.workspace_events

        def scan():
            try:
                rows = scanner.scan(failures)
            except Exception as error:
                rows = error
            events.put(WorkspaceEvent(EventKind.PAST_JOBS, 0, rows))

        try:
            threading.Thread(target=scan, daemon=True, name="job scan").start()
        except BaseException:
            self.scanning = False
            raise

    def workspace_tick(self):
        try:
            self.take_workspace_events()
            self.follow_playback()
            self.workspace_ticks += 1
            work = self.work()
            # A job or an upload attempt that ends changes where jobs stand.
            if work != self.seen_work or self.workspace_ticks % 40 == 0:
                self.seen_work = work
                self.refresh_jobs()
        finally:
            # One failed tick (a thread that cannot start, say) must not end
            # the workspace's rhythm.
            self.root.after(250, self.workspace_tick)

    def take_workspace_events(self):
        while True:
            try:
                kind, serial, value = self.workspace_events.get_nowait()
            except queue.Empty:
                return
            if kind is EventKind.PAST_JOBS:
                self.scanning = False
                if isinstance(value, Exception):
                    self.view.job_detail.set(f"The list of past jobs could not be read: {value}")
                else:
                    self.scanned = value
                    self.view.show_jobs(mark_writing(value, self.writing))
                if self.rescan:
                    self.rescan = False
                    self.refresh_jobs()
            elif kind is EventKind.PAST_JOB and serial == self.load_serial:
                self.show_chosen_job(value)
            elif kind in ("corrected", "correction failed", "correction sent"):
                self.take_correction(kind, serial, value)

    def show_writing(self, job_id):
        """An upload pass began (or ended, None) writing the story of
        `job_id`: its row says so at once, without waiting for a scan."""
        if job_id == self.writing:
            return
        self.writing = job_id
        self.view.show_jobs(mark_writing(self.scanned, job_id))

    def choose_job(self, row):
        if row.get("queued"):
            return  # a queued recording has no transcript yet
        shown = self.shown
        if shown is not None and shown["row"]["id"] == row["id"] \
                and shown["row"]["state"] == row["state"]:
            return
        self.load_serial += 1
        serial = self.load_serial
        if shown is None or shown["row"]["id"] != row["id"]:
            # A day-long transcript takes a moment to read.
            self.view.workspace_status.set(f"Opening {row['name']}\u2026")

        events = self.workspace_events

        def load():
            try:
                value = load_job(row)
            except Exception as error:
                value = {"row": row, "error": f"This job could not be shown: {error}"}
            events.put(WorkspaceEvent(EventKind.PAST_JOB, serial, value))

        threading.Thread(target=load, daemon=True, name="job load").start()

    def show_chosen_job(self, value):
        view = self.view
        same = self.shown is not None and self.shown["row"]["id"] == value["row"]["id"]
        if not same:
            self.stop_playing()
            view.workspace_status.set("")
        self.shown = value
        if "error" in value:
            view.show_transcript(None)
            view.show_article(None, "")
            view.workspace_status.set(value["error"])
            view.set_job_controls(False)
            return
        view.show_transcript(editor_lines(value["document"]))
        view.show_article(value["article"], value["note"])
        view.set_job_controls(True)
        row, document = value["row"], value["document"]
        hint = language_hint(document)
        view.job_detail.set(f"{row['name']}: {row['detail']} {language_line(document)}."
                            + (f" {hint}" if hint else ""))

    def transcribe_again(self):
        """The chosen job again in the chosen language: the controller runs
        it as a job."""
        if self.again is not None:
            self.again()

    def send_again(self, row):
        """"Send again": the chosen job's entry set aside goes back into the
        outbox, and an upload attempt starts to send it."""
        try:
            send_again(self.uploads.failures, row["id"])
        except (OSError, RuntimeError) as error:
            self.view.workspace_status.set(f"{row['name']} could not be sent again: {error}")
        else:
            self.view.workspace_status.set(SENT_AGAIN.format(name=row["name"]))
            self.uploads.start()
        self.refresh_jobs()

    # --- Listening -------------------------------------------------------------

    def play_from(self, seconds):
        self.stop_playing()
        if self.shown is None or "document" not in self.shown:
            return
        recording, why = job_recording(self.shown["document"], self.shown["row"]["id"])
        if recording is None:
            self.view.workspace_status.set(why)
            return
        player = find_player()
        if player is None:
            self.view.workspace_status.set(NO_PLAYER)
            return
        try:
            self.listening = Listening(recording, seconds, player)
        except OSError as error:
            self.view.workspace_status.set(f"Listening could not start: {error}")
            return
        self.view.set_playing(True)
        self.view.workspace_status.set(
            f"Playing from {stamp(seconds)} through {self.listening.name}.")

    def toggle_play(self):
        if self.listening is not None:
            position = self.listening.position()
            self.stop_playing()
            self.paused_at = position
            self.view.set_playing(False, paused=True)
            self.view.workspace_status.set(f"Paused at {stamp(position)}.")
        elif self.paused_at is not None:
            self.play_from(self.paused_at)
        else:
            start = self.view.current_start()
            self.play_from(0.0 if start is None else start)

    def stop_playing(self):
        """Stop and reap the player and the decoder; safe to call any time."""
        listening, self.listening = self.listening, None
        self.play_until = None
        self.paused_at = None
        if listening is not None:
            listening.stop()
            self.view.workspace_status.set("Stopped.")
        self.view.set_playing(False)
        self.view.follow_position(None)

    def play_span(self, start, end):
        """Play one quotation of the story: from its start, stopping at its
        end."""
        self.play_from(start)
        if self.listening is not None:
            self.play_until = end
            self.view.workspace_status.set(
                f"Playing the quotation at {quote_clock(start)} through {self.listening.name}.")

    def _span_ended(self, listening):
        until = getattr(self, "play_until", None)
        if until is None or listening is None or listening.position() < until:
            return False
        self.stop_playing()
        self.view.workspace_status.set("End of the quotation.")
        return True

    def follow_playback(self):
        listening = self.listening
        if listening is None:
            self.play_until = None
            return
        if self._span_ended(listening):
            return
        outcome = listening.outcome()
        if outcome is None:
            self.view.follow_position(listening.position())
            return
        self.stop_playing()
        self.view.workspace_status.set(outcome)

    # --- Export ----------------------------------------------------------------

    def save_transcript_as(self):
        if self.shown is None or "document" not in self.shown:
            return
        document = self.shown["document"]
        chosen = tkinter.StringVar(self.root, EXPORT_TYPES[0][0])
        title = re.sub(r'[\\/:*?"<>|\x00-\x1f]+', " ", str(document.get("title") or "")).strip()
        path = filedialog.asksaveasfilename(
            parent=self.root, title="Save transcript as", filetypes=EXPORT_TYPES,
            initialfile=(title or self.shown["row"]["id"])[:120] + ".srt",
            defaultextension=".srt", typevariable=chosen)
        if not path:
            return
        try:
            save_export(path, export_text(path, document, chosen.get()))
        except (OSError, engine.LocalWriteFailed) as error:
            messagebox.showerror("Could not save the transcript", str(error))
            return
        self.view.workspace_status.set("Transcript saved as " + path)

    # --- Corrections (the editor of the transcript calls these) ----------------

    @property
    def editing(self):
        if getattr(self, "_editing", None) is None:
            self._editing = WorkspaceCorrections(self)
        return self._editing

    def take_correction(self, kind, job_id, value):
        self.editing.take(kind, job_id, value)

    def correct_passage(self, index, text):
        return self.editing.correct_passage(index, text)

    def restore_passage(self, index):
        return self.editing.restore_passage(index)

    def rename_speaker(self, label, name):
        return self.editing.rename_speaker(label, name)

    def replace_count(self, find, replacement, match_case=False):
        return self.editing.replace_count(find, replacement, match_case)

    def replace_all(self, find, replacement, match_case=False):
        return self.editing.replace_all(find, replacement, match_case)

    def undo_correction(self):
        return self.editing.undo()

    def send_for_review(self, row):
        self.editing.send_for_review(row)

    def send_correction(self, row):
        self.editing.send_correction(row)


class WorkspaceCorrections:
    """The past jobs' corrections and their sending. The Workspace holds one
    and the window's editor calls it through the Workspace; it keeps the
    shown job's document up to date."""

    def __init__(self, workspace):
        self.workspace = workspace
        self.corrections = Corrections(workspace.workspace_events)

    def shown_job(self):
        shown = self.workspace.shown
        if shown is None or "document" not in shown:
            return None
        return shown["row"]["id"], shown["document"]

    def _apply(self, segments=None, speakers=None, message=""):
        shown = self.shown_job()
        if shown is None:
            return False
        started = self.corrections.apply(shown[0], segments, speakers, message)
        if not started:
            self.workspace.view.workspace_status.set("A correction is still being saved.")
        return started

    def correct_passage(self, index, text):
        return self._apply({index: text}, message=f"Passage {index + 1} corrected.")

    def restore_passage(self, index):
        return self._apply({index: None},
                           message=f"Passage {index + 1} shows the machine's text again.")

    def rename_speaker(self, label, name):
        name = name if name and name.strip() else None
        return self._apply(speakers={label: name}, message=(
            f"{label} is shown as {name.strip()}." if name else f"{label} has its label again."))

    def replace_count(self, find, replacement, match_case=False):
        shown = self.shown_job()
        return len(find_replace_plan(shown[1], find, replacement, match_case)) if shown else 0

    def replace_all(self, find, replacement, match_case=False):
        shown = self.shown_job()
        plan = find_replace_plan(shown[1], find, replacement, match_case) if shown else {}
        if not plan:
            self.workspace.view.workspace_status.set("No passage holds that text.")
            return False
        count = len(plan)
        return self._apply(plan, message=f"Replaced in {count} passage{'s' if count != 1 else ''}.")

    def undo(self):
        shown = self.shown_job()
        if shown is None or not self.corrections.undo(shown[0]):
            self.workspace.view.workspace_status.set("There is no correction to undo.")
            return False
        return True

    def take(self, kind, job_id, value):
        """A correction's outcome, on the window's thread."""
        view = self.workspace.view
        if kind == "correction sent":
            view.workspace_status.set(value)
            self.workspace.refresh_jobs()
            return
        self.corrections.finished(job_id, value if kind == "corrected" else None)
        if kind == "correction failed":
            view.workspace_status.set(value)
            return
        document, _before, message, _undoing = value
        shown = self.workspace.shown
        if shown is not None and shown["row"]["id"] == job_id and "document" in shown:
            shown["document"] = document
            current = view.current_segment
            view.show_transcript(editor_lines(document))
            if current is not None:
                view.select_segment(current, announce=False)
        view.workspace_status.set(message)
        self.workspace.refresh_jobs()

    def send_for_review(self, row):
        try:
            news_upload.send_for_review(row["id"])
        except (OSError, RuntimeError, ValueError) as error:
            self.workspace.view.workspace_status.set(str(error))
        else:
            self.workspace.view.workspace_status.set(
                f"{row['name']} is in the outbox; the next upload writes its story and sends it.")
            self.workspace.uploads.start()
        self.workspace.refresh_jobs()

    def send_correction(self, row):
        """Post the corrected transcript of a job that was sent, on a thread."""
        events, job_id, name = self.workspace.workspace_events, row["id"], row["name"]

        def work():
            try:
                message = send_correction(job_id)
            except Exception as error:
                message = f"The correction of {name} could not be sent: {error}"
            events.put(("correction sent", job_id, message))

        self.workspace.view.workspace_status.set(f"Sending the correction of {name}\u2026")
        threading.Thread(target=work, daemon=True, name="send correction").start()


# How long a closing window waits for its background work to stop before the
# process ends anyway; an upload left in flight is safe to repeat, because the
# website recognises its clientId.
CLOSE_WAIT = 4.0


def start_detached(arguments):
    """Start a program that is not waited for (a folder opener, a browser)
    and reap it on a thread of its own, so that it never lingers as a
    zombie."""
    process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL)
    threading.Thread(target=process.wait, daemon=True, name="reaper").start()
    return process


class Uploads:
    """Upload attempts: one at a time, each on a thread of its own.

    It holds no window object. A thread that outlives the window must never
    hold the last reference to Tk's objects, since releasing them on any
    thread but the window's aborts the process."""

    def __init__(self, events):
        self.events = events
        self.running = False
        self.lease = NULL_LEASE
        self.thread = None
        # job id -> message of the last pass that stopped at that job
        self.failures = {}

    def start(self, assign=None):
        """Start an attempt unless one is running. A thread that cannot be
        started is reported like any failed attempt; the next poll tries
        again. `assign`, a (job id, creator id) pair, first gives a queued
        transcript the creator the user chose for it."""
        if self.running:
            return
        self.running = True
        lease = Progress()
        lease.message = "Checking desktop connection..."
        self.lease = lease
        # A daemon: a closing window cancels the lease and waits a moment,
        # but never for a request that stalls.
        thread = threading.Thread(target=self.attempt, args=(lease, assign), daemon=True,
                                  name="upload attempt")
        try:
            thread.start()
        except Exception as error:
            self.running = False
            self.events.put(Event(EventKind.CONNECTION, CHECK_FAILED + str(error), False))
            return
        self.thread = thread

    def attempt(self, lease, assign=None):
        """One upload attempt: a connection check, then one upload pass."""
        state = False
        try:
            if assign is not None:
                news_upload.choose_creator(*assign)
            state = news_upload.connected()
            self.events.put(Event(EventKind.CONNECTION,
                                  "Connected. Checking pending stories..." if state
                                  else "Waiting for browser approval.", state))
            if state:
                message = news_upload.flush(lease, writing=self.tell_writing)
            else:
                message = "Not connected. Sign in and allow transcript uploads in the browser."
            self.events.put(Event(EventKind.CONNECTION, message, state))
        except Exception as error:
            said = network_sentence(error, "Sending the stories to the newsroom" if state
                                    else "Checking the connection to the newsroom")
            if state:
                note_upload_failure(self.failures, said, getattr(error, "entry", None))
            self.events.put(Event(EventKind.CONNECTION, CHECK_FAILED + said, state))
        finally:
            self.running = False

    def tell_writing(self, job_id):
        """The pass is writing the story of `job_id` now (None: no longer);
        runs on the upload thread, so the window hears it as an event."""
        self.events.put(Event(EventKind.WRITING, job_id=job_id))


# --- Downloads ahead of need ---------------------------------------------------

SPEECH_LINE = "Speech model download"
NEWS_LINE = "News engine and model download"
WAITING_FOR_MODEL = "Waiting for the speech model download"


def pinned_downloads():
    """Every pinned download of the application on this system: the speech
    models, the news-writing engine and model, the GPU libraries."""
    import acceleration
    import rewrite
    items = engine.speech_model_files()
    for name in engine.SPEECH_MODELS:
        if name != engine.MODEL_NAME:
            for item in engine.speech_model_files(name):
                item.needed = False
                items.append(item)
    items += rewrite.pinned_downloads()
    items += acceleration.pinned_downloads(engine.ROOT)
    return items


def prefetching():
    """Whether large downloads start before they are needed; on unless
    QUORVANE_PREFETCH is "0" (a machine that must not use the network by
    itself)."""
    return os.environ.get("QUORVANE_PREFETCH", "1") != "0"


class Prefetch:
    """The background download lines of one window: the speech model as soon
    as the window opens, then, once the device is connected to a newsroom,
    the news-writing engine and model. It holds no window object."""

    def __init__(self):
        self.lines = engine.BackgroundDownloads(explain=download_failure)
        self._opened = None
        self._news = None

    def open(self):
        """At the window's start: tidy up kept partial downloads, then fetch
        a missing speech model."""
        if self._opened is not None:
            return
        self._opened = threading.Thread(target=self._open, daemon=True, name="prefetch")
        self._opened.start()

    def _open(self):
        try:
            engine.sweep_kept_downloads(pinned_downloads())
        except Exception as error:   # tidying up never stands in the way
            print(f"Kept downloads could not be tidied: {error}", file=sys.stderr)
        if prefetching() and "OSTRELLE_MODEL_DIR" not in os.environ:
            try:
                self.lines.add("speech", SPEECH_LINE, engine.speech_model_files())
            except Exception as error:   # the worker fetches the model itself
                print(f"The speech model download could not be queued: {error}",
                      file=sys.stderr)

    def wait_for_speech(self, lease):
        """Let a job wait for the speech model's line (queued first, if the
        window has only just opened), showing its progress on `lease`."""
        while self._opened is not None and self._opened.is_alive():
            lease.check()
            self._opened.join(0.2)
        self.lines.wait_for("speech", lease, WAITING_FOR_MODEL)

    def connected(self):
        """The device is connected: fetch what writing stories needs, once per
        run (a line that failed for good waits until it is needed)."""
        if not prefetching() or self._news is not None:
            return
        self._news = threading.Thread(target=self._connected, daemon=True, name="prefetch")
        self._news.start()

    def _connected(self):
        import rewrite
        if self._opened is not None:
            self._opened.join()   # the speech model's line comes first
        try:
            self.lines.add("news", NEWS_LINE, rewrite.pinned_downloads())
        except Exception as error:   # the rewrite fetches what it needs itself
            print(f"The news-writing downloads could not be queued: {error}", file=sys.stderr)

    def close(self):
        self.lines.close()


def import_model_files(events, prefetch, folder):
    """Put model files from `folder` in place, on a thread of its own (it
    hashes gigabytes); the background downloads pause meanwhile."""
    try:
        with prefetch.lines.hold():
            result = engine.import_folder(folder, pinned_downloads())
    except Exception as error:
        events.put(Event(EventKind.MODEL_FILES_FAILED, str(error)))
        return
    # The download lines say what is true now: a cancelled download whose
    # files came from the folder is complete.
    prefetch.lines.settle()
    events.put(Event(EventKind.MODEL_FILES, result.summary()))


def run_job(events, uploads, lease, source, creator, prefetch=None, job_id=None,
            language=None, speakers="auto", names=None):
    """One job, on its own thread; it reports only through its lease and
    the event queue, and holds no window object. A queued job brings its
    own id, so a job started again after the app ended under it replaces
    its own files and outbox entry instead of adding new ones. `language`
    is the spoken language the user chose, None to detect it; `speakers`
    is the choice of speaker turns ("auto", "off" or 1 to 8); `names` the
    names and words to expect."""
    try:
        job_id = job_id or uuid.uuid4().hex
        if source.startswith("https://"):
            # The link has the network to itself; the background downloads
            # continue afterwards.
            with prefetch.lines.hold() if prefetch is not None else contextlib.nullcontext():
                path, title = engine.download_media(source, job_id, lease)
        else:
            path = source
            title = os.path.splitext(os.path.basename(path))[0]
        if prefetch is not None:
            prefetch.wait_for_speech(lease)
        result = inference.transcribe(path, source, title, lease, language=language,
                                      speakers=speakers, names=names)
        # A cancellation that arrived while the last worker was finishing
        # still ends the job before anything is saved.
        lease.check()
        text, text_path = save_result(result, job_id, creator)
        events.put(Event(EventKind.LANGUAGE, language_line(result), language_hint(result),
                         job_id))
        if not result["segments"]:
            # Kept as evidence; with nothing said there is no story to write,
            # and the website would refuse an empty transcript anyway.
            lease.message = NO_SPEECH
            events.put(Event(EventKind.SAVED, text, str(text_path), job_id))
            return
        if hold_for_review():
            news_upload.hold(result, job_id, creator)
            lease.message = HELD_MESSAGE
        else:
            news_upload.enqueue(result, job_id, creator)
            lease.message = ("Transcript saved. AI rewrite pending; "
                             "nothing reaches admin until rewriting succeeds.")
        events.put(Event(EventKind.DONE, text, str(text_path), job_id))
        uploads.start()
    except Exception as error:
        # Whatever a step made of the request to stop, a job that the user
        # cancelled ends as a cancellation, not as a failure.
        if lease.cancelled.is_set():
            events.put(Event(EventKind.CANCELLED, CANCELLED, job_id=job_id))
        elif isinstance(error, engine.LocalWriteFailed):
            events.put(Event(EventKind.DISK_FULL, str(error), job_id=job_id))
        else:
            events.put(Event(EventKind.ERROR, str(error), job_id=job_id))


def again_job(events, lease, job_id, language, names=None, speakers="auto"):
    """A finished job transcribed again, on the job's thread; it reports
    like a job."""
    try:
        text, text_path = transcribe_again(job_id, language, lease, names=names,
                                           speakers=speakers)
        document = read_record(os.path.join(OUTPUT, job_id + ".json")) or {}
        events.put(Event(EventKind.LANGUAGE, language_line(document), language_hint(document),
                         job_id))
        events.put(Event(EventKind.SAVED, text, str(text_path), job_id))
    except Exception as error:
        if lease.cancelled.is_set():
            events.put(Event(EventKind.CANCELLED, CANCELLED, job_id=job_id))
        else:
            events.put(Event(EventKind.ERROR, str(error), job_id=job_id))


def transcribe_again(job_id, language, lease, output=None, media=None, names=None,
                     speakers="auto"):
    """Transcribe a finished job's recording (or kept download) again in
    the chosen `language` and return (transcript text, text file path).

    The new files are written whole in a private folder first and only then
    take the old ones' places, so a failure or a cancellation leaves the old
    transcript as it was. An entry of the job still waiting in the outbox is
    replaced with the new transcript; what was sent stays sent."""
    output = OUTPUT if output is None else output
    old = read_record(os.path.join(output, job_id + ".json"))
    if not valid_document(old):
        raise RuntimeError("This transcript file could not be read: "
                           + os.path.join(output, job_id + ".json"))
    recording, why = job_recording(old, job_id, media)
    if recording is None:
        raise RuntimeError(why)
    creator = old.get("creator") if isinstance(old.get("creator"), dict) else None
    result = inference.transcribe(recording, old.get("source", ""), old.get("title", ""),
                                  lease, language=language, names=names,
                                  speakers=speakers)
    lease.check()
    with engine.saving("The transcript", output):
        staging = tempfile.mkdtemp(prefix=".again-", dir=output)
    try:
        with engine.saving("The transcript", output):
            text, _ = write_transcript(result, job_id, creator, staging)

        def take_their_places():
            # A transcript the reporter corrected is kept beside the new one.
            keep_corrected(old, job_id, output)
            # The JSON file last: it is what the past jobs list reads.
            for extension in (".txt", ".srt", ".json"):
                os.replace(os.path.join(staging, job_id + extension),
                           os.path.join(output, job_id + extension))

        # Files and outbox entry change together.
        news_upload.replace_entry(job_id, result, creator, bool(old["segments"]), lease,
                                  alongside=take_their_places)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return text, os.path.join(output, job_id + ".txt")


# --- Corrections by the reporter ---------------------------------------------------
#
# The reporter corrects passages and names the speakers of a saved transcript.
# The machine's words stay in the JSON file as evidence: a corrected segment
# keeps its first `machineText` and its `words`, its `speaker` label stays the
# machine's, and `corrections` lists every change in order with its time.

LONGEST_CORRECTION = 10_000
LONGEST_SPEAKER_NAME = 100
JOB_ID = re.compile(r"[0-9a-f]{32}")
NO_SUCH_JOB = "There is no saved transcript of job {}."
NO_SUCH_PASSAGE = ("Passage {} is not in this transcript; it has passages 1 to {}.")
NOT_A_PASSAGE = "Passages are chosen by their number in the transcript, not by {!r}."
NOT_TEXT = "The corrected text of passage {} must be text."
BLANK_TEXT = ("The corrected text of passage {} is blank. To go back to the machine's "
              "words, use \"Restore the machine's text\" instead.")
TEXT_TOO_LONG = ("The corrected text of passage {} is {:,} characters long; a passage holds at "
                 f"most {LONGEST_CORRECTION:,} characters.")
NO_SUCH_SPEAKER = "This transcript has no speaker labelled {!r}."
NAME_NOT_TEXT = "The name for {} must be text."
BLANK_NAME = ("The name for {} is blank. To show the label again, give the label back "
              "instead of a name.")
NAME_TOO_LONG = f"The name for {{}} is longer than {LONGEST_SPEAKER_NAME} characters."
NAME_CONTROL = "The name for {} holds a control character (such as a line break or tab)."
CORRECTED_LINE = ("Corrected by the reporter: {count} passage{s} now differ{verb} from the "
                  "machine's words, which the JSON file keeps.")


class CorrectionError(ValueError):
    """A correction that cannot be applied; its text says why, for the user.
    Nothing was changed."""


def differing_passages(document):
    """How many segments show a text other than the machine's."""
    return sum(1 for segment in document.get("segments") or []
               if isinstance(segment, dict) and isinstance(segment.get("machineText"), str)
               and segment["machineText"] != segment.get("text"))


def shown_speaker(document, label):
    """The name the reporter gave a speaker label, else the label itself."""
    names = document.get("speakerNames")
    name = names.get(label) if isinstance(names, dict) and isinstance(label, str) else None
    return name if isinstance(name, str) and name.strip() else label


def corrected_line(document):
    """The text file's header line for a transcript the reporter corrected,
    or None for one as the machine wrote it."""
    if not document.get("corrections"):
        return None
    count = differing_passages(document)
    return CORRECTED_LINE.format(count=count, s="" if count == 1 else "s",
                                 verb="s" if count == 1 else "")


def _utc_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _checked_passages(segments, document):
    if segments is None:
        return []
    if not isinstance(segments, dict):
        raise CorrectionError("Corrections of passages are given as passage number and text.")
    count = len(document["segments"])
    checked = []
    for index, text in segments.items():
        if isinstance(index, bool) or not isinstance(index, int):
            raise CorrectionError(NOT_A_PASSAGE.format(index))
        if not 0 <= index < count:
            raise CorrectionError(NO_SUCH_PASSAGE.format(index + 1, count))
        if text is not None:
            if not isinstance(text, str):
                raise CorrectionError(NOT_TEXT.format(index + 1))
            if not text.strip():
                raise CorrectionError(BLANK_TEXT.format(index + 1))
            if len(text) > LONGEST_CORRECTION:
                raise CorrectionError(TEXT_TOO_LONG.format(index + 1, len(text)))
        checked.append((index, text))
    return sorted(checked)


def _checked_speakers(speakers, document):
    if speakers is None:
        return []
    if not isinstance(speakers, dict):
        raise CorrectionError("Speaker names are given as label and name.")
    labels = {segment.get("speaker") for segment in document["segments"]
              if isinstance(segment.get("speaker"), str)}
    checked = []
    for label, name in speakers.items():
        if label not in labels:
            raise CorrectionError(NO_SUCH_SPEAKER.format(label))
        if name is not None:
            if not isinstance(name, str):
                raise CorrectionError(NAME_NOT_TEXT.format(label))
            name = name.strip()
            if not name:
                raise CorrectionError(BLANK_NAME.format(label))
            if len(name) > LONGEST_SPEAKER_NAME:
                raise CorrectionError(NAME_TOO_LONG.format(label))
            if any(unicodedata.category(character) == "Cc" for character in name):
                raise CorrectionError(NAME_CONTROL.format(label))
        checked.append((label, name))
    return checked


def corrected_document(document, segments=None, speakers=None, at=None):
    """The document with the corrections applied, and whether anything
    changed. Checks every input before it changes anything; the document
    passed in is left as it was."""
    passages = _checked_passages(segments, document)
    names = _checked_speakers(speakers, document)
    at = at or _utc_now()
    result = copy.deepcopy(document)
    log = result.get("corrections")
    log = list(log) if isinstance(log, list) else []
    known = result.get("speakerNames")
    known = dict(known) if isinstance(known, dict) else {}
    before = len(log)
    for index, text in passages:
        segment = result["segments"][index]
        machine = segment.get("machineText")
        if text is None:
            # Back to the machine's words; a passage never corrected has them.
            if not isinstance(machine, str) or machine == segment["text"]:
                continue
            text = machine
        elif text == segment["text"]:
            continue
        if not isinstance(machine, str):
            segment["machineText"] = segment["text"]
        log.append({"at": at, "segment": index, "from": segment["text"], "to": text})
        segment["text"] = text
    for label, name in names:
        if known.get(label) == name:
            continue
        if name is None:
            known.pop(label, None)
        else:
            known[label] = name
        log.append({"at": at, "speaker": label, "name": name})
    if len(log) == before:
        return document, False
    result["corrections"] = log
    result["speakerNames"] = known
    # The labels stay the machine's guess, whatever names they were given.
    result["speakerAttribution"] = "unverified"
    return result, True


def _replace_files(document, job_id, output):
    """Replace the three files of `document`, all or none."""
    creator = document.get("creator") if isinstance(document.get("creator"), dict) else None
    save_result(document, job_id, creator, output=output)


def apply_corrections(job_id, segments=None, speakers=None, output=None, lease=None):
    """Correct passages and name speakers of a saved transcript and return
    the new document.

    `segments` maps a passage's index to its new text, or to None for the
    machine's text again; `speakers` maps a label such as "Speaker 2" to a
    name, or to None for the label again. Every input is checked first: a
    bad one raises CorrectionError and leaves every file as it was. The
    three files then change together, under the outbox's lock, and an
    entry of the job not yet sent carries the corrected transcript."""
    output = OUTPUT if output is None else output
    if not isinstance(job_id, str) or not JOB_ID.fullmatch(job_id):
        raise CorrectionError(NO_SUCH_JOB.format(job_id))
    path = os.path.join(output, job_id + ".json")
    document = read_record(path)
    if not valid_document(document):
        raise CorrectionError(NO_SUCH_JOB.format(job_id))
    corrected, changed = corrected_document(document, segments, speakers)
    if not changed:
        return document
    outcome = [corrected]

    def correct():
        # Read again under the lock: another correction may have come first.
        current = read_record(path)
        new, changed = corrected, True
        if current != document:
            if not valid_document(current):
                raise CorrectionError(NO_SUCH_JOB.format(job_id))
            new, changed = corrected_document(current, segments, speakers)
        outcome[0] = new
        if not changed:
            return None
        _replace_files(new, job_id, output)
        return new

    news_upload.correct_entry(job_id, correct, lease or NULL_LEASE)
    return outcome[0]


HELD_MESSAGE = ("Transcript saved and held: check it, then press Send for review to have "
                "its story written and sent.")
HOLD_LABEL = "Check each transcript before it is sent"
SEND_FOR_REVIEW = "Send for review"
SEND_CORRECTION = "Send correction"


# The window's preference file; the window that opens sets it.
PREFERENCES = [os.path.join(engine.ROOT, "appearance.json")]


def hold_for_review(settings_path=None):
    """Whether the reporter asked to check each transcript before it is sent."""
    from desktop_ui import read_preferences
    path = settings_path or PREFERENCES[0]
    return read_preferences(path).get(news_upload.HOLD_PREFERENCE) is True


def corrected_copy_name(job_id, when=None):
    """`<id>.corrected-<UTC time>.json`: the reporter's corrected transcript,
    kept when the recording is transcribed again."""
    when = when or datetime.datetime.now(datetime.timezone.utc)
    return f"{job_id}.corrected-{when.strftime('%Y%m%dT%H%M%SZ')}.json"


def keep_corrected(document, job_id, output):
    """Keep a transcript the reporter corrected beside the new one, under a
    name the past jobs list does not read; returns its path, or None for a
    transcript never corrected."""
    if not (isinstance(document, dict) and document.get("corrections")):
        return None
    path = os.path.join(output, corrected_copy_name(job_id))
    engine.write_whole(path, json.dumps(document, ensure_ascii=False, indent=2).encode("utf-8"))
    return path


def again_question(name, language_name, document):
    """The question asked before a recording is transcribed again."""
    question = (f"Transcribe \"{name}\" again in {language_name}? Its transcript files are "
                "replaced, and a story not sent yet is written again from the new transcript.")
    if isinstance(document, dict) and document.get("corrections"):
        question += (" Your corrections are not carried over: the corrected transcript is "
                     "kept beside the new one as a file whose name ends in "
                     "\".corrected-<UTC time>.json\".")
    return question


def send_correction(job_id, output=None):
    """Post the corrected transcript of a job sent before to the newsroom,
    as a correction of the same submission; returns a sentence for the user."""
    output = OUTPUT if output is None else output
    if not isinstance(job_id, str) or not JOB_ID.fullmatch(job_id):
        raise CorrectionError(NO_SUCH_JOB.format(job_id))
    document = read_record(os.path.join(output, job_id + ".json"))
    if not valid_document(document):
        raise CorrectionError(NO_SUCH_JOB.format(job_id))
    answer = news_upload.send_correction(document, job_id)
    if isinstance(answer, dict) and answer.get("duplicate"):
        return "The newsroom has this corrected transcript already."
    return news_upload.CORRECTION_SENT


HELD_STATE = ("held", "Held for your check: correct it, then press Send for review to have "
              "its story written and sent.", "held for checking")


def editor_lines(document):
    """transcript_lines with, for each passage, the name the reporter gave
    its speaker (or None) and whether its text differs from the machine's."""
    return [line + (shown_speaker(document, line[5]) if line[5] else None,
                    isinstance(segment.get("machineText"), str)
                    and segment["machineText"] != segment["text"])
            for line, segment in zip(transcript_lines(document), document["segments"])]


def find_replace_plan(document, find, replacement, match_case=False):
    """{index: new text} of the passages that replacing every `find` with
    `replacement` changes; nothing for an empty `find`."""
    if not find:
        return {}
    pattern = re.compile(re.escape(find), 0 if match_case else re.IGNORECASE)
    plan = {}
    for index, segment in enumerate(document["segments"]):
        changed = pattern.sub(lambda match: replacement, segment["text"])
        if changed != segment["text"]:
            plan[index] = changed
    return plan


def undo_arguments(before, after):
    """(segments, speakers) for apply_corrections that take `after` back to
    `before`: each passage's earlier text (None where that is the machine's
    own) and each speaker's earlier name (None for the label)."""
    segments = {}
    for index, (old, new) in enumerate(zip(before["segments"], after["segments"])):
        if old["text"] != new["text"]:
            segments[index] = None if old["text"] == new.get("machineText") else old["text"]
    old_names = before.get("speakerNames") if isinstance(before.get("speakerNames"), dict) else {}
    new_names = after.get("speakerNames") if isinstance(after.get("speakerNames"), dict) else {}
    speakers = {label: old_names.get(label) for label in set(old_names) | set(new_names)
                if old_names.get(label) != new_names.get(label)}
    return segments, speakers


class Corrections:
    """The past jobs' corrections, for the window: each runs on a thread of
    its own (it may wait for an upload pass to give the outbox back) and
    reports through `events` as ("corrected", job id, (document, before,
    message)) or ("correction failed", job id, message). Keeps the undo
    steps of the jobs corrected in this session."""

    def __init__(self, events, output=None):
        self.events = events
        self.output = output
        self.undo_steps = []
        self.running = False

    def apply(self, job_id, segments=None, speakers=None, message="", undoing=False):
        if self.running:
            return False
        self.running = True
        events, output = self.events, self.output

        def work():
            try:
                before = read_record(os.path.join(OUTPUT if output is None else output,
                                                  job_id + ".json"))
                document = apply_corrections(job_id, segments, speakers, output=output)
                events.put(("corrected", job_id, (document, before, message, undoing)))
            except Exception as error:
                events.put(("correction failed", job_id, str(error)))

        threading.Thread(target=work, daemon=True, name="correction").start()
        return True

    def finished(self, job_id, value):
        """Record the outcome of a correction that reported `value`."""
        self.running = False
        if value is None:
            return
        document, before, _message, undoing = value
        if undoing:
            if self.undo_steps:
                self.undo_steps.pop()
        elif valid_document(before) and before != document:
            self.undo_steps.append((job_id, before, document))

    def undo(self, job_id):
        """Take back the last correction of `job_id` made in this session;
        False when there is none."""
        if not self.undo_steps or self.undo_steps[-1][0] != job_id:
            return False
        _, before, after = self.undo_steps[-1]
        segments, speakers = undo_arguments(before, after)
        return self.apply(job_id, segments, speakers, "The last correction was undone.",
                          undoing=True)


# --- The queue of jobs -------------------------------------------------------------

QUEUE_FILE = os.path.join(engine.ROOT, "job-queue.json")
# What the list says of a queued job: one word (or phrase) per state, each
# explained in the list's legend.
WAITING_WORD = "waiting to transcribe"
QUEUE_WORDS = {"failed": "transcription failed", "cancelled": "cancelled"}


def chosen_for_row(choices):
    """(language column, speakers phrase) of a queued job's choices: what
    the job will do, shown on its row before it runs."""
    language = choices.get("language")
    language = (f"{engine.language_name(language)} (chosen)" if language
                else "detect")
    speakers = choices.get("speakers", "auto")
    phrases = {"auto": "", "off": "off", 1: "one speaker"}
    return language, phrases.get(speakers, f"{speakers} speakers")
QUEUE_VERSION = 1
# waiting -> running -> done, failed or cancelled; a running job found at
# start (the app ended under it) is waiting again and starts from the top.
WAITING, RUNNING, DONE, FAILED, CANCELLED_STATE = (
    "waiting", "running", "done", "failed", "cancelled")
QUEUE_STATES = (WAITING, RUNNING, DONE, FAILED, CANCELLED_STATE)
RECORDING_MISSING = ("The recording is no longer at {}. It was moved or deleted after it was "
                     "queued; choose it again to transcribe it.")
NOT_FOUND = "Choose an existing file or a supported HTTPS video link."


def split_sources(text):
    """The recordings of the source field: one file path or link a line,
    surrounding blanks and empty lines dropped."""
    return [line.strip() for line in text.splitlines() if line.strip()]


def acceptable_source(source):
    """Whether a job may be made of `source`: an HTTPS link (whether its
    platform is supported is found out by the job, which fails alone), or
    an existing regular file."""
    return source.startswith("https://") or os.path.isfile(source)


def _known_language(value):
    # null: the language is detected
    return value is None or (isinstance(value, str) and value in {
        code for code, _, _ in engine.SPOKEN_LANGUAGES})


def _known_speakers(value):
    return (isinstance(value, str) or type(value) is int) and value in inference.SPEAKER_CHOICES


def _known_names(value):
    # the names list as the recording card gives it: names, one a line
    return (isinstance(value, list) and all(isinstance(name, str) for name in value)
            and value == engine.names_list(value))


# The choices a queued job may carry, by name, each with the check of its
# value; they reach the job by these names and no other way.
JOB_CHOICES = {"language": _known_language, "speakers": _known_speakers,
               "names": _known_names}
UNKNOWN_CHOICE = ("This recording was queued with a choice this version cannot take "
                  "({choice}). Queue it again to transcribe it.")


def choice_problem(choices):
    """Why `choices` (a queue file's entry) cannot be taken, or None: a
    name that is not known or a value that its check refuses."""
    if not isinstance(choices, dict):
        return "choices that are not a list of names"
    for name, value in choices.items():
        check = JOB_CHOICES.get(name)
        if check is None:
            return f"unknown choice \"{name}\""
        if not check(value):
            return f"\"{name}\" set to {json.dumps(value, ensure_ascii=False)[:60]}"
    return None


def job_arguments(choices):
    """The keyword arguments of `run_job` that a job's checked choices
    give, each by its own name."""
    return {"language": choices.get("language"), "speakers": choices.get("speakers", "auto"),
            "names": choices.get("names")}


class QueuedJob:
    """One recording waiting for its turn, running or finished. `choices`
    holds what the recording card offered besides the creator (a spoken
    language, a number of speakers), each only when it was chosen."""

    __slots__ = ("id", "source", "creator", "choices", "state", "message")

    def __init__(self, source, creator, choices=None, job_id=None, state=WAITING, message=""):
        self.id = job_id or uuid.uuid4().hex
        self.source = source
        self.creator = creator
        self.choices = dict(choices or {})
        self.state = state
        self.message = message

    @property
    def title(self):
        if self.source.startswith("https://"):
            return self.source
        return os.path.basename(self.source)

    def record(self):
        return {"id": self.id, "source": self.source, "creator": self.creator,
                "choices": self.choices, "state": self.state, "message": self.message}

    @classmethod
    def from_record(cls, record):
        """A job read back from the queue file, or None for a record that
        is not one."""
        if not isinstance(record, dict):
            return None
        job_id, source, creator = record.get("id"), record.get("source"), record.get("creator")
        choices, state = record.get("choices") or {}, record.get("state")
        if not (isinstance(job_id, str) and re.fullmatch(r"[0-9a-f]{32}", job_id)
                and isinstance(source, str) and source and isinstance(creator, dict)
                and isinstance(creator.get("id"), str) and state in QUEUE_STATES):
            return None
        message = record.get("message")
        message = message if isinstance(message, str) else ""
        problem = choice_problem(choices)
        if problem is not None:
            # Written by a newer version or by hand: this job fails alone,
            # saying why, and the others run on. Its choices are dropped,
            # so nothing unchecked is ever kept to reach a job.
            choices = {}
            if state in (WAITING, RUNNING):
                state, message = FAILED, UNKNOWN_CHOICE.format(choice=problem)
        return cls(source, creator, choices, job_id, state, message)


class JobQueue:
    """The recordings to transcribe, in order, kept in one small file in
    the data root so that closing the app, a crash or a kill loses none.

    Jobs run one at a time, the first waiting one next. Finished jobs stay
    listed while others wait, so each keeps its place ("2 of 5"); once the
    queue has nothing left to do the done and cancelled ones leave it (they
    are past jobs now) and failed ones stay, with their message, until the
    user removes them. Every change is written at once. Used from the
    window's thread; the lock only keeps a reader from seeing half a
    change."""

    def __init__(self, path=QUEUE_FILE, finished=None):
        self.path = path
        self.lock = threading.RLock()
        self.jobs = []
        # A restored queue waits for the user's word before it runs on.
        self.paused = False
        self.changes = 0
        self._finished = finished or (lambda job_id: False)

    # --- Reading and writing ---

    @classmethod
    def restore(cls, path=QUEUE_FILE, finished=None):
        """The queue kept at `path`. A job that was running starts again
        from the beginning, unless `finished(job id)` says that its files
        were saved and its submission queued before the app ended. A file
        that cannot be read is kept aside and the queue starts empty."""
        queue_ = cls(path, finished)
        record = read_record(path)
        if os.path.lexists(path) and not (isinstance(record, dict)
                                          and isinstance(record.get("jobs"), list)):
            with contextlib.suppress(OSError):
                os.replace(path, path + ".unreadable")
            record = None
        restarted = False
        for item in (record or {}).get("jobs", []):
            job = QueuedJob.from_record(item)
            if job is None:
                continue
            if job.state == RUNNING:
                job.state = DONE if queue_._finished(job.id) else WAITING
                restarted = True
            queue_.jobs.append(job)
        queue_._sweep_siblings()
        queue_.paused = bool(queue_.pending())
        if restarted:
            # The file says so too; should it not be writable now, the next
            # change tries again, and the queue in memory is right anyway.
            with contextlib.suppress(OSError):
                queue_.save()
        return queue_

    def _sweep_siblings(self):
        """Siblings of a write that was killed before its rename."""
        folder, name = os.path.split(self.path)
        try:
            names = os.listdir(folder)
        except OSError:
            return
        for other in names:
            if other.startswith(name + ".") and other.endswith(".tmp"):
                with contextlib.suppress(OSError):
                    os.remove(os.path.join(folder, other))

    def save(self):
        with self.lock:
            # Every change is saved: the count tells the window's poll
            # whether the rows it shows are still the queue's.
            self.changes += 1
            data = json.dumps({"version": QUEUE_VERSION,
                               "jobs": [job.record() for job in self.jobs]},
                              ensure_ascii=False, indent=1).encode("utf-8")
        engine.write_whole(self.path, data)

    # --- Questions ---

    def find(self, job_id):
        with self.lock:
            return next((job for job in self.jobs if job.id == job_id), None)

    def pending(self):
        """The jobs still to be done: waiting or running."""
        with self.lock:
            return [job for job in self.jobs if job.state in (WAITING, RUNNING)]

    def running(self):
        with self.lock:
            return next((job for job in self.jobs if job.state == RUNNING), None)

    def place(self, job):
        """(number, count): where `job` stands in the list."""
        with self.lock:
            return self.jobs.index(job) + 1, len(self.jobs)

    # --- Changes ---

    def add(self, sources, creator, choices=None):
        """Queue one job for each source, in order, all with the creator and
        choices in force when they were added. Adding lets a paused queue
        run on: the user is there and wants work done."""
        with self.lock:
            self._prune()
            added = [QueuedJob(source, creator, choices) for source in sources]
            self.jobs.extend(added)
            was_paused = self.paused
            if added:
                self.paused = False
        try:
            with engine.saving("The queue of recordings", os.path.dirname(self.path)):
                self.save()
        except (OSError, engine.LocalWriteFailed):
            # Not kept, so not run either: the file and the queue agree.
            with self.lock:
                self.jobs = [job for job in self.jobs if job not in added]
                self.paused = was_paused
            raise
        return added

    def move(self, job_id, step):
        """Move a waiting job past its waiting neighbour: up (-1) or down
        (+1). Returns whether it moved."""
        with self.lock:
            job = self.find(job_id)
            if job is None or job.state != WAITING:
                return False
            index = self.jobs.index(job)
            other = index + step
            while 0 <= other < len(self.jobs) and self.jobs[other].state != WAITING:
                other += step
            if not 0 <= other < len(self.jobs):
                return False
            self.jobs[index], self.jobs[other] = self.jobs[other], self.jobs[index]
        self.save()
        return True

    def remove(self, job_id):
        """Take a job that is not running out of the queue."""
        with self.lock:
            job = self.find(job_id)
            if job is None or job.state == RUNNING:
                return False
            self.jobs.remove(job)
        self.save()
        return True

    def set_creator(self, job_id, creator):
        """Give a waiting job another creator."""
        with self.lock:
            job = self.find(job_id)
            if job is None or job.state != WAITING:
                return False
            job.creator = creator
        self.save()
        return True

    def drop_waiting(self):
        """Cancel all: every waiting job leaves the queue."""
        with self.lock:
            self.jobs = [job for job in self.jobs if job.state != WAITING]
            self.paused = False
        self.save()

    def take_next(self):
        """The next job, now running; None while one runs, while the queue
        is paused or when none waits. A local recording that has gone since
        it was queued fails alone, and the one after it is taken."""
        with self.lock:
            if self.paused or self.running() is not None:
                return None
            chosen, changed = None, False
            for job in self.jobs:
                if job.state != WAITING:
                    continue
                changed = True
                if not acceptable_source(job.source):
                    job.state, job.message = FAILED, RECORDING_MISSING.format(job.source)
                    continue
                job.state, job.message = RUNNING, ""
                chosen = job
                break
        if changed:
            try:
                self.save_or_pause()
            except engine.LocalWriteFailed:
                if chosen is not None:   # not started: it waits, the queue paused
                    with self.lock:
                        chosen.state = WAITING
                raise
        return chosen

    def finish(self, job_id, state, message=""):
        """Record how a running job ended: done, failed or cancelled."""
        with self.lock:
            job = self.find(job_id)
            if job is None:
                return
            job.state, job.message = state, message
            if not self.pending():
                self._prune()
        self.save_or_pause()

    def wait_for_room(self, job_id, message):
        """A running job met a full disk: it waits again at its place, with
        the sentence, and the queue pauses."""
        with self.lock:
            job = self.find(job_id)
            if job is not None:
                job.state, job.message = WAITING, message
            self.paused = True
        with contextlib.suppress(engine.LocalWriteFailed):
            self.save_or_pause()

    def save_or_pause(self):
        """Write the queue; when the disk is full (or the folder read-only)
        the file keeps its last version, the queue here stays right and
        pauses, and `engine.LocalWriteFailed` says so."""
        try:
            with engine.saving("The queue of recordings", os.path.dirname(self.path)):
                self.save()
        except engine.LocalWriteFailed:
            with self.lock:
                self.paused = True
            raise

    def _prune(self):
        """An idle queue lets go of its done and cancelled jobs."""
        if not self.pending():
            self.jobs = [job for job in self.jobs if job.state == FAILED]


def job_files_kept(job_id, output=None):
    """Whether a job's transcript was saved and its submission queued (or
    already sent, or never to be queued: no speech was found): a job the
    app ended under after that point is done."""
    output = OUTPUT if output is None else output
    path = os.path.join(output, job_id + ".json")
    if not os.path.isfile(path):
        return False
    if news_upload.entry_state(job_id) is not None:
        return True
    saved = read_record(path)
    return valid_document(saved) and not saved["segments"]


# A job that met a full disk (or a read-only folder, EventKind.DISK_FULL):
# nothing of it was lost, it waits again at its place, and the queue pauses
# until the user has made room, instead of failing every later job in turn.
QUEUE_PAUSED = ('The queue is paused; make room, then press "Transcribe recording" '
                "to go on.")


class QueueRunner:
    """Runs the queue's jobs one after another, each with `run_job` on a
    thread of its own, exactly as a single job runs. The window's thread
    calls `start_next` at its polls and `ended` when it takes a job's
    outcome from the event queue, which names the job."""

    def __init__(self, jobs, events, uploads, prefetch=None):
        self.queue = jobs
        self.events = events
        self.uploads = uploads
        self.prefetch = prefetch
        self.current = None
        self.lease = None
        self.thread = None

    def start_next(self):
        """Start the next waiting job unless one runs; returns it, or None."""
        if self.current is not None:
            return None
        job = self.queue.take_next()
        if job is None:
            return None
        lease = Progress()
        self.current, self.lease = job, lease
        thread = threading.Thread(target=run_job, daemon=True, name="job",
                                  args=(self.events, self.uploads, lease, job.source,
                                        job.creator),
                                  kwargs=dict(prefetch=self.prefetch, job_id=job.id,
                                              **job_arguments(job.choices)))
        try:
            thread.start()
        except Exception as error:
            self.events.put(Event(EventKind.ERROR, str(error), job_id=job.id))
            return job
        self.thread = thread
        return job

    def ended(self, job_id, kind, text):
        """Record the outcome (EventKind.DONE, ERROR, CANCELLED or DISK_FULL)
        of job `job_id`; returns that job, or None when it is not the queue's
        running job (a past job transcribed again)."""
        job = self.current
        if job is None or job.id != job_id:
            return None
        self.current = None
        if kind is EventKind.DISK_FULL:
            self.queue.wait_for_room(job.id, text)
            return job
        state = {EventKind.DONE: DONE, EventKind.CANCELLED: CANCELLED_STATE}.get(kind, FAILED)
        self.queue.finish(job.id, state, "" if kind is EventKind.DONE else text)
        return job

    def cancel(self):
        """Cancel the running job; the next one starts once it has ended."""
        if self.lease is not None and self.current is not None:
            self.lease.cancel("Cancellation requested; waiting for the current processing step.")

    def cancel_all(self):
        self.queue.drop_waiting()
        self.cancel()


def cancel_all_question(running, waiting):
    """What "Cancel all" is about to end, asked before it does."""
    parts = []
    if running:
        parts.append("stop the recording being transcribed")
    if waiting:
        parts.append(f"take the {plural(waiting, 'waiting recording')} out of the queue"
                     if waiting > 1 else "take the waiting recording out of the queue")
    return (" and ".join(parts).capitalize() + "? Transcripts already saved and stories "
            "waiting to be sent are kept.")


def close_question(waiting, queued_running):
    """The question before closing while a recording is processed, saying
    what survives the close."""
    question = "A recording is still processing. Stop it and close the app?"
    others = ("the waiting recording" if waiting == 1
              else f"the {plural(waiting, 'waiting recording')}")
    if queued_running:
        question += (" The queue is kept: this recording starts again from the beginning "
                     "at the next start" + (f", and {others} follow" if waiting > 1 else
                                            f", and {others} follows" if waiting else "") + ".")
    elif waiting:
        question += f" The queue is kept: {others} wait for the next start." if waiting > 1 \
            else f" The queue is kept: {others} waits for the next start."
    return question + " Saved transcripts and stories waiting to be sent are kept."


def connect_device(events, uploads):
    """Connect on a background thread: the secret store may wait for an
    unlock prompt, and the browser may take its time to start."""
    try:
        code = news_upload.connect()
    except Exception as error:
        events.put(Event(EventKind.CONNECT_FAILED, network_sentence(
            error, "Connecting to the newsroom",
            "Choose Connect for news review to try again.")))
        return
    events.put(Event(EventKind.DEVICE_CODE, code))
    uploads.start()


class App:
    """The controller: job state, background work and the window's poll.
    It holds the window (`window`, whose parts show what it reports) and
    the past jobs' controller (`workspace`)."""

    def __init__(self, root, settings_path=None, poll=True):
        self.connected = False
        self.sync_tick = 0
        self.root = root
        root.title("Quorvane Transcriber")
        self.events = queue.Queue()
        self.uploads = Uploads(self.events)
        self.prefetch = Prefetch()
        self.progress = NULL_LEASE
        self.running = False
        self.job = None
        self.job_name = None     # the recording of the running job
        self.connecting = None
        if settings_path is None:
            settings_path = os.path.join(engine.ROOT, "appearance.json")
        self.job_queue = JobQueue.restore(QUEUE_FILE, finished=job_files_kept)
        self.runner = QueueRunner(self.job_queue, self.events, self.uploads, self.prefetch)
        self.workspace = Workspace(root, self.uploads, lambda: (self.running, self.syncing),
                                   again=self.start_again)
        self.window = DesktopUI(root, self, self.workspace)
        self.window.build_ui(settings_path, CREATORS, engine.SPOKEN_LANGUAGES)
        # Finished jobs read the hold preference where this window keeps it.
        PREFERENCES[0] = settings_path
        self.workspace.view = self.window.workspace_card
        root.protocol("WM_DELETE_WINDOW", self.close)
        if poll:
            root.after(250, self.poll)
            self.workspace.start()
            self.prefetch.open()
            if self.job_queue.paused:
                root.after(400, self.confirm_queue)

    @property
    def syncing(self):
        """An upload attempt is running."""
        return self.uploads.running

    @property
    def upload_progress(self):
        """The lease of the latest upload attempt."""
        return self.uploads.lease

    # --- Handlers (window thread) -----------------------------------------

    def choose_file(self):
        """Choose one recording or several; each path takes a line of the
        source field, and each becomes a job of its own."""
        paths = filedialog.askopenfilenames(
            parent=self.root,
            title="Choose video or audio",
            filetypes=[
                ("Video and audio",
                 "*.mp4 *.mkv *.mov *.webm *.mp3 *.wav *.m4a *.ogg *.flac *.avi *.aac *.opus"),
                ("All files", "*.*"),
            ])
        if isinstance(paths, str):
            # Some Tk builds hand back one string; split it as Tcl does.
            paths = self.root.tk.splitlist(paths)
        if paths:
            self.window.source.set("\n".join(paths))

    def begin(self):
        """Queue the recordings of the source field, one a line, with the
        creator (and the other choices) in force now; the first starts at
        once when nothing runs."""
        sources = split_sources(self.window.source.get())
        if not sources:
            if self.job_queue.paused and self.job_queue.pending():
                # The restored queue the user did not continue at start.
                self.job_queue.paused = False
                self.start_next_job()
                return
            messagebox.showinfo("Choose a recording",
                                "Paste a video link or choose a local video/audio file.")
            return
        position = self.window.creator.current()
        if position <= 0:
            messagebox.showerror("Choose a supported creator", "Use the creator dropdown.")
            return
        creator = CREATORS[position - 1]
        if not self.connected:
            messagebox.showinfo(
                "Connect for news review",
                "Choose Connect for news review, sign in, and confirm the upload notice first.")
            return
        missing = [source for source in sources if not acceptable_source(source)]
        if missing:
            # Nothing is queued, so the field can be put right and sent again.
            messagebox.showerror("Recording not found", NOT_FOUND if len(sources) == 1 else
                                 NOT_FOUND + "\n\nNot found:\n" + "\n".join(missing))
            return
        try:
            self.job_queue.add(sources, creator, self.job_choices())
        except (OSError, engine.LocalWriteFailed) as error:
            messagebox.showerror("Could not queue the recordings", str(error))
            return
        self.window.source.set("")
        self.start_next_job()
        self.show_queue()

    def job_choices(self):
        """What the recording card offers besides the creator, kept with
        each job queued now: name -> value, only for what was chosen."""
        choices = {"speakers": self.window.recording.chosen_speakers()}
        language = self.window.recording.chosen_language()
        if language is not None:
            choices["language"] = language
        names = self.window.recording.chosen_names()
        if names:
            choices["names"] = names
        return choices

    def start_next_job(self):
        """Start the queue's next job unless one runs; only while the
        newsroom reports the device connected, as for a single job."""
        if self.running or not self.connected:
            return
        try:
            job = self.runner.start_next()
        except engine.LocalWriteFailed as error:
            self.show_queue()
            self.show_full_disk(str(error))
            return
        if job is None:
            return
        self.progress = self.runner.lease
        self.running = True
        self.job_name = job.title
        self.window.evidence_card.begin_job(job.title)
        self.window.recording.show_running(True)
        self.window.workspace_card.again_button.configure(state="disabled")
        self.window.evidence_card.show_language("")
        self.job = self.runner.thread

    def start_job(self, body, *arguments, job_id=None):
        """Run `body(lease, *arguments)` as a job outside the queue, on a
        thread of its own with a new lease. Neither holds a window object.
        `job_id` names the job, when it has one already."""
        lease = Progress()
        job = threading.Thread(target=body, args=(lease, *arguments), daemon=True, name="job")
        self.progress = lease
        self.running = True
        self.window.recording.show_running(True)
        self.window.workspace_card.again_button.configure(state="disabled")
        self.window.evidence_card.show_language("")
        try:
            job.start()
        except Exception as error:
            self.events.put(Event(EventKind.ERROR, str(error), job_id=job_id))
            return
        self.job = job

    def confirm_queue(self):
        """At start, a queue kept from the last run continues after one
        question; answered no, it waits until the user adds a recording or
        presses "Transcribe recording" with the field empty."""
        count = len(self.job_queue.pending())
        if not count:
            return
        self.show_queue()
        question = (f"Continue the {count} queued recordings?" if count > 1
                    else "Continue the queued recording?")
        if messagebox.askyesno("Queued recordings", question):
            self.job_queue.paused = False
            self.start_next_job()
        self.show_queue()

    # --- The queue (window thread) ------------------------------------------

    def queue_action(self, action):
        """Move the queued recording chosen in the list up or down, remove
        it, or give it the creator chosen in the recording card."""
        card = self.window.workspace_card
        row = card.chosen_row()
        job = self.job_queue.find(row["id"]) if row and row.get("queued") else None
        if job is None:
            card.job_detail.set("Choose a queued recording in the list first.")
            return
        try:
            if action == "up":
                self.job_queue.move(job.id, -1)
            elif action == "down":
                self.job_queue.move(job.id, 1)
            elif action == "remove":
                if job.state == RUNNING:
                    # Removing the running job ends work under way: asked first.
                    if messagebox.askyesno(
                            "Stop this recording?",
                            f"\"{job.title}\" is being transcribed. Stop it and take it "
                            "out of the queue? The recordings waiting after it go on."):
                        self.stop()
                else:
                    self.job_queue.remove(job.id)
            elif action == "creator":
                creator = self.window.recording.chosen_creator()
                if creator is None:
                    messagebox.showerror("Choose a supported creator",
                                         "Use the creator dropdown.")
                elif not self.job_queue.set_creator(job.id, creator):
                    card.job_detail.set("Only a recording that waits can get another creator.")
        except OSError as error:
            messagebox.showerror("Could not change the queue", str(error))
        self.show_queue()

    def cancel_all(self):
        """Every waiting recording leaves the queue and the running one is
        cancelled, once the user has said yes to that."""
        waiting = sum(job.state == WAITING for job in self.job_queue.pending())
        if not waiting and not self.running:
            self.window.workspace_card.job_detail.set("Nothing is queued or running.")
            return
        if not messagebox.askyesno("Cancel all?", cancel_all_question(self.running, waiting)):
            return
        try:
            self.job_queue.drop_waiting()
        except OSError as error:
            messagebox.showerror("Could not change the queue", str(error))
        self.stop()
        self.show_queue()

    def queue_rows(self):
        """The queue's jobs for the top of the past jobs list: the running
        one, those waiting, and failures; a done job is a past job now.
        Each is numbered by its position as the list is walked once, so a
        long queue costs no more per job than a short one."""
        rows = []
        queue_ = self.job_queue
        held = queue_.paused or not self.connected
        with queue_.lock:
            jobs = list(queue_.jobs)
        count = len(jobs)
        self.queue_places = {}
        for number, job in enumerate(jobs, 1):
            self.queue_places[job.id] = (number, count)
            if job.state == DONE:
                continue
            if job.state == RUNNING:
                state, detail = self.running_state(), "Transcribing now."
            elif job.state == WAITING:
                state = WAITING_WORD if held else f"{WAITING_WORD}, {number} of {count}"
                detail = ("Waits for the newsroom connection." if not self.connected else
                          "Waits until you continue the queue." if queue_.paused else
                          f"Recording {number} of {count} in the queue.")
            else:
                state = QUEUE_WORDS.get(job.state, job.state)
                detail = job.message or job.state.capitalize() + "."
            language, speakers = chosen_for_row(job.choices)
            rows.append({"id": job.id, "queued": True, "date": "in the queue",
                         "name": job.title, "length": "",
                         "creator": job.creator.get("name", ""), "state": state,
                         "language": language,
                         "detail": detail + (f" Speakers: {speakers}." if speakers else "")})
        return rows

    def running_state(self):
        """Where the running job stands, in a few words for the list."""
        lease = self.progress
        if lease.cancelled.is_set():
            return "cancelling"
        message, amount = lease.snapshot()
        if amount is not None and amount[2] == "seconds" and amount[1]:
            return f"transcribing {clock(amount[0], amount[1])} of {clock(amount[1], amount[1])}"
        if message.startswith("Downloading"):
            return "downloading"
        return "transcribing"

    def show_queue(self):
        """The queue's rows in the list. Between changes of the queue only
        the running job's row moves on, so a tick costs the same whatever
        the queue's length: the whole list is made again only after a
        change (a job added, moved, removed or ended)."""
        queue_ = self.job_queue
        key = (queue_.changes, queue_.paused, self.connected, len(queue_.jobs))
        card = self.window.workspace_card
        if key != getattr(self, "queue_key", None):
            self.queue_key = key
            card.show_queue(self.queue_rows())
            return
        job = self.runner.current
        if job is not None and job.state == RUNNING:
            card.update_queue_row(job.id, self.running_state())

    def queue_place(self, job):
        """(number, count) of a job in the queue as last shown."""
        places = getattr(self, "queue_places", {})
        return places.get(job.id) or self.job_queue.place(job)

    def start_again(self):
        """Transcribe the job chosen in the past jobs list again, in the
        language chosen on the recording card."""
        if self.running:
            return
        shown = self.workspace.shown
        if shown is None or "document" not in shown:
            return
        language = self.window.recording.chosen_language()
        if language is None:
            messagebox.showinfo("Choose the spoken language",
                                "Choose the language spoken in this recording in the Spoken "
                                "language list, then transcribe it again.")
            return
        row = shown["row"]
        if not messagebox.askyesno(
                "Transcribe again",
                again_question(row['name'], engine.language_name(language),
                               shown.get("document"))):
            return
        # The card's Speakers choice holds as its language does: "Off"
        # needs no speaker model and gives no turns.
        speakers = self.window.recording.chosen_speakers()
        self.job_name = row["name"]
        self.window.evidence_card.begin_job(row["name"])
        self.start_job(functools.partial(again_job, self.events, speakers=speakers), row["id"],
                       language, self.window.recording.chosen_names(), job_id=row["id"])

    def run(self, source, creator):
        """The body of a job thread, for the latest job lease."""
        run_job(self.events, self.uploads, self.progress, source, creator, self.prefetch)

    def stop(self):
        self.progress.cancel("Cancellation requested; waiting for the current processing step.")

    def toggle_downloads(self):
        """Cancel the background downloads that run, or resume those that
        were cancelled or gave up."""
        lines = self.prefetch.lines.lines()
        if any(line.active for line in lines):
            for line in lines:
                self.prefetch.lines.cancel(line.name)
        else:
            for line in lines:
                if line.resumable:
                    self.prefetch.lines.start(line.name)

    def use_model_folder(self):
        folder = filedialog.askdirectory(parent=self.root, mustexist=True,
                                         title="Use model files from a folder")
        if not folder:
            return
        threading.Thread(target=import_model_files, daemon=True, name="model files",
                         args=(self.events, self.prefetch, folder)).start()

    def connect(self):
        if self.connecting is not None and self.connecting.is_alive():
            return
        thread = threading.Thread(target=connect_device, args=(self.events, self.uploads),
                                  daemon=True, name="connect")
        try:
            thread.start()
        except Exception as error:
            messagebox.showerror("Could not connect", str(error))
            return
        self.connecting = thread

    def sync(self):
        """Start an upload attempt unless one is running ("Retry writing /
        uploads"). While a queued transcript waits for its creator, who is
        no longer in the list, and a creator is chosen in the list, the user
        is asked whether it is that transcript's creator first."""
        assign = None
        waiting = news_upload.needs_creator()
        position = self.window.creator.current()
        if waiting and position > 0 and not self.running and not self.syncing:
            job_id, title = waiting[0]
            creator = CREATORS[position - 1]
            if messagebox.askyesno(
                    "Choose the creator",
                    f"Send \"{title}\" for review as a recording of {creator['name']}?"):
                assign = (job_id, creator["id"])
        self.uploads.start(assign)

    def open_output(self):
        os.makedirs(OUTPUT, exist_ok=True)
        if sys.platform == "win32":
            os.startfile(OUTPUT)
        elif sys.platform == "darwin":
            start_detached(["open", OUTPUT])
        else:
            start_detached(["xdg-open", OUTPUT])

    def close(self):
        if self.running and not messagebox.askyesno(
                "Stop transcription?",
                close_question(sum(job.state == WAITING for job in self.job_queue.jobs),
                               self.runner.current is not None)):
            return
        self.stop()
        self.upload_progress.cancel()
        news_upload.stop_waiting()
        self.prefetch.close()
        self.workspace.stop_playing()
        self.root.destroy()

    def background(self):
        """The threads still running, for `main` to wait for once the
        window is gone."""
        return [thread for thread in (self.job, self.uploads.thread, self.connecting)
                if thread is not None and thread.is_alive()]

    # --- Poll (window thread) ---------------------------------------------

    def poll(self):
        try:
            self.poll_once()
        finally:
            # Whatever one tick ran into, the poll keeps its rhythm.
            try:
                self.root.after(250, self.poll)
            except tkinter.TclError:
                pass  # the window is gone

    def poll_once(self):
        # Each card shows its own work: the evidence card the job, the
        # newsroom card the upload attempt, so neither overwrites the other.
        window = self.window
        window.evidence_card.set_busy(self.running)
        self.sync_tick += 1
        if self.sync_tick % 40 == 1 and not self.running:
            self.uploads.start()
        self.start_next_job()
        self.show_queue()
        now = time.monotonic()
        window.recording.downloads.show(self.prefetch.lines.lines(), now)
        if self.running:
            message, amount = self.progress.snapshot()
            job = self.runner.current
            if job is not None and len(self.job_queue.jobs) > 1:
                number, count = self.queue_place(job)
                message = f"Recording {number} of {count}: {message}"
            window.evidence_card.show_job(message, amount, now)
        if self.syncing:
            window.show_upload(*self.upload_progress.snapshot(), now)
        else:
            window.show_upload(None, None, now)
        self.show_status()
        while True:
            try:
                event = self.events.get_nowait()
            except queue.Empty:
                break
            self.take(event)

    def show_status(self):
        """The strip at the top: what runs and what needs the user, from
        what the cards show now."""
        window = self.window
        job = upload = None
        if self.running:
            job = (window.status.get(), window.evidence_card.progress_figures.get())
        if self.syncing:
            # The figures when there are some (the sentence is on the
            # newsroom card), so that the line stays short.
            figures = window.newsroom.upload_meter.figures.get()
            upload = ("News writing" if figures else "News writing: " + (
                window.newsroom.connection_activity.get() or "sending to the newsroom"),
                figures)
        card = window.workspace_card
        window.strip.show(status_lines(job, window.recording.downloads.summary(
            self.prefetch.lines.lines()), upload, card.stories_held, card.stories_failed,
            card.transcripts_held))

    def take(self, event):
        """Show one event of the background work."""
        kind, text, value = event.kind, event.text, event.value
        newsroom, evidence = self.window.newsroom, self.window.evidence_card
        if kind is EventKind.CONNECTION:
            self.connected = value
            if value:
                self.prefetch.connected()
            newsroom.show_connection(text, value)
            if value or text.startswith(CHECK_FAILED):
                newsroom.set_device_code("")
        elif kind is EventKind.DEVICE_CODE:
            # The code keeps its own line until the connection completes or
            # fails.
            newsroom.connection_status.set(
                "Check device code " + text
                + " in your browser, sign in, and allow transcript uploads.")
            newsroom.set_device_code(text)
        elif kind is EventKind.CONNECT_FAILED:
            messagebox.showerror("Could not connect", text)
        elif kind is EventKind.MODEL_FILES:
            messagebox.showinfo("Model files", text)
        elif kind is EventKind.MODEL_FILES_FAILED:
            messagebox.showerror("Model files", text)
        elif kind is EventKind.LANGUAGE:
            evidence.show_language(text, value)
        elif kind is EventKind.WRITING:
            self.workspace.show_writing(event.job_id)
        elif kind in JOB_ENDS:
            # A job saved without queueing (no speech found) is done too.
            trouble = None
            try:
                self.runner.ended(event.job_id,
                                  EventKind.DONE if kind is EventKind.SAVED else kind, text)
            except engine.LocalWriteFailed as error:
                trouble = str(error)   # the queue's file keeps its last version
            self.running = False
            self.window.recording.show_running(False)
            shown = self.workspace.shown
            self.window.workspace_card.again_button.configure(
                state="normal" if shown is not None and "document" in shown else "disabled")
            self.show_queue()
            name = self.job_name
            if kind is EventKind.DONE:
                evidence.show_transcript(text, name)
                evidence.status.set("Saved locally: " + value
                                    + ". Queued for AI writing, then private administrator "
                                    "review." + saved_speaker_summary(value))
            elif kind is EventKind.SAVED:
                # Saved, and nothing new queued: no speech was found, or a
                # past job was transcribed again (its entry, if any, replaced).
                evidence.show_transcript(text, name)
                evidence.status.set(f"Saved locally: {value}." + saved_speaker_summary(value))
            elif kind is EventKind.CANCELLED:
                evidence.status.set(text)
            elif kind is EventKind.DISK_FULL:
                evidence.status.set(text)
                trouble = text
            else:
                evidence.status.set("Could not complete transcription.")
                # While more recordings wait, the message stays with the
                # failed job in the list and the queue goes on.
                if not self.job_queue.pending():
                    messagebox.showerror("Transcription needs attention", text)
            if trouble is not None:
                self.show_full_disk(trouble)

    def show_full_disk(self, sentence):
        """One dialog for a write that met a full disk; the queue waits."""
        paused = self.job_queue.paused and self.job_queue.pending()
        messagebox.showerror("Not enough room to save",
                             sentence + (" " + QUEUE_PAUSED if paused else ""))


def wait_for(threads, seconds):
    """Give background threads up to `seconds` in all to finish."""
    deadline = time.monotonic() + seconds
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Quorvane Transcriber")
    parser.add_argument("--self-test", action="store_true",
                        help="build the window hidden, check the creator roster and exit")
    options = parser.parse_args(argv)

    find_tcl_libraries()
    root = tkinter.Tk()
    if options.self_test:
        root.withdraw()
    app = App(root, poll=not options.self_test)
    if not options.self_test:
        root.mainloop()
        # The window is gone; its cancelled work stops its children (the
        # transcription worker, the rewrite engine, the secret store's
        # program), removes its folders and gives the inference slot back.
        threads = app.background()
        # Tk's objects are released here, on the thread that made them.
        del app, root
        gc.collect()
        wait_for(threads, CLOSE_WAIT)
        return 0

    root.update_idletasks()
    # Raised rather than asserted, so the checks hold under -O too.
    if str(app.window.creator.cget("state")) != "readonly":
        raise AssertionError("the creator dropdown is not read-only")
    if len(CREATORS) != 40:
        raise AssertionError(f"the roster holds {len(CREATORS)} creators, not 40")
    if len({record["id"] for record in CREATORS}) != 40:
        raise AssertionError("the roster's creator ids are not 40 distinct values")
    root.destroy()
    print("PASS: desktop UI starts; dropdown contains 40 unique supported creators.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
