"""Checks on a submission posted by a device: the outbox entry of one
transcript with the article that the app's local model wrote from it.

`decode(body)` turns the posted bytes into the submission and the JSON text
to store, or raises Malformed with a sentence for the app; `problem(value)`
returns a sentence naming the first thing wrong with a decoded submission,
or None. `examine(body)` does both and returns only what the store needs; the
website runs it in a decoder process (`Decoders`), so that a large body,
whose decoding holds the interpreter for up to a second, never stalls the
requests of other clients.

What one body may cost is bounded before and while it is decoded:
- before: at most MAX_BYTES bytes (the reader stops there), and at most
  MAX_TOKENS commas and opening brackets in all, an upper bound on the
  number of values it can hold;
- while decoding: at most MAX_MEMBERS object members in all, no key longer
  than MAX_KEY and no member's text longer than MAX_TEXT characters, no
  integer beyond what a float holds exactly (2**53) and no number that is
  not finite, nesting no deeper than MAX_DEPTH;
- then: at most MAX_SEGMENTS segments.
The longest transcript the app makes, 24 hours in at most 50,000 segments
(a few more where a segment is split at a change of speaker), each with a
review mark, takes about 13 MiB and stays well inside every bound.
"""

import json
import math
import re

from .migrations import listing_columns, transcript_parts
from .quotes import quotes as located_quotes

# Largest request body the API reads.
MAX_BYTES = 16 << 20
# Deeper nesting than any submission has; refused before it can cost a
# deep recursion anywhere.
MAX_DEPTH = 64
MAX_TOKENS = 2_000_000
MAX_MEMBERS = 1_000_000
MAX_KEY = 100
MAX_TEXT = 100_000
MAX_SEGMENTS = 100_000
LARGEST_INTEGER = 1 << 53
DECODER_NICENESS = 10
# Speaker turns: each segment's `speaker` is a label such as "Speaker 2" or
# null, and the transcript's `speakers` the number of voices told apart (0
# when the app did not look). Both are optional: earlier apps send neither.
MOST_SPEAKERS = 10
LONGEST_SPEAKER = 40
MEMBERS = ("clientId", "creator", "transcript", "article")

CLIENT_ID = re.compile(r"[0-9a-f]{32}")
CREATOR_ID = re.compile(r"[a-z0-9]+(?:-[a-z0-9]+)*")

# (field, shortest, longest) in characters, counted after trimming, as the
# app checks its own rewrite before sending it.
ARTICLE_LIMITS = (("title", 1, 200), ("summary", 1, 2000), ("body", 80, 12000),
                  ("event", 1, 200))


def _number(value):
    if isinstance(value, bool):
        return False
    if isinstance(value, int):
        return abs(value) <= LARGEST_INTEGER
    return isinstance(value, float) and math.isfinite(value)


def _segment_problem(segment, name):
    if not isinstance(segment, dict):
        return f"{name} must be an object."
    for key in ("start", "end"):
        if key not in segment:
            return f"{name}.{key} is missing."
        if not _number(segment[key]) or segment[key] < 0:
            return f"{name}.{key} must be a number of seconds."
    if segment["end"] < segment["start"]:
        return f"{name} ends before it starts."
    if not isinstance(segment.get("text"), str):
        return f"{name}.text must be text."
    if not isinstance(segment.get("review", False), bool):
        return f"{name}.review must be true or false."
    if not isinstance(segment.get("reason", ""), str):
        return f"{name}.reason must be text."
    speaker = segment.get("speaker")
    if speaker is not None and (not isinstance(speaker, str) or not speaker.strip()
                                or len(speaker) > LONGEST_SPEAKER):
        return f"{name}.speaker must be a speaker label or null."
    return None


