"""The application's window: a header bar and a scrolling page with four
parts (your recording, the newsroom, the transcript evidence, past jobs),
each a class that owns its widgets and applies the palette to them; the
responsive arrangement of the parts, the light and dark palettes and the
saved preferences.

`DesktopUI` holds no job logic. The controller makes it with the handlers
that the buttons call (`choose_file`, `begin`, `stop`, `connect`, `sync`,
`open_output`, and the past jobs' own) and calls `build_ui`. What the window
decides without a display (narrowing lists, marks, time figures) is in plain
functions, testable without Tk.
"""

import bisect
import collections
import json
import os
import re
import tkinter as tk
import tkinter.font
import unicodedata
from tkinter import ttk

import engine

PALETTES = {
    "light": {
        "bg": "#f8f9f7",
        "fg": "#202822",
        "card": "#ffffff",
        "muted": "#637066",
        "accent": "#245b42",
        "on_accent": "#ffffff",
        "soft": "#e4eddf",
        "border": "#dce1da",
        "field": "#f8f9f7",
        "disabled": "#8a958d",
        # One colour per speaker label (the eleventh speaker takes the first
        # again), readable on the field and on the tint of marked passages.
        "speakers": ("#1f5fa8", "#a8431f", "#6b3fa0", "#1d6f55", "#9a2f6b", "#6f5200",
                     "#2a6480", "#8a3b3b", "#43611b", "#54458a"),
    },
    "dark": {
        "bg": "#151c18",
        "fg": "#edf1eb",
        "card": "#1e2721",
        "muted": "#b6c2b8",
        "accent": "#9bcca9",
        "on_accent": "#15291e",
        "soft": "#304735",
        "border": "#39463c",
        "field": "#151c18",
        "disabled": "#7f8d83",
        "speakers": ("#8cb8f0", "#f0a07a", "#c4a6ee", "#7fd4b3", "#ee9cc8", "#e6c463",
                     "#8fd0ea", "#e8a3a3", "#b5d98a", "#b9aef0"),
    },
}

FONT = "Segoe UI"
SERIF = "Georgia"

# Below this canvas width the compact layout is in force: the two columns
# share the width evenly, so the intake card keeps room for its field and
# button.
COMPACT_WIDTH = 1000
# Share of the page body's inner width that the column of controls (intake
# and newsroom cards) takes; the evidence card takes the rest, so the
# transcript stays in view beside the controls instead of below them.
CONTROL_SHARE = {False: 0.4, True: 0.5}
COLUMN_GAP = 16
# Below this canvas height the heading and the cards are spaced more
# tightly, so that a 720- or 768-pixel screen still shows the transcript.
SHORT_HEIGHT = 700
PLACEHOLDER = "Choose a supported creator"
# The "Speakers" choice: what the list shows, and what the worker takes.
SPEAKER_OPTIONS = (("Find automatically", "auto"), ("One speaker", 1),
                   *((f"{count} speakers", count) for count in range(2, 9)), ("Off", "off"))
SPEAKER_HELP = ("Labels such as \"Speaker 1\" are the machine's guess: they separate voices "
                "and identify nobody. Overlapping speech is not separated; a very expressive "
                "voice or one person switching language may be split in two (choose the "
                "number of speakers then); under about 15 seconds of speech gives one speaker.")
SPEAKER_LABEL = re.compile(r"Speaker (\d+)")

def speaker_option(value):
    """Position in SPEAKER_OPTIONS of a saved choice; anything unknown is
    the default, "Find automatically"."""
    for position, (_, choice) in enumerate(SPEAKER_OPTIONS):
        if type(choice) is type(value) and choice == value:
            return position
    return 0


WELCOME = (
    "Your source transcript will appear here.\n"
    "\n"
    "Timestamps and low-confidence passages stay attached to the evidence. "
    "The news story is written separately and held for administrator approval."
)


def fold(text):
    """`text` without case or accents, for matching what a person types."""
    decomposed = unicodedata.normalize("NFKD", text)
    return "".join(c for c in decomposed if not unicodedata.combining(c)).casefold()


def clock(seconds, longest):
    """A position in a recording: "3:20", or "1:03:20" when the recording
    lasts an hour or more."""
    seconds = int(max(0, seconds))
    minutes, seconds = divmod(seconds, 60)
    if longest >= 3600:
        hours, minutes = divmod(minutes, 60)
        return f"{hours}:{minutes:02d}:{seconds:02d}"
    return f"{minutes}:{seconds:02d}"


def describe_amount(done, total, unit):
    """How far a step is, for a person: "120 of 480 MB", "3:20 of 45:00",
    "12 of 40 passages"; only the done part when the total is unknown."""
    if unit == "bytes":
        scale, name = (1e9, "GB") if (total or done) >= 1e9 else (1e6, "MB")
        digits = 1 if scale == 1e9 else 0
        amount = f"{done / scale:.{digits}f}"
        if total:
            return f"{amount} of {total / scale:.{digits}f} {name}"
        return f"{amount} {name}"
    if unit == "seconds":
        if total:
            return f"{clock(done, total)} of {clock(total, total)}"
        return clock(done, done)
    if total:
        return f"{done} of {total} {unit}"
    return f"{done} {unit}"


def describe_time_left(seconds):
    """A rounded time-left figure that does not flicker between polls."""
    if seconds < 55:
        return f"about {max(10, int(-(-seconds // 10)) * 10)} s left"
    minutes = round(seconds / 60)
    if minutes < 60:
        return f"about {minutes} min left"
    hours, minutes = divmod(minutes, 60)
    return f"about {hours} h {minutes:02d} min left"


class TimeLeft:
    """Time-left estimate of one step, from the amounts seen at each poll.

    Nothing is shown until the step has run for `SETTLE` seconds and moved.
    The rate is taken over the last `WINDOW` seconds, so a change of speed
    shows within that time. Between polls the previous figure counts down
    with the clock and moves only part of the way towards the new estimate,
    so it neither jumps nor goes below zero. A new step (another sentence,
    unit or total, or an amount that went backwards) starts afresh."""

    SETTLE = 3.0
    WINDOW = 20.0
    PULL = 0.25

    def __init__(self):
        self.reset(None)

    def reset(self, key):
        self.key = key
        self.samples = collections.deque()
        self.started = None
        self.seconds = None
        self.at = None

    def update(self, now, key, done, total):
        """Take one poll's amount; return the seconds left, or None.
        `key` names the step: a new key starts afresh."""
        if key != self.key or (self.samples and done < self.samples[-1][1]):
            self.reset(key)
        if not total or done is None:
            return None
        if self.started is None:
            self.started = (now, done)
        self.samples.append((now, done))
        while len(self.samples) > 2 and now - self.samples[1][0] >= self.WINDOW:
            self.samples.popleft()
        first_time, first_done = self.samples[0]
        if now - self.started[0] < self.SETTLE or done <= self.started[1]:
            self.seconds = None
            return None
        if done > first_done and now > first_time:
            rate = (done - first_done) / (now - first_time)
        else:
            # Nothing moved within the window (a step that advances in
            # large strides): the rate since the start holds.
            rate = (done - self.started[1]) / (now - self.started[0])
        estimate = max(0.0, (total - done) / rate)
        if self.seconds is None:
            self.seconds = estimate
        else:
            counted = max(0.0, self.seconds - (now - self.at))
            self.seconds = counted + self.PULL * (estimate - counted)
        self.at = now
        return self.seconds


class Meter:
    """A bar with the step's figures beside it: the amount and, once it is
    stable, the time left. Determinate while the amount's total is known,
    running back and forth otherwise."""

    def __init__(self, bar, figures):
        self.bar = bar
        self.figures = figures        # string variable beside the bar
        self.estimate = TimeLeft()
        self.fraction = None          # None: indeterminate
        self.running = False          # the indeterminate animation runs

    def show(self, message, amount, now):
        if amount is None:
            # The estimate is kept: a sentence that changes within one step
            # (a percentage in it, the next section) clears the amount until
            # the step reports again.
            self.figures.set("")
            self.set_fraction(None)
            return
        done, total, unit = amount
        total = max(total, done) if total else total
        left = self.estimate.update(now, (unit, total), done, total)
        text = describe_amount(done, total, unit)
        if left is not None:
            text += "  \u00b7  " + describe_time_left(left)
        self.figures.set(text)
        self.set_fraction(done / total if total else None)

    def set_fraction(self, fraction):
        if fraction is None:
            if self.fraction is not None:
                self.fraction = None
                self.bar.configure(mode="determinate", value=0)
            return
        if self.running:
            self.bar.stop()
            self.running = False
        self.fraction = fraction
        self.bar.configure(mode="determinate", maximum=1000, value=round(fraction * 1000))

    def animate(self, value):
        """Run or stop the back-and-forth animation; it runs only while
        nothing is known of the amount."""
        if value and self.fraction is None and not self.running:
            self.bar.configure(mode="indeterminate", value=0)
            self.bar.start(16)
            self.running = True
        elif not value:
            if self.running:
                self.bar.stop()
                self.running = False
            self.fraction = None
            self.estimate.reset(None)
            self.figures.set("")
            # An empty bar at rest: an idle indeterminate bar would still
            # draw its moving block.
            self.bar.configure(mode="determinate", value=0)


# --- Window logic that needs no display --------------------------------------------


def matching_names(names, query):
    """The names that contain `query`, ignoring case and accents."""
    wanted = fold(query)
    return [name for name in names if wanted in fold(name)]


def typed_query(query, key, char):
    """The filter text of a type-to-narrow list after one key press, or None
    for a key that does not type (the list then handles it itself)."""
    if key == "BackSpace":
        return query[:-1]
    if len(char) == 1 and char.isprintable() and (char != " " or query):
        return query + char
    return None


def show_in_list(tcl, listbox, names):
    """Fill a combobox's drop-down list with `names`, the first selected."""
    tcl.call(listbox, "delete", 0, "end")
    if names:
        tcl.call(listbox, "insert", "end", *names)
        tcl.call(listbox, "selection", "set", 0)
        tcl.call(listbox, "activate", 0)
        tcl.call(listbox, "see", 0)


def matching_jobs(rows, query):
    """The job rows whose recording name holds `query` (all of them for an
    empty query), in their order."""
    wanted = fold(query.strip())
    return [row for row in rows if not wanted or wanted in fold(row["name"])]


def mark_target(marks, here, direction):
    """The marked passage that a jump in `direction` (1 or -1) from passage
    `here` (None: before the first) reaches, or None."""
    if direction > 0:
        later = [index for index in marks if here is None or index > here]
        return later[0] if later else None
    earlier = [index for index in marks if here is not None and index < here]
    return earlier[-1] if earlier else None


def mark_directions(marks, here):
    """(an earlier mark exists, a later mark exists) seen from passage `here`."""
    has = bool(marks)
    later = has and (here is None or marks[-1] > here)
    earlier = has and here is not None and marks[0] < here
    return earlier, later


def mark_announcement(marks, index, line, reason):
    """The status sentence for the marked passage `index` showing `line`."""
    number = marks.index(index) + 1
    return (f"Mark {number} of {len(marks)}: {line}"
            + (f" \u2014 {reason}" if reason else ""))


QUOTES_HEADING = "Quotations checked against the recording"
QUOTE_NOT_FOUND = "Not found in the transcript"
QUOTE_HELP = "Click a quotation to hear it in the recording."


def quote_clock(seconds):
    """A quotation's time as the reporter reads it: 02:14, or 1:02:14 past
    the first hour."""
    whole = int(max(0.0, float(seconds)))
    hours, rest = divmod(whole, 3600)
    minutes, seconds = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{seconds:02d}" if hours else f"{minutes:02d}:{seconds:02d}"


def _seconds_or_none(value):
    return (float(value) if isinstance(value, (int, float)) and not isinstance(value, bool)
            and value >= 0 else None)


def quotation_lines(records):
    """What the story pane shows of each quotation record of an article:
    {"text", "found", "state", "closest", "span", "closest_span"}, where a
    span is (start, end) in seconds or None. A record that does not say it
    was found counts as not found."""
    lines = []
    for record in records if isinstance(records, list) else []:
        if not isinstance(record, dict) or not isinstance(record.get("text"), str):
            continue
        start, end = _seconds_or_none(record.get("start")), _seconds_or_none(record.get("end"))
        found = record.get("found") is True and start is not None
        line = {"text": record["text"], "found": found, "closest": "", "span": None,
                "closest_span": None}
        if found:
            speaker = record.get("speaker")
            line["state"] = f"In the recording at {quote_clock(start)}" + (
                f" ({speaker})" if isinstance(speaker, str) and speaker else "")
            line["span"] = (start, end if end is not None and end >= start else start)
        else:
            line["state"] = QUOTE_NOT_FOUND
            closest = record.get("closest")
            if isinstance(closest, dict) and isinstance(closest.get("text"), str):
                near = _seconds_or_none(closest.get("start"))
                until = _seconds_or_none(closest.get("end"))
                line["closest"] = ("Closest in the transcript"
                                   + (f", at {quote_clock(near)}" if near is not None else "")
                                   + f": \u201c{closest['text']}\u201d")
                if near is not None:
                    line["closest_span"] = (near, until if until is not None and until >= near
                                            else near)
        lines.append(line)
    return lines


def unfound_quotations(article):
    """How many of an article's quotations were not found in the transcript."""
    records = article.get("quotes") if isinstance(article, dict) else None
    return sum(1 for line in quotation_lines(records) if not line["found"])


def read_preferences(path):
    """The saved preferences as a dictionary; empty for anything but a JSON
    object."""
    try:
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
    except (OSError, ValueError, RecursionError):
        return {}
    return data if isinstance(data, dict) else {}


def write_preference(path, name, value):
    """Save one preference, keeping the others. The file is replaced whole,
    so a kill or a full disk leaves the earlier preferences as they were."""
    preferences = read_preferences(path)
    preferences[name] = value
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    engine.write_whole(path, json.dumps(preferences).encode("utf-8"))


# --- Styles: every part takes its colours from the palette in force ---------------


