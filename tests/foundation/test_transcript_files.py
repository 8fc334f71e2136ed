"""Timestamps and the three transcript files written by save_result."""

import copy
import glob
import json
import os
import shutil
import subprocess
import sys

import pytest

import app

PAYLOAD = os.path.dirname(app.__file__)
JOB = "0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize("seconds, text, subtitle", [
    (-0.2, "00:00:00", "00:00:00,000"),
    (-0.0, "00:00:00", "00:00:00,000"),
    (0, "00:00:00", "00:00:00,000"),
    (1.9994, "00:00:01", "00:00:01,999"),
    (1.9996, "00:00:02", "00:00:02,000"),
    # Exact halves after the multiplication go to the even millisecond.
    (0.0015, "00:00:00", "00:00:00,002"),
    (0.0025, "00:00:00", "00:00:00,002"),
    (12.3455, "00:00:12", "00:00:12,346"),
    # Truncated after millisecond rounding, never rounded to the second.
    (59.9994, "00:00:59", "00:00:59,999"),
    (61.5, "00:01:01", "00:01:01,500"),
    (3599.9996, "01:00:00", "01:00:00,000"),
    (3723.004, "01:02:03", "01:02:03,004"),
    (360000, "100:00:00", "100:00:00,000"),
])
def test_stamp(seconds, text, subtitle):
    assert app.stamp(seconds) == text
    assert app.stamp(seconds, srt=True) == subtitle
    assert app.stamp(seconds, True) == subtitle


def segment(start, end, text, review=False, reason="", probability=0.9):
    return {"start": start, "end": end, "text": text, "review": review,
            "reason": reason, "probability": probability}


def document(segments, title="Briefing", source="https://www.youtube.com/watch?v=abc"):
    return {
        "version": 1,
        "model": "faster-whisper / small / CPU int8",
        "language": "en",
        "duration": 2.0,
        "source": source,
        "title": title,
        "segments": segments,
        "speakerAttribution": "unverified",
        "warnings": [
            "Machine transcript; check important quotes in the original audio.",
            "Speakers are not identified.",
        ],
    }


CREATOR = {
    "id": "europ-ische-weltraum",
    "name": "Europäische Weltraum",
    "accounts": [{"platform": "X", "url": "https://x.com/esa"}],
}

FULL = document([
    segment(0.0, 1.9996, "Grüße aus Köln — 東京 “quoted”", probability=0.8125),
    segment(61.5, 3723.004, 'Tab\there, "quote" and back\\slash', review=True,
            reason="One or more words have low model confidence.", probability=None),
])

FULL_JSON = """{
  "version": 1,
  "model": "faster-whisper / small / CPU int8",
  "language": "en",
  "duration": 2.0,
  "source": "https://www.youtube.com/watch?v=abc",
  "title": "Briefing",
  "segments": [
    {
      "start": 0.0,
      "end": 1.9996,
      "text": "Grüße aus Köln — 東京 “quoted”",
      "review": false,
      "reason": "",
      "probability": 0.8125
    },
    {
      "start": 61.5,
      "end": 3723.004,
      "text": "Tab\\there, \\"quote\\" and back\\\\slash",
      "review": true,
      "reason": "One or more words have low model confidence.",
      "probability": null
    }
  ],
  "speakerAttribution": "unverified",
  "warnings": [
    "Machine transcript; check important quotes in the original audio.",
    "Speakers are not identified."
  ],
  "creator": {
    "id": "europ-ische-weltraum",
    "name": "Europäische Weltraum",
    "accounts": [
      {
        "platform": "X",
        "url": "https://x.com/esa"
      }
    ]
  }
}"""

FULL_TXT = """Briefing
https://www.youtube.com/watch?v=abc
Machine transcript. Speakers unverified.
Creator label: Europäische Weltraum (not voice identification)

[00:00:00 - 00:00:02] Grüße aus Köln — 東京 “quoted”

[00:01:01 - 01:02:03] [CHECK AUDIO] Tab\there, "quote" and back\\slash"""

FULL_SRT = """1
00:00:00,000 --> 00:00:02,000
Grüße aus Köln — 東京 “quoted”

2
00:01:01,500 --> 01:02:03,004
Tab\there, "quote" and back\\slash
"""

EMPTY = document([], title="clip.v2", source="/home/user/clip.v2.mp4")

