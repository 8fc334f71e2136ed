"""What the application process and the transcription worker share, one
section each, in this order:

- the application data root;
- writing a file whole (`write_whole`), for every writer of the payload;
- media intake (links to supported platforms, downloaded audio);
- progress leases (how long-running work reports and is cancelled);
- the speech model (its pinned files, loading it);
- chunked transcription: chunks cut in a pause (`pause_cut`), speech that
  no word covers decoded again or marked (`uncovered_speech`), the spoken
  language settled in `_ChunkedTranscript._settle_language` and each later
  chunk's and passage's language checked
  (`_ChunkedTranscript._passages_in_their_languages`);
- the transcript document and its segment records;
- the spoken languages the speech models know;
- the machine-wide inference slot;
- the verified download that the speech model, the GPU library setup and
  the news rewrite share;
- resume: `download` continues a broken transfer from its kept partial file
  (with the sweep of partial files that will never be continued);
- pinned downloads (`Pinned`) and the sweep of their stale partial files;
- folder import of pinned downloads;
- background downloads ahead of need (the lines the window shows).

Speaker turns (told apart in the transcription worker) and the decoder that
feeds a sound player (a child process of its own) live in inference.py; the
catalogue of every pinned download of the application is assembled in
app.py.

Importing this module decides the data root and creates it; everything else
happens only when a function is called. The media downloader, the speech
library, the audio decoder and the array library are imported inside the
functions that use them, so the application process never loads the last
three (they run only in the transcription worker)."""

import contextlib
import enum
import errno
import hashlib
import http.client
import json
import os
import shutil
import socket
import stat
import sys
import tempfile
import threading
import time
import typing
import urllib.parse
import urllib.request

try:
    import fcntl
except ImportError:   # Windows: no advisory file locks; one process per data root
    fcntl = None


# --- Application data root ---------------------------------------------------

def _data_home():
    """The folder that holds the data root: LOCALAPPDATA whenever it is set,
    whatever it holds, else ~/.local/share."""
    if "LOCALAPPDATA" in os.environ:
        return os.environ["LOCALAPPDATA"]
    return os.path.join(os.path.expanduser("~"), ".local", "share")


def _choose_root(new, legacy):
    """A folder kept under the former name is used in place, so a device
    token, models and pending submissions stored there stay in use."""
    if not os.path.lexists(new) and os.path.isdir(legacy):
        return legacy
    return new


def _make_private_folder(path):
    """Create `path` (and its parents) and narrow it to its owner, also when
    it existed before with wider permissions."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    if os.name != "nt":
        os.chmod(path, 0o700)


# The data root is decided once, at first import, in every process that
# imports this module (the application and each transcription worker).
DATA_HOME = _data_home()
LEGACY_ROOT = os.path.join(DATA_HOME, "Ostrelle Transcriber")
ROOT = _choose_root(os.path.join(DATA_HOME, "Quorvane Transcriber"), LEGACY_ROOT)
_make_private_folder(ROOT)

MEDIA = os.path.join(ROOT, "downloads")
MODEL_NAME = os.environ.get("OSTRELLE_SPEECH_MODEL", "small")


# --- Writing a file whole -----------------------------------------------------

def write_whole(path, data, *, replace=True, durable=True):
    """Put `data` (bytes) at `path` whole, readable by its owner only. It is
    written into a private sibling ("<name>.<random>.tmp"), flushed to the
    disk, renamed over `path`, and the rename flushed too, so a kill or a
    power cut at any moment leaves the earlier file or the new one, never a
    part of either. With `replace` false the sibling is linked to `path`
    instead, which never replaces an existing file (FileExistsError then).
    `durable=False` leaves out both flushes, for a file that only has to be
    whole for a reader while the application runs."""
    folder = os.path.dirname(path) or "."
    descriptor, sibling = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".tmp",
                                           dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            if durable:
                file.flush()
                os.fsync(file.fileno())
        if replace:
            os.replace(sibling, path)
        elif sys.platform == "win32":
            os.rename(sibling, path)   # refuses an existing target there
        else:
            os.link(sibling, path)
    finally:
        with contextlib.suppress(OSError):
            os.remove(sibling)   # still there after a failure, or after a link
    if durable and os.name != "nt":
        directory = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)


# --- Media intake ------------------------------------------------------------

# Main domains of the supported video platforms; any sub-domain of one is
# accepted too.
SERVICE_DOMAINS = (
    "youtube.com", "youtu.be",
    "twitch.tv",
    "kick.com",
    "rumble.com",
    "vimeo.com",
    "x.com", "twitter.com",
    "tiktok.com",
    "instagram.com",
    "facebook.com",
)

LONGEST_RECORDING = 86400          # seconds
LARGEST_DOWNLOAD = 21474836480     # bytes (20 GiB)
TITLE_LENGTH = 200

UNSUPPORTED_LINK = "Unsupported video link. Choose an authorized local file instead."
PLATFORM_FAILED = ("The platform could not provide this recording. It may require sign-in, "
                   "be restricted, or use an unsupported player. Choose an authorized local "
                   "video/audio copy instead.")
TOO_LONG = "Split recordings longer than 24 hours into smaller files."


def is_supported_link(source):
    """Whether `source` is an HTTPS link to one of the supported platforms."""
    try:
        parts = urllib.parse.urlsplit(source)
        host = parts.hostname
    except ValueError:
        return False
    if parts.scheme != "https" or not host:
        return False
    return any(host == domain or host.endswith("." + domain) for domain in SERVICE_DOMAINS)


def available(info, *, incomplete=False):
    """The downloader's match filter: a refusal reason, or None to download."""
    if info.get("is_live"):
        return "Live broadcasts are not supported until the recording ends."
    if (info.get("duration") or 0) > LONGEST_RECORDING:
        return TOO_LONG
    size = info.get("filesize")
    if size is None:
        size = info.get("filesize_approx")
    if (size or 0) > LARGEST_DOWNLOAD:
        return "Video exceeds the 20 GB download limit. Use a smaller authorized local copy."
    return None


class Quiet:
    """A logger for the downloader that drops every message."""

    def debug(self, message):
        pass

    def warning(self, message):
        pass

    def error(self, message):
        pass


def download_media(source, jobid, lease):
    """Fetch the audio of the recording at `source` into its own job folder.

    Returns (absolute path of the downloaded file, title)."""
    if not is_supported_link(source):
        raise ValueError(UNSUPPORTED_LINK)
    folder = os.path.join(MEDIA, jobid)
    os.makedirs(folder, exist_ok=True)
    try:
        path, info = _fetch_audio(source, _downloader_options(folder, lease))
        _require_file_inside(path, folder)
    except Exception as error:
        # A cancelled job must end as a cancellation, whatever the
        # downloader made of the error raised in the hook.
        lease.check()
        raise RuntimeError(PLATFORM_FAILED) from error
    title = info.get("title") or source
    return path, str(title)[:TITLE_LENGTH]


def _downloader_options(folder, lease):
    def hook(report):
        lease.check()
        if report.get("status") == "downloading":
            # Set once, so that the amount beside it is not cleared at
            # every report.
            if lease.message != "Downloading video audio":
                lease.message = "Downloading video audio"
            total = report.get("total_bytes") or report.get("total_bytes_estimate")
            report_amount(lease, report.get("downloaded_bytes") or 0, total, "bytes")

    return {
        "format": "bestaudio/best",
        "outtmpl": os.path.join(folder, "audio.%(ext)s"),
        "noplaylist": True,
        "quiet": True,
        "no_warnings": True,
        "logger": Quiet(),
        "socket_timeout": 30,
        "retries": 2,
        "fragment_retries": 2,
        "max_filesize": LARGEST_DOWNLOAD,
        "match_filter": available,
        "progress_hooks": [hook],
        "overwrites": False,
        "js_runtimes": {"deno": {}},
        "remote_components": [],
    }


def _fetch_audio(source, options):
    """Let the downloader extract and download in one call; returns the
    resolved path of the file it prepared, and the recording's information."""
    import yt_dlp

    with yt_dlp.YoutubeDL(options) as downloader:
        info = downloader.extract_info(source, download=True)
        if not info or info.get("_type") == "playlist":
            raise RuntimeError("Use an ended recording rather than a live broadcast or playlist.")
        return os.path.realpath(downloader.prepare_filename(info)), info


def _require_file_inside(path, folder):
    inside = path.startswith(os.path.join(os.path.realpath(folder), ""))
    if not inside or not os.path.isfile(path):
        raise RuntimeError("The platform did not provide accessible audio.")


# --- Progress leases -----------------------------------------------------------


@typing.runtime_checkable
class Lease(typing.Protocol):
    """What long-running work reports through and checks: the window shows
    `message` and the amount of the current step, and sets `cancelled` to
    ask the work to stop.

    `message` is the current status sentence; `report(done, total, unit)`
    tells how far the current step is (`total` None when not known; units
    "bytes", "seconds" for a position in a recording, or a plural noun such
    as "passages"); `check()` raises `Cancelled` once `cancelled` is set;
    `cancel(message)` sets it, with the sentence to show meanwhile."""

    message: str
    cancelled: threading.Event

    def report(self, done, total=None, unit="bytes"): ...

    def check(self): ...

    def cancel(self, message=None): ...


class NullLease:
    """The lease of work that nobody watches: it keeps no sentence, ignores
    amounts and is never cancelled. Work given no lease uses `NULL_LEASE`,
    so that no step tests whether it has one."""

    @property
    def cancelled(self):
        # A fresh flag at every look, so that no caller can set it for all.
        return threading.Event()

    @property
    def message(self):
        return ""

    @message.setter
    def message(self, text):
        pass

    def report(self, done, total=None, unit="bytes"):
        pass

    def check(self):
        pass

    def cancel(self, message=None):
        pass


NULL_LEASE = NullLease()


def report_amount(lease, done, total, unit):
    """Tell `lease` how far its current step is; a total of 0 is not known."""
    lease.report(done, total or None, unit)


# --- Speech model --------------------------------------------------------------

_model = None


def get_model(lease=NULL_LEASE):
    """The process's one speech model, loaded (and downloaded) on first use."""
    global _model
    if _model is not None:
        return _model
    lease.message = "Loading local speech model"
    from faster_whisper import WhisperModel

    folder = _model_folder()
    _download_model_if_missing(folder, lease)
    device = _device()
    compute_type = "int8_float16" if device == "cuda" else "int8"
    _model = WhisperModel(folder, device=device, compute_type=compute_type,
                          cpu_threads=_cpu_threads())
    return _model


def _model_folder():
    if "OSTRELLE_MODEL_DIR" in os.environ:
        return os.environ["OSTRELLE_MODEL_DIR"]
    return os.path.join(ROOT, "models", MODEL_NAME)


# The speech models' files at pinned revisions of their repositories, with
# their exact sizes and SHA-256 digests: downloaded like every other large
# file of the application, continued after a break and verified whole.
SPEECH_MODELS = {
    "small": ("536b0662742c02347bc0e980a01041f333bce120", {
        "config.json": (2370,
                        "b55496ac7940a7ae47d2c01eab40edfd8701feec1229d9cce3b40014383fb828"),
        "tokenizer.json": (2203239,
                           "fb7b63191e9bb045082c79fd742a3106a12c99513ab30df4a0d47fa6cb6fd0ab"),
        "vocabulary.txt": (459861,
                           "34ce3fe1c5041027b3f8d42912270993f986dbc4bb34cf27f951e34a1e453913"),
        "model.bin": (483546902,
                      "3e305921506d8872816023e4c273e75d2419fb89b24da97b4fe7bce14170d671"),
    }),
    "base": ("ebe41f70d5b6dfa9166e2c581c45c9c0cfc57b66", {
        "config.json": (2309,
                        "56a6d8110d311f19c8f0471e562832c7527f146b567275bfca59fcf7c184da9a"),
        "tokenizer.json": (2203239,
                           "fb7b63191e9bb045082c79fd742a3106a12c99513ab30df4a0d47fa6cb6fd0ab"),
        "vocabulary.txt": (459861,
                           "34ce3fe1c5041027b3f8d42912270993f986dbc4bb34cf27f951e34a1e453913"),
        "model.bin": (145217532,
                      "d01c3014881c9c6f3133c182f3d2887eb6ca1c789a7538c5c007196857a0a6a9"),
    }),
}
MODEL_HOST = "https://huggingface.co"


