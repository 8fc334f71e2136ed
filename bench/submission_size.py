"""Size of a submission once segments carry their word times.

    .venv/bin/python bench/submission_size.py [--hours 3 24]

A synthetic but realistic transcript: the words of a real council-meeting
transcript (tests/rewrite/council-meeting.json) repeated at 160 words a
minute, in segments of 12 words (about 4.5 s, as the speech model cuts
them), each word with its times and probability as the app saves them,
two speakers taking turns every few segments and one segment in ten marked
for review. Printed for each length: the submission's bytes as the app
posts it (one line of JSON, non-ASCII unescaped) and its object members,
(a) with every word as an object, (b) with the words as compact arrays
(three parallel lists per segment) and (c) without words, beside the
newsroom's limits (16 MiB, 1,000,000 members, 2,000,000 values).
"""

import argparse
import json
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(os.path.dirname(HERE), "tests", "rewrite", "council-meeting.json")
WORDS_PER_MINUTE = 160
WORDS_PER_SEGMENT = 12
MAX_BYTES = 16 << 20
MAX_MEMBERS = 1_000_000
MAX_TOKENS = 2_000_000


def transcript(hours, vocabulary, rng):
    total = int(hours * 60 * WORDS_PER_MINUTE)
    step = 60.0 / WORDS_PER_MINUTE
    segments = []
    clock = 0.0
    speaker = 1
    for first in range(0, total, WORDS_PER_SEGMENT):
        words = []
        for index in range(first, min(total, first + WORDS_PER_SEGMENT)):
            text = vocabulary[index % len(vocabulary)]
            start = clock
            clock += step * rng.uniform(0.7, 1.3)
            words.append({"start": round(start, 3), "end": round(clock - 0.04, 3),
                          "word": " " + text, "probability": round(rng.uniform(0.4, 1.0), 4)})
        if rng.random() < 0.2:
            speaker = 3 - speaker
        segment = {"start": words[0]["start"], "end": words[-1]["end"],
                   "text": "".join(word["word"] for word in words),
                   "speaker": f"Speaker {speaker}", "words": words}
        if len(segments) % 10 == 0:
            segment["review"] = True
            segment["reason"] = "One or more words have low model confidence."
        segments.append(segment)
        clock += 0.3
    return {"version": 1, "title": "Council meeting", "source": "local recording",
            "language": "en", "duration": round(clock, 3), "speakers": 2,
            "model": "faster-whisper / base / CPU int8", "segments": segments}


def compact(document):
    result = dict(document, segments=[])
    for segment in document["segments"]:
        words = segment["words"]
        result["segments"].append(dict(segment, words={
            "times": [value for word in words for value in (word["start"], word["end"])],
            "words": [word["word"] for word in words],
            "probabilities": [word["probability"] for word in words]}))
    return result


def without_words(document):
    return dict(document, segments=[{key: value for key, value in segment.items()
                                     if key != "words"} for segment in document["segments"]])


def measure(document):
    submission = {"clientId": "0" * 32, "creator": "river-town-news", "transcript": document,
                  "article": {"title": "t", "summary": "s", "body": "b" * 2000, "event": "e"}}
    text = json.dumps(submission, ensure_ascii=False)
    members = [0]

    def count(pairs):
        members[0] += len(pairs)
        return dict(pairs)
    json.loads(text, object_pairs_hook=count)
    values = text.count(",") + text.count("[") + text.count("{")
    return len(text.encode("utf-8")), members[0], values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hours", type=float, nargs="+", default=[3, 24])
    options = parser.parse_args()
    with open(SOURCE, encoding="utf-8") as file:
        vocabulary = " ".join(s["text"] for s in json.load(file)["segments"]).split()
    for hours in options.hours:
        document = transcript(hours, vocabulary, random.Random(1))
        words = sum(len(segment["words"]) for segment in document["segments"])
        print(f"{hours:g} hours: {len(document['segments'])} segments, {words} words")
        for name, variant in (("words as objects", document), ("compact words", compact(document)),
                              ("without words", without_words(document))):
            size, members, values = measure(variant)
            fits = size <= MAX_BYTES and members <= MAX_MEMBERS and values <= MAX_TOKENS
            print(f"  {name:17} {size / (1 << 20):6.2f} MiB  {members:>9,} members  "
                  f"{values:>9,} values  {'fits' if fits else 'REFUSED'}")


if __name__ == "__main__":
    main()