def configure_styles(style, palette, labels=(), buttons=(), inputs=()):
    """Configure label styles given as (name, background role, foreground
    role, font), button styles as (name, background role, foreground role,
    border width) and field styles by name, from `palette`."""
    for name, background, foreground, font in labels:
        style.configure(name, background=palette[background],
                        foreground=palette[foreground], font=font)
    accent, soft, border = palette["accent"], palette["soft"], palette["border"]
    for name, background, foreground, borderwidth in buttons:
        style.configure(name, background=palette[background], foreground=palette[foreground],
                        borderwidth=borderwidth, padding=(12, 9, 12, 9),
                        font=(FONT, 10, "bold"), focuscolor=accent,
                        lightcolor=border, darkcolor=border)
        style.map(name,
                  background=[("disabled", border), ("pressed", soft), ("active", soft)],
                  foreground=[("disabled", palette["disabled"]), ("pressed", accent),
                              ("active", accent)])
    for name in inputs:
        style.configure(name, fieldbackground=palette["field"], background=palette["card"],
                        foreground=palette["fg"], insertcolor=palette["fg"],
                        bordercolor=border, lightcolor=border, darkcolor=border, padding=8,
                        arrowsize=15, arrowcolor=accent)
        style.map(name,
                  fieldbackground=[("readonly", palette["field"]), ("disabled", palette["card"])],
                  foreground=[("disabled", palette["disabled"]), ("readonly", palette["fg"])],
                  bordercolor=[("focus", accent)],
                  selectbackground=[("!disabled", accent)],
                  selectforeground=[("!disabled", palette["on_accent"])])


def colour_text(view, palette):
    """A plain text widget in the palette's field colours."""
    view.configure(background=palette["field"], foreground=palette["fg"],
                   insertbackground=palette["fg"], selectbackground=palette["accent"],
                   selectforeground=palette["on_accent"],
                   highlightbackground=palette["border"], highlightcolor=palette["accent"])


# --- The page: cards, wrapping labels and spacing ----------------------------------


class Page:
    """What the parts of the page share: the cards and wrapping labels they
    made (the layout sets wrap lengths per group) and the spacing of
    widgets for tall and for short windows."""

    def __init__(self, root, style):
        self.root = root
        self.style = style
        self.wrap_labels = []
        self.card_frames = []
        # (widget, normal spacing, tight spacing): applied by apply_spacing
        self.spacings = []

    def card(self, parent):
        frame = ttk.Frame(parent, style="Bordered.TFrame")
        self.spaced(frame, {"padding": 20}, {"padding": 16})
        frame.columnconfigure(0, weight=1)
        self.card_frames.append(frame)
        return frame

    def label(self, parent, text=None, style="CardMuted.TLabel", group="page", **options):
        if text is not None:
            options["text"] = text
        widget = ttk.Label(parent, style=style, justify="left", wraplength=440, **options)
        self.wrap_labels.append((widget, group))
        return widget

    def spaced(self, widget, normal, tight):
        """Record a widget's spacing (inner padding of a frame, or grid
        spacing) for tall and for short windows."""
        self.spacings.append((widget, normal, tight))
        if "padding" in normal:
            widget.configure(padding=normal["padding"])
        return widget

    def apply_spacing(self, short):
        for widget, normal, tight in self.spacings:
            spacing = tight if short else normal
            if "padding" in spacing:
                widget.configure(padding=spacing["padding"])
            elif widget.winfo_manager() == "grid":
                widget.grid_configure(**spacing)

    def meter(self, parent):
        """A row with a progress bar and the figures beside it."""
        row = ttk.Frame(parent, style="Card.TFrame")
        row.columnconfigure(0, weight=1)
        bar = ttk.Progressbar(row, orient="horizontal", mode="determinate",
                              style="Accent.Horizontal.TProgressbar")
        bar.grid(row=0, column=0, sticky="ew")
        figures = tk.StringVar(self.root, "")
        label = ttk.Label(row, textvariable=figures, style="Figures.TLabel")
        label.grid(row=0, column=1, sticky="e")
        # The gap before the figures only while there are figures, so an
        # empty bar lines up with the transcript below it.
        figures.trace_add("write", lambda *_: label.grid_configure(
            padx=(12, 0) if figures.get() else 0))
        return row, Meter(bar, figures)


# --- What is going on: the strip at the top ---------------------------------------

NOTHING_RUNNING = "Nothing is running. Choose a recording to transcribe."


def plural(count, one, many=None):
    """ "1 story", "3 stories"."""
    return f"{count} {one if count == 1 else (many or one + 's')}"


def status_lines(job=None, downloads=(), upload=None, held=0, failed=0, checking=0):
    """The strip's lines, most pressing first: the running job ("Recording
    2 of 5: …" and its figures), each download with its progress and time
    left or what stopped it, the running upload, and the stories that need
    the user. `job` and `upload` are (sentence, figures) or None;
    `downloads` are (sentence, figures)."""
    lines = []
    for sentence, figures in ([job] if job else []) + list(downloads) + (
            [upload] if upload else []):
        lines.append(sentence + ("  \u00b7  " + figures if figures else ""))
    if checking:
        lines.append(f"{plural(checking, 'transcript')} held for checking: send "
                     f"{'it' if checking == 1 else 'them'} for review from past jobs when "
                     f"{'it is' if checking == 1 else 'they are'} right.")
    if held:
        lines.append(f"{plural(held, 'story', 'stories')} set aside: choose "
                     f"{'it' if held == 1 else 'them'} in past jobs to see why.")
    if failed:
        lines.append(f"{plural(failed, 'story', 'stories')} not sent: see past jobs; "
                     "the next upload tries again.")
    return lines or [NOTHING_RUNNING]


class StatusStrip:
    """One place at the top of the window, outside the scrolling page, that
    says what the app is doing and what needs the user."""

    def __init__(self, root, parent):
        self.text = tk.StringVar(root, NOTHING_RUNNING)
        self.label = ttk.Label(parent, textvariable=self.text, style="Strip.TLabel",
                               justify="left", anchor="w")
        self.label.pack(side="left", fill="x", expand=True, padx=(28, 12))
        self.label.bind("<Configure>", lambda event: self.label.configure(
            wraplength=max(200, event.width)))

    def show(self, lines):
        text = "\n".join(lines)
        if text != self.text.get():
            self.text.set(text)

    def apply_theme(self, style, palette):
        configure_styles(style, palette, labels=(
            ("Strip.TLabel", "card", "fg", (FONT, 9, "bold")),))


# --- 01 Your recording ---------------------------------------------------------------


class DownloadLines:
    """The background downloads' lines: per line a sentence and, while it
    downloads, a bar with the amount and the time left; a button that
    cancels the downloads or resumes them, and "Use model files from a
    folder…". It shows snapshots (`engine.Line`) that the controller
    passes; the buttons call the controller."""

    NAMES = ("speech", "news")

    def __init__(self, page, parent, row, toggle, choose_folder):
        self.frame = ttk.Frame(parent, style="Card.TFrame")
        page.spaced(self.frame, {"pady": (14, 0)}, {"pady": (8, 0)})
        self.frame.grid(row=row, column=0, sticky="ew")
        self.frame.columnconfigure(0, weight=1)
        self.rows = {}
        for index, name in enumerate(self.NAMES):
            text = tk.StringVar(page.root, "")
            label = page.label(self.frame, textvariable=text, group="intake")
            label.grid(row=2 * index, column=0, sticky="ew")
            meter_row, meter = page.meter(self.frame)
            meter_row.grid(row=2 * index + 1, column=0, sticky="ew", pady=(2, 6))
            label.grid_remove()
            meter_row.grid_remove()
            self.rows[name] = (text, label, meter_row, meter)
        buttons = ttk.Frame(self.frame, style="Card.TFrame")
        buttons.grid(row=2 * len(self.NAMES), column=0, sticky="w")
        self.toggle = ttk.Button(buttons, text="Cancel download", style="Link.TButton",
                                 command=toggle)
        self.folder_button = ttk.Button(buttons, text="Use model files from a folder\u2026",
                                        style="Link.TButton", command=choose_folder)
        self.folder_button.pack(side="left")
        self.frame.bind("<Configure>", lambda event: self._arrange_buttons(), add="+")

    def show(self, lines, now):
        snapshots = {line.name: line for line in lines}
        for name, (text, label, meter_row, meter) in self.rows.items():
            line = snapshots.get(name)
            if line is None:
                label.grid_remove()
                meter_row.grid_remove()
                continue
            label.grid()
            if line.downloading:
                # The bar's figures carry the amount and the time left.
                text.set(line.label)
                meter_row.grid()
                meter.show(line.label, (line.done, line.total or None, "bytes"), now)
            else:
                text.set(line.text())
                meter_row.grid_remove()
                meter.animate(False)
        if any(line.active for line in snapshots.values()):
            self._show_toggle("Cancel download")
        elif any(line.resumable for line in snapshots.values()):
            self._show_toggle("Resume download")
        else:
            self.toggle.pack_forget()

    def summary(self, lines):
        """(sentence, figures) of each line for the strip at the top: a
        download with its amount and time left (as its own bar shows them),
        or what stopped it; nothing for a finished one."""
        found = []
        for line in lines:
            if line.downloading and line.name in self.rows:
                found.append((line.label, self.rows[line.name][3].figures.get()))
            elif line.active or line.resumable:
                found.append((line.text(), ""))
        return found

    def _show_toggle(self, text):
        self.toggle.configure(text=text)
        if not self.toggle.winfo_manager():
            self.toggle.pack(side="left", padx=(0, 12), before=self.folder_button)
        self._arrange_buttons()

    def _arrange_buttons(self):
        """The two buttons side by side when the card has room for both,
        else one above the other, so that neither is cut off."""
        if not self.toggle.winfo_manager():
            return
        room = self.frame.winfo_width()
        wanted = self.toggle.winfo_reqwidth() + 12 + self.folder_button.winfo_reqwidth()
        side = "left" if room <= 1 or wanted <= room else "top"
        if self.toggle.pack_info().get("side") != side:
            self.toggle.pack_configure(side=side, anchor="w",
                                       padx=(0, 12) if side == "left" else 0)
            self.folder_button.pack_configure(side=side, anchor="w")


class SourceList:
    """Several recordings in the source field (chosen together, or pasted
    one a line) show as a list with their count, in place of the one-line
    field, which would draw a box for each line break. The list can be
    edited like the field; with one recording left the field is back."""

    MOST_LINES = 5

    def __init__(self, root, parent, source, entry):
        self.source, self.entry = source, entry
        self.frame = ttk.Frame(parent, style="Card.TFrame")
        self.frame.columnconfigure(0, weight=1)
        self.count = tk.StringVar(root, "")
        ttk.Label(self.frame, textvariable=self.count,
                  style="FieldLabel.TLabel").grid(row=0, column=0, sticky="w")
        self.view = tk.Text(self.frame, height=2, wrap="none", font=(FONT, 10), padx=8, pady=6,
                            relief="flat", borderwidth=0, highlightthickness=1, undo=True)
        self.view.grid(row=1, column=0, sticky="ew", pady=(2, 0))
        self.view.bind("<<Modified>>", self.edited)
        source.trace_add("write", lambda *_: self.follow())

    def follow(self):
        text = self.source.get()
        count = len([line for line in text.splitlines() if line.strip()])
        if "\n" not in text.strip():
            if self.frame.winfo_manager():
                self.frame.grid_remove()
                self.entry.grid()
            return
        self.count.set(plural(count, "recording") + ", one a line")
        if self.view.get("1.0", "end-1c") != text:
            self.view.delete("1.0", "end")
            self.view.insert("1.0", text)
            self.view.edit_modified(False)
        self.view.configure(height=min(self.MOST_LINES, max(2, count)))
        if not self.frame.winfo_manager():
            self.entry.grid_remove()
            self.frame.grid(row=0, column=0, sticky="ew")

    def edited(self, event=None):
        if not self.view.edit_modified():
            return
        self.view.edit_modified(False)
        text = self.view.get("1.0", "end-1c")
        if text != self.source.get():
            self.source.set(text)