def speech_model_files(name=None, folder=None):
    """The pinned downloads of speech model `name` (default: the one in use)
    into `folder` (default: its folder in the data root); model.bin comes
    last, so a folder that holds it holds the whole model. Empty for a model
    without pinned files."""
    name = name or MODEL_NAME
    if name not in SPEECH_MODELS:
        return []
    revision, files = SPEECH_MODELS[name]
    folder = folder or os.path.join(ROOT, "models", name)
    # The speech library's own variable for a mirror of the model hub.
    host = (os.environ.get("HF_ENDPOINT") or MODEL_HOST).rstrip("/")
    return [Pinned(f"speech model {name}", f"{host}/Systran/faster-whisper-{name}/resolve/"
                   f"{revision}/{file}", sha256, size, os.path.join(folder, file),
                   os.path.join(folder, file + ".part"))
            for file, (size, sha256) in files.items()]


def download_speech_model(folder, lease=NULL_LEASE, name=None):
    """Fetch the files of the speech model into `folder`, each verified."""
    items = speech_model_files(name, folder)
    if not items:
        from faster_whisper import download_model
        download_model(name or MODEL_NAME, output_dir=folder)
        return
    total = sum(item.size for item in items)
    done = 0
    for item in items:
        if not verified_file(item.target, item.sha256, item.size):
            item.fetch(_Offset(lease, done, total))
        done += item.size


class _Offset:
    """A lease for one file of several: amounts count from the files before;
    everything else is the lease's own."""

    def __init__(self, lease, before, total):
        self.lease, self.before, self.total = lease, before, total

    @property
    def message(self):
        return self.lease.message

    @message.setter
    def message(self, text):
        self.lease.message = text

    @property
    def cancelled(self):
        return self.lease.cancelled

    def check(self):
        self.lease.check()

    def cancel(self, message=None):
        self.lease.cancel(message)

    def report(self, done, total=None, unit="bytes"):
        report_amount(self.lease, self.before + done, self.total, unit)


def _download_model_if_missing(folder, lease=NULL_LEASE):
    if os.path.isfile(os.path.join(folder, "model.bin")) and _model_files_trusted(folder):
        return
    download_speech_model(folder, lease)


def _model_files_trusted(folder):
    """Whether the speech model files in `folder` may be loaded as they
    are: each is this user's own and nobody else may write to it, and one
    that was verified when it was placed is either unchanged since (by the
    remembered record) or has its pinned digest still. Any other file is
    fetched again, which puts a file of this user's own in its place."""
    record = None
    for item in speech_model_files(folder=folder):
        try:
            info = os.stat(item.target)
        except FileNotFoundError:
            continue
        if not only_owner_can_change(info):
            return False
        if record is None:
            record = _read_verified()
        entry = record.get(os.path.abspath(item.target))
        if (isinstance(entry, dict) and entry.get("identity") != _identity(info)
                and not verified_file(item.target, item.sha256, item.size)):
            return False
    return True


def _device():
    return os.environ.get("QUORVANE_DEVICE", "cpu")


def _cpu_threads():
    return min(8, max(1, int(os.environ.get("QUORVANE_CPU_THREADS", "2"))))


# --- Chunked transcription -----------------------------------------------------

CHUNK_SECONDS = 30
SAMPLE_RATE = 16000
CHUNK_SAMPLES = CHUNK_SECONDS * SAMPLE_RATE
MOST_SEGMENTS = 50000
REVIEW_LENGTH = 300
# Seconds of audio that the speech detector must keep in one chunk before
# the language detected on it is trusted for the whole file. Measured with
# the base model on recorded French, Spanish and Russian voices: below 2 s
# kept, one detection in three is wrong; from 3 s on, French and Russian
# were always right and Spanish in nine cases of ten (the rest come with a
# low probability, which the window points out).
LANGUAGE_SPEECH = 3.0
# A recording whose chunks each hold some speech, but never enough to settle
# the language on (a short clip, a few words in a long silence), is not
# dropped: the chunks with speech are kept, this many at most (the ones with
# the most speech, about 2 MB each), and transcribed at the end in the
# language detected on the one with the most speech.
UNSETTLED_CHUNKS = 8
UNDETERMINED = "und"


# The reporter's "Names and words in this recording": one a line, at most
# MOST_NAMES of them and NAMES_CHARACTERS in all (the model reads about 220
# tokens of context, and a longer list would crowd out what it hears).
MOST_NAMES = 100
NAMES_CHARACTERS = 600
LONGEST_NAME = 100
# How the list reaches the model: as hotwords (a prefix the decoder is
# conditioned on), as the initial prompt, or both. Measured on real speech
# holding proper names (bench/names_list.py, figures in bench/README.md).
NAMES_AS = "both"


def names_list(names):
    """The names and words to expect, from a list or from text of one a
    line: trimmed, blank lines and repeats left out, cut at the limits."""
    if isinstance(names, str):
        names = names.splitlines()
    kept, size = [], 0
    for name in names or ():
        name = " ".join(str(name).split())
        # Blank, repeated, or longer than any name: left out.
        if not name or name in kept or len(name) > LONGEST_NAME:
            continue
        size += len(name) + 2
        if len(kept) == MOST_NAMES or size > NAMES_CHARACTERS:
            break
        kept.append(name)
    return kept


def name_options(names, how=None):
    """The model call's options that carry the names list."""
    how = how or NAMES_AS
    if not names:
        return {"initial_prompt": None}
    text = ", ".join(names) + "."
    options = {"initial_prompt": text if how in ("prompt", "both") else None}
    if how in ("hotwords", "both"):
        options["hotwords"] = text
    return options


def transcribe_file(path, source, title, lease=NULL_LEASE, language=None, names=None):
    """Transcribe the media file at `path` in 30-second chunks of 16 kHz mono
    audio, so that at most one chunk and one decoded frame are held.

    `language` is a language code the user chose, used for every chunk; None
    detects it on the first chunk that holds enough speech. `names` is the
    reporter's list of names and words to expect, given to every chunk's
    model call."""
    if language is not None and language not in {code for code, _, _ in SPOKEN_LANGUAGES}:
        raise ValueError(f"The speech model does not know the language \"{language}\".")
    transcript = _ChunkedTranscript(get_model(lease), lease, language)
    transcript.names = names_list(names)
    with contextlib.closing(_decoded_blocks(path, lease, transcript)) as blocks:
        for block in blocks:
            transcript.add(block)
    transcript.finish()
    return _transcript_document(source, title, transcript)


def _decoded_blocks(path, lease, transcript=None):
    """The first audio track of the file, frame by frame, as blocks of
    16 kHz mono samples in 32-bit floats. The length that the file declares
    is handed to `transcript`, for the progress it reports."""
    import av

    with av.open(path) as container:
        stream = next((s for s in container.streams if s.type == "audio"), None)
        if stream is None:
            raise RuntimeError("No audio track was found in this file.")
        if transcript is not None:
            transcript.length = _declared_length(container, stream)
        resampler = av.AudioResampler(format="s16", layout="mono", rate=SAMPLE_RATE)
        for frame in container.decode(stream):
            lease.check()
            for resampled in resampler.resample(frame):
                yield _float_samples(resampled)
        for resampled in resampler.resample(None):
            yield _float_samples(resampled)


def _declared_length(container, stream):
    """Seconds of audio that the file's headers promise, or None."""
    if stream.duration and stream.time_base:
        return float(stream.duration * stream.time_base)
    if container.duration:
        return container.duration / 1_000_000   # in the decoder's microseconds
    return None


def _float_samples(frame):
    import numpy

    return frame.to_ndarray().reshape(-1).astype(numpy.float32) / 32768


# Where a chunk is cut: the speech detector looks at this many seconds before
# the 30-second limit and the chunk ends in the middle of the longest pause
# there. Measured on 3 minutes of recorded French prompts (24 limits): the
# last 1, 2, 3, 5 and 8 s held a pause of 0.15 s or more before 5, 9, 15, 20
# and 23 of them. A wider span makes chunks shorter (more of them, more
# cost) for little gain beyond 5 s.
PAUSE_SPAN = 5.0
SHORTEST_PAUSE = 0.15          # seconds of silence between stretches of speech
# Where the model stopped inside a chunk (the rest of the chunk would need a
# second pass of the model over a mostly empty window), the audio after its
# last finished word opens the next chunk, when that is at most this long.
LONGEST_CARRY = 10.0
# A stretch of speech at least this long that no transcribed word covers is
# decoded again on its own, and marked when it still yields nothing.
UNCOVERED_SPEECH = 1.5
WORD_REACH = 0.3               # seconds each side of a word counted as covered
NOT_TRANSCRIBED = "(speech not transcribed)"
NOT_TRANSCRIBED_REASON = "Speech was heard here but not transcribed; listen to the recording."
# A chunk detected as another language than the recording's, with at least
# this probability on at least LANGUAGE_SPEECH seconds of speech, is
# transcribed in its own language (or marked, when the user chose one).
# Measured with the base model on recorded French, Spanish, Russian and
# English voices, 4 to 30 s at a time: of 102 detections the 5 wrong ones
# (all on 8 s or less) came with 0.35 to 0.89; right ones mostly above 0.9.
SURE_LANGUAGE = 0.9
# A passage of a chunk whose own detection names the language detected on the
# whole chunk, with at least this probability, is decoded in that language.
PASSAGE_LANGUAGE = 0.5
# A passage the model doubted is decoded again in another language already
# heard in the recording that its own detection gives at least this
# probability (else in the language the detection ranks first, when more
# likely than not); the decoding the model is surer of stands. Over a noise
# floor, a 2-second Spanish passage in a French chunk was ranked Portuguese
# (0.51), Spanish (0.05).
TRY_LANGUAGE = 0.01
OTHER_LANGUAGE = "Possibly spoken in {heard}; transcribed as {used}."
BOUNDARY = "Near a processing boundary; check the surrounding audio."
# The sampling fallback draws random numbers; a fixed seed per chunk gives
# the same words for the same recording on every run.
DECODING_SEED = 1


def speech_stretches(samples):
    """(start, end) seconds of the stretches of speech the speech detector
    finds in 16 kHz samples, split at pauses of 0.16 s or more."""
    from faster_whisper.vad import VadOptions, get_speech_timestamps

    options = VadOptions(min_silence_duration_ms=160, speech_pad_ms=60)
    return [(stretch["start"] / SAMPLE_RATE, stretch["end"] / SAMPLE_RATE)
            for stretch in get_speech_timestamps(samples, options)]


def pause_cut(samples):
    """Where to end a chunk of `samples` (a full chunk, with more audio after
    it): (samples kept, whether the cut falls in a pause). The middle of the
    longest pause within PAUSE_SPAN seconds of the end; the end itself when
    that span holds no speech, or when it holds no pause (the cut then falls
    in speech)."""
    span = min(len(samples), int(PAUSE_SPAN * SAMPLE_RATE))
    base = len(samples) - span
    stretches = speech_stretches(samples[base:])
    if not stretches:
        return len(samples), True
    edges = [0.0] + [time for stretch in stretches for time in stretch] + [span / SAMPLE_RATE]
    pauses = [(edges[i + 1] - edges[i], edges[i]) for i in range(0, len(edges), 2)]
    length, start = max(pauses)
    if length < SHORTEST_PAUSE:
        return len(samples), False
    return base + int((start + length / 2) * SAMPLE_RATE), True


def uncovered_speech(stretches, words, end=None):
    """The parts of the stretches of speech, (start, end) seconds, at least
    UNCOVERED_SPEECH long, that no word's time (widened by WORD_REACH) covers."""
    covered = sorted((start - WORD_REACH, stop + WORD_REACH) for start, stop in words)
    holes = []
    for start, stop in stretches:
        if end is not None:
            stop = min(stop, end)
        position = start
        for word_start, word_end in covered:
            if word_end <= position or word_start >= stop:
                continue
            if word_start - position >= UNCOVERED_SPEECH:
                holes.append((position, word_start))
            position = max(position, word_end)
        if stop - position >= UNCOVERED_SPEECH:
            holes.append((position, stop))
    return holes


class _Carry(Exception):
    """Stops the model before it decodes a second window of one chunk."""


