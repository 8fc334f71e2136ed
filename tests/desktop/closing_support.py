"""The app run the way the launcher runs it, for the closing tests: its real
entry script in a child process of its own session, on a private X server
that checks X authorisation, so that this process can reach the window the
way automation tools do (Tk's `send` presses buttons and fills fields) and
close it the way a window manager does (a WM_DELETE_WINDOW client message)."""

import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tarfile
import time
import tkinter

import pytest
from Xlib import X, display as xdisplay, protocol

import processes
from waiting import wait_until

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAYLOAD = os.path.join(REPO, "payload")
TITLE = "Quorvane Transcriber"
SLOT_PORT = 43872

# Finds a widget of a class (and label) below a window, or near another one:
# the source field beside "Browse files", the creator list near "Transcribe
# recording"; or the widget below a window that shows a text, through its
# text variable or its label. Defined inside the app's interpreter through
# `send`.
FINDERS = r"""
proc ::closing_find {w class text} {
    foreach c [winfo children $w] {
        if {[winfo class $c] eq $class
                && ($text eq "" || (![catch {$c cget -text} t] && $t eq $text))} {
            return $c
        }
        set found [::closing_find $c $class $text]
        if {$found ne ""} { return $found }
    }
    return ""
}
proc ::closing_showing {w text} {
    foreach c [winfo children $w] {
        if {![catch {$c cget -textvariable} v] && $v ne ""} {
            if {![catch {uplevel #0 [list set $v]} shown] && $shown eq $text} { return $c }
        } elseif {![catch {$c cget -text} t] && $t eq $text} {
            return $c
        }
        set found [::closing_showing $c $text]
        if {$found ne ""} { return $found }
    }
    return ""
}
proc ::closing_near {w class} {
    while {$w ne "."} {
        set w [winfo parent $w]
        set found [::closing_find $w $class ""]
        if {$found ne ""} { return $found }
    }
    return ""
}
"""


def _free_display():
    for number in range(150, 400):
        if not (os.path.exists(f"/tmp/.X11-unix/X{number}")
                or os.path.exists(f"/tmp/.X{number}-lock")):
            return number
    raise RuntimeError("no free X display number")


class AuthorisedDisplay:
    """Xvfb with an authorisation cookie: Tk serves `send` only on an X
    server that checks who connects."""

    def __init__(self, folder):
        self.number = _free_display()
        self.name = f":{self.number}"
        self.xauthority = os.path.join(folder, "xauthority")
        open(self.xauthority, "wb").close()
        subprocess.run(["xauth", "-f", self.xauthority, "add", self.name, ".",
                        secrets.token_hex(16)], check=True)
        self.process = subprocess.Popen(
            ["Xvfb", self.name, "-auth", self.xauthority, "-screen", "0", "1280x900x24",
             "-nolisten", "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{self.number}"), 20,
                   what="the X server")

    def stop(self):
        self.process.terminate()
        self.process.wait()