class RecordingCard:
    """The intake card: the recording's link or file, the creator list
    (type to narrow it) and the buttons that start and cancel a job."""

    def __init__(self, page, frame, creators, settings_path, choose_file, begin, stop,
                 toggle_downloads=None, use_model_folder=None, languages=()):
        self.root = page.root
        self.frame = frame
        self.settings_path = settings_path
        self.source = tk.StringVar(self.root, "")
        self.creator_records = list(creators)
        self.creator_names = [PLACEHOLDER] + [record["name"] for record in creators]
        self.creator_query = ""
        self._build_source(page, choose_file)
        self._build_creator(page)
        self._build_choices(page, languages)
        self._build_actions(page, begin, stop)
        # The models a transcription needs download in the background from
        # the start; their lines sit under the buttons that start a job.
        self.downloads = DownloadLines(page, frame, 11, toggle_downloads, use_model_folder)

    def _build_source(self, page, choose_file):
        intake = self.frame
        ttk.Label(intake, text="01  /  YOUR RECORDING",
                  style="CardEyebrow.TLabel").grid(row=0, column=0, sticky="w")
        title = ttk.Label(intake, text="Start with the source.", style="Title.TLabel")
        page.spaced(title, {"pady": (8, 18)}, {"pady": (4, 10)})
        title.grid(row=1, column=0, sticky="w")
        ttk.Label(intake, text="Video link or local file",
                  style="FieldLabel.TLabel").grid(row=2, column=0, sticky="w")
        source_row = ttk.Frame(intake, style="Card.TFrame")
        source_row.grid(row=3, column=0, sticky="ew", pady=(7, 6))
        source_row.columnconfigure(0, weight=1)
        self.entry = ttk.Entry(source_row, textvariable=self.source, style="Input.TEntry")
        self.entry.grid(row=0, column=0, sticky="ew", ipady=5)
        self.file_button = ttk.Button(source_row, text="Browse files",
                                      style="Secondary.TButton", command=choose_file)
        self.file_button.grid(row=0, column=1, padx=(8, 0), sticky="n")
        self.source_list = SourceList(self.root, source_row, self.source, self.entry)
        page.label(intake, "Paste an HTTPS video link, or choose an audio or video file.",
                   group="intake").grid(row=4, column=0, sticky="ew")

    def _build_creator(self, page):
        intake = self.frame
        field = ttk.Label(intake, text="Creator or channel", style="FieldLabel.TLabel")
        page.spaced(field, {"pady": (17, 0)}, {"pady": (10, 0)})
        field.grid(row=5, column=0, sticky="w")
        self.creator = ttk.Combobox(
            intake, state="readonly", height=12, style="Input.TCombobox",
            values=self.creator_names)
        self.creator.current(self.saved_creator_position())
        self.creator.grid(row=6, column=0, sticky="ew", pady=(7, 6), ipady=5)
        self.build_creator_filter()
        page.label(intake, f"{len(self.creator_records)} supported creators. Choose the "
                   "source creator; this is not voice identification.",
                   group="intake").grid(row=7, column=0, sticky="ew")

    def _build_choices(self, page, languages):
        """The spoken language and the speaker turns, under the creator: a
        field name and a list a line each, so the card grows by two lines.
        What the speaker labels mean is said under the past jobs' transcript."""
        choices = ttk.Frame(self.frame, style="Card.TFrame")
        page.spaced(choices, {"pady": (12, 0)}, {"pady": (8, 0)})
        choices.grid(row=8, column=0, sticky="ew")
        choices.columnconfigure(1, weight=1)
        ttk.Label(choices, text="Spoken language",
                  style="FieldLabel.TLabel").grid(row=0, column=0, sticky="w")
        self.language = LanguageChoice(self.root, choices, self.settings_path, languages)
        self.language.combo.grid(row=0, column=1, sticky="ew", padx=(10, 0))
        ttk.Label(choices, text="Speakers",
                  style="FieldLabel.TLabel").grid(row=1, column=0, sticky="w", pady=(4, 0))
        self.speakers = ttk.Combobox(choices, state="readonly", width=18,
                                     style="Input.TCombobox",
                                     values=[label for label, _ in SPEAKER_OPTIONS])
        self.speakers.current(self.saved_speakers_position())
        self.speakers.grid(row=1, column=1, sticky="w", padx=(10, 0), pady=(4, 0))
        self.speakers.bind("<<ComboboxSelected>>", self.speakers_chosen)
        self.names = NamesField(self.root, self.frame, choices, self.settings_path, row=2)
        # No taller than the label beside it, so the card keeps its height.
        page.spaced(self.names.toggle, {"pady": (7, 0)}, {"pady": (0, 0)})
        self.names.toggle.grid(row=5, column=0, sticky="se")
        chosen = self.chosen_creator()
        self.names.show_for(chosen.get("id") if chosen else None)

    def chosen_names(self):
        """The names and words to expect, one a line; remembered for the
        creator chosen now."""
        self.names.remember()
        return self.names.names()

    def chosen_language(self):
        """The code of the language chosen in the list; None to detect it."""
        return self.language.chosen()

    def saved_speakers_position(self):
        """Position of the speaker choice saved last time."""
        return speaker_option(read_preferences(self.settings_path).get("speakers"))

    def speakers_chosen(self, event=None):
        try:
            write_preference(self.settings_path, "speakers", self.chosen_speakers())
        except OSError:
            pass   # kept for this session only

    def chosen_speakers(self):
        """The speaker choice as the worker takes it: "auto", "off" or 1 to 8."""
        position = self.speakers.current()
        return SPEAKER_OPTIONS[position if position >= 0 else 0][1]

    def _build_actions(self, page, begin, stop):
        actions = ttk.Frame(self.frame, style="Card.TFrame")
        page.spaced(actions, {"pady": (20, 0)}, {"pady": (12, 0)})
        actions.grid(row=9, column=0, sticky="ew")
        self.start = ttk.Button(actions, text="Transcribe recording",
                                style="Primary.TButton", command=begin)
        self.start.pack(side="left")
        self.cancel = ttk.Button(actions, text="Cancel", style="Secondary.TButton",
                                 state="disabled", command=stop)
        self.cancel.pack(side="left", padx=(10, 0))

    def show_running(self, running):
        """The controls in their job-running or idle states. The card stays
        open while a job runs: what is added then waits in the queue, with
        the spoken language chosen for it."""
        self.cancel.configure(state="normal" if running else "disabled")

    def chosen_creator(self):
        """The roster record chosen in the list, or None."""
        position = self.creator.current()
        return self.creator_records[position - 1] if position > 0 else None

    def apply_theme(self, palette):
        self.names.apply_theme(palette)
        colour_text(self.source_list.view, palette)
        # Lists created from now on take their colours from the option
        # database; the creator list may exist already and is recoloured.
        card, fg = palette["card"], palette["fg"]
        accent, on_accent = palette["accent"], palette["on_accent"]
        for option, colour in (("background", card), ("foreground", fg),
                               ("selectBackground", accent), ("selectForeground", on_accent)):
            self.root.option_add(f"*TCombobox*Listbox.{option}", colour)
        for combo in (self.creator, self.language.combo, self.speakers):
            try:
                popdown = self.root.tk.call("ttk::combobox::PopdownWindow", combo)
                self.root.tk.call(f"{popdown}.f.l", "configure",
                                  "-background", card, "-foreground", fg,
                                  "-selectbackground", accent, "-selectforeground", on_accent)
            except tk.TclError:
                pass

    # --- Creator list: type to filter -------------------------------------

    def saved_creator_position(self):
        """Position of the creator chosen last time, 0 (the placeholder)
        when none was saved or it left the roster."""
        saved = read_preferences(self.settings_path).get("creator")
        for position, record in enumerate(self.creator_records, 1):
            if saved is not None and record.get("id") == saved:
                return position
        return 0

    def build_creator_filter(self):
        """Typing into the list narrows it to the names that contain the
        typed letters, ignoring case and accents. The list stays read-only:
        only a name taken from it counts as a choice."""
        self.creator.bind("<KeyPress>", self.type_creator)
        self.creator.bind("<<ComboboxSelected>>", self.creator_chosen)
        tcl = self.root.tk
        popdown = tcl.call("ttk::combobox::PopdownWindow", self.creator)
        self.creator_list = f"{popdown}.f.l"
        typed = self.root.register(self.type_in_list)
        tcl.call("bind", self.creator_list, "<KeyPress>",
                 f'if {{[{typed} %K %A] eq "break"}} break')
        closed = self.root.register(self.creator_list_closed)
        tcl.call("bind", popdown, "<Unmap>", f"+{closed}")

    def type_creator(self, event):
        return self.type_in_list(event.keysym, event.char)

    def type_in_list(self, key, char):
        if str(self.creator.cget("state")) == "disabled":
            return ""
        query = typed_query(self.creator_query, key, char)
        if query is None:
            return ""
        self.creator_query = query
        self.filter_creators()
        return "break"

    def creator_matches(self, query):
        return matching_names(self.creator_names[1:], query)

    def filter_creators(self):
        query = self.creator_query
        if not query:
            self.creator.configure(values=self.creator_names)
            self.creator.current(0)
            self.fill_creator_list(self.creator_names)
            return
        matches = self.creator_matches(query)
        self.creator.configure(values=matches)
        self.creator.set(query)
        tcl = self.root.tk
        if not tcl.call("winfo", "ismapped", tcl.call("winfo", "toplevel", self.creator_list)):
            tcl.call("ttk::combobox::Post", self.creator)
        self.fill_creator_list(matches)

    def fill_creator_list(self, names):
        show_in_list(self.root.tk, self.creator_list, names)

    def creator_chosen(self, event=None):
        """A name taken from the (perhaps narrowed) list: back to the whole
        roster with that name selected, so positions keep standing for
        roster records; the choice is remembered for the next start."""
        name = self.creator.get()
        self.creator_query = ""
        self.creator.configure(values=self.creator_names)
        if name not in self.creator_names[1:]:
            self.creator.current(0)
            return
        position = self.creator_names.index(name)
        self.creator.current(position)
        self.names.show_for(self.creator_records[position - 1].get("id"))
        try:
            write_preference(self.settings_path, "creator",
                             self.creator_records[position - 1].get("id"))
        except OSError:
            pass  # the choice still holds for this session

    def creator_list_closed(self):
        """The list closed without a choice: the whole roster again; the
        typed letters stay in the field and count as no choice."""
        if list(self.creator.cget("values")) != self.creator_names:
            shown = self.creator.get()
            self.creator.configure(values=self.creator_names)
            self.creator.set(shown)


# --- Names and words list ---------------------------------------------------------

NAMES_LABEL = "Names and words in this recording"
NAMES_TOGGLE = "Names and words"
NAMES_HELP = ("One a line: people, places, organisations. They help the speech model "
              "write them right; remembered for each creator.")


def names_of(text):
    """The lines of the names field that hold something, trimmed, once each."""
    return list(dict.fromkeys(" ".join(line.split()) for line in text.splitlines()
                              if line.strip()))


def remembered_names(preferences, creator_id):
    """The names list saved for a creator, or ""."""
    saved = preferences.get("names")
    text = saved.get(creator_id or "") if isinstance(saved, dict) else None
    return text if isinstance(text, str) else ""


class NamesField:
    """"Names and words in this recording" on the recording card: several
    lines, remembered per creator in the preferences ("names": creator id ->
    text; "" stands for no creator chosen). Folded into one line (the label
    and how many names it holds) until the reporter opens it, so the card
    still fits a small screen."""

    def __init__(self, root, toggle_parent, parent, settings_path, row):
        self.settings_path = settings_path
        self.creator_id = None
        self.opened = False
        # The fold sits at the end of the creator's label line: the list is
        # kept for each creator, and the line has room for it.
        self.toggle = ttk.Button(toggle_parent, style="Fold.Link.TButton",
                                 command=self.open_or_close)
        # Less padding than other links: the label line keeps its height.
        ttk.Style(root).configure("Fold.Link.TButton", padding=(0, 2, 0, 2))
        self.panel = ttk.Frame(parent, style="Card.TFrame")
        self.panel.columnconfigure(0, weight=1)
        self.row = row
        ttk.Label(self.panel, text=NAMES_LABEL, style="FieldLabel.TLabel").grid(
            row=0, column=0, sticky="w", pady=(8, 0))
        self.text = tk.Text(self.panel, height=4, width=30, wrap="word", font=(FONT, 10),
                            relief="flat", borderwidth=0, highlightthickness=1, padx=8,
                            pady=6, undo=True)
        self.text.grid(row=1, column=0, sticky="ew", pady=(4, 0))
        self.text.bind("<FocusOut>", lambda event: self.remember())
        self.text.bind("<KeyRelease>", lambda event: self.show_count())
        # Tab leaves the field rather than typing a tab into it.
        self.text.bind("<Tab>", lambda event: (event.widget.tk_focusNext().focus_set(),
                                               "break")[1])
        self.text.bind("<Shift-Tab>", lambda event: (event.widget.tk_focusPrev().focus_set(),
                                                     "break")[1])
        self.help = ttk.Label(self.panel, text=NAMES_HELP, style="CardMuted.TLabel",
                              wraplength=340, justify="left")
        self.help.grid(row=2, column=0, sticky="ew", pady=(2, 0))
        self.show_count()

    def open_or_close(self, opened=None):
        self.opened = (not self.opened) if opened is None else opened
        if self.opened:
            self.panel.grid(row=self.row, column=0, columnspan=2, sticky="ew")
            self.text.focus_set()
        else:
            self.remember()
            self.panel.grid_remove()
        self.show_count()

    def show_count(self):
        count = len(self.names())
        held = f" ({count})" if count else ""
        arrow = "\u25be" if self.opened else "\u25b8"
        self.toggle.configure(text=f"{NAMES_TOGGLE}{held} {arrow}")

    def value(self):
        return self.text.get("1.0", "end-1c")

    def names(self):
        return names_of(self.value())

    def show_for(self, creator_id):
        """Keep what the field holds for the creator shown so far, then show
        what was kept for `creator_id`."""
        if self.creator_id is not None or self.value():
            self.remember()
        self.creator_id = creator_id or ""
        self.text.delete("1.0", "end")
        self.text.insert("1.0", remembered_names(read_preferences(self.settings_path),
                                                 self.creator_id))
        self.text.edit_reset()
        self.show_count()

    def remember(self):
        preferences = read_preferences(self.settings_path)
        saved = preferences.get("names")
        saved = dict(saved) if isinstance(saved, dict) else {}
        value = "\n".join(self.names())
        if saved.get(self.creator_id or "", "") == value:
            return
        if value:
            saved[self.creator_id or ""] = value
        else:
            saved.pop(self.creator_id or "", None)
        try:
            write_preference(self.settings_path, "names", saved)
        except OSError:
            pass   # kept for this session only

    def apply_theme(self, palette):
        self.text.configure(background=palette["field"], foreground=palette["fg"],
                            insertbackground=palette["fg"], highlightbackground=palette["border"],
                            highlightcolor=palette["accent"], selectbackground=palette["accent"],
                            selectforeground=palette["on_accent"])


# --- Spoken language list ------------------------------------------------------------

AUTOMATIC_LANGUAGE = "Detect automatically"


def language_labels(languages):
    """(code, label) of every language, by English name: its own name and
    its English name ("Français — French"), one name where they agree; the
    first entry, None, detects the language."""
    entries = sorted(languages, key=lambda entry: fold(entry[1]))
    return [(None, AUTOMATIC_LANGUAGE)] + [
        (code, english if fold(own) == fold(english) else f"{own} \u2014 {english}")
        for code, english, own in entries]


def language_rank(code, label, query):
    """How well the typed `query` (folded) fits one entry of the language
    list, best first: 0 the code typed exactly ("de"), 1 its own or English
    name starts with it, 2 a word of a name starts with it, 3 a name holds
    it; None when it does not fit at all. "Detect automatically" is no
    language: it comes after every language that fits."""
    names = [fold(name) for name in label.split(" \u2014 ")]
    if code is not None and fold(code) == query:
        rank = 0
    elif any(name.startswith(query) for name in names):
        rank = 1
    elif any(word.startswith(query) for name in names
             for word in re.split(r"[^\w]+", name) if word):
        rank = 2
    elif any(query in name for name in names):
        rank = 3
    else:
        return None
    return rank + (4 if code is None else 0)