def _transcript_problem(transcript):
    if not isinstance(transcript, dict):
        return "transcript must be an object."
    for key in ("title", "source", "language"):
        if key in transcript and not isinstance(transcript[key], str):
            return f"transcript.{key} must be text."
    speakers = transcript.get("speakers", 0)
    if (isinstance(speakers, bool) or not isinstance(speakers, int)
            or not 0 <= speakers <= MOST_SPEAKERS):
        return f"transcript.speakers must be a whole number from 0 to {MOST_SPEAKERS}."
    warnings = transcript.get("warnings", [])
    if not isinstance(warnings, list) or not all(isinstance(w, str) for w in warnings):
        return "transcript.warnings must be a list of texts."
    segments = transcript.get("segments")
    if segments == []:
        return "transcript.segments must not be empty."
    return _list_problem(segments, "transcript.segments", MAX_SEGMENTS, "segments",
                         _segment_problem)


def _list_problem(items, name, most, noun, item_problem):
    """What is wrong with a list of at most `most` items, each checked by
    `item_problem(item, its name)`; None when nothing is."""
    if not isinstance(items, list):
        return f"{name} must be a list."
    if len(items) > most:
        return f"{name} holds more than {most} {noun}."
    for index, item in enumerate(items):
        problem = item_problem(item, f"{name}[{index}]")
        if problem:
            return problem
    return None


def _article_problem(article):
    if not isinstance(article, dict):
        return "article must be an object."
    for key, shortest, longest in ARTICLE_LIMITS:
        name = f"article.{key}"
        if key not in article:
            return f"{name} is missing."
        value = article[key]
        if not isinstance(value, str):
            return f"{name} must be text."
        length = len(value.strip())
        if length == 0:
            return f"{name} must not be blank."
        if length < shortest:
            return f"{name} is shorter than {shortest} characters."
        if length > longest:
            return f"{name} is longer than {longest} characters."
    return None


# The device's own record of the story's quotations (`article.quotes`):
# checked for shape and size, then set aside for the newsroom's own.
MOST_QUOTES = 500
QUOTE_FIELDS = ("title", "summary", "body")


def _seconds(value):
    return value is None or (_number(value) and value >= 0)


def _quote_problem(record, name):
    if not isinstance(record, dict):
        return f"{name} must be an object."
    text = record.get("text")
    if not isinstance(text, str) or not text.strip() or len(text) > 12000:
        return f"{name}.text must be the quoted text."
    if record.get("field") not in QUOTE_FIELDS:
        return f"{name}.field must be title, summary or body."
    if not isinstance(record.get("found"), bool):
        return f"{name}.found must be true or false."
    for key in ("start", "end"):
        if not _seconds(record.get(key)):
            return f"{name}.{key} must be a number of seconds or null."
    if (record.get("start") is not None and record.get("end") is not None
            and record["end"] < record["start"]):
        return f"{name} ends before it starts."
    speaker = record.get("speaker")
    if speaker is not None and (not isinstance(speaker, str) or not speaker.strip()
                                or len(speaker) > LONGEST_SPEAKER):
        return f"{name}.speaker must be a speaker label or null."
    closest = record.get("closest")
    if closest is not None:
        if (not isinstance(closest, dict) or not isinstance(closest.get("text"), str)
                or len(closest["text"]) > 12000):
            return f"{name}.closest must be a passage of the transcript or null."
        if not all(_seconds(closest.get(key)) for key in ("start", "end")):
            return f"{name}.closest must be a passage of the transcript or null."
    return None


def _quotes_problem(article):
    if "quotes" not in article:
        return None
    return _list_problem(article["quotes"], "article.quotes", MOST_QUOTES, "quotations",
                         _quote_problem)


def located(value):
    """The newsroom's own records of the story's quotations, located in the
    submitted transcript; whatever the device says it found is ignored."""
    return located_quotes(value.get("article") or {}, value.get("transcript") or {})


class Malformed(ValueError):
    """A body that is no submission at all; its text is the app's sentence."""


def _refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def _too_deep(value):
    """Whether containers nest deeper than MAX_DEPTH, without recursion."""
    pending = [(value, 1)]
    while pending:
        item, depth = pending.pop()
        children = (item.values() if isinstance(item, dict)
                    else item if isinstance(item, list) else ())
        for child in children:
            if isinstance(child, (dict, list)):
                if depth + 1 > MAX_DEPTH:
                    return True
                pending.append((child, depth + 1))
    return False


