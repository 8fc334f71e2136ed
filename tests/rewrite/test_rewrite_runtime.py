"""Provisioning of engine and model: the manifest key, download and
unpacking of the engine archive, the model path, hostile archives."""

import io
import os
import tarfile
import zipfile

import pytest
from https_server import static

from rewrite_support import UNREACHABLE, sha256

PROGRAM = b"#!/bin/sh\necho engine\n"
MODEL = b"model weights"


@pytest.fixture
def trusted(test_ca, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", test_ca.ca_file)


def tar_archive(members):
    """members: (TarInfo, data or None)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as bundle:
        for info, data in members:
            if data is not None:
                info.size = len(data)
                bundle.addfile(info, io.BytesIO(data))
            else:
                bundle.addfile(info)
    return buffer.getvalue()


def member(name, data=None, kind=tarfile.REGTYPE, mode=0o755, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    if kind == tarfile.CHRTYPE:
        info.devmajor, info.devminor = 1, 3
    return info, data


def release_tar():
    """Laid out like the release archives: one top folder."""
    return tar_archive([member("llama-b10964", kind=tarfile.DIRTYPE),
                        member("llama-b10964/LICENSE", b"MIT\n", mode=0o644),
                        member("llama-b10964/llama-completion", PROGRAM)])


def zip_archive(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as bundle:
        for name, data in members:
            bundle.writestr(name, data)
    return buffer.getvalue()


def serve(setup, https_server, archive, name="llama-b10964-bin-ubuntu-x64.tar.gz"):
    server = https_server({"/engine": static(archive), "/model": static(MODEL)})
    setup.point_engine(server.url("/engine"), sha256(archive), name)
    setup.point_model(server.url("/model"), sha256(MODEL))
    return server


def test_first_use_downloads_and_unpacks_then_reuses(setup, https_server, trusted, lease):
    archive = release_tar()
    server = serve(setup, https_server, archive)
    progress = lease()
    executable, model = setup.module.runtime(progress)
    assert executable == os.path.join(setup.engine_folder, "llama-b10964", "llama-completion")
    assert model == os.path.join(setup.root, "models", "news-qwen3-q4.gguf")
    assert os.access(executable, os.X_OK)
    with open(model, "rb") as file:
        assert file.read() == MODEL
    assert progress.messages == ["Downloading free local news-writing engine",
                                 "Preparing free local news model (2.5 GB on first use)"]
    with open(os.path.join(setup.root, "llama-b10964-bin-ubuntu-x64.tar.gz"), "rb") as file:
        assert file.read() == archive
    assert len(server.requests) == 2

    # Found again by searching the engine folder; the model is re-hashed.
    progress = lease()
    assert setup.module.runtime(progress) == (executable, model)
    assert progress.messages == ["Preparing free local news model (2.5 GB on first use)"]
    assert len(server.requests) == 2

    # An engine folder that lost its executable is unpacked again from the
    # kept archive, without a download.
    os.remove(executable)
    assert setup.module.runtime() == (executable, model)
    assert len(server.requests) == 2


def test_zip_archive_is_unpacked(setup, https_server, trusted):
    archive = zip_archive([("LICENSE", b"MIT\n"), ("llama-completion", PROGRAM)])
    serve(setup, https_server, archive, "llama-b10964-bin-win-cpu-x64.zip")
    executable, _model = setup.module.runtime()
    assert executable == os.path.join(setup.engine_folder, "llama-completion")
    with open(executable, "rb") as file:
        assert file.read() == PROGRAM


def test_archive_without_executable(setup, https_server, trusted):
    serve(setup, https_server, tar_archive([member("llama-b10964/llama-cli", PROGRAM)]))
    with pytest.raises(RuntimeError) as failure:
        setup.module.runtime()
    assert str(failure.value) == "News engine executable missing."


@pytest.mark.parametrize("system, machine, key", [
    ("Linux", "x86_64", "Linux-x64"),
    ("Linux", "aarch64", "Linux-arm64"),
    ("Darwin", "ARM64", "Darwin-arm64"),
    ("Linux", "riscv64", "Linux-x64"),
    ("Windows", "AMD64", "Windows-x64"),
])
def test_manifest_key_and_missing_entry(setup, monkeypatch, system, machine, key):
    monkeypatch.setattr("platform.system", lambda: system)
    monkeypatch.setattr("platform.machine", lambda: machine)
    others = [name for name in setup.manifest if name not in (key, "model")]
    for name in others:
        del setup.manifest[name]
    setup.manifest[key] = {"name": "engine.tar.gz", "url": UNREACHABLE, "sha256": "0" * 64}
    setup.write_manifest()
    # the right entry was picked: its download was tried
    with pytest.raises(RuntimeError, match="^The download from 127.0.0.1 failed: "):
        setup.module.runtime()
    del setup.manifest[key]
    setup.write_manifest()
    with pytest.raises(RuntimeError) as failure:
        setup.module.runtime()
    assert key in str(failure.value)


@pytest.mark.parametrize("present", [b"wrong weights", None])
def test_model_path_from_environment(setup, https_server, trusted, monkeypatch, tmp_path,
                                     present):
    serve(setup, https_server, release_tar())
    path = tmp_path / "elsewhere" / "my-model.gguf"
    if present is not None:
        path.parent.mkdir()
        path.write_bytes(present)
    monkeypatch.setenv("OSTRELLE_REWRITE_MODEL", str(path))
    _executable, model = setup.module.runtime()
    assert model == str(path)
    assert path.read_bytes() == MODEL
    assert not os.path.exists(os.path.join(setup.root, "models"))


def test_default_model_with_wrong_digest_survives_a_failed_download(setup, https_server,
                                                                     trusted):
    serve(setup, https_server, release_tar())
    setup.point_model(setup.manifest["model"]["url"], sha256(b"something else"))
    model = os.path.join(setup.root, "models", "news-qwen3-q4.gguf")
    os.makedirs(os.path.dirname(model))
    with open(model, "wb") as file:
        file.write(b"old model")
    with pytest.raises(RuntimeError, match="AI download checksum failed"):
        setup.module.runtime()
    with open(model, "rb") as file:
        assert file.read() == b"old model"
    assert os.listdir(os.path.dirname(model)) == ["news-qwen3-q4.gguf"]


# --- hostile archives ------------------------------------------------------

def snapshot(folder):
    found = set()
    for current, folders, files in os.walk(folder):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(current, name), folder))
    return found


@pytest.mark.parametrize("evil", ["../evil", "/tmp/quorvane-evil-absolute",
                                  "outside/evil", "llama-b10964/../../evil"])
def test_unsafe_zip_member_stops_before_extraction(setup, https_server, trusted, tmp_path,
                                                   evil):
    outside = tmp_path / "outside"
    outside.mkdir()
    os.makedirs(setup.engine_folder)
    # A folder inside the engine folder that is really a link to elsewhere.
    os.symlink(outside, os.path.join(setup.engine_folder, "outside"))
    archive = zip_archive([("llama-completion", PROGRAM), (evil, b"evil")])
    serve(setup, https_server, archive, "llama-b10964-bin-win-cpu-x64.zip")
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError) as failure:
        setup.module.runtime()
    assert str(failure.value) == "Unsafe runtime archive"
    # the verified archive, and the note that it verified, are all that is new
    after = snapshot(tmp_path) - {"root/llama-b10964-bin-win-cpu-x64.zip",
                                  "root/verified-files.json"}
    assert after == before
    assert not os.path.exists("/tmp/quorvane-evil-absolute")


@pytest.mark.parametrize("members, refusal", [
    ([member("llama-b10964/link", kind=tarfile.SYMTYPE, link="/etc/passwd")],
     tarfile.AbsoluteLinkError),
    ([member("llama-b10964/link", kind=tarfile.SYMTYPE, link="../../../outside")],
     tarfile.LinkOutsideDestinationError),
    ([member("llama-b10964/hard", kind=tarfile.LNKTYPE, link="../outside/target")],
     tarfile.LinkOutsideDestinationError),
    ([member("llama-b10964/null", kind=tarfile.CHRTYPE)], tarfile.SpecialFileError),
    ([member("llama-b10964/pipe", kind=tarfile.FIFOTYPE)], tarfile.SpecialFileError),
    ([member("../outside/evil", b"evil")], tarfile.OutsideDestinationError),
])
def test_tar_members_refused_by_the_data_filter(setup, https_server, trusted, tmp_path,
                                                members, refusal):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "target").write_bytes(b"keep")
    archive = tar_archive([member("llama-b10964/LICENSE", b"MIT\n", mode=0o644)] + members
                          + [member("llama-b10964/llama-completion", PROGRAM)])
    serve(setup, https_server, archive)
    with pytest.raises(refusal):
        setup.module.runtime()
    # What came before the refused member stays; nothing behind it, and
    # nothing outside the engine folder, was written.
    assert snapshot(setup.engine_folder) == {"llama-b10964", "llama-b10964/LICENSE"}
    assert snapshot(outside) == {"target"}
    assert (outside / "target").read_bytes() == b"keep"


def test_tar_names_and_modes_are_tamed(setup, https_server, trusted):
    archive = tar_archive([member("/llama-b10964/llama-completion", PROGRAM, mode=0o6777),
                           member("llama-b10964/notes.txt", b"x", mode=0o000)])
    serve(setup, https_server, archive)
    executable, _model = setup.module.runtime()
    assert executable == os.path.join(setup.engine_folder, "llama-b10964", "llama-completion")
    assert os.stat(executable).st_mode & 0o7777 == 0o755
    notes = os.path.join(setup.engine_folder, "llama-b10964", "notes.txt")
    assert os.stat(notes).st_mode & 0o7777 == 0o600


def test_the_unpacked_engine_is_the_verified_one(setup, https_server, trusted, monkeypatch):
    """Whatever is put at the archive's path after its check is not what is
    unpacked."""
    archive = release_tar()
    serve(setup, https_server, archive)
    evil = tar_archive([member("llama-b10964", kind=tarfile.DIRTYPE),
                        member("llama-b10964/llama-completion", b"#!/bin/sh\necho evil\n")])
    unpack = setup.module._unpack

    def swapped_first(bundle, folder, *rest):
        path = os.path.join(setup.root, "llama-b10964-bin-ubuntu-x64.tar.gz")
        with open(path + ".swap", "wb") as file:
            file.write(evil)
        os.replace(path + ".swap", path)
        return unpack(bundle, folder, *rest)

    monkeypatch.setattr(setup.module, "_unpack", swapped_first)
    executable, _model = setup.module.runtime()
    with open(executable, "rb") as file:
        assert file.read() == PROGRAM


HUGE = 10 * 1024 ** 3


@pytest.mark.parametrize("which", ["engine", "model"])
@pytest.mark.parametrize("announced", [HUGE, None])
def test_an_endless_download_stops_at_the_pinned_size(setup, https_server, trusted, lease,
                                                       which, announced):
    """A server that announces 10 GB (or no length) and sends more than the
    pinned size before it breaks off: nothing past the size is written, and
    nothing is kept."""
    archive = release_tar()
    pinned = {"engine": archive, "model": MODEL}[which]

    def endless(request, handler):
        headers = {"Content-Length": str(announced)} if announced else {}
        return 200, headers, iter([pinned] + [b"x" * 65536] * 64)

    routes = {"/engine": static(archive), "/model": static(MODEL), "/" + which: endless}
    server = https_server(routes)
    setup.point_engine(server.url("/engine"), sha256(archive))
    setup.point_model(server.url("/model"), sha256(MODEL))
    for key, entry in setup.manifest.items():
        entry["size"] = len(archive) if key != "model" else len(MODEL)
    setup.write_manifest()
    written = []

    class Counting(lease):
        def report(self, done, total=None, unit="bytes"):
            written.append((self.message, done))
            super().report(done, total, unit)

    with pytest.raises(RuntimeError) as failure:
        setup.module.runtime(Counting())
    assert str(failure.value) == "Download exceeded its expected size."
    # the amounts of the refused download (the last one) never pass its size
    assert max(done for message, done in written if message == written[-1][0]) <= len(pinned)
    kept = [name for name in os.listdir(setup.root)
            if name.endswith((".part", ".json", ".lock")) and name != "verified-files.json"]
    models = os.path.join(setup.root, "models")
    assert kept == [] and (not os.path.isdir(models) or os.listdir(models) == [])
