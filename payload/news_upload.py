"""Newsroom connection: the device token, the submission outbox and the
upload passes that rewrite queued transcripts and post them for review."""

import datetime
import email.utils
import errno
import hashlib
import ipaddress
import json
import os
import re
import secrets
import stat
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import webbrowser

import engine
import rewrite

HERE = os.path.dirname(os.path.realpath(__file__))

# The newsroom has no public address yet; the reserved ".example" name keeps
# a build without the setting from ever reaching somebody else's server.
DEFAULT_SITE = "https://newsroom.quorvane.example"
# 1.3.1, not the app's 1.4.0: newsrooms see the upload client's own version, unchanged since then.
USER_AGENT = "Quorvane-Transcriber/1.3.1"
TIMEOUT = 45

_LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
_SITE_PATTERN = re.compile(
    rf"https://(?P<host>{_LABEL}(?:\.{_LABEL})*|\[[0-9A-Fa-f:.]+\])(?::(?P<port>[0-9]{{1,5}}))?")


def _site(value):
    """Check a newsroom base address: "https://" and a host (with an
    optional port), nothing after it, not even a slash."""
    if not value:
        return DEFAULT_SITE
    match = _SITE_PATTERN.fullmatch(value)
    valid = match is not None
    if valid and match["host"].startswith("["):
        try:
            ipaddress.IPv6Address(match["host"][1:-1])
        except ValueError:
            valid = False
    if valid and match["port"] is not None:
        valid = 0 < int(match["port"]) < 65536
    if not valid:
        raise ValueError(
            "QUORVANE_NEWSROOM_URL must be \"https://\" followed by the newsroom's host name "
            f"(and optionally a port), with no path and no trailing slash; it is {value!r}.")
    return value


SITE = _site(os.environ.get("QUORVANE_NEWSROOM_URL"))
SECRET = os.path.join(engine.ROOT, "news-device.secret")
OUTBOX = os.path.join(engine.ROOT, "news-outbox")
os.makedirs(OUTBOX, exist_ok=True)
LOCK = threading.Lock()

SUBMISSIONS = "/api/v1/submissions"
NOT_CONNECTED = "Connect the app through website sign-in first."
EXPIRED = "Connection expired or was revoked. Reconnect through website sign-in."
FAILED = "Submission failed."
FAILED_NOT_JSON = "Submission failed; the local transcript remains saved."
BUSY = "Uploads already in progress."
NOTHING_SENT = "Connected. Transcripts are AI-rewritten before private admin review."
SENT = " draft(s) sent for administrator review."
NO_CREATOR = "Choose the supported creator this recording comes from."
SET_ASIDE = ("{count} queued transcript(s) can never be sent as they are and were set aside, "
             "unchanged, in {folder}.")
NEEDS_CREATOR = ("\"{title}\" waits for its creator, who is no longer in the list: choose one "
                 "in the creator list and press Retry writing / uploads.")

# Why an entry was set aside, as the past jobs list shows it after
# "set aside: ".
ASIDE_NOT_REGULAR = "not a regular file"
ASIDE_LINK = "a symbolic link"
ASIDE_FIFO = "a FIFO"
ASIDE_TOO_LARGE = "over 64 MiB"
ASIDE_NOT_SUBMISSION = "not a JSON submission"
ASIDE_NOT_ITS_NAME = "its clientId is not its file name"
ASIDE_NO_SEGMENTS = "its transcript has no segments of text to write a story from"
ASIDE_NO_SPEECH = "no speech in its transcript, so no news story can be written"
ASIDE_REWRITE = "the local news writer cannot use it: {}"
ASIDE_REFUSED = "refused by the website ({status}): {message}"
ASIDE_UNKNOWN = "the website could never accept it"
NOT_SET_ASIDE = "This transcript is not set aside."
QUEUED_ALREADY = "This transcript is in the outbox already."

# The website's answers that no retry of the same entry can change: a
# malformed or invalid submission, or one too large for it. Any other error
# status (401, 403, 429, a server error, a redirect) stops the pass instead.
_REFUSED_FOR_GOOD = (400, 413, 422)

# Far above the largest entry the app makes (a 24-hour transcript at its
# most segments with every review mark); anything bigger is not ours.
ENTRY_LIMIT = 64 * 1024 * 1024
# Inside the outbox; never listed by a pass, since its name lacks ".json".
REJECTED = "rejected"
# How long to hold back posts after the website asked for a pause without
# saying how long.
RETRY_LATER = 60

# Entries that wait for a creator, as found by the latest pass, and when
# posting may resume after the website asked to wait (with its sentence).
_WAITING_LOCK = threading.Lock()
_waiting = []
_resume_at = [0.0, ""]


# --- Sealing the device token -------------------------------------------------
#
# The token file never holds the token itself. On Windows it holds the token
# sealed by the user's data-protection service. Elsewhere the token lives in
# the user's secret store and the file holds only a reference to it:
#
#   secret-service:<32 hex digits>  (Linux and other Unix: Secret Service,
#                                    attributes application, item, reference)
#   keychain:<32 hex digits>        (macOS: login keychain, the digits are the
#                                    account of the item of KEYCHAIN_SERVICE)
#
# A file from before sealing, exactly the 64 hex digits of the token, is read
# as it is.

