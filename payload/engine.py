"""Application data root, media intake, speech model, chunked transcription,
the machine-wide inference slot, and the verified download that the GPU
library setup and the news rewrite share.

Importing this module decides the data root and creates it; everything else
happens only when a function is called. The media downloader, the speech
library, the audio decoder and the array library are imported inside the
functions that use them, so the application process never loads the last
three (they run only in the transcription worker)."""

import contextlib
import errno
import hashlib
import http.client
import os
import socket
import sys
import threading
import time
import typing
import urllib.parse
import urllib.request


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


def _download_model_if_missing(folder, lease=NULL_LEASE):
    from faster_whisper import download_model

    if os.path.isfile(os.path.join(folder, "model.bin")):
        return
    # The speech library reports nothing while it downloads; the bytes that
    # have reached the folder so far are the amount (its total is not known
    # before the download).
    finished = threading.Event()

    def watch():
        while not finished.wait(0.5):
            report_amount(lease, _bytes_under(folder), None, "bytes")

    watcher = threading.Thread(target=watch, daemon=True, name="model download")
    watcher.start()
    try:
        download_model(MODEL_NAME, output_dir=folder)
    finally:
        finished.set()
        watcher.join()


def _bytes_under(folder):
    total = 0
    for parent, _, names in os.walk(folder):
        for name in names:
            try:
                total += os.stat(os.path.join(parent, name)).st_size
            except OSError:
                pass   # renamed or removed while counting
    return total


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
UNDETERMINED = "und"


def transcribe_file(path, source, title, lease=NULL_LEASE, language=None):
    """Transcribe the media file at `path` in 30-second chunks of 16 kHz mono
    audio, so that at most one chunk and one decoded frame are held.

    `language` is a language code the user chose, used for every chunk; None
    detects it on the first chunk that holds enough speech."""
    if language is not None and language not in {code for code, _, _ in SPOKEN_LANGUAGES}:
        raise ValueError(f"The speech model does not know the language \"{language}\".")
    transcript = _ChunkedTranscript(get_model(lease), lease, language)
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


class _ChunkedTranscript:
    """Buffers decoded samples, hands every full chunk to the model as soon
    as it is complete, and collects the segments it finds."""

    def __init__(self, model, lease, language=None):
        self.model = model
        self.lease = lease
        self.segments = []
        self.pending = []      # sample blocks not yet cut into a chunk
        self.count = 0         # samples in `pending`
        self.offset = 0        # seconds already cut into chunks
        # Chosen by the user, or detected on the first chunk with enough
        # speech and kept after; the detection's own probability with it.
        self.language = language
        self.probability = None
        self.length = None     # seconds the file declares, when it does
        self.position = 0.0    # seconds transcribed so far, as reported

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
            self._transcribe_chunk(self._joined(), self.offset)
        self._report(self.seconds(), done=True)

    def seconds(self):
        """Length of the audio taken in so far."""
        return self.offset + self.count / SAMPLE_RATE

    def _joined(self):
        import numpy

        return numpy.concatenate(self.pending) if len(self.pending) > 1 else self.pending[0]

    def _cut_chunk(self):
        joined = self._joined()
        self._transcribe_chunk(joined[:CHUNK_SAMPLES], self.offset)
        self.offset += CHUNK_SECONDS
        if self.offset > LONGEST_RECORDING:
            raise RuntimeError(TOO_LONG)
        rest = joined[CHUNK_SAMPLES:]
        self.pending = [rest] if len(rest) else []
        self.count = len(rest)

    def _transcribe_chunk(self, samples, start):
        self.lease.check()
        self.lease.message = f"Transcribing from {int(start // 60)} min"
        self._report(start)
        found, info = self.model.transcribe(
            samples,
            language=self.language,
            beam_size=1,
            word_timestamps=True,
            vad_filter=True,
            condition_on_previous_text=False,
            hallucination_silence_threshold=2,
            initial_prompt=None,
        )
        if self.language is None:
            # Detected on too little speech (or on none at all, where the
            # library answers "en"), the language would be a guess, and a
            # wrong one held for the file makes the model translate. Such a
            # chunk yields nothing; its segments are never decoded, so a
            # recording that starts with speech costs no extra pass.
            if info.duration_after_vad < LANGUAGE_SPEECH:
                return
            self.language = info.language
            self.probability = round(info.language_probability, 4)
        for segment in found:
            self.lease.check()
            self._report(start + segment.end)
            record = _segment_record(segment, start)
            if record is None:
                continue
            self.segments.append(record)
            if len(self.segments) > MOST_SEGMENTS:
                raise RuntimeError("Transcript is too long. Split the recording into smaller files.")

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


def _segment_record(segment, chunk_start):
    """The transcript's record of one segment the model found in the chunk
    starting at `chunk_start`; None for a segment without text."""
    text = segment.text.strip()
    if not text:
        return None
    words = segment.words or []
    lowest = min((word.probability for word in words), default=None)
    reasons = _review_reasons(segment, lowest, chunk_start)
    return {
        "start": round(chunk_start + segment.start, 3),
        "end": round(chunk_start + segment.end, 3),
        "text": text,
        "review": bool(reasons),
        "reason": " ".join(reasons)[:REVIEW_LENGTH],
        "probability": None if lowest is None else round(lowest, 4),
    }


