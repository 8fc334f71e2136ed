"""Whole rewrites with a real build of llama.cpp's `llama-completion` and a
small chat model in the production model's chat format, both fetched through
the verified download from a local HTTPS server, as on a first run."""

import io
import json
import os
import subprocess
import tarfile
import zipfile

import pytest
from https_server import file_route, static

from rewrite_support import HERE, file_sha256, sha256

pytestmark = pytest.mark.slow

CREATOR = {"id": "millbrook-civic", "name": "Millbrook Civic"}
ARTICLE_FIELDS = ["title", "summary", "body", "event"]
STORY_FAILURES = {
    "AI returned an incomplete story. Nothing was submitted. Retry the saved transcript.",
    "AI story incomplete; transcript retained for retry.",
    "AI story did not meet article requirements; transcript retained.",
    "AI could not select valid source evidence. Transcript saved for retry.",
    "Recording is too broad for a grounded article. Split it into shorter topics; "
    "original transcript retained.",
}
OPTIONS = ["-c", "4096", "-n", "1000", "-b", "64", "-ub", "32", "-t", "2", "-ngl", "0",
           "--temp", "0.2", "--repeat-penalty", "1.15", "--seed", "42",
           "--no-display-prompt", "--no-conversation", "--no-escape", "--simple-io"]


def release_archives(program):
    """The built program packed like the release archives: the Linux
    tar.gz with one top folder, the Windows zip flat."""
    with open(program, "rb") as file:
        data = file.read()
    tar_buffer = io.BytesIO()
    with tarfile.open(fileobj=tar_buffer, mode="w:gz") as bundle:
        for name, content, mode in (("llama-b10964/LICENSE", b"MIT License\n", 0o644),
                                    ("llama-b10964/llama-completion", data, 0o755)):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(content), mode
            bundle.addfile(info, io.BytesIO(content))
    zip_buffer = io.BytesIO()
    with zipfile.ZipFile(zip_buffer, "w", zipfile.ZIP_DEFLATED) as bundle:
        bundle.writestr("LICENSE", b"MIT License\n")
        bundle.writestr("llama-completion", data)
    return tar_buffer.getvalue(), zip_buffer.getvalue(), data


@pytest.fixture
def served(setup, https_server, test_ca, monkeypatch, real_engine, small_model):
    tar_bytes, zip_bytes, program = release_archives(real_engine)
    server = https_server({"/llama.tar.gz": static(tar_bytes), "/llama.zip": static(zip_bytes),
                           "/model.gguf": file_route(small_model)})
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)
    setup.point_model(server.url("/model.gguf"), file_sha256(small_model))
    setup.served = {"tar": (server.url("/llama.tar.gz"), sha256(tar_bytes)),
                    "zip": (server.url("/llama.zip"), sha256(zip_bytes)),
                    "program": program, "model": small_model}
    return setup


@pytest.fixture
def observed(served, monkeypatch):
    """Record every engine command line and every decoded engine answer."""
    module = served.module
    commands, answers = [], []
    real_popen, real_generate = subprocess.Popen, module.generate

    def popen(args, **options):
        commands.append((list(args), options["env"]))
        return real_popen(args, **options)

    def generate(executable, model, instruction, text, fields, *progress):
        result = real_generate(executable, model, instruction, text, fields, *progress)
        answers.append((fields, dict(result)))
        return result

    monkeypatch.setattr(module.subprocess, "Popen", popen)
    monkeypatch.setattr(module, "generate", generate)
    return commands, answers


def council_meeting():
    with open(os.path.join(HERE, "council-meeting.json"), encoding="utf-8") as file:
        return json.load(file)


@pytest.mark.parametrize("repeat", [1, 3])
def test_whole_rewrite_with_the_real_engine(served, observed, lease, repeat):
    """repeat=1: a 3-minute transcript, written directly; repeat=3: the same
    meeting three times over (over 6000 bytes), narrowed by selection runs."""
    commands, answers = observed
    url, sha = served.served["tar"]
    served.point_engine(url, sha)
    document = council_meeting()
    document["segments"] = document["segments"] * repeat
    progress = lease()
    try:
        article = served.module.rewrite(document, CREATOR, progress)
    except RuntimeError as failure:
        assert str(failure) in STORY_FAILURES
        article = None
        print(f"rewrite ended with: {failure}")
    print(f"article: {article}")

    executable = os.path.join(served.engine_folder, "llama-b10964", "llama-completion")
    model = os.path.join(served.root, "models", "news-qwen3-q4.gguf")
    assert file_sha256(model) == file_sha256(served.served["model"])
    assert commands, "the engine never ran"
    for args, env in commands:
        folder = os.path.dirname(args[4])
        assert args == [executable, "-m", model, "-f", os.path.join(folder, "prompt"),
                        "-jf", os.path.join(folder, "schema")] + OPTIONS
        assert env["OMP_NUM_THREADS"] == env["MKL_NUM_THREADS"] == "2"
    # The schema file held the engine to exactly the requested string
    # fields and their length limits.
    for fields, result in answers:
        assert list(result) == fields
        for name in fields:
            assert isinstance(result[name], str)
            assert len(result[name]) <= served.module.SCHEMA_LIMITS[name]
    if repeat == 3:
        assert "AI selecting original evidence section 1 of 4" in progress.messages
    if article is not None:
        assert list(article) == ["title", "summary", "body", "event", "version", "model",
                                 "method", "sections", "creatorId", "quotes"]
        # Every quotation of the final story is listed as the locator finds
        # it in the transcript: none dropped, none shown as proven unchecked.
        assert article["quotes"] == served.module.quotes(article, document)
        reviewed = [result for fields, result in answers if fields == ARTICLE_FIELDS]
        before = served.module.quotes(reviewed[1], document) if len(reviewed) > 1 else []
        print(f"quotations found before the extra run: "
              f"{sum(q['found'] for q in before)}/{len(before)}, after: "
              f"{sum(q['found'] for q in article['quotes'])}/{len(article['quotes'])}")
        assert 80 <= len(article["body"].strip()) <= 12000
        assert article["model"] == "Qwen3-4B-Q4_K_M"
        assert article["creatorId"] == "millbrook-civic"
        assert article["sections"] == (1 if repeat == 1 else 4)
        assert len(answers) == len(commands)
        final = answers[-1][1]
        if not served.module._meets_limits(final):  # a correction past the limits is dropped
            final = answers[-2][1]
        assert final["title"] == article["title"]
    assert not [name for name in os.listdir(served.root) if name.startswith("news-")]


def test_zip_release_archive_unpacks_the_real_program(served):
    url, sha = served.served["zip"]
    served.point_engine(url, sha, "llama-b10964-bin-win-cpu-x64.zip")
    executable, _model = served.module.runtime()
    assert executable == os.path.join(served.engine_folder, "llama-completion")
    with open(executable, "rb") as file:
        assert file.read() == served.served["program"]
