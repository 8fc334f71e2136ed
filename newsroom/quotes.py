"""Quotations of a story located in its transcript.

The newsroom finds every quotation itself in the transcript that came with
the submission; what the device says it found is never taken on trust. The
app locates quotations by the same rules before it sends a story, so the
reporter and the editor see the same result.

`quotes(article, transcript)` returns one record per quotation of the
article's title, summary and body, in reading order:
{"text", "field", "found", "start", "end", "speaker", "closest"}.
A quotation is found only when its words stand in the transcript in the
same order with nothing between them, after both sides are normalised alike
(NFKC, case folding, plain apostrophes, a dash as a blank, other punctuation
dropped). An ellipsis splits a quotation into parts that must each be found,
in order, each starting within ELLIPSIS_GAP seconds after the one before.
There is no fuzzy acceptance: `closest` only shows what was really said.
"""

import bisect
import difflib
import re
import unicodedata

# The locating rules below are kept the same as the app's own copy (its
# news-writing module); the tests run one table against both.
# --- quotation locating ---

QUOTE_FIELDS = ("title", "summary", "body")
# (opening, closing) marks of the common quotation styles.
QUOTE_MARKS = (('"', '"'), ("\u201c", "\u201d"), ("\u201e", "\u201c"), ("\u00ab", "\u00bb"),
               ("\u00bb", "\u00ab"), ("\u2039", "\u203a"), ("\u300c", "\u300d"),
               ("\u2018", "\u2019"))
ELLIPSIS_GAP = 60.0
# How like a quotation (0 to 1, by its words) a passage must be to be
# offered as what was really said.
CLOSEST_LEAST = 0.5
CLOSEST_CANDIDATES = 12
_APOSTROPHES = "\u2019\u2018\u02bc\u2032\u0060\u00b4\uff07"
_ELLIPSIS = re.compile("\u2026|\\.\\s?\\.\\s?\\.")
_CLOSERS = {}
for _opening, _closing in QUOTE_MARKS:
    _CLOSERS.setdefault(_opening, _closing)
_FOLDED = {}


def _fold_char(char):
    folded = _FOLDED.get(char)
    if folded is None:
        if char in _APOSTROPHES or char == "'":
            folded = "'"
        else:
            category = unicodedata.category(char)
            if category == "Pd" or category[0] == "Z" or char.isspace():
                folded = " "
            elif category[0] == "P" or category[0] == "C":
                folded = ""
            else:
                folded = char
        _FOLDED[char] = folded
    return folded


def _tokens(text):
    """The normalised words of `text`, each with the span of the
    original text it came from: [(word, start, end), ...]."""
    result = []
    for match in re.finditer(r"\S+", text):
        # NFKC and case folding per piece keep the spans on the original.
        piece = unicodedata.normalize("NFKC", match.group()).casefold()
        cleaned = "".join(_fold_char(char) for char in piece)
        for word in cleaned.split():
            word = word.strip("'")
            if word:
                result.append((word, match.start(), match.end()))
    return result


def _is_apostrophe(text, index):
    return (0 < index < len(text) - 1 and text[index - 1].isalnum()
            and text[index + 1].isalnum())


def quotations(text):
    """(quoted text as written, offset) for each quotation in `text`:
    text between a pair of marks of one style, of at least two words.
    A mark without its partner makes no quotation."""
    found = []
    index = 0
    while index < len(text):
        char = text[index]
        closing = _CLOSERS.get(char)
        if closing is None or (char == "\u2018" and _is_apostrophe(text, index)):
            index += 1
            continue
        end = index + 1
        while True:
            end = text.find(closing, end)
            if end < 0 or closing != "\u2019" or not _is_apostrophe(text, end):
                break
            end += 1
        if end < 0:
            index += 1
            continue
        inner = text[index + 1:end]
        words = [word for part in _ELLIPSIS.split(inner) for word in _tokens(part)]
        if len(words) >= 2:
            found.append((inner.strip(), index))
            index = end + 1
        else:
            index += 1
    return found


