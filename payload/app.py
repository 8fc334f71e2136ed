"""Quorvane Transcriber: the desktop application's entry script."""

import argparse
import contextlib
import enum
import functools
import gc
import json
import os
import queue
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import tkinter
import typing
import uuid
from tkinter import filedialog, messagebox

import engine
import inference
import news_upload
from desktop_ui import PALETTES, DesktopUI, clock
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
    # The past jobs list's own queue (`WorkspaceEvent`).
    PAST_JOBS = "jobs"                         # the rows of a scan, or its error
    PAST_JOB = "job"                           # one job loaded for the workspace


# The events that end a job.
JOB_ENDS = (EventKind.DONE, EventKind.SAVED, EventKind.ERROR, EventKind.CANCELLED)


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
    *output* and return (transcript text, path of the text file)."""
    os.makedirs(output, exist_ok=True)
    # Work on a copy: the caller's document must stay as the worker made it.
    saved = dict(result)
    saved["creator"] = creator
    saved["speakerAttribution"] = "unverified"
    base = os.path.join(output, job_id)

    with open(base + ".json", "w", encoding="utf-8") as stream:
        stream.write(json.dumps(saved, ensure_ascii=False, indent=2))

    text = transcript_text(result, creator)
    text_path = base + ".txt"
    with open(text_path, "w", encoding="utf-8") as stream:
        stream.write(text)
    with open(base + ".srt", "w", encoding="utf-8") as stream:
        stream.write(subtitle_text(result))

    return text, text_path


def transcript_text(result, creator=None):
    """The readable transcript: header, then one line per segment with its
    times and the review mark."""
    header = [result["title"], result["source"], "Machine transcript. Speakers unverified."]
    if creator is not None:
        header.append(f"Creator label: {creator['name']} (not voice identification)")
    lines = []
    previous = None
    for segment in result["segments"]:
        mark = "[CHECK AUDIO] " if segment.get("review") else ""
        # A speaker label opens each passage of one voice.
        speaker = segment.get("speaker")
        label = f"{speaker}: " if speaker and speaker != previous else ""
        previous = speaker
        lines.append(f"[{stamp(segment['start'])} - {stamp(segment['end'])}] "
                     f"{label}{mark}{segment['text']}")
    return "\n".join(header) + "\n\n" + "\n\n".join(lines)


def subtitle_text(result):
    """The transcript as SubRip cues, one per segment, without review marks."""
    cues = []
    for number, segment in enumerate(result["segments"], 1):
        label = f"{segment['speaker']}: " if segment.get("speaker") else ""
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


def speaker_colour(theme, number):
    """The colour of speaker `number` in the theme's palette."""
    colours = PALETTES["dark" if theme == "dark" else "light"]["speakers"]
    return colours[(number - 1) % len(colours)]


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
        speaker = segment.get("speaker")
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
        and "saved"; `label` is what the list shows for it ("set aside: "
        and the reason for an entry set aside), and `send_again` tells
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
            rows.append(dict(summary, id=job_id, path=path, saved=saved, state=state,
                             detail=detail, label=label, send_again=state == "set aside",
                             date=time.strftime("%Y-%m-%d %H:%M", time.localtime(saved)),
                             length=stamp(summary["duration"])))
        rows.sort(key=lambda row: (row["saved"], row["id"]), reverse=True)
        return rows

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
                                                 and bool(record.get("article"))})
        reason = None
        if sent is None and entry is None and job_id in aside:
            record, _ = self.load(news_upload.reason_path(aside[job_id]), lambda record: record)
            reason = news_upload.set_aside_reason(aside[job_id], record)
        return job_state(job_id, sent, reason, entry, failures, news_upload.rejected_folder())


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
                "sent")
    # In the outbox, it is queued again, whatever was set aside before.
    if entry is not None:
        if job_id in failures:
            return "failed", failures[job_id], "failed"
        if not entry["readable"]:
            return "queued", ("In the outbox, but its entry cannot be read; the next "
                              "upload reports it."), "queued"
        if entry["article"]:
            return "written", "Article written; it is sent with the next upload.", "written"
        return "queued", "Queued: the story is written and sent by the next upload.", "queued"
    if aside is not None:
        detail = SET_ASIDE_DETAIL.format(reason=aside.rstrip("."), folder=rejected_folder)
        return "set aside", detail, "set aside: " + aside
    return "saved", NOT_QUEUED, "saved"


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
                    self.view.show_jobs(value)
                if self.rescan:
                    self.rescan = False
                    self.refresh_jobs()
            elif kind is EventKind.PAST_JOB and serial == self.load_serial:
                self.show_chosen_job(value)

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
        view.show_transcript(transcript_lines(value["document"]))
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
        self.paused_at = None
        if listening is not None:
            listening.stop()
            self.view.workspace_status.set("Stopped.")
        self.view.set_playing(False)
        self.view.follow_position(None)

    def follow_playback(self):
        listening = self.listening
        if listening is None:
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
            text = export_text(path, document, chosen.get())
            with open(path, "w", encoding="utf-8") as stream:
                stream.write(text)
        except OSError as error:
            messagebox.showerror("Could not save the transcript", str(error))
            return
        self.view.workspace_status.set("Transcript saved as " + path)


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
                message = news_upload.flush(lease)
            else:
                message = "Not connected. Sign in and allow transcript uploads in the browser."
            self.events.put(Event(EventKind.CONNECTION, message, state))
        except Exception as error:
            if state:
                note_upload_failure(self.failures, str(error), getattr(error, "entry", None))
            self.events.put(Event(EventKind.CONNECTION, CHECK_FAILED + str(error), state))
        finally:
            self.running = False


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
        self.lines = engine.BackgroundDownloads()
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
    events.put(Event(EventKind.MODEL_FILES, result.summary()))


