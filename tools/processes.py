"""Live processes as the kernel lists them, for tests that check what a
program started and left behind (also after its children were handed to
init)."""

import os

# Fields of /proc/PID/stat after the command name: state, parent, group, session.
STATE, PARENT, GROUP, SESSION = 0, 1, 2, 3


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, or None when the
    process is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stream:
            return stream.read().rsplit(b")", 1)[1].split()
    except OSError:
        return None


def alive(pid):
    """Whether process `pid` exists and is not a zombie."""
    fields = stat_fields(pid)
    return fields is not None and fields[STATE] != b"Z"


def live_processes():
    """(pid, stat fields after the name, command line) of every process that
    is not a zombie."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        fields = stat_fields(pid)
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as stream:
                command = stream.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if fields is not None and fields[STATE] != b"Z":
            yield int(pid), fields, command


def members(field, value):
    """(pid, command line) of the live processes whose `field` is `value`."""
    return [(pid, command) for pid, fields, command in live_processes()
            if int(fields[field]) == value]
