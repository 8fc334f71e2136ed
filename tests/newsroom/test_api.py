"""The submissions API as the app sees it, over HTTPS against the running
newsroom: connection state, submissions, idempotency, revocation, expiry,
refused bodies and the limits on size and on submissions a day."""

import concurrent.futures
import json
import time

import pytest

from newsroom_helpers import SUBMISSION, fingerprint, make_submission, new_token


def test_token_never_approved_is_not_connected_and_cannot_submit(client):
    token = new_token()
    answer = client.api(token)
    assert answer.status == 200
    assert answer.headers["Content-Type"] == "application/json"
    assert answer.json() == {"connected": False}

    refused = client.api(token, make_submission())
    assert refused.status == 403
    assert "not connected" in refused.json()["error"]


@pytest.mark.parametrize("authorization", [
    None,
    "Basic dXNlcjpwYXNz",
    "Bearer ",
    "Bearer " + "a" * 63,
    "Bearer " + "A" * 64,
    "Bearer " + "g" * 64,
])
def test_request_without_a_device_token_is_refused(client, authorization):
    headers = {"Authorization": authorization} if authorization else {}
    for payload in (None, make_submission()):
        answer = client.api(None, payload, headers=headers)
        assert answer.status == 401
        assert answer.json() == {"error": "A device token is required."}


def test_refusal_of_a_large_post_reaches_the_client(client, editor):
    """The client sends its whole body before it reads; it must still get the
    answer, since a 401 is what tells the app to reconnect."""
    submission = make_submission()
    submission["transcript"]["padding"] = "p" * (15 << 20)
    assert client.api(new_token(), submission).status == 403
    revoked = new_token()
    editor.approve(fingerprint(revoked))
    editor.revoke(fingerprint(revoked))
    assert client.api(revoked, submission).status == 401


def test_approved_device_is_connected_and_its_submission_waits_for_review(
        client, device, editor, newsroom):
    state = client.api(device)
    assert state.status == 200
    assert state.json()["connected"] is True

    submission = make_submission()
    answer = client.api(device, submission)
    assert answer.status == 201
    created = answer.json()
    assert created["status"] == "pending" and created["duplicate"] is False

    rows = newsroom.sql("SELECT device, client_id, content, status FROM submissions "
                        "WHERE id = ?", created["id"])
    assert rows[0][:2] == (fingerprint(device), submission["clientId"])
    assert json.loads(rows[0][2]) == submission   # stored as sent, non-ASCII intact
    assert rows[0][3] == "pending"
    assert f'id="submission-{created["id"]}"' in editor.get("/review").text


def test_repeated_post_is_idempotent_per_device(client, device, newsroom, editor):
    submission = make_submission()
    first = client.api(device, submission).json()

    changed = make_submission(article__title="A different headline")
    changed["clientId"] = submission["clientId"]
    again = client.api(device, changed)
    assert again.status == 200
    assert again.json() == {"id": first["id"], "status": "pending", "duplicate": True}
    rows = newsroom.sql("SELECT content FROM submissions WHERE client_id = ?",
                        submission["clientId"])
    assert len(rows) == 1
    assert json.loads(rows[0][0])["article"]["title"] == submission["article"]["title"]

    # The same job id from another device is that device's own submission.
    other = new_token()
    editor.approve(fingerprint(other))
    answer = client.api(other, submission)
    assert answer.status == 201 and answer.json()["id"] != first["id"]


def test_repeat_after_a_decision_reports_the_decision(client, device, editor):
    submission = make_submission()
    number = client.api(device, submission).json()["id"]
    assert editor.decide(number, "reject").status == 303
    again = client.api(device, submission)
    assert again.status == 200
    assert again.json() == {"id": number, "status": "rejected", "duplicate": True}


