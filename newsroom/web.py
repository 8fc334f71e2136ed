"""The newsroom website: the device connection page, the submissions API the
app talks to, the editors' review pages and the public pages of approved
stories.

Nothing here blocks the event loop: every store call, every password hash
and every page rendering runs in a worker thread, and every posted
submission is decoded and checked in a decoder process, so that a large one
does not hold this process's interpreter either.
"""

import contextlib
import datetime
import functools
import hashlib
import hmac
import json
import os
import re
import secrets
import urllib.parse

import anyio

from jinja2 import Environment, FileSystemLoader, select_autoescape
from markupsafe import Markup, escape
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.requests import ClientDisconnect
from starlette.responses import HTMLResponse, JSONResponse, RedirectResponse
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from . import store as storage
from . import submission

HERE = os.path.dirname(os.path.abspath(__file__))
COOKIE = "__Host-newsroom"       # __Host-: Secure, Path=/ and no Domain, enforced by browsers
FORM_BYTES = 64 << 10
# Past this an oversized body is not even read to its end.
DRAIN_BYTES = 32 << 20
FINGERPRINT = re.compile(r"[0-9a-f]{64}")
TOKEN = re.compile(r"[0-9a-f]{64}")
LEADING_CLIENT_ID = re.compile(rb'\s*\{\s*"clientId"\s*:\s*"([0-9a-f]{32})"')
COOKIE_VALUE = re.compile(r"[A-Za-z0-9_-]{20,100}")
# Marks a browser that has signed in to an account: "<account tag>.<nonce>.<signature>".
BROWSER_COOKIE = "__Host-newsroom-browser"
BROWSER_NONCE = re.compile(r"[A-Za-z0-9_-]{22}")
BROWSER_SECONDS = 365 * 86400
LARGEST_ID = (1 << 63) - 1
LAST_PAGE = 100_000
DAILY_QUOTA = 500
# Password hashes take 16 MiB and a core each; at most this many at once, so
# that a crowd signing in waits its turn instead of starving everything else.
HASHES_AT_ONCE = 2

SECURITY_HEADERS = [
    (b"content-security-policy",
     b"default-src 'self'; style-src 'self'; img-src 'self' data:; form-action 'self'; "
     b"frame-ancestors 'none'; base-uri 'none'; object-src 'none'"),
    (b"x-frame-options", b"DENY"),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"strict-transport-security", b"max-age=31536000"),
]


class SecurityHeaders:
    """Adds the security headers to every response (ASGI middleware)."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)

        async def send_with_headers(message):
            if message["type"] == "http.response.start":
                headers = list(message.get("headers", []))
                present = {name.lower() for name, _ in headers}
                headers += [h for h in SECURITY_HEADERS if h[0] not in present]
                # Pages carry CSRF tokens and unpublished drafts: never cached.
                if not scope["path"].startswith("/static/") and b"cache-control" not in present:
                    headers.append((b"cache-control", b"no-store"))
                message = dict(message, headers=headers)
            await send(message)

        await self.app(scope, receive, send_with_headers)


class TooLarge(Exception):
    pass


async def read_body(request, limit):
    """The request body, refused with TooLarge past `limit` bytes, whether or
    not the client announced its length. A moderately oversized body is read
    to its end and dropped, so that the client, which sends its whole body
    before it reads, gets to see the refusal instead of a broken connection."""
    declared = request.headers.get("content-length")
    if declared is not None and declared.isdigit() and int(declared) > DRAIN_BYTES:
        raise TooLarge
    chunks, size = [], 0
    async for chunk in request.stream():
        size += len(chunk)
        if size > DRAIN_BYTES:
            raise TooLarge
        if size <= limit:
            chunks.append(chunk)
    if size > limit:
        raise TooLarge
    return b"".join(chunks)


async def read_head(request, size):
    """The first `size` bytes of the body; the rest is read and dropped
    (up to DRAIN_BYTES), so that the client gets to see the answer."""
    head, seen = b"", 0
    try:
        async for chunk in request.stream():
            if len(head) < size:
                head += chunk[:size - len(head)]
            seen += len(chunk)
            if seen > DRAIN_BYTES:
                break
    except ClientDisconnect:     # a client gone away has no answer to see
        pass
    return head


# --- template helpers -------------------------------------------------------

def when(timestamp):
    if timestamp is None:
        return "never"
    moment = datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d %H:%M UTC")


def stamp(seconds):
    """Transcript time as the app's text file writes it: HH:MM:SS."""
    whole = int(round(float(seconds), 3))
    return f"{whole // 3600:02d}:{whole // 60 % 60:02d}:{whole % 60:02d}"


