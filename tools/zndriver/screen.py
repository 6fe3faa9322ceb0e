"""Screenshots and what they show: the main window's layout, its pages told apart by their pixels,
never by fixed sleeps.

  - the progress bar (60, 280, 475, 25) is shown only while programming; its one-pixel border is the
    bar's background grey, and row 2 shows either a filled prefix (the fraction done) or the slanted
    stripes of the indeterminate display;
  - the main button (225, 358, 150, 30) is a flat grey rectangle with a light caption on the welcome,
    error and up-to-date pages and absent while connecting or programming;
  - the lines of white text in the panel tell those three pages apart: the up-to-date text has at most
    three lines, the welcome and error texts nine (one of them empty), and only the welcome text's
    first line is wider than its second; while connecting, the panel holds a status line of its own.
"""

import math
import os

from zndriver import DriverError, x11

WINDOW_TITLE = "Zentrova Needlecast firmware updater - version 0.54"
CHANGELOG_TITLE = "Changelog"

WINDOW_SIZE = (600, 400)
CHANGELOG_SIZE = (500, 350)
MAIN_BUTTON = (225, 358, 150, 30)
CHANGELOG_BUTTON = (450, 358, 125, 30)
PROGRESS_BAR = (60, 280, 475, 25)
PANEL_TEXT = (50, 150, 500, 205)

BUTTON_SHADES = (0x33, 0x5A, 0x26)  # at rest, under the mouse, pressed
BAR_BACKGROUND = 0x55
BAR_FOREGROUND = 0x80

WELCOME = "welcome"
CONNECTING = "connecting"
PROGRAMMING = "programming"
UP_TO_DATE = "upToDate"
CONNECTION_PROBLEM = "connectionProblem"
UNKNOWN = "unknown"


class Frame:
    """One screenshot: width, height and packed RGB bytes, plus the PPM it came from."""

    def __init__(self, ppm):
        self.ppm = ppm
        fields = []
        position = 0
        # P6 header: magic, width, height, maximum value, each separated by whitespace (comments
        # starting with # are allowed), then one whitespace byte and the raster.
        while len(fields) < 4:
            while ppm[position:position + 1].isspace():
                position += 1
            if ppm[position:position + 1] == b"#":
                position = ppm.index(b"\n", position) + 1
                continue
            start = position
            while not ppm[position:position + 1].isspace():
                position += 1
            fields.append(ppm[start:position])
        if fields[0] != b"P6" or int(fields[3]) != 255:
            raise DriverError("unexpected screenshot format %r" % fields)
        self.width = int(fields[1])
        self.height = int(fields[2])
        self.rgb = ppm[position + 1:position + 1 + 3 * self.width * self.height]
        if len(self.rgb) != 3 * self.width * self.height:
            raise DriverError("short screenshot")

    def pixel(self, x, y):
        offset = 3 * (y * self.width + x)
        return self.rgb[offset], self.rgb[offset + 1], self.rgb[offset + 2]

    def save_png(self, path):
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        x11.run(["convert", "ppm:-", "png:" + path], input_bytes=self.ppm)
        return path


def grab(arguments):
    """A screenshot taken by ImageMagick's import with these arguments (-window ID, -crop, ...)."""
    return Frame(x11.run(["import", "-silent"] + list(arguments) + ["-depth", "8", "ppm:-"], timeout=8))


def grab_window(window):
    return grab(["-window", str(window)])


def desktop_frame():
    """The whole screen as the user sees it, window manager's decorations included; None where
    there is no root window to grab (XWayland draws none)."""
    if x11.desktop() == "weston":
        return None
    return grab(["-window", "root"])


# ------------------------------------------------------------------------------------------------
# What a screenshot of the main window shows. The rectangles above are the layout's, in the pixels
# of a desktop that is not scaled; on a scaled one (see scaled) they cover that many times as many.


def scaled(rect, scale):
    """A rectangle of the layout on a desktop scaled by this factor: the pixels that lie wholly
    inside it (at a fractional scale an edge may cut a pixel, which then holds a blend)."""
    x, y, width, height = rect
    left, top = math.ceil(x * scale), math.ceil(y * scale)
    right, bottom = math.floor((x + width) * scale), math.floor((y + height) * scale)
    return (left, top, right - left, bottom - top)



def is_grey(colour, value, tolerance=4):
    return all(abs(channel - value) <= tolerance for channel in colour)


def is_neutral(colour, spread=6):
    return max(colour) - min(colour) <= spread