def test_revoked_device_gets_401_until_approved_again(client, device, editor):
    editor.revoke(fingerprint(device))
    for payload in (None, make_submission()):
        answer = client.api(device, payload)
        assert answer.status == 401
        assert answer.headers["WWW-Authenticate"] == "Bearer"
        assert answer.json() == {"error": "This device's connection expired or was revoked."}

    editor.approve(fingerprint(device))
    assert client.api(device).json()["connected"] is True


def test_expired_approval_gets_401_and_approval_renews_it(client, device, editor, newsroom):
    print_ = fingerprint(device)
    newsroom.sql("UPDATE devices SET expires_at = 1000 WHERE fingerprint = ?", print_)
    assert client.api(device).status == 401
    assert client.api(device, make_submission()).status == 401

    editor.approve(print_)
    assert client.api(device).json()["connected"] is True
    assert client.api(device, make_submission()).status == 201


def test_approving_an_approved_device_renews_it(device, editor, newsroom):
    print_ = fingerprint(device)
    newsroom.sql("UPDATE devices SET expires_at = expires_at - 86400 * 20 "
                 "WHERE fingerprint = ?", print_)
    (before,), = newsroom.sql("SELECT expires_at FROM devices WHERE fingerprint = ?", print_)
    editor.approve(print_)
    (after,), = newsroom.sql("SELECT expires_at FROM devices WHERE fingerprint = ?", print_)
    assert after - before > 86400 * 19


def test_use_is_recorded_as_last_use(client, device, newsroom):
    print_ = fingerprint(device)
    assert newsroom.sql("SELECT last_used FROM devices WHERE fingerprint = ?", print_) == [(None,)]
    client.api(device)
    (used,), = newsroom.sql("SELECT last_used FROM devices WHERE fingerprint = ?", print_)
    assert used is not None


LONG = "x" * 12001


@pytest.mark.parametrize("changes, error", [
    ({"clientId": ...}, "clientId is missing."),
    ({"clientId": "0" * 31}, "clientId must be 32 lower-case hexadecimal characters."),
    ({"clientId": "A" * 32}, "clientId must be 32 lower-case hexadecimal characters."),
    ({"clientId": 7}, "clientId must be 32 lower-case hexadecimal characters."),
    ({"creator": ...}, "creator is missing."),
    ({"creator": ""}, "creator must be a creator id (lower-case letters, digits and hyphens)."),
    ({"creator": "Harbour Watch"},
     "creator must be a creator id (lower-case letters, digits and hyphens)."),
    ({"transcript": ...}, "transcript is missing."),
    ({"transcript": "words"}, "transcript must be an object."),
    ({"transcript__segments": ...}, "transcript.segments must be a list."),
    ({"transcript__segments": []}, "transcript.segments must not be empty."),
    ({"transcript__segments__1__start": "6.2"},
     "transcript.segments[1].start must be a number of seconds."),
    ({"transcript__segments__1__end": True},
     "transcript.segments[1].end must be a number of seconds."),
    ({"transcript__segments__1__end": 1.0}, "transcript.segments[1] ends before it starts."),
    ({"transcript__segments__2__text": None}, "transcript.segments[2].text must be text."),
    ({"transcript__segments__0__review": "yes"},
     "transcript.segments[0].review must be true or false."),
    ({"transcript__title": 5}, "transcript.title must be text."),
    ({"transcript__warnings": "check"}, "transcript.warnings must be a list of texts."),
    ({"article": ...}, "article is missing."),
    ({"article": {}}, "article.title is missing."),
    ({"article__title": "   "}, "article.title must not be blank."),
    ({"article__title": "t" * 201}, "article.title is longer than 200 characters."),
    ({"article__summary": 1}, "article.summary must be text."),
    ({"article__summary": "s" * 2001}, "article.summary is longer than 2000 characters."),
    ({"article__body": "b" * 79}, "article.body is shorter than 80 characters."),
    ({"article__body": "  " + "b" * 79 + "\n"}, "article.body is shorter than 80 characters."),
    ({"article__body": LONG}, "article.body is longer than 12000 characters."),
    ({"article__event": ...}, "article.event is missing."),
    ({"article__event": "e" * 201}, "article.event is longer than 200 characters."),
    ({"editorNote": "publish at once"}, "editorNote is not a member of a submission."),
    ({"transcript__segments__1__speaker": 2},
     "transcript.segments[1].speaker must be a speaker label or null."),
    ({"transcript__segments__1__speaker": " "},
     "transcript.segments[1].speaker must be a speaker label or null."),
    ({"transcript__segments__0__speaker": "S" * 41},
     "transcript.segments[0].speaker must be a speaker label or null."),
    ({"transcript__speakers": 11}, "transcript.speakers must be a whole number from 0 to 10."),
    ({"transcript__speakers": -1}, "transcript.speakers must be a whole number from 0 to 10."),
    ({"transcript__speakers": True}, "transcript.speakers must be a whole number from 0 to 10."),
    ({"transcript__speakers": 2.0}, "transcript.speakers must be a whole number from 0 to 10."),
    ({"transcript__speakers": "2"}, "transcript.speakers must be a whole number from 0 to 10."),
    ({"transcript__speakers": None}, "transcript.speakers must be a whole number from 0 to 10."),
])
def test_invalid_submission_is_refused_naming_the_first_problem(client, device, changes, error,
                                                                 newsroom):
    submission = make_submission(**changes)
    answer = client.api(device, submission)
    assert answer.status == 400
    assert answer.json() == {"error": error}
    if isinstance(submission.get("clientId"), str):
        assert newsroom.sql("SELECT id FROM submissions WHERE client_id = ?",
                            submission["clientId"]) == []


