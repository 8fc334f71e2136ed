"""The device token: sealed in a real secret store (gnome-keyring in a
private D-Bus session), the legacy plain file, no store at all, connecting;
the macOS and Windows seals with their system calls replaced."""

import ctypes
import hashlib
import os
import re
import stat
import subprocess
import sys

import pytest

from newsconn_support import TOKEN

NO_STORE = "No secret store is available to keep the newsroom device token safe."


@pytest.fixture
def browser(news, monkeypatch):
    opened = []
    monkeypatch.setattr(news, "open_page", opened.append)
    return opened


@pytest.fixture
def commands(monkeypatch):
    """Every command line that the code under test starts."""
    seen = []
    real = subprocess.Popen

    def start(arguments, *args, **kwargs):
        seen.append(list(arguments))
        return real(arguments, *args, **kwargs)

    monkeypatch.setattr(subprocess, "Popen", start)
    return seen


def test_created_token_lives_only_in_the_secret_store(news, secret_store_here, commands):
    value = news.token(create=True)
    assert re.fullmatch(r"[0-9a-f]{64}", value)
    with open(news.SECRET, "rb") as file:
        content = file.read()
    match = re.fullmatch(rb"secret-service:([0-9a-f]{32})", content)
    assert match, content
    assert value.encode() not in content
    assert stat.S_IMODE(os.stat(news.SECRET).st_mode) == 0o600
    assert secret_store_here.lookup("application", "quorvane-transcriber", "item",
                                    "news-device-token", "reference",
                                    match[1].decode()) == value.encode()
    assert value.encode() not in secret_store_here.keyring_bytes()
    assert commands and all(value not in argument for command in commands
                            for argument in command)
    # Read back from the store; asking again never makes a second token.
    assert news.token() == value
    assert news.token(create=True) == value
    with open(news.SECRET, "rb") as file:
        assert file.read() == content


def test_token_absent_without_create(news, secret_store_here):
    assert news.token() is None
    assert not os.path.exists(news.SECRET)


def test_connect_twice_opens_the_same_page_with_the_same_code(news, secret_store_here, browser):
    first = news.connect()
    second = news.connect()
    fingerprint = hashlib.sha256(news.token().encode("ascii")).hexdigest()
    assert first == second == fingerprint[:8].upper()
    assert browser == [news.SITE + "/connect?device=" + fingerprint] * 2


def test_legacy_plain_token_file_is_used_unchanged(news, plain_token, browser, monkeypatch,
                                                   tmp_path):
    # No secret store is reachable: a plain file must not need one.
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", f"unix:path={tmp_path}/no-bus")
    assert news.token() == TOKEN
    assert news.connect() == hashlib.sha256(TOKEN.encode()).hexdigest()[:8].upper()
    with open(news.SECRET) as file:
        assert file.read() == TOKEN


@pytest.mark.parametrize("where", ["no-bus", "no-secret-tool"])
def test_no_secret_store_fails_connect_and_leaves_no_file(news, browser, monkeypatch, tmp_path,
                                                          where):
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", f"unix:path={tmp_path}/no-bus")
    if where == "no-secret-tool":
        monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError) as failure:
        news.connect()
    assert str(failure.value).startswith(NO_STORE)
    assert "libsecret-tools" in str(failure.value)
    assert browser == []
    assert not os.path.exists(news.SECRET)
    assert news.token() is None


