"""Starts the real program as a user starts it, on the desktop that tests/support/desktop-session
made (ZN_DESKTOP: bare, metacity, openbox or weston), and checks what a user sees of the shell:
one window with the right title whose content is 600 x 400 and stays so when the window manager
places it, when the user moves it and when the user asks to maximise it, to make it full screen or
to resize it; size hints that offer no resizing; command-line arguments ignored; a second copy
independent of the first; the close box quitting with status 0; and, on the bare server, a clear
message and a non-zero status when the environment names no display, even with a server on :0.

Usage: app_shell_test.py --program P --wm-delete TOOL --out DIR

A screenshot of the whole screen goes to DIR/screenshots/app-shell-DESKTOP.png (under weston, of
the window: XWayland draws no root window); the programs' output to DIR/app-shell-DESKTOP-*.log.
"""

import argparse
import os
import subprocess
import sys
import time

from zndriver import DriverError, screen, x11
from zndriver.checks import Checks
from zndriver.program import LinuxLauncher

# Generous: a sanitizer build takes seconds to start and to shut down.
WINDOW_TIMEOUT_SECONDS = 15
EXIT_TIMEOUT_SECONDS = 30
NO_DISPLAY_TIMEOUT_SECONDS = 20
SIZE_BACK_TIMEOUT_SECONDS = 10