@pytest.mark.parametrize("changes", [
    {"article__title": "t" * 200, "article__event": "é" * 200, "article__body": "b" * 80},
    {"article__summary": "s" * 2000, "article__body": "ü" * 12000},
    {"article__title": " padded title "},
    {"article__title": "Harbour\u0000road", "transcript__title": "\u0000"},
])
def test_article_at_its_limits_is_accepted(client, device, changes):
    assert client.api(device, make_submission(**changes)).status == 201


@pytest.mark.parametrize("changes", [
    {},                                            # from an app that knows no speakers
    {"transcript__speakers": 0, "transcript__segments__0__speaker": None,
     "transcript__segments__1__speaker": None, "transcript__segments__2__speaker": None},
    {"transcript__speakers": 10, "transcript__segments__0__speaker": "Speaker 10",
     "transcript__segments__1__speaker": "Speaker 1", "transcript__segments__2__speaker": "S" * 40},
    {"transcript__speakers": 1, "transcript__segments__1__speaker": "Speaker 1"},
])
def test_speaker_turns_are_accepted_and_stored_as_sent(client, device, newsroom, changes):
    submission = make_submission(**changes)
    answer = client.api(device, submission)
    assert answer.status == 201, answer
    (content,), = newsroom.sql("SELECT content FROM submissions WHERE id = ?",
                               answer.json()["id"])
    assert json.loads(content) == submission


def _nested(depth):
    return "[" * (depth - 1) + "{}" + "]" * (depth - 1)


VALID = json.dumps(SUBMISSION, ensure_ascii=False)


@pytest.mark.parametrize("raw, error", [
    (b"{not json", "The submission is not valid JSON."),
    (b'{"clientId": "\xff"}', "The submission is not valid JSON."),
    (b'{"clientId": NaN}', "The submission is not valid JSON."),
    (b'{"clientId": Infinity}', "The submission is not valid JSON."),
    (b"[]", "The submission must be a JSON object."),
    (b'"text"', "The submission must be a JSON object."),
    (b"null", "The submission must be a JSON object."),
    (b"", "The submission is not valid JSON."),
    (b"\xef\xbb\xbf{}", "The submission is not valid JSON."),
    (VALID.replace('"harbour-watch"', '"\\ud800"', 1).encode(),
     "The submission contains text that is not valid Unicode."),
    (VALID.replace('"Council meeting', '"\\udfff Council meeting', 1).encode(),
     "The submission contains text that is not valid Unicode."),
    (('{"x": ' + _nested(63) + "}").encode(), "clientId is missing."),
    (('{"x": ' + _nested(64) + "}").encode(),
     "The submission nests deeper than 64 levels."),
    (("[" * 100000 + "]" * 100000).encode(), "The submission nests deeper than 64 levels."),
    (("[" * 100000).encode(), "The submission nests deeper than 64 levels."),
])
def test_body_that_is_no_submission_object_is_refused(client, device, raw, error):
    answer = client.api(device, raw=raw)
    assert answer.status == 400
    assert answer.json() == {"error": error}


