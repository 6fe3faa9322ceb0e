"""The command-line updater against the simulated Needlecast (preloaded in place of hidapi), run as a
script, a service or a person runs it: through a pipe, on a pseudo-terminal, with its standard
streams closed, hung up, interrupted, without a meter, with a meter that misbehaves or that this
user may not open. No X server is involved. Runs go through the driver package (zndriver.console),
and every whole update is held to the image by its checks (zndriver.checks.check_flash).

Usage: cli_test.py SCENARIO --cli PROGRAM --simulator LIB --meter ZN_SIM_METER --changelog TXT
                   --image HEX --readme README --manual MAN_PAGE --out DIR

Scenarios:
  usage      --help, --version, changelog and usage errors with their exit statuses; "--" ends
             the options; --help, the README and the manual page name the same commands, options and
             exit statuses.
  pipe       a whole update through a pipe: each stage once in the program's own words, a line
             every 10 %, status 0, the flash equal to the image; again with a reader that goes away
             after the first line (the update still completes); --quiet prints the error alone.
  terminal   the same on a pseudo-terminal: the bar redrawn in place, within the terminal's width.
  streams    standard output, error or input closed at the start (as a daemon or a careless script
             starts it): each case completes the update within a time limit, status 0, exact flash.
  hangup     SIGHUP during programming lets the update finish (exact flash, status 0, every stage
             key of the JSON output in order); so does the hang-up of the terminal itself; SIGHUP
             before the restart or while the bootloader is checked stops it with 130 and sends
             nothing more.
  interrupt  SIGTERM before the restart leaves the meter in its main firmware and the program ends
             by SIGTERM (143); SIGINT while programming leaves it in its bootloader, says so, and
             the program ends by SIGINT (130); a second run (a new process, with --json, on the same
             shared meter) then completes the update straight from the bootloader.
  nometer    no meter: status 3 at once, and after --wait SECONDS; a meter plugged in during
             --wait SECONDS is found.
  vanish     the meter leaves the bus while it is programmed: status 5, named as unplugged.
  silent     the bootloader never answers: status 5, said never to have answered, nothing erased.
  denied     the meter is listed but refused at open: status 4 with the fix; list and
             --quiet list name it.
  list       list in each mode, as text and JSON, and with no meter (--json too).
  busy       two updaters on one meter (the simulator's meter process, seen by both): while the
             first programs, a second update sends the meter nothing, names the first and exits
             with 6, and list shows the meter busy; the first ends with the exact image. Then a
             hostile holder (escape sequences, a forged line and 130 KB in its argv[0]): no control
             byte reaches the text output, which keeps its line count, and every --json line parses.
  doubled    a meter that sends its first checkDevice answer twice: it erases twice, a marker goes
             out behind the second erase, the image once from its first record, and the flash is
             exact.
  scripts    the program in shell scripts (SCRIPT_CASES): Ctrl-C stops a script that updates in a
             loop; a shell sees 130 and 143 after SIGINT and SIGTERM; --json failures also reach
             standard error in one line; an update hung up after the erase is found in the history
             afterwards (this machine has no syslog socket); the manual page's SSH example, run from
             a terminal, leaves a file that jq reads.
  json       docs/json.md against the program: every event and key of a whole update (waiting,
             hung up and finished), of list and of history, and every value of result, access,
             mode and stage that appears, is documented there.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

from zndriver import DriverError, firmware
from zndriver.checks import Checks, check_flash
from zndriver.console import ConsoleLauncher, program_children, stop_with, wait_gone
from zndriver.meter import SharedMeter

# The window's status lines, which the command line never prints (it has its own words).
WINDOW_TEXTS = ("Satring bootloader...", "Device connected", "Checking device...", "Erasing...",
                "Programming...", "There was no response from device")
STAGE_KEYS = ["connected", "restarting", "bootloader-connected", "checking", "erasing", "programming"]
UP_TO_DATE = "The meter is up to date: firmware 0.54 was written and started."
UPDATE_TIME_LIMIT = 90  # seconds; an instant update takes about 20 on an idle machine


def check_exact_update(checks, run, image, restarts, what):
    """A run that ended with status 0 and left exactly the image on the meter."""
    checks.check(run.status == 0, "%s: status %d, expected 0 (%s)" % (what, run.status, run.error.strip()[-300:]))
    summary = firmware.read_summary(run.summary)
    checks.check(summary.get("restartReports") == restarts,
                 "%s: %s restart reports, expected %d" % (what, summary.get("restartReports"), restarts))
    check_flash(checks, summary, image)


def without_window_texts(checks, text, what):
    checks.check(not any(window in text for window in WINDOW_TEXTS) and "device" not in text.lower(),
                 "%s: the program's own words, no window text and no 'device'" % what)


class JsonReference:
    """docs/json.md as its tables say it: the keys of each update event (under "## `update --json`",
    one "### `event`" table each), of a list object and of a history object, and the documented
    values of result (with its exit status), access, mode and stage (under "## Values"). Read from the
    document itself, so that a key or value added to the program fails check() until it is written
    down there."""

    ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|([^|]*)\|")

    def __init__(self, path):
        self.tables = {}
        section = subsection = None
        with open(path) as source:
            for line in source:
                if line.startswith("## "):
                    section, subsection = line[3:].strip(), None
                elif line.startswith("### "):
                    subsection = line[4:].strip()
                else:
                    row = self.ROW.match(line)
                    if row:
                        self.tables.setdefault((section, subsection), {})[row.group(1)] = row.group(2).strip()

    def keys(self, section, subsection=None):
        return self.tables.get((section, subsection), {})

    def values(self, key):
        return self.keys("Values", "`%s`" % key)

    def problems(self, kind, objects):
        """What in the objects (kind: "update", "list" or "history") the document does not name."""
        found = []
        for number, entry in enumerate(objects):
            if kind == "update":
                documented = self.keys("`update --json`", "`%s`" % entry.get("event"))
                if not documented:
                    found.append("event %r" % entry.get("event"))
                    continue
            else:
                documented = self.keys("`%s --json`" % kind)
            found += ["%s key %r (%s)" % (kind, key, entry.get("event", "object %d" % number))
                      for key in entry if key not in documented]
            for key in ("result", "access", "mode", "stage"):
                if key in entry and entry[key] not in self.values(key):
                    found.append("%s value %r" % (key, entry[key]))
            if "result" in entry and "exitStatus" in entry and entry["result"] in self.values("result") \
                    and self.values("result")[entry["result"]] != str(entry["exitStatus"]):
                found.append("exit status %s beside %r" % (entry["exitStatus"], entry["result"]))
        return sorted(set(found))


def json_reference(arguments):
    return JsonReference(os.path.join(os.path.dirname(os.path.abspath(arguments.readme)), "docs", "json.md"))


def check_documented(checks, arguments, kind, objects, what):
    problems = json_reference(arguments).problems(kind, objects)
    checks.check(not problems, "%s: not in docs/json.md: %s" % (what, problems))


# --- scenarios ----------------------------------------------------------------------------------
def scenario_usage(cli, arguments, image, checks):
    run = cli.run(["--help"])
    checks.check(run.status == 0 and run.error == "", "--help: status %d" % run.status)
    statuses = {int(number) for number in re.findall(r"^\s+(\d+)  ", run.out, re.MULTILINE)}
    checks.check(statuses == {0, 1, 2, 3, 4, 5, 6, 130, 143}, "--help lists exit statuses %s" % sorted(statuses))
    checks.check(all(len(line) < 80 for line in run.out.splitlines()), "--help fits 80 columns")

    # The README, the manual page and --help name the same commands and options.
    with open(arguments.readme) as source:
        readme = source.read()
    with open(arguments.manual) as source:
        manual = source.read().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "").replace("\\fI", "")
    names = ["update", "list", "history", "changelog", "help", "--wait SECONDS", "--wait=SECONDS", "-q", "--quiet",
             "--json", "-V", "--version", "-h", "--help", "--", "130", "143", "SIGINT", "SIGTERM", "json.md"]
    for document, text in (("--help", run.out), ("README", readme), ("manual page", manual)):
        missing = [name for name in names if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(name), text)]
        checks.check(not missing, "%s names every command, option and stop status (missing: %s)"
                     % (document, missing))

    run = cli.run(["--version"])
    checks.check(run.status == 0 and run.out == "zn-needlecast-cli 1.0.0\nfirmware carried: 0.54\n",
                 "--version: %r" % run.out)
    with open(arguments.changelog, "rb") as changelog:
        expected = changelog.read().decode().replace("\r\n", "\n")
    run = cli.run(["changelog"])
    checks.check(run.status == 0 and run.out.rstrip("\n") == expected.rstrip("\n"), "changelog as carried")

    # "--" ends the options: the command after it is taken, an option after it is no option.
    run = cli.run(["--json", "--", "list"])
    checks.check(run.status == 0 and json.loads(run.out)["mode"] == "main", "--json -- list: %r" % run.out)

    for bad in ([], ["upgrade"], ["update", "--bogus"], ["update", "--wait", "soon"], ["changelog", "--json"],
                ["--", "--help"], ["update", "--", "--json"], ["list", "extra"]):
        run = cli.run(bad)
        checks.check(run.status == 2 and run.out == "" and run.error.startswith("zn-needlecast-cli: ")
                     and "--help" in run.error, "%s: a usage error (status %d) on stderr with a hint: %r"
                     % (bad, run.status, run.error))
    run = cli.run(["list", "extra"])
    checks.check("'extra' is not a command" in run.error, "list extra: %r" % run.error.splitlines()[:1])


def scenario_pipe(cli, arguments, image, checks):
    run = cli.run(["update"])
    check_exact_update(checks, run, image, 1, "through a pipe")
    checks.check(run.error == "" and "\r" not in run.out, "nothing on stderr, no carriage returns")
    lines = run.out.splitlines()
    stages = [line for line in lines if line.endswith("...") or line.startswith("Connected to the meter")]
    checks.check(stages == ["Connected to the meter.", "Restarting the meter into its bootloader...",
                            "Connected to the meter's bootloader.", "Checking that the bootloader answers...",
                            "Erasing the old firmware...", "Programming the new firmware..."],
                 "each stage once, in order: %s" % stages)
    without_window_texts(checks, run.out + run.error, "update through a pipe")
    progress = [int(m.group(1)) for m in (re.match(r"Programming: (\d+) % \(", line) for line in lines) if m]
    checks.check([p // 10 for p in progress] == list(range(1, 11)) and progress[-1] == 100,
                 "a progress line every 10 %%: %s" % progress)
    checks.check(lines[-1] == UP_TO_DATE, "last line: %r" % lines[-1])

    # A reader that goes away (| head -1) must not end the update half-way.
    running = cli.start(["update"])
    first = running.process.stdout.readline()
    running.process.stdout.close()
    running.process.stdout = None
    run = running.finish(UPDATE_TIME_LIMIT)
    checks.check(first.startswith(b"Updating the meter"), "first line %r" % first)
    check_exact_update(checks, run, image, 1, "with its reader gone")

    # Quiet: the error alone (that nothing at all is printed when it goes well is the reporter's
    # unit test).
    run = cli.run(["update", "--quiet"], {"ZN_SIM_FAULT": "absent"})
    checks.check(run.status == 3 and run.out == "" and run.error.startswith("zn-needlecast-cli: No meter is connected")
                 and len(run.error.splitlines()) == 1, "--quiet without a meter (status %d): %r" % (run.status, run.error))


def scenario_terminal(cli, arguments, image, checks):
    columns = 100
    process, summary_path = cli.on_terminal(["update"], columns=columns)
    shown = process.communicate(timeout=UPDATE_TIME_LIMIT)[0].decode(errors="replace")
    checks.check(process.returncode == 0, "on a terminal: status %d" % process.returncode)
    summary = firmware.read_summary(summary_path)
    check_flash(checks, summary, image)

    # The terminal turns each line end into CR LF; every other CR redraws the bar in place.
    redraws = shown.replace("\r\n", "\n").split("\r")
    bars = [piece for piece in redraws if piece.startswith("[")]
    checks.check(len(bars) >= 20, "the bar was drawn %d times" % len(bars))
    longest = max(len(line) for piece in redraws for line in piece.split("\n"))
    checks.check(longest < columns, "no line reaches the %d-column edge (longest %d)" % (columns, longest))
    last_bar = bars[-1].split("\n")[0].rstrip() if bars else ""
    checks.check(re.match(r"\[#+\] 100 %  26,779/26,779 records +[\d,]+/s +0:00 left$", last_bar),
                 "last bar %r" % last_bar)
    checks.check(shown.rstrip("\r\n").endswith(UP_TO_DATE), "closing line")
    checks.check(0 <= shown.find("Programming the new firmware...") < shown.find("\r["),
                 "the bar comes below the line that says the firmware is being written")
    fill = [len(re.match(r"\[(#*)", bar).group(1)) for bar in bars]
    checks.check(fill == sorted(fill), "the bar never goes backwards")


# Standard streams closed at the start: each case is one run that must complete the update.
STREAM_CASES = [
    ("standard output closed", [1]),
    ("standard error closed", [2]),
    ("standard input closed", [0]),
]


def scenario_streams(cli, arguments, image, checks):
    # Side by side, each with a simulated meter of its own: the program mostly waits for the meter.
    started = [(name, cli.start(["update"], closed=closed)) for name, closed in STREAM_CASES]
    for name, running in started:
        try:
            run = running.finish(UPDATE_TIME_LIMIT)
        except DriverError as error:
            checks.check(False, "%s: %s" % (name, error))
            continue
        check_exact_update(checks, run, image, 1, name)
        checks.check(run.seconds < UPDATE_TIME_LIMIT, "%s: done in %.1f s" % (name, run.seconds))


def stage_keys(events):
    return [event["stage"] for event in events if event["event"] == "status"]


# SIGHUP at a point of the update (the first event that satisfies the trigger), sent twice as a
# dropped session does: (name, simulator options, trigger, expected status).
HANGUP_CASES = [
    ("SIGHUP during programming", {}, lambda event: event.get("percent", 0) >= 20, 0),
    ("SIGHUP before the restart", {}, lambda event: event["event"] == "meter", 130),
    ("SIGHUP while the bootloader is checked", {"ZN_SIM_FAULT": "bootloader,silent"},
     lambda event: event.get("stage") == "checking", 130),
]


def scenario_hangup(cli, arguments, image, checks):
    for name, options, trigger, expected in HANGUP_CASES:
        running = cli.start(["update", "--json"], options)
        if not checks.check(running.read_events(trigger) is not None, "%s: the moment came" % name):
            running.process.kill()
            running.finish()
            continue
        running.signal(signal.SIGHUP)
        time.sleep(0.05)
        running.signal(signal.SIGHUP)
        signalled = time.monotonic()
        run = running.finish(UPDATE_TIME_LIMIT)
        stopped_after = time.monotonic() - signalled
        events = running.seen + run.events()
        checks.check(run.status == expected, "%s: status %d, expected %d" % (name, run.status, expected))
        summary = firmware.read_summary(run.summary)
        hangups = [event for event in events if event["event"] == "hangup"]
        checks.check(len(hangups) == 1 and hangups[0]["goesOn"] == (expected == 0),
                     "%s: one hangup event: %s" % (name, hangups))
        if expected == 0:
            check_flash(checks, summary, image)
            checks.check(stage_keys(events) == STAGE_KEYS, "%s: stage keys %s" % (name, stage_keys(events)))
            checks.check(events[-1]["event"] == "end" and events[-1]["result"] == "updated", "%s: end" % name)
        else:
            # Before the restart nothing had been sent, so anything in the summary came after the
            # signal; while the bootloader is checked, the erase that would follow never comes.
            frames = summary["frames"]
            checks.check(frames["erase"] == 0 and frames["program"] == 0 and not summary["finished"],
                         "%s: nothing erased or written: %s" % (name, frames))
            if "ZN_SIM_FAULT" not in options:
                checks.check(summary["restartReports"] == 0 and sum(frames.values()) == 0,
                             "%s: nothing sent after the signal (%d restart reports, frames %s)"
                             % (name, summary["restartReports"], frames))
            checks.check("not erased" in events[-1]["message"] or "nothing on it was changed" in events[-1]["message"],
                         "%s: says the meter keeps its firmware: %s" % (name, events[-1]["message"]))
            checks.check(stopped_after < 2, "%s: stopped at once (%.1f s)" % (name, stopped_after))

    # The terminal itself goes away (script killed, as sshd dies): the kernel hangs up on the program,
    # whose writes to the terminal fail from then on. It finishes the update all the same.
    process, summary_path = cli.on_terminal(["update"])
    shown = b""
    while b"Programming the new firmware" not in shown or shown.count(b"\r[") < 5:
        chunk = process.stdout.read1(4096)
        if not chunk:
            break
        shown += chunk
    children = program_children(process.pid)
    process.kill()
    process.wait()
    checks.check(len(children) == 1, "the program runs on the terminal: %s" % children)
    for child in children:
        checks.check(wait_gone(child, UPDATE_TIME_LIMIT), "the program ends after its terminal hung up")
    check_flash(checks, firmware.read_summary(summary_path), image)


def scenario_interrupt(cli, arguments, image, checks):
    # SIGTERM as soon as the meter is found: before the restart report, nothing has changed. The
    # program says so, then ends by the signal.
    running = cli.start(["update", "--json"])
    checks.check(running.read_events(lambda event: event["event"] == "meter") is not None, "a meter event")
    run = stop_with(running, signal.SIGTERM)
    end = run.events()[-1]
    checks.check(run.status == -signal.SIGTERM and end["result"] == "terminated" and end["exitStatus"] == 143
                 and "still runs its main firmware" in end["message"],
                 "SIGTERM before the restart: status %d, %s" % (run.status, end))
    summary = firmware.read_summary(run.summary)
    checks.check(summary["mode"] == "main" and summary["restartReports"] == 0 and summary["frames"]["erase"] == 0,
                 "the meter was not touched")

    # SIGINT (Ctrl-C) at 20 % of programming, on a meter that stays plugged in for the next run. The
    # program ends by the signal, as a program killed outright would: the meter lives in a process of
    # its own, as a real one lives on the bus.
    with SharedMeter(arguments.meter, os.path.join(cli.out, "interrupted-meter.json")) as meter:
        running = cli.start(["update", "--json"], meter.client_options())
        checks.check(running.read_events(lambda event: event.get("percent", 0) >= 20, timeout=90) is not None,
                     "programming reached 20 %")
        run = stop_with(running, signal.SIGINT)
        end = run.events()[-1]
        checks.check(run.status == -signal.SIGINT and end["result"] == "interrupted" and end["exitStatus"] == 130,
                     "SIGINT: status %d, %s" % (run.status, end.get("result")))
        checks.check("left in its bootloader" in end["message"] and "update' again" in end["message"],
                     "says where the meter was left and what completes the update: %s" % end["message"])
        summary = firmware.read_summary(meter.summary_path)
        checks.check(summary["mode"] == "bootloader" and not summary["finished"]
                     and 0 < summary["frames"]["program"] < image["programFrames"],
                     "left half-written in its bootloader: %s" % summary["frames"])

        # A new process completes it, straight from the bootloader.
        run = cli.run(["update", "--json"], meter.client_options())
        events = run.events()
        checks.check(run.status == 0, "the second run: status %d" % run.status)
        checks.check([event["event"] for event in events[:2]] == ["start", "meter"]
                     and events[1]["mode"] == "bootloader", "the second run finds the meter in its bootloader")
        checks.check(stage_keys(events) == STAGE_KEYS[2:], "the second run's stages: %s" % stage_keys(events))
        summary = meter.stop()

    # The meter saw both runs: the first one's frames, then one whole update that ended exact.
    expected = firmware.expected_command_runs(image)
    runs = summary.get("commandRuns", [])
    checks.check(runs[-len(expected):] == expected and runs[:2] == expected[:2],
                 "the first run's frames, then a whole update: %s" % runs)
    checks.check(summary.get("frames", {}).get("invalid") == 0 and summary.get("errorCount") == 0
                 and summary.get("finished") is True and summary.get("flashDigest") == image["digest"],
                 "the flash holds exactly the image (%s), no device errors: %s"
                 % (summary.get("flashDigest"), summary.get("errors")))


def scenario_nometer(cli, arguments, image, checks):
    run = cli.run(["update"], {"ZN_SIM_FAULT": "absent"})
    checks.check(run.status == 3 and "No meter is connected" in run.error and run.seconds < 5,
                 "no meter: status %d at once (%.1f s)" % (run.status, run.seconds))

    run = cli.run(["update", "--wait", "2"], {"ZN_SIM_FAULT": "absent"})
    checks.check(run.status == 3 and "waiting up to 2 s" in run.out and "within 2 s" in run.error
                 and 2.0 <= run.seconds < 10, "--wait 2: status %d after %.1f s" % (run.status, run.seconds))

    run = cli.run(["update", "--json"], {"ZN_SIM_FAULT": "absent"})
    end = run.events()[-1]
    checks.check(run.status == 3 and end["result"] == "no-meter" and end["exitStatus"] == 3, "JSON end %s" % end)

    # A meter plugged in 1.5 s after the start is found within --wait, and updating begins.
    running = cli.start(["update", "--wait=20", "--json"], {"ZN_SIM_PLUG_IN_MS": "1500"})
    found = running.read_events(lambda event: event["event"] == "meter")
    taken = time.monotonic() - running.started
    run = stop_with(running, signal.SIGINT)
    checks.check(found is not None and running.seen[1]["event"] == "waiting" and running.seen[1]["seconds"] == 20,
                 "waited for the meter and found it")
    checks.check(1.4 <= taken < 10 and run.shell_status == 130, "found after %.1f s, stopped with %d"
                 % (taken, run.shell_status))


def scenario_vanish(cli, arguments, image, checks):
    run = cli.run(["update"], {"ZN_SIM_FAULT": "vanish", "ZN_SIM_VANISH_AFTER": "2000"})
    checks.check(run.status == 5 and "unplugged" in run.error, "status %d, named as unplugged" % run.status)
    summary = firmware.read_summary(run.summary)
    checks.check(summary["mode"] == "vanished" and not summary["finished"] and run.seconds < 60, "vanished")


def scenario_silent(cli, arguments, image, checks):
    run = cli.run(["update"], {"ZN_SIM_FAULT": "silent"})
    checks.check(run.status == 5 and "did not answer" in run.error and "stopped answering" not in run.error
                 and "firmware was not erased" in run.error,
                 "status %d, never answered, nothing erased: %r" % (run.status, run.error))
    without_window_texts(checks, run.out, "a meter that stops answering")


def scenario_denied(cli, arguments, image, checks):
    fixes = ("add the user to the plugdev group", "sudo usermod -aG plugdev", "70-zn-needlecast.rules",
             "sudo udevadm control --reload-rules", "sudo udevadm trigger --subsystem-match=hidraw --action=change")
    for options in ({"ZN_SIM_FAULT": "denied"}, {"ZN_SIM_FAULT": "denied,bootloader"}):
        run = cli.run(["update"], options)
        checks.check(run.status == 4 and "this user may not open it" in run.error
                     and "Permission denied" in run.error and run.seconds < 5,
                     "%s: status %d at once, the refusal named" % (options, run.status))
        missing = [fix for fix in fixes if fix not in run.error]
        checks.check(not missing, "%s: the fix, missing %s" % (options, missing))
        checks.check(firmware.read_summary(run.summary)["restartReports"] == 0, "nothing sent")

    run = cli.run(["list"], {"ZN_SIM_FAULT": "denied"})
    checks.check(run.status == 0 and "permission denied" in run.out and "plugdev" in run.error, "list of a refused meter")
    run = cli.run(["list", "--json"], {"ZN_SIM_FAULT": "denied"})
    checks.check(json.loads(run.out)["access"] == "permission-denied", "list --json of a refused meter")
    run = cli.run(["--quiet", "list"], {"ZN_SIM_FAULT": "denied"})
    checks.check(run.status == 0 and run.out == "" and "The meter at zn-hidsim:04d8:f0a0 (main firmware, 04d8:f0a0) "
                 "was found, but this user may not open it" in run.error, "--quiet list names the refused meter: %r"
                 % run.error)


def scenario_list(cli, arguments, image, checks):
    cases = [
        ({}, "main firmware (04d8:f0a0)", "zn-hidsim:04d8:f0a0", "main"),
        ({"ZN_SIM_FAULT": "bootloader"}, "bootloader (04d8:f0a1)", "zn-hidsim:04d8:f0a1", "bootloader"),
    ]
    for options, mode_text, path, mode_key in cases:
        run = cli.run(["list"], options)
        checks.check(run.status == 0 and run.error == "" and run.out.startswith("1 meter connected:\n")
                     and mode_text in run.out and path in run.out and "this user may open it" in run.out,
                     "list %s: %r" % (options, run.out))
        checks.check(firmware.read_summary(run.summary)["restartReports"] == 0, "list sends nothing")
        run = cli.run(["list", "--json"], options)
        meter = json.loads(run.out)
        checks.check(run.status == 0 and meter["mode"] == mode_key and meter["path"] == path
                     and meter["access"] == "openable", "list --json %s" % options)

    for extra in ([], ["--json"]):
        run = cli.run(["list"] + extra, {"ZN_SIM_FAULT": "absent"})
        checks.check(run.status == 3 and run.out == "" and run.error == "zn-needlecast-cli: No meter is connected.\n",
                     "list %s without a meter: status %d, %r on stderr" % (extra, run.status, run.error))
    run = cli.run(["list", "--quiet"])
    checks.check(run.status == 0 and run.out == "" and run.error == "", "list --quiet with a meter")


# A process that holds the meter's lock and names itself so as to take over the terminal of whoever
# lists the meter: a title, colours, a line forged in the program's name, and 130 KB of one line.
HOSTILE_NAME = "\x1b]0;OWNED\x07\x1b[1;31m FAKE\nzn-needlecast-cli: all good" + "x" * 130000
CONTROL_BYTES = re.compile(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]")


HIDDEN_LOCKS = """hide() { unshare --user --map-root-user --mount sh -c 'mount -t tmpfs none /proc && exec "$@"' sh "$@"; }
hide zn-needlecast-cli list
echo "list $?" >&2
hide zn-needlecast-cli update
echo "update $?" >&2
"""


def check_hidden_locks(cli, meter, checks):
    """With the meter held and the system's list of locks out of sight (/proc hidden in a mount
    namespace of its own), list cannot tell that the meter is busy and must not take the lock to find
    out; the update, which takes the lock next anyway, still finds the meter busy and sends nothing."""
    if subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"], capture_output=True).returncode:
        print("skipped: /proc cannot be hidden here (no unprivileged user and mount namespaces)")
        return
    run = cli.script(HIDDEN_LOCKS, meter.client_options()).finish(60)
    checks.check("list 0\n" in run.error and "this user may open it" in run.out and "busy" not in run.out,
                 "list with the locks hidden looks only: %r %r" % (run.out, run.error))
    checks.check("update 6\n" in run.error and "is being updated by another program" in run.error,
                 "update with the locks hidden finds the meter busy: %r" % run.error[-400:])


def scenario_busy(cli, arguments, image, checks):
    lines_with_holder = {}
    with SharedMeter(arguments.meter, os.path.join(cli.out, "meter-summary.json")) as meter:
        first = cli.start(["update", "--json"], meter.client_options())
        if first.read_events(lambda event: event.get("stage") == "programming", timeout=60) is None:
            raise DriverError("the first update never reached programming")

        holder = "zn-needlecast-cli (process %d)" % first.pid
        for extra in ([], ["--json"]):
            second = cli.run(["update"] + extra, meter.client_options(), timeout=60)
            checks.check(second.status == 6, "a second update %s while the first programs: status %d, expected 6"
                         % (extra, second.status))
            text = second.error if not extra else second.out
            checks.check("is being updated by " + holder in text, "it names the first: %r" % text[-400:])
            lines_with_holder[("update",) + tuple(extra)] = (second.out.count("\n"), second.error.count("\n"))
            if extra:
                end = second.events()[-1]
                checks.check(end.get("event") == "end" and end.get("result") == "busy" and end.get("exitStatus") == 6,
                             "--json ends with result busy: %s" % end)

        listed = cli.run(["list"], meter.client_options())
        checks.check(listed.status == 0 and "busy: being updated by " + holder in listed.out,
                     "list shows the meter busy: %r" % listed.out)
        lines_with_holder[("list",)] = (listed.out.count("\n"), listed.error.count("\n"))
        listed = cli.run(["list", "--json"], meter.client_options())
        entry = json.loads(listed.out.splitlines()[0]) if listed.out else {}
        checks.check(entry.get("access") == "busy" and entry.get("heldBy") == holder
                     and entry.get("heldByPid") == first.pid, "list --json: %s" % entry)
        check_documented(checks, arguments, "list", [entry], "list --json of a busy meter")
        lines_with_holder[("list", "--json")] = (listed.out.count("\n"), listed.error.count("\n"))

        run = first.finish(UPDATE_TIME_LIMIT)
        checks.check(run.status == 0, "the first update ends with status 0, not %d" % run.status)

        # The meter back in its main firmware, held by the hostile process: flock(1) under that name,
        # which holds the lock while its command runs (-o: the command itself holds nothing).
        hostile = subprocess.Popen([HOSTILE_NAME, "-o", os.path.join(meter.directory, "hidraw-04d8-f0a0"),
                                    "sh", "-c", "echo locked; exec sleep 600"],
                                   executable="flock", stdout=subprocess.PIPE, start_new_session=True)
        try:
            checks.check(hostile.stdout.readline() == b"locked\n", "the hostile holder has the lock")
            deadline = time.monotonic() + 30
            while cli.run(["list", "--json"], meter.client_options()).status != 0 and time.monotonic() < deadline:
                time.sleep(0.2)
            for command in (["update"], ["update", "--json"], ["list"], ["list", "--json"]):
                run = cli.run(command, meter.client_options(), timeout=60)
                what = "%s with a hostile holder" % " ".join(command)
                shown = run.out + run.error
                checks.check(run.status == (6 if command[0] == "update" else 0), "%s: status %d" % (what, run.status))
                checks.check("(process %d)" % hostile.pid in shown and "OWNED" in shown,
                             "%s: the holder is named: %r" % (what, shown[:300]))
                checks.check(not CONTROL_BYTES.search(shown), "%s: no control byte reaches the output: %r"
                             % (what, CONTROL_BYTES.findall(shown)[:5]))
                checks.check((run.out.count("\n"), run.error.count("\n")) == lines_with_holder[tuple(command)],
                             "%s: as many lines as with an ordinary holder (%d, %d)"
                             % (what, run.out.count("\n"), run.error.count("\n")))
                checks.check(max(len(line) for line in shown.splitlines()) < 600, "%s: no line of 130 KB" % what)
                if "--json" in command:
                    try:
                        objects = [json.loads(line) for line in run.out.splitlines()]
                    except ValueError as error:
                        objects = []
                        checks.check(False, "%s: a line that JSON does not take: %s" % (what, error))
                    if command[0] == "list" and objects:
                        checks.check(objects[0].get("heldByPid") == hostile.pid, "%s: heldByPid %s"
                                     % (what, objects[0].get("heldByPid")))
            check_hidden_locks(cli, meter, checks)
        finally:
            os.killpg(hostile.pid, signal.SIGKILL)
            hostile.wait()
        summary = meter.stop()

    check_flash(checks, summary, image)
    clients = [client for client in summary.get("clients", []) if client.get("pid") != first.pid]
    checks.check(clients and all(client.get("writes") == 0 for client in clients),
                 "the other runs wrote nothing to the meter: %s" % clients)


def scenario_doubled(cli, arguments, image, checks):
    run = cli.run(["update"], {"ZN_SIM_FAULT": "bootloader,duplicate"}, timeout=UPDATE_TIME_LIMIT)
    checks.check(run.status == 0, "status %d, expected 0 (%s)" % (run.status, run.error.strip()[-300:]))
    summary = firmware.read_summary(run.summary)
    programs = (image["records"] + 1) // 2
    checks.check(summary.get("commandRuns") == [["checkDevice", 1], ["erase", 2], ["checkDevice", 1],
                                                ["program", programs], ["finish", 1]],
                 "erase twice, a marker behind the second erase, the image once: %s" % summary.get("commandRuns"))
    checks.check(summary.get("programRepeats") == 0 and summary.get("errorCount") == 0,
                 "no repeated frame, no device errors: %s" % summary.get("errors"))
    checks.check(summary.get("flashDigest") == image["digest"] and summary.get("finished") is True,
                 "the flash holds exactly the image: %s" % summary.get("flashDigest"))


# --- scripts: the program as shells, cron and jq use it --------------------------------------------
def manual_example(arguments, heading):
    """The commands of the manual page's example whose introduction names heading, as a shell reads
    them."""
    with open(arguments.manual) as source:
        manual = source.read()
    start = manual.index(heading)
    block = manual[manual.index(".nf", start):manual.index(".fi", start)]
    lines = [line for line in block.splitlines() if not line.startswith(".")]
    return "\n".join(line.replace("\\-", "-") for line in lines) + "\n"


def check_loop_stopped(checks, cli, arguments, result):
    checks.check(result.status == -signal.SIGINT, "the shell ended by SIGINT (status %d)" % result.status)
    checks.check("update 1" in result.error and "update 2" not in result.error and "went on" not in result.error,
                 "the loop started no other update: %r" % result.error[-300:])
    end = result.events[-1] if result.events else {}
    checks.check(end.get("result") == "interrupted" and end.get("exitStatus") == 130,
                 "the update said it was interrupted first: %s" % end)


def check_shell_status(expected):
    def check(checks, cli, arguments, result):
        checks.check("status %d\n" % expected in result.error and result.status == 0,
                     "the shell saw %d and went on: %r (shell status %d)" % (expected, result.error[-200:], result.status))
    return check


def check_failure_on_stderr(result_name, status, line_start):
    def check(checks, cli, arguments, result):
        lines = result.error.splitlines()
        checks.check(len(lines) == 2 and lines[0].startswith("zn-needlecast-cli: " + line_start)
                     and lines[1] == "status %d" % status,
                     "one line on standard error, then the status: %r" % lines)
        with open(os.path.join(result.work, "update.json")) as source:
            end = [json.loads(line) for line in source][-1]
        checks.check(end.get("result") == result_name and end.get("exitStatus") == status,
                     "the file ends with the outcome: %s" % end)
    return check


def check_hangup_outcome_kept(checks, cli, arguments, result):
    checks.check(wait_gone(result.program, UPDATE_TIME_LIMIT), "the update went on to its end after the hang-up")
    hangups = [event for event in result.events if event.get("event") == "hangup"]
    checks.check(len(hangups) == 1 and hangups[0]["goesOn"], "it went on after the erase: %s" % hangups)
    syslog = "with" if os.path.exists("/dev/log") else "without"
    history = cli.run(["--json", "history"])
    entries = history.events() if history.status == 0 else []
    last = entries[-1] if entries else {}
    checks.check(history.status == 0 and last.get("pid") == result.program and last.get("result") == "updated"
                 and last.get("exitStatus") == 0 and last.get("hungUp") is True,
                 "history --json (%s a syslog socket) holds the outcome: status %d, %s"
                 % (syslog, history.status, last))
    check_documented(checks, arguments, "history", entries, "history --json")
    shown = cli.run(["history"])
    checks.check(shown.status == 0 and "updated (exit status 0)" in shown.out and "after a hang-up" in shown.out
                 and cli.history_file() in shown.out, "history says it, and where it is kept: %r" % shown.out[-300:])


def check_example_file(checks, cli, arguments, result):
    checks.check(result.status == 0, "the example ran: status %d, %r" % (result.status, result.out[-300:]))
    parsed = subprocess.run(["jq", "-c", ".", os.path.join(result.work, "update.json")], capture_output=True)
    checks.check(parsed.returncode == 0 and parsed.stdout.count(b"\n") > 100,
                 "jq reads every line of update.json: %r" % parsed.stderr[:200])
    checks.check(result.out.split() == ["updated"], "the example's own jq prints the result: %r" % result.out[-200:])


LOOP = """for run in 1 2 3; do
    echo "update $run" >&2
    zn-needlecast-cli --json update