def ranked_languages(entries, query):
    """The labels of the (code, label) `entries` that fit what was typed,
    best fit first and in list order within a fit, so that Enter, which
    takes the first, takes the language meant: "en" English, "fr" French,
    "de" German, "port" Portuguese."""
    wanted = fold(query)
    ranked = []
    for position, (code, label) in enumerate(entries):
        rank = language_rank(code, label, wanted)
        if rank is not None:
            ranked.append((rank, position, label))
    return [label for _, _, label in sorted(ranked)]


class LanguageChoice:
    """The "Spoken language" list: "Detect automatically", then every
    language the speech model knows. Typing narrows it as in the creator
    list (by either name, ignoring case and accents); only an entry taken
    from it counts as a choice, and the choice is remembered in the
    appearance preference as "language" (a code, or null to detect)."""

    def __init__(self, root, parent, settings_path, languages):
        self.root = root
        self.settings_path = settings_path
        entries = language_labels(languages)
        self.entries = entries
        self.codes = [code for code, _ in entries]
        self.names = [label for _, label in entries]
        self.query = ""
        self.combo = ttk.Combobox(parent, state="readonly", height=12,
                                  style="Input.TCombobox", values=self.names)
        self.position = self.saved_position()
        self.combo.current(self.position)
        self.combo.bind("<KeyPress>", lambda event: self.type_in_list(event.keysym, event.char))
        self.combo.bind("<<ComboboxSelected>>", self.chosen_from_list)
        tcl = root.tk
        popdown = tcl.call("ttk::combobox::PopdownWindow", self.combo)
        self.list = f"{popdown}.f.l"
        typed = root.register(self.type_in_list)
        tcl.call("bind", self.list, "<KeyPress>", f'if {{[{typed} %K %A] eq "break"}} break')
        closed = root.register(self.list_closed)
        tcl.call("bind", popdown, "<Unmap>", f"+{closed}")

    def saved_position(self):
        saved = read_preferences(self.settings_path).get("language")
        return self.codes.index(saved) if saved in self.codes else 0

    def chosen(self):
        """The chosen language's code; None to detect it."""
        return self.codes[self.position]

    def type_in_list(self, key, char):
        if str(self.combo.cget("state")) == "disabled":
            return ""
        query = typed_query(self.query, key, char)
        if query is None:
            return ""
        self.query = query
        self.narrow()
        return "break"

    def narrow(self):
        tcl = self.root.tk
        if not self.query:
            self.combo.configure(values=self.names)
            self.combo.current(self.position)
            shown = self.names
        else:
            shown = ranked_languages(self.entries, self.query)
            self.combo.configure(values=shown)
            self.combo.set(self.query)
            if not tcl.call("winfo", "ismapped", tcl.call("winfo", "toplevel", self.list)):
                tcl.call("ttk::combobox::Post", self.combo)
        show_in_list(tcl, self.list, shown)

    def chosen_from_list(self, event=None):
        name = self.combo.get()
        self.query = ""
        self.combo.configure(values=self.names)
        self.position = self.names.index(name) if name in self.names else self.position
        self.combo.current(self.position)
        try:
            write_preference(self.settings_path, "language", self.codes[self.position])
        except OSError:
            pass  # the choice still holds for this session

    def list_closed(self):
        """Closed: the whole list again; without a choice, the choice made
        before stands. A choice is announced after the list closes, so the
        field is set once that has been handled."""
        self.query = ""
        if list(self.combo.cget("values")) != self.names:
            shown = self.combo.get()
            self.combo.configure(values=self.names)
            self.combo.set(shown)
        self.root.after_idle(lambda: self.combo.current(self.position))


# --- 02 Newsroom ---------------------------------------------------------------------


class NewsroomCard:
    """The newsroom card: the connection's badge and sentence, the device
    code to compare in the browser, and what the running upload attempt
    does, with its own bar and figures."""

    def __init__(self, page, frame, connect, sync, show_in_page):
        self.root = page.root
        self.style = page.style
        self.frame = frame
        self.show_in_page = show_in_page
        self.connection_badge = tk.StringVar(self.root, "NOT CONNECTED")
        self.connection_status = tk.StringVar(
            self.root, "Sign in and allow transcript uploads to create private news drafts.")
        # The card's own lines: the code to compare in the browser, and what
        # the running upload attempt is doing.
        self.device_code = tk.StringVar(self.root, "")
        self.connection_activity = tk.StringVar(self.root, "")
        self._build_connection(page)
        self._build_device_code()
        self._build_activity(page, connect, sync)

    def _build_connection(self, page):
        review = self.frame
        ttk.Label(review, text="02  /  NEWSROOM",
                  style="CardEyebrow.TLabel").grid(row=0, column=0, sticky="w")
        title = ttk.Label(review, text="Ready for review.", style="Title.TLabel")
        page.spaced(title, {"pady": (8, 12)}, {"pady": (4, 8)})
        title.grid(row=1, column=0, sticky="w")
        self.badge = ttk.Label(review, textvariable=self.connection_badge,
                               style="Badge.TLabel", padding=(10, 5, 10, 5))
        self.badge.grid(row=2, column=0, sticky="w")
        message = page.label(review, textvariable=self.connection_status, group="review")
        page.spaced(message, {"pady": (12, 12)}, {"pady": (8, 8)})
        message.grid(row=3, column=0, sticky="ew")

    def _build_device_code(self):
        # The device code stays on a line of its own until the device is
        # approved or the attempt fails, whatever the messages around it say.
        self.device_code_row = ttk.Frame(self.frame, style="Card.TFrame")
        self.device_code_row.grid(row=4, column=0, sticky="w", pady=(0, 10))
        ttk.Label(self.device_code_row, text="Device code",
                  style="CardMuted.TLabel").pack(side="left")
        self.device_code_label = ttk.Label(self.device_code_row, textvariable=self.device_code,
                                           style="Code.TLabel")
        self.device_code_label.pack(side="left", padx=(10, 0))
        self.device_code_row.grid_remove()

    def _build_activity(self, page, connect, sync):
        review = self.frame
        # What the running upload attempt does (the check, a download of the
        # writing engine, the rewrite), with its own bar and figures.
        page.label(review, textvariable=self.connection_activity,
                   group="review").grid(row=5, column=0, sticky="ew")
        self.upload_meter_row, self.upload_meter = page.meter(review)
        self.upload_meter_row.grid(row=6, column=0, sticky="ew", pady=(4, 8))
        self.upload_meter_row.grid_remove()
        ttk.Button(review, text="Connect for news review", style="Secondary.TButton",
                   command=connect).grid(row=7, column=0, sticky="w")
        retry = ttk.Button(review, text="Retry writing / uploads", style="Link.TButton",
                           command=sync)
        page.spaced(retry, {"pady": (6, 10)}, {"pady": (2, 4)})
        retry.grid(row=8, column=0, sticky="w")
        ttk.Separator(review, orient="horizontal").grid(
            row=9, column=0, sticky="ew", pady=(0, 10))
        page.label(review, "Recordings stay on your computer. After you consent, the "
                   "AI-written story and original transcript go to administrators. "
                   "Only approved stories become public.",
                   group="review").grid(row=10, column=0, sticky="ew")

    def show_connection(self, text, connected):
        self.connection_status.set(text)
        self.connection_badge.set("CONNECTED" if connected else "NOT CONNECTED")

    def show_upload(self, message, amount, now):
        """The activity line and bar; None when no attempt runs. Returns the
        figures shown, empty when none."""
        self.connection_activity.set(message or "")
        if message is None or amount is None:
            self.upload_meter_row.grid_remove()
            self.upload_meter.animate(False)
            return ""
        self.upload_meter_row.grid()
        self.upload_meter.show(message, amount, now)
        return self.upload_meter.figures.get()

    def set_device_code(self, code):
        self.device_code.set(code or "")
        if code:
            self.device_code_row.grid()
            self.show_in_page(self.device_code_row)
        else:
            self.device_code_row.grid_remove()

    def apply_theme(self, palette):
        configure_styles(self.style, palette, labels=(
            ("Badge.TLabel", "soft", "accent", (FONT, 9, "bold")),
            ("Code.TLabel", "card", "fg", ("DejaVu Sans Mono", 14, "bold"))))


# --- 03 Transcript evidence ---------------------------------------------------------


HOLD_PREFERENCE = "holdForReview"
HOLD_LABEL = "Check each transcript before it is sent"
HOLD_HELP = ("A finished transcript then waits in past jobs, marked \"held for checking\", "
             "until you press Send for review.")


class HoldChoice:
    """"Check each transcript before it is sent" on the newsroom card: off
    unless chosen, remembered in the preferences."""

    def __init__(self, page, frame, settings_path, row):
        self.settings_path = settings_path
        self.value = tk.BooleanVar(page.root, read_preferences(settings_path).get(
            HOLD_PREFERENCE) is True)
        self.check = ttk.Checkbutton(frame, text=HOLD_LABEL, variable=self.value,
                                     style="Card.TCheckbutton", command=self.chosen)
        self.check.grid(row=row, column=0, sticky="w", pady=(10, 0))
        page.label(frame, HOLD_HELP, group="review").grid(row=row + 1, column=0, sticky="ew")

    def chosen(self):
        try:
            write_preference(self.settings_path, HOLD_PREFERENCE, self.value.get())
        except OSError:
            pass   # holds for this session only


def mark_speakers(view):
    """Tag each "Speaker N: " that opens a passage of the transcript text
    with its speaker's colour tag."""
    start = "1.0"
    count = tk.IntVar(view)
    while True:
        found = view.search(r"\] Speaker [0-9]+: ", start, "end", regexp=True, count=count)
        if not found:
            return
        begin = view.index(f"{found} + 2 chars")
        end = view.index(f"{found} + {count.get()} chars")
        number = int(view.get(begin, end).split()[1].rstrip(":"))
        view.tag_add(speaker_tag(number), begin, f"{end} - 1 chars")
        start = end


def speaker_tag(number):
    """The text tag of a speaker; ten colours, taken in turn."""
    return f"speaker{(number - 1) % len(PALETTES['light']['speakers'])}"


def colour_speakers(view, palette):
    for index, colour in enumerate(palette["speakers"]):
        view.tag_configure(f"speaker{index}", foreground=colour, font=(FONT, 10, "bold"))


class EvidenceCard:
    """The evidence card: the job's status sentence, its bar and figures,
    and the transcript of the job just finished."""

    def __init__(self, page, frame, open_output):
        self.root = page.root
        self.frame = frame
        self.busy = False
        self.status = tk.StringVar(
            self.root, "Ready when you are. Choose a recording and connect to the newsroom.")
        self.language_note = tk.StringVar(self.root, "")
        frame.rowconfigure(3, weight=1)
        self._build_heading(open_output)
        self._build_status(page)
        self._build_text()
        page.label(frame, "Check important quotes against the recording. Passages "
                   "marked CHECK AUDIO need a closer listen.",
                   group="evidence").grid(row=4, column=0, sticky="ew", pady=(12, 0))

    def _build_heading(self, open_output):
        heading = ttk.Frame(self.frame, style="Card.TFrame")
        heading.grid(row=0, column=0, sticky="ew")
        heading.columnconfigure(0, weight=1)
        ttk.Label(heading, text="03  /  TRANSCRIPT EVIDENCE",
                  style="CardEyebrow.TLabel").grid(row=0, column=0, sticky="w")
        # Beside the eyebrow when there is room, under it in the compact layout.
        self.open_button = ttk.Button(heading, text="Open saved transcripts",
                                      style="Link.TButton", command=open_output)
        self.open_button.grid(row=0, column=1, sticky="e")

    def _build_status(self, page):
        self.status_label = page.label(self.frame, textvariable=self.status, group="evidence")
        page.spaced(self.status_label, {"pady": (10, 8)}, {"pady": (2, 6)})
        self.status_label.grid(row=1, column=0, sticky="ew")
        meter_row, self.job_meter = page.meter(self.frame)
        page.spaced(meter_row, {"pady": (0, 12)}, {"pady": (0, 8)})
        meter_row.grid(row=2, column=0, sticky="ew")
        self.progress_bar = self.job_meter.bar
        self.progress_figures = self.job_meter.figures
        # The finished transcript's language (and a hint when the detection
        # was unsure), between the bar and the transcript; no room taken
        # while there is none.
        self.language_label = page.label(meter_row, textvariable=self.language_note,
                                         group="evidence")
        self.language_label.grid(row=1, column=0, columnspan=2, sticky="ew")
        self.language_note.trace_add("write", lambda *_: self.language_label.grid_configure(
            pady=(6, 0) if self.language_note.get() else 0))
        # Which recording the card is about: the one being transcribed, or
        # the one whose transcript it shows.
        self.recording_title = tk.StringVar(self.root, "")
        self.title_label = page.label(meter_row, textvariable=self.recording_title,
                                      style="FieldLabel.TLabel", group="evidence")
        self.title_label.grid(row=2, column=0, columnspan=2, sticky="ew", pady=(6, 0))
        self.title_label.grid_remove()   # no room taken while there is none
        self.recording_title.trace_add("write", lambda *_: (
            self.title_label.grid() if self.recording_title.get()
            else self.title_label.grid_remove()))

    def begin_job(self, name):
        """A job starts: the card names its recording and lets go of the
        transcript of the one before, which is in past jobs now."""
        self.recording_title.set(f"Now transcribing: {name}")
        self._set_text(f"The transcript of {name} appears here when it is done.")

    def show_language(self, line, hint=None):
        """"Detected language: French", "Language: French (chosen)" or the
        no-speech sentence, and the hint to choose the language if any."""
        self.language_note.set(line if not hint else f"{line}. {hint}")

    def _build_text(self):
        holder = ttk.Frame(self.frame, style="Card.TFrame")
        holder.grid(row=3, column=0, sticky="nsew")
        holder.columnconfigure(0, weight=1)
        holder.rowconfigure(0, weight=1)
        # Ten lines high: the least the evidence card shows at any size.
        self.text = tk.Text(holder, wrap="word", font=(FONT, 11), height=10,
                            padx=18, pady=16, relief="flat", borderwidth=0,
                            highlightthickness=1, spacing1=3, spacing3=6)
        self.text.grid(row=0, column=0, sticky="nsew")
        self.text_scrollbar = ttk.Scrollbar(holder, orient="vertical", command=self.text.yview)
        self.text_scrollbar.grid(row=0, column=1, sticky="ns")
        self.text.configure(yscrollcommand=self.text_scrollbar.set)
        self.text.insert("1.0", WELCOME)
        self.text.configure(state="disabled")

    def arrange(self, compact):
        if compact:
            self.open_button.grid_configure(row=1, column=0, sticky="w")
        else:
            self.open_button.grid_configure(row=0, column=1, sticky="e")

    def set_busy(self, value):
        if value == self.busy:
            return
        self.busy = value
        self.job_meter.animate(value)

    def show_job(self, message, amount, now):
        """The status line and bar for the running job."""
        self.status.set(message)
        self.job_meter.show(message, amount, now)
        self.job_meter.animate(self.busy)

    def show_transcript(self, text, name=None):
        """A finished transcript, labelled with its recording's name."""
        if name:
            self.recording_title.set(f"Transcript of {name}")
        self._set_text(text)

    def _set_text(self, text):
        self.text.configure(state="normal")
        self.text.delete("1.0", "end")
        self.text.insert("1.0", text)
        mark_speakers(self.text)
        self.text.configure(state="disabled")

    def apply_theme(self, palette):
        colour_text(self.text, palette)
        colour_speakers(self.text, palette)


