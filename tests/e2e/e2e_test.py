"""End-to-end tests of the Release program against the simulated Needlecast, clicked as a user would.

Usage: e2e_test.py SCENARIO --program P --simulator LIB --wm-delete TOOL --image HEX --out DIR
                   [--cli CLI --meter ZN_SIM_METER]

Scenarios:
  update     a whole update with USB timing: welcome, START, Connecting..., programming with a rising
             bar, the up-to-date page, CLOSE with status 0; the simulated flash equals the image and
             every command went to the device the expected number of times.
  retry      no device in main-firmware mode but one waiting in its bootloader: the error page with
             RETRY about 4 s after START; RETRY programs the device up to the up-to-date page.
  changelog  SHOW CHANGELOG opens exactly one window, a second click adds none, Escape closes it,
             its close box closes it without ending the program, and quitting with it open is clean.
  quit       the close box while programming ends the program promptly with status 0; the device
             is left in its bootloader with a partial image, no errors, and the answer to the last
             frame waiting in it (each frame takes it 20 ms). Started again on that meter (its
             state carried over by the simulator's state file): START, the error page, RETRY, a
             whole update to an exact image, the up-to-date page and CLOSE with status 0.
  busy       the window and the command line on one meter (the simulator's meter process, seen by
             both). The window programs; the command line's update meanwhile sends the meter
             nothing, names the window's process and exits with 6; the window ends up to date with
             the exact image. Then the other way round: while the command line programs, the window
             sends nothing and shows its error page, START and RETRY alike.
  demo       scripts/demo (instant device timing) succeeds under its own X server, saves its
             screenshots and says in every summary line that the device was simulated.
  keys       the keyboard alone (instant device timing): Tab marks SHOW CHANGELOG, space opens the
             changelog and Escape closes it, the focus comes back to START; Return held down
             presses START once and nothing on the pages that follow; Enter on the keypad presses
             CLOSE with status 0; the simulated flash equals the image.

Screenshots of every page go to OUT/screens/SCENARIO-*.png.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

from zndriver import DriverError, firmware, screen, x11
from zndriver.checks import Checks, check_flash, check_update_run
from zndriver.meter import SharedMeter
from zndriver.program import LinuxLauncher
from zndriver.update import complete_update


def screens_prefix(scenario):
    """Screenshots of a scenario carry its name, and the desktop's where a window manager runs."""
    return scenario if x11.desktop() == "bare" else "%s-%s" % (scenario, x11.desktop())


def start(arguments, scenario, simulator_env, run=None):
    """Starts one run of the program for a scenario, with the simulator's settings simulator_env.
    The first run of a scenario (run None) removes what an earlier test left of it; a scenario that
    starts the program again names each further run, which gets a summary and a log of its own.
    Returns the program and the path of its simulator summary."""
    screens = os.path.join(arguments.out, "screens")
    os.makedirs(screens, exist_ok=True)
    if run is None:
        earlier = re.compile(re.escape(screens_prefix(scenario)) + r"-\d")
        for name in os.listdir(screens):
            if earlier.match(name):
                os.remove(os.path.join(screens, name))  # no screenshot of an earlier run stays behind
    base = os.path.join(arguments.out, screens_prefix(scenario) + ("-" + run if run else ""))
    summary = base + "-summary.json"
    if os.path.exists(summary):
        os.remove(summary)
    environment = dict(simulator_env)
    environment["ZN_SIM_SUMMARY"] = summary
    x11.require_display()
    launcher = LinuxLauncher(arguments.program, simulator=arguments.simulator,
                             close_tool=arguments.wm_delete, hold_atoms=True)
    return launcher.start(environment, log_path=base + "-program.log"), summary


def shooter(arguments, scenario):
    """Saves a page's screenshot; under a window manager also the whole screen beside it, the
    decorated window as the user sees it."""
    def shots(name, frame):
        base = os.path.join(arguments.out, "screens", "%s-%s" % (screens_prefix(scenario), name))
        if x11.desktop() != "bare":
            whole = screen.desktop_frame()
            if whole is not None:
                whole.save_png(base + "-screen.png")
        return frame.save_png(base + ".png")
    return shots


