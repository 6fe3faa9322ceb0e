"""A scenario's checks, and those that every complete update must pass whatever the platform."""

from zndriver import firmware, screen


class Checks:
    """A scenario's checks: each printed as ok or FAIL (after an optional prefix such as the
    desktop's name), the failures counted."""

    def __init__(self, prefix=""):
        self.failures = 0
        self.prefix = prefix

    def check(self, condition, message):
        print(("ok: " if condition else "FAIL: ") + self.prefix + message, flush=True)
        if not condition:
            self.failures += 1
        return condition

    def note(self, message):
        print("note: " + self.prefix + message, flush=True)


def check_update_run(checks, seen):
    """What update.complete_update saw: every page in order, a bar that only rises, and CLOSE ending
    the program with status 0."""
    checks.check(seen["pages"] == [screen.WELCOME, screen.CONNECTING, screen.PROGRAMMING,
                                   screen.UP_TO_DATE],
                 "pages in order: %s" % " -> ".join(seen["pages"]))
    fractions = [value for value in seen["progress"] if value is not None]
    falls = [(a, b) for a, b in zip(fractions, fractions[1:]) if b < a - screen.BAR_PIXEL]
    checks.check(len(fractions) >= 3 and not falls,
                 "the bar only rises: %d readings from %.3f to %.3f%s"
                 % (len(fractions), fractions[0] if fractions else 0, fractions[-1] if fractions else 0,
                    ", falls %s" % falls[:3] if falls else ""))
    checks.check(seen["exitStatus"] == 0, "CLOSE quits with status %s" % seen["exitStatus"])


def check_flash(checks, summary, image):
    """The simulated device received one clean update and its flash holds exactly the image."""
    checks.check(summary.get("simulated") is True, "the summary says the device was simulated")
    expected_runs = firmware.expected_command_runs(image)
    checks.check(summary.get("commandRuns") == expected_runs,
                 "frames in order %s, expected %s" % (summary.get("commandRuns"), expected_runs))
    checks.check(summary.get("frames", {}).get("invalid") == 0 and summary.get("errorCount") == 0,
                 "no invalid frames and no device errors: %s" % summary.get("errors"))
    checks.check(summary.get("finished") is True, "the device was told to start its new firmware")
    checks.check(summary.get("flashDigest") == image["digest"],
                 "flash digest %s, image digest %s" % (summary.get("flashDigest"), image["digest"]))
    checks.check(summary.get("dataBytesWritten") == image["dataBytes"]
                 and summary.get("recordsAccepted") == image["records"],
                 "%s data bytes in %s records written; the image holds %d in %d"
                 % (summary.get("dataBytesWritten"), summary.get("recordsAccepted"), image["dataBytes"],
                    image["records"]))