def paragraphs(text):
    parts = [part.strip() for part in re.split(r"\n\s*\n", text.strip())]
    return Markup("".join(f"<p>{escape(part)}</p>" for part in parts if part))


def safe_next(target):
    """Only same-site paths are followed after sign-in."""
    if (isinstance(target, str) and target.startswith("/") and not target.startswith("//")
            and "\\" not in target):
        return target
    return "/review"


def page_number(request):
    """The `page` query parameter: 1 when absent, None when not a page."""
    raw = request.query_params.get("page", "1")
    if not raw.isascii() or not raw.isdigit() or not 1 <= int(raw) <= LAST_PAGE:
        return None
    return int(raw)


def pages(total, size=storage.PAGE_SIZE):
    return max(1, -(-total // size))


def client_address(request):
    # Behind a trusted reverse proxy uvicorn has already put the forwarded
    # address here (serve --forwarded-allow-ips).
    return request.client.host if request.client else None


def editor_required(handler):
    """Lets only a signed-in editor through to `handler`; everyone else is
    sent to the sign-in page and back. The editor's id is in
    request.state.editor."""
    @functools.wraps(handler)
    async def guarded(self, request):
        session = await self.session(request)
        if session is None:
            target = request.url.path + (f"?{request.url.query}" if request.url.query else "")
            return RedirectResponse("/login?" + urllib.parse.urlencode({"next": target}), 303)
        request.state.editor = session["editor"]
        return await handler(self, request)
    return guarded


class Newsroom:
    def __init__(self, store, approval_seconds, daily_quota=DAILY_QUOTA,
                 name="Quorvane Newsroom"):
        self.store = store
        self.approval_seconds = approval_seconds
        self.daily_quota = daily_quota
        self.name = name
        self.templates = Environment(loader=FileSystemLoader(os.path.join(HERE, "templates")),
                                     autoescape=select_autoescape(default=True))
        self.templates.filters.update(when=when, stamp=stamp, paragraphs=paragraphs)
        self._site_key = None
        self._hashing = None
        self.decoders = submission.Decoders()

    # --- plumbing -----------------------------------------------------------

    async def db(self, method, *args):
        """A store call, in a worker thread."""
        return await run_in_threadpool(method, *args)

    async def hashing(self, method, *args):
        """A store call that hashes a password: in a worker thread, a few at
        a time."""
        if self._hashing is None:
            self._hashing = anyio.CapacityLimiter(HASHES_AT_ONCE)
        return await anyio.to_thread.run_sync(functools.partial(method, *args),
                                              limiter=self._hashing)

    async def render(self, request, template, status=200, headers=None, **context):
        session = await self.session(request)
        context.setdefault("editor", session and session["username"])
        context.setdefault("csrf", session and session["csrf"])
        context.update(site=self.name)
        page = await run_in_threadpool(self.templates.get_template(template).render, **context)
        return HTMLResponse(page, status_code=status, headers=headers)

    async def message(self, request, status, title, text, headers=None):
        return await self.render(request, "message.html", status=status, headers=headers,
                                 title=title, text=text)

    @staticmethod
    def set_cookie(response, value):
        response.set_cookie(COOKIE, value, path="/", secure=True, httponly=True, samesite="lax")

    @staticmethod
    def cookie(request):
        value = request.cookies.get(COOKIE, "")
        return value if COOKIE_VALUE.fullmatch(value) else None

    async def session(self, request):
        """The signed-in session of the request, or None."""
        state = request.scope.setdefault("state", {})
        if "session" not in state:
            cookie = self.cookie(request)
            state["session"] = await self.db(self.store.session, cookie) if cookie else None
        return state["session"]

    async def visitor_csrf(self, cookie):
        """The CSRF token of the sign-in form for a visitor without a
        session: the visitor's cookie signed with the site's key, so that no
        row is written before anyone signs in."""
        if self._site_key is None:
            self._site_key = await self.db(self.store.site_key)
        return hmac.new(self._site_key, b"sign-in:" + cookie.encode("ascii"),
                        hashlib.sha256).hexdigest()

    async def form(self, request):
        """The posted form as a dict, or a response refusing it. Every form
        must carry the CSRF token of the sender's session, or for signing in
        the token of the sender's cookie."""
        try:
            body = await read_body(request, FORM_BYTES)
        except TooLarge:
            return None, await self.message(request, 413, "Form too large",
                                            "The form was too large.")
        content_type = request.headers.get("content-type", "").split(";")[0].strip().lower()
        try:
            if content_type != "application/x-www-form-urlencoded":
                raise ValueError
            fields = dict(urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True,
                                                 strict_parsing=False))
            # No field of any form has a use for NUL, which no database text holds.
            if any("\x00" in key or "\x00" in value for key, value in fields.items()):
                raise ValueError
        except ValueError:
            return None, await self.message(request, 400, "Bad form",
                                            "The form could not be read.")
        session, cookie = await self.session(request), self.cookie(request)
        if session is not None:
            expected = session["csrf"]
        elif cookie is not None:
            expected = await self.visitor_csrf(cookie)
        else:
            expected = None
        if expected is None or not hmac.compare_digest(fields.get("csrf", "").encode(),
                                                       expected.encode()):
            return None, await self.message(
                request, 403, "Form expired",
                "This form has expired. Go back, reload the page and try again.")
        return fields, None

    # --- public pages -------------------------------------------------------

    async def index(self, request):
        number = page_number(request)
        if number is None:
            return await self.message(request, 400, "No such page", "That page does not exist.")
        counts = await self.db(self.store.counts)
        stories = await self.db(self.store.page, "approved", number)
        return await self.render(request, "index.html", stories=stories, page=number,
                                 pages=pages(counts["approved"]), base="/?")

    async def story(self, request):
        item = await self.submission_of(request)
        if item is None or item["status"] != "approved":
            return await self.message(request, 404, "Not found", "There is no such story.")
        return await self.render(request, "story.html", story=item)

    async def submission_of(self, request, part=None):
        number = request.path_params["id"]
        return (await self.db(self.store.submission, number, part) if number <= LARGEST_ID
                else None)

    # --- sign-in ------------------------------------------------------------

    async def login_page(self, request):
        target = safe_next(request.query_params.get("next"))
        if await self.session(request) is not None:
            return RedirectResponse(target, 303)
        cookie = self.cookie(request)
        new_cookie = cookie is None
        if new_cookie:
            cookie = secrets.token_urlsafe(32)
        response = await self.render(request, "login.html", next=target,
                                     csrf=await self.visitor_csrf(cookie))
        if new_cookie:
            self.set_cookie(response, cookie)
        return response

    async def known_browser(self, request, username):
        """The id of the request's device cookie when it is valid and was
        given to a browser that signed in to `username`; else None."""
        parts = request.cookies.get(BROWSER_COOKIE, "").split(".")
        if len(parts) != 3 or len(username) > storage.LONGEST_USERNAME:
            return None
        account, nonce, signature = parts
        if account != storage.account_tag(username) or not BROWSER_NONCE.fullmatch(nonce):
            return None
        expected = await self.browser_signature(account, nonce)
        return nonce if hmac.compare_digest(signature.encode("ascii", "replace"),
                                            expected.encode()) else None

    async def browser_signature(self, account, nonce):
        if self._site_key is None:
            self._site_key = await self.db(self.store.site_key)
        return hmac.new(self._site_key, f"browser:{account}.{nonce}".encode("ascii"),
                        hashlib.sha256).hexdigest()

    async def login(self, request):
        fields, refusal = await self.form(request)
        if refusal:
            return refusal
        target = safe_next(fields.get("next"))
        username = fields.get("username", "").strip()
        browser = await self.known_browser(request, username)
        attempt, wait = await self.db(self.store.sign_in_attempt, username,
                                      client_address(request), browser)
        if attempt is None:
            return await self.sign_in_refused(request, target, username, 429, retry_text(wait),
                                              {"Retry-After": str(wait)})
        if len(username) > storage.LONGEST_USERNAME:
            editor = None       # no account has such a name; not looked up
        else:
            editor = await self.hashing(self.store.authenticate, username,
                                        fields.get("password", ""))
        if editor is None:
            error = "Wrong user name or password."
            if wait:
                error += " " + retry_text(wait, failed=False)
            return await self.sign_in_refused(request, target, username, 401, error)
        await self.db(self.store.sign_in_succeeded, attempt)
        # A fresh session on sign-in, so a session id known before it is worthless after.
        old = self.cookie(request)
        if old is not None:
            await self.db(self.store.end_session, old)
        cookie, _ = await self.db(self.store.new_session, editor)
        response = RedirectResponse(target, 303)
        self.set_cookie(response, cookie)
        # This browser is known to the account from now on (for a year from
        # its latest sign-in): guessing by others no longer holds it back.
        account = storage.account_tag(username)
        nonce = browser or secrets.token_urlsafe(16)
        response.set_cookie(BROWSER_COOKIE,
                            f"{account}.{nonce}.{await self.browser_signature(account, nonce)}",
                            max_age=BROWSER_SECONDS, path="/", secure=True, httponly=True,
                            samesite="lax")
        return response

    async def sign_in_refused(self, request, target, username, status, error, headers=None):
        cookie = self.cookie(request)
        csrf = await self.visitor_csrf(cookie) if cookie else None
        return await self.render(request, "login.html", status=status, headers=headers,
                                 next=target, username=username[:storage.LONGEST_USERNAME],
                                 error=error, csrf=csrf)

    async def logout(self, request):
        fields, refusal = await self.form(request)
        if refusal:
            return refusal
        cookie = self.cookie(request)
        if cookie is not None:
            await self.db(self.store.end_session, cookie)
        response = RedirectResponse("/", 303)
        response.delete_cookie(COOKIE, path="/", secure=True, httponly=True, samesite="lax")
        return response

    # --- device connection --------------------------------------------------

    @editor_required
    async def connect_page(self, request):
        fingerprint = request.query_params.get("device", "")
        if not FINGERPRINT.fullmatch(fingerprint):
            return await self.message(request, 400, "Not a device link",
                                      "This connection link is not valid. Start the connection "
                                      "again from the app.")
        return await self.render(request, "connect.html", fingerprint=fingerprint,
                                 code=storage.device_code(fingerprint),
                                 device=await self.db(self.store.device, fingerprint),
                                 approved=request.query_params.get("approved") == "1",
                                 days=max(1, round(self.approval_seconds / 86400)))

    @editor_required
    async def connect(self, request):
        fields, refusal = await self.form(request)
        if refusal:
            return refusal
        fingerprint = fields.get("device", "")
        if not FINGERPRINT.fullmatch(fingerprint):
            return await self.message(request, 400, "Not a device link",
                                      "This connection link is not valid.")
        await self.db(self.store.approve_device, fingerprint, request.state.editor,
                      self.approval_seconds)
        return RedirectResponse(f"/connect?device={fingerprint}&approved=1", 303)

    # --- review -------------------------------------------------------------

    @editor_required
    async def review(self, request):
        state = request.query_params.get("state", "pending")
        number = page_number(request)
        if state not in storage.STATES or number is None:
            return await self.message(request, 400, "No such page", "That page does not exist.")
        counts = await self.db(self.store.counts)
        unfound_only = request.query_params.get("quotes") == "unfound"
        unfound = await self.db(self.store.unfound_count, state)
        if unfound_only:
            items = await self.db(self.store.unfound_page, state, number)
            total, base = unfound, f"/review?state={state}&quotes=unfound&"
        else:
            items = await self.db(self.store.page, state, number)
            total, base = counts[state], f"/review?state={state}&"
            flagged = await self.db(self.store.unfound_of, [item["id"] for item in items])
            items = [dict(item, unfound=flagged.get(item["id"], 0)) for item in items]
        return await self.render(request, "review.html", state=state, counts=counts,
                                 items=items, page=number, pages=pages(total), base=base,
                                 unfound_only=unfound_only, unfound=unfound,
                                 devices=await self.db(self.store.devices))

    @editor_required
    async def review_item(self, request):
        # A long transcript is shown one part (up to 500 segments) a page.
        number = page_number(request)
        if number is None:
            return await self.message(request, 400, "No such page", "That page does not exist.")
        item = await self.submission_of(request, number)
        if item is None:
            return await self.message(request, 404, "Not found", "There is no such submission.")
        if number > max(1, item["parts"]):
            return await self.message(request, 404, "Not found",
                                      "That page of the transcript does not exist.")
        corrections = await self.db(self.store.corrections, item["id"])
        quotes = await self.db(self.store.quotations, item["id"])
        return await self.render(request, "submission.html", item=item, corrections=corrections,
                                 quotes=quotes)

    @editor_required
    async def decide(self, request):
        fields, refusal = await self.form(request)
        if refusal:
            return refusal
        decision = {"approve": "approved", "reject": "rejected"}.get(fields.get("decision"))
        if decision is None:
            return await self.message(request, 400, "Bad decision", "Choose approve or reject.")
        number = request.path_params["id"]
        if number > LARGEST_ID or not await self.db(self.store.decide, number, decision,
                                                    request.state.editor):
            return await self.message(request, 409, "Already decided",
                                      "That submission is no longer waiting for review.")
        return RedirectResponse("/review", 303)

    @editor_required
    async def revoke(self, request):
        fields, refusal = await self.form(request)
        if refusal:
            return refusal
        fingerprint = request.path_params["fingerprint"]
        if not FINGERPRINT.fullmatch(fingerprint):
            return await self.message(request, 400, "Not a device", "There is no such device.")
        await self.db(self.store.revoke_device, fingerprint)
        return RedirectResponse("/review", 303)

    # --- API ----------------------------------------------------------------

    @staticmethod
    def api_error(status, text, headers=None):
        headers = dict(headers or {})
        if status == 401:
            headers["WWW-Authenticate"] = "Bearer"
        return JSONResponse({"error": text}, status_code=status, headers=headers or None)

    async def device_of(self, request):
        """(fingerprint, device record or None, refusal response or None)."""
        scheme, _, token = request.headers.get("authorization", "").partition(" ")
        if scheme.lower() != "bearer" or not TOKEN.fullmatch(token.strip()):
            return None, None, self.api_error(401, "A device token is required.")
        fingerprint = storage.fingerprint(token.strip())
        device = await self.db(self.store.device, fingerprint)
        if device is not None and device["state"] != "approved":
            return fingerprint, device, self.api_error(
                401, "This device's connection expired or was revoked.")
        return fingerprint, device, None

    async def api_state(self, request):
        fingerprint, device, refusal = await self.device_of(request)
        if refusal:
            return refusal
        if device is None:
            return JSONResponse({"connected": False})
        if not self.store.recently_used(device):
            await self.db(self.store.touch_device, fingerprint)
        expires = datetime.datetime.fromtimestamp(device["expires_at"], datetime.timezone.utc)
        return JSONResponse({"connected": True,
                             "expires": expires.isoformat(timespec="seconds")})

    async def approved_device(self, request):
        """(fingerprint, device, refusal response or None) for an API request
        that needs an approved device."""
        fingerprint, device, refusal = await self.device_of(request)
        if refusal is None and device is None:
            refusal = self.api_error(403, "This device is not connected yet. Approve it "
                                          "through website sign-in first.")
        return fingerprint, device, refusal

    @staticmethod
    async def refuse_post(request, refusal):
        """Read the body the client is sending, so that it sees the refusal
        (a 401 tells the app to reconnect) rather than a reset connection."""
        try:
            await read_body(request, 0)
        except TooLarge:
            pass
        return refusal

    async def posted_body(self, request, fingerprint, what):
        """((quota ticket, body), None) once the device's daily quota holds
        one more post and the body fits; else (None, the refusal response)."""
        ticket, wait = await self.db(self.store.reserve_post, fingerprint, self.daily_quota)
        if ticket is None:
            return None, await self.over_quota(request, fingerprint, wait)
        try:
            return (ticket, await read_body(request, submission.MAX_BYTES)), None
        except TooLarge:
            return None, self.api_error(413, f"The {what} is larger than "
                                             f"{submission.MAX_BYTES >> 20} MiB.")

    async def api_submit(self, request):
        fingerprint, device, refusal = await self.approved_device(request)
        if refusal is not None:
            return await self.refuse_post(request, refusal)
        posted, refusal = await self.posted_body(request, fingerprint, "submission")
        if refusal is not None:
            return refusal
        ticket, body = posted
        refused, decoded = await self.decoders.examine(body)
        if refused:
            return self.api_error(400, refused)
        number, status, created = await self.db(self.store.add_submission, fingerprint,
                                                 ticket, decoded)
        if not created and not self.store.recently_used(device):
            await self.db(self.store.touch_device, fingerprint)
        return JSONResponse({"id": number, "status": status, "duplicate": not created},
                            status_code=201 if created else 200)

    # --- corrections after submission ---------------------------------------

    NO_SUCH_SUBMISSION = "This device sent no submission with that clientId."

    async def api_correct(self, request):
        """The reporter's corrected transcript of a submission sent before:
        kept as its next version, beside every earlier one."""
        fingerprint, _, refusal = await self.approved_device(request)
        client_id = request.path_params["client_id"]
        if refusal is None and not submission.CLIENT_ID.fullmatch(client_id):
            refusal = self.api_error(404, self.NO_SUCH_SUBMISSION)
        if refusal is not None:
            return await self.refuse_post(request, refusal)
        posted, refusal = await self.posted_body(request, fingerprint, "correction")
        if refusal is not None:
            return refusal
        _, body = posted
        refused, content = await submission.examine_correction_in(self.decoders, body,
                                                                  client_id)
        if refused:
            return self.api_error(400, refused)
        kept = await self.db(self.store.add_correction, fingerprint, client_id, content)
        if kept is None:
            return self.api_error(404, self.NO_SUCH_SUBMISSION)
        number, version, created = kept
        return JSONResponse({"id": number, "version": version, "duplicate": not created},
                            status_code=201 if created else 200)

    async def api_versions(self, request):
        """Every version of a device's submission's transcript, first to latest."""
        fingerprint, _, refusal = await self.approved_device(request)
        if refusal is not None:
            return refusal
        client_id = request.path_params["client_id"]
        number = (await self.db(self.store.submission_id, fingerprint, client_id)
                  if submission.CLIENT_ID.fullmatch(client_id) else None)
        if number is None:
            return self.api_error(404, self.NO_SUCH_SUBMISSION)
        versions = await self.db(self.store.versions, number)
        return JSONResponse({"id": number, "clientId": client_id, "versions": [
            {"version": item["version"], "received": iso_time(item["received"]),
             "kind": "submitted" if item["version"] == 1 else "correction",
             "transcript": item["transcript"]} for item in versions]})

    async def api_quotes(self, request):
        """The story's quotations as the newsroom located them itself, for
        the device that sent the submission."""
        fingerprint, _, refusal = await self.approved_device(request)
        if refusal is not None:
            return refusal
        number = request.path_params["id"]
        owner = (await self.db(self.store.submission_device, number)
                 if number <= LARGEST_ID else None)
        if owner != fingerprint:
            return self.api_error(404, "This device sent no such submission.")
        return JSONResponse({"id": number, "quotes": await self.db(self.store.quotations,
                                                                    number)})

    async def over_quota(self, request, fingerprint, wait):
        """The answer to a device that has used up its daily quota. A repeat
        of a submission already taken is still answered as such, found by
        the client id at the head of the body, where the app writes it;
        nothing else of the body is decoded."""
        found = LEADING_CLIENT_ID.match(await read_head(request, 256))
        taken = found and await self.db(self.store.stored, fingerprint,
                                        found.group(1).decode("ascii"))
        if taken:
            return JSONResponse({"id": taken[0], "status": taken[1], "duplicate": True})
        return self.api_error(
            429, f"This device has sent {self.daily_quota} submissions in the last 24 "
                 f"hours (refused ones included), the most the website takes; it will "
                 f"take more in "
                 f"{retry_text(wait, sentence=False)}.",
            {"Retry-After": str(wait)})


def iso_time(timestamp):
    return datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc).isoformat(
        timespec="seconds")


