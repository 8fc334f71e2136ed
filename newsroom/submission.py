"""Checks on a submission posted by a device: the outbox entry of one
transcript with the article that the app's local model wrote from it.

`decode(body)` turns the posted bytes into the submission and the JSON text
to store, or raises Malformed with a sentence for the app; `problem(value)`
returns a sentence naming the first thing wrong with a decoded submission,
or None.
"""

import json
import math
import re

# Largest request body the API reads. The longest transcript the app makes,
# a whole day of speech with every segment's timing and a review mark on
# each, takes about 8 MiB.
MAX_BYTES = 16 << 20
# Deeper nesting than any submission has; refused before it can cost a
# deep recursion anywhere.
MAX_DEPTH = 64
MEMBERS = ("clientId", "creator", "transcript", "article")

CLIENT_ID = re.compile(r"[0-9a-f]{32}")
CREATOR_ID = re.compile(r"[a-z0-9]+(?:-[a-z0-9]+)*")

# (field, shortest, longest) in characters, counted after trimming, as the
# app checks its own rewrite before sending it.
ARTICLE_LIMITS = (("title", 1, 200), ("summary", 1, 2000), ("body", 80, 12000),
                  ("event", 1, 200))


def _number(value):
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value))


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
    return None


def _transcript_problem(transcript):
    if not isinstance(transcript, dict):
        return "transcript must be an object."
    for key in ("title", "source", "language"):
        if key in transcript and not isinstance(transcript[key], str):
            return f"transcript.{key} must be text."
    warnings = transcript.get("warnings", [])
    if not isinstance(warnings, list) or not all(isinstance(w, str) for w in warnings):
        return "transcript.warnings must be a list of texts."
    segments = transcript.get("segments")
    if not isinstance(segments, list):
        return "transcript.segments must be a list."
    if not segments:
        return "transcript.segments must not be empty."
    for index, segment in enumerate(segments):
        problem = _segment_problem(segment, f"transcript.segments[{index}]")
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


def decode(body):
    """(submission, its JSON text for the store) from the posted bytes."""
    try:
        value = json.loads(body.decode("utf-8"), parse_constant=_refuse_constant)
    except RecursionError:
        raise Malformed(f"The submission nests deeper than {MAX_DEPTH} levels.") from None
    except ValueError:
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
    return _transcript_problem(value["transcript"]) or _article_problem(value["article"])
