"""Real voices for the speaker-turn tests, all from registry packages and
cached under ~/.cache/quorvane-tests/speakers: the real two-person
conversation shipped as test data in the pyannote.audio wheel (only
sample.wav and sample.rttm are read), and mixes in turns of Debian's
Asterisk prompts (16 kHz recordings of different professional voices) and
of the two fish of Fish Fillets' Czech dialogues (acted voices)."""

import glob
import itertools
import os
import random
import subprocess
import wave
import zipfile

import numpy

from speaker_model import SPEAKERS, WHEELS, pip_download

SOUNDS = "/usr/share/asterisk/sounds"
FISH = "/usr/share/games/fillets-ng/sound/*/cs/*-{}-*.ogg"
# Asterisk: one voice per package (the English and Spanish packages are one
# person). Fish Fillets: the two fish of the Czech spoken dialogues, both
# acted voices, told by the file names ("m" the small fish, "v" the big one).
VOICES = {"en": os.path.join(SOUNDS, "en_US_f_Allison", "*.g722"),
          "fr": os.path.join(SOUNDS, "fr_CA_f_June", "*.g722"),
          "it": os.path.join(SOUNDS, "it_IT_m_Carlo", "*.g722"),
          "ru": os.path.join(SOUNDS, "ru_RU_f_IvrvoiceRU", "*.g722"),
          "small fish": FISH.format("m"), "big fish": FISH.format("v")}
CONVERSATION = "pyannote.audio==4.0.7"


def conversation():
    """(path of sample.wav, reference turns [(start, end, speaker)])."""
    wav = os.path.join(SPEAKERS, "conversation.wav")
    rttm = os.path.join(SPEAKERS, "conversation.rttm")
    if not (os.path.isfile(wav) and os.path.isfile(rttm)):
        found = glob.glob(os.path.join(WHEELS, "pyannote_audio-4.0.7-*.whl"))
        if not found:
            pip_download(CONVERSATION)
            found = glob.glob(os.path.join(WHEELS, "pyannote_audio-4.0.7-*.whl"))
        os.makedirs(SPEAKERS, exist_ok=True)
        with zipfile.ZipFile(found[0]) as archive:
            for member, target in (("pyannote/audio/sample/sample.wav", wav),
                                   ("pyannote/audio/sample/sample.rttm", rttm)):
                with open(target + ".part", "wb") as out:
                    out.write(archive.read(member))
                os.replace(target + ".part", target)
    turns = []
    with open(rttm) as file:
        for line in file:
            fields = line.split()
            start, length = float(fields[3]), float(fields[4])
            turns.append((start, start + length, fields[7]))
    return wav, turns


def _decode(path):
    raw = ["-f", "g722"] if path.endswith(".g722") else []
    out = subprocess.run(["ffmpeg", "-v", "error", *raw, "-i", path, "-f", "s16le",
                          "-ac", "1", "-ar", "16000", "-"], check=True,
                         capture_output=True).stdout
    return numpy.frombuffer(out, numpy.int16).astype(numpy.float32) / 32768