# --- 04 Past jobs and what was sent --------------------------------------------------

JOB_COLUMNS = (
    ("date", "Date", 150, False),
    ("name", "Recording", 260, True),
    ("length", "Length", 80, False),
    ("creator", "Creator", 150, False),
    ("language", "Language", 110, False),
    # wide enough for a queued job's "transcribing 1:20:00 of 12:00:00"
    ("state", "Where it stands", 210, False),
)
# What the past jobs list says of a job: one word (or short phrase) per
# state, each explained in the legend under the list.
JOB_WORDS = {
    "sent": "sent",
    "queued": "saved, waiting to send",
    "written": "story written, waiting to send",
    "writing": "writing the story",
    "failed": "story failed",
    "set aside": "set aside",
    "held": "held for checking",
    "saved": "saved here only",
}
JOB_LEGEND = (
    "downloading \u2014 a linked recording is being fetched.  "
    "transcribing \u2014 the recording is being turned into text.  "
    "waiting to transcribe \u2014 in the queue, in its turn.  "
    "saved, waiting to send \u2014 the transcript is saved; its story is written and sent "
    "with the next upload.  "
    "writing the story \u2014 the upload running now is writing its story; it is sent "
    "once written.  "
    "story written, waiting to send \u2014 goes out with the next upload.  "
    "sent \u2014 with the administrators for review.  "
    "held for checking \u2014 you asked to check each transcript first; correct it, then "
    "Send for review.  "
    "set aside \u2014 an upload set it aside; choose it to see why, then Send again.  "
    "story failed \u2014 the transcript is kept; writing or sending its story stopped "
    "(choose it for the reason) and is tried again with the next upload.  "
    "saved here only \u2014 not in the outbox.  "
    "transcription failed \u2014 choose it for the reason.  "
    "cancelling, cancelled \u2014 stopping or stopped at your request; the recording is "
    "unchanged.")
AI_WRITTEN = "AI-written \u2014 for newsroom review"
NO_JOB = "Choose a job to see its transcript, listen to it and see what was sent."


