"""Sign-in under attack, against the real server: attempts fired at once
from one address get no more password checks than the limits allow; a
guesser on many loopback addresses (127.0.0.x, which the server sees as
different clients) keeps no editor out of a browser that signed in before,
and a new browser is told how long to wait; over-long user names are
refused, counted, and never reach the store."""

import concurrent.futures
import copy
import http.client
import re
import ssl
import threading
import urllib.parse

import pytest

from newsroom_helpers import Client, Editor, csrf_of

PAIR_FREE, ADDRESS_FREE, ACCOUNT_CHECKS, BROWSER_FREE = 5, 10, 30, 10


def new_account(newsroom, name):
    password = f"{name} has a long password"
    done = newsroom.command("add-editor", name, stdin=password + "\n")
    assert done.returncode == 0, done.stderr
    return name, password


def fire_at_once(newsroom, source, attempts):
    """Posts the sign-in form once per (username, password) in `attempts`,
    from `source`, all at the same moment: every connection is open and
    through its TLS handshake before any request is sent. Returns the
    statuses in order."""
    visitor = Client(newsroom, source)
    csrf = csrf_of(visitor.get("/login").text)
    cookie = "; ".join(f"{c.name}={c.value}" for c in visitor.cookies)
    host, port = newsroom.url.removeprefix("https://").rsplit(":", 1)
    context = ssl.create_default_context(cafile=newsroom.ca_file)
    start = threading.Barrier(len(attempts))

    def attempt(credentials):
        username, password = credentials
        body = urllib.parse.urlencode({"csrf": csrf, "next": "/review", "username": username,
                                       "password": password})
        connection = http.client.HTTPSConnection(host, int(port), context=context, timeout=120,
                                                 source_address=(source, 0))
        try:
            connection.connect()
            start.wait()
            connection.request("POST", "/login", body, {
                "Content-Type": "application/x-www-form-urlencoded", "Cookie": cookie})
            answer = connection.getresponse()
            answer.read()
            return answer.status
        finally:
            connection.close()

    with concurrent.futures.ThreadPoolExecutor(len(attempts)) as pool:
        return list(pool.map(attempt, attempts))


def checks(statuses):
    """How many attempts had their password checked (the rest were held back)."""
    assert set(statuses) <= {401, 429}, statuses
    return statuses.count(401)


@pytest.mark.parametrize("source, names, limit", [
    ("127.0.0.10", ["one-account"] * 200, PAIR_FREE),
    ("127.0.0.11", [f"account-{i}" for i in range(200)], ADDRESS_FREE),
], ids=["one account", "many accounts"])
def test_simultaneous_wrong_passwords_get_no_more_checks_than_the_limit(
        newsroom, source, names, limit):
    statuses = fire_at_once(newsroom, source, [(name, "wrong guess") for name in names])
    assert checks(statuses) == limit
    # Held back from then on.
    assert fire_at_once(newsroom, source, [(names[0], "another guess")] * 3) == [429] * 3


def sign_out(person):
    page = person.get("/review")
    assert person.post_form("/logout", {"csrf": csrf_of(page.text)}).status == 303


def same_browser(browser, person, altered=False):
    """`person` with the cookies of `browser`; `altered` changes the last
    character of its device cookie's signature."""
    for cookie in browser.cookies:
        cookie = copy.copy(cookie)
        if altered and cookie.name == "__Host-newsroom-browser":
            cookie.value = cookie.value[:-1] + ("0" if cookie.value[-1] != "0" else "1")
        person.cookies.set_cookie(cookie)
    return person


def wait_shown(answer):
    """The remaining wait as the sign-in page states it, in seconds."""
    assert answer.status == 429, answer
    number, unit = re.search(r"Try again in (\d+) (seconds|minutes)\.", answer.text).groups()
    assert "Editor sign-in" in answer.text
    return int(number) * (60 if unit == "minutes" else 1)