class _OneWindow:
    """While a chunk is decoded, lets the real model encode one window of
    audio; when it starts a second one (its first ended inside the chunk, at
    its last finished word) and `stop()` agrees, the reading ends, so the
    rest is decoded once, as the start of the next chunk. The window that
    the language detection encoded is not encoded again for decoding (they
    differ at most in the frame after the audio's end)."""

    def __init__(self, model, stop):
        self.target = _whisper_model(model)
        self.stop = stop
        self.windows = 0
        self.last = None     # (features, encoder output) of the latest window

    def __enter__(self):
        if self.target is not None:
            # whatever encodes for it now, its own method or a wrapper set on it
            self.before = self.target.__dict__.get("encode")
            encode = self.target.encode

            def guarded(features):
                if self.last is not None and _same_window(self.last[0], features):
                    return self.last[1]
                self.windows += 1
                if self.windows > 1 and self.stop():
                    raise _Carry()
                output = encode(features)
                self.last = (features, output)
                return output
            self.target.encode = guarded
        return self

    def __exit__(self, *details):
        if self.target is not None:
            if self.before is None:
                del self.target.encode
            else:
                self.target.encode = self.before
        self.last = None
        return False


def _same_window(a, b):
    """Whether two windows of log-mel features differ in one frame at most."""
    import numpy

    a, b = numpy.asarray(a), numpy.asarray(b)
    return a.shape == b.shape and int((a != b).any(axis=-2).sum()) <= 1


def _whisper_model(model):
    """The speech library's model behind `model` (itself, or the one it
    wraps), or None for anything else."""
    try:
        from faster_whisper import WhisperModel
    except ImportError:
        return None
    for candidate in (model, getattr(model, "model", None)):
        if isinstance(candidate, WhisperModel):
            return candidate
    return None


class _ChunkedTranscript:
    """Buffers decoded samples, hands every full chunk to the model as soon
    as it is complete, and collects the segments it finds."""

    names = ()     # the reporter's names and words to expect

    def __init__(self, model, lease, language=None):
        self.model = model
        self.lease = lease
        self.segments = []
        self.pending = []      # sample blocks not yet cut into a chunk
        self.count = 0         # samples in `pending`
        self.offset = 0        # seconds already cut into chunks
        # Chosen by the user, or detected on the first chunk with enough
        # speech and kept after; the detection's own probability with it.
        self.chosen = language
        self.language = language
        self.probability = None
        # (speech kept, start, samples, detection) of the chunks with speech
        # seen before the language was settled
        self.unsettled = []
        self.length = None     # seconds the file declares, when it does
        self.position = 0.0    # seconds transcribed so far, as reported
        self.cut_in_speech = False   # the chunk ahead starts where speech was cut
        self.chinese = None    # the first Chinese text, whose script the rest keeps
        self.heard = None      # the language detected on the latest chunk, when checked
        self.spoken = set()    # languages detected with confidence in the recording so far

    def add(self, block):
        if not len(block):
            return
        self.pending.append(block)
        self.count += len(block)
        while self.count >= CHUNK_SAMPLES:
            self._cut_chunk()

    def finish(self):
        """Transcribe the last, shorter chunk once decoding has ended."""
        if self.seconds() > LONGEST_RECORDING:
            raise RuntimeError(TOO_LONG)
        if self.pending:
            self._transcribe_chunk(self._joined(), self.offset, start_cut=self.cut_in_speech)
        if self.language is None and self.unsettled:
            self._settle_language_on_best_guess()
        self._report(self.seconds(), done=True)

    def seconds(self):
        """Length of the audio taken in so far."""
        return self.offset + self.count / SAMPLE_RATE

    def _joined(self):
        import numpy

        return numpy.concatenate(self.pending) if len(self.pending) > 1 else self.pending[0]

    def _cut_chunk(self):
        joined = self._joined()
        cut, in_pause = pause_cut(joined[:CHUNK_SAMPLES])
        used = self._transcribe_chunk(joined[:cut], self.offset, start_cut=self.cut_in_speech,
                                      end_cut=not in_pause, more=True)
        self.cut_in_speech = used == cut and not in_pause
        self.offset += used / SAMPLE_RATE
        if self.offset > LONGEST_RECORDING:
            raise RuntimeError(TOO_LONG)
        rest = joined[used:]
        self.pending = [rest] if len(rest) else []
        self.count = len(rest)

    def _options(self, language):
        # A chunk detected on its own is prompted for the recording's language.
        options = dict(language=language, beam_size=1, word_timestamps=True, vad_filter=True,
                       condition_on_previous_text=False, hallucination_silence_threshold=2,
                       **name_options(self.names))
        if options["initial_prompt"] is None and (language or self.language) == "zh":
            options["initial_prompt"] = self.chinese
        return options

    def _decode(self, samples, detect=True):
        """The chunk's lazy segments, the library's detection, and the
        language they are transcribed in."""
        _seed_decoding()
        self.heard = None
        if self.language is None or self.chosen is not None or not detect:
            found, info = self.model.transcribe(samples, **self._options(self.language))
            if self.language is None and self.chosen is None and detect:
                self.heard = info.language   # the chunk that may settle the language
            return found, info, self.language or info.language
        # Each chunk's language is detected on its own speech: a passage in
        # another language, when the detection is sure of it, is transcribed
        # in that language rather than translated into the recording's.
        found, info = self.model.transcribe(samples, **self._options(None))
        self.heard = info.language
        if info.language == self.language or (
                info.language_probability >= SURE_LANGUAGE
                and info.duration_after_vad >= LANGUAGE_SPEECH):
            self.spoken.add(info.language)
            return found, info, info.language
        if hasattr(found, "close"):
            found.close()   # nothing of it was decoded yet
        _seed_decoding()
        found, info = self.model.transcribe(samples, **self._options(self.language))
        return found, info, self.language

    def _transcribe_chunk(self, samples, start, start_cut=False, end_cut=False, more=False,
                          detect=True):
        """Transcribe one chunk; return how many of its samples were used (the
        rest, after the model's last finished word, opens the next chunk)."""
        self.lease.check()
        self.lease.message = f"Transcribing from {int(start // 60)} min"
        self._report(start)
        length = len(samples) / SAMPLE_RATE
        records = []
        last_word = [None]

        def carry():
            return more and last_word[0] is not None and length - last_word[0] <= LONGEST_CARRY

        used = len(samples)
        with _OneWindow(self.model, carry):
            found, info, language = self._decode(samples, detect)
            if not self._settle_language(samples, start, info):
                return len(samples)
            try:
                for segment in found:
                    self.lease.check()
                    self._report(start + segment.end)
                    for word in segment.words or ():
                        end = getattr(word, "end", None)
                        if end is not None:
                            last_word[0] = max(last_word[0] or 0.0, end)
                    record = _segment_record(segment, start, language,
                                             start_cut=start_cut, end_cut=end_cut and length)
                    if record is not None:
                        records.append(record)
            except _Carry:
                used = min(len(samples), max(1, int(round(last_word[0] * SAMPLE_RATE))))
                for record in records:
                    if BOUNDARY in record["reason"] and record["end"] - start > length - 2:
                        _drop_reason(record, BOUNDARY)
        if self.heard is not None and self.heard != self.language:
            # Another language than the recording's was heard in this chunk:
            # its passages may not all be in the one it was transcribed in.
            records = self._passages_in_their_languages(samples[:used], start, language,
                                                        records)
        elif self.heard is not None and any(_doubtful(record) for record in records):
            # A short passage in another language does not change what the
            # whole chunk's detection hears; the model, made to write it in
            # the chunk's language, is unsure of the whole passage.
            records = self._passages_in_their_languages(samples[:used], start, language,
                                                        records, only=_doubtful)
        records = self._account_for_speech(samples[:used], start, language, records)
        if self.chosen is not None:
            self._check_chosen_language(samples[:used], records)
        if language == "zh" and self.chinese is None and records:
            self.chinese = "".join(record["text"] for record in records)[:60]
        self.segments.extend(records)
        if len(self.segments) > MOST_SEGMENTS:
            raise RuntimeError("Transcript is too long. Split the recording into smaller files.")
        return used

    def _passages_in_their_languages(self, samples, start, language, records, only=None):
        """The chunk's records, with each run of passages that the model's
        detection on their own audio gives another language decoded again
        in that language. With `only`, just the records it accepts are
        checked."""
        detect = _whisper_model(self.model)
        detect = getattr(detect or self.model, "detect_language", None)
        if detect is None:
            return records
        # A segment can run across the switch from one language to the
        # other; its pieces between pauses are checked on their own.
        pieces = [(number, piece) for number, record in enumerate(records)
                  for piece in (_pieces(record) if only is None or only(record) else [record])]
        heard = [self._heard_in(detect, samples, start, language, piece)
                 if only is None or only(records[number]) else (None, True)
                 for number, piece in pieces]
        result = []
        runs = _runs_by_language(records, pieces, heard)
        for number, (other, sure, run) in enumerate(runs):
            if other is None:
                result.extend(run)
                continue
            # Word times of a passage decoded in the wrong language can
            # fall short of its speech: it is decoded again from the
            # middle of the pause before it to that of the pause after.
            before = runs[number - 1][2][-1]["end"] - start if number else 0.0
            after = (runs[number + 1][2][0]["start"] - start if number + 1 < len(runs)
                     else len(samples) / SAMPLE_RATE)
            first, last = run[0]["start"] - start, run[-1]["end"] - start
            again = self._decode_passage(samples, min(first - 0.2, (before + first) / 2),
                                         max(last + 0.2, (last + after) / 2), start, other)
            # Where the detection is unsure, the model's own confidence in
            # its words decides which decoding stands.
            if again and (sure or _word_confidence(again) > _word_confidence(run)):
                result.extend(again)
                continue
            if sure:
                reason = OTHER_LANGUAGE.format(heard=language_name(other),
                                               used=language_name(language))
                for record in run:
                    _add_reason(record, reason)
            result.extend(run)   # an unsure guess that did no better says nothing
        return result

    def _heard_in(self, detect, samples, start, language, record):
        """(another language heard in the record's audio or None, whether
        the detection is sure of it)."""
        if record["end"] - record["start"] < LANGUAGE_SPEECH / 2:
            return None, True
        first = int((record["start"] - start) * SAMPLE_RATE)
        last = int((record["end"] - start) * SAMPLE_RATE)
        code, probability, ranked = detect(audio=samples[first:last])
        if code == language:
            return None, True
        # Sure of it; or agreeing with what the whole chunk's detection
        # heard and more likely than not.
        if probability >= SURE_LANGUAGE or (code == self.heard and probability >= PASSAGE_LANGUAGE):
            self.spoken.add(code)
            return code, True
        # A passage the model was unsure of as a whole may be in another
        # language the recording is spoken in, which a short passage's
        # detection often ranks below a neighbour of it: worth a try.
        if _doubtful(record):
            chance, likely = max(((chance, other) for other, chance in ranked or ()
                                  if other in self.spoken and other != language),
                                 default=(0.0, None))
            if chance >= TRY_LANGUAGE:
                return likely, False
            if probability >= PASSAGE_LANGUAGE:
                return code, False
        return None, True

    def _decode_passage(self, samples, first, last, start, language):
        """Records of the passage from `first` to `last` seconds of the chunk
        decoded on its own in `language`."""
        a = max(0, int(first * SAMPLE_RATE))
        b = min(len(samples), int(last * SAMPLE_RATE))
        _seed_decoding()
        found, _ = self.model.transcribe(samples[a:b], **self._options(language))
        at = start + a / SAMPLE_RATE
        return [record for record in (_segment_record(segment, at, language)
                                      for segment in found) if record is not None]

    def _account_for_speech(self, samples, start, language, records):
        """The chunk's records with every stretch of speech the detector
        kept accounted for: decoded once more on its own when no word
        covers it, else marked as speech not transcribed."""
        stretches = speech_stretches(samples)
        words = [(word[0] - start, word[1] - start) for record in records for word in record.words]
        holes = uncovered_speech(stretches, words, len(samples) / SAMPLE_RATE)
        for hole_start, hole_end in holes:
            self.lease.check()
            found = self._decode_again(samples, hole_start, hole_end, start, language)
            if found:
                records.extend(found)
            else:
                records.append(_not_transcribed(start + hole_start, start + hole_end, language))
        if holes:
            records.sort(key=lambda record: record["start"])
        return records

    def _decode_again(self, samples, hole_start, hole_end, start, language):
        """The records of one uncovered stretch decoded on its own, or []
        when that yields no words inside it. A beam of 5 gave fewer word
        errors than the first decoding's beam of 1 on stretches decoded
        alone (92 recorded prompts: 0.153 against 0.170; over a loud noise
        floor 0.169 against 0.241) for a fifth more time; without the
        sampling fallback the words came out the same and every run gives
        the same ones."""
        first = max(0, int((hole_start - WORD_REACH) * SAMPLE_RATE))
        last = min(len(samples), int((hole_end + WORD_REACH) * SAMPLE_RATE))
        _seed_decoding()
        found, _ = self.model.transcribe(
            samples[first:last], language=language, beam_size=5, temperature=0.0,
            word_timestamps=True, vad_filter=False, condition_on_previous_text=False,
            initial_prompt=self.chinese if language == "zh" else None)
        at = start + first / SAMPLE_RATE
        records = []
        for segment in found:
            record = _segment_record(segment, at, language)
            if record is not None and any(
                    hole_start - WORD_REACH <= word[0] - start <= hole_end for word in record.words):
                records.append(record)
        return records

    def _check_chosen_language(self, samples, records):
        """Mark the chunk's records when the speech detected in it is, with
        high confidence, another language than the one the user chose."""
        detect = (getattr(self.model, "detect_language", None)
                  or getattr(_whisper_model(self.model), "detect_language", None))
        spoken = sum(record["end"] - record["start"] for record in records
                     if record["text"] != NOT_TRANSCRIBED)
        if detect is None or spoken < LANGUAGE_SPEECH:
            return
        heard, probability, _ = detect(audio=samples, vad_filter=True)
        if heard == self.chosen or probability < SURE_LANGUAGE:
            return
        reason = OTHER_LANGUAGE.format(heard=language_name(heard),
                                       used=language_name(self.chosen))
        for record in records:
            if record["text"] != NOT_TRANSCRIBED:
                _add_reason(record, reason)

    def _settle_language(self, samples, start, info):
        """Where the spoken language gets settled when the user chose none:
        on the first chunk whose detection rests on at least LANGUAGE_SPEECH
        seconds of speech, kept for the rest of the file. Returns whether the
        chunk's segments are to be decoded."""
        if self.language is not None:
            return True
        # Detected on too little speech (or on none at all, where the
        # library answers "en"), the language would be a guess, and a
        # wrong one held for the file makes the model translate. Such a
        # chunk yields nothing; its segments are never decoded, so a
        # recording that starts with speech costs no extra pass.
        if info.duration_after_vad < LANGUAGE_SPEECH:
            self._keep_unsettled(samples, start, info)
            return False
        self.language = info.language
        self.probability = round(info.language_probability, 4)
        self.spoken.add(self.language)
        self.unsettled = []
        return True

    def _settle_language_on_best_guess(self):
        """At the end of a recording that had speech, but never enough in one
        chunk to be sure of its language: the best guess there is, with its
        own (low) probability shown, beats saying there was no speech. The
        kept chunks are transcribed in it, in their order."""
        _, _, _, info = max(self.unsettled, key=lambda kept: kept[0])
        self.language = info.language
        self.probability = round(info.language_probability, 4)
        for _, start, samples, _ in sorted(self.unsettled, key=lambda kept: kept[1]):
            self._transcribe_chunk(samples, start, detect=False)
        self.unsettled = []
        self.segments.sort(key=lambda segment: segment["start"])

    def _keep_unsettled(self, samples, start, info):
        """Keep a chunk with too little speech to settle the language on, in
        case no chunk of the recording ever has enough."""
        if info.duration_after_vad <= 0:
            return
        # A copy, so that the rest of the decoded block it was cut from is freed.
        self.unsettled.append((info.duration_after_vad, start, samples.copy(), info))
        if len(self.unsettled) > UNSETTLED_CHUNKS:
            self.unsettled.remove(min(self.unsettled, key=lambda kept: kept[0]))

    def _report(self, seconds, done=False):
        """Report the position reached in the recording: never backwards, and
        never beyond the length, which grows when the file understated it."""
        self.position = max(self.position, seconds)
        length = self.length
        if length is not None:
            length = max(length, self.position)
            if done:
                length = self.position
        report_amount(self.lease, round(self.position, 1),
                      None if length is None else round(length, 1), "seconds")


