"""The entry script: the self-test that the launcher requests, the command
line, and finding Tcl/Tk from inside a virtual environment."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import tkinter

import pytest

from desktop_support import REPO, make_roster

import app

PAYLOAD = os.path.join(REPO, "payload")
PASS_LINE = "PASS: desktop UI starts; dropdown contains 40 unique supported creators.\n"


def payload_copy(folder, roster):
    """The payload as the launcher writes it out, with the given roster."""
    target = os.path.join(folder, "app-1.4.0")
    shutil.copytree(PAYLOAD, target, ignore=shutil.ignore_patterns("__pycache__"))
    with open(os.path.join(target, "creators.json"), "w", encoding="utf-8") as file:
        json.dump(roster, file, ensure_ascii=False)
    return target


def run_app(python, payload, folder, *arguments, **environment):
    env = dict(os.environ, LOCALAPPDATA=os.path.join(folder, "appdata"),
               PYTHONUTF8="1", PYTHONNOUSERSITE="1", **environment)
    return subprocess.run([python, os.path.join(payload, "app.py"), *arguments],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=env, timeout=120)


def with_repeated_id():
    roster = make_roster()
    roster[7]["id"] = roster[6]["id"]
    return roster


@pytest.mark.parametrize("roster, status", [
    (make_roster(40), 0),
    (make_roster(39), 1),
    (make_roster(41), 1),
    (with_repeated_id(), 1),
])
def test_self_test(xvfb, tmp_path, roster, status):
    payload = payload_copy(str(tmp_path), roster)
    result = run_app(sys.executable, payload, str(tmp_path), "--self-test")
    assert result.returncode == status, result.stderr
    if status == 0:
        assert result.stdout == PASS_LINE
        assert result.stderr == ""
    else:
        assert result.stdout == ""
        assert "AssertionError" in result.stderr
    # loading the modules still created the private data root
    assert os.path.isdir(os.path.join(str(tmp_path), "appdata", "Quorvane Transcriber"))


@pytest.mark.parametrize("arguments", [["--bogus"], ["extra"], ["--self-test", "x"]])
def test_other_arguments_are_refused_with_usage(tmp_path, arguments):
    payload = payload_copy(str(tmp_path), make_roster())
    result = run_app(sys.executable, payload, str(tmp_path), *arguments)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: ")
    assert result.stdout == ""


# --- Tcl/Tk from inside a virtual environment ---------------------------------

def fake_runtime(folder, layout="lib"):
    for name, landmark in (("tcl" + tkinter.TclVersion.__str__(), "init.tcl"),
                           ("tk" + tkinter.TkVersion.__str__(), "tk.tcl")):
        os.makedirs(os.path.join(folder, layout, name))
        open(os.path.join(folder, layout, name, landmark), "w").close()


@pytest.mark.parametrize("layout", ["lib", "tcl"])
def test_libraries_of_base_runtime_are_used_when_unset(monkeypatch, tmp_path, layout):
    fake_runtime(str(tmp_path), layout)
    monkeypatch.setattr(sys, "base_prefix", str(tmp_path))
    environ = {}
    app.find_tcl_libraries(environ)
    assert environ == {
        "TCL_LIBRARY": os.path.join(str(tmp_path), layout, f"tcl{tkinter.TclVersion}"),
        "TK_LIBRARY": os.path.join(str(tmp_path), layout, f"tk{tkinter.TkVersion}"),
    }


def test_set_variables_and_missing_libraries_are_left_alone(monkeypatch, tmp_path):
    fake_runtime(str(tmp_path))
    monkeypatch.setattr(sys, "base_prefix", str(tmp_path))
    environ = {"TCL_LIBRARY": "/opt/tcl"}
    app.find_tcl_libraries(environ)
    assert environ["TCL_LIBRARY"] == "/opt/tcl"
    assert environ["TK_LIBRARY"].endswith(f"tk{tkinter.TkVersion}")

    monkeypatch.setattr(sys, "base_prefix", str(tmp_path / "elsewhere"))
    environ = {}
    app.find_tcl_libraries(environ)
    assert environ == {}


# A relocatable runtime (as the launcher installs) keeps Tcl's and Tk's
# libraries under its own prefix, where Tcl finds them from the base
# interpreter but not from a virtual environment. The machine's Python uses
# the system's libraries instead; inside a private mount namespace this
# script hides those and lends the base prefix a lib/tcl8.x and lib/tk8.x,
# which recreates that layout exactly, then runs the given command.
NAMESPACE = textwrap.dedent("""\
    set -eu
    work=$1; lib=$2; tcl=$3; tk=$4; shift 4
    mkdir -p "$work/original" "$work/lib" "$work/empty"
    cp -rL "$tcl" "$work/lib/$(basename "$tcl")"
    cp -rL "$tk" "$work/lib/$(basename "$tk")"
    mount --bind "$lib" "$work/original"
    for entry in "$work/original"/*; do ln -s "$entry" "$work/lib/"; done
    mount --bind "$work/lib" "$lib"
    mount --bind "$work/empty" "$tcl"
    mount --bind "$work/empty" "$tk"
    exec "$@"
""")


def namespaces_work():
    if shutil.which("unshare") is None or os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(not namespaces_work(), reason="needs root and mount namespaces")
def test_window_starts_from_a_venv_of_a_relocated_runtime(xvfb, tmp_path):
    root = tkinter.Tk()
    try:
        tcl = root.tk.eval("set tcl_library")
        tk = root.tk.eval("set tk_library")
    finally:
        root.destroy()
    base = sys.base_prefix
    base_python = os.path.join(base, "bin", "python%d.%d" % sys.version_info[:2])
    venv = tmp_path / "env" / "venv"
    subprocess.run([base_python, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    payload = payload_copy(str(tmp_path), make_roster())
    script = tmp_path / "namespace.sh"
    script.write_text(NAMESPACE)

    def isolated(number, *command):
        work = tmp_path / f"mounts{number}"
        return subprocess.run(
            ["unshare", "-m", "--propagation", "private", "bash", str(script), str(work),
             os.path.join(base, "lib"), tcl, tk, *command],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
            env=dict(os.environ, LOCALAPPDATA=str(tmp_path / "appdata")))

    start_tk = "import tkinter; tkinter.Tk().destroy()"
    # the failure being guarded against: the base interpreter finds its
    # libraries, the same interpreter in a venv does not
    assert isolated(1, base_python, "-c", start_tk).returncode == 0
    plain = isolated(2, python, "-c", start_tk)
    assert plain.returncode == 1
    assert "Can't find a usable init.tcl" in plain.stderr

    result = isolated(3, python, os.path.join(payload, "app.py"), "--self-test")
    assert result.returncode == 0, result.stderr
    assert result.stdout == PASS_LINE


def test_shipped_payload_passes_self_test(xvfb, tmp_path):
    result = run_app(sys.executable, PAYLOAD, str(tmp_path), "--self-test")
    assert result.returncode == 0, result.stderr
    assert result.stdout == PASS_LINE
