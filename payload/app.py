"""Quorvane Transcriber: the desktop application's entry script."""

import json
import os
import sys
import threading

import engine

HERE = os.path.dirname(os.path.realpath(__file__))

with open(os.path.join(HERE, "creators.json"), encoding="utf-8") as _roster:
    CREATORS = json.load(_roster)


class Progress:
    """A progress lease: the status sentence of one piece of background work
    and the flag through which the window asks it to stop."""

    def __init__(self):
        self.message = "Preparing local transcription"
        self.cancelled = threading.Event()

    def check(self):
        if self.cancelled.is_set():
            raise RuntimeError("Transcription cancelled. Your original file was not changed.")


# Transcripts are kept as evidence in the user's Documents folder, outside
# the application data root.
OUTPUT = os.path.join(os.path.expanduser("~"), "Documents", "Quorvane Transcripts")


def stamp(value, srt=False):
    """Format a time in seconds as "HH:MM:SS", or as "HH:MM:SS,mmm" for
    subtitles. The time is rounded to the millisecond (half to even) first,
    so the text form truncates that result rather than rounding to the
    nearest second."""
    total = round(max(value, 0) * 1000.0)
    seconds, millis = divmod(total, 1000)
    hours, seconds = divmod(seconds, 3600)
    minutes, seconds = divmod(seconds, 60)
    text = f"{hours:02d}:{minutes:02d}:{seconds:02d}"
    if srt:
        text += f",{millis:03d}"
    return text


def save_result(result, job_id, creator=None, output=OUTPUT):
    """Write the transcript JSON, text and subtitle files of one job into
    *output* and return (transcript text, path of the text file)."""
    os.makedirs(output, exist_ok=True)
    # Work on a copy: the caller's document must stay as the worker made it.
    saved = dict(result)
    saved["creator"] = creator
    saved["speakerAttribution"] = "unverified"
    base = os.path.join(output, job_id)

    with open(base + ".json", "w", encoding="utf-8") as stream:
        stream.write(json.dumps(saved, ensure_ascii=False, indent=2))

    header = [result["title"], result["source"], "Machine transcript. Speakers unverified."]
    if creator is not None:
        header.append(f"Creator label: {creator['name']} (not voice identification)")
    lines = []
    for segment in result["segments"]:
        mark = "[CHECK AUDIO] " if segment.get("review") else ""
        lines.append(f"[{stamp(segment['start'])} - {stamp(segment['end'])}] "
                     f"{mark}{segment['text']}")
    text = "\n".join(header) + "\n\n" + "\n\n".join(lines)
    text_path = base + ".txt"
    with open(text_path, "w", encoding="utf-8") as stream:
        stream.write(text)

    cues = []
    for number, segment in enumerate(result["segments"], 1):
        cues.append(f"{number}\n{stamp(segment['start'], srt=True)} --> "
                    f"{stamp(segment['end'], srt=True)}\n{segment['text']}")
    with open(base + ".srt", "w", encoding="utf-8") as stream:
        stream.write("\n\n".join(cues) + "\n")

    return text, text_path


def main(argv=None):
    return 0


if __name__ == "__main__":
    sys.exit(main())
