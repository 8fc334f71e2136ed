"""What the window decides without a display: narrowing the creator list and
the list of jobs, moving between review marks, where a job stands, and the
passages the workspace shows. No Tk window is made here."""

import pytest

import app
from desktop_ui import (language_labels, mark_announcement, ranked_languages, mark_directions, mark_target, matching_jobs,
                        matching_names, typed_query)

NAMES = ["Zoë Müller", "ZOE MULLER", "Chloé", "Noël Harbour", "Harbour Desk"]


@pytest.mark.parametrize("query, expected", [
    ("", NAMES),
    ("zoe", ["Zoë Müller", "ZOE MULLER"]),
    ("MÜL", ["Zoë Müller", "ZOE MULLER"]),
    ("oe", ["Zoë Müller", "ZOE MULLER", "Chloé", "Noël Harbour"]),
    ("harbour", ["Noël Harbour", "Harbour Desk"]),
    ("l h", ["Noël Harbour"]),
    ("xyz", []),
])
def test_names_match_without_case_or_accents(query, expected):
    assert matching_names(NAMES, query) == expected


@pytest.mark.parametrize("query, key, char, expected", [
    ("", "z", "z", "z"),
    ("zo", "e", "ë", "zoë"),
    ("zo", "BackSpace", "\b", "z"),
    ("", "BackSpace", "\b", ""),
    ("", "space", " ", None),          # a leading space opens the list instead
    ("noël", "space", " ", "noël "),
    ("zo", "Down", "", None),          # keys that move in the list are the list's
    ("zo", "Return", "\r", None),
    ("zo", "Tab", "\t", None),
])
def test_typing_into_a_narrowing_list(query, key, char, expected):
    assert typed_query(query, key, char) == expected


ROWS = [{"id": "1", "name": "Council meeting"}, {"id": "2", "name": "Café interview"},
        {"id": "3", "name": "council QUESTIONS"}]


@pytest.mark.parametrize("query, expected", [
    ("", ["1", "2", "3"]),
    ("   ", ["1", "2", "3"]),
    ("council", ["1", "3"]),
    ("  COUNCIL ", ["1", "3"]),
    ("cafe", ["2"]),
    ("questions", ["3"]),
    ("budget", []),
])
def test_jobs_narrow_by_recording_name_keeping_their_order(query, expected):
    assert [row["id"] for row in matching_jobs(ROWS, query)] == expected


MARKS = [2, 5, 9]


@pytest.mark.parametrize("here, direction, expected", [
    (None, 1, 2), (None, -1, None),
    (0, 1, 2), (2, 1, 5), (3, 1, 5), (5, 1, 9), (9, 1, None), (12, 1, None),
    (0, -1, None), (2, -1, None), (3, -1, 2), (9, -1, 5), (12, -1, 9),
])
def test_mark_jumps(here, direction, expected):
    assert mark_target(MARKS, here, direction) == expected


@pytest.mark.parametrize("marks, here, expected", [
    ([], None, (False, False)), ([], 3, (False, False)),
    (MARKS, None, (False, True)), (MARKS, 2, (False, True)), (MARKS, 5, (True, True)),
    (MARKS, 9, (True, False)), (MARKS, 12, (True, False)), ([4], 4, (False, False)),
])
def test_mark_buttons_follow_the_chosen_passage(marks, here, expected):
    assert mark_directions(marks, here) == expected


@pytest.mark.parametrize("index, reason, expected", [
    (2, "", "Mark 1 of 3: 00:00:12  CHECK AUDIO  text"),
    (9, "One or more words have low model confidence.",
     "Mark 3 of 3: 00:00:12  CHECK AUDIO  text \u2014 One or more words have low model "
     "confidence."),
])
def test_mark_announcement(index, reason, expected):
    assert mark_announcement(MARKS, index, "00:00:12  CHECK AUDIO  text", reason) == expected


JOB = "a" * 32
OTHER = "b" * 32
REJECTED = "/outbox/rejected"


SET_ASIDE_FOR = ("refused by the website (400): clientId must be 32 lower-case hexadecimal "
                 "characters.")


@pytest.mark.parametrize("sent, aside, entry, failures, expected", [
    ({"sentAt": "2026-12-15T20:00:00Z"}, None, None, {},
     ("sent", "Sent for administrator review at 2026-12-15T20:00:00Z.", "sent")),
    ({}, SET_ASIDE_FOR, {"readable": True, "article": True}, {JOB: "stopped"},
     ("sent", "Sent for administrator review.", "sent")),
    (None, SET_ASIDE_FOR, None, {},
     ("set aside", "Set aside by an upload pass: refused by the website (400): clientId must "
                   "be 32 lower-case hexadecimal characters. Kept in /outbox/rejected; Send "
                   "again moves it back into the outbox.", "set aside")),
    # Sent again: queued once more, whatever was set aside before.
    (None, SET_ASIDE_FOR, {"readable": True, "article": False}, {},
     ("queued", "Queued: the story is written and sent by the next upload.",
      "saved, waiting to send")),
    (None, None, {"readable": True, "article": True}, {OTHER: "stopped"},
     ("written", "Article written; it is sent with the next upload.",
      "story written, waiting to send")),
    (None, None, {"readable": True, "article": True}, {JOB: "The last upload stopped at "
                                                            "this job: refused"},
     ("failed", "The last upload stopped at this job: refused", "story failed")),
    (None, None, {"readable": False, "article": False}, {},
     ("queued", "In the outbox, but its entry cannot be read; the next upload reports it.",
      "saved, waiting to send")),
    (None, None, None, {JOB: "stale"}, ("saved", app.NOT_QUEUED, "saved here only")),
])
def test_where_a_job_stands(sent, aside, entry, failures, expected):
    assert app.job_state(JOB, sent, aside, entry, failures, REJECTED) == expected


