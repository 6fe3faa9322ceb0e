"""The Windows command-line updater under wine, as a script on Windows would run it.

Usage: cli_wine_test.py --cli EXE --hidapi DLL --simulator DLL --image HEX --out DIR

Checks that zn-needlecast-cli.exe is a console program (its PE subsystem), that it runs with
hidapi's real Windows back end (--version; list finds no meter: status 3), and that with the
simulated Needlecast standing in for hidapi's DLL it lists the meter and updates it through a pipe
(instant timing): status 0, a line every 10 %, and the simulated flash equal to the image.

Each run copies the program and one DLL into a directory of its own under OUT, as the unpacked
package holds them. The wine prefix and X server are the caller's (scripts/build-windows --test).
"""

import argparse
import json
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import time

from zndriver import firmware
from zndriver.checks import Checks

CONSOLE_SUBSYSTEM = 3  # IMAGE_SUBSYSTEM_WINDOWS_CUI; a window program has 2


def pe_subsystem(path):
    with open(path, "rb") as program:
        data = program.read(4096)
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        raise ValueError("not a PE file: " + path)
    optional_header = header + 24
    return struct.unpack_from("<H", data, optional_header + 68)[0]


def windows_path(path):
    """The path as the program sees it: wine maps the root of the file system to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def install(arguments, name, dll):
    """A directory with the program and the given DLL beside it."""
    directory = os.path.join(arguments.out, name)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    program = os.path.join(directory, os.path.basename(arguments.cli))
    shutil.copy2(arguments.cli, program)
    shutil.copy2(dll, directory)
    return directory, program


def wine_environment(environment):
    merged = dict(os.environ)
    merged.update(environment or {})
    merged.setdefault("WINEDEBUG", "-all")
    return merged


def run(program, command, environment=None, timeout=300):
    result = subprocess.run(["wine", program] + command, env=wine_environment(environment),
                            cwd=os.path.dirname(program), stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=timeout)
    # The console's line ends, as Windows writes them.
    return result.returncode, result.stdout.decode().replace("\r\n", "\n"), result.stderr.decode()


def start(program, command, environment):
    return subprocess.Popen(["wine", program] + command, env=wine_environment(environment),
                            cwd=os.path.dirname(program), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def wait_for_programming(process, timeout=120):
    """Reads the update's --json events until it programs; False if it ended or took too long."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        line = process.stdout.readline()
        if not line:
            return False
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") == "status" and event.get("stage") == "programming":
            return True
    return False


def check_meter_lock(arguments, checks, expected):
    directory, program = install(arguments, "cli-lock", arguments.simulator)

    def meter(name):
        # Started in its bootloader, so that each run opens the one path that it programs through.
        # A program frame takes a millisecond, so that an update lasts long enough to meet.
        return {"ZN_SIM_TIMING": "instant", "ZN_SIM_FAULT": "bootloader", "ZN_SIM_PROGRAM_MS": "1",
                "ZN_SIM_SUMMARY": windows_path(os.path.join(directory, name + ".json"))}, \
            os.path.join(directory, name + ".json")

    first_meter, first_summary = meter("first")
    first = start(program, ["update", "--json"], first_meter)
    try:
        checks.check(wait_for_programming(first), "the first update reaches programming")
        second_meter, second_summary = meter("second")
        status, out, error = run(program, ["update"], second_meter)
        checks.check(status == 6 and "is being updated by another program" in error,
                     "a second update while the first programs: status %d, stderr %r" % (status, error.strip()))
        second = firmware.read_summary(second_summary)
        sent = sum((second.get("frames") or {}).values()) + (second.get("restartReports") or 0)
        checks.check(second.get("simulated") is not None and sent == 0,
                     "the second sent its meter nothing: frames %s, commands %s"
                     % (second.get("frames"), second.get("commandRuns")))
        out, error = first.communicate(timeout=300)
        checks.check(first.returncode == 0, "the first update: status %d (%s)"
                     % (first.returncode, error.decode().strip()[-300:]))
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    summary = firmware.read_summary(first_summary)
    checks.check(summary.get("finished") is True and summary.get("flashDigest") == expected,
                 "the first ends exact: flash digest %s, image digest %s" % (summary.get("flashDigest"), expected))

    # Killed while it holds the lock: wine, as Windows, gives an abandoned mutex to the next taker.
    killed_meter, _ = meter("killed")
    killed = start(program, ["update", "--json"], killed_meter)
    checks.check(wait_for_programming(killed), "the update to be killed reaches programming")
    killed.kill()
    killed.communicate()
    after_meter, after_summary = meter("after")
    status, out, error = run(program, ["update"], after_meter)
    summary = firmware.read_summary(after_summary)
    checks.check(status == 0 and summary.get("flashDigest") == expected,
                 "after a killed update the next one ends exact: status %d, digest %s (%s)"
                 % (status, summary.get("flashDigest"), error.strip()[-300:]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--cli", "--hidapi", "--simulator", "--image", "--out"):
        parser.add_argument(option, required=True)
    arguments = parser.parse_args()
    checks = Checks()

    subsystem = pe_subsystem(arguments.cli)
    checks.check(subsystem == CONSOLE_SUBSYSTEM, "a console program (PE subsystem %d)" % subsystem)

    # hidapi's real Windows back end: nothing to find under wine.
    _, program = install(arguments, "cli-hidapi", arguments.hidapi)
    status, out, error = run(program, ["--version"])
    checks.check(status == 0 and out == "zn-needlecast-cli 1.0.0\nfirmware carried: 0.54\n",
                 "--version: status %d, %r" % (status, out))
    status, out, error = run(program, ["list"])
    checks.check(status == 3 and "No meter is connected" in error,
                 "list with hidapi and no meter: status %d, stderr %r" % (status, error.strip()))

    # The simulated meter in place of hidapi's DLL.
    directory, program = install(arguments, "cli-simulator", arguments.simulator)
    summary_path = os.path.join(directory, "summary.json")
    simulated = {"ZN_SIM_TIMING": "instant", "ZN_SIM_SUMMARY": windows_path(summary_path)}
    status, out, error = run(program, ["list", "--json"], simulated)
    meter = json.loads(out) if status == 0 else {}
    checks.check(meter.get("mode") == "main" and meter.get("access") == "openable",
                 "list --json: status %d, %r" % (status, out.strip()))

    status, out, error = run(program, ["update"], simulated)
    with open(os.path.join(directory, "update.log"), "w") as log:
        log.write("status %d\n--- stdout\n%s\n--- stderr\n%s" % (status, out, error))
    checks.check(status == 0, "update: status %d (output in %s)" % (status, os.path.join(directory, "update.log")))
    progress = re.findall(r"^Programming: (\d+) % \(", out, re.MULTILINE)
    checks.check(len(progress) == 10 and progress[-1] == "100", "a line every 10 %%: %s" % progress)
    checks.check(out.rstrip("\n").endswith("The meter is up to date: firmware 0.54 was written and started."),
                 "the closing line")
    summary = firmware.read_summary(summary_path)
    expected = firmware.image_facts(arguments.image)["digest"]
    checks.check(summary.get("finished") is True and summary.get("errorCount") == 0,
                 "the meter took the finish command, with no errors: %s" % summary.get("errors"))
    checks.check(summary.get("flashDigest") == expected,
                 "flash digest %s, image digest %s" % (summary.get("flashDigest"), expected))

    check_meter_lock(arguments, checks, expected)

    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
