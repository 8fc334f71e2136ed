"""Stands in for the transcription worker in the ladder tests.

It logs what it was started with to STANDIN_LOG, then follows the plan in
STANDIN_PLAN for its attempt ("device/size"): "ok" writes a result file,
"fail:TEXT" writes TEXT to standard error and exits 1, "quiet" exits 3
without output, "sleep" waits for ten minutes."""

import json
import os
import sys
import time

attempt = f"{os.environ['QUORVANE_DEVICE']}/{os.environ['OSTRELLE_SPEECH_MODEL']}"
with open(sys.argv[1], "rb") as request:
    request_text = request.read().decode("utf-8")
with open(os.environ["STANDIN_LOG"], "a", encoding="utf-8") as log:
    log.write(json.dumps({
        "attempt": attempt, "argv": sys.argv, "executable": sys.executable,
        "env": dict(os.environ), "pid": os.getpid(), "request": request_text,
        "stdin": os.readlink("/proc/self/fd/0"), "stdout": os.readlink("/proc/self/fd/1"),
        "folder_mode": oct(os.stat(os.path.dirname(sys.argv[1])).st_mode & 0o777),
    }) + "\n")

with open(os.environ["STANDIN_PLAN"], encoding="utf-8") as plan_file:
    plan = json.load(plan_file)
action = plan.get(attempt, "ok")
if action == "ok":
    with open(sys.argv[2], "w", encoding="utf-8") as result:
        json.dump({"attempt": attempt, "title": json.loads(request_text)["title"]}, result,
                  ensure_ascii=False)
elif action.startswith("fail:"):
    sys.stderr.write(action[5:])
    sys.exit(1)
elif action == "quiet":
    sys.exit(3)
elif action == "sleep":
    time.sleep(600)
