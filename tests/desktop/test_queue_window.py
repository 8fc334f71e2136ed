"""Several recordings in one go, as a user does it: the app started by its
real entry script, driven through its window (the real file dialog, the
past jobs list, the queue's buttons), transcribing with the real worker and
the real "base" model on LibriVox readings that Debian ships. The window is
closed mid-queue through the window manager and started again: the queue is
there and continues after one confirmation."""

import json
import os
import re
import subprocess

import pytest

from closing_support import RunningApp, payload_copy, session_members
from waiting import wait_until
from whisper_model import base_model_folder
from word_errors import error_rate

pytestmark = pytest.mark.slow

TOKEN = "5f0c9a4e1b7d23c68e90f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6"
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
READINGS = {"dashwood": 870, "young man": 880, "cold hearted": 890, "amiable woman": 920,
            "amiable himself": 930}
UNSUPPORTED = "Unsupported video link. Choose an authorized local file instead."
ABORTS = ("Tcl_AsyncDelete", "Fatal Python error", "Traceback", "Segmentation fault")
CONTINUE = "Continue the {} queued recordings?"
# Every label's text, read through its text variable where it has one.
LABEL_TEXTS = r"""
proc ::queue_texts {w} {
    set found {}
    foreach c [winfo children $w] {
        if {[winfo class $c] eq "TLabel"} {
            set v [$c cget -textvariable]
            if {$v ne ""} { lappend found [set ::$v] } else { lappend found [$c cget -text] }
        }
        set found [concat $found [::queue_texts $c]]
    }
    return $found
}
::queue_texts .
"""


def reference_texts():
    texts = {}
    with open(os.path.join(LIBRIVOX, "transcription"), encoding="utf-8") as file:
        for line in file:
            match = re.match(r"<s> (.*) </s> \(.*-(\d+)\)", line.strip())
            texts[int(match[2])] = match[1]
    return texts


def word_error_rate(reference, hypothesis):
    return error_rate(reference.split(), hypothesis.split())


def words(text):
    return " ".join(re.findall(r"[a-z']+", text.lower()))


class Website:
    """The newsroom's submissions API on loopback: the device is connected."""

    def __init__(self):
        self.gets = 0
        self.posts = 0

    def submissions(self, request, handler):
        if request.method == "GET":
            self.gets += 1
            return 200, {"Content-Type": "application/json"}, b'{"connected": true}'
        self.posts += 1
        return 201, {"Content-Type": "application/json"}, b'{"status": "pending"}'


@pytest.fixture(scope="module")
def readings(tmp_path_factory):
    """The LibriVox readings, each a recording of its own in one folder."""
    folder = tmp_path_factory.mktemp("readings")
    paths = {}
    for name, number in READINGS.items():
        path = folder / f"{name}.wav"
        with open(os.path.join(LIBRIVOX, f"sense_and_sensibility_01_austen_64kb-{number:04d}.wav"),
                  "rb") as source:
            path.write_bytes(source.read())
        paths[name] = str(path)
    # A longer one, the whole passage, for a job that is still at work
    # when the test cancels it.
    paths["session"] = str(folder / "session.wav")
    subprocess.run(["sox", *[paths[name] for name in READINGS], paths["session"]], check=True)
    return paths