class _Transcript:
    """The transcript's words in order, each with its time span, its
    speaker and the original text it came from."""

    def __init__(self, transcript):
        self.words, self.starts, self.ends, self.speakers, self.pieces = [], [], [], [], []
        self.piece_of = []
        segments = transcript.get("segments") if isinstance(transcript, dict) else None
        for segment in segments if isinstance(segments, list) else []:
            if not isinstance(segment, dict):
                continue
            speaker = segment.get("speaker")
            words = segment.get("words")
            if isinstance(words, list) and words:
                for word in words:
                    if isinstance(word, dict) and isinstance(word.get("word"), str):
                        self._add(word["word"], word.get("start"), word.get("end"), speaker)
            elif isinstance(segment.get("text"), str):
                self._add(segment["text"], segment.get("start"), segment.get("end"), speaker)
        self.positions = {}
        for position, word in enumerate(self.words):
            self.positions.setdefault(word, []).append(position)

    def _add(self, text, start, end, speaker):
        start = start if isinstance(start, (int, float)) else 0.0
        end = end if isinstance(end, (int, float)) else start
        spans = {}
        for word, first, last in _tokens(text):
            piece = spans.get((first, last))
            if piece is None:
                piece = spans[(first, last)] = len(self.pieces)
                self.pieces.append(text[first:last])
            self.words.append(word)
            self.starts.append(float(start))
            self.ends.append(float(end))
            self.speakers.append(speaker)
            self.piece_of.append(piece)

    def occurrences(self, words, begin=0):
        """Positions from `begin` on where `words` stand in a row."""
        if not words:
            return
        candidates = self.positions.get(words[0], [])
        for position in candidates[bisect.bisect_left(candidates, begin):]:
            if self.words[position:position + len(words)] == words:
                yield position

    def text(self, first, last):
        pieces = []
        for position in range(first, last + 1):
            if not pieces or pieces[-1] != self.piece_of[position]:
                pieces.append(self.piece_of[position])
        return " ".join(self.pieces[piece] for piece in pieces)


def _match(document, parts, begin):
    """The (first, last) word positions of every part, the first part at or
    after `begin`, each later part after the one before and starting within
    ELLIPSIS_GAP seconds of its end; None when there is no such match."""
    def rest(index, after, previous_end):
        if index == len(parts):
            return []
        for position in document.occurrences(parts[index], after):
            if previous_end is not None and document.starts[position] > previous_end + \
                    ELLIPSIS_GAP:
                break
            last = position + len(parts[index]) - 1
            tail = rest(index + 1, last + 1, document.ends[last])
            if tail is not None:
                return [(position, last)] + tail
        return None
    return rest(0, begin, None)


def _closest(document, words):
    """The passage most like `words`, about as long, as {"text", "start",
    "end"}; None when nothing is near."""
    count = len(words)
    votes = {}
    for offset, word in enumerate(words):
        for position in document.positions.get(word, ()):
            votes[position - offset] = votes.get(position - offset, 0) + 1
    best = None
    leading = sorted(votes.items(), key=lambda item: (-item[1], item[0]))[:CLOSEST_CANDIDATES]
    for anchor, _votes in leading:
        for first in range(anchor - 2, anchor + 3):
            for length in range(max(1, count - 2), count + 3):
                first_in = max(0, first)
                last = min(len(document.words), first_in + length) - 1
                if last < first_in:
                    continue
                matcher = difflib.SequenceMatcher(None, words,
                                                   document.words[first_in:last + 1],
                                                   autojunk=False)
                ratio = matcher.ratio()
                if best is None or ratio > best[0] + 1e-9:
                    best = (ratio, first_in, last)
    if best is None or best[0] < CLOSEST_LEAST:
        return None
    _ratio, first, last = best
    return {"text": document.text(first, last), "start": round(document.starts[first], 3),
            "end": round(document.ends[last], 3)}


def quotes(article, transcript):
    """One record per quotation of the article, in reading order, each
    located in the transcript document."""
    document = _Transcript(transcript)
    records = []
    after = 0
    for field in QUOTE_FIELDS:
        value = article.get(field) if isinstance(article, dict) else None
        if not isinstance(value, str):
            continue
        for text, _offset in quotations(value):
            parts = [[word for word, _first, _last in _tokens(part)]
                     for part in _ELLIPSIS.split(text)]
            parts = [part for part in parts if part]
            spans = _match(document, parts, after) or _match(document, parts, 0)
            record = {"text": text, "field": field, "found": spans is not None,
                      "start": None, "end": None, "speaker": None, "closest": None}
            if spans is not None:
                first, last = spans[0][0], spans[-1][1]
                matched = [position for span in spans
                           for position in range(span[0], span[1] + 1)]
                speakers = {document.speakers[position] for position in matched}
                record["start"] = round(document.starts[first], 3)
                record["end"] = round(document.ends[last], 3)
                record["speaker"] = speakers.pop() if len(speakers) == 1 else None
                after = last + 1
            else:
                record["closest"] = _closest(document, [word for part in parts
                                                        for word in part])
            records.append(record)
    return records
# --- end of quotation locating ---
