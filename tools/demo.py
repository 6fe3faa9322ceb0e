"""The headless demo's body (started by scripts/demo under its own Xvfb): one complete update of the
simulated Needlecast, clicked as a user would, with a screenshot of every page and a short summary.
Every line of the summary says that the device was simulated. Exits 0 only when the update reached
the up-to-date page, CLOSE quit the program with status 0, and the simulated flash holds exactly the
image that the program carries.
"""

import argparse
import os
import sys
import time

from zndriver import DriverError, firmware, x11
from zndriver.program import LinuxLauncher
from zndriver.update import complete_update


def grouped(number):
    return "{:,}".format(number)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--out", required=True)
    arguments = parser.parse_args()

    timing = os.environ.get("ZN_SIM_TIMING", "usb")
    screens = os.path.join(arguments.out, "screens")
    os.makedirs(screens, exist_ok=True)
    for name in os.listdir(screens):
        if name.endswith(".png"):
            os.remove(os.path.join(screens, name))
    summary_path = os.path.join(arguments.out, "simulator-summary.json")
    if os.path.exists(summary_path):
        os.remove(summary_path)

    print("Headless demo: the updater against a SIMULATED Needlecast (no real device is touched)")
    print("X server: %s (its own Xvfb); device timing model: %s" % (os.environ.get("DISPLAY"), timing),
          flush=True)
    print("Screenshots of every page:", flush=True)

    def shots(name, frame):
        return frame.save_png(os.path.join(screens, name + ".png"))

    def say(line):
        print("  " + line, flush=True)

    began = time.monotonic()
    program = None
    try:
        x11.require_display()
        launcher = LinuxLauncher(arguments.program, simulator=arguments.simulator)
        program = launcher.start({"ZN_SIM_TIMING": timing, "ZN_SIM_SUMMARY": summary_path},
                                 log_path=os.path.join(arguments.out, "program.log"))
        seen = complete_update(program, shots, say)
    except DriverError as error:
        print("Simulated device: the demo update FAILED: %s" % error)
        return 1
    finally:
        if program is not None:
            program.stop()

    image = firmware.image_facts(arguments.image)
    summary = firmware.read_summary(summary_path)
    frames = summary.get("frames", {})
    digest_matches = summary.get("flashDigest") == image["digest"]
    bytes_match = summary.get("dataBytesWritten") == image["dataBytes"]
    frames_match = summary.get("commandRuns") == firmware.expected_command_runs(image)
    simulated = summary.get("simulated") is True

    print("Summary (simulated device, no hardware involved):")
    print("Simulated device: update took %.1f s from START to the up-to-date page (%.1f s in all, %s "
          "timing model)" % (seen["seconds"], time.monotonic() - began, timing))
    print("Simulated device: frames received: %s checkDevice, %s erase, %s program, %s verify, "
          "%s finish, %s invalid; %s device errors; in order: %s"
          % (tuple(grouped(frames.get(name, 0)) for name in
                   ("checkDevice", "erase", "program", "verify", "finish", "invalid"))
             + (summary.get("errorCount"), "as expected" if frames_match else "UNEXPECTED")))
    print("Simulated device: %s data bytes written to its flash, %s expected from the image's %s "
          "records: %s" % (grouped(summary.get("dataBytesWritten", 0)), grouped(image["dataBytes"]),
                           grouped(image["records"]), "match" if bytes_match else "MISMATCH"))
    print("Simulated device: flash digest %s, image digest %s: %s"
          % (summary.get("flashDigest"), image["digest"],
             "the flash holds exactly the image" if digest_matches else "MISMATCH"))
    print("Simulated device: CLOSE quit the program with status %s; screenshots in %s"
          % (seen["exitStatus"], screens))
    passed = (simulated and digest_matches and bytes_match and frames_match and seen["exitStatus"] == 0
              and summary.get("finished") is True and summary.get("errorCount") == 0)
    print("Simulated device: demo %s" % ("PASSED" if passed else "FAILED"))
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
