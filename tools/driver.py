"""Drives the real updater as a user would: starts the Release program with the simulated Needlecast
preloaded in place of hidapi, finds its window on the current X display, clicks its buttons, presses
keys, takes screenshots and tells from their pixels which page the wizard shows.

Used by the headless demo (scripts/demo, tools/demo.py) and by the end-to-end tests (tests/e2e/,
tests/windows/). Python 3 standard library only; the X side goes through xdotool, xprop, xwininfo,
wmctrl and ImageMagick's import and convert.

Page recognition works on the main window's own pixels, never on fixed sleeps:
  - the progress bar (60, 280, 475, 25) is shown only while programming; its one-pixel border is the
    bar's background grey, and row 2 shows either a filled prefix (the fraction done) or the slanted
    stripes of the indeterminate display;
  - the main button (225, 358, 150, 30) is a flat grey rectangle with a light caption on the welcome,
    error and up-to-date pages and absent while connecting or programming;
  - the lines of white text in the panel tell those three pages apart: the up-to-date text has at most
    three lines, the welcome and error texts nine (one of them empty), and only the welcome text's first line is wider
    than its second; while connecting, the panel holds a status line of its own.
"""

import json
import os
import shutil
import signal
import subprocess
import time

WINDOW_TITLE = "Zentrova Needlecast firmware updater - version 0.54"
CHANGELOG_TITLE = "Changelog"

WINDOW_SIZE = (600, 400)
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


class Checks:
    """A scenario's checks: each printed as ok or FAIL, the failures counted."""

    def __init__(self):
        self.failures = 0

    def check(self, condition, message):
        print(("ok: " if condition else "FAIL: ") + message, flush=True)
        if not condition:
            self.failures += 1
        return condition


class DriverError(Exception):
    """A step a user would take could not be taken (no window, a page that never came, ...)."""


