"""The newsroom website: the device connection page, the submissions API the
app talks to, the editors' review page and the public page of approved
stories."""

import datetime
import hmac
import json
import os
import re
import urllib.parse

from jinja2 import Environment, FileSystemLoader, select_autoescape
from markupsafe import Markup, escape
from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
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


class Newsroom:
    def __init__(self, store, approval_seconds, name="Quorvane Newsroom"):
        self.store = store
        self.approval_seconds = approval_seconds
        self.name = name
        self.templates = Environment(loader=FileSystemLoader(os.path.join(HERE, "templates")),
                                     autoescape=select_autoescape(default=True))
        self.templates.filters.update(when=when, stamp=stamp, paragraphs=paragraphs)

    # --- plumbing -----------------------------------------------------------

    def render(self, request, template, status=200, cookie=None, **context):
        session = self.session(request)
        context.setdefault("editor", session and session["username"])
        context.setdefault("csrf", session and session["csrf"])
        context.update(site=self.name)
        page = self.templates.get_template(template).render(**context)
        response = HTMLResponse(page, status_code=status)
        if cookie is not None:
            self.set_cookie(response, cookie)
        return response

    def message(self, request, status, title, text):
        return self.render(request, "message.html", status=status, title=title, text=text)

    @staticmethod
    def set_cookie(response, value):
        response.set_cookie(COOKIE, value, path="/", secure=True, httponly=True, samesite="lax")

    def session(self, request):
        if "session" not in request.scope.setdefault("state", {}):
            request.scope["state"]["session"] = self.store.session(request.cookies.get(COOKIE))
        return request.scope["state"]["session"]

    async def form(self, request):
        """The posted form as a dict, or a response refusing it. Every form
        must carry the CSRF token of the sender's session."""
        try:
            body = await read_body(request, FORM_BYTES)
        except TooLarge:
            return None, self.message(request, 413, "Form too large", "The form was too large.")
        content_type = request.headers.get("content-type", "").split(";")[0].strip().lower()
        try:
            if content_type != "application/x-www-form-urlencoded":
                raise ValueError
            fields = dict(urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True,
                                                 strict_parsing=False))
        except ValueError:
            return None, self.message(request, 400, "Bad form", "The form could not be read.")
        session = self.session(request)
        if session is None or not hmac.compare_digest(
                fields.get("csrf", "").encode(), session["csrf"].encode()):
            return None, self.message(
                request, 403, "Form expired",
                "This form has expired. Go back, reload the page and try again.")
        return fields, None

    def sign_in_first(self, request):
        target = request.url.path + (f"?{request.url.query}" if request.url.query else "")
        return RedirectResponse("/login?" + urllib.parse.urlencode({"next": target}), 303)

    def editor(self, request):
        session = self.session(request)
        return session["editor"] if session and session["editor"] is not None else None

    # --- public page and sign-in --------------------------------------------

    async def index(self, request):
        stories = self.store.submissions("approved")
        return self.render(request, "index.html", stories=stories)

    async def login_page(self, request):
        target = safe_next(request.query_params.get("next"))
        if self.editor(request) is not None:
            return RedirectResponse(target, 303)
        cookie = None
        if self.session(request) is None:
            cookie, csrf = self.store.new_session()
            request.scope["state"]["session"] = {"editor": None, "username": None, "csrf": csrf}
        return self.render(request, "login.html", cookie=cookie, next=target)

    async def login(self, request):
        fields, refusal = await self.form(request)
        if refusal:
            return refusal
        target = safe_next(fields.get("next"))
        username = fields.get("username", "").strip()
        editor = await run_in_threadpool(self.store.authenticate, username,
                                         fields.get("password", ""))
        if editor is None:
            return self.render(request, "login.html", status=401, next=target,
                               username=username, error="Wrong user name or password.")
        # A fresh session on sign-in, so a session id known before it is worthless after.
        self.store.end_session(request.cookies.get(COOKIE, ""))
        cookie, _ = self.store.new_session(editor)
        response = RedirectResponse(target, 303)
        self.set_cookie(response, cookie)
        return response

    async def logout(self, request):
        fields, refusal = await self.form(request)
        if refusal:
            return refusal
        self.store.end_session(request.cookies.get(COOKIE, ""))
        response = RedirectResponse("/", 303)
        response.delete_cookie(COOKIE, path="/", secure=True, httponly=True, samesite="lax")
        return response

    # --- device connection --------------------------------------------------

    async def connect_page(self, request):
        if self.editor(request) is None:
            return self.sign_in_first(request)
        fingerprint = request.query_params.get("device", "")
        if not FINGERPRINT.fullmatch(fingerprint):
            return self.message(request, 400, "Not a device link",
                                "This connection link is not valid. Start the connection "
                                "again from the app.")
        return self.render(request, "connect.html", fingerprint=fingerprint,
                           code=storage.device_code(fingerprint),
                           device=self.store.device(fingerprint),
                           approved=request.query_params.get("approved") == "1",
                           days=max(1, round(self.approval_seconds / 86400)))

    async def connect(self, request):
        if self.editor(request) is None:
            return self.sign_in_first(request)
        fields, refusal = await self.form(request)
        if refusal:
            return refusal
        fingerprint = fields.get("device", "")
        if not FINGERPRINT.fullmatch(fingerprint):
            return self.message(request, 400, "Not a device link",
                                "This connection link is not valid.")
        self.store.approve_device(fingerprint, self.editor(request), self.approval_seconds)
        return RedirectResponse(f"/connect?device={fingerprint}&approved=1", 303)

    # --- review -------------------------------------------------------------

    async def review(self, request):
        if self.editor(request) is None:
            return self.sign_in_first(request)
        return self.render(request, "review.html",
                           pending=self.store.submissions("pending"),
                           approved=self.store.submissions("approved")[:20],
                           rejected=self.store.submissions("rejected")[:20],
                           devices=self.store.devices())

    async def decide(self, request):
        if self.editor(request) is None:
            return self.sign_in_first(request)
        fields, refusal = await self.form(request)
        if refusal:
            return refusal
        decision = {"approve": "approved", "reject": "rejected"}.get(fields.get("decision"))
        if decision is None:
            return self.message(request, 400, "Bad decision", "Choose approve or reject.")
        if not self.store.decide(request.path_params["id"], decision, self.editor(request)):
            return self.message(request, 409, "Already decided",
                                "That submission is no longer waiting for review.")
        return RedirectResponse("/review", 303)

    async def revoke(self, request):
        if self.editor(request) is None:
            return self.sign_in_first(request)
        fields, refusal = await self.form(request)
        if refusal:
            return refusal
        self.store.revoke_device(request.path_params["fingerprint"])
        return RedirectResponse("/review", 303)

    # --- API ----------------------------------------------------------------

    @staticmethod
    def api_error(status, text):
        headers = {"WWW-Authenticate": "Bearer"} if status == 401 else None
        return JSONResponse({"error": text}, status_code=status, headers=headers)

    def device_of(self, request):
        """(fingerprint, device record or None), or a refusal response."""
        scheme, _, token = request.headers.get("authorization", "").partition(" ")
        if scheme.lower() != "bearer" or not TOKEN.fullmatch(token.strip()):
            return None, None, self.api_error(401, "A device token is required.")
        fingerprint = storage.fingerprint(token.strip())
        device = self.store.device(fingerprint)
        if device is not None and device["state"] != "approved":
            return fingerprint, device, self.api_error(
                401, "This device's connection expired or was revoked.")
        return fingerprint, device, None

    async def api_state(self, request):
        fingerprint, device, refusal = self.device_of(request)
        if refusal:
            return refusal
        if device is None:
            return JSONResponse({"connected": False})
        self.store.touch_device(fingerprint)
        expires = datetime.datetime.fromtimestamp(device["expires_at"], datetime.timezone.utc)
        return JSONResponse({"connected": True,
                             "expires": expires.isoformat(timespec="seconds")})

    async def api_submit(self, request):
        fingerprint, device, refusal = self.device_of(request)
        if refusal is None and device is None:
            refusal = self.api_error(403, "This device is not connected yet. Approve it "
                                          "through website sign-in first.")
        if refusal is not None:
            # Read the body the client is sending, so that it sees the refusal
            # (a 401 tells the app to reconnect) rather than a reset connection.
            try:
                await read_body(request, 0)
            except TooLarge:
                pass
            return refusal
        try:
            body = await read_body(request, submission.MAX_BYTES)
        except TooLarge:
            return self.api_error(413, f"The submission is larger than "
                                       f"{submission.MAX_BYTES // (1 << 20)} MiB.")
        try:
            value = json.loads(body.decode("utf-8"), parse_constant=_refuse_constant)
        except ValueError:
            return self.api_error(400, "The submission is not valid JSON.")
        problem = submission.problem(value)
        if problem:
            return self.api_error(400, problem)
        number, status, created = self.store.add_submission(fingerprint, value)
        self.store.touch_device(fingerprint)
        return JSONResponse({"id": number, "status": status, "duplicate": not created},
                            status_code=201 if created else 200)


def _refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def create_app(store, approval_seconds=30 * 86400):
    site = Newsroom(store, approval_seconds)
    routes = [
        Route("/", site.index),
        Route("/login", site.login_page, methods=["GET"]),
        Route("/login", site.login, methods=["POST"]),
        Route("/logout", site.logout, methods=["POST"]),
        Route("/connect", site.connect_page, methods=["GET"]),
        Route("/connect", site.connect, methods=["POST"]),
        Route("/review", site.review, methods=["GET"]),
        Route("/review/{id:int}", site.decide, methods=["POST"]),
        Route("/devices/{fingerprint}/revoke", site.revoke, methods=["POST"]),
        Route("/api/v1/submissions", site.api_state, methods=["GET"]),
        Route("/api/v1/submissions", site.api_submit, methods=["POST"]),
        Mount("/static", StaticFiles(directory=os.path.join(HERE, "static")), name="static"),
    ]
    app = Starlette(routes=routes)
    app.state.newsroom = site
    return SecurityHeaders(app)

