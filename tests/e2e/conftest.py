"""Fixtures of the end-to-end runs: one user's machine built from real parts
(see e2e_support)."""

import json
import os
import types

import pytest

from whisper_model import base_model_folder
from e2e_support import (ARCHIVE_PATH, PAYLOAD, SYSTEM_ROOTS, borrow,
                         build_launcher, make_payload, manifest_for,
                         sha256_file, stand_in_engine_archive, start)
from https_server import HttpsServer, file_route


@pytest.fixture(scope="session")
def trust_bundle(test_ca, tmp_path_factory):
    """The system's roots plus the test CA: the launcher's download and the
    app trust the loopback servers through it, while pip still reaches the
    package index."""
    path = tmp_path_factory.mktemp("trust") / "bundle.pem"
    parts = []
    if os.path.isfile(SYSTEM_ROOTS):
        parts.append(open(SYSTEM_ROOTS, encoding="ascii", errors="replace").read())
    parts.append(open(test_ca.ca_file, encoding="ascii").read())
    path.write_text("\n".join(parts))
    return str(path)


@pytest.fixture(scope="session")
def runtime_archive():
    """The runtime archive packed from a relocatable CPython install tree
    (the newest 3.11+ build found; cached outside the repository)."""
    from pack_runtime import runtime_archive as packed
    return packed()[0]


@pytest.fixture(scope="session")
def display():
    """A private X server (the window tests' Xvfb) for real Tk windows; the
    app's processes get it through DISPLAY, this process keeps its own."""
    process, name = borrow("desktop", "desktop_support").start_xvfb(1280, 900)
    yield name
    process.terminate()
    process.wait()


@pytest.fixture(scope="session")
def newsroom(tmp_path_factory, test_ca):
    """The reference newsroom, started by its own command line."""
    server = borrow("newsroom", "newsroom_helpers").Newsroom(str(tmp_path_factory.mktemp("newsroom")))
    yield server
    server.stop()


@pytest.fixture(scope="session")
def editor(newsroom):
    person = borrow("newsroom", "newsroom_helpers").Editor(newsroom)
    person.sign_in()
    return person


@pytest.fixture(scope="session")
def whisper_base():
    """Folder of the real "base" model, assembled into the shared cache."""
    return base_model_folder()


@pytest.fixture(scope="session")
def rewrite_site(tmp_path_factory, test_ca):
    """A loopback HTTPS server holding the stand-in engine archive and a
    small model file, and the rewrite manifest that points at them."""
    folder = tmp_path_factory.mktemp("rewrite-site")
    archive = stand_in_engine_archive(str(folder))
    model = folder / "Qwen3-4B-Q4_K_M.gguf"
    model.write_bytes(b"GGUF stand-in model for the end-to-end runs\n" * 64)
    server = HttpsServer(test_ca, folder=str(folder)).start()
    entry = {"name": os.path.basename(archive), "url": server.url("/" + os.path.basename(archive)),
             "sha256": sha256_file(archive)}
    release = json.load(open(os.path.join(PAYLOAD, "rewrite-runtime.json"), encoding="utf-8"))
    manifest = {key: dict(value) for key, value in release.items()} if release else {}
    manifest["Linux-x64"] = entry
    manifest["model"] = {"url": server.url("/" + model.name), "sha256": sha256_file(str(model))}
    yield type("RewriteSite", (), {"server": server, "manifest": manifest,
                                   "folder": str(folder)})
    server.stop()




@pytest.fixture(scope="session")
def installed(tmp_path_factory, test_ca, trust_bundle, runtime_archive):
    """One first start with `-setup-only` into an empty launcher root."""
    work = tmp_path_factory.mktemp("first-start")
    server = HttpsServer(test_ca, {ARCHIVE_PATH: file_route(runtime_archive)}).start()
    try:
        payload = make_payload(str(work / "payload"), **{
            "runtimes.json": manifest_for(server.url(ARCHIVE_PATH),
                                           sha256_file(runtime_archive))})
        launcher = build_launcher(payload)
        root = str(work / "config" / "Quorvane Transcriber Native")
        env = dict(os.environ, SSL_CERT_FILE=trust_bundle,
                   LOCALAPPDATA=str(work / "appdata"))
        env.pop("DISPLAY", None)
        answer = start(launcher, root, env, "-setup-only")
        yield types.SimpleNamespace(
            launcher=launcher, root=root, env=env, answer=answer, server=server,
            requests=list(server.requests), work=work,
            python=os.path.join(root, "environment-31315", "bin", "python"))
    finally:
        server.stop()


@pytest.fixture(scope="session")
def app_python(request):
    """The interpreter the app runs on: the package environment that the
    launcher's first start built, or QUORVANE_E2E_PYTHON."""
    chosen = os.environ.get("QUORVANE_E2E_PYTHON")
    if chosen:
        return chosen
    installed = request.getfixturevalue("installed")
    assert installed.answer.returncode == 0, "the launcher's first start failed"
    return installed.python
