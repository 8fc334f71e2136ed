"""Transcription in a disposable worker process.

The parent side, `transcribe`, holds the inference slot and runs workers down
an attempt ladder (GPU, CPU, then the smaller model on fewer threads) until
one of them succeeds. Run as a script, this file is the worker: it
transcribes one request and writes the result file. Keeping inference out of
the application process returns all of the model's memory when a worker
ends."""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import acceleration
import engine

POLL_INTERVAL = 0.2
ERROR_TAIL = 400
PROGRESS_FILE = "progress.json"
WORKER = os.path.realpath(__file__)
FAILED = "Transcription failed. Close memory-heavy apps and retry. No story was submitted. "
# Exit status of a worker that could not download its speech model: a
# network failure, for which the memory advice above would mislead.
MODEL_DOWNLOAD_FAILED = 69  # EX_UNAVAILABLE
MODEL_HOST = "https://huggingface.co"
# Words in a "small" worker's error output that point at exhausted memory;
# such a failure is retried with the smaller model.
MEMORY_WORDS = ("memory", "alloc", "bad_alloc")


def _attempts():
    threads = acceleration.cpu_threads()
    ladder = []
    if acceleration.gpu_available():
        ladder.append(("cuda", "small", threads))
    ladder.append(("cpu", "small", threads))
    ladder.append(("cpu", "base", 2))
    return ladder


class ProgressFile(engine.NullLease):
    """The worker's side of its progress: the step it is in ("model" while
    it loads or downloads the speech and speaker models, then "transcribing",
    then "speakers" while it tells the speakers apart), the latest
    sentence and amount, written as fields of a small file that the parent
    reads at its polls. Writes come at most four times a second, so
    reporting costs the transcription nothing measurable; a new sentence is
    written at once. The worker is never cancelled from inside: its parent
    ends it."""

    INTERVAL = 0.25

    def __init__(self, path):
        self.path = path
        self.step = "model"
        self._message = None
        self.amount = None
        self.written = 0.0

    @property
    def message(self):
        return self._message

    @message.setter
    def message(self, text):
        # A new chunk's sentence keeps the position reached so far; the
        # amount of any other step ends with its step.
        self._message = text
        chunk = text is not None and text.startswith("Transcribing from ")
        if self.amount is not None and not (chunk and self.amount[2] == "seconds"):
            self.amount = None
        self._write(force=True)

    def report(self, done, total=None, unit="bytes"):
        self.amount = [done, total, unit]
        # The end of a step is always written, so the parent sees it.
        self._write(force=total is not None and done >= total)

    def _write(self, force=False):
        now = time.monotonic()
        if not force and now - self.written < self.INTERVAL:
            return
        self.written = now
        temporary = self.path + ".tmp"
        with open(temporary, "w", encoding="utf-8") as file:
            json.dump({"step": self.step, "message": self._message, "amount": self.amount},
                      file)
        os.replace(temporary, self.path)


class _Forwarder:
    """The parent's side: hands what the worker wrote on to the job's lease.
    While the worker transcribes, its position in the recording stands
    beside the attempt's own sentence; in its other steps (loading or
    downloading the models, telling speakers apart) the worker's sentence
    shows."""

    def __init__(self, path, progress, attempt):
        self.path = path
        self.progress = progress
        self.attempt = attempt
        self.seen = None

    def __call__(self):
        progress = self.progress
        if progress.cancelled.is_set():
            return
        try:
            stamp = os.stat(self.path).st_mtime_ns
            if stamp == self.seen:
                return
            with open(self.path, encoding="utf-8") as file:
                state = json.load(file)
            self.seen = stamp
        except (OSError, ValueError):
            return   # not written yet, or replaced while reading
        amount = state.get("amount")
        worker = state.get("message") or ""
        transcribing = state.get("step") == "transcribing" or not worker
        message = self.attempt if transcribing else worker
        if progress.message != message:
            progress.message = message
        if isinstance(amount, list) and len(amount) == 3:
            engine.report_amount(progress, *amount)


def _run_worker(command, env, error_path, progress, forward=None):
    """Run one worker to its end; return its exit status."""
    flags = subprocess.CREATE_NO_WINDOW if os.name == "nt" else 0
    with open(error_path, "wb") as errors:
        worker = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=errors,
                                  creationflags=flags)
    try:
        while worker.poll() is None:
            progress.check()
            if forward is not None:
                forward()
            time.sleep(POLL_INTERVAL)
    except BaseException:
        worker.kill()
        worker.wait()
        raise
    if forward is not None and worker.returncode == 0:
        forward()   # the last position, written as the worker finished
    return worker.returncode