def test_oversized_body_is_refused_with_413(client, device):
    submission = make_submission()
    submission["transcript"]["padding"] = "p" * (16 << 20)
    answer = client.api(device, submission)
    assert answer.status == 413
    assert answer.json() == {"error": "The submission is larger than 16 MiB."}


def test_oversized_body_without_declared_length_is_refused(client, device):
    def chunks():
        yield b'{"clientId": "' + b"0" * 32 + b'", "padding": "'
        for _ in range(17):
            yield b"p" * (1 << 20)
        yield b'"}'
    # urllib sends an iterable body chunked, without a Content-Length.
    answer = client.api(device, raw=chunks(), headers={"Transfer-Encoding": "chunked"})
    assert answer.status == 413


def test_longest_transcript_the_app_makes_is_accepted(client, device):
    """The app stops a transcript at 50,000 segments over at most 24 hours;
    here every one of them carries review marks."""
    reason = ("One or more words have low model confidence. "
              "Near a processing boundary; check the surrounding audio.")
    segments = [{"start": i * 1.728, "end": i * 1.728 + 1.7, "text": "word " * 6,
                 "review": True, "reason": reason, "probability": 0.3141}
                for i in range(50000)]
    submission = make_submission(transcript__segments=segments)
    body = json.dumps(submission, ensure_ascii=False).encode()
    assert 10 << 20 < len(body) < 16 << 20
    assert client.api(device, raw=body).status == 201


def test_device_over_its_daily_quota_waits_and_keeps_its_repeats(client, device, newsroom):
    print_ = fingerprint(device)
    first = make_submission()
    assert client.api(device, first).status == 201
    # 499 more in the last day, the oldest of them 100 seconds from leaving it.
    newsroom.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
                 "INSERT INTO submissions (device, client_id, creator, received, content) "
                 "SELECT ?, 'earlier-' || i, 'harbour-watch', ? - 86300 + i, '{}' FROM n",
                 print_, time.time())
    refused = client.api(device, make_submission())
    assert refused.status == 429
    assert 90 <= int(refused.headers["Retry-After"]) <= 110
    assert refused.json() == {"error": "This device has sent 500 submissions in the last 24 "
                                       "hours (refused ones included), the most the website "
                                       "takes; it will take more in "
                                       f"{refused.headers['Retry-After']} seconds."}
    # A repeat of what was taken is answered as before, whatever the quota.
    again = client.api(device, first)
    assert again.status == 200 and again.json()["duplicate"] is True

    newsroom.sql("UPDATE submissions SET received = received - 200 WHERE device = ? "
                 "AND client_id = 'earlier-1'", print_)
    assert client.api(device, make_submission()).status == 201


def _with_segment_time(text):
    """The valid submission with the second segment's start written as `text`."""
    value = json.dumps(make_submission(transcript__segments__1__start=123456.0),
                       ensure_ascii=False)
    assert value.count("123456.0") == 1
    return value.replace("123456.0", text).encode()


def _many(count, item):
    return ("[" + ",".join([item] * count) + "]").encode()


NUMBER_OUT_OF_RANGE = "The submission holds a number too large to use."