def retry_text(seconds, sentence=True, failed=True):
    if seconds < 120:
        span = f"{seconds} seconds"
    elif seconds < 7200:
        span = f"{-(-seconds // 60)} minutes"
    else:
        span = f"{-(-seconds // 3600)} hours"
    if not sentence:
        return span
    if not failed:
        return f"The next attempt can be made in {span}."
    return f"Too many failed sign-ins. Try again in {span}."


def create_app(store, approval_seconds=30 * 86400, daily_quota=DAILY_QUOTA):
    site = Newsroom(store, approval_seconds, daily_quota)
    routes = [
        Route("/", site.index),
        Route("/stories/{id:int}", site.story),
        Route("/login", site.login_page, methods=["GET"]),
        Route("/login", site.login, methods=["POST"]),
        Route("/logout", site.logout, methods=["POST"]),
        Route("/connect", site.connect_page, methods=["GET"]),
        Route("/connect", site.connect, methods=["POST"]),
        Route("/review", site.review, methods=["GET"]),
        Route("/review/{id:int}", site.review_item, methods=["GET"]),
        Route("/review/{id:int}", site.decide, methods=["POST"]),
        Route("/devices/{fingerprint}/revoke", site.revoke, methods=["POST"]),
        Route("/api/v1/submissions", site.api_state, methods=["GET"]),
        Route("/api/v1/submissions", site.api_submit, methods=["POST"]),
        Route("/api/v1/submissions/{client_id}/corrections", site.api_correct,
              methods=["POST"]),
        Route("/api/v1/submissions/{client_id}/versions", site.api_versions, methods=["GET"]),
        Route("/api/v1/submissions/{id:int}/quotes", site.api_quotes, methods=["GET"]),
        Mount("/static", StaticFiles(directory=os.path.join(HERE, "static")), name="static"),
    ]

    @contextlib.asynccontextmanager
    async def lifespan(app):
        try:
            yield
        finally:
            await run_in_threadpool(site.decoders.close)
            await run_in_threadpool(store.close)

    app = Starlette(routes=routes, lifespan=lifespan)
    app.state.newsroom = site
    return SecurityHeaders(app)


def app_from_environment():
    """The site of one worker process, configured by `serve` through the
    environment (WORKER_SETTINGS)."""
    settings = json.loads(os.environ[WORKER_SETTINGS])
    store = storage.connect_store(settings["database"], settings["data"])
    return create_app(store, approval_seconds=settings["approvalSeconds"],
                      daily_quota=settings["dailyQuota"])


WORKER_SETTINGS = "QUORVANE_NEWSROOM_WORKER_SETTINGS"