def first_windows(program, timeout=WINDOW_TIMEOUT_SECONDS):
    """The main windows of a run as soon as it shows any; empty if it shows none in time or ends."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and program.running():
        windows = program.windows_named(screen.WINDOW_TITLE)
        if windows:
            return windows
        time.sleep(0.1)
    return []


def content_size(window):
    """The content's size as the X server has it (the window manager's frame is not part of it)."""
    try:
        return x11.window_geometry(window)[1]
    except DriverError:
        return None


def describe(size):
    return "%d x %d" % size if size else "unknown (window gone)"


def expect_size_after(checks, window, what, request=None):
    """Asks the window manager for something, gives it time to act, and checks the content's size.
    A window manager that imposes a size anyway (openbox puts a window full screen whatever its
    hints say) is answered by the program taking its size back; a sanitizer build on a busy machine
    can take longer over that than the window manager takes to act, so the size is looked at again
    until SIZE_BACK_TIMEOUT_SECONDS have passed."""
    if request:
        x11.ask_window_manager(window, *request)
    time.sleep(1.5)
    deadline = time.monotonic() + SIZE_BACK_TIMEOUT_SECONDS
    size = content_size(window)
    while size is not None and size != screen.WINDOW_SIZE and time.monotonic() < deadline:
        time.sleep(0.1)
        size = content_size(window)
    checks.check(size == screen.WINDOW_SIZE, "content is %s after %s" % (describe(size), what))


def size_hints_fixed(window, size):
    hints = x11.window_property(window, "WM_NORMAL_HINTS")
    return ("minimum size: %d by %d" % size) in hints and ("maximum size: %d by %d" % size) in hints, hints


def check_first_window(checks, window, shot_path):
    """The window of a copy started with arguments, as the window manager shows and constrains it."""
    desktop = x11.desktop()
    name = x11.window_name(window)
    checks.check(name == screen.WINDOW_TITLE, "title is %r" % name)

    # The size hints are there by the time the window is shown: minimum = maximum = the content.
    for _ in range(100):
        fixed, hints = size_hints_fixed(window, screen.WINDOW_SIZE)
        if fixed:
            break
        time.sleep(0.1)
    checks.check(fixed, "size hints fix the content at 600 x 400%s"
                 % ("" if fixed else ": " + " ".join(hints.split())))
    protocols = x11.window_property(window, "WM_PROTOCOLS")
    checks.check("WM_DELETE_WINDOW" in protocols, "the close protocol is listed%s"
                 % ("" if "WM_DELETE_WINDOW" in protocols else ": " + protocols.strip()))

    time.sleep(1)  # the window manager places and frames the window
    size = content_size(window)
    checks.check(size == screen.WINDOW_SIZE, "content is %s once placed" % describe(size))

    if desktop != "bare" and not x11.window_manager_supports("_NET_MOVERESIZE_WINDOW"):
        checks.note("moves and resize requests not checked: this window manager takes no requests for "
                    "them from other programs")
    elif desktop != "bare":
        before, _ = x11.window_geometry(window)
        expect_size_after(checks, window, "a move", ("-e", "0,40,60,-1,-1"))
        after, _ = x11.window_geometry(window)
        checks.check(before != after, "the window moved from %s to %s" % (before, after))
        expect_size_after(checks, window, "a resize request", ("-e", "0,-1,-1,900,700"))

    if desktop != "bare":
        actions = x11.window_property(window, "_NET_WM_ALLOWED_ACTIONS")
        if "_NET_WM_ALLOWED_ACTIONS(ATOM)" in actions:
            offered = [action for action in ("_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                                              "_NET_WM_ACTION_MAXIMIZE_VERT") if action in actions]
            checks.check(not offered, "the window manager offers neither resizing nor maximising%s"
                         % (": it offers %s" % ", ".join(offered) if offered else ""))

        if desktop == "weston":
            # weston's X window manager maximises and fills the screen whatever the size hints say,
            # and takes neither the request to leave that state nor a size from the program then.
            checks.note("maximise and full-screen requests not checked: this window manager ignores "
                        "size hints for them")
        else:
            expect_size_after(checks, window, "a maximise request", ("-b", "add,maximized_vert,maximized_horz"))
            x11.ask_window_manager(window, "-b", "remove,maximized_vert,maximized_horz")
            expect_size_after(checks, window, "a full-screen request", ("-b", "add,fullscreen"))
            x11.ask_window_manager(window, "-b", "remove,fullscreen")
            expect_size_after(checks, window, "leaving full screen")

    # XWayland draws no root window; under weston the program's own window is what there is to see.
    try:
        frame = screen.grab_window(window) if desktop == "weston" else screen.desktop_frame()
        checks.check(True, "screenshot in " + frame.save_png(shot_path))
    except DriverError as error:
        checks.check(False, "no screenshot: %s" % error)


def check_close_box_quits(checks, program, window, who):
    """The close box ends a copy promptly, with status 0."""
    program.press_close_box(window)
    status = program.wait_exit(EXIT_TIMEOUT_SECONDS)
    checks.check(status == 0, "%s quits on its close box with status %s"
                 % (who, "(none: still running after %d s)" % EXIT_TIMEOUT_SECONDS if status is None else status))


def check_no_display(checks, launcher, log_path):
    """No display named: one clear sentence and a non-zero status, without hanging, even though an X
    server runs on :0 (the framework would otherwise connect there). Ours is started if none is."""
    server_on_zero = None
    if not os.path.exists("/tmp/.X11-unix/X0") and not os.path.exists("/tmp/.X0-lock"):
        server_on_zero = subprocess.Popen(["Xvfb", ":0", "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            if os.path.exists("/tmp/.X11-unix/X0"):
                break
            time.sleep(0.1)
    try:
        program = launcher.start({"DISPLAY": None, "WAYLAND_DISPLAY": None}, log_path=log_path)
        status = program.wait_exit(NO_DISPLAY_TIMEOUT_SECONDS)
        program.stop()
        message = program.output().strip()
        checks.check(status is not None and status != 0 and "needs a graphical display" in message,
                     "no display named: %r (status %s)"
                     % (message, "(none: still running after %d s)" % NO_DISPLAY_TIMEOUT_SECONDS
                        if status is None else status))
    finally:
        if server_on_zero is not None:
            server_on_zero.terminate()
            server_on_zero.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--wm-delete", required=True, help="zn-send-wm-delete, the bare server's close box")
    parser.add_argument("--out", required=True)
    arguments = parser.parse_args()

    desktop = x11.desktop()
    checks = Checks("[%s] " % desktop)
    shot_dir = os.path.join(arguments.out, "screenshots")
    os.makedirs(shot_dir, exist_ok=True)

    def log(name):
        return os.path.join(arguments.out, "app-shell-%s-%s.log" % (desktop, name))

    # The program as a user starts it: the real hidapi, and on a bare server no one keeping the
    # window-manager atoms alive (the program takes care of them itself).
    launcher = LinuxLauncher(arguments.program, close_tool=arguments.wm_delete)
    first = second = None
    try:
        x11.require_display()

        # 1. Started with arguments (which it must ignore), it shows exactly one window of the
        # right size.
        first = launcher.start(arguments=("--fullscreen", "--some-file", "/nonexistent"), log_path=log("first"))
        windows = first_windows(first)
        checks.check(len(windows) == 1, "one main window (found %d)" % len(windows))
        window = windows[0] if windows else None
        if window:
            check_first_window(checks, window, os.path.join(shot_dir, "app-shell-%s.png" % desktop))

        # 2. A second copy starts its own window while the first one runs.
        second = launcher.start(log_path=log("second"))
        second_windows = first_windows(second)
        checks.check(bool(second_windows), "the second copy has its own window")
        if second_windows:
            time.sleep(1)  # let it reach its message loop, as a user's click on the close box would
            checks.check(len(first.windows_named(screen.WINDOW_TITLE)) == 1,
                         "the first copy's window is unaffected")
            check_close_box_quits(checks, second, second_windows[0], "the second copy")
            checks.check(first.running(), "the first copy still runs after the second one ended")

        # 3. The close box ends the program at once, with status 0.
        if window:
            check_close_box_quits(checks, first, window, "the first copy")

        # 4. No display named.
        if desktop == "bare":
            check_no_display(checks, launcher, log("no-display"))
    except DriverError as error:
        checks.check(False, str(error))
    finally:
        for program in (first, second):
            if program is not None:
                program.stop()

    print("app shell [%s]: %s" % (desktop, "passed" if checks.failures == 0
                                  else "%d failure(s)" % checks.failures))
    return 0 if checks.failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
