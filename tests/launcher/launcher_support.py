"""Runs of the built launcher against a scratch launcher root, with stand-in
interpreters, a stand-in browser opener and a stand-in dialog program that
record how they were called."""

import hashlib
import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

from launcher_build import build

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QUORVANE_BUILD_DIR", os.path.join(REPO, "build"))
RELEASE = os.path.join(BUILD, "quorvane-transcriber")
TOOLS = os.path.join(REPO, "tools")
FIXTURES = os.path.join(BUILD, "tests", "launcher")
REQUIREMENTS = open(os.path.join(REPO, "payload", "requirements.txt"), "rb").read()
DIGEST = hashlib.sha256(REQUIREMENTS).hexdigest()

COMPLETE = "Setup complete. Your desktop app is ready; you can close this setup page."
INSTALLING = "Installing the free speech engine. This can take several minutes…"
CREATING = "Creating the app environment…"
DOWNLOADING = "Downloading the verified portable runtime…"

# One interpreter stand-in serves as runtime interpreter (venv creates the
# environment interpreter as a copy of it), pip and application. Each call
# appends one JSON line to $STANDIN_LOG.
STANDIN = textwrap.dedent('''\
    #!{python} -I
    import json, os, shutil, signal, sys, urllib.request
    sys.path.insert(0, {tools!r})
    from waiting import wait_until

    def env(name):
        return os.environ.get(name, "")

    args = sys.argv[1:]
    if args[:2] == ["-m", "venv"]:
        purpose = "venv"
    elif args[:2] == ["-m", "pip"]:
        purpose = "pip"
    else:
        purpose = "app"
    record = {{
        "purpose": purpose,
        "argv": sys.argv,
        "env": [e.decode("utf-8", "replace")
                for e in open("/proc/self/environ", "rb").read().split(b"\\0") if e],
        "cwd": os.getcwd(),
    }}
    if env("STANDIN_PROBE_PAGE"):
        wait_until(lambda: os.path.exists(env("STANDIN_PAGE_URL_FILE")), 10,
                   what="the page address from the browser stand-in")
        url = open(env("STANDIN_PAGE_URL_FILE")).read()
        record["status"] = urllib.request.urlopen(url + "/status", timeout=5).read().decode("utf-8")
    if purpose == "app" and env("STANDIN_READ_STDIN"):
        record["stdin"] = sys.stdin.read()
    with open(env("STANDIN_LOG"), "a") as log:
        log.write(json.dumps(record) + "\\n")
    print(purpose, "output", flush=True)
    print(purpose, "errors", file=sys.stderr, flush=True)
    if purpose == "venv" and not env("STANDIN_VENV_EXIT"):
        os.makedirs(os.path.join(args[2], "bin"), exist_ok=True)
        shutil.copy(sys.argv[0], os.path.join(args[2], "bin", "python"))
    if purpose == "app" and env("STANDIN_APP_WAIT"):
        wait_until(lambda: os.path.exists(env("STANDIN_APP_WAIT")), 300,
                   what="the test to let the app end")
    if purpose == "app" and env("STANDIN_APP_SIGNAL"):
        os.kill(os.getpid(), getattr(signal, env("STANDIN_APP_SIGNAL")))
    sys.exit(int(env("STANDIN_" + purpose.upper() + "_EXIT") or 0))
''')

XDG_OPEN = textwrap.dedent('''\
    #!{python} -I
    import json, os, sys
    target = os.environ["STANDIN_PAGE_URL_FILE"]
    streams = [os.readlink("/proc/self/fd/%d" % fd) for fd in (0, 1, 2)]
    with open(target + ".calls", "a") as calls:
        calls.write(json.dumps({{"argv": sys.argv[1:], "streams": streams}}) + "\\n")
    with open(target + ".tmp", "w") as f:
        f.write(sys.argv[1])
    os.rename(target + ".tmp", target)
''')

ZENITY = textwrap.dedent('''\
    #!{python} -I
    import json, os, sys
    with open(os.environ["STANDIN_ZENITY_LOG"], "a") as log:
        log.write(json.dumps(sys.argv[1:]) + "\\n")
    print("zenity was here", file=sys.stderr)
''')


def write_script(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text.format(python=sys.executable, tools=TOOLS))
    os.chmod(path, 0o755)


@pytest.fixture(scope="session")
def built():
    """The release launcher and the fixture launchers, built when missing or stale."""
    build()
    return RELEASE


def fixture_launcher(name):
    return os.path.join(FIXTURES, "quorvane-fixture-" + name)


class Machine:
    """A scratch user: launcher root, stand-in programs on PATH, and helpers
    to run the launcher and read what the stand-ins recorded."""

    def __init__(self, tmp_path, launcher):
        self.tmp = tmp_path
        self.launcher = launcher
        self.root = str(tmp_path / "root")
        self.bin = str(tmp_path / "bin")
        self.calls_file = str(tmp_path / "calls.jsonl")
        self.zenity_file = str(tmp_path / "zenity.jsonl")
        self.url_file = str(tmp_path / "page-url")
        write_script(os.path.join(self.bin, "xdg-open"), XDG_OPEN)
        write_script(os.path.join(self.bin, "zenity"), ZENITY)
        self.env = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "HOME": str(tmp_path / "home"),
            "STANDIN_LOG": self.calls_file,
            "STANDIN_ZENITY_LOG": self.zenity_file,
            "STANDIN_PAGE_URL_FILE": self.url_file,
        }

    def path(self, *names):
        return os.path.join(self.root, *names)

    @property
    def runtime_python(self):
        return self.path("runtime-31315", "python", "bin", "python3")

    @property
    def env_python(self):
        return self.path("environment-31315", "bin", "python")

    @property
    def marker(self):
        return self.path("environment-31315", "ostrelle-dependencies.sha256")

    def install(self, runtime=True, environment=True, marker=DIGEST):
        """Puts stand-in interpreters (and a marker) where a finished setup leaves them."""
        if runtime:
            write_script(self.runtime_python, STANDIN)
        if environment:
            write_script(self.env_python, STANDIN)
        if marker is not None:
            os.makedirs(os.path.dirname(self.marker), exist_ok=True)
            with open(self.marker, "wb") as f:
                f.write(marker.encode() if isinstance(marker, str) else marker)

    def run(self, *args, env=None, root=True, input=None, umask=None, timeout=60):
        argv = [self.launcher]
        if root:
            argv += ["-runtime-root", self.root]
        argv += list(args)
        full_env = dict(self.env, **(env or {}))
        return subprocess.run(
            argv, env=full_env, input=input, capture_output=True, timeout=timeout,
            preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)

    def calls(self):
        if not os.path.exists(self.calls_file):
            return []
        with open(self.calls_file) as f:
            return [json.loads(line) for line in f]

    def dialogs(self):
        if not os.path.exists(self.zenity_file):
            return []
        with open(self.zenity_file) as f:
            return [json.loads(line) for line in f]

    def browser_calls(self):
        if not os.path.exists(self.url_file + ".calls"):
            return []
        with open(self.url_file + ".calls") as f:
            return [json.loads(line) for line in f]

    def read(self, *names):
        with open(self.path(*names), "rb") as f:
            return f.read()

    def mode(self, *names):
        return stat.S_IMODE(os.stat(self.path(*names)).st_mode)


@pytest.fixture
def machine(tmp_path, built):
    return Machine(tmp_path, built)


@pytest.fixture
def fixture_machine(tmp_path, built):
    """Factory: a Machine whose launcher carries the fixture payload `name`."""
    return lambda name: Machine(tmp_path, fixture_launcher(name))


def lines(text):
    return text.decode("utf-8").splitlines()