class WorkspaceCard:
    """The workspace card: past jobs, the transcript of the chosen one with
    its review marks and clickable times, the story written from it, and the
    listening and export controls. `actions` (the workspace's controller)
    supplies `refresh_jobs`, `choose_job`, `play_from`, `toggle_play`,
    `stop_playing`, `save_transcript_as` and `send_again` (given the row of
    a job set aside)."""

    def __init__(self, page, frame, actions):
        self.page = page
        self.root = page.root
        self.style = page.style
        self.frame = frame
        self.actions = actions
        self.job_filter = tk.StringVar(self.root, "")
        self.job_detail = tk.StringVar(self.root, NO_JOB)
        self.workspace_status = tk.StringVar(self.root, "")
        self.jobs_found = []
        self.stories_held = self.stories_failed = self.transcripts_held = 0
        self.queue_rows = []
        self.job_items = {}
        self.segment_starts = []
        self.segment_reasons = []
        self.segment_marks = []
        self.current_segment = None
        self.playing_segment = None
        self.workspace_compact = None
        self._build_list(page)
        self._build_panes()
        self._build_controls(page)
        self._bind_keys()
        self.editor = TranscriptEditor(page, self, actions)
        self.show_transcript(None)
        self.show_article(None, "")
        self.set_playing(False)

    def _build_list(self, page):
        card = self.frame
        heading = ttk.Frame(card, style="Card.TFrame")
        heading.grid(row=0, column=0, sticky="ew")
        ttk.Label(heading, text="04  /  PAST JOBS AND WHAT WAS SENT",
                  style="CardEyebrow.TLabel").pack(side="left")
        ttk.Button(heading, text="Refresh list", style="Link.TButton",
                   command=self.actions.refresh_jobs).pack(side="right")
        # For the chosen job, when an upload pass set its outbox entry aside.
        self.send_again_button = ttk.Button(heading, text="Send again",
                                            style="Secondary.TButton", state="disabled",
                                            command=self._send_again)
        self.send_again_button.pack(side="right", padx=(0, 12))
        # The chosen job, in the language chosen on the recording card.
        self.again_button = ttk.Button(heading, text="Transcribe again", style="Link.TButton",
                                       state="disabled", command=self.actions.transcribe_again)
        self.again_button.pack(side="right", padx=(0, 12))
        find = ttk.Frame(card, style="Card.TFrame")
        find.grid(row=1, column=0, sticky="ew", pady=(10, 0))
        find.columnconfigure(1, weight=1)
        ttk.Label(find, text="Find a job", style="FieldLabel.TLabel").grid(
            row=0, column=0, padx=(0, 10))
        self.job_find = ttk.Entry(find, textvariable=self.job_filter, style="Input.TEntry")
        self.job_find.grid(row=0, column=1, sticky="ew", ipady=3)
        self.job_filter.trace_add("write", lambda *unused: self.show_jobs(self.jobs_found))
        holder = ttk.Frame(card, style="Card.TFrame")
        holder.grid(row=2, column=0, sticky="ew", pady=(10, 8))
        holder.columnconfigure(0, weight=1)
        self.jobs = ttk.Treeview(holder, columns=[column[0] for column in JOB_COLUMNS],
                                 show="headings", height=6, selectmode="browse",
                                 style="Jobs.Treeview")
        for name, title, width, stretch in JOB_COLUMNS:
            self.jobs.heading(name, text=title, anchor="w")
            self.jobs.column(name, width=width, minwidth=60, stretch=stretch, anchor="w")
        self.jobs.grid(row=0, column=0, sticky="ew")
        self.list_holder = holder
        scrollbar = ttk.Scrollbar(holder, orient="vertical", command=self.jobs.yview)
        scrollbar.grid(row=0, column=1, sticky="ns")
        self.jobs.configure(yscrollcommand=scrollbar.set)
        self.jobs.bind("<<TreeviewSelect>>", self._job_selected)
        self.jobs.bind("<Return>", lambda event: self.transcript_view.focus_set())
        self.jobs.bind("<FocusIn>", self._jobs_focused)
        page.label(card, textvariable=self.job_detail, group="workspace").grid(
            row=3, column=0, sticky="ew", pady=(0, 10))

    def _build_panes(self):
        panes = ttk.Frame(self.frame, style="Card.TFrame")
        panes.grid(row=4, column=0, sticky="nsew")
        self.workspace_panes = panes
        self.transcript_pane, self.transcript_view = self._reading_pane(panes, None)
        self.article_pane, self.article_view = self._reading_pane(panes, AI_WRITTEN)
        self.arrange_panes(False)

    def _build_controls(self, page):
        card, actions = self.frame, self.actions
        controls = ttk.Frame(card, style="Card.TFrame")
        controls.grid(row=5, column=0, sticky="ew", pady=(12, 0))
        self.play_button = ttk.Button(controls, text="Play", style="Primary.TButton",
                                      command=actions.toggle_play)
        self.stop_button = ttk.Button(controls, text="Stop", style="Secondary.TButton",
                                      command=actions.stop_playing)
        self.previous_button = ttk.Button(controls, text="Previous mark", underline=0,
                                          style="Secondary.TButton", command=self.previous_mark)
        self.next_button = ttk.Button(controls, text="Next mark", underline=0,
                                      style="Secondary.TButton", command=self.next_mark)
        self.export_button = ttk.Button(controls, text="Save as\u2026", style="Secondary.TButton",
                                        command=actions.save_transcript_as)
        for number, button in enumerate((self.play_button, self.stop_button, self.previous_button,
                                         self.next_button, self.export_button)):
            button.grid(row=0, column=number, padx=(0 if number == 0 else 8, 0), pady=(0, 6))
        page.label(card, textvariable=self.workspace_status, group="workspace").grid(
            row=6, column=0, sticky="ew", pady=(6, 0))
        page.label(card, "Click a time to listen from there. Keys: Alt+N and Alt+P jump between "
                   "marks; in the transcript, Up and Down choose a passage, Space plays and "
                   "pauses, Enter or a double-click edits it (Enter saves, Escape cancels), "
                   "Ctrl+R restores the machine's text, F2 renames its speaker, Ctrl+H finds "
                   "and replaces, Ctrl+Z undoes the last correction.", group="workspace").grid(row=7, column=0, sticky="ew",
                                                            pady=(6, 0))
        page.label(card, SPEAKER_HELP, group="workspace").grid(row=8, column=0, sticky="ew",
                                                               pady=(6, 0))

    def _bind_keys(self):
        view = self.transcript_view
        view.tag_bind("time", "<Button-1>", self._time_clicked)
        view.tag_bind("time", "<Enter>", lambda event: view.configure(cursor="hand2"))
        view.tag_bind("time", "<Leave>", lambda event: view.configure(cursor=""))
        view.bind("<Down>", lambda event: self._step_segment(1))
        view.bind("<Up>", lambda event: self._step_segment(-1))
        view.bind("<Return>", lambda event: self._play_current())
        view.bind("<space>", lambda event: (self.actions.toggle_play(), "break")[1])
        view.bind("<Button-1>", lambda event: view.focus_set(), add="+")
        # The wheel scrolls the list and the reading panes themselves, not
        # the page behind them.
        for widget in (self.jobs, self.transcript_view, self.article_view):
            widget.bind("<Button-4>", lambda event: self._scroll_own(event, -2))
            widget.bind("<Button-5>", lambda event: self._scroll_own(event, 2))
            widget.bind("<MouseWheel>", lambda event: self._scroll_own(
                event, -2 if event.delta > 0 else 2))
        self.root.bind("<Alt-n>", lambda event: self.next_mark())
        self.root.bind("<Alt-p>", lambda event: self.previous_mark())

    @staticmethod
    def _scroll_own(event, units):
        event.widget.yview_scroll(units, "units")
        return "break"

    @staticmethod
    def _reading_pane(parent, caption):
        pane = ttk.Frame(parent, style="Card.TFrame")
        pane.columnconfigure(0, weight=1)
        pane.rowconfigure(1, weight=1)
        if caption:
            ttk.Label(pane, text=caption, style="CardEyebrow.TLabel").grid(
                row=0, column=0, sticky="w", pady=(0, 6))
        text = tk.Text(pane, wrap="word", font=(FONT, 11), height=12, padx=14, pady=12,
                       relief="flat", borderwidth=0, highlightthickness=1, spacing1=2,
                       spacing3=4, takefocus=True)
        text.grid(row=1, column=0, sticky="nsew")
        scrollbar = ttk.Scrollbar(pane, orient="vertical", command=text.yview)
        scrollbar.grid(row=1, column=1, sticky="ns")
        text.configure(yscrollcommand=scrollbar.set, state="disabled")
        return pane, text

    def arrange_panes(self, compact):
        """Transcript and story side by side, or stacked in the compact layout."""
        self.workspace_compact = compact
        panes = self.workspace_panes
        if compact:
            self.transcript_pane.grid(row=0, column=0, sticky="nsew", padx=0)
            self.article_pane.grid(row=1, column=0, sticky="nsew", padx=0, pady=(16, 0))
            panes.columnconfigure(0, weight=1)
            panes.columnconfigure(1, weight=0)
        else:
            self.transcript_pane.grid(row=0, column=0, sticky="nsew", padx=(0, 16))
            self.article_pane.grid(row=0, column=1, sticky="nsew", pady=0)
            panes.columnconfigure(0, weight=3)
            panes.columnconfigure(1, weight=2)

    # --- The list of jobs ---------------------------------------------------

    def build_queue_controls(self, actions):
        """The queue's buttons under the list; each acts on the queued
        recording chosen in it. `actions` supplies `queue_action(name)`
        ("up", "down", "remove", "creator") and `cancel_all`."""
        frame = ttk.Frame(self.list_holder, style="Card.TFrame")
        frame.grid(row=1, column=0, columnspan=2, sticky="w", pady=(8, 0))
        self.queue_buttons = []
        for number, (text, command) in enumerate((
                ("Move up", lambda: actions.queue_action("up")),
                ("Move down", lambda: actions.queue_action("down")),
                ("Remove", lambda: actions.queue_action("remove")),
                ("Use chosen creator", lambda: actions.queue_action("creator")),
                ("Cancel all", actions.cancel_all))):
            # Two rows, so that the compact layout's narrow card holds them.
            row, column = divmod(number, 3)
            if column == 0:
                line = ttk.Frame(frame, style="Card.TFrame")
                line.grid(row=row, column=0, sticky="w", pady=(0 if row == 0 else 8, 0))
            button = ttk.Button(line, text=text, style="Secondary.TButton", command=command)
            button.pack(side="left", padx=(0 if column == 0 else 8, 0))
            self.queue_buttons.append(button)
        # What each word in "Where it stands" means.
        self.legend = self.page.label(self.list_holder, JOB_LEGEND, group="workspace")
        self.legend.grid(row=2, column=0, columnspan=2, sticky="ew", pady=(8, 0))

    def show_queue(self, rows):
        """The queue's rows ("queued 2 of 5", "transcribing 1:20 of 12:00",
        "waiting"), above the past jobs whatever the find field holds."""
        if rows != self.queue_rows:
            self.queue_rows = rows
            self.show_jobs(self.jobs_found)

    def chosen_row(self):
        """The row chosen in the list, or None."""
        chosen = self.jobs.selection()
        return self.job_items.get(chosen[0]) if chosen else None

    def show_jobs(self, rows):
        """Fill the list with the queue and then the rows whose recording
        name holds the text of the find field, keeping the chosen job
        chosen."""
        if rows is not self.jobs_found:
            # Counted once per scan, not at every tick of the poll.
            self.stories_held = sum(row.get("state") == "set aside" for row in rows)
            self.transcripts_held = sum(row.get("state") == "held" for row in rows)
            self.stories_failed = sum(row.get("state") == "failed" for row in rows)
        self.jobs_found = rows
        rows = self.queue_rows + matching_jobs(rows, self.job_filter.get())
        shown = list(self.job_items.items())
        if [row["id"] for row in rows] == [row["id"] for _, row in shown]:
            # The same jobs in the same order: only the rows that changed
            # are written, and the keyboard keeps its place in the list.
            for (item, old), row in zip(shown, rows):
                if row != old:
                    self.jobs.item(item, values=self._row_values(row))
                    self.job_items[item] = row
            self.queue_items = {row["id"]: item for item, row in self.job_items.items()
                                if row.get("queued")}
            self._offer_send_again()
            self.editor.offer_sending()
            return
        chosen = self.jobs.selection()
        chosen_id = self.job_items.get(chosen[0], {}).get("id") if chosen else None
        self.jobs.delete(*self.jobs.get_children())
        self.job_items = {}
        for row in rows:
            item = self.jobs.insert("", "end", values=self._row_values(row))
            self.job_items[item] = row
            if row["id"] == chosen_id:
                self.jobs.selection_set(item)
                self.jobs.focus(item)
                self.jobs.see(item)
        self.queue_items = {row["id"]: item for item, row in self.job_items.items()
                            if row.get("queued")}
        self._fit_columns(rows)
        self._offer_send_again()
        self.editor.offer_sending()

    # Columns that take the width of their longest entry, so that no creator
    # ("Agence France-Presse") or language ("Haitian Creole (chosen)") is cut.
    FITTED = {"creator": (150, 420), "language": (110, 240)}

    def _fit_columns(self, rows):
        font = tkinter.font.Font(root=self.root, font=(FONT, 10))
        for name, (least, most) in self.FITTED.items():
            texts = {str(row.get(name, "")) for row in rows}
            widest = max((font.measure(text) for text in texts), default=0) + 24
            self.jobs.column(name, width=min(most, max(least, widest)))

    @staticmethod
    def _row_values(row):
        return (row["date"], row["name"], row["length"], row["creator"],
                row.get("language", ""), row.get("label", row["state"]))

    def update_queue_row(self, job_id, state):
        """A queued job's "Where it stands" moved on (the running one's
        progress): only its row is written."""
        item = getattr(self, "queue_items", {}).get(job_id)
        row = self.job_items.get(item)
        if row is None or row.get("label", row["state"]) == state:
            return
        row["state"] = state
        row.pop("label", None)
        self.jobs.set(item, "state", state)

    def _offer_send_again(self):
        row = self.chosen_row()
        self.send_again_button.configure(
            state="normal" if row is not None and row.get("send_again") else "disabled")

    def _send_again(self):
        row = self.chosen_row()
        if row is not None and row.get("send_again"):
            self.send_again_button.configure(state="disabled")
            self.actions.send_again(row)

    def _jobs_focused(self, event=None):
        # Reached by Tab: start at the newest job, so the arrow keys work.
        children = self.jobs.get_children()
        if children and not self.jobs.focus():
            self.jobs.focus(children[0])
            if not self.jobs.selection():
                self.jobs.selection_set(children[0])

    def _job_selected(self, event=None):
        chosen = self.jobs.selection()
        if chosen and chosen[0] in self.job_items:
            row = self.job_items[chosen[0]]
            self.job_detail.set(f"{row['name']}: {row['detail']}")
            self._offer_send_again()
            self.actions.choose_job(row)

    # --- The transcript -----------------------------------------------------

    def show_transcript(self, segments):
        """Show segments, each (start seconds, start as text, marked, text,
        review reason), one line each; None shows the invitation."""
        view = self.transcript_view
        view.configure(state="normal")
        view.delete("1.0", "end")
        self.segment_starts = []
        self.segment_reasons = []
        self.segment_marks = []
        self.segment_texts = []
        self.segment_speakers = []
        self.current_segment = None
        self.playing_segment = None
        self.editor.cancel_edit()
        if segments is None:
            view.insert("1.0", NO_JOB, "note")
        elif not segments:
            view.insert("1.0", "No speech was found in this recording.", "note")
        else:
            pieces = []
            previous = None
            for index, (start, clock, marked, text, reason, *speaker) in enumerate(segments):
                line = "mark" if marked else "plain"
                pieces += [clock, ("time", line)]
                # A passage where the voice changes opens with its label, or
                # the name the reporter gave it.
                speaker, name, corrected = (*speaker, None, None, False)[:3]
                match = SPEAKER_LABEL.fullmatch(speaker) if isinstance(speaker, str) else None
                if match and speaker != previous:
                    pieces += ["  " + (name or speaker), (speaker_tag(int(match.group(1))), line)]
                previous = speaker
                if marked:
                    pieces += ["  CHECK AUDIO", ("markword", line)]
                    self.segment_marks.append(index)
                if corrected:
                    # Marked by a word as well as by its look.
                    pieces += ["  CORRECTED", ("correctedword", line)]
                pieces += ["  " + text + ("\n" if index + 1 < len(segments) else ""),
                           (line, "corrected") if corrected else (line,)]
                self.segment_texts.append(text)
                self.segment_speakers.append(speaker)
                self.segment_starts.append(start)
                self.segment_reasons.append(reason)
            view.insert("1.0", *pieces)
        view.configure(state="disabled")
        self.update_mark_buttons()

    def show_article(self, article, note):
        """Show the story written from the transcript (read-only), or why
        there is none."""
        view = self.article_view
        view.configure(state="normal")
        view.delete("1.0", "end")
        if article:
            view.insert("end", str(article.get("title", "")).strip() + "\n", "headline")
            summary = str(article.get("summary", "")).strip()
            if summary:
                view.insert("end", summary + "\n", "summary")
            view.insert("end", str(article.get("body", "")).strip() + "\n")
            self.show_quotations(article.get("quotes"))
        if note:
            view.insert("end", note, "note")
        view.configure(state="disabled")

    def show_quotations(self, records):
        """List the story's quotations under it, each with its time and
        speaker or "Not found in the transcript" and the closest passage; a
        click on a quotation (or on the closest passage) plays that span."""
        view = self.article_view
        self.quote_spans = {}
        lines = quotation_lines(records)
        if not lines:
            return
        view.insert("end", "\n" + QUOTES_HEADING + "\n", "quotehead")
        view.insert("end", QUOTE_HELP + "\n", "note")
        for number, line in enumerate(lines):
            link = f"quote{number}"
            tags = ("quote", "quotelink", link) if line["span"] else ("quote",)
            if line["span"]:
                self.quote_spans[link] = line["span"]
            view.insert("end", "\u201c" + line["text"] + "\u201d\n", tags)
            if line["found"]:
                view.insert("end", "\u2713 " + line["state"] + "\n", ("quotestate",))
            else:
                view.insert("end", "\u26a0 " + line["state"] + "\n", ("quotestate", "unfound"))
                if line["closest"]:
                    near = f"near{number}"
                    if line["closest_span"]:
                        self.quote_spans[near] = line["closest_span"]
                    view.insert("end", line["closest"] + "\n",
                                ("closest", "quotelink", near) if line["closest_span"]
                                else ("closest",))
        for link in self.quote_spans:
            view.tag_bind(link, "<Button-1>", lambda event, link=link: self._quote_clicked(link))
        view.tag_bind("quotelink", "<Enter>", lambda event: view.configure(cursor="hand2"))
        view.tag_bind("quotelink", "<Leave>", lambda event: view.configure(cursor=""))

    def _quote_clicked(self, link):
        span = getattr(self, "quote_spans", {}).get(link)
        if span is not None:
            self.actions.play_span(*span)
        return "break"

    def _theme_quotes(self, palette):
        view = self.article_view
        view.tag_configure("quotehead", font=(FONT, 10, "bold"), foreground=palette["muted"],
                           spacing1=10)
        view.tag_configure("quote", font=(SERIF, 11, "italic"), spacing1=6)
        view.tag_configure("quotelink", foreground=palette["accent"], underline=True)
        view.tag_configure("quotestate", font=(FONT, 9), foreground=palette["muted"])
        # Not found: a sign and bold words, and a colour of its own besides.
        view.tag_configure("unfound", font=(FONT, 9, "bold"),
                           foreground=palette["speakers"][1])
        view.tag_configure("closest", font=(FONT, 9), lmargin1=12, lmargin2=12)
        view.tag_raise("quotelink")

    def marked_segments(self):
        """Indices of the segments shown as "CHECK AUDIO" passages."""
        return [index for index in range(len(self.segment_starts))
                if "mark" in self.transcript_view.tag_names(f"{index + 1}.0")]

    def select_segment(self, index, announce=True):
        view = self.transcript_view
        view.tag_remove("current", "1.0", "end")
        self.current_segment = index
        if index is None:
            return
        view.tag_add("current", f"{index + 1}.0", f"{index + 1}.0 lineend")
        view.see(f"{index + 1}.0")
        if announce and index in self.segment_marks:
            self.workspace_status.set(mark_announcement(
                self.segment_marks, index, view.get(f"{index + 1}.0", f"{index + 1}.0 lineend"),
                self.segment_reasons[index]))
        self.update_mark_buttons()

    def next_mark(self):
        self._jump_mark(1)

    def previous_mark(self):
        self._jump_mark(-1)

    def _jump_mark(self, direction):
        if not self.segment_marks:
            return
        target = mark_target(self.segment_marks, self.current_segment, direction)
        if target is None:
            self.workspace_status.set("No later mark." if direction > 0 else "No earlier mark.")
            return
        self.select_segment(target)

    def update_mark_buttons(self):
        earlier, later = mark_directions(self.segment_marks, self.current_segment)
        self.next_button.configure(state="normal" if later else "disabled")
        self.previous_button.configure(state="normal" if earlier else "disabled")

    def _step_segment(self, step):
        if self.segment_starts:
            here = -1 if self.current_segment is None else self.current_segment
            self.select_segment(min(len(self.segment_starts) - 1, max(0, here + step)))
        return "break"

    def current_start(self):
        """Where the chosen passage starts, or None when none is chosen."""
        if self.current_segment is None:
            return None
        return self.segment_starts[self.current_segment]

    def _play_current(self):
        if self.current_segment is not None:
            self.actions.play_from(self.segment_starts[self.current_segment])
        return "break"

    def _time_clicked(self, event):
        index = int(self.transcript_view.index(f"@{event.x},{event.y}").split(".")[0]) - 1
        if 0 <= index < len(self.segment_starts):
            self.select_segment(index, announce=False)
            self.actions.play_from(self.segment_starts[index])
        return "break"

    def follow_position(self, seconds):
        """Mark the passage being heard and keep it in view."""
        index = None
        if seconds is not None and self.segment_starts:
            index = max(0, bisect.bisect_right(self.segment_starts, seconds) - 1)
        if index == self.playing_segment:
            return
        view = self.transcript_view
        view.tag_remove("playing", "1.0", "end")
        self.playing_segment = index
        if index is not None:
            view.tag_add("playing", f"{index + 1}.0", f"{index + 1}.0 lineend")
            view.see(f"{index + 1}.0")

    def set_playing(self, playing, paused=False):
        self.play_button.configure(text="Pause" if playing else "Play")
        self.stop_button.configure(state="normal" if playing or paused else "disabled")

    def set_job_controls(self, available):
        for button in (self.play_button, self.export_button, self.again_button):
            button.configure(state="normal" if available else "disabled")

    def apply_theme(self, palette):
        self._theme_list(palette)
        for view in (self.transcript_view, self.article_view):
            colour_text(view, palette)
            view.tag_configure("note", foreground=palette["muted"])
        self._theme_transcript(palette)
        article = self.article_view
        article.tag_configure("headline", font=(SERIF, 15), spacing3=8)
        article.tag_configure("summary", font=(FONT, 11, "italic"), spacing3=8)
        self._theme_quotes(palette)

    def _theme_list(self, palette):
        style = self.style
        style.configure("Jobs.Treeview", background=palette["field"],
                        fieldbackground=palette["field"], foreground=palette["fg"],
                        bordercolor=palette["border"], lightcolor=palette["border"],
                        darkcolor=palette["border"], rowheight=26, font=(FONT, 10))
        style.map("Jobs.Treeview",
                  background=[("selected", palette["accent"])],
                  foreground=[("selected", palette["on_accent"])])
        style.configure("Jobs.Treeview.Heading", background=palette["card"],
                        foreground=palette["muted"], bordercolor=palette["border"],
                        lightcolor=palette["border"], darkcolor=palette["border"],
                        font=(FONT, 9, "bold"), relief="flat")
        style.map("Jobs.Treeview.Heading", background=[("active", palette["soft"])])

    def _theme_transcript(self, palette):
        view = self.transcript_view
        view.tag_configure("time", foreground=palette["accent"], underline=True)
        view.tag_configure("markword", foreground=palette["accent"], font=(FONT, 9, "bold"))
        # Every passage has a narrow left margin; the chosen one fills it with
        # the accent colour, a bar that reads in both palettes.
        view.tag_configure("plain", lmargin1=8, lmargin2=8)
        view.tag_configure("mark", background=palette["soft"], lmargin1=8, lmargin2=8)
        view.tag_configure("current", lmargincolor=palette["accent"])
        view.tag_configure("playing", background=palette["accent"],
                           foreground=palette["on_accent"])
        colour_speakers(view, palette)
        self.editor.apply_theme(palette)
        for name in ("mark", "current", "playing"):
            view.tag_raise(name)


