"""The command-line updater against the simulated Needlecast (preloaded in place of hidapi), run as a
script or a person runs it: through a pipe, on a pseudo-terminal, interrupted, without a meter,
with a meter that misbehaves or that this user may not open. No X server is involved.

Usage: cli_test.py SCENARIO --cli PROGRAM --simulator LIB --changelog TXT --image HEX --out DIR

Scenarios:
  usage      --help, --version, changelog and usage errors, with their exit statuses.
  pipe       a whole update through a pipe: each status once, a line every 10 %, status 0, the
             simulated flash equal to the image; again with a reader that goes away after the first
             line (the update still completes); --quiet prints the error alone.
  terminal   the same on a pseudo-terminal: the bar redrawn in place, within the terminal's width.
  interrupt  SIGTERM before the restart leaves the meter in its main firmware; SIGINT while
             programming leaves it in its bootloader, says so, and exits with 130; a second run
             (a new process, with --json) then completes the update straight from the bootloader.
  nometer    no meter: status 3 at once, and after --wait SECONDS; a meter plugged in during
             --wait SECONDS is found.
  vanish     the meter leaves the bus while it is programmed: status 5, named as unplugged.
  silent     the bootloader never answers: status 5, named as no response.
  denied     the meter is listed but refused at open: status 4 with the udev fix; list says so.
  list       list in each mode, as text and JSON, and with no meter.
"""

import argparse
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean

FRAMES_IN_IMAGE = 13390  # program frames: two records each


class Failure(Exception):
    pass


def check(condition, message, *details):
    if not condition:
        raise Failure(message + "".join("\n--- " + str(detail) for detail in details))


