"""Drives the real updater as a user would: starts the program (the Linux build, with the simulated
Needlecast preloaded in place of hidapi, or the Windows build under wine), finds its windows on the
current X display, clicks its buttons, presses keys, takes screenshots and tells from their pixels
which page the wizard shows.

Used by the headless demo (tools/demo.py), the end-to-end tests (tests/e2e/), the Windows tests
(tests/windows/), the application-shell test (tests/app/) and the command-line program's tests
(tests/cli/), which use console instead of the window's modules. Python 3 standard library only; the
X side goes through xdotool, xprop, xlsatoms, xwininfo, wmctrl and ImageMagick's import and convert.

  x11       the X tools, window geometry, the desktop and its window manager, keys and clicks
  screen    screenshots and what they show: the main window's layout and its pages
  firmware  the firmware image's facts and the simulator's summary
  program   one run of the program (Program), started by a LinuxLauncher or a WineLauncher
  update    one complete update, as a user makes it
  console   runs of the command-line program (zn-needlecast-cli): pipes, a terminal, closed
            streams, signals
  checks    a scenario's checks, and those that every complete update must pass

The callers find this package through PYTHONPATH (CMake sets it for the tests, scripts/demo for
the demo).
"""


class DriverError(Exception):
    """A step a user would take could not be taken (no window, a page that never came, ...)."""