def transcribe(path, source, title, progress=engine.NULL_LEASE, language=None, *,
               speakers="auto"):
    """Transcribe the media file at `path` in worker processes and return
    the transcript document. `language` is the code of the spoken language
    the user chose, or None to detect it. `speakers` is "auto" (told apart,
    their number found), "off", or the number of speakers, 1 to 8."""
    speakers = engine.speaker_choice(speakers)
    with engine.inference_slot(progress):
        folder = tempfile.mkdtemp(prefix="speech-", dir=engine.ROOT)
        try:
            return _transcribe_in(folder, path, source, title, progress, language, speakers)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def _transcribe_in(folder, path, source, title, progress, language=None, speakers="auto"):
    request_path = os.path.join(folder, "request.json")
    result_path = os.path.join(folder, "result.json")
    error_path = os.path.join(folder, "error.txt")
    progress_path = os.path.join(folder, PROGRESS_FILE)
    with open(request_path, "w", encoding="utf-8") as request:
        # `language` is null when the worker is to detect it.
        json.dump({"path": str(path), "source": source, "title": title,
                   "language": language, "speakers": speakers}, request)
    command = [sys.executable, WORKER, request_path, result_path]

    for device, size, threads in _attempts():
        try:
            env = acceleration.child_environment(engine.ROOT, device, threads, progress)
        except Exception:
            progress.check()
            progress.message = "GPU setup unavailable; using the CPU."
            if device == "cuda":
                continue
            raise
        where = ("NVIDIA GPU" if device == "cuda"
                 else f"CPU ({threads} thread{'' if threads == 1 else 's'})")
        attempt = f"Transcribing on {where} / {size}"
        progress.message = attempt
        env["OSTRELLE_SPEECH_MODEL"] = size
        env.pop("OSTRELLE_MODEL_DIR", None)

        # A file left by an earlier attempt must not show as this one's.
        with contextlib.suppress(FileNotFoundError):
            os.remove(progress_path)
        forward = _Forwarder(progress_path, progress, attempt)
        status = _run_worker(command, env, error_path, progress, forward)
        if status == 0:
            with open(result_path, encoding="utf-8") as result:
                return json.load(result)
        with open(error_path, encoding="utf-8", errors="replace") as errors:
            text = errors.read()
        if device == "cuda":
            continue
        if status == MODEL_DOWNLOAD_FAILED and text.strip():
            raise RuntimeError(text.strip().splitlines()[-1])
        if size == "small" and any(word in text.lower() for word in MEMORY_WORDS):
            continue
        raise RuntimeError(FAILED + text[-ERROR_TAIL:])
    raise RuntimeError(FAILED)  # the "base" attempt always ends the ladder


def _load_model(reporter):
    """Load (and on first use download) the speech model; a download that
    fails ends the worker with its own status and one line that says so."""
    folder = os.environ.get("OSTRELLE_MODEL_DIR") or os.path.join(engine.ROOT, "models",
                                                                  engine.MODEL_NAME)
    present = os.path.isfile(os.path.join(folder, "model.bin"))
    try:
        engine.get_model(reporter)
    except Exception as error:
        if present or os.path.isfile(os.path.join(folder, "model.bin")):
            raise
        import urllib.parse
        host = urllib.parse.urlsplit(os.environ.get("HF_ENDPOINT") or MODEL_HOST).hostname
        if isinstance(error, engine.DownloadFailed) and error.__cause__ is not None:
            error = error.__cause__   # its own sentence names the host already
        detail = " ".join(str(error).split()) or type(error).__name__
        sys.stderr.write(f"The download of the speech model from {host} failed: {detail}\n")
        sys.exit(MODEL_DOWNLOAD_FAILED)


def _load_speaker_model(reporter):
    """The verified speaker model; a download or check that fails ends the
    worker with the download status and one line that says why."""
    try:
        return engine.speaker_model(reporter)
    except engine.SpeakerModelRefused as error:
        sys.stderr.write(f"{error} Choose \"Off\" under Speakers to transcribe without "
                         "speaker turns.\n")
        sys.exit(MODEL_DOWNLOAD_FAILED)


def main(argv):
    if os.name == "nt":
        library_dir = os.environ.get("QUORVANE_GPU_LIBRARY_DIR")
        if library_dir:
            # Kept for the life of the process; closing the handle would
            # take the folder off the DLL search path again.
            global _gpu_dll_directory
            _gpu_dll_directory = os.add_dll_directory(library_dir)
    with open(argv[1], encoding="utf-8") as request_file:
        request = json.load(request_file)
    # The worker notices no cancellation (its parent ends it); it only
    # reports how far it is, in a file beside its request.
    reporter = ProgressFile(os.path.join(os.path.dirname(argv[1]), PROGRESS_FILE))
    _load_model(reporter)
    speakers = engine.speaker_choice(request.get("speakers", "auto"))
    # The speaker model is made ready before the long work, so a failed
    # download costs no transcription.
    speaker_model = None if speakers == "off" else _load_speaker_model(reporter)
    reporter.step = "transcribing"
    document = engine.transcribe_file(request["path"], request["source"], request["title"],
                                      reporter, language=request.get("language"))
    # Telling speakers apart is a step of its own: its sentence shows, with
    # its own position in the recording.
    reporter.step = "speakers"
    document = engine.add_speakers(document, request["path"], speakers, reporter,
                                   speaker_model)
    with open(argv[2], "w", encoding="utf-8") as result:
        json.dump(document, result, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv)
