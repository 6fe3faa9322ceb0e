"""The Windows program under wine, clicked as a user would, in the X server of the caller (the test
command runs it in a private Xvfb with its own wine prefix; see scripts/build-windows).

Usage: wine_test.py SCENARIO --program EXE --hidapi DLL --image HEX --out DIR --screens DIR

Scenarios:
  window  the program with hidapi's real Windows back end and no meter: the 600 x 400 main window
          with its title and the welcome page; START leads to the connection-problem page (hidapi
          finds no device); Alt+F4, the Windows way to close a window, ends it with status 0.
  update  the program with the simulated Needlecast standing in for hidapi's DLL (full-speed USB
          timing): welcome, START, programming with a rising bar, the up-to-date page, CLOSE with
          status 0, and the simulated flash holds exactly the image.

Each run copies the program and the given DLL into a directory of its own under OUT, as a user's
unpacked package would hold them. Screenshots go to SCREENS/windows-SCENARIO-*.png, beside the Linux
end-to-end ones. Page recognition, the firmware facts and one whole update come from
tools/driver.py.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import driver  # noqa: E402


def windows_path(path):
    """The path as the program sees it: wine maps the root of the file system to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineProgram:
    """One run of the .exe under wine, with what driver.complete_update asks of a running program:
    wait_for_window, wait_for, page, click_centre, check_running, wait_exit. The X server and the wine
    prefix are the caller's (DISPLAY, WINEPREFIX)."""

    def __init__(self, program, environment, log_path):
        if not os.environ.get("DISPLAY"):
            raise driver.DriverError("no X display: run under xvfb-run")
        merged = dict(os.environ)
        merged.update(environment)
        merged.setdefault("WINEDEBUG", "-all")
        self.log = open(log_path, "wb")
        # Its own process group, so that stopping it also stops whatever wine started for it.
        self.process = subprocess.Popen(["wine", program], env=merged, stdout=self.log,
                                        stderr=subprocess.STDOUT, cwd=os.path.dirname(program),
                                        start_new_session=True)
        self.window = None
        self.origin = (0, 0)
        self.size = None
        self.exit_status = None

    # -- windows --

    def find_window(self):
        # The private X server holds only this program's windows: the title is enough.
        output = driver.run(["xdotool", "search", "--onlyvisible", "--name",
                             "^%s$" % driver.WINDOW_TITLE], check=False).decode()
        windows = output.split()
        return windows[0] if len(windows) == 1 else None

    def wait_for_window(self, timeout=90):
        """Waits until one visible window carries the title (the first start of a wine prefix may
        take a while) and notes where it is."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.check_running()
            window = self.find_window()
            if window is not None:
                self.window = window
                shell = driver.run(["xdotool", "getwindowgeometry", "--shell", window]).decode()
                values = dict(line.split("=", 1) for line in shell.split() if "=" in line)
                self.origin = (int(values["X"]), int(values["Y"]))
                self.size = (int(values["WIDTH"]), int(values["HEIGHT"]))
                return window
            time.sleep(0.25)
        raise driver.DriverError("the main window did not appear within %d s" % timeout)

    # -- input --

    def click(self, x, y):
        driver.run(["xdotool", "mousemove", str(self.origin[0] + x), str(self.origin[1] + y), "click", "1"])
        driver.run(["xdotool", "mousemove", "0", "0"])

    def click_centre(self, rect):
        x, y, width, height = rect
        self.click(x + width // 2, y + height // 2)

    def press_alt_f4(self):
        driver.run(["xdotool", "windowfocus", "--sync", self.window])
        driver.run(["xdotool", "key", "alt+F4"])

    # -- screenshots and pages --

    def capture(self):
        for attempt in range(3):
            try:
                return driver.Frame(driver.run(["import", "-silent", "-window", self.window, "-depth", "8",
                                                "ppm:-"], timeout=8))
            except driver.DriverError:
                if attempt == 2:
                    raise
                self.check_running()
                time.sleep(0.5)

    def page(self):
        frame = self.capture()
        page, details = driver.classify(frame)
        return page, details, frame

    def wait_for(self, pages, timeout, poll=0.15):
        if isinstance(pages, str):
            pages = (pages,)
        start = time.monotonic()
        while True:
            self.check_running()
            page, details, frame = self.page()
            if page in pages:
                return page, details, frame, time.monotonic() - start
            if time.monotonic() - start >= timeout:
                raise driver.DriverError("waited %.0f s for %s; the window shows %s %s"
                                         % (timeout, "/".join(pages), page, details))
            time.sleep(poll)

    # -- process --

    def check_running(self):
        status = self.process.poll()
        if status is not None:
            self.exit_status = status
            raise driver.DriverError("the program ended unexpectedly with status %d" % status)

    def wait_exit(self, timeout=30):
        try:
            self.exit_status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return self.exit_status

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()


def prepare(arguments, scenario):
    """A directory holding the program and the DLL beside it; no screenshot of an earlier run stays."""
    directory = os.path.join(arguments.out, scenario)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    program = os.path.join(directory, os.path.basename(arguments.program))
    shutil.copy2(arguments.program, program)
    shutil.copy2(arguments.hidapi, directory)
    os.makedirs(arguments.screens, exist_ok=True)
    prefix = "windows-%s-" % scenario
    for name in os.listdir(arguments.screens):
        if name.startswith(prefix):
            os.remove(os.path.join(arguments.screens, name))

    def shots(name, frame):
        return frame.save_png(os.path.join(arguments.screens, prefix + name + ".png"))

    return directory, program, shots


def scenario_window(arguments, checks):
    directory, program, shots = prepare(arguments, "window")
    updater = WineProgram(program, {}, os.path.join(directory, "program.log"))
    try:
        updater.wait_for_window()
        checks.check(updater.size == driver.WINDOW_SIZE,
                     "the window titled %r is %d x %d" % ((driver.WINDOW_TITLE,) + updater.size))
        page, _, frame, _ = updater.wait_for((driver.WELCOME,), 60)
        print("welcome page: " + shots("1-welcome", frame))
        checks.check(page == driver.WELCOME, "the welcome page shows")

        updater.click_centre(driver.MAIN_BUTTON)
        page, _, frame, seconds = updater.wait_for((driver.CONNECTION_PROBLEM,), 60)
        print("connection-problem page after %.1f s: %s" % (seconds, shots("2-connection-problem", frame)))
        checks.check(page == driver.CONNECTION_PROBLEM,
                     "hidapi's Windows back end finds no meter: the connection-problem page")

        updater.press_alt_f4()
        status = updater.wait_exit(30)
        checks.check(status == 0, "Alt+F4 ends the program with status %s" % status)
    finally:
        updater.stop()


def scenario_update(arguments, checks):
    image = driver.image_facts(arguments.image)
    directory, program, shots = prepare(arguments, "update")
    summary_path = os.path.join(directory, "summary.json")
    environment = {"ZN_SIM_TIMING": "usb", "ZN_SIM_SUMMARY": windows_path(summary_path)}
    updater = WineProgram(program, environment, os.path.join(directory, "program.log"))
    try:
        seen = driver.complete_update(updater, shots)
    finally:
        updater.stop()

    checks.check(updater.size == driver.WINDOW_SIZE, "the main window is %d x %d" % updater.size)
    checks.check(seen["pages"] == [driver.WELCOME, driver.CONNECTING, driver.PROGRAMMING, driver.UP_TO_DATE],
                 "pages in order: %s" % " -> ".join(seen["pages"]))
    fractions = [value for value in seen["progress"] if value is not None]
    one_pixel = 1.0 / 473
    falls = [(a, b) for a, b in zip(fractions, fractions[1:]) if b < a - one_pixel]
    checks.check(len(fractions) >= 3 and not falls,
                 "the bar only rises: %d readings%s" % (len(fractions), ", falls %s" % falls[:3] if falls else ""))
    checks.check(seen["exitStatus"] == 0, "CLOSE quits with status %s" % seen["exitStatus"])
    print("update took %.1f s from START to the up-to-date page" % seen["seconds"])

    summary = driver.read_summary(summary_path)
    checks.check(summary.get("simulated") is True, "the summary says the device was simulated")
    expected_runs = [["checkDevice", 1], ["erase", 1], ["program", image["programFrames"]], ["finish", 1]]
    checks.check(summary.get("commandRuns") == expected_runs,
                 "frames in order %s, expected %s" % (summary.get("commandRuns"), expected_runs))
    checks.check(summary.get("frames", {}).get("invalid") == 0 and summary.get("errorCount") == 0,
                 "no invalid frames and no device errors: %s" % summary.get("errors"))
    checks.check(summary.get("finished") is True, "the device was told to start its new firmware")
    checks.check(summary.get("flashDigest") == image["digest"],
                 "flash digest %s, image digest %s" % (summary.get("flashDigest"), image["digest"]))
    checks.check(summary.get("dataBytesWritten") == image["dataBytes"],
                 "%s data bytes written; the image holds %d" % (summary.get("dataBytesWritten"), image["dataBytes"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=("window", "update"))
    parser.add_argument("--program", required=True)
    parser.add_argument("--hidapi", required=True, help="the DLL put beside the program")
    parser.add_argument("--image", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--screens", required=True)
    arguments = parser.parse_args()

    checks = driver.Checks()
    try:
        {"window": scenario_window, "update": scenario_update}[arguments.scenario](arguments, checks)
    except driver.DriverError as error:
        checks.check(False, str(error))
    print("%s: %s" % (arguments.scenario, "passed" if checks.failures == 0 else "%d check(s) failed" % checks.failures))
    return 0 if checks.failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
