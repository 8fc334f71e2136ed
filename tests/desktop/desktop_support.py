"""Fixtures for the window tests: private X servers (Xvfb), a roster of test
creators, intercepted dialogs and stand-ins for the job and newsroom calls."""

import gc
import os
import subprocess
import threading
import tkinter

import pytest

from launcher_build import BUILD
from waiting import wait_until
from xvfb import start_xvfb  # noqa: F401  (the end-to-end runs borrow it from here)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Screenshots go under the build folder, beside what the build made.
SCREENSHOTS = os.path.join(BUILD, "screenshots", "window")


@pytest.fixture(scope="session")
def xvfb():
    """One X server for the whole session, exported as DISPLAY so that
    every Tk window and every child process finds it. Tk keeps its display
    connections open until the process ends, so the servers must outlive
    every test that made a window on them."""
    process, display = start_xvfb()
    previous = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = display
    yield display
    if previous is None:
        os.environ.pop("DISPLAY", None)
    else:
        os.environ["DISPLAY"] = previous
    process.terminate()
    process.wait()


@pytest.fixture(scope="session")
def screen_of_size():
    """Factory: an X display whose screen is `width` x `height` pixels. The
    servers live as long as the session, for the reason given at `xvfb`."""
    servers = {}

    def display(width, height):
        if (width, height) not in servers:
            servers[width, height] = start_xvfb(width, height)
        return servers[width, height][1]

    yield display
    for process, _ in servers.values():
        process.terminate()
        process.wait()


@pytest.fixture(scope="session")
def screen_of_height(screen_of_size):
    """Factory: an X display whose screen is `height` pixels high."""
    return lambda height: screen_of_size(1600, height)


def make_roster(count=40):
    return [{"id": f"creator-{number:02d}", "name": f"Creator {number:02d}",
             "accounts": [{"platform": "YouTube",
                           "url": f"https://www.youtube.com/@creator{number:02d}"}]}
            for number in range(1, count + 1)]


@pytest.fixture
def roster(monkeypatch):
    import app
    records = make_roster()
    monkeypatch.setattr(app, "CREATORS", records)
    return records


class Dialogs:
    """Records every dialog instead of showing it; `answer` is what a
    yes/no question returns."""

    def __init__(self):
        self.shown = []
        self.answer = True
        self.chosen_file = ""
        self.file_dialog = None

    def record(self, kind):
        def show(title, message, **options):
            self.shown.append((kind, title, message))
            return self.answer if kind == "question" else "ok"
        return show

    def askopenfilename(self, **options):
        self.file_dialog = options
        return self.chosen_file

    def askopenfilenames(self, **options):
        """The dialog that takes several files: `chosen_file` is one path or
        a tuple of them."""
        self.file_dialog = options
        chosen = self.chosen_file
        return (chosen,) if isinstance(chosen, str) and chosen else tuple(chosen)


@pytest.fixture
def dialogs(monkeypatch):
    from tkinter import filedialog, messagebox
    recorder = Dialogs()
    monkeypatch.setattr(messagebox, "showinfo", recorder.record("info"))
    monkeypatch.setattr(messagebox, "showerror", recorder.record("error"))
    monkeypatch.setattr(messagebox, "askyesno", recorder.record("question"))
    monkeypatch.setattr(filedialog, "askopenfilename", recorder.askopenfilename)
    monkeypatch.setattr(filedialog, "askopenfilenames", recorder.askopenfilenames)
    return recorder


class Newsroom:
    """Stand-in for the newsroom module: `connected` answers `approved`,
    `flush` returns `message`; either raises when given an exception."""

    def __init__(self):
        self.approved = True
        self.message = "Connected. Transcripts are AI-rewritten before private admin review."
        self.code = "3FA9C2D1"
        self.checks = 0
        self.flushes = []
        self.queued = []
        self.connects = 0
        self.stopped = False
        self.waiting = []      # (clientId, title) of entries waiting for a creator
        self.chosen = []
        self.gate = threading.Event()
        self.gate.set()

    def connected(self):
        self.checks += 1
        self.gate.wait(10)
        if isinstance(self.approved, BaseException):
            raise self.approved
        return self.approved

    def flush(self, progress=None, writing=None):
        self.flushes.append(progress)
        if isinstance(self.message, BaseException):
            raise self.message
        return self.message

    def enqueue(self, result, job_id, creator):
        self.queued.append((result, job_id, creator))

    def stop_waiting(self):
        self.stopped = True

    def needs_creator(self):
        return list(self.waiting)

    def choose_creator(self, client_id, creator_id):
        self.chosen.append((client_id, creator_id))
        self.waiting = [item for item in self.waiting if item[0] != client_id]

    def connect(self):
        self.connects += 1
        if isinstance(self.code, BaseException):
            raise self.code
        return self.code


@pytest.fixture
def newsroom(monkeypatch):
    import news_upload
    standin = Newsroom()
    for name in ("connected", "flush", "enqueue", "connect", "stop_waiting", "needs_creator",
                 "choose_creator"):
        monkeypatch.setattr(news_upload, name, getattr(standin, name), raising=False)
    return standin


def open_window(root, settings):
    """The whole window on `root`, its controller without the timed poll,
    once the first scan of the past jobs is shown."""
    import app
    ui = app.App(root, settings_path=settings, poll=False)
    ui.root.geometry("1120x900+0+0")
    workspace = ui.workspace
    workspace.refresh_jobs()
    wait_until(lambda: not workspace.scanning and workspace.workspace_events.empty(),
               what="the job scan",
               step=lambda: (workspace.take_workspace_events(), ui.root.update()))
    workspace.take_workspace_events()
    return ui


def destroy(root):
    """Cancel the window's pending timers, so that none of them fires in a
    later test's event loop, and destroy it."""
    try:
        for timer in root.tk.call("after", "info"):
            root.tk.call("after", "cancel", timer)
        root.destroy()
    except tkinter.TclError:
        pass


@pytest.fixture
def tk_root(xvfb):
    root = tkinter.Tk()
    yield root
    destroy(root)
    # A finished window and its controller form reference cycles; collect
    # them here, on the thread that owns Tcl, rather than on whichever
    # background thread of a later test happens to trigger a collection.
    gc.collect()


def capture(ui, display, path):
    """Save the window as PNG, taken from the X server itself; a capture
    taken before the server drew the window is one flat colour."""
    def taken():
        ui.root.update()
        subprocess.run(["import", "-display", display, "-window", "root", "-crop",
                        f"{ui.root.winfo_width()}x{ui.root.winfo_height()}"
                        f"+{ui.root.winfo_rootx()}+{ui.root.winfo_rooty()}",
                        "+repage", path], check=True)
        return os.path.getsize(path) > 10000
    wait_until(taken, timeout=5, what="a drawn window", interval=0.05)
