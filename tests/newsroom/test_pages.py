"""The newsroom's pages through its real forms: sign-in and its throttling,
the connection page, CSRF, cookies and sessions, review pages in pages of
fifty with each submission's transcript beside its article, the public
pages, and the editor command."""

import hashlib
import html
import http.client
import re
import time
import urllib.parse

import pytest

from newsroom_helpers import Client, Editor, csrf_of, fingerprint, make_submission, new_token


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

    # Visiting the sign-in page writes no session row.
    assert newsroom.sql("SELECT COUNT(*) FROM sessions WHERE id = ?",
                        hashlib.sha256(cookie.split(";")[0].split("=", 1)[1]
                                                     .encode()).hexdigest()) == [(0,)]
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
    listed = editor.get("/review").text
    entry = listed[listed.index(f'id="submission-{number}"'):]
    entry = entry[:entry.index("</section>")]
    assert "Harbour &lt;road&gt; &amp; café closure" in entry
    assert f'href="/review/{number}"' in entry
    assert "CHECK AUDIO" not in listed          # lists show excerpts, not transcripts

    page = editor.get(f"/review/{number}").text
    section = page[page.index(f'id="submission-{number}"'):]
    section = section[:section.index("</section>")]
    assert "Harbour &lt;road&gt; &amp; café closure" in section
    assert "Harbour <road>" not in page
    assert "[00:00:00 - 00:00:06]" in section and "[01:01:01 - 01:01:05]" in section
    assert section.count("CHECK AUDIO") == 1
    flagged = re.search(r'<p class="segment check">(.*?)</p>', section, re.S).group(1)
    assert "detour would hurt" in flagged
    assert "One or more words have low model confidence." in flagged
    assert f"device {fingerprint(device)[:8].upper()}" in section

    assert "Harbour &lt;road&gt;" not in client.get("/").text   # pending is not public
    assert client.get(f"/stories/{number}").status == 404
    assert editor.decide(number, "approve").headers["Location"] == "/review"
    public = client.get("/").text
    assert "Harbour &lt;road&gt; &amp; café closure" in public
    story = client.get(f"/stories/{number}").text
    assert "<p>Two members said the detour" in story          # body paragraphs kept
    assert f'id="submission-{number}"' not in editor.get("/review").text
    assert f'id="submission-{number}"' in editor.get("/review?state=approved").text
    # A decision is final.
    assert editor.decide(number, "reject").status == 409


NOTE = "Speaker labels are the app's guess; they separate voices and identify nobody."


def turns_of(page):
    """(label, first words of the segment the turn opens) of each turn shown."""
    return re.findall(r'<p class="turn"[^>]*>([^<]*)</p>\s*<p class="segment[^"]*">.*?</span>'
                      r'(?:\s*<span class="mark"[^>]*>[^<]*</span>)?\s*(\S+ \S+)', page, re.S)


@pytest.mark.parametrize("speakers, labels, turns", [
    (None, [None, None, None], []),                     # an app that knows no speakers
    (0, [None, None, None], []),                        # speakers off
    (2, ["Speaker 1", "Speaker 1", "Speaker 2"],
     [("Speaker 1", "The council"), ("Speaker 2", "Café owners")]),
    (2, ["Speaker 1", "Speaker 2", "Speaker 1"],
     [("Speaker 1", "The council"), ("Speaker 2", "Two members"),
      ("Speaker 1", "Café owners")]),
    (1, [None, "Speaker 1", None], [("Speaker 1", "Two members")]),
])
def test_review_shows_speaker_turns_as_the_apps_guess(client, device, editor, speakers, labels,
                                                       turns):
    changes = {f"transcript__segments__{i}__speaker": label for i, label in enumerate(labels)
               if label is not None}
    if speakers is not None:
        changes["transcript__speakers"] = speakers
    number = client.api(device, make_submission(**changes)).json()["id"]
    page = editor.get(f"/review/{number}").text
    assert turns_of(page) == turns
    assert (NOTE in page) == bool(speakers)