_PLAIN_TOKEN = re.compile(rb"[0-9A-Fa-f]{64}")
_TOKEN = re.compile(r"[0-9a-f]{64}")
_SECRET_SERVICE = re.compile(rb"secret-service:([0-9a-f]{32})")
_KEYCHAIN = re.compile(rb"keychain:([0-9a-f]{32})")
SECRET_ATTRIBUTES = ["application", "quorvane-transcriber", "item", "news-device-token"]
SECRET_LABEL = "Quorvane Transcriber newsroom device"
KEYCHAIN_SERVICE = "quorvane-transcriber.news-device"
STORE_TIMEOUT = 120

NO_SECRET_STORE = (
    "No secret store is available to keep the newsroom device token safe. Install GNOME Keyring "
    "or KWallet and the secret-tool program (package libsecret-tools), start and unlock it in "
    "your desktop session, then connect again.")
SECRET_STORE_UNREACHABLE = (
    "The secret store that keeps the newsroom device token cannot be reached. Start and unlock "
    "GNOME Keyring or KWallet in your desktop session, then retry.")
SECRET_MISSING = "The newsroom device token is missing from your secret store."
UNKNOWN_TOKEN_FILE = (
    "The newsroom device token file news-device.secret is in a form this app cannot read.")
NO_KEYCHAIN = (
    "The login keychain could not keep the newsroom device token. Unlock the login keychain in "
    "Keychain Access, then connect again.")
TOKEN_SET_ASIDE = (
    "The newsroom device token could not be read ({reason}) and its file was set aside as "
    "{name} in the app's data folder. Choose Connect for news review to connect this "
    "computer again.")
KEYCHAIN_UNREADABLE = (
    "The newsroom device token could not be read from the login keychain. Unlock the login "
    "keychain in Keychain Access, then retry.")


def protect(data, decrypt=False):
    """Seal the token's bytes for the current user, or unseal the content of
    the token file."""
    if sys.platform == "win32":
        return _data_protection(data, decrypt)
    if decrypt and _PLAIN_TOKEN.fullmatch(data):
        return data
    if sys.platform == "darwin":
        return _keychain(data, decrypt)
    return _secret_service(data, decrypt)


def _data_protection(data, decrypt):
    import ctypes
    from ctypes import wintypes

    class DataBlob(ctypes.Structure):
        _fields_ = [("cbData", wintypes.DWORD), ("pbData", ctypes.POINTER(ctypes.c_char))]

    buffer = ctypes.create_string_buffer(bytes(data), len(data))
    source = DataBlob(len(data), ctypes.cast(buffer, ctypes.POINTER(ctypes.c_char)))
    result = DataBlob()
    crypt32 = ctypes.windll.crypt32
    no_ui = 1
    if decrypt:
        ok = crypt32.CryptUnprotectData(ctypes.byref(source), None, None, None, None, no_ui,
                                        ctypes.byref(result))
    else:
        description = ctypes.c_wchar_p("Ostrelle news device")
        ok = crypt32.CryptProtectData(ctypes.byref(source), description, None, None, None, no_ui,
                                      ctypes.byref(result))
    if not ok:
        raise ctypes.WinError()
    try:
        return ctypes.string_at(result.pbData, result.cbData)
    finally:
        ctypes.windll.kernel32.LocalFree(result.pbData)


# Set when the window closes: a secret store program still waiting (for an
# unlock prompt, say) is ended rather than left behind.
_STOPPING = threading.Event()


def stop_waiting():
    """End every wait for a secret store program, now and from now on."""
    _STOPPING.set()