def scenario_update(arguments, checks):
    image = firmware.image_facts(arguments.image)
    updater, summary_path = start(arguments, "update", {"ZN_SIM_TIMING": "usb"})
    try:
        seen = complete_update(updater, shooter(arguments, "update"))
    finally:
        updater.stop()

    check_update_run(checks, seen)
    checks.check(seen["firstShot"] is not None and seen["laterShot"] is not None,
                 "two screenshots of the bar, at %s and %s" % (seen["firstShot"], seen["laterShot"]))
    print("update took %.1f s from START to the up-to-date page" % seen["seconds"])
    summary = firmware.read_summary(summary_path)
    checks.check(summary.get("restartReports") == 1,
                 "one restart report to the main firmware (%s)" % summary.get("restartReports"))
    check_flash(checks, summary, image)


def scenario_retry(arguments, checks):
    image = firmware.image_facts(arguments.image)
    shots = shooter(arguments, "retry")
    updater, summary_path = start(arguments, "retry",
                                  {"ZN_SIM_TIMING": "instant", "ZN_SIM_FAULT": "bootloader"})
    try:
        updater.wait_for_window()
        updater.wait_for(screen.WELCOME, 60)
        clicked = time.monotonic()
        updater.click_centre(screen.MAIN_BUTTON)
        page, _, frame, _ = updater.wait_for((screen.CONNECTING, screen.CONNECTION_PROBLEM), 30)
        if page == screen.CONNECTING:
            print("connecting page: " + shots("1-connecting", frame))
            page, _, frame, _ = updater.wait_for((screen.CONNECTION_PROBLEM, screen.PROGRAMMING,
                                                  screen.UP_TO_DATE, screen.WELCOME), 60)
        seconds = time.monotonic() - clicked
        print("%s page after %.1f s: %s" % (page, seconds, shots("2-connection-problem", frame)))
        checks.check(page == screen.CONNECTION_PROBLEM, "the error page follows a missing device")
        # The worker waits 2 s before it looks, then counts 40 polls of 50 ms: about 4 s. Timers
        # never fire early; a loaded machine and the polling of screenshots only add time.
        checks.check(3.5 <= seconds <= 15.0, "error page %.1f s after START (about 4 s)" % seconds)

        if page == screen.CONNECTION_PROBLEM:
            retry_to_up_to_date(updater, checks, shots, "3-programming", "4-up-to-date")
    finally:
        updater.stop()
    if checks.failures == 0:
        check_flash(checks, firmware.read_summary(summary_path), image)


