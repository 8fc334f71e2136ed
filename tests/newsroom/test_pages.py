"""The newsroom's pages through its real forms: sign-in, the connection page,
CSRF, cookies, review with the transcript beside the article, the public
page, and the editor command."""

import html
import http.client
import re
import subprocess
import sys
import urllib.parse

import pytest

from newsroom_helpers import REPO, Client, Editor, csrf_of, fingerprint, make_submission, new_token


def test_connect_page_sends_to_sign_in_and_back(newsroom):
    person = Editor(newsroom)
    device_print = fingerprint(new_token())
    path = "/connect?device=" + device_print
    answer = person.get(path)
    assert answer.status == 303
    assert answer.headers["Location"] == "/login?" + urllib.parse.urlencode({"next": path})

    signed_in = person.sign_in(next_path=path)
    assert signed_in.headers["Location"] == path
    page = person.get(path)
    assert page.status == 200
    assert f'id="device-code">{device_print[:8].upper()}<' in page.text
    assert "Recordings never leave the computer" in page.text
    assert "This device is not connected yet." in page.text
    assert device_print in page.text


def test_connect_page_shows_approval_and_offers_renewal(editor):
    device_print = fingerprint(new_token())
    answer = editor.approve(device_print)
    assert answer.headers["Location"] == f"/connect?device={device_print}&approved=1"
    page = editor.get(answer.headers["Location"]).text
    assert "Device approved." in page and "stays connected until" in page
    assert "Renew for 30 days" in page


@pytest.mark.parametrize("device", ["", "abc", "A" * 64, "0" * 63, "0" * 64 + "<b>"])
def test_connect_page_refuses_a_malformed_device(editor, device):
    page = editor.get("/connect?" + urllib.parse.urlencode({"device": device}))
    assert page.status == 400
    assert "This connection link is not valid." in page.text
    answer = editor.post_form("/connect", {"csrf": csrf_of(editor.get("/review").text),
                                           "device": device})
    assert answer.status == 400


def test_wrong_password_is_refused(newsroom):
    person = Editor(newsroom, password="not the password")
    page = person.get("/login")
    answer = person.post_form("/login", {"csrf": csrf_of(page.text), "next": "/review",
                                         "username": newsroom.username,
                                         "password": "not the password"})
    assert answer.status == 401
    assert "Wrong user name or password." in answer.text
    assert person.get("/review").status == 303


@pytest.mark.parametrize("csrf", [None, "", "forged-token"])
def test_forms_without_the_session_csrf_token_change_nothing(editor, newsroom, csrf):
    device_print = fingerprint(new_token())
    fields = {"device": device_print}
    if csrf is not None:
        fields["csrf"] = csrf
    answer = editor.post_form("/connect", fields)
    assert answer.status == 403
    assert "This form has expired." in answer.text
    assert newsroom.sql("SELECT * FROM devices WHERE fingerprint = ?", device_print) == []


def test_sign_in_form_needs_its_csrf_token(newsroom):
    person = Client(newsroom)
    person.get("/login")
    answer = person.post_form("/login", {"username": newsroom.username,
                                         "password": newsroom.password})
    assert answer.status == 403


def test_session_cookie_is_private_and_replaced_at_sign_in(newsroom):
    person = Editor(newsroom)
    page = person.get("/login")
    cookie = page.headers["Set-Cookie"]
    name = cookie.split("=", 1)[0]
    assert name.startswith("__Host-")
    attributes = {part.strip().lower() for part in cookie.split(";")[1:]}
    assert {"httponly", "secure", "samesite=lax", "path=/"} <= attributes
    assert not any(a.startswith("domain") for a in attributes)

    before = {c.name: c.value for c in person.cookies}[name]
    answer = person.post_form("/login", {"csrf": csrf_of(page.text), "next": "/review",
                                         "username": newsroom.username,
                                         "password": newsroom.password})
    after = {c.name: c.value for c in person.cookies}[name]
    assert "httponly" in answer.headers["Set-Cookie"].lower()
    assert after != before
    # The session from before sign-in has ended.
    stale = Client(newsroom)
    stale.opener.addheaders = [("Cookie", f"{name}={before}")]
    assert stale.get("/review").status == 303