@pytest.mark.parametrize("content, reason", [
    (b"secret-service:" + b"0" * 32,
     "The newsroom device token is missing from your secret store."),
    (b"", "The newsroom device token file news-device.secret is in a form this app cannot read."),
    (b"secret-serv", "The newsroom device token file news-device.secret is in a form this app "
                     "cannot read."),
    (TOKEN.encode() + b"\n",
     "The newsroom device token file news-device.secret is in a form this app cannot read."),
    (b"keychain:" + b"0" * 32,
     "The newsroom device token file news-device.secret is in a form this app cannot read."),
])
def test_unreadable_token_file_is_set_aside_and_connect_works_again(news, secret_store_here,
                                                                    browser, content, reason):
    with open(news.SECRET, "wb") as file:
        file.write(content)
    with pytest.raises(RuntimeError) as failure:
        news.connected()
    assert str(failure.value).startswith(f"The newsroom device token could not be read ({reason}")
    assert "news-device.secret.unreadable-1" in str(failure.value)
    assert not os.path.exists(news.SECRET)
    with open(news.SECRET + ".unreadable-1", "rb") as file:
        assert file.read() == content  # kept, byte for byte
    assert news.connected() is False  # no token now: nothing to ask the website
    code = news.connect()
    assert browser == [news.SITE + "/connect?device="
                       + hashlib.sha256(news.token().encode()).hexdigest()]
    assert code == browser[0][-64:][:8].upper()


def test_unreadable_file_met_by_connect_is_set_aside_and_replaced(news, secret_store_here,
                                                                  browser):
    with open(news.SECRET, "wb") as file:
        file.write(b"")
    with open(news.SECRET + ".unreadable-1", "wb") as file:
        file.write(b"set aside earlier")
    news.connect()
    assert len(browser) == 1
    assert re.fullmatch(rb"secret-service:[0-9a-f]{32}", open(news.SECRET, "rb").read())
    assert open(news.SECRET + ".unreadable-1", "rb").read() == b"set aside earlier"
    assert open(news.SECRET + ".unreadable-2", "rb").read() == b""


def test_unreachable_store_keeps_the_token_file(news, secret_store_here, monkeypatch, tmp_path):
    news.token(create=True)
    content = open(news.SECRET, "rb").read()
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", f"unix:path={tmp_path}/no-bus")
    with pytest.raises(RuntimeError, match="^The secret store that keeps the newsroom device "
                                           "token cannot be reached"):
        news.connect()
    assert open(news.SECRET, "rb").read() == content
    assert not os.path.exists(news.SECRET + ".unreadable-1")


def test_token_file_made_by_someone_else_meanwhile_is_never_overwritten(news, secret_store_here,
                                                                       monkeypatch):
    sealing = news.protect

    def seal_while_another_process_connects(data, decrypt=False):
        sealed = sealing(data, decrypt)
        with open(news.SECRET, "w") as file:
            file.write(TOKEN)
        return sealed

    with monkeypatch.context() as patch:
        patch.setattr(news, "protect", seal_while_another_process_connects)
        with pytest.raises(FileExistsError):
            news.connect()
    with open(news.SECRET) as file:
        assert file.read() == TOKEN
    assert [name for name in os.listdir(os.path.dirname(news.SECRET))
            if name.endswith(".tmp")] == []


# --- macOS: the login keychain through `security` ---------------------------------

class Security:
    """Stands in for the `security` program: interactive commands arrive on
    standard input; find-generic-password prints the stored password."""

    def __init__(self):
        self.items = {}
        self.calls = []
        self.broken = False

    def run(self, arguments, input=None, **kwargs):
        self.calls.append((list(arguments), input))
        if arguments[:2] == ["security", "-i"]:
            words = input.decode().split()
            assert words[0] == "add-generic-password" and words[-1] == "login.keychain"
            options = dict(zip(words[1:-1:2], words[2:-1:2]))
            if not self.broken:
                self.items[(options["-a"], options["-s"])] = options["-w"].encode()
            return subprocess.CompletedProcess(arguments, 0, b"security> ", b"")
        assert arguments[:2] == ["security", "find-generic-password"]
        assert arguments[-2:] == ["-w", "login.keychain"]
        options = dict(zip(arguments[2:-2:2], arguments[3:-2:2]))
        password = self.items.get((options["-a"], options["-s"]))
        if password is None:
            return subprocess.CompletedProcess(arguments, 44, b"",
                                               b"The specified item could not be found.\n")
        return subprocess.CompletedProcess(arguments, 0, password + b"\n", b"")


