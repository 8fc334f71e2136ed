"""Fixtures for the speech tests: the real Whisper "base" model assembled
from its two registry packages, real recordings made from Debian's LibriVox
test readings and espeak-ng, and helpers for stand-in models."""

import os
import re
import types

import pytest

import engine
from speech_support import StandInModel, run
from speaker_model import place_speaker_model
from whisper_model import base_model_folder

LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
READINGS = ["sense_and_sensibility_01_austen_64kb-%04d" % n for n in (870, 880, 890, 920, 930)]


@pytest.fixture(scope="session")
def whisper_base():
    """Folder of the real "base" model in CTranslate2 form, assembled once
    into the cache outside the repository."""
    return base_model_folder()


@pytest.fixture(scope="session")
def speech_models(whisper_base):
    """The test data root with the base model placed as both "base" and
    "small" (the small model is not available here)."""
    models = os.path.join(engine.ROOT, "models")
    os.makedirs(models, exist_ok=True)
    for size in ("base", "small"):
        link = os.path.join(models, size)
        if not os.path.lexists(link):
            os.symlink(whisper_base, link)
    place_speaker_model(models)
    return models


@pytest.fixture(scope="session")
def recordings(tmp_path_factory):
    """Real recordings: the five LibriVox readings joined (about 24.7 s),
    a 45-second recording with speech across the 30-second boundary, and
    40 seconds of silence."""
    folder = tmp_path_factory.mktemp("recordings")
    files = types.SimpleNamespace(folder=folder)
    files.libri = str(folder / "libri.wav")
    run("sox", *[os.path.join(LIBRIVOX, name + ".wav") for name in READINGS], files.libri)
    transcripts = {}
    with open(os.path.join(LIBRIVOX, "transcription")) as f:
        for line in f:
            match = re.match(r"<s> (.*) </s> \((.*)\)", line.strip())
            transcripts[match.group(2)] = match.group(1)
    files.libri_text = " ".join(transcripts[name] for name in READINGS)

    speech = str(folder / "espeak.wav")
    run("espeak-ng", "-v", "en-us", "-s", "150", "-w", speech,
        "The weather report for the coast promises a calm morning with light winds. "
        "Fishing boats will leave the harbour before sunrise and return by noon. "
        "In the afternoon the clouds gather over the hills and a little rain may fall.")
    speech16 = str(folder / "espeak16.wav")
    run("sox", speech, "-r", "16000", "-c", "1", "-b", "16", speech16)
    files.espeak = speech16
    joined = str(folder / "joined.wav")
    run("sox", files.libri, speech16, joined)
    files.forty_five = str(folder / "forty_five.wav")
    run("sox", joined, files.forty_five, "pad", "0", "60", "trim", "0", "45")
    files.silence = str(folder / "silence.wav")
    run("sox", "-n", "-r", "16000", "-c", "1", files.silence, "trim", "0", "40")
    return files


@pytest.fixture
def stand_in_model(monkeypatch):
    """Installs a stand-in model; the speech detector stands in too and
    finds no speech unless `stretches(samples)` says where it is."""
    def install(answer=None, language="en", stretches=None, **options):
        model = StandInModel(answer, language, **options)
        monkeypatch.setattr(engine, "get_model", lambda lease=None: model)
        monkeypatch.setattr(engine, "speech_stretches", stretches or (lambda samples: []))
        return model
    return install



@pytest.fixture(autouse=True)
def private_slot(request, monkeypatch):
    """Other test runs on this machine take the real slot port too; tests
    here use a port of their own unless they ask for `real_slot`."""
    if "real_slot" in request.fixturenames:
        return engine.SLOT_PORT
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    monkeypatch.setattr(engine, "SLOT_PORT", port)
    return port


@pytest.fixture
def real_slot():
    """The machine-wide slot port itself."""
    return engine.SLOT_PORT