class _Bounded:
    """The decoder's hooks: they count and check as it goes, and stop it
    at the first value past a bound."""

    def __init__(self):
        self.members = 0

    def object(self, pairs):
        self.members += len(pairs)
        if self.members > MAX_MEMBERS:
            raise Malformed(f"The submission holds more than {MAX_MEMBERS} members.")
        for key, value in pairs:
            if len(key) > MAX_KEY:
                raise Malformed(f"The submission has a member name longer than {MAX_KEY} "
                                f"characters.")
            if isinstance(value, str) and len(value) > MAX_TEXT:
                raise Malformed(f"{key[:40]} is longer than {MAX_TEXT} characters.")
        return dict(pairs)

    @staticmethod
    def integer(text):
        value = int(text) if len(text) <= 20 else None
        if value is None or abs(value) > LARGEST_INTEGER:
            raise Malformed("The submission holds a number too large to use.")
        return value

    @staticmethod
    def real(text):
        value = float(text)
        if not math.isfinite(value):
            raise Malformed("The submission holds a number too large to use.")
        return value


def decode(body):
    """(submission, its JSON text for the store) from the posted bytes."""
    if len(body) > MAX_BYTES:
        raise Malformed(f"The submission is larger than {MAX_BYTES >> 20} MiB.")
    if body.count(b",") + body.count(b"[") + body.count(b"{") > MAX_TOKENS:
        raise Malformed(f"The submission holds more than {MAX_TOKENS} values.")
    hooks = _Bounded()
    try:
        value = json.loads(body.decode("utf-8"), parse_constant=_refuse_constant,
                           object_pairs_hook=hooks.object, parse_int=hooks.integer,
                           parse_float=hooks.real)
    except Malformed:
        raise
    except RecursionError:
        raise Malformed(f"The submission nests deeper than {MAX_DEPTH} levels.") from None
    except (ValueError, OverflowError, MemoryError):
        raise Malformed("The submission is not valid JSON.") from None
    if _too_deep(value):
        raise Malformed(f"The submission nests deeper than {MAX_DEPTH} levels.")
    try:
        # Stored as received, non-ASCII unescaped; a lone surrogate written
        # as an escape cannot be stored or shown as text.
        content = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        content.encode("utf-8")
    except UnicodeEncodeError:
        raise Malformed("The submission contains text that is not valid Unicode.") from None
    return value, content


def examine(body):
    """(sentence, None) for a body the website refuses, or (None, what the
    store keeps of it): a dict of `clientId`, `creator`, `content` (the
    JSON text), `listing` (the listing columns) and `parts` (the transcript
    in parts). Only short values and strings go back from the decoder
    process."""
    try:
        value, content = decode(body)
    except Malformed as error:
        return str(error), None
    refusal = problem(value)
    if refusal:
        return refusal, None
    records = located(value)
    return None, {"clientId": value["clientId"], "creator": value["creator"],
                  "content": content, "listing": listing_columns(value),
                  "parts": transcript_parts(value),
                  "quotes": json.dumps(records, ensure_ascii=False, separators=(",", ":")),
                  "unfound": sum(1 for record in records if not record["found"])}


def _decoder_started():
    # Decoding waits a moment for the processor where answering other
    # clients would otherwise wait for it.
    import os
    if hasattr(os, "nice"):
        os.nice(DECODER_NICENESS)


