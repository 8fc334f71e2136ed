"""Benchmark: the quotation check of the local news rewrite with the real
engine and the small chat model.

For each variant, the whole rewrite of the 3-minute council-meeting
transcript (tests/rewrite/council-meeting.json) runs `--rounds` times,
variants interleaved round by round (A B A B ...). Printed per variant:
- how many quotations the reviewed article held and how many of them the
  transcript holds word for word (before the extra run), and the same for
  the final article (after it);
- whether the extra run happened, its seconds, and its cost as a ratio of
  the whole rewrite that includes it (min / median / max, per-round range).

Variants:
- "as shipped": the article instruction as the app sends it (it asks for no
  direct quotations);
- "asked to quote": the same instruction with its last sentence replaced by
  one that asks for the speakers' key sentences in quotation marks;
- "unfound quotation planted": as "asked to quote", and the review run's
  body gains a paraphrased quotation, so that the extra run always runs.

The engine runs with a fixed seed, so every round of a variant writes the
same text; only the times spread. The model is SmolLM2-135M-Instruct, far
weaker than the production model: its quotations are a worst case.

Usage: .venv/bin/python bench/rewrite_quotes.py [--rounds N]
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

from rewrite_engine import rewrite_without_network

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NO_QUOTES = "Use no direct quotations."
ASK_QUOTES = ("Quote two or three of the speakers' key sentences word for word, "
              "inside quotation marks.")


# The third variant gives the extra run work whatever the model writes: the
# review run's body gains a paraphrased quotation of the meeting's third
# sentence ("All seven members are present, so we have a quorum and we can
# begin."), as a small model might write it.
PLANTED = "unfound quotation planted"
PLANTED_QUOTE = (' The speaker said: "All the members are here, so we have a quorum and '
                 'can start."')


def main():
    parser = argparse.ArgumentParser(description="quotation check benchmark")
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="rewrite-quotes-")
    os.environ["LOCALAPPDATA"] = os.path.join(scratch, "appdata")
    sys.path.insert(0, os.path.join(REPO, "payload"))
    import engine
    import rewrite

    results = {"as shipped": [], "asked to quote": [], "unfound quotation planted": []}
    try:
        transcript = rewrite_without_network(scratch)

        shipped = rewrite.ARTICLE_INSTRUCTION
        assert NO_QUOTES in shipped
        real_generate = rewrite.generate

        for round_number in range(args.rounds):
            for variant in results:
                rewrite.ARTICLE_INSTRUCTION = (shipped if variant == "as shipped"
                                               else shipped.replace(NO_QUOTES, ASK_QUOTES))
                runs = []

                def generate(executable, model_path, instruction, text, fields, *rest,
                             variant=variant):
                    began = time.perf_counter()
                    answer = real_generate(executable, model_path, instruction, text, fields,
                                           *rest)
                    if variant == PLANTED and instruction == rewrite.REVIEW_INSTRUCTION:
                        answer["body"] = answer["body"].rstrip() + PLANTED_QUOTE
                    runs.append((instruction, time.perf_counter() - began, dict(answer)))
                    return answer

                rewrite.generate = generate
                with engine.inference_slot():
                    began = time.perf_counter()
                    try:
                        article = rewrite._rewrite(transcript, {"id": "bench"})
                    except RuntimeError as error:
                        article = None
                        print(f"  {variant}: rewrite ended with: {error}")
                    whole = time.perf_counter() - began
                rewrite.generate = real_generate
                reviewed = [answer for instruction, _s, answer in runs
                            if instruction == rewrite.REVIEW_INSTRUCTION]
                extra = [seconds for instruction, seconds, _a in runs
                         if rewrite.QUOTE_INSTRUCTION in instruction]
                before = rewrite.quotes(reviewed[-1], transcript) if reviewed else []
                after = article["quotes"] if article else []
                record = {"whole": whole, "extra": extra[0] if extra else None,
                          "before": (sum(q["found"] for q in before), len(before)),
                          "after": (sum(q["found"] for q in after), len(after)),
                          "quotes": after, "body": article["body"] if article else None}
                results[variant].append(record)
                took = "none" if record["extra"] is None else f"{record['extra']:.1f} s"
                print(f"round {round_number + 1} {variant}: whole {whole:.1f} s, extra run "
                      f"{took}, "
                      f"found before {record['before'][0]}/{record['before'][1]}, "
                      f"after {record['after'][0]}/{record['after'][1]}", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"\n{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at the end")
    for variant, records in results.items():
        wholes = [r["whole"] for r in records]
        print(f"{variant}: whole rewrite {min(wholes):.1f} / {statistics.median(wholes):.1f} / "
              f"{max(wholes):.1f} s; found before {records[-1]['before'][0]}/"
              f"{records[-1]['before'][1]}, after {records[-1]['after'][0]}/"
              f"{records[-1]['after'][1]}")
        extras = [r for r in records if r["extra"] is not None]
        if extras:
            ratios = [r["extra"] / r["whole"] for r in extras]
            seconds = [r["extra"] for r in extras]
            print(f"  extra run {min(seconds):.1f} / {statistics.median(seconds):.1f} / "
                  f"{max(seconds):.1f} s; extra / whole rewrite "
                  f"{statistics.median(seconds) / statistics.median([r['whole'] for r in extras]):.2f}"
                  f" ({min(ratios):.2f}-{max(ratios):.2f})")
        print(f"  final quotations: {json.dumps(records[-1]['quotes'], ensure_ascii=False)}")


if __name__ == "__main__":
    main()