EMPTY_JSON = """{
  "version": 1,
  "model": "faster-whisper / small / CPU int8",
  "language": "en",
  "duration": 2.0,
  "source": "/home/user/clip.v2.mp4",
  "title": "clip.v2",
  "segments": [],
  "speakerAttribution": "unverified",
  "warnings": [
    "Machine transcript; check important quotes in the original audio.",
    "Speakers are not identified."
  ],
  "creator": null
}"""

EMPTY_TXT = """clip.v2
/home/user/clip.v2.mp4
Machine transcript. Speakers unverified.

"""


def read(folder, extension):
    with open(os.path.join(folder, JOB + extension), "rb") as stream:
        return stream.read()


@pytest.mark.parametrize("doc, creator, json_text, txt, srt", [
    (FULL, CREATOR, FULL_JSON, FULL_TXT, FULL_SRT),
    (EMPTY, None, EMPTY_JSON, EMPTY_TXT, "\n"),
], ids=["segments-with-creator", "empty-without-creator"])
def test_files_byte_for_byte(tmp_path, doc, creator, json_text, txt, srt):
    original = copy.deepcopy(doc)
    folder = tmp_path / "Documents" / "Quorvane Transcripts"
    text, path = app.save_result(doc, JOB, creator, output=str(folder))

    assert read(folder, ".json") == json_text.encode("utf-8")
    assert read(folder, ".txt") == txt.encode("utf-8")
    assert read(folder, ".srt") == srt.encode("utf-8")
    assert sorted(os.listdir(folder)) == [JOB + ".json", JOB + ".srt", JOB + ".txt"]
    assert path == os.path.join(str(folder), JOB + ".txt")
    assert text.encode("utf-8") == read(folder, ".txt")
    assert doc == original
    assert list(doc) == list(original)


def test_segments_without_creator_and_with_creator_but_no_segments(tmp_path):
    text, _ = app.save_result(FULL, JOB, output=str(tmp_path))
    assert text.splitlines()[3] == ""
    assert text.startswith("Briefing\nhttps://www.youtube.com/watch?v=abc\n"
                           "Machine transcript. Speakers unverified.\n\n[00:00:00 - ")
    assert json.loads(read(tmp_path, ".json"))["creator"] is None

    text, _ = app.save_result(EMPTY, JOB, CREATOR, output=str(tmp_path))
    assert text.endswith("Creator label: Europäische Weltraum (not voice identification)\n\n")
    assert read(tmp_path, ".srt") == b"\n"
    assert json.loads(read(tmp_path, ".json"))["creator"] == CREATOR


def test_review_mark_only_in_the_text_file(tmp_path):
    app.save_result(FULL, JOB, output=str(tmp_path))
    assert read(tmp_path, ".txt").count(b"[CHECK AUDIO] ") == 1
    assert b"CHECK AUDIO" not in read(tmp_path, ".srt")
    assert b"CHECK AUDIO" not in read(tmp_path, ".json")


def test_missing_keys_are_appended_and_existing_ones_keep_their_place(tmp_path):
    doc = {"title": "t", "source": "s", "creator": "old", "segments": []}
    app.save_result(doc, JOB, CREATOR, output=str(tmp_path))
    saved = json.loads(read(tmp_path, ".json"))
    assert list(saved) == ["title", "source", "creator", "segments", "speakerAttribution"]
    assert saved["creator"] == CREATOR
    assert doc["creator"] == "old" and "speakerAttribution" not in doc


def test_existing_files_are_replaced(tmp_path):
    for name in (".json", ".txt", ".srt"):
        (tmp_path / (JOB + name)).write_text("x" * 5000)
    app.save_result(EMPTY, JOB, output=str(tmp_path))
    assert read(tmp_path, ".txt") == EMPTY_TXT.encode("utf-8")
    assert read(tmp_path, ".srt") == b"\n"


def test_plain_file_in_place_of_the_folder_raises(tmp_path):
    blocker = tmp_path / "Documents"
    blocker.write_text("not a folder")
    with pytest.raises(OSError):
        app.save_result(FULL, JOB, output=str(blocker / "Quorvane Transcripts"))
    with pytest.raises(FileExistsError):
        app.save_result(FULL, JOB, output=str(blocker))
    assert blocker.read_text() == "not a folder"