@pytest.fixture
def macos(news, monkeypatch):
    security = Security()
    monkeypatch.setattr(news.sys, "platform", "darwin")
    monkeypatch.setattr(news, "_run_store",
                        lambda arguments, data=None, missing=None: security.run(arguments, data))
    return security


def test_keychain_keeps_the_token_off_the_command_line(news, macos):
    value = news.token(create=True)
    with open(news.SECRET, "rb") as file:
        content = file.read()
    match = re.fullmatch(rb"keychain:([0-9a-f]{32})", content)
    assert match and value.encode() not in content
    assert macos.items == {(match[1].decode(), "quorvane-transcriber.news-device"): value.encode()}
    assert all(value not in argument for arguments, _ in macos.calls for argument in arguments)
    assert news.token() == value


def test_keychain_that_did_not_store_fails_and_leaves_no_file(news, macos):
    macos.broken = True
    with pytest.raises(RuntimeError, match="^The login keychain could not keep"):
        news.token(create=True)
    assert not os.path.exists(news.SECRET)


def test_keychain_item_gone(news, macos):
    with open(news.SECRET, "wb") as file:
        file.write(b"keychain:" + b"1" * 32)
    with pytest.raises(RuntimeError, match="^The newsroom device token could not be read from "
                                           "the login keychain"):
        news.token()


def test_keychain_accepts_legacy_plain_file(news, macos, plain_token):
    assert news.token() == plain_token
    assert macos.calls == []


# --- Windows: the per-user data-protection service ----------------------------------

class DataProtection:
    """Stands in for crypt32 and kernel32: seals by reversing the bytes and
    tags them, hands out buffers as the system would and records LocalFree."""

    TAG = b"DPAPI:"

    def __init__(self):
        self.calls = []
        self.buffers = {}
        self.freed = []
        self.fail = False
        self.crypt32 = type("crypt32", (), {})()
        self.crypt32.CryptProtectData = self.protect
        self.crypt32.CryptUnprotectData = self.unprotect
        self.kernel32 = type("kernel32", (), {})()
        self.kernel32.LocalFree = self.local_free

    def _answer(self, blob_in, blob_out, transform):
        data = ctypes.string_at(blob_in._obj.pbData, blob_in._obj.cbData)
        result = None if self.fail else transform(data)
        if result is None:
            return 0
        buffer = ctypes.create_string_buffer(result, len(result))
        self.buffers[ctypes.addressof(buffer)] = buffer
        out = blob_out._obj
        out.cbData = len(result)
        out.pbData = ctypes.cast(buffer, type(out.pbData))
        return 1

    def protect(self, blob_in, description, entropy, reserved, prompt, flags, blob_out):
        self.calls.append(("protect", description.value, entropy, reserved, prompt, flags))
        return self._answer(blob_in, blob_out, lambda data: self.TAG + data[::-1])

    def unprotect(self, blob_in, description, entropy, reserved, prompt, flags, blob_out):
        self.calls.append(("unprotect", description, entropy, reserved, prompt, flags))

        def open_seal(data):
            return data[len(self.TAG):][::-1] if data.startswith(self.TAG) else None
        return self._answer(blob_in, blob_out, open_seal)

    def local_free(self, pointer):
        self.freed.append(ctypes.cast(pointer, ctypes.c_void_p).value)
        return None


@pytest.fixture
def windows(news, monkeypatch):
    system = DataProtection()
    windll = type("windll", (), {"crypt32": system.crypt32, "kernel32": system.kernel32})()
    monkeypatch.setattr(ctypes, "windll", windll, raising=False)
    monkeypatch.setattr(ctypes, "WinError", lambda: OSError(5, "Access is denied."),
                        raising=False)
    monkeypatch.setattr(news.sys, "platform", "win32")
    return system