def _trimmed(samples):
    """The prompt without its leading and trailing silence (10 ms frames
    within 35 dB of the loudest)."""
    frames = samples[:len(samples) // 160 * 160].reshape(-1, 160)
    energy = 10 * numpy.log10((frames ** 2).mean(axis=1) + 1e-10)
    loud = numpy.nonzero(energy > energy.max() - 35)[0]
    if not len(loud):
        return None
    return samples[loud[0] * 160:(loud[-1] + 1) * 160]


def _prompts(voice, generator):
    files = sorted(glob.glob(VOICES[voice]))
    generator.shuffle(files)
    for path in files:
        samples = _trimmed(_decode(path))
        if samples is not None and 0.8 < len(samples) / 16000 < 6:
            yield samples


def _write_wav(path, samples):
    with wave.open(path + ".part", "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        out.writeframes((numpy.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())
    os.replace(path + ".part", path)


def mix(voices, seconds, seed=1, noisy=False):
    """A recording of turns of one to four prompts by the given voices, with
    short pauses (fast turn-taking); `noisy` adds a room: an echo at 30 ms
    and rumbling noise 15 dB below the speech. Returns (path, reference
    turns [(start, end, voice)]), cached."""
    name = (f"mix-{'-'.join(voices)}-{seconds}-{seed}{'-noisy' if noisy else ''}"
            .replace(" ", "_"))
    path = os.path.join(SPEAKERS, name + ".wav")
    reference = os.path.join(SPEAKERS, name + ".turns")
    if not (os.path.isfile(path) and os.path.isfile(reference)):
        os.makedirs(SPEAKERS, exist_ok=True)
        generator = random.Random(seed)
        prompts = {voice: _prompts(voice, generator) for voice in voices}
        parts, turns, time, last = [], [], 0.0, None
        while time < seconds:
            who = generator.choice([v for v in voices if v != last] or voices)
            last = who
            for _ in range(generator.randint(1, 4)):
                samples = next(prompts[who])
                parts.append(samples)
                turns.append((time, time + len(samples) / 16000, who))
                time += len(samples) / 16000
                pause = int(generator.uniform(0.1, 0.3) * 16000)
                parts.append(numpy.zeros(pause, numpy.float32))
                time += pause / 16000
            pause = int(generator.uniform(0.2, 0.6) * 16000)
            parts.append(numpy.zeros(pause, numpy.float32))
            time += pause / 16000
        samples = numpy.concatenate(parts)
        if noisy:
            noise_generator = numpy.random.default_rng(seed)
            noise = numpy.cumsum(noise_generator.standard_normal(len(samples)))
            noise = noise - numpy.convolve(noise, numpy.ones(800) / 800, "same")
            noise *= numpy.sqrt((samples ** 2).mean() / (noise ** 2).mean()) * 10 ** (-15 / 20)
            echo = numpy.zeros_like(samples)
            delay = int(0.03 * 16000)
            echo[delay:] = 0.3 * samples[:-delay]
            samples = samples + echo + noise.astype(numpy.float32)
        with open(reference, "w") as file:
            file.writelines(f"{a:.3f} {b:.3f} {who}\n" for a, b, who in turns)
        _write_wav(path, samples.astype(numpy.float32))
    with open(reference) as file:
        turns = [(float(a), float(b), who) for a, b, who in (line.rstrip("\n").split(" ", 2) for line in file)]
    return path, turns


def speaker_at(spans, labels):
    """The speaker of a time: the label of the window whose centre is
    nearest, as the transcript's words take it."""
    centres = numpy.array([(a + b) / 2 for a, b in spans])
    labels = numpy.asarray(labels)

    def at(times):
        times = numpy.asarray(times)
        return labels[numpy.abs(times[:, None] - centres[None]).argmin(axis=1)]
    return at


def speech_error(spans, labels, turns, collar=0.25):
    """Share of reference speech given to the wrong speaker after the best
    one-to-one mapping of labels to voices, not counting `collar` seconds
    at each edge of a turn (where the voice changes)."""
    times, voices = [], []
    for index, (start, end, who) in enumerate(turns):
        if index == 0 or turns[index - 1][2] != who:
            start += collar
        if index == len(turns) - 1 or turns[index + 1][2] != who:
            end -= collar
        for time in numpy.arange(start, end, 0.01):
            times.append(time)
            voices.append(who)
    found = speaker_at(spans, labels)(times)
    names = sorted(set(voices))
    kinds = sorted(set(found.tolist()))
    best = 1.0
    for mapping in itertools.permutations(range(max(len(names), len(kinds))), len(names)):
        given = dict(zip(names, mapping))
        best = min(best, float(numpy.mean([given[v] != f for v, f in zip(voices, found)])))
    return best