def test_transcripts_folder_is_under_the_home_documents_folder(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), PYTHONPATH=PAYLOAD)
    out = subprocess.run([sys.executable, "-c", "import app; print(app.OUTPUT)"],
                         env=env, cwd=tmp_path, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == os.path.join(str(tmp_path), "Documents", "Quorvane Transcripts") + "\n"
    # Loading the module does not create it; the first save does.
    assert not (tmp_path / "Documents").exists()


@pytest.mark.parametrize("interpreter", ["python3.11", "python3.12", "python3.13"])
def test_same_bytes_on_every_supported_python(tmp_path, interpreter):
    # The shipped runtime is newer than the one the suite usually runs on;
    # the files must not depend on the interpreter's version.
    # pyenv keeps other versions installed but off PATH (its shims refuse).
    candidates = [shutil.which(interpreter)] + sorted(glob.glob(os.path.join(
        os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv")),
        "versions", interpreter[len("python"):] + ".*", "bin", interpreter)))
    program = next((c for c in candidates if c and subprocess.run(
        [c, "-c", ""], capture_output=True).returncode == 0), None)
    if program is None:
        pytest.skip(f"{interpreter} is not installed")
    (tmp_path / "doc.json").write_text(json.dumps([FULL, CREATOR]), encoding="utf-8")
    script = ("import json, sys, app\n"
              "doc, creator = json.load(open(sys.argv[1], encoding='utf-8'))\n"
              "app.save_result(doc, sys.argv[2], creator, output=sys.argv[3])\n")
    env = dict(os.environ, HOME=str(tmp_path), PYTHONPATH=PAYLOAD,
               LOCALAPPDATA=str(tmp_path / "appdata"))
    out = subprocess.run([program, "-c", script, str(tmp_path / "doc.json"), JOB,
                          str(tmp_path / "out")], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert read(tmp_path / "out", ".json") == FULL_JSON.encode("utf-8")
    assert read(tmp_path / "out", ".txt") == FULL_TXT.encode("utf-8")
    assert read(tmp_path / "out", ".srt") == FULL_SRT.encode("utf-8")


TURNS = {
    "title": "Council", "source": "https://www.youtube.com/watch?v=abc", "segments": [
        {"start": 0.0, "end": 2.0, "text": "Welcome.", "review": False, "reason": "",
         "probability": 0.9, "speaker": "Speaker 1"},
        {"start": 2.0, "end": 4.0, "text": "Thank you.", "review": True,
         "reason": "Low confidence in this passage.", "probability": 0.5,
         "speaker": "Speaker 1"},
        {"start": 4.0, "end": 6.0, "text": "A <question> & more.", "review": False,
         "reason": "", "probability": 0.9, "speaker": "Speaker 2"},
        {"start": 6.0, "end": 7.0, "text": "Noise.", "review": False, "reason": "",
         "probability": 0.9, "speaker": None},
    ], "speakers": 2, "speakerAttribution": "unverified", "warnings": []}


def test_speaker_labels_in_the_text_subtitle_and_webvtt_files(tmp_path):
    text, _ = app.save_result(TURNS, JOB, output=str(tmp_path))
    # The label opens a passage where the voice changes; the header stays.
    assert text.split("\n\n", 1)[1] == (
        "[00:00:00 - 00:00:02] Speaker 1: Welcome.\n\n"
        "[00:00:02 - 00:00:04] [CHECK AUDIO] Thank you.\n\n"
        "[00:00:04 - 00:00:06] Speaker 2: A <question> & more.\n\n"
        "[00:00:06 - 00:00:07] Noise.")
    assert "Machine transcript. Speakers unverified." in text.splitlines()
    srt = read(tmp_path, ".srt").decode()
    assert srt.split("\n\n")[1] == "2\n00:00:02,000 --> 00:00:04,000\nSpeaker 1: Thank you."
    assert srt.split("\n\n")[3] == "4\n00:00:06,000 --> 00:00:07,000\nNoise.\n"
    vtt = app.webvtt_text(TURNS).split("\n\n")
    assert vtt[1] == "00:00:00.000 --> 00:00:02.000\n<v Speaker 1>Welcome."
    assert vtt[3] == "00:00:04.000 --> 00:00:06.000\n<v Speaker 2>A &lt;question&gt; &amp; more."
    assert vtt[4] == "00:00:06.000 --> 00:00:07.000\nNoise.\n"
    saved = json.loads(read(tmp_path, ".json"))
    assert list(saved["segments"][0])[-1] == "speaker" and saved["speakers"] == 2