def _seed_decoding():
    try:
        import ctranslate2
    except ImportError:
        return
    ctranslate2.set_random_seed(DECODING_SEED)


# --- The transcript document -----------------------------------------------------

def _segment_record(segment, chunk_start, language=None, start_cut=False, end_cut=None):
    """The transcript's record of one segment the model found in the chunk
    starting at `chunk_start`; None for a segment without text. `start_cut`
    says the chunk starts where speech was cut; `end_cut` is the chunk's
    length when it ends in speech, else None."""
    text = segment.text.strip()
    if not text:
        return None
    words = segment.words or []
    lowest = min((word.probability for word in words), default=None)
    reasons = _review_reasons(segment, lowest, start_cut, end_cut)
    record = _Segment({
        "start": round(chunk_start + segment.start, 3),
        "end": round(chunk_start + segment.end, 3),
        "text": text,
        "review": bool(reasons),
        "reason": " ".join(reasons)[:REVIEW_LENGTH],
        "probability": None if lowest is None else round(lowest, 4),
        "language": language,
    }, words, chunk_start)
    record["words"] = [_word_record(word) for word in record.words]
    return record


def _runs_by_language(records, pieces, heard):
    """[language heard or None, sure, records] for each run of `pieces`
    (with their `heard` languages) of one language; a segment none of whose
    pieces is in another language stays whole."""
    split = {number for (number, _), (other, _) in zip(pieces, heard) if other is not None}
    runs = []
    for (number, piece), (other, sure) in zip(pieces, heard):
        if other is None and number not in split:
            piece = records[number]
            if runs and runs[-1][2][-1] is piece:
                continue
        if runs and runs[-1][0] == other:
            runs[-1][1] = runs[-1][1] and sure
            runs[-1][2].append(piece)
        else:
            runs.append([other, sure, [piece]])
    return runs


def _word_confidence(records):
    """Mean log-probability of the records' words."""
    import math

    logs = [math.log(max(word[3], 1e-6)) for record in records for word in record.words
            if word[3] is not None]
    return sum(logs) / len(logs) if logs else -math.inf


def _doubtful(record):
    return LOW_PASSAGE_REASON in record["reason"]


def _pieces(record):
    """A segment's pieces between its pauses, each with its own words, text
    and times; the segment itself when it is short or has no such pause.
    Pieces shorter than LANGUAGE_SPEECH / 2 join the piece before them."""
    words = record.words
    if record["end"] - record["start"] < 2 * LANGUAGE_SPEECH or len(words) < 2:
        return [record]
    groups = [[words[0]]]
    for word in words[1:]:
        if (word[0] - groups[-1][-1][1] >= SHORTEST_PAUSE
                and groups[-1][-1][1] - groups[-1][0][0] >= LANGUAGE_SPEECH / 2):
            groups.append([word])
        else:
            groups[-1].append(word)
    if len(groups) > 1 and groups[-1][-1][1] - groups[-1][0][0] < LANGUAGE_SPEECH / 2:
        groups[-2].extend(groups.pop())
    if len(groups) == 1:
        return [record]
    return [_piece(record, group) for group in groups]


def _piece(record, words):
    lowest = min((word[3] for word in words if word[3] is not None), default=None)
    reasons = [reason for reason in _REASONS_OF_A_WHOLE if reason in record["reason"]]
    if lowest is not None and lowest < LOW_WORD:
        reasons.insert(0, LOW_WORD_REASON)
    piece = _Segment({
        "start": round(words[0][0], 3), "end": round(words[-1][1], 3),
        "text": "".join(word[2] for word in words).strip(),
        "review": bool(reasons), "reason": " ".join(reasons)[:REVIEW_LENGTH],
        "probability": None if lowest is None else round(float(lowest), 4),
        "language": record["language"],
    }, [], 0)
    piece.words = list(words)
    piece["words"] = [_word_record(word) for word in words]
    return piece


def _word_record(word):
    start, end, text, probability = word
    return {"start": round(start, 3), "end": round(end, 3), "word": text,
            "probability": None if probability is None else round(float(probability), 4)}


def _not_transcribed(start, end, language):
    record = _Segment({
        "start": round(start, 3), "end": round(end, 3), "text": NOT_TRANSCRIBED,
        "review": True, "reason": NOT_TRANSCRIBED_REASON, "probability": None,
        "language": language,
    }, [], 0)
    record["words"] = []
    return record


def _add_reason(record, reason):
    if reason in record["reason"]:
        return
    record["reason"] = " ".join(filter(None, (record["reason"], reason)))[:REVIEW_LENGTH]
    record["review"] = True


def _drop_reason(record, reason):
    record["reason"] = " ".join(record["reason"].replace(reason, "").split())
    record["review"] = bool(record["reason"])


class _Segment(dict):
    """A segment record that also holds its words (start, end, text,
    probability; times from the start of the recording) while the worker
    tells speakers apart. Saved as JSON, it is the plain record."""

    def __init__(self, record, words, chunk_start):
        super().__init__(record)
        self.words = [(chunk_start + float(getattr(word, "start", 0.0)),
                       chunk_start + float(getattr(word, "end", 0.0)),
                       getattr(word, "word", ""), getattr(word, "probability", None))
                      for word in words]


LOW_WORD = 0.55
LOW_WORD_REASON = "One or more words have low model confidence."
LOW_PASSAGE_REASON = "Low confidence in this passage."
SILENCE_REASON = "Possible silence or background sound."
REPEATED_REASON = "Possible repeated or hallucinated text."
# What a segment's piece inherits from the segment it was cut from
_REASONS_OF_A_WHOLE = (LOW_PASSAGE_REASON, SILENCE_REASON, REPEATED_REASON, BOUNDARY)


def _review_reasons(segment, lowest, start_cut=False, end_cut=None):
    reasons = []
    if lowest is not None and lowest < LOW_WORD:
        reasons.append(LOW_WORD_REASON)
    if segment.avg_logprob < -0.8:
        reasons.append(LOW_PASSAGE_REASON)
    if segment.no_speech_prob > 0.4:
        reasons.append(SILENCE_REASON)
    if segment.compression_ratio > 2.4:
        reasons.append(REPEATED_REASON)
    # Only a cut that fell in speech can have split a word.
    if (start_cut and segment.start < 2) or (end_cut and segment.end > end_cut - 2):
        reasons.append(BOUNDARY)
    return reasons


def transcript_languages(segments):
    """[{"language", "seconds"}] of the segments, in order of first appearance."""
    seconds = {}
    for segment in segments:
        language = segment.get("language")
        if language:
            seconds[language] = seconds.get(language, 0.0) + segment["end"] - segment["start"]
    return [{"language": language, "seconds": round(float(total), 1)}
            for language, total in seconds.items()]


def _transcript_document(source, title, transcript):
    segments = transcript.segments
    latest = max((segment["end"] for segment in segments), default=0)
    hardware = "NVIDIA GPU int8_float16" if _device() == "cuda" else "CPU int8"
    return {
        "version": 1,
        "model": f"faster-whisper / {MODEL_NAME} / {hardware}",
        "language": transcript.language or UNDETERMINED,
        "duration": max(transcript.seconds(), latest),
        "source": source,
        "title": title,
        "segments": segments,
        "speakerAttribution": "unverified",
        "warnings": [
            "Machine transcript; check important quotes in the original audio.",
            "Speakers are not identified.",
        ],
        # How sure the detection was of `language`; None when the user chose
        # the language or no speech was found.
        "languageProbability": transcript.probability,
        # The languages spoken, with the seconds transcribed in each.
        "languages": transcript_languages(segments),
    }


# --- Spoken languages ----------------------------------------------------------