@pytest.mark.slow
def test_review_of_the_longest_transcript_shows_it_a_part_at_a_time(client, device, editor):
    """50,000 segments (a whole day), each marked for review, a new speaker
    every seventh: every page is small, and paging through shows every
    segment once, in order, with its turns."""
    reason = "One or more words have low model confidence."
    segments = [{"start": i * 1.728, "end": i * 1.728 + 1.7, "text": f"s{i} " + "word " * 6,
                 "review": True, "reason": reason, "probability": 0.3141,
                 "speaker": f"Speaker {i // 7 % 3 + 1}"} for i in range(50000)]
    number = client.api(device, make_submission(transcript__segments=segments,
                                                transcript__speakers=3)).json()["id"]
    first = editor.get(f"/review/{number}")
    assert first.status == 200 and len(first.body) < 2 << 20
    assert "Segments 1–500 of 50000 (part 1 of 100)" in first.text
    assert first.text.count("Harbour road closure approved") == 1   # the article, once
    seen, turns, link = [], 0, f"/review/{number}"
    while link:
        page = editor.get(link)
        assert page.status == 200 and len(page.body) < 2 << 20
        assert NOTE in page.text
        seen += [int(n) for n in re.findall(r"</span>\s*s(\d+) word", page.text)]
        turns += len(turns_of(page.text))
        found = re.search(r'<a rel="next" href="([^"]+)">Later</a>', page.text)
        link = html.unescape(found.group(1)) if found else None
    assert seen == list(range(50000))
    assert turns == -(-50000 // 7) + 100 - len([p for p in range(100) if p * 500 % 7 == 0])
    assert editor.get(f"/review/{number}?page=101").status == 404
    assert editor.get(f"/review/{number}?page=100").status == 200


def count_of(page, state):
    return int(re.search(rf'id="count-{state}"[^>]*>[^<]*\((\d+)\)', page).group(1))


def test_review_pages_through_fifty_at_a_time_newest_first(client, device, editor):
    before = count_of(editor.get("/review").text, "pending")
    numbers = [client.api(device, make_submission(article__title=f"Paged story {i}")).json()["id"]
               for i in range(52)]
    first = editor.get("/review").text
    assert count_of(first, "pending") == before + 52
    listed = [int(n) for n in re.findall(r'<section class="card submission" id="submission-(\d+)"',
                                         first)]
    assert listed == numbers[::-1][:50]
    total = -(-(before + 52) // 50)
    assert f"Page 1 of {total}" in first and 'href="/review?state=pending&amp;page=2"' in first
    second = editor.get("/review?state=pending&page=2").text
    assert f'id="submission-{numbers[1]}"' in second and f'id="submission-{numbers[0]}"' in second
    assert f'id="submission-{numbers[2]}"' not in second


@pytest.mark.parametrize("path, status", [
    ("/review?page=0", 400),
    ("/review?page=-1", 400),
    ("/review?page=abc", 400),
    ("/review?page=%EF%BC%91", 400),          # a full-width digit one
    ("/review?page=99999999999999999999", 400),
    ("/review?state=everything", 400),
    ("/review?state=approved&page=7", 200),   # past the end: an empty page
    ("/review/99999999999999999999999", 404),
    ("/review/0", 404),
    ("/?page=x", 400),
    ("/stories/99999999999999999999999", 404),
    ("/stories/abc", 404),
])
def test_malformed_page_requests_are_refused(editor, path, status):
    assert editor.get(path).status == status


@pytest.mark.parametrize("username, password", [("desk\x00", "a long password"),
                                                ("desk", "a long\x00password")])
def test_sign_in_form_with_nul_is_refused(newsroom, username, password):
    answer = Editor(newsroom, username).try_sign_in(password)
    assert answer.status == 400 and "The form could not be read." in answer.text


def test_decision_on_an_impossible_id_is_refused(editor):
    answer = editor.decide("99999999999999999999999", "approve")
    assert answer.status == 409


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
    short = newsroom.command("add-editor", "desk", stdin="eleven char\n")
    assert short.returncode == 1 and "at least 12 characters" in short.stderr
    done = newsroom.command("add-editor", "desk", stdin="correct horse battery\n")
    assert done.returncode == 0, done.stderr
    person = Editor(newsroom, "desk", "correct horse battery")
    person.sign_in()
    assert person.get("/review").status == 200
    assert html.escape("Sign out desk") in person.get("/review").text


def test_sessions_expire_and_expired_rows_are_removed(newsroom):
    person = Editor(newsroom)
    person.sign_in()
    assert person.get("/review").status == 200
    newsroom.sql("UPDATE sessions SET expires = 1000")
    assert person.get("/review").status == 303
    Editor(newsroom).sign_in()
    assert newsroom.sql("SELECT COUNT(*) FROM sessions WHERE expires < ?", time.time()) == [(0,)]


@pytest.fixture(scope="module")
def guarded_account(newsroom):
    """An editor account of its own for the throttling tests."""
    done = newsroom.command("add-editor", "guarded", stdin="a long enough password\n")
    assert done.returncode == 0, done.stderr
    return "guarded", "a long enough password"


@pytest.fixture
def guarded(newsroom, guarded_account):
    return Editor(newsroom, *guarded_account)


def age_failures(newsroom, seconds):
    newsroom.sql("UPDATE sign_in_failures SET at = at - ?", seconds)


def fail(person, count, address):
    for _ in range(count):
        assert person.try_sign_in("wrong guess", address=address).status == 401


def refused(answer):
    assert answer.status == 429, answer
    assert "Too many failed sign-ins." in answer.text
    return int(answer.headers["Retry-After"])


def test_guessing_one_account_from_many_addresses_holds_new_browsers_back_for_a_while(
        newsroom):
    done = newsroom.command("add-editor", "guessed", stdin="a long enough password\n")
    assert done.returncode == 0, done.stderr
    guarded = Editor(newsroom, "guessed", "a long enough password")
    guesser = Editor(newsroom, guarded.username, "wrong guess")
    # Guesses spread over addresses do not hold the editor back ...
    for number in range(10):
        fail(guesser, 1, f"198.51.100.{number}")
    assert guarded.try_sign_in(guarded.password, address="198.51.100.200").status == 303
    # ... until the account has had 30 failed checks in 15 minutes from
    # browsers that never signed in to it: then such a browser waits until
    # the oldest of them leaves the window, and a success does not forgive
    # someone else's guesses.
    age_failures(newsroom, 300)
    for number in range(10, 30):
        fail(guesser, 1, f"198.51.100.{number}")
    newcomer = Editor(newsroom, guarded.username, guarded.password)
    assert 590 <= refused(newcomer.try_sign_in(guarded.password,
                                               address="198.51.100.201")) <= 600
    age_failures(newsroom, 601)
    assert newcomer.try_sign_in(guarded.password, address="198.51.100.202").status == 303
    for number in range(30, 40):
        fail(guesser, 1, f"198.51.100.{number}")
    assert 290 <= refused(Editor(newsroom, guarded.username, guarded.password).try_sign_in(
        guarded.password, address="198.51.100.203")) <= 300
    # The browsers that signed in pass.
    for person in (guarded, newcomer):
        page = person.get("/review")
        assert person.post_form("/logout", {"csrf": csrf_of(page.text)}).status == 303
        assert person.try_sign_in(guarded.password, address="198.51.100.204").status == 303


def test_one_address_guessing_is_held_back_without_locking_editors_out(newsroom, guarded):
    address = "203.0.113.7"
    for number in range(10):
        person = Editor(newsroom, f"nobody-{number}", "whatever")
        fail(person, 1, address)
    delay = refused(guarded.try_sign_in(guarded.password, address=address))
    assert 25 <= delay <= 30
    # A refused attempt is not checked and not counted ...
    assert refused(guarded.try_sign_in("wrong guess", address=address)) <= 30
    # ... while the editor signs in from anywhere else.
    assert Editor(newsroom, guarded.username, guarded.password).try_sign_in(
        guarded.password, address="203.0.113.8").status == 303
    age_failures(newsroom, 31)
    fail(Editor(newsroom, "nobody-10", "whatever"), 1, address)
    assert 55 <= refused(guarded.try_sign_in(guarded.password, address=address)) <= 60
    age_failures(newsroom, 15 * 60)
    assert guarded.try_sign_in(guarded.password, address=address).status == 303


def test_plain_http_gets_no_answer(newsroom):
    port = int(newsroom.url.rsplit(":", 1)[1])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        connection.request("GET", "/api/v1/submissions")
        connection.getresponse()
    connection.close()
