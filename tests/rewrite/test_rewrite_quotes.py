"""The rewrite keeps its quotations honest: a quotation the transcript does
not hold word for word gets one more engine run, and whatever is still not
found stays in the article marked as not found."""

import json

import pytest

from rewrite_support import article_answer

CREATOR = {"id": "river-town-news", "name": "River Town News", "accounts": []}
SAID = "We will not raise taxes this year, the speaker said."
TRANSCRIPT = {"version": 1, "language": "en", "segments": [
    {"start": 3.0, "end": 7.0, "text": " " + SAID, "speaker": "Speaker 2"},
    {"start": 7.0, "end": 9.0, "text": " The vote is on Friday.", "speaker": "Speaker 1"}]}
OPENING = "The council met on Monday to discuss next year's budget and road repairs. "
WRONG = OPENING + "\u201cWe will raise taxes this year,\u201d the speaker said."
RIGHT = OPENING + "\u201cWe will not raise taxes this year,\u201d the speaker said."
UNQUOTED = OPENING + "The speaker said taxes would not rise this year."
TOO_SHORT = "\u201cWe will not raise taxes this year.\u201d"
FOUND = {"text": "We will not raise taxes this year,", "field": "body", "found": True,
         "start": 3.0, "end": 7.0, "speaker": "Speaker 2", "closest": None}
NOT_FOUND = {"text": "We will raise taxes this year,", "field": "body", "found": False,
             "start": None, "end": None, "speaker": None,
             "closest": {"text": "We will not raise taxes this year,", "start": 3.0, "end": 7.0}}


@pytest.mark.parametrize("reviewed, corrected, body, records", [
    (RIGHT, None, RIGHT, [FOUND]),
    (WRONG, RIGHT, RIGHT, [FOUND]),
    (WRONG, UNQUOTED, UNQUOTED, []),
    # never corrected: the quotation stays, marked as not found
    (WRONG, WRONG, WRONG, [NOT_FOUND]),
    # a correction that breaks the limits is dropped, the reviewed article stands
    (WRONG, TOO_SHORT, WRONG, [NOT_FOUND]),
    (WRONG, "no story at all", WRONG, [NOT_FOUND]),
], ids=["found at once", "corrected", "unquoted", "never corrected", "correction too short",
        "correction unusable"])
def test_unfound_quotations_get_one_more_run(setup, stand_in, lease, reviewed, corrected, body,
                                             records):
    answers = [article_answer(), article_answer(body=reviewed)]
    extra = [] if corrected is None else [
        article_answer(body=corrected) if corrected.startswith(OPENING) or corrected == TOO_SHORT
        else corrected]
    stand_in.plan(answers + extra)
    progress = lease()
    article = setup.module._rewrite(TRANSCRIPT, CREATOR, progress)

    assert article["body"] == body
    assert article["quotes"] == records
    assert list(article)[-2:] == ["creatorId", "quotes"]
    runs = stand_in.runs()
    assert len(runs) == (3 if corrected else 2)
    if corrected:
        assert progress.messages[-1] == "AI checking the story's quotations against the transcript"
        prompt = runs[2]["prompt"]
        assert setup.module.REVIEW_INSTRUCTION in prompt
        assert setup.module.QUOTE_INSTRUCTION in prompt
        assert json.loads(runs[2]["schema"])["required"] == ["title", "summary", "body", "event"]
        source = stand_in.sources()[2]
        assert source.startswith(stand_in.sources()[1].split("\nDRAFT TO CORRECT:\n")[0])
        assert ('- "We will raise taxes this year," (body): the source says '
                '"We will not raise taxes this year,"') in source
        assert json.dumps(json.loads(article_answer(body=reviewed)),
                          ensure_ascii=False) in source
