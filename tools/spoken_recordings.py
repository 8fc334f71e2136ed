"""Real human speech in French, Spanish and Russian for the spoken-language
tests and benchmark: voice prompts recorded by native speakers, from
Debian's asterisk-core-sounds-{fr,es,ru}-wav packages, with the prompts'
texts from asterisk-core-sounds-{fr,es,ru}. Recordings are built with
ffmpeg once and cached outside the repository.

Each test recording is the speech alone (the control), or the speech after
an intro with no speech in it: silence, tones or noise."""

import gzip
import hashlib
import os
import re
import subprocess
import tempfile
import unicodedata

from word_errors import error_rate

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "quorvane-tests", "spoken-language")
SOUNDS = "/usr/share/asterisk/sounds"
VOICES = {"fr": "fr_CA_f_June", "es": "es_MX_f_Allison", "ru": "ru_RU_f_IvrvoiceRU"}
# About 18 to 22 seconds of speech per language, so the speech fits in one
# chunk after each intro below.
PROMPTS = ("vm-nobox", "followme/status", "queue-periodic-announce")
GAP = 0.5   # seconds of silence between prompts
RATE = 16000

# ffmpeg sources of the intros, by name: (seconds, source)
INTROS = {
    "silence": (30, "anullsrc=r=16000:cl=mono"),
    # alternating half-second beeps of 440 and 880 Hz
    "tones": (35, "aevalsrc='0.3*sin(2*PI*440*t)*gt(sin(2*PI*t),0)"
                  "+0.3*sin(2*PI*880*t)*lt(sin(2*PI*t),0)':s=16000"),
    "noise": (60, "anoisesrc=color=pink:amplitude=0.1:r=16000:seed=7"),
}
_FORMAT = "aformat=sample_fmts=s16:sample_rates=16000:channel_layouts=mono"


def available():
    """Whether the Debian speech packages are installed."""
    return all(os.path.isfile(_prompt_path(language, PROMPTS[0])) for language in VOICES) \
        and all(os.path.isfile(_texts_path(language)) for language in VOICES)


def _prompt_path(language, name):
    return os.path.join(SOUNDS, VOICES[language], name + ".wav")


def _texts_path(language):
    return f"/usr/share/doc/asterisk-core-sounds-{language}/core-sounds-{language}.txt.gz"


def reference(language):
    """The spoken text of a language's speech recording."""
    texts = {}
    with gzip.open(_texts_path(language), "rt", encoding="utf-8") as lines:
        for line in lines:
            if ":" in line and not line.startswith(";"):
                name, text = line.split(":", 1)
                texts[name.strip()] = text.strip()
    return " ".join(texts[name] for name in PROMPTS)


def _ffmpeg(*arguments):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *arguments], check=True,
                   stdout=subprocess.DEVNULL)


def _cached(name, recipe, build):
    """The cached file `name`, built by `build(path)` when it is missing or
    was built from another recipe."""
    key = hashlib.sha256(repr(recipe).encode()).hexdigest()[:12]
    path = os.path.join(CACHE, f"{os.path.splitext(name)[0]}-{key}{os.path.splitext(name)[1]}")
    if os.path.isfile(path):
        return path
    os.makedirs(CACHE, exist_ok=True)
    descriptor, temporary = tempfile.mkstemp(suffix=os.path.splitext(name)[1], dir=CACHE)
    os.close(descriptor)
    try:
        build(temporary)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)
    return path


def speech(language):
    """The language's prompts joined, 16 kHz mono."""
    prompts = [_prompt_path(language, name) for name in PROMPTS]

    def build(path):
        inputs, chains, labels = [], [], []
        for index, prompt in enumerate(prompts):
            inputs += ["-i", prompt]
            pad = f",apad=pad_dur={GAP}" if index < len(prompts) - 1 else ""
            chains.append(f"[{index}]aresample=16000,{_FORMAT}{pad}[p{index}]")
            labels.append(f"[p{index}]")
        graph = ";".join(chains) + ";" + "".join(labels) + f"concat=n={len(prompts)}:v=0:a=1"
        _ffmpeg(*inputs, "-filter_complex", graph, "-c:a", "pcm_s16le", path)
    return _cached(f"speech-{language}.wav", (prompts, GAP, _FORMAT), build)


def with_intro(language, intro):
    """The language's speech after the named intro; the speech alone for
    the intro None."""
    if intro is None:
        return speech(language)
    seconds, source = INTROS[intro]
    spoken = speech(language)

    def build(path):
        _ffmpeg("-f", "lavfi", "-t", str(seconds), "-i", source, "-i", spoken,
                "-filter_complex", f"[0]{_FORMAT}[a];[1]{_FORMAT}[b];[a][b]concat=n=2:v=0:a=1",
                "-c:a", "pcm_s16le", path)
    return _cached(f"{intro}-{language}.wav", (seconds, source, _FORMAT, spoken), build)


def joined(first, second):
    """The first language's speech padded to one whole 30-second chunk,
    then the second language's speech."""
    a, b = speech(first), speech(second)

    def build(path):
        _ffmpeg("-i", a, "-i", b, "-filter_complex",
                f"[0]{_FORMAT},apad=whole_dur=30[a];[1]{_FORMAT}[b];[a][b]concat=n=2:v=0:a=1",
                "-c:a", "pcm_s16le", path)
    return _cached(f"joined-{first}-{second}.wav", (a, b, _FORMAT), build)


def silent(seconds=40):
    """A recording of pure silence."""
    def build(path):
        _ffmpeg("-f", "lavfi", "-t", str(seconds), "-i", "anullsrc=r=16000:cl=mono",
                "-c:a", "pcm_s16le", path)
    return _cached(f"silent-{seconds}.wav", (seconds,), build)


def decoded(path):
    """The recording's samples as the app hands them to the model: 16 kHz
    mono, 32-bit floats."""
    import numpy
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1",
                          "-ar", str(RATE), "-"], check=True, capture_output=True).stdout
    return numpy.frombuffer(raw, numpy.int16).astype(numpy.float32) / 32768


def words(text):
    """Lower-case words without accents, so that spelling variants of the
    prompt texts (some are written without their accents) do not count."""
    text = unicodedata.normalize("NFKD", text.lower())
    text = "".join(c for c in text if not unicodedata.combining(c))
    return re.findall(r"[^\W_]+", text)


def word_error_rate(reference_text, hypothesis):
    return error_rate(words(reference_text), words(hypothesis))


def document_text(document):
    return " ".join(segment["text"] for segment in document["segments"])
