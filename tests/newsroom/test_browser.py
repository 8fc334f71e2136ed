"""The newsroom in a real browser: headless Chromium from Debian, driven by
Playwright, opens a device's connection page, signs in, approves; then
reviews and publishes that device's submission, whose transcript shows
the speakers' turns."""

import os

from newsroom_helpers import SCREENSHOTS, fingerprint, make_submission, new_token


def test_editor_connects_device_then_reviews_and_publishes(newsroom, client, browser):
    token = new_token()
    device_print = fingerprint(token)
    assert client.api(token).json() == {"connected": False}

    # The link the app opens: SITE + "/connect?device=" + fingerprint.
    seen = browser("connect", url=f"{newsroom.url}/connect?device={device_print}",
                   screenshot=os.path.join(SCREENSHOTS, "newsroom-connect.png"))
    assert seen["code"] == device_print[:8].upper()
    assert seen["before"] == "This device is not connected yet."
    assert seen["after"].startswith("Device approved.")
    assert client.api(token).json()["connected"] is True

    title = "Browser review: harbour road closes"
    assert client.api(token, make_submission(
        article__title=title, transcript__speakers=2, transcript__segments__0__speaker="Speaker 1",
        transcript__segments__1__speaker="Speaker 1",
        transcript__segments__2__speaker="Speaker 2")).status == 201
    seen = browser("review", base=newsroom.url, title=title,
                   reviewShot=os.path.join(SCREENSHOTS, "newsroom-review.png"),
                   publicShot=os.path.join(SCREENSHOTS, "newsroom-public.png"))
    assert seen["checkAudio"] == 1
    assert seen["timestamps"][:2] == ["[00:00:00 - 00:00:06]", "[00:00:06 - 00:00:12]"]
    assert seen["turns"] == ["Speaker 1", "Speaker 2"]
    assert seen["speakerNote"] == ("Speaker labels are the app's guess; they separate voices "
                                   "and identify nobody.")
    assert seen["stillPending"] == 0
    assert seen["published"] == 1
    assert title in client.get("/").text


def test_review_page_shows_found_and_unfound_quotations(newsroom, client, browser, device):
    from test_quotations import BODY, FORGED
    title = "Browser quotes: harbour road"
    assert client.api(device, make_submission(article__title=title, article__body=BODY,
                                              article__quotes=FORGED)).status == 201
    seen = browser("quotes", base=newsroom.url, title=title,
                   screenshot=os.path.join(SCREENSHOTS, "newsroom-quotes.png"))
    assert seen["flag"] == "\u26a0 2 quotations not found in the transcript"
    found, hurt, invented = seen["quotes"]
    assert (found["found"], found["state"], found["closest"]) == (
        True, "\u2713 In the recording at 00:00:00", "")
    # The device said all three were found; the newsroom shows what it found.
    assert [hurt["found"], invented["found"]] == [False, False]
    assert hurt["state"] == invented["state"] == "\u26a0 Not found in the transcript"
    assert hurt["closest"] == ("Closest in the transcript, at 00:00:06: "
                               "would hurt the market traders.")
    assert hurt["border"] == "4px" and found["border"] == "0px"
