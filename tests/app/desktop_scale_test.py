"""The program on a scaled desktop, under the window manager that tests/support/desktop-session
started: one table of cases, each publishing a scale the way desktops do (the Xft DPI in XSETTINGS
through xsettingsd, the Xft.dpi X resource through xrdb, GNOME's integer window scale beside its
DPI), then starting the program and checking what a user sees:

  - the main window's content is 600 x 400 times the scale, and its size hints hold it there;
  - the welcome page is laid out as at 1x, scaled: both buttons where the layout puts them;
  - text and the logo's outline are drawn at the screen's resolution, not enlarged from a 1x
    picture: their share of pixels at full ink is well above that of the 1x screenshot enlarged to
    the same size (what a bitmap upscale would show).

At 150 % the rest of the window is checked to have scaled with it: its size after a move and a
maximise request, the keyboard focus mark, the changelog window opened from the keyboard (750 x
525, centred on the main window once framed) and, given the simulated meter to preload, the
progress bar while programming (instant timing).

Usage: desktop_scale_test.py --program P [--simulator LIB] --out DIR

Screenshots go to DIR/screenshots/desktop-scale-*.png (the window, and the whole screen).
"""

import argparse
import os
import subprocess
import sys
import time

from zndriver import DriverError, screen, x11
from zndriver.checks import Checks
from zndriver.program import LinuxLauncher

TOOLS = x11.TOOLS + ("xsettingsd", "dump_xsettings", "xrdb")
WELCOME_TIMEOUT_SECONDS = 20
KEY_SETTLE_SECONDS = 0.8  # a key within half a second of a page change presses nothing

# name, XSETTINGS published (None: no settings daemon), the Xft.dpi resource (None: not set), the
# scale the windows must be drawn at. The screen is 1280 x 1024.
CASES = [
    ("1x", None, None, 1.0),
    ("1x-96dpi", {"Xft/DPI": 96 * 1024}, 96, 1.0),
    ("1.25x-resource", None, 120, 1.25),
    ("1.5x-xsettings", {"Xft/DPI": 144 * 1024}, None, 1.5),
    ("1.75x-xsettings-over-resource", {"Xft/DPI": 168 * 1024}, 120, 1.75),
    ("2x-gnome", {"Gdk/WindowScalingFactor": 2, "Xft/DPI": 192 * 1024}, None, 2.0),
    ("3x-too-large-2x", {"Xft/DPI": 288 * 1024}, None, 2.0),
]
DETAILED_CASE = "1.5x-xsettings"

# Where sharpness is measured, in the layout's pixels, with the background and full-ink levels
# between which a pixel's brightness is placed: START's caption (light grey on the flat button),
# the title and the welcome text (white on the picture and the panel), the logo's outline.
SHARPNESS_AREAS = [
    ("START's caption", (228, 362, 144, 22), 0x33, 0xA0, 0.15),
    ("the title", (50, 125, 500, 24), 60, 250, 0.15),
    ("the welcome text", (50, 150, 500, 205), 60, 250, 0.15),
    ("the logo", (50, 20, 500, 110), 60, 250, 0.05),
]