@pytest.mark.parametrize("target", ["//elsewhere.example/", "https://elsewhere.example/",
                                    "/\\elsewhere.example"])
def test_sign_in_never_redirects_off_site(newsroom, target):
    person = Editor(newsroom)
    assert person.sign_in(next_path=target).headers["Location"] == "/review"


def test_pages_forbid_framing(client):
    headers = client.get("/").headers
    assert "frame-ancestors 'none'" in headers["Content-Security-Policy"]
    assert headers["X-Frame-Options"] == "DENY"


def test_sign_out_ends_the_session(newsroom):
    person = Editor(newsroom)
    person.sign_in()
    page = person.get("/review")
    assert person.post_form("/logout", {"csrf": csrf_of(page.text)}).status == 303
    assert person.get("/review").status == 303


def test_review_shows_article_and_transcript_and_publishes_on_approval(
        client, device, editor):
    submission = make_submission(article__title="Harbour <road> & café closure")
    number = client.api(device, submission).json()["id"]
    review = editor.get("/review").text
    section = review[review.index(f'id="submission-{number}"'):]
    section = section[:section.index("</section>")]
    assert "Harbour &lt;road&gt; &amp; café closure" in section
    assert "Harbour <road>" not in review
    assert "[00:00:00 - 00:00:06]" in section and "[01:01:01 - 01:01:05]" in section
    assert section.count("CHECK AUDIO") == 1
    flagged = re.search(r'<p class="segment check">(.*?)</p>', section, re.S).group(1)
    assert "detour would hurt" in flagged
    assert "One or more words have low model confidence." in flagged
    assert f"device {fingerprint(device)[:8].upper()}" in section

    assert "Harbour &lt;road&gt;" not in client.get("/").text   # pending is not public
    assert editor.decide(number, "approve").headers["Location"] == "/review"
    public = client.get("/").text
    assert "Harbour &lt;road&gt; &amp; café closure" in public
    assert "<p>Two members said the detour" in public       # body paragraphs kept
    assert f'id="submission-{number}"' not in editor.get("/review").text
    # A decision is final.
    assert editor.decide(number, "reject").status == 409


def test_rejected_submission_never_becomes_public(client, device, editor):
    number = client.api(device, make_submission(article__title="Rejected story")).json()["id"]
    assert editor.decide(number, "reject").status == 303
    assert "Rejected story" not in client.get("/").text


def test_review_lists_devices_with_last_use_and_revokes(client, device, editor):
    client.api(device)
    code = fingerprint(device)[:8].upper()
    review = editor.get("/review").text
    row = re.search(rf'<tr id="device-{code}">(.*?)</tr>', review, re.S).group(1)
    assert "<td>approved</td>" in row and "Revoke" in row
    assert "never" not in row       # last use recorded
    editor.revoke(fingerprint(device))
    row = re.search(rf'<tr id="device-{code}">(.*?)</tr>', editor.get("/review").text,
                    re.S).group(1)
    assert "<td>revoked</td>" in row and "Revoke" not in row


@pytest.mark.parametrize("path", ["/review", "/connect?device=" + "0" * 64])
def test_editor_pages_need_sign_in(client, path):
    assert client.get(path).status == 303


def test_add_editor_command_sets_a_password(newsroom):
    def run(name, password):
        return subprocess.run([sys.executable, "-m", "newsroom", "--data", newsroom.data,
                               "add-editor", name], cwd=REPO, input=password + "\n",
                              capture_output=True, text=True, timeout=60)

    short = run("desk", "short")
    assert short.returncode == 1 and "at least 8 characters" in short.stderr
    done = run("desk", "correct horse battery")
    assert done.returncode == 0, done.stderr
    person = Editor(newsroom, "desk", "correct horse battery")
    person.sign_in()
    assert person.get("/review").status == 200
    assert html.escape("Sign out desk") in person.get("/review").text


def test_plain_http_gets_no_answer(newsroom):
    port = int(newsroom.url.rsplit(":", 1)[1])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        connection.request("GET", "/api/v1/submissions")
        connection.getresponse()
    connection.close()