def run_job(events, uploads, lease, source, creator, prefetch=None, job_id=None,
            language=None, speakers="auto"):
    """One job, on its own thread; it reports only through its lease and
    the event queue, and holds no window object. A queued job brings its
    own id, so a job started again after the app ended under it replaces
    its own files and outbox entry instead of adding new ones. `language`
    is the spoken language the user chose, None to detect it; `speakers`
    is the choice of speaker turns ("auto", "off" or 1 to 8)."""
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
                                      speakers=speakers)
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
        else:
            events.put(Event(EventKind.ERROR, str(error), job_id=job_id))


def again_job(events, lease, job_id, language):
    """A finished job transcribed again, on the job's thread; it reports
    like a job."""
    try:
        text, text_path = transcribe_again(job_id, language, lease)
        document = read_record(os.path.join(OUTPUT, job_id + ".json")) or {}
        events.put(Event(EventKind.LANGUAGE, language_line(document), language_hint(document),
                         job_id))
        events.put(Event(EventKind.SAVED, text, str(text_path), job_id))
    except Exception as error:
        if lease.cancelled.is_set():
            events.put(Event(EventKind.CANCELLED, CANCELLED, job_id=job_id))
        else:
            events.put(Event(EventKind.ERROR, str(error), job_id=job_id))


def transcribe_again(job_id, language, lease, output=None, media=None):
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
                                  lease, language=language)
    lease.check()
    staging = tempfile.mkdtemp(prefix=".again-", dir=output)
    try:
        text, _ = save_result(result, job_id, creator, output=staging)

        def take_their_places():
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


# --- The queue of jobs -------------------------------------------------------------

QUEUE_FILE = os.path.join(engine.ROOT, "job-queue.json")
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


def write_private_file(path, data):
    """Replace `path` whole with `data` (bytes), readable by its owner only.
    Written into a sibling, flushed to the disk, renamed over the file and
    the rename flushed too, so a kill or a power cut at any moment leaves
    the earlier file or the new one, never a part."""
    folder = os.path.dirname(path)
    descriptor, sibling = tempfile.mkstemp(prefix=os.path.basename(path) + ".",
                                           suffix=".tmp", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(sibling, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(sibling)
        raise
    if os.name != "nt":
        directory = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)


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
                and isinstance(creator.get("id"), str) and isinstance(choices, dict)
                and state in QUEUE_STATES):
            return None
        message = record.get("message")
        return cls(source, creator, choices, job_id, state,
                   message if isinstance(message, str) else "")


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
            data = json.dumps({"version": QUEUE_VERSION,
                               "jobs": [job.record() for job in self.jobs]},
                              ensure_ascii=False, indent=1).encode("utf-8")
        write_private_file(self.path, data)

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
            if added:
                self.paused = False
        self.save()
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
            self.save()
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
        self.save()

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
                                              **job.choices))
        try:
            thread.start()
        except Exception as error:
            self.events.put(Event(EventKind.ERROR, str(error), job_id=job.id))
            return job
        self.thread = thread
        return job

    def ended(self, job_id, kind, text):
        """Record the outcome (EventKind.DONE, ERROR or CANCELLED) of job
        `job_id`; returns that job, or None when it is not the queue's
        running job (a past job transcribed again)."""
        job = self.current
        if job is None or job.id != job_id:
            return None
        self.current = None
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


