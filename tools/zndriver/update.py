"""One complete update, as a user makes it, on any Program (Linux or wine)."""

import time

from zndriver import DriverError, screen


def complete_update(program, shots, say=print, stage_timeout=60, programming_timeout=300):
    """Welcome -> START -> Connecting... -> programming -> up to date -> CLOSE, with a screenshot of
    every page saved through shots(name, frame), which returns where it went. Returns what was
    observed along the way: the pages in order, the bar's readings, the seconds from START to the
    up-to-date page, the bar fractions of the two programming screenshots and the exit status."""
    seen = {"progress": [], "pages": []}

    program.wait_for_window()
    page, _, frame, _ = program.wait_for(screen.WELCOME, stage_timeout)
    seen["pages"].append(page)
    say("welcome page: " + shots("1-welcome", frame))

    started = time.monotonic()
    program.click_centre(screen.MAIN_BUTTON)
    page, _, frame, _ = program.wait_for((screen.CONNECTING, screen.PROGRAMMING), stage_timeout)
    seen["pages"].append(page)
    if page == screen.CONNECTING:
        say("connecting page: " + shots("2-connecting", frame))
        page, details, frame, _ = program.wait_for(screen.PROGRAMMING, stage_timeout)
        seen["pages"].append(page)

    # Programming: sample the bar until the up-to-date page shows. Keep a screenshot of the stripes
    # shown until the device answers, of the first reading of the bar and of one clearly further
    # along. A return to the connecting page (the device stopped answering) is noted in the pages
    # seen; a few unrecognised screenshots in a row (a repaint caught halfway) are let pass.
    first_shot = None
    later_shot = None
    unknown_in_a_row = 0
    deadline = time.monotonic() + programming_timeout
    while True:
        program.check_running()
        page, details, frame = program.page()
        if page != screen.UNKNOWN and page != seen["pages"][-1]:
            seen["pages"].append(page)
        unknown_in_a_row = unknown_in_a_row + 1 if page == screen.UNKNOWN else 0
        if page == screen.PROGRAMMING:
            kind, fraction = details["bar"]
            seen["progress"].append(fraction)
            if kind == "stripes" and len(seen["progress"]) == 1:
                say("programming page, moving stripes until the device answers: "
                    + shots("3-programming-waiting", frame))
            elif kind == "fraction" and first_shot is None and fraction > 0.0:
                first_shot = fraction
                say("programming page, bar at %.1f %%: %s"
                    % (100 * fraction, shots("4-programming-early", frame)))
            elif kind == "fraction" and later_shot is None and first_shot is not None \
                    and fraction >= first_shot + 0.25:
                later_shot = fraction
                say("programming page, bar at %.1f %%: %s"
                    % (100 * fraction, shots("5-programming-later", frame)))
        elif page == screen.UP_TO_DATE:
            break
        elif page not in (screen.CONNECTING, screen.UNKNOWN) or unknown_in_a_row > 5:
            raise DriverError("unexpected page while programming: %s %s" % (page, details))
        if time.monotonic() >= deadline:
            raise DriverError("programming did not end within %d s" % programming_timeout)
        time.sleep(0.3)
    seen["seconds"] = time.monotonic() - started
    seen["firstShot"] = first_shot
    seen["laterShot"] = later_shot
    say("up-to-date page: " + shots("6-up-to-date", frame))

    program.click_centre(screen.MAIN_BUTTON)
    seen["exitStatus"] = program.wait_exit(timeout=stage_timeout)
    return seen