def test_transcript_lines_carry_time_mark_reason_and_speaker():
    document = {"segments": [
        {"start": 0.0, "end": 2.0, "text": "Hello."},
        {"start": 3599.9996, "end": 3601, "text": "Late.", "review": True,
         "reason": "One or more words have low model confidence.", "speaker": "Speaker 2"},
        {"start": 7.25, "end": 8, "text": "Odd.", "review": False, "reason": None,
         "speaker": None},
    ]}
    assert app.transcript_lines(document) == [
        (0.0, "00:00:00", False, "Hello.", "", None),
        (3599.9996, "01:00:00", True, "Late.", "One or more words have low model confidence.",
         "Speaker 2"),
        (7.25, "00:00:07", False, "Odd.", "", None),
    ]


LANGUAGES = [("hy", "Armenian", "Հայերեն"), ("af", "Afrikaans", "Afrikaans"),
             ("en", "English", "English"), ("fr", "French", "Français"),
             ("de", "German", "Deutsch"), ("nl", "Dutch", "Nederlands"),
             ("ht", "Haitian Creole", "Kreyòl ayisyen"), ("pt", "Portuguese", "Português")]


@pytest.mark.parametrize("typed, expected", [
    # the code exactly, before names that merely hold the letters
    ("en", ["English", "Հայերեն \u2014 Armenian", "Français \u2014 French",
            "Kreyòl ayisyen \u2014 Haitian Creole"]),
    ("fr", ["Français \u2014 French", "Afrikaans"]),
    # "Detect automatically" is no language: after every language that fits
    ("de", ["Deutsch \u2014 German", "Nederlands \u2014 Dutch", "Detect automatically"]),
    ("det", ["Detect automatically"]),
    # a name that starts with it, then a word that starts with it, then inside
    ("cre", ["Kreyòl ayisyen \u2014 Haitian Creole"]),
    ("a", ["Afrikaans", "Հայերեն \u2014 Armenian", "Kreyòl ayisyen \u2014 Haitian Creole",
           "Nederlands \u2014 Dutch", "Français \u2014 French", "Deutsch \u2014 German",
           "Detect automatically"]),
    ("PORTU", ["Português \u2014 Portuguese"]),
    ("xyz", []),
])
def test_typed_letters_rank_the_languages(typed, expected):
    assert ranked_languages(language_labels(LANGUAGES), typed) == expected


def refused_request():
    """A real request to a port on this computer where nothing listens."""
    import socket
    import urllib.request
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/api", timeout=5)
    except Exception as error:
        return error
    raise AssertionError("the request went through")


def unanswered_request():
    """A real request to a server that takes the connection and says nothing."""
    import socket
    import urllib.request
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen()
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{server.getsockname()[1]}/api",
                                   timeout=0.3)
        except Exception as error:
            return error
    raise AssertionError("the request went through")


def wrapped(error):
    try:
        raise RuntimeError("The story could not be sent.") from error
    except RuntimeError as outer:
        return outer


@pytest.mark.parametrize("make, reason", [
    (refused_request, "the newsroom's server refused the connection: it is not running or "
                      "not reachable at this address"),
    (unanswered_request, "the newsroom did not answer in time"),
    (lambda: wrapped(refused_request()), "the newsroom's server refused the connection: it "
                                         "is not running or not reachable at this address"),
    (lambda: __import__("socket").gaierror(-2, "Name or service not known"),
     "the newsroom's address could not be found: this computer may be offline"),
    (lambda: ConnectionResetError(104, "Connection reset by peer"),
     "the connection to the newsroom was cut off"),
])
def test_network_failures_read_as_sentences_and_the_raw_text_is_logged(
        tmp_path, monkeypatch, make, reason):
    log = tmp_path / "quorvane.log"
    monkeypatch.setattr(app, "LOG_FILE", str(log))
    error = make()
    said = app.network_sentence(error, "Sending the stories to the newsroom")
    assert said == (f"Sending the stories to the newsroom failed because {reason}. "
                    + app.NEXT_TRY)
    assert "Errno" not in said and "urlopen" not in said
    assert str(error).split()[0] in log.read_text(encoding="utf-8")