class Cli:
    """Runs the program with the simulator preloaded, each run with a summary file of its own."""

    def __init__(self, arguments):
        self.program = arguments.cli
        self.simulator = arguments.simulator
        self.out = arguments.out
        self.runs = 0
        os.makedirs(self.out, exist_ok=True)
        with open(arguments.image, "rb") as image:
            text = image.read()
        digest = ctypes.create_string_buffer(17)
        ctypes.CDLL(self.simulator).zn_sim_image_digest(text, ctypes.c_size_t(len(text)), digest)
        self.image_digest = digest.value.decode()

    def environment(self, simulator_options):
        self.runs += 1
        summary = os.path.join(self.out, "run%d-summary.json" % self.runs)
        if os.path.exists(summary):
            os.remove(summary)
        environment = {key: value for key, value in os.environ.items() if not key.startswith("ZN_SIM_")}
        environment.update({"LD_PRELOAD": self.simulator, "ZN_SIM_TIMING": "instant", "ZN_SIM_SUMMARY": summary})
        environment.update(simulator_options)
        return environment, summary

    def run(self, arguments, simulator_options=None, timeout=120):
        """Runs to the end through pipes: (status, stdout, stderr, summary path, seconds taken)."""
        environment, summary = self.environment(simulator_options or {})
        started = time.monotonic()
        result = subprocess.run([self.program] + arguments, env=environment, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=timeout)
        taken = time.monotonic() - started
        self.log(arguments, simulator_options, result.returncode, result.stdout, result.stderr)
        return result.returncode, result.stdout.decode(), result.stderr.decode(), summary, taken

    def start(self, arguments, simulator_options=None):
        """Starts it with its output read line by line: (process, summary path)."""
        environment, summary = self.environment(simulator_options or {})
        process = subprocess.Popen([self.program] + arguments, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return process, summary

    def on_terminal(self, arguments, simulator_options=None, columns=100, timeout=120):
        """Runs it on a pseudo-terminal of the given width (script(1)): (status, what it showed)."""
        environment, summary = self.environment(simulator_options or {})
        # The simulator takes itself out of LD_PRELOAD as it loads, so it is named for the program
        # alone, inside the terminal, rather than for script and its shell.
        preload = environment.pop("LD_PRELOAD")
        command = "stty cols %d rows 40; exec env LD_PRELOAD='%s' '%s' %s" % (
            columns, preload, self.program, " ".join(arguments))
        result = subprocess.run(["script", "-qec", command, "/dev/null"], env=environment,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        self.log(arguments, simulator_options, result.returncode, result.stdout, b"(on the terminal)")
        return result.returncode, result.stdout.decode(), summary

    def log(self, arguments, options, status, out, error):
        with open(os.path.join(self.out, "run%d.log" % self.runs), "wb") as log:
            log.write(("%s %s\noptions: %s\nstatus: %d\n--- stdout\n" % (
                self.program, " ".join(arguments), options, status)).encode())
            log.write(out)
            log.write(b"\n--- stderr\n")
            log.write(error)


def read_summary(path):
    with open(path) as summary:
        return json.load(summary)


def check_flash_is_image(cli, summary_path, restarts):
    summary = read_summary(summary_path)
    check(summary["finished"], "the meter did not take the finish command", summary)
    check(summary["flashDigest"] == cli.image_digest,
          "the flash is not the image: %s, expected %s" % (summary["flashDigest"], cli.image_digest))
    check(summary["errorCount"] == 0, "the meter found errors", summary["errors"])
    check(summary["restartReports"] == restarts,
          "%d restart reports, expected %d" % (summary["restartReports"], restarts))
    check(summary["frames"]["program"] >= FRAMES_IN_IMAGE, "too few program frames", summary["frames"])
    return summary


def without_repeats(lines):
    return all(first != second for first, second in zip(lines, lines[1:]))


# --- scenarios ----------------------------------------------------------------------------------
def scenario_usage(cli, arguments):
    status, out, error, _, _ = cli.run(["--help"])
    check(status == 0 and error == "", "--help: status %d" % status, error)
    for word in ("update", "list", "changelog", "--wait SECONDS", "--quiet", "--json"):
        check(word in out, "--help does not mention " + word, out)
    statuses = {int(number) for number in re.findall(r"^\s+(\d+)  ", out, re.MULTILINE)}
    check(statuses == {0, 1, 2, 3, 4, 5, 130}, "--help lists exit statuses %s" % sorted(statuses), out)

    status, out, _, _, _ = cli.run(["--version"])
    check(status == 0 and out == "zn-needlecast-cli 1.0.0\nfirmware carried: 0.54\n", "--version", out)

    with open(arguments.changelog, "rb") as changelog:
        expected = changelog.read().decode().replace("\r\n", "\n")
    status, out, _, _, _ = cli.run(["changelog"])
    check(status == 0 and out.rstrip("\n") == expected.rstrip("\n"), "changelog differs from the carried one", out)

    for bad in ([], ["upgrade"], ["update", "--bogus"], ["update", "--wait", "soon"], ["changelog", "--json"]):
        status, out, error, _, _ = cli.run(bad)
        check(status == 2, "%s: status %d, expected 2 (usage error)" % (bad, status))
        check(out == "" and error.startswith("zn-needlecast-cli: ") and "--help" in error,
              "%s: a usage error goes to stderr with a hint" % bad, out, error)


def scenario_pipe(cli, arguments):
    status, out, error, summary, _ = cli.run(["update"])
    check(status == 0, "status %d" % status, out, error)
    check(error == "", "nothing on stderr", error)
    check("\r" not in out, "no carriage returns into a pipe", repr(out[:300]))
    lines = out.splitlines()
    check(without_repeats(lines), "a line repeated", out)
    statuses = [line for line in lines if line in (
        "Satring bootloader...", "Checking device...", "Erasing...", "Programming...")]
    check(statuses[-1] == "Programming..." and "Satring bootloader..." in statuses,
          "status lines missing or out of order", out)
    progress = [int(m.group(1)) for m in (re.match(r"Programming: (\d+) % \(", line) for line in lines) if m]
    check(len(progress) == 10 and [p // 10 for p in progress] == list(range(1, 11)) and progress[-1] == 100,
          "expected one progress line per 10 %%, got %s" % progress, out)
    check(lines[-1] == "The meter is up to date: firmware 0.54 was written and started.", "last line", out)
    check_flash_is_image(cli, summary, restarts=1)

    # A reader that goes away (| head -1) must not end the update half-way: writes to the closed
    # pipe fail, and the update goes on to the end.
    process, summary = cli.start(["update"])
    first = process.stdout.readline()
    process.stdout.close()
    status = process.wait(timeout=120)
    error = process.stderr.read().decode()
    check(first.startswith(b"Updating the meter"), "first line", first)
    check(status == 0, "with its reader gone: status %d" % status, error)
    check_flash_is_image(cli, summary, restarts=1)

    # Quiet: the error alone (that nothing at all is printed when it goes well is the reporter's
    # unit test).
    status, out, error, _, _ = cli.run(["update", "--quiet"], {"ZN_SIM_FAULT": "absent"})
    check(status == 3 and out == "" and error.startswith("zn-needlecast-cli: No meter is connected")
          and len(error.splitlines()) == 1, "--quiet without a meter (status %d)" % status, out, error)


def scenario_terminal(cli, arguments):
    columns = 100
    status, shown, summary = cli.on_terminal(["update"], columns=columns)
    check(status == 0, "status %d" % status, shown)
    check_flash_is_image(cli, summary, restarts=1)

    # The terminal turns each line end into CR LF; every other CR redraws the bar in place.
    redraws = shown.replace("\r\n", "\n").split("\r")
    bars = [piece for piece in redraws if piece.startswith("[")]
    check(len(bars) >= 20, "the bar was drawn %d times" % len(bars), shown[:2000])
    for piece in redraws:
        for line in piece.split("\n"):
            check(len(line) < columns, "a line of %d characters on a %d-column terminal" % (len(line), columns), line)
    last_bar = bars[-1].split("\n")[0].rstrip()
    check(re.match(r"\[#+\] 100 %  26,779/26,779 records +[\d,]+/s +0:00 left$", last_bar), "last bar", last_bar)
    check("Programming..." in shown and "Satring bootloader..." in shown, "status lines", shown[:2000])
    check(shown.rstrip("\r\n").endswith("The meter is up to date: firmware 0.54 was written and started."),
          "closing line", shown[-500:])
    check(shown.index("Programming...") < shown.index("\r["), "the bar comes below the programming line", shown[:800])
    fill = [len(re.match(r"\[(#*)", bar).group(1)) for bar in bars]
    check(fill == sorted(fill), "the bar went backwards", fill)


def read_events(process, until, timeout=60):
    """Reads JSON events until one satisfies until (returned) or the output ends (None)."""
    deadline = time.monotonic() + timeout
    events = []
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            return None, events
        event = json.loads(line)
        events.append(event)
        if until(event):
            return event, events
    return None, events


def stop_with(process, signal_number):
    process.send_signal(signal_number)
    try:
        out, error = process.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        raise Failure("the program did not stop within 10 s of the signal")
    return process.returncode, out.decode(), error.decode()


def meter_state(cli, name):
    """The simulator's state file for a meter that lives on from one run to the next: its mode,
    flash and unread answers, as the run before left them (a fresh file each time)."""
    path = os.path.join(cli.out, name + "-meter.json")
    if os.path.exists(path):
        os.remove(path)
    return {"ZN_SIM_STATE": path}


def scenario_interrupt(cli, arguments):
    # SIGTERM as soon as the meter is found: before the restart report, nothing has changed.
    process, summary = cli.start(["update", "--json"])
    found, events = read_events(process, lambda event: event["event"] == "meter")
    check(found is not None, "no meter event", events)
    status, out, error = stop_with(process, signal.SIGTERM)
    check(status == 130, "SIGTERM: status %d, expected 130" % status, out, error)
    end = json.loads(out.splitlines()[-1])
    check(end["result"] == "interrupted" and "still runs its main firmware" in end["message"],
          "SIGTERM before the restart", end)
    state = read_summary(summary)
    check(state["mode"] == "main" and state["restartReports"] == 0 and state["frames"]["erase"] == 0,
          "the meter was touched", state)

    # SIGINT (Ctrl-C) at 20 % of programming, on a meter that the next run finds as this one left it.
    meter = meter_state(cli, "interrupted")
    process, summary = cli.start(["update", "--json"], meter)
    reached, events = read_events(process, lambda event: event.get("percent", 0) >= 20, timeout=90)
    check(reached is not None, "programming never reached 20 %", events[-3:])
    status, out, error = stop_with(process, signal.SIGINT)
    check(status == 130, "SIGINT: status %d, expected 130" % status, out, error)
    end = json.loads(out.splitlines()[-1])
    check(end["result"] == "interrupted" and end["exitStatus"] == 130, "end event", end)
    check("left in its bootloader" in end["message"] and "update' again" in end["message"],
          "the message must say where the meter was left and what completes the update", end["message"])
    state = read_summary(summary)
    check(state["mode"] == "bootloader" and not state["finished"], "after SIGINT", state)
    check(0 < state["frames"]["program"] < FRAMES_IN_IMAGE, "program frames %d" % state["frames"]["program"])

    # A new process completes it, straight from the bootloader.
    status, out, error, summary, _ = cli.run(["update", "--json"], meter)
    check(status == 0, "second run: status %d" % status, out, error)
    events = [json.loads(line) for line in out.splitlines()]
    names = [event["event"] for event in events]
    check(names[0] == "start" and names[1] == "meter" and names[-1] == "end", "event order", names)
    check(events[1]["mode"] == "bootloader", "the second run must find the meter in its bootloader", events[1])
    check("bootloader" in (read_summary(summary).get("carriedOver") or ""), "the meter carried over",
          read_summary(summary).get("carriedOver"))
    percents = [event["percent"] for event in events if event["event"] == "progress"]
    check(percents == sorted(set(percents)) and percents[-1] == 100, "progress events", percents)
    check(events[-1]["result"] == "updated" and events[-1]["exitStatus"] == 0, "end event", events[-1])
    check_flash_is_image(cli, summary, restarts=0)


def scenario_nometer(cli, arguments):
    status, out, error, _, taken = cli.run(["update"], {"ZN_SIM_FAULT": "absent"})
    check(status == 3, "status %d, expected 3" % status, out, error)
    check("No meter is connected" in error and taken < 5, "at once, on stderr (%.1f s)" % taken, error)

    status, out, error, _, taken = cli.run(["update", "--wait", "2"], {"ZN_SIM_FAULT": "absent"})
    check(status == 3, "--wait 2: status %d, expected 3" % status, out, error)
    check("waiting up to 2 s" in out and "within 2 s" in error, "--wait 2 messages", out, error)
    check(2.0 <= taken < 10, "--wait 2 took %.1f s" % taken)

    status, out, error, _, _ = cli.run(["update", "--json"], {"ZN_SIM_FAULT": "absent"})
    end = json.loads(out.splitlines()[-1])
    check(status == 3 and end["result"] == "no-meter" and end["exitStatus"] == 3, "JSON end", out)

    # A meter plugged in 1.5 s after the start is found within --wait, and updating begins.
    process, _ = cli.start(["update", "--wait", "20", "--json"], {"ZN_SIM_PLUG_IN_MS": "1500"})
    started = time.monotonic()
    found, events = read_events(process, lambda event: event["event"] == "meter")
    taken = time.monotonic() - started
    status, out, error = stop_with(process, signal.SIGINT)
    check(found is not None and events[1]["event"] == "waiting" and events[1]["seconds"] == 20,
          "waited for the meter and found it", events)
    check(1.4 <= taken < 10, "found %.1f s after the start" % taken)
    check(status == 130, "stopped with Ctrl-C: status %d" % status, out, error)


def scenario_vanish(cli, arguments):
    status, out, error, summary, taken = cli.run(["update"], {"ZN_SIM_FAULT": "vanish", "ZN_SIM_VANISH_AFTER": "2000"})
    check(status == 5, "status %d, expected 5" % status, out, error)
    check("unplugged" in error, "the meter must be named as unplugged", error)
    state = read_summary(summary)
    check(state["mode"] == "vanished" and not state["finished"], "summary", state)
    check(taken < 60, "took %.1f s" % taken)


def scenario_silent(cli, arguments):
    status, out, error, summary, _ = cli.run(["update"], {"ZN_SIM_FAULT": "silent"})
    check(status == 5, "status %d, expected 5" % status, out, error)
    check("There was no response from device" in out and "stopped answering" in error, "messages", out, error)
    check("firmware was not erased" in error, "nothing was erased", error)


def scenario_denied(cli, arguments):
    for options in ({"ZN_SIM_FAULT": "denied"}, {"ZN_SIM_FAULT": "denied,bootloader"}):
        status, out, error, summary, taken = cli.run(["update"], options)
        check(status == 4, "%s: status %d, expected 4" % (options, status), out, error)
        check("this user may not open it" in error and "Permission denied" in error, "names the refusal", error)
        for fix in ("sudo cmake --install build --component udev", "70-zn-needlecast.rules",
                    "sudo udevadm control --reload-rules",
                    "sudo udevadm trigger --subsystem-match=hidraw --action=change", "package"):
            check(fix in error, "the fix must include: " + fix, error)
        check(taken < 5, "at once (%.1f s)" % taken)
        check(read_summary(summary)["restartReports"] == 0, "nothing sent")

    status, out, error, _, _ = cli.run(["list"], {"ZN_SIM_FAULT": "denied"})
    check(status == 0 and "permission denied" in out and "udev" in error, "list of a refused meter", out, error)
    status, out, _, _, _ = cli.run(["list", "--json"], {"ZN_SIM_FAULT": "denied"})
    check(json.loads(out)["access"] == "permission-denied", "list --json", out)


def scenario_list(cli, arguments):
    cases = [
        ({}, "main firmware (04d8:f0a0)", "zn-hidsim:04d8:f0a0", "main"),
        ({"ZN_SIM_FAULT": "bootloader"}, "bootloader (04d8:f0a1)", "zn-hidsim:04d8:f0a1", "bootloader"),
    ]
    for options, mode_text, path, mode_key in cases:
        status, out, error, summary, _ = cli.run(["list"], options)
        check(status == 0 and error == "", "list %s: status %d" % (options, status), out, error)
        check(out.startswith("1 meter connected:\n") and mode_text in out and path in out
              and "this user may open it" in out, "list %s" % options, out)
        status, out, _, _, _ = cli.run(["list", "--json"], options)
        meter = json.loads(out)
        check(status == 0 and meter["mode"] == mode_key and meter["path"] == path and meter["access"] == "openable",
              "list --json %s" % options, out)
        check(read_summary(summary)["restartReports"] == 0, "list sent something")

    status, out, error, _, _ = cli.run(["list"], {"ZN_SIM_FAULT": "absent"})
    check(status == 3 and out == "" and "No meter is connected" in error, "list without a meter", out, error)
    status, out, error, _, _ = cli.run(["list", "--quiet"])
    check(status == 0 and out == "" and error == "", "list --quiet with a meter", out, error)


SCENARIOS = {name[len("scenario_"):]: function for name, function in globals().items()
             if name.startswith("scenario_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    for option in ("--cli", "--simulator", "--changelog", "--image", "--out"):
        parser.add_argument(option, required=True)
    arguments = parser.parse_args()
    cli = Cli(arguments)
    try:
        SCENARIOS[arguments.scenario](cli, arguments)
    except Failure as failure:
        print("FAIL: %s (logs in %s)" % (failure, arguments.out))
        return 1
    print("PASS: %s (%d runs; logs in %s)" % (arguments.scenario, cli.runs, arguments.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