def _run_store(arguments, data=None, missing=NO_SECRET_STORE):
    """Run a secret store's command-line program; secrets travel only
    through its standard streams, never through its arguments."""
    try:
        process = subprocess.Popen(arguments, stdin=subprocess.PIPE if data is not None
                                   else subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except FileNotFoundError:
        raise RuntimeError(missing) from None
    deadline = time.monotonic() + STORE_TIMEOUT
    pending = data
    try:
        while True:
            try:
                stdout, stderr = process.communicate(pending, timeout=0.2)
                break
            except subprocess.TimeoutExpired:
                pending = None  # handed over already; communicate goes on with it
            if _STOPPING.is_set() or time.monotonic() > deadline:
                raise RuntimeError(SECRET_STORE_UNREACHABLE)
    finally:
        if process.poll() is None:
            process.kill()
            # Waited for, but its pipes are not read to their end: whatever
            # it started may still hold them open.
            process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
    return subprocess.CompletedProcess(arguments, process.returncode, stdout, stderr)


def _details(message, result):
    reason = result.stderr.decode("utf-8", "replace").strip()
    return f"{message} ({reason})" if reason else message


def _secret_service(data, decrypt):
    if decrypt:
        match = _SECRET_SERVICE.fullmatch(data)
        if match is None:
            raise RuntimeError(UNKNOWN_TOKEN_FILE)
        result = _run_store(["secret-tool", "lookup", *SECRET_ATTRIBUTES,
                             "reference", match[1].decode("ascii")])
        if result.returncode != 0 and result.stderr.strip():
            raise RuntimeError(_details(SECRET_STORE_UNREACHABLE, result))
        if result.returncode != 0 or not result.stdout:
            raise RuntimeError(SECRET_MISSING)
        return result.stdout
    reference = secrets.token_hex(16)
    result = _run_store(["secret-tool", "store", "--label=" + SECRET_LABEL, *SECRET_ATTRIBUTES,
                         "reference", reference], data)
    if result.returncode != 0:
        raise RuntimeError(_details(NO_SECRET_STORE, result))
    return b"secret-service:" + reference.encode("ascii")


def _keychain(data, decrypt):
    if decrypt:
        match = _KEYCHAIN.fullmatch(data)
        if match is None:
            raise RuntimeError(UNKNOWN_TOKEN_FILE)
        return _keychain_read(match[1].decode("ascii"))
    # `security` takes a password only as an argument; its interactive mode
    # reads the command from standard input, so the token never shows up
    # in the process list. Only a plain token may be embedded in that line.
    value = data.decode("ascii", "replace")
    if not _TOKEN.fullmatch(value):
        raise ValueError("Only a device token can be kept in the login keychain.")
    account = secrets.token_hex(16)
    command = (f"add-generic-password -a {account} -s {KEYCHAIN_SERVICE} -w {value} "
               "login.keychain\n")
    result = _run_store(["security", "-i"], command.encode("ascii"), missing=NO_KEYCHAIN)
    # The interactive mode's status does not tell whether its command
    # worked; reading the item back is the proof that it was stored.
    if result.returncode != 0:
        raise RuntimeError(_details(NO_KEYCHAIN, result))
    try:
        stored = _keychain_read(account)
    except RuntimeError:
        raise RuntimeError(NO_KEYCHAIN) from None
    if stored != data:
        raise RuntimeError(NO_KEYCHAIN)
    return b"keychain:" + account.encode("ascii")


def _keychain_read(account):
    result = _run_store(["security", "find-generic-password", "-a", account, "-s", KEYCHAIN_SERVICE,
                         "-w", "login.keychain"], missing=KEYCHAIN_UNREADABLE)
    if result.returncode != 0 or not result.stdout.strip():
        raise RuntimeError(KEYCHAIN_UNREADABLE)
    return result.stdout.rstrip(b"\r\n")


class Unreadable(RuntimeError):
    """The token file holds nothing that can be turned back into a token:
    it is empty or cut short, in an unknown form, or refers to a secret
    that the store no longer has."""


def _unseal(content):
    """The token held by the content of a token file."""
    try:
        value = protect(content, decrypt=True)
    except RuntimeError as error:
        if str(error).startswith((UNKNOWN_TOKEN_FILE, SECRET_MISSING)):
            raise Unreadable(str(error)) from None
        raise
    except OSError as error:
        if sys.platform == "win32":  # the data-protection service refused it
            raise Unreadable(str(error)) from None
        raise
    try:
        text = value.decode("utf-8")
    except UnicodeDecodeError:
        raise Unreadable(UNKNOWN_TOKEN_FILE) from None
    if not _TOKEN.fullmatch(text.lower()):
        raise Unreadable(UNKNOWN_TOKEN_FILE)
    return text


def _set_token_file_aside():
    """Move an unreadable token file out of the way, keeping it; return the
    name it now has."""
    for number in range(1, 1000):
        aside = f"{SECRET}.unreadable-{number}"
        try:
            # A hard link never replaces an earlier file set aside.
            os.link(SECRET, aside)
        except FileExistsError:
            continue
        os.remove(SECRET)
        return os.path.basename(aside)
    raise RuntimeError(UNKNOWN_TOKEN_FILE)


def _write_token_file(sealed):
    """Put the sealed token into place whole, never over an existing token
    file. A kill at any moment leaves either no token file or a complete
    one."""
    engine.write_whole(SECRET, sealed, replace=False)


def _sweep_siblings():
    """Remove private siblings left by a write that was killed midway."""
    folder = os.path.dirname(SECRET)
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if name.startswith("news-device.") and name.endswith(".tmp"):
            path = os.path.join(folder, name)
            try:
                if time.time() - os.lstat(path).st_mtime > 60:
                    os.remove(path)
            except OSError:
                pass


def token(create=False):
    """The device token, made on first use when `create` is true; None when
    there is none and none is to be made.

    A token file that cannot be turned back into a token is set aside under
    a new name (kept, never deleted). Asked to create, a fresh token then
    takes its place at once; otherwise the failure says what happened."""
    try:
        with open(SECRET, "rb") as file:
            content = file.read()
    except FileNotFoundError:
        content = None
    if content is not None:
        try:
            return _unseal(content)
        except Unreadable as error:
            aside = _set_token_file_aside()
            if not create:
                raise RuntimeError(TOKEN_SET_ASIDE.format(name=aside, reason=error)) from None
    if not create:
        return None
    _sweep_siblings()
    value = secrets.token_hex(32)
    _write_token_file(protect(value.encode("ascii")))
    return value


# --- Website --------------------------------------------------------------------

class NoRedirect(urllib.request.HTTPRedirectHandler):
    """Refuses every redirect; the redirect answer then counts as an error
    status, so the bearer token never follows it anywhere."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None

    def http_error_302(self, req, fp, code, msg, headers):
        return None

    http_error_301 = http_error_303 = http_error_307 = http_error_308 = http_error_302


def open_page(url):
    """Open `url` in the user's default browser without waiting for it. A
    browser started by its command line is reaped on a thread of its own,
    so that it never lingers as a zombie of the app."""
    try:
        browser = webbrowser.get()
    except webbrowser.Error:
        return
    if isinstance(browser, webbrowser.GenericBrowser):
        command = [browser.name] + [argument.replace("%s", url) for argument in browser.args]
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, close_fds=True,
                                       start_new_session=True)
        except OSError:
            return
        threading.Thread(target=process.wait, daemon=True, name="browser").start()
    else:
        browser.open(url)


def connect():
    """Open the connection page for this device and return its device code."""
    fingerprint = hashlib.sha256(token(create=True).encode("ascii")).hexdigest()
    open_page(SITE + "/connect?device=" + fingerprint)
    return fingerprint[:8].upper()


def request(path, payload=None):
    """GET `path` of the website, or POST `payload` to it, and return the
    decoded JSON answer."""
    value = token()
    if value is None:
        raise RuntimeError(NOT_CONNECTED)
    body = None if payload is None else json.dumps(payload, ensure_ascii=False).encode("utf-8")
    headers = {
        "User-Agent": USER_AGENT,
        "Authorization": "Bearer " + value,
        "Content-Type": "application/json",
    }
    outgoing = urllib.request.Request(SITE + path, data=body, headers=headers,
                                      method="GET" if body is None else "POST")
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(outgoing, timeout=TIMEOUT) as answer:
            return json.loads(answer.read())
    except urllib.error.HTTPError as error:
        with error:
            if error.code == 401:
                raise Refused(EXPIRED, 401) from None
            raise Refused(_error_message(error), error.code,
                          _retry_after(error.headers.get("Retry-After"))) from None


class Refused(RuntimeError):
    """The website answered with an error status; the message is its
    sentence for the user."""

    def __init__(self, message, status, retry_after=None):
        super().__init__(message)
        self.status = status
        self.retry_after = retry_after


def _retry_after(value):
    """Seconds to wait from a Retry-After header (seconds or an HTTP date),
    held to between one second and one day; None without a usable value."""
    if not value:
        return None
    value = value.strip()
    if value.isdigit():
        seconds = int(value)
    else:
        try:
            when = email.utils.parsedate_to_datetime(value)
        except (TypeError, ValueError):
            return None
        if when.tzinfo is None:
            return None
        seconds = (when - datetime.datetime.now(datetime.timezone.utc)).total_seconds()
    return min(max(seconds, 1), 86400)


def _error_message(error):
    try:
        body = json.loads(error.read())
    except Exception:
        return FAILED_NOT_JSON
    if not isinstance(body, dict):
        return FAILED_NOT_JSON
    message = body.get("error")
    return message if isinstance(message, str) and message.strip() else FAILED


def connected():
    """Whether the website reports this device as approved."""
    if token() is None:
        return False
    answer = request(SUBMISSIONS)
    return isinstance(answer, dict) and answer.get("connected", False) is True


# --- Outbox -----------------------------------------------------------------------

def _write_entry(path, entry):
    """Write an outbox entry (or a record beside one) whole: a reader sees
    the old file or the new one, never a part of it. The sibling it is
    written into ends in ".tmp", so no pass takes it for an entry."""
    engine.write_whole(path, json.dumps(entry, ensure_ascii=False).encode("utf-8"))


def _outbox_path(job_id):
    """The outbox file of a job id; only ever a file directly in the outbox."""
    if (not isinstance(job_id, str) or not job_id or job_id in (".", "..") or "\0" in job_id
            or os.path.basename(job_id) != job_id
            or (os.path.altsep and os.path.altsep in job_id)):
        raise ValueError(f"Not an outbox entry: {job_id!r}")
    return os.path.join(OUTBOX, job_id + ".json")


def enqueue(result, job_id, creator):
    """Queue a transcript for the next upload pass."""
    transcript = dict(result)
    source = transcript.get("source")
    if not (isinstance(source, str) and source.startswith("https://")):
        # Never send a path of the user's file system.
        transcript["source"] = "local recording"
    entry = {"clientId": job_id, "creator": creator["id"], "transcript": transcript}
    with engine.saving("The news submission", OUTBOX):
        _write_entry(_outbox_path(job_id), entry)


def _roster():
    with open(os.path.join(HERE, "creators.json"), encoding="utf-8") as file:
        return json.load(file)


def _creator(creator_id, roster=None):
    if roster is None:
        roster = _roster()
    return next((record for record in roster if record.get("id") == creator_id), None)


def sent_records():
    """The folder that keeps what the website accepted, one small record per
    job (its article and when), so the window can show the story sent from a
    transcript. Beside the outbox, not in it: the outbox holds only what is
    still to be sent."""
    return os.path.join(os.path.dirname(OUTBOX), "news-sent")


def _remember_sent(job_id, entry):
    """Keep the article that the website accepted for this job and the time.
    Named by the outbox file, never by the entry's content. Only the window
    reads it, so a record that cannot be written does not fail the pass."""
    record = {"clientId": job_id,
              "sentAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
              "article": entry.get("article")}
    try:
        os.makedirs(sent_records(), mode=0o700, exist_ok=True)
        _write_entry(os.path.join(sent_records(), job_id + ".json"), record)
    except OSError:
        pass


class NeverSendable(Exception):
    """An outbox entry that no retry can ever send; the message is the
    reason, kept beside the entry once it is set aside."""


def _read_entry(path):
    """The submission in the outbox file at `path`. Only a regular file is
    read, without following a symbolic link and without waiting on a FIFO,
    and only up to ENTRY_LIMIT bytes."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None  # sent or set aside by another copy of the app meanwhile
    if stat.S_ISLNK(info.st_mode):
        raise NeverSendable(ASIDE_LINK)
    if stat.S_ISFIFO(info.st_mode):
        raise NeverSendable(ASIDE_FIFO)
    if not stat.S_ISREG(info.st_mode):
        raise NeverSendable(ASIDE_NOT_REGULAR)
    flags = (os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
             | getattr(os, "O_BINARY", 0))
    try:
        descriptor = os.open(path, flags)
    except FileNotFoundError:
        return None
    except OSError as error:
        # Replaced by something else since the look above.
        if error.errno == errno.ELOOP:
            raise NeverSendable(ASIDE_LINK) from None
        if error.errno in (errno.ENXIO, errno.EISDIR):
            raise NeverSendable(ASIDE_NOT_REGULAR) from None
        raise
    with os.fdopen(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
            raise NeverSendable(ASIDE_NOT_REGULAR)
        data = file.read(ENTRY_LIMIT + 1)
    if len(data) > ENTRY_LIMIT:
        raise NeverSendable(ASIDE_TOO_LARGE)
    try:
        entry = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise NeverSendable(ASIDE_NOT_SUBMISSION) from None
    if not (isinstance(entry, dict) and isinstance(entry.get("clientId"), str)
            and isinstance(entry.get("creator"), str)
            and isinstance(entry.get("transcript"), dict)):
        raise NeverSendable(ASIDE_NOT_SUBMISSION)
    return entry


def _rewritable(transcript):
    """Refuse, before the inference slot is even asked for, a transcript the
    local rewrite can never turn into a story: segments that are not texts,
    or no word of speech in any of them."""
    segments = transcript.get("segments")
    if segments is None:
        segments = []
    if not (isinstance(segments, list)
            and all(isinstance(segment, dict) and isinstance(segment.get("text"), str)
                    for segment in segments)):
        raise NeverSendable(ASIDE_NO_SEGMENTS)
    if not any(segment["text"].strip() for segment in segments):
        raise NeverSendable(ASIDE_NO_SPEECH)


# --- One job's entry: where it stands, replacing it ------------------------------

# Where a job's submission stands (`entry_state`); None when it is in
# neither place: never queued, or set aside.
ENTRY_SENT = "sent"          # the website accepted it; a record of that is kept
ENTRY_WAITING = "waiting"    # in the outbox, for the next upload pass
WAITING_FOR_UPLOAD = "Waiting for the current upload to finish"


def entry_path(job_id):
    """The outbox file of a job's waiting entry."""
    return _outbox_path(job_id)


def sent_record_path(job_id):
    """The record of what the website accepted for a job."""
    return os.path.join(sent_records(), os.path.basename(_outbox_path(job_id)))


def entry_state(job_id):
    """ENTRY_SENT, ENTRY_WAITING or None (see above)."""
    if os.path.exists(sent_record_path(job_id)):
        return ENTRY_SENT
    if os.path.exists(entry_path(job_id)):
        return ENTRY_WAITING
    return None


def waiting_jobs():
    """The job ids of the entries in the outbox, in the order a pass takes
    them."""
    try:
        names = os.listdir(OUTBOX)
    except OSError:
        return []
    return sorted(name[:-len(".json")] for name in names if name.endswith(".json"))


def _take_lock(lease):
    """Wait for the outbox's lock: a pass holds it while it writes stories.
    The wait shows in `lease` and can be cancelled through it."""
    waiting = False
    while not LOCK.acquire(timeout=0.5):
        if not waiting:
            lease.message = WAITING_FOR_UPLOAD
            waiting = True
        lease.check()


def replace_entry(job_id, result, creator, had_segments, lease=engine.NULL_LEASE,
                  alongside=None):
    """Put a job's new transcript `result` where its old one waits in the
    outbox. What was sent stays sent; a transcript without segments takes a
    waiting entry out; one whose old transcript had none (and so was never
    queued) now goes the way every transcript goes, for `creator`.

    It happens under the outbox's lock, so an upload pass neither sends the
    old transcript meanwhile nor writes its story back over the new entry;
    `alongside`, when given, runs under the same lock first (the caller's
    own files that change together with the entry). A pass holds the lock
    while it writes stories; the wait can be cancelled through `lease`."""
    _take_lock(lease)
    try:
        if alongside is not None:
            alongside()
        state = entry_state(job_id)
        if state == ENTRY_SENT:
            return
        if is_held(job_id):
            # Held for the reporter's check: it stays held, with the new
            # transcript, or goes when there is nothing left to send.
            if result["segments"]:
                replace_unsent(result, job_id, creator["id"] if creator else None)
            else:
                os.remove(os.path.join(held_folder(), job_id + ".json"))
            return
        if not result["segments"]:
            if state == ENTRY_WAITING:
                os.remove(entry_path(job_id))
        elif creator is not None and (state == ENTRY_WAITING or not had_segments):
            enqueue(result, job_id, creator)
    finally:
        LOCK.release()


# --- Entries set aside ------------------------------------------------------------
#
# "rejected" holds each entry that no retry can send, moved there unchanged
# (or with the article an earlier pass wrote) under its outbox name, or that
# name followed by ".<n>" when an earlier entry of that name is kept there
# already. Beside it, "<that name>.reason" holds why, as JSON:
#   {"entry": outbox file name, "reason": sentence, "setAsideAt": UTC time}
# Entries themselves never end in ".reason", so the two never mix up.

REASON_SUFFIX = ".reason"
_ASIDE_NAME = re.compile(r"(?P<stem>.+)\.json(?:\.(?P<number>[1-9][0-9]{0,8}))?")


def rejected_folder():
    return os.path.join(OUTBOX, REJECTED)


def reason_path(aside):
    return os.path.join(rejected_folder(), aside + REASON_SUFFIX)


def _set_aside(name, reason):
    """Move an outbox entry, whatever it is, into the "rejected" folder and
    write its reason beside it; an entry set aside earlier under the same
    name is kept. Returns the name it has there."""
    folder = rejected_folder()
    os.makedirs(folder, mode=0o700, exist_ok=True)
    aside = name
    number = 1
    while os.path.lexists(os.path.join(folder, aside)) or os.path.lexists(reason_path(aside)):
        aside = f"{name}.{number}"
        number += 1
    os.rename(os.path.join(OUTBOX, name), os.path.join(folder, aside))
    record = {"entry": name, "reason": reason,
              "setAsideAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
    try:
        _write_entry(reason_path(aside), record)
    except OSError:
        pass  # the entry is aside already; without its reason it reads as ASIDE_UNKNOWN
    return aside


def set_aside_entries():
    """{outbox name without ".json": name in "rejected"} of the entries set
    aside, each the one set aside last under that name."""
    try:
        names = os.listdir(rejected_folder())
    except OSError:
        return {}
    latest = {}
    for name in names:
        match = _ASIDE_NAME.fullmatch(name)
        if match is None:
            continue
        number = int(match["number"] or 0)
        known = latest.get(match["stem"])
        if known is None or number > known[0]:
            latest[match["stem"]] = (number, name)
    return {stem: name for stem, (_number, name) in latest.items()}


def set_aside_reason(aside, record=None):
    """Why the entry named `aside` in "rejected" was set aside. `record` is
    the content of its reason file when the caller read it already."""
    if record is None:
        try:
            with open(reason_path(aside), encoding="utf-8") as file:
                record = json.load(file)
        except (OSError, ValueError):
            record = None
    reason = record.get("reason") if isinstance(record, dict) else None
    return reason if isinstance(reason, str) and reason.strip() else ASIDE_UNKNOWN


def send_again(job_id):
    """Move the entry of `job_id` set aside last back into the outbox, where
    the next upload pass sends it like any queued transcript, and remove its
    reason. Only a name listed in "rejected" is ever moved."""
    aside = set_aside_entries().get(job_id)
    if aside is None:
        raise RuntimeError(NOT_SET_ASIDE)
    # `job_id` is a key of the listing, so this is a plain name in the outbox.
    target = os.path.join(OUTBOX, job_id + ".json")
    if os.path.lexists(target):
        raise RuntimeError(QUEUED_ALREADY)
    os.rename(os.path.join(rejected_folder(), aside), target)
    try:
        os.remove(reason_path(aside))
    except FileNotFoundError:
        pass


# --- Upload passes ----------------------------------------------------------------

def _title(entry, job_id):
    title = entry["transcript"].get("title")
    return title if isinstance(title, str) and title.strip() else job_id


def needs_creator():
    """The queued transcripts whose creator the roster no longer lists, as
    (job id, title) pairs in outbox order, the job id being the outbox file's
    name without ".json"; they wait for the user to choose a creator
    (`choose_creator`)."""
    with _WAITING_LOCK:
        return list(_waiting)


def choose_creator(job_id, creator_id):
    """Give a queued transcript the creator the user chose; an article
    written for the former creator is dropped, so the next pass writes it
    again for this one. The entry is found by its file name alone."""
    if _creator(creator_id) is None:
        raise RuntimeError(NO_CREATOR)
    path = _outbox_path(job_id)
    try:
        entry = _read_entry(path)
    except NeverSendable:
        return  # the next pass sets it aside
    if entry is None:
        return
    entry["creator"] = creator_id
    entry.pop("article", None)
    _write_entry(path, entry)
    with _WAITING_LOCK:
        _waiting[:] = [item for item in _waiting if item[0] != job_id]


def _posted(entry):
    """The submission as it goes to the website: the entry without its
    segments' word times. The rewrite reads them from the outbox entry to
    time the story's quotations; the website locates quotations by segment.
    Words as objects would take a 24-hour transcript to about 20 MiB and a
    million members, past what the website takes; without them it stays
    where it was."""
    transcript = entry.get("transcript")
    segments = transcript.get("segments") if isinstance(transcript, dict) else None
    if not isinstance(segments, list) or not any(
            isinstance(segment, dict) and "words" in segment for segment in segments):
        return entry
    posted = dict(entry)
    posted["transcript"] = dict(transcript, segments=[
        {key: value for key, value in segment.items() if key != "words"}
        if isinstance(segment, dict) else segment for segment in segments])
    return posted


def _deferred():
    """The website's sentence while it asked to wait before the next post."""
    with _WAITING_LOCK:
        if time.monotonic() < _resume_at[0]:
            return _resume_at[1]
    return None


def flush(lease=engine.NULL_LEASE, writing=None):
    """Rewrite and send every queued submission, oldest file name first.

    The first failure that a later pass may get past (network, the
    website's server errors and pauses, the rewrite engine) ends the pass
    and leaves the rest queued; the error's `entry` names the outbox entry
    (its file name without ".json") it stopped at. An entry that no retry
    can send is set aside into "rejected" with its reason and the pass goes
    on; so does one whose creator the roster no longer lists, which waits
    for the user to choose one.

    `writing(job_id)` is told the job whose story is being written before
    the rewrite starts, and `writing(None)` once it has ended, however it
    ended; it runs on the pass's thread."""
    if not LOCK.acquire(blocking=False):
        return BUSY
    try:
        waiting_sentence = _deferred()
        if waiting_sentence is not None:
            raise RuntimeError(waiting_sentence)
        outcome = _Pass(writing)
        try:
            outcome.run(lease)
        except Exception as error:
            if outcome.set_aside and not isinstance(error, engine.Cancelled):
                wrapped = RuntimeError(f"{error} {outcome.aside_sentence()}")
                wrapped.entry = outcome.current
                raise wrapped from error
            try:
                error.entry = outcome.current
            except AttributeError:
                pass
            raise
        return outcome.message()
    finally:
        LOCK.release()


class _Pass:
    """One upload pass through the outbox."""

    def __init__(self, writing=None):
        self.sent = 0
        self.set_aside = 0
        self.waiting = []
        self.current = None
        self.writing = writing or (lambda job_id: None)

    def run(self, lease):
        roster = _roster()
        for name in sorted(name for name in os.listdir(OUTBOX) if name.endswith(".json")):
            self.current = name[:-len(".json")]
            try:
                self.send(name, roster, lease)
            except NeverSendable as reason:
                _set_aside(name, str(reason))
                self.set_aside += 1
        self.current = None
        with _WAITING_LOCK:
            _waiting[:] = self.waiting

    def send(self, name, roster, lease):
        # The file name is the entry's identity: every path, record and
        # message is made from it, never from what the entry holds.
        job_id = name[:-len(".json")]
        path = os.path.join(OUTBOX, name)
        entry = _read_entry(path)
        if entry is None:
            return
        if entry["clientId"] != job_id:
            raise NeverSendable(ASIDE_NOT_ITS_NAME)
        if not entry.get("article"):
            _rewritable(entry["transcript"])
            # The article is written for the entry's creator, whom the
            # roster must still list; an entry written already goes as it is.
            creator = _creator(entry["creator"], roster)
            if creator is None:
                self.waiting.append((job_id, _title(entry, job_id)))
                return
            self.writing(job_id)
            try:
                entry["article"] = rewrite.rewrite(entry["transcript"], creator, lease)
            except rewrite.NeverWritten as error:
                # The same answer would come on every retry: the entry is set
                # aside, and only "Send again" tries once more. The rewrite's
                # other failures stop the pass.
                raise NeverSendable(ASIDE_REWRITE.format(error)) from None
            finally:
                self.writing(None)
            _write_entry(path, entry)
        try:
            request(SUBMISSIONS, _posted(entry))
        except Refused as refusal:
            if refusal.status in _REFUSED_FOR_GOOD:
                raise NeverSendable(
                    ASIDE_REFUSED.format(status=refusal.status, message=refusal)) from None
            if refusal.status == 429:
                with _WAITING_LOCK:
                    _resume_at[:] = [time.monotonic() + (refusal.retry_after or RETRY_LATER),
                                     str(refusal)]
            raise
        _remember_sent(job_id, entry)
        os.remove(path)
        self.sent += 1

    def aside_sentence(self):
        return SET_ASIDE.format(count=self.set_aside, folder=rejected_folder())

    def message(self):
        parts = [f"{self.sent}{SENT}" if self.sent else NOTHING_SENT]
        if self.set_aside:
            parts.append(self.aside_sentence())
        for _job_id, title in self.waiting:
            parts.append(NEEDS_CREATOR.format(title=title))
        return " ".join(parts)


# --- Held for review and corrected entries -----------------------------------------
#
# With "Check each transcript before it is sent" on, a finished job's entry
# waits in "news-held" beside the outbox, where no upload pass looks, until
# the reporter sends it for review. A corrected transcript replaces the entry
# that waits in either folder; the story written from the old text goes with
# it. After sending, a correction is posted to the same submission.

HOLD_PREFERENCE = "holdForReview"
NOT_HELD = "This transcript is not held for review."
NOT_SENT_YET = "This transcript has not been sent yet; its entry in the outbox is corrected instead."
CORRECTION_SENT = "The correction was sent to the newsroom."


def held_folder():
    return os.path.join(os.path.dirname(OUTBOX), "news-held")


def _entry(result, job_id, creator_id):
    transcript = dict(result)
    # The creator goes by its id beside the transcript, never as a whole record.
    transcript.pop("creator", None)
    source = transcript.get("source")
    if not (isinstance(source, str) and source.startswith("https://")):
        # Never send a path of the user's file system.
        transcript["source"] = "local recording"
    return {"clientId": job_id, "creator": creator_id, "transcript": transcript}


def hold(result, job_id, creator):
    """Keep a finished transcript's entry back until the reporter sends it."""
    _outbox_path(job_id)
    os.makedirs(held_folder(), mode=0o700, exist_ok=True)
    _write_entry(os.path.join(held_folder(), job_id + ".json"),
                 _entry(result, job_id, creator["id"]))


def is_held(job_id):
    return os.path.isfile(os.path.join(held_folder(), os.path.basename(job_id) + ".json"))


def send_for_review(job_id):
    """Move a held entry into the outbox; the next upload pass sends it."""
    target = _outbox_path(job_id)
    held = os.path.join(held_folder(), job_id + ".json")
    try:
        os.replace(held, target)
    except FileNotFoundError:
        raise RuntimeError(NOT_HELD) from None


def replace_unsent(result, job_id, creator_id):
    """Replace the entry of a job that waits unsent, in the outbox or held,
    with a new transcript and no story (the caller holds LOCK, so no pass
    writes the old story back over it). Returns the path replaced, or None
    when nothing of the job waits."""
    for folder in (OUTBOX, held_folder()):
        path = os.path.join(folder, os.path.basename(_outbox_path(job_id)))
        if not os.path.isfile(path):
            continue
        try:
            old = _read_entry(path)
        except NeverSendable:
            old = None
        if isinstance(old, dict) and isinstance(old.get("creator"), str):
            creator_id = old["creator"]
        if creator_id is None:
            return None
        _write_entry(path, _entry(result, job_id, creator_id))
        return path
    return None


def correct_entry(job_id, correct, lease=engine.NULL_LEASE):
    """Run `correct()` (the caller's files, corrected) under the outbox's
    lock; the transcript it returns, if any, replaces the job's entry that
    waits unsent, without the story written from the old text."""
    _take_lock(lease)
    try:
        document = correct()
        if document is not None:
            creator = document.get("creator")
            replace_unsent(document, job_id,
                           creator.get("id") if isinstance(creator, dict) else None)
    finally:
        LOCK.release()


def correction_path(job_id):
    """The API address of the corrections of one submission."""
    _outbox_path(job_id)
    return f"{SUBMISSIONS}/{job_id}/corrections"


def send_correction(result, job_id):
    """Post a corrected transcript as a correction of the submission this
    job sent; its story stays the one the newsroom has."""
    record_path = os.path.join(sent_records(), os.path.basename(_outbox_path(job_id)))
    try:
        with open(record_path, encoding="utf-8") as file:
            record = json.load(file)
    except (OSError, ValueError):
        raise RuntimeError(NOT_SENT_YET) from None
    # Without word times, as the first submission went.
    transcript = _posted(_entry(result, job_id, ""))["transcript"]
    answer = request(correction_path(job_id), {"clientId": job_id, "transcript": transcript})
    record["correctedAt"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    try:
        _write_entry(record_path, record)
    except OSError:
        pass
    return answer
