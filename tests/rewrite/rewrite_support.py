"""Helpers of the rewrite tests: engine answers, the private data root and
manifest, the stand-in engine and a recording progress lease."""

import hashlib
import json
import os
import shlex
import socket
import sys

# Imported while the data root is still the session's scratch root: the
# app's modules create folders under it at import.
import app
from digests import sha256_file as file_sha256  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
MANIFEST = os.path.join(REPO, "payload", "rewrite-runtime.json")
ENGINE_PACKAGE_VERSION = "3.21.1"  # node-llama-cpp, which ships the llama.cpp source
CACHE = os.path.join(os.path.expanduser("~"), ".cache", "quorvane-tests")
UNREACHABLE = "https://127.0.0.1:9/"


def free_port():
    """A loopback port that nothing holds at the moment."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def answer(**members):
    """Engine output holding one JSON object."""
    return json.dumps(members, ensure_ascii=False)


def article_answer(title="Council approves budget",
                   summary="The council approved the budget.",
                   body="The council approved the 2027 budget by a vote of five to two "
                        "after a long debate about road repairs.",
                   event="Budget approved", **extra):
    return answer(title=title, summary=summary, body=body, event=event, **extra)


class Setup:
    """The rewrite module pointed at a private data root and manifest."""

    def __init__(self, module, root, payload):
        self.module = module
        self.root = root
        self.payload = payload
        with open(MANIFEST, encoding="utf-8") as file:
            self.manifest = json.load(file)

    @property
    def engine_folder(self):
        return os.path.join(self.root, "rewrite-runtime-b10964")

    def write_manifest(self):
        with open(os.path.join(self.payload, "rewrite-runtime.json"), "w",
                  encoding="utf-8") as file:
            json.dump(self.manifest, file)

    def point_engine(self, url, sha, name="llama-b10964-bin-ubuntu-x64.tar.gz"):
        for key in ("Linux-x64", "Linux-arm64", "Darwin-x64", "Darwin-arm64", "Windows-x64"):
            self.manifest[key] = {"name": name, "url": url, "sha256": sha}
        self.write_manifest()

    def point_model(self, url, sha):
        self.manifest["model"] = {"url": url, "sha256": sha}
        self.write_manifest()


class StandIn:
    """The stand-in engine installed in the engine folder, with a small model
    file whose digest the manifest pins, so `runtime` needs no network."""

    def __init__(self, setup, folder):
        self.setup = setup
        self.folder = folder
        os.makedirs(setup.engine_folder, exist_ok=True)
        self.executable = os.path.join(setup.engine_folder, "llama-completion")
        script = os.path.join(HERE, "stand_in_engine.py")
        with open(self.executable, "w", encoding="utf-8") as file:
            file.write(f"#!/bin/sh\nexec {shlex.quote(sys.executable)} {shlex.quote(script)} "
                       '"$@"\n')
        os.chmod(self.executable, 0o755)
        model = os.path.join(setup.root, "models", "news-qwen3-q4.gguf")
        os.makedirs(os.path.dirname(model))
        with open(model, "wb") as file:
            file.write(b"stand-in model")
        self.model = model
        setup.point_engine(UNREACHABLE + "engine.tar.gz", "0" * 64)
        setup.point_model(UNREACHABLE + "model.gguf", sha256(b"stand-in model"))
        self.plan([article_answer()])

    def plan(self, answers):
        """Each answer is engine output text or a dict of the plan format."""
        answers = [{"stdout": a} if isinstance(a, str) else a for a in answers]
        with open(os.path.join(self.folder, "plan.json"), "w", encoding="utf-8") as file:
            json.dump(answers, file)

    def runs(self):
        numbers = sorted(int(name[4:-5]) for name in os.listdir(self.folder)
                         if name.startswith("run-") and name.endswith(".json"))
        records = []
        for number in numbers:
            with open(os.path.join(self.folder, f"run-{number}.json"), encoding="utf-8") as file:
                records.append(json.load(file))
        return records

    def sources(self):
        """The source text of every run, cut out of its prompt."""
        texts = []
        for run in self.runs():
            prompt = run["prompt"]
            start = prompt.index("\nSOURCE DATA:\n") + len("\nSOURCE DATA:\n")
            end = prompt.rindex("<|im_end|>\n<|im_start|>assistant")
            texts.append(prompt[start:end])
        return texts


class RecordingLease:
    """A progress lease that keeps every message it was given and can cancel
    itself once a condition holds."""

    def __init__(self, cancel_when=None):
        self._lease = app.Progress()
        self.messages = []
        self.cancel_when = cancel_when

    @property
    def message(self):
        return self._lease.message

    @message.setter
    def message(self, text):
        self.messages.append(text)
        self._lease.message = text

    @property
    def cancelled(self):
        return self._lease.cancelled

    @property
    def amount(self):
        return self._lease.amount

    def report(self, done, total=None, unit="bytes"):
        self._lease.report(done, total, unit)

    def check(self):
        if self.cancel_when is not None and self.cancel_when():
            self._lease.cancelled.set()
        self._lease.check()

    def cancel(self, message=None):
        self._lease.cancel(message)
