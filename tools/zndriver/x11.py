"""The X server as a user's desktop: the X tools, where windows are, which window manager runs and
what it takes, the keyboard and the pointer. Every function works on the display named by DISPLAY."""

import os
import shutil
import subprocess
import time

from zndriver import DriverError

TOOLS = ("xdotool", "xprop", "xlsatoms", "xwininfo", "wmctrl", "import", "convert")


def run(arguments, timeout=30, check=True, input_bytes=None):
    """Runs a helper tool and returns its stdout as bytes."""
    try:
        result = subprocess.run(arguments, input=input_bytes, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise DriverError("%s did not finish within %d s" % (" ".join(arguments), timeout))
    if check and result.returncode != 0:
        raise DriverError("%s failed (%d): %s" % (" ".join(arguments), result.returncode,
                                                  result.stderr.decode(errors="replace").strip()))
    return result.stdout


def require_display(tools=TOOLS):
    """Raises DriverError unless an X display is named and the X tools are installed."""
    if not os.environ.get("DISPLAY"):
        raise DriverError("no X display: run under xvfb-run")
    for tool in tools:
        if shutil.which(tool) is None:
            raise DriverError("%s is missing (scripts/setup.sh installs it)" % tool)


# ------------------------------------------------------------------------------------------------
# The desktop and its window manager


def desktop():
    """The desktop the tests run on (tests/support/desktop-session sets it): bare, metacity, openbox
    or weston."""
    return os.environ.get("ZN_DESKTOP", "bare")


def window_manager_supports(atom):
    """Whether the window manager lists this hint in _NET_SUPPORTED (never on the bare server)."""
    if desktop() == "bare":
        return False
    return atom in run(["xprop", "-root", "_NET_SUPPORTED"], check=False).decode()


def window_manager_closes():
    """Whether a window manager runs that closes windows on request, as its close box does."""
    return window_manager_supports("_NET_CLOSE_WINDOW")


def wait_for_atom(name, timeout=20):
    """Waits until the X server knows an atom (a client has interned it)."""
    deadline = time.monotonic() + timeout
    while not run(["xlsatoms", "-name", name], check=False).strip():
        if time.monotonic() >= deadline:
            raise DriverError("the X server never got the atom %s" % name)
        time.sleep(0.05)


# ------------------------------------------------------------------------------------------------
# Windows


def windows_titled(title):
    """Visible windows with exactly this title, whoever owns them."""
    return run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
               check=False).decode().split()


def window_name(window):
    """A window's title as the X server has it (empty when the window is gone)."""
    return run(["xdotool", "getwindowname", str(window)], check=False).decode().rstrip("\n")


def window_property(window, name):
    """xprop's text for one property of a window (empty when the window is gone)."""
    return run(["xprop", "-id", str(window), name], check=False).decode()


def window_pid(window):
    """The process id a window names in _NET_WM_PID, or None."""
    text = window_property(window, "_NET_WM_PID").strip()
    _, _, value = text.rpartition("= ")
    return int(value) if value.isdigit() else None


def window_geometry(window):
    """((x, y), (width, height)) of a window's content on the screen. Under a window manager the
    window sits inside a frame; xwininfo gives its absolute place where xdotool adds the frame's
    offset once more."""
    info = run(["xwininfo", "-id", str(window)]).decode()
    values = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    try:
        return ((int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"])),
                (int(values["Width"]), int(values["Height"])))
    except (KeyError, ValueError):
        raise DriverError("no geometry for window %s" % window)


def settled_geometry(window, timeout=5):
    """window_geometry once it has stayed the same for three looks 0.25 s apart: a window manager
    frames and places a new window a moment after it appears."""
    deadline = time.monotonic() + timeout
    seen = [window_geometry(window)]
    while len(seen) < 3 or len(set(seen[-3:])) > 1:
        if time.monotonic() >= deadline:
            break
        time.sleep(0.25)
        seen.append(window_geometry(window))
    return seen[-1]


def ask_window_manager(window, *request):
    """Passes a request for a window to the window manager (wmctrl's -b or -e arguments), as its
    title bar and frame would; whether it acts on it is the window manager's choice."""
    run(["wmctrl", "-i", "-r", str(window)] + list(request), check=False)


def close_box(window, close_tool=None):
    """The close box: through the window manager where it takes the request, as its title bar
    button does; on a bare server, the message that button sends (close_tool: zn-send-wm-delete)."""
    if window_manager_closes():
        run(["wmctrl", "-i", "-c", str(window)])
        return
    if not close_tool:
        raise DriverError("no close-box tool given")
    run([close_tool, str(window)])


# ------------------------------------------------------------------------------------------------
# The pointer and the keyboard (XTEST: what the real devices send)


def click_at(x, y):
    """Clicks a point of the screen, then moves the pointer off the window so that no button stays
    in its hovered shade."""
    run(["xdotool", "mousemove", str(x), str(y), "click", "1"])
    run(["xdotool", "mousemove", "0", "0"])


def press_keys(*keys):
    """Keys on the real keyboard, to the window that has the focus, as a user types them."""
    run(["xdotool", "key", "--delay", "60"] + list(keys))


def press_key_in(window, key, wait_for_focus=False):
    """A key on the real keyboard with the window focused. Key events sent straight to a window
    (xdotool key --window) are synthetic, and the framework does not act on them. wait_for_focus
    waits until the focus has arrived before the key goes."""
    if wait_for_focus:
        run(["xdotool", "windowfocus", "--sync", str(window)])
        run(["xdotool", "key", key])
    else:
        run(["xdotool", "windowfocus", str(window), "key", key])


def key_down(key):
    run(["xdotool", "keydown", key])


def key_up(key):
    run(["xdotool", "keyup", key])