# Every language the "small" and "base" speech models know: code, English
# name, the language's own name.
SPOKEN_LANGUAGES = (
    ("af", "Afrikaans", "Afrikaans"),
    ("am", "Amharic", "አማርኛ"),
    ("ar", "Arabic", "العربية"),
    ("as", "Assamese", "অসমীয়া"),
    ("az", "Azerbaijani", "Azərbaycanca"),
    ("ba", "Bashkir", "Башҡортса"),
    ("be", "Belarusian", "Беларуская"),
    ("bg", "Bulgarian", "Български"),
    ("bn", "Bengali", "বাংলা"),
    ("bo", "Tibetan", "བོད་སྐད"),
    ("br", "Breton", "Brezhoneg"),
    ("bs", "Bosnian", "Bosanski"),
    ("ca", "Catalan", "Català"),
    ("cs", "Czech", "Čeština"),
    ("cy", "Welsh", "Cymraeg"),
    ("da", "Danish", "Dansk"),
    ("de", "German", "Deutsch"),
    ("el", "Greek", "Ελληνικά"),
    ("en", "English", "English"),
    ("es", "Spanish", "Español"),
    ("et", "Estonian", "Eesti"),
    ("eu", "Basque", "Euskara"),
    ("fa", "Persian", "فارسی"),
    ("fi", "Finnish", "Suomi"),
    ("fo", "Faroese", "Føroyskt"),
    ("fr", "French", "Français"),
    ("gl", "Galician", "Galego"),
    ("gu", "Gujarati", "ગુજરાતી"),
    ("ha", "Hausa", "Hausa"),
    ("haw", "Hawaiian", "ʻŌlelo Hawaiʻi"),
    ("he", "Hebrew", "עברית"),
    ("hi", "Hindi", "हिन्दी"),
    ("hr", "Croatian", "Hrvatski"),
    ("ht", "Haitian Creole", "Kreyòl ayisyen"),
    ("hu", "Hungarian", "Magyar"),
    ("hy", "Armenian", "Հայերեն"),
    ("id", "Indonesian", "Bahasa Indonesia"),
    ("is", "Icelandic", "Íslenska"),
    ("it", "Italian", "Italiano"),
    ("ja", "Japanese", "日本語"),
    ("jw", "Javanese", "Basa Jawa"),
    ("ka", "Georgian", "ქართული"),
    ("kk", "Kazakh", "Қазақ тілі"),
    ("km", "Khmer", "ខ្មែរ"),
    ("kn", "Kannada", "ಕನ್ನಡ"),
    ("ko", "Korean", "한국어"),
    ("la", "Latin", "Latina"),
    ("lb", "Luxembourgish", "Lëtzebuergesch"),
    ("ln", "Lingala", "Lingála"),
    ("lo", "Lao", "ລາວ"),
    ("lt", "Lithuanian", "Lietuvių"),
    ("lv", "Latvian", "Latviešu"),
    ("mg", "Malagasy", "Malagasy"),
    ("mi", "Maori", "Te reo Māori"),
    ("mk", "Macedonian", "Македонски"),
    ("ml", "Malayalam", "മലയാളം"),
    ("mn", "Mongolian", "Монгол"),
    ("mr", "Marathi", "मराठी"),
    ("ms", "Malay", "Bahasa Melayu"),
    ("mt", "Maltese", "Malti"),
    ("my", "Burmese", "မြန်မာဘာသာ"),
    ("ne", "Nepali", "नेपाली"),
    ("nl", "Dutch", "Nederlands"),
    ("nn", "Norwegian Nynorsk", "Nynorsk"),
    ("no", "Norwegian", "Norsk"),
    ("oc", "Occitan", "Occitan"),
    ("pa", "Punjabi", "ਪੰਜਾਬੀ"),
    ("pl", "Polish", "Polski"),
    ("ps", "Pashto", "پښتو"),
    ("pt", "Portuguese", "Português"),
    ("ro", "Romanian", "Română"),
    ("ru", "Russian", "Русский"),
    ("sa", "Sanskrit", "संस्कृतम्"),
    ("sd", "Sindhi", "سنڌي"),
    ("si", "Sinhala", "සිංහල"),
    ("sk", "Slovak", "Slovenčina"),
    ("sl", "Slovenian", "Slovenščina"),
    ("sn", "Shona", "ChiShona"),
    ("so", "Somali", "Soomaali"),
    ("sq", "Albanian", "Shqip"),
    ("sr", "Serbian", "Српски"),
    ("su", "Sundanese", "Basa Sunda"),
    ("sv", "Swedish", "Svenska"),
    ("sw", "Swahili", "Kiswahili"),
    ("ta", "Tamil", "தமிழ்"),
    ("te", "Telugu", "తెలుగు"),
    ("tg", "Tajik", "Тоҷикӣ"),
    ("th", "Thai", "ไทย"),
    ("tk", "Turkmen", "Türkmençe"),
    ("tl", "Tagalog", "Tagalog"),
    ("tr", "Turkish", "Türkçe"),
    ("tt", "Tatar", "Татарча"),
    ("uk", "Ukrainian", "Українська"),
    ("ur", "Urdu", "اردو"),
    ("uz", "Uzbek", "Oʻzbekcha"),
    ("vi", "Vietnamese", "Tiếng Việt"),
    ("yi", "Yiddish", "ייִדיש"),
    ("yo", "Yoruba", "Yorùbá"),
    ("zh", "Chinese", "中文"),
)


def language_name(code):
    """The English name of a language code, the code itself when it is not
    one the speech models know."""
    return next((english for known, english, _ in SPOKEN_LANGUAGES if known == code), code)


# --- Machine-wide inference slot -------------------------------------------

SLOT_PORT = 43872


@contextlib.contextmanager
def inference_slot(lease=NULL_LEASE):
    """Hold the machine-wide AI slot (an exclusive bind of a loopback port)
    around the guarded work. The operating system frees the port when the
    holder dies, so a crash never leaves the slot taken."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        while not _bound_to_slot(sock):
            lease.check()
            lease.message = "Waiting for the other local AI task to finish"
            time.sleep(0.5)
        yield
    finally:
        sock.close()


def _bound_to_slot(sock):
    """Try to take the slot: True when bound, False when another socket
    holds the port; any other failure is raised."""
    try:
        sock.bind(("127.0.0.1", SLOT_PORT))
        return True
    except OSError as error:
        if error.errno not in (errno.EADDRINUSE, getattr(errno, "WSAEADDRINUSE", -1)):
            raise
        return False


# --- Verified download ---------------------------------------------------------

DOWNLOAD_BLOCK = 1024 * 1024


class Cancelled(RuntimeError):
    """The user asked the work to stop; raised by a progress lease's check.
    Its message is the cancellation sentence that the window shows."""


class DownloadFailed(RuntimeError):
    """A download could not be completed over the network. The message says
    so, names the host and keeps the network library's own text."""


def _download_failed(url, error):
    host = urllib.parse.urlsplit(url).hostname or url
    return DownloadFailed(f"The download from {host} failed: {error}")


@contextlib.contextmanager
def _abort_on_cancel(response, lease):
    """While the body streams, a cancellation shuts the connection down, so
    that a read waiting on a slow or silent server returns at once."""
    cancelled = lease.cancelled
    finished = threading.Event()

    def watch():
        while not finished.is_set():
            if cancelled.wait(0.2):
                connection = getattr(getattr(getattr(response, "fp", None), "raw", None),
                                     "_sock", None)
                if connection is not None:
                    try:
                        # The plain socket's shutdown, not TLS's: it only ends
                        # the stream and leaves the reading thread's state alone.
                        socket.socket.shutdown(connection, socket.SHUT_RDWR)
                    except OSError:
                        pass
                return

    watcher = threading.Thread(target=watch, daemon=True, name="download watch")
    watcher.start()
    try:
        yield
    finally:
        finished.set()


def _open(url, headers, timeout):
    request = urllib.request.Request(url, headers=dict(headers or {}))
    try:
        return urllib.request.urlopen(request, timeout=timeout)
    except (OSError, http.client.HTTPException) as error:
        raise _download_failed(url, error) from error


def _stream(url, response, out, lease, size, oversize, on_block, digest, received):
    """Copy the body into `out` block by block, adding it to `digest`;
    `received` bytes are already in the file. Returns the bytes in the file."""
    total = size if size is not None else (
        received + response.length if response.length is not None else None)
    report_amount(lease, received, total, "bytes")
    # The client library ends a body that breaks off early as if it were
    # complete; the length that the server announced tells the difference.
    announced = received + response.length if response.length is not None else None
    if size is not None and announced is not None and announced > size:
        raise _Refused(oversize)   # not a byte of it is written
    while True:
        lease.check()
        try:
            block = response.read(DOWNLOAD_BLOCK)
        except (OSError, http.client.HTTPException, ValueError) as error:
            lease.check()  # a read ended by a cancellation is a cancellation
            raise _download_failed(url, error) from error
        if not block:
            break
        received += len(block)
        if size is not None and received > size:
            raise _Refused(oversize)
        lease.check()
        digest.update(block)
        out.write(block)
        if on_block is not None:
            on_block(received, total)  # may set a new sentence, which clears the amount
        report_amount(lease, received, total, "bytes")
    lease.check()
    if announced is not None and received < announced:
        raise _download_failed(url, http.client.IncompleteRead(
            b"", announced - received)) from None
    return received


# --- Verified download: resume after a break, `download`, stale partial files --

# A transfer that breaks is continued from the bytes on disk: the partial
# file keeps them, and a small record beside it ("<partial>.json") keeps the
# address, the expected digest and the server's validator of that file (its
# entity tag, else its last-modified date). The next request asks for the
# rest only if the file is still the same one (Range with If-Range); a server
# that answers with the whole file, or with another version, starts the file
# again. The digest always covers the whole file, so a continued file is
# accepted on exactly the same terms as one fetched in one go.

PARTIAL_MAX_AGE = 3 * 86400   # seconds a partial file may lie untouched
RESUME_ATTEMPTS = 3           # transfers per call while each one gets further


class _Refused(RuntimeError):
    """The bytes received are wrong (digest or size); they are not kept.
    `resumed` tells whether the transfer continued kept bytes."""

    resumed = False


class LocalWriteFailed(RuntimeError):
    """Something could not be written on this computer: the disk is full,
    the quota used up, the file system read-only. Nothing half-written is
    kept and what was saved before is whole; the message is one sentence
    that names the folder (for a download, also the space it needs)."""


@contextlib.contextmanager
def saving(what, folder):
    """Turn a local write error inside the block into `LocalWriteFailed`
    with a sentence about `what` ("The transcript") and `folder`; the
    block itself leaves nothing half-written behind."""
    try:
        yield
    except OSError as error:
        if error.errno not in LOCAL_WRITE_ERRORS:
            raise
        if error.errno == errno.EROFS:
            reason = f"{folder} is on a read-only file system"
        else:
            reason = f"there is not enough free space in {folder}"
        raise LocalWriteFailed(f"{what} could not be saved because {reason}; "
                               "what was saved before is unchanged.") from error


# Errors of the local file system that another try would only meet again.
LOCAL_WRITE_ERRORS = frozenset(
    code for code in (getattr(errno, name, None) for name in ("ENOSPC", "EDQUOT", "EROFS"))
    if code is not None)

RESTARTED = ("The part of the download kept from before was damaged; "
             "downloading the whole file again.")


def amount_text(size):
    """A byte count for a sentence: "2.5 GB", "16.8 MB", "900 KB"."""
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("KB", 1e3)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{size} bytes"


def _local_write_failed(error, folder, size):
    needs = f"{amount_text(size)} of free space" if size else "more free space"
    if error.errno == errno.EROFS:
        return LocalWriteFailed(f"The download cannot be saved because {folder} is on a "
                                f"read-only file system; it needs {needs} in a writable folder.")
    return LocalWriteFailed(f"The download needs {needs} in {folder}, and there is not "
                            "enough; nothing of it was kept.")


def _record_path(partial):
    return partial + ".json"


def _read_record(partial):
    try:
        with open(_record_path(partial), encoding="utf-8") as file:
            record = json.load(file)
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) else None


def _write_record(partial, record):
    write_whole(_record_path(partial), json.dumps(record).encode("utf-8"))


def _discard(partial):
    for path in (partial, _record_path(partial)):
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)


def _open_private(path, keep):
    """The partial file, readable by its owner only, emptied unless `keep`."""
    flags = os.O_RDWR | os.O_CREAT | (0 if keep else os.O_TRUNC)
    descriptor = os.open(path, flags | getattr(os, "O_NOFOLLOW", 0), 0o600)
    if os.name != "nt":
        os.fchmod(descriptor, 0o600)
    return open(descriptor, "r+b")


def _validator(response):
    """What identifies this version of the file: a strong entity tag, else
    the last-modified date; None when the server gives neither (such a
    transfer cannot be continued safely)."""
    tag = response.headers.get("ETag")
    if tag and not tag.startswith("W/"):
        return tag
    return response.headers.get("Last-Modified")