class TranscriptEditor:
    """Corrections in the past jobs' transcript: a passage is edited in
    place (double-click, or Enter on the chosen one; Enter saves, Escape
    cancels), its machine's text restored, its speaker named, text found and
    replaced after the count of passages it changes is shown, and the last
    correction undone. Every action has a button and a key. `actions` (the
    workspace) supplies `correct_passage`, `restore_passage`,
    `rename_speaker`, `replace_count`, `replace_all`, `undo_correction`,
    `play_from`, `send_for_review` and `send_correction` (given a row)."""

    def __init__(self, page, card, actions):
        self.root = page.root
        self.style = page.style
        self.card = card
        self.actions = actions
        self.box = None
        self.editing_index = None
        self.renaming = None
        self.play_while_editing = tk.BooleanVar(self.root, False)
        self.find_text = tk.StringVar(self.root, "")
        self.replace_text = tk.StringVar(self.root, "")
        self.match_case = tk.BooleanVar(self.root, False)
        self.replace_count = tk.StringVar(self.root, "")
        self.speaker_name = tk.StringVar(self.root, "")
        self.rename_caption = tk.StringVar(self.root, "")
        self._build_tools(card.transcript_pane)
        self._build_panels(card.transcript_pane)
        self._build_sending()
        self._bind_keys(card.transcript_view)
        card.jobs.bind("<<TreeviewSelect>>", lambda event: self.offer_sending(), add="+")

    def _build_tools(self, pane):
        button_row = ttk.Frame(pane, style="Card.TFrame")
        button_row.grid(row=2, column=0, columnspan=2, sticky="w", pady=(8, 0))
        self.buttons = {}
        # Two columns: the transcript's pane is narrow beside the story.
        for number, (name, text, command) in enumerate((
                ("edit", "Edit passage", lambda: self.begin_edit()),
                ("restore", "Restore the machine's text", self.restore),
                ("rename", "Rename speaker\u2026", self.open_rename),
                ("replace", "Find and replace\u2026", self.open_replace),
                ("undo", "Undo correction", self.undo))):
            row, column = divmod(number, 2)
            button = ttk.Button(button_row, text=text, style="Secondary.TButton", command=command)
            button.grid(row=row, column=column, sticky="ew", padx=(0, 8), pady=(0, 6))
            self.buttons[name] = button
        self.play_toggle = ttk.Checkbutton(button_row, text="Play while editing",
                                           variable=self.play_while_editing,
                                           style="Card.TCheckbutton")
        self.play_toggle.grid(row=2, column=1, sticky="w", pady=(0, 6))

    def _build_panels(self, pane):
        self.replace_panel = panel = ttk.Frame(pane, style="Card.TFrame")
        panel.columnconfigure(1, weight=1)
        ttk.Label(panel, text="Find", style="FieldLabel.TLabel").grid(row=0, column=0, sticky="w")
        self.find_entry = ttk.Entry(panel, textvariable=self.find_text, style="Input.TEntry")
        self.find_entry.grid(row=0, column=1, sticky="ew", padx=(8, 0), pady=(0, 4))
        ttk.Label(panel, text="Replace with", style="FieldLabel.TLabel").grid(
            row=1, column=0, sticky="w")
        self.replace_entry = ttk.Entry(panel, textvariable=self.replace_text,
                                       style="Input.TEntry")
        self.replace_entry.grid(row=1, column=1, sticky="ew", padx=(8, 0), pady=(0, 4))
        line = ttk.Frame(panel, style="Card.TFrame")
        line.grid(row=2, column=0, columnspan=2, sticky="w")
        ttk.Checkbutton(line, text="Match case", variable=self.match_case,
                        style="Card.TCheckbutton").pack(side="left")
        ttk.Label(line, textvariable=self.replace_count, style="CardMuted.TLabel").pack(
            side="left", padx=(12, 12))
        self.replace_button = ttk.Button(line, text="Replace all", style="Primary.TButton",
                                         command=self.replace_all)
        self.replace_button.pack(side="left")
        ttk.Button(line, text="Close", style="Secondary.TButton",
                   command=self.close_panels).pack(side="left", padx=(8, 0))
        for variable in (self.find_text, self.replace_text, self.match_case):
            variable.trace_add("write", lambda *unused: self.count_replacements())
        for entry in (self.find_entry, self.replace_entry):
            entry.bind("<Return>", lambda event: (self.replace_all(), "break")[1])
            entry.bind("<Escape>", lambda event: (self.close_panels(), "break")[1])

        self.rename_panel = panel = ttk.Frame(pane, style="Card.TFrame")
        panel.columnconfigure(1, weight=1)
        ttk.Label(panel, textvariable=self.rename_caption, style="FieldLabel.TLabel").grid(
            row=0, column=0, sticky="w")
        self.name_entry = ttk.Entry(panel, textvariable=self.speaker_name, style="Input.TEntry")
        self.name_entry.grid(row=0, column=1, sticky="ew", padx=(8, 0), pady=(0, 4))
        line = ttk.Frame(panel, style="Card.TFrame")
        line.grid(row=1, column=0, columnspan=2, sticky="w")
        ttk.Button(line, text="Rename", style="Primary.TButton",
                   command=self.rename).pack(side="left")
        ttk.Button(line, text="Use the label again", style="Secondary.TButton",
                   command=lambda: self.rename(back=True)).pack(side="left", padx=(8, 0))
        ttk.Button(line, text="Close", style="Secondary.TButton",
                   command=self.close_panels).pack(side="left", padx=(8, 0))
        self.name_entry.bind("<Return>", lambda event: (self.rename(), "break")[1])
        self.name_entry.bind("<Escape>", lambda event: (self.close_panels(), "break")[1])

    def _build_sending(self):
        button_row = self.buttons["edit"].master
        # A held job goes out when the reporter says so; a sent one can be
        # corrected at the newsroom.
        self.review_button = ttk.Button(button_row, text="Send for review",
                                        style="Secondary.TButton", state="disabled",
                                        command=self._send_for_review)
        self.review_button.grid(row=3, column=0, sticky="ew", padx=(0, 8), pady=(0, 6))
        self.correction_button = ttk.Button(button_row, text="Send correction",
                                            style="Secondary.TButton", state="disabled",
                                            command=self._send_correction)
        self.correction_button.grid(row=3, column=1, sticky="ew", padx=(0, 8), pady=(0, 6))

    def _bind_keys(self, view):
        view.bind("<Double-Button-1>", self._double_clicked)
        # Enter edits the chosen passage; Space plays it.
        view.bind("<Return>", lambda event: self.begin_edit())
        view.bind("<KP_Enter>", lambda event: self.begin_edit())
        view.bind("<F2>", lambda event: (self.open_rename(), "break")[1])
        view.bind("<Control-h>", lambda event: (self.open_replace(), "break")[1])
        view.bind("<Control-r>", lambda event: (self.restore(), "break")[1])
        view.bind("<Control-z>", lambda event: (self.undo(), "break")[1])

    # --- Editing in place ---------------------------------------------------

    def _double_clicked(self, event):
        view = self.card.transcript_view
        index = int(view.index(f"@{event.x},{event.y}").split(".")[0]) - 1
        if 0 <= index < len(self.card.segment_texts):
            self.card.select_segment(index, announce=False)
            self.begin_edit(index)
        return "break"

    def begin_edit(self, index=None):
        card = self.card
        index = card.current_segment if index is None else index
        if index is None or not 0 <= index < len(card.segment_texts):
            card.workspace_status.set("Choose a passage first (Up and Down, or a click).")
            return "break"
        self.cancel_edit()
        view = card.transcript_view
        lines = view.count(f"{index + 1}.0", f"{index + 1}.0 lineend", "displaylines")
        lines = (lines[0] if isinstance(lines, tuple) else lines) or 0
        box = tk.Text(view, wrap="word", height=max(2, lines + 1), font=(FONT, 11),
                      relief="solid", borderwidth=1, padx=6, pady=4, undo=True)
        box.insert("1.0", card.segment_texts[index])
        box.bind("<Return>", lambda event: (self.save_edit(), "break")[1])
        box.bind("<KP_Enter>", lambda event: (self.save_edit(), "break")[1])
        box.bind("<Escape>", lambda event: (self.cancel_edit(), "break")[1])
        box.focus_set()
        box.tag_add("sel", "1.0", "end-1c")
        self.box, self.editing_index = box, index
        self._place_box()
        if self.palette:
            self._theme_box(self.palette)
        card.workspace_status.set(f"Editing passage {index + 1}: Enter saves, Escape cancels.")
        if self.play_while_editing.get():
            self.actions.play_from(card.segment_starts[index])
        return "break"

    def _place_box(self):
        """Lay the edit box over its passage, where the view shows it now."""
        if self.box is None:
            return
        view, line = self.card.transcript_view, f"{self.editing_index + 1}.0"
        view.see(line)
        view.update_idletasks()
        where = view.dlineinfo(line)
        self.box.place(x=4, y=where[1] if where else 0, relwidth=1.0, width=-8,
                       bordermode="outside")

    def save_edit(self):
        if self.box is None:
            return
        index = self.editing_index
        text = " ".join(self.box.get("1.0", "end-1c").split("\n")).strip()
        unchanged = text == self.card.segment_texts[index]
        self.cancel_edit()
        if not unchanged:
            self.actions.correct_passage(index, text)

    def cancel_edit(self):
        box, self.box, self.editing_index = self.box, None, None
        if box is not None:
            box.destroy()
            self.card.transcript_view.focus_set()

    # --- Restore, rename, find and replace, undo ------------------------------

    def restore(self):
        index = self.card.current_segment
        if index is None:
            self.card.workspace_status.set("Choose a corrected passage first.")
            return
        self.actions.restore_passage(index)

    def open_rename(self):
        card = self.card
        index = card.current_segment
        label = card.segment_speakers[index] if index is not None else None
        if label is None:
            labels = [speaker for speaker in card.segment_speakers if speaker]
            label = labels[0] if labels else None
        if label is None:
            card.workspace_status.set("This transcript has no speaker labels to rename.")
            return
        self.renaming = label
        self.rename_caption.set(f"Name for {label}")
        self.speaker_name.set("")
        self.replace_panel.grid_remove()
        self.rename_panel.grid(row=3, column=0, columnspan=2, sticky="ew", pady=(4, 0))
        self.name_entry.focus_set()

    def rename(self, back=False):
        if self.renaming is None:
            return
        name = None if back else self.speaker_name.get()
        if not back and not name.strip():
            self.card.workspace_status.set(
                "Type a name, or press \"Use the label again\" to show the label.")
            return
        label = self.renaming
        self.close_panels()
        self.actions.rename_speaker(label, name)

    def open_replace(self):
        self.rename_panel.grid_remove()
        self.replace_panel.grid(row=3, column=0, columnspan=2, sticky="ew", pady=(4, 0))
        self.count_replacements()
        self.find_entry.focus_set()

    def count_replacements(self):
        count = self.actions.replace_count(self.find_text.get(), self.replace_text.get(),
                                           self.match_case.get())
        self.replace_count.set(f"{count} passage{'s' if count != 1 else ''} will change")
        self.replace_button.configure(state="normal" if count else "disabled")
        return count

    def replace_all(self):
        if self.count_replacements():
            find, replacement = self.find_text.get(), self.replace_text.get()
            self.close_panels()
            self.actions.replace_all(find, replacement, self.match_case.get())

    def close_panels(self):
        self.renaming = None
        self.replace_panel.grid_remove()
        self.rename_panel.grid_remove()
        self.card.transcript_view.focus_set()

    def undo(self):
        self.cancel_edit()
        self.actions.undo_correction()

    # --- Sending --------------------------------------------------------------

    def offer_sending(self):
        row = self.card.chosen_row()
        state = row.get("state") if row else None
        self.review_button.configure(state="normal" if state == "held" else "disabled")
        self.correction_button.configure(state="normal" if state == "sent" else "disabled")

    def _send_for_review(self):
        row = self.card.chosen_row()
        if row is not None and row.get("state") == "held":
            self.review_button.configure(state="disabled")
            self.actions.send_for_review(row)

    def _send_correction(self):
        row = self.card.chosen_row()
        if row is not None and row.get("state") == "sent":
            self.actions.send_correction(row)

    # --- Look -----------------------------------------------------------------

    palette = None

    def apply_theme(self, palette):
        self.palette = palette
        view = self.card.transcript_view
        view.tag_configure("correctedword", foreground=palette["accent"],
                           font=(FONT, 9, "bold"))
        # Underlined as well as coloured: the mark does not rest on colour.
        view.tag_configure("corrected", underline=True)
        self.style.configure("Card.TCheckbutton", background=palette["card"],
                             foreground=palette["fg"], font=(FONT, 10))
        self.style.map("Card.TCheckbutton", background=[("active", palette["soft"])])
        if self.box is not None:
            self._theme_box(palette)
            # Another palette may wrap the passages anew.
            self.root.after_idle(self._place_box)

    def _theme_box(self, palette):
        self.box.configure(background=palette["field"], foreground=palette["fg"],
                           insertbackground=palette["fg"], highlightcolor=palette["accent"],
                           selectbackground=palette["accent"],
                           selectforeground=palette["on_accent"])


# --- The window ------------------------------------------------------------------------


