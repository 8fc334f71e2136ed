"""The start-up sequence against stand-in interpreters already in place:
what runs, with which arguments and environment, what is printed and written,
and how failures are reported."""

import os
import shutil
import subprocess
import sys
import zipfile

import pytest

from launcher_support import (COMPLETE, CREATING, DIGEST, INSTALLING, REPO, fixture_launcher, lines,
                              write_script)

PAYLOAD = os.path.join(REPO, "payload")

# A program planted where it must never be run from.
PLANTED = """#!{python} -I
import json, os, sys
with open(os.environ["PLANTED_LOG"], "a") as log:
    log.write(json.dumps(sys.argv) + "\\n")
"""


def failure_lines(machine, error, dialog=True):
    expected = ["Setup could not finish: " + error + ". Your original recordings have not been changed."]
    if dialog:
        expected += error.split("\n") + ["", "Details: " + machine.path("setup.log")]
    return expected


def test_up_to_date_start(machine):
    machine.install()
    os.makedirs(machine.path("app-1.4.0"))
    with open(machine.path("app-1.4.0", "app.py"), "w") as f:
        f.write("stale")
    with open(machine.path("setup.log"), "w") as f:
        f.write("earlier start\n")
    env = {"PYTHONUTF8": "0", "KEEP": "1", "STANDIN_READ_STDIN": "1"}
    result = machine.run(env=env, input=b"from the terminal")
    assert result.returncode == 0, result.stdout
    assert lines(result.stdout) == [COMPLETE]
    assert result.stderr == b""

    [call] = machine.calls()
    assert call["purpose"] == "app"
    assert call["argv"] == [machine.env_python, machine.path("app-1.4.0", "app.py")]
    assert call["env"][-2:] == ["PYTHONUTF8=1", "PYTHONNOUSERSITE=1"]
    assert "PYTHONUTF8=0" not in call["env"] and "KEEP=1" in call["env"]
    assert call["stdin"] == "from the terminal"
    assert call["cwd"] == os.getcwd()
    assert machine.browser_calls() == []

    # The payload is rewritten byte for byte, the log appended to.
    names = sorted(os.listdir(PAYLOAD))
    assert sorted(os.listdir(machine.path("app-1.4.0"))) == names
    for name in names:
        assert machine.read("app-1.4.0", name) == open(os.path.join(PAYLOAD, name), "rb").read()
    assert machine.read("setup.log") == b"earlier start\napp output\napp errors\n"


def test_marker_with_line_feed_is_not_current(machine):
    machine.install(marker=DIGEST + "\n")
    result = machine.run("-setup-only")
    assert lines(result.stdout) == [INSTALLING, COMPLETE]
    [pip] = machine.calls()
    assert pip["argv"] == [machine.env_python, "-m", "pip", "install", "--disable-pip-version-check",
                           "-r", machine.path("app-1.4.0", "requirements.txt")]
    assert machine.read("environment-31315", "ostrelle-dependencies.sha256") == DIGEST.encode()
    assert lines(machine.run("-setup-only").stdout) == [COMPLETE]
    assert len(machine.calls()) == 1


def test_missing_marker_opens_the_page_and_installs(machine):
    machine.install(marker=None)
    result = machine.run()
    assert result.returncode == 0
    assert lines(result.stdout) == [INSTALLING, COMPLETE]
    assert [c["purpose"] for c in machine.calls()] == ["pip", "app"]
    assert len(machine.browser_calls()) == 1


def test_missing_environment_with_current_marker(machine):
    machine.install(environment=False)
    result = machine.run("-self-test")
    assert result.returncode == 0
    assert lines(result.stdout) == [CREATING, COMPLETE]
    venv, app = machine.calls()
    assert venv["argv"] == [machine.runtime_python, "-m", "venv", machine.path("environment-31315")]
    assert venv["env"][-2:] == ["PYTHONUTF8=1", "PYTHONNOUSERSITE=1"]
    assert app["argv"] == [machine.env_python, machine.path("app-1.4.0", "app.py"), "--self-test"]
    assert machine.browser_calls() == []  # current marker: no page


def test_setup_only_prepares_without_app_or_page(machine):
    machine.install(environment=False, marker=None)
    result = machine.run("-setup-only")
    assert result.returncode == 0
    assert lines(result.stdout) == [CREATING, INSTALLING, COMPLETE]
    assert [c["purpose"] for c in machine.calls()] == ["venv", "pip"]
    assert machine.browser_calls() == []
    assert machine.read("setup.log") == b"venv output\nvenv errors\npip output\npip errors\n"