def _resume_point(partial, url, sha256, size):
    """How many bytes of a kept partial file can be continued, and its
    validator; a partial file that cannot be continued is removed."""
    record = _read_record(partial)
    try:
        kept = os.lstat(partial)
    except OSError:
        kept = None
    if (record is not None and kept is not None and stat.S_ISREG(kept.st_mode)
            and record.get("url") == url and record.get("sha256") == sha256
            and isinstance(record.get("validator"), str) and kept.st_size > 0
            and (size is None or kept.st_size <= size)):
        return kept.st_size, record["validator"]
    _discard(partial)
    return 0, None


def _hash_kept(out, length, lease):
    digest = hashlib.sha256()
    out.seek(0)
    left = length
    while left:
        lease.check()
        block = out.read(min(DOWNLOAD_BLOCK, left))
        if not block:
            raise OSError("the partial download shrank while it was read")
        digest.update(block)
        left -= len(block)
    out.truncate(length)
    return digest


def _continues(response, offset, validator):
    """Whether `response` is the rest of the kept file from `offset` on."""
    if response.status != 206 or not offset:
        return False
    answer = response.headers.get("Content-Range", "")
    if not answer.startswith(f"bytes {offset}-"):
        return False
    current = _validator(response)
    return current is None or current == validator


def _fetch_once(url, target, partial, sha256, lease, size, headers, timeout, mismatch,
                oversize, on_block):
    """One transfer into `partial`, continuing kept bytes where it can; on
    success the target is replaced and a descriptor of the verified file is
    returned."""
    offset, validator = _resume_point(partial, url, sha256, size)
    if offset and offset == size:
        response = None   # every byte is here; only the verification is left
    else:
        asked = dict(headers or {})
        if offset:
            asked.update({"Range": f"bytes={offset}-", "If-Range": validator})
        try:
            response = _open(url, asked, timeout)
        except DownloadFailed as error:
            if offset and getattr(error.__cause__, "code", None) == 416:
                _discard(partial)   # the kept bytes do not fit the file as it is now
                return _fetch_once(url, target, partial, sha256, lease, size, headers,
                                   timeout, mismatch, oversize, on_block)
            raise
    with contextlib.ExitStack() as stack:
        if response is not None:
            stack.enter_context(response)
            if offset and not _continues(response, offset, validator):
                # The whole file (the range was ignored) or another version
                # of it: start again from zero.
                offset = 0
                if response.status == 206:
                    stack.close()
                    _discard(partial)
                    return _fetch_once(url, target, partial, sha256, lease, size, headers,
                                       timeout, mismatch, oversize, on_block)
            validator = _validator(response) if not offset else validator
        out = stack.enter_context(_open_private(partial, keep=bool(offset)))
        digest = _hash_kept(out, offset, lease) if offset else hashlib.sha256()
        if response is None:
            received = offset
        else:
            if validator is not None:
                _write_record(partial, {"url": url, "sha256": sha256, "size": size,
                                        "validator": validator,
                                        "target": os.path.basename(target)})
            else:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(_record_path(partial))
            stack.enter_context(_abort_on_cancel(response, lease))
            try:
                received = _stream(url, response, out, lease, size, oversize, on_block,
                                   digest, offset)
            except _Refused as refusal:
                refusal.resumed = bool(offset)
                raise
        out.flush()
        handle = os.dup(out.fileno())
    try:
        if (size is not None and received != size) or digest.hexdigest() != sha256:
            refusal = _Refused(mismatch)
            refusal.resumed = bool(offset)
            raise refusal
        os.replace(partial, target)
        with contextlib.suppress(FileNotFoundError):
            os.remove(_record_path(partial))
        _remember(target, os.fstat(handle), sha256)
    except BaseException:
        os.close(handle)
        raise
    return handle


_partial_locks = {}
_partial_locks_guard = threading.Lock()


@contextlib.contextmanager
def _only_writer(partial, lease, size=None):
    """One download at a time writes a partial file, in this process (the
    background downloads and a job or an upload pass may want the same file)
    and across processes (a transcription worker fetching the speech model
    while the window's background download does). Meanwhile the waiting
    lease is told how far the other one is. Yields whether another download
    held it first."""
    key = os.path.abspath(partial)
    with _partial_locks_guard:
        lock = _partial_locks.setdefault(key, threading.Lock())
    waited = False

    def wait():
        lease.check()
        total = size if size is not None else (_read_record(partial) or {}).get("size")
        report_amount(lease, _kept_bytes(partial), total, "bytes")

    while not lock.acquire(timeout=0.2):
        waited = True
        wait()
    held = None
    try:
        if fcntl is not None:
            os.makedirs(os.path.dirname(key), exist_ok=True)
            while (held := _lock_partial(key)) is None:
                waited = True
                wait()
                time.sleep(0.2)
        yield waited
    finally:
        if held is not None:
            _unlock_partial(key, held)
        lock.release()


def _lock_path(partial):
    return partial + ".lock"


def _lock_partial(partial):
    """The descriptor of the lock file of `partial`, locked exclusively for
    this caller; None while another holder has it."""
    path = _lock_path(partial)
    while True:
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                             0o600)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(descriptor)
            return None
        except BaseException:
            os.close(descriptor)
            raise
        # A holder removes the lock file as it lets go, so a lock taken on a
        # file that is no longer at the path guards nothing: take it anew.
        try:
            same = os.lstat(path).st_ino == os.fstat(descriptor).st_ino
        except FileNotFoundError:
            same = False
        if same:
            return descriptor
        os.close(descriptor)


def _unlock_partial(partial, descriptor):
    with contextlib.suppress(FileNotFoundError):
        os.remove(_lock_path(partial))
    os.close(descriptor)


def verified_file(path, sha256, size=None):
    """Whether `path` is a regular file of `size` bytes (when given) whose
    SHA-256 is `sha256`, and that nobody but this user can change. A file
    verified before and unchanged since (see `_remember`) is not read again."""
    opened = verified_open(path, sha256, size)
    if opened is None:
        return False
    opened.close()
    return True


def verified_open(path, sha256, size=None):
    """The file at `path` open for reading at its start, when it passes
    `verified_file`; else None. What is read from it are the bytes that
    were checked, whatever is put at the path afterwards."""
    try:
        file = open(path, "rb")
    except OSError:
        return None
    try:
        if _verified(file, path, sha256, size):
            file.seek(0)
            return file
    except OSError:
        pass
    file.close()
    return None


def _verified(file, path, sha256, size):
    info = os.fstat(file.fileno())
    if (not stat.S_ISREG(info.st_mode) or (size is not None and info.st_size != size)
            or not only_owner_can_change(info)):
        return False
    if _remembered(path, info, sha256):
        return True
    digest = hashlib.sha256()
    while block := file.read(DOWNLOAD_BLOCK):
        digest.update(block)
    if digest.hexdigest() != sha256:
        return False
    if _identity(os.fstat(file.fileno())) == _identity(info):
        _remember(path, info, sha256)
    return True


def only_owner_can_change(info):
    """Whether the file of `info` (a stat result) belongs to this user (or
    to the system's administrator, who can change every file anyway) and
    no one else may write to it."""
    if os.name == "nt":
        return True   # the data root's permissions keep other users out there
    return (info.st_uid in (os.geteuid(), 0)
            and not info.st_mode & (stat.S_IWGRP | stat.S_IWOTH))


# Files verified once are remembered with what identifies their contents
# without reading them: device, inode, size, modification time and the time
# of the last change of the inode. A user can set the modification time
# back, but not the change time, so a rewrite in place is never mistaken
# for the file that was verified.
VERIFIED_RECORD = "verified-files.json"
_verified_guard = threading.Lock()


def _identity(info):
    return [info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns]


def _verified_record_path():
    return os.path.join(ROOT, VERIFIED_RECORD)


def _read_verified():
    try:
        with open(_verified_record_path(), encoding="utf-8") as file:
            record = json.load(file)
    except (OSError, ValueError):
        return {}
    return record if isinstance(record, dict) else {}


def _remembered(path, info, sha256):
    entry = _read_verified().get(os.path.abspath(path))
    return (isinstance(entry, dict) and entry.get("sha256") == sha256
            and entry.get("identity") == _identity(info))


def _remember(path, info, sha256):
    """Note that the file `info` describes, at `path`, has the digest
    `sha256`. The record is only a shortcut: when it cannot be written, the
    file is simply read again next time."""
    with _verified_guard:
        record = {name: entry for name, entry in _read_verified().items()
                  if os.path.lexists(name)}
        record[os.path.abspath(path)] = {"sha256": sha256, "identity": _identity(info)}
        try:
            write_whole(_verified_record_path(), json.dumps(record).encode("utf-8"))
        except OSError:
            pass


def file_sha256(path):
    """The SHA-256 of the file at `path`, read in download-sized blocks."""
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        while block := file.read(DOWNLOAD_BLOCK):
            digest.update(block)
    return digest.hexdigest()


def download(url, target, sha256, lease=NULL_LEASE, *, size=None, partial=None, headers=None,
             timeout=60, mismatch="Download checksum failed.",
             oversize="Download exceeded its expected size.", on_block=None, opened=False):
    """Fetch `url` into `target`, accepted only when its SHA-256 is `sha256`
    (and, given `size`, when it has exactly that many bytes).

    The body streams in blocks of up to 1 MiB into `partial` (the target
    with its last extension replaced by ".part" unless named), a file of its
    owner's alone, hashed as it is written, and replaces the target only once
    it verified. A transfer that breaks, or that the lease cancels, keeps the
    partial file when the server identified its version, and the next call
    continues it; a transfer that cannot be continued, or whose bytes fail
    the digest or the size, leaves nothing behind. The lease is checked
    around every read and is told the bytes received and expected (`report`,
    in "bytes"), and a cancellation also ends a read that waits.
    `on_block(done, total)` is called after every block.

    No more than `size` bytes are ever written, also when a transfer is
    continued. Kept bytes that make the whole file fail its digest or size
    cost one more transfer from byte 0 (the lease is told why), not the
    download. A local write error (a full disk, a used-up quota, a read-only
    file system) removes the partial file and raises `LocalWriteFailed` at
    once. With `opened`, the verified file is returned open for reading,
    from the very bytes that were checked, so that nothing put at the path
    afterwards is read instead."""
    if partial is None:
        partial = os.path.splitext(target)[0] + ".part"
    folder = os.path.dirname(os.path.abspath(target))
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        if error.errno in LOCAL_WRITE_ERRORS:
            raise _local_write_failed(error, folder, size) from error
        raise
    try:
        with _only_writer(partial, lease, size) as waited:
            if waited:
                finished = verified_open(target, sha256, size)
                if finished is not None:   # the download that held the file finished it
                    if opened:
                        return finished
                    finished.close()
                    return None
            _check_room(partial, size)
            attempt = 0
            restarted = False
            while True:
                attempt += 1
                before = _kept_bytes(partial)
                try:
                    handle = _fetch_once(url, target, partial, sha256, lease, size, headers,
                                         timeout, mismatch, oversize, on_block)
                except _Refused as refusal:
                    _discard(partial)
                    if refusal.resumed and not restarted:
                        restarted = True
                        lease.message = RESTARTED
                        continue
                    raise RuntimeError(str(refusal)) from None
                except OSError as error:
                    if error.errno not in LOCAL_WRITE_ERRORS:
                        _keep_if_resumable(partial)
                        raise
                    needed = size or (_read_record(partial) or {}).get("size")
                    _discard(partial)
                    raise _local_write_failed(error, os.path.dirname(os.path.abspath(partial)),
                                              needed) from error
                except DownloadFailed:
                    # A broken transfer that got further is continued at once,
                    # a few times; the caller decides about later tries.
                    if (attempt < RESUME_ATTEMPTS and _resumable(partial)
                            and _kept_bytes(partial) > before):
                        continue
                    _keep_if_resumable(partial)
                    raise
                except BaseException:
                    _keep_if_resumable(partial)
                    raise
                if opened:
                    verified = open(handle, "rb")
                    verified.seek(0)
                    return verified
                os.close(handle)
                return None
    except OSError as error:
        # The lock file could not be made: nothing of the download exists yet.
        if error.errno not in LOCAL_WRITE_ERRORS:
            raise
        raise _local_write_failed(error, os.path.dirname(os.path.abspath(partial)),
                                  size) from error


