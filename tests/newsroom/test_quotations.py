"""The newsroom locates a story's quotations in the submitted transcript
itself: a device's `found` is never trusted, the `quotes` member is checked
like every other, the review queue can be narrowed to stories with an
unfound quotation, and the device can read the newsroom's records."""

import re

import pytest

from newsroom_helpers import fingerprint, make_submission, new_token

BODY = ("The council decided on the harbour road. \u201cThe council voted five to two to close "
        "the harbour road,\u201d the recording says. A member said the detour \u201cwould hurt "
        "the traders\u201d. Another said \u201cthe harbour road will never reopen\u201d.")
# What a device claims: every quotation found, with times. Two are forged.
FORGED = [{"text": text, "field": "body", "found": True, "start": 1.0, "end": 2.0,
           "speaker": "Speaker 1", "closest": None}
          for text in ("The council voted five to two to close the harbour road,",
                       "would hurt the traders", "the harbour road will never reopen")]
LOCATED = [
    {"text": "The council voted five to two to close the harbour road,", "field": "body",
     "found": True, "start": 0.0, "end": 6.24, "speaker": None, "closest": None},
    {"text": "would hurt the traders", "field": "body", "found": False, "start": None,
     "end": None, "speaker": None,
     "closest": {"text": "would hurt the market traders.", "start": 6.24, "end": 12.9}},
    {"text": "the harbour road will never reopen", "field": "body", "found": False,
     "start": None, "end": None, "speaker": None,
     "closest": {"text": "close the harbour road", "start": 0.0, "end": 6.24}},
]


def quotes_of(client, token, number):
    return client.request("GET", f"/api/v1/submissions/{number}/quotes",
                          headers={"Authorization": "Bearer " + token})


def test_forged_found_is_not_trusted(client, device, editor):
    title = "Quotes: harbour road " + new_token()[:8]
    answer = client.api(device, make_submission(article__title=title, article__body=BODY,
                                                article__quotes=FORGED))
    assert answer.status == 201, answer.json()
    number = answer.json()["id"]

    records = quotes_of(client, device, number)
    assert records.status == 200
    assert records.json() == {"id": number, "quotes": LOCATED}
    other = new_token()
    editor.approve(fingerprint(other))
    assert quotes_of(client, other, number).status == 404
    assert quotes_of(client, new_token(), number).status == 403

    page = editor.get(f"/review/{number}").text
    assert page.count("Not found in the transcript") == 2
    assert page.count("In the recording at 00:00:00") == 1
    assert "would hurt the market traders." in page

    # The queue narrowed to stories with an unfound quotation holds this one
    # and not a story whose quotations are all in the transcript.
    proven = client.api(device, make_submission(article__body=BODY.split(" A member")[0]
                                                + " The vote closes the road for repairs."))
    assert proven.status == 201
    narrowed = editor.get("/review?state=pending&quotes=unfound").text
    listed = set(re.findall(r'id="submission-(\d+)"', narrowed))
    assert str(number) in listed and str(proven.json()["id"]) not in listed
    assert f'id="unfound-{number}"' in editor.get("/review").text
    assert editor.get(f"/review/{proven.json()['id']}").text.count(
        "Not found in the transcript") == 0


QUOTE = FORGED[0]


@pytest.mark.parametrize("quotes, error", [
    ("none", "article.quotes must be a list."),
    ([QUOTE] * 501, "article.quotes holds more than 500 quotations."),
    (["text"], "article.quotes[0] must be an object."),
    ([dict(QUOTE, text=" ")], "article.quotes[0].text must be the quoted text."),
    ([dict(QUOTE, text="q" * 12001)], "article.quotes[0].text must be the quoted text."),
    ([QUOTE, dict(QUOTE, field="event")], "article.quotes[1].field must be title, summary or body."),
    ([dict(QUOTE, found="yes")], "article.quotes[0].found must be true or false."),
    ([dict(QUOTE, start=-1)], "article.quotes[0].start must be a number of seconds or null."),
    ([dict(QUOTE, end=True)], "article.quotes[0].end must be a number of seconds or null."),
    ([dict(QUOTE, start=3.0, end=2.0)], "article.quotes[0] ends before it starts."),
    ([dict(QUOTE, speaker="S" * 41)], "article.quotes[0].speaker must be a speaker label or null."),
    ([dict(QUOTE, closest="said")],
     "article.quotes[0].closest must be a passage of the transcript or null."),
    ([dict(QUOTE, closest={"text": "said", "start": "1"})],
     "article.quotes[0].closest must be a passage of the transcript or null."),
])
def test_quotes_member_is_checked(client, device, quotes, error):
    answer = client.api(device, make_submission(article__quotes=quotes))
    assert answer.status == 400
    assert answer.json() == {"error": error}
