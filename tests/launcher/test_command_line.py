"""The launcher's options, version line, help, parse errors and root choice,
run as a user would."""

import os

import pytest

from launcher_support import COMPLETE, lines

USAGE = (
    "Usage of {}:\n"
    "  -runtime-root string\n    \tApp data location (testing)\n"
    "  -self-test\n    \tVerify desktop controls\n"
    "  -setup-only\n    \tPrepare runtime without opening the app\n"
    "  -version\n    \tShow version\n"
)


def test_version_does_nothing_else(machine):
    result = machine.run("-setup-only", "--version", "-self-test=false")
    assert result.returncode == 0
    assert result.stdout == b"Quorvane Transcriber 1.4.0 linux/amd64\n"
    assert result.stderr == b""
    assert not os.path.exists(machine.root)


@pytest.mark.parametrize("args, status, first_line", [
    (["--help"], 0, None),
    (["-h", "-nope"], 0, None),
    (["-version", "-nope"], 2, "flag provided but not defined: -nope"),
    (["-runtime-root"], 2, "flag needs an argument: -runtime-root"),
    (["-setup-only=maybe"], 2, 'invalid boolean value "maybe" for -setup-only: parse error'),
    (["---version"], 2, "bad flag syntax: ---version"),
])
def test_help_and_parse_errors(machine, args, status, first_line):
    result = machine.run(*args, root=False)
    assert result.returncode == status
    assert result.stdout == b""
    usage = USAGE.format(machine.launcher)
    expected = usage if first_line is None else first_line + "\n" + usage
    assert result.stderr.decode() == expected


def test_setup_only_then_separate_false_stays_on(machine):
    machine.install()
    result = machine.run("-setup-only", "false", "-nope")
    assert result.returncode == 0
    assert lines(result.stdout) == [COMPLETE]
    assert machine.calls() == []  # the application did not start


@pytest.mark.parametrize("env, message", [
    ({"XDG_CONFIG_HOME": "relative/config"}, "path in $XDG_CONFIG_HOME is relative"),
    ({"XDG_CONFIG_HOME": "", "HOME": ""}, "neither $XDG_CONFIG_HOME nor $HOME are defined"),
])
def test_undeterminable_configuration_folder(machine, env, message):
    result = machine.run("-setup-only", env=env, root=False)
    assert result.returncode == 1
    assert result.stdout.decode() == message + "\n"
    assert result.stderr == b""
    assert machine.dialogs() == []


def test_runtime_root_ignores_configuration_variables(machine):
    machine.install()
    result = machine.run("-setup-only", env={"XDG_CONFIG_HOME": "relative", "HOME": ""})
    assert result.returncode == 0
    assert os.path.isfile(machine.path("setup.log"))


def test_empty_runtime_root_means_default(machine, tmp_path):
    config = tmp_path / "config"
    machine.root = str(config / "Quorvane Transcriber Native")
    machine.install()
    result = machine.run("-runtime-root=", "-setup-only", root=False,
                         env={"XDG_CONFIG_HOME": str(config)})
    assert result.returncode == 0
    assert os.path.isfile(machine.path("setup.log"))


def _prepare(folder, kind):
    if kind == "folder":
        os.makedirs(folder)
    elif kind == "link":
        os.makedirs(folder + "-target")
        os.symlink(folder + "-target", folder)
    elif kind == "file":
        open(folder, "w").close()


@pytest.mark.parametrize("current, former, chosen", [
    (None, "folder", "former"),
    (None, "link", "former"),
    (None, "file", "current"),
    ("folder", "folder", "current"),
    (None, None, "current"),
])
def test_former_root(machine, tmp_path, current, former, chosen):
    config = str(tmp_path / "config")
    os.makedirs(config)
    paths = {"current": os.path.join(config, "Quorvane Transcriber Native"),
             "former": os.path.join(config, "Ostrelle Transcriber Native")}
    _prepare(paths["current"], current)
    _prepare(paths["former"], former)
    machine.root = paths[chosen]
    machine.install()
    result = machine.run("-setup-only", root=False, env={"XDG_CONFIG_HOME": config})
    assert result.returncode == 0, result.stdout
    assert os.path.isfile(os.path.join(paths[chosen], "setup.log"))
    if chosen == "former":
        assert not os.path.lexists(paths["current"])


def test_plain_file_at_the_root(machine):
    open(machine.root, "w").close()
    result = machine.run()
    error = "mkdir {}: not a directory".format(machine.root)
    assert result.returncode == 1
    assert lines(result.stdout) == [
        "Setup could not finish: " + error + ". Your original recordings have not been changed.",
        error, "", "Details: " + machine.root + "/setup.log",
    ]
    assert machine.dialogs() == [["--error", "--text=" + error + "\n\nDetails: " + machine.root + "/setup.log"]]
    assert open(machine.root).read() == ""