@pytest.mark.parametrize("args, env, error", [
    ([], {"STANDIN_APP_EXIT": "7"}, "exit status 7"),
    ([], {"STANDIN_APP_SIGNAL": "SIGKILL"}, "signal: killed"),
    (["-self-test"], {"STANDIN_APP_EXIT": "3"}, "exit status 3"),
    (["-self-test"], {"STANDIN_APP_SIGNAL": "SIGTERM"}, "signal: terminated"),
])
def test_application_failure(machine, args, env, error):
    machine.install()
    result = machine.run(*args, env=env)
    dialog = not args
    assert result.returncode == 1
    assert lines(result.stdout) == [COMPLETE] + failure_lines(machine, error, dialog)
    assert machine.read("last-error.txt") == error.encode()
    assert machine.mode("last-error.txt") == 0o600
    assert result.stderr == b""
    if dialog:
        assert machine.dialogs() == [["--error", "--text=" + error + "\n\nDetails: " + machine.path("setup.log")]]
    else:
        assert machine.dialogs() == []


@pytest.mark.parametrize("broken, args, error", [
    ("venv", ["-setup-only"], "environment setup failed; see {log}: exit status 4"),
    ("pip", ["-setup-only"], "speech engine setup failed; see {log}: exit status 4"),
    ("pip", [], "speech engine setup failed; see {log}: exit status 4"),
])
def test_setup_child_failure(machine, broken, args, error):
    machine.install(environment=False, marker=None)
    error = error.format(log=machine.path("setup.log"))
    result = machine.run(*args, env={"STANDIN_" + broken.upper() + "_EXIT": "4"})
    assert result.returncode == 1
    assert error.encode() == machine.read("last-error.txt")
    assert lines(result.stdout)[-len(failure_lines(machine, error, not args)):] == \
        failure_lines(machine, error, not args)
    assert not os.path.exists(machine.marker)
    assert "app" not in [c["purpose"] for c in machine.calls()]
    assert len(machine.dialogs()) == (0 if args else 1)


def test_last_error_survives_later_success(machine):
    machine.install()
    machine.run(env={"STANDIN_APP_EXIT": "2"})
    assert machine.run().returncode == 0
    assert machine.read("last-error.txt") == b"exit status 2"


def test_missing_zenity_changes_nothing_else(machine):
    machine.install()
    os.unlink(os.path.join(machine.bin, "zenity"))
    result = machine.run(env={"STANDIN_APP_EXIT": "5"})
    assert result.returncode == 1
    assert lines(result.stdout) == [COMPLETE] + failure_lines(machine, "exit status 5")
    assert machine.read("last-error.txt") == b"exit status 5"


@pytest.mark.parametrize("search_path", [":{bin}", "{bin}::", ".:{bin}", "here:{bin}"])
def test_desktop_programs_are_never_taken_from_the_working_folder(machine, tmp_path, search_path):
    """A zenity and an xdg-open planted in the folder the launcher starts from
    are not run through an empty or relative PATH entry, even where the real
    ones would not be found at all."""
    work = tmp_path / "work"
    planted = tmp_path / "planted.jsonl"
    for folder in (work, work / "here"):
        for name in ("zenity", "xdg-open"):
            write_script(str(folder / name), PLANTED)
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    machine.install(environment=False, marker=None)
    result = subprocess.run(
        [machine.launcher, "-runtime-root", machine.root],
        env=dict(machine.env, PATH=search_path.format(bin=empty), PLANTED_LOG=str(planted),
                 STANDIN_VENV_EXIT="4"),
        cwd=work, capture_output=True, timeout=60)
    assert result.returncode == 1
    error = "environment setup failed; see %s: exit status 4" % machine.path("setup.log")
    assert lines(result.stdout)[-2:] == failure_lines(machine, error)[-2:]
    assert not planted.exists(), planted.read_text()


@pytest.mark.parametrize("umask, folder, file", [(0o022, 0o700, 0o600), (0o222, 0o500, 0o400)])
def test_modes_under_umask(machine, umask, folder, file):
    if umask & 0o200 and os.geteuid() != 0:
        pytest.skip("a read-only folder stops a non-root launcher")
    machine.install(marker=None, environment=False)
    machine.run("-setup-only", umask=umask)
    assert machine.mode("app-1.4.0") == folder
    assert machine.mode("setup.log") == file
    assert machine.mode("app-1.4.0", "app.py") == file
    assert machine.mode("environment-31315", "ostrelle-dependencies.sha256") == file
    machine.run("-self-test", umask=umask, env={"STANDIN_APP_EXIT": "1"})
    assert machine.mode("last-error.txt") == file
    # A root that the launcher creates itself, with its missing parents and a
    # staging folder (the start then ends at the download, which this
    # fixture's manifest sends to a closed local port).
    machine.root = os.path.join(str(machine.tmp), "fresh", "a", "b")
    machine.launcher = fixture_launcher("upper-members")
    machine.run("-setup-only", umask=umask)
    for folder_path in [machine.tmp / "fresh", machine.tmp / "fresh" / "a", machine.root] + [
            os.path.join(machine.root, n) for n in os.listdir(machine.root) if n.startswith("runtime-setup-")]:
        assert os.stat(folder_path).st_mode & 0o777 == folder


