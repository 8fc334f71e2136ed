"""A real Secret Service for tests: gnome-keyring-daemon on a private,
headless D-Bus session, its login keyring unlocked with a test password,
reached by `secret-tool` through DBUS_SESSION_BUS_ADDRESS."""

import os
import shutil
import subprocess
import time

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def _wait_for_name(env, name, process, log, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            with open(log, errors="replace") as file:
                raise RuntimeError(f"the secret store ended early: {file.read()}")
        answer = subprocess.run(
            ["dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
            env=env, capture_output=True, text=True)
        if "boolean true" in answer.stdout:
            return
        time.sleep(0.1)
    raise RuntimeError(f"{name} did not appear on the private session bus")


class SecretStore:
    """A gnome-keyring-daemon serving the Secret Service on a private,
    headless D-Bus session, its login keyring unlocked with a test password.
    The bus has no service folders, so nothing else is ever activated."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        for program in ("dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool"):
            if shutil.which(program) is None:
                raise RuntimeError(f"{program} is missing; run scripts/install-deps")
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as file:
            file.write(BUS_CONFIG.format(folder=folder))
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                     "--print-address=1"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.address = self.bus.stdout.readline().decode().strip()
        runtime = os.path.join(folder, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.data = os.path.join(folder, "data")
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, HOME=folder,
                        XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=self.data)
        self.env.pop("DISPLAY", None)
        self.log = os.path.join(folder, "keyring.log")
        with open(self.log, "wb") as log:
            self.keyring = subprocess.Popen(
                ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                env=self.env, stdin=subprocess.PIPE, stdout=log, stderr=log)
        self.keyring.stdin.write(b"quorvane-test-password")
        self.keyring.stdin.close()
        try:
            _wait_for_name(self.env, "org.freedesktop.secrets", self.keyring, self.log)
        except BaseException:
            self.stop()
            raise

    def lookup(self, *attributes):
        return subprocess.run(["secret-tool", "lookup", *attributes], env=self.env,
                              capture_output=True).stdout

    def keyring_bytes(self):
        blob = b""
        for folder, _, names in os.walk(self.data):
            for name in names:
                with open(os.path.join(folder, name), "rb") as file:
                    blob += file.read()
        return blob

    def stop(self):
        for process in (self.keyring, self.bus):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.bus.stdout.close()