def run_cli(arguments, meter, command, **popen):
    """The command-line updater on the shared meter: a Popen, its output through pipes."""
    environment = {key: value for key, value in os.environ.items() if not key.startswith("ZN_SIM_")}
    environment.update(meter.client_options())
    environment["LD_PRELOAD"] = arguments.simulator
    return subprocess.Popen([arguments.cli] + command, env=environment, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


def scenario_busy(arguments, checks):
    image = firmware.image_facts(arguments.image)
    shots = shooter(arguments, "busy")
    # Each program frame takes the meter 2 ms, so that either program's update lasts long enough for
    # the other one to try.
    with SharedMeter(arguments.meter, os.path.join(arguments.out, screens_prefix("busy") + "-meter.json"),
                     {"ZN_SIM_PROGRAM_MS": "2"}) as meter:
        updater, _ = start(arguments, "busy", meter.client_options(), run="1-window-first")
        try:
            updater.wait_for_window()
            updater.wait_for(screen.WELCOME, 60)
            updater.click_centre(screen.MAIN_BUTTON)
            deadline = time.monotonic() + 60
            while True:
                page, details, frame = updater.page()
                if page == screen.PROGRAMMING and details["bar"][0] == "fraction" and details["bar"][1] > 0.0:
                    break
                if time.monotonic() > deadline:
                    raise DriverError("the window did not start programming: %s" % page)
                time.sleep(0.2)
            print("the window programs: " + shots("1-window-programs", frame))

            cli = run_cli(arguments, meter, ["update"])
            out, error = cli.communicate(timeout=60)
            holder = "zn-needlecast-updater (process %d)" % updater.pid
            checks.check(cli.returncode == 6, "the command line's update beside the window: status %d, expected 6"
                         % cli.returncode)
            checks.check("is being updated by " + holder in error, "it names the window's process: %r" % error)
            cli_pid = cli.pid

            page, _, frame, _ = updater.wait_for((screen.UP_TO_DATE, screen.CONNECTING), 240)
            print("%s page: %s" % (page, shots("2-window-up-to-date", frame)))
            checks.check(page == screen.UP_TO_DATE, "the window's update ends up to date")
            updater.click_centre(screen.MAIN_BUTTON)
            checks.check(updater.wait_exit(30) == 0, "CLOSE quits with status 0")
        finally:
            updater.stop()

        meter.stop()
        summary = firmware.read_summary(meter.summary_path)
        check_flash(checks, summary, image)
        client = SharedMeter.client(summary, cli_pid)
        checks.check(client is not None and client.get("writes") == 0,
                     "the command line sent the meter nothing: %s" % client)

    # The other way round, on a meter that still runs its old firmware.
    with SharedMeter(arguments.meter, os.path.join(arguments.out, screens_prefix("busy") + "-meter-2.json"),
                     {"ZN_SIM_PROGRAM_MS": "2"}) as meter:
        cli = run_cli(arguments, meter, ["update", "--json"])
        try:
            while True:
                line = cli.stdout.readline()
                if not line:
                    raise DriverError("the command line ended before programming: %s" % cli.stderr.read())
                if json.loads(line).get("stage") == "programming":
                    break
            updater, _ = start(arguments, "busy", meter.client_options(), run="2-cli-first")
            try:
                updater.wait_for_window()
                updater.wait_for(screen.WELCOME, 60)
                updater.click_centre(screen.MAIN_BUTTON)
                page, _, frame, _ = updater.wait_for(screen.CONNECTION_PROBLEM, 30)
                print("the window beside the command line, after START: " + shots("3-window-start", frame))
                # RETRY looks for the meter in its bootloader, where the command line holds it, then
                # once more for its main firmware: the error page again.
                updater.click_centre(screen.MAIN_BUTTON)
                page, _, frame, _ = updater.wait_for((screen.PROGRAMMING, screen.CONNECTING), 30)
                page, _, frame, _ = updater.wait_for(screen.CONNECTION_PROBLEM, 30)
                print("and after RETRY: " + shots("4-window-retry", frame))
                window_pid = updater.pid
                checks.check(cli.poll() is None, "the command line still programmed all the while")
            finally:
                updater.stop()
            out, error = cli.communicate(timeout=240)
            checks.check(cli.returncode == 0, "the command line's update ends with status 0, not %d: %s"
                         % (cli.returncode, error[-300:]))
        finally:
            if cli.poll() is None:
                cli.kill()
                cli.wait()
        summary = meter.stop()
        check_flash(checks, summary, image)
        client = SharedMeter.client(summary, window_pid)
        checks.check(client is not None and client.get("writes") == 0 and client.get("opens", 0) >= 1,
                     "the window tried the meter and sent it nothing: %s" % client)


def retry_to_up_to_date(updater, checks, shots, programming_shot, up_to_date_shot):
    """On the error page: RETRY goes straight to programming, which ends on the up-to-date page, and
    CLOSE quits with status 0."""
    updater.click_centre(screen.MAIN_BUTTON)
    page, _, frame, _ = updater.wait_for((screen.PROGRAMMING, screen.CONNECTING, screen.UP_TO_DATE), 30)
    print("%s page after RETRY: %s" % (page, shots(programming_shot, frame)))
    checks.check(page == screen.PROGRAMMING, "RETRY goes straight to programming, without a new connecting stage")
    page, _, frame, _ = updater.wait_for((screen.UP_TO_DATE, screen.CONNECTING), 240)
    print("%s page: %s" % (page, shots(up_to_date_shot, frame)))
    checks.check(page == screen.UP_TO_DATE, "RETRY programs the device to the up-to-date page")
    updater.click_centre(screen.MAIN_BUTTON)
    status = updater.wait_exit(30)
    checks.check(status == 0, "CLOSE quits with status %s" % status)


def check_changelog_window(checks, updater, window):
    """500 x 350, centred over the main window, kept on top, and offered no other size."""
    (x, y), size = x11.settled_geometry(window)
    (main_x, main_y), _ = x11.settled_geometry(updater.current_window())
    offset = (x - main_x, y - main_y)
    checks.check(size == (500, 350), "the changelog window's content is %d x %d" % size)
    checks.check(abs(offset[0] - 50) <= 1 and abs(offset[1] - 25) <= 1,
                 "it is centred over the main window (offset %d, %d; 50, 25 expected)" % offset)
    if x11.desktop() != "bare":  # on top of what a window manager stacks
        state = x11.window_property(window, "_NET_WM_STATE")
        checks.check("_NET_WM_STATE_ABOVE" in state, "it stays on top: %s" % state.strip())
    hints = x11.window_property(window, "WM_NORMAL_HINTS")
    checks.check("minimum size: 500 by 350" in hints and "maximum size: 500 by 350" in hints,
                 "its size hints fix it at 500 x 350")
    if x11.desktop() not in ("bare", "weston"):
        x11.ask_window_manager(window, "-b", "add,maximized_vert,maximized_horz")
        x11.ask_window_manager(window, "-e", "0,-1,-1,900,700")
        time.sleep(1.5)
        _, size = x11.window_geometry(window)
        checks.check(size == (500, 350), "still 500 x 350 after maximise and resize requests (%d x %d)" % size)


def scenario_changelog(arguments, checks):
    shots = shooter(arguments, "changelog")
    updater, _ = start(arguments, "changelog", {"ZN_SIM_TIMING": "instant"})
    # The part of SHOW CHANGELOG that the open changelog window (500 x 350, centred) leaves visible.
    uncovered = (screen.CHANGELOG_BUTTON[0] + screen.CHANGELOG_BUTTON[2] - 12,
                 screen.CHANGELOG_BUTTON[1] + screen.CHANGELOG_BUTTON[3] - 6)
    try:
        updater.wait_for_window()
        updater.wait_for(screen.WELCOME, 60)

        updater.click_centre(screen.CHANGELOG_BUTTON)
        windows = updater.wait_for_windows(screen.CHANGELOG_TITLE, 1, 20)
        checks.check(len(windows) == 1, "SHOW CHANGELOG opens one window (%d)" % len(windows))
        if windows:
            time.sleep(0.5)  # let it paint its text once before the screenshot
            print("changelog window: " + shots("1-window", updater.capture(screen.CHANGELOG_TITLE)))
            check_changelog_window(checks, updater, windows[0])
            print("the screen with both windows: " + shots("2-screen", updater.capture_screen()))

            updater.click(*uncovered)
            time.sleep(1.0)  # a second window, if any, would show within this time
            again = updater.windows_named(screen.CHANGELOG_TITLE)
            checks.check(len(again) == 1, "a second click opens no second window (%d)" % len(again))

            # Into the text first, as a reader would: the read-only editor passes Escape on.
            updater.click(100, 60, window=windows[0])
            updater.press_key("Escape", windows[0])
            left = updater.wait_for_windows(screen.CHANGELOG_TITLE, 0, 10)
            checks.check(not left, "Escape closes the changelog window, the text having the focus")
            page, _, frame, _ = updater.wait_for(screen.WELCOME, 10)
            print("welcome page after Escape: " + shots("3-welcome-after", frame))

        updater.click_centre(screen.CHANGELOG_BUTTON)
        windows = updater.wait_for_windows(screen.CHANGELOG_TITLE, 1, 20)
        checks.check(len(windows) == 1, "after a close, the next click opens a new window")
        if windows:
            updater.press_close_box(windows[0])
            left = updater.wait_for_windows(screen.CHANGELOG_TITLE, 0, 10)
            checks.check(not left and updater.running(),
                         "its close box closes it and the program keeps running")

        # Quitting with the changelog window open.
        updater.click_centre(screen.CHANGELOG_BUTTON)
        windows = updater.wait_for_windows(screen.CHANGELOG_TITLE, 1, 20)
        updater.press_close_box()
        status = updater.wait_exit(20)
        checks.check(len(windows) == 1 and status == 0,
                     "the main close box with the changelog open quits with status %s" % status)
    finally:
        updater.stop()


def scenario_quit(arguments, checks):
    image = firmware.image_facts(arguments.image)
    shots = shooter(arguments, "quit")
    state_path = os.path.join(arguments.out, screens_prefix("quit") + "-meter.json")
    if os.path.exists(state_path):
        os.remove(state_path)
    # The meter takes 20 ms to write each frame, so that the answer to the frame written last before
    # the close arrives after the program has let go of the device and waits in it.
    updater, summary_path = start(arguments, "quit", {"ZN_SIM_TIMING": "usb", "ZN_SIM_PROGRAM_MS": "20",
                                                      "ZN_SIM_STATE": state_path})
    try:
        updater.wait_for_window()
        updater.wait_for(screen.WELCOME, 60)
        updater.click_centre(screen.MAIN_BUTTON)
        # Programming has begun once two screenshots in a row show a filled bar (one alone could be
        # a repaint caught halfway).
        deadline = time.monotonic() + 120
        filled_before = False
        while True:
            page, details, frame = updater.page()
            filled = page == screen.PROGRAMMING and details["bar"][0] == "fraction" and details["bar"][1] > 0
            if filled and filled_before:
                break
            filled_before = filled
            if time.monotonic() >= deadline:
                raise DriverError("programming never showed progress: %s" % page)
            time.sleep(0.2)
        print("programming page before the close box: " + shots("1-programming", frame))
        pressed = time.monotonic()
        updater.press_close_box()
        status = updater.wait_exit(20)
        seconds = time.monotonic() - pressed
        checks.check(status == 0, "the close box while programming quits with status %s" % status)
        checks.check(seconds < 5.0, "and promptly (%.1f s)" % seconds)
    finally:
        updater.stop()
    # Interrupted mid-image: the device took part of it and was never told to start.
    summary = firmware.read_summary(summary_path)
    programmed = summary.get("frames", {}).get("program", 0)
    checks.check(0 < programmed < image["programFrames"]
                 and summary.get("finished") is False and summary.get("errorCount") == 0,
                 "the device holds a partial image (%d program frames), unfinished, without errors"
                 % programmed)
    try:
        with open(state_path) as state_file:
            left = json.load(state_file)
    except (OSError, ValueError) as error:
        left = {"problem": str(error)}
    checks.check(left.get("mode") == "bootloader" and len(left.get("waitingReports", [])) == 1,
                 "the meter stays in its bootloader with the last answer waiting in it (%s, %d waiting)"
                 % (left.get("mode", left.get("problem")), len(left.get("waitingReports", []))))

    # The user starts the updater again: the meter is still in its bootloader, so START leads to the
    # error page, and RETRY must program it whole before the up-to-date page.
    updater, summary_path = start(arguments, "quit", {"ZN_SIM_TIMING": "instant", "ZN_SIM_STATE": state_path},
                                  run="again")
    try:
        updater.wait_for_window()
        updater.wait_for(screen.WELCOME, 60)
        updater.click_centre(screen.MAIN_BUTTON)
        page, _, frame, _ = updater.wait_for((screen.CONNECTION_PROBLEM, screen.PROGRAMMING,
                                              screen.UP_TO_DATE), 60)
        print("%s page after START again: %s" % (page, shots("2-again-connection-problem", frame)))
        checks.check(page == screen.CONNECTION_PROBLEM, "started again, START leads to the error page")
        if page == screen.CONNECTION_PROBLEM:
            retry_to_up_to_date(updater, checks, shots, "3-again-programming", "4-again-up-to-date")
    finally:
        updater.stop()
    summary = firmware.read_summary(summary_path)
    checks.check("bootloader" in (summary.get("carriedOver") or ""),
                 "the second run found the meter as the first left it (%s)" % summary.get("carriedOver"))
    check_flash(checks, summary, image)


def scenario_keys(arguments, checks):
    image = firmware.image_facts(arguments.image)
    shots = shooter(arguments, "keys")
    updater, summary_path = start(arguments, "keys", {"ZN_SIM_TIMING": "instant"})
    # A key typed within half a second of a page change is taken as meant for the page before and
    # presses nothing; a user reads the page first.
    settle = 0.8
    try:
        updater.wait_for_window()
        updater.wait_for(screen.WELCOME, 60)
        time.sleep(settle)

        x11.press_keys("Tab")
        time.sleep(0.3)
        frame = updater.capture()
        print("welcome page, Tab pressed: " + shots("1-changelog-focused", frame))
        checks.check(screen.focus_marked(frame, screen.CHANGELOG_BUTTON)
                     and not screen.focus_marked(frame, screen.MAIN_BUTTON),
                     "Tab moves the focus to SHOW CHANGELOG, which shows it")

        x11.press_keys("space")
        windows = updater.wait_for_windows(screen.CHANGELOG_TITLE, 1, 20)
        checks.check(len(windows) == 1, "space on SHOW CHANGELOG opens the changelog (%d)" % len(windows))
        if windows:
            time.sleep(0.5)  # let it paint its text once before the screenshot
            print("changelog window: " + shots("2-changelog", updater.capture(screen.CHANGELOG_TITLE)))
            x11.press_keys("Escape")
            left = updater.wait_for_windows(screen.CHANGELOG_TITLE, 0, 10)
            checks.check(not left, "Escape closes the changelog window")
        time.sleep(0.5)
        page, _, frame, _ = updater.wait_for(screen.WELCOME, 10)
        print("welcome page after the changelog: " + shots("3-start-focused", frame))
        checks.check(screen.focus_marked(frame, screen.MAIN_BUTTON)
                     and not screen.focus_marked(frame, screen.CHANGELOG_BUTTON),
                     "the focus is back on START")

        # Return held down from the welcome page to the end of the update: it presses START and
        # nothing on the pages that follow (the X server repeats a held key).
        x11.key_down("Return")
        try:
            page, _, frame, _ = updater.wait_for((screen.CONNECTING, screen.PROGRAMMING, screen.UP_TO_DATE), 30)
            print("%s page after Return: %s" % (page, shots("4-after-return", frame)))
            page, _, frame, _ = updater.wait_for(screen.UP_TO_DATE, 240)
            time.sleep(1.5)
            checks.check(updater.running() and updater.page()[0] == screen.UP_TO_DATE,
                         "Return held through the update does not press CLOSE")
        finally:
            x11.key_up("Return")
        page, _, frame, _ = updater.wait_for(screen.UP_TO_DATE, 10)
        print("up-to-date page: " + shots("5-up-to-date", frame))
        checks.check(screen.focus_marked(frame, screen.MAIN_BUTTON), "the focus is on CLOSE")

        time.sleep(settle)  # a user reads the page before the next key
        x11.press_keys("KP_Enter")
        status = updater.wait_exit(30)
        checks.check(status == 0, "Enter on the keypad presses CLOSE: status %s" % status)
    finally:
        updater.stop()
    if checks.failures == 0:
        check_flash(checks, firmware.read_summary(summary_path), image)


def scenario_demo(arguments, checks):
    environment = dict(os.environ)
    environment["ZN_SIM_TIMING"] = "instant"
    environment.pop("DISPLAY", None)  # the demo brings its own X server
    result = subprocess.run(["bash", arguments.demo, arguments.build], env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=280)
    output = result.stdout.decode(errors="replace")
    print(output)
    checks.check(result.returncode == 0, "the demo exits with status %d" % result.returncode)
    lines = output.splitlines()
    summary_start = next((index for index, line in enumerate(lines) if line.startswith("Summary")), None)
    summary = [line for line in lines[summary_start:] if line.strip()] if summary_start is not None else []
    checks.check(len(summary) >= 5 and all("simulated" in line.lower() for line in summary),
                 "every one of the %d summary lines says the device was simulated" % len(summary))
    screens = [line.rsplit(": ", 1)[1] for line in lines if line.strip().endswith(".png")]
    checks.check(len(screens) >= 4 and all(os.path.isfile(path) for path in screens),
                 "screenshots of %d pages exist" % len(screens))
    checks.check(any("the flash holds exactly the image" in line for line in summary),
                 "the summary checks the flash against the image")


SCENARIOS = {"update": scenario_update, "retry": scenario_retry, "changelog": scenario_changelog,
             "quit": scenario_quit, "demo": scenario_demo, "keys": scenario_keys, "busy": scenario_busy}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--program", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--wm-delete", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--demo", help="scripts/demo, for the demo scenario")
    parser.add_argument("--cli", help="zn-needlecast-cli, for the busy scenario")
    parser.add_argument("--meter", help="the simulator's zn-sim-meter, for the busy scenario")
    parser.add_argument("--build", help="the build tree the demo uses")
    arguments = parser.parse_args()

    checks = Checks()
    try:
        SCENARIOS[arguments.scenario](arguments, checks)
    except DriverError as error:
        checks.check(False, str(error))
    print("%s: %s" % (arguments.scenario, "passed" if checks.failures == 0
                      else "%d failure(s)" % checks.failures))
    return 0 if checks.failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