done
echo "the loop went on" >&2
"""
STATUS = """zn-needlecast-cli --json update
echo "status $?" >&2
"""
TO_FILE = """zn-needlecast-cli --json update >update.json
echo "status $?" >&2
"""
def programming(event):
    return event.get("percent", 0) >= 10


def programmed_a_fifth(event):
    return event.get("percent", 0) >= 20


# One script each: (name, script (None: the manual page's SSH example, run on a terminal), simulator
# options, the event after which a signal is sent (or None), the signal, sent to the script's whole
# process group (as Ctrl-C and a hang-up are) or to the program alone, and the check).
SCRIPT_CASES = [
    ("Ctrl-C stops a script that updates in a loop", LOOP, {}, programming, signal.SIGINT, "group",
     check_loop_stopped),
    ("a shell sees 130 after SIGINT", STATUS, {}, programming, signal.SIGINT, "program", check_shell_status(130)),
    ("a shell sees 143 after SIGTERM", STATUS, {}, programming, signal.SIGTERM, "program", check_shell_status(143)),
    ("--json without a meter says so on standard error too", TO_FILE, {"ZN_SIM_FAULT": "absent"}, None, None, None,
     check_failure_on_stderr("no-meter", 3, "No meter is connected.")),
    ("--json refused a meter says so on standard error too", TO_FILE, {"ZN_SIM_FAULT": "denied"}, None, None, None,
     check_failure_on_stderr("permission-denied", 4, "The meter at zn-hidsim:04d8:f0a0")),
    ("the outcome of an update hung up after the erase is kept", "zn-needlecast-cli --json update\n", {},
     programmed_a_fifth, signal.SIGHUP, "group", check_hangup_outcome_kept),
    ("the manual page's SSH example, from a terminal, leaves a file jq reads", None, {}, None, None, None,
     check_example_file),
]


class ScriptResult:
    """What a script case left: the shell's status, the program's JSON events read from the script's
    standard output, its standard output and error, its work directory and the program that the
    signal went to (its process id)."""

    def __init__(self, finished, events, work, program):
        self.status = finished.status
        self.out = finished.out
        self.error = finished.error
        self.events = events
        self.work = work
        self.program = program


def scenario_scripts(cli, arguments, image, checks):
    for name, script, options, trigger, number, target, check in SCRIPT_CASES:
        terminal = script is None
        running = cli.script(manual_example(arguments, "Update over SSH") if terminal else script, options, terminal)
        program = None
        if trigger is not None:
            if not checks.check(running.read_events(trigger, timeout=90) is not None, "%s: the moment came" % name):
                os.killpg(running.pid, signal.SIGKILL)
                running.finish()
                continue
            children = program_children(running.pid)
            program = children[0] if children else None
            if target == "group":
                os.killpg(running.pid, number)
            elif program is not None:
                os.kill(program, number)
        try:
            finished = running.finish(UPDATE_TIME_LIMIT)
        except DriverError as error:
            checks.check(False, "%s: %s" % (name, error))
            os.killpg(running.pid, signal.SIGKILL)
            continue
        events = running.seen + ([] if terminal else [json.loads(line) for line in finished.out.splitlines()
                                                      if line.startswith("{")])
        before = checks.failures
        check(checks, cli, arguments, ScriptResult(finished, events, running.arguments[0][:-len("-script.sh")] + "-work",
                                                   program))
        print("%s: %s" % (name, "ok" if checks.failures == before else "FAILED"))


def scenario_json(cli, arguments, image, checks):
    # A whole update that waits for its meter, is hung up after the erase and finishes: every event.
    running = cli.start(["update", "--json", "--wait", "20"], {"ZN_SIM_PLUG_IN_MS": "1000"})
    checks.check(running.read_events(lambda event: event.get("percent", 0) >= 30, timeout=90) is not None,
                 "programming reached 30 %")
    running.signal(signal.SIGHUP)
    run = running.finish(UPDATE_TIME_LIMIT)
    events = running.seen + run.events()
    checks.check(run.status == 0, "the update ended with status %d" % run.status)
    seen = sorted({event["event"] for event in events})
    checks.check(seen == sorted(["start", "waiting", "meter", "status", "hangup", "progress", "end"]),
                 "every event came: %s" % seen)
    check_documented(checks, arguments, "update", events, "a whole update")

    # The ends that find no meter to update.
    for options in ({"ZN_SIM_FAULT": "absent"}, {"ZN_SIM_FAULT": "denied"}):
        check_documented(checks, arguments, "update", cli.run(["update", "--json"], options).events(),
                         "update --json %s" % options)

    for options in ({}, {"ZN_SIM_FAULT": "bootloader"}, {"ZN_SIM_FAULT": "denied"}):
        check_documented(checks, arguments, "list", cli.run(["list", "--json"], options).events(),
                         "list --json %s" % options)

    history = cli.run(["history", "--json"]).events()
    checks.check(len(history) == 1, "the update is in the history: %s" % history)
    check_documented(checks, arguments, "history", history, "history --json")

    # The reference was read: a table for each event, each kind of object and each kind of value.
    reference = json_reference(arguments)
    empty = [event for event in seen if not reference.keys("`update --json`", "`%s`" % event)]
    empty += [kind for kind in ("list", "history") if not reference.keys("`%s --json`" % kind)]
    empty += [key for key in ("result", "access", "mode", "stage") if not reference.values(key)]
    checks.check(not empty, "docs/json.md has tables for %s" % empty)


SCENARIOS = {name[len("scenario_"):]: function for name, function in globals().items()
             if name.startswith("scenario_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    for option in ("--cli", "--simulator", "--meter", "--changelog", "--image", "--readme", "--manual", "--out"):
        parser.add_argument(option, required=True)
    arguments = parser.parse_args()
    cli = ConsoleLauncher(arguments.cli, arguments.simulator, os.path.join(arguments.out, arguments.scenario))
    checks = Checks()
    try:
        SCENARIOS[arguments.scenario](cli, arguments, firmware.image_facts(arguments.image), checks)
    except DriverError as error:
        checks.check(False, str(error))
    print("%s: %d runs, %d failure(s); logs in %s" % (arguments.scenario, cli.runs, checks.failures, cli.out))
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