def test_a_failure_that_is_not_the_network_keeps_its_own_sentence(tmp_path, monkeypatch):
    monkeypatch.setattr(app, "LOG_FILE", str(tmp_path / "quorvane.log"))
    error = RuntimeError("The website refused the story (400): title is empty.")
    assert app.network_sentence(error, "Sending the stories") == str(error)


def test_every_word_the_list_shows_is_explained_in_the_legend():
    from desktop_ui import JOB_LEGEND
    words = (list(app.JOB_WORDS.values()) + list(app.QUEUE_WORDS.values())
             + [app.WAITING_WORD, "transcribing", "downloading", "cancelling"])
    for word in words:
        assert f"{word} \u2014 " in JOB_LEGEND or f"{word}, " in JOB_LEGEND, word
    # one word per state: no two states share one
    assert len(set(words)) == len(words)


def silent_server_download(target):
    """A real download from a server that takes the connection and says nothing."""
    import socket
    import engine
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen()
        try:
            engine.download(f"http://127.0.0.1:{server.getsockname()[1]}/model.bin", target,
                            "0" * 64, timeout=0.3)
        except Exception as error:
            return error
    raise AssertionError("the download went through")


@pytest.fixture
def download_error(https_server, test_ca, monkeypatch, tmp_path):
    """Factory: the real error of a download that meets `kind`."""
    import hashlib
    import socket
    import engine
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    body = b"the model" * 100
    server = https_server({
        "/gone.bin": lambda request, handler: (404, {}, b"Not Found"),
        "/busy.bin": lambda request, handler: (503, {}, b"Service Unavailable"),
        "/forbidden.bin": lambda request, handler: (403, {}, b"Forbidden"),
        "/wrong.bin": lambda request, handler: (200, {}, body),
    })

    def make(kind):
        target = str(tmp_path / kind / "model.bin")
        if kind == "silent":
            return silent_server_download(target)
        if kind == "refused":
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                url = f"https://127.0.0.1:{probe.getsockname()[1]}/model.bin"
        else:
            url = f"{server.base}/{kind}.bin"
        try:
            engine.download(url, target, hashlib.sha256(b"another file").hexdigest())
        except Exception as error:
            return error
        raise AssertionError("the download went through")
    return make


@pytest.mark.parametrize("kind, sentence", [
    ("refused", "The speech model download failed because the download server refused the "
                "connection: it is not running or not reachable at this address."),
    ("silent", "The speech model download failed because the download server did not "
               "answer in time."),
    ("gone", "The speech model download failed because the file is no longer at its "
             "address on the server (HTTP 404)."),
    ("busy", "The speech model download failed because the server is busy or has a fault "
             "of its own (HTTP 503)."),
    ("forbidden", "The speech model download failed because the server refused to send "
                  "the file (HTTP 403)."),
    ("wrong", "The speech model download failed: Download checksum failed."),
])
def test_a_failed_download_reads_as_a_sentence_and_the_raw_text_is_logged(
        download_error, tmp_path, monkeypatch, kind, sentence):
    import engine
    log = tmp_path / "quorvane.log"
    monkeypatch.setattr(app, "LOG_FILE", str(log))
    error = download_error(kind)
    said = app.download_failure(error, "Speech model download")
    assert said == sentence
    assert " ".join(str(error).split()) in log.read_text(encoding="utf-8")
    # The line adds when the next try comes: after a pause while tries are
    # left, else when the model is needed or the user asks.
    retrying = engine.Line("speech", "Speech model download", engine.LineState.RETRYING,
                           0, 100, None, said, 30.2, 2, explained=True)
    assert retrying.text() == f"{sentence} The next try is in 30 s."
    failed = engine.Line("speech", "Speech model download", engine.LineState.FAILED,
                         0, 100, None, said, None, 6, explained=True)
    assert failed.text() == (f"{sentence} After 6 tries it is tried again when it is "
                             "needed, or now with Resume download.")


OUTBOX_ROWS = [
    {"id": "a", "state": "queued", "detail": "Queued.", "label": "saved, waiting to send"},
    {"id": "b", "state": "failed", "detail": "Stopped.", "label": "story failed"},
    {"id": "c", "state": "sent", "detail": "Sent.", "label": "sent"}]


@pytest.mark.parametrize("writing, expected", [
    (None, ["saved, waiting to send", "story failed", "sent"]),
    ("a", ["writing the story", "story failed", "sent"]),
    # a pass writes again the story of a job where an earlier one stopped
    ("b", ["saved, waiting to send", "writing the story", "sent"]),
    # sent meanwhile (the scan is newer than the event): what the scan says holds
    ("c", ["saved, waiting to send", "story failed", "sent"]),
    ("not listed", ["saved, waiting to send", "story failed", "sent"]),
])
def test_the_row_of_the_story_being_written_says_so(writing, expected):
    marked = app.mark_writing(OUTBOX_ROWS, writing)
    assert [row["label"] for row in marked] == expected
    for row in marked:
        if row["label"] == "writing the story":
            assert row["state"] == "writing" and row["detail"] == app.WRITING_DETAIL
    assert [row["label"] for row in OUTBOX_ROWS] == [  # the scan's rows are left alone
        "saved, waiting to send", "story failed", "sent"]