def close_request(display, window_id):
    """What a window manager sends when the user closes a window: the
    WM_DELETE_WINDOW protocol message to its top-level window."""
    connection = xdisplay.Display(display)
    try:
        window = connection.create_resource_object("window", window_id)
        message = protocol.event.ClientMessage(
            window=window, client_type=connection.intern_atom("WM_PROTOCOLS"),
            data=(32, [connection.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        window.send_event(message, event_mask=X.NoEventMask)
        connection.flush()
    finally:
        connection.close()


def session_members(session):
    """Live processes of session `session`: the app and what it started."""
    return processes.members(processes.SESSION, session)


def children_running(pid, word):
    return [p for p, command in session_members(pid) if p != pid and word in command]


def slot_free():
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", SLOT_PORT))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def payload_copy(folder, files=None):
    """The payload as the launcher writes it out, some files replaced
    (name -> text)."""
    target = os.path.join(folder, "app-1.4.0")
    shutil.copytree(PAYLOAD, target, ignore=shutil.ignore_patterns("__pycache__"))
    for name, content in (files or {}).items():
        with open(os.path.join(target, name), "w", encoding="utf-8") as file:
            file.write(content)
    return target


def stand_in_engine_archive(folder):
    """A llama.cpp-like release archive holding the rewrite tests'
    stand-in engine, run by this interpreter."""
    program = os.path.join(folder, "llama-completion")
    with open(os.path.join(REPO, "tests", "rewrite", "stand_in_engine.py"),
              encoding="utf-8") as source, open(program, "w", encoding="utf-8") as out:
        out.write(f"#!{sys.executable}\n" + source.read())
    os.chmod(program, 0o755)
    archive = os.path.join(folder, "llama-b10964-bin-ubuntu-x64.tar.gz")
    with tarfile.open(archive, "w:gz") as bundle:
        bundle.add(program, arcname="build/bin/llama-completion")
    return archive


class RunningApp:
    """One run of the app's entry script, driven through its window."""

    def __init__(self, driver, display, payload, env, folder):
        self.driver = driver
        self.display = display
        self.stdout = open(os.path.join(folder, "stdout.txt"), "wb")
        self.stderr_path = os.path.join(folder, "stderr.txt")
        self.stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(payload, "app.py")], env=env,
            stdin=subprocess.DEVNULL, stdout=self.stdout, stderr=self.stderr,
            start_new_session=True)
        self.name = wait_until(self._find_interpreter, 60, what="the app's window")
        # Ready for a close request: on screen, and the close handler set.
        wait_until(lambda: str(self.call("winfo", "ismapped", ".")) == "1"
                   and self.call("wm", "protocol", ".", "WM_DELETE_WINDOW"), 60,
                   what="the window to be shown")
        self.tcl(FINDERS)

    def _find_interpreter(self):
        if self.process.poll() is not None:
            raise AssertionError("the app ended early: " + self.errors())
        own = self.driver.tk.call("tk", "appname")
        for name in self.driver.tk.call("winfo", "interps"):
            if name == own:
                continue
            try:
                if self.driver.tk.call("send", name, "wm title .") == TITLE:
                    return name
            except tkinter.TclError:
                continue
        return None

    def tcl(self, script):
        return self.driver.tk.call("send", self.name, script)

    def call(self, *words):
        """Run one command in the app, its words quoted as a Tcl list."""
        return self.tcl(self.driver.tk.call("list", *words))

    def press(self, text):
        button = self.call("::closing_find", ".", "TButton", text)
        assert button, f"no button {text!r}"
        self.call(button, "invoke")

    def showing(self, text):
        """Whether a widget of the window shows `text` now."""
        return bool(self.call("::closing_showing", ".", text))

    def choose(self, source, creator_position):
        """Type the recording's path and pick a creator, as a user does."""
        browse = self.call("::closing_find", ".", "TButton", "Browse files")
        field = self.call("::closing_near", browse, "TEntry")
        self.call("set", str(self.call(field, "cget", "-textvariable")), source)
        start = self.call("::closing_find", ".", "TButton", "Transcribe recording")
        creators = self.call("::closing_near", start, "TCombobox")
        self.call(creators, "current", str(creator_position))

    def answer_question(self, button="yes"):
        """Answer the yes/no question the window shows."""
        dialog = ".__tk__messagebox"
        wait_until(lambda: str(self.call("winfo", "exists", dialog)) == "1", 20,
                   what="the question")
        try:
            self.call(f"{dialog}.{button}", "invoke")
        except tkinter.TclError:
            pass  # the answer closed the app before its reply came back

    def redraw_delay(self):
        """How long the window takes to answer and redraw: a round trip
        through its event loop."""
        started = time.monotonic()
        self.tcl("update idletasks")
        return time.monotonic() - started

    def close(self):
        """Ask the window to close, as a person does with the title bar's
        button, and again if it showed no sign of it: right after start-up
        the X server sometimes delivers the first request without Tk
        passing it on (seen under Xvfb without a window manager); the app's
        handler never ran then, so asking again tests the same path."""
        for _ in range(3):
            try:
                # The window manager's frame of the main window is its top level.
                frame = int(self.call("wm", "frame", "."), 16)
            except tkinter.TclError:
                return  # already gone
            close_request(self.display, frame)
            try:
                wait_until(self._closing, 2, what="the window to react to the close request")
                return
            except AssertionError:
                continue
        raise AssertionError("the window ignored three close requests")

    def _closing(self):
        """The close handler ran: the app ended, its window is gone, or it
        asks a question first."""
        if self.process.poll() is not None:
            return True
        try:
            return (str(self.call("winfo", "exists", ".")) == "0"
                    or str(self.call("winfo", "exists", ".__tk__messagebox")) == "1")
        except tkinter.TclError:
            return True  # the interpreter no longer answers: the window is gone

    def wait(self, seconds=15):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            return None

    def errors(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as file:
            return file.read()

    def end(self):
        """Whatever a failed test left running of this app."""
        left = session_members(self.process.pid)
        for pid, _ in left:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        if self.process.poll() is None:
            self.process.wait()
        self.stdout.close()
        self.stderr.close()
        return left


@pytest.fixture(scope="session")
def authorised_screen(tmp_path_factory):
    """The X server of the closing tests, with authorisation (Tk's `send`
    refuses a server without it). It lives to the end of the session: Tk
    keeps a display connection until the process ends, and a server gone
    under it ends the process."""
    screen = AuthorisedDisplay(str(tmp_path_factory.mktemp("x-auth")))
    previous = os.environ.get("XAUTHORITY")
    os.environ["XAUTHORITY"] = screen.xauthority
    yield screen
    if previous is None:
        os.environ.pop("XAUTHORITY", None)
    else:
        os.environ["XAUTHORITY"] = previous
    screen.stop()


@pytest.fixture(scope="module")
def authorised_display(authorised_screen):
    """This process's own Tk on the closing tests' X server, which reaches
    the app's window. It ends with the module: a Tk main window left alive
    in this process would keep every later `mainloop` of another test from
    returning when its own window is closed."""
    driver = tkinter.Tk(screenName=authorised_screen.name)
    driver.withdraw()
    driver.tk.call("tk", "appname", "closing-test-driver")
    yield driver, authorised_screen
    driver.destroy()


def write_plan(folder, answers):
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    with open(os.path.join(folder, "plan.json"), "w", encoding="utf-8") as file:
        json.dump(answers, file)