class Decoders:
    """A pool of decoder processes, started on first use. A pool that
    breaks (a decoder killed) is replaced, and the body is tried again once."""

    def __init__(self, processes=None):
        import os
        self.processes = processes or max(1, (os.cpu_count() or 2) // 2)
        self._pool = None

    def _start(self):
        import concurrent.futures
        import multiprocessing
        # Spawned, not forked: the server process runs threads.
        self._pool = concurrent.futures.ProcessPoolExecutor(
            self.processes, mp_context=multiprocessing.get_context("spawn"),
            initializer=_decoder_started)
        return self._pool

    async def examine(self, body):
        import asyncio
        from concurrent.futures.process import BrokenProcessPool
        loop = asyncio.get_running_loop()
        for attempt in (1, 2):
            pool = self._pool or self._start()
            try:
                return await loop.run_in_executor(pool, examine, body)
            except BrokenProcessPool:
                if self._pool is pool:
                    self._pool = None
                    pool.shutdown(wait=False, cancel_futures=True)
                if attempt == 2:
                    raise

    def close(self):
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None


def problem(value):
    if not isinstance(value, dict):
        return "The submission must be a JSON object."
    for key in MEMBERS:
        if key not in value:
            return f"{key} is missing."
    unknown = next((key for key in value if key not in MEMBERS), None)
    if unknown is not None:
        return f"{unknown[:40]} is not a member of a submission."
    client_id = value["clientId"]
    if not isinstance(client_id, str) or not CLIENT_ID.fullmatch(client_id):
        return "clientId must be 32 lower-case hexadecimal characters."
    creator = value["creator"]
    if (not isinstance(creator, str) or len(creator) > 100
            or not CREATOR_ID.fullmatch(creator)):
        return "creator must be a creator id (lower-case letters, digits and hyphens)."
    return (_transcript_problem(value["transcript"]) or _article_problem(value["article"])
            or _quotes_problem(value["article"]))


# A correction: the reporter's corrected transcript of a submission sent
# before, posted to that submission's own address. Its story stays the one
# the newsroom has.
CORRECTION_MEMBERS = ("clientId", "transcript")


def correction_problem(value, client_id):
    if not isinstance(value, dict):
        return "The correction must be a JSON object."
    for key in CORRECTION_MEMBERS:
        if key not in value:
            return f"{key} is missing."
    unknown = next((key for key in value if key not in CORRECTION_MEMBERS), None)
    if unknown is not None:
        return f"{unknown[:40]} is not a member of a correction."
    if value["clientId"] != client_id:
        return "clientId must be the one in the correction's address."
    return _transcript_problem(value["transcript"])


def examine_correction(body, client_id):
    """(sentence, None) for a correction the website refuses, or (None, the
    corrected transcript as JSON text)."""
    try:
        value, _ = decode(body)
    except Malformed as error:
        return str(error), None
    refusal = correction_problem(value, client_id)
    if refusal:
        return refusal, None
    return None, json.dumps(value["transcript"], ensure_ascii=False, separators=(",", ":"))


async def examine_correction_in(decoders, body, client_id):
    """examine_correction in one of the decoder processes."""
    import asyncio
    from concurrent.futures.process import BrokenProcessPool
    loop = asyncio.get_running_loop()
    for attempt in (1, 2):
        pool = decoders._pool or decoders._start()
        try:
            return await loop.run_in_executor(pool, examine_correction, body, client_id)
        except BrokenProcessPool:
            if decoders._pool is pool:
                decoders._pool = None
                pool.shutdown(wait=False, cancel_futures=True)
            if attempt == 2:
                raise


# Most changed passages one review page lists side by side.
MOST_CHANGES_SHOWN = 500


def changed_passages(first, latest):
    """What a correction changed, for reviewers: the passages whose text
    differs between the first and the latest transcript (by position), and
    the speakers named. The machine's words stay in `machineText`."""
    before = first.get("segments") or []
    after = latest.get("segments") or []
    changes = []
    for index in range(max(len(before), len(after))):
        old = before[index] if index < len(before) else {}
        new = after[index] if index < len(after) else {}
        if old.get("text") != new.get("text"):
            changes.append({"index": index, "start": new.get("start", old.get("start", 0)),
                            "end": new.get("end", old.get("end", 0)),
                            "before": old.get("text", ""), "after": new.get("text", ""),
                            "machine": new.get("machineText", old.get("text", ""))})
    names = latest.get("speakerNames")
    names = {str(label): str(name) for label, name in names.items()
             if isinstance(name, str)} if isinstance(names, dict) else {}
    return {"changes": changes[:MOST_CHANGES_SHOWN], "changed": len(changes), "names": names}
