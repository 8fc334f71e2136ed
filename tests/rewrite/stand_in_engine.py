"""A stand-in for llama.cpp's `llama-completion`, for the paths a real model
cannot be made to take on demand.

It checks its command line against the one the rewrite must use, records
what it was given (arguments, prompt, schema, thread variables, standard
input) as `run-N.json` in the folder named by STAND_IN_DIR, and answers
with the N-th entry of that folder's `plan.json` (the last one repeats):

    {"stdout": "text to write", "exit": 0, "hang": false}

("raw" in place of "stdout" gives the output bytes in hexadecimal.)

A run with "hang" writes its process id into the record and sleeps until it
is killed.
"""

import json
import os
import sys
import time

FIXED = ["-c", "4096", "-n", "1000", "-b", "64", "-ub", "32", "-t", "2", "-ngl", "0",
         "--temp", "0.2", "--repeat-penalty", "1.15", "--seed", "42",
         "--no-display-prompt", "--no-conversation", "--no-escape", "--simple-io"]


def problems(args):
    found = []
    if len(args) != 6 + len(FIXED):
        return [f"{len(args)} arguments"]
    for index, flag in enumerate(["-m", "-f", "-jf"]):
        if args[2 * index] != flag:
            found.append(f"argument {2 * index + 1} is {args[2 * index]!r}, not {flag!r}")
        elif not os.path.isfile(args[2 * index + 1]):
            found.append(f"{flag} {args[2 * index + 1]!r} is not a file")
    if args[6:] != FIXED:
        found.append(f"options {args[6:]!r}")
    return found


def main():
    folder = os.environ["STAND_IN_DIR"]
    args = sys.argv[1:]
    number = len([name for name in os.listdir(folder) if name.startswith("run-")])
    record = {"argv": sys.argv, "problems": problems(args),
              "env": {name: os.environ.get(name) for name in ("OMP_NUM_THREADS",
                                                              "MKL_NUM_THREADS")},
              "stdin_is_null": os.path.samestat(os.fstat(0), os.stat(os.devnull)),
              "pid": os.getpid()}
    if not record["problems"]:
        with open(args[3], "rb") as file:
            record["prompt"] = file.read().decode("utf-8")
        with open(args[5], "rb") as file:
            record["schema"] = file.read().decode("utf-8")
    with open(os.path.join(folder, "plan.json"), encoding="utf-8") as file:
        plan = json.load(file)
    answer = plan[min(number, len(plan) - 1)]
    with open(os.path.join(folder, f"run-{number}.json.tmp"), "w", encoding="utf-8") as file:
        json.dump(record, file)
    os.replace(os.path.join(folder, f"run-{number}.json.tmp"),
               os.path.join(folder, f"run-{number}.json"))
    if record["problems"]:
        sys.stderr.write("; ".join(record["problems"]) + "\n")
        return 64
    if "raw" in answer:
        sys.stdout.buffer.write(bytes.fromhex(answer["raw"]))
    else:
        sys.stdout.buffer.write(answer.get("stdout", "").encode("utf-8"))
    sys.stdout.flush()
    if answer.get("hang"):
        while True:
            time.sleep(60)
    return answer.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main())