def test_existing_entries_keep_their_mode(machine):
    machine.install()
    os.makedirs(machine.path("app-1.4.0"), mode=0o755)
    os.chmod(machine.path("app-1.4.0"), 0o755)
    open(machine.path("setup.log"), "w").close()
    os.chmod(machine.path("setup.log"), 0o644)
    assert machine.run("-setup-only").returncode == 0
    assert machine.mode("app-1.4.0") == 0o755
    assert machine.mode("setup.log") == 0o644


@pytest.mark.parametrize("fixture, ok, error", [
    ("no-platform", False, "this operating system or CPU is not supported"),
    ("case-key", False, "this operating system or CPU is not supported"),
    ("not-json", False, "invalid character 'l' looking for beginning of value"),
    ("upper-members", True, None),
])
def test_manifest_fixtures(fixture_machine, fixture, ok, error):
    machine = fixture_machine(fixture)
    machine.install()
    result = machine.run("-setup-only")
    if ok:
        assert result.returncode == 0
        assert lines(result.stdout) == [COMPLETE]
        return
    assert result.returncode == 1
    assert machine.read("last-error.txt").decode() == error
    assert lines(result.stdout)[0].startswith("Setup could not finish: " + error)
    assert os.path.isfile(machine.path("setup.log"))
    assert not os.path.exists(machine.path("app-1.4.0"))
    assert machine.dialogs() == []


def test_missing_runtime_goes_to_the_download_without_a_page(fixture_machine):
    # A current marker: the runtime is fetched again without any page; the
    # download's own error (the manifest names a closed local port) ends the start.
    machine = fixture_machine("upper-members")
    machine.install(runtime=False)
    result = machine.run("-self-test")
    assert result.returncode == 1
    assert lines(result.stdout)[0] == "Downloading the verified portable runtime…"
    assert machine.browser_calls() == []
    staging = [n for n in os.listdir(machine.root) if n.startswith("runtime-setup-")]
    assert len(staging) == 1 and staging[0][len("runtime-setup-"):].isdigit()
    assert machine.mode(staging[0]) == 0o700
    assert machine.calls() == []


def _probe_wheel(folder):
    """A pure-Python wheel that pip can install with no network."""
    path = os.path.join(folder, "quorvane_probe-1.0-py3-none-any.whl")
    files = {
        "quorvane_probe.py": "VALUE = 42\n",
        "quorvane_probe-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: quorvane-probe\nVersion: 1.0\n",
        "quorvane_probe-1.0.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    import base64
    import hashlib
    record = []
    with zipfile.ZipFile(path, "w") as wheel:
        for name, text in files.items():
            wheel.writestr(name, text)
            digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=")
            record.append("%s,sha256=%s,%d" % (name, digest.decode(), len(text)))
        record.append("quorvane_probe-1.0.dist-info/RECORD,,")
        wheel.writestr("quorvane_probe-1.0.dist-info/RECORD", "\n".join(record) + "\n")
    return path


@pytest.mark.slow
def test_real_venv_and_offline_pip(fixture_machine, tmp_path):
    python = shutil.which("python3", path="/usr/bin:/bin") or sys.executable
    machine = fixture_machine("offline")
    os.makedirs(os.path.dirname(machine.runtime_python))
    os.symlink(os.path.realpath(python), machine.runtime_python)
    env = {"QUORVANE_TEST_WHEEL": _probe_wheel(str(tmp_path)), "PIP_NO_INDEX": "1"}
    result = machine.run("-setup-only", env=env, timeout=300)
    assert result.returncode == 0, machine.read("setup.log").decode()
    assert lines(result.stdout) == [CREATING, INSTALLING, COMPLETE]
    assert os.path.isfile(machine.env_python)
    result = machine.run("-self-test", env=env)
    assert result.returncode == 0
    assert lines(result.stdout) == [COMPLETE]
    assert machine.read("setup.log").decode().endswith("probe 42\n")


@pytest.mark.parametrize("target_exists", [True, False])
def test_environment_interpreter_link_is_followed(machine, target_exists):
    machine.install(environment=False)
    os.makedirs(os.path.dirname(machine.env_python))
    target = machine.runtime_python if target_exists else machine.path("nowhere", "python")
    os.symlink(target, machine.env_python)
    result = machine.run("-setup-only")
    assert result.returncode == (0 if target_exists else 1)
    purposes = [c["purpose"] for c in machine.calls()]
    if target_exists:
        assert purposes == [] and lines(result.stdout) == [COMPLETE]
    else:
        # A dangling link counts as missing: venv runs (and, as the stand-in
        # cannot write through the link's missing folder, fails).
        assert purposes == ["venv"] and lines(result.stdout)[0] == CREATING
