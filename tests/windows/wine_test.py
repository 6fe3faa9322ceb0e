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
end-to-end ones. The program runs, its pages are recognised, the firmware facts are read and one whole
update is made by the driver package (tools/zndriver), as in the Linux end-to-end tests.
"""

import argparse
import os
import shutil
import sys

from zndriver import DriverError, firmware, screen, x11
from zndriver.checks import Checks, check_flash, check_update_run
from zndriver.program import WineLauncher
from zndriver.update import complete_update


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
    updater = WineLauncher(program).start(log_path=os.path.join(directory, "program.log"))
    try:
        updater.wait_for_window()
        checks.check(updater.size == screen.WINDOW_SIZE,
                     "the window titled %r is %d x %d" % ((screen.WINDOW_TITLE,) + updater.size))
        page, _, frame, _ = updater.wait_for((screen.WELCOME,), 60)
        print("welcome page: " + shots("1-welcome", frame))
        checks.check(page == screen.WELCOME, "the welcome page shows")

        updater.click_centre(screen.MAIN_BUTTON)
        page, _, frame, seconds = updater.wait_for((screen.CONNECTION_PROBLEM,), 60)
        print("connection-problem page after %.1f s: %s" % (seconds, shots("2-connection-problem", frame)))
        checks.check(page == screen.CONNECTION_PROBLEM,
                     "hidapi's Windows back end finds no meter: the connection-problem page")

        # Alt+F4, once the window has the focus.
        updater.press_key("alt+F4", wait_for_focus=True)
        status = updater.wait_exit(30)
        checks.check(status == 0, "Alt+F4 ends the program with status %s" % status)
    finally:
        updater.stop()


def scenario_update(arguments, checks):
    image = firmware.image_facts(arguments.image)
    directory, program, shots = prepare(arguments, "update")
    summary_path = os.path.join(directory, "summary.json")
    launcher = WineLauncher(program)
    updater = launcher.start({"ZN_SIM_TIMING": "usb", "ZN_SIM_SUMMARY": launcher.host_path(summary_path)},
                             log_path=os.path.join(directory, "program.log"))
    try:
        seen = complete_update(updater, shots)
    finally:
        updater.stop()

    checks.check(updater.size == screen.WINDOW_SIZE, "the main window is %d x %d" % updater.size)
    check_update_run(checks, seen)
    print("update took %.1f s from START to the up-to-date page" % seen["seconds"])
    check_flash(checks, firmware.read_summary(summary_path), image)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=("window", "update"))
    parser.add_argument("--program", required=True)
    parser.add_argument("--hidapi", required=True, help="the DLL put beside the program")
    parser.add_argument("--image", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--screens", required=True)
    arguments = parser.parse_args()

    checks = Checks()
    try:
        x11.require_display()
        {"window": scenario_window, "update": scenario_update}[arguments.scenario](arguments, checks)
    except DriverError as error:
        checks.check(False, str(error))
    print("%s: %s" % (arguments.scenario, "passed" if checks.failures == 0 else "%d check(s) failed" % checks.failures))
    return 0 if checks.failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