@pytest.mark.parametrize("raw, error", [
    (_with_segment_time("9" * 400), NUMBER_OUT_OF_RANGE),
    (_with_segment_time("-" + "9" * 400), NUMBER_OUT_OF_RANGE),
    (_with_segment_time("9" * 5000), NUMBER_OUT_OF_RANGE),      # past int()'s own digit limit
    (_with_segment_time(str(2 ** 53 + 1)), NUMBER_OUT_OF_RANGE),
    (_with_segment_time("1e400"), NUMBER_OUT_OF_RANGE),
    (_with_segment_time("-1e400"), NUMBER_OUT_OF_RANGE),
    (_with_segment_time("1" + "0" * 400 + ".0"), NUMBER_OUT_OF_RANGE),
    (_with_segment_time("-Infinity"), "The submission is not valid JSON."),
    (_with_segment_time("0x10"), "The submission is not valid JSON."),
    (_with_segment_time("1_000"), "The submission is not valid JSON."),
    (_with_segment_time('"\\u0000"'), "transcript.segments[1].start must be a number of seconds."),
    # The largest integer a float holds exactly is a time like any other.
    (_with_segment_time(str(2 ** 53)), "transcript.segments[1] ends before it starts."),
    (_many(2_000_001, "0"), "The submission holds more than 2000000 values."),
    (_many(1_000_001 // 5 + 1, '{"a":0,"b":0,"c":0,"d":0,"e":0}'),
     "The submission holds more than 1000000 members."),
    (('{"' + "k" * 101 + '": 1}').encode(),
     "The submission has a member name longer than 100 characters."),
    (('{"clientId": "' + "a" * 100_001 + '"}').encode(),
     "clientId is longer than 100000 characters."),
    (json.dumps(make_submission(transcript__segments=[{"start": 0, "end": 1, "text": "a"}]
                                * 100_001)).encode(),
     "transcript.segments holds more than 100000 segments."),
    (b"\x00", "The submission is not valid JSON."),
    (b'{"clientId": "\\ud800\\udc00\\ud800"}', "The submission contains text that is not "
                                                "valid Unicode."),
    (b"\xed\xa0\x80", "The submission is not valid JSON."),     # a surrogate in UTF-8
    (b'{"a": 1}' * 3, "The submission is not valid JSON."),
    (b"   ", "The submission is not valid JSON."),
    (b"1" * 10000, NUMBER_OUT_OF_RANGE),
    (b"0." + b"1" * 100000, "The submission must be a JSON object."),
], ids=lambda value: None if isinstance(value, bytes) else str(value)[:30])
def test_every_malformed_body_is_refused_with_400(client, device, raw, error):
    answer = client.api(device, raw=raw)
    assert answer.status == 400, answer
    assert answer.json() == {"error": error}


def test_refused_posts_count_against_the_daily_quota(client, editor, newsroom):
    token = new_token()
    print_ = fingerprint(token)
    editor.approve(print_)
    # 495 taken in the last day; five posts remain.
    newsroom.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 495) "
                 "INSERT INTO submissions (device, client_id, creator, received, content) "
                 "SELECT ?, 'earlier-' || i, 'harbour-watch', ? - 3600, '{}' FROM n",
                 print_, time.time())
    assert client.api(token, raw=b"{not json").status == 400
    oversized = make_submission()
    oversized["transcript"]["padding"] = "p" * (16 << 20)
    assert client.api(token, oversized).status == 413
    # Twelve bodies at once, malformed and good alike: three more are taken.
    bodies = [b"{not json"] * 6 + [json.dumps(make_submission()).encode() for _ in range(6)]
    with concurrent.futures.ThreadPoolExecutor(len(bodies)) as pool:
        statuses = list(pool.map(lambda raw: client.api(token, raw=raw).status, bodies))
    assert statuses.count(429) == 9, statuses
    taken = newsroom.sql("SELECT COUNT(*) FROM submissions WHERE device = ?", print_)[0][0]
    assert taken - 495 + statuses.count(400) == 3
    assert client.api(token, make_submission()).status == 429