def _check_room(partial, size):
    """Refuse at once, without asking the server, a download whose file
    cannot fit in the free space of its folder (what is kept of it counts);
    a kept part of it is removed."""
    if size is None:
        return
    folder = os.path.dirname(os.path.abspath(partial))
    try:
        free = shutil.disk_usage(folder).free
    except OSError:
        return   # the writes will tell
    if free + (_kept_bytes(partial) if _resumable(partial) else 0) < size:
        _discard(partial)   # its bytes would only keep the disk full
        raise _local_write_failed(OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)), folder,
                                  size)


def _kept_bytes(partial):
    try:
        return os.lstat(partial).st_size
    except OSError:
        return 0


def _resumable(partial):
    return _read_record(partial) is not None and _kept_bytes(partial) > 0


def _keep_if_resumable(partial):
    if not _resumable(partial):
        _discard(partial)


def sweep_partials(folders, wanted, max_age=PARTIAL_MAX_AGE, now=None):
    """Remove kept partial files (".part" with their records) in `folders`
    that will not be continued: those without a readable record, those of a
    download not in `wanted` (a set of (url, sha256) pairs, or a mapping of
    them to the file's size), those larger than that size, and those left
    untouched for more than `max_age` seconds; and lock files that no
    download holds. Returns the removed paths."""
    now = time.time() if now is None else now
    sizes = wanted if isinstance(wanted, dict) else {}
    removed = []
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith(".part"):
                record = _read_record(path)
                try:
                    info = os.lstat(path)
                except OSError:
                    continue
                pair = (record or {}).get("url"), (record or {}).get("sha256")
                limit = sizes.get(pair)
                if (record is None or pair not in wanted or now - info.st_mtime > max_age
                        or (limit is not None and info.st_size > limit)):
                    with _lock_or_skip(path) as free:
                        if free:
                            _discard(path)
                            removed.append(path)
            elif (name.endswith(".part.lock") and fcntl is not None
                  and os.path.lexists(path)):
                # Left by a process that ended while it downloaded.
                held = _lock_partial(path[:-len(".lock")])
                if held is not None:
                    _unlock_partial(path[:-len(".lock")], held)
                    removed.append(path)
            elif name.endswith(".part.json") and not os.path.lexists(path[:-len(".json")]):
                try:
                    os.remove(path)
                except FileNotFoundError:
                    continue   # removed with its partial file above
                removed.append(path)
    return removed


# --- Pinned downloads ----------------------------------------------------------

class Pinned:
    """One large download of the application: where it comes from, what it
    must hash to, and where it goes. `options` are passed on to `download`;
    `installed`, when given, tells whether it is in place in another form
    (an engine archive that was unpacked)."""

    def __init__(self, label, url, sha256, size, target, partial=None, *, needed=True,
                 options=None, installed=None):
        self.label, self.url, self.sha256, self.size = label, url, sha256, size
        self.target = target
        self.partial = partial or os.path.splitext(target)[0] + ".part"
        self.needed = needed
        self.options = dict(options or {})
        self._installed = installed

    def __repr__(self):
        return f"Pinned({self.label!r}, {os.path.basename(self.target)!r})"

    def present(self):
        """In place, judged by its size (the digest is checked on use)."""
        if self._installed is not None and self._installed():
            return True
        try:
            info = os.stat(self.target)
        except OSError:
            return False
        return stat.S_ISREG(info.st_mode) and (self.size is None or info.st_size == self.size)

    def kept(self):
        """Bytes of a partial file that a new transfer would continue."""
        return _kept_bytes(self.partial) if _resumable(self.partial) else 0

    def fetch(self, lease=NULL_LEASE):
        download(self.url, self.target, self.sha256, lease, size=self.size,
                 partial=self.partial, **self.options)


@contextlib.contextmanager
def _lock_or_skip(partial):
    """Yields False while another download holds `partial`, which is then
    left alone; else holds it for the caller."""
    if fcntl is None:
        yield True
        return
    held = _lock_partial(partial)
    try:
        yield held is not None
    finally:
        if held is not None:
            _unlock_partial(partial, held)


def sweep_kept_downloads(items):
    """Remove partial files that will never be continued (see
    `sweep_partials`) from the folders that the downloads of `items` (the
    application's pinned downloads) go to."""
    models = os.path.join(ROOT, "models")
    folders = {ROOT, models}
    with contextlib.suppress(OSError):
        folders.update(os.path.join(models, name) for name in os.listdir(models))
    folders.update(os.path.dirname(item.partial) for item in items)
    return sweep_partials(sorted(folders), {(item.url, item.sha256): item.size for item in items})


# --- Folder import of pinned downloads -------------------------------------------

class Imported:
    """What a folder import found: `found` maps the pinned downloads now in
    place to the file names they came from, `missing` lists the needed ones
    still absent, `skipped` pairs file names with the reason they were not
    used."""

    def __init__(self, found, missing, skipped):
        self.found, self.missing, self.skipped = found, missing, skipped

    def summary(self):
        """The report for the user: each file taken, each refused with its
        reason, and what is still missing (saying so when the file given
        for it was refused)."""
        lines = []
        if self.found:
            lines.append("Found: " + "; ".join(
                f"{item.label} ({os.path.basename(item.target)} from {name})"
                for item, name in self.found.items()) + ".")
        elif not self.skipped:
            lines.append("No model files were found in this folder.")
        if self.skipped:
            lines.append("Refused: " + "; ".join(
                f"{name} \u2014 {reason}" for name, reason in self.skipped) + ".")
        refused = {name for name, _ in self.skipped}
        if self.missing:
            lines.append("Still missing: " + "; ".join(
                f"{item.label} ({os.path.basename(item.target)}"
                + (", the file given was refused" if _file_names(item) & refused else "")
                + ")" for item in self.missing) + ".")
        else:
            lines.append("Nothing is missing.")
        return "\n".join(lines)


def _file_names(item):
    """The names a pinned download's file goes by: its own, and the last
    part of its address."""
    return {os.path.basename(item.target), item.url.rsplit("/", 1)[-1]}


def _size_reason(size, item):
    """Why a file named like a pinned download, of another size, is refused;
    exact byte counts, since a file cut short by one block differs little."""
    if size < item.size:
        return f"too small: {size:,} of the {item.size:,} bytes of the {item.label}"
    return f"too large: {size:,} bytes, the {item.label} has {item.size:,}"


def import_folder(folder, items, lease=NULL_LEASE):
    """Put into place every regular file directly in `folder` whose size and
    SHA-256 match one of the pinned downloads `items`: hard-linked when the
    file is the user's own, nobody else may write to it and the data root is
    on the same file system; else copied, the copy hashed as it is written.
    Links, pipes and other special files are passed over without being
    opened. What is in place counts as present only once it has verified."""
    by_size = {}
    for item in items:
        if item.size is not None:
            by_size.setdefault(item.size, []).append(item)
    try:
        names = sorted(os.listdir(folder))
    except OSError as error:
        raise RuntimeError(f"The folder {folder} could not be read: "
                           f"{error.strerror or error}.") from error
    by_name = {}
    for item in items:
        if item.size is not None:
            for known in _file_names(item):
                by_name.setdefault(known, item)
    found, skipped = {}, []
    for name in names:
        lease.check()
        path = os.path.join(folder, name)
        try:
            info = os.lstat(path)
        except OSError as error:
            skipped.append((name, error.strerror or str(error)))
            continue
        if stat.S_ISLNK(info.st_mode):
            skipped.append((name, "a link, not a file"))
            continue
        if not stat.S_ISREG(info.st_mode):
            if not stat.S_ISDIR(info.st_mode):
                skipped.append((name, "not a regular file"))
            continue
        candidates = [item for item in by_size.get(info.st_size, []) if item not in found]
        if not candidates:
            # Named like a model file but of another size: refused, saying
            # why; any other file is not the user's model file and is
            # passed over.
            named = by_name.get(name)
            if named is not None and named not in found and not named.present():
                skipped.append((name, _size_reason(info.st_size, named)))
            continue
        try:
            placed = _import_file(path, candidates, lease)
        except OSError as error:
            if error.errno in LOCAL_WRITE_ERRORS:
                # Every later file would meet the same full disk.
                with saving("The model files", os.path.dirname(
                        os.path.abspath(candidates[0].target))):
                    raise
            skipped.append((name, error.strerror or str(error)))
            continue
        if not placed:
            skipped.append((name, "wrong contents: the checksum differs"))
        for item in placed:
            found[item] = name
    missing = [item for item in items
               if item.needed and item not in found and not _verified_in_place(item)]
    return Imported(found, missing, skipped)


def _verified_in_place(item):
    """Whether a pinned download is in place and has its digest (read once,
    then remembered), or is installed in another form."""
    if item._installed is not None and item._installed():
        return True
    return item.present() and verified_file(item.target, item.sha256, item.size)