@pytest.fixture
def machine(tmp_path, authorised_display, https_server, test_ca, secret_store, readings):
    """A user's computer: a home, the app's data root with the speech model
    and a device token, a newsroom that reports the device connected. The
    story writer's downloads point at a closed port, so every upload pass
    stops at its first rewrite and each job's submission stays in the
    outbox for the test to read."""
    driver, screen = authorised_display
    site = Website()
    server = https_server({"/api/v1/submissions": site.submissions})
    manifest = json.load(open(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "payload", "rewrite-runtime.json"), encoding="utf-8"))
    for key in manifest:
        if isinstance(manifest[key], dict) and "url" in manifest[key]:
            manifest[key]["url"] = "https://127.0.0.1:9/" + key
    payload = payload_copy(str(tmp_path), {"rewrite-runtime.json": json.dumps(manifest)})
    root = tmp_path / "appdata" / "Quorvane Transcriber"
    (root / "models").mkdir(parents=True)
    for size in ("base", "small"):
        os.symlink(base_model_folder(), root / "models" / size)
    (root / "news-outbox").mkdir()
    (root / "news-device.secret").write_text(TOKEN)
    home = tmp_path / "home"
    home.mkdir()
    # The recordings of this test, in a folder of their own that it may change.
    recordings = tmp_path / "recordings"
    recordings.mkdir()
    files = {}
    for name, path in readings.items():
        files[name] = str(recordings / os.path.basename(path))
        with open(path, "rb") as source, open(files[name], "wb") as out:
            out.write(source.read())
    env = dict(os.environ, HOME=str(home), LOCALAPPDATA=str(tmp_path / "appdata"),
               DISPLAY=screen.name, XAUTHORITY=screen.xauthority,
               SSL_CERT_FILE=test_ca.ca_file, QUORVANE_NEWSROOM_URL=server.base,
               PYTHONUTF8="1", PYTHONNOUSERSITE="1", QUORVANE_CPU_THREADS="2",
               DBUS_SESSION_BUS_ADDRESS=secret_store.env["DBUS_SESSION_BUS_ADDRESS"])
    for name in ("OSTRELLE_REWRITE_MODEL", "https_proxy", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY"):
        env.pop(name, None)
    runs = []

    def start():
        run = QueueApp(driver, screen.name, payload, env, str(tmp_path))
        runs.append(run)
        return run

    state = type("Machine", (), dict(
        root=root, outbox=root / "news-outbox", site=site, files=files, start=start,
        roster=json.load(open(os.path.join(payload, "creators.json"), encoding="utf-8")),
        output=home / "Documents" / "Quorvane Transcripts",
        queue_file=root / "job-queue.json"))
    yield state
    for run in runs:
        run.end()


class QueueApp(RunningApp):
    """The app, with the queue's parts of its window within reach."""

    def later(self, *words):
        """Run a command at the app's next idle moment, without waiting
        for it: a handler that opens a dialog returns only when it closes."""
        self.tcl(("after", "idle", *words))

    def button(self, text):
        found = self.call("::closing_find", ".", "TButton", text)
        assert found, f"no button {text!r}"
        return found

    def browse(self, paths):
        """Choose files in the real open-file dialog: type their names into
        its file name field and press its OK button."""
        self.later(self.button("Browse files"), "invoke")
        dialog = ".__tk_filedialog"
        wait_until(lambda: str(self.call("winfo", "exists", dialog)) == "1"
                   and str(self.call("winfo", "ismapped", dialog)) == "1", 20,
                   what="the file dialog")
        entry = dialog + ".contents.f2.ent"
        self.call(entry, "delete", "0", "end")
        self.call(entry, "insert", "0", self.driver.tk.call("list", *paths))
        self.call(dialog + ".contents.f2.ok", "invoke")
        # Tk keeps the dialog for the next time, withdrawn
        wait_until(lambda: str(self.call("winfo", "ismapped", dialog)) == "0", 20,
                   what="the file dialog to close")

    def set_source(self, text):
        field = self.call("::closing_near", self.button("Browse files"), "TEntry")
        self.call("set", str(self.call(field, "cget", "-textvariable")), text)

    def set_creator(self, position):
        creators = self.call("::closing_near", self.button("Transcribe recording"), "TCombobox")
        self.call(creators, "current", str(position))

    def tree(self):
        return self.call("::closing_find", ".", "Treeview", "")

    def rows(self):
        """The past jobs list: (item, its values) from the top."""
        tree = self.tree()
        return [(item, list(self.driver.tk.splitlist(self.call(tree, "item", item, "-values"))))
                for item in self.driver.tk.splitlist(self.call(tree, "children", ""))]

    def select(self, name):
        """Choose the list's row of the recording `name`."""
        item = wait_until(lambda: next((item for item, values in self.rows()
                                        if name in values[1]), None), 10,
                          what=f"the row of {name}")
        self.call(self.tree(), "selection", "set", item)
        self.tcl("update")

    def texts(self):
        """Every text the window's labels show."""
        return list(self.driver.tk.splitlist(self.tcl(LABEL_TEXTS)))


def stored_queue(machine):
    with open(machine.queue_file, encoding="utf-8") as file:
        return [(os.path.basename(job["source"]), job["state"], job["message"])
                for job in json.load(file)["jobs"]]


def worker_running(run):
    return any("inference.py" in command for _, command in session_members(run.process.pid))


def job_outcomes(machine):
    """Per recording: its transcript's words and its outbox entry."""
    found = {}
    for name in sorted(os.listdir(machine.output)) if machine.output.exists() else []:
        if not name.endswith(".json"):
            continue
        job_id = name[:-5]
        with open(machine.output / name, encoding="utf-8") as file:
            document = json.load(file)
        files = sorted(other for other in os.listdir(machine.output) if other.startswith(job_id))
        entry_path = machine.outbox / name
        entry = json.loads(entry_path.read_text(encoding="utf-8")) if entry_path.exists() else None
        found[os.path.basename(document["source"])] = dict(
            id=job_id, files=files, entry=entry, creator=document["creator"]["id"],
            words=words(" ".join(segment["text"] for segment in document["segments"])))
    return found


def check_transcribed(machine, outcomes, name, creator_id):
    """The job of recording `name` ends as a single job does: its three
    files, one outbox entry under its id, and the recording's own words."""
    outcome = outcomes[os.path.basename(machine.files[name])]
    job_id = outcome["id"]
    assert outcome["files"] == [job_id + ".json", job_id + ".srt", job_id + ".txt"]
    assert outcome["entry"]["clientId"] == job_id and outcome["entry"]["creator"] == creator_id
    assert outcome["creator"] == creator_id
    reference = reference_texts()[READINGS[name]]
    rate = word_error_rate(reference, outcome["words"])
    print(f"{name}: word error rate {rate:.2f} ({outcome['words']!r})")
    assert rate < 0.5


def watch(machine, run, condition, timeout, what):
    """Wait for `condition`; on a time-out, say what the queue and the
    window showed."""
    try:
        return wait_until(condition, timeout, what=what)
    except AssertionError:
        shown = machine.queue_file.read_text() if machine.queue_file.exists() else "no file"
        raise AssertionError(f"timed out waiting for {what}: {shown}\nwindow: {run.texts()}\n"
                             f"processes: {session_members(run.process.pid)}\n"
                             f"{run.errors()[-3000:]}") from None


def queue_finished(machine, run, timeout):
    """Wait until nothing waits or runs."""
    watch(machine, run, lambda: machine.queue_file.exists() and not any(
        state in ("waiting", "running") for _, state, _ in stored_queue(machine)),
        timeout, "the queue to finish")


def ready(machine, run):
    """The first connection check has reported the device connected."""
    wait_until(lambda: machine.site.gets, 30, what="the first connection check")
    wait_until(lambda: run.showing("CONNECTED"), 30, what="the window to show the device connected")


def ended_cleanly(run):
    status = run.wait(20)
    errors = run.errors()
    assert status == 0, errors[-3000:]
    assert not [word for word in ABORTS if word in errors], errors[-3000:]
    assert run.end() == []


def polls_passed(app, count):
    """Wait until the app's event loop has run `count` of its 250 ms polls:
    a timer set now for just after them fires only once theirs have (Tcl
    fires timers in the order they fall due), also under a modal dialog."""
    app.call("set", "::polls_probe", "0")
    app.call("after", str(250 * count + 100), "set ::polls_probe 1")
    wait_until(lambda: str(app.call("set", "::polls_probe")) == "1", 30,
               what=f"{count} polls of the app")


def test_a_queue_of_files_chosen_at_once(machine):
    """Five files in one choice; one removed, one moved up; the running job
    cancelled, so the next starts; a file deleted while it waits fails
    alone, and the last is still transcribed."""
    files = machine.files
    run = machine.start()
    ready(machine, run)
    roster = machine.roster
    run.set_creator(3)
    run.browse([files[name] for name in ("session", "young man", "cold hearted",
                                         "amiable woman", "amiable himself")])
    run.press("Transcribe recording")
    wait_until(lambda: [state for _, state, _ in stored_queue(machine)]
               == ["running", "waiting", "waiting", "waiting", "waiting"], 20,
               what="the first job to run")
    # queue rows stand at the top of the past jobs list
    wait_until(lambda: [values[-1] for _, values in run.rows()[1:5]]
               == ["queued 2 of 5", "queued 3 of 5", "queued 4 of 5", "queued 5 of 5"], 10,
               what="the queue in the list")
    watch(machine, run, lambda: worker_running(run), 600, "the worker")
    wait_until(lambda: any(text.startswith("Recording 1 of 5: ") for text in run.texts()), 10,
               what="the progress line naming the recording")

    run.select("young man")
    run.press("Remove")
    run.select("amiable woman")
    run.press("Move up")
    run.select("amiable himself")
    run.set_creator(4)
    run.press("Use chosen creator")
    wait_until(lambda: [name for name, _, _ in stored_queue(machine)] == [
        "session.wav", "amiable woman.wav", "cold hearted.wav", "amiable himself.wav"], 10,
        what="the new order")
    run.press("Cancel")
    wait_until(lambda: stored_queue(machine)[1][1] == "running", 120,
               what="the next job after the cancel")
    os.remove(files["cold hearted"])
    queue_finished(machine, run, 900)

    # what remains listed: the failure, with a clear message
    assert stored_queue(machine) == [
        ("cold hearted.wav", "failed",
         f"The recording is no longer at {files['cold hearted']}. It was moved or deleted "
         "after it was queued; choose it again to transcribe it.")]
    wait_until(lambda: any(values[-1] == "failed" and "cold hearted" in values[1]
                           for _, values in run.rows()), 10, what="the failure in the list")
    outcomes = job_outcomes(machine)
    assert sorted(outcomes) == ["amiable himself.wav", "amiable woman.wav"]
    check_transcribed(machine, outcomes, "amiable woman", roster[2]["id"])
    check_transcribed(machine, outcomes, "amiable himself", roster[3]["id"])
    assert sorted(os.listdir(machine.outbox)) == sorted(
        outcome["id"] + ".json" for outcome in outcomes.values())
    run.close()
    ended_cleanly(run)


def test_links_one_a_line_with_one_unsupported(machine):
    files = machine.files
    run = machine.start()
    ready(machine, run)
    run.set_creator(1)
    run.set_source("\n".join([files["young man"], "https://unsupported.example/council",
                              "  " + files["amiable himself"] + "  ", ""]))
    run.press("Transcribe recording")
    queue_finished(machine, run, 900)
    assert stored_queue(machine) == [("council", "failed", UNSUPPORTED)]
    outcomes = job_outcomes(machine)
    assert sorted(outcomes) == ["amiable himself.wav", "young man.wav"]
    roster_first = json.loads((machine.outbox / (outcomes["young man.wav"]["id"] + ".json"))
                              .read_text(encoding="utf-8"))["creator"]
    for name in ("young man", "amiable himself"):
        check_transcribed(machine, outcomes, name, roster_first)
    run.close()
    ended_cleanly(run)


def test_closed_mid_queue_continues_after_the_next_start(machine):
    files = machine.files
    names = ["young man", "amiable himself", "dashwood"]
    run = machine.start()
    ready(machine, run)
    run.set_creator(2)
    run.browse([files[name] for name in names])
    run.press("Transcribe recording")
    # the first job done, the second one's worker at work
    wait_until(lambda: [state for _, state, _ in stored_queue(machine)][:2]
               == ["done", "running"], 120, what="the second job")
    watch(machine, run, lambda: worker_running(run), 600, "the second job's worker")
    run.close()
    run.answer_question("yes")  # "Stop transcription?"
    ended_cleanly(run)
    assert [state for _, state, _ in stored_queue(machine)] == ["done", "running", "waiting"]
    first_done = job_outcomes(machine)
    assert list(first_done) == ["young man.wav"]

    again = machine.start()
    dialog = ".__tk__messagebox"
    wait_until(lambda: str(again.call("winfo", "exists", dialog)) == "1", 30,
               what="the confirmation")
    message = again.call(dialog + ".msg", "cget", "-text")
    assert message == CONTINUE.format(2)
    # nothing runs before the answer, however many polls pass
    polls_passed(again, 2)
    assert [state for _, state, _ in stored_queue(machine)] == ["done", "waiting", "waiting"]
    wait_until(lambda: [values[-1] for _, values in again.rows()[:2]] == [
        "waiting", "waiting"], 10, what="the restored queue in the list")
    again.answer_question("yes")
    queue_finished(machine, again, 900)
    assert stored_queue(machine) == []
    outcomes = job_outcomes(machine)
    assert sorted(outcomes) == sorted(os.path.basename(files[name]) for name in names)
    assert outcomes["young man.wav"]["id"] == first_done["young man.wav"]["id"]
    creator = outcomes["young man.wav"]["creator"]
    for name in names:
        check_transcribed(machine, outcomes, name, creator)
    # one outbox entry per job, none twice
    assert sorted(os.listdir(machine.outbox)) == sorted(
        outcome["id"] + ".json" for outcome in outcomes.values())
    again.close()
    ended_cleanly(again)