class DesktopUI:
    """The single window: a header bar and a scrolling page that holds the
    four parts (recording, newsroom, evidence, past jobs), their responsive
    arrangement and the palette in force. It holds no job logic: `actions`
    (the controller) supplies `choose_file`, `begin`, `stop`, `connect`,
    `sync` and `open_output`, and `workspace_actions` the past jobs'
    handlers."""

    PALETTES = PALETTES

    def __init__(self, root, actions, workspace_actions):
        self.root = root
        self.actions = actions
        self.workspace_actions = workspace_actions

    @staticmethod
    def read_theme(path):
        """Return the saved theme, "light" for anything but a valid preference."""
        theme = read_preferences(path).get("theme")
        return theme if theme in ("light", "dark") else "light"

    @staticmethod
    def write_theme(path, value):
        write_preference(path, "theme", value)

    # --- Building the window ----------------------------------------------

    def build_ui(self, settings_path, creators, languages=()):
        self.settings_path = settings_path
        self.theme = self.read_theme(settings_path)
        self.style = ttk.Style(self.root)
        self.style.theme_use("clam")
        self.page = Page(self.root, self.style)
        self.wrap_labels = self.page.wrap_labels
        self.card_frames = self.page.card_frames
        self.compact = None
        self.short = None

        root = self.root
        height = min(900, max(640, root.winfo_screenheight() - 110))
        root.geometry(f"1120x{height}")
        root.minsize(760, 640)
        root.columnconfigure(0, weight=1)
        root.rowconfigure(1, weight=1)

        self.build_header()
        self.build_page()
        self.build_heading()
        self.build_cards(settings_path, creators, languages)
        footer = self.page.label(
            self.body, "LOCAL PROCESSING  \u2022  No paid transcription API  \u2022  "
            "Original transcripts preserved", "Muted.TLabel", "page")
        self.page.spaced(footer, {"pady": (18, 0)}, {"pady": (12, 0)})
        footer.grid(row=5, column=0, sticky="w")

        self.page.apply_spacing(False)
        self.apply_theme()
        root.bind("<Alt-t>", lambda event: self.toggle_theme())
        # The toolkit's message boxes wrap at three inches, which cuts a
        # long link or path in a failure message in the middle; five inches
        # keep such words whole while the box still fits a small screen.
        for part in ("msg", "dtl"):
            root.option_add(f"*Dialog.{part}.wrapLength", "5i", "userDefault")

    def card(self, parent):
        return self.page.card(parent)

    def label(self, parent, text=None, style="CardMuted.TLabel", group="page", **options):
        return self.page.label(parent, text, style, group, **options)

    def build_header(self):
        header = ttk.Frame(self.root, style="Card.TFrame")
        self.page.spaced(header, {"padding": (26, 18, 26, 18)}, {"padding": (26, 8, 26, 8)})
        header.grid(row=0, column=0, sticky="ew")
        self.logo = tk.Canvas(header, width=30, height=30, highlightthickness=0)
        self.logo.pack(side="left", padx=(0, 10))
        ttk.Label(header, text="Quorvane", style="Brand.TLabel").pack(side="left")
        ttk.Label(header, text="  /  TRANSCRIBER",
                  style="HeaderMeta.TLabel").pack(side="left", padx=(10, 0))
        self.theme_button = ttk.Button(header, style="Secondary.TButton", takefocus=True,
                                       command=self.toggle_theme)
        self.theme_button.pack(side="right")
        # What runs and what needs the user stays in sight here, whatever
        # part of the page is scrolled into view (the news writing's figures
        # among them).
        self.strip = StatusStrip(self.root, header)

    def build_page(self):
        page = ttk.Frame(self.root)
        page.grid(row=1, column=0, sticky="nsew")
        page.columnconfigure(0, weight=1)
        page.rowconfigure(0, weight=1)
        self.canvas = tk.Canvas(page, highlightthickness=0)
        self.canvas.grid(row=0, column=0, sticky="nsew")
        self.page_scrollbar = ttk.Scrollbar(page, orient="vertical", command=self.canvas.yview)
        self.page_scrollbar.grid(row=0, column=1, sticky="ns")
        self.canvas.configure(yscrollcommand=self.page_scrollbar.set)

        self.body = ttk.Frame(self.canvas)
        self.page.spaced(self.body, {"padding": (26, 24, 26, 24)}, {"padding": (26, 12, 26, 12)})
        self.body.columnconfigure(0, weight=1)
        self.body_window = self.canvas.create_window(0, 0, window=self.body, anchor="nw")
        self.body.bind("<Configure>", lambda event: self.canvas.configure(
            scrollregion=self.canvas.bbox("all")))
        self.canvas.bind("<Configure>", self.resize_layout)

        root = self.root
        root.bind("<MouseWheel>", self.scroll_page)
        root.bind("<Button-4>", lambda event: self.canvas.yview_scroll(-2, "units"))
        root.bind("<Button-5>", lambda event: self.canvas.yview_scroll(2, "units"))
        self.keep_lists_from_the_wheel()

    def keep_lists_from_the_wheel(self):
        """The wheel over a closed list scrolls the page, as it does over
        any other field. The toolkit's own binding steps through the list's
        values instead, unseen while the page moves, and the choice stays
        changed (and is remembered) without the user knowing. The open
        list is a list box of its own and still scrolls itself."""
        for sequence in self.root.bind_class("TCombobox"):
            if "MouseWheel" in sequence or sequence in ("<Button-4>", "<Button-5>"):
                self.root.bind_class("TCombobox", sequence, "")

    def build_heading(self):
        body, page = self.body, self.page
        ttk.Label(body, text="VIDEO EVIDENCE  /  LOCAL AI",
                  style="Eyebrow.TLabel").grid(row=0, column=0, sticky="w")
        hero = ttk.Label(body, text="From recording to reporting.", style="Hero.TLabel")
        page.spaced(hero, {"pady": (8, 6)}, {"pady": (2, 2)})
        hero.grid(row=1, column=0, sticky="w")
        intro = page.label(body, "Transcribe on your computer. Preserve the evidence. "
                           "Send a rewritten story for review.", "Muted.TLabel", "page")
        page.spaced(intro, {"pady": (0, 22)}, {"pady": (0, 12)})
        intro.grid(row=2, column=0, sticky="ew")

    def build_cards(self, settings_path, creators, languages=()):
        page, actions = self.page, self.actions
        # Controls on the left (intake over newsroom), the evidence card on
        # the right over the full height, so the transcript is in view at
        # the top of the page at every window size.
        self.columns = ttk.Frame(self.body)
        self.columns.grid(row=3, column=0, sticky="nsew")
        self.columns.rowconfigure(1, weight=1)
        self.intake = page.card(self.columns)
        self.intake.grid(row=0, column=0, sticky="new")
        self.review = page.card(self.columns)
        self.review.grid(row=1, column=0, sticky="new", pady=(COLUMN_GAP, 0))
        self.recording = RecordingCard(page, self.intake, creators, settings_path,
                                       actions.choose_file, actions.begin, actions.stop,
                                       actions.toggle_downloads, actions.use_model_folder,
                                       languages)
        self.newsroom = NewsroomCard(page, self.review, actions.connect, actions.sync,
                                     self.show_in_page)
        self.hold_choice = HoldChoice(page, self.review, settings_path, row=11)
        self.evidence = page.card(self.columns)
        self.evidence.grid(row=0, column=1, rowspan=2, sticky="nsew", padx=(COLUMN_GAP, 0))
        self.evidence_card = EvidenceCard(page, self.evidence, actions.open_output)
        # Past jobs below, the full width of the page.
        self.workspace = page.card(self.body)
        self.workspace_card = WorkspaceCard(page, self.workspace, self.workspace_actions)
        self.workspace_card.build_queue_controls(actions)
        page.spaced(self.workspace, {"pady": (18, 0)}, {"pady": (12, 0)})
        self.workspace.grid(row=4, column=0, sticky="ew")
        # The widgets that the controller and the self-test name directly.
        recording, evidence = self.recording, self.evidence_card
        self.source, self.entry, self.file_button = (
            recording.source, recording.entry, recording.file_button)
        self.creator, self.start, self.cancel = (
            recording.creator, recording.start, recording.cancel)
        self.connection_badge = self.newsroom.connection_badge
        self.connection_status = self.newsroom.connection_status
        self.status, self.progress_bar, self.text = (
            evidence.status, evidence.progress_bar, evidence.text)

    # --- Layout -----------------------------------------------------------

    @property
    def busy(self):
        """Whether the job's bar runs."""
        return self.evidence_card.busy

    def set_busy(self, value):
        self.evidence_card.set_busy(value)

    def show_upload(self, message, amount, now):
        """The newsroom card's activity line, and the news writing's figures
        in the header; None when no attempt runs."""
        self.newsroom.show_upload(message, amount, now)

    def resize_layout(self, event):
        width = event.width
        self.canvas.itemconfigure(self.body_window, width=width)
        compact = width < COMPACT_WIDTH
        if compact != self.compact:
            self.compact = compact
            share = CONTROL_SHARE[compact]
            self.columns.columnconfigure(0, weight=round(share * 20), uniform="columns")
            self.columns.columnconfigure(1, weight=round((1 - share) * 20), uniform="columns")
            self.evidence_card.arrange(compact)
            self.workspace_card.arrange_panes(compact)
        height = getattr(event, "height", None)
        if height is not None:
            short = height < SHORT_HEIGHT
            if short != self.short:
                self.short = short
                self.page.apply_spacing(short)
                # The headline is set smaller, for the transcript's room.
                self.style.configure("Hero.TLabel", font=(SERIF, 20 if short else 26))
        self.wrap(width, CONTROL_SHARE[compact])

    def wrap(self, width, share):
        # The body's 26-pixel sides leave width - 52 to share; the evidence
        # column gives 16 of its part to the gap; a card's padding and
        # border take 48 of each.
        inner = width - 52
        controls = int(inner * share) - 48
        sides = {"intake": controls, "review": controls,
                 "evidence": int(inner * (1 - share)) - COLUMN_GAP - 48}
        for widget, group in self.wrap_labels:
            available = sides.get(group, width - 100)
            widget.configure(wraplength=max(240, available))

    def scroll_page(self, event):
        # The transcript scrolls itself; a closed list does not take the
        # wheel (see keep_lists_from_the_wheel).
        if event.widget is self.text:
            return
        steps = max(1, abs(event.delta) // 120)
        direction = -1 if event.delta > 0 else 1
        self.canvas.yview_scroll(direction * 2 * steps, "units")

    def show_in_page(self, widget):
        """Scroll the page just enough that `widget` is in view."""
        self.root.update_idletasks()
        region = self.canvas.bbox("all")
        if not region:
            return
        total = region[3] - region[1]
        top = widget.winfo_rooty() - self.body.winfo_rooty()
        bottom = top + widget.winfo_height()
        view_top = self.canvas.canvasy(0)
        view_height = self.canvas.winfo_height()
        if top < view_top:
            self.canvas.yview_moveto(top / total)
        elif bottom > view_top + view_height:
            self.canvas.yview_moveto(min(top, bottom - view_height + 40) / total)

    def scroll_to_workspace(self):
        """Bring the workspace card to the top of the page."""
        self.root.update_idletasks()
        height = max(1, self.body.winfo_height())
        self.canvas.yview_moveto(self.workspace.winfo_y() / height)

    # --- Appearance -------------------------------------------------------

    def toggle_theme(self):
        self.theme = "dark" if self.theme == "light" else "light"
        self.apply_theme()
        try:
            self.write_theme(self.settings_path, self.theme)
        except OSError:
            self.status.set(
                "Appearance changed for this session; the preference could not be saved.")

    def apply_theme(self):
        palette = PALETTES[self.theme]
        self.root.configure(background=palette["bg"])
        self.canvas.configure(background=palette["bg"])
        self.apply_common_styles(palette)
        self.apply_header_theme(palette)
        for part in (self.recording, self.newsroom, self.evidence_card, self.workspace_card):
            part.apply_theme(palette)

    def apply_common_styles(self, palette):
        """The styles that every part draws with."""
        style = self.style
        bg, field, border = palette["bg"], palette["field"], palette["border"]
        style.configure(".", font=(FONT, 10), background=bg, foreground=palette["fg"],
                        bordercolor=border, troughcolor=field,
                        selectbackground=palette["accent"],
                        selectforeground=palette["on_accent"])
        style.configure("TFrame", background=bg)
        style.configure("Card.TFrame", background=palette["card"])
        style.configure("Bordered.TFrame", background=palette["card"], relief="solid",
                        borderwidth=1)
        configure_styles(style, palette, labels=(
            ("TLabel", "bg", "fg", (FONT, 10)),
            ("Muted.TLabel", "bg", "muted", (FONT, 10)),
            ("Hero.TLabel", "bg", "fg", (SERIF, 20 if self.short else 26)),
            ("Eyebrow.TLabel", "bg", "accent", (FONT, 9, "bold")),
            ("Title.TLabel", "card", "fg", (SERIF, 20)),
            ("CardEyebrow.TLabel", "card", "accent", (FONT, 9, "bold")),
            ("FieldLabel.TLabel", "card", "fg", (FONT, 10, "bold")),
            ("CardMuted.TLabel", "card", "muted", (FONT, 10)),
            ("Figures.TLabel", "card", "muted", (FONT, 9))), buttons=(
            ("Primary.TButton", "accent", "on_accent", 1),
            ("Secondary.TButton", "card", "fg", 1),
            ("Link.TButton", "card", "accent", 0)), inputs=("Input.TEntry", "Input.TCombobox"))
        self.apply_scrollbar_styles(palette)
        style.configure("TSeparator", background=border)
        style.configure("Accent.Horizontal.TProgressbar", background=palette["accent"],
                        troughcolor=palette["soft"], borderwidth=0,
                        lightcolor=palette["accent"], darkcolor=palette["accent"], thickness=4)

    def apply_scrollbar_styles(self, palette):
        # Every part of a scrollbar is set, the bevels and the pressed and
        # hovered thumb included, so none of the toolkit's light greys show
        # through in the dark palette.
        soft, accent, border = palette["soft"], palette["accent"], palette["border"]
        for name in ("TScrollbar", "Vertical.TScrollbar", "Horizontal.TScrollbar"):
            self.style.configure(name, background=soft, troughcolor=palette["field"],
                                 arrowcolor=palette["muted"], bordercolor=border,
                                 lightcolor=soft, darkcolor=soft, gripcount=0)
            self.style.map(name, background=[("pressed", accent), ("active", border)],
                           lightcolor=[("pressed", accent), ("active", border)],
                           darkcolor=[("pressed", accent), ("active", border)],
                           arrowcolor=[("disabled", palette["disabled"])])

    def apply_header_theme(self, palette):
        configure_styles(self.style, palette, labels=(
            ("Brand.TLabel", "card", "fg", (FONT, 21, "bold")),
            ("HeaderMeta.TLabel", "card", "muted", (FONT, 9, "bold"))))
        self.strip.apply_theme(self.style, palette)
        self.theme_button.configure(text="Light mode" if self.theme == "dark" else "Dark mode")
        self.logo.configure(background=palette["card"])
        self.logo.delete("all")
        for y in (2, 9, 16):
            self.logo.create_line(3, y + 6, 15, y, 27, y + 6, 15, y + 12, 3, y + 6,
                                  width=2, fill=palette["accent"])