@pytest.mark.slow
def test_guessing_from_many_addresses_keeps_no_editor_out(newsroom):
    name, password = new_account(newsroom, "desk-under-attack")
    known = Editor(newsroom, name, password, source="127.0.0.20")
    known.sign_in()
    sign_out(known)

    # A slow guesser on a few addresses, under every per-address limit: the
    # editor signs in from a browser never seen before.
    for number in (21, 22, 23):
        assert checks(fire_at_once(newsroom, f"127.0.0.{number}",
                                   [(name, "wrong guess")] * 3)) == 3
    assert Editor(newsroom, name, password, source="127.0.0.24").sign_in()

    # Guessing from eight addresses at once: the account takes 30 checks in
    # all from browsers that never signed in to it ...
    attack = list(range(30, 38))
    totals = []
    with concurrent.futures.ThreadPoolExecutor(len(attack)) as pool:
        for statuses in pool.map(lambda n: fire_at_once(newsroom, f"127.0.0.{n}",
                                                        [(name, "wrong guess")] * PAIR_FREE),
                                 attack):
            totals.append(checks(statuses))
    assert sum(totals) == ACCOUNT_CHECKS - 9
    # ... then a new browser, from a clean address, is told how long to wait.
    fresh = Editor(newsroom, name, password, source="127.0.0.40")
    answer = fresh.try_sign_in(password)
    assert 0 < wait_shown(answer) <= 15 * 60
    assert 0 < int(answer.headers["Retry-After"]) <= 15 * 60

    # The editor's own browser signs in while the guessing goes on, from its
    # own address and from one of the guesser's.
    stop = threading.Event()

    def keep_guessing():
        while not stop.is_set():
            for number in attack:
                fire_at_once(newsroom, f"127.0.0.{number}", [(name, "wrong guess")] * 2)

    guesser = threading.Thread(target=keep_guessing)
    guesser.start()
    try:
        for source in ("127.0.0.20", "127.0.0.30", "127.0.0.20"):
            person = same_browser(known, Editor(newsroom, name, password, source=source))
            assert person.try_sign_in(password).status == 303
            assert person.get("/review").status == 200
            sign_out(person)
    finally:
        stop.set()
        guesser.join()

    # A device cookie altered by hand, or given for another account, counts
    # for nothing.
    other_name, other_password = new_account(newsroom, "desk-elsewhere")
    other = Editor(newsroom, other_name, other_password, source="127.0.0.41")
    other.sign_in()
    sign_out(other)
    for browser, altered in ((other, False), (known, True)):
        person = same_browser(browser, Editor(newsroom, name, password, source="127.0.0.42"),
                              altered)
        assert person.try_sign_in(password).status == 429


def test_a_known_browser_has_a_limit_of_its_own(newsroom):
    name, password = new_account(newsroom, "desk-careless")
    known = Editor(newsroom, name, password, source="127.0.0.50")
    known.sign_in()
    sign_out(known)
    statuses = []
    for _ in range(BROWSER_FREE + 1):
        statuses.append(known.try_sign_in("wrong guess").status)
    assert statuses == [401] * BROWSER_FREE + [429]
    # The failures of that browser hold back no one else.
    assert Editor(newsroom, name, password, source="127.0.0.51").sign_in()


@pytest.mark.parametrize("length, source, limit", [
    (254, "127.0.0.60", PAIR_FREE),        # a name like any other
    (255, "127.0.0.61", ADDRESS_FREE),     # counted under its address only
    (3000, "127.0.0.62", ADDRESS_FREE),    # past PostgreSQL's index row limit
    (60000, "127.0.0.63", ADDRESS_FREE),
])
def test_long_user_names_are_refused_and_counted(newsroom, length, source, limit):
    name = "n" * length
    one = Editor(newsroom, name, "wrong guess", source=source).try_sign_in("wrong guess")
    assert one.status == 401 and "Wrong user name or password." in one.text
    statuses = fire_at_once(newsroom, source, [(name, "wrong guess")] * 14)
    assert checks(statuses) == limit - 1
    assert newsroom.sql("SELECT MAX(LENGTH(key)) FROM sign_in_failures")[0][0] < 100