def run(arguments, timeout=30, check=True, input_bytes=None):
    """Runs a helper tool and returns its stdout as bytes."""
    try:
        result = subprocess.run(arguments, input=input_bytes, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise DriverError("%s did not finish within %d s" % (" ".join(arguments), timeout))
    if check and result.returncode != 0:
        raise DriverError("%s failed (%d): %s" % (" ".join(arguments), result.returncode,
                                                  result.stderr.decode(errors="replace").strip()))
    return result.stdout


def desktop():
    """The desktop the tests run on (tests/support/desktop-session sets it): bare, metacity, openbox
    or weston."""
    return os.environ.get("ZN_DESKTOP", "bare")


def window_manager_closes():
    """Whether a window manager runs that closes windows on request, as its close box does."""
    if desktop() == "bare":
        return False
    supported = run(["xprop", "-root", "_NET_SUPPORTED"], check=False).decode()
    return "_NET_CLOSE_WINDOW" in supported


def settled_geometry(window, timeout=5):
    """window_geometry once it has stayed the same for three looks 0.25 s apart: a window manager
    frames and places a new window a moment after it appears."""
    deadline = time.monotonic() + timeout
    seen = [window_geometry(window)]
    while len(seen) < 3 or len(set(seen[-3:])) > 1:
        if time.monotonic() >= deadline:
            break
        time.sleep(0.25)
        seen.append(window_geometry(window))
    return seen[-1]


def desktop_frame():
    """The whole screen as the user sees it, window manager's decorations included; None where
    there is no root window to grab (XWayland draws none)."""
    if desktop() == "weston":
        return None
    return Updater.grab(["-window", "root"])


def window_geometry(window):
    """((x, y), (width, height)) of a window's content on the screen. Under a window manager the
    window sits inside a frame; xwininfo gives its absolute place where xdotool adds the frame's
    offset once more."""
    info = run(["xwininfo", "-id", str(window)]).decode()
    values = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    try:
        return ((int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"])),
                (int(values["Width"]), int(values["Height"])))
    except (KeyError, ValueError):
        raise DriverError("no geometry for window %s" % window)


# ------------------------------------------------------------------------------------------------
# Screenshots and what they show


class Frame:
    """One screenshot of a window: width, height and packed RGB bytes, plus the PPM it came from."""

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
        run(["convert", "ppm:-", "png:" + path], input_bytes=self.ppm)
        return path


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


def progress_bar_state(frame):
    """None when the bar is not shown; otherwise ("fraction", value) or ("stripes", None)."""
    x, y, width, height = PROGRESS_BAR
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


# ------------------------------------------------------------------------------------------------
# The firmware image, as the simulator's flash should hold it


def image_facts(hex_path):
    """Reads an Intel HEX file: its records, the data bytes it programs, and their flash digest
    (FNV-1a 64 over each programmed byte in ascending address order, as four little-endian address
    bytes and the value)."""
    memory = {}
    records = 0
    data_bytes = 0
    upper = 0
    with open(hex_path, "rb") as source:
        for line in source:
            line = line.strip()
            if not line:
                continue
            if not line.startswith(b":"):
                raise DriverError("not an Intel HEX record: %r" % line[:40])
            record = bytes.fromhex(line[1:].decode("ascii"))
            records += 1
            length, address, kind = record[0], (record[1] << 8) | record[2], record[3]
            payload = record[4:4 + length]
            if kind == 0x00:
                data_bytes += length
                for index, value in enumerate(payload):
                    memory[(upper + address + index) & 0xFFFFFFFF] = value
            elif kind == 0x02:
                upper = ((payload[0] << 8) | payload[1]) << 4
            elif kind == 0x04:
                upper = ((payload[0] << 8) | payload[1]) << 16
    digest = 0xCBF29CE484222325
    prime = 0x100000001B3
    mask = 0xFFFFFFFFFFFFFFFF
    for address in sorted(memory):
        for value in (address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                      (address >> 24) & 0xFF, memory[address]):
            digest = ((digest ^ value) * prime) & mask
    return {"records": records, "dataBytes": data_bytes, "programmedBytes": len(memory),
            "programFrames": (records + 1) // 2, "digest": "%016x" % digest}


# ------------------------------------------------------------------------------------------------
# The running program


class Updater:
    """One run of the updater against the simulator, on the current X display.

    program: the Release executable; simulator: libzn-hidsim.so (preloaded); simulator_env: ZN_SIM_*
    values; wm_delete: the zn-send-wm-delete tool, which also keeps the window-manager atoms alive so
    that the close box can be pressed on a bare X server; log_path: where the program's output goes."""

    def __init__(self, program, simulator, simulator_env, wm_delete=None, log_path=None):
        if not os.environ.get("DISPLAY"):
            raise DriverError("no X display: run under xvfb-run")
        for tool in ("xdotool", "xprop", "xlsatoms", "xwininfo", "wmctrl", "import", "convert"):
            if shutil.which(tool) is None:
                raise DriverError("%s is missing (scripts/setup.sh installs it)" % tool)
        self.wm_delete = wm_delete
        self.atom_holder = None
        if wm_delete:
            self.atom_holder = subprocess.Popen([wm_delete, "--hold"])
            self.wait_for_atom("WM_DELETE_WINDOW")
        environment = dict(os.environ)
        environment.update(simulator_env)
        environment["LD_PRELOAD"] = simulator
        self.log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        self.process = subprocess.Popen([program], env=environment, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.window = None
        self.origin = (0, 0)
        self.exit_status = None

    def wait_for_atom(self, name, timeout=20):
        """The framework speaks the close protocol only if the atom exists when it creates its window."""
        deadline = time.monotonic() + timeout
        while not run(["xlsatoms", "-name", name], check=False).strip():
            if time.monotonic() >= deadline:
                raise DriverError("the X server never got the atom %s" % name)
            time.sleep(0.05)

    # -- windows --

    def windows_named(self, title):
        """Visible windows with exactly this title that belong to our process."""
        output = run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                     check=False).decode()
        found = []
        for window in output.split():
            owner = run(["xprop", "-id", window, "_NET_WM_PID"], check=False).decode()
            if owner.strip().endswith("= %d" % self.process.pid):
                found.append(window)
        return found

    def wait_for_windows(self, title, count, timeout):
        """Waits until exactly count windows of ours carry this title and the same ones stay there
        for three looks 0.25 s apart (the framework may replace a native window while it sets the
        window up). Returns the last list seen, which has another length when the deadline passed."""
        deadline = time.monotonic() + timeout
        before = previous = None
        while True:
            self.check_running()
            windows = self.windows_named(title)
            if len(windows) == count and windows == previous == before:
                return windows
            if time.monotonic() >= deadline:
                return windows
            before, previous = previous, windows
            time.sleep(0.25)

    def wait_for_window(self, timeout=60):
        """Waits for the settled main window and notes where it is on the screen."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            windows = self.wait_for_windows(WINDOW_TITLE, 1, max(0.5, deadline - time.monotonic()))
            if len(windows) == 1:
                self.window = windows[0]
                try:
                    self.wait_for_settled_place(deadline)
                    return self.window
                except DriverError:
                    self.window = None
        raise DriverError("the main window did not appear within %d s" % timeout)

    def wait_for_settled_place(self, deadline):
        """A user clicks once the window stays where it is."""
        self.origin, _ = settled_geometry(self.window, max(1.0, deadline - time.monotonic()))

    def update_origin(self):
        self.origin, size = window_geometry(self.window)
        return size

    # -- input --

    def click(self, x, y, window=None):
        """Clicks a point of the main window's content, then moves the pointer off the window so
        that no button stays in its hovered shade."""
        # Looked up for every click: a window manager may still be placing the window.
        origin = self.origin_of(self.current_window() if window is None else window)
        run(["xdotool", "mousemove", str(origin[0] + x), str(origin[1] + y),
             "click", "1"])
        run(["xdotool", "mousemove", "0", "0"])

    def click_centre(self, rect):
        x, y, width, height = rect
        self.click(x + width // 2, y + height // 2)

    def origin_of(self, window):
        return window_geometry(window)[0]

    def press_escape(self, window):
        """Escape on the real keyboard (XTEST) with the window focused. Key events sent straight to
        a window (xdotool key --window) are synthetic, and the framework does not act on them."""
        run(["xdotool", "windowfocus", window, "key", "Escape"])

    def press_close_box(self, window=None):
        """The close box: through the window manager where it takes the request, as its title bar
        button does; on a bare server, the message that button sends."""
        window = window or self.current_window()
        if window_manager_closes():
            run(["wmctrl", "-i", "-c", window])
            return
        if not self.wm_delete:
            raise DriverError("no close-box tool given")
        run([self.wm_delete, window])

    # -- screenshots and pages --

    @staticmethod
    def grab(arguments):
        return Frame(run(["import", "-silent"] + arguments + ["-depth", "8", "ppm:-"], timeout=8))

    def current_window(self, title=WINDOW_TITLE):
        """The window of ours that now carries the title. The framework re-creates a window's native
        window when its style changes, and import stalls on a window that is gone, so every
        screenshot looks the window up again."""
        windows = self.windows_named(title)
        if not windows:
            raise DriverError("no visible window titled %s" % title)
        if title == WINDOW_TITLE and windows[0] != self.window:
            self.window = windows[0]
            self.update_origin()
        return windows[0]

    def capture(self, title=WINDOW_TITLE):
        """A screenshot of our window with this title; a grab that fails (the window replaced
        meanwhile) is tried again on the window found then."""
        for attempt in range(3):
            try:
                return self.grab(["-window", self.current_window(title)])
            except DriverError as error:
                if attempt == 2:
                    raise
                self.check_running()
                print("note: screenshot attempt %d failed (%s); trying again" % (attempt + 1, error),
                      flush=True)
                time.sleep(0.5)

    def capture_screen(self):
        """What the user sees where the main window is, other windows on top included."""
        geometry = "%dx%d+%d+%d" % (WINDOW_SIZE[0], WINDOW_SIZE[1], self.origin[0], self.origin[1])
        self.current_window()
        return self.grab(["-window", "root", "-crop", geometry, "+repage"])

    def page(self):
        frame = self.capture()
        page, details = classify(frame)
        return page, details, frame

    def wait_for(self, pages, timeout, poll=0.15):
        """Polls screenshots until the page is one of pages; returns (page, details, frame, seconds
        since the call). Raises DriverError with the last page seen when the deadline passes."""
        if isinstance(pages, str):
            pages = (pages,)
        start = time.monotonic()
        deadline = start + timeout
        last = None
        while True:
            self.check_running()
            page, details, frame = self.page()
            last = (page, details)
            if page in pages:
                return page, details, frame, time.monotonic() - start
            if time.monotonic() >= deadline:
                raise DriverError("waited %.0f s for %s; the window shows %s %s"
                                  % (timeout, "/".join(pages), last[0], last[1]))
            time.sleep(poll)

    # -- process --

    def check_running(self):
        status = self.process.poll()
        if status is not None:
            self.exit_status = status
            raise DriverError("the program ended unexpectedly with status %d" % status)

    def wait_exit(self, timeout=30):
        try:
            self.exit_status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return self.exit_status

    def stop(self):
        """Ends whatever is still running of this run (the program, the atom holder)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.atom_holder is not None and self.atom_holder.poll() is None:
            self.atom_holder.kill()
            self.atom_holder.wait()
        if self.log is not subprocess.DEVNULL:
            self.log.close()


def read_summary(path, timeout=10):
    """The simulator's JSON summary, once it has been written completely."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path) as source:
                return json.load(source)
        except (OSError, ValueError):
            if time.monotonic() >= deadline:
                raise DriverError("no simulator summary at %s" % path)
            time.sleep(0.2)


# ------------------------------------------------------------------------------------------------
# One complete update, as a user makes it


def complete_update(updater, shots, say=print, stage_timeout=60, programming_timeout=300):
    """Welcome -> START -> Connecting... -> programming -> up to date -> CLOSE, with a screenshot of
    every page saved through shots(name, frame). Returns what was observed along the way."""
    seen = {"progress": [], "pages": []}

    updater.wait_for_window()
    page, _, frame, _ = updater.wait_for(WELCOME, stage_timeout)
    seen["pages"].append(page)
    say("welcome page: " + shots("1-welcome", frame))

    started = time.monotonic()
    updater.click_centre(MAIN_BUTTON)
    page, _, frame, _ = updater.wait_for((CONNECTING, PROGRAMMING), stage_timeout)
    seen["pages"].append(page)
    if page == CONNECTING:
        say("connecting page: " + shots("2-connecting", frame))
        page, details, frame, _ = updater.wait_for(PROGRAMMING, stage_timeout)
        seen["pages"].append(page)

    # Programming: sample the bar until the up-to-date page shows. Keep a screenshot of the stripes
    # shown until the device answers, of the first reading of the bar and of one clearly further
    # along. A return to the connecting page (the device stopped answering) is noted in the pages
    # seen; a few unrecognised screenshots in a row (a repaint caught halfway) are let pass.
    first_shot = None
    later_shot = None
    unknown_in_a_row = 0
    deadline = time.monotonic() + programming_timeout
    while True:
        updater.check_running()
        page, details, frame = updater.page()
        if page != UNKNOWN and page != seen["pages"][-1]:
            seen["pages"].append(page)
        unknown_in_a_row = unknown_in_a_row + 1 if page == UNKNOWN else 0
        if page == PROGRAMMING:
            kind, fraction = details["bar"]
            seen["progress"].append(fraction)
            if kind == "stripes" and len(seen["progress"]) == 1:
                say("programming page, moving stripes until the device answers: "
                    + shots("3-programming-waiting", frame))
            elif kind == "fraction" and first_shot is None and fraction > 0.0:
                first_shot = fraction
                say("programming page, bar at %.1f %%: %s"
                    % (100 * fraction, shots("4-programming-early", frame)))
            elif kind == "fraction" and later_shot is None and first_shot is not None \
                    and fraction >= first_shot + 0.25:
                later_shot = fraction
                say("programming page, bar at %.1f %%: %s"
                    % (100 * fraction, shots("5-programming-later", frame)))
        elif page == UP_TO_DATE:
            break
        elif page not in (CONNECTING, UNKNOWN) or unknown_in_a_row > 5:
            raise DriverError("unexpected page while programming: %s %s" % (page, details))
        if time.monotonic() >= deadline:
            raise DriverError("programming did not end within %d s" % programming_timeout)
        time.sleep(0.3)
    seen["seconds"] = time.monotonic() - started
    seen["firstShot"] = first_shot
    seen["laterShot"] = later_shot
    say("up-to-date page: " + shots("6-up-to-date", frame))

    updater.click_centre(MAIN_BUTTON)
    seen["exitStatus"] = updater.wait_exit(timeout=stage_timeout)
    return seen