class Desktop:
    """What the desktop publishes: a settings daemon of its own, and the root window's resources."""

    def __init__(self, work):
        self.work = work
        self.daemon = None

    def publish(self, xsettings, resource_dpi):
        self.stop_daemon()
        if resource_dpi is None:
            x11.run(["xrdb", "-remove"])
        else:
            x11.run(["xrdb", "-nocpp", "-load"], input_bytes=b"Xft.dpi:\t%d\n" % resource_dpi)
        if xsettings:
            config = os.path.join(self.work, "xsettingsd.conf")
            with open(config, "w") as out:
                for name, value in xsettings.items():
                    out.write("%s %d\n" % (name, value))
            self.daemon = subprocess.Popen(["xsettingsd", "-c", config], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
            expected = ["%s %d" % item for item in xsettings.items()]
            self.wait_for_settings(lambda text: text is not None and all(line in text for line in expected))
        else:
            self.wait_for_settings(lambda text: text is None)

    def wait_for_settings(self, ready, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            result = subprocess.run(["dump_xsettings"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if ready(result.stdout.decode() if result.returncode == 0 else None):
                return
            if time.monotonic() >= deadline:
                raise DriverError("XSETTINGS did not reach the case's settings")
            time.sleep(0.05)

    def stop_daemon(self):
        if self.daemon is not None:
            self.daemon.terminate()
            self.daemon.wait()
            self.daemon = None


def eventually(look, done, timeout=10):
    """Looks again (0.1 s apart) until done(what it sees) or the time is up; returns the last look.
    A slow build (the sanitizers') paints, restates its hints and moves its windows seconds later."""
    deadline = time.monotonic() + timeout
    while True:
        seen = look()
        if done(seen) or time.monotonic() >= deadline:
            return seen
        time.sleep(0.1)


def fixed_at(window, size):
    hints = x11.window_property(window, "WM_NORMAL_HINTS")
    return ("minimum size: %d by %d" % size in hints and "maximum size: %d by %d" % size in hints), hints


def scaled_size(size, scale):
    return (round(size[0] * scale), round(size[1] * scale))


def full_ink_share(frame, rect, background, ink):
    """Of the pixels inked at least a quarter of the way from the background to the ink, the share
    inked at least 85 % of the way: sharp edges leave few in between, enlarged ones many."""
    x, y, width, height = rect
    inked = full = 0
    for py in range(y, y + height):
        for px in range(x, x + width):
            level = (sum(frame.pixel(px, py)) / 3.0 - background) / (ink - background)
            if level > 0.25:
                inked += 1
                if level >= 0.85:
                    full += 1
    return full / float(inked) if inked else 0.0


def enlarged(frame, size):
    """A screenshot enlarged as a bitmap would be (bilinear), for comparison."""
    return screen.Frame(x11.run(["convert", "ppm:-", "-filter", "Triangle", "-resize", "%dx%d!" % size,
                                 "-depth", "8", "ppm:-"], input_bytes=frame.ppm))


def grab_content(program):
    (x, y), (width, height) = x11.window_geometry(program.current_window())
    return screen.grab(["-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage"])


def check_case(checks, program, scale, one_x, shot):
    """The window and its welcome page at this scale; returns its screenshot."""
    expected = scaled_size(screen.WINDOW_SIZE, scale)
    program.wait_for_window()
    checks.check(program.size == expected, "the window's content is %d x %d (%d x %d expected)"
                 % (program.size + expected))
    fixed, hints = eventually(lambda: fixed_at(program.window, expected), lambda seen: seen[0])
    checks.check(fixed, "its size hints hold it at that size: %s" % " ".join(hints.split()))

    if program.size != expected:
        return None

    # The welcome page, once painted: both buttons where the layout puts them, scaled.
    buttons = [(label, screen.scaled(rect, scale))
               for label, rect in (("START", screen.MAIN_BUTTON), ("SHOW CHANGELOG", screen.CHANGELOG_BUTTON))]

    def look():
        frame = grab_content(program)
        return frame, [label for label, rect in buttons if screen.button_shown(frame, rect)]

    frame, shown = eventually(look, lambda seen: len(seen[1]) == len(buttons), WELCOME_TIMEOUT_SECONDS)
    print("window: " + shot("window", frame))
    print("screen: " + shot("screen", screen.desktop_frame()))
    checks.check(len(shown) == len(buttons), "the welcome page shows %s where the layout puts them, scaled"
                 % " and ".join(shown or ["no button"]))

    if one_x is not None and scale != 1.0:
        reference = enlarged(one_x, expected)
        for label, rect, background, ink, margin in SHARPNESS_AREAS:
            area = screen.scaled(rect, scale)
            sharp = full_ink_share(frame, area, background, ink)
            blurred = full_ink_share(reference, area, background, ink)
            checks.check(sharp >= blurred + margin,
                         "%s is drawn sharp: %.2f of its pixels at full ink, against %.2f in the 1x "
                         "screenshot enlarged" % (label, sharp, blurred))
    return frame


def check_window_manager_requests(checks, program, scale, shot):
    """A move and a maximise request, as the title bar makes them: the window moves and keeps its
    scaled size (its size hints are in the screen's pixels, not the layout's)."""
    window = program.current_window()
    expected = scaled_size(screen.WINDOW_SIZE, scale)
    if not x11.window_manager_supports("_NET_MOVERESIZE_WINDOW"):
        checks.note("a move not checked: this window manager takes no move requests from other programs")
    else:
        before, _ = x11.settled_geometry(window)
        x11.ask_window_manager(window, "-e", "0,40,60,-1,-1")
        place, size = eventually(lambda: x11.window_geometry(window), lambda seen: seen[0] != before)
        checks.check(place != before and size == expected, "a move takes the window from %s to %s, at %d x %d"
                     % ((before, place) + size))
    x11.ask_window_manager(window, "-b", "add,maximized_vert,maximized_horz")
    time.sleep(1.5)  # given time to act on it
    size = x11.window_geometry(window)[1]
    print("maximise requested: " + shot("maximise-screen", screen.desktop_frame()))
    checks.check(size == expected, "after a maximise request the window is %d x %d (%d x %d expected)"
                 % (size + expected))
    x11.ask_window_manager(window, "-b", "remove,maximized_vert,maximized_horz")


def check_the_rest_scaled(checks, program, scale, shot, simulated):
    """The focus mark, the changelog window and the progress bar, at this scale."""
    time.sleep(KEY_SETTLE_SECONDS)
    x11.press_key_in(program.current_window(), "Tab", wait_for_focus=True)

    def marked(frame):
        return (screen.focus_marked(frame, screen.CHANGELOG_BUTTON, scale)
                and not screen.focus_marked(frame, screen.MAIN_BUTTON, scale))

    frame = eventually(lambda: grab_content(program), marked, 5)
    print("Tab pressed: " + shot("focus", frame))
    checks.check(marked(frame), "Tab marks SHOW CHANGELOG's focus where the layout puts the mark, scaled")

    # From the keyboard, with the focus just given to it: the end-to-end tests click it. Opened so,
    # the window's placement once framed depends on the window manager's frame extents reaching
    # the program while nothing else happens on the desktop.
    x11.press_keys("space")
    windows = program.wait_for_windows(screen.CHANGELOG_TITLE, 1, 20)
    checks.check(len(windows) == 1, "Space on SHOW CHANGELOG opens the changelog window (%d)" % len(windows))
    if windows:
        expected = scaled_size(screen.CHANGELOG_SIZE, scale)

        def placement():
            (x, y), size = x11.window_geometry(windows[0])
            (main_x, main_y), main_size = x11.window_geometry(program.current_window())
            off_centre = (x - main_x - (main_size[0] - size[0]) / 2.0, y - main_y - (main_size[1] - size[1]) / 2.0)
            return size, (x - main_x, y - main_y), off_centre

        # Placed once the window manager has framed it: its content is then moved where it belongs.
        size, offset, off_centre = eventually(placement, lambda seen: max(map(abs, seen[2])) <= 1)
        checks.check(size == expected, "the changelog window's content is %d x %d (%d x %d expected)"
                     % (size + expected))
        checks.check(max(map(abs, off_centre)) <= 1, "it is centred on the main window (offset %d, %d)" % offset)
        fixed, _ = eventually(lambda: fixed_at(windows[0], expected), lambda seen: seen[0])
        checks.check(fixed, "its size hints hold it at that size")
        time.sleep(0.5)  # its text painted once
        print("changelog: " + shot("changelog", program.capture(screen.CHANGELOG_TITLE)))
        print("screen: " + shot("changelog-screen", screen.desktop_frame()))
        x11.press_keys("Escape")
        checks.check(not program.wait_for_windows(screen.CHANGELOG_TITLE, 0, 10), "Escape closes it")

    if not simulated:
        checks.note("the progress bar is not checked: no simulated meter to program")
        return
    button = screen.scaled(screen.MAIN_BUTTON, scale)
    program.click(button[0] + button[2] // 2, button[1] + button[3] // 2)
    bar_area = screen.scaled(screen.PROGRESS_BAR, scale)
    frame = eventually(lambda: grab_content(program),
                       lambda frame: screen.progress_bar_state(frame, bar_area) is not None, 30)
    bar = screen.progress_bar_state(frame, bar_area)
    print("programming: " + shot("programming", frame))
    checks.check(bar is not None, "START leads to the progress bar, where the layout puts it, scaled (%s)"
                 % (bar,))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--simulator", help="libzn-hidsim.so; without it the progress bar goes unchecked")
    parser.add_argument("--out", required=True)
    arguments = parser.parse_args()

    shot_dir = os.path.join(arguments.out, "screenshots")
    os.makedirs(shot_dir, exist_ok=True)
    work = os.path.join(arguments.out, "desktop-scale")
    os.makedirs(work, exist_ok=True)

    checks = Checks("[%s] " % x11.desktop())
    launcher = LinuxLauncher(arguments.program, simulator=arguments.simulator)
    desktop = Desktop(work)
    one_x = None
    try:
        x11.require_display(TOOLS)
        for name, xsettings, resource_dpi, scale in CASES:
            print("--- %s: XSETTINGS %s, Xft.dpi resource %s; %gx expected"
                  % (name, xsettings or "none", resource_dpi or "none", scale), flush=True)
            desktop.publish(xsettings, resource_dpi)

            def shot(what, frame, case=name):
                if frame is None:
                    return "(none)"
                return frame.save_png(os.path.join(shot_dir, "desktop-scale-%s-%s.png" % (case, what)))

            program = launcher.start({"ZN_SIM_TIMING": "instant"} if arguments.simulator else {},
                                     log_path=os.path.join(work, name + ".log"))
            try:
                frame = check_case(checks, program, scale, one_x, shot)
                if scale == 1.0 and xsettings is None and resource_dpi is None:
                    one_x = frame
                if name == DETAILED_CASE:
                    check_window_manager_requests(checks, program, scale, shot)
                    check_the_rest_scaled(checks, program, scale, shot, arguments.simulator is not None)
            except DriverError as error:
                checks.check(False, "%s: %s" % (name, error))
            finally:
                program.stop()
    except DriverError as error:
        checks.check(False, str(error))
    finally:
        desktop.stop_daemon()

    print("desktop scale [%s]: %s" % (x11.desktop(), "passed" if checks.failures == 0
                                      else "%d failure(s)" % checks.failures))
    return 0 if checks.failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