def _import_file(path, candidates, lease):
    """Hash the file at `path` and place it for every candidate with that
    digest; returns those candidates."""
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0)
                         | getattr(os, "O_NONBLOCK", 0))
    with open(descriptor, "rb") as source:
        before = os.fstat(descriptor)
        if not stat.S_ISREG(before.st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        digest = hashlib.sha256()
        while block := source.read(DOWNLOAD_BLOCK):
            lease.check()
            digest.update(block)
        matches = [item for item in candidates if item.sha256 == digest.hexdigest()]
        for item in matches:
            # Not while a download of the same file writes its partial file.
            with _only_writer(item.partial, lease):
                before = _place_copy(path, source, before, item, lease)
    return matches


def _place_copy(path, source, before, item, lease):
    """Put the file at `path`, open as `source` and hashed when it was as
    `before` says, in place for `item`, and remember it as verified.
    Returns what the source is like now (a link changes its inode)."""
    os.makedirs(os.path.dirname(os.path.abspath(item.target)), exist_ok=True)
    _discard(item.partial)   # a kept transfer of this file is no longer needed
    # A link shares the file: only one that nobody else can change may be
    # shared. (Its folders do not matter: the link names the file itself,
    # whatever is put at the path later.)
    # (On Windows a file's permissions are not told by its mode: always a copy.)
    if (os.name != "nt" and only_owner_can_change(before)
            and _link_unchanged(path, source, before, item.partial)):
        os.replace(item.partial, item.target)
        placed = os.lstat(item.target)
        if (placed.st_dev, placed.st_ino) == (before.st_dev, before.st_ino):
            _remember(item.target, placed, item.sha256)
            return placed
        raise OSError(errno.EAGAIN, "the file changed while it was read")
    # Anyone else's file, one that others may write, another file system, or
    # no hard links there: a private copy, hashed as it is written.
    source.seek(0)
    digest = hashlib.sha256()
    with _open_private(item.partial, keep=False) as out:
        try:
            while block := source.read(DOWNLOAD_BLOCK):
                lease.check()
                digest.update(block)
                out.write(block)
            out.flush()
            if digest.hexdigest() != item.sha256:
                raise OSError(errno.EAGAIN, "the file changed while it was copied")
            os.replace(item.partial, item.target)
        except BaseException:
            _discard(item.partial)
            raise
        _remember(item.target, os.fstat(out.fileno()), item.sha256)
    return before


def _link_unchanged(path, source, before, partial):
    """Hard-link the file at `path` as `partial` when it is still the one
    that was hashed; False when no link can be made here. A file rewritten
    since it was hashed raises EAGAIN, also when its modification time was
    set back: the time of the inode's last change cannot be."""
    if _identity(os.fstat(source.fileno())) != _identity(before):
        raise OSError(errno.EAGAIN, "the file changed while it was read")
    try:
        os.link(path, partial, follow_symlinks=False)
    except OSError:
        return False
    linked = os.lstat(partial)
    if ((linked.st_dev, linked.st_ino, linked.st_size, linked.st_mtime_ns)
            != (before.st_dev, before.st_ino, before.st_size, before.st_mtime_ns)
            or not only_owner_can_change(linked)):
        _discard(partial)
        raise OSError(errno.EAGAIN, "the file changed while it was read")
    return True


# --- Background downloads ahead of need ------------------------------------------

class LineState(enum.StrEnum):
    """Where a background download line stands. Snapshots carry it from the
    download thread to the window's."""
    WAITING = "waiting"            # queued behind the lines before it
    DOWNLOADING = "downloading"
    PAUSED = "paused"              # while a job's link has the network
    RETRYING = "retrying"          # failed; tried again after a pause
    FAILED = "failed"              # failed after the last pause; tried again when needed
    CANCELLED = "cancelled"        # its partial files are kept to continue later
    DONE = "done"


# Work is under way, or will resume by itself.
ACTIVE_LINE_STATES = (LineState.WAITING, LineState.DOWNLOADING, LineState.PAUSED,
                      LineState.RETRYING)


class Line:
    """A snapshot of one background download line, for display."""

    def __init__(self, name, label, state, done, total, seconds_left, error, retry_in,
                 failures, explained=False):
        self.name, self.label, self.state = name, label, state
        self.done, self.total, self.seconds_left = done, total, seconds_left
        self.error, self.retry_in, self.failures = error, retry_in, failures
        # `error` is a whole sentence (what was tried and why it failed)
        # rather than the raw text of the failure.
        self.explained = explained

    @property
    def active(self):
        """Work is under way or will resume by itself."""
        return self.state in ACTIVE_LINE_STATES

    @property
    def downloading(self):
        return self.state == LineState.DOWNLOADING

    @property
    def resumable(self):
        """Stopped, and started again only when asked: cancelled, or failed
        after its last retry."""
        return self.state in (LineState.CANCELLED, LineState.FAILED)

    def text(self):
        megabytes = f"{self.total / 1e6:,.0f} MB" if self.total else "unknown size"
        if self.state == LineState.DOWNLOADING:
            if not self.total:
                return f"{self.label}: starting"
            text = f"{self.label}: {self.done * 100 // self.total}% of {megabytes}"
            if self.seconds_left is not None:
                text += ", about " + _duration(self.seconds_left) + " left"
            return text
        if self.state == LineState.WAITING:
            return f"{self.label} starts after the downloads before it."
        if self.state == LineState.PAUSED:
            return f"{self.label} paused while a link downloads."
        if self.state == LineState.RETRYING and self.explained:
            return f"{self.error} The next try is in {_duration(self.retry_in)}."
        if self.state == LineState.FAILED and self.explained:
            return (f"{self.error} After {self.failures} "
                    f"{'try' if self.failures == 1 else 'tries'} it is tried again when "
                    "it is needed, or now with Resume download.")
        if self.state == LineState.RETRYING:
            return (f"{self.label} failed: {self.error} Retrying in "
                    f"{_duration(self.retry_in)}.")
        if self.state == LineState.FAILED:
            return (f"{self.label} failed {self.failures} times: {self.error} "
                    "It is tried again when it is needed.")
        if self.state == LineState.CANCELLED:
            return (f"{self.label} cancelled; {self.done / 1e6:,.0f} MB of {megabytes} "
                    "are kept to continue later.")
        return f"{self.label} complete."


def _duration(seconds):
    seconds = max(0, int(round(seconds)))
    if seconds < 90:
        return f"{seconds} s"
    return f"{(seconds + 30) // 60} min"


class _LineLease:
    """The lease of a background transfer: it counts the bytes of its line
    and is interrupted by a pause, a cancel or the end of the application."""

    def __init__(self, owner, line, before):
        self.owner, self.line, self.before = owner, line, before
        self.cancelled = threading.Event()
        self.reason = None
        self.message = ""

    def interrupt(self, reason):
        self.reason = self.reason or reason
        self.cancelled.set()

    def cancel(self, message=None):
        self.interrupt("cancelled")

    def check(self):
        if self.cancelled.is_set():
            raise Cancelled(f"Background download {self.reason}.")

    def report(self, done, total=None, unit="bytes"):
        self.owner._progress(self.line, self.before + done)


class _LineWork:
    def __init__(self, name, label, items):
        self.name, self.label, self.items = name, label, list(items)
        self.state = LineState.WAITING
        self.done = 0
        self.total = sum(item.size or 0 for item in self.items)
        self.failures = 0
        self.error = ""
        self.explained = False
        self.retry_at = None
        self.lease = None
        self.samples = []   # (time, bytes) of the last seconds, for the rate


class BackgroundDownloads:
    """Fetches pinned downloads before they are needed, one line after the
    other, on a thread of its own; nothing here touches a window. A line is a
    named list of downloads ("speech", "news"); its state and amounts are
    read with `line`. A line that fails is tried again after a growing pause;
    after the last pause it stays failed until it is started again. A
    cancelled line keeps its partial files, which the next start continues."""

    BACKOFF = (10, 30, 90, 300, 600)   # seconds before the 1st, 2nd, ... retry
    RATE_WINDOW = 8.0                   # seconds of samples behind the rate
    RATE_MINIMUM = 1.0                  # seconds of samples before a time left is given

    def __init__(self, clock=time.monotonic, backoff=None, explain=None):
        self._clock = clock
        self._backoff = tuple(backoff or self.BACKOFF)
        # explain(error, label): the failure of a line as a sentence that
        # says what was tried and why it failed; without it, a line keeps
        # the failure's own text.
        self._explain = explain
        self._cond = threading.Condition()
        self._lines = {}
        self._holds = 0
        self._closed = False
        self._thread = None

    # --- requests (any thread) ------------------------------------------------

    def add(self, name, label, items):
        """Queue the downloads of `items` that are not in place as line
        `name`, after the lines already queued; a line of that name that is
        active already is left as it is. Returns whether anything is queued."""
        with self._cond:
            line = self._lines.get(name)
            if line is not None and line.state in ACTIVE_LINE_STATES:
                return True
            if all(item.present() for item in items):
                return False
            self._lines.pop(name, None)
            # Every file of the line counts, those in place already too, so
            # that its total is the same at every start.
            line = _LineWork(name, label, items)
            line.done = sum(item.kept() + (item.size or 0) * item.present() for item in items)
            self._lines[name] = line
            self._ensure_thread()
            self._cond.notify_all()
            return True

    def start(self, name):
        """Start a cancelled or failed line again (its kept bytes continue),
        or end the pause of a line that waits to retry."""
        with self._cond:
            line = self._lines.get(name)
            if line is None or line.state in (LineState.DOWNLOADING, LineState.WAITING,
                                              LineState.DONE, LineState.PAUSED):
                return
            if line.state == LineState.FAILED:
                line.failures = 0   # a fresh series of tries
            line.state = LineState.WAITING
            line.retry_at = None
            self._ensure_thread()
            self._cond.notify_all()

    def cancel(self, name):
        with self._cond:
            line = self._lines.get(name)
            if line is None or not self._is_active(line):
                return
            if line.lease is not None:
                line.lease.interrupt("cancelled")
            else:
                line.state = LineState.CANCELLED
            self._cond.notify_all()

    def settle(self):
        """After files were put in place from elsewhere (a folder): a line
        at rest whose files are all in place is done, and the others say
        again how much of them is there."""
        with self._cond:
            for line in self._lines.values():
                if line.state not in (LineState.CANCELLED, LineState.FAILED,
                                      LineState.RETRYING):
                    continue
                if all(item.present() for item in line.items):
                    line.state, line.done = LineState.DONE, line.total
                else:
                    line.done = sum(item.kept() + (item.size or 0) * item.present()
                                    for item in line.items)
            self._cond.notify_all()

    @contextlib.contextmanager
    def hold(self):
        """Pause every line while the block runs (a job needs the network for
        a link); the interrupted transfer continues afterwards."""
        with self._cond:
            self._holds += 1
            for line in self._lines.values():
                if line.lease is not None:
                    line.lease.interrupt("paused")
        try:
            yield
        finally:
            with self._cond:
                self._holds -= 1
                self._cond.notify_all()

    def close(self):
        """Stop for good (the application ends); partial files are kept."""
        with self._cond:
            self._closed = True
            for line in self._lines.values():
                if line.lease is not None:
                    line.lease.interrupt("stopped")
            self._cond.notify_all()

    def line(self, name):
        """A snapshot (`Line`) of line `name`, or None."""
        with self._cond:
            line = self._lines.get(name)
            if line is None:
                return None
            return self._snapshot(line)

    def lines(self):
        with self._cond:
            return [self._snapshot(line) for line in self._lines.values()]

    def wait_for(self, name, lease, message):
        """Let a job wait while line `name` works, showing `message` and the
        line's amounts on the job's lease. Returns the line's last snapshot
        when it is complete, cancelled or failed (the job then fetches what
        is missing itself), or when a failure happens while the job waits.
        A line that waits to retry is retried at once."""
        first = self.line(name)
        failures = first.failures if first is not None else 0
        while True:
            snapshot = self.line(name)
            if (snapshot is None or not snapshot.active
                    or snapshot.failures > failures):
                return snapshot
            if snapshot.state == LineState.RETRYING:
                self.start(name)
            lease.check()
            if lease.message != message:
                lease.message = message
            report_amount(lease, snapshot.done, snapshot.total, "bytes")
            time.sleep(0.2)

    # --- the download thread --------------------------------------------------

    def _is_active(self, line):
        return line.state in ACTIVE_LINE_STATES

    def _ensure_thread(self):
        if self._closed or (self._thread is not None and self._thread.is_alive()):
            return
        self._thread = threading.Thread(target=self._run, daemon=True,
                                        name="background downloads")
        self._thread.start()

    def _next(self):
        """The line to work on now, and how long to sleep when there is none."""
        now = self._clock()
        wake = None
        for line in self._lines.values():
            if line.state == LineState.DOWNLOADING:
                return None, None
        for line in self._lines.values():
            if line.state in (LineState.WAITING, LineState.PAUSED):
                return (line, None) if not self._holds else (None, None)
            if line.state == LineState.RETRYING:
                if line.retry_at <= now:
                    return (line, None) if not self._holds else (None, None)
                wake = line.retry_at - now if wake is None else min(wake, line.retry_at - now)
                # A line that waits to retry does not block the lines after it.
        return None, wake

    def _run(self):
        while True:
            with self._cond:
                while True:
                    if self._closed:
                        return
                    line, wake = self._next()
                    if line is not None:
                        break
                    if wake is None and not any(self._is_active(each)
                                                for each in self._lines.values()):
                        self._thread = None
                        return
                    self._cond.wait(timeout=wake if wake is not None else 1.0)
                line.state = LineState.DOWNLOADING
                line.samples = []
            self._work(line)

    def _work(self, line):
        done_before = 0
        error = None
        lease = None
        try:
            for item in line.items:
                if item.present():
                    done_before += item.size or 0
                    continue
                with self._cond:
                    lease = _LineLease(self, line, done_before)
                    line.lease = lease
                    if self._holds or self._closed:
                        lease.interrupt("paused" if not self._closed else "stopped")
                item.fetch(lease)
                done_before += item.size or 0
        except Exception as failure:
            error = failure
        with self._cond:
            line.lease = None
            if error is None:
                line.state = LineState.DONE
                line.done = line.total
            elif isinstance(error, Cancelled) and lease is not None and lease.reason:
                line.state = {"paused": LineState.PAUSED, "cancelled": LineState.CANCELLED,
                              "stopped": LineState.CANCELLED}[lease.reason]
                line.done = done_before + sum(item.kept() for item in line.items
                                              if not item.present())
            else:
                line.failures += 1
                line.error, line.explained = self._error_text(error, line.label)
                line.done = sum(item.kept() + (item.size or 0) * item.present()
                                for item in line.items)
                # A full disk stays full until the user acts: no retries.
                if line.failures > len(self._backoff) or isinstance(error, LocalWriteFailed):
                    line.state = LineState.FAILED
                else:
                    line.state = LineState.RETRYING
                    line.retry_at = self._clock() + self._backoff[line.failures - 1]
            self._cond.notify_all()

    def _error_text(self, error, label):
        if self._explain is not None:
            try:
                return self._explain(error, label), True
            except Exception:   # the raw text rather than no line at all
                pass
        return (str(error) if str(error).endswith(".") else f"{error}."), False

    def _progress(self, line, done):
        now = self._clock()
        with self._cond:
            line.done = done
            line.samples.append((now, done))
            while line.samples and line.samples[0][0] < now - self.RATE_WINDOW:
                line.samples.pop(0)

    def _snapshot(self, line):
        left = None
        if line.state == LineState.DOWNLOADING and len(line.samples) >= 2:
            (t0, d0), (t1, d1) = line.samples[0], line.samples[-1]
            if t1 - t0 >= self.RATE_MINIMUM and d1 > d0:
                left = (line.total - line.done) / ((d1 - d0) / (t1 - t0))
        retry_in = None
        if line.state == LineState.RETRYING and line.retry_at is not None:
            retry_in = max(0.0, line.retry_at - self._clock())
        return Line(line.name, line.label, line.state, line.done, line.total, left,
                    line.error, retry_in, line.failures,
                    explained=line.explained)
