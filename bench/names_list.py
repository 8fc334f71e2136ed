#!/usr/bin/env python3
"""Does the reporter's names list help the model write the names right, and
at what cost to the other words?

Real human speech that holds proper names, with reference texts: the Czech
voice actors of Debian's fillets-ng-data-cs (the lines of the game's
dialogue files whose text holds a capitalised word inside a sentence:
people, places, ships, programs). Each recording is transcribed by the app's
own engine.transcribe_file with the real "base" model, in Czech (chosen, so
that detection plays no part), once per way of giving the list:

  none       no list
  hotwords   the list as the model's hotwords
  prompt     the list as the initial prompt
  both       both

The list of a recording holds the names of its own reference text, as a
reporter who knows the interview would type them. For each way it prints
the share of name occurrences written exactly (case aside, accents kept)
and the word error rate of the other words (accents aside), against the
same for no list.

    .venv/bin/python bench/names_list.py [--limit N] [--ways none hotwords prompt both]
"""

import argparse
import glob
import os
import re
import sys
import time
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import speech_common  # noqa: E402  (puts tools/ on the path)
sys.path.insert(0, speech_common.PAYLOAD)
from word_errors import error_rate  # noqa: E402

GAME = "/usr/share/games/fillets-ng"
CAPITALISED = re.compile(r"(?<=[^.!?:…’‘\s]\s)([A-ZÁČĎÉĚÍŇÓŘŠŤÚŮÝŽ][a-záčďéěíňóřšťúůýž]+)")


def recordings():
    """(audio path, Czech reference text, names) of every voiced line whose
    text holds a name."""
    found = []
    for path in sorted(glob.glob(f"{GAME}/script/*/dialogs_cs.lua")):
        level = path.split("/")[-2]
        text = open(path, encoding="utf-8").read()
        for match in re.finditer(
                r'dialogId\("([^"]+)"[^\n]*\)\s*\ndialogStr\("((?:[^"\\]|\\.)*)"\)', text):
            audio = f"{GAME}/sound/{level}/cs/{match[1]}.ogg"
            names = list(dict.fromkeys(CAPITALISED.findall(match[2])))
            if names and os.path.exists(audio):
                found.append((audio, match[2], names))
    return found


def name_words(text):
    return re.findall(r"[^\W\d_]+", text.lower())


def folded_words(text):
    text = unicodedata.normalize("NFKD", text.lower())
    return re.findall(r"[^\W\d_]+", "".join(c for c in text if not unicodedata.combining(c)))


def score(reference, names, hypothesis):
    """(names in the reference, names written right, other reference words,
    word errors among the other words)."""
    wanted = [name.lower() for name in names]
    heard = name_words(hypothesis)
    total = right = 0
    for name in wanted:
        count = name_words(reference).count(name)
        total += count
        right += min(count, heard.count(name))
    folded_names = set(folded_words(" ".join(names)))
    rest = [word for word in folded_words(reference) if word not in folded_names]
    rest_heard = [word for word in folded_words(hypothesis) if word not in folded_names]
    errors = error_rate(rest, rest_heard) * len(rest) if rest else len(rest_heard)
    return total, right, len(rest), errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", type=int, default=0)
    parser.add_argument("--ways", nargs="+", default=["none", "hotwords", "prompt", "both"])
    options = parser.parse_args()
    os.environ["OSTRELLE_MODEL_DIR"] = speech_common.model_folder()
    import engine

    items = recordings()
    if options.limit:
        items = items[:options.limit]
    totals = {way: [0, 0, 0, 0.0] for way in options.ways}
    examples = []
    started = time.monotonic()
    for number, (audio, reference, names) in enumerate(items, 1):
        # Each way once per recording, one after another (interleaved), so
        # a change in the machine's load reaches every way alike.
        for way in options.ways:
            engine.NAMES_AS = "prompt" if way == "none" else way
            document = engine.transcribe_file(audio, audio, "", language="cs",
                                              names=None if way == "none" else names)
            hypothesis = " ".join(segment["text"] for segment in document["segments"])
            figures = score(reference, names, hypothesis)
            for index, value in enumerate(figures):
                totals[way][index] += value
            if number <= 3:
                examples.append((way, reference, hypothesis))
        print(f"{number}/{len(items)} done, {time.monotonic() - started:.0f} s", file=sys.stderr)
    print(f"{len(items)} recordings, "
          f"{totals[options.ways[0]][0]} name occurrences, "
          f"{totals[options.ways[0]][2]} other words")
    print(f"{'way':10} {'names right':>12} {'other-word WER':>15}")
    for way, (names, right, rest, errors) in totals.items():
        print(f"{way:10} {right / names:12.3f} {errors / rest:15.3f}")
    for way, reference, hypothesis in examples:
        print(f"[{way}] {reference}\n    -> {hypothesis}")


if __name__ == "__main__":
    main()
