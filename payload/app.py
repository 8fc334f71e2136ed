"""Quorvane Transcriber: the desktop application's entry script."""

import argparse
import gc
import json
import os
import queue
import subprocess
import sys
import threading
import time
import tkinter
import uuid
from tkinter import filedialog, messagebox

import engine
import inference
import news_upload
from desktop_ui import DesktopUI

HERE = os.path.dirname(os.path.realpath(__file__))

with open(os.path.join(HERE, "creators.json"), encoding="utf-8") as _roster:
    CREATORS = json.load(_roster)


CANCELLED = "Transcription cancelled. Your original file was not changed."


class Progress:
    """A progress lease: the status sentence of one piece of background work,
    how far its current step is, and the flag through which the window asks
    it to stop.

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
            raise RuntimeError(CANCELLED)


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

    header = [result["title"], result["source"], "Machine transcript. Speakers unverified."]
    if creator is not None:
        header.append(f"Creator label: {creator['name']} (not voice identification)")
    lines = []
    for segment in result["segments"]:
        mark = "[CHECK AUDIO] " if segment.get("review") else ""
        lines.append(f"[{stamp(segment['start'])} - {stamp(segment['end'])}] "
                     f"{mark}{segment['text']}")
    text = "\n".join(header) + "\n\n" + "\n\n".join(lines)
    text_path = base + ".txt"
    with open(text_path, "w", encoding="utf-8") as stream:
        stream.write(text)

    cues = []
    for number, segment in enumerate(result["segments"], 1):
        cues.append(f"{number}\n{stamp(segment['start'], srt=True)} --> "
                    f"{stamp(segment['end'], srt=True)}\n{segment['text']}")
    with open(base + ".srt", "w", encoding="utf-8") as stream:
        stream.write("\n\n".join(cues) + "\n")

    return text, text_path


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
        self.lease = None
        self.thread = None

    def start(self):
        """Start an attempt unless one is running. A thread that cannot be
        started is reported like any failed attempt; the next poll tries
        again."""
        if self.running:
            return
        self.running = True
        lease = Progress()
        lease.message = "Checking desktop connection..."
        self.lease = lease
        # A daemon: a closing window cancels the lease and waits a moment,
        # but never for a request that stalls.
        thread = threading.Thread(target=self.attempt, args=(lease,), daemon=True,
                                  name="upload attempt")
        try:
            thread.start()
        except Exception as error:
            self.running = False
            self.events.put(("connection", CHECK_FAILED + str(error), False))
            return
        self.thread = thread

    def attempt(self, lease):
        """One upload attempt: a connection check, then one upload pass."""
        state = False
        try:
            state = news_upload.connected()
            self.events.put(("connection",
                             "Connected. Checking pending stories..." if state
                             else "Waiting for browser approval.", state))
            if state:
                message = news_upload.flush(lease)
            else:
                message = "Not connected. Sign in and allow transcript uploads in the browser."
            self.events.put(("connection", message, state))
        except Exception as error:
            self.events.put(("connection", CHECK_FAILED + str(error), state))
        finally:
            self.running = False


def run_job(events, uploads, lease, source, creator):
    """One job, on its own thread; it reports only through its lease and
    the event queue, and holds no window object."""
    try:
        job_id = uuid.uuid4().hex
        if source.startswith("https://"):
            path, title = engine.download_media(source, job_id, lease)
        else:
            path = source
            title = os.path.splitext(os.path.basename(path))[0]
        result = inference.transcribe(path, source, title, lease)
        # A cancellation that arrived while the last worker was finishing
        # still ends the job before anything is saved.
        lease.check()
        text, text_path = save_result(result, job_id, creator)
        news_upload.enqueue(result, job_id, creator)
        lease.message = ("Transcript saved. AI rewrite pending; "
                         "nothing reaches admin until rewriting succeeds.")
        events.put(("done", text, str(text_path)))
        uploads.start()
    except Exception as error:
        # Whatever a step made of the request to stop, a job that the user
        # cancelled ends as a cancellation, not as a failure.
        if lease.cancelled.is_set():
            events.put(("cancelled", CANCELLED, ""))
        else:
            events.put(("error", str(error), ""))


def connect_device(events, uploads):
    """Connect on a background thread: the secret store may wait for an
    unlock prompt, and the browser may take its time to start."""
    try:
        code = news_upload.connect()
    except Exception as error:
        events.put(("connect failed", str(error), ""))
        return
    events.put(("device code", code, ""))
    uploads.start()


class App(DesktopUI):
    """The controller: job state, background work and the window's poll."""

    def __init__(self, root, settings_path=None, poll=True):
        self.connected = False
        self.sync_tick = 0
        self.root = root
        root.title("Quorvane Transcriber")
        self.events = queue.Queue()
        self.uploads = Uploads(self.events)
        self.progress = None
        self.running = False
        self.job = None
        self.connecting = None
        if settings_path is None:
            settings_path = os.path.join(engine.ROOT, "appearance.json")
        self.build_ui(settings_path, CREATORS)
        root.protocol("WM_DELETE_WINDOW", self.close)
        if poll:
            root.after(250, self.poll)

    @property
    def syncing(self):
        """An upload attempt is running."""
        return self.uploads.running

    @property
    def upload_progress(self):
        """The lease of the latest upload attempt."""
        return self.uploads.lease

    def show_running(self, running):
        """Put the controls into their job-running or idle states."""
        self.start.configure(state="disabled" if running else "normal")
        self.file_button.configure(state="disabled" if running else "normal")
        self.entry.configure(state="disabled" if running else "normal")
        self.creator.configure(state="disabled" if running else "readonly")
        self.cancel.configure(state="normal" if running else "disabled")

    # --- Handlers (window thread) -----------------------------------------

    def choose_file(self):
        path = filedialog.askopenfilename(
            parent=self.root,
            title="Choose video or audio",
            filetypes=[
                ("Video and audio",
                 "*.mp4 *.mkv *.mov *.webm *.mp3 *.wav *.m4a *.ogg *.flac *.avi *.aac *.opus"),
                ("All files", "*.*"),
            ])
        if path:
            self.source.set(path)

    def begin(self):
        if self.running:
            return
        source = self.source.get().strip()
        if not source:
            messagebox.showinfo("Choose a recording",
                                "Paste a video link or choose a local video/audio file.")
            return
        position = self.creator.current()
        if position <= 0:
            messagebox.showerror("Choose a supported creator", "Use the creator dropdown.")
            return
        creator = CREATORS[position - 1]
        if not self.connected:
            messagebox.showinfo(
                "Connect for news review",
                "Choose Connect for news review, sign in, and confirm the upload notice first.")
            return
        if not source.startswith("https://") and not os.path.isfile(source):
            messagebox.showerror("Recording not found",
                                 "Choose an existing file or a supported HTTPS video link.")
            return
        lease = Progress()
        job = threading.Thread(target=run_job, daemon=True, name="job",
                               args=(self.events, self.uploads, lease, source, creator))
        self.progress = lease
        self.running = True
        self.show_running(True)
        try:
            job.start()
        except Exception as error:
            self.events.put(("error", str(error), ""))
            return
        self.job = job

    def run(self, source, creator):
        """The body of a job thread, for the latest job lease."""
        run_job(self.events, self.uploads, self.progress, source, creator)

    def stop(self):
        if self.progress is not None:
            self.progress.cancelled.set()
            self.progress.message = (
                "Cancellation requested; waiting for the current processing step.")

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
        """Start an upload attempt unless one is running."""
        self.uploads.start()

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
        if self.upload_progress is not None:
            self.upload_progress.cancelled.set()
        news_upload.stop_waiting()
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
        self.set_busy(self.running)
        self.sync_tick += 1
        if self.sync_tick % 40 == 1 and not self.running:
            self.sync()
        now = time.monotonic()
        if self.running and self.progress is not None:
            self.show_job(*self.progress.snapshot(), now)
        if self.syncing and self.upload_progress is not None:
            self.show_upload(*self.upload_progress.snapshot(), now)
        else:
            self.show_upload(None, None, now)
        while True:
            try:
                kind, text, value = self.events.get_nowait()
            except queue.Empty:
                break
            self.take(kind, text, value)

    def take(self, kind, text, value):
        """Show one event of the background work."""
        if kind == "connection":
            self.connected = value
            self.connection_status.set(text)
            self.connection_badge.set("CONNECTED" if value else "NOT CONNECTED")
            if value or text.startswith(CHECK_FAILED):
                self.set_device_code("")
        elif kind == "device code":
            # The code keeps its own line until the connection completes or
            # fails.
            self.connection_status.set(
                "Check device code " + text
                + " in your browser, sign in, and allow transcript uploads.")
            self.set_device_code(text)
        elif kind == "connect failed":
            messagebox.showerror("Could not connect", text)
        elif kind in ("done", "error", "cancelled"):
            self.running = False
            self.show_running(False)
            if kind == "done":
                self.text.configure(state="normal")
                self.text.delete("1.0", "end")
                self.text.insert("1.0", text)
                self.text.configure(state="disabled")
                self.status.set("Saved locally: " + value
                                + ". Queued for AI writing, then private administrator review.")
            elif kind == "cancelled":
                self.status.set(text)
            else:
                self.status.set("Could not complete transcription.")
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
    if str(app.creator.cget("state")) != "readonly":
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
