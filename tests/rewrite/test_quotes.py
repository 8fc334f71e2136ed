"""Quotations of a story located in the transcript: one table, run against
the app's locator and the newsroom's own copy of it."""

import os
import sys

import pytest

import rewrite

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if REPO not in sys.path:
    sys.path.insert(0, REPO)
from newsroom import quotes as newsroom_quotes  # noqa: E402

LOCATORS = {"app": rewrite.quotes, "newsroom": newsroom_quotes.quotes}


def segment(start, text, speaker=None, step=0.5, words=True):
    """A segment whose words follow each other every `step` seconds, each
    written with its leading blank as the speech model writes them."""
    pieces = text.split()
    record = {"start": start, "end": round(start + step * len(pieces), 3), "text": " " + text,
              "speaker": speaker}
    if words:
        record["words"] = [{"start": round(start + step * index, 3),
                            "end": round(start + step * (index + 1), 3),
                            "word": " " + piece, "probability": 0.9}
                           for index, piece in enumerate(pieces)]
    return record


def document(*segments):
    return {"version": 1, "language": "en", "segments": list(segments)}


COUNCIL = document(
    segment(0.0, "We will not raise taxes this year.", "Speaker 1"),
    segment(3.5, "The STRASSE is closed. Don't worry about it.", "Speaker 2"),
    segment(8.0, "Nous allons voter demain, a dit le maire.", "Speaker 2"),
    segment(12.0, "Thank you all for coming tonight.", "Speaker 1"),
    segment(40.0, "Thank you all, really.", "Speaker 1"),
    segment(200.0, "The well-known bridge reopens in May.", None))
NO_WORD_TIMES = document(*[dict(item, words=[]) for item in COUNCIL["segments"][:2]],
                         segment(9.0, "And that is final.", "Speaker 1", words=False))


def found(text, start, end, speaker, field="body"):
    return {"text": text, "field": field, "found": True, "start": start, "end": end,
            "speaker": speaker, "closest": None}


def missing(text, closest, field="body"):
    return {"text": text, "field": field, "found": False, "start": None, "end": None,
            "speaker": None, "closest": closest}


RAISE = {"text": "We will not raise taxes this year.", "start": 0.0, "end": 3.5}

CASES = {
    "exact": (
        COUNCIL, {"body": 'The speaker said "we will not raise taxes this year" on Monday.'},
        [found("we will not raise taxes this year", 0.0, 3.5, "Speaker 1")]),
    "case, punctuation and typographic marks": (
        COUNCIL, {"title": "\u201cWE WILL NOT RAISE TAXES\u201d",
                  "summary": "\u201eThe Stra\u00dfe is closed \u2013 don\u2019t worry\u201c",
                  "body": "\u300cthe well known bridge reopens\u300d"},
        [found("WE WILL NOT RAISE TAXES", 0.0, 2.5, "Speaker 1", "title"),
         found("The Stra\u00dfe is closed \u2013 don\u2019t worry", 3.5, 6.5, "Speaker 2",
               "summary"),
         found("the well known bridge reopens", 200.0, 202.0, None)]),
    "across two segments and two speakers": (
        COUNCIL, {"body": "\u201ctaxes this year. The strasse is closed\u201d"},
        [found("taxes this year. The strasse is closed", 2.0, 5.5, None)]),
    "French and German marks": (
        COUNCIL, {"body": "Il a dit \u00ab nous allons voter demain \u00bb puis "
                          "\u00bbthank you all\u00ab und \u201eDon't worry\u201c."},
        [found("nous allons voter demain", 8.0, 10.0, "Speaker 2"),
         found("thank you all", 12.0, 13.5, "Speaker 1"),
         found("Don't worry", 5.5, 6.5, "Speaker 2")]),
    "an ellipsis joins two parts": (
        COUNCIL, {"body": "\u201cwe will not raise taxes \u2026 don\u2019t worry about it\u201d "
                          "and \"Thank you all... the well-known bridge\""},
        [found("we will not raise taxes \u2026 don\u2019t worry about it", 0.0, 7.5, None),
         # the second part lies more than a minute after the first
         missing("Thank you all... the well-known bridge",
                 {"text": "Thank you all, really. The well-known bridge", "start": 40.0,
                  "end": 201.5})]),
    "changed, dropped, added and fabricated words": (
        COUNCIL, {"body": "\u201cwe will not lower taxes this year\u201d "
                          "\u201cwe will raise taxes this year\u201d "
                          "\u201cwe will not raise any taxes this year\u201d "
                          "\u201cthe budget is a triumph for every family\u201d"},
        [missing("we will not lower taxes this year", RAISE),
         missing("we will raise taxes this year", RAISE),
         missing("we will not raise any taxes this year", RAISE),
         missing("the budget is a triumph for every family", None)]),
    "apostrophe, unbalanced mark and scare quote": (
        COUNCIL, {"title": "A \"historic\" vote",
                  "summary": "He said \u201cwe will not raise taxes and left.",
                  "body": "\u2018Don\u2019t worry about it\u2019, the speaker\u2019s words."},
        [found("Don\u2019t worry about it", 5.5, 7.5, "Speaker 2")]),
    "a repeated quotation": (
        COUNCIL, {"body": "\u201cthank you all\u201d and later \u201cthank you all\u201d, "
                          "then \u201cwe will not\u201d and \u201cthank you all\u201d"},
        [found("thank you all", 12.0, 13.5, "Speaker 1"),
         found("thank you all", 40.0, 41.5, "Speaker 1"),
         found("we will not", 0.0, 1.5, "Speaker 1"),
         found("thank you all", 12.0, 13.5, "Speaker 1")]),
    "a transcript without word times": (
        NO_WORD_TIMES, {"body": "\u201cnot raise taxes\u201d \u201cclosed. Don't worry\u201d "
                                "\u201cthis year the strasse\u201d \u201cthat is final\u201d"},
        [found("not raise taxes", 0.0, 3.5, "Speaker 1"),
         found("closed. Don't worry", 3.5, 7.5, "Speaker 2"),
         found("this year the strasse", 0.0, 7.5, None),
         found("that is final", 9.0, 11.0, "Speaker 1")]),
}


@pytest.mark.parametrize("locator", LOCATORS)
@pytest.mark.parametrize("case", CASES)
def test_quotes(locator, case):
    transcript, article, expected = CASES[case]
    assert LOCATORS[locator](article, transcript) == expected
