"""Helpers of the newsroom connection tests: the
newsroom's submissions API as a loopback route, a stand-in for the local
news rewrite, and test data."""

import json
import threading

import engine

TOKEN = "5f0c9a4e1b7d23c68e90f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6"

ROSTER = [
    {"id": "ada-reports", "name": "Ada Reports",
     "accounts": [{"platform": "YouTube", "url": "https://www.youtube.com/@adareports"}]},
    {"id": "civic-desk", "name": "Civic Desk",
     "accounts": [{"platform": "Twitch", "url": "https://www.twitch.tv/civicdesk"}]},
]



class Newsroom:
    """The newsroom's submissions API: GET answers the connection state,
    POST records the submission and answers 201 unless told otherwise
    (a status of None hangs up without an answer)."""

    def __init__(self):
        self.state = {"connected": True}
        self.answers = {}      # clientId -> (status, body bytes)
        self.posted = []       # the submissions, decoded, in arrival order
        self.on_post = None    # called with each submission as it arrives

    def route(self, request, handler):
        if request.method == "GET":
            return 200, {"Content-Type": "application/json"}, json.dumps(self.state).encode()
        entry = json.loads(request.body)
        self.posted.append(entry)
        if self.on_post is not None:
            self.on_post(entry)
        status, body = self.answers.get(entry["clientId"], (201, b'{"status": "pending"}'))
        if status is None:  # the connection drops without an answer
            handler.close_connection = True
            return None
        return status, {"Content-Type": "application/json"}, body


class StandInRewrite:
    """Follows the rewrite's contract: holds the inference slot for the
    whole rewrite and returns an article, or fails. A transcript whose title
    is in `failures` fails with the error found there (`rewrite.NeverWritten`
    for one no story can ever be written from); while `gate` is set up, each
    rewrite waits for it."""

    def __init__(self):
        self.calls = []
        self.failures = {}
        self.gate = None
        self.started = threading.Event()

    def __call__(self, transcript, creator, progress=engine.NULL_LEASE):
        with engine.inference_slot(progress):
            self.calls.append(transcript.get("title"))
            progress.check()  # the rewrite's first cancellation point
            self.started.set()
            if self.gate is not None:
                assert self.gate.wait(10), "the test never opened the gate"
            if not creator or not creator.get("id"):
                raise RuntimeError("Choose the supported creator this recording comes from.")
            title = transcript.get("title")
            if title in self.failures:
                raise self.failures[title]
            return {"title": f"Story of {title}", "summary": "A council voted.",
                    "body": "The council voted on the budget. " * 4, "event": "Budget vote",
                    "version": 1, "model": "Qwen3-4B-Q4_K_M", "method": "local-ai-rewrite",
                    "sections": 1, "creatorId": creator["id"]}