def test_windows_seal_and_unseal_with_the_system_calls(news, windows):
    value = news.token(create=True)
    with open(news.SECRET, "rb") as file:
        content = file.read()
    assert content == DataProtection.TAG + value.encode()[::-1]
    assert news.token() == value
    assert windows.calls == [("protect", "Ostrelle news device", None, None, None, 1),
                             ("unprotect", None, None, None, None, 1)]
    # Each result buffer that the system handed out was released, once.
    assert sorted(windows.freed) == sorted(windows.buffers)


def test_windows_failure_raises_the_system_error_and_frees_nothing(news, windows):
    windows.fail = True
    with pytest.raises(OSError, match="Access is denied."):
        news.token(create=True)
    assert windows.freed == []
    assert not os.path.exists(news.SECRET)


def test_windows_sets_aside_a_file_it_cannot_unseal(news, windows, plain_token):
    with pytest.raises(RuntimeError, match=r"^The newsroom device token could not be read "
                                           r"\(\[Errno 5\] Access is denied.\)"):
        news.token()
    assert [call[0] for call in windows.calls] == ["unprotect"]
    assert windows.freed == []
    assert open(news.SECRET + ".unreadable-1").read() == plain_token


# --- A kill at any step of the token write ---------------------------------------

KILLED_WRITER = """
import os, signal, sys
import news_upload

step = sys.argv[1]
protect, mkstemp, fsync, link = (news_upload.protect, news_upload.engine.tempfile.mkstemp,
                                 os.fsync, os.link)


def die():
    os.kill(os.getpid(), signal.SIGKILL)


def sealing(data, decrypt=False):
    sealed = protect(data, decrypt)
    if step == "sealed" and not decrypt:
        die()
    return sealed


def making(*args, **kwargs):
    made = mkstemp(*args, **kwargs)
    if step == "sibling made":
        die()
    return made


def syncing(descriptor):
    if step == "sibling written":
        die()
    fsync(descriptor)


def linking(source, target):
    if step == "sibling complete":
        die()
    link(source, target)
    if step == "in place":
        die()


news_upload.protect = sealing
news_upload.engine.tempfile.mkstemp = making
os.fsync, os.link = syncing, linking
news_upload.token(create=True)
"""

NEXT_START = """
import news_upload
news_upload.open_page = print
print(news_upload.connect())
"""


@pytest.mark.parametrize("step", ["sealed", "sibling made", "sibling written",
                                  "sibling complete", "in place"])
def test_killed_token_write_never_blocks_the_next_connect(secret_store_here, tmp_path, step):
    payload = os.path.dirname(os.path.abspath(sys.modules["news_upload"].__file__))
    env = dict(os.environ, LOCALAPPDATA=str(tmp_path))
    killed = subprocess.run([sys.executable, "-c", KILLED_WRITER, step], cwd=payload, env=env,
                            capture_output=True)
    assert killed.returncode == -9, killed.stderr
    secret = tmp_path / "Quorvane Transcriber" / "news-device.secret"
    # never an empty or partial token file: none at all, or a whole one
    kept = secret.read_bytes() if secret.exists() else None
    assert kept is None or re.fullmatch(rb"secret-service:[0-9a-f]{32}", kept)
    assert (kept is not None) == (step == "in place")

    started = subprocess.run([sys.executable, "-c", NEXT_START], cwd=payload, env=env,
                             capture_output=True, text=True)
    assert started.returncode == 0, started.stderr
    url, code = started.stdout.split()
    fingerprint = url.rsplit("=", 1)[1]
    assert code == fingerprint[:8].upper()
    if kept is not None:
        assert secret.read_bytes() == kept  # the token written before the kill is used
    reference = re.fullmatch(rb"secret-service:([0-9a-f]{32})", secret.read_bytes())[1]
    value = secret_store_here.lookup("application", "quorvane-transcriber", "item",
                                "news-device-token", "reference", reference.decode())
    assert hashlib.sha256(value).hexdigest() == fingerprint