def button_shown(frame, rect=MAIN_BUTTON):
    """A flat button: its inner border is one uniform button shade and its middle holds a light caption."""
    x, y, width, height = rect
    border = [frame.pixel(px, y + 1) for px in range(x + 1, x + width - 1)]
    border += [frame.pixel(px, y + height - 2) for px in range(x + 1, x + width - 1)]
    border += [frame.pixel(x + 1, py) for py in range(y + 1, y + height - 1)]
    border += [frame.pixel(x + width - 2, py) for py in range(y + 1, y + height - 1)]
    shade = None
    for candidate in BUTTON_SHADES:
        matching = sum(1 for colour in border if is_grey(colour, candidate))
        if matching >= 0.95 * len(border):
            shade = candidate
    if shade is None:
        return False
    caption = 0
    for py in range(y + 5, y + height - 5):
        for px in range(x + 5, x + width - 5):
            colour = frame.pixel(px, py)
            if is_neutral(colour, 10) and min(colour) >= shade + 0x30:
                caption += 1
    return caption >= 10


def focus_marked(frame, rect, scale=1):
    """The focus mark: a light one-pixel frame three pixels inside the button's edge (its left side
    lies clear of the caption). rect is the button as laid out; on a desktop scaled by scale the
    mark is that many times as wide and as far in, and any column it covers wholly will do."""
    x, y, width, height = rect
    rows = range(math.ceil((y + 3) * scale), math.floor((y + height - 3) * scale))
    for px in range(math.floor((x + 3) * scale), math.ceil((x + 4) * scale)):
        column = [frame.pixel(px, py) for py in rows]
        if sum(1 for colour in column if is_neutral(colour, 10) and min(colour) >= 0x90) >= 0.9 * len(column):
            return True
    return False


def progress_bar_state(frame, rect=PROGRESS_BAR):
    """None when the bar is not shown; otherwise ("fraction", value) or ("stripes", None). rect:
    where the bar is (scaled(PROGRESS_BAR, scale) on a scaled desktop)."""
    x, y, width, height = rect
    border = [frame.pixel(px, y) for px in range(x, x + width)]
    border += [frame.pixel(px, y + height - 1) for px in range(x, x + width)]
    border += [frame.pixel(x, py) for py in range(y, y + height)]
    border += [frame.pixel(x + width - 1, py) for py in range(y, y + height)]
    if sum(1 for colour in border if is_grey(colour, BAR_BACKGROUND)) < 0.95 * len(border):
        return None

    # Rows 2 and height - 3 lie above and below the percentage text. Classify each pixel as filled or
    # not by the midpoint between the two greys, then look at the runs. A fill ends at the same
    # column in both rows; the slanted stripes do not, whatever their phase.
    threshold = (BAR_BACKGROUND + BAR_FOREGROUND) / 2

    def fill_of(row_y):
        row = [frame.pixel(px, row_y) for px in range(x + 1, x + width - 1)]
        filled = [sum(colour) / 3 >= threshold for colour in row]
        runs = 0
        previous = False
        for value in filled:
            if value and not previous:
                runs += 1
            previous = value
        if runs == 0:
            return 0
        if runs == 1 and filled[0] and False in filled:
            return filled.index(False)
        return None

    top, bottom = fill_of(y + 2), fill_of(y + height - 3)
    if top is not None and bottom is not None and abs(top - bottom) <= 1:
        return ("fraction", top / float(width - 2))
    return ("stripes", None)


# One pixel of the bar's fill, as a fraction: readings closer than this are the same.
BAR_PIXEL = 1.0 / (PROGRESS_BAR[2] - 2)


def text_lines(frame, rect=PANEL_TEXT, bottom=None):
    """The lines of white text in a rectangle, as (top, bottom, left, right) tuples, top to bottom."""
    x, y, width, height = rect
    last_row = y + height if bottom is None else min(bottom, y + height)
    lines = []
    current = None
    for py in range(y, last_row):
        left = right = None
        for px in range(x, x + width):
            colour = frame.pixel(px, py)
            if min(colour) >= 150:
                if left is None:
                    left = px
                right = px
        if left is not None:
            if current is None:
                current = [py, py, left, right]
            else:
                current[1] = py
                current[2] = min(current[2], left)
                current[3] = max(current[3], right)
        elif current is not None:
            lines.append(tuple(current))
            current = None
    if current is not None:
        lines.append(tuple(current))
    return lines


def classify(frame):
    """Returns (page, details) for a screenshot of the main window."""
    if (frame.width, frame.height) != WINDOW_SIZE:
        return UNKNOWN, {"size": (frame.width, frame.height)}
    bar = progress_bar_state(frame)
    if bar is not None:
        return PROGRAMMING, {"bar": bar}
    lines = text_lines(frame)
    details = {"lines": len(lines)}
    if not button_shown(frame):
        # Connecting: a status line in the panel and no button (a window still blank is not).
        return (CONNECTING if 1 <= len(lines) <= 3 else UNKNOWN), details
    if 1 <= len(lines) <= 3:
        return UP_TO_DATE, details
    if len(lines) >= 5:
        first = lines[0][3] - lines[0][2]
        second = lines[1][3] - lines[1][2]
        return (WELCOME if first > second else CONNECTION_PROBLEM), details
    return UNKNOWN, details