def connect_device(events, uploads):
    """Connect on a background thread: the secret store may wait for an
    unlock prompt, and the browser may take its time to start."""
    try:
        code = news_upload.connect()
    except Exception as error:
        events.put(Event(EventKind.CONNECT_FAILED, str(error)))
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
        self.connecting = None
        if settings_path is None:
            settings_path = os.path.join(engine.ROOT, "appearance.json")
        self.job_queue = JobQueue.restore(QUEUE_FILE, finished=job_files_kept)
        self.runner = QueueRunner(self.job_queue, self.events, self.uploads, self.prefetch)
        self.workspace = Workspace(root, self.uploads, lambda: (self.running, self.syncing),
                                   again=self.start_again)
        self.window = DesktopUI(root, self, self.workspace)
        self.window.build_ui(settings_path, CREATORS, engine.SPOKEN_LANGUAGES)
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
        except OSError as error:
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
        return choices

    def start_next_job(self):
        """Start the queue's next job unless one runs; only while the
        newsroom reports the device connected, as for a single job."""
        if self.running or not self.connected:
            return
        job = self.runner.start_next()
        if job is None:
            return
        self.progress = self.runner.lease
        self.running = True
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
                    card.job_detail.set("This recording is being transcribed; Cancel stops it.")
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
        cancelled."""
        try:
            self.job_queue.drop_waiting()
        except OSError as error:
            messagebox.showerror("Could not change the queue", str(error))
        self.stop()
        self.show_queue()

    def queue_rows(self):
        """The queue's jobs for the top of the past jobs list: the running
        one, those waiting, and failures; a done job is a past job now."""
        rows = []
        queue_ = self.job_queue
        held = queue_.paused or not self.connected
        for job in list(queue_.jobs):
            if job.state == DONE:
                continue
            number, count = queue_.place(job)
            if job.state == RUNNING:
                state, detail = self.running_state(), "Transcribing now."
            elif job.state == WAITING:
                state = "waiting" if held else f"queued {number} of {count}"
                detail = ("Waits for the newsroom connection." if not self.connected else
                          "Waits until you continue the queue." if queue_.paused else
                          f"Queued: recording {number} of {count}.")
            else:
                state = job.state
                detail = job.message or job.state.capitalize() + "."
            rows.append({"id": job.id, "queued": True, "date": "in the queue",
                         "name": job.title, "length": "",
                         "creator": job.creator.get("name", ""), "state": state,
                         "detail": detail})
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
        self.window.workspace_card.show_queue(self.queue_rows())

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
                f"Transcribe \"{row['name']}\" again in {engine.language_name(language)}? "
                "Its transcript files are replaced, and a story not sent yet is written "
                "again from the new transcript."):
            return
        self.start_job(functools.partial(again_job, self.events), row["id"], language,
                       job_id=row["id"])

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
                "A recording is still processing. Stop it and close the app?"):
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
                number, count = self.job_queue.place(job)
                message = f"Recording {number} of {count}: {message}"
            window.evidence_card.show_job(message, amount, now)
        if self.syncing:
            window.show_upload(*self.upload_progress.snapshot(), now)
        else:
            window.show_upload(None, None, now)
        while True:
            try:
                event = self.events.get_nowait()
            except queue.Empty:
                break
            self.take(event)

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
        elif kind in JOB_ENDS:
            # A job saved without queueing (no speech found) is done too.
            self.runner.ended(event.job_id, EventKind.DONE if kind is EventKind.SAVED else kind,
                              text)
            self.running = False
            self.window.recording.show_running(False)
            shown = self.workspace.shown
            self.window.workspace_card.again_button.configure(
                state="normal" if shown is not None and "document" in shown else "disabled")
            self.show_queue()
            if kind is EventKind.DONE:
                evidence.show_transcript(text)
                evidence.status.set("Saved locally: " + value
                                    + ". Queued for AI writing, then private administrator "
                                    "review." + saved_speaker_summary(value))
            elif kind is EventKind.SAVED:
                # Saved, and nothing new queued: no speech was found, or a
                # past job was transcribed again (its entry, if any, replaced).
                evidence.show_transcript(text)
                evidence.status.set(f"Saved locally: {value}." + saved_speaker_summary(value))
            elif kind is EventKind.CANCELLED:
                evidence.status.set(text)
            else:
                evidence.status.set("Could not complete transcription.")
                # While more recordings wait, the message stays with the
                # failed job in the list and the queue goes on.
                if not self.job_queue.pending():
                    messagebox.showerror("Transcription needs attention", text)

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
