"""Helpers of the end-to-end runs: one user's machine built from real
parts. A runtime archive packed from a relocatable CPython install tree
(tools/pack_runtime.py) and served over HTTPS on loopback, a launcher built
around a test payload whose runtime manifest points at it, a display
(Xvfb), a private secret store, the reference newsroom, Chromium for the
editor's approval, the real Whisper "base" model and a stand-in rewrite
engine served as a local archive."""

import hashlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tarfile

import pytest
import processes
from digests import sha256_file  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PAYLOAD = os.path.join(REPO, "payload")
CACHE = os.path.join(os.path.expanduser("~"), ".cache", "quorvane-tests")
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"

PAYLOAD_NAMES = sorted([
    "acceleration.py", "app.py", "creators.json", "desktop_ui.py", "engine.py",
    "gpu-runtime.json", "inference.py", "news_upload.py", "requirements.txt",
    "rewrite-runtime.json", "rewrite.py", "runtimes.json"])

COMPLETE = "Setup complete. Your desktop app is ready; you can close this setup page."
SELF_TEST_PASS = "PASS: desktop UI starts; dropdown contains 40 unique supported creators."
ARCHIVE_PATH = "/releases/download/20260901/cpython-3.13.15-x86_64-unknown-linux-gnu.tar.gz"


def borrow(area, name="conftest"):
    """A helper module of another test area (tests/<area>/<name>.py), for its
    helper classes: the e2e runs use the same real parts that the area's own
    tests use instead of copies of them."""
    folder = os.path.join(REPO, "tests", area)
    path = os.path.join(folder, name + ".py")
    if not os.path.isfile(path):
        pytest.fail(f"tests/{area}/{name}.py is missing; the e2e runs use its helpers")
    if folder not in sys.path:
        sys.path.append(folder)
    key = f"e2e_borrowed_{area}_{name}" if name == "conftest" else name
    if key not in sys.modules:
        spec = importlib.util.spec_from_file_location(key, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[key] = module
        spec.loader.exec_module(module)
    return sys.modules[key]


def run_checked(command, **kwargs):
    answer = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if answer.returncode != 0:
        raise AssertionError(f"{command[0]} failed with {answer.returncode}:\n"
                             f"{answer.stdout[-4000:]}\n{answer.stderr[-4000:]}")
    return answer


# --- trust -------------------------------------------------------------------

# --- launcher variants ----------------------------------------------------------

def make_payload(folder, **replacements):
    """A payload folder: the release payload with some files replaced
    (name -> bytes or text)."""
    os.makedirs(folder, exist_ok=True)
    for name in PAYLOAD_NAMES:
        content = replacements.get(name)
        target = os.path.join(folder, name)
        if content is None:
            shutil.copyfile(os.path.join(PAYLOAD, name), target)
        else:
            with open(target, "wb") as stream:
                stream.write(content.encode("utf-8") if isinstance(content, str) else content)
    return folder


def build_launcher(payload_folder, name="quorvane-e2e"):
    """Build a launcher that carries `payload_folder`, in a build folder of
    its own (cached outside the repository, so the launcher's objects are
    compiled once), and return the executable's path."""
    key = hashlib.sha256(REPO.encode()).hexdigest()[:10]
    build = os.path.join(CACHE, f"e2e-build-{key}")
    run_checked(["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 f"-DQUORVANE_E2E_PAYLOAD={payload_folder}"])
    run_checked(["cmake", "--build", build, "--target", name], timeout=1800)
    return os.path.join(build, name)


def manifest_for(url, digest):
    """The release manifest with this machine's entry pointing at `url`."""
    with open(os.path.join(PAYLOAD, "runtimes.json"), encoding="utf-8") as stream:
        manifest = json.load(stream)
    manifest["linux/amd64"] = {"url": url, "sha256": digest}
    return json.dumps(manifest, indent=2)


def start(launcher, root, env, *options, timeout=1800):
    return subprocess.run([launcher, "-runtime-root", root, *options], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)



def in_chromium(newsroom, command, **args):
    """One step of the newsroom tests' browser script in Debian's Chromium:
    "connect" (sign in, read the device code, approve) or "review" (find a
    submission on the review page, approve and publish it)."""
    helpers = borrow("newsroom", "newsroom_helpers")
    if not os.path.isdir(helpers.PLAYWRIGHT):
        pytest.fail("playwright-core is missing; scripts/install-deps installs it (npm ci)")
    args.update(username=newsroom.username, password=newsroom.password,
                spki=helpers.server_spki(newsroom))
    done = subprocess.run(["node", helpers.BROWSER_SCRIPT, command, json.dumps(args)],
                          capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr + done.stdout
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- speech model and rewrite engine ----------------------------------------------

ARTICLE = {
    "title": "Harbour road closes for repairs in April",
    "summary": "The council voted to close the harbour road for repairs from the first of "
               "April.",
    "body": "The council voted five to two to close the harbour road for repairs from the "
            "first of April. The speaker said traders at the market worry about the detour.",
    "event": "Harbour road closure approved",
}


def stand_in_engine_archive(folder):
    """An engine archive laid out like a llama.cpp release, holding the
    rewrite tests' stand-in `llama-completion` (run by this interpreter)."""
    source = os.path.join(REPO, "tests", "rewrite", "stand_in_engine.py")
    if not os.path.isfile(source):
        pytest.fail("tests/rewrite/stand_in_engine.py is missing")
    program = os.path.join(folder, "llama-completion")
    with open(source, encoding="utf-8") as stream:
        body = stream.read()
    with open(program, "w", encoding="utf-8") as stream:
        stream.write(f"#!{sys.executable}\n" + body)
    os.chmod(program, 0o755)
    archive = os.path.join(folder, "llama-b10964-bin-ubuntu-x64.tar.gz")
    with tarfile.open(archive, "w:gz") as tar:
        tar.add(program, arcname="build/bin/llama-completion")
    return archive


def write_plan(folder, answers):
    """What the stand-in engine answers, run after run (the last repeats)."""
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    with open(os.path.join(folder, "plan.json"), "w", encoding="utf-8") as stream:
        json.dump(answers, stream)


def group_members(group):
    """Live processes of process group `group`: what a program started and
    left behind, even after they were handed to init."""
    return processes.members(processes.GROUP, group)


def end_group(group):
    """Kill what is left of process group `group`; return what was left."""
    left = group_members(group)
    for pid, _ in left:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
    return left
