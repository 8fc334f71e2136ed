"""Whole rewrites against the stand-in engine: evidence selection, the
article run and its review, the final limits and the added members, the
inference slot and cancellation."""

import json
import os
import socket
import threading

import pytest

import engine
from rewrite_support import answer, article_answer
from waiting import wait_until

CREATOR = {"id": "river-town-news", "name": "River Town News", "accounts": []}
TOO_BROAD = ("Recording is too broad for a grounded article. Split it into shorter topics; "
             "original transcript retained.")
INVALID = "AI could not select valid source evidence. Transcript saved for retry."
LIMITS = "AI story did not meet article requirements; transcript retained."


def transcript(*texts):
    return {"version": 1, "language": "en",
            "segments": [{"start": float(i), "end": float(i + 1), "text": text}
                         for i, text in enumerate(texts)]}


def letters(count, seed):
    """`count` ASCII characters, distinct per seed."""
    return (f"[{seed}]" + "abcdefghij" * (count // 10 + 1))[:count]


def notes(text):
    return answer(notes=text)


def rewrite(setup, document, progress=engine.NULL_LEASE, creator=CREATOR):
    return setup.module._rewrite(document, creator, progress)


@pytest.mark.parametrize("creator", [None, {}, {"id": ""}, {"name": "No id"}])
def test_creator_is_required(setup, stand_in, creator):
    with pytest.raises(RuntimeError) as failure:
        rewrite(setup, transcript("Hello."), creator=creator)
    assert str(failure.value) == "Choose the supported creator this recording comes from."
    assert not isinstance(failure.value, setup.module.NeverWritten)
    assert stand_in.runs() == []


@pytest.mark.parametrize("document", [{}, {"segments": []}, {"segments": None},
                                      transcript(" ", "\n\t"),
                                      # speech heard but not transcribed is no evidence
                                      transcript("(speech not transcribed)", " ")])
def test_segments_are_required(setup, stand_in, document):
    with pytest.raises(setup.module.NeverWritten) as failure:
        rewrite(setup, document)
    assert str(failure.value) == "No speech detected. No news story can be created."
    assert stand_in.runs() == []


def test_short_transcript_is_written_and_reviewed(setup, stand_in, lease):
    draft = article_answer(title="Z\u00fcrich council approves budget")
    final = ('The engine says: {"title": "  Budget approved  ", "summary": "Approved.", '
             '"body": "%s", "event": "Vote", "version": 7}' % ("B" * 80))
    stand_in.plan([draft, final])
    progress = lease()
    segment = "  " + letters(1201, 0) + "\n"
    article = rewrite(setup, transcript(segment, "  Second segment.  "), progress)

    assert list(article.items()) == [
        ("title", "  Budget approved  "), ("summary", "Approved."), ("body", "B" * 80),
        ("event", "Vote"), ("version", 1), ("model", "Qwen3-4B-Q4_K_M"),
        ("method", "local-ai-rewrite"), ("sections", 1), ("creatorId", "river-town-news"),
        ("quotes", [])]
    text = segment.strip()
    evidence = "\n".join([text[:500], text[500:1000], text[1000:], "Second segment."])
    assert [len(part) for part in evidence.split("\n")[:3]] == [500, 500, 201]
    assert stand_in.sources() == [
        evidence,
        "SOURCE:\n" + evidence + "\nDRAFT TO CORRECT:\n" + json.dumps(json.loads(draft),
                                                                      ensure_ascii=False)]
    assert "Z\u00fcrich" in stand_in.sources()[1]
    instructions = [run["prompt"].split("<|im_start|>user\n")[1].split("\nSOURCE DATA:")[0]
                    for run in stand_in.runs()]
    assert instructions == [setup.module.ARTICLE_INSTRUCTION, setup.module.REVIEW_INSTRUCTION]
    assert progress.messages == ["Preparing free local news model (2.5 GB on first use)",
                                 "AI rewriting original evidence into a news article",
                                 "AI checking the article against its source"]


@pytest.mark.parametrize("last, selection_runs", [(489, 0), (490, 3)])
def test_evidence_limit_of_6000_bytes(setup, stand_in, lease, last, selection_runs):
    # Eleven passages of 500 characters and one of `last`, joined with
    # blanks: 5510 + 1 + last bytes.
    texts = [letters(500, n) for n in range(11)] + [letters(last, 11)]
    stand_in.plan([notes("0"), notes("5, 6"), notes("11")][:selection_runs]
                  + [article_answer()] * 2)
    progress = lease()
    article = rewrite(setup, transcript(*texts), progress)
    sources = stand_in.sources()
    assert len(sources) == selection_runs + 2
    if selection_runs:
        # Groups of five 500-byte passages; a sixth starts the next group.
        assert sources[:3] == [
            "\n".join(f"{n}: {texts[n]}" for n in range(0, 5)),
            "\n".join(f"{n}: {texts[n]}" for n in range(5, 10)),
            "\n".join(f"{n}: {texts[n]}" for n in (10, 11))]
        assert sources[3] == "\n".join([texts[0], texts[5], texts[6], texts[11]])
        assert article["sections"] == 3
        assert progress.messages[1:4] == [f"AI selecting original evidence section {n} of 3"
                                          for n in (1, 2, 3)]
        assert all(json.loads(run["schema"])["required"] == ["notes"]
                   for run in stand_in.runs()[:3])
    else:
        assert sources[0] == "\n".join(texts)
        assert article["sections"] == 1


def group_of_3_to_14():
    """Passages 0-2 (799 bytes each) form the first group, 3-14 (200 bytes
    each) the second, 15-16 (996 bytes each) the third."""
    return ([f"[{n}]" + "\u00e9" * 398 for n in range(3)]
            + [letters(200, n) for n in range(3, 15)]
            + [f"[{n}]" + "\u00e9" * 496 for n in (15, 16)])


@pytest.mark.parametrize("answer_text, chosen", [
    ("3, 7, 12", [3, 7, 12]),
    ("12, 3, 7, 14", [3, 7, 12]),
    ("Passages 14 and 3", [3, 14]),
    ("3, 3, 7, 12", [3, 7]),
    ("3,7,99", None),
    ("none of them", None),
    ("", None),
])
def test_ids_chosen_for_a_group(setup, stand_in, answer_text, chosen):
    texts = group_of_3_to_14()
    stand_in.plan([notes("1"), notes(answer_text) if answer_text else answer(notes=" x "),
                   notes("16"), article_answer(), article_answer()])
    if chosen is None:
        with pytest.raises(setup.module.NeverWritten) as failure:
            rewrite(setup, transcript(*texts))
        assert str(failure.value) == INVALID
        assert len(stand_in.runs()) == 2
        return
    rewrite(setup, transcript(*texts))
    sources = stand_in.sources()
    assert sources[1] == "\n".join(f"{n}: {texts[n]}" for n in range(3, 15))
    assert sources[3] == "\n".join(texts[n] for n in [1] + chosen + [16])


def test_sections_is_the_largest_group_count(setup, stand_in):
    texts = [letters(500, n) for n in range(30)]
    # First pass: six groups of five; three chosen from each leaves 18
    # passages (9017 bytes). Second pass: four groups; one chosen from each.
    first = [notes(f"{5 * g}, {5 * g + 1}, {5 * g + 2}") for g in range(6)]
    second = [notes(n) for n in ("0", "7", "16", "25")]
    stand_in.plan(first + second + [article_answer()] * 2)
    article = rewrite(setup, transcript(*texts))
    assert article["sections"] == 6
    assert stand_in.sources()[7] == "\n".join(f"{n}: {texts[n]}" for n in (7, 10, 11, 12, 15))
    assert stand_in.sources()[10] == "\n".join(texts[n] for n in (0, 7, 16, 25))


def test_three_byte_passages_are_too_broad(setup, stand_in):
    texts = ["\u20ac" * 500 for _ in range(5)]  # 1500 bytes each: one per group
    stand_in.plan([notes(str(n)) for n in range(5)])
    with pytest.raises(setup.module.NeverWritten) as failure:
        rewrite(setup, transcript(*texts))
    assert str(failure.value) == TOO_BROAD
    assert len(stand_in.runs()) == 5
    assert all(len(source.split("\n")) == 1 for source in stand_in.sources())


@pytest.mark.parametrize("field, length, padded, passes", [
    ("title", 151, False, True),
    ("title", 200, True, True),
    ("title", 201, False, False),
    ("summary", 2000, False, True),
    ("summary", 2001, False, False),
    ("body", 79, False, False),
    ("body", 79, True, False),
    ("body", 80, False, True),
    ("body", 12000, False, True),
    ("body", 12001, False, False),
    ("event", 200, False, True),
    ("event", 201, False, False),
])
def test_final_article_limits(setup, stand_in, field, length, padded, passes):
    value = "\u00e9" * length  # code points, not bytes, are counted
    if padded:
        value = "  " + value + "\n"  # tested trimmed, stored untrimmed
    stand_in.plan([article_answer(), article_answer(**{field: value})])
    if passes:
        assert rewrite(setup, transcript("A short report."))[field] == value
    else:
        with pytest.raises(setup.module.NeverWritten) as failure:
            rewrite(setup, transcript("A short report."))
        assert str(failure.value) == LIMITS


def test_first_rewrite_messages_in_order(setup, stand_in, lease, monkeypatch, https_server,
                                         test_ca):
    # Engine folder empty: the engine is downloaded (from a local server).
    import io
    import tarfile

    from https_server import static

    from rewrite_support import sha256
    buffer = io.BytesIO()
    with open(stand_in.executable, "rb") as file:
        program = file.read()
    with tarfile.open(fileobj=buffer, mode="w:gz") as bundle:
        info = tarfile.TarInfo("llama-b10964/llama-completion")
        info.size, info.mode = len(program), 0o755
        bundle.addfile(info, io.BytesIO(program))
    os.remove(stand_in.executable)
    server = https_server({"/engine": static(buffer.getvalue())})
    setup.point_engine(server.url("/engine"), sha256(buffer.getvalue()))
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)

    texts = [letters(500, n) for n in range(13)]
    stand_in.plan([notes("0"), notes("5"), notes("10")] + [article_answer()] * 2)
    progress = lease()
    setup.module.rewrite(transcript(*texts), CREATOR, progress)
    # Another AI task on this machine may hold the slot for a while first.
    waiting = "Waiting for the other local AI task to finish"
    while progress.messages[:1] == [waiting]:
        progress.messages.pop(0)
    assert progress.messages == [
        "Downloading free local news-writing engine",
        "Preparing free local news model (2.5 GB on first use)",
        "AI selecting original evidence section 1 of 3",
        "AI selecting original evidence section 2 of 3",
        "AI selecting original evidence section 3 of 3",
        "AI rewriting original evidence into a news article",
        "AI checking the article against its source"]


def slot_is_free():
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.bind(("127.0.0.1", engine.SLOT_PORT))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def test_cancelled_rewrite_kills_engine_and_frees_the_slot(setup, stand_in, lease):
    stand_in.plan([{"hang": True}])
    progress = lease()
    failures = []
    started = threading.Event()

    def work():
        try:
            started.set()
            setup.module.rewrite(transcript("A short report."), CREATOR, progress)
        except RuntimeError as error:
            failures.append(error)

    thread = threading.Thread(target=work)
    thread.start()
    try:
        wait_until(stand_in.runs, 60, what="the engine to start")
        assert not slot_is_free()
    finally:
        progress.cancelled.set()
    thread.join(30)
    assert not thread.is_alive()
    assert [str(error) for error in failures] == [
        "Transcription cancelled. Your original file was not changed."]
    pid = stand_in.runs()[0]["pid"]
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    assert slot_is_free()
    assert [name for name in os.listdir(setup.root) if name.startswith("news-")] == []


def test_failure_releases_the_slot(setup, stand_in):
    with pytest.raises(RuntimeError):
        setup.module.rewrite(transcript("Hello."), None)
    assert slot_is_free()