def _review_reasons(segment, lowest, chunk_start):
    reasons = []
    if lowest is not None and lowest < 0.55:
        reasons.append("One or more words have low model confidence.")
    if segment.avg_logprob < -0.8:
        reasons.append("Low confidence in this passage.")
    if segment.no_speech_prob > 0.4:
        reasons.append("Possible silence or background sound.")
    if segment.compression_ratio > 2.4:
        reasons.append("Possible repeated or hallucinated text.")
    if (chunk_start > 0 and segment.start < 2) or segment.end > CHUNK_SECONDS - 2:
        reasons.append("Near a processing boundary; check the surrounding audio.")
    return reasons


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
def inference_slot(progress=NULL_LEASE):
    """Hold the machine-wide AI slot (an exclusive bind of a loopback port)
    around the guarded work. The operating system frees the port when the
    holder dies, so a crash never leaves the slot taken."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        while not _bound_to_slot(sock):
            progress.check()
            progress.message = "Waiting for the other local AI task to finish"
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
def _abort_on_cancel(response, progress):
    """While the body streams, a cancellation shuts the connection down, so
    that a read waiting on a slow or silent server returns at once."""
    cancelled = progress.cancelled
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


def _stream(url, response, out, progress, size, oversize, on_block):
    """Copy the body into `out` block by block; return its digest."""
    total = size if size is not None else response.length
    digest = hashlib.sha256()
    received = 0
    report_amount(progress, 0, total, "bytes")
    while True:
        progress.check()
        try:
            block = response.read(DOWNLOAD_BLOCK)
        except (OSError, http.client.HTTPException, ValueError) as error:
            progress.check()  # a read ended by a cancellation is a cancellation
            raise _download_failed(url, error) from error
        if not block:
            break
        received += len(block)
        if size is not None and received > size:
            raise RuntimeError(oversize)
        progress.check()
        digest.update(block)
        out.write(block)
        if on_block is not None:
            on_block(received, total)  # may set a new sentence, which clears the amount
        report_amount(progress, received, total, "bytes")
    progress.check()
    return digest.hexdigest(), received


def download(url, target, sha256, progress=NULL_LEASE, *, size=None, partial=None, headers=None,
             timeout=60, mismatch="Download checksum failed.",
             oversize="Download exceeded its expected size.", on_block=None):
    """Fetch `url` into `target`, accepted only when its SHA-256 is `sha256`
    (and, given `size`, when it has exactly that many bytes).

    The body streams in blocks of up to 1 MiB into `partial` (the target
    with its last extension replaced by ".part" unless named), hashed as it
    is written, and replaces the target only once it verified; the partial
    file is removed on every way out. The lease is checked around every
    read and is told the bytes received and expected (`report`, in "bytes"),
    and a cancellation also ends a read that waits. `on_block(done, total)`
    is called after every block."""
    if partial is None:
        partial = os.path.splitext(target)[0] + ".part"
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    try:
        with _open(url, headers, timeout) as response, open(partial, "wb") as out:
            with _abort_on_cancel(response, progress):
                digest, received = _stream(url, response, out, progress, size, oversize,
                                           on_block)
        if (size is not None and received != size) or digest != sha256:
            raise RuntimeError(mismatch)
        os.replace(partial, target)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
# --- Listening: the recording decoded for a sound player -----------------------

# Playback format: what every desktop sound player takes as raw input. The
# sound server converts it to the device's own format.
PLAY_RATE = 48000


def write_pcm(path, start, out):
    """Decode the audio of the file at `path` from `start` seconds on and write
    it to the binary stream `out` as signed 16-bit little-endian mono samples
    at PLAY_RATE, the first sample being the one at `start`."""
    import av

    with av.open(path) as container:
        stream = next((s for s in container.streams if s.type == "audio"), None)
        if stream is None:
            raise RuntimeError("No audio track was found in this file.")
        if start > 0:
            try:
                # Lands on the last seek point at or before `start`; the
                # samples between it and `start` are dropped below.
                container.seek(int(start / stream.time_base), stream=stream, backward=True)
            except av.error.FFmpegError:
                container.seek(0, stream=stream)
        resampler = av.AudioResampler(format="s16", layout="mono", rate=PLAY_RATE)
        skip = None
        for frame in container.decode(stream):
            if skip is None:
                begins = frame.time if frame.time is not None else 0.0
                skip = max(0, round((start - begins) * PLAY_RATE))
            for resampled in resampler.resample(frame):
                skip = _emit(resampled, skip, out)
        for resampled in resampler.resample(None):
            skip = _emit(resampled, skip or 0, out)
    out.flush()


def _emit(frame, skip, out):
    data = frame.to_ndarray().reshape(-1).astype("<i2").tobytes()
    if skip:
        dropped = min(skip, len(data) // 2)
        data = data[dropped * 2:]
        skip -= dropped
    if data:
        out.write(data)
    return skip


def _play_main(argv):
    """Entry of the decoder child that feeds a sound player:
    engine.py --pcm PATH START. Ends quietly when the player goes away."""
    if len(argv) != 3 or argv[0] != "--pcm":
        print("usage: engine.py --pcm PATH START", file=sys.stderr)
        return 2
    try:
        write_pcm(argv[1], max(0.0, float(argv[2])), sys.stdout.buffer)
    except BrokenPipeError:
        # The player was stopped; nothing is wrong with the recording. Point
        # standard output elsewhere so the exit's own flush stays quiet.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except Exception as error:
        print(f"This recording could not be decoded for listening: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(_play_main(sys.argv[1:]))
